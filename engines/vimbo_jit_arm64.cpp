// AArch64 back end: BPF functions to A64 code (little-endian, one 32-bit
// word per instruction). Register map, word emission, constants, frame,
// context and table loads, the three kinds of call, the branch patcher, and
// the instruction-by-instruction translator.
#include "engines/vimbo_jit_arm64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_jit_arm64";

#define REGISTER_MAP_SIZE A64_REGISTER_MAP_SIZE
#define BAD_OPCODE A64_BAD_OPCODE

// BPF R0..R10 onto AArch64 registers.
static const uint32_t _a64_reg_table[REGISTER_MAP_SIZE] = {
    5, 0, 1, 2, 3, 4, 19, 20, 21, 22, 23,
};

// Callee-saved registers stored by the prologue, as four pairs.
static const uint32_t _a64_saved_regs[8] = {19, 20, 21, 22, 23, 24, 25, 26};

enum {
    A64_X0 = 0,
    A64_R0 = 5,    // BPF R0
    A64_SCR_A = 6, // atomics: address copy
    A64_SCR_T = 7, // atomics: result
    A64_SCR_V = 8, // atomics: operand copy
    A64_SCR_S = 9, // atomics: store status
    A64_TMP = 24,  // constants
    A64_TMP2 = 25, // offsets, quotient, indirect target
    A64_SP = 31,
    A64_ZR = 31,
};

#define A64_SF 0x80000000u  // 64-bit form

// Conditional branches and ADR reach 1 MiB: the context slot in front of
// the image, function addresses and the branches of a function must lie
// within it.
#define A64_IMAGE_LIMIT "the AArch64 image is limited to 1 MiB"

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

