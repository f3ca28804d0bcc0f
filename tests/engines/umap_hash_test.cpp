#include "engines/umap_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"
#include "engines/umap_utl.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt_lock_watch.h"
#include "tests/support/zt_umap.h"

namespace {

umap_def hash_def(uint32_t max_elem, uint32_t size_key, uint32_t size_value)
{
    return umap_def{UMAP_TYPE_HASH, size_key, size_value, max_elem, 0};
}

// A map created for one test; closed, and its releases run, at the end.
struct hash_map : zt_umap {
    hash_map(uint32_t max_elem, uint32_t size_key, uint32_t size_value)
        : zt_umap(hash_def(max_elem, size_key, size_value), "h")
    {
    }
    umap_hash *h() const { return (umap_hash *)map; }
};

// A 4-byte key whose byte order under memcmp is the numeric order of n.
struct be_key {
    uint8_t b[4];
};
be_key key_of(uint32_t n)
{
    return be_key{{(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}};
}
uint32_t num_of(const be_key &k)
{
    return (uint32_t)k.b[0] << 24 | (uint32_t)k.b[1] << 16 | (uint32_t)k.b[2] << 8 | k.b[3];
}

uint64_t value_at(umap_header *m, const void *key)
{
    return zt_umap_u64(m, key);
}

}  // namespace

TEST(UmapHash, HashLittleKnownValues)
{
    const char *text = "Four score and seven years ago";
    EXPECT_EQ(UMAP_HashLittle("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(UMAP_HashLittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    EXPECT_EQ(UMAP_HashLittle(text, 30, 0), 0x17770551u);
    EXPECT_EQ(UMAP_HashLittle(text, 30, 1), 0xcd628161u);

    // Word by word (aligned key, length a multiple of 4) and byte by byte
    // (the same bytes one address further) agree for every length.
    alignas(4) uint8_t aligned[40];
    uint8_t shifted[41];
    for (int i = 0; i < 40; i++)
        aligned[i] = shifted[i + 1] = (uint8_t)(i * 37 + 11);
    for (uint32_t len = 0; len <= 40; len++)
        EXPECT_EQ(UMAP_HashLittle(aligned, len, 0), UMAP_HashLittle(shifted + 1, len, 0)) << "length " << len;
}

TEST(UmapHash, BucketCount)
{
    struct {
        uint32_t n, want;
    } rows[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}, {0x40000001u, 0x80000000u}, {0x80000000u, 0x80000000u}};
    for (auto &r : rows)
        EXPECT_EQ(UMAP_RoundUpPow2(r.n), r.want) << r.n;

    for (auto &r : {std::pair<uint32_t, uint32_t>{5, 8}, {1, 1}, {64, 64}}) {
        hash_map m(r.first, 4, 8);
        ASSERT_NE(m.map, nullptr);
        EXPECT_EQ(m.h()->bucket_count, r.second) << r.first;
    }
}

TEST(UmapHash, CreateRefusesBadDefinitions)
{
    struct {
        const char *what;
        umap_def def;
    } rows[] = {
        {"no entries", hash_def(0, 4, 8)},
        {"key of 0 bytes", hash_def(4, 0, 8)},
        {"more entries than 32-bit bucket counts reach", hash_def(0x80000001u, 4, 8)},
    };
    for (auto &r : rows) {
        umap_header *m = UMAP_Create(&r.def, "bad");
        EXPECT_EQ(m, nullptr) << r.what;
        if (m)
            UMAP_Close(m);
    }
}

#ifdef ZAV_TEST_HOOKS
TEST(UmapHash, OutOfMemory)
{
    // Creation: the record, its bucket array.
    for (long n = 0; n < 2; n++) {
        umap_def d = hash_def(4, 4, 8);
        MEM_TestFailAfter(n);
        umap_header *m = UMAP_Create(&d, "x");
        MEM_TestFailAfter(-1);
        EXPECT_EQ(m, nullptr) << "allocation " << n;
        if (m)
            UMAP_Close(m);
    }

    // Update: one allocation, a chunk of elements with their key and value
    // copies (one element a chunk, with values this large); the map is
    // unchanged.
    hash_map m(4, 4, 4096);
    ASSERT_NE(m.map, nullptr);
    ASSERT_EQ(m.h()->chunk_elems, 1u);
    be_key k1 = key_of(1), k2 = key_of(2);
    std::vector<uint64_t> one(512), two(512);
    one[0] = 1;
    two[0] = 2;
    ASSERT_EQ(UMAP_UpdateElem(m.map, &k1, one.data(), UMAP_ANY), 0);
    for (long n = 0; n < 1; n++) {
        MEM_TestFailAfter(n);
        int rc_new = UMAP_UpdateElem(m.map, &k2, two.data(), UMAP_ANY);
        MEM_TestFailAfter(n);
        int rc_old = UMAP_UpdateElem(m.map, &k1, two.data(), UMAP_ANY);
        MEM_TestFailAfter(-1);
        EXPECT_EQ(rc_new, -12) << "allocation " << n;
        EXPECT_EQ(rc_old, -12) << "allocation " << n;
        EXPECT_EQ(UMAP_LookupElem(m.map, &k2), nullptr);
        EXPECT_EQ(value_at(m.map, &k1), 1u);
        EXPECT_EQ(m.h()->count, 1u);
    }
    for (uint32_t i = 0; i < m.h()->bucket_count; i++)
        EXPECT_EQ(m.h()->buckets[i].lock, 0u) << "the lock is released on failure";
}
#endif

#ifdef ZAV_TEST_HOOKS
// Allocations and releases happen outside the bucket's spin lock: in every
// kind of update and deletion the lock word is 0 whenever memory is taken
// or given back (the watch runs on the updating thread). One bucket, so one
// lock word.
TEST(UmapHash, NoAllocationUnderTheLock)
{
    hash_map m(1, 4, 8);
    ASSERT_NE(m.map, nullptr);
    ASSERT_EQ(m.h()->bucket_count, 1u);
    zt_lock_watch w = {&m.h()->buckets[0].lock, 0, 0};
    be_key k1 = key_of(1), k2 = key_of(2);
    uint64_t v = 7;
    struct {
        const char *what;
        const be_key *key;
        uint64_t flags;
        bool del;
        int result;
    } rows[] = {
        {"new element", &k1, UMAP_ANY, false, 0},
        {"replacement", &k1, UMAP_EXIST, false, 0},
        {"only create, element there", &k1, UMAP_NOEXIST, false, -17},
        {"only replace, no element", &k2, UMAP_EXIST, false, -2},
        {"delete", &k1, 0, true, 0},
        {"delete, no element", &k1, 0, true, -2},
    };
    for (auto &r : rows)
        zt_expect_unlocked_allocs(&w, r.what, r.result, [&] {
            return r.del ? UMAP_DeleteElem(m.map, r.key) : UMAP_UpdateElem(m.map, r.key, &v, r.flags);
        });
    // Out of memory (a map with no free element yet): the flags are still
    // checked first.
    hash_map fresh(1, 4, 8);
    ASSERT_NE(fresh.map, nullptr);
    MEM_TestFailAfter(0);
    EXPECT_EQ(UMAP_UpdateElem(fresh.map, &k2, &v, UMAP_EXIST), -2);
    MEM_TestFailAfter(0);
    EXPECT_EQ(UMAP_UpdateElem(fresh.map, &k2, &v, UMAP_ANY), -12);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(UMAP_LookupElem(fresh.map, &k2), nullptr);
}

namespace {
void count_call(void *user)
{
    ++*(int *)user;
}
}  // namespace

// A steady load of replacements takes no new memory: a replaced element
// comes back to its map once released, and the next updates take it (the
// watch counts the updating thread's allocations). The map's memory stays
// until the last release of its elements has run, after its close.
TEST(UmapHash, ReplacementsReuseReleasedElements)
{
    umap_def d = hash_def(4, 4, 8);
    umap_header *m = UMAP_Create(&d, "reuse");
    ASSERT_NE(m, nullptr);
    be_key k = key_of(5);
    uint64_t v = 0;
    ASSERT_EQ(UMAP_UpdateElem(m, &k, &v, UMAP_ANY), 0);
    const int rounds = 3, per = 40;
    int allocs[rounds] = {};
    for (int r = 0; r < rounds; r++) {
        MEM_TestWatch(count_call, &allocs[r]);
        for (int i = 0; i < per; i++) {
            v = (uint64_t)(r * per + i);
            ASSERT_EQ(UMAP_UpdateElem(m, &k, &v, UMAP_ANY), 0);
        }
        MEM_TestWatch(nullptr, nullptr);
        ASSERT_EQ(value_at(m, &k), v);
        // Every replaced element released: back in the map.
        ASSERT_TRUE(zt_umap_wait_released());
    }
    EXPECT_GT(allocs[0], 0) << "the first replacements take new elements";
    for (int r = 1; r < rounds; r++)
        EXPECT_EQ(allocs[r], 0) << "round " << r << " reuses what was released";

    // Closed with releases in flight: they run after the close and give
    // their elements back to the map, which goes with the last of them.
    for (int i = 0; i < per; i++)
        ASSERT_EQ(UMAP_UpdateElem(m, &k, &v, UMAP_ANY), 0);
    UMAP_Close(m);
    EXPECT_TRUE(zt_umap_wait_released());
}
#endif

TEST(UmapHash, UpdateFlagsLookupAndDelete)
{
    hash_map m(4, 4, 8);
    ASSERT_NE(m.map, nullptr);
    be_key k = key_of(7), other = key_of(8);
    struct {
        uint64_t value, flags;
        int result;
        uint64_t after;  // ~0: no element
    } steps[] = {
        {10, UMAP_EXIST, -2, ~0ull},  // nothing to replace
        {11, UMAP_NOEXIST, 0, 11},
        {12, UMAP_NOEXIST, -17, 11},
        {13, UMAP_EXIST, 0, 13},
        {14, UMAP_ANY, 0, 14},
        {15, 3, -22, 14},             // flags the kernel refuses leave the element
        {16, 4, -22, 14},             // BPF_F_LOCK: the values hold no lock
        {17, 0x100000000ull, -22, 14},
    };
    for (auto &s : steps) {
        EXPECT_EQ(UMAP_UpdateElem(m.map, &k, &s.value, s.flags), s.result) << s.value;
        EXPECT_EQ(value_at(m.map, &k), s.after) << s.value;
    }
    EXPECT_EQ(m.h()->count, 1u) << "replacing keeps one element";
    uint64_t locked = 20;
    EXPECT_EQ(UMAP_UpdateElem(m.map, &other, &locked, 4), -22) << "a locked update creates nothing either";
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
    EXPECT_EQ(m.h()->count, 0u);

    // The map keeps copies: the caller's key and value may change afterwards.
    uint8_t key[4] = {1, 2, 3, 4};
    uint64_t val = 99;
    ASSERT_EQ(UMAP_UpdateElem(m.map, key, &val, 0), 0);
    memset(key, 0, 4);
    val = 0;
    uint8_t again[4] = {1, 2, 3, 4};
    EXPECT_EQ(value_at(m.map, again), 99u);
    EXPECT_EQ(UMAP_LookupElem(m.map, key), nullptr);
}

// The limit itself, with both map types: umap_threads_test.
TEST(UmapHash, BucketsFollowMaxElemAndHoldIt)
{
    hash_map m(300, 4, 8);
    ASSERT_NE(m.map, nullptr);
    EXPECT_EQ(m.h()->bucket_count, 512u);
    for (uint32_t i = 0; i < 300; i++) {
        be_key k = key_of(i * 7919);
        uint64_t v = i;
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, UMAP_NOEXIST), 0) << i;
    }
    for (uint32_t i = 0; i < 300; i++) {
        be_key k = key_of(i * 7919);
        ASSERT_EQ(value_at(m.map, &k), i) << i;
    }
    EXPECT_EQ(m.h()->count, 300u);
    be_key more = key_of(1);
    uint64_t v = 1;
    EXPECT_EQ(UMAP_UpdateElem(m.map, &more, &v, UMAP_ANY), -7);
    EXPECT_EQ(m.h()->count, 300u);
}

