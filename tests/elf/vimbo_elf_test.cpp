/*
 * Exercises the ELF helpers that find the maps section, measure and walk its map definitions, find
 * program sections and strip functions nothing uses. They run over images built in memory by
 * tb_elf and over compiled fixtures. Images are byte vectors viewed through elf_mem, and map walks
 * report into a map_log through map_cb. The removal tests compare bytes before and after and read
 * instruction opcodes directly, checking that unused functions turn into exits, that their
 * relocation entries are zeroed and that a second run removes nothing.
 */
#include "elf/vimbo_elf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/vimbo_debug.h"
#include "tests/elf/elf_build.h"
#include "tests/support/zt.h"

typedef std::vector<uint8_t> bytes;

// Null names become "(null)" so results that may be null can still be compared as strings.
static std::string str(const char *s) { return s ? s : "(null)"; }

// Records each definition the walker hands out; when stop_at equals an index, the callback fails
// there.
struct map_log {
    std::vector<std::string> names;
    std::vector<uint32_t> words24;  // the pinning word of each definition
    std::vector<uint32_t> sizes;
    int stop_at = -1;
};
// Returns index + 10, so the walker's result tells which call came last: five maps end on index 4
// and give 14. The word at offset 24 is read only when the definition holds at least 28 bytes;
// otherwise 0 is logged.
static int32_t map_cb(uint32_t index, const void *def, uint32_t def_size, const char *name, void *user)
{
    auto *l = (map_log *)user;
    l->names.push_back(str(name));
    l->sizes.push_back(def_size);
    uint32_t w = 0;
    if (def_size >= 28)
        memcpy(&w, (const uint8_t *)def + 24, 4);
    l->words24.push_back(w);
    return (int)index == l->stop_at ? -1 : (int32_t)index + 10;
}

// Builds one writable section per name, each carrying syms 28-byte object symbols at offsets 0,
// 28, ... plus its section symbol.
static bytes maps_image(const std::vector<std::string> &sec_names, uint32_t size, int syms)
{
    tb_elf t;
    uint32_t first = 0;
    for (auto &n : sec_names) {
        uint32_t i = t.add(n, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes(size, (uint8_t)t.secs.size()));
        if (!first)
            first = i;
        for (int k = 0; k < syms; k++)
            t.sym(n + std::to_string(k), STT_OBJECT, (uint16_t)i, (uint64_t)k * 28, 28);
        t.sec_sym((uint16_t)i);
    }
    return t.build();
}

// Only the exact names maps, .maps and .qel.maps are picked, preferred in that order whatever
// order the sections come in; names that merely contain them match nothing.
TEST(VimboElf, MapsSectionByName)
{
    struct row {
        std::vector<std::string> secs;
        const char *want;
    } rows[] = {
        {{".qel.maps", ".maps"}, ".maps"},
        {{".qel.maps", ".maps", "maps"}, "maps"},
        {{"maps", ".maps"}, "maps"},
        {{".qel.maps"}, ".qel.maps"},
        {{"maps.x", ".mapsy"}, nullptr},
    };
    for (auto &r : rows) {
        bytes b = maps_image(r.secs, 56, 2);
        elf_mem m = tb_mem(b);
        Elf64_Shdr *s = VIMBO_ELF_GetMapsSec(&m);
        EXPECT_EQ(str(s ? ELFLIB_GetSecName(&m, s) : nullptr), str(r.want));
    }
}

