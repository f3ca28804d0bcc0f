#include "base/sprintf_utl.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "sprintf_utl";

// Numbers take their letters from the upper-case table; a lowercase letter is
// the entry ORed with 0x20, which leaves the digits as they are.
static const char sprintf_digits[] = "0123456789ABCDEF";
static const char sprintf_hex_lower[] = "0123456789abcdef";

// The default width of a pointer: two hexadecimal digits per byte.
static const int sprintf_ptr_width = (int)(2 * sizeof(void *));

// ---------------------------------------------------------------------------
// The output window

struct sprintf_out {
    char *buf;
    size_t cap; // characters that may be stored, the terminator included
    size_t len; // characters produced so far, stored or not
};

// Opens the window; false when nothing may be written at all.
static bool _sprintf_open(sprintf_out *o, char *buf, size_t size)
{
    // A size with its sign bit set is a negative size passed on unchecked;
    // it gets no window rather than an unbounded one.
    if (!buf || size == 0 || size > (size_t)PTRDIFF_MAX)
        return false;
    uintptr_t room = UINTPTR_MAX - (uintptr_t)buf; // the end stops at the top of memory
    o->buf = buf;
    o->cap = size < room ? size : (size_t)room;
    o->len = 0;
    return o->cap > 0;
}

static int _sprintf_close(sprintf_out *o)
{
    if (o->len < o->cap)
        o->buf[o->len] = 0;
    else
        o->buf[o->cap - 1] = 0;
    return o->len > (size_t)INT_MAX ? INT_MAX : (int)o->len;
}

static inline void _sprintf_putc(sprintf_out *o, char c)
{
    if (o->len < o->cap)
        o->buf[o->len] = c;
    o->len++;
}

static void _sprintf_putmem(sprintf_out *o, const char *s, size_t n)
{
    if (o->len < o->cap) {
        size_t room = o->cap - o->len;
        memcpy(o->buf + o->len, s, n < room ? n : room);
    }
    o->len += n;
}

static void _sprintf_pad(sprintf_out *o, char c, int n)
{
    if (n <= 0)
        return;
    if (o->len < o->cap) {
        size_t room = o->cap - o->len;
        memset(o->buf + o->len, c, (size_t)n < room ? (size_t)n : room);
    }
    o->len += (size_t)n;
}

// ---------------------------------------------------------------------------
// Leaf writers

static size_t _sprintf_strnlen(const char *s, size_t limit)
{
    const void *z = memchr(s, 0, limit);
    if (z)
        return (size_t)((const char *)z - s);
    return limit;
}

// Writes the decimal digits of v backwards from end; returns the first digit.
// One division by 100000 per five digits; the five are split off with
// multiplications and shifts ((r * 0xCCCCCCCD) >> 35 is r / 10 for any
// 32-bit r).
static char *_sprintf_put_dec(char *end, uint64_t v)
{
    char *p = end;
    while (v >= 100000) {
        uint64_t q = v / 100000;
        uint32_t r = (uint32_t)(v - q * 100000);
        for (int i = 0; i < 5; i++) {
            uint32_t t = (uint32_t)(((uint64_t)r * 0xCCCCCCCDu) >> 35);
            *--p = (char)('0' + (r - t * 10));
            r = t;
        }
        v = q;
    }
    uint32_t r = (uint32_t)v;
    do {
        uint32_t t = (uint32_t)(((uint64_t)r * 0xCCCCCCCDu) >> 35);
        *--p = (char)('0' + (r - t * 10));
        r = t;
    } while (r);
    return p;
}

