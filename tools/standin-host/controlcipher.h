// The control stream's encrypted framing (hosts from 7.1.431): 16-bit LE 0x0001, 16-bit LE
// length of what follows (4 + 16 + plaintext), 32-bit LE sequence number, 16-byte GCM tag,
// AES-128-GCM ciphertext. The plaintext is type, payload length and payload, little-endian.
// Pure functions; any thread.
#pragma once

#include <QByteArray>
#include <QString>

constexpr quint16 kControlEncryptedMarker = 0x0001;
constexpr int kControlFrameHeaderBytes = 8; // marker, length, sequence
constexpr int kControlTagBytes = 16;

enum class ControlIv
{
    Short12, // sequence LE, six zeros, two letters naming the sender (control encryption bit 0x1)
    Long16,  // low byte of the sequence, fifteen zeros
};

// Decrypts one client frame ("CC"). On failure `error` says which check failed, in the order
// the receiving side applies them; `sequence` is set as soon as the header is readable.
bool openControlFrame(const QByteArray& key, ControlIv iv, const QByteArray& frame,
                      QByteArray& plain, quint32& sequence, QString& error);

// Encrypts a host plaintext ("HC") with the host's sequence number; empty on failure.
QByteArray sealControlFrame(const QByteArray& key, ControlIv iv, quint32 sequence,
                            const QByteArray& plain);
