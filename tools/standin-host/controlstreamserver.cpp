/*
 * Runs the ENet side of the control stream on the main thread's event loop: `listen` creates the
 * ENet host and arms a socket notifier and a 10 ms timer, both of which call `service`. `service`
 * polls ENet events and hands connects to `onConnect`, which checks connect data and admits or
 * refuses the peer, and receives to `onReceive`, which opens, decodes and logs each message,
 * forwards input data and echoes pings. Admitted peers live in `m_peers` with a per-peer outgoing
 * sequence and StartA flag; the most recently admitted one is `m_current`, the sole target of
 * `sendMessage`, `sendRaw`, `disconnectPeer` and `spoofDisconnect`. Every send is flushed at once
 * and recorded in the log.
 */
#include "controlstreamserver.h"

#include "controllog.h"
#include "controlmessages.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "inputreceiver.h"

#include <QSocketNotifier>
#include <QtEndian>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Passed to enet_host_create as the host's peer limit.
constexpr size_t kMaxPeers = 4;
constexpr int kServiceIntervalMs = 10; // ENet's acknowledgements and retransmissions
// Caps one `service` call so a flood of events cannot hold the event loop indefinitely; the rest
// wait for the next notifier or timer tick.
constexpr int kMaxEventsPerService = 256;
// An ENet protocol header with sent time (2+2 bytes), a command header (4 bytes) and the
// disconnect command's 32-bit data (4 bytes): 12 bytes.
constexpr int kSpoofDatagramBytes = 12;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

// An empty name means reliable; an unknown name returns false and leaves `flags` untouched.
bool controlFlagsFromName(const QString& name, quint32& flags)
{
    if (name.isEmpty() || name == QLatin1String("reliable"))
        flags = ENET_PACKET_FLAG_RELIABLE;
    else if (name == QLatin1String("unsequenced"))
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
    else if (name == QLatin1String("unreliable"))
        flags = 0;
    else
        return false;
    return true;
}

// The reliable bit is tested first, so a packet carrying both bits is reported as reliable.
QString controlFlagsName(quint32 flags)
{
    if (flags & ENET_PACKET_FLAG_RELIABLE)
        return QStringLiteral("reliable");
    if (flags & ENET_PACKET_FLAG_UNSEQUENCED)
        return QStringLiteral("unsequenced");
    return QStringLiteral("unreliable");
}

ControlStreamServer::ControlStreamServer(HostConfig& config, HostState& state, ControlLog& log)
    : m_config(config), m_state(state), m_log(log)
{
    connect(&m_timer, &QTimer::timeout, this, &ControlStreamServer::service);
}

ControlStreamServer::~ControlStreamServer()
{
    close();
}

// Fails for any non-IPv4 address. Port 0 lets the system choose, and the chosen port is read back
// into `m_port`.
bool ControlStreamServer::listen(const QHostAddress& address, quint16 port, QString& error)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("the control stream needs an IPv4 address");
        return false;
    }
    ENetAddress bindAddress;
    bindAddress.host = ENET_HOST_TO_NET_32(address.toIPv4Address());
    bindAddress.port = port;
    // The two zeros leave incoming and outgoing bandwidth unlimited.
    m_host = enet_host_create(&bindAddress, kMaxPeers, kChannels, 0, 0);
    if (!m_host) {
        error = QStringLiteral("cannot create the control stream's ENet host on %1 UDP port %2")
                    .arg(address.toString())
                    .arg(port);
        return false;
    }
    ENetAddress bound;
    // If the bound address cannot be queried, the requested port is reported instead.
    m_port = enet_socket_get_address(m_host->socket, &bound) == 0 ? bound.port : port;
    m_address = address;
    // Readability covers incoming datagrams; the timer started below covers ENet's
    // acknowledgements and retransmissions when nothing arrives.
    m_notifier = new QSocketNotifier(qintptr(m_host->socket), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlStreamServer::service);
    m_timer.start(kServiceIntervalMs);
    return true;
}

// Safe to call repeatedly and from the destructor. The timer and notifier are removed before the
// host is destroyed so `service` cannot run against a freed host, and the peer map is emptied
// because its ENetPeer keys belong to that host.
void ControlStreamServer::close()
{
    m_timer.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_host) {
        enet_host_destroy(m_host);
        m_host = nullptr;
    }
    m_peers.clear();
    m_current = nullptr;
}

