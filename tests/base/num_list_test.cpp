/*
 * Tests the numeric range list, a dll_head whose nodes are read as num_range with signed 64-bit
 * bounds: parsing text such as 1-3,5,10/12, sorting, dropping contained ranges, merging, lookup,
 * deletion, concatenation and membership. Parse failures return -1 and report -1 with num_list as
 * the file. dump renders a list as comma-separated lo-hi pairs, so each case compares one string.
 */
#include "base/num_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// Walks from list->next up to DLL_End and casts each node to num_range, relying on the link
// sitting at the start of the range; a lone value 5 prints as 5-5.
std::string dump(dll_head *list)
{
    std::string s;
    for (dll_node *n = list->next; n != DLL_End(list); n = n->next) {
        const num_range *r = reinterpret_cast<const num_range *>(n);
        if (!s.empty())
            s += ",";
        s += std::to_string(r->lo) + "-" + std::to_string(r->hi);
    }
    return s;
}

// Points into s without copying; the length comes from strlen, so the terminator is outside the
// view.
lstr view(const char *s)
{
    return lstr{s, (uint32_t)strlen(s)};
}

TEST(NumList, ParseElement)
{
    // Either - or / separates the bounds, blanks around them are skipped, a trailing separator
    // gives a single value, and lo above hi or a value above 4294967295 is refused.
    const struct {
        const char *text;
        int ret;
        uint32_t lo, hi;
    } cases[] = {
        {"3-7", 0, 3, 7},      {"3/7", 0, 3, 7},        {"5", 0, 5, 5},
        {"5-", 0, 5, 5},       {" 3 -\t7\r\n", 0, 3, 7}, {"7-7", 0, 7, 7},
        {"0-4294967295", 0, 0, 4294967295u},            {"-5", -1, 0, 0},
        {"7-3", -1, 0, 0},     {"", -1, 0, 0},          {" ", -1, 0, 0},
        {"a", -1, 0, 0},       {"3-x", -1, 0, 0},       {"3 4", -1, 0, 0},
        {"1/2/3", -1, 0, 0},    {"4294967296", -1, 0, 0}, {"1-4294967296", -1, 0, 0},
    };
    for (const auto &c : cases) {
        // The sentinels show that a failed parse writes neither output.
        uint32_t lo = 0xAAAAAAAAu, hi = 0xBBBBBBBBu;
        ErrCode_Clear();
        lstr t = view(c.text);
        ASSERT_EQ(NumList_ParseElement(&t, &lo, &hi), c.ret) << "'" << c.text << "'";
        if (c.ret == 0) {
            EXPECT_EQ(lo, c.lo) << c.text;
            EXPECT_EQ(hi, c.hi) << c.text;
        } else {
            EXPECT_EQ(lo, 0xAAAAAAAAu) << c.text;
            EXPECT_EQ(hi, 0xBBBBBBBBu) << c.text;
            EXPECT_EQ(ErrCode_GetCode(), -1) << c.text;
            EXPECT_STREQ(ErrCode_GetFileName(), "num_list") << c.text;
        }
    }
    // Only the view's length is read.
    lstr part = {"3-7,9", 3};
    uint32_t lo, hi;
    ASSERT_EQ(NumList_ParseElement(&part, &lo, &hi), 0);
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(hi, 7u);
}

TEST(NumList, ParseHexPrefix)
{
    // The value is hex and the prefix keeps only its top bits. A prefix above 64, or none, means
    // 64; it is cut to its low 32 bits, so 4294967304 = 2^32 + 8 keeps 8. Non-hex text such as zz
    // gives 0, not an error; only an empty value part fails.
    const struct {
        const char *text;
        int ret;
        uint64_t value;
        uint8_t prefix;
    } cases[] = {
        {"ffff0000ffff0000/16", 0, 0xffff000000000000ull, 16},
        {"ff", 0, 0xff, 64},
        {"ff/64", 0, 0xff, 64},
        {"ff/65", 0, 0xff, 64},
        {"ff/0", 0, 0, 0},
        {"ffffffffffffffff/1", 0, 0x8000000000000000ull, 1},
        {"ffffffffffffffff/63", 0, 0xfffffffffffffffeull, 63},
        {"ffffffffffffffff/4294967304", 0, 0xff00000000000000ull, 8}, // low 32 bits: 8
        {" f0f0 / 60 ", 0, 0xf0f0ull & ~0xfull, 60},
        {"ff/", 0, 0xff, 64},
        {"zz", 0, 0, 64},
        {"/8", -1, 0, 0},
        {"", -1, 0, 0},
        {" /", -1, 0, 0},
    };
    for (const auto &c : cases) {
        uint64_t value = 0x1111;
        uint8_t prefix = 0x22;
        lstr t = view(c.text);
        ASSERT_EQ(NumList_ParseHexPrefix(&t, &value, &prefix), c.ret) << "'" << c.text << "'";
        if (c.ret == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(prefix, c.prefix) << c.text;
        } else {
            EXPECT_EQ(value, 0x1111u) << c.text;
            EXPECT_EQ(prefix, 0x22) << c.text;
        }
    }
}

TEST(NumList, ParseStrSkipsBadElements)
{
    // Bad elements (empty, x, 7-6) are dropped and the good ones still added in order; any bad one
    // makes the result -1, as does an empty string.
    const struct {
        const char *text;
        int ret;
        const char *list;
    } cases[] = {
        {"1-3,,5", -1, "1-3,5-5"},
        {"1-3", 0, "1-3"},
        {"1, 2-4 ,10/12", 0, "1-1,2-4,10-12"},
        {"1,2-4,x,7-6,9", -1, "1-1,2-4,9-9"},
        {"1,", -1, "1-1"},
        {",1", -1, "1-1"},
        {"", -1, ""},
        {"4294967295", 0, "4294967295-4294967295"},
    };
    for (const auto &c : cases) {
        dll_head list;
        NumList_Init(&list);
        EXPECT_EQ(NumList_ParseStr(&list, c.text), c.ret) << c.text;
        EXPECT_EQ(dump(&list), c.list) << c.text;
        // Free returns the list to its initial state: count 0 and next at the end marker.
        NumList_Free(&list);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.next, DLL_End(&list));
    }
}

