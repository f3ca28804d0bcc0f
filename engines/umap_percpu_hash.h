// The per-CPU hash map: up to 1024 buckets, each a circular list under its own
// spin lock; every element holds one copy of its value per CPU.
#pragma once

#include <cstdint>

#include "base/rcu_utl.h"
#include "engines/percpu_value.h"
#include "engines/umap_utl.h"

#define UMAP_PERCPU_MAX_BUCKETS 1024u

struct percpu_link {
    percpu_link *next;
    percpu_link *prev;
};

struct percpu_bucket {
    uint32_t lock;
    percpu_link head;  // points to itself when the bucket is empty
};

struct percpu_hash_elem;

// Elements are made for groups of consecutive buckets, each from chunks of
// its own, so that the elements a walk reads one after the other lie close
// together. A group keeps at most UMAP_PERCPU_GROUP_KEEP free elements; the
// ones above go to the map's shared pool, which every group takes from
// before it makes a new chunk.
#define UMAP_PERCPU_GROUP_KEEP 16u
struct percpu_group {
    uint32_t lock;           // guards the rest
    uint32_t kept;           // elements on free
    percpu_hash_elem *free;  // elements for reuse, linked through link.next
    void *chunks;            // the group's chunks, each linked from its first word
};

struct umap_percpu_hash {
    umap_header hdr;
    uint32_t bucket_count;  // a power of two from 1 to 1024
    percpu_bucket *buckets;
    uint32_t count;         // elements linked, at most max_elem (atomic)
    uint32_t unlinks;       // elements unlinked so far (atomic)
    uint64_t serial;        // tells this map from an earlier one at its address
    uint32_t elem_size;     // of an element with its key, a multiple of 8
    uint32_t chunk_elems;   // elements of a chunk
    uint32_t group_shift;   // a bucket's group: its index shifted right by this
    percpu_group *groups;   // bucket_count >> group_shift of them, after the buckets
    uint32_t free_lock;     // guards free
    uint32_t refs;          // the open map and each removed element not yet released (atomic)
    percpu_hash_elem *free; // the shared pool, linked through link.next
};

// The values of one element, allocated apart from it: the element itself
// stays small, so that a walk over the elements reads only small records
// lying close together.
struct percpu_hash_values {
    umap_retired retired;    // first: the element's release
    umap_percpu_hash *map;
    percpu_hash_elem *elem;
    percpu_value values;
};

// One element, with its key bytes after it, from a group's chunks (kept
// until the map goes).
struct percpu_hash_elem {
    percpu_link link;  // first: a list link is the element
    uint32_t hash;     // of the key
    uint8_t *key;      // the key bytes in the element's own tail
    percpu_hash_values *vals;
    // size_key bytes of key follow
};

extern const umap_ops umap_percpu_hash_ops;
