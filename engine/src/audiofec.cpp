/*
 * Reorders, repairs and releases the audio stream's RTP packets in blocks of four data shards plus
 * two parity shards, with all state in one file-wide queue. audioFecAddPacket works out which
 * block and slot a datagram belongs to and files it in a list of blocks kept sorted oldest first.
 * It answers HandleNow when the packet is exactly the next one expected; otherwise, once a block
 * holds four of its six shards, it rebuilds the missing data with the Reed-Solomon coder. When the
 * oldest block can release packets, or has been given up, it returns Ready, and the caller drains
 * audioFecTakePacket, which advances nextSequenceNumber and recycles each block after its fourth
 * slot. audioFecInitialize must run before any packet is added, and audioFecCleanup frees
 * everything.
 */
#include "audiofec.h"

#include "fec.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

namespace {

// The host's parity rows for audio blocks (parity row, then data columns 0-3).
const uint8_t kAudioParityRows[kAudioParityShards * kAudioDataShards] = {
    0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C,
};
// Six shard slots per block: indices 0-3 hold data and 4-5 hold parity, matching the present
// array.
constexpr int kAudioShards = kAudioDataShards + kAudioParityShards;
// Finished blocks kept on the spare list for reuse before further ones go back to free; reuse
// needs a matching blockSize.
constexpr int kSpareBlocks = 4;
// In-sequence data this far past the last out-of-order packet shows the network keeps order again.
constexpr uint16_t kFastRecoveryQuietSequence = 32767;
// Out of fast recovery, a block is given up only after this long beyond its own duration.
constexpr int kBlockGraceMs = 10;

// One FEC block: four consecutive data packets starting at a multiple-of-four sequence number,
// their two parity shards, and the RTP fields needed to rebuild the headers of repaired packets.
struct Block
{
    // Link in either the live list, which is sorted by base, or the spare list.
    Block* next;
    uint16_t baseSequenceNumber;
    // Timestamp of data slot 0, derived from whichever shard arrived first; a repaired slot i gets
    // this value plus i packet durations.
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint8_t payloadType;
    // Payload bytes per shard. Every packet of the block must agree, or FEC is turned off.
    int blockSize;
    // Which of the six shards have arrived or been rebuilt.
    bool present[kAudioShards];
    int dataReceived;
    int parityReceived;
    // Set once all four data slots are present; later packets for the block are refused.
    bool fullyReassembled;
    // Next data slot to hand out, from 0 to 4; reaching 4 recycles the block.
    int nextDataIndex;
    // Set when the block is given up: empty slots then come out as lost-packet markers instead of
    // holding up the stream.
    bool allowDiscontinuity;
    // Clock value at creation, used for the give-up timeout outside fast recovery.
    uint64_t createdMs;
    // Data shards are whole packets (RTP header and payload); parity shards the parity only.
    char* data[kAudioDataShards];
    char* parity[kAudioParityShards];
};

struct QueueState
{
    Block* blocks = nullptr; // by base sequence number, oldest first
    Block* spare = nullptr;
    int spareCount = 0;
    // Sequence number of the next packet the caller should play.
    uint16_t nextSequenceNumber = 0;
    // Packets whose block base falls before this are late and are dropped.
    uint16_t oldestBaseSequenceNumber = 0;
    // Stays true until the first block is recycled; out-of-sequence tracking waits until then.
    bool synchronizing = true;
    bool started = false; // the first accepted packet fixed where reception starts
    bool fecDisabled = false;
    // True while out of fast recovery: a stuck oldest block then waits for its timeout before
    // being given up.
    bool outOfSequenceSeen = false;
    uint16_t lastOutOfSequenceNumber = 0;
    ReedSolomonCoder* coder = nullptr;
};

QueueState s_Queue;

// Bytes go through uint8_t so that values above 0x7F are not sign-extended into the result.
uint16_t readBe16(const char* p)
{
    return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1]));
}

uint32_t readBe32(const char* p)
{
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
           uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
}

