// The runner executable: its interface and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

#if defined(__arm__)
// An atomic at an address that is not a multiple of its width: the engine's
// helper carries it out (exclusive loads would fault on it), in both widths
// and for every kind of operation.
TEST(BpfRun, A32AtomicsAtMisalignedAddresses)
{
    struct {
        const char *name;
        uint8_t size;  // BPF_W or BPF_DW
        int16_t off;
        int32_t op;
        uint64_t val;
    } cases[] = {
        {"fetch-add dw +1", BPF_DW, 1, BPF_A_ADD | BPF_A_FETCH, 0x1000000000000005ull},
        {"add dw +5", BPF_DW, 5, BPF_A_ADD, 0xFFFFFFFFull},
        {"fetch-or w +2", BPF_W, 2, BPF_A_OR | BPF_A_FETCH, 0x80000001u},
        {"and w +3", BPF_W, 3, BPF_A_AND, 0x0F0F0F0Fu},
        {"fetch-xor w +1", BPF_W, 1, BPF_A_XOR | BPF_A_FETCH, 0xFFFF0000u},
        {"xchg dw +4", BPF_DW, 4, BPF_A_XCHG, 0x1122334455667788ull},
        {"cmpxchg w +6 (equal)", BPF_W, 6, BPF_A_CMPXCHG, 0xCAFEu},
        {"cmpxchg dw +2 (equal)", BPF_DW, 2, BPF_A_CMPXCHG, 0xDEADBEEF00000001ull},
    };
    std::string dir = zt_temp_dir();
    uint8_t mem[24];
    for (int i = 0; i < 24; i++)
        mem[i] = (uint8_t)(0x81 + 7 * i);
    std::string mf = write_file(dir, "m.bin", mem, sizeof mem);
    for (const auto &c : cases) {
        bool dw = c.size == BPF_DW;
        uint64_t mask = dw ? ~0ull : 0xFFFFFFFFull, cur = 0;
        memcpy(&cur, mem + c.off, dw ? 8 : 4);
        // R0 = the value before (what cmpxchg expects, so it exchanges);
        // the atomic; R0 = old * 7 + the value after
        std::vector<bpf_insn> p = {BPF_LD64(3, c.val), BPF_LDX(c.size, 0, 1, c.off),
                                   BPF_ATOMIC(c.size, 1, 3, c.off, c.op)};
        if ((c.op & BPF_A_FETCH) && c.op != BPF_A_CMPXCHG)
            p.push_back(BPF_MOV64_X(0, 3));
        p.push_back(BPF_LDX(c.size, 5, 1, c.off));
        p.push_back(BPF_ALU64_K(BPF_MUL, 0, 7));
        p.push_back(BPF_ALU64_X(BPF_ADD, 0, 5));
        p.push_back(BPF_EXIT());
        uint64_t v = c.val & mask, now;
        switch (c.op & ~BPF_A_FETCH) {
        case BPF_A_ADD: now = (cur + v) & mask; break;
        case BPF_A_OR: now = cur | v; break;
        case BPF_A_AND: now = cur & v; break;
        case BPF_A_XOR: now = cur ^ v; break;
        default: now = v; break;  // exchange, and compare-and-exchange of an equal value
        }
        char want[32];
        snprintf(want, sizeof want, "0x%016llx\n", (unsigned long long)(cur * 7 + now));
        std::string pf = prog_file(dir, "p.bin", p);
        for (const char *flags : {"0x11", "0x51"}) {
            zt_result r = run({"--engine", "a32", "--flags", flags, pf, mf});
            EXPECT_EQ(r.status, 0) << c.name << " " << flags << ": " << r.err;
            EXPECT_EQ(r.out, want) << c.name << " " << flags;
        }
    }
}
#endif
