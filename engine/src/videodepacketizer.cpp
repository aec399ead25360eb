/*
 * Reassembles the host's video packets into decode units and hands them to the decoder sink.
 * videoDepacketizePacket checks frame and packet order; startFrame strips the host header,
 * delimiters and SEI from a frame's first packet; each payload is then chained onto a
 * DECODE_BUFFER list whose entries own the packet or a copy. On the last packet, finishFrame
 * either drops the frame or has deliverFrame submit it directly or queue it. The sink takes queued
 * units with videoWaitForUnit or videoPollUnit and returns every unit through videoCompleteUnit,
 * which frees it and may start a key-frame wait. The atomics carry the key-frame and start state
 * that both sides change. videoDepacketizerInitialize must run before any of this.
 */
#include "videodepacketizer.h"

#include "connection.h"
#include "log.h"
#include "platform.h"
#include "queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The queue limit once the sink has taken its first unit.
constexpr int kUnitQueueLimit = 15;
// Until the sink takes its first unit (its decoder is still being made while the stream has
// begun), the queue keeps the stream from its first key frame: up to 2 s at 60 fps, rather than
// overflowing and asking for a key frame the first unit already is. The limit then narrows to
// kUnitQueueLimit as the sink catches up.
constexpr int kStartHoldUnits = 120;
// After this many frames dropped in a row, recovery by invalidation has failed: start over from
// a key frame.
constexpr int kConsecutiveDropLimit = 120;
// Status given to units flushed from the queue because the decoder needs a key frame.
constexpr int kUnitFlushedStatus = -1000;

// H.264 and HEVC unit types the assembly looks at.
constexpr int kH264Idr = 5;
// NAL unit type numbers, compared after nalType has extracted the type bits.
constexpr int kH264Sei = 6;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH264Aud = 9;
// HEVC types 16 to 21 count as key pictures, and 0 to 31 as picture data.
constexpr int kHevcRapFirst = 16;
constexpr int kHevcRapLast = 21;
constexpr int kHevcVclLast = 31;
constexpr int kHevcVps = 32;
constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcAud = 35;
constexpr int kHevcSeiPrefix = 39;

// Host frame types in byte 3 of the frame header.
constexpr int kHostFrameNormal = 1;
// Treated the same as kHostFrameNormal.
constexpr int kHostFrameNormalAlt = 104;
constexpr int kHostFrameKey = 2;
constexpr int kHostFrameAfterInvalidationI = 4;
constexpr int kHostFrameAfterInvalidationP = 5;

// `unit` is the first member, so the DECODE_UNIT pointer given to the sink converts back to the
// QueuedUnit that videoCompleteUnit frees.
struct QueuedUnit
{
    DECODE_UNIT unit; // first: the unit's address is the item's
    BoundedQueueEntry entry;
};

struct AssemblyState
{
    // Frames numbered below this are refused and their packets freed.
    uint32_t nextFrameNumber = 1;
    // The frame after the last one delivered; it is the lower end of every loss range reported to
    // the host.
    uint32_t startFrameNumber = 0;
    // Starting at 0xFFFFFF makes index 0 the expected next packet after the 24-bit wrap.
    uint32_t lastStreamPacketIndex = 0xFFFFFF; // -1 in 24 bits
    uint32_t frameNumber = 0;                  // of the frame being built
    bool decodingFrame = false;
    int frameType = FRAME_TYPE_PFRAME;
    uint64_t firstPacketReceiveTimeMs = 0;
    bool haveStreamFirstFrameTime = false;
    uint64_t streamFirstFrameTimeMs = 0;
    uint32_t presentationTimeMs = 0;
    uint16_t hostProcessingLatency = 0;
    uint16_t lastPacketPayloadLength = 0;
    // Singly linked list of the current frame's buffers, with `totalLength` as the sum of their
    // lengths.
    VideoFrameBuffer* head = nullptr;
    VideoFrameBuffer* tail = nullptr;
    int totalLength = 0;
    int consecutiveDrops = 0;
    // Set when a frame is dropped while invalidation is used; frames are dropped until the host
    // marks a post-invalidation frame.
    bool waitingForRecoveryFrame = false;
    // Set on a network gap; the next frame finished during a key-frame wait asks for a key frame
    // once.
    bool waitingForNextSuccessfulFrame = false;
};

