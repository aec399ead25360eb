/*
 * Thin layer over the Net* platform calls used by the connection stages. createSocket makes
 * sockets that are then either bound for UDP with a negotiated receive buffer, or connected over
 * TCP. The TCP connect is non-blocking and polls in short slices so that ConnectionInterrupted can
 * cut it short. pollSockets is the one wait primitive: connect, UDP receives and TCP sends all go
 * through it, and it retries interrupted waits against a single deadline. On failure, functions
 * log, close what they opened and set the last socket error again, so callers read the original
 * cause after the close. The rest resolves host names, optionally probing each address with a TCP
 * connect, formats addresses and classifies them as private or NAT64-synthesized.
 */
#include "sockets.h"

#include "connection.h"
#include "log.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Bounds for the loops that retry after transient errors; a real socket never needs more.
constexpr int kMaxResetRetries = 16;
// A TCP connect waits in slices this long to notice an interrupted connection start.
constexpr int kConnectSliceMs = 100;
// Bounds how often pollSockets retries after NET_EINTR; past this bound the wait is reported as a
// timeout.
constexpr int kMaxInterruptedPolls = 16;
// The total number of interrupted or would-block send failures sendAllTcp tolerates across one
// call, not per piece.
constexpr int kMaxStalledSends = 16;
// At most this many IPv6 answers for ipv4only.arpa. are kept; later ones are ignored.
constexpr int kMaxNat64Answers = 16;

// Uses the steady clock, so pollSockets deadlines are not moved by wall-clock changes.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The RecvBufferSetter used for a real socket; context points at the SOCKET to configure.
bool trySetRecvBuffer(void* context, int size)
{
    const SOCKET s = *static_cast<SOCKET*>(context);
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                      sizeof(size)) == 0;
}

bool isResetError(int error)
{
    // An ICMP port-unreachable answering an earlier send shows up as one of these.
    return error == NET_ECONNRESET || error == NET_ECONNREFUSED;
}

// recvUdpSocketFrom treats these as "nothing arrived" rather than as failures.
bool isTimeoutError(int error)
{
    return error == NET_EAGAIN || error == NET_EWOULDBLOCK || error == NET_EINTR ||
           error == NET_ETIMEDOUT;
}

} // namespace

// Addresses of any other family are left untouched.
void setPort(struct sockaddr_storage* addr, unsigned short port)
{
    if (addr->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
    } else if (addr->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
    }
}

SOCKET createSocket(int family, int type, int protocol, bool nonBlocking)
{
    const SOCKET s = NetCreateSocket(family, type, protocol);
    if (s == INVALID_SOCKET) {
        StrmLog("socket() failed: %d\n", NetLastSocketError());
        return INVALID_SOCKET;
    }
    if (nonBlocking) {
        const int error = NetSetSocketNonBlocking(s, true);
        if (error != 0) {
            StrmLog("Failed to make the socket non-blocking: %d\n", error);
            NetCloseSocket(s);
            // The error is saved before the close and restored after it, so NetLastSocketError
            // still reports the cause rather than anything the close left.
            NetSetLastSocketError(error);
            return INVALID_SOCKET;
        }
    }
    return s;
}

// Returns the first size trySet accepts, which may be below the request. If the requested size is
// already at or below kRecvBufferMinimumBytes, only that size is tried. Returns -1 only after the
// minimum itself has been refused.
int setRecvBufferSizeWithRetry(int requested, RecvBufferSetter trySet, void* context)
{
    int size = requested;
    // Each refusal lowers the size until the minimum has been tried, so this ends.
    for (;;) {
        if (trySet(context, size)) {
            return size;
        }
        if (size <= kRecvBufferMinimumBytes) {
            break;
        }
        size = std::max(size - kRecvBufferStepBytes, kRecvBufferMinimumBytes);
    }
    StrmLog("Set rcv buffer size failed: %d\n", NetLastSocketError());
    return -1;
}

