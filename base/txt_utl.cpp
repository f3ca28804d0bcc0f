/*
 * Implements text helpers on zero-terminated strings: skipping and trimming, tokens and lines,
 * substring replacement, in-place edits and random text. Several helpers wrap the string and its
 * strlen in an lstr view, let an LSTR_ routine shorten it, then write the terminator back. The
 * tokenizers combine TXT_SkipSetN and TXT_FindFirstOf and write zeros into the caller's string, so
 * the tokens point into it. Substring replacement goes through _txt_replace_all, which repeats
 * _txt_replace_pass on a copy of its input, so source and destination may be the same buffer.
 * Random text picks characters by index from txt_rand_set or from a caller's set, using
 * RAND_GetUnder.
 */
#include "base/txt_utl.h"

#include <cstring>

#include "base/errcode_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_utl.h"
#include "base/rand_utl.h"

// Module name passed to ErrCode_Set when replacement runs out of memory.
static const char ZQ_MOD[] = "txt_utl";

// The same four characters _txt_is_space tests, in set form for LSTR_Strim.
static const char txt_space[] = " \t\n\r";

// The 89 characters of random text; its first 62 are the letters and digits.
static const char txt_rand_set[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
// sizeof counts the terminator, hence the - 1; this keeps the count in the comment and the bound
// in TXT_RandChar in step.
static_assert(sizeof(txt_rand_set) - 1 == 89, "random text set");
// 26 upper-case letters + 26 lower-case letters + 10 digits = 62, the leading part of
// txt_rand_set.
#define TXT_RAND_ALNUM 62

// Passes of TXT_ReplaceSubStr that do not shorten the text are bounded; a
// rep that contains sub would otherwise never end.
#define TXT_REPLACE_MAX_PASSES 64

static inline bool _txt_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Stops at a's end or at the first difference, and a's nonzero character equal to b[n] means b
// cannot have ended; "abc" and "abd" give 2.
uint32_t TXT_CommonPrefixLen(const char *a, const char *b)
{
    uint32_t n = 0;
    while (a[n] && a[n] == b[n])
        n++;
    return n;
}

int TXT_FindBracket(const char *buf, uint32_t len, const char *pair, const char **start, const char **end)
{
    if (len == 0)
        return ZQ_ERR_NOT_FOUND;
    // The opening bracket seen at depth 0; it becomes *start once the depth returns to 0.
    const char *first = nullptr;
    uint32_t depth = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (buf[i] == pair[0]) {
            // For "(a(b))" the depth goes 1, 2, 1, 0, giving *start at index 0 and *end at index
            // 5.
            if (depth++ == 0)
                first = buf + i;
        } else if (buf[i] == pair[1]) {
            if (depth == 0)
                return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
            if (--depth == 0) {
                *start = first;
                *end = buf + i;
                return 0;
            }
        }
    }
    return ZQ_ERR_NOT_FOUND;
}

char *TXT_SkipSet(const char *s, uint64_t len, const char *set)
{
    if (!s || !set)
        return nullptr;
    for (uint64_t i = 0; i < len; i++) {
        // strchr matches the set's terminator, so a zero byte inside len is skipped like a set
        // member.
        if (!strchr(set, s[i]))
            return const_cast<char *>(s + i);
    }
    // Every character is in the set: the end of the range, never NULL.
    return const_cast<char *>(s + len);
}

char *TXT_SkipSetN(const char *s, uint32_t len, const char *set, int set_len)
{
    // A negative set length counts as an empty set, so the first character is returned.
    uint32_t n = set_len > 0 ? (uint32_t)set_len : 0;
    for (uint32_t i = 0; i < len; i++) {
        if (!TXT_HasChar((unsigned char)s[i], set, n))
            return const_cast<char *>(s + i);
    }
    // Unlike TXT_SkipSet, NULL when all len characters are in the set.
    return nullptr;
}

char *TXT_SkipSpaceN(const char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        if (!_txt_is_space(s[i]))
            return const_cast<char *>(s + i);
    }
    // NULL when len is 0 or every character is white space.
    return nullptr;
}

uint64_t TXT_TrimRightLen(const char *s, uint64_t len, const char *set)
{
    if (!s || !set)
        return 0;
    // Returns 0 when every character is in the set.
    while (len > 0 && strchr(set, s[len - 1]))
        len--;
    return len;
}

