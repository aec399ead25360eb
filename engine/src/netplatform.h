// The operating-system services behind the engine's sockets that differ between desktop systems:
// the socket headers and types, the socket library's start-up, error codes, socket creation,
// non-blocking mode, waiting for readiness, datagram receives, random bytes, the UDP
// connection-reset switch and QoS marking. netplatform_linux.cpp implements them for POSIX
// systems, netplatform_win.cpp for Windows; services that only one desktop system has are no-ops
// on the other. (Timer resolution and the WLAN low-latency mode belong to the connection's stage 1
// in platform.h.) Engine sources get the system's socket headers from here and nowhere else.
//
// Every call may be made from any thread. Sockets belong to whoever created them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)

// The Windows headers' min and max macros would break std::min and std::max in the engine.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

// SOCKET, INVALID_SOCKET and SOCKET_ERROR are Winsock's own.
typedef int SOCKADDR_LEN;

// Socket errors as the engine passes them on (positive codes).
#define NET_EWOULDBLOCK WSAEWOULDBLOCK
#define NET_EAGAIN WSAEWOULDBLOCK
#define NET_EINPROGRESS WSAEINPROGRESS
#define NET_EINTR WSAEINTR
#define NET_ETIMEDOUT WSAETIMEDOUT
#define NET_ECONNRESET WSAECONNRESET
#define NET_ECONNREFUSED WSAECONNREFUSED
#define NET_EINVAL WSAEINVAL
#define NET_EBADF WSAEBADF
#define NET_EAFNOSUPPORT WSAEAFNOSUPPORT

// Windows raises no signal for a send on a broken connection.
#define NET_MSG_NOSIGNAL 0
#define NET_SHUT_RDWR SD_BOTH

#else

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

typedef int SOCKET;
typedef socklen_t SOCKADDR_LEN;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

// Socket errors as the engine passes them on (positive codes).
#define NET_EWOULDBLOCK EWOULDBLOCK
#define NET_EAGAIN EAGAIN
#define NET_EINPROGRESS EINPROGRESS
#define NET_EINTR EINTR
#define NET_ETIMEDOUT ETIMEDOUT
#define NET_ECONNRESET ECONNRESET
#define NET_ECONNREFUSED ECONNREFUSED
#define NET_EINVAL EINVAL
#define NET_EBADF EBADF
#define NET_EAFNOSUPPORT EAFNOSUPPORT

// A send on a connection the peer closed fails instead of raising SIGPIPE.
#define NET_MSG_NOSIGNAL MSG_NOSIGNAL
#define NET_SHUT_RDWR SHUT_RDWR

#endif

// The socket library is reference counted: every successful initialisation needs one clean-up.
// Returns 0 or the library's error code.
int NetInitializeSockets();
void NetCleanupSockets();

// The control transport's own hold on the socket library (which must offer version 2.0) and the
// QoS service that NetMarkControlSocket uses. A missing QoS service is not a failure: marking is
// then unavailable. Returns 0 or -1; every success needs one NetStopControlTransport, which also
// ends the QoS marking of every socket.
int NetStartControlTransport();
void NetStopControlTransport();

// How many successful NetInitializeSockets / NetStartControlTransport calls have not been undone
// yet: start-up and clean-up must pair up, or the library stays held (or is let go too early).
int NetSocketsHeld();
int NetControlTransportsHeld();

// The error code left by the last failed socket call of this thread.
int NetLastSocketError();
void NetSetLastSocketError(int error);

// getaddrinfo's result as the engine reports it: a system failure becomes its error code.
int NetResolverError(int result);

// A socket that child processes do not inherit. INVALID_SOCKET on failure.
SOCKET NetCreateSocket(int family, int type, int protocol);
// Closes without disturbing the error code the caller is about to report.
void NetCloseSocket(SOCKET s);
// 0 or the error code.
int NetSetSocketNonBlocking(SOCKET s, bool nonBlocking);
// 0 or the error code.
int NetSetReceiveTimeout(SOCKET s, int timeoutMs);
// Sends without the don't-fragment bit, so that a path that drops ICMP cannot stall a
// handshake. 0 or the error code.
int NetDisablePathMtuDiscovery(SOCKET s, int family);

// One socket's interests and readiness for NetPoll.
struct NetPollEntry
{
    SOCKET fd;
    bool wantRead;
    bool wantWrite;
    bool readable; // also set for a pending error or hang-up: the receive reports it
    bool writable;
    bool failed; // a pending error, e.g. a refused connect; reported with wantWrite only
};

// At most this many sockets per interest (the Windows select limit).
constexpr int kNetPollMaxPerInterest = 64;

// Waits until an entry's interest is met, up to `timeoutMs` (negative: without limit). Entries
// without interest are ignored. Returns the number of entries with a result, 0 on timeout, -1 on
// error (NET_EINTR when interrupted by a signal, NET_EBADF or the system's code for a closed
// socket, NET_EINVAL for too many sockets).
int NetPoll(NetPollEntry* entries, int count, int timeoutMs);

// NetReceiveDatagram's result for a datagram larger than the buffer: it was consumed and dropped.
constexpr int kNetDatagramTooLarge = -2;

// Receives one datagram, never cut short. With `dontWait` the call does not block where the
// system can say so per call. `from` may be null; otherwise `fromLen` is in/out. Returns its
// length, kNetDatagramTooLarge (with its real size in `*fullSize` where the system reports it,
// else 0), or -1 on error.
int NetReceiveDatagram(SOCKET s, char* buffer, int size, bool dontWait,
                       struct sockaddr_storage* from, SOCKADDR_LEN* fromLen, long long* fullSize);

// Fills `buffer` from the system's cryptographic random source; false when it is unavailable.
bool NetGetRandomBytes(void* buffer, size_t length);

// Keeps ICMP port-unreachable messages from failing later receives on an unconnected UDP socket.
// 0 or the error code. POSIX systems never report them there, so this has nothing to do.
int NetDisableUdpConnectionReset(SOCKET s);

// Marks the control stream's datagrams to `destination` as interactive traffic, with ECN ECT(1)
// where the system sends ECN codepoints for datagrams. Best effort: 0 or the error code of the
// first step that failed; the socket stays usable either way.
//
// POSIX: the traffic class is IP_TOS (and IPV6_TCLASS for IPv6 and dual-stack sockets) carrying
// DSCP EF (46): low-latency interactive traffic, the class the control flow asks for. DSCP CS7,
// which some systems use for "control", is reserved for network-internal traffic and is routinely
// re-marked at the edge. `destination` is not needed.
//
// Windows ignores IP_TOS from applications: the socket joins a qWAVE flow of traffic type control
// (non-adaptive) towards `destination`, which an unconnected socket must name, inside the flow
// handle that NetStartControlTransport's QoS service provides. Without that service (not started,
// or a system without qWAVE) this does nothing and returns 0. ECN codepoints can be set there only
// per datagram, by whoever sends it; the control transport's datagrams go out unmarked.
int NetMarkControlSocket(SOCKET s, int family, const struct sockaddr* destination,
                         SOCKADDR_LEN destinationLength);

constexpr int kControlDscp = 46; // EF
constexpr int kEcnEct1 = 0x01;   // ECT(1) in the low two bits of the traffic class
constexpr int kControlTrafficClass = (kControlDscp << 2) | kEcnEct1;
