// The two helpers a session runs off the user-interface thread. Internal to the session.
#pragma once

#include <QRunnable>
#include <QThread>

class Session;

// Launches or resumes the application and starts the engine. Created, started, waited for and
// deleted by `Session::exec` on the user-interface thread.
class AsyncConnectionStartThread : public QThread
{
    Q_OBJECT

public:
    explicit AsyncConnectionStartThread(Session* session);
    bool succeeded() const { return m_Succeeded; }

protected:
    void run() override;

private:
    Session* m_Session;
    bool m_Succeeded = false; // read after wait() returned
};

// Ends the session on the global thread pool: the external-disconnect verdict, stopping the
// engine, quitting the host application when asked; its destruction releases the session slot
// and announces `readyForDeletion`. Deletes itself (auto-delete).
class DeferredSessionCleanupTask : public QRunnable
{
public:
    explicit DeferredSessionCleanupTask(Session* session);
    ~DeferredSessionCleanupTask() override;
    void run() override;

private:
    Session* m_Session;
};
