#include "engines/umap_percpu_hash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"
#include "engines/umap_hash.h"
#include "engines/umap_utl.h"
#include "tests/support/zt_lock_watch.h"
#include "tests/support/zt_umap.h"

namespace {

umap_def pc_def(uint32_t max_elem, uint32_t size_key, uint32_t size_value)
{
    return umap_def{UMAP_TYPE_PERCPU_HASH, size_key, size_value, max_elem, 0};
}

struct pc_map : zt_umap {
    pc_map(uint32_t max_elem, uint32_t size_key, uint32_t size_value)
        : zt_umap(pc_def(max_elem, size_key, size_value), "pc")
    {
    }
    umap_percpu_hash *h() const { return (umap_percpu_hash *)map; }
    uint32_t bucket_of(uint32_t key) const { return UMAP_HashLittle(&key, 4, 0) & (h()->bucket_count - 1); }
    // The first n keys of bucket 0: they share one list and one lock.
    std::vector<uint32_t> same_bucket(size_t n) const
    {
        std::vector<uint32_t> keys;
        for (uint32_t k = 0; keys.size() < n; k++)
            if (bucket_of(k) == 0)
                keys.push_back(k);
        return keys;
    }
};

// Keys in the walk from the start, at most limit of them.
std::vector<uint32_t> walk(umap_header *m, size_t limit = 10000)
{
    std::vector<uint32_t> keys;
    uint32_t cur, next;
    const void *key = nullptr;
    while (keys.size() < limit && UMAP_GetNextKey(m, key, &next) == 0) {
        keys.push_back(next);
        cur = next;
        key = &cur;
    }
    return keys;
}

uint64_t value_at(umap_header *m, uint32_t key)
{
    return zt_umap_u64(m, &key);
}

// The CPUs the process was started with. The test thread then stays on
// the one it runs on: a value is written and read back through the copy of
// the CPU the thread is on at each call, so a move between the two would
// read another copy (zero) instead of the value just written.
struct start_cpus {
    bool ok = false;
    cpu_set_t set;
    start_cpus()
    {
        CPU_ZERO(&set);
        ok = sched_getaffinity(0, sizeof(set), &set) == 0;
        int cpu = sched_getcpu();
        if (ok && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        }
    }
};
const start_cpus started;

// Two CPUs this process may use, or fewer when it has only one.
std::vector<int> allowed_cpus(size_t want)
{
    std::vector<int> cpus;
    if (!started.ok)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < want; c++)
        if (CPU_ISSET(c, &started.set))
            cpus.push_back(c);
    return cpus;
}

// Runs fn on a thread pinned to cpu; false when the pinning does not hold
// (sched_getcpu reports another CPU).
template <typename F>
bool on_cpu(int cpu, F fn)
{
    bool ok = false;
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0 || sched_getcpu() != cpu)
            return;
        ok = true;
        fn();
    });
    t.join();
    return ok;
}

}  // namespace

TEST(UmapPercpuHash, BucketCountIsCappedAt1024)
{
    struct {
        uint32_t max_elem, want;
    } rows[] = {{1, 1}, {5, 8}, {1024, 1024}, {1025, 1024}, {5000, 1024}, {0xFFFFFFFFu, 1024}};
    for (auto &r : rows) {
        pc_map m(r.max_elem, 4, 8);
        ASSERT_NE(m.map, nullptr) << r.max_elem;
        EXPECT_EQ(m.h()->bucket_count, r.want) << r.max_elem;
        for (uint32_t i = 0; i < m.h()->bucket_count; i++) {
            percpu_bucket *b = &m.h()->buckets[i];
            ASSERT_TRUE(b->lock == 0 && b->head.next == &b->head && b->head.prev == &b->head) << i;
        }
    }
    for (auto d : {pc_def(0, 4, 8), pc_def(4, 0, 8)}) {
        umap_header *m = UMAP_Create(&d, "bad");
        EXPECT_EQ(m, nullptr);
        if (m)
            UMAP_Close(m);
    }
}

