// BPF instructions and the walkers and analyses over them.
//
// The operations work on bare instruction arrays given as a pointer and a
// length in bytes (signed; len / 8 instructions, a remainder ignored, a
// length below 8 holding none). They keep no state and allocate nothing.
// Instructions are read and written with memcpy, so an array may sit at any
// byte offset of an image; callbacks that look at the array themselves
// should do the same (VIMBO_INSN_Get / VIMBO_INSN_Put).
//
// The kernel's own headers define some of these names as well:
// <linux/bpf_common.h> (also reached through <linux/bpf.h> and
// <linux/filter.h>) the classic field values as macros, <linux/bpf.h> the
// extended ones and struct bpf_insn, with the same values and layout. A unit
// that needs both includes the kernel's header first; its definitions then
// stand in for those here of the same name, and the checks at the end of the
// list below hold them to ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One 8-byte BPF instruction; a 64-bit immediate load (BPF_OP_LD_IMM64) takes two, the
// second slot's imm holding the upper 32 bits. <linux/bpf.h> defines it too:
// a unit that includes that header includes it before this one.
#ifndef __LINUX_BPF_H__
struct bpf_insn {
    uint8_t code;
    uint8_t dst_reg : 4;
    uint8_t src_reg : 4;
    int16_t off;
    int32_t imm;
};
#endif
static_assert(sizeof(bpf_insn) == 8, "bpf_insn is 8 bytes");
static_assert(offsetof(bpf_insn, off) == 2 && offsetof(bpf_insn, imm) == 4, "bpf_insn layout");

// Fields of the opcode byte: the class (bits 0-2); for arithmetic and jumps
// the source (bit 3: register, else the immediate) and the operation (bits
// 4-7); for loads and stores the size (bits 3-4) and the mode (bits 5-7).
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_OPF(code) ((code) & 0xf0)
#define BPF_SRCF(code) ((code) & 0x08)
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_MODE(code) ((code) & 0xe0)

// Classes.
enum {
    BPF_CLS_LD = 0x00, BPF_CLS_LDX = 0x01, BPF_CLS_ST = 0x02, BPF_CLS_STX = 0x03,
    BPF_CLS_ALU = 0x04, BPF_CLS_JMP = 0x05, BPF_CLS_JMP32 = 0x06, BPF_CLS_ALU64 = 0x07,
};
// Source of arithmetic and jumps.
#ifndef __LINUX_BPF_COMMON_H__
enum { BPF_K = 0x00, BPF_X = 0x08 };
#endif
// Operations (bits 4-7) of the arithmetic and jump classes.
enum {
#ifndef __LINUX_BPF_COMMON_H__
    BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
    BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0,
    BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40,
#endif
#ifndef __LINUX_BPF_H__
    BPF_MOV = 0xb0, BPF_ARSH = 0xc0, BPF_END = 0xd0,
    BPF_JNE = 0x50, BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_JLT = 0xa0, BPF_JLE = 0xb0,
    BPF_JSLT = 0xc0, BPF_JSLE = 0xd0,
#endif
    BPF_CALLF = 0x80, BPF_EXITF = 0x90,
};
// Sizes and modes of the load and store classes.
enum {
#ifndef __LINUX_BPF_COMMON_H__
    BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10,
#endif
#ifndef __LINUX_BPF_H__
    BPF_DW = 0x18,
#endif
    BPF_MODE_IMM = 0x00, BPF_MODE_ABS = 0x20, BPF_MODE_IND = 0x40, BPF_MODE_MEM = 0x60,
    BPF_MODE_MEMSX = 0x80, BPF_MODE_ATOMIC = 0xc0,
};
// Atomic operations (imm of BPF_OP_ATOMIC_W / BPF_OP_ATOMIC_DW).
enum {
    BPF_A_ADD = 0x00, BPF_A_OR = 0x40, BPF_A_AND = 0x50, BPF_A_XOR = 0xa0, BPF_A_FETCH = 0x01,
    BPF_A_XCHG = 0xe1, BPF_A_CMPXCHG = 0xf1,
};
// Where the kernel's names stand in for ours, they carry our values.
#ifdef __LINUX_BPF_COMMON_H__
static_assert(BPF_K == 0x00 && BPF_X == 0x08, "kernel's sources");
static_assert(BPF_ADD == 0x00 && BPF_SUB == 0x10 && BPF_MUL == 0x20 && BPF_DIV == 0x30 &&
                  BPF_OR == 0x40 && BPF_AND == 0x50 && BPF_LSH == 0x60 && BPF_RSH == 0x70 &&
                  BPF_NEG == 0x80 && BPF_MOD == 0x90 && BPF_XOR == 0xa0,
              "kernel's arithmetic operations");
