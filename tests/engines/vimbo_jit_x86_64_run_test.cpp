// Compiled x86-64 code run natively: arithmetic against a reference model,
// memory forms, every jump condition, calls, helpers through every table,
// the register and stack contract at every call, and atomics under
// contention. Only an x86-64 build can run the code; elsewhere these tests
// skip.
#include "engines/vimbo_jit_x86_64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_run.h"

#define NEED_X64()                                                                                  \
    do {                                                                                            \
        if (ZQ_JIT_ARCH != 2)                                                                       \
            GTEST_SKIP() << "x86-64 code runs only on an x86-64 build; this build is " ZQ_ARCH_NAME; \
    } while (0)

#if defined(__x86_64__)
// Calls fn with args[0..5] in rdi, rsi, rdx, rcx, r8, r9 after loading the
// callee-saved registers with known values; afterwards regs[0..5] hold rbx,
// rbp, r12, r13, r14, r15 as the callee left them and regs[6], regs[7] the
// stack pointer after and before the call.
extern "C" uint64_t zt_x64_call_checked(const void *fn, const uint64_t *args, uint64_t *regs);
// Helpers: the stack misalignment at the call (0 when rsp was a multiple of
// 16 before the call), and one that clobbers every caller-saved register.
extern "C" uint64_t zt_x64_rsp_mis(void);
extern "C" uint64_t zt_x64_clobber(void);
asm(R"(
    .text
    .globl zt_x64_call_checked
    .type zt_x64_call_checked, @function
zt_x64_call_checked:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movq %rdx, zt_x64_regs_ptr(%rip)
    movq %rsp, 56(%rdx)
    movq %rdi, %rax
    movq %rsi, %r10
    movq 0(%r10), %rdi
    movq 8(%r10), %rsi
    movq 16(%r10), %rdx
    movq 24(%r10), %rcx
    movq 32(%r10), %r8
    movq 40(%r10), %r9
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    callq *%rax
    movq zt_x64_regs_ptr(%rip), %r11
    movq %rbx, 0(%r11)
    movq %rbp, 8(%r11)
    movq %r12, 16(%r11)
    movq %r13, 24(%r11)
    movq %r14, 32(%r11)
    movq %r15, 40(%r11)
    movq %rsp, 48(%r11)
    movq 56(%r11), %rsp
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    retq
    .size zt_x64_call_checked, .-zt_x64_call_checked

    .globl zt_x64_rsp_mis
    .type zt_x64_rsp_mis, @function
zt_x64_rsp_mis:
    leaq 8(%rsp), %rax
    andq $15, %rax
    retq
    .size zt_x64_rsp_mis, .-zt_x64_rsp_mis

    .globl zt_x64_clobber
    .type zt_x64_clobber, @function
zt_x64_clobber:
    movq $-1, %rcx
    movq $-1, %rdx
    movq $-1, %rsi
    movq $-1, %rdi
    movq $-1, %r8
    movq $-1, %r9
    movq $-1, %r10
    movq $-1, %r11
    movl $7, %eax
    retq
    .size zt_x64_clobber, .-zt_x64_clobber

    .data
    .p2align 3
zt_x64_regs_ptr:
    .quad 0
    .text
)");
#endif

namespace {

/* ---- building programs ---- */

// The instruction builder of elf/vimbo_insn.h.
bpf_insn I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

typedef std::vector<bpf_insn> prog_t;

void ld64(prog_t &p, int reg, uint64_t v)
{
    p.push_back(I(BPF_OP_LD_IMM64, reg, 0, 0, (int32_t)(uint32_t)v));
    p.push_back(I(0, 0, 0, 0, (int32_t)(uint32_t)(v >> 32)));
}

const bpf_insn EXIT = I(BPF_OP_EXIT, 0, 0, 0, 0);

/* ---- the run-time context and the test helpers ---- */

// Ids of the test helpers in the base table.
enum {
    H_ARGS = 4,    // records R1 to R5, returns their mix
    H_RSP = 5,     // 0 when the stack was 16-byte aligned at the call
    H_CLOBBER = 6, // clobbers every caller-saved register, returns 7
    H_DUMP = 7,    // copies 11 words from R1 (the dumped registers)
    H_R1 = 8,      // returns R1
};

uint64_t g_args[4][5];  // arguments seen, by table
uint64_t g_dump[11];
std::vector<uint64_t> g_log;  // every dump, appended

template <int T>
uint64_t h_args(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    g_args[T][0] = a;
    g_args[T][1] = b;
    g_args[T][2] = c;
    g_args[T][3] = d;
    g_args[T][4] = e;
    return a + 3 * b + 5 * c + 7 * d + 11 * e + T;
}

uint64_t h_dump(uint64_t p, uint64_t, uint64_t, uint64_t, uint64_t)
{
    memcpy(g_dump, (const void *)(uintptr_t)p, sizeof(g_dump));
    g_log.insert(g_log.end(), g_dump, g_dump + 10);
    return 0;
}

uint64_t h_r1(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t)
{
    return a;
}

uint64_t g_maps[4] = {0x1000, 0x2000, 0x3000, 0x4000};
uint64_t g_data_blocks[3][4];
uint64_t g_data[3];

struct test_ctx {
    uint64_t base[16], sys[16], user[16], prog[16];
    jit_runtime_ctx ctx;
    test_ctx()
    {
        memset(this, 0, sizeof(*this));
        base[H_ARGS] = (uint64_t)(uintptr_t)h_args<0>;
#if defined(__x86_64__)
        base[H_RSP] = (uint64_t)(uintptr_t)zt_x64_rsp_mis;
        base[H_CLOBBER] = (uint64_t)(uintptr_t)zt_x64_clobber;
#endif
        base[H_DUMP] = (uint64_t)(uintptr_t)h_dump;
        base[H_R1] = (uint64_t)(uintptr_t)h_r1;
        base[1] = (uint64_t)(uintptr_t)h_r1;
        sys[H_ARGS] = (uint64_t)(uintptr_t)h_args<1>;
        user[H_ARGS] = (uint64_t)(uintptr_t)h_args<2>;
        prog[0] = 15;  // the entry count
        prog[H_ARGS] = (uint64_t)(uintptr_t)h_args<3>;
        for (int k = 0; k < 3; k++)
            g_data[k] = (uint64_t)(uintptr_t)g_data_blocks[k];
        ctx.base_helpers = (uint64_t)(uintptr_t)base;
        ctx.sys_helpers = (uint64_t)(uintptr_t)sys;
        ctx.user_helpers = (uint64_t)(uintptr_t)user;
        ctx.prog_helpers = (uint64_t)(uintptr_t)prog;
        ctx.maps = (uint64_t)(uintptr_t)g_maps;
        ctx.global_data = (uint64_t)(uintptr_t)g_data;
    }
};

test_ctx &the_ctx()
{
    static test_ctx c;
    return c;
}

// Helper mode 0: addresses straight from the base table.
uint64_t helper_addr(uint32_t id, uintptr_t user)
{
    return id < 16 ? the_ctx().base[id] : 0;
}

/* ---- compiling and running ---- */

const uint8_t MODE1 = 1 | JIT_F_CTX_DATA;  // helpers and data through the context

// A compiled program placed behind its context slot, read+execute.
struct image {
    zt_native n;
    int rc;

