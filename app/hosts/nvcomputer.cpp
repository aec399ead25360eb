/*
 * Builds and updates host records. fromServerInfo reads a host's serverinfo XML through NvHTTP
 * helpers and trusts the pair status only over HTTPS. The JSON constructor reads one directory
 * entry with lenient conversions. mergeFrom folds a newer record into the kept one while holding
 * both records' locks; for optional fields it keeps the known value when the newer record has
 * none. Wake-on-LAN and reachability copy fields under the read lock and do their blocking work
 * without it.
 */
#include "hosts/nvcomputer.h"

#include "hosts/nvhttp.h"
#include "hosts/wakeonlan.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonValue>
#include <QReadLocker>
#include <QThreadPool>
#include <QWriteLocker>

#include <algorithm>

namespace {

constexpr int kMacAddressBytes = 6;

// Only the ASCII hexadecimal digits count, so every character kept is one that the hex conversions
// below can read.
bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Until the compatibility data is wired in, every host version counts as supported: the same
// verdict the check gives when no compatibility data has been fetched.
bool isServerSoftwareSupported(const QString& gfeVersion)
{
    Q_UNUSED(gfeVersion)
    return true;
}

// Serverinfo ports: unsigned 16-bit; empty, 0 or unparsable gives the fallback.
quint16 portOrDefault(const QString& text, quint16 fallback)
{
    bool ok = false;
    // toUShort fails on negatives and on values above 65535, so "70000" gives the fallback instead
    // of wrapping. "47984" gives 47984, while "" and "0" give the fallback.
    const uint port = text.toUShort(&ok);
    return (ok && port != 0) ? quint16(port) : fallback;
}

// Six colon-separated hexadecimal bytes ("AA:BB:CC:DD:EE:FF"); empty for anything else.
QByteArray macFromServerInfo(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    // "AA:BB:CC:DD:EE" splits into five parts and yields empty.
    if (parts.size() != kMacAddressBytes) {
        return {};
    }
    QByteArray mac;
    for (const QString& part : parts) {
        // Parts have one or two hex digits, so toUInt never exceeds 255 and the char cast keeps
        // the value; "A:B:C:D:E:F" is accepted as bytes 0x0A to 0x0F.
        if (part.isEmpty() || part.size() > 2 ||
            !std::all_of(part.begin(), part.end(), isHexDigit)) {
            return {};
        }
        mac.append(char(part.toUInt(nullptr, 16)));
    }
    return mac;
}

// Hexadecimal digits with any separators between them; empty unless they make exactly six bytes.
QByteArray macFromDirectory(const QString& text)
{
    // Non-hex characters are dropped, not rejected: "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff" and
    // "AABBCCDDEEFF" give the same six bytes. Any count other than twelve digits gives empty.
    QByteArray digits;
    for (const QChar c : text) {
        if (isHexDigit(c)) {
            digits.append(char(c.unicode()));
        }
    }
    if (digits.size() != 2 * kMacAddressBytes) {
        return {};
    }
    return QByteArray::fromHex(digits);
}

quint16 portFromJson(const QJsonObject& entry, const QString& key)
{
    // Ports are taken modulo 65 536.
    return quint16(entry.value(key).toInteger());
}

HostEndpoint endpointFromJson(const QJsonObject& entry, const QString& addressKey,
                              const QString& portKey)
{
    // Absent keys give an empty address and port 0, that is, a null endpoint.
    return HostEndpoint(entry.value(addressKey).toString(), portFromJson(entry, portKey));
}

// Assigns only on a difference, so the return value can feed mergeFrom's changed flag.
template <typename T>
bool takeIfDifferent(T& mine, const T& theirs)
{
    if (mine == theirs) {
        return false;
    }
    mine = theirs;
    return true;
}

} // namespace

