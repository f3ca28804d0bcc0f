/*
 * Checks the text utilities in base/txt_utl.h, from bracket matching, trimming and tokenizing to
 * line reading, substring replacement and removal, in-place edits, CRLF conversion, escaping,
 * comment stripping and random text. Destination buffers come from the guarded helper, which
 * places eight '#' bytes after the usable size, so each case can prove that a helper wrote nothing
 * past the size it was given. Several tests read the error record, so ErrCode_Clear runs before
 * each checked call. Out-of-memory cases are built only with ZAV_TEST_HOOKS, where
 * MEM_TestFailAfter arranges an allocation failure during the call.
 */
#include "base/txt_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/hstack_utl.h"

// A buffer of `size` usable bytes followed by guard bytes.
struct guarded {
    std::vector<char> mem;
    // The block is size + 8 bytes, all '#'.
    explicit guarded(size_t size) : mem(size + 8, '#') {}
    char *p() { return mem.data(); }
    // Returns true only when every byte from index size to the end is still '#'. Callers pass the
    // constructor's size, so exactly the eight guard bytes are checked; for size 0 every byte is a
    // guard.
    bool guard_ok(size_t size) const
    {
        for (size_t i = size; i < mem.size(); i++) {
            if (mem[i] != '#')
                return false;
        }
        return true;
    }
};

TEST(TxtUtl, FindBracket)
{
    // Rows give the text, the expected return and the offsets of the opening bracket and its
    // match. In "a(b(c)d)e" the outer '(' at 1 closes at 7, skipping the nested pair. "(x)(y)"
    // stops at the first complete pair, 0 to 2. A closing bracket before any opening gives -1, and
    // no complete pair gives -20.
    const struct {
        const char *text;
        int rc;
        int start, end;
    } cases[] = {
        {"a(b(c)d)e", 0, 1, 7}, {"a)b(", -1, 0, 0}, {"a(b", -20, 0, 0}, {"(x)(y)", 0, 0, 2}, {"", -20, 0, 0},
        {"ab", -20, 0, 0},
    };
    for (const auto &c : cases) {
        const char *s = nullptr, *e = nullptr;
        ErrCode_Clear();
        EXPECT_EQ(TXT_FindBracket(c.text, (uint32_t)strlen(c.text), "()", &s, &e), c.rc) << c.text;
        EXPECT_EQ(ErrCode_GetCode(), c.rc == -1 ? -1 : 0) << c.text; // only -1 is recorded
        if (c.rc == 0) {
            EXPECT_EQ(s, c.text + c.start);
            EXPECT_EQ(e, c.text + c.end);
        }
    }
    const char *s, *e;
    EXPECT_EQ(TXT_FindBracket("a(b)", 3, "()", &s, &e), -20); // only len characters
    EXPECT_EQ(TXT_FindBracket("|a|", 3, "||", &s, &e), -20);  // equal characters never match
}

