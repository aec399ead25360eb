// Wake-on-LAN: the magic packet against Debian's wakeonlan tool, the target and port rules on
// tables of interface facts, and real sends received by listeners in a network namespace of the
// test's own (a bridge interface there gives a subnet broadcast and an IPv6 link-local scope).
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QStandardPaths>
#include <QThread>
#include <QUdpSocket>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hosts/wakeonlan.h"
#include "networktest.h"

using Platform::InterfaceAddress;
using Platform::NetworkInterface;
using Platform::NetworkInterfaceType;

namespace {

const QByteArray kMac = QByteArray::fromHex("0123456789ab");

// ---- The packet -------------------------------------------------------------------------------

// UDP listeners on fixed ports of every local address, remembering each datagram's destination.
class Listeners
{
public:
    struct Datagram
    {
        QString destination; // IPv4 text, or IPv6 text without scope
        QByteArray payload;
    };

    explicit Listeners(const std::vector<quint16>& ports,
                       const QHostAddress& bind = QHostAddress::Any)
    {
        for (quint16 port : ports) {
            auto socket = std::make_unique<QUdpSocket>();
            EXPECT_TRUE(socket->bind(bind, port))
                << "port " << port << ": " << socket->errorString().toStdString();
            m_Sockets[socket->localPort()] = std::move(socket);
        }
    }

    quint16 firstPort() const { return m_Sockets.begin()->first; }

    // Everything received per port, waiting (bounded) until `expected` datagrams have arrived;
    // then whatever else is already queued, so that extra datagrams show up as failures.
    std::map<quint16, std::vector<Datagram>> receive(size_t expected)
    {
        std::map<quint16, std::vector<Datagram>> result;
        size_t count = 0;
        const QDeadlineTimer deadline(5000);
        do {
            for (auto& [port, socket] : m_Sockets) {
                while (socket->hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = socket->receiveDatagram();
                    result[port].push_back(
                        {textOf(datagram.destinationAddress()), datagram.data()});
                    count++;
                }
            }
            if (count >= expected) {
                break;
            }
            QThread::msleep(10);
        } while (!deadline.hasExpired());
        return result;
    }

private:
    static QString textOf(QHostAddress address)
    {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4) {
            return QHostAddress(v4).toString();
        }
        address.setScopeId(QString());
        return address.toString();
    }

    std::map<quint16, std::unique_ptr<QUdpSocket>> m_Sockets;
};

// Debian's wakeonlan is an independent encoder of the same packet.
TEST(WakeOnLanPacket, EqualsDebianWakeonlanTool)
{
    RUN_IN_OWN_NETWORK_NAMESPACE({});
    const QString tool = QStandardPaths::findExecutable("wakeonlan");
    ASSERT_FALSE(tool.isEmpty()) << "the wakeonlan package is missing (scripts/setup installs it)";

    for (const char* text : {"01:23:45:67:89:ab", "ff:00:ff:00:ff:00"}) {
        Listeners listener({0}, QHostAddress::LocalHost);
        QString output;
        ASSERT_TRUE(NetworkTest::runCommand(
            tool, {"-i", "127.0.0.1", "-p", QString::number(listener.firstPort()), text}, &output))
            << output.toStdString();
        const auto received = listener.receive(1);
        ASSERT_EQ(received.size(), 1u) << text;
        ASSERT_EQ(received.begin()->second.size(), 1u) << text;

        const QByteArray ours = WakeOnLan::magicPacket(QByteArray::fromHex(QByteArray(text)));
        EXPECT_EQ(ours.size(), WakeOnLan::kMagicPacketSize) << text;
        EXPECT_EQ(ours.toHex(), received.begin()->second.front().payload.toHex()) << text;
    }
}

TEST(WakeOnLanPacketRules, OnlySixByteMacAddressesMakeAPacket)
{
    for (int size : {0, 5, 7, 12}) {
        EXPECT_TRUE(WakeOnLan::magicPacket(QByteArray(size, '\x11')).isEmpty()) << size;
    }
}

// ---- Targets and ports ------------------------------------------------------------------------

NetworkInterface ethernet(const QString& name, bool up)
{
    NetworkInterface iface;
    iface.name = name;
    iface.humanReadableName = name;
    iface.type = NetworkInterfaceType::Ethernet;
    iface.isUp = up;
    iface.isRunning = up;
    iface.mtu = 1500;
    return iface;
}

InterfaceAddress v4(const char* ip, int prefix, const char* broadcast)
{
    return {QHostAddress(ip), prefix, QHostAddress(broadcast), QString()};
}

