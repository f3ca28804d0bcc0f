// The output buffer: a fixed-capacity byte buffer that gathers small writes
// and hands whole chunks to an output function, in the order written.
#pragma once

#include <cstdint>

#define BUFFER_USER_BYTES 32
#define BUFFER_FLAG_OWNED 0x01 // data is a block of size + 1 bytes the record owns

// Receives each chunk and the address of the record's user bytes. A chunk
// from the record's own block (BUFFER_AllocBuf) has one spare byte after it,
// data[len]; a chunk that bypassed the buffer is the writer's memory.
typedef void (*buffer_out_fn)(const uint8_t *data, uint32_t len, void *user);

struct buffer_rec {
    buffer_out_fn out_fn; // NULL: chunks are dropped
    uint8_t user[BUFFER_USER_BYTES];
    uint32_t size; // capacity of data
    uint32_t len;  // bytes pending in data
    uint8_t flags;
    uint8_t *data; // owned or the caller's
};

void BUFFER_Init(buffer_rec *r);
// Sets the output function; copies the 32 user bytes when given.
void BUFFER_SetOutput(buffer_rec *r, buffer_out_fn fn, const void *user);
// Puts in a block of its own of size bytes (and a spare one): 0, or -10 with
// the record unchanged (-11 for a NULL record). A block it owned before is
// released; pending bytes that fit are kept.
int BUFFER_AllocBuf(buffer_rec *r, uint32_t size);
// Puts the caller's memory in place (a NULL data gives capacity 0),
// releasing a block the record owned; pending bytes beyond size are dropped.
void BUFFER_SetBuf(buffer_rec *r, uint8_t *data, uint32_t size);
// Releases an owned block; the record is left with capacity 0 and nothing
// pending. A NULL record or borrowed memory is left alone.
void BUFFER_FreeBuf(buffer_rec *r);

// Pending bytes go out first when the write would bring them to the capacity
// or beyond; a write of at least the capacity goes straight to the output
// function, anything shorter is held. 0; -1 for a NULL record; -11 for a NULL
// src with n above 0.
int BUFFER_Write(buffer_rec *r, const void *src, uint32_t n);
int BUFFER_WriteString(buffer_rec *r, const char *str);
// The bytes (when n > 0), then "\n": the result of the last write.
int BUFFER_WriteLine(buffer_rec *r, const void *src, int32_t n);
int BUFFER_WriteStringLine(buffer_rec *r, const char *str);
// The bytes as lower-case hexadecimal text, one write per 512 bytes of input.
void BUFFER_WriteHex(buffer_rec *r, const void *src, int32_t n);
// Formats at most 1023 characters and writes them: 0; -1 for a NULL record;
// -11 for a NULL format.
int BUFFER_Printf(buffer_rec *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Hands the pending bytes, if any, to the output function: 0, or -1 for a
// NULL record.
int BUFFER_Flush(buffer_rec *r);
