// The option parser, its value types and its help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/getopt2_utl.h"
#include "base/ip_utl.h"
#include "tests/support/zt.h"

namespace {

// Writable copies of the words, as a command line hands them over.
struct words {
    // Each word gets its own buffer with its terminating zero, because the parser writes into the
    // words (an '=' becomes a zero byte); argv is built only once store is complete.
    std::vector<std::vector<char>> store;
    std::vector<char *> argv;
    explicit words(const std::vector<std::string> &w)
    {
        for (const std::string &s : w)
            store.emplace_back(s.c_str(), s.c_str() + s.size() + 1);
        for (auto &s : store)
            argv.push_back(s.data());
        // A null pointer ends argv as on a real command line; argc() leaves it out.
        argv.push_back(nullptr);
    }
    int argc() const { return (int)argv.size() - 1; }
};

// The option array of "load qel".
struct load_qel {
    const char *file = nullptr;
    const char *instance = nullptr;
    // The first field gives the kind: 'P' a mandatory positional, 'p' an optional positional, 'o'
    // an option and 'O' a mandatory option, as the tests below show. Type 's' stores a pointer to
    // the text, type 0 is a flag with no value, and the all-zero record ends the array.
    getopt2_opt opts[4] = {
        {'P', 0, "File", 's', &file, "file name", 0},
        {'o', 'i', "instance", 's', &instance, "instance name", 0},
        {'o', 'r', "replace", 0, nullptr, "replace instance if exist", 0},
        {},
    };
};

// The recorded message, "" when the failure was recorded without one.
std::string recorded_message(void)
{
    std::string info = ErrCode_GetInfo();
    // A failure recorded without text leaves the code's own name as the info, so that text counts
    // as no message.
    return info == ErrCode_GetCodeName(ErrCode_GetCode()) ? "" : info;
}

// Options may come before or after the File and short flags may be grouped, the value of -i coming
// from the next word. -20 is a usage failure with a message and -21 a missing File with none. A
// second use of an option is reported as unknown, long names must match in full, and a lone "-" is
// passed over rather than taken as the File.
TEST(Getopt2Parse, LoadQelCommandLines)
{
    const struct {
        std::vector<std::string> words; // after the command word
        int ret;
        const char *message = ""; // recorded message for a failure
        const char *file = nullptr;
        const char *instance = nullptr;
        bool replace = false;
    } cases[] = {
        {{"x.o", "-r"}, 0, "", "x.o", nullptr, true},
        {{"-r", "x.o"}, 0, "", "x.o", nullptr, true},
        {{"--replace", "x.o"}, 0, "", "x.o", nullptr, true},
        {{"x.o"}, 0, "", "x.o", nullptr, false},
        {{"--instance=abc", "x.o"}, 0, "", "x.o", "abc", false},
        {{"--instance", "abc", "x.o"}, 0, "", "x.o", "abc", false},
        {{"--instance=", "x.o"}, 0, "", "x.o", "", false},
        {{"-ri", "abc", "x.o"}, 0, "", "x.o", "abc", true},
        {{"-ir", "abc", "x.o"}, 0, "", "x.o", "abc", true},
        {{"-", "x.o"}, 0, "", "x.o", nullptr, false},
        {{"--replace=no", "x.o"}, 0, "", "x.o", nullptr, true}, // a flag ignores '=value'
        {{"-i"}, -20, "option '-i' should give value"},
        {{"x.o", "-i"}, -20, "option '-i' should give value"},
        {{"x.o", "--instance"}, -20, "option '--instance' should give value"},
        {{"x.o", "y.o"}, -20, "Unexpected argument 'y.o'"},
        {{}, -21, ""},
        {{"-r"}, -21, ""},
        {{"-r", "-r", "x.o"}, -20, "Unknown option '-r'"},
        {{"--replace", "-r", "x.o"}, -20, "Unknown option '-r'"},
        {{"-i", "a", "--instance", "b", "x.o"}, -20, "Unknown option '--instance'"},
        {{"--bogus"}, -20, "Unknown option '--bogus'"},
        {{"--bogus=1"}, -20, "Unknown option '--bogus'"},
        {{"--inst", "a", "x.o"}, -20, "Unknown option '--inst'"},
        // "--" ends the options, as with getopt.
        {{"--"}, -21, ""},
        {{"--", "-x.o"}, 0, "", "-x.o", nullptr, false},
        {{"-r", "--", "--replace"}, 0, "", "--replace", nullptr, true},
        {{"--", "x.o", "-r"}, -20, "Unexpected argument '-r'"},
        {{"x.o", "--", "--"}, -20, "Unexpected argument '--'"},
        {{"-x", "x.o"}, -20, "Unknown option '-x'"},
        {{"-rx", "x.o"}, -20, "Unknown option '-x'"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        // A fresh record per case, so destinations start null and no matched bit is left over.
        load_qel q;
        // argv[0] is the command word and is not parsed, so "qel" never becomes the File.
        std::vector<std::string> all = {"qel"};
        all.insert(all.end(), c.words.begin(), c.words.end());
        words w(all);
        // Cleared so a success can be checked as code 0 and a failure as exactly c.ret.
        ErrCode_Clear();
        ASSERT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), q.opts), c.ret) << line;
        if (c.ret == 0) {
            EXPECT_STREQ(q.file, c.file) << line;
            EXPECT_STREQ(q.instance, c.instance) << line;
            // The replace record has no destination, so only its matched bit tells whether it was
            // given.
            EXPECT_EQ(GETOPT2_IsOptSetted(q.opts, 'r', nullptr) != 0, c.replace) << line;
            EXPECT_EQ(ErrCode_GetCode(), 0) << line;
        } else {
            EXPECT_EQ(ErrCode_GetCode(), c.ret) << line;
            EXPECT_EQ(recorded_message(), c.message) << line;
            EXPECT_STREQ(ErrCode_GetFileName(), "getopt2_utl") << line;
        }
    }
}

