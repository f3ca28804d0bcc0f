/*
 * Tests the map front end: the type-name table, which types UMAP_Create accepts, how map names are
 * stored, the fixed answers of element operations on a missing or unsupported map, the guard word,
 * the agent's create and close slots, and the spin lock. Maps come from UMAP_Create and are
 * released with UMAP_Close. Headers built on the stack check that close leaves an unsupported map
 * untouched.
 */
#include "engines/umap_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/vimbo_agent.h"

TEST(UmapFront, TypeNames)
{
    // Indexed by type number: types 0 to 6 have names, and 7 and above give null.
    const char *names[] = {"unspec", "hash", "array", "prog_array", "perf_event_array", "percpu_hash", "percpu_array"};
    for (uint32_t t = 0; t < 7; t++)
        EXPECT_STREQ(UMAP_GetTypeName(t), names[t]) << t;
    EXPECT_EQ(UMAP_GetTypeName(7), nullptr);
    EXPECT_EQ(UMAP_GetTypeName(0xFFFFFFFFu), nullptr);
}

TEST(UmapFront, TypesWithoutOperationsAreNotCreated)
{
    EXPECT_EQ(UMAP_Create(nullptr, "x"), nullptr);
    // Types 0, 3, 4 and 6 have names but are still refused, as are 7 and 0xFFFFFFFF.
    for (uint32_t t : {0u, 3u, 4u, 6u, 7u, 0xFFFFFFFFu}) {
        umap_def d = {t, 4, 8, 16, 0};
        umap_header *m = UMAP_Create(&d, "x");
        EXPECT_EQ(m, nullptr) << "type " << t;
        if (m)
            UMAP_Close(m);
    }
}

TEST(UmapFront, NameIsBoundedAndOptional)
{
    umap_def d = {UMAP_TYPE_ARRAY, 4, 4, 2, 0};
    const std::string long_name(200, 'n');
    struct {
        const char *given;
        std::string want;
    } rows[] = {
        {nullptr, ""},
        {"", ""},
        {"events", "events"},
        {long_name.c_str(), std::string(127, 'n')},
    };
    for (auto &r : rows) {
        umap_header *m = UMAP_Create(&d, r.given);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->name), r.want);
        UMAP_Close(m);
    }
}

// Element operations on a missing map, a type without operations and a type
// outside the table: each has its fixed answer, and close leaves such a
// header alone (it lies on the stack here: a free would be caught).
TEST(UmapFront, ElementOperationsWithoutAMapOrOperations)
{
    uint32_t key = 0, next = 0;
    uint64_t word = 0, value = 0;
    EXPECT_EQ(UMAP_LookupElem(nullptr, &key), nullptr);
    // Each operation has its own failure value: null for lookup, -22 for delete and update, and -1
    // for get-next-key.
    EXPECT_EQ(UMAP_DeleteElem(nullptr, &key), -22);
    EXPECT_EQ(UMAP_UpdateElem(nullptr, &key, &value, 0), -22);
    EXPECT_EQ(UMAP_GetNextKey(nullptr, &key, &next), -1);
    UMAP_Close(nullptr);

    ErrCode_Clear();
    EXPECT_EQ(UMAP_DirectValue(nullptr, &word, 0), -1);
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "umap_utl");
    // Kept so the loop can check that unsupported types are reported from a different statement
    // than a null map.
    const uint32_t null_line = ErrCode_GetLine();

    std::vector<uint32_t> lines;
    // Type 9 lies outside the type table; the other four are in the table but have no operations.
    for (uint32_t t : {0u, 3u, 4u, 6u, 9u}) {
        umap_header h;
        memset(&h, 0, sizeof(h));
        h.type = t;
        h.refcount = 1;
        h.size_key = 4;
        h.max_elem = 4;
        EXPECT_EQ(UMAP_LookupElem(&h, &key), nullptr) << t;
        EXPECT_EQ(UMAP_DeleteElem(&h, &key), -22) << t;
        EXPECT_EQ(UMAP_UpdateElem(&h, &key, &value, 0), -22) << t;
        EXPECT_EQ(UMAP_GetNextKey(&h, nullptr, &next), -1) << t;
        ErrCode_Clear();
        EXPECT_EQ(UMAP_DirectValue(&h, &word, 0), -1) << t;
        EXPECT_EQ(ErrCode_GetCode(), -1) << t;
        EXPECT_STREQ(ErrCode_GetFileName(), "umap_utl") << t;
        lines.push_back(ErrCode_GetLine());
        UMAP_Close(&h);
        // Refcount still 1 shows close neither released nor decremented the stack header.
        EXPECT_EQ(h.refcount, 1) << "type " << t << " is left alone";
    }
    for (uint32_t l : lines)
        EXPECT_EQ(l, lines[0]) << "one reporting statement for every type without operations";
    EXPECT_NE(lines[0], null_line) << "a missing map is reported from its own statement";
}

TEST(UmapFront, GuardWordKeepsTheMapFromCloseAndIteration)
{
    umap_def d = {UMAP_TYPE_ARRAY, 4, 8, 3, 0};
    umap_header *m = UMAP_Create(&d, "guarded");
    ASSERT_NE(m, nullptr);
    // A nonzero guard word makes get-next-key fail without writing next, and makes close a no-op.
    m->guard_word = 1;
    uint32_t next = 9;
    EXPECT_EQ(UMAP_GetNextKey(m, nullptr, &next), -1);
    EXPECT_EQ(next, 9u);
    UMAP_Close(m);
    EXPECT_EQ(m->refcount, 1) << "a guarded map is not released";

    // The other operations still work on a guarded map.
    uint32_t k = 1;
    uint64_t v = 0x1122334455667788ull;
    EXPECT_EQ(UMAP_UpdateElem(m, &k, &v, 0), 0);
    EXPECT_EQ(memcmp(UMAP_LookupElem(m, &k), &v, 8), 0);

    m->guard_word = 0;
    // With the guard cleared, iterating from a null key yields array index 0.
    EXPECT_EQ(UMAP_GetNextKey(m, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    UMAP_Close(m);  // frees it; the leak checker of the native build sees a miss
}

TEST(UmapFront, AgentSlotsReachCreateAndClose)
{
    umap_def d = {UMAP_TYPE_ARRAY, 4, 16, 2, 0};
    umap_header *m = VIMBO_AgentMapCreate(&d, "agent");
    ASSERT_NE(m, nullptr) << "the start-up constructor fills slot 2";
    EXPECT_STREQ(m->name, "agent");
    // Type 2 is UMAP_TYPE_ARRAY, the type the definition asked for.
    EXPECT_EQ(m->type, 2u);
    VIMBO_AgentMapClose(m);  // slot 3: the leak checker sees it freed
}

TEST(UmapFront, SpinLockExcludes)
{
    uint32_t lock = 0;
    uint64_t counter = 0;
    const int threads = 4, rounds = 20000;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                UMAP_SpinLock(&lock);
                // This read-modify-write is not atomic, so any overlap between threads would lose
                // increments and leave the total below 4 × 20000 = 80000.
                counter = counter + 1;
                UMAP_SpinUnlock(&lock);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, (uint64_t)threads * rounds);
    // After the last unlock the lock word is back to 0.
    EXPECT_EQ(lock, 0u);
}
