// Public interface of the streaming protocol engine: the records the caller fills in, the callback
// tables, the connection stages and the `Strm` calls.
//
// The engine serves one connection at a time; its state is process-wide. StrmStartConnection and
// StrmStopConnection run on the caller's thread (the stage callbacks arrive there); every other
// callback arrives on the engine thread named in its table. Plain C-style records; no Qt.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The largest video payload per packet: what one UDP datagram over IPv4 carries (65507 bytes)
// less the 16-byte RTP header, rounded down to a multiple of 16.
#define STRM_MAX_PACKET_SIZE 65488

#define VFMT_H264 0x0001
#define VFMT_H264_444 0x0004
#define VFMT_HEVC 0x0100
#define VFMT_HEVC_MAIN10 0x0200
#define VFMT_HEVC_444 0x0400
#define VFMT_HEVC_444_10 0x0800
#define VFMT_AV1 0x1000
#define VFMT_AV1_MAIN10 0x2000
#define VFMT_AV1_444 0x4000
#define VFMT_AV1_444_10 0x8000

#define VFMT_MASK_H264 0x000F
#define VFMT_MASK_HEVC 0x0F00
#define VFMT_MASK_AV1 0xF000
#define VFMT_MASK_10BIT 0xAA00
#define VFMT_MASK_YUV444 0xCC04

// Host codec-mode bits (SERVER_INFORMATION.serverCodecModeSupport).
#define SCM_H264 0x00001
#define SCM_HEVC 0x00100
#define SCM_HEVC_MAIN10 0x00200
#define SCM_AV1_MAIN8 0x10000
#define SCM_AV1_MAIN10 0x20000
#define SCM_H264_HIGH8_444 0x40000
#define SCM_HEVC_REXT8_444 0x80000
#define SCM_HEVC_REXT10_444 0x100000
#define SCM_AV1_HIGH8_444 0x200000
#define SCM_AV1_HIGH10_444 0x400000

// Stream parameters, filled by the caller (21 32-bit fields).
typedef struct _STREAM_SETTINGS
{
    int width;           // pixels
    int height;          // pixels (rounded down to even by the engine)
    int fps;             // frames per second
    int bitrateKbps;     // video bit rate
    int packetSize;      // video payload bytes per RTP packet (rounded down to a multiple of 16),
                         // at most STRM_MAX_PACKET_SIZE
    int locality;        // 0 local, 1 remote, 2 decide from the host address
    int audioLayout;     // bits 0-7 0xCA; bits 8-15 channel count; bits 16-31 channel mask
    int videoFormats;    // VFMT_* bits the client can decode
    int refreshRateX100; // client display refresh rate x 100
    int colorSpace;      // chosen by the decoder; 2 = Rec. 2020
    int colorRange;      // 0 or 1
    int encryptionFlags; // bit 0 audio, bit 1 video
    char aesKey[16];     // session AES-128 key (the launch's "rikey")
    char aesIv[16];      // first four bytes, big-endian, are the key id ("rikeyid")
    int enableMic;       // non-zero: set up the microphone stream (low byte read)
} STREAM_SETTINGS, *PSTREAM_SETTINGS;

#define AUDIO_LAYOUT_MAGIC 0xCA

// Zeroes every field.
void StrmInitializeStreamConfiguration(PSTREAM_SETTINGS streamSettings);

// Text the host HTTP client appends to the query of its launch or resume request.
const char* StrmGetLaunchUrlQueryParameters(void);

// What the caller knows about the host; read during StrmStartConnection only.
typedef struct _SERVER_INFORMATION
{
    const char* address;        // host name or literal address
    const char* appVersion;     // host version "a.b.c.d"; the fourth number < 0 = extended host
    const char* hostVersion;    // host software version text; not used by the engine
    const char* rtspSessionUrl; // from the launch answer; may be null
    int serverCodecModeSupport; // SCM_* bits; must be non-zero
} SERVER_INFORMATION, *PSERVER_INFORMATION;

// One piece of a decode unit. Owned by the engine; valid until the unit is completed.
typedef struct _DECODE_BUFFER
{
    struct _DECODE_BUFFER* next;
    char* data;
    int length;
    int bufferType; // BUFFER_TYPE_*
} DECODE_BUFFER, *PDECODE_BUFFER;

