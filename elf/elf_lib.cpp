/*
 * Reads a 64-bit little-endian relocatable ELF image held in memory, and makes a few in-place
 * edits to it. It covers the header check, the section table, names, the symbol table, REL
 * relocations, section kinds, and the layout of the executable sections laid end to end as one
 * flat image. Every accessor bounds its reads by the image length and returns null, 0 or -1 rather
 * than reading outside, and no section walk goes past ELFLIB_MAX_SECS entries. Lookups chain from
 * section header to its data to the name table. Walks take the previous result back in, and its
 * index is recomputed from the pointer's position. Only ELFLIB_GetEhdr runs the full header check;
 * the others need only an image long enough for a file header.
 */
#include "elf/elf_lib.h"

#include "base/errcode_utl.h"
#include "base/qsort_utl.h"

static const char ZQ_MOD[] = "elf_lib";

// ---- bounds ---------------------------------------------------------------

// [off, off + size) lies inside the image; no sum can wrap.
static bool _elflib_in_image(const elf_mem *elf, uint64_t off, uint64_t size)
{
    // off is compared with the length first, so elf->len - off cannot wrap. With len 100, off 90
    // and size 20: 20 <= 10 is false, so the range is refused.
    return off <= elf->len && size <= elf->len - off;
}

// The file header, when the image is long enough to hold one.
static bool _elflib_load_ehdr(const elf_mem *elf, Elf64_Ehdr *eh)
{
    // Fewer bytes than one Elf64_Ehdr, or no image at all, gives false, and *eh is left untouched.
    if (!elf || !elf->buf || elf->len < sizeof(Elf64_Ehdr))
        return false;
    *eh = ELF_Load((const Elf64_Ehdr *)elf->buf);
    return true;
}

// Section header by position in the table, index 0 included. No image of
// this system has more than ELFLIB_MAX_SECS sections (the header check
// refuses more): headers past that are never handed out, so no walk over a
// crafted table costs more than that many steps.
static Elf64_Shdr *_elflib_shdr_at(const elf_mem *elf, uint64_t index)
{
    Elf64_Ehdr eh;
    // Index 0, the null section, is allowed here; ELFLIB_GetSecByID is the accessor that refuses
    // it.
    if (!_elflib_load_ehdr(elf, &eh) || index >= eh.e_shnum || index >= ELFLIB_MAX_SECS)
        return nullptr;
    uint64_t rel = index * eh.e_shentsize;  // both at most 16 bits
    // The product cannot overflow because e_shentsize is 16-bit and index is below e_shnum. The
    // only possible wrap is e_shoff plus that product, which is refused here before the in-image
    // test.
    if (eh.e_shoff > UINT64_MAX - rel)
        return nullptr;
    uint64_t pos = eh.e_shoff + rel;
    if (!_elflib_in_image(elf, pos, sizeof(Elf64_Shdr)))
        return nullptr;
    return (Elf64_Shdr *)(elf->buf + pos);
}

static uint64_t _elflib_add_sat(uint64_t a, uint64_t b)
{
    // The sum saturates at UINT64_MAX instead of wrapping, so later comparisons such as the
    // INT32_MAX limit in ELFLIB_GetFuncRecs still see an oversize total.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

static bool _elflib_name_is(const char *name, const char *want)
{
    return name && strcmp(name, want) == 0;
}

static bool _elflib_name_starts(const char *name, const char *prefix)
{
    // A null name is false; the comparison covers only the prefix, so ".text.hot" starts with
    // ".text.".
    return name && strncmp(name, prefix, strlen(prefix)) == 0;
}

// ---- header and section table ---------------------------------------------

int ELFLIB_CheckHeader(const elf_mem *elf)
{
    // Each refusal records its message through ZQ_ERR and returns that value. Only a 64-bit,
    // little-endian, current-version, OS-ABI-none, ET_REL image with at most ELFLIB_MAX_SECS
    // sections passes.
    if (!elf || !elf->buf || elf->len < sizeof(Elf64_Ehdr))
        return ZQ_ERR(ZQ_ERR_TOO_SMALL, "too small");
    Elf64_Ehdr eh = ELF_Load((const Elf64_Ehdr *)elf->buf);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong magic");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong class");
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong byte order");
    if (eh.e_ident[EI_VERSION] != EV_CURRENT)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong version");
    if (eh.e_ident[EI_OSABI] != ELFOSABI_NONE)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong OS ABI");
    if (eh.e_type != ET_REL)
        return ZQ_ERR(ZQ_ERR_FAIL, "wrong type, expected relocatable");
    if (eh.e_shnum > ELFLIB_MAX_SECS)
        return ZQ_ERR(ZQ_ERR_FAIL, "too many sections");
    return 0;
}