static void _sprintf_number(sprintf_out *o, uint64_t value, unsigned flags, unsigned base, int width,
                            int precision)
{
    char tmp[24]; // 22 octal digits of a 64-bit value
    char *end = tmp + sizeof(tmp);
    char *p;
    char sign = 0;

    if (flags & ZQ_FMT_LEFT)
        flags &= ~ZQ_FMT_ZEROPAD;
    if (flags & ZQ_FMT_SIGN) {
        if ((int64_t)value < 0) {
            sign = '-';
            value = 0 - value;
            width--;
        } else if (flags & ZQ_FMT_PLUS) {
            sign = '+';
            width--;
        } else if (flags & ZQ_FMT_SPACE) {
            sign = ' ';
            width--;
        }
    }
    bool prefix = (flags & ZQ_FMT_SPECIAL) && (base == 8 || base == 16);
    if (prefix)
        width -= base == 16 ? 2 : 1;

    if (value == 0) {
        p = end - 1;
        *p = '0';
    } else if (base == 10) {
        p = _sprintf_put_dec(end, value);
    } else {
        unsigned shift = base == 16 ? 4 : 3;
        unsigned mask = base - 1;
        char small = (flags & ZQ_FMT_SMALL) ? 0x20 : 0;
        p = end;
        do {
            *--p = (char)(sprintf_digits[value & mask] | small);
            value >>= shift;
        } while (value);
    }
    int ndigits = (int)(end - p);
    if (ndigits > precision)
        precision = ndigits;
    width -= precision;

    if (!(flags & (ZQ_FMT_ZEROPAD | ZQ_FMT_LEFT))) {
        _sprintf_pad(o, ' ', width);
        width = 0;
    }
    if (sign)
        _sprintf_putc(o, sign);
    if (prefix) {
        _sprintf_putc(o, '0');
        if (base == 16)
            _sprintf_putc(o, (flags & ZQ_FMT_SMALL) ? 'x' : 'X');
    }
    if (!(flags & ZQ_FMT_LEFT)) {
        _sprintf_pad(o, (flags & ZQ_FMT_ZEROPAD) ? '0' : ' ', width);
        width = 0;
    }
    _sprintf_pad(o, '0', precision - ndigits);
    _sprintf_putmem(o, p, (size_t)ndigits);
    if (flags & ZQ_FMT_LEFT)
        _sprintf_pad(o, ' ', width);
}

// A text of n characters, right-justified in width or left with '-'.
static void _sprintf_text(sprintf_out *o, const char *s, size_t n, unsigned flags, int width)
{
    int pad = width - (int)(n > (size_t)INT_MAX ? INT_MAX : n);
    if (!(flags & ZQ_FMT_LEFT))
        _sprintf_pad(o, ' ', pad);
    _sprintf_putmem(o, s, n);
    if (flags & ZQ_FMT_LEFT)
        _sprintf_pad(o, ' ', pad);
}

// A string limited to precision characters (no limit when not given).
static void _sprintf_string(sprintf_out *o, const char *s, unsigned flags, int width, int precision)
{
    size_t n = precision < 0 ? strlen(s) : _sprintf_strnlen(s, (size_t)precision);
    _sprintf_text(o, s, n, flags, width);
}

static char *_sprintf_dec_byte(char *p, uint8_t b, bool three)
{
    if (three || b >= 100)
        *p++ = (char)('0' + b / 100);
    if (three || b >= 10)
        *p++ = (char)('0' + b / 10 % 10);
    *p++ = (char)('0' + b % 10);
    return p;
}

// A dotted quad; ext is "I4" or "i4" and what follows: 'i' writes three
// digits per byte, a third letter 'h' or 'l' takes the bytes in reverse.
static char *_sprintf_ip4_string(char *p, const uint8_t *addr, const char *ext)
{
    bool three = ext[0] == 'i';
    bool reverse = ext[1] && (ext[2] == 'h' || ext[2] == 'l');
    for (int i = 0; i < 4; i++) {
        if (i)
            *p++ = '.';
        p = _sprintf_dec_byte(p, addr[reverse ? 3 - i : i], three);
    }
    return p;
}

static char *_sprintf_hex_byte(char *p, uint8_t b)
{
    *p++ = sprintf_hex_lower[b >> 4];
    *p++ = sprintf_hex_lower[b & 15];
    return p;
}

static char *_sprintf_ip6_full(char *p, const uint8_t *a, bool colons)
{
    for (int i = 0; i < 16; i++) {
        if (colons && i && !(i & 1))
            *p++ = ':';
        p = _sprintf_hex_byte(p, a[i]);
    }
    return p;
}

static char *_sprintf_hex_group(char *p, unsigned g)
{
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (g >> shift) & 15;
        if (d || started || shift == 0) {
            *p++ = sprintf_hex_lower[d];
            started = true;
        }
    }
    return p;
}