std::unique_ptr<NvComputer> NvComputer::fromServerInfo(NvHTTP& http, const QString& serverInfo)
{
    // The default constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<NvComputer> c(new NvComputer());

    // The certificate http pinned while fetching becomes this record's pinned certificate.
    c->serverCert = http.pinnedServerCertificate();

    c->name = NvHTTP::xmlText(serverInfo, QStringLiteral("hostname"));
    if (c->name.isEmpty()) {
        c->name = QStringLiteral("UNKNOWN");
    }
    c->uuid = NvHTTP::xmlText(serverInfo, QStringLiteral("uniqueid"));

    const QString macText = NvHTTP::xmlText(serverInfo, QStringLiteral("mac"));
    // Absent or all-zero MAC text leaves macAddress empty, meaning unknown. Malformed text also
    // leaves it empty, but is logged.
    if (!macText.isEmpty() && macText != QLatin1String("00:00:00:00:00:00")) {
        c->macAddress = macFromServerInfo(macText);
        if (c->macAddress.isEmpty()) {
            qWarning().noquote() << "Server" << c->name
                                 << "reported a malformed MAC address:" << macText;
        }
    }

    const QString codecModes =
        NvHTTP::xmlText(serverInfo, QStringLiteral("ServerCodecModeSupport"));
    // A missing element counts as 1; text that is not a number makes toInt give 0.
    c->serverCodecModeSupport = codecModes.isEmpty() ? 1 : codecModes.toInt();
    c->maxLumaPixelsHEVC = NvHTTP::xmlText(serverInfo, QStringLiteral("MaxLumaPixelsHEVC")).toInt();

    c->displayModes = NvHTTP::displayModesFrom(serverInfo);
    // In double: the host's numbers may be any int, and the product of three overflows 64 bits.
    std::stable_sort(c->displayModes.begin(), c->displayModes.end(),
                     [](const NvDisplayMode& a, const NvDisplayMode& b) {
                         // 3840x2160 at 60 Hz gives 497 664 000 and 1920x1080 at 120 Hz gives 248
                         // 832 000, so the 1080p mode sorts first. Modes with equal products keep
                         // the host's order.
                         return double(a.width) * a.height * a.refreshRate <
                                double(b.width) * b.height * b.refreshRate;
                     });

    const QString localIp = NvHTTP::xmlText(serverInfo, QStringLiteral("LocalIP"));
    // Loopback text is dropped. An empty LocalIP passes this test and gives a null endpoint.
    if (!localIp.startsWith(QLatin1String("127."))) {
        c->localAddress = HostEndpoint(localIp, http.httpPort());
    }

    c->activeHttpsPort = portOrDefault(NvHTTP::xmlText(serverInfo, QStringLiteral("HttpsPort")),
                                       NvHTTP::kDefaultHttpsPort);
    // A missing or zero external port falls back to the HTTP port the host was reached on.
    c->externalPort =
        portOrDefault(NvHTTP::xmlText(serverInfo, QStringLiteral("ExternalPort")), http.httpPort());
    const QString externalIp = NvHTTP::xmlText(serverInfo, QStringLiteral("ExternalIP"));
    if (!externalIp.isEmpty()) {
        c->remoteAddress = HostEndpoint(externalIp, c->externalPort);
    }

    const QString state = NvHTTP::xmlText(serverInfo, QStringLiteral("state"));
    c->nvidiaServerSoftware = state.contains(QLatin1String("MJOLNIR"));

    const QString pairStatus = NvHTTP::xmlText(serverInfo, QStringLiteral("PairStatus"));
    qDebug().noquote() << "Server" << c->name << "(" << c->uuid
                       << ") PairStatus from XML:" << pairStatus;
    if (pairStatus == QLatin1String("1") && !http.lastServerInfoWasHttps()) {
        qDebug().noquote() << "Server" << c->name
                           << "PairStatus ignored: the document did not come over HTTPS";
    }
    // "1" over plain HTTP gives PS_NOT_PAIRED, as does any other value or a missing one; this path
    // never yields PS_UNKNOWN.
    c->pairState = (pairStatus == QLatin1String("1") && http.lastServerInfoWasHttps())
                       ? PS_PAIRED
                       : PS_NOT_PAIRED;
    c->identityMismatch = http.lastServerInfoIdentityMismatch();
    qDebug().noquote() << "Set pairState to:" << c->pairState << "(PS_PAIRED=" << PS_PAIRED
                       << ", PS_NOT_PAIRED=" << PS_NOT_PAIRED << ")";

    c->currentGameId = NvHTTP::runningGameId(serverInfo);
    qDebug().noquote() << "Server" << c->name << "currentGameId:" << c->currentGameId;

    c->appVersion = NvHTTP::xmlText(serverInfo, QStringLiteral("appversion"));
    c->gfeVersion = NvHTTP::xmlText(serverInfo, QStringLiteral("GfeVersion"));
    c->gpuModel = NvHTTP::xmlText(serverInfo, QStringLiteral("gputype"));

    // The address http reached, paired with its HTTP port rather than the HTTPS port.
    c->activeAddress = HostEndpoint(http.endpoint().address, http.httpPort());
    c->state = CS_ONLINE;
    qDebug().noquote() << "Server" << c->name
                       << "set to CS_ONLINE, activeAddress:" << c->activeAddress.toDisplayText();

    c->pendingQuit = false;
    c->serverSupported = isServerSoftwareSupported(c->gfeVersion);
    c->hasCustomName = false;
    return c;
}

