// Byte-for-byte tests of the x86-64 back end: its encoders, the frame, the
// lowerings of loads, calls, multiply, divide and atomics, and whole
// functions through its operation-table row. These produce bytes only and
// run on every build.
#include "engines/vimbo_jit_x86_64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/bpf_progs.h"

namespace {

// Bytes as "48 8B 45 00".
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        // The buffer holds a space, two hex digits and the terminator. Only bytes after the first
        // get the leading space, so three bytes print as "48 8B 45" with no space at either end.
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Normalises the spacing and case of a hand-written byte string.
std::string norm(const std::string &in)
{
    std::vector<uint8_t> v;
    std::string digits;
    for (char c : in)
        if (isxdigit((unsigned char)c))
            digits += c;
    // Pairs are read from the start of the filtered digits. An odd trailing digit is dropped
    // because the loop needs two digits, and empty input gives an empty string. Output goes back
    // through hex, so "48 8b45 00" and "48 8B 45 00" compare equal.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        v.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return hex(v.data(), v.size());
}

// A translation state over a private buffer, as the common body builds it.
struct emitter {
    // The buffer is prefilled with 0xCC, so a byte past the emitted position can be checked as
    // never written.
    uint8_t buf[4096];
    // The vector is sized to JIT_MAX_JUMPS so the branch test can fill the record list up to its
    // limit. st.jumps points into it.
    std::vector<jit_jump> jumps = std::vector<jit_jump>(JIT_MAX_JUMPS);
    // 64 position slots, matching the st.num_insts of 64 that the constructor sets.
    uint32_t pc_locs[64] = {};
    jit_params params = {};
    jit_state st = {};
    // size can be set below the 4096-byte buffer so that the capacity rule is hit while the bytes
    // beyond it stay readable.
    explicit emitter(uint8_t flags = 0, uint32_t size = sizeof(buf))
    {
        memset(buf, 0xCC, sizeof(buf));
        params.arch = JIT_ARCH_X86_64;
        params.flags = flags;
        st.buf = buf;
        st.size = size;
        st.pc_locs = pc_locs;
        st.jumps = jumps.data();
        st.params = &params;
        st.num_insts = 64;
        st.mod = "vimbo_jit_x86_64";
    }
    // Only bytes up to st.offset count, so a case compares exactly what its emission produced.
    std::string bytes() const { return hex(buf, st.offset); }
};

// The instruction builder of elf/vimbo_insn.h.
bpf_insn I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

// One table row: a label for failure messages, the flags for a fresh emitter, the emission to run
// and the expected bytes in any spacing or case.
struct byte_case {
    const char *name;
    uint8_t flags;
    std::function<void(emitter &)> emit;
    const char *want;
};

// Each case gets its own emitter, so no offset, jump record or flag carries over from one case to
// the next.
void run_cases(const std::vector<byte_case> &cases)
{
    for (const byte_case &c : cases) {
        emitter e(c.flags);
        c.emit(e);
        EXPECT_EQ(e.bytes(), norm(c.want)) << c.name;
    }
}

// A zero program with no helper-address callback and no user data.
const jit_prog no_prog = {};

}  // namespace

TEST(X64Encode, RexModrmAndDisplacement)
{
    // rbp and r13 as a base with displacement 0 still get a one-byte 00 displacement, because in
    // x86-64 a ModRM mod of 00 with base bits 101 means RIP-relative. Displacements from -128 to
    // 127 take one byte, and anything outside takes four. For example, -129 becomes "7F FF FF FF"
    // little-endian. A byte store from sil needs a bare REX 40 to reach that register. The half
    // store adds the 66 prefix and the dword store adds REX.W.
    run_cases({
        {"mov rax,[rbp+0]", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RBP, X64_RAX, 0); }, "48 8B 45 00"},
        {"mov rax,[rdi]", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RDI, X64_RAX, 0); }, "48 8B 07"},
        {"mov rax,[r13]", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_R13, X64_RAX, 0); }, "49 8B 45 00"},
        {"mov r15,[r13-8]", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_R13, X64_R15, -8); }, "4D 8B 7D F8"},
        {"disp -128", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RDI, X64_RAX, -128); }, "48 8B 47 80"},
        {"disp 127", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RDI, X64_RAX, 127); }, "48 8B 47 7F"},
        {"disp -129", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RDI, X64_RAX, -129); }, "48 8B 87 7F FF FF FF"},
        {"disp 128", 0, [](emitter &e) { _x64_emit_load64(&e.st, X64_RDI, X64_RAX, 128); }, "48 8B 87 80 00 00 00"},
        {"modrm+disp r11,[r10+0x1000]", 0, [](emitter &e) { _x64_emit_modrm_disp(&e.st, X64_R11, X64_R10, 0x1000); }, "9A 00 10 00 00"},
        {"rex all bits", 0, [](emitter &e) { _x64_emit_rex(&e.st, 1, 1, 1, 1); }, "4F"},
        {"byte store sil", 0, [](emitter &e) { _x64_emit_store(&e.st, 0, X64_RSI, X64_RDI, 0); }, "40 88 37"},
        {"word store esi", 0, [](emitter &e) { _x64_emit_store(&e.st, 2, X64_RSI, X64_RDI, 0); }, "89 37"},
        {"half store si", 0, [](emitter &e) { _x64_emit_store(&e.st, 1, X64_RSI, X64_RDI, 0); }, "66 89 37"},
        {"dword store rsi", 0, [](emitter &e) { _x64_emit_store(&e.st, 3, X64_RSI, X64_RDI, 0); }, "48 89 37"},
        {"byte store r8b,[rbp-128]", 0, [](emitter &e) { _x64_emit_store(&e.st, 0, X64_R8, X64_RBP, -128); }, "44 88 45 80"},
        {"half store [r13+128]", 0, [](emitter &e) { _x64_emit_store(&e.st, 1, X64_RAX, X64_R13, 128); }, "66 41 89 85 80 00 00 00"},
        {"word store [r13+0]", 0, [](emitter &e) { _x64_emit_store(&e.st, 2, X64_RAX, X64_R13, 0); }, "41 89 45 00"},
    });
}

TEST(X64Encode, RegisterForms)
{
    // A source of r8 or above sets REX.R (44), and an r8-or-above destination sets REX.B (41). The
    // immediate compares always use the 81 /7 form with four immediate bytes, even for 0. The lea
    // is RIP-relative with a zero displacement, which _x64_fix_func_addr fills in later at three
    // bytes past the lea.
    run_cases({
        {"mov eax,edi", 0, [](emitter &e) { _x64_emit_alu32(&e.st, 0x89, X64_RDI, X64_RAX); }, "89 F8"},
        {"mov edi,r8d", 0, [](emitter &e) { _x64_emit_alu32(&e.st, 0x89, X64_R8, X64_RDI); }, "44 89 C7"},
        {"add r13,r14", 0, [](emitter &e) { _x64_emit_alu64(&e.st, 0x01, X64_R14, X64_R13); }, "4D 01 F5"},
        {"mov rcx,r15", 0, [](emitter &e) { _x64_emit_alu64_rcx(&e.st, 0x89, X64_R15); }, "4C 89 F9"},
        {"mov rcx,rsi", 0, [](emitter &e) { _x64_emit_alu64_rcx(&e.st, 0x89, X64_RSI); }, "48 89 F1"},
        {"cmp rax,0", 0, [](emitter &e) { _x64_emit_cmp_imm64(&e.st, X64_RAX, 0); }, "48 81 F8 00 00 00 00"},
        {"cmp r15,-1", 0, [](emitter &e) { _x64_emit_cmp_imm64(&e.st, X64_R15, -1); }, "49 81 FF FF FF FF FF"},
        {"cmp edi,5", 0, [](emitter &e) { _x64_emit_cmp_imm32(&e.st, X64_RDI, 5); }, "81 FF 05 00 00 00"},
        {"cmp r8d,5", 0, [](emitter &e) { _x64_emit_cmp_imm32(&e.st, X64_R8, 5); }, "41 81 F8 05 00 00 00"},
        {"lea rdi,[rip]", 0, [](emitter &e) { _x64_emit_ld_func_addr(&e.st, X64_RDI); }, "48 8D 3D 00 00 00 00"},
        {"lea r13,[rip]", 0, [](emitter &e) { _x64_emit_ld_func_addr(&e.st, X64_R13); }, "4C 8D 2D 00 00 00 00"},
    });
}

