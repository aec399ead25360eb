// The connection's start and stop sequences, the stage table, the checks on the caller's settings
// and the termination relay.
#include <gtest/gtest.h>

#include "connection.h"
#include "platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything the engine tells the caller, in order: log lines and stage callbacks.
std::mutex s_EventsLock;
// Callbacks can arrive on engine threads such as the termination relay, so every access holds
// s_EventsLock.
std::vector<std::string> s_Events;

void record(const std::string& event)
{
    std::lock_guard<std::mutex> guard(s_EventsLock);
    s_Events.push_back(event);
}

// The swap empties s_Events and returns everything recorded since the last call. Tests also call
// this just to discard old events.
std::vector<std::string> takeEvents()
{
    std::lock_guard<std::mutex> guard(s_EventsLock);
    std::vector<std::string> events;
    events.swap(s_Events);
    return events;
}

// Formats into a 1024-byte line, so longer messages are cut. The engine's own "\n" stays in the
// text, which is why expected lines end in "\n" only where the engine wrote one.
void logMessage(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    record(std::string("log ") + line);
}
void stageStarting(int stage)
{
    record("starting " + std::to_string(stage));
}
void stageComplete(int stage)
{
    record("complete " + std::to_string(stage));
}
void stageFailed(int stage, int error)
{
    record("failed " + std::to_string(stage) + " " + std::to_string(error));
}
void connectionStarted()
{
    record("started");
}

// Atomic because the termination callback runs on an engine thread while the test reads these.
std::atomic<int> s_TerminationCount;
std::atomic<int> s_LastTermination;
void connectionTerminated(int error)
{
    s_LastTermination = error;
    s_TerminationCount++;
}

// Stage operations that record what runs; the stage in s_FailingStage fails with its number
// negated (so every stage's code is distinct).
int s_FailingStage;
// A template per stage gives each stage its own plain function pointer for the engine's operation
// table. It returns -Stage only for the chosen stage, e.g. s_FailingStage = 4 makes stage 4 return
// -4 and every other stage 0.
template <int Stage>
int recordStart()
{
    record("start op " + std::to_string(Stage));
    return Stage == s_FailingStage ? -Stage : 0;
}
template <int Stage>
void recordStop()
{
    record("stop op " + std::to_string(Stage));
}

template <int... Stages>
void installRecordingStages(std::integer_sequence<int, Stages...>)
{
    (StrmSetStageOperationsForTesting(Stages + 1,
                                      {recordStart<Stages + 1>, recordStop<Stages + 1>}),
     ...);
}

class ConnectionTest : public ::testing::Test
{
protected:
    // Resets the events, the failing stage, the termination count, the stage operations and every
    // setting to a valid start. Tests that loop call SetUp again to restore these defaults between
    // cases.
    void SetUp() override
    {
        takeEvents();
        s_FailingStage = 0;
        s_TerminationCount = 0;
        installRecordingStages(std::make_integer_sequence<int, 11>{});

        StrmInitializeStreamConfiguration(&m_Config);
        m_Config.width = 1920;
        m_Config.height = 1080;
        m_Config.fps = 60;
        m_Config.packetSize = 1392;
        m_Config.audioLayout = 0x0003'02CA;
        m_Config.videoFormats = VFMT_H264;

        m_Server = {};
        m_Server.address = "127.0.0.1";
        m_Server.appVersion = "7.1.431.-1";
        m_Server.rtspSessionUrl = "rtsp://127.0.0.1:48010";
        m_Server.serverCodecModeSupport = 1;

        StrmInitializeConnectionCallbacks(&m_Callbacks);
        m_Callbacks.logMessage = logMessage;
        m_Callbacks.stageStarting = stageStarting;
        m_Callbacks.stageComplete = stageComplete;
        m_Callbacks.stageFailed = stageFailed;
        m_Callbacks.connectionStarted = connectionStarted;
        m_Callbacks.connectionTerminated = connectionTerminated;
    }
    // Stops any connection a test left running, then clears every stage's operations. Clearing
    // here keeps a test's overrides from reaching the next test.
    void TearDown() override
    {
        StrmStopConnection();
        for (int stage = 1; stage < STAGE_MAX; stage++) {
            StrmSetStageOperationsForTesting(stage, {nullptr, nullptr});
        }
    }