#define BUFFER_TYPE_PICDATA 0x00
#define BUFFER_TYPE_SPS 0x01
#define BUFFER_TYPE_PPS 0x02
#define BUFFER_TYPE_VPS 0x03

#define FRAME_TYPE_PFRAME 0x00
#define FRAME_TYPE_IDR 0x01

// One complete video frame, lent to the video sink.
typedef struct _DECODE_UNIT
{
    int frameNumber;
    int frameType;                  // FRAME_TYPE_*
    uint16_t hostProcessingLatency; // tenths of a millisecond; extended hosts only, else 0
    uint64_t receiveTimeMs;
    uint64_t enqueueTimeMs;
    unsigned int presentationTimeMs;
    int fullLength;
    PDECODE_BUFFER bufferList;
    bool hdrActive;
    uint8_t colorspace;
} DECODE_UNIT, *PDECODE_UNIT;

typedef struct _HDR_METADATA
{
    struct
    {
        uint16_t x;
        uint16_t y;
    } displayPrimaries[3];
    struct
    {
        uint16_t x;
        uint16_t y;
    } whitePoint;
    uint16_t maxDisplayLuminance;
    uint16_t minDisplayLuminance;
    uint16_t maxContentLightLevel;
    uint16_t maxFrameAverageLightLevel;
    uint16_t maxFullFrameLuminance;
} HDR_METADATA, *PHDR_METADATA;

// Opus multistream layout handed to the audio sink's init.
typedef struct _AUDIO_STREAM_PARAMS
{
    int sampleRate; // always 48000
    int channelCount;
    int streams;
    int coupledStreams;
    int samplesPerFrame; // packet duration in ms x 48
    unsigned char mapping[8];
} AUDIO_STREAM_PARAMS, *PAUDIO_STREAM_PARAMS;

// Sink capability bits.
#define CAPABILITY_DIRECT_SUBMIT 0x01
#define CAPABILITY_RFI_H264 0x02
#define CAPABILITY_RFI_HEVC 0x04
#define CAPABILITY_SLOW_AUDIO_DECODE 0x08
#define CAPABILITY_FLEXIBLE_AUDIO_DURATION 0x10
#define CAPABILITY_PULL_RENDERER 0x20
#define CAPABILITY_RFI_AV1 0x40
#define CAPABILITY_SLICES_PER_FRAME(x) (((unsigned char)(x)) << 24)

// Decode-unit submission results.
#define DR_OK 0
#define DR_NEED_IDR -1

// Video sink. Called on the engine's video threads ("VideoDec", or "VideoRecv" with
// CAPABILITY_DIRECT_SUBMIT); decode units stay the engine's and are returned by the engine.
typedef int (*DecoderRendererSetup)(int videoFormat, int width, int height, int redrawRate,
                                    void* context, int drFlags);
typedef void (*DecoderRendererStart)(void);
typedef void (*DecoderRendererStop)(void);
typedef void (*DecoderRendererCleanup)(void);
typedef int (*DecoderRendererSubmitDecodeUnit)(PDECODE_UNIT decodeUnit);

typedef struct _VIDEO_SINK_CALLBACKS
{
    DecoderRendererSetup setup;
    DecoderRendererStart start;
    DecoderRendererStop stop;
    DecoderRendererCleanup cleanup;
    DecoderRendererSubmitDecodeUnit submitDecodeUnit;
    int capabilities;
} VIDEO_SINK_CALLBACKS, *PVIDEO_SINK_CALLBACKS;

// Audio sink. Called on "AudioRecv" (CAPABILITY_DIRECT_SUBMIT) or "AudioDec".
typedef int (*AudioRendererInit)(int audioConfiguration, const PAUDIO_STREAM_PARAMS opusConfig,
                                 void* context, int arFlags);
typedef void (*AudioRendererStart)(void);
typedef void (*AudioRendererStop)(void);
typedef void (*AudioRendererCleanup)(void);
// (null, 0) asks the sink to conceal one lost packet.
typedef void (*AudioRendererPlaySample)(char* sampleData, int sampleLength);

