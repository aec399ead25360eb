/*
 * Wraps libavcodec for one live video stream. open() stores the settings, allocates one reusable
 * picture and one packet, lists the encoder names to try in order and opens the first that works.
 * For each frame the caller draws into the planes from picture() and then calls encode(). encode()
 * sends the picture and polls for its packet, moving to the next candidate if an encoder fails
 * before it has ever given a packet. For AV1 it also keeps the last sequence header it saw and
 * inserts it into key frames that lack one.
 */
#include "videoencoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <QStringList>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// An encoder that has not given the packet of a frame after this long is holding frames back,
// which a live stream cannot use.
constexpr int kPacketWaitMs = 2000;
// Pause between polls for the packet while waiting out kPacketWaitMs.
constexpr int kPacketPollMs = 1;
// Rate-control buffer, in frames' worth of bits: room for a key frame without starving the next.
constexpr int kRateBufferFrames = 4;
// Far enough away that the encoder never places a key frame on its own.
constexpr int kNoKeyInterval = 1 << 20;

// AV1 OBU type codes, compared with bits 3-6 of the OBU header as extracted by nextObu().
constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;

// Turns a negative libav error code into av_strerror's text; the zero-filled buffer keeps the text
// terminated.
QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// One OBU of a low-overhead AV1 stream: where it starts, its type and its total length.
struct Obu
{
    int offset = 0;
    int type = 0;
    int length = 0;
};

// Parses the OBU header at `offset`. It skips the extension byte when bit 2 is set, requires the
// has-size bit (bit 1), then reads a LEB128 size of up to eight 7-bit groups. It returns false at
// the end of the data, when the size field is missing or truncated, or when the payload would run
// past the buffer. Example: bytes 0x12 0x00 give type 2 with no extension and size 0, so the
// length is 2.
bool nextObu(const QByteArray& data, int offset, Obu& obu)
{
    const int n = int(data.size());
    if (offset >= n)
        return false;
    const auto byte = [&](int i) { return quint8(data[i]); };
    const quint8 header = byte(offset);
    int pos = offset + 1 + ((header & 0x04) ? 1 : 0);
    if (!(header & 0x02) || pos > n)
        return false; // without a size field the stream is not low-overhead
    quint64 size = 0;
    for (int shift = 0; shift < 56; shift += 7) {
        if (pos >= n)
            return false;
        const quint8 b = byte(pos++);
        size |= quint64(b & 0x7f) << shift;
        if (!(b & 0x80))
            break;
    }
    if (size > quint64(n - pos))
        return false;
    obu = {offset, (header >> 3) & 0x0f, pos - offset + int(size)};
    return true;
}

} // namespace

VideoEncoder::VideoEncoder() = default;

// Frees the context before the frame and packet; the av_*_free calls accept null pointers, so this
// also works after a failed open().
VideoEncoder::~VideoEncoder()
{
    closeCodec();
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

// avcodec_free_context also sets m_context to null, which encode() checks and which lets
// openCodec() call this before every attempt.
void VideoEncoder::closeCodec()
{
    avcodec_free_context(&m_context);
}

// Must run before picture() or encode(). Ten-bit is dropped for H.264, so its picture is always
// 8-bit 4:2:0. The frame buffer is allocated once here and shared by every encoder tried later,
// which is why openCodec() takes the pixel format from m_frame.
bool VideoEncoder::open(const VideoEncoderSettings& settings, QString& error)
{
    // The encoders' statistics at the end of each run are noise in the host's log.
    av_log_set_level(AV_LOG_WARNING);
    m_settings = settings;
    if (m_settings.codec == VideoCodec::H264)
        m_settings.tenBit = false;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        error = QStringLiteral("out of memory");
        return false;
    }
    m_frame->format = m_settings.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    m_frame->width = m_settings.width;
    m_frame->height = m_settings.height;
    const int rc = av_frame_get_buffer(m_frame, 0);
    if (rc < 0) {
        error = QStringLiteral("cannot allocate a %1x%2 picture: %3")
                    .arg(m_settings.width)
                    .arg(m_settings.height)
                    .arg(avError(rc));
        return false;
    }

    // Only AV1 has more than one candidate: the configured encoder first, then whichever of
    // libaom-av1 and libsvtav1 is not already listed. Example: av1Encoder = libsvtav1 gives
    // libsvtav1, then libaom-av1.
    switch (m_settings.codec) {
    case VideoCodec::H264:
        m_candidates = {QStringLiteral("libx264")};
        break;
    case VideoCodec::Hevc:
        m_candidates = {QStringLiteral("libx265")};
        break;
    case VideoCodec::Av1:
        m_candidates = {m_settings.av1Encoder};
        for (const QString& other : {QStringLiteral("libaom-av1"), QStringLiteral("libsvtav1")})
            if (!m_candidates.contains(other))
                m_candidates.append(other);
        break;
    }
    return openNext(error);
}