Elf64_Ehdr *ELFLIB_GetEhdr(const elf_mem *elf)
{
    if (ELFLIB_CheckHeader(elf) != 0)
        return nullptr;
    // This is a pointer into the image itself, so writes through it change the image.
    return (Elf64_Ehdr *)elf->buf;
}

uint32_t ELFLIB_GetSecNum(const elf_mem *elf)
{
    Elf64_Ehdr eh;
    // This is the raw e_shnum from the header, not bounded by the image; ELFLIB_GetSecWalkNum
    // gives the count that can actually be walked.
    return _elflib_load_ehdr(elf, &eh) ? eh.e_shnum : 0;
}

uint32_t ELFLIB_GetSecWalkNum(const elf_mem *elf)
{
    // _elflib_shdr_at hands out the headers below e_shnum and ELFLIB_MAX_SECS that
    // lie inside the image; their positions grow with the index, so those
    // are the first n.
    Elf64_Ehdr eh;
    if (!_elflib_load_ehdr(elf, &eh) || eh.e_shoff > elf->len || elf->len - eh.e_shoff < sizeof(Elf64_Shdr))
        return 0;
    uint64_t n = eh.e_shnum < ELFLIB_MAX_SECS ? eh.e_shnum : ELFLIB_MAX_SECS;
    // With an entry size of 0 no division is done, and n stays at the smaller of e_shnum and
    // ELFLIB_MAX_SECS.
    if (eh.e_shentsize) {
        // This is how many whole headers fit after e_shoff. With len 1000, e_shoff 500 and entsize
        // 64: (1000 - 500 - 64) / 64 + 1 = 7, and the last of them ends at 948.
        uint64_t fit = (elf->len - eh.e_shoff - sizeof(Elf64_Shdr)) / eh.e_shentsize + 1;
        if (fit < n)
            n = fit;
    }
    return (uint32_t)n;
}

Elf64_Shdr *ELFLIB_GetSecByID(const elf_mem *elf, uint32_t index)
{
    // Index 0 is the null section and is never handed out by this accessor.
    return index == 0 ? nullptr : _elflib_shdr_at(elf, index);
}

uint32_t ELFLIB_GetSecID(const elf_mem *elf, const Elf64_Shdr *sec)
{
    Elf64_Ehdr eh;
    if (!sec || !_elflib_load_ehdr(elf, &eh) || eh.e_shentsize == 0)
        return 0;
    // The index is found from the header's distance to the image start, so sec must be a header
    // handed out from this same image.
    uint64_t pos = (uint64_t)((uintptr_t)sec - (uintptr_t)elf->buf);
    // With e_shoff 500, entsize 64 and sec at offset 628: (628 - 500) / 64 = 2.
    return (uint32_t)((pos - eh.e_shoff) / eh.e_shentsize);
}

uint8_t *ELFLIB_GetSecData(const elf_mem *elf, const Elf64_Shdr *sec)
{
    if (!sec || !elf || !elf->buf)
        return nullptr;
    Elf64_Shdr sh = ELF_Load(sec);
    // A section whose bytes [sh_offset, sh_offset + sh_size) do not lie wholly inside the image
    // has no data here.
    if (!_elflib_in_image(elf, sh.sh_offset, sh.sh_size))
        return nullptr;
    return elf->buf + sh.sh_offset;
}

