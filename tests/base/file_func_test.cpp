/*
 * Tests the file helpers: reading whole files into heap buffers held in elf_mem, bounded reads
 * into a caller's buffer, writing files, taking path names apart, joining paths, and existence and
 * size checks. Tests that touch the disk use the ZtTempDirTest fixture, whose dir is a scratch
 * directory and whose put writes a file there and returns its path. Failed whole-file reads leave
 * the thread's error record unchanged, while write failures set it with module "file_func".
 */
#include "base/file_func.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"
#include "tests/support/zt_tempdir.h"

// Passed as the module name to MEM_Free when releasing buffers the helpers allocated.
static const char ZQ_MOD[] = "file_func_test";

namespace {

class FileFunc : public ZtTempDirTest {};

// A directory under base whose path has exactly len characters, made of
// components short enough for any file system.
std::string make_dir_of_length(const std::string &base, size_t len)
{
    std::string p = base;
    while (p.size() < len) {
        size_t left = len - p.size() - 1;  // after the '/'
        size_t comp = left > 200 ? 200 : left;
        // Taking 200 when 200 or 201 characters remain would leave 0 or 1 character, too few for
        // another '/' plus a name. With 190 taken, 10 or 11 are left, so the next component gets 9
        // or 10 characters. Tracing base length 20 up to 511 gives components of 200, 200 and 88.
        if (left > 200 && left - 200 < 2)
            comp = 190;  // leave room for one more component
        p += '/';
        p.append(comp, 'd');
        mkdir(p.c_str(), 0777);
    }
    return p;
}

std::string mem_string(const elf_mem &m)
{
    return std::string((const char *)m.buf, (size_t)m.len);
}

}  // namespace

TEST_F(FileFunc, MemReadsWholeFiles)
{
    // The inputs cover an empty file, an embedded NUL with high bytes, and a file larger than 64
    // KiB.
    const std::string contents[] = {"", "abc", std::string("\xff\x00\xff\x7f\n", 5),
                                    std::string(70000, '\xff')};
    for (const auto &c : contents) {
        SCOPED_TRACE(c.size());
        std::string p = put("f", c);
        // buf and len start as junk, so the test sees both being overwritten.
        elf_mem m{(uint8_t *)1, 99};
        ASSERT_EQ(FILE_Mem(p.c_str(), &m), 0);
        EXPECT_EQ(m.len, c.size());
        EXPECT_NE(m.buf, nullptr);
        EXPECT_EQ(mem_string(m), c);
        MEM_Free(m.buf, ZQ_MOD, __LINE__);

        ASSERT_EQ(FILE_MemStr(p.c_str(), &m), 0);
        EXPECT_EQ(m.len, c.size());
        EXPECT_EQ(mem_string(m), c);
        // MemStr adds a terminator after the data and does not count it in len.
        EXPECT_EQ(m.buf[c.size()], 0);
        MEM_Free(m.buf, ZQ_MOD, __LINE__);
    }
}

TEST_F(FileFunc, MemFailuresRecordNothing)
{
    // This earlier record must survive every failed read below.
    ErrCode_Set(-7, "earlier", "elsewhere", "f", 3);
    const std::string bad[] = {dir + "/missing", dir};
    for (const auto &p : bad) {
        elf_mem m{(uint8_t *)1, 99};
        EXPECT_EQ(FILE_Mem(p.c_str(), &m), -1) << p;
        // On failure the output is reset to a null buffer with length 0.
        EXPECT_EQ(m.buf, nullptr);
        EXPECT_EQ(m.len, 0u);
        EXPECT_EQ(FILE_MemStr(p.c_str(), &m), -1) << p;
        EXPECT_EQ(m.buf, nullptr);
    }
    elf_mem m{};
    EXPECT_EQ(FILE_Mem(nullptr, &m), -1);
    EXPECT_EQ(FILE_Mem("x", nullptr), -1);
    EXPECT_EQ(ErrCode_GetCode(), -7);
    EXPECT_STREQ(ErrCode_GetInfo(), "earlier");
}

