#include "elf/vimbo_relo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "elf/bpf_helper_ids.h"
#include "elf/vimbo_debug.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_insn.h"

static const char ZQ_MOD[] = "vimbo_relo";

enum { DATA_ID_BSS = 0, DATA_ID_DATA = 1, DATA_ID_RODATA = 2 };

static const struct {
    const char *name;
    int id;
} ext_funcs[] = {
    {"stdin", 0},
    {"stdout", 1},
    {"stderr", 2},
    {"printf", (int)YAV_ID_PRINTF},
    {"puts", (int)YAV_ID_PUTS},
    {"exit", (int)YAV_ID_EXIT},
    {"abort", (int)YAV_ID_ABORT},
};

int VIMBO_RELO_GetExtFuncId(const char *name)
{
    if (!name)
        return -1;
    for (auto &f : ext_funcs)
        if (strcmp(f.name, name) == 0)
            return f.id;
    return -1;
}

static void _vimbo_relo_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void _vimbo_relo_trace(const char *fmt, ...)
{
    if (!VIMBO_DebugOn(VIMBO_DBG_RELO, VIMBO_DBG_PROCESS))
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    DEBUG_PrintPrefix(&g_vimbo_debug, VIMBO_DBG_RELO, VIMBO_DBG_PROCESS);
    IC_Print(IC_LEVEL_INFO, "%s", line);
}

static const char *_vimbo_relo_name_or(const char *name, const char *none)
{
    return name ? name : none;
}

// One relocation entry of a code section, with what it patches.
struct prog_rel {
    const elf_mem *elf;
    uint8_t *code;       // the target section's data
    uint64_t code_size;  // its sh_size
    uint64_t base;       // its image offset
    uint32_t i;          // the instruction's index in it
    Elf64_Sym *sym;
    Elf64_Sym st;
    // The maps section, read on the first map load of a relocation run
    // (a scan of the whole symbol table, so once, not per entry).
    map_sec_info *map_info;
    int *map_count;                     // -2 until read
    std::vector<uint64_t> *map_starts;  // where each map's definition starts, sorted
    // The symbol table, when the patches of this section cannot move it
    // (its code lies clear of the file and section headers); NULL when
    // every entry must search the section table again.
    Elf64_Sym *symtab;
    uint32_t nsym;
};

// [a, a + n) and [b, b + m) share a byte; sums saturate.
static bool _vimbo_relo_ranges_meet(uint64_t a, uint64_t n, uint64_t b, uint64_t m)
{
    uint64_t ae = a > UINT64_MAX - n ? UINT64_MAX : a + n;
    uint64_t be = b > UINT64_MAX - m ? UINT64_MAX : b + m;
    return n && m && a < be && b < ae;
}

// Whether writes into [code, code + size) leave the file header and the
// section headers as they are: then the symbol table stays where it is.
static bool _vimbo_relo_code_clear_of_headers(const elf_mem *elf, const uint8_t *code, uint64_t size)
{
    const Elf64_Ehdr *eh = ELFLIB_GetEhdr(elf);
    if (!code || !eh)
        return false;
    Elf64_Ehdr h = ELF_Load(eh);
    uint64_t at = (uint64_t)(code - elf->buf);
    uint64_t table = (uint64_t)h.e_shnum * h.e_shentsize;
    return !_vimbo_relo_ranges_meet(at, size, 0, sizeof(Elf64_Ehdr)) &&
           !_vimbo_relo_ranges_meet(at, size, h.e_shoff, table);
}

// An immediate plus a symbol value as a byte offset that must lie in
// [0, size] (or [0, size) when strict), in 64 bits so nothing wraps.
static bool _vimbo_relo_offset_in(int32_t imm, uint64_t value, uint64_t size, bool strict, uint64_t *out)
{
    if (value > size)
        return false;
    int64_t off = (int64_t)value + imm;
    if (off < 0 || (uint64_t)off > size || (strict && (uint64_t)off == size))
        return false;
    *out = (uint64_t)off;
    return true;
}

