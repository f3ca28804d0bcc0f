// Run time of x86-64 native code compiled by the driver, in BPF instructions
// executed per second: the generated straight-line programs of 4k and 60k
// instructions (the same mix as jit_bench, whose BM_StraightLine/2/... gives
// their compile throughput) and a loop-heavy program. Runs only on an x86-64
// build: cmake -DZAV_BENCH=ON ..., then bench/x64_run_bench. A compile that
// is refused ends the benchmark with the refusal and exit status 1.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "bench/bench_progs.h"
#include "bench/bench_refuse.h"
#include "engines/vimbo_jit.h"

namespace {


// R1 iterations of a hash step over a 64-byte stack buffer: multiply,
// shifts, xor, a 32-bit division, loads and stores, a backward branch.
// 18 instructions per iteration.
std::vector<bpf_insn> loop_heavy(void)
{
    return {
        bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 0x1234),       // R0 = seed
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),            // R6 = i
        // loop:
        bench_insn(BPF_OP_MUL64_K, 0, 0, 0, 0x01000193),   // R0 *= prime
        bench_insn(BPF_OP_MOV64_X, 2, 0, 0, 0),
        bench_insn(BPF_OP_RSH64_K, 2, 0, 0, 29),
        bench_insn(BPF_OP_XOR64_X, 0, 2, 0, 0),            // R0 ^= R0 >> 29
        bench_insn(BPF_OP_MOV64_X, 3, 6, 0, 0),
        bench_insn(BPF_OP_AND64_K, 3, 0, 0, 7),
        bench_insn(BPF_OP_LSH64_K, 3, 0, 0, 3),            // R3 = (i & 7) * 8
        bench_insn(BPF_OP_MOV64_X, 4, 10, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 4, 0, 0, -64),
        bench_insn(BPF_OP_ADD64_X, 4, 3, 0, 0),            // R4 = stack + R3
        bench_insn(BPF_OP_STXDW, 4, 0, 0, 0),            // *(u64 *)R4 = R0
        bench_insn(BPF_OP_LDXW, 5, 4, 0, 0),            // R5 = *(u32 *)R4
        bench_insn(BPF_OP_ADD64_K, 5, 0, 0, 1),
        bench_insn(BPF_OP_MOV32_X, 7, 0, 0, 0),
        bench_insn(BPF_OP_DIV32_X, 7, 5, 0, 0),            // R7 = (u32)R0 / (R5 + 1)
        bench_insn(BPF_OP_ADD64_X, 0, 7, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_X, 6, 1, -18, 0),          // while (++i != R1)
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

struct compiled {
    uint8_t *map = nullptr;
    size_t len = 0;
    uint8_t *code = nullptr;
    int rc = -1;
    const char *why = "";  // what failed, when rc is not 0
    // p as functions starting at starts (one function when empty), with
    // ctx in the slot in front of the code
    explicit compiled(const std::vector<bpf_insn> &p, const std::vector<uint32_t> &starts = {},
                      const jit_runtime_ctx *ctx = nullptr)
    {
        std::vector<func_rec> recs;
        std::vector<uint32_t> at = starts.empty() ? std::vector<uint32_t>{0} : starts;
        for (size_t k = 0; k < at.size(); k++) {
            func_rec r;
            memset(&r, 0, sizeof(r));
            uint32_t end = k + 1 < at.size() ? at[k + 1] : (uint32_t)p.size();
            r.func_offset = (int32_t)(at[k] * 8);
            r.size = (end - at[k]) * 8;
            recs.push_back(r);
        }
        jit_req req = {(void *)p.data(), (uint32_t)(p.size() * 8), (int32_t)recs.size(), recs.data()};
        jit_params params;
        memset(&params, 0, sizeof(params));
        params.arch = JIT_ARCH_X86_64;
        params.flags = 0x11;
        rc = VIMBO_Jit(&req, &params);
        if (rc != 0) {
            why = ErrCode_GetInfo();
            return;
        }
        len = 16 + req.code_len;
        void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            rc = -1;
            why = "no memory for the code";
        } else {
            map = (uint8_t *)m;
            code = map + 16;
            memcpy(code, req.code, req.code_len);
            uint64_t slot = JIT_CtxPtr(ctx);
            memcpy(code - JIT_CTX_SLOT_SIZE, &slot, sizeof slot);
            if (mprotect(map, len, PROT_READ | PROT_EXEC) != 0) {
                rc = -1;
                why = "the code cannot be made executable";
            }
        }
        MEM_Free(req.code, "x64_run_bench", 0);
    }
    ~compiled()
    {
        if (map)
            munmap(map, len);
    }
    uint64_t run(uint64_t r1) const
    {
        typedef uint64_t (*fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
        return ((fn)(uintptr_t)code)(r1, 0, 0, 0, 0);
    }
};

bool native(benchmark::State &state)
{
    if (ZQ_JIT_ARCH != JIT_ARCH_X86_64) {
        state.SkipWithError("x86-64 code runs only on an x86-64 build");
        return false;
    }
    return true;
}

void BM_X64RunStraightLine(benchmark::State &state)
{
    if (!native(state))
        return;
    compiled c(bench_straight_line((uint32_t)state.range(0)));
    if (c.rc != 0)
        bench_refuse("x64_run_bench", "the compiled code", c.why);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.run(0));
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_X64RunLoop(benchmark::State &state)
{
    if (!native(state))
        return;
    compiled c(loop_heavy());
    if (c.rc != 0)
        bench_refuse("x64_run_bench", "the compiled code", c.why);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.run((uint64_t)state.range(0)));
    // Instructions executed: 2 + 18 per iteration + the exit.
    state.SetItemsProcessed((int64_t)state.iterations() * (3 + 18 * state.range(0)));
}

