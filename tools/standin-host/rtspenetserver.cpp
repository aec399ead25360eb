/*
 * Serves RTSP over ENet on one UDP port. Packets are pulled from the ENet host whenever the socket
 * is readable and every 10 ms, parsed, and passed to the shared RtspResponder. The responder's
 * answers go back as reliable packets. A request with a positive Content-length but no payload is
 * parked in m_pending, keyed by peer. It stays there until that peer's next packet supplies the
 * payload, it times out, or the peer disconnects. Refusals from parsing, size checks and timeouts
 * also go through the responder.
 */
#include "rtspenetserver.h"

#include "rtspresponder.h"

#include <QSocketNotifier>

#include <cstdio>

namespace {

constexpr size_t kMaxPeers = 64;
constexpr size_t kChannels = 1;
// The timer drives ENet even when no data arrives, because acknowledgements and retransmissions
// only happen inside enet_host_service.
constexpr int kServiceIntervalMs = 10; // ENet's acknowledgements and retransmissions
constexpr int kMaxEventsPerService = 256;
constexpr qint64 kPayloadTimeoutMs = 10000;

} // namespace

RtspEnetServer::RtspEnetServer(RtspResponder& responder) : m_responder(responder)
{
    connect(&m_timer, &QTimer::timeout, this, &RtspEnetServer::service);
}

RtspEnetServer::~RtspEnetServer()
{
    close();
}

bool RtspEnetServer::listen(const QHostAddress& address, quint16 port, QString& error)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("ENet needs an IPv4 address");
        return false;
    }
    ENetAddress bindAddress;
    // ENet takes the IPv4 host in network byte order but the port in host order.
    bindAddress.host = ENET_HOST_TO_NET_32(address.toIPv4Address());
    bindAddress.port = port;
    m_host = enet_host_create(&bindAddress, kMaxPeers, kChannels, 0, 0);
    if (!m_host) {
        error = QStringLiteral("cannot create an ENet host on %1 UDP port %2")
                    .arg(address.toString())
                    .arg(port);
        return false;
    }
    m_notifier = new QSocketNotifier(qintptr(m_host->socket), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &RtspEnetServer::service);
    m_timer.start(kServiceIntervalMs);
    return true;
}

void RtspEnetServer::close()
{
    // The timer and notifier are stopped before the host is destroyed, so service cannot run on a
    // destroyed host. The pending keys point to peers the host owns, so they are dropped along
    // with it.
    m_timer.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_host) {
        enet_host_destroy(m_host);
        m_host = nullptr;
    }
    m_pending.clear();
}

QString RtspEnetServer::peerText(const ENetPeer* peer) const
{
    return QHostAddress(ENET_NET_TO_HOST_32(peer->address.host)).toString() + QLatin1Char(':') +
           QString::number(peer->address.port);
}

void RtspEnetServer::service()
{
    if (!m_host)
        return;
    ENetEvent event;
    // A zero timeout keeps enet_host_service from blocking. The event cap stops one burst from
    // holding up the event loop.
    for (int i = 0; i < kMaxEventsPerService && enet_host_service(m_host, &event, 0) > 0; ++i) {
        switch (event.type) {
        case ENET_EVENT_TYPE_RECEIVE:
            // The bytes are copied into a QByteArray so the ENet packet can be destroyed right
            // afterwards.
            onPacket(event.peer, QByteArray(reinterpret_cast<const char*>(event.packet->data),
                                            int(event.packet->dataLength)));
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            m_pending.remove(event.peer);
            break;
        default:
            break;
        }
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->since.elapsed() > kPayloadTimeoutMs) {
            m_responder.refuse(
                QStringLiteral("enet"), peerText(it.key()),
                QStringLiteral("payload packet missing after %1 ms").arg(kPayloadTimeoutMs),
                it->request);
            // disconnect_later lets packets already queued go out before the disconnect.
            enet_peer_disconnect_later(it.key(), 0);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void RtspEnetServer::onPacket(ENetPeer* peer, const QByteArray& data)
{
    const QString transport = QStringLiteral("enet");
    auto pending = m_pending.find(peer);
    if (pending != m_pending.end()) {
        RtspRequest request = pending->request;
        const qint64 expected = pending->expected;
        m_pending.erase(pending);
        request.payload = data;
        // The second packet must hold exactly Content-length bytes. A shorter or longer payload is
        // refused, and nothing more is awaited.
        if (data.size() != expected) {
            m_responder.refuse(transport, peerText(peer),
                               QStringLiteral("payload packet of %1 bytes, Content-length %2")
                                   .arg(data.size())
                                   .arg(expected),
                               request);
            return;
        }
        reply(peer, request);
        return;
    }
    if (data.size() > kMaxRtspRequestBytes) {
        m_responder.refuse(transport, peerText(peer),
                           QStringLiteral("packet larger than %1 bytes").arg(kMaxRtspRequestBytes));
        return;
    }
    RtspRequest request;
    QString error;
    if (parseRtspRequest(data, false, request, error) != RtspParse::Complete) {
        m_responder.refuse(transport, peerText(peer), error, request);
        return;
    }
    bool ok = true;
    const QByteArray lengthText = request.header("Content-length");
    // A missing Content-length header means no payload. Non-numeric text fails the ok check.
    const qint64 length = lengthText.isNull() ? 0 : lengthText.toLongLong(&ok);
    if (!ok || length < 0 || length > kMaxRtspRequestBytes) {
        m_responder.refuse(
            transport, peerText(peer),
            QStringLiteral("bad Content-length: %1").arg(QString::fromLatin1(lengthText)), request);
        return;
    }
    // The headers arrived without their body, so wait for the payload in a separate packet, as
    // ANNOUNCE sends it.
    if (length > 0 && request.payload.isEmpty()) {
        Pending next;
        next.request = request;
        next.expected = length;
        next.since.start();
        m_pending.insert(peer, next);
        return;
    }
    reply(peer, request);
}

void RtspEnetServer::reply(ENetPeer* peer, const RtspRequest& request)
{
    const RtspResponder::Answer answer =
        m_responder.answer(request, QStringLiteral("enet"), peerText(peer));
    QList<QByteArray> packets;
    // The head and the payload go as two reliable packets on channel 0, so the peer receives them
    // in that order.
    if (answer.payloadSeparate && !answer.reply.payload.isEmpty())
        packets = {answer.reply.head(), answer.reply.payload};
    else
        packets = {answer.reply.serialize()};
    for (const QByteArray& bytes : packets) {
        ENetPacket* packet =
            enet_packet_create(bytes.constData(), size_t(bytes.size()), ENET_PACKET_FLAG_RELIABLE);
        // enet_peer_send takes ownership of the packet only when it succeeds, so a refused packet
        // is destroyed here. If the payload fails, the head has already been queued.
        if (!packet || enet_peer_send(peer, 0, packet) != 0) {
            if (packet)
                enet_packet_destroy(packet);
            std::fprintf(stderr, "[standin-host] rtsp enet: cannot queue the reply to %s\n",
                         qPrintable(peerText(peer)));
            return;
        }
    }
    // Sends at once instead of waiting for the next service pass.
    enet_host_flush(m_host);
}
