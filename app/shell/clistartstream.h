// Turns the host and application named on the command line into a running session for the
// streaming process's connecting page.
//
// Main thread only. The launcher is a child of the application object; the preferences and the
// computer manager are not owned.
#pragma once

#include <QObject>
#include <QString>

class ComputerManager;
class Session;
class StreamingPreferences;

namespace CliStartStream {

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

private:
    QString m_ComputerName;
    QString m_AppName;
    StreamingPreferences* m_Prefs;        // not owned
    ComputerManager* m_Manager = nullptr; // not owned
    State m_State = Idle;
};

} // namespace CliStartStream
