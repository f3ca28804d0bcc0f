/*
 * Tests the formatting engine declared in sprintf_utl.h by comparing its output with the C
 * library's vsnprintf wherever the two follow the same rules, and by checking fixed expected
 * strings where the engine has its own rules or extensions. Two calling forms run side by side:
 * zq_fmt passes arguments as a va_list, and zq_words passes every argument as a uint64_t word in
 * an array; c_fmt produces the reference text. Later tests cover the output window of the
 * size-limited calls, the address conversions under %p, the %n counter, printing to stdout,
 * Scnprintf's clamped counts, and formats compiled once into zq_fmt_spec arrays and then printed.
 */
#include "base/sprintf_utl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

// Formats in these tests are mostly built at run time or taken from tables,
// so the compiler's format checking sees few of them.

static std::string zq_fmt(const char *fmt, ...)
{
    // The engine returns the length the full output would have, which can exceed the buffer, so
    // the string is cut at 511 bytes, the most the buffer holds before its terminator, and
    // EXPECT_LT reports the format whenever that happens.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = ZQ_Vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    EXPECT_LT(n, (int)sizeof(buf)) << fmt;
    return std::string(buf, (size_t)(n < (int)sizeof(buf) ? n : (int)sizeof(buf) - 1));
}

static std::string zq_words(const char *fmt, std::vector<uint64_t> w)
{
    char buf[512];
    // The word form reads each conversion's argument from the next element of the array, with the
    // count bounding how far it reads.
    int n = ZQ_VsnprintfArgs(buf, sizeof(buf), fmt, w.data(), (uint32_t)w.size());
    EXPECT_LT(n, (int)sizeof(buf)) << fmt;
    return std::string(buf, (size_t)(n < (int)sizeof(buf) ? n : (int)sizeof(buf) - 1));
}

static std::string c_fmt(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // n is used directly as the string length, which holds while the reference output fits in the
    // 512-byte buffer, as every format in these tests does.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return std::string(buf, (size_t)n);
}

// ---------------------------------------------------------------------------
// Integer conversions against the C library

// Values seen by the conversion after the qualifier's reduction; bits is the
// width of the argument type in the form under test.
static uint64_t reduce(uint64_t v, int bits)
{
    // For bits of 64 or more v is returned whole, since shifting 1ull by 64 is undefined; for
    // example bits 16 turns 0x18001 into 0x8001.
    return bits >= 64 ? v : v & ((1ull << bits) - 1);
}

// native selects this build's sizes of long and size_t for the argument-list form; false gives the
// word form's rule, where l, z and t take all 64 bits.
static int qual_bits(const std::string &q, bool native)
{
    if (q == "hh")
        return 8;
    if (q == "h")
        return 16;
    if (q == "")
        return 32;
    if (q == "l")
        return native ? (int)(8 * sizeof(long)) : 64;
    if (q == "z" || q == "t")
        return native ? (int)(8 * sizeof(size_t)) : 64;
    return 64; // ll, L
}

// The engine's deliberate departures from the C library's integer rules:
// '0' still pads when a precision is given, '#' writes its prefix for the
// value 0, '#' on octal adds its '0' in front of the precision's zeros, and
// precision 0 prints the digit 0.
static bool departs_from_c(const std::string &flags, bool has_prec, int prec, char conv, uint64_t seen)
{
    // Flags are tested by presence only, so "-+ #0" sets all five; a true result makes the caller
    // skip the comparison.
    bool zero = flags.find('0') != std::string::npos;
    bool left = flags.find('-') != std::string::npos;
    bool alt = flags.find('#') != std::string::npos;
    // Example: "%08.3d" of 5 gives "00000005" from the engine but "     005" from the C library;
    // '-' cancels the zero padding in both, so it is excluded here.
    if (has_prec && zero && !left)
        return true;
    // With the value 0 the C library prints "0" for "%#x" and "%#o", while the engine prints "0x0"
    // and "00".
    if (alt && seen == 0 && (conv == 'o' || conv == 'x' || conv == 'X'))
        return true;
    // Example: "%#.3o" of 8 is "0010" from the engine and "010" from the C library.
    if (alt && conv == 'o' && has_prec)
        return true;
    // The C library prints nothing for "%.0d" of 0; the engine prints "0".
    if (has_prec && prec == 0 && seen == 0)
        return true;
    return false;
}

// Calls the engine and the C library with the argument type the qualifier
// and conversion name in this build.
static void compare_native(const std::string &fmt, const std::string &q, char conv, uint64_t v)
{
    // Only d and i are signed; the other conversions receive unsigned types so both sides read the
    // same bits.
    bool sign = conv == 'd' || conv == 'i';
    std::string a, b;
    const char *f = fmt.c_str();
    // hh and h arguments are promoted to int in a variable argument list, so an int is passed and
    // the conversion itself narrows it.
    if (q == "" || q == "h" || q == "hh") {
        a = sign ? zq_fmt(f, (int)v) : zq_fmt(f, (unsigned)v);
        b = sign ? c_fmt(f, (int)v) : c_fmt(f, (unsigned)v);
    } else if (q == "l") {
        a = sign ? zq_fmt(f, (long)v) : zq_fmt(f, (unsigned long)v);
        b = sign ? c_fmt(f, (long)v) : c_fmt(f, (unsigned long)v);
    } else if (q == "z") {
        a = zq_fmt(f, (size_t)v);
        b = c_fmt(f, (size_t)v);
    } else if (q == "t") {
        a = zq_fmt(f, (ptrdiff_t)v);
        b = c_fmt(f, (ptrdiff_t)v);
    } else {
        // The reference receives long long for signed and unsigned conversions alike; the bits
        // passed are the same either way.
        a = sign ? zq_fmt(f, (long long)v) : zq_fmt(f, (unsigned long long)v);
        b = c_fmt(f, (long long)v);
    }
    // A fatal assertion lets the caller stop at the first mismatch through HasFatalFailure.
    ASSERT_EQ(a, b) << "format \"" << fmt << "\" value 0x" << std::hex << v;
}

