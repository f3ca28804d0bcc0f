#include "base/functbl_zq.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

// The table keeps the caller's name pointers for the whole process, so every
// name a test registers lives as long as the process does.
static const char *keep(const std::string &s)
{
    static std::deque<std::string> *names = new std::deque<std::string>;
    names->push_back(s);
    return names->back().c_str();
}

static int ret_7(void) { return 7; }
static int ret_8(void) { return 8; }
static int neg_word(uint64_t a) { return -(int)a; }

// A positional checksum of all ten words, so a word out of place or missing
// changes the result.
static int weigh10(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                   uint64_t g, uint64_t h, uint64_t i, uint64_t j)
{
    uint64_t w[] = {a, b, c, d, e, f, g, h, i, j};
    uint64_t sum = 0;
    for (int k = 0; k < 10; k++)
        sum += w[k] * (uint64_t)(k + 1);
    return (int)(sum % 1000003);
}

// The high half of a 64-bit word reaches the callee.
static int high_half(uint64_t a, uint64_t b) { return (int)(a >> 32) + (int)(b >> 32); }

#define FN(f) reinterpret_cast<functbl_fn>(f)

TEST(Functbl, SameBucketNamesAreKeptApart)
{
    // "ab" and "ba" have the same byte sum, so they share a bucket.
    ASSERT_EQ(FUNCTBL_Add("ab", FN(ret_7), 0, "seven"), 0);
    ASSERT_EQ(FUNCTBL_Add("ba", FN(ret_8), 2, "eight"), 0);
    int32_t argc = -1;
    char help[32];
    EXPECT_EQ(FUNCTBL_Find("ab", &argc, help, sizeof help), FN(ret_7));
    EXPECT_EQ(argc, 0);
    EXPECT_STREQ(help, "seven");
    EXPECT_EQ(FUNCTBL_Find("ba", &argc, help, sizeof help), FN(ret_8));
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(help, "eight");
    EXPECT_EQ(FUNCTBL_Call("ab", 0), 7);
    EXPECT_EQ(FUNCTBL_Call("ba", 0), 8);
    // Neither a prefix nor another name of the same sum, never added.
    EXPECT_EQ(FUNCTBL_Find("a", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(FUNCTBL_Find("a!A", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(FUNCTBL_Find("", nullptr, nullptr, 0), nullptr);
}

TEST(Functbl, DuplicateNamesOldestFirstAndDel)
{
    ASSERT_EQ(FUNCTBL_Add("dup_fn", FN(ret_7), 1, "first"), 0);
    ASSERT_EQ(FUNCTBL_Add("dup_fn", FN(ret_8), 2, "second"), 0);
    int32_t argc = 0;
    char help[16];
    EXPECT_EQ(FUNCTBL_Find("dup_fn", &argc, help, sizeof help), FN(ret_7));
    EXPECT_EQ(argc, 1);
    EXPECT_STREQ(help, "first");

    EXPECT_EQ(FUNCTBL_Del("dup_fn"), 0);
    EXPECT_EQ(FUNCTBL_Find("dup_fn", &argc, help, sizeof help), FN(ret_8));
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(help, "second");
    EXPECT_EQ(FUNCTBL_Call("dup_fn", 0), 8);

    EXPECT_EQ(FUNCTBL_Del("dup_fn"), 0);
    EXPECT_EQ(FUNCTBL_Find("dup_fn", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(FUNCTBL_Call("dup_fn", 0), -2);
    // Deleting what is not there changes nothing.
    ASSERT_EQ(FUNCTBL_Add("stays_fn", FN(ret_7), 0, ""), 0);
    EXPECT_EQ(FUNCTBL_Del("dup_fn"), 0);
    EXPECT_EQ(FUNCTBL_Del("never_added"), 0);
    EXPECT_EQ(FUNCTBL_Del(nullptr), 0);
    EXPECT_EQ(FUNCTBL_Find("stays_fn", nullptr, nullptr, 0), FN(ret_7));
}

TEST(Functbl, FindOutputs)
{
    ASSERT_EQ(FUNCTBL_Add("outs_fn", FN(neg_word), 1, "negates its word"), 0);
    ASSERT_EQ(FUNCTBL_Add("nohelp_fn", FN(ret_7), 0, nullptr), 0);
    // Both outputs NULL: only the function.
    EXPECT_EQ(FUNCTBL_Find("outs_fn", nullptr, nullptr, 0), FN(neg_word));
    // A help buffer too small for the text gets what fits, terminated.
    char help[8];
    memset(help, 'x', sizeof help);
    int32_t argc = 0;
    EXPECT_EQ(FUNCTBL_Find("outs_fn", &argc, help, sizeof help), FN(neg_word));
    EXPECT_STREQ(help, "negates");
    EXPECT_EQ(argc, 1);
    // A size of 0 writes nothing.
    memset(help, 'x', sizeof help);
    EXPECT_EQ(FUNCTBL_Find("outs_fn", nullptr, help, 0), FN(neg_word));
    EXPECT_EQ(help[0], 'x');
    // Registered without help: the help text reads as "".
    EXPECT_EQ(FUNCTBL_Find("nohelp_fn", nullptr, help, sizeof help), FN(ret_7));
    EXPECT_STREQ(help, "");
    // Lookups of a NULL name find nothing.
    EXPECT_EQ(FUNCTBL_Find(nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(FUNCTBL_Call(nullptr, 0), -2);
}

TEST(Functbl, AddRejectsNullAndNoMemory)
{
    ErrCode_Clear();
    EXPECT_EQ(FUNCTBL_Add(nullptr, FN(ret_7), 0, ""), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(FUNCTBL_Add("null_fn", nullptr, 0, ""), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(FUNCTBL_Find("null_fn", nullptr, nullptr, 0), nullptr);
#ifdef ZAV_TEST_HOOKS
    ErrCode_Clear();
    MEM_TestFailAfter(0);
    int rc = FUNCTBL_Add("nomem_fn", FN(ret_7), 0, "");
    MEM_TestFailAfter(-1);
    EXPECT_EQ(rc, ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
    EXPECT_STREQ(ErrCode_GetFileName(), "functbl_zq");
    EXPECT_STREQ(ErrCode_GetInfo(), ErrCode_GetCodeName(ZQ_ERR_NO_MEMORY)); // no message of its own
    EXPECT_EQ(FUNCTBL_Find("nomem_fn", nullptr, nullptr, 0), nullptr);
#endif
}

TEST(Functbl, CallPassesWordsInOrder)
{
    ASSERT_EQ(FUNCTBL_Add("weigh10", FN(weigh10), 10, ""), 0);
    ASSERT_EQ(FUNCTBL_Add("high_half", FN(high_half), 2, ""), 0);
    ASSERT_EQ(FUNCTBL_Add("neg_word", FN(neg_word), 1, ""), 0);
    EXPECT_EQ(FUNCTBL_Call("weigh10", 10, 11, 22, 33, 44, 55, 66, 77, 88, 99, 1000),
              weigh10(11, 22, 33, 44, 55, 66, 77, 88, 99, 1000));
    EXPECT_EQ(FUNCTBL_Call("weigh10", 10, 1000, 99, 88, 77, 66, 55, 44, 33, 22, 11),
              weigh10(1000, 99, 88, 77, 66, 55, 44, 33, 22, 11));
    EXPECT_EQ(FUNCTBL_Call("high_half", 2, 5ull << 32, 9ull << 32), 14);
    EXPECT_EQ(FUNCTBL_Call("neg_word", 1, 42), -42);
}

TEST(Functbl, CallCountAboveTenWarnsWithoutLookup)
{
    ASSERT_EQ(FUNCTBL_Add("count_fn", FN(ret_7), 0, ""), 0);
    for (const char *name : {"count_fn", "not_registered_fn"}) {
        zt_capture_begin();
        int rc = FUNCTBL_Call(name, 11);
        zt_captured c = zt_capture_end();
        EXPECT_EQ(rc, -1) << name;
        EXPECT_EQ(c.out.rfind("\e[93mWarnning:functbl_zq(", 0), 0u) << c.out;
        EXPECT_NE(c.out.find("): \e[0m\r\nArgs count is too large! \r\n"), std::string::npos) << c.out;
    }
    zt_capture_begin();
    EXPECT_EQ(FUNCTBL_Call("count_fn", 0xFFFFFFFFu), -1);
    EXPECT_NE(zt_capture_end().out.find("Args count is too large!"), std::string::npos);
    // Not registered, count in range: -2 and no warning.
    zt_capture_begin();
    EXPECT_EQ(FUNCTBL_Call("not_registered_fn", 10), -2);
    EXPECT_EQ(zt_capture_end().out, "");
}

// Registrations, look-ups and removals from several threads at once leave
// every thread's own names intact.
TEST(Functbl, ThreadsShareTheTable)
{
    const int n_threads = 4, n_names = 300;
    std::vector<std::vector<const char *>> names(n_threads);
    for (int t = 0; t < n_threads; t++)
        for (int i = 0; i < n_names; i++)
            names[t].push_back(keep("thr" + std::to_string(t) + "_" + std::to_string(i)));
    std::vector<int> bad(n_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < n_names; i++)
                if (FUNCTBL_Add(names[t][i], FN(ret_7), i, "") != 0)
                    bad[t]++;
            for (int i = 0; i < n_names; i += 2)
                FUNCTBL_Del(names[t][i]);
            for (int i = 0; i < n_names; i++) {
                int32_t argc = -1;
                functbl_fn fn = FUNCTBL_Find(names[t][i], &argc, nullptr, 0);
                if (i % 2 == 0 ? fn != nullptr : (fn != FN(ret_7) || argc != i))
                    bad[t]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < n_threads; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}
