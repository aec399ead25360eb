// The host HTTP client against the stand-in host over loopback, HTTP and real TLS: which answers
// make a host paired, the certificate pin, the exact queries of launch, resume and quit as the
// host received them, and how every kind of bad answer is reported.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "hosts/clientidentity.h"
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"
#include "networktest.h"

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 10000;
// Every query must start with the fixed uniqueid and a 32-digit lowercase hex uuid. Group 1
// captures the uuid, and group 2 captures the remaining parameters with their leading '&'.
const QRegularExpression
    kUuidQuery(QStringLiteral("^uniqueid=QUORVENTALIBASCO&uuid=([0-9a-f]{32})(&.*)?$"));

// The stand-in host, started once for all tests of this file; every test starts from its
// start-up state (POST /reset).
class StandinHost
{
public:
    bool start(QString* error)
    {
        if (!m_Dir.isValid()) {
            *error = QStringLiteral("no temporary directory");
            return false;
        }
        // The client's certificate is written to a file the host is told to trust, so HTTPS
        // requests from this client count as trusted.
        const QString trustFile = m_Dir.filePath(QStringLiteral("client-cert.pem"));
        QFile trust(trustFile);
        if (!trust.open(QIODevice::WriteOnly) ||
            trust.write(ClientIdentity::instance().certificatePem()) < 0) {
            *error = QStringLiteral("cannot write the client certificate");
            return false;
        }
        trust.close();

        m_Process.setProgram(QStringLiteral(STANDIN_HOST));
        // Port 0 lets the system pick free ports; the host reports the chosen ones on its ready
        // line. All host state lives in the temporary directory.
        m_Process.setArguments({"--http-port", "0", "--https-port", "0", "--control-port", "0",
                                "--rtsp-port", "0", "--state-dir",
                                m_Dir.filePath(QStringLiteral("state")), "--trust-client-cert",
                                trustFile, "--bind", "127.0.0.1"});
        // The host's stderr goes to the test log, while stdout stays readable for the ready line.
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start();

        const QRegularExpression ready(
            QStringLiteral("standin-host ready http=(\\d+) https=(\\d+) control=(\\d+)"));
        QByteArray output;
        QDeadlineTimer deadline(kStartTimeoutMs);
        // The loop ends at the deadline or when the process exits before it is ready. Both of
        // those cases fall through to the error below.
        while (!deadline.hasExpired() && m_Process.state() != QProcess::NotRunning) {
            // Each wait lasts at most one second, so the deadline and process exit are noticed
            // promptly.
            m_Process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
            // Output accumulates across reads because the ready line can arrive in pieces.
            output += m_Process.readAllStandardOutput();
            const QRegularExpressionMatch match = ready.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                httpPort = quint16(match.captured(1).toUInt());
                httpsPort = quint16(match.captured(2).toUInt());
                m_ControlPort = quint16(match.captured(3).toUInt());
                // The host writes its certificate under the state directory. A missing or
                // unreadable file counts as a failed start.
                QFile cert(m_Dir.filePath(QStringLiteral("state/host-cert.pem")));
                if (cert.open(QIODevice::ReadOnly)) {
                    certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
                }
                *error = certificate.isNull() ? QStringLiteral("no host certificate") : QString();
                return !certificate.isNull();
            }
        }
        *error = QStringLiteral("standin-host did not report ready: ") + QString::fromUtf8(output);
        return false;
    }

    void stop()
    {
        // The process is asked to terminate first, and is killed only if it has not exited within
        // five seconds.
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.terminate();
            if (!m_Process.waitForFinished(5000)) {
                m_Process.kill();
                m_Process.waitForFinished(5000);
            }
        }
    }

    // One request to the test control endpoint; its JSON answer, or null on failure.
    QJsonDocument control(const QByteArray& method, const QString& pathAndQuery,
                          const QByteArray& body = QByteArray())
    {
        QNetworkAccessManager nam;
        // No proxy, so loopback requests go straight to the host.
        nam.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_ControlPort).arg(pathAndQuery)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = nam.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // If the timer fires, the loop ends while the reply is still unfinished, and the request
        // then counts as failed.
        QTimer::singleShot(kControlTimeoutMs, &loop, &QEventLoop::quit);
        if (!reply->isFinished()) {
            loop.exec();
        }
        const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
        const QJsonDocument answer =
            ok ? QJsonDocument::fromJson(reply->readAll()) : QJsonDocument();
        // Any still-pending reply is aborted before it is deleted.
        reply->abort();
        delete reply;
        // A failure is recorded, but the call still returns a null document, so the test goes on.
        EXPECT_TRUE(ok) << method.constData() << " " << pathAndQuery.toStdString();
        return answer;
    }

    void configure(const char* patch) { control("POST", QStringLiteral("/config"), patch); }

    // The requests the host received for one command, oldest first.
    QJsonArray requests(const QString& command)
    {
        // The path filter limits the list to one command, for example /agentlaunch.
        return control("GET", QStringLiteral("/requests?path=/") + command).array();
    }

    // start() sets these fields; the certificate is what pinnedClient pins by default.
    quint16 httpPort = 0;
    quint16 httpsPort = 0;
    QSslCertificate certificate;

