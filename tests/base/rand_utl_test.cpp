/*
 * Tests the rand_utl helpers built on the C library's rand(); reseeding with srand replays the
 * same draws, so outputs can be predicted exactly. RAND_Get joins the low 16 bits of two draws,
 * trivial ranges draw nothing, RAND_GetRange takes its bounds either way round and reaches both,
 * and RAND_Fill takes one draw per byte.
 */
#include "base/rand_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// The same seed gives the same rand() sequence, so the draws can be replayed.
TEST(Rand, GetCombinesTwoDraws)
{
    srand(42);
    // The first draw gives the low half of the word, the second the high half.
    uint32_t lo = (uint32_t)rand() & 0xffff, hi = (uint32_t)rand() & 0xffff;
    srand(42);
    EXPECT_EQ(RAND_Get(), lo | hi << 16);
}

TEST(Rand, NoDrawForTrivialRanges)
{
    srand(9);
    int next = rand();
    srand(9);
    EXPECT_EQ(RAND_GetUnder(0), 0u);
    EXPECT_EQ(RAND_GetUnder(1), 0u);
    EXPECT_EQ(RAND_GetRange(7, 7), 7u);
    EXPECT_EQ(rand(), next); // nothing was drawn
}

TEST(Rand, RangesStayInsideBounds)
{
    srand(1);
    const struct {
        uint32_t lo, hi, min, max;
    } cases[] = {
        {10, 12, 10, 12},
        {12, 10, 10, 12}, // bounds given the wrong way round
        {0xfffffff0u, 0xffffffffu, 0xfffffff0u, 0xffffffffu},
        {0xffffffffu, 0xfffffff0u, 0xfffffff0u, 0xffffffffu},
        {0, 1, 0, 1},
        {5, 0, 0, 5},
    };
    for (const auto &c : cases) {
        bool seen_min = false, seen_max = false;
        for (int i = 0; i < 400; i++) {
            uint32_t v = RAND_GetRange(c.lo, c.hi);
            ASSERT_GE(v, c.min) << c.lo << ".." << c.hi;
            ASSERT_LE(v, c.max) << c.lo << ".." << c.hi;
            seen_min |= v == c.min;
            seen_max |= v == c.max;
        }
        EXPECT_TRUE(seen_min && seen_max) << c.lo << ".." << c.hi;
    }
    // 6000 draws under 6 average 1000 per value; more than 800 each is a loose evenness check.
    std::vector<int> hist(6);
    for (int i = 0; i < 6000; i++) {
        uint32_t v = RAND_GetUnder(6);
        ASSERT_LT(v, 6u);
        hist[v]++;
    }
    for (int h : hist)
        EXPECT_GT(h, 800);
    // The whole 32-bit range gives full words, not always lo.
    bool varied = false;
    for (int i = 0; i < 8 && !varied; i++)
        varied = RAND_GetRange(0, 0xffffffffu) != RAND_GetRange(0, 0xffffffffu);
    EXPECT_TRUE(varied);
}

TEST(Rand, FillAndNonZero)
{
    srand(5);
    uint8_t want[9];
    // Each byte is the low byte of one draw, in draw order.
    for (int i = 0; i < 8; i++)
        want[i] = (uint8_t)rand();
    srand(5);
    uint8_t buf[9];
    buf[8] = 0xEE;
    RAND_Fill(buf, 8);
    EXPECT_EQ(memcmp(buf, want, 8), 0);
    // Fill writes exactly the bytes asked for and nothing past them.
    EXPECT_EQ(buf[8], 0xEE);
    for (int i = 0; i < 200; i++) {
        EXPECT_NE(RAND_GetNonZero(), 0u);
        EXPECT_NE(RAND_GetNonZero16(), 0u);
    }
}
