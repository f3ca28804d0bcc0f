#include "base/hash_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// An element: the node first, then the key. The key is its own hash, so a
// test decides the bucket of every element.
struct elem {
    hash_node node;
    uint32_t key;
    int val;
};

elem *E(hash_node *n)
{
    return reinterpret_cast<elem *>(n);
}

uint32_t key_index(const void *p, const hash_table *)
{
    return static_cast<const elem *>(p)->key;
}

int key_cmp(const void *key, const hash_node *node, void *)
{
    uint32_t a = static_cast<const elem *>(key)->key;
    uint32_t b = reinterpret_cast<const elem *>(node)->key;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Order by val, for the dictionary walk: keys and order differ.
int val_cmp(const void *key, const hash_node *node, void *)
{
    int a = static_cast<const elem *>(key)->val;
    int b = reinterpret_cast<const elem *>(node)->val;
    return a < b ? -1 : a > b ? 1 : 0;
}

// A memory-operations record that logs what it does and can refuse the
// n-th allocation.
struct ops_log {
    std::vector<std::string> ev;
    int fail_at = -1;
    int allocs = 0;
};
ops_log *g_log;

void *log_alloc(uint32_t size, const char *file, int)
{
    int k = g_log->allocs++;
    g_log->ev.push_back("alloc " + std::to_string(size) + " " + file);
    if (k == g_log->fail_at)
        return nullptr;
    return malloc(size);
}

void log_free(void *p)
{
    g_log->ev.push_back("free");
    free(p);
}

std::vector<uint32_t> bucket_keys(const hash_table *t, uint32_t b)
{
    std::vector<uint32_t> keys;
    for (hash_node *n = t->buckets[b]; n; n = n->next)
        keys.push_back(E(n)->key);
    return keys;
}

// Every link agrees with its neighbour: pprev points at the link that points
// at the node, and the count matches the chains.
void expect_consistent(const hash_table *t)
{
    uint32_t total = 0;
    for (uint32_t b = 0; b <= t->mask; b++) {
        hash_node **link = &t->buckets[b];
        for (hash_node *n = *link; n; n = n->next) {
            EXPECT_EQ(n->pprev, link) << "key " << E(n)->key;
            EXPECT_EQ(n->hash & t->mask, b);
            link = &n->next;
            total++;
        }
    }
    EXPECT_EQ(total, HASH_Count(t));
}

} // namespace

TEST(Hash, CreateSizesAndRefusals)
{
    hash_table *t = HASH_Create(nullptr, 8, key_index);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask, 7u);
    EXPECT_EQ(HASH_Count(t), 0u);
    EXPECT_EQ(t->ops, nullptr);
    for (uint32_t b = 0; b < 8; b++)
        EXPECT_EQ(t->buckets[b], nullptr);
    elem e = {};
    e.key = 13;
    HASH_Add(t, &e.node);
    EXPECT_EQ(e.node.hash, 13u);
    EXPECT_EQ(t->buckets[5], &e.node);
    EXPECT_EQ(HASH_Count(t), 1u);
    HASH_Del(t, &e.node);
    HASH_Destroy(t);

    t = HASH_Create(nullptr, 1, key_index);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask, 0u);
    HASH_Destroy(t);

    // Not a power of two, or an array larger than a 32-bit size: nothing is
    // allocated and the error is recorded.
    ops_log log;
    g_log = &log;
    const mem_ops ops = {log_alloc, log_free, nullptr};
    for (uint32_t n : {0u, 3u, 6u, 1000u, 0x80000000u}) {
        ErrCode_Clear();
        EXPECT_EQ(HASH_Create(&ops, n, key_index), nullptr) << n;
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BAD_PARAM) << n;
    }
    EXPECT_TRUE(log.ev.empty());

    hash_table own = {};
    hash_node *arr[4] = {};
    EXPECT_EQ(HASH_Init(&own, arr, 3, key_index), nullptr);
    EXPECT_EQ(own.buckets, nullptr);
    arr[2] = &e.node; // stale content is cleared
    EXPECT_EQ(HASH_Init(&own, arr, 4, key_index), arr);
    EXPECT_EQ(own.mask, 3u);
    EXPECT_EQ(arr[2], nullptr);
}

