#include "engines/vimbo_jit_arm64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_jit_arm64_enc.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt_run.h"
#include "tests/support/zt_word.h"

// ---- instruction words, checked on every build ----

namespace {

struct emit_buf {
    uint8_t bytes[4096];
    jit_params params;
    jit_state st;
    emit_buf(uint8_t flags = BPFT_F_CTX, uint32_t base = 0)
    {
        memset(bytes, 0, sizeof(bytes));
        memset(&params, 0, sizeof(params));
        params.flags = flags;
        memset(&st, 0, sizeof(st));
        st.buf = bytes;
        st.size = sizeof(bytes);
        st.base_offset = base;
        st.params = &params;
        st.mod = "vimbo_jit_arm64";
    }
    std::vector<uint32_t> words() const
    {
        std::vector<uint32_t> w(st.offset / 4);
        memcpy(w.data(), bytes, w.size() * 4);
        return w;
    }
};

// Compiles a program with one function record and gives its words.
std::vector<uint32_t> compile_words(const std::vector<bpf_insn> &insns, uint8_t flags = BPFT_F_CTX, int *rc = nullptr,
                                    std::vector<func_rec> *recs = nullptr)
{
    jit_req out;
    std::vector<func_rec> f;
    int r = BPFT_Compile(insns, 1, flags, &out, &f);
    if (rc)
        *rc = r;
    if (recs)
        *recs = f;
    if (r != 0)
        return {};
    std::vector<uint32_t> w(out.code_len / 4);
    memcpy(w.data(), out.code, out.code_len);
    MEM_Free(out.code, "test", 0);
    return w;
}

// The words of the function body between prologue and epilogue, for a
// function with stack 0 and no context argument (prologue and epilogue 9
// words each).
std::vector<uint32_t> body_words(const std::vector<bpf_insn> &insns, uint8_t flags = BPFT_F_CTX)
{
    std::vector<uint32_t> w = compile_words(insns, flags);
    // with run checks: the entry head (SUB sp, sp, #32 first) and the
    // internal entry's count in front, the count back behind
    size_t pro = 9, epi = 9;
    if (!w.empty() && w[0] == 0xD10083FF) {
        pro += 23 + 5;
        epi += 3;
    }
    if (w.size() < pro + epi)
        return {};
    return std::vector<uint32_t>(w.begin() + (std::ptrdiff_t)pro, w.end() - (std::ptrdiff_t)epi);
}

}  // namespace

TEST(A64Emit, MoveWideSelection)
{
    struct {
        bool is64;
        uint64_t v;
        std::vector<uint32_t> words;
    } cases[] = {
        {true, 5, {0xD28000A0}},                                     // MOVZ x0, #5
        {true, (uint64_t)-3, {0x92800040}},                          // MOVN x0, #2
        {true, 0x12345678, {0xD28ACF00, 0xF2A24680}},                // MOVZ #0x5678; MOVK #0x1234, lsl 16
        {true, 0, {0xD2800000}},                                     // MOVZ x0, #0
        {true, ~0ull, {0x92800000}},                                 // MOVN x0, #0
        {false, 0xFFFFFFFD, {0x529FFFA0, 0x72BFFFE0}},               // MOVZ w0, #0xFFFD; MOVK #0xFFFF, lsl 16
        {false, 0, {0x52800000}},
        {true, 0xFFFF0000FFFF0000ull, {0xD2BFFFE0, 0xF2FFFFE0}},     // tie: MOVZ lsl 16, MOVK lsl 48
        // two 0xFFFF halfwords against one 0x0000: MOVN with ~0xABCD, then
        // MOVK 0 at halfword 1
        {true, 0xFFFFFFFF0000ABCDull, {0x928A8640, 0xF2A00000}},
        {true, 0x123456789ABCDEF0ull, {0xD29BDE00, 0xF2B35780, 0xF2CACF00, 0xF2E24680}},
    };
    for (auto &c : cases) {
        emit_buf b;
        _a64_emit_mov_imm(&b.st, c.is64, 0, c.v);
        EXPECT_EQ(b.words(), c.words) << std::hex << c.v;
    }
    emit_buf b;
    _a64_emit_mov_imm64(&b.st, 24, (uint64_t)-3);
    EXPECT_EQ(b.words(), std::vector<uint32_t>{0x92800058});
}

TEST(A64Emit, TmpImm32)
{
    struct {
        uint32_t v;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, {0x52800019}},
        {0x1A0, {0x52803419}},
        {0x50000, {0x52A000B9}},             // MOVZ w25, #5, lsl 16
        {0x12345678, {0x528ACF19, 0x72A24699}},
    };
    for (auto &c : cases) {
        emit_buf b;
        _a64_emit_mov_tmp_imm32(&b.st, c.v);
        EXPECT_EQ(b.words(), c.words) << std::hex << c.v;
    }
}

