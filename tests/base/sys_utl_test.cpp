/*
 * Tests the system helpers declared in base/sys_utl.h: fixed-answer calls, program spawning and
 * process lookup, thread creation, naming and stopping, calendar conversion, the test binary's own
 * path, the open-file limit and service unit setup. The spawn and service fixtures derive from
 * ZtTempDirTest, whose path() and put() place files in a temporary directory. Service tests that
 * write units run the code in a forked child inside a private mount namespace, with a fake
 * systemctl first in PATH. The child records each return value as a line in a results file, and
 * the parent reads that file and the control log once the child has exited. Tests that need ps or
 * namespace rights skip themselves when these are missing.
 */
#include "base/sys_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/zt.h"
#include "tests/support/zt_tempdir.h"

namespace {

// Uses lstat, so a symlink counts as present even when its target is missing.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The exit status of a child, or -1 when it did not exit normally.
int wait_exit(int pid)
{
    int st;
    // Also gives -1 when waitpid fails, for example for a pid that has already been reaped.
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Splits on '\n' without making an empty last element for a trailing newline, while empty lines
// inside are kept: "a\n\nb\n" gives {"a", "", "b"}, and "" gives no lines.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        if (e == std::string::npos)
            e = s.size();
        v.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

// Why the process-status program cannot answer here; "" when it can.
std::string ps_unavailable()
{
    // The shell's command -v prints the program's location only when it is found, so any output at
    // all means ps exists.
    FILE *f = popen("command -v ps", "r");
    if (!f)
        return "popen failed";
    char buf[256];
    bool found = fgets(buf, sizeof buf, f) != nullptr;
    pclose(f);
    return found ? "" : "no ps program on this machine";
}

// The unit file for name n, working directory d and executable p, line by line.
std::string unit_text(const std::string &n, const std::string &d, const std::string &p)
{
    // Sixteen rows, blank separators included, so the unit splits into 16 lines with
    // WorkingDirectory at index 6 and ExecStart at index 8.
    const std::string rows[] = {
        "[Unit]", "Description=" + n, "After=network.target", "",
        "[Service]", "LimitCORE=0", "WorkingDirectory=" + d, "ExecStartPre=", "ExecStart=\"" + p + "\"", "ExecStopPost=",
        "KillMode=process", "Restart=on-failure", "RestartSec=60s", "",
        "[Install]", "WantedBy=multi-user.target",
    };
    std::string s;
    for (const auto &r : rows)
        s += r + "\n";
    return s;
}

} // namespace

TEST(SysUtl, FixedAnswers)
{
    // These values are pinned as they stand; the tests give no further meaning to them.
    EXPECT_EQ(OS_Unsupported1(0), -13);
    EXPECT_EQ(OS_Unsupported1(1), -7);
    EXPECT_EQ(OS_Unsupported2(0), -13);
    EXPECT_EQ(OS_Unsupported2(~(uintptr_t)0), -7);
    EXPECT_EQ(OS_Nop(), 0);
    EXPECT_EQ(SYS_Nop1(), 0);
    EXPECT_EQ(SYS_Nop2(), 0);
    int x;
    // The pointer comes back unchanged, null included.
    EXPECT_EQ(SYS_PassThrough(&x), &x);
    EXPECT_EQ(SYS_PassThrough(nullptr), nullptr);
    EXPECT_EQ(OS_GetPid(), (int)getpid());
    // The thread id is the pthread handle cast to os_thread_t, and _os_linux_ThreadSelf must agree
    // with it.
    EXPECT_EQ(OS_GetTid(), (os_thread_t)pthread_self());
    EXPECT_EQ(_os_linux_ThreadSelf(), OS_GetTid());
}

class SysSpawn : public ZtTempDirTest {};

// A script that writes each argument it receives on a line of its own.
TEST_F(SysSpawn, ArgumentVector)
{
    std::string out = path("args.txt");
    std::string prog = put("show-args", "#!/bin/sh\n: > '" + out + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                            out + "'; done\n");
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);

