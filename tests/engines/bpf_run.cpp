// bpf_run: compiles one raw BPF program with a chosen engine and runs it on
// this processor, or prints its native code.
//
//   bpf_run --engine a64|x64|a32|interp [--flags N] [--compile-only] PROG_FILE [MEM_FILE]
//
// PROG_FILE holds raw 8-byte little-endian BPF instructions; it is split into
// functions at the targets of calls between functions (and of function
// addresses). R1 is the memory of MEM_FILE (NULL without one) and R2 its
// length; R0 is printed as 0x%016x. Exit status: 0 run or printed, 1 usage or
// unreadable file, 2 program refused by the engine or its run failed (calls
// nested too deep, a call of no helper), 3 engine not runnable here
// (another processor, or not built).
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt_vm.h"

static const char *usage_text =
    "usage: bpf_run --engine a64|x64|a32|interp [--flags N] [--compile-only] PROG_FILE [MEM_FILE]\n";

static bool read_file(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Helper tables with no helpers (read-only zero pages: a call of a missing
// helper ends the run, "no helper behind a call"), and no maps or global
// data.
static void *zero_table(size_t entries)
{
    void *m = mmap(nullptr, entries * 8, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

static uint64_t no_helper(uint32_t id, uintptr_t user)
{
    return 0;
}

// The system helpers that compiled code calls for atomics (both ARM back
// ends), and for divide, modulo and the entry hook (32-bit ARM); no others.
static uint64_t internal_helper(uint32_t id, uintptr_t user)
{
    bool internal = id == YAV_ID_ATOMIC_OP || id == YAV_ID_UDIV64 || id == YAV_ID_UMOD64 || id == YAV_ID_DEBUG_REGS;
    return internal ? BPFT_HelperAddr(id, user) : 0;
}

// The system-helper table with only those entries.
static void *internal_sys_table(size_t entries)
{
    void *m = mmap(nullptr, entries * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    for (uint32_t k = 10; k <= 14; k++)
        ((uintptr_t *)m)[k] = (uintptr_t)internal_helper(1000000 + k, 0);
    return m;
}

// Runs the program's first function in the interpreter.
static int run_interp(const char *prog_path, const char *mem_path, uint8_t vm_flags)
{
    std::vector<uint8_t> prog, mem;
    if (!read_file(prog_path, &prog)) {
        fprintf(stderr, "bpf_run: cannot read '%s'\n", prog_path);
        return 1;
    }
    if (mem_path && !read_file(mem_path, &mem)) {
        fprintf(stderr, "bpf_run: cannot read '%s'\n", mem_path);
        return 1;
    }
    std::vector<bpf_insn> insns(prog.size() / 8);
    if (insns.empty()) {
        fprintf(stderr, "bpf_run: interp refused the program: no instructions\n");
        return 2;
    }
    memcpy(insns.data(), prog.data(), insns.size() * 8);
    std::vector<func_rec> funcs;
    vm_runtime rt;
    vm_run_ctx ctx;
    zt_vm_setup(insns, mem.empty() ? nullptr : mem.data(), (uint32_t)mem.size(), vm_flags, &funcs, &rt, &ctx);
    bpf_vm vm = {0, nullptr};
    vm_run_args args = {mem.empty() ? 0 : (uint64_t)(uintptr_t)mem.data(), mem.size(), 0, 0, 0, 0};
    int r = VIMBO_VM_Run(&vm, &ctx, &args);
    fflush(stdout);
    if (r != 0) {
        fprintf(stderr, "bpf_run: interp failed the program (%d): %s\n", r, ErrCode_GetInfo());
        return 2;
    }
    printf("0x%016" PRIx64 "\n", args.ret);
    return 0;
}

int main(int argc, char **argv)
{
    const char *engine = nullptr, *prog_path = nullptr, *mem_path = nullptr;
    unsigned long flags = BPFT_F_CTX;
    bool flags_given = false, compile_only = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--engine") && i + 1 < argc) {
            engine = argv[++i];
        } else if (!strcmp(argv[i], "--flags") && i + 1 < argc) {
            char *end;
            flags = strtoul(argv[++i], &end, 0);
            flags_given = true;
            if (!*argv[i] || *end || flags > 0xFF) {
                fprintf(stderr, "bpf_run: bad flags '%s'\n%s", argv[i], usage_text);
                return 1;
            }
        } else if (!strcmp(argv[i], "--compile-only")) {
            compile_only = true;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            fprintf(stderr, "bpf_run: unknown option '%s'\n%s", argv[i], usage_text);
            return 1;
        } else if (!prog_path) {
            prog_path = argv[i];
        } else if (!mem_path) {
            mem_path = argv[i];
        } else {
            fputs(usage_text, stderr);
            return 1;
        }
    }
    if (!engine || !prog_path) {
        fputs(usage_text, stderr);
        return 1;
    }
    uint8_t arch;
    if (!strcmp(engine, "a64")) {
        arch = JIT_ARCH_ARM64;
    } else if (!strcmp(engine, "x64")) {
        arch = JIT_ARCH_X86_64;
    } else if (!strcmp(engine, "a32")) {
        arch = JIT_ARCH_ARM32;
    } else if (!strcmp(engine, "interp")) {
        if (compile_only) {
            fprintf(stderr, "bpf_run: engine interp makes no native code\n%s", usage_text);
            return 1;
        }
        if (flags_given && flags > (VM_F_BOUNDS | VM_F_STACK | VM_F_ANCHOR)) {
            fprintf(stderr, "bpf_run: bad interpreter flags '%lu'\n%s", flags, usage_text);
            return 1;
        }
        return run_interp(prog_path, mem_path, flags_given ? (uint8_t)flags : VM_F_BOUNDS | VM_F_STACK);
    } else {
        fprintf(stderr, "bpf_run: unknown engine '%s'\n%s", engine, usage_text);
        return 1;
    }
    if (!VIMBO_JitRow(arch)) {
        fprintf(stderr, "bpf_run: engine %s: its back end is not built\n", engine);
        return 3;
    }
    if (!compile_only && arch != ZQ_JIT_ARCH) {
        fprintf(stderr, "bpf_run: engine %s does not run on this processor (%s); try --compile-only\n", engine,
                ZQ_ARCH_NAME);
        return 3;
    }

    std::vector<uint8_t> prog, mem;
    if (!read_file(prog_path, &prog)) {
        fprintf(stderr, "bpf_run: cannot read '%s'\n", prog_path);
        return 1;
    }
    if (mem_path && !read_file(mem_path, &mem)) {
        fprintf(stderr, "bpf_run: cannot read '%s'\n", mem_path);
        return 1;
    }

    // The instructions, aligned, and their function records.
    std::vector<bpf_insn> insns(prog.size() / 8);
    if (!insns.empty())
        memcpy(insns.data(), prog.data(), insns.size() * 8);
    std::vector<func_rec> funcs = BPFT_SplitFuncs(insns.data(), (uint32_t)insns.size());
    jit_req req;
    req.code = insns.empty() ? (void *)prog.data() : (void *)insns.data();
    req.code_len = (uint32_t)prog.size();
    req.func_count = (int32_t)funcs.size();
    req.funcs = funcs.data();
    if (insns.empty()) {
        req.func_count = 0;
        req.funcs = nullptr;
    }
    jit_params params;
    memset(&params, 0, sizeof(params));
    params.arch = arch;
    params.flags = (uint8_t)flags;
    params.get_helper_addr = arch == JIT_ARCH_X86_64 ? no_helper : internal_helper;
    // A program whose run can fail gives its status beside R0.
    bool checked = !insns.empty() && VIMBO_JitRunChecks(&req, &params) == 1;
    int r = VIMBO_Jit(&req, &params);
    if (r != 0) {
        fprintf(stderr, "bpf_run: %s refused the program (%d): %s\n", engine, r, ErrCode_GetInfo());
        return 2;
    }
    bool exec_mem = flags & JIT_F_EXEC_MEM;
    const uint8_t *image = (const uint8_t *)req.code;

    int status = 0;
    if (compile_only) {
        for (uint32_t i = 0; i < req.code_len; i++)
            printf("%02x%s", image[i], (i % 32 == 31 || i + 1 == req.code_len) ? "\n" : "");
    } else {
        jit_runtime_ctx ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.base_helpers = JIT_CtxPtr(zero_table(1000000));
        ctx.sys_helpers = JIT_CtxPtr(arch == JIT_ARCH_X86_64 ? zero_table(1000000) : internal_sys_table(1000000));
        ctx.user_helpers = JIT_CtxPtr(zero_table(1000000));
        ctx.prog_helpers = JIT_CtxPtr(zero_table(1000000));
        ctx.maps = JIT_CtxPtr(zero_table(65536));
        ctx.global_data = JIT_CtxPtr(zero_table(65536));
        uint64_t regs[5] = {mem.empty() ? 0 : (uint64_t)(uintptr_t)mem.data(), mem.size(), 0, 0, 0};
        bool ctx_arg = flags & JIT_F_CTX_ARG;
        uint64_t r0;
        int64_t run = 0;
        bpft_image img = {};
        const uint8_t *code = image;
        if (!exec_mem) {
            if (!BPFT_Place(&img, image, req.code_len, &ctx)) {
                fprintf(stderr, "bpf_run: cannot map the native code\n");
                MEM_Free(req.code, "bpf_run", 0);
                return 1;
            }
            code = img.code;
        }
        if (checked)
            r0 = BPFT_CallStatus(code + funcs[0].func_offset, regs, &ctx, ctx_arg, &run);
        else
            r0 = BPFT_Call(code + funcs[0].func_offset, regs, &ctx, ctx_arg);
        if (!exec_mem)
            BPFT_Release(&img);
        if (run != 0) {
            fprintf(stderr, "bpf_run: the run failed (%lld): %s\n", (long long)run,
                    run == JIT_RUN_DEPTH ? "Call depth exceed" : "no helper behind a call");
            status = 2;
        } else {
            printf("0x%016" PRIx64 "\n", r0);
        }
    }
    if (exec_mem)
        EXECMEM_Free(req.code, (int)req.code_len);
    else
        MEM_Free(req.code, "bpf_run", 0);
    return status;
}
