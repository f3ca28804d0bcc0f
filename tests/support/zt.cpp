#include "tests/support/zt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/zq_arch.h"
#include "tool/bpfsys_utl.h"

extern char **environ;

// The state one capture shares between begin and end; a second begin before an end would overwrite
// the saved descriptors and lose the originals.
static int zt_saved_out = -1, zt_saved_err = -1;
static FILE *zt_tmp_out, *zt_tmp_err;

void zt_capture_begin(void)
{
    // Flushing first sends what stdio already buffered to the original destinations, so it does
    // not end up in the capture.
    fflush(stdout);
    fflush(stderr);
    zt_tmp_out = tmpfile();
    zt_tmp_err = tmpfile();
    // The originals are duplicated before dup2 replaces descriptors 1 and 2, so zt_capture_end can
    // put them back.
    zt_saved_out = dup(1);
    zt_saved_err = dup(2);
    dup2(fileno(zt_tmp_out), 1);
    dup2(fileno(zt_tmp_err), 2);
}

// Reads f from its start to its end and closes it, so the caller hands the FILE over.
static std::string zt_slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

zt_captured zt_capture_end(void)
{
    // Flushing before restoring sends what was buffered during the capture into the temporary
    // files rather than to the restored descriptors.
    fflush(stdout);
    fflush(stderr);
    dup2(zt_saved_out, 1);
    dup2(zt_saved_err, 2);
    close(zt_saved_out);
    close(zt_saved_err);
    zt_captured c;
    c.out = zt_slurp(zt_tmp_out);
    c.err = zt_slurp(zt_tmp_err);
    return c;
}

