// The control stream end to end against the stand-in host: stages 1, 2, 4, 5 and 8 are real.
// Host messages reach their callbacks, requests reach the host, termination notices become engine
// codes, and bad packets or a spoofed disconnect leave the connection running. With live video:
// a host that falls silent ends the connection after the peer timeout, one that only acknowledges
// does not, and a picture that stops warns while the connection stays up.
#include "connection.h"
#include "controlstream.h"
#include "enginelog.h"
#include "hangguard.h"
#include "lossrelay.h"
#include "nettest.h"
#include "platform.h"
#include "standinhost.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Generous bound for something the host sent to arrive; only a fault runs into it.
constexpr int kArrivalWaitMs = 5000;
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// What the callbacks saw, as text lines, in arrival order.
struct Seen
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    int terminated = 1; // 1: not yet
    uint64_t terminatedAtMs = 0;
    int frames = 0;                                 // decode units handed to the sink
    std::vector<std::pair<uint64_t, int>> statuses; // time, CONN_STATUS_*
};
Seen* g_Seen;

void record(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_Seen->lock);
    g_Seen->events.push_back(line);
    g_Seen->changed.notify_all();
}

// While set, a rumble callback waits (bounded) until it is cleared: the callback thread is then
// busy, so that later host messages pile up in its queue.
std::atomic<bool> g_HoldRumbles{false};

