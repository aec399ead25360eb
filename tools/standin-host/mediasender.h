// What the host's media senders (video, audio) have in common: a UDP port on which the client
// pings, arming by an RTSP PLAY, one streaming run at a time on a thread of its own, started by
// the next valid ping while a game runs, and the reasons a run stops (a new PLAY, the game's
// end, a launch, resume or new session key, no ping for 10 s, a stop or reset from the control
// endpoint, shutdown).
//
// Threads: the public calls and the hooks run on the main thread (Qt event loop); a run's
// thread touches only what m_mutex guards, and the atomics. A subclass's destructor must call
// close(), since its run uses the subclass's members.
#pragma once

#include "streamdescription.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <thread>

class QSocketNotifier;
class HostConfig;
class HostState;

// `address:port` of an IPv4 socket address.
QString udpAddressText(const sockaddr_in& address);
// Sends one datagram, waiting a little for room in the socket buffer. Keeps the first error.
bool sendUdpDatagram(int fd, const sockaddr_in& to, const QByteArray& bytes, QString& error);

class MediaSender : public QObject
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxErrors = 1000;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    quint16 port() const { return m_port; }
    // Stops a run (waiting for its thread) and closes the port.
    void close();

    // The RTSP responder answered `method` with 200; `announce` is the client's last description.
    void rtspAnswered(const QByteArray& method, const ClientDescription& announce);

    // Control endpoint.
    void stop(const QString& reason);
    void forget(); // counters and errors, not the state
    void reset();  // stop and forget everything

protected:
    // `name` prefixes log lines ("video"); `pingPayloadKey` names the 16-byte ping payload in
    // the config's "pingPayloads".
    MediaSender(const char* name, const char* pingPayloadKey, HostConfig& config, HostState& state);
    ~MediaSender() override;

    // Armed, a ping came and a game runs: set up a run from the client's description and
    // launch() it, or refuse with addError(). Main thread.
    virtual void startRun(const ClientDescription& announce) = 0;
    // Every 100 ms before the stop checks, e.g. to pass config changes to the run. Main thread.
    virtual void tick() {}
    // With m_mutex held: forget()'s and reset()'s share of the subclass's records.
    virtual void forgetRecords() {}
    virtual void resetRecords() {}

    struct RunStart
    {
        qint64 run = 0; // from 1 since start or reset
        quint64 generation = 0;
        sockaddr_in client = {};
    };
    // With m_mutex held: a new run, state "streaming".
    RunStart beginRunLocked();
    // Runs `body` on the sender thread; the run is over when it returns.
    void launch(std::function<void()> body);
    // Logs and keeps an error text. Main thread.
    void addError(const QString& text);
    // With m_mutex held: state, armed, stopReason, run, port, client, pings, pingErrors, errors.
    void addCommonJson(QJsonObject& json) const;

    // For the run's thread. `fn` runs with m_mutex held, unless a reset since the run's start
    // has made its records stale; false then.
    template <typename Fn>
    bool locked(quint64 generation, Fn&& fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_generation != generation)
            return false;
        fn();
        return true;
    }
    // Logs and keeps an error text of a run.
    void report(quint64 generation, const QString& text);
    // Sleeps in slices until `deadline`; false when a stop came first.
    bool sleepUntil(Clock::time_point deadline) const;
    // The run's last step: state "stopped" with the reason.
    void endRun(quint64 generation, const QString& reason);

    const char* const m_name;
    HostConfig& m_config;
    HostState& m_state;
    int m_fd = -1;
    std::atomic<bool> m_stopRequested{false};

    // Shared: the sender thread and the main thread, with m_mutex held.
    mutable std::mutex m_mutex;
    quint64 m_generation = 0; // a reset makes a running sender's records stale
    sockaddr_in m_client = {};
    bool m_haveClient = false;
    QString m_stateText = QStringLiteral("idle");
    QString m_stopReason;
    qint64 m_runs = 0;
    qint64 m_pings = 0, m_pingErrors = 0;
    QStringList m_errors;

private:
    // Who the stream belongs to: a launch, resume or new session key makes another one.
    struct Session
    {
        qint64 launches = 0;
        QJsonObject lastLaunch;
        QByteArray key;
        qint64 keyId = 0;
        bool operator==(const Session& o) const
        {
            return launches == o.launches && lastLaunch == o.lastLaunch && key == o.key &&
                   keyId == o.keyId;
        }
    };

    Session currentSession() const;
    void readPings();
    void supervise();
    void stopWorker(const QString& reason);
    void joinFinishedWorker();

    const char* const m_pingPayloadKey;
    quint16 m_port = 0;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_supervisor;
    std::thread m_worker;
    std::atomic<bool> m_workerActive{false};

    // Main thread only.
    bool m_armed = false;
    Session m_armedSession;
    ClientDescription m_armedAnnounce;
    Clock::time_point m_lastPing;
};
