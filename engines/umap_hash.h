// The hash map: elements in a chained hash table, updates and deletions under
// one spin lock per map, lock-free lookups, removed elements released through
// the RCU engine. Also the key hash both hashed maps use.
#pragma once

#include <cstdint>

#include "base/hash_utl.h"
#include "base/rcu_utl.h"
#include "engines/umap_utl.h"

struct umap_hash_keys;

struct umap_hash {
    umap_header hdr;
    uint32_t bucket_count;
    hash_table *table;
    uint32_t lock;            // serialises updates and deletions
    uint32_t inserts;         // new keys so far (under the lock; read atomically)
    umap_hash_keys *sorted;   // the keys in byte order, for iteration; NULL until asked
};

// One element, one allocation: the record, then its key copy, then its
// value copy, 8-byte aligned. A search probe is laid out the same way with
// only map and key set.
struct umap_hash_elem {
    hash_node node;
    umap_retired retired;
    umap_hash *map;
    void *key;    // own copy, size_key bytes
    void *value;  // own copy, size_value bytes
};

extern const umap_ops umap_hash_ops;

// Jenkins' lookup3 hash ("hashlittle") of len bytes; word by word when key and
// len are multiples of 4, byte by byte otherwise, with the same result.
uint32_t UMAP_HashLittle(const void *key, uint32_t len, uint32_t initval);
// The smallest power of two that is at least n (n from 1 to 2^31).
uint32_t UMAP_RoundUpPow2(uint32_t n);
