#include "engines/umap_array.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "umap_array";

static_assert(offsetof(umap_array, lock) + sizeof(uint32_t) + UMAP_ARRAY_SPARE == UMAP_ARRAY_VALUES_OFF,
              "values follow the lock word and the spare bytes");
static_assert(UMAP_ARRAY_VALUES_OFF % 8 == 0 && alignof(umap_array) == 8, "values start 8-byte aligned");

static uint8_t *_umap_array_values(umap_header *map)
{
    return (uint8_t *)map + UMAP_ARRAY_VALUES_OFF;
}

static uint8_t *_umap_array_elem(umap_header *map, uint32_t index)
{
    return _umap_array_values(map) + (size_t)(index * UMAP_ArrayStride(map->size_value));
}

static uint32_t _umap_array_key(const void *key)
{
    uint32_t index;
    memcpy(&index, key, sizeof(index));
    return index;
}

// The values' timers are cancelled first.
static void _umap_array_destroy(umap_header *map)
{
    UMAP_CancelTimers(_umap_array_values(map), (size_t)(map->max_elem * UMAP_ArrayStride(map->size_value)));
    ZQ_FREE(map);
}

// One zeroed block for header, lock and values. A definition whose block size
// does not fit 32 bits is refused: the block would be smaller than the
// indexes it admits.
static umap_header *_umap_array_create(const umap_def *def)
{
    if (!def || def->max_elem == 0 || def->size_key != sizeof(uint32_t))
        return nullptr;
    uint64_t size = def->max_elem * UMAP_ArrayStride(def->size_value) + UMAP_ARRAY_VALUES_OFF;
    if (size > UINT32_MAX)
        return nullptr;
    void *block = ZQ_MALLOC((size_t)size);
    if (!block)
        return nullptr;
    memset(block, 0, (size_t)size);
    return (umap_header *)block;
}

static void *_umap_array_lookup(umap_header *map, const void *key)
{
    if (!map || !key)
        return nullptr;
    uint32_t index = _umap_array_key(key);
    if (index >= map->max_elem)
        return nullptr;
    return _umap_array_elem(map, index);
}

static int _umap_array_delete(umap_header *map, const void *key)
{
    return -22;
}

static int _umap_array_update(umap_header *map, const void *key, const void *value, uint64_t flags)
{
    if (!map || !key || !value)
        return -22;
    // As the kernel: an index out of range first, then the flags.
    uint32_t index = _umap_array_key(key);
    if (index >= map->max_elem)
        return -7;
    if (flags == UMAP_NOEXIST)
        return -17;
    umap_array *arr = (umap_array *)map;
    uint8_t *elem = _umap_array_elem(map, index);
    // The element's timers are cancelled before it is overwritten, with no
    // lock held (cancelling may wait for a callback).
    UMAP_CancelTimers(elem, map->size_value);
    UMAP_SpinLock(&arr->lock);
    memcpy(elem, value, map->size_value);
    UMAP_SpinUnlock(&arr->lock);
    return 0;
}

static int _umap_array_get_next_key(umap_header *map, const void *key, void *next_key)
{
    if (!next_key)
        return -1;
    uint32_t next = key ? _umap_array_key(key) + 1 : 0;
    if (next >= map->max_elem)
        return -1;
    memcpy(next_key, &next, sizeof(next));
    return 0;
}

// The word receives the start of the values; the offset is only checked,
// against the values' whole room (max_elem strides).
static int _umap_array_direct_value(umap_header *map, uint64_t *addr, uint32_t off)
{
    if (!map || !addr)
        return -22;
    uint64_t total = map->max_elem * UMAP_ArrayStride(map->size_value);
    if (off >= total) {
        printf("off=%d, max_elem=%d, size_value=%d", (int)off, (int)map->max_elem, (int)map->size_value);
        return -7;
    }
    uint64_t start = (uint64_t)(uintptr_t)_umap_array_values(map);
    memcpy(addr, &start, sizeof(start));
    return 0;
}

const umap_ops umap_array_ops = {
    _umap_array_create,
    _umap_array_destroy,
    _umap_array_lookup,
    _umap_array_delete,
    _umap_array_update,
    _umap_array_get_next_key,
    _umap_array_direct_value,
};
