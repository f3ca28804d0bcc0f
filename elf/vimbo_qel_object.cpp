// The shapes of BPF object the conversion takes; see vimbo_qel_object.h.
#include "elf/vimbo_qel_object.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/elf_lib.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_insn.h"
#include "elf/vimbo_relo.h"

static const char ZQ_MOD[] = "vimbo_qel_object";

// "a", "a and b", "a, b and c".
static std::string _qobj_name_list(const std::vector<std::string> &names)
{
    std::string s;
    for (size_t k = 0; k < names.size(); k++) {
        if (k)
            s += k + 1 == names.size() ? " and " : ", ";
        s += names[k];
    }
    return s;
}

// A failure whose message is built as text (cut to the record's 255
// characters), reported at the caller's line.
#define QOBJ_REFUSE(func, code, msg) (ErrCode_Set((code), std::string(msg).c_str(), ZQ_MOD, (func), __LINE__), (code))

static std::string _qobj_fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
static std::string _qobj_fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

struct qobj_func {
    uint64_t start, end;
    const char *name;
};

// One code section of the object as the checks see it.
struct qobj_code {
    uint32_t index;
    const char *name;
    const uint8_t *data;  // NULL when it lies outside the file (the writer refuses it)
    uint64_t size;
    std::vector<qobj_func> funcs;  // by start; aliases once
    std::vector<uint8_t> second;   // by slot: the second slot of a 64-bit load
    std::vector<uint8_t> pending;  // by slot: patched by a live relocation entry
};

struct qobj {
    const elf_mem *in;
    std::vector<qobj_code> code;
    std::vector<int> code_of;  // section index -> position in code, or -1
    Elf64_Sym *syms;
    uint32_t nsym;

    const qobj_code *sec(uint64_t index) const
    {
        return index < code_of.size() && code_of[index] >= 0 ? &code[(size_t)code_of[index]] : nullptr;
    }
};

// The function of c that off lies in, or NULL.
static const qobj_func *_qobj_func_at(const qobj_code &c, uint64_t off)
{
    auto it = std::upper_bound(c.funcs.begin(), c.funcs.end(), off,
                               [](uint64_t o, const qobj_func &f) { return o < f.start; });
    if (it == c.funcs.begin())
        return nullptr;
    --it;
    return off < it->end ? &*it : nullptr;
}

// A place of code named as a function and the offset in it, else as the
// section and the offset.
static std::string _qobj_place(const qobj_code &c, uint64_t off)
{
    const qobj_func *f = _qobj_func_at(c, off);
    if (f)
        return _qobj_fmt("%s+%llu", f->name, (unsigned long long)(off - f->start));
    return _qobj_fmt("%s+%llu", c.name, (unsigned long long)off);
}

bool VIMBO_QEL_IsDroppedName(const char *name)
{
    static const char *const drops[] = {".debug", ".rel.debug", ".BTF", ".rel.BTF", ".llvm"};
    for (const char *p : drops)
        if (name && strncmp(name, p, strlen(p)) == 0)
            return true;
    return false;
}