TEST(Hash, MemoryOperations)
{
    ops_log log;
    g_log = &log;
    const mem_ops ops = {log_alloc, log_free, nullptr};
    const std::string rec = std::to_string(sizeof(hash_table));
    const std::string arr = std::to_string(16 * sizeof(hash_node *));

    hash_table *t = HASH_Create(&ops, 16, key_index);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ops, &ops);
    HASH_Destroy(t);
    std::vector<std::string> want = {"alloc " + rec + " hash_utl_create", "alloc " + arr + " hash_utl_create",
                                     "free", "free"};
    EXPECT_EQ(log.ev, want);

    // The bucket array is refused: the record goes back through the same
    // operations.
    log = {};
    log.fail_at = 1;
    ErrCode_Clear();
    EXPECT_EQ(HASH_Create(&ops, 16, key_index), nullptr);
    want = {"alloc " + rec + " hash_utl_create", "alloc " + arr + " hash_utl_create", "free"};
    EXPECT_EQ(log.ev, want);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);

    log = {};
    log.fail_at = 0;
    EXPECT_EQ(HASH_Create(&ops, 16, key_index), nullptr);
    EXPECT_EQ(log.ev.size(), 1u);

    // A record without slots means the default allocator.
    const mem_ops none = {};
    t = HASH_Create(&none, 2, key_index);
    ASSERT_NE(t, nullptr);
    HASH_Destroy(t);
#ifdef ZAV_TEST_HOOKS
    for (long k = 0; k < 2; k++) {
        MEM_TestFailAfter(k);
        EXPECT_EQ(HASH_Create(nullptr, 4, key_index), nullptr) << k;
        MEM_TestFailAfter(-1);
    }
#endif
}

TEST(Hash, AddFindDelete)
{
    hash_table *t = HASH_Create(nullptr, 4, key_index);
    ASSERT_NE(t, nullptr);
    // Keys 1, 5, 9 share bucket 1; 2 is alone in bucket 2.
    elem e[4] = {};
    const uint32_t keys[4] = {1, 5, 9, 2};
    for (int i = 0; i < 4; i++) {
        e[i].key = keys[i];
        e[i].val = i;
        HASH_Add(t, &e[i].node);
    }
    EXPECT_EQ(HASH_Count(t), 4u);
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{9, 5, 1})); // newest first
    expect_consistent(t);

    for (int i = 0; i < 4; i++) {
        elem probe = {};
        probe.key = keys[i];
        EXPECT_EQ(HASH_Find(t, key_cmp, &probe, nullptr), &e[i].node) << keys[i];
    }
    elem probe = {};
    probe.key = 13; // bucket 1, absent
    EXPECT_EQ(HASH_Find(t, key_cmp, &probe, nullptr), nullptr);
    probe.key = 5;
    EXPECT_EQ(HASH_FindWithIndex(t, 5, key_cmp, &probe, nullptr), &e[1].node);
    // The stored hash must match, not only the bucket.
    EXPECT_EQ(HASH_FindWithIndex(t, 13, key_cmp, &probe, nullptr), nullptr);
    auto times_four = [](const void *key, void *) -> uint32_t { return static_cast<const elem *>(key)->key * 4 + 1; };
    // A hash function that disagrees with the stored hashes finds nothing...
    EXPECT_EQ(HASH_FindByFunc(t, key_cmp, times_four, &probe, nullptr), nullptr);
    auto same = [](const void *key, void *user) -> uint32_t {
        *static_cast<int *>(user) += 1;
        return static_cast<const elem *>(key)->key;
    };
    // ... one that agrees finds, and gets the user value.
    int calls = 0;
    EXPECT_EQ(HASH_FindByFunc(t, key_cmp, same, &probe, &calls), &e[1].node);
    EXPECT_EQ(calls, 1);

    // Delete the head: its successor becomes the head and the deleted node's
    // own links stay.
    HASH_Del(t, &e[2].node);
    EXPECT_EQ(t->buckets[1], &e[1].node);
    EXPECT_EQ(e[2].node.next, &e[1].node);
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{5, 1}));
    expect_consistent(t);
    // Delete the tail, then the last node, then the single node of bucket 2.
    HASH_Del(t, &e[0].node);
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{5}));
    expect_consistent(t);
    HASH_Del(t, &e[1].node);
    HASH_Del(t, &e[3].node);
    EXPECT_EQ(HASH_Count(t), 0u);
    expect_consistent(t);
    probe.key = 5;
    EXPECT_EQ(HASH_Find(t, key_cmp, &probe, nullptr), nullptr);

    // A middle node: its neighbours are joined.
    for (int i = 0; i < 3; i++)
        HASH_Add(t, &e[i].node);
    HASH_Del(t, &e[1].node);
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{9, 1}));
    expect_consistent(t);
    HASH_Add(t, &e[1].node); // a deleted node can be added again
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{5, 9, 1}));
    expect_consistent(t);
    HASH_DelAll(t, [](hash_table *, hash_node *, void *) { return 0; }, nullptr);
    HASH_Destroy(t);
}

