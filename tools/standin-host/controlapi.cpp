/*
 * Serves the host's control commands. handle records every request, answers unknown paths with 404
 * and non-GET methods with 405, and passes the rest to answer. answer first takes any injected
 * behaviour for the command and scheme, which can replace the reply or only adjust it. Otherwise
 * it enforces client trust and identification, then dispatches to serverInfo, launch, cancel or
 * appAsset, which read HostConfig and change the shared HostState. Each XML reply goes through
 * xmlAnswer, which also stores its status in the RequestRecord that handle logs.
 */
#include "controlapi.h"

#include "boxart.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "requestlog.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

// Status texts, in the style hosts of this protocol answer.
constexpr char kNotAuthorized[] = "This client certificate is not paired with the host.";
constexpr char kNotFound[] = "Not Found";
constexpr char kMissingIdentification[] = "Missing uniqueid or uuid query parameter";
constexpr char kMissingLaunchParameter[] = "Missing a required launch parameter: ";
constexpr char kInvalidLaunchParameter[] = "Invalid launch parameter: ";
constexpr char kDuplicateParameter[] = "Duplicate query parameter: ";
constexpr char kUnknownApp[] = "Cannot find requested application";
constexpr char kAlreadyRunning[] = "An app is already running on this host";
constexpr char kNothingToResume[] = "No running app to resume";
constexpr char kMissingAppId[] = "Missing appid query parameter";
constexpr char kInjectedFailure[] = "Injected failure";

constexpr char kGarbage[] = "\x00\x01\xff\xfe this is not XML <<<&&& }{";
// Filler length for the "huge" malformed reply when the fault gives no hugeBytes: 32 MiB.
constexpr qint64 kDefaultHugeBytes = 32LL * 1024 * 1024;

// Element order of the serverinfo answer; configured elements not named here follow, by name.
const char* const kServerInfoOrder[] = {
    "hostname",
    "appversion",
    "GfeVersion",
    "uniqueid",
    "HttpsPort",
    "ExternalPort",
    "MaxLumaPixelsHEVC",
    "mac",
    "LocalIP",
    "ServerCodecModeSupport",
    "SupportedDisplayMode",
    "PairStatus",
    "currentgame",
    "state",
    "gputype",
    "ExternalIP",
};

// Works on UTF-8 bytes; bytes of multi-byte sequences are never these ASCII characters, so they
// pass through unchanged. Both quote kinds are escaped because the result also goes into the
// status_message attribute.
QByteArray xmlEscape(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Neither argument is escaped here: escapedText must already be escaped, and name goes in
// verbatim.
QByteArray element(const QByteArray& name, const QByteArray& escapedText)
{
    return '<' + name + '>' + escapedText + "</" + name + ">\n";
}

// The host writes status codes as unsigned 32-bit decimals (-1 becomes 4294967295).
QByteArray statusText(qint64 status)
{
    // Further examples: -2 becomes 4294967294, and 4294967296 keeps only its low 32 bits and
    // becomes 0.
    return QByteArray::number(quint32(quint64(status) & 0xFFFFFFFFu));
}

QByteArray rootDocument(qint64 status, const QString& message, const QByteArray& inner)
{
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"" +
                     statusText(status) + '"';
    // A null message leaves status_message out entirely; an empty but non-null message writes an
    // empty attribute.
    if (!message.isNull())
        doc += " status_message=\"" + xmlEscape(message) + '"';
    doc += ">\n" + inner + "</root>\n";
    return doc;
}

// httpStatus defaults to 200, so errors such as 400 or 401 travel in the XML status while HTTP
// reports 200; record.statusCode is set here so the log shows the XML status.
HttpResponse xmlAnswer(RequestRecord& record, qint64 status, const QString& message,
                       const QByteArray& inner = QByteArray(), int httpStatus = 200)
{
    record.statusCode = status;
    HttpResponse response;
    response.status = httpStatus;
    response.body = rootDocument(status, message, inner);
    return response;
}

QString jsonText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    return QString::number(qint64(v.toDouble()));
}

// The local address in URL form (IPv6 in brackets, IPv4-mapped addresses as IPv4).
QString hostText(const QHostAddress& address, bool forUrl)
{
    // IPv4-mapped IPv6 addresses convert here and are printed as plain IPv4; for true IPv6 the
    // scope id is removed before printing.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    QHostAddress plain = address;
    plain.setScopeId(QString());
    return forUrl ? QLatin1Char('[') + plain.toString() + QLatin1Char(']') : plain.toString();
}

