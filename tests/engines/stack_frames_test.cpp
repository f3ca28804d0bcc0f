// Stack shapes that reach past the accesses a function makes through r10
// itself, on every engine of the build (the interpreter and the build's own
// back end) and, where bpf(2) is available, in the kernel, whose verifier
// accepts each of them; and what a checked run lets helpers write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/elf_lib.h"
#include "elf/elf_prog.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_qel_file.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_object.h"
#include "tests/support/zt_run.h"
#include "tests/support/zt_umap.h"
#include "tests/support/zt_vm.h"

namespace {

// R0 of the program's first function, run with no memory on this
// processor's back end (jit flags) or in the interpreter (run flags).
bool run_on(zt_engine e, const std::vector<bpf_insn> &p, uint8_t flags, uint64_t *r0, std::string *why)
{
    zt_ran ran = zt_run_here(e, p, flags);
    if (ran.ok)
        *r0 = ran.r0;
    *why = ran.why;
    return ran.ok;
}

// Runs p on this processor's back end with its entry and data forms and on
// the interpreter with every flag combination (last: without bounds checks a
// stack too small is written past); each gives want.
void expect_everywhere(const char *name, const std::vector<bpf_insn> &p, uint64_t want)
{
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG, JIT_F_CTX_DATA, BPFT_F_DATA_ARG}) {
        uint64_t r0 = 0;
        std::string why;
        ASSERT_TRUE(run_on(ZT_NATIVE, p, flags, &r0, &why))
            << name << ", " ZQ_ARCH_NAME " flags " << (int)flags << ": " << why;
        EXPECT_EQ(r0, want) << name << ", " ZQ_ARCH_NAME " flags 0x" << std::hex << (int)flags;
    }
    for (uint8_t flags : {0, VM_F_BOUNDS, VM_F_STACK, VM_F_BOUNDS | VM_F_STACK}) {
        uint64_t r0 = 0;
        std::string why;
        ASSERT_TRUE(run_on(ZT_INTERP, p, flags, &r0, &why))
            << name << ", interpreter flags " << (int)flags << ": " << why;
        EXPECT_EQ(r0, want) << name << ", interpreter flags " << (int)flags;
    }
}

// The kernel's result for p as an XDP program on a small packet.
void expect_kernel(const char *name, const std::vector<bpf_insn> &p, uint32_t want)
{
    std::string why = zt_bpf_unavailable();
    if (!why.empty()) {
        printf("%s: not run in the kernel: %s\n", name, why.c_str());
        return;
    }
    std::vector<unsigned char> packet(64, 0);
    unsigned ret = 0;
    std::string log;
    ASSERT_EQ(zt_bpf_xdp_run(p.data(), (unsigned)p.size(), &packet, &ret, &log), 0) << name << ": " << log;
    EXPECT_EQ(ret, want) << name << " in the kernel";
}

// The code of a BPF object as the tool's conversion leaves it (relocated,
// the program sections before ".text"), without the data-initialisation
// program the conversion adds.
std::vector<bpf_insn> object_code(const std::string &path)
{
    elf_mem m = {};
    std::vector<bpf_insn> p;
    if (VIMBO_QEL_ConvertFile(path.c_str(), &m) != 0) {
        ADD_FAILURE() << path << ": " << ErrCode_GetInfo();
        return p;
    }
    p = zt_object_code(&m);
    VIMBO_QEL_FreeMem(&m);
    return p;
}

}  // namespace

// clang -O2 of container_of on the address of a member: the caller keeps 8
// bytes through a copy of r10 and hands the copy on; the callees write and
// read 16 bytes below it.
TEST(StackFrames, PointerIntoTheCallersStackHandedToCallees)
{
    std::vector<bpf_insn> p = object_code(ZAV_ENGINES_FIXTURE_DIR "/stack_arg.o");
    ASSERT_GE(p.size(), 7u);
    ASSERT_EQ(p[0].code, BPF_OP_MOV64_X) << "r6 = r10 first";
    ASSERT_EQ(p[2].code, BPF_OP_MOV64_X);
    ASSERT_EQ(p[3].code, BPF_OP_CALL);
    expect_kernel("stack_arg.o", p, 0x11ff);
    expect_everywhere("stack_arg.o", p, 0x11ff);
}

