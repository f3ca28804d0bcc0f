// Helper ids and tables: ranges, registration, stubs, anchor offsets, the
// static rows and the context save/restore pair; then the helpers themselves.
#include "engines/bpf_helper_utl.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/mtimer_zq.h"
#include "base/vclock_utl.h"
#include "tests/support/zt.h"

static uint64_t P(const void *p) { return (uint64_t)(uintptr_t)p; }

// Calls the table entry of an id as native code and the interpreter do.
static uint64_t call_id(uint32_t id, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                        uint64_t a5 = 0)
{
    yav_helper_fn fn = yav_get_helper(id, nullptr);
    EXPECT_NE(fn, nullptr) << "id " << id;
    return fn ? fn(a1, a2, a3, a4, a5) : 0xDEAD;
}

static uint64_t h_seven(uint64_t a, uint64_t b, uint64_t, uint64_t, uint64_t) { return 7 + a + b; }
static uint64_t h_eight(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 8; }

// ---- ids and tables ----

// The filled rows of the two static tables, written out from the id list
// (the two ids whose implementations are not in this build are absent).
static const std::set<uint32_t> base_ids = {1, 2, 3, 4, 6, 7, 8, 14, 15, 93, 94, 105, 106, 165};
static const std::set<uint32_t> sys_ids = {
    1000001, 1000002, 1000003, 1000004, 1000005, 1000006, 1000007, 1000008, 1000009, 1000010, 1000011,
    1000012, 1000013, 1000014, 1000050, 1000051, 1000052, 1000053, 1000054, 1000055, 1000056, 1000057,
    1000058, 1000059, 1000060, 1000061, 1000062, 1000063, 1000064, 1000065, 1000066, 1000067, 1000068,
    1000069, 1000070, 1000071, 1000072, 1000073, 1000074, 1000075, 1000076, 1000077, 1000100, 1000101,
    1000102, 1000103, 1000104, 1000105, 1000108, 1000109, 1000110, 1000111, 1000112, 1000113, 1000114,
    1000115, 1000116, 1000117, 1000118, 1000119, 1000120, 1000200, 1000201, 1000202, 1000203, 1000204,
    1000205, 1000206, 1000207, 1000208, 1000209, 1000300, 1000301, 1000302, 1000402, 1000403, 1000404,
    1000405, 1000410, 1000411, 1000412, 1000450, 1000451, 1000452, 1000470, 1000480, 1000481, 1000490,
    1000491, 1000492, 1000493, 1000494, 1000495, 1000496, 1000497, 1000500, 1000501, 1000502, 1000503,
    1000504, 1000505, 1000506, 1000600, 1000601,
};

TEST(HelperTables, StaticRowsAreExactlyTheListedIds)
{
    std::set<uint32_t> base, sys, user;
    for (uint32_t i = 0; i < YAV_BASE_HELPER_COUNT; i++)
        if (yav_base_helpers[i])
            base.insert(i);
    for (uint32_t i = 0; i < YAV_SYS_HELPER_COUNT; i++)
        if (yav_sys_helpers[i])
            sys.insert(YAV_SYS_HELPER_BASE + i);
    for (uint32_t i = 0; i < YAV_USER_HELPER_COUNT; i++)
        if (yav_user_helpers[i])
            user.insert(YAV_USER_HELPER_BASE + i);
    EXPECT_EQ(base, base_ids);
    EXPECT_EQ(sys, sys_ids);
    EXPECT_TRUE(user.empty());
    // Rows that share an implementation share the entry.
    EXPECT_EQ(yav_sys_helpers[1], yav_sys_helpers[3]);
    EXPECT_EQ(yav_sys_helpers[500], yav_base_helpers[1]);
    EXPECT_EQ(yav_sys_helpers[505], yav_base_helpers[2]);
}

