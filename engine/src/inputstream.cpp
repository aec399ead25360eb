/*
 * Queues input events (keyboard, mouse, scroll, pen, touch, text and controller) and sends them to
 * the streaming host from one "InputSend" thread. Each Strm* operation checks that streaming is
 * running and builds a packet in a Record: a big-endian size field, a little-endian magic, then
 * the payload. It offers the Record to s_Queue, and records of up to 72 bytes are recycled through
 * s_Pool. Pointer moves, pointer positions and controller motion keep their newest values in
 * s_Coalescing under s_InputLock, so at most one record of each waits in the queue and the sender
 * reads the values only when it sends. The sender merges runs of gamepad and pen states and allows
 * one packet per millisecond on each clock. It either hands packets to the control stream or
 * encrypts and frames them itself, using TCP for hosts below generation 5. The call order is
 * initializeInputStream, startInputStream, the operations, stopInputStream, then
 * destroyInputStream.
 */
#include "inputstream.h"

#include "cipher.h"
#include "connection.h"
#include "controlstream.h"
#include "log.h"
#include "platform.h"
#include "queue.h"
#include "rtsp.h"
#include "sockets.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Capacity of both s_Queue and s_Pool; a queue offer beyond it fails and the record is freed.
constexpr int kQueueLimit = 150;
// Pool records hold packets whose size field is at most this (plus the field itself).
constexpr int kPoolPacketBytes = 72;
// Largest size field a pooled record may carry: 72 - 4 = 68, so a packet of 4 + 68 bytes still
// fits in the inline data array.
constexpr int kMaxSizeFieldForPool = kPoolPacketBytes - 4;
// TCP port and connect timeout used only by hosts below generation 5 that have no transport hook.
constexpr unsigned short kInputTcpPort = 35043;
constexpr int kInputTcpTimeoutSec = 10;
// Also used as a mask (16 - 1 = 15) in sendGamepad, so it has to stay a power of two.
constexpr int kMaxGamepads = 16;
// Motion types 1 and 2 from the API are stored at indices 0 and 1 of each controller's motion
// slots.
constexpr int kMotionTypes = 2;
// Poll interval while sendText waits for reliable control-stream data to drain, and the pause
// taken after that before text is sent.
constexpr int kTextDrainPollMs = 10;
constexpr int kTextSettleMs = 50;
// Units of high-resolution scroll per wheel click; click counts are multiplied by this, and
// batching hosts receive only whole multiples of it.
constexpr int kScrollDetent = 120;
// Flag passed to sendInputPacketOnControlStream for reliable packets; unreliable packets pass 0.
constexpr uint32_t kEnetReliable = 1;

// Channels of the control stream.
constexpr uint8_t kChannelGeneral = 0;
// Per-controller channels are the base plus the controller number: gamepad, arrival, touch and
// battery packets use 0x10..0x1F, and motion packets use 0x20..0x2F.
constexpr uint8_t kChannelKeyboard = 2;
constexpr uint8_t kChannelMouse = 3;
constexpr uint8_t kChannelPen = 4;
constexpr uint8_t kChannelTouch = 5;
constexpr uint8_t kChannelText = 6;
constexpr uint8_t kChannelGamepadBase = 0x10;
constexpr uint8_t kChannelMotionBase = 0x20;

// Magics.
constexpr uint32_t kMagicMousePosition = 5;
// Generation-dependent pairs: the "Old" value is chosen when AppVersion.major is below 5.
constexpr uint32_t kMagicRelativeMotionOld = 6;
constexpr uint32_t kMagicRelativeMotion = 7;
constexpr uint32_t kMagicScrollOld = 9;
constexpr uint32_t kMagicScroll = 10;
// The gamepad magic is chosen by AppVersion.major: 3 uses Gen3, 4 uses Gen4, and any later
// generation uses kMagicGamepad.
constexpr uint32_t kMagicGamepadGen3 = 0x0A;
constexpr uint32_t kMagicGamepadGen4 = 0x0D;
constexpr uint32_t kMagicGamepad = 0x0C;
constexpr uint32_t kMagicStart = 0x0D;
constexpr uint32_t kMagicText = 0x17;
// The 0x55xxxxxx magics are sent only to extended hosts or to hosts with the matching feature
// flag, as each operation checks.
constexpr uint32_t kMagicHScroll = 0x55000001;
constexpr uint32_t kMagicTouch = 0x55000002;
constexpr uint32_t kMagicPen = 0x55000003;
constexpr uint32_t kMagicArrival = 0x55000004;
constexpr uint32_t kMagicControllerTouch = 0x55000005;
constexpr uint32_t kMagicMotion = 0x55000006;
constexpr uint32_t kMagicBattery = 0x55000007;

// Bits of the keyboard packet's modifier byte, adjusted per key code for non-extended hosts.
constexpr uint8_t kModifierShift = 0x01;
constexpr uint8_t kModifierCtrl = 0x02;
constexpr uint8_t kModifierAlt = 0x04;
constexpr uint8_t kModifierMeta = 0x08;

// Selects the senderThread routine for a record; kinds other than Plain either read coalesced
// state at send time or merge with queued successors.
enum class Kind
{
    Plain, // sent as queued
    MouseMove,
    MousePosition,
    Gamepad,
    Pen,
    Motion,
    Text,
};

// One queued packet. For packets larger than the pool size it is allocated with a larger tail, so
// data can extend past kPoolPacketBytes.
struct Record
{
    // Link used by the bounded queues; a record is in at most one of s_Queue and s_Pool at a time.
    BoundedQueueEntry entry;
    Kind kind;
    uint8_t channel;
    bool reliable;
    // controller * kMotionTypes + (motionType - 1); sendMotion splits it back into the coalescing
    // indices.
    int motionSlot; // Kind::Motion
    // kPoolPacketBytes for pooled or pool-sized records, or the exact packet size for larger ones;
    // freeRecord pools only the former.
    int capacity;   // bytes of `data`
    int length;     // bytes of the packet, size field included
    unsigned char data[kPoolPacketBytes];
};

