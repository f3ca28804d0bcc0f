// Native-code driver: the request it serves, the contract every back end
// fills (one row of five slots), the per-function translation state shared by
// the back ends, the common body they run around their translators, the
// run-time context that compiled code reads, and executable memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elf/bpf_helper_ids.h"
#include "elf/vimbo_agent.h"
#include "elf/vimbo_insn.h"

// Code buffer bytes per BPF code byte (256 per instruction): sized once for
// the worst case so that no translation grows it.
#define JIT_BUF_PER_BYTE 32u
// Code buffer bytes added per function for its prologue and exit sequence,
// so that a function of a single instruction fits on every back end.
#define JIT_BUF_PER_FUNC 1024u
// Branch records per function translation; a function uses at most 65535.
#define JIT_MAX_JUMPS 65536
// Branch-record target meaning "the function's exit sequence".
#define JIT_EXIT_TARGET 0xFFFFFFFFu      // AArch64 and x86-64
#define JIT_EXIT_TARGET_A32 0x00FFFFFFu  // 32-bit ARM
// Deepest BPF stack a function may use (bytes); deeper requests are refused.
#define JIT_MAX_STACK 16384u
// Highest BPF register number (R10, the frame pointer).
#define JIT_MAX_BPF_REG 10

#define JIT_HELPER_MODE(flags) ((flags) & JIT_F_HELPER_MODE)

// Table indexes (map and global-data numbers, per-program helper ids less
// their base) from this on are refused: their entry's byte offset, 8 bytes
// per entry, does not fit the 32-bit offsets the back ends compute.
#define JIT_MAX_TABLE_INDEX (1u << 28)

// The run-time context that compiled code reads: six 8-byte slots, each a
// native pointer (on 32-bit ARM in its low four bytes, the high four zero).
// Its address is an entry argument after R1 to R5 (flags bit 6), or stands in
// the 8 bytes in front of the image's first byte.
struct jit_runtime_ctx {
    uint64_t base_helpers;  // ids 0 .. 999999, index id
    uint64_t sys_helpers;   // ids 1000000 .. 1999999, index id - 1000000
    uint64_t user_helpers;  // ids 2000000 .. 2999999, index id - 2000000
    uint64_t prog_helpers;  // ids from 3000000 on (word 0 holds the count)
    uint64_t maps;          // map table, 8-byte entries by map number
    uint64_t global_data;   // 0 .bss, 1 .data, 2 + k the k-th read-only data
};
static_assert(sizeof(jit_runtime_ctx) == 48, "six 8-byte slots");

// Bytes in front of the image that hold the context's address (flags bit 6
// clear).
#define JIT_CTX_SLOT_SIZE 8

// Byte offsets of the slots, as the code reads them. The helper slots stand
// in the order of the id ranges (YAV_TABLE_*).
#define JIT_CTX_BASE_HELPERS 0x00
#define JIT_CTX_SYS_HELPERS 0x08
#define JIT_CTX_USER_HELPERS 0x10
#define JIT_CTX_PROG_HELPERS 0x18
#define JIT_CTX_MAPS 0x20
#define JIT_CTX_GLOBAL_DATA 0x28
static_assert(JIT_CTX_BASE_HELPERS == 8 * YAV_TABLE_BASE && JIT_CTX_SYS_HELPERS == 8 * YAV_TABLE_SYS &&
                  JIT_CTX_USER_HELPERS == 8 * YAV_TABLE_USER && JIT_CTX_PROG_HELPERS == 8 * YAV_TABLE_PROG,
              "a helper table's slot by its range");

// Stores a native pointer into a context slot or a map/global-data entry.
static inline uint64_t JIT_CtxPtr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// One function as the driver hands it to a back end.
struct jit_prog {
    const bpf_insn *insts;       // the function's first instruction
    uint32_t num_insts;          // its BPF size / 8
    uint32_t unwind_helper_id;   // helper mode 0 only, else 0
    jit_helper_addr_fn get_helper_addr;  // helper mode 0 only, else NULL
    uintptr_t user;              // helper mode 0 only, else 0
};

