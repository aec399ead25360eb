/*
 * Keeps bounded, in-memory JSON records of control-stream activity. Connection entries are updated
 * in place by id, received and sent message records get a running seq and a UTC time, and counters
 * and lists sum up selected message kinds. addMessage updates the summary and also forwards
 * well-formed messages to the observer. toJson puts everything into one object, and clear resets
 * it but keeps connections that are still open. Connections, and every message except pings and
 * input data, are also echoed to stderr.
 */
#include "controllog.h"

#include <cstdio>

QString ControlLog::now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The seq is assigned before the cap check, so it keeps rising across drops. It is one counter
// shared by received and sent records, so seq orders both lists together. Once kMaxRecords is
// reached, each new record pushes out the oldest and adds one to m_dropped.
void ControlLog::append(QList<QJsonObject>& list, QJsonObject record)
{
    record[QStringLiteral("seq")] = m_nextSeq++;
    record[QStringLiteral("time")] = now();
    if (list.size() >= kMaxRecords) {
        list.removeFirst();
        ++m_dropped;
    }
    list.append(std::move(record));
}

qint64 ControlLog::addConnection(const QString& transport, const QString& peer, int channels,
                                 qint64 connectData, qint64 expectedConnectData,
                                 const QString& error)
{
    // Ids come from a counter that clear does not reset, so an id is never handed out twice.
    // Refused connections are recorded too, with accepted false.
    const qint64 id = m_nextConnection++;
    QJsonObject c{{QStringLiteral("id"), id},
                  {QStringLiteral("time"), now()},
                  {QStringLiteral("transport"), transport},
                  {QStringLiteral("peer"), peer},
                  {QStringLiteral("channels"), channels},
                  {QStringLiteral("connectData"), connectData},
                  {QStringLiteral("expectedConnectData"), expectedConnectData},
                  {QStringLiteral("accepted"), error.isEmpty()},
                  {QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error)},
                  {QStringLiteral("warnings"), QJsonArray()},
                  {QStringLiteral("ended"), QJsonValue()},
                  {QStringLiteral("endReason"), QJsonValue()}};
    // Connections beyond kMaxSummaryItems push out the oldest entry without counting it as
    // dropped. After that, endConnection and addConnectionWarning find nothing for the evicted id.
    if (m_connections.size() >= kMaxSummaryItems)
        m_connections.removeFirst();
    m_connections.append(c);
    std::fprintf(stderr, "[standin-host] control %s connection %lld from %s%s%s\n",
                 qPrintable(transport), qint64(id), qPrintable(peer),
                 error.isEmpty() ? "" : ": refused, ", qPrintable(error));
    return id;
}

void ControlLog::endConnection(qint64 id, const QString& reason)
{
    for (QJsonObject& c : m_connections) {
        // Requiring ended to still be null means only the first end is recorded. Later calls for
        // the same id change nothing and print nothing.
        if (c.value(QStringLiteral("id")).toInteger() == id &&
            c.value(QStringLiteral("ended")).isNull()) {
            c[QStringLiteral("ended")] = now();
            c[QStringLiteral("endReason")] = reason;
            std::fprintf(stderr, "[standin-host] control connection %lld ended: %s\n", qint64(id),
                         qPrintable(reason));
        }
    }
}

void ControlLog::addConnectionWarning(qint64 id, const QString& text)
{
    for (QJsonObject& c : m_connections) {
        if (c.value(QStringLiteral("id")).toInteger() == id) {
            // value() hands back a copy, so the array is taken out, extended and written back into
            // the entry.
            QJsonArray warnings = c.value(QStringLiteral("warnings")).toArray();
            warnings.append(text);
            c[QStringLiteral("warnings")] = warnings;
        }
    }
}

// Returns JSON null when the id was never issued or its entry has been evicted.
QJsonValue ControlLog::connectionJson(qint64 id) const
{
    for (const QJsonObject& c : m_connections) {
        if (c.value(QStringLiteral("id")).toInteger() == id)
            return c;
    }
    return QJsonValue();
}

