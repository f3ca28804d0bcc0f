/*
 * Tests the generic netlink client at three levels. The NetlinkFrame tests build requests, family
 * lookups and controller replies byte by byte and check the builders and parsers against them,
 * including bad lengths, foreign types and mismatched sequence numbers. The NetlinkLive tests
 * point the client through ZAV_STANDIN_PORT at a peer socket in this process. A thread there
 * answers the family lookup with id 0x21, then plays a script of replies, some from a second
 * impostor socket, and records each request it reads. NetlinkKernel talks to the kernel's own
 * controller.
 */
#include "tool/netlink_utl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/zt.h"

static uint32_t rd32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static uint16_t rd16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }

TEST(NetlinkFrame, RequestLayout)
{
    // A request is a 16-byte netlink header, a 4-byte generic header and a command block whose
    // last field is a pointer at offset 32. The payload therefore starts at 40 on 64-bit builds
    // and 36 on 32-bit ones.
    const bool w64 = sizeof(void *) == 8;
    const size_t payload_at = w64 ? 40 : 36;
    EXPECT_EQ(ZAV_NL_HDR_SIZE, payload_at);
    const struct {
        uint32_t len;
        size_t size;
    } sizes[] = {{0, w64 ? 56u : 52u}, {8, w64 ? 64u : 60u}, {1, w64 ? 60u : 56u},
                 {4, w64 ? 60u : 56u}, {5, w64 ? 64u : 60u}, {208, w64 ? 264u : 260u}};
    // Each size is payload_at plus the length rounded up to 4, plus a 16-byte zero tail. For
    // example, length 5 rounds to 8, giving 40 + 8 + 16 = 64 on a 64-bit build.
    for (const auto &s : sizes) {
        EXPECT_EQ(ZAV_NL_MSG_SIZE(s.len), s.size) << s.len;
        EXPECT_GE(s.size - payload_at - s.len, 16u) << "zero tail of at least 16 bytes";
    }

    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The buffer runs 8 bytes past the message, filled with 0xEE, to catch writes beyond it. Only
    // the message part is zeroed, as with m0 below.
    std::vector<uint8_t> msg(ZAV_NL_MSG_SIZE(8) + 8, 0xEE);
    memset(msg.data(), 0, ZAV_NL_MSG_SIZE(8));
    char reply_buf[4];
    // The expected bytes show where each argument lands: the family id as nlmsg_type, the sequence
    // at 8, the port at 12, and the command, payload length and reply size at 20, 24 and 28.
    _netlink_build_request(msg.data(), 0x1d, 0x01020304, 4242, 0x30004, payload, 8, reply_buf, 2176);
    std::vector<uint8_t> want(ZAV_NL_MSG_SIZE(8), 0);
    uint32_t w[] = {(uint32_t)ZAV_NL_MSG_SIZE(8)};
    memcpy(&want[0], w, 4);
    want[4] = 0x1d;              // nlmsg_type: the family id
    want[6] = 1;                 // NLM_F_REQUEST only
    uint32_t seq = 0x01020304;
    memcpy(&want[8], &seq, 4);   // nlmsg_seq: the request's own number
    uint32_t pid = 4242;
    memcpy(&want[12], &pid, 4);  // nlmsg_pid
    want[16] = 1;                // genl cmd 1, version 0
    uint32_t cmd = 0x30004, len = 8, rsize = 2176;
    memcpy(&want[20], &cmd, 4);
    memcpy(&want[24], &len, 4);
    memcpy(&want[28], &rsize, 4);
    void *rp = reply_buf;
    // The reply buffer's address is copied at the pointer's own width, 8 or 4 bytes, so it ends
    // exactly at payload_at.
    memcpy(&want[32], &rp, sizeof rp);
    memcpy(&want[payload_at], payload, 8);
    EXPECT_EQ(std::vector<uint8_t>(msg.begin(), msg.begin() + (long)want.size()), want);
    EXPECT_EQ(msg[want.size()], 0xEE) << "nothing written past the datagram";

    // No payload and no reply buffer: the address field is a zero pointer.
    std::vector<uint8_t> m0(ZAV_NL_MSG_SIZE(0), 0);
    // Every byte from offset 20 on stays zero: the command, both lengths, the null address and the
    // 16-byte tail.
    _netlink_build_request(m0.data(), 7, 9, 1, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(rd32(&m0[0]), w64 ? 56u : 52u);
    for (size_t i = 20; i < m0.size(); i++)
        EXPECT_EQ(m0[i], 0) << i;
}

// A datagram of netlink messages: type, sequence number, length (0: 16, or
// 20 with a value) and the 32-bit value behind the header.
struct nl_piece {
    uint16_t type;
    uint32_t seq;
    uint32_t len;
    int32_t value;
};

// Each piece takes its length rounded up to 4, with length, type and sequence at 0, 4 and 8. Only
// a length of 20 or more gets the value at 16, and the bytes after it stay zero.
static std::vector<uint8_t> datagram(const std::vector<nl_piece> &pieces)
{
    std::vector<uint8_t> d;
    for (const nl_piece &p : pieces) {
        size_t at = d.size();
        // A piece of length 0 would add no bytes, so every case gives an explicit length.
        d.resize(at + ((p.len + 3) & ~3u), 0);
        memcpy(&d[at], &p.len, 4);
        memcpy(&d[at + 4], &p.type, 2);
        memcpy(&d[at + 8], &p.seq, 4);
        if (p.len >= 20)
            memcpy(&d[at + 16], &p.value, 4);
    }
    return d;
}

TEST(NetlinkFrame, ReplyResult)
{
    const uint16_t fam = 0x1d;
    const uint32_t seq = 77;
    // found is 1 for the family's reply, 2 for an error message, 0 when only NLMSG_DONE matched,
    // and -1 when nothing answers. NLMSG_NOOP, NLMSG_DONE and other sequence numbers are passed
    // over. A foreign type or a reply too short for its result ends the search with -1, even when
    // a good reply follows it.
    const struct {
        const char *what;
        std::vector<nl_piece> pieces;
        int found;
        int32_t result;
    } cases[] = {
        {"the module's reply", {{fam, seq, 36, -1999}}, 1, -1999},
        {"NLMSG_DONE first", {{NLMSG_DONE, seq, 16, 0}, {fam, seq, 36, -1999}}, 1, -1999},
        {"NLMSG_NOOP and NLMSG_DONE first", {{NLMSG_NOOP, seq, 16, 0}, {NLMSG_DONE, seq, 20, 5}, {fam, seq, 36, 7}}, 1, 7},
        {"NLMSG_ERROR", {{NLMSG_ERROR, seq, 36, -2}}, 2, -2},
        // An error message answers with an error only; an acknowledgement or
        // a positive "error" carries no result.
        {"NLMSG_ERROR of 0", {{NLMSG_ERROR, seq, 36, 0}}, -1, 0},
        {"NLMSG_ERROR of +5", {{NLMSG_ERROR, seq, 36, 5}}, -1, 0},
        {"NLMSG_ERROR of 16 bytes", {{NLMSG_ERROR, seq, 16, 0}}, -1, 0},
        {"another request's reply first", {{fam, seq + 1, 36, 9}, {fam, seq, 36, 3}}, 1, 3},
        {"nothing but NLMSG_DONE", {{NLMSG_DONE, seq, 16, 0}}, 0, 0},
        {"another type", {{0x55, seq, 36, 0}}, -1, 0},
        {"another type before the reply", {{0x55, seq, 36, 0}, {fam, seq, 36, 4}}, -1, 0},
        // A reply whose length does not cover its result answers nothing.
        {"a reply of 16 bytes", {{fam, seq, 16, 0}}, -1, 0},
        {"a reply of 16 bytes before one of 20", {{fam, seq, 16, 0}, {fam, seq, 20, 12}}, -1, 0},
        {"a reply of 20 bytes", {{fam, seq, 20, 12}}, 1, 12},
    };
    // result starts at 12345 and is compared only when found is above 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d = datagram(c.pieces);
        int32_t result = 12345;
        EXPECT_EQ(_netlink_reply_result(d.data(), d.size(), fam, seq, &result), c.found);
        if (c.found > 0) {
            EXPECT_EQ(result, c.result);
        }
    }
    // A header claiming more than the datagram holds is its last message;
    // its result counts only where the datagram holds all of it.
    std::vector<uint8_t> d = datagram({{fam, seq, 36, 21}});
    // The 36-byte message claims 400 bytes. With 20 bytes received, the value at 16 to 19 is whole
    // and counts. With 18 bytes, two of its bytes are missing.
    uint32_t big = 400;
    memcpy(&d[0], &big, 4);
    int32_t result = 0;
    EXPECT_EQ(_netlink_reply_result(d.data(), 20, fam, seq, &result), 1);
    EXPECT_EQ(result, 21);
    EXPECT_EQ(_netlink_reply_result(d.data(), 18, fam, seq, &result), -1) << "half a result is none";
}