TEST(VimboElf, MapInfoAndWalk)
{
    tb_elf t;
    t.add(".text", SHT_PROGBITS, SHF_EXECINSTR, bytes(8));
    // 140 bytes hold five 28-byte definitions.
    uint32_t maps = t.add("maps", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes(140));
    // Table order differs from definition order; the section symbol never counts.
    for (int k : {3, 0, 4, 1, 2})
        t.sym("map" + std::to_string(k), STT_OBJECT, (uint16_t)maps, (uint64_t)k * 28, 28);
    t.sec_sym((uint16_t)maps);
    bytes b = t.build();
    // Word 24 of definition k gets 100 + k, so the logged words show that definitions come in
    // offset order, not symbol-table order.
    for (int k = 0; k < 5; k++)
        tb_poke<uint32_t>(b, t.data_off[maps] + k * 28 + 24, 100 + k);
    elf_mem m = tb_mem(b);

    // Preset with junk values to show that the call fills every field.
    map_sec_info info = {77, 1, 1, nullptr};
    EXPECT_EQ(VIMBO_ELF_GetMapInfo(&m, &info), 5);
    EXPECT_EQ(info.sec_index, maps);
    EXPECT_EQ(info.def_size, 28u);
    EXPECT_EQ(info.map_count, 5);
    EXPECT_EQ(info.defs, b.data() + t.data_off[maps]);
    // A null record is allowed, and the count is still returned.
    EXPECT_EQ(VIMBO_ELF_GetMapInfo(&m, nullptr), 5);

    map_log l;
    EXPECT_EQ(_vimbo_elf_walk_maps(&m, map_cb, &l), 14) << "the last result";
    EXPECT_EQ(l.names, (std::vector<std::string>{"map0", "map1", "map2", "map3", "map4"}));
    EXPECT_EQ(l.words24, (std::vector<uint32_t>{100, 101, 102, 103, 104}));

    map_log s;
    // The callback fails at index 1, so the walk stops there with -1 after two entries.
    s.stop_at = 1;
    EXPECT_EQ(_vimbo_elf_walk_maps(&m, map_cb, &s), -1);
    EXPECT_EQ(s.names.size(), 2u);

    // A sixth symbol elsewhere in the section changes the count and the
    // definition size.
    tb_elf t6 = t;
    // Six symbols now share 140 bytes; 140 / 6 rounded down gives the 23 expected below.
    t6.sym("stray", STT_NOTYPE, (uint16_t)maps, 130);
    bytes b6 = t6.build();
    elf_mem m6 = tb_mem(b6);
    EXPECT_EQ(VIMBO_ELF_GetMapInfo(&m6, &info), 6);
    EXPECT_EQ(info.def_size, 23u);

    // Definitions outside the image: counted, but never handed out.
    bytes bad = b;
    // Offset 32 in a 64-bit section header is sh_size; setting it to the whole image length makes
    // the section run past the image end.
    tb_poke<uint64_t>(bad, t.shdr_off(maps) + 32, bad.size());
    elf_mem bm = tb_mem(bad);
    EXPECT_EQ(VIMBO_ELF_GetMapInfo(&bm, &info), 5);
    EXPECT_EQ(info.defs, nullptr);
    map_log n;
    EXPECT_EQ(_vimbo_elf_walk_maps(&bm, map_cb, &n), 0);
    EXPECT_TRUE(n.names.empty());

    // No maps section: nothing, the record cleared but for its index.
    bytes none = tb_elf().build();
    elf_mem nm = tb_mem(none);
    // defs starts non-null to show it is cleared, while sec_index keeps 77.
    info = {77, 1, 1, (uint8_t *)1};
    EXPECT_EQ(VIMBO_ELF_GetMapInfo(&nm, &info), 0);
    EXPECT_EQ(info.sec_index, 77u);
    EXPECT_EQ(info.def_size, 0u);
    EXPECT_EQ(info.map_count, 0);
    EXPECT_EQ(info.defs, nullptr);
    EXPECT_EQ(_vimbo_elf_walk_maps(&nm, map_cb, &n), 0);
    EXPECT_TRUE(n.names.empty());
}

