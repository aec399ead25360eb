// The video stream's socket side through a real connection start, with the handshake stages
// replaced: a UDP socket of the test plays the host's video port. Pings open the path, only the
// host's datagrams count, and the two watches end a connection without usable video.
#include "connection.h"
#include "hangguard.h"
#include "nettest.h"
#include "rtsp.h"
#include "videohost.h"
#include "videopacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace videohost;

// startHandshake copies all 17 bytes including the terminator; the pings carry only the first 16.
const char kPingPayload[] = "0123456789ABCDEF";

// Port of the test's host socket, handed to the engine as the video port by startHandshake.
uint16_t s_HostPort;
// Incremented by submit on a client thread and read by the waits on the test thread.
std::atomic<int> s_Units{0};
std::atomic<int> s_Terminated{1}; // 1: not yet

// Read by start() and startHandshake; SetUp resets both so one test's changes do not carry into
// the next.
const char* s_AppVersion = "7.1.431.-1";
int s_Capabilities = CAPABILITY_DIRECT_SUBMIT;

// Takes the place of a handshake stage by setting the values the video stream reads: the port,
// H264, no encryption, and either the payload with its terminator or a single NUL, which leaves
// the payload empty.
int startHandshake()
{
    VideoPortNumber = s_HostPort;
    NegotiatedVideoFormat = VFMT_H264;
    // Only extended hosts hand out a ping payload.
    std::memcpy(VideoPingPayload, IsExtendedHost() ? kPingPayload : "",
                IsExtendedHost() ? sizeof(kPingPayload) : 1);
    EncryptionFeaturesEnabled = 0;
    return 0;
}
// Succeeds without doing anything, for the stages these tests leave out.
int nothing()
{
    return 0;
}

// Counts each unit and always accepts it; the bytes are not kept.
int submit(PDECODE_UNIT)
{
    s_Units++;
    return DR_OK;
}

// Control calls that do nothing, with the one returning a value always giving false.
const VideoControlCalls kQuietControl = {
    [](uint32_t) {},       [](uint32_t) {}, [](uint32_t, uint32_t) {},
    [](const uint8_t*) {}, [] {},           [] { return false; },
};

