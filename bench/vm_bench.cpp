// Run time of the BPF interpreter, in BPF instructions executed per second,
// each program with run flags 0 and 3 (bounds checks and stack sizing, what
// bpf_run gives by default): an empty program (the fixed cost of a run), the
// generated straight-line programs of 4k and 60k instructions, an arithmetic
// loop, a loop with a divide and stack accesses, a loop over a memory region,
// a loop of calls to a function of 2,000 instructions and a loop of calls to
// the last of 1 or 1,000 small functions (the cost of finding the callee);
// and two programs clang compiles from C (bench/progs): a packet parser, one
// function per layer, run once per packet over six packets, and a call tree
// three levels deep of functions with five arguments (39 calls a run).
// A run that fails ends the benchmark with its refusal and exit status 1.
// cmake -DZAV_BENCH=ON ..., then bench/vm_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "bench/bench_progs.h"
#include "bench/bench_refuse.h"
#include "elf/elf_lib.h"
#include "elf/elf_prog.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_qel_file.h"
#include "engines/vimbo_vm.h"

namespace {

// A program with its function records, ready to run with given flags.
struct vm_program {
    std::vector<bpf_insn> insns;
    std::vector<func_rec> funcs;
    vm_runtime rt = {};
    bpf_vm vm = {0, nullptr};

    // A program with the function records its container gives.
    vm_program(std::vector<bpf_insn> p, const func_rec *recs, size_t n) : insns(std::move(p)), funcs(recs, recs + n)
    {
        rt = {(int32_t)funcs.size(), funcs.data(), insns.data()};
    }

    // starts: the first instruction of each function, in order.
    vm_program(std::vector<bpf_insn> p, std::vector<uint32_t> starts) : insns(std::move(p))
    {
        for (size_t i = 0; i < starts.size(); i++) {
            uint32_t end = i + 1 < starts.size() ? starts[i + 1] : (uint32_t)insns.size();
            func_rec r;
            memset(&r, 0, sizeof r);
            r.sec_name = ".text";
            r.func_name = "bench";
            r.func_offset = (int32_t)(starts[i] * sizeof(bpf_insn));
            r.size = (end - starts[i]) * (uint32_t)sizeof(bpf_insn);
            funcs.push_back(r);
        }
        rt = {(int32_t)funcs.size(), funcs.data(), insns.data()};
    }

    // R0 of the run; a failure ends the benchmark with the error record.
    void run(const benchmark::State &state, uint8_t flags, vm_run_args &args, void *mem = nullptr,
             uint32_t mem_len = 0)
    {
        vm_run_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.begin = insns.data();
        ctx.end = insns.data() + insns.size();
        ctx.runtime = &rt;
        ctx.entry = insns.data();
        ctx.mem = mem;
        ctx.mem_len = mem_len;
        ctx.flags = flags;
        int r = VIMBO_VM_Run(&vm, &ctx, &args);
        if (r != 0)
            bench_refuse("vm_bench", "a run", ErrCode_GetInfo());
        benchmark::DoNotOptimize(args.ret);
    }
};

// R1 iterations of multiplies, shifts and logic on registers only: 11
// instructions per iteration.
std::vector<bpf_insn> arith_loop(void)
{
    return {
        bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 1),  // R0 = 1
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),  // R6 = i
        // loop:
        bench_insn(BPF_OP_MUL64_K, 0, 0, 0, 3),  // R0 *= 3
        bench_insn(BPF_OP_ADD64_X, 0, 6, 0, 0),  // R0 += i
        bench_insn(BPF_OP_MOV64_X, 2, 0, 0, 0),
        bench_insn(BPF_OP_RSH64_K, 2, 0, 0, 7),
        bench_insn(BPF_OP_XOR64_X, 0, 2, 0, 0),           // R0 ^= R0 >> 7
        bench_insn(BPF_OP_AND64_K, 0, 0, 0, 0x00ffffff),  // R0 &= 0xffffff
        bench_insn(BPF_OP_MOV32_X, 3, 0, 0, 0),
        bench_insn(BPF_OP_LSH32_K, 3, 0, 0, 3),  // W3 = W0 << 3
        bench_insn(BPF_OP_OR64_X, 0, 3, 0, 0),   // R0 |= R3
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_X, 6, 1, -11, 0),  // while (++i != R1)
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

