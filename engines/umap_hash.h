// The hash map: elements in chained buckets, each bucket under a spin lock
// of its own, lock-free lookups; removed elements go back to the map's own
// store of free elements a full tick and a grace period of the RCU engine
// after their removal, and updates take their elements from that store, so
// that a steady load of replacements reuses memory: what is held beyond the
// map's elements is what that time's removals need. Also the key hash both
// hashed maps use.
#pragma once

#include <cstdint>

#include "base/rcu_utl.h"
#include "engines/umap_utl.h"

struct umap_hash_keys;

// One element: the record, its key copy right after the hash, then its
// value copy at the map's value_off (8-byte aligned), elem_size bytes in
// all. Elements are allocated in chunks of chunk_elems, which the map keeps
// until it goes.
struct umap_hash_elem {
    umap_hash_elem *next;  // next of the bucket (read by lock-free readers)
    umap_hash_elem *link;  // next in a list of removed or free elements
    uint32_t hash;
    uint8_t key[];
};

struct umap_hash_bucket {
    uint32_t lock;          // serialises the bucket's updates and deletions
    umap_hash_elem *head;   // newest first
};

// Removed elements, from first (the newest) to last, all removed before
// until_ns (the releases' coarse clock).
struct umap_hash_cut {
    umap_hash_elem *first, *last;
    uint64_t until_ns;
    uint32_t count;
};

// Removed and free elements are kept per shard; a thread uses the shard its
// number falls on, so that threads updating one map do not share these
// lists' lock. The removed ones wait in the open list; it is cut into the
// ring of cuts at each seal and, under a steady load, every
// UMAP_HASH_CUT_MS by the removals themselves, so that what was removed
// early in a tick is released a tick after its cut, not after the tick's
// end. The fields before the ring are what an update touches; the ring
// keeps those of two shards apart.
#define UMAP_HASH_SHARDS 16
#define UMAP_HASH_CUTS 8
#define UMAP_HASH_CUT_MS 25
struct umap_hash_shard {
    uint32_t lock;
    uint32_t removed_count;
    umap_hash_elem *removed;       // removed since the last cut, newest first
    umap_hash_elem *removed_last;  // the oldest of them
    umap_hash_elem *free;          // released, for reuse
    umap_hash_elem *free_last;     // the last of them
    uint64_t cut_ns;               // the clock at the last cut
    uint32_t cut_head, cut_tail;   // the ring's oldest cut and one past its newest (counts)
    uint32_t cut_sealed;           // cuts made before the last seal end here
    umap_hash_cut cuts[UMAP_HASH_CUTS];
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
    uint32_t refs;            // the open map and a queued seal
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
