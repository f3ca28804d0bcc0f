// C programs built by clang that use array, hash and per-CPU hash maps
// through the standard helpers, run with the project's own user-space maps
// in the interpreter and on the build's own back end (helper mode 1 on the
// base table), and, where bpf(2) is available, in the kernel with maps made
// by bpf(2): R0, every map's contents and the program's .bss must be the
// kernel's, and both engines' the same.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/elf_lib.h"
#include "elf/elf_prog.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_qel_file.h"
#include "engines/bpf_helper_utl.h"
#include "engines/umap_utl.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_vm.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_object.h"
#include "tests/support/zt_run.h"
#include "tests/support/zt_umap.h"

namespace {

// A program as the tool's conversion leaves it: its code (relocated, without
// the data-initialisation program), its map definitions, the size of .bss.
struct object {
    std::vector<bpf_insn> code;
    std::vector<umap_def> maps;
    uint32_t bss = 0;
};

// A section's size; its header may lie unaligned in the image.
uint64_t sec_size(const elf_sec_info &info)
{
    uint64_t size;
    memcpy(&size, (const uint8_t *)info.shdr + offsetof(Elf64_Shdr, sh_size), sizeof size);
    return size;
}

object load_object(const std::string &path)
{
    object o;
    elf_mem m = {};
    if (VIMBO_QEL_ConvertFile(path.c_str(), &m) != 0) {
        ADD_FAILURE() << path << ": " << ErrCode_GetInfo();
        return o;
    }
    o.code = zt_object_code(&m);
    elf_sec_info info = {};
    if (ELF_GetSecInfoByName(&m, "maps", &info) >= 0 && info.data) {
        const uint32_t stride = 28;  // the fixtures' definitions: seven words
        for (uint64_t off = 0; off + stride <= sec_size(info); off += stride) {
            umap_def d;
            memcpy(&d, info.data + off, sizeof d);
            o.maps.push_back(d);
        }
    }
    elf_global_data_secs g = {};
    if (ELF_GetGlobalDataSecs(&m, &g) >= 0 && (g.word & ELF_GDS_HAS_BSS))
        o.bss = (uint32_t)sec_size(g.bss);
    VIMBO_QEL_FreeMem(&m);
    return o;
}

// What a run left: R0, each map as key bytes to value bytes (the per-CPU
// map by its keys only: its copies belong to CPUs), and .bss.
struct outcome {
    bool ok = false;
    std::string why;
    uint32_t r0 = 0;
    std::vector<std::map<std::string, std::string>> maps;
    std::string bss;
};

std::string bytes(const void *p, size_t n)
{
    return std::string((const char *)p, n);
}

// ---- the project's maps ----

outcome run_ours(const object &o, bool native, uint8_t flags)
{
    outcome out;
    std::vector<umap_header *> maps;
    for (auto &d : o.maps)
        maps.push_back(UMAP_Create(&d, "prog"));
    std::vector<uint64_t> bss((o.bss + 7) / 8 + 1, 0);
    std::vector<uint64_t> map_table, data_table = {JIT_CtxPtr(bss.data())};
    for (auto *m : maps)
        map_table.push_back(JIT_CtxPtr(m));
    uint8_t packet[64] = {};
    if (native) {
        jit_runtime_ctx ctx = {};
        ctx.base_helpers = JIT_CtxPtr(yav_base_helpers.data());
        ctx.sys_helpers = JIT_CtxPtr(yav_sys_helpers.data());
        ctx.maps = JIT_CtxPtr(map_table.data());
        ctx.global_data = JIT_CtxPtr(data_table.data());
        zt_native_opts opts;
        opts.flags = flags;
        opts.ctx = &ctx;
        opts.get_helper_addr = nullptr;
        zt_native n(o.code, opts);
        if (n.rc != 0) {
            out.why = n.why;
        } else {
            uint64_t r[5] = {JIT_CtxPtr(packet), 0, 0, 0, 0};
            out.r0 = (uint32_t)n.call(r);
            out.ok = true;
        }
    } else {
        // The interpreter takes the references as raw immediates.
        std::vector<bpf_insn> code = o.code;
        for (size_t i = 0; i + 1 < code.size(); i++) {
            if (code[i].code != BPF_OP_LD_IMM64)
                continue;
            uint64_t v = 0;
            if (code[i].src_reg == BPF_LD_SRC_MAP)
                v = map_table.at((size_t)code[i].imm);
            else if (code[i].src_reg == BPF_LD_SRC_DATA && code[i].imm == 0)
                v = JIT_CtxPtr(bss.data()) + (uint32_t)code[i + 1].imm;
            if (code[i].src_reg == BPF_LD_SRC_MAP || code[i].src_reg == BPF_LD_SRC_DATA) {
                code[i].src_reg = 0;
                code[i].imm = (int32_t)(uint32_t)v;
                code[i + 1].imm = (int32_t)(uint32_t)(v >> 32);
            }
            i++;
        }
        zt_ran ran = zt_run_here(ZT_INTERP, code, flags, packet, sizeof packet);
        out.ok = ran.ok;
        out.why = ran.why;
        out.r0 = (uint32_t)ran.r0;
    }
    for (size_t i = 0; i < maps.size(); i++) {
        std::map<std::string, std::string> kv;
        std::vector<uint8_t> cur(o.maps[i].size_key), next(o.maps[i].size_key);
        const void *key = nullptr;
        while (kv.size() < 1000 && UMAP_GetNextKey(maps[i], key, next.data()) == 0) {
            std::string v;
            if (o.maps[i].type != UMAP_TYPE_PERCPU_HASH)
                v = bytes(UMAP_LookupElem(maps[i], next.data()), o.maps[i].size_value);
            kv[bytes(next.data(), next.size())] = v;
            cur = next;
            key = cur.data();
        }
        out.maps.push_back(kv);
        UMAP_Close(maps[i]);
    }
    out.bss = bytes(bss.data(), o.bss);
    return out;
}

// ---- the kernel ----

long sys_bpf(int cmd, void *attr, size_t len)
{
    return syscall(ZQ_SYS_BPF, cmd, attr, len);
}

int kernel_map(uint32_t type, uint32_t key, uint32_t value, uint32_t max)
{
    uint32_t a[18] = {type, key, value, max};
    return (int)sys_bpf(0 /* BPF_MAP_CREATE */, a, sizeof a);
}

// 0 when found: the value (all CPUs' copies for a per-CPU map) in *v.
int kernel_lookup(int fd, const void *key, std::vector<uint8_t> *v)
{
    uint64_t a[4] = {(uint64_t)(uint32_t)fd, (uint64_t)(uintptr_t)key, (uint64_t)(uintptr_t)v->data(), 0};
    return (int)sys_bpf(1 /* BPF_MAP_LOOKUP_ELEM */, a, sizeof a);
}

int kernel_next_key(int fd, const void *key, void *next)
{
    uint64_t a[4] = {(uint64_t)(uint32_t)fd, (uint64_t)(uintptr_t)key, (uint64_t)(uintptr_t)next, 0};
    return (int)sys_bpf(4 /* BPF_MAP_GET_NEXT_KEY */, a, sizeof a);
}

outcome run_kernel(const object &o)
{
    outcome out;
    std::vector<int> fds;
    for (auto &d : o.maps)
        fds.push_back(kernel_map(d.type, d.size_key, d.size_value, d.max_elem));
    int bss_fd = o.bss ? kernel_map(2, 4, o.bss, 1) : -1;
    std::vector<bpf_insn> code = o.code;
    for (size_t i = 0; i + 1 < code.size(); i++) {
        if (code[i].code != BPF_OP_LD_IMM64)
            continue;
        // The kernel's own references have the same source numbers: a
        // map's descriptor, a map value's (the .bss array) and offset.
        if (code[i].src_reg == BPF_LD_SRC_MAP)
            code[i].imm = fds.at((size_t)code[i].imm);
        else if (code[i].src_reg == BPF_LD_SRC_DATA)
            code[i].imm = bss_fd;
        i++;
    }
    std::vector<unsigned char> packet(64, 0);
    unsigned ret = 0;
    int rc = zt_bpf_xdp_run(code.data(), (unsigned)code.size(), &packet, &ret, &out.why);
    out.ok = rc == 0;
    out.r0 = ret;
    long ncpu = sysconf(_SC_NPROCESSORS_CONF);
    for (size_t i = 0; i < fds.size(); i++) {
        const umap_def &d = o.maps[i];
        std::map<std::string, std::string> kv;
        std::vector<uint8_t> cur(d.size_key), next(d.size_key);
        std::vector<uint8_t> v((size_t)(ncpu + 1) * ((d.size_value + 7) / 8 * 8));
        const void *key = nullptr;
        while (kv.size() < 1000 && kernel_next_key(fds[i], key, next.data()) == 0) {
            std::string value;
            if (d.type != UMAP_TYPE_PERCPU_HASH && kernel_lookup(fds[i], next.data(), &v) == 0)
                value = bytes(v.data(), d.size_value);
            kv[bytes(next.data(), next.size())] = value;
            cur = next;
            key = cur.data();
        }
        out.maps.push_back(kv);
        close(fds[i]);
    }
    if (bss_fd >= 0) {
        uint32_t zero = 0;
        std::vector<uint8_t> v(o.bss);
        if (kernel_lookup(bss_fd, &zero, &v) == 0)
            out.bss = bytes(v.data(), v.size());
        close(bss_fd);
    }
    return out;
}

void expect_same(const outcome &got, const outcome &want, const std::string &what)
{
    ASSERT_TRUE(got.ok) << what << ": " << got.why;
    EXPECT_EQ(got.r0, want.r0) << what;
    EXPECT_EQ(got.maps, want.maps) << what;
    EXPECT_TRUE(got.bss == want.bss) << what << ": .bss differs";
}

// Runs the object on every engine and against the kernel; `want` is R0 as
// the kernel gives it (checked against the kernel where it runs).
void expect_everywhere(const char *name, uint32_t want_r0)
{
    object o = load_object(std::string(ZAV_ENGINES_FIXTURE_DIR "/") + name);
    ASSERT_FALSE(o.code.empty()) << name;
    outcome ref = run_ours(o, false, 0);
    ASSERT_TRUE(ref.ok) << name << " in the interpreter: " << ref.why;
    EXPECT_EQ(ref.r0, want_r0) << name;
    for (uint8_t flags : {0, VM_F_STACK})
        expect_same(run_ours(o, false, flags), ref, std::string(name) + ", interpreter flags " + std::to_string(flags));
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG})
        expect_same(run_ours(o, true, flags), ref, std::string(name) + ", " ZQ_ARCH_NAME " flags " + std::to_string(flags));
    std::string why = zt_bpf_unavailable();
    if (!why.empty()) {
        printf("%s: not run in the kernel: %s\n", name, why.c_str());
        return;
    }
    expect_same(run_kernel(o), ref, std::string(name) + " against the kernel");
}

