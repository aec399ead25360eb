/*
 * Keeps the paid time left as a base, a number of seconds at a clock reading, that counts down
 * from there, and shows an alert when that time falls to each configured minute mark. A single
 * one-shot timer drives all the work. start takes the base from the preferences, arms the marks
 * and, when the polling URL passes the console check, sends the first query. processDue then runs
 * the due countdown step, any due alerts and the next poll, and reschedule sets the timer for the
 * earliest of them. A successful poll reply replaces the base and re-arms the marks, carrying over
 * which ones were already shown.
 */
#include "streaming/remainingtimealerts.h"

#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Each countdown step writes the live remaining seconds back to the preferences'
// alertRemainingSeconds.
constexpr qint64 kCountdownIntervalMs = 1000;
constexpr qint64 kMsPerMinute = 60000;
// Used when alertPollingIntervalSec is 0 or negative.
constexpr int kDefaultPollIntervalSec = 10;
// A poll that takes longer than this (or than its interval) is given up; the next one follows.
constexpr qint64 kMaxPollTimeoutMs = 30000;
// The answer is a small JSON object; anything larger is not one.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;

// Log prefix stored on marks armed by start; marks re-armed from a poll reply carry kPoller
// instead, and each alert logs the prefix of whoever armed it.
const QString kSession = QStringLiteral("[Session]");
const QString kPoller = QStringLiteral("[AsyncConnectionStartThread]");

// The default clock is monotonic, so changing the wall clock does not move any due time.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A header the page gave as a name and value that cannot end the header block or start another.
bool safeHeader(const QByteArray& name, const QByteArray& value)
{
    // An empty name is refused.
    if (name.isEmpty()) {
        return false;
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Space, control bytes, DEL, every byte of 0x80 or above and the colon are refused; for
        // example "X-Token" passes, while "X Token" or "a:b" fails.
        if (u <= 0x20 || u >= 0x7f || c == ':') {
            return false;
        }
    }
    // A value may hold any byte except CR, LF and NUL, so it cannot end its own header line.
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// The answer's remaining time: a whole number of 0 or more in the int range; anything else is
// no answer at all, never "no time left".
bool wholeSeconds(const QJsonValue& value, qint64* seconds)
{
    // Only JSON numbers count; a string such as "300" is refused.
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    // For example, 299.5, -1, NaN and 3e9 (above the int range) are refused, while 0 passes and
    // means the time has run out.
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) ||
        number > std::numeric_limits<int>::max()) {
        return false;
    }
    *seconds = static_cast<qint64>(number);
    return true;
}

} // namespace

// An empty clock falls back to steadyMs; the timer is a child of this object, so it is destroyed
// with it.
RemainingTimeAlerts::RemainingTimeAlerts(StreamingPreferences* preferences, ShowAlert showAlert,
                                         QObject* parent, Clock clock)
    : QObject(parent), m_Preferences(preferences), m_ShowAlert(std::move(showAlert)),
      m_Clock(clock ? std::move(clock) : Clock(steadyMs)), m_Timer(new QTimer(this))
{
    // One-shot: reschedule restarts the timer for each next due time, and nextDueMs decides what
    // that time is.
    m_Timer->setSingleShot(true);
    // The precise timer keeps countdown steps close to whole seconds.
    m_Timer->setTimerType(Qt::PreciseTimer);
    connect(m_Timer, &QTimer::timeout, this, &RemainingTimeAlerts::processDue);
}

