/*
 * Fills VideoParams from a client's description through DescriptionReader, which collects the
 * problems it finds. Picture size, frame rate and packet size are read with bounds, while bitrate,
 * codec, dynamic range, encryption and colour mode come with defaults. The problems are joined
 * into one error, and toJson() gives the result as a flat JSON object.
 */
#include "videoparams.h"

#include "descriptionreader.h"

namespace {

// What a host could serve at all; anything outside is a broken client.
constexpr qint64 kMaxDimension = 8192;
constexpr qint64 kMaxFps = 240;
constexpr qint64 kMinPacketSize = 64;
constexpr qint64 kMaxPacketSize = 65000;
constexpr qint64 kMaxBitrateKbps = 1000000;
constexpr int kDefaultBitrateKbps = 10000;
constexpr int kVideoEncryptionBit = 0x2;

} // namespace

// Any codec other than HEVC or AV1 is named h264.
QString VideoParams::codecName(VideoCodec codec)
{
    switch (codec) {
    case VideoCodec::Hevc:
        return QStringLiteral("hevc");
    case VideoCodec::Av1:
        return QStringLiteral("av1");
    default:
        return QStringLiteral("h264");
    }
}

QJsonObject VideoParams::toJson() const
{
    return QJsonObject{
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), height},
        {QStringLiteral("fps"), fps},
        {QStringLiteral("bitrateKbps"), bitrateKbps},
        {QStringLiteral("packetSize"), packetSize},
        {QStringLiteral("format"), codecName(codec)},
        {QStringLiteral("tenBit"), tenBit},
        {QStringLiteral("encrypted"), encrypted},
        {QStringLiteral("colourSpace"), colour.colourSpace},
        {QStringLiteral("fullRange"), colour.fullRange},
    };
}

bool videoParamsFromDescription(const ClientDescription& description, VideoParams& params,
                                QString& error)
{
    DescriptionReader r(description);
    params = VideoParams();
    params.width = int(r.number("x-nv-video[0].clientViewportWd", 1, kMaxDimension, true));
    params.height = int(r.number("x-nv-video[0].clientViewportHt", 1, kMaxDimension, true));
    params.fps = int(r.number("x-nv-video[0].maxFPS", 1, kMaxFps, true));
    params.packetSize =
        int(r.number("x-nv-video[0].packetSize", kMinPacketSize, kMaxPacketSize, true));
    // The first bitrate key present wins: the configured bitrate, then the QoS maximum, then the
    // initial bitrate.
    const char* bitrateName =
        r.has("x-qe-video.configuredBitrateKbps")     ? "x-qe-video.configuredBitrateKbps"
        : r.has("x-nv-vqos[0].bw.maximumBitrateKbps") ? "x-nv-vqos[0].bw.maximumBitrateKbps"
                                                      : "x-nv-video[0].initialBitrateKbps";
    params.bitrateKbps = int(r.number(bitrateName, 1, kMaxBitrateKbps, false, kDefaultBitrateKbps));
    // bitStreamFormat 0, 1 and 2 select H.264, HEVC and AV1.
    const qint64 format = r.number("x-nv-vqos[0].bitStreamFormat", 0, 2, false, 0);
    params.codec = format == 2   ? VideoCodec::Av1
                   : format == 1 ? VideoCodec::Hevc
                                 : VideoCodec::H264;
    // Ten-bit needs dynamicRangeMode 1 and a codec other than H.264.
    params.tenBit = r.number("x-nv-video[0].dynamicRangeMode", 0, 1, false, 0) == 1 &&
                    params.codec != VideoCodec::H264;
    params.encrypted =
        r.number("x-ss-general.encryptionEnabled", 0, 0xffffffffLL, false, 0) & kVideoEncryptionBit;
    const qint64 csc = r.number("x-nv-video[0].encoderCscMode", 0, 5, false, 0);
    // The mode packs the colour space above a full-range bit: 3 gives colour space 1 with full
    // range, and 4 gives colour space 2 with limited range.
    params.colour.colourSpace = int(csc >> 1);
    params.colour.fullRange = csc & 1;
    // 4:2:0 halves both directions.
    if (r.problems.isEmpty() && (params.width % 2 || params.height % 2))
        r.problems.append(QStringLiteral("%1x%2 is odd; 4:2:0 needs even sizes")
                              .arg(params.width)
                              .arg(params.height));
    if (!r.problems.isEmpty()) {
        error = r.problems.join(QStringLiteral("; "));
        return false;
    }
    return true;
}
