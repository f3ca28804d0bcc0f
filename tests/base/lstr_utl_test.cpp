/*
 * Tests lstr, a view made of a data pointer and a byte length, together with its helpers. These
 * cover trimming, searching, quote and extension removal, splitting, comparing, copying out,
 * in-place edits, number parsing and walking item lists and key/value lists. L wraps a C string,
 * with NULL giving a null view of length 0, and S turns a view back into std::string. Many cases
 * put the view over a longer buffer, a buffer with zero bytes, or a guarded heap copy to show each
 * helper stays within len.
 */
#include "base/lstr_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

static lstr L(const char *s)
{
    return lstr{s, s ? (uint32_t)strlen(s) : 0};
}

static std::string S(const lstr &v)
{
    // "<null>" marks a view with no data, so tests can tell a missing part from an empty one.
    return v.data ? std::string(v.data, v.len) : std::string("<null>");
}

TEST(Lstr, StrimAndSearch)
{
    const char *set = " \t\r\n";
    const struct {
        const char *in;
        const char *out;
    } trims[] = {{"  12 \t", "12"}, {" \t\r\n", ""}, {"a b", "a b"}, {"", ""}, {"\nx", "x"}};
    for (const auto &t : trims) {
        lstr v = L(t.in), d;
        // Strim returns the trimmed length and writes the trimmed view to d. An all-whitespace
        // input gives an empty but non-null view.
        EXPECT_EQ(LSTR_Strim(&v, set, &d), strlen(t.out)) << t.in;
        EXPECT_EQ(S(d), t.out) << t.in;
        LSTR_Strim(&v, set, &v); // dst may be src
        EXPECT_EQ(S(v), t.out);
    }
    // A view with null data returns 0 and yields a null result, whatever its length.
    lstr n = {nullptr, 5}, d = {"x", 1};
    EXPECT_EQ(LSTR_Strim(&n, set, &d), 0u);
    EXPECT_EQ(d.data, nullptr);

    // A view may hold zero bytes: Strchr stops there, the others do not.
    const char z[] = "ab\0cb";
    lstr v = {z, 5};
    // Strchr stops at the zero byte at index 2, so 'c' beyond it is not found. Strrchr scans all 5
    // bytes and finds the 'b' at index 4.
    EXPECT_EQ(LSTR_Strchr(&v, 'b'), z + 1);
    EXPECT_EQ(LSTR_Strchr(&v, 'c'), nullptr);
    EXPECT_EQ(LSTR_Strrchr(&v, 'b'), z + 4);
    EXPECT_EQ(LSTR_Strrchr(&v, 'x'), nullptr);
    lstr e = {z, 0};
    EXPECT_EQ(LSTR_Strrchr(&e, 'a'), nullptr);
    // Strstr searches past the zero byte, and an empty needle matches at the start.
    EXPECT_EQ(LSTR_Strstr(&v, "cb"), z + 3);
    EXPECT_EQ(LSTR_Strstr(&v, ""), z);
    lstr ab = {"abcd", 3};
    // "cd" would end at byte 4, past the length of 3, so there is no match.
    EXPECT_EQ(LSTR_Strstr(&ab, "cd"), nullptr); // must lie wholly within the length
    EXPECT_EQ(LSTR_Strstr(&ab, "bc"), ab.data + 1);
}

