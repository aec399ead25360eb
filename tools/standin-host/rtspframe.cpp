/*
 * Builds and checks the encrypted RTSP frames with AES-128-GCM. rtspFrameSize reads the length
 * word so a reader knows how many bytes to collect. openRtspRequestFrame decrypts a complete
 * client frame, and sealRtspReplyFrame encrypts a reply and can damage it on purpose. Requests and
 * replies use different IV letters, so one sequence number never gives the same IV in both
 * directions.
 */
#include "rtspframe.h"

#include "aesgcm.h"

#include <QtEndian>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

// Bytes 0-3 hold the sequence in little-endian order, bytes 4-9 stay zero, and bytes 10-11 hold
// the two letters.
QByteArray frameIv(quint32 sequence, char first, char second)
{
    QByteArray iv(kIvBytes, '\0');
    qToLittleEndian(sequence, iv.data());
    iv[10] = first;
    iv[11] = second;
    return iv;
}

} // namespace

// Names must match exactly, including case. On an unknown name, including "none", `fault` is left
// unchanged.
bool rtspFrameFaultFromName(const QString& name, RtspFrameFault& fault)
{
    static const struct
    {
        const char* name;
        RtspFrameFault fault;
    } table[] = {{"short", RtspFrameFault::Short},     {"cleartop", RtspFrameFault::ClearTop},
                 {"partial", RtspFrameFault::Partial}, {"excess", RtspFrameFault::Excess},
                 {"badtag", RtspFrameFault::BadTag},   {"replay", RtspFrameFault::Replay}};
    for (const auto& entry : table) {
        if (name == QLatin1String(entry.name)) {
            fault = entry.fault;
            return true;
        }
    }
    return false;
}

qint64 rtspFrameSize(const QByteArray& buffer, qint64 maxBytes, QString& error)
{
    // Reads only the first four bytes, so the caller must supply at least that many. A word of
    // 0x80000064 announces 100 bytes of ciphertext, giving a 124-byte frame.
    const quint32 word = qFromBigEndian<quint32>(buffer.constData());
    if (!(word & kRtspFrameEncryptedBit)) {
        error = QStringLiteral("frame length without the encrypted bit (plain request on an "
                               "encrypted session?)");
        return -1;
    }
    const qint64 size = qint64(word & ~kRtspFrameEncryptedBit) + kRtspFrameHeaderBytes;
    if (size > maxBytes) {
        error = QStringLiteral("frame of %1 bytes is larger than %2").arg(size).arg(maxBytes);
        return -1;
    }
    return size;
}

bool openRtspRequestFrame(const QByteArray& key, const QByteArray& frame, QByteArray& plain,
                          quint32& sequence, QString& error)
{
    if (key.size() != kKeyBytes) {
        error = QStringLiteral("no session key (launch, resume or POST /session first)");
        return false;
    }
    if (frame.size() < kRtspFrameHeaderBytes) {
        error = QStringLiteral("frame shorter than its header");
        return false;
    }
    // Bytes 4-7 carry the sequence, bytes 8-23 the tag, and the rest is the ciphertext.
    sequence = qFromBigEndian<quint32>(frame.constData() + 4);
    const QByteArray iv = frameIv(sequence, 'C', 'R');
    QByteArray tag = frame.mid(8, kTagBytes);
    const QByteArray cipherText = frame.mid(kRtspFrameHeaderBytes);
    if (!aesGcmOpen(key, iv, cipherText, tag, plain)) {
        error = QStringLiteral("request frame %1 does not decrypt (wrong key, IV or tag)")
                    .arg(sequence);
        return false;
    }
    return true;
}

QByteArray sealRtspReplyFrame(const QByteArray& key, quint32 sequence, const QByteArray& plain,
                              RtspFrameFault fault)
{
    const QByteArray iv = frameIv(sequence, 'H', 'R');
    QByteArray cipherText;
    QByteArray tag;
    if (!aesGcmSeal(key, iv, plain, cipherText, tag))
        return {};

    quint32 lengthWord = quint32(cipherText.size()) | kRtspFrameEncryptedBit;
    if (fault == RtspFrameFault::ClearTop)
        lengthWord &= ~kRtspFrameEncryptedBit;
    if (fault == RtspFrameFault::BadTag)
        tag[0] = char(tag[0] ^ 0x01);
    QByteArray frame(8, '\0');
    qToBigEndian(lengthWord, frame.data());
    qToBigEndian(sequence, frame.data() + 4);
    frame += tag + cipherText;

    switch (fault) {
    case RtspFrameFault::Short:
        return frame.left(16);
    case RtspFrameFault::Partial:
        // With 100 bytes of ciphertext this returns 24 + 50 = 74 bytes.
        return frame.left(kRtspFrameHeaderBytes + cipherText.size() / 2);
    case RtspFrameFault::Excess:
        return frame + QByteArray(8, '\x5a');
    // Replay changes nothing here; the frame is sealed with whatever sequence the caller passes.
    default:
        return frame;
    }
}