static void _qobj_gather(const elf_mem *in, qobj *o)
{
    o->in = in;
    o->syms = ELFLIB_GetSymTab(in, &o->nsym);
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    o->code_of.assign(n, -1);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
        if (!s || !ELFLIB_IsProgSec(s) || VIMBO_QEL_IsDroppedName(ELFLIB_GetSecName(in, s)))
            continue;
        qobj_code c;
        c.index = i;
        c.name = ELFLIB_GetSecName(in, s);
        c.size = ELF_GET(s, sh_size);
        c.data = ELFLIB_GetSecData(in, s);
        if (!c.name)
            c.name = "?";
        if (!c.data)
            c.size = 0;
        uint64_t slots = c.size / sizeof(bpf_insn);
        c.second.assign(slots, 0);
        c.pending.assign(slots, 0);
        for (uint32_t k = 0; o->syms && k < o->nsym; k++) {
            Elf64_Sym st = ELF_Load(o->syms + k);
            if (st.st_shndx != i || ELF64_ST_TYPE(st.st_info) != STT_FUNC)
                continue;
            const char *fname = ELFLIB_GetStr(in, st.st_name);
            c.funcs.push_back({st.st_value, st.st_value + st.st_size, fname ? fname : "?"});
        }
        std::sort(c.funcs.begin(), c.funcs.end(), [](const qobj_func &a, const qobj_func &b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        // an alias names the same code
        c.funcs.erase(
            std::unique(c.funcs.begin(), c.funcs.end(),
                        [](const qobj_func &a, const qobj_func &b) { return a.start == b.start && a.end == b.end; }),
            c.funcs.end());
        o->code_of[i] = (int)o->code.size();
        o->code.push_back(std::move(c));
    }
}

// Relocation entries of code: on an instruction, a load or a call. Their
// instructions are marked pending.
static int _qobj_check_code_relocs(qobj *o)
{
    const elf_mem *in = o->in;
    for (Elf64_Shdr *r = ELFLIB_GetNextSecByType(in, SHT_REL, nullptr); r;
         r = ELFLIB_GetNextSecByType(in, SHT_REL, r)) {
        uint32_t target = ELF_GET(r, sh_info);
        const qobj_code *c = o->sec(target);
        const char *name = ELFLIB_GetSecName(in, r);
        // entries the conversion drops unread patch nothing
        if (!c || ELFLIB_IsDebugRelSec(in, r) || VIMBO_QEL_IsDroppedName(name))
            continue;
        uint32_t n;
        Elf64_Rel *e = ELFLIB_GetRelEntries(in, r, &n);
        for (uint32_t k = 0; e && k < n; k++) {
            Elf64_Rel rel = ELF_Load(e + k);
            if (rel.r_info == 0)
                continue;
            uint32_t type = (uint32_t)ELF64_R_TYPE(rel.r_info);
            if (rel.r_offset % sizeof(bpf_insn) != 0)
                return QOBJ_REFUSE(
                    __func__, ZQ_ERR_NOT_SUPPORT,
                    _qobj_fmt("Relocation %u of section %s, at offset %llu of %s, is not on an instruction",
                              (unsigned)k, name, (unsigned long long)rel.r_offset, c->name));
            if (type != R_BPF_64_64 && type != R_BPF_64_32)
                return QOBJ_REFUSE(
                    __func__, ZQ_ERR_NOT_SUPPORT,
                    _qobj_fmt("Relocation %u of section %s is of type %u, neither a 64-bit load (%u) nor a call "
                              "(%u)",
                              (unsigned)k, name, (unsigned)type, R_BPF_64_64, R_BPF_64_32));
            uint64_t slot = rel.r_offset / sizeof(bpf_insn);
            if (slot < c->pending.size())
                o->code[(size_t)o->code_of[target]].pending[slot] = 1;
        }
    }
    return 0;
}

// Every 64-bit load has an empty second slot; the second slots are marked.
static int _qobj_check_loads(qobj *o)
{
    for (qobj_code &c : o->code) {
        if (!c.data)
            continue;
        int32_t len = c.size > (uint64_t)INT32_MAX ? (int32_t)(INT32_MAX & ~7) : (int32_t)c.size;
        if (VIMBO_INSN_CheckLdImm64((const bpf_insn *)c.data, len) < 0)
            return QOBJ_REFUSE(__func__, ZQ_ERR_NOT_SUPPORT, _qobj_fmt("Section %s: %s", c.name, ErrCode_GetInfo()));
        for (uint64_t i = 0; i + 1 < c.second.size(); i++) {
            if (VIMBO_INSN_Get(c.data, (uint32_t)i).code == BPF_OP_LD_IMM64)
                c.second[++i] = 1;
        }
    }
    return 0;
}

// The functions of a code section tile it.
static int _qobj_check_tiling(const qobj *o)
{
    for (const qobj_code &c : o->code) {
        if (c.funcs.empty() || !c.data)
            continue;
        uint64_t at = 0;
        const qobj_func *prev = nullptr;
        for (const qobj_func &f : c.funcs) {
            if (f.end == f.start)
                return QOBJ_REFUSE(
                    __func__, ZQ_ERR_NOT_SUPPORT,
                    _qobj_fmt("Function %s has size 0: its code in section %s has no end", f.name, c.name));
            if ((f.end - f.start) % sizeof(bpf_insn) != 0)
                return QOBJ_REFUSE(__func__, ZQ_ERR_NOT_SUPPORT,
                                   _qobj_fmt("Function %s of %llu bytes is not whole instructions", f.name,
                                             (unsigned long long)(f.end - f.start)));
            if (f.start != at) {
                if (prev)
                    return QOBJ_REFUSE(
                        __func__, ZQ_ERR_NOT_SUPPORT,
                        _qobj_fmt("Function %s is shorter than its code: it ends at %llu of section %s, the next "
                                  "function starts at %llu",
                                  prev->name, (unsigned long long)at, c.name, (unsigned long long)f.start));
                return QOBJ_REFUSE(
                    __func__, ZQ_ERR_NOT_SUPPORT,
                    _qobj_fmt("Function %s starts at %llu of section %s: the code before it is no function's", f.name,
                              (unsigned long long)f.start, c.name));
            }
            at = f.end;
            prev = &f;
        }
        if (at != c.size)
            return QOBJ_REFUSE(
                __func__, ZQ_ERR_NOT_SUPPORT,
                _qobj_fmt("Function %s is shorter than its code: it ends at %llu of section %s, which runs to %llu",
                          prev->name, (unsigned long long)at, c.name, (unsigned long long)c.size));
    }
    return 0;
}

// A 64-bit load of a map, of global data or of a function is one the
// conversion resolves from its relocation entry: the indices, ids and
// offsets it would carry otherwise name maps, sections and places of the
// object, which the steps drop, renumber and move.
static int _qobj_check_unrelocated_loads(const qobj *o)
{
    for (const qobj_code &c : o->code) {
        for (uint64_t i = 0; c.data && i + 1 < c.second.size(); i++) {
            bpf_insn in = VIMBO_INSN_Get(c.data, (uint32_t)i);
            if (in.code != BPF_OP_LD_IMM64)
                continue;
            const char *what = in.src_reg == BPF_LD_SRC_MAP    ? "a map"
                               : in.src_reg == BPF_LD_SRC_DATA ? "global data"
                               : in.src_reg == BPF_LD_SRC_FUNC ? "a function"
                                                               : nullptr;
            if (!c.pending[i] && what)
                return QOBJ_REFUSE(__func__, ZQ_ERR_NOT_SUPPORT,
                                   _qobj_fmt("64-bit load at %s names %s (source %u) without a relocation entry",
                                             _qobj_place(c, i * sizeof(bpf_insn)).c_str(), what, (unsigned)in.src_reg));
            i++;
        }
    }
    return 0;
}

// What reaches off of code section sec from the place from: a call (which
// must land on an instruction of its section), a jump (checked against
// 64-bit loads only) or an address.
enum qobj_reach { QOBJ_CALL, QOBJ_JUMP, QOBJ_ADDR, QOBJ_POINTER };

static int _qobj_check_landing(const qobj *o, qobj_reach what, const std::string &from, uint64_t sec, int64_t off)
{
    static const char *const names[] = {"Call", "Jump", "Function address", "Pointer"};
    const qobj_code *c = o->sec(sec);
    if (!c || !c->data)
        return 0;
    // addresses off an instruction or outside the section are refused by
    // the relocation and by the data-initialisation program
    if (off < 0 || (uint64_t)off >= c->size || off % (int64_t)sizeof(bpf_insn) != 0) {
        if (what != QOBJ_CALL)
            return 0;
        return QOBJ_REFUSE("VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
                           _qobj_fmt("Call at %s lands outside section %s", from.c_str(), c->name));
    }
    uint64_t slot = (uint64_t)off / sizeof(bpf_insn);
    if (c->second[slot])
        return QOBJ_REFUSE("VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
                           _qobj_fmt("%s at %s lands on the second slot of the 64-bit load at %s", names[what],
                                     from.c_str(), _qobj_place(*c, (uint64_t)off - sizeof(bpf_insn)).c_str()));
    const qobj_func *f = what == QOBJ_JUMP ? nullptr : _qobj_func_at(*c, (uint64_t)off);
    if (f && f->start != (uint64_t)off)
        return QOBJ_REFUSE("VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
                           _qobj_fmt("%s at %s lands inside function %s, %llu bytes from its start", names[what],
                                     from.c_str(), f->name, (unsigned long long)((uint64_t)off - f->start)));
    // an address names a function by its start: one of code that no
    // function symbol holds names none (.text is where addresses lead)
    if (!f && (what == QOBJ_ADDR || what == QOBJ_POINTER) && ELFLIB_IsTextSecByID(o->in, (uint32_t)sec))
        return QOBJ_REFUSE(
            "VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
            _qobj_fmt("%s at %s lands on code of no function in section %s", names[what], from.c_str(), c->name));
    return 0;
}

static bool _qobj_is_jump(uint8_t code)
{
    uint8_t cls = BPF_CLASS(code), op = BPF_OPF(code);
    return (cls == BPF_CLS_JMP || cls == BPF_CLS_JMP32) && op != BPF_CALLF && op != BPF_EXITF && op <= BPF_JSLE;
}

// Calls and jumps already resolved in the code (those a live entry
// patches count through the entry).
static int _qobj_check_resolved(const qobj *o)
{
    for (const qobj_code &c : o->code) {
        for (uint64_t i = 0; c.data && i < c.second.size(); i++) {
            if (c.second[i] || c.pending[i])
                continue;
            bpf_insn in = VIMBO_INSN_Get(c.data, (uint32_t)i);
            int64_t to;
            qobj_reach what;
            if (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL) {
                to = (int64_t)i + in.imm + 1;
                what = QOBJ_CALL;
            } else if (_qobj_is_jump(in.code)) {
                to = (int64_t)i + (in.code == BPF_OP_JA32 ? in.imm : in.off) + 1;
                what = QOBJ_JUMP;
                if (to < 0 || (uint64_t)to >= c.second.size())
                    continue;
            } else {
                continue;
            }
            int r = _qobj_check_landing(o, what, _qobj_place(c, i * sizeof(bpf_insn)), c.index,
                                        to * (int64_t)sizeof(bpf_insn));
            if (r < 0)
                return r;
        }
    }
    return 0;
}

// A relocation entry of code, or of global data that the container keeps,
// naming a symbol of the table.
struct qobj_rel {
    const qobj_code *c;  // the code it patches, or NULL: global data
    const char *holder;  // the name of the section it patches
    Elf64_Rel rel;
    uint64_t sym;  // its symbol's index
    Elf64_Sym st;
    // the instruction of code, or the 8 bytes of global data, that it
    // patches; NULL for data lying outside the section (an entry of code
    // outside its section is not walked)
    const uint8_t *at;
};

typedef int (*qobj_rel_fn)(const qobj *o, const qobj_rel &r, void *user);

// Walks those entries, of every relocation section but those of debug
// information (and, with skip_dropped, of sections the conversion drops
// by their name), until fn fails.
static int _qobj_walk_relocs(const qobj *o, bool skip_dropped, qobj_rel_fn fn, void *user)
{
    const elf_mem *in = o->in;
    for (Elf64_Shdr *r = ELFLIB_GetNextSecByType(in, SHT_REL, nullptr); r;
         r = ELFLIB_GetNextSecByType(in, SHT_REL, r)) {
        if (ELFLIB_IsDebugRelSec(in, r) || (skip_dropped && VIMBO_QEL_IsDroppedName(ELFLIB_GetSecName(in, r))))
            continue;
        uint32_t target = ELF_GET(r, sh_info);
        Elf64_Shdr *holder = ELFLIB_GetSecByID(in, target);
        const qobj_code *c = o->sec(target);
        bool data = !c && holder && ELFLIB_IsGlobalDataSec(in, holder) && VIMBO_RELO_IsReferenced(in, target, 0, 1);
        if ((!c || !c->data) && !data)
            continue;
        const uint8_t *hdata = data ? ELFLIB_GetSecData(in, holder) : nullptr;
        uint64_t hsize = data ? ELF_GET(holder, sh_size) : 0;
        qobj_rel q = {c, ELFLIB_GetSecName(in, holder), {}, 0, {}, nullptr};
        uint32_t n;
        Elf64_Rel *e = ELFLIB_GetRelEntries(in, r, &n);
        for (uint32_t k = 0; e && k < n; k++) {
            q.rel = ELF_Load(e + k);
            q.sym = ELF64_R_SYM(q.rel.r_info);
            if (q.rel.r_info == 0 || !o->syms || q.sym >= o->nsym)
                continue;
            q.st = ELF_Load(o->syms + q.sym);
            if (c) {
                if (c->size < sizeof(bpf_insn) || q.rel.r_offset > c->size - sizeof(bpf_insn))
                    continue;
                q.at = c->data + q.rel.r_offset;
            } else {
                q.at = hdata && hsize >= 8 && q.rel.r_offset <= hsize - 8 ? hdata + q.rel.r_offset : nullptr;
            }
            int res = fn(o, q, user);
            if (res < 0)
                return res;
        }
    }
    return 0;
}

// A call or a function address through a relocation entry of code, or a
// pointer to code held in global data.
static int _qobj_check_relocated_one(const qobj *o, const qobj_rel &r, void *)
{
    if (!o->sec(r.st.st_shndx))
        return 0;
    int64_t to;
    qobj_reach what;
    std::string from;
    if (r.c) {
        bpf_insn insn = VIMBO_INSN_Get(r.at, 0);
        // sums wrap, as the relocation's own do
        if (insn.code == BPF_OP_CALL)
            to = (int64_t)(r.st.st_value + (uint64_t)((int64_t)(int32_t)((uint32_t)insn.imm + 1u) * 8)),
            what = QOBJ_CALL;
        else if (insn.code == BPF_OP_LD_IMM64)
            to = (int64_t)(r.st.st_value + (uint64_t)(int64_t)insn.imm), what = QOBJ_ADDR;
        else
            return 0;
        from = _qobj_place(*r.c, r.rel.r_offset);
    } else {
        if (!r.at)
            return 0;
        uint64_t word;
        memcpy(&word, r.at, sizeof word);
        to = (int64_t)(r.st.st_value + word);
        what = QOBJ_POINTER;
        from = _qobj_fmt("%s+%llu", r.holder ? r.holder : "?", (unsigned long long)r.rel.r_offset);
    }
    return _qobj_check_landing(o, what, from, r.st.st_shndx, to);
}

// Calls and function addresses through relocation entries of code, and
// pointers to code held in global data that the container keeps.
static int _qobj_check_relocated(const qobj *o)
{
    return _qobj_walk_relocs(o, false, _qobj_check_relocated_one, nullptr);
}

// By section index: a data section that is neither global data nor the
// maps section. The container names global data by the ids of .bss, .data
// and the .rodata* sections only.
static std::vector<bool> _qobj_data_without_id(const elf_mem *in)
{
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    std::vector<bool> no_id(n, false);
    const Elf64_Shdr *maps = VIMBO_ELF_GetMapsSec(in);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
        uint32_t type = s ? ELF_GET(s, sh_type) : SHT_NULL;
        no_id[i] = (type == SHT_PROGBITS || type == SHT_NOBITS) && !ELFLIB_IsProgSec(s) &&
                   !ELFLIB_IsGlobalDataSec(in, s) && s != maps && !VIMBO_QEL_IsDroppedName(ELFLIB_GetSecName(in, s));
    }
    return no_id;
}

