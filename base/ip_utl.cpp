/*
 * Text conversions for IPv4 and IPv6. A 256-entry protocol name table is built at compile time and
 * backs lookup, parsing and in-place name replacement. Dotted quads are validated, read into host
 * order and combined with a prefix length or port, splitting the text at '/' or ':' into trimmed
 * views. Host names are resolved through getaddrinfo after shortcuts for localhost and literal
 * quads. A strict inet_pton for both families writes its result only on success and also replaces
 * the standard name.
 */
#include "base/ip_utl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/data2hex_utl.h"
#include "base/errcode_utl.h"
#include "base/lstr_utl.h"
#include "base/txt_utl.h"

// ---- Protocol names ----

struct ip_proto_table {
    char name[256][5];
};

// Each entry first gets the decimal text of its number (17 becomes "17"), then the five named
// entries are overwritten; the longest, "ICMP" or "IGMP", and its terminator fill all 5 bytes.
static constexpr ip_proto_table _ip_make_proto_table(void)
{
    ip_proto_table t{};
    for (int n = 0; n < 256; n++) {
        int k = 0;
        if (n >= 100)
            t.name[n][k++] = (char)('0' + n / 100);
        if (n >= 10)
            t.name[n][k++] = (char)('0' + n / 10 % 10);
        t.name[n][k++] = (char)('0' + n % 10);
        t.name[n][k] = 0;
    }
    const struct {
        int n;
        const char *s;
    } named[] = {{0, "IP"}, {1, "ICMP"}, {2, "IGMP"}, {6, "TCP"}, {17, "UDP"}};
    for (const auto &e : named) {
        int k = 0;
        for (; e.s[k]; k++)
            t.name[e.n][k] = e.s[k];
        t.name[e.n][k] = 0;
    }
    return t;
}

static constexpr ip_proto_table ip_proto_names = _ip_make_proto_table();

const char *IPProto_GetName(uint32_t number)
{
    // Masking with 0xFF keeps the index inside the table, so 273 gives the name of 17, "UDP".
    return ip_proto_names.name[number & 0xFF];
}

int IPProto_Parse(const char *text)
{
    if (!text)
        return -1;
    if (TXT_IsNum(text, (int)strlen(text))) {
        uint32_t v = 0;
        if (TXT_Atoui(text, &v) == 0)
            return (int)v;
        return -1;
    }
    // Numeric text never gets here, so the numeric entries cannot match; only the five names can.
    for (int n = 0; n < 256; n++) {
        if (strcasecmp(text, ip_proto_names.name[n]) == 0)
            return n;
    }
    return -1;
}

int IPProto_NamesToNumbers(char *text)
{
    if (!text)
        return -11;
    // Table names are upper case, so upper-casing first makes the replacement ignore case.
    TXT_Upper(text);
    uint32_t len = (uint32_t)strlen(text);
    for (uint32_t n = 0; n < 256; n++) {
        const char *name = ip_proto_names.name[n];
        // Numeric entries would only replace a number by itself and are skipped.
        if (TXT_IsNum(name, (int)strlen(name)))
            continue;
        char num[32];
        snprintf(num, sizeof num, "%u", n);
        // Every name is longer than its number, so the text never grows.
        // Without memory the text is left empty, and that is no list.
        if (!TXT_ReplaceSubStr(text, name, num, text, len + 1))
            return ZQ_ERR_NO_MEMORY;
    }
    return 0;
}

// ---- IPv4 dotted quads ----

static bool _ip_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int IP_IsDottedQuad(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    for (int field = 0; field < 4; field++) {
        const char *start = p;
        while (_ip_is_digit(*p))
            p++;
        size_t n = (size_t)(p - start);
        if (n > 3)
            return 0;
        // Three digits are compared character by character against "255": "300" fails at the
        // first, "260" at the second, "256" at the third.
        if (n == 3 && (start[0] > '2' || (start[0] == '2' && start[1] > '5') ||
                       (start[0] == '2' && start[1] == '5' && start[2] > '5')))
            return 0;
        if (field < 3) {
            if (*p != '.')
                return 0;
            p++;
        } else if (*p) {
            return 0;
        }
    }
    return 1;
}