TEST(NumList, SortUniqAndMerge)
{
    const int64_t max = INT64_MAX, min = INT64_MIN;
    // Sort orders by lo, the wider range first on a tie (1-5 before 1-1). Uniq also sorts,
    // dropping ranges lying inside another but keeping mere overlaps; Merge joins overlapping and
    // adjacent ones, so 1-3 and 4-6 become 1-6.
    const struct {
        std::vector<std::pair<int64_t, int64_t>> in;
        const char *sorted, *uniq, *merged;
    } cases[] = {
        {{{1, 3}, {2, 2}, {4, 6}, {10, 12}}, "1-3,2-2,4-6,10-12", "1-3,4-6,10-12", "1-6,10-12"},
        {{{10, 12}, {4, 6}, {2, 2}, {1, 3}}, "1-3,2-2,4-6,10-12", "1-3,4-6,10-12", "1-6,10-12"},
        // Overlapping ranges stay after the inside test but are joined.
        {{{3, 8}, {1, 5}}, "1-5,3-8", "1-5,3-8", "1-8"},
        {{{1, 1}, {1, 5}, {5, 9}, {11, 11}}, "1-5,1-1,5-9,11-11", "1-5,5-9,11-11", "1-9,11-11"},
        {{{3, 3}, {1, 1}, {2, 2}, {5, 5}}, "1-1,2-2,3-3,5-5", "1-1,2-2,3-3,5-5", "1-3,5-5"},
        {{{7, 7}, {7, 7}}, "7-7,7-7", "7-7", "7-7"},
        {{{max - 1, max}, {min + 2, 5}, {min, min + 1}, {7, 7}, {max, max}},
         nullptr, nullptr,
         "-9223372036854775808-5,7-7,9223372036854775806-9223372036854775807"},
        {{}, "", "", ""},
    };
    for (const auto &c : cases) {
        dll_head a, b, m;
        NumList_Init(&a);
        NumList_Init(&b);
        NumList_Init(&m);
        for (const auto &r : c.in) {
            ASSERT_EQ(NumList_AddRange(&a, r.first, r.second), 0);
            ASSERT_EQ(NumList_AddRange(&b, r.first, r.second), 0);
            ASSERT_EQ(NumList_AddRange(&m, r.first, r.second), 0);
        }
        NumList_Sort(&a);
        NumList_Uniq(&b);
        NumList_Merge(&m);
        // The int64 extremes case checks only the merge: min..min+1 and min+2..5 join as adjacent,
        // and max-1..max takes in max..max.
        if (c.sorted) {
            EXPECT_EQ(dump(&a), c.sorted);
        }
        if (c.uniq) {
            EXPECT_EQ(dump(&b), c.uniq);
        }
        EXPECT_EQ(dump(&m), c.merged);
        EXPECT_EQ(a.count, c.in.size());
        NumList_Free(&a);
        NumList_Free(&b);
        NumList_Free(&m);
    }
}

TEST(NumList, FindDeleteCatAndMembership)
{
    dll_head list, other;
    NumList_Init(&list);
    NumList_Init(&other);
    ASSERT_EQ(NumList_ParseStr(&list, "1-6,20-30,2-4"), 0);
    ASSERT_EQ(NumList_ParseStr(&other, "40"), 0);

    num_range *r = NumList_Find(&list, 20, 30);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lo, 20);
    // Find needs both bounds to match exactly, and so does DelRange: 20-29 removes nothing yet
    // still returns 0.
    EXPECT_EQ(NumList_Find(&list, 20, 29), nullptr);
    EXPECT_EQ(NumList_DelRange(&list, 20, 29), 0);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(NumList_DelRange(&list, 20, 30), 0);
    EXPECT_EQ(dump(&list), "1-6,2-4");

    // Cat moves every node of other to the end of list and leaves other empty.
    NumList_Cat(&list, &other);
    EXPECT_EQ(dump(&list), "1-6,2-4,40-40");
    EXPECT_EQ(other.count, 0u);
    NumList_DelNode(&list, NumList_Find(&list, 2, 4));
    EXPECT_EQ(dump(&list), "1-6,40-40");

    const struct {
        int v;
        int want;
    } in[] = {{6, 1}, {7, 0}, {1, 1}, {0, 0}, {40, 1}, {-1, 0}};
    // Bounds are inclusive: 1 and 6 are inside 1-6, while 0 and 7 are not.
    for (const auto &c : in)
        EXPECT_EQ(NumList_IsIn(&list, c.v), c.want) << c.v;
    NumList_Free(&list);

    // v is signed 32-bit and compared as signed 64-bit: -1 is not 4294967295.
    ASSERT_EQ(NumList_AddRange(&list, 0, 4294967295ll), 0);
    ASSERT_EQ(NumList_AddRange(&list, -5, -2), 0);
    EXPECT_EQ(NumList_IsIn(&list, -1), 0);
    EXPECT_EQ(NumList_IsIn(&list, -3), 1);
    EXPECT_EQ(NumList_IsIn(&list, INT32_MAX), 1);
    EXPECT_EQ(NumList_IsIn(&list, INT32_MIN), 0);
    NumList_Free(&list);
    EXPECT_EQ(NumList_IsIn(&list, 0), 0);
}

} // namespace
