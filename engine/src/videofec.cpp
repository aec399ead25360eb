#include "videofec.h"

#include "connection.h"
#include "fec.h"
#include "log.h"
#include "videodepacketizer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Repairs since the stream started, for the statistics (written by "VideoRecv", read by the
// video sink's thread).
std::atomic<uint32_t> s_RepairedBlocks{0};
std::atomic<uint32_t> s_RebuiltPackets{0};

// An in-sequence packet this long (presentation time) after the last out-of-sequence one shows
// the network delivers in order again, so losses may be predicted from gaps.
constexpr uint32_t kSpeculativeRfiQuietMs = 300000;
constexpr int kFecStatusBytes = 21;

struct PacketList
{
    VideoPacket* head = nullptr;
    VideoPacket* tail = nullptr;
    int count = 0;
};

struct FecState
{
    int shardBytes = 0;

    uint32_t currentFrameNumber = 1;
    int blockNumber = 0;
    int lastBlockNumber = 0;
    bool blockInProgress = false;

    uint16_t lowestSequenceNumber = 0;
    uint16_t highestSequenceNumber = 0;
    uint16_t firstParitySequenceNumber = 0;
    int dataShards = 0;
    int parityShards = 0;
    int fecPercentage = 0;
    int receivedDataShards = 0;
    int receivedParityShards = 0;

    uint16_t nextContiguousSequenceNumber = 0;
    bool inOrder = true;
    uint16_t receivedHighestSequenceNumber = 0;
    int missingPackets = 0;
    uint64_t blockFirstRecvTimeMs = 0;
    uint64_t frameFirstRecvTimeMs = 0;
    bool reportedLostFrame = false;
    bool anyPacket = false;

    PacketList pending;   // shards of the current block, in arrival order
    PacketList completed; // data shards of finished blocks of the current frame, in order

    bool outOfSequenceSeen = false;
    uint32_t lastOutOfSequencePresentationMs = 0;
};

FecState s_Fec;

void listAppend(PacketList* list, VideoPacket* packet)
{
    packet->next = nullptr;
    if (list->tail != nullptr) {
        list->tail->next = packet;
    } else {
        list->head = packet;
    }
    list->tail = packet;
    list->count++;
}

void listFree(PacketList* list)
{
    VideoPacket* packet = list->head;
    while (packet != nullptr) {
        VideoPacket* next = packet->next;
        videoFreePacket(packet);
        packet = next;
    }
    *list = PacketList();
}

