// Memory helpers on byte ranges: searching, case-insensitive comparison,
// swapping and moving blocks, byte tests, a streaming search and hex dumps.
#pragma once

#include <cstdint>

// State of a search for one pattern over a stream given in chunks.
struct mem_stream_find {
    const uint8_t *pattern; // the caller's bytes, not copied
    uint32_t len;           // pattern length, at least 1
    uint32_t matched;       // pattern bytes matched so far
    uint32_t start;         // stream offset where the current match began
    uint32_t total;         // stream bytes consumed by earlier calls
};

void *MEM_FindByte(const void *data, uint32_t len, uint8_t byte);
void *MEM_FindOneOf(const void *data, uint32_t len, const void *set, uint32_t set_len);
// NULL when pattern_len is 0 or greater than data_len.
void *MEM_Mem(const void *data, uint32_t data_len, const void *pattern, uint32_t pattern_len);
int MEM_CaseCmp(const void *a, uint32_t a_len, const void *b, uint32_t b_len);
// NULL when len is 0 or exceeds data_len.
void *MEM_CaseMem(const void *data, int32_t data_len, const void *pattern, uint32_t len);

void MEM_StreamFindInit(mem_stream_find *st, const void *pattern, uint32_t len);
// 0 with the stream offset of the first complete match in *out; -20 when the
// chunk ends before a match completes. Once a match was reported, later calls
// report the same offset again and read nothing (re-initialise to search on).
int MEM_StreamFind(mem_stream_find *st, const void *chunk, uint32_t chunk_len, uint32_t *out);

// Exchanges len bytes between two non-overlapping ranges; returns a.
void *MEM_Swap(void *a, void *b, int32_t len);
// buf[0, len) becomes buf[off, len) followed by buf[0, off). 0, or -10.
int MEM_SwapByOff(void *buf, int32_t len, int32_t off);
// Moves [data, data + len) by dist bytes; the bytes it moves over take its
// place. 0, or -10.
int MEM_MoveData(void *data, uint32_t len, int64_t dist);
int MEM_MoveDataTo(void *data, uint32_t len, void *to);
// dst[i] := src[len - 1 - i]; the ranges must not overlap.
void MEM_ReverseCopy(const void *src, int32_t len, void *dst);
void *MEM_Copy(void *dst, const void *src, uint32_t len);

int MEM_IsAllZero(const void *data, int32_t len);
int MEM_IsAllFF(const void *data, int32_t len);
int MEM_ReplaceByte(void *buf, int32_t len, uint8_t from, uint8_t to);
int MEM_ReplaceFirstByte(void *buf, int32_t len, uint8_t from, uint8_t to);

// Hex dumps into buffer (size bytes, always terminated when size > 0); each
// returns the number of data bytes written. Lines hold 16 bytes.
int MEM_SprintHex(const void *data, uint32_t count, char *buffer, int32_t size);
int MEM_SprintHexList(const void *data, uint32_t count, char *buffer, int32_t size);

typedef void (*mem_print_fn)(const char *text);
// Each line goes to fn, or to standard output when fn is NULL.
void MEM_PrintHex(const void *data, int32_t len, mem_print_fn fn);
void MEM_PrintHexList(const void *data, int32_t len, mem_print_fn fn);
