// The command-line launcher against the stand-in operator (the host directory over HTTPS with a
// test certificate authority) and the stand-in host: every way a launch goes, up to the session
// it creates or the message it fails with. Runs in the sandbox's private network.
#include "nettest.h"
#include "standinhost.h"
#include "standinoperator.h"

#include "hosts/clientidentity.h"
#include "hosts/computermanager.h"
#include "hosts/hostapi.h"
#include "hosts/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "shell/clistartstream.h"
#include "streaming/session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <string>

// Lets googletest print a QString in a failed comparison as quoted text rather than as raw bytes;
// it sits in the global namespace, where lookup for QString arguments finds it.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Upper bound for every event-pumping wait in this file: a launch outcome, a manual add, the
// directory load, the wake-up log line and the thread pool drain.
constexpr int kOutcomeLimitMs = 30000;

// What a launch came to.
struct Outcome
{
    // Stays empty when launch's loop runs out of time, so a hang shows up as a kind mismatch
    // rather than as a stuck test.
    QString kind; // "session", "failed", "question" or "" (nothing within the limit)
    QString text; // the application name or the failure text
};

// One host and one operator serve the whole suite; they are started once, shared through the
// static members, and the host is reset before each test and each case.
class LauncherTest : public ::testing::Test
{
protected:
    // Outside the sandbox this does nothing, and SetUp skips each test. Any failed step stores its
    // reason in s_Error and returns with s_Started still false, so every test then fails in SetUp
    // with that reason. The client's own certificate is written to a file and passed to the host
    // with --trust-client-cert, which is how the host comes to accept this client without a
    // pairing step.
    static void SetUpTestSuite()
    {
        if (!NetTest::inSandbox()) {
            return;
        }
        std::string why;
        if (!NetTest::enterOwnNetwork(&why)) {
            s_Error = why;
            return;
        }
        s_Dir = new QTemporaryDir();
        const QString trust = s_Dir->filePath("client-cert.pem");
        QFile file(trust);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(ClientIdentity::instance().certificatePem()) < 0) {
            s_Error = "cannot write the client certificate";
            return;
        }
        file.close();
        s_Host = new StandinHost();
        s_Operator = new StandinOperator();
        if (!s_Host->start(&why, {"--trust-client-cert", trust.toStdString()}) ||
            !s_Operator->start(s_Dir->path(), &why)) {
            s_Error = why;
            return;
        }
        // Writes the operator's HTTPS origin and its test certificate authority file into the
        // default QSettings store, where the managers and APIs created later in the tests read
        // them.
        QSettings().setValue("consoleorigin",
                             QStringLiteral("https://127.0.0.1:%1").arg(s_Operator->httpsPort));
        QSettings().setValue("consolecafile", s_Operator->caFile);
        s_Started = true;
    }

    // Deleting a null pointer does nothing, so this also runs after a set-up that stopped
    // part-way. Removing the two keys keeps the operator's address out of any suite that runs
    // later.
    static void TearDownTestSuite()
    {
        delete s_Operator;
        delete s_Host;
        delete s_Dir;
        QSettings().remove("consoleorigin");
        QSettings().remove("consolecafile");
    }

    // Skips before the assertion, so a missing sandbox reads as a skip and not as a failure.
    void SetUp() override
    {
        if (!NetTest::inSandbox()) {
            GTEST_SKIP() << "needs the private network of scripts/sandbox";
        }
        ASSERT_TRUE(s_Started) << s_Error;
        s_Host->control("POST", "/reset");
    }

    // The stand-in host's entry in the directory's external form.
    static QJsonObject hostEntry()
    {
        // The uuid comes from the host's live state and srvcert is the base64 of its certificate
        // file, so the entry pins the real host. The app ids 1 and 2 are the ones the cases put in
        // runningGame: 1 is Desktop, 2 is Steam Big Picture.
        const QJsonObject state =
            QJsonDocument::fromJson(QByteArray::fromStdString(s_Host->control("GET", "/state")))
                .object();
        QFile cert(QString::fromStdString(s_Host->stateDir() + "/host-cert.pem"));
        EXPECT_TRUE(cert.open(QIODevice::ReadOnly));
        QJsonObject entry;
        entry.insert("hostname", "standin-host");
        entry.insert("uuid", state.value("uniqueid").toString());
        entry.insert("localaddress", "127.0.0.1");
        entry.insert("localport", s_Host->httpPort());
        entry.insert("srvcert", QString::fromLatin1(cert.readAll().toBase64()));
        entry.insert("apps", QJsonArray({QJsonObject({{"name", "Desktop"}, {"id", 1}}),
                                         QJsonObject({{"name", "Steam Big Picture"}, {"id", 2}})}));
        return entry;
    }

    // Runs a launcher for `computer` / `app` with a fresh computer manager until it creates a
    // session, fails or asks about a running application; `answerQuestion` says yes to that.
    static Outcome launch(const QString& computer, const QString& app, bool answerQuestion)
    {
        // Both the manager and the launcher are local, so each launch starts with no hosts cached
        // from an earlier case. The lambdas capture locals by reference; this is sound only
        // because the loop below waits inside this scope. The session is deleted at once, because
        // only its name is checked.
        ComputerManager manager(StreamingPreferences::get());
        CliStartStream::Launcher launcher(computer, app, StreamingPreferences::get(), nullptr);
        Outcome outcome;
        QObject::connect(&launcher, &CliStartStream::Launcher::sessionCreated,
                         [&outcome](QString name, Session* session) {
                             outcome = {"session", name};
                             delete session;
                         });
        QObject::connect(&launcher, &CliStartStream::Launcher::failed, [&outcome](QString text) {
            outcome = {"failed", text};
        });
        // When answerQuestion is set, the launch asks the host to quit the running app, leaves
        // outcome empty and keeps waiting for a session or a failure; otherwise the question
        // itself is the outcome.
        QObject::connect(&launcher, &CliStartStream::Launcher::appQuitRequired, [&](QString name) {
            if (answerQuestion) {
                launcher.quitRunningApp();
            } else {
                outcome = {"question", name};
            }
        });
        launcher.execute(&manager);
        // Events are pumped in 50 ms slices until a signal fills the outcome or 30 s pass.
        QDeadlineTimer deadline(kOutcomeLimitMs);
        while (outcome.kind.isEmpty() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return outcome;
    }

    static StandinHost* s_Host;
    static StandinOperator* s_Operator;
    static QTemporaryDir* s_Dir;
    static bool s_Started;
    static std::string s_Error;
};

