/*
 * Runs the host's video stream for one client at a time. startRun checks the announced parameters,
 * snapshots config and session state into a RunSetup under m_mutex, and launches run() on a sender
 * thread with its own copy. The thread loop paces frames on the steady clock and picks each
 * frame's type from pending requests and the live settings. It then draws, encodes, packetizes
 * with FEC, optionally seals and sends each frame in timed bursts, and stores a per-frame record.
 * The main thread feeds it through m_live (tick), the pending flags (addRequest) and the client
 * address. All of these are read under m_mutex, and every write from the thread goes through
 * locked(), which does nothing once the run's generation is stale. toJson reads the same state
 * back for the control endpoint.
 */
#include "videosender.h"

#include "aesgcm.h"
#include "desktoppicture.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "hostversion.h"
#include "streamdescription.h"
#include "testpicture.h"
#include "videodump.h"
#include "videoencoder.h"
#include "videopacketizer.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// Datagrams of a frame go out in groups spread over at most this long (and a quarter frame).
constexpr int kBurstDatagrams = 16;
// The real spread is min(kMaxSpread, interval / 4). At 60 fps the interval is about 16.7 ms, a
// quarter is about 4.2 ms, so 4 ms is used. At 120 fps a quarter is about 2.1 ms, which wins.
constexpr auto kMaxSpread = std::chrono::milliseconds(4);
// A sender that fell this far behind its frame clock starts the clock afresh instead of racing.
constexpr auto kMaxLag = std::chrono::seconds(1);
// RTP video timestamps count 90 kHz ticks, so frame n at 60 fps gets n * 1500.
constexpr int kRtpClockHz = 90000;
// IV layout as seal builds it: bytes 0–7 hold the datagram counter little-endian, bytes 8–9 stay
// zero, and bytes 10–11 are 'H' and 'V'.
constexpr int kIvBytes = 12;

// Microseconds of CLOCK_MONOTONIC: the clock of std::chrono::steady_clock on Linux, so a
// client on the same machine can set a frame's times against its own.
qint64 monotonicUs()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated to whole microseconds by integer division.
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

QJsonValue optionalUs(qint64 us)
{
    // Zero means "never happened" and is written as JSON null instead of 0.
    return us ? QJsonValue(us) : QJsonValue();
}