// 0 stands for "no connection"; the API layer relies on that.
qint64 ControlStreamServer::currentConnection() const
{
    return m_current ? m_peers.value(m_current).connection : 0;
}

// ENet keeps the host address in network order and the port in host order, hence the conversion of
// only the address.
QString ControlStreamServer::peerText(const ENetPeer* peer)
{
    return QHostAddress(ENET_NET_TO_HOST_32(peer->address.host)).toString() + QLatin1Char(':') +
           QString::number(peer->address.port);
}

// Both the notifier and the timer are silenced, and `service` also returns early while vanished,
// so ENet sees no traffic handled at all. Switching back restarts the timer only when a host
// exists.
void ControlStreamServer::setVanished(bool on)
{
    m_vanished = on;
    if (m_notifier)
        m_notifier->setEnabled(!on);
    if (on)
        m_timer.stop();
    else if (m_host)
        m_timer.start(kServiceIntervalMs);
    std::fprintf(stderr, "[standin-host] control stream %s\n", on ? "vanished" : "answering again");
}

void ControlStreamServer::service()
{
    if (!m_host || m_vanished)
        return;
    ENetEvent event;
    // A timeout of 0 makes each enet_host_service call poll without blocking the event loop.
    for (int i = 0; i < kMaxEventsPerService && enet_host_service(m_host, &event, 0) > 0; ++i) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            onConnect(event.peer, event.data);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            onReceive(event.peer, event.channelID, event.packet);
            // `onReceive` copies the packet's bytes, so the packet can be destroyed right after it
            // returns.
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT: {
            // Refused peers were never inserted, so their disconnect is not logged a second time;
            // `m_current` is cleared either way.
            const auto it = m_peers.find(event.peer);
            if (it != m_peers.end()) {
                m_log.endConnection(it->connection,
                                    QStringLiteral("disconnected (data %1)").arg(event.data));
                if (m_input)
                    m_input->forget(QStringLiteral("enet"), it->connection);
                m_peers.erase(it);
            }
            if (m_current == event.peer)
                m_current = nullptr;
            break;
        }
        default:
            break;
        }
    }
}

// Expected connect data comes from the config's connectData only for the extended dialect and is 0
// otherwise; controlStream.checkConnectData (default true) turns the check off. Example: extended,
// connectData 5, client sends 7: the connection is logged with "connect data 7, announced 5",
// ended as "refused" and dropped at once without joining `m_peers`. An accepted peer replaces
// `m_current`; an earlier peer stays in the map and keeps being decoded but no longer receives
// host messages.
void ControlStreamServer::onConnect(ENetPeer* peer, quint32 data)
{
    const ControlDialect dialect = ControlDialect::fromConfig(m_config);
    const qint64 expected =
        dialect.extended ? m_config.json().value(QStringLiteral("connectData")).toInteger() : 0;
    const bool check = m_config.json()
                           .value(QStringLiteral("controlStream"))
                           .toObject()
                           .value(QStringLiteral("checkConnectData"))
                           .toBool(true);
    QString error;
    if (check && qint64(data) != expected)
        error = QStringLiteral("connect data %1, announced %2").arg(data).arg(expected);
    const qint64 id = m_log.addConnection(QStringLiteral("enet"), peerText(peer),
                                          int(peer->channelCount), data, expected, error);
    if (!error.isEmpty()) {
        m_log.endConnection(id, QStringLiteral("refused"));
        enet_peer_disconnect_now(peer, 0);
        return;
    }
    Peer info;
    info.connection = id;
    m_peers.insert(peer, info);
    m_current = peer;
}

