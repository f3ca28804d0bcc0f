#include "elf/vimbo_insn.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_insn";

static uint32_t _vimbo_insn_count(int32_t len)
{
    return len < (int32_t)sizeof(bpf_insn) ? 0 : (uint32_t)len / sizeof(bpf_insn);
}

// Hands every slot that match() accepts to fn; ends at the first negative
// result.
template <typename Match>
static int _vimbo_insn_walk(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user, Match match)
{
    uint32_t n = _vimbo_insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        if (!match(VIMBO_INSN_Get(insns, i)))
            continue;
        int32_t r = fn(insns, i, user);
        if (r < 0)
            return r;
    }
    return 0;
}

int VIMBO_INSN_WalkAnyCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return _vimbo_insn_walk(insns, len, fn, user,
                            [](const bpf_insn &in) { return in.code == BPF_OP_CALL || in.code == BPF_OP_CALLX; });
}

int VIMBO_INSN_WalkBpfCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return _vimbo_insn_walk(insns, len, fn, user,
                            [](const bpf_insn &in) { return in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL; });
}

int VIMBO_INSN_WalkHelperCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return _vimbo_insn_walk(insns, len, fn, user,
                            [](const bpf_insn &in) { return in.code == BPF_OP_CALL && in.src_reg != BPF_PSEUDO_CALL; });
}

int VIMBO_INSN_WalkCallx(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return _vimbo_insn_walk(insns, len, fn, user, [](const bpf_insn &in) { return in.code == BPF_OP_CALLX; });
}

int VIMBO_INSN_WalkLdImm64(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    uint32_t n = _vimbo_insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        if (VIMBO_INSN_Get(insns, i).code != BPF_OP_LD_IMM64)
            continue;
        int32_t r = fn(insns, i, user);
        if (r < 0)
            return r;
        i++;  // the second slot of the load
    }
    return 0;
}

int VIMBO_INSN_GetCallsCount(const bpf_insn *insns, int32_t len)
{
    uint32_t n = _vimbo_insn_count(len);
    int count = 0;
    for (uint32_t i = 0; i < n; i++)
        if (VIMBO_INSN_Get(insns, i).code == BPF_OP_CALL)
            count++;
    return count;
}

int VIMBO_INSN_GetCallsInfo(const bpf_insn *insns, int32_t len, insn_call_info *info, int32_t cap)
{
    uint32_t n = _vimbo_insn_count(len);
    int32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        if (in.code != BPF_OP_CALL)
            continue;
        if (count >= cap)
            return ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, nullptr);
        if (in.src_reg == BPF_PSEUDO_CALL)
            info[count].word |= 1;
        info[count].word = (info[count].word & 1) | (i << 1);
        info[count].imm = in.imm;
        count++;
    }
    return count;
}

int VIMBO_INSN_FixupExtCalls(bpf_insn *insns, int32_t len, insn_id_fn fn, void *user)
{
    uint32_t n = _vimbo_insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        if (in.code != BPF_OP_CALL || in.src_reg == BPF_PSEUDO_CALL)
            continue;
        int32_t id = fn(in.imm, user);
        if (id == 0) {
            ZQ_Warn("Not support func id %d", in.imm);
            return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
        }
        in.imm = id;
        VIMBO_INSN_Put(insns, i, in);
    }
    return 0;
}

// Candidates are taken in 64 bits: the negation of an imm or off of the most
// negative value must not overflow.
static void _vimbo_insn_raise_depth(int64_t &depth, int64_t cand)
{
    if (cand > depth)
        depth = cand;
}

// Whether an instruction of the arithmetic classes reads its destination
// (every operation but the move does).
static bool _vimbo_insn_alu_reads_dst(uint8_t code)
{
    return BPF_OPF(code) != BPF_MOV;
}

static bool _vimbo_insn_is_alu(uint8_t cls)
{
    return cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64;
}