    // Only the video sink varies between tests; the other start arguments stay null or zero.
    int start(PVIDEO_SINK_CALLBACKS video = nullptr)
    {
        return StrmStartConnection(&m_Server, &m_Config, &m_Callbacks, video, nullptr, nullptr, 0,
                                   nullptr, 0);
    }

    STREAM_SETTINGS m_Config;
    SERVER_INFORMATION m_Server;
    CONNECTION_CALLBACKS m_Callbacks;
};

bool contains(const std::vector<std::string>& events, const std::string& event)
{
    for (const auto& e : events) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

TEST(StageNames, TableAndOutOfRange)
{
    // Stages 1 to 11 have names, 0 is "none", and every other value, negative or above the table,
    // is "unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "none"},
        {1, "platform initialization"},
        {2, "name resolution"},
        {3, "audio stream initialization"},
        {4, "RTSP handshake"},
        {5, "control stream initialization"},
        {6, "video stream initialization"},
        {7, "input stream initialization"},
        {8, "control stream establishment"},
        {9, "video stream establishment"},
        {10, "audio stream establishment"},
        {11, "input stream establishment"},
        {12, "unknown"},
        {-1, "unknown"},
        {1000, "unknown"},
    };
    for (const auto& [stage, name] : cases) {
        EXPECT_STREQ(StrmGetStageName(stage), name) << stage;
    }
}

