// The base library's bounded printf family: flags, width, precision, length
// qualifiers, the integer, character, string and pointer conversions, and
// pointer extensions for IPv4, IPv6 and MAC addresses (%pI4, %pi4, %pI6,
// %pi6, %pI6c, %pM, %pMF, %pm, %pK). No floating point. Everything works on
// the caller's memory and allocates nothing.
//
// Output window: a size of 0 (or a NULL buffer, or a size whose signed
// reading is negative) writes nothing and returns 0. Otherwise characters are
// stored while they fit, the output is always terminated, and the result is
// the length of the complete output without the zero, stored or not.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Flag bits of one conversion.
#define ZQ_FMT_ZEROPAD 0x01 // '0'
#define ZQ_FMT_SIGN 0x02    // d and i: the value is signed
#define ZQ_FMT_PLUS 0x04    // '+'
#define ZQ_FMT_SPACE 0x08   // ' '
#define ZQ_FMT_LEFT 0x10    // '-', or a negative width from an argument
#define ZQ_FMT_SMALL 0x20   // x and p: lowercase hexadecimal
#define ZQ_FMT_SPECIAL 0x40 // '#': prefix 0 or 0x

// Piece types of a compiled format.
enum {
    ZQ_FMT_T_LITERAL = 0,
    ZQ_FMT_T_WIDTH_ARG = 1,     // takes the next int as the width of the next conversion
    ZQ_FMT_T_PRECISION_ARG = 2, // takes the next int as its precision
    ZQ_FMT_T_CHAR = 3,
    ZQ_FMT_T_STRING = 4,
    ZQ_FMT_T_POINTER = 5,
    ZQ_FMT_T_PERCENT = 6,
    ZQ_FMT_T_INVALID = 7,
    ZQ_FMT_T_LONG_LONG = 8,
    ZQ_FMT_T_ULONG = 9,
    ZQ_FMT_T_LONG = 10,
    ZQ_FMT_T_UBYTE = 11,
    ZQ_FMT_T_BYTE = 12,
    ZQ_FMT_T_USHORT = 13,
    ZQ_FMT_T_SHORT = 14,
    ZQ_FMT_T_UINT = 15,
    ZQ_FMT_T_INT = 16,
    ZQ_FMT_T_NRCHARS = 17,
    ZQ_FMT_T_SIZE_T = 18,
    ZQ_FMT_T_PTRDIFF = 19,
};

#define ZQ_FMT_QUAL_NONE 0xFF
#define ZQ_FMT_SPEC_MAX 128

// One piece of a compiled format; a record whose piece is NULL ends the list.
struct zq_fmt_spec {
    uint8_t type;
    uint8_t flags;
    uint8_t base;      // 10, 8 or 16
    uint8_t qualifier; // 'h', 'H' (hh), 'l', 'L' (ll, L), 'z', 'Z', 't' or 0xFF
    int16_t field_width; // -1: not given
    int16_t precision;   // -1: not given
    const char *piece;   // into the format
    int32_t piece_len;
};

int ZQ_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
// The values come from an array of 64-bit words, one per '*' and per
// conversion except %% and unknown letters; at most n_args are read, and a
// missing word reads as 0. l, ll, z and t take the whole word; n stores nothing.
int ZQ_VsnprintfArgs(char *buf, size_t size, const char *fmt, const uint64_t *args, uint32_t n_args);
// Copies n bytes at src to dst: 0 when every byte could be read.
typedef int (*zq_fmt_read_fn)(void *dst, const void *src, size_t n);
// ZQ_VsnprintfArgs for values that may point anywhere: what %s and the
// address forms of %p (I4, i4, I6, i6, I6c, M, MF, m) point at is read only
// through read, and memory it cannot read prints as an empty string or an
// address of zero bytes (0.0.0.0, 00:00:00:00:00:00, ...). A string is read
// in pieces that end at page boundaries, so one that ends before an
// unreadable page prints whole. NULL still prints as "(null)".
int ZQ_VsnprintfArgsRead(char *buf, size_t size, const char *fmt, const uint64_t *args, uint32_t n_args,
                         zq_fmt_read_fn read);
int ZQ_Snprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ZQ_Sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a local buffer of 2048 bytes and writes it to standard output.
int ZQ_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The system library's formatter; returns what was stored, never more than
// size - 1 and never negative.
int ZQ_Scnprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Splits fmt into at most 127 pieces; -8 when it needs more. The record after
// the last piece is the terminator. The pieces point into fmt.
int ZQ_FormatCompile(zq_fmt_spec specs[ZQ_FMT_SPEC_MAX], const char *fmt);
int ZQ_VsnprintfCompiled(const zq_fmt_spec *specs, char *buf, size_t size, va_list args);
int ZQ_SprintfCompiled(const zq_fmt_spec *specs, char *buf, ...);
int ZQ_SnprintfCompiled(const zq_fmt_spec *specs, char *buf, int size, ...);