// Newest state shared between the operations and the sender, guarded by s_InputLock. Each "queued"
// flag is true while a record that will read that state waits in s_Queue.
struct Coalescing
{
    // Relative motion summed since the last send, as 32-bit values so that many 16-bit deltas can
    // accumulate; the sender sends it in 16-bit chunks.
    int32_t deltaX = 0;
    int32_t deltaY = 0;
    bool motionQueued = false;
    int16_t positionX = 0, positionY = 0, referenceWidth = 0, referenceHeight = 0;
    bool positionQueued = false;
    struct
    {
        float x, y, z;
        bool queued;
    } motion[kMaxGamepads][kMotionTypes] = {};
    // Pen button byte of the previous pen call, used to decide whether a hover or move event must
    // be reliable.
    uint8_t lastPenButtons = 0;
    // Leftover scroll below one detent for hosts that take whole detents; it keeps the sign of the
    // current direction.
    int scrollAccumulator = 0;
};

BoundedQueue s_Queue;
// Free list of pool-sized records, filled by freeRecord and drained by newRecord.
BoundedQueue s_Pool;
std::mutex s_InputLock; // guards s_Coalescing
Coalescing s_Coalescing;
std::atomic<bool> s_Running{false};
PLT_THREAD s_SenderThread;
// Set only after the thread was created, so stopInputStream joins only a thread that exists.
bool s_SenderStarted;
// TCP connection to the host, used only by generation-below-5 hosts that have no transport hook.
SOCKET s_TcpSocket = INVALID_SOCKET;

// "InputSend" only.
CipherContext* s_Cipher;
// Nonce or IV state that carries across packets when the host's control stream does not encrypt
// input itself.
unsigned char s_CurrentIv[16];
// False until the first CBC packet, which passes CIPHER_OPTION_RESET to start the chain from
// s_CurrentIv.
bool s_CbcStarted;
bool s_NonceReuseWarned;
// Millisecond of each clock's last send, read and written by rateLimit; gamepads use one clock per
// controller.
uint64_t s_LastGamepadMs[kMaxGamepads];
uint64_t s_LastPointerMs;
uint64_t s_LastPenMs;

// Host modes, fixed at initialisation.
bool s_ControlStreamEncrypted;
// True for non-extended hosts of version 7.1.409 or later; scroll is then batched into whole
// detents.
bool s_BatchScroll;

// When set, replaces the socket or control-stream send for both encrypted and unencrypted packets.
InputTransportHook s_TransportHook;

// ---------------------------------------------------------------------------------------------
// Packet building.

void putLe16(unsigned char* p, uint16_t v)
{
    // Byte-order writers for packet fields: the size field uses big-endian and most payload fields
    // use little-endian, except the mouse fields written with putBe16.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void putBe16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void putBe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (24 - 8 * i));
    }
}
void putFloat(unsigned char* p, float f)
{
    // Copies the IEEE bit pattern through memcpy and writes it little-endian.
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    putLe32(p, bits);
}

bool generationBelow5()
{
    // Hosts below generation 5 use the old magics, the TCP socket and no control-stream flush.
    return AppVersion.major < 5;
}

Record* newRecord(int packetBytes)
{
    Record* record = nullptr;
    // Pool-sized requests reuse a pooled record when one is free; otherwise a full Record is
    // allocated, which is still pool-sized so it can join the pool later.
    if (packetBytes <= kPoolPacketBytes) {
        void* data = nullptr;
        if (boundedQueuePoll(&s_Pool, &data) == BOUNDED_QUEUE_SUCCESS) {
            record = static_cast<Record*>(data);
        } else {
            record = static_cast<Record*>(std::malloc(sizeof(Record)));
            if (record != nullptr) {
                record->capacity = kPoolPacketBytes;
            }
        }
    } else {
        // A larger packet gets a Record whose data array is sized exactly; for example, 108 bytes
        // gives sizeof(Record) - 72 + 108, and freeRecord later frees it instead of pooling it.
        record = static_cast<Record*>(
            std::malloc(sizeof(Record) - kPoolPacketBytes + size_t(packetBytes)));
        if (record != nullptr) {
            record->capacity = packetBytes;
        }
    }
    if (record != nullptr) {
        record->kind = Kind::Plain;
        record->reliable = true;
        record->channel = kChannelGeneral;
        record->motionSlot = 0;
        record->length = packetBytes;
        // Only packetBytes are zeroed, so every field a builder leaves unset goes out as zero.
        std::memset(record->data, 0, size_t(packetBytes));
    }
    return record;
}

// A packet of `sizeField` bytes after the size field, starting with `magic`.
Record* newPacket(int sizeField, uint32_t magic, uint8_t channel, bool reliable, Kind kind)
{
    // Layout: bytes 0..3 hold the big-endian size field (the bytes after it), bytes 4..7 hold the
    // magic, and the payload starts at 8; for example, a size field of 10 gives a 14-byte packet.
    Record* record = newRecord(4 + sizeField);
    if (record != nullptr) {
        putBe32(record->data, uint32_t(sizeField));
        putLe32(record->data + 4, magic);
        record->channel = channel;
        record->reliable = reliable;
        record->kind = kind;
    }
    return record;
}

void freeRecord(Record* record)
{
    if (record == nullptr) {
        return;
    }
    // Pooled only when the record has the inline capacity and the pool accepts it; once the pool
    // is full or shut down, the record is freed.
    if (record->capacity == kPoolPacketBytes && record->length - 4 <= kMaxSizeFieldForPool &&
        boundedQueueOffer(&s_Pool, record, &record->entry) == BOUNDED_QUEUE_SUCCESS) {
        return;
    }
    std::free(record);
}