// The slot a jump at k lands on, or -1 for no jump (calls and exits are of
// the jump classes too). The 32-bit unconditional form takes its distance
// from imm.
static int64_t _vimbo_insn_jump_target(bpf_insn in, uint32_t k)
{
    uint8_t cls = BPF_CLASS(in.code), op = BPF_OPF(in.code);
    if ((cls != BPF_CLS_JMP && cls != BPF_CLS_JMP32) || op == BPF_CALLF || op == BPF_EXITF)
        return -1;
    return (int64_t)k + 1 + (in.code == BPF_OP_JA32 ? (int64_t)in.imm : (int64_t)in.off);
}

// Whether slot t is the add or subtract of a pair rX = r10; rX +/-= imm.
static bool _vimbo_insn_is_pair_adjust(const bpf_insn *insns, uint32_t n, int64_t t)
{
    if (t < 1 || t >= (int64_t)n)
        return false;
    bpf_insn mov = VIMBO_INSN_Get(insns, (uint32_t)t - 1), adj = VIMBO_INSN_Get(insns, (uint32_t)t);
    return mov.code == BPF_OP_MOV64_X && mov.src_reg == BPF_REG_FP &&
           (adj.code == BPF_OP_ADD64_K || adj.code == BPF_OP_SUB64_K) && adj.dst_reg == mov.dst_reg;
}

// Whether the copy of r10 that slot k moves into reg (one of R1 to R5) may
// still be there at a call of another function of the program, which could
// then reach this stack through it. Followed along the code that runs next,
// up to a write of reg, a helper call (after which R1 to R5 hold nothing) or
// an exit; a jump on the way counts as reaching a call. Each scan ends at the
// next write of reg, so all of them together look at each slot at most five
// times.
static bool _vimbo_insn_copy_reaches_call(const bpf_insn *insns, uint32_t end, uint32_t k, uint8_t reg)
{
    for (uint32_t i = k + 1; i < end; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        uint8_t cls = BPF_CLASS(in.code);
        if (in.code == BPF_OP_CALLX || (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL))
            return true;
        if (in.code == BPF_OP_CALL || in.code == BPF_OP_EXIT)
            return false;
        if (cls == BPF_CLS_JMP || cls == BPF_CLS_JMP32)
            return true;
        if (in.code == BPF_OP_LD_IMM64) {
            if (in.dst_reg == reg)
                return false;
            i++;
            continue;
        }
        if (in.dst_reg == reg &&
            (cls == BPF_CLS_LDX || (_vimbo_insn_is_alu(cls) && !_vimbo_insn_alu_reads_dst(in.code))))
            return false;  // a new value (a move of another copy starts a scan of its own)
    }
    return false;
}

// What the stack analysis notes of an instruction, by opcode: the register
// masks an instruction adds to, the register it accesses memory through,
// and the few opcodes that need a closer look.
enum : uint8_t {
    INSN_F_TAKEN = 0x01,    // arithmetic with a source register (not the 64-bit move)
    INSN_F_WRITTEN = 0x02,  // arithmetic: writes its destination
    INSN_F_CHANGED = 0x04,  // arithmetic that reads its destination
    INSN_F_STORED = 0x08,   // a store of its source register to memory
    INSN_F_ACC_DST = 0x10,  // a memory access through its destination
    INSN_F_ACC_SRC = 0x20,  // a memory access through its source
    INSN_F_SPECIAL = 0x40,  // the 64-bit move, jumps, the loads of class LD
};