TEST(A64Emit, PrologueAndEpilogueForEveryStackSize)
{
    const std::vector<uint32_t> head = {0xD10143FF, 0xA9007BFD, 0xA90153F3, 0xA9025BF5,
                                        0xA90363F7, 0xA9046BF9, 0x910003FD, 0x910003F7};
    const std::vector<uint32_t> tail = {0xA9407BFD, 0xA94153F3, 0xA9425BF5, 0xA94363F7,
                                        0xA9446BF9, 0x910143FF, 0xD65F03C0};
    struct {
        uint32_t stack;
        uint8_t flags;
        std::vector<uint32_t> frame;  // after the register saves
        std::vector<uint32_t> unframe;
    } cases[] = {
        {0, BPFT_F_CTX, {0xD10003FF}, {0x910003FF}},
        {40, BPFT_F_CTX, {0xD100C3FF}, {0x9100C3FF}},  // rounded to 48
        {4080, BPFT_F_CTX, {0xD13FC3FF}, {0x913FC3FF}},
        {5000, BPFT_F_CTX,  // 5008 through x24 and x25
         {0xD2827218, 0x910003F9, 0xCB180339, 0x9100033F},
         {0xD2827218, 0x910003F9, 0x8B180339, 0x9100033F}},
        {16, BPFT_F_CTX_ARG, {0xD10043FF, 0xD10043FF, 0xA90017E5}, {0x910043FF, 0x910043FF}},
    };
    for (auto &c : cases) {
        emit_buf b(c.flags);
        _a64_emit_prologue(&b.st, c.stack);
        std::vector<uint32_t> want = head;
        want.insert(want.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(b.words(), want) << c.stack;

        emit_buf e(c.flags);
        e.st.stack_size = b.st.stack_size;
        e.st.offset = 8;
        _a64_emit_epilogue(&e.st);
        EXPECT_EQ(e.st.exit_loc, 8u);
        std::vector<uint32_t> ew = e.words();
        ASSERT_GE(ew.size(), 2u);
        ew.erase(ew.begin(), ew.begin() + 2);
        std::vector<uint32_t> ewant = {0x910000A0};
        ewant.insert(ewant.end(), c.unframe.begin(), c.unframe.end());
        ewant.insert(ewant.end(), tail.begin(), tail.end());
        EXPECT_EQ(ew, ewant) << c.stack;
    }
    EXPECT_EQ(A64_RestorePairWord(0), BAD_OPCODE);
    EXPECT_EQ(A64_RestorePairWord(5), BAD_OPCODE);
    EXPECT_EQ(A64_RestorePairWord(2), 0xA9425BF5u);
}

TEST(A64Emit, ContextLoad)
{
    // context argument: from the frame slot
    emit_buf a(BPFT_F_CTX_ARG);
    EXPECT_EQ(_a64_emit_load_ctx(&a.st, 5), 0);
    EXPECT_EQ(a.words(), (std::vector<uint32_t>{0x910003E5, 0xF84000A5}));
    // in front of the image: ADR to image - 8 from image offset 0x100 + 8
    emit_buf b(BPFT_F_CTX, 0x100);
    b.st.offset = 8;
    EXPECT_EQ(_a64_emit_load_ctx(&b.st, 0), 0);
    uint32_t adr = b.words()[2];
    int32_t dist = -((0x100 + 8) / 4) - 2;
    EXPECT_EQ(adr, 0x10000000u | ((uint32_t)dist & 0x7FFFF) << 5);
    EXPECT_EQ(b.words()[3], 0xF8400000u);
    // the last reachable position, and one word beyond it
    emit_buf c(BPFT_F_CTX, (1u << 20) - 8);
    EXPECT_EQ(_a64_emit_load_ctx(&c.st, 0), 0);
    EXPECT_EQ(c.words()[0], 0x10000000u | (1u << 18) << 5);  // -2^18 words: image - 8
    emit_buf d(BPFT_F_CTX, (1u << 20) - 4);
    EXPECT_NE(_a64_emit_load_ctx(&d.st, 0), 0);
    EXPECT_EQ(d.st.offset, 0u) << "nothing emitted beyond the ADR range";
}

TEST(A64Emit, CapacityRule)
{
    emit_buf b;
    b.st.size = 6;
    _a64_emit_mov_imm(&b.st, true, 0, 0x12345678);  // two words, only one fits
    EXPECT_EQ(b.st.offset, 6u);
    EXPECT_EQ(b.words()[0], 0xD28ACF00u);
    uint8_t zero[2] = {0, 0};
    EXPECT_EQ(memcmp(b.bytes + 4, zero, 2), 0) << "the word that did not fit wrote nothing";
}

// Each field an encoder takes, one past its range: the encoder gives the
// poison word, never another instruction, and the emitter refuses it and
// records the failure. Beside it the field's last value in range, which
// still encodes (the words as the assembler gives them).
TEST(A64Emit, FieldsOutOfRangeAreRefused)
{
    const uint32_t W = A64_LDST_32, X = A64_LDST_64;
    const zt_word_case cases[] = {
        {"add imm12", _a64_add_i(true, 0, 0, 4096), _a64_add_i(true, 0, 0, 4095), 0x913FFC00},    // add x0, x0, #4095
        {"cmp imm12", _a64_cmp_i(true, 1, 0xFFFFFFFF), _a64_cmp_i(true, 1, 4095), 0xF13FFC3F},    // cmp x1, #4095
        {"ldur simm9 up", _a64_ldur(0, 1, 256), _a64_ldur(0, 1, 255), 0xF84FF020},                // ldur x0, [x1, #255]
        {"ldur simm9 down", _a64_ldur(0, 1, -257), _a64_ldur(0, 1, -256), 0xF8500020},            // ldur x0, [x1, #-256]
        {"stur size bits", _a64_ldst_unscaled(W | 0x00800000, 0, 1, 0), _a64_ldst_unscaled(A64_LDST_8, 0, 1, 0),
         0x38000020},                                                                              // sturb w0, [x1]
        {"ldr size bits", _a64_ldst_reg(X | 1, 0, 1, 31), _a64_ldr_r(0, 1, 31), 0xF87F6820},      // ldr x0, [x1, xzr]
        {"stp imm7 up", _a64_stp(0, 1, A64_SP, 512), _a64_stp(0, 1, A64_SP, 504), 0xA91F87E0},    // stp x0, x1, [sp, #504]
        {"stp imm7 down", _a64_stp(0, 1, A64_SP, -520), _a64_stp(0, 1, A64_SP, -512), 0xA92007E0},
        {"ldp imm7 scale", _a64_ldp(0, 1, A64_SP, 4), _a64_ldp(0, 1, A64_SP, 8), 0xA94087E0},     // ldp x0, x1, [sp, #8]
        {"movz imm16", _a64_movz(true, 0, 0x10000, 0), _a64_movz(true, 0, 0xFFFF, 0), 0xD29FFFE0},
        {"movz hw of X", _a64_movz(true, 0, 1, 4), _a64_movz(true, 0, 1, 3), 0xD2E00020},          // movz x0, #1, lsl #48
        {"movk hw of W", _a64_movk(false, 0, 1, 2), _a64_movk(false, 0, 1, 1), 0x72A00020},        // movk w0, #1, lsl #16
        {"movn register", _a64_movn(true, 32, 0, 0), _a64_movn(true, 31, 0, 0), 0x9280001F},
        {"adr imm19 up", _a64_adr(0, 1 << 18), _a64_adr(0, (1 << 18) - 1), 0x107FFFE0},            // adr x0, . + 1048572
        {"adr imm19 down", _a64_adr(0, -(1 << 18) - 1), _a64_adr(0, -(1 << 18)), 0x10800000},     // adr x0, . - 1048576
        {"b imm26", _a64_b(1 << 25), _a64_b((1 << 25) - 1), 0x15FFFFFF},                           // b . + 134217724
        {"bl imm26", _a64_bl(-(1 << 25) - 1), _a64_bl(-(1 << 25)), 0x96000000},                    // bl . - 134217728
        {"b.cond imm19", _a64_b_cond(A64_COND_EQ, 1 << 18), _a64_b_cond(A64_COND_EQ, (1 << 18) - 1), 0x547FFFE0},
        {"b.cond condition", _a64_b_cond(16, 0), _a64_b_cond(15, 0), 0x5400000F},                  // b.nv .
        {"cbnz imm19", _a64_cbnz(true, 0, -(1 << 18) - 1), _a64_cbnz(true, 0, -(1 << 18)), 0xB5800000},
        {"add rm", _a64_add_r(true, 0, 1, 32), _a64_add_r(true, 0, 1, 31), 0x8B1F0020},            // add x0, x1, xzr
        {"mov rd", _a64_mov(true, 32, 0), _a64_mov(true, 31, 0), 0x9100001F},                      // mov sp, x0
        {"mov rn", _a64_mov(true, 0, 40), _a64_mov(true, 0, 31), 0x910003E0},                      // mov x0, sp
        {"msub ra", _a64_msub(true, 0, 1, 2, 32), _a64_msub(true, 0, 1, 2, 31), 0x9B02FC20},       // mneg x0, x1, x2
        {"tst no bits", _a64_tst_low_bits(0, 0), _a64_tst_low_bits(0, 1), 0xF240001F},             // tst x0, #1
        {"tst all bits", _a64_tst_low_bits(0, 64), _a64_tst_low_bits(0, 63), 0xF240F81F},          // tst x0, #2^63 - 1
        {"uxth rd", _a64_uxth(32, 0), _a64_uxth(31, 0), 0x53003C1F},                               // uxth wzr, w0
        {"rev rn", _a64_dp1(A64_REV64, 0, 32), _a64_dp1(A64_REV64, 0, 31), 0xDAC00FE0},            // rev x0, xzr
        {"ldxr rn", _a64_ldxr(true, 0, 32), _a64_ldxr(true, 0, A64_SP), 0xC85F7FE0},               // ldxr x0, [sp]
        {"stlxr rs", _a64_stlxr(true, 32, 0, 1), _a64_stlxr(true, 31, 0, 1), 0xC81FFC20},          // stlxr wzr, x0, [x1]
        {"blr rn", _a64_blr(32), _a64_blr(30), 0xD63F03C0},                                        // blr x30
    };
    for (auto &c : cases) {
        emit_buf b;
        zt_expect_refused_word(&b.st, c, "vimbo_jit_arm64");
    }
    // The first refusal of a function is the one kept.
    emit_buf b;
    b.st.pc = 3;
    _a64_emit(&b.st, _a64_add_i(true, 0, 0, 4096));
    b.st.pc = 4;
    _a64_emit(&b.st, _a64_b(1 << 25));
    EXPECT_STREQ(ErrCode_GetInfo(), "Instruction field out of range at PC 3 (code offset 0x0)");
}

// A refused word fails the function in the common body, whatever the
// translator returns, and its report stays the one recorded.
static int _refusing_translate(const jit_prog *, const jit_args *, jit_state *st)
{
    _a64_emit(st, _a64_add_i(true, 0, 0, 4095));
    _a64_emit(st, _a64_add_i(true, 0, 0, 4096));
    _a64_emit(st, _a64_ret());
    return 0;
}
static int _no_patch(jit_state *) { return 0; }

TEST(A64Emit, RefusedWordFailsTheFunction)
{
    const jit_backend be = {"vimbo_jit_arm64", _refusing_translate, _no_patch, 0};
    bpf_insn exit_insn;
    memset(&exit_insn, 0, sizeof(exit_insn));
    exit_insn.code = BPF_OP_EXIT;
    jit_prog prog;
    memset(&prog, 0, sizeof(prog));
    prog.insts = &exit_insn;
    prog.num_insts = 1;
    jit_params params;
    memset(&params, 0, sizeof(params));
    params.flags = BPFT_F_CTX;
    uint8_t code[64];
    jit_args args;
    memset(&args, 0, sizeof(args));
    args.params = &params;
    args.buf = code;
    args.buf_size = sizeof(code);
    ErrCode_Clear();
    EXPECT_EQ(_vimbo_jit_common_do(&prog, &args, &be), -1);
    EXPECT_EQ(args.code_size, 0u);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_OUT_OF_RANGE);
    EXPECT_STREQ(ErrCode_GetInfo(), "Instruction field out of range at PC 0 (code offset 0x4)");
}

