/*
 * Obtains the host's TLS identity: an existing PEM certificate and key are read from disk, or,
 * when neither file exists, an RSA key and a self-signed certificate are generated with OpenSSL
 * and written to the state directory. Both paths end in finish. finish re-parses the PEM with
 * OpenSSL and checks that the key matches the certificate. Only then does it fill HostIdentity
 * with the raw PEM and Qt's certificate and key objects. OpenSSL objects live in unique_ptr
 * aliases bound to their free functions, so every early return releases them. Failures return
 * false with a message in the error out-parameter.
 */
#include "certificate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace {

constexpr int kRsaKeyBits = 2048;
constexpr long kCertificateValiditySeconds = 20L * 365 * 24 * 3600;
constexpr long kCertificateBackdateSeconds = 24L * 3600; // tolerate a client clock behind ours
constexpr int kSerialBits = 63;
constexpr char kCommonName[] = "Halvex Stand-in Host";

// Turns an OpenSSL free function into a stateless deleter, so each pointer alias below frees its
// object on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Takes the oldest queued OpenSSL error, if any, then empties the queue so a later failure does
// not report this one; with nothing queued the text after the colon is empty.
QString opensslError(const char* what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
}

// The returned pointer refers to the BIO's own buffer, so the bytes are copied here, before the
// BIO is freed.
QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

// Builds the certificate in steps: a random 63-bit serial, version value 2 (X.509 v3), validity
// from one day back to twenty 365-day years ahead, and the public key. Then a CN is added to the
// subject and copied as issuer. Finally it is signed with SHA-256 by the same key, which makes it
// self-signed.
bool createIdentity(QByteArray& certPem, QByteArray& keyPem, QString& error)
{
    EvpKeyPtr key(EVP_RSA_gen(kRsaKeyBits));
    if (!key) {
        error = opensslError("RSA key generation failed");
        return false;
    }

    X509Ptr cert(X509_new());
    BnPtr serial(BN_new());
    if (!cert || !serial ||
        !BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
        !X509_set_version(cert.get(), 2) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kCertificateBackdateSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateValiditySeconds) ||
        !X509_set_pubkey(cert.get(), key.get())) {
        error = opensslError("certificate set-up failed");
        return false;
    }
    // The issuer is copied only after the CN is added, so subject and issuer are identical.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                    0) ||
        !X509_set_issuer_name(cert.get(), name) ||
        !X509_sign(cert.get(), key.get(), EVP_sha256())) {
        error = opensslError("certificate signing failed");
        return false;
    }

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || !PEM_write_bio_X509(certBio.get(), cert.get()) ||
        !PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        error = opensslError("PEM output failed");
        return false;
    }
    certPem = bioContents(certBio.get());
    keyPem = bioContents(keyBio.get());
    return true;
}

// Parses both PEM texts with OpenSSL and checks that the key is the certificate's.
bool checkPair(const QByteArray& certPem, const QByteArray& keyPem, QString& error)
{
    BioPtr certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        error = opensslError("not a PEM certificate");
        return false;
    }
    EvpKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = opensslError("not a PEM private key");
        return false;
    }
    // X509_check_private_key returns 1 only on a match; anything else is reported as a mismatch.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        error = opensslError("the key does not belong to the certificate");
        return false;
    }
    return true;
}

bool readFile(const QString& path, QByteArray& data, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    data = file.readAll();
    return true;
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
               QString& error)
{
    // QSaveFile replaces the target only on commit, so a failed write leaves an existing file
    // untouched; permissions are set before any data is written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(permissions) ||
        file.write(data) != data.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// origin is put in front of every error so the message names the directory or file concerned. Qt
// parses the key as RSA only, so a matching non-RSA pair passes checkPair but is refused here.
bool finish(const QByteArray& certPem, const QByteArray& keyPem, const QString& origin,
            HostIdentity& identity, QString& error)
{
    if (!checkPair(certPem, keyPem, error)) {
        error = origin + QStringLiteral(": ") + error;
        return false;
    }
    identity.certificatePem = certPem;
    identity.keyPem = keyPem;
    identity.certificate = QSslCertificate(certPem, QSsl::Pem);
    identity.key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (identity.certificate.isNull() || identity.key.isNull()) {
        error = origin + QStringLiteral(": Qt cannot use this certificate or key (RSA expected)");
        return false;
    }
    return true;
}

} // namespace

bool loadOrCreateIdentity(const QString& stateDir, HostIdentity& identity, QString& error)
{
    const QDir dir(stateDir);
    const QString certPath = dir.filePath(QLatin1String(kHostCertFileName));
    const QString keyPath = dir.filePath(QLatin1String(kHostKeyFileName));
    const bool haveCert = QFile::exists(certPath);
    const bool haveKey = QFile::exists(keyPath);

    // Exactly one existing file is refused rather than regenerated, so a lone certificate or key
    // is never overwritten.
    if (haveCert != haveKey) {
        error =
            QStringLiteral("%1 holds only one of %2 and %3; remove it or add the other")
                .arg(stateDir, QLatin1String(kHostCertFileName), QLatin1String(kHostKeyFileName));
        return false;
    }
    if (haveCert)
        return loadIdentity(certPath, keyPath, identity, error);

    if (!QDir().mkpath(stateDir)) {
        error = QStringLiteral("cannot create the state directory %1").arg(stateDir);
        return false;
    }
    QByteArray certPem, keyPem;
    // The key is written first and readable by the owner only; the certificate is also readable by
    // group and others.
    if (!createIdentity(certPem, keyPem, error) ||
        !writeFile(keyPath, keyPem, QFileDevice::ReadOwner | QFileDevice::WriteOwner, error) ||
        !writeFile(certPath, certPem,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                       QFileDevice::ReadOther,
                   error))
        return false;
    // Freshly made PEM still goes through finish, so it is parsed by OpenSSL and Qt exactly as a
    // loaded pair would be.
    return finish(certPem, keyPem, stateDir, identity, error);
}

bool loadIdentity(const QString& certFile, const QString& keyFile, HostIdentity& identity,
                  QString& error)
{
    QByteArray certPem, keyPem;
    if (!readFile(certFile, certPem, error) || !readFile(keyFile, keyPem, error))
        return false;
    return finish(certPem, keyPem, certFile, identity, error);
}

QString sha256Fingerprint(const QSslCertificate& certificate)
{
    // digest gives 32 raw bytes; toHex turns them into 64 lower-case hexadecimal characters.
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}