static void _a64_emit(jit_state *st, uint32_t word)
{
    uint8_t b[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
    emit_bytes(st, b, 4);
}

static uint32_t _a64_read_word(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void _a64_write_word(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)w;
    p[1] = (uint8_t)(w >> 8);
    p[2] = (uint8_t)(w >> 16);
    p[3] = (uint8_t)(w >> 24);
}

static bool _a64_ctx_arg(const jit_state *st)
{
    return st->params && (st->params->flags & JIT_F_CTX_ARG);
}

// ADD Xd, Xn, #0 (also a move to or from sp).
static uint32_t _a64_mov_sp_word(uint32_t rd, uint32_t rn)
{
    return 0x91000000u | rn << 5 | rd;
}

// LDUR Xt, [Xn, #simm9].
static uint32_t _a64_ldur_x(uint32_t rt, uint32_t rn, int32_t off)
{
    return 0xF8400000u | ((uint32_t)off & 0x1FF) << 12 | rn << 5 | rt;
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
    uint32_t sf = is64 ? A64_SF : 0;
    bool first = true;
    for (int i = 0; i < n; i++) {
        if (hw[i] == skip)
            continue;
        uint32_t w;
        if (first)
            w = (movn ? 0x12800000u : 0x52800000u) | (uint32_t)(movn ? (uint16_t)~hw[i] : hw[i]) << 5;
        else
            w = 0x72800000u | (uint32_t)hw[i] << 5;
        _a64_emit(st, w | sf | (uint32_t)i << 21 | reg);
        first = false;
    }
    if (first)
        _a64_emit(st, (movn ? 0x12800000u : 0x52800000u) | sf | reg);
}

void _a64_emit_mov_imm64(jit_state *st, uint32_t reg, uint64_t value)
{
    _a64_emit_mov_imm(st, true, reg, value);
}

void _a64_emit_mov_tmp_imm32(jit_state *st, uint32_t value)
{
    uint32_t lo = value & 0xFFFF, hi = value >> 16;
    if (lo)
        _a64_emit(st, 0x52800000u | lo << 5 | A64_TMP2);
    if (hi)
        _a64_emit(st, (lo ? 0x72800000u : 0x52800000u) | 1u << 21 | hi << 5 | A64_TMP2);
    if (!lo && !hi)
        _a64_emit(st, 0x52800000u | A64_TMP2);
}

// The context pointer into reg: from the frame slot, or from the 8 bytes in
// front of the image, reached with ADR (±1 MiB).
int _a64_emit_load_ctx(jit_state *st, uint32_t reg)
{
    if (_a64_ctx_arg(st)) {
        _a64_emit(st, 0x910003E0u + reg);
    } else {
        int64_t dist = -(int64_t)(((uint64_t)st->base_offset + st->offset) / 4) - 2;
        if (dist < -(1 << 18)) {
            char msg[256];
            snprintf(msg, sizeof(msg), "Context slot out of ADR range at image offset 0x%llx: " A64_IMAGE_LIMIT,
                     (unsigned long long)st->base_offset + st->offset);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        _a64_emit(st, 0x10000000u | ((uint32_t)dist & 0x7FFFF) << 5 | reg);
    }
    _a64_emit(st, 0xF8400000u + reg + (reg << 5));
    return 0;
}

// Entry index of the table whose address is in reg, into reg; the register
// offset form goes through w25.
static void _a64_emit_table_load(jit_state *st, uint32_t reg, uint32_t index)
{
    int32_t off = (int32_t)(index * 8u);
    if (off >= -256 && off <= 255) {
        _a64_emit(st, _a64_ldur_x(reg, reg, off));
    } else {
        _a64_emit_mov_tmp_imm32(st, (uint32_t)off);
        _a64_emit(st, 0xF8796800u + reg + (reg << 5));
    }
}

static void _a64_emit_ld_func_addr(jit_state *st, uint32_t reg)
{
    _a64_emit(st, 0x10000000u + reg);
}

static int _a64_emit_ld_map(jit_state *st, uint32_t reg, uint32_t map)
{
    if (_a64_emit_load_ctx(st, reg))
        return -1;
    _a64_emit(st, 0xF8420000u + reg + (reg << 5));
    _a64_emit_table_load(st, reg, map);
    return 0;
}

static int _a64_emit_ld_map_value(jit_state *st, uint32_t reg, uint32_t data, uint32_t offset)
{
    if (_a64_emit_load_ctx(st, reg))
        return -1;
    _a64_emit(st, 0xF8428000u + reg + (reg << 5));
    _a64_emit_table_load(st, reg, data);
    if (offset == 0)
        return 0;
    // The offset is a signed 32-bit number, as on every back end.
    if (offset <= 4095) {
        _a64_emit(st, 0x91000000u | offset << 10 | reg << 5 | reg);
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, (uint64_t)(int64_t)(int32_t)offset);
        _a64_emit(st, 0x8B180000u + reg + (reg << 5));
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

// STP (base 0xA90003E0) or LDP (0xA94003E0) of register pair n (0..4; pair 0
// is x29, x30) at [sp, #16n].
static uint32_t _a64_pair_word(uint32_t base, uint32_t pair)
{
    if (pair > 4)
        return BAD_OPCODE;
    uint32_t r1 = pair ? _a64_saved_regs[2 * (pair - 1)] : 29;
    uint32_t r2 = pair ? _a64_saved_regs[2 * (pair - 1) + 1] : 30;
    if (r1 > 30 || r2 > 30)
        return BAD_OPCODE;
    return base + r1 + (r2 << 10) + (pair << 16);
}

uint32_t A64_RestorePairWord(uint32_t pair)
{
    if (pair < 1 || pair > 4)
        return BAD_OPCODE;
    return _a64_pair_word(0xA94003E0u, pair);
}

void _a64_emit_prologue(jit_state *st, uint32_t stack_size)
{
    _a64_emit(st, 0xD10143FFu);  // SUB sp, sp, #80
    for (uint32_t p = 0; p <= 4; p++) {
        uint32_t w = _a64_pair_word(0xA90003E0u, p);
        if (w != BAD_OPCODE)
            _a64_emit(st, w);
    }
    _a64_emit(st, 0x910003FDu);  // ADD x29, sp, #0
    _a64_emit(st, 0x910003F7u);  // ADD x23, sp, #0 (BPF R10)
    uint32_t s = (stack_size + 15) & ~15u;
    st->stack_size = s;
    if (s <= 4095) {
        _a64_emit(st, 0xD10003FFu + (s << 10));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, s);
        _a64_emit(st, 0x910003F9u);  // ADD x25, sp, #0
        _a64_emit(st, 0xCB180339u);  // SUB x25, x25, x24
        _a64_emit(st, 0x9100033Fu);  // ADD sp, x25, #0
    }
    if (_a64_ctx_arg(st)) {
        _a64_emit(st, 0xD10043FFu);  // SUB sp, sp, #16
        _a64_emit(st, 0xA90017E5u);  // STP x5, x5, [sp]
    }
}

void _a64_emit_epilogue(jit_state *st)
{
    st->exit_loc = st->offset;
    _a64_emit(st, 0x910000A0u);  // ADD x0, x5, #0
    if (_a64_ctx_arg(st))
        _a64_emit(st, 0x910043FFu);  // ADD sp, sp, #16
    uint32_t s = st->stack_size;
    if (s <= 4095) {
        _a64_emit(st, 0x910003FFu + (s << 10));
    } else {
        _a64_emit_mov_imm64(st, A64_TMP, s);
        _a64_emit(st, 0x910003F9u);  // ADD x25, sp, #0
        _a64_emit(st, 0x8B180339u);  // ADD x25, x25, x24
        _a64_emit(st, 0x9100033Fu);  // ADD sp, x25, #0
    }
    _a64_emit(st, 0xA9407BFDu);  // LDP x29, x30, [sp]
    for (uint32_t p = 1; p <= 4; p++) {
        uint32_t w = A64_RestorePairWord(p);
        if (w != BAD_OPCODE)
            _a64_emit(st, w);
    }
    _a64_emit(st, 0x910143FFu);  // ADD sp, sp, #80
    _a64_emit(st, 0xD65F03C0u);  // RET
}

// Helper call through the context tables (helper mode 1).
static int _a64_emit_call_helper_table(jit_state *st, uint32_t id)
{
    if (JIT_HelperTakesMap(st->params, id)) {
        // R1 holds a map number: replace it by the map table's entry.
        _a64_emit_mov_tmp_imm32(st, 3);
        _a64_emit(st, 0x1AD92019u);  // LSLV w25, w0, w25
        if (_a64_emit_load_ctx(st, A64_X0))
            return -1;
        _a64_emit(st, 0xF8420000u);  // LDUR x0, [x0, #0x20]
        _a64_emit(st, 0xF8796800u);  // LDR x0, [x0, x25]
    }
    if (_a64_emit_load_ctx(st, A64_R0))
        return -1;
    uint32_t slot, index;
    JIT_HelperTable(id, &slot, &index);
    _a64_emit(st, _a64_ldur_x(A64_R0, A64_R0, (int32_t)slot));  // the table
    _a64_emit_table_load(st, A64_R0, index);
    _a64_emit(st, 0xD63F00A0u);  // BLR x5
    return 0;
}

// Call instruction (0x85): a call between functions (source 1), completed
// by slot 2, or a helper call by the helper mode.
static int _vimbo_jit_process_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn)
{
    if (insn->src_reg == 1) {
        if (_a64_ctx_arg(st)) {
            _a64_emit(st, 0x910003E5u);  // ADD x5, sp, #0
            _a64_emit(st, 0xF84000A5u);  // LDUR x5, [x5]
        }
        _a64_emit(st, 0x94000000u);  // BL, placeholder
        return 0;
    }
    uint32_t id = (uint32_t)insn->imm;
    uint64_t addr;
    int mode = JIT_ResolveHelper(prog, st, id, &addr);
    if (mode < 0)
        return mode;
    if (mode == 0) {
        _a64_emit_mov_imm64(st, A64_R0, addr);
        _a64_emit(st, 0xD63F00A0u);  // BLR x5
    } else if (_a64_emit_call_helper_table(st, id)) {
        return -1;
    }
    _a64_emit(st, 0x91000005u);  // ADD x5, x0, #0
    if (id == prog->unwind_helper_id) {
        _a64_emit(st, 0xF10000BFu);  // CMP x5, #0
        JIT_AddJump(st, st->offset, JIT_EXIT_TARGET);
        _a64_emit(st, 0x54000000u);  // B.EQ to the exit sequence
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
    if (_a64_ctx_arg(st)) {
        if (t == A64_R0) {
            _a64_emit(st, 0x910000B9u);  // ADD x25, x5, #0
            t = A64_TMP2;
        }
        _a64_emit(st, 0x910003E5u);  // ADD x5, sp, #0
        _a64_emit(st, 0xF84000A5u);  // LDUR x5, [x5]
    }
    _a64_emit(st, 0xD63F0000u + (t << 5));  // BLR
    _a64_emit(st, 0x91000005u);             // ADD x5, x0, #0
    return 0;
}

// Writes a branch distance d (bytes) into the B.cond, CBZ/CBNZ, B or BL word.
static int update_branch_immediate(uint32_t *word, int64_t d)
{
    uint32_t w = *word;
    if ((w & 0xFE000000u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u) {
        if (d < -(1 << 20) || d > (1 << 20) - 4)
            return -1;
        *word = w | ((uint32_t)(d / 4) & 0x7FFFF) << 5;
        return 0;
    }
    if ((w & 0x7C000000u) == 0x14000000u) {
        if (d < -(1 << 27) || d > (1 << 27) - 4)
            return -1;
        *word = w | ((uint32_t)(d / 4) & 0x3FFFFFF);
        return 0;
    }
    return -1;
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
        uint32_t w = _a64_read_word(st->buf + j->offset);
        int64_t d = (int64_t)to - (int64_t)j->offset;
        if (update_branch_immediate(&w, d)) {
            char msg[256];
            snprintf(msg, sizeof(msg), "Branch distance %lld out of range at 0x%x: " A64_IMAGE_LIMIT, (long long)d,
                     j->offset);
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        }
        _a64_write_word(st->buf + j->offset, w);
    }
    return 0;
}

int _a64_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target)
{
    if (params && (params->flags & JIT_F_CTX_ARG))
        site += 8;  // behind ADD x5, sp, #0; LDUR x5, [x5]
    int64_t d = (int64_t)(target - site);
    if (d < -(1 << 27) || d > (1 << 27) - 4 || (d & 3))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Call distance out of BL range");
    _a64_write_word(site, 0x94000000u | ((uint32_t)(d >> 2) & 0x3FFFFFF));
    return 0;
}

int _a64_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target)
{
    int64_t d = (int64_t)(target - site);
    if (d < -(1 << 20) || d > (1 << 20) - 4 || (d & 3))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Function address out of ADR range: " A64_IMAGE_LIMIT);
    uint32_t w = _a64_read_word(site);
    _a64_write_word(site, w | ((uint32_t)(d >> 2) & 0x7FFFF) << 5);
    return 0;
}

