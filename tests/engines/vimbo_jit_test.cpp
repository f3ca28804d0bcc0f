#include "engines/vimbo_jit.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/vimbo_qel_file.h"
#include "engines/bpf_helper_utl.h"
#include "engines/vimbo_jit_arm64.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_object.h"
#include "tests/support/zt_run.h"

namespace {

// A request over a program with the given records; keeps copies to check
// that a failed compile leaves the request untouched.
struct req_fixture {
    std::vector<bpf_insn> insns;
    std::vector<func_rec> funcs;
    jit_req req;
    jit_params params;
    req_fixture(std::vector<bpf_insn> p, std::vector<func_rec> f, uint8_t flags = BPFT_F_CTX, uint8_t arch = 1)
        : insns(std::move(p)), funcs(std::move(f))
    {
        req.code = insns.data();
        req.code_len = (uint32_t)(insns.size() * 8);
        req.func_count = (int32_t)funcs.size();
        req.funcs = funcs.data();
        memset(&params, 0, sizeof(params));
        params.arch = arch;
        params.flags = flags;
    }
    explicit req_fixture(std::vector<bpf_insn> p, uint8_t flags = BPFT_F_CTX, uint8_t arch = 1)
        : req_fixture(p, BPFT_SplitFuncs(p.data(), (uint32_t)p.size()), flags, arch)
    {
    }
    bool untouched(const std::vector<func_rec> &before) const
    {
        return req.code == insns.data() && req.code_len == insns.size() * 8 &&
               (before.empty() || memcmp(funcs.data(), before.data(), before.size() * sizeof(func_rec)) == 0);
    }
    void release()
    {
        if (req.code != insns.data()) {
            if (params.flags & JIT_F_EXEC_MEM)
                EXECMEM_Free(req.code, (int)req.code_len);
            else
                MEM_Free(req.code, "test", 0);
        }
        req.code = insns.data();
    }
    ~req_fixture() { release(); }
};

func_rec rec(int32_t off, uint32_t size)
{
    func_rec r;
    memset(&r, 0, sizeof(r));
    r.sec_name = ".text";
    r.func_name = "f";
    r.sec_offset = 0;
    r.func_offset = off;
    r.size = size;
    r.sec_index = 3;
    return r;
}

uint32_t word_at(const void *image, uint32_t off)
{
    uint32_t w;
    memcpy(&w, (const uint8_t *)image + off, 4);
    return w;
}

}  // namespace

TEST(Jit, ArchSelection)
{
    req_fixture f({BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, 4);
    std::vector<func_rec> before = f.funcs;
    ErrCode_Set(-2, "before", "m", "f", 1);
    EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), -13);
    EXPECT_EQ(ErrCode_GetCode(), -13);
    EXPECT_STREQ(ErrCode_GetInfo(), ErrCode_GetCodeName(-13)) << "arch 4 reports no message of its own";
    EXPECT_TRUE(f.untouched(before));

    EXPECT_EQ(VIMBO_JitRow(0), VIMBO_JitRow(ZQ_JIT_ARCH));
    EXPECT_EQ(VIMBO_JitRow(1), &jit_row_arm64);
    EXPECT_EQ(VIMBO_JitRow(4), nullptr);
    EXPECT_EQ(jit_row_arm64.jit_func, _a64_jit_func);
    EXPECT_EQ(jit_row_arm64.fix_func_head, nullptr);
    EXPECT_EQ(jit_row_arm64.fix_callx, _a64_fix_callx);

    // a back end that is not in this build is refused with a message
    for (uint8_t arch : {2, 3}) {
        if (VIMBO_JitRow(arch))
            continue;
        req_fixture g({BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, arch);
        EXPECT_EQ(VIMBO_Jit(&g.req, &g.params), -7);
        EXPECT_NE(std::string(ErrCode_GetInfo()).find("architecture"), std::string::npos);
    }
    // the agent table's slot 1 is the driver
    jit_params p = f.params;
    EXPECT_EQ(VIMBO_AgentJit(&f.req, &p), -13);
}

TEST(Jit, LayoutAndRecords)
{
    // three functions: main calls g (third) and f (second)
    std::vector<bpf_insn> p = {
        BPF_CALL_FUNC(5), BPF_CALL_FUNC(1), BPF_EXIT(),                      // main 0..2
        BPF_MOV64_K(0, 1), BPF_ALU64_K(BPF_ADD, 0, 5000), BPF_EXIT(),        // f 3..5
        BPF_ST(BPF_DW, 10, -5000, 1), BPF_MOV64_K(0, 2), BPF_EXIT(),         // g 6..8
    };
    std::vector<func_rec> recs = {rec(0, 24), rec(24, 24), rec(48, 24)};
    recs[1].sec_offset = 24;
    req_fixture f(p, recs);
    ASSERT_EQ(VIMBO_Jit(&f.req, &f.params), 0) << ErrCode_GetInfo();
    uint32_t total = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f.funcs[i].func_offset, (int32_t)total) << i;
        total += f.funcs[i].size;
        EXPECT_STREQ(f.funcs[i].func_name, "f");
        EXPECT_EQ(f.funcs[i].sec_index, 3u);
    }
    EXPECT_EQ(f.funcs[1].sec_offset, 24) << "sec_offset keeps its BPF value";
    EXPECT_EQ(f.req.code_len, total);
    EXPECT_EQ(f.funcs[0].size, (9u + 2 + 9) * 4);
    EXPECT_EQ(f.funcs[1].size, (9u + 3 + 9) * 4) << "ADD 5000 goes through x24";
    // g's 5000-byte stack: 5008 built in x24
    EXPECT_EQ(word_at(f.req.code, f.funcs[2].func_offset + 8 * 4), 0xD2827218u);
    // both calls land on the first word of their callee (its prologue)
    for (int k = 0; k < 2; k++) {
        uint32_t site = 9 * 4 + k * 4;
        uint32_t bl = word_at(f.req.code, site);
        ASSERT_EQ(bl & 0xFC000000u, 0x94000000u);
        int32_t d = (int32_t)(bl << 6) >> 6;
        EXPECT_EQ(site + d * 4, (uint32_t)f.funcs[k == 0 ? 2 : 1].func_offset);
    }
}

TEST(Jit, CallIntoTheMiddleLandsOnTheFunctionStart)
{
    // main calls f's third instruction and loads the address of the same
    // instruction (byte 48)
    std::vector<bpf_insn> p = {
        BPF_CALL_FUNC(5), BPF_LD64_SRC(2, 4, 6 * 8, 0), BPF_EXIT(),          // main 0..3
        BPF_MOV64_K(0, 1), BPF_MOV64_K(0, 2), BPF_MOV64_K(0, 3), BPF_EXIT(),  // f 4..7
    };
    std::vector<func_rec> recs = {rec(0, 32), rec(32, 32)};
    req_fixture f(p, recs);
    ASSERT_EQ(VIMBO_Jit(&f.req, &f.params), 0) << ErrCode_GetInfo();
    uint32_t bl = word_at(f.req.code, 9 * 4);
    int32_t d = (int32_t)(bl << 6) >> 6;
    EXPECT_EQ(9 * 4 + d * 4, f.funcs[1].func_offset);
    // the ADR gives f's first byte too
    uint32_t adr = word_at(f.req.code, 10 * 4);
    ASSERT_EQ(adr & 0x9F00001Fu, 0x10000001u) << "ADR x1 (BPF R2)";
    int32_t words = (int32_t)(((adr >> 5) & 0x7FFFF) << 13) >> 13;
    EXPECT_EQ(10 * 4 + words * 4, f.funcs[1].func_offset);
}

