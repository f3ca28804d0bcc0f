/*
 * Builds a table of BPF test programs, each paired with the R0 value it must return, and supplies
 * what is needed to compile, load and run them. Expected values come from reference functions that
 * model BPF arithmetic, compare, sign-extension and byte-swap rules, or from constants traced by
 * hand. BPFT_Table fills the table once from the per-category builders. BPFT_TestCtx sets up
 * static helper, map and global-data tables on its first call and resets the map and data contents
 * on every call. BPFT_Compile splits the instructions into function records and runs VIMBO_Jit
 * with BPFT_HelperAddr, then BPFT_Place copies the machine code into executable pages with the
 * context address just before it, and BPFT_Call or BPFT_CallStatus runs it.
 */
#include "tests/support/bpf_progs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"
#include "engines/bpf_helper_utl.h"

static const char ZQ_MOD[] = "bpf_progs";

// ---- reference semantics for the expected values ----

static uint64_t bswap_n(uint64_t v, int width)
{
    // Reverses the low width/8 bytes and drops any bits above width: byte i moves to byte
    // width/8-1-i. For width 16 and v 0xABCD, byte 0 (0xCD) moves up 8 bits and byte 1 (0xAB)
    // moves down, giving 0xCDAB.
    uint64_t r = 0;
    for (int i = 0; i < width / 8; i++)
        r |= ((v >> (8 * i)) & 0xFF) << (width - 8 - 8 * i);
    return r;
}

// dst op src with BPF semantics (shift counts modulo the width, division by
// zero 0, modulo by zero leaves dst).
uint64_t BPFT_RefAlu(bool is64, uint8_t op, uint64_t dst, uint64_t src)
{
    // The 32-bit path truncates both operands and the result, so the 64-bit return value always
    // has its upper half clear. For example, a 32-bit ADD of 0xFFFFFFFF and 1 gives 0.
    if (!is64) {
        uint32_t a = (uint32_t)dst, b = (uint32_t)src;
        switch (op) {
        case BPF_ADD: return (uint32_t)(a + b);
        case BPF_SUB: return (uint32_t)(a - b);
        case BPF_MUL: return (uint32_t)(a * b);
        case BPF_DIV: return b ? a / b : 0;
        case BPF_OR: return a | b;
        case BPF_AND: return a & b;
        // Masking the count to 5 bits means a count of 32 shifts by 0 and returns a unchanged. The
        // test immediates 31, 32, 63, 64 and 65 hit these edges.
        case BPF_LSH: return (uint32_t)(a << (b & 31));
        case BPF_RSH: return a >> (b & 31);
        // A zero divisor returns only the low half of dst. A 32-bit MOD of 0x500000077 by 0 gives
        // 0x77, which the mod32_by_zero_reg case checks.
        case BPF_MOD: return b ? a % b : a;
        case BPF_XOR: return a ^ b;
        case BPF_MOV: return b;
        // The shift works on the signed 32-bit view, so bit 31 is copied into the vacated bits
        // before the result is truncated back to 32 bits.
        case BPF_ARSH: return (uint32_t)((int32_t)a >> (b & 31));
        case BPF_NEG: return (uint32_t)(0u - a);
        }
        // Any op not listed, including NEG's unused src, falls through: NEG ignores src, and
        // unknown ops give 0.
        return 0;
    }
    // The 64-bit path follows the same rules on full words, with shift counts masked to 6 bits.
    switch (op) {
    case BPF_ADD: return dst + src;
    case BPF_SUB: return dst - src;
    case BPF_MUL: return dst * src;
    case BPF_DIV: return src ? dst / src : 0;
    case BPF_OR: return dst | src;
    case BPF_AND: return dst & src;
    case BPF_LSH: return dst << (src & 63);
    case BPF_RSH: return dst >> (src & 63);
    case BPF_MOD: return src ? dst % src : dst;
    case BPF_XOR: return dst ^ src;
    case BPF_MOV: return src;
    case BPF_ARSH: return (uint64_t)((int64_t)dst >> (src & 63));
    case BPF_NEG: return 0 - dst;
    }
    return 0;
}

// Unsigned compares use the operands as given; signed compares use a separate signed view. In
// 32-bit mode both views come from the low half only, so 0xFFFFFFFF80000000 becomes 0x80000000
// unsigned and -2^31 signed. An op not in the list, such as JA, returns false.
bool BPFT_RefJmp(bool is64, uint8_t op, uint64_t a, uint64_t b)
{
    if (!is64) {
        a = (uint32_t)a;
        b = (uint32_t)b;
    }
    int64_t sa = is64 ? (int64_t)a : (int64_t)(int32_t)a;
    int64_t sb = is64 ? (int64_t)b : (int64_t)(int32_t)b;
    switch (op) {
    case BPF_JEQ: return a == b;
    case BPF_JGT: return a > b;
    case BPF_JGE: return a >= b;
    case BPF_JSET: return (a & b) != 0;
    case BPF_JNE: return a != b;
    case BPF_JSGT: return sa > sb;
    case BPF_JSGE: return sa >= sb;
    case BPF_JLT: return a < b;
    case BPF_JLE: return a <= b;
    case BPF_JSLT: return sa < sb;
    case BPF_JSLE: return sa <= sb;
    }
    return false;
}

// Models the ALU variants selected by a nonzero offset field. Offset 0 is the plain operation.
// Offset 1 on DIV or MOD means signed division. Offset 8 or 16 on MOV is a sign-extending move,
// and offset 32 is too, but only in 64-bit mode. Any other combination returns false and leaves
// *out unwritten.
bool BPFT_RefAluOff(bool is64, uint8_t op, int16_t off, uint64_t dst, uint64_t src, uint64_t *out)
{
    if (off == 0) {
        *out = BPFT_RefAlu(is64, op, dst, src);
        return true;
    }
    // A divisor of -1 is handled apart from the division operator so that the most negative
    // dividend never overflows. DIV returns the wrapped negation, so INT_MIN stays INT_MIN, and
    // MOD returns 0. A zero divisor gives 0 for DIV and the dividend for MOD.
    if ((op == BPF_DIV || op == BPF_MOD) && off == 1) {
        if (!is64) {
            int32_t a = (int32_t)(uint32_t)dst, b = (int32_t)(uint32_t)src;
            if (b == 0)
                *out = op == BPF_DIV ? 0 : (uint32_t)a;
            else if (b == -1)
                *out = op == BPF_DIV ? (uint32_t)(0u - (uint32_t)a) : 0;
            else
                *out = (uint32_t)(op == BPF_DIV ? a / b : a % b);
            return true;
        }
        // The 64-bit signed form applies the same zero and -1 rules to full words. In the
        // zero-divisor MOD case it returns dst unchanged.
        int64_t a = (int64_t)dst, b = (int64_t)src;
        if (b == 0)
            *out = op == BPF_DIV ? 0 : dst;
        else if (b == -1)
            *out = op == BPF_DIV ? 0 - dst : 0;
        else
            *out = (uint64_t)(op == BPF_DIV ? a / b : a % b);
        return true;
    }
    // The low 8, 16 or 32 bits of src are sign-extended. In 32-bit mode the result is cut back to
    // 32 bits: for src 0x80 with offset 8, the 64-bit result is 0xFFFFFFFFFFFFFF80 and the 32-bit
    // result is 0xFFFFFFFF80 cut to 0xFFFFFF80.
    if (op == BPF_MOV && (off == 8 || off == 16 || (is64 && off == 32))) {
        int64_t v = off == 8 ? (int64_t)(int8_t)src : off == 16 ? (int64_t)(int16_t)src : (int64_t)(int32_t)src;
        *out = is64 ? (uint64_t)v : (uint32_t)v;
        return true;
    }
    return false;
}

// Any width other than 16, 32 or 64 returns v untouched. Otherwise the value is first cut to the
// width. The width 64 case is taken apart because shifting 1ull by 64 is undefined. Example: v
// 0x0123456789ABCDEF with width 16 keeps 0xCDEF, which stays as is for LE and becomes 0xEFCD for
// any other code.
uint64_t BPFT_RefEnd(uint8_t code, int32_t imm, uint64_t v)
{
    if (imm != 16 && imm != 32 && imm != 64)
        return v;
    uint64_t low = imm == 64 ? v : v & ((1ull << imm) - 1);
    return code == BPF_OP_LE ? low : bswap_n(low, imm);
}