// A value pointer taken before a replacement or deletion keeps its old bytes
// until the release runs; a read lock held across lookup and use keeps the
// release from running meanwhile.
TEST(UmapHash, RemovedValuesStayReadableUntilReleased)
{
    hash_map m(4, 4, 8);
    ASSERT_NE(m.map, nullptr);
    be_key k = key_of(3);
    uint64_t v1 = 0x1111, v2 = 0x2222;
    ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v1, 0), 0);

    uint32_t epoch = RcuEngine_ReadLock();
    const uint64_t *before = (const uint64_t *)UMAP_LookupElem(m.map, &k);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v2, UMAP_EXIST), 0);
    const uint64_t *after = (const uint64_t *)UMAP_LookupElem(m.map, &k);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before) << "the value pointer is replaced";
    EXPECT_EQ(*before, 0x1111u);
    EXPECT_EQ(*after, 0x2222u);

    ASSERT_EQ(UMAP_DeleteElem(m.map, &k), 0);
    EXPECT_EQ(UMAP_LookupElem(m.map, &k), nullptr);
    EXPECT_EQ(*after, 0x2222u) << "a deleted element stays readable";
    EXPECT_EQ(*before, 0x1111u);
    RcuEngine_ReadUnlock(epoch);
    RcuEngine_Sync();  // both releases run; the native build sees any miss
}

