/*
 * Tests the writer that builds an ELF image in a vbuf step by step. The ELF header goes first.
 * Then come the string table, chosen sections, relocation sections and symbol table, each appended
 * back to back, and last the section headers, which also complete the ELF header. The steps share
 * an elf_sectab of output headers and an elf_idx_map that records, for each input section written,
 * its new index and the delta by which offsets into it move. Later steps use that map to renumber
 * relocation targets and symbols. When two inputs are merged, the second input's map entries sit
 * at ELFLIB_MAX_SECS plus its index.
 */
#include "elf/elf_vbuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/elf_utl.h"
#include "tests/elf/elf_build.h"

namespace {

// Output state for one write: the header table, an index map sized for two inputs, the context
// joining them and the output buffer, which the destructor releases.
struct write_fx {
    elf_sectab tab = {};
    elf_idx_map map[2 * ELFLIB_MAX_SECS] = {};
    elf_write_ctx ctx = {&tab, map};
    vbuf out = {};
    // A count of 1 reserves slot 0 for the null header.
    write_fx() { tab.count = 1; }
    ~write_fx() { VBUF_Release(&out); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(out.buf, out.buf + out.data_size); }
};

// Filter that takes every section except the null header.
int all_secs(const elf_mem *, const Elf64_Shdr *sec, void *) { return ELF_GET(sec, sh_type) != SHT_NULL; }
// Filter that takes the section whose name equals the string passed as user.
int by_name(const elf_mem *elf, const Elf64_Shdr *sec, void *user)
{
    const char *n = ELFLIB_GetSecName(elf, sec);
    return n && strcmp(n, (const char *)user) == 0;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i);
    return v;
}

// Reads e_shoff at byte 40 of the ELF header, then the i-th 64-byte section header from there.
Elf64_Shdr out_shdr(const std::vector<uint8_t> &img, uint32_t i)
{
    uint64_t shoff = tb_peek<uint64_t>(img, 40);
    return tb_peek<Elf64_Shdr>(img, shoff + 64ull * i);
}

}  // namespace