// Port 0 lets the kernel choose a free port; returns -1 if bind fails.
int udpSocket(const char* address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose for the socket.
uint16_t portOf(int fd)
{
    sockaddr_in a = {};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

class VideoSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two different loopback addresses, so the host's datagrams and a stranger's differ by
        // source address only.
        m_Host = udpSocket("127.0.0.1");
        m_Foreign = udpSocket("127.0.0.2");
        ASSERT_GE(m_Host, 0);
        ASSERT_GE(m_Foreign, 0) << "127.0.0.2 is loopback too";
        s_HostPort = portOf(m_Host);
        s_Units = 0;
        s_Terminated = 1;
        s_AppVersion = "7.1.431.-1";
        s_Capabilities = CAPABILITY_DIRECT_SUBMIT;
        // Stage 4 runs startHandshake; every other stage replaced here does nothing.
        StrmSetStageOperationsForTesting(4, {startHandshake, nullptr});
        StrmSetStageOperationsForTesting(5, {nothing, nullptr});
        StrmSetStageOperationsForTesting(8, {nothing, nullptr});
        // No audio here: its stages would need the audio socket the handshake opens.
        StrmSetStageOperationsForTesting(3, {nothing, nullptr});
        StrmSetStageOperationsForTesting(10, {nothing, nullptr});
        // Nor input, which needs the control stream.
        StrmSetStageOperationsForTesting(7, {nothing, nullptr});
        StrmSetStageOperationsForTesting(11, {nothing, nullptr});
        videoSetControlCallsForTesting(&kQuietControl);
    }

    void TearDown() override
    {
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        // Restores every stage replaced in SetUp by passing null operations.
        for (int stage : {3, 4, 5, 7, 8, 10, 11}) {
            StrmSetStageOperationsForTesting(stage, {nullptr, nullptr});
        }
        videoSetControlCallsForTesting(nullptr);
        close(m_Host);
        close(m_Foreign);
    }

    int start()
    {
        SERVER_INFORMATION server = {};
        server.address = "127.0.0.1";
        server.appVersion = s_AppVersion;
        server.serverCodecModeSupport = 0x1;
        STREAM_SETTINGS settings;
        StrmInitializeStreamConfiguration(&settings);
        settings.width = 640;
        settings.height = 360;
        settings.fps = 30;
        settings.packetSize = 1024;
        settings.audioLayout = 0xCA | (2 << 8);
        settings.videoFormats = VFMT_H264;
        CONNECTION_CALLBACKS callbacks;
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.connectionTerminated = [](int code) { s_Terminated = code; };
        VIDEO_SINK_CALLBACKS video;
        StrmInitializeVideoCallbacks(&video);
        video.capabilities = s_Capabilities;
        // A pull renderer gets no submit callback.
        video.submitDecodeUnit = (s_Capabilities & CAPABILITY_PULL_RENDERER) ? nullptr : submit;
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&server, &settings, &callbacks, &video, nullptr, nullptr,
                                         0, nullptr, 0);
        });
        return result;
    }

    // The next datagram on the host's port within `ms`, with its sender.
    bool receivePing(std::string* data, sockaddr_in* from, int ms)
    {
        // Waits up to ms for one datagram and reads at most 64 bytes; returns false on timeout or
        // on an empty or failed read, and from receives the client's address for replies.
        pollfd p = {m_Host, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return false;
        }
        char buffer[64];
        socklen_t length = sizeof(*from);
        const ssize_t n =
            recvfrom(m_Host, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(from), &length);
        data->assign(buffer, n > 0 ? size_t(n) : 0);
        return n > 0;
    }

    void sendTo(int fd, const sockaddr_in& client, const std::vector<std::string>& datagrams)
    {
        for (const std::string& d : datagrams) {
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                   sizeof(client));
        }
    }

    // Polls every 20 ms and checks once more at the end, so a condition met right at the deadline
    // still counts; done may send datagrams on each call.
    static bool waitUntil(const std::function<bool()>& done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    int m_Host = -1;
    int m_Foreign = -1;
    // Shared by each test's frames.
    Packetizer m_Packetizer;
};

TEST_F(VideoSocket, PingsCarryThePayloadAndOnlyTheHostsDatagramsCount)
{
    ASSERT_EQ(start(), 0);
    std::string ping;
    sockaddr_in client = {};
    // Each ping is the 16 payload bytes plus a 4-byte big-endian counter: the first ends in 00 00
    // 00 01, the second in 00 00 00 02.
    for (uint32_t counter = 1; counter <= 2; counter++) {
        ASSERT_TRUE(receivePing(&ping, &client, 2000));
        ASSERT_EQ(ping.size(), 20u);
        EXPECT_EQ(ping.substr(0, 16), kPingPayload);
        EXPECT_EQ(ping.substr(16), std::string("\0\0\0", 3) + char(counter));
    }

    // A key frame: H.264 NAL headers 0x67, 0x68 and 0x65 are SPS, PPS and IDR slice.
    const auto key = flatten(m_Packetizer.frame(1, hostHeader(2) + nal({0x67}, 20, 1) +
                                                       nal({0x68}, 6, 2) + nal({0x65}, 3000, 3)));
    sendTo(m_Foreign, client, key);
    EXPECT_FALSE(waitUntil([] { return s_Units > 0; }, 500)) << "a stranger's frame was taken";
    sendTo(m_Host, client, key);
    EXPECT_TRUE(waitUntil([] { return s_Units == 1; }, 3000));
}

// Datagrams from anyone but the host are no video traffic: the connection still ends with -100.
TEST_F(VideoSocket, NoVideoFromTheHostEndsTheConnection)
{
    ASSERT_EQ(start(), 0);
    std::string ping;
    sockaddr_in client = {};
    ASSERT_TRUE(receivePing(&ping, &client, 2000));
    const auto key = flatten(m_Packetizer.frame(1, hostHeader(2) + nal({0x67}, 20, 1) +
                                                       nal({0x68}, 6, 2) + nal({0x65}, 300, 3)));
    // Resends the stranger's frame on each 20 ms poll, so traffic keeps arriving but none from the
    // host, until the client ends the connection or 13 s pass.
    EXPECT_TRUE(waitUntil(
        [&] {
            sendTo(m_Foreign, client, key);
            return s_Terminated != 1;
        },
        13000));
    EXPECT_EQ(s_Terminated, STRM_ERR_NO_VIDEO_TRAFFIC);
    EXPECT_EQ(s_Units, 0);
}