// R1 iterations of a hash step through a 64-byte stack buffer: a 64-bit
// divide, 64- and 32-bit loads and stores on the stack, a backward branch.
// 18 instructions per iteration.
std::vector<bpf_insn> div_stack_loop(void)
{
    return {
        bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 0x1234),  // R0 = seed
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),       // R6 = i
        bench_insn(BPF_OP_STDW, 10, 0, -8, 1),        // *(u64 *)(R10 - 8) = 1
        // loop:
        bench_insn(BPF_OP_MOV64_X, 3, 6, 0, 0),
        bench_insn(BPF_OP_AND64_K, 3, 0, 0, 7),
        bench_insn(BPF_OP_LSH64_K, 3, 0, 0, 3),  // R3 = (i & 7) * 8
        bench_insn(BPF_OP_MOV64_X, 4, 10, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 4, 0, 0, -64),
        bench_insn(BPF_OP_ADD64_X, 4, 3, 0, 0),  // R4 = R10 - 64 + R3
        bench_insn(BPF_OP_STXDW, 4, 0, 0, 0),    // *(u64 *)R4 = R0
        bench_insn(BPF_OP_LDXDW, 5, 10, -8, 0),  // R5 = *(u64 *)(R10 - 8)
        bench_insn(BPF_OP_OR64_K, 5, 0, 0, 1),   // R5 |= 1
        bench_insn(BPF_OP_MOV64_X, 7, 0, 0, 0),
        bench_insn(BPF_OP_DIV64_X, 7, 5, 0, 0),  // R7 = R0 / R5
        bench_insn(BPF_OP_ADD64_X, 0, 7, 0, 0),
        bench_insn(BPF_OP_MUL64_K, 0, 0, 0, 0x01000193),  // R0 *= prime
        bench_insn(BPF_OP_STXW, 10, 0, -16, 0),           // *(u32 *)(R10 - 16) = R0
        bench_insn(BPF_OP_LDXW, 8, 10, -16, 0),           // R8 = *(u32 *)(R10 - 16)
        bench_insn(BPF_OP_XOR64_X, 0, 8, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_X, 6, 1, -18, 0),  // while (++i != R1)
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

#define MEM_LOOP_BYTES 4096

// R2 rounds over the region at R1 (MEM_LOOP_BYTES): each 8-byte word is
// read, summed, incremented and written back, and its upper half read
// again. 8 instructions per word, 5 per round.
std::vector<bpf_insn> mem_loop(void)
{
    return {
        bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 0),  // R0 = sum
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),  // R6 = round
        // outer:
        bench_insn(BPF_OP_MOV64_X, 3, 1, 0, 0),  // R3 = p
        bench_insn(BPF_OP_MOV64_X, 4, 1, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 4, 0, 0, MEM_LOOP_BYTES),  // R4 = end
        // inner:
        bench_insn(BPF_OP_LDXDW, 5, 3, 0, 0),  // R5 = *(u64 *)p
        bench_insn(BPF_OP_ADD64_X, 0, 5, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 5, 0, 0, 1),
        bench_insn(BPF_OP_STXDW, 3, 5, 0, 0),  // *(u64 *)p = R5 + 1
        bench_insn(BPF_OP_LDXW, 7, 3, 4, 0),   // R7 = *(u32 *)(p + 4)
        bench_insn(BPF_OP_XOR64_X, 0, 7, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 3, 0, 0, 8),
        bench_insn(BPF_OP_JLT_X, 3, 4, -8, 0),  // while ((p += 8) < end)
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_X, 6, 2, -13, 0),  // while (++round != R2)
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
}