    image(const prog_t &p, uint8_t flags, const std::vector<uint32_t> &starts = {0}, uint32_t unwind = 0)
        : n(p, {.arch = JIT_ARCH_X86_64, .flags = flags, .ctx = &the_ctx().ctx, .starts = starts,
                .unwind_helper_id = unwind, .get_helper_addr = helper_addr}),
          rc(n.rc)
    {
    }
    const void *entry(size_t f = 0) const { return n.entry(f); }

    uint64_t run(uint64_t r1 = 0, uint64_t r2 = 0, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0) const
    {
        const uint64_t r[5] = {r1, r2, r3, r4, r5};
        return n.call(r);
    }

#if defined(__x86_64__)
    // Runs through the checking trampoline; fails the test when a
    // callee-saved register or the stack pointer is not restored.
    uint64_t run_checked(const uint64_t r[5], const char *what) const
    {
        uint64_t args[6] = {r[0], r[1], r[2], r[3], r[4], (uint64_t)(uintptr_t)n.ctx_word()};
        uint64_t regs[8] = {};
        uint64_t v = zt_x64_call_checked(entry(), args, regs);
        static const char *names[6] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(regs[k], 0x1111111111111111ull * (k + 1)) << what << ": " << names[k] << " not restored";
        EXPECT_EQ(regs[6], regs[7]) << what << ": rsp not restored";
        return v;
    }
#endif
};

/* ---- start values (results come from the shared reference model) ---- */

// Distinct start values of R0 to R9.
uint64_t reg_init(int r)
{
    return 0x0101010101010101ull * (uint64_t)(r + 1) ^ 0x8000000080000000ull;
}

// Appends: R0 to R9 stored to the stack and handed to the dump helper.
void dump_regs(prog_t &p)
{
    for (int r = 0; r <= 9; r++)
        p.push_back(I(BPF_OP_STXDW, 10, r, (int16_t)(-88 + 8 * r), 0));
    p.push_back(I(BPF_OP_MOV64_X, 1, 10, 0, 0));
    p.push_back(I(BPF_OP_ADD64_K, 1, 0, 0, -88));
    p.push_back(I(BPF_OP_CALL, 0, 0, 0, H_DUMP));
}

}  // namespace

TEST(X64Run, ArithmeticAgainstReference)
{
    NEED_X64();
    const uint8_t ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
                           BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
    const uint64_t as[] = {0x123456789ABCDEF0ull, ~0ull, 5, 0x80000000ull, 0x7FFFFFFF00000001ull, 0};
    const uint64_t bs[] = {0, 1, 3, 31, 32, 63, 64, 65, ~0ull, 0x80000000ull, 0xFFFFFFFF00000007ull, 0x100000000ull};
    const int dsts[] = {0, 1, 3, 4, 5, 6, 9};
    const int srcs[] = {0, 2, 3, 4, 5, 9};
    size_t runs = 0;
    // One program per operation, width and form; each case sets R0 to R9,
    // runs the instruction and dumps R0 to R9, which must match the model.
    for (uint8_t op : ops) {
        for (bool is64 : {false, true}) {
            for (bool xform : {false, true}) {
                if (op == BPF_NEG && xform)
                    continue;
                uint8_t code = (uint8_t)(op | (is64 ? BPF_CLS_ALU64 : BPF_CLS_ALU) | (xform ? BPF_X : BPF_K));
                prog_t p;
                std::vector<uint64_t> want;
                std::vector<std::string> names;
                for (int d : dsts) {
                    for (int s : srcs) {
                        if (!xform && s != srcs[0])
                            continue;  // K forms have no source
                        bool every_value = d == 1 && (s == 2 || !xform);
                        for (uint64_t a : as) {
                            for (uint64_t b : bs) {
                                if (!every_value && !(a == as[0] && (b == 0 || b == 3 || b == 65 || b == bs[10])))
                                    continue;
                                uint64_t regs[10];
                                for (int r = 0; r <= 9; r++) {
                                    regs[r] = reg_init(r);
                                    ld64(p, r, regs[r]);
                                }
                                ld64(p, s, b);
                                ld64(p, d, a);
                                regs[s] = b;
                                regs[d] = a;
                                int32_t imm = xform ? 0x55 : (int32_t)(uint32_t)b;  // X forms ignore imm
                                p.push_back(I(code, d, xform ? s : 0, 0, imm));
                                uint64_t operand = xform ? regs[s] : (is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm);
                                regs[d] = BPFT_RefAlu(is64, op, regs[d], operand);
                                dump_regs(p);
                                want.insert(want.end(), regs, regs + 10);
                                char name[160];
                                snprintf(name, sizeof(name), "opcode %02x d R%d s R%d a %llx b %llx", code, d, s,
                                         (unsigned long long)a, (unsigned long long)b);
                                names.push_back(name);
                            }
                        }
                    }
                }
                p.push_back(EXIT);
                image img(p, MODE1);
                ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
                g_log.clear();
                img.run();
                ASSERT_EQ(g_log.size(), want.size()) << (int)code;
                for (size_t k = 0; k < want.size(); k++)
                    ASSERT_EQ(g_log[k], want[k]) << names[k / 10] << ": R" << k % 10;
                runs += names.size();
            }
        }
    }
    EXPECT_GT(runs, 2000u);
}

