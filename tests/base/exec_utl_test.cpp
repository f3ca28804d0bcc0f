#include "base/exec_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "base/mem_utl.h"
#include "tests/support/zt.h"

// What one console's client received. The console's first user slot points
// at it.
struct client {
    std::vector<std::string> chunks;
    intptr_t ctrl_calls = 0;
};

static client *client_of(exec_rec *con)
{
    return reinterpret_cast<client *>(EXEC_GetUserData(con, 0));
}

static void client_out(exec_rec *con, const char *text)
{
    client_of(con)->chunks.push_back(text);
}

static intptr_t client_ctrl(exec_rec *con)
{
    return 100 + ++client_of(con)->ctrl_calls;
}

static std::string joined(const client &c)
{
    std::string all;
    for (const std::string &s : c.chunks)
        all += s;
    return all;
}

// A console attached to a client and made current; deleted at the end.
struct ExecTest : ::testing::Test {
    client cl;
    exec_rec *con = nullptr;
    void SetUp() override
    {
        con = EXEC_Create(client_out, client_ctrl);
        ASSERT_NE(con, nullptr);
        EXEC_SetUserData(con, 0, reinterpret_cast<intptr_t>(&cl));
        EXEC_SetCurrent(con);
    }
    void TearDown() override
    {
        if (con) {
            EXPECT_EQ(EXEC_Delete(con), 0);
        }
        EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    }
};