Elf64_Shdr *ELFLIB_GetNextSec(const elf_mem *elf, const Elf64_Shdr *prev)
{
    Elf64_Ehdr eh;
    if (!_elflib_load_ehdr(elf, &eh) || eh.e_shentsize == 0)
        return nullptr;
    // A null prev starts the walk at index 0, so this walk hands out the null section's header
    // first.
    uint64_t index = prev ? (uint64_t)ELFLIB_GetSecID(elf, prev) + 1 : 0;
    return _elflib_shdr_at(elf, index);
}

Elf64_Shdr *ELFLIB_GetNextSecByType(const elf_mem *elf, uint32_t type, const Elf64_Shdr *prev)
{
    // The same walk as ELFLIB_GetNextSec, by position: the header is read
    // once per step, not once for the position and again for the entry.
    Elf64_Ehdr eh;
    if (!_elflib_load_ehdr(elf, &eh) || eh.e_shentsize == 0)
        return nullptr;
    uint64_t index = prev ? (uint64_t)ELFLIB_GetSecID(elf, prev) + 1 : 0;
    // The loop ends when _elflib_shdr_at refuses an index: past e_shnum, past ELFLIB_MAX_SECS, or
    // a header lying outside the image.
    for (Elf64_Shdr *s = _elflib_shdr_at(elf, index); s; s = _elflib_shdr_at(elf, ++index))
        if (ELF_GET(s, sh_type) == type)
            return s;
    return nullptr;
}

int ELFLIB_GetSecNumByType(const elf_mem *elf, uint32_t type)
{
    int n = 0;
    // Each step finds the position again from the previous header, so counting takes one pass over
    // the table.
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, type, nullptr); s; s = ELFLIB_GetNextSecByType(elf, type, s))
        n++;
    return n;
}

Elf64_Shdr *ELFLIB_GetSecByType(const elf_mem *elf, uint32_t type, int n)
{
    // n counts from 0, so n = 0 gives the first section of the type; a negative n never reaches 0
    // and gives null.
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, type, nullptr); s; s = ELFLIB_GetNextSecByType(elf, type, s))
        if (n-- == 0)
            return s;
    return nullptr;
}

Elf64_Shdr *ELFLIB_GetSecByName(const elf_mem *elf, const char *name)
{
    if (!name)
        return nullptr;
    uint32_t num = ELFLIB_GetSecWalkNum(elf);
    // Index 0 is skipped. Names must match exactly, and the first of several sections with the
    // same name wins.
    for (uint32_t i = 1; i < num; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(elf, i);
        if (s && _elflib_name_is(ELFLIB_GetSecName(elf, s), name))
            return s;
    }
    return nullptr;
}

int ELFLIB_GetSecIDByName(const elf_mem *elf, const char *name)
{
    Elf64_Shdr *s = ELFLIB_GetSecByName(elf, name);
    return s ? (int)ELFLIB_GetSecID(elf, s) : -1;
}

Elf64_Shdr *ELFLIB_GetStrtabSec(const elf_mem *elf)
{
    Elf64_Ehdr eh;
    if (!_elflib_load_ehdr(elf, &eh))
        return nullptr;
    // e_shstrndx is used as it stands; an index outside the walkable table gives null, and every
    // name lookup then gives null too.
    return _elflib_shdr_at(elf, eh.e_shstrndx);
}

Elf64_Shdr *ELFLIB_GetSymtabSec(const elf_mem *elf)
{
    // Only the first SHT_SYMTAB section is used, even when more are present.
    return ELFLIB_GetNextSecByType(elf, SHT_SYMTAB, nullptr);
}

Elf64_Shdr *ELFLIB_GetRelSecByTarget(const elf_mem *elf, uint32_t index)
{
    // The first SHT_REL section whose sh_info names the index is returned; SHT_RELA sections are
    // not searched.
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s))
        if (ELF_GET(s, sh_info) == index)
            return s;
    return nullptr;
}

Elf64_Shdr *ELFLIB_GetRelTarget(const elf_mem *elf, const Elf64_Shdr *rel)
{
    return rel ? ELFLIB_GetSecByID(elf, ELF_GET(rel, sh_info)) : nullptr;
}

// ---- names ----------------------------------------------------------------

