/*
 * Tests relocation of eBPF ELF objects, on small images built row by row with tb_elf and on
 * compiled fixtures. Each case builds the image bytes, wraps them with tb_mem, runs
 * VIMBO_RELO_ProgRelo or VIMBO_RELO_DataRelo, and reads results back from those same bytes,
 * because relocation writes into the image. Failures are checked through the ErrCode record, which
 * holds the last report, and through stdout and stderr captured with zt_capture_begin and
 * zt_capture_end. The global debug flag for VIMBO_DBG_RELO and ErrCode printing are switched on
 * only around one call and reset after it, so later tests see them off. Other cases cover external
 * function ids, VIMBO_RELO_IsReferenced, and runs over truncated or byte-edited copies of a
 * fixture.
 */
#include "elf/vimbo_relo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/vimbo_debug.h"
#include "elf/vimbo_elf.h"
#include "tests/elf/elf_build.h"
#include "tests/support/zt.h"

typedef std::vector<uint8_t> bytes;

// Turns a null name into "(null)" so a function record without a name can still be stored as a
// std::string key.
static std::string str(const char *s) { return s ? s : "(null)"; }

// Exit instruction, used to end code and to fill sections whose contents do not matter.
static const bpf_insn X = VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0);
// A move of 0 into r0, used only to pad code so that relocated instructions sit at non-zero
// offsets.
static const bpf_insn NOP = VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0);
// First half of a 64-bit immediate load into r1 with src 0; relocation sets its src and the imm of
// both halves.
static const bpf_insn LD = VIMBO_INSN_Make(BPF_OP_LD_IMM64, 1, 0, 0, 0);
// Second half of the load, all zero; with_imm puts an addend or a map value in it where a row
// needs one.
static const bpf_insn LD2 = VIMBO_INSN_Make(0, 0, 0, 0, 0);
// A call whose src and imm the row picks; relocation reads src to tell local calls (1) from helper
// calls (0).
static bpf_insn call(int src, int32_t imm) { return VIMBO_INSN_Make(BPF_OP_CALL, 0, (uint8_t)src, 0, imm); }
static bpf_insn with_imm(bpf_insn in, int32_t imm)
{
    // Sets the addend the relocation reads back from the instruction, such as a byte offset into a
    // data section.
    in.imm = imm;
    return in;
}

TEST(Relo, ExtFuncIds)
{
    // Only exact names resolve: "Printf" and "printf " both give -1, as do the empty name and
    // names such as memcpy that are not in the table.
    std::map<std::string, int> want = {{"stdin", 0},       {"stdout", 1},     {"stderr", 2},   {"printf", 1000050},
                                       {"puts", 1000051},  {"exit", 1000105}, {"abort", 1000119}, {"memcpy", -1},
                                       {"Printf", -1},     {"", -1},          {"printf ", -1}};
    for (auto &w : want)
        EXPECT_EQ(VIMBO_RELO_GetExtFuncId(w.first.c_str()), w.second) << w.first;
    // A null name gives -1 and must not be dereferenced.
    EXPECT_EQ(VIMBO_RELO_GetExtFuncId(nullptr), -1);
}

// One relocated instruction: an image built by the row, relocated, and the
// instruction read back.
struct relo_case {
    // Builder that the row's make fills with sections, symbols and relocation entries before
    // build() turns them into image bytes.
    tb_elf t;
    uint32_t sec = 0;  // the section holding the relocated instruction
    uint64_t at = 0;   // its byte offset
};

// data_off gives where each section's data lands in the built image. slot 1 reads the second half
// of a 64-bit load.
static bpf_insn insn_at(const bytes &b, const relo_case &c, uint32_t slot = 0)
{
    return VIMBO_INSN_Get(b.data() + c.t.data_off[c.sec] + c.at, slot);
}

