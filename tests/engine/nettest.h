// Helpers for the engine's network tests: a network namespace of the test's own (so the host's
// fixed ports can be bound without colliding with tests running beside it), a capture of the
// engine log, and small loopback socket helpers.
#pragma once

#include "connection.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace NetTest {

// Set by scripts/sandbox, whose private network has only loopback. Outside it a test binary
// started by hand must not create namespaces or bind the host's ports.
inline bool inSandbox()
{
    const char* value = getenv("HALVEX_IN_SANDBOX");
    return value != nullptr && strcmp(value, "1") == 0;
}

// Moves the calling process (single-threaded at this point) into a fresh network namespace and
// brings its loopback up. Only inside the sandbox, whose user namespace grants the right.
inline bool enterOwnNetwork(std::string* why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (!up) {
        *why = std::string("bringing loopback up: ") + strerror(errno);
    }
    if (s >= 0) {
        close(s);
    }
    return up;
}

#define NETTEST_ENTER_OWN_NETWORK()                                                                \
    do {                                                                                           \
        if (!NetTest::inSandbox()) {                                                               \
            GTEST_SKIP() << "needs the private network of scripts/sandbox";                        \
        }                                                                                          \
        std::string why;                                                                           \
        ASSERT_TRUE(NetTest::enterOwnNetwork(&why)) << why;                                        \
    } while (0)

// Collects the engine's log lines while alive. One at a time: the log entry is process-wide.
class LogCapture
{
public:
    LogCapture()
    {
        clear();
        m_Previous = ListenerCallbacks.logMessage;
        ListenerCallbacks.logMessage = &LogCapture::sink;
    }
    ~LogCapture() { ListenerCallbacks.logMessage = m_Previous; }

    static void clear()
    {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
    }
    static bool contains(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(mutex());
        return std::any_of(lines().begin(), lines().end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }
    static std::string all()
    {
        std::lock_guard<std::mutex> guard(mutex());
        std::string text;
        for (const std::string& line : lines()) {
            text += line;
        }
        return text;
    }

private:
    static void sink(const char* format, ...)
    {
        char line[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }

    ConnListenerLogMessage m_Previous;
};

inline sockaddr_storage loopback4(unsigned short port = 0)
{
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

inline unsigned short localPort(SOCKET s)
{
    sockaddr_storage storage;
    socklen_t len = sizeof(storage);
    getsockname(s, reinterpret_cast<sockaddr*>(&storage), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A socket of `type` bound to 127.0.0.1:`port` (0 = any), listening when it is TCP.
inline SOCKET boundLoopback(int type, unsigned short port = 0)
{
    const SOCKET s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_storage addr = loopback4(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) != 0 ||
        (type == SOCK_STREAM && listen(s, 16) != 0)) {
        close(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace NetTest
