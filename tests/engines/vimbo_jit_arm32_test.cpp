// The 32-bit ARM back end, word for word: constant forms, frame, calls,
// fix-ups, instruction selection and the refusals. Runs on every build (the
// driver accepts arch 3 anywhere); compiled code is executed in
// vimbo_jit_arm32_exec_test on the 32-bit ARM build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit.h"
#include "engines/vimbo_jit_arm32.h"
#include "engines/vimbo_jit_arm32_enc.h"
#include "tests/support/bpf_progs.h"
#include "tests/support/zt.h"
#include "tests/support/zt_word.h"

static const char ZQ_MOD[] = "vimbo_jit_arm32_test";

namespace {

typedef std::vector<uint32_t> words;

// The instruction builder of elf/vimbo_insn.h.
bpf_insn I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}
const bpf_insn EXIT = I(BPF_OP_EXIT, 0, 0, 0, 0);

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A state over a buffer of its own, for driving emitters directly.
struct Emit {
    std::vector<uint8_t> buf;
    std::vector<jit_jump> jumps;
    jit_params params;
    jit_state st;
    explicit Emit(uint8_t flags = BPFT_HELPER_MODE_CTX, uint32_t cap = 4096, uint32_t base = 0) : buf(cap), jumps(JIT_MAX_JUMPS)
    {
        memset(&params, 0, sizeof params);
        params.arch = 3;
        params.flags = flags;
        memset(&st, 0, sizeof st);
        st.buf = buf.data();
        st.size = cap;
        st.base_offset = base;
        st.jumps = jumps.data();
        st.params = &params;
        st.mod = "vimbo_jit_arm32";
    }
    words all() const { return range(0, st.offset); }
    words range(uint32_t from, uint32_t to) const
    {
        words w;
        for (uint32_t p = from; p + 4 <= to; p += 4)
            w.push_back(rd32(buf.data() + p));
        return w;
    }
};

struct HelperLog {
    std::vector<uint32_t> ids;
    std::vector<uintptr_t> users;
    uint64_t addr = 0x12345678;
};
uint64_t log_helper(uint32_t id, uintptr_t user)
{
    HelperLog *log = (HelperLog *)user;
    log->ids.push_back(id);
    log->users.push_back(user);
    return log->addr;
}

// One function translated and patched by the back end alone.
struct Fn {
    std::vector<bpf_insn> code;
    std::vector<uint8_t> buf;
    std::vector<jit_jump> jumps;
    std::vector<uint32_t> pcl;
    jit_params params;
    jit_state st;
    jit_prog prog;
    jit_args args;
    HelperLog log;
    int rc;
    Fn(std::vector<bpf_insn> c, uint8_t flags = BPFT_HELPER_MODE_CTX, uint32_t ss = 0, uint32_t base = 0, uint32_t unwind = 0)
        : code(std::move(c)), buf(1 << 16), jumps(JIT_MAX_JUMPS), pcl(code.size() + 1)
    {
        memset(&params, 0, sizeof params);
        params.arch = 3;
        params.flags = flags;
        memset(&st, 0, sizeof st);
        st.buf = buf.data();
        st.size = (uint32_t)buf.size();
        st.base_offset = base;
        st.pc_locs = pcl.data();
        st.jumps = jumps.data();
        st.params = &params;
        st.mod = "vimbo_jit_arm32";
        st.num_insts = (uint32_t)code.size();
        memset(&prog, 0, sizeof prog);
        prog.insts = code.data();
        prog.num_insts = (uint32_t)code.size();
        if (JIT_HELPER_MODE(flags) == 0) {
            prog.get_helper_addr = log_helper;
            prog.user = (uintptr_t)&log;
            prog.unwind_helper_id = unwind;
        }
        memset(&args, 0, sizeof args);
        args.params = &params;
        args.stack_size = ss;
        args.base_offset = base;
        rc = _a32_translate(&prog, &args, &st);
        if (rc == 0)
            rc = _a32_patch_jumps(&st);
    }
    // The words of slot i's code.
    words at(uint32_t i) const
    {
        uint32_t to = i + 1 < code.size() ? pcl[i + 1] : st.exit_loc;
        return range(pcl[i], to);
    }
    words range(uint32_t from, uint32_t to) const
    {
        words w;
        for (uint32_t p = from; p + 4 <= to; p += 4)
            w.push_back(rd32(buf.data() + p));
        return w;
    }
    uint32_t word(uint32_t pos) const { return rd32(buf.data() + pos); }
};

// The prologue (stack size 0, no entry hook, base 0) and the exit sequence.
const words FRAME = {
    0xE92D4430u, 0xE3A04000u, 0xE3844000u, 0xE3844000u, 0xE384401Cu, 0xE04F4004u,  // push; r4 = start
    0xE3A05000u, 0xE3855000u, 0xE3855000u, 0xE3855000u, 0xE0845005u, 0xE15E0004u,  // r5 = end; cmp
    0x3A00000Eu, 0xE15E0005u, 0x8A00000Cu, 0xE14B62D8u, 0xE92D00C0u, 0xE14B63D0u,  // internal entry
    0xE92D00C0u, 0xE14B63D8u, 0xE92D00C0u, 0xE14B64D0u, 0xE92D00C0u, 0xE50BD040u,
    0xE3A06000u, 0xE50B603Cu, 0xE3A0A000u, 0xEA000015u, 0xE92D0FC0u, 0xE1A0B00Du,  // external entry
    0xE24DC050u, 0xE3A06000u, 0xE3866050u, 0xE04DD006u, 0xE50BC040u, 0xE3A06000u,
    0xE50B603Cu, 0xE14B20F8u, 0xE1A03001u, 0xE1A02000u, 0xE59B6028u, 0xE59B702Cu,
    0xE14B61F0u, 0xE59B6030u, 0xE59B7034u, 0xE14B61F8u, 0xE59B6038u, 0xE59B703Cu,
    0xE14B62F0u, 0xE3A0A001u,                                                      // mov r10, #1
    0xE35A0000u, 0x1A000008u, 0xE8BD00C0u, 0xE14B64F0u,                            // exit: cmp r10
    0xE8BD00C0u, 0xE14B63F8u, 0xE8BD00C0u, 0xE14B63F0u, 0xE8BD00C0u, 0xE14B62F8u,
    0xE8BD8430u, 0xE1A0D00Bu, 0xE8BD0FC0u, 0xE8BD8430u,
};