AssemblyState s_Asm;

// Shared with the threads that complete units.
std::atomic<bool> s_WaitingForKeyFrame{true};
// Set when the decoder asks for a key frame; finishFrame drops frames until a non-empty IDR frame
// ends.
std::atomic<bool> s_DroppingUntilKeyFrame{false};
// Until the decoder has taken a key frame, a dropped frame always leads to a key-frame wait rather
// than invalidation.
std::atomic<bool> s_DecoderAcceptedKeyFrame{false};
std::atomic<bool> s_HadSuccessfulFrame{false};
// Units handed to the sink and not yet completed.
std::atomic<int> s_UnitsOutstanding{0};
// Nothing has been dropped and the sink has taken nothing yet: the stream as the sink will see it
// still begins at the host's first key frame.
std::atomic<bool> s_StartIntact{true};

// Created with a 120-unit limit and narrowed by unitTaken.
BoundedQueue s_UnitQueue;
// Read once at initialization.
bool s_ReferenceInvalidation = false;

bool isAnnexBFormat()
{
    // H.264 and HEVC use start codes; any other negotiated format is handled as AV1.
    return (NegotiatedVideoFormat & (VFMT_MASK_H264 | VFMT_MASK_HEVC)) != 0;
}

bool isHevc()
{
    return (NegotiatedVideoFormat & VFMT_MASK_HEVC) != 0;
}

bool isAv1()
{
    return !isAnnexBFormat();
}

bool versionAtLeast(int major, int minor, int patch)
{
    return IsHostVersionAtLeast(major, minor, patch);
}

// Length of the Annex B start code at `data`, or 0.
int startCodeLength(const uint8_t* data, int length)
{
    // Example: 00 00 01 gives 3 and 00 00 00 01 gives 4; 00 00 02 gives 0.
    if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return 3;
    }
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    return 0;
}

// Offset of the next start code at or after `from`, or `length`.
int findStartCode(const uint8_t* data, int length, int from)
{
    // Also matches a 4-byte start code at `i`, so startCodeLength at the returned offset is 3 or
    // 4.
    for (int i = from; i + 3 <= length; i++) {
        if (data[i] == 0 && data[i + 1] == 0 &&
            (data[i + 2] == 1 || (data[i + 2] == 0 && i + 4 <= length && data[i + 3] == 1))) {
            return i;
        }
    }
    return length;
}

// The unit type after the start code at `data`, or -1.
int nalType(const uint8_t* data, int length)
{
    const int sc = startCodeLength(data, length);
    if (sc == 0 || sc >= length) {
        return -1;
    }
    // HEVC keeps the type in bits 1 to 6 of the first header byte, H.264 in the low 5 bits.
    // Example: H.264 0x65 gives 5 (IDR); HEVC 0x40 gives 32 (VPS).
    return isHevc() ? (data[sc] >> 1) & 0x3F : data[sc] & 0x1F;
}

bool isAud(int type)
{
    return type == (isHevc() ? kHevcAud : kH264Aud);
}

bool isSei(int type)
{
    return type == (isHevc() ? kHevcSeiPrefix : kH264Sei);
}

bool isKeyPicture(int type)
{
    return isHevc() ? (type >= kHevcRapFirst && type <= kHevcRapLast) : type == kH264Idr;
}

bool isPicture(int type)
{
    return isHevc() ? (type >= 0 && type <= kHevcVclLast) : (type >= 1 && type <= kH264Idr);
}

// For AV1, and for data without a start code, every buffer is picture data.
int bufferTypeOf(const uint8_t* data, int length)
{
    if (!isAnnexBFormat()) {
        return BUFFER_TYPE_PICDATA;
    }
    const int type = nalType(data, length);
    if (type < 0) {
        return BUFFER_TYPE_PICDATA;
    }
    if (type == (isHevc() ? kHevcSps : kH264Sps)) {
        return BUFFER_TYPE_SPS;
    }
    if (type == (isHevc() ? kHevcPps : kH264Pps)) {
        return BUFFER_TYPE_PPS;
    }
    if (isHevc() && type == kHevcVps) {
        return BUFFER_TYPE_VPS;
    }
    return BUFFER_TYPE_PICDATA;
}