void onRumble(uint16_t c, uint16_t lo, uint16_t hi)
{
    record("rumble " + std::to_string(c) + " " + std::to_string(lo) + " " + std::to_string(hi));
    for (int i = 0; i < kArrivalWaitMs / 10 && g_HoldRumbles; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
void onTriggers(uint16_t c, uint16_t l, uint16_t r)
{
    record("triggers " + std::to_string(c) + " " + std::to_string(l) + " " + std::to_string(r));
}
void onMotion(uint16_t c, uint8_t type, uint16_t rate)
{
    record("motion " + std::to_string(c) + " " + std::to_string(type) + " " + std::to_string(rate));
}
void onLed(uint16_t c, uint8_t r, uint8_t g, uint8_t b)
{
    record("led " + std::to_string(c) + " " + std::to_string(r) + " " + std::to_string(g) + " " +
           std::to_string(b));
}
void onHdr(bool enabled)
{
    record(std::string("hdr ") + (enabled ? "1" : "0"));
}
void onMouseMode(bool relative, bool visible, bool third, const uint8_t* raw)
{
    record("mouse " + std::to_string(relative) + " " + std::to_string(visible) + " " +
           std::to_string(third) + " " + std::to_string(raw[3]));
}
void onCursor(uint32_t type, uint32_t w, uint32_t h, uint32_t pitch, uint32_t hx, uint32_t hy,
              const uint8_t* pixels, uint32_t size)
{
    record("cursor " + std::to_string(type) + " " + std::to_string(w) + "x" + std::to_string(h) +
           " pitch " + std::to_string(pitch) + " hot " + std::to_string(hx) + "," +
           std::to_string(hy) + " bytes " + std::to_string(size) +
           (pixels != nullptr ? " data" : " none"));
}
void onTerminated(int code)
{
    std::lock_guard<std::mutex> guard(g_Seen->lock);
    g_Seen->terminated = code;
    g_Seen->terminatedAtMs = PltGetMillis();
    g_Seen->changed.notify_all();
}
void onStatus(int status)
{
    std::lock_guard<std::mutex> guard(g_Seen->lock);
    g_Seen->statuses.emplace_back(PltGetMillis(), status);
    g_Seen->changed.notify_all();
}
int onDecodeUnit(PDECODE_UNIT)
{
    std::lock_guard<std::mutex> guard(g_Seen->lock);
    g_Seen->frames++;
    g_Seen->changed.notify_all();
    return DR_OK;
}

class ControlHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NETTEST_ENTER_OWN_NETWORK();
        g_Seen = &m_Seen;
        EngineLog::clear();
        std::string why;
        ASSERT_TRUE(m_Host.start(&why, hostArgs())) << why;
        ASSERT_FALSE(m_Host
                         .control("POST", "/session",
                                  std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})")
                         .empty());
        configure(R"({"describe": {"encryptionSupported": 1}})");
    }
    void TearDown() override
    {
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        g_Seen = nullptr;
    }

    virtual std::vector<std::string> hostArgs() const { return {}; }
    // Last changes to what start() asks for.
    virtual void adjust(STREAM_SETTINGS*, VIDEO_SINK_CALLBACKS*) {}

    void configure(const std::string& patch)
    {
        ASSERT_FALSE(m_Host.control("POST", "/config", patch).empty());
    }

    int start(const char* appVersion = "7.1.431.-1")
    {
        m_Url = "rtsp://127.0.0.1:" + std::to_string(m_Host.rtspPort());
        m_Server.address = "127.0.0.1";
        m_Server.appVersion = appVersion;
        m_Server.rtspSessionUrl = m_Url.c_str();
        m_Server.serverCodecModeSupport = SCM_HEVC_MAIN10 | 0x1 | 0x100;
        StrmInitializeStreamConfiguration(&m_Settings);
        m_Settings.width = 1920;
        m_Settings.height = 1080;
        m_Settings.fps = 60;
        m_Settings.bitrateKbps = 20000;
        m_Settings.packetSize = 1024;
        m_Settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
        m_Settings.videoFormats = VFMT_H264 | VFMT_HEVC;
        m_Settings.refreshRateX100 = 6000;
        for (int i = 0; i < 16; i++) {
            m_Settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        StrmInitializeConnectionCallbacks(&m_Callbacks);
        m_Callbacks.logMessage = EngineLog::sink;
        m_Callbacks.rumble = onRumble;
        m_Callbacks.rumbleTriggers = onTriggers;
        m_Callbacks.setMotionEventState = onMotion;
        m_Callbacks.setControllerLED = onLed;
        m_Callbacks.setHdrMode = onHdr;
        m_Callbacks.mouseModeSuggestion = onMouseMode;
        m_Callbacks.cursorShape = onCursor;
        m_Callbacks.connectionTerminated = onTerminated;
        m_Callbacks.connectionStatusUpdate = onStatus;
        VIDEO_SINK_CALLBACKS video;
        StrmInitializeVideoCallbacks(&video);
        video.capabilities = CAPABILITY_RFI_HEVC;
        adjust(&m_Settings, &video);
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&m_Server, &m_Settings, &m_Callbacks, &video, nullptr,
                                         nullptr, 0, nullptr, 0);
        });
        return result;
    }

    // Ends the current connection and clears the host's record, so the next one starts afresh.
    void restart()
    {
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        m_Host.control("DELETE", "/control");
        EngineLog::clear();
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        m_Seen.events.clear();
        m_Seen.terminated = 1;
    }

    void send(const std::string& body) { m_Host.control("POST", "/control/send", body); }

    // Waits until a callback line containing `part` arrived; false after the bound.
    bool waitFor(const std::string& part)
    {
        std::unique_lock<std::mutex> lock(m_Seen.lock);
        return m_Seen.changed.wait_for(lock, std::chrono::milliseconds(kArrivalWaitMs), [&] {
            for (const std::string& e : m_Seen.events) {
                if (e.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    int waitForTermination(int boundMs = kArrivalWaitMs)
    {
        std::unique_lock<std::mutex> lock(m_Seen.lock);
        m_Seen.changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                                [&] { return m_Seen.terminated != 1; });
        return m_Seen.terminated;
    }
    // The host's record of what it received so far, without white space.
    std::string hostRecord()
    {
        std::string record = m_Host.control("GET", "/control");
        record.erase(std::remove_if(record.begin(), record.end(),
                                    [](char c) { return c == ' ' || c == '\n'; }),
                     record.end());
        return record;
    }
    // Waits until the host's record of what it received, without white space, contains `part`.
    bool hostSaw(const std::string& part)
    {
        const uint64_t deadline = PltGetMillis() + kArrivalWaitMs;
        while (PltGetMillis() < deadline) {
            if (hostRecord().find(part) != std::string::npos) {
                return true;
            }
            PltSleepMs(50);
        }
        return false;
    }

    Seen m_Seen;
    StandinHost m_Host;
    std::string m_Url;
    SERVER_INFORMATION m_Server = {};
    STREAM_SETTINGS m_Settings = {};
    CONNECTION_CALLBACKS m_Callbacks = {};
};

TEST_F(ControlHostTest, HostMessagesReachTheirCallbacks)
{
    ASSERT_EQ(start(), 0) << EngineLog::all();
    const struct
    {
        const char* body;
        const char* seen;
    } cases[] = {
        {R"({"type": "rumble", "controller": 1, "low": 1000, "high": 2000})", "rumble 1 1000 2000"},
        {R"({"type": "triggerRumble", "controller": 2, "left": 30, "right": 40})",
         "triggers 2 30 40"},
        {R"({"type": "motionEventRequest", "controller": 3, "reportRateHz": 200, "motionType": 2})",
         "motion 3 2 200"},
        {R"({"type": "controllerLed", "controller": 0, "red": 255, "green": 128, "blue": 1})",
         "led 0 255 128 1"},
        {R"({"type": "mouseMode", "relative": true, "cursorVisible": false, "third": 1,
             "fourth": 9})",
         "mouse 1 0 1 9"},
        {R"({"type": "cursorShape", "cursorType": 1, "width": 8, "height": 8, "hotspotX": 2,
             "hotspotY": 3, "pattern": true})",
         "cursor 1 8x8 pitch 32 hot 2,3 bytes 256 data"},
        {R"({"type": "cursorShape", "cursorType": 100, "width": 0, "height": 0})",
         "cursor 100 0x0"},
    };
    for (const auto& c : cases) {
        send(c.body);
        EXPECT_TRUE(waitFor(c.seen)) << c.body << "\n" << EngineLog::all();
    }

    send(R"({"type": "hdrMode", "enabled": true, "metadata": [1,2,3,4,5,6,7,8,9,10,11,12,13]})");
    ASSERT_TRUE(waitFor("hdr 1"));
    EXPECT_TRUE(StrmGetCurrentHostDisplayHdrMode());
    HDR_METADATA metadata;
    ASSERT_TRUE(StrmGetHdrMetadata(&metadata));
    EXPECT_EQ(metadata.displayPrimaries[0].x, 1);
    EXPECT_EQ(metadata.whitePoint.y, 8);
    EXPECT_EQ(metadata.maxFullFrameLuminance, 13);

    uint32_t rtt = 0;
    EXPECT_TRUE(StrmGetEstimatedRttInfo(&rtt, nullptr));
    EXPECT_EQ(waitForTermination(), 1); // none of this ended the connection
}