// A loop that walks down the stack through a copy of r10: the copy's add is
// the loop's head. The divide and the call make the 32-bit ARM back end call
// out, onto the stack the loop wrote below its frame.
TEST(StackFrames, LoopDownTheStackThroughACopy)
{
    std::vector<bpf_insn> p = {
        BPF_MOV64_K(7, 0),
        BPF_MOV64_X(6, 10),
        BPF_ALU64_K(BPF_ADD, 6, -8),  // L:
        BPF_STX(BPF_DW, 6, 7, 0),
        BPF_ALU64_K(BPF_ADD, 7, 1),
        BPF_JMP_K(BPF_JLT, 7, 4, -4),  // goto L
        BPF_MOV64_K(1, 5),
        BPF_ALU64_K(BPF_DIV, 1, 3),
        BPF_CALL_FUNC(5),
        BPF_LDX(BPF_DW, 0, 6, 0),
        BPF_LDX(BPF_DW, 1, 6, 8),
        BPF_ALU64_K(BPF_LSH, 1, 8),
        BPF_ALU64_X(BPF_ADD, 0, 1),
        BPF_EXIT(),
        // h: returns 0
        BPF_MOV64_K(0, 0),
        BPF_EXIT(),
    };
    expect_kernel("loop through a copy", p, 0x203);
    expect_everywhere("loop through a copy", p, 0x203);
}

// clang -O2 of atomic adds on the members of a packed structure on the
// stack, at addresses that are not multiples of their widths: compiled code
// carries them out on every entry and data form; the interpreter refuses
// them, failing the run with no result. (The kernel's verifier refuses a
// misaligned stack access, so it gives no result to compare with.)
TEST(StackFrames, AtomicsOnPackedMembers)
{
    std::vector<bpf_insn> p = object_code(ZAV_ENGINES_FIXTURE_DIR "/packed_atomics.o");
    size_t atomics = 0;
    for (const bpf_insn &i : p)
        atomics += i.code == BPF_OP_ATOMIC_W || i.code == BPF_OP_ATOMIC_DW;
    ASSERT_EQ(atomics, 2u);
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG, JIT_F_CTX_DATA, BPFT_F_DATA_ARG}) {
        uint64_t r0 = 0;
        std::string why;
        ASSERT_TRUE(run_on(ZT_NATIVE, p, flags, &r0, &why)) << ZQ_ARCH_NAME " flags " << (int)flags << ": " << why;
        EXPECT_EQ(r0, 0x12au) << ZQ_ARCH_NAME " flags 0x" << std::hex << (int)flags;
    }
    uint64_t r0 = 0;
    std::string why;
    EXPECT_FALSE(run_on(ZT_INTERP, p, VM_F_BOUNDS | VM_F_STACK, &r0, &why));
    EXPECT_NE(why.find("address not aligned to its width"), std::string::npos) << why;
}

// clang -O2 of a loop through bpf_loop (helper 181), whose callback sums
// into the caller's stack through the pointer the helper hands on (the
// kernel gives 0xc2ab0d; its verifier takes a callback only with the
// program's type information, which the loader of these tests does not
// give). The interpreter's helper tables do not hold the helper, so its run
// is refused, naming the helper and the call, before anything runs (given
// no code range: when the call is reached) instead of going on without the
// callback.
TEST(StackFrames, CallOfAHelperTheInterpreterLacks)
{
    std::vector<bpf_insn> p = object_code(ZAV_ENGINES_FIXTURE_DIR "/bpf_loop_sum.o");
    size_t at = 0;
    while (at < p.size() && !(p[at].code == BPF_OP_CALL && p[at].src_reg == 0 && p[at].imm == 181))
        at++;
    ASSERT_LT(at, p.size()) << "no call of helper 181";
    size_t funcs = 0;
    for (const bpf_insn &i : p)
        funcs += i.code == BPF_OP_LD_IMM64 && i.src_reg == BPF_LD_SRC_FUNC;
    ASSERT_EQ(funcs, 1u) << "the callback's address";

    std::string want = "Call at insn " + std::to_string(at) + ": no helper 181";
    for (uint8_t flags : {0, VM_F_BOUNDS, VM_F_STACK, VM_F_BOUNDS | VM_F_STACK}) {
        uint64_t r0 = 0;
        std::string why;
        EXPECT_FALSE(run_on(ZT_INTERP, p, flags, &r0, &why)) << "flags " << (int)flags << " gave 0x" << std::hex << r0;
        EXPECT_NE(why.find(want), std::string::npos) << "flags " << (int)flags << ": " << why;

        std::vector<func_rec> funcs;
        vm_runtime rt;
        vm_run_ctx ctx;
        zt_vm_setup(p, nullptr, 0, flags, &funcs, &rt, &ctx);
        ctx.end = nullptr;
        bpf_vm vm = {0, nullptr};
        vm_run_args args = {0, 0, 0, 0, 0, 0xDEAD};
        EXPECT_EQ(VIMBO_VM_Run(&vm, &ctx, &args), ZQ_ERR_NOT_FOUND) << "flags " << (int)flags << ", no range";
        EXPECT_EQ(args.ret, 0xDEADu);
        EXPECT_NE(std::string(ErrCode_GetInfo()).find(want), std::string::npos) << ErrCode_GetInfo();
    }
}

