#include "base/thread_named.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// Holds the bodies of the test threads until it is opened.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    std::vector<std::string> sys_names; // what each body saw as its own name
    std::vector<std::string> events;    // listener events and body runs, in order

    void wait_open()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
    void log(const std::string &s)
    {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(s);
    }
};

gate *g_gate;

struct body_ud {
    gate *g;
    int tag;
    uint8_t pad[THREAD_UD_SIZE - sizeof(gate *) - sizeof(int)];
};

void body(void *ud)
{
    body_ud b;
    memcpy(&b, ud, sizeof(b));
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    {
        std::lock_guard<std::mutex> lk(b.g->m);
        b.g->sys_names.push_back(name);
        b.g->events.push_back("body " + std::to_string(b.tag));
    }
    b.g->wait_open();
}

os_thread_t start(const char *name, gate *g, int tag)
{
    body_ud b = {};
    b.g = g;
    b.tag = tag;
    return ThreadNamed_Create(name, nullptr, body, &b);
}

// Waits, with a generous limit, until no running thread has the name.
bool gone(const char *name)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    thread_info info;
    while (ThreadNamed_GetByName(name, &info) == 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> all_names()
{
    std::vector<std::string> v;
    thread_info info;
    ThreadNamed_InitInfo(&info);
    while (ThreadNamed_GetNext(&info))
        v.push_back(info.name);
    return v;
}

void listen(uint32_t event, const thread_info *info)
{
    body_ud b;
    memcpy(&b, info->ud, sizeof(b));
    if (b.g == g_gate)
        g_gate->log((event == THREAD_EVENT_START ? "start " : "stop ") + std::string(info->name));
}

} // namespace

TEST(ThreadNamed, CreateQueryAndEnd)
{
    gate g;
    g_gate = &g;
    thread_listener l = {};
    l.fn = listen;
    ASSERT_EQ(ThreadNamed_RegListener(&l), 0);
    EXPECT_EQ(ThreadNamed_RegListener(&l), -3); // not linked twice

    const char *names[] = {"tn-delta", "tn-alpha", "tn-charlie", "tn-bravo"};
    std::vector<os_thread_t> handles;
    for (int i = 0; i < 4; i++) {
        os_thread_t h = start(names[i], &g, i);
        ASSERT_NE(h, 0u) << names[i];
        handles.push_back(h);
    }

    // A running name cannot be taken again.
    ErrCode_Clear();
    EXPECT_EQ(start("tn-charlie", &g, 9), 0u);
    EXPECT_EQ(ErrCode_GetCode(), -3);
    EXPECT_STREQ(ErrCode_GetFileName(), "thread_named");

    EXPECT_EQ(all_names(), (std::vector<std::string>{"tn-alpha", "tn-bravo", "tn-charlie", "tn-delta"}));

    thread_info info;
    ASSERT_EQ(ThreadNamed_GetByName("tn-bravo", &info), 0);
    EXPECT_STREQ(info.name, "tn-bravo");
    EXPECT_EQ(info.handle, handles[3]);
    EXPECT_EQ(info.fn, body);
    body_ud seen;
    memcpy(&seen, info.ud, sizeof(seen));
    EXPECT_EQ(seen.g, &g);
    EXPECT_EQ(seen.tag, 3);
    for (const char *miss : {"tn-b", "tn-bravo2", "tn-zulu", "", "a"})
        EXPECT_EQ(ThreadNamed_GetByName(miss, &info), -20) << miss;

    ThreadNamed_InitInfo(&info);
    ASSERT_EQ(ThreadNamed_GetByHandle(handles[1], &info), 0);
    EXPECT_STREQ(info.name, "tn-alpha");
    EXPECT_EQ(ThreadNamed_GetByHandle(0, &info), -20);

    // The bodies run on their threads, named by the system too.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        {
            std::lock_guard<std::mutex> lk(g.m);
            if (g.sys_names.size() == 4)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g.release();
    for (const char *n : names)
        EXPECT_TRUE(gone(n)) << n;
    EXPECT_TRUE(all_names().empty());
    ThreadNamed_UnregListener(&l);

    {
        std::lock_guard<std::mutex> lk(g.m);
        std::vector<std::string> sys = g.sys_names;
        std::sort(sys.begin(), sys.end());
        EXPECT_EQ(sys, (std::vector<std::string>{"tn-alpha", "tn-bravo", "tn-charlie", "tn-delta"}));
        // For each thread: start before its body, stop after it.
        for (int i = 0; i < 4; i++) {
            auto at = [&](const std::string &s) {
                return std::find(g.events.begin(), g.events.end(), s) - g.events.begin();
            };
            long s = at(std::string("start ") + names[i]);
            long b = at("body " + std::to_string(i));
            long e = at(std::string("stop ") + names[i]);
            EXPECT_LT(s, b) << names[i];
            EXPECT_LT(b, e) << names[i];
            EXPECT_LT(e, (long)g.events.size()) << names[i];
        }
        EXPECT_EQ(g.events.size(), 12u);
    }

    // The names are free again.
    gate g2;
    g2.release();
    EXPECT_NE(start("tn-alpha", &g2, 0), 0u);
    EXPECT_TRUE(gone("tn-alpha"));
    g_gate = nullptr;
}