TEST_F(ControlHostTest, RequestsReachTheHost)
{
    ASSERT_EQ(start(), 0) << EngineLog::all();
    EXPECT_TRUE(hostSaw("\"startB\":1"));
    EXPECT_TRUE(hostSaw("\"kind\":\"ping\""));

    StrmRequestIdrFrame();
    EXPECT_TRUE(hostSaw("\"keyFrameRequests\":1"));

    // Losses found while a request is on its way go out as one request from the first of them
    // to the newest loss.
    ASSERT_TRUE(isReferenceFrameInvalidationEnabled());
    {
        struct Hold
        {
            Hold() { controlHoldEnetSendsForTesting(true); }
            ~Hold() { controlHoldEnetSendsForTesting(false); }
        } hold;
        connectionDetectedFrameLoss(5, 7);
        for (int i = 0; i < kArrivalWaitMs / 10 && controlQueuedRfiRangesForTesting() != 0; i++) {
            PltSleepMs(10); // until the sender has taken it and waits for the held sends
        }
        ASSERT_EQ(controlQueuedRfiRangesForTesting(), 0);
        connectionDetectedFrameLoss(9, 12);
        connectionDetectedFrameLoss(14, 15);
        ASSERT_EQ(controlQueuedRfiRangesForTesting(), 2);
    }
    EXPECT_TRUE(hostSaw("\"rfiRanges\":[[5,7],[9,15]]")) << m_Host.control("GET", "/control");

    EXPECT_EQ(StrmSendCursorControlMessage(false), 0);
    EXPECT_TRUE(hostSaw("\"cursorControl\":[false]"));

    // The input stream's own packets (start, display wake-up) went before: count afresh.
    m_Host.control("DELETE", "/control");
    const unsigned char input[] = {1, 2, 3};
    EXPECT_EQ(sendInputPacketOnControlStream(input, 3, 2, 0, false), 0);
    EXPECT_TRUE(hostSaw("\"inputPackets\":1"));
}

