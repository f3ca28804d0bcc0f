/*
 * Drives the program-image passes on small ELF images made by the test builder. The passes covered
 * drop debug, BTF and LLVM sections, reorder sections while gathering the code together, and add a
 * data-init section that turns pointer relocations in global data into instructions. Each test
 * builds an image with tb_elf and runs one pass over an elf_mem view of it. It then opens the
 * pass's vbuf output as a second view and reads back names, bytes, headers and symbols. Failures
 * are checked through the error code module, whose info string and file name the pass sets.
 */
#include "elf/elf_prog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/elf/elf_build.h"

namespace {

// Flags given to the writable global data sections in these images.
const uint16_t SHF_DATA = SHF_ALLOC | SHF_WRITE;

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Builds n instructions whose last one is an exit; n must be at least 1, since back() of an empty
// vector is undefined.
std::vector<bpf_insn> code(size_t n)
{
    std::vector<bpf_insn> c(n, VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0));
    c.back() = VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0);
    return c;
}

// The output of one step, kept for inspection.
struct step_out {
    // A copy of the output's payload, so the step's vbuf can be released while its bytes stay
    // readable.
    std::vector<uint8_t> img;
    int ret;
    elf_mem mem() { return tb_mem(img); }
};

// Takes its input by value, so nothing the pass does to the image it is given reaches the caller's
// vector. It keeps only the bytes from data_offset to data_offset + data_size, and an output
// without a buffer leaves img empty.
step_out run_data_init(std::vector<uint8_t> in)
{
    elf_mem m = tb_mem(in);
    vbuf out = {};
    step_out s;
    s.ret = ELFLIB_AddDataInitSec(&m, &out);
    if (out.buf)
        s.img.assign(out.buf + out.data_offset, out.buf + out.data_offset + out.data_size);
    VBUF_Release(&out);
    return s;
}

// Names of every section after the null header at index 0, in output order; a section without a
// name shows as "?".
std::vector<std::string> sec_names(const elf_mem *m)
{
    std::vector<std::string> v;
    for (uint32_t i = 1; i < ELFLIB_GetSecNum(m); i++) {
        const char *n = ELFLIB_GetSecName(m, ELFLIB_GetSecByID(m, i));
        v.push_back(n ? n : "?");
    }
    return v;
}

// Bytes of the named section, or an empty vector when the section is absent or has no data to
// point at.
std::vector<uint8_t> sec_bytes(const elf_mem *m, const char *name)
{
    Elf64_Shdr *s = ELFLIB_GetSecByName(m, name);
    const uint8_t *d = s ? ELFLIB_GetSecData(m, s) : nullptr;
    if (!d)
        return {};
    return std::vector<uint8_t>(d, d + ELF_GET(s, sh_size));
}

// Parses pairs of hex digits; spaces and '|' only separate groups and are skipped. Example: "95
// 00|01" gives 0x95, 0x00, 0x01.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i < h.size();) {
        if (h[i] == ' ' || h[i] == '|') {
            i++;
            continue;
        }
        v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return v;
}

}  // namespace

TEST(ElfProg, DropByPrefix)
{
    tb_elf e;
    const char *names[] = {".debug_info", ".rel.debug_info", ".BTF", ".BTF.ext", ".rel.BTF", ".llvm_addrsig",
                           ".data", ".debugx", ".rodata", "maps"};
    for (const char *n : names)
        e.add(n, SHT_PROGBITS, 0, zeros(4));
    std::vector<uint8_t> img = e.build();
    elf_mem m = tb_mem(img);
    ELFLIB_DropDebugSecs(&m);
    ELFLIB_DropBtfSecs(&m);
    ELFLIB_DropLlvmSecs(&m);
    // Sections are numbered 1 to 10 in the order of names. A dropped section keeps its slot and
    // gets type 0, so the indices never shift. Dropped are the first six and .debugx (i == 7),
    // which shares the .debug start; .data, .rodata and maps keep SHT_PROGBITS.
    for (uint32_t i = 0; i < 10; i++) {
        bool dropped = i < 6 || i == 7;
        EXPECT_EQ(ELF_GET(ELFLIB_GetSecByID(&m, i + 1), sh_type), dropped ? 0u : (uint32_t)SHT_PROGBITS) << names[i];
    }
}

