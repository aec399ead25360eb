// The host's live audio stream. Listens on the audio UDP port for the client's pings; once the
// client has played the RTSP session of the running game and pings, a sender thread makes a
// test tone per channel, encodes it with the Opus multistream encoder at a constant bit rate in
// the negotiated layout, and sends one RTP packet per packet duration, with two FEC packets per
// block of four, to where the pings come from. Records what it sent for the control endpoint
// (GET /audio).
//
// Threads: as MediaSender; the sender thread touches only the members under "Shared" (with
// m_mutex held) and the atomics.
#pragma once

#include "audioparams.h"
#include "mediasender.h"

#include <QJsonObject>

#include <memory>

class HostConfig;
class HostState;
struct OpusMSEncoder;

// The "audio" section of the config, as the sender thread reads it (changes apply per packet).
struct AudioLiveSettings
{
    int maxPackets = 0;
    bool fec = true;
    bool badFecBase = false;

    static AudioLiveSettings fromConfig(const QJsonObject& audio);
};

class AudioSender : public MediaSender
{
public:
    AudioSender(HostConfig& config, HostState& state);
    ~AudioSender() override;

    // Control endpoint.
    QJsonObject toJson() const;

private:
    struct RunSetup
    {
        AudioParams params;
        int bitrateBps = 0;
        std::shared_ptr<OpusMSEncoder> encoder;
        QByteArray key; // empty: not encrypted
        quint32 keyId = 0;
        quint16 firstSequence = 0;
        QString dumpPath;
        quint64 generation = 0;
    };

    void startRun(const ClientDescription& announce) override;
    void tick() override;
    void forgetRecords() override;
    void resetRecords() override;
    void run(const RunSetup& setup); // the sender thread

    // Shared: the sender thread and the main thread, with m_mutex held.
    AudioLiveSettings m_live;
    QJsonValue m_params;
    QString m_dumpFile;
    qint64 m_packetsSent = 0, m_fecPacketsSent = 0, m_blocksSent = 0, m_unprotectedBlocks = 0;
    qint64 m_paddedPackets = 0, m_bytesSent = 0;
    QJsonValue m_firstSequence, m_lastSequence, m_packetBytes;
};
