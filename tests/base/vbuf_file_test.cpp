/*
 * Tests reading a file or stream into a vbuf and writing a vbuf's data to a file, inside a
 * temporary directory from ZtTempDirTest, where put creates a file and dir names the directory. A
 * vbuf's data are the data_size bytes at data_offset in a block of buf_size bytes. A read places
 * the data at offset 0 and keeps a block that is big enough; a write saves only the data window
 * and refuses a size an int cannot hold.
 */
#include "base/vbuf_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"
#include "tests/support/zt_tempdir.h"

static const char ZQ_MOD[] = "vbuf_file_test";

namespace {

class VbufFile : public ZtTempDirTest {};

std::string data_of(const vbuf &b)
{
    // Copies the data window only, not the whole block.
    return std::string((const char *)b.buf + b.data_offset, (size_t)b.data_size);
}

}  // namespace

TEST_F(VbufFile, ReadFile)
{
    // Eight bytes including 0x00 and 0xff; the explicit length keeps the NUL from ending the
    // string. buf_size comes out exactly 8.
    const std::string content("\xff\x00\xfe" "data\xff", 8);
    std::string p = put("f", content);
    vbuf b{};
    ASSERT_EQ(VBUF_ReadFile(p.c_str(), &b), 0);
    EXPECT_EQ(b.buf_size, 8u);
    EXPECT_EQ(b.data_offset, 0u);
    EXPECT_EQ(data_of(b), content);

    // a buffer with room keeps its block; the old data are replaced
    vbuf big{};
    ASSERT_EQ(VBUF_CpyBuf(&big, "0123456789abcdefghij", 20), 0);
    big.data_offset = 5;
    big.data_size = 10;
    uint8_t *old = big.buf;
    ASSERT_EQ(VBUF_ReadFile(p.c_str(), &big), 0);
    EXPECT_EQ(big.buf, old);
    EXPECT_EQ(big.buf_size, 20u);
    EXPECT_EQ(big.data_offset, 0u);
    EXPECT_EQ(data_of(big), content);

    // An empty file gives zero data. A fresh vbuf gets no block at all.
    std::string e = put("e", "");
    ASSERT_EQ(VBUF_ReadFile(e.c_str(), &big), 0);
    EXPECT_EQ(big.data_size, 0u);
    vbuf empty{};
    ASSERT_EQ(VBUF_ReadFile(e.c_str(), &empty), 0);
    EXPECT_EQ(empty.data_size, 0u);
    EXPECT_EQ(empty.buf, nullptr);

    // A missing path gives ZQ_ERR_CAN_NOT_OPEN, and a directory gives ZQ_ERR_FAIL.
    EXPECT_EQ(VBUF_ReadFile((dir + "/missing").c_str(), &b), ZQ_ERR_CAN_NOT_OPEN);
    EXPECT_EQ(VBUF_ReadFile(dir.c_str(), &b), ZQ_ERR_FAIL);
    VBUF_Release(&b);
    VBUF_Release(&big);
}

TEST_F(VbufFile, ShortReadKeepsWhatWasRead)
{
    std::string p = put("f", "0123456789");
    FILE *fp = fopen(p.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Starting at offset 4 of 10, the call fails, yet the six bytes read from there are kept.
    ASSERT_EQ(fseek(fp, 4, SEEK_SET), 0);
    vbuf b{};
    EXPECT_EQ(VBUF_ReadFP(fp, &b), ZQ_ERR_FAIL);
    EXPECT_EQ(b.data_size, 6u);
    EXPECT_EQ(data_of(b), "456789");
    EXPECT_LE(b.data_offset + b.data_size, b.buf_size);
    fclose(fp);
    VBUF_Release(&b);

    // a stream without a size
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *rp = fdopen(fds[0], "rb");
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(VBUF_ReadFP(rp, &b), ZQ_ERR_FAIL);
    fclose(rp);
    close(fds[1]);
}

TEST_F(VbufFile, WriteFile)
{
    std::string p = dir + "/out";
    vbuf b{};
    // Even an empty vbuf creates an empty file.
    ASSERT_EQ(VBUF_WriteFile(p.c_str(), &b), 0);
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);

    ASSERT_EQ(VBUF_CpyBuf(&b, "skip\xff" "window\xff", 12), 0);
    // Offset 4 skips "skip", so only the last 8 bytes are written.
    b.data_offset = 4;
    b.data_size = 8;
    ASSERT_EQ(VBUF_WriteFile(p.c_str(), &b), 0);
    EXPECT_EQ(zt_read_file(p), "\xff" "window\xff");

    // more than an int can say: refused, not cut to the low bits
    std::string q = dir + "/huge";
    vbuf fake = b;
    fake.data_offset = 0;
    // Cut to 32 bits, 2^32 + 3 would become 3, and 2^31 is one above INT_MAX. Both are refused
    // before the file is created. fake shares b's block, so only b is released.
    fake.data_size = ((uint64_t)1 << 32) + 3;
    EXPECT_EQ(VBUF_WriteFile(q.c_str(), &fake), ZQ_ERR_TOO_LONG);
    fake.data_size = (uint64_t)1 << 31;
    EXPECT_EQ(VBUF_WriteFile(q.c_str(), &fake), ZQ_ERR_TOO_LONG);
    EXPECT_FALSE(std::filesystem::exists(q));

    EXPECT_EQ(VBUF_WriteFile((dir + "/no/dir").c_str(), &b), ZQ_ERR_FAIL);
    VBUF_Release(&b);
}
