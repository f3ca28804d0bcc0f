#include "base/rcu_engine.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

// Per-thread reader records (see the read side below).
#define RCU_READERS_CHUNK 64
struct alignas(64) rcu_reader {
    uint32_t held[2];  // sections of its thread, by epoch (they nest)
    uint32_t owned;    // 1 while a thread has it
};
struct rcu_readers {
    rcu_reader rec[RCU_READERS_CHUNK];
    rcu_readers *next;  // the next chunk, set once
};
static rcu_readers g_readers;   // the first chunk
static uint32_t g_membarrier;   // 1: steps issue the process-wide barrier
static uint32_t g_fence_switch; // 1: readers fence now, those inside before may not have
static pthread_key_t g_reader_key;
static uint32_t g_reader_key_ok;

// What the calling thread holds (trivially destructible: still there for a
// section in a thread-exit destructor).
struct rcu_thread {
    rcu_reader *rec;     // its record, once it has one
    uint32_t shared[2];  // sections counted in the state's counts, by epoch
};
static thread_local rcu_thread t_rcu;

static void _rcu_engine_reader_leave(void *p);
static void _rcu_engine_fork_prepare(void);
static void _rcu_engine_fork_parent(void);
static void _rcu_engine_fork_child(void);

__attribute__((constructor)) static void _rcu_engine_init(void)
{
    MUTEX_InitRecursive(&g_rcu.lock);
    RCU_Init(&g_rcu.state);
    if (pthread_key_create(&g_reader_key, _rcu_engine_reader_leave) == 0)
        std::atomic_ref<uint32_t>(g_reader_key_ok).store(1, std::memory_order_release);
    (void)pthread_atfork(_rcu_engine_fork_prepare, _rcu_engine_fork_parent, _rcu_engine_fork_child);
    // Readers need no fence once the kernel gives the process-wide barrier
    // (set before any thread but this one exists).
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0)
        g_membarrier = 1;
}

static bool _rcu_engine_idle(rcu_state *st, uint32_t epoch);

// One step under the engine's mutex. A lock that fails (reported by the
// mutex module) skips the step: the next one makes up for it.
static void _rcu_engine_step(void)
{
    if (MUTEX_Lock(&g_rcu.lock, ZQ_MOD, __LINE__) < 0)
        return;
    RCU_StepWith(&g_rcu.state, _rcu_engine_idle);
    MUTEX_UnLock(&g_rcu.lock);
}

static thread_local bool t_rcu_periodic;  // in the periodic step
static uint32_t g_rcu_ticking;             // 1 once the periodic timer is added

static void _rcu_engine_timer_out(vclock_timer *timer, void *ud)
{
    t_rcu_periodic = true;
    _rcu_engine_step();
    t_rcu_periodic = false;
}

bool RcuEngine_InPeriodicStep(void)
{
    return t_rcu_periodic || !std::atomic_ref<uint32_t>(g_rcu_ticking).load(std::memory_order_acquire);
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
        if (MTimer_Add(&g_rcu.timer, RCU_ENGINE_PERIOD_MS, VCLOCK_TIMER_PERIODIC, _rcu_engine_timer_out, nullptr) == 0)
            std::atomic_ref<uint32_t>(g_rcu_ticking).store(1, std::memory_order_release);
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

static void _rcu_engine_call_rcu(rcu_head *head, rcu_fn fn)
{
    RcuEngine_Call(head, fn);
}

// Readers. Each thread that takes a read-side section gets a record of its
// own, on a cache line of its own: entering and leaving a section change only
// that record, with a plain store and no locked instruction, so readers on
// different threads never write the same line. The step reads every record.
// Records are never freed, so the step may read them while threads come and
// go: a thread that ends with no section open hands its record back for the
// next new thread; one that ends inside a section keeps it held, so that
// section holds back every later release for ever, as any section never left
// does. The first records are static, the others come in chunks from mmap
// (taking one is lock-free and async-signal-safe: a run may first enter a
// section in a signal handler). Where no record can be had, the thread counts
// its sections in the state's own reader counts with locked operations.
//
// Ordering. A reader's store of its count must be visible to a step before
// the reader's loads in the section can see anything, or a step could read
// the count as 0 and release what the reader is reading. Where the kernel
// offers the process-wide barrier (membarrier, private expedited), a step
// issues it before reading the records: every thread of the process then
// passes a full barrier, so each reader's store is either seen by the step or
// made before loads that see the unlinks; the reader needs no fence. Without
// it the reader has a full fence after its store. A barrier the kernel
// refuses later (a sandbox set up after start-up) turns readers over to the
// fence; the sections entered before without one are covered once by running
// the stepping thread on every CPU in turn (see below). Leaving is a release
// store that the step reads with acquire: the section's loads come before the
// release that follows.
static uint32_t _rcu_engine_load(const uint32_t &v, std::memory_order o)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(v)).load(o);
}