QString now()
{
    // UTC ISO 8601 with milliseconds, stamped on each request record.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray le32(quint32 v)
{
    // Little-endian byte order: 0x01020304 becomes the bytes 04 03 02 01.
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// The encrypted form of a datagram: IV, frame index, tag, ciphertext. The IV counts datagrams
// of the run, so it never repeats under one key.
bool seal(const QByteArray& key, quint64 counter, quint32 frameIndex, const QByteArray& plain,
          QByteArray& out)
{
    // Only the low 8 bytes of the IV vary, so up to 2^64 datagrams get distinct IVs under one key.
    QByteArray iv(kIvBytes, '\0');
    for (int i = 0; i < 8; ++i)
        iv[i] = char(counter >> (8 * i));
    iv[10] = 'H';
    iv[11] = 'V';
    QByteArray cipherText, tag;
    if (!aesGcmSeal(key, iv, plain, cipherText, tag))
        return false;
    // `out` is assigned only after encryption has consumed `plain`, so the caller may pass the
    // same array for both, as run() does.
    out = iv + le32(frameIndex) + tag + cipherText;
    return true;
}

} // namespace

// Each key that is missing or of the wrong JSON type keeps the struct's default. The exception is
// "content": anything other than the string "desktop" gives the test card.
VideoLiveSettings VideoLiveSettings::fromConfig(const QJsonObject& v)
{
    VideoLiveSettings s;
    s.mode = v.value(QStringLiteral("mode")).toString(s.mode);
    s.maxFrames = v.value(QStringLiteral("maxFrames")).toInt(s.maxFrames);
    s.keyFrameIntervalFrames =
        v.value(QStringLiteral("keyFrameIntervalFrames")).toInt(s.keyFrameIntervalFrames);
    s.fecPercentage = v.value(QStringLiteral("fecPercentage")).toInt(s.fecPercentage);
    s.maxDataShardsPerBlock =
        v.value(QStringLiteral("maxDataShardsPerBlock")).toInt(s.maxDataShardsPerBlock);
    s.minParityShards = v.value(QStringLiteral("minParityShards")).toInt(s.minParityShards);
    s.rtpExtension = v.value(QStringLiteral("rtpExtension")).toBool(s.rtpExtension);
    s.padLastPacket = v.value(QStringLiteral("padLastPacket")).toBool(s.padLastPacket);
    s.stampCaptureTime = v.value(QStringLiteral("stampCaptureTime")).toBool(s.stampCaptureTime);
    s.desktopContent = v.value(QStringLiteral("content")) == QLatin1String("desktop");
    return s;
}

VideoSender::VideoSender(HostConfig& config, HostState& state)
    : MediaSender("video", "video", config, state)
{}

VideoSender::~VideoSender()
{
    close();
}

void VideoSender::controlMessage(const QString& kind, const QJsonObject& values)
{
    // Kinds other than these two are ignored. The invalidation range is stored exactly as the
    // client sent it and is only reported.
    if (kind == QLatin1String("keyFrameRequest"))
        addRequest(QStringLiteral("keyFrame"), QJsonValue(), QJsonValue(), false);
    else if (kind == QLatin1String("invalidateReferenceFrames"))
        addRequest(QStringLiteral("invalidate"), values.value(QStringLiteral("first")),
                   values.value(QStringLiteral("last")), true);
}

void VideoSender::forceKeyFrame()
{
    addRequest(QStringLiteral("keyFrame"), QJsonValue(), QJsonValue(), false);
}

void VideoSender::addRequest(const QString& kind, const QJsonValue& first, const QJsonValue& last,
                             bool invalidate)
{
    // Requests can arrive from the main thread while the sender thread consumes the pending flags,
    // hence the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    RequestRecord r;
    // Serials start at 1 and only grow. run() compares them with a snapshot to decide which
    // requests a key frame answered.
    r.serial = m_nextRequestSerial++;
    r.kind = kind;
    r.first = first;
    r.last = last;
    r.time = now();
    // The request history is capped: at kMaxRequestRecords the oldest entry is dropped before
    // appending.
    if (m_requests.size() >= kMaxRequestRecords)
        m_requests.removeFirst();
    m_requests.append(r);
    // An invalidation sets only its own flag, so the next frame becomes a key frame only if a key
    // request is also pending.
    if (invalidate)
        m_invalidatePending = true;
    else
        m_keyPending = true;
}

void VideoSender::startRun(const ClientDescription& announce)
{
    RunSetup setup;
    QString error;
    // On refusal only an error is recorded, no thread is launched and the previous run's records
    // stay as they are.
    if (!videoParamsFromDescription(announce, setup.params, error)) {
        addError(QStringLiteral("refusing to stream: ") + error);
        return;
    }
    // Encrypted video needs a session key of exactly 16 bytes; any other size refuses the stream.
    if (setup.params.encrypted && m_state.rtspKey.size() != 16) {
        addError(QStringLiteral("refusing to stream: video encryption needs the session key"));
        return;
    }
    // Config and state are read before taking m_mutex, so the lock covers only the shared-member
    // updates.
    const QJsonObject video = m_config.json().value(QStringLiteral("video")).toObject();
    setup.key = m_state.rtspKey;
    setup.hostVersion =
        m_config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString();
    setup.longFrameHeader = video.value(QStringLiteral("longFrameHeader")).toBool();
    // A missing value gives 0, and larger numbers are cut to 16 bits (70000 becomes 4464).
    setup.firstSequence = quint16(video.value(QStringLiteral("firstSequence")).toInt());
    setup.av1Encoder = video.value(QStringLiteral("av1Encoder")).toString();
    const QString dumpDir = video.value(QStringLiteral("dumpDir")).toString();
    const VideoLiveSettings live = VideoLiveSettings::fromConfig(video);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The run number, client address and generation all come from the same locked step, so
        // they describe one run.
        const RunStart start = beginRunLocked();
        if (!dumpDir.isEmpty()) {
            // AV1 is dumped in an IVF container and HEVC or H.264 as raw streams. For example run
            // 3 with AV1 writes "<dumpDir>/video-3.ivf".
            const char* extension = setup.params.codec == VideoCodec::Av1    ? "ivf"
                                    : setup.params.codec == VideoCodec::Hevc ? "hevc"
                                                                             : "h264";
            setup.dumpPath =
                dumpDir +
                QStringLiteral("/video-%1.%2").arg(start.run).arg(QLatin1String(extension));
        }
        // Without a dumpDir this clears the previous run's dump file name, because setup.dumpPath
        // stays empty.
        m_dumpFile = setup.dumpPath;
        m_params = setup.params.toJson();
        m_encoderName.clear();
        m_live = live;
        m_keyPending = m_invalidatePending = false; // the first frame is a key frame anyway
        setup.client = start.client;
        setup.generation = start.generation;
    }
    std::fprintf(stderr, "[standin-host] video: streaming %dx%d@%d %s at %d kbit/s to %s%s\n",
                 setup.params.width, setup.params.height, setup.params.fps,
                 qPrintable(VideoParams::codecName(setup.params.codec)), setup.params.bitrateKbps,
                 qPrintable(udpAddressText(setup.client)),
                 setup.params.encrypted ? ", encrypted" : "");
    // The lambda captures setup by value, so the thread works on its own copy after startRun
    // returns.
    launch([this, setup] { run(setup); });
}