    std::string many, many_kept;
    // Builds 121 words, but only the first 120 are expected back, so argument w121 must be dropped
    // by the spawn.
    for (int i = 1; i <= 121; i++) {
        many += (i > 1 ? " " : "") + std::string("w") + std::to_string(i);
        if (i <= 120)
            many_kept += "w" + std::to_string(i) + "\n";
    }
    const struct {
        const char *text; // NULL: no argument text
        std::string want;
    } cases[] = {
        {"a  b", "a\nb\n"},
        {"", ""},
        {nullptr, ""},
        {"   lead trail   ", "lead\ntrail\n"},
        {"one", "one\n"},
        {many.c_str(), many_kept},
    };
    for (const auto &c : cases) {
        std::vector<char> text;
        if (c.text)
            text.assign(c.text, c.text + strlen(c.text) + 1);
        int pid = OS_SpawnProgram(prog.c_str(), c.text ? text.data() : nullptr);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_exit(pid), 0);
        // The script truncates the file first, so each case sees only its own arguments; runs of
        // blanks give no empty arguments.
        EXPECT_EQ(zt_read_file(out), c.want) << (c.text ? c.text : "(null)");
    }

    // The text is split in place.
    char text[] = "x y";
    int pid = OS_SpawnProgram(prog.c_str(), text);
    ASSERT_GT(pid, 0);
    wait_exit(pid);
    // Each blank becomes a NUL: "x y" ends as 'x', '\0', 'y', '\0'.
    EXPECT_EQ(memcmp(text, "x\0y", 4), 0);
}

TEST_F(SysSpawn, ProgramThatCannotRun)
{
    char text[] = "a";
    // The fork still succeeds and gives a pid; the failed exec shows up only as exit status 1 in
    // the child.
    int pid = OS_SpawnProgram(path("missing").c_str(), text);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 1);
    std::string plain = put("plain", "not a program\n"); // no execute permission
    pid = OS_SpawnProgram(plain.c_str(), nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 1);
    // With no program path there is no child at all, and the call returns -13 directly.
    EXPECT_EQ(OS_SpawnProgram(nullptr, text), -13);
}

