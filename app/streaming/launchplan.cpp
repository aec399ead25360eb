/*
 * Works out, before a stream starts, which video formats to offer in ranked order, the resolution
 * and audio layout to ask for, and the warnings to show. It also produces an error when the launch
 * cannot go ahead. buildFormatList ranks every format by the codec setting and the decoder probe.
 * LaunchChecks then runs its checks over that list in a fixed order, each dropping or demoting
 * entries, so a later check sees only what earlier ones left. planLaunch joins the two and
 * discards run's result, so a failed check shows only as the message left in error.
 */
#include "streaming/launchplan.h"

#include "settings/streamingpreferences.h"

#include "Strm.h"

#include <QCoreApplication>

namespace {

// The layout checkAudio falls back to when a layout with more than two channels cannot be opened.
constexpr int kStereoLayout = 0x302CA;

// What the decoder probe returns for a selection and a format. The checks treat only kHardware as
// a GPU decoder.
enum Availability
{
    kNone = 0,
    kSoftware = 1,
    kHardware = 2,
};

// The texts belong to the session's part of the catalogue.
QString text(const char* source)
{
    return QCoreApplication::translate("Session", source);
}

int channelCount(int audioLayout)
{
    // The channel count is read from bits 8 to 15, so a layout of 0x63F gives 6.
    return (audioLayout >> 8) & 0xFF;
}

// The checks of one launch, in the order the user reads their warnings.
class LaunchChecks
{
public:
    // Holds references and a pointer, so it must not outlive the settings, the probes or the plan.
    // planLaunch uses it only as a temporary.
    LaunchChecks(const LaunchSettings& settings, const LaunchProbes& probes, LaunchPlan* plan)
        : s(settings), probe(probes), p(plan)
    {}

    bool run();

private:
    int decoder(int selection, int format) const { return probe.decoder(selection, format); }
    int unionOf() const { return p->formats.unionOfFormats(); }
    // The list's formats the host supports, among the host flags in `hostMask`.
    int hostSupported(int hostMask) const
    {
        return p->formats.hostSupportedFormats(s.hostCodecModeFlags & hostMask);
    }
    void warn(const char* source) { p->warnings << text(source); }
    void softwareWarning(const char* codec);

    void checkAv1();
    void checkHevc();
    void checkH264();
    void checkHdr();
    void checkYuv444();
    void checkSize();
    void checkAudio();

