/*
 * Receives microphone datagrams on a nonblocking UDP socket that a QSocketNotifier watches, and
 * checks each datagram's header. It follows sequence and timestamp continuity for each stream
 * identifier in a bounded list of runs, and decodes the Opus payloads with one libopus decoder
 * into a PCM ring. Each wake, readDatagrams drains up to 256 datagrams into receive. receive sorts
 * out malformed datagrams, starts a new run when the stream identifier changes (which resets the
 * decoder and the ring), and otherwise updates the gap, repeat and out-of-order counters before
 * decode appends samples. toJson and pcm read this state for the control endpoint.
 */
#include "micreceiver.h"

#include "mediasender.h"

#include <QJsonArray>
#include <QSocketNotifier>

#include <opus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The client's datagram: 0x00, 0x61, sequence (16-bit LE), timestamp in 48 kHz samples (32-bit
// LE), stream identifier (32-bit LE), one Opus packet of 20 ms.
constexpr int kHeaderBytes = 12;
// A datagram longer than the header plus this many bytes is counted as too long and dropped.
constexpr int kMaxOpusBytes = 4000;
constexpr quint8 kFirstByte = 0x00;
constexpr quint8 kSecondByte = 0x61;
// 960 samples at 48 kHz is 20 ms. This is both the expected packet duration and the timestamp step
// between consecutive sequence numbers.
constexpr quint32 kSamplesPerPacket = 960;
// libopus's longest packet (120 ms).
constexpr int kMaxFrameSamples = 5760;
// Lost packets are concealed to keep the PCM's time line, up to a second per gap.
constexpr int kMaxConcealedPerGap = 50;
// A repeat is told from a late packet within this many sequence numbers of the highest.
constexpr int kSeqWindow = 64;

// Bounds one readDatagrams call, so a flood cannot hold the event loop. Whatever is left stays
// queued for later wakes.
constexpr int kMaxDatagramsPerWake = 256;
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// Caps on the kept runs, arrivals and error texts. When a cap is reached, the oldest entry is
// dropped first.
constexpr int kMaxRuns = 64;
constexpr int kMaxArrivals = 1000;
constexpr int kMaxErrorTexts = 100;
// Log lines about bad datagrams: at most this many per second, the rest counted.
constexpr int kLogLinesPerSecond = 10;
constexpr qint64 kUsPerSecond = 1000000;

qint64 monotonicUs()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds on the monotonic clock, which changes to the wall clock do not move.
    return qint64(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000;
}

quint16 le16(const char* p)
{
    // Little-endian: the first byte is the low one, so bytes 05 01 give 0x0105 = 261. Casting to
    // quint8 before shifting keeps a negative char from spreading sign bits.
    return quint16(quint8(p[0]) | quint8(p[1]) << 8);
}

quint32 le32(const char* p)
{
    return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16 |
           quint32(quint8(p[3])) << 24;
}

// Zero means "not set" and is sent as a JSON null.
QJsonValue optionalUs(qint64 us)
{
    return us ? QJsonValue(us) : QJsonValue();
}

} // namespace

// If libopus cannot create the decoder, the pointer stays null and listen() refuses to open the
// port.
MicReceiver::MicReceiver() : m_decoder(nullptr, opus_decoder_destroy)
{
    int rc = OPUS_OK;
    m_decoder.reset(opus_decoder_create(kSampleRate, 1, &rc));
    // The ring is sized once for 30 s at 48 kHz, which is 1,440,000 samples, and it never shrinks.
    m_pcm.resize(size_t(kSampleRate) * kMaxPcmSeconds);
}

MicReceiver::~MicReceiver()
{
    close();
}

