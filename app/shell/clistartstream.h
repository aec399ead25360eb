// Turns the host and application named on the command line into a running session for the
// streaming process's connecting page.
//
// Main thread only. The launcher is a child of the application object; the preferences and the
// computer manager are not owned; host records belong to the manager and stay valid while it
// lives. The seeker is the launcher's helper that waits for a matching host to come online.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class ComputerManager;
class NvComputer;
class Session;
class StreamingPreferences;

namespace CliStartStream {

// Whether a host record answers to `name` (its name, unique id or one of its addresses, with or
// without the port), compared without regard to case. `withAddresses` false: name and id only.
bool computerMatches(NvComputer* computer, const QString& name, bool withAddresses);

class ComputerSeeker : public QObject
{
    Q_OBJECT

public:
    ComputerSeeker(ComputerManager* manager, const QString& computerName, QObject* parent);
    void start(int timeoutMs);
    void stop() { m_Timer.stop(); }

signals:
    void computerFound(NvComputer* computer);
    void errorTimeout();

private slots:
    void onComputerUpdated(NvComputer* computer);
    void onTimeout();

private:
    ComputerManager* m_Manager; // not owned
    QString m_ComputerName;
    QTimer m_Timer;
};

class Launcher : public QObject
{
    Q_OBJECT

public:
    enum State
    {
        Idle = 0,
        WaitingForHostApi = 1,
        SearchingComputer = 2,
        SearchingApp = 3,
        StartingSession = 4,
        Failed = 5,
    };

    static constexpr int kComputerSearchTimeoutMs = 6000;
    static constexpr int kAppSearchTimeoutMs = 5000;
    // The host directory has its own request time limit; this only catches a directory that
    // neither answers nor fails.
    static constexpr int kHostApiWaitMs = 30000;

    Launcher(const QString& computerName, const QString& appName, StreamingPreferences* prefs,
             QObject* parent);

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE bool isExecuted() const { return m_State != Idle; }

    QString computerName() const { return m_ComputerName; }
    QString appName() const { return m_AppName; }
    State state() const { return m_State; }

signals:
    void searchingComputer();
    void searchingApp();
    void sessionCreated(QString appName, Session* session);
    void failed(QString text);
    void appQuitRequired(QString appName);

private slots:
    void onComputerFound(NvComputer* computer);
    void onComputerUpdated(NvComputer* computer);
    void onTimeout();
    void onQuitAppCompleted(QVariant error);
    void onHostApiInitialized();
    void onHostApiError(QString message);

private:
    void startFromHostList();
    void searchForComputer();
    void connectManager();
    // The first application of the remembered host named like the command line's; id 0 = none.
    bool findApp(int* appId, QString* appName);
    void sessionOrQuestion();
    void fail(const QString& text);

    QString m_ComputerName;
    QString m_AppName;
    StreamingPreferences* m_Prefs;        // not owned
    ComputerManager* m_Manager = nullptr; // not owned
    ComputerSeeker* m_Seeker = nullptr;   // child
    NvComputer* m_Computer = nullptr;     // the manager's
    State m_State = Idle;
    QTimer m_AppTimer;
    QTimer m_HostApiTimer;
};

} // namespace CliStartStream
