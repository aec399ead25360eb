// The host's own TLS identity: a self-signed certificate with an RSA key, made with OpenSSL at
// first start and kept in the state directory so that tests (and a pinning client) can read it.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

struct HostIdentity
{
    QByteArray certificatePem;
    QByteArray keyPem;
    QSslCertificate certificate;
    QSslKey key;
};

// File names inside the state directory.
inline constexpr char kHostCertFileName[] = "host-cert.pem";
inline constexpr char kHostKeyFileName[] = "host-key.pem";

// Loads DIR/host-cert.pem and DIR/host-key.pem, or creates both (and DIR) when neither exists.
// One without the other, unreadable PEM or a key that does not match the certificate is an error.
bool loadOrCreateIdentity(const QString& stateDir, HostIdentity& identity, QString& error);

// Loads a given certificate and key (PEM) and checks that they belong together.
bool loadIdentity(const QString& certFile, const QString& keyFile, HostIdentity& identity,
                  QString& error);

// Lower-case hexadecimal SHA-256 of the certificate's DER form.
QString sha256Fingerprint(const QSslCertificate& certificate);
