// Intrusive chained hash table. Users embed a hash_node at the start of their
// elements and supply the index function and, per search, a comparison. The
// table allocates only its record and bucket array. It takes no lock: one
// writer, serialised by the user, may run beside any number of lock-free
// readers, as long as removed nodes are released only after the readers have
// left (for example through the RCU engine).
#pragma once

#include <cstdint>

#include "base/rcu_utl.h"

struct hash_table;

struct hash_node {
    hash_node *next;   // next node of the bucket
    hash_node **pprev; // the link that points at this node
    uint32_t hash;
};

// Hash of a node, or of a probe laid out so that it can be read like one.
typedef uint32_t (*hash_index_fn)(const void *node, const hash_table *table);
// 0 when key and node are equal; negative when the key orders before the
// node, positive when after.
typedef int (*hash_cmp_fn)(const void *key, const hash_node *node, void *user);
// Hash of a search key for HASH_FindByFunc.
typedef uint32_t (*hash_key_fn)(const void *key, void *user);
// Called for each node by HASH_Walk and HASH_DelAll.
typedef int (*hash_walk_fn)(hash_table *table, hash_node *node, void *user);

struct hash_table {
    uint32_t mask;         // buckets - 1; the bucket count is a power of two
    uint32_t count;
    const mem_ops *ops;    // allocator of record and buckets; NULL: MEM_Malloc
    hash_index_fn index_fn;
    hash_node **buckets;
};

// Cursor of HASH_IterNext; start from {0, NULL}.
struct hash_cursor {
    uint32_t bucket;
    hash_node *last;
};

// A table of n buckets (a power of two, at least 1), its record and bucket
// array taken from ops (NULL for the default allocator). NULL when n is not a
// power of two or memory is short; nothing is left allocated then.
hash_table *HASH_Create(const mem_ops *ops, uint32_t n, hash_index_fn index_fn);
// For caller-provided storage: the rest of the record must be zeroed. Returns
// buckets, or NULL (nothing set) when n is not a power of two.
hash_node **HASH_Init(hash_table *table, hash_node **buckets, uint32_t n, hash_index_fn index_fn);
// Releases the bucket array and the record of a table from HASH_Create
// through its operations (not for storage given to HASH_Init). The nodes are
// not touched: remove them first.
void HASH_Destroy(hash_table *table);

void HASH_AddWithIndex(hash_table *table, hash_node *node, uint32_t hash);
void HASH_Add(hash_table *table, hash_node *node);
// Unlinks node; its own links stay as they were, so a reader standing on it
// still reaches the rest of the chain. The node is not freed.
void HASH_Del(hash_table *table, hash_node *node);
// With fn: every node, buckets in index order, is unlinked and handed to fn
// (its result is not used). Without fn only the count becomes 0 and the
// chains stay as they are.
void HASH_DelAll(hash_table *table, hash_walk_fn fn, void *user);

hash_node *HASH_FindWithIndex(const hash_table *table, uint32_t hash, hash_cmp_fn cmp, const void *key, void *user);
// The hash of key comes from the table's index function.
hash_node *HASH_Find(const hash_table *table, hash_cmp_fn cmp, const void *key, void *user);
hash_node *HASH_FindByFunc(const hash_table *table, hash_cmp_fn cmp, hash_key_fn hash_fn, const void *key, void *user);
uint32_t HASH_Count(const hash_table *table);

// Calls fn for every node in bucket order; fn may remove the node it is
// given. A negative result stops the walk and is returned; otherwise 0.
int HASH_Walk(hash_table *table, hash_walk_fn fn, void *user);
// The first node (node NULL) or the one after node in bucket order.
hash_node *HASH_GetNext(const hash_table *table, const hash_node *node);
// The smallest node under cmp that orders after key (the smallest of all
// when key is NULL); cmp is also called with a node in the key's place.
// One pass over the whole table.
hash_node *HASH_GetNextDict(const hash_table *table, hash_cmp_fn cmp, const void *key, void *user);
// The next node by bucket and, within a bucket, by increasing address, so
// nodes added or removed between calls never make the walk repeat a node.
hash_node *HASH_IterNext(const hash_table *table, hash_cursor *cursor);
