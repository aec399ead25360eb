/*
 * Builds and parses the video stream's packet buffers and holds the table of control-stream calls
 * the video code makes. Each packet is one allocation with its data right after the struct.
 * videoParsePacket reads the RTP header and the frame header that follows it into the packet's
 * fields.
 */
#include "videopacket.h"

#include "controlstream.h"

#include <cstdlib>

namespace {

uint32_t readBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t readLe32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The default table, also used to restore the real calls after a test replacement.
const VideoControlCalls kRealControlCalls = {
    connectionSawFrame,          connectionReceivedCompleteFrame,
    connectionDetectedFrameLoss, connectionSendFrameFecStatus,
    StrmRequestIdrFrame,         isReferenceFrameInvalidationEnabled,
};

} // namespace

VideoControlCalls VideoControl = kRealControlCalls;

void videoSetControlCallsForTesting(const VideoControlCalls* calls)
{
    // The table is copied, so the caller's struct need not outlive this call.
    VideoControl = calls != nullptr ? *calls : kRealControlCalls;
}

VideoPacket* videoAllocatePacket(int capacity)
{
    auto* packet = static_cast<VideoPacket*>(std::malloc(sizeof(VideoPacket) + size_t(capacity)));
    if (packet == nullptr) {
        return nullptr;
    }
    packet->next = nullptr;
    packet->length = 0;
    // The data buffer starts right after the struct in the same block, so one free releases both.
    packet->data = reinterpret_cast<char*>(packet + 1);
    return packet;
}

void videoFreePacket(VideoPacket* packet)
{
    std::free(packet);
}

bool videoParsePacket(VideoPacket* packet, bool hostSendsMultiFec)
{
    const auto* d = reinterpret_cast<const uint8_t*>(packet->data);
    if (packet->length < kVideoRtpHeaderBytes) {
        return false;
    }
    packet->rtpFlags = d[0];
    packet->rtpHeaderBytes =
        kVideoRtpHeaderBytes + ((d[0] & kVideoRtpFlagExtension) != 0 ? kVideoRtpExtensionBytes : 0);
    // A second length check is needed because the header size is only known after reading the
    // extension bit; with the bit set the datagram needs 16 + 16 = 32 bytes.
    if (packet->length < packet->rtpHeaderBytes + kVideoFrameHeaderBytes) {
        return false;
    }
    packet->sequenceNumber = uint16_t(d[2] << 8 | d[3]);
    packet->timestamp = readBe32(d + 4);
    packet->ssrc = readBe32(d + 8);

    const uint8_t* h = d + packet->rtpHeaderBytes;
    // The packet index is the upper 24 bits of a little-endian word, so shifting right by 8 drops
    // the low byte.
    packet->streamPacketIndex = readLe32(h + kVideoStreamPacketIndexOffset) >> 8;
    packet->frameIndex = readLe32(h + kVideoFrameIndexOffset);
    packet->flags = h[kVideoFlagsOffset];
    if (hostSendsMultiFec) {
        packet->multiFecFlags = h[kVideoMultiFecFlagsOffset];
        // Example: a blocks byte of 0x90 gives this block 1 and last block 2.
        packet->fecBlockNumber = (h[kVideoMultiFecBlocksOffset] >> 4) & 0x3;
        packet->fecLastBlockNumber = (h[kVideoMultiFecBlocksOffset] >> 6) & 0x3;
    } else {
        packet->multiFecFlags = kVideoDefaultMultiFecFlags;
        packet->fecBlockNumber = 0;
        packet->fecLastBlockNumber = 0;
    }
    const uint32_t fecInfo = readLe32(h + kVideoFecInfoOffset);
    // Example: fecInfo 0x01403140 gives 5 data shards, shard index 3 and 20 percent.
    packet->fecDataShards = int(fecInfo >> 22);
    packet->fecShardIndex = int((fecInfo >> 12) & 0x3FF);
    packet->fecPercentage = int((fecInfo >> 4) & 0xFF);
    packet->isParity = false;
    // A 90 kHz clock gives milliseconds; 900000 ticks become 9000 ms.
    packet->presentationTimeMs = packet->timestamp / 90;
    return true;
}
