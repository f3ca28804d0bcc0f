#include "engines/umap_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "engines/umap_utl.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"

namespace {

umap_def array_def(uint32_t max_elem, uint32_t size_value, uint32_t size_key = 4)
{
    return umap_def{UMAP_TYPE_ARRAY, size_key, size_value, max_elem, 0};
}

// A map created for one test and closed at its end.
struct array_map {
    umap_header *map;
    array_map(uint32_t max_elem, uint32_t size_value)
    {
        umap_def d = array_def(max_elem, size_value);
        map = UMAP_Create(&d, "arr");
    }
    ~array_map() { UMAP_Close(map); }
    uint8_t *values() const { return (uint8_t *)map + UMAP_ARRAY_VALUES_OFF; }
};

}  // namespace

TEST(UmapArray, CreateRefusesBadDefinitions)
{
    struct {
        const char *what;
        umap_def def;
    } rows[] = {
        {"key of 8 bytes", array_def(4, 8, 8)},
        {"key of 0 bytes", array_def(4, 8, 0)},
        {"no entries", array_def(0, 8)},
        {"entries times value size beyond 32 bits", array_def(0x10000, 0x10000)},
        {"block size beyond 32 bits", array_def(1, 0xFFFFFFF0u)},
    };
    for (auto &r : rows) {
        umap_header *m = UMAP_Create(&r.def, "bad");
        EXPECT_EQ(m, nullptr) << r.what;
        if (m)
            UMAP_Close(m);
    }
}

TEST(UmapArray, CreateGivesZeroedValuesAndHeader)
{
    umap_def d = array_def(5, 12);
    d.flags = 0x40;
    umap_header *m = UMAP_Create(&d, "counters");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->guard_word, 0u);
    EXPECT_STREQ(m->name, "counters");
    EXPECT_EQ(m->refcount, 1);
    EXPECT_EQ(m->type, 2u);
    EXPECT_EQ(m->size_key, 4u);
    EXPECT_EQ(m->size_value, 12u);
    EXPECT_EQ(m->max_elem, 5u);
    EXPECT_EQ(m->flags, 0x40u);
    EXPECT_EQ(((umap_array *)m)->lock, 0u);
    // Lock word, spare bytes and values: all zero up to the block's end.
    const uint8_t *v = (const uint8_t *)m + UMAP_ARRAY_VALUES_OFF - UMAP_ARRAY_SPARE;
    for (uint32_t i = 0; i < UMAP_ARRAY_SPARE + 5 * 16; i++)
        ASSERT_EQ(v[i], 0) << "byte " << i;
    UMAP_Close(m);
}

#ifdef ZAV_TEST_HOOKS
TEST(UmapArray, CreateWithoutMemoryGivesEmpty)
{
    umap_def d = array_def(4, 4);
    MEM_TestFailAfter(0);
    umap_header *m = UMAP_Create(&d, "x");
    MEM_TestFailAfter(-1);
    EXPECT_EQ(m, nullptr);
}
#endif

TEST(UmapArray, LookupIsBoundedByTheEntries)
{
    array_map a(4, 3);
    ASSERT_NE(a.map, nullptr);
    struct {
        uint32_t index;
        long off;  // -1: no element
    } rows[] = {{0, 0}, {1, 8}, {3, 24}, {4, -1}, {0x80000000u, -1}, {0xFFFFFFFFu, -1}};
    for (auto &r : rows) {
        void *p = UMAP_LookupElem(a.map, &r.index);
        if (r.off < 0)
            EXPECT_EQ(p, nullptr) << r.index;
        else
            EXPECT_EQ(p, a.values() + r.off) << r.index;
    }
    EXPECT_EQ(UMAP_LookupElem(a.map, nullptr), nullptr);

    // The key is read wherever it lies.
    uint8_t raw[8] = {0xEE, 2, 0, 0, 0};
    EXPECT_EQ(UMAP_LookupElem(a.map, raw + 1), a.values() + 16);
}