private:
    QTemporaryDir m_Dir;
    QProcess m_Process;
    quint16 m_ControlPort = 0;
};

// The uuid of a received query, after checking the identification that starts every query.
QString uuidOf(const QJsonValue& request)
{
    const QRegularExpressionMatch match =
        kUuidQuery.match(request.toObject().value(QLatin1String("query")).toString());
    // A query without the identification records a failure and yields an empty uuid.
    EXPECT_TRUE(match.hasMatch())
        << request.toObject().value(QLatin1String("query")).toString().toStdString();
    return match.captured(1);
}

QString parametersOf(const QJsonValue& request)
{
    const QString query = request.toObject().value(QLatin1String("query")).toString();
    const QRegularExpressionMatch match = kUuidQuery.match(query);
    // mid(1) drops the '&'. The result is empty when nothing follows the uuid.
    return match.captured(2).mid(1);
}

QString schemeOf(const QJsonValue& request)
{
    return request.toObject().value(QLatin1String("scheme")).toString();
}

STREAM_SETTINGS streamSettings()
{
    STREAM_SETTINGS s;
    StrmInitializeStreamConfiguration(&s);
    s.width = 1920;
    s.height = 1080;
    // With 120 fps the vendor's host gets 0 in mode, and HEVC Main10 makes every launch carry the
    // HDR block.
    s.fps = 120;
    s.audioLayout = 0x000302CA;
    s.videoFormats = VFMT_H264 | VFMT_HEVC | VFMT_HEVC_MAIN10;
    for (int i = 0; i < 16; i++) {
        s.aesKey[i] = char(0xA0 + i);
        // IV bytes 80 7F 7E 7D form 0x807F7E7D = 2155839101, which as a signed 32-bit value is
        // -2139128195, the expected rikeyid.
        s.aesIv[i] = char(0x80 - i);
    }
    return s;
}

// Key bytes A0..AF as lowercase hex. Tests search logs and error texts for this string.
const QString kKeyHex = QStringLiteral("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

class NvHttpHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Host = new StandinHost();
        QString error;
        // The outcome is stored rather than asserted here; SetUp asserts it, so every test reports
        // the start error.
        s_Started = s_Host->start(&error);
        s_StartError = error;
    }

    static void TearDownTestSuite()
    {
        s_Host->stop();
        delete s_Host;
        s_Host = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Started) << s_StartError.toStdString();
        // Each test starts from the host's start-up state, whatever the previous test configured.
        host().control("POST", QStringLiteral("/reset"));
    }

    static StandinHost& host() { return *s_Host; }

    // A client that knows the host's HTTPS port and pins `pinned` (the host's own by default).
    static std::unique_ptr<NvHTTP> pinnedClient(std::optional<QSslCertificate> pinned = {})
    {
        return std::make_unique<NvHTTP>(HostEndpoint(QStringLiteral("127.0.0.1"), host().httpPort),
                                        host().httpsPort, pinned.value_or(host().certificate));
    }

    static std::unique_ptr<NvHTTP> unpinnedClient()
    {
        // HTTPS port 0 and a null certificate: this client knows no HTTPS port and pins nothing.
        return std::make_unique<NvHTTP>(HostEndpoint(QStringLiteral("127.0.0.1"), host().httpPort),
                                        0, QSslCertificate());
    }

    static inline StandinHost* s_Host = nullptr;
    static inline bool s_Started = false;
    static inline QString s_StartError;
};

