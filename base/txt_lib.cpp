/*
 * String helpers for the base library: bounded copy and append in the strlcpy manner, and decimal
 * and hex readers that check their text with TXT_IsNum before handing it to strtoull or strtoll.
 * It also holds character and substring searches over terminated or length-bounded text, and
 * character-class tests. The substring searches share _txt_mem_find with one of two comparators,
 * _txt_memcmp or _txt_ncasecmp. Some failures are recorded through ZQ_ERR; others come back as
 * plain results such as 0 or NULL.
 */
#include "base/txt_lib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "txt_lib";

uint32_t TXT_Strlcpy(char *dst, const char *src, uint32_t size)
{
    // Returns the full source length, so a result >= size shows truncation: "hello" into size 4
    // gives "hel" and returns 5. Size 0 writes nothing.
    size_t n = strlen(src);
    if (size > 0) {
        size_t c = n < size - 1 ? n : size - 1;
        memmove(dst, src, c); // dst may be src
        dst[c] = 0;
    }
    return (uint32_t)n;
}

uint32_t TXT_Strlcat(char *dst, const char *src, uint32_t size)
{
    uint32_t slen = (uint32_t)strlen(src);
    if (size == 0)
        return slen;
    // The terminator is sought only within size bytes; without one, nothing is written and size +
    // strlen(src) is returned.
    const char *z = static_cast<const char *>(memchr(dst, 0, size));
    if (!z)
        return size + slen;
    uint32_t dlen = (uint32_t)(z - dst);
    uint32_t room = size - dlen - 1;
    // Example: dst "ab" in size 5 with src "xyz" leaves room 2, writes "abxy" and returns 5.
    uint32_t c = slen < room ? slen : room;
    memcpy(dst + dlen, src, c);
    dst[dlen + c] = 0;
    return dlen + slen;
}

int TXT_Strcpy(char *dst, const char *src)
{
    // No bound: dst must hold src and its terminator.
    strcpy(dst, src);
    return 0;
}

char *TXT_Strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    // NULL for a NULL s or when the allocation fails.
    char *d = static_cast<char *>(ZQ_MALLOC(n));
    if (d)
        memcpy(d, s, n);
    return d;
}

static inline bool _txt_digit(char c)
{
    return c >= '0' && c <= '9';
}

int TXT_IsNum(const char *s, int len)
{
    if (!s || len <= 0)
        return 0;
    // One leading '-' is allowed, but at least one digit must follow. "-" alone and a '+' sign are
    // refused, and only len characters are read.
    int i = s[0] == '-' ? 1 : 0;
    if (i >= len)
        return 0;
    for (; i < len; i++) {
        if (!_txt_digit(s[i]))
            return 0;
    }
    return 1;
}

int TXT_Atoui(const char *s, uint32_t *out)
{
    if (!s || !*s)
        return ZQ_ERR(ZQ_ERR_BAD_PTR, nullptr);
    size_t n = strlen(s);
    if (n > 0x7fffffff || !TXT_IsNum(s, (int)n))
        return ZQ_ERR_NOT_SUPPORT;
    // The magnitude in 64 bits on every build, so a text above 32 bits is
    // refused rather than cut differently by the width of long.
    bool neg = s[0] == '-';
    errno = 0;
    // strtoull reads the digits without the sign. The sign is applied after the range check, so
    // "-1" gives 4294967295.
    unsigned long long m = strtoull(s + (neg ? 1 : 0), nullptr, 10);
    // Magnitudes above 4294967295 are refused, e.g. "4294967296".
    if (errno == ERANGE || m > UINT32_MAX)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
    uint32_t v = (uint32_t)m;
    *out = neg ? (uint32_t)(0u - v) : v;
    return 0;
}

uint32_t TXT_AtouiOrZero(const char *s)
{
    uint32_t v = 0;
    // Every failure reads as 0, the same result as the text "0".
    if (TXT_Atoui(s, &v) != 0)
        return 0;
    return v;
}

int TXT_AtouiWithCheck(const char *s, uint32_t *out)
{
    // A text longer than 10 characters, counting a '-', is refused before any parsing.
    if (s && strnlen(s, 11) > 10)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
    return TXT_Atoui(s, out);
}

