// Running a BPF program on this processor, as the engines' tests do: a
// program compiled and placed for as many calls as a test makes, one run of
// a program on the build's own back end or in the interpreter, and the
// shared program table (BPFT_Table) through one back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zq_arch.h"
#include "tests/support/bpf_progs.h"

// How a program is compiled and placed; the defaults are this processor's
// back end with helpers and data through the context, the function records
// of BPFT_SplitFuncs, the test helpers for helper mode 0 and the test
// context of BPFT_TestCtx.
struct zt_native_opts {
    uint8_t arch = ZQ_JIT_ARCH;
    uint8_t flags = BPFT_F_CTX;           // jit_params flags
    const jit_runtime_ctx *ctx = nullptr;  // in front of the image; NULL: BPFT_TestCtx()
    std::vector<uint32_t> starts;         // first instruction of each function; empty: BPFT_SplitFuncs
    uint32_t unwind_helper_id = 0;
    uint64_t (*get_helper_addr)(uint32_t id, uintptr_t user) = BPFT_HelperAddr;
    uintptr_t user = 0;
};

// A program compiled and placed read+execute behind its context slot
// (BPFT_Place), released with the record. Calls need the build's own
// processor.
struct zt_native {
    int rc = -1;       // 0 placed; the compile's result, or -1 when it could not be placed
    std::string why;   // why not, when rc is not 0
    bpft_image img = {};
    std::vector<func_rec> funcs;  // native start and size of each function
    const jit_runtime_ctx *ctx = nullptr;
    bool ctx_arg = false;  // compiled with JIT_F_CTX_ARG: calls pass ctx after R5

    explicit zt_native(const std::vector<bpf_insn> &insns, const zt_native_opts &o = {});
    ~zt_native();
    zt_native(const zt_native &) = delete;
    zt_native &operator=(const zt_native &) = delete;

    const uint8_t *entry(size_t f = 0) const { return img.code + funcs[f].func_offset; }
    // What the code takes after R5: ctx when compiled to take it, else NULL.
    const jit_runtime_ctx *ctx_word() const { return ctx_arg ? ctx : nullptr; }
    // R0 of function f called with R1 to R5 (and ctx_word after them).
    uint64_t call(const uint64_t r[5], size_t f = 0) const;
    // The same of code compiled with run checks, and the run's status
    // (BPFT_CallStatus).
    uint64_t call_status(const uint64_t r[5], int64_t *status, size_t f = 0) const;
};

// Where zt_run_here runs a program: this processor's own back end
// (ZQ_JIT_ARCH), or the interpreter.
enum zt_engine { ZT_NATIVE, ZT_INTERP };

// What a run gives: R0, or why the engine refused the program or failed
// the run.
struct zt_ran {
    bool ok = false;
    uint64_t r0 = 0;
    std::string why;
};

// Runs the first function of insns here, with R1 = mem and R2 = len (the
// memory is the caller's and may be written):
// - ZT_NATIVE: compiled with jit_params flags `flags` (zt_native with ctx);
//   why is the compile's error record, or that the image could not be placed;
// - ZT_INTERP: with run flags `flags` (VM_F_*), mem as the memory the bounds
//   checks allow and ctx's per-program helper table (zt_vm_setup); why is
//   what the interpreter printed (zt_vm_printer) or, when it printed
//   nothing, its error record.
// ctx NULL is BPFT_TestCtx().
zt_ran zt_run_here(zt_engine e, const std::vector<bpf_insn> &insns, uint8_t flags, void *mem = nullptr,
                   size_t len = 0, const jit_runtime_ctx *ctx = nullptr);

// A back end as the program table runs it.
struct zt_table_engine {
    uint8_t arch;
    // Calls compiled code at entry with R1 to R5 and, when not NULL, ctx after
    // them; gives R0 and in *damage what the code left changed that it must
    // keep (empty: nothing). NULL off the back end's own processor.
    uint64_t (*call)(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, std::string *damage);
    // A program the back end refuses by design (its compile must give -1);
    // NULL: none.
    bool (*refuses)(const std::vector<bpf_insn> &insns);
};

// What zt_run_table did: table cases, and of their forms (two per case)
// those compiled and run, those refused as the engine foresees, and those
// that failed.
struct zt_table_tally {
    size_t cases = 0, runs = 0, refused = 0, failures = 0;
};

// Runs every case of BPFT_Table through e in two forms: with the case's
// flags and with JIT_F_CTX_ARG added. On this processor (ZQ_JIT_ARCH, with
// a call) each form is compiled, placed behind BPFT_TestCtx, whose maps and
// global data are reset first, and called with R1 = the case's memory (NULL
// when it has none) and R2 its length: R0 must be the case's and the call
// must find nothing damaged. Elsewhere each form is only compiled, which
// must succeed. A form that e refuses must fail to compile with -1. Each
// failure is a test failure; the run stops after more than 20.
zt_table_tally zt_run_table(const zt_table_engine &e);