// Called at the thread's end with its record: handed back when the thread
// holds no section in it.
static void _rcu_engine_reader_leave(void *p)
{
    rcu_reader *r = static_cast<rcu_reader *>(p);
    if (_rcu_engine_load(r->held[0], std::memory_order_relaxed) ||
        _rcu_engine_load(r->held[1], std::memory_order_relaxed))
        return;
    if (t_rcu.rec == r)
        t_rcu.rec = nullptr;
    std::atomic_ref<uint32_t>(r->owned).store(0, std::memory_order_release);
}

static rcu_reader *_rcu_engine_reader_claim(rcu_readers *c)
{
    for (rcu_reader &r : c->rec) {
        uint32_t expected = 0;
        if (_rcu_engine_load(r.owned, std::memory_order_relaxed) == 0 &&
            std::atomic_ref<uint32_t>(r.owned).compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return &r;
    }
    return nullptr;
}

// A record for the calling thread: a free one, else one of a new chunk.
// NULL when no memory can be had.
static rcu_reader *_rcu_engine_reader_take(void)
{
    rcu_readers *c = &g_readers, *last = nullptr;
    rcu_reader *r = nullptr;
    for (; c && !r; c = std::atomic_ref<rcu_readers *>(c->next).load(std::memory_order_acquire)) {
        r = _rcu_engine_reader_claim(c);
        last = c;
    }
    if (!r) {
        void *m = mmap(nullptr, sizeof(rcu_readers), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        rcu_readers *fresh = static_cast<rcu_readers *>(m);  // zero-filled
        fresh->rec[0].owned = 1;
        r = &fresh->rec[0];
        // Appended behind the last chunk; the step reads the chain with
        // acquire, and the thread's count store follows this append.
        rcu_readers *expected = nullptr;
        while (!std::atomic_ref<rcu_readers *>(last->next)
                    .compare_exchange_weak(expected, fresh, std::memory_order_seq_cst, std::memory_order_acquire)) {
            if (expected) {
                last = expected;
                expected = nullptr;
            }
        }
    }
    t_rcu.rec = r;
    if (std::atomic_ref<uint32_t>(g_reader_key_ok).load(std::memory_order_acquire))
        (void)pthread_setspecific(g_reader_key, r);
    return r;
}

// The section counted in the thread's own record: its epoch's count raised,
// then the fence that orders it before the section's loads (only the
// compiler's where membarrier makes the writer's side pay).
static inline __attribute__((always_inline)) void _rcu_engine_hold(rcu_reader *r, uint32_t epoch)
{
    std::atomic_ref<uint32_t> held(r->held[epoch]);
    held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (std::atomic_ref<uint32_t>(g_membarrier).load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The read side's slow paths, out of line so that the fast ones (the thread
// has its record; leaving a section counted in it) need no frame of their
// own: the thread's first section, and sections counted in the state's
// counts (no record could be had).
static __attribute__((noinline)) uint32_t _rcu_engine_read_lock_slow(void)
{
    rcu_reader *r = t_rcu.rec;
    if (r == nullptr)
        r = _rcu_engine_reader_take();
    rcu_state *st = &g_rcu.state;
    uint32_t epoch = std::atomic_ref<uint32_t>(st->current).load(std::memory_order_acquire);
    if (__builtin_expect(r != nullptr, 1)) {
        _rcu_engine_hold(r, epoch);
        return epoch;
    }
    std::atomic_ref<int32_t>(st->readers[epoch]).fetch_add(1, std::memory_order_seq_cst);
    // A full fence, not only the ordering of the increment: where the add is
    // a load-exclusive/store-exclusive loop (AArch64 without LSE atomics,
    // 32-bit ARM) the section's plain loads may otherwise be carried out
    // before the count's store is visible. On x86-64 the add is one locked
    // instruction, already a full barrier.
#if !defined(__x86_64__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    t_rcu.shared[epoch]++;
    return epoch;
}

uint32_t RcuEngine_ReadLock(void)
{
    rcu_reader *r = t_rcu.rec;
    if (__builtin_expect(r == nullptr, 0))
        return _rcu_engine_read_lock_slow();
    uint32_t epoch = std::atomic_ref<uint32_t>(g_rcu.state.current).load(std::memory_order_acquire);
    _rcu_engine_hold(r, epoch);
    return epoch;
}

static __attribute__((noinline)) void _rcu_engine_read_unlock_slow(uint32_t epoch)
{
    if (t_rcu.shared[epoch] == 0)
        return;
    t_rcu.shared[epoch]--;
    std::atomic_ref<int32_t>(g_rcu.state.readers[epoch]).fetch_sub(1, std::memory_order_release);
}

// An unlock of an epoch the thread holds no section of is ignored: it would
// take another reader's count, or drive one below 0 and hold back every
// release for ever.
void RcuEngine_ReadUnlock(uint32_t epoch)
{
    if (epoch > 1)
        return;
    if (rcu_reader *r = t_rcu.rec) {
        std::atomic_ref<uint32_t> held(r->held[epoch]);
        uint32_t n = held.load(std::memory_order_relaxed);
        if (__builtin_expect(n != 0, 1)) {
            held.store(n - 1, std::memory_order_release);
            return;
        }
    }
    _rcu_engine_read_unlock_slow(epoch);
}

// fork(). The child has only the forking thread: the sections of every
// other thread end there, the forking thread's own go on. The engine's mutex
// is held across the fork, so that the child's copy has no push or step half
// done; the child gets a new mutex (the old one names the parent's thread),
// held as deep as the forking thread held it. Without the timer thread the
// child's releases run from its syncs and barriers.
static uint32_t g_fork_locked;  // the prepare handler holds the mutex
static uint32_t g_fork_depth;   // how deep the forking thread held it before

static void _rcu_engine_fork_prepare(void)
{
    g_fork_locked = MUTEX_Lock(&g_rcu.lock, ZQ_MOD, __LINE__) == 0;
    g_fork_depth = g_fork_locked ? MUTEX_GetDepth(&g_rcu.lock) - 1 : 0;
}

static void _rcu_engine_fork_parent(void)
{
    if (g_fork_locked)
        MUTEX_UnLock(&g_rcu.lock);
}

static void _rcu_engine_fork_child(void)
{
    for (rcu_readers *c = &g_readers; c; c = c->next)
        for (rcu_reader &r : c->rec)
            if (&r != t_rcu.rec) {
                r.held[0] = r.held[1] = 0;
                r.owned = 0;
            }
    g_rcu.state.readers[0] = (int32_t)t_rcu.shared[0];
    g_rcu.state.readers[1] = (int32_t)t_rcu.shared[1];
    // A start of the timer that another thread had under way ends here; the
    // child has no timer thread.
    if (g_rcu.once)
        g_rcu.inited = 1;
    g_rcu_ticking = 0;
    MUTEX_InitRecursive(&g_rcu.lock);
    for (uint32_t i = 0; g_fork_locked && i < g_fork_depth; i++)
        if (MUTEX_Lock(&g_rcu.lock, ZQ_MOD, __LINE__) < 0)
            break;
}

// Every CPU the process may run on runs the calling thread once, one after
// the other: each CPU then switches from what it ran to this thread, and the
// kernel passes a full barrier at every switch, so every thread of the
// process has passed one since the call began (a running thread when its CPU
// switches away from it, the others at their last switch), which is what the
// process-wide barrier gives. A CPU the process may not use is skipped (no
// thread of it runs there); false when the thread cannot be moved at all.
static bool _rcu_engine_barrier_by_cpus(void)
{
    cpu_set_t old;
    if (sched_getaffinity(0, sizeof old, &old) != 0)
        return false;
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    bool moved = false, refused = false;
    for (long c = 0; c < cpus && c < CPU_SETSIZE && !refused; c++) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET((int)c, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            moved = true;
        else if (errno != EINVAL)
            refused = true;
    }
    (void)sched_setaffinity(0, sizeof old, &old);
    return moved && !refused;
}

// The process-wide barrier before records are read. Refused by the kernel
// even after registering again, readers are told to fence from then on; the
// sections entered before without a fence are covered once by the walk over
// the CPUs, after which a step needs no barrier. False, reported, while that
// walk cannot be made either (the step is skipped then: nothing is released
// early).
static bool _rcu_engine_barrier_all(void)
{
    std::atomic_ref<uint32_t> membarrier(g_membarrier), fence_switch(g_fence_switch);
    // Acquire: whoever sees the barrier gone sees the switch pending.
    if (membarrier.load(std::memory_order_acquire)) {
        if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0)
            return true;
        if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0 &&
            syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0)
            return true;
        fence_switch.store(1, std::memory_order_seq_cst);
        membarrier.store(0, std::memory_order_seq_cst);
    }
    if (!fence_switch.load(std::memory_order_seq_cst))
        return true;  // readers fence themselves
    if (_rcu_engine_barrier_by_cpus()) {
        fence_switch.store(0, std::memory_order_seq_cst);
        return true;
    }
    ZQ_ERR(ZQ_ERR_FAIL, "Process-wide memory barrier refused: releases wait");
    return false;
}

// True when no section of the epochs in mask (bit e for epoch e) is open on
// any thread. Sections read as closed were left before the caller goes on
// (acquire), or begin after what the caller did before (the barrier).
static bool _rcu_engine_no_section(rcu_state *st, uint32_t mask)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!_rcu_engine_barrier_all())
        return false;
    for (uint32_t e = 0; e < 2; e++)
        if ((mask >> e & 1) && std::atomic_ref<int32_t>(st->readers[e]).load(std::memory_order_seq_cst) != 0)
            return false;
    for (rcu_readers *c = &g_readers; c; c = std::atomic_ref<rcu_readers *>(c->next).load(std::memory_order_acquire))
        for (const rcu_reader &r : c->rec)
            for (uint32_t e = 0; e < 2; e++)
                if ((mask >> e & 1) && _rcu_engine_load(r.held[e], std::memory_order_acquire) != 0)
                    return false;
    return true;
}

static bool _rcu_engine_idle(rcu_state *st, uint32_t epoch)
{
    return _rcu_engine_no_section(st, 1u << epoch);
}

// True, reported, when the caller is inside a read-side section of its own.
static bool _rcu_engine_refuse_wait(void)
{
    const rcu_reader *r = t_rcu.rec;
    bool held = r && (_rcu_engine_load(r->held[0], std::memory_order_relaxed) ||
                      _rcu_engine_load(r->held[1], std::memory_order_relaxed));
    if (!held && !t_rcu.shared[0] && !t_rcu.shared[1])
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
    return _rcu_engine_no_section(&g_rcu.state, 3);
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
    static const mem_ops ops = {MemRcu_Malloc, MemRcu_Free, _rcu_engine_call_rcu};
    return &ops;
}
