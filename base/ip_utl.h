// IP text forms: protocol names, IPv4 dotted quads with a prefix length or a
// port, host names resolved to IPv4 addresses, and the library's own inet_pton.
// Nothing here records a last error: results are return values only.
#pragma once

#include <cstdint>

// An IPv4 address in host byte order (1.2.3.4 is 0x01020304), masked to its
// prefix length (0 to 32).
struct ipv4_prefix {
    uint32_t ip;
    uint8_t prefix;
};

// An IPv4 address in host byte order and a port.
struct ipv4_port {
    uint32_t ip;
    uint16_t port;
};

// An address of either family, in network byte order (IPv4 in the first 4
// bytes); family is 2 (AF_INET) or 10 (AF_INET6).
struct ip_addr {
    uint16_t family;
    alignas(4) uint8_t addr[16];
};

// The protocol name table: "IP", "ICMP", "IGMP", "TCP", "UDP" for 0, 1, 2, 6
// and 17, the decimal number for every other entry; indexed by number & 0xFF.
const char *IPProto_GetName(uint32_t number);
// A decimal number (not range-checked), or a table name ignoring case; -1.
int IPProto_Parse(const char *text);
// Upper-cases text and replaces every protocol name in it by its number, in
// place (also inside longer words); returns 0 (-11 for NULL, -10 with the
// text emptied when memory runs out).
int IPProto_NamesToNumbers(char *text);

// "a.b.c.d[/n]"; 0, or -13 for text that is not of that form.
int IP_ParseIpPrefix(const char *text, ipv4_prefix *out);
// "[a.b.c.d][:port]"; 0, or -13.
int IP_ParseIpPort(const char *text, ipv4_port *out);
// Splits "host[:port]" in place: *host points at the trimmed host text, which
// is terminated inside text; *port is set only when a port is given. 0 or -13.
int IP_SplitHostPort(char *text, char **host, uint16_t *port);
// "host[:port]" with the host resolved (0 when it cannot be); 0 or -13.
int IP_ParseHostPort(char *text, ipv4_port *out);

// 1 when text is four '.'-separated fields of 0 to 3 decimal digits, each of
// three digits at most 255 (empty fields pass); else 0.
int IP_IsDottedQuad(const char *text);
// The IPv4 address of text in network / host order; 0 for NULL and
// 255.255.255.255 for text that is not an address. Every number is read as
// decimal, leading zeros included ("010.0.0.1" is 10.0.0.1).
uint32_t IP_StrToNetIp(const char *text);
uint32_t IP_StrToHostIp(const char *text);
// "localhost", a dotted quad or a host name resolved through getaddrinfo
// (AF_INET); 0 when it cannot be resolved or name is NULL.
uint32_t IP_ResolveNetIp(const char *name);
uint32_t IP_ResolveHostIp(const char *name);
// Start-up hook for platforms whose sockets need initialising; returns value.
unsigned long IP_NetInit(unsigned long value);

// inet_pton for AF_INET (strict dotted quad, no leading zeros) and AF_INET6:
// 1 converted, 0 not a valid text (dst untouched), -1 other family (errno
// untouched). The standard name inet_pton forwards to it.
int IP_InetPton(int family, const char *text, void *dst);
// The strict dotted quad of IP_InetPton: 1 with 4 bytes written, or 0.
int _ip_text_to_v4(const char *text, uint8_t *dst);

// IP_InetPton into out->addr; 0 with out->family set, or -1.
int IP_AddrFromStr(uint32_t family, const char *text, ip_addr *out);
// The same for text given as bytes and a length (at most 46); 0 or -1.
int IP_AddrFromBuf(int family, const void *bytes, uint32_t len, ip_addr *out);