// Where and how one function is translated.
struct jit_args {
    const jit_params *params;
    uint32_t stack_size;   // BPF stack depth rounded up to a multiple of 16
    uint32_t base_offset;  // position of this function in the native image
    uint32_t buf_size;     // bytes of code buffer left from buf on
    uint32_t code_size;    // out: native bytes produced; buf_size when the
                           // function failed for want of room
    uint8_t *buf;          // where to emit
    uint32_t *pc_locs;     // one entry per instruction, relative to buf;
                           // NULL makes the common body use its own table
    uint32_t *image_word;  // a word the back end keeps across the functions
                           // of one request (0 at its start; AArch64: where
                           // its shared out-of-line sequence stands); NULL
                           // for a function translated on its own
    bool run_checks;       // the program's run can fail (JIT_RUN_*): its
                           // functions count calls and check helper entries
    uint32_t entry_skip;   // out: bytes from the function's first byte to
                           // where calls between functions enter it (0
                           // without run checks)
};

// Runs that can fail. A program whose calls between functions may nest
// deeper than JIT_MAX_CALL_DEPTH (a cycle of calls, or a longer chain), that
// has an indirect call (whose callee only the run knows), or that calls a
// helper through the context's tables (helper mode 1), is compiled with run
// checks. On x86-64 and AArch64
// each function starts with an entry head, which opens a run record and
// calls the function's internal entry; calls between functions enter there
// and count the nesting in the record, an indirect call too when its
// target lies in the image (a function's address, that is its head; a
// caller from outside, such as a helper calling a function address handed
// to it, enters the head and opens a record of its own). On 32-bit ARM the
// prologue's two entries serve: the internal one counts the nesting in r10,
// and every function of a run shares the frame of its first. A run that
// nests deeper, or calls an id whose entry is empty (or past the program
// table's count, or with no table), calls nothing: it leaves through the
// run's first frame, returning R0 = the negative code (JIT_RUN_*) and the
// same code in the second result register (x86-64 rdx, AArch64 x1, 32-bit
// ARM r2:r3), which is 0 when the run ended normally. Without run checks
// that register holds nothing defined and the code is what it always was.
#define JIT_MAX_CALL_DEPTH 256
#define JIT_RUN_DEPTH (-8)       // "Call depth exceed" (ZQ_ERR_OUT_OF_RANGE)
#define JIT_RUN_NO_HELPER (-20)  // no helper behind the id (ZQ_ERR_NOT_FOUND)

// Whether a helper call of id that the program makes is checked at run
// time (helper mode 1): every id a table holds, for the entries of each
// table are those of the context that whoever runs the image builds, which
// the compile does not see (YAV_HelperIdInRange; any other id is refused
// by JIT_ResolveHelper). The entry is loaded and tested against 0; the
// base, system and user tables have a fixed size that the id's range
// bounds, so only the program's own table is also tested for being there
// and holding the index. The calls a back end makes for an operation of
// its own (the atomic helper on AArch64 and 32-bit ARM, divide, modulo and
// the entry hook on 32-bit ARM) are not checked: their system rows are
// static, never emptied (yav_set_helper stores a stub for an empty value),
// and the context must hold them for the image that uses them.
static inline bool JIT_HelperCheckedAtRun(uint32_t id)
{
    return YAV_HelperIdInRange(id);
}

// A branch to patch: the emit position of the branch word (AArch64, 32-bit
// ARM) or of its 4-byte displacement (x86-64), and the target instruction
// index within the function or the back end's exit value.
struct jit_jump {
    uint32_t offset;
    uint32_t target;
};

