// 32-bit ARM back end: A32 code in ARM state for the AAPCS, one BPF function
// at a time, with 64-bit BPF registers in register pairs or in an 80-byte
// register area below fp.
//
// Frame of an externally entered function (addresses grow upwards):
//
//   fp + 40 ...   the caller's stacked arguments: R3, R4, R5, context
//   fp + 24       r4, r5, r10, lr          (first push, every entry)
//   fp            r6, r7, r8, r9, r10, fp  (second push, external only)
//   fp - 80       the register area: R2 to R5, R7 to R10, two save slots
//   fp - 80 - n   the BPF stack (R10 points at fp - 80)
//
// An internally entered function (a call from inside the image) shares its
// caller's fp and register area; it pushes the caller's R7 to R10 below the
// first push and puts its own BPF stack beneath them.

#include "engines/vimbo_jit_arm32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit_arm32_enc.h"

static const char ZQ_MOD[] = "vimbo_jit_arm32";

// ---------------------------------------------------------------------------
// Registers and tables

const a32_pair _a32_reg_table[11] = {
    {R1, R0},     // R0: return value
    {R3, R2},     // R1
    {-4, -8},     // R2
    {-12, -16},   // R3
    {-20, -24},   // R4
    {-28, -32},   // R5
    {R5, R4},     // R6
    {-36, -40},   // R7
    {-44, -48},   // R8
    {-52, -56},   // R9
    {-60, -64},   // R10: frame pointer of the BPF stack
};
const a32_pair A32_T1 = {R7, R6};
const a32_pair A32_T2 = {R9, R8};
const a32_pair A32_R1_SAVE = {-68, -72};
const a32_pair A32_R0_SAVE = {-76, -80};

const int32_t _a32_mem_limits[4] = {4095, 255, 4095, 4091};

// The context argument of flags bit 6 in the external entry's frame.
#define CTX_ARG_OFF 64

// An instruction that reads pc reads its own position + 8.
#define A32_PC_AHEAD 8
// The fixed form of a constant: four words, whatever the value.
#define A32_FIXED_BYTES 16

// Fix-up fields, in bytes from the start of their sequence: the emitters
// put a fixed-form placeholder there (and check that it lands there), the
// fix-up slots write it.
#define A32_HEAD_SIZE_AT 24   // prologue: the image size into r5 (slot 1)
#define A32_CALLX_SIZE_AT 24  // indirect call: the image size into r7 (slot 3)
#define A32_FUNC_ADDR_AT 0    // function address: the distance into r6 (slot 4),
                              // read by an add of pc right behind it

static bool _a32_is_reg(int8_t loc) { return loc >= 0; }

static uint8_t _a32_flags_of(const jit_state *st) { return st->params ? st->params->flags : 0; }

// ---------------------------------------------------------------------------
// Emission

// One word; BAD_OPCODE, the word of an encoder handed a field out of
// range, is refused and fails the function (JIT_EmitWord).
static void _a32_emit(jit_state *st, uint32_t w)
{
    JIT_EmitWord(st, w);
}

// Branch offset field from a word's position to a target position.
static int32_t _a32_branch_imm(int64_t from, int64_t to)
{
    int64_t d = to - from;
    return (int32_t)((d - A32_PC_AHEAD) >> 2);
}

static bool _a32_branch_fits(int64_t imm) { return imm >= -8388608 && imm <= 8388607; }

// B and BL reach 32 MiB either way (24 bits of words): the calls between
// functions and the branches of a function must lie within it (the image
// itself may be larger).
#define A32_IMAGE_LIMIT "32-bit ARM branches and calls reach 32 MiB"

// Completes a branch placeholder of this function whose target lies within
// the same sequence (distances of a few words); a distance out of range is
// refused as an encoder's field is.
static void _a32_patch_local(jit_state *st, uint32_t pos, uint32_t target)
{
    if (pos + 4 > st->offset)
        return;  // never written: the buffer is full and the function fails
    uint32_t field = _a32_imm24(_a32_branch_imm(pos, target));
    if (field == BAD_OPCODE) {
        JIT_RefuseWord(st);
        return;
    }
    JIT_WriteWord(st->buf + pos, JIT_ReadWord(st->buf + pos) | field);
}

// A branch placeholder to slot target (or A32_EXIT) with its record.
static void _a32_emit_branch(jit_state *st, uint32_t cond, uint32_t target)
{
    uint32_t pos = st->offset;
    _a32_emit(st, _a32_b_cond(cond));
    JIT_AddJump(st, pos, target);
}

// ---------------------------------------------------------------------------
// Constants

void _a32_fixed_words(uint8_t reg, uint32_t v, uint32_t out[4])
{
    out[0] = _a32_mov_i(reg, _a32_byte_imm(v & 0xFF000000u, 3));
    out[1] = _a32_orr_i(reg, reg, _a32_byte_imm(v & 0x00FF0000u, 2));
    out[2] = _a32_orr_i(reg, reg, _a32_byte_imm(v & 0x0000FF00u, 1));
    out[3] = _a32_orr_i(reg, reg, _a32_byte_imm(v & 0x000000FFu, 0));
}

void _a32_emit_mov_bytes(jit_state *st, uint8_t reg, uint32_t v)
{
    _a32_emit(st, _a32_mov_i(reg, _a32_byte_imm(v & 0xFF000000u, 3)));
    for (int k = 2; k >= 0; k--) {
        uint32_t b = v & (0xFFu << (8 * k));
        if (b)
            _a32_emit(st, _a32_orr_i(reg, reg, _a32_byte_imm(b, k)));
    }
}

void _a32_emit_mov_fixed(jit_state *st, uint8_t reg, uint32_t v)
{
    uint32_t w[4];
    _a32_fixed_words(reg, v, w);
    for (uint32_t x : w)
        _a32_emit(st, x);
}

void _a32_emit_mov_imm(jit_state *st, uint8_t reg, uint32_t v)
{
    uint32_t e;
    if (_a32_rot_imm(v, &e))
        _a32_emit(st, _a32_mov_i(reg, e));
    else
        _a32_emit_mov_bytes(st, reg, v);
}

void _a32_emit_mov_imm32(jit_state *st, int8_t loc, uint32_t v)
{
    if (_a32_is_reg(loc)) {
        _a32_emit_mov_imm(st, (uint8_t)loc, v);
    } else {
        _a32_emit_mov_imm(st, R6, v);
        _a32_emit(st, _a32_str_i(R6, FP, loc));
    }
}

void _a32_emit_put_reg32(jit_state *st, int8_t loc, uint8_t reg)
{
    if (!_a32_is_reg(loc))
        _a32_emit(st, _a32_str_i(reg, FP, loc));
    else if ((uint8_t)loc != reg)
        _a32_emit(st, _a32_mov_r((uint8_t)loc, reg));
}

void _a32_emit_add_r(jit_state *st, uint8_t rd, uint8_t rm, bool high)
{
    _a32_emit(st, high ? _a32_dp_r(C_AL, OP_ADC, 0, rd, rd, rm) : _a32_dp_r(C_AL, OP_ADD, 1, rd, rd, rm));
}

void _a32_emit_sub_r(jit_state *st, uint8_t rd, uint8_t rm, bool high)
{
    _a32_emit(st, high ? _a32_dp_r(C_AL, OP_SBC, 0, rd, rd, rm) : _a32_dp_r(C_AL, OP_SUB, 1, rd, rd, rm));
}

// hi := 0 of a destination: mov for a register, mov r6, #0 and str r6 for
// a stacked word.
static void _a32_clear_hi(jit_state *st, a32_pair d)
{
    if (_a32_is_reg(d.hi)) {
        _a32_emit(st, _a32_mov_i((uint8_t)d.hi, 0));
    } else {
        _a32_emit(st, _a32_mov_i(R6, 0));
        _a32_emit(st, _a32_str_i(R6, FP, d.hi));
    }
}

// R0 and R1 into their save slots, and back (ldr r7 and mov for each word).
static void _a32_save_r0_r1(jit_state *st)
{
    _a32_emit(st, _a32_str_i(R0, FP, A32_R0_SAVE.lo));
    _a32_emit(st, _a32_str_i(R1, FP, A32_R0_SAVE.hi));
    _a32_emit(st, _a32_str_i(R2, FP, A32_R1_SAVE.lo));
    _a32_emit(st, _a32_str_i(R3, FP, A32_R1_SAVE.hi));
}

static void _a32_get_via_r7(jit_state *st, uint8_t rx, int8_t loc);

static void _a32_restore_r0_r1(jit_state *st)
{
    _a32_get_via_r7(st, R0, A32_R0_SAVE.lo);
    _a32_get_via_r7(st, R1, A32_R0_SAVE.hi);
    _a32_get_via_r7(st, R2, A32_R1_SAVE.lo);
    _a32_get_via_r7(st, R3, A32_R1_SAVE.hi);
}

// A location's word into rX: mov, or ldr r7 and mov.
static void _a32_get_via_r7(jit_state *st, uint8_t rx, int8_t loc)
{
    if (_a32_is_reg(loc)) {
        if ((uint8_t)loc != rx)
            _a32_emit(st, _a32_mov_r(rx, (uint8_t)loc));
    } else {
        _a32_emit(st, _a32_ldr_i(R7, FP, loc));
        _a32_emit(st, _a32_mov_r(rx, R7));
    }
}

