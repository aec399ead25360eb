#include "videosender.h"

#include "aesgcm.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "hostversion.h"
#include "streamdescription.h"
#include "videodump.h"
#include "videoencoder.h"
#include "videopacketizer.h"

#include <QCryptographicHash>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPingTimeoutMs = 10000;
constexpr int kSupervisePeriodMs = 100;
constexpr int kMaxPingsPerWake = 256;
constexpr int kMaxPingErrorTexts = 10;
constexpr char kPlainPing[] = "PING";
constexpr int kPlainPingBytes = 4;
constexpr int kPingPayloadBytes = 16;
constexpr int kPayloadPingBytes = 20; // payload + 32-bit counter
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams of a frame go out in groups spread over at most this long (and a quarter frame).
constexpr int kBurstDatagrams = 16;
constexpr auto kMaxSpread = std::chrono::milliseconds(4);
constexpr auto kSleepSlice = std::chrono::milliseconds(10);
// A sender that fell this far behind its frame clock starts the clock afresh instead of racing.
constexpr auto kMaxLag = std::chrono::seconds(1);
constexpr int kSendRetryWaitMs = 20;
constexpr int kRtpClockHz = 90000;
constexpr int kIvBytes = 12;

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString addressText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(ntohs(a.sin_port));
}

QByteArray le32(quint32 v)
{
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
    QByteArray iv(kIvBytes, '\0');
    for (int i = 0; i < 8; ++i)
        iv[i] = char(counter >> (8 * i));
    iv[10] = 'H';
    iv[11] = 'V';
    QByteArray cipherText, tag;
    if (!aesGcmSeal(key, iv, plain, cipherText, tag))
        return false;
    out = iv + le32(frameIndex) + tag + cipherText;
    return true;
}

// Sends one datagram, waiting a little for room in the socket buffer. Keeps the first error.
bool sendDatagram(int fd, const sockaddr_in& to, const QByteArray& bytes, QString& error)
{
    const auto send = [&] {
        return ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    ssize_t rc = send();
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        pollfd writable = {fd, POLLOUT, 0};
        ::poll(&writable, 1, kSendRetryWaitMs);
        rc = send();
    }
    if (rc < 0 && error.isEmpty())
        error = QStringLiteral("send failed: ") + QString::fromLocal8Bit(std::strerror(errno));
    return rc >= 0;
}

} // namespace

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
    return s;
}

VideoSender::VideoSender(HostConfig& config, HostState& state) : m_config(config), m_state(state)
{
    m_supervisor.setInterval(kSupervisePeriodMs);
    connect(&m_supervisor, &QTimer::timeout, this, [this] { supervise(); });
}

VideoSender::~VideoSender()
{
    close();
}

bool VideoSender::listen(const QHostAddress& address, quint16 port, QString& error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QStringLiteral("video: cannot create a UDP socket: %1").arg(std::strerror(errno));
        return false;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = QStringLiteral("video: cannot bind UDP %1:%2: %3")
                    .arg(address.toString())
                    .arg(port)
                    .arg(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // A key frame is a burst of datagrams; the forced size needs privileges, so fall back.
    const int buffer = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    m_fd = fd;
    m_port = ntohs(local.sin_port);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readPings(); });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live = VideoLiveSettings::fromConfig(m_config.json().value("video").toObject());
    }
    m_supervisor.start();
    return true;
}

void VideoSender::close()
{
    stopWorker(QStringLiteral("shutdown"));
    if (m_worker.joinable())
        m_worker.join();
    m_supervisor.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

VideoSender::Session VideoSender::currentSession() const
{
    return Session{m_state.launches, m_state.lastLaunch, m_state.rtspKey};
}

void VideoSender::rtspAnswered(const QByteArray& method, const ClientDescription& announce)
{
    if (method != "PLAY")
        return;
    // A new PLAY starts a new stream: the one running belongs to the previous handshake.
    stopWorker(QStringLiteral("a new PLAY"));
    m_armed = true;
    m_armedSession = currentSession();
    m_armedAnnounce = announce;
    std::fprintf(stderr, "[standin-host] video: PLAY seen; streaming starts with the next ping\n");
}

void VideoSender::controlMessage(const QString& kind, const QJsonObject& values)
{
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
    std::lock_guard<std::mutex> lock(m_mutex);
    RequestRecord r;
    r.serial = m_nextRequestSerial++;
    r.kind = kind;
    r.first = first;
    r.last = last;
    r.time = now();
    if (m_requests.size() >= kMaxRequestRecords)
        m_requests.removeFirst();
    m_requests.append(r);
    if (invalidate)
        m_invalidatePending = true;
    else
        m_keyPending = true;
}

void VideoSender::addError(const QString& text)
{
    std::fprintf(stderr, "[standin-host] video: %s\n", qPrintable(text));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_errors.size() >= kMaxErrors)
        m_errors.removeFirst();
    m_errors.append(text);
}