char *TXT_TrimN(const char *s, uint64_t len, const char *set, uint64_t *out_len)
{
    char *start = TXT_SkipSet(s, len, set);
    if (!start) {
        *out_len = 0;
        return nullptr;
    }
    *out_len = TXT_TrimRightLen(start, (uint64_t)(s + len - start), set);
    return start;
}

// strchr(set, c) for a character of the text, the terminator excluded.
static inline bool _txt_in_set(const char *set, char c)
{
    // Without the c != 0 test strchr would match the set's terminator and the loops using this
    // would run past the end of the string.
    return c != 0 && strchr(set, c) != nullptr;
}

char *TXT_Trim(char *s, const char *set)
{
    if (!s)
        return nullptr;
    char *start = s;
    while (_txt_in_set(set, *start))
        start++;
    char *end = start + strlen(start);
    while (end > start && _txt_in_set(set, end[-1]))
        end--;
    *end = 0;
    return start;
}

char *TXT_StrimSpace(char *s)
{
    lstr v = {s, (uint32_t)strlen(s)};
    LSTR_Strim(&v, txt_space, &v);
    char *start = const_cast<char *>(v.data);
    // The view still points into s, so the result is inside s and s is cut where the trimmed text
    // ends.
    start[v.len] = 0;
    return start;
}

void TXT_StrimInPlace(char *s)
{
    char *p = s;
    while (_txt_is_space(*p))
        p++;
    size_t n = strlen(p);
    // Overlapping ranges need memmove; n + 1 carries the terminator.
    memmove(s, p, n + 1);
    while (n > 0 && _txt_is_space(s[n - 1]))
        s[--n] = 0;
}

char *TXT_StrimCopy(const char *src, char *dst)
{
    while (_txt_is_space(*src))
        src++;
    memmove(dst, src, strlen(src) + 1);
    // Leading spaces are already gone, so TXT_StrimSpace only cuts the tail and its start is dst.
    TXT_StrimSpace(dst);
    return dst;
}

void TXT_DelSpace(char *s)
{
    char *w = s;
    // The write pointer never passes the read pointer, so the string is compacted in place.
    for (char *r = s; *r; r++) {
        if (!_txt_is_space(*r))
            *w++ = *r;
    }
    *w = 0;
}

char *TXT_DelSpaceCopy(const char *src, char *dst)
{
    while (_txt_is_space(*src))
        src++;
    memmove(dst, src, strlen(src) + 1);
    TXT_DelSpace(dst);
    return dst;
}

char *TXT_DelCrlf(char *s)
{
    lstr v = {s, (uint32_t)strlen(s)};
    LSTR_DelCRLF(&v);
    s[v.len] = 0;
    return s;
}

// Runs of delimiters are skipped, so no empty tokens: "a,,b" with "," gives "a" and "b". The
// delimiter after each token but the last found is overwritten with 0.
uint32_t TXT_StrToToken(char *s, const char *delims, char *out[], uint32_t max)
{
    if (!*s || max == 0)
        return 0;
    int dlen = (int)strlen(delims);
    uint32_t count = 0;
    char *p = s;
    for (;;) {
        char *start = TXT_SkipSetN(p, (uint32_t)strlen(p), delims, dlen);
        if (!start)
            break;
        out[count++] = start;
        // At max the rest is not cut, so the last token keeps everything after it, delimiters
        // included.
        if (count == max)
            break;
        char *end = TXT_FindFirstOf(start, delims);
        if (!end)
            break;
        *end = 0;
        p = end + 1;
    }
    return count;
}

