// Wall time and peak memory of "zavtool load qel" of a real object with
// three maps, against the module stand-in, over repeated runs. Native build
// with test hooks, as root (run by hand):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DZAV_BENCH=ON -DZAV_TEST_HOOKS=ON
//   cmake --build build/bench --target load_bench
//   build/bench/bench/load_bench [RUNS] [OBJECT]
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
    long max_rss_kb;
};

static run_result run(const std::vector<std::string> &argv)
{
    std::vector<char *> av;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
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
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), s, ru.ru_maxrss};
}

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 50;
    std::string obj = argc > 2 ? argv[2] : ZAV_BENCH_OBJECT;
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

    std::vector<double> times;
    long rss = 0;
    for (int i = 0; i < runs; i++) {
        run_result r = run({ZAV_BENCH_TOOL, "load", "qel", "-r", obj});
        if (r.status != 0) {
            fprintf(stderr, "load_bench: run %d exited %d\n", i, r.status);
            kill(standin, SIGKILL);
            return 1;
        }
        times.push_back(r.seconds);
        rss = std::max(rss, r.max_rss_kb);
    }
    kill(standin, SIGKILL);
    waitpid(standin, nullptr, 0);
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    printf("zavtool load qel %s, %d runs (conversion, 3 maps, load request)\n", obj.c_str(), runs);
    printf("  wall time ms: mean %.2f  median %.2f  min %.2f  max %.2f\n", 1e3 * sum / runs,
           1e3 * times[times.size() / 2], 1e3 * times.front(), 1e3 * times.back());
    printf("  peak memory of the tool: %ld KiB\n", rss);
    return 0;
}