void writeBe16(char* p, uint16_t v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

void writeBe32(char* p, uint32_t v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

// Serial-number comparison modulo 2^16: a precedes b when a-b, read as signed, is negative. For
// example, a=65535 and b=2 give 65533, which is -3, so 65535 counts as before 2 across the wrap.
bool isBefore16(uint16_t a, uint16_t b)
{
    return int16_t(uint16_t(a - b)) < 0;
}

// Lasts until the next audioFecInitialize: from then on data packets are passed straight through
// and parity is dropped.
void disableFec()
{
    StrmLog("Audio FEC has been disabled due to an incompatibility with your host's old "
            "software!\n");
    s_Queue.fecDisabled = true;
}

// Takes a spare block of the same blockSize, or else mallocs a block with its storage appended:
// four data buffers of header plus payload, then two parity buffers of payload only. For example,
// blockSize 100 gives 4*112 + 2*100 = 648 bytes after the struct. Only the pointers and blockSize
// are set here; the caller fills in the rest. Returns null when allocation fails.
Block* allocateBlock(int blockSize)
{
    for (Block** link = &s_Queue.spare; *link != nullptr; link = &(*link)->next) {
        if ((*link)->blockSize == blockSize) {
            Block* block = *link;
            *link = block->next;
            s_Queue.spareCount--;
            return block;
        }
    }
    const size_t dataBytes = size_t(kAudioRtpHeaderBytes + blockSize);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + kAudioDataShards * dataBytes +
                                                  kAudioParityShards * size_t(blockSize)));
    if (block == nullptr) {
        return nullptr;
    }
    char* storage = reinterpret_cast<char*>(block + 1);
    for (int i = 0; i < kAudioDataShards; i++) {
        block->data[i] = storage + size_t(i) * dataBytes;
    }
    for (int j = 0; j < kAudioParityShards; j++) {
        block->parity[j] = storage + kAudioDataShards * dataBytes + size_t(j) * size_t(blockSize);
    }
    block->blockSize = blockSize;
    return block;
}

void releaseBlock(Block* block)
{
    if (s_Queue.spareCount < kSpareBlocks) {
        block->next = s_Queue.spare;
        s_Queue.spare = block;
        s_Queue.spareCount++;
    } else {
        std::free(block);
    }
}

void freeList(Block* block)
{
    while (block != nullptr) {
        Block* next = block->next;
        std::free(block);
        block = next;
    }
}

// The oldest block is done: the next one becomes the oldest.
void recycleOldestBlock()
{
    Block* block = s_Queue.blocks;
    s_Queue.blocks = block->next;
    // Moves the late-packet threshold just past this block; it equals the next block's base only
    // when no block in between is missing.
    s_Queue.oldestBaseSequenceNumber = uint16_t(block->baseSequenceNumber + kAudioDataShards);
    // The first recycled block ends synchronization, which turns on fast-recovery tracking in
    // audioFecAddPacket.
    s_Queue.synchronizing = false;
    releaseBlock(block);
}

// Walks the sorted list to the first block not before base. An equal base returns that block;
// otherwise a new block is inserted there so the order holds. refused is set when sizes disagree
// (which also turns FEC off), when the block is already complete, or when allocation fails.
Block* findOrCreateBlock(uint16_t base, int blockSize, uint32_t baseTimestamp, uint32_t ssrc,
                         uint8_t payloadType, uint64_t nowMs, bool* refused)
{
    *refused = false;
    Block** link = &s_Queue.blocks;
    while (*link != nullptr && isBefore16((*link)->baseSequenceNumber, base)) {
        link = &(*link)->next;
    }
    if (*link != nullptr && (*link)->baseSequenceNumber == base) {
        Block* block = *link;
        if (block->blockSize != blockSize) {
            StrmLog("Audio block size mismatch (got %u, expected %u)\n", unsigned(blockSize),
                    unsigned(block->blockSize));
            disableFec();
            *refused = true;
            return nullptr;
        }
        if (block->fullyReassembled) {
            *refused = true;
            return nullptr;
        }
        return block;
    }
    Block* block = allocateBlock(blockSize);
    if (block == nullptr) {
        *refused = true;
        return nullptr;
    }
    block->baseSequenceNumber = base;
    block->baseTimestamp = baseTimestamp;
    block->ssrc = ssrc;
    block->payloadType = payloadType;
    std::memset(block->present, 0, sizeof(block->present));
    block->dataReceived = 0;
    block->parityReceived = 0;
    block->fullyReassembled = false;
    block->nextDataIndex = 0;
    block->allowDiscontinuity = false;
    block->createdMs = nowMs;
    block->next = *link;
    *link = block;
    return block;
}

