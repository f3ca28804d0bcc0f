// A packet parser as a filter writes one: Ethernet, up to two VLAN tags,
// IPv4 (with options) or IPv6, then TCP or UDP; one function per layer. It
// returns a hash of the flow it found, or a small code for a packet it
// stops on. Entry: R1 the packet, R2 its length.
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define SEC(name) __attribute__((section(name), used))
#define NOINLINE __attribute__((noinline))

#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define ETH_P_8021Q 0x8100
#define ETH_P_8021AD 0x88A8
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

struct eth_hdr {
    u8 dst[6], src[6];
    u16 proto;
};
struct vlan_hdr {
    u16 tci, proto;
};
struct ipv4_hdr {
    u8 ver_ihl, tos;
    u16 tot_len, id, frag_off;
    u8 ttl, protocol;
    u16 check;
    u32 saddr, daddr;
};
struct ipv6_hdr {
    u32 ver_tc_flow;
    u16 payload_len;
    u8 nexthdr, hop_limit;
    u32 saddr[4], daddr[4];
};
struct l4_ports {
    u16 source, dest;
};
struct tcp_hdr {
    u16 source, dest;
    u32 seq, ack_seq;
    u8 doff, flags;
    u16 window, check, urg_ptr;
};

// The parsers share this cursor: each checks that its header fits before end, reads it and only
// then moves pos past it, so pos never passes end.
struct cursor {
    u64 pos, end;
};

// Zeroed at entry and filled layer by layer, so fields a packet never reaches (ports of another
// protocol, a second VLAN) hash as zero.
struct flow {
    u32 addr[8];   // source then destination, IPv4 in the first word of each
    u16 sport, dport;
    u16 vlan[2];
    u8 proto, vlans, tcp_flags, family;
};

static inline u16 be16(u16 v)
{
    // The swap is unconditional, so it yields host values only on a little-endian machine, which
    // the EtherType comparisons below rely on.
    return __builtin_bswap16(v);
}

static NOINLINE int parse_eth(struct cursor *c, struct flow *f)
{
    struct eth_hdr *e = (struct eth_hdr *)c->pos;
    if (c->pos + sizeof *e > c->end)
        return -1;
    // The EtherType in host order, or -1 when fewer than 14 bytes remain.
    c->pos += sizeof *e;
    return be16(e->proto);
}

static NOINLINE int parse_vlan(struct cursor *c, struct flow *f, int proto)
{
    // The bound of two keeps vlans, and so the index into vlan, below 2; an EtherType that is no
    // tag leaves proto as it came.
    for (int i = 0; i < 2; i++) {
        if (proto != ETH_P_8021Q && proto != ETH_P_8021AD)
            break;
        struct vlan_hdr *v = (struct vlan_hdr *)c->pos;
        if (c->pos + sizeof *v > c->end)
            return -1;
        f->vlan[f->vlans++] = be16(v->tci) & 0x0FFF;
        proto = be16(v->proto);
        c->pos += sizeof *v;
    }
    return proto;
}

static NOINLINE int parse_ipv4(struct cursor *c, struct flow *f)
{
    struct ipv4_hdr *ip = (struct ipv4_hdr *)c->pos;
    if (c->pos + sizeof *ip > c->end)
        return -1;
    // The header length counts 32-bit words: ver_ihl 0x45 gives 5 * 4 = 20 bytes, the header
    // without options; longer ones have options, which pos then skips.
    u32 ihl = (ip->ver_ihl & 0x0F) * 4;
    if ((ip->ver_ihl >> 4) != 4 || ihl < sizeof *ip || c->pos + ihl > c->end)
        return -1;
    // 0x3FFF keeps the more-fragments flag and the offset, so a packet with only don't-fragment
    // set is parsed on.
    if (be16(ip->frag_off) & 0x3FFF)
        return -2;  // a fragment: no ports
    f->family = 4;
    f->addr[0] = ip->saddr;
    f->addr[4] = ip->daddr;
    c->pos += ihl;
    return ip->protocol;
}

