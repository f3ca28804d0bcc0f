// Conversion cost and peak memory of the container pipeline on generated
// objects of 1k to 4M instructions and on the largest fixture given on the
// command line, plain and compiled by the real driver for the build's own
// processor (native build, run by hand):
//   cmake -DZAV_BENCH=ON ..., then bench/qel_bench [fixture.o ...]
// Times are CPU time of this process (CLOCK_PROCESS_CPUTIME_ID, page faults
// included), so that other work on the machine does not count.
// Warm: the fastest of repeated conversions in this process, whose allocator
// keeps its pages: the pipeline's own work (the minor page faults a warm run
// takes are shown: about none). Cold: single conversions of the file in
// fresh processes, as the tool makes them (the file read included). Both
// run in rounds that take every input (a few times for the small ones), so
// that a change of the machine's load falls on all inputs alike. Cold
// shows the fastest and the median run, the user and system parts of the
// fastest (getrusage), its minor page faults and the largest peak memory of
// all runs.
// Time per instruction of 4M against 1M, and of 1M against 1k, shows whether
// the cost grows linearly.
//   bench/qel_bench --once INPUT ARCH      one cold conversion (INPUT: a file)
//   bench/qel_bench --repeat INPUT ARCH N  N warm ones (INPUT: a file or gen:INSNS)
//   bench/qel_bench --save gen:INSNS PATH  writes a generated object, for profiling
// A conversion that is refused, warm or cold, ends the benchmark with the
// refusal and exit status 1: its time would be no figure.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "bench/bench_refuse.h"
#include "elf/vimbo_qel_file.h"
#include "tests/elf/elf_build.h"

static const char ZQ_MOD[] = "qel_bench";

namespace {

const uint32_t FUNC_INSNS = 256;  // instructions per generated function
const uint32_t MAX_PROG_SECS = 32;

// maps, .data with pointers into .bss, .rodata, and programs in up to 32
// sections of 256-instruction functions: arithmetic, stores and loads,
// map and read-only data references (relocated), helper calls of 64 ids,
// a call of a .text function and one of the next function of the section.
// .text holds one 16-instruction function for every two program functions:
// the even ones are called, the odd ones form a chain that nothing calls,
// listed backwards, so that their removal takes one pass for each.
std::vector<uint8_t> generated_object(uint32_t insns)
{
    tb_elf e;
    uint32_t maps = e.add("maps", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(4 * 28, 0));
    uint32_t bss = e.add(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(64, 0));
    uint32_t data = e.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<uint8_t>(64, 0));
    uint32_t ro = e.add(".rodata", SHT_PROGBITS, SHF_ALLOC, std::vector<uint8_t>(64, 7));
    uint32_t map_sym[4];
    for (uint32_t i = 0; i < 4; i++)
        map_sym[i] = e.sym("map" + std::to_string(i), STT_OBJECT, (uint16_t)maps, 28 * i, 28);
    uint32_t bss_sym = e.sym("b", STT_OBJECT, (uint16_t)bss, 0, 64);
    for (uint32_t i = 0; i < 4; i++)
        e.rel(data, 8 * i, bss_sym);
    uint32_t ro_sym = e.sec_sym((uint16_t)ro);

