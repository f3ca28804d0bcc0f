// The interpreter: the engines' shared program table, then what only the
// interpreter has: bounds checks, stack sizing and placement, the run
// context across calls, helper and indirect calls, unwinding, unsupported
// instructions, the trace line and the validator.
#include "engines/vimbo_vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"
#include "elf/vimbo_agent.h"
#include "elf/vimbo_debug.h"
#include "engines/bpf_helper_utl.h"
#include "engines/umap_utl.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_vm.h"

namespace {

// Messages given to the interpreter's printer.
std::string &g_printed = zt_vm_printed;
const vm_printer_fn capture_printer = zt_vm_printer;

// One program set up for a run: its records, the runtime and the context.
struct vm_prog {
    std::vector<bpf_insn> insns;
    std::vector<func_rec> funcs;
    vm_runtime rt;
    vm_run_ctx ctx;
    bpf_vm vm;
    vm_run_args args;

    vm_prog(std::vector<bpf_insn> p, uint8_t flags, void *mem = nullptr, uint32_t mem_len = 0)
        : insns(std::move(p))
    {
        zt_vm_setup(insns, mem, mem_len, flags, &funcs, &rt, &ctx);
        vm = {0, capture_printer};
        args = {(uint64_t)(uintptr_t)mem, mem_len, 0, 0, 0, 0xDEADull};
        g_printed.clear();
    }
    int run() { return VIMBO_VM_Run(&vm, &ctx, &args); }
};

uint64_t native_fn(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    return a * 1000 + b * 100 + c * 10 + d + e * 10000;
}

uint64_t ret_zero(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }

// A per-program helper table: 3000001 returns 0, 3000002 the test helper,
// 3000003 the native function; the count is 4.
uint64_t g_prog_tab[8];

const uint64_t *prog_table()
{
    g_prog_tab[0] = 4;
    g_prog_tab[1] = (uint64_t)(uintptr_t)ret_zero;
    g_prog_tab[2] = BPFT_HelperAddr(3000002, 0);
    g_prog_tab[3] = (uint64_t)(uintptr_t)native_fn;
    g_prog_tab[4] = (uint64_t)(uintptr_t)native_fn;  // beyond the count
    return g_prog_tab;
}

// ---- the shared table ----

// The 64-bit loads of maps and global data, resolved against the test
// context as a loader does for the interpreter (which loads them raw).
void resolve_data_loads(std::vector<bpf_insn> &p, const jit_runtime_ctx *c)
{
    const uint64_t *maps = (const uint64_t *)(uintptr_t)c->maps;
    const uint64_t *data = (const uint64_t *)(uintptr_t)c->global_data;
    for (size_t i = 0; i + 1 < p.size(); i++) {
        if (p[i].code != BPF_OP_LD_IMM64)
            continue;
        uint64_t v;
        if (p[i].src_reg == BPF_LD_SRC_MAP)
            v = maps[(uint32_t)p[i].imm];
        else if (p[i].src_reg == BPF_LD_SRC_DATA)
            v = data[(uint32_t)p[i].imm] + (uint64_t)(int64_t)p[i + 1].imm;
        else {
            i++;
            continue;
        }
        p[i].imm = (int32_t)(uint32_t)v;
        p[i + 1].imm = (int32_t)(uint32_t)(v >> 32);
        i++;
    }
}

bool has_data_loads(const std::vector<bpf_insn> &p)
{
    for (size_t i = 0; i < p.size(); i++)
        if (p[i].code == BPF_OP_LD_IMM64 &&
            (p[i].src_reg == BPF_LD_SRC_MAP || p[i].src_reg == BPF_LD_SRC_DATA))
            return true;
    return false;
}

TEST(VimboVm, SharedProgramTable)
{
    jit_runtime_ctx *c = BPFT_TestCtx();
    // The helpers the table calls, in the process-wide tables.
    for (uint32_t id : {0u, 1u, 5u, 40u, 1000052u, 2000003u})
        ASSERT_EQ(yav_set_helper(id, (yav_helper_fn)(uintptr_t)BPFT_HelperAddr(id, 0)), 0) << id;
    int run = 0;
    for (const bpf_prog_case &pc : BPFT_Table()) {
        BPFT_ResetCtxData();
        std::vector<bpf_insn> p = pc.insns;
        bool data = has_data_loads(p);
        if (pc.flags & JIT_F_CTX_DATA)
            resolve_data_loads(p, c);
        std::vector<uint8_t> mem = pc.mem;
        // Bounds checks on, unless the program reaches maps or global data.
        uint8_t flags = VM_F_STACK | (data ? 0 : VM_F_BOUNDS);
        vm_prog v(p, flags, mem.empty() ? nullptr : mem.data(), (uint32_t)mem.size());
        v.ctx.prog_helpers = (const uint64_t *)(uintptr_t)c->prog_helpers;
        ASSERT_EQ(v.run(), 0) << pc.name << ": " << g_printed;
        uint64_t expect = pc.expected_r0;
        // Compiled code with maps as numbers turns R1 of helpers 0 to 3 into
        // the map; the interpreter passes every argument unchanged.
        if (pc.name == "helper_map_lookup")
            expect = BPFT_HelperResult(1, 2, 9, 0, 0, 0);
        EXPECT_EQ(v.args.ret, expect) << pc.name;
        EXPECT_EQ(g_printed, "") << pc.name;
        run++;
    }
    EXPECT_GT(run, 1000);
}

// ---- memory ----

TEST(VimboVm, BoundsChecks)
{
    uint8_t mem[64];
    memset(mem, 0x5A, sizeof mem);
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        int result;
        const char *msg;
    } cases[] = {
        {"stack top dw", {BPF_LDX(BPF_DW, 0, 10, -8), BPF_EXIT()}, 0, ""},
        {"stack top dw - 4", {BPF_LDX(BPF_DW, 0, 10, -4), BPF_EXIT()}, -1, "out of bounds memory load at PC 0 \n"},
        {"stack bottom", {BPF_LDX(BPF_B, 0, 10, -512), BPF_EXIT()}, 0, ""},
        {"below stack", {BPF_MOV64_K(0, 0), BPF_ST(BPF_B, 10, -513, 1), BPF_EXIT()}, -1,
         "out of bounds memory store at PC 1 \n"},
        {"mem end dw", {BPF_LDX(BPF_DW, 0, 1, 56), BPF_EXIT()}, 0, ""},
        {"mem end dw + 1", {BPF_LDX(BPF_DW, 0, 1, 57), BPF_EXIT()}, -1, "out of bounds memory load at PC 0 \n"},
        {"before mem", {BPF_STX(BPF_W, 1, 1, -1), BPF_EXIT()}, -1, "out of bounds memory store at PC 0 \n"},
        {"wrapping address", {BPF_LD64(2, ~0ull), BPF_LDX(BPF_H, 0, 2, 0), BPF_EXIT()}, -1,
         "out of bounds memory load at PC 2 \n"},
        // where pointers are 32 bits the upper half must not be dropped
        {"upper half set", {BPF_MOV64_X(2, 1), BPF_LD64(3, 1ull << 32), BPF_ALU64_X(BPF_ADD, 2, 3),
                            BPF_LDX(BPF_B, 0, 2, 0), BPF_EXIT()}, -1, "out of bounds memory load at PC 4 \n"},
        {"null", {BPF_MOV64_K(2, 0), BPF_LDX(BPF_B, 0, 2, 0), BPF_EXIT()}, -1,
         "out of bounds memory load at PC 1 \n"},
    };
    for (auto &c : cases) {
        vm_prog v(c.p, VM_F_BOUNDS, mem, sizeof mem);
        int r = v.run();
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(g_printed, c.msg) << c.name;
        if (r != 0) {
            EXPECT_EQ(v.args.ret, 0xDEADull) << c.name << ": ret written on failure";
        }
    }
    // A failing store writes nothing, also not the part that lies inside.
    vm_prog v({BPF_ST(BPF_DW, 1, 60, -1), BPF_EXIT()}, VM_F_BOUNDS, mem, sizeof mem);
    EXPECT_EQ(v.run(), -1);
    for (int i = 56; i < 64; i++)
        EXPECT_EQ(mem[i], 0x5A) << i;
    // Without a region only the stack is open; without checks nothing is.
    vm_prog nr({BPF_LDX(BPF_B, 0, 1, 0), BPF_EXIT()}, VM_F_BOUNDS, nullptr, 0);
    nr.args.r1 = (uint64_t)(uintptr_t)mem;
    EXPECT_EQ(nr.run(), -1);
    vm_prog off({BPF_LDX(BPF_B, 0, 1, 0), BPF_EXIT()}, 0, nullptr, 0);
    off.args.r1 = (uint64_t)(uintptr_t)mem;
    EXPECT_EQ(off.run(), 0);
    EXPECT_EQ(off.args.ret, 0x5Au);
}

TEST(VimboVm, UnalignedAccess)
{
    alignas(8) uint8_t mem[24] = {};
    vm_prog v({BPF_LD64(2, 0x1122334455667788ull), BPF_STX(BPF_DW, 1, 2, 3), BPF_STX(BPF_H, 1, 2, 13),
               BPF_LDX(BPF_W, 0, 1, 5), BPF_EXIT()},
              VM_F_BOUNDS, mem, sizeof mem);
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(v.args.ret, 0x33445566u);
    uint64_t at3;
    memcpy(&at3, mem + 3, 8);
    EXPECT_EQ(at3, 0x1122334455667788ull);
    EXPECT_EQ(mem[13], 0x88);
    EXPECT_EQ(mem[14], 0x77);
}

// ---- stacks ----

// The stack size a function gets, and where R10 lies.
TEST(VimboVm, StackSizing)
{
    struct {
        int16_t depth;   // deepest byte used below R10 (a store of 1 byte)
        uint8_t flags;
        int32_t size;
    } cases[] = {
        {0, VM_F_STACK, 8},       {1, VM_F_STACK, 8},       {8, VM_F_STACK, 8},      {9, VM_F_STACK, 16},
        {128, VM_F_STACK, 128},   {129, VM_F_STACK, 256},   {512, VM_F_STACK, 512},  {513, VM_F_STACK, 1024},
        {4000, VM_F_STACK, 4096}, {16384, VM_F_STACK, 16384}, {8, 0, 512},           {2000, 0, 512},
    };
    for (auto &c : cases) {
        std::vector<bpf_insn> p = {BPF_MOV64_X(0, 10), BPF_EXIT()};
        if (c.depth)
            p.insert(p.begin(), BPF_ST(BPF_B, 10, (int16_t)-c.depth, 7));
        if (c.depth > 512 && !(c.flags & VM_F_STACK))
            p.erase(p.begin());  // would write below the 512 bytes
        vm_prog v(p, c.flags | VM_F_BOUNDS);
        ASSERT_EQ(v.run(), 0) << c.depth << ": " << g_printed;
        EXPECT_EQ(v.ctx.stack_size, c.size) << c.depth;
        EXPECT_EQ(v.args.ret, (uint64_t)(uintptr_t)v.ctx.stack + (uint32_t)c.size) << c.depth;
    }
    // The small sizes bound the checks: 16 bytes, so R10 + 0, just above
    // them, is outside.
    vm_prog small({BPF_ST(BPF_B, 10, -16, 1), BPF_MOV64_K(2, 0), BPF_LDX(BPF_B, 0, 10, 0), BPF_EXIT()},
                  VM_F_STACK | VM_F_BOUNDS);
    EXPECT_EQ(small.run(), -1);
    EXPECT_EQ(small.ctx.stack_size, 16);
    EXPECT_EQ(g_printed, "out of bounds memory load at PC 2 \n");
    // A depth through a register: R6 = R10 - 16385.
    vm_prog deep({BPF_MOV64_X(6, 10), BPF_ALU64_K(BPF_ADD, 6, -16385), BPF_EXIT()}, VM_F_STACK);
    EXPECT_EQ(deep.run(), -8);
    EXPECT_STREQ(ErrCode_GetInfo(), "Stack exceed");
    EXPECT_EQ(deep.args.ret, 0xDEADull);
}

