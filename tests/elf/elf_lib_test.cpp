/*
 * Checks the ELF accessor library against small relocatable images made by the tb_elf builder,
 * against corrupted copies of them and against two compiled fixtures. Each test builds or loads a
 * byte vector, wraps it in an elf_mem view with tb_mem and compares the library's answers with the
 * builder's own record of indices, data offsets and header offsets. Raw header fields are
 * rewritten with tb_poke at their ELF64 offsets (16 e_type, 40 e_shoff, 58 e_shentsize, 60
 * e_shnum, 62 e_shstrndx; within a section header 24 sh_offset, 32 sh_size, 56 sh_entsize) to
 * reach bounds and overflow cases. The exercise helper runs every accessor over each truncation
 * and many single-byte edits of a fixture, so an address sanitizer can catch reads outside the
 * image.
 */
#include "elf/elf_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/elf/elf_build.h"

typedef std::vector<uint8_t> bytes;

// Maps a null result to "(null)" so that accessors which may return null can be compared as
// std::string without building a string from a null pointer.
static std::string str(const char *s) { return s ? s : "(null)"; }

// ---- header ---------------------------------------------------------------

TEST(ElfLib, HeaderChecksInOrder)
{
    // An image with no added sections; every row below edits its own copy of it.
    bytes good = tb_elf().build();
    // A null msg marks a row that must pass, and then only the returned code and the header
    // pointer are checked.
    struct row {
        const char *name;
        std::function<void(bytes &)> edit;
        int code;
        const char *msg;
    } rows[] = {
        {"valid", [](bytes &) {}, 0, nullptr},
        {"63 bytes", [](bytes &b) { b.resize(63); }, -25, "too small"},
        {"64 bytes without sections",
         [](bytes &b) {
             // Cutting to exactly 64 bytes keeps the whole header; clearing e_shoff and e_shnum
             // leaves no table past the cut, and the row expects success, so 64 bytes is the
             // smallest accepted size.
             b.resize(64);
             tb_poke<uint64_t>(b, 40, 0);
             tb_poke<uint16_t>(b, 60, 0);
         },
         0, nullptr},
        {"empty", [](bytes &b) { b.clear(); }, -25, "too small"},
        {"magic", [](bytes &b) { b[3] = 'G'; }, -1, "wrong magic"},
        {"class before byte order",
         [](bytes &b) {
             // Both the class and the byte order are wrong here; the expected "wrong class" shows
             // that the class is checked first.
             b[EI_CLASS] = ELFCLASS32;
             b[EI_DATA] = ELFDATA2MSB;
         },
         -1, "wrong class"},
        {"byte order", [](bytes &b) { b[EI_DATA] = ELFDATA2MSB; }, -1, "wrong byte order"},
        {"version", [](bytes &b) { b[EI_VERSION] = 2; }, -1, "wrong version"},
        {"OS ABI", [](bytes &b) { b[EI_OSABI] = 3; }, -1, "wrong OS ABI"},
        {"executable", [](bytes &b) { tb_poke<uint16_t>(b, 16, ET_EXEC); }, -1, "wrong type, expected relocatable"},
        {"128 sections", [](bytes &b) { tb_poke<uint16_t>(b, 60, 128); }, 0, nullptr},
        {"129 sections", [](bytes &b) { tb_poke<uint16_t>(b, 60, 129); }, -1, "too many sections"},
        {"machine, shentsize, shoff are not tested",
         [](bytes &b) {
             // An odd e_machine, an all-ones e_shoff and an e_shentsize of 3 still pass, so the
             // header check leaves these fields to the section accessors.
             tb_poke<uint16_t>(b, 18, 62);
             tb_poke<uint64_t>(b, 40, ~0ull);
             tb_poke<uint16_t>(b, 58, 3);
         },
         0, nullptr},
    };
    for (auto &r : rows) {
        bytes b = good;
        r.edit(b);
        // An empty vector is passed with a null data pointer, which must give the same -25 as a
        // short image.
        elf_mem m = {b.empty() ? nullptr : b.data(), b.size()};
        // Fills the error record with unrelated values first, so the message checks below see only
        // what the header check itself wrote.
        ErrCode_Set(0, "", "x", "y", 1);
        EXPECT_EQ(ELFLIB_CheckHeader(&m), r.code) << r.name;
        if (r.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), r.msg) << r.name;
            EXPECT_STREQ(ErrCode_GetFileName(), "elf_lib") << r.name;
            // A failed check also makes GetEhdr refuse the image.
            EXPECT_EQ(ELFLIB_GetEhdr(&m), nullptr) << r.name;
        } else {
            // On success the header pointer is simply the start of the image.
            EXPECT_EQ((void *)ELFLIB_GetEhdr(&m), (void *)b.data()) << r.name;
        }
    }
    // A null data pointer is refused even when the size claims 100 bytes.
    elf_mem none = {nullptr, 100};
    EXPECT_EQ(ELFLIB_CheckHeader(&none), -25);
    EXPECT_EQ(ELFLIB_CheckHeader(nullptr), -25);
}

// ---- section table --------------------------------------------------------

struct small_elf {
    // The builder is kept beside the image so tests can read its section indices, data offsets and
    // header offsets.
    tb_elf t;
    uint32_t text, data, rod, bss, code2;
    bytes img;
    small_elf()
    {
        // With the null header first and .symtab and .strtab appended by build, these five
        // sections give eight headers in all.
        text = t.add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, bytes(0x40, 0x95));
        data = t.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes(16, 1));
        rod = t.add(".rodata.str1.1", SHT_PROGBITS, SHF_ALLOC, {'h', 'i', 0});
        bss = t.add(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, bytes(32));
        code2 = t.add("socket/x", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, bytes(0x20, 0x95));
        img = t.build();
    }
    elf_mem mem() { return tb_mem(img); }
};

