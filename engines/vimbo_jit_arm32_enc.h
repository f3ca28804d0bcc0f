// Encoder layer of the 32-bit ARM back end: registers, conditions,
// data-processing operations and shifts, checked fields and one encoder per
// instruction form (A32, ARM state). Used by the back end and its tests.
#pragma once

#include <cstdint>

#include "engines/vimbo_jit_word.h"

enum : uint8_t {
    R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10,
    FP = 11, IP = 12, SP = 13, LR = 14, PC = 15,
};

enum { C_EQ = 0, C_NE, C_HS, C_LO, C_MI, C_PL, C_VS, C_VC, C_HI, C_LS, C_GE, C_LT, C_GT, C_LE, C_AL };
enum {
    OP_AND = 0, OP_EOR, OP_SUB, OP_RSB, OP_ADD, OP_ADC, OP_SBC, OP_RSC,
    OP_TST, OP_TEQ, OP_CMP, OP_CMN, OP_ORR, OP_MOV, OP_BIC, OP_MVN,
};
enum { SH_LSL = 0, SH_LSR, SH_ASR, SH_ROR };

// Each encoder returns one instruction word and writes nothing. Fields
// give their value in place, or BAD_OPCODE when the value does not fit: a
// word is the OR of its fields, and the poison word absorbs every other
// one, so an encoder handed a field out of range returns BAD_OPCODE, never
// a different instruction (an offset of 4096 does not become [rn, #0]).
// The emitter refuses that word and records the failure (JIT_EmitWord).

// A register number (0..15) at bit shift.
static inline uint32_t _a32_reg(uint32_t r, uint32_t shift)
{
    return r <= 15 ? r << shift : BAD_OPCODE;
}
// An unsigned value of bits bits at bit shift.
static inline uint32_t _a32_uimm(uint32_t v, uint32_t bits, uint32_t shift)
{
    return v < (1u << bits) ? v << shift : BAD_OPCODE;
}
// The condition field (bits 28-31): C_EQ to C_AL.
static inline uint32_t _a32_cond(uint32_t cond)
{
    return cond <= C_AL ? cond << 28 : BAD_OPCODE;
}
// The signed 24-bit word offset of B and BL.
static inline uint32_t _a32_imm24(int64_t imm)
{
    return imm >= -(1 << 23) && imm < (1 << 23) ? (uint32_t)imm & 0xFFFFFF : BAD_OPCODE;
}
// The shift of a register operand by an immediate (bits 5-11): lsl by 0 to
// 31, lsr and asr by 1 to 32, ror by 1 to 31; an amount of 32 is encoded
// as 0, the instruction set's own encoding (amount & 31).
static inline uint32_t _a32_shift_imm(uint32_t sh, uint32_t amount)
{
    bool ok;
    switch (sh) {
    case SH_LSL: ok = amount <= 31; break;
    case SH_LSR: case SH_ASR: ok = amount >= 1 && amount <= 32; break;
    case SH_ROR: ok = amount >= 1 && amount <= 31; break;
    default: ok = false; break;
    }
    return ok ? (amount & 31) << 7 | sh << 5 : BAD_OPCODE;
}

// Data processing, immediate operand: imm12 is rotation << 8 | imm8.
static inline uint32_t _a32_dp_i(uint32_t cond, uint32_t op, uint32_t s, uint32_t rn, uint32_t rd, uint32_t imm12)
{
    return _a32_cond(cond) | 1u << 25 | _a32_uimm(op, 4, 21) | _a32_uimm(s, 1, 20) | _a32_reg(rn, 16) |
           _a32_reg(rd, 12) | _a32_uimm(imm12, 12, 0);
}

// Data processing, register shifted by an immediate (an amount of 32 for
// lsr and asr is encoded as 0).
static inline uint32_t _a32_dp_r(uint32_t cond, uint32_t op, uint32_t s, uint32_t rn, uint32_t rd, uint32_t rm,
                     uint32_t sh = SH_LSL, uint32_t amount = 0)
{
    return _a32_cond(cond) | _a32_uimm(op, 4, 21) | _a32_uimm(s, 1, 20) | _a32_reg(rn, 16) | _a32_reg(rd, 12) |
           _a32_shift_imm(sh, amount) | _a32_reg(rm, 0);
}

// Data processing, register shifted by a register.
static inline uint32_t _a32_dp_rs(uint32_t cond, uint32_t op, uint32_t s, uint32_t rn, uint32_t rd, uint32_t rm,
                      uint32_t sh, uint32_t rs)
{
    return _a32_cond(cond) | _a32_uimm(op, 4, 21) | _a32_uimm(s, 1, 20) | _a32_reg(rn, 16) | _a32_reg(rd, 12) |
           _a32_reg(rs, 8) | _a32_uimm(sh, 2, 5) | 1u << 4 | _a32_reg(rm, 0);
}

