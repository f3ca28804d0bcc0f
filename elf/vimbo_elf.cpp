#include "elf/vimbo_elf.h"

#include <algorithm>
#include <set>
#include <cstdio>
#include <cstring>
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

static int _vimbo_elf_open_failed(const char *path)
{
    char msg[256];
    snprintf(msg, sizeof msg, "Can't open file %s \r\n", path ? path : "");
    return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, msg);
}

int VIMBO_ELF_WalkMapByFile(const char *path, map_walk_fn fn, void *user)
{
    elf_mem elf = {nullptr, 0};
    if (!path || ELF_Open(path, &elf) < 0)
        return _vimbo_elf_open_failed(path);
    int r = _vimbo_elf_walk_maps(&elf, fn, user);
    ELF_Close(&elf);
    return r;
}

int VIMBO_ELF_WalkProgByFile(const char *path, elf_func_walk_fn fn, void *user)
{
    elf_mem elf = {nullptr, 0};
    if (!path || ELF_Open(path, &elf) < 0)
        return _vimbo_elf_open_failed(path);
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
static int32_t _vimbo_elf_code_len(uint64_t size)
{
    return size > (uint64_t)INT32_MAX ? (int32_t)(INT32_MAX & ~7) : (int32_t)size;
}

// The offsets in section sec of the instructions that a live relocation
// entry still patches, sorted: a call among them has not been resolved, and
// its distance says nothing about where it lands.
static std::vector<uint64_t> _vimbo_elf_pending_offsets(const elf_mem *elf, uint32_t sec)
{
    std::vector<uint64_t> v;
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        if (ELF_GET(s, sh_info) != sec)
            continue;
        uint32_t n;
        Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, s, &n);
        for (uint32_t k = 0; rel && k < n; k++) {
            Elf64_Rel e = ELF_Load(rel + k);
            if (e.r_info != 0)
                v.push_back(e.r_offset);
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

static bool _vimbo_elf_is_pending(const std::vector<uint64_t> &pending, uint64_t offset)
{
    return std::binary_search(pending.begin(), pending.end(), offset);
}

struct find_caller_ctx {
    uint64_t offset;
    int found;
    const std::vector<uint64_t> *pending;
};

static int32_t _vimbo_elf_find_caller_cb(const bpf_insn *insns, uint32_t j, void *user)
{
    auto *c = (find_caller_ctx *)user;
    if (_vimbo_elf_is_pending(*c->pending, (uint64_t)j * sizeof(bpf_insn)))
        return 0;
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
    std::vector<uint64_t> pending = _vimbo_elf_pending_offsets(elf, sec_index);
    find_caller_ctx c = {offset, -1, &pending};
    VIMBO_INSN_WalkBpfCalls((const bpf_insn *)data, _vimbo_elf_code_len(ELF_GET(s, sh_size)), _vimbo_elf_find_caller_cb,
                            &c);
    return c.found;
}

// What makes a function of .text used, gathered once from the image: how
// many relocation entries (outside debug and type information) name each
// symbol, and how many entries resolve to, or calls inside a .text section
// land on, each place (section, offset). A removal takes away exactly the
// references that lie in the removed body, so it lowers those counts instead
// of gathering everything again, and wakes the functions whose last
// reference went: the answers stay those of asking each question of the
// image as it stands, at linear cost.
using use_place = std::pair<uint32_t, uint64_t>;

struct use_index {
    std::vector<uint32_t> named;                        // entries naming each symbol index
    std::vector<use_place> places;                      // sorted, each once
    std::vector<uint32_t> reached;                      // references to each place
    std::vector<uint8_t> candidate;                     // by symbol index: a function of .text
    std::vector<std::pair<use_place, uint32_t>> funcs;  // the candidates by place, sorted
    // The candidates to look at, in table order: in this pass, and in the
    // next (those woken behind the cursor).
    std::set<uint32_t> now, next;
    uint32_t cursor = 0;
    // Calls patched by a live relocation entry, as (section, offset): they
    // are counted through their entries only.
    std::vector<use_place> pending;
};

// One relocation section's view for resolving its entries.
struct rel_view {
    Elf64_Rel *rel;
    uint32_t n;
    const uint8_t *tdata;
    uint64_t tsize;
    bool code;
    Elf64_Sym *symtab;
    uint32_t nsym;
};

// The view of a relocation section whose entries can resolve to a place:
// one against code or global data. false for any other.
static bool _vimbo_elf_open_rel_view(const elf_mem *elf, Elf64_Shdr *r, rel_view *v)
{
    Elf64_Shdr *target = ELFLIB_GetRelTarget(elf, r);
    v->tdata = ELFLIB_GetSecData(elf, target);
    v->rel = ELFLIB_GetRelEntries(elf, r, &v->n);
    if (!v->tdata || !v->rel)
        return false;
    v->tsize = ELF_GET(target, sh_size);
    v->code = ELFLIB_IsProgSec(target);
    if (!v->code && !ELFLIB_IsGlobalDataSec(elf, target))
        return false;
    v->symtab = ELFLIB_GetSymTab(elf, &v->nsym);
    return true;
}

// The place entry k resolves to: through the call distance or the immediate
// of the instruction it patches, or through the word it patches in global
// data. Nothing outside the target is read.
static bool _vimbo_elf_resolve_entry(const rel_view &v, uint32_t k, use_place *out)
{
    Elf64_Rel e = ELF_Load(v.rel + k);
    uint64_t id = ELF64_R_SYM(e.r_info);
    Elf64_Sym *sym = v.symtab && id < v.nsym ? v.symtab + id : nullptr;
    if (!sym || v.tsize < 8 || e.r_offset > v.tsize - 8)
        return false;
    Elf64_Sym st = ELF_Load(sym);
    uint64_t place = st.st_value;
    if (v.code) {
        bpf_insn in = VIMBO_INSN_Get(v.tdata + e.r_offset, 0);
        if (in.code == BPF_OP_CALL)
            place += (uint64_t)(int64_t)(int32_t)((uint32_t)in.imm + 1u) * 8u;
        else if (in.code == BPF_OP_LD_IMM64)
            place += (uint64_t)(int64_t)in.imm;
    } else {
        uint64_t word;
        memcpy(&word, v.tdata + e.r_offset, sizeof word);
        place += word;
    }
    *out = {st.st_shndx, place};
    return true;
}

struct call_targets_ctx {
    uint32_t sec;
    uint64_t base;  // offset of the walked code in its section
    std::vector<use_place> *out;
    const std::vector<use_place> *pending;
};

static int32_t _vimbo_elf_call_target_cb(const bpf_insn *insns, uint32_t j, void *user)
{
    auto *c = (call_targets_ctx *)user;
    use_place at = {c->sec, c->base + (uint64_t)j * sizeof(bpf_insn)};
    if (std::binary_search(c->pending->begin(), c->pending->end(), at))
        return 0;
    bpf_insn in = VIMBO_INSN_Get(insns, j);
    int32_t target = (int32_t)((j + (uint32_t)in.imm + 1u) * 8u + (uint32_t)c->base);
    c->out->push_back({c->sec, (uint64_t)(int64_t)target});
    return 0;
}

// The places reached by the resolved calls of code (len bytes at offset base
// of .text section sec).
static void _vimbo_elf_add_call_targets(const use_index &u, const uint8_t *code, int32_t len, uint32_t sec,
                                        uint64_t base, std::vector<use_place> *out)
{
    call_targets_ctx c = {sec, base, out, &u.pending};
    VIMBO_INSN_WalkBpfCalls((const bpf_insn *)code, len, _vimbo_elf_call_target_cb, &c);
}

static bool _vimbo_elf_removal_candidate(const elf_mem *elf, const Elf64_Sym &st)
{
    return st.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(st.st_info) == STT_FUNC && ELFLIB_IsTextSecByID(elf, st.st_shndx);
}

// The candidates of the first pass; false when there is none.
static bool _vimbo_elf_find_candidates(const elf_mem *elf, uint32_t nsym, use_index &u)
{
    u.candidate.assign(nsym, 0);
    uint32_t n;
    Elf64_Sym *tab = ELFLIB_GetSymTab(elf, &n);  // nothing is written here
    for (uint32_t i = 0; tab && i < nsym && i < n; i++) {
        Elf64_Sym st = ELF_Load(tab + i);
        if (!_vimbo_elf_removal_candidate(elf, st))
            continue;
        u.candidate[i] = 1;
        u.funcs.push_back({{st.st_shndx, st.st_value}, i});
        u.now.insert(u.now.end(), i);
    }
    std::sort(u.funcs.begin(), u.funcs.end());
    return !u.now.empty();
}

// Only places in a section named .text are ever asked about: the candidates
// lie there, and a count of any other place wakes nothing. Those are all the
// index keeps, so that its size follows the references into .text, not
// every relocation of the image.
static std::vector<uint8_t> _vimbo_elf_text_sections(const elf_mem *elf)
{
    std::vector<uint8_t> text;
    for (Elf64_Shdr *r = ELFLIB_GetNextSec(elf, nullptr); r; r = ELFLIB_GetNextSec(elf, r)) {
        if (!ELFLIB_IsTextSec(elf, r))
            continue;
        uint32_t sec = ELFLIB_GetSecID(elf, r);
        if (sec >= text.size())
            text.resize((size_t)sec + 1, 0);
        text[sec] = 1;
    }
    return text;
}

static void _vimbo_elf_build_index(const elf_mem *elf, uint32_t nsym, use_index &u)
{
    u.named.assign(nsym, 0);
    u.pending.clear();
    for (Elf64_Shdr *r = ELFLIB_GetNextSec(elf, nullptr); r; r = ELFLIB_GetNextSec(elf, r)) {
        if (!ELFLIB_IsTextSec(elf, r))
            continue;
        uint32_t sec = ELFLIB_GetSecID(elf, r);
        for (uint64_t off : _vimbo_elf_pending_offsets(elf, sec))
            u.pending.push_back({sec, off});
    }
    std::sort(u.pending.begin(), u.pending.end());
    std::vector<uint8_t> text = _vimbo_elf_text_sections(elf);
    std::vector<use_place> all;
    for (Elf64_Shdr *r = ELFLIB_GetNextSec(elf, nullptr); r; r = ELFLIB_GetNextSec(elf, r)) {
        if (ELF_GET(r, sh_type) == SHT_REL && !ELFLIB_IsDebugRelSec(elf, r)) {
            uint32_t n;
            Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, r, &n);
            for (uint32_t k = 0; rel && k < n; k++) {
                uint64_t sym = ELF64_R_SYM(ELF_GET(rel + k, r_info));
                if (sym < nsym)
                    u.named[sym]++;
            }
            rel_view v;
            use_place p;
            if (_vimbo_elf_open_rel_view(elf, r, &v))
                for (uint32_t k = 0; k < v.n; k++)
                    if (_vimbo_elf_resolve_entry(v, k, &p) && p.first < text.size() && text[p.first])
                        all.push_back(p);
        }
        if (ELFLIB_IsTextSec(elf, r)) {
            uint8_t *data = ELFLIB_GetSecData(elf, r);
            if (data)
                _vimbo_elf_add_call_targets(u, data, _vimbo_elf_code_len(ELF_GET(r, sh_size)), ELFLIB_GetSecID(elf, r),
                                            0, &all);
        }
    }
    std::sort(all.begin(), all.end());
    u.places.clear();
    u.reached.clear();
    for (size_t i = 0; i < all.size(); i++) {
        if (i == 0 || all[i] != all[i - 1]) {
            u.places.push_back(all[i]);
            u.reached.push_back(0);
        }
        u.reached.back()++;
    }
}

static uint32_t *_vimbo_elf_reached_count(use_index &u, const use_place &p)
{
    auto it = std::lower_bound(u.places.begin(), u.places.end(), p);
    if (it == u.places.end() || *it != p)
        return nullptr;
    return &u.reached[(size_t)(it - u.places.begin())];
}

static void _vimbo_elf_wake(use_index &u, uint32_t index)
{
    (index > u.cursor ? u.now : u.next).insert(index);
}

static void _vimbo_elf_drop_named(use_index &u, uint64_t sym)
{
    if (sym < u.named.size() && u.named[sym] && --u.named[sym] == 0 && u.candidate[sym])
        _vimbo_elf_wake(u, (uint32_t)sym);
}

static void _vimbo_elf_drop_place(use_index &u, const use_place &p)
{
    uint32_t *c = _vimbo_elf_reached_count(u, p);
    if (!c || !*c || --*c != 0)
        return;
    auto it = std::lower_bound(u.funcs.begin(), u.funcs.end(), std::make_pair(p, 0u));
    for (; it != u.funcs.end() && it->first == p; ++it)
        _vimbo_elf_wake(u, it->second);
}

static bool _vimbo_elf_func_used(const elf_mem *elf, use_index &u, uint32_t index, const Elf64_Sym &st)
{
    if (index < u.named.size() && u.named[index])
        return true;  // named by a relocation
    uint32_t *c = _vimbo_elf_reached_count(u, {st.st_shndx, st.st_value});
    if (c && *c)
        return true;  // reached through its section's symbol, or called from inside its section
    // No body to remove: empty, shorter than one instruction, outside its
    // section, or already turned into exits.
    if (st.st_size < sizeof(bpf_insn))
        return true;
    const uint8_t *code = ELFLIB_GetSymData(elf, ELFLIB_GetSymByID(elf, index));
    return !code || code[0] == BPF_OP_EXIT;
}

// Lowers the counts by the references of the body about to go, as _vimbo_elf_build_index
// counted them: its calls and the live entries of the relocation sections
// of its section that patch it.
static void _vimbo_elf_drop_body_references(const elf_mem *elf, use_index &u, const Elf64_Sym &st, const uint8_t *code)
{
    std::vector<use_place> gone;
    _vimbo_elf_add_call_targets(u, code, _vimbo_elf_code_len(st.st_size), st.st_shndx, st.st_value, &gone);
    uint64_t lo = st.st_value, hi = st.st_value + st.st_size;
    for (Elf64_Shdr *s = ELFLIB_GetNextSecByType(elf, SHT_REL, nullptr); s; s = ELFLIB_GetNextSecByType(elf, SHT_REL, s)) {
        if (ELF_GET(s, sh_info) != st.st_shndx || ELFLIB_IsDebugRelSec(elf, s))
            continue;
        rel_view v;
        bool resolves = _vimbo_elf_open_rel_view(elf, s, &v);
        uint32_t n;
        Elf64_Rel *rel = ELFLIB_GetRelEntries(elf, s, &n);
        for (uint32_t k = 0; rel && k < n; k++) {
            Elf64_Rel e = ELF_Load(rel + k);
            if (e.r_info == 0 || e.r_offset < lo || e.r_offset >= hi)
                continue;
            _vimbo_elf_drop_named(u, ELF64_R_SYM(e.r_info));
            use_place p;
            if (resolves && _vimbo_elf_resolve_entry(v, k, &p))
                gone.push_back(p);
        }
    }
    for (const use_place &p : gone)
        _vimbo_elf_drop_place(u, p);
}

static void _vimbo_elf_remove_func(const elf_mem *elf, use_index &u, uint32_t index, const Elf64_Sym &st)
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
    _vimbo_elf_drop_body_references(elf, u, st, code);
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
    Elf64_Shdr *symtab = ELFLIB_GetSymtabSec(elf);
    if (!ELFLIB_GetSecData(elf, symtab))
        return 0;
    uint32_t n = ELFLIB_GetSymNum(symtab);
    use_index u;
    if (!_vimbo_elf_find_candidates(elf, n, u))
        return 0;  // only images with functions in .text pay for the index
    _vimbo_elf_build_index(elf, n, u);
    // A pass looks at its candidates in table order; a function whose last
    // reference goes is looked at later in the same pass when it stands
    // after the one removed, and in the next pass otherwise. Every pass but
    // the last removes one at least, which bounds them.
    int total = 0;
    for (uint32_t passes = 0; passes <= n && !u.now.empty(); passes++) {
        while (!u.now.empty()) {
            uint32_t i = *u.now.begin();
            u.now.erase(u.now.begin());
            u.cursor = i;
            Elf64_Sym *sym = ELFLIB_GetSymByID(elf, i);
            if (!sym)
                return total;  // the table moved under an earlier removal
            Elf64_Sym st = ELF_Load(sym);
            if (!_vimbo_elf_removal_candidate(elf, st) || _vimbo_elf_func_used(elf, u, i, st))
                continue;
            _vimbo_elf_remove_func(elf, u, i, st);
            total++;
        }
        std::swap(u.now, u.next);
    }
    return total;
}