bool matches(const QString& text, const char* pattern)
{
    // anchoredPattern makes the whole text match, never a substring; the expression is built anew
    // on every call.
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)))
        .match(text)
        .hasMatch();
}

bool isInt32(const QString& text)
{
    bool ok = false;
    text.toInt(&ok);
    // toInt enforces the int range, so "2147483648" fails; the pattern allows only an optional
    // minus and digits, so "+5" fails too.
    return ok && matches(text, "-?[0-9]+");
}

} // namespace

ControlApi::ControlApi(HostConfig& config, HostState& state, RequestLog& log,
                       const HostIdentity& identity)
    : m_config(config), m_state(state), m_log(log), m_identity(identity)
{
    // The first 16 bytes of the certificate's SHA-256, as 32 upper-case hex digits, are split
    // 8-4-4-4-12 into a UUID-shaped text, so one certificate always gives the same id.
    const QByteArray d =
        QCryptographicHash::hash(identity.certificate.toDer(), QCryptographicHash::Sha256)
            .left(16)
            .toHex()
            .toUpper();
    m_uniqueId = QString::fromLatin1(d.mid(0, 8) + '-' + d.mid(8, 4) + '-' + d.mid(12, 4) + '-' +
                                     d.mid(16, 4) + '-' + d.mid(20, 12));
}

void ControlApi::setPorts(quint16 httpPort, quint16 httpsPort, quint16 rtspPort)
{
    m_rtspPort = rtspPort;
    m_httpPort = httpPort;
    m_httpsPort = httpsPort;
}

// The trusted certificate's DER is copied at call time, so a later trust change only affects
// policies asked for afterwards; without one, trustedClientDer stays empty.
TlsPolicy ControlApi::tlsPolicy() const
{
    TlsPolicy policy;
    policy.refuseUntrustedInHandshake = m_config.untrustedClientFailsHandshake();
    policy.tls12Only = m_config.tls12Only();
    if (!m_state.trustedClientCertificate.isNull())
        policy.trustedClientDer = m_state.trustedClientCertificate.toDer();
    return policy;
}

HttpResponse ControlApi::handle(const HttpRequest& request)
{
    RequestRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.scheme = QString::fromLatin1(request.scheme);
    record.method = QString::fromLatin1(request.method);
    record.path = QString::fromUtf8(request.path);
    record.query = QString::fromUtf8(request.query);
    record.peer =
        hostText(request.peerAddress, true) + QLatin1Char(':') + QString::number(request.peerPort);
    if (!request.clientCertificate.isNull())
        record.clientCertSha256 = sha256Fingerprint(request.clientCertificate);
    // Plain HTTP is never trusted, whatever certificate the request carries.
    const bool trusted = request.scheme == "https" && m_state.isTrusted(request.clientCertificate);
    record.clientTrusted = trusted;

    const QUrlQuery query(record.query);
    if (query.hasQueryItem(QStringLiteral("uniqueid")))
        record.uniqueid = query.queryItemValue(QStringLiteral("uniqueid"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("uuid")))
        record.uuid = query.queryItemValue(QStringLiteral("uuid"), QUrl::FullyDecoded);

    // The command is the path without its leading slash and must equal an entry of kHostCommands
    // exactly.
    const QString command = record.path.mid(1);
    HttpResponse response;
    // The path is checked before the method, so an unknown path gets 404 even when the method is
    // not GET.
    if (!record.path.startsWith(QLatin1Char('/')) || !kHostCommands.contains(command)) {
        response = xmlAnswer(record, 404, QLatin1String(kNotFound), {}, 404);
    } else if (request.method != "GET") {
        response = xmlAnswer(record, 405, QStringLiteral("Method Not Allowed"), {}, 405);
    } else {
        response = answer(request, command, query, trusted, record);
    }
    // Taken after answer has applied any fault overrides, so the log shows the HTTP status
    // actually sent.
    record.httpStatus = response.status;
    m_log.append(record);
    return response;
}

