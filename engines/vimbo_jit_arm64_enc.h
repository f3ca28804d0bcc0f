// Encoder layer of the AArch64 back end: the base words of the A64 encoding
// classes, checked fields, one encoder per class and one per mnemonic,
// aliases written through their base forms, and the selectors that turn BPF
// operations into base words. Used by the back end and its tests.
#pragma once

#include <cstdint>

#include "engines/vimbo_jit_arm64.h"
#include "engines/vimbo_jit_word.h"

// Register 31 is sp or the zero register, as the instruction defines.
enum : uint32_t {
    A64_SP = 31,
    A64_ZR = 31,
};

#define A64_SF 0x80000000u  // 64-bit form

// Condition numbers of B.cond.
enum : uint32_t {
    A64_COND_EQ = 0, A64_COND_NE = 1, A64_COND_HS = 2, A64_COND_LO = 3, A64_COND_HI = 8, A64_COND_LS = 9,
    A64_COND_GE = 10, A64_COND_LT = 11, A64_COND_GT = 12, A64_COND_LE = 13,
};

// Each encoder returns one instruction word and writes nothing; a field
// out of range gives BAD_OPCODE (see the fields below). Fields: Rd/Rt
// in bits 0-4, Rn 5-9, Rm/Rs 16-20 (Ra 10-14); register 31 is sp or the
// zero register as the instruction defines; sf (bit 31) selects X
// registers.

// Base words of the encoding classes (fields zero, W form).
static constexpr uint32_t A64_ADD_I = 0x11000000u;  // add (immediate): Rd = Rn + imm12
static constexpr uint32_t A64_SUB_I = 0x51000000u;  // sub (immediate)
static constexpr uint32_t A64_SUBS_I = 0x71000000u;  // subs (immediate), cmp when Rd is zr
static constexpr uint32_t A64_ADD_R = 0x0B000000u;  // add (shifted register, no shift)
static constexpr uint32_t A64_SUB_R = 0x4B000000u;  // sub (shifted register)
static constexpr uint32_t A64_SUBS_R = 0x6B000000u;  // subs (shifted register), cmp when Rd is zr
static constexpr uint32_t A64_AND_R = 0x0A000000u;  // and (shifted register)
static constexpr uint32_t A64_ORR_R = 0x2A000000u;  // orr (shifted register)
static constexpr uint32_t A64_EOR_R = 0x4A000000u;  // eor (shifted register)
static constexpr uint32_t A64_ANDS_R = 0x6A000000u;  // ands (shifted register), tst when Rd is zr
static constexpr uint32_t A64_ANDS_I = 0x72000000u;  // ands (logical immediate): N 22, immr 16-21, imms 10-15
static constexpr uint32_t A64_MOVN = 0x12800000u;  // move wide with NOT: imm16 in bits 5-20, hw in 21-22
static constexpr uint32_t A64_MOVZ = 0x52800000u;  // move wide with zero
static constexpr uint32_t A64_MOVK = 0x72800000u;  // move wide with keep
static constexpr uint32_t A64_UBFM = 0x53000000u;  // unsigned bitfield move: immr 16-21, imms 10-15
static constexpr uint32_t A64_MADD = 0x1B000000u;  // multiply-add: Rd = Ra + Rn * Rm
static constexpr uint32_t A64_MSUB = 0x1B008000u;  // multiply-subtract: Rd = Ra - Rn * Rm
static constexpr uint32_t A64_UDIV = 0x1AC00800u;  // data processing, two sources
static constexpr uint32_t A64_LSLV = 0x1AC02000u;
static constexpr uint32_t A64_LSRV = 0x1AC02400u;
static constexpr uint32_t A64_ASRV = 0x1AC02800u;
static constexpr uint32_t A64_REV16 = 0x5AC00400u;  // data processing, one source (W)
static constexpr uint32_t A64_REV32 = 0x5AC00800u;  // rev of a W register
static constexpr uint32_t A64_REV64 = 0xDAC00C00u;  // rev of an X register
static constexpr uint32_t A64_LDST_UNSCALED = 0x38000000u;  // ldur/stur: size 30-31, load bit 22, simm9 12-20
static constexpr uint32_t A64_LDST_REG = 0x38206800u;  // ldr/str (register offset, Xm unshifted)
static constexpr uint32_t A64_LDST_LOAD = 0x00400000u;  // the load bit of both
static constexpr uint32_t A64_LDST_64 = 0xC0000000u;  // size field: 8 bytes
static constexpr uint32_t A64_LDST_32 = 0x80000000u;
static constexpr uint32_t A64_LDST_16 = 0x40000000u;
static constexpr uint32_t A64_LDST_8 = 0x00000000u;
static constexpr uint32_t A64_STP = 0xA9000000u;  // stp X (signed offset): imm7 (in 8 bytes) 15-21, Rt2 10-14
static constexpr uint32_t A64_LDP = 0xA9400000u;  // ldp X (signed offset)
static constexpr uint32_t A64_LDXR = 0x885F7C00u;  // load exclusive register (W; A64_EXCL_64 for X)
static constexpr uint32_t A64_STXR = 0x88007C00u;  // store exclusive register: status in Rs
static constexpr uint32_t A64_STLXR = 0x8800FC00u;  // store-release exclusive register
static constexpr uint32_t A64_EXCL_64 = 0x40000000u;  // the X size of the three exclusives
static constexpr uint32_t A64_ADR = 0x10000000u;  // adr: immhi (in words here) 5-23, immlo 0
static constexpr uint32_t A64_B = 0x14000000u;  // b: imm26 in words
static constexpr uint32_t A64_BL = 0x94000000u;  // bl: imm26 in words
static constexpr uint32_t A64_B_COND = 0x54000000u;  // b.cond: imm19 in words 5-23, condition 0-3
static constexpr uint32_t A64_CBNZ = 0x35000000u;  // cbnz: imm19 in words 5-23
static constexpr uint32_t A64_BLR = 0xD63F0000u;  // blr Xn
static constexpr uint32_t A64_RET = 0xD65F0000u;  // ret Xn
static constexpr uint32_t A64_DMB_ISH = 0xD5033BBFu;  // dmb ish

