// The client's input packets as the host reads them once they are decrypted: a 32-bit
// big-endian size (the bytes after it), a 32-bit little-endian magic, then the kind's fields.
// Which magic means what depends on the host generation and family. Pure functions; any thread.
#pragma once

#include "hostversion.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

class HostConfig;

// What the host of the moment expects, taken from the config when a packet arrives.
struct InputDialect
{
    HostVersion version;
    bool extended = false;
    qint64 featureFlags = 0; // describe.featureFlags as announced (extended hosts), else 0

    static InputDialect fromConfig(const HostConfig& config);
};

struct DecodedInput
{
    QJsonValue sizeField; // the leading 32-bit size, null when fewer than 4 bytes came
    QJsonValue magic;     // "0x%08x", null when fewer than 8 bytes came
    QString kind;         // "keyboard", ..., "unknown", "invalid"
    QJsonObject values;   // decoded fields with clear names
    QString error;        // what is wrong with the packet; empty when it is well formed
};

// Every kind name a packet can get (the summary counts each).
QStringList inputKinds();

DecodedInput decodeInputPacket(const InputDialect& dialect, const QByteArray& packet);
