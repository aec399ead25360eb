/*
 * Resolves a host and an app by name for a stream started from the command line, then creates the
 * `Session`. `Launcher` is a state machine: it waits for the host directory to initialize, looks
 * for a paired, online host with apps in the cached list, and otherwise hands the search to a
 * `ComputerSeeker`, which wakes matching hosts, adds the name as a manual host and waits for a
 * state change showing it online. Every handler checks `m_State`, so signals from timers, the
 * seeker or the manager that arrive after the state has moved on do nothing. Failures go through
 * `fail`, which stops the timers and the seeker before emitting `failed`.
 */
#include "clistartstream.h"

#include "hosts/computermanager.h"
#include "hosts/hostapi.h"
#include "hosts/nvcomputer.h"
#include "streaming/session.h"

#include <QtDebug>

namespace CliStartStream {

// Case-insensitive: "mypc" matches a host named "MyPC", its UUID, and, when `withAddresses` is
// set, any of its addresses or their display text.
bool computerMatches(NvComputer* computer, const QString& name, bool withAddresses)
{
    const QList<HostEndpoint> addresses =
        withAddresses ? computer->uniqueAddresses() : QList<HostEndpoint>();
    QReadLocker locker(&computer->lock);
    if (computer->name.compare(name, Qt::CaseInsensitive) == 0 ||
        computer->uuid.compare(name, Qt::CaseInsensitive) == 0) {
        return true;
    }
    for (const HostEndpoint& endpoint : addresses) {
        if (endpoint.address.compare(name, Qt::CaseInsensitive) == 0 ||
            endpoint.toDisplayText().compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// All three together mean the cached entry can start a stream without asking the host for its
// server info.
bool pairedOnlineWithApps(NvComputer* computer)
{
    QReadLocker locker(&computer->lock);
    return computer->pairState == NvComputer::PS_PAIRED &&
           computer->state == NvComputer::CS_ONLINE && !computer->appList.isEmpty();
}

QString nameOf(NvComputer* computer)
{
    QReadLocker locker(&computer->lock);
    return computer->name;
}

} // namespace

// ---- ComputerSeeker -------------------------------------------------------------------------

ComputerSeeker::ComputerSeeker(ComputerManager* manager, const QString& computerName,
                               QObject* parent)
    : QObject(parent), m_Manager(manager), m_ComputerName(computerName), m_Timer(this)
{
    // Every matching host is woken, not only the first.
    for (NvComputer* computer : m_Manager->hostsSortedByName()) {
        if (computerMatches(computer, m_ComputerName, true)) {
            // Name lookups and sends block; the user-interface thread must not wait for them.
            computer->wakeInBackground();
        }
    }
    // Single-shot: once it has expired or been stopped, `onComputerUpdated` treats the search as
    // over.
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &ComputerSeeker::onTimeout);
    connect(m_Manager, &ComputerManager::computerStateChanged, this,
            &ComputerSeeker::onComputerUpdated);
}

void ComputerSeeker::start(int timeoutMs)
{
    m_Timer.start(timeoutMs);
    for (NvComputer* computer : m_Manager->hostsSortedByName()) {
        if (computerMatches(computer, m_ComputerName, true) && pairedOnlineWithApps(computer)) {
            qDebug() << "[Performance] Computer" << nameOf(computer)
                     << "already loaded from API with complete info, skipping serverinfo request";
            // Queued, so `computerFound` is delivered on a later event-loop turn instead of
            // re-entering the receiver from inside `start`.
            QMetaObject::invokeMethod(
                this,
                [this, computer] {
                    qDebug() << "[Performance] Emitting immediate computerFound for"
                             << nameOf(computer);
                    emit computerFound(computer);
                },
                Qt::QueuedConnection);
            return;
        }
    }
    qDebug() << "[Performance] Computer not found in API cache or incomplete, falling back to "
                "addNewHostManually";
    // The manual add makes the manager query the host; its answers arrive as
    // `computerStateChanged` and are checked in `onComputerUpdated`.
    m_Manager->addNewHostManually(m_ComputerName);
}

void ComputerSeeker::onComputerUpdated(NvComputer* computer)
{
    // Guards against late updates emitting `computerFound` after a timeout or a stop.
    if (!m_Timer.isActive()) {
        qDebug() << "ComputerSeeker::onComputerUpdated - timeout timer not active, ignoring "
                    "update for"
                 << nameOf(computer);
        return;
    }
    const bool matches = computerMatches(computer, m_ComputerName, true);
    int state, pairState;
    {
        QReadLocker locker(&computer->lock);
        state = computer->state;
        pairState = computer->pairState;
    }
    // Only being online is required here; `Launcher::onComputerFound` checks pairing so that it
    // can report an unpaired host with its own message.
    const bool online = state == NvComputer::CS_ONLINE;
    qDebug() << "ComputerSeeker::onComputerUpdated - checking computer:" << nameOf(computer)
             << "Looking for computer name:" << m_ComputerName << "Computer state:" << state
             << "pairState:" << pairState << "Match result:" << matches
             << "Online result:" << online;
    if (matches && online) {
        qDebug() << "Computer matched and is online - stopping polling and emitting computerFound";
        m_Manager->stopPollingAsync();
        m_Timer.stop();
        emit computerFound(computer);
    } else {
        qDebug() << "Computer does not match or is not online - continuing search";
    }
}

void ComputerSeeker::onTimeout()
{
    m_Timer.stop();
    m_Manager->stopPollingAsync();
    emit errorTimeout();
}

// ---- Launcher -------------------------------------------------------------------------------

Launcher::Launcher(const QString& computerName, const QString& appName, StreamingPreferences* prefs,
                   QObject* parent)
    : QObject(parent), m_ComputerName(computerName), m_AppName(appName), m_Prefs(prefs),
      m_AppTimer(this), m_HostApiTimer(this)
{
    m_AppTimer.setSingleShot(true);
    connect(&m_AppTimer, &QTimer::timeout, this, &Launcher::onTimeout);
    m_HostApiTimer.setSingleShot(true);
    connect(&m_HostApiTimer, &QTimer::timeout, this,
            [this] { onHostApiError(tr("The console server did not answer.")); });
}

// Setting `Failed` makes every later handler return early, since each one checks the state first.
void Launcher::fail(const QString& text)
{
    qWarning().noquote() << "[CliStartStream] Launch failed:" << text;
    m_State = Failed;
    m_AppTimer.stop();
    m_HostApiTimer.stop();
    if (m_Seeker != nullptr) {
        m_Seeker->stop();
    }
    emit failed(text);
}

void Launcher::execute(ComputerManager* manager)
{
    // Runs at most once: any state other than `Idle`, including `Failed`, ignores the call.
    if (m_State != Idle) {
        return;
    }
    m_Manager = manager;
    m_State = WaitingForHostApi;
    // An already initialized directory starts the search at once, and no wait timer is armed.
    if (m_Manager->hostApi()->isInitialized()) {
        startFromHostList();
        return;
    }
    connect(m_Manager->hostApi(), &HostApi::initialized, this, &Launcher::onHostApiInitialized);
    // A directory that cannot answer ends the wait with its reason instead of leaving the page
    // spinning.
    connect(m_Manager->hostApi(), &HostApi::error, this, &Launcher::onHostApiError);
    m_HostApiTimer.start(kHostApiWaitMs);
}

void Launcher::onHostApiInitialized()
{
    if (m_State == WaitingForHostApi) {
        m_HostApiTimer.stop();
        startFromHostList();
    }
}

void Launcher::onHostApiError(QString message)
{
    if (m_State == WaitingForHostApi) {
        fail(tr("Unable to load the list of cloud PCs: %1").arg(message));
    }
}

void Launcher::connectManager()
{
    // `UniqueConnection` matters because `startFromHostList` calls this and may then call
    // `searchForComputer`, which calls it again; duplicate connections would run each handler
    // twice.
    connect(m_Manager, &ComputerManager::computerStateChanged, this, &Launcher::onComputerUpdated,
            Qt::UniqueConnection);
    connect(m_Manager, &ComputerManager::quitAppCompleted, this, &Launcher::onQuitAppCompleted,
            Qt::UniqueConnection);
}

void Launcher::startFromHostList()
{
    connectManager();
    for (NvComputer* computer : m_Manager->hostsSortedByName()) {
        // Addresses are not compared here, only the name and UUID of cached hosts.
        if (!computerMatches(computer, m_ComputerName, false) || !pairedOnlineWithApps(computer)) {
            continue;
        }
        m_Computer = computer;
        int appId;
        QString appName;
        if (findApp(&appId, &appName)) {
            qDebug() << "[Performance] Computer and app already loaded from API, creating session "
                        "directly";
            // The state is set first so that a running-app question in `sessionOrQuestion` leaves
            // the launcher waiting in `SearchingApp`.
            m_State = SearchingApp;
            sessionOrQuestion();
        } else {
            qDebug() << "[Performance] Computer found but app not in list, starting search";
            m_State = SearchingApp;
            m_AppTimer.start(kAppSearchTimeoutMs);
            // Refreshing the host lets `onComputerUpdated` find the app once its list arrives, or
            // `m_AppTimer` fails the launch.
            m_Manager->addNewHostManually(m_ComputerName);
        }
        // Only the first match in name order is used.
        return;
    }
    qDebug() << "[Performance] Computer not found in API cache, starting search";
    searchForComputer();
}

void Launcher::searchForComputer()
{
    m_State = SearchingComputer;
    connectManager();
    m_Seeker = new ComputerSeeker(m_Manager, m_ComputerName, this);
    connect(m_Seeker, &ComputerSeeker::computerFound, this, &Launcher::onComputerFound);
    connect(m_Seeker, &ComputerSeeker::errorTimeout, this, &Launcher::onTimeout);
    m_Seeker->start(kComputerSearchTimeoutMs);
}

bool Launcher::findApp(int* appId, QString* appName)
{
    QReadLocker locker(&m_Computer->lock);
    for (const NvApp& app : std::as_const(m_Computer->appList)) {
        if (app.name.compare(m_AppName, Qt::CaseInsensitive) == 0) {
            *appId = app.id;
            *appName = app.name;
            return true;
        }
    }
    return false;
}

void Launcher::sessionOrQuestion()
{
    int appId;
    QString appName;
    if (!findApp(&appId, &appName)) {
        return;
    }
    NvApp app;
    int running;
    // Shown when the running game id is not in the app list.
    QString runningName = QStringLiteral("<UNKNOWN>");
    {
        QReadLocker locker(&m_Computer->lock);
        running = m_Computer->currentGameId;
        for (const NvApp& candidate : std::as_const(m_Computer->appList)) {
            if (candidate.id == appId) {
                app = candidate;
            }
            if (candidate.id == running) {
                runningName = candidate.name;
            }
        }
    }
    // A current game id of 0 (nothing running) or equal to the requested app goes on to a session;
    // any other id asks the user first and keeps waiting.
    if (running != 0 && running != appId) {
        m_State = SearchingApp;
        emit appQuitRequired(runningName);
        return;
    }
    m_State = StartingSession;
    m_AppTimer.stop();
    // The session is built from the matching app entry copied under the lock and from the
    // launcher's preferences.
    Session* session = new Session(m_Computer, app, m_Prefs);
    emit sessionCreated(app.name, session);
}

void Launcher::onComputerFound(NvComputer* computer)
{
    if (m_State != SearchingComputer) {
        return;
    }
    // Found: the seeker's time limit no longer applies (it would report a late failure).
    m_Seeker->stop();
    int pairState, state;
    bool identityMismatch;
    QString name, uuid;
    {
        // Copied under the lock so that the checks and logging below do not hold it.
        QReadLocker locker(&computer->lock);
        pairState = computer->pairState;
        identityMismatch = computer->identityMismatch;
        state = computer->state;
        name = computer->name;
        uuid = computer->uuid;
    }
    qDebug() << "ComputerFound event - Computer name:" << name << "UUID:" << uuid;
    qDebug() << "Computer pairState:" << pairState << "(PS_PAIRED=" << 1 << ", PS_NOT_PAIRED=" << 2
             << ", PS_UNKNOWN=" << 0 << ")";
    qDebug() << "Computer state:" << state << "(CS_ONLINE=" << 1 << ", CS_OFFLINE=" << 2
             << ", CS_UNKNOWN=" << 0 << ")";
    // Checked before plain pairing, so that a certificate mismatch gets its own message instead of
    // the unpaired one.
    if (pairState != NvComputer::PS_PAIRED && identityMismatch) {
        // Pairing again would not help and may be the wrong thing to do: the host at this address
        // is not the one this PC knows.
        qDebug() << "Computer showed an unexpected certificate, failing with identity error";
        fail(tr("The identity of %1 could not be verified: it did not show the certificate this "
                "PC knows for it. Check that the address is right; if the host was reinstalled, "
                "pair it again.")
                 .arg(name));
        return;
    }
    if (pairState != NvComputer::PS_PAIRED) {
        qDebug() << "Computer is NOT paired, failing with pairing error";
        const QString text =
            tr("Computer %1 has not been paired. Please open Radoro to pair before streaming.")
                .arg(name);
        qDebug() << "Error message:" << text;
        fail(text);
        return;
    }
    qDebug() << "Computer is paired, proceeding to app search";
    // The state is set before `sessionOrQuestion`, which may leave it in `SearchingApp` to wait
    // for a quit.
    m_State = SearchingApp;
    m_Computer = computer;
    int appId;
    QString appName;
    if (findApp(&appId, &appName)) {
        qDebug() << "[Performance] App list already loaded from API, creating session immediately";
        sessionOrQuestion();
    } else {
        qDebug() << "[Performance] App list empty or app not found, waiting for ComputerUpdated "
                    "event";
        // Each later `computerStateChanged` retries the lookup until this timer fails the launch.
        m_AppTimer.start(kAppSearchTimeoutMs);
    }
}

void Launcher::onComputerUpdated(NvComputer*)
{
    // The signaling computer is ignored; the app list of `m_Computer` is checked again on every
    // update.
    if (m_State != SearchingApp || m_Computer == nullptr) {
        return;
    }
    int appId;
    QString appName;
    if (findApp(&appId, &appName)) {
        m_AppTimer.stop();
        sessionOrQuestion();
    }
}

void Launcher::onTimeout()
{
    // Timeouts in other states, for example a late app timer once the session has started, are
    // ignored.
    if (m_State == SearchingComputer) {
        fail(tr("Failed to connect to %1").arg(m_ComputerName));
    } else if (m_State == SearchingApp) {
        fail(tr("Failed to find application %1").arg(m_AppName));
    }
}

void Launcher::quitRunningApp()
{
    if (m_State == SearchingApp && m_Computer != nullptr) {
        m_Manager->quitRunningApp(m_Computer);
    }
}

void Launcher::onQuitAppCompleted(QVariant error)
{
    if (m_State != SearchingApp) {
        return;
    }
    const QString text = error.toString();
    // An empty error means the quit succeeded; nothing happens here, and the next host update runs
    // `sessionOrQuestion` again through `onComputerUpdated`.
    if (!text.isEmpty()) {
        fail(tr("Quitting app failed, reason: %1").arg(text));
    }
}

} // namespace CliStartStream