TEST(Getopt2Parse, ValuesPointIntoTheWordsAndEqualsIsCut)
{
    load_qel q;
    words w({"qel", "--instance=abc", "x.o"});
    ASSERT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), q.opts), 0);
    // "--instance=" is 11 characters, so the value starts at offset 11 of the same word rather
    // than in a copy.
    EXPECT_EQ(q.instance, w.argv[1] + 11);
    EXPECT_EQ(q.file, w.argv[2]);
    EXPECT_STREQ(w.argv[1], "--instance"); // the '=' became a zero byte
}

TEST(Getopt2Parse, OneValueOptionPerGroup)
{
    const char *a = nullptr, *b = nullptr;
    getopt2_opt opts[] = {
        {'o', 'a', "alpha", 's', &a, "", 0},
        {'o', 'b', "beta", 's', &b, "", 0},
        {'o', 'f', "flag", 0, nullptr, "", 0},
        {},
    };
    // In "-fab", f is a flag and a takes "1"; b is a second value option in the same group, which
    // fails with -38 after f and a were handled.
    words w({"cmd", "-fab", "1", "2"});
    EXPECT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), opts), -38);
    EXPECT_EQ(recorded_message(), "Only support one opt with value '--fab'");
    // Records handled before the failure keep their matched bits and values.
    EXPECT_NE(GETOPT2_IsOptSetted(opts, 'f', nullptr), 0u);
    EXPECT_STREQ(a, "1");
    EXPECT_EQ(b, nullptr);
}

