// Random programs on every engine of the build: the build's own native back
// end and the interpreter each run the same generated programs, and each
// result is compared with the reference model of the shared program table.
// An engine gives the model's result or refuses the program; a construct
// that every engine runs may not be refused. A wrong result or a crash
// fails. Half the programs are made of what the kernel runs; where bpf(2)
// is at hand the kernel runs them too (as XDP programs, through
// BPF_PROG_TEST_RUN), and what its verifier accepts must give the model's
// result.
//
// The generator is seeded: CI runs a fixed seed. By hand:
//   ZAV_RANDOM_SEED=N ZAV_RANDOM_PROGS=M engines_random_programs_test
// runs M programs from seed N; a failure names the seed and the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "engines/bpf_helper_utl.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_run.h"

namespace {

const uint64_t kDefaultSeed = 0x5eed2026u;
const uint32_t kDefaultProgs = 600;

// ---- the generator ----

struct rng {
    uint64_t s;
    uint64_t next()
    {
        // xorshift64*
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// The seed of program b of run a: distinct runs give distinct programs.
uint64_t mix(uint64_t a, uint64_t b)
{
    uint64_t x = (a ^ 0xD1B54A32D192ED03ull) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x = (x + b) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x ? x : 1;
}

// Memory the main function gets in R1: a data area, then the area where the
// epilogue stores its data registers.
const uint32_t kData = 64, kMemLen = 64 + 9 * 8;
// Stack bytes each function clears in its prologue and then uses.
const int kStack = 64;
// How far below its r10 a function's stack is reached through copies of r10
// that move in a loop, or by callees through pointers it hands them; each
// byte is written before it is read.
const int kDeep = 128;

// The helpers the programs call (tables of the test context, and the
// process-wide tables for the interpreter).
const uint32_t kHelpers[] = {5, 1000052, 2000003, 3000002};

struct gen_prog {
    std::vector<bpf_insn> insns;
    bool kernel = false;         // made of what the kernel runs (no test helpers, no register calls)
    bool may_refuse = false;     // holds a construct an engine may refuse
    std::set<std::string> tags;  // which ones
    bool ptr_calls = false, stack_loops = false;  // the two stack shapes below
    uint8_t jit_flags = BPFT_F_CTX;
    void unusual(const char *tag)
    {
        may_refuse = true;
        tags.insert(tag);
    }
};

// One function under construction: blocks of instructions, jumps by block.
struct gen_func {
    std::vector<std::vector<bpf_insn>> blocks;
    struct jump { size_t block, at, to; };  // to: target block (blocks.size() is the epilogue)
    std::vector<jump> jumps;
    struct call { size_t block, at; int callee; bool addr; };  // a call or a function-address load
    std::vector<call> calls;
};

struct generator {
    rng r;
    gen_prog *out;
    int nfuncs;
    bool unaligned;
    bool copy_stack;  // the function reaches its stack only through copies of R10
    bool kernel;      // only what the kernel's verifier may accept
    // Functions after the nfuncs others that take a pointer into their
    // caller's stack in R1 and reach below[j] bytes under it and above[j]
    // bytes from it up; each reaches no further than the one before it, so
    // it can hand the same pointer on to the next.
    int nptr = 0;
    int below[2] = {}, above[2] = {};
    // Functions some call reaches; the kernel refuses code no call reaches.
    std::vector<bool> called;

    // R1 and R9 hold no data in the function: R9 is its only copy of R10
    // besides R1, and R1 holds only pointers into the stack handed to calls;
    // then no other use of a copy makes the analysis give the full frame, and
    // a frame too small shows.
    bool reserve = false;

    const uint8_t *data_regs(bool main, int *n)
    {
        static const uint8_t m[] = {0, 1, 2, 3, 4, 5, 7, 8, 9};
        static const uint8_t c[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        static const uint8_t mr[] = {0, 2, 3, 4, 5, 7, 8};
        static const uint8_t cr[] = {0, 2, 3, 4, 5, 6, 7, 8};
        if (reserve) {
            *n = main ? 7 : 8;
            return main ? mr : cr;
        }
        *n = main ? 9 : 10;
        return main ? m : c;
    }

    int32_t imm32()
    {
        static const int32_t special[] = {0, 1, -1, 2, 7, 31, 32, 63, 64, 0x7FFFFFFF, INT32_MIN, 0xFFFF, 0x8000};
        if (r.chance(40))
            return special[r.below(sizeof special / sizeof special[0])];
        if (r.chance(50))
            return (int32_t)r.below(512) - 256;
        return (int32_t)(uint32_t)r.next();
    }

    uint64_t imm64()
    {
        switch (r.below(5)) {
        case 0: return (uint64_t)(int64_t)imm32();
        case 1: return 0x8000000000000000ull >> r.below(2);
        case 2: {
            uint64_t hi = (uint64_t)imm32() << 32;  // one draw a statement: the same program on every build
            return hi | (uint32_t)imm32();
        }
        default: return r.next();
        }
    }

    void ld64(std::vector<bpf_insn> &b, uint8_t d, uint64_t v, bool odd = false)
    {
        b.push_back(BPF_I(BPF_OP_LD_IMM64, d, 0, 0, (int32_t)(uint32_t)v));
        b.push_back(BPF_I(0, 0, 0, 0, (int32_t)(uint32_t)(v >> 32)));
        if (odd) {
            // a second slot with fields that must be zero
            static const bpf_insn odd[] = {BPF_I(BPF_OP_CALL, 0, 0, 0, 0), BPF_I(0, 3, 0, 0, 0),
                                           BPF_I(0, 0, 2, 0, 0), BPF_I(0, 0, 0, 4, 0),
                                           BPF_I(BPF_OP_EXIT, 0, 0, 0, 0)};
            bpf_insn o = odd[r.below(5)];
            o.imm = b.back().imm;
            b.back() = o;
            out->unusual("64-bit load with a second slot that is not empty");
        }
    }

    void set_reg(std::vector<bpf_insn> &b, uint8_t d)
    {
        if (r.chance(50))
            b.push_back(BPF_MOV64_K(d, imm32()));
        else
            ld64(b, d, imm64());
    }

    // An address: base register and offset of an access of w bytes inside
    // the main function's data area (R6) or the function's stack (R10).
    void address(bool main, int w, uint8_t *base, int16_t *off, bool aligned)
    {
        bool mem = main && (copy_stack || r.chance(60));
        int span = (mem ? (int)kData : kStack) - w;
        int o = (int)r.below((uint32_t)span + 1);
        if (aligned || !unaligned || (kernel && !mem) || !r.chance(15))
            o -= o % w;
        *base = mem ? 6 : 10;
        *off = (int16_t)(mem ? o : o - kStack);
    }

    void alu(std::vector<bpf_insn> &b, uint8_t d, uint8_t s)
    {
        static const uint8_t ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
                                      BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
        uint8_t op = ops[r.below(sizeof ops)];
        bool is64 = r.chance(50), x = op != BPF_NEG && r.chance(50);
        uint8_t code = (uint8_t)(op | (is64 ? BPF_CLS_ALU64 : BPF_CLS_ALU) | (x ? BPF_X : BPF_K));
        int16_t off = 0;
        int32_t imm = x || (kernel && op == BPF_NEG) ? 0 : imm32();
        int width = is64 ? 64 : 32;
        if (!x && (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)) {
            // counts outside the width are taken modulo the width, or refused
            if (kernel || r.chance(97))
                imm = (int32_t)r.below((uint32_t)width);
            else
                out->unusual("shift count beyond the width");
        }
        if (!x && (op == BPF_DIV || op == BPF_MOD) && imm == 0 && kernel)
            imm = 3;
        if (!x && (op == BPF_DIV || op == BPF_MOD) && imm == 0)
            out->unusual("division by immediate 0");
        if (r.chance(2)) {
            // the variants selected by the offset
            if (op == BPF_DIV || op == BPF_MOD) {
                off = 1;
                out->unusual("signed division or modulo");
            } else if (op == BPF_MOV && x) {
                static const int16_t w64[] = {8, 16, 32}, w32[] = {8, 16};
                off = is64 ? w64[r.below(3)] : w32[r.below(2)];
                out->unusual("sign-extending move");
            }
        }
        // a 32-bit register move with immediate 1
        if (op == BPF_MOV && x && !is64 && off == 0 && !kernel && r.chance(5)) {
            imm = 1;
            out->unusual(d == s ? "32-bit move with imm 1 to itself" : "32-bit move with imm 1");
        }
        b.push_back(BPF_I(code, d, x ? s : 0, off, imm));
    }

    // A copy of R10 adjusted later, a store through it, a divide or a
    // helper call, and the load back: the stack lies behind the copy only.
    void copy_block(std::vector<bpf_insn> &b, bool main)
    {
        static const uint8_t ptr_m[] = {7, 8, 9}, ptr_c[] = {6, 7, 8, 9};
        uint8_t x = main ? ptr_m[r.below(3)] : ptr_c[r.below(4)];
        int nd;
        const uint8_t *dr = data_regs(main, &nd);
        uint8_t v = dr[r.below((uint32_t)nd)], z = dr[r.below((uint32_t)nd)];
        while (v == x)
            v = dr[r.below((uint32_t)nd)];
        while (z == x)
            z = dr[r.below((uint32_t)nd)];
        b.push_back(BPF_MOV64_X(x, 10));
        set_reg(b, v);
        b.push_back(BPF_ALU64_K(BPF_ADD, x, -8 * (int32_t)(1 + r.below(8))));
        b.push_back(BPF_STX(BPF_DW, x, v, 0));
        if (kernel || r.chance(50)) {
            uint8_t q = dr[r.below((uint32_t)nd)];
            while (q == x)
                q = dr[r.below((uint32_t)nd)];
            b.push_back(BPF_ALU64_K(r.chance(50) ? BPF_DIV : BPF_MOD, q, 3));
        } else {
            b.push_back(BPF_CALL_HELPER(kHelpers[r.below(4)]));
            for (uint8_t k = 1; k <= 5; k++)
                if (k != z)
                    set_reg(b, k);
        }
        b.push_back(BPF_LDX(BPF_DW, z, x, 0));
        if (z != x)
            set_reg(b, x);  // the copy is data again
        out->unusual("stack through a copy of R10");  // the interpreter sizes the stack from the analysis
    }

    // A loop down the stack through a copy of R10 whose add is the loop's
    // head, then loads back through the copy: the stack lies behind the
    // copy only, up to kDeep bytes deep.
    void loop_block(gen_func &f, std::vector<bpf_insn> &b, bool main, int self)
    {
        static const uint8_t ptr_m[] = {7, 8, 9}, ptr_c[] = {6, 7, 8, 9};
        uint8_t x = reserve ? 9 : main ? ptr_m[r.below(3)] : ptr_c[r.below(4)];
        int nd;
        const uint8_t *dr = data_regs(main, &nd);
        auto other = [&]() {
            uint8_t v = dr[r.below((uint32_t)nd)];
            while (v == x)
                v = dr[r.below((uint32_t)nd)];
            return v;
        };
        uint8_t c = other(), v = other();
        int32_t n = 2 + (int32_t)r.below(kDeep / 8 - 1);
        out->stack_loops = true;
        b.push_back(BPF_MOV64_K(c, 0));
        b.push_back(BPF_MOV64_X(x, 10));
        // the loop's head (the kernel refuses a subtraction from a stack pointer)
        b.push_back(kernel || r.chance(70) ? BPF_ALU64_K(BPF_ADD, x, -8) : BPF_ALU64_K(BPF_SUB, x, 8));
        switch (r.below(3)) {
        case 0: b.push_back(BPF_STX(BPF_DW, x, c, 0)); break;
        case 1: b.push_back(BPF_ST(BPF_DW, x, 0, imm32())); break;
        default: b.push_back(BPF_STX(BPF_DW, x, v, 0)); break;
        }
        b.push_back(BPF_ALU64_K(BPF_ADD, c, 1));
        b.push_back(r.chance(50) ? BPF_JMP_K(BPF_JLT, c, n, -4) : BPF_JMP32_K(BPF_JLT, c, n, -4));
        // a divide (a call on 32-bit ARM) or a call, before the loads
        uint32_t then = r.below(3);
        if (then == 0) {
            uint8_t op = r.chance(50) ? BPF_DIV : BPF_MOD;
            b.push_back(BPF_ALU64_K(op, other(), 3));
        } else if (then == 1 && self + 1 < nfuncs) {
            call_block(f, b, self + 1 + (int)r.below((uint32_t)(nfuncs - self - 1)), false);
        } else if (then == 1 && !kernel) {
            b.push_back(BPF_CALL_HELPER(kHelpers[r.below(4)]));
            for (uint8_t k = 1; k <= 5; k++)
                set_reg(b, k);
        }
        for (uint32_t k = 1 + r.below(2); k > 0; k--) {
            uint8_t d = other();
            b.push_back(BPF_LDX(BPF_DW, d, x, (int16_t)(8 * r.below((uint32_t)n))));
        }
        set_reg(b, x);  // the copy is data again
    }

    // A pointer into this function's stack handed to a pointer function in
    // R1, directly or through a copy, and maybe a slot it wrote read back.
    void ptr_call_block(gen_func &f, std::vector<bpf_insn> &b, bool main, int j = -1)
    {
        static const uint8_t ptr_m[] = {7, 8, 9}, ptr_c[] = {6, 7, 8, 9};
        if (j < 0)
            j = (int)r.below((uint32_t)nptr);
        int32_t at = above[j] + 8 * (int32_t)r.below((uint32_t)(kDeep - below[j] - above[j]) / 8 + 1);
        uint8_t cp = 0;
        switch (r.below(3)) {
        case 0:
            b.push_back(BPF_MOV64_X(1, 10));
            b.push_back(BPF_ALU64_K(BPF_ADD, 1, -at));
            break;
        case 1:
            // the kernel refuses a subtraction from a stack pointer
            b.push_back(BPF_MOV64_X(1, 10));
            b.push_back(kernel ? BPF_ALU64_K(BPF_ADD, 1, -at) : BPF_ALU64_K(BPF_SUB, 1, at));
            break;
        default:
            cp = reserve ? 9 : main ? ptr_m[r.below(3)] : ptr_c[r.below(4)];
            b.push_back(BPF_MOV64_X(cp, 10));
            b.push_back(BPF_ALU64_K(BPF_ADD, cp, -at));
            b.push_back(BPF_MOV64_X(1, cp));
            break;
        }
        f.calls.push_back({f.blocks.size(), b.size(), nfuncs + j, false});
        called[(size_t)(nfuncs + j)] = true;
        out->ptr_calls = true;
        b.push_back(BPF_CALL_FUNC(0));
        for (uint8_t k = 1; k <= 5; k++)
            set_reg(b, k);
        if (cp)
            set_reg(b, cp);
        if (r.chance(60)) {
            int nd;
            const uint8_t *dr = data_regs(main, &nd);
            int32_t o = -at - below[j] + 8 * (int32_t)r.below((uint32_t)(below[j] + above[j]) / 8);
            b.push_back(BPF_LDX(BPF_DW, dr[r.below((uint32_t)nd)], 10, (int16_t)o));
        }
    }

    // A later function, directly or through its address in R0.
    void call_block(gen_func &f, std::vector<bpf_insn> &b, int callee, bool addr)
    {
        called[(size_t)callee] = true;
        if (addr) {
            f.calls.push_back({f.blocks.size(), b.size(), callee, true});
            b.push_back(BPF_I(BPF_OP_LD_IMM64, 0, BPF_LD_SRC_FUNC, 0, 0));
            b.push_back(BPF_I(0, 0, 0, 0, 0));
            b.push_back(BPF_CALLX(0));
        } else {
            f.calls.push_back({f.blocks.size(), b.size(), callee, false});
            b.push_back(BPF_CALL_FUNC(0));
        }
        for (uint8_t k = 1; k <= 5; k++)
            set_reg(b, k);
    }

    void block(gen_func &f, bool main, int self)
    {
        int nd;
        const uint8_t *dr = data_regs(main, &nd);
        std::vector<bpf_insn> b;
        uint8_t d = dr[r.below((uint32_t)nd)], s = dr[r.below((uint32_t)nd)];
        uint32_t kind = r.below(100);
        if (r.chance(3)) {
            loop_block(f, b, main, self);
        } else if (nptr > 0 && r.chance(5)) {
            ptr_call_block(f, b, main);
        } else if (copy_stack && kind >= 44 && kind < 68 && (!main || r.chance(30))) {
            copy_block(b, main);
        } else if (kind < 34) {
            alu(b, d, s);
        } else if (kind < 40) {
            static const int32_t w[] = {16, 32, 64};
            uint8_t code = r.chance(45) ? BPF_OP_LE : BPF_OP_BE;
            if (r.chance(3)) {
                code = BPF_OP_BSWAP;
                out->unusual("unconditional byte swap");
            }
            b.push_back(BPF_I(code, d, 0, 0, w[r.below(3)]));
        } else if (kind < 44) {
            uint64_t v = imm64();
            ld64(b, d, v, !kernel && r.chance(2));
        } else if (kind < 52) {
            static const uint8_t sz[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
            static const int wb[] = {1, 2, 4, 8};
            int k = (int)r.below(4);
            uint8_t base;
            int16_t off;
            address(main, wb[k], &base, &off, false);
            b.push_back(BPF_LDX(sz[k], d, base, off));
        } else if (kind < 60) {
            static const uint8_t sz[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
            static const int wb[] = {1, 2, 4, 8};
            int k = (int)r.below(4);
            uint8_t base;
            int16_t off;
            address(main, wb[k], &base, &off, false);
            if (r.chance(50))
                b.push_back(BPF_STX(sz[k], base, s, off));
            else
                b.push_back(BPF_ST(sz[k], base, off, imm32()));
        } else if (kind < 68) {
            static const int32_t ops[] = {BPF_A_ADD, BPF_A_OR, BPF_A_AND, BPF_A_XOR,
                                          BPF_A_ADD | BPF_A_FETCH, BPF_A_OR | BPF_A_FETCH,
                                          BPF_A_AND | BPF_A_FETCH, BPF_A_XOR | BPF_A_FETCH,
                                          BPF_A_XCHG, BPF_A_CMPXCHG};
            bool dw = r.chance(50);
            uint8_t base;
            int16_t off;
            if (kernel && main && copy_stack) {
                alu(b, d, s);  // the kernel has no atomics on the packet, and this stack is not cleared
            } else {
                address(main && !kernel, dw ? 8 : 4, &base, &off, true);
                b.push_back(BPF_ATOMIC(dw ? BPF_DW : BPF_W, base, s, off, ops[r.below(10)]));
            }
        } else if (kind < 86) {
            static const uint8_t conds[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                                            BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
            size_t here = f.blocks.size();
            // forward, to a later block or the epilogue
            size_t to = here + 1 + r.below(4);
            bpf_insn j;
            if (!kernel && r.chance(8)) {
                j = BPF_JA(0);
                if (r.chance(5)) {
                    j.code = BPF_OP_JA32;  // the 32-bit form
                    out->unusual("32-bit unconditional jump");
                }
            } else {
                bool is64 = r.chance(50), x = r.chance(50);
                uint8_t code = (uint8_t)(conds[r.below(11)] | (is64 ? BPF_CLS_JMP : BPF_CLS_JMP32) |
                                         (x ? BPF_X : BPF_K));
                j = BPF_I(code, d, x ? s : 0, 0, x ? 0 : imm32());
            }
            f.jumps.push_back({here, b.size(), to});
            b.push_back(j);
        } else if (kernel && (kind < 93 || self + 1 >= nfuncs)) {
            alu(b, d, s);  // the test helpers are not the kernel's
        } else if (kind < 93 || self + 1 >= nfuncs) {
            // a helper: R0 from R1 to R5, which are then undefined
            b.push_back(BPF_CALL_HELPER(kHelpers[r.below(4)]));
            for (uint8_t k = 1; k <= 5; k++)
                set_reg(b, k);
        } else {
            int callee = self + 1 + (int)r.below((uint32_t)(nfuncs - self - 1));
            call_block(f, b, callee, !kernel && r.chance(30));
        }
        f.blocks.push_back(b);
    }
};

struct layout_call { size_t at; int callee; bool addr; };

// Appends function self to p; records where its calls are.
void emit_func(generator &g, int self, std::vector<bpf_insn> &p, std::vector<layout_call> &calls)
{
    bool main = self == 0;
    gen_func f;
    g.reserve = g.r.chance(35);
    int nd;
    const uint8_t *dr = g.data_regs(main, &nd);
    std::vector<bpf_insn> pro;
    if (main)
        pro.push_back(BPF_MOV64_X(6, 1));
    g.copy_stack = !g.reserve && g.r.chance(8);
    if (!g.copy_stack)
        for (int k = 8; k <= kStack; k += 8)
            pro.push_back(BPF_ST(BPF_DW, 10, (int16_t)-k, 0));
    // the data registers start defined; a callee keeps its arguments
    for (int i = 0; i < nd; i++)
        if (main || dr[i] == 0 || dr[i] > 5)
            g.set_reg(pro, dr[i]);
    if (main && g.reserve)
        g.set_reg(pro, 1);  // no data, but handed to callees as their R1
    uint32_t n = main ? 12 + g.r.below(40) : 4 + g.r.below(12);
    for (uint32_t i = 0; i < n; i++)
        g.block(f, main, self);
    if (g.kernel && self + 1 < g.nfuncs + g.nptr && !g.called[(size_t)self + 1]) {
        // the next function, which no call reached so far
        std::vector<bpf_insn> b;
        if (self + 1 < g.nfuncs)
            g.call_block(f, b, self + 1, false);
        else
            g.ptr_call_block(f, b, main, 0);
        f.blocks.push_back(b);
    }
    std::vector<bpf_insn> epi;
    if (main) {
        for (int i = 0; i < nd; i++)
            epi.push_back(BPF_STX(BPF_DW, 6, dr[i], (int16_t)(kData + 8 * i)));
    } else {
        for (int i = 1; i < nd; i++)
            epi.push_back(BPF_ALU64_X(i % 2 ? BPF_XOR : BPF_ADD, 0, dr[i]));
    }
    epi.push_back(BPF_EXIT());

    // block starts, relative to the function
    std::vector<size_t> start;
    size_t at = pro.size();
    for (auto &b : f.blocks) {
        start.push_back(at);
        at += b.size();
    }
    start.push_back(at);  // the epilogue
    for (auto &j : f.jumps) {
        size_t from = start[j.block] + j.at;
        size_t to = start[std::min(j.to, f.blocks.size())];
        bpf_insn &in = f.blocks[j.block][j.at];
        in.off = (int16_t)(to - from - 1);
        if (in.code == BPF_OP_JA32)
            in.imm = in.off;  // the 32-bit form takes its distance from imm
    }
    size_t base = p.size();
    for (auto &c : f.calls)
        calls.push_back({base + start[c.block] + c.at, c.callee, c.addr});
    p.insert(p.end(), pro.begin(), pro.end());
    for (auto &b : f.blocks)
        p.insert(p.end(), b.begin(), b.end());
    p.insert(p.end(), epi.begin(), epi.end());
}

// Appends pointer function j: R1 points into its caller's stack; it keeps
// the pointer in R6, writes every slot it reaches first, then works on them
// and maybe hands the pointer on to the next pointer function.
void emit_ptr_func(generator &g, int j, std::vector<bpf_insn> &p, std::vector<layout_call> &calls)
{
    rng &r = g.r;
    g.reserve = false;
    int nd;
    const uint8_t *dr = g.data_regs(true, &nd);
    std::vector<bpf_insn> b;
    b.push_back(BPF_MOV64_X(6, 1));
    for (int i = 0; i < nd; i++)
        if (dr[i] == 0 || dr[i] > 5 || dr[i] == 1)
            g.set_reg(b, dr[i]);
    const int lo = -g.below[j], hi = g.above[j];
    for (int o = lo; o < hi; o += 8) {
        if (r.chance(50))
            b.push_back(BPF_STX(BPF_DW, 6, dr[r.below((uint32_t)nd)], (int16_t)o));
        else
            b.push_back(BPF_ST(BPF_DW, 6, (int16_t)o, g.imm32()));
    }
    auto pass_on = [&]() {
        b.push_back(BPF_MOV64_X(1, 6));
        calls.push_back({p.size() + b.size(), g.nfuncs + j + 1, false});
        g.called[(size_t)(g.nfuncs + j + 1)] = true;
        b.push_back(BPF_CALL_FUNC(0));
        for (uint8_t q = 1; q <= 5; q++)
            g.set_reg(b, q);
    };
    static const uint8_t sz[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
    static const int wb[] = {1, 2, 4, 8};
    for (uint32_t n = 3 + r.below(8); n > 0; n--) {
        uint8_t d = dr[r.below((uint32_t)nd)], s = dr[r.below((uint32_t)nd)];
        uint32_t kind = r.below(100);
        int k = (int)r.below(4);
        int o = lo + (int)r.below((uint32_t)(hi - lo - wb[k]) + 1);
        o -= ((o % wb[k]) + wb[k]) % wb[k];  // aligned, as the kernel wants on the stack
        if (kind < 30) {
            g.alu(b, d, s);
        } else if (kind < 55) {
            b.push_back(BPF_LDX(sz[k], d, 6, (int16_t)o));
        } else if (kind < 75) {
            if (r.chance(50))
                b.push_back(BPF_STX(sz[k], 6, s, (int16_t)o));
            else
                b.push_back(BPF_ST(sz[k], 6, (int16_t)o, g.imm32()));
        } else if (kind < 88) {
            static const int32_t ops[] = {BPF_A_ADD, BPF_A_XOR | BPF_A_FETCH, BPF_A_XCHG, BPF_A_CMPXCHG};
            bool dw = r.chance(50);
            int w = dw ? 8 : 4;
            int ao = lo + w * (int)r.below((uint32_t)(hi - lo) / w);
            b.push_back(BPF_ATOMIC(dw ? BPF_DW : BPF_W, 6, s, (int16_t)ao, ops[r.below(4)]));
        } else if (j + 1 < g.nptr) {
            pass_on();
        } else {
            b.push_back(BPF_I(BPF_OP_BE, d, 0, 0, 64));
        }
    }
    if (g.kernel && j + 1 < g.nptr && !g.called[(size_t)(g.nfuncs + j + 1)])
        pass_on();
    for (int i = 1; i < nd; i++)
        b.push_back(BPF_ALU64_X(i % 2 ? BPF_XOR : BPF_ADD, 0, dr[i]));
    b.push_back(BPF_EXIT());
    p.insert(p.end(), b.begin(), b.end());
}

gen_prog generate(uint64_t seed, bool unaligned)
{
    gen_prog gp;
    generator g{{seed}, &gp, 0, unaligned, false, false, 0, {}, {}, {}};
    g.nfuncs = 1 + (int)g.r.below(4);
    static const uint8_t flags[] = {BPFT_F_CTX, BPFT_F_CTX_ARG, JIT_F_CTX_DATA, BPFT_F_DATA_ARG};
    gp.jit_flags = flags[g.r.below(4)];
    gp.kernel = g.kernel = g.r.chance(50);
    if (g.r.chance(40)) {
        g.nptr = 1 + (int)g.r.below(2);
        for (int j = 0; j < g.nptr; j++) {
            g.below[j] = 8 * (1 + (int)g.r.below(5));
            g.above[j] = 8 * (1 + (int)g.r.below(3));
        }
        if (g.nptr == 2) {
            g.below[1] = std::min(g.below[0], g.below[1]);
            g.above[1] = std::min(g.above[0], g.above[1]);
        }
    }
    g.called.assign((size_t)(g.nfuncs + g.nptr), false);
    std::vector<layout_call> calls;
    std::vector<size_t> starts;
    for (int k = 0; k < g.nfuncs; k++) {
        starts.push_back(gp.insns.size());
        emit_func(g, k, gp.insns, calls);
    }
    for (int j = 0; j < g.nptr; j++) {
        starts.push_back(gp.insns.size());
        emit_ptr_func(g, j, gp.insns, calls);
    }
    for (auto &c : calls) {
        if (c.addr)
            gp.insns[c.at].imm = (int32_t)(starts[(size_t)c.callee] * 8);
        else
            gp.insns[c.at].imm = (int32_t)((int64_t)starts[(size_t)c.callee] - (int64_t)c.at - 1);
    }
    return gp;
}

// ---- the reference run ----

const uint64_t kMemBase = 0x100000000ull, kCodeBase = 0x700000000ull;
uint64_t stack_top(int depth) { return 0x200000000ull + (uint64_t)(depth + 1) * 0x10000; }

struct ref_state {
    const std::vector<bpf_insn> *p;
    std::vector<uint8_t> mem;
    std::string fault;  // a program the model cannot run: the generator's fault
    std::vector<std::vector<uint8_t> *> frames;  // the stacks of the running calls, by depth
};

// The function at depth reaches its own stack and its callers'.
uint8_t *ref_at(ref_state &st, int depth, uint64_t a, int n)
{
    if (a >= kMemBase && a + n <= kMemBase + st.mem.size())
        return st.mem.data() + (a - kMemBase);
    for (int k = depth; k >= 0; k--) {
        std::vector<uint8_t> &stack = *st.frames[(size_t)k];
        uint64_t top = stack_top(k);
        if (a >= top - stack.size() && a + n <= top)
            return stack.data() + (a - (top - stack.size()));
    }
    st.fault = "address outside the model's memory";
    return nullptr;
}

uint64_t rd(const uint8_t *m, int n)
{
    uint64_t v = 0;
    memcpy(&v, m, (size_t)n);  // little-endian hosts only
    return v;
}

void wr(uint8_t *m, int n, uint64_t v)
{
    memcpy(m, &v, (size_t)n);
}

int width_of(uint8_t code)
{
    static const int w[] = {4, 2, 1, 8};
    return w[(code >> 3) & 3];
}

uint64_t ref_body(ref_state &st, size_t entry, const uint64_t a[5], int depth);

uint64_t ref_run(ref_state &st, size_t entry, const uint64_t a[5], int depth)
{
    if (depth > 8) {
        st.fault = "calls too deep";
        return 0;
    }
    std::vector<uint8_t> stack(512, 0);
    st.frames.resize((size_t)depth);
    st.frames.push_back(&stack);
    uint64_t r0 = ref_body(st, entry, a, depth);
    st.frames.pop_back();
    return r0;
}

uint64_t ref_body(ref_state &st, size_t entry, const uint64_t a[5], int depth)
{
    const std::vector<bpf_insn> &p = *st.p;
    uint64_t reg[11] = {0, a[0], a[1], a[2], a[3], a[4], 0, 0, 0, 0, stack_top(depth)};
    size_t pc = entry;
    for (int steps = 0; steps < 100000 && st.fault.empty(); steps++) {
        if (pc >= p.size()) {
            st.fault = "ran off the code";
            return 0;
        }
        const bpf_insn in = p[pc];
        uint8_t cls = BPF_CLASS(in.code), op = BPF_OPF(in.code);
        uint64_t &d = reg[in.dst_reg & 0xF];
        uint64_t s = reg[in.src_reg & 0xF];
        bool x = BPF_SRCF(in.code) == BPF_X;
        uint64_t k = (uint64_t)(int64_t)in.imm;
        if (cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64) {
            bool is64 = cls == BPF_CLS_ALU64;
            if (op == BPF_END) {
                d = BPFT_RefEnd(in.code, in.imm, d);
            } else if (!BPFT_RefAluOff(is64, op, in.off, d, x ? s : (is64 ? k : (uint32_t)in.imm), &d)) {
                st.fault = "no model of an ALU offset";
                return 0;
            }
            pc++;
            continue;
        }
        if (cls == BPF_CLS_JMP || cls == BPF_CLS_JMP32) {
            if (in.code == BPF_OP_EXIT)
                return reg[0];
            if (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL) {
                reg[0] = ref_run(st, (size_t)((int64_t)pc + 1 + in.imm), &reg[1], depth + 1);
                pc++;
                continue;
            }
            if (in.code == BPF_OP_CALL) {
                reg[0] = BPFT_HelperResult((uint32_t)in.imm, reg[1], reg[2], reg[3], reg[4], reg[5]);
                pc++;
                continue;
            }
            if (in.code == BPF_OP_CALLX) {
                uint64_t t = reg[in.dst_reg];
                reg[0] = ref_run(st, (size_t)((t - kCodeBase) / 8), &reg[1], depth + 1);
                pc++;
                continue;
            }
            bool taken = op == BPF_JA ? true : BPFT_RefJmp(cls == BPF_CLS_JMP, op, d, x ? s : k);
            pc += taken ? 1 + in.off : 1;
            continue;
        }
        if (in.code == BPF_OP_LD_IMM64) {
            d = in.src_reg == BPF_LD_SRC_FUNC
                    ? kCodeBase + (uint64_t)(int64_t)in.imm
                    : ((uint64_t)(uint32_t)in.imm | (uint64_t)(uint32_t)p[pc + 1].imm << 32);
            pc += 2;
            continue;
        }
        int w = width_of(in.code);
        if (cls == BPF_CLS_LDX) {
            uint8_t *m = ref_at(st, depth, s + (uint64_t)(int64_t)in.off, w);
            if (m)
                d = rd(m, w);
        } else if (cls == BPF_CLS_ST || (cls == BPF_CLS_STX && BPF_MODE(in.code) != BPF_MODE_ATOMIC)) {
            uint8_t *m = ref_at(st, depth, d + (uint64_t)(int64_t)in.off, w);
            if (m)
                wr(m, w, cls == BPF_CLS_ST ? k : s);
        } else if (in.code == BPF_OP_ATOMIC_W || in.code == BPF_OP_ATOMIC_DW) {
            bool is64 = in.code == BPF_OP_ATOMIC_DW;
            uint8_t *m = ref_at(st, depth, d + (uint64_t)(int64_t)in.off, w);
            if (!m)
                return 0;
            uint64_t old = rd(m, w), &src = reg[in.src_reg];
            int32_t aop = in.imm;
            if (aop == BPF_A_XCHG) {
                wr(m, w, src);
                src = old;
            } else if (aop == BPF_A_CMPXCHG) {
                if (old == (is64 ? reg[0] : (uint32_t)reg[0]))
                    wr(m, w, src);
                reg[0] = old;
            } else {
                uint8_t alu = (aop & ~BPF_A_FETCH) == BPF_A_ADD ? BPF_ADD
                              : (aop & ~BPF_A_FETCH) == BPF_A_OR ? BPF_OR
                              : (aop & ~BPF_A_FETCH) == BPF_A_AND ? BPF_AND : BPF_XOR;
                wr(m, w, BPFT_RefAlu(is64, alu, old, src));
                if (aop & BPF_A_FETCH)
                    src = old;
            }
        } else {
            st.fault = "instruction outside the model";
            return 0;
        }
        pc++;
    }
    if (st.fault.empty())
        st.fault = "no exit";
    return 0;
}

// ---- the engines ----

struct outcome {
    bool refused = false;
    std::string why;
    uint64_t r0 = 0;
    std::vector<uint8_t> mem;
};

// One engine's run of the program on a copy of its memory.
outcome run_here(zt_engine e, uint8_t flags, const gen_prog &gp, const std::vector<uint8_t> &mem0)
{
    outcome o;
    o.mem = mem0;
    zt_ran ran = zt_run_here(e, gp.insns, flags, o.mem.data(), o.mem.size());
    o.refused = !ran.ok;
    o.why = ran.why;
    o.r0 = ran.r0;
    return o;
}

outcome run_interp(const gen_prog &gp, const std::vector<uint8_t> &mem0)
{
    return run_here(ZT_INTERP, VM_F_BOUNDS | VM_F_STACK, gp, mem0);
}

outcome run_native(const gen_prog &gp, const std::vector<uint8_t> &mem0)
{
    return run_here(ZT_NATIVE, gp.jit_flags, gp, mem0);
}

// ---- the kernel ----

// The program as an XDP program: the memory is the packet, 8 bytes longer,
// into whose last 8 bytes R0 of the main function goes.
std::vector<bpf_insn> kernel_wrap(const gen_prog &gp)
{
    std::vector<bpf_insn> w = {
        BPF_LDX(BPF_W, 2, 1, 0),                  // data
        BPF_LDX(BPF_W, 3, 1, 4),                  // data_end
        BPF_MOV64_X(4, 2),
        BPF_ALU64_K(BPF_ADD, 4, kMemLen + 8),
        BPF_JMP_X(BPF_JGT, 4, 3, 7),              // a short packet: 0
        BPF_MOV64_X(6, 2),
        BPF_MOV64_X(1, 2),
        BPF_MOV64_K(2, kMemLen),
        BPF_CALL_FUNC(5),                         // the main function
        BPF_STX(BPF_DW, 6, 0, kMemLen),
        BPF_MOV64_K(0, 2),                        // XDP_PASS
        BPF_EXIT(),
        BPF_MOV64_K(0, 0),
        BPF_EXIT(),
    };
    w.insert(w.end(), gp.insns.begin(), gp.insns.end());
    return w;
}

outcome run_kernel(const gen_prog &gp, const std::vector<uint8_t> &mem0, bool *verified)
{
    outcome o;
    std::vector<bpf_insn> w = kernel_wrap(gp);
    std::vector<unsigned char> packet(mem0.begin(), mem0.end());
    packet.resize(mem0.size() + 8, 0);
    unsigned ret = 0;
    int r = zt_bpf_xdp_run(w.data(), (unsigned)w.size(), &packet, &ret, &o.why);
    *verified = r != -1;
    if (r != 0) {
        o.refused = true;
        return o;
    }
    if (ret != 2 || packet.size() != mem0.size() + 8) {
        o.refused = true;
        o.why = "the wrapper did not run to its end (XDP result " + std::to_string(ret) + ")";
        return o;
    }
    o.mem.assign(packet.begin(), packet.begin() + (long)mem0.size());
    memcpy(&o.r0, packet.data() + mem0.size(), 8);
    return o;
}

// ---- crashes name the program ----

char g_crash_note[512];

void on_crash(int sig)
{
    ssize_t n = write(2, g_crash_note, strlen(g_crash_note));
    (void)n;
    signal(sig, SIG_DFL);
    raise(sig);
}

uint64_t env_u64(const char *name, uint64_t def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    return strtoull(v, nullptr, 0);
}

std::string hex_prog(const std::vector<bpf_insn> &p)
{
    std::string s;
    char buf[40];
    for (size_t i = 0; i < p.size(); i++) {
        snprintf(buf, sizeof buf, "%3zu: %02x %x %x %6d %d\n", i, p[i].code, p[i].dst_reg, p[i].src_reg, p[i].off,
                 p[i].imm);
        s += buf;
    }
    return s;
}

}  // namespace

TEST(RandomPrograms, EveryEngineGivesTheModelsResultOrRefuses)
{
    const uint64_t seed = env_u64("ZAV_RANDOM_SEED", kDefaultSeed);
    const uint32_t count = (uint32_t)env_u64("ZAV_RANDOM_PROGS", kDefaultProgs);
    const bool unaligned = env_u64("ZAV_RANDOM_UNALIGNED", 1) != 0;
    for (uint32_t id : {5u, 1000052u, 2000003u})
        ASSERT_EQ(yav_set_helper(id, (yav_helper_fn)(uintptr_t)BPFT_HelperAddr(id, 0)), 0) << id;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        signal(sig, on_crash);

    struct engine {
        const char *name;
        outcome (*run)(const gen_prog &, const std::vector<uint8_t> &);
        uint32_t refused, wrong;
        std::map<std::string, uint32_t> reasons, failed_with;
    } engines[] = {{"interpreter", run_interp, 0, 0, {}, {}}, {ZQ_ARCH_NAME " back end", run_native, 0, 0, {}, {}}};

    // The kernel runs the programs made for it, where bpf(2) is at hand.
    const std::string no_kernel = zt_bpf_unavailable();
    uint32_t k_tried = 0, k_refused = 0, k_wrong = 0;
    std::map<std::string, uint32_t> k_reasons;

    auto t0 = std::chrono::steady_clock::now();
    uint32_t shown = 0, core = 0, ptr_calls = 0, stack_loops = 0, for_kernel = 0;
    uint64_t insns = 0;
    for (uint32_t n = 0; n < count; n++) {
        uint64_t ps = mix(seed, n);
        gen_prog gp = generate(ps, unaligned);
        insns += gp.insns.size();
        core += !gp.may_refuse;
        ptr_calls += gp.ptr_calls;
        stack_loops += gp.stack_loops;
        for_kernel += gp.kernel;
        rng mr{mix(ps, 1)};
        std::vector<uint8_t> mem0(kMemLen);
        for (auto &b : mem0)
            b = (uint8_t)mr.next();

        ref_state ref{&gp.insns, mem0, "", {}};
        uint64_t a[5] = {kMemBase, kMemLen, 0, 0, 0};
        uint64_t want = ref_run(ref, 0, a, 0);
        ASSERT_EQ(ref.fault, "") << "seed " << seed << " program " << n << ": the generator made a program "
                                 << "the model cannot run\n" << hex_prog(gp.insns);

        std::string held;
        for (auto &t : gp.tags)
            held += (held.empty() ? "" : ", ") + t;
        for (auto &e : engines) {
            snprintf(g_crash_note, sizeof g_crash_note,
                     "\n*** %s crashed on seed 0x%" PRIx64 " program %u (ZAV_RANDOM_SEED=0x%" PRIx64
                     " ZAV_RANDOM_PROGS=%u), holding: %s\n", e.name, seed, n, seed, n + 1,
                     held.empty() ? "nothing unusual" : held.c_str());
            outcome o = e.run(gp, mem0);
            bool bad;
            std::string what;
            if (o.refused) {
                e.refused++;
                e.reasons[o.why.substr(0, o.why.find(" at "))]++;
                bad = !gp.may_refuse;
                what = "refused a program every engine runs: " + o.why;
            } else {
                bad = o.r0 != want || o.mem != ref.mem;
                char buf[128];
                snprintf(buf, sizeof buf, "R0 0x%016" PRIx64 ", the model 0x%016" PRIx64 "%s", o.r0, want,
                         o.mem != ref.mem ? "; the memory differs" : "");
                what = buf;
                if (o.mem != ref.mem) {
                    for (size_t i = 0; i < o.mem.size(); i += 8)
                        if (memcmp(o.mem.data() + i, ref.mem.data() + i, 8)) {
                            snprintf(buf, sizeof buf, "\n  at %zu: 0x%016" PRIx64 ", the model 0x%016" PRIx64, i,
                                     rd(o.mem.data() + i, 8), rd(ref.mem.data() + i, 8));
                            what += buf;
                        }
                }
            }
            if (!bad)
                continue;
            e.wrong++;
            std::string tags;
            for (auto &t : gp.tags)
                tags += (tags.empty() ? "" : ", ") + t;
            e.failed_with[tags.empty() ? "nothing unusual" : tags]++;
            if (shown++ < 8)
                ADD_FAILURE() << e.name << ", seed 0x" << std::hex << seed << " program " << std::dec << n
                              << " (flags 0x" << std::hex << (int)gp.jit_flags << std::dec << "; holds: "
                              << (tags.empty() ? "nothing unusual" : tags) << "): " << what << "\n"
                              << hex_prog(gp.insns);
        }
        if (!gp.kernel || !no_kernel.empty())
            continue;
        k_tried++;
        bool verified = false;
        outcome o = run_kernel(gp, mem0, &verified);
        if (o.refused) {
            if (verified) {
                k_wrong++;
                ADD_FAILURE() << "the kernel could not run program " << n << ": " << o.why;
            } else {
                k_refused++;
                std::string why = o.why;
                for (char &c : why)
                    if (c >= '0' && c <= '9')
                        c = 'N';
                k_reasons[why]++;
            }
        } else if (o.r0 != want || o.mem != ref.mem) {
            k_wrong++;
            if (shown++ < 8)
                ADD_FAILURE() << "the kernel, seed 0x" << std::hex << seed << " program " << std::dec << n
                              << ": R0 0x" << std::hex << o.r0 << ", the model 0x" << want << std::dec
                              << (o.mem != ref.mem ? "; the memory differs" : "") << "\n"
                              << hex_prog(gp.insns);
        }
    }
    g_crash_note[0] = 0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%u programs (%u every engine must run, %" PRIu64 " instructions) from seed 0x%" PRIx64 " in %.2f s\n",
           count, core, insns, seed, secs);
    printf("  %u hand pointers into their stack down calls, %u loop over the stack through a copy of R10, %u are "
           "made for the kernel\n", ptr_calls, stack_loops, for_kernel);
    for (auto &e : engines) {
        printf("  %s: %u refused, %u failed\n", e.name, e.refused, e.wrong);
        for (auto &kv : e.reasons)
            printf("    %5u refused: %s\n", kv.second, kv.first.c_str());
        for (auto &kv : e.failed_with)
            printf("    %5u failed, holding: %s\n", kv.second, kv.first.c_str());
        EXPECT_EQ(e.wrong, 0u) << e.name;
    }
    // The programs must mostly be ones every engine runs, or the test shows
    // little.
    EXPECT_GT(core, count / 3);
    EXPECT_GT(ptr_calls, count / 10);
    EXPECT_GT(stack_loops, count / 10);
    if (!no_kernel.empty()) {
        printf("  the kernel: not compared: %s\n", no_kernel.c_str());
        return;
    }
    printf("  the kernel: %u tried, %u refused by its verifier, %u failed\n", k_tried, k_refused, k_wrong);
    for (auto &kv : k_reasons)
        printf("    %5u refused: %s\n", kv.second, kv.first.c_str());
    EXPECT_EQ(k_wrong, 0u) << "the kernel";
    // With almost every program refused the comparison would show nothing.
    EXPECT_GE(k_tried - k_refused, k_tried / 4) << "the kernel accepted too few programs";
}
