// The real zavtool against the kernel and against the module stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zt.h"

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

static std::string list_of(std::initializer_list<int> rows)
{
    std::string s = "Commands:\r\n";
    for (int r : rows) {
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
         {std::vector<std::string>{}, {"init"}, {"show", "instance"}}) {
        std::vector<std::string> argv = {ZAV_TOOL_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        zt_result r = zt_run(argv);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out.rfind("\e[31m[netlink_utl:", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("] Error: netlink init error\e[0m\r\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Commands"), std::string::npos);
        EXPECT_EQ(r.err, "Error: Get version errror \nError: zavtool version 1 not match ko version -5 \n");
    }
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
        zt_result r = zt_tool(&s, c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Each run resolves the family and asks for the version, nothing else.
    std::vector<std::string> log = zt_standin_log(&s);
    ASSERT_EQ(log.size(), 2 * std::size(cases));
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ(log[i], "lookup my_nl_gen");
        EXPECT_EQ(log[i + 1], version_request);
    }
    zt_standin_stop(&s);
}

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
    zt_result r = zt_tool(&s, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Get version errror \nError: zavtool version 1 not match ko version -16 \n");
    zt_standin_stop(&s);
}
