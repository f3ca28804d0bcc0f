// Conversion of BPF objects into qel containers, and readers of containers;
// see vimbo_qel_file.h.
#include "elf/vimbo_qel_file.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/errcode_utl.h"
#include "base/txt_utl.h"
#include "base/vbuf_file.h"
#include "base/zq_arch.h"
#include "elf/elf_encrypt.h"
#include "elf/elf_prog.h"
#include "elf/elf_utl.h"
#include "elf/elf_vbuf.h"
#include "elf/vimbo_agent.h"
#include "elf/vimbo_insn.h"
#include "elf/vimbo_qel_object.h"
#include "elf/vimbo_qel_rules.h"
#include "elf/vimbo_relo.h"

static const char ZQ_MOD[] = "vimbo_qel_file";

// A failure reported under a named function of this module.
#define QEL_ERR_AT(func, code, msg) (ErrCode_Set((code), (msg), ZQ_MOD, (func), __LINE__), (code))

#define QEL_MACHINE_BPF 247
// e_machine of a container compiled for jit_arch 1, 2, 3.
static const uint32_t qel_target_machine[3] = {183, 62, 40};

// ---------------------------------------------------------------- readers

bool VIMBO_QEL_IsQelMem(elf_mem *m)
{
    if (!m || !m->buf || m->len < sizeof(Elf64_Ehdr))
        return false;
    ELFLIB_Decrypt(m);
    return ELFLIB_GetSecByName(m, VIMBO_QEL_DEPENDS_SEC) != nullptr;
}

Elf64_Shdr *VIMBO_QEL_GetDependsSec(const elf_mem *m)
{
    return ELFLIB_GetSecByName(m, VIMBO_QEL_DEPENDS_SEC);
}

uint32_t VIMBO_QEL_GetDependsCount(const elf_mem *m)
{
    Elf64_Shdr *sec = VIMBO_QEL_GetDependsSec(m);
    return sec ? (uint32_t)(ELF_GET(sec, sh_size) / 4) : 0;
}

uint8_t *VIMBO_QEL_GetDependsData(const elf_mem *m)
{
    Elf64_Shdr *sec = VIMBO_QEL_GetDependsSec(m);
    return sec ? ELFLIB_GetSecData(m, sec) : nullptr;
}

uint64_t VIMBO_QEL_GetProgsSize(const elf_mem *m)
{
    return ELFLIB_GetProgsSize(m);
}

uint8_t *VIMBO_QEL_GetFirstProgData(const elf_mem *m)
{
    uint32_t n = ELFLIB_GetSecWalkNum(m);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(m, i);
        if (sec && ELFLIB_IsProgSec(sec))
            return ELFLIB_GetSecData(m, sec);
    }
    return nullptr;
}

int VIMBO_QEL_GetJitArch(const elf_mem *m)
{
    // e_machine is the 16-bit field at offset 18; nothing else is checked
    if (!m || !m->buf || m->len < offsetof(Elf64_Ehdr, e_machine) + sizeof(uint16_t))
        return 0;
    uint16_t machine;
    memcpy(&machine, m->buf + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    for (uint32_t i = 0; i < 3; i++)
        if (machine == qel_target_machine[i])
            return (int)i + 1;
    return 0;
}

int VIMBO_QEL_GetMapInfo(const elf_mem *m, map_sec_info *info)
{
    return VIMBO_ELF_GetMapInfo(m, info);
}

int VIMBO_QEL_GetMapIndexByName(const elf_mem *m, const char *name)
{
    map_sec_info info = {};
    int n = VIMBO_QEL_GetMapInfo(m, &info);
    if (n <= 0 || !name)
        return -1;
    for (int i = 0; i < n; i++) {
        const char *s = ELFLIB_GetSymNameByValue(m, info.sec_index, (uint64_t)i * info.def_size);
        if (s && strcmp(s, name) == 0)
            return i;
    }
    return -1;
}

int _vimbo_qel_modify_map(elf_mem *m, uint32_t index, const uint32_t def[5], const uint8_t *mask)
{
    map_sec_info info = {};
    int n = VIMBO_QEL_GetMapInfo(m, &info);
    if (n <= 0 || index >= (uint32_t)n)
        return ZQ_ERR_NOT_FOUND;
    if (!info.defs)
        return ZQ_ERR_NO_SUCH;
    uint8_t *p = info.defs + (uint64_t)index * info.def_size;
    uint8_t bits = mask ? *mask : 0;
    // a word is written only when it lies inside the definition, which the
    // map count (sh_size / definition size) keeps inside the section
    for (uint32_t k = 0; k < 5; k++) {
        if (!(bits & (1u << k)) || (uint64_t)(k + 1) * 4 > info.def_size)
            continue;
        memcpy(p + 4 * k, &def[k], sizeof(uint32_t));
    }
    return 0;
}

int VIMBO_QEL_ExpandArchName(const char *src, char *dst, uint32_t dst_size)
{
    if (!TXT_ReplaceSubStr(src, "[ARCH]", ZQ_ARCH_NAME, dst, dst_size))
        return ZQ_ERR_NO_MEMORY;
    return 0;
}

// ---------------------------------------------------------------- steps

// Unreferenced global data (relocations of debug and type information do
// not count) gets type 0, in place, and so do the relocation sections of the
// pointers it holds: nothing is left to initialise there.
static void _vimbo_qel_drop_unused_data(elf_mem *in)
{
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        if (!sec || !ELFLIB_IsGlobalDataSec(in, sec) || VIMBO_RELO_IsReferenced(in, i, 0, 1))
            continue;
        ELF_SET(sec, sh_type, (uint32_t)SHT_NULL);
        for (Elf64_Shdr *rel = ELFLIB_GetNextSecByType(in, SHT_REL, nullptr); rel;
             rel = ELFLIB_GetNextSecByType(in, SHT_REL, rel))
            if (ELF_GET(rel, sh_info) == i)
                ELF_SET(rel, sh_type, (uint32_t)SHT_NULL);
    }
}

