// BPF test programs shared by the engines' tests and the runner: an
// instruction builder, a table of programs with their input memory and
// expected R0, the split of a program into function records, a run-time
// context with test helpers, maps and global data, and execution of a native
// image on the build's own processor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf/vimbo_agent.h"
#include "elf/vimbo_insn.h"
#include "engines/vimbo_jit.h"

// The instruction builder of elf/vimbo_insn.h, by its short name; the
// opcode names come from there too.
static inline bpf_insn BPF_I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

#define BPF_ALU64_K(op, d, imm) BPF_I((int)(op) | BPF_CLS_ALU64 | BPF_K, (d), 0, 0, (int32_t)(imm))
#define BPF_ALU64_X(op, d, s) BPF_I((int)(op) | BPF_CLS_ALU64 | BPF_X, (d), (s), 0, 0)
#define BPF_ALU32_K(op, d, imm) BPF_I((int)(op) | BPF_CLS_ALU | BPF_K, (d), 0, 0, (int32_t)(imm))
#define BPF_ALU32_X(op, d, s) BPF_I((int)(op) | BPF_CLS_ALU | BPF_X, (d), (s), 0, 0)
#define BPF_MOV64_K(d, imm) BPF_ALU64_K(BPF_MOV, d, imm)
#define BPF_MOV64_X(d, s) BPF_ALU64_X(BPF_MOV, d, s)
#define BPF_LD64(d, v) \
    BPF_I(BPF_OP_LD_IMM64, (d), 0, 0, (int32_t)(uint32_t)(uint64_t)(v)), \
        BPF_I(0, 0, 0, 0, (int32_t)(uint32_t)((uint64_t)(v) >> 32))
#define BPF_LD64_SRC(d, src, imm1, imm2) \
    BPF_I(BPF_OP_LD_IMM64, (d), (src), 0, (int32_t)(imm1)), BPF_I(0, 0, 0, 0, (int32_t)(imm2))
#define BPF_JMP_K(op, d, imm, off) BPF_I((int)(op) | BPF_CLS_JMP | BPF_K, (d), 0, (off), (int32_t)(imm))
#define BPF_JMP_X(op, d, s, off) BPF_I((int)(op) | BPF_CLS_JMP | BPF_X, (d), (s), (off), 0)
#define BPF_JMP32_K(op, d, imm, off) BPF_I((int)(op) | BPF_CLS_JMP32 | BPF_K, (d), 0, (off), (int32_t)(imm))
#define BPF_JMP32_X(op, d, s, off) BPF_I((int)(op) | BPF_CLS_JMP32 | BPF_X, (d), (s), (off), 0)
#define BPF_JA(off) BPF_I(BPF_OP_JA, 0, 0, (off), 0)
#define BPF_CALL_HELPER(id) BPF_I(BPF_OP_CALL, 0, 0, 0, (int32_t)(id))
#define BPF_CALL_FUNC(rel) BPF_I(BPF_OP_CALL, 0, BPF_PSEUDO_CALL, 0, (int32_t)(rel))
#define BPF_CALLX(reg) BPF_I(BPF_OP_CALLX, (reg), 0, 0, 0)
#define BPF_EXIT() BPF_I(BPF_OP_EXIT, 0, 0, 0, 0)
#define BPF_LDX(sz, d, s, off) BPF_I((int)(sz) | BPF_CLS_LDX | BPF_MODE_MEM, (d), (s), (off), 0)
#define BPF_STX(sz, d, s, off) BPF_I((int)(sz) | BPF_CLS_STX | BPF_MODE_MEM, (d), (s), (off), 0)
#define BPF_ST(sz, d, off, imm) BPF_I((int)(sz) | BPF_CLS_ST | BPF_MODE_MEM, (d), 0, (off), (int32_t)(imm))
#define BPF_ATOMIC(sz, d, s, off, op) \
    BPF_I((int)(sz) | BPF_CLS_STX | BPF_MODE_ATOMIC, (d), (s), (off), (int32_t)(op))

// One program of the table: run with R1 = its memory (NULL when empty) and
// R2 = the memory's length, it returns expected_r0.
struct bpf_prog_case {
    std::string name;
    std::vector<bpf_insn> insns;
    std::vector<uint8_t> mem;
    uint64_t expected_r0;
    uint8_t flags;  // jit_params flags it is compiled with (bit 6 may be added)
};