InterfaceAddress linkLocal(const char* ip, const char* scope)
{
    QHostAddress address(ip);
    address.setScopeId(scope);
    return {address, 64, QHostAddress(), scope};
}

struct TargetCase
{
    const char* what;
    QList<HostEndpoint> endpoints;
    QList<NetworkInterface> interfaces;
    std::map<QString, quint16> ports;
    std::set<quint16> basePorts;
};

TEST(WakeOnLanTargets, CollectsEndpointsBroadcastsAndLinkLocalScopes)
{
    NetworkInterface eth0 = ethernet("eth0", true);
    eth0.addresses = {v4("192.168.1.5", 24, "192.168.1.255"), linkLocal("fe80::1", "eth0"),
                      linkLocal("fe80::2", "eth0b")};
    NetworkInterface down = ethernet("wlan0", false);
    down.addresses = {v4("10.1.0.5", 16, "10.1.255.255"), linkLocal("fe80::3", "wlan0")};
    NetworkInterface lo = ethernet("lo", true);
    lo.isLoopback = true;
    lo.type = NetworkInterfaceType::Loopback;
    lo.addresses = {v4("127.0.0.1", 8, "127.255.255.255"), linkLocal("fe80::4", "lo")};
    NetworkInterface noScope = ethernet("eth1", true);
    noScope.addresses = {v4("172.16.0.2", 12, "172.31.255.255"),
                         {QHostAddress("2001:db8::2"), 64, QHostAddress(), QString()}};

    const std::vector<TargetCase> cases = {
        {"nothing known: the limited broadcast only", {}, {}, {{"255.255.255.255", 0}}, {}},
        {"up, non-loopback interfaces add their broadcasts and the last scope seen",
         {HostEndpoint("192.168.1.20", 47989)},
         {eth0, down, lo, noScope},
         {{"172.31.255.255", 0},
          {"192.168.1.20", 47989},
          {"192.168.1.255", 0},
          {"255.255.255.255", 0},
          {"FF02::1%eth0b", 0}},
         {47989}},
        {"the same text again takes the later port; every endpoint port is a base port",
         {HostEndpoint("pc.example", 47989), HostEndpoint("10.0.0.9", 47989),
          HostEndpoint("pc.example", 48989), HostEndpoint("255.255.255.255", 50000)},
         {},
         {{"10.0.0.9", 47989}, {"255.255.255.255", 0}, {"pc.example", 48989}},
         {47989, 48989, 50000}},
    };
    for (const TargetCase& c : cases) {
        const WakeOnLan::Targets targets = WakeOnLan::collectTargets(c.endpoints, c.interfaces);
        EXPECT_EQ(targets.ports, c.ports) << c.what;
        EXPECT_EQ(targets.knownBasePorts, c.basePorts) << c.what;
    }
}

TEST(WakeOnLanTargets, PortsFollowTheBasePort)
{
    struct Case
    {
        quint16 targetPort;
        std::set<quint16> known;
        QList<quint16> ports;
    };
    const std::vector<Case> cases = {
        {47989, {}, {9, 47009, 47998, 47999, 48000, 48002, 48010}},
        {48989, {47989}, {9, 47009, 48998, 48999, 49000, 49002, 49010}},
        {0, {}, {9, 47009}},
        {0,
         {48989, 47989},
         {9, 47009, 47998, 47999, 48000, 48002, 48010, 48998, 48999, 49000, 49002, 49010}},
        // Shifted past 65535 the ports wrap around.
        {65535, {}, {9, 47009, 8, 9, 10, 12, 20}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WakeOnLan::portsForTarget(c.targetPort, c.known), c.ports) << c.targetPort;
    }
}

// ---- Real sends -------------------------------------------------------------------------------

// The namespace's one interface besides loopback: a bridge without ports, which delivers what it
// transmits to no one (this kernel has no dummy devices). A route through it makes the limited
// broadcast routable while nothing goes anywhere; broadcasts and multicasts are still looped back
// to local listeners. There is no default route, so a name lookup fails at once instead of
// waiting for a name server. The link-local address is fixed so the all-nodes target is known.
const char kBridge[] = "hxwol0";
const char kBridgeAddress[] = "10.99.0.1";
const char kBridgeBroadcast[] = "10.99.0.255";

const std::vector<QStringList> kBridgeSetup = {
    {"link", "add", kBridge, "type", "bridge"},
    {"link", "set", kBridge, "addrgenmode", "none"},
    {"addr", "add", "10.99.0.1/24", "broadcast", kBridgeBroadcast, "dev", kBridge},
    {"link", "set", kBridge, "up"},
    {"addr", "add", "fe80::1/64", "dev", kBridge, "nodad"},
    {"route", "add", "255.255.255.255/32", "dev", kBridge},
};