TEST(VimboElf, WalksByFile)
{
    map_log a;
    // 12 is the last index, 2, plus 10, so three maps were walked; the words come from the
    // fixture's definitions.
    EXPECT_EQ(VIMBO_ELF_WalkMapByFile(ZAV_ELF_FIXTURE_DIR "/progs.o", map_cb, &a), 12);
    EXPECT_EQ(a.names, (std::vector<std::string>{"counts", "events", "names"}));
    EXPECT_EQ(a.sizes, (std::vector<uint32_t>{28, 28, 28}));
    EXPECT_EQ(a.words24, (std::vector<uint32_t>{0, 1, 0x1000000}));

    map_log b;
    // Definitions of 36 bytes are passed whole, at their own size.
    EXPECT_EQ(VIMBO_ELF_WalkMapByFile(ZAV_ELF_FIXTURE_DIR "/maps36_g.o", map_cb, &b), 11);
    EXPECT_EQ(b.names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(b.sizes, (std::vector<uint32_t>{36, 36}));
    EXPECT_EQ(b.words24, (std::vector<uint32_t>{2, 0}));

    std::string missing = zt_temp_dir() + "/none.o";
    // A missing file gives -5 and an error record naming the path.
    EXPECT_EQ(VIMBO_ELF_WalkMapByFile(missing.c_str(), map_cb, &b), -5);
    EXPECT_EQ(std::string(ErrCode_GetInfo()), "Can't open file " + missing + " \r\n");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_elf");

    std::vector<std::string> funcs;
    auto cb = [](const bpf_insn *, func_rec *rec, void *user) -> int32_t {
        ((std::vector<std::string> *)user)->push_back(str(rec->func_name));
        return 0;
    };
    // deadfn.o yields six function records to the program walker.
    EXPECT_EQ(VIMBO_ELF_WalkProgByFile(ZAV_ELF_FIXTURE_DIR "/deadfn.o", cb, &funcs), 0);
    EXPECT_EQ(funcs.size(), 6u);
    EXPECT_EQ(VIMBO_ELF_WalkProgByFile(missing.c_str(), cb, &funcs), -5);
}

TEST(VimboElf, ProgSecByFuncName)
{
    bytes b = tb_fixture("progs.o");
    ASSERT_FALSE(b.empty());
    elf_mem m = tb_mem(b);
    elf_sec_info info;
    // A function in a named program section leads to that section.
    EXPECT_EQ(VIMBO_ELF_GetProgSecByFuncName(&m, "prog_two", &info), &info);
    EXPECT_EQ(str(info.name), "kprobe/two");
    // Within .text only the first function symbol leads to the section; a later one such as
    // add_step gives null, as does a map name.
    const char *first = ELFLIB_GetSymNameInSec(&m, ELFLIB_GetSecIDByName(&m, ".text"), STT_FUNC, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(VIMBO_ELF_GetProgSecByFuncName(&m, first, &info), &info);
    EXPECT_EQ(str(info.name), ".text");
    EXPECT_EQ(VIMBO_ELF_GetProgSecByFuncName(&m, "add_step", &info), nullptr) << "not the first function";
    EXPECT_EQ(VIMBO_ELF_GetProgSecByFuncName(&m, "counts", &info), nullptr);
}

// ---- dead-function removal ------------------------------------------------------

static const bpf_insn X = VIMBO_INSN_Make(BPF_OP_EXIT, 0, 0, 0, 0);
// 0xb7 is the opcode byte of this move and 0x95 that of X, the exit; the tests read these bytes
// back to tell kept code from removed code.
static const bpf_insn NOP = VIMBO_INSN_Make(BPF_OP_MOV64_K, 0, 0, 0, 0);

// .text: 0x00 main (2 slots), 0x10 f (2 slots), 0x20 tail (2 slots); a
// program section calls main through the .text section symbol.
struct dead_case {
    // Indexes of the sections, of f and of the .text section symbol, kept for rows that add
    // entries after make.
    tb_elf t;
    uint32_t text, prog, data, f, tsec;
    std::vector<bpf_insn> code = {NOP, X, NOP, X, NOP, X};
    // The call at offset 8 is tied to the .text section symbol; with imm -1 it lands at (imm + 1)
    // * 8 = 0, which is main.
    std::vector<bpf_insn> pcode = {NOP, VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, -1), NOP, X};
    void make(const char *text_name = ".text")
    {
        text = t.add_code(text_name, code);
        prog = t.add_code("socket/p", pcode);
        data = t.add(".data", SHT_PROGBITS, SHF_WRITE, bytes(16));
        t.sym("main", STT_FUNC, (uint16_t)text, 0, 16);
        f = t.sym("f", STT_FUNC, (uint16_t)text, 16, 16);
        t.sym("tail", STT_FUNC, (uint16_t)text, 32, 16);
        t.sym("p", STT_FUNC, (uint16_t)prog, 0, 32);
        tsec = t.sec_sym((uint16_t)text);
        t.rel(prog, 8, tsec, 10);  // calls main
        // An all-zero entry at 0x28, inside tail, that names no symbol.
        t.rel(text, 0x28, 0, 0);   // a zeroed entry
    }
};

static uint8_t first_op(const bytes &b, const tb_elf &t, uint32_t sec, uint64_t off)
{
    // The first byte of an instruction is its opcode.
    return b[t.data_off[sec] + off];
}

TEST(VimboElf, DelUnusedCriteria)
{
    auto none = [](dead_case &) {};
    // pre edits the code before make builds the sections, and post adds entries that need the
    // indexes make assigned. With no use at all, f and tail both go, so the first row removes 2.
    struct row {
        const char *name;
        std::function<void(dead_case &)> pre, post;
        bool f_kept;
        int removed;
        const char *text_name;
    } rows[] = {
        {"unused", none, none, false, 2, ".text"},
        {"call against the section symbol",
         [](dead_case &d) { d.pcode[2] = VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, 1); },
         [](dead_case &d) { d.t.rel(d.prog, 16, d.tsec, 10); }, true, 1, ".text"},
        {"function-address load against the section symbol",
         [](dead_case &d) {
             // A 64-bit load whose imm 16, tied to the section symbol, gives f's offset and so
             // keeps f.
             d.pcode = {VIMBO_INSN_Make(BPF_OP_LD_IMM64, 1, 0, 0, 16), VIMBO_INSN_Make(0, 0, 0, 0, 0),
                        VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, -1), X};
         },
         [](dead_case &d) { d.t.rel(d.prog, 0, d.tsec, 1); }, true, 1, ".text"},
        {"resolved call inside .text",
         [](dead_case &d) { d.code[1] = VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, 0); }, none, true, 1, ".text"},
        {"calls only itself", [](dead_case &d) { d.code[2] = VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, -1); },
         none, true, 1, ".text"},
        {"referenced from debug information only", none,
         [](dead_case &d) {
             // A debug section's reference does not count as a use, so f still goes.
             uint32_t dbg = d.t.add(".debug_info", SHT_PROGBITS, 0, bytes(8));
             d.t.rel(dbg, 0, d.f, 2);
         },
         false, 2, ".text"},
        {"named by a relocation", none, [](dead_case &d) { d.t.rel(d.data, 0, d.f, 2); }, true, 1, ".text"},
        {"already an exit", [](dead_case &d) { d.code[2] = X; }, none, true, 1, ".text"},
        {"in .text.hot", none, none, true, 0, ".text.hot"},
        {"in a program section", none, none, true, 0, "socket/filter"},
    };
    // A call from f to its own start counts as a use. An f already made of exits is not counted
    // again, and sections named other than .text are left whole.
    for (auto &r : rows) {
        dead_case d;
        r.pre(d);
        d.make(r.text_name);
        r.post(d);
        bytes b = d.t.build();
        bytes before = b;
        elf_mem m = tb_mem(b);
        EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), r.removed) << r.name;
        // f spans bytes 16 to 31 of the .text data.
        uint64_t f0 = d.t.data_off[d.text] + 16;
        bool f_same = std::equal(b.begin() + (long)f0, b.begin() + (long)f0 + 16, before.begin() + (long)f0);
        EXPECT_EQ(f_same, r.f_kept) << r.name;
        if (!r.f_kept) {
            // Both slots of a removed f become exits.
            EXPECT_EQ(first_op(b, d.t, d.text, 16), 0x95) << r.name;
            EXPECT_EQ(first_op(b, d.t, d.text, 24), 0x95) << r.name;
        }
        EXPECT_EQ(first_op(b, d.t, d.text, 0), 0xb7) << r.name << ": main is called from the program";
        EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), 0) << r.name << ": a second run removes nothing";
    }
}

