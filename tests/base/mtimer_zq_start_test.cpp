// The first start of the timer service while a thread listener adds a timer:
// a process of its own, since the service starts once per process.
#include "base/mtimer_zq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "base/thread_named.h"
#include "tests/support/zt.h"

namespace {

std::atomic<int> g_in_listener; // 1 while the listener waits for the go
std::atomic<bool> g_go;
std::atomic<bool> g_listener_done;
std::atomic<int> g_listener_rc{1};
vclock_timer g_from_listener;

void no_fire(vclock_timer *, void *) {}

bool wait_for(const std::atomic<bool> &flag, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

// On the start of "tm-listened": once another thread has begun the service's
// first start, adds a timer of its own (the listener's thread waits for that
// start to be over).
void listener(uint32_t event, const thread_info *info)
{
    if (event != THREAD_EVENT_START || strcmp(info->name, "tm-listened") != 0)
        return;
    g_in_listener = 1;
    if (wait_for(g_go, 5)) {
        // Give the starter time to reach the registry. Nothing the service
        // shows tells when its start is under way, so this only makes the
        // overlap likely: when the starter is slower than the pause the test
        // passes without it (the add then waits for a finished start), and it
        // never fails because of the pause. A hang with the overlap is what
        // it catches.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_listener_rc = MTimer_Add(&g_from_listener, 1000, 0, no_fire, nullptr);
    }
    g_listener_done = true;
}

void body(void *) {}

} // namespace

TEST(MTimerStart, ListenerAddsWhileAnotherThreadStartsTheService)
{
    ZT_NEED_FIRST_TEST("the timer service starts once per process");
    thread_listener l = {};
    l.fn = listener;
    ASSERT_EQ(ThreadNamed_RegListener(&l), 0);
    ASSERT_NE(ThreadNamed_Create("tm-listened", nullptr, body, nullptr), 0u);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_in_listener && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_in_listener, 1);

    static vclock_timer from_starter;
    static std::atomic<bool> starter_done;
    static std::atomic<int> starter_rc{1};
    std::thread starter([] {
        starter_rc = MTimer_Add(&from_starter, 1000, 0, no_fire, nullptr);
        starter_done = true;
    });
    g_go = true;
    if (!wait_for(starter_done, 10) || !wait_for(g_listener_done, 10)) {
        // both threads are stuck for good: nothing can be cleaned up
        fprintf(stderr, "the service's start and the listener's add wait for each other\n");
        fflush(nullptr);
        _exit(1);
    }
    starter.join();
    EXPECT_EQ(starter_rc, 0);
    EXPECT_EQ(g_listener_rc, 0);
    EXPECT_TRUE(MTimer_IsRunning(&from_starter));
    EXPECT_TRUE(MTimer_IsRunning(&g_from_listener));
    EXPECT_EQ(MTimer_Del(&from_starter), 0);
    EXPECT_EQ(MTimer_Del(&g_from_listener), 0);
    ThreadNamed_UnregListener(&l);
}
