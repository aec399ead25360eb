/*
 * Keeps the host's control-API request records with running sequence numbers. Each record is
 * written as one line on standard error, with stream keys redacted. The records can be returned as
 * JSON, optionally only those for one path. The stored query stays exactly as received; only the
 * stderr line goes through redactQuery.
 */
#include "requestlog.h"

#include <QJsonObject>
#include <QStringList>

#include <cstdio>

namespace {

// Query parameters whose values are stream keys (the client's log redacts the same two).
const char* const kSecretParameters[] = {"rikey", "rikeyid"};

// Keeps absent and empty apart: a null string becomes JSON null, while an empty one becomes "".
QJsonValue nullable(const QString& text)
{
    return text.isNull() ? QJsonValue() : QJsonValue(text);
}

} // namespace

QString redactQuery(const QString& query)
{
    QStringList parts = query.split(QLatin1Char('&'));
    for (QString& part : parts) {
        // Only name=value parts are rewritten. "rikey=ab&x=1" becomes "rikey=<redacted>&x=1",
        // while a bare "rikey" with no '=' stays as it is.
        const int eq = part.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? part : part.left(eq);
        for (const char* secret : kSecretParameters) {
            if (name == QLatin1String(secret) && eq >= 0)
                part = name + QStringLiteral("=<redacted>");
        }
    }
    return parts.join(QLatin1Char('&'));
}

void RequestLog::append(RequestRecord record)
{
    record.seq = m_nextSeq++;
    // Only the first 16 characters of the certificate hash appear in the log line; the stored
    // record keeps the full value.
    const QString cert = record.clientCertSha256.isNull()
                             ? QStringLiteral("none")
                             : record.clientCertSha256.left(16) +
                                   (record.clientTrusted ? QStringLiteral(" (trusted)")
                                                         : QStringLiteral(" (untrusted)"));
    // Concatenated rather than arg()-chained: a query may itself contain "%1"-like escapes.
    const QString line =
        QStringLiteral("[standin-host] ") + record.time.toString(Qt::ISODateWithMs) +
        QStringLiteral(" #") + QString::number(record.seq) + QLatin1Char(' ') + record.scheme +
        QLatin1Char(' ') + record.method + QLatin1Char(' ') + record.path +
        (record.query.isEmpty() ? QString() : QLatin1Char('?') + redactQuery(record.query)) +
        QStringLiteral(" from ") + record.peer + QStringLiteral(" client-cert ") + cert +
        QStringLiteral(" -> http ") + QString::number(record.httpStatus) +
        QStringLiteral(" status ") + QString::number(record.statusCode) +
        (record.fault.isNull() ? QString() : QStringLiteral(" (injected)")) + QLatin1Char('\n');
    std::fputs(line.toUtf8().constData(), stderr);

    m_records.append(std::move(record));
    // Past kMaxRecords the oldest record is dropped, but seq keeps counting, so the first seq in
    // the list can be greater than 1.
    if (m_records.size() > kMaxRecords)
        m_records.removeFirst();
}

QJsonArray RequestLog::toJson(const QString& pathFilter) const
{
    QJsonArray list;
    for (const RequestRecord& r : m_records) {
        // An empty filter returns every record. Otherwise the path must match exactly; there is no
        // prefix matching.
        if (!pathFilter.isEmpty() && r.path != pathFilter)
            continue;
        QJsonObject o;
        o[QStringLiteral("seq")] = r.seq;
        o[QStringLiteral("time")] = r.time.toString(Qt::ISODateWithMs);
        o[QStringLiteral("scheme")] = r.scheme;
        o[QStringLiteral("method")] = r.method;
        o[QStringLiteral("path")] = r.path;
        o[QStringLiteral("query")] = r.query;
        o[QStringLiteral("uniqueid")] = nullable(r.uniqueid);
        o[QStringLiteral("uuid")] = nullable(r.uuid);
        o[QStringLiteral("clientCertSha256")] = nullable(r.clientCertSha256);
        o[QStringLiteral("clientTrusted")] = r.clientTrusted;
        o[QStringLiteral("peer")] = r.peer;
        o[QStringLiteral("httpStatus")] = r.httpStatus;
        o[QStringLiteral("statusCode")] = r.statusCode;
        o[QStringLiteral("fault")] = r.fault;
        list.append(o);
    }
    return list;
}

void RequestLog::clear()
{
    m_records.clear();
    // Numbering starts again at 1, so seq values can repeat across a clear.
    m_nextSeq = 1;
}