#ifdef ZAV_TEST_HOOKS
TEST(VimboVm, HeapStackAllocationFails)
{
    vm_prog v({BPF_ST(BPF_B, 10, -2000, 1), BPF_MOV64_K(0, 1), BPF_EXIT()}, VM_F_STACK);
    MEM_TestFailAfter(0);
    int r = v.run();
    MEM_TestFailAfter(-1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_vm");
    EXPECT_EQ(v.args.ret, 0xDEADull);
}
#endif

TEST(VimboVm, EntryChecksAndCodeEnds)
{
    vm_prog none({BPF_EXIT()}, 0);
    none.ctx.entry = nullptr;
    EXPECT_EQ(none.run(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_vm");
    // A jump beyond the function's end is refused; one to its end exits.
    vm_prog far({BPF_MOV64_K(0, 3), BPF_JA(5), BPF_EXIT()}, 0);
    EXPECT_EQ(far.run(), -8);
    vm_prog back({BPF_MOV64_K(0, 3), BPF_JA(-3), BPF_EXIT()}, 0);
    EXPECT_EQ(back.run(), -8);
    vm_prog to_end({BPF_MOV64_K(0, 3), BPF_JA(1), BPF_EXIT()}, 0);
    EXPECT_EQ(to_end.run(), 0);
    EXPECT_EQ(to_end.args.ret, 3u);
    // A 64-bit load cut by the end of the code.
    vm_prog cut({BPF_MOV64_K(0, 3), BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 1)}, 0);
    EXPECT_EQ(cut.run(), -13);
    EXPECT_STREQ(ErrCode_GetInfo(), "64-bit load without its second slot at PC 1");
    // Without a record the end of the code bounds the function.
    vm_prog norec({BPF_MOV64_K(0, 4), BPF_JA(3), BPF_EXIT()}, 0);
    norec.ctx.runtime = nullptr;
    EXPECT_EQ(norec.run(), -8);
}

// ---- calls ----

TEST(VimboVm, CallsBetweenFunctions)
{
    // The caller's stack and entry come back after the call: its bounds
    // checks use its own 512 bytes again, its PC in messages its own.
    vm_prog v({BPF_CALL_FUNC(4), BPF_ST(BPF_DW, 10, -300, 9), BPF_LDX(BPF_DW, 0, 10, -300), BPF_LDX(BPF_B, 1, 10, 0),
               BPF_EXIT(),
               /* callee, 8 bytes of stack */ BPF_ST(BPF_DW, 10, -8, 1), BPF_MOV64_K(0, 0), BPF_EXIT()},
              VM_F_STACK | VM_F_BOUNDS);
    EXPECT_EQ(v.run(), -1);
    EXPECT_EQ(g_printed, "out of bounds memory load at PC 3 \n");
    EXPECT_EQ(v.ctx.entry, v.insns.data());
    EXPECT_EQ(v.ctx.stack_size, 512);

    // A failure in the callee ends the whole run with its result; the PC
    // in the message counts in the callee.
    vm_prog f({BPF_CALL_FUNC(2), BPF_MOV64_K(0, 1), BPF_EXIT(),
               /* callee */ BPF_MOV64_K(0, 1), BPF_LDX(BPF_DW, 0, 10, 8), BPF_EXIT()},
              VM_F_BOUNDS);
    EXPECT_EQ(f.run(), -1);
    EXPECT_EQ(g_printed, "out of bounds memory load at PC 1 \n");
    EXPECT_EQ(f.args.ret, 0xDEADull);

    // Endless recursion fails instead of exhausting the host stack.
    vm_prog rec({BPF_CALL_FUNC(-1), BPF_EXIT()}, 0);
    EXPECT_EQ(rec.run(), -8);
    EXPECT_EQ(rec.args.ret, 0xDEADull);
}

TEST(VimboVm, IndirectCalls)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint64_t r0;
    } cases[] = {
        {"target 0", {BPF_MOV64_K(3, 0), BPF_CALLX(3), BPF_EXIT()}, ~0ull},
        {"register above 15", {BPF_MOV64_K(0, 5), BPF_I(BPF_OP_CALLX, 0, 0, 0, 16), BPF_EXIT()}, ~0ull},
        {"native function",
         {BPF_LD64(6, (uint64_t)(uintptr_t)native_fn), BPF_MOV64_K(1, 1), BPF_MOV64_K(2, 2),
          BPF_MOV64_K(3, 3), BPF_MOV64_K(4, 4), BPF_MOV64_K(5, 5), BPF_I(BPF_OP_CALLX, 0, 0, 0, 6),
          BPF_EXIT()},
         1234 + 50000},
        // the end of the code holds no instruction
        {"end of code", {BPF_LD64_SRC(2, 4, 4 * 8, 0), BPF_CALLX(2), BPF_EXIT()}, ~0ull},
        // no unwind test after CALLX, even of the unwind helper's address
        {"no unwind",
         {BPF_LD64(2, (uint64_t)(uintptr_t)ret_zero), BPF_CALLX(2), BPF_MOV64_K(0, 6), BPF_EXIT()},
         6},
    };
    for (auto &c : cases) {
        vm_prog v(c.p, 0);
        v.vm.unwind_helper_id = 3000001;
        ASSERT_EQ(v.run(), 0) << c.name;
        EXPECT_EQ(v.args.ret, c.r0) << c.name;
    }
    // A code address is begin plus the immediate.
    vm_prog a({BPF_LD64_SRC(0, 4, 16, 0), BPF_EXIT()}, 0);
    ASSERT_EQ(a.run(), 0);
    EXPECT_EQ(a.args.ret, (uint64_t)(uintptr_t)(a.insns.data() + 2));
}

// A call runs BPF code only at an instruction of the program's code.
TEST(VimboVm, CallTargetsOutsideTheCodeAreRefused)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        const char *why;  // NULL: the call runs
    } cases[] = {
        {"call +100", {BPF_CALL_FUNC(100), BPF_EXIT(), BPF_EXIT()}, "target outside the code"},
        {"call -100", {BPF_MOV64_K(0, 1), BPF_CALL_FUNC(-100), BPF_EXIT()}, "target outside the code"},
        {"call to the end", {BPF_CALL_FUNC(2), BPF_EXIT(), BPF_EXIT()}, "target outside the code"},
        {"call before the start", {BPF_CALL_FUNC(-2), BPF_EXIT()}, "target outside the code"},
        {"call -2^31", {BPF_CALL_FUNC(INT32_MIN), BPF_EXIT()}, "target outside the code"},
        {"callee calls past the end", {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_CALL_FUNC(1), BPF_EXIT()},
         "target outside the code"},
        {"callx inside an instruction", {BPF_LD64_SRC(2, 4, 12, 0), BPF_CALLX(2), BPF_EXIT()},
         "target inside an instruction"},
        {"call to the last instruction", {BPF_CALL_FUNC(2), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(), BPF_EXIT()},
         nullptr},
    };
    for (auto &c : cases) {
        for (uint8_t flags : {(uint8_t)0, (uint8_t)(VM_F_STACK | VM_F_BOUNDS)}) {
            vm_prog v(c.p, flags);
            int r = v.run();
            if (!c.why) {
                EXPECT_EQ(r, 0) << c.name;
                EXPECT_EQ(v.args.ret, 1u) << c.name;
                continue;
            }
            EXPECT_EQ(r, -8) << c.name;
            EXPECT_EQ(v.args.ret, 0xDEADull) << c.name;
            EXPECT_NE(std::string(ErrCode_GetInfo()).find(c.why), std::string::npos)
                << c.name << ": " << ErrCode_GetInfo();
        }
    }
    // Without the code's range no call target can be trusted.
    vm_prog n({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 3), BPF_EXIT()}, 0);
    n.ctx.begin = nullptr;
    n.ctx.end = nullptr;
    EXPECT_EQ(n.run(), -8);
}

// Atomics are checked as stores are, and need an address aligned to their
// width with or without the checks.
TEST(VimboVm, AtomicsAreCheckedAndAligned)
{
    alignas(8) uint8_t buf[96];
    uint8_t *mem = buf + 16;  // the region: 64 bytes with 16 outside it on each side
    struct {
        const char *name;
        uint8_t base;   // 6: the region, 10: the stack
        uint8_t size;
        int16_t off;
        int32_t op;
        uint8_t flags;
        int result;
        const char *msg;  // printed, or part of the error record
    } cases[] = {
        {"mem last dw", 6, BPF_DW, 56, BPF_A_ADD, VM_F_BOUNDS, 0, ""},
        {"mem last w", 6, BPF_W, 60, BPF_A_XCHG, VM_F_BOUNDS, 0, ""},
        {"past mem dw", 6, BPF_DW, 64, BPF_A_ADD, VM_F_BOUNDS, -1, "out of bounds memory store at PC 3 \n"},
        {"past mem w", 6, BPF_W, 64, BPF_A_OR | BPF_A_FETCH, VM_F_BOUNDS, -1, "out of bounds memory store at PC 3 \n"},
        {"before mem", 6, BPF_W, -8, BPF_A_CMPXCHG, VM_F_BOUNDS, -1, "out of bounds memory store at PC 3 \n"},
        {"stack top dw", 10, BPF_DW, -8, BPF_A_XOR, VM_F_BOUNDS, 0, ""},
        {"at stack top", 10, BPF_W, 0, BPF_A_ADD, VM_F_BOUNDS, -1, "out of bounds memory store at PC 3 \n"},
        {"below stack", 10, BPF_DW, -520, BPF_A_AND | BPF_A_FETCH, VM_F_BOUNDS, -1,
         "out of bounds memory store at PC 3 \n"},
        {"misaligned w", 6, BPF_W, 2, BPF_A_ADD, VM_F_BOUNDS, -1, "not aligned"},
        {"misaligned dw", 6, BPF_DW, 4, BPF_A_XCHG, VM_F_BOUNDS, -1, "not aligned"},
        {"misaligned dw unchecked", 6, BPF_DW, 12, BPF_A_CMPXCHG, 0, -1, "not aligned"},
        {"misaligned w on the stack", 10, BPF_W, -7, BPF_A_ADD | BPF_A_FETCH, 0, -1, "not aligned"},
    };
    for (auto &c : cases) {
        memset(buf, 0x5A, sizeof buf);
        vm_prog v({BPF_LD64(6, (uint64_t)(uintptr_t)mem), BPF_MOV64_K(2, 1), BPF_ATOMIC(c.size, c.base, 2, c.off, c.op),
                   BPF_MOV64_K(0, 9), BPF_EXIT()},
                  c.flags, mem, 64);
        int r = v.run();
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0) {
            EXPECT_EQ(v.args.ret, 9u) << c.name;
            continue;
        }
        EXPECT_EQ(v.args.ret, 0xDEADull) << c.name;
        std::string said = g_printed + ErrCode_GetInfo();
        EXPECT_NE(said.find(c.msg), std::string::npos) << c.name << ": " << said;
        for (size_t i = 0; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0x5A) << c.name << ": byte " << i << " written";
    }
}

TEST(VimboVm, HelperCalls)
{
    const uint64_t *tab = prog_table();
    std::vector<bpf_insn> args5 = {BPF_MOV64_K(1, 1), BPF_MOV64_K(2, 2), BPF_MOV64_K(3, 3), BPF_MOV64_K(4, 4),
                                   BPF_MOV64_K(5, 5)};
    // An id no table gives is a call of no helper: the run is refused
    // (MissingHelperFailsTheRun); -1 is no call at all.
    struct {
        int32_t imm;
        bool found;
        uint64_t r0;
    } cases[] = {
        {-1, true, ~0ull},
        {3000002, true, BPFT_HelperResult(3000002, 1, 2, 3, 4, 5)},
        {3000003, true, 1234 + 50000},
        {3000000, false, 0},           // entry 0 is the count
        {3000004, false, 0},           // beyond the count
        {4000000, false, 0},
        {1000000 + 1024, false, 0},    // past the system helpers
        {2000000 + 256, false, 0},
        {1024, false, 0},
        {-5, false, 0},
    };
    for (auto &c : cases) {
        std::vector<bpf_insn> p = args5;
        p.push_back(BPF_CALL_HELPER(c.imm));
        p.push_back(BPF_EXIT());
        vm_prog v(p, 0);
        v.ctx.prog_helpers = tab;
        if (!c.found) {
            EXPECT_EQ(v.run(), ZQ_ERR_NOT_FOUND) << c.imm;
            EXPECT_EQ(v.args.ret, 0xDEADull) << c.imm;
            continue;
        }
        ASSERT_EQ(v.run(), 0) << c.imm;
        EXPECT_EQ(v.args.ret, c.r0) << c.imm;
    }
    // Without a table no per-program helper is found.
    vm_prog v({BPF_CALL_HELPER(3000002), BPF_EXIT()}, 0);
    EXPECT_EQ(v.run(), ZQ_ERR_NOT_FOUND);

    // A static row of the process-wide tables, by id and by anchor offset.
    uint32_t same = yav_get_helper_offset(1000490, nullptr);
    ASSERT_NE(same, 0u);
    struct {
        int32_t imm;
        uint8_t flags;
        uint64_t r0;
    } rows[] = {
        {1000490, 0, 0x1234},
        {(int32_t)same, VM_F_ANCHOR, 0x1234},
    };
    for (auto &c : rows) {
        vm_prog h({BPF_MOV64_K(1, 0x1234), BPF_CALL_HELPER(c.imm), BPF_EXIT()}, c.flags);
        ASSERT_EQ(h.run(), 0) << c.imm;
        EXPECT_EQ(h.args.ret, c.r0) << c.imm;
    }
    // A helper registered at run time is seen by the next call.
    ASSERT_EQ(yav_set_helper(2000017, native_fn), 0);
    vm_prog u({BPF_MOV64_K(1, 2), BPF_CALL_HELPER(2000017), BPF_EXIT()}, 0);
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.args.ret, 2000u);
}

TEST(VimboVm, UnwindHelper)
{
    bpf_vm vm = {0, nullptr};
    EXPECT_EQ(VIMBO_VM_SetUnwindHelper(&vm, 3000001), 0);
    EXPECT_EQ(VIMBO_VM_SetUnwindHelper(&vm, 3000002), -1);
    EXPECT_EQ(vm.unwind_helper_id, 3000001u);

    // The unwind helper returning 0 ends the function with 0; in a callee
    // it ends the callee only.
    vm_prog v({BPF_CALL_FUNC(3), BPF_ALU64_K(BPF_ADD, 0, 40), BPF_EXIT(), BPF_EXIT(),
               /* callee */ BPF_CALL_HELPER(3000001), BPF_MOV64_K(0, 77), BPF_EXIT()},
              0);
    v.vm.unwind_helper_id = 3000001;
    v.ctx.prog_helpers = prog_table();
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(v.args.ret, 40u);
    // Another id returning 0 does not unwind.
    vm_prog w({BPF_CALL_HELPER(3000001), BPF_MOV64_K(0, 77), BPF_EXIT()}, 0);
    w.vm.unwind_helper_id = 3000002;
    w.ctx.prog_helpers = prog_table();
    ASSERT_EQ(w.run(), 0);
    EXPECT_EQ(w.args.ret, 77u);
}

