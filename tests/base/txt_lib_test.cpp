/*
 * Checks the bounded copy and append helpers, number parsing, character-class tests and search
 * helpers from base/txt_lib.h with table-driven gtest cases. Each table row pairs an input with
 * the expected return value and output text. Buffers are prefilled with '#', so a byte a helper
 * must not touch can be checked after the call. The decimal parsing test also reads the error
 * record, so ErrCode_Clear runs before each checked call.
 */
#include "base/txt_lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/errcode_utl.h"

TEST(TxtLib, StrlcpyStrlcat)
{
    // Rows give the source, the size passed, the expected buffer text and the expected return. The
    // return is always strlen(src), whatever the size: "abcdef" with size 4 writes "abc" plus a
    // terminator and returns 6, so a return at or above size signals truncation.
    const struct {
        const char *src;
        uint32_t size;
        const char *out; // NULL: nothing written
        uint32_t ret;
    } cpys[] = {{"abcdef", 4, "abc", 6}, {"abc", 1, "", 3}, {"abc", 0, nullptr, 3}, {"ab", 4, "ab", 2}, {"", 4, "", 0}};
    for (const auto &c : cpys) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(TXT_Strlcpy(buf, c.src, c.size), c.ret) << c.src;
        if (c.out) {
            EXPECT_STREQ(buf, c.out);
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        // No byte at or past buf[size] may be written: with size 4 only buf[0..3] are used, so
        // buf[4] is still '#'.
        EXPECT_EQ(buf[c.size], '#') << c.src << " " << c.size;
    }
    char same[] = "abcdef";
    // Source and destination are the same array, and the expected result is the same as for
    // separate buffers: "abc" and a return of 6.
    EXPECT_EQ(TXT_Strlcpy(same, same, 4), 6u);
    EXPECT_STREQ(same, "abc");

    // Rows give the existing dst, the appended src, the total size, the expected text and the
    // return. When dst is terminated within size, the return is strlen(dst) + strlen(src): "ab" +
    // "xyz" with size 4 has room only for 'x' and returns 5.
    const struct {
        const char *dst;
        const char *src;
        uint32_t size;
        const char *out;
        uint32_t ret;
    } cats[] = {
        {"ab", "xyz", 4, "abx", 5}, {"ab", "xyz", 8, "abxyz", 5}, {"abc", "x", 4, "abc", 4},
        {"abcd", "xy", 4, nullptr, 6}, // no terminator within size: size + strlen(src)
        {"ab", "xy", 0, nullptr, 2},
    };
    for (const auto &c : cats) {
        char buf[10];
        memset(buf, '#', sizeof(buf));
        // Only dst and its terminator are copied, so the tail stays '#', and the snapshot taken
        // next records every byte.
        memcpy(buf, c.dst, strlen(c.dst) + 1);
        std::string before(buf, sizeof(buf));
        EXPECT_EQ(TXT_Strlcat(buf, c.src, c.size), c.ret) << c.dst << "+" << c.src;
        if (c.out) {
            EXPECT_STREQ(buf, c.out);
            // The byte at buf[size] must be unchanged: for "ab" + "xyz" with size 4, buf[4] is
            // still the '#' from the fill.
            EXPECT_EQ(buf[c.size], before[c.size]);
        } else {
            // With no terminator inside size, the buffer is left byte for byte as it was: "abcd"
            // with size 4 plus "xy" returns 4 + 2 = 6, and size 0 returns just strlen("xy") = 2.
            EXPECT_EQ(std::string(buf, sizeof(buf)), before);
        }
    }

    char *d = TXT_Strdup("hello");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hello");
    MEM_Free(d, "test", 0);
    EXPECT_EQ(TXT_Strdup(nullptr), nullptr);
    char cp[4];
    // cp has exactly strlen("abc") + 1 bytes, and a return of 0 means the copy succeeded.
    EXPECT_EQ(TXT_Strcpy(cp, "abc"), 0);
    EXPECT_STREQ(cp, "abc");
}