TEST(Hash, DelAllAndWalk)
{
    hash_table *t = HASH_Create(nullptr, 4, key_index);
    ASSERT_NE(t, nullptr);
    elem e[5] = {};
    const uint32_t keys[5] = {3, 1, 5, 7, 0};
    for (int i = 0; i < 5; i++) {
        e[i].key = keys[i];
        HASH_Add(t, &e[i].node);
    }
    // Buckets in index order, each chain from its head.
    const std::vector<uint32_t> order = {0, 5, 1, 7, 3};

    struct seen {
        std::vector<uint32_t> keys;
        int stop_after = -1;
    };
    auto record = [](hash_table *, hash_node *n, void *u) {
        seen *s = static_cast<seen *>(u);
        s->keys.push_back(E(n)->key);
        return static_cast<int>(s->keys.size()) == s->stop_after ? -7 : 0;
    };
    seen s;
    EXPECT_EQ(HASH_Walk(t, record, &s), 0);
    EXPECT_EQ(s.keys, order);
    s = {};
    s.stop_after = 2;
    EXPECT_EQ(HASH_Walk(t, record, &s), -7);
    EXPECT_EQ(s.keys, (std::vector<uint32_t>{0, 5}));

    // A walk may remove the node it is given.
    auto drop_odd_bucket = [](hash_table *tab, hash_node *n, void *) {
        if (E(n)->key & 1 && E(n)->key != 3)
            HASH_Del(tab, n);
        return 0;
    };
    EXPECT_EQ(HASH_Walk(t, drop_odd_bucket, nullptr), 0);
    EXPECT_EQ(HASH_Count(t), 2u);
    expect_consistent(t);
    HASH_Add(t, &e[1].node);
    HASH_Add(t, &e[2].node);
    HASH_Add(t, &e[3].node);

    // Without a function: the chains stay, only the count is cleared.
    HASH_DelAll(t, nullptr, nullptr);
    EXPECT_EQ(HASH_Count(t), 0u);
    EXPECT_EQ(bucket_keys(t, 1), (std::vector<uint32_t>{5, 1}));
    t->count = 5;

    // With a function: each node is already unlinked when it is handed over
    // and may be freed there.
    struct handed {
        std::vector<uint32_t> keys;
        bool linked = false;
    } h;
    auto take = [](hash_table *tab, hash_node *n, void *u) {
        handed *hd = static_cast<handed *>(u);
        hd->keys.push_back(E(n)->key);
        for (uint32_t b = 0; b <= tab->mask; b++)
            for (hash_node *m = tab->buckets[b]; m; m = m->next)
                hd->linked |= m == n;
        n->next = reinterpret_cast<hash_node *>(0x1); // the walk must not read it again
        return 0;
    };
    HASH_DelAll(t, take, &h);
    EXPECT_EQ(h.keys, order);
    EXPECT_FALSE(h.linked);
    EXPECT_EQ(HASH_Count(t), 0u);
    for (uint32_t b = 0; b <= t->mask; b++)
        EXPECT_EQ(t->buckets[b], nullptr);
    // Nothing happens on an empty table.
    HASH_DelAll(t, take, &h);
    EXPECT_EQ(h.keys.size(), 5u);
    HASH_Destroy(t);
}