void ControlLog::addMessage(QJsonObject record)
{
    const QString kind = record.value(QStringLiteral("kind")).toString();
    const QJsonObject values = record.value(QStringLiteral("values")).toObject();
    // Only a JSON null error counts as clean. The kind is still counted below even when the record
    // carries an error.
    if (!record.value(QStringLiteral("error")).isNull())
        ++m_errors;
    if (kind == QLatin1String("ping"))
        ++m_pings;
    else if (kind == QLatin1String("startA"))
        ++m_startA;
    else if (kind == QLatin1String("startB"))
        ++m_startB;
    else if (kind == QLatin1String("keyFrameRequest"))
        ++m_keyFrames;
    else if (kind == QLatin1String("inputData"))
        ++m_input;
    else if (kind == QLatin1String("frameFecStatus"))
        ++m_fec;
    else if (kind == QLatin1String("lossStatistics") && !values.isEmpty())
        m_lossStats = values;
    else if (kind == QLatin1String("invalidateReferenceFrames") && !values.isEmpty() &&
             m_rfiRanges.size() < kMaxSummaryItems)
        m_rfiRanges.append(QJsonArray{values.value(QStringLiteral("first")),
                                      values.value(QStringLiteral("last"))});
    else if (kind == QLatin1String("cursorControl") && !values.isEmpty() &&
             m_cursorControl.size() < kMaxSummaryItems)
        m_cursorControl.append(values.value(QStringLiteral("show")));
    // Pings and input data are left out of stderr only; they are still recorded below.
    if (kind != QLatin1String("ping") && kind != QLatin1String("inputData"))
        std::fprintf(stderr, "[standin-host] control received %s %s%s%s\n",
                     qPrintable(record.value(QStringLiteral("type")).toString()), qPrintable(kind),
                     record.value(QStringLiteral("error")).isNull() ? "" : ": ",
                     qPrintable(record.value(QStringLiteral("error")).toString()));
    // Read before the move on the next line, which leaves record empty.
    const bool wellFormed = record.value(QStringLiteral("error")).isNull();
    append(m_messages, std::move(record));
    // Only messages whose error is JSON null reach the observer, and only when one has been set.
    if (m_observer && wellFormed)
        m_observer(kind, values);
}

void ControlLog::addSent(QJsonObject record)
{
    append(m_sent, std::move(record));
}

// Some summary keys differ from the member names, for example m_keyFrames becomes keyFrameRequests
// and m_input becomes inputPackets.
QJsonObject ControlLog::toJson() const
{
    QJsonArray connections, messages, sent;
    for (const QJsonObject& c : m_connections)
        connections.append(c);
    for (const QJsonObject& m : m_messages)
        messages.append(m);
    for (const QJsonObject& s : m_sent)
        sent.append(s);
    return QJsonObject{
        {QStringLiteral("connections"), connections},
        {QStringLiteral("messages"), messages},
        {QStringLiteral("sent"), sent},
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("pings"), m_pings},
                                                {QStringLiteral("startA"), m_startA},
                                                {QStringLiteral("startB"), m_startB},
                                                {QStringLiteral("keyFrameRequests"), m_keyFrames},
                                                {QStringLiteral("rfiRanges"), m_rfiRanges},
                                                {QStringLiteral("lossStatistics"), m_lossStats},
                                                {QStringLiteral("inputPackets"), m_input},
                                                {QStringLiteral("cursorControl"), m_cursorControl},
                                                {QStringLiteral("frameFecStatus"), m_fec},
                                                {QStringLiteral("errors"), m_errors},
                                                {QStringLiteral("dropped"), m_dropped}}}};
}

// Accepted connections that have not ended are kept so that a later endConnection still finds
// them. The seq and connection-id counters and the observer survive the reset.
void ControlLog::clear()
{
    QList<QJsonObject> open;
    for (const QJsonObject& c : m_connections) {
        if (c.value(QStringLiteral("ended")).isNull() &&
            c.value(QStringLiteral("accepted")).toBool())
            open.append(c);
    }
    m_connections = open;
    m_messages.clear();
    m_sent.clear();
    m_dropped = m_pings = m_startA = m_startB = m_keyFrames = m_input = m_fec = m_errors = 0;
    m_rfiRanges = {};
    m_cursorControl = {};
    m_lossStats = QJsonValue();
}