// Gives the short name used in case names, or "?" for an op it does not know.
static const char *op_name(uint8_t op)
{
    switch (op) {
    case BPF_ADD: return "add";
    case BPF_SUB: return "sub";
    case BPF_MUL: return "mul";
    case BPF_DIV: return "div";
    case BPF_OR: return "or";
    case BPF_AND: return "and";
    case BPF_LSH: return "lsh";
    case BPF_RSH: return "rsh";
    case BPF_NEG: return "neg";
    case BPF_MOD: return "mod";
    case BPF_XOR: return "xor";
    case BPF_MOV: return "mov";
    case BPF_ARSH: return "arsh";
    default: return "?";
    }
}

// Jump-op counterpart of op_name, also used only to build case names.
static const char *jmp_name(uint8_t op)
{
    switch (op) {
    case BPF_JEQ: return "jeq";
    case BPF_JGT: return "jgt";
    case BPF_JGE: return "jge";
    case BPF_JSET: return "jset";
    case BPF_JNE: return "jne";
    case BPF_JSGT: return "jsgt";
    case BPF_JSGE: return "jsge";
    case BPF_JLT: return "jlt";
    case BPF_JLE: return "jle";
    case BPF_JSLT: return "jslt";
    case BPF_JSLE: return "jsle";
    default: return "?";
    }
}

// Gives lowercase hex without a prefix, so 4096 becomes "1000", which keeps generated case names
// short and unique.
static std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
    return b;
}

// The brace initializer must follow the member order of bpf_prog_case: name, instructions, memory,
// expected R0, flags. By default a case has no memory and runs with BPFT_F_CTX.
static void add(std::vector<bpf_prog_case> &t, std::string name, std::vector<bpf_insn> insns, uint64_t r0,
                std::vector<uint8_t> mem = {}, uint8_t flags = BPFT_F_CTX)
{
    t.push_back({std::move(name), std::move(insns), std::move(mem), r0, flags});
}

// Reads bytes little-endian starting at at. The caller keeps at + bytes within the vector.
static uint64_t rd_le(const std::vector<uint8_t> &m, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)m[at + i] << (8 * i);
    return v;
}

// Writes the low bytes of v little-endian, which mirrors rd_le, so a store followed by a read of
// the same width gives back the truncated value.
static void wr_le(std::vector<uint8_t> &m, size_t at, int bytes, uint64_t v)
{
    for (int i = 0; i < bytes; i++)
        m[at + i] = (uint8_t)(v >> (8 * i));
}

// Byte i is (i*7+3) mod 256, giving 3, 10, 17 and so on. Neighbouring bytes differ, so a load at
// the wrong offset or of the wrong width returns a different value.
static std::vector<uint8_t> pattern_mem(size_t n)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = (uint8_t)(i * 7 + 3);
    return m;
}

// ---- the table ----

static void alu_cases(std::vector<bpf_prog_case> &t)
{
    // NEG is left out here because it has no source operand. It gets its own case after the loops.
    static const uint8_t ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
                                  BPF_RSH, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
    // Includes the shift-count edges (31 to 65), the values 4095 and 4096 on either side of 4096,
    // -1, and INT32_MIN, which is the sign bit alone.
    static const int32_t kimms[] = {0, 4095, 4096, -1, INT32_MIN, 5, 31, 32, 63, 64, 65};
    // 0x100000007 has a low half of 7, so a 32-bit operation sees 7 while a 64-bit one sees the
    // whole value.
    static const uint64_t xvals[] = {0, 4095, 4096, ~0ull, 0x80000000ull, 0x100000007ull, 31, 32, 63, 64, 65};
    static const uint64_t avals[] = {0xFEDCBA9876543210ull, 0x1234ull};
    for (int w = 0; w < 2; w++) {
        bool is64 = w == 1;
        const char *wn = is64 ? "alu64" : "alu32";
        for (uint8_t op : ops) {
            for (size_t ai = 0; ai < 2; ai++) {
                uint64_t a = avals[ai];
                for (int32_t k : kimms) {
                    // The immediate is sign-extended for 64-bit operations and taken as its 32
                    // bits for 32-bit ones, mirroring the encoding: k = -1 gives
                    // 0xFFFFFFFFFFFFFFFF or 0xFFFFFFFF.
                    uint64_t src = is64 ? (uint64_t)(int64_t)k : (uint64_t)(uint32_t)k;
                    // The destination is R0, so the program returns the result directly. A name
                    // looks like "alu64_add_k_ffffffff_a0".
                    bpf_insn alu = is64 ? BPF_ALU64_K(op, 0, k) : BPF_ALU32_K(op, 0, k);
                    add(t, std::string(wn) + "_" + op_name(op) + "_k_" + hex((uint32_t)k) + "_a" + std::to_string(ai),
                        {BPF_LD64(0, a), alu, BPF_EXIT()}, BPFT_RefAlu(is64, op, a, src));
                }
                for (uint64_t b : xvals) {
                    // Register-source form: the source value is loaded into R6 first.
                    bpf_insn alu = is64 ? BPF_ALU64_X(op, 0, 6) : BPF_ALU32_X(op, 0, 6);
                    add(t, std::string(wn) + "_" + op_name(op) + "_x_" + hex(b) + "_a" + std::to_string(ai),
                        {BPF_LD64(0, a), BPF_LD64(6, b), alu, BPF_EXIT()}, BPFT_RefAlu(is64, op, a, b));
                }
            }
        }
        // NEG, and operations between other register pairs (R7 op= R9).
        uint64_t a = 0xFEDCBA9876543210ull;
        add(t, std::string(wn) + "_neg", {BPF_LD64(0, a), is64 ? BPF_ALU64_K(BPF_NEG, 0, 0) : BPF_ALU32_K(BPF_NEG, 0, 0), BPF_EXIT()},
            BPFT_RefAlu(is64, BPF_NEG, a, 0));
        // Runs every op again between R7 and R9 and copies the result to R0, so register pairs
        // other than R0/R6 are covered. In 32-bit mode the source 0x1000000003 counts as 3.
        for (uint8_t op : ops) {
            bpf_insn alu = is64 ? BPF_ALU64_X(op, 7, 9) : BPF_ALU32_X(op, 7, 9);
            add(t, std::string(wn) + "_" + op_name(op) + "_r7_r9",
                {BPF_LD64(7, 0x0123456789ABCDEFull), BPF_LD64(9, 0x1000000003ull), alu, BPF_MOV64_X(0, 7), BPF_EXIT()},
                BPFT_RefAlu(is64, op, 0x0123456789ABCDEFull, 0x1000000003ull));
        }
    }
    // MOV K: 32-bit clears the upper half, 64-bit sign-extends.
    add(t, "mov32_k_neg1", {BPF_LD64(0, ~0ull), BPF_ALU32_K(BPF_MOV, 0, -1), BPF_EXIT()}, 0xFFFFFFFFull);
    // A 64-bit MOV of an immediate sign-extends it, so -3 comes back as 0xFFFFFFFFFFFFFFFD.
    add(t, "mov64_k_neg3", {BPF_MOV64_K(0, -3), BPF_EXIT()}, (uint64_t)-3);
    add(t, "mov32_x_clears_upper", {BPF_LD64(6, 0xAAAABBBBCCCCDDDDull), BPF_ALU32_X(BPF_MOV, 0, 6), BPF_EXIT()},
        0xCCCCDDDDull);
    // The 32-bit move with imm 1: a plain move, also when it names two
    // registers.
    add(t, "mov32_x_imm1_other_src",
        {BPF_LD64(2, 0x1111111122222222ull), BPF_LD64(0, ~0ull), BPF_I(BPF_OP_MOV32_X, 0, 2, 0, 1),
         BPF_EXIT()},
        0x22222222ull);
    // Source and destination are both R0, yet the upper half must still be cleared.
    add(t, "mov32_x_imm1_same_reg",
        {BPF_LD64(0, 0xAAAABBBBCCCCDDDDull), BPF_I(BPF_OP_MOV32_X, 0, 0, 0, 1), BPF_EXIT()}, 0xCCCCDDDDull);
    // Adding zero in 32 bits is not a no-op: it clears the upper half of ~0.
    add(t, "add32_k0_clears_upper", {BPF_LD64(0, ~0ull), BPF_ALU32_K(BPF_ADD, 0, 0), BPF_EXIT()}, 0xFFFFFFFFull);
    // Division and modulo by a register holding zero.
    add(t, "div64_by_zero_reg", {BPF_LD64(0, 77), BPF_MOV64_K(6, 0), BPF_ALU64_X(BPF_DIV, 0, 6), BPF_EXIT()}, 0);
    // MOD by a zero register leaves the dividend, 77. The DIV case just above gives 0.
    add(t, "mod64_by_zero_reg", {BPF_LD64(0, 77), BPF_MOV64_K(6, 0), BPF_ALU64_X(BPF_MOD, 0, 6), BPF_EXIT()}, 77);
    // 32-bit forms drop the upper half of the dividend as well: 0x500000077 leaves 0x77 for MOD
    // and 0 for DIV.
    add(t, "mod32_by_zero_reg",
        {BPF_LD64(0, 0x500000077ull), BPF_MOV64_K(6, 0), BPF_ALU32_X(BPF_MOD, 0, 6), BPF_EXIT()}, 0x77);
    add(t, "div32_by_zero_reg",
        {BPF_LD64(0, 0x500000077ull), BPF_MOV64_K(6, 0), BPF_ALU32_X(BPF_DIV, 0, 6), BPF_EXIT()}, 0);
    // Constants of every shape through MOV and 64-bit loads.
    static const uint64_t consts[] = {0, 1, 0xFFFF, 0x10000, 0xFFFFFFFF, 0x12345678, 0xFFFFFFFFFFFFFFFDull,
                                      0x8000000000000000ull, 0xFFFF0000FFFF0000ull, 0x0000FFFF0000FFFFull,
                                      0x123456789ABCDEF0ull, 0xFFFFFFFF00000000ull};
    // Each constant goes in through a 64-bit load and must come back bit for bit.
    for (uint64_t c : consts)
        add(t, "ld64_" + hex(c), {BPF_LD64(0, c), BPF_EXIT()}, c);
}

