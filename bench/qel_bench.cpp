// Conversion time and peak memory of the container pipeline on generated
// objects of 4k, 60k and 1M instructions and on the largest fixture, plain
// and compiled by the real driver for the build's own processor (native build, run by hand):
//   cmake -DZAV_BENCH=ON ..., then bench/qel_bench [fixture.o ...]
// Each case is timed as the median of several runs; its peak memory is the
// growth of the maximum resident set of a child process that converts once.
// The cost per instruction of the larger objects against the 4k one shows
// whether the pipeline grows linearly with its input.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/vimbo_qel_file.h"
#include "tests/elf/elf_build.h"

static const char ZQ_MOD[] = "qel_bench";

namespace {

const uint32_t FUNC_INSNS = 256;  // instructions per generated function
const uint32_t MAX_PROG_SECS = 32;

// maps, .data with pointers into .bss, .rodata, and programs in up to 32
// sections of 256-instruction functions: arithmetic, stores and loads,
// map and read-only data references (relocated), helper calls of 64 ids,
// a call of the next function of the section.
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
    uint32_t secs = std::min(MAX_PROG_SECS, funcs);
    uint32_t per_sec = (funcs + secs - 1) / secs;
    uint32_t made = 0;
    for (uint32_t s = 0; s < secs && made < funcs; s++) {
        uint32_t nf = std::min(per_sec, funcs - made);
        std::vector<bpf_insn> code;
        std::vector<std::pair<uint64_t, uint32_t>> rels;
        for (uint32_t f = 0; f < nf; f++) {
            uint32_t base = (uint32_t)code.size();
            code.push_back(tb_insn(0xb7, 0, 0, 0, 0));
            while (code.size() - base < FUNC_INSNS - 2) {
                uint32_t k = (uint32_t)code.size();
                uint32_t room = FUNC_INSNS - 2 - (k - base);
                switch (room < 2 && (k % 10 == 3 || k % 10 == 6) ? 0 : k % 10) {
                case 0: code.push_back(tb_insn(0x07, 0, 0, 0, (int32_t)k)); break;
                case 1: code.push_back(tb_insn(0x7b, 10, 0, -8, 0)); break;
                case 2: code.push_back(tb_insn(0x79, 1, 10, -8, 0)); break;
                case 3:
                    rels.push_back({8ull * code.size(), map_sym[k % 4]});
                    code.push_back(tb_insn(0x18, 1, 0, 0, 0));
                    code.push_back(tb_insn(0, 0, 0, 0, 0));
                    break;
                case 5: code.push_back(tb_insn(0x85, 0, 0, 0, (int32_t)(1 + (k / 10) % 64))); break;
                case 6:
                    rels.push_back({8ull * code.size(), ro_sym});
                    code.push_back(tb_insn(0x18, 2, 0, 0, (int32_t)(k % 64)));
                    code.push_back(tb_insn(0, 0, 0, 0, 0));
                    break;
                default: code.push_back(tb_insn(0x0f, 0, 1, 0, 0)); break;
                }
            }
            while (code.size() - base < FUNC_INSNS - 2)
                code.push_back(tb_insn(0x07, 0, 0, 0, 1));
            // a call of the next function of the section, if any
            code.push_back(f + 1 < nf ? tb_insn(0x85, 0, 1, 0, 1) : tb_insn(0xb7, 0, 0, 0, 0));
            code.push_back(tb_insn(0x95, 0, 0, 0, 0));
        }
        uint32_t idx = e.add_code("prog/" + std::to_string(s), code);
        for (uint32_t f = 0; f < nf; f++)
            e.sym("f" + std::to_string(made + f), STT_FUNC, (uint16_t)idx, 8ull * FUNC_INSNS * f, 8ull * FUNC_INSNS);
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

double median_ms(const std::vector<uint8_t> &obj, uint32_t arch, int reps)
{
    std::vector<double> t;
    for (int i = 0; i < reps; i++) {
        auto a = std::chrono::steady_clock::now();
        convert_once(obj, arch, nullptr);
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Growth of the peak resident set (KiB) while a child converts once.
long peak_kib(const std::vector<uint8_t> &obj, uint32_t arch)
{
    int fd[2];
    if (pipe(fd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        convert_once(obj, arch, nullptr);
        getrusage(RUSAGE_SELF, &after);
        long d = after.ru_maxrss - before.ru_maxrss;
        ssize_t w = write(fd[1], &d, sizeof d);
        (void)w;
        _exit(0);
    }
    close(fd[1]);
    long d = -1;
    if (read(fd[0], &d, sizeof d) != (ssize_t)sizeof d)
        d = -1;
    close(fd[0]);
    waitpid(pid, nullptr, 0);
    return d;
}

struct row {
    std::string name;
    uint64_t insns;
    uint32_t arch;
    double ms;
    long kib;
};

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    for (uint32_t n : {4096u, 61440u, 1048576u})
        inputs.push_back({"generated " + std::to_string(n), generated_object(n)});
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
    if (!largest.empty()) {
        elf_mem m = {nullptr, 0};
        if (FILE_Mem(largest.c_str(), &m) == 0) {
            inputs.push_back({largest.substr(largest.rfind('/') + 1), std::vector<uint8_t>(m.buf, m.buf + m.len)});
            ZQ_FREE(m.buf);
        }
    }

    std::vector<row> rows;
    printf("%-20s %10s %6s %12s %10s %12s %10s\n", "input", "insns", "target", "median ms", "ns/insn",
           "peak KiB", "bytes/insn");
    for (auto &in : inputs) {
        elf_mem m = {in.second.data(), in.second.size()};
        uint64_t insns = ELFLIB_GetProgsSize(&m) / 8;
        for (uint32_t arch : {0u, (uint32_t)ZQ_JIT_ARCH}) {
            uint64_t len = 0;
            int r = convert_once(in.second, arch, &len);
            if (r != 0) {
                printf("%-20s conversion failed: %d %s\n", in.first.c_str(), r, ErrCode_GetInfo());
                continue;
            }
            int reps = insns >= 500000 ? 5 : insns >= 50000 ? 15 : 51;
            double ms = median_ms(in.second, arch, reps);
            long kib = peak_kib(in.second, arch);
            rows.push_back({in.first, insns, arch, ms, kib});
            printf("%-20s %10llu %6s %12.3f %10.1f %12ld %10.1f\n", in.first.c_str(), (unsigned long long)insns,
                   arch ? ZQ_ARCH_NAME : "plain", ms, ms * 1e6 / (double)(insns ? insns : 1), kib,
                   kib * 1024.0 / (double)(insns ? insns : 1));
        }
    }
    // linearity: cost per instruction against the 4k object
    printf("\nratios of time per instruction (and of peak memory per instruction) to the 4k object:\n");
    for (uint32_t arch : {0u, (uint32_t)ZQ_JIT_ARCH}) {
        const row *base = nullptr;
        for (auto &r : rows)
            if (r.arch == arch && r.name == "generated 4096")
                base = &r;
        if (!base)
            continue;
        for (auto &r : rows) {
            if (r.arch != arch || r.name.rfind("generated", 0) != 0 || &r == base)
                continue;
            double t = (r.ms / r.insns) / (base->ms / base->insns);
            double k = base->kib > 0 ? ((double)r.kib / r.insns) / ((double)base->kib / base->insns) : 0;
            printf("  %-6s %-20s time %.2f  memory %.2f\n", arch ? ZQ_ARCH_NAME : "plain", r.name.c_str(), t, k);
        }
    }
    return 0;
}
