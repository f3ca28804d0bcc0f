/*
 * Runs BPF instructions through the JIT or the interpreter and drives the shared case table.
 * zt_native compiles and places an image once in its constructor, keeping rc and why for the
 * caller to check, then calls its entries with five argument words and the context. zt_run_here
 * builds one for a single native run or sets up the VM instead. zt_run_table takes each table case
 * in two flag forms and, per engine, expects a refusal, only compiles, or compiles and calls.
 */
#include "tests/support/zt_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"
#include "engines/vimbo_vm.h"
#include "tests/support/zt_vm.h"

// ---- a compiled image kept for many calls ----

zt_native::zt_native(const std::vector<bpf_insn> &insns, const zt_native_opts &o)
{
    ctx = o.ctx ? o.ctx : BPFT_TestCtx();
    ctx_arg = o.flags & JIT_F_CTX_ARG;
    // Without starts, BPFT_SplitFuncs finds the functions; with them each start runs to the next
    // start or the end: starts {0, 5} over 8 instructions give offset 0 size 40 and offset 40 size
    // 24.
    if (o.starts.empty()) {
        funcs = BPFT_SplitFuncs(insns.data(), (uint32_t)insns.size());
    } else {
        for (size_t k = 0; k < o.starts.size(); k++) {
            func_rec f = {};
            uint32_t end = k + 1 < o.starts.size() ? o.starts[k + 1] : (uint32_t)insns.size();
            f.func_offset = (int32_t)(o.starts[k] * 8);
            f.size = (end - o.starts[k]) * 8;
            funcs.push_back(f);
        }
    }
    jit_req req = {(void *)insns.data(), (uint32_t)(insns.size() * sizeof(bpf_insn)), (int32_t)funcs.size(),
                   funcs.data()};
    jit_params params;
    memset(&params, 0, sizeof(params));
    params.arch = o.arch;
    params.flags = o.flags;
    params.unwind_helper_id = o.unwind_helper_id;
    params.get_helper_addr = o.get_helper_addr;
    params.user = o.user;
    // On a failed compile nothing is placed and why keeps the error text.
    rc = VIMBO_Jit(&req, &params);
    if (rc != 0) {
        why = ErrCode_GetInfo();
        return;
    }
    bool placed = BPFT_Place(&img, req.code, req.code_len, ctx);
    // The compiled buffer is freed after placing, whether or not placing worked.
    MEM_Free(req.code, "zt_run", __LINE__);
    if (!placed) {
        rc = -1;
        why = "cannot place the image";
    }
}

zt_native::~zt_native()
{
    BPFT_Release(&img);
}

uint64_t zt_native::call(const uint64_t r[5], size_t f) const
{
    return BPFT_Call(entry(f), r, ctx, ctx_arg);
}

uint64_t zt_native::call_status(const uint64_t r[5], int64_t *status, size_t f) const
{
    return BPFT_CallStatus(entry(f), r, ctx, ctx_arg, status);
}

// ---- one run ----

static zt_ran run_native(const std::vector<bpf_insn> &insns, uint8_t flags, void *mem, size_t len,
                         const jit_runtime_ctx *ctx)
{
    zt_native_opts o;
    o.flags = flags;
    o.ctx = ctx;
    zt_native n(insns, o);
    zt_ran ran;
    if (n.rc != 0) {
        ran.why = n.why;
        return ran;
    }
    // The first argument is the memory's address and the second its length; the rest are zero.
    const uint64_t r[5] = {(uint64_t)(uintptr_t)mem, len, 0, 0, 0};
    ran.r0 = n.call(r);
    ran.ok = true;
    return ran;
}

static zt_ran run_interp(const std::vector<bpf_insn> &insns, uint8_t flags, void *mem, size_t len,
                         const jit_runtime_ctx *ctx)
{
    std::vector<func_rec> funcs;
    vm_runtime rt;
    vm_run_ctx run;
    zt_vm_setup(insns, mem, (uint32_t)len, flags, &funcs, &rt, &run);
    run.prog_helpers = (const uint64_t *)(uintptr_t)ctx->prog_helpers;
    // The interpreter's own messages (out-of-bounds accesses) of this run.
    bpf_vm vm = {0, zt_vm_printer};
    // Cleared so that a failure reports only this run's messages, which are preferred over the
    // error code's text.
    zt_vm_printed.clear();
    vm_run_args args = {(uint64_t)(uintptr_t)mem, len, 0, 0, 0, 0};
    // What the run prints itself goes after what the test printed before.
    fflush(stdout);
    zt_ran ran;
    if (VIMBO_VM_Run(&vm, &run, &args) != 0) {
        ran.why = zt_vm_printed.empty() ? ErrCode_GetInfo() : zt_vm_printed;
        return ran;
    }
    ran.r0 = args.ret;
    ran.ok = true;
    return ran;
}

