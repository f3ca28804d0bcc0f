#include "elf/vimbo_elf.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "elf/vimbo_debug.h"
#include "elf/vimbo_insn.h"

static const char ZQ_MOD[] = "vimbo_elf";

static const char *const maps_sec_names[] = {"maps", ".maps", ".qel.maps"};

Elf64_Shdr *VIMBO_ELF_GetMapsSec(const elf_mem *elf)
{
    for (const char *name : maps_sec_names) {
        Elf64_Shdr *s = ELFLIB_GetSecByName(elf, name);
        if (s)
            return s;
    }
    return nullptr;
}

int VIMBO_ELF_GetMapInfo(const elf_mem *elf, map_sec_info *info)
{
    if (info) {
        info->def_size = 0;
        info->map_count = 0;
        info->defs = nullptr;
    }
    Elf64_Shdr *s = VIMBO_ELF_GetMapsSec(elf);
    if (!s)
        return 0;
    uint32_t index = ELFLIB_GetSecID(elf, s);
    int count = ELFLIB_GetSymNumInSec(elf, index, 0);
    if (count <= 0)
        return 0;
    if (info) {
        uint64_t def_size = ELF_GET(s, sh_size) / (uint64_t)count;
        info->map_count = count;
        info->sec_index = index;
        info->def_size = (uint32_t)def_size;
        // Definitions are handed out only when they all lie in the image.
        info->defs = def_size <= UINT32_MAX ? ELFLIB_GetSecData(elf, s) : nullptr;
    }
    return count;
}

int _vimbo_elf_walk_maps(const elf_mem *elf, map_walk_fn fn, void *user)
{
    map_sec_info info;
    int count = VIMBO_ELF_GetMapInfo(elf, &info);
    if (count <= 0 || !info.defs)
        return 0;
    int result = 0;
    for (int i = 0; i < count; i++) {
        uint64_t at = (uint64_t)i * info.def_size;  // below sh_size: def_size = sh_size / count
        const char *name = ELFLIB_GetSymNameByValue(elf, info.sec_index, at);
        result = fn((uint32_t)i, info.defs + at, info.def_size, name, user);
        if (result < 0)
            break;
    }
    return result;
}

static int open_failed(const char *path)
{
    char msg[256];
    snprintf(msg, sizeof msg, "Can't open file %s \r\n", path ? path : "");
    return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, msg);
}

int VIMBO_ELF_WalkMapByFile(const char *path, map_walk_fn fn, void *user)
{
    elf_mem elf = {nullptr, 0};
    if (!path || ELF_Open(path, &elf) < 0)
        return open_failed(path);
    int r = _vimbo_elf_walk_maps(&elf, fn, user);
    ELF_Close(&elf);
    return r;
}

int VIMBO_ELF_WalkProgByFile(const char *path, elf_func_walk_fn fn, void *user)
{
    elf_mem elf = {nullptr, 0};
    if (!path || ELF_Open(path, &elf) < 0)
        return open_failed(path);
    int r = ELF_WalkProgs(&elf, fn, user);
    ELF_Close(&elf);
    return r;
}

elf_sec_info *VIMBO_ELF_GetProgSecByFuncName(const elf_mem *elf, const char *name, elf_sec_info *info)
{
    if (!name || !info)
        return nullptr;
    elf_sec_info view;
    for (Elf64_Shdr *s = ELF_GetNextSecInfo(elf, nullptr, &view); s; s = ELF_GetNextSecInfo(elf, s, &view)) {
        if (!ELF_IsProgSecInfo(&view))
            continue;
        const char *first = ELFLIB_GetSymNameInSec(elf, view.index, STT_FUNC, 0);
        if (first && strcmp(first, name) == 0) {
            *info = view;
            return info;
        }
    }
    return nullptr;
}

// Instructions of a section's data: at most the largest signed length.
static int32_t code_len(uint64_t size)
{
    return size > (uint64_t)INT32_MAX ? (int32_t)(INT32_MAX & ~7) : (int32_t)size;
}

struct find_caller_ctx {
    uint64_t offset;
    int found;
};

static int32_t find_caller_cb(const bpf_insn *insns, uint32_t j, void *user)
{
    auto *c = (find_caller_ctx *)user;
    bpf_insn in = VIMBO_INSN_Get(insns, j);
    int32_t target = (int32_t)((j + (uint32_t)in.imm + 1u) * 8u);
    if ((uint64_t)(int64_t)target != c->offset)
        return 0;
    c->found = (int)j;
    return -1;
}