// ---------------------------------------------------------------------------
// Moves

void _a32_emit_mov_r64(jit_state *st, bool is64, a32_pair d, a32_pair s)
{
    if (is64) {
        if (_a32_is_reg(d.lo) && _a32_is_reg(s.lo)) {
            _a32_emit(st, _a32_mov_r((uint8_t)d.hi, (uint8_t)s.hi));
            _a32_emit(st, _a32_mov_r((uint8_t)d.lo, (uint8_t)s.lo));
        } else if (_a32_is_reg(d.lo)) {
            _a32_emit(st, _a32_mem_x(MX_LDRD, (uint8_t)d.lo, FP, s.lo));
        } else if (_a32_is_reg(s.lo)) {
            _a32_emit(st, _a32_mem_x(MX_STRD, (uint8_t)s.lo, FP, d.lo));
        } else {
            _a32_emit(st, _a32_mem_x(MX_LDRD, R6, FP, s.lo));
            _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, d.lo));
        }
        return;
    }
    if (_a32_is_reg(d.lo) && _a32_is_reg(s.lo)) {
        _a32_emit(st, _a32_mov_r((uint8_t)d.lo, (uint8_t)s.lo));
    } else if (_a32_is_reg(d.lo)) {
        _a32_emit(st, _a32_ldr_i(R7, FP, s.lo));
        _a32_emit(st, _a32_mov_r((uint8_t)d.lo, R7));
    } else if (_a32_is_reg(s.lo)) {
        _a32_emit(st, _a32_str_i((uint8_t)s.lo, FP, d.lo));
    } else {
        _a32_emit(st, _a32_ldr_i(R7, FP, s.lo));
        _a32_emit(st, _a32_str_i(R7, FP, d.lo));
    }
    _a32_clear_hi(st, d);
}

// Sign-extending move of the low `bits` bits (8, 16 or 32).
static void _a32_emit_movsx(jit_state *st, bool is64, a32_pair d, a32_pair s, int bits)
{
    uint8_t x = _a32_is_reg(d.lo) ? (uint8_t)d.lo : (uint8_t)R6;
    uint8_t low = x;  // the register holding the result's low word
    if (bits == 32) {
        if (!_a32_is_reg(s.lo))
            _a32_emit(st, _a32_ldr_i(x, FP, s.lo));
        else if (_a32_is_reg(d.lo))
            _a32_emit(st, _a32_mov_r(x, (uint8_t)s.lo));
        else
            low = (uint8_t)s.lo;  // stored straight from the source
    } else {
        uint32_t sh = 32 - (uint32_t)bits;
        if (_a32_is_reg(s.lo)) {
            _a32_emit(st, _a32_lsl_i(x, (uint8_t)s.lo, sh));
        } else {
            _a32_emit(st, _a32_ldr_i(x, FP, s.lo));
            _a32_emit(st, _a32_lsl_i(x, x, sh));
        }
        _a32_emit(st, _a32_asr_i(x, x, sh));
    }
    if (!_a32_is_reg(d.lo))
        _a32_emit(st, _a32_str_i(low, FP, d.lo));
    if (!is64) {
        _a32_clear_hi(st, d);
    } else if (_a32_is_reg(d.hi)) {
        _a32_emit(st, _a32_asr_i((uint8_t)d.hi, low, 31));
    } else {
        _a32_emit(st, _a32_asr_i(R7, low, 31));
        _a32_emit(st, _a32_str_i(R7, FP, d.hi));
    }
}

// ---------------------------------------------------------------------------
// Frame

static void _a32_emit_unwind_test(const jit_prog *prog, jit_state *st, uint32_t id);

// reg = the image start: the fixed form of the distance back to it from
// the pc that the following sub reads.
static void _a32_emit_image_start(jit_state *st, uint8_t reg)
{
    uint32_t sub_at = st->offset + A32_FIXED_BYTES;
    _a32_emit_mov_fixed(st, reg, st->base_offset + sub_at + A32_PC_AHEAD);
    _a32_emit(st, _a32_sub_r(reg, PC, reg));
}

int _a32_emit_prologue(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    uint32_t ss = args->stack_size;
    uint32_t start = st->offset;
    // 0: the callee-saved registers of both entries, and the caller's R6.
    _a32_emit(st, _a32_push(RL(R4) | RL(R5) | RL(R10) | RL(LR)));
    // 4 to 20: r4 = image start.
    _a32_emit_image_start(st, R4);
    // 24 to 40: r5 = image end (the size is written by slot 1).
    if (JIT_CheckField(st, start, A32_HEAD_SIZE_AT, "the image size in the prologue"))
        return -1;
    _a32_emit_mov_fixed(st, R5, 0);
    _a32_emit(st, _a32_add_r(R5, R4, R5));
    // 44 to 56: a return address outside [start, end] is an external caller.
    _a32_emit(st, _a32_cmp_r(LR, R4));
    uint32_t blo = st->offset;
    _a32_emit(st, _a32_b_cond(C_LO));
    _a32_emit(st, _a32_cmp_r(LR, R5));
    uint32_t bhi = st->offset;
    _a32_emit(st, _a32_b_cond(C_HI));

    // Internal entry: keep the caller's R7 to R10, R10 = sp.
    for (int8_t n : {-40, -48, -56, -64}) {
        _a32_emit(st, _a32_mem_x(MX_LDRD, R6, FP, n));
        _a32_emit(st, _a32_push(RL(R6) | RL(R7)));
    }
    _a32_emit(st, _a32_str_i(SP, FP, -64));
    _a32_emit(st, _a32_mov_i(R6, 0));
    _a32_emit(st, _a32_str_i(R6, FP, -60));
    if (ss) {
        _a32_emit_mov_bytes(st, R6, ss);
        _a32_emit(st, _a32_sub_r(SP, SP, R6));
    }
    uint32_t fail_depth = 0;
    if (st->run_checks) {
        // r10 counts the nesting of calls (0 in the run's first function)
        _a32_emit(st, _a32_add_i(R10, R10, 1));
        _a32_emit(st, _a32_cmp_i(R10, JIT_MAX_CALL_DEPTH));
        fail_depth = st->offset;
        _a32_emit(st, _a32_b_cond(C_HI));
    } else {
        _a32_emit(st, _a32_mov_i(R10, 0));
    }
    uint32_t b_body = st->offset;
    _a32_emit(st, _a32_b_cond(C_AL));
    if (st->run_checks) {
        // The failures, r0 = the code: the run ends at once through the
        // external epilogue of its first function (whose fp every function
        // of the run shares), R0 = r0:r1 = the code and r2:r3 the same.
        _a32_patch_local(st, fail_depth, st->offset);
        _a32_emit(st, _a32_dp_i(C_AL, OP_MVN, 0, 0, R0, _a32_imm((uint32_t)(-JIT_RUN_DEPTH - 1))));
        uint32_t b_fail = st->offset;
        _a32_emit(st, _a32_b_cond(C_AL));
        st->fail_at = st->offset;
        _a32_emit(st, _a32_dp_i(C_AL, OP_MVN, 0, 0, R0, _a32_imm((uint32_t)(-JIT_RUN_NO_HELPER - 1))));
        _a32_patch_local(st, b_fail, st->offset);
        _a32_emit(st, _a32_dp_i(C_AL, OP_MVN, 0, 0, R1, 0));  // mvn r1, #0: the code's high half
        _a32_emit(st, _a32_mov_r(R2, R0));
        _a32_emit(st, _a32_mov_r(R3, R1));
        _a32_emit(st, _a32_mov_r(SP, FP));
        _a32_emit(st, _a32_pop(RL(R6) | RL(R7) | RL(R8) | RL(R9) | RL(R10) | RL(FP)));
        _a32_emit(st, _a32_pop(RL(R4) | RL(R5) | RL(R10) | RL(PC)));
    }

    // External entry: a frame of its own, R10 = fp - 80, the arguments.
    uint32_t external = st->offset;
    _a32_emit(st, _a32_push(RL(R6) | RL(R7) | RL(R8) | RL(R9) | RL(R10) | RL(FP)));
    _a32_emit(st, _a32_mov_r(FP, SP));
    _a32_emit(st, _a32_sub_i(IP, SP, A32_REG_AREA));
    _a32_emit_mov_bytes(st, R6, ss + A32_REG_AREA);
    _a32_emit(st, _a32_sub_r(SP, SP, R6));
    _a32_emit(st, _a32_str_i(IP, FP, -64));
    _a32_emit(st, _a32_mov_i(R6, 0));
    _a32_emit(st, _a32_str_i(R6, FP, -60));
    _a32_emit(st, _a32_mem_x(MX_STRD, R2, FP, -8));  // R2
    _a32_emit(st, _a32_mov_r(R3, R1));                // R1
    _a32_emit(st, _a32_mov_r(R2, R0));
    static const struct { int32_t from; int8_t to; } stacked[3] = {{40, -16}, {48, -24}, {56, -32}};
    for (auto a : stacked) {  // R3, R4, R5
        _a32_emit(st, _a32_ldr_i(R6, FP, a.from));
        _a32_emit(st, _a32_ldr_i(R7, FP, a.from + 4));
        _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, a.to));
    }
    _a32_emit(st, _a32_mov_i(R10, st->run_checks ? 0 : 1));

    uint32_t body = st->offset;
    _a32_patch_local(st, blo, external);
    _a32_patch_local(st, bhi, external);
    _a32_patch_local(st, b_body, body);

    if (_a32_flags_of(st) & JIT_F_ENTRY_HOOK) {
        // The entry hook: _yav_debug_regs(sp, pc), R0 and R1 kept.
        _a32_save_r0_r1(st);
        _a32_emit(st, _a32_mov_r(R0, SP));
        _a32_emit(st, _a32_mov_r(R1, PC));
        bpf_insn call = {};
        call.code = BPF_OP_CALL;
        call.imm = (int32_t)YAV_ID_DEBUG_REGS;
        int r = _a32_jit_call_extern(prog, st, &call, false);
        if (r < 0)
            return r;
        _a32_emit_unwind_test(prog, st, YAV_ID_DEBUG_REGS);
        _a32_restore_r0_r1(st);
    }
    return 0;
}

