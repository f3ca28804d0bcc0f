// The BPF interpreter. A run enters one function: the run step finds its
// record, sizes its stack and places it (in its own frame, on the host stack
// through a trampoline, or on the heap), then the loop executes the
// function's instructions on a register file of its own. Calls between BPF
// functions re-enter the run step, so every function has its own registers
// and stack; the context carries the running function's entry and stack.
#include "engines/vimbo_vm.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <pthread.h>
#include <signal.h>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "base/rcu_engine.h"
#include "elf/vimbo_debug.h"
#include "engines/bpf_helper_utl.h"

static const char ZQ_MOD[] = "vimbo_vm";

typedef yav_helper_fn vm_helper_fn;

#define VM_NO_LIMIT 0xFFFFFFFFu
// Functions whose stack depths a run keeps without taking memory for them.
#define VM_RUN_DEPTHS 16
// Helper addresses a run keeps once found (a power of 2).
#define VM_RUN_HELPERS 8
// Functions a run keeps what entering them takes (a power of 2).
#define VM_RUN_CALLEES 8
// Context saves (helper 1000403) a function's level keeps the place of.
#define VM_LEVEL_SAVES 8
// The context save and restore helpers, by their system ids.
#define VM_SAVE_ID 1000403u
#define VM_RESTORE_ID 1000404u

// ---- the levels open on this thread ----

// One level the interpreter has open on this thread: a run (VIMBO_VM_Run)
// or a call between BPF functions inside one. Leaving a level closes it: its
// read-side sections (the run's own and those its program took) are left,
// the context's running function (entry and stack) is put back and its heap
// stack is freed. A level left without returning (a context restore to a
// save further up, an exception) is closed by the unwinding; one left by a
// raw longjmp when the level below it gets control back, else by the
// thread's next run that can tell it is gone, else at the thread's end.
// The records live in per-thread storage rather than in the frames that open
// them, so that one left by a raw longjmp can still be read; that storage
// never moves, so a run nested in a signal handler may grow it while the run
// it interrupted holds a record.
//
// A run nested in a signal handler may interrupt its thread anywhere, also
// while a level opens or closes. So a level is counted before its record is
// written and marked whole once it is; it is no longer whole once its
// closing has begun, and a slot above the count is never whole. A nested run
// leaves a level that is not whole as it is (its opener or closer goes on
// when the handler returns), and everything a function's run needs of its
// own levels (its place, its run, its call depth) is handed to it by its
// opener, never read from the top of the thread's levels, which a nested
// run left by a raw longjmp may have covered.
struct vm_prog;

// What entering the function at entry takes, found once per run: its
// record, its instruction limit, whether the run's check of the code
// covered it and its stack size (0: 512 bytes on the host stack, as for a
// function without a record or without stack sizing; -1: too deep). An
// entry is the run's when it carries the stamp of the run's level, so a run
// clears none.
struct vm_callee {
    uint64_t stamp;
    const bpf_insn *entry;
    const func_rec *rec;
    uint32_t limit;
    int32_t size;
    bool checked;
};

struct vm_level {
    uintptr_t frame;        // an address in the frame that opened it
    uintptr_t native_sp;    // an address in its loop's frame at its last call of native code
    vm_run_ctx *ctx;
    const bpf_insn *entry;  // the context's running function before it opened
    void *stack;
    int32_t stack_size;
    uint32_t depth;         // calls between BPF functions open on the thread with it
    uint32_t run_idx;       // index of the run it belongs to (its own for a run)
    vm_level *run_lv;       // that run's record
    uint32_t caller;        // a call's: index of the level of its caller
    bool run;
    bool whole;             // its record is written and its closing has not begun
    bool saves_lost;        // more buffers were saved into than saves[] holds
    void *heap_stack;       // the heap stack of its function, while it has one
    // The context saves its function made, by buffer (the last save into
    // each, oldest first), and the instruction a restore on its way to one of
    // them returns to (-1 none): the save's second return goes on from
    // there, not from anything its loop kept across the call.
    uint32_t save_count;
    int32_t landing_pc;
    int32_t resume_pc;      // where the loop goes on after a save's first return
    bool save_ends;         // that save is a call of the unwind helper by id
    struct {
        uint64_t buf;
        int32_t pc;
    } saves[VM_LEVEL_SAVES];
    // A run only; what is not set when it opens is cleared when first used.
    uint32_t epoch;             // its read-side section
    uint32_t prog_sections[2];  // sections its program took (read-lock helper), by epoch
    uint32_t *depths;           // stack depth + 1 by function record, 0 when not analysed yet
    uint32_t depth_count;       // 0 until depths is cleared
    bool depths_heap;           // depths taken from the heap
    bool helpers_clear;         // helpers_seen is cleared
    uint64_t stamp;             // runs opened in its slot, this one included
    vm_prog *prog;              // what the thread keeps of the run's program, or NULL
    uint64_t helpers_seen[VM_RUN_HELPERS];  // native call targets found to be helpers, by hash
    vm_callee callees[VM_RUN_CALLEES];      // functions entered, by hash of their entry
};

// Levels in chunks that stay where they are until the thread ends.
#define VM_LEVEL_CHUNK 64
#define VM_LEVEL_CHUNKS 32
struct vm_levels {
    vm_level *chunk[VM_LEVEL_CHUNKS];
    uint32_t count, chunks;
};
// Trivially destructible: still there for a run from a thread-exit
// destructor, after the thread's C++ objects are gone.
static thread_local vm_levels t_levels;

static inline vm_level *_vm_level(uint32_t i)
{
    return &t_levels.chunk[i / VM_LEVEL_CHUNK][i % VM_LEVEL_CHUNK];
}

static inline vm_level *_vm_top(void)
{
    return _vm_level(t_levels.count - 1);
}

// Closes the top level (index idx, record l). Uncounted only once it is
// done with: a run nested in a signal handler meanwhile opens its levels
// above it. One that is not whole (its opener or closer was left by a raw
// longjmp out of a signal handler) is only uncounted: what it holds cannot
// be told.
static inline __attribute__((always_inline)) void _vm_close_level_at(uint32_t idx, vm_level *l, bool put_back)
{
    if (l->whole) {
        l->whole = false;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (put_back) {
            l->ctx->entry = l->entry;
            l->ctx->stack = l->stack;
            l->ctx->stack_size = l->stack_size;
        }
        if (l->heap_stack)
            ZQ_FREE(l->heap_stack);
        if (l->run) {
            if (l->depths_heap)
                free(l->depths);
            for (uint32_t e = 0; e < 2; e++)
                for (; l->prog_sections[e]; l->prog_sections[e]--)
                    RcuEngine_ReadUnlock(e);
            RcuEngine_ReadUnlock(l->epoch);
        }
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_levels.count = idx;
}

static void _vm_close_level(bool put_back)
{
    uint32_t idx = t_levels.count - 1;
    _vm_close_level_at(idx, _vm_level(idx), put_back);
}

// Closes the levels above idx: the code that opened them was left without
// closing them, since idx has control again. Those of idx's own run (a
// context restore to a save its loop made) put their context back; those of
// runs nested in it were left by a raw longjmp and their contexts may be
// gone.
static void _vm_close_above_slow(uint32_t idx)
{
    uint32_t run = _vm_level(idx)->run_idx;
    while (t_levels.count > idx + 1)
        _vm_close_level(_vm_top()->run_idx == run);
}

static inline void _vm_close_above(uint32_t idx)
{
    if (__builtin_expect(t_levels.count != idx + 1, 0))
        _vm_close_above_slow(idx);
}

// The thread's end: levels a raw longjmp left give back their sections (their
// contexts may be gone, so they are not written) and the storage is freed. A
// run after this (from a later destructor) takes storage again, and arms the
// key again for the next round of destructors.
static pthread_key_t g_levels_key;
static bool g_levels_key_ok;
static pthread_once_t g_levels_once = PTHREAD_ONCE_INIT;

static void _vm_progs_exit(void);

static void _vm_levels_exit(void *)
{
    while (t_levels.count)
        _vm_close_level(false);
    _vm_progs_exit();
    for (uint32_t i = 0; i < t_levels.chunks; i++) {
        free(t_levels.chunk[i]);
        t_levels.chunk[i] = nullptr;
    }
    t_levels.chunks = 0;
}

static void _vm_levels_key(void)
{
    g_levels_key_ok = pthread_key_create(&g_levels_key, _vm_levels_exit) == 0;
}

static void _vm_own_stack(uintptr_t *lo, uintptr_t *hi);

// One more chunk; false, reported, when there is none.
static bool _vm_grow_levels(void)
{
    vm_levels &t = t_levels;
    // Where the thread's stack lies is asked at its first run (the call
    // allocates), not later from a run nested in a signal handler.
    uintptr_t lo, hi;
    _vm_own_stack(&lo, &hi);
    if (t.chunks == VM_LEVEL_CHUNKS) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, "Runs and calls nested too deep on this thread");
        return false;
    }
    // (no slot is whole)
    vm_level *c = (vm_level *)calloc(VM_LEVEL_CHUNK, sizeof *c);
    if (!c) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, "No memory for the run's levels");
        return false;
    }
    pthread_once(&g_levels_once, _vm_levels_key);
    if (g_levels_key_ok)
        pthread_setspecific(g_levels_key, &t_levels);
    t.chunk[t.chunks++] = c;
    return true;
}

#define VM_NO_LEVEL 0xFFFFFFFFu

// Opens a level for ctx in the frame at frame: a run holding the read-side
// section of epoch (caller VM_NO_LEVEL), or a call from the function of the
// level at index caller; depth is its call depth. Its index (its record in
// *out), or -1 when the storage cannot grow (reported).
static inline __attribute__((always_inline)) int32_t _vm_open_level(vm_run_ctx *ctx, uintptr_t frame, uint32_t caller,
                                                                   const vm_level *caller_lv, uint32_t depth,
                                                                   vm_level **out, uint32_t epoch = 0)
{
    vm_levels &t = t_levels;
    if (t.count == t.chunks * VM_LEVEL_CHUNK && !_vm_grow_levels())
        return -1;
    const bool run = caller == VM_NO_LEVEL;
    // Counted first (the slot is not whole): a run nested in a signal handler
    // from here on opens its levels above this one, not in its slot.
    uint32_t idx = t.count;
    t.count = idx + 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    vm_level *l = _vm_level(idx);
    l->frame = frame;
    l->native_sp = 0;
    l->ctx = ctx;
    l->entry = ctx->entry;
    l->stack = ctx->stack;
    l->stack_size = ctx->stack_size;
    l->depth = depth;
    if (run) {
        l->run_idx = idx;
        l->run_lv = l;
    } else {
        l->run_idx = caller_lv->run_idx;
        l->run_lv = caller_lv->run_lv;
    }
    *out = l;
    l->caller = caller;
    l->run = run;
    l->heap_stack = nullptr;
    l->save_count = 0;
    l->saves_lost = false;
    l->landing_pc = -1;
    if (run) {
        l->epoch = epoch;
        l->prog_sections[0] = l->prog_sections[1] = 0;
        l->depths = nullptr;
        l->depth_count = 0;
        l->depths_heap = false;
        l->helpers_clear = false;
        // (the slot's own count: no other run opens in it meanwhile)
        l->stamp++;
        l->prog = nullptr;
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    l->whole = true;
    return (int32_t)idx;
}

// ---- the calling thread's stacks ----

// Where the calling thread's stack lies, [lo, hi); both 0 when unknown.
static thread_local uintptr_t t_stack_lo, t_stack_hi;
static thread_local bool t_stack_asked;

static void _vm_own_stack(uintptr_t *lo, uintptr_t *hi)
{
    if (!t_stack_asked) {
        t_stack_asked = true;
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&a, &addr, &size) == 0 && addr) {
                t_stack_lo = (uintptr_t)addr;
                t_stack_hi = t_stack_lo + size;
            }
            pthread_attr_destroy(&a);
        }
    }
    *lo = t_stack_lo;
    *hi = t_stack_hi;
}

