/*
 * Holds the known hosts keyed by uuid and runs host actions on the global thread pool. HostApi
 * supplies the list at construction, and each answer replaces the whole set; manual adds, quits,
 * pairings and removals run as auto-deleting tasks that report back through queued signals. m_Lock
 * guards the map, and each record has its own lock for its fields. Records that leave the map are
 * retired and freed only by the destructor, so pointers already emitted stay valid.
 */
#include "hosts/computermanager.h"

#include "hosts/hostapi.h"
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"
#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QtDebug>
#include <QtEndian>

#include <algorithm>

#include "Strm.h"

namespace {

constexpr quint16 kDefaultHttpPort = 47989;
constexpr unsigned short kStunPort = 3478;
constexpr unsigned short kConnectionTestReferencePort = 443;
constexpr int kServiceUnavailableRetryMs = 5000;
// TCP 47984 and TCP 47989: the host's control ports.
constexpr unsigned int kControlPortFlags = STRM_PORT_FLAG_TCP_47984 | STRM_PORT_FLAG_TCP_47989;

bool isPrivateIpv4(const QString& address)
{
    const QHostAddress parsed(address);
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    return parsed.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8) ||
           parsed.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12) ||
           parsed.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
}

} // namespace

// Registering the pointer type lets NvComputer* travel through queued connections. The host list
// is asked for once here; answers arrive in handleHostsReceived, and errors are only logged.
ComputerManager::ComputerManager(StreamingPreferences* prefs, QObject* parent)
    : QObject(parent), m_Prefs(prefs), m_HostApi(new HostApi(this))
{
    qRegisterMetaType<NvComputer*>();
    connect(m_HostApi, &HostApi::hostsReceived, this, &ComputerManager::handleHostsReceived);
    connect(m_HostApi, &HostApi::error, this, &ComputerManager::handleHostApiError);
    m_HostApi->requestHosts();
}

ComputerManager::~ComputerManager()
{
    QWriteLocker locker(&m_Lock);
    qDeleteAll(m_KnownHosts);
    m_KnownHosts.clear();
    qDeleteAll(m_Retired);
    m_Retired.clear();
}

// Callers hold m_Lock for writing. A retired record is kept, not deleted, until the destructor, so
// a pointer already handed to the pages or a running task stays usable.
void ComputerManager::retire(NvComputer* computer)
{
    m_Retired.append(computer);
}

// Copies the pointers under m_Lock and sorts outside it. The comparator reads each name under that
// record's own lock and drops the first lock before taking the second, so two record locks are
// never held together. Comparison ignores case; equal names keep their order from values().
QList<NvComputer*> ComputerManager::hostsSortedByName() const
{
    QList<NvComputer*> hosts;
    {
        QReadLocker locker(&m_Lock);
        hosts = m_KnownHosts.values();
    }
    std::stable_sort(hosts.begin(), hosts.end(), [](NvComputer* a, NvComputer* b) {
        QReadLocker lockA(&a->lock);
        const QString nameA = a->name.toLower();
        lockA.unlock();
        QReadLocker lockB(&b->lock);
        return nameA < b->name.toLower();
    });
    return hosts;
}

int ComputerManager::pollingRefCount() const
{
    QReadLocker locker(&m_Lock);
    return m_PollingRefCount;
}

// Only counts callers; no polling runs. The message is logged on the step from zero to one, and a
// stop without a start leaves the count at zero.
void ComputerManager::startPolling()
{
    QWriteLocker locker(&m_Lock);
    if (++m_PollingRefCount == 1) {
        qDebug() << "Polling and mDNS disabled - using API-based machine discovery only";
    }
}

void ComputerManager::stopPollingAsync()
{
    QWriteLocker locker(&m_Lock);
    if (m_PollingRefCount == 0) {
        qDebug() << "Polling already disabled, nothing to stop";
    } else {
        m_PollingRefCount--;
    }
}

// Each answer replaces the whole set: every old record is retired and new ones are built from the
// JSON. If one answer lists a uuid twice, the later entry wins and the earlier is retired. The
// lock is released around each emit so that directly connected slots can take m_Lock themselves.
void ComputerManager::handleHostsReceived(QJsonArray hosts)
{
    QWriteLocker locker(&m_Lock);
    for (NvComputer* computer : std::as_const(m_KnownHosts)) {
        retire(computer);
    }
    m_KnownHosts.clear();
    for (const QJsonValue& value : std::as_const(hosts)) {
        NvComputer* computer = new NvComputer(value.toObject());
        if (NvComputer* replaced = m_KnownHosts.value(computer->uuid)) {
            retire(replaced);
        }
        m_KnownHosts.insert(computer->uuid, computer);
        locker.unlock();
        qDebug() << "[Performance] Emitting computerStateChanged for" << computer->name;
        emit computerStateChanged(computer);
        locker.relock();
    }
}

