// The array map: a fixed number of zeroed values indexed by a 32-bit key.
#pragma once

#include <cstdint>

#include "engines/umap_utl.h"

// Header, lock word and values are one block; the values start right after
// the lock word, and 4 spare bytes follow them.
struct umap_array {
    umap_header hdr;
    uint32_t lock;
    // max_elem * size_value bytes of values follow at UMAP_ARRAY_VALUES_OFF
};

#define UMAP_ARRAY_VALUES_OFF 164u
#define UMAP_ARRAY_SPARE 4u

extern const umap_ops umap_array_ops;
