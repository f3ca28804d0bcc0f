#include "base/dll_utl.h"

#include <cstddef>

// The head is part of the circle but is a dll_head, not a dll_node: links that
// may be the head are resolved here so its fields are only ever accessed
// through its own type.
static inline dll_node **_dll_next_of(dll_head *h, dll_node *n)
{
    return n == DLL_End(h) ? &h->next : &n->next;
}

static inline dll_node **_dll_prev_of(dll_head *h, dll_node *n)
{
    return n == DLL_End(h) ? &h->prev : &n->prev;
}

// Inserts node before pos (a node of h, or DLL_End(h) for the end).
static void _dll_insert_before(dll_head *h, dll_node *pos, dll_node *node)
{
    dll_node **pos_prev = _dll_prev_of(h, pos);
    dll_node *before = *pos_prev;
    node->prev = before;
    node->next = pos;
    node->owner = h;
    *_dll_next_of(h, before) = node;
    *pos_prev = node;
    h->count++;
}

void DLL_Init(dll_head *h)
{
    h->prev = DLL_End(h);
    h->next = DLL_End(h);
    h->count = 0;
}

uint32_t DLL_AddTail(dll_head *h, dll_node *node)
{
    _dll_insert_before(h, DLL_End(h), node);
    return h->count;
}

void DLL_Del(dll_node *node)
{
    dll_head *h = node->owner;
    if (!h)
        return;
    *_dll_next_of(h, node->prev) = node->next;
    *_dll_prev_of(h, node->next) = node->prev;
    h->count--;
    node->prev = nullptr;
    node->next = nullptr;
    node->owner = nullptr;
}

uint32_t DLL_SortAdd(dll_head *h, dll_node *node, dll_cmp_fn cmp, void *user)
{
    dll_node *n = h->next;
    for (; n && n != DLL_End(h); n = n->next) {
        if (cmp(node, n, user) <= 0)
            break;
    }
    _dll_insert_before(h, n ? n : DLL_End(h), node);
    return h->count;
}

int DLL_SortAddUnique(dll_head *h, dll_node *node, dll_cmp_fn cmp, void *user)
{
    dll_node *n = h->next;
    for (; n && n != DLL_End(h); n = n->next) {
        int32_t r = cmp(node, n, user);
        if (r == 0)
            return -1;
        if (r < 0)
            break;
    }
    _dll_insert_before(h, n ? n : DLL_End(h), node);
    return 0;
}

void DLL_Cat(dll_head *dst, dll_head *src)
{
    if (dst == src || src->count == 0 || src->next == DLL_End(src))
        return;
    dll_node *first = src->next, *last = src->prev;
    for (dll_node *n = first; n && n != DLL_End(src); n = n->next)
        n->owner = dst;
    dll_node *dst_last = dst->prev;
    *_dll_next_of(dst, dst_last) = first;
    first->prev = dst_last;
    last->next = DLL_End(dst);
    dst->prev = last;
    dst->count += src->count;
    DLL_Init(src);
}

void DLL_Sort(dll_head *h, dll_cmp_fn cmp, void *user)
{
    dll_head tmp;
    DLL_Init(&tmp);
    DLL_Cat(&tmp, h);
    while (tmp.next != DLL_End(&tmp)) {
        dll_node *node = tmp.next;
        DLL_Del(node);
        // Before the first node that sorts strictly after it: equal nodes
        // keep their order.
        dll_node *n = h->next;
        for (; n && n != DLL_End(h); n = n->next) {
            if (cmp(node, n, user) < 0)
                break;
        }
        _dll_insert_before(h, n ? n : DLL_End(h), node);
    }
}

dll_node *DLL_Find(dll_head *h, dll_find_fn fn, const void *key, void *user)
{
    for (dll_node *n = h->next; n && n != DLL_End(h); n = n->next) {
        if (fn(n, key, user) == 0)
            return n;
    }
    return nullptr;
}
