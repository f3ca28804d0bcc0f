#include "elf/elf_encrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

static std::vector<uint8_t> from_hex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

static elf_mem view(std::vector<uint8_t> &v) { return elf_mem{v.data(), v.size()}; }

// Computed from the definition of the format (suffix XOR, then chaining with
// the previous scrambled byte and the cycled key), not from this code.
TEST(Scrambler, KnownAnswer)
{
    std::vector<uint8_t> plain = from_hex(
        "7f454c469fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c");
    std::vector<uint8_t> want = from_hex(
        "7f454e437f86a35d9063d50872d889a8d3ea4b7dbc9fb5b0ee245188cf86");
    std::vector<uint8_t> v = plain;
    elf_mem m = view(v);
    EXPECT_FALSE(ELFLIB_IsEncrypted(&m));
    ASSERT_EQ(ELFLIB_Encrypt(&m), 0);
    EXPECT_EQ(v, want);
    EXPECT_TRUE(ELFLIB_IsEncrypted(&m));
    ASSERT_EQ(ELFLIB_Decrypt(&m), 0);
    EXPECT_EQ(v, plain);
}

TEST(Scrambler, RoundTripOverLengths)
{
    for (size_t len = 5; len <= 300; len++) {
        std::vector<uint8_t> plain(len);
        plain[0] = 0x7f, plain[1] = 'E', plain[2] = 'L', plain[3] = 'F';
        for (size_t i = 4; i < len; i++)
            plain[i] = (uint8_t)(i * 131 + len * 7);
        std::vector<uint8_t> v = plain;
        elf_mem m = view(v);
        ASSERT_EQ(ELFLIB_Encrypt(&m), 0) << len;
        EXPECT_EQ(v[0], 0x7f);
        EXPECT_EQ(v[2], 0x4e);
        EXPECT_EQ(v[3], 0x43);
        ASSERT_EQ(ELFLIB_Decrypt(&m), 0);
        ASSERT_EQ(v, plain) << "length " << len;

        // a change of the last plain byte enters every suffix XOR; the
        // chaining then cancels it in every second scrambled byte
        std::vector<uint8_t> a = plain, b = plain;
        b[len - 1] ^= 0x5a;
        elf_mem ma = view(a), mb = view(b);
        ELFLIB_Encrypt(&ma);
        ELFLIB_Encrypt(&mb);
        for (size_t j = 4; j < len; j++)
            ASSERT_EQ(a[j] ^ b[j], (j - 4) % 2 == 0 ? 0x5a : 0) << "length " << len << " byte " << j;
    }
}

TEST(Scrambler, ShortAndOddImages)
{
    // 5 bytes: only byte 4 changes, by the first key byte
    std::vector<uint8_t> five = {0x7f, 'E', 'L', 'F', 0x9a};
    elf_mem m5 = view(five);
    ASSERT_EQ(ELFLIB_Encrypt(&m5), 0);
    EXPECT_EQ(five, (std::vector<uint8_t>{0x7f, 0x45, 0x4e, 0x43, 0x9a ^ 'l'}));

    // 4 bytes: refused, unchanged; descrambling leaves even a marked one alone
    std::vector<uint8_t> four = {0x7f, 0x45, 0x4e, 0x43};
    elf_mem m4 = view(four);
    ErrCode_Clear();
    EXPECT_EQ(ELFLIB_Encrypt(&m4), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "elf_encrypt");
    EXPECT_FALSE(ELFLIB_IsEncrypted(&m4));
    EXPECT_EQ(ELFLIB_Decrypt(&m4), 0);
    EXPECT_EQ(four, (std::vector<uint8_t>{0x7f, 0x45, 0x4e, 0x43}));

    // a plain image is not touched by descrambling
    std::vector<uint8_t> plain = {0x7f, 'E', 'L', 'F', 1, 2, 3};
    std::vector<uint8_t> v = plain;
    elf_mem mp = view(v);
    EXPECT_EQ(ELFLIB_Decrypt(&mp), 0);
    EXPECT_EQ(v, plain);

    // other leading bytes are not kept: they come back as the ELF magic
    std::vector<uint8_t> odd = {1, 2, 3, 4, 5, 6, 7, 8};
    elf_mem mo = view(odd);
    ELFLIB_Encrypt(&mo);
    ELFLIB_Decrypt(&mo);
    EXPECT_EQ(odd, (std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 5, 6, 7, 8}));
}

TEST(Scrambler, TwoLayersAndBufferWindow)
{
    std::vector<uint8_t> plain(40);
    plain[0] = 0x7f, plain[1] = 'E', plain[2] = 'L', plain[3] = 'F';
    for (size_t i = 4; i < plain.size(); i++)
        plain[i] = (uint8_t)(i * 3);
    std::vector<uint8_t> once = plain;
    elf_mem m1 = view(once);
    ELFLIB_Encrypt(&m1);

    std::vector<uint8_t> twice = plain;
    elf_mem m2 = view(twice);
    ELFLIB_Encrypt(&m2);
    ELFLIB_Encrypt(&m2);
    EXPECT_TRUE(ELFLIB_IsEncrypted(&m2));
    EXPECT_NE(twice, once);
    ELFLIB_Decrypt(&m2);
    // one descrambling undoes only the outer layer, and its mark is gone
    EXPECT_FALSE(ELFLIB_IsEncrypted(&m2));
    EXPECT_EQ(twice[2], 0x4c);
    EXPECT_TRUE(std::equal(once.begin() + 4, once.end(), twice.begin() + 4));

    // the buffer forms work on the data window only
    std::vector<uint8_t> block(8 + plain.size() + 8, 0xee);
    std::copy(plain.begin(), plain.end(), block.begin() + 8);
    std::fill(block.begin() + 8 + plain.size(), block.end(), 0xdd);
    vbuf b = {block.size(), plain.size(), 8, 0, block.data()};
    ASSERT_EQ(ELFLIB_EncryptVbuf(&b), 0);
    EXPECT_TRUE(std::equal(once.begin(), once.end(), block.begin() + 8));
    EXPECT_EQ(block[7], 0xee);
    EXPECT_EQ(block[8 + plain.size()], 0xdd);
    ASSERT_EQ(ELFLIB_DecryptVbuf(&b), 0);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), block.begin() + 8));
}