TEST(X64Frame, PrologueAndEpilogue)
{
    // The prologue pushes rbp, rbx, r13, r14 and r15, copies rcx into r9 (49 89 C9) and sets rbp
    // to rsp. The context flag adds two pushes of r9 before that copy, and a stack size adds a sub
    // rsp with a 32-bit immediate. The epilogue undoes this in reverse order. With the context
    // flag, the two pushed words are first popped into rbp (5D 5D), and the last pop of rbp
    // restores it.
    run_cases({
        {"plain", 0, [](emitter &e) { _x64_emit_prologue(&e.st, 0); },
         "55 53 41 55 41 56 41 57 49 89 C9 48 89 E5"},
        {"context flag", JIT_F_CTX_ARG, [](emitter &e) { _x64_emit_prologue(&e.st, 0); },
         "55 53 41 55 41 56 41 57 41 51 41 51 49 89 C9 48 89 E5"},
        {"stack", 0, [](emitter &e) { _x64_emit_prologue(&e.st, 0x210); },
         "55 53 41 55 41 56 41 57 49 89 C9 48 89 E5 48 81 EC 10 02 00 00"},
        {"exit plain", 0, [](emitter &e) { _x64_emit_epilogue(&e.st, 0); }, "41 5F 41 5E 41 5D 5B 5D C3"},
        {"exit context flag", JIT_F_CTX_ARG, [](emitter &e) { _x64_emit_epilogue(&e.st, 0); },
         "5D 5D 41 5F 41 5E 41 5D 5B 5D C3"},
        {"exit stack", JIT_F_CTX_ARG, [](emitter &e) { _x64_emit_epilogue(&e.st, 16); },
         "48 81 C4 10 00 00 00 5D 5D 41 5F 41 5E 41 5D 5B 5D C3"},
    });
}

TEST(X64Frame, ContextLoad)
{
    // The lea ends 7 bytes on and must reach image - 8: at image position
    // 0x40 its displacement is -(0x40 + 15).
    emitter e;
    // This places the sequence at image position 0x30 + 0x10 = 0x40. The lea ends at 0x47, and
    // image - 8 lies -0x4F from there, which encodes as B1 FF FF FF. The mov then reads through
    // rax.
    e.st.base_offset = 0x30;
    e.st.offset = 0x10;
    uint32_t start = e.st.offset;
    _x64_emit_load_ctx_slot(&e.st, X64_RAX);
    EXPECT_EQ(hex(e.buf + start, e.st.offset - start), norm("48 8D 05 B1 FF FF FF 48 8B 00"));

    // At position 0 the lea ends at 7, so the displacement is -15 (F1). r13 as a base needs REX.B
    // and a one-byte 00 displacement.
    emitter r13;
    _x64_emit_load_ctx(&r13.st, X64_R13);
    EXPECT_EQ(r13.bytes(), norm("4C 8D 2D F1 FF FF FF 4D 8B 6D 00"));

    // With the context flag, the context comes from the frame at [rbp+0] rather than from the
    // image slot, so no lea is emitted.
    run_cases({
        {"frame slot rax", JIT_F_CTX_ARG, [](emitter &e) { _x64_emit_load_ctx(&e.st, X64_RAX); }, "48 8B 45 00"},
        {"frame slot r9", JIT_F_CTX_ARG, [](emitter &e) { _x64_emit_load_ctx(&e.st, X64_R9); }, "4C 8B 4D 00"},
    });
}

TEST(X64Branch, RecordsAndPatching)
{
    emitter e;
    e.st.num_insts = 3;
    e.pc_locs[0] = 0;
    e.pc_locs[1] = 6;
    e.pc_locs[2] = 11;
    // A conditional branch is 6 bytes (0F 8x rel32) and a jump is 5 (E9 rel32). Each record stores
    // the position of its rel32 field, which is why the branches at 0, 6 and 11 record 2, 7 and
    // 13.
    _x64_emit_jcc(&e.st, X64_JE, 2);         // at 0, field 2
    _x64_emit_jmp(&e.st, 0);                 // at 6, field 7: backwards
    _x64_emit_jcc(&e.st, X64_JNE, JIT_EXIT_TARGET);  // at 11, field 13
    // exit_loc is read only while patching, so setting it after the exit branch was emitted is
    // enough.
    e.st.exit_loc = 40;
    ASSERT_EQ(e.st.num_jumps, 3);
    EXPECT_EQ(e.jumps[0].offset, 2u);
    EXPECT_EQ(e.jumps[1].offset, 7u);
    EXPECT_EQ(e.jumps[2].target, JIT_EXIT_TARGET);
    // A patched field holds the target position minus the end of the field. For the first branch
    // that is 11 - 6 = 5. For the second it is 0 - 11 = -11, written as F5 FF FF FF. For the exit
    // branch it is 40 - 17 = 23, which is 0x17.
    ASSERT_EQ(_x64_patch_jumps(&e.st), 0);
    EXPECT_EQ(e.bytes(), norm("0F 84 05 00 00 00  E9 F5 FF FF FF  0F 85 17 00 00 00"));

    // With the list full the branch opcode is still emitted, but neither a
    // record nor a rel32 field.
    emitter full;
    full.st.num_jumps = JIT_MAX_JUMPS;
    _x64_emit_jcc(&full.st, X64_JA, 1);
    _x64_emit_jmp(&full.st, 1);
    // Only the opcode bytes appear: 0F 87 from the conditional branch and E9 from the jump.
    EXPECT_EQ(full.bytes(), "0F 87 E9");
    EXPECT_EQ(full.st.num_jumps, JIT_MAX_JUMPS);

    // A record whose target lies outside the function is refused, never read.
    emitter bad;
    bad.st.num_insts = 2;
    // A target equal to num_insts is one past the last instruction and already counts as outside.
    _x64_emit_jmp(&bad.st, 2);
    EXPECT_EQ(_x64_patch_jumps(&bad.st), -8);
}

TEST(X64Encode, CapacityRule)
{
    // An emission that does not fit writes nothing and pins the position at
    // the capacity, so later emissions write nothing either.
    emitter e(0, 10);
    // 3 bytes plus the 7 of the compare fill the 10-byte capacity exactly.
    _x64_emit_load64(&e.st, X64_RDI, X64_RAX, 0);     // 3 bytes
    _x64_emit_cmp_imm64(&e.st, X64_RAX, 0);           // 7 more: fills exactly
    EXPECT_EQ(e.st.offset, 10u);
    _x64_emit_byte(&e.st, 0xC3);
    EXPECT_EQ(e.st.offset, 10u);
    // Offset 10 is past the capacity, and its 0xCC shows the refused byte was never written.
    EXPECT_EQ(e.buf[10], 0xCC);

    emitter f(0, 5);
    _x64_emit_byte(&f.st, 0x90);
    _x64_emit_ld_func_addr(&f.st, X64_RAX);  // does not fit
    // The position jumps from 1 to 5 although only one byte was written. A single byte that would
    // still have fitted at 1 is therefore refused as well.
    EXPECT_EQ(f.st.offset, 5u);
    _x64_emit_byte(&f.st, 0x90);
    EXPECT_EQ(f.st.offset, 5u);
    EXPECT_EQ(f.buf[5], 0xCC);
}

TEST(X64Fixups, CallAndFunctionAddress)
{
    uint8_t image[64] = {};
    // Positional initialisation sets only the architecture and the flags; the rest are zero.
    jit_params plain = {JIT_ARCH_X86_64, 0, 0, nullptr, 0};
    jit_params ctx = {JIT_ARCH_X86_64, JIT_F_CTX_ARG, 0, nullptr, 0};
    int32_t v;

    // The call site is the start of its sequence: mov rcx,r9 (3 bytes) and then E8. The rel32
    // therefore sits at 40 + 4 = 44 and is measured from its end at 48, giving 8 - 48.
    EXPECT_EQ(_x64_fix_bpf_call(&plain, image + 40, image + 8), 0);
    memcpy(&v, image + 44, 4);
    EXPECT_EQ(v, 8 - (40 + 8));
    // With the context flag, the 4-byte mov r9,[rbp+0] comes before E8, so the field moves to 4 +
    // 8 = 12 and ends at 16.
    EXPECT_EQ(_x64_fix_bpf_call(&ctx, image + 4, image + 60), 0);
    memcpy(&v, image + 12, 4);
    EXPECT_EQ(v, 60 - (4 + 12));

    // The lea's field starts 3 bytes in and ends 7 bytes in, which gives 0 - 27.
    EXPECT_EQ(_x64_fix_func_addr(&ctx, image + 20, image + 0), 0);
    memcpy(&v, image + 23, 4);
    EXPECT_EQ(v, 0 - (20 + 7));
}

