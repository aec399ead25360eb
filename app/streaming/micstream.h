// The user's microphone to the host: capture of the default input device, 20 ms mono Opus
// packets at 48 kHz behind a 12-byte header, sent through the engine's microphone channel.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>

class QAudioSource;
class QIODevice;
class QTimer;
struct OpusEncoder;
struct SwrContext;

// Owned by the session; every member runs on the session's (user-interface) thread, where the
// audio source delivers its notifications and both timers run.
class MicStream : public QObject
{
    Q_OBJECT

public:
    // The engine's microphone channel; tests put their own in its place.
    struct Channel
    {
        std::function<int()> open;
        std::function<int(const char* data, int length)> send;
        std::function<void()> close;
    };

    static constexpr int kSampleRate = 48000;
    static constexpr int kFrameSamples = 960;             // 20 ms
    static constexpr int kFrameBytes = kFrameSamples * 2; // mono, 16-bit
    static constexpr int kHeaderBytes = 12;
    static constexpr int kMaxOpusBytes = 4000;
    static constexpr int kMaxConsecutiveFailures = 10;

    explicit MicStream(QObject* parent = nullptr);
    MicStream(const Channel& channel, QObject* parent);
    ~MicStream() override;

    // Opens the default input device, the encoder and the channel; false (everything released)
    // when one of them cannot be had, or when already started.
    bool start();
    // Starts without a capture device: PCM comes through `takePcm` (tests, and no other use).
    bool startWithoutCapture();
    void stop();
    bool isStarted() const { return m_Started; }

    // Captured 48 kHz mono 16-bit PCM: cut into 20 ms frames and encoded; the remainder waits.
    void takePcm(const QByteArray& pcm);
    // The 12-byte header of packet `sequence` at `timestamp` of stream `streamId`.
    static QByteArray header(quint16 sequence, quint32 timestamp, quint32 streamId);

    // Sends what is queued; runs every 20 ms.
    void sendLoop();

    int queuedPackets() const { return int(m_Queue.size()); }
    int bufferedBytes() const { return int(m_Pcm.size()); }
    // Consecutive failed sends across all streams of the process.
    static int failedSends();
    static void resetFailedSends();

signals:
    // Ten sends in a row failed and the stream stopped itself.
    void stoppedAfterFailures();

private:
    bool openEncoderAndChannel();
    bool openCapture();
    void onAudio();
    void logSummary();
    void release();

    Channel m_Channel;
    bool m_Started = false;
    QAudioSource* m_Source = nullptr;
    QIODevice* m_Device = nullptr;
    SwrContext* m_Resampler = nullptr; // when the device gives another rate or layout
    int m_CaptureChannels = 1;
    int m_CaptureRate = kSampleRate;
    OpusEncoder* m_Encoder = nullptr;
    QByteArray m_Pcm;
    QList<QByteArray> m_Queue;
    QTimer* m_SendTimer;
    QTimer* m_SummaryTimer;
    quint16 m_Sequence = 0;
    quint32 m_Timestamp = 0;
    quint32 m_StreamId = 0;

    // Since the last summary.
    qint64 m_PcmBytes = 0;
    qint64 m_OpusBytes = 0;
    qint64 m_PacketsSent = 0;
    qint64 m_PayloadBytesSent = 0;
    qint64 m_IdleTicks = 0;
};
