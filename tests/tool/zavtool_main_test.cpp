// The real zavtool against the kernel and against the module stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/zt.h"

// Command words and their descriptions, in the order the tool's full command list is expected to
// print them. list_of picks rows by index, so the 17 indexes 0 to 16 stand for the whole list, and
// any subset keeps this order.
static const char *const tool_rows[17][2] = {
    {"init", "init zav"},
    {"load bare", "load bare file"},
    {"load qel", "load qel file"},
    {"unload instance", "unload instance"},
    {"unload all-instance", "unload all instance"},
    {"unload knamemap", "unload knamemap"},
    {"show instance", "show instance"},
    {"run", "run instance [ARGS]"},
    {"show idfunc", "show id function"},
    {"show namefunc", "show name function"},
    {"show evob", "show event ob"},
    {"show knamemap", "show knamemap"},
    {"show modinfo", "show module info"},
    {"decuse impl", "decuse module"},
    {"incuse impl", "incuse module"},
    {"decuse base", "decuse module"},
    {"incuse base", "incuse module"},
};

// Builds the exact command list text: a "Commands:" header, then one line per chosen row, each
// ending in CRLF. A line is a leading space, the words padded to 32 columns, four spaces, a dash
// and the description. For row 0 that is a space, "init" and 28 spaces, then "    - init zav".
static std::string list_of(std::initializer_list<int> rows)
{
    std::string s = "Commands:\r\n";
    for (int r : rows) {
        // The longest row comes to about 60 bytes, so snprintf never cuts a line short in this
        // buffer.
        char line[128];
        snprintf(line, sizeof line, " %-32s    - %s\r\n", tool_rows[r][0], tool_rows[r][1]);
        s += line;
    }
    return s;
}

static const std::string version_request = "req cmd=0x0 len=0 reply_size=0 payload=";