static_assert(BPF_JA == 0x00 && BPF_JEQ == 0x10 && BPF_JGT == 0x20 && BPF_JGE == 0x30 &&
                  BPF_JSET == 0x40,
              "kernel's jump operations");
static_assert(BPF_W == 0x00 && BPF_H == 0x08 && BPF_B == 0x10, "kernel's sizes");
#endif
#ifdef __LINUX_BPF_H__
static_assert(BPF_MOV == 0xb0 && BPF_ARSH == 0xc0 && BPF_END == 0xd0, "kernel's extended operations");
static_assert(BPF_JNE == 0x50 && BPF_JSGT == 0x60 && BPF_JSGE == 0x70 && BPF_JLT == 0xa0 &&
                  BPF_JLE == 0xb0 && BPF_JSLT == 0xc0 && BPF_JSLE == 0xd0,
              "kernel's extended jumps");
static_assert(BPF_DW == 0x18, "kernel's doubleword size");
#endif

// Every opcode by name: _K with the immediate, _X with a source register;
// 32 and 64 the width of arithmetic, 32 the 32-bit jumps.
enum {
    BPF_OP_ADD64_K = 0x07, BPF_OP_ADD64_X = 0x0f, BPF_OP_ADD32_K = 0x04, BPF_OP_ADD32_X = 0x0c,
    BPF_OP_SUB64_K = 0x17, BPF_OP_SUB64_X = 0x1f, BPF_OP_SUB32_K = 0x14, BPF_OP_SUB32_X = 0x1c,
    BPF_OP_MUL64_K = 0x27, BPF_OP_MUL64_X = 0x2f, BPF_OP_MUL32_K = 0x24, BPF_OP_MUL32_X = 0x2c,
    BPF_OP_DIV64_K = 0x37, BPF_OP_DIV64_X = 0x3f, BPF_OP_DIV32_K = 0x34, BPF_OP_DIV32_X = 0x3c,
    BPF_OP_OR64_K = 0x47, BPF_OP_OR64_X = 0x4f, BPF_OP_OR32_K = 0x44, BPF_OP_OR32_X = 0x4c,
    BPF_OP_AND64_K = 0x57, BPF_OP_AND64_X = 0x5f, BPF_OP_AND32_K = 0x54, BPF_OP_AND32_X = 0x5c,
    BPF_OP_LSH64_K = 0x67, BPF_OP_LSH64_X = 0x6f, BPF_OP_LSH32_K = 0x64, BPF_OP_LSH32_X = 0x6c,
    BPF_OP_RSH64_K = 0x77, BPF_OP_RSH64_X = 0x7f, BPF_OP_RSH32_K = 0x74, BPF_OP_RSH32_X = 0x7c,
    BPF_OP_MOD64_K = 0x97, BPF_OP_MOD64_X = 0x9f, BPF_OP_MOD32_K = 0x94, BPF_OP_MOD32_X = 0x9c,
    BPF_OP_XOR64_K = 0xa7, BPF_OP_XOR64_X = 0xaf, BPF_OP_XOR32_K = 0xa4, BPF_OP_XOR32_X = 0xac,
    BPF_OP_MOV64_K = 0xb7, BPF_OP_MOV64_X = 0xbf, BPF_OP_MOV32_K = 0xb4, BPF_OP_MOV32_X = 0xbc,
    BPF_OP_ARSH64_K = 0xc7, BPF_OP_ARSH64_X = 0xcf, BPF_OP_ARSH32_K = 0xc4, BPF_OP_ARSH32_X = 0xcc,
    BPF_OP_NEG64 = 0x87, BPF_OP_NEG32 = 0x84, BPF_OP_LE = 0xd4, BPF_OP_BE = 0xdc, BPF_OP_BSWAP = 0xd7,
    BPF_OP_JA = 0x05, BPF_OP_JA32 = 0x06,
    BPF_OP_JEQ_K = 0x15, BPF_OP_JEQ_X = 0x1d, BPF_OP_JEQ32_K = 0x16, BPF_OP_JEQ32_X = 0x1e,
    BPF_OP_JGT_K = 0x25, BPF_OP_JGT_X = 0x2d, BPF_OP_JGT32_K = 0x26, BPF_OP_JGT32_X = 0x2e,
    BPF_OP_JGE_K = 0x35, BPF_OP_JGE_X = 0x3d, BPF_OP_JGE32_K = 0x36, BPF_OP_JGE32_X = 0x3e,
    BPF_OP_JSET_K = 0x45, BPF_OP_JSET_X = 0x4d, BPF_OP_JSET32_K = 0x46, BPF_OP_JSET32_X = 0x4e,
    BPF_OP_JNE_K = 0x55, BPF_OP_JNE_X = 0x5d, BPF_OP_JNE32_K = 0x56, BPF_OP_JNE32_X = 0x5e,
    BPF_OP_JSGT_K = 0x65, BPF_OP_JSGT_X = 0x6d, BPF_OP_JSGT32_K = 0x66, BPF_OP_JSGT32_X = 0x6e,
    BPF_OP_JSGE_K = 0x75, BPF_OP_JSGE_X = 0x7d, BPF_OP_JSGE32_K = 0x76, BPF_OP_JSGE32_X = 0x7e,
    BPF_OP_JLT_K = 0xa5, BPF_OP_JLT_X = 0xad, BPF_OP_JLT32_K = 0xa6, BPF_OP_JLT32_X = 0xae,
    BPF_OP_JLE_K = 0xb5, BPF_OP_JLE_X = 0xbd, BPF_OP_JLE32_K = 0xb6, BPF_OP_JLE32_X = 0xbe,
    BPF_OP_JSLT_K = 0xc5, BPF_OP_JSLT_X = 0xcd, BPF_OP_JSLT32_K = 0xc6, BPF_OP_JSLT32_X = 0xce,
    BPF_OP_JSLE_K = 0xd5, BPF_OP_JSLE_X = 0xdd, BPF_OP_JSLE32_K = 0xd6, BPF_OP_JSLE32_X = 0xde,
    BPF_OP_CALL = 0x85, BPF_OP_CALLX = 0x8d, BPF_OP_EXIT = 0x95, BPF_OP_LD_IMM64 = 0x18,
    BPF_OP_LD_ABS_W = 0x20, BPF_OP_LD_ABS_H = 0x28, BPF_OP_LD_ABS_B = 0x30, BPF_OP_LD_IND_W = 0x40,
    BPF_OP_LD_IND_H = 0x48, BPF_OP_LD_IND_B = 0x50, BPF_OP_LDXW = 0x61, BPF_OP_LDXH = 0x69,
    BPF_OP_LDXB = 0x71, BPF_OP_LDXDW = 0x79, BPF_OP_LDXSW = 0x81, BPF_OP_LDXSH = 0x89, BPF_OP_LDXSB = 0x91,
    BPF_OP_STW = 0x62, BPF_OP_STH = 0x6a, BPF_OP_STB = 0x72, BPF_OP_STDW = 0x7a, BPF_OP_STXW = 0x63,
    BPF_OP_STXH = 0x6b, BPF_OP_STXB = 0x73, BPF_OP_STXDW = 0x7b, BPF_OP_ATOMIC_W = 0xc3,
    BPF_OP_ATOMIC_DW = 0xdb, BPF_OP_NOSPEC = 0xc2,
};

