// The control stream's wire format: message types per host generation, the client's fixed
// payloads, the three framings (TCP, plain ENet, AES-GCM encrypted ENet) and the parsers of the
// host's messages.
//
// Pure functions over caller buffers: no sockets, no threads, no process-wide state, so the
// tests and the fuzz target drive them directly. Parsers log the reason of every refusal.
#pragma once

#include "cipher.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

// Message kinds: the index into a generation's type table.
enum ControlMessageKind
{
    kCtlStartA = 0, // also the dedicated key-frame request
    kCtlStartB = 1,
    kCtlInvalidateRefFrames = 2,
    kCtlLossStats = 3,
    kCtlFrameStats = 4, // never sent
    kCtlInputData = 5,
    kCtlRumble = 6,
    kCtlTermination = 7,
    kCtlHdrMode = 8,
    kCtlTriggerRumble = 9,
    kCtlMotionRequest = 10,
    kCtlControllerLed = 11,
    kCtlMouseModeSuggestion = 12,
    kCtlCursorControl = 13,
    kCtlCursorShape = 14,
    kCtlKindCount = 15
};

// Matches no message: the kind does not exist for that generation.
constexpr uint16_t kCtlNoType = 0xFFFF;
// Client messages with the same type for every generation.
constexpr uint16_t kCtlPingType = 0x0200;
constexpr uint16_t kCtlFrameFecStatusType = 0x5502;
constexpr int kCtlFrameFecStatusBytes = 21;

struct ControlMessageTable
{
    uint16_t types[kCtlKindCount];
    int generation; // host major version the table was chosen for
};

// The table for a host generation; `atLeast7_1_431` selects the newest one.
ControlMessageTable controlMessageTable(int generation, bool atLeast7_1_431);

// Fixed payloads of the client's messages for the table's generation.
std::string controlStartAPayload(const ControlMessageTable& table);
std::string controlStartBPayload(const ControlMessageTable& table);
// Three little-endian 64-bit values: first, last, 0.
std::string controlInvalidateRefFramesPayload(uint64_t firstFrame, uint64_t lastFrame);
// The range a key-frame request asks for when it has to be sent as an invalidation.
void controlIdrAsInvalidationRange(uint64_t lastSeenFrame, uint64_t* first, uint64_t* last);
// The 32 bytes of periodic loss statistics of hosts before periodic pings.
std::string controlLossStatsPayload(uint64_t lastGoodFrame);
std::string controlPingPayload();

// Framings. The message is the 16-bit type and the payload.
// TCP (generations below 5): type, 16-bit payload length, payload.
std::string controlFrameTcp(uint16_t type, const std::string& payload);
// Plain ENet: type and payload; the packet length gives the size.
std::string controlFrameEnet(uint16_t type, const std::string& payload);

// GCM nonce forms: the 12-byte one (host enabled control encryption) and the legacy 16-byte one
// whose only varying byte is the sequence number's low byte.
enum class ControlNonceForm
{
    Standard12,
    Legacy16
};
// 'C' for client messages, 'H' for host messages; returns the IV length.
int controlNonce(ControlNonceForm form, uint32_t sequence, char direction, unsigned char iv[16]);

// Encrypted ENet framing: 0x0001, length, sequence, tag, ciphertext of (type, payload length,
// payload). False (logged) when the cipher fails or the message exceeds the 16-bit length.
bool controlEncrypt(CipherContext* cipher, const unsigned char* key, ControlNonceForm form,
                    uint32_t sequence, uint16_t type, const std::string& payload,
                    std::string* framed);

// Remembers which host sequence numbers were accepted, in a window behind the highest one, so that
// a recorded packet sent again is refused even when the host does not number strictly upwards.
class ControlReplayWindow
{
public:
    // True if `sequence` was not accepted before and is not too old to tell; records it.
    bool accept(uint32_t sequence);
    void reset();

private:
    static constexpr uint32_t kWindow = 1024;
    bool m_Any = false;
    uint32_t m_Highest = 0;
    uint64_t m_Seen[kWindow / 64] = {};
    bool test(uint32_t sequence) const;
    void set(uint32_t sequence, bool value);
};