TEST(Tool, WithoutModule)
{
    ZT_NEED_NETLINK();
    // No stand-in: requests go to the kernel, whose controller has no such family.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"init"}, {"show", "instance"}, {"load", "qel", "x.o"}, {"run", "x"}}) {
        std::vector<std::string> argv = {ZAV_TOOL_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        zt_result r = zt_run(argv);
        EXPECT_EQ(r.status, 255);
        // rfind with position 0 matches only at the start, so this checks the prefix of standard
        // output; the text between the tag and "] Error" is not checked.
        EXPECT_EQ(r.out.rfind("\e[31m[netlink_utl:", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("] Error: netlink init error\e[0m\r\n"), std::string::npos);
        // The command list must not appear, because the failure comes from the connection and not
        // from the command line.
        EXPECT_EQ(r.out.find("Commands"), std::string::npos);
        // Compared in full, including the space before each newline, so any change to these
        // messages must be matched here.
        EXPECT_EQ(r.err, "Error: Get version errror \nError: zavtool version 1 not match ko version -5 \n");
    }
}

// What the tool can say without the module: its usage, the command list,
// and why a command line cannot be parsed.
TEST(Tool, UsageWithoutModule)
{
    ZT_NEED_NETLINK();
    // All 17 rows: the full list printed for help, for no words and for an unknown word.
    const std::string all = list_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Each case holds the words after the tool's path, the expected exit status, a prefix of
    // standard output and the whole of standard error.
    const struct {
        std::vector<std::string> words;
        int status;
        std::string out;  // the start of standard output
        std::string err;
    } cases[] = {
        {{"--help"}, 0, "Usage: zavtool COMMAND [ARGS]\r\n" + all, ""},
        {{"-h"}, 0, "Usage: zavtool COMMAND [ARGS]\r\n" + all, ""},
        {{}, 255, all, ""},
        {{"xyz"}, 255, all, ""},
        {{"load", "qel"}, 255, "Command: [Options] File\r\n", "ErrInfo: Not complete \r\n"},
        {{"load", "qel", "x.o", "y.o"}, 255, "Command: [Options] File\r\n", "ErrInfo: Unexpected argument 'y.o' \r\n"},
        {{"unload", "instance", "--bogus"}, 255, "Command:  Instance\r\n", "ErrInfo: Unknown option '--bogus' \r\n"},
        {{"run"}, 255, " Usage: run instance [ARGS] \n", ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {ZAV_TOOL_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        zt_result r = zt_run(argv);
        // Names the case by its first word, or "(no words)" for the empty case, whose argv holds
        // only the tool's path.
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(no words)");
        EXPECT_EQ(r.status, c.status);
        // Only the prefix is compared; output shorter than the expectation gives a shorter
        // substring and fails.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
        EXPECT_EQ(r.out.find("netlink init error"), std::string::npos) << "the module was not asked";
        EXPECT_EQ(r.err, c.err);
    }
    // The usage lists the options of "load qel" and the parameters of the
    // other commands that take them.
    zt_result r = zt_run({ZAV_TOOL_PATH, "--help"});
    for (const char *part : {"load qel: Command: [Options] File\r\n", " -i --instance String ",
                             "replace instance if exist", "load bare: Command:  File\r\n",
                             "show modinfo: Command:  Instance\r\n", "unload knamemap: Command:  Name\r\n",
                             "run: Command: Instance [ARGS]"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST(Tool, VersionOne)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s));
    const struct {
        std::vector<std::string> words;
        std::string out;
        int status;
    } cases[] = {
        {{}, list_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 255},
        {{"in"}, list_of({0, 14, 16}), 255},
        {{"xyz"}, list_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 255},
        {{"show", "bogus"}, list_of({6, 8, 9, 10, 11, 12}), 255},
    };
    for (const auto &c : cases) {
        // Output is compared whole here, unlike the prefix checks of UsageWithoutModule.
        zt_result r = zt_tool(&s, c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // A command line that names no command asks the module nothing.
    EXPECT_EQ(zt_standin_log(&s), std::vector<std::string>{});
    // A command resolves the family once, asks for the version, then runs.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"show", "instance"}, {"incuse", "impl"}, {"unload", "all-instance"}}) {
        // Counting the log first lets each command's three new entries be checked apart from those
        // of earlier commands.
        size_t before = zt_standin_log(&s).size();
        EXPECT_EQ(zt_tool(&s, words).err, "");
        std::vector<std::string> log = zt_standin_log(&s);
        ASSERT_EQ(log.size(), before + 3) << words[0];
        EXPECT_EQ(log[before], "lookup my_nl_gen");
        EXPECT_EQ(log[before + 1], version_request);
        // The space after "cmd=0x2" makes that match exact, so a command such as 0x20 does not
        // count; "cmd=0x3" is matched as a plain prefix.
        EXPECT_EQ(log[before + 2].rfind("req cmd=0x3", 0) == 0 || log[before + 2].rfind("req cmd=0x2 ", 0) == 0,
                  true)
            << log[before + 2];
    }
    zt_standin_stop(&s);
}

// Commands the module refuses exit with its error; a result whose low 8
// bits are 0 still exits non-zero, and every success exits 0.
TEST(Tool, FailuresExitNonZero)
{
    ZT_NEED_STANDIN();
    // One temporary directory holds the bare file that load bare sends and the state file that is
    // rewritten for each case.
    const std::string dir = zt_temp_dir();
    const std::string bare = zt_write_file(dir + "/any.bin", "any bytes");
    const struct {
        const char *what;
        std::vector<std::string> state, words;
        int status;
        std::string out, err;  // a part of standard output ("" none), standard error
    } cases[] = {
        {"run of an instance the module lacks", {"instance hello"}, {"run", "ghost", "a"}, (-1997) & 0xff,
         "] Error: No such\e[0m\r\n", ""},
        {"run of one it has", {"instance hello"}, {"run", "hello", "a"}, 0, "ran hello a\n", ""},
        {"unload all-instance refused", {"instance hello", "answer 0x30002 -1999"}, {"unload", "all-instance"},
         (-1999) & 0xff, "", "can't unload all instances: Failed \n"},
        {"unload all-instance", {"instance hello"}, {"unload", "all-instance"}, 0, "", ""},
        // The module's reply behind messages that carry no result, or in an
        // error message; a reply of any other type answers nothing.
        {"reply behind NLMSG_DONE", {"instance x", "answer 0x30002 -1999", "prefix 0x30002 3"},
         {"unload", "instance", "x"}, 255, "", "can't unload instance x \n"},
        {"reply behind NLMSG_NOOP and NLMSG_DONE", {"instance x", "prefix 0x30002 1,3"},
         {"unload", "instance", "x"}, 0, "", ""},
        {"reply after datagrams of NLMSG_NOOP and NLMSG_DONE", {"instance x", "answer 0x30002 -1999", "predgram 0x30002 1,3"},
         {"unload", "instance", "x"}, 255, "", "can't unload instance x \n"},
        {"reply as NLMSG_ERROR", {"instance x", "answer 0x30002 -1999", "replytype 0x30002 2"},
         {"unload", "instance", "x"}, 255, "", "can't unload instance x \n"},
        {"reply of another type", {"instance x", "replytype 0x30002 0x55"}, {"unload", "instance", "x"}, 255, "",
         "can't unload instance x \n"},
        {"version behind NLMSG_DONE", {"prefix 0 3", "instance x"}, {"show", "instance"}, 0, " Instance:x\n", ""},
        {"unload all-instance refused with -256", {"answer 0x30002 -256"}, {"unload", "all-instance"}, 255, "",
         "can't unload all instances: -256 \n"},
        {"unload all-instance refused with -512", {"answer 0x30002 -512"}, {"unload", "all-instance"}, 255, "",
         "can't unload all instances: -512 \n"},
        {"unload all-instance refused with INT_MIN", {"answer 0x30002 -2147483648"}, {"unload", "all-instance"},
         255, "", "can't unload all instances: unknown \n"},
        {"run refused with -512", {"instance hello", "answer 0x30003 -512"}, {"run", "hello"}, 255,
         "] Error: -512\e[0m\r\n", ""},
        {"incuse impl refused with -256", {"answer 2 -256"}, {"incuse", "impl"}, 255, "", ""},
        {"decuse base refused with INT_MIN", {"answer 3 -2147483648"}, {"decuse", "base"}, 255, "", ""},
        {"incuse impl answered 5", {"answer 2 5"}, {"incuse", "impl"}, 0, "", ""},
        {"load bare refused with -512", {"answer 0x30000 -512"}, {"load", "bare", bare}, 255,
         "] Error: -512\e[0m\r\n", ""},
        {"load bare refused with -256", {"answer 0x30000 -256"}, {"load", "bare", bare}, 255,
         "] Error: -256\e[0m\r\n", ""},
        {"load bare answered 5", {"answer 0x30000 5"}, {"load", "bare", bare}, 0, "", ""},
        // A reply that does not cover its result, or an error message whose
        // error is not negative, answers nothing.
        {"reply of 16 bytes to show modinfo", {"instance x", "replylen 0x30005.1000001 16"},
         {"show", "modinfo", "x"}, 255, "] Error: -16\e[0m\r\n", "can't get instance x modinfo \n"},
        {"reply of 16 bytes to unload", {"instance x", "replylen 0x30002 16"}, {"unload", "instance", "x"}, 255,
         "", "can't unload instance x \n"},
        {"reply of 19 bytes to unload", {"instance x", "replylen 0x30002 19"}, {"unload", "instance", "x"}, 255,
         "", "can't unload instance x \n"},
        {"reply of 20 bytes to unload", {"instance x", "replylen 0x30002 20"}, {"unload", "instance", "x"}, 0, "",
         ""},
        {"NLMSG_ERROR of +5 to show modinfo",
         {"modinfo x 3 t", "answer 0x30005.1000001 5", "replytype 0x30005.1000001 2"}, {"show", "modinfo", "x"},
         255, "] Error: -16\e[0m\r\n", "can't get instance x modinfo \n"},
        {"NLMSG_ERROR of +5 to unload", {"instance x", "answer 0x30002 5", "replytype 0x30002 2"},
         {"unload", "instance", "x"}, 255, "", "can't unload instance x \n"},
        {"NLMSG_ERROR of 0 to unload", {"instance x", "answer 0x30002 0", "replytype 0x30002 2"},
         {"unload", "instance", "x"}, 255, "", "can't unload instance x \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // One state entry per line of the file, each ended with a newline.
        for (const auto &l : c.state)
            text += l + "\n";
        zt_write_file(dir + "/state", text);
        zt_standin s;
        ASSERT_TRUE(zt_standin_start(&s, {"--state", dir + "/state"}));
        zt_result r = zt_tool(&s, c.words);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty expectation means standard output must be empty; otherwise only the given part
        // has to appear somewhere in it.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err, c.err);
        zt_standin_stop(&s);
    }
    // The files are removed first, since rmdir removes only an empty directory.
    unlink((dir + "/state").c_str());
    unlink(bare.c_str());
    rmdir(dir.c_str());
}

// Versions 2, 0 and -1999 all stop the tool before its command runs. Each gives exit 255, nothing
// on standard output, and only the family lookup and version query in the log.
TEST(Tool, VersionMismatch)
{
    ZT_NEED_STANDIN();
    for (const char *v : {"2", "0", "-1999"}) {
        zt_standin s;
        ASSERT_TRUE(zt_standin_start(&s, {"--version", v}));
        zt_result r = zt_tool(&s, {"init"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        std::string err = std::string("Error: zavtool version 1 not match ko version ") + v + " \n";
        // A negative version is first reported as a failed query, then as a mismatch with that
        // same number.
        if (v[0] == '-')
            err = "Error: Get version errror \n" + err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(zt_standin_log(&s), (std::vector<std::string>{"lookup my_nl_gen", version_request}))
            << "no command may run";
        zt_standin_stop(&s);
    }
}

TEST(Tool, VersionUnanswered)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s, {"--version", "none"}));
    zt_result r = zt_tool(&s, {"show", "instance"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Get version errror \nError: zavtool version 1 not match ko version -16 \n");
    zt_standin_stop(&s);
}

// "--help" or "-h" among a command's words shows that command's usage and
// does nothing else: the module is not even asked for its version. The
// words after the instance name of "run" are its program's, not the tool's.
TEST(Tool, HelpOfEachCommand)
{
    ZT_NEED_STANDIN();
    // The option lines of "load qel": three spaces, the option padded to 32 columns, a space and
    // its description.
    char opt_i[128], opt_r[128];
    snprintf(opt_i, sizeof opt_i, "   %-32s %s\r\n", "-i --instance String ", "instance name");
    snprintf(opt_r, sizeof opt_r, "   %-32s %s\r\n", "-r --replace ", "replace instance if exist");
    const std::string qel = std::string("Usage: zavtool load qel [Options] File\r\n File: file name\r\nOptions:\r\n") +
                            opt_i + opt_r;
    // Help wins wherever it stands among the words: after extra words, after a file and an option,
    // before an instance name, and after abbreviations such as "s ins" for show instance.
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"unload", "all-instance", "--help"}, "Usage: zavtool unload all-instance\r\n"},
        {{"init", "--help"}, "Usage: zavtool init\r\n"},
        {{"decuse", "impl", "-h"}, "Usage: zavtool decuse impl\r\n"},
        {{"incuse", "base", "extra", "-h"}, "Usage: zavtool incuse base\r\n"},
        {{"s", "ins", "-h"}, "Usage: zavtool show instance\r\n"},
        {{"show", "knamemap", "--help"}, "Usage: zavtool show knamemap\r\n"},
        {{"load", "qel", "--help"}, qel},
        {{"load", "qel", "x.o", "-r", "-h"}, qel},
        {{"load", "bare", "--help"}, "Usage: zavtool load bare File\r\n File: file name\r\n"},
        {{"show", "modinfo", "x", "--help"}, "Usage: zavtool show modinfo Instance\r\n Instance: instance name\r\n"},
        {{"unload", "instance", "-h", "x"}, "Usage: zavtool unload instance Instance\r\n Instance: instance name\r\n"},
        {{"unload", "knamemap", "-h"}, "Usage: zavtool unload knamemap Name\r\n Name: namemap name\r\n"},
        {{"run", "--help"}, "Usage: zavtool run Instance [ARGS]\r\n"},
        {{"run", "-h", "inst"}, "Usage: zavtool run Instance [ARGS]\r\n"},
    };
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance inst", "namemap km", "usecount impl 3"}));
    for (const auto &c : cases) {
        // Every case has at least two words, which this trace relies on.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        zt_result r = zt_tool(&s, c.words);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(zt_standin_log(&s), std::vector<std::string>{}) << "the module was asked nothing";
    zt_result r = zt_tool(&s, {"run", "inst", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran inst -h\n");
    zt_standin_stop(&s);
}

// Without CAP_NET_ADMIN no request reaches the module: after the lines of a
// module that cannot be reached, the tool says why. The kernel's own
// refusal, an error message carrying EPERM, says the same.
TEST(Tool, WithoutNetAdmin)
{
    ZT_NEED_STANDIN();
    // Dropping the capability needs setpriv at this path; without it the test is skipped.
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    const std::string why =
        "Error: the request was refused for lack of permission: run as root or with CAP_NET_ADMIN \n";
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s));
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"show", "instance"}, {"init"}, {"unload", "all-instance"}}) {
        // The capability is removed from the inheritable and bounding sets, so the tool starts
        // without it.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                                         "--", ZAV_TOOL_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        zt_result r = zt_run(argv, {"ZAV_STANDIN_PORT=" + std::to_string(s.port)});
        SCOPED_TRACE(words[0]);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("] Error: netlink init error\e[0m\r\n"), std::string::npos) << r.out;
        // The same messages as with no module, followed by the permission hint.
        EXPECT_EQ(r.err, "Error: Get version errror \nError: zavtool version 1 not match ko version -5 \n" + why);
    }
    EXPECT_EQ(zt_standin_log(&s), std::vector<std::string>{}) << "nothing reached the stand-in";
    zt_standin_stop(&s);

    const struct {
        std::vector<std::string> state;
        std::string err;
    } cases[] = {
        {{"answer 0 -1", "replytype 0 2"},
         "Error: Get version errror \nError: zavtool version 1 not match ko version -1 \n" + why},
        // -1 in the module's own reply is its answer, not the kernel's refusal.
        {{"answer 0 -1"}, "Error: Get version errror \nError: zavtool version 1 not match ko version -1 \n"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(zt_standin_start_with_state(&s, c.state));
        zt_result r = zt_tool(&s, {"show", "instance"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        zt_standin_stop(&s);
    }
}
