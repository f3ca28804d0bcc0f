/*
 * Read-only views and copies over an ELF image held in an elf_mem. ELF_Open loads and checks a
 * file, section walks fill elf_sec_info views, and the global-data and code-section helpers build
 * on those walks. Code sections count as one program image, concatenated in section order.
 * ELF_CopyProgs, ELF_DupProgs and ELF_WalkProgs all use that order, so a function's image offset
 * from the walk matches its place in the copied buffer. ELFLIB_FixSymbols is the one routine that
 * writes into the image, rewriting symbols in place through an index map.
 */
#include "elf/elf_utl.h"

#include "base/errcode_utl.h"
#include "base/file_func.h"

static const char ZQ_MOD[] = "elf_utl";

int ELF_Open(const char *path, elf_mem *elf)
{
    int r = FILE_Mem(path, elf);
    if (r < 0)
        return r;
    r = ELFLIB_CheckHeader(elf);
    // A file that loads but fails the header check is released here, leaving buf NULL and len 0 so
    // the elf_mem reads as empty afterwards.
    if (r < 0) {
        ZQ_FREE(elf->buf);
        elf->buf = nullptr;
        elf->len = 0;
    }
    return r;
}

void ELF_Close(elf_mem *elf)
{
    if (!elf)
        return;
    if (elf->buf)
        ZQ_FREE(elf->buf);
    elf->buf = nullptr;
    elf->len = 0;
}

static void _elf_fill_info(const elf_mem *elf, Elf64_Shdr *s, elf_sec_info *info)
{
    info->index = ELFLIB_GetSecID(elf, s);
    info->name = ELFLIB_GetSecName(elf, s);
    info->shdr = s;
    info->data = ELFLIB_GetSecData(elf, s);
}

Elf64_Shdr *ELF_GetNextSecInfo(const elf_mem *elf, const Elf64_Shdr *prev, elf_sec_info *info)
{
    Elf64_Shdr *s = ELFLIB_GetNextSec(elf, prev);
    if (s)
        _elf_fill_info(elf, s, info);
    return s;
}

Elf64_Shdr *ELF_GetNextSecInfoByType(const elf_mem *elf, uint32_t type, const Elf64_Shdr *prev, elf_sec_info *info)
{
    Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, type, prev);
    if (s)
        _elf_fill_info(elf, s, info);
    return s;
}

int ELF_GetSecInfoByID(const elf_mem *elf, uint32_t index, elf_sec_info *info)
{
    Elf64_Shdr *s = ELFLIB_GetSecByID(elf, index);
    if (!s)
        return -1;
    _elf_fill_info(elf, s, info);
    return 0;
}

int ELF_GetSecInfoByName(const elf_mem *elf, const char *name, elf_sec_info *info)
{
    // Only name and data are reset before the lookup, so after a failure a caller testing them
    // sees NULL; index and shdr keep their old contents.
    info->name = nullptr;
    info->data = nullptr;
    Elf64_Shdr *s = ELFLIB_GetSecByName(elf, name);
    if (!s)
        return -1;
    _elf_fill_info(elf, s, info);
    return 0;
}

int ELF_GetSecIDByName(const elf_mem *elf, const char *name)
{
    return ELFLIB_GetSecIDByName(elf, name);
}

Elf64_Sym *ELF_GetSymByID(const elf_mem *elf, int32_t index)
{
    // Without this test a negative index would become a huge unsigned one after the cast.
    return index < 0 ? nullptr : ELFLIB_GetSymByID(elf, (uint32_t)index);
}

const char *ELF_GetSymName(const elf_mem *elf, const Elf64_Sym *sym)
{
    return ELFLIB_GetSymName(elf, sym);
}

bool ELF_IsProgSecInfo(const elf_sec_info *info)
{
    return info && ELFLIB_IsProgSec(info->shdr);
}