TEST(A64Translate, WordsOfInstructions)
{
    // The context loads of the 64-bit loads stand at word 9 of the image:
    // ADR to 8 bytes in front of it is -(36 / 4) - 2 = -11 words.
    struct {
        const char *name;
        std::vector<bpf_insn> insns;  // without the final exit
        std::vector<uint32_t> words;
        uint8_t flags;
    } cases[] = {
        {"add32 k 5", {BPF_ALU32_K(BPF_ADD, 1, 5)}, {0x11001400}, BPFT_F_CTX},
        {"add32 k 5000", {BPF_ALU32_K(BPF_ADD, 1, 5000)}, {0x52827118, 0x0B180000}, BPFT_F_CTX},
        {"add64 k -3", {BPF_ALU64_K(BPF_ADD, 1, -3)}, {0x92800058, 0x8B180000}, BPFT_F_CTX},
        {"sub64 k 4095", {BPF_ALU64_K(BPF_SUB, 2, 4095)}, {0xD13FFC21}, BPFT_F_CTX},
        {"lsh64 k 5", {BPF_ALU64_K(BPF_LSH, 1, 5)}, {0xD28000B8, 0x9AD82000}, BPFT_F_CTX},
        {"mul64 x", {BPF_ALU64_X(BPF_MUL, 6, 7)}, {0x9B147E73}, BPFT_F_CTX},
        {"div32 x", {BPF_ALU32_X(BPF_DIV, 1, 2)}, {0x1AC10800}, BPFT_F_CTX},
        {"mod64 x", {BPF_ALU64_X(BPF_MOD, 1, 2)}, {0x9AC10819, 0x9B198020}, BPFT_F_CTX},
        {"neg64", {BPF_ALU64_K(BPF_NEG, 3, 0)}, {0xCB0203E2}, BPFT_F_CTX},
        {"mov64 x", {BPF_MOV64_X(0, 1)}, {0x91000005}, BPFT_F_CTX},
        {"mov32 x", {BPF_ALU32_X(BPF_MOV, 6, 1)}, {0x11000013}, BPFT_F_CTX},
        {"arsh64 x", {BPF_ALU64_X(BPF_ARSH, 1, 2)}, {0x9AC12800}, BPFT_F_CTX},
        {"xor32 x", {BPF_ALU32_X(BPF_XOR, 1, 2)}, {0x4A010000}, BPFT_F_CTX},
        {"le16", {BPF_I(BPF_OP_LE, 1, 0, 0, 16)}, {0x53003C00}, BPFT_F_CTX},
        {"le32", {BPF_I(BPF_OP_LE, 1, 0, 0, 32)}, {0x11000000}, BPFT_F_CTX},
        {"le64", {BPF_I(BPF_OP_LE, 1, 0, 0, 64)}, {}, BPFT_F_CTX},
        {"be16", {BPF_I(BPF_OP_BE, 1, 0, 0, 16)}, {0x5AC00400, 0x53003C00}, BPFT_F_CTX},
        {"be32", {BPF_I(BPF_OP_BE, 1, 0, 0, 32)}, {0x5AC00800}, BPFT_F_CTX},
        {"be64", {BPF_I(BPF_OP_BE, 1, 0, 0, 64)}, {0xDAC00C00}, BPFT_F_CTX},
        {"jeq k 7", {BPF_JMP_K(BPF_JEQ, 1, 7, 0)}, {0xF1001C1F, 0x54000020}, BPFT_F_CTX},
        {"jeq k -1", {BPF_JMP_K(BPF_JEQ, 1, -1, 0)}, {0x92800018, 0xEB18001F, 0x54000020}, BPFT_F_CTX},
        {"jeq32 k -1", {BPF_JMP32_K(BPF_JEQ, 1, -1, 0)}, {0x529FFFF8, 0x72BFFFF8, 0x6B18001F, 0x54000020}, BPFT_F_CTX},
        {"jset k 7", {BPF_JMP_K(BPF_JSET, 1, 7, 0)}, {0xD28000F8, 0xEA18001F, 0x54000021}, BPFT_F_CTX},
        {"jsgt x", {BPF_JMP_X(BPF_JSGT, 1, 2, 0)}, {0xEB01001F, 0x5400002C}, BPFT_F_CTX},
        {"jle32 x", {BPF_JMP32_X(BPF_JLE, 1, 2, 0)}, {0x6B01001F, 0x54000029}, BPFT_F_CTX},
        {"ja +0", {BPF_JA(0)}, {0x14000001}, BPFT_F_CTX},
        {"ldx w 255", {BPF_LDX(BPF_W, 1, 2, 255)}, {0xB84FF020}, BPFT_F_CTX},
        {"ldx w 256", {BPF_LDX(BPF_W, 1, 2, 256)}, {0xD2802019, 0xB8796820}, BPFT_F_CTX},
        {"ldx w -257", {BPF_LDX(BPF_W, 1, 2, -257)}, {0x92802019, 0xB8796820}, BPFT_F_CTX},
        {"ldx b -256", {BPF_LDX(BPF_B, 1, 2, -256)}, {0x38500020}, BPFT_F_CTX},
        {"stx dw -8", {BPF_STX(BPF_DW, 10, 1, -8)}, {0xF81F82E0}, BPFT_F_CTX},
        {"stx h 4096", {BPF_STX(BPF_H, 1, 2, 4096)}, {0xD2820019, 0x78396801}, BPFT_F_CTX},
        {"st dw -1", {BPF_ST(BPF_DW, 10, -8, -1)}, {0x92800018, 0xF81F82F8}, BPFT_F_CTX},
        {"st w -1", {BPF_ST(BPF_W, 1, 0, -1)}, {0x529FFFF8, 0x72BFFFF8, 0xB8000018}, BPFT_F_CTX},
        {"ld64 map", {BPF_LD64_SRC(1, 1, 3, 0)}, {0x10000000 | (0x7FFFF & (uint32_t)-11) << 5, 0xF8400000, 0xF8420000, 0xF8418000}, BPFT_F_CTX},
        {"ld64 map plain", {BPF_LD64_SRC(1, 1, 3, 0)}, {0xD2800060}, BPFT_HELPER_MODE_CTX},
        {"ld64 data 300", {BPF_LD64_SRC(1, 2, 1, 300)},
         {0x10000000 | (0x7FFFF & (uint32_t)-11) << 5, 0xF8400000, 0xF8428000, 0xF8408000, 0x9104B000}, BPFT_F_CTX},
        {"ld64 data 5000", {BPF_LD64_SRC(1, 2, 40, 5000)},
         {0x10000000 | (0x7FFFF & (uint32_t)-11) << 5, 0xF8400000, 0xF8428000, 0x52802819, 0xF8796800, 0xD2827118,
          0x8B180000},
         BPFT_F_CTX},
        {"ld64 data ctx arg", {BPF_LD64_SRC(1, 2, 0, 0)}, {0x910003E0, 0xF8400000, 0xF8428000, 0xF8400000}, BPFT_F_CTX_ARG},
        {"ld64 func addr", {BPF_LD64_SRC(3, 4, 0, 0)}, {0x10000000 | (0x7FFFF & (uint32_t)0) << 5 | 2}, BPFT_F_CTX},
        // x16 = the target, x17 = its distance from the image start (ADR),
        // compared with the image size (movz/movk, 0 until the fix-up): one
        // inside the image enters at the internal entry (+92), then blr x16
        {"callx r2", {BPF_CALLX(2)}, {0x91000030, 0x10FFFB51, 0xCB110211, 0xD2801D98, 0xF2A00018, 0xEB18023F, 0x54000042, 0x91017210, 0xD63F0200, 0x91000005}, BPFT_F_CTX},
        {"callx r0 ctx", {BPF_CALLX(0)}, {0x910000B0, 0x10FFFB11, 0xCB110211, 0xD2802018, 0xF2A00018, 0xEB18023F, 0x54000042, 0x91017210, 0x910003E5, 0xF84000A5, 0xD63F0200, 0x91000005}, BPFT_F_CTX_ARG},
    };
    for (auto &c : cases) {
        std::vector<bpf_insn> p = c.insns;
        p.push_back(BPF_EXIT());
        std::vector<uint32_t> w = compile_words(p, c.flags);
        size_t pro = (c.flags & JIT_F_CTX_ARG) ? 11 : 9, epi = (c.flags & JIT_F_CTX_ARG) ? 10 : 9;
        if (c.insns[0].code == BPF_OP_CALLX) {  // run checks: the entry head and count, the count back
            pro += 23 + 5;
            epi += 3;
        }
        ASSERT_GE(w.size(), pro + epi) << c.name;
        std::vector<uint32_t> body(w.begin() + pro, w.end() - epi);
        if (std::string(c.name) == "ld64 func addr") {
            // the ADR points back at the function's first byte
            ASSERT_EQ(body.size(), 1u);
            int32_t words = (int32_t)((body[0] >> 5) & 0x7FFFF) << 13 >> 13;
            EXPECT_EQ(words, -(int32_t)pro) << c.name;
            continue;
        }
        EXPECT_EQ(body, c.words) << c.name;
    }
}

