/*
 * Operates on views of text given as a pointer and a length: searching, trimming, splitting,
 * comparing, copying, number parsing, item lists and key-value walks. Both splitters funnel into
 * _lstr_split_at, and the list routines use LSTR_SplitByChar to peel one item at a time off a
 * running "rest" view. Results point into the source text, so they stay valid only while that text
 * does. LSTR_DelCRLF and LSTR_DelItem cast away const and write into the viewed text. Numbers are
 * parsed from a terminated copy in a bounded stack buffer, because a view has no terminator.
 */
#include "base/lstr_utl.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/txt_lib.h"

static inline bool _lstr_in_set(const char *set, char c)
{
    // The c != 0 test matters because strchr finds the set's own terminator for '\0'; without it a
    // zero byte would count as a member of every set.
    return c != 0 && strchr(set, c) != nullptr;
}

static inline bool _lstr_empty(const lstr *s)
{
    return !s->data || s->len == 0;
}

uint32_t LSTR_Strim(const lstr *src, const char *set, lstr *dst)
{
    // A NULL view yields a NULL empty result. A view made wholly of set characters instead yields
    // a non-NULL view of length 0 at its end.
    if (!src->data) {
        dst->data = nullptr;
        dst->len = 0;
        return 0;
    }
    const char *p = src->data;
    uint32_t b = 0, e = src->len;
    // With "  ab \n" and set " \n", b stops at 2 and e at 4, giving "ab".
    while (b < e && _lstr_in_set(set, p[b]))
        b++;
    while (e > b && _lstr_in_set(set, p[e - 1]))
        e--;
    dst->data = p + b;
    dst->len = e - b;
    return dst->len;
}

const char *LSTR_Strchr(const lstr *s, char c)
{
    if (!s->data)
        return nullptr;
    for (uint32_t i = 0; i < s->len; i++) {
        if (s->data[i] == c)
            return s->data + i;
        // The search stops at an embedded zero byte, so text after it is not searched;
        // LSTR_Strrchr has no such stop.
        if (s->data[i] == 0)
            return nullptr;
    }
    return nullptr;
}

const char *LSTR_Strrchr(const lstr *s, char c)
{
    if (!s->data)
        return nullptr;
    for (uint32_t i = s->len; i > 0; i--) {
        if (s->data[i - 1] == c)
            return s->data + i - 1;
    }
    return nullptr;
}

const char *LSTR_Strstr(const lstr *s, const char *sub)
{
    size_t n = strlen(sub);
    // An empty sub matches at the start and returns s->data, which may be NULL.
    if (n == 0)
        return s->data;
    if (!s->data || n > s->len)
        return nullptr;
    for (uint32_t i = 0; i + n <= s->len; i++) {
        // Comparing the first byte before calling memcmp skips the call at most positions.
        if (s->data[i] == sub[0] && memcmp(s->data + i, sub, n) == 0)
            return s->data + i;
    }
    return nullptr;
}

static inline bool _lstr_is_quote(char c)
{
    return c == '"' || c == '\'';
}

lstr *LSTR_DelQuotes(lstr *s)
{
    if (_lstr_empty(s))
        return s;
    // Each end is stripped on its own and the quotes need not match: 'abc" becomes abc, and a lone
    // " becomes an empty view.
    if (_lstr_is_quote(s->data[0])) {
        s->data++;
        s->len--;
    }
    if (s->len > 0 && _lstr_is_quote(s->data[s->len - 1]))
        s->len--;
    return s;
}

int LSTR_GetExt(const lstr *s, lstr *ext)
{
    const char *dot = LSTR_Strrchr(s, '.');
    // A missing dot, or a dot in the last position, gives -1. For example, "a.b.txt" gives "txt",
    // while "file." gives -1.
    if (!dot || dot == s->data + s->len - 1) {
        ext->data = nullptr;
        ext->len = 0;
        return -1;
    }
    ext->data = dot + 1;
    ext->len = (uint32_t)(s->data + s->len - ext->data);
    return 0;
}

// head := src before at, tail := the text after it; at == NULL: no separator.
static void _lstr_split_at(const lstr *src, const char *at, lstr *head, lstr *tail)
{
    lstr s = *src; // head or tail may be src
    if (!at) {
        *head = s;
        // A NULL tail is the end marker: DelItem, FindItem and WalkKV loop until rest.data is
        // NULL.
        tail->data = nullptr;
        tail->len = 0;
        return;
    }
    head->data = s.data;
    head->len = (uint32_t)(at - s.data);
    tail->data = at + 1;
    // The separator is counted in neither part: "k=v" split at '=' gives head "k" (length 1) and
    // tail "v" (3 - 1 - 1 = 1).
    tail->len = s.len - head->len - 1;
}