void VideoSender::readPings()
{
    const QByteArray payload =
        m_config.json().value("pingPayloads").toObject().value("video").toString().toLatin1();
    for (int i = 0; i < kMaxPingsPerWake; ++i) {
        char buffer[256];
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            break; // drained (or an ICMP error of an earlier send, which says nothing new)
        const QByteArray datagram(buffer, int(n));
        const bool plain = n == kPlainPingBytes && datagram == kPlainPing;
        const bool withPayload = n == kPayloadPingBytes && payload.size() == kPingPayloadBytes &&
                                 datagram.startsWith(payload);
        if (!plain && !withPayload) {
            qint64 errors;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                errors = ++m_pingErrors;
            }
            if (errors <= kMaxPingErrorTexts)
                addError(QStringLiteral("ignored a %1-byte datagram from %2 that is no ping")
                             .arg(n)
                             .arg(addressText(from)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_client = from;
            m_haveClient = true;
            ++m_pings;
        }
        m_lastPing = Clock::now();
        joinFinishedWorker();
        if (!m_workerActive && m_armed && m_state.runningGame != 0 &&
            currentSession() == m_armedSession)
            startRun();
    }
}

void VideoSender::joinFinishedWorker()
{
    if (m_worker.joinable() && !m_workerActive)
        m_worker.join();
}

void VideoSender::startRun()
{
    if (m_worker.joinable())
        return; // the last run is still winding down; the next ping tries again
    m_armed = false;
    RunSetup setup;
    QString error;
    if (!videoParamsFromDescription(m_armedAnnounce, setup.params, error)) {
        addError(QStringLiteral("refusing to stream: ") + error);
        return;
    }
    if (setup.params.encrypted && m_state.rtspKey.size() != 16) {
        addError(QStringLiteral("refusing to stream: video encryption needs the session key"));
        return;
    }
    const QJsonObject video = m_config.json().value(QStringLiteral("video")).toObject();
    setup.key = m_state.rtspKey;
    setup.hostVersion =
        m_config.serverinfo().value(QStringLiteral("appversion")).toVariant().toString();
    setup.longFrameHeader = video.value(QStringLiteral("longFrameHeader")).toBool();
    setup.firstSequence = quint16(video.value(QStringLiteral("firstSequence")).toInt());
    setup.av1Encoder = video.value(QStringLiteral("av1Encoder")).toString();
    const QString dumpDir = video.value(QStringLiteral("dumpDir")).toString();
    const VideoLiveSettings live = VideoLiveSettings::fromConfig(video);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_runs;
        if (!dumpDir.isEmpty()) {
            const char* extension = setup.params.codec == VideoCodec::Av1    ? "ivf"
                                    : setup.params.codec == VideoCodec::Hevc ? "hevc"
                                                                             : "h264";
            setup.dumpPath =
                dumpDir + QStringLiteral("/video-%1.%2").arg(m_runs).arg(QLatin1String(extension));
        }
        m_dumpFile = setup.dumpPath;
        m_stateText = QStringLiteral("streaming");
        m_stopReason.clear();
        m_params = setup.params.toJson();
        m_encoderName.clear();
        m_live = live;
        m_keyPending = m_invalidatePending = false; // the first frame is a key frame anyway
        setup.client = m_client;
        setup.generation = m_generation;
    }
    std::fprintf(stderr, "[standin-host] video: streaming %dx%d@%d %s at %d kbit/s to %s%s\n",
                 setup.params.width, setup.params.height, setup.params.fps,
                 qPrintable(VideoParams::codecName(setup.params.codec)), setup.params.bitrateKbps,
                 qPrintable(addressText(setup.client)),
                 setup.params.encrypted ? ", encrypted" : "");
    m_stopRequested = false;
    m_workerActive = true;
    m_worker = std::thread(&VideoSender::run, this, setup);
}

