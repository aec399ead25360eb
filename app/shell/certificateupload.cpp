/*
 * Uploads this client's certificate and private key to the console server in one authenticated
 * POST and turns the outcome into exactly one `finished` signal. `start` takes the PEM texts from
 * `ClientIdentity`, wraps them with the local host name through `requestBody`, adds the bearer
 * token, a transfer timeout and the console's extra certificate authorities, and posts through the
 * child access manager. `handleReply` maps transport errors and the `UploadReply` verdict onto
 * success or failure.
 */
#include "shell/certificateupload.h"

#include "hosts/clientidentity.h"
#include "shell/appidentity.h"
#include "shell/uploadreply.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QtDebug>

namespace {

// Upper bound in UTF-16 units; a longer token is refused before it reaches any header.
constexpr int kMaxAccessTokenLength = 16384;

} // namespace

bool CertificateUpload::isUsableAccessToken(const QString& token)
{
    if (token.isEmpty() || token.size() > kMaxAccessTokenLength) {
        return false;
    }
    for (QChar c : token) {
        // 0x21 to 0x7E is printable ASCII without the space, so "abc def", a tab, CR, LF or any
        // non-ASCII character rejects the token; this also makes the `toLatin1` in `start`
        // lossless.
        if (c.unicode() < 0x21 || c.unicode() > 0x7E) {
            return false;
        }
    }
    return true;
}

QByteArray CertificateUpload::requestBody(const QByteArray& certificatePem,
                                          const QByteArray& keyPem, const QString& hostName)
{
    // A JSON object keeps its members sorted, which is the order the server reads them in.
    QJsonObject body;
    // Base64 output is pure ASCII, so `fromLatin1` carries it into the JSON string unchanged.
    body.insert(QStringLiteral("certificate"), QString::fromLatin1(certificatePem.toBase64()));
    body.insert(QStringLiteral("hostname"), hostName);
    body.insert(QStringLiteral("key"), QString::fromLatin1(keyPem.toBase64()));
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

CertificateUpload::CertificateUpload(QObject* parent)
    : QObject(parent), m_Nam(new QNetworkAccessManager(this))
{}

void CertificateUpload::start(const QString& accessToken)
{
    const ClientIdentity& identity = ClientIdentity::instance();
    QNetworkRequest request{QUrl(AppIdentity::certificateUploadUrl())};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + accessToken.toLatin1());
    // Qt aborts the reply when no data moves for this long; it then finishes with an error, which
    // `handleReply` reports as a failed upload.
    request.setTransferTimeout(kTimeoutMs);
    // Starting from the default configuration keeps the system authorities; the console ones are
    // only added.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    AppIdentity::addConsoleCaCertificates(&tls);
    request.setSslConfiguration(tls);

    QNetworkReply* reply =
        m_Nam->post(request, requestBody(identity.certificatePem(), identity.privateKeyPem(),
                                         QHostInfo::localHostName()));
    // The reply is the context object, so this connection goes away with it. `abort` makes the
    // reply finish with an error, so `handleReply` still runs once and reports failure.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxReplyBytes) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { handleReply(reply); });
}

void CertificateUpload::handleReply(QNetworkReply* reply)
{
    // Deferred deletion, because this runs inside the reply's own `finished` signal and the code
    // below still reads from it.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Certificate upload failed with error:" << reply->errorString();
        emit finished(false);
        return;
    }
    const UploadReply::Verdict verdict = UploadReply::interpret(reply->readAll());
    switch (verdict.kind) {
    case UploadReply::Verdict::Accepted:
        emit finished(true);
        return;
    // Success here is whether `ClientIdentity` adopted the returned pair, not merely that the
    // server answered.
    case UploadReply::Verdict::Replace:
        // The pair is checked before it is adopted: a broken one would lock this client out of
        // every host.
        emit finished(
            ClientIdentity::instance().replaceCredentials(verdict.certificatePem, verdict.keyPem));
        return;
    case UploadReply::Verdict::Refused:
        emit finished(false);
        return;
    case UploadReply::Verdict::Malformed:
        qDebug() << "Certificate upload failed: invalid response format";
        emit finished(false);
        return;
    }
}
