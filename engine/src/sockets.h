// The engine's socket helpers: UDP and TCP sockets, polling, name resolution and the address
// tests that decide whether a host is local.
//
// Every helper may be called from any thread. A socket belongs to whoever created it and is
// closed with NetCloseSocket. Failures are logged through StrmLog and leave the platform error
// readable through NetLastSocketError().
#pragma once

#include "netplatform.h"

#include <stddef.h>

// Poll interest and result bits. They keep the values of the poll emulation the engine's callers
// were written against, not the host system's POLL* values.
constexpr short kPollReadNormal = 0x100;
constexpr short kPollReadBand = 0x200;
constexpr short kPollWrite = 0x10; // interest in writability also watches for errors
constexpr short kPollError = 0x1;  // reported only
constexpr short kPollRead = kPollReadNormal | kPollReadBand;
constexpr int kPollMaxSocketsPerInterest = kNetPollMaxPerInterest;

struct SocketPollEntry
{
    SOCKET fd;
    short events;  // kPollRead* and/or kPollWrite, set by the caller
    short revents; // kPollReadNormal, kPollWrite, kPollError, set by pollSockets
};

// How long recvUdpSocket with select waits for a datagram.
constexpr int kUdpRecvSelectWaitMs = 100;
// The largest TCP send handed to the system at once.
constexpr int kTcpSendPieceBytes = 536;
// A TCP send that makes no progress for this long fails instead of blocking forever.
constexpr int kTcpSendStallMs = 10000;

// Receive-buffer sizes: a refused size is lowered in steps while at least the floor; the last try
// is the minimum.
constexpr int kRecvBufferStepBytes = 16384;
constexpr int kRecvBufferRetryFloorBytes = 32768;
constexpr int kRecvBufferMinimumBytes = 32767;

// StrmResolveHostName: added to the test port, makes even a single result pass the TCP test.
constexpr int kResolveForceTestFlag = 0x10000;
constexpr int kResolveTestTimeoutSec = 3;
// At most this many results are tried, so a long answer cannot stretch the test without limit.
constexpr int kResolveMaxTestedAddresses = 16;

// Plain socket that child processes do not inherit, optionally non-blocking. INVALID_SOCKET on
// failure.
SOCKET createSocket(int family, int type, int protocol, bool nonBlocking);

// Sets the port of an IPv4 or IPv6 address; other families are left as they are.
void setPort(struct sockaddr_storage* addr, unsigned short port);

// UDP socket bound to `localAddr` with port 0, or to the family's wildcard address when
// `localAddr` is null. A positive `recvBufferSize` is applied with the retry rule of
// setRecvBufferSizeWithRetry; a size the system never accepts is logged and the socket kept.
SOCKET bindUdpSocket(int family, const struct sockaddr_storage* localAddr, SOCKADDR_LEN addrLen,
                     int recvBufferSize);

// Tries `requested`, then, while the refused size is above the minimum, a size 16384 lower but
// never below 32767. Returns the size that `trySet` accepted, or -1 after logging
// "Set rcv buffer size failed". `trySet` returns false when the system refused the size.
typedef bool (*RecvBufferSetter)(void* context, int size);
int setRecvBufferSizeWithRetry(int requested, RecvBufferSetter trySet, void* context);

// Blocking TCP socket connected to `addr` with `port` (the address's own port is ignored), with
// path-MTU discovery off; gives up after `timeoutSec`. INVALID_SOCKET on failure, with the error
// (NET_ETIMEDOUT on a timeout) in NetLastSocketError().
SOCKET connectTcpSocket(const struct sockaddr_storage* addr, SOCKADDR_LEN addrLen,
                        unsigned short port, int timeoutSec);

// 0 or SOCKET_ERROR.
int enableNoDelay(SOCKET s);
int setSocketRecvTimeout(SOCKET s, int timeoutMs);

// Receives one datagram of at most `size` bytes. With `useSelect`, waits up to 100 ms for it.
// Returns its length, 0 when nothing usable arrived (timeout, would-block, interrupted, or a
// datagram larger than `size`, which is dropped with a log line rather than handed on cut
// short), or -1 on an error. Connection-reset errors (an ICMP port-unreachable) are retried a
// bounded number of times.
int recvUdpSocket(SOCKET s, char* buffer, int size, bool useSelect);
// As recvUdpSocket, also reporting the sender; `fromLen` is in/out.
int recvUdpSocketFrom(SOCKET s, char* buffer, int size, bool useSelect,
                      struct sockaddr_storage* from, SOCKADDR_LEN* fromLen);

// Waits for the interests of `entries`. A negative timeout waits without limit. Returns the
// number of entries with results, 0 on timeout, -1 on error (NET_EINVAL when more than 64 sockets
// share an interest; NET_EBADF, or the system's own code, for a closed socket).
int pollSockets(SocketPollEntry* entries, int count, int timeoutMs);

// Sends everything, at most 536 bytes at a time. Returns `length` or -1.
int sendAllTcp(SOCKET s, const char* data, int length);

// Ends both directions.
void shutdownTcpSocket(SOCKET s);

// Which address families `host` resolves to. Returns 0 or the error as StrmResolveHostName.
int StrmResolveAddressFamilies(const char* host, bool* hasIpv4, bool* hasIpv6);

// Numeric address; IPv6 in brackets. An empty text for other families.
void addrToString(const struct sockaddr_storage* addr, char* text, size_t size);

// Resolves `host` for `family` (0 = any). With a test port (optionally plus
// kResolveForceTestFlag) and more than one result, or the force flag, takes the first result that
// accepts a TCP connection on the test port within 3 s; otherwise the first result. Returns 0,
// getaddrinfo's error code (the system's error code for a system failure) or -1.
int StrmResolveHostName(const char* host, int family, int tcpTestPort,
                        struct sockaddr_storage* addr, SOCKADDR_LEN* addrLen);

// 10/8, 172.16/12, 192.168/16, 169.254/16, fe80::/10, fec0::/10, fc00::/7.
bool isPrivateNetworkAddress(const struct sockaddr_storage* addr);

// Whether an IPv6 address lies under the NAT64 prefix that this network's DNS64 reveals through
// the answers for "ipv4only.arpa.". IPv4 addresses never do.
bool isNat64SynthesizedAddress(const struct sockaddr_storage* addr);
// The same decision over given IPv6 answers for "ipv4only.arpa.".
bool isNat64SynthesizedAddressAmong(const struct sockaddr_storage* addr,
                                    const struct in6_addr* answers, int answerCount);
