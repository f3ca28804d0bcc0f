#include "base/buffer_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

// Every chunk handed out, as text, with the user address it came with.
struct sink {
    std::vector<std::string> chunks;
    std::vector<const void *> users;
};

static void to_sink(const uint8_t *data, uint32_t len, void *user)
{
    sink *s;
    memcpy(&s, user, sizeof(s));
    s->chunks.emplace_back(reinterpret_cast<const char *>(data), len);
    s->users.push_back(user);
}

// A record with its own block of size bytes whose chunks go to s.
static void open_buf(buffer_rec *r, sink *s, uint32_t size)
{
    BUFFER_Init(r);
    uint8_t user[BUFFER_USER_BYTES] = {};
    memcpy(user, &s, sizeof(s));
    BUFFER_SetOutput(r, to_sink, user);
    ASSERT_EQ(BUFFER_AllocBuf(r, size), 0);
}

static std::vector<size_t> sizes(const sink &s)
{
    std::vector<size_t> v;
    for (const std::string &c : s.chunks)
        v.push_back(c.size());
    return v;
}

static std::string joined(const sink &s)
{
    std::string all;
    for (const std::string &c : s.chunks)
        all += c;
    return all;
}

// Writes of the given lengths into a 511-byte buffer: the chunk sizes handed
// out and the bytes left pending.
TEST(Buffer, WriteChunksAtCapacity)
{
    struct {
        std::vector<uint32_t> writes;
        std::vector<size_t> out;
        uint32_t pending;
    } cases[] = {
        {{300, 300}, {300}, 300},
        {{511}, {511}, 0},          // as large as the capacity: straight out
        {{510}, {}, 510},           // one short: held
        {{210, 301}, {210}, 301},   // 511 would reach the capacity
        {{210, 300}, {}, 510},
        {{100, 600}, {100, 600}, 0}, // pending first, then the large write
        {{0}, {}, 0},
        {{1, 1, 509}, {2}, 509},
        {{100, 0, 0}, {}, 100},
    };
    for (const auto &c : cases) {
        sink s;
        buffer_rec r;
        open_buf(&r, &s, 511);
        std::string all;
        char fill = 'a';
        for (uint32_t n : c.writes) {
            std::string bytes(n, fill++);
            all += bytes;
            EXPECT_EQ(BUFFER_Write(&r, bytes.data(), n), 0);
        }
        EXPECT_EQ(sizes(s), c.out) << "first write " << c.writes[0];
        EXPECT_EQ(r.len, c.pending) << "first write " << c.writes[0];
        // After a flush everything came out once, in order.
        EXPECT_EQ(BUFFER_Flush(&r), 0);
        EXPECT_EQ(joined(s), all);
        EXPECT_EQ(r.len, 0u);
        for (const void *u : s.users)
            EXPECT_EQ(u, r.user);
        BUFFER_FreeBuf(&r);
    }
}

TEST(Buffer, FlushAndNullRecord)
{
    sink s;
    buffer_rec r;
    open_buf(&r, &s, 16);
    EXPECT_EQ(BUFFER_Flush(&r), 0); // nothing pending: nothing called
    EXPECT_TRUE(s.chunks.empty());
    BUFFER_WriteString(&r, "abc");
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    EXPECT_EQ(s.chunks, std::vector<std::string>{"abc"});
    BUFFER_FreeBuf(&r);

    EXPECT_EQ(BUFFER_Write(nullptr, "x", 1), -1);
    EXPECT_EQ(BUFFER_Flush(nullptr), -1);
    EXPECT_EQ(BUFFER_Printf(nullptr, "%d", 1), -1);
    EXPECT_EQ(BUFFER_WriteString(nullptr, "x"), -1);
    EXPECT_EQ(BUFFER_WriteLine(nullptr, "x", 1), -1);
    BUFFER_WriteHex(nullptr, "x", 1);
    BUFFER_FreeBuf(nullptr);
    EXPECT_EQ(BUFFER_AllocBuf(nullptr, 8), ZQ_ERR_NULL_PARAM);
}

TEST(Buffer, NoOutputFunctionDropsChunks)
{
    buffer_rec r;
    BUFFER_Init(&r);
    ASSERT_EQ(BUFFER_AllocBuf(&r, 8), 0);
    EXPECT_EQ(BUFFER_Write(&r, "abcdef", 6), 0);
    EXPECT_EQ(BUFFER_Write(&r, "ghi", 3), 0); // 9 >= 8: the six are dropped
    EXPECT_EQ(r.len, 3u);
    EXPECT_EQ(memcmp(r.data, "ghi", 3), 0);
    EXPECT_EQ(BUFFER_Write(&r, "0123456789", 10), 0);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    BUFFER_FreeBuf(&r);
}