// A 'u' value that is not plain decimal or is past 32 bits (4294967296 is 2^32) fails with -13,
// naming the option as typed and its value; a positional parameter failing the same way records no
// message.
TEST(Getopt2Parse, BadValuesAndTypes)
{
    uint32_t n = 7;
    uint32_t m = 9;
    getopt2_opt opts[] = {
        {'o', 'n', "num", 'u', &n, "", 0},
        {'p', 0, "count", 'u', &m, "", 0},
        {},
    };
    const struct {
        std::vector<std::string> words;
        int ret;
        const char *message;
    } cases[] = {
        {{"cmd", "--num", "12a"}, -13, "'--num 12a' parse error"},
        {{"cmd", "--num=-x"}, -13, "'--num -x' parse error"},
        {{"cmd", "-n", "4294967296"}, -13, "'-n 4294967296' parse error"},
        {{"cmd", "12a"}, -13, ""},
    };
    for (const auto &c : cases) {
        words w(c.words);
        ErrCode_Clear();
        EXPECT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), opts), c.ret) << c.words[1];
        EXPECT_EQ(recorded_message(), c.message) << c.words[1];
    }
    // Failed parses write nothing, so both destinations keep their starting values.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(m, 9u);
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 0, "count"), 0u); // a failed parameter stays unmatched

    // A type the table does not have is recorded as not supported first, then
    // as the parse failure; the same for a positional record of type 0.
    int dummy = 0;
    // Type 0x999 is not one the parser knows, and a positional record of type 0 fails as well.
    getopt2_opt odd[] = {
        {'o', 'x', "odd", 0x999, &dummy, "", 0},
        {'p', 0, "flagparam", 0, &dummy, "", 0},
        {},
    };
    const struct {
        std::vector<std::string> words;
        const char *second;
    } odd_cases[] = {
        {{"cmd", "--odd", "1"}, "ErrInfo: '--odd 1' parse error \r\n"},
        {{"cmd", "word"}, "ErrInfo: Bad params \r\n"},
    };
    for (const auto &c : odd_cases) {
        words w(c.words);
        // Printing is on only around the call, so both recorded errors reach stderr and later
        // tests stay quiet.
        ErrCode_EnablePrint(true);
        zt_capture_begin();
        int ret = GETOPT2_Parse(w.argc(), w.argv.data(), odd);
        zt_captured out = zt_capture_end();
        ErrCode_EnablePrint(false);
        EXPECT_EQ(ret, -13);
        // Each printed error line ends with its code; ":-13" must come after ":-7".
        size_t first = out.err.find(":-7 \r\n");
        size_t second = out.err.find(":-13 \r\n");
        EXPECT_NE(first, std::string::npos) << out.err;
        EXPECT_NE(second, std::string::npos) << out.err;
        EXPECT_LT(first, second) << out.err;
        // The second message differs by kind: an option names itself and its value, a positional
        // record gives only "Bad params".
        EXPECT_NE(out.err.find(c.second), std::string::npos) << out.err;
    }
}

// A parse clears matched bits and keeps hide bits, so a flag from an earlier call does not count
// as given again.
TEST(Getopt2Parse, ParseClearsMatchedBitsButKeepsHideBits)
{
    load_qel q;
    q.opts[2].flags = GETOPT2_FLAG_HIDE;
    words first({"qel", "-r", "x.o"});
    ASSERT_EQ(GETOPT2_Parse(first.argc(), first.argv.data(), q.opts), 0);
    EXPECT_EQ(q.opts[2].flags, GETOPT2_FLAG_HIDE | GETOPT2_FLAG_MATCHED);

    words second({"qel", "y.o"});
    ASSERT_EQ(GETOPT2_Parse(second.argc(), second.argv.data(), q.opts), 0);
    EXPECT_EQ(q.opts[2].flags, GETOPT2_FLAG_HIDE);
    EXPECT_EQ(GETOPT2_IsOptSetted(q.opts, 'r', nullptr), 0u);
    EXPECT_STREQ(q.file, "y.o");
}

// first is a mandatory positional, second an optional one and out a mandatory option; a missing
// mandatory record gives -21 and a third positional gives -20.
TEST(Getopt2Parse, MandatoryOptionsAndOptionalParameters)
{
    const char *a = nullptr, *b = nullptr, *o = nullptr;
    getopt2_opt opts[] = {
        {'P', 0, "first", 's', &a, "", 0},
        {'p', 0, "second", 's', &b, "", 0},
        {'O', 'o', "out", 's', &o, "", 0},
        {},
    };
    const struct {
        std::vector<std::string> words;
        int ret;
    } cases[] = {
        {{"c", "-o", "f", "1"}, 0},
        {{"c", "1", "2", "--out", "f"}, 0},
        {{"c", "1", "2"}, -21},
        {{"c", "-o", "f"}, -21},
        {{"c", "1", "2", "3", "-o", "f"}, -20},
    };
    for (const auto &c : cases) {
        words w(c.words);
        EXPECT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), opts), c.ret) << c.words.size();
    }
    // With no words the mandatory records are unmet, giving -21.
    EXPECT_EQ(GETOPT2_Parse(0, nullptr, opts), -21);
}

