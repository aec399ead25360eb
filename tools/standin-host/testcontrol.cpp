/*
 * Serves the test control endpoint. A request from a loopback peer is logged to stderr and first
 * offered to the attached stream APIs by path. Otherwise it is matched on path and method against
 * the shared config, state, request log and RTSP log. Handlers read or change those shared objects
 * in place and answer through json() and error(). The stream APIs are attached by the setters
 * after construction, and any left null are skipped, so their paths fall through to the 404
 * answer. POST /reset returns every shared object and attached API to its start-up state.
 */
#include "testcontrol.h"

#include "audioapi.h"
#include "certificate.h"
#include "controlstreamapi.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "inputapi.h"
#include "jsonresponse.h"
#include "micapi.h"
#include "requestlog.h"
#include "rtsplog.h"
#include "videoapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cstdio>

namespace {

// Served as text/plain by GET /. Nothing ties this text to the routes in handle(), so a route
// added there appears here only if a line is added too.
constexpr char kUsage[] =
    "standin-host control endpoint\n"
    "GET    /requests[?path=/agentlaunch]  requests received, oldest first\n"
    "DELETE /requests                      forget them\n"
    "GET    /config                        the effective config\n"
    "POST   /config                        merge a JSON patch into the config\n"
    "GET    /state                         running game, last launch, trust, ports\n"
    "POST   /state                         {\"runningGame\": N}\n"
    "POST   /trust                         PEM body: the trusted client certificate (empty: none)\n"
    "POST   /reset                         start-up config and state, empty request logs\n"
    "POST   /session                       {\"rikey\": \"<32 hex>\", \"rikeyid\": N}: RTSP key\n"
    "GET    /rtsp                          RTSP requests received and the client's description\n"
    "DELETE /rtsp                          forget them\n"
    "GET    /control                       control stream: connections, messages, summary\n"
    "DELETE /control                       forget them\n"
    "POST   /control/send                  {\"type\": \"termination\", ...}: a host message\n"
    "GET    /video[?frames=N]              video stream: state, parameters, frames sent\n"
    "POST   /video                         {\"stop\": true} or {\"forceKeyFrame\": true}\n"
    "DELETE /video                         forget frames, requests, errors and counters\n"
    "GET    /audio                         audio stream: state, parameters, counters\n"
    "POST   /audio                         {\"stop\": true}\n"
    "DELETE /audio                         forget errors and counters\n"
    "GET    /input                         input packets received, decoded, and a summary\n"
    "DELETE /input                         forget them\n"
    "GET    /mic                           microphone datagrams: counters, runs, arrivals\n"
    "GET    /mic/pcm[?seconds=S]           the current run's decoded PCM (base64 s16le)\n"
    "POST   /mic/reset                     forget runs, counters and PCM (also DELETE /mic)\n";

// Parses body as a JSON object and leaves object unchanged on failure. On failure, message gets
// the parser's error text, or the object requirement when the JSON is valid but not an object (for
// example [1,2]); callers send it back as the 400 body.
bool parseObject(const QByteArray& body, QJsonObject& object, QString& message)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        message = parseError.error != QJsonParseError::NoError
                      ? QStringLiteral("not JSON: ") + parseError.errorString()
                      : QStringLiteral("a JSON object is expected");
        return false;
    }
    object = doc.object();
    return true;
}

} // namespace

// Keeps references only, so the config, state and logs must outlive this object.
TestControl::TestControl(HostConfig& config, HostState& state, RequestLog& log, RtspLog& rtspLog,
                         std::function<QJsonObject()> describe,
                         std::function<void(const QJsonObject&)> configPatched)
    : m_config(config), m_state(state), m_log(log), m_rtspLog(rtspLog),
      m_describe(std::move(describe)), m_configPatched(std::move(configPatched))
{}

