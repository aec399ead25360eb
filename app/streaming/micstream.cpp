/*
 * Captures the microphone, converts it to 48 kHz mono 16-bit when the device delivers anything
 * else, encodes 20 ms Opus frames and sends each behind a 12-byte header over a replaceable
 * channel. Audio flows from the source's readyRead through onAudio and the optional resampler into
 * takePcm, which buffers PCM and queues encoded packets. A 20 ms timer drains the queue in
 * sendLoop, and a 5 s timer logs counters and resets them. start opens capture, then the encoder
 * and channel; every failure and stop goes through release. A process-wide count of consecutive
 * failed sends stops the stream at ten.
 */
#include "streaming/micstream.h"

#include "Strm.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <opus.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <atomic>

namespace {

constexpr int kBitrate = 64000;
constexpr int kSendIntervalMs = 20;
constexpr int kSummaryIntervalMs = 5000;
// At 48 kHz mono 16-bit (96000 bytes per second) this buffer holds 80 ms.
constexpr int kSourceBufferBytes = 7680;
// Three tries 100 ms apart block the calling thread for up to 200 ms before giving up.
constexpr int kOpenAttempts = 3;
constexpr int kOpenRetryMs = 100;

// Shared by every MicStream in the process; any successful send resets it to zero.
std::atomic<int> s_FailedSends{0};

// Always 16-bit integer samples; the channel count is passed in, and the stereo fallback passes 2.
QAudioFormat monoFormat(int rate, int channels)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Little-endian, low byte first: 0x1234 is stored as 0x34, then 0x12.
void putLe16(char* at, quint16 value)
{
    at[0] = char(value & 0xFF);
    at[1] = char(value >> 8);
}

void putLe32(char* at, quint32 value)
{
    for (int i = 0; i < 4; i++) {
        at[i] = char((value >> (8 * i)) & 0xFF);
    }
}

} // namespace

MicStream::MicStream(QObject* parent)
    : MicStream(
          Channel{StrmInitMicrophoneStream, StrmSendMicrophoneData, StrmDestroyMicrophoneStream},
          parent)
{}

// Both timers are children of this object and only get their intervals here. Nothing starts them
// until openEncoderAndChannel succeeds.
MicStream::MicStream(const Channel& channel, QObject* parent)
    : QObject(parent), m_Channel(channel), m_SendTimer(new QTimer(this)),
      m_SummaryTimer(new QTimer(this))
{
    m_SendTimer->setInterval(kSendIntervalMs);
    m_SummaryTimer->setInterval(kSummaryIntervalMs);
    connect(m_SendTimer, &QTimer::timeout, this, &MicStream::sendLoop);
    connect(m_SummaryTimer, &QTimer::timeout, this, &MicStream::logSummary);
}

MicStream::~MicStream()
{
    stop();
}

int MicStream::failedSends()
{
    return s_FailedSends.load();
}

void MicStream::resetFailedSends()
{
    s_FailedSends = 0;
}

// Bytes 0 and 1 are fixed, sequence goes in bytes 2–3, timestamp in 4–7 and stream id in 8–11, all
// little-endian.
QByteArray MicStream::header(quint16 sequence, quint32 timestamp, quint32 streamId)
{
    QByteArray bytes(kHeaderBytes, '\0');
    bytes[0] = char(0x00);
    bytes[1] = char(0x61);
    putLe16(bytes.data() + 2, sequence);
    putLe32(bytes.data() + 4, timestamp);
    putLe32(bytes.data() + 8, streamId);
    return bytes;
}

// Capture opens before the channel, so a missing microphone never opens the engine's stream.
// release undoes whatever part succeeded, and it closes the channel only when m_Started was set.
bool MicStream::start()
{
    if (m_Started) {
        return false;
    }
    if (!openCapture()) {
        release();
        return false;
    }
    if (!openEncoderAndChannel()) {
        release();
        return false;
    }
    return true;
}

bool MicStream::startWithoutCapture()
{
    if (m_Started) {
        return false;
    }
    if (!openEncoderAndChannel()) {
        release();
        return false;
    }
    return true;
}