// A record matches when its short char or its name equals the one asked for; the result is that
// record's matched bit.
TEST(Getopt2Parse, IsOptSetted)
{
    int v = 0;
    getopt2_opt opts[] = {
        {'p', 0, nullptr, 's', &v, "", 0}, // a record without a name comes first
        {'o', 'r', "replace", 0, nullptr, "", GETOPT2_FLAG_MATCHED},
        {'o', 'i', "instance", 's', &v, "", 0},
        {},
    };
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'r', nullptr), GETOPT2_FLAG_MATCHED);
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 0, "replace"), GETOPT2_FLAG_MATCHED);
    // 'x' matches no short char, but the name still finds replace.
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'x', "replace"), GETOPT2_FLAG_MATCHED);
    // The first record that matches either way decides.
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'i', "replace"), GETOPT2_FLAG_MATCHED);
    // 'r' finds replace before the instance record is reached by name.
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'r', "instance"), GETOPT2_FLAG_MATCHED);
    opts[2].flags = GETOPT2_FLAG_MATCHED;
    opts[1].flags = 0;
    // replace still comes first by name, so its cleared bit decides although the instance record
    // is now matched.
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'i', "replace"), 0u);
    opts[2].flags = 0;
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'i', nullptr), 0u);
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 'x', nullptr), 0u);
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 0, "bogus"), 0u);
    EXPECT_EQ(GETOPT2_IsOptSetted(opts, 0, nullptr), 0u);
}

// ---- Value types ----

struct guarded {
    // The value sits between two guard arrays; all three are filled with 0xA5, so a byte written
    // outside the expected value shows up.
    uint8_t before[8];
    alignas(8) uint8_t v[24];
    uint8_t after[8];
};

template <typename T> std::vector<uint8_t> bytes_of(const T &x)
{
    std::vector<uint8_t> b(sizeof x);
    memcpy(b.data(), &x, sizeof x);
    return b;
}

std::vector<uint8_t> u32(uint32_t x)
{
    return bytes_of(x);
}

std::vector<uint8_t> u64(uint64_t x)
{
    return bytes_of(x);
}

// Records the parsers fill through their own types: bytes they do not write
// (padding) keep the fill value.
std::vector<uint8_t> prefix_rec(uint32_t ip, uint8_t prefix)
{
    // Filled with 0xA5 first so the padding bytes equal what the guarded buffer holds before the
    // parse.
    ipv4_prefix p;
    memset(&p, 0xA5, sizeof p);
    p.ip = ip;
    p.prefix = prefix;
    return bytes_of(p);
}

std::vector<uint8_t> port_rec(uint32_t ip, uint16_t port)
{
    ipv4_port p;
    memset(&p, 0xA5, sizeof p);
    p.ip = ip;
    p.port = port;
    return bytes_of(p);
}

std::vector<uint8_t> hex_prefix_rec(uint64_t value, uint8_t prefix)
{
    getopt2_hex_prefix p;
    memset(&p, 0xA5, sizeof p);
    p.value = value;
    p.prefix = prefix;
    return bytes_of(p);
}

