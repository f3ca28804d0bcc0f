/*
 * Exercises the ELF reading helpers. It opens a file into an elf_mem and closes it, and looks up
 * section-info views by name, index or type. It copies and duplicates all code sections back to
 * back and walks the functions in them through a callback. It also collects global data sections
 * into a caller-sized array, counts section names in function records and rewrites symbols through
 * an index map. Images come from the test builder or a fixture object, and malformed cases are
 * made by poking header fields of a built image.
 */
#include "elf/elf_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/elf/elf_build.h"
#include "tests/support/zt.h"

typedef std::vector<uint8_t> bytes;
static const char ZQ_MOD[] = "elf_utl_test";

// Turns a null name into "(null)", so string compares never read a null pointer.
static std::string str(const char *s) { return s ? s : "(null)"; }

static void write_file(const std::string &path, const bytes &b)
{
    zt_write_file(path, b.data(), b.size());
}

TEST(ElfUtl, OpenAndClose)
{
    std::string dir = zt_temp_dir();
    write_file(dir + "/not_elf", bytes(100, 'x'));
    // m starts with junk, so the test can see that a failed open resets it to null and 0.
    elf_mem m = {(uint8_t *)1, 5};
    EXPECT_EQ(ELF_Open((dir + "/not_elf").c_str(), &m), -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "wrong magic");
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
    // Close on a view whose buffer is null still zeroes the length.
    m.len = 3;
    ELF_Close(&m);
    EXPECT_EQ(m.len, 0u);

    EXPECT_LT(ELF_Open((dir + "/missing").c_str(), &m), 0);
    EXPECT_EQ(m.buf, nullptr);

    ASSERT_EQ(ELF_Open(ZAV_ELF_FIXTURE_DIR "/progs.o", &m), 0);
    EXPECT_NE(m.buf, nullptr);
    EXPECT_EQ(m.len, tb_fixture("progs.o").size());
    elf_sec_info info;
    EXPECT_EQ(ELF_GetSecInfoByName(&m, "maps", &info), 0);
    EXPECT_EQ(str(info.name), "maps");
    EXPECT_EQ(ELF_GET(info.shdr, sh_size), 3u * 28);
    // The view's data points into the loaded image at the section's file offset.
    EXPECT_EQ(info.data, m.buf + ELF_GET(info.shdr, sh_offset));
    EXPECT_EQ((int)info.index, ELF_GetSecIDByName(&m, "maps"));
    ELF_Close(&m);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
}

TEST(ElfUtl, SectionViews)
{
    tb_elf t;
    uint32_t text = t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, bytes(16, 0x95));
    uint32_t bss = t.add(".bss", SHT_NOBITS, SHF_WRITE, bytes(8));
    uint32_t rod = t.add(".rodata.cst8", SHT_PROGBITS, 0, bytes(8, 7));
    uint32_t f = t.sym("f", STT_FUNC, (uint16_t)text, 0, 16);
    bytes b = t.build();
    elf_mem m = tb_mem(b);

    // Stale values show which fields a failed lookup clears: name and data become null.
    elf_sec_info info = {99, "stale", nullptr, (uint8_t *)1};
    EXPECT_EQ(ELF_GetSecInfoByName(&m, ".nothing", &info), -1);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.data, nullptr);
    // Index 0 is the null header and yields no view.
    EXPECT_EQ(ELF_GetSecInfoByID(&m, 0, &info), -1);
    ASSERT_EQ(ELF_GetSecInfoByID(&m, rod, &info), 0);
    // True even though this section's flags are 0.
    EXPECT_TRUE(ELF_IsRodataSecInfo(&info));
    EXPECT_FALSE(ELF_IsDataSecInfo(&info));
    EXPECT_EQ(info.data, b.data() + t.data_off[rod]);

    Elf64_Shdr *s = ELF_GetNextSecInfo(&m, nullptr, &info);
    EXPECT_EQ(info.index, 0u) << "the walk starts at the null header";
    // The typed walk resumes after s and returns the first SHT_NOBITS header, which is .bss.
    EXPECT_EQ(ELF_GetNextSecInfoByType(&m, SHT_NOBITS, s, &info), ELFLIB_GetSecByID(&m, bss));
    EXPECT_TRUE(ELF_IsBssSecInfo(&info));
    EXPECT_FALSE(ELF_IsProgSecInfo(&info));
    info.name = nullptr;
    EXPECT_FALSE(ELF_IsBssSecInfo(&info)) << "a view without name matches no named class";

    // A negative index yields null.
    EXPECT_EQ(ELF_GetSymByID(&m, -1), nullptr);
    EXPECT_EQ(ELF_GetSymByID(&m, (int32_t)f), ELFLIB_GetSymByID(&m, f));
    EXPECT_EQ(str(ELF_GetSymName(&m, ELF_GetSymByID(&m, (int32_t)f))), "f");
}