NvComputer::NvComputer(const QJsonObject& entry)
{
    name = entry.value(QLatin1String("hostname")).toString();
    uuid = entry.value(QLatin1String("uuid")).toString();
    hasCustomName = entry.value(QLatin1String("customname")).toBool();
    nvidiaServerSoftware = entry.value(QLatin1String("nvidiasw")).toBool();

    const QString macText = entry.value(QLatin1String("mac")).toString();
    if (!macText.isEmpty()) {
        macAddress = macFromDirectory(macText);
        if (macAddress.isEmpty()) {
            qWarning().noquote() << "Computer" << name
                                 << "has a malformed MAC address in the host directory:" << macText;
        }
    }

    localAddress =
        endpointFromJson(entry, QStringLiteral("localaddress"), QStringLiteral("localport"));
    remoteAddress =
        endpointFromJson(entry, QStringLiteral("remoteaddress"), QStringLiteral("remoteport"));
    ipv6Address =
        endpointFromJson(entry, QStringLiteral("ipv6address"), QStringLiteral("ipv6port"));
    manualAddress =
        endpointFromJson(entry, QStringLiteral("manualaddress"), QStringLiteral("manualport"));

    const QString certText = entry.value(QLatin1String("srvcert")).toString();
    if (!certText.isEmpty()) {
        // The directory holds base64 of the PEM text. A decoding failure leaves serverCert null,
        // which reads as no pinned certificate, and mergeFrom does not copy a null certificate
        // over a pinned one.
        serverCert = QSslCertificate(QByteArray::fromBase64(certText.toLatin1()), QSsl::Pem);
        if (serverCert.isNull()) {
            qWarning().noquote() << "Computer" << name
                                 << "has an unreadable certificate in the host directory";
        }
    }

    // A non-array "apps" value gives no applications; a non-object element gives an application
    // with an empty name and id 0.
    if (entry.contains(QLatin1String("apps"))) {
        const QJsonArray apps = entry.value(QLatin1String("apps")).toArray();
        for (const QJsonValue& value : apps) {
            const QJsonObject object = value.toObject();
            NvApp app;
            app.name = object.value(QLatin1String("name")).toString();
            app.id = int(object.value(QLatin1String("id")).toInteger());
            app.hdrSupported = object.value(QLatin1String("hdr")).toBool();
            app.appCollectorGame = object.value(QLatin1String("appcollector")).toBool();
            app.hidden = object.value(QLatin1String("hidden")).toBool();
            app.directLaunch = object.value(QLatin1String("directlaunch")).toBool();
            appList.append(app);
        }
    }

    qDebug().noquote() << "Creating computer from JSON - name:" << name << "uuid:" << uuid;
    qDebug().noquote() << "Computer" << name << "addresses - local:" << localAddress.toDisplayText()
                       << "manual:" << manualAddress.toDisplayText();
    qDebug().noquote() << "Computer" << name
                       << "initial pairState set to PS_UNKNOWN, state set to CS_UNKNOWN";
}