int queueRecord(Record* record)
{
    // The queue links the record through its own entry, so no allocation happens here; on failure
    // the record is released and the error is returned.
    const int result = boundedQueueOffer(&s_Queue, record, &record->entry);
    if (result != BOUNDED_QUEUE_SUCCESS) {
        StrmLog("Input queue reached maximum size limit\n");
        freeRecord(record);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Sending.

// Encrypts for hosts whose control stream does not; the output is what follows the length.
bool encrypt(const unsigned char* plain, int length, unsigned char* out, int capacity,
             int* outLength)
{
    // Generation 7 hosts get AES-GCM with a 16-byte tag before the ciphertext; every other
    // generation gets padded AES-CBC.
    const unsigned char* key = reinterpret_cast<const unsigned char*>(StreamConfig.aesKey);
    if (AppVersion.major == 7) {
        // Tag first, then the ciphertext, whose last block seeds the next packet's nonce.
        if (capacity < kAesGcmTagBytes + length) {
            return false;
        }
        int cipherLength = 0;
        if (!cipherEncrypt(s_Cipher, CIPHER_ALGORITHM_AES_GCM, 0, key, s_CurrentIv,
                           sizeof(s_CurrentIv), plain, length, out + kAesGcmTagBytes,
                           capacity - kAesGcmTagBytes, &cipherLength, out, kAesGcmTagBytes)) {
            return false;
        }
        *outLength = kAesGcmTagBytes + cipherLength;
        // Output of 32 bytes or more means at least one full 16-byte ciphertext block follows the
        // tag, and its last block becomes the next IV.
        if (*outLength >= 32) {
            std::memcpy(s_CurrentIv, out + *outLength - sizeof(s_CurrentIv), sizeof(s_CurrentIv));
        } else if (!s_NonceReuseWarned) {
            // These hosts derive the next nonce the same way, so it has to stay; say so once.
            StrmLog("Input: a short packet keeps the previous encryption nonce for the next "
                    "one; this host's protocol requires it\n");
            s_NonceReuseWarned = true;
        }
        return true;
    }
    // Only the first CBC packet after initialisation resets the chain; every later packet
    // continues from the cipher context's state.
    const int options = (s_CbcStarted ? 0 : CIPHER_OPTION_RESET) | CIPHER_OPTION_PAD;
    s_CbcStarted = true;
    return cipherEncrypt(s_Cipher, CIPHER_ALGORITHM_AES_CBC, options, key, s_CurrentIv,
                         sizeof(s_CurrentIv), plain, length, out, capacity, outLength, nullptr, 0);
}

// False when the connection must end (already reported).
bool sendPacket(const unsigned char* packet, int length, uint8_t channel, bool reliable,
                bool moreData)
{
    // moreData is set by callers when further packets follow, either the rest of a split packet or
    // a non-empty queue.
    const uint32_t flags = reliable ? kEnetReliable : 0;
    // Hosts that encrypt the control stream get the plain packet; any nonzero error ends the
    // connection through StrmConnectionTerminated, and the caller gets false.
    if (s_ControlStreamEncrypted) {
        const int error =
            s_TransportHook != nullptr
                ? s_TransportHook(packet, length, channel, reliable, moreData)
                : sendInputPacketOnControlStream(packet, length, channel, flags, moreData);
        if (error != 0) {
            StrmLog("Input: sendInputPacketOnControlStream() failed: %d\n", error);
            StrmConnectionTerminated(error);
            return false;
        }
        return true;
    }
    // Length prefix, then tag and ciphertext, or the padded CBC ciphertext.
    const int capacity = 4 + kAesGcmTagBytes + length + kAesBlockBytes;
    auto* wire = static_cast<unsigned char*>(std::malloc(size_t(capacity)));
    int encrypted = 0;
    if (wire == nullptr || !encrypt(packet, length, wire + 4, capacity - 4, &encrypted)) {
        std::free(wire);
        StrmLog("Input: Encryption failed: %d\n", -1);
        StrmConnectionTerminated(-1);
        return false;
    }
    // The prefix counts only the encrypted bytes, not itself.
    putBe32(wire, uint32_t(encrypted));
    int error = 0;
    if (s_TransportHook != nullptr) {
        error = s_TransportHook(wire, 4 + encrypted, channel, reliable, moreData);
    } else if (generationBelow5()) {
        // A TCP send failure reports the socket error, or -1 when the platform gives none.
        if (sendAllTcp(s_TcpSocket, reinterpret_cast<const char*>(wire), 4 + encrypted) < 0) {
            const int platformError = NetLastSocketError();
            StrmLog("Input: send() failed: %d\n", platformError);
            std::free(wire);
            StrmConnectionTerminated(platformError != 0 ? platformError : -1);
            return false;
        }
    } else {
        error = sendInputPacketOnControlStream(wire, 4 + encrypted, channel, flags, moreData);
    }
    std::free(wire);
    if (error != 0) {
        StrmLog("Input: sendInputPacketOnControlStream() failed: %d\n", error);
        StrmConnectionTerminated(error);
        return false;
    }
    return true;
}

bool sendRecord(const Record* record, bool moreData)
{
    // Sends the whole packet, size field included, as built in data.
    return sendPacket(record->data, record->length, record->channel, record->reliable, moreData);
}

bool morePending()
{
    return boundedQueueCount(&s_Queue) > 0;
}

// At most one packet per clock per millisecond: wait for the next millisecond when needed.
void rateLimit(uint64_t* lastMs)
{
    // For example, if the last send was at 1000 ms and now is 1000 ms, this waits until the clock
    // reads 1001 before continuing. An interrupt ends the wait early.
    const uint64_t now = PltGetMillis();
    if (*lastMs == now) {
        if (!generationBelow5()) {
            // Pending control-stream data is flushed before the wait, so the batch is not held
            // back during the sleep.
            flushControlStream();
        }
        while (PltGetMillis() == now && !PltIsThreadInterrupted(&s_SenderThread)) {
            PltSleepMs(1);
        }
    }
    *lastMs = PltGetMillis();
}

int16_t takeChunk(int32_t* accumulator)
{
    // Clamps to the int16 range and leaves the rest in the accumulator; for example, 40000 sends
    // 32767 and keeps 7233 for the next loop pass.
    int32_t chunk = *accumulator;
    if (chunk < -32768) {
        chunk = -32768;
    } else if (chunk > 32767) {
        chunk = 32767;
    }
    *accumulator -= chunk;
    return int16_t(chunk);
}

bool sendMouseMove(Record* record)
{
    // Rate-limited once per record; the chunks of one large delta then go out back to back.
    rateLimit(&s_LastPointerMs);
    for (;;) {
        int16_t x, y;
        bool remainder;
        {
            std::lock_guard<std::mutex> guard(s_InputLock);
            // Deltas are read and cleared under the lock while callers keep adding to them. Once
            // the accumulators reach zero, motionQueued is cleared so the next move queues a new
            // record.
            if (s_Coalescing.deltaX == 0 && s_Coalescing.deltaY == 0) {
                s_Coalescing.motionQueued = false;
                return true;
            }
            x = takeChunk(&s_Coalescing.deltaX);
            y = takeChunk(&s_Coalescing.deltaY);
            remainder = s_Coalescing.deltaX != 0 || s_Coalescing.deltaY != 0;
        }
        // The same record is rewritten and sent once for each chunk; moreData stays true while a
        // remainder is left.
        putBe16(record->data + 8, uint16_t(x));
        putBe16(record->data + 10, uint16_t(y));
        if (!sendRecord(record, remainder || morePending())) {
            return false;
        }
    }
}

bool sendMousePosition(Record* record)
{
    rateLimit(&s_LastPointerMs);
    {
        std::lock_guard<std::mutex> guard(s_InputLock);
        putBe16(record->data + 8, uint16_t(s_Coalescing.positionX));
        putBe16(record->data + 10, uint16_t(s_Coalescing.positionY));
        // The reference size goes out minus one; for example, a width of 1920 is sent as 1919.
        putBe16(record->data + 14, uint16_t(s_Coalescing.referenceWidth - 1));
        putBe16(record->data + 16, uint16_t(s_Coalescing.referenceHeight - 1));
        // Cleared together with the read, so a position that arrives after this point queues a new
        // record instead of being lost.
        s_Coalescing.positionQueued = false;
    }
    return sendRecord(record, morePending());
}

// Gamepad state (generation 4 and later): controller number, mask and buttons of a packet.
bool sameGamepadKey(const Record* a, const Record* b)
{
    // Controller number and mask at 10..13, buttons low at 16..17, buttons high at 30..31.
    return std::memcmp(a->data + 10, b->data + 10, 4) == 0 &&
           std::memcmp(a->data + 16, b->data + 16, 2) == 0 &&
           std::memcmp(a->data + 30, b->data + 30, 2) == 0;
}

bool sendGamepad(Record* record)
{
    // The clock index is masked to 0..15 so that the channel arithmetic cannot index out of range.
    const int controller = record->channel - kChannelGamepadBase;
    rateLimit(&s_LastGamepadMs[controller & (kMaxGamepads - 1)]);
    // Later states of the same buttons only move triggers and sticks: the newest wins.
    void* next = nullptr;
    // Merges only the gamepad records directly at the head of the queue; the first record of
    // another kind or another key stops the merge, which keeps the order of everything else.
    while (boundedQueuePeek(&s_Queue, &next) == BOUNDED_QUEUE_SUCCESS) {
        auto* candidate = static_cast<Record*>(next);
        if (candidate->kind != Kind::Gamepad || !sameGamepadKey(record, candidate)) {
            break;
        }
        boundedQueuePoll(&s_Queue, &next);
        std::memcpy(record->data + 18, candidate->data + 18, 10); // triggers and sticks
        freeRecord(candidate);
    }
    return sendRecord(record, morePending());
}

bool sendPen(Record* record)
{
    // Pen event types 0 and 3 are merged and rate-limited; every other type goes out at once and
    // unchanged.
    const uint8_t eventType = record->data[8];
    if (eventType == 0 || eventType == 3) {
        rateLimit(&s_LastPenMs);
        void* next = nullptr;
        while (boundedQueuePeek(&s_Queue, &next) == BOUNDED_QUEUE_SUCCESS) {
            auto* candidate = static_cast<Record*>(next);
            // A successor is merged only when it has the same event type and the same button byte
            // (offset 10); it replaces the whole packet, including its reliability.
            if (candidate->kind != Kind::Pen || candidate->data[8] != eventType ||
                candidate->data[10] != record->data[10]) {
                break;
            }
            boundedQueuePoll(&s_Queue, &next);
            std::memcpy(record->data, candidate->data, size_t(candidate->length));
            record->reliable = candidate->reliable;
            freeRecord(candidate);
        }
    }
    return sendRecord(record, morePending());
}

bool sendMotion(Record* record)
{
    // For example, slot 7 gives controller 3 and type index 1 (API motion type 2).
    const int controller = record->motionSlot / kMotionTypes;
    const int type = record->motionSlot % kMotionTypes;
    float x, y, z;
    {
        std::lock_guard<std::mutex> guard(s_InputLock);
        auto& slot = s_Coalescing.motion[controller][type];
        x = slot.x;
        y = slot.y;
        z = slot.z;
        // Cleared with the read, so motion arriving after this point queues a fresh record.
        slot.queued = false;
    }
    putFloat(record->data + 12, x);
    putFloat(record->data + 16, y);
    putFloat(record->data + 20, z);
    // A gyroscope at rest is sent reliably so the host does not keep the last motion.
    record->reliable = type == 1 && x == 0 && y == 0 && z == 0;
    return sendRecord(record, morePending());
}

int utf8Length(uint8_t lead)
{
    // Length of a UTF-8 sequence from its lead byte; continuation bytes (10xxxxxx) and bytes of
    // 0xF8 or above return 0. For example, 0xE2 gives 3.
    if ((lead & 0x80) == 0) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

bool sendText(const Record* record)
{
    // On generation 5 and later, waits until the control stream has no reliable data in transit
    // before typing; an interrupt abandons the text without ending the connection.
    if (!generationBelow5()) {
        flushControlStream();
        while (controlStreamHasReliableDataInTransit()) {
            if (PltIsThreadInterrupted(&s_SenderThread)) {
                return true;
            }
            PltSleepMs(kTextDrainPollMs);
        }
    }
    // A further fixed pause applies to every generation before the first character.
    PltSleepMs(kTextSettleMs);
    const unsigned char* text = record->data + 8;
    // Text starts after the magic, so its length is the packet length minus 8.
    const int length = record->length - 8;
    int at = 0;
    while (at < length) {
        const int bytes = utf8Length(text[at]);
        // An invalid lead byte drops the rest of the text, but the connection stays up (true).
        if (bytes == 0) {
            StrmLog("Invalid unicode code point starting byte: %02x\n", text[at]);
            return true;
        }
        if (at + bytes > length) {
            // The text ends in the middle of a character: nothing to send for it.
            StrmLog("Input: text ends inside a character; the rest is dropped\n");
            return true;
        }
        unsigned char packet[8 + 4];
        // Each code point goes out as its own reliable packet: size field 4 + bytes, the text
        // magic, then 1 to 4 UTF-8 bytes.
        putBe32(packet, uint32_t(4 + bytes));
        putLe32(packet + 4, kMagicText);
        std::memcpy(packet + 8, text + at, size_t(bytes));
        at += bytes;
        if (!sendPacket(packet, 8 + bytes, record->channel, true, at < length || morePending())) {
            return false;
        }
    }
    return true;
}

void senderThread(void*)
{
    // Handles one record per pass. Kinds that merge take further records off the queue themselves,
    // and each record is freed here after its send.
    while (!PltIsThreadInterrupted(&s_SenderThread)) {
        void* data = nullptr;
        // A non-success result from the wait also ends the thread.
        if (boundedQueueWait(&s_Queue, &data) != BOUNDED_QUEUE_SUCCESS) {
            break;
        }
        auto* record = static_cast<Record*>(data);
        bool ok = true;
        switch (record->kind) {
        case Kind::MouseMove:
            ok = sendMouseMove(record);
            break;
        case Kind::MousePosition:
            ok = sendMousePosition(record);
            break;
        case Kind::Gamepad:
            ok = sendGamepad(record);
            break;
        case Kind::Pen:
            ok = sendPen(record);
            break;
        case Kind::Motion:
            ok = sendMotion(record);
            break;
        case Kind::Text:
            ok = sendText(record);
            break;
        case Kind::Plain:
            ok = sendRecord(record, morePending());
            break;
        }
        freeRecord(record);
        // A failed send has already terminated the connection, so the thread stops without sending
        // any more.
        if (!ok) {
            break;
        }
    }
}

void freeQueue(BoundedQueue* queue)
{
    // Destroying the queue returns the records still linked in it, and each one is freed.
    BoundedQueueEntry* entry = boundedQueueDestroy(queue);
    while (entry != nullptr) {
        BoundedQueueEntry* next = entry->next;
        std::free(entry->data);
        entry = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Operations' helpers.

// -2 before the sender runs; else 0 and a record.
int begin(int sizeField, uint32_t magic, uint8_t channel, bool reliable, Kind kind, Record** record)
{
    // Fails with STRM_ERR_NOT_STREAMING before startInputStream has finished or after
    // stopInputStream, and with -1 when no record can be allocated.
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    *record = newPacket(sizeField, magic, channel, reliable, kind);
    return *record != nullptr ? 0 : -1;
}

int queueScroll(int16_t amount)
{
    Record* record;
    // The size field of 10 covers the magic plus two 16-bit fields; the amount is written into
    // both, big-endian.
    const int error = begin(10, generationBelow5() ? kMagicScrollOld : kMagicScroll, kChannelMouse,
                            true, Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    putBe16(record->data + 8, uint16_t(amount));
    putBe16(record->data + 10, uint16_t(amount));
    return queueRecord(record);
}

int queueGamepadState(int controller, uint16_t mask, uint32_t buttons, uint8_t leftTrigger,
                      uint8_t rightTrigger, int16_t lx, int16_t ly, int16_t rx, int16_t ry)
{
    Record* record;
    const uint8_t channel = uint8_t(kChannelGamepadBase + controller);
    // Generation 3 uses its own 24-byte layout and the Plain kind, so its states are never merged;
    // later generations use the 30-byte layout that sameGamepadKey reads.
    if (AppVersion.major == 3) {
        const int error = begin(24, kMagicGamepadGen3, channel, true, Kind::Plain, &record);
        if (error != 0) {
            return error;
        }
        unsigned char* p = record->data + 8;
        putLe16(p, 0x1400);
        putLe16(p + 2, uint16_t(buttons));
        p[4] = leftTrigger;
        p[5] = rightTrigger;
        putLe16(p + 6, uint16_t(lx));
        putLe16(p + 8, uint16_t(ly));
        putLe16(p + 10, uint16_t(rx));
        putLe16(p + 12, uint16_t(ry));
        putLe32(p + 14, 0x9C);
        putLe16(p + 18, 0x55);
        return queueRecord(record);
    }
    // The payload offsets here match sameGamepadKey: the controller number is at data+10, the
    // buttons at data+16, the triggers and sticks at data+18..27, and the high buttons at data+30.
    const int error = begin(30, AppVersion.major == 4 ? kMagicGamepadGen4 : kMagicGamepad, channel,
                            true, Kind::Gamepad, &record);
    if (error != 0) {
        return error;
    }
    unsigned char* p = record->data + 8;
    putLe16(p, 0x1A);
    putLe16(p + 2, uint16_t(controller));
    putLe16(p + 4, mask);
    putLe16(p + 6, 0x14);
    putLe16(p + 8, uint16_t(buttons));
    p[10] = leftTrigger;
    p[11] = rightTrigger;
    putLe16(p + 12, uint16_t(lx));
    putLe16(p + 14, uint16_t(ly));
    putLe16(p + 16, uint16_t(rx));
    putLe16(p + 18, uint16_t(ry));
    putLe16(p + 20, 0x9C);
    // The upper 16 button bits go only to extended hosts; every other host gets zero.
    putLe16(p + 22, IsExtendedHost() ? uint16_t(buttons >> 16) : 0);
    putLe16(p + 24, 0x55);
    return queueRecord(record);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Stages.

int initializeInputStream()
{
    // Both queues share the same limit; the pool starts empty and fills as records are freed.
    boundedQueueInit(&s_Queue, kQueueLimit);
    boundedQueueInit(&s_Pool, kQueueLimit);
    std::memcpy(s_CurrentIv, StreamConfig.aesIv, sizeof(s_CurrentIv));
    // Any cipher context from a previous session is replaced, and CBC and nonce state restart from
    // the configured IV.
    cipherDestroy(s_Cipher);
    s_Cipher = cipherCreate();
    s_CbcStarted = false;
    s_NonceReuseWarned = false;
    // Host modes are read once here and stay fixed for the whole session.
    s_ControlStreamEncrypted = IsHostVersionAtLeast7_1_431();
    s_BatchScroll = !IsExtendedHost() && IsHostVersionAtLeast(7, 1, 409);
    {
        std::lock_guard<std::mutex> guard(s_InputLock);
        // Resets all coalesced state, including the queued flags, so the first events of a session
        // always queue records.
        s_Coalescing = Coalescing();
    }
    std::memset(s_LastGamepadMs, 0, sizeof(s_LastGamepadMs));
    s_LastPointerMs = 0;
    s_LastPenMs = 0;
    return 0;
}

void destroyInputStream()
{
    // Call after stopInputStream: it frees records still waiting in either queue.
    cipherDestroy(s_Cipher);
    s_Cipher = nullptr;
    freeQueue(&s_Queue);
    freeQueue(&s_Pool);
}

int startInputStream()
{
    // Only hosts below generation 5 without a hook need the TCP connection; Nagle's algorithm is
    // disabled on it with enableNoDelay.
    if (generationBelow5() && s_TransportHook == nullptr) {
        s_TcpSocket =
            connectTcpSocket(&RemoteAddr, RemoteAddrLen, kInputTcpPort, kInputTcpTimeoutSec);
        if (s_TcpSocket == INVALID_SOCKET) {
            const int error = NetLastSocketError();
            return error != 0 ? error : -1;
        }
        enableNoDelay(s_TcpSocket);
    }
    const int error = PltCreateThread("InputSend", senderThread, nullptr, &s_SenderThread);
    if (error != 0) {
        // If the thread cannot be created, the socket opened above is closed so that a failed
        // start leaves nothing open.
        if (s_TcpSocket != INVALID_SOCKET) {
            NetCloseSocket(s_TcpSocket);
            s_TcpSocket = INVALID_SOCKET;
        }
        return error;
    }
    s_SenderStarted = true;
    // Operations are accepted only from this point, after the thread exists.
    s_Running = true;
    if (IsHostVersionAtLeast(7, 1, 0)) {
        // Hosts of version 7.1.0 or later get this start packet. Allocation or queue failure here
        // is not reported to the caller.
        Record* record = newPacket(6, kMagicStart, kChannelGeneral, true, Kind::Plain);
        if (record != nullptr) {
            putLe16(record->data + 8, 1);
            queueRecord(record);
        }
    }
    return 0;
}

void stopInputStream()
{
    // New operations are refused first. The pool then stops taking records, and the queue is
    // drained before the sender is interrupted and joined.
    s_Running = false;
    boundedQueueShutdown(&s_Pool);
    boundedQueueDrain(&s_Queue);
    PltInterruptThread(&s_SenderThread);
    if (s_SenderStarted) {
        PltJoinThread(&s_SenderThread);
        s_SenderStarted = false;
    }
    // The socket closes only after the sender has been joined, so the thread never writes to a
    // closed socket.
    if (s_TcpSocket != INVALID_SOCKET) {
        shutdownTcpSocket(s_TcpSocket);
        NetCloseSocket(s_TcpSocket);
        s_TcpSocket = INVALID_SOCKET;
    }
}

void inputSetTransportForTesting(InputTransportHook hook)
{
    s_TransportHook = hook;
}

// ---------------------------------------------------------------------------------------------
// Operations.

int StrmSendMouseMoveEvent(short deltaX, short deltaY)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    // A zero move returns success without touching the lock or the queue.
    if (deltaX == 0 && deltaY == 0) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(s_InputLock);
    s_Coalescing.deltaX += deltaX;
    s_Coalescing.deltaY += deltaY;
    // While a move record is queued, the new delta only adds to the totals, which that record
    // sends; for example, +3 and then +4 go out as one +7.
    if (s_Coalescing.motionQueued) {
        return 0;
    }
    Record* record =
        newPacket(8, generationBelow5() ? kMagicRelativeMotionOld : kMagicRelativeMotion,
                  kChannelMouse, true, Kind::MouseMove);
    if (record == nullptr) {
        return -1;
    }
    s_Coalescing.motionQueued = true;
    const int result = queueRecord(record);
    // If the queue rejects the record, the flag is cleared so a later move can queue again; the
    // deltas added here stay in the accumulators.
    if (result != 0) {
        s_Coalescing.motionQueued = false;
    }
    return result;
}

int StrmSendMousePositionEvent(short x, short y, short referenceWidth, short referenceHeight)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    // A zero or negative reference size would produce a negative value once sendMousePosition
    // subtracts one, so it is rejected here.
    if (referenceWidth <= 0 || referenceHeight <= 0) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    std::unique_lock<std::mutex> lock(s_InputLock);
    s_Coalescing.positionX = x;
    s_Coalescing.positionY = y;
    s_Coalescing.referenceWidth = referenceWidth;
    s_Coalescing.referenceHeight = referenceHeight;
    // Only the newest position is kept; the queued record reads it when it is sent.
    if (s_Coalescing.positionQueued) {
        return 0;
    }
    Record* record = newPacket(14, kMagicMousePosition, kChannelMouse, true, Kind::MousePosition);
    if (record == nullptr) {
        return -1;
    }
    s_Coalescing.positionQueued = true;
    const int result = queueRecord(record);
    if (result != 0) {
        s_Coalescing.positionQueued = false;
    }
    return result;
}

int StrmSendMouseButtonEvent(char action, int button)
{
    // Invalid arguments still report NOT_STREAMING when streaming is stopped, which matches what
    // begin would return.
    if (action != 7 && action != 8) {
        return s_Running ? STRM_ERR_INVALID_ARGUMENT : STRM_ERR_NOT_STREAMING;
    }
    if (button < 1 || button > 5) {
        return s_Running ? STRM_ERR_INVALID_ARGUMENT : STRM_ERR_NOT_STREAMING;
    }
    Record* record;
    // Generation 5 and later hosts use the action plus one as the magic; for example, action 7 is
    // sent with magic 8.
    const uint32_t magic = uint32_t(action) + (generationBelow5() ? 0 : 1);
    const int error = begin(5, magic, kChannelMouse, true, Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    record->data[8] = uint8_t(button);
    return queueRecord(record);
}

int StrmSendKeyboardEvent(short keyCode, char keyAction, char modifiers)
{
    if (keyAction != 3 && keyAction != 4) {
        return s_Running ? STRM_ERR_INVALID_ARGUMENT : STRM_ERR_NOT_STREAMING;
    }
    Record* record;
    // The key action itself (3 or 4) is the magic, and the packet's remaining fields go after byte
    // 8.
    const int error = begin(10, uint32_t(keyAction), kChannelKeyboard, true, Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    uint8_t mods = uint8_t(modifiers);
    if (!IsExtendedHost()) {
        // These hosts expect the modifier state to agree with the modifier key itself.
        switch (keyCode & 0xFF) {
        case 0x5B:
        case 0x5C:
            mods &= uint8_t(~kModifierMeta);
            break;
        case 0xA0:
            mods |= kModifierShift;
            break;
        case 0xA1:
            mods &= uint8_t(~kModifierShift);
            break;
        case 0xA2:
            mods |= kModifierCtrl;
            break;
        case 0xA3:
            mods &= uint8_t(~kModifierCtrl);
            break;
        case 0xA4:
            mods |= kModifierAlt;
            break;
        case 0xA5:
            mods &= uint8_t(~kModifierAlt);
            break;
        default:
            break;
        }
    }
    // Byte 8 stays zero; the key code is written at bytes 9..10 and the modifiers at 11.
    putLe16(record->data + 9, uint16_t(keyCode));
    record->data[11] = mods;
    return queueRecord(record);
}

int StrmSendUtf8TextEvent(const char* text, unsigned int length)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    // A null text is allowed only when its length is zero; the limit keeps the size field (length
    // + 4) within the checked range.
    if ((text == nullptr && length > 0) || length > 0xFFFF) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    Record* record;
    // Texts of up to 64 bytes fit a pooled record (8 + 64 = 72); longer texts get a record of
    // exact size.
    const int error = begin(int(length) + 4, kMagicText, kChannelText, true, Kind::Text, &record);
    if (error != 0) {
        return error;
    }
    if (length > 0) {
        std::memcpy(record->data + 8, text, length);
    }
    return queueRecord(record);
}

int StrmSendHighResScrollEvent(short scrollAmount)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (scrollAmount == 0) {
        return 0;
    }
    if (!s_BatchScroll) {
        return queueScroll(scrollAmount);
    }
    // These hosts take whole detents only: collect until one is complete.
    int detents = 0;
    {
        std::lock_guard<std::mutex> guard(s_InputLock);
        int& accumulator = s_Coalescing.scrollAccumulator;
        // A reversal of direction discards the leftover; for example, an accumulator of 80
        // followed by -50 restarts from 0 and ends at -50.
        if ((accumulator > 0 && scrollAmount < 0) || (accumulator < 0 && scrollAmount > 0)) {
            accumulator = 0;
        }
        accumulator += scrollAmount;
        // Division truncates toward zero, so the remainder keeps the sign; for example, 0 + 200
        // gives one detent and leaves 80.
        detents = accumulator / kScrollDetent;
        accumulator -= detents * kScrollDetent;
    }
    int result = 0;
    // Queues one packet per detent and stops at the first failure, whose result is returned;
    // detents already queued stay queued.
    for (int i = 0; i < (detents < 0 ? -detents : detents) && result == 0; i++) {
        result = queueScroll(int16_t(detents < 0 ? -kScrollDetent : kScrollDetent));
    }
    return result;
}

int StrmSendScrollEvent(signed char scrollClicks)
{
    // signed char values times 120 range from -15360 to 15240, which fits in a short.
    return StrmSendHighResScrollEvent(short(scrollClicks * kScrollDetent));
}

int StrmSendHighResHScrollEvent(short scrollAmount)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!IsExtendedHost()) {
        return STRM_ERR_UNSUPPORTED;
    }
    if (scrollAmount == 0) {
        return 0;
    }
    Record* record;
    const int error = begin(6, kMagicHScroll, kChannelMouse, true, Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    putBe16(record->data + 8, uint16_t(scrollAmount));
    return queueRecord(record);
}

int StrmSendHScrollEvent(signed char scrollClicks)
{
    return StrmSendHighResHScrollEvent(short(scrollClicks * kScrollDetent));
}

int StrmSendMultiControllerEvent(short controllerNumber, short activeGamepadMask, int buttonFlags,
                                 unsigned char leftTrigger, unsigned char rightTrigger,
                                 short leftStickX, short leftStickY, short rightStickX,
                                 short rightStickY)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (controllerNumber < 0) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    // Controller numbers wrap: modulo 16 for extended hosts and modulo 4 for others; for example,
    // controller 5 on a non-extended host becomes 1.
    const int controller = controllerNumber % (IsExtendedHost() ? kMaxGamepads : 4);
    uint16_t mask = uint16_t(activeGamepadMask);
    uint32_t buttons = uint32_t(buttonFlags);
    // For example, a short button value of 0x8000 that arrives as 0xFFFF8000 is cut back to
    // 0x8000; any flag set in the top bit is cleared with it.
    if (buttons & 0x80000000u) {
        buttons &= 0xFFFF; // a 16-bit value that was sign-extended
    }
    // Non-extended hosts see only four controllers in the mask, and bit 0x200000 is also reported
    // as bit 0x400.
    if (!IsExtendedHost()) {
        mask &= 0xF;
        if (buttons & 0x200000) {
            buttons |= 0x400;
        }
    }
    return queueGamepadState(controller, mask, buttons, leftTrigger, rightTrigger, leftStickX,
                             leftStickY, rightStickX, rightStickY);
}

int StrmSendControllerArrivalEvent(uint8_t controllerNumber, uint16_t activeGamepadMask,
                                   uint8_t type, uint32_t supportedButtonFlags,
                                   uint16_t capabilities)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (controllerNumber >= kMaxGamepads) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    // Only extended hosts get the arrival packet. Every host then gets a neutral state (no
    // buttons, triggers or sticks) carrying the active mask.
    if (IsExtendedHost()) {
        Record* record;
        const int error = begin(12, kMagicArrival, uint8_t(kChannelGamepadBase + controllerNumber),
                                true, Kind::Plain, &record);
        if (error != 0) {
            return error;
        }
        record->data[8] = controllerNumber;
        record->data[9] = type;
        putLe16(record->data + 10, capabilities);
        putLe32(record->data + 12, supportedButtonFlags);
        const int result = queueRecord(record);
        if (result != 0) {
            return result;
        }
    }
    return StrmSendMultiControllerEvent(controllerNumber, short(activeGamepadMask), 0, 0, 0, 0, 0,
                                        0, 0);
}

int StrmSendControllerMotionEvent(uint8_t controllerNumber, uint8_t motionType, float x, float y,
                                  float z)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!(HostFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH)) {
        return STRM_ERR_UNSUPPORTED;
    }
    // Motion types are 1-based (1 or 2), while the slots are 0-based.
    if (motionType < 1 || motionType > kMotionTypes || controllerNumber >= kMaxGamepads) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    std::unique_lock<std::mutex> lock(s_InputLock);
    auto& slot = s_Coalescing.motion[controllerNumber][motionType - 1];
    slot.x = x;
    slot.y = y;
    slot.z = z;
    // When a motion record is already queued for this controller and type, only the stored values
    // change, and that record sends them.
    if (slot.queued) {
        return 0;
    }
    // Motion is unreliable by default; sendMotion decides reliability when it sends the record.
    Record* record = newPacket(20, kMagicMotion, uint8_t(kChannelMotionBase + controllerNumber),
                               false, Kind::Motion);
    if (record == nullptr) {
        return -1;
    }
    // For example, controller 3 with motionType 2 gives slot 3 * 2 + 1 = 7.
    record->motionSlot = controllerNumber * kMotionTypes + (motionType - 1);
    record->data[8] = controllerNumber;
    record->data[9] = motionType;
    slot.queued = true;
    const int result = queueRecord(record);
    if (result != 0) {
        slot.queued = false;
    }
    return result;
}