// The compressed form: groups without leading zeros, the first longest run of
// two or more zero groups as "::", IPv4-mapped and ISATAP addresses with their
// last four bytes as a dotted quad.
static char *_sprintf_ip6_compressed(char *p, const uint8_t *a)
{
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];

    static const uint8_t zero10[10] = {0};
    bool mapped = memcmp(a, zero10, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
    bool isatap = g[5] == 0x5EFE && (g[4] == 0x0000 || g[4] == 0x0200);
    bool quad = mapped || isatap;
    int ngroups = quad ? 6 : 8;

    int run_at = -1, run_len = 1;
    for (int i = 0; i < ngroups;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < ngroups && g[j] == 0)
            j++;
        if (j - i > run_len) {
            run_at = i;
            run_len = j - i;
        }
        i = j;
    }

    bool need_colon = false;
    for (int i = 0; i < ngroups; i++) {
        if (i == run_at) {
            *p++ = ':';
            *p++ = ':';
            i += run_len - 1;
            need_colon = false;
            continue;
        }
        if (need_colon)
            *p++ = ':';
        p = _sprintf_hex_group(p, g[i]);
        need_colon = true;
    }
    if (quad) {
        if (need_colon)
            *p++ = ':';
        p = _sprintf_ip4_string(p, a + 12, "I4");
    }
    return p;
}

static char *_sprintf_mac(char *p, const uint8_t *m, char sep)
{
    for (int i = 0; i < 6; i++) {
        if (sep && i)
            *p++ = sep;
        p = _sprintf_hex_byte(p, m[i]);
    }
    return p;
}

// The pointer value in hexadecimal; without a width, W digits zero-padded.
static void _sprintf_pointer_hex(sprintf_out *o, const void *ptr, unsigned flags, int width, int precision)
{
    if (width < 0) {
        width = sprintf_ptr_width;
        flags |= ZQ_FMT_ZEROPAD;
    }
    _sprintf_number(o, (uintptr_t)ptr, flags | ZQ_FMT_SMALL, 16, width, precision);
}

// Pieces of a string read through a reader end at the next multiple of
// this, which every page boundary is.
#define SPRINTF_READ_BOUNDARY 4096u
#define SPRINTF_READ_PIECE 256u

// The bytes at s + at that one read takes: at most limit - at, a piece,
// and no further than the next boundary.
static size_t _sprintf_piece(const char *s, size_t at, size_t limit)
{
    uintptr_t p = (uintptr_t)s + at;
    size_t k = SPRINTF_READ_BOUNDARY - (size_t)(p % SPRINTF_READ_BOUNDARY);
    if (k > SPRINTF_READ_PIECE)
        k = SPRINTF_READ_PIECE;
    return k < limit - at ? k : limit - at;
}

// %s of a string read through read: its length first, then its text; one
// that runs into memory read cannot copy prints as an empty string.
static void _sprintf_string_read(sprintf_out *o, zq_fmt_read_fn read, const char *s, unsigned flags, int width,
                                 int precision)
{
    char first[SPRINTF_READ_PIECE];
    size_t first_len = 0;
    size_t limit = precision < 0 ? SIZE_MAX : (size_t)precision;
    size_t n = 0;
    while (n < limit) {
        char piece[SPRINTF_READ_PIECE];
        size_t k = _sprintf_piece(s, n, limit);
        char *into = n == 0 ? first : piece;
        if (read(into, s + n, k) != 0) {
            n = 0;
            first_len = 0;
            break;
        }
        if (n == 0)
            first_len = k;
        const void *z = memchr(into, 0, k);
        if (z) {
            n += (size_t)((const char *)z - into);
            break;
        }
        n += k;
    }
    int pad = width - (int)(n > (size_t)INT_MAX ? INT_MAX : n);
    if (!(flags & ZQ_FMT_LEFT))
        _sprintf_pad(o, ' ', pad);
    if (n <= first_len) {
        _sprintf_putmem(o, first, n);
    } else {
        // Read again piece by piece; a piece that has gone unreadable since
        // keeps its place as blanks.
        for (size_t at = 0; at < n;) {
            char piece[SPRINTF_READ_PIECE];
            size_t k = _sprintf_piece(s, at, n);
            if (read(piece, s + at, k) == 0)
                _sprintf_putmem(o, piece, k);
            else
                _sprintf_pad(o, ' ', (int)k);
            at += k;
        }
    }
    if (flags & ZQ_FMT_LEFT)
        _sprintf_pad(o, ' ', pad);
}

// The bytes an address form of %p reads: 4 for I4 and i4, 16 for the IPv6
// forms, 6 for the MAC forms, 0 for the others.
static size_t _sprintf_pointer_bytes(const char *ext)
{
    if (ext[0] == 'I' || ext[0] == 'i')
        return ext[1] == '4' ? 4 : ext[1] == '6' ? 16 : 0;
    return ext[0] == 'M' || ext[0] == 'm' ? 6 : 0;
}