// ---- instruction selection ----

#define A64_UNKNOWN 1  // no selection for the instruction

// Whether a K form keeps its immediate inside the instruction.
static bool is_simple_imm(uint8_t code, int32_t imm)
{
    switch (code) {
    case 0xb4: case 0xb7:
        return true;
    case 0x04: case 0x07: case 0x14: case 0x17:
    case 0x15: case 0x16: case 0x25: case 0x26: case 0x35: case 0x36:
    case 0x55: case 0x56: case 0x65: case 0x66: case 0x75: case 0x76:
    case 0xa5: case 0xa6: case 0xb5: case 0xb6: case 0xc5: case 0xc6:
    case 0xd5: case 0xd6:
        return imm >= 0 && imm <= 4095;
    case 0x24: case 0x27: case 0x34: case 0x37: case 0x44: case 0x47:
    case 0x54: case 0x57: case 0x64: case 0x67: case 0x74: case 0x77:
    case 0x94: case 0x97: case 0xa4: case 0xa7: case 0xc4: case 0xc7:
    case 0x45: case 0x46: case 0x62: case 0x6a: case 0x72: case 0x7a:
        return false;
    default:
        return true;
    }
}

// Arm condition number of a jump operation, or -1.
static int to_condition(uint8_t op)
{
    switch (op) {
    case 0x10: return 0;   // EQ
    case 0x20: return 8;   // HI
    case 0x30: return 2;   // HS
    case 0x40: return 1;   // NE, after TST
    case 0x50: return 1;   // NE
    case 0x60: return 12;  // GT
    case 0x70: return 10;  // GE
    case 0xa0: return 3;   // LO
    case 0xb0: return 9;   // LS
    case 0xc0: return 11;  // LT
    case 0xd0: return 13;  // LE
    default: return -1;
    }
}

