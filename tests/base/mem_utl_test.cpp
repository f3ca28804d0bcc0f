/*
 * Tests raw-memory helpers that work on explicit lengths: byte and substring search with and
 * without case, and a streaming search that carries partial matches across chunks. It also covers
 * in-place rotation and moves, block swap and copy, all-zero and all-0xFF checks, byte
 * replacement, and hex dumps into a buffer or through a print callback. '#' guard bytes around
 * buffers show each helper writes only within its length. The error state is cleared and checked
 * to show successful calls record nothing.
 */
#include "base/mem_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

static const char *cs(const void *p)
{
    return static_cast<const char *>(p);
}

TEST(Mem, FindAndMem)
{
    const char d[] = "abcabd";
    // Only the given length is searched, so 2 bytes never reach the 'c'. FindOneOf returns the
    // earliest byte that appears in the set.
    EXPECT_EQ(cs(MEM_FindByte(d, 6, 'c')), d + 2);
    EXPECT_EQ(MEM_FindByte(d, 2, 'c'), nullptr);
    EXPECT_EQ(cs(MEM_FindOneOf(d, 6, "xdc", 3)), d + 2);
    EXPECT_EQ(MEM_FindOneOf(d, 6, "xyz", 3), nullptr);

    const struct {
        uint32_t len;
        const char *pat;
        int pos; // -1: NULL
    } cases[] = {
        {6, "abd", 3}, // at the very end
        {6, "ab", 0},  {5, "abd", -1}, {6, "abcabdx", -1}, {6, "d", 5}, {6, "bca", 1},
    };
    for (const auto &c : cases) {
        // Length 5 drops the final 'd' so "abd" is not found, and a pattern longer than the data
        // never matches.
        const void *r = MEM_Mem(d, c.len, c.pat, (uint32_t)strlen(c.pat));
        if (c.pos < 0)
            EXPECT_EQ(r, nullptr) << c.pat;
        else
            EXPECT_EQ(cs(r), d + c.pos) << c.pat;
    }
}

TEST(Mem, CaseCmpAndCaseMem)
{
    const struct {
        const char *a;
        const char *b;
        int r;
    } cases[] = {
        {"ABC", "abcd", -1}, {"abd", "ABC", 1}, {"AbC", "aBc", 0}, {"abcd", "ab", 1},
        {"", "", 0},         {"a", "B", 'a' - 'b'},
        // Bytes above 0x7F are compared as unsigned values.
        {"\xff", "a", 0xff - 'a'},
    };
    // The result is the difference of the first differing bytes after case folding ('a' - 'b' for
    // "a"/"B"). A shorter prefix gives -1 and a longer one 1.
    for (const auto &c : cases)
        EXPECT_EQ(MEM_CaseCmp(c.a, (uint32_t)strlen(c.a), c.b, (uint32_t)strlen(c.b)), c.r)
            << c.a << " / " << c.b;

    const char d[] = "xxHeLLo";
    EXPECT_EQ(cs(MEM_CaseMem(d, 7, "hello", 5)), d + 2);
    EXPECT_EQ(cs(MEM_CaseMem(d, 7, "X", 1)), d);
    EXPECT_EQ(MEM_CaseMem(d, 6, "hello", 5), nullptr);
    EXPECT_EQ(MEM_CaseMem(d, 4, "hello", 5), nullptr);
    // Passing -1 as the length returns NULL.
    EXPECT_EQ(MEM_CaseMem(d, -1, "x", 1), nullptr);
}

// Runs the streaming search over the chunks; the result of the call that
// completed the match, or -20.
static int64_t stream_find(const std::string &pattern, const std::vector<std::string> &chunks)
{
    // The pattern lives in its own heap block of exactly its length.
    std::vector<uint8_t> pat(pattern.begin(), pattern.end());
    // Offsets are counted from the start of the whole stream, not the chunk: "abac" over "ab" +
    // "abac" is reported at 2, just as std::string::find gives for "ababac".
    mem_stream_find st;
    MEM_StreamFindInit(&st, pat.data(), (uint32_t)pat.size());
    for (const auto &c : chunks) {
        std::vector<uint8_t> bytes(c.begin(), c.end());
        // off starts with a sentinel so an offset the search never wrote would show.
        uint32_t off = 0xdeadbeef;
        if (MEM_StreamFind(&st, bytes.data(), (uint32_t)bytes.size(), &off) == 0)
            return off;
    }
    return ZQ_ERR_NOT_FOUND;
}

