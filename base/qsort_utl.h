// In-place quicksort over arrays of fixed-size elements.
#pragma once

#include <cstdint>

typedef int32_t (*zq_cmp_fn)(const void *a, const void *b);

// Sorts num elements of width bytes ascending. Not stable: the order left to
// equal elements is fixed by the steps of the sort and callers rely on it.
void ZQ_QSort(void *base, int32_t num, int32_t width, zq_cmp_fn cmp);
