// Sockets: a thin layer over BSD sockets for IPv4 and local socket pairs.
// The module keeps no state; every operation works on a descriptor that the
// caller owns. A negative descriptor stands for no socket.
//
// Byte order of addresses and ports is part of each interface:
//   Socket_Bind, Socket_Listen, _Socket_TcpServer, _Socket_UdpServer,
//   Socket_SendTo: network order, stored into the socket address unchanged;
//   Socket_Connect, Socket_ConnectNb, _Socket_UdpClient: host order;
//   Socket_RecvFrom, Socket_RecvFromTo, Socket_Get*AddrNet: network order out;
//   Socket_GetLocalAddr, Socket_GetPeerAddr, Socket_GetLocalPort: host order out.
//
// Failures come in three kinds, fixed per operation:
//   mapped error number: -errno, with EINTR and EINPROGRESS both -11 (as -EAGAIN);
//   recorded failure: the last-error record gets code -1 and the result is -1;
//   plain: the system call's own result (-1 on failure).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The calling thread's errno as a mapped error number.
int _Socket_ErrCode(void);

// ---- Sending and receiving ----
// Lengths above INT_MAX are cut to INT_MAX so that every count fits the result.

// recv: the count (0 when the peer has shut down), or the mapped error number.
int Socket_Recv(int fd, void *buf, size_t len, int flags);
// The count when above 0; 0 when nothing can be read now (-11); -31 when the
// peer has shut down; other mapped errors unchanged.
int Socket_Read(int fd, void *buf, size_t len, int flags);
// *count := 0, then Socket_Read; a non-negative result goes to *count.
// Returns 0 or the negative result of Socket_Read.
int Socket_ReadLen(int fd, void *buf, size_t len, int *count, int flags);
// send: the count when above 0, 0 for a zero-length send, else the mapped
// error number. A peer that has gone away gives -32 rather than SIGPIPE.
int Socket_Send(int fd, const void *data, size_t len, int flags);
// As Socket_Send, but -11 (nothing sent now) becomes 0.
int Socket_Write(int fd, const void *data, size_t len, int flags);
// Socket_Send of the text without its terminating zero.
int Socket_SendString(int fd, const char *text, int flags);
// Sends until every byte is out: 0, or a recorded failure (-1) as soon as one
// send gives 0 or less (a would-block send included).
int Socket_WriteUntilFinish(int fd, const void *data, uint32_t len, int flags);
// One datagram to addr:port (network order): 0, or a recorded failure (-1).
int Socket_SendTo(int fd, const void *data, size_t len, uint32_t addr, uint16_t port);
// recvfrom; when the count is above 0 each non-NULL pointer gets the sender's
// address or port (network order). Plain result.
int Socket_RecvFrom(int fd, void *buf, size_t len, uint32_t *addr, uint16_t *port);
// recvmsg with the sender's address and port and the packet's destination
// address (network order; written only when IP_PKTINFO is on and the packet
// carries it). The count, or -1 with nothing written.
int Socket_RecvFromTo(int fd, void *buf, size_t len, uint32_t *addr, uint16_t *port, uint32_t *dst);

// ---- Sockets and connections ----

// socket(domain, type, protocol): plain.
int Socket_Create(int domain, int type, int protocol);
// Closes fd when it is 0 or above; returns 0.
int Socket_Close(int fd);
// dup: plain.
int Socket_Dup(int fd);
// The descriptor itself.
int Socket_GetFd(int fd);
// accept; with addr NULL the peer's address goes into a buffer of its own.
// The new descriptor, or the mapped error number.
int Socket_Accept(int fd, struct sockaddr *addr, socklen_t *len);
// connect to addr:port (host order) when both are non-zero, else nothing.
// 0, or the mapped error number.
int Socket_Connect(int fd, uint32_t addr, uint16_t port);
// As Socket_Connect, but a connection in progress (-11) gives 0.
int Socket_ConnectNb(int fd, uint32_t addr, uint16_t port);
// bind to addr:port (network order): 0, or a recorded failure (-1).
int Socket_Bind(int fd, uint32_t addr, uint16_t port);
// SO_REUSEADDR on, bind, listen: 0, or a recorded failure (-1).
int Socket_Listen(int fd, uint32_t addr, uint16_t port, int backlog);
// A listening TCP socket on addr:port (network order, backlog 5), or -1.
int _Socket_TcpServer(uint32_t addr, uint16_t port);
// A UDP socket, bound when addr or port is non-zero (network order), or -1.
int _Socket_UdpServer(uint32_t addr, uint16_t port);
// A UDP socket connected to addr:port (host order) when both are non-zero;
// -1 when no socket can be made, the connect's result when it fails.
int _Socket_UdpClient(uint32_t addr, uint16_t port);
// socketpair(AF_UNIX, type, 0) into fds: 0, or a recorded failure (-1).
int _Socket_Pair(int type, int fds[2]);

// ---- Options and control ----

// setsockopt: 0, or -1.
int Socket_SetSockOpt(int fd, int level, int name, const void *value, socklen_t len);
// O_NONBLOCK set when flag is non-zero, cleared otherwise; returns 0.
int Socket_SetNonBlock(int fd, uint8_t flag);
// TCP_NODELAY on or off: 0 or -1.
int Socket_SetNoDelay(int fd, uint8_t flag);
// SO_REUSEADDR / SO_REUSEPORT := value: 0 or -1.
int Socket_SetReuseAddr(int fd, int value);
int Socket_SetReusePort(int fd, int value);
// SO_LINGER with on/off and seconds: 0 or -1.
int Socket_SetLinger(int fd, int onoff, int seconds);
// SO_RCVBUF / SO_SNDBUF := size: 0, or a recorded failure (-1).
int Socket_SetRecvBufSize(int fd, int size);
int Socket_SetSendBufSize(int fd, int size);
// IP_PKTINFO := value: plain setsockopt result.
int Socket_SetPktInfo(int fd, int value);
// ioctl: 0, or a recorded failure (-1) for any other result.
int Socket_Ioctl(int fd, unsigned long request, void *arg);

// ---- Addresses and text ----

// The socket's local / peer IPv4 address and port as getsockname or
// getpeername give them (network order), zeros when the query fails; 0.
int Socket_GetLocalAddrNet(int fd, uint32_t *addr, uint16_t *port);
int Socket_GetPeerAddrNet(int fd, uint32_t *addr, uint16_t *port);
// The same in host order; 0.
int Socket_GetLocalAddr(int fd, uint32_t *addr, uint16_t *port);
int Socket_GetPeerAddr(int fd, uint32_t *addr, uint16_t *port);
// The local port in host order, 0 when the query fails.
uint16_t Socket_GetLocalPort(int fd);
// The family of the local address, 0 when the query fails.
int Socket_GetFamily(int fd);
// 1 when the len bytes (at most 16) are a dotted quad, else 0.
int Socket_IsIpBuf(const void *bytes, uint32_t len);
// The address of a dotted quad (read by inet_addr, so a leading 0 means
// octal) in network order, 0 for anything else.
uint32_t Socket_Ipstr2Ip(const char *text);
// Dotted text of an address in host order, in the system library's static
// buffer (overwritten by the next call).
const char *Socket_Ip2Str(uint32_t addr);
// Dotted text of an address in network order into buf ("" when it does not
// fit); returns buf.
char *Socket_Ip2Buf(uint32_t addr, char *buf, int size);