// Size and direction bits of a load or store; size as in the opcode
// (0 W, 1 H, 2 B, 3 DW).
static uint32_t to_loadstore_opcode(uint32_t size, bool load)
{
    static const uint32_t bits[4] = {0x80000000u, 0x40000000u, 0x00000000u, 0xC0000000u};
    return bits[size & 3] | (load ? 0x00400000u : 0);
}

// The register (X) form of a K opcode.
static uint8_t to_reg_op(uint8_t code)
{
    return code | 0x08;
}

static uint32_t to_addsub_opcode(uint8_t op)
{
    return op == 0x00 ? 0x0B000000u : 0x4B000000u;
}

static uint32_t to_logical_opcode(uint8_t op)
{
    switch (op) {
    case 0x40: return 0x2A000000u;  // ORR
    case 0x50: return 0x0A000000u;  // AND
    default: return 0x4A000000u;    // EOR
    }
}

// Byte reversal for END to big-endian, by width; 0 for none.
static uint32_t to_dp1_opcode(int32_t width)
{
    switch (width) {
    case 16: return 0x5AC00400u;  // REV16 W
    case 32: return 0x5AC00800u;  // REV W
    case 64: return 0xDAC00C00u;  // REV X
    default: return 0;
    }
}

// Two-source data processing by operation; 0 for none.
static uint32_t to_dp2_opcode(uint8_t op)
{
    switch (op) {
    case 0x30: return 0x1AC00800u;  // UDIV
    case 0x60: return 0x1AC02000u;  // LSLV
    case 0x70: return 0x1AC02400u;  // LSRV
    case 0xc0: return 0x1AC02800u;  // ASRV
    default: return 0;
    }
}

