// A test fixture with a private temporary directory, removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/zt.h"

class ZtTempDirTest : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = zt_temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Writes a file (and its missing parent directories) under dir.
    std::string put(const std::string &name, const std::string &content)
    {
        std::string p = path(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        return zt_write_file(p, content);
    }
    std::string path(const std::string &name) { return dir + "/" + name; }
};