// Rebuilds the missing data packets of a block that holds at least four shards.
bool repairBlock(Block* block, int packetDurationMs)
{
    // Data shard pointers skip each buffer's RTP header, so parity covers payload only; marks flag
    // each missing shard with 1.
    uint8_t* shards[kAudioShards];
    uint8_t marks[kAudioShards];
    for (int i = 0; i < kAudioDataShards; i++) {
        shards[i] = reinterpret_cast<uint8_t*>(block->data[i] + kAudioRtpHeaderBytes);
        marks[i] = block->present[i] ? 0 : 1;
    }
    for (int j = 0; j < kAudioParityShards; j++) {
        shards[kAudioDataShards + j] = reinterpret_cast<uint8_t*>(block->parity[j]);
        marks[kAudioDataShards + j] = block->present[kAudioDataShards + j] ? 0 : 1;
    }
    // A false return leaves present unchanged, so the next shard to arrive retries the repair.
    if (s_Queue.coder == nullptr ||
        ReedSolomonReconstruct(s_Queue.coder, shards, marks, kAudioShards, block->blockSize) != 0) {
        return false;
    }
    for (int i = 0; i < kAudioDataShards; i++) {
        if (block->present[i]) {
            continue;
        }
        // A rebuilt packet gets a fresh 12-byte RTP header: version 2 with marker clear, the
        // block's payload type, the slot's sequence number, the base timestamp plus i durations,
        // and the block's SSRC.
        char* header = block->data[i];
        header[0] = char(0x80);
        header[1] = char(block->payloadType);
        writeBe16(header + 2, uint16_t(block->baseSequenceNumber + i));
        writeBe32(header + 4, block->baseTimestamp + uint32_t(i * packetDurationMs));
        writeBe32(header + 8, block->ssrc);
        block->present[i] = true;
    }
    return true;
}

// True when the block's next slot holds exactly the packet that nextSequenceNumber expects.
bool nextPacketReady(const Block* block)
{
    const int index = block->nextDataIndex;
    return block->present[index] &&
           uint16_t(block->baseSequenceNumber + index) == s_Queue.nextSequenceNumber;
}

} // namespace

// Allocates the struct with length bytes appended after it. A zero length copies nothing and makes
// a lost-packet marker.
AudioQueuedPacket* audioMakeQueuedPacket(const char* data, int length)
{
    auto* item = static_cast<AudioQueuedPacket*>(
        std::malloc(sizeof(AudioQueuedPacket) + size_t(length > 0 ? length : 0)));
    if (item != nullptr) {
        item->length = length;
        if (length > 0) {
            std::memcpy(item->data, data, size_t(length));
        }
    }
    return item;
}

// Frees any previous queue before the reset, so repeated calls do not leak. The coder is created
// even when FEC is disabled.
void audioFecInitialize(bool fecSupported)
{
    audioFecCleanup();
    s_Queue = QueueState();
    if (!fecSupported) {
        StrmLog("Audio FEC has been disabled due to an incompatibility with your host's old "
                "software.\n");
        StrmLog("Audio quality may suffer on unreliable network connections due to lack of "
                "FEC!\n");
        s_Queue.fecDisabled = true;
    }
    // If creation fails the coder stays null and repairBlock never succeeds, so losses are only
    // bridged by markers.
    s_Queue.coder = ReedSolomonCreate(kAudioDataShards, kAudioParityShards);
    if (s_Queue.coder != nullptr) {
        ReedSolomonSetParityRows(s_Queue.coder, kAudioParityRows, kAudioParityShards,
                                 kAudioDataShards);
    }
}

// Frees both lists and the coder. Flags and sequence state stay as they are until the next
// audioFecInitialize.
void audioFecCleanup()
{
    freeList(s_Queue.blocks);
    freeList(s_Queue.spare);
    s_Queue.blocks = nullptr;
    s_Queue.spare = nullptr;
    s_Queue.spareCount = 0;
    ReedSolomonFree(s_Queue.coder);
    s_Queue.coder = nullptr;
}

