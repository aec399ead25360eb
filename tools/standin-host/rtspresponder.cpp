/*
 * Turns each parsed RTSP request into a reply and a log record. answer calls serve, which checks
 * the protocol, CSeq, client version and session in that order before dispatching on the method.
 * answer then applies any fault the config yields for the method, adds the CSeq and content
 * headers, logs the record and notifies the observer. The last ANNOUNCE description is kept both
 * here, for the observer, and in the log. refuse logs requests that never reach serve, leaving
 * their status at 0 and their fault null.
 */
#include "rtspresponder.h"

#include "hostconfig.h"
#include "hostversion.h"
#include "rtsplog.h"
#include "streamdescription.h"

#include <QJsonObject>

namespace {

// How long the host keeps a session without requests, as announced in the audio SETUP.
constexpr int kSessionTimeoutS = 90;

// A bare reply with no headers or payload; answer adds CSeq afterwards.
RtspReply status(int code)
{
    RtspReply reply;
    reply.status = code;
    return reply;
}

// "streamid=audio/0/0" and "streamid=audio" both name the audio stream.
QString streamName(const QByteArray& target)
{
    const int at = target.indexOf("streamid=");
    if (at < 0)
        return {};
    QByteArray name = target.mid(at + 9);
    const int slash = name.indexOf('/');
    if (slash >= 0)
        name.truncate(slash);
    return QString::fromLatin1(name);
}

} // namespace

RtspResponder::RtspResponder(HostConfig& config, RtspLog& log) : m_config(config), m_log(log) {}

RtspResponder::Answer RtspResponder::answer(const RtspRequest& request, const QString& transport,
                                            const QString& peer)
{
    RtspRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.transport = transport;
    record.peer = peer;
    record.request = request;

    Answer result;
    // serve runs first so that an injected fault can override whatever it produced, error replies
    // included.
    result.reply = serve(request, record.error);

    const QJsonObject fault = m_config.takeRtspFault(QString::fromLatin1(request.method));
    if (!fault.isEmpty()) {
        record.fault = fault;
        // A fault status replaces the served one and drops the payload, so the Content-Type and
        // Content-Length headers below are not added either.
        if (fault.contains(QStringLiteral("status"))) {
            result.reply.status = fault.value(QStringLiteral("status")).toInt();
            result.reply.payload.clear();
        }
        rtspFrameFaultFromName(fault.value(QStringLiteral("encryptedReply")).toString(),
                               result.frameFault);
    }

    // Prepended after the fault is applied, so CSeq comes first whatever serve added; a request
    // without CSeq gets none back.
    const QByteArray cseq = request.header("CSeq");
    if (!cseq.isNull())
        result.reply.headers.prepend({QByteArray("CSeq"), cseq});
    if (!result.reply.payload.isEmpty()) {
        result.reply.headers.append({QByteArray("Content-Type"), QByteArray("application/sdp")});
        result.reply.headers.append(
            {QByteArray("Content-Length"), QByteArray::number(result.reply.payload.size())});
    }
    // Only DESCRIBE over ENet gets a separate payload.
    result.payloadSeparate = transport == QLatin1String("enet") && request.method == "DESCRIBE";
    record.status = result.reply.status;
    m_log.append(std::move(record));
    // The observer is called after the log entry and sees the status after faults, so a faulted
    // PLAY with a non-200 status never reaches it. An ANNOUNCE has already stored its description
    // in serve, so its own notification carries that description.
    if (m_observer && result.reply.status == 200)
        m_observer(request.method, m_announce);
    return result;
}

void RtspResponder::refuse(const QString& transport, const QString& peer, const QString& error,
                           const RtspRequest& request)
{
    RtspRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.transport = transport;
    record.peer = peer;
    record.request = request;
    record.error = error;
    m_log.append(std::move(record));
}