static NOINLINE int parse_ipv6(struct cursor *c, struct flow *f)
{
    struct ipv6_hdr *ip = (struct ipv6_hdr *)c->pos;
    if (c->pos + sizeof *ip > c->end)
        return -1;
    // On a little-endian machine the cast keeps the word's first two bytes; once swapped, their
    // top four bits are the version.
    if ((be16((u16)ip->ver_tc_flow) >> 12) != 6)
        return -1;
    f->family = 6;
    for (int i = 0; i < 4; i++) {
        f->addr[i] = ip->saddr[i];
        f->addr[4 + i] = ip->daddr[i];
    }
    c->pos += sizeof *ip;
    return ip->nexthdr;
}

static NOINLINE int parse_l4(struct cursor *c, struct flow *f, int proto)
{
    f->proto = (u8)proto;
    if (proto == IPPROTO_TCP) {
        struct tcp_hdr *t = (struct tcp_hdr *)c->pos;
        if (c->pos + sizeof *t > c->end)
            return -1;
        // The data offset is the top four bits, in words: a byte 0x50 gives 20, the size of
        // tcp_hdr.
        u32 doff = (t->doff >> 4) * 4;
        if (doff < sizeof *t || c->pos + doff > c->end)
            return -1;
        f->tcp_flags = t->flags;
        f->sport = be16(t->source);
        f->dport = be16(t->dest);
        return 0;
    }
    if (proto == IPPROTO_UDP) {
        struct l4_ports *u = (struct l4_ports *)c->pos;
        // Eight bytes, the whole UDP header, though only its ports are read.
        if (c->pos + 8 > c->end)
            return -1;
        f->sport = be16(u->source);
        f->dport = be16(u->dest);
        return 0;
    }
    // parse ignores this code, so such a packet is hashed on its addresses and protocol with zero
    // ports.
    return -3;  // another protocol: addresses only
}

static NOINLINE u32 flow_hash(const struct flow *f)
{
    u32 h = 0x811C9DC5u ^ f->family;
    int words = f->family == 6 ? 8 : 1;
    // For IPv4 only words 0 and 4, the two addresses, are mixed in; IPv6 mixes all eight.
    for (int i = 0; i < 8; i++) {
        if (f->family != 6 && i != 0 && i != 4)
            continue;
        h = (h ^ f->addr[i]) * 0x01000193u;
    }
    h = (h ^ ((u32)f->sport << 16 | f->dport)) * 0x01000193u;
    h = (h ^ ((u32)f->proto << 24 | (u32)f->tcp_flags << 16 | f->vlan[0])) * 0x01000193u;
    // Clearing the top bit keeps the hash non-negative as the int that parse returns.
    return (h ^ (h >> 15) ^ (u32)words) & 0x7FFFFFFF;
}

SEC("xdp") int parse(u64 pkt, u64 len)
{
    struct cursor c = {pkt, pkt + len};
    struct flow f;
    __builtin_memset(&f, 0, sizeof f);
    int proto = parse_eth(&c, &f);
    // Stop codes: 1 short Ethernet header, 2 neither IPv4 nor IPv6 after the tags (a truncated tag
    // too, since -1 matches neither), 3 fragment, 4 bad or short IP header, 5 short TCP or UDP
    // header.
    if (proto < 0)
        return 1;
    proto = parse_vlan(&c, &f, proto);
    if (proto == ETH_P_IP)
        proto = parse_ipv4(&c, &f);
    else if (proto == ETH_P_IPV6)
        proto = parse_ipv6(&c, &f);
    else
        return 2;
    if (proto == -2)
        return 3;
    if (proto < 0)
        return 4;
    if (parse_l4(&c, &f, proto) == -1)
        return 5;
    return (int)flow_hash(&f);
}

char _license[] SEC("license") = "GPL";