// Why variable var of data section index has no global-data id, and where
// it would have one.
static std::string _qobj_no_id_cause(const elf_mem *in, uint64_t index, const char *var)
{
    Elf64_Shdr *s = ELFLIB_GetSecByID(in, (uint32_t)index);
    const char *name = ELFLIB_GetSecName(in, s);
    std::string sname = name ? name : "?";
    const char *home = ELF_GET(s, sh_type) == SHT_NOBITS ? ".bss" : ".data";
    std::string why = "section " + sname + " is a data section the container has no id for (only .bss, .data and "
                                           ".rodata* have one)";
    if (ELF_GET(s, sh_flags) & SHF_GROUP)
        return why + "; a C++ inline or template variable has a COMDAT section of its own: one not inline goes to " +
               home;
    if (sname.compare(0, 5, ".bss.") == 0 || sname.compare(0, 6, ".data.") == 0)
        return why + "; compiling without -fdata-sections puts " + var + " in " + home +
               ", where the container carries it";
    return why;
}

// A 64-bit load of code or a pointer of kept global data naming a variable
// of a data section the container has no id for (user: those sections by
// index).
static int _qobj_check_data_id_one(const qobj *o, const qobj_rel &r, void *user)
{
    const std::vector<bool> &no_id = *(const std::vector<bool> *)user;
    if (r.st.st_shndx >= no_id.size() || !no_id[r.st.st_shndx])
        return 0;
    const char *var = ELFLIB_GetSymName(o->in, o->syms + r.sym);
    var = var ? var : "?";
    std::string what;
    if (r.c) {
        if (VIMBO_INSN_Get(r.at, 0).code != BPF_OP_LD_IMM64)
            return 0;
        what = _qobj_fmt("Load at %s of %s", _qobj_place(*r.c, r.rel.r_offset).c_str(), var);
    } else {
        what =
            _qobj_fmt("Pointer at %s+%llu to %s", r.holder ? r.holder : "?", (unsigned long long)r.rel.r_offset, var);
    }
    return QOBJ_REFUSE("VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
                       what + ": " + _qobj_no_id_cause(o->in, r.st.st_shndx, var));
}

