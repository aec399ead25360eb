// Every RTSP request the host received, in order, and the client's last stream description:
// what the test control endpoint's GET /rtsp returns. One line per request on standard error.
// Main thread only.
#pragma once

#include "rtspmessage.h"
#include "streamdescription.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <optional>

struct RtspRecord
{
    qint64 seq = 0;
    QDateTime time;    // arrival, UTC
    QString transport; // "tcp", "tcp-encrypted" or "enet"
    QString peer;      // "address:port"
    RtspRequest request;
    int status = 0;   // of the answer; 0 when none was sent
    QJsonValue fault; // injected behaviour applied, or null
    QString error;    // why the request was refused or dropped; empty when served
};

class RtspLog
{
public:
    static constexpr int kMaxRecords = 10000;

    void append(RtspRecord record);
    void setAnnounce(ClientDescription description) { m_announce = std::move(description); }
    QJsonObject toJson() const;
    void clear();

private:
    QList<RtspRecord> m_records;
    std::optional<ClientDescription> m_announce;
    qint64 m_nextSeq = 1;
};
