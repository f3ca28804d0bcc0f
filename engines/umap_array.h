// The array map: a fixed number of zeroed values indexed by a 32-bit key.
#pragma once

#include <cstdint>

#include "engines/umap_utl.h"

// Header, lock word and values are one block of max_elem * size_value + 168
// bytes. The 4 spare bytes lie between the lock word and the values, so the
// values start 8-byte aligned: programs load and add 64-bit words in place.
struct umap_array {
    umap_header hdr;
    uint32_t lock;
    uint8_t spare[4];
    // max_elem * size_value bytes of values follow at UMAP_ARRAY_VALUES_OFF
};

#define UMAP_ARRAY_VALUES_OFF 168u
#define UMAP_ARRAY_SPARE 4u

extern const umap_ops umap_array_ops;