TEST(ElfProg, AggregationOrder)
{
    tb_elf e;
    uint32_t text = e.add_code(".text", code(2));
    e.add(".data", SHT_PROGBITS, SHF_DATA, zeros(8));
    uint32_t xdp = e.add_code("xdp", code(3));
    e.add_code("tc", code(4));
    e.add("maps", SHT_PROGBITS, SHF_DATA, zeros(8));
    uint32_t x = e.sym("x", STT_FUNC, (uint16_t)xdp, 0, 24);
    e.sym("t", STT_FUNC, (uint16_t)text, 0, 16);
    e.rel(xdp, 0, x);
    std::vector<uint8_t> img = e.build();

    // Flag 0 puts .text after the other code sections and flag 1 before them. In both cases the
    // data sections and .strtab come first and .relxdp and .symtab come last.
    struct {
        int flag;
        std::vector<std::string> order;
    } cases[] = {
        {0, {".data", "maps", ".strtab", "xdp", "tc", ".text", ".relxdp", ".symtab"}},
        {1, {".data", "maps", ".strtab", ".text", "xdp", "tc", ".relxdp", ".symtab"}},
    };
    for (auto &c : cases) {
        // Each case gets its own copy of the image, so one run's input cannot carry changes into
        // the next.
        std::vector<uint8_t> in = img;
        elf_mem m = tb_mem(in);
        vbuf out = {};
        ASSERT_EQ(ELFLIB_AggrProgs(&m, &out, c.flag), 0);
        elf_mem om = {out.buf, out.data_size};
        EXPECT_EQ(sec_names(&om), c.order) << c.flag;
        // symbols follow their sections; relocations their targets
        int ni = c.flag ? 5 : 4;
        EXPECT_EQ(ELF_GET(ELFLIB_GetSymByID(&om, x), st_shndx), ni);
        EXPECT_EQ(ELF_GET(ELFLIB_GetSecByName(&om, ".relxdp"), sh_info), (uint32_t)ni);
        EXPECT_EQ(ELF_GET(ELFLIB_GetSecByName(&om, ".relxdp"), sh_link), 8u);
        VBUF_Release(&out);
    }
}