// Packets keep coming but none makes a key frame: -101.
TEST_F(VideoSocket, VideoWithoutAKeyFrameEndsTheConnection)
{
    ASSERT_EQ(start(), 0);
    std::string ping;
    sockaddr_in client = {};
    ASSERT_TRUE(receivePing(&ping, &client, 2000));
    uint32_t frame = 1;
    // Each poll sends a fresh numbered frame of one non-IDR slice (0x41), so the host's traffic
    // flows but no key frame ever forms.
    EXPECT_TRUE(waitUntil(
        [&] {
            sendTo(m_Host, client,
                   flatten(m_Packetizer.frame(frame, hostHeader(1) + nal({0x41}, 500, frame))));
            frame++;
            return s_Terminated != 1;
        },
        13000));
    EXPECT_EQ(s_Terminated, STRM_ERR_NO_VIDEO_FRAME);
    EXPECT_EQ(s_Units, 0);
}

// A caller pulling units may hold one when the stream stops: its buffers stay valid until it is
// handed back, and stop waits for that.
TEST_F(VideoSocket, StopWaitsForUnitsTheCallerStillHolds)
{
    // Pull mode, so the test itself can hold a unit while the stream stops.
    s_Capabilities = CAPABILITY_PULL_RENDERER;
    ASSERT_EQ(start(), 0);
    std::string ping;
    sockaddr_in client = {};
    ASSERT_TRUE(receivePing(&ping, &client, 2000));
    const std::string key = nal({0x67}, 20, 1) + nal({0x68}, 6, 2) + nal({0x65}, 3000, 3);
    sendTo(m_Host, client, flatten(m_Packetizer.frame(1, hostHeader(2) + key)));
    PDECODE_UNIT unit = nullptr;
    ASSERT_TRUE(StrmWaitForNextVideoFrame(&unit));

    std::atomic<bool> stopped{false};
    // Stop runs on its own thread because it is expected to block while the unit is held.
    std::thread stopper([&] {
        StrmStopConnection();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped) << "stop returned while the caller held a unit";
    // The held unit's buffers must still hold the key frame's bytes while stop is waiting.
    std::string bytes;
    for (PDECODE_BUFFER b = unit->bufferList; b != nullptr; b = b->next) {
        bytes.append(b->data, size_t(b->length));
    }
    EXPECT_EQ(bytes, key);
    // Handing the unit back is what lets the stopper thread finish.
    StrmCompleteVideoFrame(unit, DR_OK);
    stopper.join();
    EXPECT_TRUE(stopped);
}

// Generation 3 hosts start their video only after a TCP connection to port 47996, which the
// client closes again once its threads run.
TEST_F(VideoSocket, GenerationThreeHostsGetTheirTcpKnock)
{
    NETTEST_ENTER_OWN_NETWORK();
    // Listens on loopback port 47996 in the host's place; a backlog of 1 is enough for the single
    // knock.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(47996);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The test's sockets were made before the namespace changed: make the host's anew.
    close(m_Host);
    m_Host = udpSocket("127.0.0.1");
    s_HostPort = portOf(m_Host);
    // This version makes the client treat the host as generation 3.
    s_AppVersion = "3.0.0.0";

    ASSERT_EQ(start(), 0);
    pollfd p = {listener, POLLIN, 0};
    // The knock must arrive within one second after start returns.
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "no connection to 47996";
    const int knock = accept(listener, nullptr, nullptr);
    char byte;
    // recv returning 0 means the client closed its end in an orderly way.
    EXPECT_EQ(recv(knock, &byte, 1, 0), 0) << "the client closes the connection after start";
    close(knock);
    close(listener);
    std::string ping;
    sockaddr_in client = {};
    ASSERT_TRUE(receivePing(&ping, &client, 2000));
    // For this version startHandshake copied an empty payload, so the ping is the four bytes PING
    // with no counter.
    EXPECT_EQ(ping, "PING") << "no ping payload was negotiated";
}

} // namespace