// The word form: l, ll, L, z and t take the whole word, which the C library
// prints with ll; the others take the low 32 bits as an int.
static void compare_words(const std::string &fmt, const std::string &ref_fmt, const std::string &q, uint64_t v)
{
    // The word always holds the full 64-bit value; only the reference's argument type changes with
    // the qualifier.
    std::string a = zq_words(fmt.c_str(), {v});
    std::string b;
    // For none, h and hh the word form uses the low 32 bits as an int, so the reference receives
    // that same int.
    if (q == "" || q == "h" || q == "hh")
        b = c_fmt(ref_fmt.c_str(), (int)(uint32_t)v);
    else
        b = c_fmt(ref_fmt.c_str(), (long long)v);
    ASSERT_EQ(a, b) << "format \"" << fmt << "\" word 0x" << std::hex << v;
}

TEST(Sprintf, IntegerConversionsMatchCLibrary)
{
    // A width or precision of -1 means the field is left out of the format.
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+ #0"};
    const int widths[] = {-1, 1, 7, 25};
    const int precs[] = {-1, 0, 1, 5, 22};
    const char *quals[] = {"", "hh", "h", "l", "ll", "L", "z", "t"};
    const char convs[] = "diuoxX";
    // The values sit at the edges of each qualifier's range, such as 0x7f and 0x80 for hh, 0x7fff
    // and 0x8000 for h, and 0x18001, which h reduces to 0x8001.
    const uint64_t values[] = {
        0, 1, 9, 10, 99999, 100000, 123456789, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0x18001,
        0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ull, 9999999999999999999ull,
        0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull, (uint64_t)-5, (uint64_t)-100000,
        0x123456789abcdef0ull,
    };
    // 13 flag sets, 4 widths, 5 precisions, 8 qualifiers and 6 conversions make 12480 formats;
    // with 24 values and two forms that is at most 599040 comparisons, and the final check guards
    // against the departure filter skipping nearly all of them.
    size_t compared = 0;
    for (const char *fl : flag_sets)
        for (int w : widths)
            for (int p : precs)
                for (const char *q : quals)
                    for (const char *c = convs; *c; c++) {
                        std::string spec = std::string("%") + fl;
                        if (w >= 0)
                            spec += std::to_string(w);
                        if (p >= 0)
                            spec += "." + std::to_string(p);
                        std::string ql = q;
                        std::string fmt = spec + ql + *c;
                        // The reference format for the word form uses ll wherever the word form
                        // reads the whole word, so "%+5lx" is compared with "%+5llx".
                        std::string ref = spec + (ql == "l" || ql == "z" || ql == "t" || ql == "L" ? "ll" : ql) + *c;
                        for (uint64_t v : values) {
                            // The angle brackets put padding at either end in plain view in a
                            // failure message.
                            std::string f = "<" + fmt + ">";
                            // The filter runs on each form's own reduced value because they can
                            // differ: 0x100000000 with l reduces to 0 where long is 32 bits but
                            // stays nonzero in the word form.
                            if (!departs_from_c(fl, p >= 0, p, *c, reduce(v, qual_bits(ql, true)))) {
                                compare_native(f, ql, *c, v);
                                compared++;
                            }
                            if (!departs_from_c(fl, p >= 0, p, *c, reduce(v, qual_bits(ql, false)))) {
                                compare_words(f, "<" + ref + ">", ql, v);
                                compared++;
                            }
                            // Returning here reports one mismatch instead of thousands.
                            if (HasFatalFailure())
                                return;
                        }
                    }
    EXPECT_GT(compared, 100000u);
}

// '*' width and precision, negative ones included, against the C library.
TEST(Sprintf, StarArgumentsMatchCLibrary)
{
    // A negative '*' width left-justifies with its magnitude, so the widths cover both sides of
    // zero.
    const char *fmts[] = {"[%*d]", "[%-*d]", "[%0*d]", "[%*x]", "[%*s]", "[%-*s]", "[%*c]"};
    const int widths[] = {-12, -1, 0, 3, 12};
    for (const char *f : fmts)
        for (int w : widths) {
            // The argument type is chosen from the conversion letter found in the format text.
            if (strstr(f, "s"))
                EXPECT_EQ(zq_fmt(f, w, "abc"), c_fmt(f, w, "abc")) << f << " " << w;
            else if (strstr(f, "c"))
                EXPECT_EQ(zq_fmt(f, w, 'q'), c_fmt(f, w, 'q')) << f << " " << w;
            else
                EXPECT_EQ(zq_fmt(f, w, -42), c_fmt(f, w, -42)) << f << " " << w;
        }
    // A negative '*' precision acts as if no precision were given.
    const int precs[] = {-3, 0, 2, 9};
    for (int p : precs) {
        EXPECT_EQ(zq_fmt("[%.*d]", p, 1234), c_fmt("[%.*d]", p, 1234)) << p;
        EXPECT_EQ(zq_fmt("[%*.*x]", 12, p, 0xabc), c_fmt("[%*.*x]", 12, p, 0xabc)) << p;
        if (p >= 0) {
            EXPECT_EQ(zq_fmt("[%.*s]", p, "abcdef"), c_fmt("[%.*s]", p, "abcdef")) << p;
        }
        // A negative precision in the word form is its sign-extended 64-bit word, for example -3
        // becomes 0xfffffffffffffffd, and must still read as -3.
        EXPECT_EQ(zq_words("[%*.*x]", {12, (uint64_t)(int64_t)p, 0xabc}), c_fmt("[%*.*x]", 12, p, 0xabc)) << p;
    }
}

