/*
 * Accepts clients on the TCP input port and splits each stream into frames of a 4-byte big-endian
 * length followed by a body. Each body goes to InputReceiver with the length already removed. Each
 * socket's Connection holds its input log id and the bytes of the frame in progress, so a frame
 * may arrive over several reads. onReadable handles a bounded number of frames per turn and
 * reschedules itself, and onClosed drains what is left. A connection that ends through onClosed or
 * a bad frame length also has its IV chain forgotten by the receiver.
 */
#include "inputtcpserver.h"

#include "inputlog.h"
#include "inputreceiver.h"

#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

constexpr int kLengthBytes = 4;
// Frames handled per turn of the event loop; the rest waits for the next turn, so one busy
// client cannot hold the main thread.
constexpr int kMaxFramesPerTurn = 256;
// What Qt buffers per socket before it stops reading: bounds memory and the final drain.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

// Formats the peer as address:port for the input log.
QString peerText(const QTcpSocket* socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':') +
           QString::number(socket->peerPort());
}

} // namespace

InputTcpServer::InputTcpServer(InputReceiver& receiver, InputLog& log)
    : m_receiver(receiver), m_log(log)
{}

InputTcpServer::~InputTcpServer()
{
    // close disconnects every socket from this object before aborting it, so no signal reaches the
    // object while it is torn down.
    close();
}

bool InputTcpServer::listen(const QHostAddress& address, quint16 port, QString& error)
{
    m_server = new QTcpServer(this);
    // This limits the connections Qt holds before accept takes them; accept itself enforces the
    // cap on open ones.
    m_server->setMaxPendingConnections(kMaxConnections);
    if (!m_server->listen(address, port)) {
        error = QStringLiteral("cannot listen on %1 TCP input port %2: %3")
                    .arg(address.toString())
                    .arg(port)
                    .arg(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    // serverPort gives the port actually bound, which differs from port when 0 asked for any free
    // one.
    m_port = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, &InputTcpServer::accept);
    return true;
}

void InputTcpServer::close()
{
    // Signals are disconnected before abort, so onClosed does not run for these sockets while the
    // map is cleared.
    for (QTcpSocket* socket : m_connections.keys()) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    delete m_server;
    m_server = nullptr;
}

void InputTcpServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Over the cap, the peer still gets an input log entry with the reason before it is
        // dropped.
        if (m_connections.size() >= kMaxConnections) {
            m_log.addConnection(peerText(socket), QStringLiteral("too many input connections"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Bounds what Qt buffers for this socket, and so how many frames onClosed may have to
        // drain.
        socket->setReadBufferSize(kReadBufferBytes);
        Connection c;
        c.id = m_log.addConnection(peerText(socket), QString());
        m_connections.insert(socket, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onClosed(socket); });
        // Bytes may already be buffered before the signals were connected; reading them now keeps
        // them from waiting for another readyRead.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void InputTcpServer::onClosed(QTcpSocket* socket)
{
    // Frames that came just before the close are still input.
    if (!takeFrames(socket, int(kReadBufferBytes / (kLengthBytes + 1)) + 1))
        return;
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // A partial frame left in the buffer is noted when the connection ends, not decoded.
    const QString rest =
        it->buffer.isEmpty()
            ? QString()
            : QStringLiteral("closed within a frame (%1 bytes pending)").arg(it->buffer.size());
    m_log.endConnection(it->id, QStringLiteral("closed"), rest);
    m_receiver.forget(QStringLiteral("tcp-input"), it->id);
    m_connections.erase(it);
    socket->deleteLater();
}

void InputTcpServer::onReadable(QTcpSocket* socket)
{
    // After a full batch with bytes still waiting, the rest runs on a later turn. The QPointer
    // guard skips that turn if the socket was deleted meanwhile.
    if (!takeFrames(socket, kMaxFramesPerTurn) || socket->bytesAvailable() == 0)
        return;
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(0, this, [this, guard] {
        if (guard)
            onReadable(guard);
    });
}

// Returns false only when the connection is no longer in the map. True means the connection stays
// open, with any partial frame kept in its buffer.
bool InputTcpServer::takeFrames(QTcpSocket* socket, int limit)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return false;
    const qint64 id = it->id;
    for (int frames = 0; frames < limit; ++frames) {
        QByteArray& buffer = it->buffer;
        // Reads only up to the end of the header, and later only up to the end of the frame. The
        // next frame's bytes stay in the socket, so buffer holds at most one frame.
        if (buffer.size() < kLengthBytes)
            buffer += socket->read(kLengthBytes - buffer.size());
        if (buffer.size() < kLengthBytes)
            return true;
        const quint32 length = qFromBigEndian<quint32>(buffer.constData());
        // The stream cannot be resynchronised after a zero or oversized length, so the connection
        // is ended after one invalid record that shows the four length bytes.
        if (length == 0 || length > quint32(kMaxFrameBytes)) {
            const QString error =
                QStringLiteral("frame length %1 is not 1 to %2").arg(length).arg(kMaxFrameBytes);
            QJsonObject none;
            m_log.addPacket(
                QJsonObject{{QStringLiteral("connection"), id},
                            {QStringLiteral("transport"), QStringLiteral("tcp-input")},
                            {QStringLiteral("channel"), QJsonValue()},
                            {QStringLiteral("flags"), QJsonValue()},
                            {QStringLiteral("encrypted"), QJsonValue()},
                            {QStringLiteral("sizeField"), QJsonValue()},
                            {QStringLiteral("magic"), QJsonValue()},
                            {QStringLiteral("kind"), QStringLiteral("invalid")},
                            {QStringLiteral("values"), none},
                            {QStringLiteral("bytesHex"), QString::fromLatin1(buffer.toHex())},
                            {QStringLiteral("error"), error},
                            {QStringLiteral("warning"), QJsonValue()}});
            m_log.endConnection(id, QStringLiteral("closed by the host"), error);
            m_receiver.forget(QStringLiteral("tcp-input"), id);
            m_connections.erase(it);
            // Disconnected before abort, so onClosed does not run for a connection already ended
            // here.
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            return false;
        }
        // For example, length 10 makes a 14-byte frame; buffer may already hold part of it from
        // earlier reads.
        const int frameBytes = kLengthBytes + int(length);
        buffer += socket->read(frameBytes - buffer.size());
        if (buffer.size() < frameBytes)
            return true;
        const QByteArray body = buffer.mid(kLengthBytes);
        // Cleared before receive, so the next frame starts from an empty buffer.
        buffer.clear();
        m_receiver.receive(InputSource{QStringLiteral("tcp-input"), id, QJsonValue(), QJsonValue()},
                           body, true);
        it = m_connections.find(socket); // the receiver does not touch it; stay safe regardless
        if (it == m_connections.end())
            return false;
    }
    return true;
}
