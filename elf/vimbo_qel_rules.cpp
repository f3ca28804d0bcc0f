// The rules of a qel container; see vimbo_qel_rules.h.
#include "elf/vimbo_qel_rules.h"

#include <elf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_qel_rules";

#define RULES_MAX_SECS 128      // the null header included
#define RULES_MAX_DEPENDS 1024  // ids a helper list holds
#define RULES_REC 40            // a data-initialisation record: five instructions
#define RULES_INSN 8

static const uint16_t rules_machines[4] = {247, 183, 62, 40};  // plain, AArch64, x86-64, 32-bit ARM

struct rules_sec {
    Elf64_Shdr h;
    std::string name;
};

struct rules_img {
    const uint8_t *b;
    uint64_t len;
    Elf64_Ehdr eh;
    bool compiled;
    std::vector<rules_sec> secs;  // every header, the null one at 0
    uint32_t depends, init;       // their indices
};

// Records the broken rule; always -1.
static int __attribute__((format(printf, 2, 3))) _rules_fail(uint32_t line, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    int n = snprintf(msg, sizeof msg, "Container: ");
    vsnprintf(msg + n, sizeof msg - (size_t)n, fmt, ap);
    va_end(ap);
    ErrCode_Set(ZQ_ERR_FAIL, msg, ZQ_MOD, "VIMBO_QEL_CheckRules", line);
    return ZQ_ERR_FAIL;
}
#define RULE_FAIL(...) _rules_fail(__LINE__, __VA_ARGS__)

static bool _rules_get(const rules_img *c, uint64_t at, void *v, uint64_t n)
{
    if (at > c->len || n > c->len - at)
        return false;
    memcpy(v, c->b + at, (size_t)n);
    return true;
}

static bool _rules_is_code(const Elf64_Shdr &h)
{
    return h.sh_type == SHT_PROGBITS && (h.sh_flags & SHF_EXECINSTR);
}

static bool _rules_is_data_like(const Elf64_Shdr &h)
{
    return h.sh_type == SHT_PROGBITS && !(h.sh_flags & SHF_EXECINSTR);
}

static bool _rules_is_rodata(const rules_sec &s)
{
    return _rules_is_data_like(s.h) && s.name.compare(0, 7, ".rodata") == 0;
}

static bool _rules_is_global_data(const rules_sec &s)
{
    return (s.h.sh_type == SHT_NOBITS && s.name == ".bss") || (_rules_is_data_like(s.h) && s.name == ".data") ||
           _rules_is_rodata(s);
}

// ------------------------------------------------------------ headers

// The ELF header, the header table ending the file and its null header 0.
static int _rules_header(rules_img *c)
{
    if (!_rules_get(c, 0, &c->eh, sizeof c->eh))
        return RULE_FAIL("%llu bytes, shorter than an ELF header", (unsigned long long)c->len);
    const Elf64_Ehdr &eh = c->eh;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL)
        return RULE_FAIL("not an ELF-64 little-endian relocatable file");
    int arch = -1;
    for (int a = 0; a < 4; a++)
        if (eh.e_machine == rules_machines[a])
            arch = a;
    if (arch < 0)
        return RULE_FAIL("e_machine %u is neither BPF nor a target's", (unsigned)eh.e_machine);
    c->compiled = arch != 0;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum < 5 || eh.e_shnum > RULES_MAX_SECS)
        return RULE_FAIL("%u section headers of %u bytes, not 5 to %u of %zu", (unsigned)eh.e_shnum,
                         (unsigned)eh.e_shentsize, (unsigned)RULES_MAX_SECS, sizeof(Elf64_Shdr));
    uint64_t table = (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr);
    if (eh.e_shoff > c->len || table > c->len - eh.e_shoff)
        return RULE_FAIL("the section header table lies outside the file");
    if (eh.e_shoff + table != c->len)
        return RULE_FAIL("%llu bytes after the section header table, which ends the file",
                         (unsigned long long)(c->len - eh.e_shoff - table));
    c->secs.resize(eh.e_shnum);
    for (uint32_t i = 0; i < eh.e_shnum; i++)
        _rules_get(c, eh.e_shoff + (uint64_t)i * sizeof(Elf64_Shdr), &c->secs[i].h, sizeof(Elf64_Shdr));
    static const Elf64_Shdr null_shdr = {};
    if (memcmp(&c->secs[0].h, &null_shdr, sizeof null_shdr) != 0)
        return RULE_FAIL("section header 0 is not the null header");
    return 0;
}