void _a32_emit_inner_epilogue(jit_state *st, uint32_t ss)
{
    if (ss) {
        _a32_emit_mov_bytes(st, R6, ss);
        _a32_emit(st, _a32_add_r(SP, SP, R6));
    }
    for (int8_t n : {-64, -56, -48, -40}) {
        _a32_emit(st, _a32_pop(RL(R6) | RL(R7)));
        _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, n));
    }
    _a32_emit(st, _a32_pop(RL(R4) | RL(R5) | RL(R10) | RL(PC)));
}

void _a32_emit_extern_epilogue(jit_state *st)
{
    if (st->run_checks) {  // the run's status: it ended normally
        _a32_emit(st, _a32_mov_i(R2, 0));
        _a32_emit(st, _a32_mov_i(R3, 0));
    }
    _a32_emit(st, _a32_mov_r(SP, FP));
    _a32_emit(st, _a32_pop(RL(R6) | RL(R7) | RL(R8) | RL(R9) | RL(R10) | RL(FP)));
    _a32_emit(st, _a32_pop(RL(R4) | RL(R5) | RL(R10) | RL(PC)));
}

void _a32_emit_exit(jit_state *st, uint32_t ss)
{
    // r10: 1 in a function entered from outside the image, 0 inside; with
    // run checks 0 outside and the nesting inside
    _a32_emit(st, _a32_cmp_i(R10, 0));
    uint32_t bne = st->offset;
    _a32_emit(st, _a32_b_cond(st->run_checks ? C_EQ : C_NE));
    _a32_emit_inner_epilogue(st, ss);
    _a32_patch_local(st, bne, st->offset);
    _a32_emit_extern_epilogue(st);
}

// ---------------------------------------------------------------------------
// Calls

// The context pointer into rd: from [fp, #64] (flags bit 6) or PC-relative
// from the word in front of the image, with r7 as scratch.
static void _a32_emit_ctx_ptr(jit_state *st, uint8_t rd)
{
    if (_a32_flags_of(st) & JIT_F_CTX_ARG) {
        _a32_emit(st, _a32_ldr_i(rd, FP, CTX_ARG_OFF));
        return;
    }
    // the ldr behind the constant reads pc: r7 = the distance from that pc
    // back to the context slot in front of the image
    uint32_t ldr_at = st->offset + A32_FIXED_BYTES;
    int64_t back = (int64_t)st->base_offset + ldr_at + A32_PC_AHEAD + JIT_CTX_SLOT_SIZE;
    _a32_emit_mov_fixed(st, R7, (uint32_t)-back);
    _a32_emit(st, _a32_ldr_rr(rd, PC, R7));
}

void _a32_emit_extern_args(jit_state *st)
{
    _a32_emit(st, _a32_mov_r(R1, R3));
    _a32_emit(st, _a32_mov_r(R0, R2));
    _a32_emit(st, _a32_mem_x(MX_LDRD, R2, FP, -8));
    if (_a32_flags_of(st) & JIT_F_CTX_ARG) {
        _a32_emit(st, _a32_ldr_i(R6, FP, CTX_ARG_OFF));
        _a32_emit(st, _a32_push(RL(R6) | RL(R7)));
    }
    for (int8_t n : {-32, -24, -16}) {  // R5, R4, R3
        _a32_emit(st, _a32_mem_x(MX_LDRD, R6, FP, n));
        _a32_emit(st, _a32_push(RL(R6) | RL(R7)));
    }
}

static uint32_t _a32_arg_area(const jit_state *st) { return (_a32_flags_of(st) & JIT_F_CTX_ARG) ? 32 : 24; }

// With run checks, a branch on cond to the failure of a helper call (in the
// prologue, st->fail_at).
static void _a32_emit_run_fail(jit_state *st, uint32_t cond)
{
    int64_t imm = _a32_branch_imm(st->offset, st->fail_at);
    if (!_a32_branch_fits(imm)) {
        if (!st->fault) {
            char msg[256];
            snprintf(msg, sizeof msg, "Branch distance %lld out of range at PC %u: " A32_IMAGE_LIMIT,
                     (long long)st->fail_at - st->offset, st->pc);
            st->fault = ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        return;
    }
    _a32_emit(st, _a32_b_cond(cond) | _a32_imm24(imm));
}

void _a32_emit_call_helper_table(jit_state *st, uint32_t id, bool checked)
{
    if (JIT_HelperTakesMap(st->params, id)) {
        // R1 holds a map number: r0 = entry r0 of the map table (8 bytes each).
        _a32_emit_ctx_ptr(st, R6);
        _a32_emit(st, _a32_ldr_i(R6, R6, JIT_CTX_MAPS));
        _a32_emit(st, _a32_ldr_rr(R0, R6, R0, 3));
    }
    _a32_emit_ctx_ptr(st, R6);
    uint32_t table, index;
    JIT_HelperTable(id, &table, &index);
    // Native pointers, except the per-program table: an array of 64-bit words.
    index *= table == JIT_CTX_PROG_HELPERS ? 8 : 4;
    _a32_emit(st, _a32_ldr_i(R6, R6, (int32_t)table));
    bool check = checked && st->run_checks && JIT_HelperCheckedAtRun(id);
    if (check && table == JIT_CTX_PROG_HELPERS) {
        // the program's table: there, and holding the index (the low half
        // of word 0 counts the words)
        _a32_emit(st, _a32_cmp_i(R6, 0));
        _a32_emit_run_fail(st, C_EQ);
        _a32_emit(st, _a32_ldr_i(R7, R6, 0));
        _a32_emit_mov_bytes(st, IP, index / 8);
        _a32_emit(st, _a32_cmp_r(R7, IP));
        _a32_emit_run_fail(st, C_LS);
    }
    _a32_emit_mov_bytes(st, R7, index);
    _a32_emit(st, _a32_ldr_rr(R6, R6, R7));
    if (check) {
        _a32_emit(st, _a32_cmp_i(R6, 0));
        _a32_emit_run_fail(st, C_EQ);
    }
    _a32_emit(st, _a32_blx_r(R6));
}

int _a32_jit_call_extern(const jit_prog *prog, jit_state *st, const bpf_insn *insn, bool checked)
{
    uint32_t id = (uint32_t)insn->imm;
    uint64_t addr;
    int mode = JIT_ResolveHelper(prog, st, id, &addr);
    if (mode < 0)
        return mode;
    if (mode == 0) {
        _a32_emit_mov_bytes(st, R6, (uint32_t)addr);
        _a32_emit(st, _a32_blx_r(R6));
    } else {
        _a32_emit_call_helper_table(st, id, checked);
    }
    return 0;
}

// After a call of the unwind helper a zero R0 (all 64 bits) ends the function.
static void _a32_emit_unwind_test(const jit_prog *prog, jit_state *st, uint32_t id)
{
    if (id != prog->unwind_helper_id)
        return;
    _a32_emit(st, _a32_dp_r(C_AL, OP_ORR, 1, R0, IP, R1));  // orrs ip, r0, r1
    _a32_emit_branch(st, C_EQ, A32_EXIT);
}

int _a32_emit_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn)
{
    if (insn->src_reg == BPF_PSEUDO_CALL) {
        _a32_emit(st, _a32_bl(0));  // written by slot 2 after layout
        return 0;
    }
    _a32_emit_extern_args(st);
    int r = _a32_jit_call_extern(prog, st, insn, true);
    if (r < 0)
        return r;
    _a32_emit(st, _a32_add_i(SP, SP, _a32_arg_area(st)));
    _a32_emit_unwind_test(prog, st, (uint32_t)insn->imm);
    return 0;
}