// In the in_data pass, the 64-bit word at .data offset 8 holds 16, f's offset, tied to the section
// symbol, and that keeps f.
TEST(VimboElf, DelUnusedDataAndRelocations)
{
    // A function whose address sits in .data through the section symbol is
    // used; once removed, a function's relocation entries are zeroed.
    for (bool in_data : {true, false}) {
        dead_case d;
        // f's body becomes a two-slot load, so the entry at offset 16 falls inside f.
        d.code[2] = VIMBO_INSN_Make(BPF_OP_LD_IMM64, 1, 0, 0, 0);  // f loads something
        d.code[3] = VIMBO_INSN_Make(0, 0, 0, 0, 0);
        d.make();
        uint32_t ssym = d.tsec;
        if (in_data)
            d.t.rel(d.data, 8, ssym, 2);
        d.t.rel(d.text, 16, d.t.sym("obj", STT_OBJECT, (uint16_t)d.data, 0, 4), 1);  // inside f
        d.t.rel(d.text, 40, d.t.sym("obj2", STT_OBJECT, (uint16_t)d.data, 4, 4), 1); // inside tail
        d.t.rel(d.text, 0, d.t.sym("obj3", STT_OBJECT, (uint16_t)d.data, 8, 4), 1);  // inside main
        bytes b = d.t.build();
        if (in_data)
            tb_poke<uint64_t>(b, d.t.data_off[d.data] + 8, 16);
        elf_mem m = tb_mem(b);
        VIMBO_ELF_DelUnusedFuncs(&m);
        bool removed = first_op(b, d.t, d.text, 16) == 0x95;
        EXPECT_EQ(removed, !in_data);
        // ssym is reused to receive the entry count: the zeroed entry from make plus the three
        // added here. So r + 1 is f's entry, r + 2 is tail's and r + 3 is main's.
        Elf64_Rel *r = ELFLIB_GetRelEntries(&m, ELFLIB_GetRelSecByTarget(&m, d.text), &ssym);
        ASSERT_EQ(ssym, 4u);
        // A removed function's entry has both its info and its offset zeroed.
        EXPECT_EQ(ELF_GET(r + 1, r_info) == 0 && ELF_GET(r + 1, r_offset) == 0, !in_data) << "f's entry";
        EXPECT_EQ(ELF_GET(r + 2, r_info), 0u) << "tail's entry";
        EXPECT_NE(ELF_GET(r + 3, r_info), 0u) << "main's entry stays";
    }
}

