/*
 * Tests the address helpers in base/ip_utl.h: protocol names and numbers, dotted-quad shape
 * checks, IPv4 text to host or network order, and parsing of address-and-prefix, address-and-port
 * and host-and-port texts. It also tests a strict inet_pton for IPv4 and IPv6 and the ip_addr
 * builders. Most tests are tables of input text and expected result, run in a loop that names the
 * text on failure. Outputs are preset to a recognisable pattern so the failing rows can show they
 * are left untouched. For inet_pton, the guarded struct surrounds the destination with fill bytes
 * to catch writes outside the address.
 */
#include "base/ip_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// Only 0, 1, 2, 6 and 17 have names, and other values print as decimal. Only the low byte counts,
// so 256 gives IP and 262 gives TCP.
TEST(IpProto, NamesByNumber)
{
    const struct {
        uint32_t n;
        const char *name;
    } cases[] = {{0, "IP"}, {1, "ICMP"}, {2, "IGMP"}, {3, "3"}, {6, "TCP"}, {17, "UDP"},
                 {99, "99"}, {100, "100"}, {255, "255"}, {256, "IP"}, {262, "TCP"}};
    for (const auto &c : cases)
        EXPECT_STREQ(IPProto_GetName(c.n), c.name) << c.n;
}

// Names match in any case, and numbers are decimal with leading zeros allowed, not capped at 255,
// and may be negative. Trailing text, empty text, unknown names and values beyond int's range give
// -1.
TEST(IpProto, Parse)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {{"Udp", 17},   {"tcp", 6},         {"ip", 0},           {"007", 7},
                 {"256", 256},  {"300", 300},       {"-6", -6},          {"-1", -1},
                 {"tcp ", -1},  {"", -1},           {"17x", -1},         {"bogus", -1},
                 {"4294967295", -1}, {"99999999999", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(IPProto_Parse(c.text), c.want) << "'" << c.text << "'";
    EXPECT_EQ(IPProto_Parse(nullptr), -1);
}

// Each recognised name is replaced in place by its number, and the separators are kept. Other
// letters are upper-cased, so the 'ip' inside 'sip' is replaced and the result is 'S0'.
TEST(IpProto, NamesToNumbersInPlace)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {{"tcp,udp", "6,17"}, {"ICMP IGMP IP", "1 2 0"}, {"sip", "S0"},
                 {"port 80", "PORT 80"}, {"", ""}};
    for (const auto &c : cases) {
        char buf[32];
        // The 'Z' fill past the terminator catches any write beyond the original text.
        memset(buf, 'Z', sizeof buf);
        strcpy(buf, c.text);
        size_t len = strlen(c.text);
        EXPECT_EQ(IPProto_NamesToNumbers(buf), 0);
        EXPECT_STREQ(buf, c.want) << c.text;
        // The text never grows: the bytes behind its terminator stay as they were.
        for (size_t i = len + 1; i < sizeof buf; i++)
            EXPECT_EQ(buf[i], 'Z') << c.text << " byte " << i;
    }
    // Null text gives -11.
    EXPECT_EQ(IPProto_NamesToNumbers(nullptr), -11);
}

#ifdef ZAV_TEST_HOOKS
// A text long enough to need memory for its replacement: without it the
// failure is told, never a list that is half names and half numbers.
TEST(IpProto, NamesToNumbersWithoutMemory)
{
    std::string text = "tcp";
    while (text.size() < 300)
        text += ",udp";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    // Only this call runs under the failure setting; the setting is restored right after it.
    MEM_TestFailAfter(0);
    int r = IPProto_NamesToNumbers(buf.data());
    MEM_TestFailAfter(-1);
    EXPECT_EQ(r, ZQ_ERR_NO_MEMORY);
    EXPECT_STREQ(buf.data(), "");
}
#endif

