// Helper ids and tables: ranges, registration, stubs, anchor offsets, the
// static rows and the context save/restore pair; then the helpers themselves.
#include "engines/bpf_helper_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/local_info.h"
#include "base/rcu_engine.h"
#include "base/mtimer_zq.h"
#include "base/vclock_utl.h"
#include "base/zq_arch.h"
#include "engines/umap_utl.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_run.h"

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

// The filled rows of the two static tables, written out from the id list.
static const std::set<uint32_t> base_ids = {1, 2, 3, 4, 5, 6, 7, 8, 14, 15, 16, 93, 94, 105, 106, 165};
static const std::set<uint32_t> sys_ids = {
    1000001, 1000002, 1000003, 1000004, 1000005, 1000006, 1000007, 1000008, 1000009, 1000010, 1000011,
    1000012, 1000013, 1000014, 1000050, 1000051, 1000052, 1000053, 1000054, 1000055, 1000056, 1000057,
    1000058, 1000059, 1000060, 1000061, 1000062, 1000063, 1000064, 1000065, 1000066, 1000067, 1000068,
    1000069, 1000070, 1000071, 1000072, 1000073, 1000074, 1000075, 1000076, 1000077, 1000100, 1000101,
    1000102, 1000103, 1000104, 1000105, 1000108, 1000109, 1000110, 1000111, 1000112, 1000113, 1000114,
    1000115, 1000116, 1000117, 1000118, 1000119, 1000120, 1000200, 1000201, 1000202, 1000203, 1000204,
    1000205, 1000206, 1000207, 1000208, 1000209, 1000300, 1000301, 1000302, 1000352, 1000353,
    1000354, 1000355, 1000356, 1000402, 1000403, 1000404,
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
    bpf_insn code[4] = {BPF_CALL_HELPER(1000011), BPF_CALL_FUNC(2), BPF_CALL_HELPER(3000001), BPF_EXIT()};
    ASSERT_EQ(yav_fixup_ext_calls(code, sizeof code, prog), 0);
    EXPECT_EQ((uint32_t)code[0].imm, yav_get_helper_offset(1000011, nullptr));
    EXPECT_EQ(code[1].imm, 2);
    EXPECT_EQ((uint32_t)code[2].imm, yav_get_helper_offset(3000001, prog));
    code[0].imm = 1000000;
    zt_capture_begin();
    EXPECT_EQ(yav_fixup_ext_calls(code, sizeof code, prog), -7);
    zt_capture_end();
}

// A helper whose distance from the anchor does not fit the signed 32-bit
// immediate has no offset (0): the fix-up refuses the call, and the
// interpreter refuses an anchor-mode call with that offset instead of
// jumping to the truncated address. Where pointers have 32 bits every distance wraps
// around to the helper. The addresses are never called.
TEST(HelperTables, FarHelpersHaveNoAnchorOffset)
{
    const uintptr_t anchor = (uintptr_t)&yav_helper_anchor;
    const bool wide = sizeof(void *) == 8;
    struct {
        const char *what;
        int64_t delta;
        bool fits;
    } rows[] = {
        {"just below 2 GiB above", 0x7FFFFFF0ll, true},
        {"2 GiB below", -0x80000000ll, true},
        {"2 GiB above", 0x80000000ll, !wide},
        {"just over 2 GiB below", -0x80000010ll, !wide},
        {"4 GiB and a bit above (truncates to a near offset)", 0x100000040ll, !wide},
        {"4 GiB above (truncates to 0)", 0x100000000ll, !wide},
    };
    const uint32_t id = 2000200;
    for (const auto &r : rows) {
        if ((uintptr_t)r.delta == 0)
            continue;  // 32-bit: the anchor itself, which no helper is
        uintptr_t fn = anchor + (uintptr_t)r.delta;
        ASSERT_EQ(yav_set_helper(id, (yav_helper_fn)fn), 0);
        uint32_t off = yav_get_helper_offset(id, nullptr);
        bpf_insn code[2] = {BPF_CALL_HELPER(id), BPF_EXIT()};
        zt_capture_begin();
        int rc = yav_fixup_ext_calls(code, sizeof code, nullptr);
        zt_capture_end();
        if (r.fits) {
            EXPECT_EQ(rc, 0) << r.what;
            EXPECT_EQ(anchor + (uintptr_t)(intptr_t)(int32_t)off, fn) << r.what;
            continue;
        }
        EXPECT_EQ(off, 0u) << r.what;
        EXPECT_EQ(rc, -7) << r.what;
        if (off != 0)
            continue;  // a run would jump to the wrong address
        std::vector<bpf_insn> prog = {BPF_MOV64_K(0, 5), BPF_CALL_HELPER(off), BPF_EXIT()};
        vm_run_ctx ctx = {};
        ctx.begin = ctx.entry = prog.data();
        ctx.end = prog.data() + prog.size();
        ctx.flags = VM_F_ANCHOR;
        bpf_vm vm = {0, nullptr};
        vm_run_args args = {};
        // offset 0 names no helper: the run is refused
        EXPECT_EQ(VIMBO_VM_Run(&vm, &ctx, &args), ZQ_ERR_NOT_FOUND) << r.what;
        EXPECT_EQ(args.ret, 0u) << r.what;
    }
    yav_user_helpers[id - YAV_USER_HELPER_BASE] = nullptr;
}

