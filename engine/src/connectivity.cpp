// The port diagnostics: which host ports a failure points at, and a reachability test of those
// ports against a connection-test server.

#include "Strm.h"
#include "log.h"
#include "sockets.h"

#include <string.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Bits 0-7 name TCP ports, bits 8 and up UDP ports.
constexpr int kFirstUdpPortFlagIndex = 8;
// Bits 0 through 11 are the only ones probed, and this count also sizes the probe and poll arrays;
// higher flag bits are never tested.
constexpr int kPortFlagCount = 12;

// Each UDP probe sends this many bytes: the payload text at the front and zeros after it. The echo
// buffer is the same size.
constexpr int kUdpTestPacketBytes = 1040;
// Three datagrams are sent per UDP port with 50 ms between them, so each UDP port adds about 100
// ms of sleeping before polling starts.
constexpr int kUdpTestPacketCount = 3;
constexpr int kUdpTestPacketSpacingMs = 50;
constexpr char kUdpTestPayload[] = "quenta-ctest";
// Each poll round waits at most this long. A round in which nothing becomes ready ends the whole
// test.
constexpr int kPortTestTimeoutSec = 3;

// One outstanding probe: its socket, and the flag bit it tests so that success can clear that bit.
// It also holds the port for logging, and whether readiness means readable (a UDP echo) or
// writable (a TCP connect).
struct PortProbe
{
    SOCKET sock;
    int index;
    unsigned short port;
    bool udp;
};

// UDP sockets are connected so that an ICMP port-unreachable fails the probe at once instead of
// waiting out the timeout.
bool sendUdpProbes(SOCKET s, const sockaddr_storage& target, SOCKADDR_LEN targetLen,
                   unsigned short port)
{
    char packet[kUdpTestPacketBytes] = {};
    // Subtracting one leaves out the string's terminating NUL; the rest of the zero-filled packet
    // stays zero.
    memcpy(packet, kUdpTestPayload, sizeof(kUdpTestPayload) - 1);
    if (connect(s, reinterpret_cast<const sockaddr*>(&target), targetLen) == SOCKET_ERROR) {
        StrmLog("Failed to send test packet to UDP %u: %d\n", port, NetLastSocketError());
        return false;
    }
    for (int i = 0; i < kUdpTestPacketCount; i++) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kUdpTestPacketSpacingMs));
        }
        // Any send error ends this port's probe. The caller closes the socket and the port's bit
        // stays in the failing mask.
        if (send(s, packet, sizeof(packet), NET_MSG_NOSIGNAL) < 0) {
            StrmLog("Failed to send test packet to UDP %u: %d\n", port, NetLastSocketError());
            return false;
        }
    }
    return true;
}

// Closes the first count probes. Every exit path that still holds open sockets calls it.
void closeProbes(PortProbe* probes, int count)
{
    for (int i = 0; i < count; i++) {
        NetCloseSocket(probes[i].sock);
    }
}

} // namespace

// Maps a flag bit to its port number. Indexes 2 and 11 both give 48010, once as TCP and once as
// UDP; indexes with no case, including 3-7, give 0.
unsigned short StrmGetPortFromPortFlagIndex(int portFlagIndex)
{
    switch (portFlagIndex) {
    case 0:
        return 47984;
    case 1:
        return 47989;
    case 2:
    case 11:
        return 48010;
    case 8:
        return 47998;
    case 9:
        return 47999;
    case 10:
        return 48000;
    default:
        return 0;
    }
}

// Ports worth checking when the start sequence fails at a given stage. Any stage other than the
// two listed returns no flags.
unsigned int StrmGetPortFlagsFromStage(int stage)
{
    switch (stage) {
    case STAGE_RTSP_HANDSHAKE:
        return STRM_PORT_FLAG_TCP_48010 | STRM_PORT_FLAG_UDP_48000 | STRM_PORT_FLAG_UDP_48010;
    case STAGE_CONTROL_STREAM_START:
        return STRM_PORT_FLAG_UDP_47999;
    default:
        return 0;
    }
}

// Only the no-video-traffic termination points at ports, the two UDP flags; every other code
// yields 0.
unsigned int StrmGetPortFlagsFromTerminationErrorCode(int errorCode)
{
    if (errorCode == STRM_ERR_NO_VIDEO_TRAFFIC) {
        return STRM_PORT_FLAG_UDP_47998 | STRM_PORT_FLAG_UDP_48000;
    }
    return 0;
}

// Writes entries such as "TCP 47984" joined by separator. For example, bits 0 and 10 with ", "
// give "TCP 47984, UDP 48000". A zero mask leaves an empty string, and a null or empty buffer is
// left untouched.
void StrmStringifyPortFlags(unsigned int portFlags, const char* separator, char* outputBuffer,
                            int outputBufferLength)
{
    if (outputBuffer == nullptr || outputBufferLength <= 0) {
        return;
    }
    outputBuffer[0] = '\0';
    int used = 0;
    bool first = true;
    for (int i = 0; i < 32; i++) {
        if ((portFlags & (1u << i)) == 0) {
            continue;
        }
        const int written =
            snprintf(outputBuffer + used, static_cast<size_t>(outputBufferLength - used), "%s%s %u",
                     first ? "" : separator, i < kFirstUdpPortFlagIndex ? "TCP" : "UDP",
                     static_cast<unsigned>(StrmGetPortFromPortFlagIndex(i)));
        if (written < 0 || written >= outputBufferLength - used) {
            // Only whole entries: drop the one that did not fit.
            outputBuffer[used] = '\0';
            return;
        }
        used += written;
        first = false;
    }
}

