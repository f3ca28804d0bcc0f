// Native-code driver: runs one back end per function into a shared code
// buffer, lays the functions out back to back, resolves calls between
// functions and function addresses through the back end's fix-up slots, and
// hands back one image. Also the common body of every back end, executable
// memory and the start-up registration of the agent table.
#include "engines/vimbo_jit.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "engines/umap_utl.h"
#include "engines/vimbo_vm.h"

static const char ZQ_MOD[] = "vimbo_jit";

// The blocks a compile writes its code and per-function tables into, kept
// for the next compile of the process (one set; a compile running while
// another holds it makes its own). A page touched for the first time costs
// a fault (in some virtual machines as much as translating a few thousand
// instructions), and the allocator gives large blocks back to the system
// when they are freed: blocks made afresh for each compile would make the
// time per instruction grow with the program.
struct jit_work {
    uint8_t *code;      // the image's code, each function translated in place:
    size_t code_size;   // a private mapping, grown by remapping (no copy)
    uint32_t *locs;     // one function's pc_locs, function-relative,
    uint32_t cap_locs;  // entries
    jit_jump *jumps;    // JIT_MAX_JUMPS records for the common body, or NULL
};

// What a kept set may hold: a larger code mapping is cut down to this when
// it is put back (so a program whose image needs more maps fresh memory on
// every compile).
#define JIT_WORK_KEEP ((size_t)64 << 20)
// From this size of the code mapping on, it is offered large pages.
#define JIT_WORK_LARGE_PAGES ((uint64_t)4 << 20)

// The driver's working resources for one call.
struct jit_res {
    uint32_t buf_size;   // worst-case bytes of the whole image
    int32_t func_count;
    jit_work *work;      // the code and per-function tables (_vimbo_jit_work_take)
    uint32_t *room_from;  // per record, the largest worst case from it on
    uint32_t *site_locs;  // per entry of sites, its code's image position
    func_rec *funcs;     // working copy of the records
    uint32_t *first_insn;  // per record, its first BPF instruction index
    uint32_t *sites;     // the instructions the fix-up slots complete, in
    uint32_t num_sites;  // code order: calls between functions, indirect
    uint32_t cap_sites;  // calls and function-address loads
    uint32_t *entry_skip;  // per record, where calls between functions enter
    bool run_checks;       // the program is compiled with run checks
};

// The kept set, and the jump records the common body is handed by the
// driver of this thread (taken by the body while it runs, so that a
// translation nested in it, from a signal handler, makes its own).
static std::atomic<jit_work *> jit_kept_work{nullptr};
static thread_local jit_jump *jit_lent_jumps = nullptr;

static void _vimbo_jit_work_free(jit_work *w)
{
    if (!w)
        return;
    if (w->code)
        munmap(w->code, w->code_size);
    free(w->locs);
    free(w->jumps);
    free(w);
}

// The kept set, or a new empty one; NULL when out of memory.
static jit_work *_vimbo_jit_work_take(void)
{
    jit_work *w = jit_kept_work.exchange(nullptr, std::memory_order_acquire);
    return w ? w : (jit_work *)calloc(1, sizeof(jit_work));
}

// Keeps w for the next compile, unless another one was kept meanwhile.
static void _vimbo_jit_work_put(jit_work *w)
{
    if (!w)
        return;
    if (w->code && w->code_size > JIT_WORK_KEEP) {
        void *m = mremap(w->code, w->code_size, JIT_WORK_KEEP, 0);
        if (m == MAP_FAILED) {
            _vimbo_jit_work_free(w);
            return;
        }
        w->code_size = JIT_WORK_KEEP;
    }
    jit_work *none = nullptr;
    if (!jit_kept_work.compare_exchange_strong(none, w, std::memory_order_release))
        _vimbo_jit_work_free(w);
}

// Makes the code mapping hold at least need bytes: doubled, so that it is
// remapped a bounded number of times, but to no more than most (the whole
// image's worst case). Only what is written is memory; the rest is address
// space.
static int _vimbo_jit_work_code(jit_work *w, uint64_t need, uint64_t most)
{
    if (need <= w->code_size)
        return 0;
    uint64_t size = 2 * (uint64_t)w->code_size;
    if (size > most)
        size = most;
    if (size < need)
        size = need;
    // (a large mapping in whole large pages, which the system then places
    // on a large-page boundary)
    uint64_t unit = size >= JIT_WORK_LARGE_PAGES ? (uint64_t)2 << 20 : 0x10000;
    size = (size + unit - 1) & ~(unit - 1);
    if (size > SIZE_MAX / 2)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    void *m = w->code ? mremap(w->code, w->code_size, (size_t)size, MREMAP_MAYMOVE)
                      : mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    // Large pages where the system gives them on request: a large program's
    // first compile then takes a fault per 2 MiB, not per 4 KiB (a hint: a
    // refusal changes nothing else).
    if (size >= JIT_WORK_LARGE_PAGES)
        madvise(m, (size_t)size, MADV_HUGEPAGE);
    w->code = (uint8_t *)m;
    w->code_size = (size_t)size;
    return 0;
}

// What the fix-up walks hand their callbacks.
struct jit_fix_ctx {
    const jit_arch_row *ops;
    jit_req *req;
    jit_res *res;
    const jit_params *params;
    uint8_t *image;
    uint32_t image_size;
    uint32_t num_insts;  // instructions of the whole BPF image
    uint32_t loc;        // image position of the site's code
};