TEST(NetlinkFrame, FamilyLookup)
{
    // The buffer is 276 bytes: 20 of headers plus the largest attribute it can hold, 256 bytes,
    // which a 251-character name plus its terminator and the 4-byte attribute header fill exactly.
    uint8_t buf[276];
    memset(buf, 0xEE, sizeof buf);
    // Sequence 5 and port 99 land at offsets 8 and 12. The name attribute follows the 4-byte
    // generic header at offset 20.
    int n = _netlink_build_family_lookup(buf, 5, 99, "my_nl_gen");
    // 9 characters: nla_len 14, rounded to 16, so 36 bytes.
    ASSERT_EQ(n, 36);
    const uint8_t want[36] = {36, 0, 0, 0, 16, 0, 1, 0, 5, 0, 0, 0, 99, 0, 0, 0,
                              3, 1, 0, 0, 14, 0, 2, 0, 'm', 'y', '_', 'n', 'l', '_',
                              'g', 'e', 'n', 0, 0, 0};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(buf[36], 0xEE);
    // With 252 characters the attribute needs 257 bytes, rounded to 260, which no longer fits. The
    // builder refuses it with -1.
    EXPECT_EQ(_netlink_build_family_lookup(buf, 1, 1, std::string(251, 'a').c_str()), 20 + 256);
    EXPECT_EQ(_netlink_build_family_lookup(buf, 1, 1, std::string(252, 'a').c_str()), -1);
}