const char *ELFLIB_GetStr(const elf_mem *elf, uint64_t offset)
{
    Elf64_Shdr *tab = ELFLIB_GetStrtabSec(elf);
    const uint8_t *data = ELFLIB_GetSecData(elf, tab);
    if (!data)
        return nullptr;
    uint64_t size = ELF_GET(tab, sh_size);
    if (offset >= size)
        return nullptr;
    // A name counts only when its zero byte lies inside the table.
    if (!memchr(data + offset, 0, (size_t)(size - offset)))
        return nullptr;
    return (const char *)data + offset;
}

const char *ELFLIB_GetSecName(const elf_mem *elf, const Elf64_Shdr *sec)
{
    return sec ? ELFLIB_GetStr(elf, ELF_GET(sec, sh_name)) : nullptr;
}

const char *ELFLIB_GetSymName(const elf_mem *elf, const Elf64_Sym *sym)
{
    if (!sym)
        return nullptr;
    Elf64_Sym st = ELF_Load(sym);
    // A section symbol takes the name of the section it points at. Its st_shndx of 0 gives no
    // section and so a null name.
    if (ELF64_ST_TYPE(st.st_info) == STT_SECTION)
        return ELFLIB_GetSecName(elf, ELFLIB_GetSecByID(elf, st.st_shndx));
    return ELFLIB_GetStr(elf, st.st_name);
}

// ---- symbols --------------------------------------------------------------

// The symbol table's entries and their number; NULL when its data is not
// inside the image.
static Elf64_Sym *_elflib_symtab(const elf_mem *elf, uint32_t *count)
{
    return ELFLIB_GetSymTab(elf, count);
}

Elf64_Sym *ELFLIB_GetSymTab(const elf_mem *elf, uint32_t *count)
{
    *count = 0;
    Elf64_Shdr *sec = ELFLIB_GetSymtabSec(elf);
    uint8_t *data = ELFLIB_GetSecData(elf, sec);
    if (!data)
        return nullptr;
    *count = (uint32_t)(ELF_GET(sec, sh_size) / sizeof(Elf64_Sym));
    return (Elf64_Sym *)data;
}

uint32_t ELFLIB_GetSymNum(const Elf64_Shdr *sec)
{
    // The count comes from the header alone, without checking that the data lies inside an image.
    return sec ? (uint32_t)(ELF_GET(sec, sh_size) / sizeof(Elf64_Sym)) : 0;
}

int ELFLIB_GetSymID(const elf_mem *elf, const Elf64_Sym *sym)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    if (!tab || !sym || (uintptr_t)sym < (uintptr_t)tab)
        return -1;
    // The id is the pointer's distance from the table in whole entries; any id at or past the
    // count gives -1.
    uint64_t id = ((uintptr_t)sym - (uintptr_t)tab) / sizeof(Elf64_Sym);
    return id < n ? (int)id : -1;
}

Elf64_Sym *ELFLIB_GetSymByID(const elf_mem *elf, uint32_t index)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    return tab && index < n ? tab + index : nullptr;
}

Elf64_Shdr *ELFLIB_GetSymSec(const elf_mem *elf, const Elf64_Sym *sym)
{
    return sym ? ELFLIB_GetSecByID(elf, ELF_GET(sym, st_shndx)) : nullptr;
}

uint8_t *ELFLIB_GetSymData(const elf_mem *elf, const Elf64_Sym *sym)
{
    Elf64_Shdr *sec = ELFLIB_GetSymSec(elf, sym);
    uint8_t *data = ELFLIB_GetSecData(elf, sec);
    if (!data)
        return nullptr;
    Elf64_Sym st = ELF_Load(sym);
    uint64_t size = ELF_GET(sec, sh_size);
    // The symbol's [st_value, st_value + st_size) must lie inside its section. With a section size
    // of 64, value 60 and size 8: 8 > 4, so the result is null.
    if (st.st_value >= size || st.st_size > size - st.st_value)
        return nullptr;
    return data + st.st_value;
}