// Steps change sections in place (code, relocations, headers): the data
// of one that lay on another's, or on the headers, would change those as
// well. No two ranges of the file that hold something may overlap: the ELF
// header, the section header table, and each section with data in the
// file (empty and NOBITS sections hold none; data outside the file are
// refused by any step that writes them).
static int _vimbo_qel_check_overlaps(const elf_mem *in, uint64_t table_off, uint64_t table_size)
{
    struct range {
        uint64_t start, end;
        int index;  // a section's, or -1 the ELF header, -2 the header table
    };
    std::vector<range> r;
    r.push_back({0, sizeof(Elf64_Ehdr), -1});
    r.push_back({table_off, table_off + table_size, -2});
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        uint32_t type = sec ? ELF_GET(sec, sh_type) : SHT_NULL;
        if (type == SHT_NULL || type == SHT_NOBITS || ELF_GET(sec, sh_size) == 0 || !ELFLIB_GetSecData(in, sec))
            continue;
        uint64_t off = ELF_GET(sec, sh_offset);
        r.push_back({off, off + ELF_GET(sec, sh_size), (int)i});
    }
    std::sort(r.begin(), r.end(), [](const range &a, const range &b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    // the range reaching furthest so far is the one a later start can fall in
    size_t far = 0;
    for (size_t k = 1; k < r.size(); k++) {
        if (r[k].start < r[far].end) {
            const range &a = r[far].index < r[k].index ? r[far] : r[k];
            const range &b = &a == &r[far] ? r[k] : r[far];
            char msg[256];
            if (b.index < 0)
                snprintf(msg, sizeof msg, "The section header table overlaps the ELF header");
            else if (a.index == -2)
                snprintf(msg, sizeof msg, "Section %d overlaps the section header table", b.index);
            else if (a.index == -1)
                snprintf(msg, sizeof msg, "Section %d overlaps the ELF header", b.index);
            else
                snprintf(msg, sizeof msg, "Sections %d and %d overlap in the file", a.index, b.index);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
        if (r[k].end > r[far].end)
            far = k;
    }
    return 0;
}

// The section header table as the file gives it, for an image whose ELF
// header passed its check: lookups skip headers of another entry size or
// past the end of the file, and take header 0 (the string table's index
// may name it), so a table cut short, of other entries or with a header 0
// that is not the null one would be read in part or misread, and written
// as such.
static int _vimbo_qel_check_sec_table(const elf_mem *in)
{
    Elf64_Ehdr eh = ELF_Load((const Elf64_Ehdr *)in->buf);
    if (eh.e_shnum == 0)
        return 0;
    char msg[256];
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        snprintf(msg, sizeof msg, "Section header entry size %u, not %zu", (unsigned)eh.e_shentsize,
                 sizeof(Elf64_Shdr));
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    uint64_t size = (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr);
    if (eh.e_shoff > in->len || size > in->len - eh.e_shoff)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Section header table lies outside the file");
    static const Elf64_Shdr null_shdr = {};
    if (memcmp(in->buf + eh.e_shoff, &null_shdr, sizeof null_shdr) != 0)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Section header 0 is not the null header");
    return _vimbo_qel_check_overlaps(in, eh.e_shoff, size);
}

// The definitions of the maps section, one per map symbol, all of one size
// and back to back: a container names a map by its position alone.
static int _vimbo_qel_check_maps(const elf_mem *in)
{
    // the maps section is the first section of these names there is: one
    // of a type no step writes, code (which the steps move behind the data)
    // or a second section of its name would leave the container's maps
    // section another one
    static const char *const names[] = {"maps", ".maps", ".qel.maps"};
    uint32_t nsec = ELFLIB_GetSecWalkNum(in);
    for (const char *n : names) {
        uint32_t same = 0;
        Elf64_Shdr *sec = nullptr;
        for (uint32_t i = 1; i < nsec; i++) {
            Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
            const char *name = ELFLIB_GetSecName(in, s);
            if (name && strcmp(name, n) == 0 && same++ == 0)
                sec = s;
        }
        if (!sec)
            continue;
        uint32_t t = ELF_GET(sec, sh_type);
        char msg[256];
        if (same > 1)
            snprintf(msg, sizeof msg, "%u sections named %s", (unsigned)same, n);
        else if (t == SHT_NULL || t == SHT_SYMTAB || t == SHT_STRTAB || t == SHT_REL || ELFLIB_IsProgSec(sec))
            snprintf(msg, sizeof msg, "Maps section %s of type %u%s is not written as data", n, (unsigned)t,
                     ELFLIB_IsProgSec(sec) ? " (code)" : "");
        else
            continue;
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_NOT_SUPPORT, msg);
    }
    map_sec_info info = {};
    int count = VIMBO_ELF_GetMapInfo(in, &info);
    if (count <= 0)
        return 0;
    uint32_t nsym;
    Elf64_Sym *tab = ELFLIB_GetSymTab(in, &nsym);
    std::vector<uint64_t> starts;
    for (uint32_t i = 0; tab && i < nsym; i++) {
        Elf64_Sym st = ELF_Load(tab + i);
        if (st.st_shndx == info.sec_index && ELF64_ST_TYPE(st.st_info) != STT_SECTION)
            starts.push_back(st.st_value);
    }
    std::sort(starts.begin(), starts.end());
    for (size_t k = 0; k < starts.size(); k++) {
        if (starts[k] != (uint64_t)k * info.def_size || info.def_size == 0) {
            char msg[256];
            const char *name = ELFLIB_GetSecName(in, ELFLIB_GetSecByID(in, info.sec_index));
            snprintf(msg, sizeof msg, "Maps of unequal sizes in section %s: map %zu starts at %llu, not %llu",
                     name ? name : "?", k, (unsigned long long)starts[k],
                     (unsigned long long)((uint64_t)k * info.def_size));
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_NOT_SUPPORT, msg);
        }
    }
    return 0;
}

