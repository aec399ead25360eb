/*
 * Starts and stops a streaming connection as a numbered sequence of stages, each a start function
 * paired with an optional stop function in s_Stages. StrmStartConnection checks the caller's
 * settings and copies them and the callbacks into globals, with null entries replaced by no-ops.
 * It then starts the AsyncTerm relay thread and runs stages 1 to 11 in order, while s_StageCounter
 * records the last completed one. On a failure, and on StrmStopConnection, runStopSequence walks
 * the counter back to zero calling each stop function, joins the relay and frees the copied
 * strings. Termination reports from the streams go through StrmConnectionTerminated, which lets
 * only the first one through to the caller's callback on the relay thread.
 */
#include "connection.h"

#include "audiostream.h"
#include "controlstream.h"
#include "inputstream.h"
#include "log.h"
#include "platform.h"
#include "rtsp.h"
#include "sockets.h"
#include "videostream.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Copies of the caller's settings and callbacks. StrmStartConnection fills them, and the stream
// modules read them for the rest of the connection.
STREAM_SETTINGS StreamConfig;
CONNECTION_CALLBACKS ListenerCallbacks;
VIDEO_SINK_CALLBACKS VideoCallbacks;
AUDIO_SINK_CALLBACKS AudioCallbacks;
HostVersion AppVersion;
int ServerCodecModeSupport;
int NegotiatedVideoFormat;

char* RemoteAddrString;
char* RtspSessionUrl;
sockaddr_storage RemoteAddr;
socklen_t RemoteAddrLen;
sockaddr_storage LocalAddr;
socklen_t LocalAddrLen;

uint16_t RtspPortNumber;
uint16_t AudioPortNumber;
uint16_t VideoPortNumber;
uint16_t ControlPortNumber;

void* RenderContext;
int DrFlags;
void* AudioContext;
int ArFlags;

// runStopSequence sets both flags before any stage is undone. ConnectionTerminated is also the
// once-only latch in StrmConnectionTerminated. ConnectionInterrupted, also raised by
// StrmInterruptConnection, makes that function drop reports.
std::atomic<bool> ConnectionTerminated{false};
std::atomic<bool> ConnectionInterrupted{false};

namespace {

constexpr uint16_t kDefaultRtspPort = 48010;
constexpr int kLogLineBytes = 1024;
constexpr int kDisplayWakeSleepMs = 10;

// Stage N's stop function runs only if the counter reached N, so a stage whose own start failed is
// never stopped.
int s_StageCounter; // completed stages, 0-11

// The "AsyncTerm" thread of this connection. It is made when the connection starts and waits for
// the relay, so that a termination can never be lost to a thread that fails to start at that
// moment (the caller would wait for an end that never comes); failing to make it fails the start.
std::mutex s_TerminationLock;
PLT_THREAD s_TerminationThread;
bool s_TerminationThreadStarted;
PLT_EVENT s_TerminationEvent;             // set by the relay (to deliver) or by stop (to end)
std::atomic<bool> s_TerminationToDeliver; // the relay's code is waiting for the caller
int s_TerminationErrorCode;
ConnListenerConnectionTerminated s_CallerTerminated; // the caller's entry, kept for the relay

// Indexed by stage number; entry 0 stands for no stage.
const char* const kStageNames[STAGE_MAX] = {
    "none",
    "platform initialization",
    "name resolution",
    "audio stream initialization",
    "RTSP handshake",
    "control stream initialization",
    "video stream initialization",
    "input stream initialization",
    "control stream establishment",
    "video stream establishment",
    "audio stream establishment",
    "input stream establishment",
};

// Printed when stage N starts.
const char* const kStageStartMessages[STAGE_MAX] = {
    nullptr,
    "Initializing platform...",
    "Resolving host name...",
    "Initializing audio stream...",
    "Starting RTSP handshake...",
    "Initializing control stream...",
    "Initializing video stream...",
    "Initializing input stream...",
    "Starting control stream...",
    "Starting video stream...",
    "Starting audio stream...",
    "Starting input stream...",
};

// Printed when the stop sequence undoes stage N; null = undone silently.
const char* const kStageStopMessages[STAGE_MAX] = {
    nullptr,
    "Cleaning up platform...",
    nullptr,
    "Cleaning up audio stream...",
    nullptr,
    "Cleaning up control stream...",
    "Cleaning up video stream...",
    "Cleaning up input stream...",
    "Stopping control stream...",
    "Stopping video stream...",
    "Stopping audio stream...",
    "Stopping input stream...",
};

// Stages that report their own failure text instead of "failed: %d".
const char* const kStageFailureMessages[STAGE_MAX] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Video stream start failed: %d\n",
    "Audio stream start failed: %d\n",
    "Input stream start failed: %d\n",
};