typedef struct _AUDIO_SINK_CALLBACKS
{
    AudioRendererInit init;
    AudioRendererStart start;
    AudioRendererStop stop;
    AudioRendererCleanup cleanup;
    AudioRendererPlaySample playSample;
    int capabilities;
} AUDIO_SINK_CALLBACKS, *PAUDIO_SINK_CALLBACKS;

// Connection stages, in the order the start sequence walks them.
#define STAGE_NONE 0
#define STAGE_PLATFORM_INIT 1
#define STAGE_NAME_RESOLUTION 2
#define STAGE_AUDIO_STREAM_INIT 3
#define STAGE_RTSP_HANDSHAKE 4
#define STAGE_CONTROL_STREAM_INIT 5
#define STAGE_VIDEO_STREAM_INIT 6
#define STAGE_INPUT_STREAM_INIT 7
#define STAGE_CONTROL_STREAM_START 8
#define STAGE_VIDEO_STREAM_START 9
#define STAGE_AUDIO_STREAM_START 10
#define STAGE_INPUT_STREAM_START 11
#define STAGE_MAX 12

// Connection callbacks. Entries 0-3 run on the thread calling StrmStartConnection; the others on
// the engine thread noted beside them.
typedef void (*ConnListenerStageStarting)(int stage);
typedef void (*ConnListenerStageComplete)(int stage);
typedef void (*ConnListenerStageFailed)(int stage, int errorCode);
typedef void (*ConnListenerConnectionStarted)(void);
typedef void (*ConnListenerConnectionTerminated)(int errorCode); // "AsyncTerm", at most once
typedef void (*ConnListenerLogMessage)(const char* format, ...); // any engine thread
typedef void (*ConnListenerRumble)(uint16_t controllerNumber, uint16_t lowFreqMotor,
                                   uint16_t highFreqMotor); // "CtrlAsyncCb"
// "VideoRecv"; "LossStats" when the picture has stopped. Consecutive reports always differ.
typedef void (*ConnListenerConnectionStatusUpdate)(int connectionStatus);
typedef void (*ConnListenerSetHdrMode)(bool hdrEnabled); // "CtrlAsyncCb"
typedef void (*ConnListenerRumbleTriggers)(uint16_t controllerNumber, uint16_t leftTriggerMotor,
                                           uint16_t rightTriggerMotor); // "CtrlAsyncCb"
typedef void (*ConnListenerSetMotionEventState)(uint16_t controllerNumber, uint8_t motionType,
                                                uint16_t reportRateHz); // "CtrlAsyncCb"
typedef void (*ConnListenerSetControllerLED)(uint16_t controllerNumber, uint8_t r, uint8_t g,
                                             uint8_t b); // "CtrlAsyncCb"
typedef void (*ConnListenerMouseModeSuggestion)(bool suggestRelative, bool cursorVisible,
                                                bool thirdFlag,
                                                const uint8_t* rawBytes); // "CtrlAsyncCb"
// The pixel data belongs to the engine and is freed when the callback returns. "ControlRecv".
typedef void (*ConnListenerCursorShape)(uint32_t type, uint32_t width, uint32_t height,
                                        uint32_t pitch, uint32_t hotspotX, uint32_t hotspotY,
                                        const uint8_t* pixels, uint32_t dataSize);

#define CONN_STATUS_OKAY 0
#define CONN_STATUS_POOR 1

typedef struct _CONNECTION_CALLBACKS
{
    ConnListenerStageStarting stageStarting;
    ConnListenerStageComplete stageComplete;
    ConnListenerStageFailed stageFailed;
    ConnListenerConnectionStarted connectionStarted;
    ConnListenerConnectionTerminated connectionTerminated;
    ConnListenerLogMessage logMessage;
    ConnListenerRumble rumble;
    ConnListenerConnectionStatusUpdate connectionStatusUpdate;
    ConnListenerSetHdrMode setHdrMode;
    ConnListenerRumbleTriggers rumbleTriggers;
    ConnListenerSetMotionEventState setMotionEventState;
    ConnListenerSetControllerLED setControllerLED;
    ConnListenerMouseModeSuggestion mouseModeSuggestion; // not replaced when absent
    ConnListenerCursorShape cursorShape;                 // not replaced when absent
} CONNECTION_CALLBACKS, *PCONNECTION_CALLBACKS;