TEST(X64Run, ByteSwaps)
{
    NEED_X64();
    const uint64_t v = 0x0123456789ABCDEFull;
    struct swap {
        uint8_t code;
        int32_t width;
        uint64_t want;
    } swaps[] = {
        {0xDC, 16, 0xEFCD}, {0xDC, 32, 0xEFCDAB89}, {0xDC, 64, 0xEFCDAB8967452301ull},
        {0xD4, 16, 0xCDEF}, {0xD4, 32, 0x89ABCDEF}, {0xD4, 64, v},
    };
    for (const swap &w : swaps) {
        for (int d : {0, 1, 4, 5, 7, 9}) {
            prog_t p;
            ld64(p, d, v);
            p.push_back(I(w.code, d, 0, 0, w.width));
            p.push_back(I(BPF_OP_MOV64_X, 0, d, 0, 0));
            p.push_back(EXIT);
            image img(p, MODE1);
            ASSERT_EQ(img.rc, 0);
            EXPECT_EQ(img.run(), w.want) << std::hex << (int)w.code << " " << std::dec << w.width << " R" << d;
        }
    }
}

TEST(X64Run, LoadsAndStores)
{
    NEED_X64();
    // Base R10 (rbp) or R7 (r13) = R10 - 256; the stack is 512 bytes.
    const int16_t offs[] = {0, 127, 128, -128, -129};
    const uint8_t sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
    const uint64_t val = 0xF1E2D3C4B5A69788ull, fill = 0x5A5A5A5A5A5A5A5Aull;
    int runs = 0;
    for (int base : {10, 7}) {
        for (int16_t off : offs) {
            int16_t o = base == 10 ? (int16_t)(off - 200) : off;  // stay inside the stack
            for (uint8_t sz : sizes) {
                unsigned n = sz == BPF_B ? 1 : sz == BPF_H ? 2 : sz == BPF_W ? 4 : 8;
                for (int form = 0; form < 2; form++) {       // 0 register store, 1 immediate store
                    for (int src : {1, 2, 3, 5, 0}) {        // byte stores of R1/R2 need REX
                        if (form == 1 && src != 1)
                            continue;
                        for (int dst : {0, 2, 6, 9}) {
                            prog_t p;
                            p.push_back(I(BPF_OP_STDW, 10, 0, -512, 0));  // the stack depth
                            if (base == 7) {
                                p.push_back(I(BPF_OP_MOV64_X, 7, 10, 0, 0));
                                p.push_back(I(BPF_OP_ADD64_K, 7, 0, 0, -256));
                            }
                            // Fill 24 bytes around the slot, then store and load.
                            ld64(p, 4, fill);
                            for (int k = -8; k <= 8; k += 8)
                                p.push_back(I(BPF_OP_STXDW, base, 4, (int16_t)(o + k), 0));
                            if (form == 0) {
                                ld64(p, src, val);
                                p.push_back(I((uint8_t)(BPF_CLS_STX | sz | BPF_MODE_MEM), base, src, o, 0));
                            } else {
                                p.push_back(I((uint8_t)(BPF_CLS_ST | sz | BPF_MODE_MEM), base, 0, o,
                                              (int32_t)(uint32_t)val));
                            }
                            ld64(p, dst, ~0ull);
                            // zero-extending load
                            p.push_back(I((uint8_t)(BPF_CLS_LDX | sz | BPF_MODE_MEM), dst, base, o, 0));
                            p.push_back(I(BPF_OP_LDXDW, 3, base, (int16_t)(o - 8), 0));
                            p.push_back(I(BPF_OP_LDXDW, 4, base, (int16_t)(o + 8), 0));
                            p.push_back(I(BPF_OP_MOV64_X, 0, dst, 0, 0));
                            ld64(p, 5, fill);  // the neighbours are untouched
                            p.push_back(I(BPF_OP_JNE_X, 3, 5, 2, 0));
                            p.push_back(I(BPF_OP_JNE_X, 4, 5, 1, 0));
                            p.push_back(EXIT);
                            p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, 0x0BAD));
                            image img(p, MODE1);
                            ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
                            uint64_t want = 0;
                            uint64_t stored = val;
                            if (form == 1 && n == 8)
                                stored = (uint64_t)(int64_t)(int32_t)(uint32_t)val;  // sign-extended imm
                            memcpy(&want, &stored, n);
                            EXPECT_EQ(img.run(), want) << "base R" << base << " off " << o << " size " << n
                                                       << " form " << form << " src R" << src << " dst R" << dst;
                            runs++;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 200);

    // Through a pointer argument: the store reaches the caller's memory.
    uint8_t mem[16] = {};
    prog_t p = {I(BPF_OP_STXB, 1, 2, 3, 0), I(BPF_OP_STH, 1, 0, 6, 0x1234), I(BPF_OP_LDXW, 0, 1, 4, 0), EXIT};
    image img(p, MODE1);
    ASSERT_EQ(img.rc, 0);
    EXPECT_EQ(img.run((uint64_t)(uintptr_t)mem, 0xAB), 0x12340000u);
    EXPECT_EQ(mem[3], 0xAB);
}

TEST(X64Run, EveryJumpCondition)
{
    NEED_X64();
    const uint64_t vals[] = {0, 1, 5, ~0ull, 0x80000000ull, 0xFFFFFFFF00000005ull, 0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull, 0x100000000ull, 0xFFFFFFFEull};
    const uint8_t ops[] = {BPF_JEQ,  BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                           BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    // One program per condition, width, form and register pair; case k
    // stores whether it jumped to out[k].
    std::vector<uint64_t> out(sizeof(vals) / sizeof(vals[0]) * sizeof(vals) / sizeof(vals[0]));
    for (uint8_t op : ops) {
        for (bool is64 : {true, false}) {
            for (bool xform : {false, true}) {
                uint8_t code = (uint8_t)(op | (is64 ? BPF_CLS_JMP : BPF_CLS_JMP32) | (xform ? BPF_X : BPF_K));
                for (int regs = 0; regs < 2; regs++) {
                    int d = regs ? 9 : 1, s = regs ? 4 : 2;
                    prog_t p = {I(BPF_OP_MOV64_X, 6, 1, 0, 0)};
                    std::vector<uint64_t> want;
                    for (uint64_t a : vals) {
                        for (uint64_t b : vals) {
                            int32_t imm = (int32_t)(uint32_t)b;
                            uint64_t operand = xform ? b : (is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm);
                            ld64(p, d, a);
                            ld64(p, s, b);
                            p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, 1));
                            p.push_back(I(code, d, s, 1, imm));
                            p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, 0));
                            p.push_back(I(BPF_OP_STXDW, 6, 0, (int16_t)(8 * want.size()), 0));
                            want.push_back(BPFT_RefJmp(is64, op, a, operand));
                        }
                    }
                    p.push_back(EXIT);
                    image img(p, MODE1);
                    ASSERT_EQ(img.rc, 0);
                    std::fill(out.begin(), out.end(), 7);
                    img.run((uint64_t)(uintptr_t)out.data());
                    for (size_t k = 0; k < want.size(); k++) {
                        size_t nv = sizeof(vals) / sizeof(vals[0]);
                        ASSERT_EQ(out[k], want[k]) << "opcode " << std::hex << (int)code << " a " << vals[k / nv]
                                                   << " b " << vals[k % nv] << " regs " << regs;
                    }
                }
            }
        }
    }
}