TEST(HostVersion, ParsesUpToFourNumbersAndNeverRejects)
{
    struct Case
    {
        const char* text;
        HostVersion expected;
    };
    // Up to four dot-separated numbers; missing fields are 0 and a fifth is ignored. Null, empty
    // or non-numeric text gives all zeros rather than an error. A too-large field clamps to
    // INT32_MAX, and a negative build such as -1 is kept.
    const Case cases[] = {
        {"7.1.431.-1", {7, 1, 431, -1}},
        {"7.1.431.0", {7, 1, 431, 0}},
        {"5.0", {5, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {nullptr, {0, 0, 0, 0}},
        {"abc", {0, 0, 0, 0}},
        {"99999999999.2", {INT32_MAX, 2, 0, 0}},
        {"7.1.431.-1.9", {7, 1, 431, -1}},
    };
    for (const Case& c : cases) {
        const HostVersion v = StrmParseHostVersion(c.text);
        EXPECT_EQ(v.major, c.expected.major) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v.minor, c.expected.minor);
        EXPECT_EQ(v.patch, c.expected.patch);
        EXPECT_EQ(v.build, c.expected.build);
    }
}

TEST_F(ConnectionTest, SuccessfulStartWalksEveryStageAndStopUndoesThemInReverse)
{
    ASSERT_EQ(start(), 0);
    std::vector<std::string> events = takeEvents();
    // The RTSP port is logged from the session URL before any stage begins.
    std::vector<std::string> expected = {"log RTSP port: 48010\n"};
    const char* startMessages[] = {"Initializing platform...",       "Resolving host name...",
                                   "Initializing audio stream...",   "Starting RTSP handshake...",
                                   "Initializing control stream...", "Initializing video stream...",
                                   "Initializing input stream...",   "Starting control stream...",
                                   "Starting video stream...",       "Starting audio stream...",
                                   "Starting input stream..."};
    // For each stage: its log line, the starting callback, then the operation. Once the next stage
    // begins, or at the end, the previous stage's completion comes as the complete callback
    // followed by a separate "done" line.
    for (int stage = 1; stage <= 11; stage++) {
        if (stage > 1) {
            expected.push_back("complete " + std::to_string(stage - 1));
            expected.push_back("log done\n");
        }
        expected.push_back(std::string("log ") + startMessages[stage - 1]);
        expected.push_back("starting " + std::to_string(stage));
        expected.push_back("start op " + std::to_string(stage));
    }
    expected.push_back("complete 11");
    expected.push_back("log done\n");
    expected.push_back("started");
    EXPECT_EQ(events, expected);

    StrmStopConnection();
    events = takeEvents();
    // Teardown runs stages 11 down to 1. Stages 4 and 2 run their stop operation with no log lines
    // around it, and stages 3 and 1 log their message just before their stop.
    const std::vector<std::string> stopExpected = {
        "log Stopping input stream...",
        "stop op 11",
        "log done\n",
        "log Stopping audio stream...",
        "stop op 10",
        "log done\n",
        "log Stopping video stream...",
        "stop op 9",
        "log done\n",
        "log Stopping control stream...",
        "stop op 8",
        "log done\n",
        "log Cleaning up input stream...",
        "stop op 7",
        "log done\n",
        "log Cleaning up video stream...",
        "stop op 6",
        "log done\n",
        "log Cleaning up control stream...",
        "stop op 5",
        "log done\n",
        "stop op 4",
        "log Cleaning up audio stream...",
        "stop op 3",
        "log done\n",
        "stop op 2",
        "log Cleaning up platform...",
        "stop op 1",
        "log done\n",
    };
    EXPECT_EQ(events, stopExpected);

    // A second stop has nothing left to undo.
    StrmStopConnection();
    EXPECT_TRUE(takeEvents().empty());
}

// A start that fails at stage N reports N with its code, returns the code, and undoes exactly the
// stages before N, newest first.
TEST_F(ConnectionTest, FailureAtEachStageUnwindsExactlyTheStagesStarted)
{
    // No stop runs between passes, because a failed start is expected to leave nothing running.
    for (int failing = 1; failing <= 11; failing++) {
        SCOPED_TRACE("failing stage " + std::to_string(failing));
        takeEvents();
        s_FailingStage = failing;
        EXPECT_EQ(start(), -failing);
        const std::vector<std::string> events = takeEvents();

        std::vector<std::string> undone;
        for (const auto& e : events) {
            // rfind with position 0 is a prefix test, so this keeps only the stop-operation
            // events.
            if (e.rfind("stop op ", 0) == 0) {
                undone.push_back(e);
            }
        }
        std::vector<std::string> expectedUndone;
        for (int stage = failing - 1; stage >= 1; stage--) {
            expectedUndone.push_back("stop op " + std::to_string(stage));
        }
        EXPECT_EQ(undone, expectedUndone);
        EXPECT_TRUE(
            contains(events, "failed " + std::to_string(failing) + " " + std::to_string(-failing)));
        EXPECT_FALSE(contains(events, "started"));
        // Stages 9 to 11 report failure with their own text; every other stage logs the generic
        // "failed: N" line.
        const std::string ownMessage = failing == 9    ? "log Video stream start failed: -9\n"
                                       : failing == 10 ? "log Audio stream start failed: -10\n"
                                       : failing == 11
                                           ? "log Input stream start failed: -11\n"
                                           : "log failed: " + std::to_string(-failing) + "\n";
        EXPECT_TRUE(contains(events, ownMessage));
        EXPECT_EQ(s_TerminationCount, 0);
    }
}

TEST_F(ConnectionTest, RtspPortFromTheSessionUrl)
{
    // Only a port after the host (bracketed IPv6 included) between 1 and 65535 is taken. No port,
    // an empty port, 0, 70000, a path with no port, or a null URL all fall back to 48010 with the
    // parse-failure note, and the start still succeeds.
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://10.0.0.1:48020", "log RTSP port: 48020\n"},
        {"rtspenc://[::1]:5000", "log RTSP port: 5000\n"},
        {"rtsp://[::1]", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {"rtsp://[fe80::1:2]/path", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {"rtsp://host", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {"rtsp://host:0", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {"rtsp://host:70000", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {"rtsp://host:", "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
        {nullptr, "log RTSP port: 48010 (RTSP URL parsing failed)\n"},
    };
    for (const auto& [url, line] : cases) {
        takeEvents();
        m_Server.rtspSessionUrl = url;
        ASSERT_EQ(start(), 0);
        EXPECT_TRUE(contains(takeEvents(), line)) << (url ? url : "(null)");
        StrmStopConnection();
    }
}

// The settings the engine checks or corrects before any stage runs.
TEST_F(ConnectionTest, SettingsChecksAndCorrections)
{
    // Each case edits the settings or video sink, then gives the expected result, log line and
    // engine copy of the settings.
    struct Case
    {
        const char* name;
        void (*change)(STREAM_SETTINGS&, PVIDEO_SINK_CALLBACKS);
        int result;
        const char* line; // expected log line ("" = none checked)
        int packetSize;   // expected engine copy, when the start succeeds
        int height;
        int capabilities;
    };
    // 1400 comes out as 1392 and 65488 is kept, while 15, 65504, INT_MAX and a negative size are
    // refused. Odd height 1081 becomes 1080 with a log line. Above-4K H.264 and above-8K HEVC only
    // warn and start. A pull renderer that also sets submitDecodeUnit or DIRECT_SUBMIT is refused
    // with no particular line checked.
    const Case cases[] = {
        {"nine channels",
         [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.audioLayout = 0x0309CA; }, -1,
         "log Invalid audio configuration specified\n", 0, 0, 0},
        {"wrong magic", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.audioLayout = 0x0302CB; },
         -1, "log Invalid audio configuration specified\n", 0, 0, 0},
        {"any channel mask",
         [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.audioLayout = int(0xFFFF08CA); }, 0, "",
         1392, 1080, 0},
        {"packet 1400", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = 1400; }, 0,
         "", 1392, 1080, 0},
        {"packet 15", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = 15; }, -1,
         "log Invalid packet size specified\n", 0, 0, 0},
        {"packet 65488", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = 65488; }, 0,
         "", 65488, 1080, 0},
        {"packet 65504", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = 65504; },
         -1, "log Invalid packet size specified\n", 0, 0, 0},
        {"packet INT_MAX",
         [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = 2147483647; }, -1,
         "log Invalid packet size specified\n", 0, 0, 0},
        {"packet negative", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.packetSize = -64; },
         -1, "log Invalid packet size specified\n", 0, 0, 0},
        {"odd height", [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) { s.height = 1081; }, 0,
         "log Encoder height must not be odd. Rounding 1081 to 1080\n", 1392, 1080, 0},
        {"H.264 above 4K",
         [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) {
             s.width = 5120;
             s.height = 2880;
         },
         0,
         "log WARNING: Streaming at resolutions above 4K using H.264 will likely fail! Trying "
         "anyway!\n",
         1392, 2880, 0},
        {"HEVC above 8K",
         [](STREAM_SETTINGS& s, PVIDEO_SINK_CALLBACKS) {
             s.videoFormats = VFMT_H264 | VFMT_HEVC;
             s.width = 10240;
         },
         0, "log WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n",
         1392, 1080, 0},
        {"pull renderer with submit",
         [](STREAM_SETTINGS&, PVIDEO_SINK_CALLBACKS v) {
             v->capabilities = CAPABILITY_PULL_RENDERER;
             v->submitDecodeUnit = [](PDECODE_UNIT) { return 0; };
         },
         -1, "", 0, 0, 0},
        {"pull renderer with direct submit",
         [](STREAM_SETTINGS&, PVIDEO_SINK_CALLBACKS v) {
             v->capabilities = CAPABILITY_PULL_RENDERER | CAPABILITY_DIRECT_SUBMIT;
         },
         -1, "", 0, 0, 0},
    };
    // SetUp resets the settings, events and stage operations per case, and the video sink starts
    // from StrmInitializeVideoCallbacks so each change edits clean values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        VIDEO_SINK_CALLBACKS video;
        StrmInitializeVideoCallbacks(&video);
        c.change(m_Config, &video);
        EXPECT_EQ(start(&video), c.result);
        const std::vector<std::string> events = takeEvents();
        if (*c.line != '\0') {
            EXPECT_TRUE(contains(events, c.line));
        }
        // A success is judged on StreamConfig, the engine's copy, not on m_Config. A refusal must
        // come before stage 1 starts.
        if (c.result == 0) {
            EXPECT_EQ(StreamConfig.packetSize, c.packetSize);
            EXPECT_EQ(StreamConfig.height, c.height);
            EXPECT_TRUE(contains(events, "started"));
        } else {
            EXPECT_FALSE(contains(events, "starting 1")) << "no stage may run";
        }
        StrmStopConnection();
    }
}