int startPlatform()
{
    return PltInitializePlatform();
}

int resolveHostStage();
bool controlNeedsIpv4(const HostVersion& version);
bool onlyIpv6(const char* host);

// Stages 2 and 4 have nothing to undo. The audio socket opened during stage 4 is closed by stage
// 3's destroyAudioStream.
const StageOperations kBuiltInStages[STAGE_MAX] = {
    {nullptr, nullptr},
    {startPlatform, PltCleanupPlatform},
    {resolveHostStage, nullptr},
    {initializeAudioStream, destroyAudioStream},
    {StrmPerformRtspHandshake, nullptr},
    {initializeControlStream, destroyControlStream},
    {initializeVideoStream, destroyVideoStream},
    {initializeInputStream, destroyInputStream},
    {startControlStream, stopControlStream},
    {startVideoStream, stopVideoStream},
    {startAudioStream, stopAudioStream},
    {startInputStream, stopInputStream},
};

// A writable copy of the built-in table, which StrmSetStageOperationsForTesting can change one
// stage at a time.
StageOperations s_Stages[STAGE_MAX] = {
    kBuiltInStages[0], kBuiltInStages[1], kBuiltInStages[2],  kBuiltInStages[3],
    kBuiltInStages[4], kBuiltInStages[5], kBuiltInStages[6],  kBuiltInStages[7],
    kBuiltInStages[8], kBuiltInStages[9], kBuiltInStages[10], kBuiltInStages[11],
};

// Defaults for absent callback entries.
void noopStage(int) {}
void noopStageFailed(int, int) {}
void noopVoid() {}
void noopTerminated(int) {}
void discardLog(const char*, ...) {}
void noopRumble(uint16_t, uint16_t, uint16_t) {}
void noopConnectionStatus(int) {}
void noopHdrMode(bool) {}
void noopMotionEventState(uint16_t, uint8_t, uint16_t) {}
void noopControllerLed(uint16_t, uint8_t, uint8_t, uint8_t) {}
int defaultVideoSetup(int, int, int, int, void*, int)
{
    return 0;
}
int defaultSubmitDecodeUnit(PDECODE_UNIT)
{
    return DR_OK;
}
int defaultAudioInit(int, const PAUDIO_STREAM_PARAMS, void*, int)
{
    return 0;
}
void noopPlaySample(char*, int) {}

// Fills every null entry with a no-op, so the engine can call these entries without testing them
// first.
void fillConnectionCallbacks(CONNECTION_CALLBACKS* cb)
{
    if (!cb->stageStarting)
        cb->stageStarting = noopStage;
    if (!cb->stageComplete)
        cb->stageComplete = noopStage;
    if (!cb->stageFailed)
        cb->stageFailed = noopStageFailed;
    if (!cb->connectionStarted)
        cb->connectionStarted = noopVoid;
    if (!cb->connectionTerminated)
        cb->connectionTerminated = noopTerminated;
    if (!cb->logMessage)
        cb->logMessage = discardLog;
    if (!cb->rumble)
        cb->rumble = noopRumble;
    if (!cb->connectionStatusUpdate)
        cb->connectionStatusUpdate = noopConnectionStatus;
    if (!cb->setHdrMode)
        cb->setHdrMode = noopHdrMode;
    if (!cb->rumbleTriggers)
        cb->rumbleTriggers = noopRumble;
    if (!cb->setMotionEventState)
        cb->setMotionEventState = noopMotionEventState;
    if (!cb->setControllerLED)
        cb->setControllerLED = noopControllerLed;
    // The mouse-mode and cursor-shape entries stay absent: callers test them before each call.
}

