// Live video encoding with libavcodec for the stand-in host: H.264 (libx264), HEVC (libx265) or
// AV1 (libaom-av1, or libsvtav1 when asked), tuned for latency: no B-frames, no look-ahead, one
// frame in and one packet out, key frames only on the first frame and on request. H.264 and HEVC
// come out in Annex B with the parameter sets before every IDR; AV1 as low-overhead OBUs with
// the sequence header on every key frame. One instance per stream, used by one thread.
#pragma once

#include "picturepainter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

enum class VideoCodec
{
    H264,
    Hevc,
    Av1
};

struct VideoEncoderSettings
{
    VideoCodec codec = VideoCodec::H264;
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrateKbps = 0;
    bool tenBit = false; // HEVC Main10 / AV1 10-bit; ignored for H.264
    PictureColour colour;
    // Tried first for AV1; the other one is next. The libsvtav1 wrapper of this FFmpeg holds each
    // packet back until the next picture arrives, so it serves only when asked for.
    QString av1Encoder = QStringLiteral("libaom-av1");
};

struct EncodedFrame
{
    QByteArray data;
    bool key = false;      // the encoder marked it a key frame
    double encodeMs = 0;   // wall time from picture in to packet out
    bool reopened = false; // the encoder was restarted to get this key frame
};

class VideoEncoder
{
public:
    VideoEncoder();
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    bool open(const VideoEncoderSettings& settings, QString& error);
    QString name() const { return m_name; }

    // The picture of the next frame, to be drawn into before encode(); valid until then.
    bool picture(PicturePlanes& planes, QString& error);
    // Encodes the picture as frame `pts` (in frames). With `forceKey` the result is a key frame
    // (IDR for H.264/HEVC) or an error; an encoder that ignores the request is restarted.
    bool encode(int64_t pts, bool forceKey, EncodedFrame& out, QString& error);

private:
    bool openNext(QString& error);
    bool openCodec(const QString& name, QString& error);
    bool encodeOnce(int64_t pts, bool forceKey, EncodedFrame& out, QString& error);
    void closeCodec();

    VideoEncoderSettings m_settings;
    QString m_name;
    QStringList m_candidates;      // encoders not tried yet, in order
    bool m_producedPacket = false; // this instance has given at least one packet
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    QByteArray m_av1SequenceHeader; // from the last key frame, for those that lack one
};