// Only the shape is checked: three dots, fields of zero to three digits, each at most 255. So
// empty fields pass, while spaces, letters and four-digit fields fail.
TEST(IpV4, DottedQuadShape)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {{"001.002.003.004", 1}, {"1..2.3", 1},     {"1.2.3.", 1},      {".1.2.3", 1},
                 {"...", 1},             {"0.0.0.0", 1},    {"255.255.255.255", 1},
                 {"249.199.250.255", 1}, {"1.2.3.256", 0},  {"1.2.3.260", 0},   {"1.2.3.300", 0},
                 {"1.2.3.2555", 0},      {"1.2.3", 0},      {"1.2.3.4.5", 0},   {" 1.2.3.4", 0},
                 {"1.2.3.4 ", 0},        {"", 0},           {"1.2.a.4", 0},     {"1234.1.1.1", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(IP_IsDottedQuad(c.text), c.want) << "'" << c.text << "'";
    EXPECT_EQ(IP_IsDottedQuad(nullptr), 0);
}

TEST(IpV4, FieldsAreDecimalEvenWithLeadingZeros)
{
    const struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"010.0.0.1", 0x0A000001u},     {"001.002.003.004", 0x01020304u},
        {"1.2.3.010", 0x0102030Au},     {"0255.1.1.1", 0xFF010101u},
        {"1..2.3", 0xFFFFFFFFu},        {"1.2.3.", 0xFFFFFFFFu},
        {".1.2.3", 0xFFFFFFFFu},        {"0x7f.0.0.1", 0xFFFFFFFFu},
        {"1.2.3.256", 0xFFFFFFFFu},     {"4294967296", 0xFFFFFFFFu},
    };
    // Leading zeros are read as decimal, so 010 is 10 and 0255 is 255, where inet_addr would read
    // octal. Empty fields, hex and values over 255 give all ones.
    for (const auto &c : cases)
        EXPECT_EQ(IP_StrToHostIp(c.text), c.want) << c.text;
    // Null text gives 0, not all ones.
    EXPECT_EQ(IP_StrToHostIp(nullptr), 0u);
    EXPECT_EQ(IP_StrToNetIp(nullptr), 0u);

    // In network order the first field is the lowest-addressed byte on any host.
    uint32_t net = IP_StrToNetIp("1.2.3.4");
    uint8_t bytes[4];
    memcpy(bytes, &net, 4);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}

TEST(IpV4, SameAsSystemConversionWithoutLeadingZeros)
{
    const char *texts[] = {"1.2.3.4",   "255.255.255.255", "0.0.0.0",   "10.20.30.40",
                           "127.1",     "10.1.2",          "2130706433", "1.2.3.4 x",
                           "1.2.3.4\t", "1.2.3.4x",        "1.2.3.4.5", "256.1.1.1",
                           "1.2.65535", "1.2.65536",       "1.16777215", "",
                           "a.b.c.d",   "-1.2.3.4",        "4294967295", "1.2.3.4."};
    // For texts without leading zeros, the result equals inet_addr, valid or not, including the
    // short forms and the single-number form.
    for (const char *t : texts)
        EXPECT_EQ(IP_StrToNetIp(t), (uint32_t)inet_addr(t)) << "'" << t << "'";
}

TEST(IpV4, ParseIpPrefix)
{
    const struct {
        const char *text;
        int ret;
        uint32_t ip;
        uint8_t prefix;
    } cases[] = {
        {"1.2.3.4/24", 0, 0x01020300u, 24},   {"1.2.3.4", 0, 0x01020304u, 32},
        {"1.2.3.4/", 0, 0x01020304u, 32},     {"1.2.3.4/32", 0, 0x01020304u, 32},
        {"1.2.3.4/0", 0, 0, 0},               {"1.2.3.4/33", 0, 0x01020304u, 32},
        {"1.2.3.4/-1", 0, 0x01020304u, 32},   {"1.2.3.4/1x", 0, 0, 1},
        {"1.2.3.4/ab", 0, 0, 0},              {"255.255.255.255/1", 0, 0x80000000u, 1},
        {" 10.0.0.0 / 8 ", 0, 0x0A000000u, 8}, {"\t10.1.2.3\r\n/\t16\n", 0, 0x0A010000u, 16},
        {"010.1.2.3/8", 0, 0x0A000000u, 8},
        {"1.2.3.4/008", -13, 0, 0},           {"1.2.3.4/999", -13, 0, 0},
        {"1.2.3/24", -13, 0, 0},              {"1.2.3.4.5/24", -13, 0, 0},
        {"1001.2.3.4/8", -13, 0, 0},          {"", -13, 0, 0},
    };
    for (const auto &c : cases) {
        // The pattern lets the failure rows show that the output is left untouched.
        ipv4_prefix out = {0xDEADBEEFu, 0xAA};
        ASSERT_EQ(IP_ParseIpPrefix(c.text, &out), c.ret) << "'" << c.text << "'";
        if (c.ret == 0) {
            EXPECT_EQ(out.ip, c.ip) << c.text;
            EXPECT_EQ(out.prefix, c.prefix) << c.text;
        } else {
            EXPECT_EQ(out.ip, 0xDEADBEEFu) << c.text;
            EXPECT_EQ(out.prefix, 0xAA) << c.text;
        }
    }
    ipv4_prefix out;
    EXPECT_EQ(IP_ParseIpPrefix(nullptr, &out), -13);
}

