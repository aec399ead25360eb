// The two stream descriptions of the RTSP handshake: the host's (DESCRIBE reply), built from the
// "describe" config, and the client's (ANNOUNCE payload), read into its attributes.
#pragma once

#include "hostversion.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

// The host's description: codec markers, surround layouts, and on extended hosts the feature
// and encryption attributes.
QByteArray buildHostDescription(const QJsonObject& describe, const HostVersion& version);

struct ClientDescription
{
    QMap<QString, QString> attributes; // "a=name:value " lines, value without the trailing space
    QMap<QString, QString> lines;      // "v", "o", "s", "t", "m" -> text after '='
    QStringList errors;                // lines the client should not have sent

    QJsonObject toJson() const;
};

// Reads the client's description; problems end up in `errors`, the rest is still read.
ClientDescription parseClientDescription(const QByteArray& payload);
