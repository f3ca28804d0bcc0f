/*
 * Checks how GETOPT2_RunCmd picks a row from a table of multi-word commands. Each typed word is
 * matched as a prefix of the row's next word, and a single full match runs that row's handler.
 * Otherwise a "Commands:" list of the remaining candidates is printed and -1 is returned. ROW_FN
 * handlers record their name and argv in two globals, which dispatch() clears before each call.
 * Expected lists are built by list_of from the same table.
 */
#include "base/getopt2_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zt.h"

// What the last handler saw.
static std::string seen_row;
// Per the Runs cases this starts at the word that matched the row's last word, e.g. "l q f.o" for
// "load qel" gives {"q", "f.o"}; the program name is never in it.
static std::vector<std::string> seen_argv;

// A handler returns the int behind ctx, or 7 when ctx is null, so the value checked by a test
// proves the handler's result was passed back.
#define ROW_FN(name)                                             \
    static int name(int argc, char **argv, void *ctx)            \
    {                                                            \
        seen_row = #name;                                        \
        seen_argv.assign(argv, argv + argc);                     \
        return ctx ? *(int *)ctx : 7;                            \
    }
ROW_FN(h_init)
ROW_FN(h_load_bare)
ROW_FN(h_load_qel)
ROW_FN(h_unload_inst)
ROW_FN(h_unload_all)
ROW_FN(h_unload_kmap)
ROW_FN(h_show_inst)
ROW_FN(h_run)
ROW_FN(h_show_idfunc)
ROW_FN(h_show_namefunc)
ROW_FN(h_show_evob)
ROW_FN(h_show_kmap)
ROW_FN(h_show_modinfo)
ROW_FN(h_dec_impl)
ROW_FN(h_inc_impl)
ROW_FN(h_dec_base)
ROW_FN(h_inc_base)

// The tool's own table.
static const getopt2_cmd cmds[] = {
    {"init", h_init, "init zav"},
    {"load bare", h_load_bare, "load bare file"},
    {"load qel", h_load_qel, "load qel file"},
    {"unload instance", h_unload_inst, "unload instance"},
    {"unload all-instance", h_unload_all, "unload all instance"},
    {"unload knamemap", h_unload_kmap, "unload knamemap"},
    {"show instance", h_show_inst, "show instance"},
    {"run", h_run, "run instance [ARGS]"},
    {"show idfunc", h_show_idfunc, "show id function"},
    {"show namefunc", h_show_namefunc, "show name function"},
    {"show evob", h_show_evob, "show event ob"},
    {"show knamemap", h_show_kmap, "show knamemap"},
    {"show modinfo", h_show_modinfo, "show module info"},
    {"decuse impl", h_dec_impl, "decuse module"},
    {"incuse impl", h_inc_impl, "incuse module"},
    {"decuse base", h_dec_base, "decuse module"},
    {"incuse base", h_inc_base, "incuse module"},
    {nullptr, nullptr, nullptr},
};

// Mirrors the printed line: a space, the command left-justified in 32 columns, four spaces, "- ",
// the help and CRLF; a longer command gets no padding and is not cut.
static std::string list_line(const char *cmd, const char *help)
{
    char buf[256];
    snprintf(buf, sizeof buf, " %-32s    - %s\r\n", cmd, help);
    return buf;
}

// Rows are indices into cmds, e.g. {1, 2} are the two load rows, so an expected list keeps the
// table's order.
static std::string list_of(std::initializer_list<int> rows)
{
    std::string s = "Commands:\r\n";
    for (int r : rows)
        s += list_line(cmds[r].cmd, cmds[r].help);
    return s;
}

static std::string full_list(void)
{
    return list_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

struct dispatch_out {
    int result;
    std::string out;
};

// argv[0] is "zavtool", so argc is the word count plus one; the words are taken by value so their
// data() pointers stay writable and alive for the call. Any stderr output fails the test.
static dispatch_out dispatch(std::vector<std::string> words, const getopt2_cmd *table = cmds)
{
    std::vector<char *> argv;
    std::string prog = "zavtool";
    argv.push_back(prog.data());
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Cleared so a case where no handler runs leaves seen_row empty.
    seen_row.clear();
    seen_argv.clear();
    zt_capture_begin();
    int r = GETOPT2_RunCmd(table, (int)words.size() + 1, argv.data(), nullptr);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.err, "");
    return {r, c.out};
}

// A word may be any prefix that leaves one row: "s mod" picks show modinfo because only modinfo
// starts with "mod", and extra words after a full match do not stop it.
TEST(Dispatch, Runs)
{
    const struct {
        std::vector<std::string> words;
        const char *row;
        std::vector<std::string> argv;
    } cases[] = {
        {{"ini"}, "h_init", {"ini"}},
        {{"init", "extra", "words"}, "h_init", {"init", "extra", "words"}},
        {{"l", "q", "f.o"}, "h_load_qel", {"q", "f.o"}},
        {{"un", "i", "x"}, "h_unload_inst", {"i", "x"}},
        {{"run"}, "h_run", {"run"}},
        {{"r", "inst", "a", "b"}, "h_run", {"r", "inst", "a", "b"}},
        {{"s", "mod", "x"}, "h_show_modinfo", {"mod", "x"}},
        {{"unload", "all-instance"}, "h_unload_all", {"all-instance"}},
        {{"d", "b"}, "h_dec_base", {"b"}},
    };
    for (const auto &c : cases) {
        dispatch_out d = dispatch(c.words);
        EXPECT_EQ(d.result, 7) << c.row;
        EXPECT_EQ(d.out, "") << c.row;
        EXPECT_EQ(seen_row, c.row);
        EXPECT_EQ(seen_argv, c.argv) << c.row;
    }
}