RtspReply RtspResponder::serve(const RtspRequest& request, QString& error)
{
    // The host generation comes from the configured appversion, read again for each request.
    const HostVersion version = HostVersion::parse(
        m_config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString());

    if (request.protocol != "RTSP/1.0") {
        error = QStringLiteral("protocol is not RTSP/1.0");
        return status(505);
    }
    bool ok = false;
    // Only whether CSeq parses as a number matters here; answer echoes the value without comparing
    // it to earlier requests.
    request.header("CSeq").toUInt(&ok);
    if (!ok) {
        error = QStringLiteral("no numeric CSeq");
        return status(400);
    }
    const QByteArray clientVersion = request.header("X-GS-ClientVersion");
    if (clientVersion.isNull()) {
        error = QStringLiteral("no X-GS-ClientVersion");
        return status(400);
    }
    // toInt gives 0 for text that is not a number, so the !ok test is needed to refuse such text
    // even when 0 would equal the expected version.
    if (clientVersion.toInt(&ok) != version.expectedClientVersion() || !ok) {
        error = QStringLiteral("X-GS-ClientVersion %1, expected %2 for a generation %3 host")
                    .arg(QString::fromLatin1(clientVersion))
                    .arg(version.expectedClientVersion())
                    .arg(version.major);
        return status(400);
    }

    const QByteArray& method = request.method;
    // The audio SETUP is the one that hands out the session id, so it alone among SETUPs needs no
    // Session header; OPTIONS and DESCRIBE never need one.
    const bool needsSession = method == "ANNOUNCE" || method == "PLAY" ||
                              (method == "SETUP" && streamName(request.target) != "audio");
    if (needsSession) {
        const QByteArray session = request.header("Session");
        // Only the part before the first ';' counts, trimmed: "X ;timeout = 90" compares as "X".
        if (session.isNull() || session.split(';').first().trimmed() != m_config.rtspSessionId()) {
            error = QStringLiteral("Session missing or not \"%1\"")
                        .arg(QString::fromLatin1(m_config.rtspSessionId()));
            return status(454);
        }
    }

    if (method == "OPTIONS" || method == "PLAY")
        return status(200);
    if (method == "DESCRIBE") {
        RtspReply reply;
        reply.payload = buildHostDescription(m_config.json().value("describe").toObject(), version);
        return reply;
    }
    if (method == "SETUP")
        return setup(request, error);
    if (method == "ANNOUNCE") {
        if (request.payload.isEmpty()) {
            error = QStringLiteral("ANNOUNCE without a stream description");
            return status(400);
        }
        // The description is kept even when the parser reported errors; those errors travel inside
        // it to the log.
        m_announce = parseClientDescription(request.payload);
        m_log.setAnnounce(m_announce);
        return status(200);
    }
    error = QStringLiteral("unknown method");
    return status(501);
}

RtspReply RtspResponder::setup(const RtspRequest& request, QString& error)
{
    const QString stream = streamName(request.target);
    const QJsonObject ports = m_config.json().value(QStringLiteral("mediaPorts")).toObject();
    // A stream is offered only if mediaPorts has a port for it, so the config decides which
    // streams exist; mic also needs micSupported.
    if (!ports.contains(stream)) {
        error = QStringLiteral("no such stream");
        return status(404);
    }
    if (stream == QLatin1String("mic") && !m_config.json().value("micSupported").toBool()) {
        error = QStringLiteral("microphone not supported (micSupported false)");
        return status(404);
    }
    const HostVersion version = HostVersion::parse(
        m_config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString());

    RtspReply reply;
    // The session id and its timeout go only with the audio SETUP, which itself needs no session.
    if (stream == QLatin1String("audio"))
        reply.headers.append({QByteArray("Session"), m_config.rtspSessionId() + ";timeout = " +
                                                         QByteArray::number(kSessionTimeoutS)});
    reply.headers.append({QByteArray("Transport"),
                          "server_port=" + QByteArray::number(ports.value(stream).toInt())});
    const QJsonObject pings = m_config.json().value(QStringLiteral("pingPayloads")).toObject();
    // Ping payloads are sent only by extended hosts and only for streams that pingPayloads names;
    // connect data likewise goes only with the control stream.
    if (version.extended() && pings.contains(stream))
        reply.headers.append(
            {QByteArray("X-SS-Ping-Payload"), pings.value(stream).toString().toLatin1()});
    if (version.extended() && stream == QLatin1String("control"))
        reply.headers.append(
            {QByteArray("X-SS-Connect-Data"),
             QByteArray::number(m_config.json().value("connectData").toInteger())});
    return reply;
}