// %p with the extension letters that follow it in the format; with a
// reader, the address bytes are its copy (zeros where it cannot read).
static void _sprintf_pointer(const char *ext, sprintf_out *o, const void *ptr, unsigned flags, int width,
                             int precision, zq_fmt_read_fn read)
{
    char tmp[48]; // the longest text is the full IPv6 form: 39 characters
    char *end = nullptr;

    if (!ptr && ext[0] != 'K') {
        if (width < 0)
            width = sprintf_ptr_width;
        _sprintf_string(o, "(null)", flags, width, precision);
        return;
    }
    const uint8_t *a = (const uint8_t *)ptr;
    uint8_t copy[16];
    size_t bytes = read ? _sprintf_pointer_bytes(ext) : 0;
    if (bytes) {
        if (read(copy, ptr, bytes) != 0)
            memset(copy, 0, bytes);
        a = copy;
    }
    switch (ext[0]) {
    case 'I':
    case 'i':
        if (ext[1] == '4')
            end = _sprintf_ip4_string(tmp, a, ext);
        else if (ext[1] == '6' && ext[0] == 'i')
            end = _sprintf_ip6_full(tmp, a, false);
        else if (ext[1] == '6' && ext[2] == 'c')
            end = _sprintf_ip6_compressed(tmp, a);
        else if (ext[1] == '6')
            end = _sprintf_ip6_full(tmp, a, true);
        break;
    case 'M':
        end = _sprintf_mac(tmp, a, ext[1] == 'F' ? '-' : ':');
        break;
    case 'm':
        end = _sprintf_mac(tmp, a, 0);
        break;
    default:
        break;
    }
    if (!end) {
        _sprintf_pointer_hex(o, ptr, flags, width, precision);
        return;
    }
    *end = 0;
    _sprintf_string(o, tmp, flags, width, precision);
}

// ---------------------------------------------------------------------------
// Arguments: a variable argument list or an array of 64-bit words

struct sprintf_args {
    va_list *ap; // NULL: the words
    const uint64_t *words;
    uint32_t n_words;
    uint32_t next;
    zq_fmt_read_fn read; // NULL: what the values point at is read directly
};

static uint64_t _sprintf_word(sprintf_args *a)
{
    if (a->words && a->next < a->n_words)
        return a->words[a->next++];
    return 0;
}

static int _sprintf_arg_int(sprintf_args *a)
{
    if (a->ap)
        return va_arg(*a->ap, int);
    return (int)(uint32_t)_sprintf_word(a);
}

static const void *_sprintf_arg_ptr(sprintf_args *a)
{
    if (a->ap)
        return va_arg(*a->ap, const void *);
    return (const void *)(uintptr_t)_sprintf_word(a);
}

using sprintf_ssize = std::make_signed_t<size_t>;
using sprintf_uptrdiff = std::make_unsigned_t<ptrdiff_t>;

// The value of a number conversion, sign- or zero-extended to 64 bits. In
// the argument-list form l, z and t read the build's own long, size and
// pointer difference; in the word form they take the whole word.
static uint64_t _sprintf_arg_number(sprintf_args *a, unsigned type, unsigned flags)
{
    bool sign = flags & ZQ_FMT_SIGN;
    if (!a->ap) {
        uint64_t w = _sprintf_word(a);
        switch (type) {
        case ZQ_FMT_T_UBYTE: return (uint8_t)w;
        case ZQ_FMT_T_BYTE: return (uint64_t)(int64_t)(int8_t)w;
        case ZQ_FMT_T_USHORT: return (uint16_t)w;
        case ZQ_FMT_T_SHORT: return (uint64_t)(int64_t)(int16_t)w;
        case ZQ_FMT_T_UINT: return (uint32_t)w;
        case ZQ_FMT_T_INT: return (uint64_t)(int64_t)(int32_t)w;
        default: return w;
        }
    }
    va_list *ap = a->ap;
    switch (type) {
    case ZQ_FMT_T_LONG_LONG:
        return sign ? (uint64_t)va_arg(*ap, long long) : (uint64_t)va_arg(*ap, unsigned long long);
    case ZQ_FMT_T_ULONG: return (uint64_t)va_arg(*ap, unsigned long);
    case ZQ_FMT_T_LONG: return (uint64_t)(int64_t)va_arg(*ap, long);
    case ZQ_FMT_T_UBYTE: return (uint8_t)va_arg(*ap, unsigned int);
    case ZQ_FMT_T_BYTE: return (uint64_t)(int64_t)(signed char)va_arg(*ap, int);
    case ZQ_FMT_T_USHORT: return (uint16_t)va_arg(*ap, unsigned int);
    case ZQ_FMT_T_SHORT: return (uint64_t)(int64_t)(short)va_arg(*ap, int);
    case ZQ_FMT_T_UINT: return va_arg(*ap, unsigned int);
    case ZQ_FMT_T_SIZE_T: {
        size_t v = va_arg(*ap, size_t);
        return sign ? (uint64_t)(int64_t)(sprintf_ssize)v : (uint64_t)v;
    }
    case ZQ_FMT_T_PTRDIFF: {
        ptrdiff_t v = va_arg(*ap, ptrdiff_t);
        return sign ? (uint64_t)(int64_t)v : (uint64_t)(sprintf_uptrdiff)v;
    }
    default: return (uint64_t)(int64_t)va_arg(*ap, int);
    }
}

