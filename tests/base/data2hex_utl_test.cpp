/*
 * Tests hex conversion in both directions: bytes become lowercase digit pairs, and digit pairs of
 * either case become bytes. It also checks how each function handles null pointers. Every output
 * is filled with a guard value first, so the result shows each byte a call wrote and each byte it
 * left alone.
 */
#include "base/data2hex_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

TEST(Data2Hex, BytesToDigits)
{
    const uint8_t in[] = {0x00, 0xAB, 0x7F, 0x10};
    char out[12];
    memset(out, '#', sizeof(out));
    // Three bytes give six lowercase digits. The count limits the read, so the fourth input byte
    // is never used.
    EXPECT_EQ(DH_Data2Hex(in, 3, out), 0);
    EXPECT_EQ(std::string(out, 7), "00ab7f#"); // no terminator written

    memset(out, '#', sizeof(out));
    // The string form puts a terminator after the eight digits, at out[8], and returns out; the
    // byte after that keeps the fill.
    EXPECT_EQ(DH_Data2HexString(in, 4, out), out);
    EXPECT_STREQ(out, "00ab7f10");
    EXPECT_EQ(out[9], '#');

    memset(out, '#', sizeof(out));
    EXPECT_EQ(DH_Data2HexString(in, 0, out), out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], '#');
}

TEST(Data2Hex, NullPointers)
{
    char out[4];
    uint8_t b[2];
    ErrCode_Clear();
    // A null input or output gives ZQ_ERR_NULL_PARAM and records this module's name as the error's
    // file name; the string form returns nullptr instead.
    EXPECT_EQ(DH_Data2Hex(nullptr, 1, out), ZQ_ERR_NULL_PARAM);
    EXPECT_STREQ(ErrCode_GetFileName(), "data2hex_utl");
    EXPECT_EQ(DH_Data2Hex(b, 1, nullptr), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(DH_Data2HexString(nullptr, 1, out), nullptr);
    EXPECT_EQ(DH_Hex2Data(nullptr, 2, b), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(DH_Hex2Data("00", 2, nullptr), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(DH_HexString2Data(nullptr, b), ZQ_ERR_NULL_PARAM);
}

TEST(Data2Hex, DigitsToBytes)
{
    const struct {
        const char *hex;
        int rc;
        std::vector<uint8_t> bytes; // what out holds afterwards (guard 0xEE)
    } cases[] = {
        {"0aFf", 0, {0x0A, 0xFF, 0xEE}},
        {"0g", -1, {0xEE, 0xEE, 0xEE}},
        {"abc", 0, {0xAB, 0xEE, 0xEE}},         // odd last digit ignored
        {"12zz", -1, {0x12, 0xEE, 0xEE}},       // bytes before the bad pair stay
        {"", 0, {0xEE, 0xEE, 0xEE}},
        {"9AfB", 0, {0x9A, 0xFB, 0xEE}},
        {"0x12", -1, {0xEE, 0xEE, 0xEE}},
        {"1 ", -1, {0xEE, 0xEE, 0xEE}},
    };
    // Each text goes through both decoders, the one that takes a length and the one that reads to
    // the terminator, and they must agree on the result and the bytes. For "12zz" the first pair
    // is stored as 0x12 before the second pair fails with -1.
    for (const auto &c : cases) {
        uint8_t out[3];
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(DH_Hex2Data(c.hex, (uint32_t)strlen(c.hex), out), c.rc) << c.hex;
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), c.bytes) << c.hex;

        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(DH_HexString2Data(c.hex, out), c.rc) << c.hex;
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), c.bytes) << c.hex;
    }
}

TEST(Data2Hex, NoCheckStaysInsideOddRange)
{
    // Exactly three digits on the heap: reading a fourth is caught by ASan.
    std::vector<char> hex = {'a', 'B', '7'};
    uint8_t out[3];
    memset(out, 0xEE, sizeof(out));
    // Three digits give the one byte 0xAB; the odd last digit is not decoded and nothing past it
    // is read.
    EXPECT_EQ(DH_Hex2DataNoCheck(hex.data(), out, 3), 0);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xEE);

    std::vector<char> four = {'f', '0', '0', '9'};
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(DH_Hex2DataNoCheck(four.data(), out, 4), 0);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[1], 0x09);
    EXPECT_EQ(out[2], 0xEE);

    memset(out, 0xEE, sizeof(out));
    // A zero or negative length writes nothing and still returns 0.
    EXPECT_EQ(DH_Hex2DataNoCheck(four.data(), out, 0), 0);
    EXPECT_EQ(DH_Hex2DataNoCheck(four.data(), out, -4), 0);
    EXPECT_EQ(out[0], 0xEE);
}