// R1 calls in a loop, of a function (calls between functions) or of a
// helper: the cost of a call, with and without the run checks a program
// gets when its calls may nest too deep (here a self-call that never runs),
// and of a helper call through the base or the user table (each call
// checks its entry, the run opens its record). With one call a run the
// run's own cost shows.
uint64_t bench_helper(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t)
{
    return a + 1;
}

std::vector<bpf_insn> call_loop(bpf_insn call)
{
    return {
        bench_insn(BPF_OP_MOV64_X, 7, 1, 0, 0),
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),
        bench_insn(BPF_OP_MOV64_X, 1, 6, 0, 0),  // loop:
        call,
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_X, 6, 7, -4, 0),
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

void BM_X64RunCalls(benchmark::State &state)
{
    if (!native(state))
        return;
    static uint64_t base[1024], user[256];
    base[5] = user[3] = (uint64_t)(uintptr_t)bench_helper;
    jit_runtime_ctx ctx = {};
    ctx.base_helpers = JIT_CtxPtr(base);
    ctx.user_helpers = JIT_CtxPtr(user);
    bool checked = state.range(1) != 0;
    std::vector<bpf_insn> p;
    std::vector<uint32_t> starts;
    if (state.range(0) == 0) {
        // a function: R0 = R1 + 1, behind a jump over a call of itself
        p = call_loop(bench_insn(BPF_OP_CALL, 0, BPF_PSEUDO_CALL, 0, 3));
        p.insert(p.end(), {
            bench_insn(BPF_OP_MOV64_X, 0, 1, 0, 0),
            bench_insn(BPF_OP_JNE_K, 1, 0, 1, -1),
            checked ? bench_insn(BPF_OP_CALL, 0, BPF_PSEUDO_CALL, 0, -3) : bench_insn(BPF_OP_MOV64_K, 2, 0, 0, 0),
            bench_insn(BPF_OP_ADD64_K, 0, 0, 0, 1),
            bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
        });
        starts = {0, 7};
    } else {
        // helper 5 of the base table, or 2000003 of the user table
        p = call_loop(bench_insn(BPF_OP_CALL, 0, 0, 0, checked ? 2000003 : 5));
    }
    compiled c(p, starts, &ctx);
    if (c.rc != 0)
        bench_refuse("x64_run_bench", "the compiled code", c.why);
    for (auto _ : state)
        benchmark::DoNotOptimize(c.run((uint64_t)state.range(2)));
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(2));
    if (state.range(0) == 0)
        state.SetLabel(checked ? "function, run checks" : "function");
    else
        state.SetLabel(checked ? "helper, user table" : "helper, base table");
}

}  // namespace

BENCHMARK(BM_X64RunCalls)
    ->Args({0, 0, 100000})
    ->Args({0, 1, 100000})
    ->Args({1, 0, 100000})
    ->Args({1, 1, 100000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X64RunCalls)->Args({1, 0, 1})->Args({1, 1, 1})->Unit(benchmark::kNanosecond);
BENCHMARK(BM_X64RunStraightLine)->Arg(4096)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X64RunLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
