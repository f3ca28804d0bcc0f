#include "base/vbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

static const char ZQ_MOD[] = "vbuf_test";

// Out-of-memory cases ask for blocks no allocator can give; the sanitizer's
// allocator must then return NULL like the system's instead of aborting.
extern "C" const char *__asan_default_options(void)
{
    return "allocator_may_return_null=1";
}

static std::string data_of(const vbuf &b)
{
    return std::string((const char *)b.buf + b.data_offset, (size_t)b.data_size);
}

// A buffer with `len` bytes "0123..." at `off` in a block of `cap` bytes.
static vbuf make_buf(uint64_t cap, uint64_t off, uint64_t len, uint32_t flags)
{
    vbuf b{};
    b.buf = (uint8_t *)ZQ_MALLOC(cap);
    memset(b.buf, '#', cap);
    for (uint64_t i = 0; i < len; i++)
        b.buf[off + i] = (uint8_t)('0' + i % 10);
    b.buf_size = cap;
    b.data_offset = off;
    b.data_size = len;
    b.flags = flags;
    return b;
}

TEST(Vbuf, AppendShapes)
{
    // start state, append length -> capacity, offset, whether a new block
    // was taken, resulting data
    const struct {
        uint64_t cap, off, len;
        uint32_t flags;
        uint32_t add;
        uint64_t want_cap, want_off;
        bool new_block;
        const char *want;
    } cases[] = {
        // empty buffers take exactly what is asked, doubling flag or not
        {0, 0, 0, 0, 10, 10, 0, true, "abcdefghij"},
        {0, 0, 0, VBUF_FLAG_DOUBLE, 10, 10, 0, true, "abcdefghij"},
        // an empty buffer with a big enough block reuses it from the start
        {16, 5, 0, 0, 3, 16, 0, false, "abc"},
        // room behind the data: appended in place
        {12, 2, 4, 0, 5, 12, 2, false, "0123abcde"},
        // full block: exact growth or doubling
        {10, 0, 10, 0, 1, 11, 0, true, "0123456789a"},
        {10, 0, 10, VBUF_FLAG_DOUBLE, 1, 20, 0, true, "0123456789a"},
        {100, 0, 100, VBUF_FLAG_DOUBLE, 200, 400, 0, true, nullptr},
        // 4 bytes at offset 6 of 12: 5 more fit after compaction, 9 do not
        {12, 6, 4, 0, 5, 12, 0, false, "0123abcde"},
        {12, 6, 4, 0, 9, 13, 0, true, "0123abcdefghi"},
    };
    const char *src = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
                      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
                      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.cap << " off " << c.off << " len " << c.len
                                        << " add " << c.add << " flags " << c.flags);
        vbuf b = c.cap ? make_buf(c.cap, c.off, c.len, c.flags) : vbuf{0, 0, 0, c.flags, nullptr};
        std::string before = c.len ? data_of(b) : "";
        uint8_t *old = b.buf;
        ASSERT_EQ(VBUF_CpyBuf(&b, src, c.add), 0);
        EXPECT_EQ(b.buf_size, c.want_cap);
        EXPECT_EQ(b.data_offset, c.want_off);
        EXPECT_EQ(b.data_size, c.len + c.add);
        if (c.cap) {
            EXPECT_EQ(b.buf != old, c.new_block);
        }
        std::string want = c.want ? std::string(c.want) : before + std::string(src, c.add);
        EXPECT_EQ(data_of(b), want);
        VBUF_Release(&b);
        EXPECT_EQ(b.buf, nullptr);
        EXPECT_EQ(b.buf_size | b.data_size | b.data_offset | b.flags, 0u);
    }
}

TEST(Vbuf, NothingToAppend)
{
    vbuf b = make_buf(8, 2, 3, 0);
    uint8_t *old = b.buf;
    EXPECT_EQ(VBUF_CpyBuf(&b, "xyz", 0), 0);
    EXPECT_EQ(VBUF_CpyBuf(&b, nullptr, 100), 0);
    EXPECT_EQ(b.buf, old);
    EXPECT_EQ(b.buf_size, 8u);
    EXPECT_EQ(b.data_offset, 2u);
    EXPECT_EQ(data_of(b), "012");
    VBUF_Release(&b);

    vbuf e{};
    EXPECT_EQ(VBUF_CpyBuf(&e, nullptr, 4), 0);
    EXPECT_EQ(e.buf, nullptr);
    EXPECT_EQ(e.buf_size, 0u);
}