const jit_arch_row *VIMBO_JitRow(uint32_t arch)
{
    if (arch == JIT_ARCH_OWN)
        arch = ZQ_JIT_ARCH;
    switch (arch) {
    case JIT_ARCH_ARM64:
        return &jit_row_arm64;
    case JIT_ARCH_X86_64:
        return &jit_row_x86_64;
    case JIT_ARCH_ARM32:
        return &jit_row_arm32;
    default:
        return nullptr;
    }
}

// ---- the rules every back end keeps ----

// Records a refusal under the back end's source-file name.
static int _jit_refuse(const jit_state *st, int code, const char *msg, const char *func, uint32_t line)
{
    ErrCode_Set(code, msg, st->mod ? st->mod : ZQ_MOD, func, line);
    return code;
}
#define JIT_REFUSE(st, code, msg) _jit_refuse((st), (code), (msg), __func__, __LINE__)

int JIT_RefuseJump(const jit_state *st, int64_t dist)
{
    int64_t t = (int64_t)st->pc + dist + 1;
    char msg[256];
    if (t < 0 || t >= (int64_t)st->num_insts) {
        snprintf(msg, sizeof(msg), "Jump target %lld outside the function at PC %u", (long long)t, st->pc);
        return JIT_REFUSE(st, ZQ_ERR_OUT_OF_RANGE, msg);
    }
    snprintf(msg, sizeof(msg), "Jump into the second slot of a 64-bit load at PC %u", st->pc);
    return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
}

// Sign-extending moves: from 8, 16 or 32 bits (32 into a 32-bit register
// being a plain move, as the 32-bit ARM back end has always taken it).
static bool _jit_movsx_shape(const bpf_insn *in)
{
    return (in->code == BPF_OP_MOV32_X || in->code == BPF_OP_MOV64_X) &&
           (in->off == 8 || in->off == 16 || in->off == 32);
}

int JIT_RefuseInsn(jit_state *st, const bpf_insn *insts, uint32_t pc)
{
    const bpf_insn *in = &insts[pc];
    char msg[256];
    st->pc = pc;
    if (in->dst_reg > JIT_MAX_BPF_REG || in->src_reg > JIT_MAX_BPF_REG) {
        snprintf(msg, sizeof(msg), "Invalid register at PC %u: r%u, r%u", pc, in->dst_reg, in->src_reg);
        return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
    }
    switch (jit_rules.rule[in->code]) {
    case JIT_RULE_ALU:
    case JIT_RULE_END:
        if (in->off != 0 && !(st->movsx && _jit_movsx_shape(in))) {
            snprintf(msg, sizeof(msg), "Unsupported instruction at PC %u: opcode 0x%02x with offset %d", pc, in->code,
                     in->off);
            return JIT_REFUSE(st, ZQ_ERR_NOT_SUPPORT, msg);
        }
        if (jit_rules.rule[in->code] == JIT_RULE_END && in->imm != 16 && in->imm != 32 && in->imm != 64) {
            snprintf(msg, sizeof(msg), "Bad byte-swap width %d at PC %u", in->imm, pc);
            return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
        }
        return 0;
    case JIT_RULE_JUMP:
        if (!JIT_TargetInFunction(st, pc, in->off))
            return JIT_RefuseJump(st, in->off);
        return 0;
    case JIT_RULE_JA32:
        if (!JIT_TargetInFunction(st, pc, in->imm))
            return JIT_RefuseJump(st, in->imm);
        return 0;
    case JIT_RULE_ATOMIC:
        if (!JIT_AtomicOpKnown(in->imm)) {
            snprintf(msg, sizeof(msg), "Unknown atomic operation 0x%02x at PC %u", (uint32_t)in->imm, pc);
            return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
        }
        return 0;
    case JIT_RULE_LD64:
        if (pc + 1 >= st->num_insts) {
            snprintf(msg, sizeof(msg), "64-bit immediate load in the last slot at PC %u", pc);
            return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
        }
        return 0;
    default:
        return 0;
    }
}

int JIT_JumpDest(const jit_state *st, const jit_jump *j, uint32_t exit_value, uint32_t *pos)
{
    if (j->target == exit_value) {
        *pos = st->exit_loc;
        return 0;
    }
    if (j->target >= st->num_insts) {
        char msg[256];
        snprintf(msg, sizeof(msg), "Branch target %u outside the function", j->target);
        return JIT_REFUSE(st, ZQ_ERR_OUT_OF_RANGE, msg);
    }
    *pos = st->pc_locs[j->target];
    return 0;
}

int JIT_CallxRegister(const jit_state *st, const bpf_insn *insn, uint32_t *reg)
{
    int32_t n = insn->imm ? insn->imm : insn->dst_reg;
    if (n < 0 || n > JIT_MAX_BPF_REG) {
        char msg[256];
        snprintf(msg, sizeof(msg), "Invalid call register %d at PC %u", (int)n, st->pc);
        return JIT_REFUSE(st, ZQ_ERR_BAD_PARAM, msg);
    }
    *reg = (uint32_t)n;
    return 0;
}

