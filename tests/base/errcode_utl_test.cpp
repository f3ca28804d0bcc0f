/*
 * Tests the per-thread error record: a code, message, module, function and line are set together
 * and read back. The record is formatted as up to two CRLF-ended lines, "ErrCode:
 * module(line):code" and "ErrInfo: message". That text is produced by printing to stderr, by
 * building into a caller's buffer, and by passing it to a printf-like callback. The zt_capture
 * helpers collect stdout and stderr around each call. Tests that need a record or print switch
 * nobody has touched run in a new thread.
 */
#include "base/errcode_utl.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>

#include "tests/support/zt.h"

// ZQ_ERR records this name as the module, as ErrMacroAndWarn checks.
static const char ZQ_MOD[] = "errcode_test";

TEST(ErrCode, CodeNames)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "OK"}, {-1, "Error"}, {-10, "No memroy"}, {-13, "Bad params"}, {-16, "Empty"},
        {-24, "Too long"}, {-41, "Force quit app"}, {-42, ""}, {1, ""}, {5, ""}, {-2000, ""},
    };
    // Codes without a name map to an empty string; this includes positive codes, -42 and -2000.
    for (const auto &c : cases)
        EXPECT_STREQ(ErrCode_GetCodeName(c.code), c.text) << c.code;
}

TEST(ErrCode, FreshThreadRecord)
{
    std::thread([] {
        EXPECT_STREQ(ErrCode_GetInfo(), "OK");
        EXPECT_STREQ(ErrCode_GetFileName(), "null");
        EXPECT_EQ(ErrCode_GetLine(), 0u);
        zt_capture_begin();
        ErrCode_Print();
        ErrCode_PrintErrInfo();
        zt_captured c = zt_capture_end();
        EXPECT_EQ(c.err, "ErrInfo: OK \r\nErrInfo: OK \r\n");
        EXPECT_EQ(c.out, "");
    }).join();
}

TEST(ErrCode, RecordAndPrint)
{
    // A null message falls back to the code's name, here "Too long". A nonzero line also prints
    // the ErrCode line.
    ErrCode_Set(-24, nullptr, "zavtool_main", "_zavtool_cmd_load_qel_file", 82);
    zt_capture_begin();
    ErrCode_Print();
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.err, "ErrCode: zavtool_main(82):-24 \r\nErrInfo: Too long \r\n");

    ErrCode_Set(-13, "argc count exceed", "getopt2_utl", "f", 10);
    zt_capture_begin();
    // PrintErrInfo prints only the message line, even though a line number is set.
    ErrCode_PrintErrInfo();
    c = zt_capture_end();
    EXPECT_EQ(c.err, "ErrInfo: argc count exceed \r\n");
}

TEST(ErrCode, MessageRules)
{
    std::string longmsg(300, 'x');
    ErrCode_Set(-1, longmsg.c_str(), "m", "f", 1);
    // Messages are cut to 255 characters.
    EXPECT_EQ(std::string(ErrCode_GetInfo()), std::string(255, 'x'));

    // A later report without a message empties the old one.
    ErrCode_Set(-10, "first", "m", "f", 1);
    // With no message, the code's name replaces the earlier text instead of keeping "first".
    ErrCode_Set(-5, nullptr, "m", "f", 2);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can not open");

    // A code without a text and no line: nothing to print at all.
    ErrCode_Set(5, nullptr, "m", "f", 0);
    EXPECT_STREQ(ErrCode_GetInfo(), "");
    zt_capture_begin();
    ErrCode_Print();
    ErrCode_PrintErrInfo();
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.err, "");
}

TEST(ErrCode, PrintSwitch)
{
    std::thread([] {
        // The switch makes ErrCode_Set print at once, but only for nonzero codes: code 0 stays
        // silent.
        ErrCode_EnablePrint(true);
        zt_capture_begin();
        ErrCode_Set(0, "fine", "m", "f", 3);
        zt_captured c = zt_capture_end();
        EXPECT_EQ(c.err, "");
        zt_capture_begin();
        ErrCode_Set(-1, nullptr, "m", "f", 4);
        c = zt_capture_end();
        EXPECT_EQ(c.err, "ErrCode: m(4):-1 \r\nErrInfo: Error \r\n");
        // Clear resets the code and file name but leaves this thread's print switch on.
        ErrCode_Clear();
        EXPECT_STREQ(ErrCode_GetFileName(), "null");
        EXPECT_EQ(ErrCode_GetCode(), 0);
        zt_capture_begin();
        ErrCode_Set(-2, nullptr, "m", "f", 5);
        c = zt_capture_end();
        EXPECT_EQ(c.err, "ErrCode: m(5):-2 \r\nErrInfo: No such \r\n") << "Clear keeps the switch";
    }).join();
    // Per thread: this thread's switch was never set.
    zt_capture_begin();
    // The main thread never enabled its switch, so setting prints nothing.
    ErrCode_Set(-1, nullptr, "m", "f", 6);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.err, "");
}

