// Synchronous client of one host's XML control API (HTTP and HTTPS GET requests, an XML answer
// whose "root" element carries the status).
//
// Ownership and threads: an NvHTTP has no parent and lives on the stack of one worker task; one
// thread uses it at a time. Every request blocks that thread (a private event loop) for up to its
// timeout, so it must never be used on the user-interface thread. Host requests report failure by
// throwing the two exception types below; nothing else throws.
#pragma once

#include "hosts/hostendpoint.h"

#include <QImage>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <atomic>
#include <exception>
#include <string>

#include "Strm.h"

class NvComputer;
class QNetworkAccessManager;

// The host answered with a status other than 200, the answer had no root element, the host's
// certificate did not match the pinned one, or the host refused to quit an application.
class GfeHttpResponseException : public std::exception
{
public:
    GfeHttpResponseException(int statusCode, const QString& message)
        : m_StatusCode(statusCode), m_Message(message), m_What(errorText().toStdString())
    {}

    const char* what() const noexcept override { return m_What.c_str(); }
    int getStatusCode() const { return m_StatusCode; }
    QString getStatusMessage() const { return m_Message; }
    // message + " (Error " + code + ")"
    QString errorText() const
    {
        return m_Message + " (Error " + QString::number(m_StatusCode) + ")";
    }

private:
    int m_StatusCode;
    QString m_Message;
    std::string m_What;
};

// The transfer itself failed (connection refused, timed out, ...).
class QtNetworkReplyException : public std::exception
{
public:
    QtNetworkReplyException(QNetworkReply::NetworkError error, const QString& message)
        : m_Error(error), m_Message(message), m_What(errorText().toStdString())
    {}

    const char* what() const noexcept override { return m_What.c_str(); }
    QNetworkReply::NetworkError getError() const { return m_Error; }
    QString getErrorText() const { return m_Message; }
    // message + " (Error " + code + ")"
    QString errorText() const
    {
        return m_Message + " (Error " + QString::number(int(m_Error)) + ")";
    }

private:
    QNetworkReply::NetworkError m_Error;
    QString m_Message;
    std::string m_What;
};

class NvHTTP : public QObject
{
    Q_OBJECT

public:
    enum NvLogLevel
    {
        LOG_NONE = 0,
        LOG_ERROR = 1,
        LOG_VERBOSE = 2
    };

    // The fixed identification every request carries (identical on every installation).
    static constexpr const char* kUniqueId = "QUORVENTALIBASCO";
    static constexpr quint16 kDefaultHttpsPort = 47984;

    // Largest reply body read from a host: XML documents, and application artwork. A bigger reply
    // is aborted and reported as a failed transfer.
    static constexpr qint64 kMaxDocumentBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;
    // Largest decoded artwork, in megabytes, that the image decoder may allocate.
    static constexpr int kImageAllocationLimitMb = 64;

    NvHTTP(const HostEndpoint& endpoint, quint16 httpsPort, const QSslCertificate& serverCert);
    // Takes the record's active address, HTTPS port and pinned certificate (without its lock).
    explicit NvHTTP(NvComputer* computer);
    ~NvHTTP() override;

    // The finished reply of GET base/command?uniqueid=...&uuid=...[&parameters]; the caller
    // deletes it. Throws on transfer failure, timeout (timeoutMs 0 = none), a body larger than
    // maxBodyBytes, or certificate mismatch: over HTTPS the host must present exactly the pinned
    // certificate, and without a pinned certificate no HTTPS request is made at all.
    QNetworkReply* sendRequest(const QUrl& baseUrl, const QString& command,
                               const QString& parameters, int timeoutMs,
                               NvLogLevel logLevel = LOG_VERBOSE,
                               qint64 maxBodyBytes = kMaxDocumentBytes);
    QString sendRequestForText(const QUrl& baseUrl, const QString& command,
                               const QString& parameters, int timeoutMs,
                               NvLogLevel logLevel = LOG_VERBOSE);

    QString requestServerInfo(NvLogLevel logLevel = LOG_VERBOSE, bool fastFail = false);
    // Whether the last document requestServerInfo returned came over HTTPS (and therefore from
    // the pinned certificate). Only such a document may vouch for the pairing.
    bool lastServerInfoWasHttps() const { return m_LastServerInfoWasHttps; }
    // Whether the last requestServerInfo found a host at the address that showed a certificate
    // other than the pinned one (so its pairing cannot be vouched for: not the same as a host that
    // does not know this client).
    bool lastServerInfoIdentityMismatch() const { return m_LastServerInfoIdentityMismatch; }
    // verb is "agentlaunch" or "agentresume". Fills rtspSessionUrl from "sessionUrl0".
    void launchApp(const QString& verb, bool hostRunsVendorSoftware, int appId,
                   const STREAM_SETTINGS* streamConfig, bool sops, bool localAudio, int gamepadMask,
                   bool persistGameControllersOnDisconnect, QString& rtspSessionUrl,
                   bool hideCursorOnStart);
    // The query parameters of a launch or resume, in the order the host expects them. Carries the
    // session key ("rikey"): never log it.
    static QString launchParameters(bool hostRunsVendorSoftware, int appId,
                                    const STREAM_SETTINGS* streamConfig, bool sops, bool localAudio,
                                    int gamepadMask, bool persistGameControllersOnDisconnect,
                                    bool hideCursorOnStart);
    // Throws GfeHttpResponseException(599, "") when the host keeps running the application.
    void cancelApp();
    // Null image when the body is not a readable image.
    QImage requestAppAsset(int appId);

    static void checkResponseStatus(const QString& xml);
    static QString xmlText(const QString& xml, const QString& elementName);
    static QByteArray xmlHexBytes(const QString& xml, const QString& elementName);
    static int runningGameId(const QString& serverInfo);
    static QList<NvDisplayMode> displayModesFrom(const QString& serverInfo);
    static QList<int> versionNumbers(const QString& dottedText);

    // Any thread: the request in flight, and every later one, fails at once with
    // QtNetworkReplyException(OperationCanceledError, "Request cancelled").
    void abort();

    void changeAddress(const HostEndpoint& endpoint);
    void pinServerCertificate(const QSslCertificate& certificate);
    QSslCertificate pinnedServerCertificate() const { return m_ServerCert; }
    quint16 httpPort() const { return quint16(m_BaseUrlHttp.port()); }
    quint16 httpsPort() const { return quint16(qMax(0, m_BaseUrlHttps.port())); }
    HostEndpoint endpoint() const { return m_Endpoint; }
    QUrl httpBaseUrl() const { return m_BaseUrlHttp; }
    QUrl httpsBaseUrl() const { return m_BaseUrlHttps; }

private:
    QUrl m_BaseUrlHttp;
    QUrl m_BaseUrlHttps;
    HostEndpoint m_Endpoint;
    QNetworkAccessManager* m_Nam; // owned
    QSslCertificate m_ServerCert; // null when none is pinned
    bool m_LastServerInfoWasHttps = false;
    bool m_LastServerInfoIdentityMismatch = false;
    bool m_LastRequestIdentityMismatch = false; // set by sendRequest
    std::atomic<bool> m_Aborted{false};
    QPointer<QNetworkReply> m_PendingReply; // this object's thread only
};
