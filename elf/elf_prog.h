// Steps of the container pipeline that reshape a BPF object: dropping
// sections by name prefix, aggregation into a fixed section order, and the
// data-initialisation program ".qel.data.init" that stores the run-time
// addresses of pointers held in ".data" and ".rodata*".
#pragma once

#include "base/vbuf.h"
#include "elf/elf_vbuf.h"

#define ELFLIB_DATA_INIT_SEC ".qel.data.init"
#define ELFLIB_DATA_INIT_REC 40  // bytes of one record: five instructions

// Gives sh_type 0 (in place) to every named section whose name begins with
// one of the n prefixes.
void ELFLIB_DropSecsByPrefix(elf_mem *elf, const char *prefixes[], int n);
void ELFLIB_DropDebugSecs(elf_mem *elf);  // ".debug", ".rel.debug"
void ELFLIB_DropBtfSecs(elf_mem *elf);    // ".BTF", ".rel.BTF"
void ELFLIB_DropLlvmSecs(elf_mem *elf);   // ".llvm"

// Rewrites elf into out: non-code sections, code sections (with bit 0 of
// flag clear those not named ".text" first, then ".text"; with it set in
// input order), relocation sections, symbol table.
int ELFLIB_AggrProgs(const elf_mem *elf, vbuf *out, int flag);
// Rewrites elf into out with ".qel.data.init" after the code sections; the
// relocation sections of global data are consumed (sh_type 0 in elf).
int ELFLIB_AddDataInitSec(elf_mem *elf, vbuf *out);
