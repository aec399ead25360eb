// The input port of generations 3 and 4 (TCP 35043 by default): each input packet comes as a
// 32-bit big-endian length and that many encrypted bytes. Bounded in connections and frame
// size; a length of 0 or above the limit closes the connection with a recorded error. Main
// thread only; nothing blocks.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;
class InputReceiver;
class InputLog;

class InputTcpServer : public QObject
{
public:
    static constexpr int kMaxConnections = 4;
    static constexpr int kMaxFrameBytes = 64 * 1024;

    InputTcpServer(InputReceiver& receiver, InputLog& log);
    ~InputTcpServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    void close();
    quint16 port() const { return m_port; }

private:
    struct Connection
    {
        qint64 id = 0;
        QByteArray buffer;
    };

    void accept();
    void onReadable(QTcpSocket* socket);
    void onClosed(QTcpSocket* socket);
    // Handles up to `limit` whole frames; false when it closed the connection (a bad length).
    bool takeFrames(QTcpSocket* socket, int limit);

    InputReceiver& m_receiver;
    InputLog& m_log;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    QHash<QTcpSocket*, Connection> m_connections;
};
