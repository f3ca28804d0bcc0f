// The hashed maps (hash and per-CPU hash) under threads, with the kernel's
// answers: the element limit, what lock-free callers may keep using after
// another thread removed an element (whatever else syncs the engine), walks
// of the keys while elements go, and timers started in a value that is
// gone. Each case runs on both map types; the native build's sanitizers
// see any freed memory that is reached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mtimer_zq.h"
#include "base/rcu_engine.h"
#include "engines/bpf_helper_utl.h"
#include "engines/umap_hash.h"
#include "engines/umap_percpu_hash.h"
#include "engines/umap_utl.h"
#include "tests/support/zt_umap.h"

namespace {

const uint32_t map_types[] = {UMAP_TYPE_HASH, UMAP_TYPE_PERCPU_HASH};

std::string type_name(uint32_t type)
{
    return UMAP_GetTypeName(type);
}

umap_def def_of(uint32_t type, uint32_t max_elem, uint32_t size_key, uint32_t size_value)
{
    return umap_def{type, size_key, size_value, max_elem, 0};
}

// The keys a full walk gives.
std::set<uint32_t> keys_of(umap_header *m)
{
    std::set<uint32_t> keys;
    uint32_t cur, next;
    const void *key = nullptr;
    while (keys.size() < 100000 && UMAP_GetNextKey(m, key, &next) == 0) {
        keys.insert(next);
        cur = next;
        key = &cur;
    }
    return keys;
}

// Waits, up to a bound that only a fault reaches, until done() holds.
template <class F>
bool wait_for(F done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// max_elem is the limit, as in the kernel: a new key into a full map gives
// -7 (after the flags' own answers) and leaves the map as it was; a key
// held is still replaced; a delete makes room at once.
TEST(UmapThreads, MaxElemLimitsNewKeys)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 2, 4, 8), "limit");
        ASSERT_NE(m.map, nullptr);
        struct {
            uint32_t key;
            uint64_t flags;
            int result;
        } steps[] = {
            {1, UMAP_ANY, 0},     {2, UMAP_ANY, 0},      {3, UMAP_ANY, -7},   {3, UMAP_NOEXIST, -7},
            {3, UMAP_EXIST, -2},  {1, UMAP_NOEXIST, -17}, {1, UMAP_ANY, 0},   {2, UMAP_EXIST, 0},
        };
        for (auto &s : steps) {
            uint64_t v = s.key * 100 + s.flags;
            EXPECT_EQ(UMAP_UpdateElem(m.map, &s.key, &v, s.flags), s.result)
                << "key " << s.key << " flags " << s.flags;
        }
        EXPECT_EQ(keys_of(m.map), (std::set<uint32_t>{1, 2}));
        uint32_t k1 = 1, k2 = 2, k3 = 3;
        EXPECT_EQ(zt_umap_u64(m.map, &k1), 100u) << "replaced while full";
        EXPECT_EQ(zt_umap_u64(m.map, &k2), 202u);
        EXPECT_EQ(UMAP_DeleteElem(m.map, &k2), 0);
        uint64_t v = 7;
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k3, &v, UMAP_NOEXIST), 0) << "a delete makes room at once";
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k2, &v, UMAP_ANY), -7);
        EXPECT_EQ(keys_of(m.map), (std::set<uint32_t>{1, 3}));
    }
}

// Concurrent inserts never go past the limit: 8 threads, each inserting 16
// keys of its own, fill a map of 16 with exactly 16 keys, round after round.
TEST(UmapThreads, LimitIsExactUnderConcurrentInserts)
{
    const int threads = 8, per = 16, rounds = 10;  // more by hand: --gtest_repeat
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        for (int round = 0; round < rounds; round++) {
            zt_umap m(def_of(type, per, 4, 8), "race");
            ASSERT_NE(m.map, nullptr);
            std::atomic<int> go{0}, ok{0};
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] {
                    go++;
                    while (go.load() < threads)
                        std::this_thread::yield();
                    for (int i = 0; i < per; i++) {
                        uint32_t k = (uint32_t)(t * per + i);
                        uint64_t v = k;
                        int rc = UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST);
                        ok += rc == 0;
                        if (rc != 0 && rc != -7)
                            ADD_FAILURE() << "update gave " << rc;
                    }
                });
            for (auto &t : ts)
                t.join();
            ASSERT_EQ(ok.load(), per) << "round " << round;
            ASSERT_EQ(keys_of(m.map).size(), (size_t)per) << "round " << round;
        }
    }
}

