// x86-64 back end: each BPF function becomes one System V AMD64 function,
// translated in a single pass straight into the driver's code buffer. Every
// branch carries a 32-bit displacement, recorded as a zero placeholder and
// written by _x64_patch_jumps once the function is complete, so no
// instruction changes size after it has been emitted.
#include "engines/vimbo_jit_x86_64.h"

#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_jit_x86_64";

// Fix-up fields, in bytes from the start of their sequence: the emitters
// put a placeholder there (and check that it lands there), the fix-up
// slots write it.
#define X64_CALL_REL32_AT 4  // call between functions: mov rcx, r9 (3 bytes), e8, rel32
#define X64_CALL_CTX_LOAD 4  // with the context flag, mov r9, [rbp+0] before the e8
#define X64_LEA_DISP32_AT 3  // function address: lea reg, [rip + disp32] (rex, 8d, modrm)
#define X64_LEA_LEN 7        // the whole lea

#define REGISTER_MAP_SIZE X64_REGISTER_MAP_SIZE

// BPF register -> x86-64 register.
const int32_t _x64_reg_table[REGISTER_MAP_SIZE] = {
    X64_RAX,  // R0: return value
    X64_RDI,  // R1: 1st argument
    X64_RSI,  // R2: 2nd argument
    X64_RDX,  // R3: 3rd argument
    X64_R9,   // R4: 4th argument; rcx is the shift count, so R4 is copied
              //     from rcx at entry and back into rcx before every call
    X64_R8,   // R5: 5th argument
    X64_RBX,  // R6: callee-saved
    X64_R13,  // R7: callee-saved
    X64_R14,  // R8: callee-saved
    X64_R15,  // R9: callee-saved
    X64_RBP,  // R10: frame pointer, the top of the BPF stack
};

// Callee-saved registers in push order; popped in reverse.
static const int _x64_saved_regs[] = {X64_RBP, X64_RBX, X64_R13, X64_R14, X64_R15};
#define X64_NUM_SAVED ((int)(sizeof(_x64_saved_regs) / sizeof(_x64_saved_regs[0])))

static int map_register(int r)
{
    return _x64_reg_table[r];
}

// Bit 3 of a register number (the REX extension bit) and its low three bits.
static inline int _x64_ext(int r)
{
    return (r >> 3) & 1;
}
static inline int _x64_low(int r)
{
    return r & 7;
}

static inline bool _x64_ctx_arg(const jit_state *st)
{
    return st->params && (st->params->flags & JIT_F_CTX_ARG);
}