// Error codes.
#define STRM_ERR_GRACEFUL_TERMINATION 0
#define STRM_ERR_GENERIC -1
#define STRM_ERR_NOT_STREAMING -2
#define STRM_ERR_INVALID_ARGUMENT -3
#define STRM_ERR_NO_VIDEO_TRAFFIC -100
#define STRM_ERR_NO_VIDEO_FRAME -101
#define STRM_ERR_UNEXPECTED_EARLY_TERMINATION -102
#define STRM_ERR_PROTECTED_CONTENT -103
#define STRM_ERR_FRAME_CONVERSION -104
#define STRM_ERR_UNSUPPORTED -5501
#define STRM_ERR_INTERRUPTED -4
#define STRM_ERR_IPV6_UNSUPPORTED -5

// Host feature bits (StrmGetHostFeatureFlags).
#define HOST_FEATURE_PEN_TOUCH 0x01
#define HOST_FEATURE_CONTROLLER_TOUCH 0x02

// The host feature bits its stream description announced; valid once the RTSP handshake is done.
int StrmGetHostFeatureFlags(void);

// The host's microphone port learned by the RTSP handshake; 0 when the host has no microphone
// stream or the caller did not ask for one. Written on the starting thread during stage 4.
extern uint16_t MicPortNumber;

// The microphone channel, opened and closed by the session while a connection is up (the stop
// sequence leaves it alone). Any thread; a send and a close never overlap.
//
// Opens a UDP socket towards the host's microphone port: 0 when open (or already open), -1 when
// the host gave no microphone port, else the platform error.
int StrmInitMicrophoneStream(void);
// Sends one datagram (`length` bytes, as they are, unencrypted) to the host's microphone port:
// the bytes sent, or a negative value (-1 when the channel is not open).
int StrmSendMicrophoneData(const char* data, int length);
// Closes the channel; later sends return -1.
void StrmDestroyMicrophoneStream(void);

void StrmInitializeVideoCallbacks(PVIDEO_SINK_CALLBACKS callbacks);
void StrmInitializeAudioCallbacks(PAUDIO_SINK_CALLBACKS callbacks);
void StrmInitializeConnectionCallbacks(PCONNECTION_CALLBACKS callbacks);

// Whether a host of software version `appVersion` can be streamed from at `address` as far as
// address families go: STRM_ERR_IPV6_UNSUPPORTED when the name has only IPv6 addresses and the
// host's control transport (ENet here) speaks IPv4 only, else 0 (a name that does not resolve is
// left to the connection's name resolution to report). Blocks on the name lookup; any thread.
int StrmCheckHostAddressFamily(const char* address, const char* appVersion);

// Runs the start sequence on the calling thread; blocks until stage 11 completes (0) or a stage
// fails (its error code, after the stop sequence has undone what was started).
int StrmStartConnection(PSERVER_INFORMATION serverInfo, PSTREAM_SETTINGS streamConfig,
                        PCONNECTION_CALLBACKS connectionCallbacks,
                        PVIDEO_SINK_CALLBACKS videoCallbacks, PAUDIO_SINK_CALLBACKS audioCallbacks,
                        void* renderContext, int drFlags, void* audioContext, int arFlags);

// Undoes every completed stage in reverse order. Safe after a failed start, with nothing started,
// and twice in a row. When it returns, no engine thread of the connection runs any more.
void StrmStopConnection(void);

// Any thread: a StrmStartConnection in progress gives up as soon as it can (the stage that is
// waiting fails with STRM_ERR_INTERRUPTED instead of running into its own time limit). Call
// StrmStopConnection afterwards as after any failed start.
void StrmInterruptConnection(void);

// The stage's name; "unknown" for numbers outside 0-11.
const char* StrmGetStageName(int stage);

// Monotonic milliseconds (the engine clock).
uint64_t StrmGetMillis(void);