// Packets from peers not in `m_peers` are ignored entirely.
void ControlStreamServer::onReceive(ENetPeer* peer, quint8 channel, const ENetPacket* packet)
{
    const auto it = m_peers.find(peer);
    if (it == m_peers.end())
        return;
    const QByteArray raw(reinterpret_cast<const char*>(packet->data), int(packet->dataLength));
    const ControlDialect dialect = ControlDialect::fromConfig(m_config);
    // Prefilled as an "invalid" record carrying the whole datagram, so the early return below
    // still logs something meaningful.
    QJsonObject record{{QStringLiteral("connection"), it->connection},
                       {QStringLiteral("transport"), QStringLiteral("enet")},
                       {QStringLiteral("channel"), int(channel)},
                       {QStringLiteral("flags"), controlFlagsName(packet->flags)},
                       {QStringLiteral("encrypted"), dialect.encrypted},
                       {QStringLiteral("sequence"), QJsonValue()},
                       {QStringLiteral("type"), QJsonValue()},
                       {QStringLiteral("kind"), QStringLiteral("invalid")},
                       {QStringLiteral("payloadHex"), hex(raw)},
                       {QStringLiteral("values"), QJsonObject()},
                       {QStringLiteral("error"), QJsonValue()}};
    QByteArray message; // type, then payload
    QString error;
    // An opened frame's plaintext holds a 16-bit type, a 16-bit length and the payload; `message`
    // keeps type plus payload and drops the length.
    if (dialect.encrypted) {
        QByteArray plain;
        quint32 sequence = 0;
        const bool opened =
            openControlFrame(m_state.rtspKey, dialect.iv, raw, plain, sequence, error);
        // The sequence is logged whenever the frame header is present, even when opening fails.
        if (raw.size() >= kControlFrameHeaderBytes)
            record[QStringLiteral("sequence")] = qint64(sequence);
        if (opened && plain.size() < 4)
            error =
                QStringLiteral("plaintext of %1 bytes has no type and length").arg(plain.size());
        if (opened && error.isEmpty()) {
            const int inner = qFromLittleEndian<quint16>(plain.constData() + 2);
            // Example: 10 bytes of plaintext need an inner length of 6. A mismatch is reported,
            // yet `message` is still built so the message is decoded and logged anyway.
            if (inner != plain.size() - 4)
                error = QStringLiteral("inner length %1, payload of %2 bytes")
                            .arg(inner)
                            .arg(plain.size() - 4);
            message = plain.left(2) + plain.mid(4);
        }
    } else if (raw.size() < 2) {
        error = QStringLiteral("runt packet of %1 bytes").arg(raw.size());
    } else {
        message = raw;
    }
    // Fewer than 2 bytes cannot hold a type, so only the error is logged.
    if (message.size() < 2) {
        record[QStringLiteral("error")] = error;
        m_log.addMessage(record);
        return;
    }
    const quint16 type = qFromLittleEndian<quint16>(message.constData());
    const QByteArray payload = message.mid(2);
    // The flag is read before being set, so a StartA message itself is decoded as if none had been
    // seen.
    DecodedMessage decoded = decodeClientMessage(dialect, type, payload, it->seenStartA);
    if (type == dialect.type(kKindStartA))
        it->seenStartA = true;
    record[QStringLiteral("type")] = hexType(type);
    record[QStringLiteral("kind")] = decoded.kind;
    record[QStringLiteral("payloadHex")] = hex(payload);
    record[QStringLiteral("values")] = decoded.values;
    // A framing or decryption error takes precedence over a decoding error.
    QString problem = !error.isEmpty() ? error : decoded.error;
    // GeForce Experience takes every control message reliably on channel 0.
    if (problem.isEmpty() && !dialect.extended &&
        (channel != 0 || !(packet->flags & ENET_PACKET_FLAG_RELIABLE)))
        problem = QStringLiteral("GFE hosts take control messages reliably on channel 0, not "
                                 "on channel %1 (%2)")
                      .arg(channel)
                      .arg(controlFlagsName(packet->flags));
    record[QStringLiteral("error")] = problem.isEmpty() ? QJsonValue() : QJsonValue(problem);
    // Input is forwarded only for messages without a problem; the kNoControlType test keeps a
    // dialect whose input type is that sentinel from matching a received type.
    if (m_input && problem.isEmpty() && type != kNoControlType &&
        type == dialect.type(kKindInputData)) {
        const InputSource source{QStringLiteral("enet"), it->connection, int(channel),
                                 controlFlagsName(packet->flags)};
        record[QStringLiteral("inputSeq")] = m_input->receive(source, payload, false);
    }
    m_log.addMessage(record);

    // controlStream.answerPings defaults to true.
    const bool answerPings = m_config.json()
                                 .value(QStringLiteral("controlStream"))
                                 .toObject()
                                 .value(QStringLiteral("answerPings"))
                                 .toBool(true);
    // Pings are echoed only to the current peer, reliably, on the channel they came in on and with
    // the same payload.
    if (type == kControlPingType && answerPings && peer == m_current) {
        QJsonObject sent;
        QString sendError;
        if (!sendMessage(QStringLiteral("ping"), kControlPingType, payload, channel,
                         ENET_PACKET_FLAG_RELIABLE, sent, sendError))
            std::fprintf(stderr, "[standin-host] control: cannot answer a ping: %s\n",
                         qPrintable(sendError));
    }
}