const std::vector<quint16> kDefaultGroup = {9, 47009, 47998, 47999, 48000, 48002, 48010};
const std::vector<quint16> kShiftedGroup = {9, 47009, 48998, 48999, 49000, 49002, 49010};

struct WakeCase
{
    bool isOnline;
    QByteArray mac;
    QList<HostEndpoint> endpoints;
    bool result;
    const char* warning;                 // part of an expected warning, or null
    std::vector<quint16> receivingPorts; // each gets one packet per destination
    QStringList destinations;            // in sending order
};

// Wakes "Office PC" with the namespace's real interfaces while listeners on both port groups of
// every local address record what arrives.
void expectWake(const WakeCase& c)
{
    RUN_IN_OWN_NETWORK_NAMESPACE(kBridgeSetup);

    std::set<quint16> all(kDefaultGroup.begin(), kDefaultGroup.end());
    all.insert(kShiftedGroup.begin(), kShiftedGroup.end());
    Listeners listeners(std::vector<quint16>(all.begin(), all.end()));

    LogCapture log;
    EXPECT_EQ(WakeOnLan::wakeHost("Office PC", c.isOnline, c.mac, c.endpoints), c.result);
    if (c.warning) {
        EXPECT_TRUE(log.contains(QtWarningMsg, c.warning)) << log.all().toStdString();
    }

    const auto received = listeners.receive(c.receivingPorts.size() * c.destinations.size());
    for (quint16 port : all) {
        const bool receiving = std::count(c.receivingPorts.begin(), c.receivingPorts.end(), port);
        QStringList seen;
        const auto it = received.find(port);
        for (const Listeners::Datagram& d :
             it == received.end() ? std::vector<Listeners::Datagram>() : it->second) {
            seen << d.destination;
            EXPECT_EQ(d.payload.toHex(), WakeOnLan::magicPacket(c.mac).toHex()) << port;
        }
        EXPECT_EQ(seen.join(' ').toStdString(),
                  receiving ? c.destinations.join(' ').toStdString() : std::string())
            << "port " << port;
    }
}

const QStringList kAllDestinations = {kBridgeAddress, kBridgeBroadcast, "255.255.255.255",
                                      "ff02::1"};

TEST(WakeOnLanNetwork, LocalAddressOnDefaultPortGetsFixedAndRelativePortsEverywhere)
{
    expectWake({false,
                kMac,
                {HostEndpoint(kBridgeAddress, 47989)},
                true,
                nullptr,
                kDefaultGroup,
                kAllDestinations});
}

TEST(WakeOnLanNetwork, ManualAddressOnPort48989ShiftsTheRelativePorts)
{
    expectWake({false,
                kMac,
                {HostEndpoint(kBridgeAddress, 48989)},
                true,
                nullptr,
                kShiftedGroup,
                kAllDestinations});
}

TEST(WakeOnLanNetwork, UnresolvableNameIsSkippedAndBroadcastsStillGo)
{
    expectWake({false,
                kMac,
                {HostEndpoint("no-such-host.invalid", 47989)},
                true,
                "Error resolving",
                kDefaultGroup,
                {kBridgeBroadcast, "255.255.255.255", "ff02::1"}});
}

TEST(WakeOnLanNetwork, AlreadyOnlineSendsNothing)
{
    expectWake({true,
                kMac,
                {HostEndpoint(kBridgeAddress, 47989)},
                true,
                "Office PC is already online",
                {},
                {}});
}

// Only loopback, which is never a target, and no route to anything else: every send fails.
TEST(WakeOnLanNetwork, NothingSentWhenNoRouteAnywhere)
{
    RUN_IN_OWN_NETWORK_NAMESPACE({});
    LogCapture log;
    EXPECT_FALSE(WakeOnLan::wakeHost("Office PC", false, kMac, {HostEndpoint("10.50.0.1", 47989)}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "Send failed:")) << log.all().toStdString();
}

TEST(WakeOnLanNetwork, NoMacAddressSendsNothing)
{
    expectWake({false,
                QByteArray(),
                {HostEndpoint(kBridgeAddress, 47989)},
                false,
                "Office PC has no MAC address stored",
                {},
                {}});
}

TEST(WakeOnLanNetwork, FiveByteMacAddressSendsNothing)
{
    expectWake({false,
                QByteArray::fromHex("0123456789"),
                {HostEndpoint(kBridgeAddress, 47989)},
                false,
                "Office PC has no MAC address stored",
                {},
                {}});
}

} // namespace