void fillVideoCallbacks(VIDEO_SINK_CALLBACKS* cb)
{
    if (!cb->setup)
        cb->setup = defaultVideoSetup;
    if (!cb->start)
        cb->start = noopVoid;
    if (!cb->stop)
        cb->stop = noopVoid;
    if (!cb->cleanup)
        cb->cleanup = noopVoid;
    if (!cb->submitDecodeUnit)
        cb->submitDecodeUnit = defaultSubmitDecodeUnit;
}

void fillAudioCallbacks(AUDIO_SINK_CALLBACKS* cb)
{
    if (!cb->init)
        cb->init = defaultAudioInit;
    if (!cb->start)
        cb->start = noopVoid;
    if (!cb->stop)
        cb->stop = noopVoid;
    if (!cb->cleanup)
        cb->cleanup = noopVoid;
    if (!cb->playSample)
        cb->playSample = noopPlaySample;
}

// The text after the last ':' of the RTSP URL as a port; 0 when there is none. In a bracketed
// IPv6 address the colons belong to the address: only one after the ']' starts a port.
uint16_t rtspPortFromUrl(const char* url)
{
    if (url == nullptr) {
        return 0;
    }
    const char* colon = std::strrchr(url, ':');
    const char* bracket = std::strrchr(url, ']');
    if (colon == nullptr || (bracket != nullptr && colon < bracket)) {
        return 0;
    }
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 10);
    // Trailing text is allowed, so ":48010/path" still gives 48010. No digits, 0, and values above
    // 65535 all give 0.
    if (end == colon + 1 || port < 1 || port > 65535) {
        return 0;
    }
    return uint16_t(port);
}

void deliverTermination(void*)
{
    // Wakes either when the relay reports a termination or when joinTerminationThread releases it.
    // Only the first case calls the caller.
    PltWaitForEvent(&s_TerminationEvent);
    // The caller learns of the end once; the relay guarantees that.
    if (s_TerminationToDeliver) {
        s_CallerTerminated(s_TerminationErrorCode);
    }
}

int startTerminationThread()
{
    std::lock_guard<std::mutex> guard(s_TerminationLock);
    // Cleared before the thread exists, so an event left set by the previous connection cannot
    // wake it at once.
    PltClearEvent(&s_TerminationEvent);
    s_TerminationToDeliver = false;
    if (PltCreateThread("AsyncTerm", deliverTermination, nullptr, &s_TerminationThread) != 0) {
        return -1;
    }
    s_TerminationThreadStarted = true;
    return 0;
}

// Joins the "AsyncTerm" thread of the connection, unless it is the thread calling (a caller that
// stops the connection from inside onConnectionTerminated): that one lets itself go.
void joinTerminationThread()
{
    std::lock_guard<std::mutex> guard(s_TerminationLock);
    if (!s_TerminationThreadStarted) {
        return;
    }
    s_TerminationThreadStarted = false;
    PltSetEvent(&s_TerminationEvent); // ends its wait when nothing was reported
    if (PltCurrentThread() == &s_TerminationThread) {
        s_TerminationThread.handle.detach();
        return;
    }
    PltJoinThread(&s_TerminationThread);
}

void runStopSequence()
{
    // Raised before any stop runs, so reports from streams that are shutting down are dropped by
    // StrmConnectionTerminated instead of reaching the caller.
    ConnectionTerminated = true;
    ConnectionInterrupted = true;

    // Example: a failure in stage 5 leaves the counter at 4, so stages 4, 3, 2 and 1 are visited.
    // Of those, only stages 3 and 1 have stop functions.
    while (s_StageCounter > 0) {
        const int stage = s_StageCounter;
        const char* message = kStageStopMessages[stage];
        if (message != nullptr) {
            StrmLog("%s", message);
        }
        if (s_Stages[stage].stop != nullptr) {
            s_Stages[stage].stop();
        }
        s_StageCounter--;
        if (message != nullptr) {
            StrmLog("done\n");
        }
    }

    // Joined after the stages stop. A report made before the stop began is therefore delivered
    // before this returns, unless the relay thread itself is the caller.
    joinTerminationThread();

    std::free(RemoteAddrString);
    RemoteAddrString = nullptr;
    std::free(RtspSessionUrl);
    RtspSessionUrl = nullptr;
}