TEST(ElfLib, SectionTable)
{
    small_elf e;
    elf_mem m = e.mem();
    // Index 0 is the null header: GetSecByID never hands it out, while GetNextSec with nullptr
    // starts the walk on it.
    uint32_t n = ELFLIB_GetSecNum(&m);
    EXPECT_EQ(n, 8u);  // null, 5, .symtab, .strtab
    EXPECT_EQ(ELFLIB_GetSecByID(&m, 0), nullptr);
    Elf64_Shdr *first = ELFLIB_GetNextSec(&m, nullptr);
    EXPECT_EQ((void *)first, (void *)(e.img.data() + e.t.shoff)) << "the walk starts at the null header";
    EXPECT_EQ(ELFLIB_GetSecID(&m, first), 0u);
    EXPECT_EQ(ELFLIB_GetSecByID(&m, n), nullptr);
    Elf64_Shdr *prev = first;
    // For each real index the lookup by ID, the reverse lookup and the next-step of the walk must
    // all agree.
    for (uint32_t i = 1; i < n; i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(&m, i);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ELFLIB_GetSecID(&m, s), i);
        EXPECT_EQ(ELFLIB_GetNextSec(&m, prev), s);
        prev = s;
    }
    EXPECT_EQ(ELFLIB_GetNextSec(&m, ELFLIB_GetSecByID(&m, n - 1)), nullptr);

    // Names match only in full: "socket" is a prefix of "socket/x" and is not found.
    EXPECT_EQ(ELFLIB_GetSecIDByName(&m, "socket/x"), (int)e.code2);
    EXPECT_EQ(ELFLIB_GetSecIDByName(&m, "socket"), -1);
    EXPECT_EQ(ELFLIB_GetSecByName(&m, nullptr), nullptr);
    EXPECT_EQ(ELFLIB_GetSecIDByName(&m, ""), -1) << "the null header is never found by name";
    // The four PROGBITS sections are .text, .data, .rodata.str1.1 and socket/x; ordinal 3, counted
    // from zero, is therefore code2 and ordinal 4 does not exist.
    EXPECT_EQ(ELFLIB_GetSecNumByType(&m, SHT_PROGBITS), 4);
    EXPECT_EQ(ELFLIB_GetSecID(&m, ELFLIB_GetSecByType(&m, SHT_PROGBITS, 3)), e.code2);
    EXPECT_EQ(ELFLIB_GetSecByType(&m, SHT_PROGBITS, 4), nullptr);
    EXPECT_EQ(ELFLIB_GetSecID(&m, ELFLIB_GetNextSecByType(&m, SHT_NOBITS, nullptr)), e.bss);
    // The builder appends the symbol table and then the string table, at indices 6 and 7.
    EXPECT_EQ(ELFLIB_GetSecID(&m, ELFLIB_GetSymtabSec(&m)), 6u);
    EXPECT_EQ(ELFLIB_GetSecID(&m, ELFLIB_GetStrtabSec(&m)), 7u);
    // Section data is the image address at the offset the builder wrote into sh_offset.
    EXPECT_EQ(ELFLIB_GetSecData(&m, ELFLIB_GetSecByID(&m, e.rod)), e.img.data() + e.t.data_off[e.rod]);
}

TEST(ElfLib, SectionTableBounds)
{
    small_elf e;
    uint32_t n = 8;
    {
        // The table runs past the end: the headers inside are returned.
        bytes b(e.img.begin(), e.img.begin() + (long)e.t.shdr_off(n - 1) + 63);
        elf_mem m = tb_mem(b);
        EXPECT_NE(ELFLIB_GetSecByID(&m, n - 2), nullptr);
        EXPECT_EQ(ELFLIB_GetSecByID(&m, n - 1), nullptr);
        EXPECT_EQ(ELFLIB_GetStrtabSec(&m), nullptr) << "the string table's header is the cut one";
        EXPECT_EQ(ELFLIB_GetSecName(&m, ELFLIB_GetSecByID(&m, 1)), nullptr) << "no names without it";
        int walked = 0;
        for (Elf64_Shdr *s = ELFLIB_GetNextSec(&m, nullptr); s; s = ELFLIB_GetNextSec(&m, s))
            walked++;
        // The walk yields the null header and the six whole headers after it, then stops at the
        // cut one.
        EXPECT_EQ(walked, (int)n - 1);
    }
    {
        bytes b = e.img;
        // With e_shentsize 0 every header would sit at the same address, and the accessors answer
        // with ID 0 and an empty walk.
        tb_poke<uint16_t>(b, 58, 0);  // e_shentsize
        elf_mem m = tb_mem(b);
        EXPECT_EQ(ELFLIB_GetSecID(&m, (Elf64_Shdr *)(b.data() + e.t.shdr_off(3))), 0u);
        EXPECT_EQ(ELFLIB_GetNextSec(&m, nullptr), nullptr);
    }
    {
        bytes b = e.img;
        // e_shoff so close to the top that adding any header offset overflows 64 bits; the lookups
        // must catch the wrap instead of reading a wrapped address.
        tb_poke<uint64_t>(b, 40, ~0ull - 70);  // e_shoff wraps with any index
        elf_mem m = tb_mem(b);
        EXPECT_EQ(ELFLIB_GetSecByID(&m, 1), nullptr);
        EXPECT_EQ(ELFLIB_GetNextSec(&m, nullptr), nullptr);
        EXPECT_EQ(ELFLIB_GetSymtabSec(&m), nullptr);
    }
    {
        // A table of 32512 overlapping headers (e_shentsize 1): no header
        // past the 128 an image may have is handed out.
        bytes b = e.img;
        // Entry size 1 makes each header overlap the next, all starting at offset 0; the header
        // check accepts at most 128 sections, and the lookups and the walk keep to that limit
        // while GetSecNum still reports the raw count.
        tb_poke<uint16_t>(b, 58, 1);
        tb_poke<uint16_t>(b, 60, 32512);
        tb_poke<uint64_t>(b, 40, 0);
        elf_mem m = tb_mem(b);
        EXPECT_EQ(ELFLIB_GetSecNum(&m), 32512u);
        EXPECT_NE(ELFLIB_GetSecByID(&m, 127), nullptr);
        EXPECT_EQ(ELFLIB_GetSecByID(&m, 128), nullptr);
        int walked = 0;
        for (Elf64_Shdr *s = ELFLIB_GetNextSec(&m, nullptr); s; s = ELFLIB_GetNextSec(&m, s))
            walked++;
        EXPECT_EQ(walked, 128);
    }
    {
        bytes b = e.img;
        // e_shstrndx equal to e_shnum points one past the table, so no name table is found and no
        // name lookup can succeed.
        tb_poke<uint16_t>(b, 62, 8);  // e_shstrndx = e_shnum
        elf_mem m = tb_mem(b);
        EXPECT_EQ(ELFLIB_GetStrtabSec(&m), nullptr);
        EXPECT_EQ(ELFLIB_GetSecByName(&m, ".data"), nullptr);
    }
    // Section data ranges.
    struct row {
        // A range is valid when offset plus size stays within the image without wrapping; an empty
        // range that starts exactly at the end still counts.
        const char *name;
        // For "sum wraps", 16 + (2^64 - 9) wraps to 7, which is inside the image, so only an
        // overflow-aware check refuses it.
        uint64_t off, size;
        bool valid;
    } rows[] = {
        {"inside", 64, 16, true},
        {"ends at the end", 0, e.img.size(), true},
        {"empty at the end", e.img.size(), 0, true},
        {"one past", 0, e.img.size() + 1, false},
        {"offset past", e.img.size() + 1, 0, false},
        {"sum wraps", 16, ~0ull - 8, false},
        {"huge offset", ~0ull, 2, false},
    };
    for (auto &r : rows) {
        bytes b = e.img;
        // Rewrites sh_offset and sh_size of the .data header on a fresh copy for each row.
        tb_poke<uint64_t>(b, e.t.shdr_off(e.data) + 24, r.off);
        tb_poke<uint64_t>(b, e.t.shdr_off(e.data) + 32, r.size);
        elf_mem m = tb_mem(b);
        uint8_t *d = ELFLIB_GetSecData(&m, ELFLIB_GetSecByID(&m, e.data));
        EXPECT_EQ(d != nullptr, r.valid) << r.name;
        if (r.valid) {
            EXPECT_EQ(d, b.data() + r.off) << r.name;
        }
    }
}