// Text is split at the first colon, and an empty side gives 0. The port keeps its low 16 bits, so
// 65536 gives 0 and -1 gives 65535. Digits are read up to the first non-digit, so '8:9' gives 8. A
// six-digit port, or an address that is not dotted-quad shaped, is refused, while 1..2.3 passes
// the shape check and converts to all ones.
TEST(IpV4, ParseIpPort)
{
    const struct {
        const char *text;
        int ret;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"1.2.3.4:80", 0, 0x01020304u, 80}, {":80", 0, 0, 80},
        {"", 0, 0, 0},                      {"1.2.3.4", 0, 0x01020304u, 0},
        {"1.2.3.4:", 0, 0x01020304u, 0},    {"1.2.3.4:65535", 0, 0x01020304u, 65535},
        {"1.2.3.4:65536", 0, 0x01020304u, 0}, {"1.2.3.4:-1", 0, 0x01020304u, 65535},
        {"1.2.3.4:abc", 0, 0x01020304u, 0}, {"1.2.3.4:8:9", 0, 0x01020304u, 8},
        {"1..2.3:5", 0, 0xFFFFFFFFu, 5},    {" 1.2.3.4 : 80 ", 0, 0x01020304u, 80},
        {"1.2.3.4:123456", -13, 0, 0},      {"1.2.3:80", -13, 0, 0},
        {"1.2.3.4.5:80", -13, 0, 0},        {"host:80", -13, 0, 0},
    };
    for (const auto &c : cases) {
        ipv4_port out = {0xDEADBEEFu, 0xAAAA};
        ASSERT_EQ(IP_ParseIpPort(c.text, &out), c.ret) << "'" << c.text << "'";
        if (c.ret == 0) {
            EXPECT_EQ(out.ip, c.ip) << c.text;
            EXPECT_EQ(out.port, c.port) << c.text;
        } else {
            EXPECT_EQ(out.ip, 0xDEADBEEFu) << c.text;
            EXPECT_EQ(out.port, 0xAAAA) << c.text;
        }
    }
}

TEST(IpHost, SplitHostPortCutsTheTextInPlace)
{
    // The host is the text after the leading spaces, ended by a terminator written over the first
    // byte after it, so it points into the caller's buffer.
    char text[] = " host : 80 ";
    char *host = nullptr;
    uint16_t port = 7;
    ASSERT_EQ(IP_SplitHostPort(text, &host, &port), 0);
    EXPECT_EQ(host, text + 1);
    EXPECT_STREQ(host, "host");
    EXPECT_EQ(text[5], 0);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(memcmp(text + 6, ": 80 ", 6), 0); // the rest is left alone

    char noport[] = "name";
    port = 7;
    ASSERT_EQ(IP_SplitHostPort(noport, &host, &port), 0);
    EXPECT_STREQ(host, "name");
    EXPECT_EQ(port, 7); // no port part: untouched

    char nohost[] = " :22";
    ASSERT_EQ(IP_SplitHostPort(nohost, &host, &port), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 22);

    char longport[] = "h:123456";
    host = nullptr;
    port = 7;
    // A port that is too long fails before anything is cut or stored.
    EXPECT_EQ(IP_SplitHostPort(longport, &host, &port), -13);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 7);
    EXPECT_STREQ(longport, "h:123456");
}