    uint32_t funcs = std::max(1u, insns / FUNC_INSNS);
    const uint32_t TEXT_INSNS = 16;
    uint32_t tfuncs = 2 * std::max(1u, funcs / 4);
    std::vector<bpf_insn> tcode;
    for (uint32_t t = 0; t < tfuncs; t++) {
        tcode.push_back(VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, (int32_t)t));
        while (tcode.size() % TEXT_INSNS < TEXT_INSNS - 2)
            tcode.push_back(VIMBO_INSN_Make(BPF_OP_ADD64_K, 0, 0, 0, 1));
        // the odd ones call the next odd one: 2 functions on, from slot 14
        bool chained = t % 2 == 1 && t + 2 < tfuncs;
        tcode.push_back(
            chained ? VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, (int32_t)(2 * TEXT_INSNS - (TEXT_INSNS - 2) - 1))
                    : VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0));
        tcode.push_back(VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0));
    }
    uint32_t text = e.add_code(".text", tcode);
    uint32_t text_sym = e.sec_sym((uint16_t)text);
    for (uint32_t t = tfuncs; t-- > 0;)
        e.sym("t" + std::to_string(t), STT_FUNC, (uint16_t)text, 8ull * TEXT_INSNS * t, 8ull * TEXT_INSNS);
    uint32_t secs = std::min(MAX_PROG_SECS, funcs);
    uint32_t per_sec = (funcs + secs - 1) / secs;
    uint32_t made = 0;
    for (uint32_t s = 0; s < secs && made < funcs; s++) {
        uint32_t nf = std::min(per_sec, funcs - made);
        std::vector<bpf_insn> code;
        std::vector<std::pair<uint64_t, uint32_t>> rels;
        for (uint32_t f = 0; f < nf; f++) {
            uint32_t base = (uint32_t)code.size();
            code.push_back(VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0));
            // a call of an even .text function, through the section symbol
            uint32_t callee = 2 * ((made + f) % (tfuncs / 2));
            rels.push_back({8ull * code.size(), text_sym});
            code.push_back(VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, (int32_t)(TEXT_INSNS * callee) - 1));
            while (code.size() - base < FUNC_INSNS - 2) {
                uint32_t k = (uint32_t)code.size();
                uint32_t room = FUNC_INSNS - 2 - (k - base);
                switch (room < 2 && (k % 10 == 3 || k % 10 == 6) ? 0 : k % 10) {
                case 0: code.push_back(VIMBO_INSN_Make(BPF_OP_ADD64_K, 0, 0, 0, (int32_t)k)); break;
                case 1: code.push_back(VIMBO_INSN_Make(BPF_OP_STXDW, 10, 0, -8, 0)); break;
                case 2: code.push_back(VIMBO_INSN_Make(BPF_OP_LDXDW, 1, 10, -8, 0)); break;
                case 3:
                    rels.push_back({8ull * code.size(), map_sym[k % 4]});
                    code.push_back(VIMBO_INSN_Make(BPF_OP_LD_IMM64, 1, 0, 0, 0));
                    code.push_back(VIMBO_INSN_Make(0, 0, 0, 0, 0));
                    break;
                case 5: code.push_back(VIMBO_INSN_Make(BPF_OP_CALL, 0, 0, 0, (int32_t)(1 + (k / 10) % 64))); break;
                case 6:
                    rels.push_back({8ull * code.size(), ro_sym});
                    code.push_back(VIMBO_INSN_Make(BPF_OP_LD_IMM64, 2, 0, 0, (int32_t)(k % 64)));
                    code.push_back(VIMBO_INSN_Make(0, 0, 0, 0, 0));
                    break;
                default: code.push_back(VIMBO_INSN_Make(BPF_OP_ADD64_X, 0, 1, 0, 0)); break;
                }
            }
            while (code.size() - base < FUNC_INSNS - 2)
                code.push_back(VIMBO_INSN_Make(BPF_OP_ADD64_K, 0, 0, 0, 1));
            // a call of the next function of the section, if any
            code.push_back(f + 1 < nf ? VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, 1)
                                      : VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0));
            code.push_back(VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0));
        }
        uint32_t idx = e.add_code("prog/" + std::to_string(s), code);
        // the section's program is its first function, the others are
        // called from the one before
        for (uint32_t f = 0; f < nf; f++)
            e.sym("f" + std::to_string(made + f), STT_FUNC, (uint16_t)idx, 8ull * FUNC_INSNS * f, 8ull * FUNC_INSNS,
                  f == 0 ? STB_GLOBAL : STB_LOCAL);
        for (auto &r : rels)
            e.rel(idx, r.first, r.second);
        made += nf;
    }
    return e.build();
}

int convert_once(const std::vector<uint8_t> &obj, uint32_t arch, uint64_t *out_len)
{
    elf_mem in = {(uint8_t *)obj.data(), obj.size()};
    vbuf out = {};
    qel_opts o = {arch, arch ? 0x81u : 0u, 0};
    int r = VIMBO_QEL_ConvertBuf(&in, &out, &o);
    if (out_len)
        *out_len = out.data_size;
    VBUF_Release(&out);
    return r;
}

// The input and target a refusal names.
std::string what_of(const std::string &input, uint32_t arch)
{
    return "the conversion of " + input + (arch ? " for target " + std::to_string(arch) : std::string(" (plain)"));
}

