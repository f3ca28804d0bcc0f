// The instruction names of the ELF library against the kernel's own header,
// included first, as a unit that also speaks to the kernel does: both must
// compile together, and every opcode named here must be the one the kernel
// composes from its fields.
#include <linux/bpf.h>

#include "elf/vimbo_insn.h"

#include <gtest/gtest.h>

#include <cstring>

// An opcode of ours and the kernel's composition of it.
struct kernel_op {
    const char *name;
    // Opcode value as the library's vimbo_insn.h names it.
    int ours;
    // The same opcode built from the kernel's own class, operation, source, mode and size macros;
    // a mismatch in any row fails with that row's name.
    int kernel;
};

// Compares each row's two values and names the row on failure; n is an element count, so callers
// pass the array's sizeof divided by the size of one row.
static void expect_ops(const kernel_op *rows, size_t n)
{
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(rows[i].ours, rows[i].kernel) << rows[i].name;
}

TEST(InsnKernel, ArithmeticOpcodes)
{
    // Each operation in its four forms: 64 and 32 bits, immediate and register.
    const struct {
        const char *name;
        // k64 and x64 hold the library's 64-bit immediate and register opcodes, k32 and x32 the
        // 32-bit ones, and op the kernel's operation bits that all four share.
        int k64, x64, k32, x32, op;
    } alu[] = {
        {"add", BPF_OP_ADD64_K, BPF_OP_ADD64_X, BPF_OP_ADD32_K, BPF_OP_ADD32_X, BPF_ADD},
        {"sub", BPF_OP_SUB64_K, BPF_OP_SUB64_X, BPF_OP_SUB32_K, BPF_OP_SUB32_X, BPF_SUB},
        {"mul", BPF_OP_MUL64_K, BPF_OP_MUL64_X, BPF_OP_MUL32_K, BPF_OP_MUL32_X, BPF_MUL},
        {"div", BPF_OP_DIV64_K, BPF_OP_DIV64_X, BPF_OP_DIV32_K, BPF_OP_DIV32_X, BPF_DIV},
        {"or", BPF_OP_OR64_K, BPF_OP_OR64_X, BPF_OP_OR32_K, BPF_OP_OR32_X, BPF_OR},
        {"and", BPF_OP_AND64_K, BPF_OP_AND64_X, BPF_OP_AND32_K, BPF_OP_AND32_X, BPF_AND},
        {"lsh", BPF_OP_LSH64_K, BPF_OP_LSH64_X, BPF_OP_LSH32_K, BPF_OP_LSH32_X, BPF_LSH},
        {"rsh", BPF_OP_RSH64_K, BPF_OP_RSH64_X, BPF_OP_RSH32_K, BPF_OP_RSH32_X, BPF_RSH},
        {"mod", BPF_OP_MOD64_K, BPF_OP_MOD64_X, BPF_OP_MOD32_K, BPF_OP_MOD32_X, BPF_MOD},
        {"xor", BPF_OP_XOR64_K, BPF_OP_XOR64_X, BPF_OP_XOR32_K, BPF_OP_XOR32_X, BPF_XOR},
        {"mov", BPF_OP_MOV64_K, BPF_OP_MOV64_X, BPF_OP_MOV32_K, BPF_OP_MOV32_X, BPF_MOV},
        {"arsh", BPF_OP_ARSH64_K, BPF_OP_ARSH64_X, BPF_OP_ARSH32_K, BPF_OP_ARSH32_X, BPF_ARSH},
    };
    for (const auto &a : alu) {
        // SCOPED_TRACE attaches the operation name to every failure in the four checks below,
        // which carry no message of their own.
        SCOPED_TRACE(a.name);
        // The kernel opcode is the OR of class, operation and source fields, so one op value per
        // row yields all four forms, e.g. add as BPF_ALU64 | BPF_ADD | BPF_K.
        EXPECT_EQ(a.k64, BPF_ALU64 | a.op | BPF_K);
        EXPECT_EQ(a.x64, BPF_ALU64 | a.op | BPF_X);
        EXPECT_EQ(a.k32, BPF_ALU | a.op | BPF_K);
        EXPECT_EQ(a.x32, BPF_ALU | a.op | BPF_X);
    }
    // Forms outside the four-way pattern: negation takes no source, and the byte-order conversions
    // use BPF_END with BPF_TO_LE or BPF_TO_BE in the source bit; bswap is the 64-bit class with
    // the little-endian bit.
    const kernel_op ops[] = {
        {"neg64", BPF_OP_NEG64, BPF_ALU64 | BPF_NEG},
        {"neg32", BPF_OP_NEG32, BPF_ALU | BPF_NEG},
        {"le", BPF_OP_LE, BPF_ALU | BPF_END | BPF_TO_LE},
        {"be", BPF_OP_BE, BPF_ALU | BPF_END | BPF_TO_BE},
        {"bswap", BPF_OP_BSWAP, BPF_ALU64 | BPF_END | BPF_TO_LE},
    };
    expect_ops(ops, sizeof ops / sizeof ops[0]);
}