// Which function a row holds, seen from what it does: each row is called
// as a program calls it, and its result (and the word it writes) is one
// that only the listed function gives; neighbouring rows differ.
TEST(HelperTables, SampleRowsHoldTheirFunctions)
{
    umap_def ad = {UMAP_TYPE_ARRAY, 4, 8, 4, 0};
    umap_def hd = {UMAP_TYPE_HASH, 4, 8, 4, 0};
    umap_header *arr = UMAP_Create(&ad, "rows_a");
    umap_header *hash = UMAP_Create(&hd, "rows_h");
    ASSERT_NE(arr, nullptr);
    ASSERT_NE(hash, nullptr);
    uint32_t k0 = 0, k1 = 1, k2 = 2, k3 = 3;
    uint64_t v = 0x5151AAAA, copy = 0, next = 0, spin = 0, unum = 0;
    int64_t num = 0;
    ASSERT_EQ(UMAP_UpdateElem(hash, &k1, &v, 0), 0);
    ASSERT_EQ(UMAP_UpdateElem(hash, &k2, &v, 0), 0);
    uint64_t *e1 = (uint64_t *)UMAP_LookupElem(arr, &k1), *e3 = (uint64_t *)UMAP_LookupElem(arr, &k3);
    struct {
        uint32_t id;
        const char *fn;
        uint64_t a1, a2, a3, a4;
        uint64_t want;
        const uint64_t *word;  // checked after the call, when set
        uint64_t word_want;
    } rows[] = {
        {1, "UMAP_LookupElem", P(arr), P(&k1), 0, 0, P(e1), nullptr, 0},
        {1000500, "UMAP_LookupElem", P(arr), P(&k3), 0, 0, P(e3), nullptr, 0},
        {1000504, "UMAP_LookupElem", P(arr), P(&k0), 0, 0, P(e1) - 8, nullptr, 0},
        {2, "UMAP_UpdateElem", P(arr), P(&k1), P(&v), 0, 0, e1, v},
        {1000501, "UMAP_UpdateElem", P(arr), P(&k3), P(&v), 1, (uint64_t)-17, e3, 0},
        {1000505, "UMAP_UpdateElem", P(arr), P(&k3), P(&v), 2, 0, e3, v},
        {3, "UMAP_DeleteElem", P(hash), P(&k1), 0, 0, 0, nullptr, 0},
        {1000502, "UMAP_DeleteElem", P(hash), P(&k1), 0, 0, (uint64_t)-2, nullptr, 0},
        {1000506, "UMAP_DeleteElem", P(hash), P(&k2), 0, 0, 0, nullptr, 0},
        {1000503, "UMAP_GetNextKey", P(arr), P(&k1), P(&next), 0, 0, &next, 2},
        {1000008, "_yav_memcpy", P(&copy), P(&v), 8, 0, 0, &copy, v},
        {1000009, "_yav_memcpy2", P(&copy), P(&k3), 4, 0, 0, &copy, (v & ~0xFFFFFFFFull) | 3},
        {1000011, "_yav_udiv64", 7, 2, 0, 0, 3, nullptr, 0},
        {1000012, "_yav_umod64", 7, 2, 0, 0, 1, nullptr, 0},
        {1000013, "_yav_word_size", 0, 0, 0, 0, sizeof(void *), nullptr, 0},
        {1000480, "_yav_set_global_slot", 3, 77, 0, 0, 0, nullptr, 0},
        {1000481, "_yav_get_global_slot", 3, 0, 0, 0, 77, nullptr, 0},
        {1000600, "_yav_set_user_ctx", P(&v), 0, 0, 0, P(&v), nullptr, 0},
        {1000601, "_yav_get_user_ctx", 0, 0, 0, 0, P(&v), nullptr, 0},
        {105, "_yav_strtol", P("-12x"), 5, 10, P(&num), 3, (const uint64_t *)&num, (uint64_t)-12},
        {106, "_yav_strtoul", P("-12x"), 5, 10, P(&unum), 3, &unum, (uint64_t)-12},
        {93, "_yav_spin_lock", P(&spin), 0, 0, 0, 0, &spin, 1},
        {94, "_yav_spin_unlock", P(&spin), 0, 0, 0, 0, &spin, 0},
        {1000491, "_yav_ret_true", 0, 0, 0, 0, 1, nullptr, 0},
        {1000104, "_yav_usleep", 0, 0, 0, 0, 0, nullptr, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(call_id(r.id, r.a1, r.a2, r.a3, r.a4), r.want) << r.id << " " << r.fn;
        if (r.word) {
            EXPECT_EQ(*r.word, r.word_want) << r.id << " " << r.fn;
        }
    }
    EXPECT_EQ(UMAP_LookupElem(hash, &k1), nullptr);
    EXPECT_EQ(UMAP_LookupElem(hash, &k2), nullptr);
    _yav_set_user_ctx(nullptr);
    UMAP_Close(arr);
    UMAP_Close(hash);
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
    // Only a refused restore (a save of another thread) comes back.
    fprintf(stderr, "the restore came back\n");
    abort();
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

// Every register the save keeps comes back: a probe loads a pattern into
// each, saves, overwrites them all, restores with value 1 and writes what
// it then finds to out (the frame pointer holds the stack pointer, which
// it also writes, so that a walk of frames meanwhile sees a sane chain).
// zt_ctx_probe (buf, out, save, restore) -> the save's second result.
extern "C" uint64_t zt_ctx_probe(uint64_t *buf, uint64_t *out, void *save, void *restore);

#if defined(__x86_64__)
// out: rbx, r12, r13, r14, r15, rbp, the stack pointer.
asm(R"(
    .pushsection .text
    .globl zt_ctx_probe
    .type zt_ctx_probe, @function
zt_ctx_probe:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    sub $40, %rsp
    mov %rdi, 0(%rsp)
    mov %rsi, 8(%rsp)
    mov %rdx, 16(%rsp)
    mov %rcx, 24(%rsp)
    movabs $0x0303030303030303, %rbx
    movabs $0x0c0c0c0c0c0c0c0c, %r12
    movabs $0x0d0d0d0d0d0d0d0d, %r13
    movabs $0x0e0e0e0e0e0e0e0e, %r14
    movabs $0x0f0f0f0f0f0f0f0f, %r15
    mov %rsp, %rbp
    mov 0(%rsp), %rdi
    call *16(%rsp)
    test %rax, %rax
    jnz 1f
    xor %ebx, %ebx
    xor %ebp, %ebp
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    xor %r15d, %r15d
    mov 0(%rsp), %rdi
    mov $1, %esi
    call *24(%rsp)
    ud2
1:
    mov 8(%rsp), %rdi
    mov %rbx, 0(%rdi)
    mov %r12, 8(%rdi)
    mov %r13, 16(%rdi)
    mov %r14, 24(%rdi)
    mov %r15, 32(%rdi)
    mov %rbp, 40(%rdi)
    mov %rsp, 48(%rdi)
    add $40, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
    .size zt_ctx_probe, .-zt_ctx_probe
    .popsection
)");
static const char *const ctx_names[] = {"rbx", "r12", "r13", "r14", "r15", "rbp"};
static const uint64_t ctx_patterns[] = {0x0303030303030303ull, 0x0c0c0c0c0c0c0c0cull, 0x0d0d0d0d0d0d0d0dull,
                                        0x0e0e0e0e0e0e0e0eull, 0x0f0f0f0f0f0f0f0full, 0};
#elif defined(__aarch64__)
// out: x18 to x28, x29, the stack pointer.
asm(R"(
    .pushsection .text
    .globl zt_ctx_probe
    .type zt_ctx_probe, %function
    .p2align 2
zt_ctx_probe:
    stp x29, x30, [sp, #-144]!
    stp x18, x19, [sp, #16]
    stp x20, x21, [sp, #32]
    stp x22, x23, [sp, #48]
    stp x24, x25, [sp, #64]
    stp x26, x27, [sp, #80]
    str x28, [sp, #96]
    stp x0, x1, [sp, #112]
    stp x2, x3, [sp, #128]
    ldr x18, =0x1818181818181818
    ldr x19, =0x1919191919191919
    ldr x20, =0x2020202020202020
    ldr x21, =0x2121212121212121
    ldr x22, =0x2222222222222222
    ldr x23, =0x2323232323232323
    ldr x24, =0x2424242424242424
    ldr x25, =0x2525252525252525
    ldr x26, =0x2626262626262626
    ldr x27, =0x2727272727272727
    ldr x28, =0x2828282828282828
    mov x29, sp
    ldr x0, [sp, #112]
    ldr x9, [sp, #128]
    blr x9
    cbnz x0, 1f
    mov x18, #0
    mov x19, #0
    mov x20, #0
    mov x21, #0
    mov x22, #0
    mov x23, #0
    mov x24, #0
    mov x25, #0
    mov x26, #0
    mov x27, #0
    mov x28, #0
    mov x29, #0
    ldr x0, [sp, #112]
    mov x1, #1
    ldr x9, [sp, #136]
    blr x9
    brk #0
1:
    ldr x9, [sp, #120]
    stp x18, x19, [x9, #0]
    stp x20, x21, [x9, #16]
    stp x22, x23, [x9, #32]
    stp x24, x25, [x9, #48]
    stp x26, x27, [x9, #64]
    stp x28, x29, [x9, #80]
    mov x10, sp
    str x10, [x9, #96]
    ldp x18, x19, [sp, #16]
    ldp x20, x21, [sp, #32]
    ldp x22, x23, [sp, #48]
    ldp x24, x25, [sp, #64]
    ldp x26, x27, [sp, #80]
    ldr x28, [sp, #96]
    ldp x29, x30, [sp], #144
    ret
    .ltorg
    .size zt_ctx_probe, .-zt_ctx_probe
    .popsection
)");
static const char *const ctx_names[] = {"x18", "x19", "x20", "x21", "x22", "x23",
                                        "x24", "x25", "x26", "x27", "x28", "x29"};
static const uint64_t ctx_patterns[] = {0x1818181818181818ull, 0x1919191919191919ull, 0x2020202020202020ull,
                                        0x2121212121212121ull, 0x2222222222222222ull, 0x2323232323232323ull,
                                        0x2424242424242424ull, 0x2525252525252525ull, 0x2626262626262626ull,
                                        0x2727272727272727ull, 0x2828282828282828ull, 0};
#elif defined(__arm__)
// out (32-bit words): r4 to r11, the stack pointer. ARM state, reached by
// interworking calls.
asm(R"(
    .pushsection .text
    .arm
    .globl zt_ctx_probe
    .type zt_ctx_probe, %function
    .p2align 2
zt_ctx_probe:
    push {r4-r11, lr}
    sub sp, sp, #20
    str r0, [sp, #0]
    str r1, [sp, #4]
    str r2, [sp, #8]
    str r3, [sp, #12]
    ldr r4, =0x04040404
    ldr r5, =0x05050505
    ldr r6, =0x06060606
    ldr r7, =0x07070707
    ldr r8, =0x08080808
    ldr r9, =0x09090909
    ldr r10, =0x10101010
    mov r11, sp
    ldr r0, [sp, #0]
    mov r1, #0
    ldr r12, [sp, #8]
    blx r12
    orrs r12, r0, r1
    bne 1f
    mov r4, #0
    mov r5, #0
    mov r6, #0
    mov r7, #0
    mov r8, #0
    mov r9, #0
    mov r10, #0
    mov r11, #0
    ldr r0, [sp, #0]
    mov r1, #0
    mov r2, #1
    mov r3, #0
    ldr r12, [sp, #12]
    blx r12
    udf #0
1:
    ldr r12, [sp, #4]
    stmia r12, {r4-r11}
    mov r2, sp
    str r2, [r12, #32]
    add sp, sp, #20
    pop {r4-r11, pc}
    .ltorg
    .size zt_ctx_probe, .-zt_ctx_probe
    .popsection
)");
static const char *const ctx_names[] = {"r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"};
static const uint64_t ctx_patterns[] = {0x04040404, 0x05050505, 0x06060606, 0x07070707,
                                        0x08080808, 0x09090909, 0x10101010, 0};
#endif

TEST(HelperContext, RestoreGivesBackEveryKeptRegister)
{
    const size_t n = sizeof(ctx_names) / sizeof(ctx_names[0]);
    struct {
        const char *how;
        void *save, *restore;
    } ways[] = {
        {"functions", (void *)&_yav_save_context, (void *)&_yav_restore_context},
        {"sys rows", (void *)yav_get_helper(1000403, nullptr), (void *)yav_get_helper(1000404, nullptr)},
    };
    for (const auto &w : ways) {
        uint64_t buf[YAV_CONTEXT_WORDS] = {};
        uintptr_t out[16];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(zt_ctx_probe(buf, (uint64_t *)out, w.save, w.restore), 1u) << w.how;
        for (size_t i = 0; i < n; i++) {
            // The last one is the frame pointer: it held the stack pointer.
            uintptr_t want = i + 1 == n ? out[n] : (uintptr_t)ctx_patterns[i];
            EXPECT_EQ(out[i], want) << w.how << ": " << ctx_names[i];
        }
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

// ---- helper implementations ----

TEST(Helpers, DivideModuloAndAtomics)
{
    EXPECT_EQ(_yav_udiv64(7, 0), 0u);
    EXPECT_EQ(_yav_umod64(7, 0), 7u);
    EXPECT_EQ(_yav_udiv64(UINT64_MAX, 3), 0x5555555555555555ull);
    EXPECT_EQ(_yav_umod64(UINT64_MAX, 10), 5u);
    EXPECT_EQ(call_id(1000011, 100, 7), 14u);
    EXPECT_EQ(call_id(1000012, 100, 7), 2u);

    struct {
        uint32_t op;
        uint64_t mem, val, expected;
        uint64_t want_ret, want_mem;
    } cases[] = {
        {0x80, 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, 0x100000000ull},            // 64-bit add carries
        {0x00, 0xAAAAAAAAFFFFFFFFull, 1, 0, 0xFFFFFFFF, 0xAAAAAAAA00000000ull},  // 32-bit add wraps
        {0x81, 0xF0F0, 0xFF00, 0, 0xF0F0, 0xF000},
        {0x82, 0xF0F0, 0x0F0F, 0, 0xF0F0, 0xFFFF},
        {0x83, 0xFFFF, 0x0F0F, 0, 0xFFFF, 0xF0F0},
        {0x84, 1, 0x123456789ull, 0, 1, 0x123456789ull},
        {0x04, 0x1111111122222222ull, 0x99999999AAAAAAAAull, 0, 0x22222222, 0x11111111AAAAAAAAull},
        {0x85, 0x500000000ull, 9, 0x500000000ull, 0x500000000ull, 9},   // equal: exchanged
        {0x85, 0x500000000ull, 9, 5, 0x500000000ull, 0x500000000ull},   // not equal: kept
        {0x05, 0x77777777FFFFFFFEull, 3, 0xFFFFFFFE, 0xFFFFFFFE, 0x7777777700000003ull},
        {0x05, 0xFFFFFFFE, 3, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE},
        {0x7F, 0x42, 1, 0, 0, 0x42},   // bits 4 to 6 are not read: op 15
    };
    for (const auto &c : cases) {
        uint64_t mem = c.mem;
        zt_capture_begin();
        uint64_t r = _yav_atomic_op(c.op, &mem, c.val, c.expected);
        zt_captured out = zt_capture_end();
        EXPECT_EQ(r, c.want_ret) << std::hex << "op 0x" << c.op;
        EXPECT_EQ(mem, c.want_mem) << std::hex << "op 0x" << c.op;
        EXPECT_EQ(out.out, (c.op & 15) > 5 ? "Not support op:15\r\n" : "") << std::hex << "op 0x" << c.op;
    }
    uint64_t mem = 5;
    zt_capture_begin();
    EXPECT_EQ(_yav_atomic_op(6, &mem, 1, 0), 0u);
    EXPECT_EQ(zt_capture_end().out, "Not support op:6\r\n");
    EXPECT_EQ(mem, 5u);
}

// Exclusive loads fault on an address that is not a multiple of the width:
// the helper carries such an operation out whole, touching only its bytes.
TEST(Helpers, AtomicsAtMisalignedAddresses)
{
    for (uint32_t kind = 0; kind <= 5; kind++) {
        for (uint32_t width : {4u, 8u}) {
            for (uint32_t at = 1; at < width; at++) {
                uint8_t mem[24], was[24];
                for (int i = 0; i < 24; i++)
                    mem[i] = was[i] = (uint8_t)(0x93 + 11 * i);
                uint64_t mask = width == 8 ? ~0ull : 0xFFFFFFFFull, cur = 0, val = 0x8000000180000003ull & mask;
                memcpy(&cur, mem + at, width);
                // compare-and-exchange: once with the value in memory, once without
                for (uint64_t expected : {cur, cur ^ 1}) {
                    memcpy(mem, was, sizeof mem);
                    uint64_t now = kind == 0 ? (cur + val) & mask
                                   : kind == 1 ? cur & val
                                   : kind == 2 ? cur | val
                                   : kind == 3 ? cur ^ val
                                   : kind == 4 || expected == cur ? val
                                              : cur;
                    uint32_t op = kind | (width == 8 ? 0x80 : 0);
                    EXPECT_EQ(_yav_atomic_op(op, mem + at, val, expected), cur) << op << " at " << at;
                    uint8_t want[24];
                    memcpy(want, was, sizeof want);
                    memcpy(want + at, &now, width);
                    EXPECT_EQ(memcmp(mem, want, sizeof mem), 0) << op << " at " << at;
                    if (kind != 5)
                        break;
                }
            }
        }
    }
    // they exclude each other: concurrent fetch-adds at one misaligned
    // address lose no update
    alignas(8) uint8_t mem[16] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&mem] {
            for (int i = 0; i < 20000; i++)
                _yav_atomic_op(0x80, mem + 3, 0x100000001ull, 0);
        });
    for (auto &t : threads)
        t.join();
    uint64_t sum;
    memcpy(&sum, mem + 3, 8);
    EXPECT_EQ(sum, 80000 * 0x100000001ull);
}

TEST(Helpers, FormattedOutput)
{
    zt_capture_begin();
    EXPECT_EQ(_yav_trace_printk("t %d %s %x\n", 12, (uint64_t)-3, P("s"), 255), 0u);
    int printed = _yav_printf("p %u %u %u %u|", 1, 2, 3, 4);
    int put = _yav_puts("line");
    // A value's text is never read as a format.
    _yav_printf("%s|", P("100%d"), 0, 0, 0);
    call_id(1000050, P("id %d|"), 42);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.out, "t -3 s ff\np 1 2 3 4|line\n100%d|id 42|");
    EXPECT_EQ(printed, 10);
    EXPECT_EQ(put, 5);

    // printf_array takes at most 64 values: the 65th conversion reads 0.
    std::vector<uint64_t> args(100);
    std::string fmt;
    for (int i = 0; i < 100; i++) {
        args[i] = 1000 + i;
        fmt += "%d,";
    }
    zt_capture_begin();
    _yav_printf_array(fmt.c_str(), args.data(), 100);
    std::string out = zt_capture_end().out;
    std::string want;
    for (int i = 0; i < 100; i++)
        want += std::to_string(i < 64 ? 1000 + i : 0) + ",";
    EXPECT_EQ(out, want);
    zt_capture_begin();
    _yav_printf_array("[%d %d]", args.data(), 1);
    _yav_printf_array("[none]", nullptr, 0);
    EXPECT_EQ(zt_capture_end().out, "[1000 0][none]");

    char buf[4096];
    EXPECT_EQ(_yav_sprintf(buf, "%s=%llu%c", P("k"), 18446744073709551615ull, 'x'), 23);
    EXPECT_STREQ(buf, "k=18446744073709551615x");

    // snprintf: data_len / 8 values, the result as a signed 32-bit number.
    uint64_t data[3] = {7, P("ab"), 9};
    char small[8];
    EXPECT_EQ(_yav_snprintf(small, sizeof small, "%d-%s-%d", data, 24), 6);
    EXPECT_STREQ(small, "7-ab-9");
    EXPECT_EQ(_yav_snprintf(small, 4, "%d-%s-%d", data, 23), 6);  // two values
    EXPECT_STREQ(small, "7-a");
    EXPECT_EQ(call_id(165, P(small), sizeof small, P("%d-%s-%d"), P(data), 24), 6u);

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    uint64_t fa[2] = {5, P("five")};
    EXPECT_EQ(_yav_fprintf_array(P(f), "%d=%s\n", fa, 2), 7);
    rewind(f);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "5=five\n");
    fclose(f);
    zt_capture_begin();
    _yav_fprintf_array(2, "err %d", fa, 1);
    EXPECT_EQ(zt_capture_end().err, "err 5");
}

TEST(Helpers, Streams)
{
    zt_capture_begin();
    EXPECT_GE(_yav_fputs("x", 1), 0);
    EXPECT_EQ(_yav_fputc('y', 1), 'y');
    EXPECT_EQ(_yav_fwrite("zz", 1, 2, 1), 2u);
    EXPECT_EQ(_yav_fflush(1), 0);
    EXPECT_GE(_yav_fputs("e", 2), 0);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.out, "xyzz");
    EXPECT_EQ(c.err, "e");

    // A file opened through the sys row of fopen, handled by the stream helpers.
    std::string dir = zt_temp_dir();
    std::string path = dir + "/s.txt";
    uint64_t f = call_id(1000058, P(path.c_str()), P("w+"));
    ASSERT_NE(f, 0u);
    EXPECT_EQ(_yav_setvbuf(f, nullptr, _IOFBF, 64), 0);
    EXPECT_EQ(_yav_fwrite("12 34 word\nrest", 1, 15, f), 15u);
    EXPECT_EQ(_yav_ftell(f), 15);
    EXPECT_EQ(_yav_fseek(f, 0, SEEK_SET), 0);
    int a = 0, b = 0;
    uint64_t ptrs[2] = {P(&a), P(&b)};
    EXPECT_EQ(_yav_fscanf(f, const_cast<char *>("%d %d"), P(ptrs), 2), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    char word[256];
    EXPECT_EQ(_yav_fscanf(f, word, sizeof word, 0), 1);
    EXPECT_STREQ(word, "word");
    EXPECT_EQ(_yav_fscanf(f, const_cast<char *>("%d"), P(ptrs), 11), -1);
    EXPECT_EQ(_yav_getc(f), '\n');
    EXPECT_EQ(_yav_ungetc('R', f), 'R');
    char rest[16] = {};
    EXPECT_EQ(_yav_fgets(rest, sizeof rest, f), rest);
    EXPECT_STREQ(rest, "Rrest");
    EXPECT_EQ(_yav_getc(f), EOF);
    EXPECT_NE(_yav_feof(f), 0);
    _yav_clearerr(f);
    EXPECT_EQ(_yav_feof(f), 0);
    EXPECT_EQ(_yav_ferror(f), 0);
    EXPECT_EQ(_yav_fseek(f, 3, SEEK_SET), 0);
    char two[2];
    EXPECT_EQ(_yav_fread(two, 1, 2, f), 2u);
    EXPECT_EQ(memcmp(two, "34", 2), 0);
    EXPECT_EQ(_yav_fclose(f), 0);

    // A word longer than 255 characters is read in parts.
    std::string longword(300, 'w');
    FILE *g = fopen(path.c_str(), "w+");
    ASSERT_NE(g, nullptr);
    fputs(longword.c_str(), g);
    rewind(g);
    EXPECT_EQ(_yav_fscanf(P(g), word, sizeof word, 0), 1);
    EXPECT_EQ(strlen(word), 255u);
    EXPECT_EQ(_yav_fscanf(P(g), word, sizeof word, 0), 1);
    EXPECT_EQ(strlen(word), 45u);
    fclose(g);

    // Standard input is 0.
    FILE *in = fopen(path.c_str(), "w");
    ASSERT_NE(in, nullptr);
    fputs("Q7", in);
    fclose(in);
    ASSERT_EQ(call_id(1000063, P(path.c_str()), P("r"), 0), P(stdin));  // freopen of stdin
    EXPECT_EQ(_yav_getc(0), 'Q');
    EXPECT_EQ(call_id(1000053, 0), (uint64_t)'7');
    EXPECT_EQ(call_id(1000053, 0), (uint64_t)-1);  // EOF, sign-extended
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// A program's pointer arrays are 64-bit words, narrowed to host pointers
// (on 32-bit builds too); a missing array with a count above 0 gives -1.
TEST(Helpers, ArraysOfProgramWords)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("12 34 56 78", f);
    rewind(f);
    int a = 0, b = 0;
    uint64_t ptrs[2] = {P(&a), P(&b)};
    EXPECT_EQ(call_id(1000072, P(f), P("%d %d"), P(ptrs), 2), 2u);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    struct {
        const char *what;
        uint32_t id;
        uint64_t a1, a2, a3, a4;
    } refused[] = {
        {"fscanf of 1", 1000072, P(f), P("%d"), 0, 1},
        {"fscanf of 10", 1000072, P(f), P("%d"), 0, 10},
        {"printf_array of 1", 1000077, P("[%d]"), 0, 1, 0},
        {"printf_array of 100", 1000077, P("[%d]"), 0, 100, 0},
    };
    zt_capture_begin();
    for (const auto &r : refused)
        EXPECT_EQ(call_id(r.id, r.a1, r.a2, r.a3, r.a4), (uint64_t)-1) << r.what;
    // Nothing was read or printed by the refused calls.
    EXPECT_EQ(_yav_fscanf(P(f), const_cast<char *>("%d"), P(ptrs), 1), 1);
    EXPECT_EQ(call_id(1000077, P("[none]"), 0, 0), 6u);
    EXPECT_EQ(zt_capture_end().out, "[none]");
    EXPECT_EQ(a, 56);
    fclose(f);
}

// Failures that the system library gives as (void *)-1 reach a program as
// all ones, also where pointers have 32 bits.
TEST(Helpers, FailedPointerResultsAreAllOnes)
{
    const uint64_t prot_flags = ((uint64_t)PROT_READ << 32) | (MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ(call_id(1000450, 0, 0, prot_flags, (uint64_t)-1, 0), UINT64_MAX) << "mmap of length 0";
    uint64_t p = call_id(1000450, 0, 4096, prot_flags, (uint64_t)-1, 0);
    EXPECT_NE(p, UINT64_MAX);
    EXPECT_LT(p, 1ull << (8 * sizeof(void *) - 1));
    EXPECT_EQ(call_id(1000451, p, 4096), 0u);
    const uint64_t ign = (uint64_t)(uintptr_t)SIG_IGN;
    EXPECT_EQ(call_id(1000118, SIGKILL, ign), UINT64_MAX) << "signal of SIGKILL";
    uint64_t old = call_id(1000118, SIGUSR2, ign);
    EXPECT_EQ(old, (uint64_t)(uintptr_t)SIG_DFL);
    EXPECT_EQ(call_id(1000118, SIGUSR2, old), ign);
}

TEST(Helpers, ProcessAndIdentity)
{
    uint64_t pt = _yav_get_current_pid_tgid();
    EXPECT_EQ(pt >> 32, (uint64_t)getpid());
    EXPECT_LT(pt & 0xFFFFFFFFull, 1ull << 32);
    EXPECT_EQ((uint32_t)pt, (uint32_t)(uintptr_t)pthread_self());
    uint64_t ug = call_id(15);
    EXPECT_EQ(ug >> 32, (uint64_t)getgid());
    EXPECT_EQ((uint32_t)ug, (uint32_t)getuid());
    EXPECT_EQ(call_id(8), (uint64_t)(int64_t)sched_getcpu() & ~0ull);
    EXPECT_LE(call_id(7), 0xFFFFFFFFull);
    EXPECT_EQ(_yav_word_size(), sizeof(void *));
    EXPECT_STREQ(_yav_env_name(), "user-space");
    EXPECT_STREQ((const char *)(uintptr_t)call_id(1000497), "user-space");
    EXPECT_EQ(_yav_ret_true(), 1u);
    EXPECT_EQ(call_id(1000490, 0x1234), 0x1234u);
    EXPECT_EQ(call_id(1000494), P(yav_base_helpers.data()));
    EXPECT_EQ(call_id(1000495), P(yav_sys_helpers.data()));
    EXPECT_EQ(call_id(1000496), P(yav_user_helpers.data()));
    EXPECT_STREQ((const char *)(uintptr_t)call_id(1000055, ENOENT), strerror(ENOENT));
    _yav_set_errno(EDOM);
    EXPECT_EQ(_yav_get_errno(), EDOM);
    call_id(1000405, EILSEQ);
    EXPECT_EQ(call_id(1000402), (uint64_t)EILSEQ);
}

TEST(Helpers, ProcessName)
{
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(call_id(16, P(buf), sizeof buf), 0u);
    EXPECT_STREQ(buf, SYSINFO_GetSelfName());
    char arg0[] = "/some/dir/helperprog";
    char *argv[] = {arg0, nullptr};
    SYSINFO_SetSelfName(1, argv);
    EXPECT_EQ(_yav_get_current_comm(buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "helperprog");
    EXPECT_EQ(_yav_get_current_comm(buf, 0x100000005ull), 0u);  // the low 32 bits of size
    EXPECT_STREQ(buf, "help");
    EXPECT_EQ(_yav_get_current_comm(nullptr, 8), UINT64_MAX);
}

static std::atomic<int> rcu_released;
static void on_release(rcu_head *) { rcu_released++; }

TEST(Helpers, RcuThroughTheSysRows)
{
    uint64_t epoch = call_id(1000353);
    EXPECT_LE(epoch, 1u);
    call_id(1000354, epoch);
    static rcu_head head;
    rcu_released = 0;
    call_id(1000352, P(&head), P((void *)on_release));
    call_id(1000355);
    EXPECT_EQ(rcu_released, 1);
    static rcu_head head2;
    call_id(1000352, P(&head2), P((void *)on_release));
    call_id(1000356);
    EXPECT_EQ(rcu_released, 2);
}

TEST(Helpers, MonotonicClock)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    uint64_t before = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    uint64_t t1 = call_id(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t t2 = _yav_ktime_get_ns();
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    uint64_t after = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    EXPECT_LE(before, t1);
    EXPECT_GE(t2 - t1, 20000000u);
    EXPECT_LE(t2, after);
}

TEST(Helpers, TextToNumbers)
{
    struct {
        const char *text;
        uint64_t base;
        int64_t want;
        uint64_t used;
    } signed_cases[] = {
        {"123abc", 10, 123, 3},
        {"  -42", 10, -42, 5},
        {"ff", 16, 255, 2},
        {"0x7fffffffffffffff", 0, INT64_MAX, 18},
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"zz", 10, 0, 0},
    };
    for (const auto &c : signed_cases) {
        int64_t res = 77;
        EXPECT_EQ(_yav_strtol(c.text, strlen(c.text) + 1, c.base, &res), c.used) << c.text;
        EXPECT_EQ(res, c.want) << c.text;
    }
    uint64_t ures = 0;
    EXPECT_EQ(_yav_strtoul("18446744073709551615 ", 21, 10, &ures), 20u);
    EXPECT_EQ(ures, UINT64_MAX);
    uint64_t unaligned[2] = {};
    uint8_t *at = (uint8_t *)unaligned + 1;
    EXPECT_EQ(call_id(105, P("-5"), 2, 10, P(at)), 2u);
    int64_t got;
    memcpy(&got, at, 8);
    EXPECT_EQ(got, -5);
}

TEST(Helpers, MemoryFilesAndSlots)
{
    char dst[8] = {};
    EXPECT_EQ(_yav_probe_read(nullptr, 4, "abc"), UINT64_MAX);
    memset(dst, '#', 4);
    EXPECT_EQ(_yav_probe_read(dst, 4, nullptr), (uint64_t)-14);  // as the kernel: zeroed
    EXPECT_EQ(memcmp(dst, "\0\0\0\0", 4), 0);
    EXPECT_EQ(_yav_probe_read(dst, 0x100000004ull, "abc"), 0u);  // the low 32 bits of size
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(_yav_memcpy(dst, "xy", 2), 0u);
    EXPECT_EQ(_yav_memcpy2(dst + 2, "z", 1), 0u);
    EXPECT_EQ(memcmp(dst, "xyz", 3), 0);
    EXPECT_EQ(_yav_memcpy(nullptr, nullptr, 0), 0u);

    char name[32];
    ASSERT_EQ(_yav_tmpnam(name), name);
    EXPECT_EQ(std::string(name).rfind("/tmp/dravo", 0), 0u);
    EXPECT_EQ(strlen(name), 16u);
    EXPECT_EQ(access(name, F_OK), 0);
    char *stat_name = _yav_tmpnam(nullptr);
    ASSERT_NE(stat_name, nullptr);
    EXPECT_NE(std::string(stat_name), std::string(name));

    int fd = (int)call_id(1000075, P(name), O_RDWR | O_APPEND, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "data", 4), 4);
    EXPECT_EQ((int)call_id(1000120, (uint64_t)fd, F_GETFL) & O_APPEND, O_APPEND);
    EXPECT_EQ(call_id(1000120, (uint64_t)fd, F_SETFD, FD_CLOEXEC), 0u);
    EXPECT_EQ(_yav_fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
    lseek(fd, 0, SEEK_SET);
    char back[8] = {};
    EXPECT_EQ(call_id(1000076, (uint64_t)fd, P(back), sizeof back), 4u);  // read
    EXPECT_STREQ(back, "data");
    close(fd);
    EXPECT_EQ(call_id(1000116, P(name)), 0u);  // remove
    remove(stat_name);
    EXPECT_EQ(_yav_open(name, O_RDONLY, 0), -1);

    uint64_t prot_flags = ((uint64_t)(PROT_READ | PROT_WRITE) << 32) | (uint32_t)(MAP_PRIVATE | MAP_ANONYMOUS);
    void *m = _yav_mmap(nullptr, 8192, prot_flags, (uint64_t)-1, 0);
    ASSERT_NE(m, MAP_FAILED);
    memset(m, 1, 8192);
    EXPECT_EQ(call_id(1000452, P(m), 4096, PROT_READ), 0u);  // mprotect
    EXPECT_EQ(_yav_munmap(m, 8192), 0);

    EXPECT_EQ(_yav_set_global_slot(16, 5), -1);
    EXPECT_EQ(_yav_get_global_slot(16), 0u);
    EXPECT_EQ(_yav_set_global_slot(15, 0xABCDEF0123ull), 0);
    EXPECT_EQ(_yav_set_global_slot(0, 3), 0);
    EXPECT_EQ(call_id(1000481, 15), 0xABCDEF0123ull);
    EXPECT_EQ(call_id(1000480, (uint64_t)1 << 32, 9), (uint64_t)-1);
    EXPECT_EQ(_yav_get_global_slot(0), 3u);

    int ctx = 0;
    EXPECT_EQ(_yav_set_user_ctx(&ctx), &ctx);
    EXPECT_EQ(call_id(1000601), P(&ctx));
    _yav_set_user_ctx(nullptr);

    EXPECT_EQ(_yav_kallsyms_lookup_name("zav_no_such_symbol_anywhere"), 0u);
    EXPECT_EQ(_yav_kallsyms_lookup_name(nullptr), 0u);
#if defined(__x86_64__)
    // The native build links dynamically: the default scope has the library.
    uint64_t a = _yav_kallsyms_lookup_name("getpid");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(((int (*)(void))(uintptr_t)a)(), getpid());
#endif
}

TEST(Helpers, SpinLockSerialisesThreads)
{
    uint32_t lock = 0;
    EXPECT_EQ(call_id(93, P(&lock)), 0u);
    EXPECT_EQ(lock, 1u);
    call_id(94, P(&lock));
    EXPECT_EQ(lock, 0u);

    uint64_t counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            _yav_spin_lock(&lock);
            uint64_t v = counter;
            counter = v + 1;
            _yav_spin_unlock(&lock);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 40000u);
}

static std::atomic<int> timer_fired;
static std::atomic<uintptr_t> timer_thread;

static void on_timer(vclock_timer *t, void *ud)
{
    timer_thread = (uintptr_t)pthread_self();
    timer_fired++;
}

static bool wait_fired(int n)
{
    for (int i = 0; i < 300 && timer_fired < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return timer_fired >= n;
}

TEST(Helpers, Timers)
{
    alignas(8) uint8_t room[VCLOCK_TIMER_SIZE] = {};
    EXPECT_EQ(_yav_timer_set_cb(room, (void *)on_timer, 79), -1);
    EXPECT_EQ(((vclock_timer *)room)->fn, nullptr);
    EXPECT_EQ(_yav_timer_set_cb(nullptr, (void *)on_timer, 80), -1);
    EXPECT_EQ(call_id(1000410, P(room), P((void *)on_timer), 80), 0u);
    EXPECT_EQ(_yav_timer_start(nullptr, 10), -2);

    timer_fired = 0;
    EXPECT_EQ(call_id(1000411, P(room), 100), 0u);
    ASSERT_TRUE(wait_fired(1));
    EXPECT_NE(timer_thread, (uintptr_t)pthread_self());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(timer_fired, 1);  // one-shot

    // Started while still scheduled: restarted, it fires at the next tick.
    EXPECT_EQ(_yav_timer_start(room, 60000), 0);
    EXPECT_TRUE(MTimer_IsRunning((vclock_timer *)room));
    EXPECT_EQ(_yav_timer_start(room, 100), 0);
    ASSERT_TRUE(wait_fired(2));
    EXPECT_FALSE(MTimer_IsRunning((vclock_timer *)room));

    // Stopped before it is due: it never fires.
    EXPECT_EQ(_yav_timer_start(room, 200), 0);
    EXPECT_EQ(call_id(1000412, P(room)), 0u);
    EXPECT_FALSE(MTimer_IsRunning((vclock_timer *)room));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(timer_fired, 2);
    EXPECT_EQ(_yav_timer_stop(nullptr), -2);
}

// The entry hook keeps process-wide state: this is its only caller.
TEST(Helpers, DebugRegsEntryHook)
{
    static bool ran;
    if (ran)
        GTEST_SKIP() << "the entry hook's first calls were made by an earlier round of this process";
    ran = true;
    zt_capture_begin();
    _yav_debug_regs(0x1000, 2);
    std::string first = zt_capture_end().out;
    zt_capture_begin();
    _yav_debug_regs(0x1000, 2);
    _yav_debug_regs(0xF00, 0xABCD);
    call_id(1000014, 0xE00, 0x10);
    std::string later = zt_capture_end().out;
    EXPECT_EQ(first, "");
#if UINTPTR_MAX == 0xFFFFFFFFu
    // A 32-bit build's entry takes both words from the first argument.
    const char *last = "r0=0x00000e00 r1=0x00000000, stack-used=512\n";
#else
    const char *last = "r0=0x00000e00 r1=0x00000010, stack-used=512\n";
#endif
    EXPECT_EQ(later, std::string("r0=0x00001000 r1=0x00000002, stack-used=0\n"
                                 "r0=0x00000f00 r1=0x0000abcd, stack-used=256\n") +
                         last);
}

// ---- edge arguments ----

// Memory that ends where an inaccessible page begins: a read or a write of
// one byte past what take() gives faults.
struct guarded_pages {
    std::vector<std::pair<uint8_t *, size_t>> maps;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);

    uint8_t *take(size_t n)
    {
        size_t room = (n + page - 1) / page * page;
        void *m = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        if (m == MAP_FAILED)
            return nullptr;
        maps.push_back({(uint8_t *)m, room + page});
        EXPECT_EQ(mprotect((uint8_t *)m + room, page, PROT_NONE), 0);
        return (uint8_t *)m + room - n;
    }
    // n bytes of text, without a terminating NUL, ending at the guard.
    const char *text(const char *s)
    {
        uint8_t *at = take(strlen(s));
        memcpy(at, s, strlen(s));
        return (const char *)at;
    }
    ~guarded_pages()
    {
        for (auto &m : maps)
            munmap(m.first, m.second);
    }
};

// What programs pass at the edges: pointers to nothing, texts without a
// NUL up to the end of their memory, lengths shorter than the text, small
// buffers, and sizes beyond what a 32-bit host can hold. Each row is one
// call as a program makes it; the rows on one stream run in order.
TEST(Helpers, EdgeArguments)
{
    guarded_pages g;
    const uint64_t G4 = 1ull << 32;
    const bool narrow = sizeof(size_t) < 8;
    uint8_t *guard = g.take(0);  // the first byte of an inaccessible page
    uint8_t *readable8 = g.take(8);
    memcpy(readable8, "readable", 8);
    const char *neg789 = g.text("-789"), *t42 = g.text("42"), *fmt_end = g.text("ok %d");
    char *word16 = (char *)g.take(16);
    uint8_t *small8 = g.take(8);
    uint8_t dst[5][8];
    int64_t res[6];
    int scanned = 0;
    const uint64_t no_ptr[1] = {0}, one_ptr[1] = {P(&scanned)};
    uint32_t *no_lock = nullptr;

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("abcdefghijklmnopqrstuvwxyz0123456789 42 tail", f);
    rewind(f);
    FILE *fresh = tmpfile();
    ASSERT_NE(fresh, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "data", 4), 4);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    void *held = malloc(64);
    ASSERT_NE(held, nullptr);
    memset(held, 0x5A, 64);
    struct tm tm = {};
    tm.tm_year = 126;
    char text[64];
    const uint64_t rw = ((uint64_t)(PROT_READ | PROT_WRITE) << 32) | (uint32_t)(MAP_PRIVATE | MAP_ANONYMOUS);

    struct {
        const char *what;
        uint32_t id;
        uint64_t a1, a2, a3, a4;
        uint64_t want;
        void *buf = nullptr;             // filled with '#' before the call, when set
        const char *buf_want = nullptr;  // and then holding these bytes
        size_t buf_len = 0;
        const char *out = "";            // what the call prints
        bool narrow_only = false;        // a size only a 32-bit host cannot hold
    } rows[] = {
        {"probe_read NULL plus an offset", 4, P(dst[0]), 8, 0x10, 0, (uint64_t)-14, dst[0], "\0\0\0\0\0\0\0\0", 8},
        {"probe_read of an inaccessible page", 4, P(dst[1]), 8, P(guard), 0, (uint64_t)-14, dst[1],
         "\0\0\0\0\0\0\0\0", 8},
        {"probe_read running into the page", 4, P(dst[2]), 8, P(guard - 4), 0, (uint64_t)-14, dst[2],
         "\0\0\0\0\0\0\0\0", 8},
        {"probe_read up to the page", 4, P(dst[3]), 8, P(readable8), 0, 0, dst[3], "readable", 8},
        {"probe_read of 0 bytes reads nothing", 4, P(dst[4]), 0, P(guard), 0, 0, dst[4], "########", 8},
        {"probe_read to NULL", 4, 0, 8, P(readable8), 0, (uint64_t)-1},
        {"probe_read of NULL", 4, P(dst[0]), 8, 0, 0, (uint64_t)-14, dst[0], "\0\0\0\0\0\0\0\0", 8},

        {"strtol within buf_len", 105, P("12345"), 2, 10, P(&res[0]), 2, &res[0], "\x0c\0\0\0\0\0\0\0", 8},
        {"strtol up to the page", 105, P(neg789), 4, 10, P(&res[1]), 4, &res[1],
         "\xeb\xfc\xff\xff\xff\xff\xff\xff", 8},
        {"strtoul up to the page", 106, P(t42), 2, 0, P(&res[2]), 2, &res[2], "\x2a\0\0\0\0\0\0\0", 8},
        {"strtol of buf_len 0", 105, P(" 7"), 0, 10, P(&res[3]), 0, &res[3], "\0\0\0\0\0\0\0\0", 8},
        {"strtol cut inside a prefix", 105, P("0x1f"), 3, 0, P(&res[4]), 3, &res[4], "\x01\0\0\0\0\0\0\0", 8},
        {"strtol of NULL", 105, 0, 5, 10, P(&res[5]), (uint64_t)-22, &res[5], "########", 8},
        {"strtoul of NULL", 106, 0, 5, 10, P(&res[5]), (uint64_t)-22, &res[5], "########", 8},

        {"trace_printk up to the page", 6, P(fmt_end), 5, 7, 0, 0, nullptr, nullptr, 0, "ok 7"},
        {"trace_printk within fmt_size", 6, P("ab%d\n"), 2, 7, 0, 0, nullptr, nullptr, 0, "ab"},
        {"trace_printk of NULL", 6, 0, 8, 7, 0, 0, nullptr, nullptr, 0, ""},

        {"spin_lock of NULL", 93, P(no_lock), 0, 0, 0, (uint64_t)-22},
        {"spin_unlock of NULL", 94, P(no_lock), 0, 0, 0, (uint64_t)-22},

        {"fscanf word into 16 bytes", 1000072, P(f), P(word16), 16, 0, 1, word16, "abcdefghijklmno\0", 16},
        {"fscanf word with no size", 1000072, P(f), P(text), 0, 0, (uint64_t)-1},
        {"fscanf word into 1 byte", 1000072, P(f), P(text), 1, 0, (uint64_t)-1},
        {"fscanf word into NULL", 1000072, P(f), 0, 64, 0, (uint64_t)-1},
        {"fscanf word, nothing lost", 1000072, P(f), P(text), sizeof text, 0, 1, text,
         "pqrstuvwxyz0123456789\0", 22},
        {"fscanf to a NULL pointer", 1000072, P(f), P("%d"), P(no_ptr), 1, (uint64_t)-1},
        {"fscanf with a NULL format", 1000072, P(f), 0, P(one_ptr), 1, (uint64_t)-1},
        // More conversions than pointers would store through what the list
        // does not hold: refused, nothing read. %n stores, %* and %% do not.
        {"fscanf with two conversions for one pointer", 1000072, P(f), P("%d %d"), P(one_ptr), 1, (uint64_t)-22},
        {"fscanf with %n after a conversion", 1000072, P(f), P("%d%n"), P(one_ptr), 1, (uint64_t)-22},
        {"fscanf with a set holding ']'", 1000072, P(f), P("%[]x] %d"), P(one_ptr), 1, (uint64_t)-22},
        {"fscanf with a positional conversion", 1000072, P(f), P("%1$d"), P(one_ptr), 1, (uint64_t)-22},
        {"fscanf after the refusals", 1000072, P(f), P("%d"), P(one_ptr), 1, 1, &scanned, "\x2a\0\0\0", 4},
        {"fgets into NULL", 1000061, 0, 16, P(f), 0, 0},
        {"fgets of a size above INT_MAX", 1000061, P(text), G4 + 16, P(f), 0, 0},
        {"fread into NULL", 1000059, 0, 1, 4, P(f), 0},
        {"fread of a product past 64 bits", 1000059, P(small8), 1ull << 33, (1ull << 31) + 1, P(f), 0, small8,
         "########", 8},
        {"fwrite from NULL", 1000062, 0, 1, 4, P(fresh), 0},
        {"fputs of NULL", 1000066, 0, P(fresh), 0, 0, (uint64_t)-1},
        {"memcpy to NULL", 1000008, 0, P("abcd"), 4, 0, (uint64_t)-22},
        {"memcpy from NULL", 1000008, P(dst[4]), 0, 4, 0, (uint64_t)-22, dst[4], "########", 8},
        {"memcpy of nothing to NULL", 1000008, 0, 0, 0, 0, 0},

        {"malloc", 1000001, G4 + 16, 0, 0, 0, 0, nullptr, nullptr, 0, "", true},
        {"realloc", 1000005, P(held), G4 + 32, 0, 0, 0, nullptr, nullptr, 0, "", true},
        {"mmap", 1000450, 0, G4 + 4096, rw, (uint64_t)-1, UINT64_MAX, nullptr, nullptr, 0, "", true},
        {"mprotect", 1000452, P(readable8 + 8 - g.page), G4 + 4096, PROT_READ, 0, (uint64_t)-1, nullptr, nullptr, 0, "",
         true},
        {"read", 1000076, (uint64_t)fds[0], P(text), G4 + 2, 0, (uint64_t)-1, nullptr, nullptr, 0, "", true},
        {"send", 1000206, (uint64_t)sv[0], P("hi"), G4 + 2, 0, (uint64_t)-1, nullptr, nullptr, 0, "", true},
        {"recv", 1000205, (uint64_t)sv[1], P(text), G4 + 2, 0, (uint64_t)-1, nullptr, nullptr, 0, "", true},
        {"strftime", 1000114, P(text), G4 + 8, P("%Y"), P(&tm), 0, nullptr, nullptr, 0, "", true},
        {"fread", 1000059, P(text), G4 + 1, 1, P(f), 0, nullptr, nullptr, 0, "", true},
        {"fwrite", 1000062, P("abcd"), 1, G4 + 4, P(fresh), 0, nullptr, nullptr, 0, "", true},
        {"setvbuf", 1000069, P(fresh), 0, _IOFBF, G4 + 64, (uint64_t)-1, nullptr, nullptr, 0, "", true},
        {"memcpy", 1000008, P(text), P("abcd"), G4 + 1, 0, (uint64_t)-22, nullptr, nullptr, 0, "", true},
    };
    for (const auto &r : rows) {
        if (r.narrow_only && !narrow)
            continue;
        if (r.buf)
            memset(r.buf, '#', r.buf_len);
        zt_capture_begin();
        uint64_t got = call_id(r.id, r.a1, r.a2, r.a3, r.a4);
        zt_captured c = zt_capture_end();
        EXPECT_EQ(got, r.want) << r.what;
        if (r.buf) {
            EXPECT_EQ(std::string((const char *)r.buf, r.buf_len), std::string(r.buf_want, r.buf_len)) << r.what;
        }
        EXPECT_EQ(c.out, r.out) << r.what;
    }

    // The refused calls left their streams, pipe and block as they were.
    char rest[16] = {};
    ASSERT_NE(fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, " tail");
    EXPECT_EQ(ftell(fresh), 0);
    EXPECT_EQ(read(fds[0], rest, 4), 4);
    EXPECT_EQ(memcmp(rest, "data", 4), 0);
    EXPECT_EQ(((uint8_t *)held)[63], 0x5A);
    free(held);
    fclose(f);
    fclose(fresh);
    close(fds[0]);
    close(fds[1]);
    close(sv[0]);
    close(sv[1]);
}

// Whether the page at p is mapped: msync tells an unmapped one by ENOMEM.
static bool page_mapped(const uint8_t *p)
{
    return msync((void *)p, (size_t)sysconf(_SC_PAGESIZE), MS_ASYNC) == 0;
}

// munmap takes its whole length on a 64-bit host: a mapping of 2 to 4 GiB
// goes, and one of 4 GiB and a page goes whole. A 32-bit host refuses a
// length it cannot hold instead of removing what its low bits say.
TEST(Helpers, MunmapTakesTheWholeLength)
{
    const uint64_t G = 1ull << 30, page = (uint64_t)sysconf(_SC_PAGESIZE);
    if (sizeof(size_t) == 8) {
        for (uint64_t len : {3 * G, 4 * G + page}) {
            void *m = mmap(nullptr, (size_t)len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (m == MAP_FAILED)
                GTEST_SKIP() << "no room for a mapping of " << len << " bytes";
            uint8_t *first = (uint8_t *)m, *last = first + len - page;
            int rc = (int)call_id(1000451, P(m), len);
            bool gone = !page_mapped(first) && !page_mapped(last);
            if (rc != 0 || !gone)
                munmap(m, (size_t)len);
            EXPECT_EQ(rc, 0) << len;
            EXPECT_TRUE(gone) << len;
        }
    } else {
        void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        errno = 0;
        EXPECT_EQ((int)call_id(1000451, P(m), (1ull << 32) + page), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(page_mapped((uint8_t *)m));
        EXPECT_TRUE(page_mapped((uint8_t *)m + page));
        EXPECT_EQ((int)call_id(1000451, P(m), 2 * page), 0);
    }
}

// Where process_vm_readv is missing, probe_read copies through a pipe: it
// gives the same answers, in chunks larger than the pipe takes at once too,
// and a destination it cannot write leaves the pipe empty for the next call.
TEST(Helpers, ProbeReadThroughPipe)
{
    guarded_pages g;
    const size_t big = 3 * g.page + 100;
    uint8_t *src = g.take(big);
    for (size_t i = 0; i < big; i++)
        src[i] = (uint8_t)(i * 7 + 1);
    std::vector<uint8_t> dst(big);
    uint8_t *no_room = g.take(0);
    struct {
        const char *what;
        void *dst;
        const void *src;
        size_t n;
        int want;
    } rows[] = {
        {"up to the page", dst.data(), src + big - 8, 8, 0},
        {"several chunks", dst.data(), src, big, 0},
        {"an inaccessible page", dst.data(), src + big, 8, -14},
        {"running into the page", dst.data(), src + big - 4, 8, -14},
        {"NULL plus an offset", dst.data(), (const void *)0x10, 8, -14},
        {"into an inaccessible page", no_room, src, 8, -14},
        {"after a failed write", dst.data(), src + 100, 16, 0},
    };
    for (const auto &r : rows) {
        std::fill(dst.begin(), dst.end(), 0);
        EXPECT_EQ(_yav_read_through_pipe(r.dst, r.src, r.n), r.want) << r.what;
        if (r.want == 0) {
            EXPECT_EQ(memcmp(dst.data(), r.src, r.n), 0) << r.what;
        }
    }
}

// The edge arguments reach the rows whole from programs too, run by the
// interpreter and by the build's own back end (on 32-bit ARM each 64-bit
// argument travels as a register pair): R0 is the row's answer.
TEST(Helpers, ProgramsPassEdgeArgumentsWhole)
{
    int64_t res = 0;
    const uint64_t G4 = 1ull << 32;
    struct {
        const char *what;
        std::vector<bpf_insn> insns;
        uint64_t want;
        bool narrow_only;
    } progs[] = {
        {"probe_read of NULL plus 16",
         {BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -8), BPF_MOV64_K(2, 8), BPF_MOV64_K(3, 16), BPF_CALL_HELPER(4),
          BPF_EXIT()},
         (uint64_t)-14, false},
        {"strtol of \"12345\" within 2 bytes",
         {BPF_LD64(6, P(&res)), BPF_LD64(1, P("12345")), BPF_MOV64_K(2, 2), BPF_MOV64_K(3, 10),
          BPF_MOV64_X(4, 6), BPF_CALL_HELPER(105), BPF_LDX(BPF_DW, 0, 6, 0), BPF_EXIT()},
         12, false},
        {"spin_lock of NULL", {BPF_MOV64_K(1, 0), BPF_CALL_HELPER(93), BPF_EXIT()}, (uint64_t)-22, false},
        {"malloc of 4 GiB and 16", {BPF_LD64(1, G4 + 16), BPF_CALL_HELPER(1000001), BPF_EXIT()}, 0, true},
    };
    jit_runtime_ctx ctx = {};
    ctx.base_helpers = P(yav_base_helpers.data());
    ctx.sys_helpers = P(yav_sys_helpers.data());
    ctx.user_helpers = P(yav_user_helpers.data());
    for (auto &p : progs) {
        if (p.narrow_only && sizeof(size_t) == 8)
            continue;
        res = 0;
        zt_ran i = zt_run_here(ZT_INTERP, p.insns, 0, nullptr, 0, &ctx);
        ASSERT_TRUE(i.ok) << p.what << ": " << i.why;
        EXPECT_EQ(i.r0, p.want) << "interpreter: " << p.what;

        res = 0;
        zt_ran n = zt_run_here(ZT_NATIVE, p.insns, 0x01, nullptr, 0, &ctx);
        ASSERT_TRUE(n.ok) << p.what << ": " << n.why;
        EXPECT_EQ(n.r0, p.want) << "native: " << p.what;
    }
}

// ---- pointers a program prints ----

// What %s and the address forms of %p point at is read through the copy of
// probe_read: memory that cannot be read prints as the kernel prints it (an
// empty string, an address of zeros), never a signal; readable memory up to
// an inaccessible page prints whole, also when its text spans pieces and
// pages. Each row goes through trace_printk, snprintf, printf and
// printf_array.
TEST(Helpers, PrintedPointersAreReadSafely)
{
    guarded_pages g;
    const uint8_t *guard = g.take(0);
    const char *at_end = g.text("abc");               // no NUL before the guard
    char *ends_at_guard = (char *)g.take(4);           // "abc" and its NUL, then the guard
    memcpy(ends_at_guard, "abc", 4);
    uint8_t *ip4 = g.take(4), *mac = g.take(6), *ip6 = g.take(16);
    memcpy(ip4, "\x0a\x01\x02\x03", 4);
    memcpy(mac, "\x00\x1b\x2c\x3d\x4e\x5f", 6);
    memset(ip6, 0, 16);
    ip6[0] = 0xfe;
    ip6[1] = 0x80;
    ip6[15] = 1;
    // 600 characters from 300 before a page boundary: pieces and two pages.
    char *two_pages = (char *)g.take(2 * g.page);
    std::string long_text(600, 'x');
    for (size_t i = 0; i < long_text.size(); i++)
        long_text[i] = (char)('a' + i % 26);
    char *spanning = two_pages + g.page - 300;
    memcpy(spanning, long_text.c_str(), long_text.size() + 1);

    struct {
        const char *what, *fmt;
        const void *p;
        std::string want;
    } rows[] = {
        {"an inaccessible string", "[%s]", guard, "[]"},
        {"an inaccessible string in a width", "[%5s]", guard, "[     ]"},
        {"an inaccessible string, left", "[%-3s]", guard, "[   ]"},
        {"a string running into the page", "[%s]", at_end, "[]"},
        {"a string within its precision", "[%.3s]", at_end, "[abc]"},
        {"a string ending at the page", "[%s]", ends_at_guard, "[abc]"},
        {"NULL plus an offset", "[%s]", (const void *)0x10, "[]"},
        {"NULL", "[%s]", nullptr, "[(null)]"},
        {"a string over pieces and pages", "%s", spanning, long_text},
        {"an inaccessible IPv4 address", "%pI4", guard, "0.0.0.0"},
        {"an inaccessible IPv4 address, three digits", "%pi4", guard, "000.000.000.000"},
        {"an IPv4 address ending at the page", "%pI4", ip4, "10.1.2.3"},
        {"an inaccessible IPv6 address", "%pI6", guard, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"an inaccessible IPv6 address, compressed", "%pI6c", guard, "::"},
        {"an IPv6 address ending at the page", "%pI6c", ip6, "fe80::1"},
        {"an IPv6 address running into the page", "%pI6", ip6 + 8,
         "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"an inaccessible MAC address", "%pM", guard, "00:00:00:00:00:00"},
        {"an inaccessible MAC address, dashes", "%pMF", guard, "00-00-00-00-00-00"},
        {"a MAC address ending at the page", "%pM", mac, "00:1b:2c:3d:4e:5f"},
        {"a MAC address running into the page", "%pm", mac + 2, "000000000000"},
    };
    for (const auto &r : rows) {
        zt_capture_begin();
        _yav_trace_printk(r.fmt, strlen(r.fmt) + 1, P(r.p), 0, 0);
        EXPECT_EQ(zt_capture_end().out, r.want.substr(0, 511)) << "trace_printk (512 bytes): " << r.what;

        std::vector<char> out(r.want.size() + 16, '#');
        const uint64_t data[1] = {P(r.p)};
        EXPECT_EQ(_yav_snprintf(out.data(), out.size(), r.fmt, data, 8), (int64_t)r.want.size()) << r.what;
        EXPECT_EQ(std::string(out.data()), r.want) << "snprintf: " << r.what;

        zt_capture_begin();
        _yav_printf(r.fmt, P(r.p), 0, 0, 0);
        _yav_printf_array(r.fmt, data, 1);
        EXPECT_EQ(zt_capture_end().out, r.want + r.want) << "printf: " << r.what;
    }
}

// The formats, the value arrays and the texts of numbers that programs hand
// the formatting and parsing helpers are read as %s values are: a pointer to
// nothing, or a text that runs into an inaccessible page before its end,
// gives -14 and nothing is printed, stored or parsed. Texts that end before
// the page, by their NUL or by their length, are read whole.
TEST(Helpers, FormatsArraysAndNumberTextsAreReadSafely)
{
    guarded_pages g;
    const uint8_t *guard = g.take(0);
    const char *fmt_end = g.text("v=%d"), *num_end = g.text("-789");
    char *fmt_ends_at_guard = (char *)g.take(5);
    memcpy(fmt_ends_at_guard, "v=%d", 5);
    uint64_t *one_word = (uint64_t *)g.take(8);
    *one_word = 7;
    const uint64_t seven[2] = {7, 8};
    const uint64_t EFAULT14 = (uint64_t)-14;

    struct {
        const char *what;
        uint32_t id;
        uint64_t a1, a2, a3, a4, a5;
        uint64_t want;
        const char *out;  // printed, or stored into the buffer of the call
    } rows[] = {
        {"trace_printk of an inaccessible format", 6, P(guard), 8, 7, 0, 0, EFAULT14, ""},
        {"trace_printk of a format running into the page", 6, P(fmt_end), 64, 7, 0, 0, EFAULT14, ""},
        {"trace_printk of a format within fmt_size", 6, P(fmt_end), 4, 7, 0, 0, 0, "v=7"},
        {"trace_printk of a format ending at the page", 6, P(fmt_ends_at_guard), 64, 7, 0, 0, 0, "v=7"},
        {"snprintf of an inaccessible format", 165, 0, 16, P(guard), P(seven), 8, EFAULT14, "########"},
        {"snprintf of a format running into the page", 165, 0, 16, P(fmt_end), P(seven), 8, EFAULT14, "########"},
        {"snprintf of an inaccessible array", 165, 0, 16, P("%d"), P(guard), 8, EFAULT14, "########"},
        {"snprintf of an array running into the page", 165, 0, 16, P("%d %d"), P(one_word), 16, EFAULT14,
         "########"},
        {"snprintf of an array ending at the page", 165, 0, 16, P("%d"), P(one_word), 8, 1, "7"},
        {"snprintf of a format ending at the page", 165, 0, 16, P(fmt_ends_at_guard), P(seven), 8, 3, "v=7"},
        {"strtol of an inaccessible text", 105, P(guard), 8, 10, 0, 0, EFAULT14, "########"},
        {"strtol of a text running into the page", 105, P(num_end), 8, 10, 0, 0, EFAULT14, "########"},
        {"strtoul of an inaccessible text", 106, P(guard), 8, 10, 0, 0, EFAULT14, "########"},
        {"strtoul of a text running into the page", 106, P(num_end), 8, 10, 0, 0, EFAULT14, "########"},
        {"strtol of a text within buf_len", 105, P(num_end), 4, 10, 0, 0, 4, "\xeb\xfc\xff\xff\xff\xff\xff\xff"},
        {"printf of an inaccessible format", 1000050, P(guard), 7, 0, 0, 0, EFAULT14, ""},
        {"sprintf of an inaccessible format", 1000052, 0, P(guard), 7, 0, 0, EFAULT14, "########"},
        {"printf_array of an inaccessible array", 1000077, P("%d"), P(guard), 1, 0, 0, EFAULT14, ""},
        {"fprintf_array of an inaccessible array", 1000071, 1, P("%d"), P(guard), 1, 0, EFAULT14, ""},
        {"fprintf_array of an inaccessible format", 1000071, 1, P(guard), P(seven), 1, 0, EFAULT14, ""},
    };
    for (const auto &r : rows) {
        // The buffer of snprintf and sprintf, or the result word of strtol.
        std::vector<char> buf(4096, '#');
        uint64_t a1 = r.a1, a2 = r.a2, a4 = r.a4;
        bool stores = r.id == 165 || r.id == 1000052 || r.id == 105 || r.id == 106;
        if (r.id == 165 || r.id == 1000052)
            a1 = P(buf.data());
        if (r.id == 105 || r.id == 106)
            a4 = P(buf.data());
        zt_capture_begin();
        uint64_t got = call_id(r.id, a1, a2, r.a3, a4, r.a5);
        zt_captured c = zt_capture_end();
        EXPECT_EQ(got, r.want) << r.what;
        if (r.id == 105 || r.id == 106) {
            EXPECT_EQ(std::string(buf.data(), 8), std::string(r.out, 8)) << r.what;
        } else if (stores) {
            EXPECT_EQ(std::string(buf.data(), strlen(r.out)), r.out) << r.what;
            if (r.want == EFAULT14) {
                EXPECT_EQ(buf[strlen(r.out)], '#') << r.what;
            }
        } else {
            EXPECT_EQ(c.out, r.out) << r.what;
        }
    }
}

// ---- memory arguments, as a run with bounds checks tests them ----

namespace {

// The run's memory in these tests: one block of 64 bytes.
struct fake_run {
    uint8_t *lo;
    uint64_t len;
};

uint64_t fake_room(const void *run, uint64_t a)
{
    const fake_run *r = static_cast<const fake_run *>(run);
    uint64_t lo = (uint64_t)(uintptr_t)r->lo;
    return a >= lo && a - lo < r->len ? r->len - (a - lo) : 0;
}

} // namespace

// Each kind of description against a run of 64 bytes: fixed sizes, sizes
// from arguments, texts with and without a bound, NULL where the helper
// leaves it alone, map keys and values, and the rules of their own (the
// ARM back end's atomics, fscanf, fcntl, fixed mappings, per-program tables).
TEST(HelperTables, MemoryArgumentsOfTheRows)
{
    alignas(8) static uint8_t block[64];
    fake_run run = {block, sizeof block};
    memset(block, 'x', sizeof block);
    memcpy(block + 32, "text", 5);  // a terminated text at 32; "xx..." up to the end has none
    umap_def def = {UMAP_TYPE_ARRAY, 4, 16, 2, 0};
    umap_header *map = UMAP_Create(&def, "mem_args");
    ASSERT_NE(map, nullptr);
    static uint64_t elsewhere[8];
    const uint64_t B = P(block), E = P(elsewhere), M = P(map);
    const bool narrow = sizeof(void *) == 4;
    struct {
        const char *what;
        uint32_t id;
        uint64_t r[5];
        int bad;  // the failing argument, 0 for none
    } rows[] = {
        {"probe_read into the run", 4, {B, 64, E}, 0},
        {"probe_read one byte past it", 4, {B + 1, 64, E}, 1},
        {"probe_read size cut to 32 bits", 4, {B, (1ull << 32) | 8, E}, 0},
        {"probe_read from anywhere", 4, {B, 8, 0x10}, 0},
        {"probe_read of nothing to nowhere", 4, {E, 0, E}, 0},
        {"spin lock at the last 4 bytes", 93, {B + 60}, 0},
        {"spin lock across the end", 93, {B + 61}, 1},
        {"spin lock of NULL (refused by the helper)", 93, {0}, 0},
        {"trace_printk of a text inside", 6, {B + 32, 64}, 0},
        {"trace_printk of a text running out", 6, {B + 40, 64}, 1},
        {"trace_printk of a text bounded inside", 6, {B + 40, 24}, 0},
        {"trace_printk of a text not the run's", 6, {P("x"), 2}, 1},
        {"strtol result NULL", 105, {B + 32, 5, 10, 0}, 0},
        {"strtol result outside", 105, {B + 32, 5, 10, E}, 4},
        {"snprintf data rounded down to words", 165, {B, 8, B + 32, B + 48, 23}, 0},
        {"snprintf data past the run", 165, {B, 8, B + 32, B + 48, 24}, 4},
        {"snprintf buffer size cut to 32 bits", 165, {B + 56, (1ull << 32) | 8, B + 32, 0, 0}, 0},
        {"memcpy of 64", 1000008, {B, B, 64}, 0},
        {"memcpy with a 64-bit size", 1000008, {B, B, (1ull << 32) | 8}, 1},
        {"memcpy from elsewhere", 1000008, {B, E, 8}, 2},
        {"fread of 8 records of 8", 1000059, {B, 8, 8, 0}, 0},
        {"fread of 8 records of 9", 1000059, {B, 9, 8, 0}, 1},
        {"fread of records past 64 bits", 1000059, {B, 1ull << 33, (1ull << 31) + 1, 0}, 1},
        {"printf_array of 9 values", 1000077, {B + 32, B, 9}, 2},
        {"printf_array of 8 values", 1000077, {B + 32, B, 8}, 0},
        {"sprintf assumes 4096 bytes", 1000052, {B, B + 32}, 1},
        {"time of NULL", 1000110, {0}, 0},
        {"fopen of NULL", 1000058, {0, B + 32}, 1},
        {"map key in the run", 1000500, {M, B + 60}, 0},
        {"map key across the end", 1000500, {M, B + 61}, 2},
        {"map value of 16 bytes", 1000501, {M, B, B + 48, 0}, 0},
        {"map value across the end", 1000501, {M, B, B + 49, 0}, 3},
        {"map key of an unreadable map", 1000500, {0x10, B}, 1},
        {"first key of a map (NULL key)", 1000503, {M, 0, B}, 0},
        {"accept with the length in the run", 1000204, {3, B + 8, B}, 0},
        {"atomic at the last word", 1000010, {narrow ? (0x80 | (B + 56) << 32) : 0x80, B + 56, 1, 0}, 0},
        {"atomic past the end", 1000010, {narrow ? (0x80 | (B + 60) << 32) : 0x80, B + 60, 1, 0}, narrow ? 1 : 2},
        {"atomic of 4 bytes at the end", 1000010, {narrow ? ((B + 60) << 32) : 0, B + 60, 1, 0}, 0},
        {"atomic of an unknown operation", 1000010, {narrow ? 0x0F : 0x0F, 0, 0, 0}, 0},
        {"fscanf word into 32 bytes", 1000072, {0, B + 32, 32, 0}, 0},
        {"fscanf word into 33 bytes", 1000072, {0, B + 32, 33, 0}, 2},
        {"fscanf with pointers", 1000072, {0, B + 32, B, 1}, 3},
        {"fcntl lock record outside", 1000120, {3, F_GETLK, E}, 3},
        {"fcntl of an integer", 1000120, {3, F_SETFL, E}, 0},
        {"fixed mapping outside", 1000450, {E, 4096, (uint64_t)(MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS)}, 1},
        {"mapping with a hint", 1000450, {E, 4096, (uint64_t)(MAP_PRIVATE | MAP_ANONYMOUS)}, 0},
        {"munmap outside", 1000451, {E, 64}, 1},
        {"program table of a base id", 1000493, {5, E}, 0},
        {"program table NULL", 1000493, {3000001, 0}, 0},
        {"program table word 0 outside", 1000493, {3000001, E}, 2},
        {"program table word past the run", 1000493, {3000001, B + 56}, 2},
        {"program table inside the run", 1000493, {3000001, B}, 0},
        {"context save outside", 1000403, {E}, 1},
    };
    // the count of a table at 56 (no NUL among its bytes), word 1 past the run
    uint64_t count = 0x7878787878787801;
    memcpy(block + 56, &count, 8);
    // the accept length at 0: 56 bytes of address at 8
    uint32_t len56 = 56;
    memcpy(block, &len56, 4);
    for (const auto &r : rows) {
        yav_helper_fn fn = yav_get_helper(r.id, nullptr);
        uint32_t id = 0;
        const char *why = "";
        ASSERT_NE(yav_get_helper_mem(fn, &id), nullptr) << r.what;
        // found by the call's id, and by the function alone (anchor offsets, CALLX)
        for (uint32_t called : {r.id, 0u}) {
            EXPECT_EQ(yav_check_helper_args(fn, called, r.r, fake_room, &run, &id, &why), r.bad)
                << r.what << ": " << why;
            if (r.bad) {
                EXPECT_NE(std::string(why), "") << r.what;
            }
        }
    }
    // An address past the run by an accept length that runs over the end.
    uint32_t len57 = 57;
    memcpy(block, &len57, 4);
    const uint64_t acc[5] = {3, B + 8, B, 0, 0};
    uint32_t id = 0;
    const char *why = "";
    EXPECT_EQ(yav_check_helper_args(yav_get_helper(1000204, nullptr), 0, acc, fake_room, &run, &id, &why), 2);
    EXPECT_EQ(id, 1000204u);
    // A function of no row: its caller vouches.
    EXPECT_EQ(yav_get_helper_mem(h_seven, &id), nullptr);
    EXPECT_EQ(yav_check_helper_args(h_seven, 1000204, acc, fake_room, &run, &id, &why), 0);
    UMAP_Close(map);
}

// ---- timers that outlive their records ----

// The state of thread tid ('R', 'S', ...), or 0 once it has gone.
static char thread_state(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[512] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    const char *close_paren = strrchr(line, ')');
    return n && close_paren && close_paren[1] == ' ' ? close_paren[2] : 0;
}

// A callback that runs until the thread deleting its timer either returns
// from the delete (done) or sleeps in it: it tells which came first.
struct held_callback {
    std::atomic<int> started{0};
    std::atomic<bool> deleter_returned{false};
    std::atomic<pid_t> deleter{0};
    std::atomic<int> returned_early{-1};  // 1: the delete returned while the callback ran
    std::atomic<int> finished{0};
};
static held_callback held;

static void on_held_timer(vclock_timer *t, void *)
{
    held.started = 1;
    held.started.notify_all();
    for (;;) {
        if (held.deleter_returned.load()) {
            held.returned_early = 1;
            break;
        }
        pid_t tid = held.deleter.load();
        if (tid && thread_state(tid) == 'S') {
            held.returned_early = 0;
            break;
        }
        sched_yield();
    }
    // The record is still the callback's: a delete that did not wait has
    // let it be freed.
    volatile uint8_t touch = t->ud[0];
    (void)touch;
    held.finished = 1;
}

// Runs del on a thread of its own once the held callback has started, and
// then what_next; whether the delete returned while the callback still ran.
template <typename F, typename G>
static int delete_during_callback(F del, G what_next)
{
    held.started.wait(0);
    std::thread d([&] {
        held.deleter = (pid_t)syscall(SYS_gettid);
        del();
        held.deleter_returned = true;
        what_next();
    });
    d.join();
    while (!held.finished.load())
        sched_yield();
    return held.returned_early.load();
}

static void held_reset(void)
{
    held.started = 0;
    held.deleter_returned = false;
    held.deleter = 0;
    held.returned_early = -1;
    held.finished = 0;
}

static std::atomic<int> self_stop_rc{1};
static std::atomic<int> self_stop_done{0};

static void on_self_stopping_timer(vclock_timer *t, void *)
{
    self_stop_rc = _yav_timer_stop(t);
    self_stop_done = 1;
    self_stop_done.notify_all();
}

// timer_stop (MTimer_Del) returns only once a callback of its timer that
// runs on the timer thread has returned, so the record may be freed then;
// called from that callback it returns at once.
TEST(Helpers, TimerStopWaitsForItsCallback)
{
    held_reset();
    vclock_timer *t = (vclock_timer *)calloc(1, VCLOCK_TIMER_SIZE);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(_yav_timer_set_cb(t, (void *)on_held_timer, VCLOCK_TIMER_SIZE), 0);
    ASSERT_EQ(_yav_timer_start(t, 100), 0);
    int early = delete_during_callback([&] { EXPECT_EQ(call_id(1000412, P(t)), 0u); }, [&] { free(t); });
    EXPECT_EQ(early, 0) << "timer_stop returned while the callback ran";

    alignas(8) uint8_t room[VCLOCK_TIMER_SIZE] = {};
    vclock_timer *s = (vclock_timer *)room;
    ASSERT_EQ(_yav_timer_set_cb(s, (void *)on_self_stopping_timer, VCLOCK_TIMER_SIZE), 0);
    self_stop_done = 0;
    ASSERT_EQ(_yav_timer_start(s, 100), 0);
    self_stop_done.wait(0);
    EXPECT_EQ(self_stop_rc, 0);
    EXPECT_EQ(MTimer_Del(s), 0);
}

static std::atomic<int> victim_fired{0};
static void on_victim(vclock_timer *, void *) { victim_fired++; }
static std::atomic<int> sentinel_fired{0};
static void on_sentinel(vclock_timer *, void *)
{
    sentinel_fired = 1;
    sentinel_fired.notify_all();
}

// A timer started in a map value stops when the value goes: its element
// deleted or replaced, the value overwritten in place, the map closed. A
// sentinel started after it and due one tick later shows that it never
// fired (timers fire in the order they are due, on the one timer thread).
TEST(Helpers, TimersInMapValuesStopWithTheirValues)
{
    const uint32_t vsize = 16 + VCLOCK_TIMER_SIZE;  // the timer at offset 16
    enum action { DELETE, REPLACE, CLOSE };
    struct {
        const char *what;
        uint32_t type;
        action act;
    } rows[] = {
        {"hash, deleted", UMAP_TYPE_HASH, DELETE},
        {"hash, replaced", UMAP_TYPE_HASH, REPLACE},
        {"hash, map closed", UMAP_TYPE_HASH, CLOSE},
        {"per-CPU hash, deleted", UMAP_TYPE_PERCPU_HASH, DELETE},
        {"per-CPU hash, overwritten", UMAP_TYPE_PERCPU_HASH, REPLACE},
        {"per-CPU hash, map closed", UMAP_TYPE_PERCPU_HASH, CLOSE},
        {"array, overwritten", UMAP_TYPE_ARRAY, REPLACE},
        {"array, map closed", UMAP_TYPE_ARRAY, CLOSE},
    };
    alignas(8) static uint8_t sentinel[VCLOCK_TIMER_SIZE];
    // The per-CPU rows write the copy of the CPU the test runs on: it stays
    // on one.
    cpu_set_t was, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    int cpu = sched_getcpu();
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    bool pinned = sched_setaffinity(0, sizeof one, &one) == 0 && sched_getcpu() == cpu;
    for (const auto &r : rows) {
        if (r.type == UMAP_TYPE_PERCPU_HASH && r.act == REPLACE && !pinned)
            continue;  // the copy written may not be the one looked up
        umap_def def = {r.type, 4, vsize, 4, 0};
        umap_header *m = UMAP_Create(&def, "timers");
        ASSERT_NE(m, nullptr) << r.what;
        uint32_t key = 1;
        std::vector<uint8_t> zero(vsize, 0);
        ASSERT_EQ(call_id(2, P(m), P(&key), P(zero.data()), 0), 0u) << r.what;
        uint8_t *v = (uint8_t *)call_id(1, P(m), P(&key));
        ASSERT_NE(v, nullptr) << r.what;
        victim_fired = 0;
        ASSERT_EQ(call_id(1000410, P(v + 16), P((void *)on_victim), VCLOCK_TIMER_SIZE), 0u) << r.what;
        ASSERT_EQ(call_id(1000411, P(v + 16), 100), 0u) << r.what;
        if (r.act == DELETE)
            EXPECT_EQ(call_id(3, P(m), P(&key)), 0u) << r.what;
        else if (r.act == REPLACE)
            EXPECT_EQ(call_id(2, P(m), P(&key), P(zero.data()), 0), 0u) << r.what;
        else
            UMAP_Close(m);
        sentinel_fired = 0;
        ASSERT_EQ(_yav_timer_set_cb(sentinel, (void *)on_sentinel, VCLOCK_TIMER_SIZE), 0);
        ASSERT_EQ(_yav_timer_start(sentinel, 200), 0);
        sentinel_fired.wait(0);
        EXPECT_EQ(victim_fired, 0) << r.what;
        if (r.act != CLOSE)
            UMAP_Close(m);
        RcuEngine_Sync();
    }
    sched_setaffinity(0, sizeof was, &was);

    // A callback running while its element is deleted: the delete returns
    // once the callback has.
    held_reset();
    umap_def def = {UMAP_TYPE_HASH, 4, vsize, 4, 0};
    umap_header *m = UMAP_Create(&def, "held");
    ASSERT_NE(m, nullptr);
    uint32_t key = 2;
    std::vector<uint8_t> zero(vsize, 0);
    ASSERT_EQ(UMAP_UpdateElem(m, &key, zero.data(), 0), 0);
    uint8_t *v = (uint8_t *)UMAP_LookupElem(m, &key);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(_yav_timer_set_cb(v + 16, (void *)on_held_timer, VCLOCK_TIMER_SIZE), 0);
    ASSERT_EQ(_yav_timer_start(v + 16, 100), 0);
    int early = delete_during_callback([&] { EXPECT_EQ(UMAP_DeleteElem(m, &key), 0); },
                                       [&] { RcuEngine_Sync(); });
    EXPECT_EQ(early, 0) << "the delete returned while the callback ran";
    UMAP_Close(m);
    RcuEngine_Sync();
}

// ---- the pipe of probe_read's fallback ----

static std::set<int> open_fds(void)
{
    std::set<int> fds;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            fds.insert(fd);
    return fds;
}

// The host may close the pipe's descriptors and reuse their numbers: the
// next read then writes nothing into the host's file and closes none of its
// descriptors, and neither does the end of the thread; the read still gets
// its bytes.
TEST(Helpers, ProbeReadPipeKeepsToItsOwnDescriptors)
{
    uint8_t src[32], dst[32];
    for (int i = 0; i < 32; i++)
        src[i] = (uint8_t)(0xA0 + i);
    FILE *host = tmpfile();
    ASSERT_NE(host, nullptr);
    std::vector<int> reused;
    std::set<int> before = open_fds();
    std::thread t([&] {
        ASSERT_EQ(_yav_read_through_pipe(dst, src, sizeof src), 0);
        for (int fd : open_fds())
            if (!before.count(fd))
                reused.push_back(fd);
        ASSERT_EQ(reused.size(), 2u) << "the pipe's two ends";
        for (int fd : reused) {
            close(fd);
            ASSERT_EQ(dup2(fileno(host), fd), fd);
        }
        memset(dst, 0, sizeof dst);
        EXPECT_EQ(_yav_read_through_pipe(dst, src, sizeof src), 0);
        EXPECT_EQ(memcmp(dst, src, sizeof src), 0);
    });
    t.join();
    struct stat st;
    ASSERT_EQ(fstat(fileno(host), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "program bytes in the host's file";
    for (int fd : reused) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " closed";
        close(fd);
    }
    fclose(host);
}

// With no descriptor free the fallback still gives a readable source its
// bytes, and -14 for memory it cannot read.
TEST(Helpers, ProbeReadPipeWithNoDescriptorFree)
{
    guarded_pages g;
    uint8_t *readable = g.take(24);
    for (int i = 0; i < 24; i++)
        readable[i] = (uint8_t)(i * 3 + 1);
    const uint8_t *guard = readable + 24;
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;)
        filler.push_back(fd);
    // A thread of its own, which has no pipe yet; made with no descriptor
    // free, so through pthread_create alone.
    struct reads {
        const uint8_t *readable, *guard;
        uint8_t dst[24];
        int rc_read, rc_guard, rc_into;
    } r = {readable, guard, {}, 1, 1, 1};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *arg) -> void * {
                      reads *r = (reads *)arg;
                      r->rc_read = _yav_read_through_pipe(r->dst, r->readable, sizeof r->dst);
                      uint8_t d8[8];
                      r->rc_guard = _yav_read_through_pipe(d8, r->guard, 8);
                      r->rc_into = _yav_read_through_pipe(d8, r->guard - 4, 8);
                      return nullptr;
                  },
                  &r),
              0);
    pthread_join(t, nullptr);
    int rc_read = r.rc_read, rc_guard = r.rc_guard, rc_into = r.rc_into;
    const uint8_t *dst = r.dst;
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_FALSE(filler.empty());
    EXPECT_EQ(rc_read, 0);
    EXPECT_EQ(memcmp(dst, readable, sizeof r.dst), 0);
    EXPECT_EQ(rc_guard, -14);
    EXPECT_EQ(rc_into, -14);
}

static std::atomic<bool> outer_reading{false};
static std::atomic<int> nested_reads{0}, nested_wrong{0};
static uint8_t nested_src[64];

static void on_nested_signal(int)
{
    if (!outer_reading.load())
        return;
    uint8_t d[sizeof nested_src];
    if (_yav_read_through_pipe(d, nested_src, sizeof d) != 0 || memcmp(d, nested_src, sizeof d) != 0)
        nested_wrong++;
    nested_reads++;
}

// A read from a signal handler that interrupts one on the same thread
// takes no bytes of the interrupted read, nor gives it its own.
TEST(Helpers, ProbeReadPipeReenteredFromASignalHandler)
{
    memset(nested_src, 0x3C, sizeof nested_src);
    uint8_t src[256], dst[256];
    memset(src, 0xC3, sizeof src);
    struct sigaction sa = {}, old;
    sa.sa_handler = on_nested_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    nested_reads = 0;
    nested_wrong = 0;
    std::atomic<bool> stop{false};
    pthread_t self = pthread_self();
    std::thread k([&] {
        while (!stop.load()) {
            pthread_kill(self, SIGUSR1);
            sched_yield();
        }
    });
    int outer_wrong = 0;
    const int wanted = 500;
    for (long i = 0; nested_reads < wanted && i < 20000000; i++) {
        memset(dst, 0, sizeof dst);
        outer_reading = true;
        int rc = _yav_read_through_pipe(dst, src, sizeof dst);
        outer_reading = false;
        if (rc != 0 || memcmp(dst, src, sizeof dst) != 0)
            outer_wrong++;
    }
    stop = true;
    k.join();
    // A signal still pending is dropped before the old action is back.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(nested_reads, wanted);
    EXPECT_EQ(nested_wrong, 0);
    EXPECT_EQ(outer_wrong, 0);
}