HttpResponse ControlApi::answer(const HttpRequest& request, const QString& command,
                                const QUrlQuery& query, bool trusted, RequestRecord& record)
{
    // The fault is taken before any trust or identification check, so it also applies to
    // untrusted, plain-HTTP or unidentified requests.
    const QJsonObject fault = m_config.takeBehaviour(command, request.scheme);
    // Only status, malformed or body replace the answer; delayMs, contentType, httpStatus or
    // dropConnection alone leave normal handling in place and are applied after it.
    const bool replaced = fault.contains(QStringLiteral("status")) ||
                          fault.contains(QStringLiteral("malformed")) ||
                          fault.contains(QStringLiteral("body"));
    if (!fault.isEmpty())
        record.fault = fault;

    HttpResponse response;
    if (replaced) {
        // An injected answer replaces the command: nothing is launched or cancelled.
        const qint64 status = fault.value(QStringLiteral("status")).toDouble(200);
        response = xmlAnswer(
            record, status,
            status == 200
                ? QString()
                : fault.value(QStringLiteral("message")).toString(QLatin1String(kInjectedFailure)));
        const QString malformed = fault.value(QStringLiteral("malformed")).toString();
        if (malformed == QLatin1String("no-root")) {
            // statusCode 0 in the log marks bodies that carry no root status_code.
            record.statusCode = 0;
            response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                            "<response status_code=\"200\"><hostname>standin-host</hostname>"
                            "</response>\n";
        } else if (malformed == QLatin1String("garbage")) {
            record.statusCode = 0;
            // sizeof minus one keeps every byte, including embedded zero bytes, and drops only the
            // terminator; building from the pointer alone would stop at the first zero.
            response.body = QByteArray(kGarbage, sizeof kGarbage - 1);
        } else if (malformed == QLatin1String("huge")) {
            // A well-formed document that is simply too big: one enormous element.
            response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                            "<root status_code=\"200\">\n<hostname>";
            // Only the head and tail are stored; padding holds the hugeBytes count, 32 MiB by
            // default, and the logged status stays 200 from xmlAnswer.
            response.padding =
                qint64(fault.value(QStringLiteral("hugeBytes")).toDouble(kDefaultHugeBytes));
            response.tail = "</hostname>\n</root>\n";
        }
        // A literal body is applied last, so it wins over any malformed choice and over the XML
        // answer.
        if (fault.contains(QStringLiteral("body"))) {
            record.statusCode = 0;
            response.body = fault.value(QStringLiteral("body")).toString().toUtf8();
        }
    } else if (request.scheme == "https" && !trusted) {
        response = xmlAnswer(record, 401, QLatin1String(kNotAuthorized));
    } else if (request.scheme == "http" && command != QLatin1String("agentserverinfo")) {
        // Plain HTTP cannot prove the client: only serverinfo (and pairing) is served there.
        response = xmlAnswer(record, 404, QLatin1String(kNotFound), {}, 404);
    } else if (record.uniqueid.isNull() || record.uuid.isNull()) {
        // Both uniqueid and uuid are required for every command, serverinfo included.
        response = xmlAnswer(record, 400, QLatin1String(kMissingIdentification));
    } else if (command == QLatin1String("agentserverinfo")) {
        response = serverInfo(request, trusted, record);
    } else if (command == QLatin1String("agentlaunch") || command == QLatin1String("agentresume")) {
        response = launch(request, command, query, record);
    } else if (command == QLatin1String("agentcancel")) {
        response = cancel(record);
    } else {
        response = appAsset(query, record);
    }

    if (fault.contains(QStringLiteral("contentType")))
        response.contentType = fault.value(QStringLiteral("contentType")).toString().toUtf8();
    if (fault.contains(QStringLiteral("httpStatus")))
        response.status = fault.value(QStringLiteral("httpStatus")).toInt();
    // delayMs is always set, 0 when the fault lacks it; true and "mid-reply" mean the same, and
    // any other dropConnection value leaves drop unchanged.
    response.delayMs = fault.value(QStringLiteral("delayMs")).toInt();
    const QJsonValue drop = fault.value(QStringLiteral("dropConnection"));
    if (drop == QJsonValue(true) || drop == QJsonValue(QStringLiteral("mid-reply")))
        response.drop = HttpResponse::Drop::MidReply;
    else if (drop == QJsonValue(QStringLiteral("no-reply")))
        response.drop = HttpResponse::Drop::NoReply;
    return response;
}

