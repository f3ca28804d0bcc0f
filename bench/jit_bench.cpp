// Compile throughput of the native-code driver with each back end of the
// build, in BPF instructions per second, on generated programs: straight-line
// code of 4k and 60k instructions, many small functions calling each
// other, and programs of 1k to 1M instructions made of the same functions
// (so that the time per instruction shows what the program's size costs:
// it should not grow with it). The timed compiles follow one compile of the
// same program, so that a benchmark whose compiles are long (one timed
// compile is then enough for the library) is timed as the short ones are,
// in the steady state; the CPU time per instruction and page faults of the
// benchmark's very first compile are shown on their own (first_ns/insn,
// first_minflt: it touches memory that the process did not have, as a
// tool's single compile does). Besides the time, each benchmark shows the page faults (minor:
// fresh memory the compile touches) and the user and system CPU time per
// BPF instruction of the timed compiles, and the process's peak resident
// size so far. A compile that is refused ends the benchmark with the
// refusal and exit status 1.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/errcode_utl.h"
#include "bench/bench_progs.h"
#include "bench/bench_refuse.h"
#include "engines/vimbo_jit.h"

namespace {

// funcs functions of 16 instructions; function i calls i + 1, and every
// function calls a helper.
std::vector<bpf_insn> many_functions(uint32_t funcs, std::vector<func_rec> *recs)
{
    std::vector<bpf_insn> p;
    recs->clear();
    for (uint32_t f = 0; f < funcs; f++) {
        func_rec r;
        memset(&r, 0, sizeof(r));
        r.func_offset = (int32_t)(p.size() * 8);
        for (int i = 0; i < 12; i++)
            p.push_back(bench_insn(BPF_OP_ADD64_K, 0, 0, 0, i));
        p.push_back(bench_insn(BPF_OP_CALL, 0, 0, 0, 5 + (int32_t)f % 3));
        if (f + 1 < funcs)
            p.push_back(bench_insn(BPF_OP_CALL, 0, 1, 0, 1));  // the next function
        else
            p.push_back(bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 0));
        p.push_back(bench_insn(BPF_OP_ADD64_K, 0, 0, 0, 1));
        p.push_back(bench_insn(BPF_OP_EXIT, 0, 0, 0, 0));
        r.size = (uint32_t)(p.size() * 8) - (uint32_t)r.func_offset;
        recs->push_back(r);
    }
    return p;
}

// n instructions: functions of the straight-line mix of at most 4096
// instructions each, back to back.
std::vector<bpf_insn> sized_program(uint32_t n, std::vector<func_rec> *recs)
{
    const uint32_t per_func = 4096;
    std::vector<bpf_insn> p;
    recs->clear();
    while (p.size() < n) {
        std::vector<bpf_insn> f = bench_straight_line(n - (uint32_t)p.size() < per_func ? n - (uint32_t)p.size()
                                                                                         : per_func);
        func_rec r;
        memset(&r, 0, sizeof(r));
        r.func_offset = (int32_t)(p.size() * 8);
        r.size = (uint32_t)(f.size() * 8);
        p.insert(p.end(), f.begin(), f.end());
        recs->push_back(r);
    }
    return p;
}

void compile_loop(benchmark::State &state, uint8_t arch, const std::vector<bpf_insn> &p,
                  const std::vector<func_rec> &recs)
{
    if (!VIMBO_JitRow(arch)) {
        state.SkipWithError("back end not built");
        return;
    }
    std::vector<func_rec> work;
    jit_params params;
    memset(&params, 0, sizeof(params));
    params.arch = arch;
    params.flags = 0x11;
    auto compile = [&] {
        work = recs;
        jit_req req = {(void *)p.data(), (uint32_t)(p.size() * 8), (int32_t)work.size(), work.data()};
        if (VIMBO_Jit(&req, &params) != 0)
            bench_refuse("jit_bench", "a compile", ErrCode_GetInfo());
        MEM_Free(req.code, "jit_bench", 0);
    };
    auto us = [](const timeval &a, const timeval &b) {
        return (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_usec - a.tv_usec);
    };
    // (the library runs a benchmark several times: the first compile of
    // its first run is kept)
    static std::map<std::pair<uint8_t, size_t>, std::pair<double, double>> firsts;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    compile();
    getrusage(RUSAGE_SELF, &after);
    auto key = std::make_pair(arch, p.size());
    if (!firsts.count(key))
        firsts[key] = {1e3 * (us(before.ru_utime, after.ru_utime) + us(before.ru_stime, after.ru_stime)) /
                           (double)p.size(),
                       (double)(after.ru_minflt - before.ru_minflt)};
    state.counters["first_ns/insn"] = firsts[key].first;
    state.counters["first_minflt"] = firsts[key].second;
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state)
        compile();
    getrusage(RUSAGE_SELF, &after);
    double insns = (double)state.iterations() * (double)p.size();
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)p.size());
    state.counters["minflt/insn"] = (double)(after.ru_minflt - before.ru_minflt) / insns;
    state.counters["usr_ns/insn"] = 1e3 * us(before.ru_utime, after.ru_utime) / insns;
    state.counters["sys_ns/insn"] = 1e3 * us(before.ru_stime, after.ru_stime) / insns;
    state.counters["maxrss_MiB"] = (double)after.ru_maxrss / 1024.0;
}

void BM_StraightLine(benchmark::State &state)
{
    std::vector<bpf_insn> p = bench_straight_line((uint32_t)state.range(1));
    func_rec r;
    memset(&r, 0, sizeof(r));
    r.size = (uint32_t)(p.size() * 8);
    compile_loop(state, (uint8_t)state.range(0), p, {r});
}

void BM_ManyFunctions(benchmark::State &state)
{
    std::vector<func_rec> recs;
    std::vector<bpf_insn> p = many_functions((uint32_t)state.range(1), &recs);
    compile_loop(state, (uint8_t)state.range(0), p, recs);
}

void BM_ProgramSize(benchmark::State &state)
{
    std::vector<func_rec> recs;
    std::vector<bpf_insn> p = sized_program((uint32_t)state.range(1), &recs);
    compile_loop(state, (uint8_t)state.range(0), p, recs);
}

}  // namespace

// Arguments: architecture (1 AArch64, 2 x86-64, 3 32-bit ARM), size.
BENCHMARK(BM_StraightLine)->ArgsProduct({{1, 2, 3}, {4096, 60000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFunctions)->ArgsProduct({{1, 2, 3}, {1000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramSize)
    ->ArgsProduct({{1, 2, 3}, {1 << 10, 1 << 14, 1 << 18, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