// ---- Server information and pairing -----------------------------------------------------------

TEST_F(NvHttpHost, PlainHttpServerInfoNeverPairs)
{
    // The host even claims PairStatus 1 over plain HTTP: anyone on the path could.
    host().configure(R"({"serverinfo": {"PairStatus": "1"}})");

    auto http = unpinnedClient();
    // With no HTTPS port and no pin, server information goes over plain HTTP only.
    const QString xml = http->requestServerInfo(NvHTTP::LOG_ERROR, false);
    EXPECT_FALSE(http->lastServerInfoWasHttps());
    EXPECT_EQ(http->httpsPort(), host().httpsPort); // learned from "HttpsPort"

    const auto computer = NvComputer::fromServerInfo(*http, xml);
    // A plain-HTTP answer leaves the host not paired, whatever its PairStatus says.
    EXPECT_EQ(computer->pairState, NvComputer::PS_NOT_PAIRED);
    EXPECT_EQ(computer->name, QStringLiteral("standin-host"));
    EXPECT_EQ(computer->activeAddress, HostEndpoint(QStringLiteral("127.0.0.1"), host().httpPort));

    const QJsonArray received = host().requests(QStringLiteral("agentserverinfo"));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(schemeOf(received[0]), QStringLiteral("http"));
    // Server information carries only the identification, with no further parameters.
    EXPECT_EQ(parametersOf(received[0]), QString());
}

TEST_F(NvHttpHost, PinnedCertificateOverHttpsPairs)
{
    // HTTPS port not known yet: HTTP first, then HTTPS at the port the host announces.
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), host().httpPort), 0, host().certificate);
    // The first request over HTTP learns the HTTPS port; the second goes over HTTPS at that port.
    const QString xml = http.requestServerInfo(NvHTTP::LOG_ERROR, false);
    EXPECT_TRUE(http.lastServerInfoWasHttps());

    const auto computer = NvComputer::fromServerInfo(http, xml);
    EXPECT_EQ(computer->pairState, NvComputer::PS_PAIRED);
    EXPECT_FALSE(computer->identityMismatch);
    EXPECT_EQ(computer->serverCert, host().certificate);
    EXPECT_EQ(computer->activeHttpsPort, host().httpsPort);
    EXPECT_EQ(computer->appVersion, QStringLiteral("7.1.431.-1"));
    const QList<NvDisplayMode> modes = {{1920, 1080, 60}, {2560, 1440, 120}, {3840, 2160, 60}};
    EXPECT_EQ(computer->displayModes, modes);

    const QJsonArray received = host().requests(QStringLiteral("agentserverinfo"));
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(schemeOf(received[0]), QStringLiteral("http"));
    EXPECT_EQ(schemeOf(received[1]), QStringLiteral("https"));
    // The host recorded this client's certificate as trusted on the HTTPS request.
    EXPECT_TRUE(received[1].toObject().value(QLatin1String("clientTrusted")).toBool());
    // A fresh uuid per request.
    EXPECT_NE(uuidOf(received[0]), uuidOf(received[1]));
}

