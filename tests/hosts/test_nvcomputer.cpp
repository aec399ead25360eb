// The host record: what it takes from a serverinfo document and from a host directory entry, the
// merge rules, the application list and the address list.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QReadLocker>
#include <QWriteLocker>

#include <functional>
#include <memory>

#include "hosts/clientidentity.h"
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"

// Lets gtest print QString values in failure messages as quoted text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Both the port the test documents are fetched from and the fallback that several expectations
// compare against.
constexpr quint16 kHttpPort = 47989;

// Wraps the given elements in a root with status_code 200, the shape NvComputer::fromServerInfo
// parses.
QString serverInfo(const QString& elements)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                          "<root status_code=\"200\">%1</root>")
        .arg(elements);
}

// A record as built from a document fetched over plain HTTP from 10.0.0.5 at `httpPort`.
std::unique_ptr<NvComputer> fromServerInfo(const QString& elements, quint16 httpPort = kHttpPort)
{
    // The HTTPS port is 0 and the certificate null, which is why a record built here has a null
    // serverCert.
    NvHTTP http(HostEndpoint(QStringLiteral("10.0.0.5"), httpPort), 0, QSslCertificate());
    return NvComputer::fromServerInfo(http, serverInfo(elements));
}

std::unique_ptr<NvComputer> fromJson(const char* json)
{
    // A malformed string gives a null document whose object() is empty, so such a test would
    // quietly build a record from an empty entry.
    return std::make_unique<NvComputer>(QJsonDocument::fromJson(json).object());
}

// Builds an application; every other NvApp field keeps its default.
NvApp app(int id, const char* name, bool hidden = false, bool directLaunch = false)
{
    NvApp a;
    a.id = id;
    a.name = QString::fromUtf8(name);
    a.hidden = hidden;
    a.directLaunch = directLaunch;
    return a;
}

// Reducing apps to names makes a failed order check show readable lists.
QStringList names(const QList<NvApp>& apps)
{
    QStringList result;
    for (const NvApp& a : apps) {
        result << a.name;
    }
    return result;
}

// Compares endpoints through their display text, e.g. "[fe80::1]:50000".
QStringList displayTexts(const QList<HostEndpoint>& endpoints)
{
    QStringList result;
    for (const HostEndpoint& e : endpoints) {
        result << e.toDisplayText();
    }
    return result;
}

// ---- From serverinfo ---------------------------------------------------------------------------