TEST(TxtLib, DecimalToU32)
{
    // Negative inputs wrap modulo 2^32: "-5" gives 4294967296 - 5 = 4294967291, and "-4294967295"
    // gives 1. NULL or empty input gives -4, malformed text (a lone sign, a leading space or plus,
    // trailing letters) gives -7, and a magnitude above 4294967295 gives -8. Leading zeros are
    // accepted.
    const struct {
        const char *s;
        int rc;
        uint32_t v;
    } cases[] = {
        {"0", 0, 0},
        {"123", 0, 123},
        {"-1", 0, 4294967295u},
        {"-5", 0, 4294967291u},
        {"4294967295", 0, 4294967295u},
        {"-4294967295", 0, 1},
        {"4294967296", -8, 0},           // beyond 32 bits on every build
        {"-4294967296", -8, 0},
        {"99999999999999999999999", -8, 0},
        {"0000000000004294967295", 0, 4294967295u},
        {"12x", -7, 0},
        {"-", -7, 0},
        {" 1", -7, 0},
        {"+1", -7, 0},
        {"", -4, 0},
        {nullptr, -4, 0},
    };
    for (const auto &c : cases) {
        // 77 is a sentinel: a failing call must leave the output untouched.
        uint32_t v = 77;
        ErrCode_Clear();
        EXPECT_EQ(TXT_Atoui(c.s, &v), c.rc) << (c.s ? c.s : "NULL");
        EXPECT_EQ(v, c.rc == 0 ? c.v : 77u) << (c.s ? c.s : "NULL");
        // -7 is returned without a record; -4 and -8 are recorded.
        EXPECT_EQ(ErrCode_GetCode(), c.rc == -7 ? 0 : c.rc) << (c.s ? c.s : "NULL");
        // TXT_AtouiOrZero folds every failure into 0, which is why failing rows carry v = 0.
        EXPECT_EQ(TXT_AtouiOrZero(c.s), c.v);
    }
    uint32_t v = 0;
    // "12345678901" needs more than 32 bits, so the result is -8. A negative value wraps as in
    // TXT_Atoui.
    EXPECT_EQ(TXT_AtouiWithCheck("12345678901", &v), -8);
    EXPECT_EQ(TXT_AtouiWithCheck("-123456789", &v), 0);
    EXPECT_EQ(v, (uint32_t)-123456789);
    EXPECT_EQ(TXT_AtouiWithCheck("4294967296", &v), -8);
    EXPECT_EQ(TXT_AtouiWithCheck(nullptr, &v), -4);
    EXPECT_EQ(TXT_AtouiWithCheck("1a", &v), -7);

    // Only the first n characters are examined: "1a" with n = 1 sees just "1" and counts as
    // numeric. A leading '-' is allowed, but a lone '-', n = 0 or NULL gives 0.
    EXPECT_EQ(TXT_IsNum("-12", 3), 1);
    EXPECT_EQ(TXT_IsNum("-", 1), 0);
    EXPECT_EQ(TXT_IsNum("1a", 2), 0);
    EXPECT_EQ(TXT_IsNum("1a", 1), 1);
    EXPECT_EQ(TXT_IsNum("12", 0), 0);
    EXPECT_EQ(TXT_IsNum(nullptr, 2), 0);
}