// The stacks seen from an address in the caller's frame: the thread's own,
// its alternate signal stack and whether the caller runs on that.
struct vm_stacks {
    uintptr_t here;
    uintptr_t lo, hi;
    uintptr_t alt_lo, alt_hi;
    bool on_alt;
};

static vm_stacks _vm_stacks(uintptr_t here)
{
    vm_stacks s = {here, 0, 0, 0, 0, false};
    _vm_own_stack(&s.lo, &s.hi);
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_sp) {
        s.alt_lo = (uintptr_t)ss.ss_sp;
        s.alt_hi = s.alt_lo + ss.ss_size;
        s.on_alt = (ss.ss_flags & SS_ONSTACK) != 0;
    }
    return s;
}

static bool _vm_in(uintptr_t a, uintptr_t lo, uintptr_t hi)
{
    return a >= lo && a < hi;
}

// True when the frame at f is certainly gone. Addresses are compared only on
// one stack, where frames that still run lie above the caller (stacks grow
// down); on the alternate signal stack nothing runs while the caller is not
// on it; a frame on another stack (the one a signal interrupted, a fibre's)
// may still run.
static bool _vm_frame_gone(const vm_stacks &s, uintptr_t f)
{
    if (s.alt_hi && _vm_in(f, s.alt_lo, s.alt_hi))
        return !s.on_alt || s.here >= f;
    if (s.on_alt)
        return false;
    if (s.hi && _vm_in(f, s.lo, s.hi) && _vm_in(s.here, s.lo, s.hi))
        return s.here >= f;
    return false;
}

bool VIMBO_VM_StackIsOwn(const void *sp)
{
    vm_stacks s = _vm_stacks((uintptr_t)__builtin_frame_address(0));
    uintptr_t a = (uintptr_t)sp;
    if ((s.alt_hi && _vm_in(a, s.alt_lo, s.alt_hi)) || (s.hi && _vm_in(a, s.lo, s.hi)))
        return true;
    // From a stack the thread does not know (a fibre's) it cannot be told.
    return !s.on_alt && !(s.hi && _vm_in(s.here, s.lo, s.hi));
}

// Levels a raw longjmp left, seen from a run starting at frame: closed from
// the top while their frames are certainly gone (a level's frames all lie
// above its loop's frame at its last native call, or its own frame); the
// first that may still run, and all below it, stay.
static void _vm_close_left(uintptr_t frame)
{
    if (!t_levels.count)
        return;
    vm_stacks s = _vm_stacks(frame);
    while (t_levels.count) {
        const vm_level *l = _vm_top();
        // (one that is not whole is being opened or closed by code this run
        // interrupts)
        if (!l->whole || !_vm_frame_gone(s, l->native_sp ? l->native_sp : l->frame))
            return;
        _vm_close_level(false);
    }
}

void VIMBO_VM_UnwindBelow(const void *sp)
{
    // Their frames are still there (the jump has not happened yet), so are
    // the contexts of their callers. Levels on another stack than sp's stay
    // for the level that gets control back to close.
    while (t_levels.count && _vm_top()->whole && _vm_top()->frame < (uintptr_t)sp)
        _vm_close_level(true);
}

uint32_t *VIMBO_VM_RunReadSections(void)
{
    if (!t_levels.count || !_vm_top()->whole)
        return nullptr;
    return _vm_level(_vm_top()->run_idx)->prog_sections;
}

// What the run step hands the loop of the function it enters: the level
// opened for it, how many instructions the function has (its record's size,
// else up to the end of the program's code, else no limit known) and
// whether the run's check of the program's code covered it. Handed as an
// argument: a run nested in a signal handler between the step and the loop
// has its own.
struct vm_entry {
    uint32_t level;
    vm_level *lv;  // its record
    uint32_t limit;
    bool checked;
};

static int _vimbo_run(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, uint32_t level, vm_level *lv, vm_level *run);
static int _vimbo_run_bpf(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e);

// ---- what a thread keeps of the programs it runs ----

// The whole-code work of a run (the check of the program's code, an index
// of its function records, the stack depth of each function) is done once
// for a program and kept by the thread, with a copy of what it was done on:
// the code from begin to end and the function records. A later run with
// the same begin and end takes what is kept only when its code and records
// are byte for byte the copy's, so a change of any byte of either (made in
// place or by a new program at the same address) has the work done again.
// Two memcmp calls cost far less than walks that decode every instruction.
#define VM_PROGS 4  // programs a thread keeps

struct vm_prog {
    const bpf_insn *begin;   // the run's code range, as the context gave it
    uintptr_t end;
    const vm_runtime *rt;    // the runtime of the run that took it last
    const void *code_base;
    int32_t func_count;
    uint8_t *code;           // copy of the code checked (whole instructions)
    size_t code_len;
    func_rec *funcs;         // copy of the records
    uint32_t *index;         // record number + 1 by hash of its offset; 0 none
    uint32_t index_mask;
    uint32_t *depths;        // depth + 1 by record, 0 not analysed yet; NULL
                             // when a function lies outside the code copied
    bool checked;            // the code passed the run's check, for:
    const uint64_t *checked_helpers;
    uint8_t checked_anchor;
    uint64_t used;           // the thread's run count when last taken
    // What entering the last run's own function took, kept while the code
    // and records are the copy's: for runs with that entry, those records
    // (its record lies in them) and that stack-sizing flag. Its entry is
    // NULL while it is written, so a run nested in a signal handler never
    // takes half of it.
    vm_callee entry_c;
    const func_rec *entry_funcs;
    uint8_t entry_stack;
};

// Trivially destructible, as the levels are; freed with them at the
// thread's end. While a run takes one, until its level holds it, a run
// nested in a signal handler keeps none (it could find one half made, or
// take the one the interrupted run is about to use).
struct vm_progs {
    vm_prog *at[VM_PROGS];
    uint64_t runs;
    bool taking;
    uint8_t last;  // the slot taken last
};
static thread_local vm_progs t_progs;

static void _vm_prog_taken(void)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_progs.taking = false;
}

static void _vm_prog_clear(vm_prog *p)
{
    free(p->code);
    free(p->funcs);
    free(p->index);
    free(p->depths);
    memset(p, 0, sizeof *p);
}

static void _vm_progs_exit(void)
{
    for (vm_prog *&p : t_progs.at) {
        if (p) {
            _vm_prog_clear(p);
            free(p);
        }
        p = nullptr;
    }
}

static uint32_t _vm_offset_slot(uint32_t off, uint32_t mask)
{
    return ((off >> 3) * 2654435761u) & mask;
}

// Fills p for the code [begin, begin + len) and the runtime's n records:
// false when memory is short (p is then cleared).
static bool _vm_prog_fill(vm_prog *p, const vm_run_ctx *ctx, size_t len, int32_t n)
{
    const vm_runtime *rt = ctx->runtime;
    p->begin = ctx->begin;
    p->end = (uintptr_t)ctx->end;
    p->rt = rt;
    p->code_base = n ? rt->code_base : nullptr;
    p->func_count = n;
    p->code_len = len;
    p->code = len ? (uint8_t *)malloc(len) : nullptr;
    if (len && !p->code)
        goto short_of_memory;
    if (len)
        memcpy(p->code, ctx->begin, len);
    if (n) {
        p->funcs = (func_rec *)malloc((size_t)n * sizeof *p->funcs);
        uint32_t slots = 2;
        while (slots < 2 * (uint32_t)n)
            slots *= 2;
        p->index = (uint32_t *)calloc(slots, sizeof *p->index);
        if (!p->funcs || !p->index)
            goto short_of_memory;
        memcpy(p->funcs, rt->funcs, (size_t)n * sizeof *p->funcs);
        p->index_mask = slots - 1;
        // The first record of an offset, as a scan in order finds it.
        for (int32_t i = 0; i < n; i++) {
            uint32_t off = (uint32_t)p->funcs[i].func_offset;
            for (uint32_t h = _vm_offset_slot(off, p->index_mask);; h = (h + 1) & p->index_mask) {
                uint32_t v = p->index[h];
                if (v == 0)
                    p->index[h] = (uint32_t)i + 1;
                if (v == 0 || (uint32_t)p->funcs[v - 1].func_offset == off)
                    break;
            }
        }
        // Depths are kept only when every function lies in the code copied.
        uintptr_t b = (uintptr_t)ctx->begin, base = (uintptr_t)rt->code_base;
        bool inside = len != 0;
        for (int32_t i = 0; i < n && inside; i++) {
            uintptr_t at = base + (uintptr_t)(intptr_t)p->funcs[i].func_offset;
            inside = at >= b && at - b <= len && p->funcs[i].size <= len - (at - b);
        }
        if (inside) {
            p->depths = (uint32_t *)calloc((size_t)n, sizeof *p->depths);
            if (!p->depths)
                goto short_of_memory;
        }
    }
    return true;
short_of_memory:
    _vm_prog_clear(p);
    return false;
}

// Whether n bytes at a and b are the same; short ones compared inline, as
// a call of memcmp costs more than they do.
static inline __attribute__((always_inline)) bool _vm_same_bytes(const void *a, const void *b, size_t n)
{
    if (n > 64)
        return memcmp(a, b, n) == 0;
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    uint64_t diff = 0;
    for (; n >= 16; n -= 16, x += 16, y += 16) {
        uint64_t u[2], v[2];
        memcpy(u, x, 16);
        memcpy(v, y, 16);
        diff |= (u[0] ^ v[0]) | (u[1] ^ v[1]);
    }
    for (; n >= 8; n -= 8, x += 8, y += 8) {
        uint64_t u, v;
        memcpy(&u, x, 8);
        memcpy(&v, y, 8);
        diff |= u ^ v;
    }
    for (; n; n--)
        diff |= (uint64_t)(*x++ ^ *y++);
    return diff == 0;
}

// Whether the n records at a and b are the same, byte for byte; a single
// one (most programs run have one function) with a compare of known size,
// which the compiler makes a few loads.
static inline __attribute__((always_inline)) bool _vm_same_funcs(const func_rec *a, const func_rec *b, int32_t n)
{
    if (n == 1)
        return memcmp(a, b, sizeof *a) == 0;
    return _vm_same_bytes(a, b, (size_t)n * sizeof *a);
}

// Whether an open run of this thread has p.
static bool _vm_prog_busy(const vm_prog *p)
{
    for (uint32_t i = 0; i < t_levels.count; i++)
        if (_vm_level(i)->run && _vm_level(i)->prog == p)
            return true;
    return false;
}

// What the thread keeps of the program of ctx's run, made now when it has
// nothing for the code and records the context shows; NULL when nothing can
// be kept (memory is short, every kept one is in use by an open run, or
// this run interrupts another's taking). The taking ends (_vm_prog_taken) once
// the run's level holds it, or the run ends before.
static vm_prog *_vm_prog_find(const vm_run_ctx *ctx);

static vm_prog *_vm_prog_take(const vm_run_ctx *ctx)
{
    if (t_progs.taking)
        return nullptr;
    t_progs.taking = true;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    vm_prog *p = _vm_prog_find(ctx);
    if (!p)
        _vm_prog_taken();
    return p;
}

// p, noted as the slot taken last.
static vm_prog *_vm_prog_last(vm_prog *p)
{
    for (uint8_t i = 0; i < VM_PROGS; i++)
        if (t_progs.at[i] == p)
            t_progs.last = i;
    return p;
}

