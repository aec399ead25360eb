/*
 * Builds and parses the control-stream messages exchanged with the host. A per-generation table
 * maps message kinds to wire types, payload builders produce little-endian bodies, and framing
 * prepends a type (plus a length for TCP). Outgoing messages can be sealed with AES-GCM into a
 * magic, length, sequence, tag and ciphertext frame. Incoming ones are unsealed, checked against a
 * replay window and decoded into host events, termination codes or cursor shapes. A classifier
 * picks out ENet disconnect datagrams, and a status tracker turns frame arrival into okay and poor
 * connection reports.
 */
#include "controlmessages.h"

#include "Strm.h"
#include "log.h"

#include <enet/protocol.h>

#include <cstring>

namespace {

// The first two bytes of every encrypted frame; decoding rejects any other value once a cipher is
// set.
constexpr uint16_t kEncryptedMagic = 0x0001;
// 16-bit magic, 16-bit length, 32-bit sequence.
constexpr int kEncryptedHeaderBytes = 8;
// The length field counts the sequence, the tag and at least the inner type and length.
constexpr int kEncryptedMinLengthField = 4 + kAesGcmTagBytes + 4;
// An IDR request is sent as an invalidation covering this many frames before the last one seen.
constexpr int kIdrRangeFrames = 32;
// An ENet datagram holding only a disconnect command: the 4-byte header and the 8-byte command.
constexpr size_t kEnetDisconnectDatagramBytes = 12;
// The low 12 bits of the ENet header's peer field hold the peer id; the session bits are taken
// with ENet's own mask and shift.
constexpr uint16_t kEnetPeerIdMask = 0x0FFF;

// Start B of generation 3: four 32-bit values, the last one 10.
constexpr uint32_t kGen3StartB[4] = {0, 0, 0, 10};
// Loss statistics of hosts before periodic pings.
constexpr uint32_t kLossStatsReportIntervalMs = 50;
constexpr uint32_t kLossStatsMagic = 1000;
constexpr uint32_t kLossStatsTrailer = 20;
constexpr uint16_t kPingMagic = 4;

// Cut-offs: generation 5 differs from 6-7 in the input type; 7.1.431 in start A and termination.
const uint16_t kGen3Types[kCtlKindCount] = {
    0x1407,     0x1410,     0x1404,     0x140c,     0x1417,     kCtlNoType, kCtlNoType, kCtlNoType,
    kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType};
// Each table is indexed by kind. kCtlNoType marks a kind that generation does not have, and
// parsing never matches it.
const uint16_t kGen4Types[kCtlKindCount] = {
    0x0606,     0x0609,     0x0604,     0x060a,     0x0611,     kCtlNoType, kCtlNoType, kCtlNoType,
    kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType};
const uint16_t kGen5Types[kCtlKindCount] = {
    0x0305,     0x0307,     0x0301,     0x0201,     0x0204,     0x0207,     kCtlNoType, kCtlNoType,
    kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType, kCtlNoType};
// Used for generation 6 and above unless the host is at least 7.1.431.
const uint16_t kGen7Types[kCtlKindCount] = {0x0305,     0x0307,     0x0301, 0x0201, 0x0204,
                                            0x0206,     0x010b,     0x0100, 0x010e, kCtlNoType,
                                            kCtlNoType, kCtlNoType, 0x5507, 0x5508, kCtlNoType};
// Differs from the table above in the first entry and at indexes 7, 9-11 and 14, where the plain
// table has other types or none.
const uint16_t kGen7EncTypes[kCtlKindCount] = {0x0302, 0x0307, 0x0301, 0x0201, 0x0204,
                                               0x0206, 0x010b, 0x0109, 0x010e, 0x5500,
                                               0x5501, 0x5502, 0x5507, 0x5508, 0x5509};

// All multi-byte fields are little-endian: put16 appends the low byte first and the wider writers
// build on it, so put32(0x01020304) appends 04 03 02 01.
void put16(std::string* s, uint16_t v)
{
    s->push_back(char(v & 0xFF));
    s->push_back(char(v >> 8));
}
void put32(std::string* s, uint32_t v)
{
    put16(s, uint16_t(v));
    put16(s, uint16_t(v >> 16));
}
void put64(std::string* s, uint64_t v)
{
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}
// The readers mirror the writers; callers must first check that enough bytes remain.
uint16_t get16(const unsigned char* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
const unsigned char* bytesOf(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// The version cut-off outranks the generation. A 7.1.431 host always gets the encrypted table;
// otherwise generation 3 or lower, 4 and 5 each get their own table, and every other generation
// gets the generation-7 one.
ControlMessageTable controlMessageTable(int generation, bool atLeast7_1_431)
{
    ControlMessageTable table;
    const uint16_t* types = atLeast7_1_431    ? kGen7EncTypes
                            : generation <= 3 ? kGen3Types
                            : generation == 4 ? kGen4Types
                            : generation == 5 ? kGen5Types
                                              : kGen7Types;
    std::memcpy(table.types, types, sizeof(table.types));
    table.generation = generation;
    return table;
}

// Two zero bytes, whatever the table.
std::string controlStartAPayload(const ControlMessageTable&)
{
    return std::string(2, '\0');
}

// Generations above 3 get a single zero byte; older ones get the four 32-bit values, 16 bytes in
// all.
std::string controlStartBPayload(const ControlMessageTable& table)
{
    if (table.generation > 3) {
        return std::string(1, '\0');
    }
    std::string payload;
    for (uint32_t v : kGen3StartB) {
        put32(&payload, v);
    }
    return payload;
}

// 24 bytes: the first and last frame of the range and a zero, each as a little-endian 64-bit
// value.
std::string controlInvalidateRefFramesPayload(uint64_t firstFrame, uint64_t lastFrame)
{
    std::string payload;
    put64(&payload, firstFrame);
    put64(&payload, lastFrame);
    put64(&payload, 0);
    return payload;
}

// For example, a last seen frame of 100 gives 68..100, and 20 gives 0..20, clamped so the unsigned
// subtraction cannot wrap.
void controlIdrAsInvalidationRange(uint64_t lastSeenFrame, uint64_t* first, uint64_t* last)
{
    *first = lastSeenFrame < uint64_t(kIdrRangeFrames) ? 0 : lastSeenFrame - kIdrRangeFrames;
    *last = lastSeenFrame;
}

// 32 bytes: six 32-bit fields around the 64-bit last good frame, in the order written.
std::string controlLossStatsPayload(uint64_t lastGoodFrame)
{
    std::string payload;
    put32(&payload, 0);
    put32(&payload, kLossStatsReportIntervalMs);
    put32(&payload, kLossStatsMagic);
    put64(&payload, lastGoodFrame);
    put32(&payload, 0);
    put32(&payload, 0);
    put32(&payload, kLossStatsTrailer);
    return payload;
}

// 8 bytes: the 16-bit magic, a zero 32-bit field and a zero 16-bit field.
std::string controlPingPayload()
{
    std::string payload;
    put16(&payload, kPingMagic);
    put32(&payload, 0);
    put16(&payload, 0);
    return payload;
}

// A TCP stream has no message boundaries, so each message carries a 2-byte type, a 2-byte payload
// length, then the payload.
std::string controlFrameTcp(uint16_t type, const std::string& payload)
{
    std::string framed;
    put16(&framed, type);
    put16(&framed, uint16_t(payload.size()));
    return framed + payload;
}

// ENet keeps packet boundaries, so only the type precedes the payload.
std::string controlFrameEnet(uint16_t type, const std::string& payload)
{
    std::string framed;
    put16(&framed, type);
    return framed + payload;
}

// Returns the IV length to use. The legacy form is 16 bytes with only the sequence's low byte set.
// The other form is 12 bytes: the full sequence little-endian in bytes 0-3, the direction at byte
// 10 and 'C' at byte 11. Encryption passes 'C' and decoding 'H', so in the 12-byte form one
// sequence gives a different nonce in each direction.
int controlNonce(ControlNonceForm form, uint32_t sequence, char direction, unsigned char iv[16])
{
    std::memset(iv, 0, 16);
    if (form == ControlNonceForm::Legacy16) {
        iv[0] = uint8_t(sequence);
        return 16;
    }
    iv[0] = uint8_t(sequence);
    iv[1] = uint8_t(sequence >> 8);
    iv[2] = uint8_t(sequence >> 16);
    iv[3] = uint8_t(sequence >> 24);
    iv[10] = uint8_t(direction);
    iv[11] = 'C';
    return 12;
}

// On success framed holds the magic, length field, sequence, tag, then the ciphertext of inner
// type, inner length and payload, so the frame is 4 + length field bytes. A 10-byte payload gives
// a length field of 18 plus the tag size. On failure framed is left as it was.
bool controlEncrypt(CipherContext* cipher, const unsigned char* key, ControlNonceForm form,
                    uint32_t sequence, uint16_t type, const std::string& payload,
                    std::string* framed)
{
    // The sequence (4 bytes), the tag and the inner header (4 bytes) plus the payload; the total
    // must fit the 16-bit field.
    const size_t lengthField = 4 + kAesGcmTagBytes + 4 + payload.size();
    if (payload.size() > 0xFFFF || lengthField > 0xFFFF) {
        StrmLog("Failed to encrypt control stream message\n");
        return false;
    }
    std::string plain;
    put16(&plain, type);
    put16(&plain, uint16_t(payload.size()));
    plain += payload;

    unsigned char iv[16];
    const int ivLength = controlNonce(form, sequence, 'C', iv);
    std::string cipherText(plain.size(), '\0');
    unsigned char tag[kAesGcmTagBytes];
    int outLength = 0;
    if (!cipherEncrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, key, iv, ivLength, bytesOf(plain),
                       int(plain.size()), reinterpret_cast<unsigned char*>(&cipherText[0]),
                       int(cipherText.size()), &outLength, tag, kAesGcmTagBytes)) {
        StrmLog("Failed to encrypt control stream message\n");
        return false;
    }
    framed->clear();
    put16(framed, kEncryptedMagic);
    put16(framed, uint16_t(lengthField));
    put32(framed, sequence);
    framed->append(reinterpret_cast<const char*>(tag), kAesGcmTagBytes);
    framed->append(cipherText, 0, size_t(outLength));
    return true;
}

void ControlReplayWindow::reset()
{
    m_Any = false;
    m_Highest = 0;
    std::memset(m_Seen, 0, sizeof(m_Seen));
}

// A sequence's slot is its value modulo kWindow, so numbers kWindow apart share a slot. accept
// clears slots as the highest moves, so a set bit refers to the newest number that slot can stand
// for.
bool ControlReplayWindow::test(uint32_t sequence) const
{
    const uint32_t bit = sequence % kWindow;
    return (m_Seen[bit / 64] >> (bit % 64)) & 1;
}

void ControlReplayWindow::set(uint32_t sequence, bool value)
{
    const uint32_t bit = sequence % kWindow;
    if (value) {
        m_Seen[bit / 64] |= uint64_t(1) << (bit % 64);
    } else {
        m_Seen[bit / 64] &= ~(uint64_t(1) << (bit % 64));
    }
}

// Accepts each sequence at most once within kWindow of the highest seen. For example, with highest
// 10, receiving 13 clears the slots of 11 and 12 and marks 13. A later 11 is then accepted once
// and a repeat refused, as is anything kWindow or more below the highest.
bool ControlReplayWindow::accept(uint32_t sequence)
{
    // The first accepted packet sets the starting point, whatever its number.
    if (!m_Any) {
        m_Any = true;
        m_Highest = sequence;
        set(sequence, true);
        return true;
    }
    if (sequence > m_Highest) {
        // Slots between the old and the new highest now stand for numbers not seen yet.
        const uint32_t step = sequence - m_Highest;
        // A jump of a whole window or more makes every slot stale, so all are cleared at once
        // instead of one by one.
        if (step >= kWindow) {
            std::memset(m_Seen, 0, sizeof(m_Seen));
        } else {
            for (uint32_t s = m_Highest + 1; s != sequence; s++) {
                set(s, false);
            }
        }
        m_Highest = sequence;
        set(sequence, true);
        return true;
    }
    if (m_Highest - sequence >= kWindow || test(sequence)) {
        return false; // already accepted, or too old to know
    }
    set(sequence, true);
    return true;
}

// Without a cipher, the packet is a plain 2-byte type followed by the payload. With one, the frame
// from controlEncrypt is checked for magic, header size, a length field within the packet and the
// minimum body, then decrypted with the 'H' nonce. Any rejection returns false and leaves message
// untouched.
bool controlDecodeHostPacket(CipherContext* cipher, const unsigned char* key, ControlNonceForm form,
                             ControlReplayWindow* replay, const unsigned char* data, int length,
                             ControlHostMessage* message)
{
    if (length < 2) {
        StrmLog("Discarding runt control packet: %d < %d\n", length, 2);
        return false;
    }
    if (cipher == nullptr) {
        message->type = get16(data);
        message->payload.assign(reinterpret_cast<const char*>(data) + 2, size_t(length - 2));
        return true;
    }
    const uint16_t magic = get16(data);
    if (magic != kEncryptedMagic) {
        StrmLog("Discarding unencrypted packet on encrypted control stream: %04x\n", magic);
        return false;
    }
    if (length < kEncryptedHeaderBytes) {
        StrmLog("Discarding runt encrypted control packet: %d < %d\n", length,
                kEncryptedHeaderBytes);
        return false;
    }
    const int lengthField = get16(data + 2);
    // Bytes past 4 + lengthField are ignored.
    if (length < 4 + lengthField) {
        StrmLog("Length exceeds packet boundary (needed %d, got %d)\n", 4 + lengthField, length);
        return false;
    }
    if (lengthField < kEncryptedMinLengthField) {
        StrmLog("Received runt packet (%d). Unable to decrypt.\n", lengthField);
        return false;
    }
    const uint32_t sequence = get32(data + 4);
    const unsigned char* tag = data + kEncryptedHeaderBytes;
    const unsigned char* cipherText = tag + kAesGcmTagBytes;
    // The length field minus the sequence and the tag leaves the ciphertext, at least 4 bytes
    // after the check above.
    const int cipherLength = lengthField - 4 - kAesGcmTagBytes;
    unsigned char iv[16];
    const int ivLength = controlNonce(form, sequence, 'H', iv);
    std::string plain(size_t(cipherLength), '\0');
    int plainLength = 0;
    if (!cipherDecrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, key, iv, ivLength, cipherText,
                       cipherLength, reinterpret_cast<unsigned char*>(&plain[0]), cipherLength,
                       &plainLength, tag, kAesGcmTagBytes) ||
        plainLength < 4) {
        StrmLog("Failed to decrypt control packet of size %d\n", length);
        return false;
    }
    // Only an authentic packet may claim a sequence number, or a forgery could block real ones.
    if (replay != nullptr && !replay->accept(sequence)) {
        StrmLog("Discarding replayed control packet (sequence %u)\n", sequence);
        return false;
    }
    message->type = get16(bytesOf(plain));
    // The inner length field is dropped: the decrypted size is authoritative.
    message->payload = plain.substr(4, size_t(plainLength - 4));
    return true;
}

// Only a 12-byte datagram whose command is a disconnect is examined. It is the peer's own if it
// came from the peer and its peer id and session match; otherwise it is foreign. Everything else
// passes on.
ControlDatagramVerdict controlClassifyDatagram(const unsigned char* data, size_t length,
                                               bool fromPeer, uint16_t peerId, uint8_t sessionId)
{
    if (length != kEnetDisconnectDatagramBytes) {
        return ControlDatagramVerdict::PassOn;
    }
    if ((data[4] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_DISCONNECT) {
        return ControlDatagramVerdict::PassOn;
    }
    // The ENet header fields are big-endian, unlike the control payloads.
    const uint16_t peerField = uint16_t((data[0] << 8) | data[1]);
    const int session =
        (peerField & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
    if (!fromPeer || (peerField & kEnetPeerIdMask) != peerId || session != sessionId) {
        return ControlDatagramVerdict::ForeignDisconnect;
    }
    return ControlDatagramVerdict::PeerDisconnect;
}

// Only the seven host-to-client kinds listed are matched, in that order. An unmatched type, or a
// payload shorter than its kind's layout, returns false.
bool controlParseHostEvent(const ControlMessageTable& table, bool extendedHost,
                           const ControlHostMessage& message, ControlHostEvent* event)
{
    int kind = -1;
    for (int k : {int(kCtlRumble), int(kCtlTermination), int(kCtlHdrMode), int(kCtlTriggerRumble),
                  int(kCtlMotionRequest), int(kCtlControllerLed), int(kCtlMouseModeSuggestion)}) {
        // The kCtlNoType check stops an empty slot from matching a message that happens to carry
        // that type value.
        if (table.types[k] != kCtlNoType && table.types[k] == message.type) {
            kind = k;
            break;
        }
    }
    if (kind < 0) {
        return false;
    }
    // Bytes each kind's layout needs at least.
    int needed = 0;
    switch (kind) {
    case kCtlRumble:
        needed = 10;
        break;
    case kCtlTermination:
        needed = 2;
        break;
    case kCtlHdrMode:
        needed = 1;
        break;
    case kCtlTriggerRumble:
        needed = 6;
        break;
    case kCtlMotionRequest:
        needed = 5;
        break;
    case kCtlControllerLed:
        needed = 5;
        break;
    case kCtlMouseModeSuggestion:
        needed = 4;
        break;
    default:
        break;
    }
    const int size = int(message.payload.size());
    if (size < needed) {
        StrmLog("Dropping short control message 0x%04x: %d bytes, layout needs %d\n", message.type,
                size, needed);
        return false;
    }
    const unsigned char* p = bytesOf(message.payload);
    *event = ControlHostEvent();
    event->kind = kind;
    switch (kind) {
    // The first four rumble bytes are skipped; the controller and two values follow.
    case kCtlRumble:
        event->controller = get16(p + 4);
        event->value1 = get16(p + 6);
        event->value2 = get16(p + 8);
        break;
    case kCtlTriggerRumble:
        event->controller = get16(p);
        event->value1 = get16(p + 2);
        event->value2 = get16(p + 4);
        break;
    case kCtlMotionRequest:
        event->controller = get16(p);
        event->value1 = get16(p + 2);
        event->bytes[0] = p[4];
        break;
    case kCtlControllerLed:
        event->controller = get16(p);
        std::memcpy(event->bytes, p + 2, 3);
        break;
    case kCtlMouseModeSuggestion:
        std::memcpy(event->bytes, p, 4);
        break;
    case kCtlHdrMode:
        event->hdrEnabled = p[0] != 0;
        if (extendedHost) {
            event->hasHdrMetadata = true;
            // Up to 13 16-bit values follow the flag byte, and only those that fit are read. A
            // 10-byte payload yields 4; 27 or more bytes yield all 13. The rest keep their reset
            // values.
            for (int i = 0; i < 13 && 1 + 2 * i + 2 <= size; i++) {
                event->hdrMetadata[i] = get16(p + 1 + 2 * i);
            }
        }
        break;
    case kCtlTermination:
        // The type plus a 16-bit reason makes a short notice; longer ones carry 32 bits.
        if (size + 2 < 6) {
            event->terminationReason = get16(p);
            StrmLog("Server notified termination reason: 0x%04x\n", event->terminationReason);
        } else {
            event->terminationWide = true;
            event->terminationReason =
                (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            StrmLog("Server notified termination reason: 0x%08x\n", event->terminationReason);
        }
        break;
    default:
        break;
    }
    return true;
}

// Reason 0x0100 in the short form and 0x80030023 in the wide form count as graceful, which becomes
// the early-termination error if no frame was seen yet. Two other wide codes map to their own
// errors, and any other reason is returned as the code itself.
int controlTerminationErrorCode(const ControlHostEvent& event, bool frameSeen)
{
    const int graceful =
        frameSeen ? STRM_ERR_GRACEFUL_TERMINATION : STRM_ERR_UNEXPECTED_EARLY_TERMINATION;
    if (!event.terminationWide) {
        return event.terminationReason == 0x0100 ? graceful : int(event.terminationReason);
    }
    switch (event.terminationReason) {
    case 0x80030023u:
        return graceful;
    case 0x800e9302u:
        return STRM_ERR_PROTECTED_CONTENT;
    case 0x800e9403u:
        return STRM_ERR_FRAME_CONVERSION;
    default:
        return int(event.terminationReason);
    }
}

// Seven little-endian 32-bit fields form the header and the pixel data follows. On success, data
// points into message.payload, so it is valid only while that string lives unchanged. A zero
// dataSize succeeds with null data.
bool controlParseCursorShape(const ControlHostMessage& message, ControlCursorShape* shape)
{
    const int payloadSize = int(message.payload.size());
    StrmLog("Received cursor shape packet: packetLength=%d, sizeof(*ctlHdr)=%d\n", payloadSize + 2,
            2);
    if (payloadSize < kCursorShapeHeaderBytes) {
        StrmLog("Cursor shape packet too small: payload_size=%d, expected at least 28 bytes\n",
                payloadSize);
        return false;
    }
    const unsigned char* p = bytesOf(message.payload);
    uint32_t* fields[] = {&shape->type,     &shape->width,    &shape->height,  &shape->pitch,
                          &shape->hotspotX, &shape->hotspotY, &shape->dataSize};
    for (int i = 0; i < 7; i++) {
        *fields[i] = get32(p + 4 * i);
    }
    const uint32_t available = uint32_t(payloadSize - kCursorShapeHeaderBytes);
    StrmLog("Parsed cursor shape header: type=%u, width=%u, height=%u, pitch=%u, hotspot=(%u,%u), "
            "data_size=%u\n",
            shape->type, shape->width, shape->height, shape->pitch, shape->hotspotX,
            shape->hotspotY, shape->dataSize);
    StrmLog("Cursor shape data validation: data_size=%u, payload_size=%d, available_data=%u, "
            "bb.position=%d, bb.length=%d\n",
            shape->dataSize, payloadSize, available, kCursorShapeHeaderBytes, payloadSize);
    if (shape->dataSize == 0) {
        StrmLog("Cursor shape data_size=0, calling callback with NULL data\n");
        shape->data = nullptr;
        return true;
    }
    if (shape->dataSize > available) {
        StrmLog("Invalid cursor shape data size: data_size=%u, available=%u, payload_size=%d "
                "(data_size must be > 0 and <= available_data)\n",
                shape->dataSize, available, payloadSize);
        return false;
    }
    // The pixels must fit the data the host sent and stay within what a cursor can be, so a
    // hostile header cannot make the caller read past the copy or allocate without bound.
    if (shape->dataSize > kCursorMaxDataBytes || shape->width > kCursorMaxWidth ||
        shape->height > kCursorMaxHeight ||
        uint64_t(shape->pitch) * shape->height > shape->dataSize) {
        StrmLog("Dropping cursor shape %ux%u (pitch %u, %u bytes): it does not fit its data or "
                "exceeds %ux%u, %u bytes\n",
                shape->width, shape->height, shape->pitch, shape->dataSize, kCursorMaxWidth,
                kCursorMaxHeight, kCursorMaxDataBytes);
        return false;
    }
    // Reached only when every limit holds and pitch times height, computed in 64 bits so it cannot
    // wrap, fits within dataSize.
    shape->data = p + kCursorShapeHeaderBytes;
    return true;
}

void ConnectionStatusTracker::reset()
{
    *this = ConnectionStatusTracker();
}

// Returns -1 when the status does not change, otherwise CONN_STATUS_OKAY or CONN_STATUS_POOR.
// Frames are judged per window of kWindowMs. Expected grows by the gap in frame numbers, and loss
// is 100 minus received as a percentage of expected: 34 received of 40 expected gives 100 - 85 =
// 15.
int ConnectionStatusTracker::frameSeen(uint32_t frameNumber, uint64_t nowMs)
{
    m_LastFrameMs = nowMs;
    if (!m_Started) {
        // The first frames of a stream come in bursts; the grace period keeps them out.
        m_Started = true;
        m_WindowStartMs = nowMs + kWindowMs;
        m_LastFrame = frameNumber;
        return -1;
    }
    if (m_Stalled) {
        // The frames missed during the stall were already reported; counting them as lost would
        // keep the status poor long after the picture is back.
        m_Stalled = false;
        m_WindowStartMs = nowMs;
        m_LastFrame = frameNumber;
        m_Expected = 0;
        m_Received = 0;
        return -1;
    }
    // During the grace period the counters are held at zero, so the first window starts clean.
    if (nowMs < m_WindowStartMs) {
        m_LastFrame = frameNumber;
        m_Expected = 0;
        m_Received = 0;
        return -1;
    }
    // Older or repeated frame numbers add nothing to expected.
    if (frameNumber > m_LastFrame) {
        m_Expected += frameNumber - m_LastFrame;
        m_LastFrame = frameNumber;
    }
    if (nowMs - m_WindowStartMs < kWindowMs) {
        return -1;
    }
    int report = -1;
    if (m_Expected > 0) {
        const int loss = 100 - int(uint64_t(m_Received) * 100 / m_Expected);
        // Hysteresis: poor is entered at more than 29% loss, or at 15% or more right after a
        // window above 14%, and is left only at 5% or less.
        if (m_Poor && loss <= 5) {
            m_Poor = false;
            report = CONN_STATUS_OKAY;
        } else if (!m_Poor && (loss > 29 || (loss >= 15 && m_PreviousLoss > 14))) {
            m_Poor = true;
            report = CONN_STATUS_POOR;
        }
        m_PreviousLoss = loss;
    }
    // A window closes only when a frame arrives after kWindowMs, and the next window starts at
    // that frame.
    m_WindowStartMs = nowMs;
    m_Expected = 0;
    m_Received = 0;
    return report;
}

// Polled between frames. After the grace period, kStallMs with no frame marks a stall and reports
// poor unless the status is already poor; frameSeen then clears the stall and starts a fresh
// window.
int ConnectionStatusTracker::tick(uint64_t nowMs)
{
    // Before the grace period ends the window start is still ahead.
    if (!m_Started || m_Stalled || nowMs < m_WindowStartMs || nowMs < m_LastFrameMs + kStallMs) {
        return -1;
    }
    m_Stalled = true;
    if (m_Poor) {
        return -1;
    }
    m_Poor = true;
    return CONN_STATUS_POOR;
}