// A controller reply: header, generic header, then the given attributes.
static std::vector<uint8_t> ctrl_reply(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                                       uint16_t type = GENL_ID_CTRL)
{
    // The reply starts as a 16-byte header and a generic header with command CTRL_CMD_NEWFAMILY.
    // Each attribute gets a 4-byte length and type, low byte first, and is padded to 4. The total
    // length and the message type are written last, once the size is known.
    std::vector<uint8_t> m(20, 0);
    m[16] = CTRL_CMD_NEWFAMILY;
    for (auto &a : attrs) {
        uint16_t l = (uint16_t)(4 + a.second.size());
        m.push_back((uint8_t)l);
        m.push_back((uint8_t)(l >> 8));
        m.push_back((uint8_t)a.first);
        m.push_back((uint8_t)(a.first >> 8));
        m.insert(m.end(), a.second.begin(), a.second.end());
        while (m.size() % 4)
            m.push_back(0);
    }
    uint32_t len = (uint32_t)m.size();
    memcpy(&m[0], &len, 4);
    memcpy(&m[4], &type, 2);
    return m;
}

TEST(NetlinkFrame, FamilyReplyParse)
{
    const std::vector<uint8_t> name = {'m', 'y', '_', 'n', 'l', '_', 'g', 'e', 'n', 0};
    const std::vector<uint8_t> id = {0x1d, 0x00};
    std::vector<uint8_t> good = ctrl_reply({{CTRL_ATTR_FAMILY_NAME, name}, {CTRL_ATTR_FAMILY_ID, id}});
    EXPECT_EQ(_netlink_parse_family_reply(good.data(), (int)good.size()), 0x1d);

    // Only the order name, then id, is accepted. With the id first, or with no second attribute,
    // the reply is refused.
    std::vector<uint8_t> first = ctrl_reply({{CTRL_ATTR_FAMILY_ID, id}, {CTRL_ATTR_FAMILY_NAME, name}});
    std::vector<uint8_t> only_name = ctrl_reply({{CTRL_ATTR_FAMILY_NAME, name}});
    // Each variant below corrupts one field of the good reply or cuts it short, and every one must
    // give -1.
    std::vector<uint8_t> err = good;
    err[4] = NLMSG_ERROR;
    std::vector<uint8_t> zero_attr = good;
    zero_attr[20] = 0;  // first nla_len 0 would loop on itself
    zero_attr[21] = 0;
    std::vector<uint8_t> huge_attr = good;
    // An nla_len of 0xFFF0 runs far past the message.
    huge_attr[20] = 0xF0;
    huge_attr[21] = 0xFF;
    std::vector<uint8_t> long_hdr = good;
    // The header claims 4 bytes more than were received.
    long_hdr[0] = (uint8_t)(good.size() + 4);
    std::vector<uint8_t> short_hdr = good;
    // 15 is less than the 16-byte netlink header itself.
    short_hdr[0] = 15;
    short_hdr[1] = short_hdr[2] = short_hdr[3] = 0;
    const struct {
        const char *what;
        const std::vector<uint8_t> *m;
        int n;
    } bad[] = {
        {"family id first", &first, (int)first.size()},
        {"no second attribute", &only_name, (int)only_name.size()},
        {"NLMSG_ERROR", &err, (int)err.size()},
        {"first nla_len 0", &zero_attr, (int)zero_attr.size()},
        {"first nla_len past the end", &huge_attr, (int)huge_attr.size()},
        {"header longer than received", &long_hdr, (int)long_hdr.size()},
        {"header length 15", &short_hdr, (int)short_hdr.size()},
        {"value cut off", &good, (int)good.size() - 2},
        {"23 bytes", &good, 23},
        {"nothing", &good, 0},
    };
    for (const auto &b : bad)
        EXPECT_EQ(_netlink_parse_family_reply(b.m->data(), b.n), -1) << b.what;
}

