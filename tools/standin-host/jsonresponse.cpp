/*
 * Builds the JSON responses of the test control endpoint: json() serialises an array or object as
 * an indented body with a status, and error() wraps a message through json().
 */
#include "jsonresponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

HttpResponse json(const QJsonValue& value, int status)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    // A value that is neither an array nor an object takes the object branch, and toObject() gives
    // it an empty object.
    response.body = value.isArray()
                        ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented)
                        : QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
    return response;
}

HttpResponse error(int status, const QString& message)
{
    return json(QJsonObject{{QStringLiteral("error"), message}}, status);
}
