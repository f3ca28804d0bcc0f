#include "base/rcu_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/hash_utl.h"
#include "base/mem_rcu.h"
#include "tests/support/zt.h"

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

// Joins a thread that sets done when it finishes. A thread stuck in a sync
// cannot be joined: past the limit the test process ends, saying why.
void join_or_exit(std::thread &t, const std::atomic<int> &done, int ms_limit, const char *stuck)
{
    EXPECT_TRUE(wait_for(done, 1, ms_limit));
    if (!done.load()) {
        fprintf(stderr, "%s\n", stuck);
        _exit(1);
    }
    t.join();
}

// A sync on a thread of its own, which must return within 30 s: past that
// the test process ends, saying why.
void sync_or_exit(const char *stuck)
{
    std::atomic<int> done{0};
    std::thread syncer([&] {
        RcuEngine_Sync();
        done = 1;
    });
    join_or_exit(syncer, done, 30000, stuck);
}

// A reader on a thread of its own, inside a read-side section from the
// return of reader_enter until reader_leave.
struct held_reader {
    std::atomic<int> entered{0}, leave{0};
    std::thread thread;
};

void reader_enter(held_reader *r)
{
    r->thread = std::thread([r] {
        uint32_t e = RcuEngine_ReadLock();
        r->entered = 1;
        while (!r->leave.load())
            std::this_thread::yield();
        RcuEngine_ReadUnlock(e);
    });
    while (!r->entered.load())
        std::this_thread::yield();
}

