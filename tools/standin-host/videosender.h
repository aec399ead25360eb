// The host's live video stream. Listens on the video UDP port for the client's pings; once the
// client has played the RTSP session of the running game and pings, a sender thread draws the
// picture (the test card or the desktop content), encodes it, packetizes it with FEC, optionally
// encrypts it and sends it, paced, at the negotiated frame rate to where the pings come from.
// Key frames answer the control stream's requests. Records what it sent, and when on the
// monotonic clock, for the control endpoint (GET /video).
//
// Threads: as MediaSender; the sender thread touches only the members under "Shared" (with
// m_mutex held) and the atomics.
#pragma once

#include "mediasender.h"
#include "videoparams.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <deque>

class HostConfig;
class HostState;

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
    bool stampCaptureTime = false;
    bool desktopContent = false; // "content": "desktop" rather than "testCard"

    static VideoLiveSettings fromConfig(const QJsonObject& video);
};

class VideoSender : public MediaSender
{
public:
    static constexpr int kMaxFrameRecords = 10000;
    static constexpr int kMaxRequestRecords = 10000;

    VideoSender(HostConfig& config, HostState& state);
    ~VideoSender() override;

    // A message received on the control stream (kind and decoded values as the log has them).
    void controlMessage(const QString& kind, const QJsonObject& values);

    // Control endpoint. `lastFrames` < 0: all frame records.
    QJsonObject toJson(int lastFrames) const;
    void forceKeyFrame();

private:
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

    void startRun(const ClientDescription& announce) override;
    void tick() override;
    void forgetRecords() override;
    void resetRecords() override;
    void addRequest(const QString& kind, const QJsonValue& first, const QJsonValue& last,
                    bool invalidate);
    void run(RunSetup setup); // the sender thread

    // Shared: the sender thread and the main thread, with m_mutex held.
    VideoLiveSettings m_live;
    QJsonValue m_params;
    QString m_encoderName;
    QString m_dumpFile;
    qint64 m_framesSent = 0, m_keyFramesSent = 0, m_framesWithheld = 0, m_framesDropped = 0;
    qint64 m_packetsSent = 0, m_dataPacketsSent = 0, m_parityPacketsSent = 0, m_bytesSent = 0;
    std::deque<QJsonObject> m_frames;
    QList<RequestRecord> m_requests;
    quint64 m_nextRequestSerial = 1;
    bool m_keyPending = false;
    bool m_invalidatePending = false;
};