TEST_F(SysSpawn, ProcessChecks)
{
    std::string why = ps_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;

    EXPECT_EQ(OS_IsPidAlive(OS_GetPid()), 1);
    // A child that has ended and been reaped no longer exists.
    int pid = OS_SpawnProgram("/bin/true", nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    // Once reaped, the pid no longer names a process, so the check reports it dead.
    EXPECT_EQ(OS_IsPidAlive(pid), 0);
    EXPECT_EQ(OS_IsPidAlive(-5), 0);

    // A program under a name no other process has: a link to sleep.
    std::string name = "zqslp" + std::to_string(getpid() % 100000);
    std::string link = path(name);
    ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
    char secs[] = "30";
    pid = OS_SpawnProgram(link.c_str(), secs);
    ASSERT_GT(pid, 0);
    int alive = 0;
    zt_captured out;
    // Tries up to 100 times with 20 ms pauses, about 2 s, so the child has time to exec before the
    // listing is read.
    for (int i = 0; i < 100 && !alive; i++) {
        zt_capture_begin();
        alive = OS_IsProgramAlive(name.c_str());
        out = zt_capture_end();
        if (!alive)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(alive, 1);
    EXPECT_NE(out.out.find(name), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(std::to_string(pid)), std::string::npos) << out.out;
    ASSERT_GE(out.out.size(), 3u);
    // OS_IsProgramAlive prints the matching listing line with its own newline, followed by "\r\n".
    EXPECT_EQ(out.out.substr(out.out.size() - 3), "\n\r\n") << "the line keeps its newline";
    EXPECT_EQ(out.out.find('\n'), out.out.size() - 3) << "one line only";
    EXPECT_EQ(OS_IsPidAlive(pid), 1);

    kill(pid, SIGKILL);
    wait_exit(pid);
    // After the kill, none of these may match: the dead program's name, an empty name, the
    // listing's header word and the filter program's own name.
    const char *absent[] = {name.c_str(), "", "PID", "grep"};
    for (const char *n : absent) {
        zt_capture_begin();
        int r = OS_IsProgramAlive(n);
        out = zt_capture_end();
        EXPECT_EQ(r, 0) << n;
        EXPECT_EQ(out.out, "") << n;
    }
    EXPECT_EQ(OS_IsProgramAlive(nullptr), 0);

    // The name never reaches a shell.
    std::string marker = path("marker");
    // A quote that closes a shell string and a command substitution; if either reached a shell,
    // the marker file would be created.
    std::string evil = "x'; touch " + marker + "; echo '";
    zt_capture_begin();
    OS_IsProgramAlive(evil.c_str());
    OS_IsProgramAlive(("$(touch " + marker + ")").c_str());
    zt_capture_end();
    EXPECT_FALSE(exists(marker));
}

namespace {

std::atomic<int> g_ran;
std::atomic<os_thread_t> g_self;
// prctl's PR_GET_NAME writes up to 16 bytes, so 32 bytes is enough room.
char g_name[32];

void *thread_body(void *arg)
{
    // Records the thread's id from inside it, so the test can compare it with the handle returned
    // by the create call.
    g_self = OS_GetTid();
    OS_SetThreadName((const char *)arg);
    prctl(PR_GET_NAME, g_name, 0, 0, 0);
    g_ran = 1;
    return nullptr;
}

} // namespace

TEST(SysThreads, CreateAndName)
{
    const struct {
        const char *name, *want;
    } cases[] = {
        {"MTimer", "MTimer"},
        {"a-name-of-twenty-chars", "a-name-of-twent"}, // the system keeps 15
    };
    for (const auto &c : cases) {
        g_ran = 0;
        memset(g_name, 0, sizeof g_name);
        os_thread_t t = _os_linux_ThreadCreate(thread_body, (void *)c.name);
        ASSERT_NE(t, 0u);
        // Waits up to 500 times 2 ms, about 1 s, for the thread body to finish.
        for (int i = 0; i < 500 && !g_ran; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(g_ran, 1);
        EXPECT_EQ(g_self.load(), t);
        EXPECT_STREQ(g_name, c.want);
    }
    // A null body gives 0 instead of a handle, and a null name is accepted with result 0.
    EXPECT_EQ(_os_linux_ThreadCreate(nullptr, nullptr), 0u);
    EXPECT_EQ(OS_SetThreadName(nullptr), 0);
}

// A stop signal stops the whole process: the child stops itself, the
// parent sees it stopped and lets it go on.
TEST(SysThreads, PauseStopsTheProcess)
{
    // Flushes stdio before the fork so that buffered output is not written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child stops itself with SIGSTOP and stays stopped until the parent sends SIGCONT;
        // the resume that follows then finds it already running, and the exit code 7 proves it got
        // through.
        _os_linux_ThreadPause(_os_linux_ThreadSelf());
        _os_linux_ThreadResume(_os_linux_ThreadSelf());
        _exit(7);
    }
    int st = 0;
    // WUNTRACED makes waitpid report the stop rather than block until the child exits.
    ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(st));
    if (WIFSTOPPED(st)) {
        EXPECT_EQ(WSTOPSIG(st), SIGSTOP);
        kill(pid, SIGCONT);
        EXPECT_EQ(wait_exit(pid), 7);
    }
}

TEST(SysCalendar, GmAndLocalTime)
{
    struct tm tm;
    ASSERT_EQ(OS_GmTime(784111777, &tm), &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 mean the year 1994 and the eleventh
    // month; tm_wday 0 is Sunday.
    EXPECT_EQ(tm.tm_year, 94);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 49);
    EXPECT_EQ(tm.tm_sec, 37);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(OS_GmTime(0, nullptr), nullptr);
    EXPECT_EQ(OS_LocalTime(0, nullptr), nullptr);

    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    // In a POSIX TZ string a negative offset lies east of UTC, so the local hour is 8 + 2 = 10 on
    // the same day.
    setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no zone files needed
    tzset();
    ASSERT_EQ(OS_LocalTime(784111777, &tm), &tm);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    // Restores or clears TZ, then calls tzset so that later tests see the zone they had before.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // Seconds far beyond 2038 are held whole, not wrapped.
    int64_t far = (int64_t)1 << 40;
    ASSERT_EQ(OS_GmTime(far, &tm), &tm);
    // 2^40 s = 1099511627776 s, which is just over 34842 average Gregorian years of 31556952 s, so
    // 1970 + 34842 = 36812.
    EXPECT_EQ(tm.tm_year + 1900, 36812);
    ASSERT_EQ(OS_LocalTime(far, &tm), &tm);
}

TEST(SysSelf, PathAndDirectory)
{
    const char *p = SYS_GetSelfFilePath();
    ASSERT_NE(p, nullptr);
    // Repeated calls return the same pointer, so the path is stored once and not rebuilt on each
    // call.
    EXPECT_EQ(SYS_GetSelfFilePath(), p);
    std::string path = p;
    ASSERT_EQ(path[0], '/');
    const char *d = SYS_GetSelfFileDir();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(SYS_GetSelfFileDir(), d);
    // The directory has no trailing slash, and the binary's file name is base_sys_utl_test.
    EXPECT_EQ(std::string(d) + "/base_sys_utl_test", path);
    EXPECT_TRUE(exists(path));
}

TEST(SysLimits, OpenFilesCommand)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Clamps to 100000 so the value fits in uint32_t; setting the limit already in force must
    // succeed.
    uint32_t cur = rl.rlim_cur > 100000 ? 100000 : (uint32_t)rl.rlim_cur;
    EXPECT_EQ(SYS_SetMaxOpenFiles(cur), 0);
    zt_capture_begin(); // the shell's complaint
    // 4294967295 is the largest uint32_t value; the shell's complaint is captured so it does not
    // clutter the test output.
    int st = SYS_SetMaxOpenFiles(4294967295u);
    zt_capture_end();
    EXPECT_NE(st, 0) << "a limit beyond the system's maximum must fail";
}

