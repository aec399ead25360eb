#include "controlcipher.h"

#include <QtEndian>

#include <memory>
#include <openssl/evp.h>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kMinFrameBytes = kControlFrameHeaderBytes;
// The length field covers sequence and tag; anything at or below this carries no ciphertext
// worth a type.
constexpr int kMinLengthField = 23;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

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

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

} // namespace

bool openControlFrame(const QByteArray& key, ControlIv ivLayout, const QByteArray& frame,
                      QByteArray& plain, quint32& sequence, QString& error)
{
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
    const quint16 length = qFromLittleEndian<quint16>(frame.constData() + 2);
    sequence = qFromLittleEndian<quint32>(frame.constData() + 4);
    if (frame.size() < 4 + int(length)) {
        error = QStringLiteral("length field %1 exceeds the packet (%2 bytes)")
                    .arg(length)
                    .arg(frame.size());
        return false;
    }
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
    const QByteArray cipherText =
        frame.mid(kControlFrameHeaderBytes + kControlTagBytes, int(length) - 4 - kControlTagBytes);
    plain.resize(cipherText.size());
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLength,
                          bytes(cipherText), int(cipherText.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kControlTagBytes, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLength,
                            &finalLength) == 1;
    if (!ok) {
        error =
            QStringLiteral("frame %1 does not decrypt (wrong key, IV layout or tag)").arg(sequence);
        plain.clear();
        return false;
    }
    plain.resize(outLength + finalLength);
    return true;
}

QByteArray sealControlFrame(const QByteArray& key, ControlIv ivLayout, quint32 sequence,
                            const QByteArray& plain)
{
    if (key.size() != kKeyBytes || plain.size() > 0xffff - 4 - kControlTagBytes)
        return {};
    const QByteArray iv = makeIv(ivLayout, sequence, 'H', 'C');
    QByteArray cipherText(plain.size(), '\0');
    QByteArray tag(kControlTagBytes, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipherText.data()),
                          &outLength, bytes(plain), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(),
                            reinterpret_cast<unsigned char*>(cipherText.data()) + outLength,
                            &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kControlTagBytes, tag.data()) == 1;
    if (!ok)
        return {};
    QByteArray frame(kControlFrameHeaderBytes, '\0');
    qToLittleEndian(kControlEncryptedMarker, frame.data());
    qToLittleEndian(quint16(4 + kControlTagBytes + cipherText.size()), frame.data() + 2);
    qToLittleEndian(sequence, frame.data() + 4);
    return frame + tag + cipherText;
}