int failStage(int stage, int error)
{
    // Stages 9 to 11 log a full line of their own. The others end the unfinished "Starting..." or
    // "Initializing..." line with "failed".
    if (kStageFailureMessages[stage] != nullptr) {
        StrmLog(kStageFailureMessages[stage], error);
    } else {
        StrmLog("failed: %d\n", error);
    }
    // The caller hears of the failed stage before anything is undone.
    ListenerCallbacks.stageFailed(stage, error);
    runStopSequence();
    return error;
}

// Used for checks that fail outside the stage loop: no stageFailed callback is made, and the
// result is -1.
int failCheck(const char* message)
{
    StrmLog("%s", message);
    runStopSequence();
    return -1;
}

} // namespace

void StrmLog(const char* format, ...)
{
    // Before the first StrmStartConnection no table is installed and messages are dropped. After
    // it, a missing entry has been replaced by discardLog.
    ConnListenerLogMessage sink = ListenerCallbacks.logMessage;
    if (sink == nullptr) {
        return;
    }
    char line[kLogLineBytes];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters. The result goes to the sink as the argument of
    // "%s", so percent signs in it are not read as formats.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    sink("%s", line);
}

HostVersion StrmParseHostVersion(const char* text)
{
    HostVersion version;
    // Example: "7.1.431.-1" gives 7, 1 and 431 with build -1, which IsExtendedHost treats as an
    // extended host. Parsing stops at the end of the text, and later parts keep the values
    // HostVersion starts with.
    int* parts[] = {&version.major, &version.minor, &version.patch, &version.build};
    const char* cursor = text;
    for (int* part : parts) {
        if (cursor == nullptr || *cursor == '\0') {
            break;
        }
        char* end = nullptr;
        const long value = std::strtol(cursor, &end, 10);
        // Saturate to the 32 bits a version number means on every platform.
        *part = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int(value);
        cursor = end;
        // Skips exactly one character after each number, whatever it is. So "7..1" gives minor 0,
        // read from the empty text before the second dot, and patch 1.
        if (*cursor != '\0') {
            cursor++; // one separator
        }
    }
    return version;
}

bool IsExtendedHost()
{
    return AppVersion.build < 0;
}

bool IsHostVersionAtLeast(int major, int minor, int patch)
{
    // Compares major, then minor, then patch, and ignores build. Version 7.2.0 passes a 7.1.431
    // test on its minor alone.
    const HostVersion& v = AppVersion;
    if (v.major != major) {
        return v.major > major;
    }
    if (v.minor != minor) {
        return v.minor > minor;
    }
    return v.patch >= patch;
}

bool IsHostVersionAtLeast7_1_431()
{
    return IsHostVersionAtLeast(7, 1, 431);
}

bool IsRtspOverEnet()
{
    // True for majors 5 to 7 with a patch of 403 or less, whatever the minor.
    return AppVersion.major >= 5 && AppVersion.major <= 7 && AppVersion.patch <= 403;
}

void StrmConnectionTerminated(int errorCode)
{
    // Reports made after StrmInterruptConnection, or during a stop, are dropped.
    if (ConnectionInterrupted) {
        return;
    }
    bool expected = false;
    if (!ConnectionTerminated.compare_exchange_strong(expected, true)) {
        return; // another thread reported first, or the connection is stopping
    }

    // The code and flag are stored before the event is set, so the relay thread reads them once it
    // wakes.
    std::lock_guard<std::mutex> guard(s_TerminationLock);
    s_TerminationErrorCode = errorCode;
    s_TerminationToDeliver = true;
    PltSetEvent(&s_TerminationEvent);
}

void StrmSetStageOperationsForTesting(int stage, StageOperations operations)
{
    if (stage < 1 || stage >= STAGE_MAX) {
        return;
    }
    // A null start restores the built-in pair. Stage 0 and numbers out of range are ignored.
    s_Stages[stage] = operations.start != nullptr ? operations : kBuiltInStages[stage];
}

void StrmInitializeStreamConfiguration(PSTREAM_SETTINGS streamSettings)
{
    std::memset(streamSettings, 0, sizeof(*streamSettings));
}