// 64-bit immediate load of a symbol.
static int _vimbo_relo_map(prog_rel &r)
{
    const elf_mem *elf = r.elf;
    char msg[256];
    bpf_insn lo = VIMBO_INSN_Get(r.code, r.i), hi = VIMBO_INSN_Get(r.code, r.i + 1);
    const char *name = _vimbo_relo_name_or(ELFLIB_GetSymName(elf, r.sym), "(null)");
    uint64_t off;

    if (ELFLIB_IsTextSecByID(elf, r.st.st_shndx)) {
        // A function address: an instruction of .text, as an image offset.
        Elf64_Shdr *text = ELFLIB_GetSecByID(elf, r.st.st_shndx);
        if (!ELFLIB_IsProgSec(text) ||
            !_vimbo_relo_offset_in(lo.imm, r.st.st_value, ELF_GET(text, sh_size), true, &off) ||
            off % sizeof(bpf_insn) != 0) {
            snprintf(msg, sizeof msg, "Function address of %s is not an instruction of .text", name);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        lo.src_reg = BPF_LD_SRC_FUNC;
        lo.imm = (int32_t)(ELFLIB_GetProgSecOffset(elf, text) + off);
        VIMBO_INSN_Put(r.code, r.i, lo);
        return 0;
    }

    Elf64_Shdr *sec = ELFLIB_GetSymSec(elf, r.sym);
    if (!sec) {
        snprintf(msg, sizeof msg, "Can't get sym %s section", name);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }

    int32_t id = -1;
    if (ELFLIB_IsBssSec(elf, sec)) {
        id = DATA_ID_BSS;
    } else if (ELFLIB_IsDataSec(elf, sec)) {
        id = DATA_ID_DATA;
    } else if (ELFLIB_IsRodataSec(elf, sec)) {
        int k = ELFLIB_GetRodataIndex(elf, sec);
        if (k < 0)
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
        id = DATA_ID_RODATA + k;
    }
    if (id >= 0) {
        // Global data: the place must lie in its section.
        if (!_vimbo_relo_offset_in(lo.imm, r.st.st_value, ELF_GET(sec, sh_size), false, &off) || off > INT32_MAX) {
            snprintf(msg, sizeof msg, "Load of %s leaves its section", name);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        hi.imm = (int32_t)off;
        lo.imm = id;
        lo.src_reg = BPF_LD_SRC_DATA;
        VIMBO_INSN_Put(r.code, r.i, lo);
        VIMBO_INSN_Put(r.code, r.i + 1, hi);
        return 0;
    }

    // A map, only in the maps section the map information names.
    if (*r.map_count == -2) {
        *r.map_count = VIMBO_ELF_GetMapInfo(elf, r.map_info);
        uint32_t nsym;
        Elf64_Sym *tab = ELFLIB_GetSymTab(elf, &nsym);
        for (uint32_t k = 0; tab && *r.map_count > 0 && k < nsym; k++) {
            Elf64_Sym st = ELF_Load(tab + k);
            if (st.st_shndx == r.map_info->sec_index && ELF64_ST_TYPE(st.st_info) != STT_SECTION)
                r.map_starts->push_back(st.st_value);
        }
        std::sort(r.map_starts->begin(), r.map_starts->end());
    }
    const map_sec_info &info = *r.map_info;
    const int count = *r.map_count;
    if (count <= 0 || r.st.st_shndx != info.sec_index) {
        snprintf(msg, sizeof msg, "Can't relocate load of %s in section %s", name,
                 _vimbo_relo_name_or(ELFLIB_GetSecName(elf, sec), "(null)"));
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, msg);
    }
    // The map is the one whose definition starts at the place; its index is
    // the number of maps that start before it. A place inside a definition,
    // or past the last, names no map.
    uint64_t place = (uint64_t)(int64_t)lo.imm + r.st.st_value;
    const std::vector<uint64_t> &starts = *r.map_starts;
    auto at = std::lower_bound(starts.begin(), starts.end(), place);
    uint64_t index = (uint64_t)(at - starts.begin());
    if (at == starts.end() || *at != place || index >= (uint64_t)count)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
    lo.imm = (int32_t)index;
    lo.src_reg = BPF_LD_SRC_MAP;
    VIMBO_INSN_Put(r.code, r.i, lo);
    return 0;
}

// Call of a function defined in a text-like code section.
static int _vimbo_relo_sub_prog(prog_rel &r)
{
    const elf_mem *elf = r.elf;
    bpf_insn in = VIMBO_INSN_Get(r.code, r.i);
    if (in.src_reg != BPF_PSEUDO_CALL) {
        _vimbo_relo_trace("Err: not call \n");
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    }
    Elf64_Shdr *sec = ELFLIB_GetSymSec(elf, r.sym);
    if (!ELFLIB_IsTextLikeSec(elf, sec))
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    // The callee's section must be part of the program image, and the call
    // must land on one of its instructions.
    uint64_t sec_size = ELF_GET(sec, sh_size), sec_off = ELFLIB_GetProgSecOffset(elf, sec);
    if (!ELFLIB_IsProgSec(sec) || r.st.st_value > sec_size)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "call target outside its section");
    int64_t from = (int64_t)(r.base >> 3) + r.i;
    int64_t target = (int64_t)((sec_off + r.st.st_value) >> 3);
    int64_t lands = target + in.imm + 1;
    if (lands < (int64_t)(sec_off >> 3) || lands >= (int64_t)((sec_off + sec_size) >> 3))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "call target outside its section");
    int32_t imm = (int32_t)(lands - from - 1);
    _vimbo_relo_trace("Relo insn %d from %d to %d \n", (int)from, in.imm, imm);
    in.imm = imm;
    VIMBO_INSN_Put(r.code, r.i, in);
    return 0;
}