constexpr uint8_t insn_flags(uint32_t code)
{
    uint32_t cls = code & 7, op = code & 0xF0, mode = code & 0xE0;
    if (code == BPF_OP_MOV64_X)
        return INSN_F_SPECIAL;
    switch (cls) {
    case BPF_CLS_ALU: case BPF_CLS_ALU64:
        return (uint8_t)(((code & BPF_X) ? INSN_F_TAKEN : 0) | INSN_F_WRITTEN | (op != BPF_MOV ? INSN_F_CHANGED : 0));
    case BPF_CLS_JMP: case BPF_CLS_JMP32:
        return op == BPF_CALLF || op == BPF_EXITF ? 0 : INSN_F_SPECIAL;
    case BPF_CLS_ST: return INSN_F_ACC_DST;
    case BPF_CLS_STX:
        return (uint8_t)(INSN_F_ACC_DST | (mode == BPF_MODE_MEM || mode == BPF_MODE_ATOMIC ? INSN_F_STORED : 0));
    case BPF_CLS_LDX: return INSN_F_ACC_SRC;
    default: return INSN_F_SPECIAL;  // class LD
    }
}

// The four register masks of the analysis in one word, 16 bits each:
// taken (bits 0-15), written (16-31), changed (32-47), stored (48-63).
#define INSN_LANE(i) (0xFFFFull << (16 * (i)))

// The lanes of an opcode that take its source register's bit and those that
// take its destination's.
constexpr uint64_t insn_src_lanes(uint8_t f)
{
    return ((f & INSN_F_TAKEN) ? INSN_LANE(0) : 0) | ((f & INSN_F_STORED) ? INSN_LANE(3) : 0);
}

constexpr uint64_t insn_dst_lanes(uint8_t f)
{
    return ((f & INSN_F_WRITTEN) ? INSN_LANE(1) : 0) | ((f & INSN_F_CHANGED) ? INSN_LANE(2) : 0);
}

// The common case of the walk as two look-ups. Opcodes fall into a few
// kinds by the lanes they mark (none; a move or other arithmetic with an
// immediate or a register; a store of a register), and for each kind and
// each register byte (destination in the low four bits, source in the high
// four, as in the instruction) the marks it adds are in one word. The
// entry of an opcode keeps the flags the walk tests (special, accesses)
// with its kind in the low three bits.
#define INSN_KINDS 8
#define INSN_E_KIND 0x07
struct insn_flag_table {
    uint8_t entry[256];
    uint64_t marks[INSN_KINDS][256];
    constexpr insn_flag_table() : entry(), marks()
    {
        uint64_t src_of[INSN_KINDS] = {}, dst_of[INSN_KINDS] = {};
        uint32_t kinds = 1;  // kind 0 marks nothing
        for (uint32_t c = 0; c < 256; c++) {
            uint8_t f = insn_flags(c);
            uint64_t sl = insn_src_lanes(f), dl = insn_dst_lanes(f);
            uint32_t k = 0;
            if (sl | dl) {
                for (k = 1; k < kinds && (src_of[k] != sl || dst_of[k] != dl); k++) {
                }
                if (k == kinds) {
                    src_of[k] = sl;
                    dst_of[k] = dl;
                    kinds++;
                }
            }
            entry[c] = (uint8_t)((f & (INSN_F_SPECIAL | INSN_F_ACC_DST | INSN_F_ACC_SRC)) | k);
        }
        const uint64_t every_lane = 0x0001000100010001ull;
        for (uint32_t k = 0; k < kinds; k++)
            for (uint32_t regs = 0; regs < 256; regs++)
                marks[k][regs] = (every_lane << (regs >> 4) & src_of[k]) | (every_lane << (regs & 15) & dst_of[k]);
    }
};
static constexpr insn_flag_table insn_flag_of;
static_assert((INSN_F_SPECIAL | INSN_F_ACC_DST | INSN_F_ACC_SRC) & INSN_E_KIND ? false : true,
              "the kind fits below the flags");

// The opcode, the register byte (destination in the low four bits, source
// in the high four) and the offset of slot k, read as one word.
static inline void _vimbo_insn_fields(const bpf_insn *insns, uint32_t k, uint8_t *code, uint8_t *regs, int16_t *off)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t x;
        memcpy(&x, (const uint8_t *)insns + (size_t)k * sizeof(bpf_insn), sizeof x);
        *code = (uint8_t)x;
        *regs = (uint8_t)(x >> 8);
        *off = (int16_t)(uint16_t)(x >> 16);
    } else {
        bpf_insn in = VIMBO_INSN_Get(insns, k);
        *code = in.code;
        *regs = (uint8_t)(in.dst_reg | in.src_reg << 4);
        *off = in.off;
    }
}

