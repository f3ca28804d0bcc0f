#include "base/rcu_engine.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/errcode_utl.h"
#include "base/hash_utl.h"
#include "base/mem_rcu.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Freed memory stays poisoned while it sits in the sanitizer's quarantine.
#define ZT_FREED(p) (__asan_address_is_poisoned(p) != 0)
#endif

namespace {

struct rel {
    rcu_head head;
    std::atomic<int> ran;
    char thread[17];
};

void mark(rcu_head *h)
{
    rel *r = reinterpret_cast<rel *>(h);
    prctl(PR_GET_NAME, r->thread, 0, 0, 0);
    r->ran.fetch_add(1);
}

// Waits up to the limit for the flag; the engine's timer steps every 100 ms.
bool wait_for(const std::atomic<int> &v, int want, int ms_limit)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_limit);
    while (v.load() < want) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// The first release starts the engine's timer: queued releases run on the
// "MTimer" thread without anyone calling sync.
TEST(RcuEngine, TimerRunsReleases)
{
    rel r = {};
    RcuEngine_Call(&r.head, mark);
    ASSERT_TRUE(wait_for(r.ran, 1, 5000));
    EXPECT_STREQ(r.thread, "MTimer");
    EXPECT_EQ(r.ran.load(), 1);
}

TEST(RcuEngine, SyncRunsWhatWasQueued)
{
    rel r[3] = {};
    for (rel &x : r)
        RcuEngine_Call(&x.head, mark);
    RcuEngine_Sync();
    for (rel &x : r)
        EXPECT_EQ(x.ran.load(), 1);
    rel s = {};
    RcuEngine_Call(&s.head, mark);
    RcuEngine_Sync2();
    EXPECT_EQ(s.ran.load(), 1);
    // No readers: the barrier returns at once.
    RcuEngine_Barrier();
}

// A reader holds back every release queued while it is inside, over many
// timer steps, and sync does not return until it leaves.
TEST(RcuEngine, ReaderHoldsReleasesAndSync)
{
    uint32_t epoch = RcuEngine_ReadLock();
    EXPECT_LE(epoch, 1u);
    rel r = {};
    RcuEngine_Call(&r.head, mark);
    unsigned char *p = static_cast<unsigned char *>(MemRcu_Malloc(64, "test", 1));
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 64);
    MemRcu_Free(p);

    std::atomic<int> synced{0};
    std::thread syncer([&] {
        RcuEngine_Sync();
        synced = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(350)); // three ticks and more
    EXPECT_EQ(synced.load(), 0);
    EXPECT_EQ(r.ran.load(), 0);
    // The block is still readable (the sanitizer would stop a read of freed
    // memory here).
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p[i], 0x5A);
#ifdef ZT_FREED
    EXPECT_FALSE(ZT_FREED(p - MEM_RCU_HEAD_ROOM));
#endif
    RcuEngine_ReadUnlock(epoch);
    syncer.join();
    EXPECT_EQ(synced.load(), 1);
    EXPECT_EQ(r.ran.load(), 1);
#ifdef ZT_FREED
    EXPECT_TRUE(ZT_FREED(p - MEM_RCU_HEAD_ROOM));
#endif
    // An epoch that ReadLock never returned changes no count.
    RcuEngine_ReadUnlock(7);
    RcuEngine_Barrier();
    RcuEngine_Sync();
}

// A reader on another thread that leaves after a while: the barrier waits
// for it.
TEST(RcuEngine, BarrierWaitsForReaders)
{
    std::atomic<int> entered{0}, leave{0};
    std::thread reader([&] {
        uint32_t e = RcuEngine_ReadLock();
        entered = 1;
        while (!leave.load())
            std::this_thread::yield();
        RcuEngine_ReadUnlock(e);
    });
    while (!entered.load())
        std::this_thread::yield();
    std::atomic<int> done{0};
    std::thread barrier([&] {
        RcuEngine_Barrier();
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held by the reader: the barrier has at most switched the epoch once.
    EXPECT_EQ(done.load(), 0);
    leave = 1;
    reader.join();
    barrier.join();
    EXPECT_EQ(done.load(), 1);
}

// A release callback may queue another release: the engine's mutex is
// recursive. The records are this run's own, so the test holds however often
// it is repeated; the second is reached from the first's head.
TEST(RcuEngine, ReleaseQueuesRelease)
{
    struct chain {
        rel first; // first: its head is the chain's address
        rel second;
    };
    chain *c = new chain();
    RcuEngine_Call(&c->first.head, [](rcu_head *h) {
        mark(h);
        RcuEngine_Call(&reinterpret_cast<chain *>(h)->second.head, mark);
    });
    RcuEngine_Sync();
    EXPECT_EQ(c->first.ran.load(), 1);
    RcuEngine_Sync();
    EXPECT_EQ(c->second.ran.load(), 1);
    // a record still queued after a failure is left to the engine
    if (c->first.ran.load() == 1 && c->second.ran.load() == 1)
        delete c;
}

TEST(RcuEngine, AllocatorAndMemOps)
{
    const mem_ops *ops = RcuEngine_GetMemOps();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops, RcuEngine_GetMemOps());
    EXPECT_EQ(ops->alloc, &MemRcu_Malloc);
    EXPECT_EQ(ops->free, &MemRcu_Free);
    ASSERT_NE(ops->call_rcu, nullptr);

    unsigned char *z = static_cast<unsigned char *>(MemRcu_ZMalloc(40, "test", 2));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(z[i], 0);
    const char text[] = "copied bytes";
    char *d = static_cast<char *>(MemRcu_Dup(text, sizeof(text), "test", 3));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, text);
    void *empty = MemRcu_Malloc(0, "test", 4);
    EXPECT_NE(empty, nullptr);
    MemRcu_Free(empty);
    MemRcu_Free(z);
    MemRcu_Free(d);
    MemRcu_Free(nullptr);
    // Where size_t has 32 bits, sizes that cannot carry the head are
    // refused, not wrapped into a small block.
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(MemRcu_Malloc(UINT32_MAX - 8, "test", 5), nullptr);
    }
