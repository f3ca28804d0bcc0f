#include "tests/support/zt_vm.h"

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