// Each field an encoder takes, one past its range: the encoder gives the
// poison word, never another instruction (an offset of 4096 is not
// [rn, #0]), and the emitter refuses it and records the failure. Beside
// it the field's last value in range, which still encodes (the words as
// the assembler gives them).
TEST(A32Emit, FieldsOutOfRangeAreRefused)
{
    const zt_word_case cases[] = {
        {"ldr offset up", _a32_ldr_i(R0, R1, 4096), _a32_ldr_i(R0, R1, 4095), 0xE5910FFF},                  // ldr r0, [r1, #4095]
        {"str offset down", _a32_str_i(R0, R1, -4096), _a32_str_i(R0, R1, -4095), 0xE5010FFF},              // str r0, [r1, #-4095]
        {"ldrb offset", _a32_mem_i(true, true, R0, R1, 4096), _a32_mem_i(true, true, R0, R1, 4095), 0xE5D10FFF},
        {"ldrd offset up", _a32_mem_x(MX_LDRD, R0, R1, 256), _a32_mem_x(MX_LDRD, R0, R1, 255), 0xE1C10FDF},  // ldrd r0, [r1, #255]
        {"strh offset down", _a32_mem_x(MX_STRH, R0, R1, -256), _a32_mem_x(MX_STRH, R0, R1, -255), 0xE1410FBF},
        {"extra-load kind", _a32_mem_x(0x1E0, R0, R1, 0), _a32_mem_x(MX_LDRSH, R0, R1, 0), 0xE1D100F0},    // ldrsh r0, [r1]
        {"ldr register shift", _a32_ldr_rr(R0, R1, R2, 32), _a32_ldr_rr(R0, R1, R2, 31), 0xE7910F82},       // ldr r0, [r1, r2, lsl #31]
        {"mov imm12", _a32_mov_i(R0, 0x1000), _a32_mov_i(R0, 0xFFF), 0xE3A00FFF},                           // mov r0, #0xff ror 30
        {"add unrotatable", _a32_add_i(R0, R1, 0x101), _a32_add_i(R0, R1, 0xFF000000), 0xE28104FF},         // add r0, r1, #0xff000000
        {"byte outside its byte", _a32_orr_i(R0, R0, _a32_byte_imm(0x100, 0)), _a32_orr_i(R0, R0, _a32_byte_imm(0xFF, 0)), 0xE38000FF},
        {"lsl by 32", _a32_lsl_i(R0, R1, 32), _a32_lsl_i(R0, R1, 31), 0xE1A00F81},                          // lsl r0, r1, #31
        {"lsr by 33", _a32_lsr_i(R0, R1, 33), _a32_lsr_i(R0, R1, 32), 0xE1A00021},                          // lsr r0, r1, #32
        {"asr by 0", _a32_asr_i(R0, R1, 0), _a32_asr_i(R0, R1, 1), 0xE1A000C1},                             // asr r0, r1, #1
        {"bl up", _a32_bl(1 << 23), _a32_bl((1 << 23) - 1), 0xEB7FFFFF},
        {"bl down", _a32_bl(-(1 << 23) - 1), _a32_bl(-(1 << 23)), 0xEB800000},
        {"condition", _a32_b_cond(15), _a32_b_cond(C_AL), 0xEA000000},
        {"mov rd", _a32_mov_r(16, R0), _a32_mov_r(PC, R0), 0xE1A0F000},                                    // mov pc, r0
        {"add rm", _a32_add_r(R0, R1, 16), _a32_add_r(R0, R1, PC), 0xE081000F},                             // add r0, r1, pc
        {"shift register", _a32_shift_rs(SH_LSL, R0, R1, 16), _a32_shift_rs(SH_LSL, R0, R1, LR), 0xE1A00E11},  // lsl r0, r1, lr
        {"mul rd", _a32_mul(16, R1, R2), _a32_mul(R0, R1, R2), 0xE0000291},                                 // mul r0, r1, r2
        {"umull hi", _a32_umull(R0, 16, R2, R3), _a32_umull(R0, R1, R2, R3), 0xE0810392},                   // umull r0, r1, r2, r3
        {"push list", _a32_push(0x10000), _a32_push(RL(PC)), 0xE92D8000},                                   // push {pc}
        {"blx rm", _a32_blx_r(16), _a32_blx_r(LR), 0xE12FFF3E},                                             // blx lr
        {"rev rd", _a32_rev(16, R1), _a32_rev(R0, R1), 0xE6BF0F31},                                         // rev r0, r1
    };
    for (auto &c : cases) {
        Emit e;
        zt_expect_refused_word(&e.st, c, "vimbo_jit_arm32");
    }
    // Through the emitters: a register out of range, a store of no size.
    Emit a;
    _a32_emit_add_r(&a.st, 16, R1, false);
    _a32_emit_mov_imm(&a.st, 16, 5);
    _a32_emit_store(&a.st, R1, A32_T2, 0, 0x20);
    EXPECT_EQ(a.st.offset, 0u);
    EXPECT_EQ(a.st.fault, ZQ_ERR_OUT_OF_RANGE);
}

TEST(A32Const, ShortFormTakesTheSmallestRotation)
{
    struct { uint32_t v; words w; } cases[] = {
        {0, {0xE3A00000u}},
        {0xFF, {0xE3A000FFu}},
        {0x3FC, {0xE3A00FFFu}},          // 0xFF ror 30
        {0xF000000F, {0xE3A002FFu}},     // wraps around: 0xFF ror 4
        {0xFF000000, {0xE3A004FFu}},
        {0xC0000000, {0xE3A00103u}},     // 3 ror 2, not 0xC0 ror 8
        {0x00010001, {0xE3A00000u, 0xE3800801u, 0xE3800001u}},  // zero bytes skipped
        {0x12345678, {0xE3A00412u, 0xE380070Du, 0xE3800C56u, 0xE3800078u}},
    };
    for (auto &c : cases) {
        Emit e;
        _a32_emit_mov_imm(&e.st, 0, c.v);
        EXPECT_EQ(e.all(), c.w) << std::hex << c.v;
    }
}

TEST(A32Const, ByteAndFixedFormsPickTheRotationPerByte)
{
    struct { uint32_t v; words fixed; } cases[] = {
        {0x80808080, {0xE3A00102u, 0xE3800502u, 0xE3800902u, 0xE3800080u}},  // fields 1, 5, 9
        {0x30303030, {0xE3A00203u, 0xE3800603u, 0xE3800A03u, 0xE3800030u}},  // 2, 6, 10
        {0x0C0C0C0C, {0xE3A00303u, 0xE3800703u, 0xE3800B03u, 0xE380000Cu}},  // 3, 7, 11
        {0x11111111, {0xE3A00411u, 0xE3800811u, 0xE3800C11u, 0xE3800011u}},  // 4, 8, 12
        {0x00000000, {0xE3A00000u, 0xE3800000u, 0xE3800000u, 0xE3800000u}},
    };
    for (auto &c : cases) {
        Emit e;
        _a32_emit_mov_fixed(&e.st, 0, c.v);
        EXPECT_EQ(e.all(), c.fixed) << std::hex << c.v;
    }
    // The byte form skips zero lower bytes and never takes the single mov.
    Emit e;
    _a32_emit_mov_bytes(&e.st, 7, 200);
    EXPECT_EQ(e.all(), (words{0xE3A07000u, 0xE38770C8u}));
    Emit f;
    _a32_emit_mov_bytes(&f.st, 0, 0x80000080);
    EXPECT_EQ(f.all(), (words{0xE3A00102u, 0xE3800080u}));
}

TEST(A32Const, EmissionStopsAtTheCapacity)
{
    // Each word is one emission: the three that fit are written, the fourth
    // sets the position to the capacity, and nothing is written after it.
    Emit e(BPFT_HELPER_MODE_CTX, 14);
    _a32_emit_mov_fixed(&e.st, 0, 0x11111111);
    EXPECT_EQ(e.st.offset, 14u);
    EXPECT_EQ(e.range(0, 12), (words{0xE3A00411u, 0xE3800811u, 0xE3800C11u}));
    _a32_emit_mov_imm(&e.st, 0, 1);
    EXPECT_EQ(e.st.offset, 14u);
    EXPECT_EQ(e.buf[12] | e.buf[13], 0);
}

TEST(A32Frame, OneExitFunctionIsPrologueAndExitSequence)
{
    Fn f({EXIT});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.st.offset, 256u);
    EXPECT_EQ(f.st.exit_loc, 200u);
    EXPECT_EQ(f.pcl[0], 200u);
    EXPECT_EQ(f.range(0, 256), FRAME);
}

TEST(A32Frame, StackSizeAndBaseOffset)
{
    Fn f({EXIT}, 1, 64, 0x1000);
    ASSERT_EQ(f.rc, 0);
    // r4 = pc - (base + 28).
    EXPECT_EQ(f.range(4, 20), (words{0xE3A04000u, 0xE3844000u, 0xE3844A01u, 0xE384401Cu}));
    // Internal entry: 64 below its four pushes; external: 64 + 80.
    EXPECT_EQ(f.range(0x5C + 12, 0x5C + 28), (words{0xE3A06000u, 0xE3866040u, 0xE04DD006u, 0xE3A0A000u}));
    bool found = false;
    for (uint32_t p = 0; p + 12 <= f.st.exit_loc; p += 4)
        if (f.range(p, p + 12) == words{0xE3A06000u, 0xE3866090u, 0xE04DD006u})
            found = true;
    EXPECT_TRUE(found) << "sub of 144 in the external entry";
    // The inner epilogue gives the 64 back before its pops.
    EXPECT_EQ(f.range(f.st.exit_loc + 8, f.st.exit_loc + 20), (words{0xE3A06000u, 0xE3866040u, 0xE08DD006u}));
    EXPECT_EQ(f.st.offset, 256u + 24u);
}