// The string table at section 1, ending in a zero, every name inside it.
static int _rules_names(rules_img *c)
{
    if (c->eh.e_shstrndx != 1)
        return RULE_FAIL("string table is section %u, not 1", (unsigned)c->eh.e_shstrndx);
    const Elf64_Shdr &str = c->secs[1].h;
    uint8_t last = 1;
    if (str.sh_type != SHT_STRTAB || str.sh_size == 0 || str.sh_offset > c->len ||
        str.sh_size > c->len - str.sh_offset || (_rules_get(c, str.sh_offset + str.sh_size - 1, &last, 1), last))
        return RULE_FAIL("section 1 is not a string table inside the file ending in a zero");
    for (uint32_t i = 1; i < c->secs.size(); i++) {
        rules_sec &s = c->secs[i];
        if (s.h.sh_name >= str.sh_size)
            return RULE_FAIL("section %u: its name lies outside the string table", (unsigned)i);
        s.name = (const char *)c->b + str.sh_offset + s.h.sh_name;
    }
    return 0;
}

// The data back to back from the end of the ELF header up to the header
// table, in header order.
static int _rules_data(const rules_img *c)
{
    uint64_t at = sizeof(Elf64_Ehdr);
    for (uint32_t i = 1; i < c->secs.size(); i++) {
        const rules_sec &s = c->secs[i];
        if (s.h.sh_type == SHT_NULL || s.h.sh_type == SHT_RELA)
            return RULE_FAIL("section %u (%s) of type %u, which no step writes", (unsigned)i, s.name.c_str(),
                             (unsigned)s.h.sh_type);
        if (s.h.sh_offset != at)
            return RULE_FAIL("section %u (%s) at offset %llu, not %llu: the data are not back to back", (unsigned)i,
                             s.name.c_str(), (unsigned long long)s.h.sh_offset, (unsigned long long)at);
        if (s.h.sh_type != SHT_NOBITS) {
            if (s.h.sh_size > c->eh.e_shoff - at)
                return RULE_FAIL("section %u (%s) reaches past the data into the header table", (unsigned)i,
                                 s.name.c_str());
            at += s.h.sh_size;
        }
    }
    if (at != c->eh.e_shoff)
        return RULE_FAIL("%llu bytes between the data and the section header table",
                         (unsigned long long)(c->eh.e_shoff - at));
    return 0;
}

// ------------------------------------------------------------ order

// The order of the sections by kind, as the steps write them. Code
// sections come in either order of ".text" and the others (the file reader
// keeps the input order).
enum rules_rank { R_STRTAB, R_OTHER, R_DEPENDS_COMPILED, R_CODE, R_INIT, R_DEPENDS, R_REL, R_SYMTAB };

static int _rules_rank(const rules_img *c, const rules_sec &s)
{
    if (s.h.sh_type == SHT_STRTAB)
        return R_STRTAB;
    if (s.h.sh_type == SHT_SYMTAB)
        return R_SYMTAB;
    if (s.h.sh_type == SHT_REL)
        return R_REL;
    if (s.name == ".qel.depends")
        return c->compiled ? R_DEPENDS_COMPILED : R_DEPENDS;
    if (s.name == ".qel.data.init")
        return R_INIT;
    return _rules_is_code(s.h) ? R_CODE : R_OTHER;
}

