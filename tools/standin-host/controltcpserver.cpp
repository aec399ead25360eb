/*
 * Accepts TCP control connections, up to four at a time, and parses each connection's byte stream
 * into frames of a 2-byte little-endian type, a 2-byte little-endian length and the payload. Each
 * connection keeps its own buffer, log id and StartA flag; `onReadable` decodes and logs every
 * complete frame, forwards input data and replies with a header-only frame to start and
 * reference-frame messages. The most recently accepted socket is `m_current`, the sole target of
 * `sendMessage`, `sendRaw` and `closeConnection`. No encryption is applied in either direction.
 */
#include "controltcpserver.h"

#include "controllog.h"
#include "controlmessages.h"
#include "hostconfig.h"
#include "inputreceiver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

namespace {

// Enforced in `accept` and also used as the server's pending-connection limit.
constexpr int kMaxConnections = 4;
constexpr int kHeaderBytes = 4;
// The largest frame a 16-bit length allows: 4 + 65535 = 65539 bytes.
constexpr int kMaxFrameBytes = kHeaderBytes + 0xffff;
// Bounds the work done in one readyRead so a stream of tiny frames cannot hold the event loop.
constexpr int kMaxFramesPerRead = 1024;

} // namespace

ControlTcpServer::ControlTcpServer(HostConfig& config, ControlLog& log)
    : m_config(config), m_log(log)
{}

ControlTcpServer::~ControlTcpServer()
{
    close();
}

