/*
 * Parses comma-separated number ranges into heap-allocated num_range nodes appended to a counted
 * dll_head list. It also sorts, deduplicates and merges those lists and parses a hexadecimal value
 * with a prefix length. A num_range begins with its dll_node, so list nodes are cast straight to
 * ranges. Uniq sorts before removing contained ranges, and Merge runs Uniq before joining
 * neighbours; both depend on the sort order of _num_list_cmp.
 */
#include "base/num_list.h"

#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "num_list";

static const char num_list_trim[] = " \t\r\n";

static num_range *_num_list_range(dll_node *n)
{
    // Valid only because link is the first member of num_range.
    return reinterpret_cast<num_range *>(n);
}

static const num_range *_num_list_range(const dll_node *n)
{
    return reinterpret_cast<const num_range *>(n);
}

// Splits text at the first character of set into two trimmed parts.
static void _num_list_split(const lstr *text, const char *set, lstr *head, lstr *tail)
{
    // Splits at the first '-' or '/' and trims both sides: " 3 - 7 " gives "3" and "7".
    LSTR_SplitBySet(text, set, head, tail);
    LSTR_Strim(head, num_list_trim, head);
    LSTR_Strim(tail, num_list_trim, tail);
}

int NumList_ParseElement(const lstr *text, uint32_t *lo, uint32_t *hi)
{
    if (!text || !lo || !hi)
        return ZQ_ERR(-1, nullptr);
    lstr head, tail;
    _num_list_split(text, "-/", &head, &tail);
    if (!head.len)
        return ZQ_ERR(-1, nullptr);
    uint32_t first, last;
    if (LSTR_Atoui(&head, &first) < 0)
        return ZQ_ERR(-1, nullptr);
    last = first;
    // An empty tail leaves last at first, so "5-" is 5-5.
    if (tail.len && LSTR_Atoui(&tail, &last) < 0)
        return ZQ_ERR(-1, nullptr);
    // "7-3" is rejected.
    if (last < first)
        return ZQ_ERR(-1, nullptr);
    *lo = first;
    *hi = last;
    return 0;
}

int NumList_ParseHexPrefix(const lstr *text, uint64_t *value, uint8_t *prefix)
{
    if (!text || !value || !prefix)
        return ZQ_ERR(-1, nullptr);
    lstr head, tail;
    _num_list_split(text, "/", &head, &tail);
    if (!head.len)
        return ZQ_ERR(-1, nullptr);
    uint64_t v = LSTR_StrToUll(&head, 16);
    uint8_t p = 64;
    if (tail.len) {
        // A prefix above 64 is ignored, keeping 64 and the whole value.
        uint32_t d = (uint32_t)LSTR_StrToUll(&tail, 10);
        if (d <= 64) {
            p = (uint8_t)d;
            if (d < 64)
                v &= ~(~0ull >> d);
        }
    }
    *value = v;
    *prefix = p;
    return 0;
}

void NumList_Init(dll_head *list)
{
    DLL_Init(list);
}

int NumList_AddRange(dll_head *list, int64_t lo, int64_t hi)
{
    num_range *r = (num_range *)ZQ_MALLOC(sizeof(num_range));
    if (!r)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    // Zeroed so the links are clean before DLL_AddTail.
    memset(r, 0, sizeof *r);
    r->lo = lo;
    r->hi = hi;
    DLL_AddTail(list, &r->link);
    return 0;
}

int NumList_ParseLstr(dll_head *list, const lstr *text)
{
    if (!text)
        return ZQ_ERR(-1, nullptr);
    int ret = 0;
    lstr rest = *text;
    for (;;) {
        lstr elem, tail;
        LSTR_SplitByChar(&rest, ',', &elem, &tail);
        uint32_t lo, hi;
        int r = NumList_ParseElement(&elem, &lo, &hi);
        // A bad element is skipped and parsing goes on: "1,x,3" still adds 1-1 and 3-3 and returns
        // non-zero.
        if (r < 0)
            ret |= r;
        else
            ret |= NumList_AddRange(list, lo, hi);
        if (!tail.data)
            break; // that was the text after the last ','
        rest = tail;
    }
    return ret;
}