// The per-function translation state, built by the common body.
struct jit_state {
    uint8_t *buf;           // the function's code buffer
    uint32_t base_offset;   // position of buf in the native image
    uint32_t offset;        // emit position, relative to buf
    uint32_t size;          // capacity of buf
    uint32_t *pc_locs;      // per instruction, where its code starts
    uint32_t exit_loc;      // emit position of the exit sequence
    jit_jump *jumps;        // JIT_MAX_JUMPS records
    int32_t num_jumps;      // records in use
    const jit_params *params;
    uint32_t num_insts;     // the function's instruction count
    uint32_t stack_size;    // the back end's aligned stack size, its own use
    void *priv;             // the back end's own zero-filled block (priv_size
                            // bytes of its jit_backend), NULL when 0
    const char *mod;        // the back end's source-file name, for reports
    uint32_t pc;            // the instruction being translated, for reports
    const bpf_insn *insts;  // the function's instructions
    bool movsx;             // the back end translates the sign-extending moves
                            // (MOV with offset 8, 16 or 32; its translator
                            // sets it)
    int fault;              // 0, or the negative code of the first word an
                            // emitter refused (already reported); the common
                            // body fails the function
    bool run_checks;        // the jit_args' run_checks
    uint32_t entry_skip;    // set by the translator: the jit_args' entry_skip
    uint32_t fail_at;       // with run checks, where the back end's failure
                            // sequence for a helper call stands (its own use)
};

// Appends bytes at the emit position. An emission that does not fit entirely
// writes nothing and sets the position to the capacity, so that every later
// emission writes nothing either and the common body fails the function
// ("Target buffer too small"); so does code that fills the buffer exactly.
static inline void emit_bytes(jit_state *st, const void *data, uint32_t len)
{
    if (st->offset >= st->size || len > st->size - st->offset) {
        st->offset = st->size;
        return;
    }
    memcpy(st->buf + st->offset, data, len);
    st->offset += len;
}

// Records a branch to patch. With the list full nothing is recorded and the
// common body fails the function ("Excessive number of jump targets").
static inline void JIT_AddJump(jit_state *st, uint32_t offset, uint32_t target)
{
    if (st->num_jumps >= JIT_MAX_JUMPS)
        return;
    st->jumps[st->num_jumps].offset = offset;
    st->jumps[st->num_jumps].target = target;
    st->num_jumps++;
}

// ---- the rules every back end keeps ----
// One home each, so that a refusal reads the same on every back end. Each
// reports under the back end's own source-file name (st->mod) and returns
// the negative code of its report.

// The per-instruction rules, by opcode: which field the shape check looks
// at (every instruction's registers are checked too).
enum : uint8_t {
    JIT_RULE_NONE = 0,
    JIT_RULE_ALU,     // arithmetic: the offset field must be 0
    JIT_RULE_END,     // byte swap: offset 0 and a width of 16, 32 or 64
    JIT_RULE_JUMP,    // a jump by off: a target inside the function
    JIT_RULE_JA32,    // the 32-bit jump always: by imm
    JIT_RULE_ATOMIC,  // imm names an atomic operation
    JIT_RULE_LD64,    // a 64-bit immediate load with its second slot
};

constexpr uint8_t _jit_rule_of(uint32_t code)
{
    uint32_t cls = code & 7, op = code & 0xF0;
    if (cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64)
        return op == BPF_END ? JIT_RULE_END : JIT_RULE_ALU;
    if (code == BPF_OP_JA)
        return JIT_RULE_JUMP;
    if (code == BPF_OP_JA32)
        return JIT_RULE_JA32;
    if ((cls == BPF_CLS_JMP || cls == BPF_CLS_JMP32) && op != BPF_JA && op != BPF_CALLF && op != BPF_EXITF &&
        op <= BPF_JSLE)
        return JIT_RULE_JUMP;
    if (code == BPF_OP_ATOMIC_W || code == BPF_OP_ATOMIC_DW)
        return JIT_RULE_ATOMIC;
    if (code == BPF_OP_LD_IMM64)
        return JIT_RULE_LD64;
    return JIT_RULE_NONE;
}

struct jit_rule_table {
    uint8_t rule[256];
};
constexpr jit_rule_table _jit_make_rules()
{
    jit_rule_table t{};
    for (uint32_t c = 0; c < 256; c++)
        t.rule[c] = _jit_rule_of(c);
    return t;
}
inline constexpr jit_rule_table jit_rules = _jit_make_rules();