// A header count far past the table: walks by index see the headers the
// image holds, and a lookup costs what it costs on the true count.
TEST(ElfLib, HeaderCountPastTheTable)
{
    small_elf e;
    bytes huge = e.img;
    // e_shnum 65535 against a table that holds only eight headers.
    tb_poke<uint16_t>(huge, 60, 65535);
    elf_mem real = tb_mem(e.img), m = tb_mem(huge);
    EXPECT_EQ(ELFLIB_GetSecNum(&m), 65535u);
    // GetSecWalkNum reports the headers that really fit in the image, which matches the count of
    // the intact image.
    EXPECT_EQ(ELFLIB_GetSecWalkNum(&m), ELFLIB_GetSecNum(&real));
    EXPECT_EQ(ELFLIB_GetSecIDByName(&m, ".data"), (int)e.data);

    // the best of a few rounds, so that a busy machine does not decide
    auto lookups = [](const elf_mem *img) {
        // Each round times 300 failed name lookups; the smallest of three rounds is kept.
        double best = 1e9;
        for (int round = 0; round < 3; round++) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 300; i++)
                EXPECT_EQ(ELFLIB_GetSecByName(img, "missing"), nullptr);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    };
    double t_real = lookups(&real), t_huge = lookups(&m);
    // A lookup bounded by the raw count would scan 65535 headers per call; the limit allows ten
    // times the intact time plus 50 ms.
    EXPECT_LT(t_huge, 10 * t_real + 0.05) << t_huge << " s against " << t_real << " s";
}

// ---- names and symbols ----------------------------------------------------