// Compile flags (jit_params.flags) by name. Helper mode 1 (the low bits,
// JIT_F_HELPER_MODE) takes the helpers from the context's tables; the
// tests' usual flags add maps and data through the context, and the
// context-argument form adds JIT_F_CTX_ARG.
#define BPFT_HELPER_MODE_CTX 0x01
#define BPFT_F_CTX (JIT_F_CTX_DATA | BPFT_HELPER_MODE_CTX)
#define BPFT_F_CTX_ARG (BPFT_F_CTX | JIT_F_CTX_ARG)
#define BPFT_F_DATA_ARG (JIT_F_CTX_DATA | JIT_F_CTX_ARG)  // helper mode 0
static_assert(BPFT_F_CTX == 0x11 && BPFT_F_CTX_ARG == 0x51 && BPFT_F_DATA_ARG == 0x50);

// The whole table (a few thousand programs).
const std::vector<bpf_prog_case> &BPFT_Table(void);

// The reference model: dst op src of an ALU operation (op the high nibble of
// the opcode) with BPF semantics (shift counts modulo the width, division by
// zero 0, modulo by zero leaves dst), and whether a conditional jump is taken.
uint64_t BPFT_RefAlu(bool is64, uint8_t op, uint64_t dst, uint64_t src);
bool BPFT_RefJmp(bool is64, uint8_t op, uint64_t a, uint64_t b);
// The variants an ALU instruction's offset selects: signed division and
// modulo (DIV, MOD with offset 1: a zero divisor gives 0 and leaves dst as
// the unsigned forms do, the smallest value divided by -1 stays itself) and
// sign-extending moves (MOV with offset 8 or 16, and 32 in 64 bits); offset
// 0 is BPFT_RefAlu. False when the offset selects no variant of op.
bool BPFT_RefAluOff(bool is64, uint8_t op, int16_t off, uint64_t dst, uint64_t src, uint64_t *out);
// Byte order (code BPF_OP_LE to little-endian, BPF_OP_BE to big-endian,
// BPF_OP_BSWAP swap always) of v with width imm; another width leaves v.
uint64_t BPFT_RefEnd(uint8_t code, int32_t imm, uint64_t v);

// Function records of a program: one at 0 and one at every target of a call
// between functions (source 1) or function-address load (source 4) inside
// the program, in order. Names point at static text.
std::vector<func_rec> BPFT_SplitFuncs(const bpf_insn *insns, uint32_t count);

// The test context: helper tables with the test helpers, three maps and
// three global-data blocks, all with fixed contents.
jit_runtime_ctx *BPFT_TestCtx(void);
// Helper mode 0: the address of a test helper by id (0 when unknown).
uint64_t BPFT_HelperAddr(uint32_t id, uintptr_t user);
// The value the test helper of an id returns for its arguments.
uint64_t BPFT_HelperResult(uint32_t id, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e);
// Restores the maps and global data to their fixed contents.
void BPFT_ResetCtxData(void);

// A native image made executable, with the context slot in front of it.
struct bpft_image {
    uint8_t *map;     // the mapping
    size_t map_len;
    uint8_t *code;    // image start (8 bytes behind the context slot)
};
// Places len bytes of code behind the context slot, makes it read+execute.
// Returns false when the mapping cannot be made.
bool BPFT_Place(bpft_image *img, const void *code, uint32_t len, const jit_runtime_ctx *ctx);
void BPFT_Release(bpft_image *img);
// Calls the function at entry with R1 to R5 and, when ctx_arg, the context
// as the argument after them. Only on the build's own processor.
uint64_t BPFT_Call(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, bool ctx_arg);

// BPFT_Call of code compiled with run checks (VIMBO_JitRunChecks): R0, and
// in *status the run's status that its entry head gives in the second
// result register (0, or a JIT_RUN_* code).
uint64_t BPFT_CallStatus(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, bool ctx_arg,
                         int64_t *status);

// Compiles a program (split with BPFT_SplitFuncs) for arch with flags;
// on success *out holds the image (MEM_Free) and its records.
int BPFT_Compile(const std::vector<bpf_insn> &insns, uint8_t arch, uint8_t flags, jit_req *out,
                 std::vector<func_rec> *funcs);