TEST(UmapArray, UpdateFlagsAndBounds)
{
    array_map a(4, 3);
    ASSERT_NE(a.map, nullptr);
    const uint8_t val[3] = {0xA1, 0xB2, 0xC3};
    struct {
        uint32_t index;
        uint64_t flags;
        int result;
    } rows[] = {
        {0, UMAP_NOEXIST, -17},  // elements always exist
        {2, UMAP_NOEXIST, -17},
        {4, UMAP_NOEXIST, -7},   // as the kernel: the index before the flags
        {0xFFFFFFFFu, UMAP_NOEXIST, -7},
        {4, UMAP_ANY, -7},
        {0xFFFFFFFFu, UMAP_EXIST, -7},
        {1, UMAP_EXIST, 0},
        {2, UMAP_ANY, 0},
        // Flags the kernel refuses (BPF_F_LOCK = 4 among them) are refused
        // before the index is looked at, not taken as a plain update.
        {3, 3, -22},
        {3, 4, -22},
        {3, 7, -22},
        {9, 0x100000001ull, -22},
        {3, UMAP_EXIST, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(UMAP_UpdateElem(a.map, &r.index, val, r.flags), r.result) << r.index << " flags " << r.flags;

    // Exactly size_value bytes per element, 8 bytes apart, nothing around
    // them.
    const uint8_t want[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0,
                              0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(a.values(), want, sizeof(want)), 0);
    for (uint32_t i = 1; i <= UMAP_ARRAY_SPARE; i++)
        EXPECT_EQ(*(a.values() - i), 0) << "spare byte " << i << " in front of the values";
    EXPECT_EQ(((umap_array *)a.map)->lock, 0u) << "the lock is released";

    uint32_t one = 1;
    EXPECT_EQ(UMAP_UpdateElem(a.map, nullptr, val, 0), -22);
    EXPECT_EQ(UMAP_UpdateElem(a.map, &one, nullptr, 0), -22);
}

TEST(UmapArray, DeleteIsNeverAllowed)
{
    array_map a(4, 8);
    ASSERT_NE(a.map, nullptr);
    uint32_t rows[] = {0, 3, 4, 0xFFFFFFFFu};
    for (uint32_t k : rows)
        EXPECT_EQ(UMAP_DeleteElem(a.map, &k), -22) << k;
    EXPECT_EQ(UMAP_DeleteElem(a.map, nullptr), -22);
}

TEST(UmapArray, GetNextKey)
{
    array_map a(3, 8);
    ASSERT_NE(a.map, nullptr);
    struct {
        bool has_key;
        uint32_t key;
        int result;
        uint32_t next;
    } rows[] = {
        {false, 0, 0, 0},           // no key: the first index
        {true, 0, 0, 1},
        {true, 1, 0, 2},
        {true, 2, -1, 0},           // the last index has no successor
        {true, 7, -1, 0},
        {true, 0xFFFFFFFFu, 0, 0},  // wraps to the first index
    };
    for (auto &r : rows) {
        uint32_t next = 0xDEADBEEF;
        int rc = UMAP_GetNextKey(a.map, r.has_key ? &r.key : nullptr, &next);
        EXPECT_EQ(rc, r.result) << r.key;
        EXPECT_EQ(next, rc == 0 ? r.next : 0xDEADBEEF) << r.key;
    }
    uint32_t k = 0;
    EXPECT_EQ(UMAP_GetNextKey(a.map, &k, nullptr), -1);

    // A walk from no key visits every index once.
    std::vector<uint32_t> seen;
    uint32_t cur, nk;
    const void *key = nullptr;
    while (UMAP_GetNextKey(a.map, key, &nk) == 0 && seen.size() < 10) {
        seen.push_back(nk);
        cur = nk;
        key = &cur;
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(UmapArray, DirectValue)
{
    array_map a(4, 3);
    ASSERT_NE(a.map, nullptr);
    const uint64_t start = (uint64_t)(uintptr_t)a.values();
    for (uint32_t off : {0u, 5u, 12u, 31u}) {  // the room of 4 values 8 bytes apart
        uint64_t word = 0;
        EXPECT_EQ(UMAP_DirectValue(a.map, &word, off), 0) << off;
        EXPECT_EQ(word, start) << "the start of the values, not start + " << off;
    }
    struct {
        uint32_t off;
        const char *msg;
    } bad[] = {{32, "off=32, max_elem=4, size_value=3"}, {0x7FFFFFFF, "off=2147483647, max_elem=4, size_value=3"}};
    for (auto &b : bad) {
        uint64_t word = 77;
        zt_capture_begin();
        int rc = UMAP_DirectValue(a.map, &word, b.off);
        zt_captured c = zt_capture_end();
        EXPECT_EQ(rc, -7);
        EXPECT_EQ(c.out, b.msg);
        EXPECT_EQ(word, 77u);
    }
    EXPECT_EQ(UMAP_DirectValue(a.map, nullptr, 0), -22);

    // An unaligned word is written whole.
    uint8_t raw[16] = {};
    EXPECT_EQ(UMAP_DirectValue(a.map, (uint64_t *)(raw + 3), 0), 0);
    uint64_t got;
    memcpy(&got, raw + 3, 8);
    EXPECT_EQ(got, start);
}

// Every value starts on an 8-byte boundary whatever its size, the values
// lying the size rounded up to 8 apart as in the kernel's arrays, so 64-bit
// loads and atomics on them are aligned (the block itself is malloc-aligned).
TEST(UmapArray, ValuesStartAligned)
{
    for (uint32_t size_value : {1u, 3u, 4u, 8u, 12u, 16u, 20u}) {
        array_map a(3, size_value);
        ASSERT_NE(a.map, nullptr);
        uint32_t k = 0;
        uintptr_t first = (uintptr_t)UMAP_LookupElem(a.map, &k);
        EXPECT_EQ(first % 8, 0u) << "value size " << size_value;
        const uintptr_t stride = (size_value + 7) / 8 * 8;
        for (k = 1; k < 3; k++)
            EXPECT_EQ((uintptr_t)UMAP_LookupElem(a.map, &k), first + k * stride) << "value size " << size_value;
        uint64_t word = 0;
        ASSERT_EQ(UMAP_DirectValue(a.map, &word, 0), 0);
        EXPECT_EQ(word, (uint64_t)first) << "value size " << size_value;
        // The lock word and the spare bytes lie in front of the values.
        EXPECT_LE((uintptr_t)&((umap_array *)a.map)->lock + sizeof(uint32_t) + UMAP_ARRAY_SPARE, first);
    }
}

// The usual counter program, interpreted: an atomic 64-bit add of 1 to an
// element reached by a lookup, and to global data reached through the
// direct value; the new value is returned.
TEST(UmapArray, CounterProgramCountsInTheInterpreter)
{
    array_map a(4, 8);
    ASSERT_NE(a.map, nullptr);
    uint64_t data = 0;
    ASSERT_EQ(UMAP_DirectValue(a.map, &data, 8), 0);
    struct {
        const char *what;
        std::vector<bpf_insn> insns;
        uint32_t index;  // the element counted
    } rows[] = {
        {"lookup",
         {BPF_ST(BPF_W, 10, -4, 2), BPF_MOV64_X(2, 10), BPF_ALU64_K(BPF_ADD, 2, -4), BPF_CALL_HELPER(1),
          BPF_JMP_K(BPF_JEQ, 0, 0, 4), BPF_MOV64_K(1, 1), BPF_ATOMIC(BPF_DW, 0, 1, 0, BPF_A_ADD),
          BPF_LDX(BPF_DW, 0, 0, 0), BPF_EXIT(), BPF_MOV64_K(0, -1), BPF_EXIT()},
         2},
        {"direct value",
         {BPF_LD64(2, data), BPF_MOV64_K(1, 1), BPF_ATOMIC(BPF_DW, 2, 1, 8, BPF_A_ADD), BPF_LDX(BPF_DW, 0, 2, 8),
          BPF_EXIT()},
         1},
    };
    for (auto &r : rows) {
        for (uint64_t want = 1; want <= 3; want++) {
            vm_run_ctx ctx = {};
            ctx.begin = r.insns.data();
            ctx.end = r.insns.data() + r.insns.size();
            ctx.entry = r.insns.data();
            bpf_vm vm = {0, nullptr};
            vm_run_args args = {(uint64_t)(uintptr_t)a.map, 0, 0, 0, 0, 0};
            ASSERT_EQ(VIMBO_VM_Run(&vm, &ctx, &args), 0) << r.what;
            EXPECT_EQ(args.ret, want) << r.what;
        }
        uint64_t v;
        memcpy(&v, a.values() + 8 * r.index, 8);
        EXPECT_EQ(v, 3u) << r.what;
    }
}