// The expected values are worked out straight from masks and bswap_n rather than through
// BPFT_RefEnd.
static void end_cases(std::vector<bpf_prog_case> &t)
{
    const uint64_t a = 0x0123456789ABCDEFull;
    for (int w : {16, 32, 64}) {
        // Width 64 gets its own mask because 1ull << 64 is undefined. For width 32, LE gives
        // 0x89ABCDEF and BE gives 0xEFCDAB89.
        uint64_t mask = w == 64 ? ~0ull : ((1ull << w) - 1);
        add(t, "end_le" + std::to_string(w), {BPF_LD64(0, a), BPF_I(BPF_OP_LE, 0, 0, 0, w), BPF_EXIT()},
            a & mask);
        add(t, "end_be" + std::to_string(w), {BPF_LD64(0, a), BPF_I(BPF_OP_BE, 0, 0, 0, w), BPF_EXIT()},
            bswap_n(a & mask, w));
    }
}

// Each case loads R0 and then jumps forward 2 when the condition holds. Offsets count from the
// next instruction, so a taken jump skips "R0 = 1; exit" and lands on "R0 = 2; exit". The expected
// value is 2 for taken and 1 for not taken.
static void jmp_cases(std::vector<bpf_prog_case> &t)
{
    static const uint8_t ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                                  BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    static const int32_t kimms[] = {0, 7, 4095, 4096, -1, INT32_MIN};
    // 0xFFFFFFFF80000000 is negative in both widths, and 0x100000007 equals 7 only in 32 bits. So
    // jmp32 JEQ of that value against 7 returns 2, while jmp64 returns 1.
    static const uint64_t avals[] = {0, 7, 4096, ~0ull, 0xFFFFFFFF80000000ull, 0x100000007ull};
    for (int w = 0; w < 2; w++) {
        bool is64 = w == 1;
        const char *wn = is64 ? "jmp64" : "jmp32";
        for (uint8_t op : ops) {
            for (uint64_t a : avals) {
                for (int32_t k : kimms) {
                    // The immediate is widened exactly as in the ALU cases, so -1 compares as all
                    // ones in both widths.
                    uint64_t b = is64 ? (uint64_t)(int64_t)k : (uint64_t)(uint32_t)k;
                    bpf_insn j = is64 ? BPF_JMP_K(op, 0, k, 2) : BPF_JMP32_K(op, 0, k, 2);
                    add(t, std::string(wn) + "_" + jmp_name(op) + "_k_" + hex(a) + "_" + hex((uint32_t)k),
                        {BPF_LD64(0, a), j, BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_MOV64_K(0, 2), BPF_EXIT()},
                        BPFT_RefJmp(is64, op, a, b) ? 2 : 1);
                }
                // Register-form compares try every pair of values, with the second operand in R6.
                for (uint64_t b : avals) {
                    bpf_insn j = is64 ? BPF_JMP_X(op, 0, 6, 2) : BPF_JMP32_X(op, 0, 6, 2);
                    add(t, std::string(wn) + "_" + jmp_name(op) + "_x_" + hex(a) + "_" + hex(b),
                        {BPF_LD64(0, a), BPF_LD64(6, b), j, BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_MOV64_K(0, 2),
                         BPF_EXIT()},
                        BPFT_RefJmp(is64, op, a, b) ? 2 : 1);
                }
            }
        }
    }
    // Backward jumps: sum 10 + 9 + ... + 1, with a conditional and with JA.
    add(t, "loop_backward_jne",
        {BPF_MOV64_K(0, 0), BPF_MOV64_K(6, 10), BPF_ALU64_X(BPF_ADD, 0, 6), BPF_ALU64_K(BPF_SUB, 6, 1),
         BPF_JMP_K(BPF_JNE, 6, 0, -3), BPF_EXIT()},
        55);
    // In the JNE loop, the jump at index 4 with offset -3 goes back to the add at index 2. Here,
    // the JEQ at index 2 with offset 3 leaves for the EXIT at index 6 once R6 reaches 0, and the
    // JA(-4) at index 5 returns to index 2. Both loops sum 10 down to 1, which is 55.
    add(t, "loop_backward_ja",
        {BPF_MOV64_K(0, 0), BPF_MOV64_K(6, 10), BPF_JMP_K(BPF_JEQ, 6, 0, 3), BPF_ALU64_X(BPF_ADD, 0, 6),
         BPF_ALU64_K(BPF_SUB, 6, 1), BPF_JA(-4), BPF_EXIT()},
        55);
    // EXIT before the last instruction.
    add(t, "exit_early", {BPF_MOV64_K(0, 9), BPF_EXIT(), BPF_MOV64_K(0, 1), BPF_EXIT()}, 9);
    // There is no EXIT. The expected 5 requires running past the last instruction to end the
    // function with R0 as it is.
    add(t, "fall_into_exit", {BPF_MOV64_K(0, 4), BPF_ALU64_K(BPF_ADD, 0, 1)}, 5);

    // A long function: jumps at indexes past 32767 and 65535, forward and
    // backward, and a jump over 32767 instructions.
    std::vector<bpf_insn> p;
    // expect adds up only the adds that run. The total is 7231 + 2*25996 + 300 + 7 = 59530.
    uint64_t expect = 0;
    p.push_back(BPF_MOV64_K(0, 0));
    // Offsets count from the next instruction: 1 + 1 + 32767 lands on index 32769, skipping the
    // 32767 adds of 1000 at indexes 2 to 32768.
    p.push_back(BPF_JA(32767));  // over the first block
    for (int i = 0; i < 32767; i++)
        p.push_back(BPF_ALU64_K(BPF_ADD, 0, 1000));
    // Adds of 1 fill indexes 32769 to 39999, which is 7231 of them.
    while (p.size() < 40000) {
        p.push_back(BPF_ALU64_K(BPF_ADD, 0, 1));
        expect += 1;
    }
    // at 40000: skip 3 adds when R0 is not 0
    p.push_back(BPF_JMP_K(BPF_JNE, 0, 0, 3));
    // R0 is 7231 when the JNE at index 40000 runs, so it is taken and skips these three adds at
    // 40001 to 40003.
    for (int i = 0; i < 3; i++)
        p.push_back(BPF_ALU64_K(BPF_ADD, 0, 1000000));
    // Adds of 2 fill indexes 40004 to 65999, which is 25996 of them.
    while (p.size() < 66000) {
        p.push_back(BPF_ALU64_K(BPF_ADD, 0, 2));
        expect += 2;
    }
    // at 66000: a backward loop of three rounds
    p.push_back(BPF_MOV64_K(6, 3));
    // The JMP32 JNE at index 66003 with offset -3 returns to the add at 66001. R6 counts 3, 2, 1,
    // so 100 is added three times and R6 ends at 0.
    p.push_back(BPF_ALU64_K(BPF_ADD, 0, 100));
    p.push_back(BPF_ALU64_K(BPF_SUB, 6, 1));
    p.push_back(BPF_JMP32_K(BPF_JNE, 6, 0, -3));
    expect += 300;
    // a backward jump from far behind 65535 to before it
    p.push_back(BPF_JMP_K(BPF_JGT, 6, 0, 4));  // not taken (R6 is 0)
    // The JGT at 66004 falls through because R6 is 0. R6 is set to 1, and JA(2) at 66006 skips the
    // two EXITs and reaches the add of 7 at 66009. The JEQ there is taken, because R6 is 1, and
    // skips the add of 5000 to end at the final EXIT.
    p.push_back(BPF_MOV64_K(6, 1));
    p.push_back(BPF_JA(2));
    p.push_back(BPF_EXIT());
    p.push_back(BPF_EXIT());
    p.push_back(BPF_ALU64_K(BPF_ADD, 0, 7));  // runs once with R6 = 1
    expect += 7;
    p.push_back(BPF_JMP_K(BPF_JEQ, 6, 1, 1));
    p.push_back(BPF_ALU64_K(BPF_ADD, 0, 5000));
    p.push_back(BPF_EXIT());
    add(t, "long_function_far_jumps", p, expect);
}