// %n: the count so far through a pointer of the type its qualifier names.
// The word form consumes its word and stores nothing.
static void _sprintf_store_count(sprintf_args *a, unsigned qualifier, size_t count)
{
    if (!a->ap) {
        _sprintf_word(a);
        return;
    }
    void *p = va_arg(*a->ap, void *);
    if (!p)
        return;
    switch (qualifier) {
    case 'H': *(signed char *)p = (signed char)count; break;
    case 'h': *(short *)p = (short)count; break;
    case 'l': *(long *)p = (long)count; break;
    case 'L': *(long long *)p = (long long)count; break;
    case 'z':
    case 'Z': *(size_t *)p = count; break;
    case 't': *(ptrdiff_t *)p = (ptrdiff_t)count; break;
    default: *(int *)p = (int)count; break;
    }
}

// ---------------------------------------------------------------------------
// Format scanning

struct sprintf_conv {
    zq_fmt_spec spec;          // type, flags, base, qualifier, width, precision
    bool width_arg;            // '*' width
    bool precision_arg;        // '*' precision
    const char *width_arg_end; // just after the width's '*'
    const char *prec_arg_end;  // just after the precision's '*'
    const char *letter;        // the conversion letter ('\0' at the end of the format)
    const char *next;          // where scanning goes on
    bool stop;                 // the format ends right after a '*'
};

// Digits accumulate in 16 bits, as the width and precision fields hold them.
static int16_t _sprintf_digits16(const char **ps)
{
    const char *s = *ps;
    uint16_t v = 0;
    while (*s >= '0' && *s <= '9')
        v = (uint16_t)(v * 10 + (unsigned)(*s++ - '0'));
    *ps = s;
    return (int16_t)v;
}

static unsigned _sprintf_int_type(unsigned qualifier, bool sign)
{
    switch (qualifier) {
    case 'L': return ZQ_FMT_T_LONG_LONG;
    case 'l': return sign ? ZQ_FMT_T_LONG : ZQ_FMT_T_ULONG;
    case 'H': return sign ? ZQ_FMT_T_BYTE : ZQ_FMT_T_UBYTE;
    case 'h': return sign ? ZQ_FMT_T_SHORT : ZQ_FMT_T_USHORT;
    case 'z':
    case 'Z': return ZQ_FMT_T_SIZE_T;
    case 't': return ZQ_FMT_T_PTRDIFF;
    default: return sign ? ZQ_FMT_T_INT : ZQ_FMT_T_UINT;
    }
}