void VideoSender::stopWorker(const QString& reason)
{
    if (!m_workerActive || m_stopRequested)
        return;
    {
        // The state turns "stopped" when the sender thread is done, so that a reader of
        // GET /video then sees the final records.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopReason.isEmpty())
            m_stopReason = reason;
    }
    m_stopRequested = true;
    std::fprintf(stderr, "[standin-host] video: stopping (%s)\n", qPrintable(reason));
}

void VideoSender::stop(const QString& reason)
{
    m_armed = false;
    stopWorker(reason);
}

void VideoSender::supervise()
{
    joinFinishedWorker();
    const VideoLiveSettings live =
        VideoLiveSettings::fromConfig(m_config.json().value(QStringLiteral("video")).toObject());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live = live;
    }
    if (!m_workerActive || m_stopRequested)
        return;
    if (m_state.runningGame == 0)
        stopWorker(QStringLiteral("the game ended"));
    else if (!(currentSession() == m_armedSession))
        stopWorker(QStringLiteral("a new session began"));
    else if (Clock::now() - m_lastPing > std::chrono::milliseconds(kPingTimeoutMs))
        stopWorker(QStringLiteral("no ping for 10 s"));
}

void VideoSender::forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
    m_requests.clear();
    m_errors.clear();
    m_pings = m_pingErrors = 0;
    m_framesSent = m_keyFramesSent = m_framesWithheld = m_framesDropped = 0;
    m_packetsSent = m_dataPacketsSent = m_parityPacketsSent = m_bytesSent = 0;
}

void VideoSender::reset()
{
    stop(QStringLiteral("reset"));
    forget();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    m_stateText = QStringLiteral("idle");
    m_stopReason.clear();
    m_runs = 0;
    m_params = QJsonValue();
    m_encoderName.clear();
    m_dumpFile.clear();
    m_haveClient = false;
    m_keyPending = m_invalidatePending = false;
}

QJsonObject VideoSender::toJson(int lastFrames) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject params;
    if (m_params.isObject()) {
        params = m_params.toObject();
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
    const size_t skip = lastFrames < 0 || size_t(lastFrames) >= m_frames.size()
                            ? 0
                            : m_frames.size() - size_t(lastFrames);
    for (size_t i = skip; i < m_frames.size(); ++i)
        frames.append(m_frames[i]);
    return QJsonObject{
        {QStringLiteral("state"), m_stateText},
        {QStringLiteral("armed"), m_armed},
        {QStringLiteral("stopReason"), m_stopReason.isEmpty() ? QJsonValue() : m_stopReason},
        {QStringLiteral("run"), m_runs},
        {QStringLiteral("port"), m_port},
        {QStringLiteral("client"), m_haveClient ? QJsonValue(addressText(m_client)) : QJsonValue()},
        {QStringLiteral("pings"), m_pings},
        {QStringLiteral("pingErrors"), m_pingErrors},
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
        {QStringLiteral("errors"), QJsonArray::fromStringList(m_errors)},
        {QStringLiteral("requests"), requests},
        {QStringLiteral("frames"), frames},
    };
}