TEST(UmapPercpuHash, UpdateFlagsLookupAndDelete)
{
    pc_map m(8, 4, 8);
    ASSERT_NE(m.map, nullptr);
    const uint32_t k = 7, other = 8;
    struct {
        uint64_t value, flags;
        int result;
        uint64_t after;  // ~0: no element
    } steps[] = {
        {10, UMAP_EXIST, -2, ~0ull},
        {11, UMAP_NOEXIST, 0, 11},
        {12, UMAP_NOEXIST, -17, 11},
        {13, UMAP_EXIST, 0, 13},
        {14, UMAP_ANY, 0, 14},
        {15, 3, -22, 14},  // flags the kernel refuses leave the element
        {16, 4, -22, 14},
        {17, 0x100000002ull, -22, 14},
    };
    for (auto &s : steps) {
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k, &s.value, s.flags), s.result) << s.value;
        EXPECT_EQ(value_at(m.map, k), s.after) << s.value;
    }
    EXPECT_EQ(walk(m.map), std::vector<uint32_t>{k}) << "replacing keeps one element";
    EXPECT_EQ(UMAP_LookupElem(m.map, &other), nullptr);
    EXPECT_EQ(UMAP_LookupElem(m.map, nullptr), nullptr);
    uint64_t v = 1;
    EXPECT_EQ(UMAP_UpdateElem(m.map, nullptr, &v, 0), -22);
    EXPECT_EQ(UMAP_UpdateElem(m.map, &k, nullptr, 0), -22);

    EXPECT_EQ(UMAP_DeleteElem(m.map, &other), -2);
    EXPECT_EQ(UMAP_DeleteElem(m.map, nullptr), -2);
    EXPECT_EQ(UMAP_DeleteElem(m.map, &k), 0);
    EXPECT_EQ(UMAP_LookupElem(m.map, &k), nullptr);
    EXPECT_EQ(UMAP_DeleteElem(m.map, &k), -2);
    EXPECT_TRUE(walk(m.map).empty());
}

// Each CPU has its own copy: a value written on one CPU reads as zero on
// another until that CPU writes its own, and neither disturbs the other.
TEST(UmapPercpuHash, CopiesArePerCpu)
{
    std::vector<int> cpus = allowed_cpus(2);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs in the affinity mask";
    pc_map m(4, 4, 16);
    ASSERT_NE(m.map, nullptr);
    const uint32_t k = 5;
    uint8_t a[16], b[16], zero[16] = {}, seen[16];
    memset(a, 0xAA, 16);
    memset(b, 0xBB, 16);

    bool pinned = on_cpu(cpus[0], [&] { ASSERT_EQ(UMAP_UpdateElem(m.map, &k, a, UMAP_NOEXIST), 0); });
    if (!pinned)
        GTEST_SKIP() << "threads cannot be pinned here (sched_getcpu does not follow the affinity)";
    ASSERT_TRUE(on_cpu(cpus[1], [&] {
        const void *p = UMAP_LookupElem(m.map, &k);
        ASSERT_NE(p, nullptr);
        memcpy(seen, p, 16);
        EXPECT_EQ(memcmp(seen, zero, 16), 0) << "another CPU's copy starts zeroed";
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k, b, UMAP_NOEXIST), -17) << "the element exists for every CPU";
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k, b, UMAP_EXIST), 0);
        EXPECT_EQ(memcmp(UMAP_LookupElem(m.map, &k), b, 16), 0);
    }));
    ASSERT_TRUE(on_cpu(cpus[0], [&] { EXPECT_EQ(memcmp(UMAP_LookupElem(m.map, &k), a, 16), 0); }));
    ASSERT_TRUE(on_cpu(cpus[1], [&] { EXPECT_EQ(memcmp(UMAP_LookupElem(m.map, &k), b, 16), 0); }));
}