// Whether imm names an atomic operation: add, or, and, xor (each also with
// fetch), exchange, compare and exchange.
static inline bool JIT_AtomicOpKnown(int32_t imm)
{
    switch (imm) {
    case BPF_A_ADD: case BPF_A_ADD | BPF_A_FETCH: case BPF_A_OR: case BPF_A_OR | BPF_A_FETCH:
    case BPF_A_AND: case BPF_A_AND | BPF_A_FETCH: case BPF_A_XOR: case BPF_A_XOR | BPF_A_FETCH:
    case BPF_A_XCHG: case BPF_A_CMPXCHG:
        return true;
    default:
        return false;
    }
}

// Whether slot t of the function is the second slot of a 64-bit load: a
// slot behind any other opcode than 0x18 starts an instruction, so t is a
// second slot when an odd number of 0x18 opcodes stands right in front of
// it. (The driver has checked that every second slot holds opcode 0, so
// there it looks at one or two slots.)
static inline bool JIT_IsSecondSlot(const jit_state *st, int64_t t)
{
    int64_t k = t;
    while (k > 0 && st->insts[k - 1].code == BPF_OP_LD_IMM64)
        k--;
    return ((t - k) & 1) != 0;
}

// Whether the branch at pc, dist slots past the next one, lands on an
// instruction of the function.
static inline bool JIT_TargetInFunction(const jit_state *st, uint32_t pc, int64_t dist)
{
    int64_t t = (int64_t)pc + dist + 1;
    return t >= 0 && t < (int64_t)st->num_insts && !JIT_IsSecondSlot(st, t);
}

// The refusal of instruction pc by the rules below (out of line: only a
// refused instruction reaches it). The negative code of the report.
int JIT_RefuseInsn(jit_state *st, const bpf_insn *insts, uint32_t pc);

// Start of instruction pc (every translator calls it first for each
// instruction it translates): pc becomes the place later reports name, and
// the instruction's shape is checked by the rules every back end keeps, so
// that a shape is refused in the same words whichever back end sees it:
// - a register above R10: "Invalid register at PC %u: r%u, r%u" (-13);
// - a 64-bit immediate load without its second slot in the function: "64-bit
//   immediate load in the last slot at PC %u" (-13);
// - arithmetic with a non-zero offset (signed division and modulo, and the
//   sign-extending moves where the back end does not translate them, or
//   with another width): "Unsupported instruction at PC %u: opcode 0x%02x
//   with offset %d" (-7);
// - a byte swap of a width other than 16, 32 or 64: "Bad byte-swap width %d
//   at PC %u" (-13);
// - an atomic whose imm names no operation: "Unknown atomic operation 0x%02x
//   at PC %u" (-13);
// - a jump whose target is not an instruction of the function (also one of
//   offset 0 in the last slot, which emits no code on some back ends): the
//   refusals of JIT_JumpTarget.
// An opcode no back end knows passes here and is refused by the back end
// (JIT_ReportUnknown). Inline: the common case costs a table look-up and a
// few compares per instruction.
static inline int JIT_BeginInsn(jit_state *st, const bpf_insn *insts, uint32_t pc)
{
    const bpf_insn *in = &insts[pc];
    st->pc = pc;
    st->insts = insts;
    bool ok = in->dst_reg <= JIT_MAX_BPF_REG && in->src_reg <= JIT_MAX_BPF_REG;
    switch (jit_rules.rule[in->code]) {
    case JIT_RULE_ALU:
        ok = ok && in->off == 0;
        break;
    case JIT_RULE_END:
        ok = ok && in->off == 0 && (in->imm == 16 || in->imm == 32 || in->imm == 64);
        break;
    case JIT_RULE_JUMP:
        ok = ok && JIT_TargetInFunction(st, pc, in->off);
        break;
    case JIT_RULE_JA32:
        ok = ok && JIT_TargetInFunction(st, pc, in->imm);
        break;
    case JIT_RULE_ATOMIC:
        ok = ok && JIT_AtomicOpKnown(in->imm);
        break;
    case JIT_RULE_LD64:
        ok = ok && pc + 1 < st->num_insts;
        break;
    default:
        break;
    }
    if (__builtin_expect(ok, 1))
        return 0;
    return JIT_RefuseInsn(st, insts, pc);
}

// The refusal of a branch at the current instruction whose target is not an
// instruction of the function: "Jump target %lld outside the function at PC
// %u" (-8), "Jump into the second slot of a 64-bit load at PC %u" (-13).
int JIT_RefuseJump(const jit_state *st, int64_t dist);

