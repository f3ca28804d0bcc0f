// The timer service when its start fails: a process of its own, since the
// service starts once per process.
#include "base/mtimer_zq.h"

#include <gtest/gtest.h>

#include "base/errcode_utl.h"
#include "base/thread_named.h"
#include "tests/support/zt.h"

#ifdef ZAV_TEST_HOOKS
namespace {
void never(vclock_timer *, void *)
{
    ADD_FAILURE() << "a timer of a service that is down fired";
}
} // namespace
#endif

TEST(MTimerDown, FailedStartStaysDown)
{
#ifndef ZAV_TEST_HOOKS
    GTEST_SKIP() << "needs the allocation failure hook of test builds";
#else
    ZT_NEED_FIRST_TEST("the timer service starts once per process");
    vclock_timer t = {};
    // The wheel is the start's first allocation, the thread record its second.
    MEM_TestFailAfter(1);
    zt_capture_begin();
    int rc = MTimer_Add(&t, 100, 0, never, nullptr);
    zt_captured out = zt_capture_end();
    MEM_TestFailAfter(-1);
    EXPECT_EQ(rc, -34);
    EXPECT_EQ(ErrCode_GetCode(), -34);
    EXPECT_STREQ(ErrCode_GetFileName(), "mtimer_zq");
    EXPECT_NE(out.out.find("Warnning:mtimer_zq("), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Can't crete MTimer thread! \r\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("MTimer not init \r\n"), std::string::npos) << out.out;
    EXPECT_FALSE(MTimer_IsRunning(&t));
    thread_info info;
    EXPECT_EQ(ThreadNamed_GetByName("MTimer", &info), -20);

    // Not tried again; the other operations refuse instead of touching a
    // wheel that does not exist.
    zt_capture_begin();
    EXPECT_EQ(MTimer_AddExt(&t, 0, 0, 0, never, nullptr), -34);
    out = zt_capture_end();
    EXPECT_NE(out.out.find("MTimer not init"), std::string::npos);
    EXPECT_EQ(out.out.find("crete"), std::string::npos);
    EXPECT_EQ(MTimer_Del(&t), -34);
    EXPECT_EQ(MTimer_Pause(&t), -34);
    EXPECT_EQ(MTimer_Resume(&t), -34);
    EXPECT_EQ(MTimer_Restart(&t, 100), -34);
    vclock_timer_info vi;
    EXPECT_EQ(MTimer_GetInfo(&t, &vi), -34);
    EXPECT_EQ(MTimer_GetLeft(&t), 0u);
#endif
}