// ---- instructions ----

TEST(VimboVm, UnsupportedInstructionsFailTheRun)
{
    // Each prints its number in red and ends the run with a failure: nothing
    // after it runs (the store below would mark the memory) and no result is
    // given. The offset of an arithmetic instruction selects a signed or
    // sign-extending variant, which is not run as the plain one.
    struct {
        const char *name;
        bpf_insn insn;
    } cases[] = {
        {"bswap64", BPF_I(BPF_OP_BSWAP, 0, 0, 0, 16)},
        {"ja32", BPF_I(BPF_OP_JA32, 0, 0, 1, 0)},
        {"neg x", BPF_I(BPF_OP_NEG32 | (int)BPF_X, 0, 1, 0, 0)},
        {"ld abs", BPF_I(BPF_OP_LD_ABS_W, 0, 0, 0, 0)},
        {"ldsx", BPF_I(BPF_OP_LDXSB, 0, 1, 0, 0)},
        {"opcode 0", BPF_I(0x00, 0, 0, 0, 0)},
        {"opcode 0xff", BPF_I(0xff, 0, 0, 0, 0)},
        {"opcode 0x8e", BPF_I(0x8e, 0, 0, 0, 0)},
        {"sdiv64 x", BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0)},
        {"sdiv32 x", BPF_I(BPF_OP_DIV32_X, 0, 1, 1, 0)},
        {"sdiv64 k", BPF_I(BPF_OP_DIV64_K, 0, 0, 1, -2)},
        {"sdiv32 k", BPF_I(BPF_OP_DIV32_K, 0, 0, 1, -2)},
        {"smod64 x", BPF_I(BPF_OP_MOD64_X, 0, 1, 1, 0)},
        {"smod32 x", BPF_I(BPF_OP_MOD32_X, 0, 1, 1, 0)},
        {"smod64 k", BPF_I(BPF_OP_MOD64_K, 0, 0, 1, 3)},
        {"smod32 k", BPF_I(BPF_OP_MOD32_K, 0, 0, 1, 3)},
        {"movsx64 8", BPF_I(BPF_OP_MOV64_X, 0, 1, 8, 0)},
        {"movsx64 16", BPF_I(BPF_OP_MOV64_X, 0, 1, 16, 0)},
        {"movsx64 32", BPF_I(BPF_OP_MOV64_X, 0, 1, 32, 0)},
        {"movsx32 8", BPF_I(BPF_OP_MOV32_X, 0, 1, 8, 0)},
        {"movsx32 16", BPF_I(BPF_OP_MOV32_X, 0, 1, 16, 0)},
        {"add offset 5", BPF_I(BPF_OP_ADD64_K, 0, 0, 5, 1)},
        {"xor32 offset -1", BPF_I(BPF_OP_XOR32_X, 0, 1, -1, 0)},
        {"neg offset 1", BPF_I(BPF_OP_NEG64, 0, 0, 1, 0)},
        {"end offset 1", BPF_I(BPF_OP_BE, 0, 0, 1, 16)},
        {"atomic64 imm 0x10", BPF_ATOMIC(BPF_DW, 6, 1, 8, 0x10)},
        {"atomic32 imm 0x02", BPF_ATOMIC(BPF_W, 6, 1, 8, 0x02)},
    };
    alignas(8) uint8_t mem[16];
    for (auto &c : cases) {
        memset(mem, 0x5A, sizeof mem);
        vm_prog v({BPF_MOV64_K(0, 5), BPF_MOV64_K(1, -7), BPF_LD64(6, (uint64_t)(uintptr_t)mem), c.insn,
                   BPF_ST(BPF_DW, 6, 0, 1), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT()},
                  0);
        zt_capture_begin();
        int r = v.run();
        zt_captured out = zt_capture_end();
        EXPECT_EQ(r, -7) << c.name;
        EXPECT_EQ(v.args.ret, 0xDEADull) << c.name;
        EXPECT_EQ(mem[0], 0x5A) << c.name << ": the run went on";
        EXPECT_EQ(out.out, "\033[31m[vimbo_vm:827] Not support insn 4\033[0m\r\n") << c.name;
        // an atomic that names no operation reads as the back ends refuse it
        std::string info = ErrCode_GetInfo();
        if (c.insn.code == BPF_OP_ATOMIC_W || c.insn.code == BPF_OP_ATOMIC_DW) {
            char want[64];
            snprintf(want, sizeof want, "Unknown atomic operation 0x%02x at PC 4", (unsigned)c.insn.imm);
            EXPECT_EQ(info, want) << c.name;
        } else {
            EXPECT_NE(info.find("insn 4"), std::string::npos) << c.name;
        }
    }
}

// An arithmetic instruction with an offset is refused by the run's check of
// the program's code, before anything runs, whether the run would reach it
// or not. Without the code's range the loop refuses it where it stands.
TEST(VimboVm, ArithmeticWithAnOffsetIsRefusedUnreached)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        bool range;
        int result;
        const char *red;  // the line printed, or ""
    } cases[] = {
        {"after the exit",
         {BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0), BPF_EXIT()},
         true,
         -7,
         "\033[31m[vimbo_vm:827] Not support insn 2\033[0m\r\n"},
        {"in a function never called",
         {BPF_MOV64_K(0, 1), BPF_JA(1), BPF_CALL_FUNC(1), BPF_EXIT(), BPF_I(BPF_OP_MOV64_X, 0, 1, 8, 0),
          BPF_EXIT()},
         true,
         -7,
         "\033[31m[vimbo_vm:827] Not support insn 4\033[0m\r\n"},
        {"unreached, no range",
         {BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0), BPF_EXIT()},
         false,
         0,
         ""},
        {"reached, no range",
         {BPF_MOV64_K(0, 1), BPF_I(BPF_OP_MOD64_K, 0, 0, 1, 3), BPF_EXIT()},
         false,
         -7,
         "\033[31m[vimbo_vm:827] Not support insn 1\033[0m\r\n"},
    };
    for (auto &c : cases) {
        vm_prog v(c.p, 0);
        if (!c.range) {
            v.ctx.begin = v.insns.data();  // instruction numbers still count from it
            v.ctx.end = nullptr;
        }
        zt_capture_begin();
        int r = v.run();
        zt_captured out = zt_capture_end();
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(out.out, c.red) << c.name;
        EXPECT_EQ(v.args.ret, r == 0 ? 1u : 0xDEADull) << c.name;
    }
}

// A call of a helper no table gives cannot go on as the program means it:
// with the code's range the run is refused before anything runs, wherever
// the call stands; without it, when the call is reached. The message names
// the helper and the instruction.
TEST(VimboVm, MissingHelperFailsTheRun)
{
    alignas(8) uint8_t mem[8];
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint8_t flags;
        bool range;
        int result;
        bool stored;      // the store before the call was made
        const char *msg;  // in the error record
    } cases[] = {
        {"reached", {BPF_ST(BPF_DW, 1, 0, 1), BPF_CALL_HELPER(181), BPF_EXIT()}, 0, true, ZQ_ERR_NOT_FOUND, false,
         "Call at insn 1: no helper 181"},
        {"after the exit", {BPF_ST(BPF_DW, 1, 0, 1), BPF_EXIT(), BPF_CALL_HELPER(181), BPF_EXIT()}, 0, true,
         ZQ_ERR_NOT_FOUND, false, "Call at insn 2: no helper 181"},
        {"in a function", {BPF_ST(BPF_DW, 1, 0, 1), BPF_CALL_FUNC(1), BPF_EXIT(), BPF_CALL_HELPER(2000200), BPF_EXIT()},
         VM_F_STACK | VM_F_BOUNDS, true, ZQ_ERR_NOT_FOUND, false, "Call at insn 3: no helper 2000200"},
        {"program list", {BPF_ST(BPF_DW, 1, 0, 1), BPF_CALL_HELPER(3000004), BPF_EXIT()}, 0, true,
         ZQ_ERR_NOT_FOUND, false, "Call at insn 1: no helper 3000004"},
        {"anchor offset 0", {BPF_ST(BPF_DW, 1, 0, 1), BPF_CALL_HELPER(0), BPF_EXIT()}, VM_F_ANCHOR, true,
         ZQ_ERR_NOT_FOUND, false, "Call at insn 1: no helper at anchor offset 0"},
        {"reached, no range", {BPF_ST(BPF_DW, 1, 0, 1), BPF_CALL_HELPER(181), BPF_EXIT()}, 0, false,
         ZQ_ERR_NOT_FOUND, true, "Call at insn 1: no helper 181"},
        {"unreached, no range", {BPF_ST(BPF_DW, 1, 0, 1), BPF_EXIT(), BPF_CALL_HELPER(181), BPF_EXIT()}, 0, false, 0,
         true, ""},
    };
    for (auto &c : cases) {
        memset(mem, 0, sizeof mem);
        vm_prog v(c.p, c.flags, mem, sizeof mem);
        v.ctx.prog_helpers = prog_table();
        if (!c.range)
            v.ctx.end = nullptr;
        ErrCode_Clear();
        EXPECT_EQ(v.run(), c.result) << c.name;
        EXPECT_EQ(mem[0], c.stored ? 1 : 0) << c.name;
        EXPECT_EQ(v.args.ret, c.result ? 0xDEADull : 0) << c.name;
        if (*c.msg) {
            EXPECT_NE(std::string(ErrCode_GetInfo()).find(c.msg), std::string::npos) << c.name << ": "
                                                                                       << ErrCode_GetInfo();
        }
        // The same code is refused again on the next run.
        EXPECT_EQ(v.run(), c.result) << c.name << ", again";
    }
    // A helper registered after a refusal is found by the next run.
    yav_user_helpers[2000201 - YAV_USER_HELPER_BASE] = nullptr;
    vm_prog u({BPF_MOV64_K(1, 3), BPF_CALL_HELPER(2000201), BPF_EXIT()}, 0);
    EXPECT_EQ(u.run(), ZQ_ERR_NOT_FOUND);
    ASSERT_EQ(yav_set_helper(2000201, native_fn), 0);
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.args.ret, 3000u);
    yav_user_helpers[2000201 - YAV_USER_HELPER_BASE] = nullptr;
}

// A byte swap of a width other than 16, 32 and 64 is refused, with its
// width and instruction, before the run when the code's range is known and
// when it is reached otherwise, in the words of the native back ends.
TEST(VimboVm, ByteSwapOfAnotherWidthIsRefused)
{
    alignas(8) uint8_t mem[8];
    for (uint8_t code : {BPF_OP_LE, BPF_OP_BE}) {
        for (int32_t width : {0, 8, 12, 24, 63, 65, 128, -16}) {
            for (bool range : {true, false}) {
                std::string name = std::string(code == BPF_OP_LE ? "le" : "be") + std::to_string(width) +
                                   (range ? "" : ", no range");
                memset(mem, 0, sizeof mem);
                vm_prog v({BPF_ST(BPF_DW, 1, 0, 1), BPF_LD64(0, 0x1122334455667788ull), BPF_I(code, 0, 0, 0, width),
                           BPF_EXIT()},
                          0, mem, sizeof mem);
                if (!range)
                    v.ctx.end = nullptr;
                EXPECT_EQ(v.run(), ZQ_ERR_BAD_PARAM) << name;
                EXPECT_EQ(mem[0], range ? 0 : 1) << name;
                EXPECT_EQ(v.args.ret, 0xDEADull) << name;
                std::string want = "Bad byte-swap width " + std::to_string(width) + " at PC 3";
                EXPECT_NE(std::string(ErrCode_GetInfo()).find(want), std::string::npos) << name << ": "
                                                                                        << ErrCode_GetInfo();
            }
        }
    }
}

// The validator accepts an opcode exactly when the run carries it out:
// every opcode, in an instruction whose other fields are valid for it.
TEST(VimboVm, ValidatorAndRunAgreeOnEveryOpcode)
{
    alignas(8) uint8_t mem[16];
    for (int code = 0; code < 256; code++) {
        bpf_insn in = BPF_I((uint8_t)code, 2, 1, 0, 1);  // R2 op R1 (the memory), or op 1
        bool second_slot = false;
        switch (BPF_CLASS(code)) {
        case BPF_CLS_LD:
            second_slot = code == BPF_OP_LD_IMM64;
            if (second_slot)
                in.src_reg = 0;
            break;
        case BPF_CLS_ST: case BPF_CLS_STX:
            // through R1, or an atomic add
            in = BPF_I((uint8_t)code, 1, 2, 0, (code & 0xe0) == BPF_MODE_ATOMIC ? BPF_A_ADD : 1);
            break;
        case BPF_CLS_JMP:
            if (code == BPF_OP_CALL)
                in = BPF_CALL_HELPER(1000490);
            else if (code == BPF_OP_CALLX)
                in = BPF_CALLX(3);  // R3 is 0: no call
            break;
        default:
            if (code == BPF_OP_LE || code == BPF_OP_BE || code == BPF_OP_BSWAP)
                in.imm = 16;
            break;
        }
        std::vector<bpf_insn> p = {BPF_MOV64_K(0, 0), BPF_MOV64_K(2, 7), BPF_MOV64_K(3, 0), in};
        if (second_slot)
            p.push_back(BPF_I(0, 0, 0, 0, 0));
        p.push_back(BPF_EXIT());
        memset(mem, 0, sizeof mem);
        vm_prog v(p, VM_F_BOUNDS, mem, sizeof mem);
        bpf_vm quiet = {0, capture_printer};
        int valid = VIMBO_VM_Validate(&quiet, p.data(), (uint32_t)p.size(), nullptr);
        zt_capture_begin();
        int r = v.run();
        zt_capture_end();
        EXPECT_EQ(valid == 1, r == 0) << "opcode 0x" << std::hex << code << ": validator " << g_printed
                                      << ", run " << std::dec << r << " " << (r ? ErrCode_GetInfo() : "");
    }
}