TEST(TxtUtl, SkipAndTrim)
{
    // Layout of s: three blanks (space, space, tab), 'a' at 3, 'b' at 4, two trailing spaces,
    // length 7.
    const char *s = "  \tab  ";
    EXPECT_EQ(TXT_SkipSet(s, 7, " \t"), s + 3);
    EXPECT_EQ(TXT_SkipSet(s, 2, " \t"), s + 2); // all skipped: s + len
    EXPECT_EQ(TXT_SkipSet(nullptr, 2, " "), nullptr);
    // The last argument limits how much of the set is used: with 1 only the space counts, so the
    // tab at offset 2 stops the skip. Unlike TXT_SkipSet, running out of length gives NULL.
    EXPECT_EQ(TXT_SkipSetN(s, 7, " \t", 2), s + 3);
    EXPECT_EQ(TXT_SkipSetN(s, 7, " \t", 1), s + 2);
    EXPECT_EQ(TXT_SkipSetN(s, 3, " \t", 2), nullptr);
    EXPECT_EQ(TXT_SkipSetN(s, 0, " ", 1), nullptr);
    const char *w = " \r\n\tx";
    // Space, CR, LF and tab are all skipped. When all len bytes are whitespace, the result is
    // NULL.
    EXPECT_EQ(TXT_SkipSpaceN(w, 5), w + 4);
    EXPECT_EQ(TXT_SkipSpaceN(w, 4), nullptr);

    // Returns the length left after dropping trailing set characters: 7 - 2 spaces = 5. An empty
    // set keeps 7, and an all-space text gives 0.
    EXPECT_EQ(TXT_TrimRightLen(s, 7, " "), 5u);
    EXPECT_EQ(TXT_TrimRightLen(s, 7, ""), 7u);
    EXPECT_EQ(TXT_TrimRightLen("   ", 3, " "), 0u);
    EXPECT_EQ(TXT_TrimRightLen(nullptr, 3, " "), 0u);
    uint64_t n = 99;
    // Returns a pointer past the leading set characters and stores the trimmed length in n: "ab"
    // gives 2. With len 3 everything is skipped, giving s + 3 and length 0.
    EXPECT_EQ(TXT_TrimN(s, 7, " \t", &n), s + 3);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(TXT_TrimN(s, 3, " \t", &n), s + 3);
    EXPECT_EQ(n, 0u);

    // TXT_Trim drops only the given characters at both ends, so tabs and line ends survive. The
    // Strim functions drop all whitespace at the ends. The DelSpace functions remove whitespace
    // everywhere: "x a b x" becomes "xabx".
    const struct {
        const char *in;
        const char *trim;   // TXT_Trim with " x"
        const char *strim;  // TXT_StrimSpace, TXT_StrimInPlace, TXT_StrimCopy
        const char *nospace; // TXT_DelSpaceCopy
    } cases[] = {
        {"  a  ", "a", "a", "a"},
        {"x a b x", "a b", "x a b x", "xabx"},
        {" \t\r\n", "\t\r\n", "", ""},
        {"", "", "", ""},
        {"\ta b\n", "\ta b\n", "a b", "ab"},
    };
    for (const auto &c : cases) {
        // The in-place functions change b, so it is refilled from c.in before every call.
        std::string b = c.in;
        EXPECT_STREQ(TXT_Trim(b.data(), " x"), c.trim) << c.in;
        b = c.in;
        EXPECT_STREQ(TXT_StrimSpace(b.data()), c.strim) << c.in;
        b = c.in;
        TXT_StrimInPlace(b.data());
        EXPECT_STREQ(b.c_str(), c.strim) << c.in;
        char dst[16];
        EXPECT_STREQ(TXT_StrimCopy(c.in, dst), c.strim) << c.in;
        EXPECT_STREQ(TXT_DelSpaceCopy(c.in, dst), c.nospace) << c.in;
        b = c.in;
        TXT_DelSpace(b.data());
        EXPECT_STREQ(b.c_str(), c.nospace) << c.in;
    }
    EXPECT_EQ(TXT_Trim(nullptr, " "), nullptr);
    // Every CR and LF is removed, including lone ones.
    char crlf[] = "a\r\nb\rc\n";
    EXPECT_STREQ(TXT_DelCrlf(crlf), "abc");
}

