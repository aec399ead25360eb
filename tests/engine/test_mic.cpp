// The microphone channel on loopback: a UDP socket of the test plays the host's microphone port.
#include "Strm.h"
#include "connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

// A bound loopback UDP socket; its port in `port`.
int udpSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// The next datagram within `timeoutMs`, with its source port; false when none came.
bool receive(int fd, std::string* data, uint16_t* fromPort, int timeoutMs = 1000)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    char buffer[2048];
    sockaddr_in from = {};
    socklen_t length = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
        return false;
    }
    data->assign(buffer, size_t(n));
    *fromPort = ntohs(from.sin_port);
    return true;
}

class MicChannel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = udpSocket(&hostPort);
        auto* a = reinterpret_cast<sockaddr_in*>(&RemoteAddr);
        std::memset(&RemoteAddr, 0, sizeof(RemoteAddr));
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        RemoteAddrLen = sizeof(sockaddr_in);
        LocalAddrLen = 0;
        MicPortNumber = hostPort;
    }
    void TearDown() override
    {
        StrmDestroyMicrophoneStream();
        MicPortNumber = 0;
        close(host);
    }

    int host = -1;
    uint16_t hostPort = 0;
};

TEST_F(MicChannel, OpensSendsAsIsAndClosesWithTheirEdges)
{
    std::string data;
    uint16_t from = 0;
    EXPECT_EQ(StrmSendMicrophoneData("early", 5), -1) << "not open yet";

    MicPortNumber = 0;
    EXPECT_EQ(StrmInitMicrophoneStream(), -1) << "no port from the host: nothing opens";
    EXPECT_EQ(StrmSendMicrophoneData("x", 1), -1);
    MicPortNumber = hostPort;

    ASSERT_EQ(StrmInitMicrophoneStream(), 0);
    const char packet[] = {0x00, 0x61, 0x01, 0x00, 0x40, 0x01, 0,   0,
                           1,    2,    3,    4,    'o',  'p',  'u', 's'};
    EXPECT_EQ(StrmSendMicrophoneData(packet, int(sizeof(packet))), int(sizeof(packet)));
    ASSERT_TRUE(receive(host, &data, &from));
    EXPECT_EQ(data, std::string(packet, sizeof(packet))) << "the bytes as they were, nothing added";
    const uint16_t firstPort = from;

    EXPECT_EQ(StrmInitMicrophoneStream(), 0) << "a second open keeps the channel";
    EXPECT_EQ(StrmSendMicrophoneData("again", 5), 5);
    ASSERT_TRUE(receive(host, &data, &from));
    EXPECT_EQ(from, firstPort) << "the same socket";

    EXPECT_EQ(StrmSendMicrophoneData(nullptr, 4), -1);
    EXPECT_EQ(StrmSendMicrophoneData(packet, 0), -1);

    StrmDestroyMicrophoneStream();
    EXPECT_EQ(StrmSendMicrophoneData("late", 4), -1);
    StrmDestroyMicrophoneStream(); // closing twice is harmless
    EXPECT_FALSE(receive(host, &data, &from, 100)) << "nothing after the close";
}

// A thread sends without pause while the channel is closed and opened again, and each close is
// followed at once by another socket that may take the closed descriptor's number. No datagram
// may leave from one of those sockets: a send after the close would go out on it.
TEST_F(MicChannel, ASendNeverReachesASocketOpenedAfterTheClose)
{
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            StrmSendMicrophoneData("mic", 3);
        }
    });
    std::set<uint16_t> intruders;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(StrmInitMicrophoneStream(), 0);
        std::this_thread::yield();
        StrmDestroyMicrophoneStream();
        uint16_t port = 0;
        const int other = udpSocket(&port);
        intruders.insert(port);
        close(other);
    }
    stop = true;
    sender.join();

    std::string data;
    uint16_t from = 0;
    int received = 0;
    while (receive(host, &data, &from, 200)) {
        received++;
        EXPECT_EQ(intruders.count(from), 0u) << "a datagram left from a socket not the channel's";
    }
    EXPECT_GT(received, 0) << "the sender did reach the host while the channel was open";
}

} // namespace
