// Turns the host's Opus packets into the audio stream's datagrams: one RTP data packet per
// Opus packet (AES-128-CBC encrypted when a key is given) and, after the data packet that ends
// a block of four sequence numbers, two FEC packets whose parity covers the four payloads as
// sent. Used by one sender thread.
#pragma once

#include <QByteArray>
#include <QList>

struct AudioDatagram
{
    QByteArray bytes;
    bool fec = false;
};

struct AudioPacketizerSettings
{
    bool fec = true;
    bool badFecBase = false; // announce base + 1, which no block can have
};

class AudioPacketizer
{
public:
    static constexpr int kRtpHeaderBytes = 12;
    static constexpr int kFecHeaderBytes = 12; // after the RTP header
    static constexpr int kDataPayloadType = 97;
    static constexpr int kFecPayloadType = 127;
    static constexpr quint32 kSsrc = 0x53544e41; // "STNA"
    static constexpr int kBlockDataPackets = 4;
    static constexpr int kBlockFecPackets = 2;

    // An empty `key` sends the payloads as they are.
    AudioPacketizer(quint16 firstSequence, int packetDurationMs, const QByteArray& key,
                    quint32 keyId);

    // Appends the datagrams that go out for this Opus packet to `out`; false with `error` when
    // encryption or the parity fails (nothing is appended then).
    bool add(const QByteArray& opus, const AudioPacketizerSettings& settings,
             QList<AudioDatagram>& out, QString& error);

    quint16 lastSequence() const { return quint16(m_sequence - 1); }
    // Blocks sent with FEC packets, and those sent without because their sizes differed.
    qint64 protectedBlocks() const { return m_protectedBlocks; }
    qint64 unprotectedBlocks() const { return m_unprotectedBlocks; }

private:
    bool encrypt(quint16 sequence, const QByteArray& plain, QByteArray& out) const;
    bool parity(QList<QByteArray>& shards) const;

    quint16 m_sequence;
    quint32 m_timestamp = 0;
    quint16 m_fecSequence = 0;
    int m_durationMs;
    QByteArray m_key;
    quint32 m_keyId;
    // The block being sent; only one whose first data packet was sent can be protected.
    QList<QByteArray> m_blockPayloads;
    quint16 m_blockBase = 0;
    quint32 m_blockTimestamp = 0;
    qint64 m_protectedBlocks = 0;
    qint64 m_unprotectedBlocks = 0;
};
