/*
 * Decides which URLs the web views may load or hand to the external browser, and which certificate
 * errors may be overridden. A certificate error passes only when it is of the unknown-authority
 * kind, is on the console origin, and the presented chain verifies against the extra authorities
 * alone, through OpenSSL with server purpose and host or IP matching. The OpenSSL objects sit in
 * unique_ptrs with matching free functions, so every early return releases them.
 */
#include "gui/webconsolepolicy.h"

#include <QHostAddress>
#include <QWebEngineCertificateError>
#include <QtDebug>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

constexpr int kHttpsPort = 443;

struct X509Deleter
{
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreDeleter
{
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextDeleter
{
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackDeleter
{
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Parses the DER form of a Qt certificate; d2i_X509 advances the pointer it is given, hence the
// local copy. Null when the bytes do not parse.
std::unique_ptr<X509, X509Deleter> toX509(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    const unsigned char* data = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &data, der.size()));
}

} // namespace

WebConsolePolicy::WebConsolePolicy(const QUrl& consoleOrigin,
                                   const QList<QSslCertificate>& extraAuthorities, QObject* parent)
    : QObject(parent), m_ConsoleOrigin(consoleOrigin), m_ExtraAuthorities(extraAuthorities)
{}

bool WebConsolePolicy::isConsoleUrl(const QUrl& url) const
{
    return url.isValid() && url.scheme() == QLatin1String("https") &&
           m_ConsoleOrigin.scheme() == QLatin1String("https") &&
           url.host().compare(m_ConsoleOrigin.host(), Qt::CaseInsensitive) == 0 &&
           url.port(kHttpsPort) == m_ConsoleOrigin.port(kHttpsPort);
}

bool WebConsolePolicy::isExternalUrlAllowed(const QString& text) const
{
    // Trimmed and parsed strictly; an http address or one without a host, such as "https:", is
    // refused.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

bool WebConsolePolicy::acceptsCertificateError(const QWebEngineCertificateError& error) const
{
    const QUrl url = error.url();
    const bool accepted = error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
                          isConsoleUrl(url) && chainVerifies(url.host(), error.certificateChain());
    if (!accepted) {
        qWarning().noquote() << "[WebView] Certificate refused for" << url.host() << "-"
                             << error.description();
    }
    return accepted;
}

bool WebConsolePolicy::chainVerifies(const QString& host, const QList<QSslCertificate>& chain) const
{
    // Refuses up front when there is nothing to verify or nothing to trust, and when the host is
    // not the console's, whatever chain is shown.
    if (chain.isEmpty() || m_ExtraAuthorities.isEmpty() ||
        host.compare(m_ConsoleOrigin.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
    if (!store || !intermediates || !context) {
        return false;
    }
    // Only the extra authorities are trusted here, not the system roots; any that fail to convert
    // are skipped.
    for (const QSslCertificate& authority : m_ExtraAuthorities) {
        std::unique_ptr<X509, X509Deleter> x = toX509(authority);
        if (x) {
            X509_STORE_add_cert(store.get(), x.get());
        }
    }
    std::unique_ptr<X509, X509Deleter> leaf = toX509(chain.first());
    if (!leaf) {
        return false;
    }
    for (int i = 1; i < chain.size(); i++) {
        std::unique_ptr<X509, X509Deleter> x = toX509(chain[i]);
        // Once pushed, the stack owns the certificate and frees it through sk_X509_pop_free, so
        // the unique_ptr lets go of it.
        if (x && sk_X509_push(intermediates.get(), x.get()) > 0) {
            x.release();
        }
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    // A literal address is checked against the certificate's IP entries, anything else as a DNS
    // name.
    if (QHostAddress(host).isNull()) {
        X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size()));
    } else if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1) {
        return false;
    }
    return X509_verify_cert(context.get()) == 1;
}
