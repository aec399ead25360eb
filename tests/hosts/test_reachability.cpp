// Reachability: the LAN/VPN rules on a table of interface facts, the search for the interface of
// the local address, and real probes in a network namespace of the test's own (loopback, a dummy
// interface, and an address behind it that never answers).
#include <gtest/gtest.h>

#include <QTcpServer>

#include <functional>
#include <vector>

#include "hosts/reachability.h"
#include "networktest.h"

using Platform::InterfaceAddress;
using Platform::NetworkInterface;
using Platform::NetworkInterfaceType;

namespace {

// A wired Ethernet interface on 192.168.1.5/24; each case changes one fact.
NetworkInterface wiredEthernet()
{
    // Every rule row and every interface in the second test starts from this baseline, so a row's
    // expected result reflects only the one fact its change alters.
    NetworkInterface iface;
    iface.name = "eth0";
    iface.humanReadableName = "Ethernet";
    iface.hardwareAddress = "00:11:22:33:44:55";
    iface.type = NetworkInterfaceType::Ethernet;
    iface.isUp = true;
    iface.isRunning = true;
    iface.mtu = 1500;
    // The single address entry holds the address, prefix length 24, broadcast and an empty scope;
    // the rule rows pass addresses[0] to classify, so any change that replaces the list must leave
    // at least one entry.
    iface.addresses = {{QHostAddress("192.168.1.5"), 24, QHostAddress("192.168.1.255"), QString()}};
    return iface;
}

// One rule row: a label printed on failure, a change applied to a fresh baseline copy, the peer
// address as text, and the expected classification.
struct RuleCase
{
    const char* what;
    std::function<void(NetworkInterface&)> change;
    const char* peer;
    ReachabilityType expected;
};

TEST(ReachabilityRules, ClassifiesInterfaceFacts)
{
    // A change that does nothing, so the first rows test the subnet rule alone.
    const auto none = [](NetworkInterface&) {};
    const std::vector<RuleCase> cases = {
        {"Ethernet, MTU 1500, peer on its subnet", none, "192.168.1.20", REACH_LAN},
        {"peer outside the prefix", none, "192.168.2.20", REACH_UNKNOWN},
        {"no prefix length", [](auto& i) { i.addresses[0].prefixLength = -1; }, "192.168.1.20",
         REACH_UNKNOWN},
        {"Wi-Fi", [](auto& i) { i.type = NetworkInterfaceType::Wifi; }, "192.168.1.20", REACH_LAN},
        {"virtual type", [](auto& i) { i.type = NetworkInterfaceType::Virtual; }, "192.168.1.20",
         REACH_VPN},
        {"PPP type", [](auto& i) { i.type = NetworkInterfaceType::Ppp; }, "192.168.1.20",
         REACH_VPN},
        {"MTU 1400", [](auto& i) { i.mtu = 1400; }, "192.168.1.20", REACH_VPN},
        {"MTU 0 is not reported, not small", [](auto& i) { i.mtu = 0; }, "192.168.1.20", REACH_LAN},
        {"MTU 0 outside the prefix", [](auto& i) { i.mtu = 0; }, "10.0.0.1", REACH_UNKNOWN},
        {"jumbo MTU", [](auto& i) { i.mtu = 9000; }, "192.168.1.20", REACH_LAN},
        {"point-to-point", [](auto& i) { i.isPointToPoint = true; }, "192.168.1.20", REACH_VPN},
        {"iftype53_ name", [](auto& i) { i.name = "iftype53_32768"; }, "192.168.1.20", REACH_VPN},
        {"iftype131_ name", [](auto& i) { i.name = "iftype131_1"; }, "192.168.1.20", REACH_VPN},
        {"IFTYPE53_ name (case matters)", [](auto& i) { i.name = "IFTYPE53_1"; }, "192.168.1.20",
         REACH_LAN},
        {"hardware 00:ff", [](auto& i) { i.hardwareAddress = "00:ff:0a:0b:0c:0d"; }, "192.168.1.20",
         REACH_VPN},
        {"hardware 00:FF", [](auto& i) { i.hardwareAddress = "00:FF:0A:0B:0C:0D"; }, "192.168.1.20",
         REACH_VPN},
        {"hardware 0a:ff", [](auto& i) { i.hardwareAddress = "0a:ff:00:ff:00:ff"; }, "192.168.1.20",
         REACH_LAN},
        {"ZeroTier name", [](auto& i) { i.humanReadableName = "ZeroTier One [8056c2e21c]"; },
         "192.168.1.20", REACH_VPN},
        {"ZeroTier not at the start", [](auto& i) { i.humanReadableName = "My ZeroTier"; },
         "192.168.1.20", REACH_LAN},
        {"Company VPN Adapter", [](auto& i) { i.humanReadableName = "Company VPN Adapter"; },
         "192.168.1.20", REACH_VPN},
        {"Company vpn Adapter (case matters)",
         [](auto& i) { i.humanReadableName = "Company vpn Adapter"; }, "192.168.1.20", REACH_LAN},
        {"IPv6 link-local peer",
         [](auto& i) {
             // The address carries scope eth0, and the peer fe80::20 falls in the same fe80::/64.
             i.addresses = {{QHostAddress("fe80::5"), 64, QHostAddress(), "eth0"}};
         },
         "fe80::20", REACH_LAN},
        {"IPv6 peer on another /64",
         [](auto& i) {
             // 2001:db8:0:1:: and 2001:db8:0:2:: differ in the fourth 16-bit group, which lies
             // inside the /64, so the peer is outside.
             i.addresses = {{QHostAddress("2001:db8:0:1::5"), 64, QHostAddress(), QString()}};
         },
         "2001:db8:0:2::20", REACH_UNKNOWN},
    };
    // Each row builds a fresh copy, so one row's change never leaks into the rows after it.
    for (const RuleCase& c : cases) {
        NetworkInterface iface = wiredEthernet();
        c.change(iface);
        EXPECT_EQ(Reachability::classify(iface, iface.addresses[0], QHostAddress(c.peer)),
                  c.expected)
            << c.what;
    }
}

TEST(ReachabilityRules, UsesTheFirstUpInterfaceHoldingTheLocalAddress)
{
    NetworkInterface downVpn = wiredEthernet();
    downVpn.isUp = false;
    downVpn.humanReadableName = "Company VPN Adapter";
    NetworkInterface vpn = wiredEthernet();
    vpn.humanReadableName = "Company VPN Adapter";
    NetworkInterface twoAddresses = wiredEthernet();
    twoAddresses.addresses.prepend({QHostAddress("10.8.0.2"), 8, QHostAddress(), QString()});

    const QHostAddress local("192.168.1.5");
    const QHostAddress peer("192.168.1.20");
    struct Case
    {
        const char* what;
        QList<NetworkInterface> interfaces;
        ReachabilityType expected;
    };
    // downVpn and vpn would both classify as VPN by their adapter name. The "down" row therefore
    // expects LAN, from the up copy that follows. The "first match" row expects VPN, because vpn
    // comes before the plain copy.
    const std::vector<Case> cases = {
        {"the matching entry's own prefix", {twoAddresses}, REACH_LAN},
        {"down interfaces are passed over", {downVpn, wiredEthernet()}, REACH_LAN},
        {"the first match wins", {vpn, wiredEthernet()}, REACH_VPN},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(Reachability::classifyConnection(c.interfaces, local, peer), c.expected)
            << c.what;
        EXPECT_TRUE(log.contains(QtInfoMsg, "Found matching interface:")) << c.what;
        // Every matching interface in these cases is a wiredEthernet copy, so type ethernet and
        // MTU 1500 are logged even when the adapter name turns the result into VPN.
        EXPECT_TRUE(log.contains(QtInfoMsg, "Interface Type: ethernet")) << c.what;
        EXPECT_TRUE(log.contains(QtInfoMsg, "Interface MTU: 1500")) << c.what;
    }

    LogCapture log;
    // With only a down interface, nothing holds the local address, so the result is UNKNOWN and
    // the warning names that address.
    EXPECT_EQ(Reachability::classifyConnection({downVpn}, local, peer), REACH_UNKNOWN);
    EXPECT_TRUE(log.contains(QtWarningMsg, "No match found for address: 192.168.1.5"))
        << log.all().toStdString();
}

// ---- Real connections -------------------------------------------------------------------------

const char kBridge[] = "hxreach0";

TEST(ReachabilityProbe, LoopbackConnectionIsClassifiedFromTheRealLoopbackFacts)
{
    // The empty setup list leaves loopback as the namespace's only interface.
    RUN_IN_OWN_NETWORK_NAMESPACE({});
    QTcpServer server;
    // No port is given, so the system picks a free one; the probe reads it back through
    // serverPort().
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));

    LogCapture log;
    // Loopback has MTU 65536 and 127.0.0.0/8 holds both ends: none of the VPN rules match.
    EXPECT_EQ(Reachability::probeReachability(HostEndpoint("127.0.0.1", server.serverPort())),
              REACH_LAN);
    EXPECT_TRUE(log.contains(QtInfoMsg, "Found matching interface: lo")) << log.all().toStdString();
    EXPECT_TRUE(log.contains(QtInfoMsg, "Interface Type: loopback")) << log.all().toStdString();
}