// The sender thread: one streaming run, from the encoder's start to a stop.
void VideoSender::run(RunSetup setup)
{
    const quint64 generation = setup.generation;
    const VideoParams& p = setup.params;
    // Records go in only while no reset has made this run stale.
    const auto locked = [&](const auto& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_generation == generation)
            fn();
    };
    const auto report = [&](const QString& text) {
        std::fprintf(stderr, "[standin-host] video: %s\n", qPrintable(text));
        locked([&] {
            if (m_errors.size() >= kMaxErrors)
                m_errors.removeFirst();
            m_errors.append(text);
        });
    };
    const auto sleepUntil = [&](Clock::time_point deadline) {
        for (;;) {
            if (m_stopRequested)
                return false;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(left, kSleepSlice));
        }
    };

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
    if (!setup.av1Encoder.isEmpty())
        es.av1Encoder = setup.av1Encoder;
    VideoDump dump;
    if (!encoder.open(es, error)) {
        report(QStringLiteral("cannot open an encoder: ") + error);
        reason = QStringLiteral("no encoder");
    } else if (!setup.dumpPath.isEmpty() && !dump.open(setup.dumpPath, p.codec == VideoCodec::Av1,
                                                       p.width, p.height, p.fps, error)) {
        report(error);
    }

    const VideoFrameHeaderForm form =
        VideoFrameHeaderForm::forHost(HostVersion::parse(setup.hostVersion), setup.longFrameHeader);
    VideoPacketizer packetizer(form, setup.firstSequence);
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / p.fps));
    const auto spread = std::min<Clock::duration>(kMaxSpread, interval / 4);
    auto next = Clock::now();
    quint32 frameIndex = 1;
    quint64 datagrams = 0;
    bool encodedAny = false;

    while (reason.isEmpty()) {
        if (!sleepUntil(next))
            break;
        VideoLiveSettings live;
        sockaddr_in client = {};
        bool stale = true;
        locked([&] {
            stale = false;
            live = m_live;
            client = m_client;
            m_encoderName = encoder.name();
        });
        if (stale)
            break;
        if (live.maxFrames > 0 && frameIndex > quint32(live.maxFrames)) {
            reason = QStringLiteral("maxFrames reached");
            break;
        }
        if (live.mode == QLatin1String("silent")) {
            next += interval;
            continue;
        }

        bool keyPending = false, invalidatePending = false;
        quint64 requestsUpTo = 0;
        locked([&] {
            keyPending = m_keyPending;
            invalidatePending = m_invalidatePending;
            m_keyPending = m_invalidatePending = false;
            requestsUpTo = m_nextRequestSerial - 1;
        });
        const bool periodic = live.keyFrameIntervalFrames > 0 &&
                              (frameIndex - 1) % quint32(live.keyFrameIntervalFrames) == 0;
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
        drawTestPicture(planes, frameIndex, p.fps, p.colour);
        if (!encoder.encode(frameIndex, type != kFrameTypeNormal, frame, error)) {
            report(QStringLiteral("frame %1: %2").arg(frameIndex).arg(error));
            reason = QStringLiteral("encoder failed");
            break;
        }
        encodedAny = true;
        if (frame.key && type == kFrameTypeNormal)
            type = kFrameTypeKey;

        const quint32 timestamp = quint32(quint64(frameIndex) * kRtpClockHz / quint64(p.fps));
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
            const quint16 latency = quint16(std::min(65535.0, std::round(frame.encodeMs * 10)));
            if (!packetizer.packetize(ps, frameIndex, timestamp, type, latency, frame.data, packets,
                                      error)) {
                dropped = true;
                report(QStringLiteral("frame %1 dropped: %2").arg(frameIndex).arg(error));
            }
        }

        qint64 sentDatagrams = 0, sentParity = 0, sentBytes = 0;
        if (!withheld && !dropped) {
            QString sendError;
            const int n = int(packets.datagrams.size());
            const int groups = (n + kBurstDatagrams - 1) / kBurstDatagrams;
            const auto gap = groups > 1 ? spread / (groups - 1) : Clock::duration::zero();
            // A frame once begun goes out whole (a few milliseconds), even when a stop comes.
            for (int i = 0; i < n; ++i) {
                if (i > 0 && i % kBurstDatagrams == 0)
                    std::this_thread::sleep_for(gap);
                QByteArray wire = packets.datagrams[i].bytes;
                if (p.encrypted && !seal(setup.key, ++datagrams, frameIndex, wire, wire)) {
                    sendError = QStringLiteral("encryption failed");
                    continue;
                }
                if (!sendDatagram(m_fd, client, wire, sendError))
                    continue;
                ++sentDatagrams;
                sentParity += packets.datagrams[i].parity ? 1 : 0;
                sentBytes += wire.size();
            }
            if (!sendError.isEmpty())
                report(QStringLiteral("frame %1: %2").arg(frameIndex).arg(sendError));
            if (dump.isOpen() && !dump.write(frame.data, frameIndex, error))
                report(error);
        }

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
            {QStringLiteral("withheld"), withheld},
            {QStringLiteral("dropped"), dropped},
        };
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
            m_dataPacketsSent += sentDatagrams - sentParity;
            m_bytesSent += sentBytes;
            if (frame.key) {
                for (RequestRecord& r : m_requests)
                    if (r.answeredByFrame == 0 && r.serial <= requestsUpTo)
                        r.answeredByFrame = frameIndex;
            }
        });

        ++frameIndex;
        next += interval;
        if (Clock::now() - next > kMaxLag)
            next = Clock::now();
    }

    dump.close();
    locked([&] {
        m_stateText = QStringLiteral("stopped");
        if (m_stopReason.isEmpty())
            m_stopReason = reason.isEmpty() ? QStringLiteral("stopped") : reason;
    });
    std::fprintf(stderr, "[standin-host] video: run ended after %u frames (%s)\n",
                 unsigned(frameIndex - 1),
                 qPrintable(reason.isEmpty() ? QStringLiteral("stop") : reason));
    m_workerActive = false;
}