TEST(HelperTables, LookupByRange)
{
    uint64_t prog2[2] = {2, P((void *)h_seven)};
    uint64_t prog1[2] = {1, P((void *)h_seven)};
    // The count is the low 32 bits of word 0 only.
    uint64_t prog_hi[3] = {(1ull << 32) | 3, 0, P((void *)h_eight)};
    struct {
        uint32_t id;
        const uint64_t *table;
        yav_helper_fn want;
    } cases[] = {
        {0, nullptr, nullptr},
        {1, nullptr, yav_base_helpers[1]},
        {1023, nullptr, yav_base_helpers[1023]},
        {1024, nullptr, nullptr},
        {999999, nullptr, nullptr},
        {1000000, nullptr, nullptr},
        {1000008, nullptr, yav_sys_helpers[8]},
        {1001023, nullptr, yav_sys_helpers[1023]},
        {1001024, nullptr, nullptr},
        {2000000, nullptr, yav_user_helpers[0]},
        {2000256, nullptr, nullptr},
        {3000000, prog2, nullptr},
        {3000001, prog1, nullptr},
        {3000001, prog2, h_seven},
        {3000001, nullptr, nullptr},
        {3000002, prog2, nullptr},
        {3000002, prog_hi, h_eight},
        {3000003, prog_hi, nullptr},
        {4000000, prog2, nullptr},
        {0xFFFFFFFFu, prog2, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(yav_get_helper(c.id, c.table), c.want) << "id " << c.id;
}

TEST(HelperTables, RegistrationAndStubs)
{
    ErrCode_Clear();
    EXPECT_EQ(yav_set_helper(2000255, h_seven), 0);
    EXPECT_EQ(yav_get_helper(2000255, nullptr), h_seven);
    EXPECT_EQ(call_id(2000255, 1, 2), 10u);

    EXPECT_EQ(yav_set_helper(2000256, h_seven), -13);
    EXPECT_EQ(ErrCode_GetCode(), -13);
    EXPECT_STREQ(ErrCode_GetFileName(), "bpf_helper_utl");
    EXPECT_EQ(yav_set_helper(3000001, h_seven), -13);
    EXPECT_EQ(yav_set_helper(1024, h_seven), -13);
    EXPECT_EQ(yav_get_helper(1024, nullptr), nullptr);

    // The special values store the stubs.
    EXPECT_EQ(yav_set_helper(2000000, nullptr), 0);
    EXPECT_EQ(yav_get_helper(2000000, nullptr), _yav_ret_0);
    EXPECT_EQ(yav_set_helper(2000001, (yav_helper_fn)(uintptr_t)1), 0);
    EXPECT_EQ(call_id(2000001, 5, 6, 7, 8, 9), 1u);
    EXPECT_EQ(yav_set_helper(2000002, (yav_helper_fn)UINTPTR_MAX), 0);
    EXPECT_EQ(call_id(2000002), UINT64_MAX);

    // Base and sys entries can be replaced too, and put back.
    yav_helper_fn old = yav_get_helper(1000013, nullptr);
    EXPECT_EQ(yav_set_helper(1000013, h_eight), 0);
    EXPECT_EQ(call_id(1000013), 8u);
    EXPECT_EQ(yav_set_helper(1000013, old), 0);
    EXPECT_EQ(call_id(1000013), sizeof(void *));
    EXPECT_EQ(yav_set_helper(1023, h_eight), 0);
    EXPECT_EQ(yav_get_helper(1023, nullptr), h_eight);
    yav_base_helpers[1023] = nullptr;

    // Registration through the sys helpers themselves, as a program does it.
    EXPECT_EQ(call_id(1000492, 2000003, P((void *)h_seven)), 0u);
    EXPECT_EQ(call_id(1000493, 2000003, 0), P((void *)h_seven));
    EXPECT_EQ(call_id(1000492, 3000001, P((void *)h_seven)), (uint64_t)-13);
    for (uint32_t id = 2000000; id <= 2000255; id++)
        yav_user_helpers[id - 2000000] = nullptr;
}

TEST(HelperTables, AnchorOffsets)
{
    EXPECT_EQ(yav_get_helper_offset(0, nullptr), 0u);
    EXPECT_EQ(yav_get_helper_offset(1000000, nullptr), 0u);
    uint64_t prog[2] = {2, P((void *)h_seven)};
    for (uint32_t id : {1u, 165u, 1000008u, 1000601u, 3000001u}) {
        uint32_t off = yav_get_helper_offset(id, prog);
        ASSERT_NE(off, 0u) << id;
        uintptr_t target = (uintptr_t)&yav_helper_anchor + (uintptr_t)(intptr_t)(int32_t)off;
        EXPECT_EQ(target, (uintptr_t)yav_get_helper(id, prog)) << id;
    }

    // Every helper call of the code gets its offset; calls between functions
    // stay; an id without a helper fails the walk.
    bpf_insn code[4] = {};
    code[0].code = 0x85;
    code[0].imm = 1000011;
    code[1].code = 0x85;
    code[1].src_reg = 1;
    code[1].imm = 2;
    code[2].code = 0x85;
    code[2].imm = 3000001;
    code[3].code = 0x95;
    ASSERT_EQ(yav_fixup_ext_calls(code, sizeof code, prog), 0);
    EXPECT_EQ((uint32_t)code[0].imm, yav_get_helper_offset(1000011, nullptr));
    EXPECT_EQ(code[1].imm, 2);
    EXPECT_EQ((uint32_t)code[2].imm, yav_get_helper_offset(3000001, prog));
    code[0].imm = 1000000;
    zt_capture_begin();
    EXPECT_EQ(yav_fixup_ext_calls(code, sizeof code, prog), -7);
    zt_capture_end();
}

// A call of a system-library row goes through an adapter: results of int
// functions come back sign-extended to 64 bits.
TEST(HelperTables, SystemLibraryRowsCallTheLibrary)
{
    uint64_t p = call_id(1000001, 32);
    ASSERT_NE(p, 0u);
    memset((void *)(uintptr_t)p, 0xAB, 32);
    p = call_id(1000005, p, 64);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(((uint8_t *)(uintptr_t)p)[31], 0xAB);
    call_id(1000002, p);

    EXPECT_EQ(call_id(1000207, (uint64_t)-1), (uint64_t)-1);  // close(-1)
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(call_id(1000206, (uint64_t)sv[0], P("hi"), 2, 0), 2u);  // send
    char buf[4] = {};
    EXPECT_EQ(call_id(1000205, (uint64_t)sv[1], P(buf), sizeof buf, 0), 2u);  // recv
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(call_id(1000207, (uint64_t)sv[0]), 0u);
    EXPECT_EQ(call_id(1000207, (uint64_t)sv[1]), 0u);

    // The upper half of an int argument is not read.
    EXPECT_EQ(call_id(1000101, P("/"), 0xFFFFFFFF00000000ull | F_OK), 0u);  // access
    EXPECT_EQ(call_id(1000108, P("ZAV_NO_SUCH_VARIABLE_SET")), 0u);       // getenv
}

// ---- context save and restore ----

static uint64_t ctx_buf[YAV_CONTEXT_WORDS];

[[noreturn]] static void __attribute__((noinline)) jump_back_from_deep(int depth, uint64_t value)
{
    volatile char pad[64];
    pad[0] = (char)depth;
    if (depth > 0)
        jump_back_from_deep(depth - 1, value + (uint64_t)pad[0] - (uint64_t)depth);
    else
        _yav_restore_context(ctx_buf, value);
}

// The save's result the second time, after a jump back from frames deeper
// down; passes counts the returns from the save.
static uint64_t __attribute__((noinline)) save_and_jump(uint64_t value, int *passes_out)
{
    volatile int passes = 0;
    uint64_t r = _yav_save_context(ctx_buf);
    passes = passes + 1;
    if (passes == 1) {
        EXPECT_EQ(r, 0u);
        jump_back_from_deep(3, value);
    }
    *passes_out = passes;
    return r;
}

TEST(HelperContext, RestoreReturnsFromSaveAgain)
{
    const uint64_t values[] = {0, 5, 0x100000000ull};
    for (uint64_t value : values) {
        int passes = 0;
        EXPECT_EQ(save_and_jump(value, &passes), value == 0 ? 1 : value);
        EXPECT_EQ(passes, 2);
    }
}

TEST(HelperContext, ThroughTheSysEntries)
{
    volatile int passes = 0;
    yav_helper_fn save = yav_get_helper(1000403, nullptr);
    yav_helper_fn restore = yav_get_helper(1000404, nullptr);
    uint64_t r = save(P(ctx_buf), 0, 0, 0, 0);
    passes = passes + 1;
    if (passes == 1)
        restore(P(ctx_buf), 9, 0, 0, 0);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(r, 9u);
}
