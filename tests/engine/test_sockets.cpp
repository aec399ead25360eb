// The engine's socket helpers on loopback: receive-buffer retries, datagrams that do not fit,
// polling, TCP connect and send, name resolution, and the address tests that decide whether a
// host is local.

#include "nettest.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using NetTest::boundLoopback;
using NetTest::LogCapture;
using NetTest::loopback4;

namespace {

// A receive-buffer size the "system" accepts when at most `limit` (0: never).
struct RecvBufferSystem
{
    // Largest size accepted; 0 makes every positive size fail.
    int limit;
    // Every size the retry loop offered, in order, so a case can check the whole sequence.
    std::vector<int> tried;
};

// Stands in for the real socket option in setRecvBufferSizeWithRetry; context is the
// RecvBufferSystem, which records each size before accepting or refusing it.
bool trySize(void* context, int size)
{
    auto* system = static_cast<RecvBufferSystem*>(context);
    system->tried.push_back(size);
    return size <= system->limit;
}

// One requested size and system limit, with the sizes expected to be tried and the returned size,
// or -1 when none was accepted.
struct RecvBufferCase
{
    int requested;
    int limit;
    std::vector<int> tried;
    int result;
};

TEST(SocketsTest, RefusedReceiveBufferIsLoweredStepwiseToTheMinimum)
{
    // The cases fit lowering by 16384 per refusal down to a floor of 32767: 81920 refused
    // throughout tries 65536, 49152 and 32768, then 32767 because the next step would fall below
    // the floor, and returns -1. For 40000 one step is already under the floor, so 32767 comes
    // second. A request at or below 32767 is tried once only. A 50000 limit stops at 49152.
    const RecvBufferCase cases[] = {
        {81920, 0, {81920, 65536, 49152, 32768, 32767}, -1},
        {81920, 50000, {81920, 65536, 49152}, 49152},
        {81920, 32767, {81920, 65536, 49152, 32768, 32767}, 32767},
        {40000, 0, {40000, 32767}, -1},
        {32767, 0, {32767}, -1},
        {20000, 0, {20000}, -1},
        {65536, 1 << 30, {65536}, 65536},
    };
    for (const RecvBufferCase& c : cases) {
        LogCapture log;
        RecvBufferSystem system{c.limit, {}};
        EXPECT_EQ(setRecvBufferSizeWithRetry(c.requested, trySize, &system), c.result)
            << c.requested << " limit " << c.limit;
        EXPECT_EQ(system.tried, c.tried) << c.requested << " limit " << c.limit;
        // The failure line is expected exactly when no size was accepted.
        EXPECT_EQ(LogCapture::contains("Set rcv buffer size failed: "), c.result < 0)
            << LogCapture::all();
    }
}

// The log has to report the size the kernel reads back, which can differ from the 65536 requested.
TEST(SocketsTest, BoundUdpSocketReportsTheReceiveBufferItGot)
{
    LogCapture log;
    const sockaddr_storage local = loopback4();
    const SOCKET s = bindUdpSocket(AF_INET, &local, sizeof(sockaddr_in), 65536);
    ASSERT_NE(s, INVALID_SOCKET);
    // A nonzero local port shows the socket was actually bound.
    EXPECT_NE(NetTest::localPort(s), 0);
    int obtained = 0;
    socklen_t len = sizeof(obtained);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &obtained, &len), 0);
    EXPECT_TRUE(LogCapture::contains("Receive buffer: requested 65536 bytes, system reports " +
                                     std::to_string(obtained)))
        << LogCapture::all();
    close(s);
}

// Two UDP sockets on loopback; the sender's target is built from the receiver's port once it is
// bound.
class UdpPairTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const sockaddr_storage local = loopback4();
        m_Receiver = bindUdpSocket(AF_INET, &local, sizeof(sockaddr_in), 0);
        m_Sender = bindUdpSocket(AF_INET, &local, sizeof(sockaddr_in), 0);
        ASSERT_NE(m_Receiver, INVALID_SOCKET);
        ASSERT_NE(m_Sender, INVALID_SOCKET);
        m_Target = loopback4(NetTest::localPort(m_Receiver));
    }
    void TearDown() override
    {
        close(m_Receiver);
        close(m_Sender);
    }
    // Sends one datagram of count copies of fill and asserts it went out whole, so any short read
    // later is the receiver's doing.
    void sendBytes(size_t count, char fill)
    {
        const std::string data(count, fill);
        ASSERT_EQ(sendto(m_Sender, data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&m_Target), sizeof(sockaddr_in)),
                  static_cast<ssize_t>(count));
    }

    SOCKET m_Receiver = INVALID_SOCKET;
    SOCKET m_Sender = INVALID_SOCKET;
    sockaddr_storage m_Target;
};