// A whole write: header fields, data back to back from 64, renumbering of
// relocation targets and symbols, links to the symbol table written last.
// What belongs to a section that was not written stays out: its relocations
// are not copied and its symbols name no section.
TEST(ElfWriter, WholeWrite)
{
    tb_elf e;
    uint32_t text = e.add_code(
        ".text", {VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 1), VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0)});
    uint32_t data = e.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(16, 1));
    uint32_t other = e.add(".other", SHT_PROGBITS, 0, bytes_of(5, 9));
    e.sym("f", STT_FUNC, (uint16_t)text, 0, 16);
    uint32_t d = e.sym("d", STT_OBJECT, (uint16_t)data, 8, 8);
    uint32_t o = e.sym("o", STT_OBJECT, (uint16_t)other, 0, 1);
    e.rel(data, 0, d);   // target written: renumbered
    e.rel(other, 0, o);  // target not written: not copied
    std::vector<uint8_t> img = e.build();
    elf_mem m = tb_mem(img);
    Elf64_Ehdr in_eh = tb_peek<Elf64_Ehdr>(img, 0);

    write_fx w;
    // The steps run in the order the layout needs. The header comes first, then the string table,
    // .data and .text, then the relocations, which now find their targets in the map, then the
    // symbol table and last the headers.
    ASSERT_EQ(ELFBUF_WriteEhdr(&m, &w.out), 0);
    ASSERT_EQ(ELFBUF_WriteStrtab(&m, nullptr, &w.out, &w.ctx), 0);
    ASSERT_EQ(ELFLIB_WriteSecs(&m, &w.out, &w.ctx, by_name, (void *)".data"), 0);
    ASSERT_EQ(ELFLIB_WriteSecs(&m, &w.out, &w.ctx, by_name, (void *)".text"), 0);
    ASSERT_EQ(ELFBUF_WriteRelSecs(&m, w.map, &w.out, &w.tab), 0);
    ASSERT_EQ(ELFBUF_WriteSymtab(&m, w.map, &w.out, &w.tab), 0);
    ASSERT_EQ(ELFBUF_WriteShdrs(&w.out, &w.tab), 0);
    // The six are the null header, .strtab, .data, .text, .rel.data and .symtab; .rel.other is
    // left out because .other was never written.
    ASSERT_EQ(w.tab.count, 6u);

    std::vector<uint8_t> o_img = w.bytes();
    Elf64_Ehdr eh = tb_peek<Elf64_Ehdr>(o_img, 0);
    EXPECT_EQ(eh.e_shnum, 6);
    EXPECT_EQ(eh.e_shstrndx, 1);
    // The section headers come last, right after the data.
    EXPECT_EQ(eh.e_shoff + 6 * 64, o_img.size());
    EXPECT_EQ(memcmp(eh.e_ident, in_eh.e_ident, EI_NIDENT), 0);
    EXPECT_EQ(eh.e_machine, in_eh.e_machine);
    EXPECT_EQ(eh.e_flags, in_eh.e_flags);

    // Each section's data starts where the previous one ended, beginning at 64, the size of the
    // ELF header, with no padding.
    uint64_t at = 64;
    const char *names[] = {"", ".strtab", ".data", ".text", ".rel.data", ".symtab"};
    elf_mem om = tb_mem(o_img);
    EXPECT_EQ(out_shdr(o_img, 0).sh_type, 0u);
    for (uint32_t i = 1; i < 6; i++) {
        Elf64_Shdr h = out_shdr(o_img, i);
        EXPECT_EQ(h.sh_offset, at) << i;
        at += h.sh_size;
        EXPECT_STREQ(ELFLIB_GetSecName(&om, ELFLIB_GetSecByID(&om, i)), names[i]);
    }
    EXPECT_EQ(at, eh.e_shoff);
    EXPECT_EQ(out_shdr(o_img, 4).sh_info, 2u) << "target .data written as 2";
    // The relocation section links to .symtab, which was written at index 5.
    EXPECT_EQ(out_shdr(o_img, 4).sh_link, 5u);
    Elf64_Sym sd = ELF_Load(ELFLIB_GetSymByID(&om, d));
    EXPECT_EQ(sd.st_shndx, 2);
    EXPECT_EQ(sd.st_value, 8u);
    // Symbol 1 is f, the first symbol the builder added.
    EXPECT_EQ(ELF_Load(ELFLIB_GetSymByID(&om, 1)).st_shndx, 3) << ".text written as 3";
    EXPECT_EQ(ELF_Load(ELFLIB_GetSymByID(&om, o)).st_shndx, SHN_UNDEF) << ".other was not written";
    std::vector<uint8_t> want = bytes_of(16, 1);
    Elf64_Shdr hd = out_shdr(o_img, 2);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), o_img.begin() + (long)hd.sh_offset));
}

// The 128-header limit, for every operation that adds a section.
TEST(ElfWriter, SectionLimit)
{
    tb_elf e;
    uint32_t data = e.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(8, 0));
    e.rel(data, 0, e.sym("x", STT_OBJECT, (uint16_t)data, 0, 8));
    std::vector<uint8_t> img = e.build();
    elf_mem m = tb_mem(img);

    enum { SECS, STRTAB, RELS, SYMTAB };
    for (int op : {SECS, STRTAB, RELS, SYMTAB}) {
        write_fx w;
        ASSERT_EQ(ELFBUF_WriteEhdr(&m, &w.out), 0);
        // Runs the operation under test; here each operation adds exactly one section.
        auto run = [&]() {
            switch (op) {
            case SECS: return ELFLIB_WriteSecs(&m, &w.out, &w.ctx, by_name, (void *)".data");
            case STRTAB: return ELFBUF_WriteStrtab(&m, ".x", &w.out, &w.ctx);
            case RELS: return ELFBUF_WriteRelSecs(&m, w.map, &w.out, &w.tab);
            default: return ELFBUF_WriteSymtab(&m, w.map, &w.out, &w.tab);
            }
        };
        ELFLIB_SetIdxMap(w.map, data, 1, 0);  // the relocations' target was written
        // Preset so that one more header brings the table to its limit of 128.
        w.tab.count = 127;
        ASSERT_EQ(run(), 0) << op << ": the 127th section after the null one fits";
        EXPECT_EQ(w.tab.count, 128u);
        uint64_t len = w.out.data_size;
        ErrCode_Clear();
        // The second run meets a full table and must fail before appending any byte.
        EXPECT_EQ(run(), -38) << op;
        EXPECT_STREQ(ErrCode_GetInfo(), "sec num exceed");
        EXPECT_STREQ(ErrCode_GetFileName(), "elf_vbuf");
        EXPECT_EQ(w.out.data_size, len) << op << ": nothing appended";
        EXPECT_EQ(w.tab.count, 128u);
    }
}

