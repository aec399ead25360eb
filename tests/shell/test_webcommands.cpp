// What the web console's commands put on a streaming process's command line, how the certificate
// upload is written and read, and whom the web views trust. The whole path through the real web
// engine and the stand-in operator is scripts/console-scenarios.py.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "gui/webconsolepolicy.h"
#include "shell/certificateupload.h"
#include "shell/streamprocess.h"
#include "shell/uploadreply.h"

namespace {

TEST(StreamProcess, LineSuffixGoesOnTheFirstLabel)
{
    struct Case
    {
        const char* host;
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"pc1.example", "-2", "pc1-2.example"}, {"a.b.c", "-b", "a-b.b.c"},
        {"pc1.example", "line", "pc1.example"}, {"solo", "-2", "solo"}, // one label: left as it is
        {"pc1.example", "", "pc1.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamProcess::hostForLine(c.host, c.line), QString(c.expected)) << c.host;
    }
}

TEST(StreamProcess, ArgumentsAreRefusedWhenTheyCouldBeReadAsOptions)
{
    struct Case
    {
        const char* host;
        QString app;
        bool accepted;
    };
    const Case cases[] = {
        {"pc1.example", "Desktop", true},
        {"127.0.0.1:47989", "Steam Big Picture", true},
        {"[::1]:47989", "桌面", true},
        {"pc1.example", "--foo", false},
        {"pc1.example", "-x", false},
        {"pc1.example", "", false},
        {"pc1.example", "   ", false},
        {"pc1.example", QStringLiteral("Desk\ntop"), false},
        {"pc1.example", QString(300, QLatin1Char('a')), false},
        {"--stream-alert-options", "Desktop", false},
        {"-pc1.example", "Desktop", false},
        {"pc1 .example", "Desktop", false},
        {"pc1.example;rm", "Desktop", false},
        {"", "Desktop", false},
    };
    for (const Case& c : cases) {
        QStringList arguments;
        QString problem;
        EXPECT_EQ(StreamProcess::buildArguments(c.host, c.app, QString(), &arguments, &problem),
                  c.accepted)
            << c.host << " / " << c.app.toStdString() << ": " << problem.toStdString();
        if (c.accepted) {
            EXPECT_EQ(arguments, QStringList({"zivazarazivizo", c.host, c.app}));
        }
    }
}

TEST(StreamProcess, AlertOptionsTravelAsBase64OnlyWhenTheyAreAJsonObject)
{
    const QString options = QStringLiteral("{\"remainingSeconds\": 60, \"x\": \"é\"}");
    struct Case
    {
        QString options;
        QStringList tail;
    };
    const Case cases[] = {
        {options, {"--stream-alert-options", QString::fromLatin1(options.toUtf8().toBase64())}},
        {QString(), {}},
        {QStringLiteral("[1, 2]"), {}},
        {QStringLiteral("not json"), {}},
        {QStringLiteral("{\"a\": \"") + QString(StreamProcess::kMaxAlertOptionsBytes, 'x') +
             QStringLiteral("\"}"),
         {}},
    };
    for (const Case& c : cases) {
        QStringList arguments;
        QString problem;
        ASSERT_TRUE(StreamProcess::buildArguments("pc1.example", "Desktop", c.options, &arguments,
                                                  &problem));
        EXPECT_EQ(arguments, QStringList({"zivazarazivizo", "pc1.example", "Desktop"}) + c.tail)
            << c.options.left(40).toStdString();
    }
}

TEST(CertificateUpload, BodyIsIndentedJsonWithTheMembersInOrder)
{
    const QByteArray certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const QByteArray key = "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n";
    const QByteArray body = CertificateUpload::requestBody(certificate, key, "desk-7");
    EXPECT_TRUE(body.startsWith("{\n    \"certificate\": \""));
    EXPECT_LT(body.indexOf("\"certificate\""), body.indexOf("\"hostname\""));
    EXPECT_LT(body.indexOf("\"hostname\""), body.indexOf("\"key\""));
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(QByteArray::fromBase64(object.value("certificate").toString().toLatin1()),
              certificate);
    EXPECT_EQ(QByteArray::fromBase64(object.value("key").toString().toLatin1()), key);
    EXPECT_EQ(object.value("hostname").toString(), QString("desk-7"));
}

TEST(UploadReply, RepliesAreReadByTheirMessage)
{
    using Verdict = UploadReply::Verdict;
    struct Case
    {
        QByteArray body;
        Verdict::Kind kind;
    };
    const Case cases[] = {
        {R"({"message": true})", Verdict::Accepted},
        {R"({"message": false})", Verdict::Refused},
        {R"({"message": "true"})", Verdict::Refused},
        {R"({"message": false, "certificate": "Q0VSVA==", "key": "S0VZ"})", Verdict::Replace},
        {R"({"message": false, "certificate": "Q0VSVA=="})", Verdict::Refused},
        {R"({"ok": true})", Verdict::Malformed},
        {"not json", Verdict::Malformed},
        {"[true]", Verdict::Malformed},
        {"", Verdict::Malformed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UploadReply::interpret(c.body).kind, c.kind) << c.body.constData();
    }
    const Verdict replace =
        UploadReply::interpret(R"({"message": false, "certificate": "Q0VSVA==", "key": "S0VZ"})");
    EXPECT_EQ(replace.certificatePem, QByteArray("CERT"));
    EXPECT_EQ(replace.keyPem, QByteArray("KEY"));
    // Damaged Base64 is nothing to adopt, never a truncated key.
    EXPECT_TRUE(
        UploadReply::interpret(R"({"message": false, "certificate": "Q0V*SVA", "key": "S0VZ"})")
            .certificatePem.isEmpty());
}

TEST(CertificateUpload, AccessTokenMustBeOneLineOfVisibleAscii)
{
    EXPECT_TRUE(CertificateUpload::isUsableAccessToken("eyJhbGciOi.J9-_~+/=="));
    for (const QString& bad : {QString(), QStringLiteral("a b"), QStringLiteral("a\r\nX-Evil: 1"),
                               QStringLiteral("令牌"), QString(20000, QLatin1Char('a'))}) {
        EXPECT_FALSE(CertificateUpload::isUsableAccessToken(bad)) << bad.left(20).toStdString();
    }
}

TEST(WebConsolePolicy, OnlyTheConsoleOriginOverHttpsCounts)
{
    const WebConsolePolicy policy(QUrl("https://console.example:8443"), {});
    struct Case
    {
        const char* url;
        bool console;
    };
    const Case cases[] = {
        {"https://console.example:8443/pc/desktop", true},
        {"https://CONSOLE.example:8443/other?x=1", true},
        {"http://console.example:8443/pc/desktop", false},
        {"https://console.example/pc/desktop", false},
        {"https://console.example.evil:8443/pc/desktop", false},
        {"https://evil.example/console.example:8443", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.isConsoleUrl(QUrl(c.url)), c.console) << c.url;
    }
    EXPECT_TRUE(WebConsolePolicy(QUrl("https://console.example"), {})
                    .isConsoleUrl(QUrl("https://console.example:443/pc/desktop")));
}

TEST(WebConsolePolicy, ExternalBrowserOpensHttpsOnly)
{
    const WebConsolePolicy policy(QUrl("https://console.example"), {});
    EXPECT_TRUE(policy.isExternalUrlAllowed("  https://pay.example/order?id=1 "));
    for (const char* url : {"http://pay.example/", "javascript:alert(1)", "file:///etc/passwd",
                            "qrc:///gui/main.qml", "https://", "", "   "}) {
        EXPECT_FALSE(policy.isExternalUrlAllowed(url)) << url;
    }
}

// The operator's own authority vouches for the console host and nothing else.
TEST(WebConsolePolicy, ExtraAuthorityVouchesOnlyForTheConsoleHost)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess ca;
    ca.start(QStringLiteral(SOURCE_DIR "/scripts/make-test-ca"), {dir.path()});
    ASSERT_TRUE(ca.waitForFinished(60000) && ca.exitCode() == 0)
        << ca.readAllStandardError().data();
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(dir.filePath("ca-cert.pem"));
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(dir.filePath("operator-cert.pem"));
    ASSERT_EQ(authority.size(), 1);
    ASSERT_EQ(chain.size(), 1);

    // The operator certificate names localhost and 127.0.0.1.
    EXPECT_TRUE(
        WebConsolePolicy(QUrl("https://127.0.0.1:9"), authority).chainVerifies("127.0.0.1", chain));
    EXPECT_TRUE(
        WebConsolePolicy(QUrl("https://localhost"), authority).chainVerifies("localhost", chain));
    // Another host: the certificate does not name it, and it is not the console anyway.
    EXPECT_FALSE(WebConsolePolicy(QUrl("https://console.example"), authority)
                     .chainVerifies("console.example", chain));
    EXPECT_FALSE(
        WebConsolePolicy(QUrl("https://127.0.0.1"), authority).chainVerifies("localhost", chain));
    // Without the authority, or signed by itself, nothing is vouched for.
    EXPECT_FALSE(WebConsolePolicy(QUrl("https://127.0.0.1"), {}).chainVerifies("127.0.0.1", chain));
    EXPECT_FALSE(
        WebConsolePolicy(QUrl("https://127.0.0.1"), chain).chainVerifies("127.0.0.1", authority));
}

} // namespace