// Counts the tokens TXT_StrToToken would return with no limit, without changing s.
uint32_t TXT_GetTokenNum(const char *s, const char *delims)
{
    uint32_t count = 0;
    const char *p = s;
    for (;;) {
        while (_txt_in_set(delims, *p))
            p++;
        if (!*p)
            break;
        count++;
        while (*p && !_txt_in_set(delims, *p))
            p++;
    }
    return count;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
uint32_t TXT_Split(char *s, const char *delims, char *out[], uint32_t max)
{
    if (!*s || max == 0)
        return 0;
    uint32_t count = 0;
    while (count < max) {
        char *d = TXT_FindFirstOf(s, delims);
        out[count++] = s;
        if (!d)
            break;
        *d = 0;
        s = d + 1;
    }
    return count;
}

hstack *TXT_StrToTokenStack(char *s, const char *delims)
{
    if (!*s)
        return nullptr;
    hstack *st = HSTACK_Create(0);
    if (!st)
        return nullptr;
    int dlen = (int)strlen(delims);
    char *p = s;
    for (;;) {
        char *start = TXT_SkipSetN(p, (uint32_t)strlen(p), delims, dlen);
        if (!start)
            break;
        // A failed push frees the stack, but the delimiters already found are left zeroed in s.
        if (HSTACK_Push(st, start) != 0) {
            HSTACK_Destroy(st);
            return nullptr;
        }
        char *end = TXT_FindFirstOf(start, delims);
        if (!end)
            break;
        *end = 0;
        p = end + 1;
    }
    return st;
}

void TXT_SplitByChar(const char *s, char c, lstr *head, lstr *tail)
{
    lstr v = {s, (uint32_t)strlen(s)};
    LSTR_SplitByChar(&v, c, head, tail);
}

void TXT_SplitBySet(const char *s, const char *set, lstr *head, lstr *tail)
{
    lstr v = {s, (uint32_t)strlen(s)};
    LSTR_SplitBySet(&v, set, head, tail);
}

int TXT_GetLine(const char *s, int *len, char *has_eol, const char **next)
{
    // '\r' ends the line only when the text holds no '\n' at all.
    const char *q = strchr(s, '\n');
    if (!q)
        q = strchr(s, '\r');
    if (!q) {
        *has_eol = 0;
        *len = (int)strlen(s);
        *next = nullptr;
        return 0;
    }
    *has_eol = 1;
    int n = (int)(q - s);
    // One line-ending character before q is dropped, so "ab\r\n" gives length 2.
    if (q > s && (q[-1] == '\r' || q[-1] == '\n'))
        n--;
    *len = n;
    *next = q[1] ? q + 1 : nullptr;
    return 0;
}

int TXT_GetLineN(const char *s, int n, int *len, char *has_eol, const char **next)
{
    uint32_t lim = n > 0 ? (uint32_t)n : 0;
    // Only '\n' ends a line here; a lone '\r' stays in the line.
    const char *q = TXT_Strnchr(s, '\n', lim);
    if (!q) {
        // The text may end before n characters: the line ends with it.
        *has_eol = 0;
        *len = lim ? (int)strnlen(s, lim) : 0;
        *next = nullptr;
        return 0;
    }
    *has_eol = 1;
    int l = (int)(q - s);
    if (q > s && q[-1] == '\r')
        l--;
    *len = l;
    // The next line must start inside the n characters.
    *next = (q + 1 < s + lim && q[1]) ? q + 1 : nullptr;
    return 0;
}

// One pass from in to out (distinct buffers): every occurrence of sub, left to
// right and not overlapping, replaced by rep; the output cut at size - 1
// characters (also inside rep) and terminated. Returns its length.
static size_t _txt_replace_pass(const char *in, const char *sub, const char *rep, char *out, size_t size)
{
    size_t sublen = strlen(sub), replen = strlen(rep);
    // cap 0 (size 1) makes the first copy empty and the loop stop at once.
    size_t cap = size - 1, w = 0;
    const char *p = in;
    for (;;) {
        const char *q = strstr(p, sub);
        size_t n = q ? (size_t)(q - p) : strlen(p);
        size_t c = n < cap - w ? n : cap - w;
        memcpy(out + w, p, c);
        w += c;
        if (!q || w == cap)
            break;
        // rep may be cut too: "aXbX" with sub "X", rep "YY" and size 6 gives "aYYbY".
        c = replen < cap - w ? replen : cap - w;
        memcpy(out + w, rep, c);
        w += c;
        p = q + sublen;
        if (w == cap)
            break;
    }
    out[w] = 0;
    return w;
}

// Passes of _txt_replace_pass, each reading a copy of its input, so src and
// dst may be the same buffer and rep may be longer than sub. Repeated while
// dst still holds sub and the last pass changed something; passes that do not
// shorten the text count towards TXT_REPLACE_MAX_PASSES.
static char *_txt_replace_all(const char *src, const char *sub, const char *rep, char *dst, size_t size,
                              const char *func)
{
    // Inputs shorter than 256 characters are copied here; longer ones go to the heap.
    char local[256];
    const char *in = src;
    int slow = 0;
    for (;;) {
        size_t inlen = strlen(in);
        char *tmp = inlen < sizeof(local) ? local : static_cast<char *>(ZQ_MALLOC(inlen + 1));
        if (!tmp) {
            // never a half-made text, never an unterminated one
            dst[0] = 0;
            ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, ZQ_MOD, func, __LINE__);
            return nullptr;
        }
        memcpy(tmp, in, inlen + 1);
        size_t outlen = _txt_replace_pass(tmp, sub, rep, dst, size);
        // A pass changes nothing when its output equals the copy of its input.
        bool changed = outlen != inlen || memcmp(tmp, dst, inlen) != 0;
        if (tmp != local)
            ZQ_FREE(tmp);
        // The next pass only matters when the output still holds sub, for example "aabb" with sub
        // "ab" removed gives "ab" and then "".
        if (!changed || !strstr(dst, sub))
            break;
        // Only passes that do not shorten the text are counted; shortening passes end by
        // themselves as the length drops.
        if (outlen >= inlen && ++slow >= TXT_REPLACE_MAX_PASSES)
            break;
        in = dst;
    }
    return dst;
}

