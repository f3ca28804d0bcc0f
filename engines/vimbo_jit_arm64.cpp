// AArch64 back end: BPF functions to A64 code (little-endian, one 32-bit
// word per instruction). Register map, word emission, constants, frame,
// context and table loads, the three kinds of call, the branch patcher, and
// the instruction-by-instruction translator.
#include "engines/vimbo_jit_arm64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit_arm64_enc.h"

static const char ZQ_MOD[] = "vimbo_jit_arm64";

#define REGISTER_MAP_SIZE A64_REGISTER_MAP_SIZE

// BPF R0..R10 onto AArch64 registers.
static const uint32_t _a64_reg_table[REGISTER_MAP_SIZE] = {
    5, 0, 1, 2, 3, 4, 19, 20, 21, 22, 23,
};

// Callee-saved registers stored by the prologue, as four pairs.
static const uint32_t _a64_saved_regs[8] = {19, 20, 21, 22, 23, 24, 25, 26};

enum {
    A64_X0 = 0,    // first argument and result of a call; BPF R1
    A64_X1 = 1,    // the atomic helper's arguments
    A64_X2 = 2,
    A64_X3 = 3,
    A64_R0 = 5,    // BPF R0
    A64_SCR_A = 6, // atomics: address copy
    A64_SCR_T = 7, // atomics: result
    A64_SCR_V = 8, // atomics: operand copy
    A64_SCR_S = 9, // atomics: store status
    A64_TMP = 24,  // constants
    A64_TMP2 = 25, // offsets, quotient, indirect target
    A64_R10 = 23,  // BPF R10
    A64_X29 = 29,  // frame record
    A64_X30 = 30,  // return address
    A64_RUN_T = 16,  // run checks: the count, a table's count
    A64_RUN_U = 17,  // run checks: an index
    A64_RUN = 26,    // run checks: the run record
};

// Bytes of the register save area at the top of the frame: x29, x30 and
// the eight callee-saved registers.
#define A64_SAVE_AREA 80u

// A call between functions with the context flag: the BL (written by slot
// 2) stands behind the two words that load the context as R0.
#define A64_CALL_CTX_LOAD 8u

// Conditional branches and ADR reach 1 MiB: the context slot in front of
// the image, function addresses and the branches of a function must lie
// within it (the image itself may be larger).
#define A64_IMAGE_LIMIT "AArch64 conditional branches and ADR reach 1 MiB"

// The AArch64 register of BPF register r, or -1 above R10.
static int map_register(uint32_t r)
{
    if (r >= REGISTER_MAP_SIZE)
        return -1;
    return (int)_a64_reg_table[r];
}

int A64_MapRegister(uint32_t bpf_reg)
{
    return map_register(bpf_reg);
}

void _a64_emit(jit_state *st, uint32_t word)
{
    JIT_EmitWord(st, word);
}

static bool _a64_ctx_arg(const jit_state *st)
{
    return st->params && (st->params->flags & JIT_F_CTX_ARG);
}

void _a64_emit_mov_imm(jit_state *st, bool is64, uint32_t reg, uint64_t value)
{
    int n = is64 ? 4 : 2;
    int zeros = is64 ? 0 : 2, ones = 0;
    uint16_t hw[4];
    for (int i = 0; i < n; i++) {
        hw[i] = (uint16_t)(value >> (16 * i));
        if (hw[i] == 0x0000)
            zeros++;
        else if (hw[i] == 0xFFFF)
            ones++;
    }
    bool movn = ones > zeros;
    uint16_t skip = movn ? 0xFFFF : 0x0000;
    bool first = true;
    for (int i = 0; i < n; i++) {
        if (hw[i] == skip)
            continue;
        uint32_t w;
        if (first && movn)
            w = _a64_movn(is64, reg, (uint16_t)~hw[i], (uint32_t)i);
        else if (first)
            w = _a64_movz(is64, reg, hw[i], (uint32_t)i);
        else
            w = _a64_movk(is64, reg, hw[i], (uint32_t)i);
        _a64_emit(st, w);
        first = false;
    }
    if (first)
        _a64_emit(st, movn ? _a64_movn(is64, reg, 0, 0) : _a64_movz(is64, reg, 0, 0));
}

void _a64_emit_mov_imm64(jit_state *st, uint32_t reg, uint64_t value)
{
    _a64_emit_mov_imm(st, true, reg, value);
}

void _a64_emit_mov_tmp_imm32(jit_state *st, uint32_t value)
{
    uint32_t lo = value & 0xFFFF, hi = value >> 16;
    if (lo)
        _a64_emit(st, _a64_movz(false, A64_TMP2, lo, 0));
    if (hi)
        _a64_emit(st, lo ? _a64_movk(false, A64_TMP2, hi, 1) : _a64_movz(false, A64_TMP2, hi, 1));
    if (!lo && !hi)
        _a64_emit(st, _a64_movz(false, A64_TMP2, 0, 0));
}

// The address `below` bytes in front of the image into reg, with ADR
// (±1 MiB); what names that place in the refusal.
static int _a64_emit_adr_back(jit_state *st, uint32_t reg, uint32_t below, const char *what)
{
    int64_t dist = -(int64_t)(((uint64_t)st->base_offset + st->offset + below) / 4);
    if (dist < -(1 << 18)) {
        char msg[256];
        snprintf(msg, sizeof(msg), "%s out of ADR range at image offset 0x%llx: " A64_IMAGE_LIMIT, what,
                 (unsigned long long)st->base_offset + st->offset);
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
    }
    _a64_emit(st, _a64_adr(reg, (int32_t)dist));
    return 0;
}

// The context pointer into reg: from the frame slot, or from the 8 bytes in
// front of the image, reached with ADR (±1 MiB).
int _a64_emit_load_ctx(jit_state *st, uint32_t reg)
{
    if (_a64_ctx_arg(st)) {
        _a64_emit(st, _a64_mov(true, reg, A64_SP));
    } else {
        if (int r = _a64_emit_adr_back(st, reg, JIT_CTX_SLOT_SIZE, "Context slot"))
            return r;
    }
    _a64_emit(st, _a64_ldur(reg, reg, 0));
    return 0;
}

