// Dropping, aggregation and the data-initialisation program; see elf_prog.h.
#include "elf/elf_prog.h"

#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_insn.h"

static const char ZQ_MOD[] = "elf_prog";

// The failures of the record loop are reported under the step's own name.
#define DI_ERR(code, msg) \
    (ErrCode_Set((code), (msg), ZQ_MOD, "_elflib_data_init_write_data_init", __LINE__), (code))

void ELFLIB_DropSecsByPrefix(elf_mem *elf, const char *prefixes[], int n)
{
    uint32_t count = ELFLIB_GetSecWalkNum(elf);
    for (uint32_t i = 0; i < count; i++) {
        Elf64_Shdr *sec = ELFLIB_GetSecByID(elf, i);
        const char *name = sec ? ELFLIB_GetSecName(elf, sec) : nullptr;
        // every step names sections and symbols through these two, whatever
        // they are called
        if (!name || ELF_GET(sec, sh_type) == SHT_STRTAB || ELF_GET(sec, sh_type) == SHT_SYMTAB)
            continue;
        for (int k = 0; k < n; k++) {
            if (strncmp(name, prefixes[k], strlen(prefixes[k])) == 0) {
                ELF_SET(sec, sh_type, (uint32_t)SHT_NULL);
                break;
            }
        }
    }
}

void ELFLIB_DropDebugSecs(elf_mem *elf)
{
    const char *p[] = {".debug", ".rel.debug"};
    ELFLIB_DropSecsByPrefix(elf, p, 2);
}

void ELFLIB_DropBtfSecs(elf_mem *elf)
{
    const char *p[] = {".BTF", ".rel.BTF"};
    ELFLIB_DropSecsByPrefix(elf, p, 2);
}

void ELFLIB_DropLlvmSecs(elf_mem *elf)
{
    const char *p[] = {".llvm"};
    ELFLIB_DropSecsByPrefix(elf, p, 1);
}

// Section filters for ELFLIB_WriteSecs.
static bool _elflib_type_in(const Elf64_Shdr *sec, bool with_strtab)
{
    uint32_t t = ELF_GET(sec, sh_type);
    return t == SHT_NULL || t == SHT_SYMTAB || t == SHT_REL || (with_strtab && t == SHT_STRTAB);
}

static int _elflib_filter_no_prog(const elf_mem *, const Elf64_Shdr *sec, void *)
{
    return !_elflib_type_in(sec, false) && !ELFLIB_IsProgSec(sec);
}

static int _elflib_filter_named_prog(const elf_mem *elf, const Elf64_Shdr *sec, void *user)
{
    if (!ELFLIB_IsProgSec(sec))
        return 0;
    return (user && (*(const int *)user & 1)) || !ELFLIB_IsTextSec(elf, sec);
}

static int _elflib_filter_prog(const elf_mem *, const Elf64_Shdr *sec, void *)
{
    return ELFLIB_IsProgSec(sec);
}

static int _elflib_filter_text(const elf_mem *elf, const Elf64_Shdr *sec, void *)
{
    return ELFLIB_IsTextSec(elf, sec);
}

static int _elflib_filter_data_init(const elf_mem *, const Elf64_Shdr *sec, void *)
{
    return !_elflib_type_in(sec, true) && !ELFLIB_IsProgSec(sec);
}

// user: the aggregation's flag.
static int _elflib_aggr_progs(elf_mem *elf, vbuf *out, elf_write_ctx *ctx, void *user)
{
    int *flag = (int *)user;
    int ret = ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_no_prog, nullptr);
    if (*flag & 1) {
        ret |= ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_prog, nullptr);
    } else {
        ret |= ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_named_prog, flag);
        ret |= ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_text, nullptr);
    }
    ret |= ELFBUF_WriteRelSecs(elf, ctx->map, out, ctx->tab);
    ret |= ELFBUF_WriteSymtab(elf, ctx->map, out, ctx->tab);
    return ret;
}

int ELFLIB_AggrProgs(const elf_mem *elf, vbuf *out, int flag)
{
    // the aggregation only reads the input (but for the symbol fix-up that
    // every write makes)
    return ELFBUF_WriteImage((elf_mem *)elf, out, _elflib_aggr_progs, &flag, ZQ_MOD, __func__);
}

// The global-data id of a ".data" (1) or ".rodata*" (2 + ordinal) section;
// -1 for anything else or an ordinal that cannot be found.
static int64_t _elflib_data_sec_id(const elf_mem *elf, const Elf64_Shdr *sec)
{
    if (ELFLIB_IsDataSec(elf, sec))
        return 1;
    if (ELFLIB_IsRodataSec(elf, sec)) {
        int k = ELFLIB_GetRodataIndex(elf, sec);
        return k < 0 ? -1 : 2 + (int64_t)k;
    }
    return -1;
}

// The relocation types of a 64-bit pointer of global data.
#define ELFLIB_R_BPF_64_64 1
#define ELFLIB_R_BPF_64_ABS64 2

