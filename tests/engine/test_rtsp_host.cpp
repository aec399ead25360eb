// The RTSP handshake end to end against the stand-in host over its three transports: plain TCP,
// the "rtspenc://" framing and ENet. Stages 1, 2 and 4 are real; the others are still empty.
#include "connection.h"
#include "nettest.h"
#include "platform.h"
#include "rtsp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kReadyWaitMs = 20000;
constexpr int kControlTimeoutSec = 10;
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// One stand-in host process on loopback with ports of its own choosing.
class StandinHost
{
public:
    bool start(std::string* why)
    {
        char dir[] = "/tmp/rtsp-host-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "mkdtemp failed";
            return false;
        }
        m_StateDir = dir;
        int out[2];
        if (pipe(out) != 0) {
            *why = "pipe failed";
            return false;
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(STANDIN_HOST, STANDIN_HOST, "--http-port", "0", "--https-port", "0",
                  "--control-port", "0", "--rtsp-port", "0", "--state-dir", dir, nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string output;
        const uint64_t deadline = PltGetMillis() + kReadyWaitMs;
        while (output.find('\n') == std::string::npos && PltGetMillis() < deadline) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = read(out[0], chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            output.append(chunk, size_t(n));
        }
        close(out[0]);
        unsigned http = 0, https = 0, control = 0, rtsp = 0;
        if (std::sscanf(output.c_str(), "standin-host ready http=%u https=%u control=%u rtsp=%u",
                        &http, &https, &control, &rtsp) != 4) {
            *why = "stand-in host did not report ready: " + output;
            return false;
        }
        m_ControlPort = uint16_t(control);
        m_RtspPort = uint16_t(rtsp);
        return true;
    }

    ~StandinHost()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_StateDir.empty()) {
            const std::string command = "rm -rf '" + m_StateDir + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", m_StateDir.c_str());
            }
        }
    }

    uint16_t rtspPort() const { return m_RtspPort; }

    // One request to the control endpoint; the body of the answer, or "" on failure.
    std::string control(const char* method, const char* path, const std::string& body = "")
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout = {kControlTimeoutSec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_ControlPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            const std::string request = std::string(method) + " " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
                char chunk[4096];
                ssize_t n;
                while (answer.size() < (1u << 22) && (n = recv(s, chunk, sizeof(chunk), 0)) > 0) {
                    answer.append(chunk, size_t(n));
                }
            }
        }
        close(s);
        const size_t split = answer.find("\r\n\r\n");
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || split == std::string::npos) {
            ADD_FAILURE() << method << " " << path << " " << body << " -> " << answer;
            return "";
        }
        return answer.substr(split + 4);
    }

private:
    pid_t m_Pid = -1;
    std::string m_StateDir;
    uint16_t m_ControlPort = 0;
    uint16_t m_RtspPort = 0;
};

struct Connection
{
    std::string url;
    SERVER_INFORMATION server = {};
    STREAM_SETTINGS settings = {};
    CONNECTION_CALLBACKS callbacks = {};

