/*
 * Reads RTSP requests from raw bytes and writes the heads of replies. parseRtspRequest finds the
 * empty line that ends the head and splits the head into the request line and header lines. When
 * the payload follows the head on the same stream, it looks up Content-length through
 * RtspRequest::header and decides whether the buffer holds too little, exactly one request, or too
 * much. RtspReply::head builds the status line from rtspReasonPhrase and writes the headers in
 * their stored order.
 */
#include "rtspmessage.h"

namespace {

// Tab, every other byte below 0x20 and DEL all count as control characters; bytes from 0x80 up
// pass.
bool isPrintable(const QByteArray& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QByteArray RtspRequest::header(const QByteArray& name) const
{
    QByteArray value;
    // Every header is scanned rather than stopping at the first match, so a repeated header yields
    // its last value; when no name matches, the untouched default value is the null result.
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            value = h.second;
    }
    return value;
}

QByteArray RtspReply::head() const
{
    QByteArray text =
        "RTSP/1.0 " + QByteArray::number(status) + ' ' + rtspReasonPhrase(status) + "\r\n";
    for (const auto& h : headers)
        text += h.first + ": " + h.second + "\r\n";
    return text + "\r\n";
}

RtspParse parseRtspRequest(const QByteArray& buffer, bool withPayload, RtspRequest& request,
                           QString& error)
{
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // Without the empty line there are three cases: a head already past the limit can never
        // become valid, a packet with no payload to follow will get no more bytes, and otherwise
        // more may still arrive.
        if (buffer.size() > kMaxRtspRequestBytes) {
            error = QStringLiteral("request head larger than %1 bytes").arg(kMaxRtspRequestBytes);
            return RtspParse::Invalid;
        }
        if (!withPayload) {
            error = QStringLiteral("no empty line after the headers");
            return RtspParse::Invalid;
        }
        return RtspParse::Incomplete;
    }
    // Splitting on LF and dropping a trailing CR accepts both CR LF and bare LF line ends.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    request = RtspRequest();
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (!isPrintable(line)) {
            error = QStringLiteral("control character in line %1").arg(i + 1);
            return RtspParse::Invalid;
        }
        if (i == 0) {
            // Exactly one space must separate the three parts: "OPTIONS  x RTSP/1.0" with a double
            // space splits into four parts and is refused. The protocol part may be empty here;
            // the responder checks it later.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) {
                error = QStringLiteral("malformed request line: %1").arg(QString::fromLatin1(line));
                return RtspParse::Invalid;
            }
            request.method = parts[0];
            request.target = parts[1];
            request.protocol = parts[2];
            continue;
        }
        // A colon at position 0 means an empty header name and is refused like a line with no
        // colon; the value loses surrounding whitespace but the name keeps it.
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            error = QStringLiteral("malformed header line: %1").arg(QString::fromLatin1(line));
            return RtspParse::Invalid;
        }
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    const int bodyStart = headEnd + 4;
    if (!withPayload) {
        request.payload = buffer.mid(bodyStart);
        return RtspParse::Complete;
    }
    // The lookup ignores case, so "Content-Length" matches too; without the header the payload is
    // empty.
    const QByteArray lengthText = request.header("Content-length");
    qint64 length = 0;
    if (!lengthText.isNull()) {
        bool ok = false;
        length = lengthText.toLongLong(&ok);
        if (!ok || length < 0 || length > kMaxRtspRequestBytes) {
            error = QStringLiteral("bad Content-length: %1").arg(QString::fromLatin1(lengthText));
            return RtspParse::Invalid;
        }
    }
    // Head and payload are bounded together: with the empty line found at 100, bodyStart is 104,
    // and a Content-length of 65500 gives 65604, above 65536, so the request is Invalid.
    if (bodyStart + length > kMaxRtspRequestBytes) {
        error = QStringLiteral("request larger than %1 bytes").arg(kMaxRtspRequestBytes);
        return RtspParse::Invalid;
    }
    if (buffer.size() < bodyStart + length)
        return RtspParse::Incomplete;
    // A connection carries one request, so bytes past its payload make it Invalid rather than
    // being kept.
    if (buffer.size() > bodyStart + length) {
        error =
            QStringLiteral("%1 bytes after the request").arg(buffer.size() - bodyStart - length);
        return RtspParse::Invalid;
    }
    request.payload = buffer.mid(bodyStart, int(length));
    return RtspParse::Complete;
}

// Codes not listed get the generic phrase "Status".
QByteArray rtspReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 454:
        return "Session Not Found";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "RTSP Version Not Supported";
    default:
        return "Status";
    }
}
