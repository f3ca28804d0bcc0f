/*
 * Checks the mutex_rec wrapper around a pthread mutex: init and final, a lock depth kept in the
 * record, the file and line of the latest lock, refusal of extra unlocks and of locks past depth
 * 65535, exclusion between threads, and condition waits. The line sits in info under
 * MUTEX_INFO_LINE_MASK and the depth is read through MUTEX_GetDepth. Failures are checked through
 * ErrCode, which keeps the code and the reporting file's name.
 */
#include "base/mutex_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"

static uint32_t line_of(const mutex_rec &m)
{
    return m.info & MUTEX_INFO_LINE_MASK;
}

TEST(Mutex, InitAndFinal)
{
    static mutex_rec zeroed; // static storage starts zeroed
    EXPECT_EQ(MUTEX_IsInited(&zeroed), 0);
    ASSERT_EQ(MUTEX_Init(&zeroed), 0);
    EXPECT_EQ(MUTEX_IsInited(&zeroed), 1);
    EXPECT_EQ(MUTEX_GetDepth(&zeroed), 0u);
    EXPECT_STREQ(zeroed.file, "");
    EXPECT_EQ(MUTEX_Final(&zeroed), 0);
    EXPECT_EQ(MUTEX_IsInited(&zeroed), 0);
}

TEST(Mutex, RecursiveBookkeeping)
{
    mutex_rec m = {};
    ASSERT_EQ(MUTEX_InitRecursive(&m), 0);
    // Each lock raises the depth by one and overwrites file and line with the caller's, so only
    // the innermost holder's place is kept.
    EXPECT_EQ(MUTEX_Lock(&m, "outer_file", 10), 0);
    EXPECT_EQ(MUTEX_Lock(&m, "middle_file", 20), 0);
    EXPECT_EQ(MUTEX_Lock(&m, "inner_file", 40000), 0);
    EXPECT_EQ(MUTEX_GetDepth(&m), 3u);
    EXPECT_STREQ(m.file, "inner_file");
    EXPECT_EQ(line_of(m), 40000u % 32768u);
    EXPECT_EQ(MUTEX_IsInited(&m), 1);

    // An unlock clears file and line even while outer locks remain.
    EXPECT_EQ(MUTEX_UnLock(&m), 0);
    EXPECT_STREQ(m.file, "");
    EXPECT_EQ(line_of(m), 0u);
    EXPECT_EQ(MUTEX_GetDepth(&m), 2u);
    // TryLock returns 1 when it gets the lock and 0 when it does not, unlike Lock, which returns 0
    // on success.
    EXPECT_EQ(MUTEX_TryLock(&m, "try_file", 7), 1);
    EXPECT_EQ(MUTEX_GetDepth(&m), 3u);
    EXPECT_STREQ(m.file, "try_file");
    EXPECT_EQ(line_of(m), 7u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(MUTEX_UnLock(&m), 0);
    EXPECT_EQ(MUTEX_GetDepth(&m), 0u);

    // One unlock too many is refused: the depth does not wrap and the mutex
    // is left alone.
    ErrCode_Clear();
    EXPECT_EQ(MUTEX_UnLock(&m), -1);
    EXPECT_EQ(MUTEX_GetDepth(&m), 0u);
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "mutex_utl");
    EXPECT_EQ(MUTEX_IsInited(&m), 1);
    EXPECT_EQ(MUTEX_Final(&m), 0);
}