TEST_F(FileFunc, MemTo)
{
    std::string p = put("f", "hello world");
    std::string e = put("e", "");
    // MemTo reads at most max bytes, returns the count, and writes no terminator, which is why
    // buf[want] must still be '#'. A file shorter than max returns its own length.
    const struct {
        const std::string *path;
        int max, want;
        const char *data;
    } cases[] = {
        {&p, 5, 5, "hello"}, {&p, 100, 11, "hello world"}, {&p, 11, 11, "hello world"},
        {&p, 0, 0, ""},      {&e, 10, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(FILE_MemTo(c.path->c_str(), buf, c.max), c.want) << c.max;
        EXPECT_EQ(std::string(buf, (size_t)c.want), c.data);
        EXPECT_EQ(buf[c.want], '#');
    }
    char buf[4];
    EXPECT_EQ(FILE_MemTo((dir + "/missing").c_str(), buf, 4), ZQ_ERR_CAN_NOT_OPEN);
    // A negative max is refused as a bad parameter.
    EXPECT_EQ(FILE_MemTo(p.c_str(), buf, -1), ZQ_ERR_BAD_PARAM);
}

TEST_F(FileFunc, MemByData)
{
    elf_mem m;
    ASSERT_EQ(FILE_MemByData("abc", 3, &m), 0);
    EXPECT_EQ(m.len, 3u);
    // Four bytes are compared, so the copy must end in a terminator.
    EXPECT_EQ(std::string((const char *)m.buf, 4), std::string("abc", 4));
    MEM_Free(m.buf, ZQ_MOD, __LINE__);

    ASSERT_EQ(FILE_MemByData("", 0, &m), 0);
    EXPECT_EQ(m.len, 0u);
    // Even length 0 allocates a buffer that holds only the terminator.
    ASSERT_NE(m.buf, nullptr);
    EXPECT_EQ(m.buf[0], 0);
    MEM_Free(m.buf, ZQ_MOD, __LINE__);

    // A negative length also resets m before returning.
    EXPECT_EQ(FILE_MemByData("abc", -1, &m), ZQ_ERR_BAD_PARAM);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(FILE_MemByData(nullptr, 2, &m), ZQ_ERR_NULL_PARAM);
}

TEST_F(FileFunc, WriteFile)
{
    std::string p = dir + "/out";
    const std::string data("\xff\x00\xfe\xff", 4);
    ASSERT_EQ(FILE_WriteFile(p.c_str(), data.data(), 4), 0);
    EXPECT_EQ(zt_read_file(p), data);
    // truncates; a length of 0 leaves an empty file
    ASSERT_EQ(FILE_WriteFile(p.c_str(), "x", 0), 0);
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    // A null pointer with length 0 is accepted and writes an empty file.
    ASSERT_EQ(FILE_WriteFile(p.c_str(), nullptr, 0), 0);

    // a negative length is refused before the file is touched
    ASSERT_EQ(FILE_WriteFile(p.c_str(), data.data(), 4), 0);
    EXPECT_EQ(FILE_WriteFile(p.c_str(), data.data(), -1), ZQ_ERR_BAD_PARAM);
    EXPECT_EQ(zt_read_file(p), data);

    std::string nodir = dir + "/no/such/dir";
    // A missing parent directory fails with ZQ_ERR_FAIL, and the record's message names the path.
    EXPECT_EQ(FILE_WriteFile(nodir.c_str(), "x", 1), ZQ_ERR_FAIL);
    EXPECT_EQ(std::string(ErrCode_GetInfo()), "Can't open file " + nodir);
    EXPECT_STREQ(ErrCode_GetFileName(), "file_func");

    // a device that takes no data: the failure shows when the buffered bytes
    // are flushed at the close
    EXPECT_EQ(FILE_WriteFile("/dev/full", "abc", 3), ZQ_ERR_CAN_NOT_WRITE);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't wiret to file /dev/full");
}

TEST(FileNames, TakenApart)
{
    // Both '/' and '\\' split directories, and the extension starts at the last '.' of the name.
    // So "name.tar.gz" keeps 8 characters without its extension, and "x." keeps 1. A trailing
    // separator gives an empty name, and ChangeExt then appends ".qel" directly to the directory.
    const struct {
        const char *path;
        const char *name;        // FILE_GetFileName
        unsigned noext_len;      // FILE_GetNameNoExt
        const char *dirname;     // FILE_GetDirName
        const char *delext;      // FILE_DelExt
        const char *changed;     // FILE_ChangeExt(.., "qel")
    } cases[] = {
        {"dir\\sub/name.tar.gz", "name.tar.gz", 8, "dir\\sub/", "dir\\sub/name.tar",
         "dir\\sub/name.tar.qel"},
        {"noext", "noext", 5, "", "noext", "noext.qel"},
        {"/a/b/c.o", "c.o", 1, "/a/b/", "/a/b/c", "/a/b/c.qel"},
        {"c.o", "c.o", 1, "", "c", "c.qel"},
        {"/a/b/", "", 0, "/a/b/", "/a/b/", "/a/b/.qel"},
        {"./prog", "prog", 4, "./", "./prog", "./prog.qel"},
        {"out.d/prog", "prog", 4, "out.d/", "out.d/prog", "out.d/prog.qel"},
        {"a\\b", "b", 1, "a\\", "a\\b", "a\\b.qel"},
        {"x.", "x.", 1, "", "x", "x.qel"},
        {"", "", 0, "", "", ".qel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(FILE_GetFileName(c.path), c.name);
        lstr s;
        ASSERT_EQ(FILE_GetNameNoExt(c.path, &s), 0);
        // The stem is not a copy: it points into the path, at the name itself.
        EXPECT_EQ(s.data, FILE_GetFileName(c.path));
        EXPECT_EQ(s.len, c.noext_len);
        char buf[FILE_PATH_MAX];
        EXPECT_STREQ(FILE_GetDirName(c.path, buf), c.dirname);
        char edit[64];
        strcpy(edit, c.path);
        EXPECT_STREQ(FILE_DelExt(edit), c.delext);
        strcpy(edit, c.path);
        EXPECT_STREQ(FILE_ChangeExt(edit, "qel"), c.changed);
    }
    // the directory part must fit 511 characters
    std::string longdir = std::string(511, 'a') + "/x";
    char buf[FILE_PATH_MAX];
    // 511 'a's plus '/' make a 512-character directory part, one past the limit, so the result is
    // empty. With 510 'a's it is kept.
    EXPECT_STREQ(FILE_GetDirName(longdir.c_str(), buf), "");
    std::string fits = std::string(510, 'a') + "/x";
    EXPECT_EQ(std::string(FILE_GetDirName(fits.c_str(), buf)), std::string(510, 'a') + "/");
}

TEST(FileNames, ExtPosAndDepth)
{
    const char *s = "a.b/c.d";
    // Points just past the last '.' among the first len characters, crossing '/' if it has to.
    // With len 5 the text is "a.b/c", so the result is s+2. With "a" alone there is no dot, and
    // null comes back.
    EXPECT_EQ(FILE_GetExtPos(s, 7), s + 6);
    EXPECT_EQ(FILE_GetExtPos(s, 5), s + 2);
    EXPECT_EQ(FILE_GetExtPos(s, 1), nullptr);
    EXPECT_EQ(FILE_GetExtPos(s, 0), nullptr);
    EXPECT_EQ(FILE_GetExtPos(s, -3), nullptr);
    EXPECT_EQ(FILE_GetExtPos("ab", 100), nullptr);  // stops at the terminator

    const struct {
        const char *path;
        uint32_t len, want;
    } depth[] = {
        {"/a/b/c", 6, 2}, {"a/b/c", 5, 2}, {"/a/b/c", 3, 1}, {"/", 1, 0},
        {"", 0, 0},       {"x", 0, 0},     {"a/b", 100, 1},
    };
    // In each case the result equals the number of '/' within len characters, not counting a
    // leading one. For example, "/a/" has two and gives 1.
    for (const auto &c : depth)
        EXPECT_EQ(FILE_GetDirDepth(c.path, c.len), c.want) << c.path << " " << c.len;
}

TEST(FileNames, JoinPath)
{
    const struct {
        const char *dir, *name;
        int size;
        const char *want;  // NULL: the join fails
    } cases[] = {
        {nullptr, "x", 16, "./x"},
        {"/d/", "x", 16, "/d/x"},
        {"/d", "x", 16, "/d/x"},
        {"d\\", "x", 16, "d\\x"},
        {"/d", "/abs", 16, "/abs"},
        {"/dddddddddd", "xxxx", 16, nullptr},  // 16 characters: too long
        {"/dddddddddd", "xxx", 16, "/dddddddddd/xxx"},
        {"/d", "0123456789abcdef", 16, nullptr},         // name not shorter than size
        {"/d", "x", 0, nullptr},
        {"/d", "x", -5, nullptr},
    };
    // A null dir joins as "./", and a '/' is added only when dir lacks a trailing separator. The
    // result plus its terminator must fit size: "/dddddddddd/xxxx" is 16 characters, which needs
    // 17 bytes, so it fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.dir ? c.dir : "NULL") << " + " << c.name);
        char buf[64];
        const char *r = FILE_JoinPath(c.dir, c.name, buf, c.size);
        if (!c.want) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.want);
        // An absolute name is returned as the name pointer itself; a joined path is returned in
        // buf.
        EXPECT_EQ(r, c.name[0] == '/' ? c.name : buf);
    }
    char *d = FILE_JoinPathDup("/base", "f.o");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "/base/f.o");
    // The duplicate is released with free.
    free(d);
    // A joined path too long for the helper makes the Dup return null.
    EXPECT_EQ(FILE_JoinPathDup("/base", std::string(600, 'x').c_str()), nullptr);
    EXPECT_TRUE(FILE_IsAbsPath("/x"));
    EXPECT_FALSE(FILE_IsAbsPath("x/"));
    EXPECT_FALSE(FILE_IsAbsPath(""));
}