int StrmSendControllerTouchEvent(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId,
                                 float x, float y, float pressure)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!(HostFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH)) {
        return STRM_ERR_UNSUPPORTED;
    }
    if (controllerNumber >= kMaxGamepads) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    Record* record;
    // Event types 0 and 3 go unreliably; every other type is reliable.
    const bool reliable = eventType != 0 && eventType != 3;
    const int error =
        begin(24, kMagicControllerTouch, uint8_t(kChannelGamepadBase + controllerNumber), reliable,
              Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    record->data[8] = controllerNumber;
    record->data[9] = eventType;
    // Bytes 10..11 stay zero; the pointer id and the three floats follow little-endian from byte
    // 12.
    putLe32(record->data + 12, pointerId);
    putFloat(record->data + 16, x);
    putFloat(record->data + 20, y);
    putFloat(record->data + 24, pressure);
    return queueRecord(record);
}

int StrmSendControllerBatteryEvent(uint8_t controllerNumber, uint8_t batteryState,
                                   uint8_t batteryPercentage)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!IsExtendedHost()) {
        return STRM_ERR_UNSUPPORTED;
    }
    if (controllerNumber >= kMaxGamepads) {
        return STRM_ERR_INVALID_ARGUMENT;
    }
    Record* record;
    const int error = begin(8, kMagicBattery, uint8_t(kChannelGamepadBase + controllerNumber), true,
                            Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    record->data[8] = controllerNumber;
    record->data[9] = batteryState;
    record->data[10] = batteryPercentage;
    return queueRecord(record);
}