TEST(X64Run, LoopsAndLongJumps)
{
    NEED_X64();
    // Sum of 1..n with a backward jump.
    prog_t loop = {I(BPF_OP_MOV64_K, 0, 0, 0, 0), I(BPF_OP_ADD64_X, 0, 1, 0, 0), I(BPF_OP_SUB64_K, 1, 0, 0, 1),
        I(BPF_OP_JNE_K, 1, 0, -3, 0), EXIT};
    image l(loop, MODE1);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.run(100000), 5000050000ull);

    // 70000 slots of R0 += 1 crossed by jumps that land past slot 32767 and
    // 65535, and one jump back from beyond 65535; R0 counts the slots run.
    const int N = 70000;
    prog_t p(N, I(BPF_OP_ADD64_K, 0, 0, 0, 1));
    p[0] = I(BPF_OP_MOV64_K, 0, 0, 0, 0);
    p[1] = I(BPF_OP_JA, 0, 0, 30000, 0);      // 1 -> 30002
    p[30010] = I(BPF_OP_JA, 0, 0, 32000, 0);  // 30010 -> 62011
    p[62020] = I(BPF_OP_JA, 0, 0, 5000, 0);   // 62020 -> 67021
    p[67030] = I(BPF_OP_JGT_K, 0, 0, 10, 100);   // once R0 > 100 -> 67041
    p[67031] = I(BPF_OP_JA, 0, 0, -1030, 0);  // 67031 -> 66002 (beyond 65535)
    p[N - 1] = EXIT;
    image img(p, MODE1);
    ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
    // Slots run: 30002..30009 (8), 62011..62019 (9), 67021..67029 (9), then
    // 66002..67029 once more (1028 adds) before the test at 67030 passes,
    // and 67041..69998 (2958).
    EXPECT_EQ(img.run(), 8u + 9 + 9 + 1028 + 2958);
}

TEST(X64Run, CallsBetweenFunctions)
{
    NEED_X64();
    for (uint8_t flags : {MODE1, (uint8_t)(MODE1 | JIT_F_CTX_ARG)}) {
        // f0: R6 = 1000; R0 = f1(R1, R2) + R6; f1: R0 = R1 * 2 + R2 + helper(5 args)
        prog_t p = {
            I(BPF_OP_MOV64_K, 6, 0, 0, 1000),
            I(BPF_OP_CALL, 0, 1, 0, 2),  // call f1 at 4
            I(BPF_OP_ADD64_X, 0, 6, 0, 0),
            EXIT,
            // f1
            I(BPF_OP_MOV64_X, 6, 1, 0, 0), I(BPF_OP_MUL64_K, 6, 0, 0, 2), I(BPF_OP_ADD64_X, 6, 2, 0, 0),
            I(BPF_OP_MOV64_K, 3, 0, 0, 3), I(BPF_OP_MOV64_K, 4, 0, 0, 4), I(BPF_OP_MOV64_K, 5, 0, 0, 5),
            I(BPF_OP_CALL, 0, 0, 0, (int32_t)(YAV_PROG_HELPER_BASE + H_ARGS)),  // needs the context
            I(BPF_OP_ADD64_X, 0, 6, 0, 0),
            EXIT,
        };
        image img(p, flags, {0, 4});
        ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
        uint64_t want = 1000 + 10 * 2 + 20 + h_args<3>(10, 20, 3, 4, 5);
        EXPECT_EQ(img.run(10, 20), want) << (int)flags;
    }

    // Recursion: f(n) = n == 0 ? 0 : n + f(n - 1), a frame with a stack
    // slot each; every frame checks the stack alignment at a helper call
    // and poisons the sum when it is off. 256 nested calls run; past them
    // (257, or 20000) the run fails with its status, every callee-saved
    // register restored.
    for (uint8_t flags : {MODE1, (uint8_t)(MODE1 | JIT_F_CTX_ARG)}) {
        prog_t r = {
            I(BPF_OP_JEQ_K, 1, 0, 9, 0),           // if R1 == 0 goto ret0
            I(BPF_OP_STXDW, 10, 1, -8, 0),         // keep n on the stack
            I(BPF_OP_CALL, 0, 0, 0, H_RSP),
            I(BPF_OP_JNE_K, 0, 0, 8, 0),           // misaligned: goto bad
            I(BPF_OP_LDXDW, 1, 10, -8, 0),
            I(BPF_OP_SUB64_K, 1, 0, 0, 1),
            I(BPF_OP_CALL, 0, 1, 0, -7),          // f(n - 1)
            I(BPF_OP_LDXDW, 1, 10, -8, 0),
            I(BPF_OP_ADD64_X, 0, 1, 0, 0),
            EXIT,
            I(BPF_OP_MOV64_K, 0, 0, 0, 0),           // ret0
            EXIT,
        };
        ld64(r, 0, 1ull << 40);            // bad
        r.push_back(EXIT);
        image img(r, flags);
        ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
        EXPECT_EQ(img.run(256), 256ull * 257 / 2) << (int)flags;
#if defined(__x86_64__)
        for (uint64_t n : {256, 257, 20000}) {
            const uint64_t a[5] = {n, 0, 0, 0, 0};
            uint64_t want = n <= 256 ? n * (n + 1) / 2 : (uint64_t)(int64_t)JIT_RUN_DEPTH;
            EXPECT_EQ(img.run_checked(a, "recursion"), want) << n << ", flags " << (int)flags;
            int64_t status = 1;
            EXPECT_EQ(img.n.call_status(a, &status), want) << n << ", flags " << (int)flags;
            EXPECT_EQ(status, n <= 256 ? 0 : JIT_RUN_DEPTH) << n << ", flags " << (int)flags;
        }
#endif
    }
}

