// Code compiled by the 32-bit ARM back end, executed: on the 32-bit ARM
// build only (under qemu-arm in the test rig). Programs are compiled through
// the driver with arch 3, placed behind the context word in an executable
// mapping and called from C (Thumb-2 code) through a function pointer with
// bit 0 clear, so that the call enters ARM state and the return goes back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__arm__)

#include <sys/mman.h>

#include "base/errcode_utl.h"
#include "engines/bpf_helper_utl.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_jit_arm32.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_run.h"

static const char ZQ_MOD[] = "vimbo_jit_arm32_exec_test";

namespace {

// ---- program building ----

typedef std::vector<bpf_insn> prog;

// The instruction builder of elf/vimbo_insn.h.
bpf_insn I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

void ld64(prog &p, int d, uint64_t v)
{
    p.push_back(I(BPF_OP_LD_IMM64, (uint8_t)d, 0, 0, (int32_t)(uint32_t)v));
    p.push_back(I(0, 0, 0, 0, (int32_t)(uint32_t)(v >> 32)));
}
bpf_insn mov64(int d, int s) { return I(BPF_OP_MOV64_X, (uint8_t)d, (uint8_t)s, 0, 0); }
bpf_insn movk(int d, int32_t imm) { return I(BPF_OP_MOV64_K, (uint8_t)d, 0, 0, imm); }
const bpf_insn EXIT = I(BPF_OP_EXIT, 0, 0, 0, 0);

// ---- run-time context ----

uint64_t h_udiv(uint64_t a, uint64_t b) { return b ? a / b : 0; }
uint64_t h_umod(uint64_t a, uint64_t b) { return b ? a % b : a; }

uint32_t debug_calls;
uint64_t h_debug(uint64_t, uint64_t)
{
    debug_calls++;
    return 0;
}

// A helper that records its five arguments (and the context of flags bit
// 6) and returns a value with both halves set.
uint64_t seen[6];
uint64_t h_record(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, const void *ctx)
{
    seen[0] = a, seen[1] = b, seen[2] = c, seen[3] = d, seen[4] = e, seen[5] = (uintptr_t)ctx;
    return 0xA5A5A5A500000000ull | (uint32_t)(a + e);
}
uint64_t h_first(uint64_t a) { return a; }
uint64_t unwind_ret;
uint64_t h_unwind(void) { return unwind_ret; }

struct context {
    uint32_t base[1024];
    uint32_t sys[1024];
    uint32_t user[256];
    uint64_t progt[8];
    uint64_t maps[4];
    uint64_t data[4];
    jit_runtime_ctx ctx;
    context()
    {
        memset(this, 0, sizeof *this);
        sys[11] = (uint32_t)(uintptr_t)h_udiv;
        sys[12] = (uint32_t)(uintptr_t)h_umod;
        sys[10] = (uint32_t)(uintptr_t)_yav_atomic_op;
        sys[14] = (uint32_t)(uintptr_t)h_debug;
        base[1] = (uint32_t)(uintptr_t)h_first;
        base[9] = (uint32_t)(uintptr_t)h_record;
        base[0] = (uint32_t)(uintptr_t)h_unwind;
        sys[50] = (uint32_t)(uintptr_t)h_record;
        user[3] = (uint32_t)(uintptr_t)h_record;
        progt[0] = 3;
        progt[2] = (uintptr_t)h_record;
        ctx.base_helpers = JIT_CtxPtr(base);
        ctx.sys_helpers = JIT_CtxPtr(sys);
        ctx.user_helpers = JIT_CtxPtr(user);
        ctx.prog_helpers = JIT_CtxPtr(progt);
        ctx.maps = JIT_CtxPtr(maps);
        ctx.global_data = JIT_CtxPtr(data);
    }
};
context CTX;

uint64_t mode0_addr(uint32_t id, uintptr_t user)
{
    const context *c = (const context *)user;
    if (id < 1024)
        return c->base[id];
    if (id >= 1000000 && id < 1001024)
        return c->sys[id - 1000000];
    return 0;
}

typedef uint64_t (*entry_fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, const void *);

// A compiled image behind its context word.
struct image {
    zt_native n;
    int rc;
    image(const prog &code, uint8_t flags, std::vector<uint32_t> starts = {0}, uint32_t unwind = 0)
        : n(code, {.arch = JIT_ARCH_ARM32, .flags = flags, .ctx = &CTX.ctx, .starts = starts,
                   .unwind_helper_id = unwind, .get_helper_addr = mode0_addr, .user = (uintptr_t)&CTX}),
          rc(n.rc)
    {
    }
    entry_fn fn(size_t i = 0) const { return (entry_fn)(uintptr_t)n.entry(i); }
    uint64_t operator()(uint64_t r1 = 0, uint64_t r2 = 0, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0) const
    {
        return fn()(r1, r2, r3, r4, r5, &CTX.ctx);
    }
};

// Calls entry from a hand-written ARM caller that sets r4 to r11 to known
// values first and records them and sp after the return; *bad gets a bit
// per register found changed (bit 0 r4 .. bit 7 r11, bit 8 sp).
uint64_t call_checked(const uint8_t *entry, const uint64_t r[5], const void *ctx, uint32_t *bad)
{
    static const uint32_t tramp[] = {
        0xE92D4FF0u, 0xE24DD024u, 0xE58D0020u, 0xE580D074u, 0xE1C021D8u, 0xE1CD20F0u,  // push; sub sp
        0xE1C022D0u, 0xE1CD20F8u, 0xE1C022D8u, 0xE1CD21F0u, 0xE5902030u, 0xE58D2018u,  // stacked args
        0xE2801034u, 0xE8910FF0u, 0xE590C000u, 0xE1C021D0u, 0xE1C000D8u, 0xE12FFF3Cu,  // r4-r11; blx
        0xE59DC020u, 0xE58CD078u, 0xE28CC054u, 0xE88C0FF0u, 0xE28DD024u, 0xE8BD8FF0u,  // record; return
    };
    static uint8_t *code;
    if (!code) {
        code = (uint8_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memcpy(code, tramp, sizeof tramp);
        mprotect(code, 4096, PROT_READ | PROT_EXEC);
        __builtin___clear_cache((char *)code, (char *)code + sizeof tramp);
    }
    struct alignas(8) frame {
        uint32_t fn, pad;
        uint64_t r[5];
        uint32_t ctx;
        uint32_t before[8], after[8];
        uint32_t sp_before, sp_after;
    };
    static_assert(offsetof(frame, before) == 52 && offsetof(frame, sp_after) == 120, "layout");
    frame f;
    memset(&f, 0, sizeof f);
    f.fn = (uint32_t)(uintptr_t)entry;
    for (int k = 0; k < 5; k++)
        f.r[k] = r[k];
    f.ctx = (uint32_t)(uintptr_t)ctx;
    for (int k = 0; k < 8; k++)
        f.before[k] = 0xC0DE0000u + (uint32_t)k * 0x1111u;
    uint64_t r0 = ((uint64_t(*)(frame *))(uintptr_t)code)(&f);
    *bad = 0;
    for (int k = 0; k < 8; k++)
        if (f.after[k] != f.before[k])
            *bad |= 1u << k;
    if (f.sp_after != f.sp_before)
        *bad |= 1u << 8;
    return r0;
}

// Compiles and runs one function; EXPECTs that it compiles.
uint64_t run(const prog &p, uint8_t flags = BPFT_F_CTX_ARG, uint64_t r1 = 0, uint64_t r2 = 0, uint64_t r3 = 0,
             uint64_t r4 = 0, uint64_t r5 = 0)
{
    image img(p, flags);
    EXPECT_EQ(img.rc, 0);
    if (img.rc != 0)
        return 0xDEADull;
    return img(r1, r2, r3, r4, r5);
}

// ---- operand values (results come from the shared reference model) ----

const uint64_t VALS[] = {
    0, 1, 5, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x123456789ABCDEF0ull,
    0x00000001FFFFFFFFull, 0x7FFFFFFF80000000ull, 0xFFFFFFFF00000003ull, 0x0000000100000000ull,
};
const int32_t IMMS[] = {0, 1, -1, 3, 255, 256, 0x101, 0x7FFFFFFF, INT32_MIN, -0x12345, 0x00FF00FF};

// Destination and source registers: pairs in ARM registers (R0, R1, R6),
// stacked ones (R2, R3, R5, R7, R8, R9).
const int DSTS[] = {0, 1, 2, 6, 9};
const int SRCS[] = {0, 1, 3, 6, 8};

// R_d = a; R_s = b; R_d op= R_s (or imm); R0 = R_d.
prog alu_prog(uint8_t code, int d, int s, uint64_t a, uint64_t b, int32_t imm)
{
    prog p;
    ld64(p, s, b);
    ld64(p, d, a);  // d == s: a wins
    p.push_back(I(code, (uint8_t)d, (uint8_t)s, 0, imm));
    p.push_back(mov64(0, d));
    p.push_back(EXIT);
    return p;
}

TEST(A32Exec, ArithmeticOverRegisterPairsAndSlots)
{
    const uint8_t ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_MOD, BPF_XOR, BPF_MOV};
    int checked = 0;
    for (uint8_t op : ops)
        for (bool is64 : {false, true})
            for (int d : DSTS)
                for (int s : SRCS) {
                    uint8_t code = (uint8_t)(op | BPF_X | (is64 ? BPF_CLS_ALU64 : BPF_CLS_ALU));
                    for (size_t k = 0; k < sizeof VALS / sizeof VALS[0]; k += (d == s ? 1 : 2)) {
                        uint64_t a = VALS[k], b = VALS[(k * 7 + 3) % (sizeof VALS / sizeof VALS[0])];
                        if (d == s)
                            b = a;
                        uint64_t want = BPFT_RefAlu(is64, op, a, b);
                        uint64_t got = run(alu_prog(code, d, s, a, b, 0));
                        ASSERT_EQ(got, want) << std::hex << "op " << (int)code << " R" << d << " R" << s << " a "
                                             << a << " b " << b;
                        checked++;
                    }
                }
    EXPECT_GT(checked, 1000);
}

TEST(A32Exec, ArithmeticWithImmediates)
{
    const uint8_t ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_MOD, BPF_XOR, BPF_MOV};
    for (uint8_t op : ops)
        for (bool is64 : {false, true})
            for (int d : {0, 2, 6})
                for (int32_t imm : IMMS)
                    for (uint64_t a : {0x123456789ABCDEF0ull, 0xFFFFFFFF00000007ull, 0x80000000FFFFFFFFull}) {
                        uint8_t code = (uint8_t)(op | (is64 ? BPF_CLS_ALU64 : BPF_CLS_ALU));
                        uint64_t b = is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm;
                        ASSERT_EQ(run(alu_prog(code, d, d == 0 ? 1 : 0, a, 0, imm)), BPFT_RefAlu(is64, op, a, b))
                            << std::hex << "op " << (int)code << " R" << d << " imm " << imm << " a " << a;
                    }
}

