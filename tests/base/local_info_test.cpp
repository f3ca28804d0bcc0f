/*
 * Tests the module that holds process-wide paths and names: the executable's directory, the base,
 * save and library paths, the configuration directory, the initial working directory and the
 * program's own name. All tests share that module's global state, so order matters. StartState
 * must see the untouched values, and later tests restore the conf dir and init work dir they
 * change. Relative inputs are checked against exe_dir joined with "/". Show is checked by routing
 * console output through an exec_rec callback into a string.
 */
#include "base/local_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/errcode_utl.h"
#include "base/exec_utl.h"
#include "base/functbl_zq.h"
#include "tests/support/zt.h"

namespace {

// The directory of this test executable, read the way the module reads it.
std::string exe_dir(void)
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for the 0 written below; a failure
    // returns "" and StartState asserts against that.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return "";
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

// Runs first: nothing has set the name yet.
TEST(SysInfo, StartState)
{
    // Every check here depends on no earlier test having set a value through the module.
    ZT_NEED_FIRST_TEST("the start state is seen before any other test only");
    EXPECT_STREQ(SYSINFO_GetSelfName(), "");
    // Before any setter runs, the conf dir defaults to "conf_dft" and the init work dir equals the
    // process cwd. The exe path is a directory without the file name, and the base dir and lib
    // path stay empty until Init.
    EXPECT_STREQ(SYSINFO_GetConfDir(), "conf_dft");
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(SYSINFO_GetInitWorkDir(), cwd);
    ASSERT_NE(exe_dir(), "");
    EXPECT_EQ(SYSINFO_GetExePath(), exe_dir());
    EXPECT_STREQ(LOCAL_INFO_GetBaseDir(), "");
    EXPECT_STREQ(LOCAL_INFO_GetLibPath(), "");
}

TEST(SysInfo, InitSetsPathsAndRegisters)
{
    // Init builds every path from the exe dir: the base dir is dir + "/.", the save dir is the
    // base dir + "/save", and the lib path is dir + "/lib/libzq.dll", split into its name and
    // directory.
    ASSERT_EQ(SYSINFO_Init(), 0);
    const std::string dir = exe_dir();
    EXPECT_EQ(LOCAL_INFO_GetBaseDir(), dir + "/.");
    EXPECT_EQ(LOCAL_INFO_GetSaveDir(), dir + "/./save");
    EXPECT_EQ(LOCAL_INFO_GetLibPath(), dir + "/lib/libzq.dll");
    EXPECT_STREQ(LOCAL_INFO_GetLibName(), "libzq.dll");
    EXPECT_EQ(LOCAL_INFO_GetLibDir(), dir + "/lib");

    // argc and help start with values Find must overwrite. Getting 1 and "" back proves Init
    // registered SYSINFO_GetExePath in the function table.
    int32_t argc = -5;
    char help[64] = "x";
    functbl_fn fn = FUNCTBL_Find("SYSINFO_GetExePath", &argc, help, sizeof help);
    EXPECT_EQ(fn, reinterpret_cast<functbl_fn>(SYSINFO_GetExePath));
    EXPECT_EQ(argc, 1);
    EXPECT_STREQ(help, "");
}

TEST(LocalInfo, PathRules)
{
    const std::string dir = exe_dir();
    // A relative path is stored as dir + "/" + path. With dir of length n, 511 - n characters join
    // to n + 1 + 511 - n = 512 and are refused, while 510 - n join to 511, the longest accepted.
    // abs_max is "/" plus 510 characters, also 511.
    const std::string too_long(511 - dir.size(), 'a');  // joined: 512 characters
    const std::string just_fits(510 - dir.size(), 'b'); // joined: 511
    const std::string abs_max = std::string("/").append(510, 'c');
    void (*const setters[])(const char *) = {LOCAL_INFO_SetBaseDir, LOCAL_INFO_SetSaveDir,
                                             LOCAL_INFO_SetLibPath};
    const char *(*const getters[])(void) = {LOCAL_INFO_GetBaseDir, LOCAL_INFO_GetSaveDir,
                                            LOCAL_INFO_GetLibPath};
    // All three setters share these rules: absolute paths are kept as given, relative ones are
    // prefixed, and too-long or NULL input leaves the previous value unchanged.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        setters[i]("/data");
        EXPECT_STREQ(getters[i](), "/data");
        setters[i]("rel/x");
        EXPECT_EQ(getters[i](), dir + "/rel/x");
        setters[i](too_long.c_str());
        EXPECT_EQ(getters[i](), dir + "/rel/x") << "changed by a path that does not fit";
        setters[i](just_fits.c_str());
        EXPECT_EQ(getters[i](), dir + "/" + just_fits);
        setters[i](abs_max.c_str());
        EXPECT_EQ(getters[i](), abs_max);
        // "/" plus 511 characters is 512, one past the limit, so abs_max must survive.
        setters[i](("/" + std::string(511, 'd')).c_str());
        EXPECT_EQ(getters[i](), abs_max) << "an absolute path of 512 characters";
        setters[i](NULL);
        EXPECT_EQ(getters[i](), abs_max);
    }
}

