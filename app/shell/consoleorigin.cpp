/*
 * Reads two optional settings: one overrides the web console's origin, the other adds certificate
 * authorities for it. An empty origin setting falls back to the built-in origin. One that fails
 * the https-only checks is logged and also falls back. The CA file, when set, is read as PEM and
 * its certificates are added to a TLS configuration.
 */
#include "shell/appidentity.h"

#include <QSettings>
#include <QSslConfiguration>
#include <QUrl>
#include <QtDebug>

namespace AppIdentity {

namespace {

constexpr char kOriginKey[] = "consoleorigin";
constexpr char kCaFileKey[] = "consolecafile";

} // namespace

QString consoleOrigin()
{
    const QString configured = QSettings().value(kOriginKey).toString();
    if (configured.isEmpty()) {
        return QString::fromLatin1(kConsoleOrigin);
    }
    // Only an https origin: the directory request carries the client certificate, and the web
    // console signs the user in.
    const QUrl url(configured, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment() || !url.userInfo().isEmpty()) {
        qWarning() << "Ignoring invalid console origin setting:" << configured;
        return QString::fromLatin1(kConsoleOrigin);
    }
    // Path and trailing slash are dropped, so a configured origin ending in / comes back as
    // scheme, host and port only.
    return url.toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
}

QList<QSslCertificate> consoleCaCertificates()
{
    const QString file = QSettings().value(kCaFileKey).toString();
    if (file.isEmpty()) {
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
    if (certificates.isEmpty()) {
        qWarning() << "No certificate authority could be read from" << file;
    }
    return certificates;
}

void addConsoleCaCertificates(QSslConfiguration* tls)
{
    const QList<QSslCertificate> extraCas = consoleCaCertificates();
    if (!extraCas.isEmpty()) {
        tls->addCaCertificates(extraCas);
    }
}

} // namespace AppIdentity