// The analysis of code that copies r10 nowhere (no 64-bit move from r10 in
// any slot the full walk looks at, the second slots of 64-bit loads
// included): with no copies, only the slots that name r10 can add to the
// result, and a jump can never land on the add of a pair. So this walk looks
// closer only at those slots and gives what the full walk gives. False, at
// the first move from r10, when the code has copies (the full walk is then
// needed); *depth is set only on true.
static bool _vimbo_insn_stack_size_without_copies(const bpf_insn *insns, uint32_t end, uint32_t *out)
{
    int64_t depth = 0, acc_fp = INT64_MIN;
    uint64_t marks = 0;
    bool lost = false;
    for (uint32_t k = 0; k < end; k++) {
        uint8_t code, regs;
        int16_t off;
        _vimbo_insn_fields(insns, k, &code, &regs, &off);
        uint32_t x = regs ^ 0xAAu;  // a nibble of 0: that register is r10
        if ((x & 0x0F) && (x & 0xF0) && code != BPF_OP_LD_IMM64)
            continue;
        uint8_t f = insn_flag_of.entry[code];
        if (!(f & INSN_F_SPECIAL)) {
            marks |= insn_flag_of.marks[f & INSN_E_KIND][regs];
            if (f & (INSN_F_ACC_DST | INSN_F_ACC_SRC)) {
                uint32_t r = (f & INSN_F_ACC_DST) ? regs & 15u : (uint32_t)regs >> 4;
                int64_t a = -(int64_t)off;
                if (r == BPF_REG_FP && a > acc_fp)
                    acc_fp = a;
            }
            continue;
        }
        if (code == BPF_OP_MOV64_X) {
            if ((regs >> 4) == BPF_REG_FP)
                return false;  // a copy
            lost = true;       // r10 written
        } else if (code == BPF_OP_LD_IMM64) {
            if (++k < end) {
                _vimbo_insn_fields(insns, k, &code, &regs, &off);
                if (code == BPF_OP_MOV64_X && (regs >> 4) == BPF_REG_FP)
                    return false;
            }
        } else if (BPF_CLASS(code) == BPF_CLS_LD) {
            if ((regs >> 4) == BPF_REG_FP)
                _vimbo_insn_raise_depth(depth, -(int64_t)off);
        }
        // (a jump: without pairs it cannot land on one's add)
    }
    if (acc_fp != INT64_MIN)
        _vimbo_insn_raise_depth(depth, acc_fp);
    const uint16_t fp = 1u << BPF_REG_FP;
    uint16_t taken = (uint16_t)marks, written = (uint16_t)(marks >> 16), stored = (uint16_t)(marks >> 48);
    if (((taken | stored) & fp) || (written & fp))
        lost = true;
    if (lost)
        _vimbo_insn_raise_depth(depth, INSN_FULL_STACK);
    *out = (uint32_t)depth;
    return true;
}