void LSTR_SplitByChar(const lstr *src, char c, lstr *head, lstr *tail)
{
    _lstr_split_at(src, LSTR_Strchr(src, c), head, tail);
}

void LSTR_SplitBySet(const lstr *src, const char *set, lstr *head, lstr *tail)
{
    const char *at = nullptr;
    if (src->data) {
        for (uint32_t i = 0; i < src->len; i++) {
            if (_lstr_in_set(set, src->data[i])) {
                at = src->data + i;
                break;
            }
        }
    }
    _lstr_split_at(src, at, head, tail);
}

uint32_t LSTR_SplitToArray(const lstr *src, char c, lstr out[], uint32_t count)
{
    lstr rest = *src;
    uint32_t n = 0;
    // An empty trailing field is not returned. "a,b," gives 2 views, "a" and "b", whereas "a,,b"
    // gives 3, with an empty middle view.
    while (n < count && !_lstr_empty(&rest)) {
        lstr tail;
        LSTR_SplitByChar(&rest, c, &out[n], &tail);
        n++;
        rest = tail;
    }
    return n;
}

static int _lstr_cmp(const char *a, uint32_t a_len, const char *b, uint32_t b_len, bool fold)
{
    uint32_t n = a_len < b_len ? a_len : b_len;
    for (uint32_t i = 0; i < n; i++) {
        // Bytes are widened as unsigned so that tolower gets values in its defined range and bytes
        // above 127 compare as greater.
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (fold) {
            x = tolower(x);
            y = tolower(y);
        }
        if (x != y)
            return x - y;
    }
    if (a_len == b_len)
        return 0;
    return a_len > b_len ? 1 : -1;
}

int LSTR_Cmp(const lstr *a, const lstr *b)
{
    // A NULL view counts as length 0, so it compares equal to an empty view.
    return _lstr_cmp(a->data, a->data ? a->len : 0, b->data, b->data ? b->len : 0, false);
}

int LSTR_StrCmp(const lstr *a, const char *s)
{
    lstr b = {s, s ? (uint32_t)strlen(s) : 0};
    return LSTR_Cmp(a, &b);
}

int LSTR_CaseCmp(const lstr *a, const lstr *b)
{
    return _lstr_cmp(a->data, a->data ? a->len : 0, b->data, b->data ? b->len : 0, true);
}

int LSTR_StrCaseCmp(const lstr *a, const char *s)
{
    lstr b = {s, s ? (uint32_t)strlen(s) : 0};
    return LSTR_CaseCmp(a, &b);
}

char *LSTR_ToStr(char *buf, const lstr *s, uint32_t size)
{
    if (size == 0)
        return buf;
    uint32_t n = s->data ? s->len : 0;
    // The copy is clipped to leave room for the terminator: a length of 10 with size 4 copies 3
    // bytes.
    if (n > size - 1)
        n = size - 1;
    if (n)
        memcpy(buf, s->data, n);
    buf[n] = 0;
    return buf;
}

void LSTR_CopyTo(const lstr *s, char *buf, uint32_t size)
{
    if (size == 0)
        return;
    // A NULL view leaves "" in buf.
    buf[0] = 0;
    if (s)
        LSTR_ToStr(buf, s, size);
}

void LSTR_Append(lstr_span *dst, const lstr *s)
{
    if (_lstr_empty(s))
        return;
    // No capacity is known here; the caller must leave room in buf for s->len more bytes past len.
    memcpy(dst->buf + dst->len, s->data, s->len);
    dst->len += s->len;
}

void LSTR_DelCRLF(lstr *s)
{
    if (_lstr_empty(s))
        return;
    char *p = const_cast<char *>(s->data); // an in-place edit of the text
    uint32_t w = 0;
    // This compacts the text in place: "a\r\nb" (4 bytes) becomes "ab" (2). Bytes past the new
    // length keep their old values.
    for (uint32_t r = 0; r < s->len; r++) {
        if (p[r] != '\r' && p[r] != '\n')
            p[w++] = p[r];
    }
    s->len = w;
}

