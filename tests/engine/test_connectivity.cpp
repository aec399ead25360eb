// The port diagnostics: the port-flag tables and StrmTestClientConnectivity against listeners on
// the host's fixed ports, inside a network namespace of the test's own.

#include "Strm.h"
#include "nettest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using NetTest::boundLoopback;
using NetTest::LogCapture;

namespace {

// Indices 0-2 give the TCP ports and 8-11 the UDP ports; the gaps, and any index outside 0-15 such
// as -1 or 31, give 0.
TEST(PortFlagsTest, EveryBitNamesItsPort)
{
    // Index i here is also bit i of a port-flag word. The stringify cases below turn 0x0501 (bits
    // 0, 8 and 10) into TCP 47984, UDP 47998 and UDP 48000, and 48010 appears once for each
    // protocol.
    const unsigned short ports[] = {47984, 47989, 48010, 0,     0, 0, 0, 0,
                                    47998, 47999, 48000, 48010, 0, 0, 0, 0};
    for (int index = 0; index < 16; index++) {
        EXPECT_EQ(StrmGetPortFromPortFlagIndex(index), ports[index]) << index;
    }
    EXPECT_EQ(StrmGetPortFromPortFlagIndex(-1), 0);
    EXPECT_EQ(StrmGetPortFromPortFlagIndex(31), 0);
}

TEST(PortFlagsTest, FailuresPointAtThePortsThatCarryThem)
{
    // Only two stages carry flags. The RTSP handshake gets 0x0C04, which is bits 2, 10 and 11 (TCP
    // 48010, UDP 48000 and UDP 48010), and the control stream start gets bit 9 (UDP 47999); every
    // other stage below STAGE_MAX gets 0.
    for (int stage = STAGE_NONE; stage < STAGE_MAX; stage++) {
        const unsigned int expected = stage == STAGE_RTSP_HANDSHAKE         ? 0x0C04u
                                      : stage == STAGE_CONTROL_STREAM_START ? 0x0200u
                                                                            : 0u;
        EXPECT_EQ(StrmGetPortFlagsFromStage(stage), expected) << stage;
    }
    // 0x0500 is bits 8 and 10, UDP 47998 and UDP 48000; zero, the negative codes and 10054 map to
    // no flags at all.
    EXPECT_EQ(StrmGetPortFlagsFromTerminationErrorCode(STRM_ERR_NO_VIDEO_TRAFFIC), 0x0500u);
    for (const int code : {0, -1, -101, -102, 10054}) {
        EXPECT_EQ(StrmGetPortFlagsFromTerminationErrorCode(code), 0u) << code;
    }
}

// Entries are written whole or not at all. With 9 bytes, "TCP 47984" and its terminator (10 bytes)
// do not fit, so the result is empty. A bit whose index has port 0 still prints, as "TCP 0" or
// "UDP 0".
TEST(PortFlagsTest, StringifiedFlagsListWholeEntriesInBitOrder)
{
    struct Case
    {
        unsigned int flags;
        const char* separator;
        int bufferSize;
        const char* text;
    } cases[] = {
        {0x0501, ", ", 64, "TCP 47984, UDP 47998, UDP 48000"},
        {0x0F07, "/", 128, "TCP 47984/TCP 47989/TCP 48010/UDP 47998/UDP 47999/UDP 48000/UDP 48010"},
        {0x0008, ", ", 64, "TCP 0"},
        {0x1000, ", ", 64, "UDP 0"},
        {0, ", ", 64, ""},
        // "TCP 47984, UDP 47998" needs 21 bytes with the terminator; one less keeps one entry.
        {0x0101, ", ", 21, "TCP 47984, UDP 47998"},
        {0x0101, ", ", 20, "TCP 47984"},
        {0x0001, ", ", 9, ""},
        {0x0001, ", ", 1, ""},
    };
    for (const Case& c : cases) {
        // The buffer holds bufferSize bytes plus 8 guard bytes of '#', so a write past bufferSize
        // shows up in the check below.
        std::vector<char> buffer(static_cast<size_t>(c.bufferSize) + 8, '#');
        StrmStringifyPortFlags(c.flags, c.separator, buffer.data(), c.bufferSize);
        EXPECT_STREQ(buffer.data(), c.text) << std::hex << c.flags << " in " << c.bufferSize;
        // buffer[bufferSize] is the first guard byte; it must still be '#' even when entries are
        // dropped to fit.
        EXPECT_EQ(buffer[static_cast<size_t>(c.bufferSize)], '#') << "wrote past the buffer";
    }
}

// 0x0008 is bit 3, and 0xF0F8 covers bits 3-7 and 12-15; all of these are indices whose port is 0.
// Nothing is probed, and 0 comes back even for a host in the reserved .invalid domain.
TEST(PortFlagsTest, UntestableBitsAloneNeedNoServer)
{
    EXPECT_EQ(StrmTestClientConnectivity("unused.invalid", 47984, 0x0008), 0);
    EXPECT_EQ(StrmTestClientConnectivity("unused.invalid", 47984, 0xF0F8), 0);
}

// Echoes every datagram on its sockets and keeps what arrived, until stopped (at most 20 s).
class UdpEcho
{
public:
    // The thread starts in the body, after every member it uses (m_Stop, m_Lock, m_Received) has
    // been constructed.
    explicit UdpEcho(std::vector<SOCKET> sockets) : m_Sockets(std::move(sockets))
    {
        m_Thread = std::thread([this] { run(); });
    }
    // run() sees m_Stop within one 100 ms poll, and the join must finish before the members it
    // touches are destroyed.
    ~UdpEcho()
    {
        m_Stop = true;
        m_Thread.join();
    }
    // Returns a copy taken under the lock, so callers can read it while run() keeps appending.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Received;
    }
    // The datagrams once `count` have arrived, or after 2 s, whichever comes first.
    std::vector<std::string> waitForReceived(size_t count)
    {
        // Checks every 10 ms, 200 times at most, then returns whatever has arrived, which can be
        // fewer than count.
        for (int waited = 0; waited < 2000 && received().size() < count; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return received();
    }

private:
    void run()
    {
        // 200 rounds of at most 100 ms bound the thread to about 20 s even if m_Stop is never set.
        for (int round = 0; round < 200 && !m_Stop; round++) {
            // The entries are rebuilt each round, so every entry's revents starts at 0.
            std::vector<SocketPollEntry> entries;
            for (SOCKET s : m_Sockets) {
                entries.push_back({s, kPollReadNormal, 0});
            }
            // A timeout or an error skips to the next round, which re-checks m_Stop.
            if (pollSockets(entries.data(), static_cast<int>(entries.size()), 100) <= 0) {
                continue;
            }
            for (const SocketPollEntry& entry : entries) {
                if (entry.revents == 0) {
                    continue;
                }
                char buffer[2048];
                sockaddr_storage from;
                socklen_t fromLen = sizeof(from);
                // Reads one datagram per ready socket per round; a failed read is neither echoed
                // nor kept.
                const ssize_t got = recvfrom(entry.fd, buffer, sizeof(buffer), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (got < 0) {
                    continue;
                }
                // The datagram goes back to the address it came from and is recorded only after
                // the echo.
                sendto(entry.fd, buffer, static_cast<size_t>(got), 0,
                       reinterpret_cast<sockaddr*>(&from), fromLen);
                std::lock_guard<std::mutex> guard(m_Lock);
                m_Received.emplace_back(buffer, static_cast<size_t>(got));
            }
        }
    }

    std::vector<SOCKET> m_Sockets;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    std::vector<std::string> m_Received;
    std::thread m_Thread;
};

class ConnectivityTest : public ::testing::Test
{
protected:
    // Its own network namespace lets the test bind the host's fixed ports on loopback without
    // meeting other listeners.
    void SetUp() override { NETTEST_ENTER_OWN_NETWORK(); }
    void TearDown() override
    {
        // This runs after the test body, so any UdpEcho there has already joined its thread before
        // its sockets close.
        for (SOCKET s : m_Sockets) {
            close(s);
        }
    }
    // Binds a loopback socket of the given type on port and keeps it for TearDown to close.
    SOCKET open(int type, unsigned short port)
    {
        const SOCKET s = boundLoopback(type, port);
        EXPECT_NE(s, INVALID_SOCKET) << port;
        m_Sockets.push_back(s);
        return s;
    }

    std::vector<SOCKET> m_Sockets;
};

TEST_F(ConnectivityTest, ClosedAndSilentPortsAreReportedAsFailing)
{
    open(SOCK_STREAM, 47984);
    open(SOCK_STREAM, 48010);
    open(SOCK_DGRAM, 47999); // bound but never answers: only the timeout ends its test
    UdpEcho echo({open(SOCK_DGRAM, 47998), open(SOCK_DGRAM, 48010)});
    // Closed: TCP 47989 and UDP 48000.

    LogCapture log;
    // 47984 is the reference port and has a listener. The result holds exactly the bits of the
    // closed TCP 47989, the silent UDP 47999 and the closed UDP 48000.
    EXPECT_EQ(StrmTestClientConnectivity("127.0.0.1", 47984, STRM_PORT_FLAGS_TESTABLE),
              STRM_PORT_FLAG_TCP_47989 | STRM_PORT_FLAG_UDP_47999 | STRM_PORT_FLAG_UDP_48000)
        << LogCapture::all();
    EXPECT_TRUE(LogCapture::contains("TCP port 48010 test successful")) << LogCapture::all();
    EXPECT_TRUE(LogCapture::contains("UDP port 48010 test successful")) << LogCapture::all();
    EXPECT_TRUE(LogCapture::contains("Connection timed out after 3 seconds")) << LogCapture::all();

    // Every echoed datagram must be the 1040-byte test packet: the 12-character marker followed by
    // zeros.
    std::string payload(1040, '\0');
    payload.replace(0, 12, "quenta-ctest");
    const std::vector<std::string> received = echo.received();
    ASSERT_FALSE(received.empty());
    for (const std::string& datagram : received) {
        EXPECT_EQ(datagram, payload);
    }
}

TEST_F(ConnectivityTest, OnlyTheRequestedPortsAreProbed)
{
    open(SOCK_STREAM, 47984);
    UdpEcho echo({open(SOCK_DGRAM, 47998)});
    // Only UDP 47998 and TCP 48010 are requested. TCP 48010 has no listener, so its bit alone is
    // returned.
    EXPECT_EQ(StrmTestClientConnectivity("127.0.0.1", 47984,
                                         STRM_PORT_FLAG_UDP_47998 | STRM_PORT_FLAG_TCP_48010),
              static_cast<int>(STRM_PORT_FLAG_TCP_48010));
    EXPECT_EQ(echo.waitForReceived(3).size(), 3u); // three test packets
}

TEST_F(ConnectivityTest, ServerThatRefusesTheReferencePortCannotBeTested)
{
    open(SOCK_STREAM, 47984);
    LogCapture log;
    // The reference port 47989 has no listener, so the call returns -1 instead of port flags, and
    // TCP 47984 is not reported.
    EXPECT_EQ(StrmTestClientConnectivity("127.0.0.1", 47989, STRM_PORT_FLAG_TCP_47984), -1);
    EXPECT_TRUE(LogCapture::contains("No working addresses found for host: 127.0.0.1"))
        << LogCapture::all();
}

} // namespace