RemainingTimeAlerts::~RemainingTimeAlerts()
{
    // A value of -1 means that part never ran, so only parts that were running are logged.
    if (m_NextPollMs >= 0) {
        qInfo() << "[AsyncConnectionStartThread] Stopping remaining time polling";
    }
    if (m_NextCountdownMs >= 0) {
        qInfo() << "[AsyncConnectionStartThread] Stopping countdown timer";
    }
    // The reply is detached before the abort, so the finished signal that abort emits does not
    // reach onPollReply while this object is being destroyed.
    if (m_Reply != nullptr) {
        QNetworkReply* reply = m_Reply;
        m_Reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

QString RemainingTimeAlerts::alertText(qint64 remainingSeconds)
{
    // Integer division truncates: 599 seconds gives 9 minutes, and 59 seconds gives 0.
    return QStringLiteral("套餐剩余时长不足%1分钟，请及时续费。").arg(remainingSeconds / 60);
}

bool RemainingTimeAlerts::pollingUrlAllowed(const QUrl& url, const QUrl& consoleOrigin)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           !url.host().isEmpty() &&
           url.host().compare(consoleOrigin.host(), Qt::CaseInsensitive) == 0 &&
           url.port(443) == consoleOrigin.port(443) &&
           consoleOrigin.scheme() == QLatin1String("https");
}

void RemainingTimeAlerts::start()
{
    const qint64 now = m_Clock();
    // The remaining time the stream was requested with; a value of 0 or less leaves the base
    // unknown.
    const qint64 remaining = m_Preferences->alertRemainingSeconds.load();
    QStringList thresholds;
    for (int minutes : std::as_const(m_Preferences->alertThresholdsMinutes)) {
        thresholds << QString::number(minutes);
    }
    qInfo() << "[Session] Checking cloud PC expiration alert settings:";
    qInfo().noquote() << "[Session] - alertThresholdsMinutes:"
                      << thresholds.join(QLatin1String(", "));
    qInfo() << "[Session] - alertRemainingSeconds:" << remaining;
    // When the base stays unknown here, processDue can still take it later from a positive
    // preference value, or a poll reply can set it.
    if (remaining > 0) {
        m_BaseKnown = true;
        m_BaseSeconds = remaining;
        m_BaseMs = now;
    }
    // Marks are armed only when there are thresholds and a positive remaining time.
    if (!m_Preferences->alertThresholdsMinutes.isEmpty() && remaining > 0) {
        qInfo() << "[Session] Cloud PC expiration alert is configured, setting up timers...";
        qInfo() << "[Session] Remaining time in milliseconds:" << remaining * 1000;
        arm(kSession);
    } else {
        qInfo() << "[Session] No cloud PC expiration alert configured or invalid settings";
    }

    // An empty string means no polling: m_Network stays null and m_NextPollMs stays -1.
    const QString url = m_Preferences->alertPollingUrl;
    if (url.isEmpty()) {
        qInfo() << "[AsyncConnectionStartThread] No polling URL configured, skipping polling setup";
    } else if (!pollingUrlAllowed(QUrl(url, QUrl::StrictMode),
                                  QUrl(AppIdentity::consoleOrigin()))) {
        // The query carries the console session's credentials: it goes nowhere else.
        qWarning() << "[AsyncConnectionStartThread] Not polling: the remaining time is asked only "
                      "of the console over https";
    } else {
        // Parsed in strict mode, the same way it was parsed for the check.
        m_PollUrl = QUrl(url, QUrl::StrictMode);
        int intervalSec = m_Preferences->alertPollingIntervalSec;
        if (intervalSec <= 0) {
            intervalSec = kDefaultPollIntervalSec;
        }
        // For example, 15 seconds gives 15000 ms.
        m_PollIntervalMs = qint64(intervalSec) * 1000;
        qInfo() << "[AsyncConnectionStartThread] Starting remaining time polling with interval:"
                << intervalSec << "seconds";
        qInfo() << "[AsyncConnectionStartThread] Polling URL:"
                << m_PollUrl.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
        // Created only here; poll() reads a null manager as "polling was never set up".
        m_Network = new QNetworkAccessManager(this);
        // The next poll falls one interval after the immediate one; processDue advances the
        // schedule from this point.
        m_NextPollMs = now + m_PollIntervalMs;
        qInfo() << "[AsyncConnectionStartThread] Starting immediate polling...";
        // The request goes out now, and its answer arrives later through onPollReply.
        poll();
        qInfo() << "[AsyncConnectionStartThread] Polling timer started with interval:"
                << intervalSec << "seconds";
    }

    // The countdown runs when a base is known, or when polling can still supply one.
    if (m_BaseKnown || m_NextPollMs >= 0) {
        m_NextCountdownMs = now + kCountdownIntervalMs;
        qInfo() << "[AsyncConnectionStartThread] Countdown timer started with interval: 1 second";
    }
    // Sets the timer for the earliest due item, or stops it when nothing is scheduled.
    reschedule();
}

qint64 RemainingTimeAlerts::remainingAt(qint64 nowMs) const
{
    // Negative elapsed time counts as 0, and only whole seconds count; for example, a base of 600
    // s read 2500 ms later gives 598, and the result never goes below 0.
    const qint64 elapsedSeconds = std::max<qint64>(0, nowMs - m_BaseMs) / 1000;
    return std::max<qint64>(0, m_BaseSeconds - elapsedSeconds);
}

void RemainingTimeAlerts::arm(const QString& prefix)
{
    // The base is used as it stands, measured from m_BaseMs; every caller sets the base just
    // before calling arm.
    const qint64 remaining = m_BaseSeconds;
    // The rebuilt map replaces m_Thresholds, so marks no longer configured are dropped.
    std::map<int, Threshold> armed;
    for (int minutes : std::as_const(m_Preferences->alertThresholdsMinutes)) {
        // Negative marks are skipped, and for a duplicate only its first occurrence is armed.
        if (minutes < 0 || armed.count(minutes) != 0) {
            continue; // a mark after the time ran out, or one already armed
        }
        Threshold threshold;
        threshold.prefix = prefix;
        // The shown flag carries over from the previous arming of the same mark.
        const auto previous = m_Thresholds.find(minutes);
        if (previous != m_Thresholds.end()) {
            threshold.shown = previous->second.shown;
        }
        const qint64 thresholdMs = qint64(minutes) * kMsPerMinute;
        // For example, 600 s left and a 5-minute mark give 600000 - 300000 = 300000 ms, so the
        // alert is due 300 s after the base.
        const qint64 triggerMs = remaining * 1000 - thresholdMs;
        qInfo().noquote() << prefix << "Setting up alert for" << minutes << "minutes threshold:";
        qInfo().noquote() << prefix << "- thresholdMs:" << thresholdMs << "ms";
        qInfo().noquote() << prefix << "- triggerMs:" << triggerMs << "ms";
        // A trigger time of exactly 0 counts as already below the mark, so the alert shows at
        // once.
        if (triggerMs > 0) {
            // Above the mark (again, after a renewal): the alert is due when the time falls to it.
            threshold.dueMs = m_BaseMs + triggerMs;
            threshold.pending = true;
            // Clearing shown lets the mark alert again once the time falls to it after a renewal.
            threshold.shown = false;
            qInfo().noquote() << prefix << "Setting timer for" << minutes
                              << "minutes threshold with" << triggerMs / 1000 << "seconds delay";
            qInfo().noquote() << prefix << "Timer started for" << minutes << "minutes threshold";
            armed[minutes] = threshold;
        } else {
            // Stored as not pending, so nextDueMs and processDue pass over it.
            armed[minutes] = threshold;
            if (threshold.shown) {
                // Each poll re-arms; an alert already shown below this mark is not repeated.
                qInfo().noquote() << prefix << "Already below" << minutes
                                  << "minutes threshold, alert already shown";
            } else {
                qInfo().noquote() << prefix << "Already below" << minutes
                                  << "minutes threshold, showing alert immediately";
                armed[minutes].shown = true;
                // Every unshown mark that is already passed alerts once; for example, marks of 5
                // and 10 minutes with 240 s left show two alerts, both reading 4 minutes.
                m_ShowAlert(alertText(remaining));
            }
        }
    }
    m_Thresholds = std::move(armed);
}

void RemainingTimeAlerts::showAlertNow(int minutes, const QString& prefix)
{
    qInfo().noquote() << prefix << "Triggering alert for" << minutes << "minutes threshold";
    // The text uses the time left now, not the time left when the mark was armed.
    m_ShowAlert(alertText(remainingAt(m_Clock())));
}

void RemainingTimeAlerts::processDue()
{
    const qint64 now = m_Clock();

    // Countdown step. Missed steps are skipped: if the step was due at 5000 and the clock reads
    // 7300, then 2300/1000 + 1 = 3 steps are added, and the next step falls at 8000.
    if (m_NextCountdownMs >= 0 && now >= m_NextCountdownMs) {
        // If no base was ever known, a positive preference value seen now becomes the base.
        if (!m_BaseKnown && m_Preferences->alertRemainingSeconds.load() > 0) {
            setBase(m_Preferences->alertRemainingSeconds.load());
            qInfo() << "[AsyncConnectionStartThread] Initializing with initial time:"
                    << m_BaseSeconds << "seconds";
        }
        if (m_BaseKnown) {
            // The remaining whole seconds go back into the preferences for other readers.
            m_Preferences->alertRemainingSeconds.store(static_cast<int>(remainingAt(now)));
        }
        // Steps missed while the thread was busy are not made up one by one.
        m_NextCountdownMs +=
            std::max<qint64>(1, (now - m_NextCountdownMs) / kCountdownIntervalMs + 1) *
            kCountdownIntervalMs;
    }

    // In the order they fall due; the overlay shows them one after the other.
    std::vector<std::pair<qint64, int>> due;
    // Collects the pending marks whose due time has been reached.
    for (auto& [minutes, threshold] : m_Thresholds) {
        if (threshold.pending && now >= threshold.dueMs) {
            due.emplace_back(threshold.dueMs, minutes);
        }
    }
    // Sorted by due time; equal due times put the larger minute mark first.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    for (const auto& [dueMs, minutes] : due) {
        // The key comes from m_Thresholds, so operator[] finds the existing entry and never
        // inserts one.
        Threshold& threshold = m_Thresholds[minutes];
        // Clearing pending stops a repeat; setting shown keeps a later re-arm below this mark from
        // showing it again.
        threshold.pending = false;
        threshold.shown = true;
        showAlertNow(minutes, threshold.prefix);
    }

    // Poll step. The schedule advances even when poll() skips because a request is still running;
    // for example, with a 10000 ms interval, due at 20000 and now at 20500, the next poll falls at
    // 30000.
    if (m_NextPollMs >= 0 && now >= m_NextPollMs) {
        qInfo() << "[AsyncConnectionStartThread] Timer timeout triggered - calling "
                   "pollRemainingTime()";
        poll();
        m_NextPollMs +=
            std::max<qint64>(1, (now - m_NextPollMs) / m_PollIntervalMs + 1) * m_PollIntervalMs;
    }
    // Always re-arms the timer, whatever ran in this pass.
    reschedule();
}

