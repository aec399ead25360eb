/*
 * Maps requests on /video onto the shared VideoSender. GET reports its JSON with an optional frame
 * limit, DELETE makes it forget its records, and POST stops it or forces a key frame. Any other
 * method answers 405.
 */
#include "videoapi.h"

#include "jsonresponse.h"
#include "videosender.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrlQuery>

HttpResponse VideoApi::handle(const HttpRequest& request)
{
    if (request.method == "GET") {
        // ?frames=N limits the frame records to the last N.
        const QUrlQuery query(QString::fromUtf8(request.query));
        // Without ?frames the limit stays -1, which no valid count can be. frames=abc or frames=-2
        // answers 400.
        int lastFrames = -1;
        if (query.hasQueryItem(QStringLiteral("frames"))) {
            bool ok = false;
            lastFrames = query.queryItemValue(QStringLiteral("frames")).toInt(&ok);
            if (!ok || lastFrames < 0)
                return error(400, QStringLiteral("frames must be a count"));
        }
        return json(m_sender.toJson(lastFrames));
    }
    if (request.method == "DELETE") {
        m_sender.forget();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (request.method != "POST")
        return error(405, QStringLiteral("method not allowed here"));

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return error(400, QStringLiteral("a JSON object is expected"));
    const QJsonObject body = doc.object();
    // All keys and value types are checked before acting, so a rejected body changes nothing.
    // {"stop": false} is accepted and does nothing.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() != QLatin1String("stop") && it.key() != QLatin1String("forceKeyFrame"))
            return error(
                400,
                QStringLiteral("unknown key \"%1\" (known: stop, forceKeyFrame)").arg(it.key()));
        if (!it.value().isBool())
            return error(400, QStringLiteral("\"%1\" must be true or false").arg(it.key()));
    }
    // When both are true, the key frame is requested before the stop.
    if (body.value(QStringLiteral("forceKeyFrame")).toBool())
        m_sender.forceKeyFrame();
    if (body.value(QStringLiteral("stop")).toBool())
        m_sender.stop(QStringLiteral("POST /video"));
    // The reply passes 0 as the frame limit, as GET with ?frames=0 would.
    return json(m_sender.toJson(0));
}

void VideoApi::reset()
{
    m_sender.reset();
}