TEST(ElfWriter, NobitsAndNames)
{
    tb_elf e;
    e.add(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, bytes_of(12, 0));
    e.add(".late", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, bytes_of(12, 0));
    e.add(".after", SHT_PROGBITS, 0, bytes_of(4, 0x40));
    std::vector<uint8_t> img = e.build();
    // .bss: range inside the file (the builder gives it the offset of the
    // next data), over bytes that are not its own; .late: range past the
    // end. Neither carries a byte: a NOBITS section is only its size.
    tb_poke<uint64_t>(img, e.shdr_off(2) + offsetof(Elf64_Shdr, sh_offset), img.size());
    elf_mem m = tb_mem(img);

    write_fx w;
    ASSERT_EQ(ELFBUF_WriteEhdr(&m, &w.out), 0);
    // all_secs writes every input section in input order, including the builder's .symtab and
    // .strtab.
    ASSERT_EQ(ELFLIB_WriteSecs(&m, &w.out, &w.ctx, all_secs, nullptr), 0);
    // .bss, .late, .after, .symtab, .strtab
    ASSERT_EQ(w.tab.count, 6u);
    EXPECT_EQ(w.tab.shdr[1].sh_offset, 64u);
    EXPECT_EQ(w.tab.shdr[2].sh_offset, 64u) << ".bss carried nothing";
    EXPECT_EQ(w.tab.shdr[3].sh_offset, 64u) << ".late carried nothing";
    // .after holds 0x40, 0x41, 0x42 and 0x43, read back here as one 32-bit word.
    EXPECT_EQ(tb_peek<uint32_t>(w.bytes(), 64), 0x43424140u) << ".after's bytes come first";
    EXPECT_EQ(w.tab.shdr[2].sh_size, 12u);
    EXPECT_EQ(tb_peek<uint16_t>(w.bytes(), offsetof(Elf64_Ehdr, e_shstrndx)), 5) << "a string table sets e_shstrndx";

    // the string table with a name appended: size and offset of the name
    tb_elf s;
    s.add("a", SHT_PROGBITS, 0);
    std::vector<uint8_t> simg = s.build();
    elf_mem sm = tb_mem(simg);
    Elf64_Shdr *str = ELFLIB_GetStrtabSec(&sm);
    uint64_t old_size = ELF_GET(str, sh_size);
    write_fx w2;
    ASSERT_EQ(ELFBUF_WriteEhdr(&sm, &w2.out), 0);
    // Appending ".qel.depends", 12 characters plus a terminating NUL, grows the table by 13 and
    // places the name at the old end.
    ASSERT_EQ(ELFBUF_WriteStrtab(&sm, ".qel.depends", &w2.out, &w2.ctx), 0);
    EXPECT_EQ(w2.tab.shdr[1].sh_size, old_size + 13);
    std::vector<uint8_t> b = w2.bytes();
    EXPECT_EQ(std::string((const char *)b.data() + 64 + old_size), ".qel.depends");
    EXPECT_EQ(b.size(), 64 + old_size + 13);
    EXPECT_EQ(tb_peek<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx)), 1);
}