qint64 RemainingTimeAlerts::nextDueMs() const
{
    // -1 stands for "nothing scheduled" both in the input fields and in the result.
    qint64 next = -1;
    const auto consider = [&next](qint64 at) {
        // Negative times are ignored, and the smallest one that remains wins.
        if (at >= 0 && (next < 0 || at < next)) {
            next = at;
        }
    };
    consider(m_NextCountdownMs);
    consider(m_NextPollMs);
    for (const auto& entry : m_Thresholds) {
        // Marks that are not pending, whether already shown or never armed, do not schedule
        // anything.
        if (entry.second.pending) {
            consider(entry.second.dueMs);
        }
    }
    return next;
}

void RemainingTimeAlerts::reschedule()
{
    const qint64 next = nextDueMs();
    // With nothing due the timer stops, and processDue runs again only if something re-arms it.
    if (next < 0) {
        m_Timer->stop();
        return;
    }
    // A time already past gives 0, so the timer fires on the next event-loop pass; the wait is
    // capped at the int maximum because QTimer takes an int.
    const qint64 wait = std::clamp<qint64>(next - m_Clock(), 0, std::numeric_limits<int>::max());
    m_Timer->start(static_cast<int>(wait));
}

// The base starts at the present clock reading, so remainingAt counts down from it.
void RemainingTimeAlerts::setBase(qint64 seconds)
{
    m_BaseKnown = true;
    m_BaseSeconds = seconds;
    m_BaseMs = m_Clock();
}