static bool _ip_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The classic numbers-and-dots forms (a.b.c.d, a.b.c, a.b, a), each part read
// as a decimal number: a leading zero does not switch to octal and "0x" is not
// hexadecimal. The last part fills the bytes left; white space may end the
// text. False when the text is not such a form.
static bool _ip_text_to_host(const char *text, uint32_t *host)
{
    // Indexed by the number of dotted parts before the last; with one part ("10.1") the last may
    // hold 24 bits.
    static const uint32_t last_max[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    uint32_t parts[3];
    int n = 0;
    const char *p = text;
    uint64_t v;
    for (;;) {
        if (!_ip_is_digit(*p))
            return false;
        v = 0;
        while (_ip_is_digit(*p)) {
            // Accumulating in 64 bits lets a value above 32 bits be caught before it wraps.
            v = v * 10 + (uint64_t)(*p - '0');
            if (v > 0xFFFFFFFFu)
                return false;
            p++;
        }
        if (*p != '.')
            break;
        // n == 3 with another dot means a fifth part; every part but the last must fit in one
        // byte.
        if (n == 3 || v > 0xFF)
            return false;
        parts[n++] = (uint32_t)v;
        p++;
    }
    if (*p && !_ip_is_space(*p))
        return false;
    if (v > last_max[n])
        return false;
    uint32_t ip = (uint32_t)v;
    // Each earlier part takes the next byte from the top: "10.1" gives 1 | 10 << 24, that is
    // 10.0.0.1.
    for (int i = 0; i < n; i++)
        ip |= parts[i] << (24 - 8 * i);
    *host = ip;
    return true;
}

uint32_t IP_StrToHostIp(const char *text)
{
    if (!text)
        return 0;
    uint32_t ip;
    if (!_ip_text_to_host(text, &ip))
        return 0xFFFFFFFFu;
    return ip;
}

uint32_t IP_StrToNetIp(const char *text)
{
    return htonl(IP_StrToHostIp(text));
}

static const char ip_trim_set[] = " \t\r\n";

// Splits text at the first c into two parts trimmed of blanks and line ends.
static bool _ip_split(const char *text, char c, lstr *head, lstr *tail)
{
    if (!text)
        return false;
    // head and tail are views into text, not copies, which IP_SplitHostPort relies on.
    lstr all = {text, (uint32_t)strlen(text)};
    LSTR_SplitByChar(&all, c, head, tail);
    LSTR_Strim(head, ip_trim_set, head);
    LSTR_Strim(tail, ip_trim_set, tail);
    return true;
}

// atoi of a part known to be short, from a terminated copy of it.
static int _ip_part_atoi(const lstr *part)
{
    // Earlier length checks keep parts at 5 characters or fewer, so they fit in this buffer whole.
    char buf[8];
    LSTR_ToStr(buf, part, sizeof buf);
    return atoi(buf);
}

int IP_ParseIpPrefix(const char *text, ipv4_prefix *out)
{
    lstr addr, pfx;
    if (!out || !_ip_split(text, '/', &addr, &pfx))
        return -13;
    if (addr.len > 15 || pfx.len > 2)
        return -13;
    char buf[32];
    LSTR_ToStr(buf, &addr, sizeof buf);
    if (!IP_IsDottedQuad(buf))
        return -13;
    uint32_t ip = IP_StrToHostIp(buf);
    uint8_t prefix = 32;
    if (pfx.len) {
        unsigned n = (unsigned)_ip_part_atoi(&pfx);
        if (n <= 32) {
            prefix = (uint8_t)n;
            if (n < 32)
                ip &= ~(0xFFFFFFFFu >> n);
        }
    }
    out->ip = ip;
    out->prefix = prefix;
    return 0;
}

int IP_ParseIpPort(const char *text, ipv4_port *out)
{
    lstr addr, port;
    if (!out || !_ip_split(text, ':', &addr, &port))
        return -13;
    if (addr.len > 15 || port.len > 5)
        return -13;
    uint32_t ip = 0;
    // An empty address gives 0 and an empty port gives 0, so ":80" is address 0, port 80.
    if (addr.len) {
        char buf[32];
        LSTR_ToStr(buf, &addr, sizeof buf);
        if (!IP_IsDottedQuad(buf))
            return -13;
        ip = IP_StrToHostIp(buf);
    }
    out->ip = ip;
    out->port = port.len ? (uint16_t)_ip_part_atoi(&port) : 0;
    return 0;
}

int IP_SplitHostPort(char *text, char **host, uint16_t *port)
{
    lstr h, p;
    if (!host || !port || !_ip_split(text, ':', &h, &p))
        return -13;
    if (p.len > 5)
        return -13;
    if (p.len)
        *port = (uint16_t)_ip_part_atoi(&p);
    // The host part lies inside text, before the ':' or the terminator.
    char *start = h.data ? text + (h.data - text) : text;
    // Terminating at the host's length cuts off the trailing blanks and the ':' with the port.
    start[h.len] = 0;
    *host = start;
    return 0;
}

int IP_ParseHostPort(char *text, ipv4_port *out)
{
    char *host = nullptr;
    uint16_t port = 0;
    if (!out)
        return -13;
    int ret = IP_SplitHostPort(text, &host, &port);
    if (ret)
        return ret;
    // An empty host is not resolved and gives address 0.
    out->ip = host[0] ? IP_ResolveHostIp(host) : 0;
    out->port = port;
    return 0;
}

unsigned long IP_NetInit(unsigned long value)
{
    return value;
}

uint32_t IP_ResolveNetIp(const char *name)
{
    IP_NetInit(0);
    if (!name)
        return 0;
    if (strcasecmp(name, "LOCALHOST") == 0)
        return htonl(0x7F000001u);
    if (IP_IsDottedQuad(name))
        return IP_StrToNetIp(name);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return 0;
    uint32_t ip = 0;
    // Only the first result is used; copying it out after checking its length keeps the read
    // within ai_addr whatever its alignment.
    if (res->ai_addr && res->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        memcpy(&sin, res->ai_addr, sizeof sin);
        ip = sin.sin_addr.s_addr;
    }
    freeaddrinfo(res);
    return ip;
}

uint32_t IP_ResolveHostIp(const char *name)
{
    return ntohl(IP_ResolveNetIp(name));
}

// ---- inet_pton ----

int _ip_text_to_v4(const char *text, uint8_t *dst)
{
    uint8_t bytes[4];
    int octets = 0;
    bool digit_seen = false;
    uint32_t value = 0;
    for (const char *p = text; *p; p++) {
        if (_ip_is_digit(*p)) {
            // A digit after a zero that began the octet is rejected: "01" fails, "0" alone and
            // "10" pass.
            if (digit_seen && value == 0)
                return 0; // a leading zero
            value = value * 10 + (uint32_t)(*p - '0');
            if (value > 255)
                return 0;
            if (!digit_seen) {
                // Octets are counted at their first digit, so a fifth octet is rejected as soon as
                // it starts.
                if (++octets > 4)
                    return 0;
                digit_seen = true;
            }
        } else if (*p == '.') {
            if (!digit_seen || octets == 4)
                return 0;
            // bytes is filled locally and copied to dst only after the whole text is accepted.
            bytes[octets - 1] = (uint8_t)value;
            value = 0;
            digit_seen = false;
        } else {
            return 0;
        }
    }
    if (octets < 4 || !digit_seen)
        return 0;
    bytes[3] = (uint8_t)value;
    memcpy(dst, bytes, 4);
    return 1;
}

static int _ip_text_to_v6(const char *text, uint8_t *dst)
{
    // Working in a local buffer leaves dst untouched when the text is rejected.
    uint8_t work[16] = {};
    int cur = 0;  // bytes stored
    int gap = -1; // where "::" stands, -1 when none
    uint32_t group = 0;
    int digits = 0;
    const char *p = text;
    // A single leading ':' is invalid; for "::" the first colon is skipped so the second marks the
    // gap at byte 0.
    if (*p == ':') {
        if (p[1] != ':')
            return 0;
        p++;
    }
    const char *token = p;
    for (; *p; p++) {
        int h = DH_HexDigitValue(*p);
        if (h >= 0) {
            if (++digits > 4)
                return 0;
            group = group << 4 | (uint32_t)h;
        } else if (*p == ':') {
            token = p + 1;
            if (!digits) {
                if (gap >= 0)
                    return 0;
                gap = cur;
                continue;
            }
            // A group needs 2 bytes, so at most 14 may already be stored.
            if (cur > 14)
                return 0;
            work[cur++] = (uint8_t)(group >> 8);
            work[cur++] = (uint8_t)group;
            group = 0;
            digits = 0;
        } else if (*p == '.') {
            // An embedded dotted quad ends the text.
            if (cur > 12 || !_ip_text_to_v4(token, work + cur))
                return 0;
            cur += 4;
            digits = 0;
            break;
        } else {
            return 0;
        }
    }
    if (digits) {
        if (cur > 14)
            return 0;
        work[cur++] = (uint8_t)(group >> 8);
        work[cur++] = (uint8_t)group;
    }
    if (gap >= 0) {
        if (cur == 16)
            return 0; // "::" must stand for at least one group
        int tail = cur - gap;
        // The bytes after the gap move to the end and the gap fills with zeros: "1::2" stores 00
        // 01 00 02, gap 2, giving 00 01, twelve zeros, 00 02.
        memmove(work + 16 - tail, work + gap, (size_t)tail);
        memset(work + gap, 0, (size_t)(16 - tail - gap));
    } else if (cur != 16) {
        return 0;
    }
    memcpy(dst, work, 16);
    return 1;
}

int IP_InetPton(int family, const char *text, void *dst)
{
    // The family is checked before the pointers, so an unknown family gives -1 even with NULL
    // text.
    if (family != AF_INET && family != AF_INET6)
        return -1;
    if (!text || !dst)
        return 0;
    if (family == AF_INET)
        return _ip_text_to_v4(text, (uint8_t *)dst);
    return _ip_text_to_v6(text, (uint8_t *)dst);
}

// The standard name, so that the whole program uses the conversion above. The
// C library's own definition is a weak one, which this strong one replaces in
// the static link without a clash.
int inet_pton(int family, const char *__restrict text, void *__restrict dst) noexcept
{
    return IP_InetPton(family, text, dst);
}

int IP_AddrFromStr(uint32_t family, const char *text, ip_addr *out)
{
    if (!out)
        return -1;
    // Only the low 16 bits count as the family, so 0x10002 is taken as AF_INET.
    uint16_t f = (uint16_t)(family & 0xFFFF);
    if (IP_InetPton(f, text, out->addr) <= 0)
        return -1;
    // family is set only on success; on failure out is left as the conversion left it.
    out->family = f;
    return 0;
}

int IP_AddrFromBuf(int family, const void *bytes, uint32_t len, ip_addr *out)
{
    if (len > 46 || (!bytes && len))
        return -1;
    char buf[48];
    // The bytes are copied and terminated here, so the caller's bytes need not be terminated; 46
    // characters plus the terminator fit in 48.
    if (len)
        memcpy(buf, bytes, len);
    buf[len] = 0;
    return IP_AddrFromStr((uint32_t)family, buf, out);
}