TEST(A64Translate, CallsAndHelperTables)
{
    // every id a table holds: the program gets run checks (an entry head
    // first), and the entry is checked before the call, the program table's
    // count too; B is a branch to the failure sequence
    const uint32_t B = 0x14000000u, CBNZ_X5 = 0xB5000045u;
    auto expect_seq = [&](const uint32_t *got, const std::vector<uint32_t> &seq, const std::string &what) {
        for (size_t k = 0; k < seq.size(); k++) {
            if (seq[k] == B)
                EXPECT_EQ(got[k] & 0xFC000000u, B) << what << " word " << k;
            else
                EXPECT_EQ(got[k], seq[k]) << what << " word " << k;
        }
    };
    struct {
        uint32_t id;
        std::vector<uint32_t> seq;  // from the context's load into x5 on
    } cases[] = {
        {5, {0xF84000A5, 0xF84000A5, 0xF84280A5, CBNZ_X5, B, 0xD63F00A0, 0x91000005}},
        {32, {0xF84000A5, 0xF84000A5, 0x52802019, 0xF87968A5, CBNZ_X5, B, 0xD63F00A0, 0x91000005}},
        {1000052, {0xF84000A5, 0xF84080A5, 0x52803419, 0xF87968A5, CBNZ_X5, B, 0xD63F00A0, 0x91000005}},
        {2000001, {0xF84000A5, 0xF84100A5, 0xF84080A5, CBNZ_X5, B, 0xD63F00A0, 0x91000005}},
        {3000001, {0xF84000A5, 0xF84180A5, CBNZ_X5, B, 0xB84000B0 /* LDUR w16, [x5] */, 0x52800031 /* MOVZ w17, #1 */,
                   0x6B11021F /* CMP w16, w17 */, 0x54000048 /* B.HI +2 */, B, 0xF84080A5, CBNZ_X5, B, 0xD63F00A0,
                   0x91000005}},
    };
    for (auto &c : cases) {
        std::string what = "id " + std::to_string(c.id);
        std::vector<uint32_t> w = compile_words({BPF_CALL_HELPER(c.id), BPF_EXIT()}, BPFT_F_CTX);
        ASSERT_GT(w.size(), 40u) << what;
        EXPECT_EQ(w[0], 0xD10083FFu) << what << ": the entry head, SUB sp, sp, #32";
        EXPECT_EQ(w[4], 0x94000013u) << what << ": BL to the internal entry";
        std::vector<uint32_t> b = body_words({BPF_CALL_HELPER(c.id), BPF_EXIT()}, BPFT_F_CTX);
        ASSERT_EQ(b.size(), c.seq.size() + 1) << what;
        EXPECT_EQ(b[0] & 0x9F00001F, 0x10000005u) << what << ": ADR x5";
        expect_seq(b.data() + 1, c.seq, what);
    }
    // helper 2 with the map lookup of R1 (flags bit 4 clear), then the table
    std::vector<uint32_t> m = body_words({BPF_CALL_HELPER(2), BPF_EXIT()}, BPFT_HELPER_MODE_CTX);
    ASSERT_EQ(m.size(), 14u);
    EXPECT_EQ(m[0], 0x52800079u);  // MOVZ w25, #3
    EXPECT_EQ(m[1], 0x1AD92019u);  // LSLV w25, w0, w25
    EXPECT_EQ(m[2] & 0x9F00001F, 0x10000000u);
    EXPECT_EQ(m[3], 0xF8400000u);
    EXPECT_EQ(m[4], 0xF8420000u);
    EXPECT_EQ(m[5], 0xF8796800u);
    EXPECT_EQ(m[6] & 0x9F00001F, 0x10000005u);
    expect_seq(m.data() + 7, {0xF84000A5, 0xF84000A5, 0xF84100A5, CBNZ_X5, B, 0xD63F00A0, 0x91000005}, "helper 2");
    // with bit 4 set the lookup is left out
    EXPECT_EQ(body_words({BPF_CALL_HELPER(2), BPF_EXIT()}, BPFT_F_CTX).size(), 8u);
    // helper id 0 carries the unwind test: CMP x5, #0; B.EQ to the exit
    std::vector<uint32_t> u = body_words({BPF_CALL_HELPER(0), BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX);
    ASSERT_EQ(u.size(), 11u);
    EXPECT_EQ(u[8], 0xF10000BFu);
    EXPECT_EQ(u[9], 0x54000000u | 2u << 5) << "B.EQ over the MOV to the exit sequence";
    // with the context argument: a call between functions is ADD, LDUR, BL
    std::vector<uint32_t> w = compile_words({BPF_CALL_FUNC(1), BPF_EXIT(), BPF_MOV64_K(0, 1), BPF_EXIT()}, BPFT_F_CTX_ARG);
    ASSERT_GE(w.size(), 14u);
    EXPECT_EQ(w[11], 0x910003E5u);
    EXPECT_EQ(w[12], 0xF84000A5u);
    EXPECT_EQ(w[13] & 0xFC000000u, 0x94000000u);
    // the BL lands on the second function's first word (its prologue)
    int32_t words = (int32_t)(w[13] << 6) >> 6;
    EXPECT_EQ(13 + words, 11 + 3 + 10) << "first function: 11 prologue, 3 call words, 10 epilogue";
    EXPECT_EQ(w[13 + words], 0xD10143FFu);
}

TEST(A64Translate, HelperMode0BuildsTheAddress)
{
    std::vector<uint32_t> b = body_words({BPF_CALL_HELPER(5), BPF_EXIT()}, JIT_F_CTX_DATA);
    uint64_t addr = BPFT_HelperAddr(5, 0);
    emit_buf e;
    _a64_emit_mov_imm64(&e.st, 5, addr);
    std::vector<uint32_t> want = e.words();
    want.push_back(0xD63F00A0);
    want.push_back(0x91000005);
    EXPECT_EQ(b, want);
}

// An atomic's code in a function of one atomic and an exit (stack 0,
// prologue and epilogue 9 words each): inline its address set-up (pre
// words), TST of the address's low bits, B.NE out to the site's stub, the
// exclusive loop; behind the epilogue the stub (operands to x6, x8, w9, BL
// to the shared sequence, the old value to its register, B back behind the
// loop), then the image's shared sequence up to its RET.
struct atomic_layout {
    std::vector<uint32_t> inline_path;  // set-up and loop, without TST and B.NE
    uint32_t tst = 0;
    std::vector<uint32_t> stub;         // without its BL and B
    std::vector<uint32_t> shared;
};

static atomic_layout atomic_words(const std::vector<uint32_t> &w, size_t pre, size_t prologue = 9,
                                  size_t epilogue = 9)
{
    atomic_layout l;
    const uint32_t ret = 0xD65F03C0u;
    size_t e1 = std::find(w.begin(), w.end(), ret) - w.begin();
    if (e1 >= w.size() || e1 < prologue + epilogue + pre + 2) {
        ADD_FAILURE() << "no epilogue";
        return l;
    }
    size_t body = prologue, body_end = e1 + 1 - epilogue;  // the epilogue ends at e1
    l.tst = w[body + pre];
    uint32_t bne = w[body + pre + 1];
    EXPECT_EQ(bne & 0xFF00001Fu, 0x54000001u) << "B.NE";
    size_t stub = body + pre + 1 + ((bne >> 5) & 0x7FFFF);
    EXPECT_EQ(stub, e1 + 1) << "B.NE lands on the stub behind the epilogue";
    l.inline_path.assign(w.begin() + (long)body, w.begin() + (long)(body + pre));
    l.inline_path.insert(l.inline_path.end(), w.begin() + (long)(body + pre + 2), w.begin() + (long)body_end);
    size_t k = stub;
    while (k < w.size() && (w[k] & 0xFC000000u) != 0x94000000u)  // BL
        l.stub.push_back(w[k++]);
    if (k >= w.size()) {
        ADD_FAILURE() << "no BL in the stub";
        return l;
    }
    size_t shared = k + (size_t)(((int32_t)(w[k] << 6)) >> 6);
    k++;
    while (k < w.size() && (w[k] & 0xFC000000u) != 0x14000000u)  // B back
        l.stub.push_back(w[k++]);
    if (k >= w.size()) {
        ADD_FAILURE() << "no B in the stub";
        return l;
    }
    EXPECT_EQ(k + (size_t)(((int32_t)(w[k] << 6)) >> 6), body_end) << "B back lands behind the loop";
    EXPECT_EQ(shared, k + 1) << "the shared sequence follows the stub";
    size_t e2 = std::find(w.begin() + (long)shared, w.end(), ret) - w.begin();
    if (e2 < w.size())
        l.shared.assign(w.begin() + (long)shared, w.begin() + (long)e2 + 1);
    EXPECT_EQ(e2 + 1, w.size()) << "the shared sequence ends the image";
    return l;
}

TEST(A64Translate, AtomicSequences)
{
    // fetch-add 64 at offset 0, distinct registers: inline v = s; loop; DMB
    std::vector<uint32_t> w = compile_words({BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD | BPF_A_FETCH), BPF_EXIT()});
    atomic_layout l = atomic_words(w, 0);
    EXPECT_EQ(l.tst, 0xF240081Fu) << "TST x0, #7";
    EXPECT_EQ(l.inline_path,
              (std::vector<uint32_t>{0x91000028, 0xC85F7C01, 0x8B080027, 0xC8097C07, 0x35FFFFA9, 0xD5033BBF}));
    // the stub: address and operand to x6 and x8, op 0x80 (add, 8 bytes)
    // to w9; the old value to s
    EXPECT_EQ(l.stub, (std::vector<uint32_t>{0x91000006, 0x91000028, 0x52801009, 0x910000E1}));
    // the shared sequence: the helper's address from the context's system
    // table into x7; R1-R5, R0 and x30 kept below sp; the helper (op,
    // address, value, expected R0); the old value in x7
    ASSERT_EQ(l.shared.size(), 21u);
    EXPECT_EQ(l.shared[0] & 0x9F00001Fu, 0x10000007u) << "ADR x7 of the context slot";
    EXPECT_EQ(std::vector<uint32_t>(l.shared.begin() + 1, l.shared.end()),
              (std::vector<uint32_t>{0xF84000E7, 0xF84080E7, 0xF84500E7, 0xD10103FF, 0xA90007E0, 0xA9010FE2,
                                     0xA90217E4, 0xF80303FE, 0x910000A3, 0x91000102, 0x910000C1, 0x91000120,
                                     0xD63F00E0, 0x91000007, 0xA94007E0, 0xA9410FE2, 0xA94217E4, 0xF84303FE,
                                     0x910103FF, 0xD65F03C0}));
    // with the context argument, x7 comes from the slot at sp (the
    // caller's: BL moves no sp) before the save area moves sp
    std::vector<uint32_t> wa = compile_words({BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD | BPF_A_FETCH), BPF_EXIT()}, BPFT_F_CTX_ARG);
    atomic_layout la = atomic_words(wa, 0, 11, 10);
    ASSERT_EQ(la.shared.size(), l.shared.size());
    EXPECT_EQ(la.shared[0], 0x910003E7u) << "ADD x7, sp, #0";
    EXPECT_TRUE(std::equal(l.shared.begin() + 1, l.shared.end(), la.shared.begin() + 1));
    EXPECT_EQ(la.inline_path, l.inline_path);
    // in helper mode 0 the address is built in
    atomic_layout l0 = atomic_words(compile_words({BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD | BPF_A_FETCH), BPF_EXIT()},
                                                  JIT_F_CTX_DATA), 0);
    emit_buf e;
    _a64_emit_mov_imm64(&e.st, 7, BPFT_HelperAddr(YAV_ID_ATOMIC_OP, 0));
    std::vector<uint32_t> mov = e.words();
    ASSERT_GT(l0.shared.size(), mov.size());
    EXPECT_EQ(std::vector<uint32_t>(l0.shared.begin(), l0.shared.begin() + (long)mov.size()), mov);
    EXPECT_EQ(l0.shared[mov.size()], 0xD10103FFu) << "then the save area";
    // address and operand in one register: the address is copied to x6,
    // which the stub then passes as it is
    l = atomic_words(compile_words({BPF_ATOMIC(BPF_W, 1, 1, 0, BPF_A_XCHG), BPF_EXIT()}), 1);
    EXPECT_EQ(l.tst, 0xF24004DFu) << "TST x6, #3";
    EXPECT_EQ(l.inline_path,
              (std::vector<uint32_t>{0x91000006, 0x91000008, 0x885F7CC0, 0x8809FCC8, 0x35FFFFC9, 0xD5033BBF}));
    EXPECT_EQ(l.stub, (std::vector<uint32_t>{0x91000008, 0x52800089, 0x110000E0}))
        << "op 4, exchange of 4 bytes; MOV w0, w7: the old 32 bits to s";
    // cmpxchg 64 compares 64 bits (X-form EOR and CBNZ); 32 in W form
    l = atomic_words(compile_words({BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_CMPXCHG), BPF_EXIT()}), 0);
    EXPECT_EQ(l.inline_path, (std::vector<uint32_t>{0x910000A8, 0xC85F7C05, 0xCA0800A7, 0xB5000087, 0xC809FC01,
                                                    0x35FFFF89, 0xD5033BBF}));
    EXPECT_EQ(l.stub, (std::vector<uint32_t>{0x91000006, 0x91000028, 0x528010A9, 0x910000E5}))
        << "op 0x85, compare and exchange of 8 bytes; MOV x5, x7: the old value to R0";
    l = atomic_words(compile_words({BPF_ATOMIC(BPF_W, 0, 2, 0, BPF_A_CMPXCHG), BPF_EXIT()}), 1);
    EXPECT_EQ(l.tst, 0xF24004DFu);
    EXPECT_EQ(l.inline_path, (std::vector<uint32_t>{0x910000A6, 0x910000A8, 0x885F7CC5, 0x4A0800A7, 0x35000087,
                                                    0x8809FCC1, 0x35FFFF89, 0xD5033BBF}));
    ASSERT_FALSE(l.stub.empty());
    EXPECT_EQ(l.stub.back(), 0x110000E5u) << "MOV w5, w7";
    // an offset goes through x24; non-fetch add has no barrier, and its
    // stub writes no register after the call
    l = atomic_words(compile_words({BPF_ATOMIC(BPF_DW, 1, 2, 16, BPF_A_ADD), BPF_EXIT()}), 2);
    EXPECT_EQ(l.tst, 0xF2400B1Fu) << "TST x24, #7";
    EXPECT_EQ(l.inline_path,
              (std::vector<uint32_t>{0xD2800218, 0x8B000318, 0xC85F7F07, 0x8B0100E7, 0xC8097F07, 0x35FFFFA9}));
    EXPECT_EQ(l.stub, (std::vector<uint32_t>{0x91000306, 0x91000028, 0x52801009}));
    // an aligned atomic is its loop and the test, and every further one
    // adds its own stub only: one shared sequence per image
    std::vector<bpf_insn> two = {BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD), BPF_ATOMIC(BPF_DW, 1, 2, 8, BPF_A_ADD),
                                 BPF_EXIT()};
    std::vector<uint32_t> w1 = compile_words({two[0], two[2]}), w2 = compile_words(two);
    EXPECT_EQ(w1.size(), 9u + 2 + 4 + 9 + 5 + 21);
    EXPECT_EQ(w2.size(), w1.size() + (2 + 2 + 4) + 5) << "set-up, test, loop; stub";
}