TEST(Relo, ProgReloCases)
{
    struct row {
        const char *name;
        std::function<void(relo_case &)> make;
        // Return value expected from VIMBO_RELO_ProgRelo. src and imm0 are expected at the
        // relocated instruction afterwards; on failure they are the values it was built with.
        int result;
        int src;
        // imm1 is checked only when the instruction at the place is a 64-bit load.
        int32_t imm0, imm1;
        // Null skips the report check, as on success no new report is expected.
        const char *msg;
    } rows[] = {
        {"call in .text",
         [](relo_case &c) {
             // Call at instruction 2 to f at byte 0x30, instruction 6: imm becomes 6 - 2 - 1 = 3,
             // and src stays 1.
             c.sec = c.t.add_code(".text", {NOP, NOP, call(1, -1), X, NOP, NOP, NOP, X});
             uint32_t f = c.t.sym("f", STT_FUNC, (uint16_t)c.sec, 0x30, 16);
             c.t.rel(c.sec, 16, f, 10);
             c.at = 16;
         },
         0, 1, 3, 0, nullptr},
        {"call from a second code section",
         [](relo_case &c) {
             // Expected -29 matches .text's 32 instructions coming first: the call is then at 32 +
             // 2 = 34 and f at 6, so 6 - 34 - 1 = -29.
             uint32_t text = c.t.add_code(".text", std::vector<bpf_insn>(32, X));
             c.sec = c.t.add_code("socket/x", {NOP, NOP, call(1, -1), X});
             uint32_t f = c.t.sym("f", STT_FUNC, (uint16_t)text, 0x30, 16);
             c.t.rel(c.sec, 16, f, 10);
             c.at = 16;
         },
         0, 1, -29, 0, nullptr},
        {"call through the section symbol",
         [](relo_case &c) {
             // Through the section symbol, the target is the call's own imm plus one: 5 + 1 = 6,
             // so 6 - 34 - 1 = 5 - 34.
             uint32_t text = c.t.add_code(".text", std::vector<bpf_insn>(32, X));
             c.sec = c.t.add_code("socket/x", {NOP, NOP, call(1, 5), X});
             c.t.rel(c.sec, 16, c.t.sec_sym((uint16_t)text), 10);
             c.at = 16;
         },
         0, 1, 5 - 34, 0, nullptr},
        {"call landing past its section",
         [](relo_case &c) {
             // The target would be instruction 5 (imm 4 plus one), past the 4 instructions of
             // .text, so the entry fails and imm 4 stays.
             uint32_t text = c.t.add_code(".text", std::vector<bpf_insn>(4, X));
             c.sec = c.t.add_code("socket/x", {NOP, NOP, call(1, 4), X});
             c.t.rel(c.sec, 16, c.t.sec_sym((uint16_t)text), 10);
             c.at = 16;
         },
         -1, 1, 4, 0, "Can't process prog relo: insn:2, sym_id=1, sym_name=.text"},
        {"call into a section that is not text-like",
         [](relo_case &c) {
             // g is a function in the program section socket/y; a call into it is refused, not
             // resolved across program sections.
             uint32_t other = c.t.add_code("socket/y", std::vector<bpf_insn>(4, X));
             c.sec = c.t.add_code("socket/x", {call(1, -1), X});
             c.t.rel(c.sec, 0, c.t.sym("g", STT_FUNC, (uint16_t)other, 0, 8), 10);
         },
         -1, 1, -1, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=g"},
        {"defined call with src 0",
         [](relo_case &c) {
             // A call entry to a defined function requires src 1; with src 0 the entry fails and
             // the instruction is left as it was.
             c.sec = c.t.add_code(".text", {call(0, -1), X});
             c.t.rel(c.sec, 0, c.t.sym("g", STT_FUNC, (uint16_t)c.sec, 8, 8), 10);
         },
         -1, 0, -1, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=g"},
        {"printf",
         [](relo_case &c) {
             // A known external becomes a helper call: src changes from 1 to 0 and imm takes the
             // id from ExtFuncIds.
             c.sec = c.t.add_code("socket/x", {NOP, call(1, -1), X});
             c.t.rel(c.sec, 8, c.t.sym("printf", STT_NOTYPE, SHN_UNDEF, 0), 10);
             c.at = 8;
         },
         0, 0, 1000050, 0, nullptr},
        {"unknown external",
         [](relo_case &c) {
             c.sec = c.t.add_code("socket/x", {NOP, call(1, -1), X});
             // pad takes symbol index 1, so the report must show memcpy's index as 2.
             c.t.sym("pad", STT_NOTYPE, SHN_UNDEF, 0);
             c.t.rel(c.sec, 8, c.t.sym("memcpy", STT_NOTYPE, SHN_UNDEF, 0), 10);
             c.at = 8;
         },
         -1, 1, -1, 0, "Can't process prog relo: insn:1, sym_id=2, sym_name=memcpy"},
        {"external call with src 0",
         [](relo_case &c) {
             // An external also needs src 1 before it is rewritten; src 0 fails, naming the
             // symbol.
             c.sec = c.t.add_code("socket/x", {call(0, -1), X});
             c.t.rel(c.sec, 0, c.t.sym("printf", STT_NOTYPE, SHN_UNDEF, 0), 10);
         },
         -1, 0, -1, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=printf"},
        {"read-only data",
         [](relo_case &c) {
             // The two rodata sections get ordinals 0 and 1, and the string section ends up with
             // imm0 3 (ordinal 1 plus 2). imm1 = addend 4 + symbol value 8 = 12.
             c.t.add(".rodata.cst8", SHT_PROGBITS, SHF_ALLOC, bytes(8));
             uint32_t str = c.t.add(".rodata.str1.1", SHT_PROGBITS, SHF_ALLOC, bytes(16));
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 4), LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("s", STT_OBJECT, (uint16_t)str, 8, 4), 1);
         },
         0, 2, 3, 12, nullptr},
        {".bss",
         [](relo_case &c) {
             // .bss loads get src 2, imm0 0, and the offset 4 + 8 = 12 in the second half.
             uint32_t bss = c.t.add(".bss", SHT_NOBITS, SHF_WRITE, bytes(32));
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 4), LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("b", STT_OBJECT, (uint16_t)bss, 8, 4), 1);
         },
         0, 2, 0, 12, nullptr},
        {".data",
         [](relo_case &c) {
             // .data gives imm0 1; with no addend the offset is the symbol value, 24.
             uint32_t data = c.t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(32));
             c.sec = c.t.add_code("socket/x", {LD, LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("d", STT_OBJECT, (uint16_t)data, 24, 8), 1);
         },
         0, 2, 1, 24, nullptr},
        {"data place past its section",
         [](relo_case &c) {
             // Addend 16 plus value 24 makes 40, past the 32 bytes of .data, so the load fails
             // unchanged.
             uint32_t data = c.t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(32));
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 16), LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("d", STT_OBJECT, (uint16_t)data, 24, 8), 1);
         },
         -1, 0, 16, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=d"},
        {"third map",
         [](relo_case &c) {
             // Five 28-byte maps m0..m4 give symbols 1 to 5, so symbol 3 is m2 at byte 56, map
             // index 56 / 28 = 2.
             uint32_t maps = c.t.add("maps", SHT_PROGBITS, SHF_WRITE, bytes(140));
             for (int k = 0; k < 5; k++)
                 c.t.sym("m" + std::to_string(k), STT_OBJECT, (uint16_t)maps, (uint64_t)k * 28, 28);
             // The second half's 9 is not touched by a map load, as imm1 9 in the row shows.
             c.sec = c.t.add_code("socket/x", {NOP, with_imm(LD, 0), with_imm(LD2, 9), X});
             c.t.rel(c.sec, 8, 3, 1);
             c.at = 8;
         },
         0, 1, 2, 9, nullptr},
        {"map index past the count",
         [](relo_case &c) {
             // m0's value 0 plus addend 140 gives index 140 / 28 = 5, one past the five maps, so
             // it fails.
             uint32_t maps = c.t.add("maps", SHT_PROGBITS, SHF_WRITE, bytes(140));
             for (int k = 0; k < 5; k++)
                 c.t.sym("m" + std::to_string(k), STT_OBJECT, (uint16_t)maps, (uint64_t)k * 28, 28);
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 140), LD2, X});
             c.t.rel(c.sec, 0, 1, 1);
         },
         -1, 0, 140, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=m0"},
        {"negative map place does not wrap into range",
         [](relo_case &c) {
             // -28 plus 0 must be refused, not taken as a large unsigned offset that lands back
             // among the maps.
             uint32_t maps = c.t.add("maps", SHT_PROGBITS, SHF_WRITE, bytes(140));
             for (int k = 0; k < 5; k++)
                 c.t.sym("m" + std::to_string(k), STT_OBJECT, (uint16_t)maps, (uint64_t)k * 28, 28);
             c.sec = c.t.add_code("socket/x", {with_imm(LD, -28), LD2, X});
             c.t.rel(c.sec, 0, 1, 1);
         },
         -1, 0, -28, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=m0"},
        {"symbol of .maps",
         [](relo_case &c) {
             // In .maps the two 36-byte symbols are counted by position, so b, symbol 2, becomes
             // map 1.
             uint32_t maps = c.t.add(".maps", SHT_PROGBITS, SHF_WRITE, bytes(72));
             c.t.sym("a", STT_OBJECT, (uint16_t)maps, 0, 36);
             c.t.sym("b", STT_OBJECT, (uint16_t)maps, 36, 36);
             c.sec = c.t.add_code("socket/x", {LD, LD2, X});
             c.t.rel(c.sec, 0, 2, 1);
         },
         0, 1, 1, 0, nullptr},
        {"load of a symbol in license",
         [](relo_case &c) {
             // The maps section is section 1, which is why m is given section index 1 directly; a
             // load of a symbol in license then fails.
             c.t.add("maps", SHT_PROGBITS, SHF_WRITE, bytes(28));
             c.t.sym("m", STT_OBJECT, 1, 0, 28);
             uint32_t lic = c.t.add("license", SHT_PROGBITS, SHF_WRITE, bytes(4));
             c.sec = c.t.add_code("socket/x", {LD, LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("_license", STT_OBJECT, (uint16_t)lic, 0, 4), 1);
         },
         -1, 0, 0, 0, "Can't process prog relo: insn:0, sym_id=2, sym_name=_license"},
        {"function address in .text",
         [](relo_case &c) {
             // The load at byte 48 of socket/x's 64 bytes gets src 4 and 0x58 = 0x40 + 0x18,
             // matching .text placed after socket/x in the combined code.
             c.sec = c.t.add_code("socket/x", {NOP, NOP, NOP, NOP, NOP, NOP, LD, LD2});
             uint32_t text = c.t.add_code(".text", std::vector<bpf_insn>(8, X));
             c.t.rel(c.sec, 48, c.t.sym("fn", STT_FUNC, (uint16_t)text, 0x18, 8), 1);
             c.at = 48;
         },
         0, 4, 0x58, 0, nullptr},
        {"function address past .text",
         [](relo_case &c) {
             // Through the section symbol the addend 0x40 is the byte offset, which equals .text's
             // 64 bytes and so is past it.
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 0x40), LD2});
             uint32_t text = c.t.add_code(".text", std::vector<bpf_insn>(8, X));
             c.t.rel(c.sec, 0, c.t.sec_sym((uint16_t)text), 1);
         },
         -1, 0, 0x40, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=.text"},
        {"address of another code section",
         [](relo_case &c) {
             // Taking the address of a function in another program section fails, as the call into
             // socket/y does.
             uint32_t other = c.t.add_code("socket/y", std::vector<bpf_insn>(4, X));
             c.sec = c.t.add_code("socket/x", {LD, LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("g", STT_FUNC, (uint16_t)other, 0, 8), 1);
         },
         -1, 0, 0, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=g"},
        {"load in the last slot",
         [](relo_case &c) {
             // The load is the section's last instruction, with no slot for its second half, so it
             // fails.
             uint32_t data = c.t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(32));
             c.sec = c.t.add_code("socket/x", {NOP, LD});
             c.t.rel(c.sec, 8, c.t.sym("d", STT_OBJECT, (uint16_t)data, 0, 8), 1);
             c.at = 8;
         },
         -1, 0, 0, 0, "Can't process prog relo: insn:1, sym_id=1, sym_name=d"},
        {"offset past the section",
         [](relo_case &c) {
             // Byte 16 is instruction 2 of a two-instruction section; the call at 0 is left with
             // src 1, imm -1.
             c.sec = c.t.add_code("socket/x", {call(1, -1), X});
             c.t.rel(c.sec, 16, c.t.sym("printf", STT_NOTYPE, SHN_UNDEF, 0), 10);
         },
         -1, 1, -1, 0, "Can't process prog relo: insn:2, sym_id=1, sym_name=printf"},
        {"other opcode",
         [](relo_case &c) {
             // An entry on an instruction that is neither a call nor a 64-bit load fails.
             c.sec = c.t.add_code("socket/x", {NOP, X});
             c.t.rel(c.sec, 0, c.t.sym("printf", STT_NOTYPE, SHN_UNDEF, 0), 10);
         },
         -1, 0, 0, 0, "Can't process prog relo: insn:0, sym_id=1, sym_name=printf"},
        {"symbol index past the table",
         [](relo_case &c) {
             // Symbol 9 does not exist, so the report shows sym_id -1 and the null name printed as
             // "(null)".
             c.sec = c.t.add_code("socket/x", {call(1, -1), X});
             c.t.rel(c.sec, 0, 9, 10);
         },
         -1, 1, -1, 0, "Can't process prog relo: insn:0, sym_id=-1, sym_name=(null)"},
        {"zeroed entry",
         [](relo_case &c) {
             c.sec = c.t.add_code("socket/x", {call(1, -1), X});
             // An entry with type 0 is skipped: relocation succeeds and the call keeps src 1, imm
             // -1.
             c.t.rel(c.sec, 0, 0, 0);
         },
         0, 1, -1, 0, nullptr},
    };
    for (auto &r : rows) {
        // Each row starts from a fresh builder, so sections and symbols do not carry over between
        // rows.
        relo_case c;
        r.make(c);
        bytes b = c.t.build();
        elf_mem m = tb_mem(b);
        // Clears the last report so that a row expecting a message cannot pass on one left by an
        // earlier row.
        ErrCode_Clear();
        // Captures output so traces and error prints from failing rows do not reach the test log.
        zt_capture_begin();
        int got = VIMBO_RELO_ProgRelo(&m);
        zt_capture_end();
        EXPECT_EQ(got, r.result) << r.name;
        bpf_insn in = insn_at(b, c);
        EXPECT_EQ(in.src_reg, r.src) << r.name;
        EXPECT_EQ(in.imm, r.imm0) << r.name;
        // Rows whose place holds a call or another opcode have no second half to check.
        if (in.code == BPF_OP_LD_IMM64) {
            EXPECT_EQ(insn_at(b, c, 1).imm, r.imm1) << r.name;
        }
        if (r.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), r.msg) << r.name;
            EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_relo") << r.name;
        }
    }
}