// Masks and values that tell the patchable branch formats apart.
#define A64_B_COND_MASK 0xFE000000u
#define A64_CB_MASK 0x7E000000u
#define A64_CB_VALUE 0x34000000u     // cbz, cbnz
#define A64_B_MASK 0x7C000000u
#define A64_B_VALUE 0x14000000u      // b, bl

// Fields. Each gives its value in place, or BAD_OPCODE when the value
// does not fit the field: a word is the OR of its fields, and the poison
// word, all ones, absorbs every other field, so an encoder handed a field
// out of range returns BAD_OPCODE, never a different instruction. The
// emitter refuses that word and records the failure (JIT_EmitWord).

// A register number (0..31) at bit shift.
static inline uint32_t _a64_reg(uint32_t r, uint32_t shift)
{
    return r <= 31 ? r << shift : BAD_OPCODE;
}
// An unsigned value of bits bits at bit shift.
static inline uint32_t _a64_uimm(uint64_t v, uint32_t bits, uint32_t shift)
{
    return v < (1ull << bits) ? (uint32_t)v << shift : BAD_OPCODE;
}
// A signed value of bits bits (two's complement) at bit shift.
static inline uint32_t _a64_simm(int64_t v, uint32_t bits, uint32_t shift)
{
    if (v < -(1ll << (bits - 1)) || v >= (1ll << (bits - 1)))
        return BAD_OPCODE;
    return ((uint32_t)v & ((1u << bits) - 1)) << shift;
}
// Branch and ADR distances in words: imm19 in bits 5-23, imm26 in 0-25.
static inline uint32_t _a64_imm19(int64_t words) { return _a64_simm(words, 19, 5); }
static inline uint32_t _a64_imm26(int64_t words) { return _a64_simm(words, 26, 0); }
// The sf bit: X registers.
static inline uint32_t _a64_sf_of(bool is64) { return is64 ? A64_SF : 0; }
// Extra bits of a load or store: only its size field and the load bit.
static inline uint32_t _a64_ldst_bits(uint32_t bits)
{
    return (bits & ~(A64_LDST_64 | A64_LDST_LOAD)) == 0 ? bits : BAD_OPCODE;
}