void putBe16(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void queueFecStatus()
{
    uint8_t status[kFecStatusBytes];
    const uint32_t frame = s_Fec.currentFrameNumber;
    status[0] = uint8_t(frame >> 24);
    status[1] = uint8_t(frame >> 16);
    status[2] = uint8_t(frame >> 8);
    status[3] = uint8_t(frame);
    putBe16(status + 4, s_Fec.receivedHighestSequenceNumber);
    putBe16(status + 6, s_Fec.nextContiguousSequenceNumber);
    putBe16(status + 8, uint32_t(s_Fec.missingPackets));
    putBe16(status + 10, uint32_t(s_Fec.dataShards));
    putBe16(status + 12, uint32_t(s_Fec.parityShards));
    putBe16(status + 14, uint32_t(s_Fec.receivedDataShards));
    putBe16(status + 16, uint32_t(s_Fec.receivedParityShards));
    status[18] = uint8_t(s_Fec.fecPercentage);
    status[19] = uint8_t(s_Fec.blockNumber);
    status[20] = uint8_t(s_Fec.lastBlockNumber + 1);
    VideoControl.sendFrameFecStatus(status);
}

void discardLists()
{
    listFree(&s_Fec.pending);
    listFree(&s_Fec.completed);
    s_Fec.blockInProgress = false;
}

// Reports the loss of the current frame unless that was done already for it.
void reportCurrentFrameLost()
{
    if (!s_Fec.reportedLostFrame) {
        s_Fec.reportedLostFrame = true;
        videoReportFrameLoss(s_Fec.currentFrameNumber, false);
    }
}

// Gives up on the current frame and waits for the first packet of `frame`.
void skipToFrame(uint32_t frame)
{
    discardLists();
    s_Fec.currentFrameNumber = frame;
    s_Fec.blockNumber = 0;
    s_Fec.lastBlockNumber = 0;
}

int shardsHeld()
{
    return s_Fec.receivedDataShards + s_Fec.receivedParityShards;
}

void logUnrecoverableBlock()
{
    if (s_Fec.lastBlockNumber > 0) {
        StrmLog("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                int(s_Fec.currentFrameNumber), s_Fec.blockNumber + 1, s_Fec.lastBlockNumber + 1,
                s_Fec.receivedDataShards, s_Fec.receivedParityShards, shardsHeld(),
                s_Fec.dataShards);
    } else {
        StrmLog("Unrecoverable frame %d: %d+%d=%d received < %d needed\n",
                int(s_Fec.currentFrameNumber), s_Fec.receivedDataShards, s_Fec.receivedParityShards,
                shardsHeld(), s_Fec.dataShards);
    }
}

int parityShardsFor(int dataShards, int percentage)
{
    return (dataShards * percentage + 99) / 100;
}

// The FEC fields of a packet must describe a block the code can carry and a shard inside it.
bool fecFieldsValid(const VideoPacket* packet)
{
    const int d = packet->fecDataShards;
    const int p = parityShardsFor(d, packet->fecPercentage);
    return d > 0 && d + p <= RS_MAX_SHARDS && packet->fecShardIndex < d + p;
}

void openBlock(const VideoPacket* packet, uint64_t nowMs)
{
    listFree(&s_Fec.pending);
    if (packet->frameIndex != s_Fec.currentFrameNumber || packet->fecBlockNumber == 0) {
        listFree(&s_Fec.completed);
    }
    if (packet->frameIndex != s_Fec.currentFrameNumber &&
        !(s_Fec.reportedLostFrame && packet->frameIndex == s_Fec.currentFrameNumber + 1)) {
        // Everything from the current frame up to this one never completed.
        videoReportFrameLoss(packet->frameIndex - 1, false);
    }
    if (packet->frameIndex != s_Fec.currentFrameNumber || packet->fecBlockNumber == 0) {
        s_Fec.frameFirstRecvTimeMs = nowMs;
    }
    s_Fec.currentFrameNumber = packet->frameIndex;
    VideoControl.sawFrame(packet->frameIndex);

    s_Fec.blockFirstRecvTimeMs = nowMs;
    s_Fec.blockNumber = packet->fecBlockNumber;
    s_Fec.lastBlockNumber = packet->fecLastBlockNumber;
    s_Fec.lowestSequenceNumber = uint16_t(packet->sequenceNumber - packet->fecShardIndex);
    s_Fec.nextContiguousSequenceNumber = s_Fec.lowestSequenceNumber;
    s_Fec.dataShards = packet->fecDataShards;
    s_Fec.fecPercentage = packet->fecPercentage;
    s_Fec.parityShards = parityShardsFor(s_Fec.dataShards, s_Fec.fecPercentage);
    s_Fec.firstParitySequenceNumber = uint16_t(s_Fec.lowestSequenceNumber + s_Fec.dataShards);
    s_Fec.highestSequenceNumber =
        uint16_t(s_Fec.lowestSequenceNumber + s_Fec.dataShards + s_Fec.parityShards - 1);
    s_Fec.receivedDataShards = 0;
    s_Fec.receivedParityShards = 0;
    s_Fec.reportedLostFrame = false;
    s_Fec.missingPackets = 0;
    s_Fec.receivedHighestSequenceNumber = s_Fec.lowestSequenceNumber;
    s_Fec.inOrder = true;
    s_Fec.blockInProgress = true;
    s_Fec.anyPacket = true;
}

enum class QueueResult
{
    Queued,
    Duplicate,
};

// Puts a shard of the current block on the pending list. `outOfSequence` tells whether a later
// shard was already there.
QueueResult queuePacket(VideoPacket* packet, bool* outOfSequence)
{
    *outOfSequence = false;
    if (s_Fec.inOrder && packet->sequenceNumber == s_Fec.nextContiguousSequenceNumber) {
        s_Fec.nextContiguousSequenceNumber++;
    } else {
        for (VideoPacket* p = s_Fec.pending.head; p != nullptr; p = p->next) {
            if (p->sequenceNumber == packet->sequenceNumber) {
                return QueueResult::Duplicate;
            }
            if (isBefore16(packet->sequenceNumber, p->sequenceNumber)) {
                *outOfSequence = true;
            }
        }
        s_Fec.inOrder = false;
    }
    packet->isParity = !isBefore16(packet->sequenceNumber, s_Fec.firstParitySequenceNumber);
    packet->presentationTimeMs = packet->timestamp / 90;
    listAppend(&s_Fec.pending, packet);
    return QueueResult::Queued;
}

void countShard(const VideoPacket* packet)
{
    if (packet->isParity) {
        s_Fec.receivedParityShards++;
    } else {
        s_Fec.receivedDataShards++;
    }
}

bool speculativeModeActive()
{
    return !s_Fec.outOfSequenceSeen;
}

void trackSequencing(const VideoPacket* packet, bool outOfSequence)
{
    if (outOfSequence) {
        s_Fec.lastOutOfSequencePresentationMs = packet->presentationTimeMs;
        if (!s_Fec.outOfSequenceSeen) {
            StrmLog("Leaving speculative RFI mode after OOS video data at frame %u\n",
                    s_Fec.currentFrameNumber);
            s_Fec.outOfSequenceSeen = true;
        }
    } else if (s_Fec.outOfSequenceSeen &&
               packet->presentationTimeMs - s_Fec.lastOutOfSequencePresentationMs >
                   kSpeculativeRfiQuietMs) {
        StrmLog("Entering speculative RFI mode after sequenced video data at frame %u\n",
                s_Fec.currentFrameNumber);
        s_Fec.outOfSequenceSeen = false;
    }
}

void trackMissing(const VideoPacket* packet)
{
    if (s_Fec.pending.count == 1) {
        s_Fec.missingPackets += uint16_t(packet->sequenceNumber - s_Fec.lowestSequenceNumber);
        s_Fec.receivedHighestSequenceNumber = packet->sequenceNumber;
    } else if (isBefore16(s_Fec.receivedHighestSequenceNumber, packet->sequenceNumber)) {
        s_Fec.missingPackets +=
            uint16_t(packet->sequenceNumber - s_Fec.receivedHighestSequenceNumber - 1);
        s_Fec.receivedHighestSequenceNumber = packet->sequenceNumber;
    } else if (s_Fec.missingPackets > 0) {
        s_Fec.missingPackets--;
    }
}

void writeBe16(char* out, uint16_t value)
{
    out[0] = char(value >> 8);
    out[1] = char(value);
}

void writeBe32(char* out, uint32_t value)
{
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
}

void writeLe32(char* out, uint32_t value)
{
    out[0] = char(value);
    out[1] = char(value >> 8);
    out[2] = char(value >> 16);
    out[3] = char(value >> 24);
}

// A repaired shard must look like the data shard it stands for.
bool repairedFlagsPlausible(const VideoPacket* packet, int shard)
{
    const uint8_t flags = packet->flags;
    if ((flags & ~kVideoFlagsKnown) != 0) {
        return false;
    }
    if (shard == 0 && s_Fec.blockNumber == 0) {
        return (flags & kVideoFlagStartOfFrame) != 0;
    }
    if (shard == s_Fec.dataShards - 1 && s_Fec.blockNumber == s_Fec.lastBlockNumber) {
        return (flags & kVideoFlagEndOfFrame) != 0;
    }
    return (flags & kVideoFlagPictureData) != 0;
}

// Rebuilds the missing data shards of the current block from the shards held. True when every
// data shard is present afterwards.
bool repairBlock()
{
    const int total = s_Fec.dataShards + s_Fec.parityShards;
    VideoPacket* shards[RS_MAX_SHARDS] = {};
    uint8_t marks[RS_MAX_SHARDS];
    uint8_t* buffers[RS_MAX_SHARDS];
    std::memset(marks, 1, sizeof(marks));

    for (VideoPacket* p = s_Fec.pending.head; p != nullptr; p = p->next) {
        const int index = uint16_t(p->sequenceNumber - s_Fec.lowestSequenceNumber);
        if (index < total) {
            shards[index] = p;
            marks[index] = 0;
        }
    }

    // Full packets of a block are all as long as its longest one (parity shards have that
    // length too); a repaired shard gets that length rather than the padded shard size, or the
    // padding would end up inside the frame.
    int blockPacketBytes = 0;
    for (int i = 0; i < total; i++) {
        if (shards[i] != nullptr && shards[i]->length > blockPacketBytes) {
            blockPacketBytes = shards[i]->length;
        }
    }

    bool ok = true;
    uint8_t* scratch = nullptr; // stands in for every missing parity shard: never written
    for (int i = 0; i < total && ok; i++) {
        if (shards[i] != nullptr) {
            std::memset(shards[i]->data + shards[i]->length, 0,
                        size_t(s_Fec.shardBytes - shards[i]->length));
            buffers[i] = reinterpret_cast<uint8_t*>(shards[i]->data);
        } else if (i < s_Fec.dataShards) {
            shards[i] = videoAllocatePacket(s_Fec.shardBytes);
            ok = shards[i] != nullptr;
            if (ok) {
                buffers[i] = reinterpret_cast<uint8_t*>(shards[i]->data);
            }
        } else {
            if (scratch == nullptr) {
                scratch = static_cast<uint8_t*>(std::calloc(1, size_t(s_Fec.shardBytes)));
                ok = scratch != nullptr;
            }
            buffers[i] = scratch;
        }
    }

    ReedSolomonCoder* coder =
        ok ? ReedSolomonCreate(s_Fec.dataShards, s_Fec.parityShards) : nullptr;
    int result = -1;
    if (coder != nullptr) {
        result = ReedSolomonReconstruct(coder, buffers, marks, total, s_Fec.shardBytes);
        ReedSolomonFree(coder);
    }
    queueFecStatus();

    const VideoPacket* first = s_Fec.pending.head;
    bool complete = result == 0;
    for (int i = 0; i < s_Fec.dataShards; i++) {
        if (marks[i] == 0 || shards[i] == nullptr) {
            continue;
        }
        VideoPacket* repaired = shards[i];
        if (!complete) {
            videoFreePacket(repaired);
            continue;
        }
        // The host overwrites these fields in its parity shards, so the repair cannot know them.
        char* d = repaired->data;
        d[0] = char(first->rtpFlags);
        writeBe16(d + 2, uint16_t(s_Fec.lowestSequenceNumber + i));
        writeBe32(d + 4, first->timestamp);
        writeBe32(d + 8, first->ssrc);
        const int header = first->rtpHeaderBytes;
        writeLe32(d + header + kVideoFrameIndexOffset, s_Fec.currentFrameNumber);
        d[header + kVideoMultiFecBlocksOffset] =
            char(((s_Fec.lastBlockNumber << 2) | s_Fec.blockNumber) << 4);
        repaired->length = blockPacketBytes;
        if (!videoParsePacket(repaired, true) || !repairedFlagsPlausible(repaired, i)) {
            StrmLog("FEC recovery returned corrupt packet %d (frame %d)", i,
                    int(s_Fec.currentFrameNumber));
            videoFreePacket(repaired);
            complete = false;
            continue;
        }
        // Header fields that came from the repair are overruled by the block's own.
        repaired->frameIndex = s_Fec.currentFrameNumber;
        repaired->fecBlockNumber = s_Fec.blockNumber;
        repaired->fecLastBlockNumber = s_Fec.lastBlockNumber;
        bool outOfSequence;
        if (queuePacket(repaired, &outOfSequence) == QueueResult::Queued) {
            s_Fec.receivedDataShards++;
            s_RebuiltPackets++;
        } else {
            videoFreePacket(repaired);
        }
    }
    std::free(scratch);
    const bool repairedAll = complete && s_Fec.receivedDataShards >= s_Fec.dataShards;
    if (repairedAll) {
        s_RepairedBlocks++;
    }
    return repairedAll;
}

bool completeBlock()
{
    if (shardsHeld() < s_Fec.dataShards) {
        if (speculativeModeActive() && !s_Fec.reportedLostFrame &&
            s_Fec.parityShards < s_Fec.missingPackets) {
            StrmLog("Sending speculative RFI request for predicted loss of frame %d\n",
                    int(s_Fec.currentFrameNumber));
            s_Fec.reportedLostFrame = true;
            videoReportFrameLoss(s_Fec.currentFrameNumber, true);
        }
        return false;
    }
    if (s_Fec.reportedLostFrame && speculativeModeActive()) {
        StrmLog("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n",
                s_Fec.currentFrameNumber);
        s_Fec.outOfSequenceSeen = true;
        s_Fec.lastOutOfSequencePresentationMs = s_Fec.pending.head->presentationTimeMs;
    }
    if (s_Fec.receivedDataShards >= s_Fec.dataShards) {
        return true;
    }
    if (AppVersion.major == 3 || AppVersion.major == 4) {
        StrmLog("FEC recovery not supported on Gen %d servers\n", AppVersion.major);
        return false;
    }
    return repairBlock();
}

// Moves the data shards of the finished block to the completed list in sequence order.
void finishBlock()
{
    const int d = s_Fec.dataShards;
    VideoPacket* ordered[RS_MAX_SHARDS] = {};
    VideoPacket* packet = s_Fec.pending.head;
    while (packet != nullptr) {
        VideoPacket* next = packet->next;
        const int index = uint16_t(packet->sequenceNumber - s_Fec.lowestSequenceNumber);
        if (!packet->isParity && index < d && ordered[index] == nullptr) {
            ordered[index] = packet;
        } else {
            videoFreePacket(packet);
        }
        packet = next;
    }
    s_Fec.pending = PacketList();
    for (int i = 0; i < d; i++) {
        if (ordered[i] != nullptr) {
            listAppend(&s_Fec.completed, ordered[i]);
        }
    }
    s_Fec.blockInProgress = false;
}

void deliverFrame()
{
    const uint64_t receiveTimeMs = s_Fec.frameFirstRecvTimeMs;
    VideoPacket* packet = s_Fec.completed.head;
    s_Fec.completed = PacketList();
    while (packet != nullptr) {
        VideoPacket* next = packet->next;
        packet->next = nullptr;
        videoDepacketizePacket(packet, receiveTimeMs);
        packet = next;
    }
}

} // namespace

