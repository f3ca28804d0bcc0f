// User-space maps: the definition a map is created from, the header every map
// starts with, the per-type operation table and the front end that dispatches
// through it.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/rcu_utl.h"

// The first five words of a map definition of a program's maps section.
struct umap_def {
    uint32_t type;
    uint32_t size_key;
    uint32_t size_value;
    uint32_t max_elem;
    uint32_t flags;
};

#define UMAP_NAME_SIZE 128

// The first part of every map; the type's own part follows it.
struct umap_header {
    uint64_t guard_word;          // while not 0, close and iteration leave the map alone
    char name[UMAP_NAME_SIZE];    // terminated
    int32_t refcount;             // 1 after creation
    uint32_t type;
    uint32_t size_key;
    uint32_t size_value;
    uint32_t max_elem;
    uint32_t flags;
};
static_assert(sizeof(umap_header) == 160, "header layout");

// Map types (the BPF map type numbers) the front end knows by name.
enum {
    UMAP_TYPE_UNSPEC = 0,
    UMAP_TYPE_HASH = 1,
    UMAP_TYPE_ARRAY = 2,
    UMAP_TYPE_PROG_ARRAY = 3,
    UMAP_TYPE_PERF_EVENT_ARRAY = 4,
    UMAP_TYPE_PERCPU_HASH = 5,
    UMAP_TYPE_PERCPU_ARRAY = 6,
    UMAP_TYPE_MAX = 6,
};

// Update flags.
#define UMAP_ANY 0      // create or replace
#define UMAP_NOEXIST 1  // only create: the element must not exist
#define UMAP_EXIST 2    // only replace: the element must exist

// The operations of one map type, in this slot order. Results are negated
// errno values (-22, -17, -2, -7, -12), iteration and the direct value also -1.
struct umap_ops {
    umap_header *(*create)(const umap_def *def);
    void (*destroy)(umap_header *map);
    void *(*lookup)(umap_header *map, const void *key);
    int (*del)(umap_header *map, const void *key);
    int (*update)(umap_header *map, const void *key, const void *value, uint64_t flags);
    int (*get_next_key)(umap_header *map, const void *key, void *next_key);
    int (*direct_value)(umap_header *map, uint64_t *addr, uint32_t off);
};

const char *UMAP_GetTypeName(uint32_t type);
umap_header *UMAP_Create(const umap_def *def, const char *name);
void UMAP_Close(umap_header *map);
void *UMAP_LookupElem(umap_header *map, const void *key);
int UMAP_DeleteElem(umap_header *map, const void *key);
int UMAP_UpdateElem(umap_header *map, const void *key, const void *value, uint64_t flags);
int UMAP_GetNextKey(umap_header *map, const void *key, void *next_key);
int UMAP_DirectValue(umap_header *map, uint64_t *addr, uint32_t off);

// Spin lock on a 32-bit word: a compare-and-exchange from 0 to 1 repeated
// until it succeeds; released by storing 0. Never held across a blocking call.
// A waiter reads the word until it is 0 before it tries again, so that
// waiters do not take the word's cache line from the holder, and gives up
// its CPU after a while of that: a holder that was preempted (more threads
// than CPUs) then gets to run instead of being waited for a whole time
// slice.
static inline void UMAP_SpinLock(uint32_t *word)
{
    std::atomic_ref<uint32_t> w(*word);
    uint32_t expected = 0;
    while (!w.compare_exchange_weak(expected, 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        for (uint32_t spins = 0; w.load(std::memory_order_relaxed) != 0; spins++) {
            if (spins >= 100) {
                sched_yield();
                spins = 0;
            }
#if defined(__x86_64__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
        }
        expected = 0;
    }
}

static inline void UMAP_SpinUnlock(uint32_t *word)
{
    std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}

// A place for one more element in a map counting its linked elements in
// *count: false when max are linked. Exact under concurrent inserts into
// different buckets.
static inline bool UMAP_ReservePlace(uint32_t *count, uint32_t max)
{
    std::atomic_ref<uint32_t> c(*count);
    uint32_t n = c.load(std::memory_order_relaxed);
    do {
        if (n >= max)
            return false;
    } while (!c.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return true;
}

// Frees a map's element chunks, each linked to the next from its first
// word, from first on.
void UMAP_FreeChunks(void *first);

// Timers in values. The timer helpers keep a timer record in a program's
// memory, a map value among others; as the kernel does, a value that is
// deleted, replaced, overwritten or freed (its element's or its map's
// release) has its timers cancelled first, waiting for a callback of one
// of them that runs on another thread. Nothing is looked at until the
// timer helpers have started a timer.
void UMAP_NoteTimers(void);
// Whether any timer may have been started in a value.
bool UMAP_TimersUsed(void);
void UMAP_CancelTimers(const void *value, size_t size);

// The release of a removed element. Lock-free callers of lookup may use
// what they found for at least one full tick (UMAP_RETIRE_MS) after the
// removal without a read-side section of their own, whatever other threads
// do (a sync or barrier anywhere makes the engine's steps back to back):
// the element is released once the RCU engine has seen every reader leave
// and that time has passed, whichever comes later. Before `fn` frees it,
// the timers in the size bytes at `value` (empty: none) are cancelled, so a
// timer started in a value after its removal never outlives its memory
// (`fn` cancels those of the values it knows itself). Cancelling waits for a
// callback running on the timer thread, and the engine's step holds its
// lock, which such a callback may need (a sync, a map update): once timers
// are in use, releases run only in the engine's periodic step, on the timer
// thread itself, where no callback runs beside them; a step from a sync or
// barrier elsewhere leaves them for it.
#define UMAP_RETIRE_MS 100
struct umap_retired {
    rcu_head rcu;
    rcu_fn fn;          // frees the element, given &rcu
    uint64_t since_ns;  // coarse monotonic time of the removal
    const void *value;
    size_t size;
};
void UMAP_Retire(umap_retired *r, rcu_fn fn, const void *value, size_t size);
// For a map that times its releases itself, in a release callback of the
// engine: the coarse clock releases are timed by (no system call), and
// whether what was removed at or before since_ns (that clock) may be
// released in the calling step: a full tick has passed since and, once
// timers are in use, the step is the engine's periodic one.
uint64_t UMAP_RetireClock(void);
bool UMAP_RetireDue(uint64_t since_ns);
#ifdef ZAV_TEST_HOOKS
// Test builds: elements retired and not yet released, over all maps. A map
// that releases its elements in batches counts them in and out itself.
uint32_t UMAP_TestRetiredPending(void);
void UMAP_TestRetiredAdd(uint32_t n);
void UMAP_TestRetiredDone(uint32_t n);
// Test builds: releases left by a step off the timer thread for the
// periodic one, because timers are in use.
uint32_t UMAP_TestReleasesLeft(void);
#endif
