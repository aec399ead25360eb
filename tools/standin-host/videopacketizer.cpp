/*
 * Splits one encoded frame into RTP datagrams and adds Reed-Solomon parity. packetize() builds the
 * host frame header in the form chosen by VideoFrameHeaderForm::forHost(), puts it in front of the
 * frame and cuts the result into capacity-sized data packets. These are divided into FEC blocks,
 * and each block gets parity packets from a Cauchy matrix over GF(2^8). Coding matrices are cached
 * per (data, parity) pair. The sequence number and stream packet index live in the instance and
 * advance only when a frame succeeds, so frames must be packetized in sending order.
 */
#include "videopacketizer.h"

#include <cauchy.h>
#include <jerasure.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr int kRtpExtensionBytes = 4;
constexpr int kFrameHeaderBytes = 16; // the per-packet header after RTP
constexpr int kPacketOverhead = 16;   // packetSize minus this is each packet's payload
constexpr quint8 kRtpVersion = 0x80;
constexpr quint8 kRtpExtensionBit = 0x10;
constexpr quint8 kFlagPictureData = 0x1;
constexpr quint8 kFlagEndOfFrame = 0x2;
constexpr quint8 kFlagStartOfFrame = 0x4;
// Marker byte for multi-FEC framing; zero when the form has no multi-FEC.
constexpr quint8 kMultiFecFlags = 0x10;
constexpr int kMaxIndexInBlock = 1023; // 10 bits of the FEC info
// Word size w = 8, so data plus parity of one code word stays within 256.
constexpr int kGaloisWordBits = 8;

// Offsets inside the 16-byte frame header.
constexpr int kFhStreamIndex = 0;
constexpr int kFhFrameIndex = 4;
constexpr int kFhFlags = 8;
// Bytes 8-9 hold the flags and a zero byte, 10 the multi-FEC flags, 11 the block numbers, and
// 12-15 the FEC info.
constexpr int kFhMultiFecFlags = 10;
constexpr int kFhMultiFecBlocks = 11;
constexpr int kFhFecInfo = 12;

// Big-endian for the RTP fields, little-endian for the frame header fields.
void putBe16(char* p, quint16 v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

void putBe32(char* p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char(v >> (24 - 8 * i));
}

void putLe16(char* p, quint16 v)
{
    p[0] = char(v);
    p[1] = char(v >> 8);
}

void putLe32(char* p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char(v >> (8 * i));
}

struct Block
{
    int dataShards = 0;
    int parityShards = 0;
    int fecPercentage = 0;
};

// Parity shards for a percentage, rounded up: 10 data shards at 20 % give 2; at 25 % they give 3
// (250 + 99 = 349, / 100 = 3).
int parityFor(int dataShards, int percentage)
{
    return (dataShards * percentage + 99) / 100;
}

// The block's FEC percentage: the configured one, raised until the parity reaches the minimum
// (unless FEC is off), lowered until data and parity fit into one code word.
Block planBlock(int dataShards, const VideoPacketizerSettings& s)
{
    Block b;
    b.dataShards = dataShards;
    // Limited to 255 because the percentage fills an 8-bit field of the FEC info.
    int pct = std::clamp(s.fecPercentage, 0, 255);
    // Example: 5 data shards at 20 % give 1 parity shard. With minParityShards 2 the percentage
    // rises to 21, where 105 + 99 = 204 gives 2.
    while (pct > 0 && parityFor(dataShards, pct) < s.minParityShards && pct < 255 &&
           dataShards + parityFor(dataShards, pct + 1) <= VideoPacketizer::kMaxShards)
        ++pct;
    // Example: 230 data shards at 20 % need 46 parity, 276 shards in all. The loop lowers the
    // percentage to 10 %, where 23 parity make 253.
    while (pct > 0 && dataShards + parityFor(dataShards, pct) > VideoPacketizer::kMaxShards)
        --pct;
    b.fecPercentage = pct;
    b.parityShards = parityFor(dataShards, pct);
    return b;
}

} // namespace

// Checks version thresholds newest first. From 7.1.415 the short form is 8 bytes with first byte
// 0x01, and the long form is 24, 41 or 44 bytes with 0x02. From 7.1.350 the form is 8 bytes with
// the default first byte, and from 7.1.320 it is 12 bytes. Older hosts get 8 bytes from major 5,
// otherwise none. Latency bytes need both an extended host and a non-empty header.
VideoFrameHeaderForm VideoFrameHeaderForm::forHost(const HostVersion& v, bool preferLong)
{
    VideoFrameHeaderForm f;
    f.hasLatency = v.extended();
    f.multiFec = v.atLeast(7, 1, 431);
    f.hasFrameType = v.atLeast(7, 1, 350);
    if (v.atLeast(7, 1, 415)) {
        f.length = !preferLong ? 8 : v.atLeast(7, 1, 450) ? 44 : v.atLeast(7, 1, 446) ? 41 : 24;
        f.firstByte = preferLong ? 0x02 : 0x01;
    } else if (v.atLeast(7, 1, 350)) {
        f.length = 8;
    } else if (v.atLeast(7, 1, 320)) {
        f.length = 12;
        f.firstByte = 0;
    } else {
        f.length = v.major >= 5 ? 8 : 0;
        f.firstByte = 0;
    }
    if (f.length == 0)
        f.hasLatency = false;
    return f;
}

