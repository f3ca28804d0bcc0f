#include "engines/percpu_value.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// The first CPU the process may run on, or -1.
int first_allowed_cpu()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            return c;
    return -1;
}

bool pin_self(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0 && sched_getcpu() == cpu;
}

}  // namespace

TEST(PercpuValue, CopiesAreMadeZeroedOnceAndFreedByFini)
{
    percpu_value v;
    memset(&v, 0xA5, sizeof(v));
    EXPECT_EQ(PERCPU_VALUE_Init(&v, 24), 0);
    EXPECT_EQ(v.size, 24u);
    for (void *s : v.slots)
        ASSERT_EQ(s, nullptr);

    uint8_t *p = (uint8_t *)PERCPU_VALUE_Get(&v);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(p[i], 0) << i;
    memset(p, 0x5A, 24);
    int filled = 0;
    for (void *s : v.slots)
        filled += s != nullptr;
    EXPECT_EQ(filled, 1);

    // The same thread, probably on the same CPU: where it still is, the copy
    // is the one made before.
    int cpu = first_allowed_cpu();
    std::thread t([&] {
        if (cpu >= 0 && pin_self(cpu)) {
            void *a = PERCPU_VALUE_Get(&v);
            EXPECT_EQ(PERCPU_VALUE_Get(&v), a);
            EXPECT_EQ(v.slots[cpu], a);
        }
    });
    t.join();

    PERCPU_VALUE_Fini(&v);
    EXPECT_EQ(v.size, 0u);
    for (void *s : v.slots)
        ASSERT_EQ(s, nullptr);
}

#ifdef ZAV_TEST_HOOKS
TEST(PercpuValue, NoMemoryGivesEmptyAndLeavesTheSlotEmpty)
{
    percpu_value v;
    PERCPU_VALUE_Init(&v, 8);
    MEM_TestFailAfter(0);
    void *p = PERCPU_VALUE_Get(&v);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(p, nullptr);
    for (void *s : v.slots)
        ASSERT_EQ(s, nullptr);
    EXPECT_NE(PERCPU_VALUE_Get(&v), nullptr) << "a later access makes the copy";
    PERCPU_VALUE_Fini(&v);
}
#endif

// Threads pinned to one CPU race for its first copy: all get the winner's,
// and the losers' blocks are freed (the leak checker of the native build
// sees any that are not).
TEST(PercpuValue, FirstAccessRaceHasOneWinner)
{
    int cpu = first_allowed_cpu();
    if (cpu < 0)
        GTEST_SKIP() << "no CPU in the affinity mask";
    for (int round = 0; round < 20; round++) {
        percpu_value v;
        PERCPU_VALUE_Init(&v, 64);
        const int n = 4;
        std::atomic<int> ready{0};
        std::atomic<bool> pinned_all{true};
        void *got[n] = {};
        std::vector<std::thread> ts;
        for (int i = 0; i < n; i++)
            ts.emplace_back([&, i] {
                if (!pin_self(cpu))
                    pinned_all = false;
                ready++;
                while (ready.load() < n)
                    std::this_thread::yield();
                got[i] = PERCPU_VALUE_Get(&v);
            });
        for (auto &t : ts)
            t.join();
        if (!pinned_all)
            GTEST_SKIP() << "threads cannot be pinned to CPU " << cpu << " here";
        for (int i = 0; i < n; i++)
            EXPECT_EQ(got[i], v.slots[cpu]) << "round " << round << " thread " << i;
        PERCPU_VALUE_Fini(&v);
    }
}