TEST(A32Frame, EntryHookCallsTheDebugHelperAtBothEntries)
{
    Fn f({EXIT}, JIT_F_ENTRY_HOOK | BPFT_HELPER_MODE_CTX);
    ASSERT_EQ(f.rc, 0);
    // After the prologue: save r0-r3, r0 = sp, r1 = pc, the call, restore.
    words w = f.range(200, f.st.exit_loc);
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(words(w.begin(), w.begin() + 6),
              (words{0xE50B0050u, 0xE50B104Cu, 0xE50B2048u, 0xE50B3044u, 0xE1A0000Du, 0xE1A0100Fu}));
    // Helper 1000014 through the system table: index 14 * 4 = 56.
    EXPECT_EQ(words(w.end() - 12, w.end() - 9), (words{0xE3A07000u, 0xE3877038u, 0xE7966007u}));
    EXPECT_EQ(words(w.end() - 8, w.end()), (words{0xE51B7050u, 0xE1A00007u, 0xE51B704Cu, 0xE1A01007u,
                                                 0xE51B7048u, 0xE1A02007u, 0xE51B7044u, 0xE1A03007u}));
    // The internal entry's branch lands on the hook too.
    EXPECT_EQ(f.word(0x6C), 0xEA000015u);
    // In helper mode 0 the hook's helper is asked for, and the unwind test
    // follows it when its id is the unwind id.
    Fn m({EXIT}, JIT_F_ENTRY_HOOK, 0, 0, YAV_ID_DEBUG_REGS);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.log.ids, (std::vector<uint32_t>{YAV_ID_DEBUG_REGS}));
    words mw = m.range(200, m.st.exit_loc);
    EXPECT_EQ(words(mw.end() - 11, mw.end() - 8), (words{0xE12FFF36u, 0xE190C001u, 0x0A000000u | 7u}));  // over the restores
    // Helper mode 2 fails the hook, and with it the function.
    Fn g({EXIT}, JIT_F_ENTRY_HOOK | 2);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(ErrCode_GetCode(), -7);
}

TEST(A32Call, HelperModeOneThroughTheContextTables)
{
    // Sys helper 1000050 with the context in front of the image (base 0:
    // the mov of D stands at 236, D = -32 - 236).
    Fn f({I(BPF_OP_CALL, 0, 0, 0, 1000050), EXIT});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.at(0), (words{0xE1A01003u, 0xE1A00002u, 0xE14B20D8u, 0xE14B62D0u, 0xE92D00C0u, 0xE14B61D8u,
                              0xE92D00C0u, 0xE14B61D0u, 0xE92D00C0u, 0xE3A074FFu, 0xE38778FFu, 0xE3877CFEu,
                              0xE38770F4u, 0xE79F6007u, 0xE5966008u, 0xE3A07000u, 0xE38770C8u, 0xE7966007u,
                              0xE12FFF36u, 0xE28DD018u}));
    // The per-program table has 8-byte words: id 3000002 is at 16. With
    // flags bit 6 the context is the argument at [fp, #64].
    Fn g({I(BPF_OP_CALL, 0, 0, 0, 3000002), EXIT}, BPFT_HELPER_MODE_CTX | JIT_F_CTX_ARG);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.at(0), (words{0xE1A01003u, 0xE1A00002u, 0xE14B20D8u, 0xE59B6040u, 0xE92D00C0u, 0xE14B62D0u,
                              0xE92D00C0u, 0xE14B61D8u, 0xE92D00C0u, 0xE14B61D0u, 0xE92D00C0u, 0xE59B6040u,
                              0xE5966018u, 0xE3A07000u, 0xE3877010u, 0xE7966007u, 0xE12FFF36u, 0xE28DD020u}));
    // The other ranges: user table at 16, base table at 0.
    Fn u({I(BPF_OP_CALL, 0, 0, 0, 2000003), EXIT}, BPFT_HELPER_MODE_CTX | JIT_F_CTX_ARG);
    EXPECT_EQ(u.at(0)[12], 0xE5966010u);
    EXPECT_EQ(u.at(0)[14], 0xE387700Cu);
}

TEST(A32Call, MapHelpersTakeTheMapTableEntryFirst)
{
    // Helper 1 with flags bit 4 clear: r0 = maps[r0], 8-byte entries.
    Fn f({I(BPF_OP_CALL, 0, 0, 0, 1), EXIT}, BPFT_HELPER_MODE_CTX | JIT_F_CTX_ARG);
    ASSERT_EQ(f.rc, 0);
    words w = f.at(0);
    EXPECT_EQ(words(w.begin() + 11, w.end() - 1),
              (words{0xE59B6040u, 0xE5966020u, 0xE7960180u, 0xE59B6040u, 0xE5966000u, 0xE3A07000u, 0xE3877004u,
                     0xE7966007u, 0xE12FFF36u}));
    // With bit 4 set, and for id 4, no conversion.
    Fn g({I(BPF_OP_CALL, 0, 0, 0, 1), EXIT}, BPFT_F_CTX_ARG);
    Fn h({I(BPF_OP_CALL, 0, 0, 0, 4), EXIT}, BPFT_HELPER_MODE_CTX | JIT_F_CTX_ARG);
    EXPECT_EQ(g.at(0).size(), w.size() - 3);
    EXPECT_EQ(h.at(0).size(), w.size() - 3);
    // Without bit 6 the map table is reached PC-relative as well.
    Fn k({I(BPF_OP_CALL, 0, 0, 0, 2), EXIT}, BPFT_HELPER_MODE_CTX);
    EXPECT_EQ(k.at(0)[13], 0xE79F6007u);
    EXPECT_EQ(k.at(0)[14], 0xE5966020u);
    EXPECT_EQ(k.at(0)[15], 0xE7960180u);
}

TEST(A32Call, HelperModeZeroAsksOncePerCallAndRefusesUnknownHelpers)
{
    Fn f({I(BPF_OP_CALL, 0, 0, 0, 77), I(BPF_OP_CALL, 0, 0, 0, 78), EXIT}, 0);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.log.ids, (std::vector<uint32_t>{77, 78}));
    EXPECT_EQ(f.log.users[0], (uintptr_t)&f.log);
    words w = f.at(0);
    EXPECT_EQ(words(w.end() - 6, w.end()),
              (words{0xE3A06412u, 0xE386670Du, 0xE3866C56u, 0xE3866078u, 0xE12FFF36u, 0xE28DD018u}));

    // A helper without an address fails the translation.
    struct Zero {
        static uint64_t none(uint32_t, uintptr_t) { return 0; }
    };
    std::vector<bpf_insn> code = {I(BPF_OP_CALL, 0, 0, 0, 77), EXIT};
    Emit e(0);
    std::vector<uint32_t> pcl(2);
    e.st.pc_locs = pcl.data();
    e.st.num_insts = 2;
    jit_prog prog;
    memset(&prog, 0, sizeof prog);
    prog.insts = code.data();
    prog.num_insts = 2;
    prog.get_helper_addr = Zero::none;
    jit_args args;
    memset(&args, 0, sizeof args);
    args.params = &e.params;
    ErrCode_Clear();
    EXPECT_EQ(_a32_translate(&prog, &args, &e.st), -1);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NOT_FOUND);
    // And so does mode 0 without a callback.
    prog.get_helper_addr = nullptr;
    e.st.offset = 0;
    EXPECT_EQ(_a32_translate(&prog, &args, &e.st), -1);
}

TEST(A32Call, UnsupportedHelperModeFailsWithItsMessage)
{
    for (uint8_t mode : {2, 15}) {
        ErrCode_Clear();
        Fn f({I(BPF_OP_CALL, 0, 0, 0, 5), EXIT}, mode);
        EXPECT_EQ(f.rc, -1);
        EXPECT_EQ(ErrCode_GetCode(), -7);
        EXPECT_EQ(std::string(ErrCode_GetInfo()), "Can't support helper mode " + std::to_string(mode));
        EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_arm32");
    }
    // Divide, modulo and atomics call helpers too.
    for (bpf_insn i : {I(BPF_OP_DIV64_K, 1, 0, 0, 3), I(BPF_OP_MOD64_X, 1, 2, 0, 0), I(BPF_OP_ATOMIC_DW, 1, 2, 0, 0)}) {
        ErrCode_Clear();
        Fn f({i, EXIT}, 3);
        EXPECT_EQ(f.rc, -1);
        EXPECT_EQ(ErrCode_GetCode(), -7);
    }
}

