/*
 * Byte-buffer helpers with explicit lengths: plain, case-folded and chunk-by-chunk searching,
 * swapping and rotating regions, moving a block, reversing, byte replacement and hex dumps. The
 * streaming search keeps its progress in a mem_stream_find record, so a pattern split across
 * chunks is still found. MEM_StreamFindInit must run before the first MEM_StreamFind. Hex printing
 * formats up to 16 bytes per line through MEM_SprintHex or MEM_SprintHexList and passes each line
 * to a callback or to stdout. The rotate and move helpers work through a temporary copy and report
 * a memory error when it cannot be allocated.
 */
#include "base/mem_utl.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "mem_utl";

static inline int _mem_lower(uint8_t c)
{
    // Folding follows tolower in the current C locale.
    return tolower(c);
}

void *MEM_FindByte(const void *data, uint32_t len, uint8_t byte)
{
    if (!data || len == 0)
        return nullptr;
    return const_cast<void *>(memchr(data, byte, len));
}

void *MEM_FindOneOf(const void *data, uint32_t len, const void *set, uint32_t set_len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p || !set || set_len == 0)
        return nullptr;
    for (uint32_t i = 0; i < len; i++) {
        // Each data byte is tested against the whole set, so the cost grows with len times
        // set_len.
        if (memchr(set, p[i], set_len))
            return const_cast<uint8_t *>(p + i);
    }
    return nullptr;
}

void *MEM_Mem(const void *data, uint32_t data_len, const void *pattern, uint32_t pattern_len)
{
    if (!data || !pattern || pattern_len == 0 || pattern_len > data_len)
        return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *pat = static_cast<const uint8_t *>(pattern);
    // With data_len 10 and pattern_len 3, the candidate start positions are 0 through 7.
    uint32_t last = data_len - pattern_len;
    for (uint32_t i = 0; i <= last; i++) {
        if (p[i] == pat[0] && memcmp(p + i, pat, pattern_len) == 0)
            return const_cast<uint8_t *>(p + i);
    }
    return nullptr;
}

int MEM_CaseCmp(const void *a, uint32_t a_len, const void *b, uint32_t b_len)
{
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    uint32_t n = a_len < b_len ? a_len : b_len;
    for (uint32_t i = 0; i < n; i++) {
        int d = _mem_lower(pa[i]) - _mem_lower(pb[i]);
        // Only the sign of the difference between the folded bytes is meaningful to callers.
        if (d)
            return d;
    }
    if (a_len == b_len)
        return 0;
    return a_len > b_len ? 1 : -1;
}

void *MEM_CaseMem(const void *data, int32_t data_len, const void *pattern, uint32_t len)
{
    // A data_len of zero or less gives NULL before it is cast to unsigned.
    if (!data || !pattern || len == 0 || data_len <= 0 || len > (uint32_t)data_len)
        return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *pat = static_cast<const uint8_t *>(pattern);
    int first = _mem_lower(pat[0]);
    uint32_t last = (uint32_t)data_len - len;
    for (uint32_t i = 0; i <= last; i++) {
        if (_mem_lower(p[i]) == first && MEM_CaseCmp(p + i, len, pat, len) == 0)
            return const_cast<uint8_t *>(p + i);
    }
    return nullptr;
}

void MEM_StreamFindInit(mem_stream_find *st, const void *pattern, uint32_t len)
{
    st->pattern = static_cast<const uint8_t *>(pattern);
    st->len = len;
    // matched counts pattern bytes matching the stream's tail, start is the stream offset of that
    // match, and total counts bytes consumed by earlier calls.
    st->matched = 0;
    st->start = 0;
    st->total = 0;
}

// The longest prefix of the pattern that ends the text pattern[0, m) + c,
// shorter than m + 1 and at most the pattern's length: the match length after
// byte c arrives with m bytes matched. Only the pattern itself is read, so
// no table is needed.
static uint32_t _mem_stream_next(const uint8_t *pat, uint32_t len, uint32_t m, uint8_t c)
{
    // For "abab" with 3 matched ("aba") and c = 'a', pat[3] is 'b', so the borders are tried next.
    // k = 3 fails the memcmp and k = 2 fails pat[1], while k = 1 succeeds, so the new match length
    // is 1.
    if (m < len && pat[m] == c)
        return m + 1;
    // Try the shorter borders, longest first.
    uint32_t k = m < len ? m : len - 1;
    for (; k > 0; k--) {
        // Candidate: pattern[0, k) == pattern[m - k + 1, m) + c.
        if (pat[k - 1] == c && memcmp(pat, pat + (m - k + 1), k - 1) == 0)
            return k;
    }
    return 0;
}