// CPU time of this process in milliseconds.
double cpu_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// Milliseconds of a timeval.
double tv_ms(const timeval &t)
{
    return (double)t.tv_sec * 1e3 + (double)t.tv_usec / 1e3;
}

// The fastest of reps conversions in this process (the least disturbed by
// the rest of the machine), and the minor page faults of a run on average.
double best_ms(const std::string &input, const std::vector<uint8_t> &obj, uint32_t arch, int reps,
               double *faults = nullptr)
{
    std::vector<double> t;
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < reps; i++) {
        double a = cpu_ms();
        int r = convert_once(obj, arch, nullptr);
        double b = cpu_ms();
        if (r != 0)
            bench_refuse("qel_bench", what_of(input, arch).c_str(), ErrCode_GetInfo());
        t.push_back(b - a);
    }
    getrusage(RUSAGE_SELF, &after);
    if (faults)
        *faults = (double)(after.ru_minflt - before.ru_minflt) / reps;
    std::sort(t.begin(), t.end());
    return t[0];
}

// One conversion of a file in a fresh process, as the tool makes it: its CPU
// time, its user and system parts, the growth of the peak resident set (KiB)
// and the minor page faults it takes.
struct cold_run {
    double ms, user_ms, sys_ms;
    long kib;
    long faults;
};

std::vector<uint8_t> load_input(const std::string &spec)
{
    if (spec.rfind("gen:", 0) == 0)
        return generated_object((uint32_t)std::stoul(spec.substr(4)));
    elf_mem m = {nullptr, 0};
    if (FILE_Mem(spec.c_str(), &m) != 0)
        return {};
    std::vector<uint8_t> v(m.buf, m.buf + m.len);
    ZQ_FREE(m.buf);
    return v;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            v = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return v;
}

// bench/qel_bench --once INPUT ARCH: the child's side, which converts the
// file as the tool does, reading it included. Its peak memory is the growth
// of the resident set's high-water mark, reset just before the conversion
// (this process's own: the one of rusage counts the parent's too, across
// fork and exec).
int convert_cold(const std::string &path, uint32_t arch)
{
    FILE *c = fopen("/proc/self/clear_refs", "w");
    if (c) {
        fputs("5", c);
        fclose(c);
    }
    long base = status_kib("VmRSS");
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    qel_opts o = {arch, arch ? 0x81u : 0u, 0};
    elf_mem out = {nullptr, 0};
    double a = cpu_ms();
    int r = VIMBO_QEL_ConvertFile2Mem(path.c_str(), &out, &o);
    double b = cpu_ms();
    getrusage(RUSAGE_SELF, &after);
    long peak = status_kib("VmHWM");
    VIMBO_QEL_FreeMem(&out);
    printf("%d %.6f %.6f %.6f %ld %ld\n", r, b - a, tv_ms(after.ru_utime) - tv_ms(before.ru_utime),
           tv_ms(after.ru_stime) - tv_ms(before.ru_stime), peak >= 0 && base >= 0 ? peak - base : -1,
           after.ru_minflt - before.ru_minflt);
    if (r != 0)
        bench_refuse("qel_bench", what_of(path, arch).c_str(), ErrCode_GetInfo());
    return 0;
}

// One conversion in a fresh process; a run that fails, or a child that gives
// no result, ends the benchmark (the child has said why).
cold_run run_cold(const std::string &spec, uint32_t arch)
{
    std::string arch_arg = std::to_string(arch);
    int fd[2];
    if (pipe(fd) != 0)
        bench_refuse("qel_bench", what_of(spec, arch).c_str(), "no fresh process could be started");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execl("/proc/self/exe", "qel_bench", "--once", spec.c_str(), arch_arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(fd[1]);
    if (pid < 0) {
        close(fd[0]);
        bench_refuse("qel_bench", what_of(spec, arch).c_str(), "no fresh process could be started");
    }
    FILE *p = fdopen(fd[0], "r");
    int r = -1;
    cold_run c = {-1, -1, -1, -1, -1};
    bool read = p && fscanf(p, "%d %lf %lf %lf %ld %ld", &r, &c.ms, &c.user_ms, &c.sys_ms, &c.kib, &c.faults) == 6;
    if (p)
        fclose(p);
    else
        close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!read || r != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char why[64];
        snprintf(why, sizeof why, "a fresh process gave %s (status 0x%x)", read ? "a failure" : "no result",
                 (unsigned)status);
        bench_refuse("qel_bench", what_of(spec, arch).c_str(), why);
    }
    return c;
}

