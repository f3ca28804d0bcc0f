#include "base/mtimer_zq.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/errcode_utl.h"
#include "base/thread_named.h"

using namespace std::chrono;
using std::chrono::milliseconds;

TEST(Timerfd, CreateArmsAndReads)
{
    uint32_t vs = 99, vns = 99, is = 99, ins = 99;
    int fd = TIMERFD_Create(250, TIMERFD_FLAG_NONBLOCK);
    ASSERT_GE(fd, 0);
    TIMERFD_GetTime(fd, &vs, &vns, &is, &ins);
    EXPECT_EQ(is, 0u);
    EXPECT_EQ(ins, 250000000u);
    EXPECT_EQ(vs, 0u);
    EXPECT_LE(vns, 250000000u);
    EXPECT_GT(vns, 0u);
    uint64_t n;
    EXPECT_EQ(read(fd, &n, sizeof(n)), -1); // not expired yet, and non-blocking
    EXPECT_EQ(errno, EAGAIN);
    TIMERFD_Close(fd);

    fd = TIMERFD_CreateExt(2500, 1200, 0);
    ASSERT_GE(fd, 0);
    TIMERFD_GetTime(fd, &vs, &vns, &is, &ins);
    EXPECT_EQ(is, 1u);
    EXPECT_EQ(ins, 200000000u);
    EXPECT_LE(vs, 2u);
    EXPECT_GE(vs, 1u); // generous: a second and a half to spare
    TIMERFD_Close(fd);

    // A descriptor that cannot be read stores nothing.
    vs = 7;
    TIMERFD_GetTime(-1, &vs, &vns, &is, &ins);
    EXPECT_EQ(vs, 7u);
}

namespace {

// What the callbacks of one test saw, guarded for the test thread.
struct fires {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    int stop_after = 0; // a periodic timer deletes itself on this fire
    std::string thread;
    steady_clock::time_point first;

    bool wait_for(int n, milliseconds limit)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return count >= n; });
    }
    int seen()
    {
        std::lock_guard<std::mutex> lk(m);
        return count;
    }
};

struct alignas(VCLOCK_UD_SIZE) fires_ud {
    fires *f;
};

void on_fire(vclock_timer *t, void *ud)
{
    fires_ud u;
    memcpy(&u, ud, sizeof(u));
    thread_info info;
    bool named = ThreadNamed_GetByHandle(OS_ThreadSelf(), &info) == 0;
    std::lock_guard<std::mutex> lk(u.f->m);
    if (u.f->count++ == 0) {
        u.f->first = steady_clock::now();
        u.f->thread = named ? info.name : "?";
    }
    if (u.f->count == u.f->stop_after) {
        EXPECT_EQ(MTimer_Del(t), 0);
    }
    u.f->cv.notify_all();
}

fires_ud ud_of(fires *f)
{
    fires_ud u = {};
    u.f = f;
    return u;
}

const milliseconds kLimit(3000); // far beyond any tick count the tests wait for

} // namespace

// The service starts on the first add; a one-shot timer of 0 ms fires once,
// after two ticks, on the "MTimer" thread.
TEST(MTimer, OneShotOnTheTimerThread)
{
    fires f;
    fires_ud ud = ud_of(&f);
    vclock_timer t;
    memset(&t, 0x5A, sizeof(t));
    auto added = steady_clock::now();
    ASSERT_EQ(MTimer_AddExt(&t, 0, 0, 0, on_fire, &ud), 0);
    EXPECT_TRUE(MTimer_IsRunning(&t));
    uint32_t left = MTimer_GetLeft(&t);
    EXPECT_TRUE(left == 200 || left == 100) << left; // a tick may pass meanwhile
    ASSERT_TRUE(f.wait_for(1, kLimit));
    EXPECT_GE(duration_cast<milliseconds>(f.first - added).count(), 95); // two expiries 100 ms apart
    EXPECT_EQ(f.thread, MTIMER_THREAD_NAME);
    EXPECT_FALSE(MTimer_IsRunning(&t));

    thread_info info;
    ASSERT_EQ(ThreadNamed_GetByName("MTimer", &info), 0);
    // The service's thread holds its name while it runs.
    ErrCode_Clear();
    EXPECT_EQ(ThreadNamed_Create("MTimer", nullptr, [](void *) {}, nullptr), 0u);
    EXPECT_EQ(ErrCode_GetCode(), -3);

    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(f.seen(), 1);
}

// A periodic timer that deletes itself from its callback stops.
TEST(MTimer, PeriodicStopsItself)
{
    fires f;
    f.stop_after = 3;
    fires_ud ud = ud_of(&f);
    vclock_timer t = {};
    ASSERT_EQ(MTimer_Add(&t, 100, VCLOCK_TIMER_PERIODIC, on_fire, &ud), 0);
    vclock_timer_info info;
    ASSERT_EQ(MTimer_GetInfo(&t, &info), 0);
    EXPECT_EQ(info.period, 100u);
    EXPECT_EQ(info.flags, VCLOCK_TIMER_PERIODIC);
    EXPECT_EQ(info.fn, on_fire);
    ASSERT_TRUE(f.wait_for(3, kLimit));
    EXPECT_FALSE(MTimer_IsRunning(&t));
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(f.seen(), 3);
}

TEST(MTimer, PauseResumeRestart)
{
    fires f;
    fires_ud ud = ud_of(&f);
    vclock_timer a = {}, b = {};

    // 250 ms make three ticks.
    ASSERT_EQ(MTimer_AddExt(&a, 60000, 250, VCLOCK_TIMER_PERIODIC, on_fire, &ud), 0);
    vclock_timer_info info;
    ASSERT_EQ(MTimer_GetInfo(&a, &info), 0);
    EXPECT_EQ(info.period, 300u);
    EXPECT_GE(MTimer_GetLeft(&a), 60000u);
    EXPECT_LE(MTimer_GetLeft(&a), 60200u);

    ErrCode_Clear();
    EXPECT_EQ(MTimer_Resume(&a), -30); // running, not paused
    EXPECT_EQ(ErrCode_GetCode(), -30);
    ASSERT_EQ(MTimer_Pause(&a), 0);
    EXPECT_FALSE(MTimer_IsRunning(&a));
    // Resumed: fires at the next tick instead of in a minute.
    ASSERT_EQ(MTimer_Resume(&a), 0);
    ASSERT_TRUE(f.wait_for(1, kLimit));
    EXPECT_TRUE(MTimer_IsRunning(&a)); // periodic: scheduled again, 300 ms on
    EXPECT_EQ(MTimer_Del(&a), 0);
    EXPECT_FALSE(MTimer_IsRunning(&a));

    // Restarted: the next tick, then every period.
    ASSERT_EQ(MTimer_AddExt(&b, 60000, 0, 0, on_fire, &ud), 0);
    ASSERT_EQ(MTimer_Restart(&b, 60000), 0);
    ASSERT_TRUE(f.wait_for(2, kLimit));
    EXPECT_FALSE(MTimer_IsRunning(&b)); // one-shot
    ASSERT_EQ(MTimer_GetInfo(&b, &info), 0);
    EXPECT_EQ(info.period, 60000u);

    ErrCode_Clear();
    EXPECT_EQ(MTimer_Del(nullptr), -2);
    EXPECT_STREQ(ErrCode_GetFileName(), "vclock_utl");
    EXPECT_EQ(f.seen(), 2);
}