static int _rules_order(rules_img *c)
{
    uint32_t n = (uint32_t)c->secs.size(), depends = 0, init = 0, data = 0, bss = 0;
    int rank = R_STRTAB;
    for (uint32_t i = 1; i < n; i++) {
        const rules_sec &s = c->secs[i];
        int r = _rules_rank(c, s);
        if (r == R_STRTAB && i != 1)
            return RULE_FAIL("a second string table, section %u", (unsigned)i);
        if ((r == R_SYMTAB) != (i == n - 1))
            return RULE_FAIL("the symbol table is not the last section");
        if (r < rank)
            return RULE_FAIL("section %u (%s) out of the order the conversion writes", (unsigned)i, s.name.c_str());
        rank = r;
        if (s.name == ".qel.depends")
            depends = depends ? UINT32_MAX : i;
        if (s.name == ".qel.data.init")
            init = init ? UINT32_MAX : i;
        if (_rules_is_global_data(s) && s.name == ".data")
            data++;
        if (_rules_is_global_data(s) && s.name == ".bss")
            bss++;
    }
    if (!depends || !init || depends == UINT32_MAX || init == UINT32_MAX)
        return RULE_FAIL("not one section .qel.depends and one .qel.data.init");
    if (data > 1 || bss > 1)
        return RULE_FAIL("%u sections %s share one global-data id", (unsigned)(data > 1 ? data : bss),
                         data > 1 ? ".data" : ".bss");
    c->depends = depends;
    c->init = init;
    return 0;
}

// ------------------------------------------------------------ code

struct rules_insn {
    uint8_t code, regs;
    int16_t off;
    int32_t imm;
};

static rules_insn _rules_insn(const rules_img *c, uint64_t at)
{
    rules_insn i = {};
    _rules_get(c, at, &i, sizeof i);
    return i;
}

// A function of the plain code: its first instruction in the image and
// its length in instructions.
struct rules_func {
    uint64_t first, count;
    std::string name;
};

// The program image: every code section back to back in header order,
// with where each instruction stands.
struct rules_image {
    std::vector<uint64_t> file_at;  // the file offset of each instruction
    std::vector<bool> second;       // the second slot of a 64-bit load
    std::vector<bool> func_start;   // a function's first instruction
    std::vector<bool> func_inside;  // an instruction of a function after its first
    std::vector<rules_func> funcs;  // by first instruction
    uint32_t maps;                  // the maps section, 0 when there is none
    uint64_t map_count;             // the symbols that name its maps
};

static int _rules_image(const rules_img *c, rules_image *img, std::vector<uint64_t> *sec_at)
{
    sec_at->assign(c->secs.size(), UINT64_MAX);
    for (uint32_t i = 1; i < c->secs.size(); i++) {
        const rules_sec &s = c->secs[i];
        if (!_rules_is_code(s.h))
            continue;
        if (s.h.sh_size % RULES_INSN != 0)
            return RULE_FAIL("code section %u (%s) of %llu bytes is not whole instructions", (unsigned)i,
                             s.name.c_str(), (unsigned long long)s.h.sh_size);
        (*sec_at)[i] = img->file_at.size();
        bool second = false;
        for (uint64_t at = 0; at < s.h.sh_size; at += RULES_INSN) {
            img->file_at.push_back(s.h.sh_offset + at);
            img->second.push_back(second);
            second = !second && _rules_insn(c, s.h.sh_offset + at).code == 0x18;
        }
    }
    img->func_start.assign(img->file_at.size(), false);
    img->func_inside.assign(img->file_at.size(), false);
    return 0;
}

// The maps section: the first of the names "maps", ".maps" and ".qel.maps"
// that a section has, as the relocation takes it; 0 when none has.
static uint32_t _rules_maps_sec(const rules_img *c)
{
    for (const char *name : {"maps", ".maps", ".qel.maps"})
        for (uint32_t i = 1; i < c->secs.size(); i++)
            if (c->secs[i].name == name)
                return i;
    return 0;
}