#define CALL_LOOP_CALLS 100000
#define CALL_LOOP_CALLEE 2000

// A loop of CALL_LOOP_CALLS calls of a straight-line function of
// CALL_LOOP_CALLEE instructions (the mix of bench_straight_line).
std::vector<bpf_insn> call_loop(void)
{
    std::vector<bpf_insn> p = {
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),  // R6 = i
        bench_insn(BPF_OP_MOV64_K, 7, 0, 0, 0),  // R7 = sum
        // loop:
        bench_insn(BPF_OP_MOV64_X, 1, 6, 0, 0),
        bench_insn(BPF_OP_CALL, 0, 1, 0, 5),  // R0 = callee(i)
        bench_insn(BPF_OP_ADD64_X, 7, 0, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_K, 6, 0, -5, CALL_LOOP_CALLS),  // while (++i != calls)
        bench_insn(BPF_OP_MOV64_X, 0, 7, 0, 0),
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
    std::vector<bpf_insn> callee = bench_straight_line(CALL_LOOP_CALLEE);
    p.insert(p.end(), callee.begin(), callee.end());
    return p;
}
#define CALL_LOOP_CALLEE_START 9u

// A loop of CALL_LOOP_CALLS calls of the last of funcs functions of two
// instructions (R0 = R1 + 1), each a function record of its own; *starts
// receives the first instruction of each function.
std::vector<bpf_insn> many_func_call_loop(uint32_t funcs, std::vector<uint32_t> *starts)
{
    std::vector<bpf_insn> p = {
        bench_insn(BPF_OP_MOV64_K, 6, 0, 0, 0),  // R6 = i
        bench_insn(BPF_OP_MOV64_K, 7, 0, 0, 0),  // R7 = sum
        // loop:
        bench_insn(BPF_OP_MOV64_X, 1, 6, 0, 0),
        bench_insn(BPF_OP_CALL, 0, 1, 0, 0),  // R0 = last(i), distance set below
        bench_insn(BPF_OP_ADD64_X, 7, 0, 0, 0),
        bench_insn(BPF_OP_ADD64_K, 6, 0, 0, 1),
        bench_insn(BPF_OP_JNE_K, 6, 0, -5, CALL_LOOP_CALLS),  // while (++i != calls)
        bench_insn(BPF_OP_MOV64_X, 0, 7, 0, 0),
        bench_insn(BPF_OP_EXIT, 0, 0, 0, 0),
    };
    *starts = {0};
    for (uint32_t f = 0; f < funcs; f++) {
        starts->push_back((uint32_t)p.size());
        p.push_back(bench_insn(BPF_OP_MOV64_X, 0, 1, 0, 0));
        p.push_back(bench_insn(BPF_OP_ADD64_K, 0, 0, 0, 1));
        p.push_back(bench_insn(BPF_OP_EXIT, 0, 0, 0, 0));
    }
    p[3].imm = (int32_t)starts->back() - 4;
    return p;
}

// The code of a BPF object compiled from C, as the tool's conversion leaves
// it (relocated, the program section first), and its function records
// without the data-initialisation program; the program ends the benchmark
// when the object cannot be read.
vm_program object_program(const char *name)
{
    std::string path = std::string(ZAV_BENCH_OBJ_DIR "/") + name;
    elf_mem m = {};
    if (VIMBO_QEL_ConvertFile(path.c_str(), &m) != 0)
        bench_refuse("vm_bench", path.c_str(), ErrCode_GetInfo());
    std::vector<func_rec> recs(ELFLIB_GetFuncNum(&m));
    uint8_t *image = (uint8_t *)ELF_DupProgs(&m);
    if (!image || ELFLIB_GetFuncRecs(&m, recs.data(), (int)recs.size()) != (int)recs.size())
        bench_refuse("vm_bench", path.c_str(), "no code or function records");
    std::vector<func_rec> kept;
    uint32_t end = 0;
    for (const func_rec &r : recs)
        if (strcmp(r.sec_name, ELFLIB_DATA_INIT_SEC) != 0) {
            kept.push_back(r);
            end = std::max(end, (uint32_t)(r.func_offset + r.size));
        }
    std::vector<bpf_insn> code(end / sizeof(bpf_insn));
    memcpy(code.data(), image, code.size() * sizeof(bpf_insn));
    MEM_Free(image, "vm_bench", __LINE__);
    // (the names point into the container)
    for (func_rec &r : kept)
        r.sec_name = r.func_name = "bench";
    VIMBO_QEL_FreeMem(&m);
    return vm_program(std::move(code), kept.data(), kept.size());
}