// LDUR/STUR with a 9-bit offset, otherwise the register-offset form with
// the offset in x25.
static void emit_loadstore_immediate(jit_state *st, uint32_t bits, uint32_t rt, uint32_t rn, int32_t off)
{
    if (off >= -256 && off <= 255) {
        _a64_emit(st, 0x38000000u | bits | ((uint32_t)off & 0x1FF) << 12 | rn << 5 | rt);
    } else {
        _a64_emit_mov_imm64(st, A64_TMP2, (uint64_t)(int64_t)off);
        _a64_emit(st, 0x38396800u | bits | rn << 5 | rt);
    }
}

static void _a64_emit_cbnz(jit_state *st, bool is64, uint32_t rt, int32_t words)
{
    _a64_emit(st, (is64 ? 0xB5000000u : 0x35000000u) | ((uint32_t)words & 0x7FFFF) << 5 | rt);
}

// Atomic read-modify-write at d + off with exclusive-access loops. The
// address register is never one the loop writes: it is copied to x6 when it
// aliases one.
static int _a64_emit_atomic(jit_state *st, bool is64, uint32_t d, uint32_t s, const bpf_insn *insn)
{
    uint32_t sf = is64 ? A64_SF : 0;
    uint32_t ldxr = is64 ? 0xC85F7C00u : 0x885F7C00u;
    uint32_t stxr = is64 ? 0xC8007C00u : 0x88007C00u;
    uint32_t stlxr = is64 ? 0xC800FC00u : 0x8800FC00u;
    const uint32_t t = A64_SCR_T, v = A64_SCR_V, sts = A64_SCR_S;
    int32_t imm = insn->imm;
    uint32_t opw;
    bool fetch = imm & 0x01;
    switch (imm) {
    case 0x00: case 0x01: opw = 0x0B000000u; break;
    case 0x40: case 0x41: opw = 0x2A000000u; break;
    case 0x50: case 0x51: opw = 0x0A000000u; break;
    case 0xa0: case 0xa1: opw = 0x4A000000u; break;
    case 0xe1: case 0xf1: opw = 0; break;
    default:
        return A64_UNKNOWN;
    }
    uint32_t a = d;
    if (insn->off) {
        _a64_emit_mov_imm64(st, A64_TMP, (uint64_t)(int64_t)insn->off);
        _a64_emit(st, 0x8B000318u + (d << 16));  // ADD x24, x24, d
        a = A64_TMP;
    }
    bool writes_s = fetch && imm != 0xf1;
    if ((writes_s && a == s) || (imm == 0xf1 && a == A64_R0)) {
        _a64_emit(st, _a64_mov_sp_word(A64_SCR_A, a));
        a = A64_SCR_A;
    }
    if (imm == 0xf1) {
        _a64_emit(st, _a64_mov_sp_word(v, A64_R0));
        _a64_emit(st, ldxr | a << 5 | A64_R0);
        _a64_emit(st, 0x4A000000u | sf | v << 16 | A64_R0 << 5 | t);  // EOR t, x5, v
        _a64_emit_cbnz(st, is64, t, 4);                                // to done
        _a64_emit(st, stlxr | sts << 16 | a << 5 | s);
        _a64_emit_cbnz(st, false, sts, -4);
        _a64_emit(st, 0xD5033BBFu);
        return 0;
    }
    if (imm == 0xe1) {
        _a64_emit(st, _a64_mov_sp_word(v, s));
        _a64_emit(st, ldxr | a << 5 | s);
        _a64_emit(st, stlxr | sts << 16 | a << 5 | v);
        _a64_emit_cbnz(st, false, sts, -2);
        _a64_emit(st, 0xD5033BBFu);
        return 0;
    }
    if (fetch) {
        _a64_emit(st, _a64_mov_sp_word(v, s));
        _a64_emit(st, ldxr | a << 5 | s);
        _a64_emit(st, opw | sf | v << 16 | s << 5 | t);
        _a64_emit(st, stxr | sts << 16 | a << 5 | t);
        _a64_emit_cbnz(st, false, sts, -3);
        _a64_emit(st, 0xD5033BBFu);
        return 0;
    }
    _a64_emit(st, ldxr | a << 5 | t);
    _a64_emit(st, opw | sf | s << 16 | t << 5 | t);
    _a64_emit(st, stxr | sts << 16 | a << 5 | t);
    _a64_emit_cbnz(st, false, sts, -3);
    return 0;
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
    uint8_t op = code & 0xf0;
    bool is64 = (code & 0x07) == 0x07;
    uint32_t sf = is64 ? A64_SF : 0;
    int32_t imm = insn->imm;
    if (insn->off != 0)
        return A64_UNKNOWN;  // signed division and modulo, sign-extending moves
    if (op == 0x80) {
        if (code & 0x08)
            return A64_UNKNOWN;
        _a64_emit(st, 0x4B0003E0u | sf | d << 16 | d);
        return 0;
    }
    if (op == 0xd0) {
        if (code == 0xd4) {
            if (imm == 16)
                _a64_emit(st, 0x53003C00u + d + (d << 5));
            else if (imm == 32)
                _a64_emit(st, 0x11000000u + d + (d << 5));
            return 0;
        }
        if (code == 0xdc) {
            uint32_t rev = to_dp1_opcode(imm);
            if (!rev) {
                char msg[256];
                snprintf(msg, sizeof(msg), "Bad byte-swap width %d", imm);
                return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
            }
            _a64_emit(st, rev + d + (d << 5));
            if (imm == 16)
                _a64_emit(st, 0x53003C00u + d + (d << 5));
            return 0;
        }
        return A64_UNKNOWN;
    }
    if (!(code & 0x08)) {
        if (op == 0xb0) {
            if (is64)
                _a64_emit_mov_imm(st, true, d, (uint64_t)(int64_t)imm);
            else
                _a64_emit_mov_imm(st, false, d, (uint32_t)imm);
            return 0;
        }
        if (is_simple_imm(code, imm)) {
            if (op != 0x00 && op != 0x10)
                return A64_UNKNOWN;
            _a64_emit(st, (op == 0x00 ? 0x11000000u : 0x51000000u) | sf | (uint32_t)imm << 10 | d << 5 | d);
            return 0;
        }
        _a64_emit_mov_imm(st, is64, A64_TMP, is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm);
        s = A64_TMP;
        code = to_reg_op(code);
    }
    uint32_t w;
    switch (op) {
    case 0x00: case 0x10:
        w = to_addsub_opcode(op);
        break;
    case 0x20:
        w = 0x1B007C00u;
        break;
    case 0x30: case 0x60: case 0x70: case 0xc0:
        w = to_dp2_opcode(op);
        break;
    case 0x40: case 0x50: case 0xa0:
        w = to_logical_opcode(op);
        break;
    case 0x90:
        _a64_emit(st, 0x1AC00800u | sf | s << 16 | d << 5 | A64_TMP2);
        _a64_emit(st, 0x1B008000u | sf | A64_TMP2 << 16 | d << 10 | s << 5 | d);
        return 0;
    case 0xb0:
        _a64_emit(st, 0x11000000u | sf | s << 5 | d);
        return 0;
    default:
        return A64_UNKNOWN;
    }
    _a64_emit(st, w | sf | s << 16 | d << 5 | d);
    return 0;
}