// Works out the packet's block and slot, stores it, tries a repair, then decides whether the
// oldest block can release packets.
AudioFecResult audioFecAddPacket(const char* packet, int length, uint64_t nowMs,
                                 int packetDurationMs)
{
    if (length < kAudioRtpHeaderBytes) {
        return AudioFecResult::Drop;
    }
    // The low seven bits of RTP byte 1 are the payload type; the top bit is the marker.
    const uint8_t payloadType = uint8_t(packet[1]) & 0x7F;
    if (s_Queue.fecDisabled) {
        return payloadType == kAudioDataPayloadType ? AudioFecResult::HandleNow
                                                    : AudioFecResult::Drop;
    }

    uint16_t base;
    int blockSize;
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint8_t protectedType;
    int shard; // 0-3 data, 4-5 parity
    if (payloadType == kAudioDataPayloadType) {
        const uint16_t sequence = readBe16(packet + 2);
        // Once synchronized, a data packet older than the late threshold shows reordering and
        // leaves fast recovery. The queue goes back into it once the threshold has moved more than
        // half the sequence space past the last such packet.
        if (s_Queue.started && !s_Queue.synchronizing) {
            if (isBefore16(sequence, s_Queue.oldestBaseSequenceNumber)) {
                s_Queue.lastOutOfSequenceNumber = sequence;
                if (!s_Queue.outOfSequenceSeen) {
                    StrmLog("Leaving fast audio recovery mode after OOS audio data (%u < %u)\n",
                            unsigned(sequence), unsigned(s_Queue.oldestBaseSequenceNumber));
                    s_Queue.outOfSequenceSeen = true;
                }
            } else if (s_Queue.outOfSequenceSeen &&
                       uint16_t(s_Queue.oldestBaseSequenceNumber -
                                s_Queue.lastOutOfSequenceNumber) > kFastRecoveryQuietSequence) {
                StrmLog("Entering fast audio recovery mode after sequenced audio data\n");
                s_Queue.outOfSequenceSeen = false;
            }
        }
        // Clearing the low two bits gives the block: sequence 1003 yields base 1000 and slot 3,
        // and slot 0's timestamp is 1003's timestamp minus 3 durations.
        base = uint16_t(sequence & ~3);
        blockSize = length - kAudioRtpHeaderBytes;
        shard = sequence - base;
        baseTimestamp = readBe32(packet + 4) - uint32_t(shard * packetDurationMs);
        ssrc = readBe32(packet + 8);
        protectedType = payloadType;
    } else if (payloadType == kAudioFecPayloadType) {
        if (length < kAudioFecHeaderBytes) {
            StrmLog("RTP audio FEC packet too small: %u (expected at least %u). Skipping "
                    "packet.\n",
                    unsigned(length), unsigned(kAudioFecHeaderBytes));
            return AudioFecResult::Drop;
        }
        // The FEC fields follow the RTP header: byte 12 is the parity index, 13 the protected
        // payload type, 14-15 the block base, 16-19 the base timestamp and 20-23 the SSRC.
        const uint8_t index = uint8_t(packet[12]);
        if (index >= kAudioParityShards) {
            StrmLog("Too many audio FEC shards: %u (max: %u). Skipping packet.\n", unsigned(index),
                    unsigned(kAudioParityShards - 1));
            return AudioFecResult::Drop;
        }
        base = readBe16(packet + 14);
        // A base that is not a multiple of four cannot be mapped to this block layout, so FEC is
        // turned off for the session.
        if (base % kAudioDataShards != 0) {
            StrmLog("Invalid FEC block base sequence number (got %u, expected %u)\n",
                    unsigned(base), unsigned(base & ~3));
            disableFec();
            return AudioFecResult::Drop;
        }
        blockSize = length - kAudioFecHeaderBytes;
        shard = kAudioDataShards + index;
        protectedType = uint8_t(packet[13]) & 0x7F;
        baseTimestamp = readBe32(packet + 16);
        ssrc = readBe32(packet + 20);
    } else {
        StrmLog("Invalid RTP audio payload type: %u (expected %u or %u). Skipping packet.\n",
                unsigned(payloadType), unsigned(kAudioDataPayloadType),
                unsigned(kAudioFecPayloadType));
        return AudioFecResult::Drop;
    }

    // Reception starts with the first whole block.
    if (!s_Queue.started) {
        s_Queue.started = true;
        // The packet that starts reception is dropped and its block skipped: the threshold and the
        // next sequence both move to the following block, so a first packet of 1003 gives 1004.
        s_Queue.oldestBaseSequenceNumber = uint16_t(base + kAudioDataShards);
        s_Queue.nextSequenceNumber = s_Queue.oldestBaseSequenceNumber;
        return AudioFecResult::Drop;
    }
    if (isBefore16(base, s_Queue.oldestBaseSequenceNumber)) {
        return AudioFecResult::Drop;
    }
    bool refused = false;
    Block* block =
        findOrCreateBlock(base, blockSize, baseTimestamp, ssrc, protectedType, nowMs, &refused);
    if (refused) {
        return AudioFecResult::Drop;
    }

    if (block->present[shard]) {
        return AudioFecResult::Drop; // a duplicate
    }
    block->present[shard] = true;
    if (shard < kAudioDataShards) {
        // Data shards keep the whole packet, header included, so they can be handed out unchanged.
        std::memcpy(block->data[shard], packet, size_t(length));
        block->dataReceived++;
        const uint16_t sequence = uint16_t(base + shard);
        // Fast path: the packet is the oldest block's next slot and the expected sequence, so the
        // caller plays it directly. The block keeps its copy so the block can still be completed
        // or repaired.
        if (sequence == s_Queue.nextSequenceNumber && block == s_Queue.blocks &&
            block->nextDataIndex == shard) {
            s_Queue.nextSequenceNumber++;
            block->nextDataIndex++;
            if (block->nextDataIndex == kAudioDataShards) {
                recycleOldestBlock();
            }
            return AudioFecResult::HandleNow;
        }
    } else {
        std::memcpy(block->parity[shard - kAudioDataShards], packet + kAudioFecHeaderBytes,
                    size_t(blockSize));
        block->parityReceived++;
    }

    // Completion comes either from four data shards or from a repair; after that the block refuses
    // further packets.
    if (block->dataReceived == kAudioDataShards) {
        block->fullyReassembled = true;
    } else if (block->dataReceived + block->parityReceived >= kAudioDataShards &&
               repairBlock(block, packetDurationMs)) {
        block->dataReceived = kAudioDataShards;
        block->fullyReassembled = true;
    }

    Block* oldest = s_Queue.blocks;
    // Acts only when the oldest block is stuck. If nextSequenceNumber falls before its base, the
    // queue jumps ahead. Otherwise, once a newer block exists, the oldest is given up at once in
    // fast recovery, or outside it after four durations plus 10 ms; 5 ms packets wait over 30 ms.
    if (oldest != nullptr && !oldest->allowDiscontinuity && !nextPacketReady(oldest)) {
        if (isBefore16(s_Queue.nextSequenceNumber, oldest->baseSequenceNumber)) {
            // Whole blocks went missing: carry on from the oldest one there is.
            s_Queue.nextSequenceNumber =
                uint16_t(oldest->baseSequenceNumber + oldest->nextDataIndex);
            // Moves the late threshold forward to this block, so packets from the skipped range
            // are refused.
            s_Queue.oldestBaseSequenceNumber = oldest->baseSequenceNumber;
        } else if (oldest->next != nullptr &&
                   (!s_Queue.outOfSequenceSeen ||
                    nowMs - oldest->createdMs >
                        uint64_t(packetDurationMs * kAudioDataShards + kBlockGraceMs))) {
            StrmLog("Unable to recover audio data block %u to %u (%u+%u=%u received < %u "
                    "needed)\n",
                    unsigned(oldest->baseSequenceNumber),
                    unsigned(uint16_t(oldest->baseSequenceNumber + 3)),
                    unsigned(oldest->dataReceived), unsigned(oldest->parityReceived),
                    unsigned(oldest->dataReceived + oldest->parityReceived),
                    unsigned(kAudioDataShards));
            // From here the block releases its remaining slots, with markers for the missing ones.
            oldest->allowDiscontinuity = true;
        }
    }
    if (oldest != nullptr && (nextPacketReady(oldest) || oldest->allowDiscontinuity)) {
        return AudioFecResult::Ready;
    }
    return AudioFecResult::Drop;
}

