/*
 * Runs the RTSP handshake that sets up a stream with the host, and stores what it negotiates in
 * globals that other modules read. StrmPerformRtspHandshake resets those results, builds the
 * request target and picks one of three transports: plain TCP, TCP with AES-GCM framing, or ENet
 * over UDP. It then has runHandshake send OPTIONS, DESCRIBE, the SETUP requests, ANNOUNCE and PLAY
 * in that order through transact. TCP uses one connection per request, and the reply ends when the
 * host closes it. The parsing and crypto helpers use no handshake state, while the s_* statics
 * hold state for a single handshake, and the entry point releases them afterwards.
 */
#include "rtsp.h"

#include "audiostream.h"
#include "connection.h"
#include "log.h"
#include "platform.h"
#include "sdp.h"
#include "sockets.h"

#include <enet/enet.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Set by resetResults from the app generation and sent with every request as X-GS-ClientVersion.
int RtspClientVersion;
bool ReferenceFrameInvalidationSupported;
uint32_t HostFeatureFlags;
uint32_t EncryptionFeaturesSupported;
uint32_t EncryptionFeaturesRequested;
uint32_t EncryptionFeaturesEnabled;
bool AudioEncryptionEnabled;
// Taken from X-SS-Connect-Data in the control SETUP reply; it stays 0 when that request is not
// sent or the header is missing.
uint32_t ControlConnectData;
// Sixteen payload characters plus a terminator. The buffer holds an empty string when the reply
// had no payload of exactly that length.
char AudioPingPayload[17];
char VideoPingPayload[17];
AUDIO_STREAM_PARAMS NormalQualityOpusConfig;
AUDIO_STREAM_PARAMS HighQualityOpusConfig;
bool HighQualitySurroundSupported;
bool HighQualitySurroundEnabled;
// Reset to 5 before each handshake; nothing in this file changes it afterwards.
int AudioPacketDuration;
uint16_t MicPortNumber;

namespace {

constexpr int kRtspConnectTimeoutSec = 10;
// Only refused connections are retried. With 500 ms between attempts, 21 attempts give the host
// about 10 s to open its port.
constexpr int kRtspConnectAttempts = 21;
constexpr int kRtspConnectRetryMs = 500;
// The longest silence allowed while reading one reply, per read on TCP and per packet on ENet.
constexpr int kRtspReadWaitMs = 15000;
// Waits are cut into slices this long to notice an interrupted connection start.
constexpr int kRtspInterruptSliceMs = 100;
// A host trickling bytes could otherwise keep one reply going for hours.
constexpr int kRtspReplyTotalMs = 60000;
// The TCP reply buffer grows by this much whenever it fills, up to kRtspMaxReplyBytes.
constexpr size_t kRtspReadStepBytes = 16384;
constexpr int kEnetConnectWaitMs = 10000;
constexpr int kEnetWaitSliceMs = 100;
constexpr size_t kMaxTargetChars = 255;
// A session URL whose host part is longer than this is not used; a formatted target is built
// instead.
constexpr size_t kMaxHostTextChars = 66;
constexpr size_t kPingPayloadChars = 16;
constexpr int kSampleRate = 48000;
// The frame header holds a 4-byte type-and-length word, a 4-byte sequence number and then the GCM
// tag. The ciphertext follows and is as long as the plaintext.
constexpr size_t kEncryptedHeaderBytes = 4 + 4 + kAesGcmTagBytes;
// The top bit marks an encrypted frame, and the lower 31 bits carry the payload length.
constexpr uint32_t kEncryptedFlag = 0x80000000u;
constexpr int kGcmIvBytes = 12;

constexpr uint16_t kDefaultAudioPort = 48000;
constexpr uint16_t kDefaultVideoPort = 47998;
constexpr uint16_t kDefaultMicPort = 47996;
constexpr uint16_t kDefaultControlPort = 47999;

// A fixed date sent as If-Modified-Since on DESCRIBE and on every SETUP.
const char kIfModifiedSince[] = "Thu, 01 Jan 1970 00:00:00 GMT";

// Request sequence numbers of the encrypted framing run across handshakes of the process.
std::atomic<uint32_t> s_EncryptedSequence{1};

// Chosen once per handshake in StrmPerformRtspHandshake; transact and newRequest branch on it.
enum class Transport
{
    Tcp,
    EncryptedTcp,
    Enet,
};

// Handshake-long state.
Transport s_Transport;
// Restarts at 1 for each handshake. newRequest takes the next value even if the request is never
// sent.
int s_CSeq;
std::string s_HostText;
// The request target for OPTIONS and DESCRIBE, and the Host header value, are both set by
// rtspBuildTarget.
std::string s_Target;
// Filled from the audio SETUP reply and echoed by addSessionHeaders; it is cleared when the
// handshake ends.
std::string s_SessionId;
// Exist only during an encrypted TCP handshake; they are created before runHandshake and destroyed
// after it.
CipherContext* s_EncryptCipher;
CipherContext* s_DecryptCipher;
// The sequence number of the last reply accepted in this handshake; -1 before the first.
int64_t s_LastReplySequence = -1;
// Exist only during an ENet handshake, between openEnet and closeEnet.
ENetHost* s_EnetHost;
ENetPeer* s_EnetPeer;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Headers are serialized as CRLF-terminated lines, so a CR or LF inside a value would end its line
// early. Values echoed into requests are checked with this first.
bool hasControlCharacter(const std::string& text, bool spaceAllowed)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || (!spaceAllowed && c == ' ')) {
            return true;
        }
    }
    return false;
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Writes the most significant byte first, as the encrypted frame header expects.
void putBigEndian32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

