/*
 * Runs each accepted socket through an HttpConnection that moves through phases: an optional TLS
 * handshake, reading one head and body, an optional delay, streaming the answer, a graceful close,
 * then done. One single-shot timer holds the deadline of the current phase. When it expires, the
 * connection is aborted, except in Delaying, where expiry starts the reply. With TLS, bytes read
 * are fed to the session, plaintext is taken from it, and whatever the session queues is written
 * to the socket. HttpServer owns the listeners and the set of live connections, and it deletes a
 * connection later once that connection reports through onDone.
 */
#include "httpserver.h"

#include "tlsserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr qint64 kMaxHeaderBytes = 16 * 1024;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kRequestTimeoutMs = 10000;
constexpr int kWriteStallTimeoutMs = 30000; // no byte accepted by the peer for this long
constexpr int kCloseTimeoutMs = 5000;
// respondNow clamps a response's delay into 0 to this many milliseconds.
constexpr int kMaxDelayMs = 600000;
constexpr int kMaxConnections = 256;
// Padding is queued in chunks of this size, and only while fewer than kWriteHighWaterBytes are
// still unsent, so a huge padding never sits in memory all at once.
constexpr qint64 kWriteChunkBytes = 64 * 1024;
constexpr qint64 kWriteHighWaterBytes = 256 * 1024;

void logLine(const QString& text)
{
    std::fputs(("[standin-host] " + text + '\n').toUtf8().constData(), stderr);
}

QByteArray reasonPhrase(int status)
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
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Any code not listed still gets a syntactically valid status line.
        return "Status";
    }
}

bool isTokenChar(char c)
{
    // Checks that the method consists of HTTP token characters; parseHead applies it to every byte
    // of the method.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

HttpResponse plainError(int status, const QByteArray& text)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain";
    response.body = text + '\n';
    return response;
}

// Hands over the raw descriptor so the server can refuse it or wrap it itself. onIncoming is
// called unchecked, so it must be set before listen(), which HttpServer::listen does.
class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

} // namespace

// One connection: optional TLS handshake, one request, one answer, close.
class HttpConnection : public QObject
{
public:
    HttpConnection(QTcpSocket* socket, QByteArray scheme, std::unique_ptr<TlsSession> tls,
                   const HttpHandler& handler, std::function<void(HttpConnection*)> onDone)
        : m_socket(socket), m_tls(std::move(tls)), m_handler(handler), m_onDone(std::move(onDone))
    {
        // Reparenting makes the socket die with the connection. Peer and local addresses are
        // copied now so that log lines still name the peer after the socket has gone.
        socket->setParent(this);
        m_request.scheme = std::move(scheme);
        m_request.peerAddress = socket->peerAddress();
        m_request.peerPort = socket->peerPort();
        m_request.localAddress = socket->localAddress();
        m_request.localPort = socket->localPort();

        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &HttpConnection::onTimer);
        connect(socket, &QIODevice::readyRead, this, &HttpConnection::onReadyRead);
        connect(socket, &QIODevice::bytesWritten, this, &HttpConnection::writeMore);
        // A peer closing at any phase ends the connection through finish(), which reports to the
        // server.
        connect(socket, &QAbstractSocket::disconnected, this, &HttpConnection::finish);
        connect(socket, &QAbstractSocket::errorOccurred, this, &HttpConnection::onError);
    }

    void start()
    {
        m_phase = m_tls ? Phase::Handshake : Phase::Reading;
        m_timer.start(m_tls ? kHandshakeTimeoutMs : kRequestTimeoutMs);
        // Handles any bytes that are already readable, since they would not raise readyRead again.
        // Without TLS, this can complete a request at once.
        onReadyRead();
    }

    void abort()
    {
        // abort() and finish() are both idempotent through Done, because timers, errors and
        // disconnected() can each arrive after the end.
        if (m_phase == Phase::Done)
            return;
        m_socket->abort();
        finish();
    }