TEST(ThreadNamed, LongNameIsCut)
{
    gate g;
    const char *longname = "tn-0123456789abcdefghijklmnopqrstuvwxyz"; // 39 characters
    ASSERT_NE(start(longname, &g, 0), 0u);
    thread_info info;
    EXPECT_EQ(ThreadNamed_GetByName(longname, &info), -20);
    ASSERT_EQ(ThreadNamed_GetByName(std::string(longname, 31).c_str(), &info), 0);
    EXPECT_EQ(strlen(info.name), 31u);
    // The same first 31 characters are the same name.
    EXPECT_EQ(start("tn-0123456789abcdefghijklmnopqr-other", &g, 1), 0u);
    g.release();
    EXPECT_TRUE(gone(info.name));
}

// A listener may call the registry from its callback; one that unregisters
// itself there is not called again.
namespace {
thread_listener g_once;
int g_once_calls;
std::string g_once_found;
void listen_once(uint32_t event, const thread_info *info)
{
    g_once_calls++;
    thread_info again;
    if (ThreadNamed_GetByName(info->name, &again) == 0)
        g_once_found = again.name;
    ThreadNamed_UnregListener(&g_once);
}
} // namespace

TEST(ThreadNamed, ListenerCallsTheRegistry)
{
    gate g;
    g.release();
    // as new in every round of the process
    g_once = {};
    g_once_calls = 0;
    g_once_found.clear();
    g_once.fn = listen_once;
    ASSERT_EQ(ThreadNamed_RegListener(&g_once), 0);
    ASSERT_NE(start("tn-listened", &g, 0), 0u);
    EXPECT_TRUE(gone("tn-listened"));
    EXPECT_EQ(g_once_calls, 1);
    EXPECT_EQ(g_once_found, "tn-listened");
    EXPECT_EQ(g_once.links.owner, nullptr);
}

namespace {

// Three listeners; on its start event for the thread "tn-walk" each removes
// the listeners in its mask. Every call is logged as "s<i>" or "t<i>" (stop).
thread_listener g_walk[3];
unsigned g_walk_removes[3];
std::vector<std::string> g_walk_log;
std::mutex g_walk_m;

template <int I> void walk_listener(uint32_t event, const thread_info *info)
{
    if (strcmp(info->name, "tn-walk") != 0)
        return;
    {
        std::lock_guard<std::mutex> lk(g_walk_m);
        g_walk_log.push_back((event == THREAD_EVENT_START ? "s" : "t") + std::to_string(I));
    }
    if (event != THREAD_EVENT_START)
        return;
    for (int k = 0; k < 3; k++)
        if (g_walk_removes[I] & (1u << k))
            ThreadNamed_UnregListener(&g_walk[k]);
}

} // namespace

// A listener may remove itself or any other listener from its callback: the
// walk neither calls a removed listener nor loses its way.
TEST(ThreadNamed, ListenersRemovedDuringTheWalk)
{
    const struct {
        unsigned removes[3];
        std::vector<std::string> log;
    } cases[] = {
        {{0x2, 0, 0}, {"s0", "s2", "t0", "t2"}},             // the next one
        {{0x6, 0, 0}, {"s0", "t0"}},                         // all that follow
        {{0, 0x3, 0}, {"s0", "s1", "s2", "t2"}},             // one passed, itself
        {{0, 0, 0x1}, {"s0", "s1", "s2", "t1", "t2"}},       // the first one
        {{0x7, 0, 0}, {"s0"}},                               // everyone
        {{0x2, 0x4, 0}, {"s0", "s2", "t0", "t2"}},           // the remover removed
    };
    thread_listener_fn fns[3] = {walk_listener<0>, walk_listener<1>, walk_listener<2>};
    gate g;
    g.release();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.log));
        g_walk_log.clear();
        for (int i = 0; i < 3; i++) {
            g_walk[i] = {};
            g_walk[i].fn = fns[i];
            g_walk_removes[i] = c.removes[i];
            ASSERT_EQ(ThreadNamed_RegListener(&g_walk[i]), 0);
        }
        ASSERT_NE(start("tn-walk", &g, 0), 0u);
        ASSERT_TRUE(gone("tn-walk"));
        for (int i = 0; i < 3; i++)
            ThreadNamed_UnregListener(&g_walk[i]);
        std::lock_guard<std::mutex> lk(g_walk_m);
        EXPECT_EQ(g_walk_log, c.log);
    }
}