StandinHost* LauncherTest::s_Host = nullptr;
StandinOperator* LauncherTest::s_Operator = nullptr;
QTemporaryDir* LauncherTest::s_Dir = nullptr;
bool LauncherTest::s_Started = false;
std::string LauncherTest::s_Error = "not started";

TEST_F(LauncherTest, EveryWayALaunchGoes)
{
    const QString address = QStringLiteral("127.0.0.1:%1").arg(s_Host->httpPort());
    struct Case
    {
        const char* name;
        QJsonObject operatorConfig;
        // A null pointer means the host keeps its reset state; a non-null pointer is sent as-is
        // after the reset.
        const char* hostState;  // POST /state body, or null
        const char* hostConfig; // POST /config body, or null
        // When set, an empty POST /trust body clears the host's trusted client list.
        bool untrusted;         // the host pairs with nobody
        QString computer;
        QString app;
        bool answerQuestion;
        Outcome expected;
    };
    // Two directories: normal lists the host and answers normally; empty answers normally with no
    // hosts.
    const QJsonObject normal = {{"hosts", QJsonArray({hostEntry()})},
                                {"hostsAnswer", QJsonObject({{"mode", "normal"}})}};
    const QJsonObject empty = {{"hosts", QJsonArray()},
                               {"hostsAnswer", QJsonObject({{"mode", "normal"}})}};
    // Translated in the PendingQuitTask context, so the expected text follows whatever translation
    // is loaded.
    const QString quitRefused = QCoreApplication::translate(
        "PendingQuitTask", "The running game wasn't started by this PC. You must quit the game on "
                           "the host PC manually or use the device that originally started the "
                           "game.");
    const Case cases[] = {
        {"found through its address",
         normal,
         nullptr,
         nullptr,
         false,
         address,
         "desktop",
         false,
         {"session", "Desktop"}},
        // Without the directory's pinned certificate the host cannot vouch for the pairing.
        {"not in the directory",
         empty,
         nullptr,
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"failed", "Computer standin-host has not been paired. Please open Radoro to pair "
                    "before streaming."}},
        {"application missing",
         normal,
         nullptr,
         nullptr,
         false,
         address,
         "Solitaire",
         false,
         {"failed", "Failed to find application Solitaire"}},
        {"host offline",
         normal,
         nullptr,
         nullptr,
         false,
         "127.0.0.1:9",
         "Desktop",
         false,
         {"failed", "Failed to connect to 127.0.0.1:9"}},
        {"host not paired",
         normal,
         nullptr,
         nullptr,
         true,
         address,
         "Desktop",
         false,
         {"failed", "Computer standin-host has not been paired. Please open Radoro to pair "
                    "before streaming."}},
        {"another application running: asked",
         normal,
         R"({"runningGame": 2})",
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"question", "Steam Big Picture"}},
        {"another application running: quit",
         normal,
         R"({"runningGame": 2})",
         nullptr,
         false,
         address,
         "Desktop",
         true,
         {"session", "Desktop"}},
        {"another application running: quit refused",
         normal,
         R"({"runningGame": 2})",
         R"({"quitRefused": true})",
         false,
         address,
         "Desktop",
         true,
         {"failed", "Quitting app failed, reason: " + quitRefused}},
        {"the same application running: resumed",
         normal,
         R"({"runningGame": 1})",
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"session", "Desktop"}},
        {"directory down",
         {{"hostsAnswer", QJsonObject({{"mode", "status"}, {"status", 503}, {"body", "busy"}})}},
         nullptr,
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"failed", "Unable to load the list of cloud PCs: "}},
        {"directory never answers",
         {{"hostsAnswer", QJsonObject({{"mode", "hang"}})}},
         nullptr,
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"failed", "Unable to load the list of cloud PCs: "}},
        {"directory answer malformed",
         {{"hostsAnswer",
           QJsonObject(
               {{"mode", "body"}, {"body", "[1, 2]"}, {"contentType", "application/json"}})}},
         nullptr,
         nullptr,
         false,
         address,
         "Desktop",
         false,
         {"failed",
          "Unable to load the list of cloud PCs: Invalid response format: expected JSON object"}},
    };
    // Per case the order is: reset the host, then trust, state and config, then the operator's
    // answer, so nothing carries over from an earlier case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_Host->control("POST", "/reset");
        if (c.untrusted) {
            s_Host->control("POST", "/trust", "");
        }
        if (c.hostState != nullptr) {
            s_Host->control("POST", "/state", c.hostState);
        }
        if (c.hostConfig != nullptr) {
            s_Host->control("POST", "/config", c.hostConfig);
        }
        s_Operator->configure(c.operatorConfig);
        const Outcome outcome = launch(c.computer, c.app, c.answerQuestion);
        EXPECT_EQ(outcome.kind, c.expected.kind) << outcome.text.toStdString();
        // An expected text ending in ": " is only a prefix, because the rest is not fixed. For
        // example, "directory down" must start with "Unable to load the list of cloud PCs: ", and
        // the 503 detail can follow in any form.
        if (c.expected.text.endsWith(QLatin1String(": "))) {
            EXPECT_TRUE(outcome.text.startsWith(c.expected.text)) << outcome.text.toStdString();
        } else {
            EXPECT_EQ(outcome.text, c.expected.text);
        }
    }
}