TEST(LocalInfo, LibPathParts)
{
    const std::string dir = exe_dir();
    // Backslashes become '/'. The name is the text after the last '/' and the dir the text before
    // it, so "/top.dll" gets an empty dir because its only slash is at index 0.
    const struct {
        const char *path;
        std::string want_path, want_name, want_dir;
    } cases[] = {
        {"lib\\x.dll", dir + "/lib/x.dll", "x.dll", dir + "/lib"},
        {"/opt/zq/lib/libzq.so", "/opt/zq/lib/libzq.so", "libzq.so", "/opt/zq/lib"},
        {"/a\\b\\c.dll", "/a/b/c.dll", "c.dll", "/a/b"},
        {"/top.dll", "/top.dll", "top.dll", ""},
        {"plain.dll", dir + "/plain.dll", "plain.dll", dir},
    };
    for (const auto &c : cases) {
        LOCAL_INFO_SetLibPath(c.path);
        EXPECT_EQ(LOCAL_INFO_GetLibPath(), c.want_path) << c.path;
        EXPECT_EQ(LOCAL_INFO_GetLibName(), c.want_name) << c.path;
        EXPECT_EQ(LOCAL_INFO_GetLibDir(), c.want_dir) << c.path;
    }
    // A path that is ignored leaves all three parts as they were.
    LOCAL_INFO_SetLibPath(std::string(600, 'z').c_str());
    // The 600-character path was refused, so the parts from the last case remain.
    EXPECT_EQ(LOCAL_INFO_GetLibPath(), dir + "/plain.dll");
    EXPECT_STREQ(LOCAL_INFO_GetLibName(), "plain.dll");
    EXPECT_EQ(LOCAL_INFO_GetLibDir(), dir);
}

TEST(LocalInfo, ExpandToConfPath)
{
    char out[512];
    // The expansion always starts with "conf_dft/plug/", whatever conf dir is set.
    SYSINFO_SetConfDir("elsewhere");  // the prefix is fixed, not this
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath("net", "a.conf", out), 0);
    EXPECT_STREQ(out, "conf_dft/plug/net/a.conf");
    SYSINFO_SetConfDir("conf_dft");

    // "conf_dft/plug/" is 14 characters, then plug, '/', file.
    std::string fits(511 - 14 - 2, 'f'), over(512 - 14 - 2, 'f');
    // 14 + 1 ("p") + 1 ('/') + 495 characters make 511, which fits; over is one longer at 512.
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath("p", fits.c_str(), out), 0);
    EXPECT_EQ(strlen(out), 511u);
    ErrCode_Clear();
    // Overflow returns -1 and records code -1 with the file name "local_info".
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath("p", over.c_str(), out), -1);
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "local_info");
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath("net", std::string(600, 'x').c_str(), out), -1);
    // The failed calls leave out holding the 511-character result of the last successful call.
    EXPECT_EQ(strlen(out), 511u);

    ErrCode_Clear();
    // A NULL plug or file returns -11 without touching the recorded error.
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath(NULL, "a", out), -11);
    EXPECT_EQ(LOCAL_INFO_ExpandToConfPath("a", NULL, out), -11);
    EXPECT_EQ(ErrCode_GetCode(), 0) << "a NULL argument is not recorded";
}