void ComputerManager::handleHostApiError(QString message)
{
    qWarning() << "Failed to fetch hosts from API:" << message;
}

// Forwards the change, then completes a pending quit once the record shows no running game. The
// flag is cleared under the record lock, so a quit is reported done at most once, with an empty
// QVariant where failures carry error text.
void ComputerManager::handleComputerStateChanged(NvComputer* computer)
{
    emit computerStateChanged(computer);
    bool quitDone = false;
    {
        QWriteLocker locker(&computer->lock);
        if (computer->pendingQuit && computer->currentGameId == 0) {
            computer->pendingQuit = false;
            quitDone = true;
        }
    }
    if (quitDone) {
        emit quitAppCompleted(QVariant());
    }
}

// The fixed scheme makes fromUserInput read the text as host[:port]: "pc.local:48010" gives port
// 48010, and "pc.local" gives 47989. Text that does not come back with this scheme and a host is
// refused.
bool ComputerManager::parseAddress(const QString& address, HostEndpoint* endpoint)
{
    const QUrl url = QUrl::fromUserInput(QStringLiteral("quenta://") + address);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("quenta")) {
        return false;
    }
    *endpoint = HostEndpoint(url.host(), quint16(url.port(kDefaultHttpPort)));
    return true;
}

// Unparsable text fails at once with both flags false. Otherwise the task runs on the pool and its
// signals are queued back to this thread. On quit, the task's aborted flag is set directly, so it
// skips its next server request.
void ComputerManager::addNewHostManually(const QString& address)
{
    HostEndpoint endpoint;
    if (!parseAddress(address, &endpoint)) {
        emit computerAddCompleted(false, false);
        return;
    }
    PendingAddTask* task = new PendingAddTask(this, endpoint);
    connect(task, &PendingAddTask::computerAddCompleted, this,
            &ComputerManager::computerAddCompleted, Qt::QueuedConnection);
    connect(task, &PendingAddTask::computerStateChanged, this,
            &ComputerManager::handleComputerStateChanged, Qt::QueuedConnection);
    connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, task,
        [task] { task->aborted = true; }, Qt::DirectConnection);
    QThreadPool::globalInstance()->start(task);
}

void ComputerManager::startPairing(NvComputer* computer, const QString& pin)
{
    PendingPairingTask* task = new PendingPairingTask(this, computer, pin);
    connect(task, &PendingPairingTask::pairingCompleted, this, &ComputerManager::pairingCompleted,
            Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(task);
}

// pendingQuit is set before the task starts, so the state change the task triggers lets
// handleComputerStateChanged report completion. Failure text reaches quitAppCompleted through
// quitAppFailed.
void ComputerManager::quitRunningApp(NvComputer* computer)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->pendingQuit = true;
    }
    PendingQuitTask* task = new PendingQuitTask(this, computer);
    connect(
        task, &PendingQuitTask::quitAppFailed, this,
        [this](QString error) { emit quitAppCompleted(error); }, Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(task);
}

// hasCustomName marks the name as the user's; the change then takes the normal state path.
void ComputerManager::setCustomName(NvComputer* computer, const QString& name)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->name = name;
        computer->hasCustomName = true;
    }
    handleComputerStateChanged(computer);
}

void ComputerManager::removeComputer(NvComputer* computer)
{
    QThreadPool::globalInstance()->start(new DeferredHostDeletionTask(this, computer));
}

// bounded(10000u) yields 0 to 9999 and %04u pads it, so 7 becomes "0007"; every PIN has four
// digits.
QString ComputerManager::newPinString()
{
    // The operating system's secure source: a predictable PIN would let a bystander pair.
    return QString::asprintf("%04u", QRandomGenerator::system()->bounded(10000u));
}

// ---- Add task -------------------------------------------------------------------------------

PendingAddTask::PendingAddTask(ComputerManager* manager, const HostEndpoint& endpoint)
    : m_Manager(manager), m_Endpoint(endpoint)
{
    setAutoDelete(true);
}

