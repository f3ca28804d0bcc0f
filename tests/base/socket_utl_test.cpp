#include "base/socket_utl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errcode_utl.h"
#include "base/ip_utl.h"

namespace {

const uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1 in host order

// The descriptors a test opened, closed at its end.
struct fd_list {
    std::vector<int> fds;
    int add(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    ~fd_list()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The lowest free descriptor number: a composite operation that failed must
// leave it where it was.
int lowest_free_fd(void)
{
    int fd = dup(0);
    close(fd);
    return fd;
}

// The name of the function whose body holds the given line of the module's
// source (the last line above it that starts a definition at column 0).
std::string function_at_line(uint32_t line)
{
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/base/socket_utl.cpp");
    std::string text, name;
    for (uint32_t n = 1; n <= line && std::getline(in, text); n++) {
        size_t paren = text.find('(');
        if (text.empty() || text[0] == ' ' || text[0] == '/' || text[0] == '{' ||
            text[0] == '}' || text[0] == '#' || paren == std::string::npos)
            continue;
        size_t start = text.rfind(' ', paren);
        start = start == std::string::npos ? 0 : start + 1;
        while (start < paren && text[start] == '*')
            start++;
        name = text.substr(start, paren - start);
    }
    return name;
}

// Checks that the last-error record holds a failure reported by func.
#define EXPECT_RECORDED_BY(func)                                          \
    do {                                                                  \
        EXPECT_EQ(ErrCode_GetCode(), -1);                                 \
        EXPECT_STREQ(ErrCode_GetFileName(), "socket_utl");                \
        EXPECT_EQ(function_at_line(ErrCode_GetLine()), std::string(func)); \
    } while (0)

// A TCP listener on 127.0.0.1 at a port the system picks.
int tcp_listener(fd_list *fds, uint16_t *port)
{
    int ls = fds->add(_Socket_TcpServer(htonl(LOOPBACK), 0));
    *port = ls >= 0 ? Socket_GetLocalPort(ls) : 0;
    return ls;
}

// A connected TCP pair over loopback: *client and *server.
bool tcp_pair(fd_list *fds, int *client, int *server)
{
    uint16_t port;
    int ls = tcp_listener(fds, &port);
    if (ls < 0)
        return false;
    *client = fds->add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    if (*client < 0 || Socket_Connect(*client, LOOPBACK, port) != 0)
        return false;
    *server = fds->add(Socket_Accept(ls, NULL, NULL));
    return *server >= 0;
}

// A port that nothing listens on just now.
uint16_t free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, (sockaddr *)&sa, sizeof sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

TEST(SocketErr, MapsErrno)
{
    const struct {
        int err;
        int want;
    } cases[] = {{EINTR, -11}, {EINPROGRESS, -11}, {EAGAIN, -11}, {EPIPE, -32},
                 {ECONNREFUSED, -ECONNREFUSED}, {EBADF, -9}, {0, 0}};
    for (const auto &c : cases) {
        errno = c.err;
        EXPECT_EQ(_Socket_ErrCode(), c.want) << c.err;
    }
}

TEST(SocketTcp, ByteOrderOfBindAndConnect)
{
    fd_list fds;
    int ls = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(ls, 0);
    // Bind takes the address as it lies in memory: 7F 00 00 01.
    const uint8_t bytes[4] = {0x7F, 0x00, 0x00, 0x01};
    uint32_t net;
    memcpy(&net, bytes, 4);
    ASSERT_EQ(Socket_Listen(ls, net, 0, 5), 0);

    uint32_t addr = 0;
    uint16_t port_net = 0, port = 0;
    EXPECT_EQ(Socket_GetLocalAddrNet(ls, &addr, &port_net), 0);
    EXPECT_EQ(memcmp(&addr, bytes, 4), 0);
    EXPECT_EQ(Socket_GetLocalAddr(ls, &addr, &port), 0);
    EXPECT_EQ(addr, LOOPBACK);
    EXPECT_EQ(port, ntohs(port_net));
    EXPECT_NE(port, 0);
    EXPECT_EQ(Socket_GetLocalPort(ls), port);
    EXPECT_EQ(Socket_GetFamily(ls), AF_INET);

    // Connect takes host order.
    int c = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(Socket_Connect(c, LOOPBACK, port), 0);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int s = fds.add(Socket_Accept(ls, (sockaddr *)&peer, &plen));
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, net);

    uint32_t paddr = 0;
    uint16_t pport = 0;
    Socket_GetPeerAddr(c, &paddr, &pport);
    EXPECT_EQ(paddr, LOOPBACK);
    EXPECT_EQ(pport, port);
    Socket_GetPeerAddrNet(s, &paddr, &pport);
    EXPECT_EQ(paddr, net);
    EXPECT_EQ(pport, peer.sin_port);
    uint16_t cport = 0;
    Socket_GetLocalAddr(c, NULL, &cport);
    EXPECT_EQ(htons(cport), peer.sin_port);
}

TEST(SocketTcp, QueriesOfNoSocketGiveZeros)
{
    uint32_t addr = 5;
    uint16_t port = 5;
    EXPECT_EQ(Socket_GetLocalAddr(-1, &addr, &port), 0);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(port, 0);
    addr = port = 5;
    EXPECT_EQ(Socket_GetPeerAddrNet(-1, &addr, &port), 0);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(Socket_GetLocalPort(-1), 0);
    EXPECT_EQ(Socket_GetFamily(-1), 0);
    EXPECT_EQ(Socket_GetLocalAddrNet(-1, NULL, NULL), 0);

    // An unconnected socket has no peer.
    fd_list fds;
    int fd = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    addr = port = 5;
    Socket_GetPeerAddr(fd, &addr, &port);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(port, 0);
}

TEST(SocketTcp, SendReadAndPeerClose)
{
    fd_list fds;
    int c, s;
    ASSERT_TRUE(tcp_pair(&fds, &c, &s));

    EXPECT_EQ(Socket_Send(c, "hello", 5, 0), 5);
    EXPECT_EQ(Socket_SendString(c, " world", 0), 6);
    EXPECT_EQ(Socket_Send(c, "x", 0, 0), 0);  // zero length: nothing, no failure
    EXPECT_EQ(Socket_Write(c, "!", 1, 0), 1);
    char buf[64];
    std::string got;
    while (got.size() < 12) {
        ASSERT_TRUE(wait_readable(s));
        int n = Socket_Recv(s, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, "hello world!");

    // Nothing waiting on a non-blocking socket: 0 from Read, -11 from Recv.
    Socket_SetNonBlock(s, 1);
    EXPECT_EQ(Socket_Recv(s, buf, sizeof buf, 0), -11);
    EXPECT_EQ(Socket_Read(s, buf, sizeof buf, 0), 0);
    int count = 7;
    EXPECT_EQ(Socket_ReadLen(s, buf, sizeof buf, &count, 0), 0);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(Socket_Send(c, "abc", 3, 0), 3);
    ASSERT_TRUE(wait_readable(s));
    EXPECT_EQ(Socket_ReadLen(s, buf, sizeof buf, &count, 0), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);

    // The peer shuts down: Recv 0, Read -31, ReadLen -31 with count 0.
    shutdown(c, SHUT_WR);
    ASSERT_TRUE(wait_readable(s));
    EXPECT_EQ(Socket_Recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(Socket_Read(s, buf, sizeof buf, 0), -31);
    count = 9;
    EXPECT_EQ(Socket_ReadLen(s, buf, sizeof buf, &count, 0), -31);
    EXPECT_EQ(count, 0);

    // Errors other than would-block pass through unchanged.
    EXPECT_EQ(Socket_Read(-1, buf, sizeof buf, 0), -EBADF);
    EXPECT_EQ(Socket_Send(-1, "a", 1, 0), -EBADF);
    EXPECT_EQ(Socket_Write(-1, "a", 1, 0), -EBADF);
    EXPECT_EQ(Socket_SendString(c, NULL, 0), -EINVAL);
}

TEST(SocketTcp, SendToVanishedPeerFailsWithoutSignal)
{
    fd_list fds;
    int sv[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, sv), 0);
    fds.add(sv[0]);
    close(sv[1]);
    // Without protection this would raise SIGPIPE and end the test process.
    EXPECT_EQ(Socket_Send(sv[0], "a", 1, 0), -EPIPE);
    EXPECT_EQ(Socket_SendString(sv[0], "abc", 0), -EPIPE);
    EXPECT_EQ(Socket_WriteUntilFinish(sv[0], "abc", 3, 0), -1);
    EXPECT_RECORDED_BY("Socket_WriteUntilFinish");
}

TEST(SocketTcp, WriteUntilFinish)
{
    fd_list fds;
    int c, s;
    ASSERT_TRUE(tcp_pair(&fds, &c, &s));

    // Length 0 makes no call at all: even no socket succeeds.
    EXPECT_EQ(Socket_WriteUntilFinish(-1, NULL, 0, 0), 0);

    // Far more than one send takes in: every byte arrives, in order.
    std::vector<uint8_t> data(2u << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + (i >> 12));
    Socket_SetSendBufSize(c, 65536);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int n = Socket_Recv(s, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    int r = Socket_WriteUntilFinish(c, data.data(), (uint32_t)data.size(), 0);
    shutdown(c, SHUT_WR);
    reader.join();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(SocketTcp, FullNonBlockingSocket)
{
    fd_list fds;
    int sv[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    Socket_SetNonBlock(sv[0], 1);
    std::vector<uint8_t> data(16u << 20, 0x5A);
    ErrCode_Clear();
    EXPECT_EQ(Socket_WriteUntilFinish(sv[0], data.data(), (uint32_t)data.size(), 0), -1);
    EXPECT_RECORDED_BY("Socket_WriteUntilFinish");
    // The socket stays full: Send says would-block, Write says nothing sent.
    EXPECT_EQ(Socket_Send(sv[0], data.data(), 65536, 0), -11);
    EXPECT_EQ(Socket_Write(sv[0], data.data(), 65536, 0), 0);
}

TEST(SocketTcp, ConnectWithoutAddressOrPortDoesNothing)
{
    fd_list fds;
    uint16_t port;
    int ls = tcp_listener(&fds, &port);
    ASSERT_GE(ls, 0);
    const struct {
        uint32_t addr;
        uint16_t port;
    } cases[] = {{0, port}, {LOOPBACK, 0}, {0, 0}};
    for (const auto &k : cases) {
        int c = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(Socket_Connect(c, k.addr, k.port), 0);
        EXPECT_EQ(Socket_ConnectNb(c, k.addr, k.port), 0);
        sockaddr_in sa;
        socklen_t len = sizeof sa;
        EXPECT_EQ(getpeername(c, (sockaddr *)&sa, &len), -1) << "connected";
        EXPECT_EQ(Socket_GetLocalPort(c), 0);
    }
    // Nothing reached the listener.
    Socket_SetNonBlock(ls, 1);
    EXPECT_EQ(Socket_Accept(ls, NULL, NULL), -11);
}

TEST(SocketTcp, ConnectFailuresAndNonBlocking)
{
    fd_list fds;
    // A port with no listener: refused.
    int c = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(Socket_Connect(c, LOOPBACK, free_port(SOCK_STREAM)), -ECONNREFUSED);
    EXPECT_EQ(Socket_Connect(-1, LOOPBACK, 80), -EBADF);

    // A non-blocking connect: 0 while in progress, then established.
    uint16_t port;
    int ls = tcp_listener(&fds, &port);
    ASSERT_GE(ls, 0);
    int nb = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    Socket_SetNonBlock(nb, 1);
    EXPECT_EQ(Socket_ConnectNb(nb, LOOPBACK, port), 0);
    pollfd p{nb, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(nb, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
    int s = fds.add(Socket_Accept(ls, NULL, NULL));
    ASSERT_GE(s, 0);
    EXPECT_EQ(Socket_Send(nb, "q", 1, 0), 1);
    ASSERT_TRUE(wait_readable(s));
    char ch = 0;
    EXPECT_EQ(Socket_Read(s, &ch, 1, 0), 1);
    EXPECT_EQ(ch, 'q');

}

TEST(SocketTcp, AcceptFailures)
{
    fd_list fds;
    int fd = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(Socket_Accept(fd, NULL, NULL), -EINVAL);  // not listening
    EXPECT_EQ(Socket_Accept(-1, NULL, NULL), -EBADF);
    uint16_t port;
    int ls = tcp_listener(&fds, &port);
    Socket_SetNonBlock(ls, 1);
    EXPECT_EQ(Socket_Accept(ls, NULL, NULL), -11);  // nothing pending
}

TEST(SocketTcp, ServerAndListenFailuresLeaveNoDescriptor)
{
    fd_list fds;
    uint16_t port;
    int ls = tcp_listener(&fds, &port);
    ASSERT_GE(ls, 0);
    int before = lowest_free_fd();

    // The port is taken: the bind fails inside Socket_Listen.
    ErrCode_Clear();
    EXPECT_EQ(_Socket_TcpServer(htonl(LOOPBACK), htons(port)), -1);
    EXPECT_RECORDED_BY("Socket_Listen");
    EXPECT_EQ(lowest_free_fd(), before);

    int fd = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    ErrCode_Clear();
    EXPECT_EQ(Socket_Bind(fd, htonl(LOOPBACK), htons(port)), -1);
    EXPECT_RECORDED_BY("Socket_Bind");

    // listen itself fails on a datagram socket.
    int u = fds.add(Socket_Create(AF_INET, SOCK_DGRAM, 0));
    ErrCode_Clear();
    EXPECT_EQ(Socket_Listen(u, htonl(LOOPBACK), 0, 5), -1);
    EXPECT_RECORDED_BY("Socket_Listen");
    EXPECT_GT(Socket_GetLocalPort(u), 0);  // the bind before it went through
    // Two failures in one function are told apart by their lines.
    uint32_t listen_line = ErrCode_GetLine();
    EXPECT_EQ(Socket_Listen(fd, htonl(LOOPBACK), htons(port), 5), -1);
    EXPECT_NE(ErrCode_GetLine(), listen_line);

    // The server's reuse of addresses: a fresh listener on a port whose last
    // connection is in TIME_WAIT still binds.
    int c, s;
    fd_list pair;
    ASSERT_TRUE(tcp_pair(&pair, &c, &s));
    uint16_t sport = Socket_GetLocalPort(s);
    // The server side closes first and so keeps the port in TIME_WAIT.
    close(s);
    close(c);
    close(pair.fds[0]);
    pair.fds.clear();
    int plain = fds.add(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(LOOPBACK);
    sa.sin_port = htons(sport);
    EXPECT_EQ(bind(plain, (sockaddr *)&sa, sizeof sa), -1) << "port not in TIME_WAIT";
    int again = fds.add(_Socket_TcpServer(htonl(LOOPBACK), htons(sport)));
    EXPECT_GE(again, 0);
}

TEST(SocketUdp, ServerBinding)
{
    fd_list fds;
    // No address and no port: unbound.
    int u = fds.add(_Socket_UdpServer(0, 0));
    ASSERT_GE(u, 0);
    EXPECT_EQ(Socket_GetLocalPort(u), 0);

    // Only a port: bound to it on address 0.
    uint16_t port = free_port(SOCK_DGRAM);
    int v = fds.add(_Socket_UdpServer(0, htons(port)));
    ASSERT_GE(v, 0);
    uint32_t addr = 1;
    uint16_t got = 0;
    Socket_GetLocalAddr(v, &addr, &got);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(got, port);

    // The port is taken: -1, recorded by the bind, and no descriptor left.
    int before = lowest_free_fd();
    ErrCode_Clear();
    EXPECT_EQ(_Socket_UdpServer(0, htons(port)), -1);
    EXPECT_RECORDED_BY("Socket_Bind");
    EXPECT_EQ(lowest_free_fd(), before);
}

TEST(SocketUdp, ClientSendToAndReceive)
{
    fd_list fds;
    int srv = fds.add(_Socket_UdpServer(htonl(LOOPBACK), 0));
    ASSERT_GE(srv, 0);
    uint16_t port = Socket_GetLocalPort(srv);

    // A client without address or port is created but not connected.
    int loose = fds.add(_Socket_UdpClient(0, port));
    ASSERT_GE(loose, 0);
    uint32_t paddr = 1;
    Socket_GetPeerAddr(loose, &paddr, NULL);
    EXPECT_EQ(paddr, 0u);

    int cl = fds.add(_Socket_UdpClient(LOOPBACK, port));
    ASSERT_GE(cl, 0);
    Socket_GetPeerAddr(cl, &paddr, NULL);
    EXPECT_EQ(paddr, LOOPBACK);
    EXPECT_EQ(Socket_Send(cl, "ping", 4, 0), 4);

    char buf[32];
    uint32_t from = 0;
    uint16_t from_port = 0;
    ASSERT_TRUE(wait_readable(srv));
    EXPECT_EQ(Socket_RecvFrom(srv, buf, sizeof buf, &from, &from_port), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(from, htonl(LOOPBACK));
    EXPECT_EQ(ntohs(from_port), Socket_GetLocalPort(cl));

    // The reply goes back with network-order address and port.
    EXPECT_EQ(Socket_SendTo(srv, "pong", 4, from, from_port), 0);
    ASSERT_TRUE(wait_readable(cl));
    EXPECT_EQ(Socket_RecvFrom(cl, buf, sizeof buf, NULL, NULL), 4);
    EXPECT_EQ(memcmp(buf, "pong", 4), 0);

    // Nothing waiting: the plain -1; the pointers stay untouched.
    Socket_SetNonBlock(srv, 1);
    from = 77;
    EXPECT_EQ(Socket_RecvFrom(srv, buf, sizeof buf, &from, &from_port), -1);
    EXPECT_EQ(from, 77u);

    ErrCode_Clear();
    EXPECT_EQ(Socket_SendTo(-1, "x", 1, from, from_port), -1);
    EXPECT_RECORDED_BY("Socket_SendTo");

    // A client that cannot connect returns the connect's result, leaves
    // nothing. The broadcast address is refused, but how depends on the
    // routes: -EACCES with a route out, -ENETUNREACH in a network namespace
    // with only loopback. A plain connect tells which.
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(plain, 0);
    sockaddr_in bc = {};
    bc.sin_family = AF_INET;
    bc.sin_port = htons(9);
    bc.sin_addr.s_addr = 0xFFFFFFFF;
    int refused = connect(plain, (const sockaddr *)&bc, sizeof bc) == 0 ? 0 : -errno;
    close(plain);
    ASSERT_LT(refused, 0) << "a plain connect to the broadcast address was let through";
    int before = lowest_free_fd();
    EXPECT_EQ(_Socket_UdpClient(0xFFFFFFFF, 9), refused) << strerror(-refused);
    EXPECT_EQ(lowest_free_fd(), before);
}

TEST(SocketUdp, DestinationAddressFromPktInfo)
{
    fd_list fds;
    // Bound to every address, so the destination tells which one was used.
    uint16_t port = free_port(SOCK_DGRAM);
    int srv = fds.add(_Socket_UdpServer(0, htons(port)));
    ASSERT_GE(srv, 0);
    int cl = fds.add(_Socket_UdpServer(htonl(LOOPBACK), 0));
    ASSERT_GE(cl, 0);
    uint16_t cport = Socket_GetLocalPort(cl);

    char buf[32];
    uint32_t from = 0, dst = 0xDEADBEEF;
    uint16_t from_port = 0;

    // Without IP_PKTINFO the destination is left as it was.
    ASSERT_EQ(Socket_SendTo(cl, "one", 3, htonl(0x7F000005), htons(port)), 0);
    ASSERT_TRUE(wait_readable(srv));
    EXPECT_EQ(Socket_RecvFromTo(srv, buf, sizeof buf, &from, &from_port, &dst), 3);
    EXPECT_EQ(from, htonl(LOOPBACK));
    EXPECT_EQ(from_port, htons(cport));
    EXPECT_EQ(dst, 0xDEADBEEFu);

    if (Socket_SetPktInfo(srv, 1) != 0)
        GTEST_SKIP() << "IP_PKTINFO refused here: " << strerror(errno);
    ASSERT_EQ(Socket_SendTo(cl, "two!", 4, htonl(0x7F000005), htons(port)), 0);
    ASSERT_TRUE(wait_readable(srv));
    from = 0;
    EXPECT_EQ(Socket_RecvFromTo(srv, buf, sizeof buf, &from, &from_port, &dst), 4);
    EXPECT_EQ(memcmp(buf, "two!", 4), 0);
    EXPECT_EQ(from, htonl(LOOPBACK));
    EXPECT_EQ(dst, htonl(0x7F000005));

    // A failed receive writes nothing.
    Socket_SetNonBlock(srv, 1);
    from = 1;
    dst = 2;
    EXPECT_EQ(Socket_RecvFromTo(srv, buf, sizeof buf, &from, &from_port, &dst), -1);
    EXPECT_EQ(from, 1u);
    EXPECT_EQ(dst, 2u);
    EXPECT_EQ(Socket_SetPktInfo(-1, 1), -1);
}

TEST(SocketPair, StreamAndDatagram)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        fd_list fds;
        int sv[2] = {-1, -1};
        ASSERT_EQ(_Socket_Pair(type, sv), 0);
        fds.add(sv[0]);
        fds.add(sv[1]);
        EXPECT_EQ(Socket_GetFamily(sv[0]), AF_UNIX);
        EXPECT_EQ(Socket_Write(sv[0], "pair", 4, 0), 4);
        char buf[8];
        EXPECT_EQ(Socket_Read(sv[1], buf, sizeof buf, 0), 4);
        EXPECT_EQ(memcmp(buf, "pair", 4), 0);
        // A duplicate talks for the same socket; a closed one is gone.
        int d = fds.add(Socket_Dup(sv[1]));
        ASSERT_GE(d, 0);
        EXPECT_EQ(Socket_Send(d, "dup", 3, 0), 3);
        EXPECT_EQ(Socket_Recv(sv[0], buf, sizeof buf, 0), 3);
        EXPECT_EQ(Socket_GetFd(d), d);
    }
    int sv[2];
    ErrCode_Clear();
    EXPECT_EQ(_Socket_Pair(12345, sv), -1);
    EXPECT_RECORDED_BY("_Socket_Pair");
    EXPECT_EQ(_Socket_Pair(SOCK_STREAM, NULL), -1);
    EXPECT_EQ(Socket_Dup(-1), -1);
    EXPECT_EQ(Socket_Close(-1), 0);
    EXPECT_EQ(Socket_Close(-5), 0);
    EXPECT_EQ(Socket_Create(12345, SOCK_STREAM, 0), -1);

    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Socket_Close(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "still open";
}

TEST(SocketOpt, OptionsReachTheSocket)
{
    fd_list fds;
    int fd = fds.add(Socket_Create(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(fd, 0);
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd, level, name, &v, &len);
        return v;
    };
    // Only the low byte of the flag counts.
    const struct {
        uint8_t flag;
        int want;
    } flags[] = {{1, 1}, {0, 0}, {0x80, 1}, {(uint8_t)0x100, 0}};
    for (const auto &f : flags) {
        EXPECT_EQ(Socket_SetNoDelay(fd, f.flag), 0);
        EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY) != 0, f.want != 0) << (int)f.flag;
        EXPECT_EQ(Socket_SetNonBlock(fd, f.flag), 0);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, f.want != 0) << (int)f.flag;
    }
    EXPECT_EQ(Socket_SetReuseAddr(fd, 1), 0);
    EXPECT_NE(get(SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(Socket_SetReuseAddr(fd, 0), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(Socket_SetReusePort(fd, 1), 0);
    EXPECT_NE(get(SOL_SOCKET, SO_REUSEPORT), 0);

    EXPECT_EQ(Socket_SetLinger(fd, 1, 7), 0);
    linger l{};
    socklen_t len = sizeof l;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);

    // The kernel doubles what it is given for its bookkeeping.
    EXPECT_EQ(Socket_SetRecvBufSize(fd, 8192), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_RCVBUF), 16384);
    EXPECT_EQ(Socket_SetSendBufSize(fd, 8192), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_SNDBUF), 16384);
    int v = 1;
    EXPECT_EQ(Socket_SetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);

    // Failures.
    EXPECT_EQ(Socket_SetSockOpt(-1, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), -1);
    EXPECT_EQ(Socket_SetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, 1), -1);  // short value
    EXPECT_EQ(Socket_SetNoDelay(-1, 1), -1);
    EXPECT_EQ(Socket_SetReuseAddr(-1, 1), -1);
    EXPECT_EQ(Socket_SetReusePort(-1, 1), -1);
    EXPECT_EQ(Socket_SetLinger(-1, 1, 1), -1);
    EXPECT_EQ(Socket_SetNonBlock(-1, 1), 0);
    ErrCode_Clear();
    EXPECT_EQ(Socket_SetRecvBufSize(-1, 8192), -1);
    EXPECT_RECORDED_BY("Socket_SetRecvBufSize");
    ErrCode_Clear();
    EXPECT_EQ(Socket_SetSendBufSize(-1, 8192), -1);
    EXPECT_RECORDED_BY("Socket_SetSendBufSize");
}

TEST(SocketOpt, Ioctl)
{
    fd_list fds;
    int sv[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    ASSERT_EQ(Socket_Send(sv[0], "12345", 5, 0), 5);
    int pending = -1;
    EXPECT_EQ(Socket_Ioctl(sv[1], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    ErrCode_Clear();
    EXPECT_EQ(Socket_Ioctl(-1, FIONREAD, &pending), -1);
    EXPECT_RECORDED_BY("Socket_Ioctl");
}

TEST(SocketText, AddressesAndDottedText)
{
    EXPECT_STREQ(Socket_Ip2Str(0x7F000001), "127.0.0.1");
    EXPECT_STREQ(Socket_Ip2Str(0xC0A80A01), "192.168.10.1");
    EXPECT_STREQ(Socket_Ip2Str(0), "0.0.0.0");

    char buf[16];
    EXPECT_EQ(Socket_Ip2Buf(htonl(0x0A000102), buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "10.0.1.2");
    EXPECT_STREQ(Socket_Ip2Buf(0xFFFFFFFF, buf, sizeof buf), "255.255.255.255");
    memset(buf, 'Z', sizeof buf);
    EXPECT_STREQ(Socket_Ip2Buf(htonl(0x0A000102), buf, 8), "");  // does not fit
    EXPECT_EQ(Socket_Ip2Buf(1, NULL, 16), nullptr);

    const struct {
        const char *text;
        uint32_t want;  // host order
    } ips[] = {{"127.0.0.1", 0x7F000001},
               {"1.2.3.4", 0x01020304},
               {"255.255.255.255", 0xFFFFFFFF},
               {"0.0.0.0", 0},
               {"256.1.1.1", 0},
               {"1.2.3", 0},
               {"1.2.3.4.5", 0},
               {"a.b.c.d", 0},
               {"1..2.3", 0},   // passes the shape test, refused by the conversion
               // every field decimal, as the IP module reads it
               {"010.0.0.1", 0x0A000001},
               {"08.1.1.1", 0x08010101},
               {"1.2.3.077", 0x0102034D},
               {"000.000.000.010", 0x0000000A},
               {"", 0}};
    for (const auto &c : ips) {
        EXPECT_EQ(ntohl(Socket_Ipstr2Ip(c.text)), c.want) << c.text;
        if (c.want) {
            EXPECT_EQ(Socket_Ipstr2Ip(c.text), IP_StrToNetIp(c.text)) << c.text;
        }
    }
    EXPECT_EQ(Socket_Ipstr2Ip(NULL), 0u);

    const struct {
        const char *bytes;
        uint32_t len;
        int want;
    } bufs[] = {{"10.0.0.1", 8, 1},
                {"10.0.0.1xyz", 8, 1},  // only the given bytes count
                {"10.0.0.1", 6, 0},     // "10.0.0"
                {"255.255.255.255", 15, 1},
                {"300.0.0.1", 9, 0},
                {"", 0, 0}};
    for (const auto &c : bufs)
        EXPECT_EQ(Socket_IsIpBuf(c.bytes, c.len), c.want) << c.bytes << "/" << c.len;
    // Above 16 bytes the answer is no without a look at them: a one-byte
    // allocation read 17 bytes far would trip the address checker.
    char *one = new char[1];
    one[0] = '1';
    EXPECT_EQ(Socket_IsIpBuf(one, 17), 0);
    delete[] one;
    EXPECT_EQ(Socket_IsIpBuf(NULL, 4), 0);
}

}  // namespace
