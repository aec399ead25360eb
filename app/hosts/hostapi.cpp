/*
 * Fetches the user's host list from the console server's directory. requestHosts posts the client
 * certificate over a TLS connection that presents the same certificate. The access manager's
 * finished signal brings the reply to handleNetworkReply, which parses it with hostsFromReply and
 * emits hostsReceived and initialized, or emits error instead. m_RequestInFlight is set at the
 * post and cleared at the reply, so only one request is outstanding at a time.
 */
#include "hosts/hostapi.h"

#include "hosts/clientidentity.h"
#include "shell/appidentity.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace {

// The directory lists a handful of hosts; anything far larger is not an answer of it.
constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;

} // namespace

HostApi::HostApi(QObject* parent)
    : QObject(parent), m_Nam(new QNetworkAccessManager(this)),
      m_Url(AppIdentity::hostDirectoryUrl())
{
    // Every reply of this access manager arrives here, including aborted and timed-out ones, and
    // that is what clears the in-flight flag.
    connect(m_Nam, &QNetworkAccessManager::finished, this, &HostApi::handleNetworkReply);
}

void HostApi::requestHosts()
{
    // A call made while a request is outstanding does nothing; its caller gets the outstanding
    // request's answer through the same signals.
    if (m_RequestInFlight) {
        return;
    }
    m_RequestInFlight = true;

    const ClientIdentity& identity = ClientIdentity::instance();
    QNetworkRequest request(m_Url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // When the timeout passes, the reply finishes with an error, which still reaches
    // handleNetworkReply.
    request.setTransferTimeout(kRequestTimeoutMs);
    // The certificate in the body names the user; presenting it in the handshake as well proves
    // that this client holds its key (the certificate alone is public).
    QSslConfiguration tls = identity.tlsConfiguration();
    AppIdentity::addConsoleCaCertificates(&tls);
    request.setSslConfiguration(tls);

    QJsonObject body;
    body.insert(QStringLiteral("cert"), QString::fromLatin1(identity.certificatePem().toBase64()));
    QNetworkReply* reply =
        m_Nam->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    // The reply is the context object, so the connection goes away with the reply. A 5 MiB body is
    // aborted once more than 4 194 304 bytes have arrived. The abort finishes the reply with an
    // error, so error is emitted instead of a truncated list.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxReplyBytes) {
            reply->abort();
        }
    });
}

void HostApi::handleNetworkReply(QNetworkReply* reply)
{
    // Cleared before any early return, so a failed request does not block the next requestHosts.
    m_RequestInFlight = false;
    // Deferred because the reply is still read below.
    reply->deleteLater();

    if (reply->error() != QNetworkReply::NoError) {
        emit error(reply->errorString());
        return;
    }
    QJsonArray hosts;
    QString problem;
    if (!hostsFromReply(reply->readAll(), &hosts, &problem)) {
        emit error(problem);
        return;
    }
    // Set, and initialized emitted, after every successful reply, not only the first.
    m_Initialized = true;
    emit hostsReceived(hosts);
    emit initialized();
}

bool HostApi::hostsFromReply(const QByteArray& body, QJsonArray* hosts, QString* problem)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        *problem = QStringLiteral("Invalid response format: expected JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    if (!object.contains(QLatin1String("hosts"))) {
        *problem = QStringLiteral("Invalid response format: missing 'hosts' field");
        return false;
    }
    *hosts = object.value(QLatin1String("hosts")).toArray();
    return true;
}