TEST(Relo, FailureReportsAndTrace)
{
    // The first report of an unknown external is overwritten by the entry's.
    relo_case c;
    // .text's call relocates first, to 3, before socket/x's entry on memcpy fails.
    c.sec = c.t.add_code(".text", {NOP, NOP, call(1, -1), X, NOP, NOP, NOP, X});
    c.at = 16;
    c.t.rel(c.sec, 16, c.t.sym("f", STT_FUNC, (uint16_t)c.sec, 0x30, 16), 10);
    uint32_t x = c.t.add_code("socket/x", {call(1, -1), call(0, 9), call(1, -1), X});
    c.t.rel(x, 0, c.t.sym("memcpy", STT_NOTYPE, SHN_UNDEF, 0), 10);
    bytes b = c.t.build();
    elf_mem m = tb_mem(b);
    // Turns on process tracing for relocation only for this call; the flag is global and is reset
    // right after.
    g_vimbo_debug_flags[VIMBO_DBG_RELO] = VIMBO_DBG_PROCESS;
    zt_capture_begin();
    EXPECT_EQ(VIMBO_RELO_ProgRelo(&m), -1);
    zt_captured out = zt_capture_end();
    g_vimbo_debug_flags[VIMBO_DBG_RELO] = 0;
    // The single trace line is for the one call that was relocated.
    EXPECT_EQ(out.out, "\e[32m[vimbo:relo:process] \e[0m\e[32mRelo insn 2 from -1 to 3 \n\e[0m");
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't process prog relo: insn:0, sym_id=2, sym_name=memcpy");
    // A failure does not roll back: .text's call keeps the imm written before socket/x failed.
    EXPECT_EQ(insn_at(b, c).imm, 3) << "what was relocated before the failure stays";

    // A call with src 0 traces its error.
    relo_case d;
    d.sec = d.t.add_code(".text", {call(0, -1), X});
    d.t.rel(d.sec, 0, d.t.sym("g", STT_FUNC, (uint16_t)d.sec, 8, 8), 10);
    bytes db = d.t.build();
    elf_mem dm = tb_mem(db);
    g_vimbo_debug_flags[VIMBO_DBG_RELO] = VIMBO_DBG_PROCESS;
    zt_capture_begin();
    VIMBO_RELO_ProgRelo(&dm);
    out = zt_capture_end();
    g_vimbo_debug_flags[VIMBO_DBG_RELO] = 0;
    // The failing src 0 call leaves this trace line instead of a relocation line.
    EXPECT_EQ(out.out, "\e[32m[vimbo:relo:process] \e[0m\e[32mErr: not call \n\e[0m");
}