VideoPacketizer::VideoPacketizer(const VideoFrameHeaderForm& form, quint16 firstSequence)
    : m_form(form), m_sequence(firstSequence)
{}

// Frees the coding matrices cached by codingMatrix().
VideoPacketizer::~VideoPacketizer()
{
    for (auto& entry : m_matrices)
        std::free(entry.second);
}

// Returns the cached matrix for this pair, creating it on first use; a null result is not cached,
// so a later call tries again.
int* VideoPacketizer::codingMatrix(int dataShards, int parityShards)
{
    const auto key = std::make_pair(dataShards, parityShards);
    const auto it = m_matrices.find(key);
    if (it != m_matrices.end())
        return it->second;
    int* matrix = cauchy_original_coding_matrix(dataShards, parityShards, kGaloisWordBits);
    if (matrix)
        m_matrices.emplace(key, matrix);
    return matrix;
}

// Example: packetSize 1024 gives a capacity of 1008. An 8-byte header plus a 20,000-byte frame
// makes 20,008 bytes, so 20 packets. With the default limit of 100 per block that is one block,
// which gets 4 parity packets at 20 %.
bool VideoPacketizer::packetize(const VideoPacketizerSettings& s, quint32 frameIndex,
                                quint32 timestamp, quint8 frameType, quint16 latencyTenthsMs,
                                const QByteArray& encoded, PacketizedFrame& out, QString& error)
{
    out = PacketizedFrame();
    const int capacity = s.packetSize - kPacketOverhead;
    // The header must fit into the first packet with room left for frame data.
    if (capacity <= m_form.length) {
        error = QStringLiteral("packet size %1 leaves no room for the frame").arg(s.packetSize);
        return false;
    }

    // The host frame header; for AV1 it tells how much of the last packet is frame.
    QByteArray header(m_form.length, '\0');
    const qint64 total = qint64(m_form.length) + encoded.size();
    const qint64 packets = (total + capacity - 1) / capacity;
    // A zero-length header has no fields to write.
    if (m_form.length >= 8) {
        header[0] = char(m_form.firstByte);
        if (m_form.hasLatency)
            putLe16(header.data() + 1, latencyTenthsMs);
        if (m_form.hasFrameType)
            header[3] = char(frameType);
        // Example: 20,008 bytes in 20 packets of 1008 leave 20,008 − 19 × 1008 = 856 bytes in the
        // last packet.
        if (s.av1)
            putLe16(header.data() + 4, quint16(total - (packets - 1) * capacity));
    }

    // Fewest blocks within the shard limit, as equal as possible.
    int blockCount = 1;
    // Example: 250 packets with 100 per block need 3 blocks, of 84, 83 and 83 packets.
    if (m_form.multiFec) {
        const qint64 perBlock = std::clamp(s.maxDataShardsPerBlock, 1, kMaxShards);
        blockCount = int(std::min<qint64>((packets + perBlock - 1) / perBlock, kMaxBlocks));
        // With at most four blocks of 255, a frame of more than 1020 packets is refused whatever
        // maxDataShardsPerBlock is.
        if ((packets + blockCount - 1) / blockCount > kMaxShards) {
            error = QStringLiteral("frame of %1 bytes needs %2 packets, more than %3 blocks of %4")
                        .arg(encoded.size())
                        .arg(packets)
                        .arg(kMaxBlocks)
                        .arg(kMaxShards);
            return false;
        }
    } else if (packets > kMaxIndexInBlock) {
        error = QStringLiteral("frame of %1 bytes needs %2 packets, more than one block holds")
                    .arg(encoded.size())
                    .arg(packets);
        return false;
    }
    const QByteArray payload = header + encoded;

    // With the extension the RTP header is 16 bytes, and its extra 4 stay zero.
    const int rtpBytes = kRtpHeaderBytes + (s.rtpExtension ? kRtpExtensionBytes : 0);
    auto writeRtp = [&](char* p, quint16 sequence) {
        std::memset(p, 0, size_t(rtpBytes));
        p[0] = char(kRtpVersion | (s.rtpExtension ? kRtpExtensionBit : 0));
        p[1] = char(kPayloadType);
        putBe16(p + 2, sequence);
        putBe32(p + 4, timestamp);
        putBe32(p + 8, kSsrc);
    };
    // In the block byte, bits 4-5 hold the block number and bits 6-7 the last block number; block
    // 1 of 3 gives 0x10 | 0x80 = 0x90. In the FEC info, the data shard count starts at bit 22, the
    // shard index at bit 12 and the percentage at bit 4.
    auto writeFecFields = [&](char* fh, int block, const Block& b, int shardIndex) {
        putLe32(fh + kFhFrameIndex, frameIndex);
        fh[kFhMultiFecFlags] = char(m_form.multiFec ? kMultiFecFlags : 0);
        fh[kFhMultiFecBlocks] = char(m_form.multiFec ? (block << 4) | ((blockCount - 1) << 6) : 0);
        putLe32(fh + kFhFecInfo, quint32(b.dataShards) << 22 | quint32(shardIndex) << 12 |
                                     quint32(b.fecPercentage) << 4);
    };

    out.firstSequence = m_sequence;
    out.blocks = blockCount;
    out.header = header;
    // Working copies, stored back only after every block succeeds, so a refused frame leaves the
    // numbering untouched.
    quint16 sequence = m_sequence;
    quint32 streamIndex = m_streamPacketIndex;
    qint64 offset = 0;
    for (int block = 0; block < blockCount; ++block) {
        const int base = int(packets / blockCount);
        // The first packets % blockCount blocks get one extra packet each.
        const Block b = planBlock(base + (block < packets % blockCount ? 1 : 0), s);
        const quint16 lowest = sequence;
        const int firstDatagram = int(out.datagrams.size());
        int shardLength = 0;
        for (int k = 0; k < b.dataShards; ++k) {
            QByteArray chunk = payload.mid(offset, capacity);
            offset += chunk.size();
            // Zero-filling the shorter last chunk makes every data packet of the frame the same
            // length.
            if (s.padLastPacket && chunk.size() < capacity)
                chunk.append(QByteArray(capacity - chunk.size(), '\0'));
            QByteArray datagram(rtpBytes + kFrameHeaderBytes, '\0');
            char* p = datagram.data();
            writeRtp(p, quint16(lowest + k));
            char* fh = p + rtpBytes;
            // The stream packet index counts data packets only; its low 24 bits land little-endian
            // in bytes 1-3.
            putLe32(fh + kFhStreamIndex, (streamIndex++ & 0xffffff) << 8);
            fh[kFhFlags] =
                char(kFlagPictureData | (block == 0 && k == 0 ? kFlagStartOfFrame : 0) |
                     (block == blockCount - 1 && k == b.dataShards - 1 ? kFlagEndOfFrame : 0));
            writeFecFields(fh, block, b, k);
            datagram += chunk;
            // Unpadded shards can differ in length; parity is as long as the longest, with shorter
            // shards counted as zero-padded.
            shardLength = std::max(shardLength, int(datagram.size()));
            out.datagrams.append({datagram, false});
        }
        out.dataPackets += b.dataShards;

        if (b.parityShards > 0) {
            int* matrix = codingMatrix(b.dataShards, b.parityShards);
            if (!matrix) {
                error = QStringLiteral("no coding matrix for %1+%2 shards")
                            .arg(b.dataShards)
                            .arg(b.parityShards);
                out = PacketizedFrame();
                return false;
            }
            // jerasure works on whole machine words: shards padded with zeros to a multiple.
            const int words = int(sizeof(long));
            // Example: a 1036-byte shard with 8-byte longs is coded as 1040 bytes; the parity
            // datagrams keep only the first 1036.
            const int size = (shardLength + words - 1) / words * words;
            std::vector<std::vector<char>> data(size_t(b.dataShards),
                                                std::vector<char>(size_t(size)));
            std::vector<std::vector<char>> coding(size_t(b.parityShards),
                                                  std::vector<char>(size_t(size)));
            std::vector<char*> dataPtrs, codingPtrs;
            for (int k = 0; k < b.dataShards; ++k) {
                // The shards are whole datagrams, RTP and frame headers included; the vectors
                // start zeroed, which supplies the padding.
                const QByteArray& d = out.datagrams[firstDatagram + k].bytes;
                std::memcpy(data[size_t(k)].data(), d.constData(), size_t(d.size()));
                dataPtrs.push_back(data[size_t(k)].data());
            }
            for (auto& c : coding)
                codingPtrs.push_back(c.data());
            jerasure_matrix_encode(b.dataShards, b.parityShards, kGaloisWordBits, matrix,
                                   dataPtrs.data(), codingPtrs.data(), size);
            for (int j = 0; j < b.parityShards; ++j) {
                // The RTP header and FEC fields are written over the parity bytes; the rest of the
                // frame header stays as parity.
                QByteArray datagram(coding[size_t(j)].data(), shardLength);
                char* p = datagram.data();
                // Parity packets take the block's sequence numbers right after its data packets.
                writeRtp(p, quint16(lowest + b.dataShards + j));
                writeFecFields(p + rtpBytes, block, b, b.dataShards + j);
                out.datagrams.append({datagram, true});
            }
            out.parityPackets += b.parityShards;
        }
        // The quint16 cast makes sequence numbers wrap at 65536.
        sequence = quint16(lowest + b.dataShards + b.parityShards);
    }
    m_sequence = sequence;
    m_streamPacketIndex = streamIndex;
    return true;
}