static Elf64_Sym *_elflib_sym_by_name(const elf_mem *elf, const char *name, bool defined)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    if (!tab || !name)
        return nullptr;
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Sym st = ELF_Load(tab + i);
        // When only defined symbols are wanted, SHN_UNDEF entries are skipped, so an undefined
        // entry with the same name cannot hide the definition.
        if (defined && st.st_shndx == SHN_UNDEF)
            continue;
        if (_elflib_name_is(ELFLIB_GetStr(elf, st.st_name), name))
            return tab + i;
    }
    return nullptr;
}

Elf64_Sym *ELFLIB_GetSymByName(const elf_mem *elf, const char *name)
{
    return _elflib_sym_by_name(elf, name, false);
}

Elf64_Sym *ELFLIB_GetDefinedSymByName(const elf_mem *elf, const char *name)
{
    return _elflib_sym_by_name(elf, name, true);
}

// A symbol of the section: never a section symbol; of the type unless 0.
static bool _elflib_sym_in_sec(const Elf64_Sym &st, uint32_t index, uint32_t type)
{
    uint32_t t = ELF64_ST_TYPE(st.st_info);
    // A type of 0 accepts any symbol type; section symbols are always excluded.
    return st.st_shndx == index && t != STT_SECTION && (type == 0 || t == type);
}

int ELFLIB_GetSymNumInSec(const elf_mem *elf, uint32_t index, uint32_t type)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    int count = 0;
    for (uint32_t i = 0; tab && i < n; i++)
        if (_elflib_sym_in_sec(ELF_Load(tab + i), index, type))
            count++;
    return count;
}

Elf64_Sym *ELFLIB_GetSymInSec(const elf_mem *elf, uint32_t index, uint32_t type, int k)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    // k counts from 0 among the matching symbols in table order, in the same way as
    // ELFLIB_GetSecByType.
    for (uint32_t i = 0; tab && i < n; i++)
        if (_elflib_sym_in_sec(ELF_Load(tab + i), index, type) && k-- == 0)
            return tab + i;
    return nullptr;
}

const char *ELFLIB_GetSymNameInSec(const elf_mem *elf, uint32_t index, uint32_t type, int k)
{
    return ELFLIB_GetSymName(elf, ELFLIB_GetSymInSec(elf, index, type, k));
}

Elf64_Sym *ELFLIB_GetSymByValue(const elf_mem *elf, uint32_t index, uint64_t value)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);
    for (uint32_t i = 0; tab && i < n; i++) {
        Elf64_Sym st = ELF_Load(tab + i);
        if (_elflib_sym_in_sec(st, index, 0) && st.st_value == value)
            return tab + i;
    }
    return nullptr;
}

const char *ELFLIB_GetSymNameByValue(const elf_mem *elf, uint32_t index, uint64_t value)
{
    return ELFLIB_GetSymName(elf, ELFLIB_GetSymByValue(elf, index, value));
}

// ---- relocations ----------------------------------------------------------

Elf64_Rel *ELFLIB_GetRelEntries(const elf_mem *elf, const Elf64_Shdr *rel, uint32_t *count)
{
    *count = 0;
    uint8_t *data = ELFLIB_GetSecData(elf, rel);
    if (!data)
        return nullptr;
    Elf64_Shdr sh = ELF_Load(rel);
    // An sh_entsize of 0 is taken as ELFLIB_REL_SIZE. Any other size gives null with a count of 0.
    if (sh.sh_entsize != 0 && sh.sh_entsize != ELFLIB_REL_SIZE)
        return nullptr;
    *count = (uint32_t)(sh.sh_size / ELFLIB_REL_SIZE);
    return (Elf64_Rel *)data;
}

Elf64_Sym *ELFLIB_GetRelSym(const elf_mem *elf, const Elf64_Rel *entry)
{
    if (!entry)
        return nullptr;
    // The symbol index is the upper half of r_info; an index past the symbol table gives null.
    return ELFLIB_GetSymByID(elf, (uint32_t)ELF64_R_SYM(ELF_GET(entry, r_info)));
}

Elf64_Shdr *ELFLIB_GetRelSymSec(const elf_mem *elf, const Elf64_Rel *entry)
{
    return ELFLIB_GetSymSec(elf, ELFLIB_GetRelSym(elf, entry));
}