// Code sections of 0x40 and 0x20 bytes with data between them.
static tb_elf two_code(uint32_t *a, uint32_t *c)
{
    tb_elf t;
    bytes x(0x40), y(0x20);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = (uint8_t)i;
    for (size_t i = 0; i < y.size(); i++)
        y[i] = (uint8_t)(0x80 + i);
    *a = t.add("socket/a", SHT_PROGBITS, SHF_EXECINSTR, x);
    // Data between the two code sections, so a copy must skip it and join the code directly.
    t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(8, 0xdd));
    *c = t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, y);
    return t;
}

TEST(ElfUtl, CopyAndDupProgs)
{
    uint32_t a, c;
    tb_elf t = two_code(&a, &c);
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    // Expected result: socket/a's 0x40 bytes followed by .text's 0x20, with .data left out.
    bytes want(b.begin() + (long)t.data_off[a], b.begin() + (long)t.data_off[a] + 0x40);
    want.insert(want.end(), b.begin() + (long)t.data_off[c], b.begin() + (long)t.data_off[c] + 0x20);

    bytes out(0x60, 0);
    // 0x50 bytes hold the first section but not the second. The call returns -8, copies the first
    // 0x40 bytes and writes nothing of .text.
    EXPECT_EQ(ELF_CopyProgs(&m, out.data(), 0x50), -8);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 0x40, want.begin())) << "the first section was copied";
    EXPECT_EQ(out[0x40], 0);
    // An exact fit of 0x60 returns the number of bytes copied.
    EXPECT_EQ(ELF_CopyProgs(&m, out.data(), 0x60), 0x60);
    EXPECT_EQ(out, want);

    uint8_t *dup = (uint8_t *)ELF_DupProgs(&m);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(bytes(dup, dup + 0x60), want);
    ZQ_FREE(dup);

    // A code section whose data leaves the image fails the copy: skipping it
    // would move the sections after it.
    bytes bad = b;
    // Offset 24 in Elf64_Shdr is sh_offset. Moving it to 0x10 before the end leaves 0x30 of
    // socket/a's 0x40 bytes outside the image.
    tb_poke<uint64_t>(bad, t.shdr_off(a) + 24, bad.size() - 0x10);
    elf_mem bm = tb_mem(bad);
    EXPECT_EQ(ELF_CopyProgs(&bm, out.data(), 0x60), -1);
    EXPECT_EQ(ELF_DupProgs(&bm), nullptr);

    // A code section claiming almost 2 GB that the image does not hold is
    // refused before anything is allocated for it.
    bytes huge = b;
    // Offset 32 is sh_size. GetProgsSize reports the sum 0x40 + 0x7fff0000 = 0x7fff0040 as is, and
    // DupProgs refuses it.
    tb_poke<uint64_t>(huge, t.shdr_off(c) + 32, 0x7fff0000ull);
    elf_mem hm = tb_mem(huge);
    EXPECT_EQ(ELFLIB_GetProgsSize(&hm), 0x7fff0040ull);
    EXPECT_EQ(ELF_DupProgs(&hm), nullptr);

    // An image without code: Dup gives null, and a copy into zero bytes succeeds with 0.
    bytes none = tb_elf().build();
    elf_mem nm = tb_mem(none);
    EXPECT_EQ(ELF_DupProgs(&nm), nullptr);
    EXPECT_EQ(ELF_CopyProgs(&nm, out.data(), 0), 0);
}