// Packets for the parser: IPv4/TCP, IPv4/UDP under one VLAN tag, IPv6/TCP,
// IPv6/UDP under two tags, IPv4 with options/TCP, an IPv4 fragment.
std::vector<std::vector<uint8_t>> parser_packets(void)
{
    auto eth = [](std::vector<uint8_t> &p, std::initializer_list<uint16_t> types) {
        for (int i = 0; i < 12; i++)
            p.push_back((uint8_t)(0x10 + i));
        bool first = true;
        for (uint16_t t : types) {
            if (!first) {
                p.push_back(0x00);  // tag control: VLAN 0x64
                p.push_back(0x64);
            }
            p.push_back((uint8_t)(t >> 8));
            p.push_back((uint8_t)t);
            first = false;
        }
    };
    auto ipv4 = [](std::vector<uint8_t> &p, uint8_t proto, uint8_t options, uint16_t frag) {
        p.push_back((uint8_t)(0x45 + options));
        p.push_back(0);
        p.push_back(0);
        p.push_back(60);
        p.push_back(0x12);
        p.push_back(0x34);
        p.push_back((uint8_t)(frag >> 8));
        p.push_back((uint8_t)frag);
        p.push_back(64);
        p.push_back(proto);
        p.push_back(0);
        p.push_back(0);
        for (uint8_t b : {10, 0, 0, 1, 192, 168, 1, 20})
            p.push_back(b);
        for (int i = 0; i < options * 4; i++)
            p.push_back(1);
    };
    auto ipv6 = [](std::vector<uint8_t> &p, uint8_t next) {
        for (uint8_t b : {0x60, 0, 0, 0, 0, 40})
            p.push_back(b);
        p.push_back(next);
        p.push_back(64);
        for (int i = 0; i < 32; i++)
            p.push_back((uint8_t)(0x20 + i));
    };
    auto tcp = [](std::vector<uint8_t> &p) {
        for (uint8_t b : {0xC3, 0x50, 0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0})
            p.push_back(b);
    };
    auto udp = [](std::vector<uint8_t> &p) {
        for (uint8_t b : {0x13, 0x88, 0x00, 0x35, 0, 20, 0, 0})
            p.push_back(b);
    };
    std::vector<std::vector<uint8_t>> v(6);
    eth(v[0], {0x0800});
    ipv4(v[0], 6, 0, 0x4000);
    tcp(v[0]);
    eth(v[1], {0x8100, 0x0800});
    ipv4(v[1], 17, 0, 0);
    udp(v[1]);
    eth(v[2], {0x86DD});
    ipv6(v[2], 6);
    tcp(v[2]);
    eth(v[3], {0x88A8, 0x8100, 0x86DD});
    ipv6(v[3], 17);
    udp(v[3]);
    eth(v[4], {0x0800});
    ipv4(v[4], 6, 2, 0);
    tcp(v[4]);
    eth(v[5], {0x0800});
    ipv4(v[5], 17, 0, 0x2001);
    udp(v[5]);
    for (auto &p : v)
        p.resize(p.size() + 32, 0xEE);  // a payload
    return v;
}

