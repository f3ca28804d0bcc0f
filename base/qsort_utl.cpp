#include "base/qsort_utl.h"

#include <cstddef>

#include "base/mem_utl.h"

// Ranges of at most this many elements are sorted by selection.
#define QSORT_CUTOFF 8
// Pending partitions; the larger part is always the one pushed, so the depth
// stays below log2 of the element count.
#define QSORT_STACK 62

// Positions are element indices from base; only indices that name an element
// are turned into addresses.
struct qsort_ctx {
    char *base;
    size_t width;
    zq_cmp_fn cmp;
};

static inline void *_qs_at(const qsort_ctx *c, int64_t i)
{
    return c->base + (size_t)i * c->width;
}

static inline int32_t _qs_cmp(const qsort_ctx *c, int64_t a, int64_t b)
{
    return c->cmp(_qs_at(c, a), _qs_at(c, b));
}

static inline void _qs_swap(const qsort_ctx *c, int64_t a, int64_t b)
{
    if (a != b)
        MEM_Swap(_qs_at(c, a), _qs_at(c, b), (int32_t)c->width);
}

// Selection sort of [lo, hi]: the greatest element goes to the end; among
// equal greatest elements the first one found is taken.
static void _qs_short(const qsort_ctx *c, int64_t lo, int64_t hi)
{
    while (hi > lo) {
        int64_t max = lo;
        for (int64_t p = lo + 1; p <= hi; p++) {
            if (_qs_cmp(c, p, max) > 0)
                max = p;
        }
        _qs_swap(c, max, hi);
        hi--;
    }
}

void ZQ_QSort(void *base, int32_t num, int32_t width, zq_cmp_fn cmp)
{
    if (!base || !cmp || width <= 0 || num < 2)
        return;
    qsort_ctx c = {static_cast<char *>(base), (size_t)width, cmp};
    int64_t lostk[QSORT_STACK], histk[QSORT_STACK];
    int sp = 0;
    int64_t lo = 0, hi = num - 1;

    for (;;) {
        int64_t size = hi - lo + 1;
        if (size <= QSORT_CUTOFF) {
            _qs_short(&c, lo, hi);
        } else {
            // Median of three into lo, mid, hi.
            int64_t mid = lo + size / 2;
            if (_qs_cmp(&c, lo, mid) > 0)
                _qs_swap(&c, lo, mid);
            if (_qs_cmp(&c, lo, hi) > 0)
                _qs_swap(&c, lo, hi);
            if (_qs_cmp(&c, mid, hi) > 0)
                _qs_swap(&c, mid, hi);

            int64_t loguy = lo, higuy = hi;
            for (;;) {
                if (mid > loguy) {
                    do {
                        loguy++;
                    } while (loguy < mid && _qs_cmp(&c, loguy, mid) <= 0);
                }
                if (mid <= loguy) {
                    do {
                        loguy++;
                    } while (loguy <= hi && _qs_cmp(&c, loguy, mid) <= 0);
                }
                do {
                    higuy--;
                } while (higuy > mid && _qs_cmp(&c, higuy, mid) > 0);
                if (higuy < loguy)
                    break;
                _qs_swap(&c, loguy, higuy);
                if (mid == higuy)
                    mid = loguy; // the pivot moved
            }

            // Leave the elements equal to the pivot out of both parts.
            higuy++;
            if (mid < higuy) {
                do {
                    higuy--;
                } while (higuy > mid && _qs_cmp(&c, higuy, mid) == 0);
            }
            if (mid >= higuy) {
                do {
                    higuy--;
                } while (higuy > lo && _qs_cmp(&c, higuy, mid) == 0);
            }

            // [lo, higuy] and [loguy, hi] remain: push the larger, go on with
            // the smaller.
            if (higuy - lo >= hi - loguy) {
                if (lo < higuy) {
                    lostk[sp] = lo;
                    histk[sp] = higuy;
                    sp++;
                }
                if (loguy < hi) {
                    lo = loguy;
                    continue;
                }
            } else {
                if (loguy < hi) {
                    lostk[sp] = loguy;
                    histk[sp] = hi;
                    sp++;
                }
                if (lo < higuy) {
                    hi = higuy;
                    continue;
                }
            }
        }
        if (sp == 0)
            return;
        sp--;
        lo = lostk[sp];
        hi = histk[sp];
    }
}
