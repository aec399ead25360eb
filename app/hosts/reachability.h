// Whether the host's active address is reached on the local network, through a VPN, or in a way
// we cannot tell. The session picks packet size and locality from the answer; the add-host task
// decides whether to look up the public address. The host record copies `activeAddress` under
// its read lock and calls `probeReachability` after releasing it.
#pragma once

#include <QHostAddress>
#include <QList>

#include "hosts/hostendpoint.h"
#include "platform/netinterfaces.h"

enum ReachabilityType
{
    REACH_UNKNOWN = 0,
    REACH_LAN = 1,
    REACH_VPN = 2
};

namespace Reachability {

// How long the probe connection may take before the answer is REACH_UNKNOWN.
constexpr int kConnectTimeoutMs = 3000;

// Below this MTU an interface is taken to carry tunnel overhead.
constexpr int kEthernetMtu = 1500;

// The classification rules for a connection whose local address is `entry.ip` on `iface` and
// whose other end is `peer`. Pure: no logging, no system calls.
ReachabilityType classify(const Platform::NetworkInterface& iface,
                          const Platform::InterfaceAddress& entry, const QHostAddress& peer);

// Finds the address entry equal to `local` among the interfaces that are up (the first one wins),
// logs what it found and classifies it. No match: warning, REACH_UNKNOWN.
ReachabilityType classifyConnection(const QList<Platform::NetworkInterface>& interfaces,
                                    const QHostAddress& local, const QHostAddress& peer);

// Connects to `activeAddress` over TCP without proxy, waits up to kConnectTimeoutMs and classifies
// the connection against the machine's interfaces. Never fails: every doubt is REACH_UNKNOWN.
// Blocks the calling thread; never call it on the user-interface thread.
ReachabilityType probeReachability(const HostEndpoint& activeAddress);

} // namespace Reachability
