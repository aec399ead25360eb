// The record of one host: how it is reached, what it runs and offers, and whether this client is
// paired with it. Built from a host's serverinfo document or from one entry of the console
// server's host directory.
//
// Ownership and threads: the computer manager owns every record and destroys it; everyone else
// holds plain pointers. `lock` guards every field (see the groups below). The computer manager's
// own lock is always taken before a record's lock, and `mergeFrom` takes this record's lock before
// the other record's.
#pragma once

#include "hosts/hostendpoint.h"
#include "hosts/nvapp.h"
#include "hosts/reachability.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QReadWriteLock>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>

class NvHTTP;

class NvComputer
{
public:
    enum ComputerState
    {
        CS_UNKNOWN = 0,
        CS_ONLINE = 1,
        CS_OFFLINE = 2
    };
    enum PairState
    {
        PS_UNKNOWN = 0,
        PS_PAIRED = 1,
        PS_NOT_PAIRED = 2
    };

    // A record of the host that `http` fetched `serverInfo` from: its endpoint, HTTP port and
    // pinned certificate describe how the host was reached. The host's "PairStatus" counts only
    // when `http` got the document over HTTPS from the pinned certificate; a plain HTTP answer can
    // come from anyone and never makes the host paired.
    static std::unique_ptr<NvComputer> fromServerInfo(NvHTTP& http, const QString& serverInfo);

    // A record from one entry of the console server's host directory. Absent keys read as empty,
    // 0 or false; state and pair state start unknown.
    explicit NvComputer(const QJsonObject& entry);

    // Every field, and a lock of its own. The caller holds `other`'s lock (for reading at least).
    NvComputer(const NvComputer& other);
    NvComputer& operator=(const NvComputer&) = delete;

    // Takes over what `other` (a newer record of the same host) knows; true when a field changed.
    // Takes this record's write lock, then `other`'s read lock; neither may be held by the caller.
    bool mergeFrom(const NvComputer& other);

    // Replaces the application list unless it is equal, keeping the client-side flags (`hidden`,
    // `directLaunch`) of applications already known by id; true when replaced. Caller holds the
    // write lock.
    bool mergeAppList(const QList<NvApp>& newList);

    // Stable sort by lower-cased name. Caller holds the write lock.
    void sortAppList();

    // Active, local, remote, IPv6 and manual address in this order, without empty or repeated
    // endpoints. Takes the read lock.
    QList<HostEndpoint> uniqueAddresses() const;

    // The public address learned elsewhere, with the host's external port. Takes the write lock.
    void setRemoteAddress(const QHostAddress& address);

    // Wake-on-LAN and reachability of the active address; both block and take the read lock only
    // to copy fields.
    bool wake() const;
    ReachabilityType activeAddressReachability() const;
    // Wake-on-LAN on the global thread pool, for callers on the user-interface thread: the fields
    // are copied on the calling thread, so the record may go before the packets do.
    void wakeInBackground() const;

    // Written without the lock by its single owner, the computer manager's signal handler.
    bool pendingQuit = false;

    // The fields below are guarded by `lock`.
    ComputerState state = CS_UNKNOWN;
    PairState pairState = PS_UNKNOWN;
    // The host at the address showed a certificate other than the pinned one.
    bool identityMismatch = false;
    HostEndpoint activeAddress;  // where the host was last reached (HTTP port)
    quint16 activeHttpsPort = 0; // 0 = not known
    int currentGameId = 0;       // 0 = no game running
    QString gfeVersion;
    QString appVersion;                // dotted numbers; the first is the host generation
    QList<NvDisplayMode> displayModes; // ascending by width x height x refresh rate
    int maxLumaPixelsHEVC = 0;         // 0 = not reported
    int serverCodecModeSupport = 0;
    QString gpuModel;
    bool serverSupported = false;
    HostEndpoint localAddress;
    HostEndpoint remoteAddress;
    HostEndpoint ipv6Address;
    HostEndpoint manualAddress;
    QByteArray macAddress; // exactly 6 bytes, or empty when unknown
    QString name;
    bool hasCustomName = false; // host-reported names no longer replace `name`
    QString uuid;               // never changes; the computer manager's key
    // Also written without the lock by the computer manager at the end of a successful pairing.
    QSslCertificate serverCert; // null when no certificate is pinned
    QList<NvApp> appList;       // kept sorted by sortAppList
    bool nvidiaServerSoftware = false;
    mutable QReadWriteLock lock;
    quint16 externalPort = 0; // external HTTP port, used with remoteAddress

private:
    // The wake-on-LAN of this host on copies of its fields (taken here, under the read lock).
    std::function<bool()> wakeOperation() const;
    NvComputer() = default;
};

// Records travel through queued signals between the host tasks and the main thread.
Q_DECLARE_METATYPE(NvComputer*)