// Returns the exit code, 128 plus the signal number when the child was killed (SIGKILL, 9, gives
// 137), 127 when execve failed, and -1 with empty output when the pipes cannot be made.
zt_result zt_run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    zt_result r{-1, "", ""};
    int po[2], pe[2];
    if (pipe(po) || pipe(pe))
        return r;
    // A setting given here replaces the inherited one of that name: the
    // child's getenv finds the first entry, which would be the inherited one.
    auto given = [&env](const char *e) {
        // The name is compared through its '=', so a given "PATH=/x" (eq 4, five characters
        // "PATH=") replaces an inherited "PATH=..." but not "PATHS=...".
        for (const auto &g : env) {
            size_t eq = g.find('=');
            if (eq != std::string::npos && strncmp(e, g.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        if (!given(*e))
            envs.push_back(*e);
    for (const auto &e : env)
        envs.push_back(e);
    // These pointers point into argv and envs, which stay alive until execve in the child.
    std::vector<char *> av, ev;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : envs)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child reads from /dev/null, so a child that reads input gets end of file instead of
        // waiting.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(po[1], 1);
        dup2(pe[1], 2);
        close(po[0]);
        close(pe[0]);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    // The parent must close its write ends; otherwise the reads below never see end of file and
    // the loop never ends.
    close(po[1]);
    close(pe[1]);
    // Both pipes are read as data arrives: reading one to its end first could stall when the child
    // fills the other pipe's buffer.
    struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    // A descriptor leaves the loop once read returns 0 or an error, by being set to -1, which poll
    // ignores; a poll error other than EINTR ends the loop early.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A configured emulator that is empty or holds a '/' is used as it stands; a bare name is looked
// up in PATH (or /usr/bin:/bin without one), the first executable candidate wins, and the bare
// name is returned when none does. The loop condition start <= size also tries a trailing empty
// entry: with "a:" it tries "a/emu", then "/emu".
std::string zt_emulator(void)
{
    std::string emu = ZAV_EMULATOR;
    if (emu.empty() || emu.find('/') != std::string::npos)
        return emu;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string cand = dirs.substr(start, end - start) + "/" + emu;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return emu;
}

// With an emulator, the runner runs under it, so the emulator comes first in argv.
zt_result zt_bpf_run(const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    std::string emu = zt_emulator();
    if (!emu.empty())
        argv.push_back(emu);
    argv.push_back(ZAV_BPF_RUN_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return zt_run(argv);
}

// Empty when generic netlink is usable; otherwise the reason, for a test to skip with.
std::string zt_netlink_unavailable(void)
{
    if (geteuid() != 0)
        return "generic netlink requests to another process need root (CAP_NET_ADMIN)";
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0)
        return std::string("generic netlink sockets are refused here (") + strerror(errno) +
               "), as under qemu-user";
    close(fd);
    return "";
}

std::string zt_standin_unavailable(void)
{
#ifndef ZAV_TEST_HOOKS
    return "this build has no test hooks (configure with -DZAV_TEST_HOOKS=ON): "
           "the tool cannot reach the module stand-in";
#else
    return zt_netlink_unavailable();
#endif
}

std::string zt_bpf_unavailable(void)
{
    if (geteuid() != 0)
        return "bpf(2) map creation needs root";
    // Command -1 only probes whether the call exists: ENOSYS means it is not implemented, any
    // other error means it is.
    long r = syscall(ZQ_SYS_BPF, -1, nullptr, 0);
    if (r < 0 && errno == ENOSYS)
        return "bpf(2) is refused here (ENOSYS), as under qemu-user";
    return "";
}

// The fields of BPF_PROG_LOAD and BPF_PROG_TEST_RUN the tests use, in the
// kernel's layout (pointers as 64-bit values in both builds).
struct zt_prog_load_attr {
    uint32_t prog_type;
    uint32_t insn_cnt;
    uint64_t insns;
    uint64_t license;
    uint32_t log_level;
    uint32_t log_size;
    uint64_t log_buf;
};
static_assert(offsetof(zt_prog_load_attr, insns) == 8);
static_assert(offsetof(zt_prog_load_attr, license) == 16);
static_assert(offsetof(zt_prog_load_attr, log_level) == 24);
static_assert(offsetof(zt_prog_load_attr, log_size) == 28);
static_assert(offsetof(zt_prog_load_attr, log_buf) == 32);
static_assert(sizeof(zt_prog_load_attr) == 40);

struct zt_test_run_attr {
    uint32_t prog_fd;
    uint32_t retval;         // the program's result, written by the kernel
    uint32_t data_size_in;
    uint32_t data_size_out;  // room at data_out; the kernel writes back what it filled
    uint64_t data_in;
    uint64_t data_out;
    uint32_t repeat;
    uint32_t duration;
};
static_assert(offsetof(zt_test_run_attr, retval) == 4);
static_assert(offsetof(zt_test_run_attr, data_size_in) == 8);
static_assert(offsetof(zt_test_run_attr, data_size_out) == 12);
static_assert(offsetof(zt_test_run_attr, data_in) == 16);
static_assert(offsetof(zt_test_run_attr, data_out) == 24);
static_assert(offsetof(zt_test_run_attr, repeat) == 32);
static_assert(sizeof(zt_test_run_attr) == 40);

// bpf(2) on a zeroed attribute record of size bytes (at most 128) that
// starts with the command's fields; the fields come back as the kernel left
// them.
static long zt_bpf(int cmd, void *fields, size_t len, size_t size)
{
    // Zeroing the whole record leaves every field the caller does not set at zero; len and size
    // must both be at most 128.
    uint8_t attr[128];
    memset(attr, 0, sizeof attr);
    memcpy(attr, fields, len);
    long r = syscall(ZQ_SYS_BPF, cmd, attr, size);
    // Copying back lets callers read what the kernel wrote, such as retval and data_size_out.
    memcpy(fields, attr, len);
    return r;
}

int zt_bpf_prog_fd(void)
{
    // mov r0, 0; exit
    const uint64_t insns[2] = {0x00000000000000b7ull, 0x0000000000000095ull};
    static const char license[] = "GPL";
    zt_prog_load_attr a;
    memset(&a, 0, sizeof a);
    a.prog_type = 1;  // socket filter
    a.insn_cnt = 2;
    a.insns = (uint64_t)(uintptr_t)insns;
    a.license = (uint64_t)(uintptr_t)license;
    // The kernel is given 128 bytes though the record has 40; the rest of the zeroed buffer
    // reaches it as zeros.
    return (int)zt_bpf(5 /* BPF_PROG_LOAD */, &a, sizeof a, 128);
}

// BPF_PROG_LOAD of an XDP program, with the verifier's log (level 1) in
// log when it has one.
static int zt_xdp_load(const void *insns, unsigned count, std::vector<char> *log)
{
    static const char license[] = "GPL";
    zt_prog_load_attr a;
    memset(&a, 0, sizeof a);
    a.prog_type = 6;  // XDP
    a.insn_cnt = count;
    a.insns = (uint64_t)(uintptr_t)insns;
    a.license = (uint64_t)(uintptr_t)license;
    a.log_level = log ? 1 : 0;
    a.log_size = log ? (uint32_t)log->size() : 0;
    a.log_buf = log ? (uint64_t)(uintptr_t)log->data() : 0;
    return (int)zt_bpf(5 /* BPF_PROG_LOAD */, &a, sizeof a, 128);
}

int zt_bpf_xdp_run(const void *insns, unsigned count, std::vector<unsigned char> *data, unsigned *retval,
                   std::string *log)
{
    // Returns -1 when the load fails, -2 when the run fails and 0 on success. The load is tried
    // first without a log, and errno is saved before the retry and close can change it.
    int fd = zt_xdp_load(insns, count, nullptr);
    if (fd < 0) {
        // Again with the verifier's log, for its reason.
        int e = errno;
        std::vector<char> vlog(1 << 22, 0);
        // The retry uses a 4 MiB (1 << 22) log; its descriptor is closed when it loads, since only
        // the text is wanted.
        int again = zt_xdp_load(insns, count, &vlog);
        if (again >= 0)
            close(again);
        std::string all(vlog.data());
        // For example a log ending "R1 invalid mem access\nprocessed 5 insns ...\n" loses its
        // trailing newline and its summary line, giving a reason like "Permission denied: R1
        // invalid mem access".
        while (!all.empty() && all.back() == '\n')
            all.pop_back();
        size_t nl = all.rfind('\n');
        // the last line is a summary ("processed N insns ..."): the reason stands before it
        if (nl != std::string::npos && all.compare(nl + 1, 10, "processed ") == 0) {
            all.erase(nl);
            nl = all.rfind('\n');
        }
        *log = std::string(strerror(e)) + (all.empty() ? "" : ": ") +
               (nl == std::string::npos ? all : all.substr(nl + 1));
        return -1;
    }
    // The output buffer has 256 bytes more room than the input data.
    std::vector<unsigned char> out(data->size() + 256);
    zt_test_run_attr a;
    memset(&a, 0, sizeof a);
    a.prog_fd = (uint32_t)fd;
    a.data_size_in = (uint32_t)data->size();
    a.data_size_out = (uint32_t)out.size();
    a.data_in = (uint64_t)(uintptr_t)data->data();
    a.data_out = (uint64_t)(uintptr_t)out.data();
    a.repeat = 1;
    int r = (int)zt_bpf(10 /* BPF_PROG_TEST_RUN */, &a, sizeof a, 128);
    int e = errno;
    close(fd);
    if (r < 0) {
        *log = std::string("BPF_PROG_TEST_RUN: ") + strerror(e);
        return -2;
    }
    *retval = a.retval;
    // The size the kernel reports is clamped to the buffer, so *data receives only bytes the
    // buffer holds.
    out.resize(a.data_size_out < out.size() ? a.data_size_out : out.size());
    *data = out;
    return 0;
}

// An array map of n entries with 4-byte keys and values; the result is the descriptor or a
// negative value.
int zt_bpf_map_fd(unsigned n)
{
    bpfsys_map_create_attr a;
    memset(&a, 0, sizeof a);
    a.map_type = 2;  // array
    a.key_size = 4;
    a.value_size = 4;
    a.max_entries = n;
    return (int)zt_bpf(BPFSYS_MAP_CREATE, &a, sizeof a, 72);
}

// Gives an empty string both for a missing file and for an empty one.
std::string zt_read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    return zt_slurp(f);
}

// A failed write is reported as a gtest failure, not returned; the path always comes back, so the
// call can be nested in an expression.
std::string zt_write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && (len == 0 || fwrite(data, 1, len, f) == len);
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return path;
}

std::string zt_write_file(const std::string &path, const std::string &data)
{
    return zt_write_file(path, data.data(), data.size());
}

// The directories zt_temp_dir made, each with the scope that ends it, and
// the count of tests this process has started; a listener of the test run
// removes the directories as their scopes end.
namespace {

enum zt_scope { ZT_SCOPE_TEST, ZT_SCOPE_SUITE, ZT_SCOPE_PROGRAM };

std::mutex zt_dirs_lock;
std::vector<std::pair<zt_scope, std::string>> zt_dirs;
int zt_tests_started;

// Scopes are ordered test, suite, program, so this removes every directory whose scope is at most
// upto: a test's end removes only test directories, while the program's end removes all of them.
// Removal runs outside the lock, and its errors are ignored.
void zt_remove_dirs(zt_scope upto)
{
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lk(zt_dirs_lock);
        for (auto it = zt_dirs.begin(); it != zt_dirs.end();) {
            if (it->first <= upto) {
                gone.push_back(it->second);
                it = zt_dirs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string &d : gone) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
}

struct zt_run_listener : testing::EmptyTestEventListener {
    // This count is what zt_not_first_test reads.
    void OnTestStart(const testing::TestInfo &) override { zt_tests_started++; }
    void OnTestEnd(const testing::TestInfo &) override { zt_remove_dirs(ZT_SCOPE_TEST); }
    void OnTestSuiteEnd(const testing::TestSuite &) override { zt_remove_dirs(ZT_SCOPE_SUITE); }
    void OnTestProgramEnd(const testing::UnitTest &) override { zt_remove_dirs(ZT_SCOPE_PROGRAM); }
};

const bool zt_listening = [] {
    // Running during static initialization appends the listener before any test starts; gtest
    // takes ownership of it.
    testing::UnitTest::GetInstance()->listeners().Append(new zt_run_listener);
    // A stand-in port exported in the shell (as the README's by-hand line
    // does) names a stand-in the tests did not start: a test that wants one
    // starts its own and names it, so no test depends on the shell's value.
    unsetenv("ZAV_STANDIN_PORT");
    return true;
}();

} // namespace

std::string zt_temp_dir(void)
{
    (void)zt_listening;
    const char *base = getenv("TMPDIR");
    // TMPDIR is used when it is set and not empty; mkdtemp replaces the XXXXXX, and an empty
    // string means it failed.
    std::string t = std::string(base && *base ? base : "/tmp") + "/zavtest.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return "";
    testing::UnitTest *u = testing::UnitTest::GetInstance();
    // Made inside a test, the directory goes at that test's end; made in a suite's setup, at the
    // suite's end; otherwise at the program's end.
    zt_scope scope = u->current_test_info() ? ZT_SCOPE_TEST
                     : u->current_test_suite() ? ZT_SCOPE_SUITE
                                               : ZT_SCOPE_PROGRAM;
    std::lock_guard<std::mutex> lk(zt_dirs_lock);
    zt_dirs.push_back({scope, buf.data()});
    return buf.data();
}

std::string zt_not_first_test(void)
{
    (void)zt_listening;
    // A count of at most one means only the calling test has started, and the empty string means
    // it is first.
    if (zt_tests_started <= 1)
        return "";
    return "another test ran before it in this process (a second round of --gtest_repeat, or "
           "another order under --gtest_shuffle)";
}

bool zt_standin_start(zt_standin *s, const std::vector<std::string> &args)
{
    s->pid = -1;
    s->port = 0;
    s->dir = zt_temp_dir();
    s->log = s->dir + "/standin.log";
    int p[2];
    if (s->dir.empty() || pipe(p))
        return false;
    std::vector<std::string> av = {ZAV_STANDIN_PATH, "--log", s->log};
    av.insert(av.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : av)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[1], 1);
        close(p[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    s->pid = pid;
    std::string line;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(p[0]);
    if (sscanf(line.c_str(), "port %u", &s->port) != 1) {
        zt_standin_stop(s);
        return false;
    }
    return true;
}

bool zt_standin_start_with_state(zt_standin *s, const std::vector<std::string> &lines)
{
    std::string dir = zt_temp_dir();
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    std::string path = zt_write_file(dir + "/state", text);
    bool ok = zt_standin_start(s, {"--state", path});
    unlink(path.c_str());
    // The directory is gone from disk but stays listed in zt_dirs; the later remove_all ignores
    // its absence.
    rmdir(dir.c_str());
    return ok;
}

void zt_standin_stop(zt_standin *s)
{
    // Resetting pid and dir lets a second call, such as the destructor's after an explicit stop,
    // do nothing. The log lives in dir, so it must be read with zt_standin_log before the stop.
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, nullptr, 0);
        s->pid = -1;
    }
    if (!s->dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s->dir, ec);
        s->dir.clear();
    }
}

zt_standin::~zt_standin()
{
    zt_standin_stop(this);
}

// A last line with no newline after it is not returned.
std::vector<std::string> zt_standin_log(const zt_standin *s)
{
    std::vector<std::string> lines;
    std::string all = zt_read_file(s->log), cur;
    for (char c : all) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return lines;
}

zt_result zt_tool(const zt_standin *s, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {ZAV_TOOL_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    // The port is given through the environment, and zt_run makes this setting replace any
    // inherited one.
    return zt_run(argv, {"ZAV_STANDIN_PORT=" + std::to_string(s->port)});
}

// Returns empty on success or the step that failed. The order matters: a new mount namespace
// first, then making / private so the mounts that follow do not propagate outside it, then a fresh
// bpf file system on /sys/fs/bpf.
std::string zt_private_bpffs(void)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + strerror(errno);
    if (mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0)
        return std::string("mounting bpf on /sys/fs/bpf: ") + strerror(errno);
    // The file the tool locks for a load lives under /proc/sys: a proc file
    // system of its own has files of its own, so that loads of tests running
    // at once (and loads outside the tests) never wait for each other.
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return std::string("mounting proc on /proc: ") + strerror(errno);
    return "";
}
