#include "netplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/random.h>
#include <unistd.h>

int NetInitializeSockets()
{
    // POSIX sockets need no library start-up.
    return 0;
}

void NetCleanupSockets() {}

int NetLastSocketError()
{
    return errno;
}

void NetSetLastSocketError(int error)
{
    errno = error;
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

bool NetGetRandomBytes(void* buffer, size_t length)
{
    // getrandom blocks only until the pool is first seeded; a few interrupted or short reads are
    // all that can happen, so a handful of attempts is plenty.
    constexpr int kMaxAttempts = 8;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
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

int NetMarkControlSocket(SOCKET s, int family)
{
    const int trafficClass = kControlTrafficClass;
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