TEST(NvComputerFromServerInfo, NameAndMacAddress)
{
    struct Case
    {
        const char* elements;
        const char* name;
        const char* macHex;
    };
    // A missing or empty hostname becomes "UNKNOWN", and an all-zero MAC yields no address. A
    // single-digit byte such as "2" is padded to 02, while a three-digit "1FF" is rejected.
    const Case cases[] = {
        {"<hostname>desk</hostname><mac>AA:BB:CC:DD:EE:FF</mac>", "desk", "aabbccddeeff"},
        {"<mac>01:2:03:04:05:06</mac>", "UNKNOWN", "010203040506"},
        {"<hostname></hostname><mac>00:00:00:00:00:00</mac>", "UNKNOWN", ""},
        // Anything but six hexadecimal bytes is no MAC address at all.
        {"<mac>AA:BB:CC</mac>", "UNKNOWN", ""},
        {"<mac>AA:BB:CC:DD:EE:FF:00</mac>", "UNKNOWN", ""},
        {"<mac>AA:BB:CC:DD:EE:GG</mac>", "UNKNOWN", ""},
        {"<mac>AA:BB:CC:DD:EE:1FF</mac>", "UNKNOWN", ""},
        {"<mac>AA:BB:CC:DD::FF</mac>", "UNKNOWN", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        const auto computer = fromServerInfo(QString::fromUtf8(c.elements));
        EXPECT_EQ(computer->name, QString::fromUtf8(c.name));
        // toHex gives lowercase digits, so the expectations are lowercase.
        EXPECT_EQ(computer->macAddress.toHex(), QByteArray(c.macHex));
    }
}

TEST(NvComputerFromServerInfo, AddressesAndPorts)
{
    struct Case
    {
        const char* elements;
        quint16 httpPort;
        const char* local;
        quint16 httpsPort;
        quint16 externalPort;
        const char* remote;
    };
    // In the first case the local address takes the HTTP port, not HttpsPort. Loopback yields no
    // local address. A zero, missing or non-numeric HttpsPort falls back to 47984. An out-of-range
    // ExternalPort such as 70000 falls back to the port the document came from. With no ExternalIP
    // there is no remote address.
    const Case cases[] = {
        {"<LocalIP>192.168.1.20</LocalIP><HttpsPort>47990</HttpsPort>"
         "<ExternalIP>203.0.113.7</ExternalIP><ExternalPort>40000</ExternalPort>",
         kHttpPort, "192.168.1.20:47989", 47990, 40000, "203.0.113.7:40000"},
        {"<LocalIP>127.0.0.1</LocalIP><HttpsPort>0</HttpsPort>", kHttpPort, "<NULL>", 47984,
         kHttpPort, "<NULL>"},
        // Without ExternalPort the remote address shares the port the document came from.
        {"<LocalIP>fe80::1</LocalIP><ExternalIP>203.0.113.7</ExternalIP>", 50000, "[fe80::1]:50000",
         47984, 50000, "203.0.113.7:50000"},
        {"<HttpsPort>junk</HttpsPort><ExternalPort>70000</ExternalPort>", kHttpPort, "<NULL>",
         47984, kHttpPort, "<NULL>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        const auto computer = fromServerInfo(QString::fromUtf8(c.elements), c.httpPort);
        EXPECT_EQ(computer->localAddress.toDisplayText(), QString::fromUtf8(c.local));
        EXPECT_EQ(computer->activeHttpsPort, c.httpsPort);
        EXPECT_EQ(computer->externalPort, c.externalPort);
        EXPECT_EQ(computer->remoteAddress.toDisplayText(), QString::fromUtf8(c.remote));
        // The active address is always the endpoint the document was fetched from, whatever
        // LocalIP says.
        EXPECT_EQ(computer->activeAddress, HostEndpoint(QStringLiteral("10.0.0.5"), c.httpPort));
    }
}

TEST(NvComputerFromServerInfo, HostStateGivesRunningGameAndVendorSoftware)
{
    struct Case
    {
        const char* state;
        int currentGameId;
        bool nvidiaServerSoftware;
    };
    // currentgame counts only with an uppercase _SERVER_BUSY state, and vendor software is
    // recognised only by the uppercase MJOLNIR prefix. The lowercase state matches neither, so the
    // matching is case-sensitive.
    const Case cases[] = {
        {"OTHERHOST_SERVER_FREE", 0, false},     {"OTHERHOST_SERVER_BUSY", 12, false},
        {"MJOLNIR_STATE_SERVER_BUSY", 12, true}, {"MJOLNIR_STATE_SERVER_AVAILABLE", 0, true},
        {"mjolnir_server_busy", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const auto computer = fromServerInfo(
            QStringLiteral("<state>%1</state><currentgame>12</currentgame>").arg(c.state));
        EXPECT_EQ(computer->currentGameId, c.currentGameId);
        EXPECT_EQ(computer->nvidiaServerSoftware, c.nvidiaServerSoftware);
    }
}

TEST(NvComputerFromServerInfo, DisplayModesAscendByPixelRate)
{
    const auto computer = fromServerInfo(QStringLiteral(
        "<SupportedDisplayMode>"
        "<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate>"
        "</DisplayMode>"
        "<DisplayMode><Width>1280</Width><Height>720</Height><RefreshRate>120</RefreshRate>"
        "</DisplayMode>"
        "<DisplayMode><Width>3840</Width><Height>2160</Height><RefreshRate>30</RefreshRate>"
        "</DisplayMode>"
        "</SupportedDisplayMode>"));
    // Pixel rates are 1280×720×120 = 110,592,000, then 1920×1080×60 = 124,416,000, then
    // 3840×2160×30 = 248,832,000, so the order is by width × height × refresh rather than by
    // resolution.
    const QList<NvDisplayMode> expected = {{1280, 720, 120}, {1920, 1080, 60}, {3840, 2160, 30}};
    EXPECT_EQ(computer->displayModes, expected);
}

// Any int may come from the host; the product of the largest ones does not fit 64 bits.
TEST(NvComputerFromServerInfo, HugeDisplayModesSortLast)
{
    const auto computer = fromServerInfo(QStringLiteral(
        "<DisplayMode><Width>2147483647</Width><Height>2147483647</Height>"
        "<RefreshRate>4</RefreshRate></DisplayMode>"
        "<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate>"
        "</DisplayMode>"));
    // Here (2^31 − 1)² × 4 ≈ 1.8e19, above the signed 64-bit maximum of about 9.2e18, yet the mode
    // still sorts after 1920×1080×60.
    const QList<NvDisplayMode> expected = {{1920, 1080, 60}, {2147483647, 2147483647, 4}};
    EXPECT_EQ(computer->displayModes, expected);
}

TEST(NvComputerFromServerInfo, VersionsAndCodecFields)
{
    const auto reported = fromServerInfo(QStringLiteral(
        "<hostname>desk</hostname><uniqueid>0123-ABCD</uniqueid><appversion>7.1.431.-1</appversion>"
        "<GfeVersion>3.23.0.74</GfeVersion><gputype>GPU 9000</gputype>"
        "<ServerCodecModeSupport>259</ServerCodecModeSupport>"
        "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC>"));
    // The uniqueid and the version strings are kept verbatim, including uppercase letters and the
    // "-1" component.
    EXPECT_EQ(reported->uuid, QStringLiteral("0123-ABCD"));
    EXPECT_EQ(reported->appVersion, QStringLiteral("7.1.431.-1"));
    EXPECT_EQ(reported->gfeVersion, QStringLiteral("3.23.0.74"));
    EXPECT_EQ(reported->gpuModel, QStringLiteral("GPU 9000"));
    EXPECT_EQ(reported->serverCodecModeSupport, 259);
    EXPECT_EQ(reported->maxLumaPixelsHEVC, 1869449984);
    // A parsed document by itself marks the host online.
    EXPECT_EQ(reported->state, NvComputer::CS_ONLINE);

    // An empty document gives codec support 1 and HEVC pixels 0. The certificate stays null
    // because the NvHTTP object carried none.
    const auto silent = fromServerInfo(QString());
    EXPECT_EQ(silent->serverCodecModeSupport, 1);
    EXPECT_EQ(silent->maxLumaPixelsHEVC, 0);
    EXPECT_TRUE(silent->serverCert.isNull());
    EXPECT_FALSE(silent->hasCustomName);
}

// Anyone on the path can answer plain HTTP; only the pinned certificate may vouch for pairing.
TEST(NvComputerFromServerInfo, PlainHttpDocumentNeverPairs)
{
    // The document still arrives over the HTTP endpoint; only the NvHTTP object carries an HTTPS
    // port and a certificate.
    NvHTTP http(HostEndpoint(QStringLiteral("10.0.0.5"), kHttpPort), 47984,
                ClientIdentity::instance().tlsCertificate());
    const auto computer =
        NvComputer::fromServerInfo(http, serverInfo(QStringLiteral("<PairStatus>1</PairStatus>")));
    // PairStatus 1 in the body is ignored.
    EXPECT_EQ(computer->pairState, NvComputer::PS_NOT_PAIRED);
    // The record's certificate is the one handed to NvHTTP, not anything read from the document.
    EXPECT_EQ(computer->serverCert, ClientIdentity::instance().tlsCertificate());
}

// ---- From the host directory -------------------------------------------------------------------

TEST(NvComputerFromDirectory, EntryFields)
{
    // Ports are cut to 16 bits: remoteport 70000 becomes 70000 − 65536 = 4464, and ipv6port 65536
    // becomes 0.
    const auto computer = fromJson(R"({
        "hostname": "desk", "uuid": "u-1", "customname": true, "nvidiasw": true,
        "mac": "aa:bb:cc:dd:ee:ff",
        "localaddress": "192.168.1.20", "localport": 47989,
        "remoteaddress": "203.0.113.7", "remoteport": 70000,
        "ipv6address": "2001:db8::5", "ipv6port": 65536,
        "manualaddress": "desk.example", "manualport": 48989,
        "apps": [{"name": "Zed", "id": 7, "hdr": true, "hidden": true},
                 {"name": "alpha", "id": 3, "appcollector": true, "directlaunch": true}]
    })");
    EXPECT_EQ(computer->name, QStringLiteral("desk"));
    EXPECT_EQ(computer->uuid, QStringLiteral("u-1"));
    EXPECT_TRUE(computer->hasCustomName);
    EXPECT_TRUE(computer->nvidiaServerSoftware);
    EXPECT_EQ(computer->macAddress.toHex(), QByteArray("aabbccddeeff"));
    EXPECT_EQ(computer->localAddress.toDisplayText(), QStringLiteral("192.168.1.20:47989"));
    EXPECT_EQ(computer->remoteAddress.toDisplayText(), QStringLiteral("203.0.113.7:4464"));
    EXPECT_EQ(computer->ipv6Address.toDisplayText(), QStringLiteral("[2001:db8::5]:0"));
    EXPECT_EQ(computer->manualAddress.toDisplayText(), QStringLiteral("desk.example:48989"));

    // As given, not sorted.
    ASSERT_EQ(computer->appList.size(), 2);
    NvApp zed = app(7, "Zed", true);
    zed.hdrSupported = true;
    NvApp alpha = app(3, "alpha", false, true);
    alpha.appCollectorGame = true;
    // "hdr" maps to hdrSupported and "appcollector" to appCollectorGame, and each entry keeps its
    // hidden and directlaunch flags.
    EXPECT_EQ(computer->appList, QList<NvApp>({zed, alpha}));

    // An entry carries no live facts: state and pairing are unknown, there is no active address,
    // and the HTTPS port is 0. Codec support is 0 here, unlike the 1 a serverinfo document
    // defaults to.
    EXPECT_EQ(computer->state, NvComputer::CS_UNKNOWN);
    EXPECT_EQ(computer->pairState, NvComputer::PS_UNKNOWN);
    EXPECT_TRUE(computer->activeAddress.isNull());
    EXPECT_EQ(computer->activeHttpsPort, 0);
    EXPECT_EQ(computer->serverCodecModeSupport, 0);
    EXPECT_FALSE(computer->serverSupported);
}

TEST(NvComputerFromDirectory, MacAddressMustBeSixBytes)
{
    struct Case
    {
        const char* mac;
        const char* hex;
    };
    // Colon, dash or no separator are accepted. Unlike the serverinfo case, a single-digit byte
    // ("f") is rejected here.
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:FF", "aabbccddeeff"},
        {"aa-bb-cc-dd-ee-ff", "aabbccddeeff"},
        {"aabbccddeeff", "aabbccddeeff"},
        {"", ""},
        {"aa:bb:cc", ""},
        {"aa:bb:cc:dd:ee:ff:00", ""},
        {"aa:bb:cc:dd:ee:f", ""},
        {"not a mac", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        QJsonObject entry{{"hostname", "desk"}, {"mac", c.mac}};
        EXPECT_EQ(NvComputer(entry).macAddress.toHex(), QByteArray(c.hex));
    }
}

TEST(NvComputerFromDirectory, CertificateAndAppsOnlyWhenGiven)
{
    const QSslCertificate cert = ClientIdentity::instance().tlsCertificate();
    // srvcert holds the PEM text encoded again as base64, not the DER bytes.
    const QString certBase64 = QString::fromLatin1(cert.toPem().toBase64());

    EXPECT_EQ(NvComputer(QJsonObject{{"srvcert", certBase64}}).serverCert, cert);
    EXPECT_TRUE(NvComputer(QJsonObject{{"srvcert", ""}}).serverCert.isNull());
    // A non-empty srvcert that yields no certificate leaves the certificate null, just as an empty
    // one does.
    EXPECT_TRUE(NvComputer(QJsonObject{{"srvcert", "bm90IGEgY2VydA=="}}).serverCert.isNull());
    // Without an "apps" key the list is empty.
    EXPECT_TRUE(NvComputer(QJsonObject{{"hostname", "desk"}}).appList.isEmpty());
}

// ---- Merging -----------------------------------------------------------------------------------

TEST(NvComputerMerge, Rules)
{
    const QSslCertificate cert = ClientIdentity::instance().tlsCertificate();
    const HostEndpoint lan(QStringLiteral("192.168.1.20"), 47989);
    const HostEndpoint wan(QStringLiteral("203.0.113.7"), 47989);

    // setUp alters either record, changed is what mergeFrom must return, and check inspects the
    // merged record.
    struct Case
    {
        const char* what;
        std::function<void(NvComputer& mine, NvComputer& other)> setUp;
        bool changed;
        std::function<void(const NvComputer& mine)> check;
    };
    // The active address is taken even when it is empty, while the other four addresses, the MAC,
    // the certificate and the display modes are taken only when present. A custom name blocks
    // renaming. A new app list is merged but not reported as a change, and in that case Desktop
    // keeps our hidden flag.
    const Case cases[] = {
        {"identical records", [](NvComputer&, NvComputer&) {}, false, [](const NvComputer&) {}},
        {"host name taken",
         [](NvComputer&, NvComputer& other) { other.name = QStringLiteral("renamed"); }, true,
         [](const NvComputer& mine) { EXPECT_EQ(mine.name, QStringLiteral("renamed")); }},
        {"custom name kept",
         [](NvComputer& mine, NvComputer& other) {
             mine.hasCustomName = true;
             other.name = QStringLiteral("renamed");
         },
         false, [](const NvComputer& mine) { EXPECT_EQ(mine.name, QStringLiteral("desk")); }},
        {"empty active address clears ours",
         [&](NvComputer& mine, NvComputer&) { mine.activeAddress = lan; }, true,
         [](const NvComputer& mine) { EXPECT_TRUE(mine.activeAddress.isNull()); }},
        {"empty other addresses keep ours",
         [&](NvComputer& mine, NvComputer&) {
             mine.localAddress = lan;
             mine.remoteAddress = wan;
             mine.ipv6Address = lan;
             mine.manualAddress = wan;
         },
         false,
         [&](const NvComputer& mine) {
             EXPECT_EQ(mine.localAddress, lan);
             EXPECT_EQ(mine.remoteAddress, wan);
             EXPECT_EQ(mine.ipv6Address, lan);
             EXPECT_EQ(mine.manualAddress, wan);
         }},
        {"a new port of the same address is taken",
         [&](NvComputer& mine, NvComputer& other) {
             mine.localAddress = lan;
             other.localAddress = HostEndpoint(lan.address, 48989);
         },
         true, [&](const NvComputer& mine) { EXPECT_EQ(mine.localAddress.port, 48989); }},
        {"empty MAC address keeps ours",
         [](NvComputer& mine, NvComputer&) { mine.macAddress = QByteArray(6, '\x11'); }, false,
         [](const NvComputer& mine) { EXPECT_EQ(mine.macAddress, QByteArray(6, '\x11')); }},
        {"null certificate keeps ours",
         [&](NvComputer& mine, NvComputer&) { mine.serverCert = cert; }, false,
         [&](const NvComputer& mine) { EXPECT_EQ(mine.serverCert, cert); }},
        {"certificate taken", [&](NvComputer&, NvComputer& other) { other.serverCert = cert; },
         true, [&](const NvComputer& mine) { EXPECT_EQ(mine.serverCert, cert); }},
        {"empty display modes keep ours",
         [](NvComputer& mine, NvComputer&) {
             mine.displayModes = {{1920, 1080, 60}};
         },
         false, [](const NvComputer& mine) { EXPECT_EQ(mine.displayModes.size(), 1); }},
        {"display modes taken",
         [](NvComputer& mine, NvComputer& other) {
             mine.displayModes = {{1920, 1080, 60}};
             other.displayModes = {{1920, 1080, 120}};
         },
         true,
         [](const NvComputer& mine) { EXPECT_EQ(mine.displayModes.first().refreshRate, 120); }},
        {"host facts taken",
         [](NvComputer&, NvComputer& other) {
             other.state = NvComputer::CS_ONLINE;
             other.pairState = NvComputer::PS_PAIRED;
             other.currentGameId = 12;
             other.activeHttpsPort = 47990;
             other.externalPort = 40000;
             other.gfeVersion = QStringLiteral("3.23.0.74");
             other.nvidiaServerSoftware = true;
         },
         true,
         [](const NvComputer& mine) {
             EXPECT_EQ(mine.state, NvComputer::CS_ONLINE);
             EXPECT_EQ(mine.pairState, NvComputer::PS_PAIRED);
             EXPECT_EQ(mine.currentGameId, 12);
             EXPECT_EQ(mine.activeHttpsPort, 47990);
             EXPECT_EQ(mine.externalPort, 40000);
             EXPECT_EQ(mine.gfeVersion, QStringLiteral("3.23.0.74"));
             EXPECT_TRUE(mine.nvidiaServerSoftware);
         }},
        {"uuid, pending quit and custom-name flag never taken",
         [](NvComputer& mine, NvComputer& other) {
             mine.pendingQuit = true;
             other.uuid = QStringLiteral("someone-else");
             other.pendingQuit = false;
             other.hasCustomName = true;
         },
         false,
         [](const NvComputer& mine) {
             EXPECT_EQ(mine.uuid, QStringLiteral("u-1"));
             EXPECT_TRUE(mine.pendingQuit);
             EXPECT_FALSE(mine.hasCustomName);
         }},
        {"a new application list does not count as a change",
         [](NvComputer& mine, NvComputer& other) {
             mine.appList = {app(1, "Desktop", true)};
             other.appList = {app(1, "Desktop"), app(2, "Steam")};
         },
         false,
         [](const NvComputer& mine) {
             EXPECT_EQ(mine.appList, QList<NvApp>({app(1, "Desktop", true), app(2, "Steam")}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records start from the same entry, so each case differs only by what setUp changes.
        const auto mine = fromJson(R"({"hostname": "desk", "uuid": "u-1"})");
        const auto other = fromJson(R"({"hostname": "desk", "uuid": "u-1"})");
        c.setUp(*mine, *other);
        EXPECT_EQ(mine->mergeFrom(*other), c.changed);
        c.check(*mine);
    }
}

TEST(NvComputerMerge, AppListKeepsClientFlagsById)
{
    const auto computer = fromJson(R"({"uuid": "u-1"})");
    // Held for the rest of the test while appList is written, merged and compared.
    QWriteLocker locker(&computer->lock);
    computer->appList = {app(1, "Desktop", true, false), app(2, "Steam", false, true)};

    // Merging the current list into itself reports no change.
    EXPECT_FALSE(computer->mergeAppList(computer->appList));

    // The host reports the flags differently and renames an application: ours win, by id.
    EXPECT_TRUE(
        computer->mergeAppList({app(2, "steam big picture", true, false),
                                app(3, "Browser", false, true), app(1, "Desktop", false, true)}));
    // The result is sorted by name. Id 1 keeps hidden and not-direct, and id 2 takes the new name
    // but keeps our flags. Id 3 is new, so it takes the host's flags.
    EXPECT_EQ(computer->appList,
              QList<NvApp>({app(3, "Browser", false, true), app(1, "Desktop", true, false),
                            app(2, "steam big picture", false, true)}));
}

TEST(NvComputerMerge, AppListSortIsStableAndIgnoresCase)
{
    const auto computer = fromJson(R"({"uuid": "u-1"})");
    QWriteLocker locker(&computer->lock);
    computer->appList = {app(1, "beta"),  app(2, "Zed"),    app(3, "Alpha"),
                         app(4, "alpha"), app(5, "_tools"), app(6, "ALPHA")};
    computer->sortAppList();
    // The three alphas keep their input order 3, 4, 6. "_tools" comes first, which holds when
    // letters compare as lowercase: '_' (0x5F) is below 'a' (0x61).
    EXPECT_EQ(names(computer->appList),
              QStringList({"_tools", "Alpha", "alpha", "ALPHA", "beta", "Zed"}));
}

// ---- Addresses ---------------------------------------------------------------------------------

TEST(NvComputerAddresses, UniqueAddressesKeepFirstPositionAndDropEmpty)
{
    struct Case
    {
        const char* what;
        HostEndpoint active, local, remote, ipv6, manual;
        QStringList expected;
    };
    const HostEndpoint lan(QStringLiteral("192.168.1.20"), 47989);
    const HostEndpoint wan(QStringLiteral("203.0.113.7"), 47989);
    const HostEndpoint v6(QStringLiteral("2001:db8::5"), 47989);
    // The order is active, local, remote, IPv6, manual. A repeat keeps its first position, empty
    // endpoints are dropped, and the same address on another port counts as distinct.
    const Case cases[] = {
        {"active equals local", lan, lan, {}, {}, {}, {"192.168.1.20:47989"}},
        {"all five in order",
         wan,
         lan,
         HostEndpoint(wan.address, 40000),
         v6,
         HostEndpoint(QStringLiteral("desk.example"), 47989),
         {"203.0.113.7:47989", "192.168.1.20:47989", "203.0.113.7:40000", "[2001:db8::5]:47989",
          "desk.example:47989"}},
        {"repeats later in the list",
         {},
         lan,
         wan,
         {},
         lan,
         {"192.168.1.20:47989", "203.0.113.7:47989"}},
        {"none", {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto computer = fromJson(R"({"uuid": "u-1"})");
        computer->activeAddress = c.active;
        computer->localAddress = c.local;
        computer->remoteAddress = c.remote;
        computer->ipv6Address = c.ipv6;
        computer->manualAddress = c.manual;
        EXPECT_EQ(displayTexts(computer->uniqueAddresses()), c.expected);
    }
}

TEST(NvComputerAddresses, RemoteAddressUsesExternalPort)
{
    const auto computer = fromJson(R"({"uuid": "u-1"})");
    // The external port must be set before setRemoteAddress, because that call reads it to build
    // the endpoint.
    computer->externalPort = 40000;
    computer->setRemoteAddress(QHostAddress(QStringLiteral("203.0.113.7")));
    EXPECT_EQ(computer->remoteAddress, HostEndpoint(QStringLiteral("203.0.113.7"), 40000));
}

TEST(NvComputerCopy, TakesEveryFieldWithItsOwnLock)
{
    const auto original = fromServerInfo(QStringLiteral(
        "<hostname>desk</hostname><uniqueid>u-1</uniqueid><mac>AA:BB:CC:DD:EE:FF</mac>"
        "<LocalIP>192.168.1.20</LocalIP><ExternalIP>203.0.113.7</ExternalIP>"
        "<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate>"
        "</DisplayMode>"));
    original->appList = {app(1, "Desktop", true)};
    original->pendingQuit = true;

    // The original stays write-locked while it is copied; the copy's own lock is then free, so
    // lock state is not carried over.
    QWriteLocker held(&original->lock);
    NvComputer copy(*original);
    EXPECT_TRUE(copy.lock.tryLockForWrite());
    copy.lock.unlock();

    EXPECT_EQ(copy.name, original->name);
    EXPECT_EQ(copy.uuid, original->uuid);
    EXPECT_EQ(copy.macAddress, original->macAddress);
    // The original has no IPv6 or manual address, so only active, local and remote appear, in that
    // order.
    EXPECT_EQ(copy.uniqueAddresses(),
              QList<HostEndpoint>(
                  {original->activeAddress, original->localAddress, original->remoteAddress}));
    EXPECT_EQ(copy.displayModes, original->displayModes);
    EXPECT_EQ(copy.appList, original->appList);
    EXPECT_EQ(copy.state, original->state);
    EXPECT_EQ(copy.activeHttpsPort, original->activeHttpsPort);
    EXPECT_EQ(copy.externalPort, original->externalPort);
    // pendingQuit is copied, unlike mergeFrom, which never takes it.
    EXPECT_TRUE(copy.pendingQuit);
}

} // namespace