HttpResponse ControlApi::serverInfo(const HttpRequest& request, bool paired, RequestRecord& record)
{
    const QJsonObject configured = m_config.serverinfo();
    const QStringList omitted = m_config.omittedElements();
    const int running = m_state.runningGame;

    QMap<QString, QString> computed;
    computed[QStringLiteral("uniqueid")] = m_uniqueId;
    computed[QStringLiteral("HttpsPort")] = QString::number(m_httpsPort);
    computed[QStringLiteral("ExternalPort")] = QString::number(m_httpPort);
    computed[QStringLiteral("LocalIP")] = hostText(request.localAddress, false);
    computed[QStringLiteral("PairStatus")] = paired ? QStringLiteral("1") : QStringLiteral("0");
    computed[QStringLiteral("currentgame")] = QString::number(running);
    // runningGame 0 means nothing runs; the two state texts come from the configuration.
    computed[QStringLiteral("state")] = running != 0 ? m_config.stateBusy() : m_config.stateFree();

    QByteArray inner;
    QStringList written;
    // Each name in the fixed order takes the configured value, else the computed one, else (for
    // SupportedDisplayMode) the configured modes. A name with none of these, such as an
    // unconfigured hostname, is left out. Omitted names are still marked written, so the second
    // loop cannot emit them either.
    for (const char* name : kServerInfoOrder) {
        const QString key = QLatin1String(name);
        written.append(key);
        if (omitted.contains(key))
            continue;
        if (configured.contains(key)) {
            inner += element(name, xmlEscape(jsonText(configured.value(key))));
        } else if (computed.contains(key)) {
            inner += element(name, xmlEscape(computed.value(key)));
        } else if (key == QLatin1String("SupportedDisplayMode")) {
            QByteArray modes;
            for (const HostConfig::DisplayMode& m : m_config.displayModes()) {
                modes += "<DisplayMode>\n" + element("Width", QByteArray::number(m.width)) +
                         element("Height", QByteArray::number(m.height)) +
                         element("RefreshRate", QByteArray::number(m.refreshRate)) +
                         "</DisplayMode>\n";
            }
            inner += "<SupportedDisplayMode>\n" + modes + "</SupportedDisplayMode>\n";
        }
    }
    // Remaining configured keys follow in QJsonObject iteration order, which is sorted by key.
    for (auto it = configured.begin(); it != configured.end(); ++it) {
        if (!written.contains(it.key()) && !omitted.contains(it.key()))
            inner += element(it.key().toUtf8(), xmlEscape(jsonText(it.value())));
    }
    return xmlAnswer(record, 200, QString(), inner);
}