// R1 points at the case's memory. The offsets go below and above ±256 and past 4095. With base
// 4400, every access falls between 4143 and 8504, inside the 8704-byte pattern.
static void mem_cases(std::vector<bpf_prog_case> &t)
{
    static const int16_t offs[] = {-257, -256, 255, 256, 4096, 0, -8};
    static const struct {
        uint8_t sz;
        int bytes;
        const char *n;
    } sizes[] = {{BPF_B, 1, "b"}, {BPF_H, 2, "h"}, {BPF_W, 4, "w"}, {BPF_DW, 8, "dw"}};
    const size_t base = 4400;
    // Each store case gets this original pattern as its memory. Its expected value comes from a
    // copy that has the store applied.
    std::vector<uint8_t> mem = pattern_mem(8704);
    for (auto &s : sizes) {
        for (int16_t off : offs) {
            // A negative offset is written with an "m" prefix, so -257 becomes "ldx_b_m257".
            std::string on = off < 0 ? "m" : "";
            on += std::to_string(off < 0 ? -off : off);
            // load
            add(t, std::string("ldx_") + s.n + "_" + on,
                {BPF_MOV64_X(2, 1), BPF_ALU64_K(BPF_ADD, 2, base), BPF_LD64(0, ~0ull), BPF_LDX(s.sz, 0, 2, off),
                 BPF_EXIT()},
                rd_le(mem, base + off, s.bytes), mem);
            // register store, read back as a double word
            std::vector<uint8_t> m2 = mem;
            // The doubleword read-back returns the stored low bytes together with the untouched
            // pattern bytes above them. This shows that a narrow store writes only its own width.
            wr_le(m2, base + off, s.bytes, 0x1122334455667788ull);
            add(t, std::string("stx_") + s.n + "_" + on,
                {BPF_MOV64_X(2, 1), BPF_ALU64_K(BPF_ADD, 2, base), BPF_LD64(3, 0x1122334455667788ull),
                 BPF_STX(s.sz, 2, 3, off), BPF_LDX(BPF_DW, 0, 2, off), BPF_EXIT()},
                rd_le(m2, base + off, 8), mem);
            // immediate stores: -1 (sign-extended for DW) and 0x12345678
            for (int32_t imm : {-1, 0x12345678}) {
                // The immediate is sign-extended to 64 bits before its low bytes are written, so
                // -1 fills all eight bytes only for DW.
                std::vector<uint8_t> m3 = mem;
                wr_le(m3, base + off, s.bytes, (uint64_t)(int64_t)imm);
                add(t, std::string("st_") + s.n + "_" + on + "_" + hex((uint32_t)imm),
                    {BPF_MOV64_X(2, 1), BPF_ALU64_K(BPF_ADD, 2, base), BPF_ST(s.sz, 2, off, imm),
                     BPF_LDX(BPF_DW, 0, 2, off), BPF_EXIT()},
                    rd_le(m3, base + off, 8), mem);
            }
        }
    }
    // R2 holds the memory's length.
    add(t, "r2_is_mem_len", {BPF_MOV64_X(0, 2), BPF_EXIT()}, 64, pattern_mem(64));
    // The BPF stack: stores at R10 - 8 and R10 - 512, loads back.
    add(t, "stack_rw",
        {BPF_LD64(3, 0xA1A2A3A4A5A6A7A8ull), BPF_STX(BPF_DW, 10, 3, -8), BPF_ST(BPF_W, 10, -512, 0x55667788),
         BPF_LDX(BPF_DW, 0, 10, -8), BPF_LDX(BPF_W, 4, 10, -512), BPF_ALU64_X(BPF_XOR, 0, 4), BPF_EXIT()},
        0xA1A2A3A4A5A6A7A8ull ^ 0x55667788ull);
    // A deep stack (above 4095 bytes) built through a register.
    add(t, "stack_deep",
        {BPF_MOV64_X(6, 10), BPF_ALU64_K(BPF_ADD, 6, -8000), BPF_ST(BPF_DW, 6, 0, 0x777), BPF_ST(BPF_DW, 10, -8, 3),
         BPF_LDX(BPF_DW, 0, 6, 0), BPF_LDX(BPF_DW, 4, 10, -8), BPF_ALU64_X(BPF_ADD, 0, 4), BPF_EXIT()},
        0x77a);
    // The stack reached through a copy of R10 that is adjusted later, kept
    // across a division and a call (which use the native stack below it).
    add(t, "stack_copy_adjusted_later",
        {BPF_MOV64_X(6, 10), BPF_MOV64_K(3, 7), BPF_ALU64_K(BPF_ADD, 6, -8), BPF_STX(BPF_DW, 6, 3, 0),
         BPF_ALU64_K(BPF_DIV, 1, 3), BPF_LDX(BPF_DW, 0, 6, 0), BPF_EXIT()},
        7);
    // The call at index 4 with imm 2 enters the callee at index 7. The callee writes its own R10-8
    // and R10-16, so the 7 read back through R6 shows that the caller's frame is kept separate
    // from the callee's.
    add(t, "stack_copy_adjusted_later_call",
        {BPF_MOV64_X(6, 10), BPF_MOV64_K(3, 7), BPF_ALU64_K(BPF_ADD, 6, -8), BPF_STX(BPF_DW, 6, 3, 0),
         BPF_CALL_FUNC(2), BPF_LDX(BPF_DW, 0, 6, 0), BPF_EXIT(),
         // callee: fills its own stack
         BPF_ST(BPF_DW, 10, -8, 99), BPF_ST(BPF_DW, 10, -16, 98), BPF_MOV64_K(0, 0), BPF_EXIT()},
        7);
}