// The target of a branch at the current instruction, dist slots past the
// next one: an instruction of the function that is not the second slot of a
// 64-bit load. Otherwise refused (JIT_RefuseJump).
static inline int JIT_JumpTarget(const jit_state *st, int64_t dist, uint32_t *target)
{
    if (__builtin_expect(!JIT_TargetInFunction(st, st->pc, dist), 0))
        return JIT_RefuseJump(st, dist);
    *target = (uint32_t)((int64_t)st->pc + dist + 1);
    return 0;
}

// Where a branch record lands: the exit sequence for the back end's exit
// value, otherwise its target's code. A target outside the function is
// refused ("Branch target %u outside the function", -8).
int JIT_JumpDest(const jit_state *st, const jit_jump *j, uint32_t exit_value, uint32_t *pos);

// The BPF register of an indirect call (0x8d): imm when it is not 0,
// otherwise dst; above R10 refused ("Invalid call register %d at PC %u", -13).
int JIT_CallxRegister(const jit_state *st, const bpf_insn *insn, uint32_t *reg);

// Refuses (-8) a table index of JIT_MAX_TABLE_INDEX or more: "%s index %u
// out of range at PC %u (at most %u)", what being "Map" or "Global data".
int JIT_CheckTableIndex(const jit_state *st, uint32_t index, const char *what);

// What a 64-bit immediate load (both slots at insn) loads: with flags bit 4,
// source 1 an entry of the map table and source 2 one of the global-data
// table (the index checked); source 4 a function's address; anything else
// its two immediates as a constant. A kind, or the negative code.
enum { JIT_LD_CONST = 0, JIT_LD_MAP = 1, JIT_LD_DATA = 2, JIT_LD_FUNC = 3 };
int JIT_LdImm64Kind(const jit_state *st, const bpf_insn *insn);

// The context table of a helper id, by its range (YAV_SplitHelperId): its
// slot's byte offset (JIT_CTX_*_HELPERS) and the entry index, id less the
// range's first id.
void JIT_HelperTable(uint32_t id, uint32_t *slot, uint32_t *index);

// Helper mode 1 without flags bit 4: helpers 0 to 3 take a map number in R1,
// which the call sequence first replaces by its entry of the map table.
bool JIT_HelperTakesMap(const jit_params *params, uint32_t id);

// How the call of helper id is made, by the helper mode: 0 asks
// get_helper_addr of prog (id, prog's user) once, and *addr is the address
// to build into the code; 1 goes through the context tables (*addr 0; an id
// that no table holds, YAV_HelperIdInRange, is refused: "Call at PC %u: no
// helper %u", -20). The mode, or the negative code: a mode-0
// request without callback (-11, "Helper mode 0 needs a helper address
// callback"), a helper without an address (-20, "No address for helper %u"),
// another mode (-7, "Can't support helper mode %d").
int JIT_ResolveHelper(const jit_prog *prog, const jit_state *st, uint32_t id, uint64_t *addr);

// The atomic helper (YAV_ID_ATOMIC_OP, _yav_atomic_op): the 32-bit ARM back
// end calls it for every atomic, AArch64 for one at an address that is not
// a multiple of its width. Its operation word for an atomic's imm: the kind
// in bits 0-3 (0 add, 1 and, 2 or, 3 xor, 4 exchange, 5 compare and
// exchange), bit 7 for 8 bytes; -1 for an imm that names no operation.
int JIT_AtomicHelperOp(int32_t imm, bool is64);

// Refuses an instruction the back end does not translate: "Unknown
// instruction at PC %d: opcode 0x%02x" (-1).
int JIT_ReportUnknown(const jit_state *st, uint32_t pc, uint8_t code);

// Checks that a fix-up field of the sequence begun at start lands at
// start + at, where the back end's fix-up slot writes it, when the emit
// position has just reached the field: 0, or -1 reported ("Fix-up field of
// %s at +%u, not +%u"). A full buffer or a refused word, whose function
// fails anyway, is not checked.
int JIT_CheckField(const jit_state *st, uint32_t start, uint32_t at, const char *what);