// GeForce Experience hosts take every control message reliably on channel 0, urgent requests and
// input packets included; the stand-in host flags any other channel or unreliable packet.
TEST_F(ControlHostTest, GfeHostsGetEveryMessageReliablyOnChannelZero)
{
    configure(R"({"serverinfo": {"appversion": "7.1.431.0"}})");
    ASSERT_EQ(start("7.1.431.0"), 0) << EngineLog::all();
    EXPECT_TRUE(hostSaw("\"kind\":\"ping\""));
    StrmRequestIdrFrame();
    EXPECT_TRUE(hostSaw("\"keyFrameRequests\":1"));
    const unsigned char input[] = {1, 2, 3};
    EXPECT_EQ(sendInputPacketOnControlStream(input, 3, 5, 2 /* unsequenced */, false), 0);
    EXPECT_TRUE(hostSaw("\"payloadHex\":\"010203\""));
    const std::string record = hostRecord();
    EXPECT_EQ(record.find("GFEhoststakecontrolmessages"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"channel\":1"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"channel\":5"), std::string::npos) << record;
}

// Rumble values waiting for the callback thread collapse to the newest per controller; values
// for alternating controllers each get their call.
TEST_F(ControlHostTest, BackToBackRumblesEndOnTheLastValues)
{
    ASSERT_EQ(start(), 0);
    auto rumble = [this](int controller, int low) {
        send(R"({"type": "rumble", "controller": )" + std::to_string(controller) + R"(, "low": )" +
             std::to_string(low) + R"(, "high": 0})");
    };
    g_HoldRumbles = true;
    rumble(0, 1);
    ASSERT_TRUE(waitFor("rumble 0 1 0")); // the callback thread now waits in it
    for (int low = 2; low <= 5; low++) {
        rumble(0, low);
    }
    rumble(1, 10);
    rumble(0, 11);
    rumble(1, 12);
    // Cursor shapes are handed over on the receiving thread, in order: once this one is seen,
    // every rumble before it is queued.
    send(R"({"type": "cursorShape", "cursorType": 100, "width": 0, "height": 0})");
    const bool queued = waitFor("cursor 100 0x0");
    g_HoldRumbles = false;
    ASSERT_TRUE(queued);
    EXPECT_TRUE(waitFor("rumble 1 12 0"));
    std::vector<std::string> rumbles;
    {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        for (const std::string& e : m_Seen.events) {
            if (e.rfind("rumble ", 0) == 0) {
                rumbles.push_back(e);
            }
        }
    }
    EXPECT_EQ(rumbles, std::vector<std::string>({"rumble 0 1 0", "rumble 0 5 0", "rumble 1 10 0",
                                                 "rumble 0 11 0", "rumble 1 12 0"}));
}

TEST_F(ControlHostTest, TerminationReasonsBecomeEngineCodes)
{
    const struct
    {
        const char* body;
        bool frameSeen;
        int code;
    } cases[] = {
        {R"({"type": "termination", "reason": 2147680291})", true, 0}, // 0x80030023
        {R"({"type": "termination", "reason": 2147680291})", false,
         STRM_ERR_UNEXPECTED_EARLY_TERMINATION},
        {R"({"type": "termination", "reason": 2148438786})", true,
         STRM_ERR_PROTECTED_CONTENT}, // 0x800e9302
        {R"({"type": "termination", "reason": 2148439043})", true,
         STRM_ERR_FRAME_CONVERSION}, // 0x800e9403
        {R"({"type": "termination", "reason": 256, "reasonBits": 16})", true, 0},
        {R"({"type": "termination", "reason": 256, "reasonBits": 16})", false,
         STRM_ERR_UNEXPECTED_EARLY_TERMINATION},
        {R"({"type": "termination", "reason": 4660, "reasonBits": 16})", true, 0x1234},
        {R"({"type": "disconnect", "mode": "graceful"})", true, -1},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> guard(m_Seen.lock);
            m_Seen.terminated = 1;
        }
        ASSERT_EQ(start(), 0) << c.body;
        if (c.frameSeen) {
            connectionSawFrame(1);
        }
        send(c.body);
        EXPECT_EQ(waitForTermination(), c.code) << c.body << "\n" << EngineLog::all();
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    }
}

