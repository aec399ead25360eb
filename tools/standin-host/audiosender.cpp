/*
 * Runs the host's audio stream. startRun, on the main thread, checks the negotiated parameters and
 * the session key, then builds and configures an Opus multistream encoder. It publishes the run's
 * parameters under m_mutex and launches run on the sender thread with its own copy of RunSetup.
 * run paces one packet per packet duration: it synthesizes the tones, encodes them, pads them to
 * one size, packetizes and optionally dumps them, sends the datagrams, and adds the counts to the
 * shared records while its generation is current. tick refreshes the live settings that run reads
 * for every packet, and toJson reports the records.
 */
#include "audiosender.h"

#include "audiopacketizer.h"
#include "hostconfig.h"
#include "hoststate.h"

#include <QFile>

#include <opus_multistream.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opus runs at 48 kHz here, so a 5 ms packet holds 240 samples per channel. The Opus size limit
// below works out to 1400 - 12 - 16 = 1372 bytes.
constexpr int kSampleRate = 48000;
// The client reads audio into 1400 bytes: room for the RTP header and the most that the
// cipher's padding adds.
constexpr int kMaxOpusBytes = 1400 - AudioPacketizer::kRtpHeaderBytes - 16;
constexpr int kDefaultBitrateBpsPerChannel = 48000;
constexpr double kToneAmplitude = 0.2512; // -12 dBFS
constexpr double kPi = 3.14159265358979323846;
// A sender that fell this far behind its packet clock starts the clock afresh instead of racing.
constexpr auto kMaxLag = std::chrono::seconds(1);
// A persistent send failure adds at most ten texts to the reported errors.
constexpr int kMaxSendErrorTexts = 10;

// The Opus packets of a run as the client gets them after decryption: a 32-bit big-endian
// length before each. Flushed per packet, so a test can read it while the stream runs.
class AudioDump
{
public:
    ~AudioDump() { close(); }

    bool open(const QString& path, QString& error)
    {
        // Binary mode, so the length prefixes are written byte for byte. The path goes through
        // QFile::encodeName to get the local file-system encoding.
        m_file = std::fopen(QFile::encodeName(path).constData(), "wb");
        if (!m_file)
            error = QStringLiteral("cannot create %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return m_file != nullptr;
    }

    bool write(const QByteArray& packet, QString& error)
    {
        // With no file open, writing is a no-op success, so once a failure has closed the dump,
        // later packets add no further errors.
        if (!m_file)
            return true;
        const quint32 n = quint32(packet.size());
        // For example, a 160-byte packet gets the prefix 00 00 00 A0.
        const unsigned char length[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16),
                                         (unsigned char)(n >> 8), (unsigned char)n};
        // Any short write or failed flush closes the dump.
        if (std::fwrite(length, 1, 4, m_file) == 4 &&
            std::fwrite(packet.constData(), 1, size_t(n), m_file) == n && std::fflush(m_file) == 0)
            return true;
        error = QStringLiteral("cannot write the audio dump: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        close();
        return false;
    }

    void close()
    {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
    }

    bool isOpen() const { return m_file != nullptr; }

private:
    std::FILE* m_file = nullptr;
};

// One packet of every channel's tone, interleaved, from sample `first` of the run on; the
// phase is computed from the sample index, so packets join without a click.
void fillTones(std::vector<float>& pcm, int channels, int samples, quint64 first)
{
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Reducing hz * index modulo the sample rate drops whole periods, which keeps the
            // sine's argument below 2π however long the run lasts. For example, 330 Hz at sample
            // 48000 gives 0, the same phase as sample 0.
            const quint64 cycle = quint64(audioToneHz(c)) * (first + quint64(i)) % kSampleRate;
            pcm[size_t(i * channels + c)] =
                float(kToneAmplitude * std::sin(2 * kPi * double(cycle) / kSampleRate));
        }
    }
}

} // namespace

AudioLiveSettings AudioLiveSettings::fromConfig(const QJsonObject& a)
{
    AudioLiveSettings s;
    // QJsonValue's toInt and toBool return the given default when a key is missing or has another
    // type, so absent keys keep the defaults.
    s.maxPackets = a.value(QStringLiteral("maxPackets")).toInt(s.maxPackets);
    s.fec = a.value(QStringLiteral("fec")).toBool(s.fec);
    s.badFecBase = a.value(QStringLiteral("badFecBase")).toBool(s.badFecBase);
    return s;
}