TEST(TxtLib, OtherNumbers)
{
    int64_t ll = 0;
    EXPECT_EQ(TXT_Atoll("-9000000000", &ll), 0);
    EXPECT_EQ(ll, -9000000000ll);
    // Trailing garbage gives -1 here, not the -7 that TXT_Atoui returns.
    EXPECT_EQ(TXT_Atoll("9x", &ll), -1);
    EXPECT_EQ(TXT_Atoll("", &ll), -4);

    // The "0x" prefix is optional. "zz" still returns 0 with value 0. Beyond eight digits only the
    // low 32 bits remain: "123456789" gives 0x23456789.
    const struct {
        const char *s;
        uint32_t v;
    } hex[] = {{"0x10", 16}, {"ff", 255}, {"zz", 0}, {"1ffffffff", 0xffffffffu}, {"123456789", 0x23456789u}};
    for (const auto &h : hex) {
        uint32_t v = 1;
        EXPECT_EQ(TXT_XAtoui(h.s, &v), 0) << h.s;
        EXPECT_EQ(v, h.v) << h.s;
    }
    uint32_t v;
    EXPECT_EQ(TXT_XAtoui("", &v), -4);
    EXPECT_EQ(TXT_XAtoui(nullptr, &v), -4);

    // The result is 64-bit, wide enough for -2147483649, which lies below INT32_MIN.
    EXPECT_EQ(TXT_AtolBase("-2147483649", 10), -2147483649ll);
    EXPECT_EQ(TXT_AtolBase("7f", 16), 127);

    // The width pads with leading zeros but never truncates: 5 with width 2 is still "101". A zero
    // or negative width gives the bare digits, so 0 with width 0 is "" while width 1 gives "0".
    const struct {
        uint64_t v;
        int width;
        const char *out;
    } bins[] = {{5, 8, "00000101"}, {5, 0, "101"}, {0, 0, ""}, {5, 2, "101"}, {0, 1, "0"}, {5, -3, "101"}};
    for (const auto &b : bins) {
        char buf[66];
        memset(buf, '#', sizeof(buf));
        EXPECT_STREQ(TXT_ToBinStr(b.v, b.width, buf), b.out);
    }
    char buf[66];
    // buf[65] is a sentinel: width 100 is capped at 64 digits, so the terminator lands at buf[64]
    // and buf[65] stays '#'.
    buf[65] = '#';
    EXPECT_EQ(std::string(TXT_ToBinStr(5, 64, buf)), std::string(61, '0') + "101");
    EXPECT_EQ(std::string(TXT_ToBinStr(~0ull, 100, buf)), std::string(64, '1'));
    EXPECT_EQ(buf[65], '#');
}

TEST(TxtLib, ClassesAndMembership)
{
    // With n = 0 nothing is checked, so the result is 1. TXT_IsAlnum instead returns 0 for n = 0.
    EXPECT_EQ(TXT_IsAllInSet("abba", 4, "ab"), 1);
    EXPECT_EQ(TXT_IsAllInSet("abc", 3, "ab"), 0);
    EXPECT_EQ(TXT_IsAllInSet("ab", 3, "ab"), 1); // the terminator counts as found
    EXPECT_EQ(TXT_IsAllInSet("x", 0, "ab"), 1);
    EXPECT_EQ(TXT_IsAlnumDotDash("a-1.B", 5), 1);
    EXPECT_EQ(TXT_IsAlnumDotDash("a_b", 3), 0);
    EXPECT_EQ(TXT_IsAlnum("a1B", 3), 1);
    EXPECT_EQ(TXT_IsAlnum("a-", 2), 0);
    EXPECT_EQ(TXT_IsAlnum("a", 0), 0);
    // A byte above 0x7F is not counted as alphanumeric.
    EXPECT_EQ(TXT_IsAlnum("\xe9", 1), 0);
    EXPECT_EQ(TXT_HasChar('b', "abc", 3), 1);
    EXPECT_EQ(TXT_HasChar('c', "abc", 2), 0);
    EXPECT_EQ(TXT_HasChar(0x100 + 'a', "abc", 3), 1); // low 8 bits
    // The search goes by length, so the embedded NUL at offset 2 is inside the range and is found.
    EXPECT_EQ(TXT_HasChar(0, "ab\0c", 4), 1);
    EXPECT_EQ(TXT_HasChar('a', "abc", 0), 0);
}