    const LaunchSettings& s;
    const LaunchProbes& probe;
    LaunchPlan* p;
};

bool LaunchChecks::run()
{
    using Prefs = StreamingPreferences;
    if (!s.hostSupported) {
        p->error = text("The version of GeForce Experience on %1 is not supported by this build "
                        "of Radoro. You must update Radoro to stream from %1.")
                       .arg(s.hostName);
        return false;
    }
    if (s.decoderSelection == Prefs::VDS_FORCE_SOFTWARE) {
        warn("Your settings selection to force software decoding may cause poor streaming "
             "performance.");
    }
    checkAv1();
    checkHevc();
    checkH264();
    if (s.hdr) {
        checkHdr();
    }
    if (s.yuv444) {
        checkYuv444();
    }
    checkSize();
    checkAudio();
    if (probe.unmappedGamepad && probe.unmappedGamepad()) {
        warn("An attached gamepad has no mapping and won't be usable. Visit the Radoro help to "
             "resolve this.");
    }
    // Whatever the checks dropped, the list is never empty from here on, which first() below
    // relies on.
    if (p->formats.isEmpty()) {
        p->formats.append(VFMT_H264);
    }

    // Above 4096 in either dimension, a host so flagged needs a nonzero HEVC pixel limit, HEVC
    // Main10 encoding, and some format other than H.264 left in the list.
    if ((p->width > 4096 || p->height > 4096) && s.nvidiaHost) {
        if (s.maxLumaPixelsHevc == 0 || !(s.hostCodecModeFlags & SCM_HEVC_MAIN10)) {
            p->error = text("Your host PC's GPU doesn't support streaming video resolutions over "
                            "4K.");
            return false;
        }
        if (!(unionOf() & ~VFMT_MASK_H264)) {
            p->error = text("Video resolutions over 4K are not supported by the H.264 codec.");
            return false;
        }
    }

    // Skipped whenever a 10-bit format is in the list; otherwise the first, best-ranked format
    // must decode in hardware. The message depends on whether a codec was forced.
    if (s.decoderSelection == Prefs::VDS_FORCE_HARDWARE && !(unionOf() & VFMT_MASK_10BIT) &&
        decoder(Prefs::VDS_FORCE_HARDWARE, p->formats.first()) != kHardware) {
        p->error = s.codecConfig != Prefs::VCC_AUTO
                       ? text("Your codec selection and force hardware decoding setting are not "
                              "compatible. This PC's GPU lacks support for decoding your chosen "
                              "codec.")
                       : text("Your selection to force hardware decoding cannot be satisfied due "
                              "to missing hardware decoding support on this PC's GPU.");
        return false;
    }
    return true;
}

void LaunchChecks::softwareWarning(const char* codec)
{
    if (qstrcmp(codec, "AV1") == 0) {
        warn("Using software decoding due to your selection to force AV1 without GPU support. "
             "This may cause poor streaming performance.");
    } else if (qstrcmp(codec, "HEVC") == 0) {
        warn("Using software decoding due to your selection to force HEVC without GPU support. "
             "This may cause poor streaming performance.");
    } else {
        warn("Using software decoding due to your selection to force H.264 without GPU support. "
             "This may cause poor streaming performance.");
    }
}

void LaunchChecks::checkAv1()
{
    using Prefs = StreamingPreferences;
    if (!(unionOf() & VFMT_MASK_AV1)) {
        return;
    }
    // A host that cannot encode AV1 loses every AV1 format, with a warning only if AV1 was forced.
    // The software-decoding warning needs a forced codec, the automatic decoder choice and HDR
    // off.
    if (!(hostSupported(VideoFormats::kHostAllAv1) & VFMT_MASK_AV1)) {
        if (s.codecConfig == Prefs::VCC_FORCE_AV1) {
            warn("Your host software or GPU doesn't support encoding AV1.");
        }
        p->formats.dropFormats(VFMT_MASK_AV1);
    } else if (!s.hdr && s.decoderSelection == Prefs::VDS_AUTO &&
               s.codecConfig != Prefs::VCC_AUTO &&
               decoder(Prefs::VDS_AUTO, VFMT_AV1) != kHardware) {
        softwareWarning("AV1");
    }
}

void LaunchChecks::checkHevc()
{
    using Prefs = StreamingPreferences;
    if (!(unionOf() & VFMT_MASK_HEVC)) {
        return;
    }
    // A zero HEVC pixel limit is treated as a host without HEVC, and every HEVC format is dropped.
    if (s.maxLumaPixelsHevc == 0) {
        if (s.codecConfig == Prefs::VCC_FORCE_HEVC) {
            warn("Your host PC doesn't support encoding HEVC.");
        }
        p->formats.dropFormats(VFMT_MASK_HEVC);
    } else if (!s.hdr && s.decoderSelection == Prefs::VDS_AUTO &&
               s.codecConfig != Prefs::VCC_AUTO &&
               decoder(Prefs::VDS_AUTO, VFMT_HEVC) != kHardware) {
        softwareWarning("HEVC");
    }
}

void LaunchChecks::checkH264()
{
    using Prefs = StreamingPreferences;
    // Nothing is said while HEVC is still offered, when the decoder choice is not automatic, or
    // when H.264 decodes in hardware.
    if ((unionOf() & VFMT_MASK_HEVC) || s.decoderSelection != Prefs::VDS_AUTO ||
        decoder(Prefs::VDS_AUTO, VFMT_H264) == kHardware) {
        return;
    }
    if (s.codecConfig == Prefs::VCC_FORCE_H264) {
        softwareWarning("H.264");
    } else if (s.maxLumaPixelsHevc == 0 && decoder(s.decoderSelection, VFMT_HEVC) == kHardware) {
        warn("Your host PC and client PC don't support the same video codecs. This may cause "
             "poor streaming performance.");
    } else {
        warn("Your client GPU doesn't support H.264 decoding. This may cause poor streaming "
             "performance.");
    }
}

void LaunchChecks::checkHdr()
{
    using Prefs = StreamingPreferences;
    // The first branch that applies decides; the common check at the end runs after any of them.
    if (s.codecConfig == Prefs::VCC_FORCE_H264) {
        warn("HDR is not supported using the H.264 codec.");
        p->formats.dropFormats(VFMT_MASK_10BIT);
    } else if (!(unionOf() & VFMT_MASK_10BIT)) {
        warn("This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming.");
    } else if (!hostSupported(VideoFormats::kHostAll10Bit)) {
        warn("Your host PC doesn't support HDR streaming.");
        p->formats.dropFormats(VFMT_MASK_10BIT);
    } else if (s.codecConfig != Prefs::VCC_AUTO) {
        // At most one software-decoding warning is given, even when both Main10 codecs would
        // decode in software.
        bool softwareWarned = false;
        const struct
        {
            int hostFlag;
            int format;
            const char* missing;
        } main10[] = {
            {SCM_AV1_MAIN10, VFMT_AV1_MAIN10,
             "This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming."},
            {SCM_HEVC_MAIN10, VFMT_HEVC_MAIN10,
             "This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming."},
        };
        for (const auto& codec : main10) {
            if (!hostSupported(codec.hostFlag)) {
                continue;
            }
            const int found = decoder(s.decoderSelection, codec.format);
            if (found == kNone) {
                warn(codec.missing);
                p->formats.dropFormats(codec.format);
            } else if (found == kSoftware && s.decoderSelection != Prefs::VDS_FORCE_SOFTWARE &&
                       !softwareWarned) {
                warn("Using software decoding due to your selection to force HDR without GPU "
                     "support. This may cause poor streaming performance.");
                softwareWarned = true;
            }
        }
    }
    // Catches lists that still hold 10-bit formats, none of which the host supports.
    if ((unionOf() & VFMT_MASK_10BIT) && !(hostSupported(~0) & VFMT_MASK_10BIT)) {
        warn("Your host PC and client PC don't support the same HDR video codecs.");
        p->formats.dropFormats(VFMT_MASK_10BIT);
    }
}

void LaunchChecks::checkYuv444()
{
    using Prefs = StreamingPreferences;
    if (!(s.hostCodecModeFlags & VideoFormats::kHostAllYuv444)) {
        warn("Your host PC doesn't support YUV 4:4:4 streaming.");
        p->formats.dropFormats(VFMT_MASK_YUV444);
        return;
    }
    // Formats the host cannot encode are removed first. An empty list makes both lambdas false and
    // gets no warning here.
    p->formats.dropFormats(~hostSupported(~0));
    const auto firstIs444 = [this] {
        return !p->formats.isEmpty() && (p->formats.first() & VFMT_MASK_YUV444);
    };
    const auto firstIsNot444 = [this] {
        return !p->formats.isEmpty() && !(p->formats.first() & VFMT_MASK_YUV444);
    };
    if (firstIsNot444()) {
        warn("Your host PC doesn't support YUV 4:4:4 streaming for selected video codec.");
        return;
    }
    if (s.decoderSelection == Prefs::VDS_FORCE_SOFTWARE) {
        return;
    }
    // Example with hardware decoding forced: the list HEVC 4:4:4, AV1 4:4:4, HEVC, where neither
    // 4:4:4 format decodes in hardware, loses both 4:4:4 formats. That leaves HEVC first and
    // triggers the warning below. Without forcing, the first 4:4:4 format stays and a software
    // warning is given.
    while (firstIs444()) {
        if (decoder(s.decoderSelection, p->formats.first()) == kHardware) {
            break;
        }
        if (s.decoderSelection != Prefs::VDS_FORCE_HARDWARE) {
            warn("Using software decoding due to your selection to force YUV 4:4:4 without GPU "
                 "support. This may cause poor streaming performance.");
            break;
        }
        p->formats.removeFirst();
    }
    if (firstIsNot444()) {
        warn("This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec.");
    }
}

void LaunchChecks::checkSize()
{
    // Old NVIDIA hosts cannot encode 4K. An extended host reports no GFE version at all and is
    // not one of them.
    const bool oldNvidia =
        s.gfeVersion.startsWith(QLatin1String("2.")) || (s.gfeVersion.isEmpty() && s.nvidiaHost);
    // Widths of 3840 or more drop to 1920×1080 for these hosts; the height is not checked.
    if (p->width >= 3840 && oldNvidia) {
        warn("GeForce Experience 3.0 or higher is required for 4K streaming.");
        p->width = 1920;
        p->height = 1080;
    }
}

void LaunchChecks::checkAudio()
{
    // Nothing is needed when the probe is unset or the layout opens. Otherwise stereo is tried,
    // but only for layouts of more than two channels. If that also fails, the layout is kept and
    // audio is reported unavailable.
    if (!probe.audio || probe.audio(p->audioLayout)) {
        return;
    }
    if (channelCount(p->audioLayout) > 2 && probe.audio(kStereoLayout)) {
        p->audioLayout = kStereoLayout;
        warn("Your selected surround sound setting is not supported by the current audio device.");
    } else {
        warn("Failed to open audio device. Audio will be unavailable during this session.");
    }
}

} // namespace