TEST(TxtUtl, Tokens)
{
    // With max 2 the first token is "a" and the second slot takes the rest, "b c", unsplit. The
    // outputs point into t.
    char t[] = "  a  b c";
    char *out[4] = {};
    EXPECT_EQ(TXT_StrToToken(t, " ", out, 2), 2u);
    EXPECT_STREQ(out[0], "a");
    EXPECT_STREQ(out[1], "b c");
    // Counts runs of non-delimiters: 3 here. A text made only of delimiters gives 0.
    EXPECT_EQ(TXT_GetTokenNum("  a  b c", " "), 3u);
    EXPECT_EQ(TXT_GetTokenNum("", " "), 0u);
    EXPECT_EQ(TXT_GetTokenNum(" ,, ", " ,"), 0u);

    // TXT_StrToToken merges runs of delimiters and hands the remainder to the last slot. TXT_Split
    // keeps empty fields between adjacent delimiters and at the ends, and drops whatever lies past
    // max: "a,b,c" with max 2 tokenizes to "a","b,c" but splits to "a","b". Empty delimiters leave
    // one token, and max 0 gives none.
    const struct {
        const char *in;
        const char *delims;
        uint32_t max;
        std::vector<std::string> tokens;
        std::vector<std::string> split;
    } cases[] = {
        {"a,,b", ",", 5, {"a", "b"}, {"a", "", "b"}},
        {",a,", ",", 5, {"a"}, {"", "a", ""}},
        {"a b\tc", " \t", 5, {"a", "b", "c"}, {"a", "b", "c"}},
        {"a,b,c", ",", 2, {"a", "b,c"}, {"a", "b"}},
        {"", ",", 5, {}, {}},
        {"abc", "", 5, {"abc"}, {"abc"}},
        {"a,b", ",", 0, {}, {}},
    };
    for (const auto &c : cases) {
        std::string a = c.in, b = c.in;
        char *o[8];
        uint32_t n = TXT_StrToToken(a.data(), c.delims, o, c.max);
        EXPECT_EQ(std::vector<std::string>(o, o + n), c.tokens) << c.in;
        n = TXT_Split(b.data(), c.delims, o, c.max);
        EXPECT_EQ(std::vector<std::string>(o, o + n), c.split) << c.in;
        // Only with max 5 or more does each row's token list hold every token, so only those rows
        // can be compared with the full count.
        if (c.max >= 5) {
            EXPECT_EQ(TXT_GetTokenNum(c.in, c.delims), c.tokens.size()) << c.in;
        }
    }

    std::string many;
    for (int i = 0; i < 200; i++)
        many += " t" + std::to_string(i);
    // " t0 t1 ... t199" yields 200 tokens kept in order on the stack, which HSTACK_Destroy
    // releases. Empty input gives NULL rather than an empty stack.
    hstack *st = TXT_StrToTokenStack(many.data(), " ");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(HSTACK_GetCount(st), 200u);
    EXPECT_STREQ(static_cast<char *>(HSTACK_GetByIndex(st, 0)), "t0");
    EXPECT_STREQ(static_cast<char *>(HSTACK_GetByIndex(st, 199)), "t199");
    HSTACK_Destroy(st);
    char empty[] = "";
    EXPECT_EQ(TXT_StrToTokenStack(empty, " "), nullptr);

    lstr h, tl;
    // Each lstr is a data pointer and a length. The head is the text before the first separator
    // and the tail is the text after it.
    TXT_SplitByChar("k=v", '=', &h, &tl);
    EXPECT_EQ(std::string(h.data, h.len), "k");
    EXPECT_EQ(std::string(tl.data, tl.len), "v");
    // The split happens at the first character from the set, so ':' at offset 1 wins over '=' and
    // the tail is "v=w".
    TXT_SplitBySet("k:v=w", "=:", &h, &tl);
    EXPECT_EQ(std::string(tl.data, tl.len), "v=w");
}

TEST(TxtUtl, Lines)
{
    // CRLF counts as one line end, so "ab\r\ncd" gives length 2 with the next line at 4. A lone CR
    // also ends a line. eol is 1 when an end was found. next is NULL when no end exists or nothing
    // follows it ("ab\n"). "\n\nx" gives an empty line with the next one at 1.
    const struct {
        const char *text;
        int len;
        char eol;
        int next; // offset, -1: NULL
    } lines[] = {
        {"ab\r\ncd", 2, 1, 4}, {"\n", 0, 1, -1}, {"abc", 3, 0, -1}, {"ab\rcd", 2, 1, 3}, {"ab\n", 2, 1, -1},
        {"\n\nx", 0, 1, 1},
    };
    for (const auto &l : lines) {
        // -1 and 9 are sentinels, so only values the call wrote can pass.
        int len = -1;
        char eol = 9;
        const char *next = l.text;
        EXPECT_EQ(TXT_GetLine(l.text, &len, &eol, &next), 0);
        EXPECT_EQ(len, l.len) << l.text;
        EXPECT_EQ(eol, l.eol) << l.text;
        EXPECT_EQ(next, l.next < 0 ? nullptr : l.text + l.next) << l.text;
    }

    // With n = 2, "ab\ncd" never reaches the '\n', so eol is 0. With n = 3 the end is seen, but
    // the next line would start at offset 3, outside n, so next is NULL. n = 0 gives an empty line
    // without an end.
    const struct {
        const char *text;
        int n;
        int len;
        char eol;
        int next;
    } linesn[] = {
        {"abcdef", 3, 3, 0, -1}, {"ab\r\ncd", 6, 2, 1, 4}, {"ab", 5, 2, 0, -1}, // not past the text
        {"ab\ncd", 2, 2, 0, -1}, {"ab\ncd", 3, 2, 1, -1},                       // next only inside n
        {"\nab", 3, 0, 1, 1},    {"abc", 0, 0, 0, -1},
    };
    for (const auto &l : linesn) {
        // Exactly n bytes on the heap (or the whole text when shorter).
        size_t bytes = std::min(strlen(l.text) + 1, (size_t)l.n);
        // The vector holds exactly the computed bytes, so any read past n leaves its block.
        std::vector<char> buf(l.text, l.text + bytes);
        int len = -1;
        char eol = 9;
        const char *next = l.text;
        EXPECT_EQ(TXT_GetLineN(buf.data(), l.n, &len, &eol, &next), 0);
        EXPECT_EQ(len, l.len) << l.text << " " << l.n;
        EXPECT_EQ(eol, l.eol) << l.text << " " << l.n;
        EXPECT_EQ(next, l.next < 0 ? nullptr : buf.data() + l.next) << l.text << " " << l.n;
    }
}