// Scans one conversion; s points at its '%'.
static void _sprintf_scan(const char *s, sprintf_conv *c)
{
    memset(c, 0, sizeof(*c));
    zq_fmt_spec *sp = &c->spec;
    sp->piece = s;
    sp->field_width = -1;
    sp->precision = -1;
    sp->qualifier = ZQ_FMT_QUAL_NONE;
    sp->base = 10;
    unsigned flags = 0;

    s++;
    for (;; s++) {
        if (*s == '-')
            flags |= ZQ_FMT_LEFT;
        else if (*s == '+')
            flags |= ZQ_FMT_PLUS;
        else if (*s == ' ')
            flags |= ZQ_FMT_SPACE;
        else if (*s == '#')
            flags |= ZQ_FMT_SPECIAL;
        else if (*s == '0')
            flags |= ZQ_FMT_ZEROPAD;
        else
            break;
    }

    if (*s >= '0' && *s <= '9') {
        sp->field_width = _sprintf_digits16(&s);
    } else if (*s == '*') {
        s++;
        c->width_arg = true;
        c->width_arg_end = s;
        if (!*s) {
            c->stop = true;
            return;
        }
    }

    if (*s == '.') {
        s++;
        if (*s >= '0' && *s <= '9') {
            int16_t p = _sprintf_digits16(&s);
            sp->precision = p < 0 ? 0 : p;
        } else if (*s == '*') {
            s++;
            c->precision_arg = true;
            c->prec_arg_end = s;
            if (!*s) {
                c->stop = true;
                return;
            }
        }
    }

    if (*s == 'h') {
        s++;
        sp->qualifier = 'h';
        if (*s == 'h') {
            s++;
            sp->qualifier = 'H';
        }
    } else if (*s == 'l') {
        s++;
        sp->qualifier = 'l';
        if (*s == 'l') {
            s++;
            sp->qualifier = 'L';
        }
    } else if (*s == 'L' || *s == 'z' || *s == 'Z' || *s == 't') {
        sp->qualifier = (uint8_t)*s++;
    }

    c->letter = s;
    c->next = s + 1;
    switch (*s) {
    case '%': sp->type = ZQ_FMT_T_PERCENT; break;
    case 'c': sp->type = ZQ_FMT_T_CHAR; break;
    case 's': sp->type = ZQ_FMT_T_STRING; break;
    case 'n': sp->type = ZQ_FMT_T_NRCHARS; break;
    case 'p':
        sp->type = ZQ_FMT_T_POINTER;
        sp->base = 16;
        flags |= ZQ_FMT_SMALL;
        break;
    case 'd':
    case 'i': flags |= ZQ_FMT_SIGN; break;
    case 'u': break;
    case 'o': sp->base = 8; break;
    case 'x': flags |= ZQ_FMT_SMALL; [[fallthrough]];
    case 'X': sp->base = 16; break;
    default:
        // An unknown letter, or the end of the format: '%', and the letter
        // is read again as ordinary text.
        sp->type = ZQ_FMT_T_INVALID;
        c->next = s;
        break;
    }
    if (*s && strchr("diuoxX", *s))
        sp->type = (uint8_t)_sprintf_int_type(sp->qualifier, flags & ZQ_FMT_SIGN);
    if (flags & ZQ_FMT_LEFT)
        flags &= ~ZQ_FMT_ZEROPAD;
    sp->flags = (uint8_t)flags;
}

static bool _sprintf_isalnum(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// Prints one conversion of the given type (anything but literal text and the
// '*' pieces). ext: the letters after a 'p'.
static void _sprintf_convert(sprintf_out *o, sprintf_args *a, const zq_fmt_spec *sp, const char *ext,
                             unsigned flags, int width, int precision)
{
    switch (sp->type) {
    case ZQ_FMT_T_PERCENT:
    case ZQ_FMT_T_INVALID:
        _sprintf_putc(o, '%');
        break;
    case ZQ_FMT_T_CHAR: {
        char ch = (char)(uint8_t)_sprintf_arg_int(a);
        _sprintf_text(o, &ch, 1, flags, width);
        break;
    }
    case ZQ_FMT_T_STRING: {
        const char *s = (const char *)_sprintf_arg_ptr(a);
        if (s && a->read)
            _sprintf_string_read(o, a->read, s, flags, width, precision);
        else
            _sprintf_string(o, s ? s : "(null)", flags, width, precision);
        break;
    }
    case ZQ_FMT_T_POINTER: {
        const void *p = _sprintf_arg_ptr(a);
        if (ext)
            _sprintf_pointer(ext, o, p, flags, width, precision, a->read);
        else
            _sprintf_pointer_hex(o, p, flags, width, precision);
        break;
    }
    case ZQ_FMT_T_NRCHARS:
        _sprintf_store_count(a, sp->qualifier, o->len);
        break;
    case ZQ_FMT_T_LONG_LONG:
    case ZQ_FMT_T_ULONG:
    case ZQ_FMT_T_LONG:
    case ZQ_FMT_T_UBYTE:
    case ZQ_FMT_T_BYTE:
    case ZQ_FMT_T_USHORT:
    case ZQ_FMT_T_SHORT:
    case ZQ_FMT_T_UINT:
    case ZQ_FMT_T_INT:
    case ZQ_FMT_T_SIZE_T:
    case ZQ_FMT_T_PTRDIFF: {
        unsigned base = sp->base == 8 || sp->base == 16 ? sp->base : 10;
        _sprintf_number(o, _sprintf_arg_number(a, sp->type, flags), flags, base, width, precision);
        break;
    }
    default: // not a type of this engine (a record built by hand): nothing
        break;
    }
}

static void _sprintf_run(sprintf_out *o, const char *fmt, sprintf_args *a)
{
    if (!fmt)
        return;
    while (*fmt) {
        const char *pct = strchr(fmt, '%');
        if (!pct) {
            _sprintf_putmem(o, fmt, strlen(fmt));
            return;
        }
        _sprintf_putmem(o, fmt, (size_t)(pct - fmt));

        sprintf_conv c;
        _sprintf_scan(pct, &c);
        if (c.stop)
            return;
        unsigned flags = c.spec.flags;
        int width = c.spec.field_width;
        int precision = c.spec.precision;
        if (c.width_arg) {
            int16_t w = (int16_t)_sprintf_arg_int(a);
            if (w < 0) {
                flags = (flags | ZQ_FMT_LEFT) & ~ZQ_FMT_ZEROPAD;
                w = (int16_t)-w;
            }
            width = w;
        }
        if (c.precision_arg) {
            int16_t p = (int16_t)_sprintf_arg_int(a);
            precision = p < 0 ? 0 : p;
        }
        _sprintf_convert(o, a, &c.spec, c.letter + 1, flags, width, precision);
        fmt = c.next;
        if (c.spec.type == ZQ_FMT_T_POINTER)
            while (_sprintf_isalnum(*fmt))
                fmt++;
    }
}

// ---------------------------------------------------------------------------
// The engines

int ZQ_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    sprintf_out o;
    if (!_sprintf_open(&o, buf, size))
        return 0;
    sprintf_args a = {};
    va_list ap;
    va_copy(ap, args);
    a.ap = &ap;
    _sprintf_run(&o, fmt, &a);
    va_end(ap);
    return _sprintf_close(&o);
}