// A pointer in .data at 16 to byte 4 of .bss; the record, the section, the
// symbol; the relocation section is consumed.
TEST(ElfProg, DataInitRecord)
{
    tb_elf e;
    e.add_code(".text", code(2));
    uint32_t bss = e.add(".bss", SHT_NOBITS, SHF_DATA, zeros(8));
    std::vector<uint8_t> d = zeros(24);
    d[16] = 4;  // the addend in place
    uint32_t data = e.add(".data", SHT_PROGBITS, SHF_DATA, d);
    e.rel(data, 16, e.sym("b", STT_OBJECT, (uint16_t)bss, 0, 8));
    std::vector<uint8_t> img = e.build();
    elf_mem im = tb_mem(img);
    // Size of the input string table, read before the pass; the new section's name is expected to
    // begin there, appended at the old end.
    uint64_t strsize = ELF_GET(ELFLIB_GetStrtabSec(&im), sh_size);

    step_out s = run_data_init(img);
    ASSERT_EQ(s.ret, 0);
    elf_mem m = s.mem();
    // .rel.data is gone, and the new section sits between the code and .symtab at index 5.
    EXPECT_EQ(sec_names(&m), (std::vector<std::string>{".strtab", ".bss", ".data", ".text", ".qel.data.init", ".symtab"}));
    // 48 bytes of six 8-byte instructions: one record of five instructions plus the exit, compared
    // byte for byte.
    EXPECT_EQ(sec_bytes(&m, ".qel.data.init"),
              hex("18 21 00 00 01 00 00 00 | 00 00 00 00 10 00 00 00 | 18 22 00 00 00 00 00 00 | "
                  "00 00 00 00 04 00 00 00 | 7b 21 00 00 00 00 00 00 | 95 00 00 00 00 00 00 00"));
    Elf64_Shdr h = ELF_Load(ELFLIB_GetSecByName(&m, ".qel.data.init"));
    EXPECT_EQ(h.sh_name, strsize);
    EXPECT_EQ(h.sh_type, (uint32_t)SHT_PROGBITS);
    EXPECT_EQ(h.sh_flags, (uint64_t)SHF_EXECINSTR);
    EXPECT_EQ(h.sh_size, 48u);
    // Alignment, link, info, entry size and address must all be zero, checked at once through
    // their OR.
    EXPECT_EQ(h.sh_addralign | h.sh_link | h.sh_info | h.sh_entsize | h.sh_addr, 0u);
    Elf64_Shdr *st = ELFLIB_GetSymtabSec(&m);
    uint32_t n = ELFLIB_GetSymNum(st);
    // The new symbol is the last one. st_info 2 means local binding (the high four bits) with
    // function type, and the symbol names section 5 with value 0 and the section's 48 bytes as its
    // size.
    Elf64_Sym last = ELF_Load(ELFLIB_GetSymByID(&m, n - 1));
    EXPECT_EQ(last.st_name, h.sh_name);
    EXPECT_EQ(last.st_info, 2);
    EXPECT_EQ(last.st_other, 0);
    EXPECT_EQ(last.st_shndx, 5);
    EXPECT_EQ(last.st_value, 0u);
    EXPECT_EQ(last.st_size, 48u);
    EXPECT_STREQ(ELFLIB_GetSymName(&m, ELFLIB_GetSymByID(&m, n - 1)), ".qel.data.init");
    // The symbol table's sh_info equals the input's even though one symbol was appended.
    EXPECT_EQ(ELF_GET(st, sh_info), ELF_GET(ELFLIB_GetSymtabSec(&im), sh_info));
    EXPECT_EQ(ELFLIB_GetSecByName(&m, ".rel.data"), nullptr) << "consumed";
}

// A function pointer in the second .rodata section to 0x40 in .text, which
// starts at 0x100 of the program image; counts of records and the empty case.
TEST(ElfProg, DataInitFunctionPointerAndCounts)
{
    tb_elf e;
    // xdp holds 32 instructions, 256 bytes, so .text starts at 0x100 of the program image.
    e.add_code("xdp", code(32));
    uint32_t text = e.add_code(".text", code(16));
    e.add(".rodata", SHT_PROGBITS, SHF_ALLOC, zeros(8));
    uint32_t ro2 = e.add(".rodata.str", SHT_PROGBITS, SHF_ALLOC, zeros(8));
    e.rel(ro2, 0, e.sym("fn", STT_FUNC, (uint16_t)text, 0x40, 8));
    step_out s = run_data_init(e.build());
    ASSERT_EQ(s.ret, 0);
    elf_mem m = s.mem();
    std::vector<uint8_t> r = sec_bytes(&m, ".qel.data.init");
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(tb_peek<int32_t>(r, 4), 3);
    EXPECT_EQ(r[16], 0x18);
    EXPECT_EQ(r[17], 0x42) << "source field 4, r2";
    // The pointee's place in the program image: 0x100 for the start of .text plus the symbol value
    // 0x40 gives 0x140.
    EXPECT_EQ(tb_peek<int32_t>(r, 20), 0x140);
    EXPECT_EQ(tb_peek<int32_t>(r, 28), 0);

    // three pointers in .data and two in .rodata: 5 records and the exit
    tb_elf c;
    c.add_code(".text", code(2));
    uint32_t bss = c.add(".bss", SHT_NOBITS, SHF_DATA, zeros(8));
    uint32_t dat = c.add(".data", SHT_PROGBITS, SHF_DATA, zeros(24));
    uint32_t ro = c.add(".rodata", SHT_PROGBITS, SHF_ALLOC, zeros(16));
    uint32_t b = c.sym("b", STT_OBJECT, (uint16_t)bss, 0, 8);
    for (int i = 0; i < 3; i++)
        c.rel(dat, 8 * i, b);
    for (int i = 0; i < 2; i++)
        c.rel(ro, 8 * i, b);
    step_out s2 = run_data_init(c.build());
    ASSERT_EQ(s2.ret, 0);
    elf_mem m2 = s2.mem();
    // A record takes 40 bytes, as the 48-byte single case showed, so 5 × 40 + 8 for the exit gives
    // 208.
    EXPECT_EQ(sec_bytes(&m2, ".qel.data.init").size(), 208u);

    // nothing to initialise: the exit alone, and a symbol of size 8
    tb_elf z;
    z.add_code(".text", code(2));
    z.add(".data", SHT_PROGBITS, SHF_DATA, zeros(8));
    step_out s3 = run_data_init(z.build());
    ASSERT_EQ(s3.ret, 0);
    elf_mem m3 = s3.mem();
    EXPECT_EQ(sec_bytes(&m3, ".qel.data.init"), hex("9500000000000000"));
    uint32_t n = ELFLIB_GetSymNum(ELFLIB_GetSymtabSec(&m3));
    // With no records the section holds only the exit, so the symbol's size is 8.
    EXPECT_EQ(ELF_GET(ELFLIB_GetSymByID(&m3, n - 1), st_size), 8u);
}

