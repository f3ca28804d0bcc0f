/*
 * A stack of untyped pointers in one heap array. A fixed stack keeps the capacity given at
 * creation. A growable one starts at 128 slots, and each push onto a full one allocates an array
 * 128 slots larger, copies the items and frees the old one. Pop and Peek read the slot below
 * count, and Clear only resets count, keeping the array.
 */
#include "base/hstack_utl.h"

#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "hstack_utl";

#define HSTACK_STEP 128u

// The items array of n slots; NULL when its byte size does not fit size_t.
static void **_hstack_alloc_items(uint32_t n)
{
    // Guards the multiplication below, so that n slots never wrap into a smaller allocation.
    if ((size_t)n > SIZE_MAX / sizeof(void *))
        return nullptr;
    return static_cast<void **>(ZQ_MALLOC((size_t)n * sizeof(void *)));
}

hstack *HSTACK_Create(uint32_t capacity)
{
    hstack *s = static_cast<hstack *>(ZQ_MALLOC(sizeof(hstack)));
    if (!s)
        return nullptr;
    // Capacity 0 selects a growable stack that starts at the step size instead of an empty array.
    s->growable = capacity == 0;
    s->capacity = capacity == 0 ? HSTACK_STEP : capacity;
    s->count = 0;
    s->items = _hstack_alloc_items(s->capacity);
    // The record is freed too, so a failed creation leaves nothing allocated.
    if (!s->items) {
        ZQ_FREE(s);
        return nullptr;
    }
    return s;
}

void HSTACK_Destroy(hstack *s)
{
    if (!s)
        return;
    ZQ_FREE(s->items);
    ZQ_FREE(s);
}

void HSTACK_Clear(hstack *s)
{
    s->count = 0;
}

uint32_t HSTACK_GetCapacity(const hstack *s)
{
    return s->capacity;
}

uint8_t HSTACK_IsGrowable(const hstack *s)
{
    return s->growable;
}

uint32_t HSTACK_GetCount(const hstack *s)
{
    return s->count;
}

int HSTACK_Push(hstack *s, void *p)
{
    if (s->count >= s->capacity) {
        // The second test stops capacity + 128 from wrapping past UINT32_MAX, and a failed
        // allocation gives the same full code.
        if (!s->growable || s->capacity > UINT32_MAX - HSTACK_STEP)
            return ZQ_ERR_FULL;
        uint32_t grown = s->capacity + HSTACK_STEP;
        void **items = _hstack_alloc_items(grown);
        if (!items)
            return ZQ_ERR_FULL;
        // Only the old capacity is copied: the 128 new slots stay uninitialised until pushed or
        // set.
        memcpy(items, s->items, (size_t)s->capacity * sizeof(void *));
        ZQ_FREE(s->items);
        s->items = items;
        s->capacity = grown;
    }
    s->items[s->count++] = p;
    return 0;
}

int HSTACK_Pop(hstack *s, void **out)
{
    if (s->count == 0) {
        if (out)
            *out = nullptr;
        return ZQ_ERR_EMPTY;
    }
    // After decrementing, count is the index of the old top; with 3 items the top is items[2].
    s->count--;
    if (out)
        *out = s->items[s->count];
    return 0;
}

int HSTACK_Peek(const hstack *s, void **out)
{
    if (s->count == 0)
        return ZQ_ERR_EMPTY;
    *out = s->items[s->count - 1];
    return 0;
}

void *HSTACK_GetByIndex(const hstack *s, uint32_t index)
{
    // Bounded by count, not capacity, so slots above the top read as NULL.
    return index < s->count ? s->items[index] : nullptr;
}

int HSTACK_SetByIndex(hstack *s, uint32_t index, void *p)
{
    if (index >= s->capacity)
        return ZQ_ERR_OUT_OF_RANGE;
    s->items[index] = p;
    return 0;
}
