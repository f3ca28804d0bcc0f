#include "base/rcu_engine.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "base/errcode_utl.h"
#include "base/mem_rcu.h"
#include "base/mtimer_zq.h"
#include "base/mutex_utl.h"

static const char ZQ_MOD[] = "rcu_engine";

#define RCU_ENGINE_PERIOD_MS 100

static struct {
    rcu_state state;
    uint32_t once;   // taken by the caller that starts the timer
    uint32_t inited; // set once that start is over, whatever its outcome
    vclock_timer timer;
    mutex_rec lock;  // serialises queueing and stepping; recursive
} g_rcu;

__attribute__((constructor)) static void _rcu_engine_init(void)
{
    MUTEX_InitRecursive(&g_rcu.lock);
    RCU_Init(&g_rcu.state);
}

// One step under the engine's mutex. A lock that fails (reported by the
// mutex module) skips the step: the next one makes up for it.
static void _rcu_engine_step(void)
{
    if (MUTEX_Lock(&g_rcu.lock, ZQ_MOD, __LINE__) < 0)
        return;
    RCU_Step(&g_rcu.state);
    MUTEX_UnLock(&g_rcu.lock);
}

static void _rcu_engine_TimerOut(vclock_timer *timer, void *ud)
{
    _rcu_engine_step();
}

static void _rcu_engine_start_once(void)
{
    std::atomic_ref<uint32_t> inited(g_rcu.inited);
    if (inited.load(std::memory_order_acquire))
        return;
    uint32_t expected = 0;
    if (std::atomic_ref<uint32_t>(g_rcu.once).compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        // Without the timer service releases wait for a sync or barrier; the
        // service has written its own warning then.
        (void)MTimer_Add(&g_rcu.timer, RCU_ENGINE_PERIOD_MS, VCLOCK_TIMER_PERIODIC, _rcu_engine_TimerOut, nullptr);
        inited.store(1, std::memory_order_release);
        return;
    }
    while (!inited.load(std::memory_order_acquire))
        sched_yield();
}

void RcuEngine_Call(rcu_head *head, rcu_fn fn)
{
    _rcu_engine_start_once();
    // A failed lock cannot queue safely: the release is then never run (the
    // mutex module has reported why), which leaks but never frees early.
    if (MUTEX_Lock(&g_rcu.lock, ZQ_MOD, __LINE__) < 0)
        return;
    RCU_Call(&g_rcu.state, head, fn);
    MUTEX_UnLock(&g_rcu.lock);
}

static void _rcu_engine_CallRcu(rcu_head *head, rcu_fn fn)
{
    RcuEngine_Call(head, fn);
}

// Read-side sections the calling thread is inside (they nest), by epoch. A
// sync or barrier from inside one would wait for ever for the caller itself;
// an unlock of an epoch the thread holds no section of is ignored, since it
// would take another reader's count, or drive one below 0 and hold back
// every release for ever.
static thread_local uint32_t t_rcu_held[2];

uint32_t RcuEngine_ReadLock(void)
{
    rcu_state *st = &g_rcu.state;
    uint32_t epoch = std::atomic_ref<uint32_t>(st->current).load(std::memory_order_acquire);
    std::atomic_ref<int32_t>(st->readers[epoch]).fetch_add(1, std::memory_order_seq_cst);
    // A full fence, not only the ordering of the increment: where the add is
    // a load-exclusive/store-exclusive loop (AArch64 without LSE atomics,
    // 32-bit ARM) the section's plain loads may otherwise be carried out
    // before the count's store is visible. A step could then read the count
    // as 0 and release an element this reader is already reading. It pairs
    // with the full barrier of the step before it reads the counts. On x86-64
    // the add is one locked instruction, already a full barrier.
#if !defined(__x86_64__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    t_rcu_held[epoch]++;
    return epoch;
}

void RcuEngine_ReadUnlock(uint32_t epoch)
{
    // An epoch that no ReadLock returned would corrupt the other count.
    if (epoch > 1 || t_rcu_held[epoch] == 0)
        return;
    t_rcu_held[epoch]--;
    std::atomic_ref<int32_t>(g_rcu.state.readers[epoch]).fetch_sub(1, std::memory_order_release);
}

// True, reported, when the caller is inside a read-side section of its own.
static bool _rcu_engine_refuse_wait(void)
{
    if (t_rcu_held[0] == 0 && t_rcu_held[1] == 0)
        return false;
    ZQ_ERR(ZQ_ERR_BUSY, "Sync inside a read-side section");
    return true;
}

static uint32_t _rcu_engine_generation(void)
{
    return std::atomic_ref<uint32_t>(g_rcu.state.generation).load(std::memory_order_acquire);
}

static bool _rcu_engine_no_readers(void)
{
    return std::atomic_ref<int32_t>(g_rcu.state.readers[0]).load(std::memory_order_seq_cst) == 0 &&
           std::atomic_ref<int32_t>(g_rcu.state.readers[1]).load(std::memory_order_seq_cst) == 0;
}

void RcuEngine_Sync(void)
{
    if (_rcu_engine_refuse_wait())
        return;
    uint32_t g = _rcu_engine_generation();
    while (_rcu_engine_generation() - g < 2) {
        usleep(0);
        _rcu_engine_step();
    }
}

void RcuEngine_Sync2(void)
{
    RcuEngine_Sync();
}

void RcuEngine_Barrier(void)
{
    if (_rcu_engine_refuse_wait() || _rcu_engine_no_readers())
        return;
    uint32_t g = _rcu_engine_generation();
    while (!_rcu_engine_no_readers() && _rcu_engine_generation() - g < 2) {
        usleep(0);
        _rcu_engine_step();
    }
}

const mem_ops *RcuEngine_GetMemOps(void)
{
    // Constant from the start, so concurrent first users need no lock.
    static const mem_ops ops = {MemRcu_Malloc, MemRcu_Free, _rcu_engine_CallRcu};
    return &ops;
}