static int _a64_jmp(const jit_prog *prog, jit_state *st, uint32_t pc, uint32_t d, uint32_t s)
{
    const bpf_insn *insn = &prog->insts[pc];
    uint8_t code = insn->code;
    bool is64 = (code & 0x07) == 0x05;
    uint32_t sf = is64 ? A64_SF : 0;
    uint32_t target = 0;
    if (is64) {
        switch (code) {
        case 0x05:
            if (JIT_JumpTarget(st, insn->off, &target))
                return -1;
            _a64_emit_branch(st, 0x14000000u, target);
            return 0;
        case 0x85:
            return _vimbo_jit_process_call(prog, st, insn);
        case 0x8d:
            return _a64_emit_callx(st, insn);
        case 0x95:
            if (pc + 1 == prog->num_insts)
                return 0;
            _a64_emit_branch(st, 0x14000000u, JIT_EXIT_TARGET);
            return 0;
        default:
            break;
        }
    }
    uint8_t op = code & 0xf0;
    int cond = to_condition(op);
    if (!(code & 0x08)) {
        if (cond < 0)
            return A64_UNKNOWN;
        if (op != 0x40 && is_simple_imm(code, insn->imm)) {
            if (JIT_JumpTarget(st, insn->off, &target))
                return -1;
            _a64_emit(st, 0x7100001Fu | sf | (uint32_t)insn->imm << 10 | d << 5);
            _a64_emit_branch(st, 0x54000000u | (uint32_t)cond, target);
            return 0;
        }
        _a64_emit_mov_imm(st, is64, A64_TMP, is64 ? (uint64_t)(int64_t)insn->imm : (uint32_t)insn->imm);
        s = A64_TMP;
    } else if (cond < 0) {
        return A64_UNKNOWN;
    }
    if (JIT_JumpTarget(st, insn->off, &target))
        return -1;
    _a64_emit(st, (op == 0x40 ? 0x6A00001Fu : 0x6B00001Fu) | sf | s << 16 | d << 5);
    _a64_emit_branch(st, 0x54000000u | (uint32_t)cond, target);
    return 0;
}

