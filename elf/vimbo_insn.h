// BPF instructions and the walkers and analyses over them.
//
// The operations work on bare instruction arrays given as a pointer and a
// length in bytes (signed; len / 8 instructions, a remainder ignored, a
// length below 8 holding none). They keep no state and allocate nothing.
// Instructions are read and written with memcpy, so an array may sit at any
// byte offset of an image; callbacks that look at the array themselves
// should do the same (VIMBO_INSN_Get / VIMBO_INSN_Put).
#pragma once

#include <cstdint>
#include <cstring>

// One 8-byte BPF instruction; a 64-bit immediate load (0x18) takes two, the
// second slot's imm holding the upper 32 bits.
struct bpf_insn {
    uint8_t code;
    uint8_t dst_reg : 4;
    uint8_t src_reg : 4;
    int16_t off;
    int32_t imm;
};
static_assert(sizeof(bpf_insn) == 8, "bpf_insn is 8 bytes");

// Opcodes the walkers and the relocation look at.
enum {
    BPF_OP_LD_IMM64 = 0x18,  // two slots
    BPF_OP_CALL = 0x85,      // src 1: call of a program function, else helper
    BPF_OP_CALLX = 0x8d,     // call through a register
    BPF_OP_EXIT = 0x95,
    BPF_OP_MOV64_X = 0xbf,
    BPF_OP_ADD64_K = 0x07,
    BPF_OP_SUB64_K = 0x17,
};
#define BPF_PSEUDO_CALL 1   // src of a call between program functions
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
int VIMBO_INSN_WalkAnyCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);    // 0x85, 0x8d
int VIMBO_INSN_WalkBpfCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);    // 0x85, src 1
int VIMBO_INSN_WalkHelperCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user); // 0x85, src != 1
int VIMBO_INSN_WalkCallx(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);       // 0x8d
// 0x18; the second slot of each load is skipped.
int VIMBO_INSN_WalkLdImm64(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user);

// One entry of VIMBO_INSN_GetCallsInfo: bit 0 of word set for a call with
// src 1, bits 1 to 31 the slot index; the call's imm.
struct insn_call_info {
    uint32_t word;
    int32_t imm;
};
static_assert(sizeof(insn_call_info) == 8, "call-information entry is 8 bytes");

// Number of slots with opcode 0x85.
int VIMBO_INSN_GetCallsCount(const bpf_insn *insns, int32_t len);
// Lists the 0x85 calls into a zeroed array; the count, or -8 when there are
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
// be at a call of another function, 0x85 with src 1 or 0x8d) or a write to
// r10 gives at least INSN_FULL_STACK.
uint32_t VIMBO_INSN_GetStackSize(const bpf_insn *insns, int32_t len);
// Stack depth as seen up to the first exit (or the end of the array).
uint32_t VIMBO_INSN_GetStackSizeToExit(const bpf_insn *insns, int32_t len);
// 0 when every memory access and 64-bit load has a supported form, -1 at the
// first that has not (reported).
int VIMBO_INSN_ShowPcAccessGlobal(const bpf_insn *insns, int32_t len);
// 0 when every 64-bit load (0x18) has a second slot whose opcode, registers
// and offset are 0; otherwise the first that has not is reported (-13). Every
// engine checks a program with it before it runs or compiles any of it.
int VIMBO_INSN_CheckLdImm64(const bpf_insn *insns, int32_t len);
// Moves code references by delta bytes: function-address loads (0x18, src 4)
// get imm + delta; calls with src 1 at slots below delta / 8 get imm + len / 8.
void VIMBO_INSN_RebaseImms(bpf_insn *insns, int32_t len, int32_t delta);
