/*
 * Reads the RTP sequence number and the FEC block position of a relayed media datagram, for video
 * or audio. Both parsers fill a PacketInfo in two stages: the sequence once a 12-byte RTP header
 * is present, then the block fields only when the rest of the header fits. A short packet, or an
 * audio one of any other payload type, comes back with hasBlock false.
 */
#include "mediaheader.h"

namespace {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kRtpExtensionSize = 4;
constexpr uint8_t kRtpExtensionFlag = 0x10;
constexpr size_t kVideoFrameHeaderSize = 16;

constexpr uint8_t kAudioDataPayloadType = 97;
constexpr uint8_t kAudioFecPayloadType = 127;
constexpr size_t kAudioFecHeaderSize = 12;
constexpr int kAudioDataShards = 4;
constexpr int kAudioParityShards = 2;

uint32_t readLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readBe16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

} // namespace

PacketInfo parseVideoPacket(const uint8_t* data, size_t length)
{
    PacketInfo info;
    if (length < kRtpHeaderSize) {
        return info;
    }
    info.hasSequence = true;
    info.sequence = readBe16(data + 2);
    const size_t rtp =
        (data[0] & kRtpExtensionFlag) ? kRtpHeaderSize + kRtpExtensionSize : kRtpHeaderSize;
    if (length < rtp + kVideoFrameHeaderSize) {
        return info;
    }
    const uint8_t* header = data + rtp;
    const uint8_t blocks = header[11];
    const uint32_t fecInfo = readLe32(header + 12);
    // Bits 4..11 of the FEC info are a parity percentage.
    const int percentage = int((fecInfo >> 4) & 0xFF);
    info.hasBlock = true;
    info.frame = readLe32(header + 4);
    info.block = (blocks >> 4) & 0x3;
    info.lastBlock = (blocks >> 6) & 0x3;
    info.dataShards = int(fecInfo >> 22);
    info.shard = int((fecInfo >> 12) & 0x3FF);
    // Parity count is the percentage of D rounded up, e.g. D=10 at 25% gives (250+99)/100 = 3.
    info.parityShards = (info.dataShards * percentage + 99) / 100;
    return info;
}

PacketInfo parseAudioPacket(const uint8_t* data, size_t length)
{
    PacketInfo info;
    if (length < kRtpHeaderSize) {
        return info;
    }
    info.hasSequence = true;
    info.sequence = readBe16(data + 2);
    const uint8_t payloadType = data[1] & 0x7F;
    uint16_t base = 0;
    if (payloadType == kAudioDataPayloadType) {
        // Four consecutive data sequences share a block: sequence 1027 gives base 1024, shard 3
        // and frame 256.
        base = uint16_t(info.sequence & ~3u);
        info.shard = info.sequence - base;
    } else if (payloadType == kAudioFecPayloadType &&
               length >= kRtpHeaderSize + kAudioFecHeaderSize && data[12] < kAudioParityShards) {
        // A FEC packet names its block base directly, and its parity index (0 or 1) follows the
        // four data shards.
        base = readBe16(data + 14);
        info.shard = kAudioDataShards + data[12];
    } else {
        return info;
    }
    info.hasBlock = true;
    info.frame = base >> 2;
    info.dataShards = kAudioDataShards;
    info.parityShards = kAudioParityShards;
    return info;
}