int _vimbo_elf_find_caller(const elf_mem *elf, uint32_t sec_index, uint64_t offset)
{
    Elf64_Shdr *s = ELFLIB_GetSecByID(elf, sec_index);
    uint8_t *data = ELFLIB_GetSecData(elf, s);
    if (!data)
        return -1;
    find_caller_ctx c = {offset, -1};
    VIMBO_INSN_WalkBpfCalls((const bpf_insn *)data, code_len(ELF_GET(s, sh_size)), find_caller_cb, &c);
    return c.found;
}

// What makes a function of .text used, gathered from the image as it stands:
// the symbols that relocation entries name (outside debug and type
// information), and the places (section, offset) that entries resolve to or
// that calls inside a .text section land on. Gathering once and again after
// each removal gives the same answers as asking each question of the image,
// at the cost of one scan per removal instead of one per question.
struct use_index {
    std::vector<uint8_t> named;                          // by symbol index
    std::vector<std::pair<uint32_t, uint64_t>> reached;  // sorted
};

// The place an entry against a symbol of a section resolves to: through the
// call distance or the immediate of the instruction it patches, or through
// the word it patches in global data. Nothing outside the target is read.
static void add_resolved(const elf_mem *elf, Elf64_Shdr *r, use_index &u)
{
    Elf64_Shdr *target = ELFLIB_GetRelTarget(elf, r);
    uint8_t *tdata = ELFLIB_GetSecData(elf, target);
    uint32_t n;
    Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, r, &n);
    if (!tdata || !rel)
        return;
    uint64_t tsize = ELF_GET(target, sh_size);
    bool code = ELFLIB_IsProgSec(target), data = ELFLIB_IsGlobalDataSec(elf, target);
    if (!code && !data)
        return;
    // Nothing is written while the index is built: the table is found once.
    uint32_t nsym;
    Elf64_Sym *tab = ELFLIB_GetSymTab(elf, &nsym);
    for (uint32_t k = 0; k < n; k++) {
        Elf64_Rel e = ELF_Load(rel + k);
        uint64_t id = ELF64_R_SYM(e.r_info);
        Elf64_Sym *sym = tab && id < nsym ? tab + id : nullptr;
        if (!sym || tsize < 8 || e.r_offset > tsize - 8)
            continue;
        Elf64_Sym st = ELF_Load(sym);
        uint64_t place = st.st_value;
        if (code) {
            bpf_insn in = VIMBO_INSN_Get(tdata + e.r_offset, 0);
            if (in.code == BPF_OP_CALL)
                place += (uint64_t)(int64_t)(int32_t)((uint32_t)in.imm + 1u) * 8u;
            else if (in.code == BPF_OP_LD_IMM64)
                place += (uint64_t)(int64_t)in.imm;
        } else {
            uint64_t word;
            memcpy(&word, tdata + e.r_offset, sizeof word);
            place += word;
        }
        u.reached.push_back({st.st_shndx, place});
    }
}

struct call_targets_ctx {
    uint32_t sec;
    use_index *u;
};

static int32_t call_target_cb(const bpf_insn *insns, uint32_t j, void *user)
{
    auto *c = (call_targets_ctx *)user;
    bpf_insn in = VIMBO_INSN_Get(insns, j);
    int32_t target = (int32_t)((j + (uint32_t)in.imm + 1u) * 8u);
    c->u->reached.push_back({c->sec, (uint64_t)(int64_t)target});
    return 0;
}

static void build_index(const elf_mem *elf, uint32_t nsym, use_index &u)
{
    u.named.assign(nsym, 0);
    u.reached.clear();
    for (Elf64_Shdr *r = ELFLIB_GetNextSec(elf, nullptr); r; r = ELFLIB_GetNextSec(elf, r)) {
        uint32_t type = ELF_GET(r, sh_type);
        if (type == SHT_REL && !ELFLIB_IsDebugRelSec(elf, r)) {
            uint32_t n;
            Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, r, &n);
            for (uint32_t k = 0; rel && k < n; k++) {
                uint64_t sym = ELF64_R_SYM(ELF_GET(rel + k, r_info));
                if (sym < nsym)
                    u.named[sym] = 1;
            }
            add_resolved(elf, r, u);
        }
        if (ELFLIB_IsTextSec(elf, r)) {
            uint8_t *data = ELFLIB_GetSecData(elf, r);
            call_targets_ctx c = {ELFLIB_GetSecID(elf, r), &u};
            if (data)
                VIMBO_INSN_WalkBpfCalls((const bpf_insn *)data, code_len(ELF_GET(r, sh_size)), call_target_cb, &c);
        }
    }
    std::sort(u.reached.begin(), u.reached.end());
}

