// The stand-in operator as a child process, for tests that talk to the console server. Needs
// SOURCE_DIR (the source tree) defined for the test.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <string>

// The stand-in operator as a child process, with its own test certificate authority.
class StandinOperator
{
public:
    // Creates a certificate authority and operator certificate in dir with make-test-ca, starts
    // the Python operator with them, and waits up to 20 s for its ready line to learn both ports;
    // on failure returns false with *why set. why is dereferenced, so it must not be null.
    bool start(const QString& dir, std::string* why)
    {
        QProcess ca;
        ca.start(QStringLiteral(SOURCE_DIR "/scripts/make-test-ca"), {dir});
        if (!ca.waitForFinished(60000) || ca.exitCode() != 0) {
            *why = "make-test-ca failed: " + ca.readAllStandardError().toStdString();
            return false;
        }
        // Used by signIn to trust the operator's HTTPS certificate.
        caFile = dir + "/ca-cert.pem";
        m_Process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_Process.setArguments(
            {QStringLiteral(SOURCE_DIR "/tools/standin-operator/standin_operator.py"), "--cert",
             dir + "/operator-cert.pem", "--key", dir + "/operator-key.pem"});
        // Standard error goes straight to the test's own stderr, leaving stdout readable for the
        // ready line.
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start();
        const QRegularExpression ready(
            QStringLiteral("standin-operator ready https=(\\d+) control=(\\d+)"));
        // Output accumulates because the ready line can arrive split across reads; the pattern is
        // matched against everything so far. "standin-operator ready https=8443 control=8081"
        // gives httpsPort 8443 and controlPort 8081.
        QByteArray output;
        QDeadlineTimer deadline(20000);
        // Stops early when the process exits, so a crash is reported with the output it printed.
        while (!deadline.hasExpired() && m_Process.state() != QProcess::NotRunning) {
            m_Process.waitForReadyRead(500);
            output += m_Process.readAllStandardOutput();
            const QRegularExpressionMatch match = ready.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                httpsPort = match.captured(1).toUShort();
                controlPort = match.captured(2).toUShort();
                return true;
            }
        }
        *why = "standin-operator did not report ready: " + output.toStdString();
        return false;
    }

    ~StandinOperator()
    {
        // Asks the process to end, then kills it when it has not gone within 5 s.
        m_Process.terminate();
        if (!m_Process.waitForFinished(5000)) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }

    // One control request (plain HTTP on loopback); its JSON answer.
    QJsonDocument control(const char* method, const char* path, const QJsonObject& body = {})
    {
        QProcess curl;
        // The body is always sent, as "{}" when empty; curl's own -m 10 limit ends a stuck request
        // before the 15 s wait below.
        curl.start(QStringLiteral("curl"),
                   {"-sS", "-m", "10", "-X", method, "-H", "Content-Type: application/json",
                    "--data-binary",
                    QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                    QStringLiteral("http://127.0.0.1:%1%2").arg(controlPort).arg(path)});
        // A failure is recorded but the call still returns whatever was read; output that is not
        // JSON parses to a null document.
        EXPECT_TRUE(curl.waitForFinished(15000) && curl.exitCode() == 0)
            << curl.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(curl.readAllStandardOutput());
    }
    // The answer is ignored; only control's own check can fail the test.
    void configure(const QJsonObject& patch) { control("POST", "/config", patch); }

    // A console token from the sign-in of the user "demo", as the console page gets one; empty
    // when the sign-in failed.
    QString signIn()
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {"-sS", "-m", "10", "--cacert", caFile, "-X", "POST", "-H",
                    "Content-Type: application/json", "--data-binary",
                    R"({"username":"demo","password":"demo"})",
                    QStringLiteral("https://127.0.0.1:%1/api/v1/console/login").arg(httpsPort)});
        // Also empty when the answer has no access_token string.
        if (!curl.waitForFinished(15000) || curl.exitCode() != 0) {
            return QString();
        }
        return QJsonDocument::fromJson(curl.readAllStandardOutput())
            .object()
            .value(QStringLiteral("access_token"))
            .toString();
    }

    // Both stay 0 until start has read the ready line.
    quint16 httpsPort = 0;
    quint16 controlPort = 0;
    QString caFile;

private:
    QProcess m_Process;
};