// Entry index of the table whose address is in reg, into reg; the register
// offset form goes through w25.
static void _a64_emit_table_load(jit_state *st, uint32_t reg, uint32_t index)
{
    int32_t off = (int32_t)(index * 8u);
    if (off >= -256 && off <= 255) {
        _a64_emit(st, _a64_ldur(reg, reg, off));
    } else {
        _a64_emit_mov_tmp_imm32(st, (uint32_t)off);
        _a64_emit(st, _a64_ldr_r(reg, reg, A64_TMP2));
    }
}

static void _a64_emit_ld_func_addr(jit_state *st, uint32_t reg)
{
    _a64_emit(st, _a64_adr(reg, 0));  // placeholder
}

static int _a64_emit_ld_map(jit_state *st, uint32_t reg, uint32_t map)
{
    if (_a64_emit_load_ctx(st, reg))
        return -1;
    _a64_emit(st, _a64_ldur(reg, reg, JIT_CTX_MAPS));
    _a64_emit_table_load(st, reg, map);
    return 0;
}

static int _a64_emit_ld_map_value(jit_state *st, uint32_t reg, uint32_t data, uint32_t offset)
{
    if (_a64_emit_load_ctx(st, reg))
        return -1;
    _a64_emit(st, _a64_ldur(reg, reg, JIT_CTX_GLOBAL_DATA));
    _a64_emit_table_load(st, reg, data);
    if (offset == 0)
        return 0;
    // The offset is a signed 32-bit number, as on every back end.
    if (offset <= 4095) {
        _a64_emit(st, _a64_add_i(true, reg, reg, offset));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, (uint64_t)(int64_t)(int32_t)offset);
        _a64_emit(st, _a64_add_r(true, reg, reg, A64_TMP));
    }
    return 0;
}

static int _a64_emit_ld_imm64(jit_state *st, uint32_t reg, const bpf_insn *insn)
{
    switch (JIT_LdImm64Kind(st, insn)) {
    case JIT_LD_DATA:
        return _a64_emit_ld_map_value(st, reg, (uint32_t)insn[0].imm, (uint32_t)insn[1].imm);
    case JIT_LD_MAP:
        return _a64_emit_ld_map(st, reg, (uint32_t)insn[0].imm);
    case JIT_LD_FUNC:
        _a64_emit_ld_func_addr(st, reg);
        return 0;
    case JIT_LD_CONST:
        _a64_emit_mov_imm64(st, reg, (uint64_t)(uint32_t)insn[0].imm | (uint64_t)(uint32_t)insn[1].imm << 32);
        return 0;
    default:
        return -1;
    }
}

// STP or LDP (base A64_STP or A64_LDP) of register pair n (0..4; pair 0
// is x29, x30) at [sp, #16n].
static uint32_t _a64_pair_word(uint32_t base, uint32_t pair)
{
    if (pair > 4)
        return BAD_OPCODE;
    uint32_t r1 = pair ? _a64_saved_regs[2 * (pair - 1)] : (uint32_t)A64_X29;
    uint32_t r2 = pair ? _a64_saved_regs[2 * (pair - 1) + 1] : (uint32_t)A64_X30;
    if (r1 > 30 || r2 > 30)
        return BAD_OPCODE;
    return _a64_pair(base, r1, r2, A64_SP, (int32_t)(16 * pair));
}

uint32_t A64_RestorePairWord(uint32_t pair)
{
    if (pair < 1 || pair > 4)
        return BAD_OPCODE;
    return _a64_pair_word(A64_LDP, pair);
}

// ---- run checks (jit_args run_checks) ----
//
// The function's first words are its entry head: it opens the run record
// on the stack (x26 = its address: the saved x29, x30, the caller's x26,
// the nesting count, 0 again when the run ends normally, or the failure's
// code) and calls the internal entry, where calls between functions enter.
// The internal entry counts the nesting (the exit sequence counts it back,
// x26 being restored by every frame); past JIT_MAX_CALL_DEPTH, or at a
// helper entry that is empty, the code branches to the failure sequence
// with the code in x0: it stores the code in the record and leaves through
// the save area of the run's first function, right below the record, into
// the head, which returns R0 = x0 and the record's word in x1.

#define A64_RUN_COUNT 24       // the count's place in the record
#define A64_FAIL_AT (10 * 4)   // the failure sequence, behind the head
#define A64_FAIL_DEPTH_AT (19 * 4)
#define A64_FAIL_HELPER_AT (21 * 4)
#define A64_INTERNAL_AT (23 * 4)
#define A64_CALLX_SIZE_AT (3 * 4)  // an indirect call: the image size (slot 3)

static uint32_t _a64_stur(uint32_t rt, uint32_t rn, int32_t off)
{
    return _a64_ldst_unscaled(A64_LDST_64, rt, rn, off);
}

// B to a place of the head (a position of this function).
static void _a64_emit_b_to(jit_state *st, uint32_t at)
{
    _a64_emit(st, _a64_b((int32_t)(((int64_t)at - (int64_t)st->offset) / 4)));
}