TEST(InsnKernel, JumpOpcodes)
{
    const struct {
        const char *name;
        // As in the arithmetic table, but k and x use the 64-bit jump class BPF_JMP and k32 and
        // x32 the BPF_JMP32 class.
        int k, x, k32, x32, op;
    } jmp[] = {
        {"jeq", BPF_OP_JEQ_K, BPF_OP_JEQ_X, BPF_OP_JEQ32_K, BPF_OP_JEQ32_X, BPF_JEQ},
        {"jgt", BPF_OP_JGT_K, BPF_OP_JGT_X, BPF_OP_JGT32_K, BPF_OP_JGT32_X, BPF_JGT},
        {"jge", BPF_OP_JGE_K, BPF_OP_JGE_X, BPF_OP_JGE32_K, BPF_OP_JGE32_X, BPF_JGE},
        {"jset", BPF_OP_JSET_K, BPF_OP_JSET_X, BPF_OP_JSET32_K, BPF_OP_JSET32_X, BPF_JSET},
        {"jne", BPF_OP_JNE_K, BPF_OP_JNE_X, BPF_OP_JNE32_K, BPF_OP_JNE32_X, BPF_JNE},
        {"jsgt", BPF_OP_JSGT_K, BPF_OP_JSGT_X, BPF_OP_JSGT32_K, BPF_OP_JSGT32_X, BPF_JSGT},
        {"jsge", BPF_OP_JSGE_K, BPF_OP_JSGE_X, BPF_OP_JSGE32_K, BPF_OP_JSGE32_X, BPF_JSGE},
        {"jlt", BPF_OP_JLT_K, BPF_OP_JLT_X, BPF_OP_JLT32_K, BPF_OP_JLT32_X, BPF_JLT},
        {"jle", BPF_OP_JLE_K, BPF_OP_JLE_X, BPF_OP_JLE32_K, BPF_OP_JLE32_X, BPF_JLE},
        {"jslt", BPF_OP_JSLT_K, BPF_OP_JSLT_X, BPF_OP_JSLT32_K, BPF_OP_JSLT32_X, BPF_JSLT},
        {"jsle", BPF_OP_JSLE_K, BPF_OP_JSLE_X, BPF_OP_JSLE32_K, BPF_OP_JSLE32_X, BPF_JSLE},
    };
    for (const auto &j : jmp) {
        SCOPED_TRACE(j.name);
        EXPECT_EQ(j.k, BPF_JMP | j.op | BPF_K);
        EXPECT_EQ(j.x, BPF_JMP | j.op | BPF_X);
        EXPECT_EQ(j.k32, BPF_JMP32 | j.op | BPF_K);
        EXPECT_EQ(j.x32, BPF_JMP32 | j.op | BPF_X);
    }
    // Jumps without a compare; callx is a call with the register source bit set. The two field
    // rows check the library's bare operation values, with no class, against the kernel's.
    const kernel_op ops[] = {
        {"ja", BPF_OP_JA, BPF_JMP | BPF_JA},
        {"ja32", BPF_OP_JA32, BPF_JMP32 | BPF_JA},
        {"call", BPF_OP_CALL, BPF_JMP | BPF_CALL},
        {"callx", BPF_OP_CALLX, BPF_JMP | BPF_CALL | BPF_X},
        {"exit", BPF_OP_EXIT, BPF_JMP | BPF_EXIT},
        {"call field", BPF_CALLF, BPF_CALL},
        {"exit field", BPF_EXITF, BPF_EXIT},
    };
    expect_ops(ops, sizeof ops / sizeof ops[0]);
}

