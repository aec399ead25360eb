// The control stream's messages as the host reads and writes them: the type numbers of each
// host generation, the decoding of every client message and the payloads of the host's own
// messages. Pure functions over bytes and JSON; any thread.
#pragma once

#include "controlcipher.h"
#include "hostversion.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class HostConfig;

// Indexes of the per-generation type table.
enum ControlKind
{
    kKindStartA = 0, // also the dedicated key-frame request
    kKindStartB = 1,
    kKindInvalidateRefFrames = 2,
    kKindLossStats = 3,
    kKindFrameStats = 4,
    kKindInputData = 5,
    kKindRumble = 6,
    kKindTermination = 7,
    kKindHdrMode = 8,
    kKindTriggerRumble = 9,
    kKindMotionEvent = 10,
    kKindControllerLed = 11,
    kKindMouseMode = 12,
    kKindCursorControl = 13,
    kKindCursorShape = 14,
    kKindCount = 15,
};

constexpr quint16 kNoControlType = 0xffff; // the generation has no such message
constexpr quint16 kControlPingType = 0x0200;
constexpr quint16 kFrameFecStatusType = 0x5502; // client to host only
constexpr int kFrameFecStatusBytes = 21;
constexpr int kControlPingBytes = 8;

// How the host of the moment speaks, taken from the config when a message passes.
struct ControlDialect
{
    HostVersion version;
    bool extended = false;
    bool overTcp = false;   // generations below 5
    bool encrypted = false; // 7.1.431 and later
    ControlIv iv = ControlIv::Long16;
    quint16 types[kKindCount] = {};

    static ControlDialect fromConfig(const HostConfig& config);
    quint16 type(ControlKind kind) const { return types[kind]; }
    // Connect data the control SETUP announced: `connectData` on extended hosts, else 0.
};

struct DecodedMessage
{
    QString kind;       // "startA", "ping", ... or "unknown"
    QJsonObject values; // decoded fields
    QString error;      // malformed payload (wrong size); empty when fine
};

// Decodes one client message. `seenStartA` tells whether start A's type already passed on this
// connection: later ones are key-frame requests.
DecodedMessage decodeClientMessage(const ControlDialect& dialect, quint16 type,
                                   const QByteArray& payload, bool seenStartA);

// Builds a host message from a POST /control/send body (without "raw" and the connection
// verbs). Returns false with `error` when the body is invalid or the kind does not exist for
// this generation (unless "typeCode" forces one).
bool buildHostMessage(const ControlDialect& dialect, const QJsonObject& body, quint16& type,
                      QByteArray& payload, QString& error);

// The packet as it goes on the wire: encrypted framing, or type + payload on ENet, or type +
// length + payload on TCP. Empty when sealing failed (no key).
QByteArray frameHostMessage(const ControlDialect& dialect, const QByteArray& key, quint32 sequence,
                            quint16 type, const QByteArray& payload);

QString hexType(quint16 type);