TEST(Lstr, DelQuotesAndExt)
{
    const struct {
        const char *in;
        const char *out;
    } quotes[] = {{"\"abc\"", "abc"}, {"'abc\"", "abc"}, {"abc'", "abc"}, {"\"", ""},
                  {"''", ""},         {"", ""},          {"a", "a"},      {"\"\"\"", "\""}};
    for (const auto &q : quotes) {
        // Heap copy of exactly the text: a read before or after it is caught.
        std::vector<char> buf(q.in, q.in + strlen(q.in));
        lstr v = {buf.data(), (uint32_t)buf.size()};
        // DelQuotes returns its argument and strips one leading and one trailing quote of either
        // kind, even a mismatched pair. A lone quote becomes empty, and three quotes leave one.
        EXPECT_EQ(LSTR_DelQuotes(&v), &v);
        EXPECT_EQ(std::string(v.data, v.len), q.out) << q.in;
    }

    const struct {
        const char *in;
        int rc;
        const char *ext;
    } exts[] = {{"file.tar.gz", 0, "gz"}, {"file.", -1, "<null>"}, {"file", -1, "<null>"},
                {".conf", 0, "conf"},      {"a.b", 0, "b"}};
    for (const auto &x : exts) {
        lstr v = L(x.in), ext;
        // GetExt returns the text after the last '.'. It returns -1 and a null ext when there is
        // no dot or nothing follows it, and ".conf" gives "conf".
        EXPECT_EQ(LSTR_GetExt(&v, &ext), x.rc) << x.in;
        EXPECT_EQ(S(ext), x.ext) << x.in;
    }
}

TEST(Lstr, Splitting)
{
    const struct {
        const char *in;
        const char *head;
        const char *tail;
    } splits[] = {{"a=b", "a", "b"}, {"a=", "a", ""}, {"ab", "ab", "<null>"}, {"=b", "", "b"}, {"a=b=c", "a", "b=c"}};
    for (const auto &s : splits) {
        lstr v = L(s.in), h, t;
        // The split is at the first '='. Without one the head is the whole view and the tail is
        // null, while "a=" gives an empty, non-null tail.
        LSTR_SplitByChar(&v, '=', &h, &t);
        EXPECT_EQ(S(h), s.head) << s.in;
        EXPECT_EQ(S(t), s.tail) << s.in;
    }
    lstr v = L("10 - 20"), h, t;
    // SplitBySet splits at the first byte found in the set and keeps the spaces around it.
    LSTR_SplitBySet(&v, "-/", &h, &t);
    EXPECT_EQ(S(h), "10 ");
    EXPECT_EQ(S(t), " 20");
    v = L("1/2-3");
    LSTR_SplitBySet(&v, "-/", &v, &t); // head may be src
    EXPECT_EQ(S(v), "1");
    EXPECT_EQ(S(t), "2-3");

    const struct {
        const char *in;
        uint32_t max;
        std::vector<std::string> out;
    } arrays[] = {
        {"a,,b", 8, {"a", "", "b"}}, {"a,b,", 8, {"a", "b"}}, {"a,b,c", 2, {"a", "b"}},
        {"", 8, {}},                 {",a", 8, {"", "a"}},
    };
    for (const auto &a : arrays) {
        lstr in = L(a.in), out[8];
        // Empty fields between separators are kept, and a leading separator gives an empty first
        // item. A trailing separator adds no item, empty input gives 0 items, and max caps the
        // count, so "a,b,c" with 2 gives two items.
        uint32_t n = LSTR_SplitToArray(&in, ',', out, a.max);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < n; i++)
            got.push_back(S(out[i]));
        EXPECT_EQ(got, a.out) << a.in;
    }
}

TEST(Lstr, Compare)
{
    const struct {
        const char *a;
        const char *b;
        int cmp;
        int casecmp;
    } cases[] = {
        {"abc", "abcd", -1, -1}, {"abd", "abc", 1, 1},         {"abc", "abc", 0, 0},
        {"ABC", "abc", 'A' - 'a', 0}, {"", "", 0, 0},          {"b", "", 1, 1},
        {"\xe0", "a", 0xe0 - 'a', 0xe0 - 'a'}, // unsigned bytes
    };
    // At the first differing byte the result is its difference as unsigned values ('A' - 'a' for
    // "ABC"/"abc", 0xe0 - 'a' for the high byte). A shorter prefix gives -1 and a longer one 1.
    // The case-insensitive forms treat upper and lower case letters as equal.
    for (const auto &c : cases) {
        lstr a = L(c.a), b = L(c.b);
        EXPECT_EQ(LSTR_Cmp(&a, &b), c.cmp) << c.a << "/" << c.b;
        EXPECT_EQ(LSTR_StrCmp(&a, c.b), c.cmp) << c.a << "/" << c.b;
        EXPECT_EQ(LSTR_CaseCmp(&a, &b), c.casecmp) << c.a << "/" << c.b;
        EXPECT_EQ(LSTR_StrCaseCmp(&a, c.b), c.casecmp) << c.a << "/" << c.b;
    }
}