// A variable of a data section the container has no id for, named by a
// 64-bit load of code or a pointer of kept global data, would be refused
// by the relocation or the data initialisation with its name only.
static int _qobj_check_data_ids(const qobj *o)
{
    std::vector<bool> no_id = _qobj_data_without_id(o->in);
    return _qobj_walk_relocs(o, true, _qobj_check_data_id_one, &no_id);
}

// Global data is named by its class: a second .data or .bss would take
// the first one's id, and its loads read the first one's bytes.
static int _qobj_check_data_secs(const elf_mem *in)
{
    static const char *const names[] = {".data", ".bss"};
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    for (const char *name : names) {
        uint32_t same = 0;
        for (uint32_t i = 1; i < n; i++) {
            Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
            const char *sname = s && ELF_GET(s, sh_type) != SHT_NULL ? ELFLIB_GetSecName(in, s) : nullptr;
            if (sname && strcmp(sname, name) == 0)
                same++;
        }
        if (same > 1)
            return QOBJ_REFUSE("VIMBO_QEL_CheckObject", ZQ_ERR_NOT_SUPPORT,
                               _qobj_fmt("%u sections named %s", (unsigned)same, name));
    }
    return 0;
}

int VIMBO_QEL_CheckObject(const elf_mem *in)
{
    int ret = _qobj_check_data_secs(in);
    if (ret < 0)
        return ret;
    qobj o;
    _qobj_gather(in, &o);
    if ((ret = _qobj_check_code_relocs(&o)) < 0 || (ret = _qobj_check_loads(&o)) < 0 ||
        (ret = _qobj_check_tiling(&o)) < 0 || (ret = _qobj_check_unrelocated_loads(&o)) < 0 ||
        (ret = _qobj_check_resolved(&o)) < 0 || (ret = _qobj_check_relocated(&o)) < 0 ||
        (ret = _qobj_check_data_ids(&o)) < 0)
        return ret;
    return 0;
}