TEST(X64Loads, ImmediateAndTableLoads)
{
    // A first and second slot with lo and hi as their immediates; src selects how the pair is
    // read.
    auto ld = [](int reg, int src, int32_t lo, int32_t hi) {
        return [=](emitter &e) {
            bpf_insn pair[2] = {I(BPF_OP_LD_IMM64, 0, src, 0, lo), I(0, 0, 0, 0, hi)};
            _x64_emit_ld_imm64(&e.st, reg, pair);
        };
    };
    const uint8_t D = JIT_F_CTX_DATA, DC = JIT_F_CTX_DATA | JIT_F_CTX_ARG;
    // A value that sign-extends from 32 bits takes the 7-byte mov r64,imm32, and any other takes
    // the 10-byte movabs. 0x80000000 with a high word of 0 would sign-extend to
    // 0xFFFFFFFF80000000, so it needs movabs. Without the data flag, sources 1 and 2 are plain
    // constants, and hi 5 makes 0x500000003. With both flags, the map entry sits at index*8 in the
    // table at offset 0x20 of the context: 15 gives disp8 0x78, and 16 needs disp32 0x80. The data
    // entry sits at lo*8 in the table at 0x28, and hi is added afterwards only when nonzero.
    run_cases({
        {"0x7fffffff", 0, ld(X64_RAX, 0, 0x7FFFFFFF, 0), "48 C7 C0 FF FF FF 7F"},
        {"0x80000000", 0, ld(X64_RAX, 0, (int32_t)0x80000000, 0), "48 B8 00 00 00 80 00 00 00 00"},
        {"-1", 0, ld(X64_RAX, 0, -1, -1), "48 C7 C0 FF FF FF FF"},
        {"-2^31", 0, ld(X64_RAX, 0, INT32_MIN, -1), "48 C7 C0 00 00 00 80"},
        {"into rbx", 0, ld(X64_RBX, 0, 1, 0), "48 C7 C3 01 00 00 00"},
        {"into r13", 0, ld(X64_R13, 0, 1, 0), "49 C7 C5 01 00 00 00"},
        {"movabs r15", 0, ld(X64_R15, 0, 2, 1), "49 BF 02 00 00 00 01 00 00 00"},
        {"map without data flag", 0, ld(X64_RAX, 1, 3, 0), "48 C7 C0 03 00 00 00"},
        {"data without data flag", 0, ld(X64_RAX, 2, 3, 5), "48 B8 03 00 00 00 05 00 00 00"},
        {"function address", 0, ld(X64_RSI, 4, 64, 0), "48 8D 35 00 00 00 00"},
        {"function address, data flag", D, ld(X64_R8, 4, 64, 0), "4C 8D 05 00 00 00 00"},
        {"map 0 rax", DC, ld(X64_RAX, 1, 0, 0), "48 8B 45 00 48 8B 40 20 48 8B 00"},
        {"map 0 r13", DC, ld(X64_R13, 1, 0, 0), "4C 8B 6D 00 4D 8B 6D 20 4D 8B 6D 00"},
        {"map 15", DC, ld(X64_RAX, 1, 15, 0), "48 8B 45 00 48 8B 40 20 48 8B 40 78"},
        {"map 16", DC, ld(X64_RAX, 1, 16, 0), "48 8B 45 00 48 8B 40 20 48 8B 80 80 00 00 00"},
        {"data offset 0", DC, ld(X64_RAX, 2, 1, 0), "48 8B 45 00 48 8B 40 28 48 8B 40 08"},
        {"data offset -8", DC, ld(X64_RAX, 2, 0, -8), "48 8B 45 00 48 8B 40 28 48 8B 00 48 81 C0 F8 FF FF FF"},
        {"data r9 offset 0x100", DC, ld(X64_R9, 2, 2, 0x100),
         "4C 8B 4D 00 4D 8B 49 28 4D 8B 49 10 49 81 C1 00 01 00 00"},
        {"map from image slot", D, ld(X64_RDI, 1, 1, 0), "48 8D 3D F1 FF FF FF 48 8B 3F 48 8B 7F 20 48 8B 7F 08"},
    });
}

TEST(X64Calls, RegisterCall)
{
    auto cx = [](int dst, int32_t imm) {
        return [=](emitter &e) {
            bpf_insn in = I(BPF_OP_CALLX, dst, 0, 0, imm);
            EXPECT_EQ(_x64_emit_callx(&e.st, &in), 0);
        };
    };
    // Every sequence starts with mov rcx,r9. With dst 0 and imm 0 the target is already in rax, so
    // nothing moves. The register comes from imm 6 (rbx) when dst is 0 and from dst when imm is 0,
    // so R9 gives r15 and R4 gives r9. With the context flag, mov r9,[rbp+0] follows the copy, and
    // R10 is moved from rbp.
    run_cases({
        {"R0", 0, cx(0, 0), "4C 89 C9 FF D0"},
        {"imm 6", 0, cx(0, 6), "4C 89 C9 48 89 D8 FF D0"},
        {"dst R9", 0, cx(9, 0), "4C 89 C9 4C 89 F8 FF D0"},
        {"R4 (r9)", 0, cx(4, 0), "4C 89 C9 4C 89 C8 FF D0"},
        {"imm 6, context", JIT_F_CTX_ARG, cx(0, 6), "4C 89 C9 4C 8B 4D 00 48 89 D8 FF D0"},
        // r9 holds the context by the time the target moves to rax; R4 is
        // taken from its copy in rcx.
        {"R4, context", JIT_F_CTX_ARG, cx(4, 0), "4C 89 C9 4C 8B 4D 00 48 89 C8 FF D0"},
        {"R10, context", JIT_F_CTX_ARG, cx(10, 0), "4C 89 C9 4C 8B 4D 00 48 89 E8 FF D0"},
    });
    // These values name no register: 11, 15, -1 and INT32_MIN. The refusal comes before the mov
    // rcx,r9, so the offset stays 0.
    for (int32_t imm : {11, 15, -1, INT32_MIN}) {
        emitter e;
        bpf_insn in = I(BPF_OP_CALLX, 0, 0, 0, imm);
        EXPECT_EQ(_x64_emit_callx(&e.st, &in), -13) << imm;
        EXPECT_EQ(e.st.offset, 0u) << "no code for a refused register call";
    }
}

namespace {

uint64_t helper_addr_of(uint32_t id, uintptr_t user)
{
    // The test passes the address of its uint64_t table as user, and id indexes it directly.
    const uint64_t *table = (const uint64_t *)user;
    return table[id];
}

// A source of 1 makes a program call and any other value a helper call. The unwind helper id is
// placed in the program.
struct call_case {
    const char *name;
    uint8_t flags;
    int src;
    uint32_t id;
    uint32_t unwind;
    const char *want;
};

}  // namespace