TEST(Mem, StreamFindCases)
{
    // Partial matches are carried from one chunk to the next. After a mismatch the search resumes
    // from the longest matched prefix that is also a suffix, so "aab" in "aaab" is found at 1.
    // Empty chunks are passed through.
    const struct {
        const char *pattern;
        std::vector<std::string> chunks;
        int64_t result;
    } cases[] = {
        {"xyz", {"..x", "yz."}, 2},
        {"ab", {"aab"}, 1},              // restart inside a partial match
        {"aab", {"aaab"}, 1},
        {"abac", {"ab", "abac"}, 2},
        {"abab", {"aba", "bab"}, 0},
        {"aa", {"a", "a"}, 0},
        {"abc", {"ab", "d", "abx"}, ZQ_ERR_NOT_FOUND},
        {"aabaaa", {"aabaa", "baaa"}, 3},
        {"q", {"", "", "..q"}, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_find(c.pattern, c.chunks), c.result) << c.pattern;
}

TEST(Mem, StreamFindMatchesStringFind)
{
    // Small alphabet, many overlapping prefixes, random chunk boundaries.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        std::string pat, text;
        // Patterns are 1 to 5 bytes and texts 0 to 23 bytes. Chunk sizes of 0 to 4 include empty
        // chunks, and std::string::find gives the expected offset.
        int plen = 1 + rng() % 5, tlen = rng() % 24;
        for (int i = 0; i < plen; i++)
            pat += "ab"[rng() % 2];
        for (int i = 0; i < tlen; i++)
            text += "ab"[rng() % 2];
        std::vector<std::string> chunks;
        for (size_t at = 0; at < text.size();) {
            size_t n = rng() % 5;
            chunks.push_back(text.substr(at, n));
            at += n;
        }
        size_t want = text.find(pat);
        EXPECT_EQ(stream_find(pat, chunks), want == std::string::npos ? (int64_t)ZQ_ERR_NOT_FOUND : (int64_t)want)
            << pat << " in " << text;
    }
}

TEST(Mem, StreamFindAfterMatch)
{
    std::vector<uint8_t> pat = {'a', 'b'};
    mem_stream_find st;
    MEM_StreamFindInit(&st, pat.data(), 2);
    uint32_t off = 0;
    ASSERT_EQ(MEM_StreamFind(&st, "xab", 3, &off), 0);
    EXPECT_EQ(off, 1u);
    // A reported match stays reported; nothing past the pattern is read.
    off = 0;
    // After a match, further calls keep returning 0 with the first offset, 1, until Init resets
    // the state. Counting then restarts, giving 2 for the same chunk.
    EXPECT_EQ(MEM_StreamFind(&st, "zzab", 4, &off), 0);
    EXPECT_EQ(off, 1u);
    MEM_StreamFindInit(&st, pat.data(), 2);
    EXPECT_EQ(MEM_StreamFind(&st, "zzab", 4, &off), 0);
    EXPECT_EQ(off, 2u);
}

