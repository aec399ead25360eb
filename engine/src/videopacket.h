// The video stream's packets: the wire layout of one RTP video packet, the receive buffer that
// carries it from the socket to the decode unit, and the calls the video stream makes into the
// control stream.
//
// A VideoPacket belongs to "VideoRecv" while the FEC and assembly code hold it; once its frame is
// complete it belongs to the decode unit that lists its frameBuffer, until that unit is completed.
#pragma once

#include "Strm.h"

#include <cstddef>
#include <cstdint>

// Wire layout. RTP fields are big-endian, frame-header fields little-endian.
constexpr int kVideoRtpHeaderBytes = 12;
constexpr int kVideoRtpExtensionBytes = 4; // present when the RTP flags have kVideoRtpFlagExtension
constexpr uint8_t kVideoRtpFlagExtension = 0x10;
constexpr int kVideoFrameHeaderBytes = 16;
// Added to the packet size: the largest RTP header. Shards are this much longer than packetSize.
constexpr int kVideoMaxRtpHeaderBytes = 16;
// Encrypted datagram: IV, frame number (LE), GCM tag, then the packet.
constexpr int kVideoEncryptionIvBytes = 12;
constexpr int kVideoEncryptionHeaderBytes = 32;
// The smallest datagram looked at, before and after decryption.
constexpr int kVideoMinDatagramBytes = 12;

// Frame-header offsets, from the end of the RTP header.
constexpr int kVideoStreamPacketIndexOffset = 0; // 32-bit LE, the index in the upper 24 bits
constexpr int kVideoFrameIndexOffset = 4;        // 32-bit LE
constexpr int kVideoFlagsOffset = 8;
constexpr int kVideoMultiFecFlagsOffset = 10;
constexpr int kVideoMultiFecBlocksOffset = 11; // bits 4-5 this block, bits 6-7 last block
constexpr int kVideoFecInfoOffset = 12;        // 32-bit LE

// Frame flags.
constexpr uint8_t kVideoFlagPictureData = 0x1;
constexpr uint8_t kVideoFlagEndOfFrame = 0x2;
constexpr uint8_t kVideoFlagStartOfFrame = 0x4;
constexpr uint8_t kVideoFlagsKnown = 0x7;

// Hosts below 7.1.431 send no multi-FEC fields; their packets read as these.
constexpr uint8_t kVideoDefaultMultiFecFlags = 0x10;

// One entry of a frame's buffer list and what to free when the unit is completed: the packet it
// borrows its data from, or its own allocation for the copied parameter sets.
struct VideoFrameBuffer
{
    DECODE_BUFFER buffer;
    void* allocation;
};

// One received (or repaired) packet. `data` holds the plaintext datagram, `length` bytes of it,
// in a buffer of the stream's shard size; the fields below are read from it once.
struct VideoPacket
{
    VideoPacket* next; // pending or completed list of the FEC block

    int length;
    int rtpHeaderBytes; // 12, or 16 with the extension
    uint8_t rtpFlags;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;

    uint32_t streamPacketIndex; // 24 bits
    uint32_t frameIndex;
    uint8_t flags;
    uint8_t multiFecFlags;
    int fecBlockNumber;
    int fecLastBlockNumber;
    int fecDataShards;
    int fecShardIndex;
    int fecPercentage;

    bool isParity;
    uint32_t presentationTimeMs; // RTP timestamp / 90

    VideoFrameBuffer frameBuffer; // used once the packet's payload joins a frame

    char* data;
};

// Allocates a packet whose data buffer has room for `capacity` bytes; null when out of memory.
VideoPacket* videoAllocatePacket(int capacity);
void videoFreePacket(VideoPacket* packet);

// Reads the RTP header and frame header of `packet` (data and length set) into its fields.
// False when the datagram is too short for them.
bool videoParsePacket(VideoPacket* packet, bool hostSendsMultiFec);

// The control stream's side of the video stream: loss reports, key-frame requests and the
// frame counters behind the connection status. Tests may replace them.
struct VideoControlCalls
{
    void (*sawFrame)(uint32_t frameNumber);
    void (*receivedCompleteFrame)(uint32_t frameNumber);
    void (*detectedFrameLoss)(uint32_t startFrame, uint32_t endFrame);
    void (*sendFrameFecStatus)(const uint8_t status[21]);
    void (*requestKeyFrame)();
    bool (*referenceFrameInvalidationEnabled)();
};
extern VideoControlCalls VideoControl;
// Null restores the real control stream.
void videoSetControlCallsForTesting(const VideoControlCalls* calls);

// Serial-number comparisons across wrap-around.
inline bool isBefore16(uint16_t a, uint16_t b)
{
    return int16_t(uint16_t(a - b)) < 0;
}
inline bool isBefore24(uint32_t a, uint32_t b)
{
    const uint32_t diff = (a - b) & 0xFFFFFF;
    return diff != 0 && (diff & 0x800000) != 0;
}
inline bool isBefore32(uint32_t a, uint32_t b)
{
    return int32_t(a - b) < 0;
}