TEST(Buffer, LinesStringsAndPrintf)
{
    sink s;
    buffer_rec r;
    open_buf(&r, &s, 4096);
    EXPECT_EQ(BUFFER_WriteLine(&r, "abc", 0), 0);  // only the newline
    EXPECT_EQ(BUFFER_WriteLine(&r, "abc", -5), 0); // likewise
    EXPECT_EQ(BUFFER_WriteLine(&r, "abcdef", 3), 0);
    EXPECT_EQ(BUFFER_WriteStringLine(&r, "line"), 0);
    EXPECT_EQ(BUFFER_WriteString(&r, "s"), 0);
    EXPECT_EQ(BUFFER_Printf(&r, "[%d|%s|%05x]", -12, "t", 0xab), 0);
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    EXPECT_EQ(joined(s), "\n\nabc\nline\ns[-12|t|000ab]");

    // Formatted text stops at 1023 characters.
    s.chunks.clear();
    std::string big(2000, 'q');
    EXPECT_EQ(BUFFER_Printf(&r, "%s", big.c_str()), 0);
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    EXPECT_EQ(joined(s), std::string(1023, 'q'));
    EXPECT_EQ(BUFFER_Printf(&r, nullptr), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(BUFFER_Write(&r, nullptr, 3), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(BUFFER_Write(&r, nullptr, 0), 0);
    BUFFER_FreeBuf(&r);
}

TEST(Buffer, WriteHexInChunksOf512)
{
    std::vector<uint8_t> bytes(1024);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 7 + 3);
    std::string hex;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    struct {
        int32_t n;
        std::vector<size_t> out;
    } cases[] = {
        {1024, {1024, 1024}}, {1000, {1024, 976}}, {512, {1024}}, {513, {1024, 2}},
        {0, {}},              {-4, {}},
    };
    for (const auto &c : cases) {
        sink s;
        buffer_rec r;
        open_buf(&r, &s, 511); // every hex chunk of 256 bytes or more bypasses it
        BUFFER_WriteHex(&r, bytes.data(), c.n);
        BUFFER_Flush(&r);
        EXPECT_EQ(sizes(s), c.out) << c.n;
        EXPECT_EQ(joined(s), hex.substr(0, c.n > 0 ? 2 * (size_t)c.n : 0)) << c.n;
        BUFFER_FreeBuf(&r);
    }
}

TEST(Buffer, OwnedAndBorrowedMemory)
{
    sink s;
    buffer_rec r;
    open_buf(&r, &s, 8);
    EXPECT_TRUE(r.flags & BUFFER_FLAG_OWNED);
    EXPECT_EQ(r.size, 8u);
    BUFFER_WriteString(&r, "abcde");

    // A new block keeps what is pending (here all of it, then cut to 2).
    ASSERT_EQ(BUFFER_AllocBuf(&r, 32), 0);
    EXPECT_EQ(r.size, 32u);
    EXPECT_EQ(r.len, 5u);
    ASSERT_EQ(BUFFER_AllocBuf(&r, 2), 0);
    EXPECT_EQ(r.len, 2u);
    BUFFER_Flush(&r);
    EXPECT_EQ(s.chunks, std::vector<std::string>{"ab"});

    // Borrowed memory: the owned block goes, the caller's bytes are used.
    uint8_t mine[4];
    BUFFER_WriteString(&r, "z");
    BUFFER_SetBuf(&r, mine, sizeof mine);
    EXPECT_FALSE(r.flags & BUFFER_FLAG_OWNED);
    EXPECT_EQ(r.len, 1u); // the pending count stays
    r.len = 0;
    BUFFER_WriteString(&r, "xyz");
    EXPECT_EQ(memcmp(mine, "xyz", 3), 0);
    BUFFER_FreeBuf(&r); // borrowed: left alone
    EXPECT_EQ(r.data, mine);
    EXPECT_EQ(r.len, 3u);

    // A pending count larger than the new memory is cut to it.
    BUFFER_SetBuf(&r, mine, 2);
    EXPECT_EQ(r.len, 2u);
    // NULL memory: nothing can be held, writes go straight out.
    BUFFER_SetBuf(&r, nullptr, 100);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.len, 0u);
    s.chunks.clear();
    EXPECT_EQ(BUFFER_WriteString(&r, "q"), 0);
    EXPECT_EQ(s.chunks, std::vector<std::string>{"q"});

    // After releasing an owned block, writes cannot reach the old memory.
    ASSERT_EQ(BUFFER_AllocBuf(&r, 16), 0);
    BUFFER_WriteString(&r, "pending");
    BUFFER_FreeBuf(&r);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.size, 0u);
    EXPECT_FALSE(r.flags & BUFFER_FLAG_OWNED);
    s.chunks.clear();
    EXPECT_EQ(BUFFER_WriteString(&r, "w"), 0);
    EXPECT_EQ(BUFFER_Flush(&r), 0);
    EXPECT_EQ(s.chunks, std::vector<std::string>{"w"});
}

TEST(Buffer, AllocFailureLeavesRecord)
{
    sink s;
    buffer_rec r;
    open_buf(&r, &s, 8);
    uint8_t *before = r.data;
    BUFFER_WriteString(&r, "ab");
    if (SIZE_MAX <= UINT32_MAX) {
        // The spare byte would wrap a 32-bit block size round to 0.
        ErrCode_Clear();
        EXPECT_EQ(BUFFER_AllocBuf(&r, 0xFFFFFFFFu), ZQ_ERR_NO_MEMORY);
        EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
        EXPECT_STREQ(ErrCode_GetFileName(), "buffer_utl");
    }
#ifdef ZAV_TEST_HOOKS
    ErrCode_Clear();
    MEM_TestFailAfter(0);
    int rc = BUFFER_AllocBuf(&r, 64);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(rc, ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
    EXPECT_STREQ(ErrCode_GetFileName(), "buffer_utl");
#endif
    EXPECT_EQ(r.data, before);
    EXPECT_EQ(r.size, 8u);
    EXPECT_EQ(r.len, 2u);
    BUFFER_Flush(&r);
    EXPECT_EQ(s.chunks, std::vector<std::string>{"ab"});
    BUFFER_FreeBuf(&r);
}