TEST(X64Calls, HelperAndProgramCalls)
{
    // These addresses sit on both sides of the 32-bit immediate limit. Entry 1 is the largest
    // positive imm32, entry 2 sign-extends from 0x80000000, and entry 3 is 0x80000000 with a zero
    // high half and so needs movabs. Entry 5 has a full 64-bit value and entry 6 is small.
    static const uint64_t addrs[8] = {0, 0x7FFFFFFF, 0xFFFFFFFF80000000ull, 0x80000000, 0, 0x1122334400000005ull, 6};
    const uint8_t T = BPFT_HELPER_MODE_CTX, TC = T | JIT_F_CTX_ARG, TDC = BPFT_F_CTX_ARG;
    // In mode 1 the id splits by 1000000. The quotient picks the table pointer at quotient*8 from
    // the context's first word, and the remainder picks the entry at remainder*8. For example,
    // 3999999 reads [ctx+0x18] and then [+999999*8] = [+0x7A11F8], and 1023 reads [+0x1FF8].
    // Helper 1 without the data flag first replaces rdi by the entry at rdi*8 in the table at
    // offset 0x20. The image-slot case reaches image - 8 by a lea of -18, taken from its end at
    // 10.
    std::vector<call_case> cases = {
        {"mode 0 movabs", 0, 0, 5, 99, "4C 89 C9 48 B8 05 00 00 00 44 33 22 11 FF D0"},
        {"mode 0 7fffffff", 0, 0, 1, 99, "4C 89 C9 48 C7 C0 FF FF FF 7F FF D0"},
        {"mode 0 sign-extended", 0, 0, 2, 99, "4C 89 C9 48 C7 C0 00 00 00 80 FF D0"},
        {"mode 0 80000000", 0, 0, 3, 99, "4C 89 C9 48 B8 00 00 00 80 00 00 00 00 FF D0"},
        {"mode 0 unwind", 0, 0, 5, 5,
         "4C 89 C9 48 B8 05 00 00 00 44 33 22 11 FF D0 48 81 F8 00 00 00 00 0F 84 00 00 00 00"},
        {"mode 0 other unwind id", 0, 0, 6, 5, "4C 89 C9 48 C7 C0 06 00 00 00 FF D0"},
        {"program call", T, 1, 0, 0, "4C 89 C9 E8 00 00 00 00"},
        {"program call, context", TC, 1, 0, 0, "4C 89 C9 4C 8B 4D 00 E8 00 00 00 00"},
        {"mode 1 helper 4", TDC, 0, 4, 99, "4C 89 C9 48 8B 45 00 48 8B 00 48 8B 40 20 FF D0"},
        {"mode 1 helper 1000000", TDC, 0, 1000000, 99, "4C 89 C9 48 8B 45 00 48 8B 40 08 48 8B 00 FF D0"},
        {"mode 1 helper 1023", TDC, 0, 1023, 99, "4C 89 C9 48 8B 45 00 48 8B 00 48 8B 80 F8 1F 00 00 FF D0"},
        {"mode 1 helper 2000001", TDC, 0, 2000001, 99, "4C 89 C9 48 8B 45 00 48 8B 40 10 48 8B 40 08 FF D0"},
        {"mode 1 helper 3000001", TDC, 0, 3000001, 99, "4C 89 C9 48 8B 45 00 48 8B 40 18 48 8B 40 08 FF D0"},
        // the last id of a program's own table
        {"mode 1 helper 3999999", TDC, 0, 3999999, 99,
         "4C 89 C9 48 8B 45 00 48 8B 40 18 48 8B 80 F8 11 7A 00 FF D0"},
        {"mode 1 map helper", TC, 0, 1, 99,
         "4C 89 C9 C1 E7 03 48 8B 45 00 48 8B 40 20 48 01 F8 48 8B 38 48 8B 45 00 48 8B 00 48 8B 40 08 FF D0"},
        {"mode 1 map helper, data flag", TDC, 0, 1, 99, "4C 89 C9 48 8B 45 00 48 8B 00 48 8B 40 08 FF D0"},
        {"mode 1 helper 4, image slot", T | JIT_F_CTX_DATA, 0, 4, 99,
         "4C 89 C9 48 8D 05 EE FF FF FF 48 8B 00 48 8B 00 48 8B 40 20 FF D0"},
        {"mode 1 helper 0 unwind", TDC, 0, 0, 0,
         "4C 89 C9 48 8B 45 00 48 8B 00 48 8B 00 FF D0 48 81 F8 00 00 00 00 0F 84 00 00 00 00"},
        {"source 2 is a helper call", TDC, 2, 4, 99, "4C 89 C9 48 8B 45 00 48 8B 00 48 8B 40 20 FF D0"},
    };
    for (const call_case &c : cases) {
        emitter e(c.flags);
        jit_prog prog = {};
        prog.user = (uintptr_t)addrs;
        prog.unwind_helper_id = c.unwind;
        // Only mode 0 gets the address callback; the other modes find their addresses through the
        // context.
        if (JIT_HELPER_MODE(c.flags) == 0)
            prog.get_helper_addr = helper_addr_of;
        bpf_insn in = I(BPF_OP_CALL, 0, c.src, 0, (int32_t)c.id);
        EXPECT_EQ(_x64_vimbo_jit_process_call(&prog, &e.st, &in), 0) << c.name;
        EXPECT_EQ(e.bytes(), norm(c.want)) << c.name;
        // Only a helper call whose id equals the unwind id adds cmp rax,0 and a je to the exit.
        // The je's record must point at the rel32 in the last 4 bytes.
        bool unwind = c.src != 1 && c.id == c.unwind;
        ASSERT_EQ(e.st.num_jumps, unwind ? 1 : 0) << c.name;
        if (unwind) {
            EXPECT_EQ(e.jumps[0].target, JIT_EXIT_TARGET);
            EXPECT_EQ(e.jumps[0].offset, e.st.offset - 4);
        }
    }
}

TEST(X64Calls, UnusableHelperModes)
{
    // Flags 2 select helper mode 2, as the error text confirms.
    emitter e(2);
    bpf_insn in = I(BPF_OP_CALL, 0, 0, 0, 5);
    EXPECT_EQ(_x64_vimbo_jit_process_call(&no_prog, &e.st, &in), -7);
    // mov rcx,r9 is already out before the mode is refused, so a failed call still leaves those 3
    // bytes.
    EXPECT_EQ(e.bytes(), "4C 89 C9");
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't support helper mode 2");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_x86_64");

    // Mode 0 with no address callback fails instead of calling through NULL.
    emitter z(0);
    EXPECT_EQ(_x64_vimbo_jit_process_call(&no_prog, &z.st, &in), -11);
}

TEST(X64MulDiv, Sequences)
{
    auto md = [](uint8_t code, int s, int d, int32_t imm) {
        return [=](emitter &e) { _x64_emit_muldivmod(&e.st, code, s, d, imm); };
    };
    // mul saves rax and rdx unless one of them is the destination, moves the operand into rcx and
    // the destination into rax, and then uses mul rcx. div and mod first test rcx, save the flags
    // and swap a zero divisor for 1 through cmovz. After div they restore the flags, so a zero
    // divisor gives a quotient of 0. For mod, the dividend was pushed earlier and is popped into
    // rcx, and cmovz makes it the remainder. A 32-bit mod uses the 32-bit cmovz.
    run_cases({
        {"mul32 rdi by 5", 0, md(0x24, X64_RAX, X64_RDI, 5), "50 52 48 C7 C1 05 00 00 00 48 89 F8 F7 E1 5A 48 89 C7 58"},
        {"div64 rdi by rsi", 0, md(0x3F, X64_RSI, X64_RDI, 0),
         "50 52 48 89 F1 48 89 F8 48 85 C9 9C 48 C7 C2 01 00 00 00 48 0F 44 CA 31 D2 48 F7 F1 9D 48 C7 C1 00 00 00 00 "
         "48 0F 44 C1 5A 48 89 C7 58"},
        {"mod64 rdx by rax", 0, md(0x9F, X64_RAX, X64_RDX, 0),
         "50 48 89 C1 48 89 D0 48 85 C9 50 9C 48 C7 C2 01 00 00 00 48 0F 44 CA 31 D2 48 F7 F1 9D 59 48 0F 44 D1 58"},
        {"mod32 rdi by rsi", 0, md(0x9C, X64_RSI, X64_RDI, 0),
         "50 52 48 89 F1 48 89 F8 85 C9 50 9C 48 C7 C2 01 00 00 00 48 0F 44 CA 31 D2 F7 F1 9D 59 0F 44 D1 48 89 D7 5A 58"},
        {"mul64 rax by r9", 0, md(0x2F, X64_R9, X64_RAX, 0), "52 4C 89 C9 48 89 C0 48 F7 E1 5A"},
        {"mul64 rdx by rsi", 0, md(0x2F, X64_RSI, X64_RDX, 0), "50 48 89 F1 48 89 D0 48 F7 E1 48 89 C2 58"},
        {"div64 by -1", 0, md(0x37, X64_RAX, X64_RDI, -1),
         "50 52 48 C7 C1 FF FF FF FF 48 89 F8 48 85 C9 9C 48 C7 C2 01 00 00 00 48 0F 44 CA 31 D2 48 F7 F1 9D 48 C7 C1 "
         "00 00 00 00 48 0F 44 C1 5A 48 89 C7 58"},
        // Register forms use the source register whatever imm holds.
        {"mul32 X with imm 7", 0, md(0x2C, X64_RSI, X64_RDI, 7), "50 52 48 89 F1 48 89 F8 F7 E1 5A 48 89 C7 58"},
        {"div K 0", 0, md(0x37, X64_RAX, X64_RDI, 0), "31 FF"},
        {"div32 K 0", 0, md(0x34, X64_RAX, X64_RDI, 0), "31 FF"},
        {"mul K 0", 0, md(0x27, X64_RAX, X64_RDI, 0), "31 FF"},
        {"mod64 K 0", 0, md(0x97, X64_RAX, X64_RDI, 0), "48 89 FF"},
        {"mod32 K 0", 0, md(0x94, X64_RAX, X64_RDI, 0), "89 FF"},
        {"mod32 K 0 r8", 0, md(0x94, X64_RAX, X64_R8, 0), "45 89 C0"},
    });
}

