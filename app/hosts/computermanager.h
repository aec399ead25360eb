// Owns every host record of the process: the hosts of the console server's directory and those
// added by address. Slow work (host requests, quitting, pairing, deleting) runs in tasks on the
// global thread pool; their results reach the manager's thread as queued signals and leave it as
// the manager's own signals.
//
// Threads: created and used on the main thread; `hostsSortedByName` and `newPinString` may be
// called from any thread. The manager's lock guards the known-hosts map and the polling count and
// is always taken before a record's own lock.
//
// Records handed out stay valid for the manager's lifetime: a record that leaves the map (a new
// host list, a removal) is retired, not destroyed, because a model, the launcher, a session or a
// running task may still hold it. Retired records are destroyed with the manager.
#pragma once

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <atomic>

#include "hosts/hostendpoint.h"

class HostApi;
class NvComputer;
class StreamingPreferences;

class ComputerManager : public QObject
{
    Q_OBJECT

    friend class PendingAddTask;
    friend class DeferredHostDeletionTask;

public:
    explicit ComputerManager(StreamingPreferences* prefs, QObject* parent = nullptr);
    ~ComputerManager() override;

    // Every record, stable-sorted by lower-cased name.
    QList<NvComputer*> hostsSortedByName() const;

    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPollingAsync();
    Q_INVOKABLE void addNewHostManually(const QString& address);

    void startPairing(NvComputer* computer, const QString& pin);
    void quitRunningApp(NvComputer* computer);
    void setCustomName(NvComputer* computer, const QString& name);
    void removeComputer(NvComputer* computer);

    // Four digits from a cryptographically secure source.
    static QString newPinString();

    // Where an address typed by the user points: the host and the port (47989 when none is
    // given); false when it is no usable address.
    static bool parseAddress(const QString& address, HostEndpoint* endpoint);

    HostApi* hostApi() const { return m_HostApi; }
    int pollingRefCount() const;

signals:
    void computerStateChanged(NvComputer* computer);
    void pairingCompleted(NvComputer* computer, QString error);
    void computerAddCompleted(QVariant success, QVariant detectedPortBlocking);
    void quitAppCompleted(QVariant error);

public slots:
    void handleComputerStateChanged(NvComputer* computer);
    void handleHostsReceived(QJsonArray hosts);
    void handleHostApiError(QString message);

private:
    // Moves a record out of use; caller holds the write lock.
    void retire(NvComputer* computer);

    StreamingPreferences* m_Prefs; // not owned
    mutable QReadWriteLock m_Lock;
    int m_PollingRefCount = 0;
    QMap<QString, NvComputer*> m_KnownHosts; // uuid -> owned record
    QList<NvComputer*> m_Retired;            // owned, no longer listed
    HostApi* m_HostApi;                      // child
};

// Adds (or refreshes) the host at an endpoint from its serverinfo. A Qt object for its signals,
// a runnable for the pool, deleted by the pool.
class PendingAddTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    PendingAddTask(ComputerManager* manager, const HostEndpoint& endpoint);
    void run() override;
    // Set when the application is quitting: the task gives up before its next request.
    std::atomic<bool> aborted{false};

signals:
    void computerAddCompleted(QVariant success, QVariant detectedPortBlocking);
    void computerStateChanged(NvComputer* computer);

private:
    QString serverInfoForAdd(class NvHTTP& http);

    ComputerManager* m_Manager;
    HostEndpoint m_Endpoint;
};

// Quits the running application of a host.
class PendingQuitTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    PendingQuitTask(ComputerManager* manager, NvComputer* computer);
    void run() override;

signals:
    void quitAppFailed(QString error);

private:
    ComputerManager* m_Manager;
    NvComputer* m_Computer;
};

// Pairs with a host by PIN.
class PendingPairingTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    PendingPairingTask(ComputerManager* manager, NvComputer* computer, const QString& pin);
    void run() override;

signals:
    void pairingCompleted(NvComputer* computer, QString error);

private:
    ComputerManager* m_Manager;
    NvComputer* m_Computer;
    QString m_Pin;
};

// Takes a host out of the list.
class DeferredHostDeletionTask : public QRunnable
{
public:
    DeferredHostDeletionTask(ComputerManager* manager, NvComputer* computer);
    void run() override;

private:
    ComputerManager* m_Manager;
    NvComputer* m_Computer;
};