TEST(Sprintf, CharactersAndStringsMatchCLibrary)
{
    const char *strs[] = {"", "a", "hello", "a longer string of text"};
    // Each string is passed twice so that "x%sy%sz" has two arguments; formats with one %s ignore
    // the second.
    const char *sfmts[] = {"%s", "%3s", "%-3s", "%10s", "%-10s", "%.0s", "%.2s", "%8.2s", "%-8.2s", "%.40s",
                           "x%sy%sz"};
    for (const char *f : sfmts)
        for (const char *s : strs)
            EXPECT_EQ(zq_fmt(f, s, s), c_fmt(f, s, s)) << f << " '" << s << "'";

    const char *cfmts[] = {"%c", "%3c", "%-3c", "[%c]"};
    for (const char *f : cfmts)
        for (int ch : {(int)'a', (int)'Z', (int)' ', 0x1FF, 0})
            EXPECT_EQ(zq_fmt(f, ch), c_fmt(f, ch)) << f << " " << ch;

    // The words form takes a character from its word and a string from its
    // word as an address.
    const char *s = "word";
    // "%-6.2s" keeps "wo" and pads it on the right to six characters.
    EXPECT_EQ(zq_words("%c|%5s|%-6.2s|", {'A', (uintptr_t)s, (uintptr_t)s}), "A| word|wo    |");
}

// ---------------------------------------------------------------------------
// The output window

TEST(Sprintf, OutputWindow)
{
    // Arguments that a format does not use are ignored, so one argument list serves all four
    // formats.
    const char *fmts[] = {"hello", "%d-%s", "%08x|%-8s|", "%d%s"};
    for (const char *f : fmts) {
        std::string full = c_fmt(f, 12345, "abcdef");
        // Every size from 1 to two past the full length is tried, covering truncation at each
        // position as well as room to spare.
        for (size_t size = 1; size <= full.size() + 2; size++) {
            char a[64], b[64];
            // Both buffers start as '#', so comparing all 64 bytes also shows that nothing is
            // written past the window.
            memset(a, '#', sizeof(a));
            memset(b, '#', sizeof(b));
            int n = ZQ_Snprintf(a, (int)size, f, 12345, "abcdef");
            snprintf(b, size, f, 12345, "abcdef");
            EXPECT_EQ(n, (int)full.size()) << f << " size " << size;
            EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << f << " size " << size;
        }
    }

    char buf[8];
    memset(buf, '#', sizeof(buf));
    // Unlike the C library, which would return 5 here, a size of 0 returns 0 and writes nothing.
    EXPECT_EQ(ZQ_Snprintf(buf, 0, "hello"), 0);
    EXPECT_EQ(buf[0], '#');
    // The return is still the full length 5 while the buffer holds "he" and its terminator.
    EXPECT_EQ(ZQ_Snprintf(buf, 3, "hello"), 5);
    EXPECT_STREQ(buf, "he");
    EXPECT_EQ(ZQ_Snprintf(buf, 1, "hello"), 5);
    EXPECT_EQ(buf[0], 0);
    // buf[1] still holds 'e' from the previous call, so size 1 wrote only the terminator.
    EXPECT_EQ(buf[1], 'e');

    // A negative size, or one whose sign bit is set after widening, writes
    // nothing at all.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(ZQ_Snprintf(buf, -1, "hello"), 0);
    EXPECT_EQ(ZQ_Snprintf(buf, INT_MIN, "%s", "hello"), 0);
    // (size_t)-1 and PTRDIFF_MAX + 1 both have the sign bit set when read as signed, so each
    // counts as a negative size.
    EXPECT_EQ(ZQ_VsnprintfArgs(buf, (size_t)-1, "hello", nullptr, 0), 0);
    EXPECT_EQ(ZQ_VsnprintfArgs(buf, (size_t)PTRDIFF_MAX + 1, "hello", nullptr, 0), 0);
    EXPECT_EQ(buf[0], '#');
    // A null buffer returns 0 even with a positive size.
    EXPECT_EQ(ZQ_VsnprintfArgs(nullptr, 8, "hello", nullptr, 0), 0);

    // Truncation inside padding, numbers and an address text.
    uint8_t ip[4] = {192, 168, 1, 10};
    // The window can end inside padding: five of the ten spaces are kept while the return stays
    // 10.
    EXPECT_EQ(ZQ_Snprintf(buf, 6, "%10d", 7), 10);
    EXPECT_STREQ(buf, "     ");
    // "-1234567" is eight characters; a size of 4 keeps "-12".
    EXPECT_EQ(ZQ_Snprintf(buf, 4, "%d", -1234567), 8);
    EXPECT_STREQ(buf, "-12");
    EXPECT_EQ(ZQ_Snprintf(buf, 5, "%pI4", ip), 12);
    EXPECT_STREQ(buf, "192.");

    // Sprintf's window; a width above 65535 wraps, one above 32767 pads
    // nothing, and a precision above 32767 is 0.
    std::vector<char> big(70000);
    // ZQ_Sprintf takes no size and returns the length written.
    EXPECT_EQ(ZQ_Sprintf(big.data(), "%s-%d", "ab", 5), 4);
    EXPECT_STREQ(big.data(), "ab-5");
    // 70000 wraps to 70000 - 65536 = 4464, so 4463 spaces and the digit make 4464 characters.
    EXPECT_EQ(ZQ_Snprintf(big.data(), (int)big.size(), "%70000d", 1), 4464);
    EXPECT_EQ(ZQ_Snprintf(big.data(), (int)big.size(), "%40000d", 1), 1);
    // .40000 becomes 0, which still prints "1", and .70000 wraps to 4464 digits, so 1 + 1 + 4464 =
    // 4466.
    EXPECT_EQ(ZQ_Snprintf(big.data(), (int)big.size(), "%.40000d|%.70000d", 1, 1), 4466);
    // The precision 40000 becomes 0, so no character of the string is printed.
    EXPECT_EQ(ZQ_Snprintf(big.data(), (int)big.size(), "%.40000s", "abc"), 0);
}