TEST(Mem, SwapByOffAndMoveData)
{
    const struct {
        const char *in;
        int32_t off;
        const char *out;
    } swaps[] = {
        {"abcde", 2, "cdeab"}, {"abcde", 5, "abcde"}, {"abcde", 9, "abcde"}, {"abcd", 2, "cdab"},
        {"abcde", 0, "abcde"}, {"abcde", 4, "eabcd"}, {"ab", 1, "ba"},
    };
    for (const auto &s : swaps) {
        char buf[16];
        memset(buf, '#', sizeof(buf));
        size_t n = strlen(s.in);
        memcpy(buf, s.in, n);
        ErrCode_Clear();
        // SwapByOff rotates left by off, so "abcde" with 2 becomes "cdeab". An off of 0, equal to
        // the length, or past it leaves the data unchanged, and every case returns 0 without
        // recording an error.
        EXPECT_EQ(MEM_SwapByOff(buf, (int32_t)n, s.off), 0) << s.in << " " << s.off;
        EXPECT_EQ(std::string(buf, n), s.out) << s.in << " " << s.off;
        EXPECT_EQ(buf[n], '#');
        EXPECT_EQ(ErrCode_GetCode(), 0);
    }

    const struct {
        uint32_t at, len;
        int64_t dist;
        const char *out;
    } moves[] = {
        {1, 2, 2, "adebcf"}, {1, 2, -1, "bcadef"}, {1, 0, 3, "abcdef"}, {1, 2, 0, "abcdef"},
        {0, 1, 5, "bcdefa"}, {5, 1, -5, "fabcde"}, {0, 3, 3, "defabc"},
    };
    for (const auto &m : moves) {
        char buf[8] = "abcdef";
        buf[7] = '#';
        ErrCode_Clear();
        // MoveData shifts len bytes by dist and moves the bytes in between the other way. "bc" at
        // 1 moved by 2 gives "adebcf", and a len or dist of 0 changes nothing.
        EXPECT_EQ(MEM_MoveData(buf + m.at, m.len, m.dist), 0);
        EXPECT_STREQ(buf, m.out) << m.at << " " << m.len << " " << m.dist;
        EXPECT_EQ(buf[7], '#');
        EXPECT_EQ(ErrCode_GetCode(), 0);
    }
    char buf[] = "abcdef";
    // MoveDataTo names the destination instead of the distance; buf + 3 is the same move as dist
    // 2.
    EXPECT_EQ(MEM_MoveDataTo(buf + 1, 2, buf + 3), 0);
    EXPECT_STREQ(buf, "adebcf");
}

TEST(Mem, BlocksAndBytes)
{
    char a[] = "abc", b[] = "xyz";
    EXPECT_EQ(MEM_Swap(a, b, 3), a);
    EXPECT_STREQ(a, "xyz");
    EXPECT_STREQ(b, "abc");
    // A length of -1 swaps nothing and still returns the first pointer.
    EXPECT_EQ(MEM_Swap(a, b, -1), a);
    EXPECT_STREQ(a, "xyz");

    char r[5] = "####";
    // Exactly len bytes are written, reversed, and a length of 0 writes nothing.
    MEM_ReverseCopy("abc", 3, r);
    EXPECT_STREQ(r, "cba#");
    MEM_ReverseCopy("abc", 0, r);
    EXPECT_STREQ(r, "cba#");
    char c[4] = "###";
    EXPECT_EQ(MEM_Copy(c, "ab", 2), c);
    EXPECT_STREQ(c, "ab#");

    const uint8_t z[] = {0, 0, 0, 1}, f[] = {0xff, 0xff, 0xfe};
    // Only the first n bytes are checked, and a length of 0 counts as all zero (or all 0xFF).
    EXPECT_EQ(MEM_IsAllZero(z, 0), 1);
    EXPECT_EQ(MEM_IsAllZero(z, 3), 1);
    EXPECT_EQ(MEM_IsAllZero(z, 4), 0);
    EXPECT_EQ(MEM_IsAllFF(f, 0), 1);
    EXPECT_EQ(MEM_IsAllFF(f, 2), 1);
    EXPECT_EQ(MEM_IsAllFF(f, 3), 0);

    char s[] = "a.b.c";
    // ReplaceByte returns how many bytes it changed. ReplaceFirstByte changes at most one and
    // finds no '/' in the first 3 bytes "a-b".
    EXPECT_EQ(MEM_ReplaceByte(s, 5, '.', '/'), 2);
    EXPECT_STREQ(s, "a/b/c");
    EXPECT_EQ(MEM_ReplaceByte(s, 5, '.', '/'), 0);
    EXPECT_EQ(MEM_ReplaceFirstByte(s, 5, '/', '-'), 1);
    EXPECT_STREQ(s, "a-b/c");
    EXPECT_EQ(MEM_ReplaceFirstByte(s, 3, '/', '-'), 0);
}