#ifdef ZAV_TEST_HOOKS
    MEM_TestFailAfter(0);
    EXPECT_EQ(MemRcu_ZMalloc(8, "test", 6), nullptr);
    MEM_TestFailAfter(-1);
#endif

    rel r = {};
    ops->call_rcu(&r.head, mark);
    RcuEngine_Sync();
    EXPECT_EQ(r.ran.load(), 1);

    // A table on the engine's operations: record and buckets come from the
    // RCU allocator and are released through the engine.
    hash_table *t = HASH_Create(ops, 32, [](const void *n, const hash_table *) {
        return static_cast<const hash_node *>(n)->hash;
    });
    ASSERT_NE(t, nullptr);
    hash_node n = {};
    HASH_AddWithIndex(t, &n, 3);
    HASH_Del(t, &n);
    hash_node **buckets = t->buckets;
    // A reader inside keeps both blocks alive however the timer steps.
    uint32_t epoch = RcuEngine_ReadLock();
    HASH_Destroy(t);
#ifdef ZT_FREED
    EXPECT_FALSE(ZT_FREED(reinterpret_cast<char *>(buckets) - MEM_RCU_HEAD_ROOM));
#endif
    RcuEngine_ReadUnlock(epoch);
    RcuEngine_Sync();
#ifdef ZT_FREED
    EXPECT_TRUE(ZT_FREED(reinterpret_cast<char *>(buckets) - MEM_RCU_HEAD_ROOM));
#endif
    (void)buckets;
}

// Sync and barrier called from inside the caller's own read-side section
// would wait for ever for that section: they return at once and report,
// and queued releases stay queued. Out of it, they work again.
TEST(RcuEngine, SyncInsideOwnReadSectionReturns)
{
    rel r = {};
    std::atomic<int> done{0};
    std::thread t([&] {
        uint32_t outer = RcuEngine_ReadLock();
        uint32_t inner = RcuEngine_ReadLock();
        RcuEngine_Call(&r.head, mark);
        ErrCode_Clear();
        RcuEngine_Sync();
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY);
        ErrCode_Clear();
        RcuEngine_Barrier();
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY);
        RcuEngine_ReadUnlock(inner);
        ErrCode_Clear();
        RcuEngine_Sync2();  // still inside the outer section
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY);
        EXPECT_EQ(r.ran.load(), 0);
        RcuEngine_ReadUnlock(outer);
        ErrCode_Clear();
        RcuEngine_Sync();
        EXPECT_EQ(ErrCode_GetCode(), 0);
        EXPECT_EQ(r.ran.load(), 1);
        done = 1;
    });
    EXPECT_TRUE(wait_for(done, 1, 10000));
    if (!done.load()) {
        fprintf(stderr, "sync waits for the caller's own read-side section\n");
        _exit(1);
    }
    t.join();
}

// An unlock of an epoch the thread holds no section of changes no count:
// neither another reader's nor one driven below 0, which would hold back
// every release for ever.
TEST(RcuEngine, UnlockWithoutSectionIsIgnored)
{
    std::atomic<int> done{0};
    static rel r = {};
    r.ran = 0;
    std::thread t([&] {
        RcuEngine_ReadUnlock(0);
        RcuEngine_ReadUnlock(1);
        uint32_t e = RcuEngine_ReadLock();
        RcuEngine_ReadUnlock(1 - e);  // held by nobody here
        RcuEngine_ReadUnlock(e);
        RcuEngine_ReadUnlock(e);      // left already
        RcuEngine_Call(&r.head, mark);
        RcuEngine_Sync();
        done = 1;
    });
    EXPECT_TRUE(wait_for(done, 1, 30000));
    if (!done.load()) {
        fprintf(stderr, "sync waits for a reader count below 0\n");
        _exit(1);
    }
    t.join();
    EXPECT_EQ(r.ran.load(), 1);
}