static void _a64_emit_run_head(jit_state *st)
{
    _a64_emit(st, _a64_sub_i(true, A64_SP, A64_SP, 32));
    _a64_emit(st, _a64_stp(A64_X29, A64_X30, A64_SP, 0));
    _a64_emit(st, _a64_stp(A64_RUN, A64_ZR, A64_SP, 16));  // the caller's x26, count 0
    _a64_emit(st, _a64_mov(true, A64_RUN, A64_SP));
    _a64_emit(st, _a64_bl((int32_t)(A64_INTERNAL_AT - st->offset) / 4));
    _a64_emit(st, _a64_ldur(A64_X1, A64_RUN, A64_RUN_COUNT));  // 0, or the failure's code
    _a64_emit(st, _a64_ldur(A64_RUN, A64_SP, 16));
    _a64_emit(st, _a64_ldp(A64_X29, A64_X30, A64_SP, 0));
    _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, 32));
    _a64_emit(st, _a64_ret());
    // the failure sequence, x0 = the code
    _a64_emit(st, _a64_stur(A64_X0, A64_RUN, A64_RUN_COUNT));
    _a64_emit(st, _a64_sub_i(true, A64_SP, A64_RUN, A64_SAVE_AREA));  // the first frame's saves
    _a64_emit(st, _a64_ldp(A64_X29, A64_X30, A64_SP, 0));
    for (uint32_t p = 1; p <= 4; p++)
        _a64_emit(st, A64_RestorePairWord(p));
    _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, A64_SAVE_AREA));
    _a64_emit(st, _a64_ret());  // into the head
    _a64_emit(st, _a64_movn(true, A64_X0, (uint32_t)(-JIT_RUN_DEPTH - 1), 0));
    _a64_emit_b_to(st, A64_FAIL_AT);
    _a64_emit(st, _a64_movn(true, A64_X0, (uint32_t)(-JIT_RUN_NO_HELPER - 1), 0));
    _a64_emit_b_to(st, A64_FAIL_AT);
    st->entry_skip = A64_INTERNAL_AT;
    // the internal entry: the count
    _a64_emit(st, _a64_ldur(A64_RUN_T, A64_RUN, A64_RUN_COUNT));
    _a64_emit(st, _a64_add_i(true, A64_RUN_T, A64_RUN_T, 1));
    _a64_emit(st, _a64_stur(A64_RUN_T, A64_RUN, A64_RUN_COUNT));
    _a64_emit(st, _a64_cmp_i(true, A64_RUN_T, JIT_MAX_CALL_DEPTH + 1));
    _a64_emit(st, _a64_b_cond(A64_COND_HI, (int32_t)(A64_FAIL_DEPTH_AT - (int64_t)st->offset) / 4));
}

// The failure for a helper call unless reg is not 0.
static void _a64_emit_run_need(jit_state *st, uint32_t reg)
{
    _a64_emit(st, _a64_cbnz(true, reg, 2));
    _a64_emit_b_to(st, A64_FAIL_HELPER_AT);
}

void _a64_emit_prologue(jit_state *st, uint32_t stack_size)
{
    if (st->run_checks)
        _a64_emit_run_head(st);
    _a64_emit(st, _a64_sub_i(true, A64_SP, A64_SP, A64_SAVE_AREA));
    for (uint32_t p = 0; p <= 4; p++)
        _a64_emit(st, _a64_pair_word(A64_STP, p));
    _a64_emit(st, _a64_mov(true, A64_X29, A64_SP));
    _a64_emit(st, _a64_mov(true, A64_R10, A64_SP));
    uint32_t s = (stack_size + 15) & ~15u;
    st->stack_size = s;
    if (s <= 4095) {
        _a64_emit(st, _a64_sub_i(true, A64_SP, A64_SP, s));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, s);
        _a64_emit(st, _a64_mov(true, A64_TMP2, A64_SP));
        _a64_emit(st, _a64_sub_r(true, A64_TMP2, A64_TMP2, A64_TMP));
        _a64_emit(st, _a64_mov(true, A64_SP, A64_TMP2));
    }
    if (_a64_ctx_arg(st)) {
        _a64_emit(st, _a64_sub_i(true, A64_SP, A64_SP, 16));
        _a64_emit(st, _a64_stp(A64_R0, A64_R0, A64_SP, 0));  // the context slot
    }
}

void _a64_emit_epilogue(jit_state *st)
{
    st->exit_loc = st->offset;
    _a64_emit(st, _a64_mov(true, A64_X0, A64_R0));  // the result
    if (_a64_ctx_arg(st))
        _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, 16));
    uint32_t s = st->stack_size;
    if (s <= 4095) {
        _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, s));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, s);
        _a64_emit(st, _a64_mov(true, A64_TMP2, A64_SP));
        _a64_emit(st, _a64_add_r(true, A64_TMP2, A64_TMP2, A64_TMP));
        _a64_emit(st, _a64_mov(true, A64_SP, A64_TMP2));
    }
    _a64_emit(st, _a64_ldp(A64_X29, A64_X30, A64_SP, 0));
    for (uint32_t p = 1; p <= 4; p++)
        _a64_emit(st, A64_RestorePairWord(p));
    _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, A64_SAVE_AREA));
    if (st->run_checks) {
        _a64_emit(st, _a64_ldur(A64_RUN_T, A64_RUN, A64_RUN_COUNT));  // the count back
        _a64_emit(st, _a64_sub_i(true, A64_RUN_T, A64_RUN_T, 1));
        _a64_emit(st, _a64_stur(A64_RUN_T, A64_RUN, A64_RUN_COUNT));
    }
    _a64_emit(st, _a64_ret());
}

// The address of helper id into reg, from its context table (helper mode 1);
// checked (a call the program makes, in a run with run checks), the table
// must hold it.
static int _a64_emit_load_helper(jit_state *st, uint32_t reg, uint32_t id, bool checked)
{
    if (_a64_emit_load_ctx(st, reg))
        return -1;
    uint32_t slot, index;
    JIT_HelperTable(id, &slot, &index);
    _a64_emit(st, _a64_ldur(reg, reg, (int32_t)slot));  // the table
    bool check = checked && st->run_checks && JIT_HelperCheckedAtRun(id);
    if (check && slot == JIT_CTX_PROG_HELPERS) {
        // the program's table: there, and holding the index (the low half
        // of word 0 counts the words)
        _a64_emit_run_need(st, reg);
        _a64_emit(st, _a64_ldst_unscaled(A64_LDST_32 | A64_LDST_LOAD, A64_RUN_T, reg, 0));
        _a64_emit_mov_imm(st, false, A64_RUN_U, index);
        _a64_emit(st, _a64_cmp_r(false, A64_RUN_T, A64_RUN_U));
        _a64_emit(st, _a64_b_cond(A64_COND_HI, 2));
        _a64_emit_b_to(st, A64_FAIL_HELPER_AT);
    }
    _a64_emit_table_load(st, reg, index);
    if (check)
        _a64_emit_run_need(st, reg);
    return 0;
}

