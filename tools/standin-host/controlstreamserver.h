// The control stream over ENet (generations 5 and later): accepts the client's connection on
// the port the control SETUP announces, checks its connect data, decrypts and records every
// message, answers pings, and sends host messages, disconnects and spoofed disconnects on
// request. IPv4 only (the ENet library here has none else). Driven from the main thread's event
// loop like the RTSP ENet port: socket readability plus a short timer for ENet's own
// retransmissions; nothing blocks.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <enet/enet.h>

class QSocketNotifier;
class HostConfig;
class HostState;
class ControlLog;
class InputReceiver;

class ControlStreamServer : public QObject
{
public:
    static constexpr size_t kChannels = 48;

    ControlStreamServer(HostConfig& config, HostState& state, ControlLog& log);
    ~ControlStreamServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    void close();
    quint16 port() const { return m_port; }
    // Input-data messages go there (their control record points to the input record's seq).
    void setInputReceiver(InputReceiver* input) { m_input = input; }

    bool hasConnection() const { return m_current != nullptr; }
    qint64 currentConnection() const;
    bool vanished() const { return m_vanished; }

    // Sends one host message (framed for the host version of the moment) to the current peer.
    // `flags` are ENet packet flags. On success `sent` holds what GET /control lists.
    bool sendMessage(const QString& kind, quint16 type, const QByteArray& payload, int channel,
                     quint32 flags, QJsonObject& sent, QString& error);
    // Sends `bytes` as they are, or as the plaintext of one encrypted frame.
    bool sendRaw(const QByteArray& bytes, bool encrypt, int channel, quint32 flags,
                 QJsonObject& sent, QString& error);
    // "graceful" (enet_peer_disconnect), "later" or "now".
    bool disconnectPeer(const QString& mode, quint32 data, QString& error);
    // Stops servicing the ENet host (no acknowledgements, no answers) until switched off.
    void setVanished(bool on);
    // A 12-byte ENet disconnect datagram for the client's peer, from another UDP socket or from
    // this host's own socket.
    bool spoofDisconnect(bool samePort, QJsonObject& sent, QString& error);

private:
    struct Peer
    {
        qint64 connection = 0;
        quint32 hostSequence = 0; // of the encrypted frames this host sends
        bool seenStartA = false;
    };

    void service();
    void onConnect(ENetPeer* peer, quint32 data);
    void onReceive(ENetPeer* peer, quint8 channel, const ENetPacket* packet);
    bool queue(ENetPeer* peer, const QByteArray& bytes, int channel, quint32 flags, QString& error);
    QJsonObject sentRecord(const QString& kind, int channel, quint32 flags,
                           const QByteArray& bytes) const;
    static QString peerText(const ENetPeer* peer);

    HostConfig& m_config;
    HostState& m_state;
    ControlLog& m_log;
    InputReceiver* m_input = nullptr;
    ENetHost* m_host = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_timer;
    quint16 m_port = 0;
    QHostAddress m_address;
    QHash<ENetPeer*, Peer> m_peers;
    ENetPeer* m_current = nullptr; // the last connected peer: host messages go there
    bool m_vanished = false;
};

// ENet packet flags from the endpoint's names: "reliable", "unsequenced", "unreliable".
bool controlFlagsFromName(const QString& name, quint32& flags);
QString controlFlagsName(quint32 flags);