// Returns -1 when socket setup, name resolution, socket creation or polling fails, and 0 when no
// testable port was asked for. Otherwise it returns the mask of requested ports that did not prove
// reachable.
int StrmTestClientConnectivity(const char* testServer, unsigned short referencePort,
                               unsigned int testPortFlags)
{
    // Bits outside the testable set are dropped before anything is opened, so they never appear in
    // the result.
    testPortFlags &= STRM_PORT_FLAGS_TESTABLE;
    if (testPortFlags == 0) {
        return 0;
    }

    const int initError = NetInitializeSockets();
    if (initError != 0) {
        StrmLog("Failed to initialize sockets: %d\n", initError);
        return -1;
    }

    sockaddr_storage server;
    SOCKADDR_LEN serverLen = 0;
    if (StrmResolveHostName(testServer, AF_UNSPEC, referencePort | kResolveForceTestFlag, &server,
                            &serverLen) != 0) {
        NetCleanupSockets();
        return -1;
    }

    // Every requested bit starts as failing and is cleared only by a successful probe. Ports whose
    // probe could not start, or that time out, stay set.
    unsigned int failing = testPortFlags;
    PortProbe probes[kPortFlagCount];
    int pending = 0;
    for (int index = 0; index < kPortFlagCount; index++) {
        if ((testPortFlags & (1u << index)) == 0) {
            continue;
        }
        const bool udp = index >= kFirstUdpPortFlagIndex;
        const SOCKET s = createSocket(server.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM,
                                      udp ? IPPROTO_UDP : IPPROTO_TCP, true);
        if (s == INVALID_SOCKET) {
            StrmLog("Failed to create socket: %d\n", NetLastSocketError());
            closeProbes(probes, pending);
            NetCleanupSockets();
            return -1;
        }
        const unsigned short port = StrmGetPortFromPortFlagIndex(index);
        // Each probe copies the resolved server address and puts its own port into it.
        sockaddr_storage target = server;
        setPort(&target, port);

        if (udp) {
            if (!sendUdpProbes(s, target, serverLen, port)) {
                NetCloseSocket(s);
                continue;
            }
        } else if (connect(s, reinterpret_cast<const sockaddr*>(&target), serverLen) ==
                   SOCKET_ERROR) {
            const int error = NetLastSocketError();
            // In-progress is the normal result of this asynchronous connect; the poll for
            // writability finishes it.
            if (error != NET_EINPROGRESS && error != NET_EWOULDBLOCK) {
                StrmLog("Failed to start async connect to TCP %u: %d\n", port, error);
                NetCloseSocket(s);
                continue;
            }
        }
        probes[pending++] = {s, index, port, udp};
    }

    // Every round that does not time out settles at least one probe, so this ends after at most
    // one round per probe.
    while (pending > 0) {
        // Rebuilt every round so that entry i matches probe i after the compaction below.
        SocketPollEntry entries[kPortFlagCount];
        for (int i = 0; i < pending; i++) {
            entries[i] = {probes[i].sock, probes[i].udp ? kPollReadNormal : kPollWrite, 0};
        }
        const int ready = pollSockets(entries, pending, kPortTestTimeoutSec * 1000);
        if (ready < 0) {
            StrmLog("pollSockets() failed: %d\n", NetLastSocketError());
            closeProbes(probes, pending);
            NetCleanupSockets();
            return -1;
        }
        // On timeout each still-pending probe keeps its failing bit, and its socket is closed
        // after the loop.
        if (ready == 0) {
            StrmLog("Connection timed out after %d seconds\n", kPortTestTimeoutSec);
            break;
        }

        // Unready probes slide to the front in order while settled ones are closed here, so
        // pending counts only open sockets.
        int kept = 0;
        for (int i = 0; i < pending; i++) {
            const PortProbe& probe = probes[i];
            if (entries[i].revents == 0) {
                probes[kept++] = probe;
                continue;
            }
            int error = 0;
            if (probe.udp) {
                char echo[kUdpTestPacketBytes];
                // Any datagram received counts as the echo; a recv error fails the port.
                if (recv(probe.sock, echo, sizeof(echo), 0) < 0) {
                    error = NetLastSocketError();
                    StrmLog("UDP port %u test failed: %d\n", probe.port, error);
                } else {
                    StrmLog("UDP port %u test successful\n", probe.port);
                }
            } else {
                // SO_ERROR holds the outcome of the asynchronous connect. A poll error flag with
                // no stored error still counts as a failure.
                socklen_t errorLen = sizeof(error);
                if (getsockopt(probe.sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                               &errorLen) < 0) {
                    error = NetLastSocketError();
                }
                if (error == 0 && (entries[i].revents & kPollError) != 0) {
                    error = -1;
                }
                if (error != 0) {
                    StrmLog("TCP port %u test failed: %d\n", probe.port, error);
                } else {
                    StrmLog("TCP port %u test successful\n", probe.port);
                }
            }
            if (error == 0) {
                failing &= ~(1u << probe.index);
            }
            NetCloseSocket(probe.sock);
        }
        pending = kept;
    }

    closeProbes(probes, pending);
    NetCleanupSockets();
    return static_cast<int>(failing);
}