TEST(InsnKernel, LoadAndStoreOpcodes)
{
    // Each size in the plain memory forms.
    const struct {
        const char *name;
        // ldx, st and stx are load into a register, store of an immediate and store of a register,
        // all in memory mode; size is the kernel's width field.
        int ldx, st, stx, size;
    } mem[] = {
        {"w", BPF_OP_LDXW, BPF_OP_STW, BPF_OP_STXW, BPF_W},
        {"h", BPF_OP_LDXH, BPF_OP_STH, BPF_OP_STXH, BPF_H},
        {"b", BPF_OP_LDXB, BPF_OP_STB, BPF_OP_STXB, BPF_B},
        {"dw", BPF_OP_LDXDW, BPF_OP_STDW, BPF_OP_STXDW, BPF_DW},
    };
    for (const auto &m : mem) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.ldx, BPF_LDX | BPF_MEM | m.size);
        EXPECT_EQ(m.st, BPF_ST | BPF_MEM | m.size);
        EXPECT_EQ(m.stx, BPF_STX | BPF_MEM | m.size);
    }
    // The other modes: the 64-bit immediate load uses the double-word size, packet loads are
    // absolute or indirect, and atomics are store-register opcodes in atomic mode.
    const kernel_op ops[] = {
        {"ld_imm64", BPF_OP_LD_IMM64, BPF_LD | BPF_IMM | BPF_DW},
        {"ld_abs_w", BPF_OP_LD_ABS_W, BPF_LD | BPF_ABS | BPF_W},
        {"ld_abs_h", BPF_OP_LD_ABS_H, BPF_LD | BPF_ABS | BPF_H},
        {"ld_abs_b", BPF_OP_LD_ABS_B, BPF_LD | BPF_ABS | BPF_B},
        {"ld_ind_w", BPF_OP_LD_IND_W, BPF_LD | BPF_IND | BPF_W},
        {"ld_ind_h", BPF_OP_LD_IND_H, BPF_LD | BPF_IND | BPF_H},
        {"ld_ind_b", BPF_OP_LD_IND_B, BPF_LD | BPF_IND | BPF_B},
        {"atomic_w", BPF_OP_ATOMIC_W, BPF_STX | BPF_ATOMIC | BPF_W},
        {"atomic_dw", BPF_OP_ATOMIC_DW, BPF_STX | BPF_ATOMIC | BPF_DW},
    };
    expect_ops(ops, sizeof ops / sizeof ops[0]);
}

TEST(InsnKernel, FieldValues)
{
    // Single fields rather than whole opcodes: classes, modes, atomic operation codes, the source
    // values a call or a 64-bit load carries in its source register, and the frame-pointer
    // register number; the pseudo-call source is compared with the literal 1.
    const kernel_op fields[] = {
        {"class ld", BPF_CLS_LD, BPF_LD},
        {"class ldx", BPF_CLS_LDX, BPF_LDX},
        {"class st", BPF_CLS_ST, BPF_ST},
        {"class stx", BPF_CLS_STX, BPF_STX},
        {"class alu", BPF_CLS_ALU, BPF_ALU},
        {"class jmp", BPF_CLS_JMP, BPF_JMP},
        {"class jmp32", BPF_CLS_JMP32, BPF_JMP32},
        {"class alu64", BPF_CLS_ALU64, BPF_ALU64},
        {"mode imm", BPF_MODE_IMM, BPF_IMM},
        {"mode abs", BPF_MODE_ABS, BPF_ABS},
        {"mode ind", BPF_MODE_IND, BPF_IND},
        {"mode mem", BPF_MODE_MEM, BPF_MEM},
        {"mode atomic", BPF_MODE_ATOMIC, BPF_ATOMIC},
        {"atomic add", BPF_A_ADD, BPF_ADD},
        {"atomic or", BPF_A_OR, BPF_OR},
        {"atomic and", BPF_A_AND, BPF_AND},
        {"atomic xor", BPF_A_XOR, BPF_XOR},
        {"atomic fetch", BPF_A_FETCH, BPF_FETCH},
        {"atomic xchg", BPF_A_XCHG, BPF_XCHG},
        {"atomic cmpxchg", BPF_A_CMPXCHG, BPF_CMPXCHG},
        {"call of a function", BPF_PSEUDO_CALL, 1},
        {"load of a map", BPF_LD_SRC_MAP, BPF_PSEUDO_MAP_FD},
        {"load of global data", BPF_LD_SRC_DATA, BPF_PSEUDO_MAP_VALUE},
        {"frame pointer", BPF_REG_FP, BPF_REG_10},
    };
    expect_ops(fields, sizeof fields / sizeof fields[0]);
    // The field extractors agree on every opcode byte.
    for (int c = 0; c < 256; c++) {
        // All 256 opcode bytes are tried, so the library's extractors must match the kernel's
        // BPF_OP and BPF_SRC bit for bit, not only on the opcodes named above.
        EXPECT_EQ(BPF_OPF(c), BPF_OP(c)) << c;
        EXPECT_EQ(BPF_SRCF(c), BPF_SRC(c)) << c;
    }
}

TEST(InsnKernel, InstructionRecord)
{
    // The kernel's record, filled by our builder, holds the fields where the
    // kernel reads them.
    bpf_insn in = VIMBO_INSN_Make(BPF_OP_STXDW, 10, 1, -8, 0x12345678);
    // The builder makes a double-word store of r1 to r10 - 8 with imm 0x12345678; memcpy reads the
    // bytes as laid out in memory, independent of how the record's fields are declared.
    uint8_t raw[8];
    memcpy(raw, &in, sizeof raw);
    // Expected on a little-endian host: byte 0 is the opcode; byte 1 is 0x1a, dst 10 in the low
    // nibble and src 1 in the high one; bytes 2 and 3 are off -8 as 0xf8 0xff; bytes 4 to 7 are
    // imm 0x12345678, low byte first.
    const uint8_t want[8] = {BPF_STX | BPF_MEM | BPF_DW, 0x1a, 0xf8, 0xff, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(memcmp(raw, want, sizeof want), 0);
}
