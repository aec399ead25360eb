// JSON answers of the test control endpoint, shared by its parts.
#pragma once

#include "httpserver.h"

#include <QJsonValue>
#include <QString>

// An object or array as an indented JSON body.
HttpResponse json(const QJsonValue& value, int status = 200);
// {"error": message} with the given status.
HttpResponse error(int status, const QString& message);