// By bucket index, and within a bucket by insertion order.
TEST(UmapPercpuHash, GetNextKeyOrder)
{
    {
        pc_map one(8, 4, 8);  // within one bucket: insertion order
        ASSERT_NE(one.map, nullptr);
        uint32_t none;
        EXPECT_EQ(UMAP_GetNextKey(one.map, nullptr, &none), -1) << "an empty map";
        const std::vector<uint32_t> ks = one.same_bucket(4);
        for (uint32_t k : ks) {
            uint64_t v = k;
            ASSERT_EQ(UMAP_UpdateElem(one.map, &k, &v, 0), 0);
        }
        EXPECT_EQ(walk(one.map), ks);
        uint32_t k = ks[2], next = 0;
        uint64_t v = 21;
        ASSERT_EQ(UMAP_UpdateElem(one.map, &k, &v, UMAP_EXIST), 0);
        EXPECT_EQ(walk(one.map), ks) << "a replaced value keeps its place";

        uint32_t absent = ks[3] + 1;
        while (one.bucket_of(absent) == 0)
            absent++;
        struct {
            uint32_t from;
            int result;
            uint32_t next;
        } rows[] = {{ks[0], 0, ks[1]}, {ks[2], 0, ks[3]}, {ks[3], -1, 0}, {absent, 0, ks[0]} /* not in the map: the first again */};
        for (auto &r : rows) {
            next = 0xABABABAB;
            EXPECT_EQ(UMAP_GetNextKey(one.map, &r.from, &next), r.result) << r.from;
            if (r.result == 0) {
                EXPECT_EQ(next, r.next) << r.from;
            }
        }
        EXPECT_EQ(UMAP_GetNextKey(one.map, &k, nullptr), -1);

        uint32_t gone = ks[1];
        ASSERT_EQ(UMAP_DeleteElem(one.map, &gone), 0);
        EXPECT_EQ(walk(one.map), (std::vector<uint32_t>{ks[0], ks[2], ks[3]}));
    }

    pc_map m(64, 4, 8);
    ASSERT_NE(m.map, nullptr);
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < 60; i++)
        keys.push_back(i * 2654435761u);
    for (uint32_t k : keys) {
        uint64_t v = k;
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, 0), 0);
    }
    // Expected: a stable sort of the insertion order by bucket.
    std::vector<uint32_t> want = keys;
    std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) { return m.bucket_of(x) < m.bucket_of(y); });
    EXPECT_EQ(walk(m.map), want);
    for (uint32_t k : keys)
        ASSERT_EQ(value_at(m.map, k), k);
}

#ifdef ZAV_TEST_HOOKS
TEST(UmapPercpuHash, OutOfMemory)
{
    for (long n = 0; n < 2; n++) {  // the record, the bucket array
        umap_def d = pc_def(4, 4, 8);
        MEM_TestFailAfter(n);
        umap_header *m = UMAP_Create(&d, "x");
        MEM_TestFailAfter(-1);
        EXPECT_EQ(m, nullptr) << n;
        if (m)
            UMAP_Close(m);
    }
    for (long n = 0; n < 3; n++) {  // a new map's first element: its chunk, its values, this CPU's copy
        pc_map m(4, 4, 8);
        ASSERT_NE(m.map, nullptr);
        uint32_t k = 1;
        uint64_t v = 5;
        MEM_TestFailAfter(n);
        int rc = UMAP_UpdateElem(m.map, &k, &v, 0);
        MEM_TestFailAfter(-1);
        EXPECT_EQ(rc, -12) << n;
        EXPECT_TRUE(walk(m.map).empty()) << n;
        for (uint32_t i = 0; i < m.h()->bucket_count; i++)
            EXPECT_EQ(m.h()->buckets[i].lock, 0u);
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k, &v, 0), 0) << n << ": the element is made once memory is there";
        EXPECT_EQ(value_at(m.map, k), 5u) << n;
    }
}
#endif

#ifdef ZAV_TEST_HOOKS
// Allocations and releases happen outside the bucket's spin lock: in every
// kind of update and deletion, also when an existing element first gets a
// copy for this CPU, the lock word is 0 whenever memory is taken or given
// back.
TEST(UmapPercpuHash, NoAllocationUnderTheLock)
{
    pc_map m(4, 4, 8);
    ASSERT_NE(m.map, nullptr);
    const std::vector<uint32_t> ks = m.same_bucket(3);  // one bucket, one lock
    zt_lock_watch w = {&m.h()->buckets[0].lock, 0, 0};
    auto watched = [&](const char *what, int want, auto op) { zt_expect_unlocked_allocs(&w, what, want, op); };
    uint32_t k1 = ks[0], k2 = ks[1];
    uint64_t v = 7;
    watched("new element", 0, [&] { return UMAP_UpdateElem(m.map, &k1, &v, UMAP_ANY); });
    watched("replacement", 0, [&] { return UMAP_UpdateElem(m.map, &k1, &v, UMAP_EXIST); });
    watched("only create, element there", -17, [&] { return UMAP_UpdateElem(m.map, &k1, &v, UMAP_NOEXIST); });
    watched("only replace, no element", -2, [&] { return UMAP_UpdateElem(m.map, &k2, &v, UMAP_EXIST); });
    // An element made on one CPU, updated from another: that CPU's copy is
    // made by the update.
    std::vector<int> cpus = allowed_cpus(2);
    if (cpus.size() == 2) {
        uint32_t k3 = ks[2];
        bool made = on_cpu(cpus[0], [&] { EXPECT_EQ(UMAP_UpdateElem(m.map, &k3, &v, UMAP_ANY), 0); });
        bool moved = made && on_cpu(cpus[1], [&] {
            watched("first copy of another CPU", 0, [&] { return UMAP_UpdateElem(m.map, &k3, &v, UMAP_EXIST); });
            EXPECT_EQ(value_at(m.map, k3), 7u);
        });
        if (!moved)
            printf("not checked: the update from a second CPU (pinning did not hold)\n");
    }
    watched("delete", 0, [&] { return UMAP_DeleteElem(m.map, &k1); });
    watched("delete, no element", -2, [&] { return UMAP_DeleteElem(m.map, &k1); });
    // Out of memory: the flags are still checked first.
    MEM_TestFailAfter(0);
    EXPECT_EQ(UMAP_UpdateElem(m.map, &k2, &v, UMAP_EXIST), -2);
    MEM_TestFailAfter(-1);
}
#endif