TEST(TxtUtl, ReplaceSubStr)
{
    // Output is cut to size - 1 characters: size 8 keeps "arm64/a", and size 3 keeps "ar".
    // Replacing repeats in passes while occurrences remain: removing "ab" from "aabb" leaves "ab",
    // which a second pass removes. An empty sub copies the source unchanged.
    const struct {
        const char *src, *sub, *rep;
        uint32_t size;
        const char *out;
    } cases[] = {
        {"[ARCH]/a_[ARCH].o", "[ARCH]", "arm64", 64, "arm64/a_arm64.o"},
        {"[ARCH]/a_[ARCH].o", "[ARCH]", "arm64", 8, "arm64/a"},
        {"[ARCH]/a_[ARCH].o", "[ARCH]", "arm64", 3, "ar"}, // cut inside rep
        {"abc", "x", "y", 8, "abc"},
        {"abcdef", "x", "y", 4, "abc"},
        {"abc", "", "y", 8, "abc"},
        {"", "a", "b", 8, ""},
        {"abc", "b", "", 8, "ac"},
        {"aabb", "ab", "", 8, ""},      // a removal joins a new occurrence
        {"xaxa", "xa", "x", 8, "xx"},
        {"xxaa", "xa", "x", 8, "xx"},   // x(xa)a -> x(xa) -> xx: a second pass
        {"abc", "abc", "longer text", 64, "longer text"},
        {"abc", "a", "b", 1, ""},
        // rep containing sub: passes stop at the size or after a bounded number
        {"a", "a", "aa", 8, "aaaaaaa"},
        {"xay", "a", "ba", 64, "xb"}, // checked below: only that it ends inside the buffer
    };
    for (const auto &c : cases) {
        guarded g(c.size);
        EXPECT_EQ(TXT_ReplaceSubStr(c.src, c.sub, c.rep, g.p(), c.size), g.p()) << c.src << " " << c.sub;
        // The "ba" row's output depends on how many passes run, so only its prefix and its length
        // are checked.
        if (strcmp(c.rep, "ba") != 0) {
            EXPECT_STREQ(g.p(), c.out) << c.src << " " << c.sub << " " << c.size;
        } else {
            // Still ends, within size, holding only what the passes made.
            EXPECT_LT(strlen(g.p()), (size_t)c.size);
            EXPECT_EQ(strncmp(g.p(), "xb", 2), 0);
        }
        EXPECT_TRUE(g.guard_ok(c.size)) << c.src << " " << c.sub << " " << c.size;
    }
    // With size 0 nothing is written, not even a terminator; all eight guard bytes are checked.
    guarded g(0);
    TXT_ReplaceSubStr("abc", "b", "x", g.p(), 0);
    EXPECT_TRUE(g.guard_ok(0));

    // The same buffer as source and destination, rep longer than sub: the
    // input is read from a copy, so nothing unread is overwritten.
    char buf[64] = "a-b-c";
    EXPECT_EQ(TXT_ReplaceSubStr(buf, "-", "<=>", buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "a<=>b<=>c");
    char shrink[32] = "TCP,UDP,ICMP";
    // The size is exactly strlen + 1 = 13, so the shrunk in-place result must fit without the
    // slack a larger size would give.
    TXT_ReplaceSubStr(shrink, "UDP", "17", shrink, (uint32_t)strlen(shrink) + 1);
    EXPECT_STREQ(shrink, "TCP,17,ICMP");

    // Long texts take the allocated copy.
    std::string big(1000, 'a');
    // 1000 "bc" pairs make 2000 characters plus the terminator, exactly size 2001. out[2001] must
    // stay '#'.
    std::vector<char> out(2100, '#');
    TXT_ReplaceSubStr(big.c_str(), "a", "bc", out.data(), 2001);
    std::string want;
    for (int i = 0; i < 1000; i++)
        want += "bc";
    EXPECT_EQ(std::string(out.data()), want);
    EXPECT_EQ(out[2001], '#');
}

#ifdef ZAV_TEST_HOOKS
// Out of memory in the first pass or a later one: NULL, the failure
// recorded, and dst terminated and empty rather than holding whatever it
// held before or a half-made text.
TEST(TxtUtl, ReplaceSubStrWithoutMemory)
{
    // long enough for the allocated copy; the second text needs a second pass
    const std::string one = std::string(300, 'q') + "[ARCH]";
    // Only the junction "xa" matches at first, and replacing it with "x" forms a new "xa", so each
    // pass removes one 'a' and the text needs 300 passes. fail_at 0 and 1 put the failure in the
    // first pass and a later one.
    const std::string two = std::string(300, 'x') + std::string(300, 'a');
    const struct {
        const std::string *src;
        const char *sub, *rep;
        long fail_at;
    } cases[] = {
        {&one, "[ARCH]", "arm64", 0},
        {&two, "xa", "x", 0},
        {&two, "xa", "x", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail_at);
        // The in_place run passes the destination as the source as well. dst is prefilled with
        // 'z', so an emptied result is distinguishable from an untouched one.
        for (bool in_place : {false, true}) {
            guarded g(1000);
            memset(g.p(), 'z', 1000);
            if (in_place)
                memcpy(g.p(), c.src->c_str(), c.src->size() + 1);
            ErrCode_Clear();
            MEM_TestFailAfter(c.fail_at);
            char *r = TXT_ReplaceSubStr(in_place ? g.p() : c.src->c_str(), c.sub, c.rep, g.p(), 1000);
            // MEM_TestFailAfter(-1) runs right after the call, so the fault setting does not reach
            // the expectations that follow.
            MEM_TestFailAfter(-1);
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(g.p()[0], 0);
            EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_NO_MEMORY);
            EXPECT_TRUE(g.guard_ok(1000));
        }
    }
}
#endif