TEST(Jit, RecordsAreChecked)
{
    std::vector<bpf_insn> p = {BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_MOV64_K(0, 2), BPF_EXIT()};
    struct {
        const char *name;
        std::vector<func_rec> recs;
    } cases[] = {
        {"no records", {}},
        {"not from 0", {rec(8, 24)}},
        {"unsorted", {rec(16, 16), rec(0, 16)}},
        {"gap", {rec(0, 8), rec(16, 16)}},
        {"overlap", {rec(0, 16), rec(8, 24)}},
        {"size not a multiple of 8", {rec(0, 12), rec(12, 20)}},
        {"short of the code", {rec(0, 16), rec(16, 8)}},
        {"beyond the code", {rec(0, 16), rec(16, 24)}},
        {"empty record", {rec(0, 0), rec(0, 32)}},
        {"negative start", {rec(-8, 40)}},
    };
    for (auto &c : cases) {
        req_fixture f(p, c.recs);
        std::vector<func_rec> before = f.funcs;
        ErrCode_Clear();
        EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), -13) << c.name;
        EXPECT_STRNE(ErrCode_GetInfo(), "") << c.name;
        EXPECT_TRUE(f.untouched(before)) << c.name;
    }
    // a code length that is not a multiple of 8, and no code at all
    req_fixture g(p, {rec(0, 32)});
    g.req.code_len = 31;
    EXPECT_EQ(VIMBO_Jit(&g.req, &g.params), -13);
    g.req.code_len = 0;
    EXPECT_EQ(VIMBO_Jit(&g.req, &g.params), -13);
    // a code buffer of 32 bytes per BPF byte that no 32-bit size holds is
    // refused before anything is read or allocated
    req_fixture h(p, {rec(0, 0x08000008)});
    h.req.code_len = 0x08000008;
    EXPECT_LT(VIMBO_Jit(&h.req, &h.params), 0);
    EXPECT_EQ(h.req.code, (void *)h.insns.data());
}

TEST(Jit, TargetsOutsideTheImageAndDeepStacks)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        int rc;
    } cases[] = {
        {"call past the end", {BPF_CALL_FUNC(5), BPF_EXIT()}, -13},
        {"call before the start", {BPF_MOV64_K(0, 0), BPF_CALL_FUNC(-3), BPF_EXIT()}, -13},
        {"function address past the end", {BPF_LD64_SRC(1, 4, 64, 0), BPF_EXIT()}, -13},
        {"function address negative", {BPF_LD64_SRC(1, 4, -8, 0), BPF_EXIT()}, -13},
        {"function address unaligned", {BPF_LD64_SRC(1, 4, 12, 0), BPF_EXIT(), BPF_EXIT()}, -13},
        {"stack 16392", {BPF_ST(BPF_DW, 10, -16392, 0), BPF_EXIT()}, -8},
        {"stack through a copy of R10", {BPF_MOV64_X(2, 10), BPF_ALU64_K(BPF_ADD, 2, -20000), BPF_EXIT()}, -8},
        {"stack 16384", {BPF_ST(BPF_DW, 10, -16384, 0), BPF_EXIT()}, 0},
    };
    for (auto &c : cases) {
        req_fixture f(c.p);
        std::vector<func_rec> before = f.funcs;
        ErrCode_Clear();
        EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), c.rc) << c.name << ": " << ErrCode_GetInfo();
        if (c.rc) {
            EXPECT_TRUE(f.untouched(before)) << c.name;
        }
    }
}

TEST(Jit, FunctionAddressNotOnAnInstruction)
{
    req_fixture f({BPF_LD64_SRC(1, 4, 12, 0), BPF_EXIT(), BPF_EXIT()});
    EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), -13);
    EXPECT_STREQ(ErrCode_GetInfo(), "Function address 12 is not on an instruction (a multiple of 8) at PC 0");
}

static uint64_t no_helper_addr(uint32_t, uintptr_t)
{
    return 0;
}