TEST_F(UdpPairTest, OversizedDatagramIsDroppedNotHandedOnCut)
{
    // The timeout keeps a receive from blocking forever if a datagram never arrives.
    ASSERT_EQ(setSocketRecvTimeout(m_Receiver, 100), 0);
    // Covers both the select path and the plain receive path, with a fresh pair of datagrams each
    // time.
    for (const bool useSelect : {true, false}) {
        LogCapture log;
        sendBytes(2000, 'x');
        sendBytes(100, 'y');
        char buffer[1500];
        // 2000 bytes do not fit the 1500-byte buffer; the helper returns 0 and discards the
        // datagram rather than handing on a cut 1500 bytes.
        EXPECT_EQ(recvUdpSocket(m_Receiver, buffer, sizeof(buffer), useSelect), 0);
        EXPECT_TRUE(LogCapture::contains("Dropped oversized UDP datagram: 2000 bytes"))
            << LogCapture::all();
        // The 100-byte datagram queued behind it arrives intact, so the drop consumed exactly one
        // datagram.
        ASSERT_EQ(recvUdpSocket(m_Receiver, buffer, sizeof(buffer), useSelect), 100);
        EXPECT_EQ(std::string(buffer, 100), std::string(100, 'y'));
    }
}

TEST_F(UdpPairTest, ReceiveReportsTimeoutAndSender)
{
    ASSERT_EQ(setSocketRecvTimeout(m_Receiver, 100), 0);
    char buffer[64];
    // With nothing queued, the timeout yields 0 in both modes, the same value a dropped datagram
    // gives.
    EXPECT_EQ(recvUdpSocket(m_Receiver, buffer, sizeof(buffer), true), 0);
    EXPECT_EQ(recvUdpSocket(m_Receiver, buffer, sizeof(buffer), false), 0);

    sendBytes(1500, 'z'); // exactly the buffer size still fits
    char full[1500];
    sockaddr_storage from;
    SOCKADDR_LEN fromLen = sizeof(from);
    EXPECT_EQ(recvUdpSocketFrom(m_Receiver, full, sizeof(full), true, &from, &fromLen), 1500);
    // The reported source port is the sender's; it is stored in network byte order, hence ntohs.
    EXPECT_EQ(NetTest::localPort(m_Sender), ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));

    // dup then close gives a descriptor number that is no longer open; both modes must report -1
    // for it, not 0.
    const int closed = dup(m_Receiver);
    close(closed);
    EXPECT_EQ(recvUdpSocket(closed, buffer, sizeof(buffer), true), -1);
    EXPECT_EQ(recvUdpSocket(closed, buffer, sizeof(buffer), false), -1);
}