// A symbol is appended only to a symbol table that was written last.
TEST(ElfWriter, AppendSymOnlyAfterSymtab)
{
    tb_elf e;
    uint32_t data = e.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(8, 0));
    e.sym("x", STT_OBJECT, (uint16_t)data, 0, 8);
    std::vector<uint8_t> img = e.build();
    elf_mem m = tb_mem(img);
    Elf64_Sym sym = {};
    sym.st_name = 1;
    sym.st_size = 8;

    write_fx w;
    ASSERT_EQ(ELFBUF_WriteEhdr(&m, &w.out), 0);
    EXPECT_EQ(ELFBUF_AppendSym(&m, &sym, &w.out, &w.tab), -1) << "nothing written yet";
    ASSERT_EQ(ELFLIB_WriteSecs(&m, &w.out, &w.ctx, by_name, (void *)".data"), 0);
    uint64_t len = w.out.data_size;
    // After .data the last section is not a symbol table, so the append is refused and the output
    // stays as it was.
    EXPECT_EQ(ELFBUF_AppendSym(&m, &sym, &w.out, &w.tab), -1);
    EXPECT_EQ(w.out.data_size, len);
    EXPECT_EQ(w.tab.shdr[1].sh_size, 8u) << "the data section does not grow";

    ASSERT_EQ(ELFBUF_WriteSymtab(&m, w.map, &w.out, &w.tab), 0);
    uint64_t symsize = w.tab.shdr[2].sh_size;
    // Now .symtab is last. It grows by one 24-byte Elf64_Sym, and the symbol's bytes end the
    // output.
    ASSERT_EQ(ELFBUF_AppendSym(&m, &sym, &w.out, &w.tab), 0);
    EXPECT_EQ(w.tab.shdr[2].sh_size, symsize + 24);
    EXPECT_EQ(w.out.data_size, len + symsize + 24);
    EXPECT_EQ(memcmp(w.out.buf + w.out.data_size - 24, &sym, 24), 0);

    // a symbol table whose data did not reach the output is no place either
    std::vector<uint8_t> bad = img;
    uint32_t st = (uint32_t)e.secs.size();  // .symtab follows the sections added
    tb_poke<uint64_t>(bad, e.shdr_off(st) + offsetof(Elf64_Shdr, sh_offset), bad.size() + 1);
    elf_mem bm = tb_mem(bad);
    write_fx w2;
    ASSERT_EQ(ELFBUF_WriteEhdr(&bm, &w2.out), 0);
    EXPECT_LT(ELFBUF_WriteSymtab(&bm, w2.map, &w2.out, &w2.tab), 0) << "its data lie outside the input";
    EXPECT_NE(std::string(ErrCode_GetInfo()).find("lies outside the file"), std::string::npos);
    // Header slot 1 is filled as SHT_SYMTAB even though the write failed, and AppendSym must
    // refuse all the same.
    EXPECT_EQ(w2.tab.shdr[1].sh_type, (uint32_t)SHT_SYMTAB);
    EXPECT_EQ(ELFBUF_AppendSym(&bm, &sym, &w2.out, &w2.tab), -1);
}

// Relocation offsets move by the target's delta, also with entry size 0;
// an unusable entry size fails instead of being divided by.
TEST(ElfWriter, RelocationDelta)
{
    // 16 is the size of an Elf64_Rel; entry size 0 must behave like 16, and 24 must fail.
    for (uint64_t entsize : {16u, 0u, 24u}) {
        tb_elf e;
        uint32_t data = e.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(32, 0));
        uint32_t x = e.sym("x", STT_OBJECT, (uint16_t)data, 0, 8);
        e.rel(data, 8, x);
        e.rel(data, 16, x);
        std::vector<uint8_t> img = e.build();
        // .rel.data is taken to follow .data directly in the builder's numbering.
        uint32_t rel = data + 1;
        tb_poke<uint64_t>(img, e.shdr_off(rel) + offsetof(Elf64_Shdr, sh_entsize), entsize);
        elf_mem m = tb_mem(img);

        write_fx w;
        ASSERT_EQ(ELFBUF_WriteEhdr(&m, &w.out), 0);
        ASSERT_EQ(ELFLIB_WriteSecs(&m, &w.out, &w.ctx, by_name, (void *)".data"), 0);
        // Offsets into .data move by 0x100 in the output.
        w.map[data].delta = 0x100;
        int r = ELFBUF_WriteRelSecs(&m, w.map, &w.out, &w.tab);
        Elf64_Shdr *rs = ELFLIB_GetSecByID(&m, rel);
        // The first entry's r_offset is read back from the input image, which the step rewrites in
        // place: 8 + 0x100 = 0x108. The second entry, 16 bytes on, becomes 16 + 0x100 = 0x110.
        uint64_t off0 = tb_peek<uint64_t>(img, ELF_GET(rs, sh_offset));
        if (entsize == 24) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(off0, 8u) << "nothing moved";
        } else {
            EXPECT_EQ(r, 0) << entsize;
            EXPECT_EQ(off0, 0x108u);
            EXPECT_EQ(tb_peek<uint64_t>(img, ELF_GET(rs, sh_offset) + 16), 0x110u);
            // The target .data was written at index 1.
            EXPECT_EQ(w.tab.shdr[2].sh_info, 1u);
        }
    }
}