// The stack analysis in one walk. What it finds about a register before
// the walk has seen every copy of r10 is kept per register and settled at
// the end, once the copies are known: the deepest access through it, and
// whether it was taken into arithmetic, changed, stored or moved into an
// argument register. (Copies are flow-insensitive: a register that is a copy
// anywhere counts as one everywhere.)
uint32_t VIMBO_INSN_GetStackSize(const bpf_insn *insns, int32_t len)
{
    uint32_t n = _vimbo_insn_count(len);
    int64_t depth = 0;
    // Registers that receive a copy of r10, and for each the deepest
    // distance below r10 it is given (0 for a plain copy).
    bool copy[16] = {};
    int64_t below[16] = {};
    // Set when r10 or a copy of it is used in a way this scan cannot follow
    // (arithmetic on the copy later on, the pointer stored to memory): such a
    // function gets the full frame.
    bool lost = false;
    // A move from r10 in the last slot ends the scan there.
    uint32_t end = n;
    if (n) {
        bpf_insn last = VIMBO_INSN_Get(insns, n - 1);
        if (last.code == BPF_OP_MOV64_X && last.src_reg == BPF_REG_FP)
            end = n - 1;
    }
    uint32_t quick;
    if (_vimbo_insn_stack_size_without_copies(insns, end, &quick))
        return quick;
    uint16_t moves[16] = {};  // rY = rX (64 bits, neither r10): bit Y of moves[X]
    // Per register: taken into arithmetic as a source, written by
    // arithmetic, changed by arithmetic that reads it, stored to memory,
    // moved into R1 to R5 (from a register other than r10).
    // (taken, written, changed and stored as the lanes of one word)
    uint64_t marks = 0;
    uint16_t to_arg = 0;
    // Per register, the deepest -off of an access through it.
    int64_t acc[16];
    for (int64_t &a : acc)
        a = INT64_MIN;
    // The copies: rX = r10, and directly after it rX += imm or rX -= imm;
    // moves between registers (64 bits, neither register r10). Every slot
    // up to the end counts here, also one the access part below skips.
    auto note_move = [&](const bpf_insn &in, uint32_t k) {
        if (in.src_reg != BPF_REG_FP) {
            if (in.dst_reg != BPF_REG_FP)
                moves[in.src_reg] |= (uint16_t)(1u << in.dst_reg);
            return;
        }
        int64_t c = 0;
        bpf_insn next = VIMBO_INSN_Get(insns, k + 1);
        if (next.code == BPF_OP_ADD64_K && next.dst_reg == in.dst_reg)
            c = -(int64_t)next.imm;
        else if (next.code == BPF_OP_SUB64_K && next.dst_reg == in.dst_reg)
            c = (int64_t)next.imm;
        if (in.dst_reg == BPF_REG_FP) {
            lost = true;
            return;
        }
        if (!copy[in.dst_reg] || c > below[in.dst_reg])
            below[in.dst_reg] = c;
        copy[in.dst_reg] = true;
        _vimbo_insn_raise_depth(depth, c);
    };
    for (uint32_t k = 0; k < end; k++) {
        uint8_t code, regs;
        int16_t off;
        _vimbo_insn_fields(insns, k, &code, &regs, &off);
        uint8_t f = insn_flag_of.entry[code];
        if (!(f & INSN_F_SPECIAL)) {
            // The common case without a branch on what it finds: r10 and
            // the copies are told apart at the end.
            marks |= insn_flag_of.marks[f & INSN_E_KIND][regs];
            if (f & (INSN_F_ACC_DST | INSN_F_ACC_SRC)) {
                uint32_t r = (f & INSN_F_ACC_DST) ? regs & 15u : (uint32_t)regs >> 4;
                int64_t a = -(int64_t)off;
                acc[r] = a > acc[r] ? a : acc[r];
            }
            continue;
        }
        bpf_insn in = VIMBO_INSN_Get(insns, k);
        if (in.code == BPF_OP_MOV64_X) {
            note_move(in, k);
            // A callee may reach the caller's stack through its arguments
            // anywhere below where they point (a member's address turned
            // back into its structure's). A program the kernel accepts never
            // uses more than the full frame along a chain of calls, so that
            // covers every callee.
            if (in.dst_reg >= 1 && in.dst_reg <= 5) {
                if (in.src_reg != BPF_REG_FP)
                    to_arg |= (uint16_t)(1u << in.src_reg);
                else if (!lost && _vimbo_insn_copy_reaches_call(insns, end, k, in.dst_reg))
                    lost = true;
            }
            if (in.src_reg == BPF_REG_FP) {
                bpf_insn next = VIMBO_INSN_Get(insns, k + 1);
                if ((next.code == BPF_OP_ADD64_K || next.code == BPF_OP_SUB64_K) && next.dst_reg == in.dst_reg)
                    k++;  // the pair's add, no move
            } else {
                marks |= (uint64_t)(1u << in.dst_reg) << 16;  // written
            }
        } else if (in.code == BPF_OP_LD_IMM64) {
            // its second slot holds no instruction (but a move there still
            // counts for the copies)
            if (++k < end) {
                bpf_insn hi = VIMBO_INSN_Get(insns, k);
                if (hi.code == BPF_OP_MOV64_X)
                    note_move(hi, k);
            }
        } else if (BPF_CLASS(in.code) == BPF_CLS_LD) {
            if (in.src_reg == BPF_REG_FP)
                _vimbo_insn_raise_depth(depth, -(int64_t)in.off);
        } else if (_vimbo_insn_is_pair_adjust(insns, n, _vimbo_insn_jump_target(in, k))) {
            lost = true;  // the add runs again: the copy moves on each time
        }
    }
    // Copies of copies, over the moves between registers, until no register
    // is added or goes deeper.
    for (bool more = true; more;) {
        more = false;
        for (uint32_t x = 0; x < 16; x++) {
            if (!copy[x])
                continue;
            for (uint32_t y = 0; y < 16; y++) {
                if (!(moves[x] >> y & 1) || (copy[y] && below[x] <= below[y]))
                    continue;
                copy[y] = true;
                below[y] = below[x];
                more = true;
            }
        }
    }
    // The accesses through r10 and its copies; r10 taken into arithmetic,
    // written or stored, a copy taken into arithmetic, changed later on or
    // stored.
    const uint16_t fp = 1u << BPF_REG_FP;
    if (acc[BPF_REG_FP] != INT64_MIN)
        _vimbo_insn_raise_depth(depth, acc[BPF_REG_FP]);
    uint16_t copies = 0;
    for (uint32_t r = 0; r < 16; r++) {
        if (!copy[r])
            continue;
        copies |= (uint16_t)(1u << r);
        if (acc[r] != INT64_MIN)
            _vimbo_insn_raise_depth(depth, below[r] + acc[r]);
    }
    uint16_t taken = (uint16_t)marks, written = (uint16_t)(marks >> 16), changed = (uint16_t)(marks >> 32),
             stored = (uint16_t)(marks >> 48);
    if (((taken | stored) & (copies | fp)) || (written & fp) || (changed & copies))
        lost = true;
    if (!lost && (to_arg & copies)) {
        // A copy of a copy moved into R1 to R5: the same scan as for r10's
        // own copies, on the slots the walk above looked at.
        for (uint32_t k = 0; k < end && !lost; k++) {
            bpf_insn in = VIMBO_INSN_Get(insns, k);
            if (in.code == BPF_OP_MOV64_X && in.src_reg == BPF_REG_FP) {
                bpf_insn next = VIMBO_INSN_Get(insns, k + 1);
                if ((next.code == BPF_OP_ADD64_K || next.code == BPF_OP_SUB64_K) && next.dst_reg == in.dst_reg)
                    k++;
                continue;
            }
            if (in.code == BPF_OP_LD_IMM64) {
                k++;
                continue;
            }
            if (in.code == BPF_OP_MOV64_X && in.dst_reg >= 1 && in.dst_reg <= 5 && copy[in.src_reg] &&
                _vimbo_insn_copy_reaches_call(insns, end, k, in.dst_reg))
                lost = true;
        }
    }
    if (lost)
        _vimbo_insn_raise_depth(depth, INSN_FULL_STACK);
    return (uint32_t)depth;
}