// One record for entry k of relocation section rel of a global-data holder;
// 0, -1 (ends the step) or the append's failure.
static int _elflib_data_init_record(const elf_mem *elf, const Elf64_Shdr *holder, const Elf64_Shdr *rel, uint32_t k,
                                    const Elf64_Rel *entry, const Elf64_Sym *sym, vbuf *out, Elf64_Shdr *init)
{
    char msg[256];
    if (!sym)
        return DI_ERR(ZQ_ERR_FAIL, "Can't get rel's sym");
    const char *name = ELFLIB_GetSymName(elf, sym);
    if (!name)
        name = "";
    if (ELF_GET(sym, st_shndx) == SHN_UNDEF) {
        snprintf(msg, sizeof msg, "Can't get symbol %s", name);
        return DI_ERR(ZQ_ERR_FAIL, msg);
    }
    if (!ELFLIB_IsDataSec(elf, holder) && !ELFLIB_IsRodataSec(elf, holder))
        return DI_ERR(ZQ_ERR_FAIL, "Not support");
    int64_t holder_id = _elflib_data_sec_id(elf, holder);
    if (holder_id < 0)
        return DI_ERR(ZQ_ERR_FAIL, nullptr);
    const Elf64_Shdr *pointee = ELFLIB_GetSymSec(elf, sym);
    if (!pointee) {
        snprintf(msg, sizeof msg, "Can't get sym %s's sec", name);
        return DI_ERR(ZQ_ERR_FAIL, msg);
    }

    // the word in place holds the addend; it must lie whole inside the holder
    uint64_t r_offset = ELF_GET(entry, r_offset);
    uint64_t hsize = ELF_GET(holder, sh_size);
    const uint8_t *hdata = ELFLIB_GetSecData(elf, holder);
    if (!hdata || hsize < 8 || r_offset > hsize - 8) {
        snprintf(msg, sizeof msg, "Pointer of sym %s outside its sec", name);
        return DI_ERR(ZQ_ERR_FAIL, msg);
    }
    const char *hname = ELFLIB_GetSecName(elf, holder);
    if (!hname)
        hname = "?";
    // the record stores 64 bits: a relocation of a narrower field would
    // write past it
    uint32_t type = (uint32_t)ELF64_R_TYPE(ELF_GET(entry, r_info));
    if (type != ELFLIB_R_BPF_64_64 && type != ELFLIB_R_BPF_64_ABS64) {
        const char *rname = ELFLIB_GetSecName(elf, rel);
        snprintf(msg, sizeof msg,
                 "Relocation %u of section %s (type %u) at %s+%llu to %s: a pointer of global data is 64 bits",
                 (unsigned)k, rname ? rname : "?", (unsigned)type, hname, (unsigned long long)r_offset, name);
        return DI_ERR(ZQ_ERR_FAIL, msg);
    }
    uint64_t word;
    memcpy(&word, hdata + r_offset, sizeof word);
    uint32_t value = (uint32_t)word + (uint32_t)ELF_GET(sym, st_value);
    // where the pointer points in its section, as a load in code is checked:
    // global data at most one past its end, code on an instruction of .text
    uint64_t place = word + ELF_GET(sym, st_value);
    uint64_t psize = ELF_GET(pointee, sh_size);
    const char *pname = ELFLIB_GetSecName(elf, pointee);

    uint8_t src;
    uint32_t imm2, imm3;
    if (ELFLIB_IsBssSec(elf, pointee) || ELFLIB_IsDataSec(elf, pointee) || ELFLIB_IsRodataSec(elf, pointee)) {
        if (place > psize) {
            snprintf(msg, sizeof msg, "Pointer at %s+%llu to %s leaves section %s", hname,
                     (unsigned long long)r_offset, name, pname ? pname : "?");
            return DI_ERR(ZQ_ERR_FAIL, msg);
        }
        int64_t id = ELFLIB_IsBssSec(elf, pointee) ? 0 : _elflib_data_sec_id(elf, pointee);
        if (id < 0)
            return DI_ERR(ZQ_ERR_FAIL, nullptr);
        src = BPF_LD_SRC_DATA, imm2 = (uint32_t)id, imm3 = value;
    } else if (ELFLIB_IsTextSec(elf, pointee)) {
        if (place >= psize || place % sizeof(bpf_insn) != 0) {
            snprintf(msg, sizeof msg, "Pointer at %s+%llu to %s is not an instruction of .text", hname,
                     (unsigned long long)r_offset, name);
            return DI_ERR(ZQ_ERR_FAIL, msg);
        }
        src = BPF_LD_SRC_FUNC, imm2 = value + (uint32_t)ELFLIB_GetProgSecOffset(elf, pointee), imm3 = 0;
    } else if (pointee == VIMBO_ELF_GetMapsSec(elf)) {
        // a map is reached through its load in code, by its index
        const char *map = ELF64_ST_TYPE(ELF_GET(sym, st_info)) == STT_SECTION
                              ? ELFLIB_GetSymNameByValue(elf, ELF_GET(sym, st_shndx), place)
                              : name;
        snprintf(msg, sizeof msg, "Not support: pointer at %s+%llu to map %s", hname, (unsigned long long)r_offset,
                 map ? map : "?");
        return DI_ERR(ZQ_ERR_FAIL, msg);
    } else {
        return DI_ERR(ZQ_ERR_FAIL, "Not support");
    }

    const bpf_insn rec[] = {
        VIMBO_INSN_Make(BPF_OP_LD_IMM64, 1, BPF_LD_SRC_DATA, 0, (int32_t)holder_id),
        VIMBO_INSN_Make(0, 0, 0, 0, (int32_t)(uint32_t)r_offset),
        VIMBO_INSN_Make(BPF_OP_LD_IMM64, 2, src, 0, (int32_t)imm2),
        VIMBO_INSN_Make(0, 0, 0, 0, (int32_t)imm3),
        VIMBO_INSN_Make(BPF_OP_STXDW, 1, 2, 0, 0),
    };
    static_assert(sizeof rec == ELFLIB_DATA_INIT_REC, "a record is five instructions");
    int ret = VBUF_CpyBuf(out, rec, sizeof rec);
    if (ret == 0)
        init->sh_size += sizeof rec;
    return ret;
}