TEST(SocketsTest, PollReportsReadWriteAndErrorBits)
{
    const SOCKET listener = boundLoopback(SOCK_STREAM);
    ASSERT_NE(listener, INVALID_SOCKET);
    // A listener with no pending connection is not readable, so a zero timeout returns 0 and
    // leaves revents clear.
    SocketPollEntry idle = {listener, kPollReadNormal, 0};
    EXPECT_EQ(pollSockets(&idle, 1, 0), 0);
    EXPECT_EQ(idle.revents, 0);

    const sockaddr_storage listening = loopback4(NetTest::localPort(listener));
    const SOCKET client =
        connectTcpSocket(&listening, sizeof(sockaddr_in), NetTest::localPort(listener), 2);
    ASSERT_NE(client, INVALID_SOCKET);

    // The closed port: a second listener's port, freed again.
    const SOCKET gone = boundLoopback(SOCK_STREAM);
    const unsigned short closedPort = NetTest::localPort(gone);
    close(gone);
    // The connect result is ignored; the refusal is expected to show up as the error bit in the
    // poll below.
    const SOCKET refused = createSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    const sockaddr_storage closedAddr = loopback4(closedPort);
    connect(refused, reinterpret_cast<const sockaddr*>(&closedAddr), sizeof(sockaddr_in));

    SocketPollEntry entries[] = {
        {listener, kPollReadNormal, 0},
        {client, kPollWrite, 0},
        {refused, kPollWrite, 0},
        {client, 0, 0}, // no interest: never reported
    };
    // The result counts entries with any revents set. The listener is readable because the
    // client's connection waits to be accepted; the fourth entry names the same socket as the
    // second but asks for nothing, so it stays 0 and is not counted.
    ASSERT_EQ(pollSockets(entries, 4, 1000), 3);
    EXPECT_EQ(entries[0].revents, kPollReadNormal);
    EXPECT_EQ(entries[1].revents, kPollWrite);
    EXPECT_TRUE(entries[2].revents & kPollError);
    EXPECT_EQ(entries[3].revents, 0);

    // One entry more than kPollMaxSocketsPerInterest for one interest makes the whole call fail
    // with EINVAL.
    std::vector<SocketPollEntry> tooMany(kPollMaxSocketsPerInterest + 1,
                                         SocketPollEntry{client, kPollReadNormal, 0});
    EXPECT_EQ(pollSockets(tooMany.data(), static_cast<int>(tooMany.size()), 0), -1);
    EXPECT_EQ(NetLastSocketError(), EINVAL);

    close(refused);
    close(client);
    // Polling a closed descriptor fails with -1 instead of reporting an error bit.
    SocketPollEntry stale = {refused, kPollReadNormal, 0};
    EXPECT_EQ(pollSockets(&stale, 1, 0), -1);
    close(listener);
}

TEST(SocketsTest, TcpConnectSendsEverythingWithPathMtuDiscoveryOff)
{
    const SOCKET listener = boundLoopback(SOCK_STREAM);
    ASSERT_NE(listener, INVALID_SOCKET);
    const unsigned short port = NetTest::localPort(listener);
    const sockaddr_storage addr = loopback4(9); // the port argument wins over the address's

    const SOCKET client = connectTcpSocket(&addr, sizeof(sockaddr_in), port, 2);
    ASSERT_NE(client, INVALID_SOCKET);
    int pmtu = -1;
    socklen_t len = sizeof(pmtu);
    // Reads back that connectTcpSocket turned path MTU discovery off.
    ASSERT_EQ(getsockopt(client, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &len), 0);
    EXPECT_EQ(pmtu, IP_PMTUDISC_DONT);
    EXPECT_EQ(enableNoDelay(client), 0);

    std::string message;
    // Decimal counters joined by commas until at least 5000 bytes, so a lost, repeated or
    // reordered chunk shows up in the comparison.
    for (int i = 0; message.size() < 5000; i++) {
        message += std::to_string(i) + ',';
    }
    EXPECT_EQ(sendAllTcp(client, message.data(), static_cast<int>(message.size())),
              static_cast<int>(message.size()));
    // The read loop below stops only on 0 or an error, within 100 reads of 4096 bytes; it depends
    // on this shutdown to reach its end.
    shutdownTcpSocket(client);

    // The connection is already established, so accept takes it from the backlog.
    const SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    std::string received;
    char chunk[4096];
    for (int reads = 0; reads < 100; reads++) {
        const ssize_t got = recv(server, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    EXPECT_EQ(received, message);
    close(server);
    close(client);
    close(listener);
}

TEST(SocketsTest, TcpConnectToClosedPortFailsWithTheSocketError)
{
    // Closing a freshly bound listener leaves a port with nothing listening on it.
    const SOCKET gone = boundLoopback(SOCK_STREAM);
    const unsigned short port = NetTest::localPort(gone);
    close(gone);
    LogCapture log;
    const sockaddr_storage addr = loopback4();
    EXPECT_EQ(connectTcpSocket(&addr, sizeof(sockaddr_in), port, 2), INVALID_SOCKET);
    EXPECT_EQ(NetLastSocketError(), ECONNREFUSED);
    // The log line carries the numeric errno.
    EXPECT_TRUE(LogCapture::contains("connect() failed: " + std::to_string(ECONNREFUSED)))
        << LogCapture::all();
}

TEST(SocketsTest, ResolverTestsTheAddressOnlyWhenAskedOrAmbiguous)
{
    const SOCKET listener = boundLoopback(SOCK_STREAM);
    const unsigned short open = NetTest::localPort(listener);
    const SOCKET gone = boundLoopback(SOCK_STREAM);
    const unsigned short closed = NetTest::localPort(gone);
    close(gone);

    struct Case
    {
        // Port to test-connect; kResolveForceTestFlag is OR'd in to force the test.
        int testPort;
        int result;
    } cases[] = {
        {0, 0},
        {closed, 0}, // a single result is taken untested
        {open | kResolveForceTestFlag, 0},
        {closed | kResolveForceTestFlag, -1},
    };
    // Port 0 asks for no test; the closed port without the flag still succeeds, because a single
    // resolved address is taken untested; with the flag forced, the open port passes and the
    // closed one fails with -1 and the log line.
    for (const Case& c : cases) {
        LogCapture log;
        sockaddr_storage addr;
        SOCKADDR_LEN len = 0;
        ASSERT_EQ(StrmResolveHostName("127.0.0.1", AF_UNSPEC, c.testPort, &addr, &len), c.result)
            << std::hex << c.testPort;
        EXPECT_EQ(LogCapture::contains("No working addresses found for host: 127.0.0.1"),
                  c.result != 0);
        // On success the address comes back as numeric IPv4 with the IPv4 length.
        if (c.result == 0) {
            char text[64];
            addrToString(&addr, text, sizeof(text));
            EXPECT_STREQ(text, "127.0.0.1");
            EXPECT_EQ(len, sizeof(sockaddr_in));
        }
    }
    close(listener);
}

// Builds an address of the family a colon implies, port zero; a literal that does not parse fails
// the test but still returns the zeroed storage.
sockaddr_storage parseAddress(const char* text)
{
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    if (strchr(text, ':') != nullptr) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    }
    return storage;
}

TEST(SocketsTest, AddressTextIsNumericWithIpv6InBrackets)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "[::1]"},
        {"fe80::1:2", "[fe80::1:2]"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
    };
    // IPv4 is printed bare; IPv6, including an IPv4-mapped address, is bracketed.
    for (const auto& [address, text] : cases) {
        const sockaddr_storage storage = parseAddress(address);
        char out[64];
        addrToString(&storage, out, sizeof(out));
        EXPECT_STREQ(out, text);
    }
}