// ---------------------------------------------------------------------------------------------
// Network diagnostics, usable without a connection and from any thread: the client's public
// IPv4 address, and which host ports a failure points at and whether they are reachable.

// Host ports by bit. Bits 0-7 are TCP ports, bits 8 and up UDP ports; other bits name port 0.
#define STRM_PORT_FLAG_TCP_47984 0x0001
#define STRM_PORT_FLAG_TCP_47989 0x0002
#define STRM_PORT_FLAG_TCP_48010 0x0004
#define STRM_PORT_FLAG_UDP_47998 0x0100
#define STRM_PORT_FLAG_UDP_47999 0x0200
#define STRM_PORT_FLAG_UDP_48000 0x0400
#define STRM_PORT_FLAG_UDP_48010 0x0800
// The bits StrmTestClientConnectivity tests; it ignores the others.
#define STRM_PORT_FLAGS_TESTABLE 0x0F07

// Asks the STUN server for this client's public IPv4 address (`wanAddr`, network byte order).
// 0 on success; -2 no answer within about 3 s; -3 a malformed or foreign answer; -4 not a binding
// success; -5 a malformed attribute; -6 no mapped address; a positive socket error or the
// resolver's code otherwise.
int StrmFindExternalAddressIP4(const char* stunServer, unsigned short stunPort,
                               unsigned int* wanAddr);

// Tests the host ports named by `testPortFlags` (only STRM_PORT_FLAGS_TESTABLE bits) against a
// connection-test server that accepts TCP connections on them and echoes UDP datagrams; the
// server must accept TCP connections on `referencePort`. Returns the flags of the ports that
// failed (0 when all passed or nothing was asked), or -1 when the test itself could not run.
// Blocks for up to a few seconds per round.
int StrmTestClientConnectivity(const char* testServer, unsigned short referencePort,
                               unsigned int testPortFlags);

// The ports worth testing after stage `stage` failed, or after the connection ended with
// `errorCode`; 0 when the failure points at no port.
unsigned int StrmGetPortFlagsFromStage(int stage);
unsigned int StrmGetPortFlagsFromTerminationErrorCode(int errorCode);

// The port that bit `portFlagIndex` names; 0 for bits that name none.
unsigned short StrmGetPortFromPortFlagIndex(int portFlagIndex);

// Writes "TCP 47984, UDP 47998" style text: for each set bit in ascending order the separator
// (not before the first), "TCP" or "UDP" and the port. Always terminated; stops before the first
// entry that does not fit whole.
void StrmStringifyPortFlags(unsigned int portFlags, const char* separator, char* outputBuffer,
                            int outputBufferLength);

// ---------------------------------------------------------------------------------------------
// Control stream requests and host state; any thread may call while connected.

// Drops queued reference-frame-invalidation ranges and asks the host for a key frame.
void StrmRequestIdrFrame(void);
// Whether a pull-mode sink has taken no unit yet and nothing was dropped: the units it will take
// still begin at the host's first key frame, which a new decoder can start from without asking
// for another. Any thread.
bool StrmVideoStartIntact(void);

// Audio still queued for the sink, in milliseconds: queued packets x the packet duration.
int StrmGetPendingAudioDuration(void);

// ---------------------------------------------------------------------------------------------
// Input. Any thread may call, while the input stream runs (else -2). Each call checks its
// arguments against the host (-5501 for a kind the host does not take, -3 for an invalid
// argument), queues one packet and returns 0; -1 when no packet could be had, 1 or 2 when the
// queue is shut down or full (the packet is dropped). Typed text and key codes are never logged.

#define KEY_ACTION_DOWN 0x03
#define KEY_ACTION_UP 0x04
#define MODIFIER_SHIFT 0x01
#define MODIFIER_CTRL 0x02
#define MODIFIER_ALT 0x04
#define MODIFIER_META 0x08
#define BUTTON_ACTION_PRESS 0x07
#define BUTTON_ACTION_RELEASE 0x08
#define BUTTON_LEFT 0x01
#define BUTTON_MIDDLE 0x02
#define BUTTON_RIGHT 0x03
#define BUTTON_X1 0x04
#define BUTTON_X2 0x05
#define MOTION_TYPE_ACCEL 0x01
#define MOTION_TYPE_GYRO 0x02

