/*
 * Serves the test endpoint's control-stream routes over HTTP, reading from the shared ControlLog
 * and the ENet and optional TCP control servers. GET /control merges the log's JSON with a live
 * connection state, the bound ports and the port announced in the config. POST /control/send
 * parses a JSON body, checks the shared "channel" and "flags" fields, then dispatches on "type" to
 * vanish, disconnect, spoofed disconnect, raw bytes or an encoded host message. Sends go over ENet
 * whenever it has a peer and fall back to TCP only when ENet has none and a TCP client is
 * connected.
 */
#include "controlstreamapi.h"

#include "controllog.h"
#include "controlmessages.h"
#include "controlstreamserver.h"
#include "controltcpserver.h"
#include "hostconfig.h"
#include "jsonresponse.h"

#include <QJsonDocument>
#include <QJsonParseError>

// The three references are stored, not copied, so they must outlive this object; `tcp` may be null
// when no TCP control port exists, and every use below checks it first.
ControlStreamApi::ControlStreamApi(HostConfig& config, ControlLog& log, ControlStreamServer& enet,
                                   ControlTcpServer* tcp)
    : m_config(config), m_log(log), m_enet(enet), m_tcp(tcp)
{}

// Exact byte comparison: "/control/" or any longer path is not claimed.
bool ControlStreamApi::owns(const QByteArray& path)
{
    return path == "/control" || path == "/control/send";
}

// Same effect as DELETE /control, for callers that reset state without an HTTP request.
void ControlStreamApi::clear()
{
    m_log.clear();
}