TEST(A32Exec, NegationAndDivisionByZero)
{
    for (int d : {0, 1, 3, 6})
        for (uint64_t a : VALS) {
            EXPECT_EQ(run(alu_prog(BPF_OP_NEG64, d, 0, a, 0, 0)), -a);
            EXPECT_EQ(run(alu_prog(BPF_OP_NEG32, d, 0, a, 0, 0)), (uint32_t) - (uint32_t)a);
        }
    // 32-bit modulo by zero keeps the low word and clears the high word.
    EXPECT_EQ(run(alu_prog(BPF_OP_MOD32_X, 2, 3, 0xFFFFFFFF12345678ull, 0, 0)), 0x12345678ull);
    EXPECT_EQ(run(alu_prog(BPF_OP_MOD64_K, 7, 0, 0xFFFFFFFF12345678ull, 0, 0)), 0xFFFFFFFF12345678ull);
    EXPECT_EQ(run(alu_prog(BPF_OP_DIV64_X, 1, 8, 0xFFFFFFFF12345678ull, 0, 0)), 0u);
    // Division with the divisor's high word set; the other registers survive.
    prog p;
    ld64(p, 1, 0x1111111122222222ull);
    ld64(p, 6, 0x6666666677777777ull);
    ld64(p, 3, 0xFFFFFFFFFFFFFFF0ull);
    ld64(p, 4, 0x0000000300000000ull);
    p.push_back(I(BPF_OP_DIV64_X, 3, 4, 0, 0));  // R3 /= R4
    p.push_back(I(BPF_OP_MOD64_X, 1, 3, 0, 0));  // R1 %= R3
    p.push_back(mov64(0, 1));
    p.push_back(I(BPF_OP_XOR64_X, 0, 6, 0, 0));  // R0 ^= R6
    p.push_back(I(BPF_OP_XOR64_X, 0, 3, 0, 0));  // R0 ^= R3
    p.push_back(EXIT);
    uint64_t r3 = 0xFFFFFFFFFFFFFFF0ull / 0x0000000300000000ull;
    EXPECT_EQ(run(p), (0x1111111122222222ull % r3) ^ 0x6666666677777777ull ^ r3);
}

