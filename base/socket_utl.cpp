/*
 * Wraps the POSIX socket calls for IPv4 in functions that return small ints. Failures come back in
 * one of three forms: a negative errno from _Socket_ErrCode, the result of ZQ_ERR, or a raw -1,
 * depending on the function. The send and receive paths are layered: Socket_Recv and Socket_Send
 * give raw counts, Socket_Read and Socket_Write turn would-block into 0, and
 * Socket_WriteUntilFinish loops on Socket_Send. Socket_Connect and the host-order getters convert
 * byte order; Bind, SendTo and the Net getters use network order as given.
 */
#include "base/socket_utl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/ip_utl.h"

static const char ZQ_MOD[] = "socket_utl";

// The 16-byte IPv4 socket address of addr and port, both already in network
// order.
static sockaddr_in _socket_make_addr(uint32_t addr, uint16_t port)
{
    sockaddr_in sa;
    // Zeroing leaves sin_zero and every byte not set below at 0.
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    return sa;
}

// Stores the address and port of sa, in network order, where the caller
// asks for them.
static void _socket_put_addr(const sockaddr_in *sa, uint32_t *addr, uint16_t *port)
{
    if (addr)
        *addr = sa->sin_addr.s_addr;
    if (port)
        *port = sa->sin_port;
}

// Counts are reported as int: never ask the system for more than fits.
static size_t _socket_clamp_len(size_t len)
{
    return len > (size_t)INT_MAX ? (size_t)INT_MAX : len;
}

int _Socket_ErrCode(void)
{
    // errno is read once, before anything else can change it. EINTR and EINPROGRESS both mean not
    // done yet and come back as -EAGAIN. Any other error, such as ECONNRESET, comes back as
    // -ECONNRESET.
    int e = errno;
    if (e == EINTR || e == EINPROGRESS)
        return -EAGAIN;
    return -e;
}

// ---- Sending and receiving ----

int Socket_Recv(int fd, void *buf, size_t len, int flags)
{
    // The length is clamped, so n always fits in an int.
    ssize_t n = recv(fd, buf, _socket_clamp_len(len), flags);
    if (n < 0)
        return _Socket_ErrCode();
    return (int)n;
}

// Maps the raw result: a positive count is passed through, a closed peer becomes
// ZQ_ERR_PEER_CLOSED, would-block becomes 0, and any other negative code is passed through.
int Socket_Read(int fd, void *buf, size_t len, int flags)
{
    int n = Socket_Recv(fd, buf, len, flags);
    if (n > 0)
        return n;
    if (n == 0)
        return ZQ_ERR_PEER_CLOSED;
    if (n == -EAGAIN)
        return 0;
    return n;
}

int Socket_ReadLen(int fd, void *buf, size_t len, int *count, int flags)
{
    // A NULL count is redirected here. *count is cleared first so that it is set on every path,
    // failure included.
    int dummy;
    if (!count)
        count = &dummy;
    *count = 0;
    int n = Socket_Read(fd, buf, len, flags);
    if (n < 0)
        return n;
    *count = n;
    return 0;
}

int Socket_Send(int fd, const void *data, size_t len, int flags)
{
    // MSG_NOSIGNAL: a peer that has gone away is a failure to report (-EPIPE),
    // not a signal that ends the process.
    ssize_t n = send(fd, data, _socket_clamp_len(len), flags | MSG_NOSIGNAL);
    if (n > 0)
        return (int)n;
    if (n == 0)
        return 0;  // a zero-length send: nothing failed, errno was not set
    return _Socket_ErrCode();
}

int Socket_Write(int fd, const void *data, size_t len, int flags)
{
    int n = Socket_Send(fd, data, len, flags);
    // 0 then covers both would-block and a zero-length send.
    return n == -EAGAIN ? 0 : n;
}