static inline uint32_t _a32_rol32(uint32_t v, uint32_t n) { return n ? (v << n | v >> (32 - n)) : v; }

// The smallest even rotation that encodes v as a rotated 8-bit immediate.
static inline bool _a32_rot_imm(uint32_t v, uint32_t *imm12)
{
    for (uint32_t r = 0; r < 16; r++) {
        uint32_t imm8 = _a32_rol32(v, 2 * r);
        if (imm8 < 256) {
            *imm12 = r << 8 | imm8;
            return true;
        }
    }
    return false;
}

// Small immediates of fixed sequences (#0 to #255 and the like); a value
// no rotation encodes gives BAD_OPCODE.
static inline uint32_t _a32_imm(uint32_t v)
{
    uint32_t e = 0;
    return _a32_rot_imm(v, &e) ? e : BAD_OPCODE;
}

// One byte of a constant (byte k, 3 the top) as an immediate with the
// smallest rotation of its group that holds it; zero as #0. A value with
// bits outside byte k gives BAD_OPCODE.
static inline uint32_t _a32_byte_imm(uint32_t b, int k)
{
    if (k < 0 || k > 3 || (b & ~(0xFFu << (8 * k))))
        return BAD_OPCODE;
    if (b == 0 || k == 0)
        return b;
    for (uint32_t f = 4u * (uint32_t)(3 - k) + 1; f <= 4u * (uint32_t)(3 - k) + 4; f++) {
        uint32_t pos = 32 - 2 * f;
        if ((b & ((1u << pos) - 1)) == 0)
            return f << 8 | (b >> pos);
    }
    return BAD_OPCODE;  // unreachable: the last field always holds the byte
}

static inline uint32_t _a32_mov_r(uint32_t rd, uint32_t rm) { return _a32_dp_r(C_AL, OP_MOV, 0, 0, rd, rm); }
static inline uint32_t _a32_mov_i(uint32_t rd, uint32_t imm12) { return _a32_dp_i(C_AL, OP_MOV, 0, 0, rd, imm12); }
static inline uint32_t _a32_orr_i(uint32_t rd, uint32_t rn, uint32_t imm12) { return _a32_dp_i(C_AL, OP_ORR, 0, rn, rd, imm12); }
static inline uint32_t _a32_add_r(uint32_t rd, uint32_t rn, uint32_t rm) { return _a32_dp_r(C_AL, OP_ADD, 0, rn, rd, rm); }
static inline uint32_t _a32_add_i(uint32_t rd, uint32_t rn, uint32_t v) { return _a32_dp_i(C_AL, OP_ADD, 0, rn, rd, _a32_imm(v)); }
static inline uint32_t _a32_sub_r(uint32_t rd, uint32_t rn, uint32_t rm) { return _a32_dp_r(C_AL, OP_SUB, 0, rn, rd, rm); }
static inline uint32_t _a32_sub_i(uint32_t rd, uint32_t rn, uint32_t v) { return _a32_dp_i(C_AL, OP_SUB, 0, rn, rd, _a32_imm(v)); }
static inline uint32_t _a32_cmp_r(uint32_t rn, uint32_t rm, uint32_t cond = C_AL) { return _a32_dp_r(cond, OP_CMP, 1, rn, 0, rm); }
static inline uint32_t _a32_cmp_i(uint32_t rn, uint32_t v) { return _a32_dp_i(C_AL, OP_CMP, 1, rn, 0, _a32_imm(v)); }
static inline uint32_t _a32_lsl_i(uint32_t rd, uint32_t rm, uint32_t n) { return _a32_dp_r(C_AL, OP_MOV, 0, 0, rd, rm, SH_LSL, n); }
static inline uint32_t _a32_lsr_i(uint32_t rd, uint32_t rm, uint32_t n) { return _a32_dp_r(C_AL, OP_MOV, 0, 0, rd, rm, SH_LSR, n); }
static inline uint32_t _a32_asr_i(uint32_t rd, uint32_t rm, uint32_t n) { return _a32_dp_r(C_AL, OP_MOV, 0, 0, rd, rm, SH_ASR, n); }
static inline uint32_t _a32_shift_rs(uint32_t sh, uint32_t rd, uint32_t rm, uint32_t rs)
{
    return _a32_dp_rs(C_AL, OP_MOV, 0, 0, rd, rm, sh, rs);
}
static inline uint32_t _a32_eor_self(uint32_t rd) { return _a32_dp_r(C_AL, OP_EOR, 0, rd, rd, rd); }

