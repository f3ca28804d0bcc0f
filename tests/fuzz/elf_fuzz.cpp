// Fuzz target: every step the conversion takes over an object file, run on
// an arbitrary image held in a buffer exactly as long as the input, so that
// the sanitizers see any access past it, then the whole conversion: plain,
// compiled for every target and from the scrambled form. Invariants the
// library promises are checked and trap when broken.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
#include "elf/vimbo_qel_rules.h"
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
// The container rules have one home, which the conversion's container check
// uses too (VIMBO_QEL_CheckRules: read from the bytes as the ELF standard
// lays them out, without the reader). Here, besides them, what a container
// must show of the object it came from, read the same way.

template <typename T> static T load(const bytes &b, uint64_t at)
{
    T v;
    CHECK(at <= b.size() && sizeof v <= b.size() - at);
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// A value of an image that may be anything: false when it is not inside.
template <typename T> static bool peek(const bytes &b, uint64_t at, T *v)
{
    if (at > b.size() || sizeof *v > b.size() - at)
        return false;
    memcpy(v, b.data() + at, sizeof *v);
    return true;
}

struct lay_sec {
    Elf64_Shdr h;
    std::string name;
    bool inside;  // its data lie inside the file (an empty section's always do)
};

// The sections of an image, named through e_shstrndx; empty when the
// header table is not inside the file.
static std::vector<lay_sec> lay_secs(const bytes &b)
{
    Elf64_Ehdr eh;
    std::vector<lay_sec> secs;
    if (!peek(b, 0, &eh) || eh.e_shentsize != sizeof(Elf64_Shdr))
        return secs;
    secs.resize(eh.e_shnum);
    for (uint32_t i = 0; i < eh.e_shnum; i++)
        if (!peek(b, eh.e_shoff + (uint64_t)i * sizeof(Elf64_Shdr), &secs[i].h))
            return {};
    Elf64_Shdr str = eh.e_shstrndx < secs.size() ? secs[eh.e_shstrndx].h : Elf64_Shdr{};
    for (lay_sec &s : secs) {
        s.inside = s.h.sh_size == 0 || (s.h.sh_offset <= b.size() && s.h.sh_size <= b.size() - s.h.sh_offset);
        uint8_t ch;
        for (uint64_t i = s.h.sh_name; i < str.sh_size && peek(b, str.sh_offset + i, &ch) && ch; i++)
            s.name += (char)ch;
    }
    return secs;
}

static bool lay_is_code(const Elf64_Shdr &h)
{
    return h.sh_type == SHT_PROGBITS && (h.sh_flags & SHF_EXECINSTR);
}

// Sections the conversion drops unread by their names.
static bool lay_dropped(const std::string &name)
{
    for (const char *p : {".debug", ".rel.debug", ".BTF", ".rel.BTF", ".llvm"})
        if (name.compare(0, strlen(p), p) == 0)
            return true;
    return false;
}

// Code sections of the names that hold called functions, not programs.
static bool lay_text_like(const std::string &name)
{
    return name == ".text" || name.compare(0, 6, ".text.") == 0;
}

enum lay_which { LAY_ALL, LAY_PROGRAMS, LAY_TEXT };

// The object's code sections of the kind asked for hold an instruction that
// is not an exit.
static bool lay_has_live_code(const bytes &b, const std::vector<lay_sec> &secs, bool container,
                              lay_which which = LAY_ALL)
{
    for (const lay_sec &s : secs) {
        if (!lay_is_code(s.h) || !s.inside || lay_dropped(s.name) || (container && s.name == ".qel.data.init"))
            continue;
        if ((which == LAY_PROGRAMS && lay_text_like(s.name)) || (which == LAY_TEXT && !lay_text_like(s.name)))
            continue;
        for (uint64_t at = 0; at + 8 <= s.h.sh_size; at += 8)
            if (b[s.h.sh_offset + at] != 0x95)
                return true;
    }
    return false;
}

// The object has a code section that is no .text-like one.
static bool lay_has_program_section(const std::vector<lay_sec> &secs)
{
    for (const lay_sec &s : secs)
        if (lay_is_code(s.h) && s.inside && !lay_dropped(s.name) && !lay_text_like(s.name))
            return true;
    return false;
}

// What a container must show of the object it was converted from: code
// when the object had some (a program no removal empties), and relocations
// of code only where they can apply: on an instruction, not inside a 64-bit
// load, of the kind of a 64-bit load (1) or a call (10).
static void object_check(const bytes &in, const bytes &plain)
{
    std::vector<lay_sec> secs = lay_secs(in);
    CHECK(!secs.empty());
    // A program's own code is never removed; functions of .text only when
    // nothing calls them, and an object of .text alone is refused.
    bool must_live = lay_has_live_code(in, secs, false, LAY_PROGRAMS) ||
                     (!lay_has_program_section(secs) && lay_has_live_code(in, secs, false, LAY_TEXT));
    CHECK(!must_live || lay_has_live_code(plain, lay_secs(plain), true));
    for (const lay_sec &r : secs) {
        if (r.h.sh_type != SHT_REL || lay_dropped(r.name) || r.h.sh_info >= secs.size())
            continue;
        const lay_sec &t = secs[r.h.sh_info];
        if (!lay_is_code(t.h) || lay_dropped(t.name) || r.h.sh_info == 0)
            continue;
        CHECK(r.inside && t.inside);
        std::vector<bool> second(t.h.sh_size / 8 + 1, false);
        for (uint64_t k = 0; k + 1 < second.size(); k++)
            second[k + 1] = !second[k] && in[t.h.sh_offset + 8 * k] == 0x18;
        for (uint64_t k = 0; k < r.h.sh_size / 16; k++) {
            Elf64_Rel e = load<Elf64_Rel>(in, r.h.sh_offset + 16 * k);
            if (e.r_info == 0)
                continue;
            uint32_t type = (uint32_t)ELF64_R_TYPE(e.r_info);
            CHECK(type == 1 || type == 10);
            CHECK(e.r_offset % 8 == 0 && e.r_offset < t.h.sh_size && t.h.sh_size - e.r_offset >= 8);
            CHECK(!second[e.r_offset / 8]);
        }
    }
}

// Checks container c, made for target arch with the options the fuzzer
// uses, and gives its helper list; depends is the helper list of the plain
// container a compiled one came from (its code is native, so the rules
// cannot work the list out from it), NULL for a plain one.
static bytes layout_check(const bytes &c, uint32_t arch, const bytes *depends)
{
    static const uint16_t machines[4] = {247, 183, 62, 40};
    bytes img = c;
    elf_mem m = {img.data(), img.size()};
    if (VIMBO_QEL_CheckRules(&m) != 0) {
        // a container the conversion wrote breaks the rules: say which
        fprintf(stderr, "container rules: %s\n", ErrCode_GetInfo());
        __builtin_trap();
    }
    CHECK(img == c);
    CHECK(load<uint16_t>(c, offsetof(Elf64_Ehdr, e_machine)) == machines[arch]);
    std::vector<lay_sec> secs = lay_secs(c);
    bytes listed;
    bool text = false;
    for (const lay_sec &s : secs) {
        if (s.name == ".qel.depends")
            listed.assign(c.begin() + s.h.sh_offset, c.begin() + s.h.sh_offset + s.h.sh_size);
        // not in input order: ".text" after the other code
        if (lay_is_code(s.h) && s.name != ".qel.data.init")
            CHECK(!text || s.name == ".text");
        text = text || (lay_is_code(s.h) && s.name == ".text");
    }
    if (depends)
        CHECK(listed == *depends);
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

// ------------------------------------------------------------ loads
// A plain container whose loads name what the relocation never writes is
// refused, on target 0 and on a compiled one: the first load of a map, of
// global data and of a function in its code (the data-initialisation
// program's aside), each pushed past what it may name, and the first
// function pointer of the data-initialisation program moved off its
// function's start.

// The section of global-data id id: 0 .bss, 1 .data, 2 + k the k-th
// read-only-data section; -1 when there is none.
static int lay_data_sec(const std::vector<lay_sec> &secs, int64_t id)
{
    int64_t k = 2;
    for (size_t i = 1; i < secs.size(); i++) {
        const lay_sec &s = secs[i];
        bool data_like = s.h.sh_type == SHT_PROGBITS && !(s.h.sh_flags & SHF_EXECINSTR);
        if ((id == 0 && s.h.sh_type == SHT_NOBITS && s.name == ".bss") || (id == 1 && data_like && s.name == ".data"))
            return (int)i;
        if (data_like && s.name.compare(0, 7, ".rodata") == 0 && k++ == id)
            return (int)i;
    }
    return -1;
}

static void refused_everywhere(const bytes &c, uint8_t pick)
{
    bytes out;
    CHECK(!convert(c, 0, &out));
    CHECK(!convert(c, 1 + pick % 3, &out));
}

static void broken_loads_refused(const bytes &plain, uint8_t pick)
{
    std::vector<lay_sec> secs = lay_secs(plain);
    CHECK(!secs.empty());
    // where each code section starts in the image, and where functions do
    std::vector<uint64_t> at(secs.size(), UINT64_MAX);
    uint64_t image = 0;
    for (size_t i = 1; i < secs.size(); i++)
        if (lay_is_code(secs[i].h)) {
            at[i] = image;
            image += secs[i].h.sh_size;
        }
    std::vector<std::pair<uint64_t, uint64_t>> funcs;  // image offset, size
    const Elf64_Shdr &tab = secs.back().h;
    for (uint64_t k = 0; tab.sh_type == SHT_SYMTAB && k < tab.sh_size / sizeof(Elf64_Sym); k++) {
        Elf64_Sym st = load<Elf64_Sym>(plain, tab.sh_offset + k * sizeof(Elf64_Sym));
        if (ELF64_ST_TYPE(st.st_info) == STT_FUNC && st.st_shndx < secs.size() && at[st.st_shndx] != UINT64_MAX)
            funcs.push_back({at[st.st_shndx] + st.st_value, st.st_size});
    }
    auto starts = [&](uint64_t off) {
        for (const auto &f : funcs)
            if (f.first == off)
                return true;
        return false;
    };
    // a place inside a function that no function starts at, or UINT64_MAX
    auto inside = [&](uint64_t off) {
        for (const auto &f : funcs)
            if (f.first == off && f.second >= 16 && !starts(off + 8))
                return off + 8;
        return UINT64_MAX;
    };
    bool done[5] = {};
    for (size_t i = 1; i < secs.size(); i++) {
        const lay_sec &s = secs[i];
        if (!lay_is_code(s.h) || s.name == ".qel.data.init")
            continue;
        for (uint64_t k = 0; k + 16 <= s.h.sh_size; k += 8) {
            uint64_t lo = s.h.sh_offset + k;
            if (plain[lo] != 0x18)
                continue;
            uint8_t src = plain[lo + 1] >> 4;
            int32_t imm = load<int32_t>(plain, lo + 4);
            k += 8;
            if ((src != 1 && src != 2 && src != 4) || done[src])
                continue;
            done[src] = true;
            // the container with the 32-bit word at where set to v
            auto set = [&](uint64_t where, int64_t v) {
                bytes m = plain;
                int32_t w = (int32_t)v;
                memcpy(m.data() + where, &w, sizeof w);
                refused_everywhere(m, pick);
            };
            if (src == 1)
                set(lo + 4, INT32_MAX);
            if (src == 2) {
                set(lo + 4, INT32_MAX);
                int sec = lay_data_sec(secs, imm);
                if (sec > 0 && secs[sec].h.sh_size < UINT32_MAX)
                    set(lo + 12, (int64_t)secs[sec].h.sh_size + 1);
            }
            if (src == 4) {
                if (image <= INT32_MAX)
                    set(lo + 4, (int64_t)image);
                if (imm >= 0 && inside((uint64_t)imm) != UINT64_MAX)
                    set(lo + 4, (int64_t)inside((uint64_t)imm));
            }
        }
    }
    // the first function pointer of the data-initialisation program
    for (const lay_sec &s : secs) {
        if (s.name != ".qel.data.init")
            continue;
        for (uint64_t r = 0; r + 40 <= s.h.sh_size; r += 40) {
            uint64_t rec = s.h.sh_offset + r;
            if ((plain[rec + 17] >> 4) != 4)
                continue;
            uint64_t to = load<uint32_t>(plain, rec + 20), moved = inside(to);
            if (moved != UINT64_MAX) {
                bytes m = plain;
                uint32_t w = (uint32_t)moved;
                memcpy(m.data() + rec + 20, &w, sizeof w);
                refused_everywhere(m, pick);
            }
            break;
        }
    }
}

// The conversion of one image: plain, from the scrambled form, and
// compiled for the target pick chooses (inputs take turns at the three, so
// that each costs one compilation).
static void whole_conversion(const bytes &in, uint8_t pick)
{
    bytes plain, other;
    if (!convert(in, 0, &plain))
        return;
    // a compiled container is handed on as it is, and not compiled again
    // for another target
    bytes copy = plain;
    elf_mem cm = {copy.data(), copy.size()};
    uint32_t made = (uint32_t)VIMBO_QEL_GetJitArch(&cm);
    if (made != 0) {
        check_container(plain, made, nullptr);
        CHECK(!convert(plain, made % 3 + 1, &other));
        return;
    }
    bytes depends = check_container(plain, 0, nullptr);
    broken_loads_refused(plain, pick);
    // an object, descrambled as the conversion reads it
    bytes object = in;
    elf_mem om = {object.data(), object.size()};
    if (!VIMBO_QEL_IsQelMem(&om))
        object_check(object, plain);

    // Stored scrambled, it converts to the same container.
    bytes scrambled = plain, back;
    elf_mem sm = {scrambled.data(), scrambled.size()};
    CHECK(ELFLIB_Encrypt(&sm) == 0);
    CHECK(convert(scrambled, 0, &back));
    CHECK(back == plain);

    // Compiled for a target; a compiled container is not compiled again for
    // another one.
    uint32_t arch = 1 + pick % 3;
    bytes native;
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