// The records of every relocation section of global data, then the exit;
// -1 from a record ends it at once (no exit instruction).
static int _elflib_data_init_records(elf_mem *elf, vbuf *out, Elf64_Shdr *init)
{
    int ret = 0;
    uint32_t n = ELFLIB_GetSecWalkNum(elf);
    for (uint32_t i = 0; i < n; i++) {
        Elf64_Shdr *rel = ELFLIB_GetSecByID(elf, i);
        if (!rel || ELF_GET(rel, sh_type) != SHT_REL)
            continue;
        Elf64_Shdr *holder = ELFLIB_GetSecByID(elf, ELF_GET(rel, sh_info));
        if (!holder || !ELFLIB_IsGlobalDataSec(elf, holder))
            continue;
        ELF_SET(rel, sh_type, (uint32_t)SHT_NULL);

        uint64_t size = ELF_GET(rel, sh_size);
        if (size / ELFLIB_REL_SIZE > (uint64_t)INT32_MAX)
            return DI_ERR(ZQ_ERR_FAIL, "Bad rel sec");
        if (size == 0)
            continue;
        // every entry must be read: one left out would leave a pointer unset
        uint32_t count = 0;
        const Elf64_Rel *entries = ELFLIB_GetRelEntries(elf, rel, &count);
        if (!entries)
            return DI_ERR(ZQ_ERR_FAIL, "Bad rel sec");
        // the symbol table is found once for the section's entries
        uint32_t nsym;
        const Elf64_Sym *syms = ELFLIB_GetSymTab(elf, &nsym);
        for (uint32_t k = 0; k < count; k++) {
            uint64_t id = ELF64_R_SYM(ELF_GET(&entries[k], r_info));
            const Elf64_Sym *sym = syms && id < nsym ? syms + id : nullptr;
            int r = _elflib_data_init_record(elf, holder, rel, k, &entries[k], sym, out, init);
            if (r == ZQ_ERR_FAIL)
                return r;
            ret |= r;
        }
    }
    const bpf_insn exit_insn = VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0);
    int r = VBUF_CpyBuf(out, &exit_insn, sizeof exit_insn);
    if (r == 0)
        init->sh_size += sizeof exit_insn;
    return ret | r;
}

static int _elflib_data_init_write_data_init(elf_mem *elf, vbuf *out, elf_write_ctx *ctx, void *)
{
    elf_sectab *tab = ctx->tab;
    Elf64_Sym sym = {};

    int ret = ELFBUF_WriteStrtab(elf, ELFLIB_DATA_INIT_SEC, out, ctx);
    ret |= ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_data_init, nullptr);
    ret |= ELFLIB_WriteSecs(elf, out, ctx, _elflib_filter_prog, nullptr);

    Elf64_Shdr *str = ELFLIB_GetStrtabSec(elf);
    Elf64_Shdr *init = nullptr;
    if (!str) {
        ret |= ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    } else if (!(init = ELFBUF_ADD_SEC(out, tab, nullptr))) {
        ret |= ZQ_ERR_REACH_MAX;
    } else {
        uint32_t idx = tab->count - 1;
        init->sh_name = (uint32_t)ELF_GET(str, sh_size);
        init->sh_type = SHT_PROGBITS;
        init->sh_flags = SHF_EXECINSTR;
        int r = _elflib_data_init_records(elf, out, init);
        ret |= r;
        if (r != ZQ_ERR_FAIL) {
            sym.st_name = init->sh_name;
            sym.st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
            sym.st_shndx = (uint16_t)idx;
            sym.st_size = init->sh_size;
        }
    }
    ret |= ELFBUF_WriteRelSecs(elf, ctx->map, out, tab);
    ret |= ELFBUF_WriteSymtab(elf, ctx->map, out, tab);
    ret |= ELFBUF_AppendSym(elf, &sym, out, tab);
    return ret;
}

int ELFLIB_AddDataInitSec(elf_mem *elf, vbuf *out)
{
    return ELFBUF_WriteImage(elf, out, _elflib_data_init_write_data_init, nullptr, ZQ_MOD, __func__);
}