// The symbol table: whole entries, names inside the string table, sections
// the container has, the data-initialisation program's symbol last; the
// maps that the maps section holds and, for plain code, where the
// functions lie in the image.
static int _rules_symbols(const rules_img *c, rules_image *img, const std::vector<uint64_t> &sec_at)
{
    const Elf64_Shdr &sh = c->secs.back().h;
    if (sh.sh_size % sizeof(Elf64_Sym) != 0 || sh.sh_size < sizeof(Elf64_Sym))
        return RULE_FAIL("symbol table of %llu bytes is not whole entries of %zu", (unsigned long long)sh.sh_size,
                         sizeof(Elf64_Sym));
    uint64_t nsym = sh.sh_size / sizeof(Elf64_Sym);
    img->maps = _rules_maps_sec(c);
    img->map_count = 0;
    Elf64_Sym st = {};
    for (uint64_t k = 0; k < nsym; k++) {
        _rules_get(c, sh.sh_offset + k * sizeof(Elf64_Sym), &st, sizeof st);
        if (st.st_name >= c->secs[1].h.sh_size)
            return RULE_FAIL("symbol %llu: its name lies outside the string table", (unsigned long long)k);
        if (st.st_shndx != SHN_UNDEF && st.st_shndx < SHN_LORESERVE && st.st_shndx >= c->secs.size())
            return RULE_FAIL("symbol %llu names no section (%u)", (unsigned long long)k, (unsigned)st.st_shndx);
        if (img->maps && st.st_shndx == img->maps && ELF64_ST_TYPE(st.st_info) != STT_SECTION)
            img->map_count++;
        if (ELF64_ST_TYPE(st.st_info) != STT_FUNC || st.st_shndx >= c->secs.size() ||
            sec_at[st.st_shndx] == UINT64_MAX || st.st_value % RULES_INSN != 0 ||
            st.st_value >= c->secs[st.st_shndx].h.sh_size)
            continue;
        uint64_t first = sec_at[st.st_shndx] + st.st_value / RULES_INSN;
        uint64_t size = std::min<uint64_t>(st.st_size, c->secs[st.st_shndx].h.sh_size - st.st_value);
        img->func_start[first] = true;
        for (uint64_t k = 1; k < size / RULES_INSN; k++)
            img->func_inside[first + k] = true;
        img->funcs.push_back({first, size / RULES_INSN, (const char *)c->b + c->secs[1].h.sh_offset + st.st_name});
    }
    std::stable_sort(img->funcs.begin(), img->funcs.end(),
                     [](const rules_func &a, const rules_func &b) { return a.first < b.first; });
    // st is the last symbol
    const char *name = (const char *)c->b + c->secs[1].h.sh_offset + st.st_name;
    if (strcmp(name, ".qel.data.init") != 0 || st.st_shndx != c->init ||
        st.st_info != ELF64_ST_INFO(STB_LOCAL, STT_FUNC) || st.st_value != 0 ||
        (!c->compiled && st.st_size != c->secs[c->init].h.sh_size))
        return RULE_FAIL("the last symbol is not the data-initialisation program's");
    return 0;
}

// A function that instruction k of the image lies in (after its first
// instruction, when inside), or NULL.
static const rules_func *_rules_func_at(const rules_image &img, uint64_t k, bool inside)
{
    auto it = std::upper_bound(img.funcs.begin(), img.funcs.end(), k,
                               [](uint64_t v, const rules_func &f) { return v < f.first; });
    while (it != img.funcs.begin()) {
        --it;
        if (k - it->first < it->count && (!inside || it->first != k))
            return &*it;
    }
    return nullptr;
}

// Instruction k of the image as a function and the byte offset in it, else
// as its section and the offset.
static std::string _rules_place(const rules_img *c, const rules_image &img, const std::vector<uint64_t> &sec_at,
                                uint64_t k)
{
    const rules_func *f = _rules_func_at(img, k, false);
    if (f)
        return f->name + "+" + std::to_string((k - f->first) * RULES_INSN);
    for (uint32_t i = 1; i < c->secs.size(); i++)
        if (sec_at[i] != UINT64_MAX && k >= sec_at[i] && k - sec_at[i] < c->secs[i].h.sh_size / RULES_INSN)
            return c->secs[i].name + "+" + std::to_string((k - sec_at[i]) * RULES_INSN);
    return "instruction " + std::to_string(k);
}