bool MicReceiver::listen(const QHostAddress& address, quint16 port, QString& error)
{
    if (!m_decoder) {
        error = QStringLiteral("mic: libopus cannot make a 48 kHz mono decoder");
        return false;
    }
    // The socket is nonblocking, so the drain loop in readDatagrams ends on an empty queue instead
    // of waiting.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QStringLiteral("mic: cannot create a UDP socket: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    socklen_t length = sizeof local;
    // getsockname reads back the real port, so port() reports the one the system picked when
    // `port` is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = QStringLiteral("mic: cannot bind UDP %1:%2: %3")
                    .arg(address.toString())
                    .arg(port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // A test sends a burst faster than real time; the forced size needs privileges.
    const int buffer = kReceiveBufferBytes;
    // Without privileges SO_RCVBUFFORCE fails, and the plain SO_RCVBUF request is used instead;
    // the kernel may cap that one. Neither failure makes listen() fail.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    m_fd = fd;
    m_port = ntohs(local.sin_port);
    // The notifier is a child of this object. close() deletes it before closing the descriptor it
    // watches.
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readDatagrams(); });
    return true;
}

void MicReceiver::close()
{
    // The notifier is deleted first so it never watches a closed descriptor. close() can run more
    // than once, since the destructor calls it again after an explicit close.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void MicReceiver::readDatagrams()
{
    // One byte more than the largest valid datagram tells an oversized one apart.
    static char buffer[kHeaderBytes + kMaxOpusBytes + 1];
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        // With MSG_TRUNC, recvfrom returns the datagram's full length even when that exceeds the
        // buffer.
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Any error ends this wake's loop, the same way an empty queue does.
        if (n < 0)
            break; // drained
        // MSG_TRUNC gives the real length; only the bytes that fit were stored.
        const int stored = int(qMin<ssize_t>(n, ssize_t(sizeof buffer)));
        QByteArray datagram(buffer, stored);
        // An oversized datagram is padded with zeros to its real length, so receive() sees its
        // true size and counts it as too long. For example, a 5000-byte datagram has 4013 bytes
        // stored and 987 zeros added.
        if (n > stored)
            datagram.append(QByteArray(int(n - stored), '\0'));
        receive(datagram, udpAddressText(from));
    }
}