TEST(ErrCode, Build)
{
    ErrCode_Set(-24, nullptr, "zavtool_main", "f", 82);
    const std::string full = "ErrCode: zavtool_main(82):-24 \r\nErrInfo: Too long \r\n";
    const size_t line1 = full.find('\n') + 1;
    // A size of n yields at most n-1 characters plus the terminator. For example, a size equal to
    // full.size() loses only the final '\n'.
    const struct {
        int size;
        std::string want;
    } cases[] = {
        {256, full},
        {(int)full.size() + 1, full},
        {(int)full.size(), full.substr(0, full.size() - 1)},
        {(int)line1 + 1, full.substr(0, line1)},  // line 1 exactly fits, line 2 gets one byte
        {(int)line1, full.substr(0, line1 - 1)},  // line 1 cut: nothing more
        {10, full.substr(0, 9)},
        {1, ""},
    };
    for (const auto &c : cases) {
        char buf[300];
        // Filling with 'G' shows whether anything was written at or past buf[size].
        memset(buf, 'G', sizeof buf);
        EXPECT_EQ(ErrCode_Build(buf, c.size), buf);
        EXPECT_EQ(std::string(buf), c.want) << c.size;
        EXPECT_EQ(buf[c.size], 'G') << "wrote past size " << c.size;
    }
    char guard[4] = {'G', 'G', 'G', 0};
    ErrCode_Build(guard, 0);
    // A zero or negative size writes nothing, not even a terminator.
    ErrCode_Build(guard, -5);
    EXPECT_STREQ(guard, "GGG");

    // Without a line number only the message line is built.
    ErrCode_Set(-13, "argc count exceed", "m", "f", 0);
    char buf[64];
    EXPECT_STREQ(ErrCode_Build(buf, sizeof buf), "ErrInfo: argc count exceed \r\n");
}

static std::string output_seen;
static int output_fn(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    output_seen += buf;
    // Adding 1000 makes the returned value tell apart what output_fn returns from a plain length.
    return n + 1000;
}

TEST(ErrCode, Output)
{
    ErrCode_Set(-1, "boom", "m", "f", 7);
    output_seen.clear();
    // Output passes up the result of the message line's call, here 16 + 1000.
    EXPECT_EQ(ErrCode_Output(output_fn), (int)strlen("ErrInfo: boom \r\n") + 1000);
    EXPECT_EQ(output_seen, "ErrCode: m(7):-1 \r\nErrInfo: boom \r\n");
    ErrCode_Set(7, nullptr, "m", "f", 8);
    output_seen.clear();
    // Code 7 has no name and no message, so only the ErrCode line goes out and the result is 0.
    EXPECT_EQ(ErrCode_Output(output_fn), 0);
    EXPECT_EQ(output_seen, "ErrCode: m(8):7 \r\n");
}

TEST(ErrCode, ErrMacroAndWarn)
{
    // The ZQ_ERR call sits on the next line, and that is the line it records.
    int line = __LINE__ + 1;
    EXPECT_EQ(ZQ_ERR(-13, "bad"), -13);
    EXPECT_EQ(ErrCode_GetLine(), (uint32_t)line);
    EXPECT_STREQ(ErrCode_GetFileName(), "errcode_test");

    ErrCode_Set(-2, "kept", "m", "f", 1);
    zt_capture_begin();
    ZQ_WarnAt("buffer_utl", 12, "Not support func id %d", 9);
    zt_captured c = zt_capture_end();
    // Warnings go to stdout, wrapped in a colour escape, and take printf-style arguments.
    EXPECT_EQ(c.out, "\e[93mWarnning:buffer_utl(12): \e[0m\r\nNot support func id 9 \r\n");
    EXPECT_STREQ(ErrCode_GetInfo(), "kept") << "a warning records nothing";
}

TEST(Mem, Wrappers)
{
    char *p = (char *)MEM_Malloc(16, "m", 1);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 16);
    // The first 16 bytes survive the resize.
    p = (char *)MEM_Realloc(p, 0, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 1);
    MEM_Free(p, "m", 2);
    // Freeing null is accepted.
    MEM_Free(nullptr, "m", 3);
}