TEST_F(ConnectionTest, ReferenceFrameInvalidationOffFor4kOnGfeHostsOnly)
{
    for (const char* version : {"7.1.431.0", "7.1.431.-1"}) {
        SetUp();
        m_Server.appVersion = version;
        m_Config.width = 3840;
        m_Config.height = 2160;
        VIDEO_SINK_CALLBACKS video;
        StrmInitializeVideoCallbacks(&video);
        video.capabilities = CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC;
        ASSERT_EQ(start(&video), 0);
        const bool gfe = std::string(version) == "7.1.431.0";
        EXPECT_EQ(VideoCallbacks.capabilities & CAPABILITY_RFI_H264, gfe ? 0 : CAPABILITY_RFI_H264)
            << version;
        EXPECT_EQ(VideoCallbacks.capabilities & CAPABILITY_RFI_HEVC, CAPABILITY_RFI_HEVC);
        EXPECT_EQ(
            contains(takeEvents(),
                     "log Disabling reference frame invalidation for 4K streaming with GFE\n"),
            gfe);
        StrmStopConnection();
    }
}

TEST_F(ConnectionTest, MissingCodecModeSupportIsRefused)
{
    m_Server.serverCodecModeSupport = 0;
    // A zero serverCodecModeSupport is refused with -1 before any stage starts.
    EXPECT_EQ(start(), -1);
    EXPECT_FALSE(contains(takeEvents(), "starting 1"));
}