TEST(A32Exec, EveryShiftAmountClass)
{
    const uint8_t ops[] = {BPF_LSH, BPF_RSH, BPF_ARSH};
    const uint64_t as[] = {0x8123456789ABCDEFull, 0x7EDCBA9876543210ull, 0xFFFFFFFF00000001ull};
    for (uint8_t op : ops)
        for (uint64_t a : as)
            for (int d : {1, 3, 6}) {
                // Immediate amounts: every class of both widths.
                for (int32_t n : {0, 1, 7, 31, 32, 33, 40, 63}) {
                    if (n < 32) {
                        ASSERT_EQ(run(alu_prog((uint8_t)(op | 4), d, 0, a, 0, n)), BPFT_RefAlu(false, op, a, (uint64_t)n))
                            << std::hex << (int)op << " " << n;
                    }
                    ASSERT_EQ(run(alu_prog((uint8_t)(op | 7), d, 0, a, 0, n)), BPFT_RefAlu(true, op, a, (uint64_t)n))
                        << std::hex << (int)op << " " << n;
                }
                // Register amounts, masked to 31 and 63; high words set.
                for (uint64_t n : {0ull, 1ull, 31ull, 32ull, 33ull, 63ull, 64ull, 100ull, 0xFFFFFFFF00000025ull}) {
                    for (int s : {0, 2, 8}) {
                        if (s == d)
                            continue;
                        ASSERT_EQ(run(alu_prog((uint8_t)(op | BPF_CLS_ALU | BPF_X), d, s, a, n, 0)),
                                  BPFT_RefAlu(false, op, a, n))
                            << std::hex << (int)op << " by " << n;
                        ASSERT_EQ(run(alu_prog((uint8_t)(op | BPF_CLS_ALU64 | BPF_X), d, s, a, n, 0)),
                                  BPFT_RefAlu(true, op, a, n))
                            << std::hex << (int)op << " by " << n;
                    }
                }
            }
    // d equal to s: the amount is the register's own value.
    for (uint8_t op : ops)
        for (uint64_t a : {0x0000000000000025ull, 0x8000000000000004ull, 0x123456789ABCDE3Full})
            for (int d : {1, 2, 6}) {
                ASSERT_EQ(run(alu_prog((uint8_t)(op | BPF_CLS_ALU64 | BPF_X), d, d, a, a, 0)),
                          BPFT_RefAlu(true, op, a, a));
                ASSERT_EQ(run(alu_prog((uint8_t)(op | BPF_CLS_ALU | BPF_X), d, d, a, a, 0)),
                          BPFT_RefAlu(false, op, a, a));
            }
}

// if R_d cond R_s (or imm) goto yes; R0 = 0; exit; yes: R0 = 1; exit.
prog jmp_prog(uint8_t code, int d, int s, uint64_t a, uint64_t b, int32_t imm)
{
    prog p;
    ld64(p, s, b);
    ld64(p, d, a);
    p.push_back(I(code, (uint8_t)d, (uint8_t)s, 2, imm));
    p.push_back(movk(0, 0));
    p.push_back(EXIT);
    p.push_back(movk(0, 1));
    p.push_back(EXIT);
    return p;
}