TEST_F(NvHttpHost, OtherCertificateThanPinnedIsRefused)
{
    // The client's own certificate stands in for "some other certificate".
    const QSslCertificate other = ClientIdentity::instance().tlsCertificate();
    ASSERT_NE(other, host().certificate);
    auto http = pinnedClient(other);
    const STREAM_SETTINGS settings = streamSettings();

    // The launch must be refused before any request is sent. The mismatch surfaces as a host
    // status of 401.
    try {
        QString url;
        http->launchApp(QStringLiteral("agentlaunch"), false, 1, &settings, false, false, 0, false,
                        url, false);
        ADD_FAILURE() << "launch went through";
    } catch (const GfeHttpResponseException& e) {
        EXPECT_EQ(e.getStatusCode(), 401);
        EXPECT_EQ(e.getStatusMessage(), QStringLiteral("Server certificate mismatch"));
    }

    // Server information falls back to plain HTTP, which cannot pair; the host is marked as not
    // the one this client knows (so the user is not sent to pair it).
    const QString xml = http->requestServerInfo(NvHTTP::LOG_ERROR, false);
    EXPECT_FALSE(http->lastServerInfoWasHttps());
    // The client keeps the mismatch as well as the fallback, and fromServerInfo copies it into
    // identityMismatch.
    EXPECT_TRUE(http->lastServerInfoIdentityMismatch());
    const auto computer = NvComputer::fromServerInfo(*http, xml);
    EXPECT_EQ(computer->pairState, NvComputer::PS_NOT_PAIRED);
    EXPECT_TRUE(computer->identityMismatch);

    // Nothing reached the host over HTTPS: the key never left the client.
    for (const QJsonValue& request : host().control("GET", QStringLiteral("/requests")).array()) {
        EXPECT_EQ(schemeOf(request), QStringLiteral("http"));
    }
}

TEST_F(NvHttpHost, NoPinnedCertificateMeansNoHttps)
{
    auto http = unpinnedClient();
    // Without a pin, quitting throws 401 instead of sending anything.
    try {
        http->cancelApp();
        ADD_FAILURE() << "quit went through";
    } catch (const GfeHttpResponseException& e) {
        EXPECT_EQ(e.getStatusCode(), 401);
    }
    // The host received no request at all.
    EXPECT_TRUE(host().control("GET", QStringLiteral("/requests")).array().isEmpty());
}

TEST_F(NvHttpHost, UntrustedClientFallsBackToHttp)
{
    // After this empty trust list, the HTTPS request fails and server information falls back to
    // HTTP.
    host().control("POST", QStringLiteral("/trust"), QByteArray());
    auto http = pinnedClient();
    const QString xml = http->requestServerInfo(NvHTTP::LOG_ERROR, false);
    EXPECT_FALSE(http->lastServerInfoWasHttps());
    // The host is the known one; it just does not know this client: a pairing matter.
    EXPECT_FALSE(http->lastServerInfoIdentityMismatch());
    EXPECT_EQ(NvComputer::fromServerInfo(*http, xml)->pairState, NvComputer::PS_NOT_PAIRED);

    const QJsonArray received = host().requests(QStringLiteral("agentserverinfo"));
    ASSERT_EQ(received.size(), 2);
    // HTTPS is tried first because the port and the pin are already known; HTTP follows after the
    // failure.
    EXPECT_EQ(schemeOf(received[0]), QStringLiteral("https"));
    EXPECT_EQ(schemeOf(received[1]), QStringLiteral("http"));
}

// ---- Launch, resume, quit ----------------------------------------------------------------------

