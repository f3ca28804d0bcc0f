// The user-space hash maps against their baselines, in one run (by hand:
// cmake -DZAV_BENCH=ON ..., then bench/umap_bench [max walk keys [part]]):
// - walk: a full get_next_key walk of a hash and a per-CPU hash map of 1k to
//   64k keys, CPU time per key (the walk should cost the same per key
//   whatever the size);
// - update: a replacement load (updates of 1,024 keys already there), CPU
//   time per update, single-threaded and with 8 threads, next to a
//   std::unordered_map under a std::shared_mutex doing the same update and,
//   as root where bpf(2) is there, the kernel's own hash map updated from a
//   BPF program (BPF_PROG_TEST_RUN of an update loop);
// - memory: resident size under a steady replacement load, after each
//   million updates (it must not grow with the number of updates), what is
//   held per update per second, and resident size after the load stops
//   (it must not grow);
// - ops: lookups, replacements and a delete with a re-insert of a hash and a
//   per-CPU hash map of 1k and 64k keys, one thread, CPU time per call.
// CPU time is the process's (CLOCK_PROCESS_CPUTIME_ID), the walk's its
// thread's: other work on the machine does not count, spinning on a lock
// does.
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/rcu_engine.h"
#include "engines/umap_utl.h"

namespace {

const uint32_t kKeys = 1024;
const uint32_t kValue = 16;

double cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double wall_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

long rss_kib(void)
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

umap_header *make(uint32_t type, uint32_t max_elem)
{
    umap_def d = {type, 4, kValue, max_elem, 0};
    return UMAP_Create(&d, "bench");
}

// ---- walk ----

// The calling thread's CPU time: a walk is one thread's work, and the
// process's time would count the timer thread's steps with it.
double thread_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// CPU ns per key of one full walk of m, which holds n keys.
double walk_once(umap_header *m, uint32_t n)
{
    double t0 = thread_ns();
    uint32_t seen = 0, cur, next;
    const void *key = nullptr;
    while (UMAP_GetNextKey(m, key, &next) == 0) {
        cur = next;
        key = &cur;
        seen++;
    }
    double t = thread_ns() - t0;
    if (seen != n)
        fprintf(stderr, "walk: %u keys seen of %u\n", seen, n);
    return t / n;
}

// Each map is walked again and again, a key deleted and put back before
// each walk (untimed), so that every walk starts after a change, as a walk
// of a map in use does. At 1k keys a walk is a fraction of a millisecond:
// repeated until a million steps are timed, and at least 64 times; the
// median walk is given, with the ratio of its cost per key to that of the
// 1k map.
void bench_walk(uint32_t max_keys)
{
    printf("walk: CPU ns per key of a full get_next_key walk (median of the walks; thread CPU time)\n");
    for (uint32_t type : {UMAP_TYPE_HASH, UMAP_TYPE_PERCPU_HASH}) {
        double first = 0;
        for (uint32_t n = 1024; n <= max_keys; n *= 4) {
            umap_header *m = make(type, n);
            uint8_t v[kValue] = {};
            for (uint32_t k = 0; k < n; k++) {
                uint32_t key = k * 2654435761u;
                UMAP_UpdateElem(m, &key, v, 0);
            }
            uint32_t reps = n >= (1u << 20) / 64 ? 64 : (1u << 20) / n;
            std::vector<double> got;
            for (uint32_t r = 0; r < reps; r++) {
                uint32_t key = (r % n) * 2654435761u;
                UMAP_DeleteElem(m, &key);
                UMAP_UpdateElem(m, &key, v, 0);
                got.push_back(walk_once(m, n));
            }
            std::sort(got.begin(), got.end());
            double med = got[got.size() / 2];
            if (n == 1024)
                first = med;
            printf("  %-12s %6u keys: %8.1f ns/key (%4u walks, min %.1f, max %.1f): %.2fx the 1k map\n",
                   UMAP_GetTypeName(type), n, med, reps, got.front(), got.back(), med / first);
            UMAP_Close(m);
            RcuEngine_Sync();
        }
    }
}

// ---- ops ----

// Thread CPU ns per call of op over the n keys in a scattered order, `rounds`
// times over.
template <class F>
double per_call(uint32_t n, uint32_t rounds, F op)
{
    double t0 = thread_ns();
    for (uint32_t r = 0; r < rounds; r++)
        for (uint32_t i = 0; i < n; i++)
            op(((i * 40503u) & (n - 1)) * 2654435761u);
    return (thread_ns() - t0) / ((double)n * rounds);
}

void bench_ops(void)
{
    printf("ops: CPU ns per call, one thread (4-byte keys, %u-byte values; thread CPU time)\n", kValue);
    for (uint32_t type : {UMAP_TYPE_HASH, UMAP_TYPE_PERCPU_HASH}) {
        for (uint32_t n : {1024u, 65536u}) {
            umap_header *m = make(type, n);
            uint8_t v[kValue] = {};
            for (uint32_t k = 0; k < n; k++) {
                uint32_t key = k * 2654435761u;
                UMAP_UpdateElem(m, &key, v, 0);
            }
            uint32_t rounds = (1u << 21) / n;
            volatile uintptr_t sink = 0;
            double look = per_call(n, rounds, [&](uint32_t key) { sink = sink + (uintptr_t)UMAP_LookupElem(m, &key); });
            double repl = per_call(n, rounds, [&](uint32_t key) { UMAP_UpdateElem(m, &key, v, UMAP_EXIST); });
            double churn = per_call(n, rounds / 128 + 1, [&](uint32_t key) {
                UMAP_DeleteElem(m, &key);
                UMAP_UpdateElem(m, &key, v, UMAP_NOEXIST);
            });
            printf("  %-12s %6u keys: lookup %6.1f ns, replacement %6.1f ns, delete and insert %7.1f ns\n",
                   UMAP_GetTypeName(type), n, look, repl, churn);
            UMAP_Close(m);
            RcuEngine_Sync();
        }
    }
}

// ---- update ----

struct baseline {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::array<uint8_t, kValue>> map;
};

// CPU ns per update of `threads` threads doing `per` updates each.
template <class F>
double timed(int threads, uint64_t per, F update)
{
    std::vector<std::thread> ts;
    double t0 = cpu_ns();
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            uint8_t v[kValue] = {};
            for (uint64_t i = 0; i < per; i++) {
                uint32_t key = (uint32_t)((i * 7 + (uint64_t)t * 131) % kKeys);
                memcpy(v, &i, sizeof(i));
                update(key, v);
            }
        });
    for (auto &t : ts)
        t.join();
    return (cpu_ns() - t0) / ((double)threads * per);
}