int Socket_SendString(int fd, const char *text, int flags)
{
    // A NULL text is refused before anything is sent.
    if (!text)
        return -EINVAL;
    return Socket_Send(fd, text, strlen(text), flags);
}

// Sends until all len bytes are out. For len 1000 with a first send of 600, the second call starts
// at p + 600 with 400 bytes left.
int Socket_WriteUntilFinish(int fd, const void *data, uint32_t len, int flags)
{
    if (len == 0)
        return 0;
    const uint8_t *p = (const uint8_t *)data;
    uint32_t sent = 0;
    for (;;) {
        int n = Socket_Send(fd, p + sent, len - sent, flags);
        // A would-block (-EAGAIN) on a non-blocking socket also ends the loop here. Bytes already
        // sent stay sent.
        if (n <= 0)
            return ZQ_ERR(ZQ_ERR_FAIL, NULL);
        sent += (uint32_t)n;
        if (sent >= len)
            return 0;
    }
}

int Socket_SendTo(int fd, const void *data, size_t len, uint32_t addr, uint16_t port)
{
    sockaddr_in sa = _socket_make_addr(addr, port);
    // Any non-negative result counts as success, whatever the count sent.
    if (sendto(fd, data, _socket_clamp_len(len), MSG_NOSIGNAL, (const sockaddr *)&sa, sizeof sa) < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

int Socket_RecvFrom(int fd, void *buf, size_t len, uint32_t *addr, uint16_t *port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    socklen_t salen = sizeof sa;
    // On failure this returns the raw -1, not an errno code.
    ssize_t n = recvfrom(fd, buf, _socket_clamp_len(len), 0, (sockaddr *)&sa, &salen);
    // The source is stored only for n > 0, so an empty datagram leaves addr and port as they were.
    if (n > 0)
        _socket_put_addr(&sa, addr, port);
    return (int)n;
}

// Besides the source, this reads the packet's destination address from the IP_PKTINFO control
// message. The system sends that message only once Socket_SetPktInfo has turned it on; without it,
// dst is left unchanged.
int Socket_RecvFromTo(int fd, void *buf, size_t len, uint32_t *addr, uint16_t *port, uint32_t *dst)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = _socket_clamp_len(len);
    // Room for the control messages; aligned as a control header must be.
    alignas(cmsghdr) uint8_t control[256];
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return -1;
    // Unlike Socket_RecvFrom, the source is stored for an empty datagram too.
    _socket_put_addr(&sa, addr, port);
    // A control length shorter than one header means no message came.
    if (msg.msg_controllen < sizeof(cmsghdr))
        return (int)n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        // The data is copied out because it need not be aligned for in_pktinfo. A message too
        // short for in_pktinfo, or a NULL dst, leaves dst unchanged.
        if (c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)) && dst) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            *dst = pi.ipi_addr.s_addr;
        }
        // Only the first IP_PKTINFO message is looked at.
        break;
    }
    return (int)n;
}

// ---- Sockets and connections ----

int Socket_Create(int domain, int type, int protocol)
{
    IP_NetInit((unsigned long)domain);
    // Returns the raw socket() result: -1 on failure, not an errno code.
    return socket(domain, type, protocol);
}

int Socket_Close(int fd)
{
    // A negative fd is ignored and the close result is dropped, so this always returns 0.
    if (fd >= 0)
        close(fd);
    return 0;
}

int Socket_Dup(int fd)
{
    return dup(fd);
}

int Socket_GetFd(int fd)
{
    return fd;
}

int Socket_Accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    sockaddr_in own;
    socklen_t own_len = sizeof own;
    // With a NULL addr the peer address goes into a local record and is discarded. The caller's
    // len is ignored in that case.
    if (!addr) {
        addr = (sockaddr *)&own;
        len = &own_len;
    }
    int s = accept(fd, addr, len);
    if (s < 0)
        return _Socket_ErrCode();
    return s;
}