uint32_t getBigEndian32(const unsigned char* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

// Sequence number little-endian, six zero bytes, the direction's two characters.
void makeIv(unsigned char* iv, uint32_t sequence, char first, char second)
{
    std::memset(iv, 0, kGcmIvBytes);
    iv[0] = static_cast<unsigned char>(sequence);
    iv[1] = static_cast<unsigned char>(sequence >> 8);
    iv[2] = static_cast<unsigned char>(sequence >> 16);
    iv[3] = static_cast<unsigned char>(sequence >> 24);
    iv[10] = static_cast<unsigned char>(first);
    iv[11] = static_cast<unsigned char>(second);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Message

void RtspMessage::setHeader(const std::string& name, const std::string& value)
{
    // The name match is exact and case-sensitive, and it replaces the first match, so each name
    // appears once. Header order is the order of first insertion, which is also the serialization
    // order.
    for (auto& entry : headers) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

// Case-sensitive, so a host sending "session" would not match "Session". The pointer refers into
// `headers` and is invalidated by any later change to the message.
const std::string* RtspMessage::header(const std::string& name) const
{
    for (const auto& entry : headers) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

// The payload is appended as it stands. No Content-length is added here; runHandshake sets it for
// ANNOUNCE itself.
std::string rtspSerializeRequest(const RtspMessage& request)
{
    std::string text = request.method + " " + request.target + " RTSP/1.0\r\n";
    for (const auto& entry : request.headers) {
        text += entry.first + ": " + entry.second + "\r\n";
    }
    text += "\r\n";
    text += request.payload;
    return text;
}

namespace {

// One token of the first line: up to a space, CR or LF; skips the spaces after it.
bool nextToken(const char*& cursor, const char* end, std::string* token)
{
    // Fails on an empty token, for example when the line starts with a space or ends before the
    // expected token.
    const char* start = cursor;
    while (cursor < end && *cursor != ' ' && !isLineEnd(*cursor)) {
        cursor++;
    }
    if (cursor == start) {
        return false;
    }
    token->assign(start, size_t(cursor - start));
    while (cursor < end && *cursor == ' ') {
        cursor++;
    }
    return true;
}

// Steps over one line end (CR LF, CR or LF). False when none is there.
bool skipLineEnd(const char*& cursor, const char* end)
{
    // A lone CR also counts as a line end.
    if (cursor < end && *cursor == '\r') {
        cursor++;
        if (cursor < end && *cursor == '\n') {
            cursor++;
        }
        return true;
    }
    if (cursor < end && *cursor == '\n') {
        cursor++;
        return true;
    }
    return false;
}

// Accepts digits only, so "200a" fails. It saturates at INT_MAX, so an oversized code such as
// 99999999999 cannot overflow and still differs from 200.
bool parseStatusCode(const std::string& token, int* code)
{
    long long value = 0;
    for (char c : token) {
        if (!isDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            value = INT_MAX;
        }
    }
    *code = int(value);
    return true;
}

bool parseMessage(const char* text, size_t length, RtspMessage* message)
{
    // The message is reset first, so a failed parse leaves no fields from an earlier reply behind.
    const char* cursor = text;
    const char* end = text + length;
    *message = RtspMessage();

    std::string first;
    if (!nextToken(cursor, end, &first)) {
        return false;
    }
    // A first token starting with "RTSP" marks a reply. Example: "RTSP/1.0 200 OK" gives protocol
    // RTSP/1.0, statusCode 200 and statusText "OK".
    if (first.compare(0, 4, "RTSP") == 0) {
        message->isRequest = false;
        message->protocol = first;
        std::string status;
        if (!nextToken(cursor, end, &status) || !parseStatusCode(status, &message->statusCode)) {
            return false;
        }
        // The reason phrase is the rest of the line, including any inner spaces.
        const char* reason = cursor;
        while (cursor < end && !isLineEnd(*cursor)) {
            cursor++;
        }
        message->statusText.assign(reason, size_t(cursor - reason));
    } else {
        message->isRequest = true;
        message->method = first;
        if (!nextToken(cursor, end, &message->target) ||
            !nextToken(cursor, end, &message->protocol)) {
            return false;
        }
    }
    // Both replies and requests must carry exactly "RTSP/1.0"; "RTSP/1.1 200 OK" is rejected.
    if (message->protocol != "RTSP/1.0") {
        return false;
    }
    if (!skipLineEnd(cursor, end)) {
        // A first line without a line end is only valid when nothing follows it.
        return cursor == end; // a reply of just the first line
    }

    // Headers until an empty line; the end of the text also ends them.
    while (cursor < end) {
        // An empty line ends the headers. Everything after it becomes the payload, even if a
        // Content-length says otherwise.
        if (skipLineEnd(cursor, end)) {
            message->payload.assign(cursor, size_t(end - cursor));
            return true;
        }
        const char* nameStart = cursor;
        // The name stops at a space or a colon. Example: "CSeq: 3" gives name "CSeq", then the
        // colon and the following space are skipped, and the value is "3".
        while (cursor < end && *cursor != ' ' && *cursor != ':' && !isLineEnd(*cursor)) {
            cursor++;
        }
        // A line with no terminator before its end, or one starting with a colon or space, makes
        // the whole message invalid.
        if (cursor == end || isLineEnd(*cursor) || cursor == nameStart) {
            return false;
        }
        std::string name(nameStart, size_t(cursor - nameStart));
        cursor++; // the terminator
        if (cursor < end && !isLineEnd(*cursor)) {
            cursor++; // the one character after it (normally the space after the colon)
        }
        const char* valueStart = cursor;
        while (cursor < end && !isLineEnd(*cursor)) {
            cursor++;
        }
        // A repeated header name overwrites the earlier value, so the last one wins.
        message->setHeader(name, std::string(valueStart, size_t(cursor - valueStart)));
        skipLineEnd(cursor, end);
    }
    // Text that ends without the empty line is still accepted, with an empty payload.
    return true;
}

} // namespace

// Logs and passes the result through; the error text says response even when the text was a
// request.
bool rtspParseMessage(const char* text, size_t length, RtspMessage* message)
{
    if (!parseMessage(text, length, message)) {
        StrmLog("Failed to parse RTSP response\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Handshake pieces

uint16_t rtspParseServerPort(const std::string* transport, uint16_t defaultPort)
{
    // Example: "unicast;server_port=48010-48011" gives 48010, because the digits stop at the dash.
    // A missing key, no digits, 0 or anything above 65535 yields `defaultPort`.
    if (transport == nullptr) {
        return defaultPort;
    }
    const size_t at = transport->find("server_port=");
    if (at == std::string::npos) {
        return defaultPort;
    }
    size_t i = at + std::strlen("server_port=");
    long value = 0;
    bool any = false;
    while (i < transport->size() && isDigit((*transport)[i])) {
        value = value * 10 + ((*transport)[i] - '0');
        // Saturating keeps a long digit run from overflowing `long`; the range check below then
        // rejects it.
        if (value > 65536) {
            value = 65536; // saturates above the port range
        }
        any = true;
        i++;
    }
    if (!any || value < 1 || value > 65535) {
        return defaultPort;
    }
    return uint16_t(value);
}

namespace {

// Unsigned with base auto-detection (decimal, 0x hex, 0 octal), saturated to 32 bits.
uint32_t parseUnsigned32(const char* text)
{
    // Only spaces and tabs are skipped, so a value that is empty at the end of its line reads as
    // 0.
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    // strtoull would skip line breaks and take a sign: an empty value must not read the next
    // line's number, nor "-1" every bit.
    if (*text < '0' || *text > '9') {
        return 0;
    }
    errno = 0;
    // Base 0 lets strtoull choose the base: "0x10" reads as 16 and "010" as 8.
    const unsigned long long value = std::strtoull(text, nullptr, 0);
    // An out-of-range value is clamped to UINT32_MAX instead of wrapping.
    if (errno == ERANGE || value > UINT32_MAX) {
        return UINT32_MAX;
    }
    return uint32_t(value);
}

} // namespace

uint32_t rtspReadAttribute(const char* describe, const char* name)
{
    // Takes the first occurrence anywhere in the text, which can also be the start of a longer
    // attribute name.
    const char* found = std::strstr(describe, name);
    if (found == nullptr) {
        return 0;
    }
    // The value is on the attribute's own line.
    const char* rest = found + std::strlen(name);
    // The colon is searched only within the rest of the current line, so a name without a value
    // cannot borrow one from the next line. Example: "a=x-ss-general.featureFlags:7" gives 7.
    const size_t lineLength = std::strcspn(rest, "\r\n");
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', lineLength));
    if (colon == nullptr) {
        return 0;
    }
    return parseUnsigned32(colon + 1);
}

// Codec preference is AV1, then HEVC, then H.264, each used only when the client allows it and the
// describe text offers it. Within a codec it picks the first variant, from the richest down, that
// both the client formats and the host codec modes include. Otherwise it falls back to that
// codec's base format.
int rtspChooseVideoFormat(const char* describe, int clientFormats, int hostCodecModes, int width,
                          int height)
{
    auto both = [&](int format, int hostBit) {
        return (clientFormats & format) != 0 && (hostCodecModes & hostBit) != 0;
    };
    if ((clientFormats & VFMT_MASK_AV1) && std::strstr(describe, "AV1/90000") != nullptr) {
        if (both(VFMT_AV1_444_10, SCM_AV1_HIGH10_444)) {
            return VFMT_AV1_444_10;
        }
        if (both(VFMT_AV1_MAIN10, SCM_AV1_MAIN10)) {
            return VFMT_AV1_MAIN10;
        }
        if (both(VFMT_AV1_444, SCM_AV1_HIGH8_444)) {
            return VFMT_AV1_444;
        }
        return VFMT_AV1;
    }
    if ((clientFormats & VFMT_MASK_HEVC) &&
        std::strstr(describe, "sprop-parameter-sets=AAAAAU") != nullptr) {
        if (both(VFMT_HEVC_444_10, SCM_HEVC_REXT10_444)) {
            return VFMT_HEVC_444_10;
        }
        if (both(VFMT_HEVC_MAIN10, SCM_HEVC_MAIN10)) {
            return VFMT_HEVC_MAIN10;
        }
        if (both(VFMT_HEVC_444, SCM_HEVC_REXT8_444)) {
            return VFMT_HEVC_444;
        }
        return VFMT_HEVC;
    }
    // An over-4K request only triggers a warning; H.264 is still returned.
    if (width > 4096 || height > 4096) {
        StrmLog("WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K using "
                "H.264 will likely fail!\n");
    }
    // H.264 is the last resort and is returned even when the client formats do not include it.
    return both(VFMT_H264_444, SCM_H264_HIGH8_444) ? VFMT_H264_444 : VFMT_H264;
}

namespace {

// Stream count, coupled count and `channels` mapping digits at `text`. 0 or -1/-2/-3.
int parseOpusLayout(const char* text, int channels, bool reorder, AUDIO_STREAM_PARAMS* layout)
{
    // Counts are single digits, so stream and coupled counts range from 0 to 9.
    if (!isDigit(text[0])) {
        StrmLog("Invalid stream count: %c\n", text[0]);
        return -1;
    }
    if (!isDigit(text[1])) {
        StrmLog("Invalid coupled stream count: %c\n", text[1]);
        return -2;
    }
    unsigned char mapping[8] = {};
    for (int i = 0; i < channels; i++) {
        const char c = text[2 + i];
        if (!isDigit(c)) {
            StrmLog("Invalid mapping value at %d: %c\n", i, c);
            return -3;
        }
        mapping[i] = static_cast<unsigned char>(c - '0');
    }
    // Example: for 6 channels the digits 012345 become 0 1 2 5 3 4. The last entry moves to index
    // 3, and indexes 3 and 4 shift up by one.
    if (reorder && (channels == 6 || channels == 8)) {
        // The host lists the LFE channel last; Opus expects it fourth.
        const unsigned char last = mapping[channels - 1];
        for (int i = channels - 1; i > 3; i--) {
            mapping[i] = mapping[i - 1];
        }
        mapping[3] = last;
    }
    // `layout` is written only after every digit checked out, so a failed parse leaves it as it
    // was.
    layout->channelCount = channels;
    layout->streams = text[0] - '0';
    layout->coupledStreams = text[1] - '0';
    std::memcpy(layout->mapping, mapping, sizeof(layout->mapping));
    return 0;
}

} // namespace

// The channel count sits in bits 8 to 15 of `audioLayout`; 0x0603 means 6 channels. Both
// configurations are zeroed first, so a failure leaves no layout from an earlier stream. Stereo
// uses a fixed layout without reading the describe text at all.
int rtspParseSurroundParameters(const char* describe, int audioLayout)
{
    std::memset(&NormalQualityOpusConfig, 0, sizeof(NormalQualityOpusConfig));
    std::memset(&HighQualityOpusConfig, 0, sizeof(HighQualityOpusConfig));
    NormalQualityOpusConfig.sampleRate = kSampleRate;
    HighQualityOpusConfig.sampleRate = kSampleRate;
    HighQualitySurroundSupported = false;

    const int channels = (audioLayout >> 8) & 0xFF;
    if (channels == 2) {
        NormalQualityOpusConfig.channelCount = 2;
        NormalQualityOpusConfig.streams = 1;
        NormalQualityOpusConfig.coupledStreams = 1;
        NormalQualityOpusConfig.mapping[0] = 0;
        NormalQualityOpusConfig.mapping[1] = 1;
        return 0;
    }

    char key[64];
    // Example key for 6 channels: "a=fmtp:97 surround-params=6", followed directly by the layout
    // digits.
    std::snprintf(key, sizeof(key), "a=fmtp:97 surround-params=%d", channels);
    const char* found = std::strstr(describe, key);
    if (found == nullptr) {
        StrmLog("No surround parameters found for channel count: %d\n", channels);
        // Only 6 channels have a built-in layout to fall back on; any other count without
        // parameters fails the handshake with -4.
        if (channels != 6) {
            return -4;
        }
        static const unsigned char kDefault51[6] = {0, 4, 1, 5, 2, 3};
        NormalQualityOpusConfig.channelCount = 6;
        NormalQualityOpusConfig.streams = 4;
        NormalQualityOpusConfig.coupledStreams = 2;
        std::memcpy(NormalQualityOpusConfig.mapping, kDefault51, sizeof(kDefault51));
        return 0;
    }
    const size_t keyLength = std::strlen(key);
    const int error = parseOpusLayout(found + keyLength, channels, true, &NormalQualityOpusConfig);
    if (error != 0) {
        return error;
    }
    // A second entry with the same key describes the high-quality layout and is taken without
    // reordering. If it does not parse, only high-quality surround stays unavailable.
    const char* second = std::strstr(found + keyLength, key);
    if (second != nullptr) {
        AUDIO_STREAM_PARAMS layout = HighQualityOpusConfig;
        if (parseOpusLayout(second + keyLength, channels, false, &layout) == 0) {
            HighQualityOpusConfig = layout;
            HighQualitySurroundSupported = true;
        }
    }
    return 0;
}

// Client flag 0x2 asks for video encryption and 0x1 for audio. Control is enabled whenever the
// host supports it. A stream is also enabled when the host requests it although the client opted
// out. Example: host supports control and video, requests nothing, client flags 0x1 gives control
// only and logs the audio warning.
uint32_t rtspDecideEncryption(uint32_t supported, uint32_t requested, int clientFlags,
                              bool* audioEncryption)
{
    uint32_t enabled = 0;
    if (supported & kEncryptControl) {
        enabled |= kEncryptControl;
    }
    if ((supported & kEncryptVideo) && (clientFlags & 0x2)) {
        enabled |= kEncryptVideo;
    } else if ((requested & kEncryptVideo) && !(clientFlags & 0x2)) {
        StrmLog("Enabling video encryption by host request despite client opt-out. Performance "
                "may suffer!");
        enabled |= kEncryptVideo;
    }
    if ((supported & kEncryptAudio) && (clientFlags & 0x1)) {
        enabled |= kEncryptAudio;
    } else if ((requested & kEncryptAudio) && !(clientFlags & 0x1)) {
        StrmLog("Enabling audio encryption by host request despite client opt-out. Audio quality "
                "may suffer!");
        enabled |= kEncryptAudio;
    }
    // The flag is only ever set here, never cleared; resetResults clears it before each handshake.
    if (enabled & kEncryptAudio) {
        *audioEncryption = true;
    }
    // Not a reason to fail the stream, but the user asked for it and must be able to find out.
    if ((clientFlags & 0x2) && !(enabled & kEncryptVideo)) {
        StrmLog("WARNING: video encryption was asked for, but the host does not support it; the "
                "video is not encrypted\n");
    }
    if ((clientFlags & 0x1) && !(enabled & kEncryptAudio)) {
        StrmLog("WARNING: audio encryption was asked for, but the host does not support it; the "
                "audio is not encrypted\n");
    }
    return enabled;
}

bool rtspBuildTarget(const RtspTargetInputs& in, std::string* target, std::string* hostText)
{
    char formatted[kMaxTargetChars + 64];
    const bool anonymous =
        in.bitrateKbps < 15000 || in.slowAudioDecode || (in.remote && in.audioChannels > 2);
    if (!anonymous && in.sessionUrl != nullptr) {
        const std::string url = in.sessionUrl;
        // Rejecting control characters and spaces keeps the URL from breaking the request line or
        // the Host header it is copied into.
        if (hasControlCharacter(url, false)) {
            StrmLog("Refusing RTSP session URL with control characters or spaces\n");
            return false;
        }
        const size_t slashes = url.find("//");
        if (slashes != std::string::npos) {
            const size_t start = slashes + 2;
            const size_t bracket = url.find(']', start);
            const size_t lastColon = url.rfind(':');
            size_t stop;
            if (bracket != std::string::npos) {
                stop = bracket + 1;
            } else if (lastColon != std::string::npos && lastColon >= start) {
                stop = lastColon;
            } else {
                stop = url.find('/', start);
                if (stop == std::string::npos) {
                    stop = url.size();
                }
            }
            const std::string host = url.substr(start, stop - start);
            // A URL without "//", or one over these limits, falls through to the formatted target
            // below.
            if (host.size() <= kMaxHostTextChars && url.size() <= kMaxTargetChars) {
                *hostText = host;
                *target = url;
                return true;
            }
        }
    }
    *hostText = anonymous ? "0.0.0.0" : in.hostAddressText;
    std::snprintf(formatted, sizeof(formatted), "rtsp%s://%s:%u", in.overEnet ? "ru" : "",
                  hostText->c_str(), unsigned(in.rtspPort));
    *target = formatted;
    return true;
}

// Example: a 100-byte request with sequence 7 gives the words 0x80000064 and 7, then the tag at
// byte 8, then 100 bytes of ciphertext. `framed` is left untouched when encryption fails or writes
// a different length.
bool rtspEncryptRequest(CipherContext* cipher, const unsigned char* key, uint32_t sequence,
                        const std::string& plain, std::string* framed)
{
    const int length = int(plain.size());
    std::string out(kEncryptedHeaderBytes + plain.size(), '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&out[0]);
    putBigEndian32(bytes, kEncryptedFlag | uint32_t(length));
    putBigEndian32(bytes + 4, sequence);
    unsigned char iv[kGcmIvBytes];
    makeIv(iv, sequence, 'C', 'R');
    int written = 0;
    if (!cipherEncrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, key, iv, kGcmIvBytes,
                       reinterpret_cast<const unsigned char*>(plain.data()), length,
                       bytes + kEncryptedHeaderBytes, length, &written, bytes + 8,
                       kAesGcmTagBytes) ||
        written != length) {
        return false;
    }
    *framed = std::move(out);
    return true;
}

bool rtspDecryptReply(CipherContext* cipher, const unsigned char* key, const std::string& framed,
                      std::string* plain)
{
    // A frame no longer than its header is rejected, so an empty payload never reaches the cipher.
    if (framed.size() <= kEncryptedHeaderBytes) {
        StrmLog("RTSP encrypted header too small\n");
        return false;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(framed.data());
    const uint32_t typeAndLength = getBigEndian32(bytes);
    if (!(typeAndLength & kEncryptedFlag)) {
        StrmLog("Rejecting unencrypted RTSP message\n");
        return false;
    }
    const size_t length = typeAndLength & ~kEncryptedFlag;
    // The declared length must match the frame exactly, because each TCP reply holds a single
    // frame.
    if (framed.size() < length + kEncryptedHeaderBytes) {
        StrmLog("Rejecting partial encrypted RTSP message\n");
        return false;
    }
    if (framed.size() > length + kEncryptedHeaderBytes) {
        StrmLog("Rejecting encrypted RTSP message with excess data\n");
        return false;
    }
    unsigned char iv[kGcmIvBytes];
    // The IV uses the host's sequence number and the reply direction letters, so a request frame
    // echoed back cannot be decrypted as a reply.
    makeIv(iv, getBigEndian32(bytes + 4), 'H', 'R');
    std::string out(length, '\0');
    int written = 0;
    if (!cipherDecrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, key, iv, kGcmIvBytes,
                       bytes + kEncryptedHeaderBytes, int(length),
                       reinterpret_cast<unsigned char*>(&out[0]), int(length), &written, bytes + 8,
                       kAesGcmTagBytes)) {
        StrmLog("Failed to decrypt RTSP response\n");
        return false;
    }
    out.resize(size_t(written));
    *plain = std::move(out);
    return true;
}

// Sequence numbers must strictly increase within a handshake. After a reply with 3, another 3 is
// rejected and 4 is accepted; from the starting -1, even 0 passes. transactTcp calls this only
// after decryption has succeeded.
bool rtspAcceptReplySequence(const std::string& framed, int64_t* lastSequence)
{
    if (framed.size() < 8) {
        return false;
    }
    const uint32_t sequence =
        getBigEndian32(reinterpret_cast<const unsigned char*>(framed.data()) + 4);
    if (int64_t(sequence) <= *lastSequence) {
        StrmLog("Rejecting replayed RTSP message: sequence %u after %lld\n", sequence,
                static_cast<long long>(*lastSequence));
        return false;
    }
    *lastSequence = sequence;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Transports

namespace {

// Connects to the RTSP port, retrying while the host refuses (it may still be starting the
// session). INVALID_SOCKET with *error set on failure.
SOCKET connectRtsp(int* error)
{
    for (int attempt = 0; attempt < kRtspConnectAttempts; attempt++) {
        const SOCKET s =
            connectTcpSocket(&RemoteAddr, RemoteAddrLen, RtspPortNumber, kRtspConnectTimeoutSec);
        if (s != INVALID_SOCKET) {
            return s;
        }
        *error = NetLastSocketError();
        // Any error other than a refusal, or an interrupted connection start, ends the retries at
        // once.
        if (*error != NET_ECONNREFUSED || ConnectionInterrupted) {
            break;
        }
        PltSleepMs(kRtspConnectRetryMs);
    }
    // Guards against a platform that reports no error code, so the caller never sees 0 with a
    // failure.
    if (*error == 0) {
        *error = -1;
    }
    return INVALID_SOCKET;
}

// Reads until the host closes the connection. False with *error set on failure.
bool readUntilClosed(SOCKET s, std::string* reply, int* error)
{
    const uint64_t deadline = PltGetMillis() + kRtspReplyTotalMs;
    size_t used = 0;
    for (;;) {
        if (reply->size() - used == 0) {
            // The size limit is checked before growing, so the buffer never goes past
            // kRtspMaxReplyBytes.
            if (reply->size() >= kRtspMaxReplyBytes) {
                StrmLog("RTSP response too large\n");
                *error = -1;
                return false;
            }
            try {
                reply->resize(reply->size() + kRtspReadStepBytes);
            } catch (...) {
                StrmLog("Failed to allocate RTSP response buffer\n");
                *error = -1;
                return false;
            }
        }
        // Waits for data: at most kRtspReadWaitMs of quiet, within the whole reply's deadline,
        // in slices that notice an interrupted connection start.
        const uint64_t quietUntil = PltGetMillis() + kRtspReadWaitMs;
        SocketPollEntry entry = {s, kPollRead, 0};
        int ready = 0;
        for (;;) {
            const uint64_t now = PltGetMillis();
            // Whichever comes first ends the wait: 15 s of silence or the 60 s limit for the whole
            // reply.
            const uint64_t until = std::min(quietUntil, deadline);
            if (now >= until) {
                break;
            }
            if (ConnectionInterrupted) {
                StrmLog("RTSP request interrupted\n");
                *error = STRM_ERR_INTERRUPTED;
                return false;
            }
            entry.revents = 0;
            // Each poll lasts at most 100 ms, so an interrupted connection start is noticed within
            // about that long.
            ready =
                pollSockets(&entry, 1, int(std::min<uint64_t>(until - now, kRtspInterruptSliceMs)));
            if (ready != 0) {
                break;
            }
        }
        // Zero after the loop means time ran out without the socket becoming readable.
        if (ready == 0) {
            StrmLog("RTSP request timed out\n");
            *error = NET_ETIMEDOUT;
            return false;
        }
        if (ready < 0) {
            *error = NetLastSocketError();
            StrmLog("Failed to wait for RTSP response: %d\n", *error);
            return false;
        }
        // At most one read step: the buffer grows by kRtspReadStepBytes at a time.
        const auto got = recv(s, &(*reply)[used], int(reply->size() - used), 0);
        if (got < 0) {
            *error = NetLastSocketError();
            StrmLog("Failed to read RTSP response: %d\n", *error);
            return false;
        }
        // An orderly close ends the reply; the resize drops the unused buffer room.
        if (got == 0) {
            reply->resize(used);
            return true;
        }
        used += size_t(got);
    }
}

// Each request gets its own TCP connection. The steps are serialize, optionally encrypt, connect,
// send, read until closed, close, then decrypt, check the sequence and parse.
bool transactTcp(const RtspMessage& request, RtspMessage* reply, int* error)
{
    std::string wire = rtspSerializeRequest(request);
    if (s_Transport == Transport::EncryptedTcp) {
        std::string framed;
        if (!rtspEncryptRequest(s_EncryptCipher,
                                reinterpret_cast<const unsigned char*>(StreamConfig.aesKey),
                                s_EncryptedSequence++, wire, &framed)) {
            StrmLog("Failed to encrypt RTSP message\n");
            *error = -1;
            return false;
        }
        wire = std::move(framed);
    }

    const SOCKET s = connectRtsp(error);
    if (s == INVALID_SOCKET) {
        return false;
    }
    enableNoDelay(s);
    bool ok = false;
    std::string received;
    if (sendAllTcp(s, wire.data(), int(wire.size())) != int(wire.size())) {
        *error = NetLastSocketError();
        StrmLog("Failed to send RTSP message: %d\n", *error);
    } else if (readUntilClosed(s, &received, error)) {
        ok = true;
    }
    // Only the first successful exchange records the local address, since later ones see
    // LocalAddrLen already set.
    if (ok && LocalAddrLen == 0) {
        // The media sockets bind to the address the host saw us on.
        sockaddr_storage local;
        socklen_t localLen = sizeof(local);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
            LocalAddr = local;
            LocalAddrLen = localLen;
        } else {
            StrmLog("Failed to get local address: %d\n", NetLastSocketError());
        }
    }
    // The socket is closed on every path once connected, before the reply is decrypted or parsed.
    NetCloseSocket(s);
    if (!ok) {
        if (*error == 0) {
            *error = -1;
        }
        return false;
    }

    if (s_Transport == Transport::EncryptedTcp) {
        std::string plain;
        if (!rtspDecryptReply(s_DecryptCipher,
                              reinterpret_cast<const unsigned char*>(StreamConfig.aesKey), received,
                              &plain) ||
            !rtspAcceptReplySequence(received, &s_LastReplySequence)) {
            *error = -1;
            return false;
        }
        received = std::move(plain);
    }
    if (!rtspParseMessage(received.data(), received.size(), reply)) {
        *error = -1;
        return false;
    }
    return true;
}

// Waits for the next ENet event of `type` up to `timeoutMs`, in slices so that stop can cut it
// short. Returns true with the event; false with *error set.
bool waitEnetEvent(ENetEventType type, int timeoutMs, ENetEvent* event, int* error)
{
    const uint64_t deadline = PltGetMillis() + uint64_t(timeoutMs);
    for (;;) {
        if (ConnectionInterrupted) {
            StrmLog("ENet wait interrupted\n");
            *error = NET_EINTR;
            return false;
        }
        const uint64_t now = PltGetMillis();
        if (now >= deadline) {
            *error = NET_ETIMEDOUT;
            return false;
        }
        const uint64_t left = deadline - now;
        const int slice = left < uint64_t(kEnetWaitSliceMs) ? int(left) : kEnetWaitSliceMs;
        const int result = enet_host_service(s_EnetHost, event, enet_uint32(slice));
        if (result < 0) {
            *error = -1;
            return false;
        }
        // Zero means no event arrived within this slice; the interruption and deadline checks run
        // again.
        if (result == 0) {
            continue;
        }
        if (event->type == type) {
            return true;
        }
        if (event->type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event->packet); // not what this wait is for
        } else if (event->type == ENET_EVENT_TYPE_DISCONNECT) {
            *error = -1;
            return false;
        }
    }
}

// The peer is reset before its host is destroyed. Both pointers are nulled, so a second call does
// nothing.
void closeEnet()
{
    if (s_EnetPeer != nullptr) {
        enet_peer_reset(s_EnetPeer);
        s_EnetPeer = nullptr;
    }
    if (s_EnetHost != nullptr) {
        enet_host_destroy(s_EnetHost);
        s_EnetHost = nullptr;
    }
}

int openEnet()
{
    // The IPv4 address is copied straight out of RemoteAddr below, which only works for an AF_INET
    // address.
    if (RemoteAddr.ss_family != AF_INET) {
        // Debian's ENet speaks IPv4 only; RTSP over ENet is for the oldest hosts anyway.
        StrmLog("RTSP: ENet transport needs an IPv4 host address; this ENet has no IPv6 "
                "support\n");
        return -1;
    }
    // The function-local static runs enet_initialize once per process. A failure is remembered and
    // never retried.
    static const bool initialized = enet_initialize() == 0;
    if (!initialized) {
        StrmLog("RTSP: Failed to initialize ENet\n");
        return -1;
    }
    s_EnetHost = enet_host_create(nullptr, 1, 1, 0, 0);
    if (s_EnetHost == nullptr) {
        StrmLog("RTSP: Failed to connect to UDP port %u: error %d\n", unsigned(RtspPortNumber), -1);
        return -1;
    }
    // Raised so that one packet can carry a reply as large as the TCP path would accept.
    s_EnetHost->maximumPacketSize = kRtspMaxReplyBytes;
    ENetAddress address;
    // The address stays in network byte order as sockaddr_in keeps it, while the port is passed in
    // host order.
    address.host = reinterpret_cast<const sockaddr_in*>(&RemoteAddr)->sin_addr.s_addr;
    address.port = RtspPortNumber;
    s_EnetPeer = enet_host_connect(s_EnetHost, &address, 1, 0);
    ENetEvent event;
    int error = -1;
    if (s_EnetPeer == nullptr ||
        !waitEnetEvent(ENET_EVENT_TYPE_CONNECT, kEnetConnectWaitMs, &event, &error)) {
        StrmLog("RTSP: Failed to connect to UDP port %u: error %d\n", unsigned(RtspPortNumber),
                error);
        closeEnet();
        return -1;
    }
    return 0;
}

bool sendEnetPacket(const std::string& data)
{
    // Reliable delivery on channel 0 keeps requests and replies in order over UDP.
    ENetPacket* packet = enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        return false;
    }
    if (enet_peer_send(s_EnetPeer, 0, packet) < 0) {
        // The packet is freed here only when the send fails; after a successful enet_peer_send,
        // ENet frees it.
        enet_packet_destroy(packet);
        return false;
    }
    // Flushing pushes the packet out right away instead of at the next service call.
    enet_host_flush(s_EnetHost);
    return true;
}

bool receiveEnetPacket(std::string* data, int* error)
{
    ENetEvent event;
    if (!waitEnetEvent(ENET_EVENT_TYPE_RECEIVE, kRtspReadWaitMs, &event, error)) {
        return false;
    }
    // The size cap applies to the combined head and payload, like the TCP reply limit.
    if (data->size() + event.packet->dataLength > kRtspMaxReplyBytes) {
        enet_packet_destroy(event.packet);
        StrmLog("RTSP response too large\n");
        *error = -1;
        return false;
    }
    data->append(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
    enet_packet_destroy(event.packet);
    return true;
}

// The request head and its payload go out as separate packets. The reply head arrives in one
// packet and, when `expectPayload` is set (DESCRIBE), its payload in a second one. The two are
// joined before parsing.
bool transactEnet(const RtspMessage& request, RtspMessage* reply, bool expectPayload, int* error)
{
    RtspMessage head = request;
    head.payload.clear();
    if (!sendEnetPacket(rtspSerializeRequest(head)) ||
        (!request.payload.empty() && !sendEnetPacket(request.payload))) {
        StrmLog("Failed to send RTSP message: %d\n", -1);
        *error = -1;
        return false;
    }
    std::string received;
    if (!receiveEnetPacket(&received, error)) {
        StrmLog("Failed to receive RTSP reply: %d\n", *error);
        return false;
    }
    if (expectPayload && !receiveEnetPacket(&received, error)) {
        StrmLog("Failed to receive RTSP reply payload: %d\n", *error);
        return false;
    }
    if (!rtspParseMessage(received.data(), received.size(), reply)) {
        *error = -1;
        return false;
    }
    return true;
}

// Every request carries CSeq and the client version. The Host header is left out over ENet.
RtspMessage newRequest(const char* method, const std::string& target)
{
    RtspMessage request;
    request.method = method;
    request.target = target;
    request.protocol = "RTSP/1.0";
    request.setHeader("CSeq", std::to_string(s_CSeq++));
    request.setHeader("X-GS-ClientVersion", std::to_string(RtspClientVersion));
    if (s_Transport != Transport::Enet) {
        request.setHeader("Host", s_HostText);
    }
    return request;
}

// Sends a request and reads its reply. False with *error (a platform error or -1) on a
// transport failure; the reply's status is for the caller to judge.
bool transact(const RtspMessage& request, RtspMessage* reply, bool expectPayload, int* error)
{
    *error = 0;
    // Checked before every request, so an interrupted connection start stops the handshake at the
    // next step.
    if (ConnectionInterrupted) {
        *error = -1;
        return false;
    }
    const bool ok = s_Transport == Transport::Enet
                        ? transactEnet(request, reply, expectPayload, error)
                        : transactTcp(request, reply, error);
    if (!ok && *error == 0) {
        *error = -1;
    }
    return ok;
}

// The code a reply's status other than 200 fails with: the status itself, or the generic error
// for a status of 0, which the caller would take for success.
int failedStatus(int statusCode)
{
    // Example: a reply reading "RTSP/1.0 0 OK" would return 0 and look like success, so it maps to
    // -1.
    return statusCode != 0 ? statusCode : -1;
}

// A request whose reply must be 200. Logs `failure` with the error or status; returns 0 or it.
int simpleRequest(RtspMessage& request, RtspMessage* reply, bool expectPayload, const char* failure)
{
    int error = 0;
    if (!transact(request, reply, expectPayload, &error)) {
        StrmLog(failure, error);
        return error;
    }
    if (reply->statusCode != 200) {
        StrmLog(failure, reply->statusCode);
        return failedStatus(reply->statusCode);
    }
    return 0;
}

void addSessionHeaders(RtspMessage& request)
{
    request.setHeader("Session", s_SessionId);
}

void takePingPayload(const RtspMessage& reply, char* payload)
{
    payload[0] = '\0';
    const std::string* value = reply.header("X-SS-Ping-Payload");
    // Anything other than exactly 16 characters leaves the payload empty.
    if (value != nullptr && value->size() == kPingPayloadChars) {
        std::memcpy(payload, value->data(), kPingPayloadChars);
        payload[kPingPayloadChars] = '\0';
    }
}

uint16_t takePort(const RtspMessage& reply, uint16_t defaultPort, const char* what)
{
    const std::string* transport = reply.header("Transport");
    const uint16_t port = rtspParseServerPort(transport, defaultPort);
    // Parsing a second time with default 0 separates a real port from a defaulted one: 0 comes
    // back only when the key is missing or its value is invalid.
    const bool parsed = transport != nullptr &&
                        transport->find("server_port=") != std::string::npos &&
                        rtspParseServerPort(transport, 0) != 0;
    if (parsed) {
        StrmLog("%s port: %u\n", what, unsigned(port));
    } else {
        StrmLog("%s port: %u (RTSP parsing failed)\n", what, unsigned(port));
    }
    return port;
}

void resetResults()
{
    // Example: generation 5 sends client version 12, and generation 7 or 2 sends 14.
    const int generation = AppVersion.major;
    RtspClientVersion = generation == 3   ? 10
                        : generation == 4 ? 11
                        : generation == 5 ? 12
                        : generation == 6 ? 13
                                          : 14;
    // Every result is cleared before a handshake, so a failure cannot leave values from an earlier
    // stream behind.
    ReferenceFrameInvalidationSupported = false;
    HostFeatureFlags = 0;
    EncryptionFeaturesSupported = 0;
    EncryptionFeaturesRequested = 0;
    EncryptionFeaturesEnabled = 0;
    AudioEncryptionEnabled = false;
    ControlConnectData = 0;
    AudioPingPayload[0] = '\0';
    VideoPingPayload[0] = '\0';
    HighQualitySurroundSupported = false;
    HighQualitySurroundEnabled = false;
    AudioPacketDuration = 5;
    MicPortNumber = 0;
    s_CSeq = 1;
    s_SessionId.clear();
}

int processDescribe(const RtspMessage& reply)
{
    const std::string& text = reply.payload;
    // Video format, reference frame invalidation, feature flags, encryption and audio layout all
    // come from the one describe payload.
    NegotiatedVideoFormat =
        rtspChooseVideoFormat(text.c_str(), StreamConfig.videoFormats, ServerCodecModeSupport,
                              StreamConfig.width, StreamConfig.height);
    ReferenceFrameInvalidationSupported =
        text.find("x-nv-video[0].refPicInvalidation") != std::string::npos;
    if (!ReferenceFrameInvalidationSupported) {
        StrmLog("Reference frame invalidation is not supported by this host\n");
    }
    HostFeatureFlags = rtspReadAttribute(text.c_str(), "x-ss-general.featureFlags");
    EncryptionFeaturesSupported =
        rtspReadAttribute(text.c_str(), "x-ss-general.encryptionSupported");
    EncryptionFeaturesRequested =
        rtspReadAttribute(text.c_str(), "x-ss-general.encryptionRequested");
    EncryptionFeaturesEnabled = 0;
    // Encryption is negotiated only with extended hosts; others keep it all off, whatever the
    // attributes say.
    if (IsExtendedHost()) {
        EncryptionFeaturesEnabled =
            rtspDecideEncryption(EncryptionFeaturesSupported, EncryptionFeaturesRequested,
                                 StreamConfig.encryptionFlags, &AudioEncryptionEnabled);
    }
    // A nonzero result, such as -4 for a channel count without parameters, fails the handshake.
    return rtspParseSurroundParameters(text.c_str(), StreamConfig.audioLayout);
}

// Each step returns the first transport error or non-200 status, and later steps are not sent. The
// audio SETUP must come first among the SETUPs, because its reply carries the session id that
// every later request echoes. Only the microphone SETUP may fail without ending the handshake.
int runHandshake()
{
    const bool gen5 = AppVersion.major >= 5;
    const bool newHost = IsHostVersionAtLeast7_1_431();
    const bool mic = (StreamConfig.enableMic & 0xFF) != 0;
    // Newer hosts use a different control stream id, and ANNOUNCE is sent to that id on those
    // hosts too.
    const std::string controlStreamId = newHost ? "streamid=control/13/0" : "streamid=control/1/0";
    const std::string ifModifiedSince = kIfModifiedSince;
    RtspMessage reply;
    int status;

    // 1
    RtspMessage options = newRequest("OPTIONS", s_Target);
    if ((status = simpleRequest(options, &reply, false, "RTSP OPTIONS request failed: %d\n"))) {
        return status;
    }

    // 2
    RtspMessage describe = newRequest("DESCRIBE", s_Target);
    describe.setHeader("Accept", "application/sdp");
    describe.setHeader("If-Modified-Since", ifModifiedSince);
    if ((status = simpleRequest(describe, &reply, true, "RTSP DESCRIBE request failed: %d\n"))) {
        return status;
    }
    if ((status = processDescribe(reply))) {
        return status;
    }

    // 3
    RtspMessage audio = newRequest("SETUP", gen5 ? "streamid=audio/0/0" : "streamid=audio");
    // Generation 6 and later send a port range; older generations send a single space as the
    // Transport value.
    const std::string transport =
        AppVersion.major >= 6 ? "unicast;X-GS-ClientPort=50000-50001" : " ";
    audio.setHeader("Transport", transport);
    audio.setHeader("If-Modified-Since", ifModifiedSince);
    if ((status = simpleRequest(audio, &reply, false,
                                "RTSP SETUP streamid=audio request failed: %d\n"))) {
        return status;
    }
    const std::string* session = reply.header("Session");
    if (session == nullptr) {
        StrmLog("RTSP SETUP streamid=audio is missing session attribute\n");
        return -1;
    }
    // Only the part before the first ';' is kept. Example: "1234;timeout=90" gives "1234".
    s_SessionId = session->substr(0, session->find(';'));
    // The id is echoed into every later request's header lines, so control characters would break
    // them.
    if (hasControlCharacter(s_SessionId, true)) {
        StrmLog("Refusing RTSP session id with control characters\n");
        return -1;
    }
    // A missing or unreadable server_port falls back to the default and is logged as a parsing
    // failure.
    AudioPortNumber = takePort(reply, kDefaultAudioPort, "Audio");
    takePingPayload(reply, AudioPingPayload);
    // The host learns where to send audio from these pings; whether they start is not this
    // request's concern.
    audioOpenSocketAndPing();

    // 4
    RtspMessage video = newRequest("SETUP", gen5 ? "streamid=video/0/0" : "streamid=video");
    addSessionHeaders(video);
    video.setHeader("Transport", transport);
    video.setHeader("If-Modified-Since", ifModifiedSince);
    if ((status = simpleRequest(video, &reply, false,
                                "RTSP SETUP streamid=video request failed: %d\n"))) {
        return status;
    }
    VideoPortNumber = takePort(reply, kDefaultVideoPort, "Video");
    takePingPayload(reply, VideoPingPayload);

    // 5
    if (mic) {
        RtspMessage setup = newRequest("SETUP", gen5 ? "streamid=mic/0/0" : "streamid=mic");
        addSessionHeaders(setup);
        setup.setHeader("Transport", transport);
        setup.setHeader("If-Modified-Since", ifModifiedSince);
        if (simpleRequest(setup, &reply, false, "RTSP SETUP streamid=mic request failed: %d\n")) {
            StrmLog("Microphone not supported by server, continuing without microphone\n");
            MicPortNumber = 0;
        } else {
            MicPortNumber = takePort(reply, kDefaultMicPort, "Microphone");
        }
    }

    // 6
    if (gen5) {
        RtspMessage control = newRequest("SETUP", controlStreamId);
        addSessionHeaders(control);
        control.setHeader("Transport", transport);
        control.setHeader("If-Modified-Since", ifModifiedSince);
        if ((status = simpleRequest(control, &reply, false,
                                    "RTSP SETUP streamid=control request failed: %d\n"))) {
            return status;
        }
        const std::string* connectData = reply.header("X-SS-Connect-Data");
        ControlConnectData = connectData != nullptr ? parseUnsigned32(connectData->c_str()) : 0;
        ControlPortNumber = takePort(reply, kDefaultControlPort, "Control");
    }

    // 7
    std::string description;
    // The SDP body comes from the sdp module, which reads the negotiated results gathered above.
    if (!sdpBuildStreamDescription(&description)) {
        StrmLog("RTSP ANNOUNCE request failed: %d\n", -1);
        return -1;
    }
    RtspMessage announce = newRequest("ANNOUNCE", newHost ? controlStreamId : "streamid=video");
    addSessionHeaders(announce);
    announce.setHeader("Content-type", "application/sdp");
    // Content-length is set by hand because rtspSerializeRequest appends the payload without it.
    announce.setHeader("Content-length", std::to_string(description.size()));
    announce.payload = description;
    if ((status = simpleRequest(announce, &reply, false, "RTSP ANNOUNCE request failed: %d\n"))) {
        return status;
    }

    // 8
    struct PlayTarget
    {
        const char* target;
        const char* transportFailure;
        const char* statusFailure;
    };
    std::vector<PlayTarget> plays;
    // Newer hosts start every stream with one PLAY on "/". Older ones get a PLAY per stream, video
    // first, and microphone only when it was asked for, even if its SETUP failed.
    if (newHost) {
        plays.push_back({"/", "RTSP PLAY request failed: %d\n", "RTSP PLAY failed: %d\n"});
    } else {
        plays.push_back({"streamid=video", "RTSP PLAY streamid=video request failed: %d\n",
                         "RTSP PLAY streamid=video failed: %d\n"});
        plays.push_back({"streamid=audio", "RTSP PLAY streamid=audio request failed: %d\n",
                         "RTSP PLAY streamid=audio failed: %d\n"});
        if (mic) {
            plays.push_back({"streamid=mic", "RTSP PLAY streamid=mic request failed: %d\n",
                             "RTSP PLAY streamid=mic failed: %d\n"});
        }
    }
    for (const PlayTarget& play : plays) {
        RtspMessage request = newRequest("PLAY", play.target);
        addSessionHeaders(request);
        int error = 0;
        if (!transact(request, &reply, false, &error)) {
            StrmLog(play.transportFailure, error);
            return error;
        }
        if (reply.statusCode != 200) {
            StrmLog(play.statusFailure, reply.statusCode);
            return failedStatus(reply.statusCode);
        }
    }
    return 0;
}

} // namespace

int StrmGetHostFeatureFlags(void)
{
    // Returns the value from the last DESCRIBE reply; it is 0 after resetResults or when the
    // attribute was absent.
    return int(HostFeatureFlags);
}

// The only entry into the handshake. It selects the transport, builds the target and sets up the
// ciphers or ENet connection before runHandshake, then releases them whatever the result.
// Negotiated results stay in the globals after it returns.
int StrmPerformRtspHandshake()
{
    resetResults();
    const bool overEnet = IsRtspOverEnet();
    const char* sessionUrl = RtspSessionUrl;
    const bool encrypted = sessionUrl != nullptr && std::strstr(sessionUrl, "rtspenc://");
    s_Transport = overEnet ? Transport::Enet : encrypted ? Transport::EncryptedTcp : Transport::Tcp;

    char hostAddress[64];
    addrToString(&RemoteAddr, hostAddress, sizeof(hostAddress));
    RtspTargetInputs inputs;
    inputs.bitrateKbps = StreamConfig.bitrateKbps;
    inputs.slowAudioDecode = (AudioCallbacks.capabilities & CAPABILITY_SLOW_AUDIO_DECODE) != 0;
    // A locality of 1 counts as remote in the anonymous-target rule.
    inputs.remote = StreamConfig.locality == 1;
    inputs.audioChannels = (StreamConfig.audioLayout >> 8) & 0xFF;
    inputs.sessionUrl = sessionUrl;
    inputs.hostAddressText = hostAddress;
    inputs.overEnet = overEnet;
    inputs.rtspPort = RtspPortNumber;
    if (!rtspBuildTarget(inputs, &s_Target, &s_HostText)) {
        return -1;
    }

    int result = 0;
    if (s_Transport == Transport::EncryptedTcp) {
        s_EncryptCipher = cipherCreate();
        s_DecryptCipher = cipherCreate();
        // The accepted reply sequence restarts with each encrypted handshake, while request
        // sequence numbers keep running across the process.
        s_LastReplySequence = -1;
        if (s_EncryptCipher == nullptr || s_DecryptCipher == nullptr) {
            result = -1;
        }
    } else if (s_Transport == Transport::Enet) {
        // A failed ENet connection skips runHandshake; the host is still closed below.
        result = openEnet();
    }
    if (result == 0) {
        result = runHandshake();
    }

    // Runs on every path, including a failed handshake, so the next handshake starts without an
    // ENet host.
    if (s_Transport == Transport::Enet) {
        closeEnet();
    }
    cipherDestroy(s_EncryptCipher);
    cipherDestroy(s_DecryptCipher);
    s_EncryptCipher = nullptr;
    s_DecryptCipher = nullptr;
    // The session id is not kept after the handshake, while the negotiated globals are.
    s_SessionId.clear();
    return result;
}