TEST(A32Call, UnwindTestComparesAllOfR0)
{
    // Mode 0 with unwind helper 9: orrs ip, r0, r1; beq to the exit.
    Fn f({I(BPF_OP_CALL, 0, 0, 0, 9), I(BPF_OP_MOV64_K, 0, 0, 0, 1), EXIT}, 0, 0, 0, 9);
    ASSERT_EQ(f.rc, 0);
    words w = f.at(0);
    uint32_t beq = f.pcl[1] - 4;
    EXPECT_EQ(w[w.size() - 2], 0xE190C001u);
    EXPECT_EQ(f.word(beq), 0x0A000000u | (((f.st.exit_loc - beq) / 4 - 2) & 0xFFFFFF));
    // Other ids get no test; in mode 1 the unwind id is 0.
    Fn g({I(BPF_OP_CALL, 0, 0, 0, 8), EXIT}, 0, 0, 0, 9);
    EXPECT_NE(g.at(0)[g.at(0).size() - 2], 0xE190C001u);
    Fn h({I(BPF_OP_CALL, 0, 0, 0, 0), EXIT}, BPFT_HELPER_MODE_CTX);
    EXPECT_EQ(h.at(0)[h.at(0).size() - 2], 0xE190C001u);
}

TEST(A32Call, BpfCallIsOneBlPlaceholder)
{
    Fn f({I(BPF_OP_CALL, 0, 1, 0, 1), EXIT, EXIT});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.at(0), (words{0xEB000000u}));
}

TEST(A32Call, IndirectCallComparesWithTheImage)
{
    Fn f({I(BPF_OP_CALLX, 0, 0, 0, 0), I(BPF_OP_CALLX, 2, 0, 0, 0), I(BPF_OP_CALLX, 0, 0, 0, 6), EXIT}, BPFT_HELPER_MODE_CTX, 0, 0x100);
    ASSERT_EQ(f.rc, 0);
    words w = f.at(0);
    ASSERT_EQ(w.size(), 17u + 9u + 2u);
    EXPECT_EQ(w[0], 0xE1A08000u);  // mov r8, r0
    // r6 = pc - (base + site + 28): site 200, base 0x100.
    EXPECT_EQ(words(w.begin() + 1, w.begin() + 6),
              (words{0xE3A06000u, 0xE3866000u, 0xE3866C01u, 0xE38660E4u, 0xE04F6006u}));
    EXPECT_EQ(words(w.begin() + 6, w.begin() + 17),
              (words{0xE3A07000u, 0xE3877000u, 0xE3877000u, 0xE3877000u, 0xE0867007u, 0xE1580006u, 0x3A000003u,
                     0xE1580007u, 0x8A000001u, 0xE12FFF38u, 0xEA00000Au}));
    EXPECT_EQ(words(w.end() - 2, w.end()), (words{0xE12FFF38u, 0xE28DD018u}));
    EXPECT_EQ(f.at(1)[0], 0xE51B8008u);  // R2 from its slot (destination nibble)
    EXPECT_EQ(f.at(2)[0], 0xE1A08004u);  // R6 named by imm
    Fn bad({I(BPF_OP_CALLX, 0, 0, 0, 11), EXIT});
    EXPECT_EQ(bad.rc, -1);
}

TEST(A32Fix, SlotsWriteTheirPlaceholders)
{
    std::vector<uint8_t> img(64);
    EXPECT_EQ(_a32_fix_func_head(img.data(), 0x12345678), 0);
    words head;
    for (int p = 24; p < 40; p += 4)
        head.push_back(rd32(img.data() + p));
    EXPECT_EQ(head, (words{0xE3A05412u, 0xE385570Du, 0xE3855C56u, 0xE3855078u}));

    std::fill(img.begin(), img.end(), 0);
    EXPECT_EQ(_a32_fix_callx(nullptr, img.data(), 0x12030), 0);
    words cx;
    for (int p = 24; p < 40; p += 4)
        cx.push_back(rd32(img.data() + p));
    EXPECT_EQ(cx, (words{0xE3A07000u, 0xE3877801u, 0xE3877A02u, 0xE3877030u}));

    // The function address: target - (site + 24), forwards and back.
    std::vector<uint8_t> big(0x200);
    EXPECT_EQ(_a32_fix_func_addr(nullptr, big.data(), big.data() + 0x200), 0);
    words fa;
    for (int p = 0; p < 16; p += 4)
        fa.push_back(rd32(big.data() + p));
    EXPECT_EQ(fa, (words{0xE3A06000u, 0xE3866000u, 0xE3866C01u, 0xE38660E8u}));
    EXPECT_EQ(_a32_fix_func_addr(nullptr, big.data(), big.data()), 0);
    fa.clear();
    for (int p = 0; p < 16; p += 4)
        fa.push_back(rd32(big.data() + p));
    EXPECT_EQ(fa, (words{0xE3A064FFu, 0xE38668FFu, 0xE3866CFFu, 0xE38660E8u}));

    EXPECT_EQ(_a32_fix_bpf_call(nullptr, big.data(), big.data() + 0x100), 0);
    EXPECT_EQ(rd32(big.data()), 0xEB00003Eu);
    EXPECT_EQ(_a32_fix_bpf_call(nullptr, big.data() + 8, big.data()), 0);
    EXPECT_EQ(rd32(big.data() + 8), 0xEBFFFFFCu);
}

TEST(A32Fix, CallBeyondTheBranchReachFails)
{
    // bl reaches pc + 8 + 4 * (2^23 - 1): one word further is refused.
    std::vector<uint8_t> img((1u << 25) + 16);
    uint8_t *site = img.data();
    EXPECT_EQ(_a32_fix_bpf_call(nullptr, site, site + 8 + 4 * 8388607), 0);
    EXPECT_EQ(rd32(site), 0xEB7FFFFFu);
    memset(site, 0, 4);
    ErrCode_Clear();
    EXPECT_LT(_a32_fix_bpf_call(nullptr, site, site + 8 + 4 * 8388608), 0);
    EXPECT_EQ(rd32(site), 0u);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_OUT_OF_RANGE);
    // the refusal names the limit, as the README gives it
    EXPECT_STREQ(ErrCode_GetInfo(), "Call distance 33554440 out of range: 32-bit ARM branches and calls reach 32 MiB");
}

TEST(A32Patch, BranchDistancesAndTheirRange)
{
    Emit e;
    std::vector<uint32_t> pcl = {100, 0x2000000 + 8};
    e.st.pc_locs = pcl.data();
    e.st.num_insts = 2;
    e.st.offset = 256;
    memcpy(e.buf.data() + 200, "\x00\x00\x00\xEA", 4);
    e.st.jumps[0] = {200, 0};
    e.st.num_jumps = 1;
    EXPECT_EQ(_a32_patch_jumps(&e.st), 0);
    EXPECT_EQ(rd32(e.buf.data() + 200), 0xEAFFFFE5u);  // imm -27
    // The exit value targets exit_loc.
    e.st.exit_loc = 248;
    e.st.jumps[0] = {204, A32_EXIT};
    EXPECT_EQ(_a32_patch_jumps(&e.st), 0);
    EXPECT_EQ(rd32(e.buf.data() + 204), 0x00000009u);
    // Out of range, forwards and backwards: the function fails, its record
    // naming the distance, the branch's instruction and the limit, and
    // nothing is printed.
    const uint32_t X = 0x2000000 + 200;  // a word 32 MiB into the function
    Emit big(BPFT_HELPER_MODE_CTX, X + 256);
    std::vector<uint32_t> far = {100, 150, 150, 0x2000000 + 168};
    big.st.pc_locs = far.data();
    big.st.num_insts = 4;
    big.st.offset = X + 256;
    big.st.num_jumps = 1;
    struct {
        jit_jump j;
        const char *msg;
    } cases[] = {
        {{160, 3}, "Branch distance 33554440 out of range at PC 2: 32-bit ARM branches and calls reach 32 MiB"},
        {{X, 0}, "Branch distance -33554532 out of range at PC 3: 32-bit ARM branches and calls reach 32 MiB"},
    };
    for (auto &c : cases) {
        big.st.jumps[0] = c.j;
        zt_capture_begin();
        ErrCode_Clear();
        int r = _a32_patch_jumps(&big.st);
        zt_captured out = zt_capture_end();
        EXPECT_LT(r, 0);
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_OUT_OF_RANGE);
        EXPECT_STREQ(ErrCode_GetInfo(), c.msg);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(rd32(big.buf.data() + c.j.offset), 0u);
    }
    // the farthest targets either way are reached
    far[3] = 160 + 8 + 4 * 8388607;
    big.st.jumps[0] = {160, 3};
    EXPECT_EQ(_a32_patch_jumps(&big.st), 0) << ErrCode_GetInfo();
    EXPECT_EQ(rd32(big.buf.data() + 160), 0x007FFFFFu);
    far[0] = X + 8 - 4 * 8388608;
    big.st.jumps[0] = {X, 0};
    EXPECT_EQ(_a32_patch_jumps(&big.st), 0) << ErrCode_GetInfo();
    EXPECT_EQ(rd32(big.buf.data() + X), 0x00800000u);
}