// Each selector gives its digit to the operations it lists and -1 to every
// other byte; multiply, divide and modulo, which take the whole opcode, emit
// nothing for any other opcode; a store of a size code outside 0 to 3 emits
// nothing and fails the translation.
TEST(X64Select, EveryOperationListedOrRefused)
{
    // The ALU values are the ModRM reg digits of the 81 group, such as 81 /5 for sub. The shift
    // values are digits of the C1 and D3 groups.
    const std::map<int, int> alu = {{BPF_ADD, 0}, {BPF_OR, 1}, {BPF_AND, 4}, {BPF_SUB, 5}, {BPF_XOR, 6}};
    const std::map<int, int> shift = {{BPF_LSH, 4}, {BPF_RSH, 5}, {BPF_ARSH, 7}};
    const std::map<int, int> cond = {
        {BPF_JEQ, X64_JE}, {BPF_JGT, X64_JA}, {BPF_JGE, X64_JAE}, {BPF_JSET, X64_JNE},
        {BPF_JNE, X64_JNE}, {BPF_JSGT, X64_JG}, {BPF_JSGE, X64_JGE}, {BPF_JLT, X64_JB},
        {BPF_JLE, X64_JBE}, {BPF_JSLT, X64_JL}, {BPF_JSLE, X64_JLE},
    };
    auto want = [](const std::map<int, int> &m, int v) {
        auto it = m.find(v);
        return it == m.end() ? -1 : it->second;
    };
    // All 256 byte values are checked, so a byte that is not an operation must give -1, not a
    // stray digit.
    for (int v = 0; v < 256; v++) {
        EXPECT_EQ(_x64_alu_imm_ext((uint8_t)v), want(alu, v)) << "0x" << std::hex << v;
        EXPECT_EQ(_x64_shift_ext((uint8_t)v), want(shift, v)) << "0x" << std::hex << v;
        EXPECT_EQ(_x64_jump_condition((uint8_t)v), want(cond, v)) << "0x" << std::hex << v;
    }

    int encoded = 0;
    for (int code = 0; code < 256; code++) {
        // Listed means an ALU or ALU64 class with a multiply, divide or modulo operation. The K/X
        // bit varies freely, which gives 3 × 2 × 2 = 12 codes.
        uint8_t cls = BPF_CLASS(code), op = BPF_OPF(code);
        bool listed = (cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64) && (op == BPF_MUL || op == BPF_DIV || op == BPF_MOD);
        emitter e;
        EXPECT_EQ(_x64_emit_muldivmod(&e.st, (uint8_t)code, X64_RSI, X64_RDI, 3), listed ? 0 : -1)
            << "0x" << std::hex << code;
        EXPECT_EQ(e.st.offset != 0, listed) << "0x" << std::hex << code;
        encoded += listed;
    }
    EXPECT_EQ(encoded, 12) << "3 operations in 2 classes and 2 forms";

    for (int size : {-1, 4, 7}) {
        emitter e;
        // The pc set here is the one the error message reports.
        e.st.pc = 3;
        // Clearing first makes the checked text come from this store alone.
        ErrCode_Clear();
        _x64_emit_store(&e.st, size, X64_RSI, X64_RDI, 8);
        EXPECT_EQ(e.st.offset, 0u) << size;
        EXPECT_EQ(e.st.fault, -1) << size;
        char info[64];
        snprintf(info, sizeof(info), "Unknown store size %d at PC 3", size);
        EXPECT_STREQ(ErrCode_GetInfo(), info);
        EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_x86_64");
        _x64_emit_store(&e.st, 3, X64_RSI, X64_RDI, 8);
        EXPECT_EQ(e.bytes(), "48 89 77 08") << "a refusal leaves later emissions to the failed function";
        EXPECT_EQ(e.st.fault, -1);
    }
}

TEST(X64Atomic, Sequences)
{
    // The opcode byte is 0xDB for 64-bit and 0xC3 for 32-bit, and the width is also passed
    // separately as is64. imm picks the operation, named in each case label.
    auto at = [](bool is64, int s, int d, int16_t off, int32_t imm) {
        return [=](emitter &e) {
            bpf_insn in = I(is64 ? 0xDB : 0xC3, 0, 0, off, imm);
            EXPECT_EQ(_x64_emit_atomic(&e.st, is64, s, d, &in), 0);
        };
    };
    // The plain forms are one locked instruction. Fetch forms run a compare-exchange loop: they
    // save R0 in r10, load the old value into rax and combine it into r11, then lock cmpxchg and
    // jne back to the load. The old value then goes into the source register and R0 is restored.
    // For the 64-bit loop, the load starts at 3 and the jne ends at 21, so it encodes -18 (EE).
    // The 32-bit load is one byte shorter, which gives EF. When R0 is the base or value, its copy
    // in r10 stands in for it.
    run_cases({
        {"add32", 0, at(false, X64_RSI, X64_RDI, 16, 0x00), "F0 01 77 10"},
        {"add64", 0, at(true, X64_RSI, X64_RDI, 16, 0x00), "F0 48 01 77 10"},
        {"add32 off 0", 0, at(false, X64_RSI, X64_RDI, 0, 0x00), "F0 01 77 00"},
        {"add32 base r8", 0, at(false, X64_RSI, X64_R8, 0, 0x00), "F0 41 01 70 00"},
        {"add64 off 200", 0, at(true, X64_RSI, X64_RDI, 200, 0x00), "F0 48 01 B7 C8 00 00 00"},
        {"or32", 0, at(false, X64_RSI, X64_RDI, 16, 0x40), "F0 09 77 10"},
        {"and64", 0, at(true, X64_R15, X64_R13, -8, 0x50), "F0 4D 21 7D F8"},
        {"xor32", 0, at(false, X64_RSI, X64_RDI, 16, 0xA0), "F0 31 77 10"},
        {"xadd64", 0, at(true, X64_RSI, X64_RDI, 16, 0x01), "F0 48 0F C1 77 10"},
        {"xchg64", 0, at(true, X64_RSI, X64_RDI, 16, 0xE1), "F0 48 87 77 10"},
        {"cmpxchg64", 0, at(true, X64_RSI, X64_RDI, 16, 0xF1), "F0 48 0F B1 77 10"},
        // The 32-bit form zero-extends R0 also when the exchange succeeds.
        {"cmpxchg32", 0, at(false, X64_RSI, X64_RDI, 16, 0xF1), "F0 0F B1 77 10 89 C0"},
        {"fetch-or64", 0, at(true, X64_RSI, X64_RDI, 16, 0x41),
         "49 89 C2 48 8B 47 10 49 89 C3 49 09 F3 F0 4C 0F B1 5F 10 75 EE 48 89 C6 4C 89 D0"},
        {"fetch-xor32", 0, at(false, X64_RSI, X64_RDI, 16, 0xA1),
         "49 89 C2 8B 47 10 49 89 C3 49 31 F3 F0 44 0F B1 5F 10 75 EF 48 89 C6 4C 89 D0"},
        {"fetch-or64 R0 base and value", 0, at(true, X64_RAX, X64_RAX, 8, 0x41),
         "49 89 C2 49 8B 42 08 49 89 C3 4D 09 D3 F0 4D 0F B1 5A 08 75 EE 49 89 C2 4C 89 D0"},
        {"fetch-and32 r13 base off 0", 0, at(false, X64_R8, X64_R13, 0, 0x51),
         "49 89 C2 41 8B 45 00 49 89 C3 4D 21 C3 F0 45 0F B1 5D 00 75 EE 49 89 C0 4C 89 D0"},
    });
    // Only the ten operation codes are atomic operations.
    for (int32_t imm : {0x100, 0x141, 0x10, 0x02, 0xF0, 0xE0, -1}) {
        emitter e;
        // Each imm is close to a valid code: a bit above the low byte, a missing low nibble, or
        // all ones. The test expects each to be refused with no code.
        bpf_insn in = I(BPF_OP_ATOMIC_DW, 0, 0, 0, imm);
        EXPECT_EQ(_x64_emit_atomic(&e.st, true, X64_RSI, X64_RDI, &in), -1) << imm;
        EXPECT_EQ(e.st.offset, 0u) << imm;
    }
}

/* ---- whole functions through the back end's slot 0 ---- */

namespace {

// The plain frame from the frame test: 14 bytes of prologue and 9 of epilogue.
const char PROLOGUE[] = "55 53 41 55 41 56 41 57 49 89 C9 48 89 E5";
const char EPILOGUE[] = "41 5F 41 5E 41 5D 5B 5D C3";
// locs is prefilled with this value, so a slot the translator never writes stays recognisable.
const uint32_t UNWRITTEN = 0xA5A5A5A5u;

struct fn_out {
    int rc;
    std::string code;           // the bytes produced (on success)
    std::vector<uint32_t> locs;
    uint32_t size;
};

// With no buffer size given, 256 bytes per instruction plus one instruction's worth are used.
// proto supplies helper settings, but the instructions and their count always come from p.
fn_out translate_fn(const std::vector<bpf_insn> &p, uint8_t flags = 0, uint32_t stack = 0, uint32_t buf_size = 0,
                    const jit_prog *proto = nullptr)
{
    jit_params params = {JIT_ARCH_X86_64, flags, 0, nullptr, 0};
    std::vector<uint8_t> buf(buf_size ? buf_size : 256 * (p.size() + 1), 0xCC);
    fn_out out;
    out.locs.assign(p.size(), UNWRITTEN);
    jit_prog prog = proto ? *proto : jit_prog{};
    prog.insts = p.data();
    prog.num_insts = (uint32_t)p.size();
    // This passes the params, the stack size, the buffer size, the buffer and the location array;
    // the code size comes back in args.code_size.
    jit_args args = {&params, stack, 0, (uint32_t)buf.size(), 0, buf.data(), out.locs.data(), nullptr, false, 0};
    out.rc = _x64_jit_func(&prog, &args);
    out.size = args.code_size;
    // code is left empty on failure, so a failed translation can be checked for having reported no
    // bytes.
    out.code = out.rc == 0 ? hex(buf.data(), args.code_size) : "";
    return out;
}

std::string with_frame(const std::string &body)
{
    return norm(std::string(PROLOGUE) + " " + body + " " + EPILOGUE);
}

const bpf_insn EXIT = I(BPF_OP_EXIT, 0, 0, 0, 0);

}  // namespace

