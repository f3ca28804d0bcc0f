// AArch64 back end of the native-code driver: row 1 of its operation table.
// The emitters are exposed for the back end's own tests.
#pragma once

#include <cstdint>

#include "engines/vimbo_jit.h"

#define A64_REGISTER_MAP_SIZE 11

// AArch64 register for a BPF register 0..10, or -1.
int A64_MapRegister(uint32_t bpf_reg);

// Slots of row 1.
int _a64_jit_func(jit_prog *prog, jit_args *args);
int _a64_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target);
int _a64_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size);
int _a64_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target);

// Emitters (each appends whole 32-bit words under the capacity rule).
// One word; BAD_OPCODE (engines/vimbo_jit_word.h), the word of an encoder
// handed a field out of range, is not emitted: the first of a function is
// reported ("Instruction field out of range at PC %u (code offset 0x%x)",
// -8) and kept in st->fault, which fails the function (JIT_EmitWord).
void _a64_emit(jit_state *st, uint32_t word);
void _a64_emit_mov_imm(jit_state *st, bool is64, uint32_t reg, uint64_t value);
void _a64_emit_mov_imm64(jit_state *st, uint32_t reg, uint64_t value);
void _a64_emit_mov_tmp_imm32(jit_state *st, uint32_t value);
int _a64_emit_load_ctx(jit_state *st, uint32_t reg);
void _a64_emit_prologue(jit_state *st, uint32_t stack_size);
void _a64_emit_epilogue(jit_state *st);
int _a64_patch_jumps(jit_state *st);
// The word of register pair n (1..4) of the epilogue, or BAD_OPCODE.
uint32_t A64_RestorePairWord(uint32_t pair);