TEST(A32Exec, EveryConditionInBothWidthsAtBoundaries)
{
    const uint8_t ops[] = {BPF_JEQ,  BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                           BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    const uint64_t vals[] = {
        0, 1, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull,
        0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFF7FFFFFFFull, 0x00000001FFFFFFFEull,
    };
    const size_t nv = sizeof vals / sizeof vals[0];
    for (uint8_t op : ops)
        for (bool is64 : {true, false}) {
            uint8_t x = (uint8_t)(op | BPF_X | (is64 ? BPF_CLS_JMP : BPF_CLS_JMP32));
            for (size_t i = 0; i < nv; i++)
                for (size_t j = 0; j < nv; j++) {
                    int d = (int)((i + j) % 3) == 0 ? 1 : (i + j) % 3 == 1 ? 3 : 6;
                    int s = (int)(i % 3) == 0 ? 2 : i % 3 == 1 ? 0 : 8;
                    ASSERT_EQ(run(jmp_prog(x, d, s, vals[i], vals[j], 0)), BPFT_RefJmp(is64, op, vals[i], vals[j]) ? 1u : 0u)
                        << std::hex << "op " << (int)x << " " << vals[i] << " " << vals[j];
                }
            // The same register on both sides.
            for (size_t i = 0; i < nv; i++)
                ASSERT_EQ(run(jmp_prog(x, 6, 6, vals[i], vals[i], 0)), BPFT_RefJmp(is64, op, vals[i], vals[i]) ? 1u : 0u);
            // Immediates, sign-extended for the 64-bit compares.
            uint8_t k = (uint8_t)(op | (is64 ? 5 : 6));
            for (size_t i = 0; i < nv; i++)
                for (int32_t imm : {0, 1, -1, INT32_MAX, INT32_MIN, 0x80}) {
                    uint64_t b = (uint64_t)(int64_t)imm;
                    ASSERT_EQ(run(jmp_prog(k, i % 2 ? 2 : 1, 0, vals[i], 0, imm)), BPFT_RefJmp(is64, op, vals[i], b) ? 1u : 0u)
                        << std::hex << "op " << (int)k << " " << vals[i] << " imm " << imm;
                }
        }
}

// Memory of the load and store tests: R1 points into the middle.
struct memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(80 * 1024);
    uint8_t *mid() { return bytes.data() + 40 * 1024; }
    uint64_t ptr() { return (uint64_t)(uintptr_t)mid() | 0x5555555500000000ull; }  // high word ignored
};

TEST(A32Exec, LoadsAndStoresAtEveryOffsetLimit)
{
    const int16_t offs[] = {0, 255, 256, -255, -256, 257, 4091, 4092, -4091, -4092, 4095, 4096, -4095, -4096, 32767, -32768};
    const uint8_t sizes[] = {BPF_W, BPF_H, BPF_B, BPF_DW};
    const uint64_t v = 0xF1E2D3C4B5A69788ull;
    for (uint8_t size : sizes) {
        uint32_t n = size == BPF_W ? 4 : size == BPF_H ? 2 : size == BPF_B ? 1 : 8;
        for (int16_t off : offs)
            for (int base : {1, 3}) {       // a base in a register pair or in a slot
                for (int val : {2, 6}) {    // a value in a slot or in a pair
                    memory m;
                    prog p;
                    if (base != 1)
                        p.push_back(mov64(base, 1));
                    ld64(p, val, v);
                    p.push_back(
                        I((uint8_t)(BPF_CLS_STX | size | BPF_MODE_MEM), (uint8_t)base, (uint8_t)val, off, 0));
                    p.push_back(I((uint8_t)(BPF_CLS_LDX | size | BPF_MODE_MEM), 0, (uint8_t)base, off, 0));
                    p.push_back(EXIT);
                    uint64_t want = n == 8 ? v : v & ((1ull << (8 * n)) - 1);
                    ASSERT_EQ(run(p, BPFT_F_CTX_ARG, m.ptr()), want) << "size " << n << " off " << off;
                    uint64_t stored = 0;
                    memcpy(&stored, m.mid() + off, n);
                    ASSERT_EQ(stored, want) << "size " << n << " off " << off;
                    ASSERT_EQ(m.mid()[off + (int)n], 0) << "store past its size";
                }
                // ST: an immediate, sign-extended for the double word.
                memory m;
                prog p;
                if (base != 1)
                    p.push_back(mov64(base, 1));
                p.push_back(
                    I((uint8_t)(BPF_CLS_ST | size | BPF_MODE_MEM), (uint8_t)base, 0, off, -0x12345679));
                p.push_back(I((uint8_t)(BPF_CLS_LDX | size | BPF_MODE_MEM), 3, (uint8_t)base, off, 0));
                p.push_back(mov64(0, 3));
                p.push_back(EXIT);
                uint64_t imm = (uint64_t)(int64_t)-0x12345679;
                ASSERT_EQ(run(p, BPFT_F_CTX_ARG, m.ptr()), n == 8 ? imm : imm & ((1ull << (8 * n)) - 1)) << "ST " << n << " " << off;
            }
    }
    // A 64-bit load into its own base register, near and far.
    for (int16_t off : {8, 4091, 4096, -4092, 32760})
        for (int r : {1, 2}) {
            memory m;
            memcpy(m.mid() + off, &v, 8);
            prog p;
            if (r != 1)
                p.push_back(mov64(r, 1));
            p.push_back(I(BPF_OP_LDXDW, (uint8_t)r, (uint8_t)r, off, 0));
            p.push_back(mov64(0, r));
            p.push_back(EXIT);
            ASSERT_EQ(run(p, BPFT_F_CTX_ARG, m.ptr()), v) << off;
        }
}