// The cold runs of one input and target: the fastest, the median time and
// the largest peak memory.
struct cold_sum {
    cold_run best;
    double median_ms;
    long peak_kib;
};

cold_sum sum_cold(std::vector<cold_run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const cold_run &x, const cold_run &y) { return x.ms < y.ms; });
    cold_sum s = {runs[0], runs[runs.size() / 2].ms, 0};
    if (runs.size() % 2 == 0)
        s.median_ms = (runs[runs.size() / 2 - 1].ms + runs[runs.size() / 2].ms) / 2;
    for (const cold_run &c : runs)
        s.peak_kib = std::max(s.peak_kib, c.kib);
    return s;
}

// The generated objects' files, removed however the benchmark ends.
std::string g_tmp_dir;
std::vector<std::string> g_tmp_files;

void remove_tmp(void)
{
    for (const std::string &f : g_tmp_files)
        unlink(f.c_str());
    if (!g_tmp_dir.empty())
        rmdir(g_tmp_dir.c_str());
}

struct row {
    std::string name, spec;
    const std::vector<uint8_t> *obj;
    uint64_t insns;
    uint32_t arch;
    double ms, warm_faults;
    std::vector<cold_run> runs;
    cold_sum cold;
};

// Rounds of warm and of cold runs.
const int WARM_ROUNDS = 7;
const int COLD_ROUNDS = 7;

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--once")
        return convert_cold(argv[2], (uint32_t)std::stoul(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--save") {
        std::vector<uint8_t> obj = load_input(argv[2]);
        FILE *f = fopen(argv[3], "wb");
        bool ok = f && !obj.empty() && fwrite(obj.data(), 1, obj.size(), f) == obj.size();
        if (f)
            ok = fclose(f) == 0 && ok;
        if (!ok)
            perror(argv[3]);
        return ok ? 0 : 1;
    }
    // Warm runs: the C library's allocator keeps every page it was given,
    // so repeated conversions measure the pipeline's own work, not the
    // kernel's supply of fresh pages (cold runs, in fresh processes, show
    // that). Set here only, for this process.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    if (argc == 5 && std::string(argv[1]) == "--repeat") {
        // one input converted again and again in this process, for profiling
        std::vector<uint8_t> obj = load_input(argv[2]);
        printf("fastest %.3f ms\n", best_ms(argv[2], obj, (uint32_t)std::stoul(argv[3]), std::stoi(argv[4])));
        return 0;
    }
    // (name, how a child makes it, the object)
    struct input {
        std::string name, spec;
        std::vector<uint8_t> obj;
    };
    std::vector<input> inputs;
    // Generated objects reach the cold runs through files, so that a child's
    // peak memory is that of the conversion alone.
    char dir[] = "/tmp/qel_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    g_tmp_dir = dir;
    atexit(remove_tmp);
    for (uint32_t n : {1024u, 4096u, 61440u, 262144u, 1048576u, 4194304u}) {
        std::string path = std::string(dir) + "/gen_" + std::to_string(n) + ".o";
        input in = {"generated " + std::to_string(n), path, generated_object(n)};
        g_tmp_files.push_back(path);
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(in.obj.data(), 1, in.obj.size(), f) != in.obj.size()) {
            perror(path.c_str());
            return 1;
        }
        fclose(f);
        inputs.push_back(in);
    }
    std::string largest;
    size_t largest_size = 0;
    for (int i = 1; i < argc; i++) {
        FILE *f = fopen(argv[i], "rb");
        if (!f)
            continue;
        fseek(f, 0, SEEK_END);
        size_t sz = (size_t)ftell(f);
        fclose(f);
        if (sz > largest_size)
            largest_size = sz, largest = argv[i];
    }
    if (!largest.empty())
        inputs.push_back({largest.substr(largest.rfind('/') + 1), largest, load_input(largest)});

    std::vector<row> rows;
    for (auto &in : inputs) {
        elf_mem m = {in.obj.data(), in.obj.size()};
        uint64_t insns = ELFLIB_GetProgsSize(&m) / 8;
        for (uint32_t arch : {0u, (uint32_t)ZQ_JIT_ARCH}) {
            uint64_t len = 0;
            int r = convert_once(in.obj, arch, &len);
            if (r != 0)
                bench_refuse("qel_bench", what_of(in.name, arch).c_str(), ErrCode_GetInfo());
            row w = {in.name, in.spec, &in.obj, insns, arch, 1e300, 0, {}, {}};
            rows.push_back(w);
        }
    }
    // warm runs in rounds as well, a few of the small inputs in each
    for (int k = 0; k < WARM_ROUNDS; k++)
        for (row &w : rows) {
            int reps = w.insns >= 500000 ? 1 : w.insns >= 50000 ? 2 : 7;
            double faults = 0;
            w.ms = std::min(w.ms, best_ms(w.name, *w.obj, w.arch, reps, &faults));
            w.warm_faults += faults / WARM_ROUNDS;
        }
    for (int k = 0; k < COLD_ROUNDS; k++)
        for (row &w : rows)
            w.runs.push_back(run_cold(w.spec, w.arch));
    printf("%-20s %9s %6s %9s %7s %6s | %9s %7s %9s %7s %8s %8s %8s %6s %7s\n", "input", "insns", "target",
           "warm ms", "ns/insn", "faults", "cold ms", "ns/insn", "median", "ns/insn", "user ms", "sys ms", "peak KiB",
           "B/insn", "faults");
    for (row &w : rows) {
        w.cold = sum_cold(w.runs);
        double per = 1e6 / (double)(w.insns ? w.insns : 1);
        printf("%-20s %9llu %6s %9.3f %7.1f %6.0f | %9.3f %7.1f %9.3f %7.1f %8.1f %8.1f %8ld %6.1f %7ld\n",
               w.name.c_str(), (unsigned long long)w.insns, w.arch ? ZQ_ARCH_NAME : "plain", w.ms, w.ms * per,
               w.warm_faults, w.cold.best.ms, w.cold.best.ms * per, w.cold.median_ms, w.cold.median_ms * per,
               w.cold.best.user_ms, w.cold.best.sys_ms, w.cold.peak_kib, (double)w.cold.peak_kib * 1024 * per / 1e6,
               w.cold.best.faults);
    }
    // Linearity: CPU time per instruction of 4M against 1M and of 1M
    // against 1k, warm and cold (fastest and median), and peak memory per
    // instruction.
    auto find = [&](uint32_t arch, uint32_t n) -> const row * {
        for (auto &r : rows)
            if (r.arch == arch && r.name == "generated " + std::to_string(n))
                return &r;
        return nullptr;
    };
    printf("\nper instruction, CPU time of one object against another's (warm, cold fastest, cold median), "
           "and peak memory:\n");
    for (uint32_t arch : {0u, (uint32_t)ZQ_JIT_ARCH}) {
        const row *k1 = find(arch, 1024), *m1 = find(arch, 1048576), *m4 = find(arch, 4194304);
        if (!k1 || !m1 || !m4)
            continue;
        // 0 warm, 1 the fastest cold run, 2 the median one
        auto ms = [](const row *a, int kind) {
            return kind == 0 ? a->ms : kind == 1 ? a->cold.best.ms : a->cold.median_ms;
        };
        auto ratio = [&](const row *a, const row *b, int kind) {
            return (ms(a, kind) / (double)a->insns) / (ms(b, kind) / (double)b->insns);
        };
        printf("  %-6s 4M/1M warm %.2f cold %.2f median %.2f   1M/1k warm %.2f cold %.2f median %.2f   "
               "peak B/insn 1M %.1f 4M %.1f\n",
               arch ? ZQ_ARCH_NAME : "plain", ratio(m4, m1, 0), ratio(m4, m1, 1), ratio(m4, m1, 2), ratio(m1, k1, 0),
               ratio(m1, k1, 1), ratio(m1, k1, 2), (double)m1->cold.peak_kib * 1024 / (double)m1->insns,
               (double)m4->cold.peak_kib * 1024 / (double)m4->insns);
    }
    return 0;
}