int NumList_ParseStr(dll_head *list, const char *text)
{
    if (!text)
        return ZQ_ERR(-1, nullptr);
    lstr s = {text, (uint32_t)strlen(text)};
    return NumList_ParseLstr(list, &s);
}

num_range *NumList_Find(dll_head *list, int64_t lo, int64_t hi)
{
    // A linear scan from the first node to the list's end marker.
    for (dll_node *n = list->next; n && n != DLL_End(list); n = n->next) {
        num_range *r = _num_list_range(n);
        if (r->lo == lo && r->hi == hi)
            return r;
    }
    return nullptr;
}

int NumList_DelRange(dll_head *list, int64_t lo, int64_t hi)
{
    // Removes only the first match, so each duplicate needs its own call.
    num_range *r = NumList_Find(list, lo, hi);
    if (r)
        NumList_DelNode(list, r);
    return 0;
}

void NumList_DelNode(dll_head *list, num_range *node)
{
    if (!node)
        return;
    // Unlinked before it is freed, so the list never holds a freed node.
    DLL_Del(&node->link);
    ZQ_FREE(node);
}

void NumList_Free(dll_head *list)
{
    // Each pass frees the current head, until the count or the links show the list is empty.
    while (list->count && list->next && list->next != DLL_End(list))
        NumList_DelNode(list, _num_list_range(list->next));
}

void NumList_Cat(dll_head *dst, dll_head *src)
{
    DLL_Cat(dst, src);
}

static int32_t _num_list_cmp(const dll_node *a, const dll_node *b, void *user)
{
    const num_range *x = _num_list_range(a);
    const num_range *y = _num_list_range(b);
    if (x->lo != y->lo)
        return x->lo < y->lo ? -1 : 1;
    // Equal lo puts the larger hi first: 2-5, 1-3, 1-9 sort to 1-9, 1-3, 2-5. This lets Uniq
    // compare each range only with its kept predecessor.
    if (x->hi != y->hi)
        return x->hi > y->hi ? -1 : 1;
    return 0;
}

void NumList_Sort(dll_head *list)
{
    DLL_Sort(list, _num_list_cmp, nullptr);
}

void NumList_Uniq(dll_head *list)
{
    NumList_Sort(list);
    dll_node *p = list->next;
    if (!p || p == DLL_End(list))
        return;
    while (p->next && p->next != DLL_End(list)) {
        num_range *prev = _num_list_range(p);
        num_range *n = _num_list_range(p->next);
        // With 1-9, 1-3, 2-5: 1-3 and then 2-5 are deleted while p stays on 1-9, so each new
        // neighbour is checked against the same range.
        if (n->hi <= prev->hi)
            NumList_DelNode(list, n); // n.lo >= prev.lo after the sort: inside
        else
            p = p->next;
    }
}

void NumList_Merge(dll_head *list)
{
    NumList_Uniq(list);
    dll_node *p = list->next;
    if (!p || p == DLL_End(list))
        return;
    while (p->next && p->next != DLL_End(list)) {
        num_range *prev = _num_list_range(p);
        num_range *n = _num_list_range(p->next);
        // Overlapping or adjacent; hi + 1 is formed only below INT64_MAX.
        bool joins = n->lo <= prev->hi || (prev->hi < INT64_MAX && n->lo == prev->hi + 1);
        if (joins) {
            // Needed because a joined range grows: after 1-5 and 3-8 become 1-8, a later 4-6 lies
            // inside it.
            if (n->hi > prev->hi)
                prev->hi = n->hi;
            NumList_DelNode(list, n);
        } else {
            p = p->next;
        }
    }
}

int NumList_IsIn(const dll_head *list, int v)
{
    // Widened so the comparison is done with int64_t bounds.
    int64_t x = v;
    for (const dll_node *n = list->next; n && n != DLL_End(list); n = n->next) {
        const num_range *r = _num_list_range(n);
        // A linear search, so the list need not be sorted or merged.
        if (r->lo <= x && x <= r->hi)
            return 1;
    }
    return 0;
}