int ZQ_VsnprintfArgs(char *buf, size_t size, const char *fmt, const uint64_t *args, uint32_t n_args)
{
    return ZQ_VsnprintfArgsRead(buf, size, fmt, args, n_args, nullptr);
}

int ZQ_VsnprintfArgsRead(char *buf, size_t size, const char *fmt, const uint64_t *args, uint32_t n_args,
                         zq_fmt_read_fn read)
{
    sprintf_out o;
    if (!_sprintf_open(&o, buf, size))
        return 0;
    sprintf_args a = {};
    a.words = args;
    a.n_words = args ? n_args : 0;
    a.read = read;
    _sprintf_run(&o, fmt, &a);
    return _sprintf_close(&o);
}

// A negative size writes nothing.
static size_t _sprintf_int_size(int size)
{
    return size < 0 ? 0 : (size_t)size;
}

int ZQ_Snprintf(char *buf, int size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ZQ_Vsnprintf(buf, _sprintf_int_size(size), fmt, ap);
    va_end(ap);
    return n;
}

int ZQ_Sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ZQ_Vsnprintf(buf, 2147483647u, fmt, ap);
    va_end(ap);
    return n;
}

int ZQ_Printf(const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = ZQ_Vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
    va_end(ap);
    buf[sizeof(buf) - 1] = 0;
    printf("%s", buf);
    return n;
}

int ZQ_Scnprintf(char *buf, int size, const char *fmt, ...)
{
    if (!buf || size <= 1 || !fmt)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, (size_t)size, fmt, ap);
    va_end(ap);
    if (n < 0) { // an encoding error: report an empty output, not a negative count
        buf[0] = 0;
        return 0;
    }
    return n < size - 1 ? n : size - 1;
}

// ---------------------------------------------------------------------------
// Compiled formats

static bool _sprintf_add_piece(zq_fmt_spec *specs, int *n, const zq_fmt_spec *rec, const char *from,
                               const char *to, uint8_t type)
{
    if (*n >= ZQ_FMT_SPEC_MAX - 1)
        return false;
    zq_fmt_spec *r = &specs[(*n)++];
    *r = *rec;
    r->type = type;
    r->piece = from;
    r->piece_len = (int32_t)(to - from);
    return true;
}