int StrmSendTouchEvent(uint8_t eventType, uint32_t pointerId, float x, float y,
                       float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                       uint16_t rotation)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!(HostFeatureFlags & HOST_FEATURE_PEN_TOUCH)) {
        return STRM_ERR_UNSUPPORTED;
    }
    Record* record;
    // The same reliability rule as controller touch applies: every type other than 0 and 3 is
    // reliable.
    const bool reliable = eventType != 0 && eventType != 3;
    const int error = begin(32, kMagicTouch, kChannelTouch, reliable, Kind::Plain, &record);
    if (error != 0) {
        return error;
    }
    // Byte 9 stays zero. The rotation is at bytes 10..11, and the pointer id and five floats
    // follow from byte 12.
    record->data[8] = eventType;
    putLe16(record->data + 10, rotation);
    putLe32(record->data + 12, pointerId);
    putFloat(record->data + 16, x);
    putFloat(record->data + 20, y);
    putFloat(record->data + 24, pressureOrDistance);
    putFloat(record->data + 28, contactAreaMajor);
    putFloat(record->data + 32, contactAreaMinor);
    return queueRecord(record);
}

int StrmSendPenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                     float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                     uint16_t rotation, uint8_t tilt)
{
    if (!s_Running) {
        return STRM_ERR_NOT_STREAMING;
    }
    if (!(HostFeatureFlags & HOST_FEATURE_PEN_TOUCH)) {
        return STRM_ERR_UNSUPPORTED;
    }
    bool reliable;
    {
        std::lock_guard<std::mutex> guard(s_InputLock);
        // Types 0 and 3 become unreliable only when the button byte matches the previous pen call;
        // a change in buttons is sent reliably, and sendPen can still merge records of these
        // types.
        reliable =
            !((eventType == 0 || eventType == 3) && penButtons == s_Coalescing.lastPenButtons);
        s_Coalescing.lastPenButtons = penButtons;
    }
    Record* record;
    const int error = begin(32, kMagicPen, kChannelPen, reliable, Kind::Pen, &record);
    if (error != 0) {
        return error;
    }
    // The button byte at offset 10 is part of the key that sendPen uses to decide which queued pen
    // records merge.
    record->data[8] = eventType;
    record->data[9] = toolType;
    record->data[10] = penButtons;
    putFloat(record->data + 12, x);
    putFloat(record->data + 16, y);
    putFloat(record->data + 20, pressureOrDistance);
    putLe16(record->data + 24, rotation);
    record->data[26] = tilt;
    putFloat(record->data + 28, contactAreaMajor);
    putFloat(record->data + 32, contactAreaMinor);
    return queueRecord(record);
}