void reader_leave(held_reader *r)
{
    r->leave = 1;
    r->thread.join();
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
    held_reader reader;
    reader_enter(&reader);
    std::atomic<int> done{0};
    std::thread barrier([&] {
        RcuEngine_Barrier();
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held by the reader: the barrier has at most switched the epoch once.
    EXPECT_EQ(done.load(), 0);
    reader_leave(&reader);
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
    join_or_exit(t, done, 10000, "sync waits for the caller's own read-side section");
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
    join_or_exit(t, done, 30000, "sync waits for a reader count below 0");
    EXPECT_EQ(r.ran.load(), 1);
}

namespace {

// A node readers reach through one shared pointer. Its release marks it dead
// and keeps it, so a reader that finds a dead node shows an early release in
// every build, not only where the sanitizer watches freed memory.
#define NODE_LIVE 0x11FE11FE11FE11FEull
#define NODE_DEAD 0xDEADDEADDEADDEADull
struct node {
    rcu_head head;  // first: the release gets the node's address
    std::atomic<uint64_t> magic;
    uint64_t value;
};
std::atomic<node *> g_node;
std::atomic<int> g_dead;

void bury(rcu_head *h)
{
    reinterpret_cast<node *>(h)->magic.store(NODE_DEAD);
    g_dead.fetch_add(1);
}

// One read-side section (two nested ones every third time) around a read of
// the current node and of a block of the RCU allocator it names. False when
// the node was released already.
bool read_once(int i, std::atomic<uint64_t *> &block)
{
    uint32_t outer = RcuEngine_ReadLock();
    uint32_t inner = i % 3 == 0 ? RcuEngine_ReadLock() : 2;
    if (inner != 2)
        RcuEngine_ReadUnlock(outer);  // the inner section alone protects the reads
    node *n = g_node.load(std::memory_order_acquire);
    bool live = n->magic.load(std::memory_order_relaxed) == NODE_LIVE && n->value == (uint64_t)(uintptr_t)n;
    uint64_t *b = block.load(std::memory_order_acquire);
    live = live && b[0] == ~(uint64_t)(uintptr_t)b;  // the sanitizer stops a read of a freed block
    RcuEngine_ReadUnlock(inner != 2 ? inner : outer);
    return live;
}

} // namespace

namespace {

// Readers on several threads, and threads that come, read and go, while one
// thread replaces and releases what they read and syncs now and then: no
// reader ever finds a released node or block, and every release runs.
void readers_while_one_frees(void)
{
    const int replacements = 600, readers = 3;
    std::vector<node *> all;
    auto fresh = [&all] {
        node *n = new node{};
        n->magic = NODE_LIVE;
        n->value = (uint64_t)(uintptr_t)n;
        all.push_back(n);
        return n;
    };
    auto fresh_block = [] {
        uint64_t *b = static_cast<uint64_t *>(MemRcu_Malloc(64, "test", 7));
        b[0] = ~(uint64_t)(uintptr_t)b;
        return b;
    };
    g_dead = 0;
    g_node = fresh();
    std::atomic<uint64_t *> block{fresh_block()};
    std::atomic<int> stop{0}, bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> pool;
    for (int r = 0; r < readers; r++)
        pool.emplace_back([&] {
            for (int i = 0; !stop.load(); i++) {
                if (!read_once(i, block))
                    bad++;
                reads++;
            }
        });
    // Short-lived readers: each thread's reader state comes and goes.
    pool.emplace_back([&] {
        while (!stop.load()) {
            std::thread t([&] {
                for (int i = 0; i < 20; i++)
                    if (!read_once(i, block))
                        bad++;
            });
            t.join();
        }
    });
    for (int i = 0; i < replacements; i++) {
        node *old = g_node.exchange(fresh(), std::memory_order_acq_rel);
        RcuEngine_Call(&old->head, bury);
        MemRcu_Free(block.exchange(fresh_block(), std::memory_order_acq_rel));
        if (i % 25 == 24)
            RcuEngine_Sync();
    }
    stop = 1;
    for (std::thread &t : pool)
        t.join();
    RcuEngine_Sync();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(g_dead.load(), replacements);
    MemRcu_Free(block.load());
    RcuEngine_Sync();
    for (node *n : all) {
        if (n != g_node.load()) {
            EXPECT_EQ(n->magic.load(), NODE_DEAD);
        }
    }
    for (node *n : all)
        delete n;
}

} // namespace

TEST(RcuEngine, ManyReadersWhileOneFrees)
{
    readers_while_one_frees();
}

namespace {

pthread_key_t g_exit_key;
std::atomic<int> g_exit_sections;

// A section from a thread-exit destructor, in two rounds of destructors.
void exit_section(void *p)
{
    uint32_t e = RcuEngine_ReadLock();
    RcuEngine_ReadUnlock(e);
    if (g_exit_sections.fetch_add(1) % 2 == 0)
        pthread_setspecific(g_exit_key, p);
}

std::atomic<int> g_sig_sections;

void section_in_handler(int)
{
    uint32_t a = RcuEngine_ReadLock();
    uint32_t b = RcuEngine_ReadLock();
    RcuEngine_ReadUnlock(b);
    RcuEngine_ReadUnlock(a);
    g_sig_sections++;
}

} // namespace

// Threads that come and go leave nothing held: more threads at once than a
// handful, each inside a section until all are; then many more, one after
// another; a thread whose first section is in a signal handler; sections
// from thread-exit destructors. Afterwards a sync returns and runs what was
// queued while they were inside.
TEST(RcuEngine, ThreadsComeAndGo)
{
    const int together = 80, after = 100;
    rel r = {};
    {
        std::atomic<int> inside{0}, go{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < together; i++)
            pool.emplace_back([&] {
                uint32_t e = RcuEngine_ReadLock();
                uint32_t f = RcuEngine_ReadLock();
                inside++;
                while (!go.load())
                    std::this_thread::yield();
                RcuEngine_ReadUnlock(f);
                RcuEngine_ReadUnlock(e);
            });
        while (inside.load() < together)
            std::this_thread::yield();
        RcuEngine_Call(&r.head, mark);
        go = 1;
        for (std::thread &t : pool)
            t.join();
    }
    for (int i = 0; i < after; i++) {
        std::thread t([] {
            uint32_t e = RcuEngine_ReadLock();
            RcuEngine_ReadUnlock(e);
        });
        t.join();
    }
    struct sigaction sa = {}, old = {};
    sa.sa_handler = section_in_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_sig_sections = 0;
    int sync_code = -1;
    std::thread sig([&] {
        pthread_kill(pthread_self(), SIGUSR1);
        ErrCode_Clear();
        RcuEngine_Sync();  // nothing held on this thread: not refused
        sync_code = ErrCode_GetCode();
    });
    sig.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_sig_sections.load(), 1);
    EXPECT_EQ(sync_code, 0);

    ASSERT_EQ(pthread_key_create(&g_exit_key, exit_section), 0);
    g_exit_sections = 0;
    std::thread t([] { pthread_setspecific(g_exit_key, &g_exit_key); });
    t.join();
    pthread_key_delete(g_exit_key);
    EXPECT_EQ(g_exit_sections.load(), 2);

    sync_or_exit("sync waits for a thread that has left");
    EXPECT_EQ(r.ran.load(), 1);
}

// Sections nest, also across an epoch switch: the outer section taken in one
// epoch, the inner in the next. Leaving the inner one leaves the outer one's
// protection in place: a release queued meanwhile waits for the outer.
TEST(RcuEngine, NestedSectionsAcrossASwitch)
{
    rel start = {}, r = {};
    RcuEngine_Call(&start.head, mark);  // the timer steps from here on
    uint32_t outer = RcuEngine_ReadLock();
    // An inner section each time, left again while it is of the outer's
    // epoch, until the timer has switched the epoch.
    uint32_t inner = RcuEngine_ReadLock();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inner == outer && std::chrono::steady_clock::now() < end) {
        RcuEngine_ReadUnlock(inner);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        inner = RcuEngine_ReadLock();
    }
    if (inner == outer) {
        RcuEngine_ReadUnlock(inner);
        RcuEngine_ReadUnlock(outer);
        FAIL() << "the epoch never switched";
    }
    RcuEngine_Call(&r.head, mark);
    RcuEngine_ReadUnlock(inner);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three ticks and more
    EXPECT_EQ(r.ran.load(), 0);
    ErrCode_Clear();
    RcuEngine_Sync();  // still inside the outer section: refused
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY);
    EXPECT_EQ(r.ran.load(), 0);
    RcuEngine_ReadUnlock(outer);
    ErrCode_Clear();
    RcuEngine_Sync();
    EXPECT_EQ(ErrCode_GetCode(), 0);
    EXPECT_EQ(r.ran.load(), 1);
}