VideoFormatPreferenceList buildFormatList(const LaunchSettings& s, const LaunchProbes& probes)
{
    using Prefs = StreamingPreferences;
    VideoFormatPreferenceList formats = VideoFormatPreferenceList::allFormats();
    // A forced codec keeps only that codec's formats, and the deprecated HEVC HDR option counts as
    // HEVC. Any other setting ranks by the decoder probe.
    switch (s.codecConfig) {
    case Prefs::VCC_FORCE_H264:
        formats.dropFormats(~VFMT_MASK_H264);
        break;
    case Prefs::VCC_FORCE_HEVC:
    case Prefs::VCC_FORCE_HEVC_HDR_DEPRECATED:
        formats.dropFormats(~VFMT_MASK_HEVC);
        break;
    case Prefs::VCC_FORCE_AV1:
        formats.dropFormats(~VFMT_MASK_AV1);
        break;
    default: {
        int hevcFormat = VFMT_HEVC;
        if (s.hdr && s.yuv444) {
            hevcFormat = VFMT_HEVC_444_10;
        } else if (s.hdr) {
            hevcFormat = VFMT_HEVC_MAIN10;
        } else if (s.yuv444) {
            hevcFormat = VFMT_HEVC_444;
        }
        int hevc = probes.decoder(s.decoderSelection, hevcFormat);
        // With HDR on and no HEVC decoder, 10-bit HEVC is dropped. If AV1 10-bit has no decoder
        // either, it is dropped too, and the non-10-bit HEVC variant is probed so the ranking
        // below uses that result.
        if (hevc == kNone && s.hdr) {
            formats.dropFormats(VFMT_HEVC_MAIN10 | VFMT_HEVC_444_10);
            if (probes.decoder(s.decoderSelection, s.yuv444 ? VFMT_AV1_444_10 : VFMT_AV1_MAIN10) ==
                kNone) {
                formats.dropFormats(VFMT_AV1_MAIN10 | VFMT_AV1_444_10);
                hevc = probes.decoder(s.decoderSelection, s.yuv444 ? VFMT_HEVC_444 : VFMT_HEVC);
            }
        }
        // Example: HDR on, automatic decoder, and HEVC Main10 only in software. HEVC is demoted
        // and AV1 is not. AV1 escapes demotion only with HDR on and no hardware HEVC.
        if (hevc != kHardware && !(s.decoderSelection == Prefs::VDS_FORCE_SOFTWARE && s.hdr)) {
            formats.demoteFormats(VFMT_MASK_HEVC);
        }
        if (hevc == kHardware || !s.hdr) {
            formats.demoteFormats(VFMT_MASK_AV1);
        }
        break;
    }
    }

    // Runs for forced codecs too. 4:4:4 and 10-bit formats are dropped when their setting is off,
    // and the other formats are demoted when it is on.
    if (s.yuv444) {
        formats.demoteFormats(~VFMT_MASK_YUV444);
    } else {
        formats.dropFormats(VFMT_MASK_YUV444);
    }
    if (s.hdr) {
        formats.demoteFormats(~VFMT_MASK_10BIT);
    } else {
        formats.dropFormats(VFMT_MASK_10BIT);
    }
    return formats;
}