TEST(Relo, ReportSequence)
{
    // Every report as it is recorded: the step's own, then the entry's.
    struct row {
        const char *name;
        std::function<void(relo_case &)> make;
        std::vector<std::string> reports;
    } rows[] = {
        {"map index past the count",
         [](relo_case &c) {
             uint32_t maps = c.t.add("maps", SHT_PROGBITS, SHF_WRITE, bytes(140));
             for (int k = 0; k < 5; k++)
                 c.t.sym("m" + std::to_string(k), STT_OBJECT, (uint16_t)maps, (uint64_t)k * 28, 28);
             c.sec = c.t.add_code("socket/x", {with_imm(LD, 140), LD2, X});
             c.t.rel(c.sec, 0, 1, 1);
         },
         {"-8:Out of range", "-1:Can't process prog relo: insn:0, sym_id=1, sym_name=m0"}},
        {"unknown external",
         [](relo_case &c) {
             c.sec = c.t.add_code("socket/x", {call(1, -1), X});
             c.t.rel(c.sec, 0, c.t.sym("memcpy", STT_NOTYPE, SHN_UNDEF, 0), 10);
         },
         {"-1:Err: Can't find func memcpy \n", "-1:Can't process prog relo: insn:0, sym_id=1, sym_name=memcpy"}},
        {"load without section",
         [](relo_case &c) {
             c.sec = c.t.add_code("socket/x", {LD, LD2, X});
             c.t.rel(c.sec, 0, c.t.sym("ext", STT_NOTYPE, SHN_UNDEF, 0), 1);
         },
         {"-1:Can't get sym ext section", "-1:Can't process prog relo: insn:0, sym_id=1, sym_name=ext"}},
    };
    for (auto &r : rows) {
        relo_case c;
        r.make(c);
        bytes b = c.t.build();
        elf_mem m = tb_mem(b);
        // With printing on, every report is written to stderr when it is recorded, so the captured
        // text holds them all in order.
        ErrCode_EnablePrint(true);
        zt_capture_begin();
        EXPECT_EQ(VIMBO_RELO_ProgRelo(&m), -1) << r.name;
        zt_captured out = zt_capture_end();
        ErrCode_EnablePrint(false);
        std::vector<std::string> got;
        size_t at = 0;
        // Each report starts with "ErrCode: vimbo_relo("; the code runs from after "):" to the
        // next space, and the info from after "ErrInfo: " to " \r\n".
        while ((at = out.err.find("ErrCode: vimbo_relo(", at)) != std::string::npos) {
            size_t code = out.err.find("):", at) + 2;
            size_t info = out.err.find("ErrInfo: ", code) + 9;
            got.push_back(out.err.substr(code, out.err.find(' ', code) - code) + ":" +
                          out.err.substr(info, out.err.find(" \r\n", info) - info));
            // Searching on from the info start finds the next report and not this one again.
            at = info;
        }
        EXPECT_EQ(got, r.reports) << r.name << "\n" << out.err;
    }
}