// Call of an undefined symbol: one of the external functions.
static int _vimbo_relo_ext_call(prog_rel &r)
{
    char msg[256];
    bpf_insn in = VIMBO_INSN_Get(r.code, r.i);
    if (in.src_reg != BPF_PSEUDO_CALL) {
        _vimbo_relo_trace("Err: not call \n");
        return ZQ_ERR_FAIL;
    }
    const char *name = ELFLIB_GetSymName(r.elf, r.sym);
    if (!name) {
        _vimbo_relo_trace("Err: Can't get func name \n");
        return ZQ_ERR_FAIL;
    }
    int id = VIMBO_RELO_GetExtFuncId(name);
    if (id < 0) {
        snprintf(msg, sizeof msg, "Err: Can't find func %s \n", name);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    in.imm = id;
    in.src_reg = 0;
    VIMBO_INSN_Put(r.code, r.i, in);
    return 0;
}

// One entry: dispatched by the instruction it patches, reported when it fails.
static int _vimbo_relo_process_prog_rel(prog_rel &r, const Elf64_Rel &e)
{
    const elf_mem *elf = r.elf;
    char msg[256];
    uint64_t slot = e.r_offset >> 3;
    r.i = (uint32_t)slot;
    if (r.symtab) {
        uint64_t id = ELF64_R_SYM(e.r_info);
        r.sym = id < r.nsym ? r.symtab + id : nullptr;
    } else {
        r.sym = ELFLIB_GetRelSym(elf, &e);
    }
    int res = -1;
    // The instruction, both slots of a 64-bit load, lies in the section, and
    // the entry is on it, as a load or a call.
    uint64_t slots = r.code ? r.code_size / sizeof(bpf_insn) : 0;
    uint32_t type = (uint32_t)ELF64_R_TYPE(e.r_info);
    bool applies = e.r_offset % sizeof(bpf_insn) == 0 && (type == R_BPF_64_64 || type == R_BPF_64_32);
    if (r.sym && slot < slots && applies) {
        r.st = ELF_Load(r.sym);
        uint8_t op = VIMBO_INSN_Get(r.code, r.i).code;
        if (op == BPF_OP_LD_IMM64 && slot + 1 < slots)
            res = _vimbo_relo_map(r);
        else if (op == BPF_OP_CALL)
            res = r.st.st_shndx != SHN_UNDEF ? _vimbo_relo_sub_prog(r) : _vimbo_relo_ext_call(r);
    }
    if (res == 0)
        return 0;
    snprintf(msg, sizeof msg, "Can't process prog relo: insn:%d, sym_id=%d, sym_name=%s", (int)r.i,
             ELFLIB_GetSymID(elf, r.sym), _vimbo_relo_name_or(ELFLIB_GetSymName(elf, r.sym), "(null)"));
    return ZQ_ERR(ZQ_ERR_FAIL, msg);
}

int VIMBO_RELO_ProgRelo(const elf_mem *elf)
{
    char msg[256];
    // Instruction indexes and function addresses are 32-bit image offsets.
    if (ELFLIB_GetProgsSize(elf) > INT32_MAX)
        return ZQ_ERR(ZQ_ERR_FAIL, "program image too large");
    map_sec_info map_info = {};
    int map_count = -2;
    std::vector<uint64_t> map_starts;
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        Elf64_Shdr *target = ELFLIB_GetRelTarget(elf, s);
        if (!target || !ELFLIB_IsProgSec(target))
            continue;
        prog_rel r = {};
        r.elf = elf;
        r.map_info = &map_info;
        r.map_count = &map_count;
        r.map_starts = &map_starts;
        r.base = ELFLIB_GetProgSecOffset(elf, target);
        r.code = ELFLIB_GetSecData(elf, target);
        r.code_size = ELF_GET(target, sh_size);
        uint32_t n;
        Elf64_Rel *entries = ELFLIB_GetRelEntries(elf, s, &n);
        ELF_SET(s, sh_type, (uint32_t)SHT_NULL);  // consumed, whatever follows
        if (_vimbo_relo_code_clear_of_headers(elf, r.code, r.code_size))
            r.symtab = ELFLIB_GetSymTab(elf, &r.nsym);
        if (!entries) {
            // Skipping it would leave its code unrelocated.
            snprintf(msg, sizeof msg, "Relocation section %u has no valid entries",
                     (unsigned)ELFLIB_GetSecID(elf, s));
            return ZQ_ERR(ZQ_ERR_FAIL, msg);
        }
        for (uint32_t k = 0; k < n; k++) {
            // Entries are re-read each time: a patched instruction may
            // overlap them in a crafted image.
            entries = ELFLIB_GetRelEntries(elf, s, &n);
            if (!entries || k >= n)
                break;
            Elf64_Rel e = ELF_Load(entries + k);
            if (e.r_info == 0)
                continue;
            if (_vimbo_relo_process_prog_rel(r, e) != 0)
                return -1;
        }
    }
    return 0;
}