void videoFecInitialize(int shardBytes)
{
    videoFecCleanup();
    s_Fec = FecState();
    s_Fec.shardBytes = shardBytes;
    s_RepairedBlocks = 0;
    s_RebuiltPackets = 0;
    // Builds the field tables now rather than on the first repair.
    ReedSolomonFree(ReedSolomonCreate(1, 1));
}

void videoFecCleanup()
{
    listFree(&s_Fec.pending);
    listFree(&s_Fec.completed);
}

uint32_t videoFecCurrentFrame()
{
    return s_Fec.currentFrameNumber;
}

bool videoFecAddPacket(VideoPacket* packet, uint64_t nowMs)
{
    const uint32_t frame = packet->frameIndex;
    const uint32_t current = s_Fec.currentFrameNumber;

    // 1. Late, stale and short packets. A sequence number "before" the contiguous one belongs to
    // an old block unless the packet is of a later frame (then the numbers wrapped during an
    // outage and the packet is new).
    if (packet->length < packet->rtpHeaderBytes + kVideoFrameHeaderBytes) {
        return false;
    }
    if (s_Fec.anyPacket && isBefore16(packet->sequenceNumber, s_Fec.nextContiguousSequenceNumber) &&
        !isBefore16(uint16_t(current), uint16_t(frame))) {
        return false;
    }
    if (isBefore16(uint16_t(frame), uint16_t(current))) {
        return false;
    }
    if (frame == current && packet->fecBlockNumber < s_Fec.blockNumber) {
        return false;
    }

    // 2. A packet of another block ends the block in progress, which can never complete now.
    if (s_Fec.blockInProgress &&
        (frame != current || packet->fecBlockNumber != s_Fec.blockNumber)) {
        queueFecStatus();
        logUnrecoverableBlock();
        if (frame == current && packet->fecBlockNumber > s_Fec.blockNumber) {
            reportCurrentFrameLost();
            skipToFrame(current + 1);
            return false;
        }
        s_Fec.blockInProgress = false;
    }

    // 3. The first packet of a block opens it; a later block than expected means whole blocks
    // were lost.
    if (!s_Fec.blockInProgress) {
        const int expectedBlock = frame == current ? s_Fec.blockNumber : 0;
        if (!fecFieldsValid(packet)) {
            StrmLog("Unrecoverable frame %d: invalid FEC block (%d data shards, %d%% parity, "
                    "shard %d)\n",
                    int(frame), packet->fecDataShards, packet->fecPercentage,
                    packet->fecShardIndex);
            discardLists();
            s_Fec.currentFrameNumber = frame;
            s_Fec.anyPacket = true;
            reportCurrentFrameLost();
            skipToFrame(frame + 1);
            return false;
        }
        if (packet->fecBlockNumber > expectedBlock) {
            queueFecStatus();
            StrmLog("Unrecoverable frame %d: lost FEC blocks %d to %d\n", int(frame),
                    expectedBlock + 1, packet->fecBlockNumber);
            discardLists();
            if (frame != current) {
                // The loss report must cover this frame, not only the one before it.
                s_Fec.currentFrameNumber = frame;
                s_Fec.reportedLostFrame = false;
            }
            s_Fec.anyPacket = true;
            reportCurrentFrameLost();
            skipToFrame(frame + 1);
            return false;
        }
        openBlock(packet, nowMs);
    }

    // A packet that disagrees with its block about the block's shape cannot be placed in it.
    if (packet->fecDataShards != s_Fec.dataShards || packet->fecPercentage != s_Fec.fecPercentage ||
        packet->fecLastBlockNumber != s_Fec.lastBlockNumber ||
        uint16_t(packet->sequenceNumber - packet->fecShardIndex) != s_Fec.lowestSequenceNumber) {
        return false;
    }

    // 4. Queue it.
    if (isBefore16(s_Fec.highestSequenceNumber, packet->sequenceNumber)) {
        return false;
    }
    bool outOfSequence = false;
    if (queuePacket(packet, &outOfSequence) == QueueResult::Duplicate) {
        return false;
    }

    // 5-6. Sequencing for loss prediction, and the count of packets missing so far.
    trackSequencing(packet, outOfSequence);
    trackMissing(packet);
    countShard(packet);

    // 7. Complete the block, and the frame with its last block.
    if (!completeBlock()) {
        return true;
    }
    finishBlock();
    if (s_Fec.blockNumber != s_Fec.lastBlockNumber) {
        s_Fec.blockNumber++;
        return true;
    }
    deliverFrame();
    s_Fec.currentFrameNumber++;
    s_Fec.blockNumber = 0;
    s_Fec.lastBlockNumber = 0;
    return true;
}

void StrmGetVideoFecRepairs(uint32_t* repairedBlocks, uint32_t* rebuiltPackets)
{
    *repairedBlocks = s_RepairedBlocks;
    *rebuiltPackets = s_RebuiltPackets;
}