int VIMBO_QEL_CheckProgramLeft(const elf_mem *in)
{
    uint32_t n = ELFLIB_GetSecWalkNum(in);
    std::vector<uint32_t> text;
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
        if (!s || !ELFLIB_IsProgSec(s) || ELF_GET(s, sh_size) == 0)
            continue;
        if (!ELFLIB_IsTextSec(in, s))
            return 0;  // code of a section of its own
        text.push_back(i);
    }
    if (text.empty())
        return 0;  // no code at all
    std::vector<std::string> names;
    uint32_t nsym;
    Elf64_Sym *syms = ELFLIB_GetSymTab(in, &nsym);
    for (uint32_t k = 0; syms && k < nsym; k++) {
        Elf64_Sym st = ELF_Load(syms + k);
        const char *name = ELFLIB_GetStr(in, st.st_name);
        if (ELF64_ST_TYPE(st.st_info) == STT_FUNC && name &&
            std::find(text.begin(), text.end(), st.st_shndx) != text.end())
            names.push_back(name);
    }
    return QOBJ_REFUSE(
        __func__, ZQ_ERR_NOT_SUPPORT,
        _qobj_fmt("no program: every function is in .text and none is called; give the program a section of its "
                  "own (.text holds %s)",
                  _qobj_name_list(names).c_str()));
}