// Relocations of global data that cannot become a record fail the step.
TEST(ElfProg, DataInitFailures)
{
    // UNDEF relocates against an undefined symbol, and HELD_IN_BSS puts the relocation on .bss
    // itself. POINTEE_OTHER points into .other, and WORD_PAST_END puts an 8-byte word at 9 in the
    // 16-byte .data, so it ends at 17. ENTRIES_OUTSIDE moves the relocation entries off the image,
    // and ENTRY_NO_SYM names symbol 77, which does not exist.
    enum { UNDEF, HELD_IN_BSS, POINTEE_OTHER, WORD_PAST_END, ENTRIES_OUTSIDE, ENTRY_NO_SYM };
    struct {
        int kind;
        const char *msg;
    } cases[] = {
        {UNDEF, "Can't get symbol ext_thing"},
        {HELD_IN_BSS, "Not support"},
        {POINTEE_OTHER, "Not support"},
        {WORD_PAST_END, "Pointer of sym b outside its sec"},
        {ENTRIES_OUTSIDE, "Bad rel sec"},
        {ENTRY_NO_SYM, "Can't get rel's sym"},
    };
    for (auto &c : cases) {
        tb_elf e;
        e.add_code(".text", code(2));
        uint32_t bss = e.add(".bss", SHT_NOBITS, SHF_DATA, zeros(16));
        uint32_t dat = e.add(".data", SHT_PROGBITS, SHF_DATA, zeros(16));
        uint32_t other = e.add(".other", SHT_PROGBITS, SHF_DATA, zeros(16));
        uint32_t b = e.sym("b", STT_OBJECT, (uint16_t)bss, 0, 8);
        switch (c.kind) {
        case UNDEF: e.rel(dat, 0, e.sym("ext_thing", STT_NOTYPE, 0, 0)); break;
        case HELD_IN_BSS: e.rel(bss, 0, b); break;
        case POINTEE_OTHER: e.rel(dat, 0, e.sym("o", STT_OBJECT, (uint16_t)other, 0, 8)); break;
        case WORD_PAST_END: e.rel(dat, 9, b); break;
        case ENTRY_NO_SYM: e.rel(dat, 0, 77); break;
        default: e.rel(dat, 0, b); break;
        }
        std::vector<uint8_t> img = e.build();
        if (c.kind == ENTRIES_OUTSIDE) {
            // The relocation section is the last one the builder added. Its sh_offset is set 8
            // bytes before the image end, so a 16-byte entry cannot fit.
            uint32_t rel = (uint32_t)e.secs.size() - 1;
            tb_poke<uint64_t>(img, e.shdr_off(rel) + offsetof(Elf64_Shdr, sh_offset), img.size() - 8);
        }
        // Clears the error record, so the info and file name checked below come from this run
        // alone.
        ErrCode_Clear();
        step_out s = run_data_init(img);
        EXPECT_LT(s.ret, 0) << c.msg;
        EXPECT_STREQ(ErrCode_GetInfo(), c.msg);
        EXPECT_STREQ(ErrCode_GetFileName(), "elf_prog");
    }
}