static bool _elf_info_is(const elf_sec_info *info, uint32_t type, bool plain, const char *name, size_t cmp_len)
{
    if (!info || !info->shdr || !info->name)
        return false;
    Elf64_Shdr sh = ELF_Load(info->shdr);
    // With plain set, executable sections are excluded, so a code section with a data-like name is
    // not taken for data.
    if (sh.sh_type != type || (plain && (sh.sh_flags & SHF_EXECINSTR)))
        return false;
    // cmp_len 0 asks for an exact name. ELF_IsRodataSecInfo passes 7, the length of ".rodata", so
    // ".rodata.str1.1" also matches.
    return cmp_len ? strncmp(info->name, name, cmp_len) == 0 : strcmp(info->name, name) == 0;
}

bool ELF_IsBssSecInfo(const elf_sec_info *info)
{
    return _elf_info_is(info, SHT_NOBITS, false, ".bss", 0);
}

bool ELF_IsDataSecInfo(const elf_sec_info *info)
{
    return _elf_info_is(info, SHT_PROGBITS, true, ".data", 0);
}

bool ELF_IsRodataSecInfo(const elf_sec_info *info)
{
    return _elf_info_is(info, SHT_PROGBITS, true, ".rodata", 7);
}

int ELF_GetGlobalDataSecs(const elf_mem *elf, elf_global_data_secs *secs)
{
    uint32_t found = 0, rodata = 0;
    bool full = false;
    // Clears the read-only count and both presence flags (bits 8-17) up front, so flags from an
    // earlier call do not survive; bits above 17 are kept.
    secs->word &= ~0x3ff00u;
    elf_sec_info info;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(elf, nullptr, &info); s; s = ELF_GetNextSecInfo(elf, s, &info)) {
        if (ELF_IsBssSecInfo(&info)) {
            secs->bss = info;
            secs->word |= ELF_GDS_HAS_BSS;
        } else if (ELF_IsDataSecInfo(&info)) {
            secs->data = info;
            secs->word |= ELF_GDS_HAS_DATA;
        } else if (ELF_IsRodataSecInfo(&info)) {
            // Read-only sections beyond rodata_cap, or all of them when rodata is NULL, are
            // neither stored nor counted, but the walk goes on and the call then fails.
            if (!secs->rodata || rodata >= secs->rodata_cap) {
                full = true;
                continue;
            }
            secs->rodata[rodata++] = info;
        } else {
            continue;
        }
        found++;
    }
    // Example: .bss, .data and one .rodata give found 3 and rodata 1, so the low 16 bits become
    // 0x0103; the flags set in the loop sit above them and survive.
    secs->word = (secs->word & ~0xffffu) | (rodata << 8) | (found & 0xff);
    if (full)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "too many read-only data sections");
    return (int)found;
}

int ELF_CopyProgs(const elf_mem *elf, void *buf, uint32_t cap)
{
    char msg[256];
    uint64_t total = 0;
    elf_sec_info info;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(elf, nullptr, &info); s; s = ELF_GetNextSecInfo(elf, s, &info)) {
        if (!ELF_IsProgSecInfo(&info))
            continue;
        uint64_t size = ELF_GET(s, sh_size);
        if (!info.data) {
            // Skipping it would move every later section's image offset.
            snprintf(msg, sizeof msg, "code section %u has no data in the image", (unsigned)info.index);
            return ZQ_ERR(ZQ_ERR_FAIL, msg);
        }
        // total never exceeds cap here, so cap - total cannot wrap; with cap 100, total 64 and
        // size 40 the section is refused.
        if (size > cap - total)
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
        if (size)
            memcpy((uint8_t *)buf + total, info.data, (size_t)size);
        total += size;
    }
    return (int)total;
}

void *ELF_DupProgs(const elf_mem *elf)
{
    uint64_t n = ELFLIB_GetProgsSize(elf);
    // The limit is INT32_MAX because ELF_CopyProgs reports the size as an int, and the check below
    // compares it as one.
    if (n == 0 || n > INT32_MAX)
        return nullptr;
    // No size from the file sizes an allocation before its data is known to
    // be in the image.
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(elf, nullptr); s; s = ELFLIB_GetNextSec(elf, s))
        if (ELFLIB_IsProgSec(s) && !ELFLIB_GetSecData(elf, s))
            return nullptr;
    void *buf = ZQ_MALLOC((size_t)n);
    if (!buf)
        return nullptr;
    // Any shortfall or error code means the buffer does not hold the full image, so it is freed.
    if (ELF_CopyProgs(elf, buf, (uint32_t)n) != (int)n) {
        ZQ_FREE(buf);
        return nullptr;
    }
    return buf;
}