// Adding the directory's host by address: a 503 is retried once after 5 s; the answer merges
// into the directory's record (pinned, so paired); adding it again changes nothing.
TEST_F(LauncherTest, ManualAddRetriesAfterServiceUnavailableAndMerges)
{
    // The operator lists the host; the host answers its first agentserverinfo with 503, once
    // ("times": 1), so the retry succeeds.
    s_Operator->configure(
        {{"hosts", QJsonArray({hostEntry()})}, {"hostsAnswer", QJsonObject({{"mode", "normal"}})}});
    s_Host->control("POST", "/config",
                    R"({"commands": {"agentserverinfo": {"httpStatus": 503, "times": 1}}})");
    ComputerManager manager(StreamingPreferences::get());
    QList<bool> added;
    int changes = 0;
    QObject::connect(&manager, &ComputerManager::computerAddCompleted,
                     [&added](QVariant success, QVariant) { added.append(success.toBool()); });
    QObject::connect(&manager, &ComputerManager::computerStateChanged,
                     [&changes](NvComputer*) { changes++; });
    // Pumps events in 50 ms slices until the condition holds or 30 s pass; it never fails by
    // itself, so the checks that follow report a timeout.
    auto waitFor = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(kOutcomeLimitMs);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    };
    // The first state change comes from loading the directory's host, before any manual add.
    waitFor([&manager] { return manager.hostApi()->isInitialized(); });
    ASSERT_EQ(changes, 1) << "the directory's host";

    // Timed from the add request, so 5000 ms or more shows the wait before the retry.
    QElapsedTimer clock;
    clock.start();
    manager.addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(s_Host->httpPort()));
    waitFor([&added] { return !added.isEmpty(); });
    EXPECT_EQ(added, QList<bool>({true}));
    EXPECT_GE(clock.elapsed(), 5000) << "retried after 5 s";
    EXPECT_EQ(changes, 2);
    const QList<NvComputer*> hosts = manager.hostsSortedByName();
    ASSERT_EQ(hosts.size(), 1) << "merged into the directory's record";
    {
        // Takes the computer's read lock while its fields are checked.
        QReadLocker locker(&hosts[0]->lock);
        EXPECT_EQ(hosts[0]->pairState, NvComputer::PS_PAIRED);
        EXPECT_EQ(hosts[0]->state, NvComputer::CS_ONLINE);
        EXPECT_EQ(hosts[0]->manualAddress,
                  HostEndpoint(QStringLiteral("127.0.0.1"), s_Host->httpPort()));
    }

    // After the second completion signal, 200 ms more of events lets any late state-change signal
    // be counted before changes is checked.
    manager.addNewHostManually(QStringLiteral("127.0.0.1:%1").arg(s_Host->httpPort()));
    waitFor([&added] { return added.size() == 2; });
    EXPECT_EQ(added, QList<bool>({true, true}));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(changes, 2) << "nothing changed the second time";
}

