/*
 * Builds the audio stream's UDP datagrams one Opus packet at a time. add stamps each payload with
 * an RTP header that carries the running sequence number and timestamp, after first passing it
 * through encrypt when a key was given. It also collects the payloads of each block of four
 * sequence numbers in m_blockPayloads. When a block's last data packet arrives and all four
 * payloads have one size, parity computes two parity shards with jerasure, and add appends two FEC
 * packets after that data packet. The sequence, timestamp and FEC sequence counters persist across
 * calls, so calls must come in packet order.
 */
#include "audiopacketizer.h"

#include <QString>

#include <jerasure.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// jerasure's word size w: with 8 bits, each byte of a shard is one GF(2^8) symbol.
constexpr int kGaloisWordBits = 8;
constexpr int kAesBlockBytes = 16;
constexpr int kKeyBytes = 16;
// The audio code's fixed parity rows (data columns 0..3), in GF(2^8) with polynomial 0x11D,
// jerasure's default field for 8-bit words.
constexpr int kParityRows[AudioPacketizer::kBlockFecPackets * AudioPacketizer::kBlockDataPackets] =
    {
        0x77, 0x40, 0x38, 0x0E, // parity shard 0
        0xC7, 0xA7, 0x0D, 0x6C, // parity shard 1
};

// Big-endian writers for the RTP and FEC header fields; the caller must provide 2 or 4 writable
// bytes.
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

// The first byte 0x80 is RTP version 2 with no padding, no extension and no CSRCs. The marker bit
// is never set, and every packet carries the same SSRC.
QByteArray rtpHeader(int payloadType, quint16 sequence, quint32 timestamp)
{
    QByteArray h(AudioPacketizer::kRtpHeaderBytes, '\0');
    h[0] = char(0x80);
    h[1] = char(payloadType);
    putBe16(h.data() + 2, sequence);
    putBe32(h.data() + 4, timestamp);
    putBe32(h.data() + 8, AudioPacketizer::kSsrc);
    return h;
}

} // namespace

AudioPacketizer::AudioPacketizer(quint16 firstSequence, int packetDurationMs, const QByteArray& key,
                                 quint32 keyId)
    : m_sequence(firstSequence), m_durationMs(packetDurationMs), m_key(key), m_keyId(keyId)
{}

bool AudioPacketizer::encrypt(quint16 sequence, const QByteArray& plain, QByteArray& out) const
{
    // A fresh IV per packet: the key id plus the sequence number, big-endian, then zeros.
    unsigned char iv[kAesBlockBytes] = {};
    // The sum wraps modulo 2^32, so key id 0xFFFFFFFF with sequence 2 gives 0x00000001. The IV
    // depends only on the key id and the packet's sequence number.
    putBe32(reinterpret_cast<char*>(iv), m_keyId + sequence);
    using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Sized for the whole ciphertext. 100 plain bytes give (6 + 1) * 16 = 112, and 96 bytes also
    // give 112, since PKCS#7 then adds a full block. The last check in the chain below confirms
    // that OpenSSL wrote exactly that many.
    out.resize((plain.size() / kAesBlockBytes + 1) * kAesBlockBytes); // PKCS#7 adds 1..16
    int length = 0, finalLength = 0;
    // Each step runs only if the one before succeeded, so a wrong key length or a failed
    // allocation stops the chain before OpenSSL gets the key.
    const bool ok =
        m_key.size() == kKeyBytes && ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(m_key.constData()), iv) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length,
                            &finalLength) == 1 &&
        length + finalLength == out.size();
    if (!ok)
        out.clear();
    return ok;
}