// A peer inside the test: answers the family lookup, then plays a script of
// replies to each request, some from an impostor socket.
struct test_peer {
    int fd = -1, impostor = -1;
    uint32_t port = 0;
    std::thread th;
    std::vector<std::vector<uint8_t>> requests;
};

static uint32_t bind_high(int fd)
{
    // Ports start from a number that depends on the process id and step by 7919 until a bind
    // succeeds, so separate test processes usually begin at different ports.
    for (uint32_t port = 3000000 + (uint32_t)getpid() % 100000;; port += 7919) {
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_pid = port;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0)
            return port;
    }
}

// A step reads the next request, unless it comes from the impostor or answers
// the same request again, then sends its bytes carrying the request's
// sequence number moved by seq_offset.
struct peer_step {
    bool from_impostor;
    std::vector<uint8_t> bytes;  // empty: no answer
    int seq_offset = 0;
    bool same_request = false;
};

static uint32_t seq_of(const uint8_t *m) { return rd32(m + 8); }

static void peer_serve(test_peer *p, std::vector<peer_step> script)
{
    uint8_t buf[65536];
    sockaddr_nl from{};
    socklen_t fl = sizeof from;
    // The first datagram is the client's family lookup. The reply carries its sequence number and
    // family id 0x21, which the client then uses as the type of its requests.
    ssize_t n = recvfrom(p->fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
    if (n <= 0)
        return;
    std::vector<uint8_t> r = ctrl_reply({{CTRL_ATTR_FAMILY_NAME, {'x', 0}}, {CTRL_ATTR_FAMILY_ID, {0x21, 0}}});
    uint32_t seq = seq_of(buf);
    memcpy(&r[8], &seq, 4);
    sendto(p->fd, r.data(), r.size(), 0, (sockaddr *)&from, sizeof from);
    for (auto &step : script) {
        // An impostor step, or one marked same_request, reuses the last request's sequence and
        // sender without reading. This lets several replies answer one request.
        if (!step.from_impostor && !step.same_request) {
            fl = sizeof from;
            n = recvfrom(p->fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n <= 0)
                return;
            p->requests.emplace_back(buf, buf + n);
            seq = seq_of(buf);
        }
        uint32_t s = seq + (uint32_t)step.seq_offset;
        // A message under 12 bytes has no room for a sequence number, so it is sent as it is.
        if (step.bytes.size() >= 12)
            memcpy(&step.bytes[8], &s, 4);
        // A step with no bytes has still read its request above, which lets a script stay silent
        // on it.
        if (!step.bytes.empty())
            sendto(step.from_impostor ? p->impostor : p->fd, step.bytes.data(), step.bytes.size(), 0,
                   (sockaddr *)&from, sizeof from);
    }
}

// The module's reply: a message of the family's type (0x21 here) with the
// result behind its header.
static std::vector<uint8_t> reply_bytes(size_t n, int32_t result)
{
    // Below 20 bytes no result is written, which gives a reply too short to carry one.
    std::vector<uint8_t> r(n, 0);
    const uint32_t len = (uint32_t)n;
    const uint16_t type = 0x21;
    memcpy(&r[0], &len, 4);
    memcpy(&r[4], &type, 2);
    if (n >= 20)
        memcpy(&r[16], &result, 4);
    return r;
}

class NetlinkLive : public ::testing::Test {
protected:
    test_peer peer;
    void SetUp() override
    {
        ZT_NEED_NETLINK();
        peer.fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
        peer.impostor = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
        ASSERT_GE(peer.fd, 0);
        peer.port = bind_high(peer.fd);
        bind_high(peer.impostor);
        // Each peer answers a family lookup first, at a port an earlier
        // peer of this process may have had.
        NetLink_ForgetFamily();
        // The port reaches the client through ZAV_STANDIN_PORT. TearDown and the kernel test unset
        // it.
        setenv("ZAV_STANDIN_PORT", std::to_string(peer.port).c_str(), 1);
    }
    void TearDown() override
    {
        // The thread uses peer's sockets and request list, so it is joined before the sockets
        // close.
        if (peer.th.joinable())
            peer.th.join();
        if (peer.fd >= 0)
            close(peer.fd);
        if (peer.impostor >= 0)
            close(peer.impostor);
        unsetenv("ZAV_STANDIN_PORT");
    }
    void serve(std::vector<peer_step> script) { peer.th = std::thread(peer_serve, &peer, script); }
};

static int request_cb_result;
// Sends command with an 8-byte payload, then command + 1 with none. The first result goes to
// request_cb_result and the second is returned, so a test sees both.
static int two_requests(netlink_handle *h, uint32_t command, void *data, uint32_t len)
{
    char payload[8] = "abcdefg";
    int a = NetLink_Request(h, command, payload, 8, nullptr, 0);
    int b = NetLink_Request(h, command + 1, nullptr, 0, nullptr, 0);
    request_cb_result = a;
    return b;
}

static int one_request(netlink_handle *h, uint32_t command, void *data, uint32_t len)
{
    return NetLink_Request(h, command, data, (int)len, nullptr, 0);
}

TEST_F(NetlinkLive, RepliesAndSenders)
{
#ifndef ZAV_TEST_HOOKS
    GTEST_SKIP() << "this build has no test hooks";
#endif
    // The impostor's reply is dropped; the peer's own 36-byte reply counts.
    // The second request gets a 16-byte reply, which carries no result.
    serve({{true, reply_bytes(36, 666)}, {false, reply_bytes(36, 5)}, {false, reply_bytes(16, 9)}});
    // The impostor's 666 arrives first and is ignored. The peer then answers the first request
    // with 5 and the second with a 16-byte reply. two_requests therefore stores 5 and returns -16.
    EXPECT_EQ(NetLink_Call(two_requests, 0x30004, nullptr, 0), -16);
    EXPECT_EQ(request_cb_result, 5);
    peer.th.join();
    ASSERT_EQ(peer.requests.size(), 2u);
    EXPECT_EQ(rd32(&peer.requests[0][20]), 0x30004u);
    // Bytes 4 and 5 are nlmsg_type, which the client took from the peer's lookup reply.
    EXPECT_EQ(rd16(&peer.requests[0][4]), 0x21) << "the resolved family id";
    EXPECT_EQ(memcmp(&peer.requests[0][ZAV_NL_HDR_SIZE], "abcdefg", 8), 0);
    EXPECT_EQ(rd32(&peer.requests[1][20]), 0x30005u);
    // A request without payload has the smallest size, ZAV_NL_MSG_SIZE(0).
    EXPECT_EQ(peer.requests[1].size(), ZAV_NL_MSG_SIZE(0));
}

TEST_F(NetlinkLive, ShortReplyAndRefusedLengths)
{
#ifndef ZAV_TEST_HOOKS
    GTEST_SKIP() << "this build has no test hooks";
#endif
    serve({{false, reply_bytes(20, -1997)}});
    netlink_handle h;
    NetLink_HandleInit(&h);
    ASSERT_EQ(NetLink_Open(&h, ZAV_NL_FAMILY), 0);
    EXPECT_EQ(h.family_id, 0x21);
    // A negative length and one past ZAV_NL_MAX_PAYLOAD give -16. The peer has a single reply and
    // it answers the third request with -1997, which shows these two were not sent.
    EXPECT_EQ(NetLink_Request(&h, 3, nullptr, -1, nullptr, 0), -16);
    EXPECT_EQ(NetLink_Request(&h, 3, "x", ZAV_NL_MAX_PAYLOAD + 1, nullptr, 0), -16);
    EXPECT_EQ(NetLink_Request(&h, 3, nullptr, 0, nullptr, 0), -1997);
    NetLink_Close(&h);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(h.family_id, 0x21) << "closing keeps the family id";
    NetLink_Close(&h);
}

TEST_F(NetlinkLive, StaleRepliesDropped)
{
#ifndef ZAV_TEST_HOOKS
    GTEST_SKIP() << "this build has no test hooks";
#endif
    // Replies numbered for an earlier or a later request do not answer this
    // one; each request carries a number of its own.
    serve({{false, reply_bytes(36, -1999), -1},
           {false, reply_bytes(36, -1998), 1, true},
           {false, reply_bytes(36, 5), 0, true},
           {false, reply_bytes(36, 9)}});
    // Trace: the first request's replies numbered one below and one above it are dropped, and the
    // third reply, carrying its own number, gives 5. The second request then gets 9.
    EXPECT_EQ(NetLink_Call(two_requests, 0x30004, nullptr, 0), 9);
    EXPECT_EQ(request_cb_result, 5);
    peer.th.join();
    ASSERT_EQ(peer.requests.size(), 2u);
    // Sequence numbers are nonzero and differ between the two requests.
    EXPECT_NE(seq_of(peer.requests[0].data()), 0u);
    EXPECT_NE(seq_of(peer.requests[0].data()), seq_of(peer.requests[1].data()));
}

TEST_F(NetlinkLive, SilenceTimesOut)
{
#ifndef ZAV_TEST_HOOKS
    GTEST_SKIP() << "this build has no test hooks";
#endif
    // Only an impostor answers: the client waits out its 5 seconds.
    serve({{false, {}}, {true, reply_bytes(36, 1)}});
    // The peer reads the request and stays silent, and the impostor's reply does not count. The
    // bounds of 4.5 and 12 seconds leave room for scheduling around the 5-second wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(NetLink_Call(one_request, 0, nullptr, 0), -16);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 4.5);
    EXPECT_LT(s, 12.0);
}

TEST(NetlinkKernel, MissingFamily)
{
    ZT_NEED_NETLINK();
    unsetenv("ZAV_STANDIN_PORT");
    zt_capture_begin();
    int r = NetLink_CallFamily("zav_no_such_family", two_requests, 0, nullptr, 0);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(r, -5);
    EXPECT_EQ(c.out.rfind("\e[31m[netlink_utl:", 0), 0u) << c.out;
    EXPECT_NE(c.out.find("] Error: netlink init error\e[0m\r\n"), std::string::npos);

    // The controller itself resolves.
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    ASSERT_GE(fd, 0);
    // The controller family nlctrl has the fixed id 16, GENL_ID_CTRL.
    EXPECT_EQ(_netlink_get_family_id(fd, "nlctrl"), 16);
    close(fd);
}
