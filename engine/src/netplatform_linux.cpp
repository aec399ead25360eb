/*
 * Implements the socket services on POSIX systems, mostly as thin wrappers that return errno on
 * failure. Start-up and clean-up hold no library and only keep two counters. The clean-up side
 * never lets these counters go below zero. NetPoll translates the entries into a pollfd array and
 * back. QoS marking sets traffic-class options on the socket itself, so no service has to be
 * started first.
 */
#include "netplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace {
// POSIX sockets need no library, but the pairing of start-up and clean-up is kept all the same.
std::atomic<int> s_SocketsHeld{0};
std::atomic<int> s_TransportsHeld{0};

// Decrements by compare-and-swap only while the count is positive, so an unpaired clean-up leaves
// 0 instead of going negative, even against concurrent calls. On failure compare_exchange_weak
// reloads current, so the loop retries with the fresh value.
void release(std::atomic<int>& held)
{
    int current = held;
    while (current > 0 && !held.compare_exchange_weak(current, current - 1)) {
    }
}
} // namespace

int NetInitializeSockets()
{
    s_SocketsHeld++;
    return 0;
}

void NetCleanupSockets()
{
    release(s_SocketsHeld);
}

int NetStartControlTransport()
{
    // No library to hold, and the traffic class is set per socket without a QoS service.
    s_TransportsHeld++;
    return 0;
}

void NetStopControlTransport()
{
    release(s_TransportsHeld);
}

int NetSocketsHeld()
{
    return s_SocketsHeld;
}

int NetControlTransportsHeld()
{
    return s_TransportsHeld;
}

int NetLastSocketError()
{
    return errno;
}

void NetSetLastSocketError(int error)
{
    errno = error;
}

int NetResolverError(int result)
{
    // EAI_SYSTEM means the real cause is in errno, so that code is reported instead.
    return result == EAI_SYSTEM ? errno : result;
}

SOCKET NetCreateSocket(int family, int type, int protocol)
{
    // SOCK_CLOEXEC sets close-on-exec atomically with the socket's creation.
    return socket(family, type | SOCK_CLOEXEC, protocol);
}

void NetCloseSocket(SOCKET s)
{
    const int saved = errno;
    close(s);
    errno = saved;
}

int NetSetSocketNonBlocking(SOCKET s, bool nonBlocking)
{
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) {
        return errno;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(s, F_SETFL, wanted) < 0) {
        return errno;
    }
    return 0;
}

int NetSetReceiveTimeout(SOCKET s, int timeoutMs)
{
    struct timeval tv;
    // The milliseconds split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0 ? errno : 0;
}

int NetDisablePathMtuDiscovery(SOCKET s, int family)
{
    if (family == AF_INET) {
        const int value = IP_PMTUDISC_DONT;
        return setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value)) < 0 ? errno : 0;
    }
    if (family == AF_INET6) {
        const int value = IPV6_PMTUDISC_DONT;
        return setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value)) < 0 ? errno
                                                                                         : 0;
    }
    return 0;
}

int NetPoll(NetPollEntry* entries, int count, int timeoutMs)
{
    // The limit counts entries, not interests: up to 128, since one entry may want both reading
    // and writing.
    if (count < 0 || count > 2 * kNetPollMaxPerInterest) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd fds[2 * kNetPollMaxPerInterest];
    for (int i = 0; i < count; i++) {
        entries[i].readable = entries[i].writable = entries[i].failed = false;
        fds[i].fd = entries[i].fd;
        fds[i].events =
            short((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
        if (fds[i].events == 0) {
            fds[i].fd = -1; // no interest: ignored, as select would
        }
    }
    // A negative timeout becomes poll's -1, an unlimited wait. A result of 0 (timeout) or -1
    // (error, errno set) passes straight through.
    const int ready = poll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
    if (ready <= 0) {
        return ready;
    }
    int reported = 0;
    for (int i = 0; i < count; i++) {
        const short got = fds[i].revents;
        if (got == 0) {
            continue;
        }
        // One invalid descriptor fails the whole call with EBADF, even when other entries were
        // ready.
        if ((got & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        NetPollEntry& entry = entries[i];
        entry.readable = entry.wantRead && (got & (POLLIN | POLLERR | POLLHUP)) != 0;
        entry.writable = entry.wantWrite && (got & POLLOUT) != 0;
        // POLLERR sets both readable and failed. A write waiter thus sees a refused connect, and a
        // read waiter's receive reports the error.
        entry.failed = entry.wantWrite && (got & POLLERR) != 0;
        if (entry.readable || entry.writable || entry.failed) {
            reported++;
        }
    }
    return reported;
}

int NetReceiveDatagram(SOCKET s, char* buffer, int size, bool dontWait,
                       struct sockaddr_storage* from, SOCKADDR_LEN* fromLen, long long* fullSize)
{
    struct iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = static_cast<size_t>(size);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = from;
    msg.msg_namelen = from != nullptr ? *fromLen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    // MSG_TRUNC makes the system report the datagram's real length, so an oversized one is
    // recognised (and consumed) instead of being handed on cut short.
    const ssize_t received = recvmsg(s, &msg, (dontWait ? MSG_DONTWAIT : 0) | MSG_TRUNC);
    if (received < 0) {
        return -1;
    }
    // With MSG_TRUNC recvmsg returns the datagram's full length. A 2000-byte datagram into a
    // 1500-byte buffer therefore yields kNetDatagramTooLarge with *fullSize 2000.
    if (received > size || (msg.msg_flags & MSG_TRUNC) != 0) {
        *fullSize = received;
        return kNetDatagramTooLarge;
    }
    if (from != nullptr) {
        *fromLen = msg.msg_namelen;
    }
    return static_cast<int>(received);
}

bool NetGetRandomBytes(void* buffer, size_t length)
{
    // getrandom blocks only until the pool is first seeded; a few interrupted or short reads are
    // all that can happen, so a handful of attempts is plenty.
    constexpr int kMaxAttempts = 8;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    // Each attempt asks only for the missing bytes. An EINTR, a short read or a zero result spends
    // an attempt, and if eight attempts leave the buffer unfilled the result is false.
    for (int attempt = 0; attempt < kMaxAttempts && filled < length; attempt++) {
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return filled == length;
}

int NetDisableUdpConnectionReset(SOCKET)
{
    return 0;
}

int NetMarkControlSocket(SOCKET s, int family, const struct sockaddr*, SOCKADDR_LEN)
{
    // kControlTrafficClass is (46 << 2) | 1 = 185: DSCP in the upper six bits, ECN in the low two.
    const int trafficClass = kControlTrafficClass;
    // The first failure is kept. IPV6_TCLASS decides for an IPv6 socket, while IP_TOS is tried on
    // every socket but its failure counts only on an IPv4 socket.
    int result = 0;
    if (family == AF_INET6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass)) < 0) {
        result = errno;
    }
    // A dual-stack IPv6 socket sends to IPv4 peers with the IPv4 option.
    if (setsockopt(s, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass)) < 0 &&
        family == AF_INET && result == 0) {
        result = errno;
    }
    return result;
}