// ---- instruction selection ----

struct Case {
    const char *name;
    std::vector<bpf_insn> code;  // the instruction under test first
    words w;                     // its words
};

void check_cases(const std::vector<Case> &cases, uint8_t flags = BPFT_HELPER_MODE_CTX)
{
    for (const Case &c : cases) {
        std::vector<bpf_insn> code = c.code;
        code.push_back(EXIT);
        Fn f(code, flags);
        ASSERT_EQ(f.rc, 0) << c.name;
        EXPECT_EQ(f.at(0), c.w) << c.name;
    }
}

TEST(A32Select, ArithmeticAndShifts)
{
    check_cases({
        {"add64 R1 += 1", {I(BPF_OP_ADD64_K, 1, 0, 0, 1)}, {0xE3A08001u, 0xE3A09000u, 0xE0922008u, 0xE0A33009u}},
        {"add64 R3 += R6", {I(BPF_OP_ADD64_X, 3, 6, 0, 0)}, {0xE14B61D0u, 0xE0966004u, 0xE0A77005u, 0xE14B61F0u}},
        {"lsh32 R1 by 0", {I(BPF_OP_LSH32_K, 1, 0, 0, 0)}, {0xE3A03000u}},
        {"rsh64 R1 by 40", {I(BPF_OP_RSH64_K, 1, 0, 0, 40)}, {0xE1A02423u, 0xE3A03000u}},
        {"rsh64 R1 by 0", {I(BPF_OP_RSH64_K, 1, 0, 0, 0)}, {}},
        // Register shift amounts are masked to 31 and 63 first.
        {"lsh32 R1 by R1", {I(BPF_OP_LSH32_X, 1, 1, 0, 0)}, {0xE202801Fu, 0xE1A02812u, 0xE3A03000u}},
        {"arsh32 R3 by R2", {I(BPF_OP_ARSH32_X, 3, 2, 0, 0)},
         {0xE51B8008u, 0xE208801Fu, 0xE14B61D0u, 0xE1A06856u, 0xE3A07000u, 0xE14B61F0u}},
        {"lsh64 R1 by R1", {I(BPF_OP_LSH64_X, 1, 1, 0, 0)},
         {0xE202803Fu, 0xE248C020u, 0xE2689020u, 0xE1A0E813u, 0xE18EEC12u, 0xE18EC932u, 0xE1A0E812u, 0xE1A0200Eu,
          0xE1A0300Cu}},
        {"arsh64 R1 by R6", {I(BPF_OP_ARSH64_X, 1, 6, 0, 0)},
         {0xE204803Fu, 0xE268C020u, 0xE2589020u, 0xE1A0E832u, 0xE18EEC13u, 0x518EE953u, 0xE1A0C853u, 0xE1A0200Eu,
          0xE1A0300Cu}},
        {"mul32 R1 *= R6", {I(BPF_OP_MUL32_X, 1, 6, 0, 0)}, {0xE0020294u, 0xE3A03000u}},
        {"mul64 R1 *= R6", {I(BPF_OP_MUL64_X, 1, 6, 0, 0)},
         {0xE00C0295u, 0xE00E0394u, 0xE08CE00Eu, 0xE083C492u, 0xE08E3003u, 0xE1A0200Cu}},
        {"neg64 R1", {I(BPF_OP_NEG64, 1, 0, 0, 0)}, {0xE2722000u, 0xE2E33000u}},
    });
}

TEST(A32Select, MovesAndByteOrder)
{
    check_cases({
        // The zero-extension marker (imm 1) clears the high word of a
        // register moved onto itself; with another source it is a move.
        {"mov32 R1 = R1 imm 1", {I(BPF_OP_MOV32_X, 1, 1, 0, 1)}, {0xE3A03000u}},
        {"mov32 R1 = R2 imm 1", {I(BPF_OP_MOV32_X, 1, 2, 0, 1)}, {0xE51B7008u, 0xE1A02007u, 0xE3A03000u}},
        {"mov32 R1 = R2", {I(BPF_OP_MOV32_X, 1, 2, 0, 0)}, {0xE51B7008u, 0xE1A02007u, 0xE3A03000u}},
        // The marker is the 32-bit move's only: imm 1 of a 64-bit move is a move.
        {"mov64 R1 = R6 imm 1", {I(BPF_OP_MOV64_X, 1, 6, 0, 1)}, {0xE1A03005u, 0xE1A02004u}},
        {"mov64 R1 = R1", {I(BPF_OP_MOV64_X, 1, 1, 0, 0)}, {0xE1A03003u, 0xE1A02002u}},
        {"movsx64 R6 = (s16)R1", {I(BPF_OP_MOV64_X, 6, 1, 16, 0)}, {0xE1A04802u, 0xE1A04844u, 0xE1A05FC4u}},
        {"movsx32 R2 = (s8)R1", {I(BPF_OP_MOV32_X, 2, 1, 8, 0)},
         {0xE1A06C02u, 0xE1A06C46u, 0xE50B6008u, 0xE3A06000u, 0xE50B6004u}},
        {"movsx64 R2 = (s32)R6", {I(BPF_OP_MOV64_X, 2, 6, 32, 0)}, {0xE50B4008u, 0xE1A07FC4u, 0xE50B7004u}},
        {"bswap16 R1", {I(BPF_OP_BSWAP, 1, 0, 0, 16)}, {0xE6BF2FB2u, 0xE6FF2072u, 0xE0233003u}},
        {"be64 R1", {I(BPF_OP_BE, 1, 0, 0, 64)}, {0xE6BFEF32u, 0xE6BF2F33u, 0xE1A0300Eu}},
        {"le64 R2", {I(BPF_OP_LE, 2, 0, 0, 64)}, {0xE14B60D8u, 0xE14B60F8u}},
    });
}