// A lock-free caller keeps what a lookup gave for a tick after another
// thread deleted the element, even when that thread then syncs the engine
// (no read-side section anywhere).
TEST(UmapThreads, LookupKeepsItsValueWhenAnotherThreadSyncs)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 4, 4, 16), "keep");
        ASSERT_NE(m.map, nullptr);
        uint32_t k = 5;
        uint64_t v[2] = {0x5555, 0xAAAA};
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, v, 0), 0);
        const uint64_t *p = (const uint64_t *)UMAP_LookupElem(m.map, &k);
        ASSERT_NE(p, nullptr);
        std::thread([&] {
            EXPECT_EQ(UMAP_DeleteElem(m.map, &k), 0);
            RcuEngine_Sync();
            RcuEngine_Barrier();
            RcuEngine_Sync();
        }).join();
        EXPECT_EQ(p[0], 0x5555u);
        EXPECT_EQ(p[1], 0xAAAAu);
    }
}

// A value found inside a read-side section stays as it was for the whole
// section while another thread deletes and inserts every key without a
// pause (so that its removals are cut and sealed while the section stands)
// and a third syncs: the section is held until the clock has passed the
// point where, but for the section, the element's release would be due.
// An element handed back early is reused by the writer and its value
// overwritten with a later round's.
TEST(UmapThreads, SectionKeepsItsValueWhileRemovalsAreSealed)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 64, 4, 16), "sealed");
        ASSERT_NE(m.map, nullptr);
        for (uint32_t k = 0; k < 64; k++) {
            uint64_t v[2] = {k, 0};
            ASSERT_EQ(UMAP_UpdateElem(m.map, &k, v, 0), 0);
        }
        uint32_t k7 = 7;
        uint32_t epoch = RcuEngine_ReadLock();
        const uint64_t *p = (const uint64_t *)UMAP_LookupElem(m.map, &k7);
        ASSERT_NE(p, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> rounds{0};
        std::thread writer([&] {
            for (uint64_t round = 1; !stop.load(); round++) {
                for (uint32_t k = 0; k < 64; k++) {
                    uint64_t v[2] = {k, round};
                    EXPECT_EQ(UMAP_DeleteElem(m.map, &k), 0);
                    EXPECT_EQ(UMAP_UpdateElem(m.map, &k, v, UMAP_NOEXIST), 0);
                }
                rounds.store(round);
            }
        });
        std::thread syncer([&] {
            while (!stop.load())
                RcuEngine_Sync();  // returns once the section is left
        });
        uint64_t t0 = UMAP_RetireClock();
        EXPECT_TRUE(wait_for([&] { return UMAP_RetireClock() - t0 > 3 * UMAP_RETIRE_MS * 1000000ull && rounds.load() > 64; }));
        EXPECT_EQ(p[0], 7u);
        EXPECT_EQ(p[1], 0u) << "the element was reused inside the section";
        stop = true;
        writer.join();
        RcuEngine_ReadUnlock(epoch);
        syncer.join();
    }
}