namespace {

// The exit status of child pid; a child that has not ended once the limit
// is past (stuck in a sync) is killed and counts as 128 + SIGKILL.
int wait_child(pid_t pid, int ms_limit)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_limit);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 128 + SIGKILL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// fork() while another thread is inside a read-side section: the child has
// only the forking thread, so no section but that thread's own holds back
// its releases. Inside its own section the child's sync is refused as ever;
// once it leaves, the child's syncs and releases work (the timer thread is
// not in the child: releases run from its syncs).
TEST(RcuEngine, ForkWhileAnotherThreadReads)
{
    rel before = {};
    RcuEngine_Call(&before.head, mark);  // the engine's timer runs in the parent
    held_reader reader;
    reader_enter(&reader);
    uint32_t own = RcuEngine_ReadLock();
    static rel in_child;
    in_child.ran = 0;
    pid_t pid = fork();
    if (pid == 0) {
        RcuEngine_Call(&in_child.head, mark);
        ErrCode_Clear();
        RcuEngine_Sync();  // inside the forking thread's own section
        if (ErrCode_GetCode() != ZQ_ERR_BUSY || in_child.ran.load() != 0)
            _exit(2);
        RcuEngine_ReadUnlock(own);
        RcuEngine_Sync();
        if (in_child.ran.load() != 1)
            _exit(3);
        // A section and a release of the child's own, then a barrier and a
        // sync with nobody inside.
        uint32_t e = RcuEngine_ReadLock();
        rel again = {};
        RcuEngine_Call(&again.head, mark);
        RcuEngine_ReadUnlock(e);
        RcuEngine_Barrier();
        RcuEngine_Sync();
        _exit(again.ran.load() == 1 ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    RcuEngine_ReadUnlock(own);
    int status = wait_child(pid, 30000);
    EXPECT_EQ(status, 0) << "2: the child's own section was lost; 3: its sync returned without the release; "
                            "137: its sync waited for a thread it does not have";
    reader_leave(&reader);
    RcuEngine_Sync();
    EXPECT_EQ(before.ran.load(), 1);
}

namespace {

// The environment entry that makes BarrierRefusedAfterStart run as the
// sandboxed child of itself.
const char kSandboxed[] = "ZT_RCU_SANDBOXED";

// Installs, for every thread of the process, a filter that answers
// membarrier with EPERM, as a sandbox set up after start-up does: "" or why
// it cannot be had here.
std::string refuse_membarrier(void)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("no_new_privs refused: ") + strerror(errno);
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
        return std::string("a seccomp filter on every thread cannot be installed here: ") + strerror(errno);
    errno = 0;
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) != -1 || errno != EPERM)
        return "the filter does not refuse the barrier here";
    return "";
}

} // namespace

// A sandbox that refuses the process-wide barrier after start-up, on every
// thread, the timer thread too: the engine goes over to readers that fence,
// so releases go on, from the timer and from syncs, and a sync never hangs;
// a reader inside still holds back what is queued. Runs as a child of its
// own (the filter cannot be taken back), with the engine started first.
TEST(RcuEngine, BarrierRefusedAfterStart)
{
    if (!getenv(kSandboxed)) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        std::vector<std::string> argv;
        if (!zt_emulator().empty())
            argv.push_back(zt_emulator());
        argv.push_back(self);
        argv.push_back("--gtest_filter=RcuEngine.BarrierRefusedAfterStart");
        zt_result r = zt_run(argv, {std::string(kSandboxed) + "=1"});
        size_t skip = r.out.find("Skipped\n");
        if (skip != std::string::npos && r.status == 0)
            GTEST_SKIP() << r.out.substr(skip + 8, r.out.find('\n', skip + 8) - skip - 8);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        return;
    }
    rel started = {};
    RcuEngine_Call(&started.head, mark);
    ASSERT_TRUE(wait_for(started.ran, 1, 10000));  // the timer thread steps
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (cmds <= 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
        GTEST_SKIP() << "no process-wide barrier here: the engine's readers fence from the start";
    std::string why = refuse_membarrier();
    if (!why.empty())
        GTEST_SKIP() << why;

    // Queued while a reader is inside; released once it has left.
    rel held = {};
    held_reader reader;
    reader_enter(&reader);
    RcuEngine_Call(&held.head, mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // two ticks and more
    EXPECT_EQ(held.ran.load(), 0);
    reader_leave(&reader);
    sync_or_exit("sync hangs once the barrier is refused");
    EXPECT_EQ(held.ran.load(), 1);
    // The timer releases too, and sections taken now hold them back.
    rel later = {};
    RcuEngine_Call(&later.head, mark);
    EXPECT_TRUE(wait_for(later.ran, 1, 10000));
    readers_while_one_frees();
}
