// A stack of pointers, fixed or growing by 128 slots at a time.
#pragma once

#include <cstdint>

struct hstack {
    uint8_t growable;  // 1 when the stack grows on demand
    uint32_t capacity; // item slots
    uint32_t count;    // items held
    void **items;
};

// Capacity 0: a growable stack of 128 slots; otherwise a fixed one. NULL when
// memory runs out.
hstack *HSTACK_Create(uint32_t capacity);
void HSTACK_Destroy(hstack *s);
void HSTACK_Clear(hstack *s);
uint32_t HSTACK_GetCapacity(const hstack *s);
uint8_t HSTACK_IsGrowable(const hstack *s);
uint32_t HSTACK_GetCount(const hstack *s);
// 0; -15 when full and it cannot grow.
int HSTACK_Push(hstack *s, void *p);
// 0 with the top item in *out (out may be NULL); -16 when empty, *out = NULL.
int HSTACK_Pop(hstack *s, void **out);
// 0 with the top item in *out; -16 when empty, out untouched.
int HSTACK_Peek(const hstack *s, void **out);
// items[index] when index < count, else NULL.
void *HSTACK_GetByIndex(const hstack *s, uint32_t index);
// 0 when index < capacity (count unchanged); -8 otherwise.
int HSTACK_SetByIndex(hstack *s, uint32_t index, void *p);
