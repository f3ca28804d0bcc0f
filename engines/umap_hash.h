// The hash map: elements in chained buckets, each bucket under a spin lock
// of its own, lock-free lookups; removed elements go back to the map's own
// store of free elements a full tick and a grace period of the RCU engine
// after their removal, and updates take their elements from that store, so
// that a steady load of replacements reuses memory. Also the key hash both
// hashed maps use.
#pragma once

#include <cstdint>

#include "base/rcu_utl.h"
#include "engines/umap_utl.h"

struct umap_hash_keys;

// One element: the record, then its key copy, then its value copy at the
// map's value_off (8-byte aligned), elem_size bytes in all. Elements are
// allocated in chunks of chunk_elems, which the map keeps until it goes.
struct umap_hash_elem {
    umap_hash_elem *next;  // next of the bucket (read by lock-free readers)
    umap_hash_elem *link;  // next in a list of removed or free elements
    uint32_t hash;
};

struct umap_hash_bucket {
    uint32_t lock;          // serialises the bucket's updates and deletions
    umap_hash_elem *head;   // newest first
};

// Removed and free elements are kept per shard; a thread uses the shard its
// number falls on, so that threads updating one map do not share these
// lists' lock; 128 bytes apart, so that no two shards share a cache line.
#define UMAP_HASH_SHARDS 16
struct umap_hash_shard {
    uint32_t lock;
    uint32_t removed_count;
    umap_hash_elem *removed;       // removed since the last seal, newest first
    umap_hash_elem *removed_last;  // the oldest of them
    umap_hash_elem *free;          // released, for reuse
    umap_hash_elem *free_last;     // the last of them
    uint8_t pad[128 - 40];
};

struct umap_hash {
    umap_header hdr;
    uint32_t bucket_count;
    uint32_t value_off;       // of the value copy in an element
    uint32_t elem_size;       // a multiple of 8
    uint32_t chunk_elems;     // elements allocated at once
    umap_hash_bucket *buckets;
    void *chunks;             // the element chunks, each linked from its first word (atomic)
    uint32_t count;           // elements linked, at most max_elem (atomic)
    uint32_t inserts;         // new keys so far (atomic)
    uint32_t removals;        // deletions so far (atomic)
    uint32_t armed;           // 1 while the seal is queued on the engine
    uint32_t refs;            // the open map, a queued seal, each batch in flight
    rcu_head seal;
    umap_hash_keys *sorted;   // the keys in byte order, for iteration; NULL until asked
    umap_hash_shard shards[UMAP_HASH_SHARDS];
};

extern const umap_ops umap_hash_ops;

// Jenkins' lookup3 hash ("hashlittle") of len bytes; word by word when key and
// len are multiples of 4, byte by byte otherwise, with the same result.
uint32_t UMAP_HashLittle(const void *key, uint32_t len, uint32_t initval);
// The smallest power of two that is at least n (n from 1 to 2^31).
uint32_t UMAP_RoundUpPow2(uint32_t n);