TEST(VimboVm, EdgeSemantics)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint64_t r0;
    } cases[] = {
        {"lsh32 by 33", {BPF_MOV64_K(0, 3), BPF_MOV64_K(1, 33), BPF_ALU32_X(BPF_LSH, 0, 1), BPF_EXIT()}, 6},
        {"r0 r6-r9 start at 0",
         {BPF_MOV64_X(1, 6), BPF_ALU64_X(BPF_OR, 1, 7), BPF_ALU64_X(BPF_OR, 1, 8), BPF_ALU64_X(BPF_OR, 1, 9),
          BPF_ALU64_X(BPF_OR, 0, 1), BPF_EXIT()},
         0},
    };
    for (auto &c : cases) {
        vm_prog v(c.p, VM_F_BOUNDS);
        ASSERT_EQ(v.run(), 0) << c.name;
        EXPECT_EQ(v.args.ret, c.r0) << c.name;
    }
}

TEST(VimboVm, AtomicsAcrossThreads)
{
    alignas(8) uint64_t counter[2] = {0, 0};
    std::vector<bpf_insn> p = {BPF_MOV64_K(6, 20000), BPF_MOV64_K(2, 1), BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD),
                               BPF_MOV64_K(2, 1), BPF_ATOMIC(BPF_W, 1, 2, 8, BPF_A_ADD | BPF_A_FETCH),
                               BPF_ALU64_K(BPF_SUB, 6, 1), BPF_JMP_K(BPF_JNE, 6, 0, -6), BPF_EXIT()};
    // Both runs are set up before either thread starts: the set-up clears the
    // shared printed text, and the printer appends to it, so each run gets
    // the plain printer instead.
    vm_prog va(p, 0, counter, sizeof counter), vb(p, 0, counter, sizeof counter);
    va.vm.err_printer = nullptr;
    vb.vm.err_printer = nullptr;
    int ra = -1, rb = -1;
    std::thread a([&] { ra = va.run(); }), b([&] { rb = vb.run(); });
    a.join();
    b.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(counter[0], 40000u);
    uint32_t w;
    memcpy(&w, &counter[1], 4);
    EXPECT_EQ(w, 40000u);
}

// ---- the trace line and the agent slot ----

TEST(VimboVm, TraceLine)
{
    ASSERT_EQ(DEBUG_SetByName(&g_vimbo_debug, "vm", "process"), 0);
    vm_prog v({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 2), BPF_EXIT()}, 0);
    zt_capture_begin();
    int r = v.run();
    v.ctx.runtime = nullptr;
    v.ctx.entry = v.insns.data() + 2;
    int r2 = v.run();
    zt_captured out = zt_capture_end();
    DEBUG_ClrByName(&g_vimbo_debug, "vm", "process");
    ASSERT_EQ(r, 0);
    ASSERT_EQ(r2, 0);
    char expect[256];
    // prefix and line at level info (green)
#define INFO(text) "\033[32m" text "\033[0m"
    snprintf(expect, sizeof expect,
             INFO("[vimbo:vm:process] ") INFO("call .text:main, prog_offset:0, prog_addr:0x%x \n")
             INFO("[vimbo:vm:process] ") INFO("call .text:func, prog_offset:16, prog_addr:0x%x \n")
             INFO("[vimbo:vm:process] ") INFO("call insn_idx:2 \n"),
             (unsigned)(uintptr_t)v.insns.data(), (unsigned)(uintptr_t)(v.insns.data() + 2));
    EXPECT_EQ(out.out, expect);
#undef INFO
}

TEST(VimboVm, AgentSlot)
{
    vm_prog v({BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT()}, 0);
    v.args.r1 = 41;
    ASSERT_EQ(VIMBO_AgentVmRun(&v.vm, &v.ctx, &v.args), 0);
    EXPECT_EQ(v.args.ret, 42u);
}

// ---- the validator ----

TEST(VimboVm, Validator)
{
    const uint64_t *tab = prog_table();
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        int result;
        const char *msg;
    } cases[] = {
        {"empty", {}, 1, ""},
        {"plain", {BPF_MOV64_K(0, 1), BPF_LD64(1, 5), BPF_JMP_K(BPF_JEQ, 0, 1, 0), BPF_EXIT()}, 1, ""},
        {"src 11", {BPF_ALU64_X(BPF_ADD, 0, 11), BPF_EXIT()}, 0, "invalid source register at PC 0"},
        {"dst 10", {BPF_EXIT(), BPF_MOV64_K(10, 1)}, 0, "invalid destination register at PC 1"},
        {"src before dst", {BPF_ALU64_X(BPF_ADD, 12, 11)}, 0, "invalid source register at PC 0"},
        {"store to r10", {BPF_ST(BPF_DW, 10, -8, 1), BPF_STX(BPF_DW, 10, 1, -8), BPF_EXIT()}, 1, ""},
        {"store dst 11", {BPF_STX(BPF_B, 11, 1, 0)}, 0, "invalid destination register at PC 0"},
        {"load into r10", {BPF_LDX(BPF_B, 10, 1, 0)}, 0, "invalid destination register at PC 0"},
        {"div by 0", {BPF_MOV64_K(0, 1), BPF_ALU64_K(BPF_DIV, 0, 0)}, 0, "division by zero at PC 1"},
        {"mod32 by 0", {BPF_ALU32_K(BPF_MOD, 0, 0)}, 0, "division by zero at PC 0"},
        {"div by reg", {BPF_ALU64_X(BPF_DIV, 0, 1), BPF_EXIT()}, 1, ""},
        {"end 8", {BPF_I(BPF_OP_BE, 0, 0, 0, 8)}, 0, "invalid endian immediate at PC 0"},
        {"end 64", {BPF_I(BPF_OP_LE, 0, 0, 0, 64), BPF_EXIT()}, 1, ""},
        {"self loop", {BPF_JA(-1)}, 0, "infinite loop at PC 0"},
        {"jump past", {BPF_JMP32_K(BPF_JLT, 0, 1, 1), BPF_EXIT()}, 0, "jump out of bounds at PC 0"},
        {"jump before", {BPF_EXIT(), BPF_JMP_X(BPF_JSGT, 0, 1, -3)}, 0, "jump out of bounds at PC 1"},
        {"into lddw", {BPF_JA(1), BPF_LD64(0, 1), BPF_EXIT()}, 0, "jump to middle of lddw at PC 0"},
        {"jump src 11", {BPF_JMP_X(BPF_JEQ, 0, 11, 0), BPF_EXIT()}, 0, "invalid source register at PC 0"},
        {"lddw src 1", {BPF_LD64_SRC(0, 1, 0, 0)}, 0, "invalid source register for LDDW at PC 0"},
        {"lddw last", {BPF_EXIT(), BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 0)}, 0, "incomplete lddw at PC 1"},
        {"lddw bad second", {BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 0), BPF_EXIT()}, 0, "incomplete lddw at PC 0"},
        {"lddw dst 10", {BPF_EXIT(), BPF_LD64(10, 0)}, 0, "invalid destination register at PC 2"},
        {"call -1", {BPF_CALL_HELPER(-1)}, 0, "invalid call immediate at PC 0"},
        {"call missing", {BPF_CALL_HELPER(3000004)}, 0, "invalid call immediate at PC 0"},
        {"call prog", {BPF_CALL_HELPER(3000002), BPF_EXIT()}, 1, ""},
        {"call function", {BPF_CALL_FUNC(9), BPF_EXIT()}, 0, "invalid call immediate at PC 0"},
        {"atomic", {BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD), BPF_EXIT()}, 1, ""},
        {"atomic on r10", {BPF_ATOMIC(BPF_W, 10, 2, -8, BPF_A_CMPXCHG), BPF_EXIT()}, 1, ""},
        {"atomic 0x10", {BPF_ATOMIC(BPF_DW, 1, 2, 0, 0x10)}, 0, "unknown opcode 0xdb at PC 0"},
        {"atomic src 11", {BPF_ATOMIC(BPF_W, 1, 11, 0, BPF_A_ADD)}, 0, "invalid source register at PC 0"},
        {"callx", {BPF_EXIT(), BPF_CALLX(1)}, 1, ""},
        {"callx dst 11", {BPF_EXIT(), BPF_CALLX(11)}, 0, "invalid destination register at PC 1"},
        {"ja32", {BPF_I(BPF_OP_JA32, 0, 0, 0, 0)}, 0, "unknown opcode 0x06 at PC 0"},
        {"neg x", {BPF_I(BPF_OP_NEG32 | (int)BPF_X, 0, 1, 0, 0)}, 0, "unknown opcode 0x8c at PC 0"},
        {"sdiv", {BPF_EXIT(), BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0)}, 0, "unknown opcode 0x3f at PC 1"},
        {"movsx", {BPF_I(BPF_OP_MOV32_X, 0, 1, 8, 0)}, 0, "unknown opcode 0xbc at PC 0"},
    };
    for (auto &c : cases) {
        bpf_vm vm = {0, capture_printer};
        g_printed.clear();
        EXPECT_EQ(VIMBO_VM_Validate(&vm, c.p.data(), (uint32_t)c.p.size(), tab), c.result) << c.name;
        EXPECT_EQ(g_printed, c.msg) << c.name;
    }
    // The count limit, and printf without a printer.
    bpf_vm vm = {0, nullptr};
    std::vector<bpf_insn> many(1000001, BPF_EXIT());
    zt_capture_begin();
    EXPECT_EQ(VIMBO_VM_Validate(&vm, many.data(), 1000001, nullptr), 0);
    EXPECT_EQ(VIMBO_VM_Validate(&vm, many.data(), 1000000, nullptr), 1);
    zt_captured out = zt_capture_end();
    EXPECT_EQ(out.out, "too many instructions (max 1000000)");
}

// A 64-bit load's second slot holds the high word only: a program whose
// second slot looks like an instruction is refused before it runs, so a jump
// into it cannot execute it.
TEST(VimboVm, SecondSlotOfA64BitLoadIsRefused)
{
    struct {
        const char *name;
        bpf_insn second;
    } cases[] = {
        {"an instruction", BPF_MOV64_K(0, 99)},
        {"a register", BPF_I(0, 1, 0, 0, 0)},
        {"an offset", BPF_I(0, 0, 0, 4, 0)},
    };
    for (auto &c : cases) {
        vm_prog v({BPF_MOV64_K(0, 1), BPF_JA(1), BPF_I(BPF_OP_LD_IMM64, 1, 0, 0, 5), c.second, BPF_EXIT()},
                  0);
        ErrCode_Clear();
        EXPECT_LT(v.run(), 0) << c.name;
        EXPECT_NE(std::string(ErrCode_GetInfo()).find("Second slot of the 64-bit load at PC 2"), std::string::npos)
            << c.name << ": " << ErrCode_GetInfo();
    }
    vm_prog ok({BPF_MOV64_K(0, 1), BPF_I(BPF_OP_LD_IMM64, 1, 0, 0, 5), BPF_I(0, 0, 0, 0, 7), BPF_EXIT()}, 0);
    EXPECT_EQ(ok.run(), 0);
    EXPECT_EQ(ok.args.ret, 1u);
}

// ---- native calls under bounds checks ----

// With bounds checks a CALLX calls native code only at a helper of the
// process-wide tables or of the program's own list, and a call in anchor
// mode only at a helper's offset; anything else fails the run naming the
// call. Without the checks the caller vouches for its targets.
uint64_t listed_fn(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t)
{
    return a * 1000;
}