// Function calls count their offset from the next instruction, the same rule BPFT_SplitFuncs
// applies. In call_backward, main's call at 1 goes to g at 7, and g's call at 7 with -4 goes to f
// at 4, giving (4+1)*3+1000 = 1015. The recursive cases call back to index 3, computing 10! =
// 3628800 and a sum of 1 to 20 of 210, the latter with n kept at R10-16 in each frame.
static void call_cases(std::vector<bpf_prog_case> &t)
{
    // forward: main calls f(5) = 2 * 5, adds 100
    add(t, "call_forward",
        {BPF_MOV64_K(1, 5), BPF_CALL_FUNC(2), BPF_ALU64_K(BPF_ADD, 0, 100), BPF_EXIT(), BPF_MOV64_X(0, 1),
         BPF_ALU64_K(BPF_MUL, 0, 2), BPF_EXIT()},
        110);
    // backward: main -> g (forward), g -> f (backward); f(x) = x + 1, g(x) = f(x) * 3
    add(t, "call_backward",
        {BPF_MOV64_K(1, 4), BPF_CALL_FUNC(5), BPF_ALU64_K(BPF_ADD, 0, 1000), BPF_EXIT(),
         /* f */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
         /* g */ BPF_CALL_FUNC(-4), BPF_ALU64_K(BPF_MUL, 0, 3), BPF_EXIT()},
        1015);
    // recursive factorial, R6 kept across the call
    add(t, "call_recursive_fact",
        {BPF_MOV64_K(1, 10), BPF_CALL_FUNC(1), BPF_EXIT(),
         /* fact */ BPF_JMP_K(BPF_JNE, 1, 0, 2), BPF_MOV64_K(0, 1), BPF_EXIT(), BPF_MOV64_X(6, 1),
         BPF_ALU64_K(BPF_SUB, 1, 1), BPF_CALL_FUNC(-6), BPF_ALU64_X(BPF_MUL, 0, 6), BPF_EXIT()},
        3628800);
    // recursion with a stack slot per frame: sum(n) keeps n on its stack
    add(t, "call_recursive_stack",
        {BPF_MOV64_K(1, 20), BPF_CALL_FUNC(1), BPF_EXIT(),
         /* sum */ BPF_STX(BPF_DW, 10, 1, -16), BPF_MOV64_K(0, 0), BPF_JMP_K(BPF_JEQ, 1, 0, 4),
         BPF_ALU64_K(BPF_SUB, 1, 1), BPF_CALL_FUNC(-5), BPF_LDX(BPF_DW, 2, 10, -16),
         BPF_ALU64_X(BPF_ADD, 0, 2), BPF_EXIT()},
        210);
    // R6 to R9 of the caller survive a callee that uses them
    add(t, "call_keeps_r6_r9",
        {BPF_MOV64_K(6, 1), BPF_MOV64_K(7, 2), BPF_MOV64_K(8, 3), BPF_MOV64_K(9, 4), BPF_CALL_FUNC(7),
         BPF_ALU64_X(BPF_ADD, 0, 6), BPF_ALU64_X(BPF_ADD, 0, 7), BPF_ALU64_K(BPF_MUL, 8, 10), BPF_ALU64_X(BPF_ADD, 0, 8),
         BPF_ALU64_K(BPF_MUL, 9, 100), BPF_ALU64_X(BPF_ADD, 0, 9), BPF_EXIT(),
         /* clobber */ BPF_MOV64_K(6, 1000), BPF_MOV64_K(7, 1000), BPF_MOV64_K(8, 1000), BPF_MOV64_K(9, 1000),
         BPF_MOV64_K(0, 10000), BPF_EXIT()},
        10000 + 1 + 2 + 30 + 400);
    // CALLX through a function address (source 4), register in dst and in imm
    add(t, "callx_dst",
        {BPF_LD64_SRC(2, 4, 6 * 8, 0), BPF_MOV64_K(1, 6), BPF_CALLX(2), BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(),
         /* f at 6 */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_MUL, 0, 7), BPF_EXIT()},
        43);
    // The function address takes up two slots, at 0 and 1. Its immediate 7*8 is a byte offset,
    // which names instruction 7. The callee register is given in imm, not dst, and f(3) = 15 plus
    // 1 gives 16. The EXIT at index 6 is padding.
    add(t, "callx_imm_reg",
        {BPF_LD64_SRC(7, 4, 7 * 8, 0), BPF_MOV64_K(1, 3), BPF_I(BPF_OP_CALLX, 0, 0, 0, 7),
         BPF_ALU64_K(BPF_ADD, 0, 1), BPF_EXIT(), BPF_EXIT(),
         /* f at 7 */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_MUL, 0, 5), BPF_EXIT()},
        16);
    // The target is held in R0, which is also the result register: f(2) = 2 + 40 = 42. In
    // func_addr_twice, f at 9 shifts left by 3 twice, so 1 becomes 8 and then 64.
    add(t, "callx_r0",
        {BPF_LD64_SRC(0, 4, 5 * 8, 0), BPF_MOV64_K(1, 2), BPF_CALLX(0), BPF_EXIT(),
         /* f at 5 */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_ADD, 0, 40), BPF_EXIT()},
        42);
    // a function address is the function's own entry: call it twice
    add(t, "func_addr_twice",
        {BPF_LD64_SRC(6, 4, 9 * 8, 0), BPF_MOV64_K(1, 1), BPF_CALLX(6), BPF_MOV64_X(1, 0), BPF_CALLX(6),
         BPF_EXIT(), BPF_EXIT(), BPF_EXIT(),
         /* f at 9 */ BPF_MOV64_X(0, 1), BPF_ALU64_K(BPF_LSH, 0, 3), BPF_EXIT()},
        64);
}

static void helper_cases(std::vector<bpf_prog_case> &t)
{
    // Each id has a helper set up in both BPFT_TestCtx and BPFT_HelperAddr. 1000052, 2000003 and
    // 3000002 are entry 52 of the system table, entry 3 of the user table and entry 2 of the
    // program table.
    static const uint32_t ids[] = {5, 40, 1000052, 2000003, 3000002};
    for (uint32_t id : ids) {
        // Every helper runs under both flag sets. The JIT_F_CTX_DATA variant is named "_mode0".
        for (uint8_t flags : {BPFT_F_CTX, JIT_F_CTX_DATA}) {
            // R5 holds a value wider than 32 bits so that full-width argument passing is checked.
            // R6 = 66 is added after the call, so R6 must survive it. For id 5 the helper returns
            // 0x3C00000069, and the case expects that plus 66.
            add(t, "helper_" + std::to_string(id) + (flags == JIT_F_CTX_DATA ? "_mode0" : "_mode1"),
                {BPF_MOV64_K(1, 1), BPF_MOV64_K(2, 2), BPF_MOV64_K(3, 3), BPF_MOV64_K(4, 4), BPF_LD64(5, 0x500000005ull),
                 BPF_MOV64_K(6, 66), BPF_CALL_HELPER(id), BPF_ALU64_X(BPF_ADD, 0, 6), BPF_EXIT()},
                BPFT_HelperResult(id, 1, 2, 3, 4, 0x500000005ull) + 66, {}, flags);
        }
    }
    // helpers 1..3 with the context's map lookup of R1 (flags bit 4 clear):
    // the helper receives map 2 and returns its first word plus R2
    add(t, "helper_map_lookup", {BPF_MOV64_K(1, 2), BPF_MOV64_K(2, 9), BPF_CALL_HELPER(1), BPF_EXIT()},
        0x3333000033330000ull + 9, {}, BPFT_HELPER_MODE_CTX);
    // With BPFT_F_CTX, R1 = 2 reaches h_1 as a plain number that matches no map address, so h_1
    // returns the generic result for id 1.
    add(t, "helper_no_map_lookup",
        {BPF_MOV64_K(1, 2), BPF_MOV64_K(2, 9), BPF_MOV64_K(3, 0), BPF_MOV64_K(4, 0), BPF_MOV64_K(5, 0),
         BPF_CALL_HELPER(1), BPF_EXIT()},
        BPFT_HelperResult(1, 2, 9, 0, 0, 0), {}, BPFT_F_CTX);
    // helper 0 returning 0 ends the function (the unwind test of id 0)
    add(t, "helper0_unwind", {BPF_MOV64_K(1, 0), BPF_CALL_HELPER(0), BPF_MOV64_K(0, 77), BPF_EXIT()}, 0, {}, BPFT_F_CTX);
    // h_0 returns R1. With R1 = 5 the program continues and adds 77, giving 82. In the unwind case
    // R1 is 0 and the expected 0 shows that the MOV of 77 never runs.
    add(t, "helper0_no_unwind", {BPF_MOV64_K(1, 5), BPF_CALL_HELPER(0), BPF_ALU64_K(BPF_ADD, 0, 77), BPF_EXIT()},
        82, {}, BPFT_F_CTX);
}

static void data_cases(std::vector<bpf_prog_case> &t)
{
    // maps through the context: map 2's first word
    add(t, "ld_map", {BPF_LD64_SRC(0, 1, 2, 0), BPF_LDX(BPF_DW, 0, 0, 0), BPF_EXIT()}, 0x3333000033330000ull);
    // With flags 0x01 the expected value is the map index itself, 2, not a pointer to the map.
    add(t, "ld_map_plain", {BPF_LD64_SRC(0, 1, 2, 0), BPF_EXIT()}, 2, {}, 0x01);
    // global data: block 1 (.data) at offsets 0, 300 and 5000
    for (uint32_t off : {0u, 300u, 5000u})
        add(t, "ld_global_" + std::to_string(off), {BPF_LD64_SRC(0, 2, 1, off), BPF_LDX(BPF_DW, 0, 0, 0), BPF_EXIT()},
            0x0D00000000000000ull | off);
    // Block 2 at offset 8 holds (2 << 56) | 8, as written by BPFT_ResetCtxData. Block 1 uses the
    // top byte 0x0D instead.
    add(t, "ld_global_rodata", {BPF_LD64_SRC(0, 2, 2, 8), BPF_LDX(BPF_DW, 0, 0, 0), BPF_EXIT()},
        0x0200000000000008ull);
    // With flags 0x01 the expected value puts the offset, 3, in the upper word and the block, 1,
    // in the lower word.
    add(t, "ld_global_plain", {BPF_LD64_SRC(0, 2, 1, 3), BPF_EXIT()}, 0x300000001ull, {}, 0x01);
    // a negative offset reaches below the block's entry (sign-extended)
    add(t, "ld_global_negative_offset",
        {BPF_LD64_SRC(0, 2, 1, -8), BPF_LD64_SRC(1, 2, 1, 0), BPF_ALU64_X(BPF_SUB, 0, 1), BPF_EXIT()},
        (uint64_t)-8);
    // global data written and read back
    add(t, "global_rw",
        {BPF_LD64_SRC(6, 2, 0, 16), BPF_ST(BPF_DW, 6, 0, 1234), BPF_LD64_SRC(7, 2, 0, 16), BPF_LDX(BPF_DW, 0, 7, 0),
         BPF_EXIT()},
        1234);
}