// The base that a symbol's section has in the caller's record.
static int _vimbo_relo_data(const elf_mem *elf, const data_bases *bases, const Elf64_Sym *sym, uint64_t *addr)
{
    Elf64_Shdr *sec = ELFLIB_GetSymSec(elf, sym);
    if (!bases || !sec)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    void *base = nullptr;
    uint64_t off = 0;
    if (ELFLIB_IsBssSec(elf, sec)) {
        base = bases->bss;
    } else if (ELFLIB_IsDataSec(elf, sec)) {
        base = bases->data;
    } else if (ELFLIB_IsRodataSec(elf, sec)) {
        int k = ELFLIB_GetRodataIndex(elf, sec);
        base = bases->rodata && k >= 0 ? bases->rodata[k] : nullptr;
    } else if (ELFLIB_IsProgSec(sec)) {
        base = bases->text;
        off = ELFLIB_GetProgSecOffset(elf, sec);  // the section's place in the program image
    }
    if (!base)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    *addr = (uint64_t)(uintptr_t)base + off + ELF_GET(sym, st_value);
    return 0;
}

static int _vimbo_relo_process_data_rel(const elf_mem *elf, const data_bases *bases, uint32_t data_index,
                                        const Elf64_Shdr *data_sec, const Elf64_Rel &e)
{
    char msg[256];
    Elf64_Sym *sym = ELFLIB_GetRelSym(elf, &e);
    const uint8_t *image = ELFLIB_GetSecData(elf, data_sec);
    uint64_t size = ELF_GET(data_sec, sh_size);
    uint64_t addr;
    int res = _vimbo_relo_data(elf, bases, sym, &addr);
    // The word lies inside .data, in the image and in the copy.
    if (res == 0 && (!image || !bases->data || size < 8 || e.r_offset > size - 8))
        res = ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
    if (res == 0) {
        // Entries carry no addend: it is the word the image holds there.
        uint64_t addend;
        memcpy(&addend, image + e.r_offset, sizeof addend);
        addr += addend;
        memcpy((uint8_t *)bases->data + e.r_offset, &addr, sizeof addr);
        return 0;
    }
    snprintf(msg, sizeof msg, "Can't process data relo: sec:%d, symbol:%s, target:%s", (int)data_index,
             _vimbo_relo_name_or(ELFLIB_GetSymNameByValue(elf, data_index, e.r_offset), "?"),
             _vimbo_relo_name_or(ELFLIB_GetSymName(elf, sym), "?"));
    return ZQ_ERR(ZQ_ERR_FAIL, msg);
}

