// 32-bit ARM back end (A32 code, ARM state, AAPCS): row 3 of the native-code
// driver's operation table, its emitters and its fix-up slots.
#pragma once

#include <cstdint>

#include "engines/vimbo_jit.h"

// Where a 64-bit BPF register lives: each half is an ARM register (0 to 15)
// or, when negative, a word of the register area at that distance below fp.
struct a32_pair {
    int8_t hi;
    int8_t lo;
};

// BPF R0 to R10; the scratch pairs and the save slots beside them.
extern const a32_pair _a32_reg_table[11];
extern const a32_pair A32_T1;       // r7:r6
extern const a32_pair A32_T2;       // r9:r8
extern const a32_pair A32_R1_SAVE;  // [fp, #-68]:[fp, #-72]
extern const a32_pair A32_R0_SAVE;  // [fp, #-76]:[fp, #-80]

// Largest directly encoded offset magnitude, indexed by the BPF size field
// >> 3 (word, half-word, byte, double word).
extern const int32_t _a32_mem_limits[4];
// The sign-extending byte load (ldrsb) encodes 8 bits only.
#define A32_LDRSB_LIMIT 255

// Exit value of the branch records.
#define A32_EXIT JIT_EXIT_TARGET_A32

// Size of the register area below fp.
#define A32_REG_AREA 80

// The row of the operation table.
extern const jit_arch_row jit_row_arm32;

// Slots.
int _a32_jit_func(jit_prog *prog, jit_args *args);
int _a32_fix_func_head(uint8_t *func_code, uint32_t image_size);
int _a32_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target);
int _a32_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size);
int _a32_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target);

// Constant forms: short (one mov when the value is a rotated 8-bit
// immediate, else the byte form), byte (mov of the top byte, orr of each
// non-zero lower byte) and fixed (always mov and three orr).
void _a32_emit_mov_imm(jit_state *st, uint8_t reg, uint32_t value);
void _a32_emit_mov_bytes(jit_state *st, uint8_t reg, uint32_t value);
void _a32_emit_mov_fixed(jit_state *st, uint8_t reg, uint32_t value);
// The four words of the fixed form, for the fix-up slots.
void _a32_fixed_words(uint8_t reg, uint32_t value, uint32_t out[4]);

void _a32_emit_mov_imm32(jit_state *st, int8_t loc, uint32_t value);
void _a32_emit_put_reg32(jit_state *st, int8_t loc, uint8_t reg);
void _a32_emit_mov_r64(jit_state *st, bool is64, a32_pair dst, a32_pair src);
void _a32_emit_add_r(jit_state *st, uint8_t rd, uint8_t rm, bool high);
void _a32_emit_sub_r(jit_state *st, uint8_t rd, uint8_t rm, bool high);

// Frame.
int _a32_emit_prologue(const jit_prog *prog, const jit_args *args, jit_state *st);
void _a32_emit_inner_epilogue(jit_state *st, uint32_t stack_size);
void _a32_emit_extern_epilogue(jit_state *st);
void _a32_emit_exit(jit_state *st, uint32_t stack_size);

// Calls. The int results are 0, or negative when the call cannot be made
// (helper mode, unknown helper); then nothing more is emitted.
int _a32_emit_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn);
void _a32_emit_extern_args(jit_state *st);
// checked: a call the program makes (its entry is checked at run time,
// JIT_HelperCheckedAtRun), not one the back end makes for an operation.
int _a32_jit_call_extern(const jit_prog *prog, jit_state *st, const bpf_insn *insn, bool checked);
void _a32_emit_call_helper_table(jit_state *st, uint32_t id, bool checked);
int _a32_emit_callx(jit_state *st, const bpf_insn *insn);

// Memory.
int _a32_emit_ld_imm64(jit_state *st, const bpf_insn *insn);
void _a32_emit_store(jit_state *st, int8_t base, a32_pair value, int16_t off, uint8_t size);
int _a32_emit_atomic(const jit_prog *prog, jit_state *st, bool is64, const bpf_insn *insn);

// Instruction selection by kind of operation. Each emitter lists the
// operations it translates; any other opcode is named on standard output
// ("unknown opcode %02x") and refused (-1) with nothing emitted.
int _a32_emit_alu_basic(jit_state *st, const bpf_insn *insn, bool is64);
int _a32_emit_shift(jit_state *st, const bpf_insn *insn, bool is64);
int _a32_emit_divmod(const jit_prog *prog, jit_state *st, const bpf_insn *insn, bool is64);
int _a32_emit_endian(jit_state *st, const bpf_insn *insn);
int _a32_emit_load(jit_state *st, const bpf_insn *insn);
int _a32_emit_jump(jit_state *st, const bpf_insn *insn, bool is64, uint32_t target);

// The translator and the branch patcher of the common body.
int _a32_translate(const jit_prog *prog, const jit_args *args, jit_state *st);
int _a32_patch_jumps(jit_state *st);