// Everything each callback call saw, in call order.
struct walk_log {
    std::vector<std::string> names;
    std::vector<int32_t> offs, secs;
    std::vector<const bpf_insn *> at;
};
// Returns -1 on the first call and afterwards the number of calls so far, so both the stop rule
// and the result rule of the walk show.
static int32_t walk_cb(const bpf_insn *insns, func_rec *rec, void *user)
{
    auto *w = (walk_log *)user;
    w->names.push_back(str(rec->func_name));
    w->offs.push_back(rec->func_offset);
    w->secs.push_back(rec->sec_offset);
    w->at.push_back(insns);
    return w->names.size() == 1 ? -1 : (int32_t)w->names.size();
}

TEST(ElfUtl, WalkProgs)
{
    uint32_t a, c;
    tb_elf t = two_code(&a, &c);
    t.sym("a0", STT_FUNC, (uint16_t)a, 0, 0x10);
    t.sym("a1", STT_FUNC, (uint16_t)a, 0x10, 0x30);
    t.sym("c0", STT_FUNC, (uint16_t)c, 0, 0x10);
    t.sym("c_out", STT_FUNC, (uint16_t)c, 0x10, 0x18);  // leaves its section
    t.sym("c1", STT_FUNC, (uint16_t)c, 0x18, 0x8);
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    walk_log w;
    // a0 returns -1, which ends section a, so a1 never runs. c0 returns 2, c_out is skipped
    // because 0x10 + 0x18 = 0x28 passes the 0x20 section, and c1 returns 3, the walk's result.
    EXPECT_EQ(ELF_WalkProgs(&m, walk_cb, &w), 3) << "the last callback's result";
    EXPECT_EQ(w.names, (std::vector<std::string>{"a0", "c0", "c1"})) << "-1 ends only the first section";
    // func_offset is the section's place in the program image plus the symbol value, so c1 is 0x40
    // + 0x18 = 0x58. sec_offset is the section's place alone.
    EXPECT_EQ(w.offs, (std::vector<int32_t>{0, 0x40, 0x58}));
    EXPECT_EQ(w.secs, (std::vector<int32_t>{0, 0x40, 0x40}));
    EXPECT_EQ((const void *)w.at[2], (const void *)(b.data() + t.data_off[c] + 0x18));

    // A first section without data is skipped; the next keeps its offset.
    bytes bad = b;
    // Setting socket/a's sh_size to the whole image size makes its data leave the image. The walk
    // skips that section but still counts its size, so c0's offset becomes bad.size().
    tb_poke<uint64_t>(bad, t.shdr_off(a) + 32, bad.size());
    elf_mem bm = tb_mem(bad);
    walk_log v;
    ELF_WalkProgs(&bm, walk_cb, &v);
    EXPECT_EQ(v.names, (std::vector<std::string>{"c0"}));
    EXPECT_EQ(v.offs[0], (int32_t)bad.size());

    bytes none = tb_elf().build();
    elf_mem nm = tb_mem(none);
    EXPECT_EQ(ELF_WalkProgs(&nm, walk_cb, &v), 0) << "no callback ran";
}

TEST(ElfUtl, GlobalDataSecs)
{
    elf_mem m;
    ASSERT_EQ(ELF_Open(ZAV_ELF_FIXTURE_DIR "/progs.o", &m), 0);
    elf_sec_info ro[4];
    elf_global_data_secs g = {};
    // The word is preloaded with a high byte and a stray low value to show what the call keeps.
    // The high byte survives, the flag bits come out for .bss and .data, and the count fields are
    // overwritten.
    g.word = 0xff000000u | ELF_GDS_HAS_BSS | 0x1234;
    g.rodata = ro;
    g.rodata_cap = 4;
    // Six sections: .bss, .data and four rodata ones placed in ro.
    EXPECT_EQ(ELF_GetGlobalDataSecs(&m, &g), 6);
    EXPECT_EQ(ELF_GDS_COUNT(g.word), 6u);
    EXPECT_EQ(ELF_GDS_RODATA(g.word), 4u);
    EXPECT_EQ(g.word & 0xffff0000u, 0xff000000u | ELF_GDS_HAS_BSS | ELF_GDS_HAS_DATA);
    EXPECT_EQ(str(g.bss.name), ".bss");
    EXPECT_EQ(str(g.data.name), ".data");
    EXPECT_EQ(str(ro[0].name), ".rodata.cst8");
    EXPECT_EQ(str(ro[3].name), ".rodata");

    elf_sec_info two[2];
    g.rodata = two;
    g.rodata_cap = 2;
    // With room for 2 the call fills both slots, records 2 in the word and still returns -8.
    EXPECT_EQ(ELF_GetGlobalDataSecs(&m, &g), -8) << "room for fewer than there are";
    EXPECT_EQ(ELF_GDS_RODATA(g.word), 2u);
    EXPECT_EQ(str(two[1].name), ".rodata.str1.1");
    ELF_Close(&m);
}