// Encoding classes.
static inline uint32_t _a64_addsub_imm(uint32_t base, bool is64, uint32_t rd, uint32_t rn, uint32_t imm12)
{
    return base | _a64_sf_of(is64) | _a64_uimm(imm12, 12, 10) | _a64_reg(rn, 5) | _a64_reg(rd, 0);
}
static inline uint32_t _a64_reg3(uint32_t base, bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return base | _a64_sf_of(is64) | _a64_reg(rm, 16) | _a64_reg(rn, 5) | _a64_reg(rd, 0);
}
// Three sources: Ra in bits 10-14 (multiply-add and -subtract).
static inline uint32_t _a64_reg4(uint32_t base, bool is64, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra)
{
    return _a64_reg3(base, is64, rd, rn, rm) | _a64_reg(ra, 10);
}
// Halfword hw (0..1 for W, 0..3 for X) of the register.
static inline uint32_t _a64_move_wide(uint32_t base, bool is64, uint32_t rd, uint32_t imm16, uint32_t hw)
{
    return base | _a64_sf_of(is64) | _a64_uimm(hw, is64 ? 2 : 1, 21) | _a64_uimm(imm16, 16, 5) | _a64_reg(rd, 0);
}
static inline uint32_t _a64_dp1(uint32_t base, uint32_t rd, uint32_t rn)
{
    return base | _a64_reg(rn, 5) | _a64_reg(rd, 0);
}
// Unscaled offset: -256..255 bytes.
static inline uint32_t _a64_ldst_unscaled(uint32_t bits, uint32_t rt, uint32_t rn, int32_t off)
{
    return A64_LDST_UNSCALED | _a64_ldst_bits(bits) | _a64_simm(off, 9, 12) | _a64_reg(rn, 5) | _a64_reg(rt, 0);
}
static inline uint32_t _a64_ldst_reg(uint32_t bits, uint32_t rt, uint32_t rn, uint32_t rm)
{
    return A64_LDST_REG | _a64_ldst_bits(bits) | _a64_reg(rm, 16) | _a64_reg(rn, 5) | _a64_reg(rt, 0);
}
// X register pair at a signed offset in bytes: a multiple of 8, -512..504.
static inline uint32_t _a64_pair(uint32_t base, uint32_t rt1, uint32_t rt2, uint32_t rn, int32_t off)
{
    uint32_t imm7 = off % 8 ? BAD_OPCODE : _a64_simm(off / 8, 7, 15);
    return base | imm7 | _a64_reg(rt2, 10) | _a64_reg(rn, 5) | _a64_reg(rt1, 0);
}
static inline uint32_t _a64_exclusive(uint32_t base, bool is64, uint32_t rs, uint32_t rt, uint32_t rn)
{
    return base | (is64 ? A64_EXCL_64 : 0) | _a64_reg(rs, 16) | _a64_reg(rn, 5) | _a64_reg(rt, 0);
}