// Appends at the tail. The buffer's type is taken from its own first NAL header.
void appendBuffer(VideoFrameBuffer* entry, char* data, int length)
{
    entry->buffer.next = nullptr;
    entry->buffer.data = data;
    entry->buffer.length = length;
    entry->buffer.bufferType = bufferTypeOf(reinterpret_cast<const uint8_t*>(data), length);
    if (s_Asm.tail != nullptr) {
        s_Asm.tail->buffer.next = &entry->buffer;
    } else {
        s_Asm.head = entry;
    }
    s_Asm.tail = entry;
    s_Asm.totalLength += length;
}

// The rest of the packet from `data` on becomes one buffer that keeps the packet alive.
void appendPacketBuffer(VideoPacket* packet, char* data, int length)
{
    // The buffer entry is the packet's own frameBuffer. When the unit is done, freeBufferList
    // releases the whole packet with std::free.
    packet->frameBuffer.allocation = packet;
    appendBuffer(&packet->frameBuffer, data, length);
}

// A copy of a small unit (a parameter set), so the packet it came from can go on being used.
bool appendCopiedBuffer(const char* data, int length)
{
    // One block holds the VideoFrameBuffer followed by the copied bytes, so freeing the entry
    // frees both.
    auto* entry =
        static_cast<VideoFrameBuffer*>(std::malloc(sizeof(VideoFrameBuffer) + size_t(length)));
    if (entry == nullptr) {
        return false;
    }
    char* copy = reinterpret_cast<char*>(entry + 1);
    std::memcpy(copy, data, size_t(length));
    entry->allocation = entry;
    appendBuffer(entry, copy, length);
    return true;
}

// `next` is read first because the buffer lives inside the block that is freed.
void freeBufferList(DECODE_BUFFER* buffer)
{
    while (buffer != nullptr) {
        DECODE_BUFFER* next = buffer->next;
        // Every DECODE_BUFFER is the first member of a VideoFrameBuffer.
        void* allocation = reinterpret_cast<VideoFrameBuffer*>(buffer)->allocation;
        std::free(allocation);
        buffer = next;
    }
}

void freeCollectedBuffers()
{
    freeBufferList(s_Asm.head != nullptr ? &s_Asm.head->buffer : nullptr);
    s_Asm.head = nullptr;
    s_Asm.tail = nullptr;
    s_Asm.totalLength = 0;
}

void requestKeyFrame()
{
    VideoControl.requestKeyFrame();
}

// Units flushed here were never handed to the sink, so s_UnitsOutstanding is not changed.
void freeQueuedUnits()
{
    BoundedQueueEntry* entry = boundedQueueFlush(&s_UnitQueue);
    while (entry != nullptr) {
        BoundedQueueEntry* next = entry->next;
        auto* queued = static_cast<QueuedUnit*>(entry->data);
        freeBufferList(queued->unit.bufferList);
        std::free(queued);
        entry = next;
    }
}

// Chooses a key-frame wait when invalidation is off, the decoder has not yet accepted a key frame,
// or a key-frame wait is already on; otherwise it waits for a recovery frame. Example: the 120th
// drop in a row resets the count and asks for a key frame.
void dropFrame()
{
    s_StartIntact = false;
    s_DroppingUntilKeyFrame = false;
    if (!s_ReferenceInvalidation || !s_DecoderAcceptedKeyFrame || s_WaitingForKeyFrame) {
        s_WaitingForKeyFrame = true;
    } else {
        s_Asm.waitingForRecoveryFrame = true;
    }
    if (++s_Asm.consecutiveDrops == kConsecutiveDropLimit) {
        StrmLog("Reached consecutive drop limit\n");
        s_Asm.consecutiveDrops = 0;
        s_WaitingForKeyFrame = true;
        requestKeyFrame();
    }
    freeCollectedBuffers();
}