bool AudioPacketizer::parity(QList<QByteArray>& shards) const
{
    // add calls this only with four payloads of one size, so the first payload's size holds for
    // all of them.
    const int size = int(m_blockPayloads.first().size());
    // jerasure works on whole machine words: shards padded with zeros to a multiple.
    const int words = int(sizeof(long));
    // With 8-byte longs, 161 bytes round up to 168 and 160 bytes stay 160. The result is zero only
    // for empty payloads.
    const int padded = (size + words - 1) / words * words;
    if (padded == 0)
        return false;
    // Zero-filled copies, so the padding bytes are encoded as zeros.
    std::vector<std::vector<char>> data(kBlockDataPackets, std::vector<char>(size_t(padded)));
    std::vector<std::vector<char>> coding(kBlockFecPackets, std::vector<char>(size_t(padded)));
    char* dataPtrs[kBlockDataPackets];
    char* codingPtrs[kBlockFecPackets];
    for (int i = 0; i < kBlockDataPackets; ++i) {
        std::memcpy(data[size_t(i)].data(), m_blockPayloads[i].constData(), size_t(size));
        dataPtrs[i] = data[size_t(i)].data();
    }
    for (int j = 0; j < kBlockFecPackets; ++j)
        codingPtrs[j] = coding[size_t(j)].data();
    int matrix[std::size(kParityRows)]; // jerasure wants it writable
    std::copy(std::begin(kParityRows), std::end(kParityRows), matrix);
    // With 8-bit words, each parity byte depends only on the data bytes at the same offset. The
    // zero padding therefore yields zero parity bytes past `size`, and the truncation below drops
    // them.
    jerasure_matrix_encode(kBlockDataPackets, kBlockFecPackets, kGaloisWordBits, matrix, dataPtrs,
                           codingPtrs, padded);
    shards.clear();
    for (int j = 0; j < kBlockFecPackets; ++j)
        shards.append(QByteArray(coding[size_t(j)].data(), size));
    return true;
}

bool AudioPacketizer::add(const QByteArray& opus, const AudioPacketizerSettings& settings,
                          QList<AudioDatagram>& out, QString& error)
{
    const quint16 sequence = m_sequence;
    const quint32 timestamp = m_timestamp;
    QByteArray payload = opus;
    if (!m_key.isEmpty() && !encrypt(sequence, opus, payload)) {
        error = QStringLiteral("encryption of packet %1 failed").arg(sequence);
        return false;
    }
    // Blocks are aligned to sequence numbers divisible by four. Since 65536 is also divisible by
    // four, the alignment survives the 16-bit wrap from 65535 to 0.
    const int indexInBlock = sequence % kBlockDataPackets;
    // Index 0 starts a new block and records its base sequence and timestamp for the FEC headers.
    // For example, a run that starts at 6 collects nothing for 6 and 7, so its first complete
    // block starts at 8.
    if (indexInBlock == 0) {
        m_blockPayloads.clear();
        m_blockBase = sequence;
        m_blockTimestamp = timestamp;
    }
    // A run that starts inside a block leaves that block without parity.
    if (!m_blockPayloads.isEmpty() || indexInBlock == 0)
        m_blockPayloads.append(payload);

    // The data packet goes first, so FEC packets always follow the data packet that closes their
    // block.
    QList<AudioDatagram> datagrams{
        {rtpHeader(kDataPayloadType, sequence, timestamp) + payload, false}};
    if (indexInBlock == kBlockDataPackets - 1 && m_blockPayloads.size() == kBlockDataPackets) {
        // Parity needs shards of one length, so any size mismatch counts the block as unprotected
        // and sends no FEC.
        bool sameSize = true;
        for (const QByteArray& p : m_blockPayloads)
            sameSize = sameSize && p.size() == m_blockPayloads.first().size();
        if (!sameSize) {
            ++m_unprotectedBlocks;
        } else if (settings.fec) {
            QList<QByteArray> shards;
            if (!parity(shards)) {
                error = QStringLiteral("no parity for the block at %1").arg(m_blockBase);
                return false;
            }
            // badFecBase shifts the announced base by one, so it is never a multiple of four.
            const quint16 base = quint16(m_blockBase + (settings.badFecBase ? 1 : 0));
            for (int j = 0; j < kBlockFecPackets; ++j) {
                // FEC packets use their own sequence counter, which starts at 0 for each
                // packetizer. They carry the block's first timestamp, not the current one.
                QByteArray fec = rtpHeader(kFecPayloadType, m_fecSequence++, m_blockTimestamp);
                // The FEC header holds, in order: the shard index, the data payload type, the
                // block's base sequence, its timestamp and the SSRC.
                QByteArray fields(kFecHeaderBytes, '\0');
                fields[0] = char(j);
                fields[1] = char(kDataPayloadType);
                putBe16(fields.data() + 2, base);
                putBe32(fields.data() + 4, m_blockTimestamp);
                putBe32(fields.data() + 8, kSsrc);
                datagrams.append({fec + fields + shards[j], true});
            }
            ++m_protectedBlocks;
        }
        // Cleared whether or not parity went out, so a complete block sent with fec off counts in
        // neither counter.
        m_blockPayloads.clear();
    }
    out += datagrams;
    // Advanced only on success: every failing return leaves the sequence and timestamp unchanged.
    ++m_sequence;
    // The timestamp counts milliseconds from 0, so with 5 ms packets it runs 0, 5, 10 and so on.
    m_timestamp += quint32(m_durationMs);
    return true;
}