TEST(VimboVm, NativeCallTargetsUnderBoundsChecks)
{
    alignas(8) static uint8_t own[64];  // the program's own memory
    uint64_t helper = (uint64_t)(uintptr_t)yav_get_helper(1000490, nullptr);
    // A function listed in the program's table only.
    static const uint64_t listed_tab[2] = {2, (uint64_t)(uintptr_t)listed_fn};
    uint64_t unlisted = (uint64_t)(uintptr_t)listed_fn;
    int32_t anchor_of_unlisted = (int32_t)((uintptr_t)ret_zero - (uintptr_t)yav_helper_anchor);
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint8_t flags;
        bool prog_table;
        int result;
        uint64_t r0;
    } cases[] = {
        {"callx own memory", {BPF_LD64(2, (uint64_t)(uintptr_t)own), BPF_CALLX(2), BPF_EXIT()}, VM_F_BOUNDS, true,
         -8, 0},
        {"callx constant address", {BPF_LD64(2, 0x1000), BPF_CALLX(2), BPF_EXIT()}, VM_F_BOUNDS, true, -8, 0},
        {"callx unregistered function", {BPF_LD64(2, (uint64_t)(uintptr_t)ret_zero), BPF_CALLX(2), BPF_EXIT()},
         VM_F_BOUNDS, false, -8, 0},
        {"anchor offset of no helper", {BPF_CALL_HELPER(anchor_of_unlisted), BPF_EXIT()},
         VM_F_BOUNDS | VM_F_ANCHOR, false, -8, 0},
        {"callx helper of the tables", {BPF_MOV64_K(1, 0x77), BPF_LD64(6, helper), BPF_CALLX(6), BPF_EXIT()},
         VM_F_BOUNDS, false, 0, 0x77},
        {"callx helper of the program's list",
         {BPF_MOV64_K(1, 2), BPF_LD64(6, unlisted), BPF_CALLX(6), BPF_EXIT()}, VM_F_BOUNDS, true, 0, 2000},
        {"anchor offset of a helper",
         {BPF_MOV64_K(1, 0x55), BPF_CALL_HELPER((int32_t)yav_get_helper_offset(1000490, nullptr)), BPF_EXIT()},
         VM_F_BOUNDS | VM_F_ANCHOR, false, 0, 0x55},
        // the helpers found are kept for the run; another target is looked for again
        {"callx helper twice, then an address inside it",
         {BPF_LD64(6, helper), BPF_CALLX(6), BPF_CALLX(6), BPF_LD64(6, helper + 1), BPF_CALLX(6), BPF_EXIT()},
         VM_F_BOUNDS, false, -8, 0},
        {"unchecked: the caller vouches",
         {BPF_MOV64_K(1, 2), BPF_LD64(6, unlisted), BPF_CALLX(6), BPF_EXIT()}, 0, false, 0, 2000},
    };
    for (auto &c : cases) {
        vm_prog v(c.p, c.flags);
        ErrCode_Clear();
        if (c.prog_table)
            v.ctx.prog_helpers = listed_tab;
        int r = v.run();
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0) {
            EXPECT_EQ(v.args.ret, c.r0) << c.name;
            continue;
        }
        // the call is the instruction after the 64-bit load, or the first
        std::string info = ErrCode_GetInfo();
        size_t call = 0;  // the last call is the one refused
        for (size_t i = 0; i < c.p.size(); i++)
            if (c.p[i].code == BPF_OP_CALLX || c.p[i].code == BPF_OP_CALL)
                call = i;
        EXPECT_NE(info.find("Call at insn " + std::to_string(call) + ":"), std::string::npos) << c.name << ": " << info;
        EXPECT_NE(info.find("no helper"), std::string::npos) << c.name << ": " << info;
    }
    // A target that does not fit a pointer of a 32-bit host is no address:
    // it is never cut to one.
    if (sizeof(void *) == 4) {
        uint64_t wide = (1ull << 32) | (uint64_t)(uintptr_t)listed_fn;
        for (uint8_t flags : {(uint8_t)0, (uint8_t)VM_F_BOUNDS}) {
            vm_prog v({BPF_LD64(2, wide), BPF_CALLX(2), BPF_EXIT()}, flags);
            v.ctx.prog_helpers = listed_tab;
            EXPECT_EQ(v.run(), -8) << (int)flags;
            EXPECT_NE(std::string(ErrCode_GetInfo()).find("insn 2"), std::string::npos) << ErrCode_GetInfo();
        }
    }
}