TEST(SysInfo, NamesAndMadePaths)
{
    const struct {
        const char *argv0;
        const char *want;
    } names[] = {{"/usr/bin/zavtool", "zavtool"}, {"zavtool", "zavtool"},
                 {"C:\\tools\\zq.exe", "zq.exe"}, {"dir/", ""}};
    // Only the text after the last '/' or '\\' is kept, so "dir/" yields an empty name.
    for (const auto &c : names) {
        char *argv[] = {(char *)c.argv0, NULL};
        EXPECT_EQ(SYSINFO_SetSelfName(1, argv), 0);
        EXPECT_STREQ(SYSINFO_GetSelfName(), c.want) << c.argv0;
    }
    std::string longname = "/x/" + std::string(200, 'n');
    char *argv[] = {(char *)longname.c_str(), NULL};
    SYSINFO_SetSelfName(1, argv);
    // A 200-character final component is cut to 127 characters.
    EXPECT_EQ(SYSINFO_GetSelfName(), std::string(127, 'n'));
    // argc 0 with a NULL argv still returns 0 and keeps the previous name.
    EXPECT_EQ(SYSINFO_SetSelfName(0, NULL), 0);
    EXPECT_EQ(SYSINFO_GetSelfName(), std::string(127, 'n'));

    char buf[64];
    SYSINFO_SetConfDir("myconf");
    // The conf path is conf dir + "/" + file.
    EXPECT_STREQ(SYSINFO_MakeConfPath(buf, sizeof buf, "a.ini"), "myconf/a.ini");
    SYSINFO_SetConfDir(std::string(300, 'c').c_str());
    // A 300-character conf dir is cut to 127 characters.
    EXPECT_EQ(SYSINFO_GetConfDir(), std::string(127, 'c'));
    SYSINFO_SetConfDir("conf_dft");

    // The init work dir is restored afterwards because Show compares against it.
    std::string saved = SYSINFO_GetInitWorkDir();
    SYSINFO_SetInitWorkDir("/srv/here");
    EXPECT_STREQ(SYSINFO_MakeInitWorkPath(buf, sizeof buf, "f.txt"), "/srv/here/f.txt");
    // A buffer of 8 keeps 7 characters and the terminator, so "/srv/here/f.txt" becomes "/srv/he".
    EXPECT_STREQ(SYSINFO_MakeInitWorkPath(buf, 8, "f.txt"), "/srv/he");
    SYSINFO_SetInitWorkDir(std::string(600, 'w').c_str());
    // The init work dir is capped at 511 characters.
    EXPECT_EQ(SYSINFO_GetInitWorkDir(), std::string(511, 'w'));
    SYSINFO_SetInitWorkDir(saved.c_str());
}

// Each character of shape: 'A' an upper-case letter, 'a' a lower-case one,
// 'd' a digit, '9' a digit or a space; anything else stands for itself.
bool shaped_like(const std::string &text, const char *shape)
{
    // Checking the length first keeps the loop from reading past the end of shape.
    if (text.size() != strlen(shape))
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i], k = shape[i];
        bool ok = k == 'A'   ? (c >= 'A' && c <= 'Z')
                  : k == 'a' ? (c >= 'a' && c <= 'z')
                  : k == 'd' ? (c >= '0' && c <= '9')
                  : k == '9' ? (c == ' ' || (c >= '0' && c <= '9'))
                             : c == k;
        if (!ok)
            return false;
    }
    return true;
}

// Collects everything capture_out receives; it is cleared just before the Show call under test.
std::string console_text;
void capture_out(exec_rec *, const char *text)
{
    console_text += text;
}

TEST(SysInfo, ShowWritesTheBlockToTheConsole)
{
    // No console: nothing anywhere, no crash.
    SYSINFO_Show();

    // SetCurrent makes con the console Show writes to. Flush is called before Delete so the
    // collected text is complete when checked.
    exec_rec *con = EXEC_Create(capture_out, NULL);
    ASSERT_NE(con, nullptr);
    EXEC_SetCurrent(con);
    char *argv[] = {(char *)"/bin/showme", NULL};
    SYSINFO_SetSelfName(1, argv);
    SYSINFO_SetConfDir("conf_dft");
    console_text.clear();
    SYSINFO_Show();
    EXEC_Flush();
    EXEC_Delete(con);

    char cwd[200];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string dashes(61, '-');
    // Every info line ends in " \r\n", and the block is framed by lines of 61 dashes. Only the
    // compile date between head and tail varies.
    const std::string want_head = dashes + "\r\nInfo: Release \r\nCompile Date: ";
    const std::string want_tail = "Git Head: unknown \r\nGit Fetch Head: unknown \r\n"
                                  "Init Work Directory: " + std::string(SYSINFO_GetInitWorkDir()) +
                                  " \r\nWork Directory: " + cwd + " \r\nExe Directory: " + exe_dir() +
                                  " \r\nConf Directory: conf_dft \r\nSelf Name: showme \r\nPID: " +
                                  std::to_string(getpid()) + " \r\n" + dashes + "\r\n";
    ASSERT_GT(console_text.size(), want_head.size() + want_tail.size());
    EXPECT_EQ(console_text.substr(0, want_head.size()), want_head);
    EXPECT_EQ(console_text.substr(console_text.size() - want_tail.size()), want_tail);
    // The text left between the fixed head and tail is the compile date and time.
    std::string date = console_text.substr(want_head.size(), console_text.size() - want_head.size() -
                                                                 want_tail.size());
    // The compiler's date and time: "Mmm dd yyyy hh:mm:ss".
    EXPECT_TRUE(shaped_like(date, "Aaa 9d dddd dd:dd:dd \r\n")) << date;
}

}  // namespace
