/*
 * Records each RTSP exchange with its transport, peer, request, status, fault and error. It prints
 * one line per exchange on standard error. The records and the stored ANNOUNCE data can be
 * exported as JSON.
 */
#include "rtsplog.h"

#include <QJsonArray>

#include <cstdio>

namespace {

// Absent protocol fields become JSON null rather than an empty string. Bytes are read as Latin-1.
QJsonValue text(const QByteArray& bytes)
{
    return bytes.isNull() ? QJsonValue() : QJsonValue(QString::fromLatin1(bytes));
}

} // namespace

void RtspLog::append(RtspRecord record)
{
    record.seq = m_nextSeq++;
    // An empty method or target prints as "-". The error is appended after a space only when there
    // is one.
    std::fprintf(stderr, "[standin-host] rtsp %s %s %s %s -> %d%s%s\n",
                 qPrintable(record.transport), qPrintable(record.peer),
                 record.request.method.isEmpty() ? "-" : record.request.method.constData(),
                 record.request.target.isEmpty() ? "-" : record.request.target.constData(),
                 record.status, record.error.isEmpty() ? "" : " ", qPrintable(record.error));
    m_records.append(std::move(record));
    if (m_records.size() > kMaxRecords)
        m_records.removeFirst();
}

QJsonObject RtspLog::toJson() const
{
    QJsonArray requests;
    for (const RtspRecord& r : m_records) {
        QJsonArray headers;
        for (const auto& h : r.request.headers)
            headers.append(QJsonArray{text(h.first), text(h.second)});
        requests.append(QJsonObject{
            {QStringLiteral("seq"), r.seq},
            {QStringLiteral("time"), r.time.toString(Qt::ISODateWithMs)},
            {QStringLiteral("transport"), r.transport},
            {QStringLiteral("peer"), r.peer},
            {QStringLiteral("method"), text(r.request.method)},
            {QStringLiteral("target"), text(r.request.target)},
            {QStringLiteral("protocol"), text(r.request.protocol)},
            {QStringLiteral("headers"), headers},
            {QStringLiteral("payload"), QString::fromLatin1(r.request.payload)},
            {QStringLiteral("status"), r.status},
            {QStringLiteral("fault"), r.fault},
            {QStringLiteral("error"), r.error.isEmpty() ? QJsonValue() : QJsonValue(r.error)},
        });
    }
    // "announce" is null while m_announce holds nothing, which includes after clear.
    return QJsonObject{
        {QStringLiteral("requests"), requests},
        {QStringLiteral("announce"), m_announce ? QJsonValue(m_announce->toJson()) : QJsonValue()},
    };
}

void RtspLog::clear()
{
    m_records.clear();
    m_announce.reset();
    m_nextSeq = 1;
}
