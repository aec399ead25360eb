// Qt already reads the interface tables of every platform we ship on; this file only turns its
// answers into our own facts.
#include "netinterfaces.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QStringList>

namespace Platform {

namespace {

// Maps Qt's interface kinds onto ours one for one; every Qt kind without a counterpart becomes
// Other, so Unknown means only that Qt did not know.
NetworkInterfaceType typeOf(QNetworkInterface::InterfaceType type)
{
    switch (type) {
    case QNetworkInterface::Unknown:
        return NetworkInterfaceType::Unknown;
    case QNetworkInterface::Loopback:
        return NetworkInterfaceType::Loopback;
    case QNetworkInterface::Ethernet:
        return NetworkInterfaceType::Ethernet;
    case QNetworkInterface::Wifi:
        return NetworkInterfaceType::Wifi;
    case QNetworkInterface::Virtual:
        return NetworkInterfaceType::Virtual;
    case QNetworkInterface::Ppp:
        return NetworkInterfaceType::Ppp;
    default:
        return NetworkInterfaceType::Other;
    }
}

} // namespace

// Copies one snapshot from Qt into plain values, one entry per Qt interface with all its
// addresses, in Qt's order; nothing is filtered, so callers must check the flags themselves.
QList<NetworkInterface> networkInterfaces()
{
    QList<NetworkInterface> result;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& qt : all) {
        NetworkInterface iface;
        iface.name = qt.name();
        iface.humanReadableName = qt.humanReadableName();
        iface.hardwareAddress = qt.hardwareAddress();
        iface.type = typeOf(qt.type());
        const QNetworkInterface::InterfaceFlags flags = qt.flags();
        iface.isUp = flags.testFlag(QNetworkInterface::IsUp);
        iface.isRunning = flags.testFlag(QNetworkInterface::IsRunning);
        iface.isLoopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        iface.isPointToPoint = flags.testFlag(QNetworkInterface::IsPointToPoint);
        iface.mtu = qt.maximumTransmissionUnit();
        const QList<QNetworkAddressEntry> entries = qt.addressEntries();
        for (const QNetworkAddressEntry& qtEntry : entries) {
            InterfaceAddress entry;
            entry.ip = qtEntry.ip();
            // Copied unchanged, so an unknown netmask must arrive here as -1 for the field's rule
            // to hold.
            entry.prefixLength = qtEntry.prefixLength();
            entry.broadcast = qtEntry.broadcast();
            // Taken from the address itself, so it is empty for IPv4 addresses and set for scoped
            // IPv6 ones.
            entry.scopeId = qtEntry.ip().scopeId();
            iface.addresses.append(entry);
        }
        result.append(iface);
    }
    return result;
}

// The switch has no default, so a compiler can warn when an enumerator is added; Other and any
// out-of-range value reach the return after it.
QString interfaceTypeName(NetworkInterfaceType type)
{
    switch (type) {
    case NetworkInterfaceType::Unknown:
        return QStringLiteral("unknown");
    case NetworkInterfaceType::Loopback:
        return QStringLiteral("loopback");
    case NetworkInterfaceType::Ethernet:
        return QStringLiteral("ethernet");
    case NetworkInterfaceType::Wifi:
        return QStringLiteral("wifi");
    case NetworkInterfaceType::Virtual:
        return QStringLiteral("virtual");
    case NetworkInterfaceType::Ppp:
        return QStringLiteral("ppp");
    case NetworkInterfaceType::Other:
        break;
    }
    return QStringLiteral("other");
}

// Joins the set flags in a fixed order, e.g. "up|running"; with no flag set the text is empty.
QString interfaceFlagsText(const NetworkInterface& iface)
{
    QStringList flags;
    if (iface.isUp) {
        flags << QStringLiteral("up");
    }
    if (iface.isRunning) {
        flags << QStringLiteral("running");
    }
    if (iface.isLoopback) {
        flags << QStringLiteral("loopback");
    }
    if (iface.isPointToPoint) {
        flags << QStringLiteral("point-to-point");
    }
    return flags.join('|');
}

} // namespace Platform