// Writers on several threads add distinct keys into one bucket (one lock)
// while a reader walks it: every key arrives exactly once.
TEST(UmapPercpuHash, ConcurrentWritersShareABucket)
{
    const int writers = 4, per = 300;
    pc_map m(writers * per, 4, 8);
    ASSERT_NE(m.map, nullptr);
    const std::vector<uint32_t> ks = m.same_bucket(writers * per);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            uint32_t e = RcuEngine_ReadLock();  // deleted elements stay while it walks
            walk(m.map, 50);
            RcuEngine_ReadUnlock(e);
        }
    });
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            for (int i = 0; i < per; i++) {
                uint32_t k = ks[w * per + i];
                uint64_t v = k;
                EXPECT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0);
                if (i % 3 == 0) {
                    EXPECT_EQ(UMAP_DeleteElem(m.map, &k), 0);
                    EXPECT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    stop = true;
    reader.join();
    std::vector<uint32_t> got = walk(m.map);
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> want = ks;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// Closing frees elements and copies at once (the native build's leak checker
// sees any left behind).
TEST(UmapPercpuHash, CloseFreesAtOnce)
{
    umap_def d = pc_def(40, 3, 32);
    umap_header *m = UMAP_Create(&d, "closing");
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 40; i++) {
        uint8_t key[3] = {(uint8_t)i, 9, 9};
        uint8_t val[32] = {(uint8_t)i};
        ASSERT_EQ(UMAP_UpdateElem(m, key, val, 0), 0);
    }
    UMAP_Close(m);
}