int _a32_emit_callx(jit_state *st, const bpf_insn *insn)
{
    uint32_t regno;
    if (JIT_CallxRegister(st, insn, &regno))
        return -1;
    int8_t lo = _a32_reg_table[regno].lo;
    uint32_t site = st->offset;
    if (_a32_is_reg(lo))
        _a32_emit(st, _a32_mov_r(R8, (uint8_t)lo));
    else
        _a32_emit(st, _a32_ldr_i(R8, FP, lo));
    _a32_emit_image_start(st, R6);
    if (JIT_CheckField(st, site, A32_CALLX_SIZE_AT, "the image size in an indirect call"))
        return -1;
    _a32_emit_mov_fixed(st, R7, 0);  // the image size, slot 3
    _a32_emit(st, _a32_add_r(R7, R6, R7));     // image end
    // a target inside [start, end] is a function of the image
    _a32_emit(st, _a32_cmp_r(R8, R6));
    uint32_t blo = st->offset;
    _a32_emit(st, _a32_b_cond(C_LO));
    _a32_emit(st, _a32_cmp_r(R8, R7));
    uint32_t bhi = st->offset;
    _a32_emit(st, _a32_b_cond(C_HI));
    _a32_emit(st, _a32_blx_r(R8));
    uint32_t b_end = st->offset;
    _a32_emit(st, _a32_b_cond(C_AL));
    _a32_patch_local(st, blo, st->offset);  // a call out of the image
    _a32_patch_local(st, bhi, st->offset);
    _a32_emit_extern_args(st);
    _a32_emit(st, _a32_blx_r(R8));
    _a32_emit(st, _a32_add_i(SP, SP, _a32_arg_area(st)));
    _a32_patch_local(st, b_end, st->offset);
    return 0;
}

// ---------------------------------------------------------------------------
// 64-bit immediate loads

// dst.lo = r8, dst.hi = 0.
static void _a32_set_r8_zero_hi(jit_state *st, a32_pair d)
{
    if (_a32_is_reg(d.lo)) {
        _a32_emit(st, _a32_mov_r((uint8_t)d.lo, R8));
        _a32_emit(st, _a32_mov_i((uint8_t)d.hi, 0));
    } else {
        _a32_emit(st, _a32_str_i(R8, FP, d.lo));
        _a32_emit(st, _a32_mov_i(R6, 0));
        _a32_emit(st, _a32_str_i(R6, FP, d.hi));
    }
}

static void _a32_emit_ld_map_value(jit_state *st, a32_pair d, uint32_t n, uint32_t addend)
{
    _a32_emit_ctx_ptr(st, R7);
    _a32_emit(st, _a32_ldr_i(R7, R7, JIT_CTX_GLOBAL_DATA));
    _a32_emit_mov_bytes(st, R6, n * 8);
    _a32_emit(st, _a32_ldr_rr(R8, R7, R6));
    _a32_emit_mov_bytes(st, R6, addend);
    _a32_emit(st, _a32_dp_r(C_AL, OP_ADD, 1, R8, R8, R6));
    _a32_emit(st, _a32_mov_i(R9, 0));
    _a32_set_r8_zero_hi(st, d);
}

static void _a32_emit_ld_map(jit_state *st, a32_pair d, uint32_t n)
{
    _a32_emit_ctx_ptr(st, R7);
    _a32_emit(st, _a32_ldr_i(R7, R7, JIT_CTX_MAPS));
    _a32_emit_mov_bytes(st, R6, n * 8);
    _a32_emit(st, _a32_ldr_rr(R8, R7, R6));
    _a32_set_r8_zero_hi(st, d);
}

static int _a32_emit_ld_func_addr(jit_state *st, a32_pair d)
{
    uint32_t site = st->offset;
    if (JIT_CheckField(st, site, A32_FUNC_ADDR_AT, "a function address"))
        return -1;
    _a32_emit_mov_fixed(st, R6, 0);               // slot 4 writes the distance
    _a32_emit(st, _a32_dp_r(C_AL, OP_ADD, 0, PC, R8, R6));  // add r8, pc, r6
    _a32_set_r8_zero_hi(st, d);
    return 0;
}

int _a32_emit_ld_imm64(jit_state *st, const bpf_insn *insn)
{
    a32_pair d = _a32_reg_table[insn->dst_reg];
    uint32_t imm = (uint32_t)insn[0].imm, imm2 = (uint32_t)insn[1].imm;
    switch (JIT_LdImm64Kind(st, insn)) {
    case JIT_LD_DATA:
        _a32_emit_ld_map_value(st, d, imm, imm2);
        return 0;
    case JIT_LD_MAP:
        _a32_emit_ld_map(st, d, imm);
        return 0;
    case JIT_LD_FUNC:
        return _a32_emit_ld_func_addr(st, d);
    case JIT_LD_CONST:
        _a32_emit_mov_imm32(st, d.lo, imm);
        _a32_emit_mov_imm32(st, d.hi, imm2);
        return 0;
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Stores and atomics

static bool _a32_off_fits(int32_t off, int32_t limit) { return off >= -limit && off <= limit; }

void _a32_emit_store(jit_state *st, int8_t base_loc, a32_pair v, int16_t off, uint8_t size)
{
    uint8_t base;
    if (_a32_is_reg(base_loc)) {
        base = (uint8_t)base_loc;
    } else {
        _a32_emit(st, _a32_ldr_i(R6, FP, base_loc));
        base = R6;
    }
    int32_t o = off;
    if (!_a32_off_fits(o, _a32_mem_limits[(size >> 3) & 3])) {
        _a32_emit_mov_imm(st, R7, (uint32_t)o);
        _a32_emit(st, _a32_add_r(R7, R7, base));
        base = R7;
        o = 0;
    }
    switch (size) {
    case BPF_W: _a32_emit(st, _a32_str_i((uint8_t)v.lo, base, o)); break;
    case BPF_H: _a32_emit(st, _a32_mem_x(MX_STRH, (uint8_t)v.lo, base, o)); break;
    case BPF_B: _a32_emit(st, _a32_mem_i(false, true, (uint8_t)v.lo, base, o)); break;
    case BPF_DW:
        _a32_emit(st, _a32_str_i((uint8_t)v.lo, base, o));
        _a32_emit(st, _a32_str_i((uint8_t)v.hi, base, o + 4));
        break;
    default:
        _a32_emit(st, BAD_OPCODE);  // no such size: refused
        break;
    }
}

int _a32_emit_atomic(const jit_prog *prog, jit_state *st, bool is64, const bpf_insn *insn)
{
    // (an imm that names no operation is refused by JIT_BeginInsn)
    int op = JIT_AtomicHelperOp(insn->imm, is64);
    if (op < 0)
        return JIT_ReportUnknown(st, st->pc, insn->code);
    a32_pair d = _a32_reg_table[insn->dst_reg];
    a32_pair s = _a32_reg_table[insn->src_reg];
    _a32_emit(st, _a32_mov_r(R8, R0));  // the expected value of a compare-and-exchange
    _a32_emit(st, _a32_mov_r(R9, R1));
    _a32_save_r0_r1(st);
    _a32_get_via_r7(st, R1, d.lo);  // the address
    if (insn->off) {
        _a32_emit_mov_bytes(st, R7, (uint32_t)(int32_t)insn->off);
        _a32_emit(st, _a32_add_r(R1, R1, R7));
    }
    _a32_emit(st, _a32_mov_i(R0, _a32_imm((uint32_t)op)));
    if (insn->src_reg == 0) {
        _a32_emit(st, _a32_mov_r(R2, R8));
        _a32_emit(st, _a32_mov_r(R3, R9));
    } else if (insn->src_reg != 1) {
        _a32_get_via_r7(st, R2, s.lo);
        _a32_get_via_r7(st, R3, s.hi);
    }
    _a32_emit(st, _a32_push(RL(R8) | RL(R9)));
    bpf_insn call = {};
    call.code = BPF_OP_CALL;
    call.imm = (int32_t)YAV_ID_ATOMIC_OP;
    int r = _a32_jit_call_extern(prog, st, &call, false);
    if (r < 0)
        return r;
    _a32_emit(st, _a32_add_i(SP, SP, 8));
    _a32_emit_unwind_test(prog, st, YAV_ID_ATOMIC_OP);
    bool fetch = insn->imm & 1;
    if (fetch) {
        _a32_emit(st, _a32_mov_r(R8, R0));
        _a32_emit(st, _a32_mov_r(R9, R1));
    }
    _a32_restore_r0_r1(st);
    if (fetch) {
        if (insn->imm == BPF_A_CMPXCHG) {
            _a32_emit(st, _a32_mov_r(R0, R8));
            _a32_emit(st, _a32_mov_r(R1, R9));
        } else {
            _a32_emit_put_reg32(st, s.lo, R8);
            _a32_emit_put_reg32(st, s.hi, R9);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Branch patcher and fix-up slots

// The instruction whose code holds the word at pos: the last one whose code
// starts at or before it (second slots of 64-bit loads, whose entries may be
// unwritten, are passed over).
static uint32_t _a32_branch_pc(const jit_state *st, uint32_t pos)
{
    uint32_t best = 0;
    for (uint32_t pc = 0; pc < st->num_insts; pc++) {
        uint32_t at = st->pc_locs[pc];
        if (at <= pos && at >= st->pc_locs[best])
            best = pc;
    }
    return best;
}

int _a32_patch_jumps(jit_state *st)
{
    for (int32_t i = 0; i < st->num_jumps; i++) {
        const jit_jump *j = &st->jumps[i];
        uint32_t target;
        if (JIT_JumpDest(st, j, A32_EXIT, &target))
            return -1;
        int64_t imm = _a32_branch_imm(j->offset, target);
        if (!_a32_branch_fits(imm)) {
            char msg[256];
            snprintf(msg, sizeof msg, "Branch distance %lld out of range at PC %u: " A32_IMAGE_LIMIT,
                     (long long)target - j->offset, _a32_branch_pc(st, j->offset));
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        uint8_t *p = st->buf + j->offset;
        JIT_WriteWord(p, JIT_ReadWord(p) | _a32_imm24(imm));
    }
    return 0;
}

static void _a32_put_fixed(uint8_t *p, uint8_t reg, uint32_t v)
{
    uint32_t w[4];
    _a32_fixed_words(reg, v, w);
    for (int i = 0; i < 4; i++)
        JIT_WriteWord(p + 4 * i, w[i]);
}

int _a32_fix_func_head(uint8_t *func_code, uint32_t image_size)
{
    _a32_put_fixed(func_code + A32_HEAD_SIZE_AT, R5, image_size);
    return 0;
}

int _a32_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target)
{
    int64_t imm = _a32_branch_imm(0, target - site);
    if (!_a32_branch_fits(imm)) {
        char msg[256];
        snprintf(msg, sizeof msg, "Call distance %lld out of range: " A32_IMAGE_LIMIT, (long long)(target - site));
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
    }
    JIT_WriteWord(site, _a32_bl(imm));
    return 0;
}

int _a32_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size)
{
    _a32_put_fixed(site + A32_CALLX_SIZE_AT, R7, image_size);
    return 0;
}

int _a32_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target)
{
    // the add behind the constant reads pc
    const uint8_t *pc = site + A32_FUNC_ADDR_AT + A32_FIXED_BYTES + A32_PC_AHEAD;
    _a32_put_fixed(site + A32_FUNC_ADDR_AT, R6, (uint32_t)(target - pc));
    return 0;
}

// ---------------------------------------------------------------------------
// Instruction selection

static uint32_t _a32_sign_of(int32_t v) { return v < 0 ? 0xFFFFFFFFu : 0u; }

// The second operand of arithmetic: T2 for K forms and stacked sources.
static a32_pair _a32_stage_alu_src(jit_state *st, const bpf_insn *insn, bool is64)
{
    if (!BPF_SRCF(insn->code)) {
        _a32_emit_mov_imm(st, R8, (uint32_t)insn->imm);
        _a32_emit_mov_imm(st, R9, is64 ? _a32_sign_of(insn->imm) : 0);
        return A32_T2;
    }
    a32_pair s = _a32_reg_table[insn->src_reg];
    if (_a32_is_reg(s.lo))
        return s;
    if (is64)
        _a32_emit(st, _a32_mem_x(MX_LDRD, R8, FP, s.lo));
    else
        _a32_emit(st, _a32_ldr_i(R8, FP, s.lo));
    return A32_T2;
}

// The second operand of a compare: T2 with the sign-extended imm, or a
// stacked source loaded high word first.
static a32_pair _a32_stage_jmp_src(jit_state *st, const bpf_insn *insn)
{
    if (!BPF_SRCF(insn->code)) {
        _a32_emit_mov_imm(st, R8, (uint32_t)insn->imm);
        _a32_emit_mov_imm(st, R9, _a32_sign_of(insn->imm));
        return A32_T2;
    }
    a32_pair s = _a32_reg_table[insn->src_reg];
    if (_a32_is_reg(s.lo))
        return s;
    _a32_emit(st, _a32_ldr_i(R9, FP, s.hi));
    _a32_emit(st, _a32_ldr_i(R8, FP, s.lo));
    return A32_T2;
}

// A stacked destination into T1 (ldrd); the pair to work on.
static a32_pair _a32_load_dst(jit_state *st, a32_pair d)
{
    if (_a32_is_reg(d.lo))
        return d;
    _a32_emit(st, _a32_mem_x(MX_LDRD, R6, FP, d.lo));
    return A32_T1;
}

static void _a32_store_dst(jit_state *st, a32_pair d)
{
    if (!_a32_is_reg(d.lo))
        _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, d.lo));
}

// The low word of a destination for the "low word" rows: the register, or
// r7 loaded from the stacked word.
static uint8_t _a32_load_dst_lo(jit_state *st, a32_pair d)
{
    if (_a32_is_reg(d.lo))
        return (uint8_t)d.lo;
    _a32_emit(st, _a32_ldr_i(R7, FP, d.lo));
    return R7;
}

static void _a32_store_dst_lo(jit_state *st, a32_pair d)
{
    if (!_a32_is_reg(d.lo))
        _a32_emit(st, _a32_str_i(R7, FP, d.lo));
    _a32_clear_hi(st, d);
}

// 32-bit result in a T1 working pair: mov r7, #0 and strd; or hi := 0.
static void _a32_finish_alu32(jit_state *st, a32_pair d)
{
    if (_a32_is_reg(d.lo)) {
        _a32_emit(st, _a32_mov_i((uint8_t)d.hi, 0));
    } else {
        _a32_emit(st, _a32_mov_i(R7, 0));
        _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, d.lo));
    }
}

