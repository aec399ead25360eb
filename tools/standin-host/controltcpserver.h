// The control stream over TCP, as hosts below generation 5 serve it (port 47995 by default):
// messages are type, 16-bit payload length and payload, little-endian; start A, start B,
// key-frame and invalidation requests get an empty message of the same type back. Every
// message is recorded like the ENet ones. Main thread only; bounded in connections and bytes.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>

class QTcpServer;
class QTcpSocket;
class HostConfig;
class ControlLog;
class InputReceiver;

class ControlTcpServer : public QObject
{
public:
    ControlTcpServer(HostConfig& config, ControlLog& log);
    ~ControlTcpServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    void close();
    quint16 port() const { return m_port; }
    // Input-data messages go there (their control record points to the input record's seq).
    void setInputReceiver(InputReceiver* input) { m_input = input; }

    bool hasConnection() const { return m_current != nullptr; }
    qint64 currentConnection() const;

    bool sendMessage(const QString& kind, quint16 type, const QByteArray& payload,
                     QJsonObject& sent, QString& error);
    bool sendRaw(const QByteArray& bytes, QJsonObject& sent, QString& error);
    bool closeConnection(QString& error);

private:
    struct Connection
    {
        qint64 id = 0;
        QByteArray buffer;
        bool seenStartA = false;
    };

    void accept();
    void onReadable(QTcpSocket* socket);
    void onClosed(QTcpSocket* socket);
    bool write(QTcpSocket* socket, const QString& kind, const QByteArray& bytes, QJsonObject& sent,
               QString& error);

    HostConfig& m_config;
    ControlLog& m_log;
    InputReceiver* m_input = nullptr;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    QHash<QTcpSocket*, Connection> m_connections;
    QTcpSocket* m_current = nullptr;
};