// Returns a blocking UDP socket. Switching off connection-reset reports and sizing the receive
// buffer are best-effort: their failures are only logged.
SOCKET bindUdpSocket(int family, const struct sockaddr_storage* localAddr, SOCKADDR_LEN addrLen,
                     int recvBufferSize)
{
    const SOCKET s = createSocket(family, SOCK_DGRAM, IPPROTO_UDP, false);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }

    struct sockaddr_storage bindAddr;
    memset(&bindAddr, 0, sizeof(bindAddr));
    SOCKADDR_LEN bindLen;
    // Port 0 lets the system choose the local port. Without a local address, or with one longer
    // than sockaddr_storage, the socket binds to the family's wildcard address instead.
    if (localAddr != nullptr && static_cast<size_t>(addrLen) <= sizeof(bindAddr)) {
        memcpy(&bindAddr, localAddr, addrLen);
        setPort(&bindAddr, 0);
        bindLen = addrLen;
    } else {
        bindAddr.ss_family = static_cast<decltype(bindAddr.ss_family)>(family);
        bindLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&bindAddr), bindLen) == SOCKET_ERROR) {
        const int error = NetLastSocketError();
        StrmLog("bind() failed: %d\n", error);
        NetCloseSocket(s);
        NetSetLastSocketError(error);
        return INVALID_SOCKET;
    }

    const int resetError = NetDisableUdpConnectionReset(s);
    if (resetError != 0) {
        StrmLog("WSAIoctl(SIO_UDP_CONNRESET) failed: %d\n", resetError);
    }

    if (recvBufferSize > 0) {
        SOCKET target = s;
        // The returned size is ignored here; only the size the system reports below is logged.
        setRecvBufferSizeWithRetry(recvBufferSize, trySetRecvBuffer, &target);
        // The system may grant less (or, on Linux, double the value for its own bookkeeping);
        // what matters for loss under load is what it really reserved.
        int obtained = 0;
        socklen_t obtainedLen = sizeof(obtained);
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&obtained),
                       &obtainedLen) == 0) {
            StrmLog("Receive buffer: requested %d bytes, system reports %d\n", recvBufferSize,
                    obtained);
        }
    }
    return s;
}

// Returns a blocking, connected socket, or INVALID_SOCKET with the last socket error set to
// STRM_ERR_INTERRUPTED, NET_ETIMEDOUT, -1 or the platform's own code.
SOCKET connectTcpSocket(const struct sockaddr_storage* addr, SOCKADDR_LEN addrLen,
                        unsigned short port, int timeoutSec)
{
    const SOCKET s = createSocket(addr->ss_family, SOCK_STREAM, IPPROTO_TCP, true);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }

    // Fragmentation beats a stalled handshake behind a path that drops ICMP.
    const int mtuError = NetDisablePathMtuDiscovery(s, addr->ss_family);
    if (mtuError != 0) {
        StrmLog(addr->ss_family == AF_INET6
                    ? "setsockopt(IPV6_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n"
                    : "setsockopt(IP_MTU_DISCOVER, IP_PMTUDISC_DONT) failed: %d\n",
                mtuError);
    }

    struct sockaddr_storage target;
    memset(&target, 0, sizeof(target));
    memcpy(&target, addr, std::min<size_t>(addrLen, sizeof(target)));
    setPort(&target, port);

    int error = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&target), addrLen) == SOCKET_ERROR) {
        error = NetLastSocketError();
        if (error == NET_EINPROGRESS || error == NET_EWOULDBLOCK) {
            // In slices, so that an interrupted connection start does not sit out the timeout.
            SocketPollEntry entry = {s, kPollWrite, 0};
            int ready = 0;
            // Time is counted in whole slices, not measured: timeoutSec 10 allows up to 100 polls
            // of 100 ms. A timeoutSec of 0 or less polls not at all and ends as a timeout unless
            // the connection was interrupted.
            for (int waited = 0; waited < timeoutSec * 1000 && ready == 0;
                 waited += kConnectSliceMs) {
                if (ConnectionInterrupted) {
                    break;
                }
                entry.revents = 0;
                ready = pollSockets(&entry, 1, kConnectSliceMs);
            }
            // Interruption is checked before each slice and wins only when nothing became ready.
            if (ready == 0 && ConnectionInterrupted) {
                StrmLog("Connection interrupted (TCP port %u)\n", port);
                error = STRM_ERR_INTERRUPTED;
            } else if (ready < 0) {
                error = NetLastSocketError();
                StrmLog("pollSockets() failed: %d\n", error);
            } else if (ready == 0) {
                StrmLog("Connection timed out after %d seconds (TCP port %u)\n", timeoutSec, port);
                error = NET_ETIMEDOUT;
            } else {
                socklen_t errorLen = sizeof(error);
                // Readiness only says the attempt has ended; SO_ERROR holds whether it succeeded.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                               &errorLen) < 0) {
                    error = NetLastSocketError();
                }
                // An error report without a pending error has no code of its own; the thread's
                // last socket error would be an older, unrelated one.
                if (error == 0 && (entry.revents & kPollError) != 0) {
                    error = -1;
                }
            }
        }
    }

    if (error == 0) {
        // The socket goes back to blocking mode for callers, and a failure to switch also fails
        // the connect.
        error = NetSetSocketNonBlocking(s, false);
    }
    if (error != 0) {
        StrmLog("connect() failed: %d\n", error);
        NetCloseSocket(s);
        NetSetLastSocketError(error);
        return INVALID_SOCKET;
    }
    return s;
}