// ---------------------------------------------------------------------------
// The engine's own rules and extensions

static std::string rep(char c, int n)
{
    return std::string((size_t)n, c);
}

// One table row: the format, its arguments as words, and the text both forms must produce.
struct fmt_row {
    const char *fmt;
    std::vector<uint64_t> words; // the arguments, as the word form takes them
    std::string want;
};

// Rows whose arguments are all ints (or characters) run through both forms;
// rows with addresses pass them as pointers in the argument-list form.
enum arg_kind { ARGS_INT, ARGS_PTR, ARGS_LONG };

// Missing arguments become 0; the row's words are converted to two pointers, two longs or three
// ints, and any the format does not use are ignored.
static std::string run_native(const fmt_row &r, arg_kind k)
{
    const std::vector<uint64_t> &w = r.words;
    uint64_t a0 = w.size() > 0 ? w[0] : 0, a1 = w.size() > 1 ? w[1] : 0, a2 = w.size() > 2 ? w[2] : 0;
    switch (k) {
    case ARGS_PTR: return zq_fmt(r.fmt, (void *)(uintptr_t)a0, (void *)(uintptr_t)a1);
    case ARGS_LONG: return zq_fmt(r.fmt, (long)a0, (long)a1);
    default: return zq_fmt(r.fmt, (int)a0, (int)a1, (int)a2);
    }
}