TEST(A32Select, LoadsAtTheirOffsetLimits)
{
    check_cases({
        {"ldxh R1 = [R2 + 256]", {I(BPF_OP_LDXH, 1, 2, 256, 0)},
         {0xE51B8008u, 0xE3A07C01u, 0xE0877008u, 0xE1D720B0u, 0xE3A03000u}},
        {"ldxb R1 = [R6 + 4095]", {I(BPF_OP_LDXB, 1, 6, 4095, 0)}, {0xE5D42FFFu, 0xE3A03000u}},
        {"ldxw R1 = [R6 - 4095]", {I(BPF_OP_LDXW, 1, 6, -4095, 0)}, {0xE5142FFFu, 0xE3A03000u}},
        {"ldxdw R1 = [R6 + 4091]", {I(BPF_OP_LDXDW, 1, 6, 4091, 0)}, {0xE5942FFBu, 0xE5943FFFu}},
        {"ldxdw R1 = [R6 + 4092]", {I(BPF_OP_LDXDW, 1, 6, 4092, 0)},
         {0xE3A07000u, 0xE3877C0Fu, 0xE38770FCu, 0xE0877004u, 0xE5972000u, 0xE5973004u}},
        // The sign-extending byte load encodes 8 bits of offset.
        {"ldxsb R1 = [R6 + 255]", {I(BPF_OP_LDXSB, 1, 6, 255, 0)}, {0xE1D42FDFu, 0xE1A03FC2u}},
        {"ldxsb R1 = [R6 + 256]", {I(BPF_OP_LDXSB, 1, 6, 256, 0)}, {0xE2847C01u, 0xE1D720D0u, 0xE1A03FC2u}},
        {"ldxsb R1 = [R6 + 257]", {I(BPF_OP_LDXSB, 1, 6, 257, 0)},
         {0xE3A07000u, 0xE3877C01u, 0xE3877001u, 0xE0877004u, 0xE1D720D0u, 0xE1A03FC2u}},
        // A 64-bit load into its own base keeps the base for the second word.
        {"ldxdw R1 = [R1 + 8]", {I(BPF_OP_LDXDW, 1, 1, 8, 0)}, {0xE1A07002u, 0xE5972008u, 0xE597300Cu}},
        {"ldxdw R1 = [R1 + 4096]", {I(BPF_OP_LDXDW, 1, 1, 4096, 0)},
         {0xE3A07A01u, 0xE0877002u, 0xE5972000u, 0xE5973004u}},
    });
}

TEST(A32Select, JumpsAndControl)
{
    check_cases({
        {"jset64 R1, R6", {I(BPF_OP_JSET_X, 1, 6, 1, 0), EXIT}, {0xE002C004u, 0xE003E005u, 0xE19EC00Cu, 0x1A000000u}},
        {"jset32 R1, R6", {I(BPF_OP_JSET32_X, 1, 6, 1, 0), EXIT}, {0xE012C004u, 0x1A000000u}},
        {"jsgt64 R1, R6", {I(BPF_OP_JSGT_X, 1, 6, 1, 0), EXIT}, {0xE1540002u, 0xE0D5C003u, 0xBA000000u}},
        {"jeq64 R1, R6", {I(BPF_OP_JEQ_X, 1, 6, 1, 0), EXIT}, {0xE1530005u, 0x01520004u, 0x0A000000u}},
        {"jeq32 R3, -1", {I(BPF_OP_JEQ32_K, 3, 0, 1, -1), EXIT},
         {0xE3A084FFu, 0xE38888FFu, 0xE3888CFFu, 0xE38880FFu, 0xE3A094FFu, 0xE38998FFu, 0xE3899CFFu, 0xE38990FFu,
          0xE14B61D0u, 0xE1560008u, 0x0A000000u}},
        {"jne R1, R3 stacked", {I(BPF_OP_JNE_X, 1, 3, 1, 0), EXIT},
         {0xE51B900Cu, 0xE51B8010u, 0xE1530009u, 0x01520008u, 0x1A000000u}},
        {"jeq off 0", {I(BPF_OP_JEQ_X, 1, 6, 0, 0)}, {}},
        {"ja off 0", {I(BPF_OP_JA, 0, 0, 0, 0)}, {}},
        {"ja32 imm 0", {I(BPF_OP_JA32, 0, 0, 0, 0)}, {}},
        {"barrier", {I(BPF_OP_NOSPEC, 0, 0, 0, 0)}, {}},
    });
    // A jump always with off -1 branches to itself; 0x06 with imm 1 skips.
    Fn f({I(BPF_OP_JA, 0, 0, -1, 0), EXIT});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.at(0), (words{0xEAFFFFFEu}));
    Fn g({I(BPF_OP_JA32, 0, 0, 0, 1), I(BPF_OP_MOV64_K, 0, 0, 0, 1), EXIT});
    ASSERT_EQ(g.rc, 0);
    uint32_t imm = ((g.pcl[2] - g.pcl[0]) / 4 - 2);
    EXPECT_EQ(g.at(0), (words{0xEA000000u | imm}));
    // An exit in the middle branches to the exit sequence.
    Fn h({EXIT, EXIT});
    EXPECT_EQ(h.at(0), (words{0xEA000000u | (((h.st.exit_loc - h.pcl[0]) / 4 - 2) & 0xFFFFFF)}));
}

TEST(A32Select, StoresAndImmediateLoads)
{
    check_cases({
        {"stdw [R6 + 8] = -2", {I(BPF_OP_STDW, 6, 0, 8, -2)},
         {0xE3A084FFu, 0xE38888FFu, 0xE3888CFFu, 0xE38880FEu, 0xE3A094FFu, 0xE38998FFu, 0xE3899CFFu, 0xE38990FFu,
          0xE5848008u, 0xE584900Cu}},
        {"stxh [R10 - 256] = R1", {I(BPF_OP_STXH, 10, 1, -256, 0)},
         {0xE51B6040u, 0xE3A074FFu, 0xE38778FFu, 0xE3877CFFu, 0xE0877006u, 0xE1C720B0u}},
        {"stxb [R1 + 4095] = R3", {I(BPF_OP_STXB, 1, 3, 4095, 0)}, {0xE14B81D0u, 0xE5C28FFFu}},
        {"lddw R2 = constant", {I(BPF_OP_LD_IMM64, 2, 0, 0, 7), I(0, 0, 0, 0, -1)},
         {0xE3A06007u, 0xE50B6008u, 0xE3A064FFu, 0xE38668FFu, 0xE3866CFFu, 0xE38660FFu, 0xE50B6004u}},
        {"lddw R1 = map 3 (no context tables)", {I(BPF_OP_LD_IMM64, 1, 1, 0, 3),
            I(0, 0, 0, 0, 0)}, {0xE3A02003u, 0xE3A03000u}},
    });
    check_cases({
        {"lddw R1 = map 3", {I(BPF_OP_LD_IMM64, 1, 1, 0, 3), I(0, 0, 0, 0, 0)},
         {0xE59B7040u, 0xE5977020u, 0xE3A06000u, 0xE3866018u, 0xE7978006u, 0xE1A02008u, 0xE3A03000u}},
        {"lddw R2 = data 1 + 16", {I(BPF_OP_LD_IMM64, 2, 2, 0, 1), I(0, 0, 0, 0, 16)},
         {0xE59B7040u, 0xE5977028u, 0xE3A06000u, 0xE3866008u, 0xE7978006u, 0xE3A06000u, 0xE3866010u, 0xE0988006u,
          0xE3A09000u, 0xE50B8008u, 0xE3A06000u, 0xE50B6004u}},
        {"lddw R1 = function", {I(BPF_OP_LD_IMM64, 1, 4, 0, 0), I(0, 0, 0, 0, 0)},
         {0xE3A06000u, 0xE3866000u, 0xE3866000u, 0xE3866000u, 0xE08F8006u, 0xE1A02008u, 0xE3A03000u}},
    }, BPFT_F_CTX_ARG);
}

TEST(A32Select, AtomicsThroughTheHelper)
{
    // Compare-and-exchange of 64 bits at [R6 + 8] with R1: R0 gets the old value.
    check_cases({
        {"cmpxchg64 [R6 + 8], R1", {I(BPF_OP_ATOMIC_DW, 6, 1, 8, 0xf1)},
         {0xE1A08000u, 0xE1A09001u, 0xE50B0050u, 0xE50B104Cu, 0xE50B2048u, 0xE50B3044u, 0xE1A01004u, 0xE3A07000u,
          0xE3877008u, 0xE0811007u, 0xE3A00085u, 0xE92D0300u, 0xE59B6040u, 0xE5966008u, 0xE3A07000u, 0xE3877028u,
          0xE7966007u, 0xE12FFF36u, 0xE28DD008u, 0xE1A08000u, 0xE1A09001u, 0xE51B7050u, 0xE1A00007u, 0xE51B704Cu,
          0xE1A01007u, 0xE51B7048u, 0xE1A02007u, 0xE51B7044u, 0xE1A03007u, 0xE1A00008u, 0xE1A01009u}},
        // Fetch-add of 32 bits, operand R0 (through T2), old value into R0.
        {"fetch_add32 [R1], R0", {I(BPF_OP_ATOMIC_W, 1, 0, 0, 0x01)},
         {0xE1A08000u, 0xE1A09001u, 0xE50B0050u, 0xE50B104Cu, 0xE50B2048u, 0xE50B3044u, 0xE1A01002u, 0xE3A00000u,
          0xE1A02008u, 0xE1A03009u, 0xE92D0300u, 0xE59B6040u, 0xE5966008u, 0xE3A07000u, 0xE3877028u, 0xE7966007u,
          0xE12FFF36u, 0xE28DD008u, 0xE1A08000u, 0xE1A09001u, 0xE51B7050u, 0xE1A00007u, 0xE51B704Cu, 0xE1A01007u,
          0xE51B7048u, 0xE1A02007u, 0xE51B7044u, 0xE1A03007u, 0xE1A00008u, 0xE1A01009u}},
    }, BPFT_HELPER_MODE_CTX | JIT_F_CTX_ARG);
}

