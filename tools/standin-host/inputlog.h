// What arrived as input: every packet with its decoded values, the connections of the input
// port, and a summary (counts per kind, errors, warnings). What GET /input returns. Bounded;
// main thread only.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class InputLog
{
public:
    static constexpr int kMaxPackets = 20000;
    static constexpr int kMaxConnections = 1000;
    static constexpr int kMaxWarnings = 1000;

    // Adds `seq` and `time`; returns the seq.
    qint64 addPacket(QJsonObject record);

    // Connections of the input port (generations 3 and 4). `error` non-empty: refused.
    qint64 addConnection(const QString& peer, const QString& error);
    void endConnection(qint64 id, const QString& reason, const QString& error = QString());
    void addConnectionWarning(qint64 id, const QString& text);
    // A warning of the summary (about any transport's connection).
    void addWarning(const QString& text);

    QJsonObject toJson() const; // without the port, which the API adds
    void clear();               // packets, summary and closed connections

private:
    QJsonObject* connection(qint64 id);

    QList<QJsonObject> m_packets;
    QList<QJsonObject> m_connections;
    QHash<QString, qint64> m_counts;
    QJsonArray m_warnings;
    qint64 m_nextSeq = 1;
    qint64 m_nextConnection = 1;
    qint64 m_errors = 0;
    qint64 m_dropped = 0;
};