// clang -O2 of a program that hands bpf_probe_read a destination in its
// caller's frame (through a callee) and one at an offset into the memory it
// was given. With bounds checks the interpreter lets the helper write both
// while they lie in the run's memory, and fails the run, naming the helper
// and the argument, for a buffer offset that puts one byte past the end;
// without checks the caller vouches.
TEST(StackFrames, HelperDestinationsInACheckedRun)
{
    std::vector<bpf_insn> p = object_code(ZAV_ENGINES_FIXTURE_DIR "/helper_args.o");
    ASSERT_FALSE(p.empty());
    static const uint64_t source = 0x1122334455667788;
    struct args {
        uint64_t src, off;
        char buf[16];
    };
    for (uint8_t flags : {(uint8_t)VM_F_BOUNDS, (uint8_t)(VM_F_BOUNDS | VM_F_STACK)}) {
        // heap memory of its own, so that a write past it is one past a block
        std::unique_ptr<args> a(new args{(uint64_t)(uintptr_t)&source, 8, {}});
        zt_ran ran = zt_run_here(ZT_INTERP, p, flags, a.get(), sizeof *a);
        ASSERT_TRUE(ran.ok) << "flags " << (int)flags << ": " << ran.why;
        EXPECT_EQ(ran.r0, 0x88u);
        uint64_t got;
        memcpy(&got, a->buf + 8, 8);
        EXPECT_EQ(got, source);

        a->off = 9;
        memset(a->buf, 0, sizeof a->buf);
        ErrCode_Clear();
        ran = zt_run_here(ZT_INTERP, p, flags, a.get(), sizeof *a);
        EXPECT_FALSE(ran.ok) << "flags " << (int)flags;
        EXPECT_NE(ran.why.find(": helper 4 argument 1 outside the run's memory"), std::string::npos) << ran.why;
        EXPECT_EQ(a->buf[9], 0) << "the helper was called";
    }
    // Without checks the program's own stack and memory hold the same.
    args b = {(uint64_t)(uintptr_t)&source, 8, {}};
    zt_ran ran = zt_run_here(ZT_INTERP, p, 0, &b, sizeof b);
    ASSERT_TRUE(ran.ok) << ran.why;
    EXPECT_EQ(ran.r0, 0x88u);
}