TEST(X64Translate, SmallFunction)
{
    // The locations 14, 21 and 28 follow from the 14-byte prologue and two 7-byte instructions.
    // The final exit adds only the 9-byte epilogue, which gives 37.
    fn_out r = translate_fn({I(BPF_OP_ADD64_K, 1, 0, 0, 5), I(BPF_OP_MOV64_K, 0, 0, 0, 0), EXIT});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.code, with_frame("48 81 C7 05 00 00 00 48 C7 C0 00 00 00 00"));
    EXPECT_EQ(r.locs, (std::vector<uint32_t>{14, 21, 28}));
    EXPECT_EQ(r.size, 37u);

    // An exit before the last slot jumps to the exit sequence.
    r = translate_fn({EXIT, I(BPF_OP_MOV64_K, 0, 0, 0, 1), EXIT});
    ASSERT_EQ(r.rc, 0);
    // The early exit jumps over the 7-byte mov (E9 07), and the last exit runs straight into the
    // epilogue with no jump.
    EXPECT_EQ(r.code, with_frame("E9 07 00 00 00 48 C7 C0 01 00 00 00"));

    // Jumps to itself and to the next instruction; the stack and the
    // context flag frame the body.
    r = translate_fn({I(BPF_OP_JA, 0, 0, -1, 0), I(BPF_OP_JA, 0, 0, 0, 0), EXIT}, JIT_F_CTX_ARG, 32);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.code, norm("55 53 41 55 41 56 41 57 41 51 41 51 49 89 C9 48 89 E5 48 81 EC 20 00 00 00 "
                           "E9 FB FF FF FF E9 00 00 00 00 "
                           "48 81 C4 20 00 00 00 5D 5D 41 5F 41 5E 41 5D 5B 5D C3"));

    // A 64-bit immediate load leaves the entry of its second slot alone.
    r = translate_fn({I(BPF_OP_LD_IMM64, 6, 0, 0, 1), I(0, 0, 0, 0, 2), EXIT});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.locs, (std::vector<uint32_t>{14, UNWRITTEN, 24}));
}

TEST(X64Translate, InstructionForms)
{
    struct form {
        const char *name;
        bpf_insn insn;
        const char *body;
    };
    // The encodings show R0 to R10 in rax, rdi, rsi, rdx, r9, r8, rbx, r13, r14, r15 and rbp. A
    // shift by register moves the count into rcx first. An immediate shift count of 65 is emitted
    // unchanged. le64 emits nothing, and le32 and le16 only clear upper bits. A branch with offset
    // 0 targets the next instruction, which the exit follows directly, so its patched rel32 stays
    // zero.
    const std::vector<form> forms = {
        {"mov32 X R5->R1", I(BPF_OP_MOV32_X, 1, 5, 0, 0), "44 89 C7"},
        {"mov64 X R5->R1", I(BPF_OP_MOV64_X, 1, 5, 0, 0), "4C 89 C7"},
        {"mov32 K R7", I(BPF_OP_MOV32_K, 7, 0, 0, -1), "41 C7 C5 FF FF FF FF"},
        {"be16 R5", I(BPF_OP_BE, 5, 0, 0, 16), "66 41 C1 C0 08 41 81 E0 FF FF 00 00"},
        {"be32 R5", I(BPF_OP_BE, 5, 0, 0, 32), "41 0F C8"},
        {"be64 R5", I(BPF_OP_BE, 5, 0, 0, 64), "49 0F C8"},
        {"be64 R0", I(BPF_OP_BE, 0, 0, 0, 64), "48 0F C8"},
        {"le16 R1", I(BPF_OP_LE, 1, 0, 0, 16), "81 E7 FF FF 00 00"},
        {"le32 R1", I(BPF_OP_LE, 1, 0, 0, 32), "89 FF"},
        {"le64 R1", I(BPF_OP_LE, 1, 0, 0, 64), ""},
        {"add32 R5 -1", I(BPF_OP_ADD32_K, 5, 0, 0, -1), "41 81 C0 FF FF FF FF"},
        {"sub64 R9 7", I(BPF_OP_SUB64_K, 9, 0, 0, 7), "49 81 EF 07 00 00 00"},
        {"or64 R1 1", I(BPF_OP_OR64_K, 1, 0, 0, 1), "48 81 CF 01 00 00 00"},
        {"and32 R2 3", I(BPF_OP_AND32_K, 2, 0, 0, 3), "81 E6 03 00 00 00"},
        {"xor64 R3 -1", I(BPF_OP_XOR64_K, 3, 0, 0, -1), "48 81 F2 FF FF FF FF"},
        {"add64 X R1 += R6", I(BPF_OP_ADD64_X, 1, 6, 0, 0), "48 01 DF"},
        {"sub32 X R0 -= R9", I(BPF_OP_SUB32_X, 0, 9, 0, 0), "44 29 F8"},
        {"xor64 X R10 ^= R8", I(BPF_OP_XOR64_X, 10, 8, 0, 0), "4C 31 F5"},
        {"lsh32 R5 <<= R9", I(BPF_OP_LSH32_X, 5, 9, 0, 0), "4C 89 F9 41 D3 E0"},
        {"rsh64 R1 >>= R4", I(BPF_OP_RSH64_X, 1, 4, 0, 0), "4C 89 C9 48 D3 EF"},
        {"arsh64 R4 >>= R2", I(BPF_OP_ARSH64_X, 4, 2, 0, 0), "48 89 F1 49 D3 F9"},
        {"lsh64 K 65 unmasked", I(BPF_OP_LSH64_K, 1, 0, 0, 65), "48 C1 E7 41"},
        {"rsh32 K 31", I(BPF_OP_RSH32_K, 9, 0, 0, 31), "41 C1 EF 1F"},
        {"arsh32 K 3", I(BPF_OP_ARSH32_K, 0, 0, 0, 3), "C1 F8 03"},
        {"neg32 R8", I(BPF_OP_NEG32, 8, 0, 0, 0), "41 F7 DE"},
        {"neg64 R1", I(BPF_OP_NEG64, 1, 0, 0, 0), "48 F7 DF"},
        {"ldxh R5,[R10+0]", I(BPF_OP_LDXH, 5, 10, 0, 0), "44 0F B7 45 00"},
        {"ldxdw R9,[R7-8]", I(BPF_OP_LDXDW, 9, 7, -8, 0), "4D 8B 7D F8"},
        {"ldxw R0,[R1+4]", I(BPF_OP_LDXW, 0, 1, 4, 0), "8B 47 04"},
        {"ldxb R2,[R7+128]", I(BPF_OP_LDXB, 2, 7, 128, 0), "41 0F B6 B5 80 00 00 00"},
        {"stb [R10-129],-5", I(BPF_OP_STB, 10, 0, -129, -5), "C6 85 7F FF FF FF FB"},
        {"sth [R7+2],0x1234", I(BPF_OP_STH, 7, 0, 2, 0x1234), "66 41 C7 45 02 34 12"},
        {"stw [R1+0],7", I(BPF_OP_STW, 1, 0, 0, 7), "C7 07 07 00 00 00"},
        {"stdw [R0+0],-5", I(BPF_OP_STDW, 0, 0, 0, -5), "48 C7 00 FB FF FF FF"},
        {"stxb [R1+0],R0", I(BPF_OP_STXB, 1, 0, 0, 0), "40 88 07"},
        {"stxb [R10-1],R2", I(BPF_OP_STXB, 10, 2, -1, 0), "40 88 75 FF"},
        {"stxh [R7+0],R5", I(BPF_OP_STXH, 7, 5, 0, 0), "66 45 89 45 00"},
        {"stxdw [R10-128],R9", I(BPF_OP_STXDW, 10, 9, -128, 0), "4C 89 7D 80"},
        {"jset64 R9,-2^31", I(BPF_OP_JSET_K, 9, 0, 0, INT32_MIN), "49 F7 C7 00 00 00 80 0F 85 00 00 00 00"},
        {"jset32 R9,1", I(BPF_OP_JSET32_K, 9, 0, 0, 1), "41 F7 C7 01 00 00 00 0F 85 00 00 00 00"},
        {"jeq64 R1,-1", I(BPF_OP_JEQ_K, 1, 0, 0, -1), "48 81 FF FF FF FF FF 0F 84 00 00 00 00"},
        {"jgt32 R5,3", I(BPF_OP_JGT32_K, 5, 0, 0, 3), "41 81 F8 03 00 00 00 0F 87 00 00 00 00"},
        {"jslt64 X R1,R2", I(BPF_OP_JSLT_X, 1, 2, 0, 0), "48 39 F7 0F 8C 00 00 00 00"},
        {"jle32 X R7,R0", I(BPF_OP_JLE32_X, 7, 0, 0, 0), "41 39 C5 0F 86 00 00 00 00"},
        {"jset64 X R0,R9", I(BPF_OP_JSET_X, 0, 9, 0, 0), "4C 85 F8 0F 85 00 00 00 00"},
        {"callx R3", I(BPF_OP_CALLX, 3, 0, 0, 0), "4C 89 C9 48 89 D0 FF D0"},
        {"atomic add32", I(BPF_OP_ATOMIC_W, 1, 2, 16, 0), "F0 01 77 10"},
    };
    for (const form &f : forms) {
        fn_out r = translate_fn({f.insn, EXIT});
        ASSERT_EQ(r.rc, 0) << f.name << ": " << ErrCode_GetInfo();
        EXPECT_EQ(r.code, with_frame(f.body)) << f.name;
    }

    // Every condition picks its condition byte, in both widths and forms.
    const struct { uint8_t op, cc; } conds[] = {
        {BPF_JEQ, 0x84},  {BPF_JGT, 0x87}, {BPF_JGE, 0x83}, {BPF_JSET, 0x85}, {BPF_JNE, 0x85},  {BPF_JSGT, 0x8F},
        {BPF_JSGE, 0x8D}, {BPF_JLT, 0x82}, {BPF_JLE, 0x86}, {BPF_JSLT, 0x8C}, {BPF_JSLE, 0x8E},
    };
    // All 11 conditions go through both classes and both operand forms, which makes 44
    // translations. Offset 0 lets each one be found as its condition byte, a zero rel32 and then
    // the epilogue.
    for (const auto &c : conds) {
        for (uint8_t cls : {BPF_CLS_JMP, BPF_CLS_JMP32}) {
            for (uint8_t x : {BPF_K, BPF_X}) {
                uint8_t code = (uint8_t)(c.op | x | cls);
                fn_out r = translate_fn({I(code, 1, 2, 0, 9), EXIT});
                ASSERT_EQ(r.rc, 0) << std::hex << (int)code;
                char cc[8];
                snprintf(cc, sizeof(cc), "0F %02X", c.cc);
                EXPECT_NE(r.code.find(std::string(cc) + " 00 00 00 00 " + EPILOGUE), std::string::npos)
                    << std::hex << (int)code << ": " << r.code;
            }
        }
    }
}

