#include "rtspframe.h"

#include <QtEndian>

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int kKeyBytes = 16;
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray frameIv(quint32 sequence, char first, char second)
{
    QByteArray iv(kIvBytes, '\0');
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

bool rtspFrameFaultFromName(const QString& name, RtspFrameFault& fault)
{
    static const struct
    {
        const char* name;
        RtspFrameFault fault;
    } table[] = {{"short", RtspFrameFault::Short},
                 {"cleartop", RtspFrameFault::ClearTop},
                 {"partial", RtspFrameFault::Partial},
                 {"excess", RtspFrameFault::Excess},
                 {"badtag", RtspFrameFault::BadTag}};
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
    sequence = qFromBigEndian<quint32>(frame.constData() + 4);
    const QByteArray iv = frameIv(sequence, 'C', 'R');
    QByteArray tag = frame.mid(8, kTagBytes);
    const QByteArray cipherText = frame.mid(kRtspFrameHeaderBytes);
    plain.resize(cipherText.size());

    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLength,
                          bytes(cipherText), int(cipherText.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLength,
                            &finalLength) == 1;
    if (!ok) {
        error = QStringLiteral("request frame %1 does not decrypt (wrong key, IV or tag)")
                    .arg(sequence);
        plain.clear();
        return false;
    }
    plain.resize(outLength + finalLength);
    return true;
}

QByteArray sealRtspReplyFrame(const QByteArray& key, quint32 sequence, const QByteArray& plain,
                              RtspFrameFault fault)
{
    const QByteArray iv = frameIv(sequence, 'H', 'R');
    QByteArray cipherText(plain.size(), '\0');
    QByteArray tag(kTagBytes, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int outLength = 0;
    int finalLength = 0;
    const bool ok =
        key.size() == kKeyBytes && ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipherText.data()),
                          &outLength, bytes(plain), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(),
                            reinterpret_cast<unsigned char*>(cipherText.data()) + outLength,
                            &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
    if (!ok)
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
        return frame.left(kRtspFrameHeaderBytes + cipherText.size() / 2);
    case RtspFrameFault::Excess:
        return frame + QByteArray(8, '\x5a');
    default:
        return frame;
    }
}