int VIMBO_RELO_DataRelo(const elf_mem *elf, const data_bases *bases)
{
    // The caller's copy is one of the first ".data"; places in any other
    // section of that name would be written past it.
    Elf64_Shdr *data = ELFLIB_GetSecByName(elf, ".data");
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        Elf64_Shdr *target = ELFLIB_GetRelTarget(elf, s);
        if (!ELFLIB_IsDataSec(elf, target))
            continue;
        uint32_t n;
        Elf64_Rel *entries = ELFLIB_GetRelEntries(elf, s, &n);
        if (!entries)
            continue;
        uint32_t index = ELFLIB_GetSecID(elf, target);
        if (target != data) {
            char msg[128];
            snprintf(msg, sizeof msg, "Can't process data relo: sec:%d is a second .data section", (int)index);
            return ZQ_ERR(ZQ_ERR_FAIL, msg);
        }
        for (uint32_t k = 0; k < n; k++)
            if (_vimbo_relo_process_data_rel(elf, bases, index, target, ELF_Load(entries + k)) != 0)
                return -1;
    }
    return 0;
}

bool VIMBO_RELO_IsReferenced(const elf_mem *elf, uint32_t sec_index, int32_t value, uint8_t mode)
{
    // Only reads: the symbol table is found once for all entries.
    uint32_t nsym;
    Elf64_Sym *tab = ELFLIB_GetSymTab(elf, &nsym);
    if (!tab)
        return false;
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        if (ELFLIB_IsDebugRelSec(elf, s))
            continue;
        uint32_t n;
        Elf64_Rel *entries = ELFLIB_GetRelEntries(elf, s, &n);
        for (uint32_t k = 0; entries && k < n; k++) {
            Elf64_Rel e = ELF_Load(entries + k);
            uint64_t id = ELF64_R_SYM(e.r_info);
            if (id >= nsym)
                continue;
            Elf64_Sym st = ELF_Load(tab + id);
            if (st.st_shndx == sec_index && (mode != 0 || st.st_value == (uint64_t)(int64_t)value))
                return true;
        }
    }
    return false;
}