zt_ran zt_run_here(zt_engine e, const std::vector<bpf_insn> &insns, uint8_t flags, void *mem, size_t len,
                   const jit_runtime_ctx *ctx)
{
    // A null context means the shared test context, for either engine.
    if (!ctx)
        ctx = BPFT_TestCtx();
    return e == ZT_NATIVE ? run_native(insns, flags, mem, len, ctx) : run_interp(insns, flags, mem, len, ctx);
}

// ---- the program table ----

// The name of a case's form in failure messages.
static std::string form_name(const bpf_prog_case &c, uint8_t flags)
{
    // Holds " flags 0xff" at most, since flags has 8 bits.
    char buf[16];
    snprintf(buf, sizeof buf, " flags 0x%x", flags);
    return c.name + buf;
}

// One form of a case through e: true when it did what the table asks.
static bool run_form(const zt_table_engine &e, const bpf_prog_case &c, uint8_t flags, zt_table_tally *t)
{
    std::string form = form_name(c, flags);
    // Code is called only on the host's architecture with a call function; otherwise it is
    // compiled and counted as a run.
    bool here = e.arch == ZQ_JIT_ARCH && e.call;
    // Such cases must fail to compile with -1; a stray success is freed and the case is still
    // tallied as refused.
    if (e.refuses && e.refuses(c.insns)) {
        jit_req out;
        std::vector<func_rec> f;
        int rc = BPFT_Compile(c.insns, e.arch, flags, &out, &f);
        if (rc == 0)
            MEM_Free(out.code, "zt_run", __LINE__);
        t->refused++;
        EXPECT_EQ(rc, -1) << form << ": refused by design";
        return rc == -1;
    }
    if (!here) {
        jit_req out;
        std::vector<func_rec> f;
        int rc = BPFT_Compile(c.insns, e.arch, flags, &out, &f);
        EXPECT_EQ(rc, 0) << form << ": " << ErrCode_GetInfo();
        if (rc != 0)
            return false;
        MEM_Free(out.code, "zt_run", __LINE__);
        t->runs++;
        return true;
    }
    BPFT_ResetCtxData();
    zt_native_opts o;
    o.arch = e.arch;
    o.flags = flags;
    zt_native n(c.insns, o);
    EXPECT_EQ(n.rc, 0) << form << ": " << n.why;
    if (n.rc != 0)
        return false;
    // A copy, so the second form of the case starts from the table's bytes.
    std::vector<uint8_t> mem = c.mem;
    // An empty buffer passes a null address.
    const uint64_t r[5] = {mem.empty() ? 0 : (uint64_t)(uintptr_t)mem.data(), mem.size(), 0, 0, 0};
    std::string damage;
    // The engine's call reports any damage it sees as text, which must stay empty beside the
    // expected r0.
    uint64_t r0 = e.call(n.entry(), r, n.ctx_word(), &damage);
    t->runs++;
    EXPECT_EQ(r0, c.expected_r0) << form;
    EXPECT_EQ(damage, "") << form;
    return r0 == c.expected_r0 && damage.empty();
}

zt_table_tally zt_run_table(const zt_table_engine &e)
{
    const std::vector<bpf_prog_case> &table = BPFT_Table();
    zt_table_tally t;
    t.cases = table.size();
    for (const bpf_prog_case &c : table) {
        // Each case runs with its own flags and again with JIT_F_CTX_ARG added.
        for (uint8_t flags : {c.flags, (uint8_t)(c.flags | JIT_F_CTX_ARG)}) {
            if (run_form(e, c, flags, &t))
                continue;
            // Failures count per form; the 21st stops the table with one more failure.
            if (++t.failures > 20) {
                ADD_FAILURE() << "too many failures";
                return t;
            }
        }
    }
    printf("%zu table cases: %zu forms %s, %zu refused as foreseen\n", t.cases, t.runs,
           e.arch == ZQ_JIT_ARCH && e.call ? "run" : "compiled", t.refused);
    return t;
}
