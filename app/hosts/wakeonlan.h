// Wake-on-LAN: magic packets sent to every place a sleeping host might hear them. The host record
// copies its fields under its read lock and calls `wakeHost` after releasing it; everything here
// works on plain copies, blocks the calling thread (name resolution, sends) and must not run on
// the user-interface thread. Each call uses its own sockets.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <map>
#include <set>

#include "hosts/hostendpoint.h"
#include "platform/netinterfaces.h"

namespace WakeOnLan {

constexpr int kMacAddressSize = 6;
constexpr int kMagicPacketSize = 102; // 6 x 0xFF, then the MAC address 16 times

// Sent to every target address whatever its base port.
constexpr quint16 kDiscardPort = 9;
constexpr quint16 kUnprivilegedPort = 47009;

// The host's default HTTP port; the relative ports below are shifted by (base port - this).
constexpr quint16 kDefaultHttpPort = 47989;

// The magic packet for a 6-byte MAC address; empty for any other length.
QByteArray magicPacket(const QByteArray& macAddress);

// Where the packets go: target text (address literal or host name) -> port, traversed in ascending
// text order; port 0 means "every known base port". The known base ports are the ports of the
// host's endpoints.
struct Targets
{
    std::map<QString, quint16> ports;
    std::set<quint16> knownBasePorts;
};
Targets collectTargets(const QList<HostEndpoint>& uniqueAddresses,
                       const QList<Platform::NetworkInterface>& interfaces);

// The destination ports for one target address, in sending order: the two fixed ports, then for
// every base port (the target's own when non-zero, else every known one, ascending) the five
// relative ports.
QList<quint16> portsForTarget(quint16 targetPort, const std::set<quint16>& knownBasePorts);

// Sends the magic packet for `macAddress` to every target. Returns true when at least one datagram
// went out. A MAC address that is not exactly 6 bytes counts as missing: warning, false, nothing
// sent. `name` is the host's display name, for log lines.
bool sendWakePackets(const QString& name, const QByteArray& macAddress,
                     const QList<HostEndpoint>& uniqueAddresses,
                     const QList<Platform::NetworkInterface>& interfaces);

// The whole wake operation on copied fields: a host already online needs no packets (warning,
// true); otherwise `sendWakePackets` over the machine's current interfaces.
bool wakeHost(const QString& name, bool isOnline, const QByteArray& macAddress,
              const QList<HostEndpoint>& uniqueAddresses);

} // namespace WakeOnLan