// Relative motion; coalesced with motion not yet sent. (0, 0) sends nothing.
int StrmSendMouseMoveEvent(short deltaX, short deltaY);
// Absolute position within a reference area (width and height above 0); the newest wins.
int StrmSendMousePositionEvent(short x, short y, short referenceWidth, short referenceHeight);
int StrmSendMouseButtonEvent(char action, int button);
int StrmSendKeyboardEvent(short keyCode, char keyAction, char modifiers);
// `length` bytes of UTF-8, typed one character at a time by the host.
int StrmSendUtf8TextEvent(const char* text, unsigned int length);
int StrmSendScrollEvent(signed char scrollClicks);
int StrmSendHighResScrollEvent(short scrollAmount); // 120 per click
int StrmSendHScrollEvent(signed char scrollClicks);
int StrmSendHighResHScrollEvent(short scrollAmount);
// Gamepad state: controller number 0 or above (taken modulo the host's gamepad count).
int StrmSendMultiControllerEvent(short controllerNumber, short activeGamepadMask, int buttonFlags,
                                 unsigned char leftTrigger, unsigned char rightTrigger,
                                 short leftStickX, short leftStickY, short rightStickX,
                                 short rightStickY);
// The per-gamepad operations below take controller numbers 0-15.
int StrmSendControllerArrivalEvent(uint8_t controllerNumber, uint16_t activeGamepadMask,
                                   uint8_t type, uint32_t supportedButtonFlags,
                                   uint16_t capabilities);
int StrmSendControllerMotionEvent(uint8_t controllerNumber, uint8_t motionType, float x, float y,
                                  float z);
int StrmSendControllerTouchEvent(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId,
                                 float x, float y, float pressure);
int StrmSendControllerBatteryEvent(uint8_t controllerNumber, uint8_t batteryState,
                                   uint8_t batteryPercentage);
int StrmSendTouchEvent(uint8_t eventType, uint32_t pointerId, float x, float y,
                       float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                       uint16_t rotation);
int StrmSendPenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                     float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                     uint16_t rotation, uint8_t tilt);

// ---------------------------------------------------------------------------------------------
// Video pull mode (a sink with CAPABILITY_PULL_RENDERER): the caller takes decode units itself.
// One thread waits or polls at a time. Every unit taken belongs to the caller until it hands it
// back with StrmCompleteVideoFrame; the stop sequence waits for units still held.

// Blocks until a decode unit is ready; false when the stream stops or a wake was asked for.
bool StrmWaitForNextVideoFrame(PDECODE_UNIT* decodeUnit);
// The non-blocking variant: false when no unit is ready.
bool StrmPollNextVideoFrame(PDECODE_UNIT* decodeUnit);
// Makes one blocked StrmWaitForNextVideoFrame return false.
void StrmWakeWaitForVideoFrame(void);
// Returns a unit taken above. DR_NEED_IDR makes the engine ask the host for a key frame and drop
// what is queued until one arrives.
void StrmCompleteVideoFrame(PDECODE_UNIT decodeUnit, int drStatus);

// Shows (true) or hides (false) the host's own cursor in the video. Extended hosts of generation
// 7 and later only; 0 on success, -1 otherwise (not supported, or the send failed).
int StrmSendCursorControlMessage(bool show);

// False unless the control peer is connected; else true with the round-trip time and its variance
// in ms. Either output may be null.
bool StrmGetEstimatedRttInfo(uint32_t* estimatedRtt, uint32_t* estimatedRttVariance);

// Video blocks repaired with the parity packets since the stream started, and the data packets
// they rebuilt. Any thread.
void StrmGetVideoFecRepairs(uint32_t* repairedBlocks, uint32_t* rebuiltPackets);

// Whether the host's last HDR-mode message enabled HDR.
bool StrmGetCurrentHostDisplayHdrMode(void);

// False on GFE hosts or while HDR is off; else true with the last HDR metadata the host sent.
bool StrmGetHdrMetadata(PHDR_METADATA metadata);