AudioSender::AudioSender(HostConfig& config, HostState& state)
    : MediaSender("audio", "audio", config, state)
{}

AudioSender::~AudioSender()
{
    close();
}

void AudioSender::startRun(const ClientDescription& announce)
{
    RunSetup setup;
    QString error;
    // Every refusal returns before beginRunLocked, so no run starts and only the error is
    // recorded.
    if (!audioParamsFromDescription(announce,
                                    m_config.json().value(QStringLiteral("describe")).toObject(),
                                    setup.params, error)) {
        addError(QStringLiteral("refusing to stream: ") + error);
        return;
    }
    const AudioParams& p = setup.params;
    // AES-128 needs exactly 16 key bytes; with any other nonempty key, AudioPacketizer would fail
    // on the first packet.
    if (p.encrypted && m_state.rtspKey.size() != 16) {
        addError(QStringLiteral("refusing to stream: audio encryption needs the session key"));
        return;
    }
    const QJsonObject audio = m_config.json().value(QStringLiteral("audio")).toObject();
    const int configured = audio.value(QStringLiteral("bitrateBps")).toInt();
    // A positive configured rate wins. Otherwise the rate is 48 kbit/s per channel, which gives
    // 288000 bit/s for 6 channels.
    setup.bitrateBps = configured > 0 ? configured : kDefaultBitrateBpsPerChannel * p.channels;

    // Eight entries cover the largest channel count that audioParamsFromDescription accepts.
    unsigned char mapping[8] = {};
    for (int c = 0; c < p.channels; ++c)
        mapping[c] = (unsigned char)p.mapping[c];
    int rc = OPUS_OK;
    OpusMSEncoder* encoder =
        opus_multistream_encoder_create(kSampleRate, p.channels, p.streams, p.coupledStreams,
                                        mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &rc);
    if (!encoder) {
        addError(QStringLiteral("refusing to stream: the Opus encoder refuses %1 channels in %2 "
                                "streams (%3 coupled): %4")
                     .arg(p.channels)
                     .arg(p.streams)
                     .arg(p.coupledStreams)
                     .arg(QLatin1String(opus_strerror(rc))));
        return;
    }
    // The encoder is owned from here on: the early return below destroys it, and the copy of setup
    // in the sender thread keeps it alive for the run.
    setup.encoder.reset(encoder, opus_multistream_encoder_destroy);
    // A constant bit rate makes every packet the same size, as the block parity needs.
    if ((rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(setup.bitrateBps))) !=
            OPUS_OK ||
        (rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(0))) != OPUS_OK) {
        addError(QStringLiteral("refusing to stream: the Opus encoder refuses %1 bit/s CBR: %2")
                     .arg(setup.bitrateBps)
                     .arg(QLatin1String(opus_strerror(rc))));
        return;
    }
    if (p.encrypted) {
        setup.key = m_state.rtspKey;
        setup.keyId = quint32(m_state.rtspKeyId); // its 32-bit two's complement
    }
    // Cut to 16 bits; a missing value gives 0.
    setup.firstSequence = quint16(audio.value(QStringLiteral("firstSequence")).toInt());
    const QString dumpDir = audio.value(QStringLiteral("dumpDir")).toString();
    const AudioLiveSettings live = AudioLiveSettings::fromConfig(audio);
    sockaddr_in client;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // beginRunLocked supplies the run number for the dump name, the generation and the client
        // address. The records are reset in the same locked section, so GET /audio never shows
        // this run's parameters with the previous run's sequence numbers.
        const RunStart start = beginRunLocked();
        if (!dumpDir.isEmpty())
            setup.dumpPath = dumpDir + QStringLiteral("/audio-%1.opus.bin").arg(start.run);
        m_dumpFile = setup.dumpPath;
        QJsonObject params = p.toJson();
        params[QStringLiteral("bitrateBps")] = setup.bitrateBps;
        m_params = params;
        m_live = live;
        m_firstSequence = m_lastSequence = m_packetBytes = QJsonValue();
        setup.generation = start.generation;
        client = start.client;
    }
    std::fprintf(stderr,
                 "[standin-host] audio: streaming %d channels (%d streams, %d coupled) in %d ms "
                 "packets at %d bit/s to %s%s\n",
                 p.channels, p.streams, p.coupledStreams, p.packetDurationMs, setup.bitrateBps,
                 qPrintable(udpAddressText(client)), p.encrypted ? ", encrypted" : "");
    // The lambda holds its own copy of setup, which outlives startRun.
    launch([this, setup] { run(setup); });
}