// mul rd, rn, rm: rd = rn * rm.
static inline uint32_t _a32_mul(uint32_t rd, uint32_t rn, uint32_t rm)
{
    return 0xE0000090u | _a32_reg(rd, 16) | _a32_reg(rm, 8) | _a32_reg(rn, 0);
}
// umull lo, hi, rn, rm: hi:lo = rn * rm.
static inline uint32_t _a32_umull(uint32_t lo, uint32_t hi, uint32_t rn, uint32_t rm)
{
    return 0xE0800090u | _a32_reg(hi, 16) | _a32_reg(lo, 12) | _a32_reg(rm, 8) | _a32_reg(rn, 0);
}

// Word and byte access with a 12-bit offset: -4095 to 4095.
static inline uint32_t _a32_mem_i(bool load, bool byte, uint32_t rt, uint32_t rn, int32_t off)
{
    uint32_t u = off >= 0 ? 1u : 0u;
    uint32_t mag = off >= 0 ? (uint32_t)off : (uint32_t)-(int64_t)off;
    return 0xE5000000u | u << 23 | (byte ? 1u : 0u) << 22 | (load ? 1u : 0u) << 20 | _a32_reg(rn, 16) |
           _a32_reg(rt, 12) | _a32_uimm(mag, 12, 0);
}
static inline uint32_t _a32_ldr_i(uint32_t rt, uint32_t rn, int32_t off) { return _a32_mem_i(true, false, rt, rn, off); }
static inline uint32_t _a32_str_i(uint32_t rt, uint32_t rn, int32_t off) { return _a32_mem_i(false, false, rt, rn, off); }
// ldr rt, [rn, rm, lsl #sh]
static inline uint32_t _a32_ldr_rr(uint32_t rt, uint32_t rn, uint32_t rm, uint32_t sh = 0)
{
    return 0xE7900000u | _a32_reg(rn, 16) | _a32_reg(rt, 12) | _a32_uimm(sh, 5, 7) | _a32_reg(rm, 0);
}

// Half-word, signed and double-word access with an 8-bit offset: -255 to
// 255.
enum { MX_STRH = 0x0B0, MX_LDRH = 0x1B0, MX_LDRSB = 0x1D0, MX_LDRSH = 0x1F0, MX_LDRD = 0x0D0, MX_STRD = 0x0F0 };
static inline uint32_t _a32_mem_x(uint32_t kind, uint32_t rt, uint32_t rn, int32_t off)
{
    uint32_t u = off >= 0 ? 1u : 0u;
    uint32_t mag = off >= 0 ? (uint32_t)off : (uint32_t)-(int64_t)off;
    if (mag > 0xFF)
        return BAD_OPCODE;
    switch (kind) {
    case MX_STRH: case MX_LDRH: case MX_LDRSB: case MX_LDRSH: case MX_LDRD: case MX_STRD: break;
    default: return BAD_OPCODE;
    }
    uint32_t l = kind >> 8;
    return 0xE1400000u | u << 23 | l << 20 | _a32_reg(rn, 16) | _a32_reg(rt, 12) | (mag >> 4) << 8 | (kind & 0xF0) |
           (mag & 0xF);
}

static inline uint32_t _a32_push(uint32_t list) { return 0xE92D0000u | _a32_uimm(list, 16, 0); }
static inline uint32_t _a32_pop(uint32_t list) { return 0xE8BD0000u | _a32_uimm(list, 16, 0); }
static inline uint32_t _a32_blx_r(uint32_t rm) { return 0xE12FFF30u | _a32_reg(rm, 0); }
static inline uint32_t _a32_b_cond(uint32_t cond) { return _a32_cond(cond) | 0x0A000000u; }
// bl with the word offset imm24 (it lands at its own position + 8 + 4 x
// imm24, -2^23 to 2^23 - 1); _a32_bl(0) is the placeholder of a call between
// functions.
static inline uint32_t _a32_bl(int64_t imm24) { return (uint32_t)C_AL << 28 | 0x0B000000u | _a32_imm24(imm24); }
static inline uint32_t _a32_rev(uint32_t rd, uint32_t rm) { return 0xE6BF0F30u | _a32_reg(rd, 12) | _a32_reg(rm, 0); }
static inline uint32_t _a32_rev16(uint32_t rd, uint32_t rm) { return 0xE6BF0FB0u | _a32_reg(rd, 12) | _a32_reg(rm, 0); }
static inline uint32_t _a32_uxth(uint32_t rd, uint32_t rm) { return 0xE6FF0070u | _a32_reg(rd, 12) | _a32_reg(rm, 0); }

#define RL(r) (1u << (r))