static vm_prog *_vm_prog_find(const vm_run_ctx *ctx)
{
    uintptr_t b = (uintptr_t)ctx->begin, e = (uintptr_t)ctx->end;
    const vm_runtime *rt = ctx->runtime;
    int32_t n = rt && rt->funcs && rt->func_count > 0 ? rt->func_count : 0;
    vm_progs &t = t_progs;
    t.runs++;
    // The one taken last first: a program is mostly run again and again.
    // (A record's code length is that of its begin and end, as here.)
    if (vm_prog *p = t.at[t.last]; p && p->begin == ctx->begin && p->end == e && p->func_count == n &&
                                    (!n || p->code_base == rt->code_base) &&
                                    _vm_same_funcs(p->funcs, n ? rt->funcs : nullptr, n) &&
                                    _vm_same_bytes(p->code, ctx->begin, p->code_len)) {
        p->rt = rt;
        p->used = t.runs;
        return p;
    }
    size_t len = b && e > b ? (size_t)((e - b) & ~(uintptr_t)7) : 0;
    vm_prog **free_slot = nullptr;
    for (vm_prog *&p : t.at) {
        if (!p) {
            if (!free_slot)
                free_slot = &p;
            continue;
        }
        if (p->begin != ctx->begin || p->end != e)
            continue;
        if (p->code_len == len && p->func_count == n && (!n || p->code_base == rt->code_base) &&
            _vm_same_funcs(p->funcs, n ? rt->funcs : nullptr, n) &&
            _vm_same_bytes(p->code, ctx->begin, len)) {
            p->rt = rt;
            p->used = t.runs;
            return _vm_prog_last(p);
        }
        // Changed: done again in place, unless a run still has it.
        if (!_vm_prog_busy(p)) {
            _vm_prog_clear(p);
            if (!_vm_prog_fill(p, ctx, len, n))
                return nullptr;
            p->used = t.runs;
            return _vm_prog_last(p);
        }
    }
    vm_prog *p;
    if (free_slot) {
        p = (vm_prog *)calloc(1, sizeof *p);
        if (!p)
            return nullptr;
        *free_slot = p;
        // freed at the thread's end with the levels
        pthread_once(&g_levels_once, _vm_levels_key);
        if (g_levels_key_ok)
            pthread_setspecific(g_levels_key, &t_levels);
    } else {
        // The one taken longest ago that no open run has.
        p = nullptr;
        for (vm_prog *q : t.at)
            if (!_vm_prog_busy(q) && (!p || q->used < p->used))
                p = q;
        if (!p)
            return nullptr;
        _vm_prog_clear(p);
    }
    if (!_vm_prog_fill(p, ctx, len, n))
        return nullptr;
    p->used = t.runs;
    return _vm_prog_last(p);
}

// ---- the run step and its stacks ----

// The program record of the run, when it is of ctx's runtime.
static const vm_prog *_vm_run_prog(const vm_run_ctx *ctx, const vm_level &run)
{
    const vm_prog *p = run.prog;
    return p && p->rt == ctx->runtime ? p : nullptr;
}

// The record whose code base plus offset is the entry: through the kept
// index of the run's program (constant time), else by a scan in order.
static inline const func_rec *_vm_find_func(const vm_run_ctx *ctx, const vm_level &run)
{
    const vm_runtime *rt = ctx->runtime;
    if (!rt || rt->func_count <= 0 || !rt->funcs)
        return nullptr;
    uintptr_t base = (uintptr_t)rt->code_base, entry = (uintptr_t)ctx->entry;
    const vm_prog *p = _vm_run_prog(ctx, run);
    if (p && p->index && p->func_count == rt->func_count) {
        uintptr_t rel = entry - base;
        // Only an offset whose sign extension is rel reaches the entry.
        if ((uintptr_t)(intptr_t)(int32_t)(uint32_t)rel != rel)
            return nullptr;
        uint32_t off = (uint32_t)rel;
        for (uint32_t h = _vm_offset_slot(off, p->index_mask);; h = (h + 1) & p->index_mask) {
            uint32_t v = p->index[h];
            if (v == 0)
                return nullptr;
            if ((uint32_t)rt->funcs[v - 1].func_offset == off)
                return &rt->funcs[v - 1];
        }
    }
    for (int32_t i = 0; i < rt->func_count; i++)
        if (base + (uintptr_t)(intptr_t)rt->funcs[i].func_offset == entry)
            return &rt->funcs[i];
    return nullptr;
}

// Instruction number of an address counted from begin.
static int32_t _vm_insn_index(const vm_run_ctx *ctx, const void *at)
{
    return (int32_t)(((intptr_t)at - (intptr_t)ctx->begin) / (intptr_t)sizeof(bpf_insn));
}

static inline uint32_t _vm_entry_limit(const vm_run_ctx *ctx, const func_rec *rec)
{
    uint32_t limit = rec ? rec->size / sizeof(bpf_insn) : VM_NO_LIMIT;
    // Never past the end of the program's code, when the context gives it.
    uintptr_t b = (uintptr_t)ctx->begin, e = (uintptr_t)ctx->end, at = (uintptr_t)ctx->entry;
    if (b && e > b && at >= b && at < e) {
        uintptr_t n = (e - at) / sizeof(bpf_insn);
        if (n < limit)
            limit = (uint32_t)n;
    }
    return limit;
}

static int _vm_run_on(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, void *buf, int32_t size, const vm_entry &e)
{
    ctx->stack_size = size;
    ctx->stack = buf;
    return _vimbo_run_bpf(vm, ctx, args, e);
}

static int _vm_run_on_heap(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, int32_t size, const vm_entry &e)
{
    void *buf = ZQ_MALLOC((size_t)size);
    // Kept with the level, which frees it when the function is left without
    // returning.
    vm_level *l = e.lv;
    l->heap_stack = buf;
    int r = _vm_run_on(vm, ctx, args, buf, size, e);
    l->heap_stack = nullptr;
    if (buf)
        ZQ_FREE(buf);
    return r;
}

static int _vimbo_run_stack256(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    alignas(16) uint8_t buf[256];
    return _vm_run_on(vm, ctx, args, buf, 256, e);
}

static int _vimbo_run_stack512(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    alignas(16) uint8_t buf[512];
    return _vm_run_on(vm, ctx, args, buf, 512, e);
}

static int _vimbo_run_stack1024(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    return _vm_run_on_heap(vm, ctx, args, 1024, e);
}

static int _vimbo_run_stack2048(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    return _vm_run_on_heap(vm, ctx, args, 2048, e);
}

static int _vimbo_run_stack4096(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    return _vm_run_on_heap(vm, ctx, args, 4096, e);
}

static int _vimbo_run_stack8192(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    return _vm_run_on_heap(vm, ctx, args, 8192, e);
}

static int _vimbo_run_stack16384(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, const vm_entry &e)
{
    return _vm_run_on_heap(vm, ctx, args, 16384, e);
}

typedef int (*vm_tramp_fn)(bpf_vm *, vm_run_ctx *, vm_run_args *, const vm_entry &);

// Trampolines by stack size, from 256 bytes up.
static const vm_tramp_fn vm_tramps[] = {
    _vimbo_run_stack256,  _vimbo_run_stack512,  _vimbo_run_stack1024,  _vimbo_run_stack2048,
    _vimbo_run_stack4096, _vimbo_run_stack8192, _vimbo_run_stack16384,
};

#ifdef ZAV_TEST_HOOKS
static thread_local uint32_t t_analyses;
uint32_t VIMBO_VM_TestStackAnalyses(void)
{
    return t_analyses;
}
#define VM_COUNT_ANALYSIS() (t_analyses++)
static thread_local uint32_t t_code_checks;
uint32_t VIMBO_VM_TestCodeChecks(void)
{
    return t_code_checks;
}
#define VM_COUNT_CODE_CHECK() (t_code_checks++)
#else
#define VM_COUNT_ANALYSIS() ((void)0)
#define VM_COUNT_CODE_CHECK() ((void)0)
#endif

static uint32_t _vm_analyse(const vm_run_ctx *ctx, const func_rec *rec)
{
    VM_COUNT_ANALYSIS();
    return VIMBO_INSN_GetStackSize(ctx->entry, (int32_t)rec->size);
}

// The stack depth of the function of rec, analysed once per run.
static inline uint32_t _vm_func_depth(const vm_run_ctx *ctx, const func_rec *rec, vm_level &run)
{
    uint32_t idx = (uint32_t)(rec - ctx->runtime->funcs);
    if (run.depth_count == 0 && !run.depths_heap) {
        // The run's own depths, cleared when first needed.
        memset(run.depths, 0, VM_RUN_DEPTHS * sizeof *run.depths);
        run.depth_count = VM_RUN_DEPTHS;
    }
    if (idx >= run.depth_count && !run.depths_heap) {
        // More functions than the run keeps in its frame; without memory
        // for them, every call is analysed.
        uint32_t n = (uint32_t)ctx->runtime->func_count;
        uint32_t *d = (uint32_t *)calloc(n, sizeof *d);
        if (!d)
            return _vm_analyse(ctx, rec);
        memcpy(d, run.depths, run.depth_count * sizeof *d);
        run.depths = d;
        run.depth_count = n;
        run.depths_heap = true;
    }
    if (idx >= run.depth_count)
        return _vm_analyse(ctx, rec);
    if (run.depths[idx] == 0)
        run.depths[idx] = _vm_analyse(ctx, rec) + 1;
    return run.depths[idx] - 1;
}

// What entering the function at ctx->entry takes (its record, limit, code
// check and stack size).
static inline void _vm_callee_fill(vm_callee *c, const vm_run_ctx *ctx, vm_level &run)
{
    const func_rec *rec = _vm_find_func(ctx, run);
    uintptr_t b = (uintptr_t)ctx->begin, end = (uintptr_t)ctx->end, at = (uintptr_t)ctx->entry;
    c->rec = rec;
    c->limit = _vm_entry_limit(ctx, rec);
    c->checked = b && end > b && at >= b && at < end;
    c->size = 0;
    if ((ctx->flags & VM_F_STACK) && rec) {
        uint32_t depth = _vm_func_depth(ctx, rec, run);
        int32_t size = 8;
        while ((uint32_t)size < depth && size <= VM_MAX_STACK)
            size *= 2;
        c->size = depth > VM_MAX_STACK ? -1 : size;
    }
    c->entry = ctx->entry;
    c->stamp = run.stamp;
}

// The function at ctx->entry in the level at index level (record lv),
// opened for it, of the run whose level is run.
static int _vimbo_run(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, uint32_t level, vm_level *lv,
                      vm_level *run_lv)
{
    vm_level &run = *run_lv;
    // A run's own function is entered once; a callee is looked for in what
    // the run keeps.
    vm_callee here, *c = &here;
    if (!ctx->entry) {
        here = {0, nullptr, nullptr, _vm_entry_limit(ctx, nullptr), 0, false};
    } else if (&run != lv) {
        c = &run.callees[((uintptr_t)ctx->entry / sizeof(bpf_insn)) & (VM_RUN_CALLEES - 1)];
        if (c->stamp != run.stamp || c->entry != ctx->entry)
            _vm_callee_fill(c, ctx, run);
    } else {
        vm_prog *p = run.prog && run.prog->rt == ctx->runtime ? run.prog : nullptr;
        const func_rec *funcs = ctx->runtime ? ctx->runtime->funcs : nullptr;
        const uint8_t stack = ctx->flags & VM_F_STACK;
        bool kept = false;
        if (p && p->entry_c.entry == ctx->entry && p->entry_funcs == funcs && p->entry_stack == stack) {
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            here = p->entry_c;
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            kept = p->entry_c.entry == ctx->entry;
        }
        if (!kept) {
            _vm_callee_fill(&here, ctx, run);
            if (p) {
                p->entry_c.entry = nullptr;
                __atomic_signal_fence(__ATOMIC_SEQ_CST);
                p->entry_funcs = funcs;
                p->entry_stack = stack;
                p->entry_c = here;
                p->entry_c.entry = nullptr;
                __atomic_signal_fence(__ATOMIC_SEQ_CST);
                p->entry_c.entry = ctx->entry;
            }
        }
    }
    const func_rec *rec = c->rec;
    if (VIMBO_DebugOn(VIMBO_DBG_VM, VIMBO_DBG_PROCESS)) {
        DEBUG_PrintPrefix(&g_vimbo_debug, VIMBO_DBG_VM, VIMBO_DBG_PROCESS);
        if (rec)
            IC_Print(0x10, "call %s:%s, prog_offset:%d, prog_addr:0x%x \n", rec->sec_name ? rec->sec_name : "",
                     rec->func_name ? rec->func_name : "", rec->func_offset, (unsigned)(uintptr_t)ctx->entry);
        else
            IC_Print(0x10, "call insn_idx:%d \n", _vm_insn_index(ctx, ctx->entry));
    }
    const vm_entry e = {level, lv, c->limit, c->checked};
    int32_t size = c->size;
    // Without the analysis, or for a function outside the list, 512 bytes.
    if (size == 0)
        return _vimbo_run_stack512(vm, ctx, args, e);
    if (size < 0)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Stack exceed");
    if (size <= 128) {
        alignas(16) uint8_t buf[256];
        return _vm_run_on(vm, ctx, args, buf, size, e);
    }
    int k = 0;
    for (int32_t sz = 256; sz < size; sz *= 2)
        k++;
    return vm_tramps[k](vm, ctx, args, e);
}