TEST(UmapHash, GetNextKeyWalksInByteOrder)
{
    hash_map m(8, 4, 8);
    ASSERT_NE(m.map, nullptr);
    be_key next;
    EXPECT_EQ(UMAP_GetNextKey(m.map, nullptr, &next), -1) << "an empty map";

    const uint32_t inserted[] = {500, 3, 0x01000000u, 77, 0xFFFFFFFFu, 256, 4};
    for (uint32_t n : inserted) {
        be_key k = key_of(n);
        uint64_t v = n;
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, &v, 0), 0);
    }
    std::vector<uint32_t> walk;
    const void *key = nullptr;
    be_key cur;
    while (UMAP_GetNextKey(m.map, key, &next) == 0 && walk.size() < 20) {
        walk.push_back(num_of(next));
        cur = next;
        key = &cur;
    }
    std::vector<uint32_t> sorted(std::begin(inserted), std::end(inserted));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(walk, sorted);

    struct {
        uint32_t from;
        int result;
        uint32_t next;
    } rows[] = {
        {0, 0, 3},             // not in the map: the smallest greater key
        {5, 0, 77},
        {78, 0, 256},
        {0x00FFFFFFu, 0, 0x01000000u},
        {0x01000000u, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, -1, 0},  // the largest key has no successor
    };
    for (auto &r : rows) {
        be_key from = key_of(r.from);
        be_key out = key_of(0xABABABAB);
        EXPECT_EQ(UMAP_GetNextKey(m.map, &from, &out), r.result) << r.from;
        if (r.result == 0) {
            EXPECT_EQ(num_of(out), r.next) << r.from;
        }
    }
    be_key from = key_of(3);
    EXPECT_EQ(UMAP_GetNextKey(m.map, &from, nullptr), -1);
}