bool MicStream::openCapture()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    if (inputs.isEmpty()) {
        qWarning() << "[MicStream] No audio input devices available";
    } else {
        qInfo() << "[MicStream] Available audio input devices:";
        for (const QAudioDevice& input : inputs) {
            qInfo().noquote() << "  " + input.description();
        }
    }
    if (device.isNull()) {
        qWarning() << "[MicStream] Failed to start audio device error= no input device";
        return false;
    }
    qInfo().noquote() << "[MicStream] Using audio input device:" << device.description();

    // Tries 48 kHz mono, then 44.1 kHz mono, then 48 kHz stereo. When none is reported supported,
    // 48 kHz mono is still requested.
    QAudioFormat format = monoFormat(kSampleRate, 1);
    if (!device.isFormatSupported(format)) {
        qWarning() << "[MicStream] Requested audio format not supported by default device, "
                      "attempting fallbacks";
        if (device.isFormatSupported(monoFormat(44100, 1))) {
            qInfo() << "[MicStream] Falling back to 44100 Hz";
            format = monoFormat(44100, 1);
        } else if (device.isFormatSupported(monoFormat(kSampleRate, 2))) {
            qInfo() << "[MicStream] Falling back to stereo 48000";
            format = monoFormat(kSampleRate, 2);
        } else {
            // Whatever the device gives instead is converted below or refused; it is never
            // encoded as if it were 48 kHz mono.
            qWarning() << "[MicStream] No compatible fallback format found; will still attempt "
                          "start and log errors";
        }
    }
    m_CaptureRate = format.sampleRate();
    m_CaptureChannels = format.channelCount();
    // A resampler is built only when the format differs, for example 44100 Hz mono to 48000 Hz
    // mono. On failure the context may already be allocated, and release frees it.
    if (m_CaptureRate != kSampleRate || m_CaptureChannels != 1) {
        AVChannelLayout in = {};
        AVChannelLayout out = {};
        av_channel_layout_default(&in, m_CaptureChannels);
        av_channel_layout_default(&out, 1);
        if (swr_alloc_set_opts2(&m_Resampler, &out, AV_SAMPLE_FMT_S16, kSampleRate, &in,
                                AV_SAMPLE_FMT_S16, m_CaptureRate, 0, nullptr) < 0 ||
            swr_init(m_Resampler) < 0) {
            qWarning() << "[MicStream] Cannot convert" << m_CaptureRate << "Hz,"
                       << m_CaptureChannels << "channels to 48000 Hz mono";
            return false;
        }
    }

    m_Source = new QAudioSource(device, format, this);
    m_Source->setBufferSize(kSourceBufferBytes);
    m_Device = m_Source->start();
    // On failure m_Source stays set, so the caller's release stops and deletes it.
    if (m_Device == nullptr || m_Source->error() != QAudio::NoError) {
        qWarning() << "[MicStream] Failed to start audio device error=" << m_Source->error();
        return false;
    }
    qInfo() << "[MicStream] Audio device initialized successfully";
    connect(m_Device, &QIODevice::readyRead, this, &MicStream::onAudio);
    return true;
}

bool MicStream::openEncoderAndChannel()
{
    int error = 0;
    m_Encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (m_Encoder == nullptr || error != OPUS_OK) {
        qWarning() << "[MicStream] Cannot create the Opus encoder:" << opus_strerror(error);
        m_Encoder = nullptr;
        return false;
    }
    opus_encoder_ctl(m_Encoder, OPUS_SET_BITRATE(kBitrate));

    bool opened = false;
    for (int attempt = 1; attempt <= kOpenAttempts && !opened; attempt++) {
        opened = m_Channel.open() == 0;
        if (!opened && attempt < kOpenAttempts) {
            qWarning() << "[MicStream] initializeMicrophoneStream failed, retry" << attempt << "/"
                       << kOpenAttempts;
            QThread::msleep(kOpenRetryMs);
        }
    }
    if (!opened) {
        qWarning() << "[MicStream] initializeMicrophoneStream failed after" << kOpenAttempts
                   << "retries";
        return false;
    }

    // Every start begins a fresh stream: sequence and timestamp from zero, a random stream id, and
    // no leftover audio or packets.
    m_Sequence = 0;
    m_Timestamp = 0;
    m_StreamId = QRandomGenerator::global()->generate();
    m_Pcm.clear();
    m_Queue.clear();
    m_PcmBytes = m_OpusBytes = m_PacketsSent = m_PayloadBytesSent = m_IdleTicks = 0;
    m_Started = true;
    qInfo() << "[MicStream] start";
    // The timers start only once everything is open, so sendLoop never runs against a closed
    // channel.
    m_SendTimer->start();
    m_SummaryTimer->start();
    return true;
}

