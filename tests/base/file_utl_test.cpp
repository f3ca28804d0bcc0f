#include "base/file_utl.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"
#include "tests/support/zt_tempdir.h"

namespace fs = std::filesystem;

namespace {

class FileUtl : public ZtTempDirTest {};

// A directory under base whose path has exactly len characters.
std::string make_dir_of_length(const std::string &base, size_t len)
{
    std::string p = base;
    while (p.size() < len) {
        size_t left = len - p.size() - 1;
        size_t comp = left > 200 ? 200 : left;
        if (left == 201)
            comp = 190;
        p += '/';
        p.append(comp, 'd');
        mkdir(p.c_str(), 0777);
    }
    return p;
}

bool exists(const std::string &p)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Runs fn in a child process and returns its exit status (-1 when it died).
template <typename F> int in_child(F fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

}  // namespace

TEST_F(FileUtl, MakePath)
{
    std::string p = dir + "/a\\b\\c";
    ASSERT_EQ(FILE_MakePath(p.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("a")));
    EXPECT_TRUE(fs::is_directory(path("a/b")));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(FILE_MakePath(p.c_str()), 0);
    EXPECT_EQ(FILE_MakePath((dir + "/a/b/c/").c_str()), 0);

    // an existing file is not a directory: neither the last component nor
    // one on the way
    // (failures are told by the result only: the record keeps what it had)
    std::string f = put("f", "x");
    ErrCode_Set(-7, "earlier", "elsewhere", "f", 3);
    EXPECT_EQ(FILE_MakePath(f.c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(FILE_MakePath((f + "/sub").c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(ErrCode_GetCode(), -7);
    EXPECT_EQ(_file_mkdir(f.c_str()), -1);
    EXPECT_EQ(_file_mkdir(path("a").c_str()), 0);
    EXPECT_EQ(_file_mkdir(path("new").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("new")));
    EXPECT_EQ(_file_mkdir(path("no/such").c_str()), -1);

    std::string toolong = dir + "/" + std::string(600, 'x');
    EXPECT_EQ(FILE_MakePath(toolong.c_str()), ZQ_ERR_TOO_LONG);
    EXPECT_EQ(FILE_MakeDirs(toolong.c_str()), ZQ_ERR_TOO_LONG);
}

TEST_F(FileUtl, MakeDirAndMakeDirs)
{
    EXPECT_EQ(FILE_MakeDir(path("d").c_str()), 0);
    EXPECT_EQ(FILE_MakeDir(path("d").c_str()), ZQ_ERR_ALREADY_EXIST);
    EXPECT_EQ(FILE_MakeDir(path("x/y").c_str()), -1);

    ASSERT_EQ(FILE_MakeDirs(path("x/y/file.txt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y")));
    EXPECT_FALSE(exists(path("x/y/file.txt")));
    EXPECT_EQ(FILE_MakeDirs(path("x\\y\\file.txt").c_str()), ZQ_ERR_ALREADY_EXIST);
    EXPECT_EQ(FILE_MakeDirs(path("x/y/z/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));
}

TEST_F(FileUtl, DelDirRemovesTreeButNotWhatLinksPointTo)
{
    // outside the tree: a directory and a file that links inside point to
    std::string out = path("outside");
    put("outside/keep", "k");
    std::string outfile = put("outfile", "o");

    std::string root = path("root");
    put("root/f1", "1");
    put("root/sub/f2", "2");
    put("root/sub/deep/f3", "3");
    put("root/.hidden", "h");
    fs::create_directory_symlink(out, root + "/linkdir");
    fs::create_directory_symlink(out, root + "/sub/linkdir2");
    fs::create_symlink(outfile, root + "/linkfile");

    ASSERT_EQ(FILE_DelDir((root + "/").c_str()), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(zt_read_file(out + "/keep"), "k");
    EXPECT_EQ(zt_read_file(outfile), "o");

    // a link to a directory given as the path itself is not emptied
    std::string link = path("link");
    fs::create_directory_symlink(out, link);
    EXPECT_EQ(FILE_DelDir(link.c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(FILE_DelDir((link + "/").c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(FILE_DelDir((link + "//").c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(zt_read_file(out + "/keep"), "k");
    EXPECT_TRUE(exists(link));

    // a file is not a directory; a missing path fails
    EXPECT_EQ(FILE_DelDir(outfile.c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(zt_read_file(outfile), "o");
    EXPECT_EQ(FILE_DelDir(path("missing").c_str()), ZQ_ERR_FAIL);
    EXPECT_EQ(FILE_DelDir(nullptr), ZQ_ERR_NULL_PARAM);
}

// Names found inside the tree are taken as the directory holds them: a
// backslash in a real directory's name is no separator, so none of these
// reaches out of the tree.
TEST_F(FileUtl, DelDirKeepsToTheTreeWhateverTheNamesInIt)
{
    put("victim/keep", "v");
    std::string root = path("root");
    put("root/..\\victim/f", "1");
    put("root/sub/..\\..\\victim/f", "2");
    put("root/a\\b", "3");
    ASSERT_EQ(FILE_DelDir(root.c_str()), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(zt_read_file(path("victim/keep")), "v");
}

// Neither the empty path nor any name of the root directory is taken for
// it. Checked inside a chroot of a scratch tree so that a regression cannot
// reach the machine's own root directory.
TEST_F(FileUtl, DelDirRefusesEmptyPathAndRoot)
{
    put("jail/sentinel", "s");
    put("jail/sub/inner", "i");
    std::string jail = path("jail");
    int st = in_child([&] {
        if (chroot(jail.c_str()) != 0 || chdir("/") != 0)
            return 100;
        const char *paths[] = {"", "/", "//", "\\", "\\\\", "/.", "/..", "/sub/..", "\\sub\\..\\"};
        for (size_t i = 0; i < sizeof paths / sizeof paths[0]; i++) {
            int r = FILE_DelDir(paths[i]);
            if (access("/sentinel", F_OK) != 0 || access("/sub/inner", F_OK) != 0)
                return 10 + (int)i;
            if (r != ZQ_ERR_BAD_PARAM)
                return 40 + (int)i;
        }
        return 0;
    });
    if (st == 100)
        GTEST_SKIP() << "chroot refused here (needs root): the paths were not tried";
    EXPECT_EQ(st, 0) << "10 + i: path i emptied the root; 40 + i: path i not refused";
    EXPECT_EQ(zt_read_file(jail + "/sentinel"), "s");
    EXPECT_EQ(zt_read_file(jail + "/sub/inner"), "i");
}

// A path whose last component is "." or ".." names a directory the path
// does not end in: it is refused before anything is opened, so nothing in
// it is removed. A ".." further up the path is only a way there.
TEST_F(FileUtl, DelDirRefusesDotAndDotDotLast)
{
    put("x/f", "f");
    put("x/sub/g", "g");
    std::string x = path("x");
    const char *tails[] = {"/.", "/./", "/.//", "\\.", "/sub/..", "/sub/../", "/sub\\..\\", "/sub/.", "/sub/./.."};
    for (const char *tail : tails) {
        SCOPED_TRACE(tail);
        ErrCode_Clear();
        EXPECT_EQ(FILE_DelDir((x + tail).c_str()), ZQ_ERR_BAD_PARAM);
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_BAD_PARAM);
        EXPECT_EQ(zt_read_file(x + "/f"), "f");
        EXPECT_EQ(zt_read_file(x + "/sub/g"), "g");
    }
    // "." and ".." alone, from inside the tree
    int st = in_child([&] {
        if (chdir((x + "/sub").c_str()) != 0)
            return 100;
        if (FILE_DelDir(".") != ZQ_ERR_BAD_PARAM || FILE_DelDir("..") != ZQ_ERR_BAD_PARAM)
            return 1;
        return access("g", F_OK) == 0 && access("../f", F_OK) == 0 ? 0 : 2;
    });
    EXPECT_EQ(st, 0) << "1: not refused; 2: emptied";

    put("x/gone/h", "h");
    ASSERT_EQ(FILE_DelDir((x + "/sub/../gone").c_str()), 0);
    EXPECT_FALSE(exists(x + "/gone"));
    EXPECT_EQ(zt_read_file(x + "/sub/g"), "g");
}

// Only the caller's path is held in the 512-character copy: the tree under
// it is walked by handles, however long the paths inside it grow.
TEST_F(FileUtl, DelDirRemovesTreesLongerThanItsPathCopy)
{
    const size_t lens[] = {500, 510, 511};
    for (size_t len : lens) {
        SCOPED_TRACE(len);
        std::string base = path(std::string("r").append(std::to_string(len)));
        fs::create_directory(base);
        std::string root = make_dir_of_length(base, len);
        ASSERT_EQ(root.size(), len);
        // entries whose full paths pass 512 characters, and a subtree whose
        // paths pass 4096 (the system's own limit for a path)
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 24; i++) {
            std::string name(200, (char)('a' + i));
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0777), 0);
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            ASSERT_GE(fd = sub, 0);
        }
        int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0666);
        EXPECT_GE(leaf, 0);
        close(leaf);
        close(fd);
        std::ofstream(root + "/" + std::string(20, 'n')) << "n";
        ASSERT_EQ(mkdir((root + "/x").c_str(), 0777), 0);
        ASSERT_EQ(FILE_DelDir(root.c_str()), 0);
        EXPECT_FALSE(exists(root));
        EXPECT_TRUE(fs::is_directory(fs::path(root).parent_path()));
    }

    // the caller's own path must fit the copy whole: it is not cut
    fs::create_directory(path("long"));
    std::string toolong = make_dir_of_length(path("long"), 512);
    EXPECT_EQ(FILE_DelDir(toolong.c_str()), ZQ_ERR_TOO_LONG);
    EXPECT_TRUE(fs::is_directory(toolong));
}

TEST_F(FileUtl, Walk)
{
    put("w/a.o", "");
    put("w/b.c", "");
    put("w/s1/c.o", "");
    put("w/s1/s2/d.o", "");
    put("w/s1/s2/e.txt", "");
    put("outside/z.o", "");
    fs::create_directory(path("w/empty"));
    fs::create_directory_symlink(path("outside"), path("w/lnk.o"));

    using found = std::vector<std::pair<std::string, std::string>>;
    auto walk = [&](const std::string &d, const char *pattern) {
        found f;
        FILE_Walk(
            d.c_str(), pattern,
            [](const char *rel, const char *name, void *user) {
                ((found *)user)->emplace_back(rel, name);
            },
            &f);
        std::sort(f.begin(), f.end());
        return f;
    };
    // a link is reported as an entry and never walked into
    EXPECT_EQ(walk(path("w"), "*.o"),
              (found{{"", "a.o"}, {"", "lnk.o"}, {"s1/", "c.o"}, {"s1/s2/", "d.o"}}));
    EXPECT_EQ(walk(path("w") + "/", nullptr),
              (found{{"", "a.o"},
                     {"", "b.c"},
                     {"", "lnk.o"},
                     {"s1/", "c.o"},
                     {"s1/s2/", "d.o"},
                     {"s1/s2/", "e.txt"}}));
    EXPECT_EQ(walk(path("w"), "?.txt"), (found{{"s1/s2/", "e.txt"}}));
    EXPECT_EQ(walk(path("missing"), nullptr), found{});
    EXPECT_EQ(walk("", nullptr), found{});
}

TEST_F(FileUtl, TouchClearOpen)
{
    std::string f = path("t/u/file");
    ASSERT_EQ(FILE_Touch(f.c_str()), 0);
    EXPECT_EQ(fs::file_size(f), 0u);
    std::ofstream(f) << "content";
    ASSERT_EQ(FILE_Touch(f.c_str()), 0);
    EXPECT_EQ(zt_read_file(f), "content");
    ASSERT_EQ(FILE_Clear(f.c_str()), 0);
    EXPECT_TRUE(exists(f));
    EXPECT_EQ(fs::file_size(f), 0u);
    ASSERT_EQ(FILE_Clear(path("c/new").c_str()), 0);
    EXPECT_TRUE(exists(path("c/new")));

    // below a regular file nothing can be created
    std::string under = f + "/x";
    EXPECT_EQ(FILE_Touch(under.c_str()), -1);
    EXPECT_EQ(FILE_Clear(under.c_str()), ZQ_ERR_CAN_NOT_OPEN);
    EXPECT_EQ(FILE_Open(std::string(512, 'p').c_str(), 0, "r"), nullptr);
    EXPECT_EQ(FILE_Close(nullptr), 0);

    FILE *fp = FILE_Open((dir + "\\w.txt").c_str(), 0, "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(FILE_WriteStr(fp, "line one\n"), 9u);
    EXPECT_EQ(FILE_Close(fp), 0);
    fp = FILE_Open(path("w.txt").c_str(), 0, "r");
    ASSERT_NE(fp, nullptr);
    char buf[16] = {};
    EXPECT_EQ(FILE_Read(fp, buf, 4), 4u);
    EXPECT_STREQ(buf, "line");
    FILE_Close(fp);

    ASSERT_EQ(FILE_ChangeMode(f.c_str(), 0640), 0);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(FILE_DelFile(f.c_str()));
    EXPECT_FALSE(exists(f));
    EXPECT_FALSE(FILE_DelFile(f.c_str()));
}

TEST_F(FileUtl, ReadUntil)
{
    std::string f = put("r", "abcdef\nxy\nlast");
    FILE *fp = fopen(f.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    const struct {
        int count;
        int want;
        const char *text;
    } steps[] = {
        {4, 7, "abc"},      // cut to count - 1, read to the delimiter
        {8, 3, "xy\n"},
        {16, 4, "last"},    // ends at the end of the file
        {16, 0, ""},
    };
    for (const auto &s : steps) {
        char buf[32];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(FILE_ReadUntil(fp, buf, s.count, '\n'), s.want);
        EXPECT_STREQ(buf, s.text);
        EXPECT_EQ(buf[s.count], '#');
    }
    rewind(fp);
    // only the low 8 bits of the delimiter count
    char buf[8];
    EXPECT_EQ(FILE_ReadUntil(fp, buf, 8, 0x100 | 'c'), 3);
    EXPECT_STREQ(buf, "abc");
    // count 1 stores only the terminator
    EXPECT_EQ(FILE_ReadUntil(fp, buf, 1, '\n'), 4);
    EXPECT_STREQ(buf, "");
    // a count below 1 writes nothing and reads nothing
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(FILE_ReadUntil(fp, buf, 0, '\n'), ZQ_ERR_BAD_PARAM);
    EXPECT_EQ(FILE_ReadUntil(fp, buf, -5, '\n'), ZQ_ERR_BAD_PARAM);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(fgetc(fp), 'x');
    fclose(fp);
}

TEST_F(FileUtl, Utf8Bom)
{
    const struct {
        std::string content;
        bool bom;
    } cases[] = {{"\xef\xbb\xbfhello", true}, {"\xef\xbb\xbf", true}, {"\xef\xbb", false},
                 {"plain", false},            {"", false}};
    for (const auto &c : cases) {
        std::string f = put("b", c.content);
        FILE *fp = fopen(f.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(FILE_IsUtf8Bom(fp), c.bom) << c.content.size();
        EXPECT_EQ(ftell(fp), 0);
        fclose(fp);
    }
}

TEST_F(FileUtl, Times)
{
    std::string f = put("tm", "x");
    int64_t c = 0, m = 0, a = 0;
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_SET, 1000000, FILE_TIME_SET, 2000000), 0);
    ASSERT_EQ(FILE_GetUtcTime(f.c_str(), &c, &m, &a), 0);
    EXPECT_EQ(m, 1000000);
    EXPECT_EQ(a, 2000000);
    EXPECT_GT(c, 0);

    // keep one, set the other
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_KEEP, 0, FILE_TIME_SET, 3000000), 0);
    ASSERT_EQ(FILE_GetUtcTime(f.c_str(), nullptr, &m, &a), 0);
    EXPECT_EQ(m, 1000000);
    EXPECT_EQ(a, 3000000);
    // now for one, an unknown mode sets 0
    int64_t before = (int64_t)time(nullptr);
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_NOW, 0, 7, 5), 0);
    ASSERT_EQ(FILE_GetUtcTime(f.c_str(), nullptr, &m, &a), 0);
    EXPECT_GE(m, before);
    EXPECT_EQ(a, 0);
    // now for one, keep the other
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_SET, 4000000, FILE_TIME_SET, 5000000), 0);
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_KEEP, 0, FILE_TIME_NOW, 0), 0);
    ASSERT_EQ(FILE_GetUtcTime(f.c_str(), nullptr, &m, &a), 0);
    EXPECT_EQ(m, 4000000);
    EXPECT_GE(a, before);
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_NOW, 0, FILE_TIME_NOW, 0), 0);
    EXPECT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_KEEP, 0, FILE_TIME_KEEP, 0), 0);

    EXPECT_EQ(FILE_GetUtcTime(nullptr, &c, &m, &a), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(FILE_GetUtcTime(path("missing").c_str(), &c, &m, &a), ZQ_ERR_CAN_NOT_OPEN);
    EXPECT_EQ(FILE_SetUtcTime(path("missing").c_str(), FILE_TIME_SET, 1, FILE_TIME_SET, 1),
              ZQ_ERR_FAIL);
    EXPECT_EQ(FILE_SetUtcTime(path("missing").c_str(), FILE_TIME_KEEP, 1, FILE_TIME_SET, 1),
              ZQ_ERR_FAIL);
}

TEST_F(FileUtl, CopyToIsByteExact)
{
    std::string all;
    for (int i = 0; i < 3 * 256; i++)
        all += (char)(i & 0xff);
    all += "\xff\xff";
    const std::string contents[] = {"", "\xff", all};
    for (const auto &c : contents) {
        SCOPED_TRACE(c.size());
        std::string src = put("src", c);
        ASSERT_EQ(FILE_SetUtcTime(src.c_str(), FILE_TIME_SET, 1234567, FILE_TIME_SET, 7654321), 0);
        std::string dst = path("made/dirs/dst");
        ASSERT_EQ(FILE_CopyTo(src.c_str(), dst.c_str()), 0);
        EXPECT_EQ(zt_read_file(dst), c);
        EXPECT_EQ(fs::file_size(dst), c.size());
        // the times the source has after being read (reading may renew the
        // access time)
        int64_t m = 0, a = 0, sm = 0, sa = 0;
        ASSERT_EQ(FILE_GetUtcTime(dst.c_str(), nullptr, &m, &a), 0);
        ASSERT_EQ(FILE_GetUtcTime(src.c_str(), nullptr, &sm, &sa), 0);
        EXPECT_EQ(m, 1234567);
        EXPECT_EQ(a, sa);
    }
}

TEST_F(FileUtl, CopyToFailures)
{
    std::string src = put("src", "payload");
    EXPECT_EQ(FILE_CopyTo(path("missing").c_str(), path("d1").c_str()), ZQ_ERR_CAN_NOT_OPEN);
    EXPECT_FALSE(exists(path("d1")));
    // onto itself, by the same name, a converted name or a hard link: the
    // source would be truncated by opening the target
    std::string conv = dir + "\\src";
    ASSERT_EQ(link(src.c_str(), path("hard").c_str()), 0);
    for (const std::string &dst : {src, conv, path("hard")}) {
        EXPECT_EQ(FILE_CopyTo(src.c_str(), dst.c_str()), ZQ_ERR_BAD_PARAM) << dst;
        EXPECT_EQ(zt_read_file(src), "payload");
    }
    // a target that cannot be created
    std::string under = src + "/x";
    EXPECT_EQ(FILE_CopyTo(src.c_str(), under.c_str()), ZQ_ERR_CAN_NOT_OPEN);
    // only a regular file is copied, and anything else is refused before
    // the target is touched: a directory opens but cannot be read, a device
    // reads as empty
    std::string kept = put("kept", "target data");
    for (const std::string &from : {dir, path("sub") + "/", std::string("/dev/null")}) {
        fs::create_directories(path("sub"));
        EXPECT_EQ(FILE_CopyTo(from.c_str(), kept.c_str()), ZQ_ERR_FAIL) << from;
        EXPECT_EQ(zt_read_file(kept), "target data") << from;
        EXPECT_EQ(FILE_CopyTo(from.c_str(), path("d2").c_str()), ZQ_ERR_FAIL) << from;
        EXPECT_FALSE(exists(path("d2"))) << from;
    }
    // a write failure, seen when the data are flushed
    EXPECT_EQ(FILE_CopyTo(src.c_str(), "/dev/full"), ZQ_ERR_CAN_NOT_WRITE);
    EXPECT_EQ(zt_read_file(src), "payload");
}

// A source the caller may only read is copied: it is opened read-only. Root
// may open any file for writing, so the copy runs in a child that has given
// up root first.
TEST_F(FileUtl, CopyToReadOnlySource)
{
    std::string src = put("ro", "read only\xff");
    ASSERT_EQ(chmod(src.c_str(), 0444), 0);
    std::string out = path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string dst = out + "/copy";
    if (geteuid() == 0) {
        int st = in_child([&] {
            // The child works from inside the fixture, by relative paths:
            // the temporary directory above it may be closed to other users
            // (TMPDIR made by mktemp -d is 0700).
            if (chdir(dir.c_str()) != 0)
                return 102;
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return 100;
            // the fixture really is read-only for this process
            if (fopen("ro", "rb+") != nullptr)
                return 101;
            return FILE_CopyTo("ro", "out/copy") == 0 ? 0 : 1;
        });
        if (st == 100)
            GTEST_SKIP() << "cannot drop root here, so a read-only file stays writable";
        ASSERT_NE(st, 102);
        ASSERT_NE(st, 101);
        EXPECT_EQ(st, 0);
    } else {
        EXPECT_EQ(FILE_CopyTo(src.c_str(), dst.c_str()), 0);
    }
    EXPECT_EQ(zt_read_file(dst), "read only\xff");
}

TEST_F(FileUtl, MoveTo)
{
    std::string src = put("src", "new");
    std::string dst = put("dst", "old");
    ASSERT_EQ(FILE_MoveTo(src.c_str(), dst.c_str(), 1), 0);
    EXPECT_EQ(zt_read_file(dst), "new");
    EXPECT_FALSE(exists(src));
    EXPECT_FALSE(exists(dst + ".pelto1"));

    // a missing source: the old target is back in place
    EXPECT_EQ(FILE_MoveTo(src.c_str(), dst.c_str(), 1), ZQ_ERR_CAN_NOT_OPEN);
    EXPECT_EQ(zt_read_file(dst), "new");
    EXPECT_FALSE(exists(dst + ".pelto1"));
    EXPECT_EQ(FILE_MoveTo(src.c_str(), dst.c_str(), 0), ZQ_ERR_CAN_NOT_OPEN);

    // no overwrite wanted: a plain rename, also to a new name
    src = put("src", "again");
    ASSERT_EQ(FILE_MoveTo(src.c_str(), path("fresh").c_str(), 0), 0);
    EXPECT_EQ(zt_read_file(path("fresh")), "again");
    // overwrite onto a target that does not exist yet
    ASSERT_EQ(FILE_MoveTo(path("fresh").c_str(), path("fresh2").c_str(), 1), 0);
    EXPECT_EQ(zt_read_file(path("fresh2")), "again");
}

// A directory in the target's place is never moved aside, where it would be
// left behind: a file is refused, a directory replaces it only as rename
// replaces one (when it is empty).
TEST_F(FileUtl, MoveToOntoADirectory)
{
    const struct {
        bool src_is_dir;
        bool target_full;
        int result;
    } cases[] = {
        {false, true, ZQ_ERR_CAN_NOT_OPEN},
        {false, false, ZQ_ERR_CAN_NOT_OPEN},
        {true, true, ZQ_ERR_CAN_NOT_OPEN},
        {true, false, 0},
    };
    for (uint8_t overwrite : {0, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (int)overwrite << c.src_is_dir << c.target_full);
            fs::remove_all(path("s"));
            fs::remove_all(path("t"));
            if (c.src_is_dir)
                put("s/inner", "src");
            else
                put("s", "src");
            fs::create_directory(path("t"));
            if (c.target_full)
                put("t/old", "old");
            EXPECT_EQ(FILE_MoveTo(path("s").c_str(), path("t").c_str(), overwrite), c.result);
            EXPECT_FALSE(exists(path("t.pelto1")));
            if (c.result == 0) {
                EXPECT_FALSE(exists(path("s")));
                EXPECT_EQ(zt_read_file(path("t/inner")), "src");
            } else {
                EXPECT_TRUE(exists(path("s")));
                EXPECT_TRUE(fs::is_directory(path("t")));
                if (c.target_full) {
                    EXPECT_EQ(zt_read_file(path("t/old")), "old");
                }
            }
        }
    }
}

// The target and its temporary suffix must fit the 512-character copy whole:
// a cut temporary name could be an unrelated file, which would be deleted.
TEST_F(FileUtl, MoveToLengthLimit)
{
    std::string base = make_dir_of_length(dir, 480);
    const struct {
        size_t len;
        int want;
    } cases[] = {{504, 0}, {505, ZQ_ERR_FAIL}, {507, ZQ_ERR_FAIL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string dst = base + "/" + std::string(c.len - base.size() - 1, 't');
        ASSERT_EQ(dst.size(), c.len);
        std::string tmp = (dst + ".pelto1").substr(0, 511);
        std::ofstream(dst) << "old";
        if (tmp.size() < dst.size() + 7)
            std::ofstream(tmp) << "unrelated";
        std::string src = put("s", "new");
        EXPECT_EQ(FILE_MoveTo(src.c_str(), dst.c_str(), 1), c.want);
        EXPECT_EQ(zt_read_file(dst), c.want == 0 ? "new" : "old");
        if (tmp.size() < dst.size() + 7)
            EXPECT_EQ(zt_read_file(tmp), "unrelated");
        else
            EXPECT_FALSE(exists(tmp));
        fs::remove(dst);
        fs::remove(tmp);
    }
}