// An opcode a selector below does not list: named on standard output as
// _a32_translate_insn names the opcodes outside its table, and nothing emitted.
static int _a32_refuse_opcode(uint8_t code)
{
    printf("unknown opcode %02x\n", code);
    return -1;
}

// The selectors of the emitters below: each lists the operations it knows
// and gives -1 (or 0 for a helper id) for any other, which its emitter
// refuses before it emits anything.

// ARM operation of a BPF logical operation.
static int _a32_logic_op(uint32_t op)
{
    switch (op) {
    case BPF_OR: return OP_ORR;
    case BPF_AND: return OP_AND;
    case BPF_XOR: return OP_EOR;
    default: return -1;
    }
}

// ARM shift of a BPF shift.
static int _a32_shift_of(uint32_t op)
{
    switch (op) {
    case BPF_LSH: return SH_LSL;
    case BPF_RSH: return SH_LSR;
    case BPF_ARSH: return SH_ASR;
    default: return -1;
    }
}

// The helper of a division or modulo.
static uint32_t _a32_divmod_helper(uint32_t op)
{
    switch (op) {
    case BPF_DIV: return YAV_ID_UDIV64;
    case BPF_MOD: return YAV_ID_UMOD64;
    default: return 0;
    }
}

// ARM condition of a conditional jump (after the compare sequence of
// _a32_emit_jump, which swaps the operands of JSGT and JSLE).
static int _a32_jump_cond(uint32_t op)
{
    switch (op) {
    case BPF_JEQ: return C_EQ;
    case BPF_JGT: return C_HI;
    case BPF_JGE: return C_HS;
    case BPF_JSET: return C_NE;
    case BPF_JNE: return C_NE;
    case BPF_JSGT: return C_LT;
    case BPF_JSGE: return C_GE;
    case BPF_JLT: return C_LO;
    case BPF_JLE: return C_LS;
    case BPF_JSLT: return C_LT;
    case BPF_JSLE: return C_GE;
    default: return -1;
    }
}

// Whether a byte-order opcode swaps: to big-endian and the swap do, to
// little-endian does not.
static int _a32_end_swaps(uint8_t code)
{
    switch (code) {
    case BPF_OP_LE: return 0;
    case BPF_OP_BE: return 1;
    case BPF_OP_BSWAP: return 1;
    default: return -1;
    }
}

// add, sub, mul, or, and, xor.
int _a32_emit_alu_basic(jit_state *st, const bpf_insn *insn, bool is64)
{
    uint32_t op = BPF_OPF(insn->code);
    int logic = _a32_logic_op(op);
    if (op != BPF_ADD && op != BPF_SUB && op != BPF_MUL && logic < 0)
        return _a32_refuse_opcode(insn->code);
    a32_pair d = _a32_reg_table[insn->dst_reg];
    a32_pair s = _a32_stage_alu_src(st, insn, is64);
    a32_pair w = _a32_load_dst(st, d);
    uint32_t lo = (uint8_t)w.lo, hi = (uint8_t)w.hi, slo = (uint8_t)s.lo, shi = (uint8_t)s.hi;
    switch (op) {
    case BPF_ADD:
        _a32_emit_add_r(st, lo, slo, false);
        if (is64)
            _a32_emit_add_r(st, hi, shi, true);
        break;
    case BPF_SUB:
        _a32_emit_sub_r(st, lo, slo, false);
        if (is64)
            _a32_emit_sub_r(st, hi, shi, true);
        break;
    case BPF_MUL:
        if (!is64) {
            _a32_emit(st, _a32_mul(lo, slo, lo));
            break;
        }
        _a32_emit(st, _a32_mul(IP, shi, lo));
        _a32_emit(st, _a32_mul(LR, slo, hi));
        _a32_emit(st, _a32_add_r(LR, IP, LR));
        _a32_emit(st, _a32_umull(IP, hi, lo, slo));
        _a32_emit(st, _a32_add_r(hi, LR, hi));
        if (_a32_is_reg(d.lo)) {
            _a32_emit(st, _a32_mov_r(lo, IP));
        } else {
            _a32_emit(st, _a32_str_i(IP, FP, d.lo));
            _a32_emit(st, _a32_str_i(R7, FP, d.hi));
        }
        return 0;
    default:  // or, and, xor
        _a32_emit(st, _a32_dp_r(C_AL, (uint32_t)logic, 0, lo, lo, slo));
        if (is64)
            _a32_emit(st, _a32_dp_r(C_AL, (uint32_t)logic, 0, hi, hi, shi));
        break;
    }
    if (is64)
        _a32_store_dst(st, d);
    else
        _a32_finish_alu32(st, d);
    return 0;
}

