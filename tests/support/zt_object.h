// The code of a BPF object as the tool's conversion leaves it.
#pragma once

#include <vector>

#include "elf/elf_utl.h"
#include "elf/vimbo_insn.h"

// The code of a converted object (relocated, the program sections before
// ".text"), without the data-initialisation program the conversion adds;
// empty when it cannot be had.
std::vector<bpf_insn> zt_object_code(const elf_mem *m);