static int _a64_mem(jit_state *st, const bpf_insn *insn, uint32_t d, uint32_t s)
{
    uint8_t code = insn->code;
    uint32_t size = (code >> 3) & 3;
    switch (code & 0x07) {
    case 0x01:  // LDX
        if ((code & 0xe0) != 0x60)
            return A64_UNKNOWN;
        emit_loadstore_immediate(st, to_loadstore_opcode(size, true), d, s, insn->off);
        return 0;
    case 0x02:  // ST
        if ((code & 0xe0) != 0x60)
            return A64_UNKNOWN;
        if (size == 3)
            _a64_emit_mov_imm(st, true, A64_TMP, (uint64_t)(int64_t)insn->imm);
        else
            _a64_emit_mov_imm(st, false, A64_TMP, (uint32_t)insn->imm);
        emit_loadstore_immediate(st, to_loadstore_opcode(size, false), A64_TMP, d, insn->off);
        return 0;
    case 0x03:  // STX
        if ((code & 0xe0) == 0x60) {
            emit_loadstore_immediate(st, to_loadstore_opcode(size, false), s, d, insn->off);
            return 0;
        }
        if (code == 0xc3 || code == 0xdb)
            return _a64_emit_atomic(st, code == 0xdb, d, s, insn);
        return A64_UNKNOWN;
    default:
        return A64_UNKNOWN;
    }
}