// lsh, rsh, arsh.
int _a32_emit_shift(jit_state *st, const bpf_insn *insn, bool is64)
{
    int shift = _a32_shift_of(BPF_OPF(insn->code));
    if (shift < 0)
        return _a32_refuse_opcode(insn->code);
    a32_pair d = _a32_reg_table[insn->dst_reg];
    uint32_t sh = (uint32_t)shift;
    if (BPF_SRCF(insn->code)) {
        // The amount: the source's low word masked as the ISA does.
        a32_pair s = _a32_reg_table[insn->src_reg];
        uint8_t amt = (uint8_t)s.lo;
        if (!_a32_is_reg(s.lo)) {
            _a32_emit(st, _a32_ldr_i(R8, FP, s.lo));
            amt = R8;
        }
        _a32_emit(st, _a32_dp_i(C_AL, OP_AND, 0, amt, R8, _a32_imm(is64 ? 63 : 31)));
        a32_pair w = _a32_load_dst(st, d);
        uint32_t lo = (uint8_t)w.lo, hi = (uint8_t)w.hi;
        if (!is64) {
            _a32_emit(st, _a32_shift_rs(sh, lo, lo, R8));
            _a32_finish_alu32(st, d);
            return 0;
        }
        const uint32_t r = R8;
        if (sh == SH_LSL) {
            _a32_emit(st, _a32_sub_i(IP, r, 32));
            _a32_emit(st, _a32_dp_i(C_AL, OP_RSB, 0, r, R9, _a32_imm(32)));
            _a32_emit(st, _a32_shift_rs(SH_LSL, LR, hi, r));
            _a32_emit(st, _a32_dp_rs(C_AL, OP_ORR, 0, LR, LR, lo, SH_LSL, IP));
            _a32_emit(st, _a32_dp_rs(C_AL, OP_ORR, 0, LR, IP, lo, SH_LSR, R9));
            _a32_emit(st, _a32_shift_rs(SH_LSL, LR, lo, r));
        } else {
            _a32_emit(st, _a32_dp_i(C_AL, OP_RSB, 0, r, IP, _a32_imm(32)));
            _a32_emit(st, _a32_dp_i(C_AL, OP_SUB, 1, r, R9, _a32_imm(32)));
            _a32_emit(st, _a32_shift_rs(SH_LSR, LR, lo, r));
            _a32_emit(st, _a32_dp_rs(C_AL, OP_ORR, 0, LR, LR, hi, SH_LSL, IP));
            if (sh == SH_LSR)
                _a32_emit(st, _a32_dp_rs(C_AL, OP_ORR, 0, LR, LR, hi, SH_LSR, R9));
            else
                _a32_emit(st, _a32_dp_rs(C_PL, OP_ORR, 0, LR, LR, hi, SH_ASR, R9));
            _a32_emit(st, _a32_shift_rs(sh, IP, hi, r));
        }
        if (_a32_is_reg(d.lo)) {
            _a32_emit(st, _a32_mov_r(lo, LR));
            _a32_emit(st, _a32_mov_r(hi, IP));
        } else {
            _a32_emit(st, _a32_str_i(LR, FP, d.lo));
            _a32_emit(st, _a32_str_i(IP, FP, d.hi));
        }
        return 0;
    }

    int32_t n = insn->imm;
    if (!is64) {
        if (n < 0 || n > 31)
            return -1;
        if (n == 0) {
            _a32_clear_hi(st, d);
            return 0;
        }
        uint8_t lo = _a32_load_dst_lo(st, d);
        _a32_emit(st, _a32_dp_r(C_AL, OP_MOV, 0, 0, lo, lo, sh, (uint32_t)n));
        _a32_store_dst_lo(st, d);
        return 0;
    }
    if (n < 0 || n > 63)
        return -1;
    if (n == 0 && sh != SH_LSL)
        return 0;
    a32_pair w = _a32_load_dst(st, d);
    uint32_t lo = (uint8_t)w.lo, hi = (uint8_t)w.hi;
    if (sh == SH_LSL) {
        if (n < 32) {
            _a32_emit(st, _a32_lsl_i(R9, hi, (uint32_t)n));
            _a32_emit(st, _a32_dp_r(C_AL, OP_ORR, 0, R9, hi, lo, SH_LSR, 32 - (uint32_t)n));
            _a32_emit(st, _a32_lsl_i(lo, lo, (uint32_t)n));
        } else if (n == 32) {
            _a32_emit(st, _a32_mov_r(hi, lo));
            _a32_emit(st, _a32_eor_self(lo));
        } else {
            _a32_emit(st, _a32_lsl_i(hi, lo, (uint32_t)n - 32));
            _a32_emit(st, _a32_eor_self(lo));
        }
    } else if (n < 32) {
        _a32_emit(st, _a32_lsr_i(R8, lo, (uint32_t)n));
        _a32_emit(st, _a32_dp_r(C_AL, OP_ORR, 0, R8, lo, hi, SH_LSL, 32 - (uint32_t)n));
        _a32_emit(st, _a32_dp_r(C_AL, OP_MOV, 0, 0, hi, hi, sh, (uint32_t)n));
    } else {
        if (n == 32)
            _a32_emit(st, _a32_mov_r(lo, hi));
        else
            _a32_emit(st, _a32_dp_r(C_AL, OP_MOV, 0, 0, lo, hi, sh, (uint32_t)n - 32));
        if (sh == SH_LSR)
            _a32_emit(st, _a32_mov_i(hi, 0));
        else
            _a32_emit(st, _a32_asr_i(hi, hi, 31));
    }
    _a32_store_dst(st, d);
    return 0;
}

static int _a32_emit_neg(jit_state *st, const bpf_insn *insn, bool is64)
{
    a32_pair d = _a32_reg_table[insn->dst_reg];
    if (!is64) {
        uint8_t lo = _a32_load_dst_lo(st, d);
        _a32_emit(st, _a32_dp_i(C_AL, OP_RSB, 0, lo, lo, 0));
        _a32_store_dst_lo(st, d);
        return 0;
    }
    a32_pair w = _a32_load_dst(st, d);
    _a32_emit(st, _a32_dp_i(C_AL, OP_RSB, 1, (uint8_t)w.lo, (uint8_t)w.lo, 0));
    _a32_emit(st, _a32_dp_i(C_AL, OP_RSC, 0, (uint8_t)w.hi, (uint8_t)w.hi, 0));
    _a32_store_dst(st, d);
    return 0;
}

// div, mod: through the helpers.
int _a32_emit_divmod(const jit_prog *prog, jit_state *st, const bpf_insn *insn, bool is64)
{
    uint32_t helper = _a32_divmod_helper(BPF_OPF(insn->code));
    if (!helper)
        return _a32_refuse_opcode(insn->code);
    uint32_t dreg = insn->dst_reg;
    a32_pair d = _a32_reg_table[dreg];
    bool keep_r0 = dreg != 0, keep_r1 = dreg != 1;
    if (keep_r0) {
        _a32_emit(st, _a32_str_i(R0, FP, A32_R0_SAVE.lo));
        _a32_emit(st, _a32_str_i(R1, FP, A32_R0_SAVE.hi));
    }
    if (keep_r1) {
        _a32_emit(st, _a32_str_i(R2, FP, A32_R1_SAVE.lo));
        _a32_emit(st, _a32_str_i(R3, FP, A32_R1_SAVE.hi));
    }
    bool x = BPF_SRCF(insn->code);
    if (x) {
        a32_pair s = _a32_reg_table[insn->src_reg];
        if (!is64) {
            _a32_get_via_r7(st, R8, s.lo);
            _a32_emit(st, _a32_mov_i(R9, 0));
        } else if (_a32_is_reg(s.lo)) {
            _a32_emit(st, _a32_mov_r(R9, (uint8_t)s.hi));
            _a32_emit(st, _a32_mov_r(R8, (uint8_t)s.lo));
        } else {
            _a32_emit(st, _a32_mem_x(MX_LDRD, R8, FP, s.lo));
        }
    }
    if (!is64) {
        _a32_get_via_r7(st, R0, d.lo);
        _a32_emit(st, _a32_mov_i(R1, 0));
    } else if (_a32_is_reg(d.lo)) {
        if (d.hi != R1)
            _a32_emit(st, _a32_mov_r(R1, (uint8_t)d.hi));
        if (d.lo != R0)
            _a32_emit(st, _a32_mov_r(R0, (uint8_t)d.lo));
    } else {
        _a32_emit(st, _a32_mem_x(MX_LDRD, R0, FP, d.lo));
    }
    if (!x) {
        _a32_emit_mov_imm(st, R2, (uint32_t)insn->imm);
        _a32_emit_mov_imm(st, R3, is64 ? _a32_sign_of(insn->imm) : 0);
    } else if (!is64) {
        _a32_emit(st, _a32_mov_r(R2, R8));
        _a32_emit(st, _a32_mov_i(R3, 0));
    } else {
        _a32_emit(st, _a32_mov_r(R3, R9));
        _a32_emit(st, _a32_mov_r(R2, R8));
    }
    bpf_insn call = {};
    call.code = BPF_OP_CALL;
    call.imm = (int32_t)helper;
    if (_a32_jit_call_extern(prog, st, &call, false) < 0)
        return -1;
    _a32_emit_unwind_test(prog, st, (uint32_t)call.imm);
    if (!is64) {
        _a32_emit_put_reg32(st, d.lo, R0);
        _a32_clear_hi(st, d);
    } else if (_a32_is_reg(d.lo)) {
        if (d.hi != R1)
            _a32_emit(st, _a32_mov_r((uint8_t)d.hi, R1));
        if (d.lo != R0)
            _a32_emit(st, _a32_mov_r((uint8_t)d.lo, R0));
    } else {
        _a32_emit(st, _a32_mem_x(MX_STRD, R0, FP, d.lo));
    }
    if (keep_r0) {
        _a32_get_via_r7(st, R0, A32_R0_SAVE.lo);
        _a32_get_via_r7(st, R1, A32_R0_SAVE.hi);
    }
    if (keep_r1) {
        _a32_get_via_r7(st, R2, A32_R1_SAVE.lo);
        _a32_get_via_r7(st, R3, A32_R1_SAVE.hi);
    }
    return 0;
}

