// Relocation of BPF code and data into the system's own encodings.
//
// After VIMBO_RELO_ProgRelo a 64-bit immediate load (0x18) names, by src:
//   0  a constant;
//   1  a map: insn[0].imm = index of its definition in the maps section;
//   2  global data: insn[0].imm = section id (0 ".bss", 1 ".data", 2 + k the
//      k-th read-only-data section), insn[1].imm = byte offset in it;
//   4  a function: insn[0].imm = byte offset in the program image.
// A call (0x85) with src 1 calls a program function imm + 1 instructions
// on; with src 0 it calls the helper of id imm.
#pragma once

#include <cstdint>

#include "elf/elf_lib.h"

// Base addresses for VIMBO_RELO_DataRelo; any may be NULL.
struct data_bases {
    void *bss;
    void *data;     // the copy of ".data" that is patched
    void **rodata;  // by read-only-data ordinal
    void *text;     // the program image
};

// Resolves the relocations of every code section in place and marks their
// relocation sections consumed (type 0): 0, or -1 at the first entry that
// cannot be processed.
int VIMBO_RELO_ProgRelo(const elf_mem *elf);
// Writes absolute pointers into the copy of ".data": 0 or -1.
int VIMBO_RELO_DataRelo(const elf_mem *elf, const data_bases *bases);
// Some relocation outside debug and type information refers to the section
// (mode non-zero) or to the place (section, value) (mode 0).
bool VIMBO_RELO_IsReferenced(const elf_mem *elf, uint32_t sec_index, int32_t value, uint8_t mode);
// The helper id of an external function, or -1.
int VIMBO_RELO_GetExtFuncId(const char *name);