TEST(Lstr, CopyOut)
{
    const struct {
        const char *in;
        uint32_t size;
        const char *out;
    } cases[] = {{"abcdef", 4, "abc"}, {"ab", 4, "ab"}, {"abc", 4, "abc"}, {"abc", 1, ""}, {nullptr, 4, ""}};
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        lstr v = L(c.in);
        // At most size - 1 bytes are copied and then terminated, and buf[size] is never written:
        // "abcdef" with size 4 gives "abc", and size 1 gives "". A null view gives "".
        EXPECT_EQ(LSTR_ToStr(buf, &v, c.size), buf);
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(buf[c.size], '#');
        memset(buf, '#', sizeof(buf));
        LSTR_CopyTo(&v, buf, c.size);
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(buf[c.size], '#');
    }
    char buf[4] = "###";
    lstr v = L("abc");
    LSTR_ToStr(buf, &v, 0); // size 0 writes nothing
    LSTR_CopyTo(&v, buf, 0);
    LSTR_CopyTo(nullptr, buf, 0);
    EXPECT_STREQ(buf, "###");
    // A null view with room writes only the terminator, leaving buf[1] as '#'.
    LSTR_CopyTo(nullptr, buf, 4);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(buf[1], '#');

    char out[8] = "#######";
    lstr_span sp = {out, 0};
    lstr a = L("ab"), b = L("cde");
    // Append copies the view's bytes at sp.len and advances it by their count, 2 + 3 = 5, without
    // adding a terminator.
    LSTR_Append(&sp, &a);
    LSTR_Append(&sp, &b);
    EXPECT_EQ(sp.len, 5u);
    EXPECT_STREQ(out, "abcde##"); // no terminator
}

TEST(Lstr, InPlaceEdits)
{
    char t[] = "a\r\nb\nc\r";
    lstr v = {t, (uint32_t)strlen(t)};
    // Every CR and LF is removed in place and len shrinks from 7 to 3.
    LSTR_DelCRLF(&v);
    EXPECT_EQ(S(v), "abc");

    const struct {
        const char *list;
        const char *item;
        const char *out;
    } dels[] = {
        {"a,bb,a,ccc", "a", "bb,ccc"}, {"a,a", "a", ""},  {"b", "a", "b"}, {"x,a", "a", "x"},
        {"a,,b", "", "a,b"},           {"ab,a", "a", "ab"},
    };
    for (const auto &d : dels) {
        // The '#' after the list checks that DelItem writes nothing past len.
        std::string buf = std::string(d.list) + "#";
        lstr l = {buf.data(), (uint32_t)strlen(d.list)};
        lstr item = L(d.item);
        // Every whole item equal to item is removed along with its separator. An item that only
        // starts with it stays ("ab,a" keeps "ab"), and an empty item removes empty fields.
        LSTR_DelItem(&l, ',', &item);
        EXPECT_EQ(S(l), d.out) << d.list;
        EXPECT_EQ(buf.back(), '#');
    }
    lstr n = {nullptr, 3}, item = L("a");
    // A view with null data ends with len 0.
    LSTR_DelItem(&n, ',', &item);
    EXPECT_EQ(n.len, 0u);
}