TEST(ElfLib, NamesAndSymbols)
{
    tb_elf t;
    // A code section of eight exit instructions; the symbol rows below show it holds 64 bytes.
    uint32_t text = t.add_code(".text", std::vector<bpf_insn>(8, VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0)));
    uint32_t ssym = t.sec_sym((uint16_t)text);
    uint32_t f = t.sym("f", STT_FUNC, (uint16_t)text, 0, 16);
    // Two symbols named "dup": the undefined one comes first in table order, the defined one after
    // it.
    uint32_t und = t.sym("dup", STT_NOTYPE, SHN_UNDEF, 0);
    uint32_t def = t.sym("dup", STT_OBJECT, (uint16_t)text, 16, 8);
    t.sym("abs", STT_NOTYPE, SHN_ABS, 5);
    uint32_t last = t.sym("lastname", STT_FUNC, (uint16_t)text, 32, 32);
    bytes b = t.build();
    elf_mem m = tb_mem(b);

    // A section symbol takes its name from the section it stands for.
    EXPECT_EQ(str(ELFLIB_GetSymName(&m, ELFLIB_GetSymByID(&m, ssym))), ".text") << "named by its section";
    // f, the defined dup and lastname lie in the section; the undefined and absolute symbols lie
    // elsewhere, and the section symbol is excluded.
    EXPECT_EQ(ELFLIB_GetSymNumInSec(&m, text, 0), 3) << "section symbols never count";
    EXPECT_EQ(ELFLIB_GetSymNumInSec(&m, text, STT_FUNC), 2);
    EXPECT_EQ(ELFLIB_GetSymNumInSec(&m, text, STT_SECTION), 0);
    // Ordinal 1 among the two functions in table order is lastname.
    EXPECT_EQ(ELFLIB_GetSymInSec(&m, text, STT_FUNC, 1), ELFLIB_GetSymByID(&m, last));
    EXPECT_EQ(str(ELFLIB_GetSymNameInSec(&m, text, 0, 1)), "dup");
    EXPECT_EQ(ELFLIB_GetSymInSec(&m, text, 0, 3), nullptr);
    // f and the section symbol both have value 0; the value lookup returns f.
    EXPECT_EQ(ELFLIB_GetSymByValue(&m, text, 0), ELFLIB_GetSymByID(&m, f)) << "not the section symbol at 0";
    EXPECT_EQ(str(ELFLIB_GetSymNameByValue(&m, text, 16)), "dup");
    EXPECT_EQ(ELFLIB_GetSymByValue(&m, text, 8), nullptr);
    // The plain name lookup returns the first match in table order, the undefined dup, while the
    // defined lookup skips undefined entries.
    EXPECT_EQ(ELFLIB_GetSymByName(&m, "dup"), ELFLIB_GetSymByID(&m, und));
    EXPECT_EQ(ELFLIB_GetDefinedSymByName(&m, "dup"), ELFLIB_GetSymByID(&m, def));
    EXPECT_EQ(ELFLIB_GetSymByName(&m, nullptr), nullptr);
    EXPECT_EQ(ELFLIB_GetSymID(&m, ELFLIB_GetSymByID(&m, def)), (int)def);
    EXPECT_EQ(ELFLIB_GetSymByID(&m, last + 1), nullptr);
    // The count includes the null symbol at index 0, so it is the last index plus one.
    EXPECT_EQ(ELFLIB_GetSymNum(ELFLIB_GetSymtabSec(&m)), last + 1);
    EXPECT_EQ(ELFLIB_GetSymSec(&m, ELFLIB_GetSymByID(&m, und)), nullptr) << "undefined";
    // last - 1 is the SHN_ABS symbol, which has no section.
    EXPECT_EQ(ELFLIB_GetSymSec(&m, ELFLIB_GetSymByID(&m, last - 1)), nullptr) << "SHN_ABS";

    // Symbol data: value and range inside the section.
    Elf64_Sym *fs = ELFLIB_GetSymByID(&m, f);
    // Symbol data is the section's data plus st_value.
    EXPECT_EQ(ELFLIB_GetSymData(&m, fs), b.data() + t.data_off[text]);
    EXPECT_EQ(ELFLIB_GetSymData(&m, ELFLIB_GetSymByID(&m, last)), b.data() + t.data_off[text] + 32);
    // Against the 64-byte section: value 60 with size 0 passes but value 64 with size 0 fails, so
    // the start must lie inside the section while an empty size is allowed; 8 + 57 = 65 runs one
    // byte past.
    struct row {
        uint64_t value, size;
        bool valid;
    } rows[] = {{0, 64, true}, {63, 1, true}, {60, 0, true}, {64, 0, false}, {8, 57, false}, {8, ~0ull, false},
                {~0ull, 2, false}};
    for (auto &r : rows) {
        bytes c = b;
        elf_mem cm = tb_mem(c);
        Elf64_Sym *s = ELFLIB_GetSymByID(&cm, f);
        // The symbol is rewritten in place inside the copy c, so each row starts from the built
        // image.
        ELF_SET(s, st_value, r.value);
        ELF_SET(s, st_size, r.size);
        EXPECT_EQ(ELFLIB_GetSymData(&cm, s) != nullptr, r.valid) << r.value << "+" << r.size;
    }

    // A name counts only when its zero byte is inside the string table.
    bytes c = b;
    uint32_t strtab = ELFLIB_GetSecID(&m, ELFLIB_GetStrtabSec(&m));
    uint64_t str_off = t.data_off[strtab];
    uint64_t str_size = tb_peek<uint64_t>(c, t.shdr_off(strtab) + 32);
    // "lastname" was added last, so its terminating zero is the final byte of the string table;
    // overwriting it leaves that name without a zero inside the table.
    c[str_off + str_size - 1] = 'x';  // the end of "lastname"
    elf_mem cm = tb_mem(c);
    EXPECT_EQ(ELFLIB_GetSymName(&cm, ELFLIB_GetSymByID(&cm, last)), nullptr);
    EXPECT_EQ(str(ELFLIB_GetSymName(&cm, ELFLIB_GetSymByID(&cm, f))), "f");
    // An offset equal to the table size is already outside it.
    EXPECT_EQ(ELFLIB_GetStr(&cm, str_size), nullptr) << "offset at the table's end";
    EXPECT_EQ(ELFLIB_GetStr(&cm, ~0ull), nullptr);
    EXPECT_EQ(str(ELFLIB_GetStr(&cm, 0)), "");

    // A symbol table whose data leaves the image has no symbols.
    bytes d = b;
    uint32_t symtab = ELFLIB_GetSecID(&m, ELFLIB_GetSymtabSec(&m));
    // An sh_size as large as the whole image carries the symbol table's data past the end, so the
    // table is refused as a whole.
    tb_poke<uint64_t>(d, t.shdr_off(symtab) + 32, d.size());
    elf_mem dm = tb_mem(d);
    EXPECT_EQ(ELFLIB_GetSymByID(&dm, 1), nullptr);
    // The address of entry 1 (24 bytes per symbol) is not given an ID once the table is refused.
    EXPECT_EQ(ELFLIB_GetSymID(&dm, (Elf64_Sym *)(d.data() + t.data_off[symtab] + 24)), -1);
    EXPECT_EQ(ELFLIB_GetSymNumInSec(&dm, text, 0), 0);
}

// ---- classification ---------------------------------------------------------

TEST(ElfLib, SectionClasses)
{
    struct row {
        const char *name;
        uint32_t type;
        uint64_t flags;
        // prog, text, textlike, bss, data and rodata are the expected answers of the matching
        // predicates; ordinal is the expected rodata index, -1 when the section is not rodata.
        bool prog, text, textlike, bss, data, rodata;
        int ordinal;
    } rows[] = {
        {".text", SHT_PROGBITS, SHF_EXECINSTR, true, true, true, false, false, false, -1},
        {".text.unlikely", SHT_PROGBITS, SHF_EXECINSTR, true, false, true, false, false, false, -1},
        {".textual", SHT_PROGBITS, SHF_EXECINSTR, true, false, false, false, false, false, -1},
        {"socket/filter", SHT_PROGBITS, SHF_EXECINSTR, true, false, false, false, false, false, -1},
        {".rodata", SHT_PROGBITS, SHF_EXECINSTR, true, false, false, false, false, false, -1},
        {".rodata.str1.1", SHT_PROGBITS, SHF_ALLOC, false, false, false, false, false, true, 0},
        {".rodatafoo", SHT_PROGBITS, 0, false, false, false, false, false, true, 1},
        {".rodata.cst8", SHT_NOBITS, 0, false, false, false, false, false, false, -1},
        {".data", SHT_PROGBITS, SHF_WRITE, false, false, false, false, true, false, -1},
        {".data.rel", SHT_PROGBITS, SHF_WRITE, false, false, false, false, false, false, -1},
        {".bss", SHT_NOBITS, SHF_WRITE, false, false, false, true, false, false, -1},
        {".bss", SHT_PROGBITS, SHF_WRITE, false, false, false, false, false, false, -1},
        {".text", SHT_PROGBITS, 0, false, true, true, false, false, false, -1},
        {".rodata", SHT_PROGBITS, 0, false, false, false, false, false, true, 2},
    };
    // Each row becomes one section, so row k is section k + 1 after the null header.
    tb_elf t;
    for (auto &r : rows)
        t.add(r.name, r.type, r.flags, bytes(8));
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    uint32_t i = 1;
    for (auto &r : rows) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(&m, i);
        ASSERT_NE(s, nullptr);
        std::string what = std::string(r.name) + " #" + std::to_string(i);
        // The rows show prog needs PROGBITS with SHF_EXECINSTR, text and textlike go by name
        // (".text", and ".text." prefixes for textlike, not ".textual"), rodata needs PROGBITS
        // without SHF_EXECINSTR under a ".rodata" prefix, and data and bss need exact names with
        // PROGBITS and NOBITS.
        EXPECT_EQ(ELFLIB_IsProgSec(s), r.prog) << what;
        EXPECT_EQ(ELFLIB_IsTextSec(&m, s), r.text) << what;
        EXPECT_EQ(ELFLIB_IsTextSecByID(&m, i), r.text) << what;
        EXPECT_EQ(ELFLIB_IsTextLikeSec(&m, s), r.textlike) << what;
        EXPECT_EQ(ELFLIB_IsTextLikeSecByID(&m, i), r.textlike) << what;
        EXPECT_EQ(ELFLIB_IsBssSec(&m, s), r.bss) << what;
        EXPECT_EQ(ELFLIB_IsDataSec(&m, s), r.data) << what;
        EXPECT_EQ(ELFLIB_IsRodataSec(&m, s), r.rodata) << what;
        EXPECT_EQ(ELFLIB_IsGlobalDataSec(&m, s), r.bss || r.data || r.rodata) << what;
        EXPECT_EQ(ELFLIB_GetRodataIndex(&m, s), r.ordinal) << what;
        i++;
    }
    EXPECT_EQ(ELFLIB_GetRodataNum(&m), 3);
    // The rodata sections are 6, 7 and 14; the second step of the walk lands on 7.
    EXPECT_EQ(ELFLIB_GetSecID(&m, ELFLIB_GetNextRodata(&m, ELFLIB_GetNextRodata(&m, nullptr))), 7u);
    // The first section named .bss is row 11, a NOBITS section of 8 bytes; the PROGBITS .bss after
    // it is not reached.
    EXPECT_EQ(ELFLIB_GetBssSize(&m), 8u) << "the first section named .bss, whatever its type";
    EXPECT_FALSE(ELFLIB_IsProgSec(nullptr));
    EXPECT_FALSE(ELFLIB_IsTextSec(&m, nullptr));
    // With no .bss section the size is 0.
    bytes none = tb_elf().build();
    elf_mem nm = tb_mem(none);
    EXPECT_EQ(ELFLIB_GetBssSize(&nm), 0u);
}