// 'u' accepts a leading minus and wraps, e.g. "-5" gives 4294967296 - 5 = 4294967291, but rejects
// '+', empty text and values past 32 bits. 'b' writes one byte that is 1 only for the whole words
// true, yes or 1 regardless of letter case, and never fails. 'r' stores low and high as two 32-bit
// values; a single number gives both and a reversed range fails.
TEST(Getopt2Types, EachTypeWritesOnlyItsValue)
{
    const std::vector<uint8_t> fail;
    const struct {
        uint32_t type;
        const char *text;
        std::vector<uint8_t> want; // empty: the parse fails
    } cases[] = {
        {'u', "12", u32(12)},
        {'u', "-5", u32(4294967291u)},
        {'u', "-1", u32(0xFFFFFFFFu)},
        {'u', "4294967295", u32(0xFFFFFFFFu)},
        {'u', "-4294967295", u32(1)},
        {'u', "007", u32(7)},
        {'u', "4294967296", fail},
        {'u', "-4294967296", fail},
        {'u', "99999999999999999999", fail},
        {'u', "12a", fail},
        {'u', "+5", fail},
        {'u', "-", fail},
        {'u', "", fail},
        {'b', "TRUE", {1}},
        {'b', "Yes", {1}},
        {'b', "1", {1}},
        {'b', "10", {0}},
        {'b', "on", {0}},
        {'b', "yes ", {0}},
        {'b', "", {0}},
        {'r', "3-7", {3, 0, 0, 0, 7, 0, 0, 0}},
        {'r', " 5 ", {5, 0, 0, 0, 5, 0, 0, 0}},
        {'r', "7-3", fail},
        {'r', "-5", fail},
        {'m', "00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {'m', "00-11-22-33-44-55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {'m', "aA:bB:cC:dD:eE:fF", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {'m', "00:11:22:33:44:5", fail},
        {'m', "00:11:22:33:44:555", fail},
        {'m', "00:11:22:33:44:zz", fail},
        {'m', "0x:11:22:33:44:55", fail},
        {'4', "1.2.3.4", u32(0x01020304u)},
        {'4', "010.0.0.1", u32(0x0A000001u)},
        {'4', "1..2.3", u32(0xFFFFFFFFu)},
        {'4', "1.2.3", fail},
        {'4', " 1.2.3.4", fail},
        {'6', "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {'6', "ff02::1:2", {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {'6', "1::2::3", fail},
        {'6', "1.2.3.4", fail},
        {0x100, "1.2.3.4/24", prefix_rec(0x01020300u, 24)},
        {0x100, "1.2.3/24", fail},
        {0x101, "1.2.3.4:80", port_rec(0x01020304u, 80)},
        {0x101, "1.2.3.4:123456", fail},
        {0x102, "tcp", u32(6)},
        {0x102, "300", u32(300)},
        {0x102, "-1", fail},
        {0x102, "bogus", fail},
        {0x103, "ff", u64(0xff)},
        {0x103, "0x10", u64(0x10)},
        {0x103, "ffffffffffffffff", u64(0xffffffffffffffffull)},
        {0x103, "zz", u64(0)},
        {0x104, "ffff0000ffff0000/16", hex_prefix_rec(0xffff000000000000ull, 16)},
        {0x104, "ff", hex_prefix_rec(0xff, 64)},
        {0x104, "/8", fail},
        {0x999, "1", fail},
    };
    for (const auto &c : cases) {
        guarded g;
        memset(&g, 0xA5, sizeof g);
        getopt2_opt opts[] = {{'o', 'v', "v", c.type, g.v, "", 0}, {}};
        // The '=' form is used, so the value is the rest of the same word.
        words w({"cmd", std::string("--v=") + c.text});
        int ret = GETOPT2_Parse(w.argc(), w.argv.data(), opts);
        std::string what = std::to_string(c.type) + " '" + c.text + "'";
        // On failure want is empty, so the check below covers all 24 bytes: a failed parse writes
        // none of them.
        if (c.want.empty()) {
            EXPECT_EQ(ret, -13) << what;
        } else {
            ASSERT_EQ(ret, 0) << what;
            EXPECT_EQ(memcmp(g.v, c.want.data(), c.want.size()), 0) << what;
        }
        for (size_t i = c.want.size(); i < sizeof g.v; i++)
            EXPECT_EQ(g.v[i], 0xA5) << what << " byte " << i;
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(g.before[i], 0xA5) << what;
            EXPECT_EQ(g.after[i], 0xA5) << what;
        }
    }
}

TEST(Getopt2Types, StringAndLongIpv6Text)
{
    const char *s = nullptr;
    getopt2_opt opts[] = {{'o', 's', "str", 's', &s, "", 0}, {}};
    words w({"cmd", "-s", "hello"});
    ASSERT_EQ(GETOPT2_Parse(w.argc(), w.argv.data(), opts), 0);
    EXPECT_EQ(s, w.argv[2]); // no copy

    // An IPv6 text of more than 255 characters fails before any conversion.
    guarded g;
    memset(&g, 0xA5, sizeof g);
    getopt2_opt v6[] = {{'P', 0, "v", '6', g.v, "", 0}, {}};
    // "::" plus 254 zeros is 256 characters; the first byte staying 0xA5 shows nothing was
    // written.
    words big({"cmd", "::" + std::string(254, '0')});
    EXPECT_EQ(GETOPT2_Parse(big.argc(), big.argv.data(), v6), -13);
    EXPECT_EQ(g.v[0], 0xA5);
}

// ---- Help text ----

const char load_qel_help[] = "Command: [Options] File\r\n"
                             " File: file name\r\n"
                             "Options:\r\n"
                             "   -i --instance String             instance name\r\n"
                             "   -r --replace                     replace instance if exist\r\n";

// The option column is padded to 32 characters and followed by one space, e.g. "-i --instance
// String" (20 characters) gets 12 padding spaces and one more before the help.
TEST(Getopt2Help, LoadQelByteForByte)
{
    load_qel q;
    char buf[1024];
    // BuildHelp returns the buffer it was given.
    EXPECT_EQ(GETOPT2_BuildHelp(q.opts, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, load_qel_help);

    zt_capture_begin();
    GETOPT2_PrintHelp(q.opts);
    zt_captured out = zt_capture_end();
    // PrintHelp prints the same text followed by one more CRLF.
    EXPECT_EQ(out.out, std::string(load_qel_help) + "\r\n");
}

// Mandatory parameters are shown bare and optional ones in brackets, an unnamed parameter is left
// out and a null help prints empty. A mandatory option is marked " * ", and a missing short char
// leaves its columns blank. Hidden options and ones whose short char or name was already shown are
// left out, an unknown type prints NULL, and 'u', 'b' and 's' print U32, Bool and String.
TEST(Getopt2Help, KindsHiddenDuplicatesAndUnnamed)
{
    int v = 0;
    getopt2_opt opts[] = {
        {'P', 0, "in", 's', &v, "input", 0},
        {'p', 0, "out", 's', &v, nullptr, 0},
        {'p', 0, nullptr, 's', &v, "not shown", 0},
        {'O', 'm', "mode", 'u', &v, "mode number", 0},
        {'o', 0, "long-only", 'b', &v, "bool", 0},
        {'o', 'h', "hidden", 0, &v, "hidden", GETOPT2_FLAG_HIDE},
        {'o', 'm', "again", 0, &v, "same short char", 0},
        {'o', 0, "mode", 0, &v, "same name", 0},
        {'o', 'x', nullptr, 0x999, &v, "odd type", 0},
        {'o', 'y', nullptr, 0, &v, nullptr, 0}, // no name, like the one before: still shown
        {},
    };
    char buf[1024];
    GETOPT2_BuildHelp(opts, buf, sizeof buf);
    EXPECT_STREQ(buf, "Command: [Options] in [out]\r\n"
                      " in: input\r\n"
                      " out: \r\n"
                      "Options:\r\n"
                      " * -m --mode U32                    mode number\r\n"
                      "      --long-only Bool              bool\r\n"
                      "   -x NULL                          odd type\r\n"
                      "   -y                               \r\n");
}

TEST(Getopt2Help, EmptyArraysAndParametersOnly)
{
    char buf[64];
    getopt2_opt empty[] = {{}};
    EXPECT_STREQ(GETOPT2_BuildHelp(empty, buf, sizeof buf), "Command: \r\n");
    int v = 0;
    getopt2_opt params[] = {{'P', 0, "a", 's', &v, "x", 0}, {}};
    // Without options the "[Options]" text and the Options block are dropped but the spaces around
    // it remain, so the parameter follows two spaces.
    EXPECT_STREQ(GETOPT2_BuildHelp(params, buf, sizeof buf), "Command:  a\r\n a: x\r\n");
}

// Each size gets the first size-1 characters of the full text and a terminating zero, and no byte
// at or past size is touched; e.g. size 10 gives "Command: ".
TEST(Getopt2Help, CutToTheBuffer)
{
    load_qel q;
    const std::string full = load_qel_help;
    for (int size : {1, 2, 9, 10, 18, 19, 60, (int)full.size(), (int)full.size() + 1}) {
        char buf[300];
        memset(buf, 0x5A, sizeof buf);
        GETOPT2_BuildHelp(q.opts, buf, size);
        size_t want = std::min(full.size(), (size_t)size - 1);
        EXPECT_EQ(std::string(buf), full.substr(0, want)) << size;
        for (size_t i = (size_t)size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0x5A) << size << " byte " << i;
    }
    char one = 0x5A;
    GETOPT2_BuildHelp(q.opts, &one, 0); // size 0 writes nothing
    EXPECT_EQ(one, 0x5A);

    // The column text of one option is at most 127 characters.
    int v = 0;
    std::string name(200, 'n');
    getopt2_opt longname[] = {{'o', 'a', name.c_str(), 's', &v, "h", 0}, {}};
    char buf[1024];
    GETOPT2_BuildHelp(longname, buf, sizeof buf);
    // "-a --" plus 200 n's is 205 characters; only the first 127 are kept, then a space and the
    // help.
    std::string column = "-a --" + name;
    std::string want = "Command: [Options]\r\nOptions:\r\n   " + column.substr(0, 127) + " h\r\n";
    EXPECT_EQ(std::string(buf), want);
}

} // namespace
