/*
 * Works out whether a host's active address is reached over a VPN, on the local network, or in
 * neither way, by opening a real TCP connection and matching its local address against the
 * machine's interfaces. probeReachability connects, reads both ends' addresses and hands them to
 * classifyConnection. classifyConnection finds the up interface that owns the local address and
 * passes it to classify. classify tests the VPN heuristics before the subnet, so an interface that
 * looks like a VPN yields REACH_VPN even when the peer sits inside its subnet.
 */
#include "reachability.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QtDebug>

namespace Reachability {

namespace {

// Windows names interfaces of types it has no name for after their IANA type number: 53 is
// propVirtual and 131 is tunnel, both what VPN clients install.
const char* const kVpnInterfaceNamePrefixes[] = {"iftype53_", "iftype131_"};

// The TAP adapters of several VPN clients use this vendor prefix.
constexpr char kVpnHardwarePrefix[] = "00:FF";

bool looksLikeVpn(const Platform::NetworkInterface& iface)
{
    using Platform::NetworkInterfaceType;
    if (iface.type == NetworkInterfaceType::Virtual || iface.type == NetworkInterfaceType::Ppp) {
        return true;
    }
    // An MTU of 0 is taken as unknown and is no hint. For example, 1420 counts as a tunnel, while
    // 1500 and a 9000 jumbo frame do not.
    if ((iface.mtu != 0 && iface.mtu < kEthernetMtu) || iface.isPointToPoint) {
        return true;
    }
    for (const char* prefix : kVpnInterfaceNamePrefixes) {
        if (iface.name.startsWith(QLatin1String(prefix), Qt::CaseSensitive)) {
            return true;
        }
    }
    if (iface.hardwareAddress.startsWith(QLatin1String(kVpnHardwarePrefix), Qt::CaseInsensitive)) {
        return true;
    }
    // Any single hint suffices, and the checks stop at the first hit. This last one is a
    // case-sensitive name match, so "vpn" in lower case is not caught.
    return iface.humanReadableName.startsWith(QLatin1String("ZeroTier"), Qt::CaseSensitive) ||
           iface.humanReadableName.contains(QLatin1String("VPN"), Qt::CaseSensitive);
}

} // namespace

ReachabilityType classify(const Platform::NetworkInterface& iface,
                          const Platform::InterfaceAddress& entry, const QHostAddress& peer)
{
    if (looksLikeVpn(iface)) {
        return REACH_VPN;
    }
    if (entry.prefixLength >= 0 && peer.isInSubnet(entry.ip, entry.prefixLength)) {
        return REACH_LAN;
    }
    return REACH_UNKNOWN;
}

ReachabilityType classifyConnection(const QList<Platform::NetworkInterface>& interfaces,
                                    const QHostAddress& local, const QHostAddress& peer)
{
    for (const Platform::NetworkInterface& iface : interfaces) {
        if (!iface.isUp) {
            continue;
        }
        for (const Platform::InterfaceAddress& entry : iface.addresses) {
            if (!entry.ip.isEqual(local, QHostAddress::TolerantConversion)) {
                continue;
            }
            qInfo().noquote() << "Found matching interface:" << iface.humanReadableName
                              << iface.hardwareAddress << Platform::interfaceFlagsText(iface);
            qInfo().noquote() << "Interface Type:" << Platform::interfaceTypeName(iface.type);
            qInfo().noquote() << "Interface MTU:" << iface.mtu;
            return classify(iface, entry, peer);
        }
    }
    qWarning().noquote() << "No match found for address:" << local.toString();
    return REACH_UNKNOWN;
}

ReachabilityType probeReachability(const HostEndpoint& activeAddress)
{
    if (activeAddress.address.isEmpty()) {
        return REACH_UNKNOWN;
    }

    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(activeAddress.address, activeAddress.port);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        qWarning() << "Unable to check for reachability within 3 seconds";
        return REACH_UNKNOWN;
    }
    const QHostAddress local = socket.localAddress();
    const QHostAddress peer = socket.peerAddress();
    // Only the two addresses were needed, so the connection is dropped at once without a graceful
    // close.
    socket.abort();
    return classifyConnection(Platform::networkInterfaces(), local, peer);
}

} // namespace Reachability
