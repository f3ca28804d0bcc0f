#include "elf/vimbo_insn.h"

#include <cstdio>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_insn";

// Instruction class (opcode & 7) and memory mode (opcode & 0xe0).
enum { CLS_LD = 0, CLS_LDX = 1, CLS_ST = 2, CLS_STX = 3 };
enum { MODE_MEM = 0x60, MODE_ATOMIC = 0xc0 };

static uint32_t insn_count(int32_t len)
{
    return len < (int32_t)sizeof(bpf_insn) ? 0 : (uint32_t)len / sizeof(bpf_insn);
}

// Hands every slot that match() accepts to fn; ends at the first negative
// result.
template <typename Match>
static int walk(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user, Match match)
{
    uint32_t n = insn_count(len);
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
    return walk(insns, len, fn, user, [](const bpf_insn &in) { return (in.code & 0xf7) == BPF_OP_CALL; });
}

int VIMBO_INSN_WalkBpfCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return walk(insns, len, fn, user,
                [](const bpf_insn &in) { return in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL; });
}

int VIMBO_INSN_WalkHelperCalls(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return walk(insns, len, fn, user,
                [](const bpf_insn &in) { return in.code == BPF_OP_CALL && in.src_reg != BPF_PSEUDO_CALL; });
}

int VIMBO_INSN_WalkCallx(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    return walk(insns, len, fn, user, [](const bpf_insn &in) { return in.code == BPF_OP_CALLX; });
}

int VIMBO_INSN_WalkLdImm64(const bpf_insn *insns, int32_t len, insn_walk_fn fn, void *user)
{
    uint32_t n = insn_count(len);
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
    uint32_t n = insn_count(len);
    int count = 0;
    for (uint32_t i = 0; i < n; i++)
        if (VIMBO_INSN_Get(insns, i).code == BPF_OP_CALL)
            count++;
    return count;
}

int VIMBO_INSN_GetCallsInfo(const bpf_insn *insns, int32_t len, insn_call_info *info, int32_t cap)
{
    uint32_t n = insn_count(len);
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
    uint32_t n = insn_count(len);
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
static void raise_depth(int64_t &depth, int64_t cand)
{
    if (cand > depth)
        depth = cand;
}

uint32_t VIMBO_INSN_GetStackSize(const bpf_insn *insns, int32_t len)
{
    uint32_t n = insn_count(len);
    int64_t depth = 0;
    for (uint32_t k = 0; k < n; k++) {
        bpf_insn in = VIMBO_INSN_Get(insns, k);
        uint8_t cls = in.code & 7;
        if (in.code == BPF_OP_MOV64_X && in.src_reg == BPF_REG_FP) {
            // rX = r10 followed directly by rX += imm or rX -= imm.
            if (k + 1 == n)
                break;
            bpf_insn next = VIMBO_INSN_Get(insns, k + 1);
            if (next.code == BPF_OP_ADD64_K && next.dst_reg == in.dst_reg)
                raise_depth(depth, -(int64_t)next.imm);
            else if (next.code == BPF_OP_SUB64_K && next.dst_reg == in.dst_reg)
                raise_depth(depth, (int64_t)next.imm);
        } else if ((cls == CLS_ST || cls == CLS_STX) && in.dst_reg == BPF_REG_FP) {
            raise_depth(depth, -(int64_t)in.off);
        } else if ((cls == CLS_LD || cls == CLS_LDX) && in.src_reg == BPF_REG_FP) {
            raise_depth(depth, -(int64_t)in.off);
        }
    }
    return (uint32_t)depth;
}

uint32_t VIMBO_INSN_GetStackSizeToExit(const bpf_insn *insns, int32_t len)
{
    uint32_t n = insn_count(len);
    int64_t depth = 0;
    for (uint32_t k = 0; k < n; k++) {
        bpf_insn in = VIMBO_INSN_Get(insns, k);
        if (in.code == BPF_OP_EXIT)
            break;
        if ((in.code & 4) == 0 && in.dst_reg == BPF_REG_FP)
            raise_depth(depth, -(int64_t)in.off);
    }
    return (uint32_t)depth;
}

int VIMBO_INSN_ShowPcAccessGlobal(const bpf_insn *insns, int32_t len)
{
    char msg[256];
    uint32_t n = insn_count(len);
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        uint8_t cls = in.code & 7, mode = in.code & 0xe0;
        bool bad = false;
        if (cls == CLS_LDX) {
            // loads: plain memory form only
            bad = mode != MODE_MEM || in.imm != 0;
        } else if (cls == CLS_STX) {
            // stores: plain memory form, or any atomic operation
            bad = !(mode == MODE_MEM && in.imm == 0) && mode != MODE_ATOMIC;
        } else if (in.code == BPF_OP_LD_IMM64) {
            // 64-bit load: a well-formed second slot; maps use only its first imm
            bpf_insn hi = {};
            if (i + 1 < n)
                hi = VIMBO_INSN_Get(insns, i + 1);
            if (i + 1 >= n || hi.code != 0 || hi.dst_reg != 0 || hi.src_reg != 0 || hi.off != 0) {
                snprintf(msg, sizeof msg, "pc=%d, opcode=0x%x", (int)i, BPF_OP_LD_IMM64);
                return ZQ_ERR(ZQ_ERR_FAIL, msg);
            }
            if (in.src_reg == 1 && hi.imm != 0) {
                snprintf(msg, sizeof msg, "pc=%d, opcode=0x%x, insn[1].imm=%u", (int)i, BPF_OP_LD_IMM64,
                         (unsigned)hi.imm);
                return ZQ_ERR(ZQ_ERR_FAIL, msg);
            }
            if (in.src_reg == 2)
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
    uint32_t n = insn_count(len);
    int32_t below = delta >> 3;
    for (uint32_t i = 0; i < n; i++) {
        bpf_insn in = VIMBO_INSN_Get(insns, i);
        if (in.code == BPF_OP_LD_IMM64 && in.src_reg == 4) {
            in.imm = (int32_t)((uint32_t)in.imm + (uint32_t)delta);
        } else if (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL && (int64_t)i < below) {
            in.imm = (int32_t)((uint32_t)in.imm + n);
        } else {
            continue;
        }
        VIMBO_INSN_Put(insns, i, in);
    }
}