// Each row gives f a range that runs past the 48-byte section, wraps around, is shorter than 8
// bytes or is empty; none of main's or f's bytes may change.
TEST(VimboElf, DelUnusedLeavesBadRangesAlone)
{
    struct row {
        const char *name;
        uint64_t value, size;
    } rows[] = {
        {"past the section", 40, 16},
        {"size wraps", 16, ~0ull - 8},
        {"shorter than one instruction", 16, 4},
        {"empty", 16, 0},
    };
    for (auto &r : rows) {
        dead_case d;
        d.make();
        d.t.syms[d.f].st_value = r.value;
        d.t.syms[d.f].st_size = r.size;
        bytes b = d.t.build();
        bytes before = b;
        elf_mem m = tb_mem(b);
        VIMBO_ELF_DelUnusedFuncs(&m);
        // Only the first 32 bytes, main and f, are compared, since tail still goes.
        for (uint64_t k = 0; k < 32; k++)
            EXPECT_EQ(b[d.t.data_off[d.text] + k], before[d.t.data_off[d.text] + k]) << r.name << " byte " << k;
    }

    // A relocation whose place is cut by the end of its target section is
    // not read past it.
    dead_case d;
    d.make();
    // Offset 28 leaves only 4 of the 8 bytes before the end of the 32-byte program section; the
    // count stays at the 2 of the plain case.
    d.t.rel(d.prog, 28, d.tsec, 10);
    bytes b = d.t.build();
    elf_mem m = tb_mem(b);
    EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), 2);
}