// Misaligned atomics in several functions of one image: the first function
// with one holds the image's shared sequence, and the stubs of the others
// call back into it.
TEST(A64Translate, OneSharedSequencePerImage)
{
    // main: an atomic, calls f; f: an atomic; g: none
    std::vector<bpf_insn> p = {
        BPF_ATOMIC(BPF_DW, 1, 2, 0, BPF_A_ADD), BPF_CALL_FUNC(1), BPF_EXIT(),
        BPF_ATOMIC(BPF_W, 1, 2, 4, BPF_A_XOR | BPF_A_FETCH), BPF_CALL_FUNC(1), BPF_EXIT(),
        BPF_MOV64_K(0, 1), BPF_EXIT(),
    };
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
        std::vector<func_rec> recs;
        int rc = 0;
        std::vector<uint32_t> w = compile_words(p, flags, &rc, &recs);
        ASSERT_EQ(rc, 0) << ErrCode_GetInfo();
        ASSERT_EQ(recs.size(), 3u);
        size_t blr_shared = 0;
        std::vector<size_t> bl_to;
        for (size_t i = 0; i < w.size(); i++) {
            if (w[i] == 0xD63F00E0u)  // BLR x7: the helper's call
                blr_shared++;
            if ((w[i] & 0xFC000000u) == 0x94000000u && i + 1 < w.size() && w[i - 1] >> 24 == 0x52)
                bl_to.push_back(i + (size_t)(((int32_t)(w[i] << 6)) >> 6));  // a stub's BL
        }
        EXPECT_EQ(blr_shared, 1u) << "one shared sequence";
        ASSERT_EQ(bl_to.size(), 2u);
        EXPECT_EQ(bl_to[0], bl_to[1]) << "both stubs call the same sequence";
        EXPECT_LT(bl_to[0] * 4, (size_t)recs[1].func_offset) << "in the first function";
    }
}