// A back end as the common body sees it.
struct jit_backend {
    const char *mod;  // source-file name in the body's reports, e.g. "vimbo_jit_arm64"
    // Translates prog into st (prologue, every instruction with its pc_locs
    // entry, exit sequence, branch records); 0, or non-zero on failure.
    int (*translate)(const jit_prog *prog, const jit_args *args, jit_state *st);
    // Writes every recorded branch distance; 0, or negative (reported by the
    // patcher) when a distance is out of range.
    int (*patch_jumps)(jit_state *st);
    uint32_t priv_size;  // bytes of st->priv the body provides, zero-filled
};

// The common body every back end's slot 0 runs: builds the jit_state (and
// an offset table when args->pc_locs is NULL), allocates the branch list,
// translates (a word an emitter refused, st.fault, fails it too), checks
// "Excessive number of jump targets" and "Target buffer too small" (-1,
// reported under be->mod; then args->code_size = args->buf_size), patches
// the branches and sets args->code_size.
// 0 or -1.
int _vimbo_jit_common_do(jit_prog *prog, jit_args *args, const jit_backend *be);

// The five slots of a row of the operation table. Slots 1 to 4 return 0, or
// a negative code (reported) when the fix-up cannot be made (a displacement
// out of range); the driver then fails the request.
typedef int (*jit_func_fn)(jit_prog *prog, jit_args *args);
typedef int (*jit_fix_func_head_fn)(uint8_t *func_code, uint32_t image_size);
typedef int (*jit_fix_bpf_call_fn)(const jit_params *params, uint8_t *site, uint8_t *target);
typedef int (*jit_fix_callx_fn)(const jit_params *params, uint8_t *site, uint32_t image_size);
typedef int (*jit_fix_func_addr_fn)(const jit_params *params, uint8_t *site, uint8_t *target);

struct jit_arch_row {
    jit_func_fn jit_func;                  // required
    jit_fix_func_head_fn fix_func_head;    // optional
    jit_fix_bpf_call_fn fix_bpf_call;      // required
    jit_fix_callx_fn fix_callx;            // optional
    jit_fix_func_addr_fn fix_func_addr;    // optional
};

// Architecture numbers of jit_params.arch (0: the build's own processor).
enum {
    JIT_ARCH_OWN = 0,
    JIT_ARCH_ARM64 = 1,
    JIT_ARCH_X86_64 = 2,
    JIT_ARCH_ARM32 = 3,
    JIT_ARCH_MAX = 4,
};

// Each back end defines its row in its own source file; a back end that is
// not built leaves its row undefined and the driver refuses its number.
extern const jit_arch_row jit_row_arm64 __attribute__((weak));
extern const jit_arch_row jit_row_x86_64 __attribute__((weak));
extern const jit_arch_row jit_row_arm32 __attribute__((weak));

// The row for an architecture number (0 the build's own), or NULL when the
// number is out of range or its back end is not built.
const jit_arch_row *VIMBO_JitRow(uint32_t arch);

// Compiles req (BPF image and function records) for params; on success the
// request holds the native image (a heap block for MEM_Free, or with flags
// bit 5 a mapping for EXECMEM_Free), its length and the native offsets and
// sizes; on failure it is left untouched. 0 or a negative code.
int VIMBO_Jit(jit_req *req, const jit_params *params);

// Whether VIMBO_Jit compiles req with run checks (jit_args run_checks): 1
// when a run of the program can fail, so that its entry heads give the
// run's status in the second result register; 0 when not; or a negative
// code for a request VIMBO_Jit would refuse as it stands.
int VIMBO_JitRunChecks(const jit_req *req, const jit_params *params);

// Executable memory: a private anonymous read+write mapping of size + head
// bytes with code copied behind the head; its release; a protection change.
void *EXECMEM_Alloc(const void *code, int size, int head);
void EXECMEM_Free(void *mem, int size);
int EXECMEM_Protect(void *mem, int size, int prot);
// A read+execute mapping of a zero head of size bytes followed by size bytes
// of code (at mapping + size); release it with EXECMEM_Free(mem, 2 * size).
void *EXECMEM_Create(const void *code, int size);