TEST(VimboElf, DelUnusedFixtures)
{
    bytes b = tb_fixture("deadfn.o");
    ASSERT_FALSE(b.empty());
    elf_mem m = tb_mem(b);
    // The loader's process trace makes each removal print a line; it is switched off again before
    // the second run.
    g_vimbo_debug_flags[VIMBO_DBG_LOADER] = VIMBO_DBG_PROCESS;
    zt_capture_begin();
    int n = VIMBO_ELF_DelUnusedFuncs(&m);
    zt_captured c = zt_capture_end();
    g_vimbo_debug_flags[VIMBO_DBG_LOADER] = 0;
    EXPECT_EQ(n, 2);
    // leaf comes before orphan in the table: it goes only in the second pass,
    // once orphan's call to it is gone.
    EXPECT_EQ(c.out, "\e[32m[vimbo:loader:process] \e[0m\e[32mdelete func orphan\n\e[0m"
                     "\e[32m[vimbo:loader:process] \e[0m\e[32mdelete func leaf\n\e[0m");
    for (const char *kept : {"rec", "used_global", "used_static", "prog_main"}) {
        // Kept functions still start with something other than an exit.
        const uint8_t *code = ELFLIB_GetSymData(&m, ELFLIB_GetDefinedSymByName(&m, kept));
        ASSERT_NE(code, nullptr) << kept;
        EXPECT_NE(code[0], 0x95) << kept;
    }
    for (const char *gone : {"orphan", "leaf"}) {
        Elf64_Sym *s = ELFLIB_GetDefinedSymByName(&m, gone);
        const uint8_t *code = ELFLIB_GetSymData(&m, s);
        // Every 8-byte slot of a removed function compares equal to 0x95: an exit with all other
        // fields zero.
        for (uint64_t k = 0; k < ELF_GET(s, st_size); k += 8) {
            uint64_t w;
            memcpy(&w, code + k, 8);
            EXPECT_EQ(w, 0x95u) << gone;
        }
    }
    zt_capture_begin();
    EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), 0);
    EXPECT_EQ(zt_capture_end().out, "") << "switch off: no trace";

    // Every function of progs.o is used, each by another criterion.
    for (const char *name : {"progs.o", "progs_g.o"}) {
        bytes p = tb_fixture(name);
        elf_mem pm = tb_mem(p);
        bytes before = p;
        EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&pm), 0) << name;
        // The image is not touched at all.
        EXPECT_EQ(p, before) << name;
    }
}

TEST(VimboElf, DelUnusedLongChains)
{
    // f0 calls f1 calls f2 ... and nothing calls f0. Listed in call order, one
    // pass removes them all (each callee is looked at after its caller went);
    // listed backwards, each pass removes one. The result is the same for
    // every kind of link: a resolved call, an entry naming the callee, an
    // entry against the section symbol. A chain that closes on itself, or
    // whose head a program calls, stays whole.
    enum link { RESOLVED, NAMED, SECTION };
    enum shape { OPEN, CYCLE, ROOTED };
    struct row {
        link how;
        shape form;
        bool backwards;
    } rows[] = {
        {RESOLVED, OPEN, false}, {RESOLVED, OPEN, true},  {NAMED, OPEN, false},    {NAMED, OPEN, true},
        {SECTION, OPEN, false},  {SECTION, OPEN, true},   {RESOLVED, CYCLE, true}, {NAMED, CYCLE, false},
        {SECTION, CYCLE, true},  {SECTION, ROOTED, true}, {NAMED, ROOTED, false},  {RESOLVED, ROOTED, true},
    };
    // Function k starts at byte 24 * k, and its call sits in slot 3k + 1.
    const int n = 300;
    for (const row &r : rows) {
        std::string what = std::to_string(r.how) + "/" + std::to_string(r.form) + "/" + std::to_string(r.backwards);
        // function k: NOP at 24k, the call of the next at 24k + 8, exit
        std::vector<bpf_insn> code;
        for (int k = 0; k < n; k++) {
            // In a cycle the last function calls f0: resolved imm 3 * (0 - 299) - 2 = -899 takes
            // slot 899 back to slot 0.
            int callee = (k + 1) % n;
            bool calls = k + 1 < n || r.form == CYCLE;
            // A resolved call lands at slot pc + 1 + imm: for k = 0, imm is 1 and the call at slot
            // 1 reaches slot 3, f1. Against the section symbol the target is (imm + 1) * 8, so imm
            // 3 * callee - 1 reaches 24 * callee. A named entry uses imm -1 to land on the symbol
            // itself.
            int32_t imm = r.how == RESOLVED ? 3 * (callee - k) - 2 : r.how == SECTION ? 3 * callee - 1 : -1;
            code.push_back(NOP);
            code.push_back(calls ? VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, imm) : NOP);
            code.push_back(X);
        }
        tb_elf t;
        uint32_t text = t.add_code(".text", code);
        uint32_t prog = t.add_code("socket/p", {VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, -1), X});
        std::vector<uint32_t> sym(n);
        for (int j = 0; j < n; j++) {
            // Backwards adds f299 first, so the table lists callees before their callers.
            int k = r.backwards ? n - 1 - j : j;
            sym[k] = t.sym("f" + std::to_string(k), STT_FUNC, (uint16_t)text, (uint64_t)k * 24, 24);
        }
        t.sym("p", STT_FUNC, (uint16_t)prog, 0, 16);
        uint32_t tsec = t.sec_sym((uint16_t)text);
        // Resolved calls need no entries; the other links tie each call to the callee's symbol or
        // to the section symbol.
        for (int k = 0; k < n && r.how != RESOLVED; k++) {
            if (k + 1 < n || r.form == CYCLE)
                t.rel(text, (uint64_t)k * 24 + 8, r.how == NAMED ? sym[(k + 1) % n] : tsec, 10);
        }
        if (r.form == ROOTED)
            t.rel(prog, 0, sym[0], 10);  // p calls f0
        bytes b = t.build();
        elf_mem m = tb_mem(b);
        // An open chain loses all 300 functions; a cycle, or a chain the program reaches, loses
        // none.
        int removed = r.form == OPEN ? n : 0;
        EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), removed) << what;
        int exits = 0;
        for (int k = 0; k < n; k++)
            exits += b[t.data_off[text] + (uint64_t)k * 24] == 0x95;
        EXPECT_EQ(exits, removed) << what;
        EXPECT_EQ(VIMBO_ELF_DelUnusedFuncs(&m), 0) << what << ": a second run removes nothing";
    }
}