int MEM_StreamFind(mem_stream_find *st, const void *chunk, uint32_t chunk_len, uint32_t *out)
{
    if (!st->pattern || st->len == 0)
        return ZQ_ERR_NOT_FOUND;
    // Once a match is found, later calls return the same offset without reading the chunk;
    // MEM_StreamFindInit must be called again to search anew.
    if (st->matched >= st->len) {
        // A match was reported already: report it again.
        if (out)
            *out = st->start;
        return 0;
    }
    const uint8_t *p = static_cast<const uint8_t *>(chunk);
    for (uint32_t i = 0; i < chunk_len; i++) {
        uint32_t m = _mem_stream_next(st->pattern, st->len, st->matched, p[i]);
        st->matched = m;
        if (m == 0)
            continue;
        // The current match ends at stream offset total + i.
        st->start = st->total + i + 1 - m;
        // Pattern "cd" over chunks "abc" then "de": the first call ends with 1 matched and total
        // 3. At i = 0 of the second call, m becomes 2 and start = 3 + 0 + 1 - 2 = 2.
        if (m == st->len) {
            if (out)
                *out = st->start;
            return 0;
        }
    }
    // total advances only when the chunk held no match; on a match the function returns first.
    st->total += chunk_len;
    return ZQ_ERR_NOT_FOUND;
}

void *MEM_Swap(void *a, void *b, int32_t len)
{
    uint8_t *pa = static_cast<uint8_t *>(a);
    uint8_t *pb = static_cast<uint8_t *>(b);
    for (int32_t i = 0; i < len; i++) {
        uint8_t t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
    return a;
}

int MEM_SwapByOff(void *buf, int32_t len, int32_t off)
{
    // An offset outside 1 to len - 1 leaves the buffer unchanged and returns 0.
    if (off <= 0 || off >= len)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(buf);
    // Equal halves swap in place without allocating.
    if (2 * (int64_t)off == len) {
        MEM_Swap(p, p + off, off);
        return 0;
    }
    // This rotates the first off bytes to the end: "abcde" with off 2 saves "ab", slides "cde" to
    // the front and gives "cdeab".
    uint8_t *tmp = static_cast<uint8_t *>(ZQ_MALLOC((size_t)off));
    if (!tmp)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memcpy(tmp, p, (size_t)off);
    memmove(p, p + off, (size_t)(len - off));
    memcpy(p + (len - off), tmp, (size_t)off);
    ZQ_FREE(tmp);
    return 0;
}

int MEM_MoveData(void *data, uint32_t len, int64_t dist)
{
    if (dist == 0 || len == 0)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(data);
    uint8_t *tmp = static_cast<uint8_t *>(ZQ_MALLOC(len));
    if (!tmp)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memcpy(tmp, p, len);
    // The block moves by dist and the bytes it passes shift the other way, so the caller must own
    // the whole span. For "ABxy" with the block "AB" and dist 2, the result is "xyAB".
    if (dist < 0) {
        // The -dist bytes in front of the block move up by len.
        size_t n = (size_t)-dist;
        memmove(p - n + len, p - n, n);
    } else {
        // The dist bytes behind the block move down by len.
        memmove(p, p + len, (size_t)dist);
    }
    memcpy(p + dist, tmp, len);
    ZQ_FREE(tmp);
    return 0;
}

int MEM_MoveDataTo(void *data, uint32_t len, void *to)
{
    int64_t dist = (int64_t)((intptr_t)to - (intptr_t)data);
    return MEM_MoveData(data, len, dist);
}

void MEM_ReverseCopy(const void *src, int32_t len, void *dst)
{
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (int32_t i = 0; i < len; i++)
        d[i] = s[len - 1 - i];
}

void *MEM_Copy(void *dst, const void *src, uint32_t len)
{
    if (len)
        memcpy(dst, src, len);
    return dst;
}

static int _mem_all_equal(const void *data, int32_t len, uint8_t v)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (int32_t i = 0; i < len; i++) {
        if (p[i] != v)
            return 0;
    }
    return 1;
}