// On failure the server is deleted so `m_server` is null again; with port 0 `m_port` receives the
// port actually bound.
bool ControlTcpServer::listen(const QHostAddress& address, quint16 port, QString& error)
{
    m_server = new QTcpServer(this);
    m_server->setMaxPendingConnections(kMaxConnections);
    if (!m_server->listen(address, port)) {
        error = QStringLiteral("cannot listen on %1 TCP control port %2: %3")
                    .arg(address.toString())
                    .arg(port)
                    .arg(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_port = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, &ControlTcpServer::accept);
    return true;
}

// Sockets are detached from this object before abort so their disconnected signal does not reach
// `onClosed`, and deleted later because this may run inside one of their signals.
void ControlTcpServer::close()
{
    for (QTcpSocket* socket : m_connections.keys()) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    m_current = nullptr;
    delete m_server;
    m_server = nullptr;
}

qint64 ControlTcpServer::currentConnection() const
{
    return m_current ? m_connections.value(m_current).id : 0;
}

void ControlTcpServer::accept()
{
    // Drains every pending connection; those over the limit are logged with an error and aborted
    // at once.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        const QString peer = socket->peerAddress().toString() + QLatin1Char(':') +
                             QString::number(socket->peerPort());
        if (m_connections.size() >= kMaxConnections) {
            m_log.addConnection(QStringLiteral("tcp"), peer, 0, 0, 0,
                                QStringLiteral("too many connections"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Disables Nagle's algorithm so small control frames and replies go out without delay.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Connection c;
        c.id = m_log.addConnection(QStringLiteral("tcp"), peer, 0, 0, 0, QString());
        m_connections.insert(socket, c);
        m_current = socket;
        // The lambdas hold the raw socket pointer; each handler first looks it up in
        // `m_connections` and ignores sockets already removed.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onClosed(socket); });
    }
}

void ControlTcpServer::onClosed(QTcpSocket* socket)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    m_log.endConnection(it->id, QStringLiteral("closed"));
    // The source name matches the one used when forwarding input, so the receiver drops this
    // connection's state.
    if (m_input)
        m_input->forget(QStringLiteral("tcp-control"), it->id);
    m_connections.erase(it);
    if (m_current == socket)
        m_current = nullptr;
    socket->deleteLater();
}

// Reads only as much as fits below kMaxFrameBytes, so a buffer never holds more than one maximal
// frame; anything further stays in the socket.
void ControlTcpServer::onReadable(QTcpSocket* socket)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer += socket->read(kMaxFrameBytes - it->buffer.size());
    const ControlDialect dialect = ControlDialect::fromConfig(m_config);
    for (int i = 0; i < kMaxFramesPerRead && it->buffer.size() >= kHeaderBytes; ++i) {
        const quint16 type = qFromLittleEndian<quint16>(it->buffer.constData());
        const int length = qFromLittleEndian<quint16>(it->buffer.constData() + 2);
        // Example: buffer 01 00 03 00 aa bb is type 1 with length 3 but only 2 payload bytes, so
        // the loop stops and waits for more data.
        if (it->buffer.size() < kHeaderBytes + length)
            break;
        const QByteArray payload = it->buffer.mid(kHeaderBytes, length);
        it->buffer.remove(0, kHeaderBytes + length);
        const DecodedMessage decoded = decodeClientMessage(dialect, type, payload, it->seenStartA);
        // Set after decoding, so the StartA frame itself is decoded as unseen.
        if (type == dialect.type(kKindStartA))
            it->seenStartA = true;
        QJsonObject record{{QStringLiteral("connection"), it->id},
                           {QStringLiteral("transport"), QStringLiteral("tcp")},
                           {QStringLiteral("channel"), QJsonValue()},
                           {QStringLiteral("flags"), QJsonValue()},
                           {QStringLiteral("encrypted"), false},
                           {QStringLiteral("sequence"), QJsonValue()},
                           {QStringLiteral("type"), hexType(type)},
                           {QStringLiteral("kind"), decoded.kind},
                           {QStringLiteral("payloadHex"), QString::fromLatin1(payload.toHex())},
                           {QStringLiteral("values"), decoded.values},
                           {QStringLiteral("error"),
                            decoded.error.isEmpty() ? QJsonValue() : QJsonValue(decoded.error)}};
        if (m_input && type != kNoControlType && type == dialect.type(kKindInputData)) {
            const InputSource source{QStringLiteral("tcp-control"), it->id, QJsonValue(),
                                     QJsonValue()};
            record[QStringLiteral("inputSeq")] = m_input->receive(source, payload, false);
        }
        m_log.addMessage(record);
        // The client waits for an answer to these before it goes on. A host that leaves its
        // key-frame requests unanswered keeps the client's sender waiting.
        const bool answerRequests = m_config.json()
                                        .value(QStringLiteral("controlStream"))
                                        .toObject()
                                        .value(QStringLiteral("answerTcpKeyFrameRequests"))
                                        .toBool(true);
        // A keyFrameRequest kind only matters when its type is also one of the three answered
        // types below.
        const bool request = decoded.kind == QLatin1String("keyFrameRequest") ||
                             type == dialect.type(kKindInvalidateRefFrames);
        // StartA and StartB are always answered; invalidate-reference-frames is answered only
        // while answerTcpKeyFrameRequests (default true) is on. The reply echoes the type with a
        // zero length field.
        if ((type == dialect.type(kKindStartA) || type == dialect.type(kKindStartB) ||
             type == dialect.type(kKindInvalidateRefFrames)) &&
            (answerRequests || !request)) {
            QByteArray reply(kHeaderBytes, '\0');
            qToLittleEndian(type, reply.data());
            QJsonObject sent;
            QString error;
            write(socket, QStringLiteral("reply"), reply, sent, error);
        }
    }
    if (socket->bytesAvailable() > 0 && it->buffer.size() >= kMaxFrameBytes)
        socket->abort(); // cannot happen with 16-bit lengths; keeps memory bounded regardless
}

// QTcpSocket buffers the write, so success means the bytes were queued in full, not delivered.
// Nothing is logged on failure.
bool ControlTcpServer::write(QTcpSocket* socket, const QString& kind, const QByteArray& bytes,
                             QJsonObject& sent, QString& error)
{
    if (socket->write(bytes) != bytes.size()) {
        error = QStringLiteral("cannot write to the TCP control connection");
        return false;
    }
    sent = QJsonObject{{QStringLiteral("connection"), m_connections.value(socket).id},
                       {QStringLiteral("transport"), QStringLiteral("tcp")},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("channel"), QJsonValue()},
                       {QStringLiteral("flags"), QJsonValue()},
                       {QStringLiteral("sequence"), QJsonValue()},
                       {QStringLiteral("bytesHex"), QString::fromLatin1(bytes.toHex())}};
    m_log.addSent(sent);
    return true;
}

// The header holds the type and the payload size truncated to 16 bits, both little-endian,
// followed by the payload.
bool ControlTcpServer::sendMessage(const QString& kind, quint16 type, const QByteArray& payload,
                                   QJsonObject& sent, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the TCP control port");
        return false;
    }
    QByteArray bytes(kHeaderBytes, '\0');
    qToLittleEndian(type, bytes.data());
    qToLittleEndian(quint16(payload.size()), bytes.data() + 2);
    if (!write(m_current, kind, bytes + payload, sent, error))
        return false;
    return true;
}

bool ControlTcpServer::sendRaw(const QByteArray& bytes, QJsonObject& sent, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the TCP control port");
        return false;
    }
    return write(m_current, QStringLiteral("raw"), bytes, sent, error);
}

// Only requests a graceful close; the log entry and input state are cleared later by `onClosed`
// when the disconnected signal arrives.
bool ControlTcpServer::closeConnection(QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the TCP control port");
        return false;
    }
    m_current->disconnectFromHost();
    return true;
}