static void atomic_cases(std::vector<bpf_prog_case> &t)
{
    // These ops are mapped to their ALU counterparts so that BPFT_RefAlu gives the expected new
    // value.
    static const uint8_t ops[] = {BPF_A_ADD, BPF_A_OR, BPF_A_AND, BPF_A_XOR};
    const uint64_t a = 0xF0F0F0F0AAAA5555ull, b = 0x0FF00FF012345678ull;
    // The word at offset 8 holds a. Each case gets its own copy of this memory, and R1 points at
    // it.
    std::vector<uint8_t> mem(64, 0);
    wr_le(mem, 8, 8, a);
    for (int w = 0; w < 2; w++) {
        bool is64 = w == 1;
        uint8_t sz = is64 ? BPF_DW : BPF_W;
        int bytes = is64 ? 8 : 4;
        const char *wn = is64 ? "atomic64" : "atomic32";
        // In 32-bit mode only the low word takes part, so the old value is the truncated a,
        // 0xAAAA5555.
        uint64_t am = is64 ? a : (uint32_t)a;
        for (uint8_t op : ops) {
            uint8_t aop = op == BPF_A_ADD ? BPF_ADD : op == BPF_A_OR ? BPF_OR : op == BPF_A_AND ? BPF_AND : BPF_XOR;
            uint64_t nv = BPFT_RefAlu(is64, aop, am, b);
            // without fetch: the memory word changes, R6 keeps its value
            add(t, std::string(wn) + "_" + op_name(aop),
                {BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, op), BPF_LDX(sz, 0, 1, 8), BPF_ALU64_X(BPF_XOR, 0, 6),
                 BPF_EXIT()},
                nv ^ b, mem);
            // with fetch: R6 gets the old value; memory the new one
            add(t, std::string(wn) + "_fetch_" + op_name(aop) + "_old",
                {BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, op | BPF_A_FETCH), BPF_MOV64_X(0, 6), BPF_EXIT()}, am, mem);
            // After a fetch, memory holds the new value nv while R6 holds the old value am, which
            // the "_old" case checks.
            add(t, std::string(wn) + "_fetch_" + op_name(aop) + "_new",
                {BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, op | BPF_A_FETCH), BPF_LDX(sz, 0, 1, 8), BPF_EXIT()}, nv,
                mem);
            // offset 0 with address and operand in the same register:
            // R1 = fetch_op(*(R1 + 0), R1); memory - pointer comes back
            if (op == BPF_A_ADD) {
                // The pointer and the operand are the same register. Memory becomes am plus the
                // pointer, and R1 gets am. R0 = memory minus the original pointer (am, truncated
                // in 32 bits) plus R1 (am) gives 2*am.
                std::vector<uint8_t> m0 = mem;
                wr_le(m0, 0, 8, a);
                add(t, std::string(wn) + "_fetch_add_alias",
                    {BPF_MOV64_X(7, 1), BPF_ATOMIC(sz, 1, 1, 0, op | BPF_A_FETCH), BPF_LDX(sz, 0, 7, 0),
                     is64 ? BPF_ALU64_X(BPF_SUB, 0, 7) : BPF_ALU32_X(BPF_SUB, 0, 7), BPF_ALU64_X(BPF_ADD, 0, 1),
                     BPF_EXIT()},
                    2 * am, m0);
            }
        }
        // XCHG: R6 gets the old value, memory R6's
        add(t, std::string(wn) + "_xchg",
            {BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, BPF_A_XCHG), BPF_LDX(sz, 0, 1, 8), BPF_ALU64_K(BPF_LSH, 0, 1),
             BPF_ALU64_X(BPF_XOR, 0, 6), BPF_EXIT()},
            ((is64 ? b : (uint32_t)b) << 1) ^ am, mem);
        {
            // After the exchange, memory holds the pointer and R1 holds am. Memory minus the saved
            // pointer is 0, in 32 bits as well, so the result is am.
            std::vector<uint8_t> m0 = mem;
            wr_le(m0, 0, 8, a);
            add(t, std::string(wn) + "_xchg_alias",
                {BPF_MOV64_X(7, 1), BPF_ATOMIC(sz, 1, 1, 0, BPF_A_XCHG), BPF_LDX(sz, 0, 7, 0),
                 is64 ? BPF_ALU64_X(BPF_SUB, 0, 7) : BPF_ALU32_X(BPF_SUB, 0, 7), BPF_ALU64_X(BPF_ADD, 0, 1),
                 BPF_EXIT()},
                am, m0);
        }
        // CMPXCHG success and failure; R0 gets the old value either way
        add(t, std::string(wn) + "_cmpxchg_hit",
            {BPF_LD64(0, am), BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, BPF_A_CMPXCHG), BPF_LDX(sz, 2, 1, 8),
             BPF_ALU64_X(BPF_XOR, 0, 2), BPF_EXIT()},
            am ^ (is64 ? b : (uint32_t)b), mem);
        // R0 = am + 1 does not match, so memory stays am. R0 still receives the old am, so the
        // result is am ^ (am << 1).
        add(t, std::string(wn) + "_cmpxchg_miss",
            {BPF_LD64(0, am + 1), BPF_LD64(6, b), BPF_ATOMIC(sz, 1, 6, 8, BPF_A_CMPXCHG), BPF_LDX(sz, 2, 1, 8),
             BPF_ALU64_K(BPF_LSH, 2, 1), BPF_ALU64_X(BPF_XOR, 0, 2), BPF_EXIT()},
            am ^ (am << 1), mem);
        // the address in R0 itself: memory holds its own address
        {
            // The STX writes R1's own address, or its low word in 32 bits, to offset 0. The
            // compare through R0 = that address then matches, so memory becomes b. R0 gets the old
            // value, the address, which cancels against R7 and leaves b.
            std::vector<uint8_t> m0(64, 0);
            add(t, std::string(wn) + "_cmpxchg_r0_address",
                {BPF_STX(sz, 1, 1, 0), BPF_MOV64_X(0, 1), BPF_MOV64_X(7, 1), BPF_LD64(6, b), BPF_ATOMIC(sz, 0, 6, 0, BPF_A_CMPXCHG), BPF_LDX(sz, 2, 7, 0),
                 // R0 holds the old value (the address); give back memory + (R0 - address)
                 is64 ? BPF_ALU64_X(BPF_SUB, 0, 7) : BPF_ALU32_X(BPF_SUB, 0, 7), BPF_ALU64_X(BPF_ADD, 0, 2),
                 BPF_EXIT()},
                is64 ? b : (uint32_t)b, m0);
        }
        // negative offsets and offsets beyond the 9-bit range
        std::vector<uint8_t> mb(8192, 0);
        // The target words sit at 4096-8 and at 4096+1000, around R2 = R1 + 4096. The plain add
        // turns 5 into 15. The fetch-add turns 6 into 16 and loads 6 into R6, giving 15*100 + 6 +
        // 16*10000 = 161506.
        wr_le(mb, 4096 - 8, bytes, 5);
        wr_le(mb, 4096 + 1000, bytes, 6);
        add(t, std::string(wn) + "_add_offsets",
            {BPF_MOV64_X(2, 1), BPF_ALU64_K(BPF_ADD, 2, 4096), BPF_MOV64_K(6, 10), BPF_ATOMIC(sz, 2, 6, -8, BPF_A_ADD),
             BPF_ATOMIC(sz, 2, 6, 1000, BPF_A_ADD | BPF_A_FETCH), BPF_LDX(sz, 0, 2, -8), BPF_ALU64_K(BPF_MUL, 0, 100),
             BPF_ALU64_X(BPF_ADD, 0, 6), BPF_LDX(sz, 3, 2, 1000), BPF_ALU64_K(BPF_MUL, 3, 10000),
             BPF_ALU64_X(BPF_ADD, 0, 3), BPF_EXIT()},
            15 * 100 + 6 + 16 * 10000, mb);
    }
    // the width of the compare: the upper half counts only in 64 bits
    std::vector<uint8_t> mc(16, 0);
    // 0x100000005 has a low word of 5 but is not 5 as a doubleword.
    wr_le(mc, 0, 8, 0x100000005ull);
    // The 64-bit compare of 5 against 0x100000005 misses, so memory is unchanged and R0 gets the
    // old value. Their XOR is 0.
    add(t, "atomic64_cmpxchg_upper_half",
        {BPF_MOV64_K(0, 5), BPF_MOV64_K(6, 9), BPF_ATOMIC(BPF_DW, 1, 6, 0, BPF_A_CMPXCHG), BPF_LDX(BPF_DW, 2, 1, 0),
         BPF_ALU64_X(BPF_XOR, 0, 2), BPF_EXIT()},
        0x100000005ull ^ 0x100000005ull, mc);
    // The 32-bit compare sees only the low 5 and matches, so the low word becomes 9 (0x100000009)
    // and R0 gets the zero-extended old 5.
    add(t, "atomic32_cmpxchg_low_half",
        {BPF_LD64(0, 0xFFFFFFFF00000005ull), BPF_MOV64_K(6, 9), BPF_ATOMIC(BPF_W, 1, 6, 0, BPF_A_CMPXCHG),
         BPF_LDX(BPF_DW, 2, 1, 0), BPF_ALU64_K(BPF_LSH, 0, 40), BPF_ALU64_X(BPF_XOR, 0, 2), BPF_EXIT()},
        (5ull << 40) ^ 0x100000009ull, mc);
}

