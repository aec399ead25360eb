/*
 * Decrypts input packets for one connection. InputChain holds the key, the key id and the current
 * IV. prepare() must come before each open call, and it restarts the IV only when the key or the
 * id changes. Both openGcm and openCbc advance the IV to the last ciphertext block, so packets
 * must be opened in arrival order.
 */
#include "inputcipher.h"

#include "aescbc.h"
#include "aesgcm.h"

#include <QtEndian>

namespace {

constexpr int kBlockBytes = 16;
constexpr int kTagBytes = 16;
constexpr int kKeyBytes = 16;
constexpr int kSizeFieldBytes = 4;

} // namespace

QByteArray inputStartingIv(qint64 keyId)
{
    QByteArray iv(kBlockBytes, '\0');
    // Only the low 32 bits of the id are used. Example: key id 5 gives bytes 00 00 00 05 followed
    // by twelve zero bytes.
    qToBigEndian(quint32(keyId), iv.data());
    return iv;
}

void InputChain::prepare(const QByteArray& key, qint64 keyId)
{
    // An empty IV means prepare() has never run. Otherwise, repeating the same key and id keeps
    // the chain where it is.
    if (!m_iv.isEmpty() && key == m_key && keyId == m_keyId)
        return;
    m_key = key;
    m_keyId = keyId;
    m_iv = inputStartingIv(keyId);
    warnedIvKept = false;
}

bool InputChain::openGcm(const QByteArray& wrapped, QByteArray& packet, QString& error,
                         bool& ivKept)
{
    packet.clear();
    ivKept = false;
    if (m_key.size() != kKeyBytes) {
        error = QStringLiteral("no session key (launch, resume or POST /session first)");
        return false;
    }
    if (wrapped.size() < kTagBytes) {
        error = QStringLiteral("%1 bytes cannot hold the GCM tag").arg(wrapped.size());
        return false;
    }
    const QByteArray tag = wrapped.left(kTagBytes);
    const QByteArray cipherText = wrapped.mid(kTagBytes);
    const bool ok = aesGcmOpen(m_key, m_iv, cipherText, tag, packet);
    // With less than one block of ciphertext, the IV stays as it was and the caller learns this
    // through ivKept.
    if (cipherText.size() >= kBlockBytes)
        m_iv = cipherText.right(kBlockBytes);
    else
        ivKept = true;
    if (!ok)
        error = QStringLiteral("%1 bytes do not decrypt with AES-GCM (wrong key, IV or tag)")
                    .arg(wrapped.size());
    return ok;
}

bool InputChain::openCbc(const QByteArray& wrapped, QByteArray& packet, QString& error)
{
    packet.clear();
    if (m_key.size() != kKeyBytes) {
        error = QStringLiteral("no session key (launch, resume or POST /session first)");
        return false;
    }
    if (wrapped.isEmpty() || wrapped.size() % kBlockBytes != 0) {
        error = QStringLiteral("%1 bytes are not whole AES blocks").arg(wrapped.size());
        return false;
    }
    QByteArray plain;
    const bool ok = aesCbcDecrypt(m_key, m_iv, wrapped, plain);
    // The chain moves on even when decryption fails, so one bad packet does not put every later
    // one out of step.
    m_iv = wrapped.right(kBlockBytes);
    if (!ok) {
        error = QStringLiteral("%1 bytes do not decrypt with AES-CBC").arg(wrapped.size());
        return false;
    }
    // Example: a size field of 20 gives size 24. With 32 bytes decrypted, pad is 8, and bytes 24
    // to 31 must each equal 8. With exactly 24 bytes, pad is 0 and no byte is checked.
    const qint64 size = qint64(qFromBigEndian<quint32>(plain.constData())) + kSizeFieldBytes;
    const qint64 pad = plain.size() - size;
    // A negative pad means the size field claims more than was decrypted. A pad of 16 or more
    // would be a whole extra block, which this sender never adds.
    bool padOk = pad >= 0 && pad < kBlockBytes;
    for (qint64 i = size; padOk && i < plain.size(); ++i)
        padOk = quint8(plain[int(i)]) == quint8(pad);
    if (!padOk) {
        packet = plain;
        error = QStringLiteral("size field %1 does not fit %2 decrypted bytes with their padding")
                    .arg(size - kSizeFieldBytes)
                    .arg(plain.size());
        return false;
    }
    packet = plain.left(int(size));
    return true;
}