void LSTR_DelItem(lstr *list, char c, const lstr *item)
{
    if (!list->data) {
        list->len = 0;
        return;
    }
    char *base = const_cast<char *>(list->data); // an in-place edit of the text
    lstr rest = *list;
    uint32_t w = 0;
    bool first = true;
    // For the list "a,b,a" with ',' and item "a", only "b" is written, at offset 0, and the list
    // length becomes 1. Each item is compared whole.
    while (rest.data) {
        lstr elem, tail;
        LSTR_SplitByChar(&rest, c, &elem, &tail);
        if (LSTR_Cmp(&elem, item) != 0) {
            if (!first)
                base[w++] = c;
            // The write position never passes the read position.
            memmove(base + w, elem.data, elem.len);
            w += elem.len;
            first = false;
        }
        rest = tail;
    }
    list->len = w;
}

// A terminated copy of the first size - 1 characters of s.
static char *_lstr_local(const lstr *s, char *buf, uint32_t size)
{
    return LSTR_ToStr(buf, s, size);
}

uint64_t LSTR_StrToUll(const lstr *s, int base)
{
    // A NULL or empty view gives 0, the same result as parsing "0".
    if (!s || _lstr_empty(s))
        return 0;
    char buf[32];
    // Only the first 31 characters reach strtoull; anything longer is cut before it is parsed.
    return strtoull(_lstr_local(s, buf, sizeof(buf)), nullptr, base);
}

int LSTR_Atoui(const lstr *s, uint32_t *out)
{
    char buf[128];
    return TXT_Atoui(_lstr_local(s, buf, sizeof(buf)), out);
}

uint32_t LSTR_GetU32(const lstr *s)
{
    uint32_t v = 0;
    // Any parse failure returns 0, which cannot be told apart from a parsed 0.
    if (LSTR_Atoui(s, &v) != 0)
        return 0;
    return v;
}

int LSTR_XAtoui(const lstr *s, uint32_t *out)
{
    char buf[128];
    return TXT_XAtoui(_lstr_local(s, buf, sizeof(buf)), out);
}

const char *LSTR_FindItem(const lstr *list, char c, const lstr *item)
{
    if (!list->data)
        return nullptr;
    lstr rest = *list;
    while (rest.data) {
        lstr elem, tail;
        LSTR_SplitByChar(&rest, c, &elem, &tail);
        // Items match only as whole items, so "ab" is not a match for the item "a". The result
        // points into the list's own text.
        if (LSTR_Cmp(&elem, item) == 0)
            return elem.data;
        rest = tail;
    }
    return nullptr;
}

int LSTR_GetKeyValue(const lstr *s, char c, const char *key, lstr *value)
{
    lstr head, tail;
    LSTR_SplitByChar(s, c, &head, &tail);
    // "name=x" with the key "name" gives "x". Both "name=" and a text with no separator give -1
    // and an empty value.
    if (tail.data && tail.len > 0 && LSTR_StrCmp(&head, key) == 0) {
        *value = tail;
        return 0;
    }
    value->data = nullptr;
    value->len = 0;
    return -1;
}

void LSTR_KVInit(const lstr *list, lstr_kv *kv)
{
    // Only rest is set here; key and value are meaningful after the first LSTR_KVNext.
    kv->rest = *list;
}

lstr_kv *LSTR_KVNext(lstr_kv *kv, char item_sep, char kv_sep)
{
    // The walk ends at an empty rest, so a trailing separator adds no item. An item without kv_sep
    // gets the value {NULL, 0}.
    if (_lstr_empty(&kv->rest))
        return nullptr;
    lstr item, rest;
    LSTR_SplitByChar(&kv->rest, item_sep, &item, &rest);
    kv->rest = rest;
    LSTR_SplitByChar(&item, kv_sep, &kv->key, &kv->value);
    return kv;
}

int LSTR_WalkKV(const lstr *list, char item_sep, char kv_sep, lstr_kv_fn fn, void *user)
{
    lstr rest = *list;
    while (rest.data) {
        lstr item, tail, key, value;
        LSTR_SplitByChar(&rest, item_sep, &item, &tail);
        LSTR_SplitByChar(&item, kv_sep, &key, &value);
        // Items with an empty key, such as "=v" or the empty item between two adjacent separators,
        // are skipped. The walk returns 0.
        if (key.len > 0)
            fn(&key, &value, user);
        rest = tail;
    }
    return 0;
}
