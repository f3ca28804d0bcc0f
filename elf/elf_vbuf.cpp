// ELF writer; see elf_vbuf.h.
#include "elf/elf_vbuf.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"
#include "elf/elf_utl.h"

static const char ZQ_MOD[] = "elf_vbuf";

#define ELFBUF_LAST_INDEX (ELFLIB_MAX_SECS - 1)

// The output's ELF header, NULL before ELFBUF_WriteEhdr appended it.
static uint8_t *_elfbuf_out_ehdr(vbuf *out)
{
    if (!out->buf || out->data_size < sizeof(Elf64_Ehdr))
        return nullptr;
    return out->buf + out->data_offset;
}

static void _elfbuf_set_shstrndx(vbuf *out, uint32_t index)
{
    uint8_t *eh = _elfbuf_out_ehdr(out);
    if (eh) {
        uint16_t v = (uint16_t)index;
        memcpy(eh + offsetof(Elf64_Ehdr, e_shstrndx), &v, sizeof v);
    }
}

// Appends a section's data as the reader gives it; the length is the low 32
// bits of sh_size. A NOBITS section carries nothing: its range in the file
// is only a size, and may cover whatever a later step put after it. Any
// other section must have its bytes there, or the output would hold a
// header over whatever data follows it.
static int _elfbuf_append_data(const elf_mem *elf, const Elf64_Shdr *sec, vbuf *out)
{
    if (ELF_GET(sec, sh_type) == SHT_NOBITS)
        return 0;
    const uint8_t *data = ELFLIB_GetSecData(elf, sec);
    if (!data) {
        if (ELF_GET(sec, sh_size) == 0)
            return 0;
        char msg[256];
        const char *name = ELFLIB_GetSecName(elf, sec);
        snprintf(msg, sizeof msg, "Section %u (%s) lies outside the file", (unsigned)ELFLIB_GetSecID(elf, sec),
                 name ? name : "no name");
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    return VBUF_CpyBuf(out, data, (uint32_t)ELF_GET(sec, sh_size));
}

// The output index of input section index, 0 when it was not written.
static uint32_t _elfbuf_new_index(const elf_idx_map *map, uint64_t index)
{
    return index <= ELFBUF_LAST_INDEX ? map[index].new_index : 0;
}

// Symbols of sections that this write did not copy become undefined: their
// input index would name another section, or none, in the output.
static void _elfbuf_unlink_unwritten_syms(const elf_mem *elf, const elf_idx_map *map)
{
    uint32_t n;
    Elf64_Sym *tab = ELFLIB_GetSymTab(elf, &n);
    for (uint32_t i = 0; tab && i < n; i++) {
        uint16_t x = ELF_GET(tab + i, st_shndx);
        if (x != SHN_UNDEF && x < SHN_LORESERVE && !_elfbuf_new_index(map, x))
            ELF_SET(tab + i, st_shndx, (uint16_t)SHN_UNDEF);
    }
}

// Adds delta to r_offset of every entry with a non-zero r_info, in the input.
// The entries come from the reader, which checks that they lie inside the
// image and that the entry size is 0 or 16: no count is ever a division by
// a stored entry size.
static int _elfbuf_shift_rels(const elf_mem *elf, const Elf64_Shdr *rel, uint64_t delta)
{
    if (!delta || ELF_GET(rel, sh_size) == 0)
        return 0;
    uint32_t n = 0;
    Elf64_Rel *e = ELFLIB_GetRelEntries(elf, rel, &n);
    if (!e)
        return ZQ_ERR(ZQ_ERR_FAIL, "Bad rel sec");
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Rel r = ELF_Load(&e[i]);
        if (r.r_info) {
            r.r_offset += delta;
            ELF_Store(&e[i], r);
        }
    }
    return 0;
}

Elf64_Shdr *ELFBUF_AddSec(vbuf *out, elf_sectab *tab, const Elf64_Shdr *from, const char *mod, const char *func,
                          int line)
{
    if (tab->count > ELFBUF_LAST_INDEX) {
        ErrCode_Set(ZQ_ERR_REACH_MAX, "sec num exceed", mod, func, line);
        return nullptr;
    }
    Elf64_Shdr *h = &tab->shdr[tab->count++];
    if (from)
        *h = ELF_Load(from);
    else
        memset(h, 0, sizeof *h);
    h->sh_offset = out->data_size;
    return h;
}

int ELFBUF_WriteImage(elf_mem *elf, vbuf *out, elf_write_body_fn body, void *user, const char *mod,
                      const char *func)
{
    int ret = ELFBUF_WriteEhdr(elf, out);
    if (ret < 0)
        return ret;
    elf_sectab *tab = (elf_sectab *)MEM_Malloc(sizeof(elf_sectab), mod, __LINE__);
    if (!tab) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, func, __LINE__);
        return ZQ_ERR_NO_MEMORY;
    }
    memset(tab, 0, sizeof *tab);
    tab->count = 1;
    elf_idx_map map[ELFLIB_MAX_SECS] = {};
    elf_write_ctx ctx = {tab, map};
    ret |= body(elf, out, &ctx, user);
    ret |= ELFBUF_WriteShdrs(out, tab);
    ZQ_FREE(tab);
    return ret;
}