// One instruction from its fields (the registers taken modulo 16).
static inline bpf_insn VIMBO_INSN_Make(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    bpf_insn i;
    i.code = code;
    i.dst_reg = dst & 0xF;
    i.src_reg = src & 0xF;
    i.off = off;
    i.imm = imm;
    return i;
}

#define BPF_PSEUDO_CALL 1   // src of a call between program functions
// The src of a 64-bit immediate load after relocation (elf/vimbo_relo.h); 0
// is a constant.
#define BPF_LD_SRC_MAP 1    // imm: the map's index
#define BPF_LD_SRC_DATA 2   // imm: the global-data section, second imm: the offset
#define BPF_LD_SRC_FUNC 4   // imm: the function's byte offset in the image
#define BPF_REG_FP 10       // read-only frame pointer

// Slot i of an array at any alignment.
static inline bpf_insn VIMBO_INSN_Get(const void *insns, uint32_t i)
{
    bpf_insn in;
    memcpy(&in, (const uint8_t *)insns + (size_t)i * sizeof(bpf_insn), sizeof in);
    return in;
}
static inline void VIMBO_INSN_Put(void *insns, uint32_t i, const bpf_insn &in)
{
    memcpy((uint8_t *)insns + (size_t)i * sizeof(bpf_insn), &in, sizeof in);
}

