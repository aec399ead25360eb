// RTSP requests as the host reads them and replies as it writes them. A request is the request
// line, header lines, an empty line and, when "Content-length" says so, a payload.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Largest request (head and payload) the host accepts; a client never needs more.
constexpr int kMaxRtspRequestBytes = 64 * 1024;

using RtspHeaders = QList<QPair<QByteArray, QByteArray>>;

struct RtspRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray protocol;
    RtspHeaders headers; // as received, in order
    QByteArray payload;

    // The last value of the header, compared without regard to case; null when absent.
    QByteArray header(const QByteArray& name) const;
};

struct RtspReply
{
    int status = 200;
    RtspHeaders headers; // CSeq first, then in order
    QByteArray payload;

    QByteArray head() const; // status line, headers, empty line
    QByteArray serialize() const { return head() + payload; }
};

enum class RtspParse
{
    Incomplete,
    Complete,
    Invalid
};

// Reads one request from the start of `buffer`. With `withPayload`, the "Content-length" bytes
// after the head belong to it (Incomplete until they are there); without, whatever follows the
// head is the payload (a packet of its own). `error` says why a request is Invalid.
RtspParse parseRtspRequest(const QByteArray& buffer, bool withPayload, RtspRequest& request,
                           QString& error);

QByteArray rtspReasonPhrase(int status);