// What no back end may compile: each case is refused on every back end of
// the build, with the request left as it was. The rules every back end
// keeps are recorded in the same words everywhere, under the back end's
// own source-file name.
TEST(Jit, RefusedOnEveryBackEnd)
{
    const uint8_t M1 = BPFT_F_CTX;  // helpers and data through the context
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint8_t flags;
        int code;         // the recorded code, or 0 for any
        const char *msg;  // the recorded message, or NULL for any
        bool callback;    // helper mode 0: an address callback is given
    } cases[] = {
        // the second slot of a 64-bit load holds nothing but the high word
        // (checked by the driver, before any back end)
        {"call in the second slot",
         {BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 1), BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 2), BPF_EXIT()}, M1, -13,
         nullptr, true},
        {"register in the second slot", {BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 1), BPF_I(0, 2, 0, 0, 0), BPF_EXIT()}, M1, -13,
         nullptr, true},
        {"offset in the second slot", {BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 1), BPF_I(0, 0, 0, 1, 0), BPF_EXIT()}, M1, -13,
         nullptr, true},
        {"64-bit load in the last slot", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_LD_IMM64, 0, 0, 0, 1)}, M1, -13,
         nullptr, true},
        // registers
        {"destination r11", {BPF_I(BPF_OP_MOV64_K, 11, 0, 0, 0),
            BPF_EXIT()}, M1, -13, "Invalid register at PC 0: r11, r0", true},
        {"source r15", {BPF_EXIT(), BPF_MOV64_X(0, 15)}, M1, -13, "Invalid register at PC 1: r0, r15", true},
        {"call register 11", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_CALLX, 0, 0, 0, 11), BPF_EXIT()}, M1, -13,
         "Invalid call register 11 at PC 1", true},
        {"call register -1", {BPF_I(BPF_OP_CALLX, 0, 0, 0, -1),
            BPF_EXIT()}, M1, -13, "Invalid call register -1 at PC 0", true},
        // jump targets
        {"jump before the start", {BPF_JA(-2), BPF_EXIT()}, M1, -8, "Jump target -1 outside the function at PC 0", true},
        {"jump past the end", {BPF_JMP_K(BPF_JEQ, 1, 0, 1), BPF_EXIT()}, M1, -8,
         "Jump target 2 outside the function at PC 0", true},
        {"jump into the next function", {BPF_CALL_FUNC(1), BPF_JA(1), BPF_EXIT(), BPF_EXIT()}, M1, -8,
         "Jump target 3 outside the function at PC 1", true},
        {"jump into the second slot", {BPF_JA(1), BPF_LD64(0, 1), BPF_EXIT()}, M1, -13,
         "Jump into the second slot of a 64-bit load at PC 0", true},
        {"jump back into the second slot", {BPF_LD64(0, 1), BPF_JMP_X(BPF_JGT, 1, 2, -2), BPF_EXIT()}, M1, -13,
         "Jump into the second slot of a 64-bit load at PC 2", true},
        // a jump of offset 0 in a function's last slot lands past its end,
        // also where the jump itself would emit no code
        {"ja +0 in the last slot", {BPF_MOV64_K(0, 0), BPF_EXIT(), BPF_JA(0)}, M1, -8,
         "Jump target 3 outside the function at PC 2", true},
        {"jeq +0 in the last slot", {BPF_MOV64_K(0, 0), BPF_EXIT(), BPF_JMP_K(BPF_JEQ, 0, 1, 0)}, M1, -8,
         "Jump target 3 outside the function at PC 2", true},
        {"jeq32 +0 in the last slot", {BPF_MOV64_K(0, 0), BPF_EXIT(), BPF_I(BPF_OP_JEQ32_X, 0, 1, 0, 0)}, M1, -8,
         "Jump target 3 outside the function at PC 2", true},
        {"ja32 +0 in the last slot", {BPF_MOV64_K(0, 0), BPF_EXIT(), BPF_I(BPF_OP_JA32, 0, 0, 0, 0)}, M1, -8,
         "Jump target 3 outside the function at PC 2", true},
        {"ja32 into the second slot", {BPF_I(BPF_OP_JA32, 0, 0, 0, 1), BPF_LD64(0, 1), BPF_EXIT()}, M1, -13,
         "Jump into the second slot of a 64-bit load at PC 0", true},
        // an atomic whose imm names no operation
        {"atomic imm 0x10", {BPF_MOV64_K(0, 0), BPF_MOV64_K(1, 1), BPF_ATOMIC(BPF_DW, 10, 1, -8, 0x10), BPF_EXIT()},
         M1, -13, "Unknown atomic operation 0x10 at PC 2", true},
        {"atomic exchange without fetch", {BPF_MOV64_K(0, 0), BPF_ATOMIC(BPF_W, 10, 0, -8, 0xe0), BPF_EXIT()}, M1,
         -13, "Unknown atomic operation 0xe0 at PC 1", true},
        {"atomic imm 0x02", {BPF_ATOMIC(BPF_W, 10, 0, -8, 0x02), BPF_EXIT()}, M1, -13,
         "Unknown atomic operation 0x02 at PC 0", true},
        // a byte swap of a width other than 16, 32 or 64
        {"be width 12", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_BE, 0, 0, 0, 12), BPF_EXIT()}, M1, -13,
         "Bad byte-swap width 12 at PC 1", true},
        {"le width 8", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_LE, 0, 0, 0, 8), BPF_EXIT()}, M1, -13,
         "Bad byte-swap width 8 at PC 1", true},
        {"le width 0", {BPF_I(BPF_OP_LE, 0, 0, 0, 0), BPF_EXIT()}, M1, -13, "Bad byte-swap width 0 at PC 0", true},
        {"bswap width 48", {BPF_I(BPF_OP_BSWAP, 0, 0, 0, 48), BPF_EXIT()}, M1, -13, "Bad byte-swap width 48 at PC 0",
         true},
        // the offset field of arithmetic: signed division and modulo and
        // anything else but the sign-extending moves, one text everywhere
        {"sdiv64 imm", {BPF_MOV64_K(0, -7), BPF_I(BPF_OP_DIV64_K, 0, 0, 1, 2), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 1: opcode 0x37 with offset 1", true},
        {"sdiv64 reg", {BPF_MOV64_K(0, -7), BPF_MOV64_K(1, 2), BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 2: opcode 0x3f with offset 1", true},
        {"sdiv32 reg", {BPF_MOV64_K(0, -7), BPF_MOV64_K(1, 2), BPF_I(BPF_OP_DIV32_X, 0, 1, 1, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 2: opcode 0x3c with offset 1", true},
        {"smod64 reg", {BPF_MOV64_K(0, -7), BPF_MOV64_K(1, 2), BPF_I(BPF_OP_MOD64_X, 0, 1, 1, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 2: opcode 0x9f with offset 1", true},
        {"smod32 reg", {BPF_MOV64_K(0, -7), BPF_MOV64_K(1, 2), BPF_I(BPF_OP_MOD32_X, 0, 1, 1, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 2: opcode 0x9c with offset 1", true},
        {"add with offset 5", {BPF_MOV64_K(0, 1), BPF_I(BPF_OP_ADD64_K, 0, 0, 5, 1), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 1: opcode 0x07 with offset 5", true},
        {"mov imm with offset 8", {BPF_I(BPF_OP_MOV64_K, 0, 0, 8, 1), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 0: opcode 0xb7 with offset 8", true},
        {"movsx by 4", {BPF_I(BPF_OP_MOV64_X, 0, 1, 4, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 0: opcode 0xbf with offset 4", true},
        {"movsx32 by 24", {BPF_I(BPF_OP_MOV32_X, 0, 1, 24, 0), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 0: opcode 0xbc with offset 24", true},
        {"byte swap with offset", {BPF_I(BPF_OP_BE, 0, 0, 1, 16), BPF_EXIT()}, M1, -7,
         "Unsupported instruction at PC 0: opcode 0xdc with offset 1", true},
        // table indexes whose entry lies beyond 32-bit offsets
        {"map index", {BPF_LD64_SRC(0, 1, 0x20000001, 0), BPF_EXIT()}, M1, -8,
         "Map index 536870913 out of range at PC 0 (at most 268435455)", true},
        {"global data index", {BPF_MOV64_K(0, 0), BPF_LD64_SRC(0, 2, 0x20000001, 0), BPF_EXIT()}, M1, -8,
         "Global data index 536870913 out of range at PC 1 (at most 268435455)", true},
        // helper ids that no table holds (helper mode 1): one past each
        // process-wide table, the gaps behind them, 3000000 and past the
        // program's own range
        {"helper 1024", {BPF_MOV64_K(0, 0), BPF_CALL_HELPER(1024), BPF_EXIT()}, M1, -20,
         "Call at PC 1: no helper 1024", true},
        {"helper 999999", {BPF_CALL_HELPER(999999), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 999999", true},
        {"helper 1001024", {BPF_CALL_HELPER(1001024), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 1001024", true},
        {"helper 1999999", {BPF_CALL_HELPER(1999999), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 1999999", true},
        {"helper 2000256", {BPF_CALL_HELPER(2000256), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 2000256", true},
        {"helper 2999999", {BPF_CALL_HELPER(2999999), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 2999999", true},
        {"helper 3000000", {BPF_MOV64_K(1, 0), BPF_CALL_HELPER(3000000), BPF_EXIT()}, M1, -20,
         "Call at PC 1: no helper 3000000", true},
        {"helper 4000000", {BPF_CALL_HELPER(4000000), BPF_EXIT()}, M1, -20, "Call at PC 0: no helper 4000000", true},
        {"highest helper id", {BPF_CALL_HELPER(0xFFFFFFFFu), BPF_EXIT()}, M1, -20,
         "Call at PC 0: no helper 4294967295", true},
        {"no helper in a second function", {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 0), BPF_CALL_HELPER(1024),
         BPF_EXIT()}, M1, -20, "Call at PC 1: no helper 1024", true},
        // helper modes
        {"unresolved helper", {BPF_CALL_HELPER(77), BPF_EXIT()}, JIT_F_CTX_DATA, -20, "No address for helper 77", true},
        {"mode 0 without a callback", {BPF_CALL_HELPER(5), BPF_EXIT()}, JIT_F_CTX_DATA, -11,
         "Helper mode 0 needs a helper address callback", false},
        {"helper mode 2", {BPF_CALL_HELPER(5), BPF_EXIT()}, JIT_F_CTX_DATA | 2, -7, "Can't support helper mode 2",
         true},
        {"helper mode 15", {BPF_CALL_HELPER(5), BPF_EXIT()}, JIT_F_CTX_DATA | JIT_F_HELPER_MODE, -7,
         "Can't support helper mode 15", true},
    };
    const char *mods[] = {nullptr, "vimbo_jit_arm64", "vimbo_jit_x86_64", "vimbo_jit_arm32"};
    for (uint8_t arch : {JIT_ARCH_ARM64, JIT_ARCH_X86_64, JIT_ARCH_ARM32}) {
        if (!VIMBO_JitRow(arch))
            continue;
        for (auto &c : cases) {
            req_fixture f(c.p, c.flags, arch);
            f.params.get_helper_addr = c.callback ? no_helper_addr : nullptr;
            std::vector<func_rec> before = f.funcs;
            ErrCode_Clear();
            EXPECT_LT(VIMBO_Jit(&f.req, &f.params), 0) << c.name << " on arch " << (int)arch;
            EXPECT_TRUE(f.untouched(before)) << c.name << " on arch " << (int)arch;
            if (c.code) {
                EXPECT_EQ(ErrCode_GetCode(), c.code) << c.name << " on arch " << (int)arch;
            }
            if (c.msg) {
                EXPECT_STREQ(ErrCode_GetInfo(), c.msg) << c.name << " on arch " << (int)arch;
                EXPECT_STREQ(ErrCode_GetFileName(), mods[arch]) << c.name << " on arch " << (int)arch;
            }
        }
        // a sign-extending move: translated by 32-bit ARM, refused in the
        // same words as any other arithmetic with an offset elsewhere
        {
            req_fixture f({BPF_MOV64_K(1, -1), BPF_I(BPF_OP_MOV64_X, 0, 1, 8, 0), BPF_EXIT()}, M1, arch);
            ErrCode_Clear();
            int r = VIMBO_Jit(&f.req, &f.params);
            if (arch == JIT_ARCH_ARM32) {
                EXPECT_EQ(r, 0) << ErrCode_GetInfo();
            } else {
                EXPECT_LT(r, 0) << "arch " << (int)arch;
                EXPECT_STREQ(ErrCode_GetInfo(), "Unsupported instruction at PC 1: opcode 0xbf with offset 8")
                    << "arch " << (int)arch;
            }
        }
        // the edges of the refused ranges compile
        for (auto &p : std::vector<std::vector<bpf_insn>>{
                 {BPF_LD64_SRC(0, 1, 0x0FFFFFFF, 0), BPF_EXIT()},
                 {BPF_LD64_SRC(0, 2, 0x0FFFFFFF, -1), BPF_EXIT()},
                 {BPF_CALL_HELPER(1023), BPF_CALL_HELPER(1000000), BPF_CALL_HELPER(1001023),
                  BPF_CALL_HELPER(2000000), BPF_CALL_HELPER(2000255), BPF_CALL_HELPER(3000001),
                  BPF_CALL_HELPER(3999999), BPF_EXIT()},
             }) {
            req_fixture f(p, M1, arch);
            EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), 0) << "arch " << (int)arch << ": " << ErrCode_GetInfo();
        }
    }
}

// A refusal that both kinds of engine make reads the same on each: every
// back end when it compiles the program and the interpreter when it runs it.
TEST(Jit, RefusalsReadTheSameInTheInterpreter)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        const char *msg;
    } cases[] = {
        {"atomic imm 0x10", {BPF_MOV64_K(0, 0), BPF_MOV64_K(1, 1), BPF_ATOMIC(BPF_DW, 10, 1, -8, 0x10), BPF_EXIT()},
         "Unknown atomic operation 0x10 at PC 2"},
        {"atomic32 exchange without fetch", {BPF_MOV64_K(0, 0), BPF_ATOMIC(BPF_W, 10, 0, -8, 0xe0), BPF_EXIT()},
         "Unknown atomic operation 0xe0 at PC 1"},
        {"be width 12", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_BE, 0, 0, 0, 12), BPF_EXIT()},
         "Bad byte-swap width 12 at PC 1"},
    };
    for (auto &c : cases) {
        for (uint8_t arch : {JIT_ARCH_ARM64, JIT_ARCH_X86_64, JIT_ARCH_ARM32}) {
            if (!VIMBO_JitRow(arch))
                continue;
            req_fixture f(c.p, BPFT_F_CTX, arch);
            ErrCode_Clear();
            EXPECT_LT(VIMBO_Jit(&f.req, &f.params), 0) << c.name << " on arch " << (int)arch;
            EXPECT_STREQ(ErrCode_GetInfo(), c.msg) << c.name << " on arch " << (int)arch;
        }
        for (uint8_t flags : {0, VM_F_BOUNDS | VM_F_STACK}) {
            zt_capture_begin();
            zt_ran r = zt_run_here(ZT_INTERP, c.p, flags);
            zt_capture_end();
            EXPECT_FALSE(r.ok) << c.name << ", interpreter flags " << (int)flags;
            EXPECT_EQ(r.why, c.msg) << c.name << ", interpreter flags " << (int)flags;
        }
    }
}

// ---- run checks ----

// f(n) = n == 0 ? 0 : 1 + f(n - 1) with a 512-byte stack each, called with
// n from the first function: n + 1 nested calls.
std::vector<bpf_insn> self_calls(int32_t n)
{
    return {
        BPF_MOV64_K(1, n), BPF_CALL_FUNC(1), BPF_EXIT(),
        /* f */ BPF_STX(BPF_DW, 10, 1, -512), BPF_JMP_K(BPF_JEQ, 1, 0, 4), BPF_ALU64_K(BPF_SUB, 1, 1),
        BPF_CALL_FUNC(-4), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
        BPF_MOV64_K(0, 0), BPF_EXIT(),
    };
}

// The same through indirect calls: f's address loaded (source 4) and
// called with CALLX, by the first function and by f itself.
std::vector<bpf_insn> callx_self_calls(int32_t n)
{
    return {
        BPF_MOV64_K(1, n), BPF_LD64_SRC(6, BPF_LD_SRC_FUNC, 5 * 8, 0), BPF_CALLX(6), BPF_EXIT(),
        /* f */ BPF_STX(BPF_DW, 10, 1, -512), BPF_JMP_K(BPF_JEQ, 1, 0, 6), BPF_ALU64_K(BPF_SUB, 1, 1),
        BPF_LD64_SRC(2, BPF_LD_SRC_FUNC, 5 * 8, 0), BPF_CALLX(2), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
        BPF_MOV64_K(0, 0), BPF_EXIT(),
    };
}

// A chain of n functions, each calling the next: n - 1 nested calls.
std::vector<bpf_insn> call_chain(uint32_t n)
{
    std::vector<bpf_insn> p;
    for (uint32_t k = 0; k + 1 < n; k++)
        p.insert(p.end(), {BPF_CALL_FUNC(1), BPF_EXIT()});
    p.insert(p.end(), {BPF_MOV64_K(0, 7), BPF_EXIT()});
    return p;
}

int run_checks_of(const std::vector<bpf_insn> &p, uint8_t flags)
{
    std::vector<func_rec> funcs = BPFT_SplitFuncs(p.data(), (uint32_t)p.size());
    jit_req req = {(void *)p.data(), (uint32_t)(p.size() * 8), (int32_t)funcs.size(), funcs.data()};
    jit_params params;
    memset(&params, 0, sizeof(params));
    params.flags = flags;
    return VIMBO_JitRunChecks(&req, &params);
}

// Which programs are compiled with run checks: those whose calls between
// functions may nest deeper than the interpreter lets them (a cycle, or a
// chain of more than 256 calls) and those that call a helper through the
// context's tables (helper mode 1); no other program changes, one whose
// only calls are those a back end makes for an operation (an atomic, a
// division) neither.
TEST(JitRunChecks, OnlyRunsThatCanFailAreChecked)
{
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        uint8_t flags;
        int want;
    } cases[] = {
        {"no calls", {BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, 0},
        {"a base helper", {BPF_CALL_HELPER(5), BPF_EXIT()}, BPFT_F_CTX, 1},
        {"a system helper", {BPF_CALL_HELPER(1000052), BPF_EXIT()}, BPFT_F_CTX_ARG, 1},
        {"a user helper", {BPF_CALL_HELPER(2000003), BPF_EXIT()}, BPFT_F_CTX, 1},
        {"a program helper", {BPF_CALL_HELPER(3000002), BPF_EXIT()}, BPFT_F_CTX_ARG, 1},
        {"a user helper in helper mode 0", {BPF_CALL_HELPER(2000003), BPF_EXIT()}, JIT_F_CTX_DATA, 0},
        {"a base helper in helper mode 0", {BPF_CALL_HELPER(5), BPF_EXIT()}, JIT_F_CTX_DATA, 0},
        {"an atomic and a division", {BPF_ST(BPF_DW, 10, -8, 0), BPF_MOV64_K(2, 3),
         BPF_ATOMIC(BPF_DW, 10, 2, -8, BPF_A_ADD), BPF_MOV64_K(0, 7), BPF_ALU64_X(BPF_DIV, 0, 2), BPF_EXIT()},
         BPFT_F_CTX, 0},
        {"a self-call", self_calls(3), BPFT_F_CTX, 1},
        {"calls that come back", {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_CALL_FUNC(1), BPF_EXIT(), BPF_CALL_FUNC(-5),
         BPF_EXIT()}, BPFT_F_CTX, 1},
        {"256 nested calls", call_chain(257), BPFT_F_CTX, 0},
        {"257 nested calls", call_chain(258), BPFT_F_CTX, 1},
        {"an indirect call", {BPF_LD64_SRC(2, BPF_LD_SRC_FUNC, 4 * 8, 0), BPF_CALLX(2), BPF_EXIT(),
         BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, 1},
        {"an indirect call of a recursion", callx_self_calls(3), BPFT_F_CTX, 1},
        {"a function address without an indirect call", {BPF_LD64_SRC(2, BPF_LD_SRC_FUNC, 3 * 8, 0), BPF_EXIT(),
         BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, 0},
        {"a call shared by two callers", {BPF_CALL_FUNC(1), BPF_CALL_FUNC(2), BPF_EXIT(), BPF_CALL_FUNC(0),
         BPF_EXIT(), BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(run_checks_of(c.p, c.flags), c.want) << c.name;
}

// Calls nested past the interpreter's limit end the compiled run with a
// failure its caller reads, where the interpreter fails ("Call depth
// exceed"), never with a host-stack overflow; up to the limit both run.
TEST(JitRunChecks, CallDepthEndsTheRunAsInTheInterpreter)
{
    for (bool indirect : {false, true}) {
        for (int32_t n : {0, 255, 256, 20000}) {
            std::vector<bpf_insn> p = indirect ? callx_self_calls(n) : self_calls(n);
            std::string what = std::to_string(n) + (indirect ? " indirect" : " direct");
            bool within = n + 1 <= 256;
            zt_ran in = zt_run_here(ZT_INTERP, p, 0);
            EXPECT_EQ(in.ok, within) << what;
            if (within)
                EXPECT_EQ(in.r0, (uint64_t)n) << what;
            else
                EXPECT_EQ(in.why, "Call depth exceed") << what;
            if (ZQ_JIT_ARCH == 0)
                continue;
            for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
                zt_native_opts o;
                o.flags = flags;
                zt_native code(p, o);
                ASSERT_EQ(code.rc, 0) << code.why;
                const uint64_t r[5] = {0, 0, 0, 0, 0};
                int64_t status = 1;
                uint64_t r0 = code.call_status(r, &status);
                EXPECT_EQ(status, within ? 0 : JIT_RUN_DEPTH) << what << ", flags 0x" << std::hex << (int)flags;
                EXPECT_EQ(r0, within ? (uint64_t)n : (uint64_t)(int64_t)JIT_RUN_DEPTH)
                    << what << ", flags 0x" << std::hex << (int)flags;
            }
        }
    }
    // f entered from C at its first byte, as a helper calls a function
    // address handed to it, runs a run of its own
    if (ZQ_JIT_ARCH != 0) {
        zt_native code(callx_self_calls(0));
        ASSERT_EQ(code.rc, 0) << code.why;
        for (uint64_t n : {10, 256, 257}) {
            const uint64_t r[5] = {n, 0, 0, 0, 0};
            int64_t st = 1;
            bool within = n <= 256;
            EXPECT_EQ(code.call_status(r, &st, 1), within ? n : (uint64_t)(int64_t)JIT_RUN_DEPTH) << n;
            EXPECT_EQ(st, within ? 0 : JIT_RUN_DEPTH) << n;
        }
    }
    // the same program runs again after a failure
    if (ZQ_JIT_ARCH != 0) {
        zt_native deep(self_calls(1000));
        zt_native shallow(self_calls(100));
        const uint64_t r[5] = {0, 0, 0, 0, 0};
        int64_t st = 0;
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(deep.call_status(r, &st), (uint64_t)(int64_t)JIT_RUN_DEPTH);
            EXPECT_EQ(st, JIT_RUN_DEPTH);
            EXPECT_EQ(shallow.call_status(r, &st), 100u);
            EXPECT_EQ(st, 0);
        }
    }
}

// A helper call through any table calls only an entry that is there: an
// empty entry of the base, system or user table, or an index at or past the
// program table's count, ends the run with a failure (also from a nested
// function) instead of a call of a word that is no helper.
TEST(JitRunChecks, HelperEntriesAreCheckedAtRun)
{
    if (ZQ_JIT_ARCH == 0)
        GTEST_SKIP() << "no back end for " ZQ_ARCH_NAME;
    static uintptr_t base[YAV_BASE_HELPER_COUNT], sys[YAV_SYS_HELPER_COUNT], user[YAV_USER_HELPER_COUNT];
    static uint64_t prog[8];  // 64-bit words on every target
    jit_runtime_ctx ctx = *BPFT_TestCtx();
    ctx.base_helpers = JIT_CtxPtr(base);
    ctx.sys_helpers = JIT_CtxPtr(sys);
    ctx.user_helpers = JIT_CtxPtr(user);
    ctx.prog_helpers = JIT_CtxPtr(prog);
    const jit_runtime_ctx *test = BPFT_TestCtx();
    const uintptr_t *test_base = (const uintptr_t *)(uintptr_t)test->base_helpers;
    const uintptr_t *test_sys = (const uintptr_t *)(uintptr_t)test->sys_helpers;
    const uintptr_t *test_user = (const uintptr_t *)(uintptr_t)test->user_helpers;
    const uint64_t *test_prog = (const uint64_t *)(uintptr_t)test->prog_helpers;
    memset(base, 0, sizeof base);
    memset(sys, 0, sizeof sys);
    memset(user, 0, sizeof user);
    base[5] = test_base[5];    // 5
    sys[52] = test_sys[52];    // 1000052
    user[3] = test_user[3];    // 2000003
    struct {
        const char *name;
        uint32_t id;
        uint32_t count;        // the program table's count; 0xFFFFFFFF: no table
        bool there;
    } cases[] = {
        {"base entry", 5, 4, true},
        {"empty base entry", 41, 4, false},
        {"last base entry, empty", 1023, 4, false},
        {"system entry", 1000052, 4, true},
        {"empty system entry", 1000053, 4, false},
        {"last system entry, empty", 1001023, 4, false},
        {"user entry", 2000003, 4, true},
        {"empty user entry", 2000007, 4, false},
        {"last user entry, empty", 2000255, 4, false},
        {"program entry", 3000002, 4, true},
        {"program entry past a count of 0", 3000002, 0, false},
        {"program entry past a count of 1", 3000001, 1, false},
        {"program entry at the count", 3000004, 4, false},
        {"empty program entry", 3000003, 4, false},
        {"no program table", 3000002, 0xFFFFFFFF, false},
    };
    for (auto &c : cases) {
        memset(prog, 0, sizeof prog);
        prog[0] = c.count;
        prog[2] = test_prog[2];  // 3000002
        prog[4] = test_prog[2];  // behind a count of 4: never called
        ctx.prog_helpers = c.count == 0xFFFFFFFF ? 0 : JIT_CtxPtr(prog);
        std::vector<bpf_insn> direct = {BPF_MOV64_K(1, 11), BPF_MOV64_K(2, 22), BPF_CALL_HELPER(c.id), BPF_EXIT()};
        // the same call in a nested function: the caller's code after the
        // call never runs on a failure
        std::vector<bpf_insn> nested = {BPF_MOV64_K(6, 5), BPF_CALL_FUNC(2), BPF_ALU64_X(BPF_ADD, 0, 6), BPF_EXIT(),
                                        BPF_MOV64_K(1, 11), BPF_MOV64_K(2, 22), BPF_CALL_HELPER(c.id), BPF_EXIT()};
        uint64_t want = BPFT_HelperResult(c.id, 11, 22, 0, 0, 0);
        for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
            for (int k = 0; k < 2; k++) {
                zt_native_opts o;
                o.flags = flags;
                o.ctx = &ctx;
                zt_native code(k ? nested : direct, o);
                ASSERT_EQ(code.rc, 0) << c.name << ": " << code.why;
                const uint64_t r[5] = {0, 0, 0, 0, 0};
                int64_t status = 1;
                uint64_t r0 = code.call_status(r, &status);
                std::string what = std::string(c.name) + (k ? ", nested" : "") + ", flags " + std::to_string(flags);
                EXPECT_EQ(status, c.there ? 0 : JIT_RUN_NO_HELPER) << what;
                EXPECT_EQ(r0, c.there ? want + (k ? 5 : 0) : (uint64_t)(int64_t)JIT_RUN_NO_HELPER) << what;
            }
        }
    }
}

// clang -O2 of a C program that calls bpf_probe_read (base helper 4) in a
// callee and in its entry function: compiled through the context's tables,
// it runs with the helper in the base table; with that entry empty the run
// fails at the callee's call, and nothing is written.
TEST(JitRunChecks, EmptyBaseEntryOfACProgram)
{
    if (ZQ_JIT_ARCH == 0)
        GTEST_SKIP() << "no back end for " ZQ_ARCH_NAME;
    elf_mem m = {};
    ASSERT_EQ(VIMBO_QEL_ConvertFile(ZAV_ENGINES_FIXTURE_DIR "/helper_args.o", &m), 0) << ErrCode_GetInfo();
    std::vector<bpf_insn> p = zt_object_code(&m);
    VIMBO_QEL_FreeMem(&m);
    static uintptr_t base[YAV_BASE_HELPER_COUNT];
    jit_runtime_ctx ctx = *BPFT_TestCtx();
    ctx.base_helpers = JIT_CtxPtr(base);
    static const uint64_t source = 0x1122334455667788;
    struct args {
        uint64_t src, off;  // where the 8 bytes come from, where in buf they go
        char buf[16];
    };
    for (bool there : {true, false}) {
        memset(base, 0, sizeof base);
        if (there)
            base[4] = (uintptr_t)yav_get_helper(4, nullptr);
        for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
            zt_native_opts o;
            o.flags = flags;
            o.ctx = &ctx;
            zt_native code(p, o);
            ASSERT_EQ(code.rc, 0) << code.why;
            args a = {(uint64_t)(uintptr_t)&source, 8, {}};
            const uint64_t r[5] = {(uint64_t)(uintptr_t)&a, sizeof a, 0, 0, 0};
            int64_t status = 1;
            uint64_t r0 = code.call_status(r, &status);
            std::string what = std::string(there ? "the helper there" : "an empty entry") + ", flags " +
                               std::to_string(flags);
            EXPECT_EQ(status, there ? 0 : JIT_RUN_NO_HELPER) << what;
            EXPECT_EQ(r0, there ? 0x88u : (uint64_t)(int64_t)JIT_RUN_NO_HELPER) << what;
            uint64_t got;
            memcpy(&got, a.buf + 8, 8);
            EXPECT_EQ(got, there ? source : 0u) << what;
        }
    }
}

// The emitters' check that a fix-up field lands where its slot writes it.
TEST(Jit, FixUpFieldCheck)
{
    uint8_t buf[64];
    jit_state st;
    memset(&st, 0, sizeof(st));
    st.buf = buf;
    st.size = sizeof(buf);
    st.mod = "vimbo_jit_x86_64";
    st.offset = 10 + 3;
    EXPECT_EQ(JIT_CheckField(&st, 10, 3, "a function address"), 0);
    ErrCode_Clear();
    EXPECT_EQ(JIT_CheckField(&st, 10, 4, "a function address"), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Fix-up field of a function address at +3, not +4");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_x86_64");
    // a full buffer fails the function anyway: nothing to check
    st.offset = st.size;
    EXPECT_EQ(JIT_CheckField(&st, 10, 4, "a function address"), 0);
}

// The smallest valid programs compile on every back end: a single exit, and
// several functions that are each a single exit.
TEST(Jit, SmallestProgramsCompile)
{
    for (uint8_t arch : {JIT_ARCH_ARM64, JIT_ARCH_X86_64, JIT_ARCH_ARM32}) {
        if (!VIMBO_JitRow(arch))
            continue;
        for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG, BPFT_F_CTX | JIT_F_ENTRY_HOOK}) {
            req_fixture one({BPF_EXIT()}, flags, arch);
            EXPECT_EQ(VIMBO_Jit(&one.req, &one.params), 0) << (int)arch << ": " << ErrCode_GetInfo();
            std::vector<bpf_insn> p = {BPF_EXIT(), BPF_EXIT(), BPF_EXIT()};
            req_fixture three(p, {rec(0, 8), rec(8, 8), rec(16, 8)}, flags, arch);
            EXPECT_EQ(VIMBO_Jit(&three.req, &three.params), 0) << (int)arch << ": " << ErrCode_GetInfo();
        }
    }
}

TEST(Jit, FailuresLeaveTheRequest)
{
    // a failing second function: the first one compiled, nothing is kept
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_I(BPF_OP_JA32, 0, 0, 0, 0), BPF_EXIT()};
    req_fixture f(p);
    std::vector<func_rec> before = f.funcs;
    EXPECT_EQ(VIMBO_Jit(&f.req, &f.params), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Unknown instruction at PC 0: opcode 0x06");
    EXPECT_TRUE(f.untouched(before));
    // helper mode 2
    req_fixture g({BPF_CALL_HELPER(3), BPF_EXIT()}, JIT_F_CTX_DATA | 2);
    before = g.funcs;
    EXPECT_EQ(VIMBO_Jit(&g.req, &g.params), -1);
    EXPECT_EQ(ErrCode_GetCode(), -7);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't support helper mode 2");
    EXPECT_TRUE(g.untouched(before));
    // an executable image needs the context as an argument
    req_fixture h({BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX | JIT_F_EXEC_MEM);
    EXPECT_EQ(VIMBO_Jit(&h.req, &h.params), -13);
    EXPECT_EQ(h.req.code, (void *)h.insns.data());
}

TEST(Jit, FixupSlotsReportRange)
{
    // BL reaches +-128 MiB, ADR +-1 MiB: beyond them the slot fails and
    // writes nothing. A reserved range gives real addresses that far apart.
    const size_t span = (size_t)288 << 20;
    uint8_t *res = (uint8_t *)mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(res, MAP_FAILED);
    uint8_t *word = res + ((size_t)144 << 20);
    ASSERT_EQ(mprotect(word, 4096, PROT_READ | PROT_WRITE), 0);
    const jit_params p = {};
    EXPECT_NE(_a64_fix_bpf_call(&p, word, word + ((size_t)128 << 20)), 0);
    EXPECT_NE(_a64_fix_func_addr(&p, word, word + (1 << 20)), 0);
    EXPECT_EQ(word_at(word, 0), 0u);
    EXPECT_EQ(_a64_fix_bpf_call(&p, word, word - ((size_t)128 << 20)), 0);
    EXPECT_EQ(word_at(word, 0), 0x96000000u);
    const uint32_t adr = 0x10000000u;
    memcpy(word, &adr, 4);
    EXPECT_EQ(_a64_fix_func_addr(&p, word, word - (1 << 20)), 0);
    EXPECT_EQ(word_at(word, 0), 0x10000000u | (1u << 18) << 5);
    // with the context argument the BL stands 8 bytes further on
    jit_params pc = {};
    pc.flags = JIT_F_CTX_ARG;
    memset(word, 0, 12);
    EXPECT_EQ(_a64_fix_bpf_call(&pc, word, word + 16), 0);
    EXPECT_EQ(word_at(word, 0), 0u);
    EXPECT_EQ(word_at(word, 8), 0x94000002u);
    munmap(res, span);
}

TEST(Jit, ExecutableMemory)
{
    const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t *m = (uint8_t *)EXECMEM_Alloc(code, 8, 16);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(m[i], 0) << "the head stays zero";
    EXPECT_EQ(memcmp(m + 16, code, 8), 0);
    EXPECT_EQ(EXECMEM_Protect(m, 24, PROT_READ), 0);
    EXPECT_NE(EXECMEM_Protect(m, 24, 0x10000), 0) << "a bad protection fails";
    EXECMEM_Free(m, 24);
    EXPECT_EQ(EXECMEM_Alloc(code, -1, 0), nullptr);
    uint8_t *c = (uint8_t *)EXECMEM_Create(code, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c + 8, code, 8), 0);
    EXECMEM_Free(c, 16);

    // flags bit 5 with bit 6: a read+execute mapping
    req_fixture f({BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT()}, BPFT_F_CTX_ARG | JIT_F_EXEC_MEM);
    ASSERT_EQ(VIMBO_Jit(&f.req, &f.params), 0) << ErrCode_GetInfo();
#if defined(__aarch64__)
    uint64_t r[5] = {41, 0, 0, 0, 0};
    EXPECT_EQ(BPFT_Call((const uint8_t *)f.req.code, r, BPFT_TestCtx(), true), 42u);
#endif
}

TEST(Jit, CodeAtAnOddAddress)
{
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_LD64(0, 0x1234567890ull), BPF_EXIT()};
    req_fixture aligned(p);
    ASSERT_EQ(VIMBO_Jit(&aligned.req, &aligned.params), 0);
    std::vector<uint8_t> raw(p.size() * 8 + 1);
    memcpy(raw.data() + 1, p.data(), p.size() * 8);
    req_fixture odd(p);
    odd.req.code = raw.data() + 1;
    ASSERT_EQ(VIMBO_Jit(&odd.req, &odd.params), 0) << ErrCode_GetInfo();
    ASSERT_EQ(odd.req.code_len, aligned.req.code_len);
    EXPECT_EQ(memcmp(odd.req.code, aligned.req.code, odd.req.code_len), 0);
    MEM_Free(odd.req.code, "test", 0);
    odd.req.code = odd.insns.data();
}

// The common body with a back end of the test's own: what it hands the
// translator and the patcher, and its checks.
namespace {

struct fake_mode {
    uint32_t emit;      // bytes the translator emits
    int32_t jumps;      // branch records it adds
    int translate_rc;
    int patch_rc;
    bool priv_zero;     // seen by the translator
    bool own_locs;      // pc_locs not NULL when args->pc_locs was
    int patched;
};
fake_mode fake;

int fake_translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    fake.priv_zero = st->priv && ((uint8_t *)st->priv)[0] == 0 && ((uint8_t *)st->priv)[99] == 0;
    ((uint8_t *)st->priv)[0] = 1;
    fake.own_locs = st->pc_locs != nullptr;
    for (uint32_t i = 0; i < prog->num_insts; i++)
        st->pc_locs[i] = i;
    for (int32_t j = 0; j < fake.jumps; j++)
        JIT_AddJump(st, 0, 0);
    std::vector<uint8_t> b(fake.emit, 0xAB);
    for (uint32_t i = 0; i < fake.emit; i++)
        emit_bytes(st, &b[i], 1);
    st->exit_loc = st->offset;
    return fake.translate_rc;
}

int fake_patch(jit_state *st)
{
    fake.patched = st->num_jumps;
    return fake.patch_rc;
}

const jit_backend fake_backend = {"vimbo_jit_fake", fake_translate, fake_patch, 100};

}  // namespace

TEST(Jit, CommonBody)
{
    bpf_insn insns[3] = {BPF_MOV64_K(0, 1), BPF_MOV64_K(0, 2), BPF_EXIT()};
    jit_params params = {};
    jit_prog prog = {insns, 3, 0, nullptr, 0};
    uint8_t buf[64];
    uint32_t locs[3];
    struct {
        const char *name;
        uint32_t emit;
        int32_t jumps;
        int trc, prc;
        int rc;
        const char *msg;
    } cases[] = {
        {"fits", 63, 65535, 0, 0, 0, nullptr},
        {"fills the buffer exactly", 64, 0, 0, 0, -1, "Target buffer too small"},
        {"beyond the buffer", 80, 0, 0, 0, -1, "Target buffer too small"},
        {"65536 branch records", 8, 65536, 0, 0, -1, "Excessive number of jump targets"},
        {"65537 branch records", 8, 65537, 0, 0, -1, "Excessive number of jump targets"},
        {"translator fails", 8, 0, -7, 0, -1, nullptr},
        {"patcher fails", 8, 1, 0, -8, -1, nullptr},
    };
    for (auto &c : cases) {
        fake = {c.emit, c.jumps, c.trc, c.prc, false, false, -1};
        jit_args args = {&params, 0, 0, sizeof(buf), 0, buf, locs, nullptr, false, 0};
        ErrCode_Clear();
        EXPECT_EQ(_vimbo_jit_common_do(&prog, &args, &fake_backend), c.rc) << c.name;
        EXPECT_TRUE(fake.priv_zero) << c.name;
        if (c.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), c.msg) << c.name;
            EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_fake") << c.name;
        }
        if (c.rc == 0) {
            EXPECT_EQ(args.code_size, c.emit) << c.name;
            EXPECT_EQ(fake.patched, c.jumps) << c.name;
        } else if (c.emit >= sizeof(buf) && c.jumps == 0) {
            // a full buffer tells the driver that more room would do
            EXPECT_EQ(args.code_size, args.buf_size) << c.name;
        } else {
            EXPECT_EQ(args.code_size, 0u) << c.name;
        }
    }
    // no offset table given: the body makes one for the call
    fake = {8, 0, 0, 0, false, false, -1};
    jit_args args = {&params, 0, 0, sizeof(buf), 0, buf, nullptr, nullptr, false, 0};
    EXPECT_EQ(_vimbo_jit_common_do(&prog, &args, &fake_backend), 0);
    EXPECT_TRUE(fake.own_locs);
}

TEST(Jit, ConcurrentRequests)
{
    // the same program compiled on four threads at once gives four equal
    // images
    const bpf_prog_case *c = nullptr;
    for (const auto &t : BPFT_Table())
        if (t.name == "call_recursive_fact")
            c = &t;
    ASSERT_NE(c, nullptr);
    std::vector<std::vector<uint8_t>> images(4);
    std::vector<int> rcs(4, -99);
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&, i] {
            for (int k = 0; k < 20; k++) {
                jit_req out;
                std::vector<func_rec> f;
                rcs[i] = BPFT_Compile(c->insns, 1, BPFT_F_CTX, &out, &f);
                if (rcs[i] != 0)
                    return;
                images[i].assign((uint8_t *)out.code, (uint8_t *)out.code + out.code_len);
                MEM_Free(out.code, "test", 0);
            }
        });
    for (auto &t : th)
        t.join();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(rcs[i], 0);
        EXPECT_EQ(images[i], images[0]);
    }
}

TEST(Jit, ImagesDoNotDependOnEarlierCompiles)
{
    // The driver keeps its code and table blocks for the next compile and
    // does not clear them: every table program, compiled before and after a
    // large program of many functions (calls between them, function
    // addresses, 64-bit loads) and after another table program, gives the
    // same image and records on every back end; so does the large one
    // compiled twice.
    std::vector<bpf_insn> big;
    const uint32_t funcs = 40;
    for (uint32_t f = 0; f < funcs; f++) {
        uint32_t n = 200 + 150 * (f % 7);  // sizes up and down
        for (uint32_t i = 0; i < n; i++) {
            if (i % 9 == 3) {
                for (bpf_insn in : {BPF_LD64(2, 0x12345678ull * i + f)})
                    big.push_back(in);
                i++;
            } else if (i % 9 == 5) {
                big.push_back(BPF_JMP_K(BPF_JNE, 0, (int32_t)i, 1));
            } else {
                big.push_back(BPF_ALU64_K(BPF_ADD, 0, (int32_t)(i + f)));
            }
        }
        if (f + 1 < funcs) {
            // function 0's address, then a call of the next function
            for (bpf_insn in : {BPF_LD64_SRC(3, BPF_LD_SRC_FUNC, 0, 0)})
                big.push_back(in);
            big.push_back(BPF_CALL_FUNC(1));
        } else {
            big.push_back(BPF_MOV64_K(0, 1));
        }
        big.push_back(BPF_EXIT());
    }
    struct image {
        std::vector<uint8_t> code;
        std::vector<func_rec> funcs;
        bool operator==(const image &o) const
        {
            if (code != o.code || funcs.size() != o.funcs.size())
                return false;
            for (size_t i = 0; i < funcs.size(); i++)
                if (funcs[i].func_offset != o.funcs[i].func_offset || funcs[i].size != o.funcs[i].size)
                    return false;
            return true;
        }
    };
    auto compile = [](const std::vector<bpf_insn> &p, uint8_t arch, uint8_t flags, image *im) {
        jit_req out;
        int r = BPFT_Compile(p, arch, flags, &out, &im->funcs);
        if (r == 0) {
            im->code.assign((uint8_t *)out.code, (uint8_t *)out.code + out.code_len);
            MEM_Free(out.code, "test", 0);
        }
        return r;
    };
    const auto &table = BPFT_Table();
    for (uint8_t arch : {1, 2, 3}) {
        image big1, big2;
        ASSERT_EQ(compile(big, arch, 0x11, &big1), 0) << (int)arch << ": " << ErrCode_GetInfo();
        ASSERT_EQ(big1.funcs.size(), funcs);
        std::vector<image> first(table.size());
        std::vector<int> rc(table.size());
        for (size_t k = 0; k < table.size(); k++)
            rc[k] = compile(table[k].insns, arch, table[k].flags, &first[k]);
        ASSERT_EQ(compile(big, arch, 0x11, &big2), 0) << (int)arch;
        EXPECT_TRUE(big2 == big1) << (int)arch;
        // in the other order: the last right after the large program, each
        // other one after the one behind it
        for (size_t k = table.size(); k-- > 0;) {
            if (rc[k] != 0)
                continue;  // a program this back end refuses
            image again;
            ASSERT_EQ(compile(table[k].insns, arch, table[k].flags, &again), 0) << table[k].name;
            EXPECT_TRUE(again == first[k]) << (int)arch << " " << table[k].name;
        }
    }
}
