// The client's one self-signed certificate and RSA private key: what every host and the console
// server know this installation by. Loaded from the settings store ("certificate" and "key", PEM
// bytes), regenerated when either half is missing or unreadable, and handed out as PEM text,
// parsed TLS objects or a ready TLS configuration.
//
// Ownership and threads: `instance()` is created on the main thread during start-up and never
// destroyed. Every member may then be called from any thread: one mutex guards the PEM texts and
// the parsed objects together, so a reader never gets the certificate of one pair with the key of
// another. Callers that need both halves consistent should take them from one
// `tlsConfiguration()`; two separate PEM getters may straddle a replacement. The private key never
// reaches a log line.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

class ClientIdentity
{
public:
    static constexpr int kRsaKeyBits = 2048;
    static constexpr long kCertificateLifetimeSeconds = 630720000; // 20 × 365 days

    // Created on first call: loads the stored pair or generates and stores a new one. Ends the
    // process (qFatal) if even a freshly generated pair does not parse; throws std::bad_alloc when
    // OpenSSL cannot allocate the key or certificate.
    static ClientIdentity& instance();

    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    QByteArray certificatePem() const;
    QByteArray privateKeyPem() const;

    // Parsed on first use and cached until the pair is replaced. Null when the PEM does not parse.
    QSslCertificate tlsCertificate() const;
    // Whatever PEM form OpenSSL reads (PKCS#1, PKCS#8), re-encoded by OpenSSL and handed to Qt as
    // an RSA key. An encrypted key is unreadable (null), never a pass-phrase prompt.
    QSslKey tlsPrivateKey() const;

    // The default configuration with this pair as local certificate and private key; a new object
    // on every call.
    QSslConfiguration tlsConfiguration() const;

    // Adopts and stores a pair handed over by the console server, but only when both halves parse
    // and the key belongs to the certificate; otherwise logs a warning, keeps the current pair and
    // returns false. A pair that was adopted stays in use even if the store cannot be written
    // (logged).
    bool replaceCredentials(const QByteArray& certificatePem, const QByteArray& privateKeyPem);

private:
    friend class ClientIdentityTestAccess;

    // Loads from (or generates into) the default settings store. Only `instance()` and the tests
    // create identities.
    ClientIdentity();

    void generate();

    mutable QMutex m_Lock;
    // The following fields are guarded by m_Lock. The parsed objects are null until first asked
    // for after the PEM texts changed.
    QByteArray m_CertificatePem;
    QByteArray m_KeyPem;
    mutable QSslCertificate m_Certificate;
    mutable QSslKey m_Key;
};
