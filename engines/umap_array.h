// The array map: a fixed number of zeroed values indexed by a 32-bit key.
#pragma once

#include <cstdint>

#include "engines/umap_utl.h"

// Header, lock word and values are one block of max_elem * stride + 168
// bytes, the stride being the value size rounded up to a multiple of 8 (as
// the kernel lays its arrays out). The 4 spare bytes lie between the lock
// word and the values, so every value starts 8-byte aligned: programs load
// and add 64-bit words in place.
struct umap_array {
    umap_header hdr;
    uint32_t lock;
    uint8_t spare[4];
    // max_elem values, UMAP_ArrayStride bytes apart, follow at UMAP_ARRAY_VALUES_OFF
};

#define UMAP_ARRAY_VALUES_OFF 168u
#define UMAP_ARRAY_SPARE 4u

// Bytes from one value to the next: the value size rounded up to 8.
static inline uint64_t UMAP_ArrayStride(uint32_t size_value)
{
    return ((uint64_t)size_value + 7) & ~(uint64_t)7;
}

extern const umap_ops umap_array_ops;
