/*
 * Prepares interpreter runs and collects what the interpreter prints. zt_vm_setup fills the
 * caller's function records, runtime and run context so that a run starts at the program's first
 * instruction. zt_vm_printer formats each message whole and appends it to zt_vm_printed, which
 * keeps growing across runs until a test clears it.
 */
#include "tests/support/zt_vm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tests/support/bpf_progs.h"

void zt_vm_setup(const std::vector<bpf_insn> &insns, void *mem, uint32_t mem_len, uint8_t flags,
                 std::vector<func_rec> *funcs, vm_runtime *rt, vm_run_ctx *ctx)
{
    *funcs = BPFT_SplitFuncs(insns.data(), (uint32_t)insns.size());
    *rt = {(int32_t)funcs->size(), funcs->data(), insns.data()};
    memset(ctx, 0, sizeof *ctx);
    ctx->begin = insns.data();
    ctx->end = insns.data() + insns.size();
    ctx->runtime = rt;
    ctx->entry = insns.data();
    ctx->mem = mem;
    ctx->mem_len = mem_len;
    ctx->flags = flags;
}

std::string zt_vm_printed;

int zt_vm_printer(const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    // The first pass measures with a null buffer and uses up ap, so the second pass formats from
    // the copy into a buffer one byte longer for the terminator.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        std::string text((size_t)n + 1, '\0');
        vsnprintf(&text[0], text.size(), fmt, again);
        text.resize((size_t)n);
        zt_vm_printed += text;
    }
    va_end(again);
    return n;
}