// A launch the host never answers ends as soon as another thread aborts it (the user's Cancel),
// with its own error; later requests of that client fail at once.
TEST_F(NvHttpHost, AbortEndsAPendingLaunchAtOnce)
{
    // The host holds the launch answer for a minute, so only the abort can end it.
    host().configure(R"({"commands": {"agentlaunch": {"delayMs": 60000}}})");
    const STREAM_SETTINGS settings = streamSettings();
    // The worker publishes its client here so this thread can abort it, and clears the pointer
    // before the client is destroyed.
    std::atomic<NvHTTP*> client{nullptr};
    std::atomic<bool> done{false};
    QString error;
    QElapsedTimer timer;
    QThread* worker = QThread::create([&] {
        auto http = pinnedClient();
        client = http.get();
        timer.start();
        try {
            QString url;
            http->launchApp(QStringLiteral("agentlaunch"), false, 1, &settings, false, false, 0,
                            false, url, false);
            error = QStringLiteral("(launched)");
        } catch (const QtNetworkReplyException& e) {
            error = e.errorText();
        } catch (const GfeHttpResponseException& e) {
            error = e.errorText();
        }
        // Once aborted, the client fails this request the same way, and the request never reaches
        // the host.
        try {
            http->cancelApp();
        } catch (const QtNetworkReplyException& e) {
            error += QStringLiteral(" / ") + e.errorText();
        } catch (const GfeHttpResponseException& e) {
            error += QStringLiteral(" / ") + e.errorText();
        }
        client = nullptr;
        done = true;
    });
    worker->start();
    // Once the request reached the host, abort it from here.
    for (int i = 0; i < 500 && host().requests(QStringLiteral("agentlaunch")).isEmpty(); i++) {
        QThread::msleep(10);
    }
    ASSERT_FALSE(host().requests(QStringLiteral("agentlaunch")).isEmpty());
    NvHTTP* http = client.load();
    ASSERT_NE(http, nullptr);
    http->abort();
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    // Far below the 60-second delay, which shows that the abort rather than the host ended the
    // launch.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(error, QStringLiteral("Request cancelled (Error 5) / Request cancelled (Error 5)"));
    EXPECT_TRUE(host().requests(QStringLiteral("agentcancel")).isEmpty());
}

TEST_F(NvHttpHost, LaunchResumeAndQuitQueries)
{
    auto http = pinnedClient();
    const STREAM_SETTINGS settings = streamSettings();
    LogCapture log;

    QString launchUrl;
    // Vendor host, with sops on, local audio off, controller mask 0x3, persistence on and the
    // hide-cursor flag set. The resume below inverts each of these flags and uses mask 0x1.
    http->launchApp(QStringLiteral("agentlaunch"), true, 1, &settings, true, false, 0x3, true,
                    launchUrl, true);
    QString resumeUrl;
    http->launchApp(QStringLiteral("agentresume"), false, 1, &settings, false, true, 0x1, false,
                    resumeUrl, false);
    // The host names its own RTSP port (a free one in these tests).
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^rtsp://127\\.0\\.0\\.1:[1-9][0-9]*$"))
                    .match(launchUrl)
                    .hasMatch())
        << launchUrl.toStdString();
    // Resume reports the same RTSP address as the launch.
    EXPECT_EQ(resumeUrl, launchUrl);
    http->cancelApp();

    // Both queries share the key, the key id worked out in streamSettings, and the HDR block that
    // Main10 requests.
    const QString common = QStringLiteral("&rikey=") + kKeyHex +
                           QStringLiteral("&rikeyid=-2139128195"
                                          "&hdrMode=1&clientHdrCapVersion=0"
                                          "&clientHdrCapSupportedFlagsInUint32=0"
                                          "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                                          "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0");
    const QJsonArray launches = host().requests(QStringLiteral("agentlaunch"));
    ASSERT_EQ(launches.size(), 1);
    // Vendor host at 120 fps, so mode ends in 0.
    EXPECT_EQ(parametersOf(launches[0]),
              QStringLiteral("appid=1&mode=1920x1080x0&additionalStates=1&sops=1") + common +
                  QStringLiteral("&localAudioPlayMode=0&surroundAudioInfo=196610"
                                 "&remoteControllersBitmap=3&gcmap=3&gcpersist=1&corever=1"
                                 "&hideCursorOnStart=1"));
    const QJsonArray resumes = host().requests(QStringLiteral("agentresume"));
    ASSERT_EQ(resumes.size(), 1);
    // The same settings for another host keep 120.
    EXPECT_EQ(parametersOf(resumes[0]),
              QStringLiteral("appid=1&mode=1920x1080x120&additionalStates=1&sops=0") + common +
                  QStringLiteral("&localAudioPlayMode=1&surroundAudioInfo=196610"
                                 "&remoteControllersBitmap=1&gcmap=1&gcpersist=0&corever=1"
                                 "&hideCursorOnStart=0"));
    const QJsonArray cancels = host().requests(QStringLiteral("agentcancel"));
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(parametersOf(cancels[0]), QString());
    // The quit is confirmed with a fresh look at the host.
    EXPECT_EQ(host().requests(QStringLiteral("agentserverinfo")).size(), 1);

    QStringList uuids;
    for (const QJsonValue& request : host().control("GET", QStringLiteral("/requests")).array()) {
        EXPECT_EQ(schemeOf(request), QStringLiteral("https"));
        uuids << uuidOf(request);
    }
    uuids.removeDuplicates();
    // Launch, resume, quit and confirmation make four requests with four distinct uuids, so each
    // request got a fresh one.
    EXPECT_EQ(uuids.size(), 4);

    // The key reached the host, and no log line.
    EXPECT_TRUE(LogCapture::contains(QtInfoMsg, QStringLiteral("Executing request:")));
    // Logged queries show the key as REDACTED.
    EXPECT_TRUE(LogCapture::contains(QtInfoMsg, QStringLiteral("&rikey=REDACTED")));
    EXPECT_FALSE(LogCapture::all().contains(kKeyHex)) << LogCapture::all().toStdString();
}