void RemainingTimeAlerts::poll()
{
    qInfo() << "[AsyncConnectionStartThread] pollRemainingTime() called";
    // Reached only when start did not set up polling.
    if (m_Network == nullptr) {
        qWarning() << "[AsyncConnectionStartThread] No polling URL configured";
        return;
    }
    // Only one request runs at a time; a request that overlaps the previous one is skipped rather
    // than queued.
    if (m_Reply != nullptr) {
        qInfo() << "[AsyncConnectionStartThread] The previous request is still running; this "
                   "poll is skipped";
        return;
    }
    qInfo() << "[AsyncConnectionStartThread] Polling remaining time from:"
            << m_PollUrl.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);

    QNetworkRequest request(m_PollUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A redirect could carry the credentials elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // The transfer timeout is the poll interval capped at 30 s; for example, a 10 s interval gives
    // 10000 ms, and a 60 s interval gives 30000 ms.
    request.setTransferTimeout(static_cast<int>(std::min(m_PollIntervalMs, kMaxPollTimeoutMs)));
    // The default trust store plus the console's CA certificates.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    AppIdentity::addConsoleCaCertificates(&tls);
    request.setSslConfiguration(tls);

    // The extra headers come from a JSON object held in the preferences; text that is not a JSON
    // object adds no headers.
    const QJsonDocument headers =
        QJsonDocument::fromJson(m_Preferences->alertPollingHeaders.toUtf8());
    if (headers.isObject()) {
        const QJsonObject object = headers.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QByteArray name = it.key().toUtf8();
            // Values go through QVariant to text, so a JSON number becomes its digits.
            const QByteArray value = it.value().toVariant().toString().toUtf8();
            if (!safeHeader(name, value)) {
                qWarning() << "[AsyncConnectionStartThread] Skipped a header that is not a valid "
                              "name and value";
                continue;
            }
            request.setRawHeader(name, value);
            // Header values are the console session's credentials: the name alone is logged.
            qInfo().noquote() << "[AsyncConnectionStartThread] Added header:" << it.key();
        }
    }

    // The method is matched without regard to case; anything other than POST is sent as GET.
    if (m_Preferences->alertPollingMethod.toUpper() == QLatin1String("POST")) {
        qInfo().noquote() << "[AsyncConnectionStartThread] Sending POST request with body:"
                          << m_Preferences->alertPollingBody;
        m_Reply = m_Network->post(request, m_Preferences->alertPollingBody.toUtf8());
    } else {
        qInfo() << "[AsyncConnectionStartThread] Sending GET request";
        m_Reply = m_Network->get(request);
    }
    QNetworkReply* reply = m_Reply;
    // Stops the transfer once more than 64 KiB has arrived; the aborted reply then finishes with
    // an error.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxAnswerBytes) {
            reply->abort();
        }
    });
    // With this object as context, destroying it disconnects the handler.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onPollReply(reply); });
}