static int _vm_unsupported(const vm_run_ctx *ctx, const bpf_insn *at);
static int _vm_bad_swap(const vm_run_ctx *ctx, const bpf_insn *at);
static int _vm_no_helper(const vm_run_ctx *ctx, const bpf_insn *at);
static inline yav_helper_fn _vm_find_helper(const vm_run_ctx *ctx, int32_t imm);

// The instructions of the code the interpreter refuses wherever they stand:
// an arithmetic instruction with an offset (a signed or sign-extending
// variant: the red line and -7), a byte swap of a width other than 16, 32
// and 64, and a call of a helper that the helper tables (or the program's
// own list, or in anchor mode the offset) do not give. The refusal of the
// first, else 0. Second slots of 64-bit loads are skipped.
static int _vm_check_code(const vm_run_ctx *ctx, const bpf_insn *insns, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in;
        memcpy(&in, insns + i, sizeof in);
        if (in.code == BPF_OP_LD_IMM64) {
            i++;
            continue;
        }
        if ((BPF_CLASS(in.code) == BPF_CLS_ALU || BPF_CLASS(in.code) == BPF_CLS_ALU64) && in.off != 0)
            return _vm_unsupported(ctx, insns + i);
        if ((in.code == BPF_OP_LE || in.code == BPF_OP_BE) && in.imm != 16 && in.imm != 32 && in.imm != 64)
            return _vm_bad_swap(ctx, insns + i);
        // (an immediate of -1 names no helper: R0 = -1, no call)
        if (in.code == BPF_OP_CALL && in.src_reg != BPF_PSEUDO_CALL && in.imm != -1 && !_vm_find_helper(ctx, in.imm))
            return _vm_no_helper(ctx, insns + i);
    }
    return 0;
}

// The run proper, in a level of its own; the level is closed on every way
// out but a raw longjmp.
static int _vm_run_level(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args, vm_prog *prog)
{
    uint32_t depths[VM_RUN_DEPTHS];  // cleared when first needed
    // The level's place on the host stack: levels below the point a context
    // restore goes to are closed before it jumps.
    volatile uint8_t mark = 0;
    uintptr_t frame = (uintptr_t)&mark;
    _vm_close_left(frame);
    // The whole run is one read-side section: what a program finds in a map
    // stays valid until it exits, whoever deletes it and syncs meanwhile.
    uint32_t epoch = RcuEngine_ReadLock();
    // Calls of this run count on from those of the innermost whole level
    // (a run nested in a helper or in a signal handler shares the thread's
    // stack with the calls below it).
    uint32_t depth = 0;
    for (uint32_t i = t_levels.count; i-- > 0;)
        if (_vm_level(i)->whole) {
            depth = _vm_level(i)->depth;
            break;
        }
    vm_level *l;
    int32_t idx = _vm_open_level(ctx, frame, VM_NO_LEVEL, nullptr, depth, &l, epoch);
    if (idx < 0) {
        if (prog)
            _vm_prog_taken();
        RcuEngine_ReadUnlock(epoch);
        return ZQ_ERR_NO_MEMORY;
    }
    l->prog = prog;
    if (prog)
        _vm_prog_taken();
    if (prog && prog->depths) {
        // kept with the program, across its runs
        l->depths = prog->depths;
        l->depth_count = (uint32_t)prog->func_count;
    } else {
        l->depths = depths;
    }
    int r;
    try {
        r = _vimbo_run(vm, ctx, args, (uint32_t)idx, l, l);
    } catch (...) {
        // Out of a helper: every level of this run is left.
        _vm_close_above((uint32_t)idx);
        _vm_close_level(true);
        throw;
    }
    _vm_close_above((uint32_t)idx);
    _vm_close_level_at((uint32_t)idx, l, false);
    return r;
}

int VIMBO_VM_Run(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args)
{
    // Code with a malformed 64-bit load or an instruction the interpreter
    // refuses is refused before anything runs; code this thread checked
    // before, unchanged, with the same helper list and mode, is not walked
    // again (helpers are only ever added to the tables; a call the loop
    // finds no helper for is refused there all the same).
    vm_prog *prog = _vm_prog_take(ctx);
    uintptr_t b = (uintptr_t)ctx->begin, e = (uintptr_t)ctx->end;
    int r = 0;
    uint8_t anchor = ctx->flags & VM_F_ANCHOR;
    if (b && e > b &&
        !(prog && prog->checked && prog->checked_helpers == ctx->prog_helpers && prog->checked_anchor == anchor)) {
        int32_t len = (int32_t)((e - b) & ~(uintptr_t)7);
        VM_COUNT_CODE_CHECK();
        r = VIMBO_INSN_CheckLdImm64(ctx->begin, len);
        if (r == 0)
            r = _vm_check_code(ctx, ctx->begin, (uint32_t)len / sizeof(bpf_insn));
        if (prog) {
            prog->checked = r == 0;
            prog->checked_helpers = ctx->prog_helpers;
            prog->checked_anchor = anchor;
        }
    }
    if (r == 0)
        r = _vm_run_level(vm, ctx, args, prog);
    else if (prog)
        _vm_prog_taken();
    if (r == 0)
        args->ret = ctx->retval;
    return r;
}

int VIMBO_VM_SetUnwindHelper(bpf_vm *vm, uint32_t id)
{
    if (vm->unwind_helper_id != 0)
        return -1;
    vm->unwind_helper_id = id;
    return 0;
}

// ---- the instruction loop ----

static void _vm_print(const bpf_vm *vm, const char *fmt, const char *what, unsigned pc)
{
    if (vm->err_printer)
        vm->err_printer(fmt, what, pc);
    else
        printf(fmt, what, pc);
}

static bool _vm_in_stack(uint64_t s, uint32_t len, uint64_t a, uint32_t n)
{
    return s && a >= s && n <= len && a - s <= len - n;
}

// An access of n bytes at a, from the function of the level at index own:
// inside the memory region, the running stack or a caller's stack (whose
// range goes to *lo and *len when they are given). The whole 64-bit address
// counts, also where pointers are 32 bits.
static bool _vm_in_bounds(const vm_run_ctx *ctx, uint32_t own, uint64_t a, uint32_t n, uint64_t *lo = nullptr,
                          uint64_t *len = nullptr)
{
    uint64_t m = (uintptr_t)ctx->mem;
    if (m && a >= m && n <= ctx->mem_len && a - m <= ctx->mem_len - n)
        return true;
    if (_vm_in_stack((uintptr_t)ctx->stack, (uint32_t)ctx->stack_size, a, n))
        return true;
    // The callers' stacks are those the open call levels of this run put
    // back when they close, from each to its caller's; a run from inside a
    // helper sees only its own.
    for (const vm_level *l = _vm_level(own); !l->run; l = _vm_level(l->caller))
        if (_vm_in_stack((uintptr_t)l->stack, (uint32_t)l->stack_size, a, n)) {
            if (lo) {
                *lo = (uintptr_t)l->stack;
                *len = (uint32_t)l->stack_size;
            }
            return true;
        }
    return false;
}

// How many bytes from a on lie in the memory an access may touch (the
// region, the running stack or a caller's, as _vm_in_bounds has them); 0 when a
// lies in none of them.
static uint64_t _vm_room_in(uint64_t lo, uint64_t len, uint64_t a)
{
    return lo && a >= lo && a - lo < len ? len - (a - lo) : 0;
}

// The run a helper's arguments are checked against: its context and the
// level of the running function, whose callers' stacks follow its chain.
struct vm_room_of {
    const vm_run_ctx *ctx;
    uint32_t own;
};

static uint64_t _vm_room(const void *run, uint64_t a)
{
    const vm_room_of *of = static_cast<const vm_room_of *>(run);
    const vm_run_ctx *ctx = of->ctx;
    uint64_t r = _vm_room_in((uintptr_t)ctx->mem, ctx->mem_len, a);
    if (!r)
        r = _vm_room_in((uintptr_t)ctx->stack, (uint32_t)ctx->stack_size, a);
    for (const vm_level *l = _vm_level(of->own); !r && !l->run; l = _vm_level(l->caller))
        r = _vm_room_in((uintptr_t)l->stack, (uint32_t)l->stack_size, a);
    return r;
}

int VIMBO_VM_RunOwns(const void *p, uint32_t n)
{
    if (!t_levels.count || !_vm_top()->whole)
        return 0;
    return _vm_in_bounds(_vm_top()->ctx, t_levels.count - 1, (uintptr_t)p, n);
}

// Start-up registration: the helpers learn of this thread's runs through
// these (the context restore, the read-side section helpers, reads of
// memory a run owns), so that they need not know the interpreter.
__attribute__((constructor)) static void _vimbo_vm_init(void)
{
    static const yav_run_hooks hooks = {VIMBO_VM_UnwindBelow, VIMBO_VM_RunOwns, VIMBO_VM_RunReadSections,
                                        VIMBO_VM_StackIsOwn};
    yav_set_run_hooks(&hooks);
}

static uint64_t _vm_bswap16(uint64_t v)
{
    return __builtin_bswap16((uint16_t)v);
}

static uint64_t _vm_bswap32(uint64_t v)
{
    return __builtin_bswap32((uint32_t)v);
}

// The immediates of the atomic operations.
static bool _vm_atomic_known(int32_t imm)
{
    switch (imm) {
    case BPF_A_ADD: case BPF_A_OR: case BPF_A_AND: case BPF_A_XOR:
    case BPF_A_ADD | BPF_A_FETCH: case BPF_A_OR | BPF_A_FETCH:
    case BPF_A_AND | BPF_A_FETCH: case BPF_A_XOR | BPF_A_FETCH:
    case BPF_A_XCHG: case BPF_A_CMPXCHG:
        return true;
    default:
        return false;
    }
}