TEST(Relo, RelocationSectionsConsumed)
{
    relo_case c;
    c.sec = c.t.add_code(".text", {call(1, -1), X});
    uint32_t data = c.t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(16));
    uint32_t f = c.t.sym("f", STT_FUNC, (uint16_t)c.sec, 8, 8);
    c.t.rel(c.sec, 0, f, 10);
    c.t.rel(data, 8, f, 2);
    bytes b = c.t.build();
    elf_mem m = tb_mem(b);
    // The relocation section names come from the target names with a ".rel" prefix; their ids are
    // looked up before relocation changes them.
    uint32_t rel_text = (uint32_t)ELFLIB_GetSecIDByName(&m, ".rel.text");
    uint32_t rel_data = (uint32_t)ELFLIB_GetSecIDByName(&m, ".rel.data");
    ASSERT_EQ(VIMBO_RELO_ProgRelo(&m), 0);
    // A consumed relocation section has its sh_type set to 0, so it is not processed again;
    // .rel.data, whose target is data, keeps SHT_REL.
    EXPECT_EQ(ELF_GET(ELFLIB_GetSecByID(&m, rel_text), sh_type), 0u);
    EXPECT_EQ(ELF_GET(ELFLIB_GetSecByID(&m, rel_data), sh_type), (uint32_t)SHT_REL);
    // The call at 0 to f at byte 8 becomes 1 - 0 - 1 = 0.
    EXPECT_EQ(insn_at(b, c).imm, 0);

    // A relocation section of a code section whose entries are not valid is
    // consumed and fails the relocation: skipping it would leave its code
    // unrelocated.
    struct row {
        const char *name;
        uint64_t field, value;
    } rows[] = {{"data past the end", 32, 0x10000}, {"entry size 8", 56, 8}, {"entry size 24", 56, 24}};
    for (auto &r : rows) {
        // Rebuilding gives a fresh image each time, so only this row's edit is present.
        bytes e = c.t.build();
        tb_poke<uint64_t>(e, c.t.shdr_off(rel_text) + r.field, r.value);
        elf_mem em = tb_mem(e);
        EXPECT_EQ(VIMBO_RELO_ProgRelo(&em), -1) << r.name;
        EXPECT_EQ(ELF_GET(ELFLIB_GetSecByID(&em, rel_text), sh_type), 0u) << r.name;
    }
    // Entry size 0 is the same as 16.
    bytes z = c.t.build();
    // An sh_entsize of 0 is taken as 16, the size of an Elf64_Rel entry, so relocation still
    // succeeds.
    tb_poke<uint64_t>(z, c.t.shdr_off(rel_text) + 56, 0);
    elf_mem zm = tb_mem(z);
    EXPECT_EQ(VIMBO_RELO_ProgRelo(&zm), 0);

    // The target section's data leaves the image: its entries fail.
    bytes t = c.t.build();
    // sh_offset is byte 24 of the header; pointing .text at the last 8 bytes leaves its 16 bytes
    // running past the image.
    tb_poke<uint64_t>(t, c.t.shdr_off(c.sec) + 24, t.size() - 8);
    elf_mem tm = tb_mem(t);
    EXPECT_EQ(VIMBO_RELO_ProgRelo(&tm), -1);
}