// Mnemonics.
static inline uint32_t _a64_add_i(bool is64, uint32_t rd, uint32_t rn, uint32_t imm12)
{
    return _a64_addsub_imm(A64_ADD_I, is64, rd, rn, imm12);
}
static inline uint32_t _a64_sub_i(bool is64, uint32_t rd, uint32_t rn, uint32_t imm12)
{
    return _a64_addsub_imm(A64_SUB_I, is64, rd, rn, imm12);
}
static inline uint32_t _a64_cmp_i(bool is64, uint32_t rn, uint32_t imm12)
{
    return _a64_addsub_imm(A64_SUBS_I, is64, A64_ZR, rn, imm12);
}
// mov Xd, Xn as add #0, which also moves to and from sp.
static inline uint32_t _a64_mov(bool is64, uint32_t rd, uint32_t rn) { return _a64_add_i(is64, rd, rn, 0); }
static inline uint32_t _a64_add_r(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_ADD_R, is64, rd, rn, rm);
}
static inline uint32_t _a64_sub_r(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_SUB_R, is64, rd, rn, rm);
}
static inline uint32_t _a64_eor_r(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_EOR_R, is64, rd, rn, rm);
}
static inline uint32_t _a64_neg(bool is64, uint32_t rd, uint32_t rm) { return _a64_sub_r(is64, rd, A64_ZR, rm); }
static inline uint32_t _a64_cmp_r(bool is64, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_SUBS_R, is64, A64_ZR, rn, rm);
}
static inline uint32_t _a64_tst_r(bool is64, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_ANDS_R, is64, A64_ZR, rn, rm);
}
// tst Xn, #(1 << bits) - 1 (bits 1..63): the logical immediate of a 64-bit
// element (N 1) holding bits ones, not rotated (imms bits - 1; all ones
// would be a reserved value).
static inline uint32_t _a64_tst_low_bits(uint32_t rn, uint32_t bits)
{
    uint32_t imms = bits >= 1 && bits <= 63 ? (bits - 1) << 10 : BAD_OPCODE;
    return A64_ANDS_I | A64_SF | 1u << 22 | imms | _a64_reg(rn, 5) | A64_ZR;
}
static inline uint32_t _a64_mul(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg4(A64_MADD, is64, rd, rn, rm, A64_ZR);
}
static inline uint32_t _a64_msub(bool is64, uint32_t rd, uint32_t rn, uint32_t rm, uint32_t ra)
{
    return _a64_reg4(A64_MSUB, is64, rd, rn, rm, ra);
}
static inline uint32_t _a64_udiv(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_UDIV, is64, rd, rn, rm);
}
static inline uint32_t _a64_lslv(bool is64, uint32_t rd, uint32_t rn, uint32_t rm)
{
    return _a64_reg3(A64_LSLV, is64, rd, rn, rm);
}
// uxth Wd, Wn: ubfm Wd, Wn, #0, #15.
static inline uint32_t _a64_uxth(uint32_t rd, uint32_t rn)
{
    return A64_UBFM | 15u << 10 | _a64_reg(rn, 5) | _a64_reg(rd, 0);
}
static inline uint32_t _a64_movz(bool is64, uint32_t rd, uint32_t imm16, uint32_t hw)
{
    return _a64_move_wide(A64_MOVZ, is64, rd, imm16, hw);
}
static inline uint32_t _a64_movn(bool is64, uint32_t rd, uint32_t imm16, uint32_t hw)
{
    return _a64_move_wide(A64_MOVN, is64, rd, imm16, hw);
}
static inline uint32_t _a64_movk(bool is64, uint32_t rd, uint32_t imm16, uint32_t hw)
{
    return _a64_move_wide(A64_MOVK, is64, rd, imm16, hw);
}
// ldur Xt, [Xn, #simm9].
static inline uint32_t _a64_ldur(uint32_t rt, uint32_t rn, int32_t off)
{
    return _a64_ldst_unscaled(A64_LDST_64 | A64_LDST_LOAD, rt, rn, off);
}
// ldr Xt, [Xn, Xm].
static inline uint32_t _a64_ldr_r(uint32_t rt, uint32_t rn, uint32_t rm)
{
    return _a64_ldst_reg(A64_LDST_64 | A64_LDST_LOAD, rt, rn, rm);
}
static inline uint32_t _a64_stp(uint32_t rt1, uint32_t rt2, uint32_t rn, int32_t off)
{
    return _a64_pair(A64_STP, rt1, rt2, rn, off);
}
static inline uint32_t _a64_ldp(uint32_t rt1, uint32_t rt2, uint32_t rn, int32_t off)
{
    return _a64_pair(A64_LDP, rt1, rt2, rn, off);
}
static inline uint32_t _a64_ldxr(bool is64, uint32_t rt, uint32_t rn)
{
    return _a64_exclusive(A64_LDXR, is64, 0, rt, rn);
}
static inline uint32_t _a64_stxr(bool is64, uint32_t rs, uint32_t rt, uint32_t rn)
{
    return _a64_exclusive(A64_STXR, is64, rs, rt, rn);
}
static inline uint32_t _a64_stlxr(bool is64, uint32_t rs, uint32_t rt, uint32_t rn)
{
    return _a64_exclusive(A64_STLXR, is64, rs, rt, rn);
}
// adr Xd, pc + 4 * words (words within 19 bits; immlo stays 0).
static inline uint32_t _a64_adr(uint32_t rd, int32_t words) { return A64_ADR | _a64_imm19(words) | _a64_reg(rd, 0); }
static inline uint32_t _a64_b(int32_t words) { return A64_B | _a64_imm26(words); }
static inline uint32_t _a64_bl(int32_t words) { return A64_BL | _a64_imm26(words); }
static inline uint32_t _a64_b_cond(uint32_t cond, int32_t words)
{
    return A64_B_COND | _a64_imm19(words) | _a64_uimm(cond, 4, 0);
}
static inline uint32_t _a64_cbnz(bool is64, uint32_t rt, int32_t words)
{
    return A64_CBNZ | _a64_sf_of(is64) | _a64_imm19(words) | _a64_reg(rt, 0);
}
static inline uint32_t _a64_blr(uint32_t rn) { return A64_BLR | _a64_reg(rn, 5); }
static inline uint32_t _a64_ret(void) { return A64_RET | 30u << 5; }
static inline uint32_t _a64_dmb_ish(void) { return A64_DMB_ISH; }