void MicReceiver::receive(const QByteArray& datagram, const QString& from)
{
    // These counters include every datagram, malformed ones too.
    const qint64 now = monotonicUs();
    ++m_datagrams;
    m_bytes += datagram.size();
    const int n = int(datagram.size());
    // Exactly 12 bytes is also refused, because a valid datagram needs at least one Opus byte.
    if (n <= kHeaderBytes) {
        ++m_malformedShort;
        malformed("short", QStringLiteral("%1-byte datagram from %2 (at least %3 needed)")
                               .arg(n)
                               .arg(from)
                               .arg(kHeaderBytes + 1));
        return;
    }
    const char* d = datagram.constData();
    if (quint8(d[0]) != kFirstByte || quint8(d[1]) != kSecondByte) {
        ++m_malformedHeader;
        malformed("header", QStringLiteral("datagram from %1 starts %2 %3, not 00 61")
                                .arg(from)
                                .arg(quint8(d[0]), 2, 16, QLatin1Char('0'))
                                .arg(quint8(d[1]), 2, 16, QLatin1Char('0')));
        return;
    }
    // This is checked after the header, so an oversized datagram that also starts wrong is counted
    // as a header error, not as too long.
    if (n > kHeaderBytes + kMaxOpusBytes) {
        ++m_malformedLong;
        malformed("long", QStringLiteral("%1-byte datagram from %2 (Opus packet above %3 bytes)")
                              .arg(n)
                              .arg(from)
                              .arg(kMaxOpusBytes));
        return;
    }
    const quint16 seq = le16(d + 2);
    const quint32 timestamp = le32(d + 4);
    const quint32 streamId = le32(d + 8);
    const QByteArray opus = datagram.mid(kHeaderBytes);
    ++m_packets;
    // The arrivals list keeps only the latest 1000 packets; the oldest is dropped first.
    if (m_arrivals.size() >= size_t(kMaxArrivals))
        m_arrivals.pop_front();
    m_arrivals.push_back(Arrival{now, streamId, seq, n});

    bool decodeIt = true;
    // A run is an unbroken series of packets with one stream identifier. Any change of identifier
    // starts a new run, even back to an identifier seen before, and that first packet is still
    // decoded.
    if (m_runs.empty() || m_runs.back().streamId != streamId) {
        startRun(streamId, from, seq, timestamp, now);
    } else {
        Run& run = m_runs.back();
        ++run.packets;
        run.lastArrivalMonoUs = now;
        // The sequence difference is taken modulo 2^16 and read as signed, so wrap-around counts
        // forward. For example, lastSeq 65535 and seq 1 give delta 2, with one packet missing. A
        // delta of 0 falls into the late branch, where it counts as a repeat.
        const int delta = qint16(quint16(seq - run.lastSeq));
        if (delta > 0) {
            if (delta > 1) {
                ++run.gaps;
                run.missing += delta - 1;
            }
            // Packets lost on the way advance the timestamp with the sequence; packets the
            // client failed to send used their sequence numbers but not their time.
            const quint32 step = timestamp - run.lastTimestamp;
            // Two timestamp steps are accepted: 960 per sequence number (delta 3 with step 2880),
            // or a single 960 across a gap. Any other step is counted and logged.
            if (step != kSamplesPerPacket * quint32(delta) &&
                !(delta > 1 && step == kSamplesPerPacket)) {
                ++run.badTimestampSteps;
                logLimited(QStringLiteral("stream %1: sequence %2 -> %3, timestamp step %4")
                               .arg(streamId, 8, 16, QLatin1Char('0'))
                               .arg(run.lastSeq)
                               .arg(seq)
                               .arg(qint32(step)));
            }
            // Shifts the window so that bit 0 stands for the new lastSeq. A jump of 64 or more
            // leaves no older bits set.
            run.window = delta >= kSeqWindow ? 1 : (run.window << delta) | 1;
            run.lastSeq = seq;
            run.lastTimestamp = timestamp;
            // Each lost frame is filled with libopus concealment, up to 50 per gap, so the PCM
            // keeps its time line. For example, delta 4 conceals 3 frames, which is 2880 samples.
            for (int i = 0; i < qMin(delta - 1, kMaxConcealedPerGap); ++i) {
                if (decode(QByteArray()))
                    ++run.concealedFrames;
            }
        } else {
            // Already-played time: a late packet is counted, not decoded.
            decodeIt = false;
            const int back = -delta;
            // Example: seqs 7, 9 and 10 arrive, which leaves bit 2 (seq 8) clear. When 8 then
            // arrives, it counts as out of order, sets bit 2 and brings missing from 1 to 0; a
            // second 8 counts as a repeat. A packet 64 or more behind always counts as out of
            // order.
            if (back < kSeqWindow && (run.window >> back & 1)) {
                ++run.repeats;
            } else {
                ++run.outOfOrder;
                if (back < kSeqWindow)
                    run.window |= quint64(1) << back;
                if (run.missing > 0)
                    --run.missing;
            }
        }
    }
    if (!decodeIt)
        return;
    Run& run = m_runs.back();
    const auto* bytes = reinterpret_cast<const unsigned char*>(opus.constData());
    // Duration and channel count are read from the packet's header bytes without decoding. A
    // negative result, meaning an unreadable packet, is not counted as a bad duration.
    const int samples = opus_packet_get_nb_samples(bytes, opus.size(), kSampleRate);
    if (samples > 0 && samples != int(kSamplesPerPacket))
        ++run.badDuration;
    if (opus_packet_get_nb_channels(bytes) == 2)
        ++run.notMono;
    // A failed decode appends nothing to the ring, so the time line loses that frame.
    if (!decode(opus)) {
        ++run.opusErrors;
        ++m_malformedOpus;
        malformed("opus", QStringLiteral("stream %1 sequence %2 from %3: libopus cannot decode "
                                         "the %4-byte packet")
                              .arg(streamId, 8, 16, QLatin1Char('0'))
                              .arg(seq)
                              .arg(from)
                              .arg(opus.size()));
    }
}