// The channel must be below the count the peer negotiated, not merely below kChannels.
bool ControlStreamServer::queue(ENetPeer* peer, const QByteArray& bytes, int channel, quint32 flags,
                                QString& error)
{
    if (channel < 0 || size_t(channel) >= peer->channelCount) {
        error = QStringLiteral("channel %1 is not below the peer's %2 channels")
                    .arg(channel)
                    .arg(peer->channelCount);
        return false;
    }
    ENetPacket* packet = enet_packet_create(bytes.constData(), size_t(bytes.size()), flags);
    // A packet that ENet would not queue is destroyed here.
    if (!packet || enet_peer_send(peer, quint8(channel), packet) != 0) {
        if (packet)
            enet_packet_destroy(packet);
        error = QStringLiteral("ENet refused the packet");
        return false;
    }
    // Flushing sends the packet now instead of at the next `service` tick, which matters while
    // vanished because `service` does not run then.
    enet_host_flush(m_host);
    return true;
}

QJsonObject ControlStreamServer::sentRecord(const QString& kind, int channel, quint32 flags,
                                            const QByteArray& bytes) const
{
    return QJsonObject{{QStringLiteral("connection"), currentConnection()},
                       {QStringLiteral("transport"), QStringLiteral("enet")},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("flags"), controlFlagsName(flags)},
                       {QStringLiteral("bytesHex"), hex(bytes)}};
}

// frameHostMessage returns empty bytes when encryption is needed but no session key exists. The
// sequence is logged and then incremented only for the encrypted dialect, so the first encrypted
// message to a peer shows sequence 0 and the next 1; a new peer starts again at 0.
bool ControlStreamServer::sendMessage(const QString& kind, quint16 type, const QByteArray& payload,
                                      int channel, quint32 flags, QJsonObject& sent, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the control stream");
        return false;
    }
    Peer& info = m_peers[m_current];
    const ControlDialect dialect = ControlDialect::fromConfig(m_config);
    const QByteArray bytes =
        frameHostMessage(dialect, m_state.rtspKey, info.hostSequence, type, payload);
    if (bytes.isEmpty()) {
        error = QStringLiteral("cannot encrypt: no session key (launch, resume or POST /session)");
        return false;
    }
    if (!queue(m_current, bytes, channel, flags, error))
        return false;
    sent = sentRecord(kind, channel, flags, bytes);
    sent[QStringLiteral("type")] = hexType(type);
    sent[QStringLiteral("sequence")] =
        dialect.encrypted ? QJsonValue(qint64(info.hostSequence)) : QJsonValue();
    if (dialect.encrypted)
        ++info.hostSequence;
    m_log.addSent(sent);
    return true;
}

// Encrypted raw frames use the same per-peer counter as `sendMessage`, so mixing the two keeps one
// continuous sequence.
bool ControlStreamServer::sendRaw(const QByteArray& bytes, bool encrypt, int channel, quint32 flags,
                                  QJsonObject& sent, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the control stream");
        return false;
    }
    Peer& info = m_peers[m_current];
    QByteArray wire = bytes;
    if (encrypt) {
        const ControlDialect dialect = ControlDialect::fromConfig(m_config);
        wire = sealControlFrame(m_state.rtspKey, dialect.iv, info.hostSequence, bytes);
        if (wire.isEmpty()) {
            error = QStringLiteral("cannot encrypt: no session key or too long");
            return false;
        }
    }
    if (!queue(m_current, wire, channel, flags, error))
        return false;
    sent = sentRecord(QStringLiteral("raw"), channel, flags, wire);
    sent[QStringLiteral("type")] = QJsonValue();
    sent[QStringLiteral("sequence")] =
        encrypt ? QJsonValue(qint64(info.hostSequence)) : QJsonValue();
    if (encrypt)
        ++info.hostSequence;
    m_log.addSent(sent);
    return true;
}