TEST(Lstr, Numbers)
{
    const struct {
        const char *text;
        uint32_t len;
        int rc;
        uint32_t v;
    } cases[] = {
        {"123", 3, 0, 123},
        {"12345", 2, 0, 12},             // only the view's length
        {"-5", 2, 0, 4294967291u},
        {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -8, 0},
        {"12x", 3, -7, 0},
        {"", 0, -4, 0},
    };
    for (const auto &c : cases) {
        lstr v = {c.text, c.len};
        uint32_t out = 0;
        // Atoui reads only len bytes. "-5" wraps to 2^32 - 5 = 4294967291, while 4294967296
        // overflows and returns -8. A non-digit returns -7 and an empty view -4, and GetU32 gives
        // 0 in each failing case.
        EXPECT_EQ(LSTR_Atoui(&v, &out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.v) << c.text;
        }
        EXPECT_EQ(LSTR_GetU32(&v), c.v) << c.text;
    }
    uint32_t x = 0;
    lstr h = L("0x1fz");
    // The "0x" prefix is accepted and the trailing 'z' still yields 0 with the value 0x1f.
    EXPECT_EQ(LSTR_XAtoui(&h, &x), 0);
    EXPECT_EQ(x, 0x1fu);
    lstr big = L("ffffffffff");
    EXPECT_EQ(LSTR_StrToUll(&big, 16), 0xffffffffffull);
    lstr dec = {"1234", 2};
    EXPECT_EQ(LSTR_StrToUll(&dec, 10), 12u);
    EXPECT_EQ(LSTR_StrToUll(nullptr, 10), 0u);
    // Only the first 31 characters are converted.
    std::string longnum(40, '1');
    lstr ln = L(longnum.c_str());
    // Forty '1' digits in base 2 keep 31 ones, 0x7fffffff.
    EXPECT_EQ(LSTR_StrToUll(&ln, 2), 0x7fffffffull);
}

static void collect_kv(const lstr *k, const lstr *v, void *user)
{
    // user is the vector each key/value pair is appended to.
    static_cast<std::vector<std::pair<std::string, std::string>> *>(user)->push_back({S(*k), S(*v)});
}

TEST(Lstr, ItemsAndKeyValues)
{
    lstr list = L("aa,b,,c");
    lstr b = L("b"), a = L("a"), empty = L("");
    // FindItem points at a whole matching item: "b" at offset 3, and the empty item at offset 5.
    // "a" does not match "aa".
    EXPECT_EQ(LSTR_FindItem(&list, ',', &b), list.data + 3);
    EXPECT_EQ(LSTR_FindItem(&list, ',', &a), nullptr);
    EXPECT_EQ(LSTR_FindItem(&list, ',', &empty), list.data + 5);
    lstr nul = {nullptr, 0};
    EXPECT_EQ(LSTR_FindItem(&nul, ',', &b), nullptr);

    const struct {
        const char *text;
        const char *key;
        int rc;
        const char *value;
    } kvs[] = {{"port=80", "port", 0, "80"}, {"port=", "port", -1, "<null>"}, {"host=x", "port", -1, "<null>"},
               {"port", "port", -1, "<null>"}, {"port=8=0", "port", 0, "8=0"}};
    for (const auto &k : kvs) {
        lstr s = L(k.text), value;
        // An empty value, another key, or a missing separator all return -1 with a null value. The
        // value runs from the first '=' to the end, as "8=0" shows.
        EXPECT_EQ(LSTR_GetKeyValue(&s, '=', k.key, &value), k.rc) << k.text;
        EXPECT_EQ(S(value), k.value) << k.text;
    }

    std::vector<std::pair<std::string, std::string>> got;
    lstr walk = L("a=1,,=x,b");
    // WalkKV skips empty items and items with an empty key ("=x"). An item without '=' is passed
    // with a null value.
    EXPECT_EQ(LSTR_WalkKV(&walk, ',', '=', collect_kv, &got), 0);
    std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "<null>"}};
    EXPECT_EQ(got, want);

    lstr_kv kv;
    lstr kl = L("x=1;y;z=");
    // KVInit prepares the cursor that KVNext advances until it returns false. Unlike GetKeyValue,
    // an empty value ("z=") is reported as "" rather than failing.
    LSTR_KVInit(&kl, &kv);
    got.clear();
    while (LSTR_KVNext(&kv, ';', '='))
        got.push_back({S(kv.key), S(kv.value)});
    want = {{"x", "1"}, {"y", "<null>"}, {"z", ""}};
    EXPECT_EQ(got, want);
}