void AudioSender::tick()
{
    // The config is read before the lock is taken, so the lock covers only the copy.
    const AudioLiveSettings live =
        AudioLiveSettings::fromConfig(m_config.json().value(QStringLiteral("audio")).toObject());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live = live;
}

void AudioSender::forgetRecords()
{
    // Resets only the counters; the parameters, dump path and sequence fields are left to
    // resetRecords.
    m_packetsSent = m_fecPacketsSent = m_blocksSent = m_unprotectedBlocks = 0;
    m_paddedPackets = m_bytesSent = 0;
}

void AudioSender::resetRecords()
{
    // These read as null in GET /audio until a new run publishes them.
    m_params = QJsonValue();
    m_dumpFile.clear();
    m_firstSequence = m_lastSequence = m_packetBytes = QJsonValue();
}

QJsonObject AudioSender::toJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonValue params = m_params;
    // The live fec settings can change mid-run, so they are overlaid on the parameters fixed at
    // the run's start. With no run yet, params stays null.
    if (params.isObject()) {
        QJsonObject o = params.toObject();
        o[QStringLiteral("fec")] = m_live.fec;
        o[QStringLiteral("badFecBase")] = m_live.badFecBase;
        params = o;
    }
    QJsonObject json{
        {QStringLiteral("params"), params},
        {QStringLiteral("packetsSent"), m_packetsSent},
        {QStringLiteral("fecPacketsSent"), m_fecPacketsSent},
        {QStringLiteral("blocksSent"), m_blocksSent},
        {QStringLiteral("unprotectedBlocks"), m_unprotectedBlocks},
        {QStringLiteral("paddedPackets"), m_paddedPackets},
        {QStringLiteral("bytesSent"), m_bytesSent},
        {QStringLiteral("firstSequence"), m_firstSequence},
        {QStringLiteral("lastSequence"), m_lastSequence},
        {QStringLiteral("packetBytes"), m_packetBytes},
        {QStringLiteral("dumpFile"), m_dumpFile.isEmpty() ? QJsonValue() : m_dumpFile},
    };
    addCommonJson(json);
    return json;
}