static inline uint32_t _txt_size32(uint64_t size)
{
    // Sizes above 32 bits clamp to UINT32_MAX for the 32-bit helpers.
    return size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
}

char *TXT_ReplaceSubStr(const char *src, const char *sub, const char *rep, char *dst, uint32_t size)
{
    if (size == 0)
        return dst;
    // Size 1 leaves room only for the terminator.
    if (size == 1 || !*src) {
        dst[0] = 0;
        return dst;
    }
    // An empty sub or no occurrence gives a bounded copy of src.
    if (!*sub || !strstr(src, sub)) {
        TXT_Strlcpy(dst, src, size);
        return dst;
    }
    return _txt_replace_all(src, sub, rep, dst, size, __func__);
}

char *TXT_RemoveSubStr(const char *src, const char *sub, char *dst, uint64_t size)
{
    if (size == 0)
        return dst;
    if (!*src) {
        dst[0] = 0;
        return dst;
    }
    uint32_t sz = _txt_size32(size);
    if (!*sub || !strstr(src, sub)) {
        TXT_Strlcpy(dst, src, sz);
        return dst;
    }
    return _txt_replace_all(src, sub, "", dst, sz, __func__);
}

char *TXT_DelFirstSubStr(const char *src, const char *sub, char *dst, uint64_t size)
{
    if (size == 0)
        return dst;
    if (!*src) {
        dst[0] = 0;
        return dst;
    }
    uint32_t sz = _txt_size32(size);
    const char *q = *sub ? strstr(src, sub) : nullptr;
    if (!q) {
        TXT_Strlcpy(dst, src, sz);
        return dst;
    }
    // Head and rest are each cut to what is left of cap; "abXcd" with sub "X" gives "abcd".
    size_t cap = sz - 1;
    size_t head = (size_t)(q - src);
    const char *rest = q + strlen(sub);
    size_t rlen = strlen(rest);
    size_t c = head < cap ? head : cap;
    // memmove because dst may be src; the rest then moves left over sub.
    memmove(dst, src, c);
    size_t r = rlen < cap - c ? rlen : cap - c;
    memmove(dst + c, rest, r);
    dst[c + r] = 0;
    return dst;
}

// Compared as unsigned bytes so c above 127 matches; returns the terminator, not the start.
char *TXT_ReplaceChar(char *s, uint8_t c, char r)
{
    for (; *s; s++) {
        if ((uint8_t)*s == c)
            *s = r;
    }
    return s;
}

// pos equal to the length appends; s needs room for one more character and its terminator.
int TXT_InsertChar(char *s, uint32_t pos, char c)
{
    size_t n = strlen(s);
    if (pos > n)
        return 0;
    memmove(s + pos + 1, s + pos, n - pos + 1);
    s[pos] = c;
    return 1;
}

