/*
 * Opens and seals encrypted control frames. openControlFrame checks the header in a fixed order,
 * rebuilds the IV from the frame's own sequence number and the client letters "CC", and passes tag
 * and ciphertext to aesGcmOpen. sealControlFrame works the other way with the host letters "HC":
 * it seals with aesGcmSeal and writes the 8-byte header in front of the tag and ciphertext. Both
 * sides get their IV from makeIv, so sender and receiver must pick the same ControlIv layout.
 */
#include "controlcipher.h"

#include "aesgcm.h"

#include <QtEndian>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kMinFrameBytes = kControlFrameHeaderBytes;
// The length field covers sequence and tag; anything at or below this carries no ciphertext
// worth a type.
constexpr int kMinLengthField = 23;

// Long16 ignores the letters and keeps only the low byte of the sequence, so sequence 0x105 gives
// iv[0] = 0x05. Short12 writes all four sequence bytes little-endian at offsets 0 to 3, leaves 4
// to 9 zero and puts the two letters at offsets 10 and 11.
QByteArray makeIv(ControlIv layout, quint32 sequence, char first, char second)
{
    if (layout == ControlIv::Long16) {
        QByteArray iv(16, '\0');
        iv[0] = char(sequence & 0xff);
        return iv;
    }
    QByteArray iv(12, '\0');
    qToLittleEndian(sequence, iv.data());
    iv[10] = first;
    iv[11] = second;
    return iv;
}

} // namespace

bool openControlFrame(const QByteArray& key, ControlIv ivLayout, const QByteArray& frame,
                      QByteArray& plain, quint32& sequence, QString& error)
{
    // Cleared first, so no failing return leaves plaintext from an earlier call in the caller's
    // buffer.
    plain.clear();
    if (frame.size() < 2) {
        error = QStringLiteral("runt packet of %1 bytes").arg(frame.size());
        return false;
    }
    const quint16 marker = qFromLittleEndian<quint16>(frame.constData());
    if (marker != kControlEncryptedMarker) {
        error = QStringLiteral("unencrypted packet on an encrypted stream (first word %1)")
                    .arg(marker, 4, 16, QLatin1Char('0'));
        return false;
    }
    if (frame.size() < kMinFrameBytes) {
        error = QStringLiteral("runt encrypted packet of %1 bytes").arg(frame.size());
        return false;
    }
    // The length counts everything after the marker and length fields: sequence (4), tag (16) and
    // ciphertext. A whole frame therefore needs 4 + length bytes.
    const quint16 length = qFromLittleEndian<quint16>(frame.constData() + 2);
    sequence = qFromLittleEndian<quint32>(frame.constData() + 4);
    if (frame.size() < 4 + int(length)) {
        error = QStringLiteral("length field %1 exceeds the packet (%2 bytes)")
                    .arg(length)
                    .arg(frame.size());
        return false;
    }
    // With 4 + 16 = 20 bytes of overhead, a length of 24 is the smallest accepted value and leaves
    // 24 − 4 − 16 = 4 ciphertext bytes.
    if (length <= kMinLengthField) {
        error = QStringLiteral("length field %1 too small to decrypt").arg(length);
        return false;
    }
    if (key.size() != kKeyBytes) {
        error = QStringLiteral("no session key (launch, resume or POST /session first)");
        return false;
    }
    const QByteArray iv = makeIv(ivLayout, sequence, 'C', 'C');
    QByteArray tag = frame.mid(kControlFrameHeaderBytes, kControlTagBytes);
    // Bytes past offset 4 + length are not read.
    const QByteArray cipherText =
        frame.mid(kControlFrameHeaderBytes + kControlTagBytes, int(length) - 4 - kControlTagBytes);
    if (!aesGcmOpen(key, iv, cipherText, tag, plain)) {
        error =
            QStringLiteral("frame %1 does not decrypt (wrong key, IV layout or tag)").arg(sequence);
        return false;
    }
    return true;
}

QByteArray sealControlFrame(const QByteArray& key, ControlIv ivLayout, quint32 sequence,
                            const QByteArray& plain)
{
    // The plaintext is capped so that the 16-bit length field 4 + 16 + ciphertext still fits:
    // 0xffff − 20 = 65515 bytes at most, because GCM ciphertext is as long as its plaintext.
    if (key.size() != kKeyBytes || plain.size() > 0xffff - 4 - kControlTagBytes)
        return {};
    const QByteArray iv = makeIv(ivLayout, sequence, 'H', 'C');
    QByteArray cipherText;
    QByteArray tag;
    if (!aesGcmSeal(key, iv, plain, cipherText, tag))
        return {};
    QByteArray frame(kControlFrameHeaderBytes, '\0');
    qToLittleEndian(kControlEncryptedMarker, frame.data());
    qToLittleEndian(quint16(4 + kControlTagBytes + cipherText.size()), frame.data() + 2);
    qToLittleEndian(sequence, frame.data() + 4);
    // Same order as openControlFrame reads: header, then tag, then ciphertext.
    return frame + tag + cipherText;
}