// ---- program image and function records --------------------------------------

TEST(ElfLib, ProgramImageAndFuncRecs)
{
    tb_elf t;
    // Two code sections with .data between them; the program image joins only the code sections,
    // in table order: 0x40 of socket/a, then 0x20 of .text, 0x60 in all.
    uint32_t a = t.add("socket/a", SHT_PROGBITS, SHF_EXECINSTR, bytes(0x40));
    t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(0x18));
    uint32_t c = t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, bytes(0x20));
    // Symbol-table order differs from image order.
    t.sym("c_10", STT_FUNC, (uint16_t)c, 0x10, 0x10);
    t.sym("a_10", STT_FUNC, (uint16_t)a, 0x10, 0x30);
    t.sym("obj", STT_OBJECT, (uint16_t)a, 0, 0x10);
    t.sym("c_0", STT_FUNC, (uint16_t)c, 0, 0x10);
    t.sym("a_0", STT_FUNC, (uint16_t)a, 0, 0x10);
    bytes b = t.build();
    elf_mem m = tb_mem(b);

    EXPECT_EQ(ELFLIB_GetProgsSize(&m), 0x60u);
    EXPECT_EQ(ELFLIB_GetProgSecOffset(&m, ELFLIB_GetSecByID(&m, a)), 0u);
    EXPECT_EQ(ELFLIB_GetProgSecOffset(&m, ELFLIB_GetSecByID(&m, c)), 0x40u);
    // Section 2 is .data, which has no place in the program image and gets offset 0.
    EXPECT_EQ(ELFLIB_GetProgSecOffset(&m, ELFLIB_GetSecByID(&m, 2)), 0u) << "not a code section";
    // The four STT_FUNC symbols count; obj does not.
    EXPECT_EQ(ELFLIB_GetFuncNum(&m), 4);

    func_rec r[4] = {};
    ASSERT_EQ(ELFLIB_GetFuncRecs(&m, r, 4), 4);
    struct want {
        const char *name;
        int32_t sec_off, func_off;
        uint32_t size, sec;
    } w[] = {{"a_0", 0, 0, 0x10, a}, {"a_10", 0, 0x10, 0x30, a}, {"c_0", 0x40, 0x40, 0x10, c}, {"c_10", 0x40, 0x50, 0x10, c}};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(str(r[k].func_name), w[k].name);
        EXPECT_EQ(r[k].sec_offset, w[k].sec_off) << w[k].name;
        EXPECT_EQ(r[k].func_offset, w[k].func_off) << w[k].name;
        EXPECT_EQ(r[k].size, w[k].size) << w[k].name;
        EXPECT_EQ(r[k].sec_index, w[k].sec) << w[k].name;
        EXPECT_EQ(str(r[k].sec_name), k < 2 ? "socket/a" : ".text");
    }

    // Capacity 3: the first three in section and table order (a_10, a_0,
    // c_10), then sorted.
    func_rec r3[4] = {};
    // Collecting by section order and then by table order gives a_10, a_0 from socket/a and c_10
    // from .text before capacity runs out; the sort then puts a_0 first.
    ASSERT_EQ(ELFLIB_GetFuncRecs(&m, r3, 3), 3);
    EXPECT_EQ(str(r3[0].func_name), "a_0");
    EXPECT_EQ(str(r3[1].func_name), "a_10");
    EXPECT_EQ(str(r3[2].func_name), "c_10");
    // The fourth slot is left as zeroed by the caller.
    EXPECT_EQ(r3[3].func_name, nullptr);
    EXPECT_EQ(ELFLIB_GetFuncRecs(&m, r3, 0), 0);
    // A null array gives 0 records.
    EXPECT_EQ(ELFLIB_GetFuncRecs(&m, nullptr, 4), 0);
}