TEST(X64Run, RegisterCalls)
{
    NEED_X64();
    // The callee returns R1 + 2 R2 + 3 R3 + 4 R4 + 5 R5 + the helper's view
    // of the context; the caller checks that R6 to R9 survived.
    for (uint8_t flags : {MODE1, (uint8_t)(MODE1 | JIT_F_CTX_ARG)}) {
        for (int t = 0; t <= 9; t++) {
            prog_t p;
            uint64_t r[10];
            for (int k = 0; k <= 9; k++) {
                r[k] = 100 * (k + 1);
                p.push_back(I(BPF_OP_MOV64_K, k, 0, 0, (int32_t)r[k]));
            }
            size_t fixup = p.size();
            p.push_back(I(BPF_OP_LD_IMM64, t, 4, 0, 0));  // R_t = the callee's address
            p.push_back(I(0, 0, 0, 0, 0));
            p.push_back(I(BPF_OP_CALLX, t, 0, 0, 0));
            // Survival of R6 to R9 (unless one held the target).
            std::vector<size_t> checks;
            for (int k = 6; k <= 9; k++) {
                if (k == t)
                    continue;
                checks.push_back(p.size());
                p.push_back(I(BPF_OP_JNE_K, k, 0, 0, (int32_t)r[k]));
            }
            p.push_back(EXIT);
            for (size_t c : checks)
                p[c].off = (int16_t)(p.size() - c - 1);
            p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, -1));
            p.push_back(EXIT);
            uint32_t callee = (uint32_t)p.size();
            p[fixup].imm = (int32_t)(callee * 8);
            p.push_back(I(BPF_OP_MOV64_X, 0, 1, 0, 0));
            for (int k = 2; k <= 5; k++) {
                p.push_back(I(BPF_OP_MOV64_X, 6, k, 0, 0));
                p.push_back(I(BPF_OP_MUL64_K, 6, 0, 0, k));
                p.push_back(I(BPF_OP_ADD64_X, 0, 6, 0, 0));
            }
            p.push_back(I(BPF_OP_MOV64_X, 7, 0, 0, 0));
            p.push_back(I(BPF_OP_CALL, 0, 0, 0, (int32_t)(YAV_USER_HELPER_BASE + H_ARGS)));
            p.push_back(I(BPF_OP_ADD64_X, 0, 7, 0, 0));
            p.push_back(EXIT);
            image img(p, flags, {0, callee});
            ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
            uint64_t a[6] = {0, r[1], r[2], r[3], r[4], r[5]};
            a[t <= 5 && t >= 1 ? t : 0] = (uint64_t)(uintptr_t)img.entry(1);
            uint64_t want = a[1] + 2 * a[2] + 3 * a[3] + 4 * a[4] + 5 * a[5];
            // The helper sees R1..R5 as the callee left them: R1 unchanged,
            // R2..R5 unchanged (R6/R7 are the callee's scratch).
            want += h_args<2>(a[1], a[2], a[3], a[4], a[5]);
            EXPECT_EQ(img.run(), want) << "CALLX R" << t << " flags " << (int)flags;
        }
    }
}

#if defined(__x86_64__)
TEST(X64Run, HelperContract)
{
    NEED_X64();
    const uint64_t args[5] = {0x1111000000000001ull, 0x2222000000000002ull, 0x3333000000000003ull,
                              0x4444000000000004ull, 0x5555000000000005ull};
    const uint32_t ids[4] = {H_ARGS, YAV_SYS_HELPER_BASE + H_ARGS, YAV_USER_HELPER_BASE + H_ARGS,
                             YAV_PROG_HELPER_BASE + H_ARGS};
    for (uint8_t flags : {MODE1, (uint8_t)(MODE1 | JIT_F_CTX_ARG), (uint8_t)(0 | JIT_F_CTX_DATA)}) {
        for (uint32_t stack : {0u, 8u, 40u}) {
            for (int t = 0; t < 4; t++) {
                if (JIT_HELPER_MODE(flags) == 0 && t != 0)
                    continue;  // mode 0 resolves base-table ids only here
                // R1..R5 are the entry arguments; R6..R9 and a stack slot
                // hold patterns that must survive the three helpers.
                prog_t p;
                std::vector<size_t> fails;
                if (stack) {
                    ld64(p, 1, 0xC0FFEE);
                    p.push_back(I(BPF_OP_STXDW, 10, 1, (int16_t)-(int)stack, 0));
                    ld64(p, 1, args[0]);
                }
                for (int k = 6; k <= 9; k++)
                    ld64(p, k, 0x0606060606060606ull * (k - 5));
                p.push_back(I(BPF_OP_CALL, 0, 0, 0, (int32_t)ids[t]));
                p.push_back(I(BPF_OP_CALL, 0, 0, 0, H_RSP));
                fails.push_back(p.size());
                p.push_back(I(BPF_OP_JNE_K, 0, 0, 0, 0));
                p.push_back(I(BPF_OP_CALL, 0, 0, 0, H_CLOBBER));
                fails.push_back(p.size());
                p.push_back(I(BPF_OP_JNE_K, 0, 0, 0, 7));
                for (int k = 6; k <= 9; k++) {
                    ld64(p, 1, 0x0606060606060606ull * (k - 5));
                    fails.push_back(p.size());
                    p.push_back(I(BPF_OP_JNE_X, k, 1, 0, 0));
                }
                if (stack) {
                    p.push_back(I(BPF_OP_LDXDW, 1, 10, (int16_t)-(int)stack, 0));
                    fails.push_back(p.size());
                    p.push_back(I(BPF_OP_JNE_K, 1, 0, 0, 0xC0FFEE));
                }
                p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, 1));
                p.push_back(EXIT);
                for (size_t c : fails)
                    p[c].off = (int16_t)(p.size() - c - 1);
                p.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, -1));
                p.push_back(EXIT);
                image img(p, flags, {0});
                ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
                memset(g_args, 0, sizeof(g_args));
                uint64_t got = img.run_checked(args, "helper contract");
                std::string what = "table " + std::to_string(t) + " flags " + std::to_string(flags) + " stack " +
                                   std::to_string(stack);
                EXPECT_EQ(got, 1u) << what << ": alignment, clobber, R6-R9 or stack check failed";
                for (int k = 0; k < 5; k++)
                    EXPECT_EQ(g_args[t][k], args[k]) << what << ": R" << k + 1;
            }
        }
    }
}
#endif