TEST(Hash, GetNextVisitsEveryNodeOnce)
{
    hash_table *t = HASH_Create(nullptr, 8, key_index);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(HASH_GetNext(t, nullptr), nullptr);
    elem e[6] = {};
    const uint32_t keys[6] = {6, 14, 1, 3, 11, 22};
    for (int i = 0; i < 6; i++)
        e[i].key = keys[i];
    for (int i = 0; i < 5; i++)
        HASH_Add(t, &e[i].node);
    // A node added with an index of its own: bucket 0, though the index
    // function says 6. The walk goes by the bucket it is in.
    HASH_AddWithIndex(t, &e[5].node, 8);

    std::vector<uint32_t> got;
    for (hash_node *n = HASH_GetNext(t, nullptr); n && got.size() < 20; n = HASH_GetNext(t, n))
        got.push_back(E(n)->key);
    EXPECT_EQ(got, (std::vector<uint32_t>{22, 1, 11, 3, 14, 6}));
    HASH_DelAll(t, nullptr, nullptr);
    HASH_Destroy(t);
}

TEST(Hash, GetNextDictOrdersByComparison)
{
    hash_table *t = HASH_Create(nullptr, 4, key_index);
    ASSERT_NE(t, nullptr);
    elem probe = {};
    EXPECT_EQ(HASH_GetNextDict(t, val_cmp, nullptr, nullptr), nullptr);
    // Values in scattered buckets; two nodes share the value 20.
    elem e[5] = {};
    const uint32_t keys[5] = {3, 0, 2, 5, 1};
    const int vals[5] = {40, 20, 10, 30, 20};
    for (int i = 0; i < 5; i++) {
        e[i].key = keys[i];
        e[i].val = vals[i];
        HASH_Add(t, &e[i].node);
    }
    EXPECT_EQ(HASH_GetNextDict(t, val_cmp, nullptr, nullptr), &e[2].node);
    // Walking by the previous result visits every value in order; of the
    // two equal nodes the one found first (bucket 0) is taken.
    std::vector<int> walk;
    for (hash_node *n = HASH_GetNextDict(t, val_cmp, nullptr, nullptr); n && walk.size() < 10;
         n = HASH_GetNextDict(t, val_cmp, n, nullptr))
        walk.push_back(E(n)->val);
    EXPECT_EQ(walk, (std::vector<int>{10, 20, 30, 40}));
    probe.val = 10;
    EXPECT_EQ(HASH_GetNextDict(t, val_cmp, &probe, nullptr), &e[1].node);
    struct {
        int key;
        int want; // -1: none
    } rows[] = {{0, 10}, {15, 20}, {20, 30}, {35, 40}, {40, -1}, {99, -1}};
    for (auto &r : rows) {
        probe.val = r.key;
        hash_node *n = HASH_GetNextDict(t, val_cmp, &probe, nullptr);
        EXPECT_EQ(n ? E(n)->val : -1, r.want) << r.key;
    }
    HASH_DelAll(t, nullptr, nullptr);
    HASH_Destroy(t);
}

