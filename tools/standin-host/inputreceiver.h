// Takes every input packet the client sends, from whichever transport carries it (control
// stream messages over ENet or TCP, the input port), unwraps it as the host version of the
// moment wants (plain inside the encrypted control stream from 7.1.431, AES-GCM with a chained
// IV on generation 7 below that, chained AES-CBC before), decodes it and records it in the
// input log. Main thread only.
#pragma once

#include "inputcipher.h"

#include <QHash>
#include <QJsonValue>
#include <QPair>
#include <QString>

class HostConfig;
class HostState;
class InputLog;
class ControlLog;

struct InputSource
{
    QString transport;   // "enet", "tcp-control" or "tcp-input"
    qint64 connection{}; // the control log's connection id, or the input log's for tcp-input
    QJsonValue channel;  // ENet channel, else null
    QJsonValue flags;    // ENet flags ("reliable", ...), else null
};

class InputReceiver
{
public:
    InputReceiver(HostConfig& config, HostState& state, InputLog& log, ControlLog& controlLog);

    // One packet as the transport delivered it: an input-data message's payload (with its
    // 32-bit length below 7.1.431), or a frame of the input port whose length the port already
    // took off (`lengthRemoved`). Returns the packet's seq in the input log.
    qint64 receive(const InputSource& source, const QByteArray& bytes, bool lengthRemoved);
    // The connection is gone: its IV chain with it.
    void forget(const QString& transport, qint64 connection);

private:
    using ChainKey = QPair<QString, qint64>;

    HostConfig& m_config;
    HostState& m_state;
    InputLog& m_log;
    ControlLog& m_controlLog;
    QHash<ChainKey, InputChain> m_chains;
    int m_loggedErrors = 0;
};