TEST(ElfLib, FuncRecsRefuseBadRanges)
{
    struct row {
        const char *name;
        uint64_t v1, s1, v2, s2;
        int want;
    } rows[] = {
        {"back to back", 0, 0x10, 0x10, 0x30, 2},
        {"second leaves its section", 0, 0x10, 0x10, 0x31, -1},
        {"value past the end", 0, 0x10, 0x48, 0, -1},
        {"size wraps", 0, 0x10, 0x10, ~0ull - 8, -1},
        {"overlap", 0, 0x18, 0x10, 0x10, -1},
        {"same start", 0x10, 0x10, 0x10, 0x20, -1},
        {"empty function inside another", 0, 0x40, 0x10, 0, 2},
        {"two names of the same code: one record", 0x10, 0x20, 0x10, 0x20, 1},
    };
    for (auto &r : rows) {
        tb_elf t;
        uint32_t a = t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, bytes(0x40));
        t.sym("f1", STT_FUNC, (uint16_t)a, r.v1, r.s1);
        t.sym("f2", STT_FUNC, (uint16_t)a, r.v2, r.s2);
        bytes b = t.build();
        elf_mem m = tb_mem(b);
        func_rec recs[2] = {};
        EXPECT_EQ(ELFLIB_GetFuncRecs(&m, recs, 2), r.want) << r.name;
    }
    // Image offsets beyond the signed 32-bit range are refused (the section
    // sizes are not checked against the file here).
    tb_elf t;
    uint32_t big = t.add("big", SHT_PROGBITS, SHF_EXECINSTR, bytes(8));
    uint32_t a = t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, bytes(8));
    t.sym("f", STT_FUNC, (uint16_t)a, 0, 8);
    bytes b = t.build();
    // Enlarging the first code section's sh_size to 2^31 puts .text at image offset 0x80000000,
    // one past the largest int32_t, so the records are refused while the 64-bit total still
    // reports 0x80000008.
    tb_poke<uint64_t>(b, t.shdr_off(big) + 32, 0x80000000ull);
    elf_mem m = tb_mem(b);
    func_rec rec = {};
    EXPECT_EQ(ELFLIB_GetFuncRecs(&m, &rec, 1), -1);
    EXPECT_EQ(ELFLIB_GetProgsSize(&m), 0x80000008ull);
}

// ---- relocation searches ------------------------------------------------------

TEST(ElfLib, RelocationSearches)
{
    tb_elf t;
    uint32_t text = t.add_code(".text", std::vector<bpf_insn>(8, VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0)));
    uint32_t info = t.add(".debug_info", SHT_PROGBITS, 0, bytes(32));
    uint32_t btf = t.add(".BTF.ext", SHT_PROGBITS, 0, bytes(32));
    uint32_t f = t.sym("f", STT_FUNC, (uint16_t)text, 0x10, 0x10);
    uint32_t g = t.sym("g", STT_FUNC, (uint16_t)text, 0x20, 0x10);
    uint32_t h = t.sym("h", STT_FUNC, (uint16_t)text, 0x30, 0x10);
    // Each rel call adds an entry to the relocation section for its target, in call order.
    t.rel(info, 0, g, 3);
    t.rel(btf, 8, h, 4);
    t.rel(info, 8, f, 3);
    t.rel(text, 0x08, f, 10);
    t.rel(text, 0x18, 0, 0);  // a zeroed entry
    t.rel(text, 0x28, h, 10);
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    uint32_t rel_info = (uint32_t)ELFLIB_GetSecIDByName(&m, ".rel.debug_info");
    uint32_t rel_text = (uint32_t)ELFLIB_GetSecIDByName(&m, ".rel.text");
    // The .rel.text entries in order: offset 0x08 for f, the zeroed entry at 0x18, offset 0x28 for
    // h.
    Elf64_Rel *entries = (Elf64_Rel *)(b.data() + t.data_off[rel_text]);

    // FindSymRef skips relocation sections for .debug_info and .BTF.ext and returns the first code
    // reference.
    EXPECT_EQ(ELFLIB_FindSymRef(&m, f), entries + 0) << "the debug reference comes first but is skipped";
    EXPECT_EQ(ELFLIB_FindSymRef(&m, g), nullptr) << ".rel.debug_info is skipped";
    EXPECT_EQ(ELFLIB_FindSymRef(&m, h), entries + 2) << ".rel.BTF.ext is skipped";
    EXPECT_EQ(ELFLIB_FindRelByOffset(&m, text, 0x28), entries + 2);
    EXPECT_EQ(ELFLIB_FindRelByOffset(&m, text, 0x20), nullptr);
    // The offset search is not limited to code targets: it finds the entry in .rel.debug_info.
    EXPECT_EQ(ELFLIB_FindRelByOffset(&m, info, 0), (Elf64_Rel *)(b.data() + t.data_off[rel_info]));
    // The range is half-open, so 0x28 lies outside [0x10, 0x28); the zeroed entry at 0x18 is
    // inside but does not match.
    EXPECT_EQ(ELFLIB_FindRelInRange(&m, text, 0x10, 0x28), nullptr) << "zeroed entries never match";
    EXPECT_EQ(ELFLIB_FindRelInRange(&m, text, 0x10, 0x29), entries + 2);
    // The symbol at value 0x20 in .text is g, whose only reference is in .rel.debug_info; this
    // search does not skip debug relocations.
    EXPECT_EQ(ELFLIB_FindRelBySym(&m, text, 0x20), (Elf64_Rel *)(b.data() + t.data_off[rel_info]));
    EXPECT_EQ(ELFLIB_FindRelBySym(&m, text, 0x40), nullptr);
    EXPECT_EQ(ELFLIB_GetRelSym(&m, entries + 2), ELFLIB_GetSymByID(&m, h));
    EXPECT_EQ(ELFLIB_GetRelSymSec(&m, entries + 2), ELFLIB_GetSecByID(&m, text));
    EXPECT_EQ(ELFLIB_GetRelSecByTarget(&m, text), ELFLIB_GetSecByID(&m, rel_text));
    EXPECT_EQ(ELFLIB_GetRelTarget(&m, ELFLIB_GetSecByID(&m, rel_text)), ELFLIB_GetSecByID(&m, text));
    // The count is preset so the check shows it is overwritten.
    uint32_t n = 9;
    EXPECT_EQ(ELFLIB_GetRelEntries(&m, ELFLIB_GetSecByID(&m, rel_text), &n), entries);
    EXPECT_EQ(n, 3u);

    // One rule for entry sizes: sh_entsize 0 or 16, sh_size / 16 entries.
    struct row {
        uint64_t entsize, size;
        bool found;
    } rows[] = {{16, 48, true}, {0, 48, true}, {8, 48, false}, {24, 48, false}, {16, 63, true}, {16, 47, false}};
    for (auto &r : rows) {
        bytes c = b;
        tb_poke<uint64_t>(c, t.shdr_off(rel_text) + 56, r.entsize);
        tb_poke<uint64_t>(c, t.shdr_off(rel_text) + 32, r.size);
        elf_mem cm = tb_mem(c);
        EXPECT_EQ(ELFLIB_FindRelByOffset(&cm, text, 0x28) != nullptr, r.found) << r.entsize << "/" << r.size;
    }
}