// The compiled objects relocate in full; read back, every call and load has
// its final form.
TEST(Relo, CompiledObjects)
{
    for (const char *name : {"progs.o", "progs_g.o"}) {
        // An empty fixture means it could not be read, so the rest would test nothing.
        bytes b = tb_fixture(name);
        ASSERT_FALSE(b.empty());
        elf_mem m = tb_mem(b);
        ASSERT_EQ(VIMBO_RELO_ProgRelo(&m), 0) << name << ": " << ErrCode_GetInfo();
        for (uint32_t i = 1; i < ELFLIB_GetSecNum(&m); i++) {
            Elf64_Shdr *s = ELFLIB_GetSecByID(&m, i);
            if (ELF_GET(s, sh_type) == SHT_REL) {
                // No SHT_REL section left in place may target a program section; those must all
                // have been consumed.
                EXPECT_FALSE(ELFLIB_IsProgSec(ELFLIB_GetRelTarget(&m, s))) << "every code relocation consumed";
            }
        }
        // The duplicated program code is checked below, then freed with MEM_Free.
        uint8_t *image = (uint8_t *)ELF_DupProgs(&m);
        ASSERT_NE(image, nullptr);
        int32_t len = (int32_t)ELFLIB_GetProgsSize(&m);
        std::vector<func_rec> recs(ELFLIB_GetFuncNum(&m));
        ASSERT_EQ(ELFLIB_GetFuncRecs(&m, recs.data(), (int)recs.size()), (int)recs.size());
        std::map<int32_t, std::string> starts;
        for (auto &r : recs)
            starts[r.func_offset / 8] = str(r.func_name);

        std::vector<std::string> helpers, called, loads;
        for (int32_t i = 0; i < len / 8; i++) {
            bpf_insn in = VIMBO_INSN_Get(image, (uint32_t)i);
            if (in.code == BPF_OP_CALL && in.src_reg == BPF_PSEUDO_CALL) {
                // A local call's target is the next instruction plus imm, and it must lie inside
                // the combined code.
                int32_t t = i + in.imm + 1;
                ASSERT_TRUE(t >= 0 && t < len / 8) << name << " call at " << i;
                // Calls between sections land on function starts.
                if (starts.count(t))
                    called.push_back(starts[t]);
            } else if (in.code == BPF_OP_CALL) {
                helpers.push_back(std::to_string(in.imm));
            } else if (in.code == BPF_OP_LD_IMM64) {
                bpf_insn hi = VIMBO_INSN_Get(image, (uint32_t)i + 1);
                loads.push_back(std::to_string(in.src_reg) + ":" + std::to_string(in.imm) + ":" +
                                std::to_string(hi.imm));
                // Skips the second half so it is not read as an instruction of its own.
                i++;
            }
        }
        MEM_Free(image, "relo_test", __LINE__);
        // prog_one: prandom, count_key, printf, add_step, lookup;
        // prog_two: puts, lookup, count_key; count_key: lookup, add_step.
        EXPECT_EQ(helpers, (std::vector<std::string>{"1", "7", "1000050", "1", "1000051", "1"})) << name;
        EXPECT_EQ(called, (std::vector<std::string>{"add_step", "count_key", "add_step", "count_key"})) << name;
        Elf64_Shdr *text = ELFLIB_GetSecByName(&m, ".text");
        Elf64_Sym *twice = ELFLIB_GetDefinedSymByName(&m, "twice");
        // A function address load carries src 4 and the function's byte value in .text, so the
        // expected entry is built from the symbol.
        std::string twice_at = "4:" + std::to_string(ELF_GET(twice, st_value)) + ":0";
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(loads, (std::vector<std::string>{
                             "2:2:0",   // .text: mask in .rodata.cst8 (ordinal 0)
                             "1:0:0",   // counts
                             "2:4:0",   // steps in .rodata.cst16
                             "2:5:0",   // table in .rodata
                             "2:1:8",   // socket/one: total_ptr in .data
                             "2:0:0",   // seen in .bss
                             "2:3:0",   // the string in .rodata.str1.1
                             "1:2:0",   // names
                             "2:3:8",   // kprobe/two: "two" after "one %d\n"
                             "1:1:0",   // events
                             "2:1:16",  // keep_ptr
                             twice_at,  // twice's address
                             "2:1:24",  // twice_ptr
                         }))
            << name;
    }
    bytes d = tb_fixture("deadfn.o");
    elf_mem dm = tb_mem(d);
    ASSERT_EQ(VIMBO_RELO_ProgRelo(&dm), 0) << ErrCode_GetInfo();
    Elf64_Sym *prog = ELFLIB_GetDefinedSymByName(&dm, "prog_main");
    const uint8_t *code = ELFLIB_GetSymData(&dm, prog);
    std::vector<int32_t> ids;
    // prog_main's code is read through its symbol, st_size bytes at 8 bytes per instruction.
    for (uint32_t i = 0; i < ELF_GET(prog, st_size) / 8; i++) {
        bpf_insn in = VIMBO_INSN_Get(code, i);
        if (in.code == BPF_OP_CALL && in.src_reg == 0)
            ids.push_back(in.imm);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1000105, 1000119})) << "exit and abort";
}