TEST(IpHost, ParseHostPort)
{
    const struct {
        const char *text;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"localhost:8080", 0x7F000001u, 8080}, {"LocalHost", 0x7F000001u, 0},
        {"1.2.3.4", 0x01020304u, 0},           {"010.0.0.1:5", 0x0A000001u, 5},
        {"1..2.3:5", 0xFFFFFFFFu, 5},          {":9", 0, 9},
        // Not a dotted quad: the name goes to getaddrinfo, which reads the
        // numbers-and-dots form itself without asking any server.
        {"127.1:9", 0x7F000001u, 9},
    };
    for (const auto &c : cases) {
        char text[32];
        strcpy(text, c.text);
        ipv4_port out = {0xDEADBEEFu, 0xAAAA};
        ASSERT_EQ(IP_ParseHostPort(text, &out), 0) << c.text;
        EXPECT_EQ(out.ip, c.ip) << c.text;
        EXPECT_EQ(out.port, c.port) << c.text;
    }
    char bad[] = "h:1234567";
    ipv4_port out = {1, 2};
    EXPECT_EQ(IP_ParseHostPort(bad, &out), -13);
    EXPECT_EQ(out.ip, 1u);
    // A null name resolves to 0, and IP_NetInit gives back the 12345 it was passed.
    EXPECT_EQ(IP_ResolveNetIp(nullptr), 0u);
    EXPECT_EQ(IP_NetInit(12345), 12345ul);
}

// A destination with guard bytes on both sides.
struct guarded {
    uint8_t before[8];
    uint8_t dst[16];
    uint8_t after[8];
};

static void fill(guarded *g)
{
    memset(g, 0xA5, sizeof *g);
}

static bool guards_intact(const guarded &g)
{
    for (int i = 0; i < 8; i++)
        if (g.before[i] != 0xA5 || g.after[i] != 0xA5)
            return false;
    return true;
}

TEST(InetPton, V4IsStrict)
{
    // IPv4 text must be exactly four decimal fields of 0 to 255, with no leading zeros, no empty
    // fields and nothing around them.
    const struct {
        const char *text;
        int want;
        uint8_t bytes[4];
    } cases[] = {
        {"0.1.2.3", 1, {0, 1, 2, 3}},         {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"10.0.0.1", 1, {10, 0, 0, 1}},       {"01.2.3.4", 0, {}},
        {"1.2.3.04", 0, {}},                  {"256.1.1.1", 0, {}},
        {"1.2.3.4 ", 0, {}},                  {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},                 {"1.2.3.", 0, {}},
        {".1.2.3", 0, {}},                    {"1..2.3", 0, {}},
        {"", 0, {}},                          {"1.2.3.-4", 0, {}},
    };
    for (const auto &c : cases) {
        guarded g;
        fill(&g);
        ASSERT_EQ(IP_InetPton(AF_INET, c.text, g.dst), c.want) << "'" << c.text << "'";
        if (c.want == 1) {
            EXPECT_EQ(memcmp(g.dst, c.bytes, 4), 0) << c.text;
        }
        // On success, bytes 4 to 15 must keep the fill; on failure, all 16 must.
        for (int i = c.want == 1 ? 4 : 0; i < 16; i++)
            EXPECT_EQ(g.dst[i], 0xA5) << c.text << " byte " << i;
        EXPECT_TRUE(guards_intact(g)) << c.text;
    }
}