TEST(X64Translate, Refusals)
{
    struct refusal {
        const char *name;
        std::vector<bpf_insn> prog;
        int rc;
        const char *info;
    };
    // rc is the code that ErrCode records; the function itself returns -1. Map and data indexes
    // are multiplied by 8 into a signed 32-bit displacement. 2^28 - 1 gives 2^31 - 8, the last one
    // that fits, and 2^28 would need 2^31. An imm of -1 is read unsigned as 4294967295.
    const std::vector<refusal> cases = {
        {"JMP32 JA", {I(BPF_OP_JA32, 0, 0, 0, 0), EXIT}, -1, "Unknown instruction at PC 0: opcode 0x06"},
        {"packet load", {EXIT, I(BPF_OP_LD_ABS_W, 0, 0, 0, 0)}, -1, "Unknown instruction at PC 1: opcode 0x20"},
        {"bswap64", {I(BPF_OP_BSWAP, 1, 0, 0, 64), EXIT}, -1, "Unknown instruction at PC 0: opcode 0xd7"},
        {"signed div", {I(BPF_OP_DIV64_X, 1, 2, 1, 0), EXIT}, -7,
         "Unsupported instruction at PC 0: opcode 0x3f with offset 1"},
        {"signed mod K", {I(BPF_OP_MOD32_K, 1, 0, 1, 3), EXIT}, -7,
         "Unsupported instruction at PC 0: opcode 0x94 with offset 1"},
        {"sign-extending move", {I(BPF_OP_MOV64_X, 1, 2, 8, 0), EXIT}, -7,
         "Unsupported instruction at PC 0: opcode 0xbf with offset 8"},
        {"add with offset", {I(BPF_OP_ADD64_K, 1, 0, -1, 1), EXIT}, -7,
         "Unsupported instruction at PC 0: opcode 0x07 with offset -1"},
        {"atomic imm 0x141", {I(BPF_OP_ATOMIC_DW, 1, 2, 0, 0x141),
            EXIT}, -13, "Unknown atomic operation 0x141 at PC 0"},
        {"atomic imm 0x10", {I(BPF_OP_ATOMIC_W, 1, 2, 0, 0x10), EXIT}, -13, "Unknown atomic operation 0x10 at PC 0"},
        {"dst r11", {I(BPF_OP_MOV64_K, 11, 0, 0, 0), EXIT}, -13, "Invalid register at PC 0: r11, r0"},
        {"src r15", {EXIT, I(BPF_OP_MOV64_X, 0, 15, 0, 0)}, -13, "Invalid register at PC 1: r0, r15"},
        {"callx imm 11", {I(BPF_OP_CALLX, 0, 0, 0, 11), EXIT}, -13, "Invalid call register 11 at PC 0"},
        {"callx imm -1", {I(BPF_OP_CALLX, 0, 0, 0, -1), EXIT}, -13, "Invalid call register -1 at PC 0"},
        {"jump before start", {I(BPF_OP_JA, 0, 0, -2, 0), EXIT}, -8, "Jump target -1 outside the function at PC 0"},
        {"jump past end", {I(BPF_OP_JEQ_K, 1, 0, 1, 0), EXIT}, -8, "Jump target 2 outside the function at PC 0"},
        {"jump into 64-bit load", {I(BPF_OP_JEQ_X, 1, 2, 1, 0), I(BPF_OP_LD_IMM64, 0, 0, 0, 0), I(0, 0, 0, 0, 0),
            EXIT}, -13,
         "Jump into the second slot of a 64-bit load at PC 0"},
        {"back into 64-bit load", {I(BPF_OP_LD_IMM64, 0, 0, 0, 0), I(0, 0, 0, 0, 0), I(BPF_OP_JA, 0, 0, -2, 0),
            EXIT}, -13,
         "Jump into the second slot of a 64-bit load at PC 2"},
        {"64-bit load in the last slot", {EXIT, I(BPF_OP_LD_IMM64, 0, 0, 0, 0)}, -13,
         "64-bit immediate load in the last slot at PC 1"},
        {"map index 2^28", {I(BPF_OP_LD_IMM64, 1, 1, 0, 1 << 28), I(0, 0, 0, 0, 0), EXIT}, -8,
         "Map index 268435456 out of range at PC 0 (at most 268435455)"},
        {"data section -1", {EXIT, I(BPF_OP_LD_IMM64, 1, 2, 0, -1), I(0, 0, 0, 0, 0), EXIT}, -8,
         "Global data index 4294967295 out of range at PC 1 (at most 268435455)"},
    };
    for (const refusal &c : cases) {
        ErrCode_Clear();
        // BPFT_F_CTX enables the table forms, so the index limits apply.
        fn_out r = translate_fn(c.prog, BPFT_F_CTX);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(ErrCode_GetCode(), c.rc) << c.name;
        EXPECT_STREQ(ErrCode_GetInfo(), c.info) << c.name;
        EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_x86_64") << c.name;
    }
    // A run of 64-bit load opcodes pairs up from its start: slot 2 here is a
    // first slot and may be a target, slot 3 may not.
    std::vector<bpf_insn> run = {I(BPF_OP_JA, 0, 0, 1, 0), I(BPF_OP_LD_IMM64, 0, 0, 0, 0),
        I(BPF_OP_LD_IMM64, 0, 0, 0, 0),
                                 I(BPF_OP_LD_IMM64, 0, 0, 0, 0), I(BPF_OP_LD_IMM64, 0, 0, 0, 0), EXIT};
    EXPECT_EQ(translate_fn(run).rc, -1) << "slot 2 is the second slot of the load at 1";
    // A target is pc + off + 1. With off 1 the jump lands on 2, the second slot of the pair
    // starting at 1. With off 2 it lands on 3, which starts the pair 3 and 4.
    run[0].off = 2;
    EXPECT_EQ(translate_fn(run).rc, 0) << "slot 3 starts the second load";
    // The largest index that still fits a displacement translates; without
    // the data flag the pair is a plain constant.
    EXPECT_EQ(translate_fn({I(BPF_OP_LD_IMM64, 1, 1, 0, (1 << 28) - 1), I(0, 0, 0, 0, 0),
        EXIT}, BPFT_F_CTX).rc, 0);
    // Without the data flag, the index -1 is only a constant, and no range check refuses it.
    EXPECT_EQ(translate_fn({I(BPF_OP_LD_IMM64, 1, 1, 0, -1), I(0, 0, 0, 0, 0), EXIT}, BPFT_HELPER_MODE_CTX).rc, 0);
}