static bool func_used(const elf_mem *elf, const use_index &u, uint32_t index, const Elf64_Sym &st)
{
    if (index < u.named.size() && u.named[index])
        return true;  // named by a relocation
    if (std::binary_search(u.reached.begin(), u.reached.end(), std::make_pair((uint32_t)st.st_shndx, st.st_value)))
        return true;  // reached through its section's symbol, or called from inside its section
    // No body to remove: empty, shorter than one instruction, outside its
    // section, or already turned into exits.
    if (st.st_size < sizeof(bpf_insn))
        return true;
    const uint8_t *code = ELFLIB_GetSymData(elf, ELFLIB_GetSymByID(elf, index));
    return !code || code[0] == BPF_OP_EXIT;
}

static void remove_func(const elf_mem *elf, uint32_t index, const Elf64_Sym &st)
{
    Elf64_Sym *sym = ELFLIB_GetSymByID(elf, index);
    if (VIMBO_DebugOn(VIMBO_DBG_LOADER, VIMBO_DBG_PROCESS)) {
        const char *name = ELFLIB_GetSymName(elf, sym);
        DEBUG_PrintPrefix(&g_vimbo_debug, VIMBO_DBG_LOADER, VIMBO_DBG_PROCESS);
        IC_Print(IC_LEVEL_INFO, "delete func %s\n", name ? name : "");
    }
    uint8_t *code = ELFLIB_GetSymData(elf, sym);  // the whole body lies in its section
    if (!code)
        return;
    bpf_insn exit_insn = {};
    exit_insn.code = BPF_OP_EXIT;
    for (uint64_t k = 0; k < st.st_size / sizeof(bpf_insn); k++)
        VIMBO_INSN_Put(code, (uint32_t)k, exit_insn);
    // Its relocation entries go; the relocation pass skips zeroed ones. One
    // sweep zeroes them; the search after it finds any an overlapping
    // section brought back.
    uint64_t lo = st.st_value, hi = st.st_value + st.st_size;
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        if (ELF_GET(s, sh_info) != st.st_shndx)
            continue;
        uint32_t n;
        for (uint32_t k = 0;; k++) {
            Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, s, &n);
            if (!rel || k >= n)
                break;
            Elf64_Rel e = ELF_Load(rel + k);
            if (e.r_info != 0 && e.r_offset >= lo && e.r_offset < hi)
                ELF_Store(rel + k, Elf64_Rel{0, 0});
        }
    }
    while (Elf64_Rel *r = ELFLIB_FindRelInRange(elf, st.st_shndx, lo, hi))
        ELF_Store(r, Elf64_Rel{0, 0});
}

int VIMBO_ELF_DelUnusedFuncs(const elf_mem *elf)
{
    int total = 0;
    // A sound image reaches its fixpoint within one pass per function; the
    // bound stops images whose sections overlap their own tables, where a
    // removal can undo the mark of an earlier one.
    for (uint32_t passes = 0;; passes++) {
        Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(elf);
        if (!ELFLIB_GetSecData(elf, symtab))
            break;
        uint32_t n = ELFLIB_GetSymNum(symtab);
        if (passes > n)
            break;
        int pass = 0;
        use_index u;
        build_index(elf, n, u);
        for (uint32_t i = 0; i < n; i++) {
            Elf64_Sym *sym = ELFLIB_GetSymByID(elf, i);
            if (!sym)
                break;  // the table moved under an earlier removal
            Elf64_Sym st = ELF_Load(sym);
            if (st.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(st.st_info) != STT_FUNC ||
                !ELFLIB_IsTextSecByID(elf, st.st_shndx))
                continue;
            if (func_used(elf, u, i, st))
                continue;
            remove_func(elf, i, st);
            pass++;
            build_index(elf, n, u);  // the removal took references away
        }
        total += pass;
        if (pass == 0)
            break;
    }
    return total;
}
