/*
 * Keeps bounded lists of packet records and input-port connections as JSON objects, along with
 * per-kind counts, an error count, capped warnings and a dropped count; toJson assembles these for
 * GET /input. Packets receive increasing seq numbers and connections increasing ids, and neither
 * counter is reset by clear(). When a list is full, its oldest entry is discarded. Connection
 * events and warnings are also printed to stderr.
 */
#include "inputlog.h"

#include "inputpacket.h"

#include <QDateTime>

#include <cstdio>

namespace {

QString now()
{
    // Times are UTC ISO 8601 with milliseconds.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

qint64 InputLog::addPacket(QJsonObject record)
{
    // Seq numbers start at 1 and keep growing across clear() and across dropped packets, so gaps
    // show what was lost.
    const qint64 seq = m_nextSeq++;
    record[QStringLiteral("seq")] = seq;
    record[QStringLiteral("time")] = now();
    // A kind is counted even if inputKinds() does not list it, but the summary shows and totals
    // only the listed kinds.
    ++m_counts[record.value(QStringLiteral("kind")).toString()];
    // A record counts as an error whenever its error value is anything other than JSON null.
    if (!record.value(QStringLiteral("error")).isNull())
        ++m_errors;
    // At 20000 packets, the oldest is discarded and counted in dropped.
    if (m_packets.size() >= kMaxPackets) {
        m_packets.removeFirst();
        ++m_dropped;
    }
    m_packets.append(std::move(record));
    return seq;
}

// Linear search; the returned pointer is valid only until m_connections changes.
QJsonObject* InputLog::connection(qint64 id)
{
    for (QJsonObject& c : m_connections) {
        if (c.value(QStringLiteral("id")).toInteger() == id)
            return &c;
    }
    return nullptr;
}

qint64 InputLog::addConnection(const QString& peer, const QString& error)
{
    const qint64 id = m_nextConnection++;
    // At 1000 connections, the oldest entry is removed even if it is still open, and later calls
    // for its id then find nothing.
    if (m_connections.size() >= kMaxConnections)
        m_connections.removeFirst();
    m_connections.append(
        QJsonObject{{QStringLiteral("id"), id},
                    {QStringLiteral("time"), now()},
                    {QStringLiteral("peer"), peer},
                    {QStringLiteral("accepted"), error.isEmpty()},
                    {QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error)},
                    {QStringLiteral("warnings"), QJsonArray()},
                    {QStringLiteral("ended"), QJsonValue()},
                    {QStringLiteral("endReason"), QJsonValue()}});
    // A refused connection prints ": refused, " followed by the reason; an accepted one prints
    // just the peer.
    std::fprintf(stderr, "[standin-host] input connection %lld from %s%s%s\n", qint64(id),
                 qPrintable(peer), error.isEmpty() ? "" : ": refused, ", qPrintable(error));
    return id;
}

void InputLog::endConnection(qint64 id, const QString& reason, const QString& error)
{
    QJsonObject* c = connection(id);
    // Unknown ids and connections already ended are ignored, so the first end reason is the one
    // kept.
    if (!c || !c->value(QStringLiteral("ended")).isNull())
        return;
    (*c)[QStringLiteral("ended")] = now();
    (*c)[QStringLiteral("endReason")] = reason;
    if (!error.isEmpty())
        (*c)[QStringLiteral("error")] = error;
    std::fprintf(stderr, "[standin-host] input connection %lld ended: %s%s%s\n", qint64(id),
                 qPrintable(reason), error.isEmpty() ? "" : ", ", qPrintable(error));
}

void InputLog::addConnectionWarning(qint64 id, const QString& text)
{
    if (QJsonObject* c = connection(id)) {
        // The array is copied, extended and stored back, since a value inside a QJsonObject cannot
        // be appended to in place.
        QJsonArray warnings = c->value(QStringLiteral("warnings")).toArray();
        warnings.append(text);
        (*c)[QStringLiteral("warnings")] = warnings;
    }
}

void InputLog::addWarning(const QString& text)
{
    // Beyond 1000 stored warnings, new ones are still printed but no longer kept.
    if (m_warnings.size() < kMaxWarnings)
        m_warnings.append(text);
    std::fprintf(stderr, "[standin-host] input warning: %s\n", qPrintable(text));
}

QJsonObject InputLog::toJson() const
{
    QJsonArray packets, connections;
    for (const QJsonObject& p : m_packets)
        packets.append(p);
    for (const QJsonObject& c : m_connections)
        connections.append(c);
    QJsonObject summary;
    qint64 total = 0;
    // The total sums only the listed kinds, so it can be lower than the number of packets added.
    for (const QString& kind : inputKinds()) {
        summary[kind] = m_counts.value(kind);
        total += m_counts.value(kind);
    }
    summary[QStringLiteral("total")] = total;
    summary[QStringLiteral("errors")] = m_errors;
    summary[QStringLiteral("warnings")] = m_warnings;
    summary[QStringLiteral("dropped")] = m_dropped;
    return QJsonObject{{QStringLiteral("packets"), packets},
                       {QStringLiteral("connections"), connections},
                       {QStringLiteral("summary"), summary}};
}

void InputLog::clear()
{
    // Connections that are accepted and not yet ended are kept, so a later endConnection or
    // warning for them still finds its entry. Refused and ended ones are dropped.
    QList<QJsonObject> open;
    for (const QJsonObject& c : m_connections) {
        if (c.value(QStringLiteral("ended")).isNull() &&
            c.value(QStringLiteral("accepted")).toBool())
            open.append(c);
    }
    m_connections = open;
    m_packets.clear();
    m_counts.clear();
    m_warnings = {};
    // The packet seq and connection id counters are left alone, so numbers are never reused after
    // a clear.
    m_errors = m_dropped = 0;
}