TEST(TxtLib, Searches)
{
    // Offsets in "a.b.c": '.' at 1 and 3, 'c' at 4, the terminator at 5.
    const char *s = "a.b.c";
    EXPECT_EQ(TXT_Strnchr(s, '.', 5), s + 1);
    // 'c' sits at offset 4, just outside the first 4 bytes. Searching for 0 with a large n finds
    // the terminator at s + 5.
    EXPECT_EQ(TXT_Strnchr(s, 'c', 4), nullptr);
    EXPECT_EQ(TXT_Strnchr(s, 0, 10), s + 5);
    EXPECT_EQ(TXT_Strnchr(s, 'x', 100), nullptr); // stops at the terminator
    EXPECT_EQ(TXT_Strnchr(nullptr, 'a', 3), nullptr);
    EXPECT_EQ(TXT_Strnchr(s, 'a', 0), nullptr);

    // The first character belonging to the set wins: 'b' at 2 precedes 'c' at 4. An empty set
    // finds nothing.
    EXPECT_EQ(TXT_FindFirstOf(s, "cb"), s + 2);
    EXPECT_EQ(TXT_FindFirstOf(s, ""), nullptr);
    EXPECT_EQ(TXT_FindFirstOf(s, "xy"), nullptr);
    EXPECT_EQ(TXT_FindFirstOfN(s, 2, "b"), nullptr);
    EXPECT_EQ(TXT_FindFirstOfN(s, 3, "b"), s + 2);
    const char z[] = "ab\0c";
    EXPECT_EQ(TXT_FindFirstOfN(z, 4, "c"), z + 3); // reads the whole length
    // The second argument acts as a character set, not a substring, so '.' at offset 1 is found
    // before 'c'.
    EXPECT_EQ(TXT_FindFirstOfStr(s, "c."), s + 1);

    EXPECT_EQ(TXT_FindLastCharN(s, '.', 5), s + 3);
    // With n = 3 only "a.b" is searched, so the last '.' is the one at offset 1.
    EXPECT_EQ(TXT_FindLastCharN(s, '.', 3), s + 1);
    EXPECT_EQ(TXT_FindLastCharN(s, '.', 0), nullptr);
    EXPECT_EQ(TXT_Strrchr(s, '.'), s + 3);
    EXPECT_EQ(TXT_Strrchr(s, 'x'), nullptr);

    // Counting starts at 1. n = 0 returns the string start itself, and a third '.' does not exist.
    EXPECT_EQ(TXT_FindNthChar(s, '.', 0), s);
    EXPECT_EQ(TXT_FindNthChar(s, '.', 1), s + 1);
    EXPECT_EQ(TXT_FindNthChar(s, '.', 2), s + 3);
    EXPECT_EQ(TXT_FindNthChar(s, '.', 3), nullptr);
    EXPECT_EQ(TXT_FindNthChar(s, 0, 2), nullptr); // never past the terminator
    EXPECT_EQ(TXT_FindNthChar(nullptr, '.', 1), nullptr);
    EXPECT_EQ(TXT_CountChar(s, '.'), 2u);
    EXPECT_EQ(TXT_CountChar(s, 'x'), 0u);

    const char d[] = "xxHello";
    // The length bounds the haystack: "Hello" ends at byte 7, so length 6 cuts it off. An empty
    // needle matches at the start. TXT_MemFind is case-sensitive, TXT_MemCaseFind is not.
    EXPECT_EQ(TXT_MemFind(d, "Hello", 7), d + 2);
    EXPECT_EQ(TXT_MemFind(d, "Hello", 6), nullptr);
    EXPECT_EQ(TXT_MemFind(d, "", 0), d);
    EXPECT_EQ(TXT_MemFind(d, "hello", 7), nullptr);
    EXPECT_EQ(TXT_MemCaseFind(d, "hELLO", 7), d + 2);
    EXPECT_EQ(TXT_MemCaseFind(d, "hELLO", 6), nullptr);

    const char *f = "file.o";
    // The returned pointer is where the suffix starts inside the string. A string shorter than the
    // suffix gives NULL.
    EXPECT_EQ(TXT_EndsWith(f, ".o", 2), f + 4);
    EXPECT_EQ(TXT_EndsWith(f, ".c", 2), nullptr);
    EXPECT_EQ(TXT_EndsWith(f, ".oxx", 2), f + 4); // only the first n of suffix
    EXPECT_EQ(TXT_EndsWith("o", ".o", 2), nullptr);

    // The 4-byte prefix must be followed by the separator or the end: "loader" continues with 'e',
    // "lo" is too short and "lost" differs.
    EXPECT_EQ(TXT_StartsWithWord("load qel", "load", 4, ' '), 1);
    EXPECT_EQ(TXT_StartsWithWord("load", "load", 4, ' '), 1);
    EXPECT_EQ(TXT_StartsWithWord("loader", "load", 4, ' '), 0);
    EXPECT_EQ(TXT_StartsWithWord("lo", "load", 4, ' '), 0);
    EXPECT_EQ(TXT_StartsWithWord("lost x", "load", 4, ' '), 0);
}
