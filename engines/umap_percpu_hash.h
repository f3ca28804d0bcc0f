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

struct umap_percpu_hash {
    umap_header hdr;
    uint32_t bucket_count;  // a power of two from 1 to 1024
    percpu_bucket *buckets;
    uint32_t count;         // elements linked, at most max_elem (atomic)
    uint32_t unlinks;       // elements unlinked so far (atomic)
    uint64_t serial;        // tells this map from an earlier one at its address
};

// One allocation: the element, then its key bytes.
struct percpu_hash_elem {
    percpu_link link;  // first: a list link is the element
    umap_retired retired;
    uint8_t *key;      // the key bytes in the element's own tail
    percpu_value values;
    // size_key bytes of key follow
};

extern const umap_ops umap_percpu_hash_ops;