bool ELFLIB_IsDebugRelSec(const elf_mem *elf, const Elf64_Shdr *rel)
{
    const char *name = ELFLIB_GetSecName(elf, rel);
    // A REL section without a readable name also counts as debug, so searches that skip debug
    // sections skip it too.
    return !name || _elflib_name_starts(name, ".rel.debug") || _elflib_name_starts(name, ".rel.BTF");
}

// The first entry of the usable relocation sections (all of them, or those
// targeting one section) that match() accepts.
template <typename Match>
static Elf64_Rel *_elflib_find_rel(const elf_mem *elf, bool any_target, uint32_t target, bool skip_debug, Match match)
{
    // Sections are searched in table order and entries in section order, and the first match is
    // returned.
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        if (!any_target && ELF_GET(s, sh_info) != target)
            continue;
        if (skip_debug && ELFLIB_IsDebugRelSec(elf, s))
            continue;
        uint32_t n;
        Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, s, &n);
        for (uint32_t i = 0; rel && i < n; i++)
            if (match(ELF_Load(rel + i)))
                return rel + i;
    }
    return nullptr;
}

Elf64_Rel *ELFLIB_FindRelByOffset(const elf_mem *elf, uint32_t index, uint64_t offset)
{
    // Only the REL sections whose sh_info names index are searched, and debug ones are included.
    return _elflib_find_rel(elf, false, index, false, [&](const Elf64_Rel &r) { return r.r_offset == offset; });
}

Elf64_Rel *ELFLIB_FindRelInRange(const elf_mem *elf, uint32_t index, uint64_t lo, uint64_t hi)
{
    return _elflib_find_rel(elf, false, index, false,
                            [&](const Elf64_Rel &r) { return r.r_info != 0 && r.r_offset >= lo && r.r_offset < hi; });
}

Elf64_Rel *ELFLIB_FindRelBySym(const elf_mem *elf, uint32_t index, uint64_t value)
{
    uint32_t n;
    Elf64_Sym *tab = _elflib_symtab(elf, &n);  // once for the whole search
    // This search covers every REL section whatever its target, and debug ones are included. A
    // symbol index past the table never matches.
    return _elflib_find_rel(elf, true, 0, false, [&](const Elf64_Rel &r) {
        uint64_t id = ELF64_R_SYM(r.r_info);
        if (!tab || id >= n)
            return false;
        Elf64_Sym st = ELF_Load(tab + id);
        return st.st_shndx == index && st.st_value == value;
    });
}

Elf64_Rel *ELFLIB_FindSymRef(const elf_mem *elf, uint32_t sym_index)
{
    // References made from .rel.debug* and .rel.BTF sections are not counted.
    return _elflib_find_rel(elf, true, 0, true, [&](const Elf64_Rel &r) { return ELF64_R_SYM(r.r_info) == sym_index; });
}

// ---- classification and layout --------------------------------------------

bool ELFLIB_IsProgSec(const Elf64_Shdr *sec)
{
    if (!sec)
        return false;
    Elf64_Shdr sh = ELF_Load(sec);
    // Executable PROGBITS sections are the ones laid end to end by ELFLIB_GetProgSecOffset,
    // ELFLIB_GetProgsSize and ELFLIB_GetFuncRecs.
    return sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR);
}

bool ELFLIB_IsTextSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    // Only the exact name ".text" counts here; ELFLIB_IsTextLikeSec also accepts ".text." followed
    // by a suffix.
    return _elflib_name_is(ELFLIB_GetSecName(elf, sec), ".text");
}

bool ELFLIB_IsTextSecByID(const elf_mem *elf, uint32_t index)
{
    return ELFLIB_IsTextSec(elf, ELFLIB_GetSecByID(elf, index));
}

bool ELFLIB_IsTextLikeSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    const char *name = ELFLIB_GetSecName(elf, sec);
    return _elflib_name_is(name, ".text") || _elflib_name_starts(name, ".text.");
}

bool ELFLIB_IsTextLikeSecByID(const elf_mem *elf, uint32_t index)
{
    return ELFLIB_IsTextLikeSec(elf, ELFLIB_GetSecByID(elf, index));
}