// The kernel's hash map updated from BPF: an XDP program whose loop updates
// key i % 1024 for i below `loops`, run `repeat` times; ns per update from
// the run's own duration, or a negative number when bpf(2) is not there.
long sys_bpf(int cmd, union bpf_attr *attr)
{
    return syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

struct kernel_prog {
    int map_fd = -1, prog_fd = -1;
};

kernel_prog kernel_load(uint32_t loops)
{
    kernel_prog k;
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_type = BPF_MAP_TYPE_HASH;
    a.key_size = 4;
    a.value_size = kValue;
    a.max_entries = kKeys;
    k.map_fd = (int)sys_bpf(BPF_MAP_CREATE, &a);
    if (k.map_fd < 0)
        return k;
    auto I = [](uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
        struct bpf_insn i = {};
        i.code = code;
        i.dst_reg = dst;
        i.src_reg = src;
        i.off = off;
        i.imm = imm;
        return i;
    };
    std::vector<struct bpf_insn> p = {
        I(BPF_ALU64 | BPF_MOV | BPF_K, 6, 0, 0, 0),                 // r6 = i
        // loop:
        I(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0),
        I(BPF_ALU64 | BPF_AND | BPF_K, 1, 0, 0, kKeys - 1),
        I(BPF_STX | BPF_MEM | BPF_W, 10, 1, -4, 0),                 // key
        I(BPF_STX | BPF_MEM | BPF_DW, 10, 6, -24, 0),               // value
        I(BPF_STX | BPF_MEM | BPF_DW, 10, 6, -16, 0),
        I(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, k.map_fd),
        I(0, 0, 0, 0, 0),
        I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
        I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
        I(BPF_ALU64 | BPF_MOV | BPF_X, 3, 10, 0, 0),
        I(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -24),
        I(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0),
        I(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_update_elem),
        I(BPF_ALU64 | BPF_ADD | BPF_K, 6, 0, 0, 1),
        I(BPF_JMP | BPF_JLT | BPF_K, 6, 0, -15, (int32_t)loops),    // to loop
        I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS),
        I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    static char log[65536];
    memset(&a, 0, sizeof a);
    a.prog_type = BPF_PROG_TYPE_XDP;
    a.insns = (uint64_t)(uintptr_t)p.data();
    a.insn_cnt = (uint32_t)p.size();
    a.license = (uint64_t)(uintptr_t) "GPL";
    k.prog_fd = (int)sys_bpf(BPF_PROG_LOAD, &a);
    if (k.prog_fd < 0) {  // again for the verifier's words (its trace of the loop is long)
        a.log_buf = (uint64_t)(uintptr_t)log;
        a.log_size = sizeof log;
        a.log_level = 1;
        (void)sys_bpf(BPF_PROG_LOAD, &a);
    }
    if (k.prog_fd < 0) {
        size_t len = strlen(log);
        fprintf(stderr, "kernel: the program was refused (errno %d): %s\n", errno, len > 600 ? log + len - 600 : log);
    }
    return k;
}

// ns per update inside the kernel (its own timing of the runs).
double kernel_run(const kernel_prog &k, uint32_t loops, uint32_t repeat)
{
    uint8_t packet[64] = {};
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (uint32_t)k.prog_fd;
    a.test.data_in = (uint64_t)(uintptr_t)packet;
    a.test.data_size_in = sizeof packet;
    a.test.repeat = repeat;
    if (sys_bpf(BPF_PROG_TEST_RUN, &a) != 0)
        return -1;
    return (double)a.test.duration / loops;
}

void bench_update(uint64_t per)
{
    printf("update: replacement of %u keys (4-byte key, %u-byte value), CPU ns per update\n", kKeys, kValue);
    const uint32_t loops = 1000;
    kernel_prog kp = kernel_load(loops);
    for (int threads : {1, 8}) {
        umap_header *m = make(UMAP_TYPE_HASH, kKeys);
        uint8_t v[kValue] = {};
        for (uint32_t k = 0; k < kKeys; k++)
            UMAP_UpdateElem(m, &k, v, 0);
        baseline b;
        for (uint32_t k = 0; k < kKeys; k++)
            b.map[k] = {};
        // Warmed up first, for two seconds (twenty ticks of the RCU
        // engine): replaced elements come back to the map a tick and a
        // grace period or two after their removal, and until then updates
        // take new memory (as much as that time's updates need); what is
        // measured is the steady load.
        auto umap_update = [&](uint32_t key, const uint8_t *val) { UMAP_UpdateElem(m, &key, val, 0); };
        for (double end = wall_ns() + 2e9; wall_ns() < end;)
            timed(threads, 100000, umap_update);
        long rss0 = rss_kib();
        double w0 = wall_ns();
        double ours = timed(threads, per / threads, umap_update);
        double ours_wall = (wall_ns() - w0) / per;
        w0 = wall_ns();
        double base = timed(threads, per / threads, [&](uint32_t key, const uint8_t *val) {
            std::unique_lock<std::shared_mutex> g(b.lock);
            memcpy(b.map[key].data(), val, kValue);
        });
        double base_wall = (wall_ns() - w0) / per;
        printf("  %d thread%s: umap hash %7.1f ns (wall %6.1f), unordered_map+shared_mutex %7.1f ns (wall %6.1f): %.2fx",
               threads, threads > 1 ? "s" : " ", ours, ours_wall, base, base_wall, ours / base);
        if (kp.prog_fd >= 0) {
            std::vector<double> got(threads);
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] { got[t] = kernel_run(kp, loops, 200); });
            for (auto &t : ts)
                t.join();
            double sum = 0;
            for (double g : got)
                sum += g;
            double kern = sum / threads;  // per update, each thread's own time in the kernel
            if (kern > 0)
                printf(", kernel hash from BPF %6.1f ns: %.2fx", kern, ours / kern);
        }
        printf("; resident %ld KiB, then %ld KiB\n", rss0, rss_kib());
        UMAP_Close(m);
        RcuEngine_Sync();
    }
    if (kp.prog_fd < 0)
        printf("  kernel: not measured (bpf(2) refused: not root, or no BPF here)\n");
    if (kp.prog_fd >= 0)
        close(kp.prog_fd);
    if (kp.map_fd >= 0)
        close(kp.map_fd);
}