TEST(X64Run, HelperModesAndMaps)
{
    NEED_X64();
    // Mode 1 without the data flag: ids 0 to 3 get R1 replaced by its map.
    prog_t p = {I(BPF_OP_MOV64_K, 1, 0, 0, 2), I(BPF_OP_CALL, 0, 0, 0, 1), EXIT};
    image m(p, 1);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.run(), g_maps[2]);
    image d(p, MODE1);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.run(), 2u);

    // Map and global-data loads through the context, and as constants.
    prog_t q = {I(BPF_OP_LD_IMM64, 1, 1, 0, 3), I(0, 0, 0, 0, 0), I(BPF_OP_LD_IMM64, 2, 2, 0, 1), I(0, 0, 0, 0, 16),
                I(BPF_OP_MOV64_X, 0, 1, 0, 0), I(BPF_OP_ADD64_X, 0, 2, 0, 0), EXIT};
    image c(q, MODE1);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.run(), g_maps[3] + g_data[1] + 16);
    image k(q, 1);
    ASSERT_EQ(k.rc, 0);
    EXPECT_EQ(k.run(), 3u + ((16ull << 32) | 1));

    // Mode 0 with the unwind helper: a zero result ends the function.
    prog_t u = {I(BPF_OP_CALL, 0, 0, 0, H_R1), I(BPF_OP_MOV64_K, 0, 0, 0, 77), EXIT};
    image um(u, 0, {0}, H_R1);
    ASSERT_EQ(um.rc, 0);
    EXPECT_EQ(um.run(0), 0u);
    EXPECT_EQ(um.run(5), 77u);
}

namespace {

struct atomic_ref {
    uint64_t mem, r0, rs;
};

// The reference result of one atomic operation: registers before, and which
// ones alias.
atomic_ref ref_atomic(int32_t op, bool is64, uint64_t mem, uint64_t operand, uint64_t r0)
{
    uint64_t mask = is64 ? ~0ull : 0xFFFFFFFFull;
    uint64_t old = mem & mask;
    atomic_ref out = {mem, r0, operand};
    uint64_t nv = old;
    switch (op & ~BPF_A_FETCH) {
    case BPF_A_ADD: nv = old + operand; break;
    case BPF_A_OR: nv = old | operand; break;
    case BPF_A_AND: nv = old & operand; break;
    case BPF_A_XOR: nv = old ^ operand; break;
    }
    if (op == BPF_A_XCHG) {
        nv = operand;
        out.rs = old;
    } else if (op == BPF_A_CMPXCHG) {
        if (old == (r0 & mask))
            nv = operand;
        out.r0 = old;
    } else if (op & BPF_A_FETCH) {
        out.rs = old;
    }
    out.mem = (mem & ~mask) | (nv & mask);
    return out;
}

}  // namespace

TEST(X64Run, AtomicsWithAliasing)
{
    NEED_X64();
    const int32_t ops[] = {BPF_A_ADD,
                           BPF_A_OR,
                           BPF_A_AND,
                           BPF_A_XOR,
                           BPF_A_ADD | BPF_A_FETCH,
                           BPF_A_OR | BPF_A_FETCH,
                           BPF_A_AND | BPF_A_FETCH,
                           BPF_A_XOR | BPF_A_FETCH,
                           BPF_A_XCHG,
                           BPF_A_CMPXCHG};
    // (base, source) pairs: R0 as either or both, high registers, the same
    // register as both.
    const int pairs[][2] = {{1, 2}, {0, 2}, {1, 0}, {0, 0}, {5, 9}, {7, 5}, {2, 2}, {9, 3}, {3, 4}};
    uint64_t cell[4];
    for (int32_t op : ops) {
        for (bool is64 : {false, true}) {
            for (const auto &pr : pairs) {
                int b = pr[0], s = pr[1];
                for (int variant = 0; variant < 2; variant++) {
                    const uint64_t m0 = 0xA5A5A5A500000005ull;
                    uint64_t ptr = (uint64_t)(uintptr_t)&cell[1];
                    // R0 is the comparand: variant 0 matches the memory word
                    // (in 32 bits only its low half, the upper half of R0
                    // set), variant 1 does not.
                    uint64_t r0 = variant == 1 ? 0x77 : is64 ? m0 : 0xDEAD000000000005ull;
                    const uint64_t operand = 0x0F0F0F0FF0F0F0F3ull;
                    cell[0] = cell[2] = 0x1234;
                    cell[1] = m0;
                    prog_t p;
                    ld64(p, 6, (uint64_t)(uintptr_t)g_dump);  // where R0, Rs, Rb go
                    ld64(p, 0, r0);
                    ld64(p, s, operand);
                    ld64(p, b, ptr - 8);
                    p.push_back(I((uint8_t)(is64 ? 0xDB : 0xC3), b, s, 8, op));
                    p.push_back(I(BPF_OP_STXDW, 6, 0, 0, 0));
                    p.push_back(I(BPF_OP_STXDW, 6, s, 8, 0));
                    p.push_back(I(BPF_OP_STXDW, 6, b, 16, 0));
                    p.push_back(EXIT);
                    image img(p, MODE1);
                    ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
                    img.run();
                    // The registers as loaded (later loads win where they
                    // alias), then the operation on them.
                    uint64_t regs[10] = {};
                    regs[0] = r0;
                    regs[s] = operand;
                    regs[b] = ptr - 8;
                    atomic_ref want = ref_atomic(op, is64, m0, regs[s], regs[0]);
                    if (op == 0xf1)
                        regs[0] = want.r0;
                    else if (op & 0x01)
                        regs[s] = want.rs;
                    std::string what = "op " + std::to_string(op) + (is64 ? " 64" : " 32") + " base R" +
                                       std::to_string(b) + " src R" + std::to_string(s) + " variant " +
                                       std::to_string(variant);
                    EXPECT_EQ(cell[1], want.mem) << what;
                    EXPECT_EQ(cell[0], 0x1234u) << what;
                    EXPECT_EQ(cell[2], 0x1234u) << what;
                    EXPECT_EQ(g_dump[0], regs[0]) << what << ": R0";
                    EXPECT_EQ(g_dump[1], regs[s]) << what << ": Rs";
                    EXPECT_EQ(g_dump[2], regs[b]) << what << ": Rb";
                }
            }
        }
    }
}

