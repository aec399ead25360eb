// The paid-time alerts, countdown and remaining-time query. The clock is the test's own, so an
// hour of stream takes no time; the query goes to the stand-in operator over https on loopback
// (inside scripts/sandbox).
#include "logcapture.h"
#include "standinoperator.h"

#include "settings/streamingpreferences.h"
#include "streaming/remainingtimealerts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One alert as recorded: the whole second on the test's clock when it showed, and its text.
// Equality compares both, so a whole run can be checked with one EXPECT_EQ on vectors.
struct Shown
{
    qint64 atSeconds;
    QString text;
    bool operator==(const Shown& other) const
    {
        return atSeconds == other.atSeconds && text == other.text;
    }
};

// Sits in the same namespace as Shown, so googletest finds it by argument-dependent lookup and
// prints failing vectors as {seconds s, "text"} instead of raw bytes.
void PrintTo(const Shown& shown, std::ostream* os)
{
    *os << "{" << shown.atSeconds << " s, \"" << shown.text.toStdString() << "\"}";
}

// Builds the expected text with the class's own alertText from a count of seconds. The tables
// therefore check when an alert shows and which minute count it carries, not its wording. For
// example, minutesText(30) passes 1800.
QString minutesText(int minutes)
{
    return RemainingTimeAlerts::alertText(qint64(minutes) * 60);
}

// One stream's alerts, on the test's clock.
class AlertRun
{
public:
    // alerts is declared after nowMs and shown, so both already hold their values when it is
    // built. The clock lambda reads nowMs on each call, and the display lambda records every text
    // it is handed.
    explicit AlertRun(StreamingPreferences* preferences)
        : alerts(
              preferences,
              [this](const QString& text) {
                  // Integer division truncates: an alert at 1,800,999 ms is recorded at second
                  // 1800.
                  shown.push_back({nowMs / 1000, text});
              },
              nullptr, [this] { return nowMs; })
    {}

    // Moves the clock to each moment something is due, up to `endSeconds`, as the object's own
    // timer would.
    void runUntil(qint64 endSeconds)
    {
        // The step cap turns a due time that never moves forward into a test failure instead of an
        // endless loop. FAIL() returns from this function only.
        for (int steps = 0; steps < 10000000; ++steps) {
            const qint64 next = alerts.nextDueMs();
            // A negative due time means nothing is scheduled. In both cases the clock still ends
            // exactly at endSeconds, so a later runUntil continues from there.
            if (next < 0 || next > endSeconds * 1000) {
                nowMs = endSeconds * 1000;
                return;
            }
            // std::max keeps the clock from running backwards when the due time is already past,
            // as after the stall in the countdown test.
            nowMs = std::max(nowMs, next);
            alerts.processDue();
        }
        FAIL() << "the alerts never stopped being due";
    }

    qint64 nowMs = 1000000; // not 0: nothing may take the clock's zero for "unknown"
    std::vector<Shown> shown;
    RemainingTimeAlerts alerts;
};

class RemainingTimeAlertsTest : public ::testing::Test
{
protected:
    // Resets every preference the alerts read, because the object get() returns is reused across
    // tests. RemainingTimeQueryTest::SetUp fills the polling fields in again after this runs.
    void SetUp() override
    {
        prefs = StreamingPreferences::get();
        prefs->alertRemainingSeconds = 0;
        prefs->alertThresholdsMinutes.clear();
        prefs->alertPollingUrl.clear();
        prefs->alertPollingMethod.clear();
        prefs->alertPollingHeaders.clear();
        prefs->alertPollingBody.clear();
        prefs->alertPollingIntervalSec = 10;
    }

    StreamingPreferences* prefs = nullptr;
};