// Empty text means failure, already reported through computerAddCompleted except when aborted.
// Only a ServiceUnavailable reply is retried, once, after five seconds on this pool thread; other
// errors and a failed retry end in the outer catch.
QString PendingAddTask::serverInfoForAdd(NvHTTP& http)
{
    if (aborted) {
        return QString();
    }
    try {
        try {
            return http.requestServerInfo(NvHTTP::LOG_VERBOSE, false);
        } catch (const QtNetworkReplyException& e) {
            if (e.getError() != QNetworkReply::ServiceUnavailableError) {
                throw;
            }
            qWarning() << "Retrying request in 5 seconds after ServiceUnavailableError";
            QThread::msleep(kServiceUnavailableRetryMs);
            const QString serverInfo = http.requestServerInfo(NvHTTP::LOG_VERBOSE, false);
            qInfo() << "Retry successful";
            return serverInfo;
        }
    } catch (const std::exception& e) {
        qWarning() << "Failed to reach" << m_Endpoint.toDisplayText() << ":" << e.what();
    }
    // With network-blocking detection on, a connectivity test against the control ports decides
    // the second flag: any result other than 0 and -1 is sent as true, and otherwise it stays
    // false.
    int result = 0;
    if (m_Manager->m_Prefs->detectNetworkBlocking) {
        result = StrmTestClientConnectivity(AppIdentity::kConnectionTestServer,
                                            kConnectionTestReferencePort, kControlPortFlags);
    }
    emit computerAddCompleted(false, result != 0 && result != -1);
    return QString();
}

void PendingAddTask::run()
{
    // The first request goes out with no pinned server certificate.
    NvHTTP http(m_Endpoint, 0, QSslCertificate());
    qInfo() << "Processing new PC at" << m_Endpoint.toDisplayText() << "from"
            << "user"
            << "with IPv6 address"
            << "<NULL>";
    QString serverInfo = serverInfoForAdd(http);
    if (serverInfo.isEmpty()) {
        qWarning() << "Failed to fetch serverInfo for" << m_Endpoint.toDisplayText()
                   << "- serverInfo is empty";
        return;
    }
    qDebug() << "Successfully fetched serverInfo for" << m_Endpoint.toDisplayText()
             << "- length:" << serverInfo.length();

    std::unique_ptr<NvComputer> added = NvComputer::fromServerInfo(http, serverInfo);
    qDebug() << "Created newComputer from serverInfo - name:" << added->name
             << "uuid:" << added->uuid << "pairState:" << added->pairState;

    bool pinned = false;
    {
        // Looks for the host by uuid, or else by the same name and manual address; a stored server
        // certificate on the match is pinned for a second request.
        QReadLocker locker(&m_Manager->m_Lock);
        NvComputer* known = m_Manager->m_KnownHosts.value(added->uuid);
        if (known != nullptr) {
            qDebug() << "Found existing computer in KnownHosts for uuid" << added->uuid;
        } else {
            qDebug() << "No existing computer found in KnownHosts for uuid" << added->uuid;
            for (NvComputer* candidate : std::as_const(m_Manager->m_KnownHosts)) {
                QReadLocker recordLocker(&candidate->lock);
                if (candidate->name == added->name &&
                    candidate->manualAddress.toDisplayText() == m_Endpoint.toDisplayText()) {
                    qDebug() << "Found computer by name and address match:" << added->name << "at"
                             << m_Endpoint.toDisplayText();
                    qDebug() << "Known UUID:" << candidate->uuid << "Server UUID:" << added->uuid;
                    known = candidate;
                    break;
                }
            }
        }
        if (known != nullptr) {
            QReadLocker recordLocker(&known->lock);
            if (!known->serverCert.isNull()) {
                http.pinServerCertificate(known->serverCert);
                pinned = true;
            }
        }
    }
    if (pinned) {
        // With the host's certificate pinned the answer comes over HTTPS and may vouch for the
        // pairing.
        serverInfo = serverInfoForAdd(http);
        if (serverInfo.isEmpty()) {
            return;
        }
        // The pinned answer is merged into the record built from the first answer.
        added->mergeFrom(*NvComputer::fromServerInfo(http, serverInfo));
    }
    {
        QWriteLocker recordLocker(&added->lock);
        // The typed endpoint is kept so a later add can match this host by name and address.
        added->manualAddress = m_Endpoint;
    }
    const bool privateAddress = isPrivateIpv4(m_Endpoint.address);

    // A new uuid is stored, and the lock is dropped before the blocking STUN query and the emits.
    // The WAN address is looked up only for a private IPv4 address not reached through a VPN; a
    // STUN error is only logged.
    QWriteLocker locker(&m_Manager->m_Lock);
    NvComputer* existing = m_Manager->m_KnownHosts.value(added->uuid);
    if (existing == nullptr) {
        NvComputer* stored = added.release();
        m_Manager->m_KnownHosts.insert(stored->uuid, stored);
        qDebug() << "Polling disabled for computer:" << stored->name;
        locker.unlock();
        if (privateAddress && stored->activeAddressReachability() != REACH_VPN) {
            unsigned int wanAddress = 0;
            const int error =
                StrmFindExternalAddressIP4(AppIdentity::kStunServer, kStunPort, &wanAddress);
            if (error != 0) {
                qWarning() << "STUN failed to get WAN address:" << error;
            } else {
                stored->setRemoteAddress(QHostAddress(qFromBigEndian(wanAddress)));
            }
        }
        emit computerAddCompleted(true, false);
        emit computerStateChanged(stored);
        return;
    }
    // A known uuid merges into the existing record instead; the added copy is freed when the
    // unique_ptr leaves scope, and the change signal fires only when the merge reports a change.
    const bool changed = existing->mergeFrom(*added);
    locker.unlock();
    emit computerAddCompleted(true, false);
    if (changed) {
        QReadLocker recordLocker(&existing->lock);
        qInfo() << existing->name << "is now at" << existing->activeAddress.toDisplayText();
        recordLocker.unlock();
        emit computerStateChanged(existing);
    }
}

