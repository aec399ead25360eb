// How input packets are wrapped below 7.1.431, read per client connection: AES-128-GCM
// (generation 7) or AES-128-CBC (older), both with the session key and an IV that starts from
// the key id and then follows the packets. Pure state per connection; main thread only.
#pragma once

#include <QByteArray>
#include <QString>

// The IV the client starts from: the key id big-endian, then twelve zero bytes.
QByteArray inputStartingIv(qint64 keyId);

class InputChain
{
public:
    // Starts over from this key and key id when they are not the ones in use (a new session
    // key means a new stream).
    void prepare(const QByteArray& key, qint64 keyId);

    // `wrapped`: the 16-byte tag, then the ciphertext. The IV moves on to the last 16 bytes of
    // the ciphertext when there are at least 16, whether the tag checks out or not, as the
    // sender's does; `ivKept` tells when it could not.
    bool openGcm(const QByteArray& wrapped, QByteArray& packet, QString& error, bool& ivKept);
    // `wrapped`: CBC ciphertext chained from the previous packet. The sender pads with the pad
    // count (nothing when already whole blocks), so the packet's own size field says where the
    // padding starts. On a padding error `packet` holds everything decrypted.
    bool openCbc(const QByteArray& wrapped, QByteArray& packet, QString& error);

    bool warnedIvKept = false; // the IV-reuse warning was given for this connection

private:
    QByteArray m_key;
    qint64 m_keyId = 0;
    QByteArray m_iv;
};