static int _a32_emit_mov(jit_state *st, const bpf_insn *insn, bool is64)
{
    a32_pair d = _a32_reg_table[insn->dst_reg];
    if (!BPF_SRCF(insn->code)) {
        uint32_t hi = is64 ? _a32_sign_of(insn->imm) : 0;
        if (_a32_is_reg(d.lo)) {
            _a32_emit_mov_imm(st, (uint8_t)d.lo, (uint32_t)insn->imm);
            if (is64)
                _a32_emit_mov_imm(st, (uint8_t)d.hi, hi);
            else
                _a32_emit(st, _a32_mov_i((uint8_t)d.hi, 0));
        } else {
            _a32_emit_mov_imm(st, R6, (uint32_t)insn->imm);
            _a32_emit_mov_imm(st, R7, hi);
            _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, d.lo));
        }
        return 0;
    }
    // The zero-extension marker of the 32-bit move: wX = wX with imm 1 only
    // clears the high word; with another source it is a plain move.
    if (!is64 && insn->imm == 1 && insn->off == 0 && insn->dst_reg == insn->src_reg) {
        _a32_clear_hi(st, d);
        return 0;
    }
    a32_pair s = _a32_reg_table[insn->src_reg];
    if (insn->off == 0) {
        _a32_emit_mov_r64(st, is64, d, s);
        return 0;
    }
    if (insn->off != 8 && insn->off != 16 && insn->off != 32)
        return -1;
    _a32_emit_movsx(st, is64, d, s, insn->off);
    return 0;
}

// Byte order, of width 16, 32 or 64.
int _a32_emit_endian(jit_state *st, const bpf_insn *insn)
{
    int swaps = _a32_end_swaps(insn->code);
    if (swaps < 0 || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64))
        return _a32_refuse_opcode(insn->code);
    a32_pair d = _a32_reg_table[insn->dst_reg];
    a32_pair w = _a32_load_dst(st, d);
    uint32_t lo = (uint8_t)w.lo, hi = (uint8_t)w.hi;
    bool swap = swaps == 1;
    switch (insn->imm) {
    case 16:
        if (swap)
            _a32_emit(st, _a32_rev16(lo, lo));
        _a32_emit(st, _a32_uxth(lo, lo));
        _a32_emit(st, _a32_eor_self(hi));
        break;
    case 32:
        if (swap)
            _a32_emit(st, _a32_rev(lo, lo));
        _a32_emit(st, _a32_eor_self(hi));
        break;
    case 64:
        if (swap) {
            _a32_emit(st, _a32_rev(LR, lo));
            _a32_emit(st, _a32_rev(lo, hi));
            _a32_emit(st, _a32_mov_r(hi, LR));
        }
        break;
    }
    _a32_store_dst(st, d);
    return 0;
}

// Loads of the four sizes, and the sign-extending ones of three.
int _a32_emit_load(jit_state *st, const bpf_insn *insn)
{
    uint32_t size = BPF_SIZE(insn->code);
    bool sx = BPF_MODE(insn->code) == BPF_MODE_MEMSX;
    if (BPF_CLASS(insn->code) != BPF_CLS_LDX || (BPF_MODE(insn->code) != BPF_MODE_MEM && !sx) ||
        (sx && size == BPF_DW))
        return _a32_refuse_opcode(insn->code);
    a32_pair d = _a32_reg_table[insn->dst_reg];
    a32_pair s = _a32_reg_table[insn->src_reg];
    uint8_t base = (uint8_t)s.lo;
    if (!_a32_is_reg(s.lo)) {
        _a32_emit(st, _a32_ldr_i(R8, FP, s.lo));
        base = R8;
    }
    int32_t limit = sx && size == BPF_B ? A32_LDRSB_LIMIT : _a32_mem_limits[size >> 3];
    int32_t off = insn->off;
    if (!_a32_off_fits(off, limit)) {
        uint32_t e;
        if (sx && off > 0 && _a32_rot_imm((uint32_t)off, &e)) {
            _a32_emit(st, _a32_dp_i(C_AL, OP_ADD, 0, base, R7, e));
        } else {
            _a32_emit_mov_imm(st, R7, (uint32_t)off);
            _a32_emit(st, _a32_add_r(R7, R7, base));
        }
        base = R7;
        off = 0;
    } else if (size == BPF_DW && insn->dst_reg == insn->src_reg && _a32_is_reg(d.lo)) {
        _a32_emit(st, _a32_mov_r(R7, base));  // the base survives the first load
        base = R7;
    }
    uint8_t lo = _a32_is_reg(d.lo) ? (uint8_t)d.lo : (uint8_t)R6;
    uint8_t hi = _a32_is_reg(d.lo) ? (uint8_t)d.hi : (uint8_t)R7;
    if (size == BPF_DW) {
        _a32_emit(st, _a32_ldr_i(lo, base, off));
        _a32_emit(st, _a32_ldr_i(hi, base, off + 4));
    } else {
        switch (size | (sx ? BPF_MODE_MEMSX : 0)) {
        case BPF_W: case BPF_W | BPF_MODE_MEMSX: _a32_emit(st, _a32_ldr_i(lo, base, off)); break;
        case BPF_H: _a32_emit(st, _a32_mem_x(MX_LDRH, lo, base, off)); break;
        case BPF_H | BPF_MODE_MEMSX: _a32_emit(st, _a32_mem_x(MX_LDRSH, lo, base, off)); break;
        case BPF_B: _a32_emit(st, _a32_mem_i(true, true, lo, base, off)); break;
        case BPF_B | BPF_MODE_MEMSX: _a32_emit(st, _a32_mem_x(MX_LDRSB, lo, base, off)); break;
        }
        if (sx)
            _a32_emit(st, _a32_asr_i(hi, lo, 31));
        else
            _a32_emit(st, _a32_mov_i(hi, 0));
    }
    if (!_a32_is_reg(d.lo))
        _a32_emit(st, _a32_mem_x(MX_STRD, R6, FP, d.lo));
    return 0;
}

static int _a32_emit_store_insn(jit_state *st, const bpf_insn *insn)
{
    a32_pair d = _a32_reg_table[insn->dst_reg];
    uint8_t size = BPF_SIZE(insn->code);
    a32_pair v;
    if (BPF_CLASS(insn->code) == BPF_CLS_ST) {
        _a32_emit_mov_imm(st, R8, (uint32_t)insn->imm);
        if (size == BPF_DW)
            _a32_emit_mov_imm(st, R9, _a32_sign_of(insn->imm));
        v = A32_T2;
    } else {
        v = _a32_reg_table[insn->src_reg];
        if (!_a32_is_reg(v.lo)) {
            _a32_emit(st, _a32_mem_x(MX_LDRD, R8, FP, v.lo));
            v = A32_T2;
        }
    }
    _a32_emit_store(st, d.lo, v, insn->off, size);
    return 0;
}

// Conditional jump: compare and branch placeholder for the target slot.
int _a32_emit_jump(jit_state *st, const bpf_insn *insn, bool is64, uint32_t target)
{
    int c = _a32_jump_cond(BPF_OPF(insn->code));
    if (c < 0)
        return _a32_refuse_opcode(insn->code);
    uint32_t cond = (uint32_t)c;
    a32_pair s = _a32_stage_jmp_src(st, insn);
    a32_pair d = _a32_load_dst(st, _a32_reg_table[insn->dst_reg]);
    uint32_t dl = (uint8_t)d.lo, dh = (uint8_t)d.hi, sl = (uint8_t)s.lo, sh = (uint8_t)s.hi;
    switch (BPF_OPF(insn->code)) {
    case BPF_JSET:  // any common bit
        if (is64) {
            _a32_emit(st, _a32_dp_r(C_AL, OP_AND, 0, dl, IP, sl));
            _a32_emit(st, _a32_dp_r(C_AL, OP_AND, 0, dh, LR, sh));
            _a32_emit(st, _a32_dp_r(C_AL, OP_ORR, 1, LR, IP, IP));
        } else {
            _a32_emit(st, _a32_dp_r(C_AL, OP_AND, 1, dl, IP, sl));
        }
        break;
    case BPF_JSGT: case BPF_JSLE:  // s < d, s >= d
        _a32_emit(st, _a32_cmp_r(sl, dl));
        if (is64)
            _a32_emit(st, _a32_dp_r(C_AL, OP_SBC, 1, sh, IP, dh));
        break;
    case BPF_JSGE: case BPF_JSLT:
        _a32_emit(st, _a32_cmp_r(dl, sl));
        if (is64)
            _a32_emit(st, _a32_dp_r(C_AL, OP_SBC, 1, dh, IP, sh));
        break;
    default:  // jeq, jne, jgt, jge, jlt, jle
        if (is64) {
            _a32_emit(st, _a32_cmp_r(dh, sh));
            _a32_emit(st, _a32_cmp_r(dl, sl, C_EQ));
        } else {
            _a32_emit(st, _a32_cmp_r(dl, sl));
        }
        break;
    }
    _a32_emit_branch(st, cond, target);
    return 0;
}