// Instructions only this back end translates (clang-14 emits none of them).
TEST(A32Exec, SignExtendingLoadsAndMovesSwapsAndJa32)
{
    const uint8_t pattern[8] = {0x80, 0xFF, 0x7F, 0x81, 0x01, 0x80, 0x00, 0xF0};
    for (int16_t off : {0, 255, 256, 257, 4095, 4096, -255, -256, -4096, 1000})
        for (int d : {0, 2, 6}) {
            memory m;
            memcpy(m.mid() + off, pattern, 8);
            struct { uint8_t code; int64_t want;
            } cs[] = {
                {BPF_OP_LDXSB, (int8_t)0x80},
                {BPF_OP_LDXSH, (int16_t)0xFF80},
                {BPF_OP_LDXSW, (int32_t)0x817FFF80},
            };
            for (auto c : cs) {
                prog p;
                p.push_back(I(c.code, (uint8_t)d, 1, off, 0));
                p.push_back(mov64(0, d));
                p.push_back(EXIT);
                ASSERT_EQ(run(p, BPFT_F_CTX_ARG, m.ptr()), (uint64_t)c.want) << std::hex << (int)c.code << " " << std::dec << off;
            }
        }
    // Sign-extending moves of 8, 16 and 32 bits, both widths.
    const uint64_t x = 0x123456789ABCDE80ull;
    for (int d : {0, 2, 6})
        for (int s : {1, 3, 6}) {
            struct { uint8_t code; int16_t off; uint64_t want;
            } cs[] = {
                {BPF_OP_MOV64_X, 8, (uint64_t)(int64_t)(int8_t)0x80},
                {BPF_OP_MOV64_X, 16, (uint64_t)(int64_t)(int16_t)0xDE80},
                {BPF_OP_MOV64_X, 32, (uint64_t)(int64_t)(int32_t)0x9ABCDE80},
                {BPF_OP_MOV32_X, 8, (uint32_t)(int32_t)(int8_t)0x80},
                {BPF_OP_MOV32_X, 16, (uint32_t)(int32_t)(int16_t)0xDE80},
                {BPF_OP_MOV32_X, 32, 0x9ABCDE80u},
            };
            for (auto c : cs) {
                prog p;
                ld64(p, s, x);
                p.push_back(I(c.code, (uint8_t)d, (uint8_t)s, c.off, 0));
                p.push_back(mov64(0, d));
                p.push_back(EXIT);
                ASSERT_EQ(run(p), c.want) << std::hex << (int)c.code << " " << c.off << " R" << d << " R" << s;
            }
        }
    // Byte swaps, the unconditional one and the conversions.
    const uint64_t y = 0x0102030405060708ull;
    struct { uint8_t code; int32_t n; uint64_t want; } sw[] = {
        {0xd7, 16, 0x0807}, {0xd7, 32, 0x08070605}, {0xd7, 64, 0x0807060504030201ull},
        {0xdc, 16, 0x0807}, {0xdc, 32, 0x08070605}, {0xdc, 64, 0x0807060504030201ull},
        {0xd4, 16, 0x0708}, {0xd4, 32, 0x05060708}, {0xd4, 64, y},
    };
    for (int d : {0, 4})
        for (auto c : sw) {
            prog p;
            ld64(p, d, y);
            p.push_back(I(c.code, (uint8_t)d, 0, 0, c.n));
            p.push_back(mov64(0, d));
            p.push_back(EXIT);
            ASSERT_EQ(run(p), c.want) << std::hex << (int)c.code << " " << c.n;
        }
    // The 32-bit jump always, forwards over one slot and backwards.
    prog j = {movk(0, 1), I(BPF_OP_JA32, 0, 0, 0, 2), I(BPF_OP_ADD64_K, 0, 0, 0, 100),
        EXIT, I(BPF_OP_ADD64_K, 0, 0, 0, 10),
              I(BPF_OP_JA32, 0, 0, 0, -4), EXIT};
    EXPECT_EQ(run(j), 111u);
    // The zero-extension marker: only the 32-bit move of a register onto
    // itself; with another source it moves.
    prog z;
    ld64(z, 1, 0xFFFFFFFF87654321ull);
    ld64(z, 2, 0x5555555566666666ull);
    z.push_back(I(BPF_OP_MOV32_X, 1, 2, 0, 1));
    z.push_back(mov64(0, 1));
    z.push_back(EXIT);
    EXPECT_EQ(run(z), 0x66666666u);
    prog zs;
    ld64(zs, 1, 0xFFFFFFFF87654321ull);
    zs.push_back(I(BPF_OP_MOV32_X, 1, 1, 0, 1));
    zs.push_back(mov64(0, 1));
    zs.push_back(EXIT);
    EXPECT_EQ(run(zs), 0x87654321u);
    prog z64;
    ld64(z64, 1, 0xFFFFFFFF87654321ull);
    ld64(z64, 2, 0x1111111122222222ull);
    z64.push_back(I(BPF_OP_MOV64_X, 1, 2, 0, 1));
    z64.push_back(mov64(0, 1));
    z64.push_back(EXIT);
    EXPECT_EQ(run(z64), 0x1111111122222222ull);
}

