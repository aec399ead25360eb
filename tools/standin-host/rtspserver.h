// The RTSP port over TCP: every connection carries one request and one reply, then closes. With
// "rtspEncrypted" the request and the reply travel in the encrypted framing, keyed with the
// session key of the last launch. Bounded: request size, time to receive it and to send the
// reply, number of open connections. Runs on the main thread; nothing here blocks.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

class HostConfig;
class HostState;
class QTcpServer;
class RtspConnection;
class RtspResponder;

class RtspServer : public QObject
{
public:
    RtspServer(HostConfig& config, HostState& state, RtspResponder& responder);
    ~RtspServer() override;

    // Listens on every address with the same port (0: a free one, reused for the others).
    bool listen(const QList<QHostAddress>& addresses, quint16 port, QString& error);
    quint16 port() const { return m_port; }

    // Closes the listening sockets, so that connections are refused, and opens them again after
    // `ms` milliseconds on the same port.
    void refuseFor(int ms);

    void close();

private:
    void accept(qintptr descriptor);
    bool openListeners(QString& error);
    void closeListeners();

    HostConfig& m_config;
    HostState& m_state;
    RtspResponder& m_responder;
    QList<QHostAddress> m_addresses;
    QList<QTcpServer*> m_listeners;
    QSet<RtspConnection*> m_connections;
    QTimer m_reopenTimer;
    quint16 m_port = 0;
    quint32 m_replySequence = 0; // the host's own frame counter for encrypted replies
};