static inline bool _x64_fits_s8(int64_t v)
{
    return v >= -128 && v <= 127;
}
static inline bool _x64_fits_s32(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

/* ---- byte layer ---- */

void _x64_emit_byte(jit_state *st, uint8_t b)
{
    emit_bytes(st, &b, 1);
}

static void _x64_emit_u32(jit_state *st, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    emit_bytes(st, b, 4);
}

static void _x64_emit_u64(jit_state *st, uint64_t v)
{
    _x64_emit_u32(st, (uint32_t)v);
    _x64_emit_u32(st, (uint32_t)(v >> 32));
}

static void _x64_emit_bytes2(jit_state *st, uint8_t a, uint8_t b)
{
    uint8_t d[2] = {a, b};
    emit_bytes(st, d, 2);
}

static void _x64_emit_bytes3(jit_state *st, uint8_t a, uint8_t b, uint8_t c)
{
    uint8_t d[3] = {a, b, c};
    emit_bytes(st, d, 3);
}

// Refuses a form the emitter at hand does not list (a size code): the
// first refusal of the function is reported and fails its translation.
static __attribute__((noinline, cold)) void _x64_refuse_form(jit_state *st, const char *what, int value)
{
    if (st->fault)
        return;
    char msg[256];
    snprintf(msg, sizeof(msg), "Unknown %s %d at PC %u", what, value, st->pc);
    st->fault = ZQ_ERR(ZQ_ERR_FAIL, msg);
}

/* ---- REX, ModRM, displacement ---- */

// 40 + 8W + 4R + 2X + B.
void _x64_emit_rex(jit_state *st, int w, int r, int x, int b)
{
    _x64_emit_byte(st, (uint8_t)(0x40 | (w << 3) | (r << 2) | (x << 1) | b));
}

// REX of a 32-bit form: only when one of the registers is r8-r15.
static void _x64_emit_rex32(jit_state *st, int reg, int rm)
{
    if (_x64_ext(reg) || _x64_ext(rm))
        _x64_emit_rex(st, 0, _x64_ext(reg), 0, _x64_ext(rm));
}

// REX of either width: always with W for 64 bits, else only when needed.
static void _x64_emit_rex_w(jit_state *st, bool is64, int reg, int rm)
{
    if (is64)
        _x64_emit_rex(st, 1, _x64_ext(reg), 0, _x64_ext(rm));
    else
        _x64_emit_rex32(st, reg, rm);
}

static uint8_t _x64_modrm_reg(int mod, int reg, int rm)
{
    return (uint8_t)((mod << 6) | (_x64_low(reg) << 3) | _x64_low(rm));
}

// [base + disp]: mod 00 for 0 (not on rbp/r13, whose mod 00 means rip), mod
// 01 with disp8, mod 10 with disp32. The base is never rsp or r12, so no SIB.
void _x64_emit_modrm_disp(jit_state *st, int reg, int base, int32_t disp)
{
    if (disp == 0 && _x64_low(base) != 5) {
        _x64_emit_byte(st, _x64_modrm_reg(0, reg, base));
    } else if (_x64_fits_s8(disp)) {
        _x64_emit_bytes2(st, _x64_modrm_reg(1, reg, base), (uint8_t)disp);
    } else {
        _x64_emit_byte(st, _x64_modrm_reg(2, reg, base));
        _x64_emit_u32(st, (uint32_t)disp);
    }
}

// [base + disp] of the lock forms: always a displacement, one or four bytes.
static void _x64_emit_modrm_disp_lock(jit_state *st, int reg, int base, int32_t disp)
{
    if (_x64_fits_s8(disp)) {
        _x64_emit_bytes2(st, _x64_modrm_reg(1, reg, base), (uint8_t)disp);
    } else {
        _x64_emit_byte(st, _x64_modrm_reg(2, reg, base));
        _x64_emit_u32(st, (uint32_t)disp);
    }
}

/* ---- register forms ---- */

// op r/m64, reg64 (reg is the ModRM reg field).
void _x64_emit_alu64(jit_state *st, uint8_t op, int reg, int rm)
{
    _x64_emit_rex(st, 1, _x64_ext(reg), 0, _x64_ext(rm));
    _x64_emit_bytes2(st, op, _x64_modrm_reg(3, reg, rm));
}

// op rcx, reg64; with 89: mov rcx, reg.
void _x64_emit_alu64_rcx(jit_state *st, uint8_t op, int reg)
{
    _x64_emit_alu64(st, op, reg, X64_RCX);
}

// op r/m32, reg32.
void _x64_emit_alu32(jit_state *st, uint8_t op, int reg, int rm)
{
    _x64_emit_rex32(st, reg, rm);
    _x64_emit_bytes2(st, op, _x64_modrm_reg(3, reg, rm));
}

static void _x64_emit_alu(jit_state *st, bool is64, uint8_t op, int reg, int rm)
{
    if (is64)
        _x64_emit_alu64(st, op, reg, rm);
    else
        _x64_emit_alu32(st, op, reg, rm);
}

// op r/m, /ext with the register as r/m and no immediate (F7 /3 neg, D3 /4 shl).
static void _x64_emit_group(jit_state *st, bool is64, uint8_t op, int extn, int rm)
{
    _x64_emit_rex_w(st, is64, 0, rm);
    _x64_emit_bytes2(st, op, _x64_modrm_reg(3, extn, rm));
}

// op r/m, /ext, imm32 (81 ALU forms, C7 mov, F7 /0 test).
static void _x64_emit_group_imm32(jit_state *st, bool is64, uint8_t op, int extn, int rm, int32_t imm)
{
    _x64_emit_group(st, is64, op, extn, rm);
    _x64_emit_u32(st, (uint32_t)imm);
}

// cmp r64, imm32 sign-extended.
void _x64_emit_cmp_imm64(jit_state *st, int reg, int32_t imm)
{
    _x64_emit_group_imm32(st, true, 0x81, 7, reg, imm);
}

// cmp r32, imm32.
void _x64_emit_cmp_imm32(jit_state *st, int reg, int32_t imm)
{
    _x64_emit_group_imm32(st, false, 0x81, 7, reg, imm);
}

/* ---- branches ---- */

// A zero rel32 placeholder with its branch record; with the list full
// neither is written and the common body fails the function.
static void _x64_emit_rel32_record(jit_state *st, uint32_t target)
{
    if (st->num_jumps >= JIT_MAX_JUMPS)
        return;
    JIT_AddJump(st, st->offset, target);
    _x64_emit_u32(st, 0);
}

// jcc rel32 to an instruction of the function (or JIT_EXIT_TARGET).
void _x64_emit_jcc(jit_state *st, uint8_t cond, uint32_t target)
{
    _x64_emit_bytes2(st, 0x0F, cond);
    _x64_emit_rel32_record(st, target);
}

// jmp rel32.
void _x64_emit_jmp(jit_state *st, uint32_t target)
{
    _x64_emit_byte(st, 0xE9);
    _x64_emit_rel32_record(st, target);
}

int _x64_patch_jumps(jit_state *st)
{
    for (int32_t k = 0; k < st->num_jumps; k++) {
        const jit_jump *j = &st->jumps[k];
        uint32_t dest;
        if (int r = JIT_JumpDest(st, j, JIT_EXIT_TARGET, &dest))
            return r;
        int64_t rel = (int64_t)dest - ((int64_t)j->offset + 4);
        if (!_x64_fits_s32(rel) || st->size < 4 || j->offset > st->size - 4)
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Branch distance out of range");
        int32_t v = (int32_t)rel;
        memcpy(st->buf + j->offset, &v, 4);
    }
    return 0;
}

/* ---- memory forms ---- */

// mov dst, qword [base + disp].
void _x64_emit_load64(jit_state *st, int base, int dst, int32_t disp)
{
    _x64_emit_rex(st, 1, _x64_ext(dst), 0, _x64_ext(base));
    _x64_emit_byte(st, 0x8B);
    _x64_emit_modrm_disp(st, dst, base, disp);
}

// mov [base + disp], src of size code 0 byte, 1 half word, 2 word, 3 double
// word. A byte store always carries a REX prefix so that rsi and rdi encode
// sil and dil rather than dh and bh.
void _x64_emit_store(jit_state *st, int size, int src, int base, int32_t disp)
{
    if (size < 0 || size > 3)
        return _x64_refuse_form(st, "store size", size);
    if (size == 1)
        _x64_emit_byte(st, 0x66);
    if (size == 3)
        _x64_emit_rex(st, 1, _x64_ext(src), 0, _x64_ext(base));
    else if (size == 0)
        _x64_emit_rex(st, 0, _x64_ext(src), 0, _x64_ext(base));
    else
        _x64_emit_rex32(st, src, base);
    _x64_emit_byte(st, size == 0 ? 0x88 : 0x89);
    _x64_emit_modrm_disp(st, src, base, disp);
}

// Loads of 8, 16 and 32 bits, zero-extended: [REX] 0F B6 / 0F B7 / 8B.
static void _x64_emit_load_zx(jit_state *st, int size, int dst, int base, int32_t disp)
{
    if (size < 0 || size > 2)
        return _x64_refuse_form(st, "load size", size);
    _x64_emit_rex32(st, dst, base);
    if (size == 0)
        _x64_emit_bytes2(st, 0x0F, 0xB6);
    else if (size == 1)
        _x64_emit_bytes2(st, 0x0F, 0xB7);
    else
        _x64_emit_byte(st, 0x8B);
    _x64_emit_modrm_disp(st, dst, base, disp);
}

// Store of an immediate of size code 0-3 (3: imm32 sign-extended to 64).
static void _x64_emit_store_imm(jit_state *st, int size, int base, int32_t disp, int32_t imm)
{
    if (size < 0 || size > 3)
        return _x64_refuse_form(st, "store size", size);
    if (size == 1)
        _x64_emit_byte(st, 0x66);
    _x64_emit_rex_w(st, size == 3, 0, base);
    _x64_emit_byte(st, size == 0 ? 0xC6 : 0xC7);
    _x64_emit_modrm_disp(st, 0, base, disp);
    if (size == 0)
        _x64_emit_byte(st, (uint8_t)imm);
    else if (size == 1)
        _x64_emit_bytes2(st, (uint8_t)imm, (uint8_t)(imm >> 8));
    else
        _x64_emit_u32(st, (uint32_t)imm);
}

// lea reg, [rip + 0]: the displacement written by slot 4.
int _x64_emit_ld_func_addr(jit_state *st, int reg)
{
    uint32_t site = st->offset;
    _x64_emit_rex(st, 1, _x64_ext(reg), 0, 0);
    _x64_emit_bytes2(st, 0x8D, _x64_modrm_reg(0, reg, 5));
    if (int r = JIT_CheckField(st, site, X64_LEA_DISP32_AT, "a function address"))
        return r;
    _x64_emit_u32(st, 0);
    return 0;
}

// The context pointer from the 8 bytes in front of the image: lea reg to
// them, rip-relative (right only because the driver copies this function's
// buffer to image + base_offset unchanged), then mov reg, [reg].
void _x64_emit_load_ctx_slot(jit_state *st, int reg)
{
    int64_t d = -((int64_t)st->base_offset + st->offset + X64_LEA_LEN + JIT_CTX_SLOT_SIZE);
    _x64_emit_rex(st, 1, _x64_ext(reg), 0, 0);
    _x64_emit_bytes2(st, 0x8D, _x64_modrm_reg(0, reg, 5));
    _x64_emit_u32(st, (uint32_t)(int32_t)d);
    _x64_emit_load64(st, reg, reg, 0);
}

// The context pointer into reg: from the frame slot [rbp+0] with the
// context flag, else from in front of the image.
void _x64_emit_load_ctx(jit_state *st, int reg)
{
    if (_x64_ctx_arg(st))
        _x64_emit_load64(st, X64_RBP, reg, 0);
    else
        _x64_emit_load_ctx_slot(st, reg);
}

/* ---- frame ----
 *
 *   entry rsp  -> | return address          |
 *                 | rbp rbx r13 r14 r15     |  5 pushes (48 bytes with the
 *                 | ctx, ctx (context flag) |  return address, 64 with ctx)
 *   rbp = R10  -> +-------------------------+  [rbp+0] = lower ctx copy
 *                 | BPF stack               |
 *   rsp        -> +-------------------------+  rbp - stack size
 *
 * rsp is a multiple of 16 in the body (the stack size is one), so every
 * call the function makes meets the System V alignment.
 */

static void _x64_emit_push(jit_state *st, int reg)
{
    if (_x64_ext(reg))
        _x64_emit_byte(st, 0x41);
    _x64_emit_byte(st, (uint8_t)(0x50 + _x64_low(reg)));
}

static void _x64_emit_pop(jit_state *st, int reg)
{
    if (_x64_ext(reg))
        _x64_emit_byte(st, 0x41);
    _x64_emit_byte(st, (uint8_t)(0x58 + _x64_low(reg)));
}

/* ---- run checks (jit_args run_checks) ----
 *
 * The function's first bytes are its entry head: it opens the run record
 * (r12 = its address: the nesting count, 0 again when the run ends
 * normally, or the failure's code) and calls the internal entry, where
 * calls between functions enter. The internal entry counts the nesting
 * (the exit sequence counts it back); past JIT_MAX_CALL_DEPTH, or at a
 * helper entry that is empty, the code jumps to the failure sequence with
 * the code in rax: it stores the code in the record and leaves through the
 * frame of the run's first function (the five registers it saved right
 * below the head's return address) into the head, which returns R0 = rax
 * and the record in rdx.
 *
 *   record (r12) -> | count / code | pad | caller's r12 | return address
 */

#define X64_HEAD_CALL_END 14  // the head's call ends here
#define X64_FAIL_AT 19        // the failure sequence, right behind the head
#define X64_INTERNAL_AT 37    // the internal entry, behind the failure sequence
#define X64_CALLX_SIZE_AT 18  // an indirect call: the image size (slot 3)

static void _x64_emit_run_head(jit_state *st)
{
    static const uint8_t head[] = {
        0x41, 0x54,              // push r12: the caller's
        0x6A, 0x00,              // push 0: padding
        0x6A, 0x00,              // push 0: the record, count 0
        0x49, 0x89, 0xE4,        // mov r12, rsp
        0xE8,                    // call the internal entry
        X64_INTERNAL_AT - X64_HEAD_CALL_END, 0, 0, 0,
        0x5A,                    // pop rdx: 0, or the failure's code
        0x59,                    // pop rcx
        0x41, 0x5C,              // pop r12
        0xC3,                    // ret
        // the failure sequence (X64_FAIL_AT), rax = the code
        0x49, 0x89, 0x04, 0x24,  // mov [r12], rax
        0x49, 0x8D, 0x64, 0x24, 0xD0,  // lea rsp, [r12 - 48]: the first frame's saves
        0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x5B, 0x5D,  // pop r15, r14, r13, rbx, rbp
        0xC3,                    // ret into the head
    };
    static_assert(sizeof(head) == X64_INTERNAL_AT, "the head and failure sequence");
    emit_bytes(st, head, sizeof(head));
    st->entry_skip = X64_INTERNAL_AT;
}

// A failure with code (JIT_RUN_*): skipped by a short jcc on cond (the
// check passed), otherwise mov rax, code and jmp to the failure sequence.
static void _x64_emit_run_fail(jit_state *st, uint8_t cond, int32_t code)
{
    _x64_emit_bytes2(st, cond, 12);                         // jcc +12
    _x64_emit_group_imm32(st, true, 0xC7, 0, X64_RAX, code);  // mov rax, code
    _x64_emit_byte(st, 0xE9);                               // jmp the failure sequence
    _x64_emit_u32(st, (uint32_t)((int64_t)X64_FAIL_AT - (int64_t)(st->offset + 4)));
}

// The internal entry's count: inc qword [r12]; cmp qword [r12], depth + 1.
static void _x64_emit_run_enter(jit_state *st)
{
    static const uint8_t count[] = {0x49, 0xFF, 0x04, 0x24, 0x49, 0x81, 0x3C, 0x24};
    emit_bytes(st, count, sizeof(count));
    _x64_emit_u32(st, JIT_MAX_CALL_DEPTH + 1);
    _x64_emit_run_fail(st, 0x76, JIT_RUN_DEPTH);  // jbe: within the limit
}

void _x64_emit_prologue(jit_state *st, uint32_t stack_size)
{
    if (st->run_checks) {
        _x64_emit_run_head(st);
        _x64_emit_run_enter(st);
    }
    for (int k = 0; k < X64_NUM_SAVED; k++)
        _x64_emit_push(st, _x64_saved_regs[k]);
    if (_x64_ctx_arg(st)) {
        _x64_emit_push(st, X64_R9);  // the context, twice: 16-byte unit
        _x64_emit_push(st, X64_R9);
    }
    _x64_emit_alu64(st, 0x89, X64_RCX, X64_R9);  // mov r9, rcx: R4
    _x64_emit_alu64(st, 0x89, X64_RSP, X64_RBP); // mov rbp, rsp: R10
    if (stack_size) {
        _x64_emit_bytes3(st, 0x48, 0x81, 0xEC);  // sub rsp, imm32
        _x64_emit_u32(st, stack_size);
    }
}

void _x64_emit_epilogue(jit_state *st, uint32_t stack_size)
{
    if (stack_size) {
        _x64_emit_bytes3(st, 0x48, 0x81, 0xC4);  // add rsp, imm32
        _x64_emit_u32(st, stack_size);
    }
    if (_x64_ctx_arg(st)) {
        _x64_emit_byte(st, 0x5D);  // pop rbp twice: drop both context copies
        _x64_emit_byte(st, 0x5D);
    }
    for (int k = X64_NUM_SAVED - 1; k >= 0; k--)
        _x64_emit_pop(st, _x64_saved_regs[k]);
    if (st->run_checks) {
        static const uint8_t uncount[] = {0x49, 0xFF, 0x0C, 0x24};  // dec qword [r12]
        emit_bytes(st, uncount, sizeof(uncount));
    }
    _x64_emit_byte(st, 0xC3);  // ret
}

/* ---- 64-bit immediate loads and register calls ---- */

// reg = entry index of the context table at byte slot (maps or global data).
static void _x64_emit_ctx_table_entry(jit_state *st, int reg, int32_t slot, int32_t index)
{
    _x64_emit_load_ctx(st, reg);
    _x64_emit_load64(st, reg, reg, slot);
    _x64_emit_load64(st, reg, reg, (int32_t)((uint32_t)index * 8u));
}

void _x64_emit_ld_map(jit_state *st, int reg, int32_t index)
{
    _x64_emit_ctx_table_entry(st, reg, JIT_CTX_MAPS, index);
}

void _x64_emit_ld_map_value(jit_state *st, int reg, int32_t sec_id, int32_t offset)
{
    _x64_emit_ctx_table_entry(st, reg, JIT_CTX_GLOBAL_DATA, sec_id);
    if (offset)
        _x64_emit_group_imm32(st, true, 0x81, 0, reg, offset);  // add reg, imm32
}

// reg = a 64-bit constant: mov r64, imm32 sign-extended (7 bytes) when the
// value allows, else movabs (10 bytes).
static void _x64_emit_mov_imm64(jit_state *st, int reg, uint64_t value)
{
    if (_x64_fits_s32((int64_t)value)) {
        _x64_emit_group_imm32(st, true, 0xC7, 0, reg, (int32_t)value);
    } else {
        _x64_emit_rex(st, 1, 0, 0, _x64_ext(reg));
        _x64_emit_byte(st, (uint8_t)(0xB8 + _x64_low(reg)));
        _x64_emit_u64(st, value);
    }
}

int _x64_emit_ld_imm64(jit_state *st, int reg, const bpf_insn *insn)
{
    switch (JIT_LdImm64Kind(st, insn)) {
    case JIT_LD_DATA:
        _x64_emit_ld_map_value(st, reg, insn[0].imm, insn[1].imm);
        return 0;
    case JIT_LD_MAP:
        _x64_emit_ld_map(st, reg, insn[0].imm);
        return 0;
    case JIT_LD_FUNC:
        return _x64_emit_ld_func_addr(st, reg);
    case JIT_LD_CONST:
        _x64_emit_mov_imm64(st, reg, (uint64_t)(uint32_t)insn[0].imm | ((uint64_t)(uint32_t)insn[1].imm << 32));
        return 0;
    default:
        return -1;
    }
}

int _x64_emit_callx(jit_state *st, const bpf_insn *insn)
{
    uint32_t n;
    if (int r = JIT_CallxRegister(st, insn, &n))
        return r;
    int target = map_register((int)n);
    if (st->run_checks) {
        // A target inside the image is a function's entry head: enter its
        // internal entry instead, so that the call counts as a direct one
        // does. r11 = the target; rax = its distance from the image start,
        // compared with the image size (written by the indirect call's
        // fix-up slot).
        uint32_t site = st->offset;
        _x64_emit_alu64(st, 0x89, target, X64_R11);  // mov r11, target
        int64_t d = -((int64_t)st->base_offset + st->offset + X64_LEA_LEN);
        _x64_emit_bytes3(st, 0x48, 0x8D, 0x05);       // lea rax, [rip + d]: the image start
        _x64_emit_u32(st, (uint32_t)(int32_t)d);
        static const uint8_t dist[] = {0x48, 0xF7, 0xD8, 0x4C, 0x01, 0xD8, 0x48, 0x3D};  // neg rax; add rax, r11; cmp rax,
        emit_bytes(st, dist, sizeof(dist));
        if (int r = JIT_CheckField(st, site, X64_CALLX_SIZE_AT, "the image size in an indirect call"))
            return r;
        _x64_emit_u32(st, 0);                         // the image size
        _x64_emit_bytes2(st, 0x73, 4);                // jae +4: outside the image
        static const uint8_t skip[] = {0x49, 0x83, 0xC3, X64_INTERNAL_AT};  // add r11, the internal entry
        emit_bytes(st, skip, sizeof(skip));
        target = X64_R11;
    }
    _x64_emit_alu64(st, 0x89, X64_R9, X64_RCX);  // mov rcx, r9: R4
    if (_x64_ctx_arg(st)) {
        _x64_emit_load64(st, X64_RBP, X64_R9, 0);  // mov r9, [rbp+0]: context
        // R4's own r9 now holds the context; its value is still in rcx.
        if (target == X64_R9)
            target = X64_RCX;
    }
    if (target != X64_RAX)
        _x64_emit_alu64(st, 0x89, target, X64_RAX);  // mov rax, target
    _x64_emit_bytes2(st, 0xFF, 0xD0);                 // call rax
    return 0;
}

/* ---- helper and program calls ---- */

void _x64_emit_call_helper_table(jit_state *st, uint32_t id)
{
    if (JIT_HelperTakesMap(st->params, id)) {
        // R1 holds a map number: replace it by its entry of the map table.
        _x64_emit_bytes3(st, 0xC1, 0xE7, 0x03);          // shl edi, 3
        _x64_emit_load_ctx(st, X64_RAX);
        _x64_emit_load64(st, X64_RAX, X64_RAX, JIT_CTX_MAPS);  // mov rax, [rax+20]
        _x64_emit_alu64(st, 0x01, X64_RDI, X64_RAX);     // add rax, rdi
        _x64_emit_load64(st, X64_RAX, X64_RDI, 0);       // mov rdi, [rax]
    }
    _x64_emit_load_ctx(st, X64_RAX);
    uint32_t slot, index;
    JIT_HelperTable(id, &slot, &index);
    _x64_emit_load64(st, X64_RAX, X64_RAX, (int32_t)slot);
    bool check = st->run_checks && JIT_HelperCheckedAtRun(id);
    if (check && slot == JIT_CTX_PROG_HELPERS) {
        // the program's table: there, and holding the index (word 0's
        // low half counts the words)
        _x64_emit_alu64(st, 0x85, X64_RAX, X64_RAX);  // test rax, rax
        _x64_emit_run_fail(st, 0x75, JIT_RUN_NO_HELPER);  // jnz: a table
        _x64_emit_bytes2(st, 0x81, 0x38);  // cmp dword [rax], index
        _x64_emit_u32(st, index);
        _x64_emit_run_fail(st, 0x77, JIT_RUN_NO_HELPER);  // ja: count > index
    }
    _x64_emit_load64(st, X64_RAX, X64_RAX, (int32_t)(index * 8u));
    if (check) {
        _x64_emit_alu64(st, 0x85, X64_RAX, X64_RAX);  // test rax, rax
        _x64_emit_run_fail(st, 0x75, JIT_RUN_NO_HELPER);  // jnz: an entry
    }
    _x64_emit_bytes2(st, 0xFF, 0xD0);  // call rax
}

int _x64_vimbo_jit_process_call(const jit_prog *prog, jit_state *st, const bpf_insn *insn)
{
    uint32_t site = st->offset;
    _x64_emit_alu64(st, 0x89, X64_R9, X64_RCX);  // mov rcx, r9: R4
    if (insn->src_reg == BPF_PSEUDO_CALL) {
        // BPF-to-BPF call; the rel32 is written by _x64_fix_bpf_call.
        if (_x64_ctx_arg(st))
            _x64_emit_load64(st, X64_RBP, X64_R9, 0);  // mov r9, [rbp+0]
        _x64_emit_byte(st, 0xE8);
        uint32_t at = X64_CALL_REL32_AT + (_x64_ctx_arg(st) ? X64_CALL_CTX_LOAD : 0);
        if (int r = JIT_CheckField(st, site, at, "a call between functions"))
            return r;
        _x64_emit_u32(st, 0);
        return 0;
    }
    uint32_t id = (uint32_t)insn->imm;
    uint64_t addr;
    int mode = JIT_ResolveHelper(prog, st, id, &addr);
    if (mode < 0)
        return mode;
    if (mode == 0) {
        _x64_emit_mov_imm64(st, X64_RAX, addr);
        _x64_emit_bytes2(st, 0xFF, 0xD0);  // call rax
    } else {
        _x64_emit_call_helper_table(st, id);
    }
    if (id == prog->unwind_helper_id) {
        _x64_emit_cmp_imm64(st, X64_RAX, 0);  // cmp rax, 0
        _x64_emit_jcc(st, X64_JE, JIT_EXIT_TARGET);
    }
    return 0;
}

/* ---- multiply, divide, modulo ----
 *
 * Through rax (dividend, product), rdx (remainder) and rcx (operand); rax
 * and rdx are saved around the sequence unless they are the destination.
 * A zero divisor is turned into 1 for the div and the result replaced
 * afterwards: 0 for divide, the dividend for modulo.
 */

// The /ext of F7 for mul (4) and div (6, also for modulo); -1 for any
// other operation.
static int _x64_muldiv_ext(int op)
{
    switch (op) {
    case BPF_MUL: return 4;  // mul
    case BPF_DIV: case BPF_MOD: return 6;  // div
    default: return -1;
    }
}

int _x64_emit_muldivmod(jit_state *st, uint8_t opcode, int s, int d, int32_t imm)
{
    int op = BPF_OPF(opcode);
    int extn = _x64_muldiv_ext(op);
    if (extn < 0 || (BPF_CLASS(opcode) != BPF_CLS_ALU && BPF_CLASS(opcode) != BPF_CLS_ALU64))
        return -1;
    bool is64 = BPF_CLASS(opcode) == BPF_CLS_ALU64;
    bool kform = !BPF_SRCF(opcode);

    if (kform && imm == 0) {
        if (op != BPF_MOD)
            _x64_emit_alu32(st, 0x31, d, d);     // xor d32, d32
        else
            _x64_emit_alu(st, is64, 0x89, d, d); // mov d, d (32: clears the top)
        return 0;
    }
    if (d != X64_RAX)
        _x64_emit_byte(st, 0x50);  // push rax
    if (d != X64_RDX)
        _x64_emit_byte(st, 0x52);  // push rdx
    if (kform) {
        _x64_emit_group_imm32(st, true, 0xC7, 0, X64_RCX, imm);  // mov rcx, imm
    } else {
        _x64_emit_alu64_rcx(st, 0x89, s);  // mov rcx, s
    }
    _x64_emit_alu64(st, 0x89, d, X64_RAX);  // mov rax, d
    if (op != BPF_MUL) {
        _x64_emit_alu(st, is64, 0x85, X64_RCX, X64_RCX);  // test rcx, rcx
        if (op == BPF_MOD)
            _x64_emit_byte(st, 0x50);  // push rax: the dividend
        _x64_emit_byte(st, 0x9C);      // pushfq
        _x64_emit_group_imm32(st, true, 0xC7, 0, X64_RDX, 1);  // mov rdx, 1
        _x64_emit_rex(st, 1, 0, 0, 0);
        _x64_emit_bytes3(st, 0x0F, 0x44, 0xCA);  // cmove rcx, rdx
        _x64_emit_alu32(st, 0x31, X64_RDX, X64_RDX);  // xor edx, edx
    }
    _x64_emit_group(st, is64, 0xF7, extn, X64_RCX);  // mul/div rcx
    if (op == BPF_DIV) {
        _x64_emit_byte(st, 0x9D);  // popfq
        _x64_emit_group_imm32(st, true, 0xC7, 0, X64_RCX, 0);  // mov rcx, 0
        _x64_emit_rex(st, 1, 0, 0, 0);
        _x64_emit_bytes3(st, 0x0F, 0x44, 0xC1);  // cmove rax, rcx
    } else if (op == BPF_MOD) {
        _x64_emit_byte(st, 0x9D);  // popfq
        _x64_emit_byte(st, 0x59);  // pop rcx: the dividend
        if (is64)
            _x64_emit_rex(st, 1, 0, 0, 0);
        _x64_emit_bytes3(st, 0x0F, 0x44, 0xD1);  // cmove rdx, rcx
    }
    if (d != X64_RDX) {
        if (op == BPF_MOD)
            _x64_emit_alu64(st, 0x89, X64_RDX, d);  // mov d, rdx
        _x64_emit_byte(st, 0x5A);  // pop rdx
    }
    if (d != X64_RAX) {
        if (op != BPF_MOD)
            _x64_emit_alu64(st, 0x89, X64_RAX, d);  // mov d, rax
        _x64_emit_byte(st, 0x58);  // pop rax
    }
    return 0;
}

/* ---- atomics ---- */

// BPF atomic operation codes (the instruction's imm).

// lock op [d + off], s.
static void _x64_emit_lock_op(jit_state *st, bool is64, const uint8_t *op, uint32_t oplen, int s, int d, int32_t off)
{
    _x64_emit_byte(st, 0xF0);
    _x64_emit_rex_w(st, is64, s, d);
    emit_bytes(st, op, oplen);
    _x64_emit_modrm_disp_lock(st, s, d, off);
}

// Fetching or/and/xor: a compare-exchange loop. r10 keeps R0 (rax is the
// loop's comparand), r11 builds the new value; b and v stand in for d and s
// where those are rax.
static void _x64_emit_fetch_loop(jit_state *st, bool is64, uint8_t alu_op, int s, int d, int32_t off)
{
    int b = d == X64_RAX ? X64_R10 : d;
    int v = s == X64_RAX ? X64_R10 : s;
    _x64_emit_alu64(st, 0x89, X64_RAX, X64_R10);  // mov r10, rax
    uint32_t loop = st->offset;
    if (is64) {
        _x64_emit_load64(st, b, X64_RAX, off);  // mov rax, [b + off]
    } else {
        _x64_emit_rex32(st, X64_RAX, b);
        _x64_emit_byte(st, 0x8B);  // mov eax, [b + off]
        _x64_emit_modrm_disp(st, X64_RAX, b, off);
    }
    _x64_emit_alu64(st, 0x89, X64_RAX, X64_R11);  // mov r11, rax
    _x64_emit_alu64(st, alu_op, v, X64_R11);      // r11 = r11 op v
    static const uint8_t cmpxchg[2] = {0x0F, 0xB1};
    _x64_emit_byte(st, 0xF0);
    _x64_emit_rex(st, is64, 1, 0, _x64_ext(b));
    emit_bytes(st, cmpxchg, 2);
    _x64_emit_modrm_disp_lock(st, X64_R11, b, off);  // lock cmpxchg [b+off], r11
    _x64_emit_bytes2(st, 0x75, (uint8_t)(int8_t)-(int32_t)(st->offset + 2 - loop));  // jne loop
    _x64_emit_alu64(st, 0x89, X64_RAX, v);   // mov v, rax: the old value
    _x64_emit_alu64(st, 0x89, X64_R10, X64_RAX);  // mov rax, r10
}

int _x64_emit_atomic(jit_state *st, bool is64, int s, int d, const bpf_insn *insn)
{
    static const uint8_t op_add[] = {0x01}, op_or[] = {0x09}, op_and[] = {0x21}, op_xor[] = {0x31};
    static const uint8_t op_xadd[] = {0x0F, 0xC1}, op_xchg[] = {0x87}, op_cmpxchg[] = {0x0F, 0xB1};
    int32_t off = insn->off;
    switch (insn->imm) {
    case BPF_A_ADD:
        _x64_emit_lock_op(st, is64, op_add, 1, s, d, off);
        return 0;
    case BPF_A_OR:
        _x64_emit_lock_op(st, is64, op_or, 1, s, d, off);
        return 0;
    case BPF_A_AND:
        _x64_emit_lock_op(st, is64, op_and, 1, s, d, off);
        return 0;
    case BPF_A_XOR:
        _x64_emit_lock_op(st, is64, op_xor, 1, s, d, off);
        return 0;
    case BPF_A_ADD | BPF_A_FETCH:
        _x64_emit_lock_op(st, is64, op_xadd, 2, s, d, off);
        return 0;
    case BPF_A_XCHG:
        _x64_emit_lock_op(st, is64, op_xchg, 1, s, d, off);
        return 0;
    case BPF_A_CMPXCHG:
        _x64_emit_lock_op(st, is64, op_cmpxchg, 2, s, d, off);
        // A 32-bit cmpxchg that succeeds leaves rax alone; R0 must hold the
        // zero-extended old value either way.
        if (!is64)
            _x64_emit_alu32(st, 0x89, X64_RAX, X64_RAX);  // mov eax, eax
        return 0;
    case BPF_A_OR | BPF_A_FETCH:
        _x64_emit_fetch_loop(st, is64, 0x09, s, d, off);
        return 0;
    case BPF_A_AND | BPF_A_FETCH:
        _x64_emit_fetch_loop(st, is64, 0x21, s, d, off);
        return 0;
    case BPF_A_XOR | BPF_A_FETCH:
        _x64_emit_fetch_loop(st, is64, 0x31, s, d, off);
        return 0;
    default:
        return -1;
    }
}

/* ---- translation ---- */

int _x64_alu_imm_ext(uint8_t op)
{
    switch (op) {
    case BPF_ADD: return 0;  // add
    case BPF_OR: return 1;   // or
    case BPF_AND: return 4;  // and
    case BPF_SUB: return 5;  // sub
    case BPF_XOR: return 6;  // xor
    default: return -1;
    }
}

int _x64_shift_ext(uint8_t op)
{
    switch (op) {
    case BPF_LSH: return 4;   // shl
    case BPF_RSH: return 5;   // shr
    case BPF_ARSH: return 7;  // sar
    default: return -1;
    }
}

int _x64_jump_condition(uint8_t op)
{
    switch (op) {
    case BPF_JEQ: return X64_JE;
    case BPF_JGT: return X64_JA;
    case BPF_JGE: return X64_JAE;
    case BPF_JSET: return X64_JNE;  // after test
    case BPF_JNE: return X64_JNE;
    case BPF_JSGT: return X64_JG;
    case BPF_JSGE: return X64_JGE;
    case BPF_JLT: return X64_JB;
    case BPF_JLE: return X64_JBE;
    case BPF_JSLT: return X64_JL;
    case BPF_JSLE: return X64_JLE;
    default: return -1;
    }
}

// Translates prog into st: prologue, every slot (pc_locs set at its start),
// exit sequence. 0, or the negative code of the report: -1 for an
// instruction this back end does not translate, -13 or -8 for a bad
// register, jump target or table index, the call sequence's own code (-7
// for an unusable helper mode).
static int translate(const jit_prog *prog, const jit_args *args, jit_state *st)
{
    const uint32_t n = prog->num_insts;
    const uint32_t stack = args->stack_size;
    _x64_emit_prologue(st, stack);

    for (uint32_t i = 0; i < n;) {
        const bpf_insn *in = &prog->insts[i];
        const uint8_t code = in->code;
        st->pc_locs[i] = st->offset;

        if (int r = JIT_BeginInsn(st, prog->insts, i))
            return r;
        const int d = map_register(in->dst_reg);
        const int s = map_register(in->src_reg);
        const int32_t imm = in->imm;
        const int32_t off = in->off;
        const uint8_t cls = BPF_CLASS(code);
        const bool is64 = cls == BPF_CLS_ALU64 || cls == BPF_CLS_JMP;
        uint32_t target = 0;

        // (The offset field of arithmetic, which selects signed division and
        // modulo and the sign-extending moves, is refused by JIT_BeginInsn.)

        switch (code) {
        // d op= imm
        case BPF_OP_ADD32_K: case BPF_OP_ADD64_K:
        case BPF_OP_SUB32_K: case BPF_OP_SUB64_K:
        case BPF_OP_OR32_K: case BPF_OP_OR64_K:
        case BPF_OP_AND32_K: case BPF_OP_AND64_K:
        case BPF_OP_XOR32_K: case BPF_OP_XOR64_K:
        {
            int extn = _x64_alu_imm_ext(BPF_OPF(code));
            if (extn < 0)
                return JIT_ReportUnknown(st, i, code);
            _x64_emit_group_imm32(st, is64, 0x81, extn, d, imm);
            break;
        }
        // d op= s
        case BPF_OP_ADD32_X: case BPF_OP_ADD64_X: _x64_emit_alu(st, is64, 0x01, s, d); break;
        case BPF_OP_SUB32_X: case BPF_OP_SUB64_X: _x64_emit_alu(st, is64, 0x29, s, d); break;
        case BPF_OP_OR32_X: case BPF_OP_OR64_X: _x64_emit_alu(st, is64, 0x09, s, d); break;
        case BPF_OP_AND32_X: case BPF_OP_AND64_X: _x64_emit_alu(st, is64, 0x21, s, d); break;
        case BPF_OP_XOR32_X: case BPF_OP_XOR64_X: _x64_emit_alu(st, is64, 0x31, s, d); break;
        case BPF_OP_MOV32_X: case BPF_OP_MOV64_X: _x64_emit_alu(st, is64, 0x89, s, d); break;
        // d = imm (32: zero-extended, 64: sign-extended)
        case BPF_OP_MOV32_K: case BPF_OP_MOV64_K:
            _x64_emit_group_imm32(st, is64, 0xC7, 0, d, imm);
            break;
        // d <<= imm, d >>= imm (logical, arithmetic); the processor masks
        case BPF_OP_LSH32_K: case BPF_OP_LSH64_K:
        case BPF_OP_RSH32_K: case BPF_OP_RSH64_K:
        case BPF_OP_ARSH32_K: case BPF_OP_ARSH64_K: {
            int extn = _x64_shift_ext(BPF_OPF(code));
            if (extn < 0)
                return JIT_ReportUnknown(st, i, code);
            _x64_emit_group(st, is64, 0xC1, extn, d);
            _x64_emit_byte(st, (uint8_t)imm);
            break;
        }
        // d <<= s, d >>= s: the count goes through rcx
        case BPF_OP_LSH32_X: case BPF_OP_LSH64_X:
        case BPF_OP_RSH32_X: case BPF_OP_RSH64_X:
        case BPF_OP_ARSH32_X: case BPF_OP_ARSH64_X: {
            int extn = _x64_shift_ext(BPF_OPF(code));
            if (extn < 0)
                return JIT_ReportUnknown(st, i, code);
            _x64_emit_alu64_rcx(st, 0x89, s);  // mov rcx, s
            _x64_emit_group(st, is64, 0xD3, extn, d);
            break;
        }
        // d = -d
        case BPF_OP_NEG32: case BPF_OP_NEG64:
            _x64_emit_group(st, is64, 0xF7, 3, d);
            break;
        // d *= , /= , %= (unsigned)
        case BPF_OP_MUL32_K: case BPF_OP_MUL64_K: case BPF_OP_MUL32_X: case BPF_OP_MUL64_X:
        case BPF_OP_DIV32_K: case BPF_OP_DIV64_K: case BPF_OP_DIV32_X: case BPF_OP_DIV64_X:
        case BPF_OP_MOD32_K: case BPF_OP_MOD64_K: case BPF_OP_MOD32_X: case BPF_OP_MOD64_X:
            if (_x64_emit_muldivmod(st, code, s, d, imm) < 0)
                return JIT_ReportUnknown(st, i, code);
            break;
        // d = to little-endian (imm bits): a zero extension on this processor
        case BPF_OP_LE:
            if (imm == 16)
                _x64_emit_group_imm32(st, false, 0x81, 4, d, 0xFFFF);  // and d32, ffff
            else if (imm == 32)
                _x64_emit_alu32(st, 0x89, d, d);  // mov d32, d32
            else if (imm != 64)  // 64: nothing to do
                return JIT_ReportUnknown(st, i, code);
            break;
        // d = to big-endian (imm bits)
        case BPF_OP_BE:
            if (imm == 16) {
                _x64_emit_byte(st, 0x66);
                _x64_emit_group(st, false, 0xC1, 0, d);  // rol d16, 8
                _x64_emit_byte(st, 8);
                _x64_emit_group_imm32(st, false, 0x81, 4, d, 0xFFFF);
            } else if (imm == 32 || imm == 64) {
                _x64_emit_rex_w(st, imm == 64, 0, d);
                _x64_emit_bytes2(st, 0x0F, (uint8_t)(0xC8 + _x64_low(d)));  // bswap d
            } else {
                return JIT_ReportUnknown(st, i, code);
            }
            break;

        // d = *(size *)(s + off)
        case BPF_OP_LDXW: _x64_emit_load_zx(st, 2, d, s, off); break;
        case BPF_OP_LDXH: _x64_emit_load_zx(st, 1, d, s, off); break;
        case BPF_OP_LDXB: _x64_emit_load_zx(st, 0, d, s, off); break;
        case BPF_OP_LDXDW: _x64_emit_load64(st, s, d, off); break;
        // *(size *)(d + off) = imm
        case BPF_OP_STW: _x64_emit_store_imm(st, 2, d, off, imm); break;
        case BPF_OP_STH: _x64_emit_store_imm(st, 1, d, off, imm); break;
        case BPF_OP_STB: _x64_emit_store_imm(st, 0, d, off, imm); break;
        case BPF_OP_STDW: _x64_emit_store_imm(st, 3, d, off, imm); break;
        // *(size *)(d + off) = s
        case BPF_OP_STXW: _x64_emit_store(st, 2, s, d, off); break;
        case BPF_OP_STXH: _x64_emit_store(st, 1, s, d, off); break;
        case BPF_OP_STXB: _x64_emit_store(st, 0, s, d, off); break;
        case BPF_OP_STXDW: _x64_emit_store(st, 3, s, d, off); break;
        // atomic operation on *(size *)(d + off), selected by imm
        case BPF_OP_ATOMIC_W: case BPF_OP_ATOMIC_DW:
            if (_x64_emit_atomic(st, code == BPF_OP_ATOMIC_DW, s, d, in) < 0)
                return JIT_ReportUnknown(st, i, code);
            break;
        // d = 64-bit immediate (two slots)
        case BPF_OP_LD_IMM64:
            if (int r = _x64_emit_ld_imm64(st, d, in))
                return r;
            break;

        // goto target
        case BPF_OP_JA:
            if (int r = JIT_JumpTarget(st, in->off, &target))
                return r;
            _x64_emit_jmp(st, target);
            break;
        // if (d cond imm) goto target
        case BPF_OP_JEQ_K: case BPF_OP_JGT_K: case BPF_OP_JGE_K: case BPF_OP_JSET_K: case BPF_OP_JNE_K:
        case BPF_OP_JSGT_K:
        case BPF_OP_JSGE_K: case BPF_OP_JLT_K: case BPF_OP_JLE_K: case BPF_OP_JSLT_K: case BPF_OP_JSLE_K:
        case BPF_OP_JEQ32_K: case BPF_OP_JGT32_K: case BPF_OP_JGE32_K: case BPF_OP_JSET32_K:
        case BPF_OP_JNE32_K: case BPF_OP_JSGT32_K:
        case BPF_OP_JSGE32_K: case BPF_OP_JLT32_K: case BPF_OP_JLE32_K: case BPF_OP_JSLT32_K:
        case BPF_OP_JSLE32_K: {
            if (int r = JIT_JumpTarget(st, in->off, &target))
                return r;
            int cond = _x64_jump_condition(BPF_OPF(code));
            if (cond < 0)
                return JIT_ReportUnknown(st, i, code);
            if (BPF_OPF(code) == BPF_JSET)
                _x64_emit_group_imm32(st, is64, 0xF7, 0, d, imm);  // test d, imm
            else if (is64)
                _x64_emit_cmp_imm64(st, d, imm);
            else
                _x64_emit_cmp_imm32(st, d, imm);
            _x64_emit_jcc(st, (uint8_t)cond, target);
            break;
        }
        // if (d cond s) goto target
        case BPF_OP_JEQ_X: case BPF_OP_JGT_X: case BPF_OP_JGE_X: case BPF_OP_JSET_X: case BPF_OP_JNE_X:
        case BPF_OP_JSGT_X:
        case BPF_OP_JSGE_X: case BPF_OP_JLT_X: case BPF_OP_JLE_X: case BPF_OP_JSLT_X: case BPF_OP_JSLE_X:
        case BPF_OP_JEQ32_X: case BPF_OP_JGT32_X: case BPF_OP_JGE32_X: case BPF_OP_JSET32_X:
        case BPF_OP_JNE32_X: case BPF_OP_JSGT32_X:
        case BPF_OP_JSGE32_X: case BPF_OP_JLT32_X: case BPF_OP_JLE32_X: case BPF_OP_JSLT32_X:
        case BPF_OP_JSLE32_X: {
            if (int r = JIT_JumpTarget(st, in->off, &target))
                return r;
            int cond = _x64_jump_condition(BPF_OPF(code));
            if (cond < 0)
                return JIT_ReportUnknown(st, i, code);
            _x64_emit_alu(st, is64, BPF_OPF(code) == BPF_JSET ? 0x85 : 0x39, s, d);
            _x64_emit_jcc(st, (uint8_t)cond, target);
            break;
        }
        // call helper or BPF function
        case BPF_OP_CALL:
            if (int r = _x64_vimbo_jit_process_call(prog, st, in))
                return r;
            break;
        // call through a register
        case BPF_OP_CALLX:
            if (int r = _x64_emit_callx(st, in))
                return r;
            break;
        // return R0
        case BPF_OP_EXIT:
            if (i + 1 < n)
                _x64_emit_jmp(st, JIT_EXIT_TARGET);
            break;
        default:
            return JIT_ReportUnknown(st, i, code);  // no translation here
        }
        i += code == BPF_OP_LD_IMM64 ? 2 : 1;
    }

    st->exit_loc = st->offset;
    _x64_emit_epilogue(st, stack);
    return 0;
}

/* ---- operation-table slots ---- */

int _x64_jit_func(jit_prog *prog, jit_args *args)
{
    static const jit_backend be = {ZQ_MOD, translate, _x64_patch_jumps, 0};
    return _vimbo_jit_common_do(prog, args, &be);
}

// Writes at field the rel32 that reaches target from the end of the field
// (the end of the instruction).
static int _x64_put_rel32(uint8_t *field, const uint8_t *target)
{
    int64_t rel = (int64_t)(target - (field + 4));  // both inside the image
    if (!_x64_fits_s32(rel))
        return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, "Call distance out of range");
    int32_t v = (int32_t)rel;
    memcpy(field, &v, 4);
    return 0;
}

int _x64_fix_bpf_call(const jit_params *params, uint8_t *site, uint8_t *target)
{
    uint32_t at = X64_CALL_REL32_AT + ((params->flags & JIT_F_CTX_ARG) ? X64_CALL_CTX_LOAD : 0);
    return _x64_put_rel32(site + at, target);
}

int _x64_fix_callx(const jit_params *params, uint8_t *site, uint32_t image_size)
{
    memcpy(site + X64_CALLX_SIZE_AT, &image_size, 4);
    return 0;
}

int _x64_fix_func_addr(const jit_params *params, uint8_t *site, uint8_t *target)
{
    return _x64_put_rel32(site + X64_LEA_DISP32_AT, target);
}

extern const jit_arch_row jit_row_x86_64 = {
    _x64_jit_func,
    nullptr,
    _x64_fix_bpf_call,
    _x64_fix_callx,
    _x64_fix_func_addr,
};