TEST_F(NvHttpHost, FailedLaunchKeepsKeyOutOfErrorText)
{
    // An HTTP-level failure: the platform's error text quotes the URL.
    host().configure(R"({"commands": {"agentlaunch": {"httpStatus": 500}}})");
    auto http = pinnedClient();
    const STREAM_SETTINGS settings = streamSettings();
    LogCapture log;
    try {
        QString url;
        http->launchApp(QStringLiteral("agentlaunch"), false, 1, &settings, false, false, 0, false,
                        url, false);
        ADD_FAILURE() << "launch went through";
    } catch (const QtNetworkReplyException& e) {
        // An HTTP 500 surfaces as a transfer error, not as a host status.
        EXPECT_EQ(e.getError(), QNetworkReply::InternalServerError);
        // The platform text quotes the request URL, so the key must have been stripped from it.
        EXPECT_FALSE(e.errorText().contains(kKeyHex)) << e.errorText().toStdString();
    }
    EXPECT_EQ(host().requests(QStringLiteral("agentlaunch")).size(), 1);
    EXPECT_FALSE(LogCapture::all().contains(kKeyHex)) << LogCapture::all().toStdString();
}

TEST_F(NvHttpHost, AppAssetIsAnImageOrNull)
{
    auto http = pinnedClient();
    // Artwork for app 1 decodes to an image.
    EXPECT_FALSE(http->requestAppAsset(1).isNull());
    // An XML status answer instead of artwork.
    EXPECT_TRUE(http->requestAppAsset(99).isNull());
}

// ---- Bad answers -------------------------------------------------------------------------------

