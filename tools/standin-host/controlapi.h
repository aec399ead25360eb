// The host's control API (from the host's side): "agentserverinfo", "agentlaunch",
// "agentresume", "agentcancel" and "agentappasset" over HTTP and HTTPS, answered with XML
// documents whose root carries status_code and status_message. Also gives each TLS connection
// its policy towards the client certificate.
// Main thread only; the HTTP servers call it.
#pragma once

#include "certificate.h"
#include "httpserver.h"
#include "tlsserver.h"

#include <QUrlQuery>

class HostConfig;
class HostState;
class RequestLog;
struct RequestRecord;

class ControlApi
{
public:
    ControlApi(HostConfig& config, HostState& state, RequestLog& log, const HostIdentity& identity);

    // The ports actually bound, announced in serverinfo ("HttpsPort", "ExternalPort") and in
    // the launch's "sessionUrl0".
    void setPorts(quint16 httpPort, quint16 httpsPort, quint16 rtspPort);

    // Answers one request and records it in the request log.
    HttpResponse handle(const HttpRequest& request);

    // The policy for a new HTTPS connection: the client's certificate is always asked for; with
    // "untrustedClient": "failHandshake" the handshake fails for any but the trusted one.
    TlsPolicy tlsPolicy() const;

    // The host's "uniqueid": derived from its certificate, so stable with the state directory.
    QString uniqueId() const { return m_uniqueId; }

private:
    HttpResponse answer(const HttpRequest& request, const QString& command, const QUrlQuery& query,
                        bool trusted, RequestRecord& record);
    HttpResponse serverInfo(const HttpRequest& request, bool paired, RequestRecord& record);
    HttpResponse launch(const HttpRequest& request, const QString& verb, const QUrlQuery& query,
                        RequestRecord& record);
    HttpResponse cancel(RequestRecord& record);
    HttpResponse appAsset(const QUrlQuery& query, RequestRecord& record);

    HostConfig& m_config;
    HostState& m_state;
    RequestLog& m_log;
    const HostIdentity& m_identity;
    QString m_uniqueId;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
    quint16 m_rtspPort = 0;
};