// ---- in-place edits -------------------------------------------------------------

TEST(ElfLib, InPlaceEdits)
{
    small_elf e;
    tb_elf &t = e.t;
    // Adds relocation sections targeting .text and .data, the two SHT_REL sections counted below.
    t.rel(e.text, 0, 0);
    t.rel(e.data, 0, 0);
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    // Sets sh_link of every SHT_REL header and leaves all other headers alone.
    ELFLIB_SetRelLink(&m, 77);
    int rels = 0;
    for (uint32_t i = 1; i < ELFLIB_GetSecNum(&m); i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(&m, i);
        if (ELF_GET(s, sh_type) == SHT_REL) {
            EXPECT_EQ(ELF_GET(s, sh_link), 77u);
            rels++;
        } else {
            EXPECT_NE(ELF_GET(s, sh_link), 77u);
        }
    }
    EXPECT_EQ(rels, 2);
    ELFLIB_SetShstrndx(ELFLIB_GetEhdr(&m), 3);
    // e_shstrndx sits at offset 62 of the ELF64 header.
    EXPECT_EQ(tb_peek<uint16_t>(b, 62), 3);

    // The map is sized at twice the section limit; an index equal to that size is outside it.
    elf_idx_map map[2 * ELFLIB_MAX_SECS] = {};
    ELFLIB_SetIdxMap(map, 3, 5, 0x100);
    // An index at the map's size is ignored.
    ELFLIB_SetIdxMap(map, 2 * ELFLIB_MAX_SECS, 9, 9);  // ignored
    EXPECT_EQ(map[3].new_index, 5);
    EXPECT_EQ(map[3].delta, 0x100u);
}

// ---- compiled objects --------------------------------------------------------------

TEST(ElfLib, CompiledObject)
{
    for (const char *name : {"progs.o", "progs_g.o"}) {
        bytes b = tb_fixture(name);
        ASSERT_FALSE(b.empty()) << name;
        elf_mem m = tb_mem(b);
        ASSERT_EQ(ELFLIB_CheckHeader(&m), 0) << name;
        Elf64_Shdr *text = ELFLIB_GetSecByName(&m, ".text");
        Elf64_Shdr *one = ELFLIB_GetSecByName(&m, "socket/one");
        Elf64_Shdr *two = ELFLIB_GetSecByName(&m, "kprobe/two");
        ASSERT_TRUE(text && one && two) << name;
        EXPECT_TRUE(ELFLIB_IsProgSec(text) && ELFLIB_IsProgSec(one) && ELFLIB_IsProgSec(two));
        uint64_t text_size = ELF_GET(text, sh_size), one_size = ELF_GET(one, sh_size);
        // .text comes first in the table, so socket/one starts after it and kprobe/two after both;
        // offsets are running sums of the code sections' sizes.
        EXPECT_EQ(ELFLIB_GetProgSecOffset(&m, one), text_size);
        EXPECT_EQ(ELFLIB_GetProgSecOffset(&m, two), text_size + one_size);
        EXPECT_EQ(ELFLIB_GetProgsSize(&m), text_size + one_size + ELF_GET(two, sh_size));

        int n = ELFLIB_GetFuncNum(&m);
        ASSERT_EQ(n, 6) << name;
        std::vector<func_rec> r(n);
        ASSERT_EQ(ELFLIB_GetFuncRecs(&m, r.data(), n), n);
        std::vector<std::string> names;
        for (auto &x : r)
            names.push_back(str(x.func_name));
        // Records are sorted by image offset: the four .text functions first, then the two program
        // entry points.
        EXPECT_EQ(names, (std::vector<std::string>{"keep_me", "twice", "count_key", "add_step", "prog_one", "prog_two"}));
        // Sorted records must not overlap: each starts at or after the end of the one before.
        for (int k = 1; k < n; k++)
            EXPECT_GE(r[k].func_offset, r[k - 1].func_offset + (int32_t)r[k - 1].size);
        EXPECT_EQ(r[4].func_offset, (int32_t)text_size);
        EXPECT_EQ(r[5].sec_offset, (int32_t)(text_size + one_size));

        // The maps section names each definition by its symbol.
        int maps = ELFLIB_GetSecIDByName(&m, "maps");
        ASSERT_GT(maps, 0);
        EXPECT_EQ(ELFLIB_GetSymNumInSec(&m, maps, 0), 3);
        EXPECT_EQ(str(ELFLIB_GetSymNameByValue(&m, maps, 0)), "counts");
        EXPECT_EQ(str(ELFLIB_GetSymNameByValue(&m, maps, 28)), "events");
        EXPECT_EQ(str(ELFLIB_GetSymNameByValue(&m, maps, 56)), "names");

        EXPECT_EQ(ELFLIB_GetRodataNum(&m), 4) << ".rodata.cst8, .rodata.str1.1, .rodata.cst16, .rodata";
        EXPECT_EQ(ELFLIB_GetRodataIndex(&m, ELFLIB_GetSecByName(&m, ".rodata.str1.1")), 1);
        EXPECT_EQ(ELFLIB_GetBssSize(&m), 4u);
        EXPECT_TRUE(ELFLIB_IsDataSec(&m, ELFLIB_GetSecByName(&m, ".data")));
        EXPECT_TRUE(ELFLIB_IsBssSec(&m, ELFLIB_GetSecByName(&m, ".bss")));
        Elf64_Sym *printf_sym = ELFLIB_GetSymByName(&m, "printf");
        ASSERT_NE(printf_sym, nullptr);
        // printf is named in the symbol table but has no definition, and code relocations refer to
        // it.
        EXPECT_EQ(ELFLIB_GetDefinedSymByName(&m, "printf"), nullptr);
        EXPECT_NE(ELFLIB_FindSymRef(&m, ELFLIB_GetSymID(&m, printf_sym)), nullptr);
    }
}

