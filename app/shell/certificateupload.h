// One upload of the client certificate and private key to the console server, authenticated with
// the web console's access token. The server either accepts this client's identity or hands back
// a certificate and key that replace it.
//
// Main thread only: created by the command bridge, which waits for `finished` in a nested event
// loop and deletes the object afterwards. The access manager is a child and answers on the main
// thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

class CertificateUpload : public QObject
{
    Q_OBJECT

public:
    // The bridge waits with the page's command unanswered; a server that does not answer within
    // this time has failed the upload.
    static constexpr int kTimeoutMs = 30000;
    // A JSON answer with a certificate and a key is a few kilobytes.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;

    // An access token is one line of visible ASCII (RFC 6750's token characters and a few more);
    // anything else could split the Authorization header.
    static bool isUsableAccessToken(const QString& token);

    // The request body: an indented JSON object with "certificate", "hostname" and "key", the PEM
    // texts in Base64.
    static QByteArray requestBody(const QByteArray& certificatePem, const QByteArray& keyPem,
                                  const QString& hostName);

    explicit CertificateUpload(QObject* parent = nullptr);

    // Sends the request once; `finished` follows exactly once, also on failure.
    void start(const QString& accessToken);

signals:
    // Success: the server accepted the identity, or the one it handed back was adopted.
    void finished(bool success);

private:
    void handleReply(QNetworkReply* reply);

    QNetworkAccessManager* m_Nam; // child
};
