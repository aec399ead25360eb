/*
 * Wakes a sleeping host by sending the 102-byte magic packet over UDP to every address it might
 * listen on. wakeHost skips hosts already online. sendWakePackets checks the MAC length through
 * magicPacket and gathers destinations with collectTargets: the host's own endpoints, the limited
 * broadcast, each up interface's broadcast addresses and its IPv6 all-nodes group. Each target is
 * resolved by addressesOf, then every port that portsForTarget lists for it receives one datagram.
 * Targets with port 0 fan out over every base port taken from the host's endpoints.
 */
#include "wakeonlan.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QUdpSocket>
#include <QtDebug>

namespace WakeOnLan {

namespace {

constexpr int kMagicRepeatCount = 16;
constexpr char kLimitedBroadcast[] = "255.255.255.255";
constexpr char kAllNodesMulticast[] = "FF02::1";

// The stream ports of a host on its default HTTP port; a host moved to another HTTP port moves
// these by the same distance.
constexpr quint16 kRelativePorts[] = {47998, 47999, 48000, 48002, 48010};

// A literal address needs no lookup. A name is resolved with a blocking lookup, and a failure
// yields an empty list, so that target is silently skipped. A name with several addresses gets the
// packet on each.
QList<QHostAddress> addressesOf(const QString& target)
{
    QHostAddress literal;
    if (literal.setAddress(target)) {
        return {literal};
    }
    const QHostInfo info = QHostInfo::fromName(target);
    if (info.error() != QHostInfo::NoError) {
        qWarning().noquote() << "Error resolving" << target << ":" << info.errorString();
        return {};
    }
    return info.addresses();
}

} // namespace

QByteArray magicPacket(const QByteArray& macAddress)
{
    if (macAddress.size() != kMacAddressSize) {
        return {};
    }
    // Six 0xFF bytes plus 16 copies of the 6-byte MAC give 6 + 96 = 102 bytes, which is
    // kMagicPacketSize.
    QByteArray packet(kMacAddressSize, char(0xFF));
    packet.reserve(kMagicPacketSize);
    for (int i = 0; i < kMagicRepeatCount; i++) {
        packet.append(macAddress);
    }
    return packet;
}

Targets collectTargets(const QList<HostEndpoint>& uniqueAddresses,
                       const QList<Platform::NetworkInterface>& interfaces)
{
    Targets targets;
    for (const HostEndpoint& endpoint : uniqueAddresses) {
        // The map is keyed by the address text, so a repeated address keeps the last endpoint's
        // port. Every endpoint's port still becomes a known base port.
        targets.ports[endpoint.address] = endpoint.port;
        targets.knownBasePorts.insert(endpoint.port);
    }

    targets.ports[QString::fromLatin1(kLimitedBroadcast)] = 0;

    for (const Platform::NetworkInterface& iface : interfaces) {
        if (!iface.isUp || iface.isLoopback) {
            continue;
        }
        QString scopeId;
        for (const Platform::InterfaceAddress& entry : iface.addresses) {
            if (!entry.broadcast.isNull()) {
                // Interfaces sharing a broadcast address collapse into one map entry, so it is
                // sent to only once.
                targets.ports[entry.broadcast.toString()] = 0;
            }
            if (!entry.scopeId.isEmpty()) {
                // When an interface has several scoped addresses, the last non-empty scope id is
                // used.
                scopeId = entry.scopeId;
            }
        }
        // Link-local all-nodes reaches hosts that only have an IPv6 link-local address.
        if (!scopeId.isEmpty()) {
            targets.ports[QString::fromLatin1(kAllNodesMulticast) + '%' + scopeId] = 0;
        }
    }
    return targets;
}

QList<quint16> portsForTarget(quint16 targetPort, const std::set<quint16>& knownBasePorts)
{
    // For base 47989 the relative ports are sent unchanged. For base 50000 the shift is +2011,
    // giving 50009, 50010, 50011, 50013 and 50021. With port 0 and no known base ports, only ports
    // 9 and 47009 remain.
    QList<quint16> ports = {kDiscardPort, kUnprivilegedPort};
    const std::set<quint16> basePorts =
        targetPort != 0 ? std::set<quint16>{targetPort} : knownBasePorts;
    for (quint16 base : basePorts) {
        for (quint16 relative : kRelativePorts) {
            // quint16 arithmetic wraps modulo 65536, as the shift must.
            ports.append(quint16(base + (relative - kDefaultHttpPort)));
        }
    }
    return ports;
}

bool sendWakePackets(const QString& name, const QByteArray& macAddress,
                     const QList<HostEndpoint>& uniqueAddresses,
                     const QList<Platform::NetworkInterface>& interfaces)
{
    if (macAddress.isEmpty()) {
        qWarning().noquote() << name << "has no MAC address stored";
        return false;
    }
    const QByteArray packet = magicPacket(macAddress);
    if (packet.isEmpty()) {
        // A truncated or padded MAC would wake nobody, or the wrong machine.
        qWarning().noquote() << name
                             << QStringLiteral("has no MAC address stored (the stored one has %1 "
                                               "bytes instead of %2)")
                                    .arg(macAddress.size())
                                    .arg(kMacAddressSize);
        return false;
    }

    const Targets targets = collectTargets(uniqueAddresses, interfaces);
    bool sent = false;
    // A target that resolves to no address produces no sends and no warning here.
    for (const auto& [target, targetPort] : targets.ports) {
        const QList<quint16> ports = portsForTarget(targetPort, targets.knownBasePorts);
        for (const QHostAddress& address : addressesOf(target)) {
            QUdpSocket socket;
            for (quint16 port : ports) {
                // A short or failed write only logs. The result is true as soon as any one
                // datagram went out whole.
                if (socket.writeDatagram(packet, address, port) == packet.size()) {
                    sent = true;
                } else {
                    qWarning().noquote() << "Send failed:" << socket.errorString();
                }
            }
        }
    }
    return sent;
}

bool wakeHost(const QString& name, bool isOnline, const QByteArray& macAddress,
              const QList<HostEndpoint>& uniqueAddresses)
{
    if (isOnline) {
        qWarning().noquote() << name << "is already online";
        // Reports success without sending anything.
        return true;
    }
    return sendWakePackets(name, macAddress, uniqueAddresses, Platform::networkInterfaces());
}

} // namespace WakeOnLan