private:
    enum class Phase
    {
        Handshake,
        Reading,
        Delaying,
        Writing,
        Closing,
        Done
    };

    QString peerText() const
    {
        return m_request.peerAddress.toString() + ':' + QString::number(m_request.peerPort);
    }

    void onTimer()
    {
        switch (m_phase) {
        case Phase::Handshake:
            logLine(QStringLiteral("TLS handshake with %1 timed out").arg(peerText()));
            abort();
            break;
        case Phase::Reading:
            logLine(QStringLiteral("request from %1 incomplete after %2 ms; closed")
                        .arg(peerText())
                        .arg(kRequestTimeoutMs));
            abort();
            break;
        case Phase::Delaying:
            startReply();
            break;
        case Phase::Writing:
            logLine(QStringLiteral("answer to %1 stalled; closed").arg(peerText()));
            abort();
            break;
        case Phase::Closing:
            abort();
            break;
        case Phase::Done:
            break;
        }
    }

    void onError(QAbstractSocket::SocketError error)
    {
        // The peer's normal close is not logged, since finish() runs on the disconnected() that
        // follows.
        if (m_phase == Phase::Done || error == QAbstractSocket::RemoteHostClosedError)
            return; // disconnected() follows
        logLine(QStringLiteral("connection with %1: %2").arg(peerText(), m_socket->errorString()));
        abort();
    }

    // Sends what the TLS layer has queued (handshake messages, records, alerts).
    void flushTls()
    {
        // Must run after every feed, write and shutdown on the session, or handshake messages and
        // records would stay queued and never reach the socket.
        const QByteArray out = m_tls->takeOutgoing();
        if (!out.isEmpty())
            m_socket->write(out);
    }

    void send(const QByteArray& data)
    {
        // With TLS, the socket carries ciphertext, so bytesToWrite in writeMore counts encrypted
        // bytes.
        if (m_tls) {
            m_tls->write(data);
            flushTls();
        } else {
            m_socket->write(data);
        }
    }

    void closeGracefully()
    {
        if (m_tls) {
            m_tls->shutdown();
            flushTls();
        }
        m_phase = Phase::Closing;
        // Bounds how long a peer that never drains or closes can keep the connection; on expiry
        // onTimer aborts it.
        m_timer.start(kCloseTimeoutMs);
        m_socket->disconnectFromHost(); // sends what is queued first; may emit disconnected()
    }

    void onReadyRead()
    {
        // After the answer, incoming bytes are read only to be discarded.
        if (m_phase == Phase::Closing || m_phase == Phase::Done) {
            m_socket->readAll();
            return;
        }
        QByteArray data = m_socket->readAll();
        if (m_tls) {
            m_tls->feed(data);
            flushTls();
            switch (m_tls->state()) {
            case TlsSession::State::Handshaking:
                return;
            case TlsSession::State::Failed:
                // The alert, if any, has just been queued; send it before closing.
                logLine(QStringLiteral("%1 (%2)").arg(m_tls->errorString(), peerText()));
                closeGracefully();
                return;
            case TlsSession::State::Closed:
                closeGracefully();
                return;
            case TlsSession::State::Established:
                break;
            }
            // On the first read after the handshake completes, the client certificate is captured
            // and the request deadline replaces the handshake deadline.
            if (m_phase == Phase::Handshake) {
                m_request.clientCertificate = m_tls->peerCertificate();
                m_phase = Phase::Reading;
                m_timer.start(kRequestTimeoutMs);
            }
            data = m_tls->takePlaintext();
        }
        // During Delaying and Writing, extra plaintext is dropped, which keeps the
        // one-request-per-connection rule.
        if (m_phase != Phase::Reading)
            return; // anything after the request is ignored
        m_buffer += data;

        // m_bodyStart is negative until the head has been parsed, so the head is parsed once even
        // when the body arrives in several reads.
        if (m_bodyStart < 0) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            // With no blank line yet and at most 16 KiB buffered, it waits for more. A head
            // terminator found beyond 16 KiB also means the buffer is larger than 16 KiB, so both
            // cases get 431.
            if (end < 0 || end > kMaxHeaderBytes) {
                if (m_buffer.size() > kMaxHeaderBytes)
                    respondNow(plainError(431, "request head too large"));
                return;
            }
            HttpResponse error;
            if (!parseHead(m_buffer.left(end), error)) {
                respondNow(error);
                return;
            }
            // Skips the blank line, so the body begins right after "\r\n\r\n".
            m_bodyStart = end + 4;
        }
        // Without a Content-Length, m_contentLength stays 0 and the request is answered as soon as
        // the head is complete. Bytes beyond the declared length are discarded.
        if (m_buffer.size() - m_bodyStart < m_contentLength)
            return;
        m_request.body = m_buffer.mid(m_bodyStart, m_contentLength);
        m_buffer.clear();
        respondNow(m_handler(m_request));
    }

    bool parseHead(const QByteArray& head, HttpResponse& error)
    {
        // The head is split on '\n' alone; trimmed() then removes each line's '\r'. An empty head
        // yields one empty line, which fails the request-line check.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // A doubled space yields an empty part and a part count other than three, so it is
        // rejected as well.
        if (requestLine.size() != 3 || requestLine[0].isEmpty() ||
            !std::all_of(requestLine[0].begin(), requestLine[0].end(), isTokenChar) ||
            !requestLine[1].startsWith('/') ||
            (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) {
            error = plainError(400, "malformed request line");
            return false;
        }
        m_request.method = requestLine[0];
        const QByteArray& target = requestLine[1];
        const qsizetype question = target.indexOf('?');
        // Only the first '?' splits the target, and neither part is decoded.
        m_request.path = question < 0 ? target : target.left(question);
        m_request.query = question < 0 ? QByteArray() : target.mid(question + 1);

        bool haveLength = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // A line with no colon, or one that starts with a colon, rejects the whole request.
            if (colon <= 0) {
                error = plainError(400, "malformed header line");
                return false;
            }
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            m_request.headers.append({name, value});
            // Only Content-Length bodies are read, so a chunked request is refused rather than
            // misread.
            if (name == "transfer-encoding") {
                error = plainError(501, "transfer encodings are not supported");
                return false;
            }
            if (name == "content-length") {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                // Repeated Content-Length headers are allowed only when all carry the same value.
                if (!ok || length < 0 || (haveLength && length != m_contentLength)) {
                    error = plainError(400, "bad Content-Length");
                    return false;
                }
                // The size limit is checked against the declared length, before any body bytes are
                // buffered.
                if (length > kMaxBodyBytes) {
                    error = plainError(413, "request body too large");
                    return false;
                }
                m_contentLength = length;
                haveLength = true;
            }
        }
        return true;
    }

    void respondNow(HttpResponse response)
    {
        m_response = std::move(response);
        // Example: delayMs 700000 waits 600000 ms, and a negative delay answers at once.
        const int delay = std::clamp(m_response.delayMs, 0, kMaxDelayMs);
        if (delay > 0) {
            m_phase = Phase::Delaying;
            m_timer.start(delay);
        } else {
            startReply();
        }
    }

    void startReply()
    {
        // The phase changes before sending, so onReadyRead ignores further bytes and the stall
        // deadline covers the whole answer.
        m_phase = Phase::Writing;
        m_timer.start(kWriteStallTimeoutMs);
        if (m_response.drop == HttpResponse::Drop::NoReply) {
            abort();
            return;
        }

        // The declared length always counts body, padding and tail, even for MidReply. Example:
        // body 10, padding 100 and tail 5 announce 115 bytes, yet MidReply sends only the head and
        // 5 body bytes before closing.
        const qint64 length = m_response.body.size() + m_response.padding + m_response.tail.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' ' +
                          reasonPhrase(m_response.status) + "\r\n";
        head += "Content-Type: " + m_response.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";

        if (m_response.drop == HttpResponse::Drop::MidReply) {
            send(head + m_response.body.left(m_response.body.size() / 2));
            m_paddingLeft = 0;
            // Marking the tail as queued skips the padding and the tail, so writeMore goes
            // straight to closing once the half body has drained.
            m_tailQueued = true;
        } else {
            send(head + m_response.body);
            m_paddingLeft = m_response.padding;
        }
        writeMore();
    }

    // Also runs on every bytesWritten, so each accepted write re-arms the stall deadline. Example:
    // 1 MiB of padding on an empty socket queues four 64 KiB chunks now, and the rest as the peer
    // reads.
    void writeMore()
    {
        if (m_phase != Phase::Writing)
            return;
        m_timer.start(kWriteStallTimeoutMs);
        while (m_paddingLeft > 0 && m_socket->bytesToWrite() < kWriteHighWaterBytes) {
            const qint64 n = std::min(m_paddingLeft, kWriteChunkBytes);
            send(QByteArray(n, 'x'));
            m_paddingLeft -= n;
        }
        if (m_paddingLeft == 0 && !m_tailQueued) {
            send(m_response.tail);
            m_tailQueued = true;
        }
        // Closes only once every queued byte has left the socket, so the graceful close never cuts
        // the answer short.
        if (m_tailQueued && m_socket->bytesToWrite() == 0)
            closeGracefully();
    }

    void finish()
    {
        if (m_phase == Phase::Done)
            return;
        m_phase = Phase::Done;
        m_timer.stop();
        // Cuts this connection's socket signals so that none re-enters after Done. m_onDone may
        // schedule deletion, so nothing follows it.
        m_socket->disconnect(this);
        m_onDone(this);
    }

    QTcpSocket* m_socket;
    std::unique_ptr<TlsSession> m_tls; // null for plain HTTP
    // Refers to the server's handler, so the server must outlive its connections; its destructor's
    // close() deletes them.
    const HttpHandler& m_handler;
    std::function<void(HttpConnection*)> m_onDone;
    QTimer m_timer; // the deadline of the current phase
    Phase m_phase = Phase::Reading;
    QByteArray m_buffer;
    qsizetype m_bodyStart = -1;
    qint64 m_contentLength = 0;
    HttpRequest m_request;
    HttpResponse m_response;
    qint64 m_paddingLeft = 0;
    bool m_tailQueued = false;
};