// Walks of the keys without a read-side section while other threads delete
// and insert and one syncs the engine without a pause: no walk reaches an
// element after its release.
TEST(UmapThreads, KeyWalksWithoutASectionWhileElementsGo)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        const uint32_t nkeys = 64;
        zt_umap m(def_of(type, nkeys, 4, 8), "walk");
        ASSERT_NE(m.map, nullptr);
        for (uint32_t k = 0; k < nkeys; k++) {
            uint64_t v = k;
            ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, 0), 0);
        }
        std::atomic<bool> stop{false};
        std::atomic<long> steps{0};
        std::vector<std::thread> ts;
        for (int w = 0; w < 2; w++)
            ts.emplace_back([&] {
                while (!stop.load()) {
                    uint32_t cur, next;
                    const void *key = nullptr;
                    for (int i = 0; i < 200 && UMAP_GetNextKey(m.map, key, &next) == 0; i++) {
                        EXPECT_LT(next, nkeys);
                        cur = next;
                        key = &cur;
                        steps++;
                    }
                }
            });
        ts.emplace_back([&] {
            while (!stop.load())
                RcuEngine_Sync();
        });
        for (uint32_t i = 0; i < 4000; i++) {
            uint32_t k = i * 7 % nkeys;
            uint64_t v = i;
            if (i & 1)
                UMAP_DeleteElem(m.map, &k);
            else
                UMAP_UpdateElem(m.map, &k, &v, 0);
        }
        wait_for([&] { return steps.load() > 1000; });
        stop = true;
        for (auto &t : ts)
            t.join();
        EXPECT_GT(steps.load(), 0);
    }
}

// Per-CPU map: writers update (all three flags) and delete a few shared keys
// of odd sizes while a thread syncs without a pause; no reader at all. No
// update walks a bucket outside its lock.
TEST(UmapThreads, WritersAndASyncingThread)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 4, 13, 21), "writers");
        ASSERT_NE(m.map, nullptr);
        std::atomic<bool> stop{false};
        std::thread syncer([&] {
            while (!stop.load())
                RcuEngine_Sync();
        });
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; t++)
            ts.emplace_back([&, t] {
                uint8_t key[13] = {}, val[21] = {};
                for (uint32_t i = 0; i < 4000; i++) {
                    key[0] = (uint8_t)(i % 4);
                    val[0] = (uint8_t)i;
                    if ((i + t) % 4 == 3)
                        UMAP_DeleteElem(m.map, key);
                    else
                        UMAP_UpdateElem(m.map, key, val, (i + t) % 3);
                }
            });
        for (auto &t : ts)
            t.join();
        stop = true;
        syncer.join();
    }
}

namespace {
std::atomic<int> g_fired;
void count_fire(vclock_timer *, void *)
{
    g_fired++;
}
}  // namespace

namespace {
// Key 1 put into map and looked up in a read section the caller then
// holds (*epoch), while another thread deletes it: *value is the removed
// element's value, still readable until the section ends.
void hold_removed_value(umap_header *map, uint32_t *epoch, void **value)
{
    ASSERT_NE(map, nullptr);
    uint32_t k = 1;
    uint8_t v[96] = {};
    ASSERT_EQ(UMAP_UpdateElem(map, &k, v, 0), 0);
    *epoch = RcuEngine_ReadLock();
    *value = UMAP_LookupElem(map, &k);
    ASSERT_NE(*value, nullptr);
    std::thread([&] { EXPECT_EQ(UMAP_DeleteElem(map, &k), 0); }).join();
}
}  // namespace

// The everyday "lookup, then start a timer in the value" against a delete
// on another thread: the delete found no timer to cancel, the timer is
// started in the removed value afterwards; when the value's memory is
// freed, its timer goes with it, so the wheel never reaches the freed record.
TEST(UmapThreads, TimerStartedInARemovedValueDiesWithIt)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 4, 4, 96), "timers");
        uint32_t epoch = 0;
        void *value = nullptr;
        ASSERT_NO_FATAL_FAILURE(hold_removed_value(m.map, &epoch, &value));
        EXPECT_EQ(_yav_timer_set_cb(value, (void *)count_fire, 96), 0);
        EXPECT_EQ(_yav_timer_start(value, 100), 0);
        RcuEngine_ReadUnlock(epoch);
        RcuEngine_Sync();
#ifdef ZAV_TEST_HOOKS
        ASSERT_TRUE(wait_for([] { return UMAP_TestRetiredPending() == 0; })) << "the element is released";
#endif
        // A periodic marker started now fires twice only after the step at
        // which the value's timer was due has run whole.
        vclock_timer marker = {};
        g_fired = 0;
        ASSERT_EQ(MTimer_Add(&marker, 100, VCLOCK_TIMER_PERIODIC, count_fire, nullptr), 0);
        ASSERT_TRUE(wait_for([] { return g_fired.load() >= 3; }));
        MTimer_Del(&marker);
    }
}