HttpResponse ControlStreamApi::handle(const HttpRequest& request)
{
    // A vanished ENet host reports "vanished" even while a TCP client or an ENet peer is still
    // known; only then does any connection on either transport give "connected".
    if (request.path == "/control" && request.method == "GET") {
        QJsonObject out = m_log.toJson();
        const bool tcpConnected = m_tcp && m_tcp->hasConnection();
        out[QStringLiteral("state")] = m_enet.vanished() ? QStringLiteral("vanished")
                                       : m_enet.hasConnection() || tcpConnected
                                           ? QStringLiteral("connected")
                                           : QStringLiteral("listening");
        // tcpPort is JSON null, not 0, when there is no TCP server.
        out[QStringLiteral("udpPort")] = m_enet.port();
        out[QStringLiteral("tcpPort")] = m_tcp ? QJsonValue(m_tcp->port()) : QJsonValue();
        // Copied as found in the config's mediaPorts.control, so it can be absent or of any JSON
        // type.
        out[QStringLiteral("announcedPort")] = m_config.json()
                                                   .value(QStringLiteral("mediaPorts"))
                                                   .toObject()
                                                   .value(QStringLiteral("control"));
        // ENet is preferred over TCP in the same order `send` uses, so "connection" describes the
        // peer a send would reach; 0 means neither has a client.
        const qint64 current = m_enet.hasConnection() ? m_enet.currentConnection()
                               : tcpConnected         ? m_tcp->currentConnection()
                                                      : 0;
        out[QStringLiteral("connection")] = current ? m_log.connectionJson(current) : QJsonValue();
        return json(out);
    }
    if (request.path == "/control" && request.method == "DELETE") {
        m_log.clear();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (request.path == "/control/send" && request.method == "POST")
        return send(request.body);
    // Reached for a wrong method on an owned path; the caller is expected to have checked `owns`
    // first.
    return error(405, QStringLiteral("method not allowed here"));
}

// Validation errors return 400 before anything is sent, and the common fields are checked for
// every type, so even a vanish request with a bad "flags" value is refused.
HttpResponse ControlStreamApi::send(const QByteArray& bodyBytes)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bodyBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return error(400, QStringLiteral("a JSON object is expected"));
    const QJsonObject body = doc.object();
    const QString type = body.value(QStringLiteral("type")).toString();
    QString message;
    QJsonObject sent;

    // A missing channel counts as 0. Non-integers fail the round-trip test: 1.5 becomes int 1, 1.0
    // differs from 1.5, so it is rejected.
    const double channelValue = body.value(QStringLiteral("channel")).toDouble(0);
    if (channelValue < 0 || channelValue > 255 || channelValue != double(int(channelValue)))
        return error(400, QStringLiteral("\"channel\" must be 0 to 255"));
    const int channel = int(channelValue);
    quint32 flags = 0;
    if (!controlFlagsFromName(body.value(QStringLiteral("flags")).toString(), flags))
        return error(400, QStringLiteral("\"flags\" must be reliable, unsequenced or unreliable"));

    // TCP is used only when ENet has no peer, matching the precedence in GET /control.
    const bool overTcp = !m_enet.hasConnection() && m_tcp && m_tcp->hasConnection();
    // `message` is captured by reference and filled by the send call evaluated before this body
    // runs. A failure with no client on either transport gives 409; any other failure gives 400
    // with the sender's message.
    const auto result = [&](bool ok) {
        if (!ok) {
            const bool noPeer = !m_enet.hasConnection() && !(m_tcp && m_tcp->hasConnection());
            return error(noPeer ? 409 : 400, message);
        }
        return json(QJsonObject{{QStringLiteral("sent"), sent}});
    };

    // "on" defaults to true, so a body of only {"type":"vanish"} vanishes; {"on":false} resumes.
    if (type == QLatin1String("vanish")) {
        m_enet.setVanished(body.value(QStringLiteral("on")).toBool(true));
        return json(QJsonObject{{QStringLiteral("vanished"), m_enet.vanished()}});
    }
    if (type == QLatin1String("disconnect")) {
        const double data = body.value(QStringLiteral("data")).toDouble(0);
        // The qint64 round trip rejects fractions; 4294967296 fails the upper bound, so only
        // values that fit ENet's 32-bit disconnect data pass.
        if (data < 0 || data > 4294967295.0 || data != double(qint64(data)))
            return error(400, QStringLiteral("\"data\" must be a 32-bit unsigned integer"));
        const QString mode = body.value(QStringLiteral("mode")).toString();
        // Over TCP "mode" and "data" are validated but unused; the socket is simply closed.
        const bool ok = overTcp ? m_tcp->closeConnection(message)
                                : m_enet.disconnectPeer(mode, quint32(data), message);
        if (ok)
            sent = QJsonObject{{QStringLiteral("kind"), QStringLiteral("disconnect")}};
        return result(ok);
    }
    if (type == QLatin1String("spoofDisconnect")) {
        const QString from = body.value(QStringLiteral("from")).toString();
        // An empty "from" is accepted and treated like other-port, since only "same-port" sets the
        // flag.
        if (!from.isEmpty() && from != QLatin1String("other-port") &&
            from != QLatin1String("same-port"))
            return error(400, QStringLiteral("\"from\" must be other-port or same-port"));
        return result(m_enet.spoofDisconnect(from == QLatin1String("same-port"), sent, message));
    }
    if (type == QLatin1String("raw")) {
        const QString hex = body.value(QStringLiteral("hex")).toString();
        // Non-hex characters or an odd digit count leave the decoded size different from half the
        // text length, which the check below catches.
        const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
        if (bytes.size() * 2 != hex.size() || bytes.isEmpty())
            return error(400, QStringLiteral("\"hex\" must be a non-empty even number of hex "
                                             "digits"));
        const bool encrypt = body.value(QStringLiteral("encrypt")).toBool(false);
        // "encrypt", "channel" and "flags" have no effect over TCP.
        if (overTcp)
            return result(m_tcp->sendRaw(bytes, sent, message));
        return result(m_enet.sendRaw(bytes, encrypt, channel, flags, sent, message));
    }
    // Every other type, including unknown ones, goes to buildHostMessage, whose error text becomes
    // the 400 response.
    quint16 code = 0;
    QByteArray payload;
    if (!buildHostMessage(ControlDialect::fromConfig(m_config), body, code, payload, message))
        return error(400, message);
    if (overTcp)
        return result(m_tcp->sendMessage(type, code, payload, sent, message));
    return result(m_enet.sendMessage(type, code, payload, channel, flags, sent, message));
}