int TXT_Atoll(const char *s, int64_t *out)
{
    if (!s || !*s)
        return ZQ_ERR(ZQ_ERR_BAD_PTR, nullptr);
    size_t n = strlen(s);
    // A text that is not a signed decimal is refused with the recorded failure. Values beyond
    // int64 come back from strtoll clamped to INT64_MIN or INT64_MAX.
    if (n > 0x7fffffff || !TXT_IsNum(s, (int)n))
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    *out = (int64_t)strtoll(s, nullptr, 10);
    return 0;
}

int TXT_XAtoui(const char *s, uint32_t *out)
{
    // No digit check here. strtoull in base 16 skips leading blanks, takes an optional 0x and
    // stops at the first character that is not hex, giving 0 when no digit is read. The value is
    // cut to its low 32 bits, so "1ff" gives 511.
    if (!s || !*s)
        return ZQ_ERR(ZQ_ERR_BAD_PTR, nullptr);
    *out = (uint32_t)strtoull(s, nullptr, 16);
    return 0;
}

int64_t TXT_AtolBase(const char *s, int base)
{
    // The base is read as strtoll takes it: 0 picks 8, 10 or 16 from the prefix.
    return (int64_t)strtoll(s, nullptr, base);
}

char *TXT_ToBinStr(uint64_t v, int width, char *buf)
{
    // digits is the bit length of v, raised to width and capped at 64: v 5 with width 8 gives
    // "00000101", and v 0 with width 0 gives "". buf needs digits + 1 bytes, at most 65.
    int digits = 0;
    for (uint64_t t = v; t; t >>= 1)
        digits++;
    if (width >= 64)
        digits = 64;
    else if (width > digits)
        digits = width;
    for (int i = 0; i < digits; i++)
        buf[i] = (v >> (digits - 1 - i)) & 1 ? '1' : '0';
    buf[digits] = 0;
    return buf;
}

int TXT_IsAllInSet(const char *s, int len, const char *set)
{
    for (int i = 0; i < len; i++) {
        // strchr also finds the set's terminator, so a zero byte in s counts as in the set; len 0
        // gives 1.
        if (!strchr(set, s[i]))
            return 0;
    }
    return 1;
}