TEST_F(ExecTest, CreateGivesAFreshConsole)
{
    EXPECT_EQ(con->buf.size, 511u);
    EXPECT_EQ(con->buf.len, 0u);
    EXPECT_EQ(con->ic_slot, nullptr);
    for (int i = 1; i < EXEC_USER_SLOTS; i++)
        EXPECT_EQ(EXEC_GetUserData(con, i), 0) << i;
    exec_rec *other = EXEC_Create(client_out, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(EXEC_GetCurrent(), con); // creating does not make it current
    EXPECT_EQ(EXEC_Delete(other), 0);
    EXPECT_EQ(EXEC_GetCurrent(), con); // nor does deleting another one clear it
}

// Text reaches the client in chunks of the buffer's capacity, each as
// zero-terminated text, in order, including writes that bypass the buffer.
TEST_F(ExecTest, TextGoesOutInChunks)
{
    std::string a(300, 'a'), b(300, 'b'), big(700, 'c');
    EXEC_OutString(a.c_str());
    EXPECT_TRUE(cl.chunks.empty());
    EXEC_OutString(b.c_str());
    ASSERT_EQ(cl.chunks.size(), 1u);
    EXPECT_EQ(cl.chunks[0], a);
    EXEC_OutString(big.c_str()); // pending b first, then the large text as is
    ASSERT_EQ(cl.chunks.size(), 3u);
    EXPECT_EQ(cl.chunks[1], b);
    EXPECT_EQ(cl.chunks[2], big);
    std::string exact(511, 'e');
    EXEC_OutString(exact.c_str());
    ASSERT_EQ(cl.chunks.size(), 4u);
    EXPECT_EQ(cl.chunks[3], exact);
    std::string held(510, 'h');
    EXEC_OutString(held.c_str());
    EXPECT_EQ(cl.chunks.size(), 4u);
    EXPECT_EQ(EXEC_Flush(), 0);
    ASSERT_EQ(cl.chunks.size(), 5u);
    EXPECT_EQ(cl.chunks[4], held);
    // A full buffer's chunk of 510 then 1: 511 reaches the capacity.
    EXEC_OutString(held.c_str());
    EXEC_OutString("x");
    EXPECT_EQ(cl.chunks.size(), 6u);
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(cl.chunks.back(), "x");
    EXPECT_EQ(EXEC_Flush(), 0); // nothing pending
    EXPECT_EQ(cl.chunks.size(), 7u);
}

// Literal text longer than the buffer goes to the client without the console
// writing into it (a string literal is read-only memory).
TEST_F(ExecTest, LongLiteralIsNotWrittenTo)
{
    static const char text[] =
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234";
    ASSERT_GE(strlen(text), 511u);
    EXPECT_EQ(EXEC_OutString(text), 0);
    ASSERT_EQ(cl.chunks.size(), 1u);
    EXPECT_EQ(cl.chunks[0], text);
}

TEST_F(ExecTest, InfoHexAndErrCode)
{
    EXPECT_EQ(EXEC_OutInfo("n=%d s=%s|", 42, "two"), 0);
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(joined(cl), "n=42 s=two|");

    cl.chunks.clear();
    std::vector<uint8_t> data(37);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(0xf0 + i);
    static std::string want;
    want.clear();
    MEM_PrintHex(data.data(), (int32_t)data.size(), [](const char *line) { want += line; });
    EXEC_OutHex(data.data(), (int32_t)data.size());
    EXEC_Flush();
    EXPECT_EQ(joined(cl), want);
    EXPECT_EQ(want.rfind("f0 f1 f2 ", 0), 0u) << want;

    cl.chunks.clear();
    ErrCode_Set(-13, "bad thing", "some_mod", "some_fn", 77);
    EXEC_OutErrCode("pre:");
    EXEC_OutErrCode(nullptr);
    EXEC_Flush();
    EXPECT_EQ(joined(cl), "pre: ErrCode: some_mod(77):-13 \r\nErrInfo: bad thing \r\n \r\n"
                          "ErrCode: some_mod(77):-13 \r\nErrInfo: bad thing \r\n \r\n");
}

// Without a current console every text operation writes nothing and says 0.
TEST_F(ExecTest, NoCurrentConsoleWritesNothing)
{
    EXEC_SetCurrent(nullptr);
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    EXPECT_EQ(EXEC_OutString("lost"), 0);
    EXPECT_EQ(EXEC_OutInfo("%s", "lost"), 0);
    EXEC_OutHex("lost", 4);
    EXEC_OutErrCode("lost");
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(EXEC_Ctrl(), 0);
    EXPECT_EQ(con->buf.len, 0u);
    EXEC_SetCurrent(con);
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_TRUE(cl.chunks.empty());

    // The current console belongs to the thread that set it.
    exec_rec *seen = con;
    int rc = -5;
    std::thread([&] {
        seen = EXEC_GetCurrent();
        rc = EXEC_OutString("other thread");
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(con->buf.len, 0u);

    // Clearing names the console: another console leaves it as it is.
    exec_rec *other = EXEC_Create(client_out, nullptr);
    ASSERT_NE(other, nullptr);
    EXEC_ClearCurrent(other);
    EXPECT_EQ(EXEC_GetCurrent(), con);
    EXEC_ClearCurrent(con);
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    EXPECT_EQ(EXEC_Delete(other), 0);
    EXEC_SetCurrent(con); // deleted in TearDown, which clears it
}

TEST_F(ExecTest, UserSlotsAndRangeWarning)
{
    for (int i = 1; i < EXEC_USER_SLOTS; i++)
        EXEC_SetUserData(con, i, 1000 + i);
    for (int i = 1; i < EXEC_USER_SLOTS; i++)
        EXPECT_EQ(EXEC_GetUserData(con, i), 1000 + i);
    for (int bad : {4, -1, 1000}) {
        zt_capture_begin();
        EXPECT_EQ(EXEC_GetUserData(con, bad), 0);
        EXEC_SetUserData(con, bad, 5);
        zt_captured c = zt_capture_end();
        // Two warnings, one from get and one from set, at different lines.
        size_t first = c.out.find("\e[93mWarnning:exec_utl(");
        ASSERT_EQ(first, 0u) << c.out;
        size_t second = c.out.find("\e[93mWarnning:exec_utl(", 1);
        ASSERT_NE(second, std::string::npos) << c.out;
        EXPECT_NE(c.out.substr(0, c.out.find(')')),
                  c.out.substr(second, c.out.find(')', second) - second));
        EXPECT_NE(c.out.find("): \e[0m\r\nOut of range \r\n"), std::string::npos) << c.out;
    }
    // Nothing outside the four slots was touched.
    EXPECT_EQ(client_of(con), &cl);
    for (int i = 1; i < EXEC_USER_SLOTS; i++)
        EXPECT_EQ(EXEC_GetUserData(con, i), 1000 + i);
}

TEST_F(ExecTest, Ctrl)
{
    EXPECT_EQ(EXEC_Ctrl(), 101);
    EXPECT_EQ(EXEC_Ctrl(), 102);
    exec_rec *bare = EXEC_Create(client_out, nullptr);
    ASSERT_NE(bare, nullptr);
    EXEC_SetCurrent(bare);
    EXPECT_EQ(EXEC_Ctrl(), 0);
    EXPECT_EQ(EXEC_Delete(bare), 0); // was current: no longer
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
    EXEC_SetCurrent(con);
}

// Counts the free bus slots by taking them all, then gives them back.
static int free_bus_slots(void)
{
    std::vector<ic_slot *> taken;
    while (ic_slot *s = IC_Reg([](const char *, void *) {}, nullptr, 0))
        taken.push_back(s);
    for (ic_slot *s : taken)
        IC_UnReg(s);
    return (int)taken.size();
}

TEST_F(ExecTest, BusMessagesReachTheClient)
{
    int free_before = free_bus_slots();
    EXEC_OutString("pending|");
    EXPECT_EQ(EXEC_TM(), 0);
    EXPECT_NE(con->ic_slot, nullptr);
    zt_capture_begin();
    IC_Output(IC_LEVEL_DEBUG, "from the bus");
    zt_capture_end();
    // At once, together with what was pending.
    EXPECT_EQ(cl.chunks, std::vector<std::string>{"pending|from the bus"});
    EXPECT_EQ(con->buf.len, 0u);

    // Asked twice, the console still holds only one slot.
    EXPECT_EQ(EXEC_TM(), 0);
    EXPECT_EQ(free_bus_slots(), free_before - 1);
    zt_capture_begin();
    IC_Output(IC_LEVEL_ERR, "once");
    zt_capture_end();
    EXPECT_EQ(cl.chunks.back(), "once");
    EXPECT_EQ(cl.chunks.size(), 2u);

    EXPECT_EQ(EXEC_NoTM(), 0);
    EXPECT_EQ(con->ic_slot, nullptr);
    EXPECT_EQ(free_bus_slots(), free_before);
    zt_capture_begin();
    IC_Output(IC_LEVEL_ERR, "not heard");
    zt_capture_end();
    EXPECT_EQ(cl.chunks.size(), 2u);
    EXPECT_EQ(EXEC_NoTM(), 0); // not listening: still 0

    // Deleting a listening console releases its slot.
    EXPECT_EQ(EXEC_TM(), 0);
    EXPECT_EQ(EXEC_Delete(con), 0);
    con = nullptr;
    EXPECT_EQ(free_bus_slots(), free_before);
    zt_capture_begin();
    IC_Output(IC_LEVEL_ERR, "after delete");
    zt_capture_end();
}

TEST_F(ExecTest, BusFullAndNoConsole)
{
    std::vector<ic_slot *> taken;
    while (ic_slot *s = IC_Reg([](const char *, void *) {}, nullptr, 0))
        taken.push_back(s);
    ErrCode_Clear();
    EXPECT_EQ(EXEC_TM(), ZQ_ERR_NO_RESOURCE);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_RESOURCE);
    EXPECT_STREQ(ErrCode_GetFileName(), "exec_utl");
    EXPECT_EQ(con->ic_slot, nullptr);
    for (ic_slot *s : taken)
        IC_UnReg(s);

    EXEC_SetCurrent(nullptr);
    for (int (*fn)(void) : {EXEC_TM, EXEC_NoTM}) {
        ErrCode_Clear();
        EXPECT_EQ(fn(), ZQ_ERR_FAIL);
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_FAIL);
        EXPECT_STREQ(ErrCode_GetFileName(), "exec_utl");
    }
    EXEC_SetCurrent(con);
}

TEST(Exec, DeleteNullAndPendingTextIsDropped)
{
    ErrCode_Clear();
    EXPECT_EQ(EXEC_Delete(nullptr), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NULL_PARAM);
    EXPECT_STREQ(ErrCode_GetFileName(), "exec_utl");
    EXPECT_GT(ErrCode_GetLine(), 0u);

    client cl;
    exec_rec *con = EXEC_Create(client_out, nullptr);
    ASSERT_NE(con, nullptr);
    EXEC_SetUserData(con, 0, reinterpret_cast<intptr_t>(&cl));
    EXEC_SetCurrent(con);
    EXEC_OutString("never delivered");
    EXPECT_EQ(EXEC_Delete(con), 0);
    EXPECT_TRUE(cl.chunks.empty());
    EXPECT_EQ(EXEC_GetCurrent(), nullptr);
}

#ifdef ZAV_TEST_HOOKS
// Without memory for the console or for its buffer: NULL, nothing leaked.
TEST(Exec, CreateWithoutMemory)
{
    for (long n : {0L, 1L}) {
        ErrCode_Clear();
        MEM_TestFailAfter(n);
        exec_rec *con = EXEC_Create(client_out, nullptr);
        MEM_TestFailAfter(-1);
        EXPECT_EQ(con, nullptr) << n;
        if (n == 1) {
            EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
            EXPECT_STREQ(ErrCode_GetFileName(), "buffer_utl");
        }
    }
}
#endif