// Skips the rest of this frame by moving nextFrameNumber past it. Then it asks for a key frame, or
// reports loss from startFrameNumber through `frame`.
void corruptFrame(uint32_t frame)
{
    s_Asm.decodingFrame = false;
    s_Asm.nextFrameNumber = frame + 1;
    dropFrame();
    if (s_WaitingForKeyFrame) {
        requestKeyFrame();
    } else {
        VideoControl.detectedFrameLoss(s_Asm.startFrameNumber, frame);
    }
}

// Must run only with a non-empty buffer list. Ownership of the list passes to the unit on every
// path except the overflow path.
void deliverFrame()
{
    const bool keyFrame = s_Asm.frameType == FRAME_TYPE_IDR;
    DECODE_UNIT unit;
    unit.frameNumber = int(s_Asm.frameNumber);
    unit.frameType = s_Asm.frameType;
    unit.hostProcessingLatency = s_Asm.hostProcessingLatency;
    unit.receiveTimeMs = s_Asm.firstPacketReceiveTimeMs;
    unit.enqueueTimeMs = PltGetMillis();
    unit.presentationTimeMs = s_Asm.presentationTimeMs;
    unit.fullLength = s_Asm.totalLength;
    unit.bufferList = s_Asm.head != nullptr ? &s_Asm.head->buffer : nullptr;
    unit.hdrActive = StrmGetCurrentHostDisplayHdrMode();
    unit.colorspace = uint8_t(unit.hdrActive ? 2 : StreamConfig.colorSpace);
    if (keyFrame) {
        s_HadSuccessfulFrame = true;
    }

    // With direct submit the unit lives on this stack. The sink's status is handled at once, and
    // videoCompleteUnit does not free the unit itself.
    if (VideoCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) {
        s_StartIntact = false;
        // The unit lives on this stack; the list now belongs to it.
        s_Asm.head = nullptr;
        s_Asm.tail = nullptr;
        s_Asm.totalLength = 0;
        s_UnitsOutstanding++;
        const int status = VideoCallbacks.submitDecodeUnit(&unit);
        videoCompleteUnit(&unit, status);
    } else {
        auto* queued = static_cast<QueuedUnit*>(std::malloc(sizeof(QueuedUnit)));
        // A failed malloc takes the overflow path.
        const int result =
            queued != nullptr
                ? (queued->unit = unit, boundedQueueOffer(&s_UnitQueue, queued, &queued->entry))
                : BOUNDED_QUEUE_BOUND_EXCEEDED;
        if (result != BOUNDED_QUEUE_SUCCESS) {
            std::free(queued);
            // Stopping: the frame is not reported as complete.
            if (result == BOUNDED_QUEUE_INTERRUPTED) {
                // Stopping: nobody will take it.
                freeCollectedBuffers();
                return;
            }
            // The key-frame wait is set before dropFrame so that it does not choose recovery by
            // invalidation. Every queued unit is then discarded.
            StrmLog("Video decode unit queue overflow\n");
            s_WaitingForKeyFrame = true;
            dropFrame(); // frees the buffers, which are still ours
            freeQueuedUnits();
            requestKeyFrame();
            return;
        }
        s_Asm.head = nullptr;
        s_Asm.tail = nullptr;
        s_Asm.totalLength = 0;
    }
    // Only a delivered frame moves the loss-range start and clears the drop streak.
    VideoControl.receivedCompleteFrame(s_Asm.frameNumber);
    s_Asm.startFrameNumber = s_Asm.nextFrameNumber;
    s_Asm.consecutiveDrops = 0;
}