// Helper call through the context tables (helper mode 1).
static int _a64_emit_call_helper_table(jit_state *st, uint32_t id)
{
    if (JIT_HelperTakesMap(st->params, id)) {
        // R1 holds a map number: replace it by the map table's entry.
        _a64_emit_mov_tmp_imm32(st, 3);
        _a64_emit(st, _a64_lslv(false, A64_TMP2, A64_X0, A64_TMP2));  // its byte offset
        if (_a64_emit_load_ctx(st, A64_X0))
            return -1;
        _a64_emit(st, _a64_ldur(A64_X0, A64_X0, JIT_CTX_MAPS));
        _a64_emit(st, _a64_ldr_r(A64_X0, A64_X0, A64_TMP2));
    }
    if (_a64_emit_load_helper(st, A64_R0, id, true))
        return -1;
    _a64_emit(st, _a64_blr(A64_R0));
    return 0;
}

// Call instruction (0x85): a call between functions (source 1), completed
// by slot 2, or a helper call by the helper mode.
static int _vimbo_jit_process_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn)
{
    if (insn->src_reg == BPF_PSEUDO_CALL) {
        uint32_t site = st->offset;
        if (_a64_ctx_arg(st)) {
            _a64_emit(st, _a64_mov(true, A64_R0, A64_SP));  // the context, sixth argument
            _a64_emit(st, _a64_ldur(A64_R0, A64_R0, 0));
        }
        if (int r = JIT_CheckField(st, site, _a64_ctx_arg(st) ? A64_CALL_CTX_LOAD : 0, "a call between functions"))
            return r;
        _a64_emit(st, _a64_bl(0));  // placeholder
        return 0;
    }
    uint32_t id = (uint32_t)insn->imm;
    uint64_t addr;
    int mode = JIT_ResolveHelper(prog, st, id, &addr);
    if (mode < 0)
        return mode;
    if (mode == 0) {
        _a64_emit_mov_imm64(st, A64_R0, addr);
        _a64_emit(st, _a64_blr(A64_R0));
    } else if (_a64_emit_call_helper_table(st, id)) {
        return -1;
    }
    _a64_emit(st, _a64_mov(true, A64_R0, A64_X0));  // the helper's result
    if (id == prog->unwind_helper_id) {
        _a64_emit(st, _a64_cmp_i(true, A64_R0, 0));
        JIT_AddJump(st, st->offset, JIT_EXIT_TARGET);
        _a64_emit(st, _a64_b_cond(A64_COND_EQ, 0));  // to the exit sequence
    }
    return 0;
}

// Indirect call (0x8d) through the register named by imm, or by dst when
// imm is 0.
static int _a64_emit_callx(jit_state *st, const bpf_insn *insn)
{
    uint32_t breg;
    if (int r = JIT_CallxRegister(st, insn, &breg))
        return r;
    uint32_t t = (uint32_t)map_register(breg);
    if (st->run_checks) {
        // A target inside the image is a function's entry head: enter its
        // internal entry instead, so that the call counts as a direct one
        // does. x16 = the target, x17 = its distance from the image start,
        // compared with the image size (written by the indirect call's
        // fix-up slot).
        uint32_t site = st->offset;
        _a64_emit(st, _a64_mov(true, A64_RUN_T, t));
        if (int r = _a64_emit_adr_back(st, A64_RUN_U, 0, "Image start"))
            return r;
        _a64_emit(st, _a64_sub_r(true, A64_RUN_U, A64_RUN_T, A64_RUN_U));
        if (int r = JIT_CheckField(st, site, A64_CALLX_SIZE_AT, "the image size in an indirect call"))
            return r;
        _a64_emit(st, _a64_movz(true, A64_TMP, 0, 0));  // the image size, low half
        _a64_emit(st, _a64_movk(true, A64_TMP, 0, 1));  // and high half
        _a64_emit(st, _a64_cmp_r(true, A64_RUN_U, A64_TMP));
        _a64_emit(st, _a64_b_cond(A64_COND_HS, 2));
        _a64_emit(st, _a64_add_i(true, A64_RUN_T, A64_RUN_T, A64_INTERNAL_AT));
        t = A64_RUN_T;
    }
    if (_a64_ctx_arg(st)) {
        if (t == A64_R0) {
            _a64_emit(st, _a64_mov(true, A64_TMP2, A64_R0));
            t = A64_TMP2;
        }
        _a64_emit(st, _a64_mov(true, A64_R0, A64_SP));  // the context, sixth argument
        _a64_emit(st, _a64_ldur(A64_R0, A64_R0, 0));
    }
    _a64_emit(st, _a64_blr(t));
    _a64_emit(st, _a64_mov(true, A64_R0, A64_X0));  // the result
    return 0;
}

// Writes a branch distance d (bytes) into the B.cond, CBZ/CBNZ, B or BL word.
static int update_branch_immediate(uint32_t *word, int64_t d)
{
    uint32_t w = *word, field;
    if (d % 4)
        return -1;
    if ((w & A64_B_COND_MASK) == A64_B_COND || (w & A64_CB_MASK) == A64_CB_VALUE)
        field = _a64_imm19(d / 4);  // ±1 MiB
    else if ((w & A64_B_MASK) == A64_B_VALUE)
        field = _a64_imm26(d / 4);  // ±128 MiB
    else
        return -1;
    if (field == BAD_OPCODE)
        return -1;
    *word = w | field;
    return 0;
}

int _a64_patch_jumps(jit_state *st)
{
    for (int32_t i = 0; i < st->num_jumps; i++) {
        const jit_jump *j = &st->jumps[i];
        uint32_t to;
        if (int r = JIT_JumpDest(st, j, JIT_EXIT_TARGET, &to))
            return r;
        if ((uint64_t)j->offset + 4 > st->size)
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Branch record outside the code");
        uint32_t w = JIT_ReadWord(st->buf + j->offset);
        int64_t d = (int64_t)to - (int64_t)j->offset;
        if (update_branch_immediate(&w, d)) {
            char msg[256];
            snprintf(msg, sizeof(msg), "Branch distance %lld out of range at 0x%x: " A64_IMAGE_LIMIT, (long long)d,
                     j->offset);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        JIT_WriteWord(st->buf + j->offset, w);
    }
    return 0;
}

int _a64_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target)
{
    if (params && (params->flags & JIT_F_CTX_ARG))
        site += A64_CALL_CTX_LOAD;
    int64_t d = (int64_t)(target - site);
    if (d < -(1 << 27) || d > (1 << 27) - 4 || (d & 3))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Call distance out of BL range");
    JIT_WriteWord(site, _a64_bl((int32_t)(d >> 2)));
    return 0;
}