uint32_t VIMBO_INSN_GetStackSizeToExit(const bpf_insn *insns, int32_t len)
{
    uint32_t n = _vimbo_insn_count(len);
    int64_t depth = 0;
    for (uint32_t k = 0; k < n; k++) {
        bpf_insn in = VIMBO_INSN_Get(insns, k);
        if (in.code == BPF_OP_EXIT)
            break;
        if (BPF_CLASS(in.code) <= BPF_CLS_STX && in.dst_reg == BPF_REG_FP)  // a load or store
            _vimbo_insn_raise_depth(depth, -(int64_t)in.off);
    }
    return (uint32_t)depth;
}

int VIMBO_INSN_ShowPcAccessGlobal(const bpf_insn *insns, int32_t len)
{
    char msg[256];
    uint32_t n = _vimbo_insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        uint8_t cls = BPF_CLASS(in.code), mode = BPF_MODE(in.code);
        bool bad = false;
        if (cls == BPF_CLS_LDX) {
            // loads: plain memory form only
            bad = mode != BPF_MODE_MEM || in.imm != 0;
        } else if (cls == BPF_CLS_STX) {
            // stores: plain memory form, or any atomic operation
            bad = !(mode == BPF_MODE_MEM && in.imm == 0) && mode != BPF_MODE_ATOMIC;
        } else if (in.code == BPF_OP_LD_IMM64) {
            // 64-bit load: a well-formed second slot; maps use only its first imm
            bpf_insn hi = {};
            if (i + 1 < n)
                hi = VIMBO_INSN_Get(insns, i + 1);
            if (i + 1 >= n || hi.code != 0 || hi.dst_reg != 0 || hi.src_reg != 0 || hi.off != 0) {
                snprintf(msg, sizeof msg, "pc=%d, opcode=0x%x", (int)i, BPF_OP_LD_IMM64);
                return ZQ_ERR(ZQ_ERR_FAIL, msg);
            }
            if (in.src_reg == BPF_LD_SRC_MAP && hi.imm != 0) {
                snprintf(msg, sizeof msg, "pc=%d, opcode=0x%x, insn[1].imm=%u", (int)i, BPF_OP_LD_IMM64,
                         (unsigned)hi.imm);
                return ZQ_ERR(ZQ_ERR_FAIL, msg);
            }
            if (in.src_reg == BPF_LD_SRC_DATA)
                printf("insn %d access map id %d off %d \n", (int)i, in.imm, hi.imm);
            i++;
        }
        if (bad) {
            snprintf(msg, sizeof msg, "pc=%d, opcode=0x%x, imm=%u", (int)i, in.code, (unsigned)in.imm);
            return ZQ_ERR(ZQ_ERR_FAIL, msg);
        }
    }
    return 0;
}