// ---- selection: BPF operations onto base words ----
//
// Each selector lists the operations it knows and gives BAD_OPCODE (a
// condition: -1) for any other, which the translator refuses as an unknown
// instruction: an operation routed to a selector that does not list it is
// never encoded as another one.

// Arm condition number of a jump operation, or -1.
static inline int to_condition(uint8_t op)
{
    switch (op) {
    case BPF_JEQ: return A64_COND_EQ;
    case BPF_JGT: return A64_COND_HI;
    case BPF_JGE: return A64_COND_HS;
    case BPF_JSET: return A64_COND_NE;  // after TST
    case BPF_JNE: return A64_COND_NE;
    case BPF_JSGT: return A64_COND_GT;
    case BPF_JSGE: return A64_COND_GE;
    case BPF_JLT: return A64_COND_LO;
    case BPF_JLE: return A64_COND_LS;
    case BPF_JSLT: return A64_COND_LT;
    case BPF_JSLE: return A64_COND_LE;
    default: return -1;
    }
}

// Size and direction bits of a load or store; size as in the opcode
// (0 W, 1 H, 2 B, 3 DW).
static inline uint32_t to_loadstore_opcode(uint32_t size, bool load)
{
    static const uint32_t bits[4] = {A64_LDST_32, A64_LDST_16, A64_LDST_8, A64_LDST_64};
    if (size > 3)
        return BAD_OPCODE;
    return bits[size] | (load ? A64_LDST_LOAD : 0);
}

// The register (X) form of a K opcode.
static inline uint8_t to_reg_op(uint8_t code)
{
    return code | BPF_X;
}

// Shifted-register add or sub by operation.
static inline uint32_t to_addsub_opcode(uint8_t op)
{
    switch (op) {
    case BPF_ADD: return A64_ADD_R;
    case BPF_SUB: return A64_SUB_R;
    default: return BAD_OPCODE;
    }
}

// Shifted-register logical operation by operation.
static inline uint32_t to_logical_opcode(uint8_t op)
{
    switch (op) {
    case BPF_OR: return A64_ORR_R;
    case BPF_AND: return A64_AND_R;
    case BPF_XOR: return A64_EOR_R;
    default: return BAD_OPCODE;
    }
}

// Byte reversal for END to big-endian, by width.
static inline uint32_t to_dp1_opcode(int32_t width)
{
    switch (width) {
    case 16: return A64_REV16;
    case 32: return A64_REV32;
    case 64: return A64_REV64;
    default: return BAD_OPCODE;
    }
}

// Two-source data processing by operation.
static inline uint32_t to_dp2_opcode(uint8_t op)
{
    switch (op) {
    case BPF_DIV: return A64_UDIV;
    case BPF_LSH: return A64_LSLV;
    case BPF_RSH: return A64_LSRV;
    case BPF_ARSH: return A64_ASRV;
    default: return BAD_OPCODE;
    }
}