TEST(TxtUtl, RemoveAndDeleteFirst)
{
    // TXT_RemoveSubStr repeats until no occurrence remains: "aaabbb" becomes "aabb", then "ab",
    // then "". TXT_DelFirstSubStr removes one occurrence only, giving "aabb". Size 4 cuts "xxyy"
    // to "xxy".
    const struct {
        const char *src, *sub;
        uint64_t size;
        const char *removed;
        const char *first;
    } cases[] = {
        {"aabb", "ab", 8, "", "ab"},
        {"xabyab", "ab", 8, "xy", "xyab"},
        {"abc", "", 8, "abc", "abc"},
        {"abc", "x", 8, "abc", "abc"},
        {"", "a", 8, "", ""},
        {"xxabyy", "ab", 4, "xxy", "xxy"},
        {"aaabbb", "ab", 8, "", "aabb"},
        {"abc", "b", 1, "", ""},
    };
    for (const auto &c : cases) {
        guarded g(c.size);
        EXPECT_EQ(TXT_RemoveSubStr(c.src, c.sub, g.p(), c.size), g.p());
        EXPECT_STREQ(g.p(), c.removed) << c.src << " " << c.sub;
        EXPECT_TRUE(g.guard_ok(c.size));
        guarded h(c.size);
        EXPECT_EQ(TXT_DelFirstSubStr(c.src, c.sub, h.p(), c.size), h.p());
        EXPECT_STREQ(h.p(), c.first) << c.src << " " << c.sub;
        EXPECT_TRUE(h.guard_ok(c.size));
    }
    guarded g(0);
    TXT_RemoveSubStr("abc", "b", g.p(), 0);
    TXT_DelFirstSubStr("abc", "b", g.p(), 0);
    EXPECT_TRUE(g.guard_ok(0));
    // Many nested occurrences need as many passes.
    std::string nested = std::string(300, 'a') + std::string(300, 'b');
    // 300 'a' and 300 'b' nest "ab" 300 times; each removal exposes the next, and the result must
    // be empty.
    std::vector<char> out(700, '#');
    TXT_RemoveSubStr(nested.c_str(), "ab", out.data(), out.size());
    EXPECT_STREQ(out.data(), "");
}