// Walks after rounds of inserts and deletes give the keys in memcmp order,
// compared with a std::set of the keys, over key sizes and over key shapes
// that the sorting meets: bytes of every value, few values per byte (long
// shared prefixes), and bytes that hardly vary apart from the last.
TEST(UmapHash, WalksAfterChangesMatchAnOrderedSet)
{
    static const uint8_t few[] = {0x00, 0xFF, 0x80, 0x7F};
    struct shape {
        const char *name;
        uint32_t (*values)(uint32_t byte, uint32_t size);  // how many values the byte takes
    } shapes[] = {
        {"any bytes", [](uint32_t, uint32_t) { return 256u; }},
        {"shared prefixes", [](uint32_t j, uint32_t size) { return j + 2 < size ? 2u : 256u; }},
        {"steady middle", [](uint32_t j, uint32_t size) { return j == 0 ? 3u : j + 1 == size ? 256u : 1u; }},
        {"two values", [](uint32_t, uint32_t) { return 2u; }},
    };
    const uint32_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 24, 40};
    for (uint32_t size : sizes) {
        for (const shape &sh : shapes) {
            SCOPED_TRACE(std::string(sh.name) + ", key size " + std::to_string(size));
            uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
            auto next_rand = [&seed] {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                return (uint32_t)(seed >> 33);
            };
            auto make_key = [&] {
                std::string k(size, '\0');
                for (uint32_t j = 0; j < size; j++) {
                    uint32_t n = sh.values(j, size);
                    k[j] = (char)(n == 256 ? next_rand() & 0xFF : few[next_rand() % n]);
                }
                return k;
            };
            hash_map m(2048, size, 8);
            ASSERT_NE(m.map, nullptr);
            std::set<std::string> keys;
            auto check = [&](const char *when) {
                std::vector<std::string> walk;
                std::string cur, next(size, '\0');
                const void *from = nullptr;
                while (walk.size() <= keys.size() && UMAP_GetNextKey(m.map, from, next.data()) == 0) {
                    walk.push_back(next);
                    cur = next;
                    from = cur.data();
                }
                EXPECT_EQ(walk, std::vector<std::string>(keys.begin(), keys.end())) << when;
                for (int i = 0; i < 16; i++) {  // from keys that may be absent
                    std::string probe = make_key();
                    auto it = keys.upper_bound(probe);
                    int rc = UMAP_GetNextKey(m.map, probe.data(), next.data());
                    EXPECT_EQ(rc, it == keys.end() ? -1 : 0) << when;
                    if (rc == 0 && it != keys.end()) {
                        EXPECT_EQ(next, *it) << when;
                    }
                }
            };
            uint64_t v = 1;
            for (int round = 0; round < 3; round++) {
                for (int i = 0; i < 500; i++) {
                    std::string k = make_key();
                    ASSERT_EQ(UMAP_UpdateElem(m.map, k.data(), &v, 0), 0);
                    keys.insert(k);
                }
                check("after inserts");
                for (auto it = keys.begin(); it != keys.end();) {
                    if (next_rand() % 5 < 2) {
                        ASSERT_EQ(UMAP_DeleteElem(m.map, it->data()), 0);
                        it = keys.erase(it);
                    } else {
                        ++it;
                    }
                }
                check("after deletes");
            }
        }
    }
}