void MicStream::onAudio()
{
    // Notifications that arrive after release find m_Device null and do nothing.
    if (m_Device == nullptr) {
        return;
    }
    const QByteArray captured = m_Device->readAll();
    if (m_Resampler == nullptr) {
        takePcm(captured);
        return;
    }
    // Samples per channel: 3528 bytes of mono give 1764, while stereo divides by four.
    const int inSamples = int(captured.size() / (2 * m_CaptureChannels));
    const int outCapacity = swr_get_out_samples(m_Resampler, inSamples);
    if (inSamples <= 0 || outCapacity <= 0) {
        return;
    }
    QByteArray converted(outCapacity * 2, '\0');
    const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(captured.constData())};
    uint8_t* out[] = {reinterpret_cast<uint8_t*>(converted.data())};
    // The resampler may hold samples back, so `made` can be fewer than the capacity; only the
    // samples it produced are kept.
    const int made = swr_convert(m_Resampler, out, outCapacity, in, inSamples);
    if (made > 0) {
        converted.truncate(made * 2);
        takePcm(converted);
    }
}

void MicStream::takePcm(const QByteArray& pcm)
{
    if (!m_Started) {
        return;
    }
    m_Pcm.append(pcm);
    // Leftovers carry over to the next call. For example, 3000 bytes give one 1920-byte frame, and
    // 1080 bytes wait.
    while (m_Pcm.size() >= kFrameBytes) {
        opus_int16 frame[kFrameSamples];
        memcpy(frame, m_Pcm.constData(), kFrameBytes);
        m_Pcm.remove(0, kFrameBytes);
        m_PcmBytes += kFrameBytes;
        QByteArray packet(kMaxOpusBytes, '\0');
        const int length =
            opus_encode(m_Encoder, frame, kFrameSamples,
                        reinterpret_cast<unsigned char*>(packet.data()), kMaxOpusBytes);
        // A frame that fails to encode is already removed from the buffer and is dropped, not
        // retried.
        if (length <= 0) {
            qWarning() << "[MicStream] opus_encode failed len=" << length;
            continue;
        }
        packet.truncate(length);
        m_OpusBytes += length;
        m_Queue.append(packet);
    }
}

// Each tick sends the whole queue, not one packet. A tick with nothing queued counts as idle.
void MicStream::sendLoop()
{
    if (!m_Started) {
        return;
    }
    if (m_Queue.isEmpty()) {
        m_IdleTicks++;
        return;
    }
    while (!m_Queue.isEmpty()) {
        const QByteArray payload = m_Queue.takeFirst();
        // The quint16 sequence advances on every attempt and wraps after 65535. The timestamp
        // advances by 960 samples only after a successful send.
        const QByteArray datagram = header(m_Sequence++, m_Timestamp, m_StreamId) + payload;
        const int result = m_Channel.send(datagram.constData(), int(datagram.size()));
        if (result < 0) {
            const int failed = ++s_FailedSends;
            qWarning() << "[MicStream] sendMicrophoneData failed rc=" << result
                       << "failedCount=" << failed;
            if (failed >= kMaxConsecutiveFailures) {
                qWarning() << "[MicStream] Too many failed sends, stopping microphone stream";
                // The stream is stopped before the signal, so handlers already see isStarted()
                // false.
                stop();
                emit stoppedAfterFailures();
                return;
            }
            continue;
        }
        s_FailedSends = 0;
        m_PacketsSent++;
        m_PayloadBytesSent += payload.size();
        m_Timestamp += kFrameSamples;
    }
}

// Each summary covers only the time since the previous one, because the counters reset right after
// logging.
void MicStream::logSummary()
{
    qInfo().nospace() << "[MicStream] 5s summary pcm=" << m_PcmBytes << "B opus=" << m_OpusBytes
                      << "B sent=" << m_PacketsSent << "/" << m_PayloadBytesSent
                      << "B idle=" << m_IdleTicks << " queue=" << m_Queue.size();
    m_PcmBytes = m_OpusBytes = m_PacketsSent = m_PayloadBytesSent = m_IdleTicks = 0;
}

// Even when not started, release still frees anything left from a failed start.
void MicStream::stop()
{
    if (!m_Started) {
        release();
        return;
    }
    m_SendTimer->stop();
    m_SummaryTimer->stop();
    logSummary();
    release();
    qInfo() << "[MicStream] stop";
}

// Can be called repeatedly: every pointer is nulled after freeing, and swr_free accepts a null
// context.
void MicStream::release()
{
    if (m_Source != nullptr) {
        m_Source->stop();
        delete m_Source;
        m_Source = nullptr;
        m_Device = nullptr;
    }
    swr_free(&m_Resampler);
    if (m_Encoder != nullptr) {
        opus_encoder_destroy(m_Encoder);
        m_Encoder = nullptr;
    }
    if (m_Started) {
        m_Channel.close();
    }
    m_Queue.clear();
    m_Pcm.clear();
    m_Started = false;
}