// The list narrows to rows whose leading words were matched, e.g. "in" keeps init, incuse impl and
// incuse base; an unmatched first word, "" or a wrong letter case prints every row.
TEST(Dispatch, Lists)
{
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{}, full_list()},
        {{"show"}, list_of({6, 8, 9, 10, 11, 12})},
        {{"show", "bogus"}, list_of({6, 8, 9, 10, 11, 12})},
        {{"xyz"}, full_list()},
        {{"in"}, list_of({0, 14, 16})},
        {{""}, full_list()},
        {{"load"}, list_of({1, 2})},
        {{"un", "k", "x", "y"}, ""},  // runs: a control row
        {{"Init"}, full_list()},       // matching is case-sensitive
        {{"inc"}, list_of({14, 16})},
    };
    for (const auto &c : cases) {
        dispatch_out d = dispatch(c.words);
        // The empty expected list marks the one case that runs a handler.
        if (c.out.empty()) {
            EXPECT_EQ(seen_row, "h_unload_kmap");
            continue;
        }
        EXPECT_EQ(d.result, -1) << c.words.size();
        EXPECT_EQ(d.out, c.out);
        EXPECT_EQ(seen_row, "") << "no handler may run";
    }
    // "init" plus 28 spaces fills 32 columns, then four more spaces come before "- ".
    EXPECT_EQ(list_line("init", "init zav"),
              " init                                - init zav\r\n");
}

TEST(Dispatch, OddTables)
{
    static const getopt2_cmd empty[] = {{nullptr, nullptr, nullptr}};
    EXPECT_EQ(dispatch({"x"}, empty).out, "Commands:\r\n");
    EXPECT_EQ(dispatch({"x"}, empty).result, -1);
    EXPECT_EQ(dispatch({"x"}, nullptr).out, "Commands:\r\n");

    // Blank runs separate words; a row of blanks only is never a candidate
    // once words are typed; NULL help prints as "".
    static const getopt2_cmd odd[] = {
        {"  alpha   beta ", h_init, nullptr},
        {"   ", h_run, "blank"},
        {nullptr, nullptr, nullptr},
    };
    // Leading and repeated blanks in the row are skipped, so "a" and "b" match alpha and beta and
    // the handler gets {"b", "c"}.
    dispatch_out d = dispatch({"a", "b", "c"}, odd);
    EXPECT_EQ(seen_row, "h_init");
    EXPECT_EQ(seen_argv, (std::vector<std::string>{"b", "c"}));
    d = dispatch({"a"}, odd);
    EXPECT_EQ(d.out, "Commands:\r\n" + list_line("  alpha   beta ", ""));
    d = dispatch({"zzz"}, odd);
    EXPECT_EQ(d.out, "Commands:\r\n" + list_line("  alpha   beta ", "") + list_line("   ", "blank"));

    // The handler's result passes through; ctx reaches it unchanged.
    std::vector<char *> words = {const_cast<char *>("init")};
    int ctx = -42;
    // The NoArg0 form takes argv without a program name, so argc 1 covers just "init"; the handler
    // hands back -42 from ctx.
    EXPECT_EQ(GETOPT2_RunCmdNoArg0(cmds, 1, words.data(), &ctx), -42);
    zt_capture_begin();
    // A negative count prints only the header, while an empty command line under dispatch() lists
    // every row.
    EXPECT_EQ(GETOPT2_RunCmdNoArg0(cmds, -1, words.data(), nullptr), -1);
    EXPECT_EQ(zt_capture_end().out, "Commands:\r\n");
}

TEST(Dispatch, LongListIsCut)
{
    // 200 rows: only 128 candidates are collected, and the list text stops
    // at 4095 characters.
    static std::vector<std::string> names;
    // names is filled completely before big takes c_str pointers from it, so no growth of names
    // can move the strings the table points at.
    static std::vector<getopt2_cmd> big;
    for (int i = 0; i < 200; i++)
        names.push_back("cmd" + std::to_string(i) + " " + std::string(40, 'x'));
    for (auto &n : names)
        big.push_back({n.c_str(), h_init, "help"});
    big.push_back({nullptr, nullptr, nullptr});
    // "cmd" is a prefix of every row's first word. Each line here is at least 58 characters, so
    // 128 lines would far exceed 4095 and the text limit cuts first.
    dispatch_out d = dispatch({"cmd"}, big.data());
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.out.size(), 4095u);
    EXPECT_EQ(d.out.compare(0, 11, "Commands:\r\n"), 0);

    // A long command text is not cut in the list.
    std::string longcmd(60, 'y');
    getopt2_cmd one[] = {{longcmd.c_str(), h_init, "h"}, {"z z", h_run, "h"}, {nullptr, nullptr, nullptr}};
    d = dispatch({"q"}, one);
    EXPECT_NE(d.out.find(" " + longcmd + "    - h\r\n"), std::string::npos);
}
