// The runner executable: its interface and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "engines/vimbo_jit.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"

namespace {

std::string write_file(const std::string &dir, const char *name, const void *data, size_t len)
{
    return zt_write_file(dir + "/" + name, data, len);
}

std::string prog_file(const std::string &dir, const char *name, const std::vector<bpf_insn> &p)
{
    return write_file(dir, name, p.data(), p.size() * 8);
}

zt_result run(std::vector<std::string> args)
{
    return zt_bpf_run(args);
}

const char *own_engine()
{
    return ZQ_JIT_ARCH == 1 ? "a64" : ZQ_JIT_ARCH == 2 ? "x64" : "a32";
}

}  // namespace

TEST(BpfRun, CompileOnlyPrintsTheNativeBytes)
{
    std::string dir = zt_temp_dir();
    std::vector<bpf_insn> p = {BPF_MOV64_K(0, 5), BPF_EXIT()};
    zt_result r = run({"--engine", "a64", "--compile-only", prog_file(dir, "p.bin", p)});
    ASSERT_EQ(r.status, 0) << r.err;
    // prologue SUB sp, sp, #80 (ff 43 01 d1) ... MOVZ x5, #5 ... RET
    EXPECT_EQ(r.out.rfind("ff4301d1", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("a50080d2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "c0035fd6\n");
    size_t lines = 0;
    for (char c : r.out)
        lines += c == '\n';
    EXPECT_EQ(lines, (19u * 4 + 31) / 32) << "32 bytes a line";
}

TEST(BpfRun, RefusalsAndEngines)
{
    std::string dir = zt_temp_dir();
    std::string bad = prog_file(dir, "bad.bin", {BPF_I(BPF_OP_JA32, 0, 0, 0, 0), BPF_EXIT()});
    zt_result r = run({"--engine", "a64", "--compile-only", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Unknown instruction at PC 0: opcode 0x06"), std::string::npos) << r.err;
    // a refusal every back end shares says why, on each of them
    std::string r11 = prog_file(dir, "r11.bin", {BPF_MOV64_K(0, 0), BPF_MOV64_X(11, 1), BPF_EXIT()});
    for (const char *e : {"a64", "x64", "a32"}) {
        zt_result o = run({"--engine", e, "--compile-only", r11});
        EXPECT_EQ(o.status, 2) << e;
        EXPECT_NE(o.err.find("refused the program (-1): Invalid register at PC 1: r11, r1"), std::string::npos) << e << ": " << o.err;
    }
    // a length that is not a multiple of 8, and an empty program
    const uint8_t odd[12] = {BPF_OP_MOV64_K, 0, 0, 0, 1, 0, 0, 0, BPF_OP_EXIT, 0, 0, 0};
    EXPECT_EQ(run({"--engine", "a64", "--compile-only", write_file(dir, "odd.bin", odd, 12)}).status, 2);
    EXPECT_EQ(run({"--engine", "a64", "--compile-only", write_file(dir, "empty.bin", odd, 0)}).status, 2);
    // flags bit 5 without bit 6 is refused
    std::string ok = prog_file(dir, "ok.bin", {BPF_MOV64_K(0, 5), BPF_EXIT()});
    EXPECT_EQ(run({"--engine", "a64", "--flags", "0x31", "--compile-only", ok}).status, 2);
    // engines that are not this processor's, or not built, exit 3
    for (const char *e : {"a64", "x64", "a32"}) {
        if (!strcmp(e, own_engine()))
            continue;
        zt_result o = run({"--engine", e, ok});
        EXPECT_EQ(o.status, 3) << e;
        EXPECT_FALSE(o.err.empty()) << e;
    }
    // usage
    EXPECT_EQ(run({"--engine", "a64"}).status, 1);
    EXPECT_EQ(run({"--engine", "z80", ok}).status, 1);
    EXPECT_EQ(run({"--engine", "a64", "--flags", "zz", ok}).status, 1);
    EXPECT_EQ(run({"--engine", "a64", "--compile-only", dir + "/missing.bin"}).status, 1);
}

// The interpreter runs on every processor.
TEST(BpfRun, RunsTheInterpreter)
{
    std::string dir = zt_temp_dir();
    // R0 = first word of the memory + R2 (its length), through a call
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(2), BPF_ALU64_X(BPF_ADD, 0, 2), BPF_EXIT(),
                               BPF_LDX(BPF_DW, 0, 1, 0), BPF_EXIT()};
    uint64_t mem[2] = {0x1122334455667700ull, 0};
    std::string pf = prog_file(dir, "p.bin", p), mf = write_file(dir, "m.bin", mem, 16);
    for (const char *flags : {"0", "1", "2", "3"}) {
        zt_result r = run({"--engine", "interp", "--flags", flags, pf, mf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, "0x1122334455667710\n") << flags;
    }
    zt_result r = run({"--engine", "interp", pf, mf});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x1122334455667710\n");
    // a load past the memory, checked by default
    std::string past = prog_file(dir, "past.bin", {BPF_LDX(BPF_DW, 0, 1, 9), BPF_EXIT()});
    r = run({"--engine", "interp", past, mf});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "out of bounds memory load at PC 0 \n");
    // no instructions; no native code to print; flags it does not know
    EXPECT_EQ(run({"--engine", "interp", write_file(dir, "empty.bin", mem, 0)}).status, 2);
    EXPECT_EQ(run({"--engine", "interp", "--compile-only", pf}).status, 1);
    EXPECT_EQ(run({"--engine", "interp", "--flags", "8", pf}).status, 1);
    EXPECT_EQ(run({"--engine", "interp", dir + "/missing.bin"}).status, 1);
}

// A run the interpreter cannot complete is refused: exit 2, the reason on
// standard error and no result line.
TEST(BpfRun, InterpreterRefusalsPrintNoResult)
{
    std::string dir = zt_temp_dir();
    struct {
        const char *name;
        std::vector<bpf_insn> p;
        const char *out;
    } cases[] = {
        {"signed division", {BPF_MOV64_K(0, -7), BPF_MOV64_K(1, 2), BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0), BPF_EXIT()},
         "\033[31m[vimbo_vm:827] Not support insn 2\033[0m\r\n"},
        {"unknown opcode", {BPF_MOV64_K(0, 1), BPF_I(0x8e, 0, 0, 0, 0), BPF_EXIT()},
         "\033[31m[vimbo_vm:827] Not support insn 1\033[0m\r\n"},
        {"call past the code", {BPF_CALL_FUNC(100), BPF_EXIT()}, ""},
    };
    for (auto &c : cases) {
        for (const char *flags : {"0", "3"}) {
            zt_result r = run({"--engine", "interp", "--flags", flags, prog_file(dir, "p.bin", c.p)});
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.out, c.out) << c.name;
            EXPECT_NE(r.err.find("interp failed the program"), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

// A compiled run that fails (calls nested past 256, a call of no helper) is
// reported as the interpreter's is: exit 2, the reason on standard error, no
// result line; 256 nested calls give their result.
TEST(BpfRun, FailedCompiledRunPrintsNoResult)
{
    std::string dir = zt_temp_dir();
    for (int32_t n : {255, 256}) {
        // f(k) = k == 0 ? 0 : 1 + f(k - 1), from f(n): n + 1 nested calls
        std::vector<bpf_insn> p = {
            BPF_MOV64_K(1, n), BPF_CALL_FUNC(1), BPF_EXIT(),
            BPF_JMP_K(BPF_JEQ, 1, 0, 4), BPF_ALU64_K(BPF_SUB, 1, 1), BPF_CALL_FUNC(-3),
            BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
            BPF_MOV64_K(0, 0), BPF_EXIT(),
        };
        std::string pf = prog_file(dir, "deep.bin", p);
        for (const char *flags : {"0x11", "0x51"}) {
            zt_result r = run({"--engine", own_engine(), "--flags", flags, pf});
            if (n == 255) {
                EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
                EXPECT_EQ(r.out, "0x00000000000000ff\n") << flags;
            } else {
                EXPECT_EQ(r.status, 2) << flags;
                EXPECT_EQ(r.out, "") << flags;
                EXPECT_EQ(r.err, "bpf_run: the run failed (-8): Call depth exceed\n") << flags;
            }
        }
    }
    // a helper the runner's tables do not hold (a base and a system id),
    // called directly and from a callee; the interpreter refuses the same
    for (uint32_t id : {40u, 1000015u}) {
        std::string sid = std::to_string(id);
        std::vector<bpf_insn> direct = {BPF_MOV64_K(1, 1), BPF_CALL_HELPER(id), BPF_EXIT()};
        std::vector<bpf_insn> nested = {BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(1, 1), BPF_CALL_HELPER(id),
                                        BPF_EXIT()};
        for (const char *flags : {"0x11", "0x51"}) {
            for (auto *p : {&direct, &nested}) {
                std::string pf = prog_file(dir, "nohelper.bin", *p);
                zt_result r = run({"--engine", own_engine(), "--flags", flags, pf});
                EXPECT_EQ(r.status, 2) << id << ", flags " << flags;
                EXPECT_EQ(r.out, "") << id << ", flags " << flags;
                EXPECT_EQ(r.err, "bpf_run: the run failed (-20): no helper behind a call\n")
                    << id << ", flags " << flags;
            }
        }
        zt_result r = run({"--engine", "interp", prog_file(dir, "nohelper.bin", direct)});
        EXPECT_EQ(r.status, 2) << id;
        EXPECT_NE(r.err.find("Call at insn 1: no helper " + sid), std::string::npos) << id << ": " << r.err;
    }
}

#if defined(__aarch64__)
TEST(BpfRun, RunsOnThisProcessor)
{
    std::string dir = zt_temp_dir();
    // R0 = first word of the memory + R2 (its length), through a call
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(2), BPF_ALU64_X(BPF_ADD, 0, 2), BPF_EXIT(),
                               BPF_LDX(BPF_DW, 0, 1, 0), BPF_EXIT()};
    uint64_t mem[2] = {0x1122334455667700ull, 0};
    std::string pf = prog_file(dir, "p.bin", p), mf = write_file(dir, "m.bin", mem, 16);
    for (const char *flags : {"0x11", "0x51", "0x71", "0x01"}) {
        zt_result r = run({"--engine", "a64", "--flags", flags, pf, mf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, "0x1122334455667710\n") << flags;
    }
    // without memory R1 is NULL and R2 0
    zt_result r = run({"--engine", "a64", prog_file(dir, "r1.bin", {BPF_MOV64_X(0, 1), BPF_ALU64_X(BPF_OR, 0, 2),
                                                                     BPF_ALU64_K(BPF_ADD, 0, -1), BPF_EXIT()})});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xffffffffffffffff\n");
}
#endif

#if defined(__arm__)
TEST(BpfRun, RunsTheA32EngineOnThisProcessor)
{
    std::string dir = zt_temp_dir();
    // R0 = (first word of the memory / 3) % 1000 + R2, through a call, and an
    // atomic add into the second word: divide, modulo and atomics call the
    // engine's system helpers, which the runner provides.
    std::vector<bpf_insn> p = {BPF_CALL_FUNC(2), BPF_ALU64_X(BPF_ADD, 0, 2), BPF_EXIT(),
                               BPF_LDX(BPF_DW, 0, 1, 0), BPF_ALU64_K(BPF_DIV, 0, 3), BPF_ALU64_K(BPF_MOD, 0, 1000),
                               BPF_MOV64_K(3, 5), BPF_ATOMIC(BPF_DW, 1, 3, 8, BPF_A_ADD | BPF_A_FETCH),
                               BPF_ALU64_X(BPF_ADD, 0, 3), BPF_EXIT()};
    uint64_t mem[2] = {0x1122334455667700ull, 0x100000000ull};
    uint64_t want = (0x1122334455667700ull / 3) % 1000 + 0x100000000ull + 16;
    char text[32];
    snprintf(text, sizeof text, "0x%016llx\n", (unsigned long long)want);
    std::string pf = prog_file(dir, "p.bin", p), mf = write_file(dir, "m.bin", mem, 16);
    for (const char *flags : {"0x11", "0x51", "0x71", "0x10", "0x50"}) {
        zt_result r = run({"--engine", "a32", "--flags", flags, pf, mf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, text) << flags;
    }
}
#endif

// An atomic at an address that is not a multiple of its width: compiled
// code carries it out (exclusive loads would fault on it) for every kind of
// operation, in both widths, and gives what the same operation gives at an
// aligned address, leaving the bytes around it and the other registers alone.
// Run through each way the helper's address is reached: built in, the
// context slot in front of the image, the context argument.
TEST(BpfRun, AtomicsAtMisalignedAddresses)
{
    struct {
        const char *name;
        int32_t op;
        bool differ;  // compare-and-exchange with an expected value that differs
    } ops[] = {
        {"add", BPF_A_ADD, false}, {"fetch-add", BPF_A_ADD | BPF_A_FETCH, false},
        {"or", BPF_A_OR, false}, {"fetch-or", BPF_A_OR | BPF_A_FETCH, false},
        {"and", BPF_A_AND, false}, {"fetch-and", BPF_A_AND | BPF_A_FETCH, false},
        {"xor", BPF_A_XOR, false}, {"fetch-xor", BPF_A_XOR | BPF_A_FETCH, false},
        {"xchg", BPF_A_XCHG, false}, {"cmpxchg (equal)", BPF_A_CMPXCHG, false},
        {"cmpxchg (not equal)", BPF_A_CMPXCHG, true},
    };
    // Each access in its own 32-byte region, at region + 8 + off; offset 0
    // is the aligned access the others are compared with.
    struct access {
        uint8_t size;
        int16_t off;
    };
    const access accs[] = {{BPF_W, 0}, {BPF_W, 1}, {BPF_W, 2}, {BPF_W, 3}, {BPF_W, 6},
                           {BPF_DW, 0}, {BPF_DW, 1}, {BPF_DW, 4}, {BPF_DW, 7}};
    const uint64_t val = 0x8000000F0F0F0FF1ull;
    const size_t n = sizeof accs / sizeof accs[0];
    std::string dir = zt_temp_dir();
    std::vector<uint8_t> mem(32 * n);
    for (size_t i = 0; i < mem.size(); i++)
        mem[i] = (uint8_t)(0x81 + 7 * i);
    std::string mf = write_file(dir, "m.bin", mem.data(), mem.size());
    for (const auto &o : ops) {
        // The program folds, access by access, the result register, R0, R4,
        // the address register less R1 and the region's 16 bytes into R6.
        std::vector<bpf_insn> p = {BPF_MOV64_K(6, 0)};
        std::vector<uint8_t> m = mem;
        uint64_t want = 0;
        auto fold = [&](uint64_t x) { want = want * 31 + x; };
        for (size_t k = 0; k < n; k++) {
            bool dw = accs[k].size == BPF_DW, cmpx = o.op == BPF_A_CMPXCHG;
            uint64_t mask = dw ? ~0ull : 0xFFFFFFFFull;
            int16_t region = (int16_t)(32 * k), at = (int16_t)(region + 8 + accs[k].off);
            // odd accesses: the address in R5 with offset 0, else R1 + at
            bool via_r5 = k & 1;
            uint8_t base = via_r5 ? 5 : 1;
            int16_t disp = via_r5 ? 0 : at;
            p.insert(p.end(), {BPF_LD64(3, val)});
            p.push_back(BPF_MOV64_K(4, 0x4444 + (int32_t)k));
            if (via_r5) {
                p.push_back(BPF_MOV64_X(5, 1));
                p.push_back(BPF_ALU64_K(BPF_ADD, 5, at));
            }
            if (cmpx) {
                p.push_back(BPF_LDX(accs[k].size, 0, 1, at));
                if (o.differ)
                    p.push_back(BPF_ALU64_K(BPF_XOR, 0, 0x100));
            } else {
                p.push_back(BPF_MOV64_K(0, 0x1234));
            }
            p.push_back(BPF_ATOMIC(accs[k].size, base, 3, disp, o.op));
            for (int r : {3, 0, 4})
                p.insert(p.end(), {BPF_ALU64_K(BPF_MUL, 6, 31), BPF_ALU64_X(BPF_ADD, 6, r)});
            p.insert(p.end(), {BPF_MOV64_X(4, via_r5 ? 5 : 1), BPF_ALU64_X(BPF_SUB, 4, 1),
                               BPF_ALU64_K(BPF_MUL, 6, 31), BPF_ALU64_X(BPF_ADD, 6, 4)});
            for (int16_t half : {0, 8})
                p.insert(p.end(), {BPF_LDX(BPF_DW, 4, 1, region + 8 + half), BPF_ALU64_K(BPF_MUL, 6, 31),
                                   BPF_ALU64_X(BPF_ADD, 6, 4)});
            // The same on the model: plain memory, little-endian.
            uint64_t cur = 0, now, v = val & mask;
            memcpy(&cur, &m[(size_t)at], dw ? 8 : 4);
            uint64_t r0 = cmpx ? (o.differ ? cur ^ 0x100 : cur) : 0x1234;
            switch (o.op & ~BPF_A_FETCH) {
            case BPF_A_ADD: now = (cur + v) & mask; break;
            case BPF_A_OR: now = cur | v; break;
            case BPF_A_AND: now = cur & v; break;
            case BPF_A_XOR: now = cur ^ v; break;
            default: now = cmpx && r0 != cur ? cur : v; break;
            }
            memcpy(&m[(size_t)at], &now, dw ? 8 : 4);
            fold(o.op & BPF_A_FETCH && !cmpx ? cur : val);
            fold(cmpx ? cur : r0);
            fold(0x4444 + k);
            fold((uint64_t)at * via_r5);
            for (int half : {0, 8}) {
                uint64_t w;
                memcpy(&w, &m[(size_t)region + 8 + half], 8);
                fold(w);
            }
        }
        p.insert(p.end(), {BPF_MOV64_X(0, 6), BPF_EXIT()});
        char want_text[32];
        snprintf(want_text, sizeof want_text, "0x%016llx\n", (unsigned long long)want);
        std::string pf = prog_file(dir, "p.bin", p);
        for (const char *flags : {"0", "0x11", "0x51"}) {
            zt_result r = run({"--engine", own_engine(), "--flags", flags, pf, mf});
            EXPECT_EQ(r.status, 0) << o.name << " " << flags << ": " << r.err;
            EXPECT_EQ(r.out, want_text) << o.name << " " << flags;
        }
    }
}

// A loop over 10,000 atomic adds on the stack, which the kernel accepts:
// the AArch64 image of it stays within its 1 MiB (an aligned atomic is its
// exclusive loop and the alignment test, the helper's call out of line),
// and every engine of the build gives the kernel's result.
TEST(BpfRun, LoopOfTenThousandAtomics)
{
    const int kAtomics = 10000, kRounds = 3;
    std::vector<bpf_insn> p = {BPF_MOV64_K(2, 0), BPF_STX(BPF_DW, 10, 2, -8), BPF_MOV64_K(3, 1), BPF_MOV64_K(4, 0)};
    for (int i = 0; i < kAtomics; i++)
        p.push_back(BPF_ATOMIC(BPF_DW, 10, 3, -8, BPF_A_ADD));
    p.push_back(BPF_ALU64_K(BPF_ADD, 4, 1));
    p.push_back(BPF_JMP_K(BPF_JLT, 4, kRounds, -(kAtomics + 2)));
    p.insert(p.end(), {BPF_LDX(BPF_DW, 0, 10, -8), BPF_EXIT()});
    const uint64_t want = (uint64_t)kAtomics * kRounds;
    if (zt_bpf_unavailable().empty()) {
        std::vector<unsigned char> packet(64, 0);
        unsigned ret = 0;
        std::string why;
        ASSERT_EQ(zt_bpf_xdp_run(p.data(), (unsigned)p.size(), &packet, &ret, &why), 0) << why;
        EXPECT_EQ(ret, want) << "the kernel's result";
    }
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
        jit_req out;
        std::vector<func_rec> f;
        ASSERT_EQ(BPFT_Compile(p, JIT_ARCH_ARM64, flags, &out, &f), 0) << ErrCode_GetInfo();
        EXPECT_LT(out.code_len, 1u << 20);
        MEM_Free(out.code, "test", 0);
    }
    std::string dir = zt_temp_dir();
    std::string pf = prog_file(dir, "p.bin", p);
    char want_text[32];
    snprintf(want_text, sizeof want_text, "0x%016llx\n", (unsigned long long)want);
    for (const char *flags : {"0x11", "0x51"}) {
        zt_result r = run({"--engine", own_engine(), "--flags", flags, pf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, want_text) << flags;
    }
}

// Misaligned atomics in three functions of one image: the stubs of the
// later ones call back into the shared sequence behind the first one's
// exit, keeping the caller's registers and frame.
TEST(BpfRun, MisalignedAtomicsAcrossFunctions)
{
    // main: fetch-add 5 at R1 + 1 (8 bytes); call f; R0 += the old value.
    // f: fetch-xor 0x0F at R1 + 18 (4 bytes); call g; R0 = g's result + the
    // old value. g: exchange of 7 at R1 + 27 (8 bytes); R0 = the old value.
    std::vector<bpf_insn> p = {
        BPF_MOV64_K(6, 5), BPF_ATOMIC(BPF_DW, 1, 6, 1, BPF_A_ADD | BPF_A_FETCH), BPF_CALL_FUNC(2),
        BPF_ALU64_X(BPF_ADD, 0, 6), BPF_EXIT(),
        BPF_MOV64_K(7, 0x0F), BPF_ATOMIC(BPF_W, 1, 7, 18, BPF_A_XOR | BPF_A_FETCH), BPF_CALL_FUNC(2),
        BPF_ALU64_X(BPF_ADD, 0, 7), BPF_EXIT(),
        BPF_MOV64_K(2, 7), BPF_ATOMIC(BPF_DW, 1, 2, 27, BPF_A_XCHG), BPF_MOV64_X(0, 2), BPF_EXIT(),
    };
    uint8_t mem[40];
    for (size_t i = 0; i < sizeof mem; i++)
        mem[i] = (uint8_t)(0x11 + 13 * i);
    uint64_t a = 0, c = 0;
    uint32_t b = 0;
    memcpy(&a, mem + 1, 8);
    memcpy(&b, mem + 18, 4);
    memcpy(&c, mem + 27, 8);
    uint64_t want = c + b + a;
    std::string dir = zt_temp_dir();
    std::string pf = prog_file(dir, "p.bin", p), mf = write_file(dir, "m.bin", mem, sizeof mem);
    char want_text[32];
    snprintf(want_text, sizeof want_text, "0x%016llx\n", (unsigned long long)want);
    for (const char *flags : {"0", "0x11", "0x51"}) {
        zt_result r = run({"--engine", own_engine(), "--flags", flags, pf, mf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, want_text) << flags;
    }
}