// Rounds of inserts and deletes of 13-byte keys: each walk gives every key
// once, bucket by bucket, and every value is found; released elements are
// made again from the same memory, so the map's element chunks do not grow
// from round to round. Last, keys are deleted and the map closed before
// their releases ran: the releases come after the close (the native build
// sees any use of the closed map's memory).
TEST(UmapPercpuHash, ElementsAreReusedAfterTheirRelease)
{
    const uint32_t size = 13;
    umap_def d = pc_def(256, size, 21);
    umap_header *map = UMAP_Create(&d, "reuse");
    ASSERT_NE(map, nullptr);
    umap_percpu_hash *h = (umap_percpu_hash *)map;
    auto key_of = [&](uint32_t n) {
        std::string k(size, '\x5A');
        memcpy(k.data() + 3, &n, sizeof(n));
        return k;
    };
    auto bucket_of = [&](const std::string &k) { return UMAP_HashLittle(k.data(), size, 0) & (h->bucket_count - 1); };
    auto chunks = [&] {
        uint32_t n = 0;
        for (uint32_t g = 0; g < h->bucket_count >> h->group_shift; g++)
            for (void *c = h->groups[g].chunks; c; memcpy(&c, c, sizeof(c)))
                n++;
        return n;
    };
    std::set<std::string> keys;
    uint32_t next_n = 0, after_first = 0;
    for (int round = 0; round < 3; round++) {
        while (keys.size() < 200) {
            std::string k = key_of(next_n++);
            uint8_t v[21] = {};
            memcpy(v, k.data() + 3, 4);
            ASSERT_EQ(UMAP_UpdateElem(map, k.data(), v, UMAP_NOEXIST), 0);
            keys.insert(k);
        }
        int i = 0;
        for (auto it = keys.begin(); it != keys.end();)
            if (i++ % 5 < 3) {
                ASSERT_EQ(UMAP_DeleteElem(map, it->data()), 0);
                it = keys.erase(it);
            } else {
                ++it;
            }
        std::vector<std::string> got;
        std::string cur, next(size, '\0');
        const void *from = nullptr;
        while (got.size() <= keys.size() && UMAP_GetNextKey(map, from, next.data()) == 0) {
            if (!got.empty()) {
                EXPECT_LE(bucket_of(got.back()), bucket_of(next)) << "round " << round;
            }
            got.push_back(next);
            cur = next;
            from = cur.data();
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, std::vector<std::string>(keys.begin(), keys.end())) << "round " << round;
        for (const std::string &k : keys) {
            const uint8_t *v = (const uint8_t *)UMAP_LookupElem(map, k.data());
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(memcmp(v, k.data() + 3, 4), 0);
        }
#ifdef ZAV_TEST_HOOKS
        // The deleted elements are released (a tick after their removal).
        zt_umap_wait_released();
        ASSERT_EQ(UMAP_TestRetiredPending(), 0u);
        if (round == 0)
            after_first = chunks();
        else
            EXPECT_EQ(chunks(), after_first) << "round " << round;
#else
        (void)chunks;
        (void)after_first;
#endif
    }
    for (const std::string &k : keys)
        ASSERT_EQ(UMAP_DeleteElem(map, k.data()), 0);
    UMAP_Close(map);
    RcuEngine_Sync();
}

#ifdef ZAV_TEST_HOOKS
// Elements released in one group of buckets serve the next inserts there
// first; a group keeps only a few of them, so that the rest serve inserts
// into any other group instead of new chunks. A map of 1024 elements has
// 4 groups of 256 buckets and chunks of 64 elements.
TEST(UmapPercpuHash, ReleasedElementsServeEveryGroup)
{
    struct {
        const char *name;
        uint32_t from, to;  // the groups the keys were deleted from and are inserted into
    } cases[] = {
        {"the same group", 1, 1},
        {"another group", 1, 2},
    };
    const uint32_t n = 192;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pc_map m(1024, 4, 8);
        ASSERT_NE(m.map, nullptr);
        umap_percpu_hash *h = m.h();
        ASSERT_EQ(h->bucket_count, 1024u);
        ASSERT_EQ(h->bucket_count >> h->group_shift, 4u);
        ASSERT_EQ(h->chunk_elems, 64u);
        auto keys_of = [&](uint32_t group) {
            std::vector<uint32_t> keys;
            for (uint32_t k = 0; keys.size() < n; k++)
                if (m.bucket_of(k) >> h->group_shift == group)
                    keys.push_back(k);
            return keys;
        };
        auto made = [&] {  // the elements of the groups' chunks
            uint32_t total = 0;
            for (uint32_t g = 0; g < 4; g++)
                for (void *c = h->groups[g].chunks; c; memcpy(&c, c, sizeof(c)))
                    total += h->chunk_elems;
            return total;
        };
        std::vector<uint32_t> from = keys_of(c.from), to = keys_of(c.to);
        for (uint32_t k : from) {
            uint64_t v = k;
            ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0);
        }
        uint32_t before = made();
        for (uint32_t k : from)
            ASSERT_EQ(UMAP_DeleteElem(m.map, &k), 0);
        zt_umap_wait_released();
        ASSERT_EQ(UMAP_TestRetiredPending(), 0u);
        EXPECT_EQ(h->groups[c.from].kept, UMAP_PERCPU_GROUP_KEEP);
        for (uint32_t k : to) {
            uint64_t v = k + 1;
            ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0);
        }
        // Another group makes at most one chunk for what the first one kept
        // back (it would make three with the first one keeping them all).
        EXPECT_LE(made(), before + h->chunk_elems);
        if (c.from == c.to) {
            EXPECT_EQ(made(), before);
        }
        std::vector<uint32_t> got = walk(m.map);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, to);
        for (uint32_t k : to)
            EXPECT_EQ(value_at(m.map, k), k + 1u);
    }
}
#endif
