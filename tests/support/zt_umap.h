// A user-space map made for one test: closed when it goes out of scope,
// and the releases that the close deferred run at once, so that no test
// leaves memory or readers behind for the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/rcu_engine.h"
#include "engines/umap_utl.h"

struct zt_umap {
    umap_header *map;
    zt_umap(const umap_def &def, const char *name) : map(UMAP_Create(&def, name)) {}
    ~zt_umap()
    {
        if (map)
            UMAP_Close(map);
        RcuEngine_Sync();
    }
    zt_umap(const zt_umap &) = delete;
    zt_umap &operator=(const zt_umap &) = delete;
};

// The first 8 bytes of the key's value, or all ones when the key is absent.
static inline uint64_t zt_umap_u64(umap_header *m, const void *key)
{
    void *p = UMAP_LookupElem(m, key);
    uint64_t v = 0;
    if (p)
        memcpy(&v, p, sizeof(v));
    return p ? v : ~0ull;
}

#ifdef ZAV_TEST_HOOKS
// Syncs until every element retired so far is released, up to a bound that
// only a fault reaches; whether they were.
static inline bool zt_umap_wait_released(void)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (UMAP_TestRetiredPending() != 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        RcuEngine_Sync();
        std::this_thread::yield();
    }
    return true;
}
#endif