LaunchPlan planLaunch(const LaunchSettings& settings, const LaunchProbes& probes)
{
    LaunchPlan plan;
    plan.width = settings.width;
    plan.height = settings.height;
    plan.audioLayout = settings.audioLayout;
    plan.formats = buildFormatList(settings, probes);
    LaunchChecks(settings, probes, &plan).run();
    return plan;
}

DecoderDetails probeDecoderDetails(const DecoderDetailProbe& probe)
{
    using Prefs = StreamingPreferences;
    DecoderDetails details;
    DecoderDetails found;
    // Hardware HEVC Main10 returns the probe's details unchanged. Otherwise hdrSupported is set by
    // the first of three fallback probes that succeeds, and the short circuit stops there.
    if (probe(Prefs::VDS_FORCE_HARDWARE, VFMT_HEVC_MAIN10, &found)) {
        return found;
    }
    details.hdrSupported = probe(Prefs::VDS_FORCE_HARDWARE, VFMT_AV1_MAIN10, &found) ||
                           probe(Prefs::VDS_FORCE_SOFTWARE, VFMT_HEVC_MAIN10, &found) ||
                           probe(Prefs::VDS_FORCE_SOFTWARE, VFMT_AV1_MAIN10, &found);
    // Cleared so that fields left by the HDR probes cannot leak into the copied details.
    found = DecoderDetails();
    if (probe(Prefs::VDS_FORCE_HARDWARE, VFMT_HEVC, &found) ||
        probe(Prefs::VDS_AUTO, VFMT_H264, &found)) {
        details.hardwareAccelerated = found.hardwareAccelerated;
        details.fullScreenOnly = found.fullScreenOnly;
        details.maximumResolution = found.maximumResolution;
    } else {
        qWarning("Failed to find ANY working H.264 or HEVC decoder!");
    }
    return details;
}

std::optional<int> colorOverride(const QByteArray& text, int maximum)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    // Whitespace is trimmed and the rest is parsed as base 10. With maximum 9, the text 5 with a
    // trailing newline gives 5, while 12, -1 or 0x3 give no value.
    if (!ok || value < 0 || value > maximum) {
        return std::nullopt;
    }
    return value;
}
