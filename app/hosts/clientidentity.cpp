#include "hosts/clientidentity.h"

#include "shell/appidentity.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr const char* kCertificateSetting = "certificate";
constexpr const char* kKeySetting = "key";
constexpr int kX509Version3 = 2; // the version field counts from 0

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Without a callback OpenSSL would ask for the pass phrase of an encrypted key on the terminal.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

BioPtr readBio(const QByteArray& bytes)
{
    if (bytes.size() > INT_MAX) {
        return {};
    }
    BioPtr bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

BioPtr writeBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<qsizetype>(size)) : QByteArray();
}

PkeyPtr readPrivateKey(const QByteArray& pem)
{
    const BioPtr in = readBio(pem);
    PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassphrase, nullptr)
                   : nullptr);
    // A failed read leaves errors on this thread's queue, where Qt's TLS code would later find
    // them and take them for its own.
    ERR_clear_error();
    return key;
}

X509Ptr readCertificate(const QByteArray& pem)
{
    const BioPtr in = readBio(pem);
    X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

QSslCertificate parseCertificate(const QByteArray& pem)
{
    return QSslCertificate(pem, QSsl::Pem);
}

// Qt's RSA reader does not take every form OpenSSL writes, so the key passes through OpenSSL's
// generic reader and writer first.
QSslKey parsePrivateKey(const QByteArray& pem)
{
    const PkeyPtr key = readPrivateKey(pem);
    if (!key) {
        return {};
    }
    const BioPtr out = writeBio();
    if (!PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        ERR_clear_error();
        return {};
    }
    return QSslKey(bioBytes(out.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
}

bool keyBelongsToCertificate(const QByteArray& certificatePem, const QByteArray& keyPem)
{
    const X509Ptr cert = readCertificate(certificatePem);
    const PkeyPtr key = readPrivateKey(keyPem);
    const bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return matches;
}

struct PemPair
{
    QByteArray certificate;
    QByteArray key;
};

// A self-signed certificate: version 3, serial 0, valid from now for the lifetime, subject and
// issuer CN = the application name. An empty certificate PEM when OpenSSL refuses a step.
PemPair generatePair()
{
    const PkeyPtr key(EVP_RSA_gen(ClientIdentity::kRsaKeyBits));
    const X509Ptr cert(X509_new());
    if (!key || !cert) {
        throw std::bad_alloc();
    }

    // One clock reading for both ends keeps the lifetime exact.
    time_t now = std::time(nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray applicationName(AppIdentity::kApplicationName); // UTF-8
    const bool built =
        X509_set_version(cert.get(), kX509Version3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) == 1 &&
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0,
                         ClientIdentity::kCertificateLifetimeSeconds, &now) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(applicationName.constData()), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;

    PemPair pair;
    const BioPtr keyOut = writeBio();
    if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        pair.key = bioBytes(keyOut.get());
    }
    const BioPtr certOut = writeBio();
    if (built && PEM_write_bio_X509(certOut.get(), cert.get())) {
        pair.certificate = bioBytes(certOut.get());
    }
    ERR_clear_error();
    return pair;
}

// The store holds the private key, so its file must be readable by this user only. Qt rewrites
// the file through a new one that takes over the old file's permissions, so the file is made
// private (or created empty and private) before the write as well, leaving no moment in which the
// key sits in a file others can read.
void restrictToOwner(const QSettings& settings)
{
#ifdef Q_OS_WIN
    if (settings.format() == QSettings::NativeFormat) {
        return; // the per-user registry, not a file
    }
#endif
    const QString path = settings.fileName();
    if (!QFileInfo::exists(path)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner);
        return;
    }
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)) {
        qWarning() << "Could not make the settings file private:" << path;
    }
}

// False (logged) when the store could not be written.
bool writePair(const QByteArray& certificatePem, const QByteArray& keyPem)
{
    QSettings settings;
    restrictToOwner(settings);
    settings.setValue(kCertificateSetting, certificatePem);
    settings.setValue(kKeySetting, keyPem);
    settings.sync();
    restrictToOwner(settings);
    if (settings.status() != QSettings::NoError) {
        qWarning() << "Could not write identity credentials to settings:" << settings.fileName();
        return false;
    }
    return true;
}

} // namespace

ClientIdentity& ClientIdentity::instance()
{
    static ClientIdentity identity;
    return identity;
}