int JIT_CheckTableIndex(const jit_state *st, uint32_t index, const char *what)
{
    if (index < JIT_MAX_TABLE_INDEX)
        return 0;
    char msg[256];
    snprintf(msg, sizeof(msg), "%s index %u out of range at PC %u (at most %u)", what, index, st->pc,
             JIT_MAX_TABLE_INDEX - 1);
    return JIT_REFUSE(st, ZQ_ERR_OUT_OF_RANGE, msg);
}

int JIT_LdImm64Kind(const jit_state *st, const bpf_insn *insn)
{
    bool ctx_data = st->params && (st->params->flags & JIT_F_CTX_DATA);
    uint8_t src = insn->src_reg;
    if (ctx_data && (src == BPF_LD_SRC_MAP || src == BPF_LD_SRC_DATA)) {
        const char *what = src == BPF_LD_SRC_MAP ? "Map" : "Global data";
        if (int r = JIT_CheckTableIndex(st, (uint32_t)insn->imm, what))
            return r;
        return src == BPF_LD_SRC_MAP ? JIT_LD_MAP : JIT_LD_DATA;
    }
    return src == BPF_LD_SRC_FUNC ? JIT_LD_FUNC : JIT_LD_CONST;
}

void JIT_HelperTable(uint32_t id, uint32_t *slot, uint32_t *index)
{
    yav_id_split s = YAV_SplitHelperId(id);
    *slot = JIT_CTX_BASE_HELPERS + 8 * s.table;
    *index = s.index;
}

bool JIT_HelperTakesMap(const jit_params *params, uint32_t id)
{
    return id <= 3 && !(params && (params->flags & JIT_F_CTX_DATA));
}

int JIT_ResolveHelper(const jit_prog *prog, const jit_state *st, uint32_t id, uint64_t *addr)
{
    uint32_t mode = JIT_HELPER_MODE(st->params ? st->params->flags : 0);
    char msg[256];
    *addr = 0;
    if (mode == 0) {
        if (!prog->get_helper_addr)
            return JIT_REFUSE(st, ZQ_ERR_NULL_PARAM, "Helper mode 0 needs a helper address callback");
        *addr = prog->get_helper_addr(id, prog->user);
        if (*addr == 0) {
            snprintf(msg, sizeof(msg), "No address for helper %u", id);
            return JIT_REFUSE(st, ZQ_ERR_NOT_FOUND, msg);
        }
        return 0;
    }
    if (mode == 1) {
        // An id no table holds has no entry to call: refused, as the
        // interpreter refuses it. Whether an entry inside the ranges is
        // filled is not this process's to say: the tables are those of the
        // context that whoever runs the image builds (the module on the
        // tool's road, a test or runner its own), and yav_set_helper fills
        // entries of this process's tables after a compile. So the call
        // checks its entry at run time, in every table, and an empty one
        // ends the run (JIT_HelperCheckedAtRun, JIT_RUN_NO_HELPER).
        if (!YAV_HelperIdInRange(id)) {
            snprintf(msg, sizeof(msg), "Call at PC %u: no helper %u", st->pc, id);
            return JIT_REFUSE(st, ZQ_ERR_NOT_FOUND, msg);
        }
        return 1;
    }
    snprintf(msg, sizeof(msg), "Can't support helper mode %d", (int)mode);
    return JIT_REFUSE(st, ZQ_ERR_NOT_SUPPORT, msg);
}

int JIT_CheckField(const jit_state *st, uint32_t start, uint32_t at, const char *what)
{
    if (st->offset >= st->size || st->fault || st->offset - start == at)
        return 0;
    char msg[256];
    snprintf(msg, sizeof(msg), "Fix-up field of %s at +%u, not +%u", what, st->offset - start, at);
    return JIT_REFUSE(st, ZQ_ERR_FAIL, msg);
}

int JIT_AtomicHelperOp(int32_t imm, bool is64)
{
    int kind;
    switch (imm) {
    case BPF_A_ADD: case BPF_A_ADD | BPF_A_FETCH: kind = 0; break;
    case BPF_A_AND: case BPF_A_AND | BPF_A_FETCH: kind = 1; break;
    case BPF_A_OR: case BPF_A_OR | BPF_A_FETCH: kind = 2; break;
    case BPF_A_XOR: case BPF_A_XOR | BPF_A_FETCH: kind = 3; break;
    case BPF_A_XCHG: kind = 4; break;
    case BPF_A_CMPXCHG: kind = 5; break;
    default: return -1;
    }
    return kind | (is64 ? 0x80 : 0);
}

int JIT_ReportUnknown(const jit_state *st, uint32_t pc, uint8_t code)
{
    char msg[256];
    snprintf(msg, sizeof(msg), "Unknown instruction at PC %d: opcode 0x%02x", (int)pc, code);
    return JIT_REFUSE(st, ZQ_ERR_FAIL, msg);
}

// ---- executable memory ----

void *EXECMEM_Alloc(const void *code, int size, int head)
{
    if (size < 0 || head < 0 || (int64_t)size + head <= 0 || (int64_t)size + head > INT32_MAX)
        return nullptr;
    void *m = mmap(nullptr, (size_t)size + (size_t)head, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || !m)
        return nullptr;
    if (code && size)
        memcpy((uint8_t *)m + head, code, (size_t)size);
    return m;
}