HttpServer::HttpServer(QByteArray scheme, HttpHandler handler, QObject* parent)
    : QObject(parent), m_scheme(std::move(scheme)), m_handler(std::move(handler))
{}

HttpServer::~HttpServer()
{
    // Tearing down in close() means no connection is left holding a reference to m_handler after
    // the server is destroyed.
    close();
}

bool HttpServer::listen(const QList<QHostAddress>& addresses, quint16 port, QString& error)
{
    // When any address fails, close() also shuts the listeners already opened, so a failed listen
    // leaves nothing listening.
    for (const QHostAddress& address : addresses) {
        auto* listener = new Listener;
        listener->setParent(this);
        listener->onIncoming = [this](qintptr descriptor) { acceptConnection(descriptor); };
        if (!listener->listen(address, port)) {
            error = QStringLiteral("cannot listen on %1 port %2: %3")
                        .arg(address.toString())
                        .arg(port)
                        .arg(listener->errorString());
            delete listener;
            close();
            return false;
        }
        // With port 0, the first listener's chosen port becomes the port for the remaining
        // addresses.
        port = listener->serverPort();
        m_listeners.append(listener);
    }
    m_port = port;
    return true;
}

void HttpServer::close()
{
    for (QTcpServer* listener : std::as_const(m_listeners))
        delete listener;
    m_listeners.clear();
    // Iterates over a copy, because abort() reaches onDone, which removes entries from
    // m_connections.
    const QSet<HttpConnection*> open = m_connections;
    for (HttpConnection* connection : open)
        connection->abort();
    for (HttpConnection* connection : open)
        delete connection;
    m_connections.clear();
}

void HttpServer::acceptConnection(qintptr descriptor)
{
    // At 256 open connections, the descriptor is closed without any HTTP answer.
    if (m_connections.size() >= kMaxConnections) {
        logLine(QStringLiteral("%1 connections open; refusing another").arg(kMaxConnections));
        ::close(int(descriptor));
        return;
    }
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // The factory is called for each connection, so every TLS session uses the policy in force at
    // accept time.
    auto* connection = new HttpConnection(socket, m_scheme, m_tlsFactory ? m_tlsFactory() : nullptr,
                                          m_handler, [this](HttpConnection* done) {
                                              // Only a connection still in the set is scheduled
                                              // for deletion, so a repeated report never deletes
                                              // it twice.
                                              if (m_connections.remove(done))
                                                  done->deleteLater();
                                          });
    m_connections.insert(connection);
    connection->start();
}
