// Cost of bpf_probe_read (helper 4) per 8-byte read: called by an
// interpreted program in a loop of 1,000 reads, from the program's own stack,
// from the memory region its run was given, and from memory the run does not
// own, without and with bounds checks (which test the destination against
// the run's memory before each call); then a helper that takes no memory
// (sys helper 1000490) in the same loop, without and with checks, the
// helper called directly outside any run, and a plain copy of 8 bytes for
// comparison. cmake -DZAV_BENCH=ON ..., then bench/helper_bench.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/errcode_utl.h"
#include "bench/bench_progs.h"
#include "engines/bpf_helper_utl.h"
#include "engines/vimbo_vm.h"

namespace {

const int32_t kReads = 1000;

// R1 is the source address, or 0 for the program's own stack: R2 reads of
// 8 bytes into the stack at R10 - 8; R0 is the last helper result. With
// helper 1000490 in place of 4 the loop calls that instead (R1 to R3 as
// they are; it returns R1, the destination, so R0 is not 0 then).
std::vector<bpf_insn> probe_loop(int32_t helper = 4)
{
    return {
        bench_insn(BPF_OP_MOV64_X, 6, 1, 0, 0),       // R6 = source
        bench_insn(BPF_OP_MOV64_X, 7, 2, 0, 0),       // R7 = reads left
        bench_insn(BPF_OP_STDW, 10, 0, -16, 0x5A5A),  // the stack source's bytes
        bench_insn(BPF_OP_JNE_K, 6, 0, 2, 0),
        bench_insn(BPF_OP_MOV64_X, 6, 10, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, -16),     // R6 = R10 - 16
        // loop:
        bench_insn(BPF_OP_MOV64_X, 1, 10, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 1, 0, 0, -8),      // R1 = R10 - 8
        bench_insn(BPF_OP_MOV64_K, 2, 0, 0, 8),       // R2 = 8
        bench_insn(BPF_OP_MOV64_X, 3, 6, 0, 0),       // R3 = source
        bench_insn(BPF_OP_CALL, 0, 0, 0, helper),     // bpf_probe_read
        bench_insn(BPF_OP_SUB64_K, 7, 0, 0, 1),
        bench_insn(BPF_OP_JNE_K, 7, 0, -7, 0),        // to loop
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

// Runs the loop once per iteration with the source given; mem is the run's
// memory region (or none).
void run_reads(benchmark::State &state, const void *src, void *mem, uint32_t mem_len, uint8_t flags = 0,
               int32_t helper = 4)
{
    std::vector<bpf_insn> insns = probe_loop(helper);
    bpf_vm vm = {0, nullptr};
    for (auto _ : state) {
        vm_run_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.begin = ctx.entry = insns.data();
        ctx.end = insns.data() + insns.size();
        ctx.mem = mem;
        ctx.mem_len = mem_len;
        ctx.flags = flags;
        vm_run_args args = {};
        args.r1 = (uint64_t)(uintptr_t)src;
        args.r2 = kReads;
        if (VIMBO_VM_Run(&vm, &ctx, &args) != 0 || (helper == 4 && args.ret != 0)) {
            state.SkipWithError(ErrCode_GetInfo());
            return;
        }
        benchmark::DoNotOptimize(args.ret);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kReads);
}

void BM_ProbeReadRunStack(benchmark::State &state)
{
    run_reads(state, nullptr, nullptr, 0);
}

void BM_ProbeReadRunMemory(benchmark::State &state)
{
    static uint64_t region[64] = {0x5A5A};
    run_reads(state, &region[8], region, sizeof region);
}

void BM_ProbeReadOtherMemory(benchmark::State &state)
{
    static uint64_t other = 0x5A5A;
    run_reads(state, &other, nullptr, 0);
}

void BM_ProbeReadRunStackChecked(benchmark::State &state)
{
    run_reads(state, nullptr, nullptr, 0, VM_F_BOUNDS);
}

void BM_ProbeReadRunMemoryChecked(benchmark::State &state)
{
    static uint64_t region[64] = {0x5A5A};
    run_reads(state, &region[8], region, sizeof region, VM_F_BOUNDS);
}

void BM_ProbeReadOtherMemoryChecked(benchmark::State &state)
{
    static uint64_t other = 0x5A5A;
    run_reads(state, &other, nullptr, 0, VM_F_BOUNDS);
}

void BM_NoMemoryHelper(benchmark::State &state)
{
    run_reads(state, nullptr, nullptr, 0, 0, 1000490);
}

void BM_NoMemoryHelperChecked(benchmark::State &state)
{
    run_reads(state, nullptr, nullptr, 0, VM_F_BOUNDS, 1000490);
}

void BM_ProbeReadOutsideARun(benchmark::State &state)
{
    static uint64_t other = 0x5A5A;
    uint64_t dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(_yav_probe_read(&dst, 8, &other));
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_PlainCopy(benchmark::State &state)
{
    static uint64_t other = 0x5A5A;
    uint64_t dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&other);
        memcpy(&dst, &other, sizeof dst);
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

}  // namespace

BENCHMARK(BM_ProbeReadRunStack);
BENCHMARK(BM_ProbeReadRunMemory);
BENCHMARK(BM_ProbeReadOtherMemory);
BENCHMARK(BM_ProbeReadRunStackChecked);
BENCHMARK(BM_ProbeReadRunMemoryChecked);
BENCHMARK(BM_ProbeReadOtherMemoryChecked);
BENCHMARK(BM_NoMemoryHelper);
BENCHMARK(BM_NoMemoryHelperChecked);
BENCHMARK(BM_ProbeReadOutsideARun);
BENCHMARK(BM_PlainCopy);

BENCHMARK_MAIN();