// A lock the system library refuses is reported, and the bookkeeping stays
// that of the lock actually held.
TEST(Mutex, FailedLockIsReported)
{
    // Builds the record by hand around an error-checking pthread mutex, so a relock by the same
    // thread fails with EDEADLK instead of hanging; file gets the empty string that MUTEX_Init
    // leaves.
    mutex_rec m = {};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    ASSERT_EQ(pthread_mutex_init(&m.mutex, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    m.file = "";

    ASSERT_EQ(MUTEX_Lock(&m, "first", 1), 0);
    ErrCode_Clear();
    int rc = MUTEX_Lock(&m, "second", 2); // relock: EDEADLK
    EXPECT_LT(rc, 0);
    EXPECT_EQ(ErrCode_GetCode(), rc);
    // The error info names the failed call's place as second:2, while the record keeps first and 1
    // from the lock still held.
    EXPECT_NE(strstr(ErrCode_GetInfo(), "second:2"), nullptr) << ErrCode_GetInfo();
    EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
    EXPECT_STREQ(m.file, "first");
    EXPECT_EQ(line_of(m), 1u);
    // On this mutex the holder's TryLock is refused with 0 and changes neither depth nor line.
    EXPECT_EQ(MUTEX_TryLock(&m, "third", 3), 0);
    EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
    EXPECT_EQ(MUTEX_UnLock(&m), 0);
    EXPECT_EQ(MUTEX_GetDepth(&m), 0u);
    pthread_mutex_destroy(&m.mutex);
}

// The depth is 16 bits: a lock that would take it past 65535 is given back
// and refused instead of wrapping to 0.
TEST(Mutex, DepthLimit)
{
    mutex_rec m = {};
    ASSERT_EQ(MUTEX_InitRecursive(&m), 0);
    for (uint32_t i = 0; i < MUTEX_DEPTH_MAX; i++)
        ASSERT_EQ(MUTEX_Lock(&m, "deep", 5), 0) << i;
    EXPECT_EQ(MUTEX_GetDepth(&m), 65535u);
    // Neither refused attempt touches the bookkeeping: the line stays 5 from the last accepted
    // lock.
    EXPECT_EQ(MUTEX_Lock(&m, "deep", 6), ZQ_ERR_REACH_MAX);
    EXPECT_EQ(MUTEX_TryLock(&m, "deep", 7), 0);
    EXPECT_EQ(MUTEX_GetDepth(&m), 65535u);
    EXPECT_EQ(line_of(m), 5u);
    for (uint32_t i = 0; i < MUTEX_DEPTH_MAX; i++)
        ASSERT_EQ(MUTEX_UnLock(&m), 0) << i;
    EXPECT_EQ(MUTEX_GetDepth(&m), 0u);
    // Fully released: another thread can take it.
    int other = -1;
    // A TryLock from another thread succeeds only if the underlying mutex was released as often as
    // it was taken, refused attempts included.
    std::thread([&] {
        other = MUTEX_TryLock(&m, "other", 1);
        if (other == 1)
            MUTEX_UnLock(&m);
    }).join();
    EXPECT_EQ(other, 1);
    MUTEX_Final(&m);
}

TEST(Mutex, ThreadsExcludeEachOther)
{
    for (bool recursive : {false, true}) {
        mutex_rec m = {};
        ASSERT_EQ(recursive ? MUTEX_InitRecursive(&m) : MUTEX_Init(&m), 0);
        // counter is a plain long, so a lock that let two workers in could lose increments and the
        // total would fall short of 4 x 2000 = 8000; inside catches overlaps directly.
        const int threads = 4, rounds = 2000;
        long counter = 0;
        std::atomic<int> inside{0}, overlaps{0}, bad_depth{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < rounds; i++) {
                    if (MUTEX_Lock(&m, "worker", 100 + t) != 0)
                        continue;
                    if (inside.fetch_add(1) != 0)
                        overlaps++;
                    if (recursive) {
                        EXPECT_EQ(MUTEX_Lock(&m, "worker", 200 + t), 0);
                        if (MUTEX_GetDepth(&m) != 2 || line_of(m) != (uint32_t)(200 + t))
                            bad_depth++;
                        MUTEX_UnLock(&m);
                    }
                    if (MUTEX_GetDepth(&m) != 1)
                        bad_depth++;
                    counter++;
                    inside.fetch_sub(1);
                    MUTEX_UnLock(&m);
                }
            });
        // A busy mutex: TryLock gives 0 while a holder keeps it.
        std::atomic<bool> held{false}, release{false};
        // Holds the mutex while main's TryLock runs, which must then return 0; workers may run
        // meanwhile and just wait their turn.
        std::thread holder([&] {
            EXPECT_EQ(MUTEX_Lock(&m, "holder", 1), 0);
            held = true;
            while (!release)
                std::this_thread::yield();
            MUTEX_UnLock(&m);
        });
        while (!held)
            std::this_thread::yield();
        EXPECT_EQ(MUTEX_TryLock(&m, "main", 2), 0);
        release = true;
        holder.join();
        for (auto &th : ts)
            th.join();
        EXPECT_EQ(counter, (long)threads * rounds) << recursive;
        EXPECT_EQ(overlaps.load(), 0) << recursive;
        EXPECT_EQ(bad_depth.load(), 0) << recursive;
        EXPECT_EQ(MUTEX_GetDepth(&m), 0u);
        EXPECT_STREQ(m.file, "");
        MUTEX_Final(&m);
    }
}

TEST(Mutex, ConditionWaitAndWake)
{
    mutex_rec m = {};
    pthread_cond_t c;
    ASSERT_EQ(MUTEX_Init(&m), 0);
    ASSERT_EQ(COND_Init(&c), 0);
    // generation guards against spurious wakeups. waiting rises under the lock just before
    // COND_Wait releases it, so main seeing 3 while holding the lock means all three are parked.
    int generation = 0, woken = 0, depth_errors = 0, waiting = 0;
    const int waiters = 3;
    std::vector<std::thread> ts;
    for (int i = 0; i < waiters; i++)
        ts.emplace_back([&] {
            EXPECT_EQ(MUTEX_Lock(&m, "waiter", 1), 0);
            int seen = generation;
            waiting++;
            while (generation == seen)
                COND_Wait(&c, &m);
            // After a wake the waiter holds the mutex again with depth back at 1.
            if (MUTEX_GetDepth(&m) != 1)
                depth_errors++;
            woken++;
            MUTEX_UnLock(&m);
        });
    // Wait until all are waiting (each wait lowers the depth to 0).
    for (;;) {
        EXPECT_EQ(MUTEX_Lock(&m, "main", 2), 0);
        bool all = waiting == waiters;
        if (all) {
            EXPECT_EQ(MUTEX_GetDepth(&m), 1u);
            generation++;
            COND_Broadcast(&c);
        }
        MUTEX_UnLock(&m);
        if (all)
            break;
        std::this_thread::yield();
    }
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(woken, waiters);
    EXPECT_EQ(depth_errors, 0);

    // Signal wakes a single waiter.
    bool flag = false;
    bool ready = false;
    std::thread one([&] {
        EXPECT_EQ(MUTEX_Lock(&m, "one", 3), 0);
        ready = true;
        while (!flag)
            COND_Wait(&c, &m);
        MUTEX_UnLock(&m);
    });
    for (;;) {
        EXPECT_EQ(MUTEX_Lock(&m, "main", 4), 0);
        bool r = ready;
        if (r) {
            flag = true;
            COND_Signal(&c);
        }
        MUTEX_UnLock(&m);
        if (r)
            break;
        std::this_thread::yield();
    }
    one.join();

    // Waiting without holding the mutex is refused.
    EXPECT_EQ(COND_Wait(&c, &m), -1);
    EXPECT_EQ(MUTEX_GetDepth(&m), 0u);
    EXPECT_EQ(COND_Final(&c), 0);
    EXPECT_EQ(MUTEX_Final(&m), 0);
}