void EXECMEM_Free(void *mem, int size)
{
    if (mem && size > 0)
        munmap(mem, (size_t)size);
}

int EXECMEM_Protect(void *mem, int size, int prot)
{
    if (!mem || size <= 0)
        return -1;
    int r = mprotect(mem, (size_t)size, prot);
    if (r == 0 && (prot & PROT_EXEC))
        __builtin___clear_cache((char *)mem, (char *)mem + size);
    return r;
}

// A mapping of a head of size bytes followed by the code; the whole mapping
// becomes read+execute. The caller releases 2 x size bytes.
void *EXECMEM_Create(const void *code, int size)
{
    if (size <= 0 || size > INT32_MAX / 2)
        return nullptr;
    void *m = EXECMEM_Alloc(code, size, size);
    if (!m)
        return nullptr;
    if (EXECMEM_Protect(m, 2 * size, PROT_READ | PROT_EXEC) != 0) {
        EXECMEM_Free(m, 2 * size);
        return nullptr;
    }
    return m;
}

// ---- the common body of every back end ----

int _vimbo_jit_common_do(jit_prog *prog, jit_args *args, const jit_backend *be)
{
    jit_state st;
    memset(&st, 0, sizeof(st));
    st.buf = args->buf;
    st.base_offset = args->base_offset;
    st.size = args->buf_size;
    st.pc_locs = args->pc_locs;
    st.params = args->params;
    st.num_insts = prog->num_insts;
    st.mod = be->mod;
    st.run_checks = args->run_checks;

    uint32_t *own_locs = nullptr;
    if (!st.pc_locs) {
        own_locs = (uint32_t *)calloc(prog->num_insts ? prog->num_insts : 1, sizeof(uint32_t));
        if (!own_locs)
            return -1;
        st.pc_locs = own_locs;
    }
    // Only the records in use are read: the block is not cleared, so a
    // function pays for the records it makes, not for all of them. The
    // driver lends its block; a translation of its own makes one.
    jit_jump *lent = jit_lent_jumps;
    jit_lent_jumps = nullptr;
    st.jumps = lent ? lent : (jit_jump *)malloc(JIT_MAX_JUMPS * sizeof(jit_jump));
    if (!st.jumps) {
        free(own_locs);
        return -1;
    }
    st.insts = prog->insts;
    if (be->priv_size) {
        st.priv = calloc(1, be->priv_size);
        if (!st.priv) {
            if (lent)
                jit_lent_jumps = lent;
            else
                free(st.jumps);
            free(own_locs);
            return -1;
        }
    }

    int r = -1;
    if (be->translate(prog, args, &st) != 0 || st.fault) {
        r = -1;
    } else if (st.num_jumps >= JIT_MAX_JUMPS) {
        ErrCode_Set(-1, "Excessive number of jump targets", be->mod, __func__, __LINE__);
    } else if (st.offset >= st.size) {
        ErrCode_Set(-1, "Target buffer too small", be->mod, __func__, __LINE__);
        args->code_size = st.size;  // tells the driver that more room would do
    } else if (be->patch_jumps(&st) != 0) {
        r = -1;
    } else {
        args->code_size = st.offset;
        args->entry_skip = st.entry_skip;
        r = 0;
    }
    free(st.priv);
    if (lent)
        jit_lent_jumps = lent;
    else
        free(st.jumps);
    free(own_locs);
    return r;
}

// ---- the driver ----

// The worst case of a function: of every instruction, and room for its fixed
// prologue and exit sequence, so that the smallest valid function fits on
// every back end.
static uint64_t _vimbo_jit_func_room(uint32_t size)
{
    return (uint64_t)size * JIT_BUF_PER_BYTE + JIT_BUF_PER_FUNC;
}

// The worst case of the whole image.
static uint64_t _vimbo_jit_buf_size(const jit_req *req)
{
    return (uint64_t)req->code_len * JIT_BUF_PER_BYTE + (uint64_t)(uint32_t)req->func_count * JIT_BUF_PER_FUNC;
}

static void _vimbo_jit_free_res(jit_res *res)
{
    _vimbo_jit_work_put(res->work);
    free(res->room_from);
    free(res->site_locs);
    free(res->funcs);
    free(res->first_insn);
    free(res->sites);
    free(res->entry_skip);
    memset(res, 0, sizeof(*res));
}

static int _vimbo_jit_init_res(jit_res *res, const jit_req *req)
{
    uint64_t buf = _vimbo_jit_buf_size(req);
    memset(res, 0, sizeof(*res));
    res->buf_size = (uint32_t)buf;
    res->func_count = req->func_count;
    // Each function is translated in place into the work set's code
    // mapping, which needs room for the worst case of the largest function
    // still to come behind the code before it; the image is copied from
    // there. The mapping is not cleared: every byte of the image is written
    // by an emission (emissions are the only way the emit position moves).
    res->work = _vimbo_jit_work_take();
    res->room_from = (uint32_t *)calloc((size_t)req->func_count, sizeof(uint32_t));
    if (res->room_from) {
        uint64_t room = 0;
        for (int32_t i = req->func_count - 1; i >= 0; i--) {
            uint64_t r = _vimbo_jit_func_room(req->funcs[i].size);
            room = r > room ? r : room;
            res->room_from[i] = (uint32_t)room;
        }
    }
    res->funcs = (func_rec *)calloc((size_t)req->func_count, sizeof(func_rec));
    res->first_insn = (uint32_t *)calloc((size_t)req->func_count, sizeof(uint32_t));
    res->entry_skip = (uint32_t *)calloc((size_t)req->func_count, sizeof(uint32_t));
    if (!res->work || !res->room_from || !res->funcs || !res->first_insn || !res->entry_skip) {
        _vimbo_jit_free_res(res);
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    }
    memcpy(res->funcs, req->funcs, (size_t)req->func_count * sizeof(func_rec));
    for (int32_t i = 0; i < req->func_count; i++)
        res->first_insn[i] = (uint32_t)req->funcs[i].func_offset / 8;
    return 0;
}

