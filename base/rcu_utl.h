// Read-copy-update core: releases of objects that lock-free readers may still
// be using are queued per epoch and run once every reader of that epoch has
// left. Also the memory-operations record through which containers allocate
// and release their own storage.
#pragma once

#include <cstdint>

struct rcu_head;
typedef void (*rcu_fn)(rcu_head *head);

// The link of one deferred release, placed in or in front of the object.
struct rcu_head {
    rcu_head *next;
    rcu_fn fn;
};

// Two epochs: releases queued while epoch e is current wait in lists[e];
// readers that entered during e are counted in readers[e].
struct rcu_state {
    rcu_head *lists[2];
    int32_t readers[2];
    uint32_t generation; // epoch switches so far
    uint32_t current;    // 0 or 1
    uint32_t spin;       // spin lock of RCU_Step
};

// Memory operations of a container. An empty record or slot stands for
// MEM_Malloc and MEM_Free.
typedef void *(*mem_alloc_fn)(uint32_t size, const char *file, int line);
typedef void (*mem_free_fn)(void *ptr);
typedef void (*mem_call_rcu_fn)(rcu_head *head, rcu_fn fn);
struct mem_ops {
    mem_alloc_fn alloc;
    mem_free_fn free;
    mem_call_rcu_fn call_rcu;
};

int RCU_Init(rcu_state *st);
// Queues head with fn in the current epoch. Pushes and steps on one state
// must be serialised by the caller.
void RCU_Call(rcu_state *st, rcu_head *head, rcu_fn fn);
// One attempt to end the previous epoch: when no reader of it is left, its
// releases run (newest first) on the calling thread and it becomes current.
void RCU_Step(rcu_state *st);
// The same step for readers counted elsewhere (the engine keeps them per
// thread): idle tells whether no reader of the epoch is left in place of
// readers[epoch] being 0. It is called under the step's spin lock, after the
// full barrier that orders the queued objects' unlinks before the test.
typedef bool (*rcu_idle_fn)(rcu_state *st, uint32_t epoch);
void RCU_StepWith(rcu_state *st, rcu_idle_fn idle);
// Steps until two epoch switches have happened: every release queued before
// the call has run. Never returns while a reader stays inside.
void RCU_Sync(rcu_state *st);
void RCU_Sync2(rcu_state *st);
// At once when no reader is inside; otherwise steps until none is, or until
// two epoch switches have happened.
void RCU_Barrier(rcu_state *st);