// Checks in order: key-frame wait, recovery wait, dropping until a key frame, and an empty frame.
// The first that applies decides whether the frame is dropped.
void finishFrame(uint32_t frame)
{
    s_Asm.nextFrameNumber = frame + 1;
    s_Asm.decodingFrame = false;
    if (s_WaitingForKeyFrame) {
        StrmLog("Waiting for IDR frame\n");
        // The key frame is asked for only once per network gap.
        if (s_Asm.waitingForNextSuccessfulFrame) {
            requestKeyFrame();
            s_Asm.waitingForNextSuccessfulFrame = false;
        }
        dropFrame();
        return;
    }
    if (s_Asm.waitingForRecoveryFrame) {
        StrmLog("Waiting for RFI frame\n");
        VideoControl.detectedFrameLoss(s_Asm.startFrameNumber, frame);
        s_Asm.waitingForNextSuccessfulFrame = false;
        dropFrame();
        return;
    }
    if (s_DroppingUntilKeyFrame) {
        if (s_Asm.frameType == FRAME_TYPE_IDR && s_Asm.head != nullptr) {
            s_DroppingUntilKeyFrame = false;
        } else {
            dropFrame();
            return;
        }
    }
    // A frame that collected no buffers is neither dropped nor delivered; no counters change.
    if (s_Asm.head == nullptr) {
        return;
    }
    deliverFrame();
}

// Hosts older than 7.1.350 send no frame type. For them, a pending recovery wait ends by reporting
// loss up to the previous frame.
void readHostFrameType(const uint8_t* payload, int length, uint32_t frame)
{
    if (!versionAtLeast(7, 1, 350)) {
        if (s_Asm.waitingForRecoveryFrame) {
            VideoControl.detectedFrameLoss(s_Asm.startFrameNumber, frame - 1);
            s_Asm.waitingForRecoveryFrame = false;
            s_Asm.waitingForNextSuccessfulFrame = false;
        }
        return;
    }
    if (length < 4) {
        return;
    }
    const int type = payload[3];
    switch (type) {
    case kHostFrameNormal:
    case kHostFrameNormalAlt:
        break;
    case kHostFrameKey:
        // AV1 has no NAL type to show a key frame, so the host's type 2 marks the frame IDR and
        // ends the key-frame wait.
        if (isAv1()) {
            s_WaitingForKeyFrame = false;
            s_Asm.waitingForNextSuccessfulFrame = false;
            s_Asm.frameType = FRAME_TYPE_IDR;
        }
        [[fallthrough]];
    case kHostFrameAfterInvalidationI:
    case kHostFrameAfterInvalidationP:
        if (s_Asm.waitingForRecoveryFrame) {
            StrmLog("Next post-invalidation frame is: %d (%s-frame)\n", int(frame),
                    type == kHostFrameAfterInvalidationP ? "P" : "I");
            s_Asm.waitingForRecoveryFrame = false;
            s_Asm.waitingForNextSuccessfulFrame = false;
        }
        break;
    default:
        StrmLog("Unrecognized frame type: %d", type);
        break;
    }
}

// How many bytes of host header precede the encoded frame in its first packet.
int hostHeaderLength(const uint8_t* payload, int length)
{
    // A first byte of 0x01 selects the 8-byte short form. Example: a 7.1.446 host with a long
    // header skips 41 bytes.
    const bool shortForm = length > 0 && payload[0] == 0x01;
    if (versionAtLeast(7, 1, 450)) {
        return shortForm ? 8 : 44;
    }
    if (versionAtLeast(7, 1, 446)) {
        return shortForm ? 8 : 41;
    }
    if (versionAtLeast(7, 1, 415)) {
        return shortForm ? 8 : 24;
    }
    if (versionAtLeast(7, 1, 350)) {
        return 8;
    }
    if (versionAtLeast(7, 1, 320)) {
        return 12;
    }
    // For hosts older than 7.1.320, the header is 8 bytes from app major version 5 on, otherwise
    // none.
    return AppVersion.major >= 5 ? 8 : 0;
}