// Atomic read-modify-write on 4 or 8 bytes (an immediate of _vm_atomic_known);
// the operand register receives the old value for the fetching forms.
template <typename T>
static void _vm_atomic_op(T *p, int32_t imm, uint64_t *src, uint64_t *r0)
{
    T v = (T)*src, old;
    switch (imm) {
    case BPF_A_ADD: __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_OR: __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_AND: __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_XOR: __atomic_fetch_xor(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_ADD | BPF_A_FETCH: *src = __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_OR | BPF_A_FETCH: *src = __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_AND | BPF_A_FETCH: *src = __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_XOR | BPF_A_FETCH: *src = __atomic_fetch_xor(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_XCHG: *src = __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL); return;
    case BPF_A_CMPXCHG:
        old = (T)*r0;
        __atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        *r0 = old;
        return;
    default: return;
    }
}

static bool _vm_helper_known(int32_t imm, const uint64_t *prog_helpers)
{
    return yav_get_helper((uint32_t)imm, prog_helpers) != nullptr;
}

// The function behind a helper call's immediate, or NULL.
static inline yav_helper_fn _vm_find_helper(const vm_run_ctx *ctx, int32_t imm)
{
    if (ctx->flags & VM_F_ANCHOR) {
        // The helper's address less the anchor's; 0 stands for none.
        if (imm == 0)
            return nullptr;
        return (yav_helper_fn)((uintptr_t)yav_helper_anchor + (uintptr_t)(intptr_t)imm);
    }
    if (imm >= (int32_t)YAV_PROG_HELPER_BASE) {
        // Entry imm - 3000000 of the program's table, when the table has it
        // (also past the last id the helper tables take).
        yav_id_split id = YAV_SplitHelperId((uint32_t)imm);
        const uint64_t *t = ctx->prog_helpers;
        if (!t || id.index == 0 || id.index >= (uint32_t)t[0])
            return nullptr;
        return (yav_helper_fn)(uintptr_t)t[id.index];
    }
    return yav_get_helper((uint32_t)imm, ctx->prog_helpers);
}

// The red line of an instruction the run refuses where it stands; the
// instruction's number.
static int32_t _vm_red_line(const vm_run_ctx *ctx, const bpf_insn *at)
{
    int32_t n = _vm_insn_index(ctx, at);
    // The place in the red line is fixed on purpose, "vimbo_vm" and 827, not
    // __LINE__: whoever watches the interpreter's output (logs, scripts, the
    // run tests) matches "[vimbo_vm:827]", so it must not move with the code.
    printf("\033[31m[%s:%d] Not support insn %d\033[0m\r\n", "vimbo_vm", 827, n);
    return n;
}

// An instruction this interpreter does not run: the red line, and the run
// fails, so a program never goes on with a result that lacks it.
static int _vm_unsupported(const vm_run_ctx *ctx, const bpf_insn *at)
{
    int32_t n = _vm_red_line(ctx, at);
    char msg[96];
    snprintf(msg, sizeof msg, "Unsupported instruction at insn %d: opcode 0x%02x", n, (unsigned)at->code);
    return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, msg);
}

// An atomic whose immediate names no operation: the red line, and the run
// fails, in the words the native back ends refuse it with.
static int _vm_bad_atomic(const vm_run_ctx *ctx, const bpf_insn *at)
{
    int32_t n = _vm_red_line(ctx, at);
    bpf_insn in;
    memcpy(&in, at, sizeof in);
    char msg[96];
    snprintf(msg, sizeof msg, "Unknown atomic operation 0x%02x at PC %d", (unsigned)in.imm, n);
    return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, msg);
}

// The instruction at addr when it is one of the program's code (from begin,
// at a multiple of 8 bytes, before end); NULL otherwise, also when the
// context does not give the code's range.
static const bpf_insn *_vm_code_insn(const vm_run_ctx *ctx, uint64_t addr)
{
    uint64_t b = (uintptr_t)ctx->begin, e = (uintptr_t)ctx->end;
    if (!b || e <= b || addr < b || addr >= e || (addr - b) % sizeof(bpf_insn) != 0)
        return nullptr;
    if (e - addr < sizeof(bpf_insn))
        return nullptr;
    return (const bpf_insn *)(uintptr_t)addr;
}

static int _vm_bad_call(const vm_run_ctx *ctx, const bpf_insn *at, const char *what)
{
    char msg[128];
    snprintf(msg, sizeof msg, "Call at insn %d: %s", _vm_insn_index(ctx, at), what);
    return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
}

// With bounds checks, the memory a helper of the tables reads or writes
// through its arguments (R1 to R5) must lie where the run's own accesses may
// go: 0, or the run fails naming the helper (by the call's id, called, when
// it has one, else 0) and the argument.
static __attribute__((noinline)) int _vm_check_helper_args(const vm_run_ctx *ctx, uint32_t own, const bpf_insn *at,
                                                           vm_helper_fn fn, const uint64_t *reg, uint32_t called)
{
    uint32_t id = 0;
    const char *why = "";
    const vm_room_of of = {ctx, own};
    int bad = yav_check_helper_args(fn, called, reg + 1, _vm_room, &of, &id, &why);
    if (__builtin_expect(bad == 0, 1))
        return 0;
    if (called)
        id = called;
    char msg[160];
    snprintf(msg, sizeof msg, "Call at insn %d: helper %u argument %d %s", _vm_insn_index(ctx, at), (unsigned)id, bad,
             why);
    return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
}

// A helper call whose immediate gives no function: the run cannot go on
// as the program means it.
static int _vm_no_helper(const vm_run_ctx *ctx, const bpf_insn *at)
{
    bpf_insn in;
    memcpy(&in, at, sizeof in);
    char msg[128];
    if (ctx->flags & VM_F_ANCHOR)
        snprintf(msg, sizeof msg, "Call at insn %d: no helper at anchor offset %d", _vm_insn_index(ctx, at), in.imm);
    else
        snprintf(msg, sizeof msg, "Call at insn %d: no helper %u", _vm_insn_index(ctx, at), (unsigned)in.imm);
    return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
}

// A byte swap of a width other than 16, 32 and 64, in the words the native
// back ends use.
static int _vm_bad_swap(const vm_run_ctx *ctx, const bpf_insn *at)
{
    bpf_insn in;
    memcpy(&in, at, sizeof in);
    char msg[96];
    snprintf(msg, sizeof msg, "Bad byte-swap width %d at PC %d", in.imm, _vm_insn_index(ctx, at));
    return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
}

// Back in the loop of the level at index own: levels still open above it
// were left without being closed (by a raw longjmp out of native code it
// called, or out of a signal handler).
static inline void _vm_settle(uint32_t own)
{
    if (t_levels.count != own + 1)
        _vm_close_above(own);
}

// A call of the BPF function at callee with R1 to R5 of regs, from the
// function of the level at index own. 0 with R0 set, or the callee's
// failure. The caller's entry and stack are put back.
// Not inlined: its level must lie below the frame of the caller's loop,
// where a save by the caller's code records the stack pointer.
static __attribute__((noinline)) int _vm_call_bpf(bpf_vm *vm, vm_run_ctx *ctx, const bpf_insn *callee,
                                                  uint64_t *regs, uint32_t own, const vm_level *caller)
{
    if (caller->depth >= VM_MAX_CALL_DEPTH)
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Call depth exceed");
    _vm_settle(own);
    volatile uint8_t mark = 0;
    vm_level *l;
    int32_t idx = _vm_open_level(ctx, (uintptr_t)&mark, own, caller, caller->depth + 1, &l);
    if (idx < 0)
        return ZQ_ERR_NO_MEMORY;
    vm_run_args a = {regs[1], regs[2], regs[3], regs[4], regs[5], 0};
    ctx->entry = callee;
    int r = _vimbo_run(vm, ctx, &a, (uint32_t)idx, l, l->run_lv);
    _vm_close_above((uint32_t)idx);
    _vm_close_level_at((uint32_t)idx, l, true);
    if (r == 0)
        regs[0] = ctx->retval;
    return r;
}

// With bounds checks, native code is called only at a helper: an entry of
// the process-wide tables or of the program's own list (those found are
// kept for the run, so that a helper called in a loop is not looked for on
// every call).
template <size_t N>
static bool _vm_in_table(const std::array<yav_helper_fn, N> &tab, uint64_t target)
{
    for (yav_helper_fn f : tab)
        if ((uint64_t)(uintptr_t)f == target)
            return true;
    return false;
}

static bool _vm_native_is_helper(const vm_run_ctx *ctx, const vm_level *own, uint64_t target)
{
    vm_level &run = *own->run_lv;
    if (!run.helpers_clear) {
        memset(run.helpers_seen, 0, sizeof run.helpers_seen);
        run.helpers_clear = true;
    }
    uint64_t &seen = run.helpers_seen[(target >> 4) & (VM_RUN_HELPERS - 1)];
    if (target == seen)
        return true;
    bool found = _vm_in_table(yav_base_helpers, target) || _vm_in_table(yav_sys_helpers, target) ||
                 _vm_in_table(yav_user_helpers, target);
    const uint64_t *t = ctx->prog_helpers;
    for (uint32_t i = 1; t && !found && i < (uint32_t)t[0]; i++)
        found = t[i] == target;
    if (found)
        seen = target;
    return found;
}

// Native code about to be called from the loop of level own, whose frame
// holds at: noted with the level, so that a run this thread starts later can
// tell whether the call is still going on (a nested run) or was left by a
// raw longjmp. The helper finds the calling run at the top.
static inline void _vm_note_native_call(uint32_t own, vm_level *lv, const void *at)
{
    _vm_settle(own);
    lv->native_sp = (uintptr_t)at;
}

// Back from native code in the loop of level own.
static inline void _vm_native_call_done(uint32_t own)
{
    _vm_settle(own);
}

// ---- context saves and restores from the loop ----
//
// A context save returns twice: once at once (0), once more when a restore
// goes back to it (never 0). The second return comes back with the host
// registers the save kept and the frame of the save's caller as the restore
// left it, where any value the compiler kept across the call may be gone
// (its register or stack slot used for something else since). So the loop
// never calls the save itself: it returns to the function driving it
// (_vimbo_run_bpf), which makes the save with the compiler told that it
// returns twice and which changes nothing it relies on afterwards, and then
// enters the loop again where the level's record says: after the save on
// its first return, after the save the restore went to on its second (the
// restore's caller names it, by the save's buffer). The register file lies
// in the driver's frame.

// A save into buf by the function of lv, at its instruction pc.
static void _vm_note_save(vm_level *lv, uint64_t buf, int32_t pc)
{
    uint32_t n = lv->save_count, i = 0;
    while (i < n && lv->saves[i].buf != buf)
        i++;
    if (i == n) {
        if (n == VM_LEVEL_SAVES) {
            // The oldest is forgotten; a restore to it can no longer be
            // placed here.
            memmove(&lv->saves[0], &lv->saves[1], (n - 1) * sizeof lv->saves[0]);
            lv->saves_lost = true;
            i = n - 1;
        } else {
            lv->save_count = n + 1;
        }
    }
    lv->saves[i].buf = buf;
    lv->saves[i].pc = pc;
}

// A restore to buf about to be called: the innermost level whose function
// saved into buf is told where its save's second return goes on. A level
// that forgot saves ends the search (buf may be one of them). The level
// told, or NULL (a save the interpreter did not make, or not known).
static vm_level *_vm_aim_restore(uint64_t buf)
{
    for (uint32_t i = t_levels.count; i-- > 0;) {
        vm_level *l = _vm_level(i);
        if (!l->whole)
            continue;
        for (uint32_t k = l->save_count; k-- > 0;)
            if (l->saves[k].buf == buf) {
                l->landing_pc = l->saves[k].pc;
                return l;
            }
        if (l->saves_lost)
            return nullptr;
    }
    return nullptr;
}

// Where the second return of a save by the function of lv goes on: the
// save's instruction, or -1 when it cannot be told (a restore from native
// code, not through the loop, to one of several saves).
static int32_t _vm_landing(vm_level *lv)
{
    int32_t pc = lv->landing_pc;
    lv->landing_pc = -1;
    if (pc < 0 && lv->save_count == 1 && !lv->saves_lost)
        pc = lv->saves[0].pc;
    return pc;
}

static __attribute__((noinline)) int _vm_bad_landing(void)
{
    return ZQ_ERR(ZQ_ERR_FAIL, "Second return of a context save (helper 1000403) that the run cannot place: "
                               "a restore from native code to one of several saves of the function");
}

// What the loop returns to have its driver make a context save.
#define VM_LOOP_SAVE 1

