// What the stand-in host remembers between requests: the running application, the one client
// certificate it trusts (treated as paired) and the last launch. Main thread only.
#pragma once

#include <QJsonObject>
#include <QSslCertificate>

class HostState
{
public:
    int runningGame = 0;    // application id; 0 when none runs
    qint64 launches = 0;    // successful launches since start or reset
    QJsonObject lastLaunch; // verb and decoded query of the last successful launch or resume
    QSslCertificate trustedClientCertificate; // null: no client is trusted
    // The encrypted RTSP framing's key: "rikey" of the last launch, resume or POST /session.
    QByteArray rtspKey; // 16 bytes, or empty
    qint64 rtspKeyId = 0;

    bool isTrusted(const QSslCertificate& certificate) const
    {
        return !certificate.isNull() && !trustedClientCertificate.isNull() &&
               certificate == trustedClientCertificate;
    }

    // The current state becomes what reset() returns to (called once after start-up).
    void markBaseline() { m_baseline = trustedClientCertificate; }
    void reset()
    {
        runningGame = 0;
        launches = 0;
        lastLaunch = {};
        rtspKey.clear();
        rtspKeyId = 0;
        trustedClientCertificate = m_baseline;
    }

    QJsonObject toJson() const;

private:
    QSslCertificate m_baseline;
};