// Walk callback: (array start, slot index, user value); a negative result
// ends the walk and is returned by the walker.
typedef int32_t (*insn_walk_fn)(const bpf_insn *insns, uint32_t index, void *user);
// Helper-id callback: (helper id, user value) -> new id, 0 for "not supported".
typedef int32_t (*insn_id_fn)(int32_t id, void *user);

// Walkers: 0 after a complete walk, or the first negative callback result.
// CALL and CALLX
int VIMBO_INSN_WalkAnyCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);
// CALL with src BPF_PSEUDO_CALL
int VIMBO_INSN_WalkBpfCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);
// CALL with another src
int VIMBO_INSN_WalkHelperCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);
// CALLX
int VIMBO_INSN_WalkCallx(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);
// LD_IMM64; the second slot of each load is skipped.
int VIMBO_INSN_WalkLdImm64(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);

// One entry of VIMBO_INSN_GetCallsInfo: bit 0 of word set for a call with
// src 1, bits 1 to 31 the slot index; the call's imm.
struct insn_call_info {
    uint32_t word;
    int32_t imm;
};
static_assert(sizeof(insn_call_info) == 8, "call-information entry is 8 bytes");

// Number of slots with opcode BPF_OP_CALL.
int VIMBO_INSN_GetCallsCount(const bpf_insn *insns, int32_t len);
// Lists the BPF_OP_CALL calls into a zeroed array; the count, or -8 when there are
// more than the capacity (the entries filled so far stay).
int VIMBO_INSN_GetCallsInfo(const bpf_insn *insns, int32_t len, insn_call_info *info, int32_t cap);
// Rewrites every helper call's imm through fn; -7 at the first id fn maps to 0.
int VIMBO_INSN_FixupExtCalls(bpf_insn *insns, int32_t len, insn_id_fn fn, void *user);
// The depth given to a function whose use of r10 the analysis cannot follow.
#define INSN_FULL_STACK 512
// Stack depth in bytes the program needs (not rounded): accesses through r10
// and through copies of it (rX = r10, directly followed by rX += imm or
// rX -= imm, and 64-bit moves of such copies). A copy used in any other way
// (changed later, also by a jump onto the add or subtract of its pair, taken
// into arithmetic, stored to memory, moved into R1 to R5 where it may still
// be at a call of another function, CALL with src 1 or CALLX) or a write to
// r10 gives at least INSN_FULL_STACK.
uint32_t VIMBO_INSN_GetStackSize(const bpf_insn *insns, int32_t len);
// Stack depth as seen up to the first exit (or the end of the array).
uint32_t VIMBO_INSN_GetStackSizeToExit(const bpf_insn *insns, int32_t len);
// 0 when every memory access and 64-bit load has a supported form, -1 at the
// first that has not (reported).
int VIMBO_INSN_ShowPcAccessGlobal(const bpf_insn *insns, int32_t len);
// 0 when every 64-bit load (LD_IMM64) has a second slot whose opcode, registers
// and offset are 0; otherwise the first that has not is reported (-13). Every
// engine checks a program with it before it runs or compiles any of it.
int VIMBO_INSN_CheckLdImm64(const bpf_insn *insns, int32_t len);
// Moves code references by delta bytes: function-address loads (LD_IMM64, src 4)
// get imm + delta; calls with src 1 at slots below delta / 8 get imm + len / 8.
void VIMBO_INSN_RebaseImms(bpf_insn *insns, int32_t len, int32_t delta);