// Several threads find the connection dead at the same moment: the caller hears it once, on a
// thread that is gone when stop returns.
TEST_F(ConnectionTest, TerminationIsReportedOnceAndItsThreadJoinedByStop)
{
    // Static, because the callback is a captureless lambda turned into a function pointer and
    // cannot capture locals.
    static std::atomic<bool> s_Finished;
    s_Finished = false;
    m_Callbacks.connectionTerminated = [](int error) {
        // The 200 ms sleep keeps delivery running while stop is called, so stop must wait for the
        // thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s_LastTermination = error;
        s_TerminationCount++;
        s_Finished = true;
    };
    ASSERT_EQ(start(), 0);

    std::vector<std::thread> reporters;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; i++) {
        reporters.emplace_back([&go, i] {
            // All eight threads spin until go is set, so their reports overlap as closely as
            // possible.
            while (!go) {
            }
            StrmConnectionTerminated(-100 - i);
        });
    }
    go = true;
    for (auto& t : reporters) {
        t.join();
    }
    StrmStopConnection();
    EXPECT_TRUE(s_Finished) << "stop returned while the termination was still being delivered";
    EXPECT_EQ(s_TerminationCount, 1);
    // Any one of the eight codes, -100 to -107, may be the one delivered.
    EXPECT_LE(s_LastTermination, -100);
    EXPECT_GE(s_LastTermination, -107);
}

TEST_F(ConnectionTest, TerminationDuringStopNeverReachesTheCaller)
{
    // Stage 10's stop operation reports a termination in the middle of stop; the caller must never
    // hear it.
    StrmSetStageOperationsForTesting(10, {recordStart<10>, [] { StrmConnectionTerminated(-1); }});
    ASSERT_EQ(start(), 0);
    StrmStopConnection();
    EXPECT_EQ(s_TerminationCount, 0);
}

// The thread that tells the caller of a termination is made when the connection starts: when it
// cannot be made, the start fails, instead of a later termination never reaching the caller.
TEST_F(ConnectionTest, NoTerminationThreadFailsTheStart)
{
    // Makes creating the thread named "AsyncTerm" fail; passing nullptr afterwards restores normal
    // creation for the rest of the test.
    PltFailThreadCreationForTesting("AsyncTerm");
    const int result = start();
    PltFailThreadCreationForTesting(nullptr);
    EXPECT_EQ(result, -1);
    const std::vector<std::string> events = takeEvents();
    EXPECT_TRUE(contains(events, "log Failed to create termination thread: -1\n"));
    EXPECT_FALSE(contains(events, "start op 1")) << "failed before any stage";

    // The next connection has its thread and is told.
    ASSERT_EQ(start(), 0);
    StrmConnectionTerminated(-7);
    // Delivery is asynchronous, so this polls for up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && s_TerminationCount == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s_TerminationCount, 1);
    EXPECT_EQ(s_LastTermination, -7);
}

