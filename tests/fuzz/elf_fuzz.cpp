// Fuzz target: every step the conversion takes over an object file, run on
// an arbitrary image held in a buffer exactly as long as the input, so that
// the sanitizers see any access past it, then the whole conversion: plain,
// compiled for every target and from the scrambled form. Invariants the
// library promises are checked and trap when broken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/elf_encrypt.h"
#include "elf/elf_lib.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_insn.h"
#include "elf/vimbo_qel_file.h"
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
        uint32_t n, nsym;
        Elf64_Rel *r = ELFLIB_GetRelEntries(m, s, &n);
        Elf64_Sym *syms = r ? ELFLIB_GetSymTab(m, &nsym) : nullptr;
        for (uint32_t k = 0; r && k < n; k++) {
            touch(r + k, sizeof *r);
            uint64_t id = ELF64_R_SYM(ELF_GET(r + k, r_info));
            Elf64_Sym *sym = syms && id < nsym ? syms + id : nullptr;
            if (k == 0)
                CHECK(ELFLIB_GetRelSym(m, r) == sym);
            touch_str(ELFLIB_GetSymName(m, sym));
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

typedef std::vector<uint8_t> bytes;

// The conversion of an image into a container, in a buffer of its own
// length; false when it is refused.
static bool convert(const bytes &in, uint32_t arch, bytes *out)
{
    // the input in a block exactly its size, so that reads past it show
    uint8_t *copy = new uint8_t[in.size() ? in.size() : 1];
    if (!in.empty())
        memcpy(copy, in.data(), in.size());
    elf_mem m = {copy, in.size()};
    vbuf v = {};
    qel_opts o = {arch, 0x81, 0};
    int ret = VIMBO_QEL_ConvertBuf(&m, &v, &o);
    delete[] copy;
    if (ret != 0) {
        CHECK(ret < 0 && !v.buf && v.data_size == 0);
        return false;
    }
    CHECK(v.buf && v.data_offset == 0 && v.buf_size == v.data_size);
    out->assign(v.buf, v.buf + v.data_size);
    VBUF_Release(&v);
    return true;
}

// What every container promises: it is recognised as one, reader walks
// stay inside it, it names the target it was made for, and converting it
// again for that target gives it back unchanged.
static void check_container(const bytes &c, uint32_t arch)
{
    bytes img = c;
    elf_mem m = {img.data(), img.size()};
    CHECK(VIMBO_QEL_IsQelMem(&m));
    CHECK(VIMBO_QEL_GetJitArch(&m) == (int)arch);
    reader(&m);
    // Nothing in it refers to a section it does not have: every relocation
    // section applies to one of its sections, every symbol names one of its
    // sections or none.
    uint32_t shnum = ELFLIB_GetSecNum(&m);
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(&m, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(&m, SHT_REL, s))
        CHECK(ELFLIB_GetRelTarget(&m, s) != nullptr);
    uint32_t nsym;
    Elf64_Sym *syms = ELFLIB_GetSymTab(&m, &nsym);
    for (uint32_t i = 0; syms && i < nsym; i++) {
        uint16_t x = ELF_GET(syms + i, st_shndx);
        CHECK(x == SHN_UNDEF || x >= SHN_LORESERVE || x < shnum);
    }
    touch(VIMBO_QEL_GetDependsData(&m), VIMBO_QEL_GetDependsData(&m) ? VIMBO_QEL_GetDependsCount(&m) * 4ull : 0);
    bytes again;
    CHECK(convert(c, arch, &again));
    CHECK(again == c);
}

// The conversion of one image: plain, from the scrambled form, and
// compiled for the target pick chooses (inputs take turns at the three, so
// that each costs one compilation).
static void whole_conversion(const bytes &in, uint8_t pick)
{
    bytes plain;
    if (!convert(in, 0, &plain))
        return;
    check_container(plain, 0);

    // Stored scrambled, it converts to the same container.
    bytes scrambled = plain, back;
    elf_mem sm = {scrambled.data(), scrambled.size()};
    CHECK(ELFLIB_Encrypt(&sm) == 0);
    CHECK(convert(scrambled, 0, &back));
    CHECK(back == plain);

    // Compiled for a target; a compiled container is not compiled again for
    // another one.
    uint32_t arch = 1 + pick % 3;
    bytes native, other;
    if (!convert(plain, arch, &native))
        return;
    check_container(native, arch);
    CHECK(!convert(native, arch % 3 + 1, &other));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    whole_conversion(bytes(data, data + size), size ? data[size - 1] : 0);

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