void RemainingTimeAlerts::onPollReply(QNetworkReply* reply)
{
    // A reply that is no longer the current request is ignored.
    if (reply != m_Reply) {
        return;
    }
    m_Reply = nullptr;
    // Deleted later, because it is still inside its own finished signal and is read below.
    reply->deleteLater();

    qInfo().noquote() << "[AsyncConnectionStartThread] Network request finished, error:"
                      << int(reply->error()) << QStringLiteral("(%1)").arg(reply->errorString());
    bool updated = false;
    // A transport error, timeout or size abort lands here and leaves the base unchanged.
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "[AsyncConnectionStartThread] Polling request failed:"
                             << reply->errorString();
    } else if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        // A redirect, or another answer that is not the remaining time.
        qWarning() << "[AsyncConnectionStartThread] Polling request failed: HTTP status"
                   << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    } else {
        // Read only when the status is 200.
        const QByteArray body = reply->readAll();
        // The answer belongs to the user's account: its size is logged, not its text.
        qInfo() << "[AsyncConnectionStartThread] Polling response:" << body.size() << "bytes";
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        qint64 seconds = 0;
        // The body must parse without error and be a JSON object.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning().noquote() << "[AsyncConnectionStartThread] Failed to parse polling response:"
                                 << (error.error != QJsonParseError::NoError
                                         ? error.errorString()
                                         : QStringLiteral("not a JSON object"));
        } else if (!document.object().contains(QLatin1String("remainingSeconds"))) {
            qWarning() << "[AsyncConnectionStartThread] No remainingSeconds found in polling "
                          "response";
        } else if (!wholeSeconds(document.object().value(QLatin1String("remainingSeconds")),
                                 &seconds)) {
            qWarning() << "[AsyncConnectionStartThread] Ignoring a remainingSeconds that is not a "
                          "whole number of 0 or more";
        } else {
            // The server's value becomes the new base, starting at the present clock reading.
            setBase(seconds);
            // The server's value is also stored at once, so the preference is current before the
            // next countdown step.
            m_Preferences->alertRemainingSeconds.store(static_cast<int>(seconds));
            qInfo().noquote() << "[AsyncConnectionStartThread] Updated base time from server:"
                              << seconds << "seconds at"
                              << QDateTime::currentDateTime().toString(Qt::ISODate);
            // A reply of 0 seconds clears all marks, so no further alerts show until a later poll
            // reports time left.
            if (!m_Preferences->alertThresholdsMinutes.isEmpty() && seconds > 0) {
                qInfo() << "[AsyncConnectionStartThread] Updating alert timers with remaining time:"
                        << seconds << "seconds";
                arm(kPoller);
            } else {
                m_Thresholds.clear();
                qInfo() << "[AsyncConnectionStartThread] No alert thresholds or invalid remaining "
                           "time, skipping timer update";
            }
            // Starts the countdown if it is not already running.
            if (m_NextCountdownMs < 0) {
                m_NextCountdownMs = m_Clock() + kCountdownIntervalMs;
            }
            updated = true;
        }
    }
    // Re-arms the timer for the rebuilt marks, and on failed replies as well.
    reschedule();
    // Emitted on every current reply, true only when a usable remaining time was applied.
    emit pollFinished(updated);
}
