#include "base/rcu_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A release record: its head and the order in which the callbacks ran.
struct rel {
    rcu_head head;
    int id;
};
std::vector<int> g_ran;

void note(rcu_head *h)
{
    g_ran.push_back(reinterpret_cast<rel *>(h)->id);
}

std::atomic_ref<int32_t> readers(rcu_state &st, uint32_t e)
{
    return std::atomic_ref<int32_t>(st.readers[e]);
}

} // namespace

TEST(Rcu, ReleaseRunsAtSecondStep)
{
    rcu_state st;
    RCU_Init(&st);
    EXPECT_EQ(st.current, 0u);
    EXPECT_EQ(st.generation, 0u);
    g_ran.clear();
    rel a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
    RCU_Call(&st, &a.head, note);
    RCU_Call(&st, &b.head, note);
    EXPECT_EQ(st.lists[0], &b.head);
    RCU_Step(&st);
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(st.current, 1u);
    EXPECT_EQ(st.generation, 1u);
    RCU_Call(&st, &c.head, note); // epoch 1
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{2, 1})); // newest first
    EXPECT_EQ(st.lists[0], nullptr);
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(st.generation, 3u);
    EXPECT_EQ(st.spin, 0u);
}

TEST(Rcu, ReaderHoldsItsEpoch)
{
    rcu_state st;
    RCU_Init(&st);
    g_ran.clear();
    rel a = {{}, 1};
    readers(st, 0)++; // a reader entered epoch 0
    RCU_Call(&st, &a.head, note);
    for (int i = 0; i < 50; i++)
        RCU_Step(&st);
    EXPECT_TRUE(g_ran.empty());
    // The first step switched to epoch 1; no switch back while the reader
    // stays.
    EXPECT_EQ(st.generation, 1u);
    EXPECT_EQ(st.current, 1u);
    readers(st, 0)--;
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1}));

    // A reader of the current epoch does not hold the previous one.
    rel b = {{}, 2};
    RCU_Call(&st, &b.head, note); // epoch 0 is current again
    readers(st, 0)++;
    RCU_Step(&st); // ends epoch 1: no readers there
    EXPECT_EQ(st.current, 1u);
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1}));
    readers(st, 0)--;
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
}

// A callback that queues a release: it lands in the epoch that is current
// during the drain, not in the list being drained, and runs at the next step.
TEST(Rcu, CallbackQueuesAnother)
{
    static rcu_state st;
    RCU_Init(&st);
    g_ran.clear();
    static rel later = {{}, 9};
    rel first = {{}, 1};
    RCU_Call(&st, &first.head, [](rcu_head *h) {
        note(h);
        RCU_Call(&st, &later.head, note);
    });
    RCU_Step(&st);
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1}));
    EXPECT_EQ(st.lists[1], &later.head);
    RCU_Step(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 9}));
}

TEST(Rcu, SyncAndBarrier)
{
    rcu_state st;
    RCU_Init(&st);
    g_ran.clear();
    rel a = {{}, 1}, b = {{}, 2};
    RCU_Call(&st, &a.head, note);
    RCU_Sync(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1}));
    EXPECT_EQ(st.generation, 2u);
    RCU_Call(&st, &b.head, note);
    RCU_Sync2(&st);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(st.generation, 4u);

    // No readers: the barrier returns at once and runs nothing.
    rel c = {{}, 3};
    RCU_Call(&st, &c.head, note);
    RCU_Barrier(&st);
    EXPECT_EQ(st.generation, 4u);
    EXPECT_EQ(g_ran.size(), 2u);

    // A reader of the current epoch leaves once the barrier has switched
    // the epoch once; the barrier then returns.
    readers(st, 0)++;
    std::thread leaver([&] {
        while (std::atomic_ref<uint32_t>(st.generation).load() < 5)
            std::this_thread::yield();
        readers(st, 0)--;
    });
    RCU_Barrier(&st);
    leaver.join();
    EXPECT_GE(st.generation, 5u);
    EXPECT_EQ(readers(st, 0).load(), 0);

    // A reader that leaves later: sync waits for it.
    rel d = {{}, 4};
    RCU_Call(&st, &d.head, note);
    uint32_t cur = st.current;
    readers(st, cur)++;
    std::atomic<bool> left{false};
    std::thread late([&] {
        // Sync can make at most one switch while the reader stays: once it
        // has made it, it cannot return before the reader leaves.
        while (std::atomic_ref<uint32_t>(st.current).load() == cur)
            std::this_thread::yield();
        left = true;
        readers(st, cur)--;
    });
    RCU_Sync(&st);
    EXPECT_TRUE(left.load());
    late.join();
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 3, 4}));
}
