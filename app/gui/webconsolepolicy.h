// What the web views may show and whom the page bridge answers: the console origin (https only),
// https pages in the external browser, and certificates that really are the console server's.
//
// Main thread only; a context property of the pages ("webConsolePolicy"), owned by start-up.
#pragma once

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

class QWebEngineCertificateError;

class WebConsolePolicy : public QObject
{
    Q_OBJECT

public:
    // `consoleOrigin` is an https origin; `extraAuthorities` are trusted for its host only.
    WebConsolePolicy(const QUrl& consoleOrigin, const QList<QSslCertificate>& extraAuthorities,
                     QObject* parent = nullptr);

    // True for a page of the console origin: the same scheme (https), host and port.
    Q_INVOKABLE bool isConsoleUrl(const QUrl& url) const;

    // The external browser opens https addresses only.
    Q_INVOKABLE bool isExternalUrlAllowed(const QString& url) const;

    // A certificate error is accepted only when the page is on the console host and the chain
    // verifies, with the host name, against the extra authorities (a console server whose
    // certificate comes from the operator's own authority). Every other error is refused.
    Q_INVOKABLE bool acceptsCertificateError(const QWebEngineCertificateError& error) const;

    // The same decision on plain data, for the checks above and the tests.
    bool chainVerifies(const QString& host, const QList<QSslCertificate>& chain) const;

private:
    QUrl m_ConsoleOrigin;
    QList<QSslCertificate> m_ExtraAuthorities;
};