// Every opcode, with operands that make it valid, through the translation
// of a one-instruction function: the back end translates the opcodes of its
// selection and refuses every other by its number, with no code. What it
// translates: the 12 arithmetic operations in 4 forms each, NEG and the two
// byte orders (52); JA, the 11 conditions in 4 forms each, CALL, CALLX and
// EXIT (48); the 64-bit load, 4 loads, 4 stores of an immediate, 4 of a
// register, 2 atomics (15): 115.
TEST(X64Translate, EveryOpcode)
{
    int translated = 0;
    for (int op = 0; op < 256; op++) {
        uint8_t code = (uint8_t)op, cls = BPF_CLASS(code);
        bool alu = cls == BPF_CLS_ALU || cls == BPF_CLS_ALU64;
        // Non-ALU opcodes get off 1, which from slot 0 targets the exit at slot 2, so any jump has
        // a valid target. ALU opcodes need off 0, since a nonzero offset is refused on them. The
        // second slot is a real instruction, so a 64-bit load has its pair.
        std::vector<bpf_insn> p = {I(code, 1, 2, alu ? 0 : 1, 1), I(BPF_OP_MOV64_K, 0, 0, 0, 0), EXIT};
        // A byte-order operation needs a width such as 16.
        if (alu && BPF_OPF(code) == BPF_END)
            p[0].imm = 16;
        if (cls == BPF_CLS_STX && BPF_MODE(code) == BPF_MODE_ATOMIC)
            p[0].imm = BPF_A_ADD;
        if (code == BPF_OP_LD_IMM64)
            p[1] = I(0, 0, 0, 0, 0);
        // CALL and CALLX are rebuilt in forms that translate: helper 1 with source 0, and a call
        // through R1.
        if (code == BPF_OP_CALL)
            p[0] = I(BPF_OP_CALL, 0, 0, 0, 1);
        if (code == BPF_OP_CALLX)
            p[0] = I(BPF_OP_CALLX, 1, 0, 0, 0);
        ErrCode_Clear();
        fn_out r = translate_fn(p, BPFT_F_CTX);
        if (r.rc == 0) {
            translated++;
            continue;
        }
        // With the operands made valid, the only refusal left for an opcode outside the selection
        // is the unknown-instruction one, which must name it and produce no code.
        char info[64];
        snprintf(info, sizeof(info), "Unknown instruction at PC 0: opcode 0x%02x", op);
        EXPECT_STREQ(ErrCode_GetInfo(), info);
        EXPECT_EQ(r.code, "");
    }
    EXPECT_EQ(translated, 115);
}

TEST(X64Translate, BufferAndBranchLimits)
{
    // Code that fills the buffer exactly fails, one byte more succeeds.
    std::vector<bpf_insn> p = {I(BPF_OP_ADD64_K, 1, 0, 0, 5), I(BPF_OP_MOV64_K, 0, 0, 0, 0), EXIT};
    ErrCode_Clear();
    EXPECT_EQ(translate_fn(p, 0, 0, 37).rc, -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Target buffer too small");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_x86_64");
    EXPECT_EQ(translate_fn(p, 0, 0, 38).rc, 0);
    // 10 bytes is below even the prologue and the first instruction.
    EXPECT_EQ(translate_fn(p, 0, 0, 10).rc, -1);

    // 65535 branch records fit; one more fails the function.
    std::vector<bpf_insn> jumps(65535, I(BPF_OP_JA, 0, 0, 0, 0));
    // 65535 jumps each take one record, and the exit needs none. The code is the 14-byte prologue,
    // 5 bytes per jump and the 9-byte epilogue.
    jumps.push_back(EXIT);
    fn_out r = translate_fn(jumps);
    ASSERT_EQ(r.rc, 0) << ErrCode_GetInfo();
    EXPECT_EQ(r.size, 14 + 65535u * 5 + 9);
    // Replacing the exit with a jump and appending a new exit raises the count to 65536 records.
    jumps.back() = I(BPF_OP_JA, 0, 0, 0, 0);
    jumps.push_back(EXIT);
    ErrCode_Clear();
    EXPECT_EQ(translate_fn(jumps).rc, -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Excessive number of jump targets");
}

TEST(X64Translate, UnwindTestAfterHelper)
{
    // Helper 2 maps to 0x3000, which fits a sign-extended imm32, so the call uses the 7-byte mov.
    static const uint64_t addrs[8] = {0x1000, 0x2000, 0x3000};
    jit_prog proto = {};
    proto.unwind_helper_id = 2;
    // addrs is static, so the lambda captures nothing and converts to the function pointer the
    // program needs.
    proto.get_helper_addr = [](uint32_t id, uintptr_t) -> uint64_t { return addrs[id]; };
    fn_out r = translate_fn({I(BPF_OP_CALL, 0, 0, 0, 2), I(BPF_OP_CALL, 0, 0, 0, 1), EXIT}, 0, 0, 0, &proto);
    ASSERT_EQ(r.rc, 0) << ErrCode_GetInfo();
    // je to the exit: from the end of its rel32 over the second call (12 bytes).
    EXPECT_EQ(r.code, with_frame("4C 89 C9 48 C7 C0 00 30 00 00 FF D0 48 81 F8 00 00 00 00 0F 84 0C 00 00 00 "
                                 "4C 89 C9 48 C7 C0 00 20 00 00 FF D0"));

    ErrCode_Clear();
    // Flags 3 select helper mode 3, as the message shows.
    EXPECT_EQ(translate_fn({I(BPF_OP_CALL, 0, 0, 0, 2), EXIT}, 3).rc, -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't support helper mode 3");
}

/* ---- the row in the driver ---- */

TEST(X64Driver, RowAndCrossFunctionFixups)
{
    EXPECT_EQ(VIMBO_JitRow(JIT_ARCH_X86_64), &jit_row_x86_64);
    EXPECT_EQ(jit_row_x86_64.jit_func, _x64_jit_func);
    EXPECT_EQ(jit_row_x86_64.fix_func_head, nullptr);
    EXPECT_EQ(jit_row_x86_64.fix_bpf_call, _x64_fix_bpf_call);
    EXPECT_EQ(jit_row_x86_64.fix_callx, _x64_fix_callx);
    EXPECT_EQ(jit_row_x86_64.fix_func_addr, _x64_fix_func_addr);

    // f0: call f1 (into its second instruction), R2 = &f1, exit; f1: two
    // instructions. Both fix-ups must reach f1's first byte.
    for (uint8_t flags : {BPFT_F_CTX, BPFT_F_CTX_ARG}) {
        // f0 spans slots 0 to 5 (48 bytes) and f1 spans slots 6 and 7. CALL with source 1 and imm
        // 6 targets slot 7. The 64-bit load with source 4 names f1 by its byte offset, 48.
        std::vector<bpf_insn> p = {I(BPF_OP_CALL, 0, 1, 0, 6), I(BPF_OP_LD_IMM64, 2, 4, 0, 6 * 8), I(0, 0, 0, 0, 0),
            EXIT,
                                   I(0, 0, 0, 0, 0), I(0, 0, 0, 0, 0),
                                   I(BPF_OP_MOV64_K, 0, 0, 0, 1), EXIT};
        p[4] = EXIT;  // padding slots of f0, never reached
        p[5] = EXIT;
        func_rec f[2] = {};
        f[0].size = 6 * 8;
        f[1].func_offset = 6 * 8;
        f[1].size = 2 * 8;
        // The request carries the instructions, their size in bytes, the function count and the
        // function records.
        jit_req req = {p.data(), (uint32_t)(p.size() * 8), 2, f};
        jit_params params = {JIT_ARCH_X86_64, flags, 0, nullptr, 0};
        ASSERT_EQ(VIMBO_Jit(&req, &params), 0) << ErrCode_GetInfo();
        const uint8_t *img = (const uint8_t *)req.code;
        bool ctx = flags & JIT_F_CTX_ARG;
        // The prologue is 14 bytes, or 18 with the two context pushes.
        uint32_t pro = ctx ? 18 : 14;
        EXPECT_EQ(f[0].func_offset, 0);
        EXPECT_EQ((uint32_t)f[1].func_offset, f[0].size);
        // The call: mov rcx, r9 [, mov r9, [rbp+0]], E8 rel32.
        uint32_t call = pro + 3 + (ctx ? 4 : 0);
        ASSERT_EQ(img[call], 0xE8);
        int32_t rel;
        memcpy(&rel, img + call + 1, 4);
        // The target is measured from the end of the 5-byte call. The test expects it to be f1's
        // recorded offset, which must equal f0's size.
        EXPECT_EQ((int64_t)call + 5 + rel, f[1].func_offset) << (int)flags;
        // The lea right after it.
        uint32_t lea = call + 5;
        EXPECT_EQ(hex(img + lea, 3), "48 8D 35");
        memcpy(&rel, img + lea + 3, 4);
        // The lea's displacement is measured from its end, 7 bytes past its start.
        EXPECT_EQ((int64_t)lea + 7 + rel, f[1].func_offset) << (int)flags;
        // The image is allocated by VIMBO_Jit and released here with a tag and line.
        MEM_Free(req.code, "test", __LINE__);
    }
}