// The records must tile the image: ascending from 0, back to back, sizes
// multiples of 8, adding up to the code length.
static int _vimbo_jit_check_req(const jit_req *req)
{
    char msg[256];
    if (!req->code || req->code_len == 0)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "No code to compile");
    if (req->code_len % 8)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Code length is not a multiple of 8");
    if (req->func_count <= 0 || !req->funcs)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "No function records for the code");
    uint64_t next = 0;
    for (int32_t i = 0; i < req->func_count; i++) {
        const func_rec *f = &req->funcs[i];
        if (f->func_offset < 0 || (uint64_t)f->func_offset != next) {
            snprintf(msg, sizeof(msg), "Function record %d starts at %d, expected %llu", i, f->func_offset,
                     (unsigned long long)next);
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
        }
        if (f->size == 0 || f->size % 8) {
            snprintf(msg, sizeof(msg), "Function record %d has size %u", i, f->size);
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
        }
        next += f->size;
    }
    if (next != req->code_len) {
        snprintf(msg, sizeof(msg), "Function records cover %llu bytes of %u", (unsigned long long)next,
                 req->code_len);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    // The code buffer must be addressable with
    // 32-bit positions and allocatable on this build.
    uint64_t buf = _vimbo_jit_buf_size(req);
    if (buf > UINT32_MAX || buf > (uint64_t)SIZE_MAX / 2)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Code image too large to compile");
    // (The second slots of 64-bit loads are checked by _vimbo_jit_scan.)
    return 0;
}

static int _vimbo_jit_add_site(jit_res *res, uint32_t idx)
{
    if (res->num_sites == res->cap_sites) {
        uint32_t cap = res->cap_sites ? 2 * res->cap_sites : 64;
        uint32_t *s = (uint32_t *)realloc(res->sites, (size_t)cap * sizeof(uint32_t));
        if (!s)
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
        res->sites = s;
        res->cap_sites = cap;
    }
    res->sites[res->num_sites++] = idx;
    return 0;
}

