/*
 * Serves the RTSP port over TCP, one request per connection. Listener forwards each accepted
 * descriptor to RtspServer::accept, which caps the number of open connections and wraps the socket
 * in an RtspConnection. That connection buffers bytes, unwraps the encrypted frame when encryption
 * is on, parses the request, asks the shared RtspResponder for the answer, writes it and
 * disconnects once the reply is flushed. Each connection reports its end through a callback that
 * removes it from the server's set and deletes it later. Encrypted replies on every connection
 * share the server's one reply counter.
 */
#include "rtspserver.h"

#include "hostconfig.h"
#include "hoststate.h"
#include "rtspframe.h"
#include "rtspmessage.h"
#include "rtspresponder.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

constexpr int kRequestTimeoutMs = 10000;
constexpr int kReplyTimeoutMs = 10000;
constexpr int kMaxConnections = 256;

class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> onIncoming;

protected:
    // Hands over the raw descriptor before any QTcpSocket exists, so accept can close it directly
    // when over the limit.
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

} // namespace

// One TCP connection: one request (plain or framed), one reply, close.
class RtspConnection : public QObject
{
public:
    RtspConnection(QTcpSocket* socket, bool encrypted, QByteArray key, quint32& replySequence,
                   RtspResponder& responder, std::function<void(RtspConnection*)> onDone)
        : m_socket(socket), m_encrypted(encrypted), m_key(std::move(key)),
          m_replySequence(replySequence), m_responder(responder), m_onDone(std::move(onDone))
    {
        socket->setParent(this);
        m_peer = socket->peerAddress().toString() + ':' + QString::number(socket->peerPort());
        m_timer.setSingleShot(true);
        // One timer first bounds receiving the request and then, restarted after the write,
        // sending the reply; a timeout after answering just aborts without another log record.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (!m_answered)
                refuse(QStringLiteral("no complete request within %1 ms").arg(kRequestTimeoutMs));
            abort();
        });
        connect(socket, &QIODevice::readyRead, this, &RtspConnection::onReadyRead);
        // bytesWritten fires per chunk, so the socket disconnects only once nothing of the reply
        // is left to write.
        connect(socket, &QIODevice::bytesWritten, this, [this] {
            if (m_answered && m_socket->bytesToWrite() == 0)
                m_socket->disconnectFromHost();
        });
        // A client that closes without sending anything is not logged; one that sent part of a
        // request is.
        connect(socket, &QAbstractSocket::disconnected, this, [this] {
            if (!m_answered && !m_buffer.isEmpty())
                refuse(QStringLiteral("connection closed before a complete request"));
            finish();
        });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            // Errors that leave the socket connected keep the connection open; otherwise it ends
            // here, and the guard in finish stops a later disconnected signal from ending it
            // twice.
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                finish();
        });
        m_timer.start(kRequestTimeoutMs);
    }

    void abort()
    {
        m_socket->abort();
        finish();
    }

private:
    QString transport() const
    {
        return m_encrypted ? QStringLiteral("tcp-encrypted") : QStringLiteral("tcp");
    }

    void refuse(const QString& error, const RtspRequest& request = RtspRequest())
    {
        m_answered = true;
        m_responder.refuse(transport(), m_peer, error, request);
    }

    void onReadyRead()
    {
        if (m_answered) {
            // Drained so that incoming bytes do not pile up in the socket while the reply is being
            // sent.
            m_socket->readAll(); // the one request is served; anything more is ignored
            return;
        }
        // Reads at most enough to reach one byte past the largest frame, so the buffer never grows
        // beyond that bound.
        m_buffer +=
            m_socket->read(kMaxRtspRequestBytes + kRtspFrameHeaderBytes + 1 - m_buffer.size());
        QByteArray text = m_buffer;
        QString error;
        if (m_encrypted) {
            // rtspFrameSize is consulted only once at least 4 bytes are there; until then the
            // connection waits for more.
            if (m_buffer.size() < 4)
                return;
            const qint64 size =
                rtspFrameSize(m_buffer, kMaxRtspRequestBytes + kRtspFrameHeaderBytes, error);
            if (size < 0)
                return refuseAndClose(error);
            if (m_buffer.size() < size)
                return;
            // A connection holds one frame, so trailing bytes are refused rather than kept for a
            // next request.
            if (m_buffer.size() > size)
                return refuseAndClose(
                    QStringLiteral("%1 bytes after the request frame").arg(m_buffer.size() - size));
            quint32 sequence = 0;
            if (!openRtspRequestFrame(m_key, m_buffer, text, sequence, error))
                return refuseAndClose(error);
        }
        RtspRequest request;
        switch (parseRtspRequest(text, true, request, error)) {
        case RtspParse::Incomplete:
            // A decrypted frame is the whole request, so missing bytes will never arrive; plain
            // text may still be incomplete and waits for more.
            if (m_encrypted)
                refuseAndClose(QStringLiteral("the frame holds an incomplete request"));
            return;
        case RtspParse::Invalid:
            return refuseAndClose(error, request);
        case RtspParse::Complete:
            break;
        }

        // Set before answering so that later readyRead signals, timeouts and disconnects treat the
        // request as served.
        m_answered = true;
        const RtspResponder::Answer answer = m_responder.answer(request, transport(), m_peer);
        QByteArray bytes = answer.reply.serialize();
        // The Replay fault seals with the counter left as it is: after replies 1 and 2, a normal
        // reply seals with 3, while a Replay reply seals with 2 again and leaves the counter at 2.
        if (m_encrypted)
            bytes = sealRtspReplyFrame(
                m_key,
                answer.frameFault == RtspFrameFault::Replay ? m_replySequence : ++m_replySequence,
                bytes, answer.frameFault);
        m_socket->write(bytes);
        m_timer.start(kReplyTimeoutMs);
    }

    void refuseAndClose(const QString& error, const RtspRequest& request = RtspRequest())
    {
        refuse(error, request);
        abort();
    }

    void finish()
    {
        // This guard makes m_onDone run once, although abort, disconnected and errorOccurred can
        // each lead here.
        if (m_done)
            return;
        m_done = true;
        m_timer.stop();
        m_onDone(this);
    }

    QTcpSocket* m_socket;
    bool m_encrypted;
    QByteArray m_key;
    quint32& m_replySequence;
    RtspResponder& m_responder;
    std::function<void(RtspConnection*)> m_onDone;
    QString m_peer;
    QByteArray m_buffer;
    QTimer m_timer;
    bool m_answered = false;
    bool m_done = false;
};

