// Per-CPU value slots: one copy of a value per CPU number, each made, zeroed,
// on that CPU's first access.
#pragma once

#include <cstdint>

#define PERCPU_MAX_CPUS 256

struct percpu_value {
    uint32_t size;                      // bytes of each copy
    void *slots[PERCPU_MAX_CPUS];       // by CPU number; empty until first touched
};

int PERCPU_VALUE_Init(percpu_value *values, uint32_t size);
// Frees every copy; the size becomes 0.
void PERCPU_VALUE_Fini(percpu_value *values);
// The calling CPU's copy, made zeroed on first access; empty when memory is
// short. Lock-free: a copy is installed with a compare-and-exchange.
void *PERCPU_VALUE_Get(percpu_value *values);
// The calling CPU's copy when it exists, else empty; never allocates.
void *PERCPU_VALUE_Peek(percpu_value *values);
// Installs block (of the value size, from MEM_Malloc) as the calling CPU's
// copy unless one exists; returns the copy in place. When that is not
// block, the caller still owns block.
void *PERCPU_VALUE_Install(percpu_value *values, void *block);