TEST(Sprintf, EngineRules)
{
    // W is the number of hexadecimal digits in a pointer, 16 where pointers are eight bytes.
    const int W = (int)(2 * sizeof(void *));
    // An unknown conversion letter prints '%' and the letter, and the text after it is printed as
    // it stands: in "%hhhd", hh is the qualifier, the third h is unknown, so "%h" is printed and d
    // follows as plain text; a format that ends inside a specification prints '%' alone, or
    // nothing after '*'. A negative '*' width such as -6 left-justifies, and a negative '*'
    // precision such as -2 is ignored.
    const fmt_row int_rows[] = {
        // Unknown letters and the ends of the format.
        {"%5%|", {}, "%|"},
        {"%y", {}, "%y"},
        {"%lz", {}, "%z"},
        {"%hhhd", {}, "%hd"},
        {"ab%5", {}, "ab%"},
        {"ab%", {}, "ab%"},
        {"ab%*", {}, "ab"},
        {"ab%.*", {}, "ab"},
        {"%-+ #0", {}, "%"},
        {"%k%d", {3}, "%k3"},
        // Precision forms.
        {"%.d", {0}, "0"},
        {"%.0d", {0}, "0"},
        {"%.0x|%.0o", {0, 0}, "0|0"},
        {"%*d|", {(uint64_t)-6, 9}, "9     |"},
        {"%.*d", {(uint64_t)-2, 7}, "7"},
        // Zero padding, prefixes and signs.
        {"%08.3d", {5}, "00000005"},
        {"%-08d|", {5}, "5       |"},
        {"%+5d", {5}, "   +5"},
        {"%#x|%#o|%#X", {0, 0, 0}, "0x0|00|0X0"},
        {"%#.3o", {8}, "0010"},
        {"%#08x", {0x12}, "0x000012"},
        {"% 06d|%+06d", {42, 42}, " 00042|+00042"},
        {"%+u|% x", {5, 5}, "5|5"},
        // Qualifier reductions.
        {"%x", {(uint64_t)-1}, "ffffffff"},
        {"%hhx", {0x1FF}, "ff"},
        {"%hd", {0x18001}, "-32767"},
        {"%hhd|%hhu", {0x80, 0x80}, "-128|128"},
        {"%hu", {(uint64_t)-1}, "65535"},
        // %% and the character conversion ignore what does not apply.
        {"%05%|%05c|%-3c|%.1c", {'a', 'b', 'c'}, "%|    a|b  |c"},
    };
    // The int rows pass through both forms, so a word such as (uint64_t)-6 must read as -6 where
    // it is taken as an int.
    for (const fmt_row &r : int_rows) {
        EXPECT_EQ(run_native(r, ARGS_INT), r.want) << r.fmt;
        EXPECT_EQ(zq_words(r.fmt, r.words), r.want) << "words: " << r.fmt;
    }

    // A zero character is output and counted.
    char buf[16];
    // The return of 3 counts the NUL character, and the four bytes compared include the terminator
    // after 'b'.
    EXPECT_EQ(ZQ_Snprintf(buf, sizeof(buf), "a%cb", 0), 3);
    EXPECT_EQ(0, memcmp(buf, "a\0b", 4));

    // l, z and t: the build's own types in the argument-list form, the whole
    // word in the word form.
    bool wide = sizeof(long) == 8;
    EXPECT_EQ(zq_fmt("%lx", -1L), wide ? rep('f', 16) : rep('f', 8));
    EXPECT_EQ(zq_words("%lx", {~0ull}), rep('f', 16));
    // %zd reads the all-ones size_t as signed, giving -1, and %zu reads the same bits as unsigned.
    EXPECT_EQ(zq_fmt("%zd|%zu", (size_t)-1, (size_t)-1), wide ? "-1|18446744073709551615" : "-1|4294967295");
    EXPECT_EQ(zq_words("%zd|%zu", {~0ull, ~0ull}), "-1|18446744073709551615");
    EXPECT_EQ(zq_fmt("%td|%tx", (ptrdiff_t)-2, (ptrdiff_t)-2), wide ? "-2|fffffffffffffffe" : "-2|fffffffe");
    // In the word form %td of ~1 is -2, and %tu of 0x100000000 prints 4294967296, showing all 64
    // bits are read.
    EXPECT_EQ(zq_words("%td|%tu", {~1ull, 0x100000000ull}), "-2|4294967296");
    // %ld takes the whole word 0x100000005, which is 4294967301, while %d takes its low 32 bits,
    // which are 5.
    EXPECT_EQ(zq_words("%ld|%d", {0x100000005ull, 0x100000005ull}), "4294967301|5");
    EXPECT_EQ(zq_fmt("%Lx|%llo", -1LL, 8LL), rep('f', 16) + "|10");

    // Pointers: W hexadecimal digits by default, "(null)" for NULL unless K.
    std::string p1234 = rep('0', W - 8) + "1234abcd";
    // NULL prints "(null)" right-justified in W columns, and a width below 6 does not shorten it
    // while a precision cuts it. '#' counts its "0x" inside the W digits. An explicit width pads
    // with spaces instead of zero digits, and a precision below W still gives W digits. Letters
    // and digits after p are consumed as modifiers, as "Kx9" is in "%pKx9 q", and unknown ones
    // such as Z and X print the plain value.
    const fmt_row ptr_rows[] = {
        {"%p", {0x1234ABCD}, p1234},
        {"%p|", {0}, rep(' ', W - 6) + "(null)|"},
        {"%-p|", {0}, "(null)" + rep(' ', W - 6) + "|"},
        {"%3p|%.2p", {0, 0}, "(null)|" + rep(' ', W - 2) + "(n"},
        {"%pK", {0}, rep('0', W)},
        {"%pI4|", {0}, rep(' ', W - 6) + "(null)|"},
        {"%#p", {0x12}, "0x" + rep('0', W - 4) + "12"},
        {"%20p|", {0x12}, rep(' ', 18) + "12|"},
        {"%-020p|", {0x12}, "12" + rep(' ', 18) + "|"},
        {"%.6p", {0x12}, rep('0', W - 6) + "000012"},
        {"%pKx9 q", {0x12}, rep('0', W - 2) + "12 q"},
        {"%pZ|%pX", {0xab, 0xcd}, rep('0', W - 2) + "ab|" + rep('0', W - 2) + "cd"},
    };
    for (const fmt_row &r : ptr_rows) {
        EXPECT_EQ(run_native(r, ARGS_PTR), r.want) << r.fmt;
        EXPECT_EQ(zq_words(r.fmt, r.words), r.want) << "words: " << r.fmt;
    }

    // Missing words read as 0 and nothing past the array is read.
    uint64_t one = 77;
    char out[64];
    EXPECT_EQ(ZQ_VsnprintfArgs(out, sizeof(out), "%d|%d|%s|%c", &one, 1), 13);
    EXPECT_STREQ(out, "77|0|(null)|");
    // A null string prints as "(null)"; a precision of 3 keeps "(nu", padded to width 5.
    EXPECT_EQ(zq_fmt("%s|%5.3s", (char *)nullptr, (char *)nullptr), "(null)|  (nu");
}

