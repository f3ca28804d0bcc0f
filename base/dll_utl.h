// Counted circular doubly-linked lists whose nodes are embedded, as the first
// fields, in the caller's own records. The list never allocates or frees.
#pragma once

#include <cstdint>

struct dll_head;

struct dll_node {
    dll_node *prev;  // neighbour, or the head (as DLL_End) at either end
    dll_node *next;
    dll_head *owner; // the list the node is in; NULL while in none
};

struct dll_head {
    dll_node *prev;  // last node, or DLL_End(head) when empty
    dll_node *next;  // first node, or DLL_End(head) when empty
    uint32_t count;
};

// The head's place in the circle; compare links with it, never dereference
// it. A walk: for (n = h->next; n != DLL_End(h); n = n->next).
static inline dll_node *DLL_End(dll_head *h)
{
    return reinterpret_cast<dll_node *>(h);
}
static inline const dll_node *DLL_End(const dll_head *h)
{
    return reinterpret_cast<const dll_node *>(h);
}

// Sorting callback: negative when a sorts before b, 0 when equal.
typedef int32_t (*dll_cmp_fn)(const dll_node *a, const dll_node *b, void *user);
// Search callback: 0 for a match.
typedef int32_t (*dll_find_fn)(const dll_node *node, const void *key, void *user);

void DLL_Init(dll_head *h);
// Appends node at the end; returns the new count.
uint32_t DLL_AddTail(dll_head *h, dll_node *node);
// Takes node out of the list it is in (nothing when it is in none); its links
// and owner become NULL.
void DLL_Del(dll_node *node);

// Inserts before the first node n with cmp(node, n) <= 0, else at the end;
// returns the new count.
uint32_t DLL_SortAdd(dll_head *h, dll_node *node, dll_cmp_fn cmp, void *user);
// Inserts before the first node n with cmp(node, n) < 0, else at the end: 0.
// -1, with nothing inserted, as soon as a comparison gives 0.
int DLL_SortAddUnique(dll_head *h, dll_node *node, dll_cmp_fn cmp, void *user);
// Moves every node of src, in order, to the end of dst; src is left empty.
// Nothing happens when dst and src are the same list.
void DLL_Cat(dll_head *dst, dll_head *src);
// Sorts ascending; equal nodes keep their order.
void DLL_Sort(dll_head *h, dll_cmp_fn cmp, void *user);
// The first node for which fn gives 0, or NULL.
dll_node *DLL_Find(dll_head *h, dll_find_fn fn, const void *key, void *user);
