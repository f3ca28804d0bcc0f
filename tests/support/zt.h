// Helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

// Standard output and standard error of the running test process, caught into
// strings between zt_capture_begin() and zt_capture_end().
struct zt_captured {
    std::string out;
    std::string err;
};
void zt_capture_begin(void);
zt_captured zt_capture_end(void);

// A child process run to its end: exit status (or 128 + signal), output.
struct zt_result {
    int status;
    std::string out;
    std::string err;
};
// Runs argv[0] with the extra environment entries ("NAME=value") added.
zt_result zt_run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// The emulator that runs the build's executables (a cross build's qemu) by
// its full path, since zt_run starts a child without a PATH search; "" when
// they run natively.
std::string zt_emulator(void);
// Runs the bpf_run runner with the arguments, under the emulator if any.
zt_result zt_bpf_run(const std::vector<std::string> &args);

// Why the kernel interfaces the tests need are not usable here (not root,
// netlink or bpf(2) refused as under qemu-user); "" when they are.
std::string zt_netlink_unavailable(void);
std::string zt_bpf_unavailable(void);

#define ZT_NEED_NETLINK()                                           \
    do {                                                            \
        std::string why_ = zt_netlink_unavailable();                \
        if (!why_.empty())                                          \
            GTEST_SKIP() << why_;                                   \
    } while (0)

// Why the real zavtool cannot be pointed at the module stand-in (a build
// without the test hooks, or no netlink); "" when it can.
std::string zt_standin_unavailable(void);

#define ZT_NEED_STANDIN()                                           \
    do {                                                            \
        std::string why_ = zt_standin_unavailable();                \
        if (!why_.empty())                                          \
            GTEST_SKIP() << why_;                                   \
    } while (0)

#define ZT_NEED_BPF()                                               \
    do {                                                            \
        std::string why_ = zt_bpf_unavailable();                    \
        if (!why_.empty())                                          \
            GTEST_SKIP() << why_;                                   \
    } while (0)

// A descriptor of a new bpf program (a socket filter returning 0), or -1:
// a bpf object that is not a map.
int zt_bpf_prog_fd(void);
// A descriptor of a new array map of n entries of 4-byte keys and values.
int zt_bpf_map_fd(unsigned n);

// Loads count raw BPF instructions as an XDP program and runs it once with
// BPF_PROG_TEST_RUN on the packet *data (at least 14 bytes), which then holds
// the packet as the program left it. 0 with *retval set; -1 when the
// verifier refuses the program (*log: the verifier's last line); -2 when the
// run itself fails (*log: why).
int zt_bpf_xdp_run(const void *insns, unsigned count, std::vector<unsigned char> *data, unsigned *retval,
                   std::string *log);

// A file's whole content; "" when it cannot be read.
std::string zt_read_file(const std::string &path);
// Writes a file with exactly these bytes, replacing one that is there, and
// gives back its path; a file that cannot be written fails the test.
std::string zt_write_file(const std::string &path, const void *data, size_t len);
std::string zt_write_file(const std::string &path, const std::string &data);
// A fresh private directory under the temporary directory. It is removed
// with all it holds when the test that made it ends, passed or failed (made
// outside a test: when its test suite, or the test program, ends).
std::string zt_temp_dir(void);

// Why a test that needs the process as it started cannot run now: "" when
// it is the first test this process runs, else why not (a second round of
// --gtest_repeat, or another test first under --gtest_shuffle).
std::string zt_not_first_test(void);

#define ZT_NEED_FIRST_TEST(what)                                    \
    do {                                                            \
        std::string why_ = zt_not_first_test();                     \
        if (!why_.empty())                                          \
            GTEST_SKIP() << (what) << ": " << why_;                 \
    } while (0)

// The module stand-in, started as a child process for one test; it is
// stopped and its directory removed when the handle goes out of scope, so a
// failed assertion leaves nothing running.
struct zt_standin {
    int pid = -1;
    unsigned port = 0;
    std::string log;  // path of its request log
    std::string dir;  // its temporary directory

    zt_standin() = default;
    zt_standin(const zt_standin &) = delete;
    zt_standin &operator=(const zt_standin &) = delete;
    ~zt_standin();
};
// Starts it with the extra arguments; false when it did not come up.
bool zt_standin_start(zt_standin *s, const std::vector<std::string> &args = {});
// Starts it with a state file of these lines (one a line), read as it starts.
bool zt_standin_start_with_state(zt_standin *s, const std::vector<std::string> &lines);
void zt_standin_stop(zt_standin *s);
// The log lines written so far.
std::vector<std::string> zt_standin_log(const zt_standin *s);
// Runs the real zavtool with the words, its requests going to the stand-in.
zt_result zt_tool(const zt_standin *s, const std::vector<std::string> &words);

// Moves the calling process into a private mount namespace with a fresh bpf
// file system on /sys/fs/bpf, so its pins never reach the machine's, and a
// fresh /proc, so its loads never wait for another's; "" on success, else why
// not.
std::string zt_private_bpffs(void);
