// Every control-API request the host received, in order: what the test control endpoint's
// GET /requests returns, and one redacted line per request on standard error.
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

struct RequestRecord
{
    qint64 seq = 0; // 1, 2, ... since start or the last clear
    QDateTime time; // arrival, UTC
    QString scheme; // "http" or "https"
    QString method;
    QString path;     // "/agentserverinfo"
    QString query;    // as received, rikey included (tests compare exact bytes)
    QString uniqueid; // decoded query values; null when absent
    QString uuid;
    QString clientCertSha256;   // null when no client certificate (or plain HTTP)
    bool clientTrusted = false; // the certificate is the trusted one (paired)
    QString peer;               // "address:port"
    int httpStatus = 0;         // status line of the answer
    qint64 statusCode = 0;      // root status_code of the answer (0 when it has none)
    QJsonValue fault;           // injected behaviour applied, or null
};

// Query text with the values of "rikey" and "rikeyid" replaced, for logs.
QString redactQuery(const QString& query);

class RequestLog
{
public:
    // Oldest records are dropped beyond this many, so a long demo run stays bounded.
    static constexpr int kMaxRecords = 10000;

    // Stamps seq, stores the record and writes its log line.
    void append(RequestRecord record);
    QJsonArray toJson(const QString& pathFilter = QString()) const;
    void clear();

private:
    QList<RequestRecord> m_records;
    qint64 m_nextSeq = 1;
};