int TXT_DeleteChar(char *s, uint32_t pos)
{
    size_t n = strlen(s);
    if (pos >= n)
        return 0;
    // n - pos bytes include the terminator.
    memmove(s + pos, s + pos + 1, n - pos);
    return 1;
}

void TXT_StrLower(char *s)
{
    for (; *s; s++) {
        // Only ASCII letters change.
        if (*s >= 'A' && *s <= 'Z')
            *s = (char)(*s - 'A' + 'a');
    }
}

int TXT_Lower(char *s)
{
    if (!s)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    TXT_StrLower(s);
    return 0;
}

int TXT_Upper(char *s)
{
    if (!s)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    for (; *s; s++) {
        if (*s >= 'a' && *s <= 'z')
            *s = (char)(*s - 'a' + 'A');
    }
    return 0;
}

char *TXT_Reverse(const char *s, char *dst)
{
    size_t n = strlen(s);
    MEM_ReverseCopy(s, (int32_t)n, dst);
    // The reversed copy covers n bytes, so the terminator is written here.
    dst[n] = 0;
    return dst;
}

void TXT_ToCrlf(const char *src, char *dst, int size)
{
    if (size <= 0)
        return;
    size_t cap = (size_t)size - 1, w = 0;
    for (size_t i = 0; src[i] && w < cap; i++) {
        // A '\n' already preceded by '\r' in src is copied as it is; "a\nb" gives "a\r\nb".
        if (src[i] == '\n' && (i == 0 || src[i - 1] != '\r')) {
            dst[w++] = '\r';
            // When only the '\r' fits, the '\n' is dropped.
            if (w == cap)
                break;
        }
        dst[w++] = src[i];
    }
    dst[w] = 0;
}

char *TXT_Escape(const char *src, const char *special, char *buf, int size)
{
    if (size <= 0)
        return nullptr;
    size_t cap = (size_t)size - 1, w = 0;
    bool fits = true;
    for (const char *p = src; *p && fits; p++) {
        bool esc = _txt_in_set(special, *p);
        if (w + (esc ? 2 : 1) > cap) {
            // A partial copy, cut between the backslash and its character
            // when only one of them fits.
            if (esc && w < cap)
                buf[w++] = '\\';
            fits = false;
            break;
        }
        if (esc)
            buf[w++] = '\\';
        buf[w++] = *p;
    }
    buf[w] = 0;
    return fits ? buf : nullptr;
}

char *TXT_DelLineComment(const char *src, const char *mark, char *dst)
{
    size_t mlen = strlen(mark);
    size_t w = 0;
    const char *p = src;
    if (mlen) {
        const char *q;
        while ((q = strstr(p, mark)) != nullptr) {
            size_t n = (size_t)(q - p);
            memmove(dst + w, p, n);
            // w never runs ahead of the read position, so dst may be src.
            w += n;
            // The comment runs to the line ending, which is kept.
            p = q + strcspn(q, "\r\n");
        }
    }
    size_t n = strlen(p);
    memmove(dst + w, p, n);
    dst[w + n] = 0;
    return dst;
}

char TXT_RandChar(void)
{
    // The bound is 89, the set's length without its terminator.
    return txt_rand_set[RAND_GetUnder(sizeof(txt_rand_set) - 1)];
}

char TXT_RandCharOf(const char *set)
{
    return set[RAND_GetUnder((uint32_t)strlen(set))];
}

void TXT_RandText(char *buf, int size)
{
    if (size < 1)
        return;
    // size - 1 characters and a terminator; size 1 gives the empty text.
    for (int i = 0; i < size - 1; i++)
        buf[i] = TXT_RandChar();
    buf[size - 1] = 0;
}

void TXT_RandAlnum(char *buf, int size)
{
    if (size < 1)
        return;
    for (int i = 0; i < size - 1; i++)
        buf[i] = txt_rand_set[RAND_GetUnder(TXT_RAND_ALNUM)];
    buf[size - 1] = 0;
}

void TXT_RandTextOf(const char *set, char *dst, int size)
{
    if (size < 1)
        return;
    for (int i = 0; i < size - 1; i++)
        dst[i] = TXT_RandCharOf(set);
    dst[size - 1] = 0;
}