// The table is filled on the first call and never changed afterwards, so the returned reference
// stays valid and the order of cases is fixed by the order of the builder calls.
const std::vector<bpf_prog_case> &BPFT_Table(void)
{
    static std::vector<bpf_prog_case> t;
    if (t.empty()) {
        alu_cases(t);
        end_cases(t);
        jmp_cases(t);
        mem_cases(t);
        call_cases(t);
        helper_cases(t);
        data_cases(t);
        atomic_cases(t);
    }
    return t;
}

// ---- function records ----

std::vector<func_rec> BPFT_SplitFuncs(const bpf_insn *insns, uint32_t count)
{
    // Index 0 is always the entry, named main. Every call target and function-address target found
    // later starts another record.
    std::vector<uint32_t> starts{0};
    for (uint32_t i = 0; i < count; i++) {
        const bpf_insn *p = &insns[i];
        int64_t tgt = -1;
        // A pseudo call's immediate counts from the next instruction, so a call at 1 with imm 2
        // starts a function at 4.
        if (p->code == BPF_OP_CALL && p->src_reg == BPF_PSEUDO_CALL)
            tgt = (int64_t)i + p->imm + 1;
        else if (p->code == BPF_OP_LD_IMM64 && p->src_reg == BPF_LD_SRC_FUNC && p->imm >= 0 &&
                 p->imm % 8 == 0)
            tgt = p->imm / 8;
        // A target of 0 is already listed, and targets past the end are dropped.
        if (tgt > 0 && tgt < (int64_t)count)
            starts.push_back((uint32_t)tgt);
        // A 64-bit load takes up two slots. Skipping the second slot keeps its data from being
        // read as an instruction.
        if (p->code == BPF_OP_LD_IMM64)
            i++;
    }
    // Sorting and removing duplicates means several calls to one function give a single record,
    // and every function ends where the next one starts.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<func_rec> f;
    for (size_t k = 0; k < starts.size(); k++) {
        uint32_t end = k + 1 < starts.size() ? starts[k + 1] : count;
        func_rec r;
        // Zeroing the record clears every field not set below.
        memset(&r, 0, sizeof(r));
        r.sec_name = ".text";
        r.func_name = k == 0 ? "main" : "func";
        r.sec_offset = 0;
        // Offsets and sizes are in bytes, 8 per instruction. call_forward, with 7 instructions and
        // a call to 4, gives main at 0 with size 32 and func at 32 with size 24.
        r.func_offset = (int32_t)(starts[k] * 8);
        r.size = (end - starts[k]) * 8;
        f.push_back(r);
    }
    return f;
}

// ---- the test context ----

uint64_t BPFT_HelperResult(uint32_t id, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    // Each argument has its own odd weight, so a dropped or swapped argument changes the sum, and
    // the id in the upper word shows which helper ran. For id 5 with 1, 2, 3, 4 and 0x500000005,
    // the result is 0x3C00000069.
    return a + 3 * b + 5 * c + 7 * d + 11 * e + ((uint64_t)id << 32);
}

// Defines a five-argument helper that returns BPFT_HelperResult for its fixed id.
#define BPFT_HELPER(name, id)                                                             \
    static uint64_t name(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)     \
    {                                                                                     \
        return BPFT_HelperResult(id, a, b, c, d, e);                                      \
    }
BPFT_HELPER(h_5, 5)
BPFT_HELPER(h_40, 40)
BPFT_HELPER(h_sys52, 1000052)
BPFT_HELPER(h_user3, 2000003)
BPFT_HELPER(h_prog2, 3000002)

// Helper 0 gives back R1; helper 1 reads the first word at R1 when R1 is a
// map, otherwise acts as the generic helpers.
static uint64_t h_0(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t) { return a; }

// Three maps of eight words. h_1 recognises R1 as a map only when it equals one of these
// addresses.
static uint64_t bpft_maps[3][8];
// Three global-data blocks of 8192 bytes, large enough for the test offset 5000.
static uint8_t bpft_global[3][8192];

// If R1 is the address of one of the maps, h_1 returns that map's first word plus R2. Otherwise it
// gives the generic result for id 1.
static uint64_t h_1(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    for (auto &m : bpft_maps)
        if (a == (uint64_t)(uintptr_t)m)
            return m[0] + b;
    return BPFT_HelperResult(1, a, b, c, d, e);
}

// The system helpers the 32-bit ARM back end calls for what it does not emit
// inline: unsigned divide and modulo (0 and the dividend for a zero divisor)
// and the entry hook. Atomic operations go through the engine's own helper,
// as they do in a loaded program.
static uint64_t h_udiv64(uint64_t a, uint64_t b) { return b ? a / b : 0; }
// A zero divisor returns the dividend, matching BPF's MOD rule.
static uint64_t h_umod64(uint64_t a, uint64_t b) { return b ? a % b : a; }
// Accepts two arguments and always returns 0.
static uint64_t h_debug_regs(uint64_t, uint64_t) { return 0; }