TEST(SocketsTest, PrivateAddressRangesEndExactlyAtTheirBoundaries)
{
    // Each range is probed at its first and last address and one past each end: 10/8, 172.16/12,
    // 192.168/16 and 169.254/16 for IPv4, fe80 through feff and fc00/7 for IPv6. Loopback, 100.64,
    // multicast, documentation and IPv4-mapped private addresses are all expected to be not
    // private.
    const std::pair<const char*, bool> cases[] = {
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.167.255.255", false},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        {"169.253.255.255", false},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.255.0.0", false},
        {"127.0.0.1", false},
        {"100.64.0.1", false},
        {"fe7f:ffff::", false},
        {"fe80::", true},
        {"febf:ffff::", true},
        {"fec0::", true},
        {"feff:ffff::", true},
        {"fe00::", false},
        {"fbff:ffff::", false},
        {"fc00::", true},
        {"fdff:ffff::", true},
        {"ff00::", false},
        {"::1", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.1", false},
    };
    for (const auto& [address, isPrivate] : cases) {
        const sockaddr_storage storage = parseAddress(address);
        EXPECT_EQ(isPrivateNetworkAddress(&storage), isPrivate) << address;
    }
    sockaddr_storage unix;
    // A family that is neither IPv4 nor IPv6 is expected to be not private.
    memset(&unix, 0, sizeof(unix));
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(isPrivateNetworkAddress(&unix));
}