// ---- Quit, pairing and removal tasks --------------------------------------------------------

PendingQuitTask::PendingQuitTask(ComputerManager* manager, NvComputer* computer)
    : m_Manager(manager), m_Computer(computer)
{
    setAutoDelete(true);
}

// Builds the HTTP client under the record lock and cancels only when a game runs. Setting
// currentGameId to 0 and queueing handleComputerStateChanged on the manager's thread is what
// reports the quit done. On an error, pendingQuit is cleared first, so no later state change
// reports success.
void PendingQuitTask::run()
{
    try {
        std::unique_ptr<NvHTTP> http;
        int running;
        {
            QReadLocker locker(&m_Computer->lock);
            http = std::make_unique<NvHTTP>(m_Computer);
            running = m_Computer->currentGameId;
        }
        if (running != 0) {
            http->cancelApp();
        }
        // The record learns that nothing runs any more, which completes the quit.
        {
            QWriteLocker locker(&m_Computer->lock);
            m_Computer->currentGameId = 0;
        }
        QMetaObject::invokeMethod(
            m_Manager,
            [manager = m_Manager, computer = m_Computer] {
                manager->handleComputerStateChanged(computer);
            },
            Qt::QueuedConnection);
    } catch (const GfeHttpResponseException& e) {
        {
            QWriteLocker locker(&m_Computer->lock);
            m_Computer->pendingQuit = false;
        }
        if (e.getStatusCode() == 599) {
            emit quitAppFailed(QCoreApplication::translate(
                "PendingQuitTask", "The running game wasn't started by this PC. You "
                                   "must quit the game on the host PC manually or use "
                                   "the device that originally started the game."));
        } else {
            emit quitAppFailed(e.errorText());
        }
    } catch (const QtNetworkReplyException& e) {
        {
            QWriteLocker locker(&m_Computer->lock);
            m_Computer->pendingQuit = false;
        }
        emit quitAppFailed(e.errorText());
    }
}

PendingPairingTask::PendingPairingTask(ComputerManager* manager, NvComputer* computer,
                                       const QString& pin)
    : m_Manager(manager), m_Computer(computer), m_Pin(pin)
{
    setAutoDelete(true);
}

// PIN pairing comes with its own handshake; until then every attempt reports failure.
void PendingPairingTask::run()
{
    emit pairingCompleted(
        m_Computer,
        QCoreApplication::translate("PendingPairingTask", "Pairing failed. Please try again."));
}

DeferredHostDeletionTask::DeferredHostDeletionTask(ComputerManager* manager, NvComputer* computer)
    : m_Manager(manager), m_Computer(computer)
{
    setAutoDelete(true);
}

// Looks the record up by pointer; if a host-list refresh already replaced it, nothing happens. A
// removed record is retired, not freed, and no change signal is sent from here.
void DeferredHostDeletionTask::run()
{
    QWriteLocker locker(&m_Manager->m_Lock);
    for (auto it = m_Manager->m_KnownHosts.begin(); it != m_Manager->m_KnownHosts.end(); ++it) {
        if (it.value() == m_Computer) {
            m_Manager->m_KnownHosts.erase(it);
            m_Manager->retire(m_Computer);
            break;
        }
    }
}