TEST(A64Translate, UnwindTestAndSecondSlots)
{
    // helper mode 0 with an unwind helper: CMP x5, #0 and B.EQ to the exit
    // after calls of that helper only
    std::vector<bpf_insn> p = {BPF_CALL_HELPER(5), BPF_CALL_HELPER(40), BPF_LD64(0, 7), BPF_EXIT()};
    jit_params params = {};
    params.arch = 1;
    params.flags = JIT_F_CTX_DATA;
    params.unwind_helper_id = 40;
    jit_prog prog = {p.data(), (uint32_t)p.size(), 40, BPFT_HelperAddr, 0};
    std::vector<uint8_t> buf(p.size() * 256);
    uint32_t locs[5] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    jit_args args = {&params, 0, 0, (uint32_t)buf.size(), 0, buf.data(), locs, nullptr, false, 0};
    ASSERT_EQ(_a64_jit_func(&prog, &args), 0) << ErrCode_GetInfo();
    std::vector<uint32_t> w(args.code_size / 4);
    memcpy(w.data(), buf.data(), args.code_size);
    uint32_t cmp_at = locs[2] / 4 - 2;
    EXPECT_EQ(w[cmp_at], 0xF10000BFu);
    EXPECT_EQ(w[cmp_at + 1] & 0xFF00001Fu, 0x54000000u);
    uint32_t exit_word = cmp_at + 1 + ((w[cmp_at + 1] >> 5) & 0x7FFFF);
    EXPECT_EQ(w[exit_word], 0x910000A0u) << "the branch lands on the exit sequence";
    for (uint32_t i = locs[0] / 4; i < locs[1] / 4; i++)
        EXPECT_NE(w[i], 0xF10000BFu) << "no test after helper 5";
    EXPECT_EQ(locs[3], 0xAAAAAAAAu) << "the second slot of a 64-bit load is left unwritten";
    EXPECT_EQ(locs[4], locs[2] + 4) << "MOVZ x5, #7 is one word";
}

// ---- refusals ----

TEST(A64Translate, Refusals)
{
    struct {
        const char *name;
        std::vector<bpf_insn> insns;
        const char *msg;  // expected message, or nullptr for any
    } cases[] = {
        {"jmp32 ja", {BPF_I(BPF_OP_JA32, 0, 0, 0, 0), BPF_EXIT()}, "Unknown instruction at PC 0: opcode 0x06"},
        {"ld abs", {BPF_I(BPF_OP_LD_ABS_W, 0, 0, 0, 0), BPF_EXIT()}, "Unknown instruction at PC 0: opcode 0x20"},
        {"ldx sign-extending", {BPF_MOV64_K(0, 0), BPF_I(BPF_OP_LDXSW, 0, 1, 0, 0), BPF_EXIT()},
         "Unknown instruction at PC 1: opcode 0x81"},
        {"bswap64", {BPF_I(BPF_OP_BSWAP, 0, 0, 0, 16), BPF_EXIT()}, "Unknown instruction at PC 0: opcode 0xd7"},
        {"signed div", {BPF_I(BPF_OP_DIV64_X, 0, 1, 1, 0), BPF_EXIT()},
         "Unsupported instruction at PC 0: opcode 0x3f with offset 1"},
        {"signed mod32", {BPF_I(BPF_OP_MOD32_K, 0, 0, 1, 3), BPF_EXIT()},
         "Unsupported instruction at PC 0: opcode 0x94 with offset 1"},
        {"movsx", {BPF_I(BPF_OP_MOV64_X, 0, 1, 8, 0), BPF_EXIT()},
         "Unsupported instruction at PC 0: opcode 0xbf with offset 8"},
        {"atomic unknown imm", {BPF_ATOMIC(BPF_DW, 1, 2, 0, 0x10), BPF_EXIT()},
         "Unknown atomic operation 0x10 at PC 0"},
        {"atomic half", {BPF_I(0xcb, 1, 2, 0, 0), BPF_EXIT()}, "Unknown instruction at PC 0: opcode 0xcb"},
        {"alu unknown op", {BPF_I(0xe7, 0, 0, 0, 1), BPF_EXIT()}, "Unknown instruction at PC 0: opcode 0xe7"},
        {"register 11", {BPF_MOV64_X(11, 1), BPF_EXIT()}, nullptr},
        {"source register 15", {BPF_MOV64_X(0, 15), BPF_EXIT()}, nullptr},
        {"callx register 12", {BPF_I(BPF_OP_CALLX, 0, 0, 0, 12), BPF_EXIT()}, nullptr},
        {"be width 8", {BPF_I(BPF_OP_BE, 0, 0, 0, 8), BPF_EXIT()}, "Bad byte-swap width 8 at PC 0"},
        {"jump into ld64", {BPF_JA(1), BPF_LD64(0, 1), BPF_EXIT()}, "Jump into the second slot of a 64-bit load at PC 0"},
        {"jump out forward", {BPF_JA(5), BPF_EXIT()}, nullptr},
        {"jump out backward", {BPF_JMP_K(BPF_JEQ, 0, 0, -2), BPF_EXIT()}, nullptr},
    };
    for (auto &c : cases) {
        ErrCode_Clear();
        int rc = 0;
        compile_words(c.insns, BPFT_F_CTX, &rc);
        EXPECT_EQ(rc, -1) << c.name;
        if (c.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), c.msg) << c.name;
            EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_arm64") << c.name;
        }
    }
    // helper mode 2: -7 recorded, the request fails
    ErrCode_Clear();
    int rc = 0;
    compile_words({BPF_CALL_HELPER(1), BPF_EXIT()}, JIT_F_CTX_DATA | 2, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ErrCode_GetCode(), -7);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't support helper mode 2");
    // helper mode 0 without a callback is refused, never called
    std::vector<bpf_insn> call = {BPF_CALL_HELPER(1), BPF_EXIT()};
    std::vector<func_rec> f = BPFT_SplitFuncs(call.data(), 2);
    jit_req req = {call.data(), 16, 1, f.data()};
    jit_params p = {};
    p.arch = 1;
    p.flags = JIT_F_CTX_DATA;
    EXPECT_LT(VIMBO_Jit(&req, &p), 0);
    EXPECT_EQ(req.code, (void *)call.data());
}

