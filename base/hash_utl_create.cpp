/*
 * Creates, initialises and releases hash tables. HASH_Create checks the bucket count, takes the
 * record and then the bucket array from the given allocator (or MEM_Malloc), zeroes the record and
 * hands both to HASH_Init. HASH_Init can also be called alone on caller storage; it sets the mask
 * and empties every bucket. HASH_Destroy frees the array and then the record through the
 * operations stored in the record.
 */
#include <cstring>

#include "base/errcode_utl.h"
#include "base/hash_utl.h"

static const char ZQ_MOD[] = "hash_utl_create";

static void *_hash_alloc(const mem_ops *ops, uint32_t size, int line)
{
    if (ops && ops->alloc)
        return ops->alloc(size, ZQ_MOD, line);
    return MEM_Malloc(size, ZQ_MOD, line);
}

static void _hash_free(const mem_ops *ops, void *ptr, int line)
{
    if (ops && ops->free)
        ops->free(ptr);
    else
        MEM_Free(ptr, ZQ_MOD, line);
}

// The mask must cover exactly the buckets: 0 would make it cover all 32 bits.
static bool _hash_count_ok(uint32_t n)
{
    // A power of two has exactly one bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0 and
    // passes, while 6 & 5 is 4 and fails.
    return n != 0 && (n & (n - 1)) == 0;
}

hash_table *HASH_Create(const mem_ops *ops, uint32_t n, hash_index_fn index_fn)
{
    // The array's size must also fit the allocator's 32-bit size.
    if (!_hash_count_ok(n) || n > UINT32_MAX / sizeof(hash_node *)) {
        ZQ_ERR(ZQ_ERR_BAD_PARAM, "Bucket count must be a power of two");
        return nullptr;
    }
    hash_table *t = static_cast<hash_table *>(_hash_alloc(ops, sizeof(hash_table), __LINE__));
    if (!t) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // Zeroing leaves count at 0 and ops NULL until set, which HASH_Init relies on since it touches
    // only the mask, function and buckets.
    memset(t, 0, sizeof(*t));
    hash_node **b = static_cast<hash_node **>(_hash_alloc(ops, n * sizeof(hash_node *), __LINE__));
    if (!b) {
        // The record is released through the same operations it came from, so nothing stays
        // allocated on failure.
        _hash_free(ops, t, __LINE__);
        ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    t->ops = ops;
    // n was already checked above, so this cannot fail and its result need not be tested.
    HASH_Init(t, b, n, index_fn);
    return t;
}

hash_node **HASH_Init(hash_table *table, hash_node **buckets, uint32_t n, hash_index_fn index_fn)
{
    if (!_hash_count_ok(n)) {
        ZQ_ERR(ZQ_ERR_BAD_PARAM, "Bucket count must be a power of two");
        return nullptr;
    }
    table->mask = n - 1;
    table->index_fn = index_fn;
    table->buckets = buckets;
    for (uint32_t i = 0; i < n; i++)
        buckets[i] = nullptr;
    return buckets;
}

void HASH_Destroy(hash_table *table)
{
    if (!table)
        return;
    // ops is read first because it lives in the record, which is freed last.
    const mem_ops *ops = table->ops;
    if (table->buckets)
        _hash_free(ops, table->buckets, __LINE__);
    _hash_free(ops, table, __LINE__);
}
