// The paid time left on the cloud PC during a stream: the alerts at the configured minute marks,
// the once-a-second countdown the statistics overlay shows, and the console's remaining-time
// query that corrects both.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class StreamingPreferences;

// Owned by the session, which creates it on the user-interface thread once the connection has
// started and deletes it when the stream ends; every member runs on that thread. Deleting it stops
// the countdown, the polling and any request in flight.
//
// Reads the alert options from `preferences` (not owned) and writes the live remaining time back
// to its `alertRemainingSeconds`, which other threads read.
class RemainingTimeAlerts : public QObject
{
    Q_OBJECT

public:
    // Monotonic milliseconds. Tests pass their own and call `processDue` after moving it.
    using Clock = std::function<qint64()>;
    // Shows one alert text (the session puts it on the status overlay for 3 seconds).
    using ShowAlert = std::function<void(const QString& text)>;

    RemainingTimeAlerts(StreamingPreferences* preferences, ShowAlert showAlert,
                        QObject* parent = nullptr, Clock clock = Clock());
    ~RemainingTimeAlerts() override;

    // Arms the alerts from the remaining time the stream was requested with and starts the
    // countdown and, when a query is configured, the polling (its first request at once).
    void start();

    // Does whatever is due at the clock's present: alerts, a countdown step, a poll. Called by
    // the object's own timer.
    void processDue();

    // When `processDue` next has something to do, on the clock; -1 when nothing is scheduled.
    qint64 nextDueMs() const;

    // "套餐剩余时长不足%1分钟，请及时续费。" with the whole minutes of `remainingSeconds`.
    static QString alertText(qint64 remainingSeconds);

    // The query goes only to the console: https, and the console origin's host and port.
    static bool pollingUrlAllowed(const QUrl& url, const QUrl& consoleOrigin);

signals:
    // A poll ended; `updated` when it brought a usable remaining time.
    void pollFinished(bool updated);

private:
    struct Threshold
    {
        qint64 dueMs = 0;
        bool pending = false; // armed, to show at dueMs
        bool shown = false;   // shown since the time was last above this mark
        QString prefix;       // the log prefix of whoever armed it
    };

    void arm(const QString& prefix);
    void poll();
    void onPollReply(QNetworkReply* reply);
    void setBase(qint64 seconds);
    qint64 remainingAt(qint64 nowMs) const;
    void showAlertNow(int minutes, const QString& prefix);
    void reschedule();

    StreamingPreferences* m_Preferences;
    ShowAlert m_ShowAlert;
    Clock m_Clock;
    QTimer* m_Timer;

    // The remaining time is m_BaseSeconds at m_BaseMs, counting down; unknown until m_BaseKnown.
    bool m_BaseKnown = false;
    qint64 m_BaseSeconds = 0;
    qint64 m_BaseMs = 0;

    std::map<int, Threshold> m_Thresholds; // by minutes
    qint64 m_NextCountdownMs = -1;         // -1: the countdown does not run
    qint64 m_NextPollMs = -1;              // -1: no polling
    qint64 m_PollIntervalMs = 0;
    QUrl m_PollUrl;
    QNetworkAccessManager* m_Network = nullptr;
    QNetworkReply* m_Reply = nullptr; // the request in flight, if any
};