// What shows, and when, for the remaining time the stream starts with and the thresholds.
TEST_F(RemainingTimeAlertsTest, AlertsShowWhenTheTimeFallsToEachThreshold)
{
    // remainingSeconds is the time the stream starts with, and untilSeconds is how far past the
    // start the clock runs. Expected times count from the start. In the first case, 3600 s falls
    // to the 30-minute mark after 1800 s, to 10 minutes after 3000 s and to 5 minutes after 3300
    // s.
    struct Case
    {
        const char* name;
        int remainingSeconds;
        std::vector<int> thresholds;
        qint64 untilSeconds;
        std::vector<Shown> expected;
    };
    // For "35 days", 3,000,000 s is 3e9 ms, above 2^31 = 2,147,483,648. The 1-minute mark is due
    // at 2,999,940 s.
    const std::vector<Case> cases = {
        {"an hour, the console's marks",
         3600,
         {5, 10, 30},
         3700,
         {{1800, minutesText(30)}, {3000, minutesText(10)}, {3300, minutesText(5)}}},
        // The text names the remaining whole minutes, not the threshold.
        {"25 minutes left, marks 30 and 10",
         1500,
         {30, 10},
         1600,
         {{0, minutesText(25)}, {900, minutesText(10)}}},
        {"exactly at the mark", 600, {10}, 700, {{0, minutesText(10)}}},
        {"61 s and one minute", 61, {1}, 100, {{1, minutesText(1)}}},
        {"no thresholds", 3600, {}, 4000, {}},
        {"no time known", 0, {5}, 4000, {}},
        // Past 2^31 milliseconds: the trigger must not wrap.
        {"35 days", 3000000, {1}, 3000000, {{2999940, minutesText(1)}}},
        // A negative mark would fall after the time ran out; a repeated one shows once.
        {"bad marks", 120, {-1, 1, 1}, 200, {{60, minutesText(1)}}},
        {"mark zero: when the time runs out", 30, {0}, 100, {{30, minutesText(0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs->alertRemainingSeconds = c.remainingSeconds;
        prefs->alertThresholdsMinutes = QList<int>(c.thresholds.begin(), c.thresholds.end());
        AlertRun run(prefs);
        // nowMs starts at 1,000,000 ms, so start is 1000. The recorded seconds are shifted back by
        // it below, so the tables hold times relative to start().
        const qint64 start = run.nowMs / 1000;
        run.alerts.start();
        run.runUntil(start + c.untilSeconds);
        for (Shown& s : run.shown) {
            s.atSeconds -= start;
        }
        EXPECT_EQ(run.shown, c.expected);
    }
}

// The alerts write the remaining time back into the preferences as the clock moves: after 30 of 90
// s the value is 60. After 200 s it stops at 0 rather than going negative.
TEST_F(RemainingTimeAlertsTest, CountdownWritesTheRemainingTimeEachSecond)
{
    prefs->alertRemainingSeconds = 90;
    AlertRun run(prefs);
    const qint64 start = run.nowMs / 1000;
    run.alerts.start();
    run.runUntil(start + 30);
    EXPECT_EQ(prefs->alertRemainingSeconds.load(), 60);
    run.runUntil(start + 200);
    EXPECT_EQ(prefs->alertRemainingSeconds.load(), 0);
    // A long stall (a suspended machine) is one step, not thousands.
    run.nowMs += 3600 * 1000;
    // After the clock jumps an hour, one processDue must leave the next due time at most a second
    // ahead. A per-second backlog would instead make runUntil replay 3600 steps.
    run.alerts.processDue();
    EXPECT_GT(run.alerts.nextDueMs(), run.nowMs);
    EXPECT_LE(run.alerts.nextDueMs(), run.nowMs + 1000);
}

// The cases pin the rule. Scheme https only, the host compared without case, and the port exactly
// the console's. A host merely ending in the console's name, user info, and a missing port (443
// against 8443) are all refused. The last check allows two URLs that both use the default port.
TEST(RemainingTimeAlertsUrl, TheQueryGoesOnlyToTheConsoleOverHttps)
{
    const QUrl console(QStringLiteral("https://console.example:8443"));
    const struct
    {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://console.example:8443/api/v1/console/remaining", true},
        {"https://CONSOLE.example:8443/r?pc=1", true},
        {"http://console.example:8443/api/v1/console/remaining", false},
        {"https://console.example/api/v1/console/remaining", false}, // port 443
        {"https://other.example:8443/api", false},
        {"https://console.example.evil:8443/api", false},
        {"https://user:pw@console.example:8443/api", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemainingTimeAlerts::pollingUrlAllowed(QUrl(QString::fromUtf8(c.url)), console),
                  c.allowed)
            << c.url;
    }
    EXPECT_TRUE(RemainingTimeAlerts::pollingUrlAllowed(QUrl("https://console.example/x"),
                                                       QUrl("https://console.example")));
}

// ---- Against the stand-in operator ----------------------------------------------------------

class RemainingTimeQueryTest : public RemainingTimeAlertsTest
{
protected:
    // Starts the operator only when the variable is exactly "1"; otherwise s_Started stays false.
    // It points the console origin and CA file in QSettings at the operator's https loopback port.
    // An empty sign-in token counts as a failed start.
    static void SetUpTestSuite()
    {
        const char* sandbox = getenv("HALVEX_IN_SANDBOX");
        if (sandbox == nullptr || strcmp(sandbox, "1") != 0) {
            return;
        }
        s_Dir = new QTemporaryDir();
        s_Operator = new StandinOperator();
        std::string why;
        if (!s_Operator->start(s_Dir->path(), &why)) {
            s_Error = why;
            return;
        }
        QSettings().setValue("consoleorigin",
                             QStringLiteral("https://127.0.0.1:%1").arg(s_Operator->httpsPort));
        QSettings().setValue("consolecafile", s_Operator->caFile);
        s_Token = s_Operator->signIn();
        s_Started = !s_Token.isEmpty();
        if (!s_Started) {
            s_Error = "no token from the stand-in operator's sign-in";
        }
    }

    // Deletes the operator before its directory and nulls both pointers. It also removes the two
    // settings keys so later suites do not find them.
    static void TearDownTestSuite()
    {
        delete s_Operator;
        s_Operator = nullptr;
        delete s_Dir;
        s_Dir = nullptr;
        QSettings().remove("consoleorigin");
        QSettings().remove("consolecafile");
    }

    // The base reset runs first, then the polling fields are set. A start failure reaches the test
    // through the ASSERT's message, s_Error. The headers mix a string with the number 7, and the
    // method is lowercase "post". The headers test expects "X-Console: 7" and "POST" on the wire.
    void SetUp() override
    {
        RemainingTimeAlertsTest::SetUp();
        if (getenv("HALVEX_IN_SANDBOX") == nullptr) {
            GTEST_SKIP() << "runs inside scripts/sandbox";
        }
        ASSERT_TRUE(s_Started) << s_Error;
        // Runs before each test so that what remainingRequests reports comes from this test alone.
        s_Operator->control("POST", "/reset");
        prefs->alertPollingUrl = remainingUrl();
        prefs->alertPollingMethod = QStringLiteral("post");
        prefs->alertPollingHeaders =
            QStringLiteral(R"({"Authorization":"Bearer %1","X-Console":7})").arg(s_Token);
        prefs->alertPollingBody = QStringLiteral(R"({"pcId":"pc-1"})");
    }

    static QString remainingUrl()
    {
        return QStringLiteral("https://127.0.0.1:%1/api/v1/console/remaining")
            .arg(s_Operator->httpsPort);
    }

    // The remaining-time requests the operator saw.
    static QJsonArray remainingRequests()
    {
        // Keeps only requests to the remaining-time path, since the operator's record can also
        // hold others, such as the sign-in.
        QJsonArray found;
        const QJsonArray all =
            s_Operator->control("GET", "/requests").object().value("requests").toArray();
        for (const QJsonValue& request : all) {
            if (request.toObject().value("path").toString() == "/api/v1/console/remaining") {
                found.append(request);
            }
        }
        return found;
    }

    // Waits (real time, bounded) for the poll in flight to end; its `updated`.
    static bool awaitPoll(QSignalSpy& spy, int limitMs = 15000)
    {
        // Waits in 100 ms slices of real time while the test clock stands still. It returns false
        // on timeout. takeFirst consumes the signal, so each call waits for a further poll.
        QDeadlineTimer deadline(limitMs);
        while (spy.isEmpty() && !deadline.hasExpired()) {
            spy.wait(100);
        }
        return !spy.isEmpty() && spy.takeFirst().value(0).toBool();
    }

    static QTemporaryDir* s_Dir;
    static StandinOperator* s_Operator;
    static QString s_Token;
    static bool s_Started;
    static std::string s_Error;
};

QTemporaryDir* RemainingTimeQueryTest::s_Dir = nullptr;
StandinOperator* RemainingTimeQueryTest::s_Operator = nullptr;
QString RemainingTimeQueryTest::s_Token;
bool RemainingTimeQueryTest::s_Started = false;
std::string RemainingTimeQueryTest::s_Error;

// Each answer the console could give, with an hour left and the marks 30 and 10 at the start:
// only a whole number of 0 or more changes anything.
TEST_F(RemainingTimeQueryTest, AnswersTableAgainstThresholds)
{
    // answer is the operator's reply mode; updated is the expected pollFinished argument. Any
    // rejected answer leaves 3600 and the alerts from the start. The "normal" mode answers the
    // configured 1200, which gives 20 minutes at once (already under 30) and the 10-minute mark
    // 600 s later.
    struct Case
    {
        const char* name;
        QJsonObject answer;
        bool updated;
        int remainingAfter;          // the countdown's value right after the poll
        std::vector<Shown> expected; // over the next two hours
    };
    const std::vector<Shown> fromStart = {{1800, minutesText(30)}, {3000, minutesText(10)}};
    // In "body" mode the operator answers with this text as it stands.
    const auto body = [](const char* text) {
        return QJsonObject{{"mode", "body"}, {"body", QString::fromUtf8(text)}};
    };
    const std::vector<Case> cases = {
        {"valid: 20 minutes left",
         QJsonObject{{"mode", "normal"}},
         true,
         1200,
         {{0, minutesText(20)}, {600, minutesText(10)}}},
        {"valid, renewed: 2 hours",
         body(R"({"remainingSeconds": 7200})"),
         true,
         7200,
         {{5400, minutesText(30)}, {6600, minutesText(10)}}},
        {"valid: none left", body(R"({"remainingSeconds": 0})"), true, 0, {}},
        {"missing member", body(R"({"seconds": 5})"), false, 3600, fromStart},
        {"not an object", body(R"([1200])"), false, 3600, fromStart},
        {"not JSON", body("<html>"), false, 3600, fromStart},
        {"string value", body(R"({"remainingSeconds": "60"})"), false, 3600, fromStart},
        {"negative value", body(R"({"remainingSeconds": -5})"), false, 3600, fromStart},
        {"fraction", body(R"({"remainingSeconds": 12.5})"), false, 3600, fromStart},
        {"too large", body(R"({"remainingSeconds": 1e12})"), false, 3600, fromStart},
        {"error status", QJsonObject{{"mode", "status"}, {"status", 500}, {"body", "{}"}}, false,
         3600, fromStart},
        {"dropped connection", QJsonObject{{"mode", "drop"}}, false, 3600, fromStart},
        {"slow: past the request's time limit", QJsonObject{{"mode", "delay"}, {"delayMs", 4000}},
         false, 3600, fromStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets remainingSeconds to 1200, the value "normal" mode answers. The 4000 ms delay case
        // exceeds the 2 s limit set below.
        s_Operator->configure({{"remainingSeconds", 1200}, {"remainingAnswer", c.answer}});
        prefs->alertRemainingSeconds = 3600;
        prefs->alertThresholdsMinutes = {10, 30};
        prefs->alertPollingIntervalSec = 2; // also the request's time limit
        AlertRun run(prefs);
        QSignalSpy polls(&run.alerts, &RemainingTimeAlerts::pollFinished);
        const qint64 start = run.nowMs / 1000;
        run.alerts.start();
        // The poll runs to its end before runUntil, so remainingAfter is the answer's value, with
        // no countdown applied yet.
        EXPECT_EQ(awaitPoll(polls), c.updated);
        EXPECT_EQ(prefs->alertRemainingSeconds.load(), c.remainingAfter);
        // The two hours are played without serving events, so the next poll stays in flight and the
        // ones after it are skipped: what shows comes from this answer alone.
        run.runUntil(start + 7200);
        QCoreApplication::processEvents();
        for (Shown& s : run.shown) {
            s.atSeconds -= start;
        }
        EXPECT_EQ(run.shown, c.expected);
    }
}

TEST_F(RemainingTimeQueryTest, RequestCarriesTheConsoleHeadersAndNoLogShowsThemOrTheAnswer)
{
    LogCapture log;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    // 4321 is an unusual number so it can be searched for in the log. "4321}" matches the JSON
    // answer but not the message "4321 seconds".
    s_Operator->configure({{"remainingSeconds", 4321}});
    prefs->alertRemainingSeconds = 3600;
    prefs->alertThresholdsMinutes = {30};
    AlertRun run(prefs);
    QSignalSpy polls(&run.alerts, &RemainingTimeAlerts::pollFinished);
    run.alerts.start();
    ASSERT_TRUE(awaitPoll(polls));
    EXPECT_EQ(prefs->alertRemainingSeconds.load(), 4321);

    const QJsonArray requests = remainingRequests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests.first().toObject();
    EXPECT_EQ(request.value("method").toString(), "POST");
    EXPECT_EQ(request.value("body").toString(), R"({"pcId":"pc-1"})");
    QStringList headers;
    for (const QJsonValue& header : request.value("headers").toArray()) {
        headers << header.toArray().at(0).toString() + ": " + header.toArray().at(1).toString();
    }
    EXPECT_TRUE(headers.contains("Authorization: Bearer " + s_Token))
        << headers.join("\n").toStdString();
    EXPECT_TRUE(headers.contains("X-Console: 7")) << headers.join("\n").toStdString();
    EXPECT_TRUE(headers.contains("Content-Type: application/json"));

    const QString logged = LogCapture::all();
    // An empty rule string returns logging to its default filtering.
    QLoggingCategory::setFilterRules(QString());
    EXPECT_FALSE(logged.contains(s_Token)) << logged.toStdString();
    EXPECT_FALSE(logged.contains("4321}")) << "the answer's text is in the log";
    EXPECT_TRUE(logged.contains("Added header: Authorization"));
    EXPECT_TRUE(logged.contains("Updated base time from server: 4321 seconds"));
}

TEST_F(RemainingTimeQueryTest, NoRequestLeavesForAnotherOriginOrPlainHttp)
{
    // Both target the operator's own machine but are refused: plain http on the control port, and
    // the name localhost instead of 127.0.0.1. The origin is matched by host text, not address.
    const QString elsewhere[] = {
        // The same server, but not its https origin.
        QStringLiteral("http://127.0.0.1:%1/api/v1/console/remaining").arg(s_Operator->controlPort),
        QStringLiteral("https://localhost:%1/api/v1/console/remaining").arg(s_Operator->httpsPort),
    };
    for (const QString& url : elsewhere) {
        SCOPED_TRACE(url.toStdString());
        prefs->alertPollingUrl = url;
        prefs->alertRemainingSeconds = 600;
        prefs->alertThresholdsMinutes = {10};
        AlertRun run(prefs);
        run.alerts.start();
        // 300 ms of real time gives a request that would leave the chance to reach the operator
        // before the count below. Each run still shows its one start alert, since 600 s is already
        // at the 10-minute mark.
        QTest::qWait(300);
        // Alerts from the start still come.
        EXPECT_EQ(run.shown.size(), 1u);
    }
    EXPECT_TRUE(remainingRequests().isEmpty());
}

// With the real clock: polls follow the interval while the stream runs, and none after.
TEST_F(RemainingTimeQueryTest, PollingStopsWithTheStream)
{
    // No clock function is passed, so the real clock drives polling. One poll at the start plus
    // one each second over 2.5 s gives 2 to 4 requests, with slack.
    prefs->alertRemainingSeconds = 3600;
    prefs->alertPollingIntervalSec = 1;
    auto* alerts = new RemainingTimeAlerts(prefs, [](const QString&) {});
    alerts->start();
    QTest::qWait(2500);
    const int whileStreaming = remainingRequests().size();
    EXPECT_GE(whileStreaming, 2);
    EXPECT_LE(whileStreaming, 4);
    // A request in flight goes with it too.
    s_Operator->configure({{"remainingAnswer", QJsonObject{{"mode", "hang"}}}});
    QTest::qWait(600);
    delete alerts;
    const int atEnd = remainingRequests().size();
    QTest::qWait(2500);
    EXPECT_EQ(remainingRequests().size(), atEnd);
}

} // namespace