TEST_F(ControlHostTest, BadPacketsAndASpoofedDisconnectLeaveTheConnectionRunning)
{
    ASSERT_EQ(start(), 0);
    const char* bad[] = {
        R"({"type": "raw", "hex": "01"})",
        R"({"type": "raw", "hex": "02001a00000000000000"})",
        R"({"type": "raw", "hex": "0b010200aaaa", "encrypt": true})", // rumble cut short
        R"({"type": "cursorShape", "cursorType": 1, "width": 8, "height": 8, "pattern": true,
            "dataSize": 100000})",
        R"({"type": "spoofDisconnect", "from": "other-port"})",
    };
    for (const char* body : bad) {
        send(body);
    }
    send(R"({"type": "rumble", "controller": 7, "low": 1, "high": 2})");
    EXPECT_TRUE(waitFor("rumble 7 1 2")) << EngineLog::all();
    EXPECT_EQ(waitForTermination(), 1);
    EXPECT_TRUE(EngineLog::contains("Discarding runt control packet"));
    EXPECT_TRUE(EngineLog::contains("Discarding unencrypted packet"));
    EXPECT_TRUE(EngineLog::contains("Invalid cursor shape data size"));
    EXPECT_FALSE(EngineLog::contains("ENet disconnect event pending"));
}

TEST_F(ControlHostTest, StopDisconnectsGracefullyOrGivesUp)
{
    ASSERT_EQ(start(), 0);
    finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    EXPECT_TRUE(EngineLog::contains("ENet peer acknowledged disconnection"));

    EngineLog::clear();
    ASSERT_EQ(start(), 0);
    send(R"({"type": "vanish", "on": true})");
    finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    EXPECT_TRUE(
        EngineLog::contains("Timed out waiting for ENet peer to acknowledge disconnection"));
}

TEST_F(ControlHostTest, LegacyNonceStillWorksBothWaysAndWarnsOnce)
{
    // Both ways a host at 7.1.431 or later ends up without the 12-byte nonce: an extended host
    // that does not offer control encryption, and a GFE host (which never negotiates it).
    const struct
    {
        const char* version;
        const char* patch;
    } cases[] = {
        {"7.1.431.-1", R"({"describe": {"encryptionSupported": 0}})"},
        {"7.1.431.0", R"({"describe": {"encryptionSupported": 1}})"},
    };
    const char kWarning[] = "WARNING: control stream encryption uses the legacy 16-byte nonce";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        configure(std::string(R"({"serverinfo": {"appversion": ")") + c.version + R"("}})");
        configure(c.patch);
        ASSERT_EQ(start(c.version), 0) << EngineLog::all();

        send(R"({"type": "rumble", "controller": 2, "low": 11, "high": 22})");
        EXPECT_TRUE(waitFor("rumble 2 11 22")) << EngineLog::all();
        StrmRequestIdrFrame();
        EXPECT_TRUE(hostSaw("\"keyFrameRequests\":1")) << m_Host.control("GET", "/control");
        EXPECT_TRUE(hostSaw("\"encrypted\":true"));
        EXPECT_EQ(hostRecord().find("\"kind\":\"invalid\""), std::string::npos)
            << m_Host.control("GET", "/control");
        EXPECT_EQ(waitForTermination(), 1);

        const std::string log = EngineLog::all();
        const size_t first = log.find(kWarning);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(kWarning, first + 1), std::string::npos) << log;
        restart();
    }
}

// Hosts before generation 5 are reached on TCP ports 47995 (control) and 35043 (input), fixed in
// the client, so the stand-in must listen there; the test's own network namespace keeps the fixed
// ports free.
class TcpControlHostTest : public ControlHostTest
{
protected:
    std::vector<std::string> hostArgs() const override
    {
        return {"--tcp-control-port", "47995", "--input-port", "35043"};
    }
};

TEST_F(TcpControlHostTest, GenerationFourTalksTcpAndItsRequestsReachTheHost)
{
    configure(R"({"serverinfo": {"appversion": "4.0.0.0"}})");
    ASSERT_EQ(start("4.0.0.0"), 0) << EngineLog::all();
    EXPECT_TRUE(hostSaw("\"transport\":\"tcp\"")) << m_Host.control("GET", "/control");
    EXPECT_TRUE(hostSaw("\"startA\":1"));
    EXPECT_TRUE(hostSaw("\"startB\":1"));

    // Generation 4 has the dedicated key-frame request, whose reply the client waits for.
    StrmRequestIdrFrame();
    EXPECT_TRUE(hostSaw("\"keyFrameRequests\":1")) << m_Host.control("GET", "/control");

    // Generation 4 defines no host-to-client messages; the host's replies to the requests above
    // must not be mistaken for anything, so the connection simply keeps running.
    EXPECT_EQ(hostRecord().find("\"kind\":\"invalid\""), std::string::npos);
    EXPECT_EQ(waitForTermination(), 1) << EngineLog::all();
}