int MEM_IsAllZero(const void *data, int32_t len)
{
    return _mem_all_equal(data, len, 0);
}

int MEM_IsAllFF(const void *data, int32_t len)
{
    return _mem_all_equal(data, len, 0xff);
}

int MEM_ReplaceByte(void *buf, int32_t len, uint8_t from, uint8_t to)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    int n = 0;
    for (int32_t i = 0; i < len; i++) {
        if (p[i] == from) {
            p[i] = to;
            n++;
        }
    }
    return n;
}

int MEM_ReplaceFirstByte(void *buf, int32_t len, uint8_t from, uint8_t to)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (int32_t i = 0; i < len; i++) {
        if (p[i] == from) {
            p[i] = to;
            return 1;
        }
    }
    return 0;
}

int MEM_SprintHex(const void *data, uint32_t count, char *buffer, int32_t size)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // A size of zero or less writes nothing, not even a terminator.
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    int32_t used = 0;
    uint32_t n = 0;
    // Each group "xx " needs three characters and the terminator.
    while (n < count && size - used > 3) {
        buffer[used] = digits[p[n] >> 4];
        buffer[used + 1] = digits[p[n] & 0x0f];
        buffer[used + 2] = ' ';
        buffer[used + 3] = 0;
        used += 3;
        n++;
        // The space after every 16th byte becomes a newline. Sixteen bytes fill 48 characters, and
        // the terminator makes 49, the size of the line buffer in MEM_PrintHex.
        if (n % 16 == 0)
            buffer[used - 1] = '\n';
    }
    // A partial last line also ends in a newline. A count of 0 leaves "".
    if (n % 16 != 0)
        buffer[used - 1] = '\n';
    // The count of bytes formatted may be smaller than count when the buffer fills.
    return (int)n;
}

int MEM_SprintHexList(const void *data, uint32_t count, char *buffer, int32_t size)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    int32_t used = 0;
    uint32_t n = 0;
    // Each group "0xNN," needs five characters, a possible "\n" and the
    // terminator.
    while (n < count && size - used > 6) {
        char *o = buffer + used;
        o[0] = '0';
        o[1] = 'x';
        o[2] = digits[p[n] >> 4];
        o[3] = digits[p[n] & 0x0f];
        o[4] = ',';
        o[5] = 0;
        used += 5;
        n++;
        // A full row is 16 × 5 = 80 characters plus the newline and terminator, which makes 82 and
        // matches the line buffer in MEM_PrintHexList.
        if (n % 16 == 0) {
            buffer[used++] = '\n';
            buffer[used] = 0;
        }
    }
    if (n % 16 != 0) {
        buffer[used++] = '\n';
        buffer[used] = 0;
    }
    return (int)n;
}

typedef int (*mem_sprint_fn)(const void *, uint32_t, char *, int32_t);

static void _mem_print(const void *data, int32_t len, mem_print_fn fn, mem_sprint_fn sprint,
                       char *line, int32_t line_size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int32_t off = 0;
    while (off < len) {
        // At most 16 bytes go to each call, so every printed line is one row ending in its
        // newline.
        int32_t chunk = len - off < 16 ? len - off : 16;
        int n = sprint(p + off, (uint32_t)chunk, line, line_size);
        // If the formatter fits nothing, the loop stops rather than spinning. Otherwise it
        // advances by the bytes actually formatted.
        if (n <= 0)
            break;
        // A NULL callback sends the line to stdout.
        if (fn)
            fn(line);
        else
            printf("%s", line);
        off += n;
    }
}

void MEM_PrintHex(const void *data, int32_t len, mem_print_fn fn)
{
    char line[49];
    _mem_print(data, len, fn, MEM_SprintHex, line, sizeof(line));
}

void MEM_PrintHexList(const void *data, int32_t len, mem_print_fn fn)
{
    char line[82];
    _mem_print(data, len, fn, MEM_SprintHexList, line, sizeof(line));
}
