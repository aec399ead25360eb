/*
 * Serves the audio sender's HTTP endpoint: GET returns its state as JSON, DELETE calls forget, and
 * POST accepts an object whose only allowed key is "stop" with a boolean value. Any other method
 * gets 405, and a bad POST body gets 400 before anything changes.
 */
#include "audioapi.h"

#include "audiosender.h"
#include "jsonresponse.h"

#include <QJsonDocument>
#include <QJsonParseError>

HttpResponse AudioApi::handle(const HttpRequest& request)
{
    if (request.method == "GET")
        return json(m_sender.toJson());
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
    // Every key is checked before acting, so a bad body changes nothing.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() != QLatin1String("stop"))
            return error(400, QStringLiteral("unknown key \"%1\" (known: stop)").arg(it.key()));
        if (!it.value().isBool())
            return error(400, QStringLiteral("\"stop\" must be true or false"));
    }
    // An empty object or "stop": false changes nothing and returns the current state.
    if (body.value(QStringLiteral("stop")).toBool())
        m_sender.stop(QStringLiteral("POST /audio"));
    return json(m_sender.toJson());
}

void AudioApi::reset()
{
    m_sender.reset();
}
