/*
 * Serves /input. GET returns the log's JSON plus the input port, which is null when there is no
 * server or its port is 0. DELETE and reset() both clear the log, and any other method gets 405.
 */
#include "inputapi.h"

#include "inputlog.h"
#include "inputtcpserver.h"
#include "jsonresponse.h"

#include <QJsonDocument>
#include <QJsonObject>

HttpResponse InputApi::handle(const HttpRequest& request)
{
    if (request.method == "GET") {
        QJsonObject out = m_log.toJson();
        out[QStringLiteral("port")] =
            m_port && m_port->port() ? QJsonValue(m_port->port()) : QJsonValue();
        return json(out);
    }
    if (request.method == "DELETE") {
        m_log.clear();
        return json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    return json(QJsonObject{{QStringLiteral("error"), QStringLiteral("method not allowed here")}},
                405);
}

void InputApi::reset()
{
    m_log.clear();
}