TEST(ElfUtl, CountStr)
{
    func_rec r[4] = {};
    r[0].sec_name = ".text";
    r[1].sec_name = "socket/a";
    r[2].sec_name = ".text";
    // Only exact matches within the first n records count; the null name of r[3] is passed over.
    EXPECT_EQ(ELF_CountStr(r, 4, ".text"), 2);
    EXPECT_EQ(ELF_CountStr(r, 2, ".text"), 1);
    // A null string to look for, or a negative count, gives 0.
    EXPECT_EQ(ELF_CountStr(r, 4, nullptr), 0);
    EXPECT_EQ(ELF_CountStr(r, -1, ".text"), 0);
}

TEST(ElfUtl, FixSymbols)
{
    tb_elf t;
    t.add("one", SHT_PROGBITS, 0, bytes(8));
    t.add("two", SHT_PROGBITS, 0, bytes(8));
    uint32_t three = t.add("three", SHT_PROGBITS, 0, bytes(16));
    uint32_t s3 = t.sym("in3", STT_OBJECT, (uint16_t)three, 8, 4);
    uint32_t sabs = t.sym("abs", STT_NOTYPE, SHN_ABS, 8);
    uint32_t s1 = t.sym("in1", STT_OBJECT, 1, 4, 4);
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    uint32_t strtab = ELFLIB_GetSecID(&m, ELFLIB_GetStrtabSec(&m));
    uint32_t name3 = ELF_GET(ELFLIB_GetSymByID(&m, s3), st_name);

    // A map entry gives an old section a new index and a delta, which is added to values that
    // point into it.
    elf_idx_map map[ELFLIB_MAX_SECS] = {};
    // in3 at value 8 in section three moves to section 5 at 8 + 0x100 = 0x108.
    ELFLIB_SetIdxMap(map, three, 5, 0x100);
    // Names are offsets into the string table, so the table's delta 0x20 shifts every non-empty
    // st_name.
    ELFLIB_SetIdxMap(map, strtab, 1, 0x20);
    ELFLIB_SetIdxMap(map, SHN_ABS & 0x7f, 9, 0x1000);  // an alias below 128 must not catch SHN_ABS
    ELFLIB_FixSymbols(&m, map);
    Elf64_Sym a = ELF_Load(ELFLIB_GetSymByID(&m, s3));
    EXPECT_EQ(a.st_shndx, 5);
    EXPECT_EQ(a.st_value, 0x108u);
    EXPECT_EQ(a.st_name, name3 + 0x20);
    Elf64_Sym ab = ELF_Load(ELFLIB_GetSymByID(&m, sabs));
    EXPECT_EQ(ab.st_shndx, SHN_ABS);
    EXPECT_EQ(ab.st_value, 8u);
    // Section 1 has no map entry, so in1 keeps its index and value.
    Elf64_Sym one = ELF_Load(ELFLIB_GetSymByID(&m, s1));
    EXPECT_EQ(one.st_shndx, 1) << "not mapped";
    EXPECT_EQ(one.st_value, 4u);
    EXPECT_EQ(ELF_Load(ELFLIB_GetSymByID(&m, 0)).st_name, 0u) << "empty names stay 0";
}