// The caller may stop the connection from inside its termination callback.
TEST_F(ConnectionTest, StopFromTheTerminationCallbackDoesNotDeadlock)
{
    static std::atomic<bool> s_Stopped;
    s_Stopped = false;
    // The stop runs on the termination thread itself, so it must not wait to join its own thread.
    m_Callbacks.connectionTerminated = [](int) {
        StrmStopConnection();
        s_Stopped = true;
    };
    ASSERT_EQ(start(), 0);
    StrmConnectionTerminated(-1);
    for (int i = 0; i < 500 && !s_Stopped; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(s_Stopped);
    // A second stop after the callback's stop must also return.
    StrmStopConnection();
}

} // namespace

namespace {

// Name resolution decides locality from the host address when asked to.
TEST_F(ConnectionTest, AutomaticLocalityFromTheResolvedAddress)
{
    // Runs only when HALVEX_IN_SANDBOX is set in the environment.
    if (std::getenv("HALVEX_IN_SANDBOX") == nullptr) {
        GTEST_SKIP() << "resolves names; runs only inside the sandbox's network namespace";
    }
    struct Case
    {
        const char* address;
        int locality;
        int packetSize;
        const char* line; // "" = no packet-size line
    };
    // With locality set to 2 before each start, the engine's copy ends up 0 or 1 by address. The
    // 800-byte packet size stays for locality 0, and becomes 1024 for the IPv4 case or 1184 for
    // the IPv6 case with locality 1, each with its log line.
    const Case cases[] = {
        {"10.1.2.3", 0, 800, ""},
        {"192.168.7.1", 0, 800, ""},
        {"203.0.113.9", 1, 1024,
         "log Packet size capped at 1024 bytes for remote IPv4 streaming\n"},
        {"2001:db8::1", 1, 1184,
         "log Packet size capped at 1184 bytes for remote IPv6 streaming\n"},
        {"fd00::1", 0, 800, ""},
    };
    // Only stage 2 goes back to the real operation; every other stage still records.
    StrmSetStageOperationsForTesting(2, {nullptr, nullptr}); // the real resolution
    // A generation whose control stream runs over TCP, so that IPv6 addresses are usable.
    m_Server.appVersion = "4.0.0.0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        takeEvents();
        m_Server.address = c.address;
        // Set on each pass so every start makes the same request.
        m_Config.locality = 2;
        m_Config.packetSize = 800;
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(StreamConfig.locality, c.locality);
        EXPECT_EQ(StreamConfig.packetSize, c.packetSize);
        if (*c.line != '\0') {
            EXPECT_TRUE(contains(takeEvents(), c.line));
        }
        StrmStopConnection();
    }

    // A name that cannot be resolved fails the stage with the resolver's code.
    takeEvents();
    m_Server.address = "no-such-host.invalid";
    EXPECT_NE(start(), 0);
    const std::vector<std::string> events = takeEvents();
    bool failedAtResolution = false;
    for (const auto& e : events) {
        // Prefix test for a stage-2 failure event, whatever its code.
        failedAtResolution |= e.rfind("failed 2 ", 0) == 0;
    }
    EXPECT_TRUE(failedAtResolution);
}