void StrmInitializeVideoCallbacks(PVIDEO_SINK_CALLBACKS callbacks)
{
    // A zeroed table has only null callbacks, and StrmStartConnection replaces those with its
    // no-op defaults.
    std::memset(callbacks, 0, sizeof(*callbacks));
}

void StrmInitializeAudioCallbacks(PAUDIO_SINK_CALLBACKS callbacks)
{
    std::memset(callbacks, 0, sizeof(*callbacks));
}

void StrmInitializeConnectionCallbacks(PCONNECTION_CALLBACKS callbacks)
{
    std::memset(callbacks, 0, sizeof(*callbacks));
}

const char* StrmGetLaunchUrlQueryParameters(void)
{
    return "&corever=1";
}

const char* StrmGetStageName(int stage)
{
    if (stage < 0 || stage >= STAGE_MAX) {
        return "unknown";
    }
    return kStageNames[stage];
}

uint64_t StrmGetMillis(void)
{
    return PltGetMillis();
}

int StrmStartConnection(PSERVER_INFORMATION serverInfo, PSTREAM_SETTINGS streamConfig,
                        PCONNECTION_CALLBACKS connectionCallbacks,
                        PVIDEO_SINK_CALLBACKS videoCallbacks, PAUDIO_SINK_CALLBACKS audioCallbacks,
                        void* renderContext, int drFlags, void* audioContext, int arFlags)
{
    // These checks run before the new callbacks are installed: their messages go to the log entry
    // of the previous connection's table, if any.
    if (videoCallbacks != nullptr && (videoCallbacks->capabilities & CAPABILITY_PULL_RENDERER)) {
        if (videoCallbacks->submitDecodeUnit != nullptr) {
            return failCheck("CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit "
                             "callback\n");
        }
        if (videoCallbacks->capabilities & CAPABILITY_DIRECT_SUBMIT) {
            return failCheck("CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set "
                             "together\n");
        }
    }
    // The address is required because it is duplicated into RemoteAddrString for name resolution.
    if (serverInfo == nullptr || streamConfig == nullptr || connectionCallbacks == nullptr ||
        serverInfo->address == nullptr) {
        return failCheck("Missing server information, stream settings or callbacks\n");
    }
    if (serverInfo->serverCodecModeSupport == 0) {
        return failCheck("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n");
    }

    AppVersion = StrmParseHostVersion(serverInfo->appVersion);
    ServerCodecModeSupport = serverInfo->serverCodecModeSupport;

    ListenerCallbacks = *connectionCallbacks;
    fillConnectionCallbacks(&ListenerCallbacks);
    // The caller's entry is kept for the relay. The table's entry is pointed at
    // StrmConnectionTerminated, so every report from a stream passes the once-only check.
    s_CallerTerminated = ListenerCallbacks.connectionTerminated;
    ListenerCallbacks.connectionTerminated = StrmConnectionTerminated;

    if (videoCallbacks != nullptr) {
        VideoCallbacks = *videoCallbacks;
    } else {
        StrmInitializeVideoCallbacks(&VideoCallbacks);
    }
    fillVideoCallbacks(&VideoCallbacks);
    if (audioCallbacks != nullptr) {
        AudioCallbacks = *audioCallbacks;
    } else {
        StrmInitializeAudioCallbacks(&AudioCallbacks);
    }
    fillAudioCallbacks(&AudioCallbacks);

    StreamConfig = *streamConfig;
    RenderContext = renderContext;
    DrFlags = drFlags;
    AudioContext = audioContext;
    ArFlags = arFlags;
    NegotiatedVideoFormat = 0;
    std::memset(&LocalAddr, 0, sizeof(LocalAddr));
    LocalAddrLen = 0;
    std::free(RemoteAddrString);
    RemoteAddrString = strdup(serverInfo->address);
    std::free(RtspSessionUrl);
    RtspSessionUrl =
        serverInfo->rtspSessionUrl != nullptr ? strdup(serverInfo->rtspSessionUrl) : nullptr;
    AudioPortNumber = 0;
    VideoPortNumber = 0;
    ControlPortNumber = 0;
    s_StageCounter = 0;

    // Falls back to the default port when the URL has no usable port. resolveHostStage then tries
    // several ports instead of one.
    RtspPortNumber = rtspPortFromUrl(serverInfo->rtspSessionUrl);
    if (RtspPortNumber != 0) {
        StrmLog("RTSP port: %u\n", unsigned(RtspPortNumber));
    } else {
        RtspPortNumber = kDefaultRtspPort;
        StrmLog("RTSP port: %u (RTSP URL parsing failed)\n", unsigned(RtspPortNumber));
    }

    // Cleared before the relay exists, so StrmConnectionTerminated accepts the first report of
    // this connection.
    ConnectionTerminated = false;
    ConnectionInterrupted = false;
    if (startTerminationThread() != 0) {
        return failCheck("Failed to create termination thread: -1\n");
    }

    // The low byte must equal AUDIO_LAYOUT_MAGIC, and the next byte may be at most 8.
    if ((StreamConfig.audioLayout & 0xFF) != AUDIO_LAYOUT_MAGIC ||
        ((StreamConfig.audioLayout >> 8) & 0xFF) > 8) {
        return failCheck("Invalid audio configuration specified\n");
    }
    // Rounds down to a multiple of 16: 1400 becomes 1392, and anything below 16 becomes 0 and is
    // rejected.
    StreamConfig.packetSize &= ~15;
    // Buffer sizes are computed from it in int; beyond one datagram it is nonsense anyway.
    if (StreamConfig.packetSize <= 0 || StreamConfig.packetSize > STRM_MAX_PACKET_SIZE) {
        return failCheck("Invalid packet size specified\n");
    }
    if (StreamConfig.height & 1) {
        StrmLog("Encoder height must not be odd. Rounding %d to %d\n", StreamConfig.height,
                StreamConfig.height & ~1);
        StreamConfig.height &= ~1;
    }
    // Taken when no format outside VFMT_MASK_H264 is requested; any other format set gets the 8192
    // limit.
    if ((StreamConfig.videoFormats & ~VFMT_MASK_H264) == 0) {
        if (StreamConfig.width > 4096 || StreamConfig.height > 4096) {
            StrmLog("WARNING: Streaming at resolutions above 4K using H.264 will likely fail! "
                    "Trying anyway!\n");
        }
    } else if (StreamConfig.width > 8192 || StreamConfig.height > 8192) {
        StrmLog("WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n");
    }
    // Only an exact 3840x2160 stream with H.264 reference frame invalidation, on a host that is
    // not extended, loses the capability.
    if (StreamConfig.width == 3840 && StreamConfig.height == 2160 &&
        (VideoCallbacks.capabilities & CAPABILITY_RFI_H264) && !IsExtendedHost()) {
        StrmLog("Disabling reference frame invalidation for 4K streaming with GFE\n");
        VideoCallbacks.capabilities &= ~CAPABILITY_RFI_H264;
    }

    // Each pass first marks the previous stage complete, so s_StageCounter stays one behind the
    // stage being started. That is why failStage never stops the stage that failed.
    for (int stage = STAGE_PLATFORM_INIT; stage <= STAGE_INPUT_STREAM_START; stage++) {
        if (stage > STAGE_PLATFORM_INIT) {
            s_StageCounter = stage - 1;
            ListenerCallbacks.stageComplete(stage - 1);
            StrmLog("done\n");
        }
        StrmLog("%s", kStageStartMessages[stage]);
        ListenerCallbacks.stageStarting(stage);
        const int error = s_Stages[stage].start();
        if (error != 0) {
            return failStage(stage, error);
        }
    }
    s_StageCounter = STAGE_INPUT_STREAM_START;
    ListenerCallbacks.stageComplete(STAGE_INPUT_STREAM_START);
    StrmLog("done\n");

    // A small relative mouse move there and back wakes a host display that went to sleep.
    StrmSendMouseMoveEvent(1, 1);
    PltSleepMs(kDisplayWakeSleepMs);
    StrmSendMouseMoveEvent(-1, -1);
    PltSleepMs(kDisplayWakeSleepMs);

    ListenerCallbacks.connectionStarted();
    return 0;
}