// With bounds checks, what a helper of the tables reads or writes through
// its arguments lies in the run's memory (its region, the running stack, a
// caller's stack) as the run's own accesses must; otherwise the run fails
// at the call, naming the helper and the argument, and the helper is not
// called. Without checks the caller vouches. (The maps are reached through
// the sys rows: another test gives base id 1 a function of its own, which is
// no helper of the tables.)
TEST(VimboVm, HelperMemoryArgumentsUnderBoundsChecks)
{
    // A region of 16 bytes of its own, so that a write past it is one past a
    // block of the heap: "%d" at 8, "12" without a NUL at its last two bytes.
    std::unique_ptr<uint8_t[]> region(new uint8_t[16]);
    uint8_t *mem = region.get();
    static uint64_t outside = 0x1122334455667788;  // not the run's memory
    static char outside_text[] = "%d";
    umap_def def = {UMAP_TYPE_ARRAY, 4, 8, 4, 0};
    umap_header *map = UMAP_Create(&def, "vm_args");
    ASSERT_NE(map, nullptr);
    const uint64_t OUT = (uint64_t)(uintptr_t)&outside, TXT = (uint64_t)(uintptr_t)outside_text;
    const uint64_t MAP = (uint64_t)(uintptr_t)map;
    int32_t anchor_probe = (int32_t)yav_get_helper_offset(4, nullptr);
    uint64_t probe_addr = (uint64_t)(uintptr_t)yav_get_helper(4, nullptr);
    // R1 = mem + off, R2 = size, R3 = source, then helper id.
    auto probe = [&](int32_t off, int32_t size) {
        return std::vector<bpf_insn>{BPF_ALU64_K(BPF_ADD, 1, off), BPF_MOV64_K(2, size), BPF_LD64(3, OUT),
                                     BPF_CALL_HELPER(4), BPF_EXIT()};
    };
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint8_t flags;
        const char *fails;  // the end of the error record, or NULL when the run succeeds
        uint64_t r0;
    } cases[] = {
        {"probe_read into the region", probe(8, 8), VM_F_BOUNDS, nullptr, 0},
        {"probe_read one past the region", probe(16, 8), VM_F_BOUNDS,
         "Call at insn 4: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read running out of the region", probe(12, 8), VM_F_BOUNDS,
         "Call at insn 4: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read into the stack",
         {BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -8), BPF_MOV64_K(2, 8), BPF_LD64(3, OUT), BPF_CALL_HELPER(4),
          BPF_LDX(BPF_DW, 0, 10, -8), BPF_EXIT()},
         VM_F_BOUNDS, nullptr, 0x1122334455667788},
        {"probe_read into memory not the run's", {BPF_LD64(1, OUT), BPF_MOV64_K(2, 8), BPF_MOV64_X(3, 10),
                                                  BPF_ALU64_K(BPF_ADD, 3, -8), BPF_CALL_HELPER(4), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 5: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read by anchor offset", {BPF_ALU64_K(BPF_ADD, 1, 16), BPF_MOV64_K(2, 8), BPF_LD64(3, OUT),
                                         BPF_CALL_HELPER(anchor_probe), BPF_EXIT()},
         VM_F_BOUNDS | VM_F_ANCHOR, "Call at insn 4: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read by address", {BPF_ALU64_K(BPF_ADD, 1, 16), BPF_MOV64_K(2, 8), BPF_LD64(3, OUT),
                                   BPF_LD64(6, probe_addr), BPF_CALLX(6), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 6: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read of nothing anywhere", {BPF_LD64(1, OUT), BPF_MOV64_K(2, 0), BPF_MOV64_K(3, 0),
                                            BPF_CALL_HELPER(4), BPF_EXIT()},
         VM_F_BOUNDS, nullptr, 0},
        {"process name past the stack top", {BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -8), BPF_MOV64_K(2, 16),
                                             BPF_CALL_HELPER(16), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 3: helper 16 argument 1 outside the run's memory", 0},
        {"snprintf with the format of the region", {BPF_MOV64_X(6, 1), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -8),
                                                    BPF_MOV64_K(2, 8), BPF_MOV64_X(3, 6), BPF_ALU64_K(BPF_ADD, 3, 8),
                                                    BPF_MOV64_X(4, 6), BPF_MOV64_K(5, 8), BPF_CALL_HELPER(165),
                                                    BPF_EXIT()},
         VM_F_BOUNDS, nullptr, 10},
        {"snprintf with a format not the run's", {BPF_MOV64_X(6, 1), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -8),
                                                  BPF_MOV64_K(2, 8), BPF_LD64(3, TXT), BPF_MOV64_X(4, 6),
                                                  BPF_MOV64_K(5, 8), BPF_CALL_HELPER(165), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 8: helper 165 argument 3 outside the run's memory", 0},
        {"snprintf with data running out of the region", {BPF_MOV64_X(4, 1), BPF_ALU64_K(BPF_ADD, 4, 8),
                                                          BPF_MOV64_X(3, 4), BPF_MOV64_X(1, 10),
                                                          BPF_ALU64_K(BPF_ADD, 1, -8), BPF_MOV64_K(2, 8),
                                                          BPF_MOV64_K(5, 16), BPF_CALL_HELPER(165), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 7: helper 165 argument 4 outside the run's memory", 0},
        {"strtol of a text that runs out of the region", {BPF_ALU64_K(BPF_ADD, 1, 14), BPF_MOV64_K(2, 8),
                                                          BPF_MOV64_K(3, 10), BPF_MOV64_K(4, 0),
                                                          BPF_CALL_HELPER(105), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 4: helper 105 argument 1 outside the run's memory", 0},
        {"strtol of a text that ends with the region by its length", {BPF_ALU64_K(BPF_ADD, 1, 14), BPF_MOV64_K(2, 2),
                                                                       BPF_MOV64_K(3, 10), BPF_MOV64_K(4, 0),
                                                                       BPF_CALL_HELPER(105), BPF_EXIT()},
         VM_F_BOUNDS, nullptr, 2},
        {"map lookup with a key on the stack", {BPF_ST(BPF_W, 10, -4, 1), BPF_LD64(1, MAP), BPF_MOV64_X(2, 10),
                                                BPF_ALU64_K(BPF_ADD, 2, -4), BPF_CALL_HELPER(1000500),
                                                BPF_JMP_K(BPF_JNE, 0, 0, 1), BPF_EXIT(), BPF_MOV64_K(0, 1),
                                                BPF_EXIT()},
         VM_F_BOUNDS, nullptr, 1},
        {"map lookup with a key running out of the stack", {BPF_LD64(1, MAP), BPF_MOV64_X(2, 10),
                                                            BPF_ALU64_K(BPF_ADD, 2, -2), BPF_CALL_HELPER(1000500),
                                                            BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 4: helper 1000500 argument 2 outside the run's memory", 0},
        {"memcpy of 17 bytes into the region", {BPF_LD64(2, OUT), BPF_MOV64_K(3, 17), BPF_CALL_HELPER(1000008),
                                                BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 3: helper 1000008 argument 1 outside the run's memory", 0},
        {"context restore from a save not the run's", {BPF_LD64(1, OUT), BPF_MOV64_K(2, 7),
                                                        BPF_CALL_HELPER(1000404), BPF_EXIT()},
         VM_F_BOUNDS, "Call at insn 3: helper 1000404 argument 1 outside the run's memory", 0},
        {"probe_read unchecked: the caller vouches", {BPF_LD64(1, OUT), BPF_MOV64_K(2, 8), BPF_LD64(3, OUT), BPF_CALL_HELPER(4),
                                           BPF_EXIT()},
         0, nullptr, 0},
    };
    for (auto &c : cases) {
        memset(mem, 0x5A, 16);
        memcpy(mem + 8, "%d", 3);
        memcpy(mem + 14, "12", 2);
        vm_prog v(c.p, c.flags, mem, 16);
        ErrCode_Clear();
        int r = v.run();
        if (!c.fails) {
            EXPECT_EQ(r, 0) << c.name << ": " << ErrCode_GetInfo();
            EXPECT_EQ(v.args.ret, c.r0) << c.name;
            continue;
        }
        EXPECT_EQ(r, ZQ_ERR_OUT_OF_RANGE) << c.name;
        EXPECT_EQ(v.args.ret, 0xDEADull) << c.name;
        std::string info = ErrCode_GetInfo();
        EXPECT_NE(info.find(c.fails), std::string::npos) << c.name << ": " << info;
        // the helper was not called: nothing of the region changed
        EXPECT_EQ(mem[0], 0x5A) << c.name;
        EXPECT_EQ(mem[15], '2') << c.name;
    }
    UMAP_Close(map);
}

// ---- the stack analysis ----

#ifdef ZAV_TEST_HOOKS
// Each function's stack is analysed once per run however often it is
// called, also with more functions than a run keeps without memory, and
// gets the same size on every call.
TEST(VimboVm, StackAnalysedOncePerFunctionAndProgram)
{
    for (int funcs : {2, 20}) {
        // main: R6 = 0; loop: call each function; R6 += 1; if R6 != 50 goto
        // loop; R0 = R7; exit. Function k stores at R10 - 8 * (k + 1) and
        // adds its stack size (R10 minus the lowest address it may touch,
        // taken as R10 - 8 * (k + 1) rounded) to R7 of main through R0.
        std::vector<bpf_insn> p = {BPF_MOV64_K(6, 0), BPF_MOV64_K(7, 0)};
        size_t loop = p.size();
        for (int k = 0; k < funcs; k++) {
            p.push_back(BPF_CALL_FUNC(0));  // patched below
            p.push_back(BPF_ALU64_X(BPF_ADD, 7, 0));
        }
        p.push_back(BPF_ALU64_K(BPF_ADD, 6, 1));
        p.push_back(BPF_JMP_K(BPF_JNE, 6, 50, (int16_t)(loop - p.size() - 1)));
        p.push_back(BPF_MOV64_X(0, 7));
        p.push_back(BPF_EXIT());
        for (int k = 0; k < funcs; k++) {
            size_t at = p.size();
            p[loop + 2 * k].imm = (int32_t)(at - (loop + 2 * k) - 1);
            p.push_back(BPF_ST(BPF_DW, 10, (int16_t)(-300 * (k % 3) - 8), k));
            p.push_back(BPF_LDX(BPF_DW, 0, 10, (int16_t)(-300 * (k % 3) - 8)));
            p.push_back(BPF_EXIT());
        }
        uint64_t want = 0;
        for (int k = 0; k < funcs; k++)
            want += 50 * (uint64_t)k;
        vm_prog v(p, VM_F_STACK | VM_F_BOUNDS);
        uint32_t before = VIMBO_VM_TestStackAnalyses();
        ASSERT_EQ(v.run(), 0) << funcs << ": " << g_printed << ErrCode_GetInfo();
        EXPECT_EQ(v.args.ret, want) << funcs;
        EXPECT_EQ(VIMBO_VM_TestStackAnalyses() - before, (uint32_t)funcs + 1) << funcs;
        // A second run of the same code and records analyses nothing.
        ASSERT_EQ(v.run(), 0) << funcs;
        EXPECT_EQ(VIMBO_VM_TestStackAnalyses() - before, (uint32_t)funcs + 1) << funcs;
        // Code changed in place (the last function's store 16 bytes deeper)
        // is analysed again, and its new depth used.
        v.insns[v.insns.size() - 3].off -= 300;
        v.insns[v.insns.size() - 2].off -= 300;
        ASSERT_EQ(v.run(), 0) << funcs << ": " << g_printed << ErrCode_GetInfo();
        EXPECT_EQ(v.args.ret, want) << funcs;
        EXPECT_EQ(VIMBO_VM_TestStackAnalyses() - before, 2 * ((uint32_t)funcs + 1)) << funcs;
    }
}

// The check of the whole code is made once for a program: a later run of
// the same code and function records does not walk it again, while one
// whose code or records changed, in place or at another address, is
// checked again (and refused when it must be), also after the thread has
// run other programs in between.
TEST(VimboVm, CodeCheckedOncePerProgram)
{
    std::vector<bpf_insn> code = {
        BPF_MOV64_K(1, 1), BPF_CALL_FUNC(1), BPF_EXIT(),
        // 3: R0 = R1 + 2, then an instruction never reached
        BPF_ALU64_K(BPF_ADD, 1, 2), BPF_MOV64_X(0, 1), BPF_EXIT(), BPF_EXIT(),
        // 7: R0 = 7 through the stack, 1,000 bytes deep
        BPF_ST(BPF_DW, 10, -1000, 7), BPF_LDX(BPF_DW, 0, 10, -1000), BPF_EXIT()};
    vm_prog v(code, VM_F_STACK | VM_F_BOUNDS);
    uint32_t before = VIMBO_VM_TestCodeChecks();
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(v.args.ret, 3u);
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(VIMBO_VM_TestCodeChecks() - before, 1u);
    // Another per-program helper list: checked again.
    v.ctx.prog_helpers = prog_table();
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(VIMBO_VM_TestCodeChecks() - before, 2u);

    // The unreached instruction changed to ones the run refuses, and back.
    v.insns[6] = BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0);
    zt_capture_begin();
    EXPECT_EQ(v.run(), ZQ_ERR_NOT_SUPPORT);
    zt_capture_end();
    v.insns[6] = BPF_CALL_HELPER(181);
    EXPECT_EQ(v.run(), ZQ_ERR_NOT_FOUND);
    v.insns[6] = BPF_EXIT();
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(VIMBO_VM_TestCodeChecks() - before, 5u);

    // Other programs in between, more than a thread keeps.
    for (int k = 0; k < 6; k++) {
        vm_prog o({BPF_MOV64_K(0, k), BPF_EXIT()}, 0);
        ASSERT_EQ(o.run(), 0);
        EXPECT_EQ(o.args.ret, (uint64_t)k);
    }
    v.insns[3] = BPF_ALU64_K(BPF_ADD, 1, 5);
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(v.args.ret, 6u);

    // The call led to 7, which starts no record: 512 bytes of stack, too
    // few for its store. Then a record starts there: its analysed depth
    // gives the callee 1,024 bytes.
    v.insns[1].imm = 5;
    EXPECT_EQ(v.run(), -1);
    EXPECT_EQ(g_printed, "out of bounds memory store at PC 0 \n");
    v.funcs[1].func_offset = 7 * 8;
    v.funcs[1].size = 3 * 8;
    ASSERT_EQ(v.run(), 0) << g_printed << ErrCode_GetInfo();
    EXPECT_EQ(v.args.ret, 7u);
}
#endif

// Calls find their function's record by its offset, as a scan of the
// records in order would: among 1,000 functions, each call reaches the
// record of its own callee (the trace line names it), the first of two
// records at one offset, and none for an entry between records.
TEST(VimboVm, CallsFindTheirRecord)
{
    const int funcs = 1000;
    std::vector<bpf_insn> p;
    for (int k = 1; k < funcs; k += 333)
        p.push_back(BPF_CALL_FUNC(0));  // patched below
    p.push_back(BPF_EXIT());
    size_t first = p.size();
    for (int k = 1; k < funcs; k++) {
        p.push_back(BPF_MOV64_K(0, k));
        p.push_back(BPF_EXIT());
    }
    for (size_t i = 0; p[i].code == BPF_OP_CALL; i++)
        p[i].imm = (int32_t)(first + 2 * (1 + 333 * i - 1) - i - 1);
    vm_prog v(p, VM_F_STACK);
    // the records: main, then one per function, named by number, and a
    // second record at the offset of function 334
    static std::vector<std::string> names;
    names.clear();
    for (int k = 0; k < funcs; k++)
        names.push_back("f" + std::to_string(k));
    names.push_back("again");
    v.funcs.resize(1);
    v.funcs[0].func_name = names[0].c_str();
    v.funcs[0].size = (uint32_t)(first * 8);
    for (int k = 1; k < funcs; k++) {
        func_rec r = v.funcs[0];
        r.func_name = names[k].c_str();
        r.func_offset = (int32_t)(8 * (first + 2 * (k - 1)));
        r.size = 16;
        v.funcs.push_back(r);
    }
    func_rec dup = v.funcs[334];
    dup.func_name = names.back().c_str();
    v.funcs.push_back(dup);
    v.rt = {(int32_t)v.funcs.size(), v.funcs.data(), v.insns.data()};
    ASSERT_EQ(DEBUG_SetByName(&g_vimbo_debug, "vm", "process"), 0);
    zt_capture_begin();
    int r = v.run();
    uint64_t ret = v.args.ret;
    // an entry between two records: none is found
    v.ctx.entry = v.insns.data() + first + 1;
    int r2 = v.run();
    zt_captured out = zt_capture_end();
    DEBUG_ClrByName(&g_vimbo_debug, "vm", "process");
    ASSERT_EQ(r, 0) << ErrCode_GetInfo();
    ASSERT_EQ(r2, 0) << ErrCode_GetInfo();
    EXPECT_EQ(ret, 667u);
    for (const char *f : {":f0,", ":f1,", ":f334,", ":f667,"})
        EXPECT_NE(out.out.find(f), std::string::npos) << f << " in " << out.out;
    EXPECT_EQ(out.out.find(":again,"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("call insn_idx:" + std::to_string(first + 1) + " "), std::string::npos) << out.out;
}

// ---- read-side sections ----

// A sync on another thread returns and runs a release queued before it,
// then one on this thread does: nothing is left inside a read-side section.
// The bound only ends a test that found a stuck reader.
bool sync_returns_and_release_runs()
{
    struct rel {
        rcu_head head;
        std::atomic<int> ran;
    };
    static_assert(offsetof(rel, head) == 0);
    rel *r = new rel{{nullptr, nullptr}, {0}};  // left to a stuck engine if the sync never returns
    RcuEngine_Call(&r->head, [](rcu_head *h) { reinterpret_cast<rel *>(h)->ran = 1; });
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([done] {
        RcuEngine_Sync();
        done->set_value();
    });
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    if (r->ran.load() != 1)
        return false;
    delete r;
    rel own = {{nullptr, nullptr}, {0}};
    RcuEngine_Call(&own.head, [](rcu_head *h) { reinterpret_cast<rel *>(h)->ran = 1; });
    RcuEngine_Sync();  // refused at once when this thread is still inside
    if (own.ran.load() != 1) {
        RcuEngine_Sync();  // from outside it runs; own must not stay queued
        return false;
    }
    return true;
}

// An unlock row call without the program's own lock changes no reader
// count: the run's own section stays, and releases run afterwards.
TEST(VimboVm, UnlockWithoutLockIsIgnored)
{
    vm_prog stray({BPF_MOV64_K(1, 0), BPF_CALL_HELPER(1000354), BPF_MOV64_K(1, 1), BPF_CALL_HELPER(1000354),
                   BPF_MOV64_K(0, 4), BPF_EXIT()},
                  0);
    ASSERT_EQ(stray.run(), 0);
    EXPECT_EQ(stray.args.ret, 4u);
    EXPECT_TRUE(sync_returns_and_release_runs());
    // A program's own pair still works, twice over the same epoch.
    vm_prog pair({BPF_CALL_HELPER(1000353), BPF_MOV64_X(6, 0), BPF_CALL_HELPER(1000353), BPF_MOV64_X(1, 0),
                  BPF_CALL_HELPER(1000354), BPF_MOV64_X(1, 6), BPF_CALL_HELPER(1000354), BPF_MOV64_X(1, 6),
                  BPF_CALL_HELPER(1000354), BPF_MOV64_K(0, 5), BPF_EXIT()},
                 0);
    ASSERT_EQ(pair.run(), 0);
    EXPECT_EQ(pair.args.ret, 5u);
    EXPECT_TRUE(sync_returns_and_release_runs());
}

// ---- runs left without returning ----

uint64_t g_host_ctx[YAV_CONTEXT_WORDS];
std::jmp_buf g_jump;

uint64_t throwing_helper(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    throw std::runtime_error("out of the helper");
}

[[noreturn]] uint64_t jumping_helper(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    std::longjmp(g_jump, 1);
}

// main calls a function with a heap stack, which leaves by the escape
// instructions given.
std::vector<bpf_insn> escaping_prog(std::vector<bpf_insn> escape)
{
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(2), BPF_MOV64_K(0, 99), BPF_EXIT(), BPF_ST(BPF_DW, 10, -1000, 1)};
    p.insert(p.end(), escape.begin(), escape.end());
    p.push_back(BPF_EXIT());
    return p;
}

// The second return of a save made here, before the run.
__attribute__((noinline)) uint64_t run_restored_to_host(vm_prog &v)
{
    volatile int passes = 0;
    uint64_t r = _yav_save_context(g_host_ctx);
    passes = passes + 1;
    if (passes == 1) {
        int rr = v.run();
        ADD_FAILURE() << "the run returned " << rr;
        return 0;
    }
    return r;
}

// A helper that runs another program on the same thread, after the outer
// run has called native code (its record of that call must not make the
// nested run take the outer one for left).
vm_prog *g_nested;

uint64_t nested_run_helper(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t)
{
    g_nested->args.r1 = a;
    return g_nested->run() == 0 ? g_nested->args.ret : 0xBAD;
}

TEST(VimboVm, NestedRunFromAHelper)
{
    ASSERT_EQ(yav_set_helper(2000122, nested_run_helper), 0);
    vm_prog inner({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_MUL, 0, 3), BPF_EXIT()},
                  VM_F_STACK | VM_F_BOUNDS);
    g_nested = &inner;
    // The outer callee calls a helper first, then the nested run twice, then
    // uses its own stack with bounds checks.
    vm_prog outer({BPF_CALL_FUNC(2), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
                   /* callee */ BPF_MOV64_K(1, 5), BPF_CALL_HELPER(1000490), BPF_MOV64_X(1, 0),
                   BPF_CALL_HELPER(2000122), BPF_MOV64_X(1, 0), BPF_CALL_HELPER(2000122), BPF_STX(BPF_DW, 10, 0, -8),
                   BPF_LDX(BPF_DW, 0, 10, -8), BPF_EXIT()},
                  VM_F_STACK | VM_F_BOUNDS);
    ASSERT_EQ(outer.run(), 0) << g_printed << ErrCode_GetInfo();
    EXPECT_EQ(outer.args.ret, 5u * 3 * 3 + 1);
    EXPECT_TRUE(sync_returns_and_release_runs());
}

// A run that a helper leaves by a raw longjmp back to here.
__attribute__((noinline)) void run_left_by_longjmp(vm_prog &v)
{
    if (setjmp(g_jump) == 0)
        v.run();
}

// After each way out, repeated past the deepest call nesting: calls still
// work, the context names the run's entry again, and the process's releases
// run.
TEST(VimboVm, RunsLeftWithoutReturning)
{
    ASSERT_EQ(yav_set_helper(2000120, throwing_helper), 0);
    ASSERT_EQ(yav_set_helper(2000121, jumping_helper), 0);
    const uint8_t flags = VM_F_STACK | VM_F_BOUNDS;
    const int runs = VM_MAX_CALL_DEPTH + 44;

    // The save is the run's memory region: a checked run's restore reads it.
    vm_prog restore(escaping_prog({BPF_LD64(1, (uint64_t)(uintptr_t)g_host_ctx), BPF_MOV64_K(2, 7),
                                   BPF_CALL_HELPER(1000404)}),
                    flags, g_host_ctx, sizeof g_host_ctx);
    for (int i = 0; i < runs; i++)
        ASSERT_EQ(run_restored_to_host(restore), 7u) << i;
    EXPECT_EQ(restore.ctx.entry, restore.insns.data());
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after restores to a save before the run";

    vm_prog thrown(escaping_prog({BPF_CALL_HELPER(2000120)}), flags);
    for (int i = 0; i < runs; i++) {
        bool caught = false;
        try {
            thrown.run();
        } catch (const std::runtime_error &) {
            caught = true;
        }
        ASSERT_TRUE(caught) << i;
    }
    EXPECT_EQ(thrown.ctx.entry, thrown.insns.data());
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after exceptions out of a helper";

    // A raw longjmp leaves the run open until the thread's next run.
    vm_prog jumped(escaping_prog({BPF_CALL_HELPER(2000121)}), flags);
    vm_prog next({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 3), BPF_EXIT()}, flags);
    for (int i = 0; i < runs; i++) {
        run_left_by_longjmp(jumped);
        ErrCode_Clear();
        RcuEngine_Sync();
        ASSERT_EQ(ErrCode_GetCode(), ZQ_ERR_BUSY) << i;
        ASSERT_EQ(next.run(), 0) << i << ": " << ErrCode_GetInfo();
        ASSERT_EQ(next.args.ret, 3u) << i;
    }
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after longjmps out of a helper";

    // A restore inside one run, across a call, to a save made by the caller:
    // the caller goes on with its own stack (its store is in bounds).
    vm_prog across({BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -112), BPF_CALL_HELPER(1000403),
                    BPF_JMP_K(BPF_JNE, 0, 0, 5), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -112),
                    BPF_CALL_FUNC(6), BPF_MOV64_K(0, 99), BPF_EXIT(),
                    /* second return */ BPF_STX(BPF_DW, 10, 0, -120), BPF_LDX(BPF_DW, 0, 10, -120),
                    BPF_ALU64_K(BPF_ADD, 0, 1000), BPF_EXIT(),
                    /* callee */ BPF_ST(BPF_DW, 10, -1000, 1), BPF_MOV64_K(2, 5), BPF_CALL_HELPER(1000404),
                    BPF_EXIT()},
                   flags);
    for (int i = 0; i < runs; i++) {
        ASSERT_EQ(across.run(), 0) << i << ": " << g_printed << ErrCode_GetInfo();
        ASSERT_EQ(across.args.ret, 1005u) << i;
    }
    ASSERT_EQ(next.run(), 0) << ErrCode_GetInfo();
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after restores across a call";
}

// ---- the second return of a context save ----

// Code with forward jumps on R0 != 0 to labels placed later.
struct labelled_code {
    std::vector<bpf_insn> p;
    std::vector<std::pair<size_t, int>> jumps;
    int at[8] = {};
    void add(std::initializer_list<bpf_insn> l) { p.insert(p.end(), l); }
    void add(const std::vector<bpf_insn> &l) { p.insert(p.end(), l.begin(), l.end()); }
    void if_r0(int label)
    {
        jumps.push_back({p.size(), label});
        p.push_back(BPF_JMP_K(BPF_JNE, 0, 0, 0));
    }
    void label(int l) { at[l] = (int)p.size(); }
    std::vector<bpf_insn> code()
    {
        for (auto [i, l] : jumps)
            p[i].off = (int16_t)(at[l] - (int)i - 1);
        return p;
    }
};

// A call of the context save or restore: by id, or through CALLX at the
// helper's address (R9).
std::vector<bpf_insn> context_call(uint32_t id, bool callx)
{
    if (!callx)
        return {BPF_CALL_HELPER(id)};
    return {BPF_LD64(9, (uint64_t)(uintptr_t)yav_get_helper(id, nullptr)), BPF_CALLX(9)};
}

// counter (R10 - 240) += n
void add_to_counter(labelled_code &c, int32_t n)
{
    c.add({BPF_LDX(BPF_DW, 1, 10, -240), BPF_ALU64_K(BPF_ADD, 1, n), BPF_STX(BPF_DW, 10, 1, -240)});
}

// R0 = R0 * 1000 + counter + tag, exit.
void landing(labelled_code &c, int32_t tag)
{
    c.add({BPF_LDX(BPF_DW, 1, 10, -240), BPF_ALU64_K(BPF_MUL, 0, 1000), BPF_ALU64_X(BPF_ADD, 0, 1),
           BPF_ALU64_K(BPF_ADD, 0, tag), BPF_EXIT()});
}

// One function saves into A (R10 - 112), counts, saves into B (R10 - 224),
// counts again and restores to the one at restore_to with 7: the run goes on
// after that save, whatever the loop did between the save and the restore.
// restore_id: the restore helper, or a helper that restores from native code.
std::vector<bpf_insn> two_saves_prog(int16_t restore_to, bool callx, uint32_t restore_id = 1000404,
                                     bool second_save = true)
{
    labelled_code c;
    c.add({BPF_ST(BPF_DW, 10, -240, 0), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -112)});
    c.add(context_call(1000403, callx));
    c.if_r0(0);
    add_to_counter(c, 1);
    if (second_save) {
        c.add({BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -224)});
        c.add(context_call(1000403, callx));
        c.if_r0(1);
    }
    add_to_counter(c, 10);
    c.add({BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, restore_to), BPF_MOV64_K(2, 7)});
    c.add(restore_id == 1000404 ? context_call(1000404, callx) : std::vector<bpf_insn>{BPF_CALL_HELPER(restore_id)});
    c.add({BPF_MOV64_K(0, 99), BPF_EXIT()});
    c.label(0);
    landing(c, 100000);
    c.label(1);
    landing(c, 200000);
    return c.code();
}