TEST_F(NvHttpHost, HostAnswersTable)
{
    const STREAM_SETTINGS settings = streamSettings();
    const auto serverInfo = [](NvHTTP& http) { http.requestServerInfo(NvHTTP::LOG_ERROR, true); };
    const auto launch = [&settings](NvHTTP& http) {
        QString url;
        http.launchApp(QStringLiteral("agentlaunch"), false, 1, &settings, false, false, 0, false,
                       url, false);
    };
    const auto quit = [](NvHTTP& http) { http.cancelApp(); };
    const auto artwork = [](NvHTTP& http) { http.requestAppAsset(1); };

    enum Kind
    {
        // HostStatus means a GfeHttpResponseException was thrown; Transfer means a
        // QtNetworkReplyException.
        HostStatus,
        Transfer
    };
    struct Case
    {
        const char* what;
        const char* config;
        const char* state;
        std::function<void(NvHTTP&)> operation;
        Kind kind;
        int code;        // status code, or network error
        // A null expected message skips the text check, for errors whose wording comes from the
        // platform.
        QString message; // null: the platform's own text
    };
    const QString malformed = QStringLiteral("Malformed XML (missing root element)");
    // A 6 s delay exceeds the client's timeout for server information. The size limits are 4194304
    // bytes for documents and 16777216 for artwork, and each huge case sends just over its limit.
    // A refused quit throws 599 with an empty message.
    const Case cases[] = {
        {"missing root", R"({"commands": {"agentserverinfo": {"malformed": "no-root"}}})", nullptr,
         serverInfo, HostStatus, -1, malformed},
        {"not XML", R"({"commands": {"agentlaunch": {"malformed": "garbage"}}})", nullptr, launch,
         HostStatus, -1, malformed},
        {"non-200 status", R"({"commands": {"agentlaunch": {"status": 404, "message": "Gone"}}})",
         nullptr, launch, HostStatus, 404, "Gone"},
        {"status 503", R"({"commands": {"agentserverinfo": {"status": 503, "message": "Busy"}}})",
         nullptr, serverInfo, HostStatus, 503, "Busy"},
        {"-1 Invalid",
         R"({"commands": {"agentserverinfo": {"status": 4294967295, "message": "Invalid"}}})",
         nullptr, serverInfo, HostStatus, 418,
         "Missing audio capture device. Reinstalling GeForce Experience should resolve this "
         "error."},
        {"-1 other", R"({"commands": {"agentserverinfo": {"status": -1, "message": "Oops"}}})",
         nullptr, serverInfo, HostStatus, -1, "Oops"},
        {"quit refused", R"({"quitRefused": true})", R"({"runningGame": 1})", quit, HostStatus, 599,
         ""},
        {"HTTP 503", R"({"commands": {"agentserverinfo": {"httpStatus": 503}}})", nullptr,
         serverInfo, Transfer, QNetworkReply::ServiceUnavailableError, QString()},
        {"slow reply past the timeout", R"({"commands": {"agentserverinfo": {"delayMs": 6000}}})",
         nullptr, serverInfo, Transfer, QNetworkReply::TimeoutError, "Request timed out"},
        {"connection closed without answer",
         R"({"commands": {"agentcancel": {"dropConnection": "no-reply"}}})", nullptr, quit,
         Transfer, QNetworkReply::RemoteHostClosedError, QString()},
        {"oversized document",
         R"({"commands": {"agentserverinfo": {"malformed": "huge", "hugeBytes": 5000000}}})",
         nullptr, serverInfo, Transfer, QNetworkReply::UnknownContentError,
         "Host reply larger than 4194304 bytes"},
        {"oversized artwork",
         R"({"commands": {"agentappasset": {"malformed": "huge", "hugeBytes": 17000000}}})",
         nullptr, artwork, Transfer, QNetworkReply::UnknownContentError,
         "Host reply larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp resets once per test, so each case resets again to drop the previous case's
        // configuration.
        host().control("POST", QStringLiteral("/reset"));
        host().configure(c.config);
        if (c.state != nullptr) {
            host().control("POST", QStringLiteral("/state"), c.state);
        }
        // A new client per case, so each case starts with only the ports and pin the fixture
        // provides.
        auto http = pinnedClient();

        std::optional<int> code;
        QString message;
        // kind stays empty when nothing is thrown, so an operation that succeeds fails the kind
        // comparison.
        std::optional<Kind> kind;
        try {
            c.operation(*http);
        } catch (const GfeHttpResponseException& e) {
            kind = HostStatus;
            code = e.getStatusCode();
            message = e.getStatusMessage();
        } catch (const QtNetworkReplyException& e) {
            kind = Transfer;
            // The network error enum is stored as its int value, to compare with the case's code.
            code = int(e.getError());
            message = e.getErrorText();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(code, c.code);
        if (!c.message.isNull()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

} // namespace
