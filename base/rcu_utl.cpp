#include "base/rcu_utl.h"

#include <unistd.h>

#include <atomic>

// The reader counts are changed by lock-free readers on other threads; the
// epoch and the generation are read by them and by sync loops. All three are
// accessed atomically.
static int32_t _rcu_readers(rcu_state *st, uint32_t epoch)
{
    return std::atomic_ref<int32_t>(st->readers[epoch]).load(std::memory_order_seq_cst);
}

static uint32_t _rcu_generation(rcu_state *st)
{
    return std::atomic_ref<uint32_t>(st->generation).load(std::memory_order_acquire);
}

static uint32_t _rcu_current(rcu_state *st)
{
    return std::atomic_ref<uint32_t>(st->current).load(std::memory_order_acquire);
}

int RCU_Init(rcu_state *st)
{
    st->lists[0] = nullptr;
    st->lists[1] = nullptr;
    st->readers[0] = 0;
    st->readers[1] = 0;
    st->generation = 0;
    st->current = 0;
    st->spin = 0;
    return 0;
}

void RCU_Call(rcu_state *st, rcu_head *head, rcu_fn fn)
{
    uint32_t cur = _rcu_current(st);
    head->fn = fn;
    head->next = st->lists[cur];
    st->lists[cur] = head;
}

static void _rcu_spin_lock(uint32_t *word)
{
    std::atomic_ref<uint32_t> w(*word);
    uint32_t expected = 0;
    while (!w.compare_exchange_weak(expected, 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        expected = 0;
}

static void _rcu_spin_unlock(uint32_t *word)
{
    std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}

static bool _rcu_idle(rcu_state *st, uint32_t epoch)
{
    return _rcu_readers(st, epoch) == 0;
}

void RCU_Step(rcu_state *st)
{
    RCU_StepWith(st, _rcu_idle);
}

void RCU_StepWith(rcu_state *st, rcu_idle_fn idle)
{
    _rcu_spin_lock(&st->spin);
    uint32_t other = 1 - st->current;
    // The writer unlinked each queued object before queueing it; this full
    // barrier orders those unlinks before the reader count is read, against
    // the reader's count increment that precedes its loads.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idle(st, other)) {
        while (rcu_head *h = st->lists[other]) {
            st->lists[other] = h->next;
            h->fn(h);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::atomic_ref<uint32_t>(st->generation).fetch_add(1, std::memory_order_release);
        std::atomic_ref<uint32_t>(st->current).store(other, std::memory_order_release);
    }
    _rcu_spin_unlock(&st->spin);
}

void RCU_Sync(rcu_state *st)
{
    uint32_t g = _rcu_generation(st);
    while (_rcu_generation(st) - g < 2) {
        usleep(0);
        RCU_Step(st);
    }
}

void RCU_Sync2(rcu_state *st)
{
    RCU_Sync(st);
}

void RCU_Barrier(rcu_state *st)
{
    if (_rcu_readers(st, 0) == 0 && _rcu_readers(st, 1) == 0)
        return;
    uint32_t g = _rcu_generation(st);
    while (!(_rcu_readers(st, 0) == 0 && _rcu_readers(st, 1) == 0) && _rcu_generation(st) - g < 2) {
        usleep(0);
        RCU_Step(st);
    }
}
