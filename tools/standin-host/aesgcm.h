// AES-128-GCM with a 16-byte tag, as the host's encrypted RTSP and control framings use it.
#pragma once

#include <QByteArray>

// Decrypts and checks the tag; false (and `plain` empty) on a wrong key, IV or tag.
bool aesGcmOpen(const QByteArray& key, const QByteArray& iv, const QByteArray& cipherText,
                const QByteArray& tag, QByteArray& plain);
// Encrypts; false on a bad key size or an OpenSSL failure.
bool aesGcmSeal(const QByteArray& key, const QByteArray& iv, const QByteArray& plain,
                QByteArray& cipherText, QByteArray& tag);