#ifdef ZAV_TEST_HOOKS
namespace {
std::atomic<bool> g_cb_running, g_cb_go;
// Runs until its own timer is no longer scheduled (a cancel has taken it
// out, and waits for this callback to return) or it is let go; then syncs.
void sync_when_cancelled(vclock_timer *t, void *)
{
    g_cb_running = true;
    while (MTimer_IsRunning(t) && !g_cb_go.load())
        std::this_thread::yield();
    RcuEngine_Sync();
}
}  // namespace

// A timer in a removed value whose callback syncs the RCU engine, while the
// value's release comes due in another thread's sync: the release does not
// cancel the timer there (it would wait for the callback while holding the
// engine's lock, which the callback's sync needs) but leaves the release
// to the engine's periodic step on the timer thread, which cancels the
// timer once the callback is over.
TEST(UmapThreads, CallbackThatSyncsWhileItsValueIsReleased)
{
    for (uint32_t type : map_types) {
        SCOPED_TRACE(type_name(type));
        zt_umap m(def_of(type, 4, 4, 96), "syncing");
        uint32_t epoch = 0;
        void *value = nullptr;
        ASSERT_NO_FATAL_FAILURE(hold_removed_value(m.map, &epoch, &value));
        UMAP_NoteTimers();
        g_cb_running = g_cb_go = false;
        // Periodic: scheduled again before each call of its callback.
        ASSERT_EQ(MTimer_Add((vclock_timer *)value, 0, VCLOCK_TIMER_PERIODIC, sync_when_cancelled, nullptr), 0);
        ASSERT_TRUE(wait_for([] { return g_cb_running.load(); }));
        RcuEngine_ReadUnlock(epoch);
        uint32_t left = UMAP_TestReleasesLeft();
        ASSERT_TRUE(wait_for([&] {
            RcuEngine_Sync();
            return UMAP_TestReleasesLeft() != left;
        })) << "this thread's syncs leave the release";
        g_cb_go = true;
        ASSERT_TRUE(wait_for([] { return UMAP_TestRetiredPending() == 0; })) << "the periodic step releases it";
    }
}
#endif

namespace {
std::atomic<int> g_ticks;
void tick_a(vclock_timer *, void *)
{
    g_ticks++;
}
void tick_b(vclock_timer *, void *)
{
    g_ticks++;
}
}  // namespace

// A program changes the callback of a timer that is running: the timer
// thread reads the callback under the wheel's lock, the change is made
// under it too (ThreadSanitizer sees a race otherwise).
TEST(UmapThreads, CallbackChangedWhileTheTimerRuns)
{
    vclock_timer t = {};
    g_ticks = 0;
    ASSERT_EQ(MTimer_Add(&t, 100, VCLOCK_TIMER_PERIODIC, tick_a, nullptr), 0);
    for (int i = 0; g_ticks.load() < 3; i++) {
        EXPECT_EQ(_yav_timer_set_cb(&t, (void *)(i & 1 ? tick_a : tick_b), sizeof(t)), 0);
        std::this_thread::yield();
    }
    EXPECT_EQ(MTimer_Del(&t), 0);
}

// Lookups that stand on an element being deleted install their CPU's copy
// while the delete looks through the copies for timers to cancel: the
// slots are read atomically there (ThreadSanitizer sees a race otherwise).
TEST(UmapThreads, CopiesInstalledWhileTheElementGoes)
{
    UMAP_NoteTimers();
    zt_umap m(def_of(UMAP_TYPE_PERCPU_HASH, 4, 4, 8), "copies");
    ASSERT_NE(m.map, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            uint32_t k = 1;
            while (!stop.load()) {
                uint32_t e = RcuEngine_ReadLock();
                UMAP_LookupElem(m.map, &k);
                RcuEngine_ReadUnlock(e);
            }
        });
    for (uint32_t i = 0; i < 3000; i++) {
        uint32_t k = 1;
        uint64_t v = i;
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0);
        ASSERT_EQ(UMAP_DeleteElem(m.map, &k), 0);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
}