int Socket_Connect(int fd, uint32_t addr, uint16_t port)
{
    // Either value 0 means there is nothing to connect to: 0 comes back and the socket stays
    // unconnected.
    if (addr == 0 || port == 0)
        return 0;
    sockaddr_in sa = _socket_make_addr(htonl(addr), htons(port));
    if (connect(fd, (const sockaddr *)&sa, sizeof sa) < 0)
        return _Socket_ErrCode();
    return 0;
}

int Socket_ConnectNb(int fd, uint32_t addr, uint16_t port)
{
    int r = Socket_Connect(fd, addr, port);
    // On a non-blocking socket a connect still under way counts as success. The caller must find
    // out later whether it completed.
    return r == -EAGAIN ? 0 : r;
}

int Socket_Bind(int fd, uint32_t addr, uint16_t port)
{
    // Unlike Socket_Connect, addr and port are taken in network order.
    sockaddr_in sa = _socket_make_addr(addr, port);
    if (bind(fd, (const sockaddr *)&sa, sizeof sa) < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

int Socket_Listen(int fd, uint32_t addr, uint16_t port, int backlog)
{
    // Set before the bind so that a port still held by old connections can be bound again. Its
    // result is ignored.
    Socket_SetReuseAddr(fd, 1);
    if (Socket_Bind(fd, addr, port) < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    if (listen(fd, backlog) < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

int _Socket_TcpServer(uint32_t addr, uint16_t port)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    int r = Socket_Listen(fd, addr, port, 5);
    // The descriptor is closed so that a failed listen leaves none open.
    if (r < 0) {
        Socket_Close(fd);
        return r;
    }
    return fd;
}

int _Socket_UdpServer(uint32_t addr, uint16_t port)
{
    int fd = Socket_Create(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // With both values 0 the socket is not bound, and the system picks a port when it first sends.
    if (addr != 0 || port != 0) {
        int r = Socket_Bind(fd, addr, port);
        if (r < 0) {
            Socket_Close(fd);
            return r;
        }
    }
    return fd;
}

int _Socket_UdpClient(uint32_t addr, uint16_t port)
{
    int fd = Socket_Create(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    // Both values must be nonzero, in host order as Socket_Connect takes them.
    if (addr != 0 && port != 0) {
        int r = Socket_Connect(fd, addr, port);
        if (r < 0) {
            Socket_Close(fd);
            return r;
        }
    }
    return fd;
}

int _Socket_Pair(int type, int fds[2])
{
    if (!fds || socketpair(AF_UNIX, type, 0, fds) < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

// ---- Options and control ----

int Socket_SetSockOpt(int fd, int level, int name, const void *value, socklen_t len)
{
    // Returns 0 or -1; errno is left for the caller to read.
    return setsockopt(fd, level, name, value, len) == 0 ? 0 : -1;
}

int Socket_SetNonBlock(int fd, uint8_t flag)
{
    int fl = fcntl(fd, F_GETFL);
    // A failed flag read also returns 0, and the F_SETFL result is dropped, so callers always see
    // 0.
    if (fl < 0)
        return 0;
    fl = flag ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    fcntl(fd, F_SETFL, fl);
    return 0;
}

int Socket_SetNoDelay(int fd, uint8_t flag)
{
    int v = flag ? 1 : 0;
    return Socket_SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

int Socket_SetReuseAddr(int fd, int value)
{
    return Socket_SetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

int Socket_SetReusePort(int fd, int value)
{
    return Socket_SetSockOpt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value);
}

int Socket_SetLinger(int fd, int onoff, int seconds)
{
    linger l;
    l.l_onoff = onoff;
    l.l_linger = seconds;
    return Socket_SetSockOpt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int Socket_SetRecvBufSize(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

int Socket_SetSendBufSize(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

int Socket_SetPktInfo(int fd, int value)
{
    // Returns the raw setsockopt result.
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &value, sizeof value);
}

int Socket_Ioctl(int fd, unsigned long request, void *arg)
{
    if (ioctl(fd, request, arg) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}

// ---- Addresses and text ----

typedef int (*socket_name_fn)(int, sockaddr *, socklen_t *);

// The IPv4 address and port found in the socket's local or peer address;
// zeros when the query fails.
static void _socket_get_name(socket_name_fn fn, int fd, uint32_t *addr, uint16_t *port)
{
    // The storage is large enough for any family. Its first bytes are then read as IPv4 whatever
    // the family is.
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    // On failure the zeroed storage yields addr 0 and port 0.
    if (fn(fd, (sockaddr *)&ss, &len) != 0)
        memset(&ss, 0, sizeof ss);
    sockaddr_in sa;
    memcpy(&sa, &ss, sizeof sa);
    _socket_put_addr(&sa, addr, port);
}

// The same in host order.
static void _socket_get_name_host(socket_name_fn fn, int fd, uint32_t *addr, uint16_t *port)
{
    uint32_t a;
    uint16_t p;
    _socket_get_name(fn, fd, &a, &p);
    // 0 stays 0 under ntohl, so a failed query gives zeros here too.
    if (addr)
        *addr = ntohl(a);
    if (port)
        *port = ntohs(p);
}

int Socket_GetLocalAddrNet(int fd, uint32_t *addr, uint16_t *port)
{
    // Always 0: a failed query can only be told apart by the zero address it leaves.
    _socket_get_name(getsockname, fd, addr, port);
    return 0;
}

int Socket_GetPeerAddrNet(int fd, uint32_t *addr, uint16_t *port)
{
    _socket_get_name(getpeername, fd, addr, port);
    return 0;
}

int Socket_GetLocalAddr(int fd, uint32_t *addr, uint16_t *port)
{
    _socket_get_name_host(getsockname, fd, addr, port);
    return 0;
}

int Socket_GetPeerAddr(int fd, uint32_t *addr, uint16_t *port)
{
    _socket_get_name_host(getpeername, fd, addr, port);
    return 0;
}

uint16_t Socket_GetLocalPort(int fd)
{
    uint16_t port;
    // Host order; 0 when the query fails.
    Socket_GetLocalAddr(fd, NULL, &port);
    return port;
}

int Socket_GetFamily(int fd)
{
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    // 0 on failure.
    if (getsockname(fd, (sockaddr *)&ss, &len) != 0)
        return 0;
    return ss.ss_family;
}

int Socket_IsIpBuf(const void *bytes, uint32_t len)
{
    if (len > 16 || (!bytes && len))
        return 0;
    char text[17];
    if (len)
        memcpy(text, bytes, len);
    text[len] = 0;
    return IP_IsDottedQuad(text);
}

uint32_t Socket_Ipstr2Ip(const char *text)
{
    if (!IP_IsDottedQuad(text))
        return 0;
    // Read as the IP module reads addresses: every field decimal, a leading
    // zero included. The shape test lets through an empty field, which the
    // conversion refuses with 255.255.255.255; only that text means it.
    uint32_t a = IP_StrToNetIp(text);
    if (a == INADDR_NONE && strcmp(text, "255.255.255.255") != 0)
        return 0;
    return a;
}

const char *Socket_Ip2Str(uint32_t addr)
{
    in_addr a;
    a.s_addr = htonl(addr);
    // addr is taken in host order. inet_ntoa returns one static buffer that the next call
    // overwrites.
    return inet_ntoa(a);
}

char *Socket_Ip2Buf(uint32_t addr, char *buf, int size)
{
    if (!buf || size <= 0)
        return buf;
    in_addr a;
    // Unlike Socket_Ip2Str, addr is used as given, in network order. A buf shorter than 16 makes
    // inet_ntop fail, which leaves the empty string.
    a.s_addr = addr;
    if (!inet_ntop(AF_INET, &a, buf, (socklen_t)size))
        buf[0] = 0;
    return buf;
}
