// The local network interfaces as plain facts: what wake-up and reachability read to pick
// broadcast targets and to tell a LAN from a VPN. Plain values so those rules can be checked on
// tables of facts as well as on the machine's own interfaces.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace Platform {

enum class NetworkInterfaceType
{
    Unknown, // the platform did not say
    Loopback,
    Ethernet,
    Wifi,
    Virtual, // tunnels and other software interfaces the platform reports as such
    Ppp,
    Other,
};

// One address of an interface.
struct InterfaceAddress
{
    QHostAddress ip;
    int prefixLength = -1;  // -1 when the platform does not report the netmask
    QHostAddress broadcast; // null when the address has none (IPv6, point-to-point)
    QString scopeId;        // empty for unscoped addresses; set for IPv6 link-local ones
};

struct NetworkInterface
{
    QString name;              // the system's short name ("eth0", "iftype53_32768")
    QString humanReadableName; // what the user sees ("Ethernet 2", "Company VPN Adapter")
    QString hardwareAddress;   // colon-separated hex text, empty when there is none
    NetworkInterfaceType type = NetworkInterfaceType::Unknown;
    bool isUp = false;
    bool isRunning = false;
    bool isLoopback = false;
    bool isPointToPoint = false;
    int mtu = 0; // 0 when not reported
    QList<InterfaceAddress> addresses;
};

// The machine's interfaces as they are now. Safe to call from any thread; blocks briefly.
QList<NetworkInterface> networkInterfaces();

// Short texts for log lines.
QString interfaceTypeName(NetworkInterfaceType type);
QString interfaceFlagsText(const NetworkInterface& iface);

} // namespace Platform