int ELF_WalkProgs(const elf_mem *elf, elf_func_walk_fn fn, void *user)
{
    int result = 0;
    uint32_t nsym = 0;
    Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(elf);
    // Without symbol-table data nsym stays 0, so sections are still walked but fn is never called.
    if (ELFLIB_GetSecData(elf, symtab))
        nsym = ELFLIB_GetSymNum(symtab);
    uint64_t off = 0;
    elf_sec_info info;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(elf, nullptr, &info); s; s = ELF_GetNextSecInfo(elf, s, &info)) {
        if (!ELF_IsProgSecInfo(&info))
            continue;
        uint64_t size = ELF_GET(s, sh_size);
        uint64_t sec_off = off;
        // off advances for every code section, even one skipped below, so offsets match the
        // concatenated image; it saturates instead of wrapping.
        off = size > UINT64_MAX - off ? UINT64_MAX : off + size;
        // The record offsets are int32_t, so a section that ends past INT32_MAX is skipped.
        if (!info.data || off > INT32_MAX)
            continue;
        for (uint32_t i = 0; i < nsym; i++) {
            Elf64_Sym *sym = ELFLIB_GetSymByID(elf, i);
            if (!sym)
                break;
            Elf64_Sym st = ELF_Load(sym);
            if (st.st_shndx != info.index || ELF64_ST_TYPE(st.st_info) != STT_FUNC)
                continue;
            // Checked as a subtraction so a huge st_size cannot overflow: in a 64-byte section a
            // function at 48 with size 24 fails, since 24 > 16.
            if (st.st_value > size || st.st_size > size - st.st_value)
                continue;
            func_rec rec;
            rec.sec_name = info.name;
            rec.func_name = ELFLIB_GetStr(elf, st.st_name);
            rec.sec_offset = (int32_t)sec_off;
            // func_offset is the function's place in the whole image: a function at 8 in a section
            // starting at 128 gets 136.
            rec.func_offset = (int32_t)(sec_off + st.st_value);
            rec.size = (uint32_t)st.st_size;
            rec.sec_index = info.index;
            result = fn((const bpf_insn *)(info.data + st.st_value), &rec, user);
            if (result < 0)
                break;
        }
    }
    return result;
}

int ELF_CountStr(const func_rec *recs, int32_t count, const char *s)
{
    int n = 0;
    for (int32_t i = 0; recs && s && i < count; i++)
        if (recs[i].sec_name && strcmp(recs[i].sec_name, s) == 0)
            n++;
    return n;
}

void ELFLIB_FixSymbols(const elf_mem *elf, const elf_idx_map *map)
{
    Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(elf);
    if (!map || !ELFLIB_GetSecData(elf, symtab))
        return;
    uint32_t n = ELFLIB_GetSymNum(symtab);
    Elf64_Shdr *strtab = ELFLIB_GetStrtabSec(elf);
    // s stays at ELFLIB_MAX_SECS when there is no string table, which turns off name shifting
    // below.
    uint32_t s = strtab ? ELFLIB_GetSecID(elf, strtab) : ELFLIB_MAX_SECS;
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Sym *sym = ELFLIB_GetSymByID(elf, i);
        if (!sym)
            break;  // a rewritten symbol moved its own table
        Elf64_Sym st = ELF_Load(sym);
        if (st.st_name != 0 && s < ELFLIB_MAX_SECS)
            st.st_name = (uint32_t)(st.st_name + map[s].delta);
        // new_index 0 marks a section that was not written; its symbols keep their index and
        // value.
        if (st.st_shndx < ELFLIB_MAX_SECS && map[st.st_shndx].new_index != 0) {
            // st_value is relative to its section, so it moves by that section's delta: delta 64
            // turns 16 into 80.
            st.st_value += map[st.st_shndx].delta;
            st.st_shndx = map[st.st_shndx].new_index;
        }
        ELF_Store(sym, st);
    }
}
