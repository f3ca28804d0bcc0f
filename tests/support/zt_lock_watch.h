// Watches the memory layer while an operation runs on a map: every
// allocation and release made while the lock word is not 0 counts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "base/errcode_utl.h"

// The watch exists in builds with the test hooks only.
#ifdef ZAV_TEST_HOOKS
struct zt_lock_watch {
    const uint32_t *lock;
    int calls, locked;
};

// Runs op (returning an int) under the watch; op's result must be want,
// and no allocation or release may happen under the lock.
template <typename F>
void zt_expect_unlocked_allocs(zt_lock_watch *w, const char *what, int want, F op)
{
    w->calls = w->locked = 0;
    MEM_TestWatch(
        [](void *u) {
            zt_lock_watch *x = (zt_lock_watch *)u;
            x->calls++;
            if (std::atomic_ref<const uint32_t>(*x->lock).load() != 0)
                x->locked++;
        },
        w);
    int rc = op();
    MEM_TestWatch(nullptr, nullptr);
    EXPECT_EQ(rc, want) << what;
    EXPECT_EQ(w->locked, 0) << what << ": " << w->calls << " allocations or releases";
}
#endif
