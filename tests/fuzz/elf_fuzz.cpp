// Fuzz target: every step the conversion takes over an object file, run on
// an arbitrary image held in a buffer exactly as long as the input, so that
// the sanitizers see any access past it, then the whole conversion: plain,
// compiled for every target and from the scrambled form. Invariants the
// library promises are checked and trap when broken.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <elf.h>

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

// ------------------------------------------------------------ layout check
// The container rules, read from the bytes as the ELF standard lays them
// out, without the library: what the module that loads a container relies
// on.

template <typename T> static T load(const bytes &b, uint64_t at)
{
    T v;
    CHECK(at <= b.size() && sizeof v <= b.size() - at);
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

struct lay_sec {
    Elf64_Shdr h;
    std::string name;
};

static bool lay_is_code(const Elf64_Shdr &h)
{
    return h.sh_type == SHT_PROGBITS && (h.sh_flags & SHF_EXECINSTR);
}

// .bss (NOBITS), .data and the .rodata sections (data: PROGBITS, not
// executable)
static bool lay_is_global_data(const lay_sec &s)
{
    bool data = s.h.sh_type == SHT_PROGBITS && !(s.h.sh_flags & SHF_EXECINSTR);
    return (s.h.sh_type == SHT_NOBITS && s.name == ".bss") || (data && s.name == ".data") ||
           (data && s.name.compare(0, 7, ".rodata") == 0);
}

// The helper ids of a BPF program image, as the helper list holds them:
// big-endian, each once, in the order of their first call.
static bytes lay_helper_list(const bytes &image)
{
    std::vector<uint32_t> ids;
    for (uint64_t at = 0; at + 8 <= image.size(); at += 8) {
        uint8_t code = image[at], src = image[at + 1] >> 4;
        if (code != 0x85 || src == 1)
            continue;
        uint32_t id = __builtin_bswap32(load<uint32_t>(image, at + 4));
        bool seen = false;
        for (uint32_t x : ids)
            seen = seen || x == id;
        if (!seen)
            ids.push_back(id);
    }
    bytes out(ids.size() * 4);
    if (!ids.empty())
        memcpy(out.data(), ids.data(), out.size());
    return out;
}

// The order of a container's sections, by kind: the string table, the
// other sections (for a compiled one the helper list among them), the code
// not named ".text", ".text", the data-initialisation program, (for a plain
// one) the helper list, the relocations left, the symbol table.
enum lay_rank { R_STRTAB, R_OTHER, R_DEPENDS_COMPILED, R_CODE, R_TEXT, R_INIT, R_DEPENDS, R_REL, R_SYMTAB };

static int lay_rank_of(const lay_sec &s, bool compiled)
{
    if (s.h.sh_type == SHT_STRTAB)
        return R_STRTAB;
    if (s.h.sh_type == SHT_SYMTAB)
        return R_SYMTAB;
    if (s.h.sh_type == SHT_REL)
        return R_REL;
    if (s.name == ".qel.depends")
        return compiled ? R_DEPENDS_COMPILED : R_DEPENDS;
    if (s.name == ".qel.data.init")
        return R_INIT;
    if (lay_is_code(s.h))
        return s.name == ".text" ? R_TEXT : R_CODE;
    return R_OTHER;
}

// Checks container c, made for target arch, and gives its helper list;
// depends is the helper list of the plain container a compiled one came
// from (its code is native, so the list cannot be worked out from it),
// NULL for a plain one.
static bytes layout_check(const bytes &c, uint32_t arch, const bytes *depends)
{
    static const uint16_t machines[4] = {247, 183, 62, 40};
    Elf64_Ehdr eh = load<Elf64_Ehdr>(c, 0);
    CHECK(memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
          eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_type == ET_REL);
    CHECK(eh.e_machine == machines[arch]);
    CHECK(eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum >= 5 && eh.e_shnum <= 128);
    // the header table ends the file
    CHECK(eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) == c.size());
    Elf64_Shdr null_h = load<Elf64_Shdr>(c, eh.e_shoff), zero = {};
    CHECK(memcmp(&null_h, &zero, sizeof zero) == 0);

    // the string table at section 1, every name inside it
    CHECK(eh.e_shstrndx == 1);
    Elf64_Shdr str = load<Elf64_Shdr>(c, eh.e_shoff + sizeof(Elf64_Shdr));
    CHECK(str.sh_type == SHT_STRTAB && str.sh_size > 0);
    auto name_at = [&](uint64_t off) {
        CHECK(off < str.sh_size);
        std::string n;
        for (uint64_t i = str.sh_offset + off; load<uint8_t>(c, i); i++) {
            CHECK(i + 1 < str.sh_offset + str.sh_size);
            n += (char)c[i];
        }
        return n;
    };

    // data back to back in header order from byte 64, NOBITS holding none
    std::vector<lay_sec> secs(eh.e_shnum);
    uint64_t at = sizeof(Elf64_Ehdr);
    for (uint32_t i = 1; i < eh.e_shnum; i++) {
        lay_sec &s = secs[i];
        s.h = load<Elf64_Shdr>(c, eh.e_shoff + (uint64_t)i * sizeof(Elf64_Shdr));
        s.name = name_at(s.h.sh_name);
        CHECK(s.h.sh_type != SHT_NULL && s.h.sh_type != SHT_RELA);
        CHECK(s.h.sh_offset == at);
        if (s.h.sh_type != SHT_NOBITS)
            at += s.h.sh_size;
    }
    CHECK(at == eh.e_shoff);

    // the section order, and one of each of the two added sections
    uint32_t last = eh.e_shnum - 1, depends_at = 0, init_at = 0;
    int rank = R_STRTAB;
    bool compiled = arch != 0;
    for (uint32_t i = 1; i <= last; i++) {
        int r = lay_rank_of(secs[i], compiled);
        CHECK(r >= rank);
        rank = r;
        CHECK((r == R_STRTAB) == (i == 1));
        CHECK((r == R_SYMTAB) == (i == last));
        if (secs[i].name == ".qel.depends") {
            CHECK(!depends_at);
            depends_at = i;
        }
        if (secs[i].name == ".qel.data.init") {
            CHECK(!init_at);
            init_at = i;
        }
        // plain code is whole BPF instructions
        if (!compiled && lay_is_code(secs[i].h))
            CHECK(secs[i].h.sh_size % 8 == 0);
    }
    CHECK(depends_at && init_at);

    // the helper list: PROGBITS, no flags, the helper ids of the code
    const Elf64_Shdr &dh = secs[depends_at].h;
    CHECK(dh.sh_type == SHT_PROGBITS && dh.sh_flags == 0 && dh.sh_size % 4 == 0);
    bytes listed(c.begin() + dh.sh_offset, c.begin() + dh.sh_offset + dh.sh_size);
    if (depends) {
        CHECK(listed == *depends);
    } else {
        bytes image;
        for (uint32_t i = 1; i <= last; i++)
            if (lay_is_code(secs[i].h))
                image.insert(image.end(), c.begin() + secs[i].h.sh_offset,
                             c.begin() + secs[i].h.sh_offset + secs[i].h.sh_size);
        CHECK(listed == lay_helper_list(image));
    }

    // the data-initialisation program: executable only; plain, records of
    // five instructions and an exit
    const Elf64_Shdr &ih = secs[init_at].h;
    CHECK(ih.sh_type == SHT_PROGBITS && ih.sh_flags == SHF_EXECINSTR);
    if (!compiled) {
        CHECK(ih.sh_size % 40 == 8);
        CHECK(load<uint64_t>(c, ih.sh_offset + ih.sh_size - 8) == 0x95);
    }

    // the symbol table: whole entries, every name inside the string table,
    // the program's symbol last
    const Elf64_Shdr &sh = secs[last].h;
    CHECK(sh.sh_size % sizeof(Elf64_Sym) == 0 && sh.sh_size >= sizeof(Elf64_Sym));
    uint64_t nsym = sh.sh_size / sizeof(Elf64_Sym);
    for (uint64_t k = 0; k < nsym; k++) {
        Elf64_Sym st = load<Elf64_Sym>(c, sh.sh_offset + k * sizeof(Elf64_Sym));
        name_at(st.st_name);
        CHECK(st.st_shndx == SHN_UNDEF || st.st_shndx >= SHN_LORESERVE || st.st_shndx < eh.e_shnum);
    }
    Elf64_Sym init = load<Elf64_Sym>(c, sh.sh_offset + (nsym - 1) * sizeof(Elf64_Sym));
    CHECK(init.st_name == secs[init_at].h.sh_name && init.st_info == ELF64_ST_INFO(STB_LOCAL, STT_FUNC));
    CHECK(init.st_shndx == init_at && init.st_value == 0);
    if (!compiled)
        CHECK(init.st_size == ih.sh_size);

    // the relocations left: whole entries for a section that is neither
    // code nor global data, each inside its target, tied to the symbols
    for (uint32_t i = 1; i <= last; i++) {
        const Elf64_Shdr &rh = secs[i].h;
        if (rh.sh_type != SHT_REL)
            continue;
        CHECK(rh.sh_link == last && rh.sh_info >= 1 && rh.sh_info < eh.e_shnum);
        CHECK(rh.sh_entsize == 16 && rh.sh_size % 16 == 0);
        const lay_sec &t = secs[rh.sh_info];
        CHECK(!lay_is_code(t.h) && !lay_is_global_data(t));
        for (uint64_t k = 0; k < rh.sh_size / 16; k++) {
            Elf64_Rel r = load<Elf64_Rel>(c, rh.sh_offset + 16 * k);
            if (r.r_info == 0)
                continue;
            // the 32-bit kinds patch 4 bytes, the others 8
            uint64_t field = ELF64_R_TYPE(r.r_info) == 3 || ELF64_R_TYPE(r.r_info) == 4 ? 4 : 8;
            CHECK(ELF64_R_SYM(r.r_info) < nsym);
            CHECK(r.r_offset <= t.h.sh_size && field <= t.h.sh_size - r.r_offset);
        }
    }
    return listed;
}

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

// What every container promises: it is laid out as the rules say, it is
// recognised as one, reader walks
// stay inside it, it names the target it was made for, and converting it
// again for that target gives it back unchanged.
static bytes check_container(const bytes &c, uint32_t arch, const bytes *depends)
{
    bytes listed = layout_check(c, arch, depends);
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
    return listed;
}

// The conversion of one image: plain, from the scrambled form, and
// compiled for the target pick chooses (inputs take turns at the three, so
// that each costs one compilation).
static void whole_conversion(const bytes &in, uint8_t pick)
{
    bytes plain;
    if (!convert(in, 0, &plain))
        return;
    bytes depends = check_container(plain, 0, nullptr);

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
    // with the helper list of the code it was compiled from
    check_container(native, arch, &depends);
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