TEST(Vbuf, ExpandRule)
{
    const struct {
        uint64_t cap;
        uint32_t flags;
        uint64_t need, want;
    } cases[] = {
        {0, VBUF_FLAG_DOUBLE, 5, 8}, {100, VBUF_FLAG_DOUBLE, 300, 400}, {100, 0, 300, 300},
        {0, 0, 5, 5}, {16, VBUF_FLAG_DOUBLE, 16, 16}, {16, 0, 7, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cap << " -> " << c.need);
        vbuf b = c.cap ? make_buf(c.cap, 3, 4, c.flags) : vbuf{0, 0, 0, c.flags, nullptr};
        std::string before = c.cap ? data_of(b) : "";
        ASSERT_EQ(_vbuf_expand_to(&b, c.need), 0);
        EXPECT_EQ(b.buf_size, c.want);
        EXPECT_EQ(data_of(b), before);
        if (c.need > c.cap) {
            EXPECT_EQ(b.data_offset, 0u);
        }
        VBUF_Release(&b);
    }
}

TEST(Vbuf, MoveToStart)
{
    vbuf b = make_buf(10, 4, 5, 0);
    VBUF_MoveToStart(&b);
    EXPECT_EQ(b.data_offset, 0u);
    EXPECT_EQ(data_of(b), "01234");
    VBUF_MoveToStart(&b);
    EXPECT_EQ(data_of(b), "01234");
    VBUF_Release(&b);
    VBUF_Release(&b);  // a released buffer releases again harmlessly
}

// Appending bytes that live in the buffer's own block, for every path of the
// append: in place, compaction, growth, and an empty buffer refilled from
// its own stale bytes.
TEST(Vbuf, AppendFromOwnBlock)
{
    // room behind, twice
    vbuf b = make_buf(16, 0, 4, 0);
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf, 4), 0);
    EXPECT_EQ(data_of(b), "01230123");
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf + 2, 6), 0);
    EXPECT_EQ(data_of(b), "01230123230123");
    // growth frees the old block: the bytes must be taken before that
    uint8_t *old = b.buf;
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf, (uint32_t)b.data_size), 0);
    EXPECT_NE(b.buf, old);
    EXPECT_EQ(data_of(b), std::string("01230123230123") + "01230123230123");
    VBUF_Release(&b);

    // compaction with a source inside the data
    b = make_buf(12, 6, 4, 0);
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf + 7, 3), 0);
    EXPECT_EQ(data_of(b), "0123123");
    EXPECT_LE(b.data_offset + b.data_size, b.buf_size);
    VBUF_Release(&b);

    // compaction with a source in the free space in front of the data, which
    // moving the data to the start would overwrite
    b = make_buf(12, 6, 4, 0);
    memcpy(b.buf, "ABCDE", 5);
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf, 5), 0);
    EXPECT_EQ(data_of(b), "0123ABCDE");
    EXPECT_EQ(b.buf_size, 12u);
    VBUF_Release(&b);

    // an empty buffer refilled from stale bytes of its own block
    b = make_buf(8, 0, 0, 0);
    memcpy(b.buf, "stale123", 8);
    ASSERT_EQ(VBUF_CpyBuf(&b, b.buf + 2, 6), 0);
    EXPECT_EQ(data_of(b), "ale123");
    VBUF_Release(&b);
}

TEST(Vbuf, AppendFailureLeavesBufferUnchanged)
{
    // a need the allocator cannot give: growth fails with -10, nothing added
    vbuf b = make_buf(10, 2, 8, 0);
    uint8_t *old = b.buf;
    // fake a nearly full huge capacity so that the next append must grow
    // beyond anything an allocator gives, without the block being that big:
    // only the grow step looks at these numbers
    vbuf big = b;
    big.buf_size = UINT64_MAX - 4;
    big.data_offset = 0;
    big.data_size = UINT64_MAX - 4;
    ErrCode_Clear();
    EXPECT_EQ(VBUF_CpyBuf(&big, "abcdefgh", 8), ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
    EXPECT_STREQ(ErrCode_GetFileName(), "vbuf_test");
    EXPECT_EQ(big.buf, old);
    EXPECT_EQ(big.buf_size, UINT64_MAX - 4);
    EXPECT_EQ(big.data_size, UINT64_MAX - 4);

    // doubling that would wrap: capacity just above half the range
    vbuf dbl{(uint64_t)1 << 63 | 1, 0, 0, VBUF_FLAG_DOUBLE, nullptr};
    int r = _vbuf_expand_to(&dbl, ((uint64_t)1 << 63) + 2);
    EXPECT_EQ(r, ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(dbl.buf, nullptr);
    EXPECT_EQ(dbl.buf_size, ((uint64_t)1 << 63) | 1);

    // a size beyond this build's block sizes (or beyond any allocator)
    ErrCode_Clear();
    EXPECT_EQ(_vbuf_expand_to(&b, (uint64_t)1 << 60),
              ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(b.buf, old);
    EXPECT_EQ(b.buf_size, 10u);
    EXPECT_EQ(b.data_offset, 2u);
    EXPECT_EQ(data_of(b), "01234567");

    // an empty buffer asked for a block no allocator gives
    vbuf e{};
    EXPECT_EQ(_vbuf_expand_to(&e, (uint64_t)SIZE_MAX), ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(e.buf, nullptr);
    EXPECT_EQ(e.buf_size, 0u);
    VBUF_Release(&b);
}