// Service units. The unit directory is replaced in a private mount namespace
// and systemctl by a script that logs its words, so nothing of the machine's
// service manager is touched.
class SysService : public ZtTempDirTest {
protected:
    std::string units, log;
    void SetUp() override
    {
        ZtTempDirTest::SetUp();
        units = path("units");
        log = path("ctl.log");
        mkdir(units.c_str(), 0755);
        // The fake control program appends its arguments to the log and exits 3 when the third
        // word starts with "fail": for "enable -- fail-on.service" the third word is
        // "fail-on.service".
        put("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + log + "'\ncase \"$3\" in fail*) exit 3;; esac\nexit 0\n");
        chmod(path("bin/systemctl").c_str(), 0755);
    }
    // Runs fn in a child inside the namespace, with the fake systemctl first
    // in PATH; "" when it ran, else why it could not.
    template <typename F> std::string in_namespace(F fn)
    {
        std::string why = path("why");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
            return "fork failed";
        if (pid == 0) {
            std::string err;
            // A new mount namespace keeps the bind mount visible to this child only.
            if (unshare(CLONE_NEWNS) != 0)
                err = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
            else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                err = std::string("making / private: ") + strerror(errno);
            else if (mount(units.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0)
                err = std::string("bind mount over /etc/systemd/system: ") + strerror(errno);
            if (!err.empty()) {
                FILE *f = fopen(why.c_str(), "w");
                if (f) {
                    fputs(err.c_str(), f);
                    fclose(f);
                }
                // Exit code 2 is kept for setup failures; the reason goes through a file because
                // the parent cannot see the child's memory.
                _exit(2);
            }
            // Falls back to /usr/bin:/bin when PATH is unset, so the fake systemctl is found ahead
            // of the real one.
            std::string pathenv = path("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
            setenv("PATH", pathenv.c_str(), 1);
            fn();
            // _exit skips the test framework's exit handlers and stdio flushing, which belong to
            // the parent.
            _exit(0);
        }
        int code = wait_exit(pid);
        if (code == 2)
            return zt_read_file(why);
        return code == 0 ? "" : "the child failed";
    }
    // Appends a result to the results file, from the child.
    void note(int r)
    {
        // Opened in append mode so that each call adds one line, in call order.
        FILE *f = fopen(path("results").c_str(), "a");
        if (f) {
            fprintf(f, "%d\n", r);
            fclose(f);
        }
    }
};

// Refused names and paths: nothing written, nothing run. These refusals come
// before any effect, so they run in the test process itself, with the fake
// control program first in PATH.
TEST_F(SysService, RefusedBeforeAnything)
{
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    // No namespace is used here, so every unit check below looks at the real /etc/systemd/system.
    setenv("PATH", (path("bin") + ":" + saved).c_str(), 1);
    std::string longname(228, 'n'); // one more than the unit path holds
    const struct {
        const char *name, *exe, *dir;
    } cases[] = {
        {"zq-test/slash", "/bin/p", "/bin"},
        {"zq-test blank", "/bin/p", "/bin"},
        {"zq-test\nbreak", "/bin/p", "/bin"},
        {"zq-test;semi", "/bin/p", "/bin"},
        {"", "/bin/p", "/bin"},
        {nullptr, "/bin/p", "/bin"},
        {longname.c_str(), "/bin/p", "/bin"},
        {"zq-test-exe", "/bin/p\nExecStartPost=/bin/evil", "/bin"},
        {"zq-test-dir", "/bin/p", "/bin\r"},
        {"zq-test-null", nullptr, "/bin"},
        {"zq-test-null", "/bin/p", nullptr},
        // values the service manager would read otherwise than written
        {"zq-test-bs\\", "/bin/p", "/bin"},
        {"zq-test-exe", "", "/bin"},
        {"zq-test-exe", "-/bin/p", "/bin"},
        {"zq-test-exe", "@/bin/p", "/bin"},
        {"zq-test-exe", "+/bin/p", "/bin"},
        {"zq-test-dir", "/bin/p", " /bin"},
        {"zq-test-dir", "/bin/p", "/bin\t"},
        {"zq-test-dir", "/bin/p", "/bin\\"},
        {"zq-test-dir", "/bin/p", "-/bin"},
        {"zq-test-dir", "/bin/p", "~"},
        // executables the service manager refuses or reads otherwise: quotes,
        // backslashes and control characters, text that is not UTF-8, and
        // paths it does not take as absolute
        {"zq-test-exe", "/opt/a\"b", "/bin"},
        {"zq-test-exe", "/opt/a'b", "/bin"},
        {"zq-test-exe", "/opt/a\\b", "/bin"},
        {"zq-test-exe", "/opt/a\tb", "/bin"},
        {"zq-test-exe", "/opt/a\x7f" "b", "/bin"},
        {"zq-test-exe", "/opt/a\x01" "b", "/bin"},
        {"zq-test-exe", "/opt/\xff/p", "/bin"},
        {"zq-test-exe", "/opt/\xc3", "/bin"},         // cut short
        {"zq-test-exe", "/opt/\xc0\xaf/p", "/bin"},   // an overlong '/'
        {"zq-test-exe", "/opt/\xed\xa0\x80/p", "/bin"}, // a surrogate
        {"zq-test-exe", "/opt/\xf4\x90\x80\x80", "/bin"}, // above U+10FFFF
        {"zq-test-exe", "bin/p", "/bin"},
        {"zq-test-exe", "./p", "/bin"},
        {"zq-test-exe", " /bin/p", "/bin"},
    };
    for (const auto &c : cases) {
        // Both enabling and disabling must refuse each case.
        for (uint32_t enable : {1u, 0u}) {
            EXPECT_EQ(SYS_SetService(c.name, c.exe, c.dir, enable), -1) << (c.name ? c.name : "(null)") << enable;
            // Null, empty and very long names cannot form a usable unit path, so the file check is
            // skipped for them.
            if (c.name && *c.name && strlen(c.name) < 200) {
                EXPECT_FALSE(exists(std::string("/etc/systemd/system/") + c.name + ".service")) << c.name;
            }
        }
    }
    EXPECT_EQ(SYS_SetSelfStart("", 1), -1);
    EXPECT_EQ(SYS_SetSelfStart(nullptr, 0), -1);
    EXPECT_EQ(SYS_SetSelfStart("bad name", 1), -1);
    setenv("PATH", saved.c_str(), 1);
    // Missing log means the control program never ran for any refused call.
    EXPECT_FALSE(exists(log)) << zt_read_file(log);
}

TEST_F(SysService, EnableWritesUnitAndDisableRemovesIt)
{
    std::string why = in_namespace([&] {
        // 0x101 has low byte 1, so the call enables; only the low byte is tested.
        note(SYS_SetService("zq-svc@1", "/opt/zq/bin/prog -x", "/opt/zq", 0x101));
        note(access("/etc/systemd/system/zq-svc@1.service", F_OK)); // seen inside
        note(SYS_SetService("zq-svc@1", "/opt/zq/bin/prog", "/opt/zq", 0x100)); // low byte 0: disable
        note(SYS_SetService("fail-on", "/p", "/d", 1));
        note(SYS_SetService("fail-off", "/p", "/d", 0)); // command fails, no file
        note(SYS_SetService("gone", "/p", "/d", 0));     // no file: no complaint
        // A directory with content sits where the unit file belongs, so removing it fails and
        // opening it as a file fails too.
        mkdir("/etc/systemd/system/stuck.service", 0755); // cannot be removed
        mkdir("/etc/systemd/system/stuck.service/x", 0755);
        note(SYS_SetService("stuck", "/p", "/d", 0));
        note(SYS_SetService("stuck", "/p", "/d", 1)); // unit file cannot be created
        note(SYS_SetSelfStart("zq-self", 1));
    });
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace for the unit directory: " << why;

    std::vector<std::string> r = lines(zt_read_file(path("results")));
    // Nine notes: eight SYS_SetService or access results and the self-start result.
    ASSERT_EQ(r.size(), 9u) << zt_read_file(path("results"));
    EXPECT_EQ(r[0], "0");
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[2], "0");
    EXPECT_EQ(r[3], std::to_string(3 << 8)) << "the status as system() gives it";
    EXPECT_EQ(r[4], std::to_string(3 << 8));
    EXPECT_EQ(r[5], "0");
    EXPECT_NE(r[6], "0") << "a unit file that cannot be removed fails the disable";
    EXPECT_EQ(r[7], "-1");
    EXPECT_EQ(r[8], "0");

    // The stuck enable adds no line to the log, so a unit file that cannot be written stops the
    // call before the control program runs.
    EXPECT_EQ(zt_read_file(path("ctl.log")), "enable -- zq-svc@1.service\n"
                                             "disable -- zq-svc@1.service\n"
                                             "enable -- fail-on.service\n"
                                             "disable -- fail-off.service\n"
                                             "disable -- gone.service\n"
                                             "disable -- stuck.service\n"
                                             "enable -- zq-self.service\n");
    EXPECT_FALSE(exists(units + "/zq-svc@1.service"));
    // The unit file stays when the enable command fails, because the file is written before the
    // control program is called.
    EXPECT_TRUE(exists(units + "/fail-on.service"));
    EXPECT_EQ(zt_read_file(units + "/fail-on.service"), unit_text("fail-on", "/d", "/p"));
    std::string self = zt_read_file(units + "/zq-self.service");
    // Self-start writes the binary's own path as the quoted ExecStart and its directory as
    // WorkingDirectory.
    EXPECT_NE(self.find(std::string("\nExecStart=\"") + SYS_GetSelfFilePath() + "\"\n"), std::string::npos) << self;
    EXPECT_NE(self.find(std::string("\nWorkingDirectory=") + SYS_GetSelfFileDir() + "\n"), std::string::npos);
}

// Rewriting an existing unit empties it first.
TEST_F(SysService, EnableReplacesOldUnit)
{
    // A 4000-byte old file is longer than the new unit, so any old bytes left past the new text
    // would break the exact match below.
    put("units/zq-re.service", std::string(4000, 'x'));
    std::string why = in_namespace([&] { note(SYS_SetService("zq-re", "/p", "/d", 1)); });
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace for the unit directory: " << why;
    EXPECT_EQ(zt_read_file(path("results")), "0\n");
    std::string unit = zt_read_file(units + "/zq-re.service");
    EXPECT_EQ(unit, unit_text("zq-re", "/d", "/p"));
}

// Blanks, marks a shell would read and UTF-8 text stay inside the one quoted
// word of the command line, every '%' is doubled so that no specifier is
// expanded, and the control program is handed the unit exactly as its file
// is named.
TEST_F(SysService, EnableEscapesWhatTheServiceManagerWouldRead)
{
    const struct {
        const char *name, *exe, *dir;
        const char *unit, *exec_line, *dir_line;
    } cases[] = {
        {"zq-blank", "/opt/My Tools/prog", "/opt/My Tools", "zq-blank.service",
         "ExecStart=\"/opt/My Tools/prog\"", "WorkingDirectory=/opt/My Tools"},
        {"zq-pct", "/opt/100%/%h/p%", "/opt/50%n", "zq-pct.service", "ExecStart=\"/opt/100%%/%%h/p%%\"",
         "WorkingDirectory=/opt/50%%n"},
        {"zq-marks", "/opt/a;b$X#&|*?/p", "/d", "zq-marks.service", "ExecStart=\"/opt/a;b$X#&|*?/p\"",
         "WorkingDirectory=/d"},
        {"zq-utf8", "/opt/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/d", "zq-utf8.service",
         "ExecStart=\"/opt/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\"", "WorkingDirectory=/d"},
        {"zq-dup.service", "/p", "/d", "zq-dup.service.service", "ExecStart=\"/p\"", "WorkingDirectory=/d"},
    };
    std::string why = in_namespace([&] {
        for (const auto &c : cases)
            note(SYS_SetService(c.name, c.exe, c.dir, 1));
        // A name that already ends in ".service" still gets the suffix appended, giving
        // zq-dup.service.service; this disable removes that file.
        note(SYS_SetService("zq-dup.service", "/p", "/d", 0));
    });
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace for the unit directory: " << why;
    // Six zeros: five enables and one disable, all succeeding.
    EXPECT_EQ(zt_read_file(path("results")), "0\n0\n0\n0\n0\n0\n");
    std::string want_log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        want_log += std::string("enable -- ") + c.unit + "\n";
        if (strcmp(c.unit, "zq-dup.service.service") == 0)
            continue;
        std::vector<std::string> l = lines(zt_read_file(units + "/" + c.unit));
        ASSERT_EQ(l.size(), 16u);
        EXPECT_EQ(l[6], c.dir_line);
        EXPECT_EQ(l[8], c.exec_line);
    }
    EXPECT_EQ(zt_read_file(log), want_log + "disable -- zq-dup.service.service\n");
    EXPECT_FALSE(exists(units + "/zq-dup.service.service"));
}