// Entry: R1 to R5 in the AAPCS places, with and without the context argument.
TEST(A32Exec, EntryArgumentsAndTheCallersRegisters)
{
    const uint64_t a[5] = {0x1111111122222222ull, 0x3333333344444444ull, 0x5555555566666666ull,
                           0x7777777788888888ull, 0x99999999AAAAAAAAull};
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX})
        for (int r = 1; r <= 5; r++) {
            prog p = {mov64(0, r), EXIT};
            EXPECT_EQ(run(p, flags, a[0], a[1], a[2], a[3], a[4]), a[r - 1]) << "R" << r << " flags " << (int)flags;
        }
    // A helper sees the same five values (and the context with bit 6).
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX, BPFT_F_DATA_ARG}) {
        memset(seen, 0, sizeof seen);
        prog p = {I(BPF_OP_CALL, 0, 0, 0, 9), EXIT};
        uint64_t got = run(p, flags, a[0], a[1], a[2], a[3], a[4]);
        EXPECT_EQ(got, 0xA5A5A5A500000000ull | (uint32_t)(a[0] + a[4]));
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(seen[k], a[k]) << "R" << k + 1 << " flags " << (int)flags;
        if (flags & JIT_F_CTX_ARG) {
            EXPECT_EQ((uint32_t)seen[5], (uint32_t)(uintptr_t)&CTX.ctx);
        }
    }
    // The caller's r4 to r11 and sp survive.
    // Touches R6 to R9, calls a helper and a divide, uses the stack.
    prog p;
    ld64(p, 6, 1), ld64(p, 7, 2), ld64(p, 8, 3), ld64(p, 9, 4);
    p.push_back(I(BPF_OP_STXDW, 10, 6, -8, 0));
    p.push_back(I(BPF_OP_CALL, 0, 0, 0, 9));
    p.push_back(I(BPF_OP_DIV64_X, 0, 7, 0, 0));
    p.push_back(EXIT);
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX}) {
        image img(p, flags);
        ASSERT_EQ(img.rc, 0);
        uint32_t bad = 0;
        uint64_t got = call_checked((const uint8_t *)(uintptr_t)img.fn(), a, &CTX.ctx, &bad);
        EXPECT_EQ(got, (0xA5A5A5A500000000ull | (uint32_t)(a[0] + a[4])) / 2);
        EXPECT_EQ(bad, 0u);
    }
}

// Immediate shift counts outside the width are refused by this back end
// (the other engines take them modulo the width).
bool refused_here(const std::vector<bpf_insn> &insns)
{
    for (const bpf_insn &i : insns) {
        bool k32 = i.code == BPF_OP_LSH32_K || i.code == BPF_OP_RSH32_K || i.code == BPF_OP_ARSH32_K;
        bool k64 = i.code == BPF_OP_LSH64_K || i.code == BPF_OP_RSH64_K || i.code == BPF_OP_ARSH64_K;
        if ((k32 && (i.imm < 0 || i.imm > 31)) || (k64 && (i.imm < 0 || i.imm > 63)))
            return true;
    }
    return false;
}

// The table's call: through the hand-written caller; a changed register is
// damage.
uint64_t a32_call_checked(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, std::string *damage)
{
    uint32_t bad = 0;
    uint64_t r0 = call_checked(entry, r, ctx, &bad);
    if (bad) {
        char text[64];
        snprintf(text, sizeof text, "registers changed, mask 0x%x", bad);
        *damage = text;
    }
    return r0;
}

// The programs every back end runs, with and without the context argument;
// the caller's registers are checked after each.
TEST(A32Exec, ProgramTable)
{
    ASSERT_GT(BPFT_Table().size(), 1000u);
    zt_table_tally t = zt_run_table({JIT_ARCH_ARM32, a32_call_checked, refused_here});
    EXPECT_LT(t.refused, t.cases / 10);
}

TEST(A32Exec, HelperCallsByRangeAndMode)
{
    const uint64_t a1 = 0xABCDEF0100000002ull, a5 = 0x0000000500000003ull;
    for (int32_t id : {9, 1000050, 2000003, 3000002})
        for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX}) {
            prog p;
            ld64(p, 5, a5);
            p.push_back(I(BPF_OP_CALL, 0, 0, 0, id));
            p.push_back(EXIT);
            EXPECT_EQ(run(p, flags, a1), 0xA5A5A5A500000000ull | (uint32_t)(a1 + a5)) << id;
        }
    // Helper mode 0: the addresses are built in.
    prog p;
    ld64(p, 5, a5);
    p.push_back(I(BPF_OP_CALL, 0, 0, 0, 9));
    p.push_back(I(BPF_OP_DIV64_X, 0, 0, 0, 0));  // divide through the built-in helper
    p.push_back(EXIT);
    EXPECT_EQ(run(p, BPFT_F_DATA_ARG, a1), 1u);
    // Map helpers get the map table entry in R1's low word.
    CTX.maps[2] = (uintptr_t)&CTX.data[1];
    prog m = {I(BPF_OP_CALL, 0, 0, 0, 1), EXIT};
    EXPECT_EQ((uint32_t)run(m, 0x41, 2), (uint32_t)(uintptr_t)&CTX.data[1]);
    EXPECT_EQ(run(m, BPFT_F_CTX_ARG, 0x700000002ull), 0x700000002ull);
}