int _a64_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size)
{
    uint8_t *lo = site + A64_CALLX_SIZE_AT, *hi = lo + 4;
    JIT_WriteWord(lo, JIT_ReadWord(lo) | (image_size & 0xFFFFu) << 5);
    JIT_WriteWord(hi, JIT_ReadWord(hi) | (image_size >> 16) << 5);
    return 0;
}

int _a64_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target)
{
    int64_t d = (int64_t)(target - site);
    if (d < -(1 << 20) || d > (1 << 20) - 4 || (d & 3))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Function address out of ADR range: " A64_IMAGE_LIMIT);
    uint32_t w = JIT_ReadWord(site);
    JIT_WriteWord(site, w | _a64_imm19(d >> 2));
    return 0;
}

// ---- instruction selection ----

#define A64_UNKNOWN 1  // no selection for the instruction

// Whether a K form's immediate fits the unsigned 12-bit field of add, sub
// and cmp (immediate). Those are the only forms the selection below gives a
// K immediate inside the instruction (add and sub; the compare of every
// conditional jump but JSET, which tests with tst); every other K form
// first moves its immediate into a register, so no list of opcodes is kept.
static bool _a64_fits_imm12(int32_t imm)
{
    return imm >= 0 && imm <= 4095;
}

// LDUR/STUR with a 9-bit offset, otherwise the register-offset form with
// the offset in x25.
static void emit_loadstore_immediate(jit_state *st, uint32_t bits, uint32_t rt, uint32_t rn, int32_t off)
{
    if (off >= -256 && off <= 255) {
        _a64_emit(st, _a64_ldst_unscaled(bits, rt, rn, off));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP2, (uint64_t)(int64_t)off);
        _a64_emit(st, _a64_ldst_reg(bits, rt, rn, A64_TMP2));
    }
}

// The exclusive-access loop of an atomic at address register a.
static void _a64_emit_atomic_loop(jit_state *st, bool is64, uint32_t a, uint32_t s, int32_t imm, uint32_t opw)
{
    const uint32_t t = A64_SCR_T, v = A64_SCR_V, sts = A64_SCR_S;
    bool fetch = imm & BPF_A_FETCH;
    if (imm == BPF_A_CMPXCHG) {
        // R0 = old; when old equals the expected R0, memory = s
        _a64_emit(st, _a64_mov(true, v, A64_R0));
        _a64_emit(st, _a64_ldxr(is64, A64_R0, a));
        _a64_emit(st, _a64_eor_r(is64, t, A64_R0, v));
        _a64_emit(st, _a64_cbnz(is64, t, 4));  // not equal: done
        _a64_emit(st, _a64_stlxr(is64, sts, s, a));
        _a64_emit(st, _a64_cbnz(false, sts, -4));
        _a64_emit(st, _a64_dmb_ish());
        return;
    }
    if (imm == BPF_A_XCHG) {
        _a64_emit(st, _a64_mov(true, v, s));
        _a64_emit(st, _a64_ldxr(is64, s, a));
        _a64_emit(st, _a64_stlxr(is64, sts, v, a));
        _a64_emit(st, _a64_cbnz(false, sts, -2));
        _a64_emit(st, _a64_dmb_ish());
        return;
    }
    if (fetch) {
        _a64_emit(st, _a64_mov(true, v, s));
        _a64_emit(st, _a64_ldxr(is64, s, a));
        _a64_emit(st, _a64_reg3(opw, is64, t, s, v));
        _a64_emit(st, _a64_stxr(is64, sts, t, a));
        _a64_emit(st, _a64_cbnz(false, sts, -3));
        _a64_emit(st, _a64_dmb_ish());
        return;
    }
    _a64_emit(st, _a64_ldxr(is64, t, a));
    _a64_emit(st, _a64_reg3(opw, is64, t, t, s));
    _a64_emit(st, _a64_stxr(is64, sts, t, a));
    _a64_emit(st, _a64_cbnz(false, sts, -3));
}

// An atomic at an address that is not a multiple of its width, which the
// exclusive loads would fault on, is carried out by the atomic helper under
// its lock, as for 32-bit ARM. The inline code tests the address and goes on
// to the exclusive loop; a misaligned address branches (B.NE) to a cold stub
// of the site behind the function's exit sequence, which passes the operands
// to the one shared sequence of the image and goes back:
//
//   stub:   mov x6, a            (the address; none when a is x6)
//           mov x8, s            (the operand)
//           movz w9, #op         (JIT_AtomicHelperOp)
//           bl shared
//           mov s or R0, x7      (fetch: s; compare and exchange: R0)
//           b back               (behind the site's loop)
//
//   shared: x7 = the helper's address (context table, or built in)
//           sub sp, sp, #64; x0 to x5 and x30 below sp
//           x3 = R0 (expected), x2 = x8, x1 = x6, x0 = x9; blr x7
//           x7 = x0 (the value memory held); x0 to x5, x30 back; add sp
//           ret
//
// Every BPF register keeps its value except the one the operation writes.
// The shared sequence stands behind the exit sequence of the first function
// that needs it (the request's image_word holds its image position + 1), so
// every later function calls back into it.

// Bytes below sp that keep x0 to x5 (R1 to R5 and R0) and x30 across the
// helper's call; a multiple of 16, as sp must stay.
#define A64_ATOMIC_SAVE 64u

// One site's stub, made after the exit sequence.
struct a64_cold {
    uint32_t branch;  // the B.NE of the site
    uint32_t back;    // where the stub goes back to
    uint32_t bl;      // the stub's BL (set when the stub is made)
    uint8_t a, s;     // address and operand registers
    uint8_t res;      // the register that takes the old value, or 0xFF
    uint8_t is64;
    uint32_t op;      // the helper's operation word
};

// The back end's own block of the function translation (st->priv).
struct a64_priv {
    a64_cold *cold;
    uint32_t num_cold, cap_cold;
    uint64_t helper_addr;  // the atomic helper in helper mode 0
    uint32_t own_word;     // image_word of a function translated on its own
};

