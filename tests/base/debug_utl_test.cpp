/*
 * Tests the debug switch table, where named switches map to bits in an array of flag words.
 * Switches can be set or cleared by module and flag name, by entry index, or all at once, and
 * printed as a coloured prefix. A local descriptor puts guard words on both sides of its five flag
 * words, so any write outside them shows.
 */
#include "base/debug_utl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

// A descriptor laid out like the BPF toolkit library's, with guard words
// around its flag words to catch stray writes.
namespace {
// Six switches and a terminator; each names its module, its flag, the word it lives in and its
// bit, and the loader's two switches share word 0.
const debug_entry toolkit_entries[] = {
    {"loader", "process", 0, 0x80000000}, {"loader", "progs", 0, 0x1}, {"elf", "process", 1, 0x80000000},
    {"vm", "process", 2, 0x80000000},     {"relo", "process", 3, 0x80000000}, {"jit", "process", 4, 0x80000000},
    {nullptr, nullptr, 0, 0},
};

struct toolkit {
    uint32_t guard_lo = 0;
    uint32_t words[5] = {};
    uint32_t guard_hi = 0;
    debug_desc desc = {"vimbo", words, toolkit_entries, 5};
};
} // namespace

TEST(Debug, SwitchesByName)
{
    toolkit t;
    const struct {
        bool set;
        const char *module, *flag;
        uint32_t want[5];
    } steps[] = {
        {true, "loader", "all", {0x80000001, 0, 0, 0, 0}},
        {false, "loader", "progs", {0x80000000, 0, 0, 0, 0}},
        {true, "all", "process", {0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000}},
        {false, "all", "all", {0, 0, 0, 0, 0}},
        {true, "relo", "process", {0, 0, 0, 0x80000000, 0}},
        {true, "all", "progs", {1, 0, 0, 0x80000000, 0}},
        {true, "vm", "progs", {1, 0, 0, 0x80000000, 0}},       // no such switch
        {true, "Loader", "all", {1, 0, 0, 0x80000000, 0}},     // names compare exactly
        {true, "jit", "ALL", {1, 0, 0, 0x80000000, 0}},
        {true, "all", "all", {0x80000001, 0x80000000, 0x80000000, 0x80000000, 0x80000000}},
    };
    for (const auto &s : steps) {
        // Each step changes only switches whose module and flag both match, with "all" matching
        // any name. A name that matches nothing still returns 0, and want holds every word after
        // the step.
        int rc = s.set ? DEBUG_SetByName(&t.desc, s.module, s.flag) : DEBUG_ClrByName(&t.desc, s.module, s.flag);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(0, memcmp(t.words, s.want, sizeof(t.words))) << s.module << " " << s.flag;
    }
    EXPECT_EQ(t.guard_lo, 0u);
    EXPECT_EQ(t.guard_hi, 0u);

    DEBUG_ClrAll(&t.desc);
    for (uint32_t w : t.words)
        EXPECT_EQ(w, 0u);
    DEBUG_SetAll(&t.desc);
    for (uint32_t w : t.words)
        EXPECT_EQ(w, 0xFFFFFFFFu);
    EXPECT_EQ(t.guard_lo, 0u);
    EXPECT_EQ(t.guard_hi, 0u);
}

TEST(Debug, FlagBitsByIndexAreChecked)
{
    toolkit t;
    // The index counts entries from 0, and the given bits are applied to that entry's word rather
    // than the entry's own bit. Index 2 is the elf switch, so 0x30 lands in word 1.
    EXPECT_EQ(DEBUG_SetFlagBits(&t.desc, 2, 0x30), 0);
    EXPECT_EQ(t.words[1], 0x30u);
    EXPECT_EQ(DEBUG_SetFlagBits(&t.desc, 1, 0x4), 0);
    EXPECT_EQ(DEBUG_ClrFlagBits(&t.desc, 2, 0x10), 0);
    EXPECT_EQ(t.words[0], 0x4u);
    EXPECT_EQ(t.words[1], 0x20u);

    // Entry 6 is the terminator and 7 lies beyond it: nothing is written.
    for (uint32_t bad : {6u, 7u, 1000u, 0xFFFFFFFFu}) {
        ErrCode_Clear();
        EXPECT_EQ(DEBUG_SetFlagBits(&t.desc, bad, 0xFF), ZQ_ERR_OUT_OF_RANGE) << bad;
        EXPECT_EQ(DEBUG_ClrFlagBits(&t.desc, bad, 0xFF), ZQ_ERR_OUT_OF_RANGE) << bad;
        EXPECT_STREQ(ErrCode_GetFileName(), "debug_utl");
    }
    EXPECT_EQ(t.words[0], 0x4u);
    EXPECT_EQ(t.words[1], 0x20u);

    // An entry whose word index lies past the flag words is refused, by
    // index and by name, while the good entries still change.
    const debug_entry bad_entries[] = {
        {"good", "a", 0, 0x1}, {"bad", "a", 5, 0x2}, {"bad", "b", 0xFFFFFFFF, 0x4}, {nullptr, nullptr, 0, 0},
    };
    toolkit u;
    u.desc.entries = bad_entries;
    // Entry 1 names word 5, one past the five words, and the error text names the entry and that
    // word.
    EXPECT_EQ(DEBUG_SetFlagBits(&u.desc, 1, 0xFF), ZQ_ERR_OUT_OF_RANGE);
    EXPECT_NE(strstr(ErrCode_GetInfo(), "bad:a word 5"), nullptr) << ErrCode_GetInfo();
    EXPECT_EQ(DEBUG_SetFlagBits(&u.desc, 2, 0xFF), ZQ_ERR_OUT_OF_RANGE);
    // By name the call fails, yet the good entry, which comes first in the list, is still set.
    EXPECT_EQ(DEBUG_SetByName(&u.desc, "all", "a"), ZQ_ERR_OUT_OF_RANGE);
    EXPECT_EQ(u.words[0], 0x1u);
    EXPECT_EQ(DEBUG_ClrByName(&u.desc, "all", "all"), ZQ_ERR_OUT_OF_RANGE);
    EXPECT_EQ(u.words[0], 0x0u);
    EXPECT_EQ(u.guard_hi, 0u);
    EXPECT_EQ(u.guard_lo, 0u);

    EXPECT_EQ(DEBUG_SetByName(nullptr, "all", "all"), ZQ_ERR_NULL_PARAM);
    EXPECT_EQ(DEBUG_SetByName(&t.desc, nullptr, "all"), ZQ_ERR_NULL_PARAM);
}

TEST(Debug, PrintPrefix)
{
    toolkit t;
    zt_capture_begin();
    // The prefix is found by word and bit, not by entry index: word 3 with the top bit is relo's
    // process switch, and the descriptor's name leads each prefix.
    DEBUG_PrintPrefix(&t.desc, 3, 0x80000000);
    DEBUG_PrintPrefix(&t.desc, 0, 0x1);
    DEBUG_PrintPrefix(&t.desc, 0, 0x2);        // no such switch
    DEBUG_PrintPrefix(&t.desc, 9, 0x80000000); // nor this
    zt_captured c = zt_capture_end();
    // Pairs that match no switch print nothing, so the capture holds just the two green prefixes,
    // each followed by a colour reset.
    EXPECT_EQ(c.out, "\e[32m[vimbo:relo:process] \e[0m\e[32m[vimbo:loader:progs] \e[0m");
}