// Takes candidates from the front until one opens; each failed name is removed for good, so later
// calls never retry it. The error joins every failure as "name: reason", separated by semicolons.
bool VideoEncoder::openNext(QString& error)
{
    QStringList failures;
    while (!m_candidates.isEmpty()) {
        const QString name = m_candidates.takeFirst();
        QString why;
        if (openCodec(name, why))
            return true;
        failures.append(name + QStringLiteral(": ") + why);
    }
    error = failures.isEmpty() ? QStringLiteral("no encoder left to try")
                               : failures.join(QStringLiteral("; "));
    return false;
}

// Closes any current context and configures a new one for `name` from m_settings. Rate control
// targets a constant bit rate: the maximum rate equals the target, and the buffer holds
// kRateBufferFrames frames' worth of bits. Example: 10000 kbps at 60 fps gives 10,000,000 × 4 / 60
// = 666,666 bits.
bool VideoEncoder::openCodec(const QString& name, QString& error)
{
    closeCodec();
    const AVCodec* codec = avcodec_find_encoder_by_name(name.toLatin1().constData());
    if (!codec) {
        error = QStringLiteral("not available");
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        error = QStringLiteral("out of memory");
        return false;
    }
    AVCodecContext* c = m_context;
    const VideoEncoderSettings& s = m_settings;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AVPixelFormat(m_frame->format);
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    c->bit_rate = int64_t(s.bitrateKbps) * 1000;
    c->rc_max_rate = c->bit_rate;
    // The min with INT32_MAX keeps the int field from overflowing at high rates and low frame
    // rates.
    c->rc_buffer_size = int(std::min<int64_t>(c->bit_rate * kRateBufferFrames / s.fps, INT32_MAX));
    c->max_b_frames = 0;
    c->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER; // parameter sets in-band, before every key frame
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // colourSpace 0 selects BT.601 (SMPTE 170M), 2 selects BT.2020 and any other value BT.709;
    // BT.2020 uses its 10-bit transfer only for ten-bit pictures.
    switch (s.colour.colourSpace) {
    case 0:
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_SMPTE170M;
        c->color_trc = AVCOL_TRC_SMPTE170M;
        break;
    case 2:
        c->colorspace = AVCOL_SPC_BT2020_NCL;
        c->color_primaries = AVCOL_PRI_BT2020;
        c->color_trc = s.tenBit ? AVCOL_TRC_BT2020_10 : AVCOL_TRC_BT709;
        break;
    default:
        c->colorspace = AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
    }
    c->color_range = s.colour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;

    // Encoder-specific options go to priv_data. The results of av_opt_set are ignored, so an
    // option an encoder lacks leaves its default in place.
    void* priv = c->priv_data;
    if (name == QLatin1String("libx264")) {
        c->gop_size = -1; // leave the key-frame interval to the parameters below
        av_opt_set(priv, "preset", "ultrafast", 0);
        av_opt_set(priv, "tune", "zerolatency", 0);
        av_opt_set_int(priv, "forced-idr", 1, 0);
        // keyint=infinite and scenecut=0 leave key frames to requests alone, and repeat-headers
        // puts the parameter sets before each IDR. With no look-ahead and no B-frames, each
        // picture's packet can come out at once.
        av_opt_set(priv, "x264-params",
                   "keyint=infinite:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:"
                   "repeat-headers=1:annexb=1:aud=0",
                   0);
    } else if (name == QLatin1String("libx265")) {
        c->gop_size = -1;
        av_opt_set(priv, "preset", "ultrafast", 0);
        av_opt_set(priv, "tune", "zerolatency", 0);
        av_opt_set_int(priv, "forced-idr", 1, 0);
        av_opt_set(priv, "x265-params",
                   "keyint=-1:scenecut=0:bframes=0:rc-lookahead=0:open-gop=0:repeat-headers=1:"
                   "annexb=1:aud=0:info=0:log-level=error",
                   0);
    } else if (name == QLatin1String("libsvtav1")) {
        // The AV1 encoders get a huge interval instead of -1, so they never place a key frame on
        // their own.
        c->gop_size = kNoKeyInterval;
        c->rc_max_rate = 0; // its constant bit rate mode takes the target only
        c->rc_buffer_size = 0;
        av_opt_set_int(priv, "preset", 12, 0);
        av_opt_set(priv, "svtav1-params", "pred-struct=1:rc=2:scd=0:enable-overlays=0", 0);
    } else if (name == QLatin1String("libaom-av1")) {
        c->gop_size = kNoKeyInterval;
        c->keyint_min = kNoKeyInterval;
        c->rc_min_rate = c->bit_rate; // with min = max = target: constant bit rate
        c->thread_count = 2;
        av_opt_set(priv, "usage", "realtime", 0);
        av_opt_set_int(priv, "cpu-used", 8, 0);
        // lag-in-frames 0 keeps libaom from buffering pictures before it emits their packets.
        av_opt_set_int(priv, "lag-in-frames", 0, 0);
        av_opt_set_int(priv, "row-mt", 1, 0);
    }
    // HEVC is the only codec given an explicit profile here; the others get the pixel format
    // alone.
    if (s.tenBit && s.codec == VideoCodec::Hevc)
        c->profile = FF_PROFILE_HEVC_MAIN_10;

    // On failure the context is freed, so m_context stays null until another candidate opens.
    const int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
        error = avError(rc);
        closeCodec();
        return false;
    }
    // Resetting m_producedPacket makes the fallback in encode() apply to this new instance until
    // it gives a packet.
    m_name = name;
    m_producedPacket = false;
    return true;
}

