// Timers in map values and the release of removed elements (declared in
// umap_utl.h). Apart from the front end: every map type calls it when a
// value goes, and the front end's table of types needs the types, so in one
// object the two would need each other.
#include <time.h>

#include <atomic>

#include "base/mtimer_zq.h"
#include "base/rcu_engine.h"
#include "engines/umap_utl.h"

static std::atomic<bool> _umap_timers_used;

void UMAP_NoteTimers(void)
{
    _umap_timers_used.store(true, std::memory_order_release);
}

bool UMAP_TimersUsed(void)
{
    return _umap_timers_used.load(std::memory_order_acquire);
}

void UMAP_CancelTimers(const void *value, size_t size)
{
    if (value && UMAP_TimersUsed())
        MTimer_DelIn(value, size);
}

// ---- releases ----

#ifdef ZAV_TEST_HOOKS
static std::atomic<uint32_t> _umap_retired_pending;
uint32_t UMAP_TestRetiredPending(void)
{
    return _umap_retired_pending.load(std::memory_order_acquire);
}

void UMAP_TestRetiredAdd(uint32_t n)
{
    _umap_retired_pending.fetch_add(n, std::memory_order_relaxed);
}

void UMAP_TestRetiredDone(uint32_t n)
{
    _umap_retired_pending.fetch_sub(n, std::memory_order_release);
}

static std::atomic<uint32_t> _umap_releases_left;
uint32_t UMAP_TestReleasesLeft(void)
{
    return _umap_releases_left.load(std::memory_order_acquire);
}
#endif

// The coarse clock costs no system call; its resolution (a few ms) is added
// to the wait, so that a full tick always passes.
static uint64_t _umap_retire_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t _umap_retire_wait_ns(void)
{
    static const uint64_t wait = [] {
        struct timespec res = {0, 10000000};
        clock_getres(CLOCK_MONOTONIC_COARSE, &res);
        return (uint64_t)UMAP_RETIRE_MS * 1000000ull + (uint64_t)res.tv_sec * 1000000000ull + (uint64_t)res.tv_nsec;
    }();
    return wait;
}

uint64_t UMAP_RetireClock(void)
{
    return _umap_retire_now();
}

bool UMAP_RetireDue(uint64_t since_ns)
{
    if (_umap_retire_now() - since_ns < _umap_retire_wait_ns())
        return false;
    if (UMAP_TimersUsed() && !RcuEngine_InPeriodicStep()) {
#ifdef ZAV_TEST_HOOKS
        _umap_releases_left.fetch_add(1, std::memory_order_release);
#endif
        return false;
    }
    return true;
}

// Runs when the engine has seen every reader of the removal leave; until the
// release is due, the element waits for another grace period (queued again
// from the release: the engine's queue takes that).
static void _umap_retire_gate(rcu_head *head)
{
    umap_retired *r = (umap_retired *)head;
    if (!UMAP_RetireDue(r->since_ns)) {
        RcuEngine_Call(&r->rcu, _umap_retire_gate);
        return;
    }
    UMAP_CancelTimers(r->value, r->size);
    r->fn(&r->rcu);
#ifdef ZAV_TEST_HOOKS
    _umap_retired_pending.fetch_sub(1, std::memory_order_release);
#endif
}

void UMAP_Retire(umap_retired *r, rcu_fn fn, const void *value, size_t size)
{
    static_assert(offsetof(umap_retired, rcu) == 0, "the head starts the record");
    r->fn = fn;
    r->value = value;
    r->size = size;
    r->since_ns = _umap_retire_now();
#ifdef ZAV_TEST_HOOKS
    _umap_retired_pending.fetch_add(1, std::memory_order_relaxed);
#endif
    RcuEngine_Call(&r->rcu, _umap_retire_gate);
}