uint8_t flags_of(const benchmark::State &state)
{
    return (uint8_t)state.range(0);
}

void BM_VmEmpty(benchmark::State &state)
{
    vm_program p({bench_insn(BPF_OP_EXIT, 0, 0, 0, 0)}, {0});
    for (auto _ : state) {
        vm_run_args a = {0, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_VmStraightLine(benchmark::State &state)
{
    vm_program p(bench_straight_line((uint32_t)state.range(1)), {0});
    for (auto _ : state) {
        vm_run_args a = {0, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(1));
}

void BM_VmArithLoop(benchmark::State &state)
{
    const uint64_t n = 1000000;
    vm_program p(arith_loop(), {0});
    for (auto _ : state) {
        vm_run_args a = {n, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * (3 + 11 * n)));
}

void BM_VmDivStackLoop(benchmark::State &state)
{
    const uint64_t n = 1000000;
    vm_program p(div_stack_loop(), {0});
    for (auto _ : state) {
        vm_run_args a = {n, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * (4 + 18 * n)));
}

void BM_VmMemLoop(benchmark::State &state)
{
    const uint64_t rounds = 250;
    alignas(8) static uint8_t mem[MEM_LOOP_BYTES];
    vm_program p(mem_loop(), {0});
    for (auto _ : state) {
        vm_run_args a = {(uint64_t)(uintptr_t)mem, rounds, 0, 0, 0, 0};
        p.run(state, flags_of(state), a, mem, sizeof mem);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * (3 + rounds * (5 + 8 * (MEM_LOOP_BYTES / 8)))));
}

void BM_VmCallLoop(benchmark::State &state)
{
    vm_program p(call_loop(), {0, CALL_LOOP_CALLEE_START});
    for (auto _ : state) {
        vm_run_args a = {0, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    // Calls made; the callee's forward branches skip some of its instructions.
    state.SetItemsProcessed((int64_t)state.iterations() * CALL_LOOP_CALLS);
}

// range(1): the number of small functions; the loop calls the last.
void BM_VmManyFuncCallLoop(benchmark::State &state)
{
    std::vector<uint32_t> starts;
    std::vector<bpf_insn> code = many_func_call_loop((uint32_t)state.range(1), &starts);
    vm_program p(code, starts);
    for (auto _ : state) {
        vm_run_args a = {0, 0, 0, 0, 0, 0};
        p.run(state, flags_of(state), a);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * CALL_LOOP_CALLS);
}

// One run per packet, the packets in turn; each packet is the run's memory.
void BM_VmParse(benchmark::State &state)
{
    vm_program p = object_program("vm_parse.o");
    std::vector<std::vector<uint8_t>> packets = parser_packets();
    size_t i = 0;
    for (auto _ : state) {
        std::vector<uint8_t> &pkt = packets[i];
        i = i + 1 == packets.size() ? 0 : i + 1;
        vm_run_args a = {(uint64_t)(uintptr_t)pkt.data(), pkt.size(), 0, 0, 0, 0};
        p.run(state, flags_of(state), a, pkt.data(), (uint32_t)pkt.size());
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_VmCallTree(benchmark::State &state)
{
    vm_program p = object_program("vm_call_tree.o");
    uint64_t n = 0;
    for (auto _ : state) {
        vm_run_args a = {n, n * 7 + 1, 0x1234, n ^ 0x55, 99, 0};
        p.run(state, flags_of(state), a);
        n++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

}  // namespace

BENCHMARK(BM_VmEmpty)->Arg(0)->Arg(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_VmStraightLine)->ArgsProduct({{0, 3}, {4096, 60000}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VmArithLoop)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmDivStackLoop)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmMemLoop)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmCallLoop)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmManyFuncCallLoop)->ArgsProduct({{0, 3}, {1, 1000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmParse)->Arg(0)->Arg(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_VmCallTree)->Arg(0)->Arg(3)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