// What a removal costs in memory until its element comes back: resident
// bytes held beyond the map's own per update per second (held / rate, in
// byte-seconds: the element's size times how long it is held), from the
// resident size at the end and the highest wall-clock rate of a step (the
// one that set it). Then the load stops:
// resident size after every tick for a second (it must not grow).
void bench_memory(uint64_t total)
{
    printf("memory: resident KiB under a steady replacement load (8 threads)\n");
    umap_header *m = make(UMAP_TYPE_HASH, kKeys);
    uint8_t v[kValue] = {};
    for (uint32_t k = 0; k < kKeys; k++)
        UMAP_UpdateElem(m, &k, v, 0);
    long start = rss_kib();
    printf("  start: %ld KiB\n", start);
    const uint64_t step = 1000000;
    double rate = 0;  // the highest
    for (uint64_t done = step; done <= total; done += step) {
        double w0 = wall_ns();
        double ns = timed(8, step / 8, [&](uint32_t key, const uint8_t *val) { UMAP_UpdateElem(m, &key, val, 0); });
        double r = step / ((wall_ns() - w0) / 1e9);
        rate = std::max(rate, r);
        printf("  after %3llu M updates: %ld KiB (%.1f CPU ns per update, %.1f M updates/s)\n",
               (unsigned long long)(done / 1000000), rss_kib(), ns, r / 1e6);
    }
    long held = rss_kib() - start;
    printf("  held: %ld KiB, at most %.1f M updates/s: %.2f bytes per update per second\n", held, rate / 1e6,
           held * 1024.0 / rate);
    for (int tick = 1; tick <= 10; tick++) {
        usleep(100000);
        printf("  %4d ms after the load: %ld KiB\n", tick * 100, rss_kib());
    }
    UMAP_Close(m);
    RcuEngine_Sync();
}

}  // namespace

int main(int argc, char **argv)
{
    // umap_bench [max walk keys [walk|ops|update|memory]]
    uint32_t max_walk = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 0) : 65536;
    const char *only = argc > 2 ? argv[2] : "";
    if (!*only || !strcmp(only, "walk"))
        bench_walk(max_walk);
    if (!*only || !strcmp(only, "ops"))
        bench_ops();
    if (!*only || !strcmp(only, "update"))
        bench_update(8000000);
    if (!*only || !strcmp(only, "memory"))
        bench_memory(40000000);
    return 0;
}