TEST(A32Exec, UnwindTestsAllOfR0)
{
    // Mode 0 with unwind helper 0: a zero result ends the function at once.
    prog p = {movk(6, 7), I(BPF_OP_CALL, 0, 0, 0, 0), mov64(0, 6), EXIT};
    for (uint8_t flags : {JIT_F_CTX_DATA, BPFT_F_DATA_ARG}) {
        image img(p, flags, {0}, 0);
        ASSERT_EQ(img.rc, 0);
        unwind_ret = 0;
        EXPECT_EQ(img(), 0u);
        unwind_ret = 0x100000000ull;  // low word zero, high word not: no unwind
        EXPECT_EQ(img(), 7u);
        unwind_ret = 1;
        EXPECT_EQ(img(), 7u);
    }
}

TEST(A32Exec, BpfCallsAndIndirectCalls)
{
    // main: R6..R9 and a stack word set, R1..R5 passed on; sub changes R6..R9
    // and its own stack and returns R1 + R5; main adds up what survived.
    prog p;
    ld64(p, 6, 0x6000000000000006ull);     // 0, 1
    ld64(p, 7, 0x7000000000000007ull);     // 2, 3
    ld64(p, 8, 0x8000000000000008ull);     // 4, 5
    ld64(p, 9, 0x9000000000000009ull);     // 6, 7
    p.push_back(I(BPF_OP_STXDW, 10, 6, -8, 0));    // 8: *(u64 *)(R10 - 8) = R6
    p.push_back(I(BPF_OP_CALL, 0, 1, 0, 10));     // 9: call 20
    p.push_back(I(BPF_OP_LDXDW, 1, 10, -8, 0));    // 10
    p.push_back(I(BPF_OP_XOR64_X, 0, 1, 0, 0));      // 11: R0 ^= stack word
    p.push_back(I(BPF_OP_XOR64_X, 0, 6, 0, 0));      // 12
    p.push_back(I(BPF_OP_XOR64_X, 0, 7, 0, 0));      // 13
    p.push_back(I(BPF_OP_XOR64_X, 0, 8, 0, 0));      // 14
    p.push_back(I(BPF_OP_XOR64_X, 0, 9, 0, 0));      // 15
    p.push_back(EXIT);                     // 16
    p.push_back(EXIT);                     // 17 (padding to the next function)
    p.push_back(EXIT);                     // 18
    p.push_back(EXIT);                     // 19
    // sub at 20
    ld64(p, 6, 1), ld64(p, 7, 2), ld64(p, 8, 3), ld64(p, 9, 4);  // 20..27
    p.push_back(I(BPF_OP_STXDW, 10, 6, -8, 0));    // 28
    p.push_back(mov64(0, 1));              // 29
    p.push_back(I(BPF_OP_ADD64_X, 0, 5, 0, 0));      // 30
    p.push_back(EXIT);                     // 31
    const uint64_t r1 = 0x0123456789ABCDEFull, r5 = 0x1111111111111111ull;
    uint64_t want = (r1 + r5) ^ 0x6000000000000006ull ^ 0x6000000000000006ull ^ 0x7000000000000007ull ^
                    0x8000000000000008ull ^ 0x9000000000000009ull;
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX}) {
        image img(p, flags, {0, 20});
        ASSERT_EQ(img.rc, 0);
        EXPECT_EQ(img(r1, 0, 0, 0, r5), want);
        // The callee entered from outside the image is an external entry.
        EXPECT_EQ(img.fn(1)(r1, 0, 0, 0, r5, &CTX.ctx), r1 + r5);
    }
    // CALLX inside the image (a function address) and outside (a helper).
    prog q;
    q.push_back(mov64(6, 1));                     // 0: R6 = the outside target
    q.push_back(I(BPF_OP_LD_IMM64, 2, 4, 0, 12 * 8));        // 1, 2: R2 = &function at 12
    q.push_back(I(0, 0, 0, 0, 0));
    q.push_back(movk(1, 40));                     // 3
    q.push_back(I(BPF_OP_CALLX, 2, 0, 0, 0));             // 4: callx R2 (inside)
    q.push_back(mov64(7, 0));                     // 5
    q.push_back(movk(1, 2));                      // 6
    q.push_back(I(BPF_OP_CALLX, 0, 0, 0, 6));             // 7: callx R6 (outside): h_first(2)
    q.push_back(I(BPF_OP_ADD64_X, 0, 7, 0, 0));             // 8
    q.push_back(EXIT);                            // 9
    q.push_back(EXIT);                            // 10
    q.push_back(EXIT);                            // 11
    q.push_back(mov64(0, 1));                     // 12: R0 = R1 + 1
    q.push_back(I(BPF_OP_ADD64_K, 0, 0, 0, 1));             // 13
    q.push_back(EXIT);                            // 14
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX}) {
        image img(q, flags, {0, 12});
        ASSERT_EQ(img.rc, 0);
        EXPECT_EQ(img((uint64_t)(uintptr_t)h_first), 41u + 2u);
    }
}

TEST(A32Exec, ContextTablesForMapsAndGlobalData)
{
    CTX.maps[3] = 0x13572468;
    CTX.data[1] = (uintptr_t)&CTX.data[0];
    prog p;
    p.push_back(I(BPF_OP_LD_IMM64, 1, 1, 0, 3));
    p.push_back(I(0, 0, 0, 0, 0));
    p.push_back(I(BPF_OP_LD_IMM64, 2, 2, 0, 1));
    p.push_back(I(0, 0, 0, 0, 12));
    p.push_back(mov64(0, 2));
    p.push_back(I(BPF_OP_XOR64_X, 0, 1, 0, 0));
    p.push_back(EXIT);
    for (uint8_t flags : {BPFT_F_CTX_ARG, BPFT_F_CTX})
        EXPECT_EQ(run(p, flags), (uint64_t)(((uintptr_t)&CTX.data[0] + 12) ^ 0x13572468));
    // Without bit 4 they are plain constants.
    EXPECT_EQ(run(p, 0x41), (12ull << 32 | 1) ^ 3);
}

