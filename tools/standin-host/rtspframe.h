// The encrypted RTSP framing: 4 bytes big-endian length with the top bit set, 4 bytes
// big-endian sequence number, the 16-byte GCM tag, then the AES-128-GCM ciphertext. The IV is
// the sequence number little-endian, six zero bytes and two letters naming the sender: "CR" for
// client requests, "HR" for host replies.
#pragma once

#include <QByteArray>
#include <QString>

constexpr int kRtspFrameHeaderBytes = 24;
constexpr quint32 kRtspFrameEncryptedBit = 0x80000000u;

// How a reply frame is damaged on purpose, for the client's tests.
enum class RtspFrameFault
{
    None,
    Short,    // 16 bytes in all: no room for the header
    ClearTop, // length without its top bit
    Partial,  // the frame cut in the middle
    Excess,   // eight bytes after the frame
    BadTag,   // one tag byte flipped
    Replay,   // sealed with the previous reply's sequence number, as a replayed frame is
};

// Parses a fault name of the config ("short", "cleartop", ...); false for an unknown one.
bool rtspFrameFaultFromName(const QString& name, RtspFrameFault& fault);

// Length of the whole frame announced by the first four bytes of `buffer` (at least four), or -1
// with `error` when the top bit is clear or the frame would exceed `maxBytes`.
qint64 rtspFrameSize(const QByteArray& buffer, qint64 maxBytes, QString& error);

// Decrypts one complete client request frame with the 16-byte key.
bool openRtspRequestFrame(const QByteArray& key, const QByteArray& frame, QByteArray& plain,
                          quint32& sequence, QString& error);

// Encrypts a host reply with the host's sequence number; applies `fault` to the result.
QByteArray sealRtspReplyFrame(const QByteArray& key, quint32 sequence, const QByteArray& plain,
                              RtspFrameFault fault);