TEST(Relo, DataRelo)
{
    bytes b = tb_fixture("progs.o");
    ASSERT_FALSE(b.empty());
    elf_mem m = tb_mem(b);
    Elf64_Shdr *data = ELFLIB_GetSecByName(&m, ".data");
    uint64_t size = ELF_GET(data, sh_size);
    // DataRelo writes into the caller's copy of .data, not into the image, so a copy is made
    // first.
    bytes copy(ELFLIB_GetSecData(&m, data), ELFLIB_GetSecData(&m, data) + size);
    std::vector<uint8_t> bss(8), text(0x1000);
    void *ro[4] = {};
    // Bases for .bss, .data, four read-only sections and .text; every pointer written is a base
    // plus an offset.
    data_bases bases = {bss.data(), copy.data(), ro, text.data()};
    ASSERT_EQ(VIMBO_RELO_DataRelo(&m, &bases), 0) << ErrCode_GetInfo();
    auto word = [&](uint64_t off) { return tb_peek<uint64_t>(copy, off); };
    EXPECT_EQ(word(8), (uint64_t)(uintptr_t)copy.data()) << "total_ptr: total at 0 of .data";
    EXPECT_EQ(word(16), (uint64_t)(uintptr_t)text.data()) << "keep_ptr: keep_me at 0 of .text";
    uint64_t twice = ELF_GET(ELFLIB_GetDefinedSymByName(&m, "twice"), st_value);
    EXPECT_EQ(word(24), (uint64_t)(uintptr_t)text.data() + twice)
        << "twice_ptr: the .text section symbol plus the addend the word held";
    // total at 0 is not the place of any entry, so it keeps its initial value 5.
    EXPECT_EQ(word(0), 5u) << "total itself is not relocated";

    // Failures: no record, a missing base, a place past .data.
    EXPECT_EQ(VIMBO_RELO_DataRelo(&m, nullptr), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't process data relo: sec:9, symbol:total_ptr, target:total");
    data_bases no_text = {bss.data(), copy.data(), ro, nullptr};
    // Without a .text base, total_ptr still succeeds, and the failure is the next entry, keep_ptr.
    EXPECT_EQ(VIMBO_RELO_DataRelo(&m, &no_text), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't process data relo: sec:9, symbol:keep_ptr, target:keep_me");

    tb_elf t;
    uint32_t d = t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(16));
    uint32_t v = t.sym("v", STT_OBJECT, (uint16_t)d, 0, 4);
    t.rel(d, 8, v, 2);
    // The entry at 12 writes 8 bytes up to 20, past the 16 bytes of .data; no symbol covers 12, so
    // the report shows "?".
    t.rel(d, 12, v, 2);  // the word would end past .data
    bytes tb = t.build();
    elf_mem tm = tb_mem(tb);
    bytes small(16, 0xee);
    data_bases sb = {nullptr, small.data(), nullptr, nullptr};
    EXPECT_EQ(VIMBO_RELO_DataRelo(&tm, &sb), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't process data relo: sec:1, symbol:?, target:v");
    // Entries are applied in order and not undone, so the word at 8 holds the base of .data plus
    // v's value 0.
    EXPECT_EQ(tb_peek<uint64_t>(small, 8), (uint64_t)(uintptr_t)small.data()) << "the first word was written";

    bytes none = tb_elf().build();
    elf_mem nm = tb_mem(none);
    // An image with no relocations succeeds even without bases.
    EXPECT_EQ(VIMBO_RELO_DataRelo(&nm, nullptr), 0);

    // The copy stands for the first ".data"; a second one of that name,
    // larger than the first, cannot be written through it.
    tb_elf two;
    uint32_t d1 = two.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(8));
    uint32_t d2 = two.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(64));
    uint32_t w = two.sym("w", STT_OBJECT, (uint16_t)d1, 0, 4);
    // The entry targets the second .data at byte 48, beyond the 8 bytes the single copy in bases
    // covers.
    two.rel(d2, 48, w, 2);
    bytes tw = two.build();
    elf_mem twm = tb_mem(tw);
    bytes first(8, 0xee);
    data_bases fb = {nullptr, first.data(), nullptr, nullptr};
    EXPECT_EQ(VIMBO_RELO_DataRelo(&twm, &fb), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't process data relo: sec:2 is a second .data section");
}

TEST(Relo, IsReferenced)
{
    tb_elf t;
    uint32_t text = t.add_code(".text", {LD, LD2, X});
    uint32_t a = t.add(".rodata.a", SHT_PROGBITS, 0, bytes(16));
    uint32_t b = t.add(".rodata.b", SHT_PROGBITS, 0, bytes(16));
    uint32_t info = t.add(".debug_info", SHT_PROGBITS, 0, bytes(16));
    uint32_t btf = t.add(".BTF.ext", SHT_PROGBITS, 0, bytes(16));
    t.rel(text, 0, t.sym("x", STT_OBJECT, (uint16_t)a, 8, 4), 1);
    t.rel(info, 0, t.sym("y", STT_OBJECT, (uint16_t)b, 4, 4), 3);
    t.rel(btf, 0, t.sym("z", STT_OBJECT, (uint16_t)b, 8, 4), 4);
    bytes img = t.build();
    elf_mem m = tb_mem(img);
    // With last argument 1, the entry for x at byte 8 of section a counts though the query offset
    // is 0; with 0 only offset 8 matches.
    EXPECT_TRUE(VIMBO_RELO_IsReferenced(&m, a, 0, 1));
    EXPECT_TRUE(VIMBO_RELO_IsReferenced(&m, a, 8, 0));
    EXPECT_FALSE(VIMBO_RELO_IsReferenced(&m, a, 4, 0));
    // Section b is referenced only from .debug_info and .BTF.ext, whose entries are ignored.
    EXPECT_FALSE(VIMBO_RELO_IsReferenced(&m, b, 0, 1)) << "debug and type references do not count";
    EXPECT_FALSE(VIMBO_RELO_IsReferenced(&m, 0, 0, 1)) << "the null symbol of no entry matches";
    // A negative offset matches no entry.
    EXPECT_FALSE(VIMBO_RELO_IsReferenced(&m, a, -8, 0));
}

// Relocation writes into the image: run it over truncated and edited copies
// of a compiled object, each exactly as long as its length.
TEST(Relo, TruncatedAndEditedImages)
{
    bytes full = tb_fixture("progs.o");
    ASSERT_FALSE(full.empty());
    // Every third prefix of the fixture, empty included, so cuts fall in headers, data and section
    // headers.
    for (size_t len = 0; len <= full.size(); len += 3) {
        // Each prefix is its own heap block of exactly len bytes, so any read or write past len
        // leaves the allocation.
        bytes *b = new bytes(full.begin(), full.begin() + (long)len);
        elf_mem m = {b->empty() ? nullptr : b->data(), len};
        VIMBO_RELO_ProgRelo(&m);
        delete b;
    }
    elf_mem fm = tb_mem(full);
    uint64_t shoff = ELF_GET(ELFLIB_GetEhdr(&fm), e_shoff);
    for (size_t k = 0; k < full.size(); k++) {
        // Every header byte and every byte from the section headers onward is edited, but in
        // between only every fourth byte, to keep the run short.
        if (k >= 64 && k < shoff && k % 4 != 0)
            continue;
        for (uint8_t v : {0x00, 0xff}) {
            bytes b = full;
            b[k] = v;
            elf_mem m = tb_mem(b);
            // Return values are ignored; the run only has to finish without touching memory
            // outside the image.
            VIMBO_RELO_ProgRelo(&m);
            // The caller's copy of .data is as large as .data.
            Elf64_Shdr *data = ELFLIB_GetSecByName(&m, ".data");
            // The copy is one byte larger than .data, or a single byte when .data has no data in
            // the edited image.
            bytes copy(ELFLIB_GetSecData(&m, data) ? ELF_GET(data, sh_size) + 1 : 1);
            bytes other(64);
            // Every other base points at one 64-byte buffer; the point is that DataRelo finishes,
            // not what it writes.
            void *ro[4] = {other.data(), other.data(), other.data(), other.data()};
            data_bases bases = {other.data(), copy.data(), ro, other.data()};
            VIMBO_RELO_DataRelo(&m, &bases);
        }
    }
}