void VideoSender::tick()
{
    // Parsed outside the lock, then swapped in whole, so the sender thread never sees a
    // half-updated settings set. Changes take effect at its next frame.
    const VideoLiveSettings live =
        VideoLiveSettings::fromConfig(m_config.json().value(QStringLiteral("video")).toObject());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live = live;
}

void VideoSender::forgetRecords()
{
    // Drops the history and every counter but leaves the current run's parameters, which
    // resetRecords clears.
    m_frames.clear();
    m_requests.clear();
    m_framesSent = m_keyFramesSent = m_framesWithheld = m_framesDropped = 0;
    m_packetsSent = m_dataPacketsSent = m_parityPacketsSent = m_bytesSent = 0;
}

void VideoSender::resetRecords()
{
    m_params = QJsonValue();
    m_encoderName.clear();
    m_dumpFile.clear();
    m_keyPending = m_invalidatePending = false;
}

QJsonObject VideoSender::toJson(int lastFrames) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject params;
    if (m_params.isObject()) {
        params = m_params.toObject();
        // The stored params are extended with the encoder name and with the current live FEC and
        // RTP-extension settings, which can change mid-run.
        params[QStringLiteral("encoder")] =
            m_encoderName.isEmpty() ? QJsonValue() : QJsonValue(m_encoderName);
        params[QStringLiteral("fecPercentage")] = m_live.fecPercentage;
        params[QStringLiteral("maxDataShardsPerBlock")] = m_live.maxDataShardsPerBlock;
        params[QStringLiteral("minParityShards")] = m_live.minParityShards;
        params[QStringLiteral("rtpExtension")] = m_live.rtpExtension;
    }
    QJsonArray requests;
    for (const RequestRecord& r : m_requests)
        requests.append(QJsonObject{
            {QStringLiteral("kind"), r.kind},
            {QStringLiteral("first"), r.first},
            {QStringLiteral("last"), r.last},
            {QStringLiteral("time"), r.time},
            {QStringLiteral("answeredByFrame"),
             r.answeredByFrame ? QJsonValue(r.answeredByFrame) : QJsonValue()},
        });
    QJsonArray frames;
    // Keeps the newest lastFrames records. With 12 records and lastFrames 5, skip is 7 and records
    // 7–11 are returned. A value of 0 returns none, and a negative value or one too large returns
    // all.
    const size_t skip = lastFrames < 0 || size_t(lastFrames) >= m_frames.size()
                            ? 0
                            : m_frames.size() - size_t(lastFrames);
    for (size_t i = skip; i < m_frames.size(); ++i)
        frames.append(m_frames[i]);
    QJsonObject json{
        {QStringLiteral("params"), m_params.isObject() ? QJsonValue(params) : QJsonValue()},
        {QStringLiteral("framesSent"), m_framesSent},
        {QStringLiteral("keyFramesSent"), m_keyFramesSent},
        {QStringLiteral("framesWithheld"), m_framesWithheld},
        {QStringLiteral("framesDropped"), m_framesDropped},
        {QStringLiteral("packetsSent"), m_packetsSent},
        {QStringLiteral("dataPacketsSent"), m_dataPacketsSent},
        {QStringLiteral("parityPacketsSent"), m_parityPacketsSent},
        {QStringLiteral("bytesSent"), m_bytesSent},
        {QStringLiteral("dumpFile"), m_dumpFile.isEmpty() ? QJsonValue() : m_dumpFile},
        {QStringLiteral("requests"), requests},
        {QStringLiteral("frames"), frames},
    };
    addCommonJson(json);
    return json;
}