// QReadWriteLock cannot be copied, so the fields are listed one by one and the copy gets a fresh,
// unlocked lock. A field added to the class must be added here as well.
NvComputer::NvComputer(const NvComputer& other)
    : pendingQuit(other.pendingQuit), state(other.state), pairState(other.pairState),
      identityMismatch(other.identityMismatch), activeAddress(other.activeAddress),
      activeHttpsPort(other.activeHttpsPort), currentGameId(other.currentGameId),
      gfeVersion(other.gfeVersion), appVersion(other.appVersion), displayModes(other.displayModes),
      maxLumaPixelsHEVC(other.maxLumaPixelsHEVC),
      serverCodecModeSupport(other.serverCodecModeSupport), gpuModel(other.gpuModel),
      serverSupported(other.serverSupported), localAddress(other.localAddress),
      remoteAddress(other.remoteAddress), ipv6Address(other.ipv6Address),
      manualAddress(other.manualAddress), macAddress(other.macAddress), name(other.name),
      hasCustomName(other.hasCustomName), uuid(other.uuid), serverCert(other.serverCert),
      appList(other.appList), nvidiaServerSoftware(other.nvidiaServerSoftware),
      externalPort(other.externalPort)
{}

bool NvComputer::mergeFrom(const NvComputer& other)
{
    // Merging with itself would take the write lock and then a read lock on the same non-recursive
    // lock and deadlock.
    if (&other == this) {
        return false;
    }

    QWriteLocker writeLocker(&lock);
    QReadLocker readLocker(&other.lock);

    bool changed = false;

    // A custom name set by the user survives every merge.
    if (!hasCustomName) {
        changed |= takeIfDifferent(name, other.name);
    }
    // The MAC, the four addresses, the certificate, the display modes and the applications are
    // taken only when the other record has them, so an entry that lacks them does not erase what
    // serverinfo reported. The remaining fields are taken unconditionally.
    if (!other.macAddress.isEmpty()) {
        changed |= takeIfDifferent(macAddress, other.macAddress);
    }
    for (auto field : {&NvComputer::localAddress, &NvComputer::remoteAddress,
                       &NvComputer::ipv6Address, &NvComputer::manualAddress}) {
        // Loops over pointers to members, so the four addresses share one rule: an empty address
        // in the other record keeps ours.
        if (!(other.*field).address.isEmpty()) {
            changed |= takeIfDifferent(this->*field, other.*field);
        }
    }
    changed |= takeIfDifferent(activeHttpsPort, other.activeHttpsPort);
    changed |= takeIfDifferent(externalPort, other.externalPort);
    changed |= takeIfDifferent(pairState, other.pairState);
    changed |= takeIfDifferent(identityMismatch, other.identityMismatch);
    changed |= takeIfDifferent(serverCodecModeSupport, other.serverCodecModeSupport);
    changed |= takeIfDifferent(currentGameId, other.currentGameId);
    // Also when the other's is empty: the host was not reached at the old address.
    changed |= takeIfDifferent(activeAddress, other.activeAddress);
    // Taken even when the other's state is CS_UNKNOWN, as in a record built from the directory.
    changed |= takeIfDifferent(state, other.state);
    changed |= takeIfDifferent(gfeVersion, other.gfeVersion);
    changed |= takeIfDifferent(appVersion, other.appVersion);
    changed |= takeIfDifferent(serverSupported, other.serverSupported);
    changed |= takeIfDifferent(nvidiaServerSoftware, other.nvidiaServerSoftware);
    changed |= takeIfDifferent(maxLumaPixelsHEVC, other.maxLumaPixelsHEVC);
    changed |= takeIfDifferent(gpuModel, other.gpuModel);
    if (!other.serverCert.isNull()) {
        changed |= takeIfDifferent(serverCert, other.serverCert);
    }
    if (!other.displayModes.isEmpty()) {
        changed |= takeIfDifferent(displayModes, other.displayModes);
    }
    if (!other.appList.isEmpty()) {
        // A changed application list is reported through the application model, not here.
        mergeAppList(other.appList);
    }
    return changed;
}

