// CPU time, wall time and peak memory of zavtool's start-up alone and of a
// whole "zavtool load qel" of a real object with three maps, against the
// module stand-in, over repeated runs. Native build
// with test hooks, as root (run by hand):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DZAV_BENCH=ON -DZAV_TEST_HOOKS=ON
//   cmake --build build/bench --target load_bench
//   build/bench/bench/load_bench [RUNS] [OBJECT] [TOOL]
// The maps are pinned in a private bpf file system of the benchmark's own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct run_result {
    int status;
    double seconds;
    double cpu_seconds;  // user and system time of the tool
    long max_rss_kb;
};

static run_result run(const std::vector<std::string> &argv)
{
    std::vector<char *> av;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    // Nothing buffered may reach the child's standard output.
    fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    rusage ru;
    wait4(pid, &st, 0, &ru);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), s, cpu, ru.ru_maxrss};
}

// Mean and median of the samples, in milliseconds.
static void print_ms(const char *what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double t : v)
        sum += t;
    printf("  %-10s ms: mean %.2f  median %.2f  min %.2f  max %.2f\n", what, 1e3 * sum / (double)v.size(),
           1e3 * v[v.size() / 2], 1e3 * v.front(), 1e3 * v.back());
}

// Runs argv runs times; false (after saying why) when a run ends with
// another status than want_status (any, when it is -1).
static bool measure(const char *title, const std::vector<std::string> &argv, int runs, int want_status)
{
    std::vector<double> wall, cpu;
    long rss = 0;
    for (int i = 0; i < runs; i++) {
        run_result r = run(argv);
        if (want_status >= 0 && r.status != want_status) {
            fprintf(stderr, "load_bench: %s: run %d exited %d\n", title, i, r.status);
            return false;
        }
        wall.push_back(r.seconds);
        cpu.push_back(r.cpu_seconds);
        rss = std::max(rss, r.max_rss_kb);
    }
    printf("%s, %d runs\n", title, runs);
    print_ms("CPU time", cpu);
    print_ms("wall time", wall);
    printf("  peak memory of the tool: %ld KiB\n", rss);
    return true;
}

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 50;
    std::string obj = argc > 2 ? argv[2] : ZAV_BENCH_OBJECT;
    // Another build's tool may be measured against this one's stand-in.
    std::string tool = argc > 3 ? argv[3] : ZAV_BENCH_TOOL;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) {
        fprintf(stderr, "load_bench: a private bpf file system needs root: %s\n", strerror(errno));
        return 1;
    }
    int p[2];
    if (pipe(p) != 0)
        return 1;
    pid_t standin = fork();
    if (standin == 0) {
        dup2(p[1], 1);
        execl(ZAV_BENCH_STANDIN, ZAV_BENCH_STANDIN, (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char line[64] = {0};
    ssize_t n = read(p[0], line, sizeof line - 1);
    unsigned port = 0;
    if (n <= 0 || sscanf(line, "port %u", &port) != 1) {
        fprintf(stderr, "load_bench: the stand-in did not start\n");
        return 1;
    }
    setenv("ZAV_STANDIN_PORT", std::to_string(port).c_str(), 1);

    // Start-up alone: the usage needs no module and no file, so the run is
    // the executable's loading, its constructors and its exit.
    // (A tool older than its usage answers with its version check and the
    // command list, exit status 255.)
    bool ok = measure("zavtool start-up (zavtool --help)", {tool, "--help"}, runs, -1);
    ok = ok && measure(("zavtool load qel -r " + obj + " (conversion, maps, load request)").c_str(),
                       {tool, "load", "qel", "-r", obj}, runs, 0);
    kill(standin, SIGKILL);
    waitpid(standin, nullptr, 0);
    if (!ok)
        return 1;
    return 0;
}