int enableNoDelay(SOCKET s)
{
    const int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) <
        0) {
        StrmLog("setsockopt(TCP_NODELAY) failed: %d\n", NetLastSocketError());
        return SOCKET_ERROR;
    }
    return 0;
}

int setSocketRecvTimeout(SOCKET s, int timeoutMs)
{
    const int error = NetSetReceiveTimeout(s, timeoutMs);
    if (error != 0) {
        StrmLog("setsockopt(SO_RCVTIMEO) failed: %d\n", error);
        NetSetLastSocketError(error);
        return SOCKET_ERROR;
    }
    return 0;
}

// Returns the number of bytes received. Returns 0 for a timeout, a dropped oversized datagram or
// too many reset errors, and -1 for any other failure.
int recvUdpSocketFrom(SOCKET s, char* buffer, int size, bool useSelect,
                      struct sockaddr_storage* from, SOCKADDR_LEN* fromLen)
{
    // The receive overwrites *fromLen, so the caller's capacity is restored before every attempt.
    const SOCKADDR_LEN fromCapacity = fromLen != nullptr ? *fromLen : 0;
    for (int attempt = 0; attempt < kMaxResetRetries; attempt++) {
        if (useSelect) {
            SocketPollEntry entry = {s, kPollReadNormal, 0};
            // With useSelect, each attempt first waits up to kUdpRecvSelectWaitMs; a timeout (0)
            // or an error (-1) passes straight back to the caller.
            const int ready = pollSockets(&entry, 1, kUdpRecvSelectWaitMs);
            if (ready <= 0) {
                return ready;
            }
        }
        if (fromLen != nullptr) {
            *fromLen = fromCapacity;
        }
        // After a readiness report the receive must not block: the system may still discard the
        // datagram (a bad checksum) and a blocking socket would then wait without limit.
        long long fullSize = 0;
        const int received =
            NetReceiveDatagram(s, buffer, size, useSelect, from, fromLen, &fullSize);
        if (received >= 0) {
            return received;
        }
        if (received == kNetDatagramTooLarge) {
            if (fullSize > 0) {
                StrmLog("Dropped oversized UDP datagram: %lld bytes for a %d-byte buffer\n",
                        fullSize, size);
            } else {
                StrmLog("Dropped oversized UDP datagram: more than %d bytes\n", size);
            }
            return 0;
        }
        const int error = NetLastSocketError();
        // A reset left by an earlier send says nothing about this datagram, so the receive is
        // tried again, up to kMaxResetRetries times in all.
        if (isResetError(error)) {
            continue;
        }
        // After a readiness report a would-block is a spurious wake-up: still a timeout.
        return isTimeoutError(error) ? 0 : -1;
    }
    return 0;
}

int recvUdpSocket(SOCKET s, char* buffer, int size, bool useSelect)
{
    return recvUdpSocketFrom(s, buffer, size, useSelect, nullptr, nullptr);
}