// The sender thread: one streaming run, from the encoder's start to a stop.
void VideoSender::run(RunSetup setup)
{
    // generation ties every write from this thread to this run, so a run that has been reset stops
    // touching the shared records.
    const quint64 generation = setup.generation;
    const VideoParams& p = setup.params;
    // Records go in only while no reset has made this run stale.
    const auto locked = [&](const auto& fn) { return MediaSender::locked(generation, fn); };
    const auto report = [&](const QString& text) { MediaSender::report(generation, text); };

    QString reason;
    QString error;
    VideoEncoder encoder;
    VideoEncoderSettings es;
    es.codec = p.codec;
    es.width = p.width;
    es.height = p.height;
    es.fps = p.fps;
    es.bitrateKbps = p.bitrateKbps;
    es.tenBit = p.tenBit;
    es.colour = p.colour;
    // An empty av1Encoder leaves the encoder's own choice in place.
    if (!setup.av1Encoder.isEmpty())
        es.av1Encoder = setup.av1Encoder;
    VideoDump dump;
    // If the encoder cannot open, reason is set and the loop below never runs. A dump that fails
    // to open is only reported, and streaming continues without it.
    if (!encoder.open(es, error)) {
        report(QStringLiteral("cannot open an encoder: ") + error);
        reason = QStringLiteral("no encoder");
    } else if (!setup.dumpPath.isEmpty() && !dump.open(setup.dumpPath, p.codec == VideoCodec::Av1,
                                                       p.width, p.height, p.fps, error)) {
        report(error);
    }

    // The frame header layout depends on the host version the client was told and on the
    // longFrameHeader config flag.
    const VideoFrameHeaderForm form =
        VideoFrameHeaderForm::forHost(HostVersion::parse(setup.hostVersion), setup.longFrameHeader);
    VideoPacketizer packetizer(form, setup.firstSequence);
    DesktopPicture desktop;
    // One frame period, 1 / fps seconds, in steady_clock units; p.fps must be positive here.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / p.fps));
    const auto spread = std::min<Clock::duration>(kMaxSpread, interval / 4);
    // next starts at now, so the first frame is produced without waiting.
    auto next = Clock::now();
    quint32 frameIndex = 1;
    // Counts sealed datagrams across the whole run, giving each one a fresh IV counter.
    quint64 datagrams = 0;
    bool encodedAny = false;

    while (reason.isEmpty()) {
        if (!sleepUntil(next))
            break;
        VideoLiveSettings live;
        sockaddr_in client = {};
        // stays true if locked() skipped the lambda because the run went stale, which ends the
        // loop.
        bool stale = true;
        locked([&] {
            stale = false;
            live = m_live;
            client = m_client;
            m_encoderName = encoder.name();
        });
        if (stale)
            break;
        // With maxFrames 300, frames 1 to 300 are produced and the loop ends before frame 301.
        if (live.maxFrames > 0 && frameIndex > quint32(live.maxFrames)) {
            reason = QStringLiteral("maxFrames reached");
            break;
        }
        // Silent mode advances the clock but not frameIndex and leaves pending requests
        // unconsumed, so they are served once frames resume.
        if (live.mode == QLatin1String("silent")) {
            next += interval;
            continue;
        }

        bool keyPending = false, invalidatePending = false;
        quint64 requestsUpTo = 0;
        // The flags are taken and cleared together with a snapshot of the last request serial, so
        // requests arriving after this point wait for a later key frame.
        locked([&] {
            keyPending = m_keyPending;
            invalidatePending = m_invalidatePending;
            m_keyPending = m_invalidatePending = false;
            requestsUpTo = m_nextRequestSerial - 1;
        });
        // With an interval of 60, frames 1, 61, 121 and so on are periodic key frames. 0 disables
        // them.
        const bool periodic = live.keyFrameIntervalFrames > 0 &&
                              (frameIndex - 1) % quint32(live.keyFrameIntervalFrames) == 0;
        // The first encoded frame is always a key frame. The encoder is asked for a key frame for
        // every type other than normal, invalidation frames included.
        quint8 type = keyPending || !encodedAny || periodic ? kFrameTypeKey
                      : invalidatePending                   ? kFrameTypeAfterInvalidation
                                                            : kFrameTypeNormal;

        PicturePlanes planes;
        EncodedFrame frame;
        if (!encoder.picture(planes, error)) {
            report(error);
            reason = QStringLiteral("encoder failed");
            break;
        }
        // Capture time is taken before the picture is drawn.
        const qint64 captureMonoUs = monotonicUs();
        if (live.desktopContent)
            desktop.draw(planes, frameIndex, p.fps, p.colour);
        else
            drawTestPicture(planes, frameIndex, p.fps, p.colour);
        // Milliseconds of the monotonic clock, the clock the client's engine keeps too.
        const quint32 captureMs = quint32(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count());
        if (live.stampCaptureTime)
            drawCaptureStamp(planes, captureMs, p.colour);
        if (!encoder.encode(frameIndex, type != kFrameTypeNormal, frame, error)) {
            report(QStringLiteral("frame %1: %2").arg(frameIndex).arg(error));
            reason = QStringLiteral("encoder failed");
            break;
        }
        const qint64 encodedMonoUs = monotonicUs();
        encodedAny = true;
        // The encoder can emit a key frame on its own. Only a normal frame is relabelled as key;
        // an invalidation frame keeps its type.
        if (frame.key && type == kFrameTypeNormal)
            type = kFrameTypeKey;

        // Computed in 64 bits before narrowing so large frame indexes don't overflow. At 60 fps
        // frame 61 gets 91500.
        const quint32 timestamp = quint32(quint64(frameIndex) * kRtpClockHz / quint64(p.fps));
        // In this mode key frames are still encoded and recorded, but never packetized or sent.
        const bool withheld = live.mode == QLatin1String("withholdKeyFrames") && frame.key;
        PacketizedFrame packets;
        bool dropped = false;
        if (!withheld) {
            VideoPacketizerSettings ps;
            ps.packetSize = p.packetSize;
            ps.fecPercentage = live.fecPercentage;
            ps.maxDataShardsPerBlock = live.maxDataShardsPerBlock;
            ps.minParityShards = live.minParityShards;
            ps.rtpExtension = live.rtpExtension;
            ps.padLastPacket = live.padLastPacket;
            ps.av1 = p.codec == VideoCodec::Av1;
            // Encode time in tenths of a millisecond, capped to 16 bits: 3.27 ms gives 33.
            const quint16 latency = quint16(std::min(65535.0, std::round(frame.encodeMs * 10)));
            if (!packetizer.packetize(ps, frameIndex, timestamp, type, latency, frame.data, packets,
                                      error)) {
                dropped = true;
                report(QStringLiteral("frame %1 dropped: %2").arg(frameIndex).arg(error));
            }
        }

        qint64 sentDatagrams = 0, sentParity = 0, sentBytes = 0;
        qint64 firstSendMonoUs = 0, lastSendMonoUs = 0; // 0: nothing handed to the socket
        if (!withheld && !dropped) {
            QString sendError;
            const int n = int(packets.datagrams.size());
            // Datagrams go out in groups of kBurstDatagrams with a pause between groups. 40
            // datagrams make 3 groups with gap spread / 2, pausing before datagrams 16 and 32,
            // while 16 or fewer go out with no pause.
            const int groups = (n + kBurstDatagrams - 1) / kBurstDatagrams;
            const auto gap = groups > 1 ? spread / (groups - 1) : Clock::duration::zero();
            // A frame once begun goes out whole (a few milliseconds), even when a stop comes.
            for (int i = 0; i < n; ++i) {
                if (i > 0 && i % kBurstDatagrams == 0)
                    std::this_thread::sleep_for(gap);
                QByteArray wire = packets.datagrams[i].bytes;
                // The counter is pre-incremented, so the first IV uses 1. It advances even when a
                // later send fails, so no IV is reused. A failed datagram is skipped and only the
                // last error is reported.
                if (p.encrypted && !seal(setup.key, ++datagrams, frameIndex, wire, wire)) {
                    sendError = QStringLiteral("encryption failed");
                    continue;
                }
                // Datagrams the socket rejected are not counted as sent and don't set the send
                // times.
                if (!sendUdpDatagram(m_fd, client, wire, sendError))
                    continue;
                lastSendMonoUs = monotonicUs();
                if (!firstSendMonoUs)
                    firstSendMonoUs = lastSendMonoUs;
                ++sentDatagrams;
                sentParity += packets.datagrams[i].parity ? 1 : 0;
                sentBytes += wire.size();
            }
            if (!sendError.isEmpty())
                report(QStringLiteral("frame %1: %2").arg(frameIndex).arg(sendError));
            // Only frames actually sent are written to the dump.
            if (dump.isOpen() && !dump.write(frame.data, frameIndex, error))
                report(error);
        }

        // firstSequence is null when no datagrams were built, which happens for withheld or
        // dropped frames.
        QJsonObject record{
            {QStringLiteral("index"), qint64(frameIndex)},
            {QStringLiteral("type"), int(type)},
            {QStringLiteral("key"), frame.key},
            {QStringLiteral("size"), int(frame.data.size())},
            {QStringLiteral("md5"),
             QString::fromLatin1(
                 QCryptographicHash::hash(frame.data, QCryptographicHash::Md5).toHex())},
            {QStringLiteral("blocks"), packets.blocks},
            {QStringLiteral("dataPackets"), packets.dataPackets},
            {QStringLiteral("parityPackets"), packets.parityPackets},
            {QStringLiteral("firstSequence"),
             packets.datagrams.isEmpty() ? QJsonValue() : QJsonValue(packets.firstSequence)},
            {QStringLiteral("timestamp"), qint64(timestamp)},
            {QStringLiteral("encodeMs"), std::round(frame.encodeMs * 100) / 100},
            {QStringLiteral("captureMs"), qint64(captureMs)},
            {QStringLiteral("captureMonoUs"), captureMonoUs},
            {QStringLiteral("encodedMonoUs"), encodedMonoUs},
            {QStringLiteral("firstSendMonoUs"), optionalUs(firstSendMonoUs)},
            {QStringLiteral("lastSendMonoUs"), optionalUs(lastSendMonoUs)},
            {QStringLiteral("withheld"), withheld},
            {QStringLiteral("dropped"), dropped},
        };
        // If the run has gone stale this whole update is skipped, so a reset's cleared records
        // stay clear.
        locked([&] {
            if (m_frames.size() >= size_t(kMaxFrameRecords))
                m_frames.pop_front();
            m_frames.push_back(record);
            if (withheld)
                ++m_framesWithheld;
            else if (dropped)
                ++m_framesDropped;
            else {
                ++m_framesSent;
                if (frame.key)
                    ++m_keyFramesSent;
            }
            m_packetsSent += sentDatagrams;
            m_parityPacketsSent += sentParity;
            // Data packets are derived as sent minus parity, so both counts cover only datagrams
            // the socket accepted.
            m_dataPacketsSent += sentDatagrams - sentParity;
            m_bytesSent += sentBytes;
            // Any key frame, even a withheld or dropped one, marks every unanswered request up to
            // the snapshot serial as answered by this frame, invalidations included.
            if (frame.key) {
                for (RequestRecord& r : m_requests)
                    if (r.answeredByFrame == 0 && r.serial <= requestsUpTo)
                        r.answeredByFrame = frameIndex;
            }
        });

        ++frameIndex;
        next += interval;
        // After more than a second of lag the schedule restarts from now, instead of sending the
        // missed frames back to back.
        if (Clock::now() - next > kMaxLag)
            next = Clock::now();
    }

    dump.close();
    // An empty reason means the run ended because it was stopped; endRun records this under the
    // run's generation.
    endRun(generation, reason);
    std::fprintf(stderr, "[standin-host] video: run ended after %u frames (%s)\n",
                 unsigned(frameIndex - 1),
                 qPrintable(reason.isEmpty() ? QStringLiteral("stop") : reason));
}