// Two inputs into one: relocation sections of the same name merged, the
// second input's own ones with names moved behind the first string table;
// one symbol table of both.
TEST(ElfWriter, Merge)
{
    tb_elf a;
    uint32_t ad = a.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(16, 0));
    uint32_t ax = a.sym("ax", STT_OBJECT, (uint16_t)ad, 0, 8);
    a.rel(ad, 0, ax);
    std::vector<uint8_t> ia = a.build();
    tb_elf b;
    uint32_t bd = b.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes_of(16, 0));
    uint32_t bo = b.add(".other", SHT_PROGBITS, 0, bytes_of(16, 0));
    uint32_t bx = b.sym("bx", STT_OBJECT, (uint16_t)bd, 0, 8);
    b.sym("by", STT_OBJECT, (uint16_t)bo, 0, 8);
    b.rel(bd, 8, bx);
    b.rel(bo, 4, bx);
    std::vector<uint8_t> ib = b.build();
    // an out-of-range target index in the second input is not looked up
    tb_poke<uint32_t>(ib, b.shdr_off(bo + 2) + offsetof(Elf64_Shdr, sh_info), 5000);
    elf_mem ma = tb_mem(ia), mb = tb_mem(ib);

    write_fx w;
    ASSERT_EQ(ELFBUF_WriteEhdr(&ma, &w.out), 0);
    // a's .data becomes output section 1 with delta 0. b's .data, in its slot behind the first
    // input's entries, also maps to 1 but moves by 0x20.
    w.map[ad] = {1, 0};
    w.map[ELFLIB_MAX_SECS + bd] = {1, 0x20};
    ASSERT_EQ(ELFBUF_MergeRelSecs(&ma, &mb, w.map, &w.out, &w.tab), 0);
    // The three are the null header, the merged .rel.data and b's own .rel.other.
    ASSERT_EQ(w.tab.count, 3u);
    // Two 16-byte entries, one from each input.
    EXPECT_EQ(w.tab.shdr[1].sh_size, 32u) << ".rel.data of both";
    EXPECT_EQ(w.tab.shdr[1].sh_info, 1u);
    // The second entry, 16 bytes into the section, holds b's offset 8 plus b's delta 0x20.
    Elf64_Rel r2 = tb_peek<Elf64_Rel>(w.bytes(), 64 + 16);
    EXPECT_EQ(r2.r_offset, 8u + 0x20) << "the second half moved by its own delta";
    Elf64_Shdr *sa = ELFLIB_GetStrtabSec(&ma);
    Elf64_Shdr *ro = ELFLIB_GetSecByID(&mb, bo + 2);
    // b's own relocation section gets its name offset plus a's string table size, and its target
    // 5000 is copied unchanged.
    EXPECT_EQ(w.tab.shdr[2].sh_name, ELF_GET(ro, sh_name) + ELF_GET(sa, sh_size));
    EXPECT_EQ(w.tab.shdr[2].sh_info, 5000u);

    ASSERT_EQ(ELFBUF_MergeSymtab(&ma, &mb, w.map, &w.out, &w.tab), 0);
    Elf64_Shdr s1 = ELF_Load(ELFLIB_GetSymtabSec(&ma)), s2 = ELF_Load(ELFLIB_GetSymtabSec(&mb));
    EXPECT_EQ(w.tab.shdr[3].sh_size, s1.sh_size + s2.sh_size);
    // b's symbols follow a's, so b's first-global index moves by a's symbol count, which is a's
    // table size divided by 24.
    EXPECT_EQ(w.tab.shdr[3].sh_info, s2.sh_info + s1.sh_size / 24);
    // The merged symbol table ends the output.
    EXPECT_EQ(w.out.data_size, w.tab.shdr[3].sh_offset + s1.sh_size + s2.sh_size);

    tb_elf c;
    c.with_symtab = false;
    c.add(".data", SHT_PROGBITS, 0, bytes_of(4, 0));
    std::vector<uint8_t> ic = c.build();
    elf_mem mc = tb_mem(ic);
    // An input without a symbol table cannot be merged.
    EXPECT_EQ(ELFBUF_MergeSymtab(&ma, &mc, w.map, &w.out, &w.tab), -1);
}

TEST(ElfWriter, BadHeader)
{
    // 63 bytes, one short of a 64-byte ELF header.
    std::vector<uint8_t> img(63, 0);
    elf_mem m = tb_mem(img);
    write_fx w;
    ErrCode_Clear();
    EXPECT_EQ(ELFBUF_WriteEhdr(&m, &w.out), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't get elf header");
    // A failed header write appends nothing.
    EXPECT_EQ(w.out.data_size, 0u);
    EXPECT_EQ(ELFBUF_WriteShdrs(&w.out, &w.tab), -1) << "no header to complete";
}