// For "graceful" and "later" the peer stays in `m_peers` and current until ENet reports the
// disconnect in `service`; "now" produces no such event, so the connection is ended and forgotten
// here. An unknown mode fails before anything is sent.
bool ControlStreamServer::disconnectPeer(const QString& mode, quint32 data, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the control stream");
        return false;
    }
    ENetPeer* peer = m_current;
    const qint64 id = currentConnection();
    if (mode.isEmpty() || mode == QLatin1String("graceful")) {
        enet_peer_disconnect(peer, data);
    } else if (mode == QLatin1String("later")) {
        enet_peer_disconnect_later(peer, data);
    } else if (mode == QLatin1String("now")) {
        enet_peer_disconnect_now(peer, data);
        m_log.endConnection(id, QStringLiteral("host disconnected at once"));
        m_peers.remove(peer);
        m_current = nullptr;
    } else {
        error = QStringLiteral("\"mode\" must be \"graceful\", \"later\" or \"now\"");
        return false;
    }
    enet_host_flush(m_host);
    m_log.addSent(
        QJsonObject{{QStringLiteral("connection"), id},
                    {QStringLiteral("transport"), QStringLiteral("enet")},
                    {QStringLiteral("kind"), QStringLiteral("disconnect")},
                    {QStringLiteral("mode"), mode.isEmpty() ? QStringLiteral("graceful") : mode},
                    {QStringLiteral("data"), qint64(data)}});
    return true;
}

// Builds an ENet disconnect datagram by hand and sends it outside ENet, so this host's peer state
// is not changed by it. Header fields are big-endian as on the ENet wire: peer id with session
// bits and the sent-time flag, the low 16 bits of ENet's clock, then the command byte with the
// acknowledge flag, channel byte 0xff, a reliable sequence one past the peer's outgoing one, and
// disconnect data 0.
bool ControlStreamServer::spoofDisconnect(bool samePort, QJsonObject& sent, QString& error)
{
    if (!m_current) {
        error = QStringLiteral("no client is connected to the control stream");
        return false;
    }
    const ENetPeer* peer = m_current;
    // As this host's own disconnect would look: the client's peer id and session, the sent-time
    // flag, then one acknowledged disconnect command.
    QByteArray datagram(kSpoofDatagramBytes, '\0');
    const quint16 peerField = quint16(
        peer->outgoingPeerID | (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
        ENET_PROTOCOL_HEADER_FLAG_SENT_TIME);
    qToBigEndian(peerField, datagram.data());
    qToBigEndian(quint16(enet_time_get() & 0xffff), datagram.data() + 2);
    datagram[4] = char(ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
    datagram[5] = char(0xff);
    qToBigEndian(quint16(peer->outgoingReliableSequenceNumber + 1), datagram.data() + 6);
    qToBigEndian(quint32(0), datagram.data() + 8);

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = peer->address.host; // already in network order
    to.sin_port = htons(peer->address.port);
    ssize_t written = -1;
    quint16 fromPort = m_port;
    // Same-port sends from the ENet host's own socket, so the datagram's source matches genuine
    // host traffic.
    if (samePort) {
        written = ::sendto(m_host->socket, datagram.constData(), size_t(datagram.size()), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        // A fresh socket bound to the listening address with port 0 gets a system-chosen port,
        // which getsockname then reports for the log.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(m_address.toIPv4Address());
        socklen_t fromLength = sizeof from;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &fromLength) == 0) {
            fromPort = ntohs(from.sin_port);
            written = ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Success requires all 12 bytes written; the temporary socket is closed on every path before
    // this.
    if (written != datagram.size()) {
        error = QStringLiteral("cannot send the spoofed datagram");
        return false;
    }
    sent = sentRecord(QStringLiteral("spoofDisconnect"), 0xff, 0, datagram);
    sent[QStringLiteral("fromPort")] = fromPort;
    m_log.addSent(sent);
    return true;
}
