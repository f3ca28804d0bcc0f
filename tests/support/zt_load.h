// A test fixture for runs of the real zavtool against the module stand-in
// with real maps: each test starts with no pins under the tool's map
// directory, a stand-in of its own and a fresh directory for its files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zt.h"

class ZtLoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip() = zt_standin_unavailable();
        if (skip().empty())
            skip() = zt_bpf_unavailable();
        if (skip().empty())
            skip() = zt_private_bpffs();
    }
    void SetUp() override
    {
        if (!skip().empty())
            GTEST_SKIP() << skip();
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        dir = zt_temp_dir();
        ASSERT_TRUE(zt_standin_start(&s));
    }
    void TearDown() override
    {
        if (!skip().empty())
            return;
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", dir});
    }
    zt_result tool(const std::vector<std::string> &w) { return zt_tool(&s, w); }
    // Why this build or machine cannot run these tests; "" when it can.
    static std::string &skip()
    {
        static std::string why;
        return why;
    }
    zt_standin s;
    std::string dir;
};