TEST(X64Run, AtomicsUnderContention)
{
    NEED_X64();
    const int THREADS = 8, ROUNDS = 20000;
    // Each thread t runs ROUNDS operations with operand op_of(t) on one word.
    auto make = [&](int32_t op, bool is64) {
        // R1 = the word, R2 = the operand, R3 = rounds.
        prog_t p = {I(BPF_OP_MOV64_K, 4, 0, 0, 0), I(BPF_OP_MOV64_X, 5, 2, 0, 0)};
        p.push_back(I(is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W, 1, 5, 0, op));
        if (op & BPF_A_FETCH)
            p.push_back(I(BPF_OP_ADD64_X, 4, 5, 0, 0));
        p.push_back(I(BPF_OP_MOV64_X, 5, 2, 0, 0));
        p.push_back(I(BPF_OP_SUB64_K, 3, 0, 0, 1));
        p.push_back(I(BPF_OP_JNE_K, 3, 0, (int16_t) - (int)(op & BPF_A_FETCH ? 5 : 4), 0));
        p.push_back(I(BPF_OP_MOV64_X, 0, 4, 0, 0));
        p.push_back(EXIT);
        return p;
    };
    for (bool is64 : {false, true}) {
        // add / fetch-add: the word counts every addition.
        for (int32_t op : {(int)BPF_A_ADD, BPF_A_ADD | BPF_A_FETCH}) {
            image img(make(op, is64), MODE1);
            ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
            alignas(8) uint64_t word = 0;
            std::vector<std::thread> th;
            for (int t = 0; t < THREADS; t++)
                th.emplace_back([&, t] { img.run((uint64_t)(uintptr_t)&word, (uint64_t)t + 1, ROUNDS); });
            for (auto &x : th)
                x.join();
            uint64_t want = (uint64_t)ROUNDS * THREADS * (THREADS + 1) / 2;
            EXPECT_EQ(word, is64 ? want : (uint32_t)want) << "op " << op << (is64 ? " 64" : " 32");
        }
        // fetch-or / fetch-and / fetch-xor through the compare-exchange loop:
        // thread t toggles bit t an odd number of times with xor, sets bit
        // 8 + t with or and clears bit 16 + t with and.
        for (int32_t op : {BPF_A_OR | BPF_A_FETCH, BPF_A_AND | BPF_A_FETCH, BPF_A_XOR | BPF_A_FETCH}) {
            image img(make(op, is64), MODE1);
            ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
            alignas(8) uint64_t word = op == (BPF_A_AND | BPF_A_FETCH) ? ~0ull : 0;
            std::vector<std::thread> th;
            for (int t = 0; t < THREADS; t++) {
                uint64_t operand = op == (BPF_A_OR | BPF_A_FETCH)    ? 1ull << (8 + t)
                                   : op == (BPF_A_AND | BPF_A_FETCH) ? ~(1ull << (16 + t))
                                                                     : 1ull << t;
                th.emplace_back([&, operand] {
                    img.run((uint64_t)(uintptr_t)&word, operand,
                            op == (BPF_A_XOR | BPF_A_FETCH) ? ROUNDS + 1 : ROUNDS);
                });
            }
            for (auto &x : th)
                x.join();
            uint64_t want = op == (BPF_A_OR | BPF_A_FETCH)    ? 0xFF00
                            : op == (BPF_A_AND | BPF_A_FETCH) ? ~0xFF0000ull
                                                              : 0xFF;
            EXPECT_EQ(word,
                      is64 ? want
                           : (uint32_t)want | (op == (BPF_A_AND | BPF_A_FETCH) ? 0xFFFFFFFF00000000ull : 0))
                << "op " << op << (is64 ? " 64" : " 32");
        }
        // compare-exchange increment loop: each success adds one.
        prog_t cas = {
            I(is64 ? BPF_OP_LDXDW : BPF_OP_LDXW, 0, 1, 0, 0),  // R0 = word
            I(BPF_OP_MOV64_X, 4, 0, 0, 0),
            I(BPF_OP_ADD64_K, 4, 0, 0, 1),  // R4 = R0 + 1
            I(BPF_OP_MOV64_X, 5, 0, 0, 0),  // R5 = expected
            I(is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W, 1, 4, 0, BPF_A_CMPXCHG),
            I(is64 ? BPF_OP_JNE_X : BPF_OP_JNE32_X, 0, 5, -6, 0),  // lost the race: retry
            I(BPF_OP_SUB64_K, 3, 0, 0, 1),
            I(BPF_OP_JNE_K, 3, 0, -8, 0),
            EXIT,
        };
        image img(cas, MODE1);
        ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
        alignas(8) uint64_t word = is64 ? 0 : 0xFFFFFFFF00000000ull;
        std::vector<std::thread> th;
        for (int t = 0; t < THREADS; t++)
            th.emplace_back([&] { img.run((uint64_t)(uintptr_t)&word, 0, ROUNDS); });
        for (auto &x : th)
            x.join();
        EXPECT_EQ(word, (is64 ? 0 : 0xFFFFFFFF00000000ull) + (uint64_t)ROUNDS * THREADS)
            << "cmpxchg loop" << (is64 ? " 64" : " 32");
    }
    // An exchange spin lock around a plain increment: the count is exact
    // only when the exchange is atomic.
    for (bool is64 : {false, true}) {
        uint8_t xchg = is64 ? BPF_OP_ATOMIC_DW : BPF_OP_ATOMIC_W;
        prog_t lock = {
            I(BPF_OP_MOV64_K, 4, 0, 0, 1),
            I(xchg, 1, 4, 0, BPF_A_XCHG),  // R4 = xchg(lock, 1)
            I(BPF_OP_JNE_K, 4, 0, -3, 0),  // taken: spin
            I(BPF_OP_LDXDW, 5, 2, 0, 0),
            I(BPF_OP_ADD64_K, 5, 0, 0, 1),
            I(BPF_OP_STXDW, 2, 5, 0, 0),                     // ++*counter
            I(is64 ? BPF_OP_STDW : BPF_OP_STW, 1, 0, 0, 0),  // unlock
            I(BPF_OP_SUB64_K, 3, 0, 0, 1),
            I(BPF_OP_JNE_K, 3, 0, -9, 0),
            I(BPF_OP_MOV64_K, 0, 0, 0, 0),
            EXIT,
        };
        image img(lock, MODE1);
        ASSERT_EQ(img.rc, 0) << ErrCode_GetInfo();
        alignas(8) uint64_t word = 0, counter = 0;
        const int rounds = 5000;
        std::vector<std::thread> th;
        for (int t = 0; t < THREADS; t++)
            th.emplace_back([&] { img.run((uint64_t)(uintptr_t)&word, (uint64_t)(uintptr_t)&counter, rounds); });
        for (auto &x : th)
            x.join();
        EXPECT_EQ(counter, (uint64_t)rounds * THREADS) << "xchg lock" << (is64 ? " 64" : " 32");
        EXPECT_EQ(word, 0u);
    }
}