// Which thread logged the wake-up of "standin-host" (whichever of its lines: no MAC address, or
// already online).
std::atomic<QThread*> g_WakeLogThread{nullptr};
// The wake-log thread is kept in an atomic because a pool thread may write it while the main
// thread polls it. Each message is passed on to the handler saved here, so normal logging goes on
// during the test.
QtMessageHandler g_PreviousHandler = nullptr;
void recordWakeThread(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.startsWith(QLatin1String("standin-host has no MAC address stored")) ||
        text.startsWith(QLatin1String("standin-host is already online"))) {
        g_WakeLogThread = QThread::currentThread();
    }
    g_PreviousHandler(type, context, text);
}

// Waking the named host resolves names and sends datagrams, which block: the seeker, made on the
// user-interface thread, leaves that to the thread pool.
TEST_F(LauncherTest, SeekerWakesTheHostOffTheUserInterfaceThread)
{
    s_Operator->configure(
        {{"hosts", QJsonArray({hostEntry()})}, {"hostsAnswer", QJsonObject({{"mode", "normal"}})}});
    ComputerManager manager(StreamingPreferences::get());
    QDeadlineTimer ready(kOutcomeLimitMs);
    while (manager.hostsSortedByName().isEmpty() && !ready.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_EQ(manager.hostsSortedByName().size(), 1);

    // The handler is installed before the seeker exists, so no wake-up line is missed, and it is
    // restored as soon as one is seen or time runs out.
    g_WakeLogThread = nullptr;
    g_PreviousHandler = qInstallMessageHandler(recordWakeThread);
    CliStartStream::ComputerSeeker seeker(&manager, QStringLiteral("standin-host"), nullptr);
    QDeadlineTimer woken(kOutcomeLimitMs);
    while (g_WakeLogThread == nullptr && !woken.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    qInstallMessageHandler(g_PreviousHandler);
    ASSERT_NE(g_WakeLogThread.load(), nullptr) << "the host was not woken";
    EXPECT_NE(g_WakeLogThread.load(), QThread::currentThread());
    // Drains the global pool so no wake task is still running when the seeker and the manager
    // leave scope.
    QThreadPool::globalInstance()->waitForDone(kOutcomeLimitMs);
}

// One request at a time, naming the client certificate in the body and presenting it in the
// handshake; an empty list is a list.
TEST_F(LauncherTest, DirectoryRequestCarriesTheCertificateTwice)
{
    // Resetting the operator empties its request log, so /requests holds only this test's traffic.
    s_Operator->control("POST", "/reset");
    // The 300 ms delay keeps the first request outstanding when the second call is made, so a
    // count of exactly one shows the second call was dropped.
    s_Operator->configure({{"hosts", QJsonArray()},
                           {"hostsAnswer", QJsonObject({{"mode", "delay"}, {"delayMs", 300}})}});
    HostApi api;
    QList<int> received;
    bool initialized = false;
    QObject::connect(&api, &HostApi::hostsReceived,
                     [&received](QJsonArray hosts) { received.append(int(hosts.size())); });
    QObject::connect(&api, &HostApi::initialized, [&initialized] { initialized = true; });
    api.requestHosts();
    api.requestHosts(); // outstanding: sends nothing
    QDeadlineTimer deadline(kOutcomeLimitMs);
    while (!initialized && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_TRUE(initialized);
    // An empty directory still emits hostsReceived, with size 0, and initialized.
    EXPECT_EQ(received, QList<int>({0}));
    EXPECT_TRUE(api.isInitialized());

    const QJsonArray requests =
        s_Operator->control("GET", "/requests").object().value("requests").toArray();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests.at(0).toObject();
    // The body must hold only cert, the base64 of the client's PEM. The operator reports the
    // certificate seen in the TLS handshake (clientCertSha256) and the one in the body
    // (bodyCertSha256); equal digests show both name the same certificate.
    const QJsonObject body =
        QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    EXPECT_EQ(body.keys(), QStringList({"cert"}));
    EXPECT_EQ(QByteArray::fromBase64(body.value("cert").toString().toLatin1()),
              ClientIdentity::instance().certificatePem());
    EXPECT_FALSE(request.value("clientCertSha256").toString().isEmpty());
    EXPECT_EQ(request.value("clientCertSha256"), request.value("bodyCertSha256"));
    EXPECT_EQ(request.value("status").toInt(), 200);
}

} // namespace