// Plain code: every call of a function lands on an instruction of the
// code, on the first instruction of a function or on code of none, never
// inside a function or a 64-bit load.
static int _rules_calls(const rules_img *c, const rules_image &img)
{
    int64_t n = (int64_t)img.file_at.size();
    for (int64_t k = 0; k < n; k++) {
        rules_insn i = _rules_insn(c, img.file_at[k]);
        if (img.second[k] || i.code != 0x85 || (i.regs >> 4) != 1)
            continue;
        int64_t t = k + (int64_t)i.imm + 1;
        if (t < 0 || t >= n)
            return RULE_FAIL("the call at instruction %lld lands outside the code", (long long)k);
        if (img.second[t])
            return RULE_FAIL("the call at instruction %lld lands inside the 64-bit load at %lld", (long long)k,
                             (long long)t - 1);
        if (img.func_inside[t] && !img.func_start[t])
            return RULE_FAIL("the call at instruction %lld lands at %lld, inside a function and not on its first "
                             "instruction",
                             (long long)k, (long long)t);
    }
    return 0;
}

// ------------------------------------------------------------ helper list

// The helper ids the plain code calls, big-endian, each once, in the order
// of their first call.
static std::vector<uint32_t> _rules_helpers(const rules_img *c, const rules_image &img)
{
    std::vector<uint32_t> ids;
    for (size_t k = 0; k < img.file_at.size(); k++) {
        rules_insn i = _rules_insn(c, img.file_at[k]);
        if (img.second[k] || i.code != 0x85 || (i.regs >> 4) == 1)
            continue;
        uint32_t id = __builtin_bswap32((uint32_t)i.imm);
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

static int _rules_depends(const rules_img *c, const rules_image &img)
{
    const Elf64_Shdr &h = c->secs[c->depends].h;
    if (h.sh_type != SHT_PROGBITS || h.sh_flags != 0 || h.sh_size % 4 != 0)
        return RULE_FAIL(".qel.depends (type %u, flags 0x%llx, %llu bytes) is not a helper list", (unsigned)h.sh_type,
                         (unsigned long long)h.sh_flags, (unsigned long long)h.sh_size);
    std::vector<uint32_t> listed(h.sh_size / 4);
    if (!listed.empty())
        memcpy(listed.data(), c->b + h.sh_offset, (size_t)h.sh_size);
    if (listed.size() > RULES_MAX_DEPENDS)
        return RULE_FAIL(".qel.depends lists %zu helpers, more than %u", listed.size(), (unsigned)RULES_MAX_DEPENDS);
    for (size_t k = 0; k < listed.size(); k++)
        if (std::find(listed.begin(), listed.begin() + (long)k, listed[k]) != listed.begin() + (long)k)
            return RULE_FAIL(".qel.depends lists helper %u twice", (unsigned)__builtin_bswap32(listed[k]));
    if (c->compiled)
        return 0;
    std::vector<uint32_t> called = _rules_helpers(c, img);
    if (listed == called)
        return 0;
    for (size_t k = 0; k < std::max(listed.size(), called.size()); k++) {
        if (k < listed.size() && k < called.size() && listed[k] == called[k])
            continue;
        if (k >= called.size())
            return RULE_FAIL(".qel.depends lists helper %u, which the code does not call",
                             (unsigned)__builtin_bswap32(listed[k]));
        return RULE_FAIL(".qel.depends lists %zu helpers, not the %zu the code calls (helper %u at %zu)",
                         listed.size(), called.size(), (unsigned)__builtin_bswap32(called[k]), k);
    }
    return 0;
}

// ------------------------------------------------------------ data initialisation

// The section of global-data id id: 0 ".bss", 1 ".data", 2 + k the k-th
// read-only-data section; 0 when there is none.
static uint32_t _rules_data_sec(const rules_img *c, int64_t id)
{
    int64_t k = 2;
    for (uint32_t i = 1; i < c->secs.size(); i++) {
        const rules_sec &s = c->secs[i];
        if (!_rules_is_global_data(s))
            continue;
        if ((id == 0 && s.name == ".bss") || (id == 1 && s.name == ".data"))
            return i;
        if (_rules_is_rodata(s) && k++ == id)
            return i;
    }
    return 0;
}

static bool _rules_second_half(const rules_insn &i)
{
    return i.code == 0 && i.regs == 0 && i.off == 0;
}

// Plain: whole records of five instructions, each storing the address of
// its target into its pointer, then the exit. The pointer lies inside its
// section, the target at most one past the end of its own or on an
// instruction of ".text".
static int _rules_data_init(const rules_img *c, const rules_image &img, const std::vector<uint64_t> &sec_at)
{
    const Elf64_Shdr &h = c->secs[c->init].h;
    if (h.sh_type != SHT_PROGBITS || h.sh_flags != SHF_EXECINSTR)
        return RULE_FAIL(".qel.data.init (type %u, flags 0x%llx) is not the executable section of the "
                         "data-initialisation program",
                         (unsigned)h.sh_type, (unsigned long long)h.sh_flags);
    if (c->compiled)
        return 0;
    if (h.sh_size % RULES_REC != RULES_INSN)
        return RULE_FAIL(".qel.data.init of %llu bytes is not whole records and the exit",
                         (unsigned long long)h.sh_size);
    rules_insn exit = _rules_insn(c, h.sh_offset + h.sh_size - RULES_INSN);
    if (exit.code != 0x95 || exit.regs || exit.off || exit.imm)
        return RULE_FAIL(".qel.data.init does not end in its exit");
    uint32_t text = 0;
    for (uint32_t i = 1; i < c->secs.size(); i++)
        if (!text && c->secs[i].name == ".text" && _rules_is_code(c->secs[i].h))
            text = i;
    for (uint64_t r = 0; r < h.sh_size / RULES_REC; r++) {
        rules_insn i[5];
        for (int k = 0; k < 5; k++)
            i[k] = _rules_insn(c, h.sh_offset + r * RULES_REC + (uint64_t)k * RULES_INSN);
        uint8_t src = i[2].regs >> 4;
        if (i[0].code != 0x18 || i[0].regs != 0x21 || i[0].off || !_rules_second_half(i[1]) || i[2].code != 0x18 ||
            (i[2].regs & 0xf) != 2 || (src != 2 && src != 4) || i[2].off || !_rules_second_half(i[3]) ||
            i[4].code != 0x7b || i[4].regs != 0x21 || i[4].off || i[4].imm)
            return RULE_FAIL("data-initialisation record %llu is not one the conversion writes",
                             (unsigned long long)r);
        uint32_t holder = i[0].imm >= 1 ? _rules_data_sec(c, i[0].imm) : 0;
        if (!holder)
            return RULE_FAIL("data-initialisation record %llu: its pointer lies in global data %d, which the "
                             "container lacks",
                             (unsigned long long)r, (int)i[0].imm);
        uint64_t at = (uint32_t)i[1].imm, hsize = c->secs[holder].h.sh_size;
        if (hsize < 8 || at > hsize - 8)
            return RULE_FAIL("data-initialisation record %llu: the pointer at %llu lies outside its section %s",
                             (unsigned long long)r, (unsigned long long)at, c->secs[holder].name.c_str());
        if (src == 2) {
            uint32_t target = i[2].imm >= 0 ? _rules_data_sec(c, i[2].imm) : 0;
            if (!target)
                return RULE_FAIL("data-initialisation record %llu points into global data %d, which the container "
                                 "lacks",
                                 (unsigned long long)r, (int)i[2].imm);
            uint64_t to = (uint32_t)i[3].imm, tsize = c->secs[target].h.sh_size;
            if (to > tsize)
                return RULE_FAIL("data-initialisation record %llu points %llu bytes into section %s of %llu",
                                 (unsigned long long)r, (unsigned long long)to, c->secs[target].name.c_str(),
                                 (unsigned long long)tsize);
            continue;
        }
        // a function: its byte offset in the program image
        uint64_t to = (uint32_t)i[2].imm, first = text ? sec_at[text] * RULES_INSN : 0;
        uint64_t size = text ? c->secs[text].h.sh_size : 0;
        if (i[3].imm != 0 || to < first || to - first >= size || to % RULES_INSN != 0 ||
            img.second[to / RULES_INSN])
            return RULE_FAIL("data-initialisation record %llu: function pointer %llu is not on an instruction of "
                             ".text",
                             (unsigned long long)r, (unsigned long long)to);
        // on the first instruction of a function, as the object's pointers
        // must be: a compiled container reaches a function from its start
        if (img.func_start[to / RULES_INSN])
            continue;
        std::string from = c->secs[holder].name + "+" + std::to_string(at);
        const rules_func *f = _rules_func_at(img, to / RULES_INSN, true);
        if (f)
            return RULE_FAIL("Pointer at %s lands inside function %s, %llu bytes from its start", from.c_str(),
                             f->name.c_str(), (unsigned long long)(to / RULES_INSN - f->first) * RULES_INSN);
        return RULE_FAIL("Pointer at %s lands on code of no function in section .text", from.c_str());
    }
    return 0;
}

// ------------------------------------------------------------ loads

// Plain code: the operand of every 64-bit load as the relocation writes
// it. A map (source 1) below the maps section's count; global data
// (source 2) of a section the container has, at most one past its end; a
// function (source 4) on the first instruction of a function of the image.
// The loads of the data-initialisation program are its records', checked
// with them.
static int _rules_loads(const rules_img *c, const rules_image &img, const std::vector<uint64_t> &sec_at)
{
    uint64_t n = img.file_at.size();
    uint64_t init = sec_at[c->init], init_end = init + c->secs[c->init].h.sh_size / RULES_INSN;
    for (uint64_t k = 0; k < n; k++) {
        if (k == init) {
            k = init_end - 1;
            continue;
        }
        rules_insn lo = _rules_insn(c, img.file_at[k]);
        if (img.second[k] || lo.code != 0x18)
            continue;
        if (k + 1 >= n || !img.second[k + 1])
            return RULE_FAIL("the 64-bit load at %s has no second slot", _rules_place(c, img, sec_at, k).c_str());
        rules_insn hi = _rules_insn(c, img.file_at[k + 1]);
        uint8_t src = lo.regs >> 4;
        if (src == 1 && (uint32_t)lo.imm >= img.map_count) {
            if (!img.maps)
                return RULE_FAIL("the 64-bit load at %s names map %u, and the container has no maps section",
                                 _rules_place(c, img, sec_at, k).c_str(), (unsigned)lo.imm);
            return RULE_FAIL("the 64-bit load at %s names map %u, and section %s holds %llu",
                             _rules_place(c, img, sec_at, k).c_str(), (unsigned)lo.imm,
                             c->secs[img.maps].name.c_str(), (unsigned long long)img.map_count);
        }
        if (src == 2) {
            uint32_t sec = lo.imm >= 0 ? _rules_data_sec(c, lo.imm) : 0;
            if (!sec)
                return RULE_FAIL("the 64-bit load at %s names global data %d, which the container lacks",
                                 _rules_place(c, img, sec_at, k).c_str(), (int)lo.imm);
            uint64_t off = (uint32_t)hi.imm, size = c->secs[sec].h.sh_size;
            if (off > size)
                return RULE_FAIL("the 64-bit load at %s points %llu bytes into section %s of %llu",
                                 _rules_place(c, img, sec_at, k).c_str(), (unsigned long long)off,
                                 c->secs[sec].name.c_str(), (unsigned long long)size);
        }
        if (src == 4) {
            // a byte offset in the image, as a signed 32-bit immediate
            int64_t to = lo.imm;
            if (to < 0 || (uint64_t)to >= n * RULES_INSN)
                return RULE_FAIL("Function address %lld outside the image, loaded at %s", (long long)to,
                                 _rules_place(c, img, sec_at, k).c_str());
            uint64_t t = (uint64_t)to / RULES_INSN;
            if (to % RULES_INSN == 0 && !img.second[t] && img.func_start[t])
                continue;
            const rules_func *f = to % RULES_INSN == 0 ? _rules_func_at(img, t, true) : nullptr;
            if (f)
                return RULE_FAIL("Function address at %s lands inside function %s, %llu bytes from its start",
                                 _rules_place(c, img, sec_at, k).c_str(), f->name.c_str(),
                                 (unsigned long long)(t - f->first) * RULES_INSN);
            return RULE_FAIL("Function address %lld, loaded at %s, is not the first instruction of a function",
                             (long long)to, _rules_place(c, img, sec_at, k).c_str());
        }
    }
    return 0;
}

// ------------------------------------------------------------ relocations

// The relocations left: of sections that are neither code nor global
// data, whole entries inside their section, naming symbols of the table.
static int _rules_relocs(const rules_img *c)
{
    uint32_t last = (uint32_t)c->secs.size() - 1;
    uint64_t nsym = c->secs[last].h.sh_size / sizeof(Elf64_Sym);
    for (uint32_t i = 1; i < last; i++) {
        const rules_sec &s = c->secs[i];
        if (s.h.sh_type != SHT_REL)
            continue;
        if (s.h.sh_info < 1 || s.h.sh_info >= c->secs.size())
            return RULE_FAIL("relocation section %u (%s) names no section", (unsigned)i, s.name.c_str());
        const rules_sec &t = c->secs[s.h.sh_info];
        if (_rules_is_code(t.h) || _rules_is_global_data(t))
            return RULE_FAIL("relocation section %u (%s) of code or global data", (unsigned)i, s.name.c_str());
        if (s.h.sh_offset > c->len || s.h.sh_size > c->len - s.h.sh_offset)
            return RULE_FAIL("relocation section %u (%s) lies outside the file", (unsigned)i, s.name.c_str());
        if (s.h.sh_link != last || s.h.sh_entsize != 16 || s.h.sh_size % 16 != 0)
            return RULE_FAIL("relocation section %u (%s) is not whole entries of 16 bytes tied to the symbol table",
                             (unsigned)i, s.name.c_str());
        for (uint64_t k = 0; k < s.h.sh_size / 16; k++) {
            Elf64_Rel r;
            _rules_get(c, s.h.sh_offset + 16 * k, &r, sizeof r);
            if (r.r_info == 0)
                continue;
            // the 32-bit kinds patch 4 bytes, the others 8
            uint64_t field = ELF64_R_TYPE(r.r_info) == 3 || ELF64_R_TYPE(r.r_info) == 4 ? 4 : 8;
            if (ELF64_R_SYM(r.r_info) >= nsym || r.r_offset > t.h.sh_size || field > t.h.sh_size - r.r_offset)
                return RULE_FAIL("relocation %llu of section %s lies outside section %s or names no symbol",
                                 (unsigned long long)k, s.name.c_str(), t.name.c_str());
        }
    }
    return 0;
}

int VIMBO_QEL_CheckRules(const elf_mem *m)
{
    if (!m || !m->buf)
        return RULE_FAIL("no image");
    rules_img c = {};
    c.b = m->buf;
    c.len = m->len;
    rules_image img;
    std::vector<uint64_t> sec_at;
    // relocations of code or global data first: they tell an object that
    // merely has a section of the helper list's name
    int ret = _rules_header(&c);
    if (ret == 0)
        ret = _rules_names(&c);
    if (ret == 0)
        ret = _rules_relocs(&c);
    if (ret == 0)
        ret = _rules_data(&c);
    if (ret == 0)
        ret = _rules_order(&c);
    if (ret == 0 && !c.compiled)
        ret = _rules_image(&c, &img, &sec_at);
    if (ret == 0 && c.compiled)
        sec_at.assign(c.secs.size(), UINT64_MAX);
    if (ret == 0)
        ret = _rules_depends(&c, img);
    // the functions first: the data-initialisation program's pointers and
    // the loads land on their starts
    if (ret == 0)
        ret = _rules_symbols(&c, &img, sec_at);
    if (ret == 0)
        ret = _rules_data_init(&c, img, sec_at);
    if (ret == 0 && !c.compiled)
        ret = _rules_calls(&c, img);
    if (ret == 0 && !c.compiled)
        ret = _rules_loads(&c, img, sec_at);
    return ret;
}