void MicReceiver::startRun(quint32 streamId, const QString& from, quint16 seq, quint32 timestamp,
                           qint64 now)
{
    // Dropping the oldest run while counting it keeps m_runsDropped plus size() equal to the total
    // number of runs. The log line below prints that total as the run number.
    if (m_runs.size() >= size_t(kMaxRuns)) {
        m_runs.pop_front();
        ++m_runsDropped;
    }
    Run run;
    run.streamId = streamId;
    run.peer = from;
    run.packets = 1;
    run.firstSeq = run.lastSeq = seq;
    run.firstTimestamp = run.lastTimestamp = timestamp;
    run.firstArrivalMonoUs = run.lastArrivalMonoUs = now;
    run.window = 1;
    m_runs.push_back(run);
    // Each run starts with a fresh decoder state and an empty ring, so pcm() only ever returns the
    // current run's samples.
    opus_decoder_ctl(m_decoder.get(), OPUS_RESET_STATE);
    m_pcmNext = m_pcmCount = 0;
    std::fprintf(stderr,
                 "[standin-host] mic: run %lld, stream %08x from %s, sequence %u, timestamp %u\n",
                 static_cast<long long>(m_runsDropped + qint64(m_runs.size())), streamId,
                 qPrintable(from), unsigned(seq), unsigned(timestamp));
}

bool MicReceiver::decode(const QByteArray& opus)
{
    // The buffer is sized for libopus's longest packet and shared between calls on the main
    // thread.
    static qint16 pcm[kMaxFrameSamples];
    // Concealment asks for exactly one 20 ms frame, while a real packet may decode to as much as
    // 120 ms.
    const int samples =
        opus.isEmpty()
            ? opus_decode(m_decoder.get(), nullptr, 0, pcm, int(kSamplesPerPacket), 0)
            : opus_decode(m_decoder.get(), reinterpret_cast<const unsigned char*>(opus.constData()),
                          opus.size(), pcm, kMaxFrameSamples, 0);
    if (samples < 0)
        return false;
    appendPcm(pcm, samples);
    m_runs.back().decodedSamples += samples;
    return true;
}

void MicReceiver::appendPcm(const qint16* samples, int count)
{
    // Once the ring is full, the oldest samples are overwritten and m_pcmCount stays at capacity.
    // For example, 31 s of packets leave the last 30 s.
    const size_t capacity = m_pcm.size();
    for (int i = 0; i < count; ++i) {
        m_pcm[m_pcmNext] = samples[i];
        m_pcmNext = (m_pcmNext + 1) % capacity;
    }
    m_pcmCount = qMin(capacity, m_pcmCount + size_t(count));
}

void MicReceiver::malformed(const char* reason, const QString& text)
{
    // At most 100 texts are kept; the oldest is removed first.
    if (m_errors.size() >= kMaxErrorTexts)
        m_errors.removeFirst();
    m_errors.append(QLatin1String(reason) + QStringLiteral(": ") + text);
    logLimited(QStringLiteral("malformed (%1) %2").arg(QLatin1String(reason), text));
}

// Uses a fixed one-second window: the first 10 lines in it are printed and later ones are only
// counted. The count is printed when the first line after the window arrives, so a quiet spell
// delays that report.
void MicReceiver::logLimited(const QString& text)
{
    const qint64 now = monotonicUs();
    // m_logWindowStartUs starts at 0, so the very first call always opens a new window.
    if (now - m_logWindowStartUs >= kUsPerSecond) {
        if (m_logSuppressed > 0)
            std::fprintf(stderr, "[standin-host] mic: %lld lines not logged\n",
                         static_cast<long long>(m_logSuppressed));
        m_logWindowStartUs = now;
        m_logLinesInWindow = 0;
        m_logSuppressed = 0;
    }
    if (m_logLinesInWindow >= kLogLinesPerSecond) {
        ++m_logSuppressed;
        return;
    }
    ++m_logLinesInWindow;
    std::fprintf(stderr, "[standin-host] mic: %s\n", qPrintable(text));
}

QJsonObject MicReceiver::Run::toJson() const
{
    return QJsonObject{
        {QStringLiteral("streamId"), qint64(streamId)},
        {QStringLiteral("peer"), peer},
        {QStringLiteral("packets"), packets},
        {QStringLiteral("firstSeq"), firstSeq},
        {QStringLiteral("lastSeq"), lastSeq},
        {QStringLiteral("firstTimestamp"), qint64(firstTimestamp)},
        {QStringLiteral("lastTimestamp"), qint64(lastTimestamp)},
        {QStringLiteral("gaps"), gaps},
        {QStringLiteral("missing"), missing},
        {QStringLiteral("repeats"), repeats},
        {QStringLiteral("outOfOrder"), outOfOrder},
        {QStringLiteral("badTimestampSteps"), badTimestampSteps},
        {QStringLiteral("opusErrors"), opusErrors},
        {QStringLiteral("badDuration"), badDuration},
        {QStringLiteral("notMono"), notMono},
        {QStringLiteral("concealedFrames"), concealedFrames},
        {QStringLiteral("firstArrivalMonoUs"), optionalUs(firstArrivalMonoUs)},
        {QStringLiteral("lastArrivalMonoUs"), optionalUs(lastArrivalMonoUs)},
        {QStringLiteral("decodedSamples"), decodedSamples},
    };
}