int VIMBO_QEL_CheckOneProgramASection(const elf_mem *in)
{
    uint32_t n = ELFLIB_GetSecWalkNum(in), nsym;
    Elf64_Sym *syms = ELFLIB_GetSymTab(in, &nsym);
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(in, i);
        if (!s || !ELFLIB_IsProgSec(s) || ELFLIB_IsTextLikeSec(in, s))
            continue;
        // the programs by their place; two names of one place are one
        std::vector<std::pair<uint64_t, const char *>> progs;
        for (uint32_t k = 0; syms && k < nsym; k++) {
            Elf64_Sym st = ELF_Load(syms + k);
            uint8_t bind = ELF64_ST_BIND(st.st_info);
            if (st.st_shndx != i || ELF64_ST_TYPE(st.st_info) != STT_FUNC || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            const char *name = ELFLIB_GetStr(in, st.st_name);
            progs.push_back({st.st_value, name ? name : "?"});
        }
        std::stable_sort(progs.begin(), progs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::string> names;
        for (size_t k = 0; k < progs.size(); k++)
            if (k == 0 || progs[k].first != progs[k - 1].first)
                names.push_back(progs[k].second);
        if (names.size() > 1) {
            const char *sname = ELFLIB_GetSecName(in, s);
            return QOBJ_REFUSE(
                __func__, ZQ_ERR_NOT_SUPPORT,
                _qobj_fmt("section %s holds programs %s: a compiled container carries one program a section",
                          sname ? sname : "?", _qobj_name_list(names).c_str()));
        }
    }
    return 0;
}