namespace {

std::atomic<bool> g_inner_ran;
std::atomic<int> g_outer_saw;

void inner_body(void *)
{
    g_inner_ran = true;
}

// On the start of "tn-outer": starts "tn-inner" and waits, at most five
// seconds, until its body has run, which needs the registry on that thread.
void outer_listener(uint32_t event, const thread_info *info)
{
    if (event != THREAD_EVENT_START || strcmp(info->name, "tn-outer") != 0)
        return;
    if (!ThreadNamed_Create("tn-inner", nullptr, inner_body, nullptr)) {
        g_outer_saw = -1;
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_inner_ran && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_outer_saw = g_inner_ran ? 1 : 0;
}

} // namespace

// Listeners run without the registry's mutex: one may wait for another
// thread that needs the registry (here a thread it started, whose own start
// is announced to the listeners).
TEST(ThreadNamed, ListenerWaitsForAThreadThatNeedsTheRegistry)
{
    thread_listener l = {};
    l.fn = outer_listener;
    g_inner_ran = false;
    g_outer_saw = -2;
    ASSERT_EQ(ThreadNamed_RegListener(&l), 0);
    gate g;
    g.release();
    ASSERT_NE(start("tn-outer", &g, 0), 0u);
    EXPECT_TRUE(gone("tn-outer"));
    EXPECT_TRUE(gone("tn-inner"));
    ThreadNamed_UnregListener(&l);
    EXPECT_EQ(g_outer_saw, 1) << "the started thread could not run while the listener waited";
}

namespace {

std::atomic<int> g_slow_state; // 1 in the call, 2 released
std::atomic<int> g_slow_calls;

void slow_listener(uint32_t event, const thread_info *info)
{
    if (strcmp(info->name, "tn-slow") != 0)
        return;
    g_slow_calls++;
    g_slow_state = 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_slow_state != 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

// Removal from another thread returns only once a call in progress is over,
// so the owner may free the listener then; it is not called again.
TEST(ThreadNamed, RemovalWaitsForACallInProgress)
{
    thread_listener l = {};
    l.fn = slow_listener;
    g_slow_state = 0;
    g_slow_calls = 0;
    ASSERT_EQ(ThreadNamed_RegListener(&l), 0);
    gate g;
    g.release();
    ASSERT_NE(start("tn-slow", &g, 0), 0u);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_slow_state != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_slow_state, 1);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        ThreadNamed_UnregListener(&l);
        removed = true;
    });
    // The remover cannot be seen waiting, so the pause only gives it time to
    // get there: a removal that returns during the call fails the check when
    // the remover got there within the pause, and goes unseen otherwise; a
    // slow machine never makes the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed) << "removal returned while the listener was being called";
    g_slow_state = 2;
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(gone("tn-slow"));
    EXPECT_EQ(g_slow_calls, 1) << "called again after its removal";
}

TEST(ThreadNamed, BadArgumentsAndNoMemory)
{
    ErrCode_Clear();
    EXPECT_EQ(ThreadNamed_Create(nullptr, nullptr, body, nullptr), 0u);
    EXPECT_EQ(ErrCode_GetCode(), -11);
    EXPECT_EQ(ThreadNamed_Create("tn-nobody", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ThreadNamed_RegListener(nullptr), -11);
    EXPECT_EQ(ThreadNamed_GetNext(nullptr), nullptr);
#ifdef ZAV_TEST_HOOKS
    MEM_TestFailAfter(0);
    EXPECT_EQ(ThreadNamed_Create("tn-nomem", nullptr, body, nullptr), 0u);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(ErrCode_GetCode(), -10);
    thread_info info;
    EXPECT_EQ(ThreadNamed_GetByName("tn-nomem", &info), -20);
#endif
    EXPECT_EQ(OS_ThreadSelf(), (os_thread_t)pthread_self());
}