int StrmCheckHostAddressFamily(const char* address, const char* appVersion)
{
    // Returns 0 for hosts before generation 5 and when resolution fails. Only a host of generation
    // 5 or later whose name resolves to IPv6 alone gives STRM_ERR_IPV6_UNSUPPORTED.
    if (address == nullptr || !controlNeedsIpv4(StrmParseHostVersion(appVersion))) {
        return 0;
    }
    return onlyIpv6(address) ? STRM_ERR_IPV6_UNSUPPORTED : 0;
}

void StrmStopConnection(void)
{
    // May be called from inside the caller's termination callback; the relay thread then detaches
    // instead of joining itself.
    runStopSequence();
}

void StrmInterruptConnection(void)
{
    StrmLog("Connection start interrupted\n");
    // Only raises the flag: this neither stops a running stage nor undoes completed ones.
    ConnectionInterrupted = true;
}

namespace {

constexpr int kRemoteIpv4PacketSize = 1024;
constexpr int kRemoteIpv6PacketSize = 1184;
constexpr int kResolveRetryDelayMs = 1000;
// Ports tried, in order, to find an address of the host that answers when the RTSP port is the
// default one: HTTPS, HTTP, RTSP.
constexpr int kDefaultTestPorts[] = {47984, 47989, 48010};

// Generations from 5 on run the control stream (and the oldest RTSP transport) over ENet.
bool controlNeedsIpv4(const HostVersion& version)
{
    return version.major >= 5;
}

bool onlyIpv6(const char* host)
{
    bool ipv4 = false, ipv6 = false;
    // False when resolution fails, so a name that cannot be resolved is never reported as
    // IPv6-only.
    return StrmResolveAddressFamilies(host, &ipv4, &ipv6) == 0 && ipv6 && !ipv4;
}

int resolveHostStage()
{
    // The ENet control transport is IPv4 only: a host that has both families is reached over
    // IPv4 from the start, rather than failing at the control stream's start.
    const int family = controlNeedsIpv4(AppVersion) ? AF_INET : AF_UNSPEC;
    int error = -1;
    // A custom RTSP port gets two attempts, one second apart. The default port instead tries each
    // test port once, in order, and keeps the first one that resolves.
    if (RtspPortNumber != kDefaultRtspPort) {
        error = StrmResolveHostName(RemoteAddrString, family, RtspPortNumber, &RemoteAddr,
                                    &RemoteAddrLen);
        if (error != 0) {
            PltSleepMs(kResolveRetryDelayMs);
            error = StrmResolveHostName(RemoteAddrString, family, RtspPortNumber, &RemoteAddr,
                                        &RemoteAddrLen);
        }
    } else {
        for (int port : kDefaultTestPorts) {
            error =
                StrmResolveHostName(RemoteAddrString, family, port, &RemoteAddr, &RemoteAddrLen);
            if (error == 0) {
                break;
            }
        }
    }
    // The failure becomes STRM_ERR_IPV6_UNSUPPORTED only when IPv4 was required and the name has
    // IPv6 addresses alone; otherwise the resolver's error is returned.
    if (error != 0 && family == AF_INET && onlyIpv6(RemoteAddrString)) {
        StrmLog("IPv6 not supported for this host: %s has no IPv4 address\n", RemoteAddrString);
        return STRM_ERR_IPV6_UNSUPPORTED;
    }
    if (error != 0) {
        return error;
    }

    // Locality 2 is settled here from the resolved address. A NAT64-synthesized or non-private
    // address becomes 1 with a capped packet size, and a private one becomes 0. Values 0 and 1
    // pass through unchanged.
    if (StreamConfig.locality == 2) {
        const bool nat64 = isNat64SynthesizedAddress(&RemoteAddr);
        if (nat64 || !isPrivateNetworkAddress(&RemoteAddr)) {
            StreamConfig.locality = 1;
            // NAT64 addresses are IPv6 in form but reach an IPv4 host, so they get the IPv4 cap.
            if (RemoteAddr.ss_family == AF_INET || nat64) {
                StreamConfig.packetSize = kRemoteIpv4PacketSize;
                StrmLog("Packet size capped at 1024 bytes for remote IPv4 streaming\n");
            } else {
                StreamConfig.packetSize = kRemoteIpv6PacketSize;
                StrmLog("Packet size capped at 1184 bytes for remote IPv6 streaming\n");
            }
        } else {
            StreamConfig.locality = 0;
        }
    }
    return 0;
}

} // namespace