TEST(ElfLib, DebugReferencesAreSkipped)
{
    bytes b = tb_fixture("progs_g.o");
    ASSERT_FALSE(b.empty());
    elf_mem m = tb_mem(b);
    // From the raw entries: symbols referenced only by debug or type
    // relocation sections.
    std::set<uint32_t> code_refs, debug_refs;
    // Builds the expected answer from the raw entries, without the library's relocation searches.
    for (uint32_t i = 1; i < ELFLIB_GetSecNum(&m); i++) {
        Elf64_Shdr *s = ELFLIB_GetSecByID(&m, i);
        if (ELF_GET(s, sh_type) != SHT_REL)
            continue;
        std::string sec = str(ELFLIB_GetSecName(&m, s));
        // Relocation sections whose names start with ".rel.debug" or ".rel.BTF" count as debug
        // references.
        bool debug = sec.rfind(".rel.debug", 0) == 0 || sec.rfind(".rel.BTF", 0) == 0;
        uint64_t off = ELF_GET(s, sh_offset), size = ELF_GET(s, sh_size);
        // Each 16-byte entry keeps r_info at byte 8, and the symbol index is its upper 32 bits.
        for (uint64_t k = 0; k + 16 <= size; k += 16)
            (debug ? debug_refs : code_refs).insert((uint32_t)(tb_peek<uint64_t>(b, off + k + 8) >> 32));
    }
    int only_debug = 0;
    // FindSymRef must find a debug-referenced symbol exactly when a code relocation also refers to
    // it.
    for (uint32_t s : debug_refs) {
        bool in_code = code_refs.count(s) != 0;
        EXPECT_EQ(ELFLIB_FindSymRef(&m, s) != nullptr, in_code) << "symbol " << s;
        only_debug += !in_code;
    }
    // Without a symbol referenced only by debug relocations the loop above could not tell skipping
    // from not skipping.
    EXPECT_GT(only_debug, 0) << "the fixture has symbols referenced by debug information only";
}

// Every accessor over an image must stay inside it: run them all over each
// truncation of a compiled object (each copy exactly as long as its length,
// so that the address sanitizer sees any read past it) and over single-byte
// edits of its headers.
static void exercise(const elf_mem *m)
{
    ELFLIB_CheckHeader(m);
    uint32_t n = ELFLIB_GetSecNum(m);
    // Every header the walk hands out is used through each per-section accessor.
    for (Elf64_Shdr *s = ELFLIB_GetNextSec(m, nullptr); s; s = ELFLIB_GetNextSec(m, s)) {
        uint32_t id = ELFLIB_GetSecID(m, s);
        const char *name = ELFLIB_GetSecName(m, s);
        if (name)
            (void)strlen(name);
        uint8_t *d = ELFLIB_GetSecData(m, s);
        uint64_t size = ELF_GET(s, sh_size);
        // Reads the first and last byte of each range reported as valid, so a wrong bound shows up
        // as an out-of-bounds read.
        if (d && size)
            (void)(d[0] + d[size - 1]);
        ELFLIB_IsGlobalDataSec(m, s);
        ELFLIB_IsTextLikeSec(m, s);
        ELFLIB_GetRodataIndex(m, s);
        ELFLIB_GetProgSecOffset(m, s);
        ELFLIB_GetSymNumInSec(m, id, 0);
        uint32_t cnt;
        Elf64_Rel *rel = ELFLIB_GetRelEntries(m, s, &cnt);
        for (uint32_t k = 0; rel && k < cnt; k++) {
            Elf64_Sym *sym = ELFLIB_GetRelSym(m, rel + k);
            const char *sn = ELFLIB_GetSymName(m, sym);
            if (sn)
                (void)strlen(sn);
            ELFLIB_GetRelSymSec(m, rel + k);
        }
        ELFLIB_GetRelTarget(m, s);
    }
    // The first 32 symbol indices, valid or not; the data of a valid symbol is read at its last
    // byte.
    for (uint32_t i = 0; i < 32; i++) {
        Elf64_Sym *sym = ELFLIB_GetSymByID(m, i);
        ELFLIB_GetSymName(m, sym);
        uint8_t *d = ELFLIB_GetSymData(m, sym);
        if (d) {
            Elf64_Sym st = ELF_Load(sym);
            (void)d[st.st_size ? st.st_size - 1 : 0];
        }
        ELFLIB_GetSymID(m, sym);
        if (i % 8 == 0)
            ELFLIB_FindSymRef(m, i);
    }
    // Every third section index up to n itself, which lies one past the table.
    for (uint32_t i = 0; i <= n; i += 3) {
        ELFLIB_FindRelByOffset(m, i, 8);
        ELFLIB_FindRelInRange(m, i, 0, 64);
        ELFLIB_FindRelBySym(m, i, 0);
        ELFLIB_GetSymNameByValue(m, i, 0);
    }
    ELFLIB_GetProgsSize(m);
    int fn = ELFLIB_GetFuncNum(m);
    // A negative function count gives an empty vector, which is still passed with that count.
    std::vector<func_rec> recs(fn > 0 ? fn : 0);
    int got = ELFLIB_GetFuncRecs(m, recs.data(), fn);
    for (int k = 0; k < got; k++)
        EXPECT_LE((uint64_t)recs[k].func_offset + recs[k].size, ELFLIB_GetProgsSize(m));
    ELFLIB_GetSecByName(m, ".bss");
    ELFLIB_GetBssSize(m);
    ELFLIB_GetRodataNum(m);
}

TEST(ElfLib, TruncatedAndEditedImages)
{
    bytes full = tb_fixture("progs.o");
    ASSERT_FALSE(full.empty());
    for (size_t len = 0; len <= full.size(); len++) {
        // Each truncation is a fresh vector built from exactly len bytes; length 0 passes a null
        // pointer.
        std::vector<uint8_t> *b = new std::vector<uint8_t>(full.begin(), full.begin() + (long)len);
        elf_mem m = {b->empty() ? nullptr : b->data(), len};
        exercise(&m);
        delete b;
    }
    elf_mem fm = tb_mem(full);
    // The table offset is taken from the intact image and used for every edit below.
    uint64_t shoff = ELF_GET(ELFLIB_GetEhdr(&fm), e_shoff);
    std::vector<size_t> places;
    // Every byte of the 64-byte header and every byte from the section header table to the end of
    // the file.
    for (size_t k = 0; k < 64; k++)
        places.push_back(k);
    for (size_t k = shoff; k < full.size(); k++)
        places.push_back(k);
    for (size_t k : places) {
        // Zero, the high bit alone and all ones are written in turn at each chosen byte.
        for (uint8_t v : {0x00, 0x80, 0xff}) {
            bytes b = full;
            b[k] = v;
            elf_mem m = tb_mem(b);
            exercise(&m);
        }
    }
}