TEST(InetPton, V6)
{
    // Accepted: one '::', an embedded quad in the last 32 bits, hex in either case, and one
    // trailing colon after the last group. Refused: a second '::', a leading single colon, groups
    // over four digits, wrong group counts, a '::' that replaces no group, leading zeros in the
    // quad, zone suffixes, spaces and non-hex letters.
    const struct {
        const char *text;
        int want;
        uint8_t bytes[16];
    } cases[] = {
        {"::", 1, {}},
        {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fFfF::", 1, {0xff, 0xff}},
        {"::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1::2:3:4:5:6:7", 1, {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}},
        {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:7:8:", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1::2:", 1, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"fe80::abcd:12", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x12}},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, {}},
        {"1::2::3", 0, {}},
        {":1::2", 0, {}},
        {":", 0, {}},
        {"", 0, {}},
        {"12345::", 0, {}},
        {"1:2:3:4:5:6:7", 0, {}},
        {"1:2:3:4:5:6:7::8", 0, {}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
        {"1:2:3:4:5:6:7:8::", 0, {}},
        {"::01.2.3.4", 0, {}},
        {"::1.2.3.4:5", 0, {}},
        {"fe80::1%eth0", 0, {}},
        {"1::2 ", 0, {}},
        {"g::", 0, {}},
        {"1:::2", 0, {}},
    };
    for (const auto &c : cases) {
        guarded g;
        fill(&g);
        ASSERT_EQ(IP_InetPton(AF_INET6, c.text, g.dst), c.want) << "'" << c.text << "'";
        if (c.want == 1) {
            EXPECT_EQ(memcmp(g.dst, c.bytes, 16), 0) << c.text;
        } else {
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(g.dst[i], 0xA5) << c.text << " byte " << i;
        }
        EXPECT_TRUE(guards_intact(g)) << c.text;
    }
}

TEST(InetPton, OtherFamiliesAndTheStandardName)
{
    // A family other than AF_INET or AF_INET6 gives -1 and leaves errno and the destination alone.
    guarded g;
    fill(&g);
    errno = 0;
    EXPECT_EQ(IP_InetPton(3, "1.2.3.4", g.dst), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(g.dst[0], 0xA5);

    // The standard name runs the library's conversion, not the C library's:
    // a trailing ':' after the last group is accepted here, and an unknown
    // family leaves errno alone.
    EXPECT_EQ(::inet_pton(AF_INET6, "1::2:", g.dst), 1);
    EXPECT_EQ(g.dst[15], 2);
    errno = 0;
    EXPECT_EQ(::inet_pton(3, "1.2.3.4", g.dst), -1);
    EXPECT_EQ(errno, 0);
    // Leading zeros are refused under the standard name as well.
    EXPECT_EQ(::inet_pton(AF_INET, "01.2.3.4", g.dst), 0);
    EXPECT_TRUE(guards_intact(g));
}

TEST(IpAddr, FromStrAndBuf)
{
    // Only the family and that family's address bytes are written, so addr[4] keeps its fill after
    // an IPv4 conversion. A failure leaves the whole struct untouched.
    ip_addr a;
    memset(&a, 0xA5, sizeof a);
    EXPECT_EQ(IP_AddrFromStr(AF_INET, "1.2.3.4", &a), 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(a.addr[0], 1);
    EXPECT_EQ(a.addr[3], 4);
    EXPECT_EQ(a.addr[4], 0xA5);

    memset(&a, 0xA5, sizeof a);
    EXPECT_EQ(IP_AddrFromStr(AF_INET6, "1.2.3.4", &a), -1);
    EXPECT_EQ(a.family, 0xA5A5);
    // Only the low 16 bits of the family are used, so 0x10000 + AF_INET acts as AF_INET.
    EXPECT_EQ(IP_AddrFromStr(0x10000 + AF_INET, "1.2.3.4", &a), 0); // low 16 bits
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(IP_AddrFromStr(99, "1.2.3.4", &a), -1);

    // The buffer is cut at its length: "::1" followed by zero bytes.
    char bytes[64] = "::1";
    memset(&a, 0xA5, sizeof a);
    EXPECT_EQ(IP_AddrFromBuf(AF_INET6, bytes, 46, &a), 0);
    EXPECT_EQ(a.family, AF_INET6);
    EXPECT_EQ(a.addr[15], 1);
    memset(&a, 0xA5, sizeof a);
    // A length of 46 converts, but 47 fails and leaves the struct untouched.
    EXPECT_EQ(IP_AddrFromBuf(AF_INET6, bytes, 47, &a), -1);
    EXPECT_EQ(a.family, 0xA5A5);
    // Not terminated within its length: only the length is read.
    const char unterminated[] = {'1', '.', '2', '.', '3', '.', '4', '5', '6'};
    EXPECT_EQ(IP_AddrFromBuf(AF_INET, unterminated, 7, &a), 0);
    EXPECT_EQ(a.addr[3], 4);
    EXPECT_EQ(IP_AddrFromBuf(AF_INET, unterminated, 9, &a), -1);
}

} // namespace