HttpResponse ControlApi::launch(const HttpRequest& request, const QString& verb,
                                const QUrlQuery& query, RequestRecord& record)
{
    // Duplicates are rejected before anything else, so "appid=1&appid=2" gives 400 naming appid.
    const QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyDecoded);
    QJsonObject params;
    for (const auto& item : items) {
        if (params.contains(item.first))
            return xmlAnswer(record, 400, QLatin1String(kDuplicateParameter) + item.first);
        params[item.first] = item.second;
    }
    auto value = [&params](const char* name) {
        return params.value(QLatin1String(name)).toString();
    };

    // Presence is checked before format, so a request lacking mode is reported as missing even if
    // appid is malformed.
    for (const char* required : {"appid", "mode", "rikey", "rikeyid"}) {
        if (!params.contains(QLatin1String(required)))
            return xmlAnswer(record, 400, QLatin1String(kMissingLaunchParameter) + required);
    }
    struct Check
    {
        const char* name;
        bool (*valid)(const QString&);
    };
    // Optional parameters are checked only when present; parameters not listed here pass unchecked
    // and are kept in lastLaunch.
    static const Check checks[] = {
        {"appid", [](const QString& t) { return isInt32(t); }},
        {"mode",
         [](const QString& t) {
             const auto m =
                 QRegularExpression(QStringLiteral("^([0-9]{1,5})x([0-9]{1,5})x([0-9]{1,4})$"))
                     .match(t);
             // Width and height must be positive while the refresh rate may be 0: "1920x1080x60"
             // passes, "0x1080x60" and "1920x1080" fail.
             return m.hasMatch() && m.captured(1).toInt() > 0 && m.captured(2).toInt() > 0;
         }},
        {"rikey", [](const QString& t) { return matches(t, "[0-9A-Fa-f]{32}"); }},
        {"rikeyid", [](const QString& t) { return isInt32(t); }},
        {"additionalStates", [](const QString& t) { return matches(t, "[01]"); }},
        {"sops", [](const QString& t) { return matches(t, "[01]"); }},
        {"localAudioPlayMode", [](const QString& t) { return matches(t, "[01]"); }},
        {"gcpersist", [](const QString& t) { return matches(t, "[01]"); }},
        {"hdrMode", [](const QString& t) { return matches(t, "[01]"); }},
        {"hideCursorOnStart", [](const QString& t) { return matches(t, "[01]"); }},
        {"surroundAudioInfo", [](const QString& t) { return isInt32(t); }},
        {"remoteControllersBitmap", [](const QString& t) { return isInt32(t); }},
        {"gcmap", [](const QString& t) { return isInt32(t); }},
    };
    for (const Check& check : checks) {
        const QString name = QLatin1String(check.name);
        if (params.contains(name) && !check.valid(params.value(name).toString()))
            return xmlAnswer(record, 400, QLatin1String(kInvalidLaunchParameter) + name);
    }
    // The application is looked up only after all formats pass, so a malformed appid gives 400, an
    // unknown one 404.
    const int appId = value("appid").toInt();
    if (!m_config.hasApp(appId))
        return xmlAnswer(record, 404, QLatin1String(kUnknownApp));

    const bool resume = verb == QLatin1String("agentresume");
    // A launch is refused (400) while any game runs; a resume needs a running game (503) and does
    // not compare appid with it.
    if (!resume && m_state.runningGame != 0)
        return xmlAnswer(record, 400, QLatin1String(kAlreadyRunning));
    if (resume && m_state.runningGame == 0)
        return xmlAnswer(record, 503, QLatin1String(kNothingToResume));

    // A resume leaves runningGame and the launch count unchanged; lastLaunch and the RTSP key are
    // replaced for both verbs.
    if (!resume) {
        m_state.runningGame = appId;
        ++m_state.launches;
    }
    m_state.lastLaunch =
        QJsonObject{{QStringLiteral("verb"), verb}, {QStringLiteral("params"), params}};
    // rikey has already passed the 32-hex-digit check, so this yields 16 bytes.
    m_state.rtspKey = QByteArray::fromHex(value("rikey").toLatin1());
    m_state.rtspKeyId = value("rikeyid").toLongLong();

    // A configured RTSP address or port overrides the request's local address and the bound RTSP
    // port; a configured port of 0 counts as unset. With no overrides and bound port 48010, the
    // URL ends in ":48010".
    const QString address = m_config.rtspAddress().isEmpty() ? hostText(request.localAddress, true)
                                                             : m_config.rtspAddress();
    const QString url =
        (m_config.rtspEncrypted() ? QStringLiteral("rtspenc://") : QStringLiteral("rtsp://")) +
        address + QLatin1Char(':') +
        QString::number(m_config.rtspPort() != 0 ? m_config.rtspPort() : m_rtspPort);
    QByteArray inner = element("sessionUrl0", xmlEscape(url));
    inner += resume ? element("resume", "1") : element("gamesession", "1");
    return xmlAnswer(record, 200, QString(), inner);
}

HttpResponse ControlApi::cancel(RequestRecord& record)
{
    // With "quitRefused" the application belongs to another client and keeps running; the host
    // still answers 200, and the client finds out from the next serverinfo.
    if (!m_config.quitRefused())
        m_state.runningGame = 0;
    // Answers 200 with cancel 1 even when nothing was running.
    return xmlAnswer(record, 200, QString(), element("cancel", "1"));
}

HttpResponse ControlApi::appAsset(const QUrlQuery& query, RequestRecord& record)
{
    // Mirrors launch: 400 when appid is absent, 404 when it is not a 32-bit integer or not a
    // configured application.
    if (!query.hasQueryItem(QStringLiteral("appid")))
        return xmlAnswer(record, 400, QLatin1String(kMissingAppId));
    const QString text = query.queryItemValue(QStringLiteral("appid"), QUrl::FullyDecoded);
    if (!isInt32(text) || !m_config.hasApp(text.toInt()))
        return xmlAnswer(record, 404, QLatin1String(kUnknownApp));

    // The PNG has no XML root, so the status is set by hand; a fault's contentType still replaces
    // image/png afterwards in answer.
    record.statusCode = 200;
    HttpResponse response;
    response.contentType = "image/png";
    response.body = boxArtPng(text.toInt());
    return response;
}