static int _a64_add_cold(jit_state *st, const a64_cold &c)
{
    a64_priv *pv = (a64_priv *)st->priv;
    if (pv->num_cold == pv->cap_cold) {
        uint32_t cap = pv->cap_cold ? 2 * pv->cap_cold : 16;
        a64_cold *n = (a64_cold *)realloc(pv->cold, (size_t)cap * sizeof(a64_cold));
        if (!n)
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, "Alloc memory error");
        pv->cold = n;
        pv->cap_cold = cap;
    }
    pv->cold[pv->num_cold++] = c;
    return 0;
}

// Writes the word of a branch emitted earlier at at; a full buffer, whose
// function fails anyway, is left alone, and a word an encoder refused is
// recorded as _a64_emit records it.
static void _a64_patch_local(jit_state *st, uint32_t at, uint32_t word)
{
    if (word == BAD_OPCODE)
        JIT_RefuseWord(st);
    else if (st->offset < st->size)
        JIT_WriteWord(st->buf + at, word);
}

// The shared sequence of the misaligned atomics at the emit position.
static int _a64_emit_atomic_shared(const jit_prog *prog, jit_state *st)
{
    const a64_priv *pv = (const a64_priv *)st->priv;
    const uint32_t fn = A64_SCR_T;
    // The helper's address first: with the context argument the context
    // slot is at sp (the caller's, BL moves no sp), which the save area moves.
    if (JIT_HELPER_MODE(st->params ? st->params->flags : 0) == 0)
        _a64_emit_mov_imm64(st, fn, pv->helper_addr);
    else if (_a64_emit_load_helper(st, fn, YAV_ID_ATOMIC_OP, false))  // the back end's own
        return -1;
    _a64_emit(st, _a64_sub_i(true, A64_SP, A64_SP, A64_ATOMIC_SAVE));
    for (uint32_t r = 0; r < 6; r += 2)  // x0 to x5 as three pairs
        _a64_emit(st, _a64_stp(A64_X0 + r, A64_X0 + r + 1, A64_SP, (int32_t)(8 * r)));
    _a64_emit(st, _a64_ldst_unscaled(A64_LDST_64, A64_X30, A64_SP, 48));  // stur x30
    // op, address, value, expected (R0)
    _a64_emit(st, _a64_mov(true, A64_X3, A64_R0));
    _a64_emit(st, _a64_mov(true, A64_X2, A64_SCR_V));
    _a64_emit(st, _a64_mov(true, A64_X1, A64_SCR_A));
    _a64_emit(st, _a64_mov(true, A64_X0, A64_SCR_S));
    _a64_emit(st, _a64_blr(fn));
    _a64_emit(st, _a64_mov(true, A64_SCR_T, A64_X0));  // the value memory held before
    for (uint32_t r = 0; r < 6; r += 2)
        _a64_emit(st, _a64_ldp(A64_X0 + r, A64_X0 + r + 1, A64_SP, (int32_t)(8 * r)));
    _a64_emit(st, _a64_ldur(A64_X30, A64_SP, 48));
    _a64_emit(st, _a64_add_i(true, A64_SP, A64_SP, A64_ATOMIC_SAVE));
    _a64_emit(st, _a64_ret());
    return 0;
}