bool NvComputer::mergeAppList(const QList<NvApp>& newList)
{
    // Equal lists (same order, same fields) leave the list and its order untouched.
    if (appList == newList) {
        return false;
    }

    // Known id 5 marked hidden and renamed in the new list stays hidden under the new name. Ids
    // missing from the new list are dropped with their flags, and new ids keep the flags they came
    // with.
    QList<NvApp> merged = newList;
    for (const NvApp& known : std::as_const(appList)) {
        for (NvApp& app : merged) {
            // Every match is copied, so with duplicate ids among the known applications the last
            // one wins.
            if (app.id == known.id) {
                app.hidden = known.hidden;
                app.directLaunch = known.directLaunch;
            }
        }
    }
    appList = merged;
    sortAppList();
    return true;
}

void NvComputer::sortAppList()
{
    std::stable_sort(appList.begin(), appList.end(), [](const NvApp& a, const NvApp& b) {
        // Lower-cased per comparison; "beta" and "Beta" compare equal, and the stable sort keeps
        // their order.
        return a.name.toLower() < b.name.toLower();
    });
}

QList<HostEndpoint> NvComputer::uniqueAddresses() const
{
    QReadLocker locker(&lock);

    QList<HostEndpoint> unique;
    for (const HostEndpoint* endpoint :
         {&activeAddress, &localAddress, &remoteAddress, &ipv6Address, &manualAddress}) {
        // Compares with HostEndpoint equality, which is exact text plus port, so "Host.lan" and
        // "host.lan" on the same port both stay. An active address equal to the local one appears
        // once, at the active position.
        if (!endpoint->address.isEmpty() && !unique.contains(*endpoint)) {
            unique.append(*endpoint);
        }
    }
    return unique;
}

void NvComputer::setRemoteAddress(const QHostAddress& address)
{
    QWriteLocker locker(&lock);
    // externalPort is read under the same write lock.
    remoteAddress = HostEndpoint(address, externalPort);
}

std::function<bool()> NvComputer::wakeOperation() const
{
    QString hostName;
    bool online = false;
    QByteArray mac;
    {
        // Released before uniqueAddresses, which takes the read lock itself.
        QReadLocker locker(&lock);
        hostName = name;
        online = state == CS_ONLINE;
        mac = macAddress;
    }
    const QList<HostEndpoint> addresses = uniqueAddresses();
    // Captures copies only, so the operation needs neither the record nor its lock while it runs.
    return [hostName, online, mac, addresses] {
        return WakeOnLan::wakeHost(hostName, online, mac, addresses);
    };
}

bool NvComputer::wake() const
{
    return wakeOperation()();
}

void NvComputer::wakeInBackground() const
{
    const std::function<bool()> operation = wakeOperation();
    // The wake result is discarded.
    QThreadPool::globalInstance()->start([operation] { operation(); });
}

ReachabilityType NvComputer::activeAddressReachability() const
{
    HostEndpoint active;
    {
        QReadLocker locker(&lock);
        // Copied under the lock; the probe blocks, so it runs after the lock is released.
        active = activeAddress;
    }
    return Reachability::probeReachability(active);
}