// The key-frame request's sender waits up to 10 s for the reply, holding the TCP send lock; stop
// must cut that wait short instead of queueing behind it.
TEST_F(TcpControlHostTest, StopDoesNotWaitForAnUnansweredKeyFrameRequest)
{
    configure(R"({"serverinfo": {"appversion": "4.0.0.0"},
                  "controlStream": {"answerTcpKeyFrameRequests": false}})");
    ASSERT_EQ(start("4.0.0.0"), 0) << EngineLog::all();
    StrmRequestIdrFrame();
    ASSERT_TRUE(hostSaw("\"keyFrameRequests\":1")) << m_Host.control("GET", "/control");
    const uint64_t stopFrom = PltGetMillis();
    finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    const uint64_t tookMs = PltGetMillis() - stopFrom;
    // The stall this guards against lasts the reply's whole 10 s limit; a stop is well under 1 s.
    EXPECT_LT(tookMs, 3000u);
    std::printf("stop with an unanswered key-frame request took %llu ms\n",
                static_cast<unsigned long long>(tookMs));
}

TEST_F(TcpControlHostTest, OlderHostsGetLossStatisticsWithTheLastGoodFrame)
{
    // Hosts below 7.1.415 get loss statistics instead of pings, on whichever transport they use.
    const struct
    {
        const char* version;
        const char* transport;
    } cases[] = {
        {"4.0.0.0", "tcp"},
        {"7.1.410.0", "enet"},
    };
    uint32_t frame = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        configure(std::string(R"({"serverinfo": {"appversion": ")") + c.version + R"("}})");
        ASSERT_EQ(start(c.version), 0) << EngineLog::all();
        EXPECT_TRUE(hostSaw(std::string("\"transport\":\"") + c.transport + "\""));
        frame++;
        connectionReceivedCompleteFrame(frame);
        EXPECT_TRUE(hostSaw("\"lastGoodFrame\":" + std::to_string(frame)))
            << m_Host.control("GET", "/control");
        EXPECT_TRUE(hostSaw("\"value50\":50"));
        EXPECT_EQ(hostRecord().find("\"kind\":\"ping\""), std::string::npos);
        restart();
    }
}

// The host streams a small H.264 picture, so that the connection carries live video as in a
// session: the video watch that ends a connection without video stays quiet.
class StreamingControlHostTest : public ControlHostTest
{
protected:
    void SetUp() override
    {
        ControlHostTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        configure(R"({"describe": {"hevc": false, "av1": false}})");
        ASSERT_FALSE(m_Host.control("POST", "/state", R"({"runningGame": 1})").empty());
    }

    void adjust(STREAM_SETTINGS* settings, VIDEO_SINK_CALLBACKS* video) override
    {
        settings->width = 640;
        settings->height = 360;
        settings->fps = 30;
        settings->bitrateKbps = 3000;
        settings->videoFormats = VFMT_H264;
        video->capabilities = CAPABILITY_DIRECT_SUBMIT;
        video->submitDecodeUnit = onDecodeUnit;
    }

    // Starts the connection and waits until the picture has run past the connection status's
    // grace period.
    void startStreaming()
    {
        ASSERT_EQ(start(), 0) << EngineLog::all();
        std::unique_lock<std::mutex> lock(m_Seen.lock);
        ASSERT_TRUE(m_Seen.changed.wait_for(lock, std::chrono::milliseconds(kStreamWaitMs),
                                            [&] { return m_Seen.frames >= kFramesPastGrace; }))
            << m_Seen.frames << " frames\n"
            << m_Host.control("GET", "/video") << EngineLog::all();
    }

