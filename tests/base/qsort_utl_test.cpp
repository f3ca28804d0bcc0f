#include "base/qsort_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

struct rec {
    int32_t key;
    char tag;
};

static int32_t by_key(const void *a, const void *b)
{
    int32_t x = static_cast<const rec *>(a)->key, y = static_cast<const rec *>(b)->key;
    return x < y ? -1 : x > y;
}

static std::string sort_tags(std::vector<rec> v)
{
    ZQ_QSort(v.data(), (int32_t)v.size(), (int32_t)sizeof(rec), by_key);
    std::string tags;
    for (const rec &r : v)
        tags += r.tag;
    return tags;
}

// The orders below were worked out by hand from the steps of the sort: median
// of three, the partition, the skip of elements equal to the pivot and the
// selection sort of short ranges.
TEST(QSort, FixedOrderOfEqualElements)
{
    // 9 elements: one partition (pivot 5e), then [7,8] and [0,5] by selection.
    EXPECT_EQ(sort_tags({{5, 'a'}, {3, 'b'}, {5, 'c'}, {1, 'd'}, {5, 'e'}, {3, 'f'}, {9, 'g'}, {5, 'h'}, {3, 'i'}}),
              "dfbiechag");
    // 8 elements and fewer: selection sort only.
    EXPECT_EQ(sort_tags({{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}}), "bdca");
    // Two equal elements are exchanged: the first equal greatest goes last.
    EXPECT_EQ(sort_tags({{1, 'a'}, {1, 'b'}}), "ba");
    EXPECT_EQ(sort_tags({{1, 'a'}, {1, 'b'}, {1, 'c'}}), "bca");
}

TEST(QSort, DegenerateArguments)
{
    std::vector<rec> v = {{2, 'a'}, {1, 'b'}};
    std::vector<rec> keep = v;
    ZQ_QSort(v.data(), 1, sizeof(rec), by_key);
    ZQ_QSort(v.data(), 0, sizeof(rec), by_key);
    ZQ_QSort(v.data(), 2, 0, by_key);
    ZQ_QSort(v.data(), -3, sizeof(rec), by_key);
    EXPECT_EQ(v[0].tag, keep[0].tag);
    EXPECT_EQ(v[1].tag, keep[1].tag);
}

TEST(QSort, SortsLikeStdSort)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 400; round++) {
        size_t n = rng() % 300;
        int range = 1 + rng() % (round % 2 ? 4 : 1000); // many equal keys or few
        std::vector<rec> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = {(int32_t)(rng() % range) - range / 2, (char)('a' + i % 26)};
        if (round % 7 == 0)
            std::sort(v.begin(), v.end(), [](const rec &a, const rec &b) { return a.key < b.key; });
        if (round % 7 == 1)
            std::reverse(v.begin(), v.end());
        std::vector<rec> mine = v;
        ZQ_QSort(mine.data(), (int32_t)n, sizeof(rec), by_key);
        std::vector<int32_t> want, got;
        for (size_t i = 0; i < n; i++) {
            want.push_back(v[i].key);
            got.push_back(mine[i].key);
        }
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "round " << round;
        // Still a permutation of the records: the tags travel with the keys.
        auto key_tag = [](std::vector<rec> r) {
            std::vector<std::pair<int32_t, char>> p;
            for (const rec &x : r)
                p.push_back({x.key, x.tag});
            std::sort(p.begin(), p.end());
            return p;
        };
        ASSERT_EQ(key_tag(mine), key_tag(v));
    }
}

static int32_t by_byte(const void *a, const void *b)
{
    return *static_cast<const uint8_t *>(a) - *static_cast<const uint8_t *>(b);
}

TEST(QSort, OddWidthElements)
{
    // Width 3, compared by the first byte; the other bytes travel along.
    std::mt19937 rng(3);
    std::vector<uint8_t> v(3 * 101);
    for (size_t i = 0; i < 101; i++) {
        v[3 * i] = (uint8_t)(rng() % 50);
        v[3 * i + 1] = (uint8_t)(v[3 * i] ^ 0x5a);
        v[3 * i + 2] = (uint8_t)i;
    }
    ZQ_QSort(v.data(), 101, 3, by_byte);
    for (size_t i = 0; i < 101; i++) {
        if (i) {
            EXPECT_LE(v[3 * (i - 1)], v[3 * i]);
        }
        EXPECT_EQ(v[3 * i + 1], v[3 * i] ^ 0x5a);
    }
}