int ELFBUF_WriteEhdr(const elf_mem *elf, vbuf *out)
{
    const Elf64_Ehdr *eh = ELFLIB_GetEhdr(elf);
    if (!eh)
        return ZQ_ERR(ZQ_ERR_FAIL, "Can't get elf header");
    return VBUF_CpyBuf(out, eh, sizeof(Elf64_Ehdr));
}

int ELFLIB_WriteSecs(const elf_mem *elf, vbuf *out, elf_write_ctx *ctx, elf_sec_filter_fn filter,
                     void *user)
{
    elf_sectab *tab = ctx->tab;
    uint32_t n = ELFLIB_GetSecWalkNum(elf);
    int ret = 0;
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(elf, i);
        if (!sec || !filter(elf, sec, user))
            continue;
        Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, sec);
        if (!h) {
            ret |= ZQ_ERR_REACH_MAX;
            break;
        }
        uint32_t idx = tab->count - 1;
        ELFLIB_SetIdxMap(ctx->map, i, (uint16_t)idx, 0);
        ret |= _elfbuf_append_data(elf, sec, out);
        if (h->sh_type == SHT_STRTAB)
            _elfbuf_set_shstrndx(out, idx);
    }
    return ret;
}

int ELFBUF_WriteStrtab(const elf_mem *elf, const char *name, vbuf *out, elf_write_ctx *ctx)
{
    elf_sectab *tab = ctx->tab;
    Elf64_Shdr *sec = ELFLIB_GetStrtabSec(elf);
    if (!sec)
        return 0;
    Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, sec);
    if (!h)
        return ZQ_ERR_REACH_MAX;
    _elfbuf_set_shstrndx(out, tab->count - 1);
    ELFLIB_FixSymbols(elf, ctx->map);
    int ret = _elfbuf_append_data(elf, sec, out);
    if (name) {
        uint32_t len = (uint32_t)strlen(name) + 1;
        ret |= VBUF_CpyBuf(out, name, len);
        h->sh_size += len;
    }
    return ret;
}

// Copies relocation section sec of elf into the output section h just
// added for it: the target renumbered (the entries shifted by the target's
// move), the data appended.
static int _elfbuf_copy_rel_sec(const elf_mem *elf, Elf64_Shdr *sec, const elf_idx_map *map, vbuf *out,
                                Elf64_Shdr *h)
{
    int ret = 0;
    if (h->sh_info <= ELFBUF_LAST_INDEX && map[h->sh_info].new_index) {
        uint64_t delta = map[h->sh_info].delta;
        h->sh_info = map[h->sh_info].new_index;
        ret |= _elfbuf_shift_rels(elf, sec, delta);
    }
    ret |= _elfbuf_append_data(elf, sec, out);
    return ret;
}

int ELFBUF_WriteRelSecs(const elf_mem *elf, elf_idx_map *map, vbuf *out, elf_sectab *tab)
{
    int ret = 0;
    for (Elf64_Shdr *sec = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); sec;
         sec = ELFLIB_GetNextSecByType(elf, SHT_REL, sec)) {
        // Relocations of a section that was not written would apply to
        // whichever section has its index in the output.
        if (!_elfbuf_new_index(map, ELF_GET(sec, sh_info)))
            continue;
        Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, sec);
        if (!h) {
            ret |= ZQ_ERR_REACH_MAX;
            break;
        }
        ret |= _elfbuf_copy_rel_sec(elf, sec, map, out, h);
    }
    return ret;
}

int ELFBUF_WriteSymtab(const elf_mem *elf, elf_idx_map *map, vbuf *out, elf_sectab *tab)
{
    Elf64_Shdr *sec = ELFLIB_GetSymtabSec(elf);
    if (!sec)
        return 0;
    if (!ELFBUF_ADD_SEC(out, tab, sec))
        return ZQ_ERR_REACH_MAX;
    _elfbuf_unlink_unwritten_syms(elf, map);
    ELFLIB_FixSymbols(elf, map);
    return _elfbuf_append_data(elf, sec, out);
}

int ELFBUF_AppendSym(const elf_mem *elf, const Elf64_Sym *sym, vbuf *out, elf_sectab *tab)
{
    (void)elf;
    // only the symbol table written last may grow: its data must end the
    // output, or the symbol would land in (and lengthen) another section
    if (tab->count < 2)
        return ZQ_ERR(ZQ_ERR_FAIL, "No symtab written");
    Elf64_Shdr *last = &tab->shdr[tab->count - 1];
    if (last->sh_type != SHT_SYMTAB || last->sh_offset + last->sh_size != out->data_size)
        return ZQ_ERR(ZQ_ERR_FAIL, "Last sec isn't symtab");
    int ret = VBUF_CpyBuf(out, sym, sizeof(Elf64_Sym));
    if (ret == 0)
        last->sh_size += sizeof(Elf64_Sym);
    return ret;
}