// Every opcode, with operands that make it valid and, for the arithmetic
// and conditional-jump K forms, immediates at the edge of and outside the
// 12-bit field of add, sub and cmp: the back end translates each opcode of its
// selection with every immediate, and refuses every other opcode by its
// number. What it translates: the 12 arithmetic operations in 4 forms each,
// NEG and the two byte orders (52); JA, the 11 conditions in 4 forms each,
// CALL, CALLX and EXIT (48); the 64-bit load, 4 loads, 4 stores of an
// immediate, 4 of a register, 2 atomics (15): 115.
TEST(A64Translate, EveryOpcodeWithEveryImmediate)
{
    int translated = 0;
    for (int op = 0; op < 256; op++) {
        uint8_t code = (uint8_t)op, cls = BPF_CLASS(code), opf = BPF_OPF(code);
        bool alu = cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64;
        bool jmp = cls == BPF_CLS_JMP || cls == BPF_CLS_JMP32;
        bool cond = jmp && opf != BPF_JA && opf != BPF_CALLF && opf != BPF_EXITF && opf <= BPF_JSLE;
        bool k_form = !BPF_SRCF(code) && ((alu && opf != BPF_END) || cond);
        std::vector<bpf_insn> p = {BPF_I(code, 1, 2, alu ? 0 : 1, 1), BPF_MOV64_K(0, 0), BPF_EXIT()};
        if (alu && opf == BPF_END)
            p[0].imm = 16;
        if (cls == BPF_CLS_STX && BPF_MODE(code) == BPF_MODE_ATOMIC)
            p[0].imm = BPF_A_ADD;
        if (code == BPF_OP_LD_IMM64)
            p[1] = BPF_I(0, 0, 0, 0, 0);
        if (code == BPF_OP_CALL || code == BPF_OP_CALLX)
            p[0] = code == BPF_OP_CALL ? BPF_CALL_HELPER(1) : BPF_CALLX(1);
        std::vector<int32_t> imms = {p[0].imm};
        if (k_form)
            imms = {4095, 4096, 0x12345, -1};
        int ok = 0;
        for (int32_t imm : imms) {
            p[0].imm = imm;
            ErrCode_Clear();
            int rc = 0;
            compile_words(p, BPFT_F_CTX, &rc);
            if (rc == 0) {
                ok++;
                continue;
            }
            char want[64];
            snprintf(want, sizeof want, "Unknown instruction at PC 0: opcode 0x%02x", op);
            EXPECT_STREQ(ErrCode_GetInfo(), want) << "imm " << imm;
        }
        EXPECT_TRUE(ok == 0 || ok == (int)imms.size()) << "opcode 0x" << std::hex << op << ": " << std::dec << ok
                                                       << " of " << imms.size() << " immediates translated";
        translated += ok == (int)imms.size();
    }
    EXPECT_EQ(translated, 115);
}

// Every operation field (bits 4-7) through each selector, and every width
// and size through theirs: the listed operations give their word, every
// other the poison word (a condition -1), which the translator refuses as
// an unknown instruction, never encoding it as another operation.
TEST(A64Translate, SelectorsRefuseWhatTheyDoNotList)
{
    typedef std::vector<std::pair<uint8_t, uint32_t>> listed;
    struct {
        const char *name;
        uint32_t (*sel)(uint8_t op);
        listed ops;
    } sels[] = {
        {"to_addsub_opcode", to_addsub_opcode, {{BPF_ADD, A64_ADD_R}, {BPF_SUB, A64_SUB_R}}},
        {"to_logical_opcode", to_logical_opcode, {{BPF_OR, A64_ORR_R}, {BPF_AND, A64_AND_R}, {BPF_XOR, A64_EOR_R}}},
        {"to_dp2_opcode", to_dp2_opcode,
         {{BPF_DIV, A64_UDIV}, {BPF_LSH, A64_LSLV}, {BPF_RSH, A64_LSRV}, {BPF_ARSH, A64_ASRV}}},
        {"to_condition", [](uint8_t op) { return to_condition(op) < 0 ? BAD_OPCODE : (uint32_t)to_condition(op); },
         {{BPF_JEQ, A64_COND_EQ}, {BPF_JGT, A64_COND_HI}, {BPF_JGE, A64_COND_HS}, {BPF_JSET, A64_COND_NE},
          {BPF_JNE, A64_COND_NE}, {BPF_JSGT, A64_COND_GT}, {BPF_JSGE, A64_COND_GE}, {BPF_JLT, A64_COND_LO},
          {BPF_JLE, A64_COND_LS}, {BPF_JSLT, A64_COND_LT}, {BPF_JSLE, A64_COND_LE}}},
        {"to_dp1_opcode", [](uint8_t w) { return to_dp1_opcode(w); },
         {{16, A64_REV16}, {32, A64_REV32}, {64, A64_REV64}}},
    };
    for (auto &s : sels) {
        bool widths = s.ops[0].first == 16;
        for (int i = 0; i < (widths ? 256 : 16); i++) {
            uint8_t op = (uint8_t)(widths ? i : i << 4);
            uint32_t want = BAD_OPCODE;
            for (auto &l : s.ops)
                if (l.first == op)
                    want = l.second;
            EXPECT_EQ(s.sel(op), want) << s.name << " 0x" << std::hex << (int)op;
        }
    }
    const uint32_t ldst[4] = {A64_LDST_32, A64_LDST_16, A64_LDST_8, A64_LDST_64};
    for (uint32_t size = 0; size < 8; size++)
        for (bool load : {false, true})
            EXPECT_EQ(to_loadstore_opcode(size, load),
                      size < 4 ? ldst[size] | (load ? A64_LDST_LOAD : 0) : BAD_OPCODE)
                << size;
}

TEST(A64Translate, BranchesOutOfRange)
{
    // 32767 atomics between a conditional branch and its target: more than
    // 1 MiB, beyond B.cond; the function fails instead of wrapping.
    // (With the context argument: the atomics' helper calls would reach
    // for the context slot in front of the image first.)
    std::vector<bpf_insn> p = {BPF_JMP_K(BPF_JEQ, 1, 0, 32767)};
    for (int i = 0; i < 32767; i++)
        p.push_back(BPF_ATOMIC(BPF_DW, 1, 2, 1000, BPF_A_CMPXCHG));
    p.push_back(BPF_EXIT());
    ErrCode_Clear();
    int rc = 0;
    compile_words(p, BPFT_F_CTX_ARG, &rc);
    const char *limit = "AArch64 conditional branches and ADR reach 1 MiB";
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(ErrCode_GetInfo()).find("out of range"), std::string::npos) << ErrCode_GetInfo();
    EXPECT_NE(std::string(ErrCode_GetInfo()).find(limit), std::string::npos) << ErrCode_GetInfo();
    // and a context load beyond 1 MiB from the image start fails the function
    std::vector<bpf_insn> q;
    for (int i = 0; i < 30000; i++)
        q.push_back(BPF_ATOMIC(BPF_DW, 1, 2, 1000, BPF_A_CMPXCHG));
    q.insert(q.end(), {BPF_LD64_SRC(0, 1, 0, 0)});
    q.push_back(BPF_EXIT());
    ErrCode_Clear();
    compile_words(q, BPFT_F_CTX, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::string(ErrCode_GetInfo()).find("ADR range"), std::string::npos) << ErrCode_GetInfo();
    EXPECT_NE(std::string(ErrCode_GetInfo()).find(limit), std::string::npos) << ErrCode_GetInfo();
    // with the context argument the same program compiles
    compile_words(q, BPFT_F_CTX_ARG, &rc);
    EXPECT_EQ(rc, 0);
    // but not the address of a function more than 1 MiB away
    std::vector<bpf_insn> far = {BPF_LD64_SRC(0, 4, 30003 * 8, 0)};
    far.insert(far.end(), q.begin(), q.begin() + 30000);
    far.insert(far.end(), {BPF_EXIT(), BPF_EXIT()});
    ErrCode_Clear();
    compile_words(far, BPFT_F_CTX_ARG, &rc);
    EXPECT_LT(rc, 0);
    EXPECT_NE(std::string(ErrCode_GetInfo()).find(limit), std::string::npos) << ErrCode_GetInfo();
}