// Returns how many entries got any revents, 0 on timeout, or -1 with the last socket error set. A
// negative timeoutMs waits without limit.
int pollSockets(SocketPollEntry* entries, int count, int timeoutMs)
{
    // Checked before the copy because polled holds at most 2 * kPollMaxSocketsPerInterest entries;
    // each interest has its own cap below.
    if (count < 0 || count > 2 * kPollMaxSocketsPerInterest) {
        NetSetLastSocketError(NET_EINVAL);
        return -1;
    }
    int readers = 0;
    int writers = 0;
    NetPollEntry polled[2 * kPollMaxSocketsPerInterest];
    for (int i = 0; i < count; i++) {
        entries[i].revents = 0;
        polled[i] = NetPollEntry{entries[i].fd,
                                 (entries[i].events & kPollRead) != 0,
                                 (entries[i].events & kPollWrite) != 0,
                                 false,
                                 false,
                                 false};
        readers += polled[i].wantRead ? 1 : 0;
        writers += polled[i].wantWrite ? 1 : 0;
    }
    if (readers > kPollMaxSocketsPerInterest || writers > kPollMaxSocketsPerInterest) {
        NetSetLastSocketError(NET_EINVAL);
        return -1;
    }

    // One deadline covers all retries: a 100 ms wait interrupted after 60 ms waits only the
    // remaining 40 ms the next time.
    const long long deadline = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
    int ready = -1;
    for (int attempt = 0; attempt < kMaxInterruptedPolls; attempt++) {
        int wait = -1;
        if (timeoutMs >= 0) {
            wait = static_cast<int>(std::max<long long>(0, deadline - nowMs()));
        }
        ready = NetPoll(polled, count, wait);
        if (ready >= 0 || NetLastSocketError() != NET_EINTR) {
            break;
        }
    }
    if (ready < 0) {
        // Interrupted past the retry bound counts as a timeout.
        return NetLastSocketError() == NET_EINTR ? 0 : -1;
    }

    int reported = 0;
    for (int i = 0; i < count; i++) {
        if (polled[i].readable) {
            // A read interest is reported back as kPollReadNormal.
            entries[i].revents |= kPollReadNormal;
        }
        if (polled[i].writable) {
            entries[i].revents |= kPollWrite;
        }
        if (polled[i].failed) {
            entries[i].revents |= kPollError;
        }
        if (entries[i].revents != 0) {
            reported++;
        }
    }
    return reported;
}

// Returns length, or -1 with the last socket error set; the error is NET_ETIMEDOUT when the socket
// stays unwritable for kTcpSendStallMs. A length of 0 returns 0 without touching the socket.
int sendAllTcp(SOCKET s, const char* data, int length)
{
    int sent = 0;
    int stalls = 0;
    while (sent < length) {
        SocketPollEntry entry = {s, kPollWrite, 0};
        const int ready = pollSockets(&entry, 1, kTcpSendStallMs);
        if (ready <= 0) {
            if (ready == 0) {
                NetSetLastSocketError(NET_ETIMEDOUT);
            }
            return -1;
        }
        // Sends at most kTcpSendPieceBytes per call and waits for writability before each piece.
        const int piece = std::min(length - sent, kTcpSendPieceBytes);
        const auto written = send(s, data + sent, piece, NET_MSG_NOSIGNAL);
        if (written < 0) {
            const int error = NetLastSocketError();
            // stalls is never reset after progress, so this bound applies to the whole message.
            if ((error == NET_EINTR || error == NET_EAGAIN) && ++stalls < kMaxStalledSends) {
                continue;
            }
            return -1;
        }
        sent += static_cast<int>(written);
    }
    return length;
}

void shutdownTcpSocket(SOCKET s)
{
    shutdown(s, NET_SHUT_RDWR);
}

// Writes an empty string for other families or a failed conversion. IPv6 is bracketed so a ":port"
// can follow, as the generation 4 stream description does.
void addrToString(const struct sockaddr_storage* addr, char* text, size_t size)
{
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    char numeric[INET6_ADDRSTRLEN];
    if (addr->ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (inet_ntop(AF_INET, &in->sin_addr, numeric, sizeof(numeric)) != nullptr) {
            snprintf(text, size, "%s", numeric);
        }
    } else if (addr->ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, numeric, sizeof(numeric)) != nullptr) {
            snprintf(text, size, "[%s]", numeric);
        }
    }
}