// Names: every section's from 1 on and every symbol's must lie inside the
// string table. A name past its end would resolve, in the container, to a
// name a step appended there, and a section without a name would count as
// debug information.
static int _vimbo_qel_check_names(const elf_mem *in)
{
    char msg[256];
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        if (sec && !ELFLIB_GetSecName(in, sec)) {
            snprintf(msg, sizeof msg, "Section %u: its name lies outside the string table", (unsigned)i);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
    }
    uint32_t nsym;
    Elf64_Sym *syms = ELFLIB_GetSymTab(in, &nsym);
    for (uint32_t k = 0; syms && k < nsym; k++) {
        if (!ELFLIB_GetStr(in, ELF_GET(syms + k, st_name))) {
            snprintf(msg, sizeof msg, "Symbol %u: its name lies outside the string table", (unsigned)k);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
    }
    return 0;
}

// The sections every step reads by their kind: one string table, the one
// e_shstrndx names; one symbol table of whole entries (a second one, or a
// cut entry, loses symbols on the way); no relocations with addends, which
// no step applies; ".text" a code section, as every step takes it.
static int _vimbo_qel_check_kinds(const elf_mem *in)
{
    char msg[256];
    // a header of another type there would be written as the string table
    // and as itself
    Elf64_Shdr *str = ELFLIB_GetStrtabSec(in);
    if (!str || ELF_GET(str, sh_type) != SHT_STRTAB)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Section e_shstrndx names is not a string table");
    if (ELFLIB_GetSecNumByType(in, SHT_STRTAB) != 1)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "More than one string table");
    if (!ELFLIB_GetSecData(in, str))
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "The string table lies outside the file");
    int nsymtab = ELFLIB_GetSecNumByType(in, SHT_SYMTAB);
    if (nsymtab != 1) {
        snprintf(msg, sizeof msg, "%d symbol tables, not one", nsymtab);
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(in);
    if (!ELFLIB_GetSecData(in, symtab))
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "The symbol table lies outside the file");
    uint64_t symsize = ELF_GET(symtab, sh_size);
    if (symsize % sizeof(Elf64_Sym) != 0) {
        snprintf(msg, sizeof msg, "Symbol table of %llu bytes is not whole entries of %zu",
                 (unsigned long long)symsize, sizeof(Elf64_Sym));
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        if (!sec)
            continue;
        const char *name = ELFLIB_GetSecName(in, sec);
        if (ELF_GET(sec, sh_type) == SHT_RELA)
            snprintf(msg, sizeof msg, "Section %u (%s) is SHT_RELA: relocations with addends are not applied",
                     (unsigned)i, name ? name : "no name");
        else if (ELFLIB_IsTextSec(in, sec) && !ELFLIB_IsProgSec(sec))
            snprintf(msg, sizeof msg, "Section %u is named .text but is not a code section", (unsigned)i);
        else
            continue;
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    return 0;
}

struct qel_func_span {
    uint64_t start, end;
    uint32_t sec;
    const char *name;
};