TEST(Sprintf, AddressExtensions)
{
    const uint8_t ip4[4] = {192, 168, 1, 10};
    const uint8_t ip4b[4] = {1, 2, 3, 0};
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct ip6 {
        uint8_t b[16];
    };
    // Each 16-bit group is stored high byte first, giving the 16 address bytes in network order.
    auto v6 = [](std::initializer_list<unsigned> groups) {
        ip6 a = {};
        int i = 0;
        for (unsigned g : groups) {
            a.b[i++] = (uint8_t)(g >> 8);
            a.b[i++] = (uint8_t)g;
        }
        return a;
    };
    const ip6 zero = v6({0, 0, 0, 0, 0, 0, 0, 0});
    const ip6 loop = v6({0, 0, 0, 0, 0, 0, 0, 1});
    const ip6 one_ = v6({1, 0, 0, 0, 0, 0, 0, 0});
    const ip6 alt = v6({1, 0, 2, 0, 3, 0, 0, 4});
    const ip6 tie = v6({1, 0, 0, 2, 0, 0, 3, 4});
    const ip6 notmapped = v6({0, 0, 0, 0, 0, 0, 0x102, 0x304});
    const ip6 ll = v6({0xfe80, 0, 0, 0, 0x211, 0x22ff, 0xfe33, 0x4455});
    const ip6 mapped = v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x010a});
    const ip6 mapped0 = v6({0, 0, 0, 0, 0, 0xffff, 0, 0});
    const ip6 isatap = v6({0xfe80, 0, 0, 0, 0x200, 0x5efe, 0xc0a8, 0x010a});
    const ip6 isatap0 = v6({0x2001, 0xdb8, 0, 0, 0, 0x5efe, 0x0102, 0x0304});
    const ip6 lone = v6({1, 2, 3, 4, 0, 5, 6, 7});
    const ip6 full = v6({0x2001, 0xdb8, 0xa, 0, 0, 0, 0xbeef, 0x1});

    // I4 prints dotted decimal and i4 pads each byte to three digits; h and l reverse the bytes,
    // while n keeps them. I6 prints eight four-digit groups and i6 the same digits without colons.
    // I6c replaces the first longest run of two or more zero groups with "::", leaves a single
    // zero group as 0, and prints the last 32 bits dotted after ::ffff: or a 0x5efe group. M
    // prints colon-separated bytes, F dashes, and m none; unknown trailing letters are consumed.
    const struct {
        const char *fmt;
        const void *p;
        const char *want;
    } rows[] = {
        {"%pI4", ip4, "192.168.1.10"},
        {"%pi4", ip4b, "001.002.003.000"},
        {"%pI4h", ip4, "10.1.168.192"},
        {"%pI4l", ip4, "10.1.168.192"},
        {"%pi4h", ip4, "010.001.168.192"},
        {"%pI4n", ip4, "192.168.1.10"},
        {"%pI4abc d", ip4, "192.168.1.10 d"},
        {"%5.2pI4|", (const uint8_t[]){1, 2, 3, 4}, "   1.|"},
        {"%-14pI4|", ip4, "192.168.1.10  |"},
        {"%pI6", full.b, "2001:0db8:000a:0000:0000:0000:beef:0001"},
        {"%pi6", full.b, "20010db8000a000000000000beef0001"},
        {"%pi6c", full.b, "20010db8000a000000000000beef0001"},
        {"%pI6c", zero.b, "::"},
        {"%pI6c", loop.b, "::1"},
        {"%pI6c", one_.b, "1::"},
        {"%pI6c", alt.b, "1:0:2:0:3::4"},
        {"%pI6c", tie.b, "1::2:0:0:3:4"},
        {"%pI6c", notmapped.b, "::102:304"},
        {"%pI6c", ll.b, "fe80::211:22ff:fe33:4455"},
        {"%pI6c", mapped.b, "::ffff:192.168.1.10"},
        {"%pI6c", mapped0.b, "::ffff:0.0.0.0"},
        {"%pI6c", isatap.b, "fe80::200:5efe:192.168.1.10"},
        {"%pI6c", isatap0.b, "2001:db8::5efe:1.2.3.4"},
        {"%pI6c", lone.b, "1:2:3:4:0:5:6:7"},
        {"%pI6c", full.b, "2001:db8:a::beef:1"},
        {"[%30pI6c]", ll.b, "[      fe80::211:22ff:fe33:4455]"},
        {"%pM", mac, "00:1a:2b:3c:4d:5e"},
        {"%pMF", mac, "00-1a-2b-3c-4d-5e"},
        {"%pm", mac, "001a2b3c4d5e"},
        {"%pMx|", mac, "00:1a:2b:3c:4d:5e|"},
    };
    for (const auto &r : rows) {
        // The word form receives the same address as an integer word.
        EXPECT_EQ(zq_fmt(r.fmt, r.p), r.want) << r.fmt;
        EXPECT_EQ(zq_words(r.fmt, {(uintptr_t)r.p}), r.want) << "words: " << r.fmt;
    }
}