static inline bool _txt_alnum(char c)
{
    return _txt_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int TXT_IsAlnumDotDash(const char *s, int len)
{
    // An empty text passes here, while TXT_IsAlnum refuses it.
    for (int i = 0; i < len; i++) {
        if (!_txt_alnum(s[i]) && s[i] != '-' && s[i] != '.')
            return 0;
    }
    return 1;
}

int TXT_IsAlnum(const char *s, int len)
{
    if (!s || len == 0)
        return 0;
    for (int i = 0; i < len; i++) {
        if (!_txt_alnum(s[i]))
            return 0;
    }
    return 1;
}

int TXT_HasChar(uint32_t c, const char *buf, uint32_t len)
{
    if (len == 0)
        return 0;
    // Only the low byte of c is compared.
    return memchr(buf, (unsigned char)c, len) != nullptr;
}

char *TXT_Strnchr(const char *s, uint32_t c, uint32_t n)
{
    if (!s)
        return nullptr;
    char ch = (char)c;
    for (uint32_t i = 0; i < n; i++) {
        // The match is tested before the end, so a c of 0 finds the terminator when it lies within
        // n.
        if (s[i] == ch)
            return const_cast<char *>(s + i);
        if (s[i] == 0)
            return nullptr;
    }
    return nullptr;
}

char *TXT_FindFirstOf(const char *s, const char *set)
{
    if (!*set)
        return nullptr;
    return const_cast<char *>(strpbrk(s, set));
}

char *TXT_FindFirstOfN(const char *s, uint64_t len, const char *set)
{
    uint32_t set_len = (uint32_t)strlen(set);
    for (uint64_t i = 0; i < len; i++) {
        // Only the set's own characters are compared, never its terminator, so a zero byte in s
        // matches nothing. All len bytes of s are read, zero bytes included.
        if (TXT_Strnchr(set, (unsigned char)s[i], set_len))
            return const_cast<char *>(s + i);
    }
    return nullptr;
}

char *TXT_FindFirstOfStr(const char *s, const char *set)
{
    return TXT_FindFirstOfN(s, strlen(s), set);
}

char *TXT_FindLastCharN(const char *s, int c, int n)
{
    if (!s)
        return nullptr;
    // Scans back from s[n-1]; n of 0 or below finds nothing.
    for (int i = n; i > 0; i--) {
        if (s[i - 1] == (char)c)
            return const_cast<char *>(s + i - 1);
    }
    return nullptr;
}

char *TXT_Strrchr(const char *s, int c)
{
    size_t n = strlen(s);
    if (n > 0x7fffffff)
        n = 0x7fffffff;
    // The terminator lies outside the scan, so, unlike strrchr, a c of 0 gives NULL.
    return TXT_FindLastCharN(s, c, (int)n);
}

char *TXT_FindNthChar(const char *s, uint8_t c, int n)
{
    if (!s)
        return nullptr;
    if (n == 0)
        return const_cast<char *>(s);
    if (n < 0)
        return nullptr;
    const char *p = s;
    for (;; p++) {
        // Occurrences count from 1 and are tested before the end: for "a,b,c" with ',' and n 2,
        // the result is s + 3.
        if ((uint8_t)*p == c && --n == 0)
            return const_cast<char *>(p);
        if (*p == 0)
            return nullptr;
    }
}

uint32_t TXT_CountChar(const char *s, uint8_t c)
{
    uint32_t n = 0;
    for (; *s; s++) {
        // A c of 0 is never counted, because the loop ends at the terminator.
        if ((uint8_t)*s == c)
            n++;
    }
    return n;
}

// A comparison of n characters: 0 when they are equal.
typedef int (*_txt_cmp_fn)(const char *a, const char *b, size_t n);

// memcmp, with the first byte tested before the call.
static int _txt_memcmp(const char *a, const char *b, size_t n)
{
    // _txt_mem_find only tests for 0 or not 0. There n is at least 1, so a[0] and b[0] are in
    // range.
    return a[0] != b[0] ? 1 : memcmp(a, b, n);
}

static inline char _txt_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// strncasecmp over ASCII letters only, stopping at a zero byte.
static int _txt_ncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = _txt_ascii_lower(a[i]), y = _txt_ascii_lower(b[i]);
        if (x != y)
            return (unsigned char)x - (unsigned char)y;
        // Texts equal up to a shared terminator count as equal.
        if (x == 0)
            return 0;
    }
    return 0;
}

// The first place in data[0, len) where the whole of word compares equal
// under cmp; data itself for an empty word.
static char *_txt_mem_find(const char *data, const char *word, uint64_t len, _txt_cmp_fn cmp)
{
    size_t w = strlen(word);
    if (w == 0)
        return const_cast<char *>(data);
    if (w > len)
        return nullptr;
    // Tries every start where word fits: len 5 and a 2-character word try starts 0 to 3.
    for (uint64_t i = 0; i + w <= len; i++) {
        if (cmp(data + i, word, w) == 0)
            return const_cast<char *>(data + i);
    }
    return nullptr;
}

char *TXT_MemFind(const char *data, const char *word, uint64_t len)
{
    return _txt_mem_find(data, word, len, _txt_memcmp);
}

char *TXT_MemCaseFind(const char *data, const char *word, uint64_t len)
{
    return _txt_mem_find(data, word, len, _txt_ncasecmp);
}

char *TXT_EndsWith(const char *s, const char *suffix, int n)
{
    if (n < 0)
        return nullptr;
    size_t len = strlen(s);
    if (len < (size_t)n)
        return nullptr;
    // n of 0 returns s + strlen(s), the terminator.
    const char *tail = s + len - n;
    return strncmp(tail, suffix, (size_t)n) == 0 ? const_cast<char *>(tail) : nullptr;
}

int TXT_StartsWithWord(const char *s, const char *word, int n, uint8_t sep)
{
    // s must hold n characters before s[n] is read, and s[n] must then be its end or sep: "get /x"
    // starts with the word "get" for n 3 and sep ' '.
    if (n < 0 || strnlen(s, (size_t)n) < (size_t)n)
        return 0;
    if (s[n] != 0 && (uint8_t)s[n] != sep)
        return 0;
    return strncmp(s, word, (size_t)n) == 0;
}