ClientIdentity::ClientIdentity()
{
    {
        QSettings settings;
        m_KeyPem = settings.value(kKeySetting).toByteArray();
        m_CertificatePem = settings.value(kCertificateSetting).toByteArray();
        // A store written by someone else (or before this rule) may be readable by others; it
        // holds the private key.
        if (!m_KeyPem.isEmpty()) {
            restrictToOwner(settings);
        }
    }

    if (m_KeyPem.isEmpty() || m_CertificatePem.isEmpty()) {
        qInfo() << "No existing credentials found";
    } else if ((m_Certificate = parseCertificate(m_CertificatePem)).isNull()) {
        qWarning() << "Certificate is unreadable";
    } else if ((m_Key = parsePrivateKey(m_KeyPem)).isNull()) {
        qWarning() << "Private key is unreadable";
    } else if (!keyBelongsToCertificate(m_CertificatePem, m_KeyPem)) {
        // Every TLS handshake with this pair would fail.
        qWarning() << "The stored certificate and private key do not belong together";
        m_Certificate = QSslCertificate();
        m_Key = QSslKey();
    } else {
        return;
    }

    generate();
    if ((m_Certificate = parseCertificate(m_CertificatePem)).isNull()) {
        qFatal("Certificate is unreadable");
    }
    if ((m_Key = parsePrivateKey(m_KeyPem)).isNull()) {
        qFatal("Private key is unreadable");
    }
}

void ClientIdentity::generate()
{
    const PemPair pair = generatePair();
    if (parseCertificate(pair.certificate).isNull()) {
        qFatal("Newly generated certificate is unreadable");
    }
    if (parsePrivateKey(pair.key).isNull()) {
        qFatal("Newly generated private key is unreadable");
    }
    m_CertificatePem = pair.certificate;
    m_KeyPem = pair.key;

    if (writePair(m_CertificatePem, m_KeyPem)) {
        qInfo() << "Wrote new identity credentials to settings";
    }
}

QByteArray ClientIdentity::certificatePem() const
{
    QMutexLocker lock(&m_Lock);
    return m_CertificatePem;
}

QByteArray ClientIdentity::privateKeyPem() const
{
    QMutexLocker lock(&m_Lock);
    return m_KeyPem;
}

QSslCertificate ClientIdentity::tlsCertificate() const
{
    QMutexLocker lock(&m_Lock);
    if (m_Certificate.isNull()) {
        m_Certificate = parseCertificate(m_CertificatePem);
    }
    return m_Certificate;
}

QSslKey ClientIdentity::tlsPrivateKey() const
{
    QMutexLocker lock(&m_Lock);
    if (m_Key.isNull()) {
        m_Key = parsePrivateKey(m_KeyPem);
    }
    return m_Key;
}

QSslConfiguration ClientIdentity::tlsConfiguration() const
{
    QSslCertificate certificate;
    QSslKey key;
    {
        // Both halves under one lock, so a replacement cannot slip in between.
        QMutexLocker lock(&m_Lock);
        if (m_Certificate.isNull()) {
            m_Certificate = parseCertificate(m_CertificatePem);
        }
        if (m_Key.isNull()) {
            m_Key = parsePrivateKey(m_KeyPem);
        }
        certificate = m_Certificate;
        key = m_Key;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    return configuration;
}

bool ClientIdentity::replaceCredentials(const QByteArray& certificatePem,
                                        const QByteArray& privateKeyPem)
{
    const QSslCertificate certificate = parseCertificate(certificatePem);
    if (certificate.isNull()) {
        qWarning() << "Replacement certificate is unreadable; keeping the current credentials";
        return false;
    }
    const QSslKey key = parsePrivateKey(privateKeyPem);
    if (key.isNull()) {
        qWarning() << "Replacement private key is unreadable; keeping the current credentials";
        return false;
    }
    if (!keyBelongsToCertificate(certificatePem, privateKeyPem)) {
        qWarning() << "Replacement private key does not belong to the replacement certificate;"
                   << "keeping the current credentials";
        return false;
    }

    // The store is written under the lock too, so that concurrent replacements leave the store
    // and memory holding the same pair.
    QMutexLocker lock(&m_Lock);
    writePair(certificatePem, privateKeyPem);
    m_CertificatePem = certificatePem;
    m_KeyPem = privateKeyPem;
    m_Certificate = certificate;
    m_Key = key;
    return true;
}