// RFC 6052 section 2.4: 192.0.2.33 under each prefix length. The DNS64 answer for
// "ipv4only.arpa." carries 192.0.0.170 (c000:00aa) or 192.0.0.171 at the same positions.
TEST(SocketsTest, Nat64PrefixIsFoundAtEveryRfc6052Position)
{
    struct Case
    {
        const char* answer;
        const char* host;
        bool synthesized;
    } cases[] = {
        {"2001:db8:c000:aa::", "2001:db8:c000:221::", true},                     // /32
        {"2001:db8:1c0:0:aa::", "2001:db8:1c0:2:21::", true},                    // /40
        {"2001:db8:122:c000:0:aa00::", "2001:db8:122:c000:2:2100::", true},      // /48
        {"2001:db8:122:3c0:0:aa::", "2001:db8:122:3c0:0:221::", true},           // /56
        {"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:c0:2:2100:0", true},  // /64
        {"2001:db8:122:344::192.0.0.170", "2001:db8:122:344::192.0.2.33", true}, // /96
        {"64:ff9b::192.0.0.170", "64:ff9b::192.0.2.33", true},
        {"64:ff9b::192.0.0.171", "64:ff9b::192.0.2.33", true},
        // Another prefix, or a suffix that differs from the answer's, is a real IPv6 address.
        {"64:ff9b::192.0.0.170", "64:ff9c::192.0.2.33", false},
        {"2001:db8:122:344::192.0.0.170", "2001:db8:122:345::192.0.2.33", false},
        {"2001:db8:1c0:0:aa::", "2001:db8:1c0:2:21::1", false},
        {"2001:db8:c000:aa::", "2001:db8:c000:221::5", false},
        // An answer without a well-known address reveals no prefix.
        {"64:ff9b::192.0.2.1", "64:ff9b::192.0.2.33", false},
        // 192.0.0.170 at both the /32 and the /96 position: the prefix is ambiguous.
        {"2001:db8:c000:aa::c000:aa", "2001:db8:c000:221::c000:aa", false},
    };
    for (const Case& c : cases) {
        const sockaddr_storage answer = parseAddress(c.answer);
        const sockaddr_storage host = parseAddress(c.host);
        // One answer per case; the rows expect a host to count as synthesized when it carries the
        // answer's prefix and matches the answer outside the embedded IPv4 address.
        const in6_addr answers[] = {reinterpret_cast<const sockaddr_in6*>(&answer)->sin6_addr};
        EXPECT_EQ(isNat64SynthesizedAddressAmong(&host, answers, 1), c.synthesized)
            << c.answer << " / " << c.host;
    }

    // Any one of several answers may reveal the prefix; an IPv4 host never is NAT64.
    const sockaddr_storage unrelated = parseAddress("2001:db8::1");
    const sockaddr_storage known = parseAddress("64:ff9b::192.0.0.170");
    const in6_addr answers[] = {reinterpret_cast<const sockaddr_in6*>(&unrelated)->sin6_addr,
                                reinterpret_cast<const sockaddr_in6*>(&known)->sin6_addr};
    const sockaddr_storage host = parseAddress("64:ff9b::203.0.113.9");
    // Only the second answer reveals the prefix, and the unrelated first one does not stop the
    // search; a count of 0 gives false even with that answer in the array.
    EXPECT_TRUE(isNat64SynthesizedAddressAmong(&host, answers, 2));
    EXPECT_FALSE(isNat64SynthesizedAddressAmong(&host, answers, 0));
    const sockaddr_storage ipv4 = parseAddress("192.0.2.33");
    EXPECT_FALSE(isNat64SynthesizedAddressAmong(&ipv4, answers, 2));
    // The variant that takes no answer list also rejects an IPv4 host.
    EXPECT_FALSE(isNat64SynthesizedAddress(&ipv4));
}

TEST(SocketsTest, ControlSocketCarriesExpeditedForwardingWithEct1)
{
    // Both families; each reads the mark back through its own socket option.
    for (const int family : {AF_INET, AF_INET6}) {
        const SOCKET s = createSocket(family, SOCK_DGRAM, IPPROTO_UDP, false);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(NetMarkControlSocket(s, family, nullptr, 0), 0);
        int value = 0;
        socklen_t len = sizeof(value);
        // IPv6 keeps the traffic class in IPV6_TCLASS and IPv4 keeps it in IP_TOS; both must hold
        // the same byte.
        if (family == AF_INET6) {
            ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, &len), 0);
        } else {
            ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &value, &len), 0);
        }
        EXPECT_EQ(value, 0xB9) << family; // DSCP 46 << 2 | ECT(1)
        close(s);
    }
}

} // namespace