// Starts frame `frame` from its first packet; returns the offset of the encoded data in the
// payload.
int startFrame(VideoPacket* packet, const uint8_t* payload, int length, uint64_t receiveTimeMs)
{
    // Example: with nextFrameNumber 10 and frame 13, frames 10 to 12 are logged as lost and frame
    // 13 starts.
    const uint32_t frame = packet->frameIndex;
    if (isBefore32(s_Asm.nextFrameNumber, frame)) {
        const uint32_t dropped = frame - s_Asm.nextFrameNumber;
        if (dropped == 1) {
            StrmLog("Network dropped 1 frame (frame %d)\n", int(s_Asm.nextFrameNumber));
        } else {
            StrmLog("Network dropped %d frames (frames %d to %d)\n", int(dropped),
                    int(s_Asm.nextFrameNumber), int(frame - 1));
        }
        s_Asm.nextFrameNumber = frame;
        s_Asm.waitingForNextSuccessfulFrame = true;
        dropFrame();
    }
    // A frame whose last packet never came is abandoned.
    freeCollectedBuffers();

    // The frame type defaults to P; takeParameterSets or readHostFrameType raise it to IDR.
    s_Asm.decodingFrame = true;
    s_Asm.frameNumber = frame;
    s_Asm.frameType = FRAME_TYPE_PFRAME;
    s_Asm.firstPacketReceiveTimeMs = receiveTimeMs;
    if (!s_Asm.haveStreamFirstFrameTime) {
        s_Asm.haveStreamFirstFrameTime = true;
        s_Asm.streamFirstFrameTimeMs = receiveTimeMs;
    }
    s_Asm.presentationTimeMs = packet->presentationTimeMs;
    // A zero time is derived from receive times. Example: if the stream's first frame arrived at
    // 5000 ms and this one at 5033 ms, the time is 33.
    if (s_Asm.presentationTimeMs == 0 && frame != 0) {
        s_Asm.presentationTimeMs = uint32_t(receiveTimeMs - s_Asm.streamFirstFrameTimeMs);
    }
    s_Asm.hostProcessingLatency = 0;
    s_Asm.lastPacketPayloadLength = 0;

    if (length > 0) {
        readHostFrameType(payload, length, frame);
        // Little-endian latency in bytes 1 and 2.
        if (IsExtendedHost() && length >= 3) {
            s_Asm.hostProcessingLatency = uint16_t(payload[1] | (payload[2] << 8));
        }
        // Little-endian length of the last packet's payload, used to trim that packet.
        if (isAv1() && length >= 6) {
            s_Asm.lastPacketPayloadLength = uint16_t(payload[4] | (payload[5] << 8));
        }
    }
    int offset = hostHeaderLength(payload, length);
    // A payload shorter than the header is kept whole.
    if (length < offset) {
        offset = 0;
    }

    if (isAnnexBFormat()) {
        // With no start code at the offset, it moves to the next one; if none exists, the offset
        // becomes `length` and nothing is kept.
        if (startCodeLength(payload + offset, length - offset) == 0) {
            offset = findStartCode(payload, length, offset);
        }
        // Delimiters and supplemental information carry nothing the decoder needs.
        if (isAud(nalType(payload + offset, length - offset))) {
            const int sc = startCodeLength(payload + offset, length - offset);
            offset = findStartCode(payload, length, offset + sc);
            while (isSei(nalType(payload + offset, length - offset))) {
                const int seiStart = startCodeLength(payload + offset, length - offset);
                offset = findStartCode(payload, length, offset + seiStart);
            }
        }
    }
    return offset;
}

// The first packet of a key frame carries the parameter sets: each becomes a buffer of its own.
void takeParameterSets(VideoPacket* packet, char* data, int length)
{
    // Each unit before the first picture is copied, except AUD and SEI. At the first picture, the
    // rest of the packet becomes one buffer owning the packet. If no picture comes, the packet is
    // freed after copying.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    int offset = 0;
    while (offset < length) {
        const int sc = startCodeLength(bytes + offset, length - offset);
        // Steps at least one byte when there is no start code, so the walk always advances.
        const int next = findStartCode(bytes, length, offset + (sc > 0 ? sc : 1));
        const int type = nalType(bytes + offset, length - offset);
        if (isPicture(type)) {
            if (isKeyPicture(type)) {
                // A key picture ends the key-frame wait and both recovery waits.
                s_Asm.frameType = FRAME_TYPE_IDR;
                s_WaitingForKeyFrame = false;
                s_Asm.waitingForRecoveryFrame = false;
                s_Asm.waitingForNextSuccessfulFrame = false;
            }
            appendPacketBuffer(packet, data + offset, length - offset);
            return;
        }
        if (!isAud(type) && !isSei(type) && !appendCopiedBuffer(data + offset, next - offset)) {
            StrmLog("Video Receive: malloc() failed\n");
        }
        offset = next;
    }
    videoFreePacket(packet);
}

} // namespace