// One walk over the whole image before any back end runs: a helper call
// through the context's tables (helper mode 1, checked at run time) and an
// indirect call (whose callee and nesting only the run knows) mark the
// program for run checks; every
// 64-bit load
// has its second slot, holding nothing but the high word (one that held an
// instruction would be taken as one by the back ends and the fix-ups; the
// refusal is VIMBO_INSN_CheckLdImm64's), and the instructions the fix-up
// slots complete are listed, so that the fix-ups need no walk of their own.
static int _vimbo_jit_scan(jit_res *res, const bpf_insn *code, uint32_t code_len, bool helper_tables)
{
    uint32_t n = code_len / 8;
    for (uint32_t i = 0; i < n; i++) {
        const bpf_insn *in = &code[i];
        if (in->code != BPF_OP_CALL && in->code != BPF_OP_CALLX && in->code != BPF_OP_LD_IMM64)
            continue;  // the common case, one well-predicted test
        switch (in->code) {
        case BPF_OP_CALL:
            if (in->src_reg != BPF_PSEUDO_CALL) {
                if (helper_tables && JIT_HelperCheckedAtRun((uint32_t)in->imm))
                    res->run_checks = true;
                break;
            }
            if (int r = _vimbo_jit_add_site(res, i))
                return r;
            break;
        case BPF_OP_CALLX:
            res->run_checks = true;
            if (int r = _vimbo_jit_add_site(res, i))
                return r;
            break;
        case BPF_OP_LD_IMM64: {
            const bpf_insn *hi = in + 1;
            if (i + 1 >= n || hi->code != 0 || hi->dst_reg != 0 || hi->src_reg != 0 || hi->off != 0)
                return VIMBO_INSN_CheckLdImm64(code, (int32_t)code_len);
            if (in->src_reg == BPF_LD_SRC_FUNC)
                if (int r = _vimbo_jit_add_site(res, i))
                    return r;
            i++;
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// The record holding BPF instruction idx (the one with the greatest first
// instruction at or below it).
static int32_t _vimbo_jit_func_of(const jit_res *res, uint32_t idx)
{
    int32_t lo = 0, hi = res->func_count - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (res->first_insn[mid] <= idx)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The function a call site at i calls, or -1 when its target lies outside
// the image (left to the call's fix-up, which refuses it).
static int32_t _vimbo_jit_callee_of(const jit_res *res, const bpf_insn *code, uint32_t num_insts, uint32_t i)
{
    int64_t t = (int64_t)i + code[i].imm + 1;
    if (t < 0 || t >= (int64_t)num_insts)
        return -1;
    return _vimbo_jit_func_of(res, (uint32_t)t);
}

// Whether the calls between functions may nest deeper than
// JIT_MAX_CALL_DEPTH from some function: a cycle of calls, or a chain of
// more. A walk of the call graph without recursion, so that a chain of any
// length is measured: height[f] is 0 while f is open, then 1 + the calls
// below it.
static int _vimbo_jit_deep_calls(const jit_res *res, const bpf_insn *code, uint32_t num_insts, bool *deep)
{
    uint32_t n = (uint32_t)res->func_count, m = 0;
    *deep = false;
    for (uint32_t k = 0; k < res->num_sites; k++)
        if (code[res->sites[k]].code == BPF_OP_CALL)
            m++;
    if (m == 0)
        return 0;
    // first[f] .. first[f + 1]: the callees of f in callee[]; then each
    // function's height, next callee to visit and state, and the walk's stack
    uint32_t *w = (uint32_t *)calloc((size_t)5 * n + 1 + m, sizeof(uint32_t));
    uint8_t *state = (uint8_t *)calloc(n, 1);
    if (!w || !state) {
        free(w);
        free(state);
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    }
    uint32_t *first = w, *fill = first + n + 1, *height = fill + n, *next = height + n, *stack = next + n;
    uint32_t *callee = stack + n;
    for (uint32_t k = 0; k < res->num_sites; k++) {
        uint32_t i = res->sites[k];
        if (code[i].code == BPF_OP_CALL && _vimbo_jit_callee_of(res, code, num_insts, i) >= 0)
            first[_vimbo_jit_func_of(res, i) + 1]++;
    }
    for (uint32_t f = 0; f < n; f++) {
        first[f + 1] += first[f];
        fill[f] = first[f];
    }
    for (uint32_t k = 0; k < res->num_sites; k++) {
        uint32_t i = res->sites[k];
        int32_t g = code[i].code == BPF_OP_CALL ? _vimbo_jit_callee_of(res, code, num_insts, i) : -1;
        if (g >= 0)
            callee[fill[_vimbo_jit_func_of(res, i)]++] = (uint32_t)g;
    }
    enum : uint8_t { NEW, OPEN, DONE };
    for (uint32_t root = 0; root < n && !*deep; root++) {
        if (state[root] != NEW)
            continue;
        uint32_t top = 0;
        stack[top++] = root;
        state[root] = OPEN;
        next[root] = first[root];
        while (top && !*deep) {
            uint32_t f = stack[top - 1];
            if (next[f] < first[f + 1]) {
                uint32_t g = callee[next[f]++];
                if (state[g] == OPEN) {
                    *deep = true;  // a cycle
                } else if (state[g] == NEW) {
                    state[g] = OPEN;
                    next[g] = first[g];
                    stack[top++] = g;
                } else if (height[g] + 1 > height[f]) {
                    height[f] = height[g] + 1;
                }
                continue;
            }
            state[f] = DONE;
            top--;
            if (height[f] > JIT_MAX_CALL_DEPTH)
                *deep = true;
            else if (top && height[f] + 1 > height[stack[top - 1]])
                height[stack[top - 1]] = height[f] + 1;
        }
    }
    free(w);
    free(state);
    return 0;
}

static int32_t _vimbo_jit_fix_bpf_call_cb(const bpf_insn *image, uint32_t idx, void *user)
{
    jit_fix_ctx *fc = (jit_fix_ctx *)user;
    int64_t t = (int64_t)idx + image[idx].imm + 1;
    if (t < 0 || t >= (int64_t)fc->num_insts) {
        char msg[256];
        snprintf(msg, sizeof(msg), "Call target %lld outside the image at PC %u", (long long)t, idx);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    const func_rec *f = &fc->res->funcs[_vimbo_jit_func_of(fc->res, (uint32_t)t)];
    uint8_t *site = fc->image + fc->loc;
    int32_t fi = (int32_t)(f - fc->res->funcs);
    if (fc->ops->fix_bpf_call(fc->params, site, fc->image + f->func_offset + fc->res->entry_skip[fi]) != 0)
        return -1;
    return 0;
}

static int32_t _vimbo_jit_fix_callx_cb(const bpf_insn *image, uint32_t idx, void *user)
{
    jit_fix_ctx *fc = (jit_fix_ctx *)user;
    if (!fc->ops->fix_callx)
        return 0;
    if (fc->ops->fix_callx(fc->params, fc->image + fc->loc, fc->image_size) != 0)
        return -1;
    return 0;
}

static int32_t _vimbo_jit_fix_func_addr_cb(const bpf_insn *image, uint32_t idx, void *user)
{
    jit_fix_ctx *fc = (jit_fix_ctx *)user;
    if (image[idx].src_reg != BPF_LD_SRC_FUNC)
        return 0;
    int32_t imm = image[idx].imm;
    char msg[256];
    if (imm < 0 || (uint32_t)imm / 8 >= fc->num_insts) {
        snprintf(msg, sizeof(msg), "Function address %d outside the image at PC %u", imm, idx);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    if (imm % 8) {
        snprintf(msg, sizeof(msg), "Function address %d is not on an instruction (a multiple of 8) at PC %u", imm,
                 idx);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    if (!fc->ops->fix_func_addr)
        return 0;
    const func_rec *f = &fc->res->funcs[_vimbo_jit_func_of(fc->res, (uint32_t)imm / 8)];
    if (fc->ops->fix_func_addr(fc->params, fc->image + fc->loc, fc->image + f->func_offset) != 0)
        return -1;
    return 0;
}

// The walk of _vimbo_jit_scan, then whether the run can fail: a helper call
// checked at run time, or calls that may nest too deep.
static int _vimbo_jit_plan(jit_res *res, const bpf_insn *code, uint32_t code_len, const jit_params *params)
{
    if (int r = _vimbo_jit_scan(res, code, code_len, JIT_HELPER_MODE(params->flags) == 1))
        return r;
    if (res->run_checks)
        return 0;
    return _vimbo_jit_deep_calls(res, code, code_len / 8, &res->run_checks);
}

static int _vimbo_jit_do(jit_req *req, const jit_params *params, const jit_arch_row *ops, jit_res *res,
                         const bpf_insn *code)
{
    uint32_t total = req->code_len / 8;
    bool mode0 = JIT_HELPER_MODE(params->flags) == 0;
    if (int r = _vimbo_jit_plan(res, code, req->code_len, params))
        return r;
    jit_prog prog;
    memset(&prog, 0, sizeof(prog));
    if (mode0) {
        prog.unwind_helper_id = params->unwind_helper_id;
        prog.get_helper_addr = params->get_helper_addr;
        prog.user = params->user;
    }

    // The per-function pc_locs table holds the largest function; the jump
    // records are lent to the common body; the sites' positions are taken
    // from the table after each function.
    jit_work *w = res->work;
    uint32_t most = 0;
    for (int32_t i = 0; i < res->func_count; i++)
        most = res->funcs[i].size / 8 > most ? res->funcs[i].size / 8 : most;
    if (w->cap_locs < most) {
        uint32_t *l = (uint32_t *)realloc(w->locs, (size_t)most * sizeof(uint32_t));
        if (!l)
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
        w->locs = l;
        w->cap_locs = most;
    }
    if (!w->jumps && !(w->jumps = (jit_jump *)malloc(JIT_MAX_JUMPS * sizeof(jit_jump))))
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    if (res->num_sites && !(res->site_locs = (uint32_t *)malloc((size_t)res->num_sites * sizeof(uint32_t))))
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");

    // The code mapping is sized once from the instruction count, for images
    // of up to 32 bytes an instruction (the back ends emit 5 to 20 for
    // common code), behind which the largest function still has its worst
    // case (it grows only for larger images): address space, of which a
    // compile touches what it writes. (Up to 1M instructions this stays
    // within what a kept set may hold.)
    uint64_t expect = (uint64_t)req->code_len * 4 + res->room_from[0];
    if (int rr = _vimbo_jit_work_code(w, expect < res->buf_size ? expect : res->buf_size, res->buf_size))
        return rr;

    uint32_t base = 0;
    uint32_t site = 0;
    uint32_t image_word = 0;
    for (int32_t i = 0; i < res->func_count; i++) {
        func_rec *f = &res->funcs[i];
        prog.insts = code + f->func_offset / 8;
        prog.num_insts = f->size / 8;
        uint32_t depth = VIMBO_INSN_GetStackSize(prog.insts, (int32_t)f->size);
        if (depth > JIT_MAX_STACK) {
            char msg[256];
            snprintf(msg, sizeof(msg), "Stack depth %u of function %d exceeds %u", depth, i, JIT_MAX_STACK);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        // The function is given the worst case of the largest function still
        // to come. A function that needs more than that (the whole image's
        // worst case being the limit, as one function may take what others
        // leave) is translated again with all the room there is.
        uint32_t word_before = image_word;
        uint32_t all = res->buf_size - base;
        uint32_t room = res->room_from[i] < all ? res->room_from[i] : all;
        jit_args args;
        int r;
        for (;;) {
            if (int rr = _vimbo_jit_work_code(w, (uint64_t)base + room, res->buf_size))
                return rr;
            // (entries a back end leaves unwritten, such as the second slots
            // of 64-bit loads, read 0)
            memset(w->locs, 0, (size_t)prog.num_insts * sizeof(uint32_t));
            memset(&args, 0, sizeof(args));
            args.params = params;
            args.stack_size = (depth + 15) & ~15u;
            args.base_offset = base;
            args.buf_size = room;
            args.buf = w->code + base;
            args.pc_locs = w->locs;
            args.image_word = &image_word;
            args.run_checks = res->run_checks;
            jit_lent_jumps = w->jumps;
            r = ops->jit_func(&prog, &args);
            jit_lent_jumps = nullptr;
            if (r >= 0 || args.code_size < args.buf_size || args.buf_size >= all)
                break;
            room = all;
            image_word = word_before;
        }
        if (r < 0)
            return r;
        if (args.code_size > args.buf_size)
            return ZQ_ERR(ZQ_ERR_FAIL, "Back end overran its code buffer");
        // where the fix-ups find the sites of this function
        uint32_t first = res->first_insn[i];
        for (; site < res->num_sites && res->sites[site] < first + prog.num_insts; site++)
            res->site_locs[site] = base + w->locs[res->sites[site] - first];
        f->func_offset = (int32_t)base;
        f->size = args.code_size;
        res->entry_skip[i] = args.entry_skip;
        base += args.code_size;
    }

    bool exec = params->flags & JIT_F_EXEC_MEM;
    uint8_t *image;
    if (exec && base > (uint32_t)INT32_MAX)
        image = nullptr;  // beyond what the mapping operations take
    else if (exec)
        image = (uint8_t *)EXECMEM_Alloc(nullptr, (int)base, 0);
    else
        image = (uint8_t *)ZQ_MALLOC(base ? base : 1);
    if (!image)
        return ZQ_ERR(ZQ_ERR_FAIL, "mmap error");
    memcpy(image, w->code, base);

    int r = 0;
    if (ops->fix_func_head) {
        for (int32_t i = 0; i < res->func_count && r == 0; i++)
            if (ops->fix_func_head(image + res->funcs[i].func_offset, base) != 0)
                r = -1;
    }
    jit_fix_ctx fc = {ops, req, res, params, image, base, total, 0};
    // The fix-ups from the scan's list: every call between functions, then
    // every indirect call, then every function-address load.
    for (uint32_t k = 0; k < res->num_sites && r == 0; k++)
        if (code[res->sites[k]].code == BPF_OP_CALL) {
            fc.loc = res->site_locs[k];
            r = _vimbo_jit_fix_bpf_call_cb(code, res->sites[k], &fc);
        }
    for (uint32_t k = 0; k < res->num_sites && r == 0; k++)
        if (code[res->sites[k]].code == BPF_OP_CALLX) {
            fc.loc = res->site_locs[k];
            r = _vimbo_jit_fix_callx_cb(code, res->sites[k], &fc);
        }
    for (uint32_t k = 0; k < res->num_sites && r == 0; k++)
        if (code[res->sites[k]].code == BPF_OP_LD_IMM64) {
            fc.loc = res->site_locs[k];
            r = _vimbo_jit_fix_func_addr_cb(code, res->sites[k], &fc);
        }
    if (r == 0 && exec && EXECMEM_Protect(image, (int)base, PROT_READ | PROT_EXEC) != 0)
        r = ZQ_ERR(ZQ_ERR_FAIL, "mprotect error");
    if (r != 0) {
        if (exec)
            EXECMEM_Free(image, (int)base);
        else
            ZQ_FREE(image);
        return r < 0 ? r : -1;
    }
    req->code = image;
    req->code_len = base;
    memcpy(req->funcs, res->funcs, (size_t)res->func_count * sizeof(func_rec));
    return 0;
}

int VIMBO_Jit(jit_req *req, const jit_params *params)
{
    if (!req || !params)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, "No request or parameters");
    if (params->arch >= JIT_ARCH_MAX)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, nullptr);
    const jit_arch_row *ops = VIMBO_JitRow(params->arch);
    if (!ops || !ops->jit_func || !ops->fix_bpf_call) {
        char msg[256];
        snprintf(msg, sizeof(msg), "No native-code back end for architecture %u in this build", params->arch);
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, msg);
    }
    if ((params->flags & JIT_F_EXEC_MEM) && !(params->flags & JIT_F_CTX_ARG))
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "An executable image needs the context as an argument (flags bit 6)");
    int r = _vimbo_jit_check_req(req);
    if (r)
        return r;
    jit_res res;
    r = _vimbo_jit_init_res(&res, req);
    if (r)
        return r;
    // The back ends read instructions in place: an image at an odd address
    // is read from an aligned copy.
    const bpf_insn *code = (const bpf_insn *)req->code;
    bpf_insn *copy = nullptr;
    if ((uintptr_t)req->code % alignof(bpf_insn)) {
        copy = (bpf_insn *)malloc(req->code_len);
        if (!copy) {
            _vimbo_jit_free_res(&res);
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
        }
        memcpy(copy, req->code, req->code_len);
        code = copy;
    }
    r = _vimbo_jit_do(req, params, ops, &res, code);
    free(copy);
    _vimbo_jit_free_res(&res);
    return r;
}

int VIMBO_JitRunChecks(const jit_req *req, const jit_params *params)
{
    if (!req || !params)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, "No request or parameters");
    if (int r = _vimbo_jit_check_req(req))
        return r;
    if ((uintptr_t)req->code % alignof(bpf_insn))
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Code at an odd address");
    jit_res res;
    memset(&res, 0, sizeof(res));
    res.func_count = req->func_count;
    res.first_insn = (uint32_t *)calloc((size_t)req->func_count, sizeof(uint32_t));
    if (!res.first_insn)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
    for (int32_t i = 0; i < req->func_count; i++)
        res.first_insn[i] = (uint32_t)req->funcs[i].func_offset / 8;
    int r = _vimbo_jit_plan(&res, (const bpf_insn *)req->code, req->code_len, params);
    free(res.first_insn);
    free(res.sites);
    return r ? r : res.run_checks;
}

// ---- start-up registration ----

__attribute__((constructor)) static void _vimbo_agent_init(void)
{
    VIMBO_AgentSetFunc(AGENT_JIT, (void *)VIMBO_Jit);
    VIMBO_AgentSetFunc(AGENT_MAP_CREATE, (void *)UMAP_Create);
    VIMBO_AgentSetFunc(AGENT_MAP_CLOSE, (void *)UMAP_Close);
    VIMBO_AgentSetFunc(AGENT_VM_RUN, (void *)VIMBO_VM_Run);
}