// A call of native code fn from the loop of level own (record lv) at its
// instruction *pc, R1 to R5 of reg its arguments; R0 receives its result.
// 0; VM_LOOP_SAVE for a context save, which the loop's driver makes (the
// save noted with the level); or the run's failure.
static inline int _vm_call_native(uint32_t own, vm_level *lv, vm_helper_fn fn, uint64_t *reg, const int32_t *pc)
{
    const vm_helper_fn save = yav_sys_helpers[VM_SAVE_ID - YAV_SYS_HELPER_BASE];
    const vm_helper_fn restore = yav_sys_helpers[VM_RESTORE_ID - YAV_SYS_HELPER_BASE];
    if (__builtin_expect(fn != save && fn != restore, 1)) {
        _vm_note_native_call(own, lv, reg);
        reg[0] = fn(reg[1], reg[2], reg[3], reg[4], reg[5]);
        _vm_native_call_done(own);
        return 0;
    }
    if (fn == restore) {
        vm_level *to = _vm_aim_restore(reg[1]);
        _vm_note_native_call(own, lv, reg);
        // (back only when the restore is refused)
        reg[0] = fn(reg[1], reg[2], reg[3], reg[4], reg[5]);
        _vm_native_call_done(own);
        if (to)
            to->landing_pc = -1;
        return 0;
    }
    _vm_note_save(lv, reg[1], *pc);
    lv->resume_pc = *pc + 1;
    lv->save_ends = false;
    return VM_LOOP_SAVE;
}

// kChecked: the run's check of the code covered the function, so the loop
// need not look for instructions it refuses wherever they stand.
template <bool kChecked>
static inline __attribute__((always_inline)) int _vimbo_run_loop(bpf_vm *vm, vm_run_ctx *ctx, uint32_t own,
                                                                vm_level *lv, uint32_t limit, uint64_t *reg,
                                                                int32_t pc);

// The function's loop (inlined here), entered again after each context save
// it makes here. Not inlined itself (a function that calls a save is not):
// its frame lasts as long as the function runs.
static __attribute__((noinline)) int _vimbo_run_bpf(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args,
                                                   const vm_entry &e)
{
    if (!ctx->stack)
        return ZQ_ERR(ZQ_ERR_FAIL, "No stack for the function");
    if (!ctx->entry)
        return ZQ_ERR(ZQ_ERR_FAIL, "No function to run");
    // Every register set one by one: a zeroing initialiser of the array
    // becomes a string store, whose start-up alone costs as much as an empty
    // run's whole loop.
    uint64_t reg[16];
    reg[0] = 0;
    reg[1] = args->r1;
    reg[2] = args->r2;
    reg[3] = args->r3;
    reg[4] = args->r4;
    reg[5] = args->r5;
    reg[6] = reg[7] = reg[8] = reg[9] = 0;
    reg[10] = (uint64_t)((uintptr_t)ctx->stack + (uint32_t)ctx->stack_size);
    reg[11] = reg[12] = reg[13] = reg[14] = reg[15] = 0;
    int32_t pc = 0;
    for (;;) {
        int r = e.checked ? _vimbo_run_loop<true>(vm, ctx, e.level, e.lv, e.limit, reg, pc)
                          : _vimbo_run_loop<false>(vm, ctx, e.level, e.lv, e.limit, reg, pc);
        if (__builtin_expect(r != VM_LOOP_SAVE, 1))
            return r;
        // Only what stays the same from here on (the arguments, the register
        // file's place) and the level's record are used after the call.
        _vm_note_native_call(e.level, e.lv, reg);
        uint64_t v = _yav_save_context((uint64_t *)(uintptr_t)reg[1]);
        _vm_native_call_done(e.level);
        reg[0] = v;
        if (v == 0) {
            if (e.lv->save_ends) {
                ctx->retval = 0;
                return 0;
            }
            pc = e.lv->resume_pc;
        } else {
            int32_t at = _vm_landing(e.lv);
            if (at < 0)
                return _vm_bad_landing();
            pc = at + 1;
        }
    }
}