HttpResponse TestControl::handle(const HttpRequest& request)
{
    // Checked before anything else, so a request from a non-loopback peer is neither logged nor
    // routed.
    if (!request.peerAddress.isLoopback())
        return error(403, QStringLiteral("loopback only"));

    std::fprintf(stderr, "[standin-host] control %s %s\n", request.method.constData(),
                 request.path.constData());
    const QByteArray& method = request.method;
    const QByteArray& path = request.path;
    QString message;
    QJsonObject body;

    // Each stream API is tried only when attached. Its owns() decides by path alone, so every
    // method on an owned path goes to that API, including methods it refuses.
    if (m_controlStream && ControlStreamApi::owns(path))
        return m_controlStream->handle(request);
    if (m_video && VideoApi::owns(path))
        return m_video->handle(request);
    if (m_audio && AudioApi::owns(path))
        return m_audio->handle(request);
    if (m_input && InputApi::owns(path))
        return m_input->handle(request);
    if (m_mic && MicApi::owns(path))
        return m_mic->handle(request);
    if (path == "/requests" && method == "GET") {
        // The filter is fully decoded, so ?path=%2Fagentlaunch filters as /agentlaunch. An absent
        // parameter gives an empty string, which is passed to toJson as is.
        const QUrlQuery query(QString::fromUtf8(request.query));
        return json(m_log.toJson(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded)));
    }
    if (path == "/requests" && method == "DELETE") {
        m_log.clear();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (path == "/config" && method == "GET")
        return json(m_config.json());
    if (path == "/config" && method == "POST") {
        // A parse or merge failure answers 400 with its message and skips the callback. On success
        // configPatched receives the patch as sent, not the merged config, and the reply is the
        // config after merging.
        if (!parseObject(request.body, body, message) || !m_config.merge(body, message))
            return error(400, message);
        m_configPatched(body);
        return json(m_config.json());
    }
    if (path == "/state" && method == "GET") {
        QJsonObject state = m_state.toJson();
        // Keys from describe() overwrite same-named keys of the state object.
        const QJsonObject extra = m_describe();
        for (auto it = extra.begin(); it != extra.end(); ++it)
            state[it.key()] = it.value();
        return json(state);
    }
    if (path == "/state" && method == "POST") {
        if (!parseObject(request.body, body, message))
            return error(400, message);
        // Every key is checked before anything is written, so a body with an unknown key changes
        // nothing. An empty object is accepted and only returns the state.
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it.key() != QLatin1String("runningGame"))
                return error(400, QStringLiteral("unknown state key \"%1\"").arg(it.key()));
        }
        const QJsonValue running = body.value(QStringLiteral("runningGame"));
        if (!running.isUndefined()) {
            // A non-number gives -1 and fails the range test. 3.5 fails the integer test because
            // qint64(3.5) is 3. 0 and whole numbers up to 2^31-1 pass.
            const double d = running.toDouble(-1);
            if (d < 0 || d > 2147483647.0 || d != double(qint64(d)))
                return error(400, QStringLiteral("runningGame must be an application id or 0"));
            m_state.runningGame = int(d);
        }
        return json(m_state.toJson());
    }
    if (path == "/trust" && method == "POST") {
        // A body of only whitespace clears the trust. Otherwise a body that does not load as a PEM
        // certificate answers 400 and keeps the certificate already trusted.
        if (request.body.trimmed().isEmpty()) {
            m_state.trustedClientCertificate = QSslCertificate();
        } else {
            const QSslCertificate certificate(request.body, QSsl::Pem);
            if (certificate.isNull())
                return error(400, QStringLiteral("the body is not a PEM certificate"));
            m_state.trustedClientCertificate = certificate;
        }
        return json(m_state.toJson());
    }
    if (path == "/rtsp" && method == "GET")
        return json(m_rtspLog.toJson());
    if (path == "/rtsp" && method == "DELETE") {
        m_rtspLog.clear();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (path == "/session" && method == "POST") {
        if (!parseObject(request.body, body, message))
            return error(400, message);
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it.key() != QLatin1String("rikey") && it.key() != QLatin1String("rikeyid"))
                return error(400, QStringLiteral("unknown session key \"%1\"").arg(it.key()));
        }
        // A missing or non-string rikey becomes an empty string and fails the 32-digit pattern, so
        // rikey is effectively required.
        const QString key = body.value(QStringLiteral("rikey")).toString();
        if (!QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{32}$")).match(key).hasMatch())
            return error(400, QStringLiteral("rikey must be 32 hex digits"));
        // A missing or non-number rikeyid defaults to 0.5, which fails the integer test, so it is
        // required too. Neither value is stored until both pass, and the key is stored as the 16
        // bytes its hex decodes to.
        const double id = body.value(QStringLiteral("rikeyid")).toDouble(0.5);
        if (id != double(qint64(id)) || id < -2147483648.0 || id > 2147483647.0)
            return error(400, QStringLiteral("rikeyid must be a 32-bit integer"));
        m_state.rtspKey = QByteArray::fromHex(key.toLatin1());
        m_state.rtspKeyId = qint64(id);
        return json(m_state.toJson());
    }
    if (path == "/reset" && method == "POST") {
        // Config, state and logs are reset before the attached APIs. The control stream is
        // cleared, while the others are reset.
        m_config.reset();
        m_state.reset();
        m_log.clear();
        m_rtspLog.clear();
        if (m_controlStream)
            m_controlStream->clear();
        if (m_video)
            m_video->reset();
        if (m_audio)
            m_audio->reset();
        if (m_input)
            m_input->reset();
        if (m_mic)
            m_mic->reset();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (path == "/" && method == "GET") {
        HttpResponse response;
        response.contentType = "text/plain";
        response.body = kUsage;
        return response;
    }
    // These paths are handled above for some method, so any other method on them answers 405.
    // Unknown paths, and the paths of unattached stream APIs, answer 404.
    const QStringList known = {QStringLiteral("/requests"), QStringLiteral("/config"),
                               QStringLiteral("/state"),    QStringLiteral("/trust"),
                               QStringLiteral("/reset"),    QStringLiteral("/"),
                               QStringLiteral("/rtsp"),     QStringLiteral("/session")};
    if (known.contains(QString::fromUtf8(path)))
        return error(405, QStringLiteral("method not allowed here"));
    return error(404, QStringLiteral("no such endpoint; GET / lists them"));
}