static int translate(const jit_prog *prog, uint32_t stack_size, jit_state *st)
{
    uint32_t n = prog->num_insts;
    int r = 0;
    _a64_emit_prologue(st, stack_size);
    for (uint32_t i = 0; i < n && r == 0; i++) {
        st->pc_locs[i] = st->offset;
        const bpf_insn *insn = &prog->insts[i];
        if ((r = JIT_BeginInsn(st, prog->insts, i)) != 0)
            break;
        int d = map_register(insn->dst_reg), s = map_register(insn->src_reg);
        switch (insn->code & 0x07) {
        case 0x04: case 0x07:
            r = _a64_alu(st, insn, (uint32_t)d, (uint32_t)s);
            break;
        case 0x05: case 0x06:
            r = _a64_jmp(prog, st, i, (uint32_t)d, (uint32_t)s);
            break;
        case 0x00:
            if (insn->code != 0x18) {
                r = A64_UNKNOWN;
                break;
            }
            r = _a64_emit_ld_imm64(st, (uint32_t)d, insn);
            i++;
            break;
        default:
            r = _a64_mem(st, insn, (uint32_t)d, (uint32_t)s);
            break;
        }
        if (r == A64_UNKNOWN)
            r = JIT_ReportUnknown(st, i, insn->code);
    }
    if (r)
        return r;
    _a64_emit_epilogue(st);
    return 0;
}

static int _a64_translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    return translate(prog, args->stack_size, st);
}

static const jit_backend _a64_backend = {
    "vimbo_jit_arm64",
    _a64_translate,
    _a64_patch_jumps,
    0,
};

int _a64_jit_func(jit_prog *prog, jit_args *args)
{
    return _vimbo_jit_common_do(prog, args, &_a64_backend);
}

const jit_arch_row jit_row_arm64 = {
    _a64_jit_func, nullptr, _a64_fix_bpf_call, nullptr, _a64_fix_func_addr,
};