// own: the index of the level opened for the function, lv its record; the
// loop starts at instruction pc with the registers in reg.
template <bool kChecked>
static inline __attribute__((always_inline)) int _vimbo_run_loop(bpf_vm *vm, vm_run_ctx *ctx, uint32_t own,
                                                                vm_level *lv, uint32_t limit, uint64_t *reg,
                                                                int32_t pc)
{
    const bpf_insn *entry = ctx->entry;
    const bool check = ctx->flags & VM_F_BOUNDS;
    // The memory region and the function's own stack, where checked
    // accesses go but for those into a caller's stack, tested first from
    // locals: a call puts the context's stack back before this loop goes on,
    // and a store may alias the context, which would make the compiler read
    // it again after every store. (Every stack is 8 bytes or more, so no
    // access is wider; no region is an empty one.)
    const uint64_t mem_lo = (uintptr_t)ctx->mem, mem_len = mem_lo ? ctx->mem_len : 0;
    const uint64_t stack_lo = (uintptr_t)ctx->stack;
    const uint64_t stack_len = (uint32_t)ctx->stack_size;
    auto in_mem_or_stack = [=](uint64_t a, uint32_t n) {
        return (n <= mem_len && a - mem_lo <= mem_len - n) || a - stack_lo <= stack_len - n;
    };
    // The caller's stack an access last reached, if any: a callee handed a
    // pointer into it (a structure its caller fills) goes on using it, and
    // the caller's stack stays where it is while this function runs.
    uint64_t near_lo = 0, near_len = 0;
    auto allowed = [&](uint64_t a, uint32_t n) {
        return in_mem_or_stack(a, n) || (n <= near_len && a - near_lo <= near_len - n) ||
               _vm_in_bounds(ctx, own, a, n, &near_lo, &near_len);
    };
    for (;;) {
        // Running off the end of the function's code is its exit, as in
        // compiled code; a jump elsewhere outside it is refused.
        if ((uint32_t)pc >= limit) {
            if ((uint32_t)pc == limit) {
                ctx->retval = reg[0];
                return 0;
            }
            char msg[96];
            snprintf(msg, sizeof msg, "Jump out of the function at insn %d", _vm_insn_index(ctx, entry) + pc);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        bpf_insn in;
        memcpy(&in, entry + pc, sizeof in);
        // The fields are read where an instruction uses them: read once
        // up front, most of them would be kept in spilled locals.
#define VM_DST ((uint8_t)in.dst_reg)
#define VM_SRC ((uint8_t)in.src_reg)
#define VM_OFF ((int64_t)in.off)
#define VM_IMM ((int32_t)in.imm)
#define VM_KIMM ((uint64_t)(int64_t)in.imm)
#define VM_D (reg[in.dst_reg])
#define VM_S (reg[in.src_reg])

        // The offset of an arithmetic instruction selects a signed or
        // sign-extending variant, which this interpreter does not run; the
        // run's check of the code has refused such instructions already.
        if (!kChecked && (BPF_CLASS(in.code) == BPF_CLS_ALU || BPF_CLASS(in.code) == BPF_CLS_ALU64) &&
            in.off != 0)
            return _vm_unsupported(ctx, entry + pc);

        switch (in.code) {
        // 64-bit arithmetic
        case BPF_OP_ADD64_K: VM_D += VM_KIMM; break;
        case BPF_OP_ADD64_X: VM_D += VM_S; break;
        case BPF_OP_SUB64_K: VM_D -= VM_KIMM; break;
        case BPF_OP_SUB64_X: VM_D -= VM_S; break;
        case BPF_OP_MUL64_K: VM_D *= VM_KIMM; break;
        case BPF_OP_MUL64_X: VM_D *= VM_S; break;
        case BPF_OP_DIV64_K: VM_D = VM_KIMM ? VM_D / VM_KIMM : 0; break;
        case BPF_OP_DIV64_X: VM_D = VM_S ? VM_D / VM_S : 0; break;
        case BPF_OP_OR64_K: VM_D |= VM_KIMM; break;
        case BPF_OP_OR64_X: VM_D |= VM_S; break;
        case BPF_OP_AND64_K: VM_D &= VM_KIMM; break;
        case BPF_OP_AND64_X: VM_D &= VM_S; break;
        case BPF_OP_LSH64_K: VM_D <<= (VM_KIMM & 63); break;
        case BPF_OP_LSH64_X: VM_D <<= (VM_S & 63); break;
        case BPF_OP_RSH64_K: VM_D >>= (VM_KIMM & 63); break;
        case BPF_OP_RSH64_X: VM_D >>= (VM_S & 63); break;
        case BPF_OP_NEG64: VM_D = 0 - VM_D; break;
        case BPF_OP_MOD64_K: VM_D = VM_KIMM ? VM_D % VM_KIMM : VM_D; break;
        case BPF_OP_MOD64_X: VM_D = VM_S ? VM_D % VM_S : VM_D; break;
        case BPF_OP_XOR64_K: VM_D ^= VM_KIMM; break;
        case BPF_OP_XOR64_X: VM_D ^= VM_S; break;
        case BPF_OP_MOV64_K: VM_D = VM_KIMM; break;
        case BPF_OP_MOV64_X: VM_D = VM_S; break;
        case BPF_OP_ARSH64_K: VM_D = (uint64_t)((int64_t)VM_D >> (VM_KIMM & 63)); break;
        case BPF_OP_ARSH64_X: VM_D = (uint64_t)((int64_t)VM_D >> (VM_S & 63)); break;
        // 32-bit arithmetic: low halves, upper half of dst zeroed
        case BPF_OP_ADD32_K: VM_D = (uint32_t)(((uint32_t)VM_D) + ((uint32_t)VM_IMM)); break;
        case BPF_OP_ADD32_X: VM_D = (uint32_t)(((uint32_t)VM_D) + ((uint32_t)VM_S)); break;
        case BPF_OP_SUB32_K: VM_D = (uint32_t)(((uint32_t)VM_D) - ((uint32_t)VM_IMM)); break;
        case BPF_OP_SUB32_X: VM_D = (uint32_t)(((uint32_t)VM_D) - ((uint32_t)VM_S)); break;
        case BPF_OP_MUL32_K: VM_D = (uint32_t)(((uint32_t)VM_D) * ((uint32_t)VM_IMM)); break;
        case BPF_OP_MUL32_X: VM_D = (uint32_t)(((uint32_t)VM_D) * ((uint32_t)VM_S)); break;
        case BPF_OP_DIV32_K: VM_D = ((uint32_t)VM_IMM) ? ((uint32_t)VM_D) / ((uint32_t)VM_IMM) : 0; break;
        case BPF_OP_DIV32_X: VM_D = ((uint32_t)VM_S) ? ((uint32_t)VM_D) / ((uint32_t)VM_S) : 0; break;
        case BPF_OP_OR32_K: VM_D = ((uint32_t)VM_D) | ((uint32_t)VM_IMM); break;
        case BPF_OP_OR32_X: VM_D = ((uint32_t)VM_D) | ((uint32_t)VM_S); break;
        case BPF_OP_AND32_K: VM_D = ((uint32_t)VM_D) & ((uint32_t)VM_IMM); break;
        case BPF_OP_AND32_X: VM_D = ((uint32_t)VM_D) & ((uint32_t)VM_S); break;
        case BPF_OP_LSH32_K: VM_D = (uint32_t)(((uint32_t)VM_D) << (((uint32_t)VM_IMM) & 31)); break;
        case BPF_OP_LSH32_X: VM_D = (uint32_t)(((uint32_t)VM_D) << (((uint32_t)VM_S) & 31)); break;
        case BPF_OP_RSH32_K: VM_D = ((uint32_t)VM_D) >> (((uint32_t)VM_IMM) & 31); break;
        case BPF_OP_RSH32_X: VM_D = ((uint32_t)VM_D) >> (((uint32_t)VM_S) & 31); break;
        case BPF_OP_NEG32: VM_D = (uint32_t)(0u - ((uint32_t)VM_D)); break;
        case BPF_OP_MOD32_K:
            VM_D = ((uint32_t)VM_IMM) ? ((uint32_t)VM_D) % ((uint32_t)VM_IMM) : ((uint32_t)VM_D);
            break;
        case BPF_OP_MOD32_X: VM_D = ((uint32_t)VM_S) ? ((uint32_t)VM_D) % ((uint32_t)VM_S) : ((uint32_t)VM_D); break;
        case BPF_OP_XOR32_K: VM_D = ((uint32_t)VM_D) ^ ((uint32_t)VM_IMM); break;
        case BPF_OP_XOR32_X: VM_D = ((uint32_t)VM_D) ^ ((uint32_t)VM_S); break;
        case BPF_OP_MOV32_K: VM_D = ((uint32_t)VM_IMM); break;
        case BPF_OP_MOV32_X: VM_D = ((uint32_t)VM_S); break;
        case BPF_OP_ARSH32_K: VM_D = (uint32_t)((int32_t)((uint32_t)VM_D) >> (((uint32_t)VM_IMM) & 31)); break;
        case BPF_OP_ARSH32_X: VM_D = (uint32_t)((int32_t)((uint32_t)VM_D) >> (((uint32_t)VM_S) & 31)); break;
        // byte order
        case BPF_OP_LE:
            if (VM_IMM == 16)
                VM_D = (uint16_t)VM_D;
            else if (VM_IMM == 32)
                VM_D = (uint32_t)VM_D;
            else if (VM_IMM != 64)
                return _vm_bad_swap(ctx, entry + pc);
            break;
        case BPF_OP_BE:
            if (VM_IMM == 16)
                VM_D = _vm_bswap16(VM_D);
            else if (VM_IMM == 32)
                VM_D = _vm_bswap32(VM_D);
            else if (VM_IMM == 64)
                VM_D = __builtin_bswap64(VM_D);
            else
                return _vm_bad_swap(ctx, entry + pc);
            break;

        // jumps, 64-bit
        case BPF_OP_JA: goto taken;
        case BPF_OP_JEQ_K: if (VM_D == VM_KIMM) goto taken; break;
        case BPF_OP_JEQ_X: if (VM_D == VM_S) goto taken; break;
        case BPF_OP_JGT_K: if (VM_D > VM_KIMM) goto taken; break;
        case BPF_OP_JGT_X: if (VM_D > VM_S) goto taken; break;
        case BPF_OP_JGE_K: if (VM_D >= VM_KIMM) goto taken; break;
        case BPF_OP_JGE_X: if (VM_D >= VM_S) goto taken; break;
        case BPF_OP_JSET_K: if ((VM_D & VM_KIMM) != 0) goto taken; break;
        case BPF_OP_JSET_X: if ((VM_D & VM_S) != 0) goto taken; break;
        case BPF_OP_JNE_K: if (VM_D != VM_KIMM) goto taken; break;
        case BPF_OP_JNE_X: if (VM_D != VM_S) goto taken; break;
        case BPF_OP_JSGT_K: if ((int64_t)VM_D > (int64_t)VM_KIMM) goto taken; break;
        case BPF_OP_JSGT_X: if ((int64_t)VM_D > (int64_t)VM_S) goto taken; break;
        case BPF_OP_JSGE_K: if ((int64_t)VM_D >= (int64_t)VM_KIMM) goto taken; break;
        case BPF_OP_JSGE_X: if ((int64_t)VM_D >= (int64_t)VM_S) goto taken; break;
        case BPF_OP_JLT_K: if (VM_D < VM_KIMM) goto taken; break;
        case BPF_OP_JLT_X: if (VM_D < VM_S) goto taken; break;
        case BPF_OP_JLE_K: if (VM_D <= VM_KIMM) goto taken; break;
        case BPF_OP_JLE_X: if (VM_D <= VM_S) goto taken; break;
        case BPF_OP_JSLT_K: if ((int64_t)VM_D < (int64_t)VM_KIMM) goto taken; break;
        case BPF_OP_JSLT_X: if ((int64_t)VM_D < (int64_t)VM_S) goto taken; break;
        case BPF_OP_JSLE_K: if ((int64_t)VM_D <= (int64_t)VM_KIMM) goto taken; break;
        case BPF_OP_JSLE_X: if ((int64_t)VM_D <= (int64_t)VM_S) goto taken; break;
        // jumps, 32-bit
        case BPF_OP_JEQ32_K: if (((uint32_t)VM_D) == ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JEQ32_X: if (((uint32_t)VM_D) == ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JGT32_K: if (((uint32_t)VM_D) > ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JGT32_X: if (((uint32_t)VM_D) > ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JGE32_K: if (((uint32_t)VM_D) >= ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JGE32_X: if (((uint32_t)VM_D) >= ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JSET32_K: if ((((uint32_t)VM_D) & ((uint32_t)VM_IMM)) != 0) goto taken; break;
        case BPF_OP_JSET32_X: if ((((uint32_t)VM_D) & ((uint32_t)VM_S)) != 0) goto taken; break;
        case BPF_OP_JNE32_K: if (((uint32_t)VM_D) != ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JNE32_X: if (((uint32_t)VM_D) != ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JSGT32_K: if ((int32_t)((uint32_t)VM_D) > (int32_t)((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JSGT32_X: if ((int32_t)((uint32_t)VM_D) > (int32_t)((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JSGE32_K: if ((int32_t)((uint32_t)VM_D) >= (int32_t)((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JSGE32_X: if ((int32_t)((uint32_t)VM_D) >= (int32_t)((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JLT32_K: if (((uint32_t)VM_D) < ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JLT32_X: if (((uint32_t)VM_D) < ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JLE32_K: if (((uint32_t)VM_D) <= ((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JLE32_X: if (((uint32_t)VM_D) <= ((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JSLT32_K: if ((int32_t)((uint32_t)VM_D) < (int32_t)((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JSLT32_X: if ((int32_t)((uint32_t)VM_D) < (int32_t)((uint32_t)VM_S)) goto taken; break;
        case BPF_OP_JSLE32_K: if ((int32_t)((uint32_t)VM_D) <= (int32_t)((uint32_t)VM_IMM)) goto taken; break;
        case BPF_OP_JSLE32_X: if ((int32_t)((uint32_t)VM_D) <= (int32_t)((uint32_t)VM_S)) goto taken; break;

        // loads and stores
        // One case for each width: a width known where the access is made
        // makes its check and the access itself a few instructions.
#define VM_LDX(op, T)                                                                                  \
    case op: {                                                                                         \
        uint64_t a = VM_S + (uint64_t)VM_OFF;                                                          \
        if (check && !allowed(a, sizeof(T)))                                                           \
            goto load_out_of_bounds;                                                                   \
        T v;                                                                                           \
        memcpy(&v, (const void *)(uintptr_t)a, sizeof v);                                              \
        VM_D = v;                                                                                      \
        break;                                                                                         \
    }
#define VM_ST(op, T, value)                                                                            \
    case op: {                                                                                         \
        uint64_t a = VM_D + (uint64_t)VM_OFF;                                                          \
        if (check && !allowed(a, sizeof(T)))                                                           \
            goto store_out_of_bounds;                                                                  \
        T v = (T)(value);                                                                              \
        memcpy((void *)(uintptr_t)a, &v, sizeof v);                                                    \
        break;                                                                                         \
    }
        VM_LDX(BPF_OP_LDXB, uint8_t)
        VM_LDX(BPF_OP_LDXH, uint16_t)
        VM_LDX(BPF_OP_LDXW, uint32_t)
        VM_LDX(BPF_OP_LDXDW, uint64_t)
        VM_ST(BPF_OP_STB, uint8_t, VM_KIMM)
        VM_ST(BPF_OP_STH, uint16_t, VM_KIMM)
        VM_ST(BPF_OP_STW, uint32_t, VM_KIMM)
        VM_ST(BPF_OP_STDW, uint64_t, VM_KIMM)
        VM_ST(BPF_OP_STXB, uint8_t, VM_S)
        VM_ST(BPF_OP_STXH, uint16_t, VM_S)
        VM_ST(BPF_OP_STXW, uint32_t, VM_S)
        VM_ST(BPF_OP_STXDW, uint64_t, VM_S)
#undef VM_LDX
#undef VM_ST
        case BPF_OP_LD_IMM64: {
            if ((uint32_t)pc + 1 >= limit) {
                char msg[96];
                snprintf(msg, sizeof msg, "Incomplete 64-bit load at insn %d", _vm_insn_index(ctx, entry) + pc);
                return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
            }
            bpf_insn hi;
            memcpy(&hi, entry + pc + 1, sizeof hi);
            if (VM_SRC == BPF_LD_SRC_FUNC)
                VM_D = (uint64_t)((uintptr_t)ctx->begin + (uintptr_t)(intptr_t)VM_IMM);
            else
                VM_D = (uint64_t)(uint32_t)VM_IMM | ((uint64_t)(uint32_t)hi.imm << 32);
            pc += 2;
            continue;
        }
        // atomics: checked as stores are, and aligned to their width (the
        // processor's atomic operations need it)
        case BPF_OP_ATOMIC_W: case BPF_OP_ATOMIC_DW: {
            if (!_vm_atomic_known(VM_IMM))
                return _vm_bad_atomic(ctx, entry + pc);
            const uint32_t width = in.code == BPF_OP_ATOMIC_W ? 4 : 8;
            uint64_t a = VM_D + (uint64_t)VM_OFF;
            if (check && !allowed(a, width))
                goto store_out_of_bounds;
            if (a % width != 0 || (uint64_t)(uintptr_t)a != a) {
                char msg[96];
                snprintf(msg, sizeof msg, "Atomic access at insn %d: %s", _vm_insn_index(ctx, entry) + pc,
                         a % width ? "address not aligned to its width" : "address beyond the address space");
                return ZQ_ERR(ZQ_ERR_FAIL, msg);
            }
            // fetched values are zero-extended
            if (width == 4)
                _vm_atomic_op((uint32_t *)(uintptr_t)a, VM_IMM, &reg[VM_SRC], &reg[0]);
            else
                _vm_atomic_op((uint64_t *)(uintptr_t)a, VM_IMM, &reg[VM_SRC], &reg[0]);
            break;
        }

        // calls
        case BPF_OP_CALL:
            if (VM_SRC == BPF_PSEUDO_CALL) {
                // The callee must be an instruction of the code.
                uint64_t callee = (uint64_t)(uintptr_t)entry +
                                  (uint64_t)(((int64_t)pc + 1 + VM_IMM) * (int64_t)sizeof(bpf_insn));
                const bpf_insn *to = _vm_code_insn(ctx, callee);
                if (!to)
                    return _vm_bad_call(ctx, entry + pc, "target outside the code");
                int r = _vm_call_bpf(vm, ctx, to, reg, own, lv);
                if (r != 0)
                    return r;
            } else if (VM_IMM == -1) {
                reg[0] = (uint64_t)-1;
            } else {
                vm_helper_fn fn = _vm_find_helper(ctx, VM_IMM);
                // A call of no helper is refused (as the run's check of the
                // code refuses it where it has the code's range).
                if (!fn)
                    return _vm_no_helper(ctx, entry + pc);
                // An anchor offset gives any address: with bounds checks only
                // a helper's is called, and only with memory of the run.
                if (check) {
                    bool anchor = ctx->flags & VM_F_ANCHOR;
                    if (anchor && !_vm_native_is_helper(ctx, lv, (uintptr_t)fn))
                        return _vm_bad_call(ctx, entry + pc, "anchor offset of no helper");
                    if (int r = _vm_check_helper_args(ctx, own, entry + pc, fn, reg, anchor ? 0 : (uint32_t)VM_IMM))
                        return r;
                }
                if (int r = _vm_call_native(own, lv, fn, reg, &pc)) {
                    if (r == VM_LOOP_SAVE)
                        lv->save_ends = (uint32_t)VM_IMM == vm->unwind_helper_id;
                    return r;
                }
                if (reg[0] == 0 && (uint32_t)VM_IMM == vm->unwind_helper_id) {
                    ctx->retval = 0;
                    return 0;
                }
            }
            break;
        case BPF_OP_CALLX: {
            uint32_t r = VM_IMM ? (uint32_t)VM_IMM & 0xFF : VM_DST;
            uint64_t target = r < 16 ? reg[r] : 0;
            uint64_t b = (uintptr_t)ctx->begin, e = (uintptr_t)ctx->end;
            if (target == 0) {
                reg[0] = (uint64_t)-1;
            } else if (b && target >= b && target <= e) {
                // BPF code; a target with no instruction left is no function,
                // one between instructions is refused
                if (e - target < sizeof(bpf_insn)) {
                    reg[0] = (uint64_t)-1;
                } else if (!_vm_code_insn(ctx, target)) {
                    return _vm_bad_call(ctx, entry + pc, "target inside an instruction");
                } else {
                    int rr = _vm_call_bpf(vm, ctx, (const bpf_insn *)(uintptr_t)target, reg, own, lv);
                    if (rr != 0)
                        return rr;
                }
            } else {
                // Native code: never an address cut to the host's pointers,
                // and with bounds checks only a helper.
                if ((uint64_t)(uintptr_t)target != target)
                    return _vm_bad_call(ctx, entry + pc, "target beyond the address space");
                vm_helper_fn fn = (vm_helper_fn)(uintptr_t)target;
                if (check) {
                    if (!_vm_native_is_helper(ctx, lv, target))
                        return _vm_bad_call(ctx, entry + pc, "native target is no helper");
                    if (int rc = _vm_check_helper_args(ctx, own, entry + pc, fn, reg, 0))
                        return rc;
                }
                if (int rc = _vm_call_native(own, lv, fn, reg, &pc))
                    return rc;
            }
            break;
        }
        case BPF_OP_EXIT:
            ctx->retval = reg[0];
            return 0;

        // Every byte that is no opcode above: the switch covers all 256, so
        // its table is entered without a range check. (A case added above
        // collides with one of these, which the compiler refuses.)
        case 0x00 ... 0x03: case 0x06: case 0x08 ... 0x0b: case 0x0d ... 0x0e: case 0x10 ... 0x13: case 0x19 ... 0x1b:
        case 0x20 ... 0x23: case 0x28 ... 0x2b: case 0x30 ... 0x33: case 0x38 ... 0x3b: case 0x40 ... 0x43:
        case 0x48 ... 0x4b: case 0x50 ... 0x53: case 0x58 ... 0x5b: case 0x60: case 0x68: case 0x70: case 0x78:
        case 0x80 ... 0x83: case 0x86: case 0x88 ... 0x8c: case 0x8e ... 0x93: case 0x96: case 0x98 ... 0x9b:
        case 0x9d ... 0x9e: case 0xa0 ... 0xa3: case 0xa8 ... 0xab: case 0xb0 ... 0xb3: case 0xb8 ... 0xbb:
        case 0xc0 ... 0xc2: case 0xc8 ... 0xcb: case 0xd0 ... 0xd3: case 0xd7 ... 0xda: case 0xdf ... 0xff:
            return _vm_unsupported(ctx, entry + pc);
        default:
            __builtin_unreachable();
        }
        pc += 1;
        continue;
    taken:
        pc += 1 + (int32_t)VM_OFF;
    }
load_out_of_bounds:
    _vm_print(vm, "out of bounds memory %s at PC %u \n", "load", (unsigned)pc & 0xFFFF);
    return -1;
store_out_of_bounds:
    _vm_print(vm, "out of bounds memory %s at PC %u \n", "store", (unsigned)pc & 0xFFFF);
    return -1;
}
#undef VM_DST
#undef VM_SRC
#undef VM_OFF
#undef VM_IMM
#undef VM_KIMM
#undef VM_D
#undef VM_S

// ---- the validator ----

// The rules name the opcodes the loop's switch carries out, and only those;
// an opcode without a rule is refused as unknown ("unknown opcode"), so an
// opcode forgotten here makes the validator refuse what a run accepts, which
// the interpreter's test of all 256 opcodes against a run finds.
enum vm_rule {
    RULE_NONE = 0,   // unknown opcode
    RULE_REGS,       // register check only
    RULE_DIV_K,      // division by an immediate
    RULE_END,        // byte-order immediate
    RULE_STORE,      // R10 allowed as the base
    RULE_JUMP,
    RULE_LDDW,
    RULE_CALL,
    RULE_ATOMIC,     // an operation the loop knows; R10 allowed as the base
    RULE_CALLX,      // R10 allowed as the target register
};

static const uint8_t vm_regs_ops[] = {
    // arithmetic but division and remainder by an immediate and byte order
    BPF_OP_ADD32_K, BPF_OP_ADD64_K, BPF_OP_ADD32_X, BPF_OP_ADD64_X,
    BPF_OP_SUB32_K, BPF_OP_SUB64_K, BPF_OP_SUB32_X, BPF_OP_SUB64_X,
    BPF_OP_MUL32_K, BPF_OP_MUL64_K, BPF_OP_MUL32_X, BPF_OP_MUL64_X,
    BPF_OP_DIV32_X, BPF_OP_DIV64_X, BPF_OP_MOD32_X, BPF_OP_MOD64_X,
    BPF_OP_OR32_K, BPF_OP_OR64_K, BPF_OP_OR32_X, BPF_OP_OR64_X,
    BPF_OP_AND32_K, BPF_OP_AND64_K, BPF_OP_AND32_X, BPF_OP_AND64_X,
    BPF_OP_XOR32_K, BPF_OP_XOR64_K, BPF_OP_XOR32_X, BPF_OP_XOR64_X,
    BPF_OP_LSH32_K, BPF_OP_LSH64_K, BPF_OP_LSH32_X, BPF_OP_LSH64_X,
    BPF_OP_RSH32_K, BPF_OP_RSH64_K, BPF_OP_RSH32_X, BPF_OP_RSH64_X,
    BPF_OP_ARSH32_K, BPF_OP_ARSH64_K, BPF_OP_ARSH32_X, BPF_OP_ARSH64_X,
    BPF_OP_MOV32_K, BPF_OP_MOV64_K, BPF_OP_MOV32_X, BPF_OP_MOV64_X,
    BPF_OP_NEG32, BPF_OP_NEG64,
    // loads
    BPF_OP_LDXW, BPF_OP_LDXH, BPF_OP_LDXB, BPF_OP_LDXDW,
    BPF_OP_EXIT,
};
static const uint8_t vm_store_ops[] = {
    BPF_OP_STW, BPF_OP_STXW, BPF_OP_STH, BPF_OP_STXH, BPF_OP_STB, BPF_OP_STXB, BPF_OP_STDW, BPF_OP_STXDW,
};

// The rule of every opcode, built once.
struct vm_rule_table {
    uint8_t rule[256];
    vm_rule_table()
    {
        memset(rule, RULE_NONE, sizeof rule);
        for (uint8_t op : vm_regs_ops)
            rule[op] = RULE_REGS;
        for (uint8_t op : {BPF_OP_DIV32_K, BPF_OP_DIV64_K, BPF_OP_MOD32_K, BPF_OP_MOD64_K})
            rule[op] = RULE_DIV_K;
        rule[BPF_OP_LE] = rule[BPF_OP_BE] = RULE_END;
        for (uint8_t op : vm_store_ops)
            rule[op] = RULE_STORE;
        // JA and the conditional jumps, 64- and 32-bit, immediate and
        // register forms
        rule[BPF_OP_JA] = RULE_JUMP;
        for (uint8_t op : {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE, BPF_JLT, BPF_JLE,
                           BPF_JSLT, BPF_JSLE})
            for (uint8_t cls : {BPF_CLS_JMP, BPF_CLS_JMP32})
                for (uint8_t x : {BPF_K, BPF_X})
                    rule[op | cls | x] = RULE_JUMP;
        rule[BPF_OP_LD_IMM64] = RULE_LDDW;
        rule[BPF_OP_CALL] = RULE_CALL;
        rule[BPF_OP_ATOMIC_W] = rule[BPF_OP_ATOMIC_DW] = RULE_ATOMIC;
        rule[BPF_OP_CALLX] = RULE_CALLX;
    }
};
static const vm_rule_table vm_rules;

template <typename... A>
static void _vm_say(const bpf_vm *vm, const char *fmt, A... a)
{
    if (vm && vm->err_printer)
        vm->err_printer(fmt, a...);
    else
        printf(fmt, a...);
}

// Source above 10, then destination above max_dst: the message and false.
static bool _vm_regs_ok(const bpf_vm *vm, const bpf_insn &in, int pc, uint8_t max_dst)
{
    if (in.src_reg > 10) {
        _vm_say(vm, "invalid source register at PC %d", pc);
        return false;
    }
    if (in.dst_reg > max_dst) {
        _vm_say(vm, "invalid destination register at PC %d", pc);
        return false;
    }
    return true;
}

int VIMBO_VM_Validate(bpf_vm *vm, const bpf_insn *insns, uint32_t count, const uint64_t *prog_helpers)
{
    if (count > VM_MAX_INSNS) {
        _vm_say(vm, "too many instructions (max %u)", VM_MAX_INSNS);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        bpf_insn in;
        memcpy(&in, insns + i, sizeof in);
        int pc = (int)i;
        // The offset of an arithmetic instruction selects a variant the run
        // refuses: no instruction of these rules.
        bool alu = BPF_CLASS(in.code) == BPF_CLS_ALU || BPF_CLASS(in.code) == BPF_CLS_ALU64;
        switch (alu && in.off != 0 ? (uint8_t)RULE_NONE : vm_rules.rule[in.code]) {
        case RULE_REGS:
            if (!_vm_regs_ok(vm, in, pc, 9))
                return 0;
            break;
        case RULE_DIV_K:
            if (in.imm == 0) {
                _vm_say(vm, "division by zero at PC %d", pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc, 9))
                return 0;
            break;
        case RULE_END:
            if (in.imm != 16 && in.imm != 32 && in.imm != 64) {
                _vm_say(vm, "invalid endian immediate at PC %d", pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc, 9))
                return 0;
            break;
        case RULE_STORE:
            if (!_vm_regs_ok(vm, in, pc, 10))
                return 0;
            break;
        case RULE_JUMP: {
            if (in.off == -1) {
                _vm_say(vm, "infinite loop at PC %d", pc);
                return 0;
            }
            int64_t tgt = (int64_t)pc + 1 + in.off;
            if (tgt < 0 || tgt >= (int64_t)count) {
                _vm_say(vm, "jump out of bounds at PC %d", pc);
                return 0;
            }
            if (insns[tgt].code == 0) {
                _vm_say(vm, "jump to middle of lddw at PC %d", pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc, 9))
                return 0;
            break;
        }
        case RULE_LDDW:
            if (in.src_reg != 0) {
                _vm_say(vm, "invalid source register for LDDW at PC %d", pc);
                return 0;
            }
            if (i + 1 >= count || insns[i + 1].code != 0) {
                _vm_say(vm, "incomplete lddw at PC %d", pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc + 1, 9))
                return 0;
            i++;
            break;
        case RULE_CALL:
            if (in.imm == -1 || !_vm_helper_known(in.imm, prog_helpers)) {
                _vm_say(vm, "invalid call immediate at PC %d", pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc, 9))
                return 0;
            break;
        case RULE_ATOMIC:
            if (!_vm_atomic_known(in.imm)) {
                _vm_say(vm, "unknown opcode 0x%02x at PC %d", (unsigned)in.code, pc);
                return 0;
            }
            if (!_vm_regs_ok(vm, in, pc, 10))
                return 0;
            break;
        case RULE_CALLX:
            if (!_vm_regs_ok(vm, in, pc, 10))
                return 0;
            break;
        default:
            _vm_say(vm, "unknown opcode 0x%02x at PC %d", (unsigned)in.code, pc);
            return 0;
        }
    }
    return 1;
}