// What the selection does with an opcode. _a32_sel_of is the one list of
// the opcodes this back end translates: _a32_translate_insn dispatches on its
// kind, so an opcode is translated exactly when it has one.
enum a32_sel : uint8_t {
    A32_SEL_NONE = 0,   // refused by its number
    A32_SEL_ALU,        // add, sub, mul, or, and, xor
    A32_SEL_DIVMOD,     // div, mod
    A32_SEL_SHIFT,      // lsh, rsh, arsh
    A32_SEL_NEG,
    A32_SEL_MOV,
    A32_SEL_END,        // byte order either way, and the swap
    A32_SEL_LOAD,       // also the sign-extending loads
    A32_SEL_STORE,      // of an immediate or of a register
    A32_SEL_NOSPEC,     // speculation barrier: no code
    A32_SEL_ATOMIC,
    A32_SEL_LD_IMM64,
    A32_SEL_JA,         // by off (64-bit class) or by imm (32-bit class)
    A32_SEL_CALL,
    A32_SEL_CALLX,
    A32_SEL_EXIT,
    A32_SEL_JUMP,       // the conditional jumps
};

static constexpr a32_sel _a32_sel_of(uint32_t c)
{
    uint32_t op = BPF_OPF(c);
    switch (BPF_CLASS(c)) {
    case BPF_CLS_ALU:
    case BPF_CLS_ALU64:
        switch (op) {
        case BPF_ADD: case BPF_SUB: case BPF_MUL: case BPF_OR: case BPF_AND: case BPF_XOR:
            return A32_SEL_ALU;
        case BPF_DIV: case BPF_MOD:
            return A32_SEL_DIVMOD;
        case BPF_LSH: case BPF_RSH: case BPF_ARSH:
            return A32_SEL_SHIFT;
        case BPF_NEG:
            return BPF_SRCF(c) ? A32_SEL_NONE : A32_SEL_NEG;
        case BPF_MOV:
            return A32_SEL_MOV;
        case BPF_END:
            return c == BPF_OP_LE || c == BPF_OP_BE || c == BPF_OP_BSWAP ? A32_SEL_END : A32_SEL_NONE;
        default:
            return A32_SEL_NONE;
        }
    case BPF_CLS_LDX:
        if (BPF_MODE(c) == BPF_MODE_MEM || (BPF_MODE(c) == BPF_MODE_MEMSX && BPF_SIZE(c) != BPF_DW))
            return A32_SEL_LOAD;
        return A32_SEL_NONE;
    case BPF_CLS_ST:
        if (c == BPF_OP_NOSPEC)
            return A32_SEL_NOSPEC;
        return BPF_MODE(c) == BPF_MODE_MEM ? A32_SEL_STORE : A32_SEL_NONE;
    case BPF_CLS_STX:
        if (c == BPF_OP_ATOMIC_W || c == BPF_OP_ATOMIC_DW)
            return A32_SEL_ATOMIC;
        return BPF_MODE(c) == BPF_MODE_MEM ? A32_SEL_STORE : A32_SEL_NONE;
    case BPF_CLS_LD:
        return c == BPF_OP_LD_IMM64 ? A32_SEL_LD_IMM64 : A32_SEL_NONE;
    default:  // BPF_CLS_JMP, BPF_CLS_JMP32
        if (c == BPF_OP_JA || c == BPF_OP_JA32)
            return A32_SEL_JA;
        if (c == BPF_OP_CALL)
            return A32_SEL_CALL;
        if (c == BPF_OP_CALLX)
            return A32_SEL_CALLX;
        if (c == BPF_OP_EXIT)
            return A32_SEL_EXIT;
        if (op != BPF_JA && op != BPF_CALLF && op != BPF_EXITF && op <= BPF_JSLE)
            return A32_SEL_JUMP;
        return A32_SEL_NONE;
    }
}

struct a32_sel_table {
    a32_sel sel[256];
};
static constexpr a32_sel_table _a32_make_sel()
{
    a32_sel_table t{};
    for (uint32_t c = 0; c < 256; c++)
        t.sel[c] = _a32_sel_of(c);
    return t;
}
static constexpr a32_sel_table a32_sels = _a32_make_sel();

// One instruction at slot i; 0, or -1 when it cannot be translated.
static int _a32_translate_insn(const jit_prog *prog, jit_state *st, uint32_t i)
{
    const bpf_insn *insn = &prog->insts[i];
    uint8_t c = insn->code;
    bool is64 = BPF_CLASS(c) == BPF_CLS_ALU64 || BPF_CLASS(c) == BPF_CLS_JMP;
    // (The offset field of the arithmetic selects signed division and
    // modulo, and the sign-extending register moves; JIT_BeginInsn lets only
    // the latter through (st->movsx, set by _a32_translate), as it refuses a
    // byte swap of another width than 16, 32 or 64.)
    switch (a32_sels.sel[c]) {
    case A32_SEL_NONE:
        // deliberate: this back end names an opcode it does not know on
        // standard output and records no error, as its callers expect
        return _a32_refuse_opcode(c);
    case A32_SEL_ALU:
        return _a32_emit_alu_basic(st, insn, is64);
    case A32_SEL_DIVMOD:
        return _a32_emit_divmod(prog, st, insn, is64);
    case A32_SEL_SHIFT:
        return _a32_emit_shift(st, insn, is64);
    case A32_SEL_NEG:
        return _a32_emit_neg(st, insn, is64);
    case A32_SEL_MOV:
        return _a32_emit_mov(st, insn, is64);
    case A32_SEL_END:
        return _a32_emit_endian(st, insn);
    case A32_SEL_LOAD:
        return _a32_emit_load(st, insn);
    case A32_SEL_NOSPEC:
        return 0;
    case A32_SEL_STORE:
        return _a32_emit_store_insn(st, insn);
    case A32_SEL_ATOMIC:
        return _a32_emit_atomic(prog, st, c == BPF_OP_ATOMIC_DW, insn) < 0 ? -1 : 0;
    case A32_SEL_LD_IMM64:
        return _a32_emit_ld_imm64(st, insn);
    case A32_SEL_JA: {
        int64_t dist = c == BPF_OP_JA ? insn->off : insn->imm;
        uint32_t t = 0;
        if (dist == 0)
            return 0;
        if (JIT_JumpTarget(st, dist, &t))
            return -1;
        _a32_emit_branch(st, C_AL, t);
        return 0;
    }
    case A32_SEL_CALL:
        return _a32_emit_call(prog, st, insn) < 0 ? -1 : 0;
    case A32_SEL_CALLX:
        return _a32_emit_callx(st, insn);
    case A32_SEL_EXIT:
        if (i + 1 < prog->num_insts)
            _a32_emit_branch(st, C_AL, A32_EXIT);
        return 0;
    case A32_SEL_JUMP: {
        uint32_t t = 0;
        if (insn->off == 0)
            return 0;
        if (JIT_JumpTarget(st, insn->off, &t))
            return -1;
        return _a32_emit_jump(st, insn, is64, t);
    }
    }
    return -1;
}

static int _a32_translate_body(const jit_prog *prog, jit_state *st)
{
    for (uint32_t i = 0; i < prog->num_insts; i++) {
        const bpf_insn *insn = &prog->insts[i];
        st->pc_locs[i] = st->offset;
        if (JIT_BeginInsn(st, prog->insts, i))
            return -1;
        if (_a32_translate_insn(prog, st, i) < 0 || st->fault)
            return -1;
        if (insn->code == BPF_OP_LD_IMM64) {
            i++;
            st->pc_locs[i] = st->offset;
        }
    }
    return 0;
}

int _a32_translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    st->stack_size = args->stack_size;
    st->movsx = true;  // the sign-extending moves are translated here
    if (_a32_emit_prologue(prog, args, st) < 0)
        return -1;
    if (_a32_translate_body(prog, st) < 0)
        return -1;
    st->exit_loc = st->offset;
    _a32_emit_exit(st, args->stack_size);
    return 0;
}

static const jit_backend a32_backend = {"vimbo_jit_arm32", _a32_translate, _a32_patch_jumps, 0};

int _a32_jit_func(jit_prog *prog, jit_args *args)
{
    return _vimbo_jit_common_do(prog, args, &a32_backend);
}

const jit_arch_row jit_row_arm32 = {
    _a32_jit_func, _a32_fix_func_head, _a32_fix_bpf_call, _a32_fix_callx, _a32_fix_func_addr,
};