TEST(TxtUtl, CharEdits)
{
    char s[16] = "a.b.c";
    // The return points at the terminator, s + 5.
    char *end = TXT_ReplaceChar(s, '.', '/');
    EXPECT_STREQ(s, "a/b/c");
    EXPECT_EQ(end, s + 5);

    char ins[8] = "abc";
    // Insertion returns 1, or 0 when the position is past the length, leaving the string as it
    // was. TXT_DeleteChar likewise returns 0 at position 5, the length of "xabcd", since nothing
    // is there to delete.
    EXPECT_EQ(TXT_InsertChar(ins, 3, 'd'), 1); // at the length: appends
    EXPECT_STREQ(ins, "abcd");
    EXPECT_EQ(TXT_InsertChar(ins, 0, 'x'), 1);
    EXPECT_STREQ(ins, "xabcd");
    EXPECT_EQ(TXT_InsertChar(ins, 9, 'y'), 0);
    EXPECT_STREQ(ins, "xabcd");
    EXPECT_EQ(TXT_DeleteChar(ins, 5), 0);
    EXPECT_EQ(TXT_DeleteChar(ins, 0), 1);
    EXPECT_STREQ(ins, "abcd");
    EXPECT_EQ(TXT_DeleteChar(ins, 3), 1);
    EXPECT_STREQ(ins, "abc");

    char m[] = "MiXed-1\xc4";
    // Only ASCII letters change; digits, '-' and the byte 0xC4 stay. NULL gives -11, recorded
    // under the module name "txt_utl".
    EXPECT_EQ(TXT_Upper(m), 0);
    EXPECT_STREQ(m, "MIXED-1\xc4");
    EXPECT_EQ(TXT_Lower(m), 0);
    EXPECT_STREQ(m, "mixed-1\xc4");
    ErrCode_Clear();
    EXPECT_EQ(TXT_Lower(nullptr), -11);
    EXPECT_STREQ(ErrCode_GetFileName(), "txt_utl");
    EXPECT_EQ(TXT_Upper(nullptr), -11);
    char l[] = "ABC";
    TXT_StrLower(l);
    EXPECT_STREQ(l, "abc");

    char r[8];
    EXPECT_STREQ(TXT_Reverse("abc", r), "cba");
    EXPECT_STREQ(TXT_Reverse("", r), "");
}