#if defined(__x86_64__)
namespace {

// The table's call: through the checking trampoline; a callee-saved register
// or rsp not restored is damage.
uint64_t x64_call_checked(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, std::string *damage)
{
    uint64_t args[6] = {r[0], r[1], r[2], r[3], r[4], (uint64_t)(uintptr_t)ctx};
    uint64_t regs[8] = {};
    uint64_t r0 = zt_x64_call_checked(entry, args, regs);
    bool regs_ok = true;
    for (int k = 0; k < 6; k++)
        regs_ok = regs_ok && regs[k] == 0x1111111111111111ull * (k + 1);
    regs_ok = regs_ok && regs[6] == regs[7];
    if (!regs_ok)
        *damage = "callee-saved registers or rsp not restored";
    return r0;
}

}  // namespace

// The program table every back end runs, with and without the context flag,
// through the checking trampoline.
TEST(X64Run, ProgramTable)
{
    ASSERT_GT(BPFT_Table().size(), 1000u);
    zt_run_table({JIT_ARCH_X86_64, x64_call_checked, nullptr});
}
#endif

/* ---- the runner's x64 engine ---- */

namespace {

std::string runner_file(const std::string &dir, const char *name, const void *data, size_t len)
{
    return zt_write_file(dir + "/" + name, data, len);
}

zt_result runner(std::vector<std::string> args)
{
    return zt_bpf_run(args);
}

}  // namespace

// --compile-only prints the same bytes on every build.
TEST(X64Runner, CompileOnlyBytes)
{
    std::string dir = zt_temp_dir();
    prog_t p = {I(BPF_OP_ADD64_K, 1, 0, 0, 5), I(BPF_OP_MOV64_K, 0, 0, 0, 0), EXIT};
    std::string pf = runner_file(dir, "p.bin", p.data(), p.size() * 8);
    zt_result r = runner({"--engine", "x64", "--compile-only", pf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "55534155415641574989c94889e54881c70500000048c7c000000000415f415e\n415d5b5dc3\n");
    r = runner({"--engine", "x64", "--flags", "0x51", "--compile-only", pf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 36), "5553415541564157415141514989c94889e5") << r.out;

    prog_t bad = {I(BPF_OP_ATOMIC_DW, 1, 2, 0, 0x141), EXIT};
    r = runner({"--engine", "x64", "--compile-only", runner_file(dir, "bad.bin", bad.data(), bad.size() * 8)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Unknown atomic operation 0x141 at PC 0"), std::string::npos) << r.err;
}

TEST(X64Runner, RunsNatively)
{
    NEED_X64();
    std::string dir = zt_temp_dir();
    // R0 = the first word of the memory + R2 (its length), through a call.
    prog_t p = {I(BPF_OP_CALL, 0, 1, 0, 2), I(BPF_OP_ADD64_X, 0, 2, 0, 0), EXIT, I(BPF_OP_LDXDW, 0, 1, 0, 0), EXIT};
    uint64_t mem[2] = {0x1122334455667700ull, 0};
    std::string pf = runner_file(dir, "p.bin", p.data(), p.size() * 8);
    std::string mf = runner_file(dir, "m.bin", mem, sizeof(mem));
    for (const char *flags : {"0x11", "0x51", "0x71", "0x01"}) {
        zt_result r = runner({"--engine", "x64", "--flags", flags, pf, mf});
        EXPECT_EQ(r.status, 0) << flags << ": " << r.err;
        EXPECT_EQ(r.out, "0x1122334455667710\n") << flags;
    }
}