TEST(A64Translate, ExcessiveJumpsAndFullBuffer)
{
    // 65536 branch records fail the function
    std::vector<bpf_insn> p;
    for (int i = 0; i < 65536; i++)
        p.push_back(BPF_JA(0));
    p.push_back(BPF_EXIT());
    ErrCode_Clear();
    int rc = 0;
    compile_words(p, BPFT_F_CTX, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Excessive number of jump targets");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_arm64");
    // 65535 compile
    p.erase(p.begin());
    compile_words(p, BPFT_F_CTX, &rc);
    EXPECT_EQ(rc, 0);

    // a buffer filled exactly fails; one word more succeeds
    std::vector<bpf_insn> one = {BPF_MOV64_K(0, 1), BPF_EXIT()};
    jit_params params = {};
    params.arch = 1;
    params.flags = BPFT_F_CTX;
    jit_prog prog = {one.data(), 2, 0, nullptr, 0};
    uint8_t buf[256];
    uint32_t locs[2];
    jit_args args = {&params, 0, 0, 0, 0, buf, locs, nullptr, false, 0};
    args.buf_size = (9 + 1 + 9) * 4;
    ErrCode_Clear();
    EXPECT_EQ(_a64_jit_func(&prog, &args), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Target buffer too small");
    args.buf_size += 4;
    EXPECT_EQ(_a64_jit_func(&prog, &args), 0);
    EXPECT_EQ(args.code_size, 80u - 4);
    EXPECT_EQ(locs[0], 36u);
    // without a table of its own the body makes one
    args.pc_locs = nullptr;
    EXPECT_EQ(_a64_jit_func(&prog, &args), 0);
}

// ---- compiled code executed (AArch64 builds) ----

#if defined(__aarch64__)

// Calls fn with x0..x5 from args, x19..x28 and x29 set to known values,
// and reports in *bad a bit per register found changed afterwards (bit
// 0..9 x19..x28, bit 10 x29, bit 11 sp, bit 12 the link register not
// pointing behind the call).
extern "C" uint64_t zt_a64_call_checked(const void *fn, const uint64_t *args, uint64_t *bad);
asm(R"(
    .text
    .global zt_a64_call_checked
    .type zt_a64_call_checked, %function
zt_a64_call_checked:
    stp x29, x30, [sp, #-112]!
    mov x29, sp
    stp x19, x20, [sp, #16]
    stp x21, x22, [sp, #32]
    stp x23, x24, [sp, #48]
    stp x25, x26, [sp, #64]
    stp x27, x28, [sp, #80]
    str x2, [sp, #96]
    mov x16, x0
    mov x17, x1
    ldp x0, x1, [x17]
    ldp x2, x3, [x17, #16]
    ldp x4, x5, [x17, #32]
    ldr x19, =0x1919191919191919
    ldr x20, =0x2020202020202020
    ldr x21, =0x2121212121212121
    ldr x22, =0x2222222222222222
    ldr x23, =0x2323232323232323
    ldr x24, =0x2424242424242424
    ldr x25, =0x2525252525252525
    ldr x26, =0x2626262626262626
    ldr x27, =0x2727272727272727
    mov x28, sp
    ldr x29, =0x2929292929292929
    blr x16
1:
    mov x10, #0
    ldr x11, =0x1919191919191919
    cmp x19, x11
    cset x12, ne
    orr x10, x10, x12
    ldr x11, =0x2020202020202020
    cmp x20, x11
    cset x12, ne
    orr x10, x10, x12, lsl #1
    ldr x11, =0x2121212121212121
    cmp x21, x11
    cset x12, ne
    orr x10, x10, x12, lsl #2
    ldr x11, =0x2222222222222222
    cmp x22, x11
    cset x12, ne
    orr x10, x10, x12, lsl #3
    ldr x11, =0x2323232323232323
    cmp x23, x11
    cset x12, ne
    orr x10, x10, x12, lsl #4
    ldr x11, =0x2424242424242424
    cmp x24, x11
    cset x12, ne
    orr x10, x10, x12, lsl #5
    ldr x11, =0x2525252525252525
    cmp x25, x11
    cset x12, ne
    orr x10, x10, x12, lsl #6
    ldr x11, =0x2626262626262626
    cmp x26, x11
    cset x12, ne
    orr x10, x10, x12, lsl #7
    ldr x11, =0x2727272727272727
    cmp x27, x11
    cset x12, ne
    orr x10, x10, x12, lsl #8
    ldr x11, =0x2929292929292929
    cmp x29, x11
    cset x12, ne
    orr x10, x10, x12, lsl #10
    mov x11, sp
    cmp x11, x28
    cset x12, ne
    orr x10, x10, x12, lsl #11
    adr x11, 1b
    cmp x30, x11
    cset x12, ne
    orr x10, x10, x12, lsl #12
    mov sp, x28
    ldr x2, [sp, #96]
    str x10, [x2]
    ldp x19, x20, [sp, #16]
    ldp x21, x22, [sp, #32]
    ldp x23, x24, [sp, #48]
    ldp x25, x26, [sp, #64]
    ldp x27, x28, [sp, #80]
    ldp x29, x30, [sp], #112
    ret
    .ltorg
)");

namespace {

// The table's call: through the checking caller; a changed register is
// damage.
uint64_t a64_call_checked(const uint8_t *entry, const uint64_t r[5], const jit_runtime_ctx *ctx, std::string *damage)
{
    uint64_t args[6] = {r[0], r[1], r[2], r[3], r[4], (uint64_t)(uintptr_t)ctx};
    uint64_t bad = 0;
    uint64_t r0 = zt_a64_call_checked(entry, args, &bad);
    if (bad) {
        char text[64];
        snprintf(text, sizeof text, "registers changed, mask 0x%llx", (unsigned long long)bad);
        *damage = text;
    }
    return r0;
}

}  // namespace

TEST(A64Run, ProgramTable)
{
    ASSERT_GT(BPFT_Table().size(), 1000u);
    zt_run_table({JIT_ARCH_ARM64, a64_call_checked, nullptr});
}

TEST(A64Run, ThreadedFetchAddIsExact)
{
    // R2 = 20000 rounds of lock *(u64 *)(R1 + 0) += 1, and the same with
    // fetch into a register, 32 bits at offset 8.
    std::vector<bpf_insn> p = {
        BPF_MOV64_K(2, 20000), BPF_MOV64_K(3, 1), BPF_ATOMIC(BPF_DW, 1, 3, 0, BPF_A_ADD), BPF_MOV64_K(4, 3),
        BPF_ATOMIC(BPF_W, 1, 4, 8, BPF_A_ADD | BPF_A_FETCH), BPF_ALU64_K(BPF_SUB, 2, 1),
        BPF_JMP_K(BPF_JNE, 2, 0, -6), BPF_MOV64_K(0, 0), BPF_EXIT(),
    };
    zt_native_opts o;
    o.arch = JIT_ARCH_ARM64;
    o.flags = BPFT_F_CTX;
    zt_native img(p, o);
    ASSERT_EQ(img.rc, 0) << img.why;
    alignas(16) uint64_t mem[2] = {0, 0};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&] {
            uint64_t r[5] = {(uint64_t)(uintptr_t)mem, 16, 0, 0, 0};
            img.call(r);
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(mem[0], 80000u);
    EXPECT_EQ((uint32_t)mem[1], 240000u);
}

#else

// Off AArch64 the table is compiled (not run), both ways of reaching the
// context, so that the translator sees every form under the sanitizers.
TEST(A64Translate, ProgramTableCompiles)
{
    zt_run_table({JIT_ARCH_ARM64, nullptr, nullptr});
}

#endif