// The plane pointers and strides are read after av_frame_make_writable because it may give the
// frame new buffers; callers must therefore ask again for each frame.
bool VideoEncoder::picture(PicturePlanes& planes, QString& error)
{
    // The encoder may still hold a reference to the previous picture.
    const int rc = av_frame_make_writable(m_frame);
    if (rc < 0) {
        error = QStringLiteral("picture not writable: ") + avError(rc);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        planes.data[i] = m_frame->data[i];
        planes.stride[i] = m_frame->linesize[i];
    }
    planes.width = m_frame->width;
    planes.height = m_frame->height;
    // Ten-bit pictures use 16-bit little-endian samples (YUV420P10LE), so the painter writes two
    // bytes per sample.
    planes.bitDepth = m_settings.tenBit ? 10 : 8;
    return true;
}

// Wraps encodeOnce() with two recovery steps. If an encoder fails before it has ever produced a
// packet, the next candidate is opened and the frame is retried as a key frame. If a key frame was
// asked for but the packet is not marked key, the same encoder is reopened and the picture encoded
// again. out.reopened is set only by that second step.
bool VideoEncoder::encode(int64_t pts, bool forceKey, EncodedFrame& out, QString& error)
{
    if (!m_context) {
        error = QStringLiteral("encoder not open");
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    out = EncodedFrame();
    while (!encodeOnce(pts, forceKey, out, error)) {
        // An encoder that never gives its first packet holds frames back: try the next one.
        QString why;
        // A failure after packets have already been produced is final. If openNext fails, its
        // reason stays in `why` and the first error is returned.
        if (m_producedPacket || m_candidates.isEmpty() || !openNext(why))
            return false;
        // At this point `error` still describes the previous encoder, while m_name already names
        // the new one.
        std::fprintf(stderr, "[standin-host] video: %s; using %s\n", qPrintable(error),
                     qPrintable(m_name));
        forceKey = true;
    }
    if (forceKey && !out.key) {
        // Some encoders ignore a key-frame request; a fresh instance starts with one.
        const QString name = m_name;
        if (!openCodec(name, error) || !encodeOnce(pts, true, out, error))
            return false;
        out.reopened = true;
        if (!out.key) {
            error = name + QStringLiteral(" gave no key frame even after a restart");
            return false;
        }
    }
    if (m_settings.codec == VideoCodec::Av1) {
        // The client needs the sequence header with every key frame.
        Obu obu;
        int offset = 0;
        bool hasSequenceHeader = false;
        int afterDelimiter = 0;
        // Walks every OBU of the packet. The last sequence header seen is kept for later key
        // frames, and a temporal delimiter at offset 0 marks that an inserted header must follow
        // it. The walk stops at the first OBU that does not parse.
        while (nextObu(out.data, offset, obu)) {
            if (obu.type == kObuSequenceHeader) {
                hasSequenceHeader = true;
                m_av1SequenceHeader = out.data.mid(obu.offset, obu.length);
            }
            if (obu.type == kObuTemporalDelimiter && obu.offset == 0)
                afterDelimiter = obu.length;
            offset += obu.length;
        }
        if (out.key && !hasSequenceHeader) {
            if (m_av1SequenceHeader.isEmpty()) {
                error = m_name + QStringLiteral(" gave a key frame without a sequence header");
                return false;
            }
            // Example: a key packet that starts with the 2-byte delimiter 0x12 0x00 gets the
            // stored header at offset 2; without a leading delimiter it goes to offset 0.
            out.data.insert(afterDelimiter, m_av1SequenceHeader);
        }
    }
    // The time covers retries and restarts, from the first send to the final packet.
    out.encodeMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return true;
}

bool VideoEncoder::encodeOnce(int64_t pts, bool forceKey, EncodedFrame& out, QString& error)
{
    m_frame->pts = pts;
    m_frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int rc = avcodec_send_frame(m_context, m_frame);
    if (rc < 0) {
        error = m_name + QStringLiteral(": cannot take the picture: ") + avError(rc);
        return false;
    }
    out.data.clear();
    out.key = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPacketWaitMs);
    for (;;) {
        rc = avcodec_receive_packet(m_context, m_packet);
        if (rc == 0) {
            out.data.append(reinterpret_cast<const char*>(m_packet->data), m_packet->size);
            out.key = out.key || (m_packet->flags & AV_PKT_FLAG_KEY);
            av_packet_unref(m_packet);
            continue; // a second packet for the same picture would be appended
        }
        if (rc != AVERROR(EAGAIN)) {
            error = m_name + QStringLiteral(": encoding failed: ") + avError(rc);
            return false;
        }
        if (!out.data.isEmpty()) {
            m_producedPacket = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = m_name + QStringLiteral(" gave no packet within %1 ms").arg(kPacketWaitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPacketPollMs));
    }
}
