// The RTSP handshake end to end against the stand-in host over its three transports: plain TCP,
// the "rtspenc://" framing and ENet. Stages 1, 2 and 4 are real; the others are still empty.
#include "connection.h"
#include "enginelog.h"
#include "nettest.h"
#include "platform.h"
#include "rtsp.h"
#include "standinhost.h"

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

// Hex of the 16-byte session key: Connection decodes it into settings.aesKey and the tests post
// the same text to the host's /session, so both sides hold one key.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// Everything StrmStartConnection needs for one attempt. server.rtspSessionUrl points into url, so
// a copied Connection would still point at the original's string.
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
        // Two hex characters per key byte, 16 bytes in all.
        for (int i = 0; i < 16; i++) {
            settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.logMessage = logToStderr;
    }

    // Returns 0 on success; the tests also expect -1 and a refused reply's status such as 404.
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

// Posted to the host's /config in SetUp; expectLearned checks the same four numbers.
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
        // These tests are about the handshake: the announced control port is only learned, not
        // connected to.
        StrmSetStageOperationsForTesting(STAGE_CONTROL_STREAM_START, {[] { return 0; }, nullptr});
    }
    void TearDown() override
    {
        // Stops the connection and restores the stage operation so no later test inherits the
        // override.
        StrmStopConnection();
        StrmSetStageOperationsForTesting(STAGE_CONTROL_STREAM_START, {nullptr, nullptr});
    }

    // Each patch is posted to /config after kMediaPorts; a non-empty answer counts as accepted.
    void configure(const std::string& patch)
    {
        ASSERT_FALSE(m_Host.control("POST", "/config", patch).empty());
    }
    // The scheme, rtsp or rtspenc, selects the transport; the port is the one m_Host's RTSP
    // listener reports.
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
        // 11 is the length of the errors key text up to and including its opening bracket, so the
        // first character after it that is not a space or newline must be the closing bracket,
        // meaning the list is empty.
        EXPECT_EQ(seen.find_first_not_of(" \n", errors + 11), seen.find(']', errors)) << seen;
        // The host's copy of the video media line, two trailing spaces included.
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
    // The handshake also records the local address the connection used.
    EXPECT_NE(LocalAddrLen, 0u);
}

TEST_F(RtspHostTest, EncryptedHandshake)
{
    configure(R"({"rtspEncrypted": true})");
    // The host is given the same key before the encrypted handshake can start.
    ASSERT_FALSE(m_Host
                     .control("POST", "/session",
                              std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})")
                     .empty());
    Connection c("7.1.431.-1", url("rtspenc"));
    ASSERT_EQ(c.start(), 0);
    expectLearned(true, false);
    EXPECT_NE(m_Host.control("GET", "/rtsp").find("tcp-encrypted"), std::string::npos);
}

// A forged reply (wrong tag) and a replayed one (its sequence number not newer than the last
// reply's) both fail the handshake, each with its reason in the log.
TEST_F(RtspHostTest, ForgedOrReplayedEncryptedRepliesFailTheHandshake)
{
    const struct
    {
        const char* faults;
        const char* logged;
    } cases[] = {
        {R"({"OPTIONS": {"encryptedReply": "badtag"}, "DESCRIBE": {}})",
         "Failed to decrypt RTSP response\n"},
        {R"({"OPTIONS": {}, "DESCRIBE": {"encryptedReply": "replay"}})",
         "Rejecting replayed RTSP message: sequence "},
    };
    ASSERT_FALSE(m_Host
                     .control("POST", "/session",
                              std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})")
                     .empty());
    // The session key is posted once before the loop; each case only reconfigures the faults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        configure(std::string(R"({"rtspEncrypted": true, "rtspFaults": )") + c.faults + "}");
        EngineLog::clear();
        Connection connection("7.1.431.-1", url("rtspenc"));
        // Routes the log into EngineLog so each case can search for its reason.
        connection.callbacks.logMessage = EngineLog::sink;
        EXPECT_EQ(connection.start(), -1);
        EXPECT_TRUE(EngineLog::contains(c.logged)) << EngineLog::all();
    }
}

TEST_F(RtspHostTest, EnetHandshakeForOlderHosts)
{
    configure(R"({"serverinfo": {"appversion": "7.1.400.0"}})");
    Connection c("7.1.400.0", url("rtsp"));
    c.settings.enableMic = 1;
    ASSERT_EQ(c.start(), 0);
    expectLearned(false, true);
    // The host reports the ENet transport; the extended values are not checked for it.
    EXPECT_NE(m_Host.control("GET", "/rtsp").find("\"enet\""), std::string::npos);
}

TEST_F(RtspHostTest, HostRefusingForAWhileStillCompletes)
{
    // The host refuses for 3000 ms; start must still return 0 afterwards.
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
    // The mic was asked for but the host has none: start succeeds and the mic port stays 0.
    EXPECT_EQ(MicPortNumber, 0);
    EXPECT_EQ(VideoPortNumber, 41001);
}

// A reply status other than 200 fails the handshake with that status; a status of 0, which would
// read as success, with the generic error.
TEST_F(RtspHostTest, StatusOtherThan200BecomesTheResult)
{
    const struct
    {
        const char* fault;
        int result;
    } cases[] = {
        // Faults merge per method: each case names all three.
        {R"({"rtspFaults": {"OPTIONS": {"status": 0}, "SETUP": {}, "DESCRIBE": {}}})", -1},
        {R"({"rtspFaults": {"OPTIONS": {}, "SETUP": {"status": 0}, "DESCRIBE": {}}})", -1},
        {R"({"rtspFaults": {"OPTIONS": {}, "SETUP": {}, "DESCRIBE": {"status": 404}}})", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        configure(c.fault);
        Connection connection("7.1.431.-1", url("rtsp"));
        EXPECT_EQ(connection.start(), c.result);
    }
}

} // namespace