TEST(VimboElf, FindCaller)
{
    tb_elf t;
    // Slot 1 calls slot 1 + 1 + 2 = 4, offset 32, and slot 4 calls slot 4 + 1 - 5 = 0. Slot 2 has
    // source 0, a helper call, whose imm would otherwise reach offset 40.
    uint32_t text = t.add_code(".text", {NOP, VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, 2),
                                         VIMBO_INSN_Make(BPF_OP_CALL, 0, 0, 0, 2), NOP,
                                         VIMBO_INSN_Make(BPF_OP_CALL, 0, 1, 0, -5), X});
    bytes b = t.build();
    elf_mem m = tb_mem(b);
    // The result is the slot index of the calling instruction.
    EXPECT_EQ(_vimbo_elf_find_caller(&m, text, 32), 1);
    EXPECT_EQ(_vimbo_elf_find_caller(&m, text, 0), 4);
    EXPECT_EQ(_vimbo_elf_find_caller(&m, text, 40), -1) << "helper calls do not count";
    // Section 0 and an index past the table give -1.
    EXPECT_EQ(_vimbo_elf_find_caller(&m, 0, 32), -1);
    EXPECT_EQ(_vimbo_elf_find_caller(&m, 99, 32), -1);
}

// Removal writes into the image: run it over truncated and edited copies of
// a compiled object, each exactly as long as its length.
TEST(VimboElf, TruncatedAndEditedImages)
{
    bytes full = tb_fixture("deadfn.o");
    ASSERT_FALSE(full.empty());
    // Tries every prefix length from 0 to the full size, passing the empty one as a null pointer.
    // Each copy is its own allocation, so nothing follows its last byte. There are no
    // expectations: each run only has to return.
    for (size_t len = 0; len <= full.size(); len++) {
        bytes *b = new bytes(full.begin(), full.begin() + (long)len);
        elf_mem m = {b->empty() ? nullptr : b->data(), len};
        VIMBO_ELF_DelUnusedFuncs(&m);
        map_log l;
        _vimbo_elf_walk_maps(&m, map_cb, &l);
        delete b;
    }
    // Each byte in turn is set to 0x00 and to 0xff.
    for (size_t k = 0; k < full.size(); k++) {
        for (uint8_t v : {0x00, 0xff}) {
            bytes b = full;
            b[k] = v;
            elf_mem m = tb_mem(b);
            VIMBO_ELF_DelUnusedFuncs(&m);
        }
    }
}