// Cleanup first frees anything left over from a previous stream before the state is reset.
void videoDepacketizerInitialize()
{
    videoDepacketizerCleanup();
    s_Asm = AssemblyState();
    s_WaitingForKeyFrame = true;
    s_DroppingUntilKeyFrame = false;
    s_DecoderAcceptedKeyFrame = false;
    s_HadSuccessfulFrame = false;
    s_UnitsOutstanding = 0;
    s_StartIntact = true;
    boundedQueueInit(&s_UnitQueue, kStartHoldUnits);
    s_ReferenceInvalidation = VideoControl.referenceFrameInvalidationEnabled();
}

void videoDepacketizerCleanup()
{
    freeQueuedUnits();
    freeCollectedBuffers();
}

bool videoHadSuccessfulFrame()
{
    return s_HadSuccessfulFrame;
}

// The frame being collected is dropped. During a key-frame wait, nothing is reported; otherwise
// loss from startFrameNumber to `frame` is reported and that frame's later packets are refused.
void videoReportFrameLoss(uint32_t frame, bool speculative)
{
    dropFrame();
    if (s_WaitingForKeyFrame) {
        return; // the key frame is asked for when the next frame ends
    }
    if (speculative) {
        StrmLog("Sending speculative RFI request for predicted loss of frame %d\n", int(frame));
    } else {
        StrmLog("Sending RFI request for unrecoverable frame %d\n", int(frame));
    }
    s_Asm.nextFrameNumber = frame + 1;
    VideoControl.detectedFrameLoss(s_Asm.startFrameNumber, frame);
}

void videoDepacketizePacket(VideoPacket* packet, uint64_t frameReceiveTimeMs)
{
    const uint32_t frame = packet->frameIndex;
    // 32-bit wrap-aware comparison; packets of frames already finished or skipped are freed.
    if (isBefore32(frame, s_Asm.nextFrameNumber)) {
        videoFreePacket(packet);
        return;
    }
    const bool startOfFrame = (packet->flags & kVideoFlagStartOfFrame) != 0;
    const uint32_t index = packet->streamPacketIndex;
    // The 24-bit packet index must increase, and a packet that is not a frame's first must follow
    // the previous one exactly. Example: after 0xFFFFFF, only 0 is accepted.
    if (!isBefore24(s_Asm.lastStreamPacketIndex, index) ||
        (!startOfFrame && index != ((s_Asm.lastStreamPacketIndex + 1) & 0xFFFFFF))) {
        StrmLog("Depacketizer detected corrupt frame: %d", int(frame));
        videoFreePacket(packet);
        corruptFrame(frame);
        return;
    }
    s_Asm.lastStreamPacketIndex = index;

    char* payload = packet->data + packet->rtpHeaderBytes + kVideoFrameHeaderBytes;
    int length = packet->length - packet->rtpHeaderBytes - kVideoFrameHeaderBytes;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload);
    // Only a start packet with known flags and FEC block 0 starts a frame.
    const bool firstPacket =
        startOfFrame && (packet->flags & ~kVideoFlagsKnown) == 0 && packet->fecBlockNumber == 0;
    int headerSkipped = 0;
    if (firstPacket) {
        headerSkipped = startFrame(packet, bytes, length, frameReceiveTimeMs);
    } else if (!s_Asm.decodingFrame || frame != s_Asm.frameNumber) {
        // The rest of a frame whose start was refused.
        videoFreePacket(packet);
        return;
    }
    payload += headerSkipped;
    length -= headerSkipped;
    bytes += headerSkipped;

    // Both the end flag and the last FEC block are required.
    const bool lastPacket = (packet->flags & kVideoFlagEndOfFrame) != 0 &&
                            packet->fecBlockNumber == packet->fecLastBlockNumber;

    if (isAnnexBFormat()) {
        // Only a first packet is checked for parameter sets. A packet that starts with a PPS keeps
        // what follows that unit; the PPS itself is not kept.
        const int type = firstPacket ? nalType(bytes, length) : -1;
        if (type == (isHevc() ? kHevcVps : kH264Sps)) {
            takeParameterSets(packet, payload, length);
        } else if (type == (isHevc() ? kHevcPps : kH264Pps)) {
            const int next = findStartCode(bytes, length, startCodeLength(bytes, length));
            if (next < length) {
                appendPacketBuffer(packet, payload + next, length - next);
            } else {
                videoFreePacket(packet);
            }
        } else if (length > 0) {
            appendPacketBuffer(packet, payload, length);
        } else {
            videoFreePacket(packet);
        }
    } else {
        // The host's last-packet length includes any header skipped. Example: l = 300 and h = 8
        // keep 292 bytes, provided the packet holds that many.
        if (lastPacket) {
            const int l = s_Asm.lastPacketPayloadLength;
            const int h = headerSkipped;
            if (h >= l) {
                StrmLog("Invalid last payload length for header on frame %u: %u <= %u", frame,
                        unsigned(l), unsigned(h));
                videoFreePacket(packet);
                corruptFrame(frame);
                return;
            }
            if (l - h > length) {
                StrmLog("Invalid last payload length for packet size on frame %u: %u > %u", frame,
                        unsigned(l - h), unsigned(length));
                videoFreePacket(packet);
                corruptFrame(frame);
                return;
            }
            length = l - h;
        }
        if (length > 0) {
            appendPacketBuffer(packet, payload, length);
        } else {
            videoFreePacket(packet);
        }
    }

    // Runs only after the packet's data has been appended or freed.
    if (lastPacket) {
        finishFrame(frame);
    }
}