RtspServer::RtspServer(HostConfig& config, HostState& state, RtspResponder& responder)
    : m_config(config), m_state(state), m_responder(responder)
{
    m_reopenTimer.setSingleShot(true);
    // Reopens on m_port, which the first successful listen set to the port actually bound.
    connect(&m_reopenTimer, &QTimer::timeout, this, [this] {
        QString error;
        if (!openListeners(error))
            std::fprintf(stderr, "[standin-host] rtsp: cannot listen again: %s\n",
                         qPrintable(error));
        else
            std::fprintf(stderr, "[standin-host] rtsp: accepting connections again\n");
    });
}

RtspServer::~RtspServer()
{
    close();
}

bool RtspServer::listen(const QList<QHostAddress>& addresses, quint16 port, QString& error)
{
    m_addresses = addresses;
    m_port = port;
    return openListeners(error);
}

bool RtspServer::openListeners(QString& error)
{
    // With port 0 the first listener gets a free port and m_port takes it, so every later address,
    // and every reopen after refuseFor, uses that same port.
    for (const QHostAddress& address : std::as_const(m_addresses)) {
        auto* listener = new Listener;
        listener->setParent(this);
        listener->onIncoming = [this](qintptr descriptor) { accept(descriptor); };
        if (!listener->listen(address, m_port)) {
            error = QStringLiteral("cannot listen on %1 RTSP port %2: %3")
                        .arg(address.toString())
                        .arg(m_port)
                        .arg(listener->errorString());
            // A failure closes the listeners opened so far, leaving none open.
            delete listener;
            closeListeners();
            return false;
        }
        m_port = listener->serverPort();
        m_listeners.append(listener);
    }
    return true;
}

void RtspServer::closeListeners()
{
    qDeleteAll(m_listeners);
    m_listeners.clear();
}

void RtspServer::refuseFor(int ms)
{
    closeListeners();
    std::fprintf(stderr, "[standin-host] rtsp: refusing connections for %d ms\n", ms);
    m_reopenTimer.start(ms);
}

void RtspServer::close()
{
    m_reopenTimer.stop();
    closeListeners();
    // The set is emptied before aborting, so each connection's done callback finds nothing to
    // remove and schedules no deleteLater on top of the delete below.
    const QSet<RtspConnection*> open = m_connections;
    m_connections.clear();
    for (RtspConnection* connection : open) {
        connection->abort();
        delete connection;
    }
}

void RtspServer::accept(qintptr descriptor)
{
    // Over the cap the descriptor is closed without ever becoming a socket, so the client sees the
    // connection drop and nothing is logged.
    if (m_connections.size() >= kMaxConnections) {
        std::fprintf(stderr, "[standin-host] rtsp: %d connections open; refusing another\n",
                     kMaxConnections);
        ::close(int(descriptor));
        return;
    }
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The encryption setting and the key are read at accept time, so a change or a new launch
    // affects only later connections.
    auto* connection =
        new RtspConnection(socket, m_config.rtspEncrypted(), m_state.rtspKey, m_replySequence,
                           m_responder, [this](RtspConnection* done) {
                               // remove fails once close() has cleared the set, and close then
                               // deletes the connection itself.
                               if (m_connections.remove(done))
                                   done->deleteLater();
                           });
    m_connections.insert(connection);
}
