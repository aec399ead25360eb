// The host's live video stream. Listens on the video UDP port for the client's pings; once the
// client has played the RTSP session of the running game and pings, a sender thread draws the
// test card, encodes it, packetizes it with FEC, optionally encrypts it and sends it, paced, at
// the negotiated frame rate to where the pings come from. Key frames answer the control
// stream's requests. Records what it sent for the control endpoint (GET /video).
//
// Threads: everything public is called on the main thread (Qt event loop); the sender thread
// touches only the members under "Shared" (with m_mutex held) and the atomics.
#pragma once

#include "videoparams.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <thread>

class QSocketNotifier;
class HostConfig;
class HostState;
struct ClientDescription;

// The "video" section of the config, as the sender thread reads it (changes apply per frame).
struct VideoLiveSettings
{
    QString mode = QStringLiteral("normal"); // "silent", "withholdKeyFrames"
    int maxFrames = 0;
    int keyFrameIntervalFrames = 0;
    int fecPercentage = 20;
    int maxDataShardsPerBlock = 100;
    int minParityShards = 2;
    bool rtpExtension = false;
    bool padLastPacket = true;

    static VideoLiveSettings fromConfig(const QJsonObject& video);
};

class VideoSender : public QObject
{
public:
    static constexpr int kMaxFrameRecords = 10000;
    static constexpr int kMaxRequestRecords = 10000;
    static constexpr int kMaxErrors = 1000;

    VideoSender(HostConfig& config, HostState& state);
    ~VideoSender() override;

    bool listen(const QHostAddress& address, quint16 port, QString& error);
    quint16 port() const { return m_port; }
    // Stops a stream (waiting for the sender thread) and closes the port.
    void close();

    // The RTSP responder answered `method` with 200; `announce` is the client's last description.
    void rtspAnswered(const QByteArray& method, const ClientDescription& announce);
    // A message received on the control stream (kind and decoded values as the log has them).
    void controlMessage(const QString& kind, const QJsonObject& values);

    // Control endpoint. `lastFrames` < 0: all frame records.
    QJsonObject toJson(int lastFrames) const;
    void stop(const QString& reason);
    void forceKeyFrame();
    void forget();
    void reset();

private:
    // Who the stream belongs to: a launch, resume or new session key makes another one.
    struct Session
    {
        qint64 launches = 0;
        QJsonObject lastLaunch;
        QByteArray key;
        bool operator==(const Session& o) const
        {
            return launches == o.launches && lastLaunch == o.lastLaunch && key == o.key;
        }
    };
    struct RunSetup
    {
        VideoParams params;
        QByteArray key;
        QString hostVersion;
        bool longFrameHeader = false;
        quint16 firstSequence = 0;
        QString av1Encoder;
        QString dumpPath;
        sockaddr_in client = {};
        quint64 generation = 0;
    };
    struct RequestRecord
    {
        quint64 serial = 0;
        QString kind; // "keyFrame" or "invalidate"
        QJsonValue first, last;
        QString time;
        qint64 answeredByFrame = 0; // 0: not yet
    };

    Session currentSession() const;
    void readPings();
    void supervise();
    void startRun();
    void stopWorker(const QString& reason);
    void joinFinishedWorker();
    void addRequest(const QString& kind, const QJsonValue& first, const QJsonValue& last,
                    bool invalidate);
    void addError(const QString& text); // main thread; takes the lock
    void run(RunSetup setup);           // the sender thread

    HostConfig& m_config;
    HostState& m_state;
    int m_fd = -1;
    quint16 m_port = 0;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_supervisor;
    std::thread m_worker;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_workerActive{false};

    // Main thread only.
    bool m_armed = false;
    Session m_armedSession;
    ClientDescription m_armedAnnounce;
    std::chrono::steady_clock::time_point m_lastPing;

    // Shared: the sender thread and the main thread, with m_mutex held.
    mutable std::mutex m_mutex;
    quint64 m_generation = 0; // a reset makes a running sender's records stale
    VideoLiveSettings m_live;
    sockaddr_in m_client = {};
    bool m_haveClient = false;
    QString m_stateText = QStringLiteral("idle");
    QString m_stopReason;
    qint64 m_runs = 0;
    QJsonValue m_params;
    QString m_encoderName;
    QString m_dumpFile;
    qint64 m_pings = 0, m_pingErrors = 0;
    qint64 m_framesSent = 0, m_keyFramesSent = 0, m_framesWithheld = 0, m_framesDropped = 0;
    qint64 m_packetsSent = 0, m_dataPacketsSent = 0, m_parityPacketsSent = 0, m_bytesSent = 0;
    std::deque<QJsonObject> m_frames;
    QList<RequestRecord> m_requests;
    quint64 m_nextRequestSerial = 1;
    bool m_keyPending = false;
    bool m_invalidatePending = false;
    QStringList m_errors;
};
