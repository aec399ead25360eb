// Runs a real Session against the stand-in host: the host record comes from the host's own
// serverinfo over pinned HTTPS, the client certificate is the one the host trusts, and the stream
// window is a real SDL window on the X server. Shared by the session tests and the session bench.
//
// Main thread only. `run` blocks in Session::exec; while the stream window shows, the
// `whileStreaming` callback is called every `pollIntervalMs` from the session's loop (through
// Qt's timers, which the loop keeps running) with the window and how long it has shown.
#pragma once

#include "standinhost.h"

#include "hosts/nvapp.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <SDL.h>

#include <functional>
#include <memory>

class NvComputer;
class Session;

// Every signal of one session, in arrival order, as "name" or "name:arg:arg".
class SessionRecorder : public QObject
{
    Q_OBJECT

public:
    void attach(Session* session);
    QStringList events;
    bool readyForDeletion = false;
};

class SessionHarness
{
public:
    SessionHarness();
    ~SessionHarness();

    // Starts the stand-in host trusting this client; an error text on failure.
    bool start(std::string* why);

    // For a test suite inside scripts/sandbox: a private network of the process's own, SDL on X
    // with audio played into nothing, and a started harness; null (with the reason) on failure.
    static SessionHarness* startInSandbox(std::string* why);
    // The process-wide preferences for a small, quick windowed stream that touches nothing
    // outside the test (no presence, microphone, mute on focus loss or quitting the host's app).
    static void useSmallWindowedStream();
    StandinHost& host() { return m_Host; }

    // A fresh host record from the host's serverinfo (after any config change).
    bool refreshComputer(std::string* why);

    // The address the host record was last reached at (the record's port kept), until the next
    // refresh: the address a session launches and streams from.
    void setHostAddress(const QString& address);

    // The stream window while the session shows one, else null.
    static SDL_Window* streamWindow();

    // Runs one session for `app` until it is ready for deletion (at most `limitMs`); false when
    // it did not get there.
    using WhileStreaming = std::function<void(SDL_Window* window, qint64 shownMs)>;
    bool run(const NvApp& app, const WhileStreaming& whileStreaming, int limitMs,
             int pollIntervalMs = 50);

    SessionRecorder& recorder() { return *m_Recorder; }
    // Milliseconds since `run` called exec.
    qint64 elapsedMs() const { return m_Clock.elapsed(); }

    // Ends the session's loop as the user closing the stream would (an SDL quit event).
    static void pushQuit();

private:
    StandinHost m_Host;
    std::unique_ptr<NvComputer> m_Computer;
    std::unique_ptr<SessionRecorder> m_Recorder;
    QElapsedTimer m_Clock;
    std::string m_TrustFile;
};