// BPF code: whole instructions in every code section, and functions that
// lie inside their section and share no code but with a second name for
// the same code (an alias), which is compiled once.
static int _vimbo_qel_check_code(const elf_mem *in)
{
    char msg[256];
    std::vector<qel_func_span> spans;
    uint32_t nsym;
    Elf64_Sym *syms = ELFLIB_GetSymTab(in, &nsym);
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        if (!sec || !ELFLIB_IsProgSec(sec))
            continue;
        const char *name = ELFLIB_GetSecName(in, sec);
        uint64_t size = ELF_GET(sec, sh_size);
        if (size % sizeof(bpf_insn) != 0) {
            snprintf(msg, sizeof msg, "Code section %u (%s) of %llu bytes is not whole instructions", (unsigned)i,
                     name, (unsigned long long)size);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
        for (uint32_t k = 0; syms && k < nsym; k++) {
            Elf64_Sym st = ELF_Load(syms + k);
            if (st.st_shndx != i || ELF64_ST_TYPE(st.st_info) != STT_FUNC)
                continue;
            const char *fname = ELFLIB_GetStr(in, st.st_name);
            if (st.st_value > size || st.st_size > size - st.st_value) {
                snprintf(msg, sizeof msg, "Function %s lies outside its section %s", fname, name);
                return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
            }
            if (st.st_size)
                spans.push_back({st.st_value, st.st_value + st.st_size, i, fname});
        }
    }
    std::sort(spans.begin(), spans.end(), [](const qel_func_span &a, const qel_func_span &b) {
        return a.sec != b.sec ? a.sec < b.sec : a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    for (size_t k = 1; k < spans.size(); k++) {
        const qel_func_span &a = spans[k - 1], &b = spans[k];
        if (a.sec != b.sec || b.start >= a.end || (b.start == a.start && b.end == a.end))
            continue;
        snprintf(msg, sizeof msg, "Functions %s and %s overlap at offset %llu of section %s", a.name, b.name,
                 (unsigned long long)b.start, ELFLIB_GetSecName(in, ELFLIB_GetSecByID(in, a.sec)));
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    return 0;
}

// Relocations that a container may keep: whole entries of 16 bytes, each
// naming a symbol of the table and a place inside its target section (4 bytes for the 32-bit
// kinds, 8 for the rest). Sections of debug and type information, and
// those for them, are dropped unread; entries a step cleared (r_info 0)
// apply nowhere.
static int _vimbo_qel_check_relocs(const elf_mem *in)
{
    uint32_t nsym;
    ELFLIB_GetSymTab(in, &nsym);
    for (Elf64_Shdr *rel = ELFLIB_GetNextSecByType(in, SHT_REL, nullptr); rel;
         rel = ELFLIB_GetNextSecByType(in, SHT_REL, rel)) {
        Elf64_Shdr *target = ELFLIB_GetRelTarget(in, rel);
        const char *name = ELFLIB_GetSecName(in, rel);
        if (!target || VIMBO_QEL_IsDroppedName(name) || VIMBO_QEL_IsDroppedName(ELFLIB_GetSecName(in, target)))
            continue;
        // the steps count entries by 16 bytes, or by sh_entsize: both must
        // give the same
        Elf64_Shdr rh = ELF_Load(rel);
        if (rh.sh_entsize != ELFLIB_REL_SIZE || rh.sh_size % ELFLIB_REL_SIZE != 0) {
            char msg[256];
            snprintf(msg, sizeof msg, "Relocation section %s of %llu bytes in entries of %llu, not whole entries of %u",
                     name, (unsigned long long)rh.sh_size, (unsigned long long)rh.sh_entsize,
                     (unsigned)ELFLIB_REL_SIZE);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
        uint32_t n;
        Elf64_Rel *e = ELFLIB_GetRelEntries(in, rel, &n);
        if (!e && rh.sh_size != 0) {
            // skipped, its code would be judged and converted unrelocated
            char msg[256];
            snprintf(msg, sizeof msg, "Relocation section %u (%s) lies outside the file",
                     (unsigned)ELFLIB_GetSecID(in, rel), name);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
        uint64_t size = ELF_GET(target, sh_size);
        for (uint32_t k = 0; e && k < n; k++) {
            Elf64_Rel r = ELF_Load(e + k);
            if (r.r_info == 0)
                continue;
            uint32_t type = (uint32_t)ELF64_R_TYPE(r.r_info);
            uint64_t field = type == 3 || type == 4 ? 4 : 8;
            char msg[256];
            if (ELF64_R_SYM(r.r_info) >= nsym)
                snprintf(msg, sizeof msg, "Relocation %u of section %s names symbol %llu of %u", (unsigned)k, name,
                         (unsigned long long)ELF64_R_SYM(r.r_info), (unsigned)nsym);
            else if (r.r_offset > size || field > size - r.r_offset)
                snprintf(msg, sizeof msg, "Relocation %u of section %s lies outside section %s", (unsigned)k, name,
                         ELFLIB_GetSecName(in, target));
            else
                continue;
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
    }
    return 0;
}

// Only BPF objects are converted: an object for another processor holds
// code no step here can read, and would otherwise pass for one already
// compiled when its machine is the target's.
static int _vimbo_qel_check_machine(const elf_mem *in)
{
    char msg[256];
    // e_machine lies at the same place in the headers of both classes
    if (in->buf[EI_DATA] == ELFDATA2MSB)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL,
                          "Big-endian object: only little-endian BPF objects are converted");
    uint16_t machine;
    memcpy(&machine, in->buf + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    if (machine == QEL_MACHINE_BPF)
        return 0;
    snprintf(msg, sizeof msg, "Not a BPF object: e_machine %u", (unsigned)machine);
    return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
}

// A container is handed on, or compiled, as it stands: one whose headers
// point outside it (a section's data past its end, a relocation section or
// a symbol naming a section it lacks) is refused rather than passed on.
static int _vimbo_qel_check_container_refs(const elf_mem *in)
{
    char msg[256];
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(in, i);
        if (!sec)
            continue;
        uint32_t type = ELF_GET(sec, sh_type);
        bool holds_data = type != SHT_NULL && type != SHT_NOBITS && ELF_GET(sec, sh_size) != 0;
        if (holds_data && !ELFLIB_GetSecData(in, sec))
            snprintf(msg, sizeof msg, "Container section %u lies outside the file", (unsigned)i);
        else if (type == SHT_REL && !ELFLIB_GetRelTarget(in, sec))
            snprintf(msg, sizeof msg, "Container relocation section %u names no section", (unsigned)i);
        else
            continue;
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
    }
    uint32_t nsym = 0, shnum = ELFLIB_GetSecNum(in);
    Elf64_Sym *syms = ELFLIB_GetSymTab(in, &nsym);
    for (uint32_t k = 0; syms && k < nsym; k++) {
        uint16_t x = ELF_GET(syms + k, st_shndx);
        if (x != SHN_UNDEF && x < SHN_LORESERVE && x >= shnum) {
            snprintf(msg, sizeof msg, "Container symbol %u names no section (%u)", (unsigned)k, (unsigned)x);
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, msg);
        }
    }
    return 0;
}

// What the conversion writes, and so all a container may be (the rules'
// one home, which the fuzzer's layout check also takes). An object that
// merely has a section named as the helper list is none: its code would
// go on unrelocated.
static int _vimbo_qel_check_container_layout(const elf_mem *in)
{
    return VIMBO_QEL_CheckRules(in);
}

// The one check of an image before any step drops, changes or writes a
// part of it: what every step relies on, for objects and containers alike,
// then for a container what the conversion writes. A refusal names the
// cause.
static int _vimbo_qel_check_image(const elf_mem *in, bool container)
{
    if (!in->buf || in->len < sizeof(Elf64_Ehdr) || memcmp(in->buf, ELFMAG, SELFMAG) != 0) {
        if (container)
            return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Container header: wrong magic");
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Can't get elf header");
    }
    int ret = container ? 0 : _vimbo_qel_check_machine(in);
    if (ret < 0)
        return ret;
    ret = ELFLIB_CheckHeader(in);
    if (ret < 0) {
        // the header check's own reason follows
        char msg[256];
        snprintf(msg, sizeof msg, container ? "Container header: %s" : "Can't get elf header: %s", ErrCode_GetInfo());
        return QEL_ERR_AT("_vimbo_qel_convert", container ? ret : ZQ_ERR_FAIL, msg);
    }
    ret = _vimbo_qel_check_sec_table(in);
    if (ret >= 0)
        ret = _vimbo_qel_check_kinds(in);
    if (ret >= 0)
        ret = _vimbo_qel_check_names(in);
    // compiled code is native, of any length, and symbol values stay
    // offsets into the BPF code it came from
    if (ret >= 0 && VIMBO_QEL_GetJitArch(in) == 0)
        ret = _vimbo_qel_check_code(in);
    if (ret >= 0)
        ret = _vimbo_qel_check_relocs(in);
    if (ret >= 0)
        ret = _vimbo_qel_check_maps(in);
    // the data-initialisation program is the conversion's own: an object
    // with a section of its name would come out with two
    if (ret >= 0 && !container && ELFLIB_GetSecByName(in, ".qel.data.init"))
        ret = QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL,
                         "Object has a section named .qel.data.init, the name of the data-initialisation program");
    if (ret >= 0 && !container)
        ret = VIMBO_QEL_CheckObject(in);
    if (ret >= 0 && container)
        ret = _vimbo_qel_check_container_refs(in);
    if (ret >= 0 && container)
        ret = _vimbo_qel_check_container_layout(in);
    return ret;
}

static int _vimbo_qel_depends_sec_filter(const elf_mem *, const Elf64_Shdr *sec, void *)
{
    uint32_t t = ELF_GET(sec, sh_type);
    return t != SHT_NULL && t != SHT_SYMTAB && t != SHT_STRTAB && t != SHT_REL;
}

static int32_t _vimbo_qel_record_helper(const bpf_insn *insns, uint32_t i, void *user)
{
    helper_depends_list *list = (helper_depends_list *)user;
    uint32_t id = htonl((uint32_t)VIMBO_INSN_Get(insns, i).imm);
    for (uint32_t k = 0; k < list->count; k++)
        if (list->ids[k] == id)
            return 0;
    if (list->count >= VIMBO_QEL_MAX_DEPENDS) {
        puts("\e[91mhelper depends record error\e[0m\r");
        return -1;
    }
    list->ids[list->count++] = id;
    return 0;
}

static int32_t _vimbo_qel_collect_helper(const bpf_insn *insns, uint32_t i, void *user)
{
    ((std::vector<int32_t> *)user)->push_back(VIMBO_INSN_Get(insns, i).imm);
    return 0;
}

// The program image as the helper walk reads it: in place, one code section
// after the other in image order, when every code section holds whole
// instructions (the walk looks at one slot at a time, so it then sees what
// it would see in a copy, and large images are not copied only to be read);
// otherwise a copy, whose slots may span two sections. false when there is
// no program image, as ELF_DupProgs finds none: no code, more than the
// largest signed length, or a code section without its data in the file.
struct qel_prog_walk {
    bool in_place;
    void *copy;  // the copy, or NULL
    uint64_t size;
};

static bool _vimbo_qel_prog_walk_open(const elf_mem *in, qel_prog_walk *w)
{
    w->in_place = false;
    w->copy = nullptr;
    w->size = ELFLIB_GetProgsSize(in);
    if (w->size == 0 || w->size > (uint64_t)INT32_MAX)
        return false;
    bool whole = true;
    elf_sec_info info;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(in, nullptr, &info); s; s = ELF_GetNextSecInfo(in, s, &info)) {
        if (!ELF_IsProgSecInfo(&info))
            continue;
        if (!info.data)
            return false;
        whole = whole && ELF_GET(s, sh_size) % sizeof(bpf_insn) == 0;
    }
    w->in_place = whole;
    if (!whole)
        w->copy = ELF_DupProgs(in);
    return whole || w->copy;
}

static int _vimbo_qel_prog_walk(const elf_mem *in, const qel_prog_walk *w, insn_walk_fn fn, void *user)
{
    if (!w->in_place)
        return VIMBO_INSN_WalkHelperCalls((const bpf_insn *)w->copy, (int32_t)w->size, fn, user);
    elf_sec_info info;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(in, nullptr, &info); s; s = ELF_GetNextSecInfo(in, s, &info)) {
        if (!ELF_IsProgSecInfo(&info))
            continue;
        int r = VIMBO_INSN_WalkHelperCalls((const bpf_insn *)info.data, (int32_t)ELF_GET(s, sh_size), fn, user);
        if (r < 0)
            return r;
    }
    return 0;
}

// The helper ids of the program image into the section whose header is h.
static int _vimbo_qel_write_helper_depends(const elf_mem *in, vbuf *out, Elf64_Shdr *h)
{
    qel_prog_walk w;
    if (!_vimbo_qel_prog_walk_open(in, &w))
        return ZQ_ERR(ZQ_ERR_FAIL, "Can't get progs");
    helper_depends_list *list = (helper_depends_list *)ZQ_MALLOC(sizeof(helper_depends_list));
    if (!list) {
        ZQ_FREE(w.copy);
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    }
    list->count = 0;
    int ret = _vimbo_qel_prog_walk(in, &w, _vimbo_qel_record_helper, list);
    if (ret < 0) {
        // the list stopped at its limit: say by how much the code goes past it
        std::vector<int32_t> all;
        _vimbo_qel_prog_walk(in, &w, _vimbo_qel_collect_helper, &all);
        std::sort(all.begin(), all.end());
        size_t distinct = (size_t)(std::unique(all.begin(), all.end()) - all.begin());
        char msg[256];
        snprintf(msg, sizeof msg, "The code calls %zu distinct helpers, more than the %u a container lists", distinct,
                 (unsigned)VIMBO_QEL_MAX_DEPENDS);
        ret = ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    ZQ_FREE(w.copy);
    if (ret >= 0) {
        ret = 0;
        if (list->count) {
            h->sh_size = 4ull * list->count;
            ret = VBUF_CpyBuf(out, list->ids, 4 * list->count);
        }
    }
    ZQ_FREE(list);
    return ret;
}

static int _vimbo_qel_write_depends_sec(elf_mem *in, vbuf *out, elf_write_ctx *ctx, void *)
{
    int ret = VIMBO_RELO_ProgRelo(in);
    ret |= ELFBUF_WriteStrtab(in, VIMBO_QEL_DEPENDS_SEC, out, ctx);
    ret |= ELFLIB_WriteSecs(in, out, ctx, _vimbo_qel_depends_sec_filter, nullptr);
    if (!ELFLIB_GetSecByName(in, VIMBO_QEL_DEPENDS_SEC)) {
        // a full table is reported before a missing string table
        Elf64_Shdr *str = ELFLIB_GetStrtabSec(in);
        Elf64_Shdr *h = nullptr;
        if (!str && ctx->tab->count <= ELFLIB_MAX_SECS - 1) {
            ret |= ZQ_ERR(ZQ_ERR_FAIL, nullptr);
        } else if (!(h = ELFBUF_ADD_SEC(out, ctx->tab, nullptr))) {
            ret |= ZQ_ERR_REACH_MAX;
        } else {
            h->sh_name = (uint32_t)ELF_GET(str, sh_size);
            h->sh_type = SHT_PROGBITS;
            ret |= _vimbo_qel_write_helper_depends(in, out, h);
        }
    }
    ret |= ELFBUF_WriteRelSecs(in, ctx->map, out, ctx->tab);
    ret |= ELFBUF_WriteSymtab(in, ctx->map, out, ctx->tab);
    return ret;
}

static int _vimbo_qel_add_depends_sec(elf_mem *in, vbuf *out)
{
    return ELFBUF_WriteImage(in, out, _vimbo_qel_write_depends_sec, nullptr, ZQ_MOD, __func__);
}

// Each step appends its sections one by one: the output grows by doubling,
// so that the copies stay linear in the image's size, and is cut back to
// its length when handed on.
static void _vimbo_qel_grow_by_doubling(vbuf *out)
{
    out->flags |= VBUF_FLAG_DOUBLE;
}

// The blocks of one conversion. A step's output is about as large as its
// input, plus the sections it adds: room for that and some more is taken at
// once, so that large images are neither copied through every doubling on
// the way nor once more when the header table comes last; room never written
// costs no memory, and past it the output still grows by doubling. The block
// an image leaves when the next step's image replaces it is kept, and is the
// output block of the step after (grown first when it is too small): its
// pages are already in place, where a new block's are taken from the system
// one by one as they are first written. It is freed when the conversion
// ends, so at most two image blocks are held at a time, as in any step.
struct qel_blocks {
    uint64_t in_cap;  // capacity of in's block
    uint8_t *spare;   // a block no image holds, or NULL
    uint64_t spare_cap;
};

static uint64_t _vimbo_qel_step_room(uint64_t in_len)
{
    return in_len + in_len / 2 + 64 * 1024;
}

// Room past its image that the block of the input is taken with, so that it
// holds, as the spare block, the image of the step after, which adds no
// more than a few hundred bytes to what it reads in the usual case.
#define QEL_BLOCK_SLACK (64u * 1024u)

// An empty out gets a block for a step reading in_len bytes and adding at
// most growth to them: the spare block as it is when it holds that (growing
// it would copy the dead image it holds wherever it cannot grow in place),
// else grown to the room wanted (growing keeps the pages it has), or a new
// one.
static int _vimbo_qel_reserve(vbuf *out, qel_blocks *bl, uint64_t in_len, uint64_t growth)
{
    uint64_t want = _vimbo_qel_step_room(in_len);
    if (want > (uint64_t)SIZE_MAX)
        want = in_len;
    if (out->data_size != 0 || want <= out->buf_size)
        return 0;
    uint8_t *block = bl->spare;
    uint64_t cap = bl->spare_cap;
    if (block && cap < want && (cap < in_len || cap - in_len < growth)) {
        uint8_t *grown = (uint8_t *)MEM_Realloc(block, 0, (size_t)want);
        if (grown) {
            block = grown;
            cap = want;
        }
    }
    if (!block || cap < in_len) {
        ZQ_FREE(block);
        bl->spare = nullptr;
        block = (uint8_t *)ZQ_MALLOC((size_t)want);
        if (!block)
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
        cap = want;
    }
    bl->spare = nullptr;
    bl->spare_cap = 0;
    ZQ_FREE(out->buf);
    out->buf = block;
    out->buf_size = cap;
    out->data_offset = 0;
    return 0;
}

// Room for extra more bytes at once, when the native code is known. The
// block is grown where it lies when it can be: the pages written so far stay
// in place, and a large block is not copied.
static int _vimbo_qel_make_room(vbuf *out, uint64_t extra)
{
    if (out->data_offset + out->data_size + extra <= out->buf_size)
        return 0;
    uint64_t want = out->data_offset + out->data_size + extra;
    if (out->buf && want <= (uint64_t)SIZE_MAX) {
        uint8_t *grown = (uint8_t *)MEM_Realloc(out->buf, 0, (size_t)want);
        if (grown) {
            out->buf = grown;
            out->buf_size = want;
            return 0;
        }
    }
    uint32_t flags = out->flags;
    out->flags &= ~VBUF_FLAG_DOUBLE;
    int ret = _vbuf_expand_to(out, out->data_size + extra);
    out->flags = flags;
    return ret;
}

static int _vimbo_qel_jit_sec_filter(const elf_mem *, const Elf64_Shdr *sec, void *)
{
    uint32_t t = ELF_GET(sec, sh_type);
    return t != SHT_NULL && t != SHT_SYMTAB && t != SHT_REL && !ELFLIB_IsProgSec(sec);
}

// Writes the native code of the records: one section for each run of
// records of one code section, sized by their native sizes together.
static int _vimbo_qel_write_jitted_progs(const elf_mem *in, vbuf *out, elf_write_ctx *ctx,
                                         const uint8_t *native, uint32_t len, const func_rec *recs, int n)
{
    if (n <= 0)
        return 0;
    if (len == 0)
        return ZQ_ERR(ZQ_ERR_FAIL, "No native code");
    // every function must lie inside the native image
    for (int i = 0; i < n; i++) {
        if (recs[i].func_offset < 0 || (uint64_t)(uint32_t)recs[i].func_offset + recs[i].size > len)
            return ZQ_ERR(ZQ_ERR_FAIL, "Native func out of code");
    }
    elf_sectab *tab = ctx->tab;
    int ret = 0;
    for (int i = 0; i < n;) {
        uint32_t idx = recs[i].sec_index;
        uint64_t size = 0;
        int j = i;
        for (; j < n && recs[j].sec_index == idx; j++)
            size += recs[j].size;
        uint64_t start = (uint32_t)recs[i].func_offset;
        if (start + size > len) {
            ret |= ZQ_ERR(ZQ_ERR_FAIL, "Native func out of code");
        } else {
            Elf64_Shdr *sec = ELFLIB_GetSecByID(in, idx);
            Elf64_Shdr *h = nullptr;
            // Both failures of writing one section are recorded under the name
            // _vimbo_qel_write_jitted_one_prog on purpose, not this function's:
            // it is the place they are known by, and readers of the last-error
            // record's function name match it; keep it when this loop changes.
            if (!sec) {
                ret |= QEL_ERR_AT("_vimbo_qel_write_jitted_one_prog", ZQ_ERR_FAIL, nullptr);
            } else if (!(h = ELFBUF_AddSec(out, tab, sec, ZQ_MOD, "_vimbo_qel_write_jitted_one_prog", __LINE__))) {
                ret |= ZQ_ERR_REACH_MAX;
            } else {
                h->sh_size = size;
                ELFLIB_SetIdxMap(ctx->map, idx, (uint16_t)(tab->count - 1), 0);
                ret |= VBUF_CpyBuf(out, native + start, (uint32_t)size);
            }
        }
        i = j;
    }
    return ret;
}

// The compiling half of the native-code step: the program image, its
// function records and the native code. The records and the code are owned
// here until released; the image lies in the output's block.
struct qel_native {
    void *image;     // the BPF program image
    func_rec *recs;  // its functions in image order, native offsets and sizes once compiled
    int n;
    void *code;  // the native code (NULL until compiled), never the image
    uint32_t len;
};

static void _vimbo_qel_native_release(qel_native *nat)
{
    ZQ_FREE(nat->code);
    ZQ_FREE(nat->recs);
    memset(nat, 0, sizeof *nat);
}

// The program image, copied into out's block past the data written so far
// (at an aligned place, which the compiler reads in place): those pages are
// the spare block's, already in memory, where a block of its own would take
// fresh ones, and the native code is written over it once compiled. NULL
// when there is none (as ELF_DupProgs finds none) or no room can be made.
static void *_vimbo_qel_place_image(const elf_mem *in, vbuf *out, uint64_t size)
{
    if (size == 0 || size > (uint64_t)INT32_MAX || !out->buf)
        return nullptr;
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(in, nullptr); s; s = ELFLIB_GetNextSec(in, s))
        if (ELFLIB_IsProgSec(s) && !ELFLIB_GetSecData(in, s))
            return nullptr;
    uint64_t end = out->data_offset + out->data_size;
    uint64_t start = (end + 15) & ~(uint64_t)15;
    if (_vimbo_qel_make_room(out, start - end + size) != 0)
        return nullptr;
    uint8_t *image = out->buf + start;
    if (ELF_CopyProgs(in, image, (uint32_t)size) != (int)size)
        return nullptr;
    return image;
}

// Compiles the program image of in for the options' target; 0 or the
// failure's code (what was taken stays in nat for the release). The image
// is placed in out's block, whose data stay as they are.
static int _vimbo_qel_compile(const elf_mem *in, vbuf *out, const qel_opts *opts, qel_native *nat)
{
    uint64_t size = ELFLIB_GetProgsSize(in);
    nat->image = _vimbo_qel_place_image(in, out, size);
    if (!nat->image)
        return QEL_ERR_AT("_vimbo_qel_jit", ZQ_ERR_FAIL, "Can't get progs");
    int n = ELFLIB_GetFuncNum(in);
    if (n < 0)
        n = 0;
    size_t rec_bytes = sizeof(func_rec) * (size_t)(n ? n : 1);
    nat->recs = (func_rec *)ZQ_MALLOC(rec_bytes);
    if (!nat->recs)
        return QEL_ERR_AT("_vimbo_qel_jit", ZQ_ERR_FAIL, "Can't alloc memory");
    memset(nat->recs, 0, rec_bytes);
    nat->n = n ? ELFLIB_GetFuncRecs(in, nat->recs, n) : 0;
    if (nat->n < 0)
        return QEL_ERR_AT("_vimbo_qel_jit", ZQ_ERR_FAIL, "Can't get func recs");

    jit_req req = {nat->image, (uint32_t)size, nat->n, nat->recs};
    jit_params params = {};
    uint32_t f = opts->flags;
    params.arch = (uint8_t)opts->jit_arch;
    params.flags = (uint8_t)((f & QEL_F_HELPER_MODE) | ((f & QEL_F_CTX_DATA) ? JIT_F_CTX_DATA : 0) |
                             ((f & QEL_F_CTX_ARG) ? JIT_F_CTX_ARG : 0));
    int r = VIMBO_AgentJit(&req, &params);
    if (r < 0)
        return r;
    nat->len = req.code_len;
    if (req.code != nat->image) {
        nat->code = req.code;
        return 0;
    }
    // a compiler that hands the image back as its code: the code must
    // outlive the image, which the container is written over
    if (req.code_len > size)
        return ZQ_ERR(ZQ_ERR_FAIL, "Native func out of code");
    nat->code = ZQ_MALLOC(req.code_len ? req.code_len : 1);
    if (!nat->code)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memcpy(nat->code, req.code, req.code_len);
    return 0;
}

// The native-code step's write (user: the options): the header names the
// target, then the sections that are not code, the native code of each
// code section, the relocations left and the symbol table.
static int _vimbo_qel_jit(elf_mem *in, vbuf *out, elf_write_ctx *ctx, void *user)
{
    const qel_opts *opts = (const qel_opts *)user;
    uint16_t machine = (uint16_t)(opts->jit_arch <= 3 ? qel_target_machine[opts->jit_arch - 1] : QEL_MACHINE_BPF);
    memcpy(out->buf + out->data_offset + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);

    int ret = ELFLIB_WriteSecs(in, out, ctx, _vimbo_qel_jit_sec_filter, nullptr);
    qel_native nat = {};
    int step = _vimbo_qel_compile(in, out, opts, &nat);
    if (step == 0) {
        // the native code, then at most the rest of the input
        step = _vimbo_qel_make_room(out, (uint64_t)nat.len + in->len);
        if (step == 0)
            step = _vimbo_qel_write_jitted_progs(in, out, ctx, (const uint8_t *)nat.code, nat.len, nat.recs, nat.n);
    }
    _vimbo_qel_native_release(&nat);
    ret |= step;
    ret |= ELFBUF_WriteRelSecs(in, ctx->map, out, ctx->tab);
    ret |= ELFBUF_WriteSymtab(in, ctx->map, out, ctx->tab);
    return ret;
}

// in's image becomes out's container without a copy; in is emptied.
static void _vimbo_qel_hand_over(elf_mem *in, vbuf *out)
{
    out->buf = in->buf;
    out->buf_size = in->len;
    out->data_size = in->len;
    out->data_offset = 0;
    in->buf = nullptr;
    in->len = 0;
}

// out's image replaces in's; out is emptied. in's old block becomes the
// spare one.
static void _vimbo_qel_move_out_to_in(vbuf *out, elf_mem *in, qel_blocks *bl)
{
    ZQ_FREE(bl->spare);
    bl->spare = in->buf;
    bl->spare_cap = bl->in_cap;
    VBUF_MoveToStart(out);
    in->buf = out->buf;
    in->len = out->data_size;
    bl->in_cap = out->buf_size;
    memset(out, 0, sizeof *out);
}

static int _vimbo_qel_convert_jit(elf_mem *in, vbuf *out, qel_blocks *bl, const qel_opts *opts)
{
    if (opts->jit_arch == 0) {
        _vimbo_qel_hand_over(in, out);
        return 0;
    }
    int a = VIMBO_QEL_GetJitArch(in);
    if ((uint32_t)a == opts->jit_arch) {
        _vimbo_qel_hand_over(in, out);
        return 0;
    }
    if (a != 0)
        return QEL_ERR_AT("_vimbo_qel_convert", ZQ_ERR_FAIL, "Has jitted");
    int ret = VIMBO_QEL_CheckOneProgramASection(in);
    if (ret < 0)
        return ret;

    _vimbo_qel_grow_by_doubling(out);
    // the program image and the native code get room when their sizes are known
    ret = _vimbo_qel_reserve(out, bl, in->len, 0);
    if (ret < 0)
        return ret;
    ret = ELFBUF_WriteImage(in, out, _vimbo_qel_jit, (void *)opts, ZQ_MOD, __func__);
    if (ret < 0)
        return ret;
    ZQ_FREE(in->buf);
    in->buf = nullptr;
    in->len = 0;
    VBUF_MoveToStart(out);
    out->buf_size = out->data_size;
    out->flags = 0;
    return 0;
}

// One writing step: reads in, writes a new image into out, which then
// replaces in's.
typedef int (*qel_step_fn)(elf_mem *in, vbuf *out, const qel_opts *opts);

static int _vimbo_qel_step(elf_mem *in, vbuf *out, qel_blocks *bl, const qel_opts *opts, qel_step_fn step,
                           uint64_t growth)
{
    _vimbo_qel_grow_by_doubling(out);
    int ret = _vimbo_qel_reserve(out, bl, in->len, growth);
    if (ret >= 0)
        ret = step(in, out, opts);
    if (ret >= 0)
        _vimbo_qel_move_out_to_in(out, in, bl);
    return ret;
}

static int _vimbo_qel_aggr_step(elf_mem *in, vbuf *out, const qel_opts *opts)
{
    return ELFLIB_AggrProgs(in, out, (opts->flags & QEL_F_INPUT_ORDER) ? 1 : 0);
}

static int _vimbo_qel_data_init_step(elf_mem *in, vbuf *out, const qel_opts *)
{
    return ELFLIB_AddDataInitSec(in, out);
}

static int _vimbo_qel_depends_step(elf_mem *in, vbuf *out, const qel_opts *)
{
    return _vimbo_qel_add_depends_sec(in, out);
}

// At most what the data-initialisation step adds: a record for each entry
// of a relocation section of global data (whose own entries it drops), the
// exit, the symbol, the section's name and header.
static uint64_t _vimbo_qel_data_init_growth(const elf_mem *in)
{
    uint64_t n = 0;
    for (Elf64_Shdr *rel = ELFLIB_GetNextSecByType(in, SHT_REL, nullptr); rel;
         rel = ELFLIB_GetNextSecByType(in, SHT_REL, rel)) {
        Elf64_Shdr *target = ELFLIB_GetRelTarget(in, rel);
        if (target && ELFLIB_IsGlobalDataSec(in, target))
            n += ELF_GET(rel, sh_size) / ELFLIB_REL_SIZE;
    }
    return 40 * n + 256;
}

// At most what the depends step adds: the helper list, its name and header.
static uint64_t _vimbo_qel_depends_growth(void)
{
    return 4ull * VIMBO_QEL_MAX_DEPENDS + 256;
}

// The pipeline on in, whose block holds in_cap bytes.
static int _vimbo_qel_convert_block(elf_mem *in, uint64_t in_cap, vbuf *out, const qel_opts *opts)
{
    qel_blocks bl = {in_cap, nullptr, 0};
    bool container = VIMBO_QEL_IsQelMem(in);
    int ret = _vimbo_qel_check_image(in, container);
    if (ret < 0)
        return ret;
    if (!container) {
        ELFLIB_DropDebugSecs(in);
        ELFLIB_DropBtfSecs(in);
        ELFLIB_DropLlvmSecs(in);
        VIMBO_ELF_DelUnusedFuncs(in);
        ret = VIMBO_QEL_CheckProgramLeft(in);
        _vimbo_qel_drop_unused_data(in);

        if (ret >= 0)
            ret = _vimbo_qel_step(in, out, &bl, opts, _vimbo_qel_aggr_step, 0);
        if (ret >= 0)
            ret = _vimbo_qel_step(in, out, &bl, opts, _vimbo_qel_data_init_step, _vimbo_qel_data_init_growth(in));
        if (ret >= 0)
            ret = _vimbo_qel_step(in, out, &bl, opts, _vimbo_qel_depends_step, _vimbo_qel_depends_growth());
    }
    if (ret >= 0)
        ret = _vimbo_qel_convert_jit(in, out, &bl, opts);
    ZQ_FREE(bl.spare);
    if (ret < 0) {
        ZQ_FREE(out->buf);
        memset(out, 0, sizeof *out);
        return ret;
    }
    return 0;
}

int _vimbo_qel_convert(elf_mem *in, vbuf *out, const qel_opts *opts)
{
    return _vimbo_qel_convert_block(in, in->len, out, opts);
}

// ---------------------------------------------------------------- entry points

int VIMBO_QEL_ConvertBuf(const elf_mem *in, vbuf *out, const qel_opts *opts)
{
    // the copy's block has room past the image for the steps' output
    uint64_t cap = in->len <= (uint64_t)SIZE_MAX - QEL_BLOCK_SLACK ? in->len + QEL_BLOCK_SLACK : in->len;
    elf_mem copy = {(uint8_t *)ZQ_MALLOC(cap ? (size_t)cap : 1), in->len};
    if (!copy.buf)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    if (in->len)
        memcpy(copy.buf, in->buf, (size_t)in->len);
    int ret = _vimbo_qel_convert_block(&copy, cap, out, opts);
    ZQ_FREE(copy.buf);
    return ret;
}

int VIMBO_QEL_ConvertFile2Vbuf(const char *path, vbuf *out, const qel_opts *opts)
{
    elf_mem in = {nullptr, 0};
    // the file as FILE_Mem reads it, in a block with room past it for the
    // steps' output
    int ret = _file_mem(path, &in, (int)QEL_BLOCK_SLACK);
    if (ret != 0)
        return ret;
    ELFLIB_Decrypt(&in);
    ret = _vimbo_qel_convert_block(&in, in.len + QEL_BLOCK_SLACK, out, opts);
    ZQ_FREE(in.buf);
    return ret;
}

// A converted vbuf handed out as an elf_mem; on failure out is untouched.
static int _vimbo_qel_file_to_mem(const char *path, elf_mem *out, const qel_opts *opts)
{
    vbuf b = {};
    int ret = VIMBO_QEL_ConvertFile2Vbuf(path, &b, opts);
    if (ret != 0) {
        VBUF_Release(&b);
        return ret;
    }
    VBUF_MoveToStart(&b);
    out->buf = b.buf;
    out->len = b.data_size;
    return 0;
}

int VIMBO_QEL_ConvertFile2Mem(const char *path, elf_mem *out, const qel_opts *opts)
{
    return _vimbo_qel_file_to_mem(path, out, opts);
}

int VIMBO_QEL_ConvertFile(const char *path, elf_mem *out)
{
    qel_opts opts = {0, 0, 0};
    return VIMBO_QEL_ConvertFile2Mem(path, out, &opts);
}

int VIMBO_QEL_ConvertFile2File(const char *src, const char *dst, const qel_opts *opts)
{
    vbuf b = {};
    int ret = VIMBO_QEL_ConvertFile2Vbuf(src, &b, opts);
    if (ret == 0) {
        ELFLIB_EncryptVbuf(&b);
        ret = VBUF_WriteFile(dst, &b);
    }
    VBUF_Release(&b);
    return ret;
}

int VIMBO_QEL_LoadFile(const char *path, elf_mem *out)
{
    if (VIMBO_QEL_IsQelFile(path)) {
        int ret = FILE_Mem(path, out);
        if (ret != 0)
            return ret;
        ELFLIB_Decrypt(out);
        // handed on as it stands only when it is what the conversion writes
        ret = _vimbo_qel_check_image(out, true);
        if (ret < 0)
            VIMBO_QEL_FreeMem(out);
        return ret;
    }
    // Deliberate, though it looks like a slip: the reader's fixed option set.
    // No native code, code sections in input order (bit 6); bits 4 and 5
    // are read by nothing. Callers of the reader rely on that layout.
    qel_opts opts = {0, 0x70, 0};
    return _vimbo_qel_file_to_mem(path, out, &opts);
}

bool VIMBO_QEL_IsQelFile(const char *path)
{
    elf_mem m = {nullptr, 0};
    if (FILE_Mem(path, &m) != 0)
        return false;
    bool r = VIMBO_QEL_IsQelMem(&m);
    ZQ_FREE(m.buf);
    return r;
}

void VIMBO_QEL_FreeMem(elf_mem *m)
{
    if (!m)
        return;
    ZQ_FREE(m->buf);
    m->buf = nullptr;
    m->len = 0;
}