uint32_t sum_of(const std::vector<long> &v)
{
    long s = 0;
    for (long x : v)
        s += x;
    return (uint32_t)s;
}

}  // namespace

// Keys 1, 2, 3, 4 and key 1 again (only replace) into hash and per-CPU hash
// maps of 2 entries; the per-CPU map takes key 4 with BPF_NOEXIST.
TEST(UmapPrograms, HashMapsStopAtMaxEntries)
{
    expect_everywhere("umap_hash_limit.o", sum_of({0, 0, -7, -7, 0, 0, 0, -7, -7, 0}));
}

// Index 7 with BPF_NOEXIST, index 1 with BPF_NOEXIST, index 4 with BPF_EXIST,
// index 2: -7, -17, -7, 0.
TEST(UmapPrograms, ArrayIndexBeforeFlags)
{
    uint32_t sum = 0;
    for (int r : {-7, -17, -7, 0})
        sum = sum * 64 + (uint32_t)(r + 32);
    expect_everywhere("umap_array_order.o", sum);
}

// 8-byte atomics on the counter of every element of a 12-byte packed value.
TEST(UmapPrograms, ArrayValuesLieEightByteMultiplesApart)
{
    expect_everywhere("umap_array_stride.o", (1 + 40) + (2 + 80) + (3 + 120));
}
