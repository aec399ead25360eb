// The audio stream's socket side through a real connection start, with the handshake stages
// replaced: a UDP socket of the test plays the host's audio port. The pings carry the payload,
// a stranger cannot switch FEC off, and an oversized datagram is dropped, not cut short.
#include "audiostream.h"
#include "connection.h"
#include "hangguard.h"
#include "rtsp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPingPayload[] = "AUDIOPINGPAYLOAD";
constexpr int kPayloadBytes = 40;

uint16_t s_HostPort;
std::mutex s_Lock;
std::vector<std::string> s_Played; // "L" for a lost packet

int handshake()
{
    AudioPortNumber = s_HostPort;
    VideoPortNumber = 9; // nothing listens; the video stages are replaced anyway
    std::memcpy(AudioPingPayload, kPingPayload, sizeof(kPingPayload));
    AudioPacketDuration = 5;
    NormalQualityOpusConfig = {48000, 2, 1, 1, 240, {0, 1}};
    HighQualitySurroundEnabled = false;
    audioOpenSocketAndPing();
    return 0;
}
int nothing()
{
    return 0;
}

void playSample(char* data, int length)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Played.push_back(data == nullptr ? "L" : std::string(data, size_t(length)));
}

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

std::string packet(uint8_t type, uint16_t sequence, const std::string& body)
{
    const char h[12] = {
        char(0x80), char(type), char(sequence >> 8), char(sequence), 0, 0, 0, char(sequence), 0, 0,
        0,          1};
    return std::string(h, 12) + body;
}

std::string payload(uint16_t sequence)
{
    return std::string(size_t(kPayloadBytes), char('a' + sequence % 26));
}

class AudioSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Host = udpSocket("127.0.0.1");
        m_Stranger = udpSocket("127.0.0.2");
        ASSERT_GE(m_Host, 0);
        ASSERT_GE(m_Stranger, 0);
        sockaddr_in a = {};
        socklen_t length = sizeof(a);
        getsockname(m_Host, reinterpret_cast<sockaddr*>(&a), &length);
        s_HostPort = ntohs(a.sin_port);
        s_Played.clear();
        StrmSetStageOperationsForTesting(4, {handshake, nullptr});
        for (int stage : {5, 6, 7, 8, 9, 11}) {
            StrmSetStageOperationsForTesting(stage, {nothing, nullptr});
        }
    }
    void TearDown() override
    {
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        for (int stage : {4, 5, 6, 7, 8, 9, 11}) {
            StrmSetStageOperationsForTesting(stage, {nullptr, nullptr});
        }
        close(m_Host);
        close(m_Stranger);
    }

    void start()
    {
        SERVER_INFORMATION server = {};
        server.address = "127.0.0.1";
        server.appVersion = "7.1.431.-1";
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
        AUDIO_SINK_CALLBACKS audio;
        StrmInitializeAudioCallbacks(&audio);
        audio.playSample = playSample;
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&server, &settings, &callbacks, nullptr, &audio, nullptr,
                                         0, nullptr, 0);
        });
        ASSERT_EQ(result, 0);
    }

    sockaddr_in receivePing(std::string* data)
    {
        sockaddr_in from = {};
        pollfd p = {m_Host, POLLIN, 0};
        if (poll(&p, 1, 2000) == 1) {
            char buffer[64];
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(m_Host, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            data->assign(buffer, n > 0 ? size_t(n) : 0);
        }
        return from;
    }

    void sendFrom(int fd, const sockaddr_in& to, const std::string& p)
    {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    static bool waitUntil(const std::function<bool()>& done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    int m_Host = -1;
    int m_Stranger = -1;
};

TEST_F(AudioSocket, OnlyTheHostFeedsTheQueue)
{
    start();
    std::string ping;
    const sockaddr_in client = receivePing(&ping);
    ASSERT_EQ(ping.size(), 20u);
    EXPECT_EQ(ping.substr(0, 16), kPingPayload);
    EXPECT_EQ(ping.substr(16), std::string("\0\0\0\1", 4));

    // One packet, then a pause, ends the initial resynchronisation; the next fixes the start.
    sendFrom(m_Host, client, packet(97, 0, payload(0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sendFrom(m_Host, client, packet(97, 1, payload(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // A stranger's parity packet with a bad base would turn FEC off; it must not count.
    std::string forged = packet(127, 0, std::string(12, '\0') + payload(0));
    forged[14] = 0;
    forged[15] = 5;
    sendFrom(m_Stranger, client, forged);
    // An oversized datagram is dropped whole.
    sendFrom(m_Host, client, packet(97, 4, std::string(1500, 'z')));
    // Block 4 with packet 5 missing: the parity only helps while FEC is on.
    sendFrom(m_Host, client, packet(97, 4, payload(4)));
    sendFrom(m_Host, client, packet(97, 6, payload(6)));
    sendFrom(m_Host, client, packet(97, 7, payload(7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> played;
    {
        std::lock_guard<std::mutex> guard(s_Lock);
        played = s_Played;
    }
    // With FEC on, 6 and 7 wait for 5 (or its repair); with FEC off they would play at once.
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], payload(4));
    // 5 plays at once; 6 and 7 go with the next packet that arrives.
    sendFrom(m_Host, client, packet(97, 5, payload(5)));
    sendFrom(m_Host, client, packet(97, 8, payload(8)));
    EXPECT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> guard(s_Lock);
            return s_Played.size() == 5;
        },
        2000));
    std::lock_guard<std::mutex> guard(s_Lock);
    EXPECT_EQ(s_Played, (std::vector<std::string>{payload(4), payload(5), payload(6), payload(7),
                                                  payload(8)}));
}

} // namespace