// main saves into A and calls f with A's address; f keeps it, saves into B
// of its own stack (below what it keeps: a save fills 112 bytes on AArch64)
// and calls g with A's or B's address; g restores to it with 7. Back in
// main: 7 * 1000 + 1 + 100000; back in f: 307000, returned to main, + 50000.
std::vector<bpf_insn> saves_across_calls_prog(bool to_main, bool callx)
{
    labelled_code c;
    // main
    c.add({BPF_ST(BPF_DW, 10, -240, 0), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -112)});
    c.add(context_call(1000403, callx));
    c.if_r0(0);
    add_to_counter(c, 1);
    c.add({BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -112)});
    size_t call_f = c.p.size();
    c.add({BPF_CALL_FUNC(0), BPF_ALU64_K(BPF_ADD, 0, 50000), BPF_EXIT()});
    c.label(0);
    landing(c, 100000);
    // f
    c.label(2);
    c.add({BPF_STX(BPF_DW, 10, 1, -8), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -128)});
    c.add(context_call(1000403, callx));
    c.if_r0(1);
    if (to_main)
        c.add({BPF_LDX(BPF_DW, 1, 10, -8)});
    else
        c.add({BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -128)});
    size_t call_g = c.p.size();
    c.add({BPF_CALL_FUNC(0), BPF_MOV64_K(0, 98), BPF_EXIT()});
    c.label(1);
    c.add({BPF_ALU64_K(BPF_MUL, 0, 1000), BPF_ALU64_K(BPF_ADD, 0, 300000), BPF_EXIT()});
    // g
    c.label(3);
    c.add({BPF_MOV64_K(2, 7)});
    c.add(context_call(1000404, callx));
    c.add({BPF_MOV64_K(0, 97), BPF_EXIT()});
    std::vector<bpf_insn> p = c.code();
    p[call_f].imm = c.at[2] - (int)call_f - 1;
    p[call_g].imm = c.at[3] - (int)call_g - 1;
    return p;
}

// A helper that restores from native code, not through the interpreter's
// call of the restore.
uint64_t native_restore_helper(uint64_t buf, uint64_t value, uint64_t, uint64_t, uint64_t)
{
    return _yav_restore_context((uint64_t *)(uintptr_t)buf, value);
}

// The second return of a save goes on after that save, with the value of
// the restore in R0, never from a place the loop reached later: the restore
// in the same function after a second save, to the first and to the second;
// from a callee's callee to its caller's and to its caller's caller's save;
// calls by id and through CALLX; with and without bounds checks, each run
// three times (levels are used again). A restore from native code goes back
// to a function's one save; to one of several it cannot be placed and the
// run fails.
TEST(VimboVm, SecondReturnOfASaveGoesOnAfterIt)
{
    ASSERT_EQ(yav_set_helper(2000125, native_restore_helper), 0);
    struct row {
        const char *name;
        std::vector<bpf_insn> (*make)(bool callx);
        uint64_t want;
    } rows[] = {
        {"same function, to the first", [](bool x) { return two_saves_prog(-112, x); }, 107011},
        {"same function, to the second", [](bool x) { return two_saves_prog(-224, x); }, 207011},
        {"callee's callee to main", [](bool x) { return saves_across_calls_prog(true, x); }, 107001},
        {"callee's callee to its caller", [](bool x) { return saves_across_calls_prog(false, x); }, 357000},
    };
    for (uint8_t flags : {(uint8_t)0, (uint8_t)(VM_F_STACK | VM_F_BOUNDS)})
        for (bool callx : {false, true})
            for (const row &r : rows) {
                vm_prog v(r.make(callx), flags);
                for (int i = 0; i < 3; i++) {
                    ASSERT_EQ(v.run(), 0) << r.name << " " << g_printed << ErrCode_GetInfo();
                    EXPECT_EQ(v.args.ret, r.want) << r.name << " flags " << (int)flags << " callx " << callx;
                }
                EXPECT_EQ(v.ctx.entry, v.insns.data()) << r.name;
            }
    for (uint8_t flags : {(uint8_t)0, (uint8_t)(VM_F_STACK | VM_F_BOUNDS)}) {
        vm_prog one(two_saves_prog(-112, false, 2000125, false), flags);
        ASSERT_EQ(one.run(), 0) << ErrCode_GetInfo();
        EXPECT_EQ(one.args.ret, 107011u);
        vm_prog two(two_saves_prog(-112, false, 2000125), flags);
        ErrCode_Clear();
        EXPECT_NE(two.run(), 0);
        EXPECT_NE(std::string(ErrCode_GetInfo()).find("cannot place"), std::string::npos) << ErrCode_GetInfo();
        ASSERT_EQ(one.run(), 0) << ErrCode_GetInfo();
        EXPECT_EQ(one.args.ret, 107011u);
    }
    EXPECT_TRUE(sync_returns_and_release_runs());
}

// ---- what a run keeps, wherever and whenever it runs ----

// A read section the program takes itself and never gives back is left when
// its run ends, however it ends: an exit, an exception out of a helper, a
// restore to a save before the run. Also one taken in a called function.
TEST(VimboVm, ProgramsOwnReadSectionsEndWithTheRun)
{
    ASSERT_EQ(yav_set_helper(2000120, throwing_helper), 0);
    const uint8_t flags = VM_F_STACK | VM_F_BOUNDS;
    // main: lock; call f; exit. f: lock, lock again, then its way out.
    auto locking = [](std::vector<bpf_insn> out) {
        std::vector<bpf_insn> p = {BPF_CALL_HELPER(1000353), BPF_CALL_FUNC(1), BPF_EXIT(), BPF_CALL_HELPER(1000353),
                                   BPF_CALL_HELPER(1000353)};
        p.insert(p.end(), out.begin(), out.end());
        p.push_back(BPF_EXIT());
        return p;
    };
    vm_prog exits(locking({BPF_MOV64_K(0, 6)}), flags);
    ASSERT_EQ(exits.run(), 0) << ErrCode_GetInfo();
    EXPECT_EQ(exits.args.ret, 6u);
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after an exit without the unlocks";

    vm_prog thrown(locking({BPF_CALL_HELPER(2000120)}), flags);
    EXPECT_THROW(thrown.run(), std::runtime_error);
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after an exception out of a helper";

    vm_prog restored(locking({BPF_LD64(1, (uint64_t)(uintptr_t)g_host_ctx), BPF_MOV64_K(2, 7),
                              BPF_CALL_HELPER(1000404)}),
                     flags, g_host_ctx, sizeof g_host_ctx);
    EXPECT_EQ(run_restored_to_host(restored), 7u);
    EXPECT_TRUE(sync_returns_and_release_runs()) << "after a restore to a save before the run";
}

// A helper that runs a program from a signal handler on this thread's
// alternate stack, and one that tells whether the calling run still holds
// its read-side section (a sync from inside one is refused as busy).
vm_prog *g_sig_prog;
uint64_t g_sig_result;
uintptr_t g_sig_frame;

void sig_run_handler(int)
{
    volatile uint8_t here = 0;
    g_sig_frame = (uintptr_t)&here;
    g_sig_prog->args.r1 = 4;
    g_sig_result = g_sig_prog->run() == 0 ? g_sig_prog->args.ret : 0xBAD;
}

uint64_t raise_helper(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    pthread_kill(pthread_self(), SIGUSR2);
    return 1;
}

uint64_t section_held_helper(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    ErrCode_Clear();
    RcuEngine_Sync();
    return ErrCode_GetCode() == ZQ_ERR_BUSY ? 10 : 0xBAD0;
}

