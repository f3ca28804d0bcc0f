#include "engines/percpu_value.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "percpu_value";

// A CPU number that sched_getcpu cannot give (failure) takes slot 0; numbers
// from 256 on share the slots modulo 256. Sharing a slot is safe: a copy is
// installed once and then used by whoever reaches it, as by a thread that
// moved to another CPU after it chose its slot.
static uint32_t _percpu_value_slot(void)
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : (uint32_t)cpu % PERCPU_MAX_CPUS;
}

int PERCPU_VALUE_Init(percpu_value *values, uint32_t size)
{
    for (auto &s : values->slots)
        s = nullptr;
    values->size = size;
    return 0;
}

void PERCPU_VALUE_Fini(percpu_value *values)
{
    for (auto &s : values->slots) {
        if (s) {
            ZQ_FREE(s);
            s = nullptr;
        }
    }
    values->size = 0;
}

void *PERCPU_VALUE_Peek(percpu_value *values)
{
    return std::atomic_ref<void *>(values->slots[_percpu_value_slot()]).load(std::memory_order_acquire);
}

void *PERCPU_VALUE_Install(percpu_value *values, void *block)
{
    std::atomic_ref<void *> slot(values->slots[_percpu_value_slot()]);
    void *cur = nullptr;
    if (slot.compare_exchange_strong(cur, block, std::memory_order_acq_rel, std::memory_order_acquire))
        return block;
    return cur;
}

void *PERCPU_VALUE_Get(percpu_value *values)
{
    void *cur = PERCPU_VALUE_Peek(values);
    if (cur)
        return cur;
    // At least one byte, so that a value size of 0 still gets a copy.
    uint32_t size = values->size ? values->size : 1;
    void *mine = ZQ_MALLOC(size);
    if (!mine)
        return nullptr;
    memset(mine, 0, size);
    cur = PERCPU_VALUE_Install(values, mine);
    if (cur != mine)
        ZQ_FREE(mine);
    return cur;
}
