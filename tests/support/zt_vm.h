// The interpreter as the engines' tests and the runner drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/vimbo_vm.h"

// Sets up a run of a program from its first function: its function records
// (split as BPFT_SplitFuncs splits them), the runtime over them, and a
// context over the whole program with the memory and run flags, zero
// elsewhere. The run reads all three through pointers: they must stay where
// they are until it ends.
void zt_vm_setup(const std::vector<bpf_insn> &insns, void *mem, uint32_t mem_len, uint8_t flags,
                 std::vector<func_rec> *funcs, vm_runtime *rt, vm_run_ctx *ctx);

// A printer for the interpreter (bpf_vm.err_printer) that appends each
// message, whole, to zt_vm_printed; a test clears it before the run it reads.
int zt_vm_printer(const char *fmt, ...);
extern std::string zt_vm_printed;