    // Routes the control stream through the loss relay, holding every datagram back for 50 ms each
    // way: a round trip of a real network rather than loopback's, whose retransmission timers
    // are that much longer. Before start().
    void delayControlStream()
    {
        const std::string control = m_Host.control("GET", "/control");
        const size_t at = control.find("\"udpPort\"");
        ASSERT_NE(at, std::string::npos) << control;
        const int udpPort = std::atoi(control.c_str() + control.find(':', at) + 1);
        std::string why;
        ASSERT_TRUE(m_Relay.start(uint16_t(udpPort), {"--direction", "both", "--reorder", "1:1000"},
                                  m_Host.stateDir() + "/relay.json", &why))
            << why;
        configure(R"({"mediaPorts": {"control": )" + std::to_string(m_Relay.port()) + "}}");
    }

    uint64_t terminatedAtMs()
    {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        return m_Seen.terminatedAtMs;
    }

    LossRelay m_Relay;
    static constexpr int kPeerTimeoutMs = 10000;
    // Longer than ENet's own retransmission timers take to notice a silent peer (up to ~18 s).
    static constexpr int kLateTimeoutMs = 25000;
    // Frames at 30 per second: a little over the 3 s grace period.
    static constexpr int kFramesPastGrace = 4 * 30;
    static constexpr int kStreamWaitMs = 30000;
};

TEST_F(StreamingControlHostTest, SilentHostEndsTheConnectionAfterThePeerTimeout)
{
    delayControlStream();
    ASSERT_FALSE(HasFatalFailure());
    startStreaming();
    ASSERT_FALSE(HasFatalFailure());
    send(R"({"type": "vanish", "on": true})");
    const uint64_t silentFrom = PltGetMillis();
    // Long enough to see the connection end even as late as ENet's own check ends it.
    EXPECT_EQ(waitForTermination(kLateTimeoutMs), -1) << EngineLog::all();
    const uint64_t tookMs = terminatedAtMs() - silentFrom;
    EXPECT_GE(tookMs, 9000u);
    EXPECT_LE(tookMs, 12000u);
    EXPECT_TRUE(EngineLog::contains("connection timed out")) << EngineLog::all();
    // The peer is dropped as ENet drops a peer that timed out: stop does not wait for it.
    finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    EXPECT_TRUE(EngineLog::contains("ENet peer is already disconnected")) << EngineLog::all();
}

TEST_F(StreamingControlHostTest, HostThatOnlyAcknowledgesStaysConnected)
{
    configure(R"({"controlStream": {"answerPings": false}})");
    startStreaming();
    ASSERT_FALSE(HasFatalFailure());
    // Past the peer timeout, with the host sending nothing on the control stream but ENet's
    // acknowledgements of the client's pings.
    EXPECT_EQ(waitForTermination(kPeerTimeoutMs + 2000), 1) << EngineLog::all();
    send(R"({"type": "rumble", "controller": 1, "low": 2, "high": 3})");
    EXPECT_TRUE(waitFor("rumble 1 2 3")) << EngineLog::all();
}

TEST_F(StreamingControlHostTest, StoppedPictureWarnsWhileTheConnectionStaysUp)
{
    startStreaming();
    ASSERT_FALSE(HasFatalFailure());
    {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        ASSERT_TRUE(m_Seen.statuses.empty()) << "loss reported on loopback\n" << EngineLog::all();
    }
    const uint64_t stoppedFrom = PltGetMillis();
    ASSERT_FALSE(m_Host.control("POST", "/video", R"({"stop": true})").empty());
    std::unique_lock<std::mutex> lock(m_Seen.lock);
    ASSERT_TRUE(m_Seen.changed.wait_for(lock, std::chrono::milliseconds(kArrivalWaitMs), [&] {
        return !m_Seen.statuses.empty();
    })) << EngineLog::all();
    EXPECT_EQ(m_Seen.statuses[0].second, CONN_STATUS_POOR);
    const uint64_t tookMs = m_Seen.statuses[0].first - stoppedFrom;
    lock.unlock();
    EXPECT_GE(tookMs, 1200u);
    EXPECT_LE(tookMs, 3000u);

    send(R"({"type": "rumble", "controller": 4, "low": 5, "high": 6})");
    EXPECT_TRUE(waitFor("rumble 4 5 6")) << EngineLog::all();
    lock.lock();
    EXPECT_EQ(m_Seen.terminated, 1) << EngineLog::all();
    EXPECT_EQ(m_Seen.statuses.size(), 1u); // once
}

} // namespace