// A conversion with a '*' width or precision becomes one piece per '*' (types
// 1 and 2, each taking an int from the arguments when printed) and the piece
// of the conversion itself; the pieces of a format cover it end to end.
int ZQ_FormatCompile(zq_fmt_spec specs[ZQ_FMT_SPEC_MAX], const char *fmt)
{
    if (!specs)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int n = 0;
    const char *s = fmt ? fmt : "";
    while (*s) {
        if (*s != '%') {
            const char *pct = strchr(s, '%');
            const char *end = pct ? pct : s + strlen(s);
            zq_fmt_spec lit = {};
            lit.qualifier = ZQ_FMT_QUAL_NONE;
            lit.field_width = -1;
            lit.precision = -1;
            if (!_sprintf_add_piece(specs, &n, &lit, s, end, ZQ_FMT_T_LITERAL))
                return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
            s = end;
            continue;
        }
        sprintf_conv c;
        _sprintf_scan(s, &c);
        if (c.stop)
            break; // nothing after a final '*' is printed
        const char *from = s;
        if (c.width_arg) {
            if (!_sprintf_add_piece(specs, &n, &c.spec, from, c.width_arg_end, ZQ_FMT_T_WIDTH_ARG))
                return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
            from = c.width_arg_end;
        }
        if (c.precision_arg) {
            if (!_sprintf_add_piece(specs, &n, &c.spec, from, c.prec_arg_end, ZQ_FMT_T_PRECISION_ARG))
                return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
            from = c.prec_arg_end;
        }
        // p and unknown letters end before the letter, which begins the next piece.
        const char *end = c.spec.type == ZQ_FMT_T_POINTER ? c.letter : c.next;
        if (!_sprintf_add_piece(specs, &n, &c.spec, from, end, c.spec.type))
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
        s = end;
    }
    memset(&specs[n], 0, sizeof(specs[n]));
    return 0;
}

static int _sprintf_compiled(const zq_fmt_spec *specs, char *buf, size_t size, sprintf_args *a)
{
    sprintf_out o;
    if (!_sprintf_open(&o, buf, size))
        return 0;
    int width = -1, precision = -1;
    unsigned more_flags = 0;
    bool width_set = false, precision_set = false, after_pointer = false;

    for (int i = 0; specs && i < ZQ_FMT_SPEC_MAX && specs[i].piece; i++) {
        const zq_fmt_spec *sp = &specs[i];
        if (sp->type == ZQ_FMT_T_LITERAL) {
            const char *t = sp->piece;
            const char *end = t + (sp->piece_len > 0 ? sp->piece_len : 0);
            // The 'p' of a pointer and the letters and digits after it are
            // not printed.
            if (after_pointer && t < end && *t == 'p')
                for (t++; t < end && _sprintf_isalnum(*t); t++) {
                }
            _sprintf_putmem(&o, t, (size_t)(end - t));
            after_pointer = false;
            continue;
        }
        if (sp->type == ZQ_FMT_T_WIDTH_ARG) {
            int16_t w = (int16_t)_sprintf_arg_int(a);
            if (w < 0) {
                more_flags |= ZQ_FMT_LEFT;
                w = (int16_t)-w;
            }
            width = w;
            width_set = true;
            continue;
        }
        if (sp->type == ZQ_FMT_T_PRECISION_ARG) {
            int16_t p = (int16_t)_sprintf_arg_int(a);
            precision = p < 0 ? 0 : p;
            precision_set = true;
            continue;
        }
        unsigned flags = sp->flags | more_flags;
        if (flags & ZQ_FMT_LEFT)
            flags &= ~ZQ_FMT_ZEROPAD;
        _sprintf_convert(&o, a, sp, nullptr, flags, width_set ? width : sp->field_width,
                         precision_set ? precision : sp->precision);
        after_pointer = sp->type == ZQ_FMT_T_POINTER;
        more_flags = 0;
        width_set = precision_set = false;
    }
    return _sprintf_close(&o);
}

int ZQ_VsnprintfCompiled(const zq_fmt_spec *specs, char *buf, size_t size, va_list args)
{
    sprintf_args a = {};
    va_list ap;
    va_copy(ap, args);
    a.ap = &ap;
    int n = _sprintf_compiled(specs, buf, size, &a);
    va_end(ap);
    return n;
}

int ZQ_SprintfCompiled(const zq_fmt_spec *specs, char *buf, ...)
{
    va_list ap;
    va_start(ap, buf);
    int n = ZQ_VsnprintfCompiled(specs, buf, 2147483647u, ap);
    va_end(ap);
    return n;
}

int ZQ_SnprintfCompiled(const zq_fmt_spec *specs, char *buf, int size, ...)
{
    va_list ap;
    va_start(ap, size);
    int n = ZQ_VsnprintfCompiled(specs, buf, _sprintf_int_size(size), ap);
    va_end(ap);
    return n;
}
