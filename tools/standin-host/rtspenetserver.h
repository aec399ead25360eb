// The RTSP port over ENet (reliable UDP, one channel), as hosts of the generations that use it
// serve it: each request is one reliable packet, ANNOUNCE's payload a second one; the DESCRIBE
// reply goes out as headers and payload in two packets. IPv4 only (the ENet library here has no
// IPv6). Driven from the main thread's event loop: the socket's readability and a short timer
// for ENet's own retransmissions.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include "rtspmessage.h"

#include <enet/enet.h>

class QSocketNotifier;
class RtspResponder;

class RtspEnetServer : public QObject
{
public:
    explicit RtspEnetServer(RtspResponder& responder);
    ~RtspEnetServer() override;

    // Binds the UDP port on an IPv4 address.
    bool listen(const QHostAddress& address, quint16 port, QString& error);
    void close();

private:
    struct Pending // a request whose payload packet is still to come
    {
        RtspRequest request;
        qint64 expected = 0;
        QElapsedTimer since;
    };

    void service();
    void onPacket(ENetPeer* peer, const QByteArray& data);
    void reply(ENetPeer* peer, const RtspRequest& request);
    QString peerText(const ENetPeer* peer) const;

    RtspResponder& m_responder;
    ENetHost* m_host = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_timer;
    QHash<ENetPeer*, Pending> m_pending;
};