TEST(ReachabilityProbe, InterfaceMtuDecidesBetweenLanAndVpn)
{
    // The server listens on the bridge's own address, so both ends of the probe's connection sit
    // on that bridge.
    RUN_IN_OWN_NETWORK_NAMESPACE({{"link", "add", kBridge, "type", "bridge"},
                                  {"addr", "add", "10.99.1.1/24", "dev", kBridge},
                                  {"link", "set", kBridge, "up"}});
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress("10.99.1.1")));
    const HostEndpoint host("10.99.1.1", server.serverPort());

    // The first probe uses the bridge's starting MTU. The second runs after the MTU is lowered to
    // 1400 and flips to VPN, matching the "MTU 1400" rule row.
    EXPECT_EQ(Reachability::probeReachability(host), REACH_LAN);
    QString output;
    ASSERT_TRUE(NetworkTest::runCommand("ip", {"link", "set", kBridge, "mtu", "1400"}, &output))
        << output.toStdString();
    EXPECT_EQ(Reachability::probeReachability(host), REACH_VPN);
}

TEST(ReachabilityProbe, NoConnectionIsUnknown)
{
    // A bridge without ports delivers what it transmits to no one: with the neighbour's hardware
    // address fixed, a SYN to another address on its subnet goes out and is never answered, so the
    // probe runs into its time limit.
    RUN_IN_OWN_NETWORK_NAMESPACE({{"link", "add", kBridge, "type", "bridge"},
                                  {"addr", "add", "10.99.2.1/24", "dev", kBridge},
                                  {"link", "set", kBridge, "up"},
                                  {"neigh", "add", "10.99.2.2", "lladdr", "02:00:00:00:00:02",
                                   "dev", kBridge, "nud", "permanent"}});
    // The server lives only inside the block below. Once it is destroyed, nothing listens on the
    // port it was given.
    quint16 closedPort = 0;
    {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        closedPort = server.serverPort();
    }

    const std::vector<HostEndpoint> hosts = {HostEndpoint("10.99.2.2", 47989),
                                             HostEndpoint("127.0.0.1", closedPort)};
    for (const HostEndpoint& host : hosts) {
        LogCapture log;
        EXPECT_EQ(Reachability::probeReachability(host), REACH_UNKNOWN)
            << host.address.toStdString();
        EXPECT_TRUE(log.contains(QtWarningMsg, "Unable to check for reachability within 3 seconds"))
            << log.all().toStdString();
    }
    // A default-constructed endpoint is also classified UNKNOWN; no log message is checked for it.
    EXPECT_EQ(Reachability::probeReachability(HostEndpoint()), REACH_UNKNOWN);
}

} // namespace