TEST(Sprintf, CountConversion)
{
    signed char hh = 0;
    short h = 0;
    int i = 0;
    long l = 0;
    long long ll = 0;
    size_t z = 0;
    ptrdiff_t t = 0;
    char buf[64];
    // Each counter receives the characters output before it: 2 after "ab", 3 after "c", 5 after
    // "de", 6 after "f", 7 after "g" and 8 after "h", which is also the total.
    int n = ZQ_Snprintf(buf, sizeof(buf), "ab%hhn%hnc%nde%lnf%llng%znh%tn", &hh, &h, &i, &l, &ll, &z, &t);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(hh, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(l, 5L);
    EXPECT_EQ(ll, 6LL);
    EXPECT_EQ(z, 7u);
    EXPECT_EQ(t, 8);

    // A short counter receives only its own bytes.
    struct {
        short v;
        short guard;
    } s = {0, 0x5a5a};
    ZQ_Snprintf(buf, sizeof(buf), "abcd%hn", &s.v);
    EXPECT_EQ(s.v, 4);
    EXPECT_EQ(s.guard, 0x5a5a);

    // The word form consumes the word and stores nothing.
    EXPECT_EQ(zq_words("xy%nz%d", {(uintptr_t)&i, 5}), "xyz5");
    EXPECT_EQ(i, 3);
}

TEST(Sprintf, PrintfAndScnprintf)
{
    // Output written to stdout between begin and end is collected into c.
    zt_capture_begin();
    int n = ZQ_Printf("<%d:%s>\n", 42, "ok");
    std::string longer(3000, 'x');
    // The return is the full 3000 characters even though the captured text holds only 2046 of
    // them.
    int m = ZQ_Printf("%s", longer.c_str());
    zt_captured c = zt_capture_end();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(m, 3000);
    EXPECT_EQ(c.out, "<42:ok>\n" + std::string(2046, 'x'));

    char buf[8];
    memset(buf, '#', sizeof(buf));
    // Scnprintf returns the characters actually stored, without the terminator, so "longer than
    // eight" in 8 bytes gives 7.
    EXPECT_EQ(ZQ_Scnprintf(buf, 8, "%d", 123), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(ZQ_Scnprintf(buf, 8, "%s", "longer than eight"), 7);
    EXPECT_STREQ(buf, "longer ");
    memset(buf, '#', sizeof(buf));
    // Sizes 1, 0 and negative and a null buffer all return 0, and buf[0] keeps its '#'.
    EXPECT_EQ(ZQ_Scnprintf(buf, 1, "%d", 1), 0);
    EXPECT_EQ(ZQ_Scnprintf(buf, 0, "%d", 1), 0);
    EXPECT_EQ(ZQ_Scnprintf(buf, -5, "%d", 1), 0);
    EXPECT_EQ(ZQ_Scnprintf(nullptr, 8, "%d", 1), 0);
    EXPECT_EQ(buf[0], '#');
    // A conversion the system library cannot complete (a wide character
    // outside the C locale) counts as nothing, never as a negative count.
    EXPECT_EQ(ZQ_Scnprintf(buf, 8, "%ls", L"\x100"), 0);
    EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------------------
// Compiled formats

static std::string compiled(const zq_fmt_spec *specs, int size, ...)
{
    // The returned text, cut at its first NUL, is joined with "#" and the count so one comparison
    // checks both; size is the window passed to the engine.
    char buf[256];
    va_list ap;
    va_start(ap, size);
    int n = ZQ_VsnprintfCompiled(specs, buf, (size_t)size, ap);
    va_end(ap);
    EXPECT_LT(n, (int)sizeof(buf));
    return std::string(buf) + "#" + std::to_string(n);
}

TEST(Sprintf, CompiledFormats)
{
    zq_fmt_spec specs[ZQ_FMT_SPEC_MAX];

    // Pieces of one format: literal text, conversions, p and unknown letters
    // ending before their letter, '*' pieces, and the terminator.
    memset(specs, 0xA5, sizeof(specs));
    // "%*.*lu" becomes three records, one for each '*' and one for the conversion, all with
    // qualifier 'l'; hh is recorded as 'H'.
    const char *f = "ab%-5d|%pI4x%y%%%*.*lu%hhX";
    ASSERT_EQ(ZQ_FormatCompile(specs, f), 0);
    const struct {
        uint8_t type;
        const char *piece;
        uint8_t flags, base, qual;
        int width, prec;
    } want[] = {
        {ZQ_FMT_T_LITERAL, "ab", 0, 0, 0xFF, -1, -1},
        {ZQ_FMT_T_INT, "%-5d", ZQ_FMT_LEFT | ZQ_FMT_SIGN, 10, 0xFF, 5, -1},
        {ZQ_FMT_T_LITERAL, "|", 0, 0, 0xFF, -1, -1},
        {ZQ_FMT_T_POINTER, "%", ZQ_FMT_SMALL, 16, 0xFF, -1, -1},
        {ZQ_FMT_T_LITERAL, "pI4x", 0, 0, 0xFF, -1, -1},
        {ZQ_FMT_T_INVALID, "%", 0, 10, 0xFF, -1, -1},
        {ZQ_FMT_T_LITERAL, "y", 0, 0, 0xFF, -1, -1},
        {ZQ_FMT_T_PERCENT, "%%", 0, 10, 0xFF, -1, -1},
        {ZQ_FMT_T_WIDTH_ARG, "%*", 0, 10, 'l', -1, -1},
        {ZQ_FMT_T_PRECISION_ARG, ".*", 0, 10, 'l', -1, -1},
        {ZQ_FMT_T_ULONG, "lu", 0, 10, 'l', -1, -1},
        {ZQ_FMT_T_UBYTE, "%hhX", 0, 16, 'H', -1, -1},
    };
    size_t i = 0;
    for (; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(specs[i].type, want[i].type) << i;
        EXPECT_EQ(std::string(specs[i].piece, (size_t)specs[i].piece_len), want[i].piece) << i;
        EXPECT_EQ(specs[i].flags, want[i].flags) << i;
        EXPECT_EQ(specs[i].qualifier, want[i].qual) << i;
        EXPECT_EQ(specs[i].field_width, want[i].width) << i;
        EXPECT_EQ(specs[i].precision, want[i].prec) << i;
        if (specs[i].type != ZQ_FMT_T_LITERAL) {
            EXPECT_EQ(specs[i].base, want[i].base) << i;
        }
    }
    // The record after the last piece has a null piece, which marks the end of the list.
    EXPECT_EQ(specs[i].piece, nullptr);
    // The 'p' and the letters and digits after it are not printed.
    std::string out = "ab42   |" + rep('0', 2 * (int)sizeof(void *) - 2) + "12%y%     007AB";
    EXPECT_EQ(compiled(specs, 256, 42, (void *)0x12, 8, 3, 7UL, 0x1AB), out + "#" + std::to_string(out.size()));

    // The type of each qualifier and conversion.
    const struct {
        const char *fmt;
        uint8_t type;
    } types[] = {
        {"%c", 3}, {"%s", 4}, {"%lld", 8}, {"%Lx", 8}, {"%lu", 9}, {"%li", 10}, {"%hho", 11},
        {"%hhd", 12}, {"%hx", 13}, {"%hd", 14}, {"%X", 15}, {"%i", 16}, {"%n", 17}, {"%zd", 18},
        {"%Zu", 18}, {"%tx", 19},
    };
    for (const auto &t : types) {
        ASSERT_EQ(ZQ_FormatCompile(specs, t.fmt), 0);
        EXPECT_EQ(specs[0].type, t.type) << t.fmt;
        // Each of these formats compiles to one record covering the whole text, followed by the
        // terminator.
        EXPECT_EQ(specs[0].piece_len, (int)strlen(t.fmt)) << t.fmt;
        EXPECT_EQ(specs[1].piece, nullptr) << t.fmt;
    }

    // Printing from compiled formats agrees with the engine, through the
    // output window too.
    const char *same[] = {"x=%d y=%5s z=%-4c|", "%08.3x|%.2s|%c|%lld|%zu|%td|%ld", "%hhd %s %hu %lld %zx %tx %lo",
                          "%5%|%q|ab%5"};
    for (const char *s : same) {
        ASSERT_EQ(ZQ_FormatCompile(specs, s), 0) << s;
        // Sizes 5 and 1 compare truncated output and the full-length returns as well as the
        // complete text.
        for (int size : {256, 5, 1}) {
            char a[256], b[256];
            int n1 = ZQ_SnprintfCompiled(specs, a, size, -300, "abc", 'q', (long long)-7, (size_t)9, (ptrdiff_t)-3, 77L);
            int n2 = ZQ_Snprintf(b, size, s, -300, "abc", 'q', (long long)-7, (size_t)9, (ptrdiff_t)-3, 77L);
            EXPECT_EQ(n1, n2) << s << " " << size;
            EXPECT_STREQ(a, b) << s << " " << size;
        }
    }
    char sbuf[32];
    ASSERT_EQ(ZQ_FormatCompile(specs, "[%*d|%-*.*s]"), 0);
    // The width -4 left-justifies 5 in four columns, and width 6 with precision 3 gives "abc   ",
    // 13 characters in all.
    EXPECT_EQ(ZQ_SprintfCompiled(specs, sbuf, -4, 5, 6, 3, "abcdef"), 13);
    EXPECT_STREQ(sbuf, "[5   |abc   ]");
    ASSERT_EQ(ZQ_FormatCompile(specs, "ab%*"), 0);
    // The trailing '*' takes its argument 3 but prints nothing, so only "ab" is written.
    EXPECT_EQ(compiled(specs, 256, 3), "ab#2");
    EXPECT_EQ(ZQ_SnprintfCompiled(specs, sbuf, -1, 3), 0);

    // Records built by hand: an unknown type prints nothing and takes no
    // argument, an unknown base prints decimal, and a list without a
    // terminator ends after 128 records.
    zq_fmt_spec hand[ZQ_FMT_SPEC_MAX];
    for (zq_fmt_spec &r : hand)
        r = {ZQ_FMT_T_LITERAL, 0, 0, 0xFF, -1, -1, "ab", 1};
    hand[0] = {99, 0, 0, 0xFF, -1, -1, "%?", 2};
    hand[1] = {ZQ_FMT_T_INT, ZQ_FMT_SIGN, 0, 0xFF, -1, -1, "%d", 2};
    char hb[300];
    // The unknown type prints nothing and takes no argument, so -17 goes to the %d record, whose
    // base 0 prints decimal; records 2 to 127 add 126 'a's.
    EXPECT_EQ(ZQ_SnprintfCompiled(hand, hb, sizeof(hb), -17), 3 + 126);
    EXPECT_EQ(std::string(hb), "-17" + rep('a', 126));

    // A reused array: an empty format leaves only the terminator.
    ASSERT_EQ(ZQ_FormatCompile(specs, ""), 0);
    EXPECT_EQ(specs[0].piece, nullptr);
    EXPECT_EQ(compiled(specs, 256), "#0");

    // 127 pieces compile, 128 do not.
    std::string f127, f128;
    // 63 copies of "a%d" give 126 pieces and the final "a" makes 127, filling every record but the
    // terminator's.
    for (int k = 0; k < 63; k++)
        f127 += "a%d";
    f127 += "a";
    // One more piece leaves no record for the terminator, so compiling fails with -8.
    f128 = f127 + "%d";
    memset(specs, 0, sizeof(specs));
    ASSERT_EQ(ZQ_FormatCompile(specs, f127.c_str()), 0);
    EXPECT_EQ(specs[126].type, ZQ_FMT_T_LITERAL);
    EXPECT_EQ(specs[127].piece, nullptr);
    // The error state is cleared first so that the code read afterwards comes from this call.
    ErrCode_Clear();
    EXPECT_EQ(ZQ_FormatCompile(specs, f128.c_str()), -8);
    EXPECT_EQ(ErrCode_GetCode(), -8);
    EXPECT_STREQ(ErrCode_GetFileName(), "sprintf_utl");
    EXPECT_STREQ(ErrCode_GetInfo(), "Out of range");
}