TEST_F(FileFunc, ExistenceTests)
{
    std::string f = put("file", "12345");
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    // a socket's type bits (0xC000) share the directory bit 0x4000
    std::string sock = dir + "/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    std::string back = dir + "\\sub";  // converted copy: dir/sub

    const struct {
        const std::string *path;
        bool is_dir, dir_exist, file_exist;
        int64_t size;
    } cases[] = {
        {&f, false, false, true, 5},
        {&sub, true, true, false, -2},
        {&sock, false, false, true, -2},
        {&back, false, true, false, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.path);
        EXPECT_EQ(FILE_IsDir(c.path->c_str()), c.is_dir);
        EXPECT_EQ(FILE_IsDirExist(c.path->c_str()), c.dir_exist);
        EXPECT_EQ(FILE_IsFileExist(c.path->c_str()), c.file_exist);
        // A size of -2 marks the cases whose size is not checked.
        if (c.size != -2) {
            EXPECT_EQ(FILE_GetSize(c.path->c_str()), c.size);
        }
    }
    close(fd);
    std::string missing = dir + "/missing";
    EXPECT_FALSE(FILE_IsDir(missing.c_str()));
    EXPECT_FALSE(FILE_IsDirExist(missing.c_str()));
    EXPECT_FALSE(FILE_IsFileExist(missing.c_str()));
    // A missing path or a null path gives size -1.
    EXPECT_EQ(FILE_GetSize(missing.c_str()), -1);
    EXPECT_FALSE(FILE_IsDirExist(nullptr));
    EXPECT_EQ(FILE_GetSize(nullptr), -1);

    // a path too long for the private copy is not taken for its cut prefix,
    // even when that prefix is an existing directory
    std::string d511 = make_dir_of_length(dir, 511);
    ASSERT_EQ(d511.size(), 511u);
    ASSERT_TRUE(std::filesystem::is_directory(d511));
    EXPECT_TRUE(FILE_IsDirExist(d511.c_str()));
    std::string longer = d511 + "/";
    // The added '/' makes 512 characters, one more than the private copy holds, so the check fails
    // even though the directory exists.
    EXPECT_FALSE(FILE_IsDirExist(longer.c_str()));
    EXPECT_EQ(FILE_GetSize(longer.c_str()), -1);
}