// The sink's thread, after each unit it takes.
static void unitTaken()
{
    // The first take lets the queue limit narrow from 120 toward 15.
    s_StartIntact = false;
    boundedQueueNarrowLimit(&s_UnitQueue, kUnitQueueLimit);
}

bool videoWaitForUnit(PDECODE_UNIT* unit)
{
    void* data = nullptr;
    if (boundedQueueWait(&s_UnitQueue, &data) != BOUNDED_QUEUE_SUCCESS) {
        return false;
    }
    // Counted before return and balanced by videoCompleteUnit.
    s_UnitsOutstanding++;
    unitTaken();
    *unit = &static_cast<QueuedUnit*>(data)->unit;
    return true;
}

// As videoWaitForUnit, but returns false at once when no unit is queued.
bool videoPollUnit(PDECODE_UNIT* unit)
{
    void* data = nullptr;
    if (boundedQueuePoll(&s_UnitQueue, &data) != BOUNDED_QUEUE_SUCCESS) {
        return false;
    }
    s_UnitsOutstanding++;
    unitTaken();
    *unit = &static_cast<QueuedUnit*>(data)->unit;
    return true;
}

void videoWakeUnitWaiter()
{
    boundedQueueWake(&s_UnitQueue);
}

void videoShutdownUnitQueue()
{
    boundedQueueShutdown(&s_UnitQueue);
}

bool videoStartIntact()
{
    return s_StartIntact;
}

bool StrmVideoStartIntact(void)
{
    return videoStartIntact();
}

int videoUnitsOutstanding()
{
    return s_UnitsOutstanding;
}

// Every unit handed out must come back here exactly once; it frees the unit's buffers and, for
// queued units, the unit itself.
void videoCompleteUnit(PDECODE_UNIT unit, int status)
{
    // A key-frame request discards every unit still queued and drops frames until a key frame is
    // delivered.
    if (status == DR_NEED_IDR) {
        StrmLog("Requesting IDR frame on behalf of DR\n");
        s_WaitingForKeyFrame = true;
        freeQueuedUnits(); // each as if completed with kUnitFlushedStatus
        s_DroppingUntilKeyFrame = true;
        requestKeyFrame();
    } else if (status == DR_OK && unit->frameType == FRAME_TYPE_IDR) {
        s_DecoderAcceptedKeyFrame = true;
    }
    (void)kUnitFlushedStatus;
    freeBufferList(unit->bufferList);
    unit->bufferList = nullptr;
    if (!(VideoCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT)) {
        std::free(reinterpret_cast<QueuedUnit*>(unit));
    }
    s_UnitsOutstanding--;
}