TEST(A32Select, RefusedInput)
{
    struct Bad {
        const char *name;
        std::vector<bpf_insn> code;
    } cases[] = {
        {"lsh32 by 32", {I(BPF_OP_LSH32_K, 1, 0, 0, 32), EXIT}},
        {"lsh32 by -1", {I(BPF_OP_LSH32_K, 1, 0, 0, -1), EXIT}},
        {"arsh64 by 64", {I(BPF_OP_ARSH64_K, 1, 0, 0, 64), EXIT}},
        {"dst R11", {I(BPF_OP_MOV64_K, 11, 0, 0, 0), EXIT}},
        {"src R12", {I(BPF_OP_MOV64_X, 1, 12, 0, 0), EXIT}},
        {"branch past the end", {I(BPF_OP_JA, 0, 0, 1, 0), EXIT}},
        {"branch before the start", {I(BPF_OP_JEQ_X, 1, 2, -2, 0), EXIT}},
        {"ja32 past the end", {I(BPF_OP_JA32, 0, 0, 0, 5), EXIT}},
        {"lddw in the last slot", {EXIT, I(BPF_OP_LD_IMM64, 1, 0, 0, 0)}},
        {"movsx by 24", {I(BPF_OP_MOV64_X, 1, 2, 24, 0), EXIT}},
        {"movsx by 64", {I(BPF_OP_MOV32_X, 1, 2, 64, 0), EXIT}},
        {"movsx by -8", {I(BPF_OP_MOV64_X, 1, 2, -8, 0), EXIT}},
        {"atomic 0x02", {I(BPF_OP_ATOMIC_DW, 1, 2, 0, 0x02), EXIT}},
        {"atomic 0xe0", {I(BPF_OP_ATOMIC_W, 1, 2, 0, 0xe0), EXIT}},
        {"atomic 0xf0", {I(BPF_OP_ATOMIC_W, 1, 2, 0, 0xf0), EXIT}},
    };
    for (const Bad &b : cases) {
        zt_capture_begin();
        Fn f(b.code);
        zt_capture_end();
        EXPECT_EQ(f.rc, -1) << b.name;
    }
    // Opcodes outside the table print their number.
    for (uint8_t op : {0x20, 0x28, 0x30, 0x8c, 0x8f, 0x00, 0xe4, 0xff}) {
        zt_capture_begin();
        Fn f({I(op, 0, 0, 0, 0), EXIT});
        zt_captured out = zt_capture_end();
        EXPECT_EQ(f.rc, -1);
        char want[32];
        snprintf(want, sizeof want, "unknown opcode %02x\n", op);
        EXPECT_EQ(out.out, want);
    }
}

// Every operation field of the classes the dispatcher routes to an emitter
// of the selection, through that emitter directly: the operations it lists
// are translated, every other code is named and refused with nothing
// emitted (so an operation routed to an emitter that does not list it can
// never come out as another one).
TEST(A32Select, EmittersRefuseWhatTheyDoNotList)
{
    jit_prog prog;
    memset(&prog, 0, sizeof prog);
    auto is64 = [](const bpf_insn &in) {
        return BPF_CLASS(in.code) == BPF_CLS_ALU64 || BPF_CLASS(in.code) == BPF_CLS_JMP;
    };
    typedef std::function<int(const bpf_insn &, jit_state *)> emitter;
    const uint8_t ALU[] = {BPF_CLS_ALU, BPF_CLS_ALU64}, JMP[] = {BPF_CLS_JMP, BPF_CLS_JMP32};
    struct Sel {
        const char *name;
        emitter fn;
        const uint8_t *classes;    // op fields of these classes, both sources
        std::vector<uint8_t> ops;  // the listed op fields; or, without classes, the listed codes
        int32_t imm;
    } sels[] = {
        {"alu", [&](const bpf_insn &in, jit_state *st) { return _a32_emit_alu_basic(st, &in, is64(in)); }, ALU,
         {BPF_ADD, BPF_SUB, BPF_MUL, BPF_OR, BPF_AND, BPF_XOR}, 1},
        {"shift", [&](const bpf_insn &in, jit_state *st) { return _a32_emit_shift(st, &in, is64(in)); }, ALU,
         {BPF_LSH, BPF_RSH, BPF_ARSH}, 1},
        {"divmod", [&](const bpf_insn &in, jit_state *st) { return _a32_emit_divmod(&prog, st, &in, is64(in)); },
         ALU, {BPF_DIV, BPF_MOD}, 1},
        {"jump", [&](const bpf_insn &in, jit_state *st) { return _a32_emit_jump(st, &in, is64(in), 0); }, JMP,
         {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE}, 1},
        {"endian", [](const bpf_insn &in, jit_state *st) { return _a32_emit_endian(st, &in); }, nullptr,
         {BPF_OP_LE, BPF_OP_BE, BPF_OP_BSWAP}, 16},
        {"load", [](const bpf_insn &in, jit_state *st) { return _a32_emit_load(st, &in); }, nullptr,
         {BPF_OP_LDXW, BPF_OP_LDXH, BPF_OP_LDXB, BPF_OP_LDXDW, BPF_OP_LDXSW, BPF_OP_LDXSH, BPF_OP_LDXSB}, 0},
    };
    for (const Sel &sel : sels) {
        std::vector<uint8_t> codes;
        if (sel.classes) {
            for (int k = 0; k < 2; k++)
                for (int f = 0; f < 16; f++)
                    for (uint8_t src : {BPF_K, BPF_X})
                        codes.push_back((uint8_t)(sel.classes[k] | f << 4 | src));
        } else {
            for (int c = 0; c < 256; c++)
                codes.push_back((uint8_t)c);
        }
        int listed = 0;
        for (uint8_t c : codes) {
            uint8_t key = sel.classes ? (uint8_t)BPF_OPF(c) : c;
            bool known = std::find(sel.ops.begin(), sel.ops.end(), key) != sel.ops.end();
            listed += known;
            Emit e;
            zt_capture_begin();
            int rc = sel.fn(I(c, 1, 2, 0, sel.imm), &e.st);
            zt_captured out = zt_capture_end();
            char want[32];
            snprintf(want, sizeof want, "unknown opcode %02x\n", c);
            if (known) {
                EXPECT_EQ(rc, 0) << sel.name << std::hex << " 0x" << (int)c;
                EXPECT_GT(e.st.offset, 0u) << sel.name << std::hex << " 0x" << (int)c;
                EXPECT_EQ(out.out, "") << sel.name << std::hex << " 0x" << (int)c;
            } else {
                EXPECT_EQ(rc, -1) << sel.name << std::hex << " 0x" << (int)c;
                EXPECT_EQ(e.st.offset, 0u) << sel.name << std::hex << " 0x" << (int)c << ": nothing emitted";
                EXPECT_EQ(out.out, want) << sel.name;
            }
        }
        EXPECT_EQ(listed, (int)sel.ops.size() * (sel.classes ? 4 : 1)) << sel.name;
    }
    // The byte orders at a width outside 16, 32 and 64 are refused too.
    for (int32_t width : {0, 8, 24, 48, 128}) {
        Emit e;
        bpf_insn in = I(BPF_OP_BE, 1, 0, 0, width);
        zt_capture_begin();
        int rc = _a32_emit_endian(&e.st, &in);
        zt_capture_end();
        EXPECT_EQ(rc, -1) << width;
        EXPECT_EQ(e.st.offset, 0u) << width;
    }
}

