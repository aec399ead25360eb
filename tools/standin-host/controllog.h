// What the control stream saw: its connections, every client message with its decoded values,
// every host message sent, and a summary of the requests that matter to the video side. What
// GET /control returns. Bounded; main thread only.
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>

class ControlLog
{
public:
    static constexpr int kMaxRecords = 10000;
    static constexpr int kMaxSummaryItems = 1000;

    // A new connection; returns its id. `error` non-empty: refused.
    qint64 addConnection(const QString& transport, const QString& peer, int channels,
                         qint64 connectData, qint64 expectedConnectData, const QString& error);
    void endConnection(qint64 id, const QString& reason);
    // Something the connection's client did that works but is worth knowing (input IV reuse).
    void addConnectionWarning(qint64 id, const QString& text);

    // A received message: `record` holds the transport fields; kind/values/error feed the
    // summary.
    void addMessage(QJsonObject record);
    // Sees every well-formed received message (kind, decoded values), from either transport:
    // the video sender answers key-frame and invalidation requests from here.
    void setObserver(std::function<void(const QString&, const QJsonObject&)> observer)
    {
        m_observer = std::move(observer);
    }
    void addSent(QJsonObject record);

    QJsonObject toJson() const; // without state and ports, which the server adds
    QJsonValue connectionJson(qint64 id) const;
    void clear();

private:
    static QString now();
    void append(QList<QJsonObject>& list, QJsonObject record);

    QList<QJsonObject> m_connections;
    QList<QJsonObject> m_messages;
    QList<QJsonObject> m_sent;
    qint64 m_nextConnection = 1;
    qint64 m_nextSeq = 1;
    qint64 m_dropped = 0;
    qint64 m_pings = 0, m_startA = 0, m_startB = 0, m_keyFrames = 0, m_input = 0, m_fec = 0;
    qint64 m_errors = 0;
    QJsonArray m_rfiRanges;
    QJsonArray m_cursorControl;
    QJsonValue m_lossStats;
    std::function<void(const QString&, const QJsonObject&)> m_observer;
};