bool ELFLIB_IsBssSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    // A section needs both the SHT_NOBITS type and the exact name ".bss".
    return sec && ELF_GET(sec, sh_type) == SHT_NOBITS && _elflib_name_is(ELFLIB_GetSecName(elf, sec), ".bss");
}

// Non-executable PROGBITS.
static bool _elflib_is_plain_data(const Elf64_Shdr *sec)
{
    if (!sec)
        return false;
    Elf64_Shdr sh = ELF_Load(sec);
    return sh.sh_type == SHT_PROGBITS && !(sh.sh_flags & SHF_EXECINSTR);
}

bool ELFLIB_IsDataSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    return _elflib_is_plain_data(sec) && _elflib_name_is(ELFLIB_GetSecName(elf, sec), ".data");
}

bool ELFLIB_IsRodataSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    // The name test is a prefix, so ".rodata.str1.1" counts along with ".rodata".
    return _elflib_is_plain_data(sec) && _elflib_name_starts(ELFLIB_GetSecName(elf, sec), ".rodata");
}

bool ELFLIB_IsGlobalDataSec(const elf_mem *elf, const Elf64_Shdr *sec)
{
    return ELFLIB_IsBssSec(elf, sec) || ELFLIB_IsDataSec(elf, sec) || ELFLIB_IsRodataSec(elf, sec);
}

Elf64_Shdr *ELFLIB_GetNextRodata(const elf_mem *elf, const Elf64_Shdr *prev)
{
    // The walk starts just after prev, or at index 0 when prev is null.
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, prev); s; s = ELFLIB_GetNextSec(elf, s))
        if (ELFLIB_IsRodataSec(elf, s))
            return s;
    return nullptr;
}

int ELFLIB_GetRodataNum(const elf_mem *elf)
{
    int n = 0;
    for (Elf64_Shdr *s = ELFLIB_GetNextRodata(elf, nullptr); s; s = ELFLIB_GetNextRodata(elf, s))
        n++;
    return n;
}

int ELFLIB_GetRodataIndex(const elf_mem *elf, const Elf64_Shdr *sec)
{
    if (!ELFLIB_IsRodataSec(elf, sec))
        return -1;
    int k = 0;
    // k is the number of rodata sections before sec in table order; sections are matched by
    // pointer identity.
    for (Elf64_Shdr *s = ELFLIB_GetNextRodata(elf, nullptr); s; s = ELFLIB_GetNextRodata(elf, s), k++)
        if (s == sec)
            return k;
    return -1;
}

uint64_t ELFLIB_GetBssSize(const elf_mem *elf)
{
    // The section is found by name, not type, and the first ".bss" wins; no such section gives 0.
    Elf64_Shdr *s = ELFLIB_GetSecByName(elf, ".bss");
    return s ? ELF_GET(s, sh_size) : 0;
}

uint64_t ELFLIB_GetProgSecOffset(const elf_mem *elf, const Elf64_Shdr *sec)
{
    uint64_t off = 0;
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, nullptr); s; s = ELFLIB_GetNextSec(elf, s)) {
        if (!ELFLIB_IsProgSec(s))
            continue;
        if (s == sec)
            return off;
        // The offset is the sum of the sizes of the executable sections before sec. With sizes
        // 0x40 and 0x100 ahead of it, sec starts at 0x140.
        off = _elflib_add_sat(off, ELF_GET(s, sh_size));
    }
    // A section that is not executable gives 0, the same as the first executable section.
    return 0;
}

uint64_t ELFLIB_GetProgsSize(const elf_mem *elf)
{
    uint64_t size = 0;
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, nullptr); s; s = ELFLIB_GetNextSec(elf, s))
        if (ELFLIB_IsProgSec(s))
            size = _elflib_add_sat(size, ELF_GET(s, sh_size));
    return size;
}

int ELFLIB_GetFuncNum(const elf_mem *elf)
{
    int n = 0;
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, nullptr); s; s = ELFLIB_GetNextSec(elf, s))
        if (ELFLIB_IsProgSec(s))
            n += ELFLIB_GetSymNumInSec(elf, ELFLIB_GetSecID(elf, s), STT_FUNC);
    return n;
}

