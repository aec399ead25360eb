// The operating-system services behind the engine's sockets that differ between desktop systems:
// the socket library's start-up, error codes, non-blocking mode, random bytes, the UDP
// connection-reset switch and QoS marking. netplatform_linux.cpp implements them for POSIX
// systems; services that only one desktop system has are no-ops there. (Timer resolution and the
// WLAN low-latency mode belong to the connection's stage 1 in platform.h.)
//
// Every call may be made from any thread. Sockets belong to whoever created them.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef int SOCKET;
typedef socklen_t SOCKADDR_LEN;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

// Socket errors as the engine passes them on (positive codes).
#define NET_EWOULDBLOCK EWOULDBLOCK
#define NET_EINPROGRESS EINPROGRESS
#define NET_EINTR EINTR
#define NET_ETIMEDOUT ETIMEDOUT
#define NET_ECONNRESET ECONNRESET
#define NET_ECONNREFUSED ECONNREFUSED

// The socket library is reference counted: every successful initialisation needs one clean-up.
// Returns 0 or the library's error code.
int NetInitializeSockets();
void NetCleanupSockets();

// The error code left by the last failed socket call of this thread.
int NetLastSocketError();
void NetSetLastSocketError(int error);

// Closes without disturbing the error code the caller is about to report.
void NetCloseSocket(SOCKET s);
// 0 or the error code.
int NetSetSocketNonBlocking(SOCKET s, bool nonBlocking);

// Fills `buffer` from the system's cryptographic random source; false when it is unavailable.
bool NetGetRandomBytes(void* buffer, size_t length);

// Keeps ICMP port-unreachable messages from failing later receives on an unconnected UDP socket.
// 0 or the error code. POSIX systems never report them there, so this has nothing to do.
int NetDisableUdpConnectionReset(SOCKET s);

// Marks the control stream's datagrams as interactive traffic, with ECN ECT(1) where the system
// sends ECN codepoints for datagrams. Best effort: 0 or the error code of the first option that
// failed; the socket stays usable either way. On POSIX the traffic class is IP_TOS (and
// IPV6_TCLASS for IPv6 and dual-stack sockets) carrying DSCP EF (46): low-latency interactive
// traffic, the class the control flow asks for. DSCP CS7, which some systems use for "control",
// is reserved for network-internal traffic and is routinely re-marked at the edge.
int NetMarkControlSocket(SOCKET s, int family);

constexpr int kControlDscp = 46; // EF
constexpr int kEcnEct1 = 0x01;   // ECT(1) in the low two bits of the traffic class
constexpr int kControlTrafficClass = (kControlDscp << 2) | kEcnEct1;