TEST(Hash, IterNextByAddressWithinBucket)
{
    hash_table *t = HASH_Create(nullptr, 2, key_index);
    ASSERT_NE(t, nullptr);
    hash_cursor c = {0, nullptr};
    EXPECT_EQ(HASH_IterNext(t, &c), nullptr);
    EXPECT_EQ(c.bucket, 2u);

    // Three nodes in bucket 1, added so that the chain order is not the
    // address order.
    elem e[4] = {};
    for (int i : {1, 0, 2}) {
        e[i].key = 1 + 2 * i;
        HASH_Add(t, &e[i].node);
    }
    c = {0, nullptr};
    std::vector<elem *> got;
    for (hash_node *n; got.size() < 10 && (n = HASH_IterNext(t, &c));)
        got.push_back(E(n));
    EXPECT_EQ(got, (std::vector<elem *>{&e[0], &e[1], &e[2]}));
    EXPECT_EQ(c.bucket, t->mask + 1);
    EXPECT_EQ(c.last, nullptr);
    EXPECT_EQ(HASH_IterNext(t, &c), nullptr);

    // Changes between calls: the node returned last is removed and one at a
    // lower address is added; the walk neither repeats nor loses the rest.
    HASH_Del(t, &e[0].node);
    c = {0, nullptr};
    EXPECT_EQ(HASH_IterNext(t, &c), &e[1].node);
    HASH_Del(t, &e[1].node);
    HASH_Add(t, &e[0].node);
    e[3].key = 0;
    HASH_Add(t, &e[3].node); // bucket 0, already passed
    EXPECT_EQ(HASH_IterNext(t, &c), &e[2].node);
    EXPECT_EQ(HASH_IterNext(t, &c), nullptr);
    HASH_DelAll(t, nullptr, nullptr);
    HASH_Destroy(t);
}

// One writer adds and removes elements while readers search; removed
// elements stay allocated until the readers have stopped, as a deferred
// release would keep them. Readers must always find the permanent elements
// with their own values and never a half-built node.
TEST(Hash, ReadersBesideOneWriter)
{
    hash_table *t = HASH_Create(nullptr, 16, key_index);
    ASSERT_NE(t, nullptr);
    const uint32_t kPermanent = 16;
    std::vector<elem> fixed(kPermanent);
    for (uint32_t i = 0; i < kPermanent; i++) {
        fixed[i].key = i * 3;
        fixed[i].val = static_cast<int>(i * 3);
        HASH_Add(t, &fixed[i].node);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        while (!stop.load()) {
            for (uint32_t i = 0; i < kPermanent; i++) {
                elem probe = {};
                probe.key = i * 3;
                hash_node *n = HASH_Find(t, key_cmp, &probe, nullptr);
                if (!n || E(n)->val != static_cast<int>(i * 3))
                    bad++;
            }
            for (uint32_t k = 1000; k < 1064; k++) {
                elem probe = {};
                probe.key = k;
                hash_node *n = HASH_Find(t, key_cmp, &probe, nullptr);
                if (n && E(n)->val != static_cast<int>(k))
                    bad++;
            }
        }
    };
    std::thread r1(reader), r2(reader);
    std::vector<elem *> removed;
    std::vector<elem *> live;
    for (int round = 0; round < 200; round++) {
        for (uint32_t k = 1000; k < 1064; k++) {
            elem *e = new elem();
            e->key = k;
            e->val = static_cast<int>(k);
            HASH_Add(t, &e->node);
            live.push_back(e);
        }
        for (elem *e : live) {
            HASH_Del(t, &e->node);
            removed.push_back(e);
        }
        live.clear();
    }
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(HASH_Count(t), kPermanent);
    expect_consistent(t);
    for (elem *e : removed)
        delete e;
    HASH_DelAll(t, nullptr, nullptr);
    HASH_Destroy(t);
}