TEST(A32Exec, AtomicsInBothWidths)
{
    struct { int32_t op; uint64_t (*f)(uint64_t, uint64_t);
    } ops[] = {
        {BPF_A_ADD, [](uint64_t m, uint64_t v) { return m + v; }},
        {BPF_A_AND, [](uint64_t m, uint64_t v) { return m & v; }},
        {BPF_A_OR, [](uint64_t m, uint64_t v) { return m | v; }},
        {BPF_A_XOR, [](uint64_t m, uint64_t v) { return m ^ v; }},
    };
    const uint64_t mem0 = 0xF0F0F0F01234FFFFull, val = 0x0FF00FF000010001ull;
    for (bool is64 : {false, true})
        for (auto o : ops)
            for (int fetch : {0, 1})
                for (int s : {2, 6}) {
                    alignas(8) uint64_t cell = mem0;
                    prog p;
                    p.push_back(mov64(3, 1));
                    ld64(p, s, val);
                    p.push_back(I(is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W, 3, (uint8_t)s, 8, o.op | fetch));
                    p.push_back(mov64(0, s));
                    p.push_back(EXIT);
                    uint64_t got = run(p, BPFT_F_CTX_ARG, (uint64_t)(uintptr_t)&cell - 8);
                    uint64_t m = is64 ? mem0 : (uint32_t)mem0;
                    uint64_t want_mem = is64 ? o.f(m, val) : (mem0 & 0xFFFFFFFF00000000ull) | (uint32_t)o.f(m, val);
                    EXPECT_EQ(cell, want_mem) << std::hex << o.op << " " << is64;
                    EXPECT_EQ(got, fetch ? m : val) << std::hex << o.op << " " << is64;
                }
    // Exchange and compare-and-exchange (R0 holds the expected value).
    for (bool is64 : {false, true}) {
        alignas(8) uint64_t cell = mem0;
        prog x;
        ld64(x, 2, val);
        x.push_back(I(is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W, 1, 2, 0, BPF_A_XCHG));
        x.push_back(mov64(0, 2));
        x.push_back(EXIT);
        EXPECT_EQ(run(x, BPFT_F_CTX_ARG, (uint64_t)(uintptr_t)&cell), is64 ? mem0 : (uint32_t)mem0);
        EXPECT_EQ(cell, is64 ? val : (mem0 & 0xFFFFFFFF00000000ull) | (uint32_t)val);
        for (bool match : {true, false}) {
            cell = mem0;
            prog c;
            ld64(c, 0, match ? mem0 : mem0 + 1);
            ld64(c, 7, val);
            c.push_back(I(is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W, 1, 7, 0, BPF_A_CMPXCHG));
            c.push_back(EXIT);
            uint64_t got = run(c, BPFT_F_CTX_ARG, (uint64_t)(uintptr_t)&cell);
            EXPECT_EQ(got, is64 ? mem0 : (uint32_t)mem0);
            uint64_t after = match ? (is64 ? val : (mem0 & 0xFFFFFFFF00000000ull) | (uint32_t)val) : mem0;
            EXPECT_EQ(cell, after) << is64 << match;
        }
    }
}

TEST(A32Exec, ThreadedFetchAddIsExact)
{
    // 20000 rounds of lock *(u64 *)(R1 + 0) += 1 and a 32-bit fetch-add of 3
    // at R1 + 8, in four threads at once.
    prog p = {movk(2, 20000),
              movk(3, 1),
              I(BPF_OP_ATOMIC_DW, 1, 3, 0, BPF_A_ADD),
              movk(4, 3),
              I(BPF_OP_ATOMIC_W, 1, 4, 8, BPF_A_ADD | BPF_A_FETCH),
              I(BPF_OP_SUB64_K, 2, 0, 0, 1),
              I(BPF_OP_JNE_K, 2, 0, -6, 0),
              movk(0, 0),
              EXIT};
    image img(p, BPFT_F_CTX_ARG);
    ASSERT_EQ(img.rc, 0);
    alignas(16) uint64_t mem[2] = {0, 0};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&] { img((uint64_t)(uintptr_t)mem); });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(mem[0], 80000u);
    EXPECT_EQ(mem[1], 240000u);
}

TEST(A32Exec, EntryHookRunsAtBothEntries)
{
    prog p;
    p.push_back(I(BPF_OP_CALL, 0, 1, 0, 1));  // call the second function
    p.push_back(EXIT);
    p.push_back(mov64(0, 1));
    p.push_back(EXIT);
    image img(p, 0xd1, {0, 2});
    ASSERT_EQ(img.rc, 0);
    debug_calls = 0;
    EXPECT_EQ(img(0x1234567800000009ull), 0x1234567800000009ull);
    EXPECT_EQ(debug_calls, 2u);
}

}  // namespace

#else

TEST(A32Exec, RunsOnTheArm32BuildOnly)
{
    GTEST_SKIP() << "code compiled for 32-bit ARM runs in the 32-bit ARM build only";
}

#endif