static int32_t _elflib_cmp_func_offset(const void *a, const void *b)
{
    int32_t x = ((const func_rec *)a)->func_offset, y = ((const func_rec *)b)->func_offset;
    // The result is -1, 0 or 1 rather than a difference, which could overflow for offsets far
    // apart.
    return (x > y) - (x < y);
}

int ELFLIB_GetFuncRecs(const elf_mem *elf, func_rec *recs, int32_t cap)
{
    uint32_t nsym;
    Elf64_Sym *tab = _elflib_symtab(elf, &nsym);
    if (!recs || cap < 0)
        cap = 0;
    int32_t count = 0;
    uint64_t off = 0;
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, nullptr); s && tab; s = ELFLIB_GetNextSec(elf, s)) {
        if (!ELFLIB_IsProgSec(s))
            continue;
        uint32_t index = ELFLIB_GetSecID(elf, s);
        const char *sec_name = ELFLIB_GetSecName(elf, s);
        uint64_t size = ELF_GET(s, sh_size);
        // The section's functions in symbol-table order.
        for (uint32_t i = 0; i < nsym; i++) {
            Elf64_Sym st = ELF_Load(tab + i);
            if (!_elflib_sym_in_sec(st, index, STT_FUNC))
                continue;
            if (count >= cap)
                goto sort;
            // Every record lies inside its section and the 32-bit image.
            if (st.st_value > size || st.st_size > size - st.st_value || _elflib_add_sat(off, size) > INT32_MAX)
                return -1;
            func_rec *r = &recs[count++];
            r->sec_name = sec_name;
            r->func_name = ELFLIB_GetStr(elf, st.st_name);
            r->sec_offset = (int32_t)off;
            // The function's place in the flat image is its section's offset plus the symbol
            // value.
            r->func_offset = (int32_t)(off + st.st_value);
            r->size = (uint32_t)st.st_size;
            r->sec_index = index;
        }
        off = _elflib_add_sat(off, size);
    }
sort:
    if (count > 1)
        ZQ_QSort(recs, count, (int32_t)sizeof(func_rec), _elflib_cmp_func_offset);
    // Two names of the same code (an alias) give one record: the code is
    // compiled once. Otherwise no two functions share a byte (empty ones
    // take none).
    uint64_t end = 0;
    int32_t kept = 0;
    for (int32_t k = 0; k < count; k++) {
        // A record with the same offset and nonzero size as the last kept one is dropped as an
        // alias. Records of size 0 are never merged.
        if (kept && recs[k].size && recs[k].func_offset == recs[kept - 1].func_offset &&
            recs[k].size == recs[kept - 1].size)
            continue;
        // A kept function at 0x40 with size 0x20 ends at 0x60, so a next one starting at 0x50 with
        // a nonzero size makes the whole call fail with -1.
        if (recs[k].size && (uint64_t)recs[k].func_offset < end)
            return -1;
        if (recs[k].size)
            end = (uint64_t)recs[k].func_offset + recs[k].size;
        recs[kept++] = recs[k];
    }
    // The kept records are packed at the front of recs in offset order.
    return kept;
}

// ---- in-place edits -------------------------------------------------------

void ELFLIB_SetIdxMap(elf_idx_map *map, uint32_t old_index, uint16_t new_index, uint64_t delta)
{
    // A null map or an old_index of 2 * ELFLIB_MAX_SECS or more is ignored without notice.
    if (!map || old_index >= 2 * ELFLIB_MAX_SECS)
        return;
    map[old_index].new_index = new_index;
    map[old_index].delta = delta;
}

void ELFLIB_SetRelLink(const elf_mem *elf, uint32_t value)
{
    // Every SHT_REL header in the walkable table gets its sh_link overwritten inside the image.
    uint32_t num = ELFLIB_GetSecWalkNum(elf);
    for (uint32_t i = 1; i < num; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(elf, i);
        if (s && ELF_GET(s, sh_type) == SHT_REL)
            ELF_SET(s, sh_link, value);
    }
}

void ELFLIB_SetShstrndx(Elf64_Ehdr *ehdr, uint16_t value)
{
    // A null header is ignored.
    if (ehdr)
        ELF_SET(ehdr, e_shstrndx, value);
}