// Hands out the oldest block's next slot. That is a lost-packet marker if the block was given up
// and the slot is empty, or the stored packet if present and either in sequence or given up;
// otherwise it returns null. An allocation failure also returns null and leaves the slot to be
// retried.
AudioQueuedPacket* audioFecTakePacket()
{
    Block* oldest = s_Queue.blocks;
    if (oldest == nullptr) {
        return nullptr;
    }
    const int index = oldest->nextDataIndex;
    AudioQueuedPacket* item = nullptr;
    if (oldest->allowDiscontinuity && !oldest->present[index]) {
        item = audioMakeQueuedPacket(nullptr, 0);
    } else if (oldest->present[index] &&
               (oldest->allowDiscontinuity ||
                uint16_t(oldest->baseSequenceNumber + index) == s_Queue.nextSequenceNumber)) {
        item = audioMakeQueuedPacket(oldest->data[index], kAudioRtpHeaderBytes + oldest->blockSize);
    } else {
        return nullptr;
    }
    if (item == nullptr) {
        return nullptr;
    }
    // Set from the slot rather than incremented, so after a jump the expected sequence follows the
    // block.
    s_Queue.nextSequenceNumber = uint16_t(oldest->baseSequenceNumber + index + 1);
    oldest->nextDataIndex++;
    if (oldest->nextDataIndex == kAudioDataShards) {
        recycleOldestBlock();
    }
    return item;
}