// A run nested in a signal handler on an alternate stack mapped above the
// thread's stack (as one mapped at start-up lies above thread stacks mapped
// later) closes none of the levels of the run it interrupted: that run keeps
// its read-side section, its calls and its stack, and goes on.
TEST(VimboVm, RunOnAnAlternateStackAboveTheThreadsStack)
{
    ASSERT_EQ(yav_set_helper(2000123, raise_helper), 0);
    ASSERT_EQ(yav_set_helper(2000124, section_held_helper), 0);
    const uint8_t flags = VM_F_STACK | VM_F_BOUNDS;
    // R1 * 3 through a call.
    vm_prog inner({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_MUL, 0, 3), BPF_EXIT()}, flags);
    g_sig_prog = &inner;
    // main calls f; f stores on its stack, raises the signal, asks whether
    // the section is still held, adds its stored value; main adds 100.
    vm_prog outer({BPF_CALL_FUNC(2), BPF_ALU64_K(BPF_ADD, 0, 100), BPF_EXIT(),
                   /* f */ BPF_ST(BPF_DW, 10, -8, 1000), BPF_CALL_HELPER(2000123), BPF_CALL_HELPER(2000124),
                   BPF_LDX(BPF_DW, 1, 10, -8), BPF_ALU64_X(BPF_ADD, 0, 1), BPF_EXIT()},
                  flags);

    // One mapping: the thread's stack at its bottom, the alternate stack
    // above it.
    const size_t stack_len = 1 << 20, alt_len = 256 << 10;
    void *map = mmap(nullptr, stack_len + alt_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uintptr_t alt_lo = (uintptr_t)map + stack_len, alt_hi = alt_lo + alt_len;

    struct sigaction sa = {}, old_sa = {};
    sa.sa_handler = sig_run_handler;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old_sa), 0);

    struct result {
        int rc;
        uint64_t ret;
        bool synced;
    } res = {-100, 0, false};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, map, stack_len), 0);
    struct arg {
        vm_prog *outer;
        void *alt;
        size_t alt_len;
        result *res;
    } a = {&outer, (void *)alt_lo, alt_len, &res};
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void *p) -> void * {
                      arg *a = (arg *)p;
                      stack_t ss = {};
                      ss.ss_sp = a->alt;
                      ss.ss_size = a->alt_len;
                      if (sigaltstack(&ss, nullptr) != 0)
                          return nullptr;
                      a->res->rc = a->outer->run();
                      a->res->ret = a->outer->args.ret;
                      a->res->synced = sync_returns_and_release_runs();
                      ss.ss_flags = SS_DISABLE;
                      sigaltstack(&ss, nullptr);
                      return nullptr;
                  },
                  &a),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    sigaction(SIGUSR2, &old_sa, nullptr);

    EXPECT_TRUE(g_sig_frame >= alt_lo && g_sig_frame < alt_hi) << "the handler did not run on the alternate stack";
    EXPECT_EQ(g_sig_result, 12u);
    EXPECT_EQ(res.rc, 0) << ErrCode_GetInfo();
    EXPECT_EQ(res.ret, 10u + 1000 + 100);
    EXPECT_TRUE(res.synced);
    munmap(map, stack_len + alt_len);
}

// A run from a thread-exit destructor works, in the first round of
// destructors and in a later one, and leaves nothing held.
pthread_key_t g_exit_key;
std::atomic<int> g_exit_runs;
uint64_t g_exit_sum;

void exit_destructor(void *p)
{
    vm_prog *v = (vm_prog *)p;
    v->args.r1 = 5;
    if (v->run() == 0)
        g_exit_sum += v->args.ret;
    if (++g_exit_runs == 1)
        pthread_setspecific(g_exit_key, p);  // once more, in the next round
}

TEST(VimboVm, RunFromAThreadExitDestructor)
{
    ASSERT_EQ(pthread_key_create(&g_exit_key, exit_destructor), 0);
    // R1 * 3 through a call with a heap stack.
    vm_prog v({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_ST(BPF_DW, 10, -2000, 1), BPF_MOV64_X(0, 1),
               BPF_ALU64_K(BPF_MUL, 0, 3), BPF_EXIT()},
              VM_F_STACK | VM_F_BOUNDS);
    g_exit_runs = 0;
    g_exit_sum = 0;
    std::thread t([&v] {
        v.args.r1 = 2;
        if (v.run() == 0)
            g_exit_sum += v.args.ret;
        pthread_setspecific(g_exit_key, &v);
    });
    t.join();
    pthread_key_delete(g_exit_key);
    EXPECT_EQ(g_exit_runs.load(), 2);
    EXPECT_EQ(g_exit_sum, 6u + 15 + 15);
    EXPECT_TRUE(sync_returns_and_release_runs());
}

// Saves and sections belong to their thread: an unlock of another thread's
// section, or of none, and a restore to another thread's save are refused
// with -22 and a message naming the call; the owning thread goes on.
uint64_t g_other_ctx[YAV_CONTEXT_WORDS];
std::promise<uint64_t> *g_handed;  // the first thread's epoch
std::promise<void> *g_back;        // the second thread is done

uint64_t hand_over_helper(uint64_t epoch, uint64_t, uint64_t, uint64_t, uint64_t)
{
    std::future<void> back = g_back->get_future();
    g_handed->set_value(epoch);
    back.wait();
    return 0;
}

TEST(VimboVm, SectionsAndSavesStayWithTheirThread)
{
    ASSERT_EQ(yav_set_helper(2000125, hand_over_helper), 0);
    // Thread 1: save; lock; hand the epoch over and wait; unlock; 7. A
    // second return of the save would give 1000 + its value.
    vm_prog first({BPF_LD64(1, (uint64_t)(uintptr_t)g_other_ctx), BPF_CALL_HELPER(1000403),
                   BPF_JMP_K(BPF_JEQ, 0, 0, 2), BPF_ALU64_K(BPF_ADD, 0, 1000), BPF_EXIT(),
                   BPF_CALL_HELPER(1000353), BPF_MOV64_X(6, 0), BPF_MOV64_X(1, 0), BPF_CALL_HELPER(2000125),
                   BPF_MOV64_X(1, 6), BPF_CALL_HELPER(1000354), BPF_ALU64_K(BPF_ADD, 0, 7), BPF_EXIT()},
                  0);
    std::promise<uint64_t> handed;
    std::promise<void> back;
    g_handed = &handed;
    g_back = &back;
    std::future<uint64_t> epoch = handed.get_future();
    int first_rc = -100;
    std::thread t1([&] { first_rc = first.run(); });
    // While the first thread waits with its section and its save: this
    // thread unlocks that section, then restores that save.
    vm_prog unlock({BPF_CALL_HELPER(1000354), BPF_EXIT()}, 0);
    unlock.args.r1 = epoch.get();
    ErrCode_Clear();
    int unlock_rc = unlock.run();
    std::string unlock_msg = ErrCode_GetInfo();
    vm_prog restore({BPF_LD64(1, (uint64_t)(uintptr_t)g_other_ctx), BPF_MOV64_K(2, 5), BPF_CALL_HELPER(1000404),
                     BPF_EXIT()},
                    0);
    ErrCode_Clear();
    int restore_rc = restore.run();
    std::string restore_msg = ErrCode_GetInfo();
    back.set_value();
    t1.join();

    ASSERT_EQ(unlock_rc, 0);
    EXPECT_EQ(unlock.args.ret, (uint64_t)-22);
    EXPECT_NE(unlock_msg.find("1000354"), std::string::npos) << unlock_msg;
    ASSERT_EQ(restore_rc, 0);
    EXPECT_EQ(restore.args.ret, (uint64_t)-22);
    EXPECT_NE(restore_msg.find("1000404"), std::string::npos) << restore_msg;
    EXPECT_EQ(first_rc, 0) << ErrCode_GetInfo();
    EXPECT_EQ(first.args.ret, 7u);

    // An unlock of no section at all, on this thread.
    vm_prog stray({BPF_MOV64_K(1, 1), BPF_CALL_HELPER(1000354), BPF_EXIT()}, 0);
    ErrCode_Clear();
    ASSERT_EQ(stray.run(), 0);
    EXPECT_EQ(stray.args.ret, (uint64_t)-22);
    EXPECT_NE(std::string(ErrCode_GetInfo()).find("1000354"), std::string::npos) << ErrCode_GetInfo();
    EXPECT_TRUE(sync_returns_and_release_runs());
}


// ---- a run interrupted by a run in a signal handler ----

// The outer program: main sums f(i) for i = 0, 1; f keeps i on its stack
// across a call of g and returns g(10 i) + i; g returns R1 + 1000. 2011 in
// all, through runs and calls whose every step the result depends on.
std::vector<bpf_insn> interrupted_prog()
{
    return {BPF_MOV64_K(6, 0), BPF_MOV64_K(7, 0),
            /* loop */ BPF_MOV64_X(1, 6), BPF_CALL_FUNC(5), BPF_ALU64_X(BPF_ADD, 7, 0), BPF_ALU64_K(BPF_ADD, 6, 1),
            BPF_JMP_K(BPF_JNE, 6, 2, -5), BPF_MOV64_X(0, 7), BPF_EXIT(),
            /* f */ BPF_STX(BPF_DW, 10, 1, -8), BPF_ALU64_K(BPF_MUL, 1, 10), BPF_CALL_FUNC(3),
            BPF_LDX(BPF_DW, 1, 10, -8), BPF_ALU64_X(BPF_ADD, 0, 1), BPF_EXIT(),
            /* g */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 1000), BPF_EXIT()};
}
const uint64_t kInterruptedResult = 2011;

// What the handler of the interrupting signal does: run a three-instruction
// program (R1 + 7) in a context of its own and count the runs and the wrong
// results.
struct interrupting {
    vm_prog *prog = nullptr;
    volatile sig_atomic_t on = 0;  // nest runs now
    std::atomic<uint32_t> runs{0}, wrong{0};

    void reset(vm_prog *p)
    {
        prog = p;
        on = 0;
        runs = 0;
        wrong = 0;
    }
};
interrupting g_int;

void run_interrupting()
{
    vm_prog &p = *g_int.prog;
    p.args.r1 = 5;
    p.args.ret = 0;
    if (p.run() != 0 || p.args.ret != 12)
        g_int.wrong++;
    g_int.runs++;
}

#if defined(__x86_64__)
#define ZT_EFLAGS_TF 0x100

// Single steps: the trap after each instruction of the interrupted code runs
// the interrupting program; stepping ends at the first trap once "on" is off.
void step_handler(int, siginfo_t *, void *uc)
{
    ucontext_t *u = (ucontext_t *)uc;
    if (!g_int.on) {
        u->uc_mcontext.gregs[REG_EFL] &= ~(greg_t)ZT_EFLAGS_TF;
        return;
    }
    run_interrupting();
}

// A run in a signal handler at every instruction of an outer run, flags 0
// and with bounds checks and stack sizing: the outer run's function limits,
// code-check mark, call depth, levels and context are its own, so its result
// never changes.
TEST(VimboVm, RunInASignalHandlerAtEveryInstructionOfAnotherRun)
{
    for (uint8_t flags : {(uint8_t)0, (uint8_t)(VM_F_STACK | VM_F_BOUNDS)}) {
        vm_prog outer(interrupted_prog(), flags);
        vm_prog inner({BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 7), BPF_EXIT()}, flags);
        // Once before, so that neither run takes memory while stepping (the
        // handler's run must not allocate inside an allocation it interrupts).
        ASSERT_EQ(outer.run(), 0) << ErrCode_GetInfo();
        ASSERT_EQ(outer.args.ret, kInterruptedResult);
        g_int.reset(&inner);
        run_interrupting();
        ASSERT_EQ(g_int.wrong.load(), 0u);

        struct sigaction sa = {}, old_sa = {};
        sa.sa_sigaction = step_handler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGTRAP, &sa, &old_sa), 0);
        g_int.runs = 0;
        outer.args.ret = 0;
        g_int.on = 1;
        __asm__ volatile("pushfq\n\torq %0, (%%rsp)\n\tpopfq" : : "i"(ZT_EFLAGS_TF) : "memory", "cc");
        int rc = outer.run();
        g_int.on = 0;
        // (the next trap ends the stepping)
        __asm__ volatile("nop" ::: "memory");
        sigaction(SIGTRAP, &old_sa, nullptr);

        EXPECT_GT(g_int.runs.load(), 200u) << "flags " << (int)flags << ": the outer run was not stepped";
        EXPECT_EQ(g_int.wrong.load(), 0u) << "flags " << (int)flags;
        EXPECT_EQ(rc, 0) << "flags " << (int)flags << ": " << ErrCode_GetInfo();
        EXPECT_EQ(outer.args.ret, kInterruptedResult) << "flags " << (int)flags << " after " << g_int.runs.load()
                                                       << " interrupting runs";
        EXPECT_TRUE(sync_returns_and_release_runs()) << "flags " << (int)flags;
    }
}
#endif

// The same from signals another thread sends while outer runs go on, on
// every processor: each signal waits for the handler's run before the next
// (no timing), the outer runs stop after a bounded number, and every result
// of either run must be right.
void async_handler(int)
{
    if (g_int.on)
        run_interrupting();
}

TEST(VimboVm, RunsInSignalHandlersFromAnotherThreadDuringRuns)
{
    const uint8_t flags = VM_F_STACK | VM_F_BOUNDS;
    vm_prog outer(interrupted_prog(), flags);
    vm_prog inner({BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 7), BPF_EXIT()}, flags);
    ASSERT_EQ(outer.run(), 0) << ErrCode_GetInfo();
    g_int.reset(&inner);
    run_interrupting();
    g_int.runs = 0;

    struct sigaction sa = {}, old_sa = {};
    sa.sa_handler = async_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);
    std::atomic<bool> stop{false};
    pthread_t self = pthread_self();
    g_int.on = 1;
    std::thread sender([&] {
        while (!stop.load()) {
            uint32_t before = g_int.runs;
            pthread_kill(self, SIGUSR1);
            while (g_int.runs == before && !stop.load())
                std::this_thread::yield();
        }
    });
    uint32_t bad = 0, runs = 0;
    for (; runs < 2000 && bad < 5; runs++) {
        outer.args.ret = 0;
        if (outer.run() != 0 || outer.args.ret != kInterruptedResult)
            bad++;
    }
    stop = true;
    sender.join();
    g_int.on = 0;
    sigaction(SIGUSR1, &old_sa, nullptr);
    EXPECT_EQ(bad, 0u) << "of " << runs << " outer runs, with " << g_int.runs.load() << " interrupting ones";
    EXPECT_EQ(g_int.wrong.load(), 0u);
    EXPECT_TRUE(sync_returns_and_release_runs());
}

}  // namespace