// The common signature of the generic helpers: five 64-bit arguments and a 64-bit result.
typedef uint64_t (*bpft_helper_fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Widens a pointer to the 64-bit fields of the context, so the same layout holds on 32-bit
// targets.
static uint64_t ctx_ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

// Table entries are native pointers; the map and data tables have 8-byte
// entries on every target. The helper tables are as long as their id
// ranges, so that compiled code finds an empty entry for every id in range.
static uintptr_t base_tab[YAV_BASE_HELPER_COUNT], sys_tab[YAV_SYS_HELPER_COUNT], user_tab[YAV_USER_HELPER_COUNT];
// The per-program table is an array of 64-bit words on every target.
static uint64_t prog_tab[8];
// Each entry holds the address of one map or global block, so an index picks a table entry.
static uint64_t map_tab[3], data_tab[3];
// The context is static and starts out zero. A zero base_helpers tells BPFT_TestCtx that the
// tables are not set up yet.
static jit_runtime_ctx bpft_ctx;

// Map m word k becomes 0x1111000011110000*(m+1)+k, so map 2 word 0 is 0x3333000033330000.
void BPFT_ResetCtxData(void)
{
    for (int m = 0; m < 3; m++)
        for (int k = 0; k < 8; k++)
            bpft_maps[m][k] = 0x1111000011110000ull * (uint64_t)(m + 1) + (uint64_t)k;
    for (int g = 0; g < 3; g++) {
        memset(bpft_global[g], 0, sizeof(bpft_global[g]));
        // Each block holds a word at these offsets, with the block number in the top byte (0x0D
        // for block 1) and the offset in the low bits. Block 1 at 300 holds 0x0D0000000000012C,
        // and the rest of each block is zero.
        for (uint32_t off : {0u, 8u, 16u, 300u, 5000u}) {
            uint64_t v = ((uint64_t)(g == 1 ? 0x0D : g) << 56) | off;
            memcpy(bpft_global[g] + off, &v, 8);
        }
    }
}

jit_runtime_ctx *BPFT_TestCtx(void)
{
    // The tables are filled only on the first call, keyed on base_helpers still being zero.
    if (!bpft_ctx.base_helpers) {
        base_tab[0] = (uintptr_t)h_0;
        base_tab[1] = (uintptr_t)h_1;
        base_tab[5] = (uintptr_t)h_5;
        base_tab[40] = (uintptr_t)h_40;
        sys_tab[52] = (uintptr_t)h_sys52;
        sys_tab[10] = (uintptr_t)_yav_atomic_op;
        sys_tab[11] = (uintptr_t)h_udiv64;
        sys_tab[12] = (uintptr_t)h_umod64;
        sys_tab[14] = (uintptr_t)h_debug_regs;
        user_tab[3] = (uintptr_t)h_user3;
        prog_tab[0] = 7;  // entry count
        prog_tab[2] = (uintptr_t)h_prog2;
        for (int m = 0; m < 3; m++)
            map_tab[m] = ctx_ptr(bpft_maps[m]);
        for (int g = 0; g < 3; g++)
            data_tab[g] = ctx_ptr(bpft_global[g]);
        bpft_ctx.base_helpers = ctx_ptr(base_tab);
        bpft_ctx.sys_helpers = ctx_ptr(sys_tab);
        bpft_ctx.user_helpers = ctx_ptr(user_tab);
        bpft_ctx.prog_helpers = ctx_ptr(prog_tab);
        bpft_ctx.maps = ctx_ptr(map_tab);
        bpft_ctx.global_data = ctx_ptr(data_tab);
    }
    // The reset runs on every call, so writes such as global_rw's store at block 0 offset 16 do
    // not leak into the next test.
    BPFT_ResetCtxData();
    return &bpft_ctx;
}

// Passed to the JIT as get_helper_addr. An unknown id returns 0, and user is not consulted.
uint64_t BPFT_HelperAddr(uint32_t id, uintptr_t user)
{
    switch (id) {
    case 0: return (uint64_t)(uintptr_t)h_0;
    case 1: return (uint64_t)(uintptr_t)h_1;
    case 5: return (uint64_t)(uintptr_t)h_5;
    case 40: return (uint64_t)(uintptr_t)h_40;
    case YAV_ID_ATOMIC_OP: return (uint64_t)(uintptr_t)_yav_atomic_op;
    case YAV_ID_UDIV64: return (uint64_t)(uintptr_t)h_udiv64;
    case YAV_ID_UMOD64: return (uint64_t)(uintptr_t)h_umod64;
    case YAV_ID_DEBUG_REGS: return (uint64_t)(uintptr_t)h_debug_regs;
    case 1000052: return (uint64_t)(uintptr_t)h_sys52;
    case 2000003: return (uint64_t)(uintptr_t)h_user3;
    case 3000002: return (uint64_t)(uintptr_t)h_prog2;
    default: return 0;
    }
}

// ---- placing and calling ----

bool BPFT_Place(bpft_image *img, const void *code, uint32_t len, const jit_runtime_ctx *ctx)
{
    // The layout is 16 bytes of header, then the code. The 8 bytes just before the code hold the
    // context address.
    memset(img, 0, sizeof(*img));
    size_t n = 16 + (size_t)len;
    // The pages are mapped writable first and switched to read and execute only after the copy, so
    // they are never writable and executable at the same time.
    void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    img->map = (uint8_t *)m;
    img->map_len = n;
    img->code = img->map + 16;
    uint64_t slot = (uint64_t)(uintptr_t)ctx;
    memcpy(img->code - 8, &slot, 8);
    memcpy(img->code, code, len);
    // If the switch fails, the mapping is undone and img is zeroed, the same state as after
    // BPFT_Release.
    if (mprotect(m, n, PROT_READ | PROT_EXEC) != 0) {
        munmap(m, n);
        memset(img, 0, sizeof(*img));
        return false;
    }
    // The instruction cache is flushed over the copied range so that instruction fetch sees the
    // new bytes on targets whose instruction cache does not follow data writes.
    __builtin___clear_cache((char *)img->code, (char *)img->code + len);
    return true;
}

// When img->map is null, as after a failed BPFT_Place, only the struct is cleared.
void BPFT_Release(bpft_image *img)
{
    if (img->map)
        munmap(img->map, img->map_len);
    memset(img, 0, sizeof(*img));
}

// The compiled entry takes R1 to R5 and the context as its six arguments.
typedef uint64_t (*bpft_entry_fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, const void *);

uint64_t BPFT_Call(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, bool ctx_arg)
{
    // When ctx_arg is false the context argument is null, so the code must reach the context some
    // other way, such as the slot before the code.
    bpft_entry_fn fn = (bpft_entry_fn)(uintptr_t)entry;
    return fn(r[0], r[1], r[2], r[3], r[4], ctx_arg ? ctx : nullptr);
}

#if defined(__arm__)
// bpft_a32_call_status (fn, w): calls fn with R1 to R5 and the context from
// w[0] to w[5] as the code's entry takes them (R1 in r0:r1, R2 in r2:r3, R3
// to R5 and the context on the stack), and stores r2:r3 after the call in
// w[6]; R0 comes back in r0:r1.
extern "C" uint64_t bpft_a32_call_status(const void *fn, uint64_t *w);
// r4 and r5 keep w and fn across the call because they are callee-saved, and pushing four
// registers keeps the stack 8-byte aligned. The 32 bytes hold R3, R4, R5 and the context as 8-byte
// stack arguments. They are copied from w[2] to w[5] before r0 to r3 are loaded, because r2:r3
// serve as scratch for the copy. Afterwards r2:r3 go to w[48], which is w[6].
asm(R"(
    .text
    .arm
    .globl bpft_a32_call_status
    .type bpft_a32_call_status, %function
bpft_a32_call_status:
    push {r4, r5, r6, lr}
    mov r4, r1
    mov r5, r0
    sub sp, sp, #32
    ldrd r2, r3, [r4, #16]
    strd r2, r3, [sp]
    ldrd r2, r3, [r4, #24]
    strd r2, r3, [sp, #8]
    ldrd r2, r3, [r4, #32]
    strd r2, r3, [sp, #16]
    ldrd r2, r3, [r4, #40]
    strd r2, r3, [sp, #24]
    ldrd r0, r1, [r4]
    ldrd r2, r3, [r4, #8]
    blx r5
    strd r2, r3, [r4, #48]
    add sp, sp, #32
    pop {r4, r5, r6, pc}
    .size bpft_a32_call_status, .-bpft_a32_call_status
)");
#endif

uint64_t BPFT_CallStatus(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, bool ctx_arg,
                         int64_t *status)
{
#if defined(__arm__)
    // w[6] starts at 0 and receives the status word from r2:r3 after the call.
    uint64_t w[7] = {r[0], r[1], r[2], r[3], r[4], (uint64_t)(uintptr_t)(ctx_arg ? ctx : nullptr), 0};
    uint64_t r0 = bpft_a32_call_status(entry, w);
    *status = (int64_t)w[6];
    return r0;
#else
    // x86-64 and AArch64 give a pair of words back in their two result
    // registers (rax:rdx, x0:x1)
    struct result {
        uint64_t r0;
        int64_t status;
    };
    typedef result (*fn_t)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, const void *);
    // The entry is called as returning a two-word struct, so the second result register arrives as
    // status.
    result v = ((fn_t)(uintptr_t)entry)(r[0], r[1], r[2], r[3], r[4], ctx_arg ? ctx : nullptr);
    *status = v.status;
    return v.r0;
#endif
}

// req.code points into insns and req.funcs into *funcs, so both vectors must stay alive and
// unresized for as long as the request is used.
int BPFT_Compile(const std::vector<bpf_insn> &insns, uint8_t arch, uint8_t flags, jit_req *out,
                 std::vector<func_rec> *funcs)
{
    *funcs = BPFT_SplitFuncs(insns.data(), (uint32_t)insns.size());
    jit_req req;
    req.code = (void *)insns.data();
    // code_len is in bytes, 8 per instruction, which matches the byte offsets in the function
    // records.
    req.code_len = (uint32_t)(insns.size() * sizeof(bpf_insn));
    req.func_count = (int32_t)funcs->size();
    req.funcs = funcs->data();
    jit_params params;
    // Zeroing params leaves every field not set here at zero.
    memset(&params, 0, sizeof(params));
    params.arch = arch;
    params.flags = flags;
    params.get_helper_addr = BPFT_HelperAddr;
    int r = VIMBO_Jit(&req, &params);
    // *out is written only on success. On any other return, the JIT's error result is passed back
    // unchanged and *out is left as it was.
    if (r == 0)
        *out = req;
    return r;
}
