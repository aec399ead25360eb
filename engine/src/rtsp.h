// Stage 4 of a connection: the RTSP handshake with the host, over plain TCP, AES-GCM framed TCP
// ("rtspenc://" session URLs) or ENet reliable UDP (the oldest hosts), and what it learns.
//
// The handshake runs on the thread of StrmStartConnection. The results below are written by it
// and only read afterwards by the later stages and their threads, so they need no lock.
#pragma once

#include "Strm.h"
#include "cipher.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// What the handshake learns (reset at its start, kept until the next handshake).

extern int RtspClientVersion; // 10-14, from the host generation
extern bool ReferenceFrameInvalidationSupported;
extern uint32_t HostFeatureFlags; // HOST_FEATURE_* bits
extern uint32_t EncryptionFeaturesSupported;
extern uint32_t EncryptionFeaturesRequested;
extern uint32_t EncryptionFeaturesEnabled; // kEncrypt* bits
extern bool AudioEncryptionEnabled;
extern uint32_t ControlConnectData; // handed to the control stream's ENet connect
// 16 characters when the host sent a usable one, else empty.
extern char AudioPingPayload[17];
extern char VideoPingPayload[17];
// Opus layouts for the audio stream; samplesPerFrame follows the chosen packet duration.
extern AUDIO_STREAM_PARAMS NormalQualityOpusConfig;
extern AUDIO_STREAM_PARAMS HighQualityOpusConfig;
extern bool HighQualitySurroundSupported; // the host described a high-quality layout
extern bool HighQualitySurroundEnabled;   // the stream description asked for it
extern int AudioPacketDuration;           // ms

// Encryption bits of "x-ss-general.encryption*".
constexpr uint32_t kEncryptControl = 0x1;
constexpr uint32_t kEncryptVideo = 0x2;
constexpr uint32_t kEncryptAudio = 0x4;

// The stage operation: 0, a platform error, -1, or the RTSP status of the failing request.
int StrmPerformRtspHandshake();

// ---------------------------------------------------------------------------------------------
// The RTSP message.

// A reply larger than this is refused: the host decides how much it sends.
constexpr size_t kRtspMaxReplyBytes = 1024 * 1024;

struct RtspMessage
{
    bool isRequest = true;
    std::string method;   // requests
    std::string target;   // requests
    std::string protocol; // "RTSP/1.0"
    int statusCode = 0;   // replies; saturated to the int range
    std::string statusText;
    std::vector<std::pair<std::string, std::string>> headers; // in insertion order
    std::string payload;

    // Adds a header, or replaces the value of the header with that exact name.
    void setHeader(const std::string& name, const std::string& value);
    // Exact, case-sensitive lookup; null when absent.
    const std::string* header(const std::string& name) const;
};

// The request text: request line, headers, an empty line, the payload.
std::string rtspSerializeRequest(const RtspMessage& request);

// Parses a status line or request line, headers and payload. Logs
// "Failed to parse RTSP response\n" and returns false for anything else.
bool rtspParseMessage(const char* text, size_t length, RtspMessage* message);

// ---------------------------------------------------------------------------------------------
// Pieces of the handshake with rules of their own.

// "Transport" value: the number after "server_port=" when it is 1-65535, else `defaultPort`.
uint16_t rtspParseServerPort(const std::string* transport, uint16_t defaultPort);

// First occurrence of `name`, then the first ':' after it on the same line, then an unsigned
// number with base auto-detection, saturated to 32 bits; 0 when the name, the colon or the number
// is missing (a sign is no number).
uint32_t rtspReadAttribute(const char* describe, const char* name);

// The negotiated VFMT_* format for a DESCRIBE text.
int rtspChooseVideoFormat(const char* describe, int clientFormats, int hostCodecModes, int width,
                          int height);

// Fills NormalQualityOpusConfig, HighQualityOpusConfig and HighQualitySurroundSupported from the
// DESCRIBE text. 0, or -1/-2/-3 for a non-digit stream count/coupled count/mapping, or -4 when
// the parameters are missing for a channel count without a default.
int rtspParseSurroundParameters(const char* describe, int audioLayout);

// Extended hosts: the kEncrypt* bits to enable. Sets *audioEncryption when audio is enabled.
uint32_t rtspDecideEncryption(uint32_t supported, uint32_t requested, int clientFlags,
                              bool* audioEncryption);

// Target URL (at most 255 characters) and "Host" text (at most 66). Returns false, with a log
// line, when the session URL holds characters that cannot go into a request line.
struct RtspTargetInputs
{
    int bitrateKbps;
    bool slowAudioDecode;
    bool remote;
    int audioChannels;
    const char* sessionUrl;      // may be null
    const char* hostAddressText; // numeric, IPv6 in brackets
    bool overEnet;
    uint16_t rtspPort;
};
bool rtspBuildTarget(const RtspTargetInputs& inputs, std::string* target, std::string* hostText);

// "rtspenc://" framing. The request sequence number comes from a per-process counter.
// Frames `plain` with `sequence`; false when the cipher fails.
bool rtspEncryptRequest(CipherContext* cipher, const unsigned char* key, uint32_t sequence,
                        const std::string& plain, std::string* framed);
// Checks and decrypts a framed reply, logging the reason of a refusal.
bool rtspDecryptReply(CipherContext* cipher, const unsigned char* key, const std::string& framed,
                      std::string* plain);
// Called for a reply that decrypted: its sequence number must be above `*lastSequence` (-1 before
// the first reply of a handshake), so that an earlier reply sent again is refused (logged).
// Advances `*lastSequence` on success.
bool rtspAcceptReplySequence(const std::string& framed, int64_t* lastSequence);