TEST(A32Select, EveryListedOpcodeIsTranslated)
{
    // The 121 opcodes; each gets operands that make it valid.
    int count = 0;
    for (int op = 0; op < 256; op++) {
        std::vector<bpf_insn> code = {I((uint8_t)op, 1, 2, 1, 1), I(BPF_OP_MOV64_K, 0, 0, 0, 0), EXIT};
        if ((op & 0xf0) == 0xd0 && (op & 7) != 5 && (op & 7) != 6)
            code[0].imm = 16;
        if ((op & 0xe7) == 0xc3)
            code[0].imm = 0;  // atomic add
        if (op == 0x85)
            code[0].src_reg = 1;
        bool alu = (op & 0x07) == 4 || (op & 0x07) == 7;
        if (alu)
            code[0].off = 0;
        zt_capture_begin();
        Fn f(code);
        zt_captured out = zt_capture_end();
        if (f.rc == 0)
            count++;
        else
            EXPECT_EQ(out.out.substr(0, 15), "unknown opcode ") << std::hex << op;
        if (!alu || f.rc != 0)
            continue;
        // An offset selects the signed forms (division, modulo): refused,
        // and so is any other offset but the sign-extending moves' own.
        code[0].off = 1;
        Fn g(code);
        EXPECT_EQ(g.rc, -1) << std::hex << op;
        EXPECT_NE(std::string(ErrCode_GetInfo()).find("with offset 1"), std::string::npos) << std::hex << op;
    }
    EXPECT_EQ(count, 121);
}

// ---- through the driver ----

TEST(A32Driver, CompilesInEveryBuildAndLinksFunctions)
{
    // Two functions: the first calls the second and loads its address.
    std::vector<bpf_insn> code = {
        I(BPF_OP_CALL, 0, 1, 0, 3),          // call +3: instruction 4
        I(BPF_OP_LD_IMM64, 1, 4, 0, 32), I(0, 0, 0, 0, 0),  // R1 = &function at byte 32
        EXIT,
        I(BPF_OP_MOV64_K, 0, 0, 0, 7),
        EXIT,
    };
    func_rec funcs[2];
    memset(funcs, 0, sizeof funcs);
    funcs[0].func_offset = 0;
    funcs[0].size = 32;
    funcs[1].func_offset = 32;
    funcs[1].size = 16;
    jit_req req;
    req.code = code.data();
    req.code_len = (uint32_t)(code.size() * 8);
    req.func_count = 2;
    req.funcs = funcs;
    jit_params p;
    memset(&p, 0, sizeof p);
    p.arch = 3;
    p.flags = BPFT_F_CTX_ARG;
    ASSERT_EQ(VIMBO_Jit(&req, &p), 0);
    uint8_t *img = (uint8_t *)req.code;
    uint32_t f1 = (uint32_t)funcs[1].func_offset;
    EXPECT_EQ(funcs[0].func_offset, 0);
    EXPECT_EQ(f1, funcs[0].size);
    EXPECT_EQ(req.code_len, funcs[0].size + funcs[1].size);
    // The call lands on the callee's first byte, before its prologue.
    uint32_t bl = rd32(img + 200);
    EXPECT_EQ(bl & 0xFF000000u, 0xEB000000u);
    EXPECT_EQ(200 + 8 + 4 * (int32_t)((bl & 0xFFFFFF) << 8 >> 8), (int32_t)f1);
    // Each prologue holds the image size.
    for (uint32_t start : {0u, f1}) {
        words w;
        for (uint32_t q = start + 24; q < start + 40; q += 4)
            w.push_back(rd32(img + q));
        uint32_t want[4];
        _a32_fixed_words(5, req.code_len, want);
        EXPECT_EQ(w, words(want, want + 4));
    }
    // The function address at 204: r6 = callee - (site + 24), then
    // add r8, pc, r6 at site + 16.
    uint32_t want[4];
    _a32_fixed_words(6, f1 - (204 + 24), want);
    words fa;
    for (uint32_t q = 204; q < 220; q += 4)
        fa.push_back(rd32(img + q));
    EXPECT_EQ(fa, words(want, want + 4));
    EXPECT_EQ(rd32(img + 220), 0xE08F8006u);
    ZQ_FREE(img);
}

TEST(A32Driver, SingleExitCompilesAndFullBufferFails)
{
    // A function of a single exit is 256 bytes of code: the driver's buffer
    // has room for it.
    std::vector<bpf_insn> code = {EXIT};
    func_rec f;
    memset(&f, 0, sizeof f);
    f.size = 8;
    jit_req req = {code.data(), 8, 1, &f};
    jit_params p;
    memset(&p, 0, sizeof p);
    p.arch = 3;
    p.flags = BPFT_HELPER_MODE_CTX;
    ASSERT_EQ(VIMBO_Jit(&req, &p), 0) << ErrCode_GetInfo();
    EXPECT_EQ(req.code_len, 256u);
    ZQ_FREE(req.code);
    // A buffer of exactly that size fails; one word more succeeds.
    jit_prog prog = {code.data(), 1, 0, nullptr, 0};
    std::vector<uint8_t> buf(260);
    uint32_t locs[1];
    jit_args args = {&p, 0, 0, 256, 0, buf.data(), locs, nullptr, false, 0};
    ErrCode_Clear();
    EXPECT_EQ(_a32_jit_func(&prog, &args), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Target buffer too small");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_arm32");
    args.buf_size = 260;
    EXPECT_EQ(_a32_jit_func(&prog, &args), 0);
    EXPECT_EQ(args.code_size, 256u);
}

}  // namespace

// main calls a function placed behind `filler` compare-and-exchange
// instructions (160 bytes of code each).
static int compile_far_call(uint32_t filler, uint32_t *image_size, uint32_t *bl)
{
    std::vector<bpf_insn> code;
    code.push_back(I(BPF_OP_CALL, 0, 1, 0, (int32_t)(1 + filler + 1)));  // to the last function
    code.push_back(EXIT);
    for (uint32_t k = 0; k < filler; k++)
        code.push_back(I(BPF_OP_ATOMIC_DW, 3, 4, 8, 0xf1));
    code.push_back(EXIT);
    code.push_back(I(BPF_OP_MOV64_K, 0, 0, 0, 1));
    code.push_back(EXIT);
    func_rec funcs[3];
    memset(funcs, 0, sizeof funcs);
    funcs[0].size = 16;
    funcs[1].func_offset = 16;
    funcs[1].size = (filler + 1) * 8;
    funcs[2].func_offset = (int32_t)(16 + funcs[1].size);
    funcs[2].size = 16;
    jit_req req = {code.data(), (uint32_t)(code.size() * 8), 3, funcs};
    jit_params p;
    memset(&p, 0, sizeof p);
    p.arch = 3;
    p.flags = BPFT_HELPER_MODE_CTX;
    ErrCode_Clear();
    int r = VIMBO_Jit(&req, &p);
    if (r == 0) {
        *image_size = req.code_len;
        *bl = rd32((uint8_t *)req.code + 200);
        EXPECT_EQ((int64_t)200 + 8 + 4 * (int64_t)((int32_t)(*bl << 8) >> 8), (int64_t)funcs[2].func_offset);
        ZQ_FREE(req.code);
    } else {
        EXPECT_EQ(req.code, code.data());
    }
    return r;
}

TEST(A32Driver, CallBeyondTheBranchReachFailsTheRequest)
{
    uint32_t size = 0, bl = 0;
    // About 17 MB away: the bl reaches.
    ASSERT_EQ(compile_far_call(110000, &size, &bl), 0);
    EXPECT_GT(size, 16u << 20);
    // About 35 MB away: refused, not a call that lands elsewhere.
    EXPECT_EQ(compile_far_call(220000, &size, &bl), -1);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_OUT_OF_RANGE);
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_jit_arm32");
}