    Connection(const char* appVersion, const std::string& sessionUrl) : url(sessionUrl)
    {
        server.address = "127.0.0.1";
        server.appVersion = appVersion;
        server.rtspSessionUrl = url.c_str();
        server.serverCodecModeSupport = SCM_HEVC_MAIN10 | 0x1 | 0x100;
        StrmInitializeStreamConfiguration(&settings);
        settings.width = 1920;
        settings.height = 1080;
        settings.fps = 60;
        settings.bitrateKbps = 20000;
        settings.packetSize = 1024;
        settings.locality = 0;
        settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
        settings.videoFormats = VFMT_H264 | VFMT_HEVC;
        settings.refreshRateX100 = 6000;
        for (int i = 0; i < 16; i++) {
            settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.logMessage = logToStderr;
    }

    int start()
    {
        const int result = StrmStartConnection(&server, &settings, &callbacks, nullptr, nullptr,
                                               nullptr, 0, nullptr, 0);
        return result;
    }

    static void logToStderr(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }
};

const char kMediaPorts[] =
    R"({"mediaPorts": {"audio": 41000, "video": 41001, "mic": 41002, "control": 41003}})";

class RtspHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NETTEST_ENTER_OWN_NETWORK();
        std::string why;
        ASSERT_TRUE(m_Host.start(&why)) << why;
        ASSERT_FALSE(m_Host.control("POST", "/config", kMediaPorts).empty());
    }
    void TearDown() override { StrmStopConnection(); }

    void configure(const std::string& patch)
    {
        ASSERT_FALSE(m_Host.control("POST", "/config", patch).empty());
    }
    std::string url(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_Host.rtspPort());
    }
    // Checks what both sides saw after a complete handshake.
    void expectLearned(bool extended, bool mic)
    {
        EXPECT_EQ(AudioPortNumber, 41000);
        EXPECT_EQ(VideoPortNumber, 41001);
        EXPECT_EQ(MicPortNumber, mic ? 41002 : 0);
        EXPECT_EQ(ControlPortNumber, 41003);
        EXPECT_EQ(NegotiatedVideoFormat, VFMT_HEVC);
        EXPECT_TRUE(ReferenceFrameInvalidationSupported);
        if (extended) {
            EXPECT_EQ(StrmGetHostFeatureFlags(), 3);
            EXPECT_EQ(ControlConnectData, 305419896u);
            EXPECT_STREQ(AudioPingPayload, "STANDINAUDIOPING");
            EXPECT_STREQ(VideoPingPayload, "STANDINVIDEOPING");
        }
        const std::string seen = m_Host.control("GET", "/rtsp");
        // The host found nothing to refuse in our requests or our stream description.
        EXPECT_EQ(seen.find("\"error\": \""), std::string::npos) << seen;
        const size_t errors = seen.find("\"errors\": [");
        ASSERT_NE(errors, std::string::npos) << seen;
        EXPECT_EQ(seen.find_first_not_of(" \n", errors + 11), seen.find(']', errors)) << seen;
        EXPECT_NE(seen.find("\"m\": \"video 41001  \""), std::string::npos) << seen;
        EXPECT_NE(seen.find("\"x-nv-video[0].clientViewportWd\": \"1920\""), std::string::npos);
    }

    StandinHost m_Host;
};

TEST_F(RtspHostTest, PlainTcpHandshakeLearnsWhatTheHostAnnounced)
{
    Connection c("7.1.431.-1", url("rtsp"));
    c.settings.enableMic = 1;
    ASSERT_EQ(c.start(), 0);
    expectLearned(true, true);
    EXPECT_NE(LocalAddrLen, 0u);
}

TEST_F(RtspHostTest, EncryptedHandshake)
{
    configure(R"({"rtspEncrypted": true})");
    ASSERT_FALSE(m_Host
                     .control("POST", "/session",
                              std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})")
                     .empty());
    Connection c("7.1.431.-1", url("rtspenc"));
    ASSERT_EQ(c.start(), 0);
    expectLearned(true, false);
    EXPECT_NE(m_Host.control("GET", "/rtsp").find("tcp-encrypted"), std::string::npos);
}

TEST_F(RtspHostTest, EncryptedReplyWithBadTagFailsTheHandshake)
{
    configure(
        R"({"rtspEncrypted": true, "rtspFaults": {"OPTIONS": {"encryptedReply": "badtag"}}})");
    ASSERT_FALSE(m_Host
                     .control("POST", "/session",
                              std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})")
                     .empty());
    Connection c("7.1.431.-1", url("rtspenc"));
    EXPECT_EQ(c.start(), -1);
}

TEST_F(RtspHostTest, EnetHandshakeForOlderHosts)
{
    configure(R"({"serverinfo": {"appversion": "7.1.400.0"}})");
    Connection c("7.1.400.0", url("rtsp"));
    c.settings.enableMic = 1;
    ASSERT_EQ(c.start(), 0);
    expectLearned(false, true);
    EXPECT_NE(m_Host.control("GET", "/rtsp").find("\"enet\""), std::string::npos);
}

TEST_F(RtspHostTest, HostRefusingForAWhileStillCompletes)
{
    configure(R"({"rtspRefuseMs": 3000})");
    Connection c("7.1.431.-1", url("rtsp"));
    ASSERT_EQ(c.start(), 0);
    expectLearned(true, false);
}

TEST_F(RtspHostTest, MissingMicrophoneIsTolerated)
{
    configure(R"({"micSupported": false})");
    Connection c("7.1.431.-1", url("rtsp"));
    c.settings.enableMic = 1;
    ASSERT_EQ(c.start(), 0);
    EXPECT_EQ(MicPortNumber, 0);
    EXPECT_EQ(VideoPortNumber, 41001);
}

TEST_F(RtspHostTest, DescribeStatusBecomesTheResult)
{
    configure(R"({"rtspFaults": {"DESCRIBE": {"status": 404}}})");
    Connection c("7.1.431.-1", url("rtsp"));
    EXPECT_EQ(c.start(), 404);
}

} // namespace