// A callee that hands a helper a pointer its caller made into its own frame
// (the callee's own stack is then the running one, the caller's is put back
// when the call returns): with bounds checks the interpreter lets the helper
// read and write there, one or more calls down, and fails the run at the
// call, naming the helper and the argument, when the argument runs past
// that frame, into its caller's or off the top of the stack.
TEST(StackFrames, HelperArgumentsInACallersFrame)
{
    static uint64_t source = 0x1122334455667788;  // not the run's memory
    const uint64_t SRC = (uint64_t)(uintptr_t)&source;
    zt_umap map({UMAP_TYPE_ARRAY, 4, 8, 4, 0}, "caller_key");
    ASSERT_NE(map.map, nullptr);
    const uint64_t MAP = (uint64_t)(uintptr_t)map.map;
    // The callee: probe_read of 8 bytes from SRC into R1.
    const std::vector<bpf_insn> read8 = {BPF_MOV64_K(2, 8), BPF_LD64(3, SRC), BPF_CALL_HELPER(4), BPF_EXIT()};
    // The callee: R0 = 1 when the array holds the key at R1 (it holds 0 to 3).
    const std::vector<bpf_insn> lookup = {BPF_MOV64_X(2, 1), BPF_LD64(1, MAP), BPF_CALL_HELPER(1000500),
                                          BPF_JMP_K(BPF_JNE, 0, 0, 1), BPF_EXIT(), BPF_MOV64_K(0, 1), BPF_EXIT()};
    // main: a zero word at R10 - 8, R1 = R10 + off, then the callee at 6;
    // R0 = that word.
    auto main_with = [](int16_t off, const std::vector<bpf_insn> &callee) {
        std::vector<bpf_insn> p = {BPF_ST(BPF_DW, 10, -8, 0), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, off),
                                   BPF_CALL_FUNC(2), BPF_LDX(BPF_DW, 0, 10, -8), BPF_EXIT()};
        p.insert(p.end(), callee.begin(), callee.end());
        return p;
    };
    // main: the key 1 at R10 - 4, R1 = R10 + off, then the callee at 5; R0
    // the callee's.
    auto key_with = [](int16_t off, const std::vector<bpf_insn> &callee) {
        std::vector<bpf_insn> p = {BPF_ST(BPF_W, 10, -4, 1), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, off),
                                   BPF_CALL_FUNC(1), BPF_EXIT()};
        p.insert(p.end(), callee.begin(), callee.end());
        return p;
    };
    // A callee at 6 that calls on, with R1 unchanged, to the next at 8.
    std::vector<bpf_insn> through = {BPF_CALL_FUNC(1), BPF_EXIT()};
    through.insert(through.end(), read8.begin(), read8.end());
    // A callee at 6 that makes a word of its own at R10 - 8 and calls the
    // next at 11 with R1 = its R10 - 4: 4 bytes in its frame, 4 past it.
    std::vector<bpf_insn> own_past = {BPF_ST(BPF_DW, 10, -8, 0), BPF_MOV64_X(1, 10), BPF_ALU64_K(BPF_ADD, 1, -4),
                                      BPF_CALL_FUNC(1), BPF_EXIT()};
    own_past.insert(own_past.end(), read8.begin(), read8.end());
    const struct {
        const char *name;
        std::vector<bpf_insn> p;
        const char *fails;  // the end of the error record, or NULL when the run succeeds
        uint64_t r0;
    } cases[] = {
        {"probe_read into the caller's frame", main_with(-8, read8), nullptr, source},
        {"probe_read two calls down into the first caller's frame", main_with(-8, through), nullptr, source},
        {"map lookup with the key in the caller's frame", key_with(-4, lookup), nullptr, 1},
        {"probe_read running off the top of the caller's frame", main_with(-4, read8),
         "Call at insn 9: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read two calls down running off the first caller's frame", main_with(-4, through),
         "Call at insn 11: helper 4 argument 1 outside the run's memory", 0},
        {"probe_read running out of the caller's frame into its caller's", main_with(-8, own_past),
         "Call at insn 14: helper 4 argument 1 outside the run's memory", 0},
        {"map lookup with a key running off the caller's frame", key_with(-2, lookup),
         "Call at insn 8: helper 1000500 argument 2 outside the run's memory", 0},
    };
    for (uint8_t flags : {(uint8_t)VM_F_BOUNDS, (uint8_t)(VM_F_BOUNDS | VM_F_STACK)})
        for (const auto &c : cases) {
            ErrCode_Clear();
            zt_ran ran = zt_run_here(ZT_INTERP, c.p, flags);
            if (!c.fails) {
                ASSERT_TRUE(ran.ok) << c.name << ", flags " << (int)flags << ": " << ran.why;
                EXPECT_EQ(ran.r0, c.r0) << c.name << ", flags " << (int)flags;
                continue;
            }
            EXPECT_FALSE(ran.ok) << c.name << ", flags " << (int)flags << " gave 0x" << std::hex << ran.r0;
            EXPECT_NE(ran.why.find(c.fails), std::string::npos)
                << c.name << ", flags " << (int)flags << ": " << ran.why;
        }
}
