// The host's microphone port: receives the client's microphone datagrams (a 12-byte header, then
// one Opus packet of 20 ms, 48 kHz mono), checks the header and the sequence and timestamp
// continuity of each run (one run per stream identifier), decodes the Opus packets with libopus
// and keeps the current run's PCM (the last 30 s) for the control endpoint.
//
// Threads: everything runs on the main thread (Qt event loop); decoding one 20 ms mono packet is
// far cheaper than the time between two of them.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

class QSocketNotifier;
struct OpusDecoder;

class MicReceiver : public QObject
{
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kMaxPcmSeconds = 30;

    MicReceiver();
    ~MicReceiver() override;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    quint16 port() const { return m_port; }
    void close();

    // Control endpoint: counters, runs and the latest arrivals.
    QJsonObject toJson() const;
    // The current run's last `seconds` of decoded PCM (all that is kept when `seconds` <= 0), as
    // signed 16-bit little-endian mono samples at 48 kHz; `streamId` is -1 without a run.
    QByteArray pcm(double seconds, qint64& streamId) const;
    // Forget runs, counters, arrivals and errors; the port stays.
    void reset();

private:
    struct Run
    {
        quint32 streamId = 0;
        QString peer;
        qint64 packets = 0;
        quint16 firstSeq = 0, lastSeq = 0;             // lastSeq: the highest in sequence order
        quint32 firstTimestamp = 0, lastTimestamp = 0; // of firstSeq / lastSeq
        qint64 gaps = 0, missing = 0, repeats = 0, outOfOrder = 0, badTimestampSteps = 0;
        qint64 opusErrors = 0, badDuration = 0, notMono = 0, concealedFrames = 0;
        qint64 firstArrivalMonoUs = 0, lastArrivalMonoUs = 0;
        qint64 decodedSamples = 0;
        quint64 window = 0; // bit i: lastSeq - i has arrived
        QJsonObject toJson() const;
    };
    struct Arrival
    {
        qint64 monoUs;
        quint32 streamId;
        quint16 seq;
        int bytes;
    };

    void readDatagrams();
    // One datagram that arrived from `from` (address:port) just now.
    void receive(const QByteArray& datagram, const QString& from);
    void malformed(const char* reason, const QString& text);
    void logLimited(const QString& text);
    void startRun(quint32 streamId, const QString& from, quint16 seq, quint32 timestamp,
                  qint64 now);
    // Decodes `opus` (empty: conceal one lost frame) into the PCM ring; false on an Opus error.
    bool decode(const QByteArray& opus);
    void appendPcm(const qint16* samples, int count);

    int m_fd = -1;
    quint16 m_port = 0;
    QSocketNotifier* m_notifier = nullptr;

    qint64 m_datagrams = 0, m_packets = 0, m_bytes = 0;
    qint64 m_malformedShort = 0, m_malformedHeader = 0, m_malformedLong = 0, m_malformedOpus = 0;
    std::deque<Run> m_runs; // the last is the current one
    qint64 m_runsDropped = 0;
    std::deque<Arrival> m_arrivals;
    QStringList m_errors;
    qint64 m_logWindowStartUs = 0;
    int m_logLinesInWindow = 0;
    qint64 m_logSuppressed = 0;

    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> m_decoder;
    std::vector<qint16> m_pcm; // ring of the current run's last kMaxPcmSeconds
    size_t m_pcmNext = 0;
    size_t m_pcmCount = 0;
};