QJsonObject MicReceiver::toJson() const
{
    QJsonArray runs;
    for (const Run& run : m_runs)
        runs.append(run.toJson());
    QJsonArray arrivals;
    for (const Arrival& a : m_arrivals) {
        arrivals.append(QJsonObject{{QStringLiteral("monoUs"), a.monoUs},
                                    {QStringLiteral("streamId"), qint64(a.streamId)},
                                    {QStringLiteral("seq"), a.seq},
                                    {QStringLiteral("bytes"), a.bytes}});
    }
    // Each malformed datagram has exactly one reason, so this sum equals the number of malformed
    // datagrams.
    const qint64 malformedTotal =
        m_malformedShort + m_malformedHeader + m_malformedLong + m_malformedOpus;
    return QJsonObject{
        {QStringLiteral("port"), m_port ? QJsonValue(m_port) : QJsonValue()},
        {QStringLiteral("datagrams"), m_datagrams},
        {QStringLiteral("bytes"), m_bytes},
        {QStringLiteral("packets"), m_packets},
        {QStringLiteral("malformed"), malformedTotal},
        {QStringLiteral("malformedReasons"),
         QJsonObject{{QStringLiteral("short"), m_malformedShort},
                     {QStringLiteral("header"), m_malformedHeader},
                     {QStringLiteral("long"), m_malformedLong},
                     {QStringLiteral("opus"), m_malformedOpus}}},
        {QStringLiteral("currentStreamId"),
         m_runs.empty() ? QJsonValue() : QJsonValue(qint64(m_runs.back().streamId))},
        {QStringLiteral("pcmSamples"), qint64(m_pcmCount)},
        {QStringLiteral("runs"), runs},
        {QStringLiteral("runsDropped"), m_runsDropped},
        {QStringLiteral("arrivals"), arrivals},
        {QStringLiteral("errors"), QJsonArray::fromStringList(m_errors)},
    };
}

QByteArray MicReceiver::pcm(double seconds, qint64& streamId) const
{
    streamId = m_runs.empty() ? -1 : qint64(m_runs.back().streamId);
    // count is the number of kept samples, cut down to `seconds` when it is given. For example,
    // seconds 0.5 gives at most 24000 samples.
    size_t count = m_pcmCount;
    if (seconds > 0)
        count = qMin(count, size_t(seconds * kSampleRate));
    QByteArray out(int(count * 2), '\0');
    const size_t capacity = m_pcm.size();
    // Adding capacity before subtracting keeps the unsigned index from going below zero; count
    // never exceeds capacity. Reading starts count samples behind m_pcmNext and wraps over the
    // ring's end.
    size_t at = (m_pcmNext + capacity - count) % capacity;
    for (size_t i = 0; i < count; ++i) {
        // Written low byte first, which gives the s16le format that the endpoint reports.
        const quint16 v = quint16(m_pcm[at]);
        out[int(2 * i)] = char(v & 0xff);
        out[int(2 * i + 1)] = char(v >> 8);
        at = (at + 1) % capacity;
    }
    return out;
}

// The socket, the port and the log-rate window are left as they are.
void MicReceiver::reset()
{
    m_datagrams = m_packets = m_bytes = 0;
    m_malformedShort = m_malformedHeader = m_malformedLong = m_malformedOpus = 0;
    m_runs.clear();
    m_runsDropped = 0;
    m_arrivals.clear();
    m_errors.clear();
    m_pcmNext = m_pcmCount = 0;
    opus_decoder_ctl(m_decoder.get(), OPUS_RESET_STATE);
}