int ELFBUF_WriteShdrs(vbuf *out, elf_sectab *tab)
{
    uint8_t *eh = _elfbuf_out_ehdr(out);
    if (!eh)
        return ZQ_ERR(ZQ_ERR_FAIL, "Can't get elf header");
    if (tab->count > ELFLIB_MAX_SECS)
        return ZQ_ERR(ZQ_ERR_REACH_MAX, "sec num exceed");
    uint64_t shoff = out->data_size;
    uint16_t shnum = (uint16_t)tab->count;
    memcpy(eh + offsetof(Elf64_Ehdr, e_shoff), &shoff, sizeof shoff);
    memcpy(eh + offsetof(Elf64_Ehdr, e_shnum), &shnum, sizeof shnum);
    int ret = VBUF_CpyBuf(out, tab->shdr, tab->count * (uint32_t)sizeof(Elf64_Shdr));
    if (ret == 0) {
        elf_mem img = {out->buf + out->data_offset, out->data_size};
        ELFLIB_SetRelLink(&img, tab->count - 1);
    }
    return ret;
}

static int _elflib_merge_d1_rel_secs(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map,
                                     vbuf *out, elf_sectab *tab)
{
    int ret = 0;
    uint32_t n = ELFLIB_GetSecWalkNum(elf1);
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(elf1, i);
        if (!sec || ELF_GET(sec, sh_type) != SHT_REL)
            continue;
        Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, sec);
        if (!h) {
            ret |= ZQ_ERR_REACH_MAX;
            break;
        }
        ret |= _elfbuf_copy_rel_sec(elf1, sec, map, out, h);

        const char *name = ELFLIB_GetSecName(elf1, sec);
        Elf64_Shdr *sec2 = name ? ELFLIB_GetSecByName(elf2, name) : nullptr;
        if (sec2) {
            uint32_t info2 = ELF_GET(sec2, sh_info);
            // the second input's half of the map has ELFLIB_MAX_SECS entries
            if (h->sh_info < ELFLIB_MAX_SECS && info2 <= ELFBUF_LAST_INDEX)
                ret |= _elfbuf_shift_rels(elf2, sec2, map[ELFLIB_MAX_SECS + info2].delta);
            const uint8_t *d2 = ELFLIB_GetSecData(elf2, sec2);
            if (d2) {
                uint32_t len = (uint32_t)ELF_GET(sec2, sh_size);
                ret |= VBUF_CpyBuf(out, d2, len);
                h->sh_size += len;
            }
        }
    }
    return ret;
}

static int _elflib_merge_d2_rel_secs(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map,
                                     vbuf *out, elf_sectab *tab)
{
    int ret = 0;
    Elf64_Shdr *str1 = ELFLIB_GetStrtabSec(elf1);
    uint32_t n = ELFLIB_GetSecWalkNum(elf2);
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(elf2, i);
        if (!sec || ELF_GET(sec, sh_type) != SHT_REL)
            continue;
        const char *name = ELFLIB_GetSecName(elf2, sec);
        if (name && ELFLIB_GetSecByName(elf1, name))
            continue;
        Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, sec);
        if (!h) {
            ret |= ZQ_ERR_REACH_MAX;
            break;
        }
        if (h->sh_name && str1)
            h->sh_name += (uint32_t)ELF_GET(str1, sh_size);
        if (h->sh_info <= ELFBUF_LAST_INDEX) {
            const elf_idx_map *m = &map[ELFLIB_MAX_SECS + h->sh_info];
            if (m->new_index)
                h->sh_info = m->new_index;
            ret |= _elfbuf_shift_rels(elf2, sec, m->delta);
        }
        ret |= _elfbuf_append_data(elf2, sec, out);
    }
    return ret;
}

int ELFBUF_MergeRelSecs(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map, vbuf *out,
                        elf_sectab *tab)
{
    return _elflib_merge_d1_rel_secs(elf1, elf2, map, out, tab) |
           _elflib_merge_d2_rel_secs(elf1, elf2, map, out, tab);
}

int ELFBUF_MergeSymtab(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map, vbuf *out,
                       elf_sectab *tab)
{
    Elf64_Shdr *s1 = ELFLIB_GetSymtabSec(elf1);
    Elf64_Shdr *s2 = ELFLIB_GetSymtabSec(elf2);
    if (!s1 || !s2)
        return ZQ_ERR_FAIL;
    Elf64_Shdr *h = ELFBUF_ADD_SEC(out, tab, s1);
    if (!h)
        return ZQ_ERR_REACH_MAX;
    h->sh_size = ELF_GET(s1, sh_size) + ELF_GET(s2, sh_size);
    h->sh_info = ELF_GET(s2, sh_info) + ELFLIB_GetSymNum(s1);
    ELFLIB_FixSymbols(elf1, map);
    int ret = _elfbuf_append_data(elf1, s1, out);
    if (ELFLIB_GetSecData(elf2, s2)) {
        ELFLIB_FixSymbols(elf2, map + ELFLIB_MAX_SECS);
        ret |= _elfbuf_append_data(elf2, s2, out);
    }
    return ret;
}