// The ENet control transport speaks IPv4 only: a host with both families is reached over IPv4,
// and one with IPv6 alone is turned away at name resolution (and, before any launch, by the
// address-family check) with its own code. Over TCP (generation 4) IPv6 stays usable.
TEST_F(ConnectionTest, IpV6HostsAreReachedOverIpV4OrTurnedAwayClearly)
{
    if (std::getenv("HALVEX_IN_SANDBOX") == nullptr) {
        GTEST_SKIP() << "resolves the sandbox's test names";
    }
    struct Case
    {
        const char* address;
        const char* appVersion;
        int result;     // of the start
        int family;     // of the address found, when the start succeeds
        int checkFirst; // StrmCheckHostAddressFamily
    };
    const Case cases[] = {
        {"dual.halvex.test", "7.1.431.0", 0, AF_INET, 0},
        {"ipv6only.halvex.test", "7.1.431.0", STRM_ERR_IPV6_UNSUPPORTED, 0,
         STRM_ERR_IPV6_UNSUPPORTED},
        {"::1", "5.0.0.0", STRM_ERR_IPV6_UNSUPPORTED, 0, STRM_ERR_IPV6_UNSUPPORTED},
        {"127.0.0.1", "7.1.431.0", 0, AF_INET, 0},
        {"::1", "4.0.0.0", 0, AF_INET6, 0},
        {"no-such-host.invalid", "7.1.431.0", -1, 0, 0},
    };
    StrmSetStageOperationsForTesting(2, {nullptr, nullptr}); // the real resolution
    // Where a name gives more than one address, the first that takes a connection on the RTSP
    // port wins: a listener on both families stands in for the host.
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    // Clearing IPV6_V6ONLY lets one IPv6 socket also take IPv4 connections, so one listener serves
    // both families.
    const int off = 0;
    ASSERT_EQ(setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)), 0);
    sockaddr_in6 bound = {};
    bound.sin6_family = AF_INET6;
    bound.sin6_addr = in6addr_any; // of the test's own network namespace
    socklen_t boundLength = sizeof(bound);
    // The port in bound is zero, so the kernel chooses one, and getsockname reads it back into the
    // URL.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
    const std::string url = "rtsp://host:" + std::to_string(ntohs(bound.sin6_port));
    // m_Server keeps only the pointer, and url lives until the end of the test, beyond every
    // start.
    m_Server.rtspSessionUrl = url.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.appVersion);
        // StrmCheckHostAddressFamily is checked on its own first. It returns 0 for the
        // unresolvable name, so only the start reports that failure.
        EXPECT_EQ(StrmCheckHostAddressFamily(c.address, c.appVersion), c.checkFirst);
        takeEvents();
        m_Server.address = c.address;
        m_Server.appVersion = c.appVersion;
        const int result = start();
        // -1 in the table means any nonzero code except STRM_ERR_IPV6_UNSUPPORTED.
        if (c.result == -1) {
            EXPECT_NE(result, 0);
            EXPECT_NE(result, STRM_ERR_IPV6_UNSUPPORTED);
        } else {
            EXPECT_EQ(result, c.result);
        }
        if (c.result == 0) {
            // RemoteAddr is the address the engine chose, which shows the family actually used.
            EXPECT_EQ(RemoteAddr.ss_family, c.family);
        }
        if (c.result == STRM_ERR_IPV6_UNSUPPORTED) {
            EXPECT_TRUE(contains(takeEvents(),
                                 "log IPv6 not supported for this host: " + std::string(c.address) +
                                     " has no IPv4 address\n"));
        }
        StrmStopConnection();
    }
    close(listener);
}

// A host that takes the RTSP connection and never answers would hold the start for the reply's
// 15 s limit (more with retries); an interrupt from another thread (the user's Cancel) ends it
// within a slice.
TEST(ConnectionInterrupt, EndsAStartWaitingOnASilentHost)
{
    // The listener's backlog completes the TCP connection, but nothing ever reads or replies, so
    // the RTSP handshake waits.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    STREAM_SETTINGS config;
    StrmInitializeStreamConfiguration(&config);
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    config.packetSize = 1392;
    config.audioLayout = 0x0003'02CA;
    config.videoFormats = VFMT_H264;
    SERVER_INFORMATION server = {};
    server.address = "127.0.0.1";
    server.appVersion = "7.1.431.-1";
    server.rtspSessionUrl = url.c_str();
    server.serverCodecModeSupport = 1;
    CONNECTION_CALLBACKS callbacks;
    StrmInitializeConnectionCallbacks(&callbacks);
    // Static for the captureless lambda that becomes the stageFailed function pointer.
    static std::atomic<int> failedStage{0};
    failedStage = 0;
    callbacks.stageFailed = [](int stage, int) { failedStage = stage; };

    // Interrupts from another thread after 500 ms while the start is blocked.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        StrmInterruptConnection();
    });
    const auto started = std::chrono::steady_clock::now();
    const int result =
        StrmStartConnection(&server, &config, &callbacks, nullptr, nullptr, nullptr, 0, nullptr, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    // The start has already failed, so this stop and close only clear what is left before the
    // checks.
    StrmStopConnection();
    close(listener);

    EXPECT_NE(result, 0);
    EXPECT_EQ(failedStage.load(), STAGE_RTSP_HANDSHAKE);
    // A 3 s limit against 500 ms of waiting shows the interrupt ended the wait rather than a
    // timeout.
    EXPECT_LT(took, std::chrono::seconds(3)) << "the start sat out the host's silence";
}

} // namespace