// The sender thread: one streaming run, from the first packet to a stop.
void AudioSender::run(const RunSetup& setup)
{
    const quint64 generation = setup.generation;
    const AudioParams& p = setup.params;
    // Records go in only while no reset has made this run stale.
    const auto locked = [&](const auto& fn) { return MediaSender::locked(generation, fn); };
    const auto report = [&](const QString& text) { MediaSender::report(generation, text); };

    QString reason, error;
    AudioDump dump;
    // A dump that cannot be created is reported, and the run streams without it.
    if (!setup.dumpPath.isEmpty() && !dump.open(setup.dumpPath, error))
        report(error);
    AudioPacketizer packetizer(setup.firstSequence, p.packetDurationMs, setup.key, setup.keyId);
    const int samples = p.samplesPerPacket();
    std::vector<float> pcm(size_t(samples * p.channels));
    QByteArray buffer(kMaxOpusBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    const auto interval = std::chrono::milliseconds(p.packetDurationMs);
    auto next = Clock::now();
    quint64 firstSample = 0;
    qint64 packets = 0, sendErrors = 0;
    // Stays -1 until the first packet fixes the size that later packets are padded to.
    int packetBytes = -1;
    bool sizeReported = false;

    while (reason.isEmpty()) {
        // If sleepUntil returns false, the loop ends with an empty reason, which is logged as a
        // stop.
        if (!sleepUntil(next))
            break;
        AudioLiveSettings live;
        sockaddr_in client = {};
        // The settings and client address are copied for every packet, so config changes and a new
        // client address take effect at the next packet.
        if (!locked([&] {
                live = m_live;
                client = m_client;
            }))
            break;
        // Checked before encoding, so maxPackets 3 sends exactly 3 data packets; 0 means no limit.
        if (live.maxPackets > 0 && packets >= live.maxPackets) {
            reason = QStringLiteral("maxPackets reached");
            break;
        }

        fillTones(pcm, p.channels, samples, firstSample);
        firstSample += quint64(samples);
        int length = opus_multistream_encode_float(setup.encoder.get(), pcm.data(), samples, bytes,
                                                   kMaxOpusBytes);
        if (length < 0) {
            report(QStringLiteral("Opus encoding failed: %1")
                       .arg(QLatin1String(opus_strerror(length))));
            reason = QStringLiteral("encoder failed");
            break;
        }
        // The bit rate is constant, so sizes should be too; a short packet can still be padded
        // (Opus padding), a long one leaves its block without parity.
        bool padded = false;
        // Example: a first packet of 60 bytes fixes the size, and a later 58-byte packet is padded
        // to 60. A 61-byte packet is reported once, and the packetizer then leaves its block
        // unprotected.
        if (packetBytes < 0) {
            packetBytes = length;
        } else if (length < packetBytes &&
                   opus_multistream_packet_pad(bytes, length, packetBytes, p.streams) == OPUS_OK) {
            length = packetBytes;
            padded = true;
        } else if (length != packetBytes && !sizeReported) {
            report(QStringLiteral("an Opus packet of %1 bytes among packets of %2 bytes")
                       .arg(length)
                       .arg(packetBytes));
            sizeReported = true;
        }
        // Copies only the encoded bytes out of the reusable buffer.
        const QByteArray opus(buffer.constData(), length);

        AudioPacketizerSettings ps;
        ps.fec = live.fec;
        ps.badFecBase = live.badFecBase;
        // The counters are read before and after add, so only this packet's change goes into the
        // shared totals.
        const qint64 protectedBefore = packetizer.protectedBlocks();
        const qint64 unprotectedBefore = packetizer.unprotectedBlocks();
        QList<AudioDatagram> datagrams;
        if (!packetizer.add(opus, ps, datagrams, error)) {
            report(error);
            reason = QStringLiteral("packetizing failed");
            break;
        }
        // Written only after add succeeds, so the dump holds only packets that went through the
        // packetizer.
        if (dump.isOpen() && !dump.write(opus, error))
            report(error);

        qint64 dataSent = 0, fecSent = 0, bytesSent = 0;
        QString sendError;
        // Datagrams whose send fails are skipped and left out of the counts.
        for (const AudioDatagram& d : datagrams) {
            if (!sendUdpDatagram(m_fd, client, d.bytes, sendError))
                continue;
            (d.fec ? fecSent : dataSent) += 1;
            bytesSent += d.bytes.size();
        }
        // sendErrors counts packets that had a send failure; no texts are reported after the
        // tenth.
        if (!sendError.isEmpty() && ++sendErrors <= kMaxSendErrorTexts)
            report(QStringLiteral("packet %1: %2").arg(packetizer.lastSequence()).arg(sendError));
        ++packets;
        locked([&] {
            m_packetsSent += dataSent;
            m_fecPacketsSent += fecSent;
            m_blocksSent += packetizer.protectedBlocks() - protectedBefore;
            m_unprotectedBlocks += packetizer.unprotectedBlocks() - unprotectedBefore;
            m_paddedPackets += padded ? 1 : 0;
            m_bytesSent += bytesSent;
            // Set only for the run's first recorded packet, since startRun cleared it to null.
            if (m_firstSequence.isNull())
                m_firstSequence = int(packetizer.lastSequence());
            m_lastSequence = int(packetizer.lastSequence());
            m_packetBytes = packetBytes;
        });

        // Adding the interval to the planned time, not to the current time, keeps the average rate
        // exact despite sleep jitter. When the loop falls more than one second behind, the
        // schedule restarts from now and the missed packets are never sent.
        next += interval;
        if (Clock::now() - next > kMaxLag)
            next = Clock::now();
    }

    dump.close();
    // The reason is still empty when sleepUntil or the generation check ended the loop.
    endRun(generation, reason);
    std::fprintf(stderr, "[standin-host] audio: run ended after %lld packets (%s)\n",
                 (long long)packets,
                 qPrintable(reason.isEmpty() ? QStringLiteral("stop") : reason));
}
