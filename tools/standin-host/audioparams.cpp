/*
 * Turns a client's description into AudioParams for the audio sender. audioParamsFromDescription
 * reads the negotiated values through a DescriptionReader and collects every problem instead of
 * stopping at the first. For 6 or 8 channels, it takes the multistream layout digits from the
 * host's describe section and checks them with parseLayout. Stereo keeps the default of one
 * coupled stream with mapping 0, 1. toJson reports the result together with each channel's test
 * tone.
 */
#include "audioparams.h"

#include "descriptionreader.h"

#include <QJsonArray>

#include <algorithm>

namespace {

constexpr int kAudioEncryptionBit = 0x4;
// The feature flag with which newer clients switch audio encryption on.
constexpr qint64 kAudioEncryptionFeature = 0x20;
// Tones rise in 140 Hz steps from 330 Hz: channel 0 gets 330, channel 1 gets 470 and channel 7
// gets 1310.
constexpr int kFirstToneHz = 330;
constexpr int kToneStepHz = 140;

// The layout digits as the client reads them: stream count, coupled-stream count, then one
// mapping digit per channel (anything after them is not read).
bool parseLayout(const QString& digits, int channels, AudioParams& params, QString& problem)
{
    // Only the first 2 + channels digits are checked, so longer strings pass; 6 channels need at
    // least 8 digits.
    if (digits.size() < 2 + channels) {
        problem = QStringLiteral("\"%1\" has fewer than %2 digits").arg(digits).arg(2 + channels);
        return false;
    }
    for (int i = 0; i < 2 + channels; ++i) {
        const char16_t ch = digits[i].unicode();
        if (ch < u'0' || ch > u'9') {
            problem = QStringLiteral("\"%1\" has a non-digit at %2").arg(digits).arg(i);
            return false;
        }
    }
    // Each value is a single digit from 0 to 9.
    params.streams = digits[0].unicode() - '0';
    params.coupledStreams = digits[1].unicode() - '0';
    params.mapping.clear();
    for (int c = 0; c < channels; ++c)
        params.mapping.append(digits[2 + c].unicode() - '0');
    // Each host channel feeds a coded channel of its own, and every coded channel is fed:
    // anything else would lose or merge channels.
    const int coded = params.streams + params.coupledStreams;
    // The sorted mapping must read 0, 1, ..., channels - 1 exactly, which proves each coded
    // channel is used once.
    QList<int> sorted = params.mapping;
    std::sort(sorted.begin(), sorted.end());
    bool permutation = true;
    for (int c = 0; c < channels; ++c)
        permutation = permutation && sorted[c] == c;
    // For 6 channels, "42012345" gives 4 streams, 2 coupled streams, 4 + 2 = 6 coded channels and
    // mapping 0..5, so it passes. "44012345" fails because 4 + 4 coded channels is not 6.
    if (params.streams < 1 || params.coupledStreams > params.streams || coded != channels ||
        !permutation) {
        problem = QStringLiteral("\"%1\": %2 streams, %3 coupled, mapping is not a layout of %4 "
                                 "channels")
                      .arg(digits)
                      .arg(params.streams)
                      .arg(params.coupledStreams)
                      .arg(channels);
        return false;
    }
    return true;
}

} // namespace

int audioToneHz(int channel)
{
    return kFirstToneHz + kToneStepHz * channel;
}

QJsonObject AudioParams::toJson() const
{
    QJsonArray mappingJson, tones;
    for (int c = 0; c < channels; ++c) {
        // mapping.value(c) yields 0 for a missing entry, so a mapping shorter than channels is
        // never indexed out of range.
        mappingJson.append(mapping.value(c));
        tones.append(audioToneHz(c));
    }
    return QJsonObject{
        {QStringLiteral("channels"), channels},
        {QStringLiteral("channelMask"), channelMask},
        {QStringLiteral("streams"), streams},
        {QStringLiteral("coupledStreams"), coupledStreams},
        {QStringLiteral("mapping"), mappingJson},
        {QStringLiteral("highQuality"), highQuality},
        {QStringLiteral("packetDurationMs"), packetDurationMs},
        {QStringLiteral("encrypted"), encrypted},
        {QStringLiteral("toneHz"), tones},
    };
}

bool audioParamsFromDescription(const ClientDescription& description, const QJsonObject& describe,
                                AudioParams& params, QString& error)
{
    DescriptionReader r(description);
    // Reset first, so stereo keeps the default layout and nothing from an earlier call survives.
    params = AudioParams();
    params.channels = int(r.number("x-nv-audio.surround.numChannels", 1, 8, false, 2));
    params.channelMask =
        r.number("x-nv-audio.surround.channelMask", 0, 0xffffffffLL, false, params.channelMask);
    params.highQuality = r.number("x-nv-audio.surround.AudioQuality", 0, 1, false, 0) == 1;
    params.packetDurationMs = int(r.number("x-nv-aqos.packetDuration", 1, 1000, false, 5));
    const qint64 encryption = r.number("x-ss-general.encryptionEnabled", 0, 0xffffffffLL, false);
    // Older generations send the feature flags as text; those have no audio encryption.
    const qint64 features = r.lenientNumber("x-nv-general.featureFlags");
    // Either source turns encryption on: the bit in encryptionEnabled or the feature flag.
    params.encrypted =
        (encryption & kAudioEncryptionBit) || (features & kAudioEncryptionFeature) != 0;
    // Each later check runs only while no problem has been recorded, so a bad value does not
    // produce follow-on complaints about values derived from it.
    if (r.problems.isEmpty() && params.packetDurationMs != 5 && params.packetDurationMs != 10)
        r.problems.append(QStringLiteral("x-nv-aqos.packetDuration = %1 ms; only 5 or 10 are "
                                         "served")
                              .arg(params.packetDurationMs));
    // Stereo needs no layout from the host. Other counts look up the section for the quality
    // level, keyed by the channel count as text, such as "6".
    if (r.problems.isEmpty() && params.channels != 2) {
        const char* section = params.highQuality ? "surroundParamsHq" : "surroundParams";
        const QString digits = describe.value(QLatin1String(section))
                                   .toObject()
                                   .value(QString::number(params.channels))
                                   .toString();
        QString problem;
        // The order matters: an unsupported count is reported before a missing layout, and
        // parseLayout runs only on a layout that is present.
        if (params.channels != 6 && params.channels != 8)
            r.problems.append(QStringLiteral("%1 audio channels; only 2, 6 or 8 are served")
                                  .arg(params.channels));
        else if (digits.isEmpty())
            r.problems.append(QStringLiteral("the host announced no %1 layout for %2 channels")
                                  .arg(QLatin1String(section))
                                  .arg(params.channels));
        else if (!parseLayout(digits, params.channels, params, problem))
            r.problems.append(QStringLiteral("describe.%1.%2 %3")
                                  .arg(QLatin1String(section))
                                  .arg(params.channels)
                                  .arg(problem));
    }
    // All problems go out joined with "; ". params may still hold partly read values in that case.
    if (!r.problems.isEmpty()) {
        error = r.problems.join(QStringLiteral("; "));
        return false;
    }
    return true;
}
