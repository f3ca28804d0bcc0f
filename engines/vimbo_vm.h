// The BPF interpreter: runs one function of a loaded program in the calling
// thread, instruction by instruction, with the same helper ids and tables as
// compiled code; and a stand-alone validator of instruction arrays.
#pragma once

#include <cstdint>

#include "elf/vimbo_agent.h"
#include "elf/vimbo_insn.h"

// printf-style output for the loop's out-of-bounds messages and the
// validator's messages; NULL means printf.
typedef int (*vm_printer_fn)(const char *fmt, ...);

// The interpreter object, built by its user.
struct bpf_vm {
    uint32_t unwind_helper_id;  // a helper call with this id that returns 0 ends the function
    vm_printer_fn err_printer;
};

// The loaded program behind a run: its function list and where the code
// lies. Built by whoever loads the program; only used to find the record of
// the function being entered (code_base + func_offset == entry).
struct vm_runtime {
    int32_t func_count;
    const func_rec *funcs;
    const void *code_base;
};

// Run flags (vm_run_ctx.flags).
#define VM_F_BOUNDS 0x01  // check every load and store against mem and the stack
#define VM_F_STACK 0x02   // size each function's stack from an analysis of its code
#define VM_F_ANCHOR 0x04  // helper calls carry offsets from yav_helper_anchor

// The run context, built by its user; the run writes into it. One run at a
// time per context.
struct vm_run_ctx {
    uint64_t retval;              // R0 at the last EXIT
    const bpf_insn *begin;        // first instruction of the program's code
    const void *end;              // end of the program's code
    const vm_runtime *runtime;    // may be NULL
    const bpf_insn *entry;        // first instruction of the function to run
    void *mem;                    // region loads and stores may touch (bounds checks)
    uint32_t mem_len;
    uint8_t flags;                // VM_F_*
    int32_t stack_size;           // the running function's stack, bytes
    void *stack;                  // its lowest address
    const uint64_t *prog_helpers; // per-program helper table, or NULL
};

// Initial R1 to R5; ret is set from retval when the run succeeds.
struct vm_run_args {
    uint64_t r1, r2, r3, r4, r5;
    uint64_t ret;
};

// Deepest stack a function may have, and the deepest nesting of calls
// between BPF functions (each nesting level uses host stack).
#define VM_MAX_STACK 16384
#define VM_MAX_CALL_DEPTH 256
// Most instructions the validator takes.
#define VM_MAX_INSNS 1000000u

// Runs ctx->entry with args: 0 (args->ret = R0 at EXIT), or a negative code.
// Agent slot 0.
int VIMBO_VM_Run(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args);
// The next four are what the interpreter hands the helpers at start-up
// (yav_run_hooks of bpf_helper_utl.h), which call them through that.
// Closes every level of the calling thread's runs (a run, a call between
// BPF functions) that lies on the host stack below sp: its read-side
// section, context and heap stack. The context restore helper
// calls it before it jumps to a save whose stack pointer is sp.
void VIMBO_VM_UnwindBelow(const void *sp);
// Whether the n bytes at p lie in memory the calling thread's innermost run
// owns: its memory region or a stack of its functions. 0 outside a run.
int VIMBO_VM_RunOwns(const void *p, uint32_t n);
// The read-side sections the program of the calling thread's innermost run
// took through the read-lock helper, two counts by epoch, which the run
// leaves when it ends, however it ends; NULL outside a run.
uint32_t *VIMBO_VM_RunReadSections(void);
// True when sp lies on the calling thread's own stack or its alternate
// signal stack, or when the caller runs on neither (a fibre's stack, where
// it cannot be told); false for another thread's stack.
bool VIMBO_VM_StackIsOwn(const void *sp);
#ifdef ZAV_TEST_HOOKS
// Test builds: stack analyses the calling thread's runs have made, and
// checks of a program's whole code.
uint32_t VIMBO_VM_TestStackAnalyses(void);
uint32_t VIMBO_VM_TestCodeChecks(void);
#endif
// Sets the unwind helper once: 0, or -1 when one is already set.
int VIMBO_VM_SetUnwindHelper(bpf_vm *vm, uint32_t id);
// 1 when the code passes every rule, 0 after the first failing rule (its
// message printed).
int VIMBO_VM_Validate(bpf_vm *vm, const bpf_insn *insns, uint32_t count, const uint64_t *prog_helpers);