TEST(TxtUtl, CrlfAndEscape)
{
    // Each lone '\n' becomes "\r\n", and an existing "\r\n" is not doubled. Output is cut at size
    // - 1 characters.
    const struct {
        const char *src;
        int size;
        const char *out;
    } crlfs[] = {
        {"a\nb", 16, "a\r\nb"}, {"a\r\nb", 16, "a\r\nb"}, {"\n", 16, "\r\n"},
        {"a\nb", 3, "a\r"}, // the cut falls between '\r' and '\n'
        {"abc", 1, ""},
    };
    for (const auto &c : crlfs) {
        guarded g((size_t)c.size);
        TXT_ToCrlf(c.src, g.p(), c.size);
        EXPECT_STREQ(g.p(), c.out);
        EXPECT_TRUE(g.guard_ok((size_t)c.size));
    }
    guarded z(0);
    // Size 0 writes nothing.
    TXT_ToCrlf("abc", z.p(), 0);
    EXPECT_TRUE(z.guard_ok(0));

    // Each character in the set gets a backslash before it, so "a*b" needs 5 bytes with the
    // terminator. When the result does not fit, the return is NULL, but dst still holds a
    // terminated prefix: size 4 gives "a\\*", and size 3 stops before the '*'.
    const struct {
        const char *src;
        int size;
        bool fits;
        const char *out;
    } escs[] = {
        {"a*b", 5, true, "a\\*b"}, {"a*b", 4, false, "a\\*"}, {"a*b", 3, false, "a\\"},
        {"", 1, true, ""},         {"ab", 2, false, "a"},     {"**", 5, true, "\\*\\*"},
    };
    for (const auto &c : escs) {
        guarded g((size_t)c.size);
        char *r = TXT_Escape(c.src, "*", g.p(), c.size);
        EXPECT_EQ(r, c.fits ? g.p() : nullptr) << c.src << " " << c.size;
        EXPECT_STREQ(g.p(), c.out) << c.src << " " << c.size; // terminated either way
        EXPECT_TRUE(g.guard_ok((size_t)c.size));
    }
    EXPECT_EQ(TXT_Escape("a", "*", z.p(), 0), nullptr);
    EXPECT_TRUE(z.guard_ok(0));
}

TEST(TxtUtl, DelLineComment)
{
    // Text from the marker to the line end is dropped, and the line end itself (LF or CRLF) is
    // kept. An empty marker leaves the text unchanged: "x#1\n#2\ny" becomes "x\n\ny".
    const struct {
        const char *src, *mark, *out;
    } cases[] = {
        {"a # c\nb", "#", "a \nb"},
        {"a // x\r\nb // y", "//", "a \r\nb "},
        {"# all", "#", ""},
        {"no comment", "#", "no comment"},
        {"", "#", ""},
        {"a#b", "", "a#b"},
        {"x#1\n#2\ny", "#", "x\n\ny"},
    };
    for (const auto &c : cases) {
        char dst[32];
        EXPECT_STREQ(TXT_DelLineComment(c.src, c.mark, dst), c.out) << c.src;
    }
}

TEST(TxtUtl, RandomText)
{
    // These 89 characters are what TXT_RandText may produce. The first 62 are the letters and
    // digits that TXT_RandAlnum is held to by the find() < 62 check.
    const std::string set89 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
    ASSERT_EQ(set89.size(), 89u);
    srand(11);
    guarded g(65);
    // Size 65 yields 64 characters plus the terminator, with nothing beyond.
    TXT_RandText(g.p(), 65);
    EXPECT_EQ(strlen(g.p()), 64u);
    for (int i = 0; i < 64; i++)
        EXPECT_NE(set89.find(g.p()[i]), std::string::npos);
    EXPECT_TRUE(g.guard_ok(65));

    TXT_RandAlnum(g.p(), 65);
    EXPECT_EQ(strlen(g.p()), 64u);
    for (int i = 0; i < 64; i++)
        EXPECT_LT(set89.find(g.p()[i]), 62u);

    // Size 10 yields 9 characters from "xy" plus the terminator.
    TXT_RandTextOf("xy", g.p(), 10);
    EXPECT_EQ(strspn(g.p(), "xy"), 9u);
    EXPECT_EQ(g.p()[9], 0);
    EXPECT_EQ(TXT_RandCharOf("q"), 'q');
    EXPECT_NE(set89.find(TXT_RandChar()), std::string::npos);

    // Sizes below 1 write nothing.
    guarded z(0);
    // Sizes of 0 and below write nothing. Size 1 writes only the terminator, as checked next.
    for (int size : {0, -1, -100}) {
        TXT_RandText(z.p(), size);
        TXT_RandAlnum(z.p(), size);
        TXT_RandTextOf("ab", z.p(), size);
    }
    EXPECT_TRUE(z.guard_ok(0));
    guarded one(1);
    TXT_RandText(one.p(), 1);
    EXPECT_EQ(one.p()[0], 0);
    EXPECT_TRUE(one.guard_ok(1));
}
