/*
 * Routes the microphone paths of the control endpoint to the MicReceiver it wraps. GET /mic
 * returns the receiver's JSON, and DELETE /mic and POST /mic/reset both clear it. GET /mic/pcm
 * returns the kept PCM as base64 together with its format. A wrong method gets 405, and any other
 * path gets 404.
 */
#include "micapi.h"

#include "jsonresponse.h"
#include "micreceiver.h"

#include <QJsonObject>
#include <QUrlQuery>

HttpResponse MicApi::handle(const HttpRequest& request)
{
    const QByteArray& path = request.path;
    const QByteArray& method = request.method;
    if (path == "/mic") {
        if (method == "GET")
            return json(m_receiver.toJson());
        if (method == "DELETE") {
            m_receiver.reset();
            return json(QJsonObject{{QStringLiteral("ok"), true}});
        }
        return error(405, QStringLiteral("method not allowed here"));
    }
    if (path == "/mic/reset") {
        if (method != "POST")
            return error(405, QStringLiteral("method not allowed here"));
        m_receiver.reset();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (path == "/mic/pcm") {
        if (method != "GET")
            return error(405, QStringLiteral("method not allowed here"));
        const QUrlQuery query(QString::fromUtf8(request.query));
        // When the query has no seconds item, seconds stays 0 and pcm() returns all the samples
        // that are kept.
        double seconds = 0;
        if (query.hasQueryItem(QStringLiteral("seconds"))) {
            bool ok = false;
            seconds = query.queryItemValue(QStringLiteral("seconds")).toDouble(&ok);
            // Writing the test as !(seconds > 0) also refuses NaN, because every comparison with
            // NaN is false. For example, seconds=0 and seconds=31 both get 400.
            if (!ok || !(seconds > 0) || seconds > MicReceiver::kMaxPcmSeconds)
                return error(400, QStringLiteral("seconds must be a number above 0 and at most %1")
                                      .arg(MicReceiver::kMaxPcmSeconds));
        }
        // Stays -1 when there is no run and is sent as a JSON null.
        qint64 streamId = -1;
        const QByteArray pcm = m_receiver.pcm(seconds, streamId);
        // Each s16le mono sample takes two bytes, so one second gives 96000 bytes and 48000
        // samples.
        const qint64 samples = pcm.size() / 2;
        return json(QJsonObject{
            {QStringLiteral("streamId"), streamId < 0 ? QJsonValue() : QJsonValue(streamId)},
            {QStringLiteral("sampleRate"), MicReceiver::kSampleRate},
            {QStringLiteral("channels"), 1},
            {QStringLiteral("format"), QStringLiteral("s16le")},
            {QStringLiteral("samples"), samples},
            {QStringLiteral("pcm"), QString::fromLatin1(pcm.toBase64())},
        });
    }
    return error(404, QStringLiteral("no such endpoint; GET / lists them"));
}

void MicApi::reset()
{
    m_receiver.reset();
}