// The stubs of the misaligned atomics made so far, at the emit position
// (behind the function's exit sequence, or in an island the code branches
// over), and the shared sequence when the image has none yet.
static int _a64_emit_atomic_stubs(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    a64_priv *pv = (a64_priv *)st->priv;
    if (!pv || pv->num_cold == 0)
        return 0;
    uint32_t *word = args->image_word ? args->image_word : &pv->own_word;
    char msg[256];
    for (uint32_t i = 0; i < pv->num_cold; i++) {
        a64_cold *c = &pv->cold[i];
        int64_t d = (int64_t)st->offset - c->branch;
        if (d > (1 << 20) - 4) {
            snprintf(msg, sizeof(msg), "Branch distance %lld out of range at 0x%x: " A64_IMAGE_LIMIT, (long long)d,
                     c->branch);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        _a64_patch_local(st, c->branch, _a64_b_cond(A64_COND_NE, (int32_t)(d / 4)));
        if (c->a != A64_SCR_A)
            _a64_emit(st, _a64_mov(true, A64_SCR_A, c->a));
        _a64_emit(st, _a64_mov(true, A64_SCR_V, c->s));
        _a64_emit(st, _a64_movz(false, A64_SCR_S, c->op, 0));
        c->bl = st->offset;
        int64_t to = *word ? (int64_t)*word - 1 - st->base_offset : (int64_t)st->offset;
        _a64_emit(st, _a64_bl((int32_t)((to - (int64_t)st->offset) / 4)));
        if (c->res != 0xFF)
            _a64_emit(st, _a64_mov(c->is64, c->res, A64_SCR_T));
        _a64_emit(st, _a64_b((int32_t)(((int64_t)c->back - (int64_t)st->offset) / 4)));
    }
    uint32_t n = pv->num_cold;
    pv->num_cold = 0;
    if (*word)
        return 0;
    // The first stubs of the image that need the shared sequence.
    uint32_t shared = st->offset;
    if (int r = _a64_emit_atomic_shared(prog, st))
        return r;
    for (uint32_t i = 0; i < n; i++)
        _a64_patch_local(st, pv->cold[i].bl, _a64_bl((int32_t)(((int64_t)shared - pv->cold[i].bl) / 4)));
    if (st->offset < st->size)
        *word = st->base_offset + shared + 1;
    return 0;
}

// A function larger than B.NE reaches: before an instruction, once the
// oldest site without a stub lies 256 KiB back, its stubs are made in an
// island the code branches over. At most one site per 24 bytes of code, so
// the stubs of the sites of 256 KiB (24 bytes each, and the shared
// sequence) end well within the 1 MiB of B.NE from each.
#define A64_ISLAND_AFTER (256u << 10)

static int _a64_atomic_island(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    a64_priv *pv = (a64_priv *)st->priv;
    if (pv->num_cold == 0 || st->offset - pv->cold[0].branch < A64_ISLAND_AFTER || st->offset >= st->size)
        return 0;
    uint32_t over = st->offset;
    _a64_emit(st, _a64_b(0));
    if (int r = _a64_emit_atomic_stubs(prog, args, st))
        return r;
    _a64_patch_local(st, over, _a64_b((int32_t)(st->offset - over) / 4));
    return 0;
}

// Atomic read-modify-write at d + off with exclusive-access loops, or
// through the atomic helper when the address is misaligned. The address
// register is never one the loop writes: it is copied to x6 when it aliases
// one.
static int _a64_emit_atomic(const jit_prog *prog, jit_state *st, bool is64, uint32_t d, uint32_t s,
                            const bpf_insn *insn)
{
    int32_t imm = insn->imm;
    uint32_t opw;  // the operation, a shifted-register base word
    bool fetch = imm & BPF_A_FETCH;
    switch (imm) {
    case BPF_A_ADD: case BPF_A_ADD | BPF_A_FETCH: opw = A64_ADD_R; break;
    case BPF_A_OR: case BPF_A_OR | BPF_A_FETCH: opw = A64_ORR_R; break;
    case BPF_A_AND: case BPF_A_AND | BPF_A_FETCH: opw = A64_AND_R; break;
    case BPF_A_XOR: case BPF_A_XOR | BPF_A_FETCH: opw = A64_EOR_R; break;
    case BPF_A_XCHG: case BPF_A_CMPXCHG: opw = 0; break;
    default:
        return A64_UNKNOWN;
    }
    // The helper must be there for a misaligned address (refused here, at
    // the atomic, as for a call).
    a64_priv *pv = (a64_priv *)st->priv;
    uint64_t addr;
    int mode = JIT_ResolveHelper(prog, st, YAV_ID_ATOMIC_OP, &addr);
    if (mode < 0)
        return mode;
    if (mode == 0)
        pv->helper_addr = addr;
    uint32_t a = d;
    if (insn->off) {
        _a64_emit_mov_imm64(st, A64_TMP, (uint64_t)(int64_t)insn->off);
        _a64_emit(st, _a64_add_r(true, A64_TMP, A64_TMP, d));
        a = A64_TMP;
    }
    bool writes_s = fetch && imm != BPF_A_CMPXCHG;
    if ((writes_s && a == s) || (imm == BPF_A_CMPXCHG && a == A64_R0)) {
        _a64_emit(st, _a64_mov(true, A64_SCR_A, a));
        a = A64_SCR_A;
    }
    // misaligned: out to the site's stub
    _a64_emit(st, _a64_tst_low_bits(a, is64 ? 3 : 2));
    a64_cold c;
    c.branch = st->offset;
    _a64_emit(st, _a64_b_cond(A64_COND_NE, 0));
    _a64_emit_atomic_loop(st, is64, a, s, imm, opw);
    c.back = st->offset;
    c.bl = 0;
    c.a = (uint8_t)a;
    c.s = (uint8_t)s;
    c.res = imm == BPF_A_CMPXCHG ? (uint8_t)A64_R0 : writes_s ? (uint8_t)s : (uint8_t)0xFF;
    c.is64 = is64;
    c.op = (uint32_t)JIT_AtomicHelperOp(imm, is64);
    return _a64_add_cold(st, c);
}

// Emits a branch word with a zero distance and records it for the patcher.
static void _a64_emit_branch(jit_state *st, uint32_t word, uint32_t target)
{
    JIT_AddJump(st, st->offset, target);
    _a64_emit(st, word);
}

static int _a64_alu(jit_state *st, const bpf_insn *insn, uint32_t d, uint32_t s)
{
    uint8_t code = insn->code;
    uint8_t op = BPF_OPF(code);
    bool is64 = BPF_CLASS(code) == BPF_CLS_ALU64;
    int32_t imm = insn->imm;
    // (A non-zero offset, signed division and modulo or a sign-extending
    // move, and a byte swap of another width are refused by JIT_BeginInsn.)
    if (op == BPF_NEG) {
        if (BPF_SRCF(code))
            return A64_UNKNOWN;
        _a64_emit(st, _a64_neg(is64, d, d));
        return 0;
    }
    if (op == BPF_END) {
        if (code == BPF_OP_LE) {
            if (imm == 16)
                _a64_emit(st, _a64_uxth(d, d));
            else if (imm == 32)
                _a64_emit(st, _a64_mov(false, d, d));  // clears the upper half
            else if (imm != 64)
                return A64_UNKNOWN;
            return 0;
        }
        if (code == BPF_OP_BE) {
            uint32_t rev = to_dp1_opcode(imm);
            if (rev == BAD_OPCODE)
                return A64_UNKNOWN;
            _a64_emit(st, _a64_dp1(rev, d, d));
            if (imm == 16)
                _a64_emit(st, _a64_uxth(d, d));
            return 0;
        }
        return A64_UNKNOWN;
    }
    if (!BPF_SRCF(code)) {
        if (op == BPF_MOV) {
            if (is64)
                _a64_emit_mov_imm(st, true, d, (uint64_t)(int64_t)imm);
            else
                _a64_emit_mov_imm(st, false, d, (uint32_t)imm);
            return 0;
        }
        if ((op == BPF_ADD || op == BPF_SUB) && _a64_fits_imm12(imm)) {
            uint32_t k = (uint32_t)imm;
            _a64_emit(st, op == BPF_ADD ? _a64_add_i(is64, d, d, k) : _a64_sub_i(is64, d, d, k));
            return 0;
        }
        _a64_emit_mov_imm(st, is64, A64_TMP, is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm);
        s = A64_TMP;
        code = to_reg_op(code);
    }
    uint32_t w;
    switch (op) {
    case BPF_ADD: case BPF_SUB:
        w = to_addsub_opcode(op);
        break;
    case BPF_MUL:
        _a64_emit(st, _a64_mul(is64, d, d, s));
        return 0;
    case BPF_DIV: case BPF_LSH: case BPF_RSH: case BPF_ARSH:
        w = to_dp2_opcode(op);
        break;
    case BPF_OR: case BPF_AND: case BPF_XOR:
        w = to_logical_opcode(op);
        break;
    case BPF_MOD:
        _a64_emit(st, _a64_udiv(is64, A64_TMP2, d, s));       // the quotient
        _a64_emit(st, _a64_msub(is64, d, s, A64_TMP2, d));  // d - s * quotient
        return 0;
    case BPF_MOV:
        _a64_emit(st, _a64_mov(is64, d, s));
        return 0;
    default:
        return A64_UNKNOWN;
    }
    if (w == BAD_OPCODE)
        return A64_UNKNOWN;
    _a64_emit(st, _a64_reg3(w, is64, d, d, s));
    return 0;
}

static int _a64_jmp(const jit_prog *prog, jit_state *st, uint32_t pc, uint32_t d, uint32_t s)
{
    const bpf_insn *insn = &prog->insts[pc];
    uint8_t code = insn->code;
    bool is64 = BPF_CLASS(code) == BPF_CLS_JMP;
    uint32_t target = 0;
    if (is64) {
        switch (code) {
        case BPF_OP_JA:
            if (JIT_JumpTarget(st, insn->off, &target))
                return -1;
            _a64_emit_branch(st, _a64_b(0), target);
            return 0;
        case BPF_OP_CALL:
            return _vimbo_jit_process_call(prog, st, insn);
        case BPF_OP_CALLX:
            return _a64_emit_callx(st, insn);
        case BPF_OP_EXIT:
            if (pc + 1 == prog->num_insts)
                return 0;
            _a64_emit_branch(st, _a64_b(0), JIT_EXIT_TARGET);
            return 0;
        default:
            break;
        }
    }
    uint8_t op = BPF_OPF(code);
    int cond = to_condition(op);
    if (!BPF_SRCF(code)) {
        if (cond < 0)
            return A64_UNKNOWN;
        if (op != BPF_JSET && _a64_fits_imm12(insn->imm)) {
            if (JIT_JumpTarget(st, insn->off, &target))
                return -1;
            _a64_emit(st, _a64_cmp_i(is64, d, (uint32_t)insn->imm));
            _a64_emit_branch(st, _a64_b_cond((uint32_t)cond, 0), target);
            return 0;
        }
        _a64_emit_mov_imm(st, is64, A64_TMP, is64 ? (uint64_t)(int64_t)insn->imm : (uint32_t)insn->imm);
        s = A64_TMP;
    } else if (cond < 0) {
        return A64_UNKNOWN;
    }
    if (JIT_JumpTarget(st, insn->off, &target))
        return -1;
    _a64_emit(st, op == BPF_JSET ? _a64_tst_r(is64, d, s) : _a64_cmp_r(is64, d, s));
    _a64_emit_branch(st, _a64_b_cond((uint32_t)cond, 0), target);
    return 0;
}

static int _a64_mem(const jit_prog *prog, jit_state *st, const bpf_insn *insn, uint32_t d, uint32_t s)
{
    uint8_t code = insn->code;
    uint32_t size = (code >> 3) & 3;
    switch (BPF_CLASS(code)) {
    case BPF_CLS_LDX:
        if (BPF_MODE(code) != BPF_MODE_MEM)
            return A64_UNKNOWN;
        emit_loadstore_immediate(st, to_loadstore_opcode(size, true), d, s, insn->off);
        return 0;
    case BPF_CLS_ST:
        if (BPF_MODE(code) != BPF_MODE_MEM)
            return A64_UNKNOWN;
        if (size == 3)
            _a64_emit_mov_imm(st, true, A64_TMP, (uint64_t)(int64_t)insn->imm);
        else
            _a64_emit_mov_imm(st, false, A64_TMP, (uint32_t)insn->imm);
        emit_loadstore_immediate(st, to_loadstore_opcode(size, false), A64_TMP, d, insn->off);
        return 0;
    case BPF_CLS_STX:
        if (BPF_MODE(code) == BPF_MODE_MEM) {
            emit_loadstore_immediate(st, to_loadstore_opcode(size, false), s, d, insn->off);
            return 0;
        }
        if (code == BPF_OP_ATOMIC_W || code == BPF_OP_ATOMIC_DW)
            return _a64_emit_atomic(prog, st, code == BPF_OP_ATOMIC_DW, d, s, insn);
        return A64_UNKNOWN;
    default:
        return A64_UNKNOWN;
    }
}

static int translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    uint32_t n = prog->num_insts;
    int r = 0;
    _a64_emit_prologue(st, args->stack_size);
    for (uint32_t i = 0; i < n && r == 0; i++) {
        if ((r = _a64_atomic_island(prog, args, st)) != 0)
            break;
        st->pc_locs[i] = st->offset;
        const bpf_insn *insn = &prog->insts[i];
        if ((r = JIT_BeginInsn(st, prog->insts, i)) != 0)
            break;
        int d = map_register(insn->dst_reg), s = map_register(insn->src_reg);
        switch (BPF_CLASS(insn->code)) {
        case BPF_CLS_ALU: case BPF_CLS_ALU64:
            r = _a64_alu(st, insn, (uint32_t)d, (uint32_t)s);
            break;
        case BPF_CLS_JMP: case BPF_CLS_JMP32:
            r = _a64_jmp(prog, st, i, (uint32_t)d, (uint32_t)s);
            break;
        case BPF_CLS_LD:
            if (insn->code != BPF_OP_LD_IMM64) {
                r = A64_UNKNOWN;
                break;
            }
            r = _a64_emit_ld_imm64(st, (uint32_t)d, insn);
            i++;
            break;
        default:
            r = _a64_mem(prog, st, insn, (uint32_t)d, (uint32_t)s);
            break;
        }
        if (r == A64_UNKNOWN)
            r = JIT_ReportUnknown(st, i, insn->code);
        if (r == 0)
            r = st->fault;  // a word refused by its encoder
    }
    if (r)
        return r;
    _a64_emit_epilogue(st);
    return 0;
}

static int _a64_translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    int r = translate(prog, args, st);
    if (r == 0)
        r = _a64_emit_atomic_stubs(prog, args, st);
    a64_priv *pv = (a64_priv *)st->priv;
    free(pv->cold);
    pv->cold = nullptr;
    return r;
}

static const jit_backend _a64_backend = {
    "vimbo_jit_arm64",
    _a64_translate,
    _a64_patch_jumps,
    sizeof(a64_priv),
};

int _a64_jit_func(jit_prog *prog, jit_args *args)
{
    return _vimbo_jit_common_do(prog, args, &_a64_backend);
}

const jit_arch_row jit_row_arm64 = {
    _a64_jit_func, nullptr, _a64_fix_bpf_call, _a64_fix_callx, _a64_fix_func_addr,
};