// tcpTestPort holds the probe port in its low 16 bits and kResolveForceTestFlag above them.
// Without a port, the first result is taken. With a port, results are probed only when there are
// several or the flag forces it, and the first of at most kResolveMaxTestedAddresses that accepts
// a TCP connect wins. Returns 0, the mapped resolver error, or -1.
int StrmResolveHostName(const char* host, int family, int tcpTestPort,
                        struct sockaddr_storage* addr, SOCKADDR_LEN* addrLen)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Leaves out families the machine has no address of. With one family asked for, it would only
    // fail the lookup on a machine whose sole address of that family is loopback.
    hints.ai_flags = family == AF_UNSPEC ? AI_ADDRCONFIG : 0;

    struct addrinfo* results = nullptr;
    int error = getaddrinfo(host, nullptr, &hints, &results);
    if (error != 0) {
        error = NetResolverError(error);
        StrmLog("getaddrinfo(%s) failed: %d\n", host, error);
        return error;
    }
    if (results == nullptr) {
        StrmLog("getaddrinfo(%s) returned success without addresses\n", host);
        return -1;
    }

    const unsigned short testPort = static_cast<unsigned short>(tcpTestPort & 0xFFFF);
    const bool force = (tcpTestPort & kResolveForceTestFlag) != 0;
    const struct addrinfo* chosen = results;
    if (testPort != 0 && (results->ai_next != nullptr || force)) {
        chosen = nullptr;
        int tried = 0;
        for (const addrinfo* current = results;
             current != nullptr && tried < kResolveMaxTestedAddresses;
             current = current->ai_next, tried++) {
            if (current->ai_addrlen > sizeof(sockaddr_storage)) {
                continue;
            }
            struct sockaddr_storage candidate;
            memset(&candidate, 0, sizeof(candidate));
            memcpy(&candidate, current->ai_addr, current->ai_addrlen);
            const SOCKET s =
                connectTcpSocket(&candidate, current->ai_addrlen, testPort, kResolveTestTimeoutSec);
            if (s != INVALID_SOCKET) {
                // The probe connection only proves the address is reachable and is closed at once.
                NetCloseSocket(s);
                chosen = current;
                break;
            }
        }
        if (chosen == nullptr) {
            StrmLog("No working addresses found for host: %s\n", host);
            freeaddrinfo(results);
            return -1;
        }
    }

    if (chosen->ai_addrlen > sizeof(sockaddr_storage)) {
        freeaddrinfo(results);
        return -1;
    }
    memset(addr, 0, sizeof(*addr));
    memcpy(addr, chosen->ai_addr, chosen->ai_addrlen);
    *addrLen = chosen->ai_addrlen;
    freeaddrinfo(results);
    return 0;
}

// Both flags are cleared first, so they read false after a failed lookup. Returns 0 or the mapped
// resolver error.
int StrmResolveAddressFamilies(const char* host, bool* hasIpv4, bool* hasIpv6)
{
    *hasIpv4 = false;
    *hasIpv6 = false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* results = nullptr;
    const int error = getaddrinfo(host, nullptr, &hints, &results);
    if (error != 0) {
        return NetResolverError(error);
    }
    for (const addrinfo* current = results; current != nullptr; current = current->ai_next) {
        *hasIpv4 = *hasIpv4 || current->ai_family == AF_INET;
        *hasIpv6 = *hasIpv6 || current->ai_family == AF_INET6;
    }
    freeaddrinfo(results);
    return 0;
}

bool isPrivateNetworkAddress(const struct sockaddr_storage* addr)
{
    if (addr->ss_family == AF_INET) {
        const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
        return (ip & 0xFF000000) == 0x0A000000 || // 10.0.0.0/8
               (ip & 0xFFF00000) == 0xAC100000 || // 172.16.0.0/12
               (ip & 0xFFFF0000) == 0xC0A80000 || // 192.168.0.0/16
               (ip & 0xFFFF0000) == 0xA9FE0000;   // 169.254.0.0/16
    }
    if (addr->ss_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || // fe80::/10 link-local
               (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) || // fec0::/10 site-local
               (b[0] & 0xFE) == 0xFC;                     // fc00::/7 unique local
    }
    return false;
}