TEST(UmapHash, HasNoDirectValue)
{
    hash_map m(4, 4, 8);
    ASSERT_NE(m.map, nullptr);
    uint64_t word = 5;
    ErrCode_Clear();
    EXPECT_EQ(UMAP_DirectValue(m.map, &word, 0), -1);
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "umap_utl");
    EXPECT_EQ(word, 5u);
}

// Closing a map with elements queues their releases; they run at the next
// synchronisation (the native build's checkers see a double or missed free).
TEST(UmapHash, CloseReleasesEveryElement)
{
    umap_def d = hash_def(64, 6, 40);
    umap_header *m = UMAP_Create(&d, "closing");
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 50; i++) {
        uint8_t key[6] = {(uint8_t)i, 1, 2, 3, 4, 5};
        uint8_t val[40] = {(uint8_t)i};
        ASSERT_EQ(UMAP_UpdateElem(m, key, val, 0), 0);
    }
    uint8_t key[6] = {7, 1, 2, 3, 4, 5};
    uint8_t val[40] = {0xEE};
    ASSERT_EQ(UMAP_UpdateElem(m, key, val, 0), 0);  // one replaced element queued before
    UMAP_Close(m);
    RcuEngine_Sync();
}

// One writer replaces a value and adds and removes other keys while readers
// look it up without a lock: a reader always finds the key, and always one
// whole value.
TEST(UmapHash, LockFreeReadersSeeOldOrNewNeverNeither)
{
    hash_map m(32, 4, 64);
    ASSERT_NE(m.map, nullptr);
    be_key k = key_of(42);
    uint8_t val[64];
    memset(val, 0, sizeof(val));
    ASSERT_EQ(UMAP_UpdateElem(m.map, &k, val, 0), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> misses{0}, torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                uint32_t e = RcuEngine_ReadLock();
                const uint8_t *p = (const uint8_t *)UMAP_LookupElem(m.map, &k);
                if (!p)
                    misses++;
                else if (std::any_of(p, p + 64, [&](uint8_t b) { return b != p[0]; }))
                    torn++;
                RcuEngine_ReadUnlock(e);
            }
        });
    for (int i = 1; i <= 3000; i++) {
        memset(val, i & 0xFF, sizeof(val));
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, val, UMAP_EXIST), 0);
        be_key o = key_of(1000 + i % 16);
        if (i & 1)
            UMAP_UpdateElem(m.map, &o, val, 0);
        else
            UMAP_DeleteElem(m.map, &o);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