void VIMBO_INSN_RebaseImms(bpf_insn *insns, int32_t len, int32_t delta)
{
    uint32_t n = _vimbo_insn_count(len);
    int32_t below = delta >> 3;
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        if (in.code == BPF_OP_LD_IMM64 && in.src_reg == BPF_LD_SRC_FUNC) {
            in.imm = (int32_t)((uint32_t)in.imm + (uint32_t)delta);
        } else if (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL && (int64_t)i < below) {
            in.imm = (int32_t)((uint32_t)in.imm + n);
        } else {
            continue;
        }
        VIMBO_INSN_Put(insns, i, in);
    }
}

int VIMBO_INSN_CheckLdImm64(const bpf_insn *insns, int32_t len)
{
    char msg[256];
    uint32_t n = _vimbo_insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        if (VIMBO_INSN_Get(insns, i).code != BPF_OP_LD_IMM64)
            continue;
        if (i + 1 >= n) {
            snprintf(msg, sizeof msg, "64-bit load without its second slot at PC %u", i);
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
        }
        bpf_insn hi = VIMBO_INSN_Get(insns, i + 1);
        if (hi.code != 0 || hi.dst_reg != 0 || hi.src_reg != 0 || hi.off != 0) {
            snprintf(msg, sizeof msg,
                     "Second slot of the 64-bit load at PC %u is not empty: opcode 0x%02x, registers r%u, r%u, "
                     "offset %d",
                     i, hi.code, hi.dst_reg, hi.src_reg, hi.off);
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
        }
        i++;
    }
    return 0;
}
