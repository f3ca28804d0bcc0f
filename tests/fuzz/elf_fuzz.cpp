// Fuzz target: every step the conversion takes over an object file, run on
// an arbitrary image held in a buffer exactly as long as the input, so that
// the sanitizers see any access past it. Invariants the library promises are
// checked and trap when broken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/elf_lib.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_insn.h"
#include "elf/vimbo_relo.h"

static const char ZQ_MOD[] = "elf_fuzz";

#define CHECK(cond)              \
    do {                         \
        if (!(cond))             \
            __builtin_trap();    \
    } while (0)

// Reads every byte a pointer is said to cover.
static volatile uint8_t sink;
static void touch(const void *p, uint64_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    for (uint64_t i = 0; i < n; i++)
        sink = sink + b[i];
}
static void touch_str(const char *s)
{
    if (s)
        touch(s, strlen(s) + 1);
}

static int32_t map_cb(uint32_t, const void *def, uint32_t def_size, const char *name, void *)
{
    touch(def, def_size);
    touch_str(name);
    return 0;
}

static int32_t func_cb(const bpf_insn *insns, func_rec *rec, void *)
{
    touch(insns, rec->size);
    touch_str(rec->func_name);
    touch_str(rec->sec_name);
    return 0;
}

static int32_t call_cb(const bpf_insn *insns, uint32_t i, void *)
{
    touch(insns + i, sizeof(bpf_insn));
    return 0;
}

static void reader(const elf_mem *m)
{
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(m, nullptr); s; s = ELFLIB_GetNextSec(m, s)) {
        touch(s, sizeof *s);
        touch_str(ELFLIB_GetSecName(m, s));
        uint8_t *d = ELFLIB_GetSecData(m, s);
        if (d)
            touch(d, ELF_GET(s, sh_size));
        uint32_t n;
        Elf64_Rel *r = ELFLIB_GetRelEntries(m, s, &n);
        for (uint32_t k = 0; r && k < n; k++) {
            touch(r + k, sizeof *r);
            touch_str(ELFLIB_GetSymName(m, ELFLIB_GetRelSym(m, r + k)));
        }
        VIMBO_RELO_IsReferenced(m, ELFLIB_GetSecID(m, s), 0, 1);
    }
    Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(m);
    uint32_t nsym = ELFLIB_GetSecData(m, symtab) ? ELFLIB_GetSymNum(symtab) : 0;
    for (uint32_t i = 0; i < nsym && i < 4096; i++) {
        Elf64_Sym *sym = ELFLIB_GetSymByID(m, i);
        CHECK(sym);
        touch(sym, sizeof *sym);
        touch_str(ELFLIB_GetSymName(m, sym));
        uint8_t *d = ELFLIB_GetSymData(m, sym);
        if (d) {
            uint64_t size = ELF_GET(sym, st_size);
            touch(d, size ? size : 1);
        }
    }
    int fn = ELFLIB_GetFuncNum(m);
    std::vector<func_rec> recs(fn > 0 ? fn : 0);
    int got = ELFLIB_GetFuncRecs(m, recs.data(), fn);
    uint64_t size = ELFLIB_GetProgsSize(m), end = 0;
    for (int k = 0; k < got; k++) {
        // Sorted, inside the image and not overlapping.
        CHECK(recs[k].func_offset >= 0);
        CHECK((uint64_t)recs[k].func_offset + recs[k].size <= size);
        if (recs[k].size) {
            CHECK((uint64_t)recs[k].func_offset >= end);
            end = (uint64_t)recs[k].func_offset + recs[k].size;
        }
        if (k)
            CHECK(recs[k].func_offset >= recs[k - 1].func_offset);
    }
}

static void image_walks(const elf_mem *m)
{
    uint8_t *image = (uint8_t *)ELF_DupProgs(m);
    if (!image)
        return;
    int32_t len = (int32_t)ELFLIB_GetProgsSize(m);
    auto *insns = (const bpf_insn *)image;
    VIMBO_INSN_WalkAnyCalls(insns, len, call_cb, nullptr);
    VIMBO_INSN_WalkLdImm64(insns, len, call_cb, nullptr);
    VIMBO_INSN_GetStackSize(insns, len);
    VIMBO_INSN_GetCallsCount(insns, len);
    ZQ_FREE(image);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> *buf = new std::vector<uint8_t>(data, data + size);
    elf_mem m = {buf->empty() ? nullptr : buf->data(), buf->size()};

    ELFLIB_CheckHeader(&m);
    reader(&m);
    map_sec_info info;
    if (VIMBO_ELF_GetMapInfo(&m, &info) > 0 && info.defs)
        touch(info.defs, (uint64_t)info.def_size * (uint64_t)info.map_count);
    _vimbo_elf_walk_maps(&m, map_cb, nullptr);
    ELF_WalkProgs(&m, func_cb, nullptr);

    // The conversion's order: dead functions, then relocation.
    VIMBO_ELF_DelUnusedFuncs(&m);
    reader(&m);
    VIMBO_RELO_ProgRelo(&m);
    reader(&m);
    image_walks(&m);

    Elf64_Shdr *d = ELFLIB_GetSecByName(&m, ".data");
    std::vector<uint8_t> copy(ELFLIB_GetSecData(&m, d) ? ELF_GET(d, sh_size) + 1 : 1);
    std::vector<uint8_t> other(8);
    void *ro[ELFLIB_MAX_SECS];
    for (auto &p : ro)
        p = other.data();
    data_bases bases = {other.data(), copy.data(), ro, other.data()};
    VIMBO_RELO_DataRelo(&m, &bases);

    // The writer's symbol fix-up over a map that moves the first sections.
    elf_idx_map map[ELFLIB_MAX_SECS] = {};
    for (uint32_t i = 0; i < 8; i++)
        ELFLIB_SetIdxMap(map, i, (uint16_t)(i + 1), 8);
    ELFLIB_FixSymbols(&m, map);
    reader(&m);

    delete buf;
    return 0;
}
