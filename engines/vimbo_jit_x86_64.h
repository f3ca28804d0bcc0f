// x86-64 back end of the native-code driver (row 2 of the operation table):
// BPF functions to System V AMD64 machine code. The encoders and selectors
// are public so that their bytes and refusals can be checked one by one; the
// driver reaches the back end only through jit_row_x86_64.
#pragma once

#include <cstdint>

#include "engines/vimbo_jit.h"

// x86-64 hardware register numbers.
enum {
    X64_RAX = 0, X64_RCX = 1, X64_RDX = 2, X64_RBX = 3,
    X64_RSP = 4, X64_RBP = 5, X64_RSI = 6, X64_RDI = 7,
    X64_R8 = 8, X64_R9 = 9, X64_R10 = 10, X64_R11 = 11,
    X64_R12 = 12, X64_R13 = 13, X64_R14 = 14, X64_R15 = 15,
};

#define X64_REGISTER_MAP_SIZE 11
// BPF register number -> x86-64 register number.
extern const int32_t _x64_reg_table[X64_REGISTER_MAP_SIZE];

// Condition bytes of jcc rel32 (second byte after 0F).
enum {
    X64_JB = 0x82, X64_JAE = 0x83, X64_JE = 0x84, X64_JNE = 0x85,
    X64_JBE = 0x86, X64_JA = 0x87, X64_JL = 0x8C, X64_JGE = 0x8D,
    X64_JLE = 0x8E, X64_JG = 0x8F,
};

// Encoders: each appends to st through emit_bytes and its capacity rule.
void _x64_emit_byte(jit_state *st, uint8_t b);
void _x64_emit_rex(jit_state *st, int w, int r, int x, int b);
void _x64_emit_alu64(jit_state *st, uint8_t op, int reg, int rm);
void _x64_emit_alu64_rcx(jit_state *st, uint8_t op, int reg);
void _x64_emit_alu32(jit_state *st, uint8_t op, int reg, int rm);
void _x64_emit_cmp_imm64(jit_state *st, int reg, int32_t imm);
void _x64_emit_cmp_imm32(jit_state *st, int reg, int32_t imm);
void _x64_emit_jcc(jit_state *st, uint8_t cond, uint32_t target);
void _x64_emit_jmp(jit_state *st, uint32_t target);
void _x64_emit_modrm_disp(jit_state *st, int reg, int base, int32_t disp);
void _x64_emit_load64(jit_state *st, int base, int dst, int32_t disp);
// Size code 0 byte, 1 half word, 2 word, 3 double word; another code emits
// nothing and fails the translation ("Unknown store size %d at PC %u",
// st->fault).
void _x64_emit_store(jit_state *st, int size, int src, int base, int32_t disp);
int _x64_emit_ld_func_addr(jit_state *st, int reg);
void _x64_emit_load_ctx_slot(jit_state *st, int reg);
void _x64_emit_load_ctx(jit_state *st, int reg);
void _x64_emit_prologue(jit_state *st, uint32_t stack_size);
void _x64_emit_epilogue(jit_state *st, uint32_t stack_size);
// Writes every recorded rel32; 0, or -8 (reported) for a record whose
// target lies outside the function or whose distance does not fit 32 bits.
int _x64_patch_jumps(jit_state *st);

// 64-bit immediate loads (insn points at the two slots) and register calls.
// 0, or the negative code of a refused table index (reported).
int _x64_emit_ld_imm64(jit_state *st, int reg, const bpf_insn *insn);
void _x64_emit_ld_map(jit_state *st, int reg, int32_t index);
void _x64_emit_ld_map_value(jit_state *st, int reg, int32_t sec_id, int32_t offset);
// 0, or -13 (reported) without code when the register number is outside
// R0 to R10.
int _x64_emit_callx(jit_state *st, const bpf_insn *insn);

// Call instruction (0x85): 0, or the negative code of JIT_ResolveHelper.
int _x64_vimbo_jit_process_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn);
void _x64_emit_call_helper_table(jit_state *st, uint32_t id);

// Multiply, divide and modulo of the ALU classes (opcode as in the
// instruction, s and d x86-64 registers): 0, or -1 without code or report
// for any other opcode.
int _x64_emit_muldivmod(jit_state *st, uint8_t opcode, int s, int d, int32_t imm);
// Atomic operation (0xc3, 0xdb): 0, or -1 without code when imm names none
// of the ten operations.
int _x64_emit_atomic(jit_state *st, bool is64, int s, int d, const bpf_insn *insn);

// Selectors, by the operation field of the opcode (opcode & F0): the digit
// of the encoding, or -1 without report for an operation they do not list,
// which the translation refuses as an unknown instruction.
// The /ext of 81 (op r/m, imm32): add 0, or 1, and 4, sub 5, xor 6.
int _x64_alu_imm_ext(uint8_t op);
// The /ext of the shift group (C1 by imm8, D3 by cl): shl 4, shr 5, sar 7.
int _x64_shift_ext(uint8_t op);
// The condition byte (X64_J*) of a conditional jump; JSET's, after test, is
// X64_JNE.
int _x64_jump_condition(uint8_t op);

// Operation-table slots.
int _x64_jit_func(jit_prog *prog, jit_args *args);
int _x64_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target);
int _x64_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size);
int _x64_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target);