TEST(Mem, HexDumpLayouts)
{
    uint8_t d[20];
    for (int i = 0; i < 20; i++)
        d[i] = (uint8_t)i;
    char buf[128];
    const std::string line1 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n";
    // Each line holds up to 16 bytes as lowercase hex pairs separated by spaces, and the return
    // value is the number of bytes printed.
    EXPECT_EQ(MEM_SprintHex(d, 20, buf, sizeof(buf)), 20);
    EXPECT_EQ(std::string(buf), line1 + "10 11 12 13\n");

    // A short buffer: as many groups as fit, terminated, guard untouched.
    char small[11];
    memset(small, '#', sizeof(small));
    // Each group takes 3 characters, so "00 01 02\n" is 9 and the terminator brings it to 10. A
    // size of 3 cannot hold one group plus its terminator, so nothing is printed.
    EXPECT_EQ(MEM_SprintHex(d, 20, small, 10), 3);
    EXPECT_STREQ(small, "00 01 02\n");
    EXPECT_EQ(small[10], '#');
    memset(small, '#', sizeof(small));
    EXPECT_EQ(MEM_SprintHex(d, 20, small, 3), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(MEM_SprintHex(d, 20, small, 0), 0);

    std::string l16;
    for (int i = 0; i < 16; i++) {
        char g[8];
        snprintf(g, sizeof(g), "0x%02x,", i);
        l16 += g;
    }
    // Each byte is written as "0x%02x," with 16 per line, so 17 bytes start a second line
    // "0x10,\n".
    EXPECT_EQ(MEM_SprintHexList(d, 17, buf, sizeof(buf)), 17);
    EXPECT_EQ(std::string(buf), l16 + "\n0x10,\n");
    EXPECT_EQ(MEM_SprintHexList(d, 16, buf, sizeof(buf)), 16);
    EXPECT_EQ(std::string(buf), l16 + "\n");
    memset(small, '#', sizeof(small));
    // One group needs 5 + 1 ('\n') + 1 (terminator) = 7 bytes and two need 12. A size of 11
    // therefore fits 1 byte and a size of 6 fits none.
    EXPECT_EQ(MEM_SprintHexList(d, 20, small, 11), 1);
    EXPECT_STREQ(small, "0x00,\n");
    EXPECT_EQ(MEM_SprintHexList(d, 20, small, 6), 0);
    EXPECT_STREQ(small, "");
}

static std::vector<std::string> printed;
static void collect(const char *text)
{
    printed.push_back(text);
}

TEST(Mem, PrintHexLines)
{
    uint8_t d[20];
    for (int i = 0; i < 20; i++)
        d[i] = (uint8_t)(0xf0 + i);
    printed.clear();
    // The callback gets one string per line of 16 bytes.
    MEM_PrintHex(d, 20, collect);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n");
    EXPECT_EQ(printed[1], "00 01 02 03\n");

    uint8_t e[33];
    for (int i = 0; i < 33; i++)
        e[i] = (uint8_t)i;
    printed.clear();
    MEM_PrintHexList(e, 33, collect);
    ASSERT_EQ(printed.size(), 3u);
    // A full list line is 16 * 5 + 1 = 81 characters.
    EXPECT_EQ(printed[0].size(), 81u);
    EXPECT_EQ(printed[1].substr(0, 10), "0x10,0x11,");
    EXPECT_EQ(printed[2], "0x20,\n");

    zt_capture_begin();
    // With a NULL callback the lines go to standard output, which is captured here. The 17th byte
    // wraps to 0x00, and a length of 0 prints nothing.
    MEM_PrintHex(d, 17, nullptr);
    MEM_PrintHex(d, 0, nullptr);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.out, "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n00\n");
}