// Interpreted readers keep a value pointer from a lookup across a sleep
// while a writer replaces and deletes the elements and another thread
// syncs the engine as fast as it can. A program runs inside a read-side
// section, so no element it found is released under it: every value read
// is whole (a released one is freed memory, which the sanitizer reports
// and the allocator overwrites).
TEST(UmapHash, InterpretedReadersKeepWhatTheyFound)
{
    hash_map m(16, 4, 16);
    ASSERT_NE(m.map, nullptr);
    const uint32_t nkeys = 8;
    auto value_of = [](uint64_t x) { return std::array<uint64_t, 2>{x, ~x}; };
    for (uint32_t k = 0; k < nkeys; k++)
        ASSERT_EQ(UMAP_UpdateElem(m.map, &k, value_of(k).data(), 0), 0);
    // R1 the map, R2 the key: 1 when there is no element, else the two
    // words of the value xor-ed after a sleep (all ones when whole).
    const std::vector<bpf_insn> prog = {
        BPF_MOV64_X(6, 1),
        BPF_STX(BPF_W, 10, 2, -4),
        BPF_MOV64_X(2, 10),
        BPF_ALU64_K(BPF_ADD, 2, -4),
        BPF_CALL_HELPER(1),
        BPF_JMP_K(BPF_JEQ, 0, 0, 7),
        BPF_MOV64_X(8, 0),
        BPF_MOV64_K(1, 20),
        BPF_CALL_HELPER(1000104),  // usleep
        BPF_LDX(BPF_DW, 0, 8, 0),
        BPF_LDX(BPF_DW, 1, 8, 8),
        BPF_ALU64_X(BPF_XOR, 0, 1),
        BPF_EXIT(),
        BPF_MOV64_K(0, 1),
        BPF_EXIT(),
    };
    std::atomic<bool> stop{false};
    std::atomic<long> runs{0}, found{0}, bad{0}, syncs{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&, r] {
            bpf_vm vm = {0, nullptr};
            for (uint32_t i = r; !stop.load(); i++) {
                vm_run_ctx ctx = {};
                ctx.begin = ctx.entry = prog.data();
                ctx.end = prog.data() + prog.size();
                vm_run_args args = {(uint64_t)(uintptr_t)m.map, i % nkeys, 0, 0, 0, 0};
                if (VIMBO_VM_Run(&vm, &ctx, &args) != 0 || (args.ret != 1 && args.ret != UINT64_MAX))
                    bad++;
                found += args.ret == UINT64_MAX;
                runs++;
            }
        });
    threads.emplace_back([&] {
        for (uint64_t i = 0; !stop.load(); i++) {
            uint32_t k = (uint32_t)(i % nkeys);
            if (i % 3 == 2)
                UMAP_DeleteElem(m.map, &k);
            else
                UMAP_UpdateElem(m.map, &k, value_of(i).data(), 0);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            RcuEngine_Sync();
            syncs++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0) << "of " << runs.load() << " runs";
    EXPECT_GT(found.load(), 0);
    EXPECT_GT(syncs.load(), 0);
}

// A program that syncs the engine from inside its read-side section cannot
// wait for itself: the sync returns at once, reported, and the run goes on.
TEST(UmapHash, ProgramThatSyncsDoesNotWaitForItself)
{
    const std::vector<bpf_insn> prog = {BPF_CALL_HELPER(1000355), BPF_MOV64_K(0, 7), BPF_EXIT()};
    std::atomic<int> done{0};
    int rc = -100;
    vm_run_args args = {};
    std::thread t([&] {
        bpf_vm vm = {0, nullptr};
        vm_run_ctx ctx = {};
        ctx.begin = ctx.entry = prog.data();
        ctx.end = prog.data() + prog.size();
        ErrCode_Clear();
        rc = VIMBO_VM_Run(&vm, &ctx, &args);
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY);
        done = 1;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done.load()) {
        fprintf(stderr, "a program's sync waits for its own read-side section\n");
        _exit(1);
    }
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(args.ret, 7u);
}