namespace {

// Where RFC 6052 puts the IPv4 address for each prefix length; for 40 to 64 bits the address
// steps over byte 8, which the format reserves.
struct Nat64Layout
{
    // The number of leading address bytes that make up the prefix: 4 for /32 up to 12 for /96.
    int prefixBytes;
    // The positions of the four IPv4 bytes, in order; for example, the 5-byte (/40) prefix places
    // them at 5, 6, 7 and 9.
    int ipv4Bytes[4];
};

constexpr Nat64Layout kNat64Layouts[] = {
    {4, {4, 5, 6, 7}},   {5, {5, 6, 7, 9}},    {6, {6, 7, 9, 10}},
    {7, {7, 9, 10, 11}}, {8, {9, 10, 11, 12}}, {12, {12, 13, 14, 15}},
};

// The well-known addresses that "ipv4only.arpa." resolves to (RFC 7050).
constexpr uint8_t kIpv4OnlyAddresses[][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};

// True when the bytes at the layout's IPv4 positions spell either well-known address.
bool embedsWellKnownAddress(const uint8_t* address, const Nat64Layout& layout)
{
    for (const auto& known : kIpv4OnlyAddresses) {
        bool same = true;
        for (int i = 0; i < 4 && same; i++) {
            same = address[layout.ipv4Bytes[i]] == known[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

} // namespace

// For each answer, the layout is found from where a well-known address sits in it. The host
// matches when its prefix bytes and the bytes after the embedded IPv4 address equal the answer's.
// The IPv4 bytes themselves, and any reserved byte between them, are not compared, since they vary
// with the destination.
bool isNat64SynthesizedAddressAmong(const struct sockaddr_storage* addr,
                                    const struct in6_addr* answers, int answerCount)
{
    if (addr->ss_family != AF_INET6) {
        return false;
    }
    const uint8_t* host = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    for (int a = 0; a < answerCount; a++) {
        const uint8_t* answer = answers[a].s6_addr;
        const Nat64Layout* found = nullptr;
        int matches = 0;
        for (const Nat64Layout& layout : kNat64Layouts) {
            if (embedsWellKnownAddress(answer, layout)) {
                found = &layout;
                matches++;
            }
        }
        // Two readings of the same answer leave the prefix unknown.
        if (matches != 1) {
            continue;
        }
        // For example, the 12-byte layout ends at byte 15, so suffixStart is 16 and no suffix is
        // compared; the 4-byte layout compares bytes 8-15.
        const int suffixStart = found->ipv4Bytes[3] + 1;
        if (memcmp(host, answer, static_cast<size_t>(found->prefixBytes)) == 0 &&
            memcmp(host + suffixStart, answer + suffixStart,
                   static_cast<size_t>(16 - suffixStart)) == 0) {
            return true;
        }
    }
    return false;
}

// Looks up the IPv6 addresses of ipv4only.arpa. through the system resolver; a failed or empty
// lookup counts as "not synthesized".
bool isNat64SynthesizedAddress(const struct sockaddr_storage* addr)
{
    if (addr->ss_family != AF_INET6) {
        return false;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* results = nullptr;
    const int error = getaddrinfo("ipv4only.arpa.", nullptr, &hints, &results);
    if (error != 0) {
        StrmLog("Radoro is not running in NAT64 environment (%d)\n", error);
        return false;
    }
    if (results == nullptr) {
        StrmLog("getaddrinfo(ipv4only.arpa.) returned success without addresses\n");
        return false;
    }

    struct in6_addr answers[kMaxNat64Answers];
    int answerCount = 0;
    for (const addrinfo* current = results; current != nullptr && answerCount < kMaxNat64Answers;
         current = current->ai_next) {
        // Only entries long enough to hold a sockaddr_in6 are read.
        if (current->ai_family == AF_INET6 && current->ai_addrlen >= sizeof(sockaddr_in6)) {
            answers[answerCount++] =
                reinterpret_cast<const sockaddr_in6*>(current->ai_addr)->sin6_addr;
        }
    }
    freeaddrinfo(results);
    return isNat64SynthesizedAddressAmong(addr, answers, answerCount);
}