// A received ENet packet after the transport's checks: the type and the payload.
struct ControlHostMessage
{
    uint16_t type = 0;
    std::string payload;
};

// Checks, decrypts and de-frames one packet from the host. With `cipher` null the packet is
// plain (type, payload). Refusals log the reason and return false; `replay` may be null.
bool controlDecodeHostPacket(CipherContext* cipher, const unsigned char* key, ControlNonceForm form,
                             ControlReplayWindow* replay, const unsigned char* data, int length,
                             ControlHostMessage* message);

// What the control stream's receive intercept does with one datagram before ENet reads it. A
// disconnect is held back (PeerDisconnect) only when it is a bare disconnect command from the
// peer's address (`fromPeer`) carrying the peer's incoming id and session; a disconnect from
// anyone else is swallowed (ForeignDisconnect); everything else goes on to ENet.
enum class ControlDatagramVerdict
{
    PassOn,
    ForeignDisconnect,
    PeerDisconnect
};
ControlDatagramVerdict controlClassifyDatagram(const unsigned char* data, size_t length,
                                               bool fromPeer, uint16_t peerId, uint8_t sessionId);

// A host message decoded for the callbacks.
struct ControlHostEvent
{
    int kind = -1; // ControlMessageKind
    uint16_t controller = 0;
    uint16_t value1 = 0;   // low motor / left trigger / report rate
    uint16_t value2 = 0;   // high motor / right trigger
    uint8_t bytes[4] = {}; // motion type; r, g, b; mouse-mode raw bytes
    bool hdrEnabled = false;
    bool hasHdrMetadata = false;
    uint16_t hdrMetadata[13] = {};
    uint32_t terminationReason = 0;
    bool terminationWide = false; // 32-bit reason
};

// Decodes the host message kinds that carry values (rumble, trigger rumble, motion request, LED,
// mouse mode, HDR mode, termination). False, with a log line, for other types and for payloads
// shorter than their layout. `extendedHost` adds the HDR metadata.
bool controlParseHostEvent(const ControlMessageTable& table, bool extendedHost,
                           const ControlHostMessage& message, ControlHostEvent* event);

// The engine error code of a termination notice.
int controlTerminationErrorCode(const ControlHostEvent& event, bool frameSeen);

// Cursor shapes: a header of seven 32-bit values and the pixel data.
constexpr int kCursorShapeHeaderBytes = 28;
// Largest cursor accepted: 256x256 at 4 bytes per pixel. Monochrome cursors stack their AND and
// XOR masks, so their height may be twice the width limit.
constexpr uint32_t kCursorMaxWidth = 256;
constexpr uint32_t kCursorMaxHeight = 512;
constexpr uint32_t kCursorMaxDataBytes = 256 * 256 * 4;

struct ControlCursorShape
{
    uint32_t type, width, height, pitch, hotspotX, hotspotY, dataSize;
    const unsigned char* data; // into the message's payload; null when dataSize is 0
};
// False, with a log line, when the shape cannot be used.
bool controlParseCursorShape(const ControlHostMessage& message, ControlCursorShape* shape);

// Connection status over windows of frames, driven by the video receive, and a check for a
// picture that stopped, driven by a periodic thread; time is passed in.
class ConnectionStatusTracker
{
public:
    static constexpr uint64_t kWindowMs = 3000;
    // No new frame for this long after the grace period is a stalled picture.
    static constexpr uint64_t kStallMs = 1500;
    void reset();
    // A new frame was seen at `nowMs`. Returns CONN_STATUS_* when the status changes, else -1.
    int frameSeen(uint32_t frameNumber, uint64_t nowMs);
    void frameCompleted() { m_Received++; }
    // Called regularly; returns CONN_STATUS_POOR when the picture has just been found stalled and
    // the status was not already poor, else -1.
    int tick(uint64_t nowMs);

private:
    bool m_Started = false;
    bool m_Poor = false;
    bool m_Stalled = false; // the next frame opens a fresh window
    uint64_t m_WindowStartMs = 0;
    uint64_t m_LastFrameMs = 0;
    uint32_t m_LastFrame = 0;
    uint32_t m_Expected = 0;
    uint32_t m_Received = 0;
    int m_PreviousLoss = 0;
};
