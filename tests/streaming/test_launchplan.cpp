// The launch decisions over machines that exist only as probe answers: what is offered in which
// order, which warnings the user reads and in what order, the error, and the stream size.
#include "settings/streamingpreferences.h"
#include "streaming/launchplan.h"

#include "Strm.h"

#include <gtest/gtest.h>

#include <QSet>

#include <string>
#include <vector>

namespace {

using Prefs = StreamingPreferences;

// What a machine decodes: in hardware, and in software.
struct Machine
{
    // The name only labels failures: the loop below adds it to the trace next to the case and host
    // names.
    const char* name;
    // Sets of VFMT_ values that probe() checks by membership alone, so a format in neither set
    // answers 0 under every selection.
    QSet<int> hardware;
    QSet<int> software;

    // Answers the way the decoder probe in plan() expects: 2 for hardware, 1 for software, 0 for
    // none. For example, on kHevcGpu, VFMT_AV1 answers 1 under VDS_AUTO but 0 under
    // VDS_FORCE_HARDWARE, because AV1 sits only in its software set.
    int probe(int selection, int format) const
    {
        const bool hw = hardware.contains(format);
        const bool sw = software.contains(format);
        switch (selection) {
        // Forced hardware ignores the software set, so a format that only software decodes answers
        // 0.
        case Prefs::VDS_FORCE_HARDWARE:
            return hw ? 2 : 0;
        // Forced software answers 1 even when the hardware set also holds the format; it never
        // answers 2.
        case Prefs::VDS_FORCE_SOFTWARE:
            return sw ? 1 : 0;
        // Every other selection, VDS_AUTO in these tests, prefers the hardware answer and falls
        // back to software.
        default:
            return hw ? 2 : (sw ? 1 : 0);
        }
    }
};

// Shared by three of the machines below. It has no AV1 4:4:4 entry, so probing that format on them
// answers 0.
const QSet<int> kSoftwareDecoders = {VFMT_H264,        VFMT_H264_444, VFMT_HEVC,      VFMT_HEVC_444,
                                     VFMT_HEVC_MAIN10, VFMT_AV1,      VFMT_AV1_MAIN10};
// An empty hardware set makes every forced-hardware probe answer 0, which the error cases at the
// end of the table depend on.
const Machine kNoGpu = {"no GPU", {}, kSoftwareDecoders};
const Machine kHevcGpu = {
    "GPU decoding HEVC, not AV1", {VFMT_H264, VFMT_HEVC, VFMT_HEVC_MAIN10}, kSoftwareDecoders};
const Machine k444Gpu = {"GPU decoding 4:4:4",
                         {VFMT_H264, VFMT_H264_444, VFMT_HEVC, VFMT_HEVC_444, VFMT_HEVC_MAIN10},
                         kSoftwareDecoders};
// Neither set holds an HEVC format, so any probe for HEVC on this machine answers 0.
const Machine kAv1OnlyGpu = {"GPU decoding AV1 only, no HEVC anywhere",
                             {VFMT_H264, VFMT_AV1, VFMT_AV1_MAIN10},
                             {VFMT_H264, VFMT_AV1, VFMT_AV1_MAIN10}};

// The union of every codec-mode flag used here; hosts built from it offer every codec, so only the
// machine limits the formats.
constexpr int kAllHostFlags = SCM_H264 | SCM_HEVC | SCM_HEVC_MAIN10 | SCM_AV1_MAIN8 |
                              SCM_AV1_MAIN10 | SCM_H264_HIGH8_444 | SCM_HEVC_REXT8_444 |
                              SCM_HEVC_REXT10_444 | SCM_AV1_HIGH8_444 | SCM_AV1_HIGH10_444;

// Each field is copied unchanged into LaunchSettings by plan(); none of them is interpreted in
// this file.
struct Host
{
    const char* name;
    int flags;
    int maxLumaPixelsHevc;
    const char* gfeVersion;
    bool nvidia;
    bool supported;
};

// Its flags, version and nvidia field are the baseline that most cases share.
const Host kNvidiaHost = {
    "NVIDIA host, every codec", kAllHostFlags, 8912896, "3.28.0.417", true, true};
// An empty version with nvidia false keeps a 3840x2160 request, while kNvidiaNoVersion, with an
// empty version and nvidia true, is cut to 1920x1080.
const Host kExtendedHost = {"extended host, every codec", kAllHostFlags, 8912896, "", false, true};
// Its HEVC luma limit is 0, which these cases never reach because this host offers no HEVC flag.
const Host kH264Host = {"host encoding H.264 only", SCM_H264, 0, "3.28.0.417", true, true};
const Host kNo444Host = {"host without 4:4:4",
                         SCM_H264 | SCM_HEVC | SCM_HEVC_MAIN10 | SCM_AV1_MAIN8 | SCM_AV1_MAIN10,
                         8912896,
                         "3.28.0.417",
                         true,
                         true};
const Host k8BitHost = {
    "host without 10-bit", SCM_H264 | SCM_HEVC | SCM_AV1_MAIN8, 8912896, "3.28.0.417", true, true};
const Host kOldGfeHost = {"GFE 2 host", kAllHostFlags, 8912896, "2.11.4.1", true, true};
const Host kNvidiaNoVersion = {
    "NVIDIA host without a version", kAllHostFlags, 8912896, "", true, true};
const Host kNoMain10Host = {
    "NVIDIA host without HEVC Main10", SCM_H264 | SCM_HEVC, 8912896, "3.28.0.417", true, true};
// It differs from kNvidiaHost only in supported being false, and that alone turns the plan into an
// error that names the host.
const Host kUnsupportedHost = {"host too old", kAllHostFlags, 8912896, "3.28.0.417", true, false};

// The defaults are automatic codec and decoder, no HDR, no 4:4:4 and 1920x1080. The test copies
// them and changes one or two fields per variant.
struct Options
{
    int codec = Prefs::VCC_AUTO;
    int selection = Prefs::VDS_AUTO;
    bool hdr = false;
    bool yuv444 = false;
    int width = 1920;
    int height = 1080;
};

// A case with an empty error must succeed with exactly the offered formats, in order, and the
// given size. Otherwise only the error text is checked. The warnings are checked on both paths.
struct Case
{
    const char* name;
    const Machine& machine;
    const Host& host;
    Options options;
    std::vector<int> offered;
    // The substrings are matched at matching indices, so the order of the warnings matters as much
    // as their text.
    std::vector<const char*> warnings; // a distinctive part of each, in order
    const char* error = "";
    int width = 1920;
    int height = 1080;
};

// Turns a format list into space-separated hex, so a failed comparison prints both lists readably;
// {1, 256} gives "0x0001 0x0100". Sixteen bytes hold even an eight-digit value, its "0x", the
// space and the terminator.
std::string hex(const std::vector<int>& formats)
{
    std::string text;
    for (int f : formats) {
        char item[16];
        snprintf(item, sizeof(item), "%s0x%04x", text.empty() ? "" : " ", f);
        text += item;
    }
    return text;
}

// Builds the settings from the three descriptions, turns the machine and the two flags into probe
// callbacks, and returns what planLaunch decides from them.
LaunchPlan plan(const Machine& machine, const Host& host, const Options& options,
                bool audioOpens = true, bool unmappedGamepad = false)
{
    LaunchSettings settings;
    settings.codecConfig = options.codec;
    settings.decoderSelection = options.selection;
    settings.hdr = options.hdr;
    settings.yuv444 = options.yuv444;
    settings.width = options.width;
    settings.height = options.height;
    // A surround layout is requested so that the audio probe has a layout it can refuse.
    settings.audioLayout = 0x3F06CA; // 5.1
    settings.hostName = QStringLiteral("pc-7");
    settings.hostSupported = host.supported;
    settings.hostCodecModeFlags = host.flags;
    settings.maxLumaPixelsHevc = host.maxLumaPixelsHevc;
    settings.gfeVersion = QString::fromLatin1(host.gfeVersion);
    settings.nvidiaHost = host.nvidia;
    LaunchProbes probes;
    probes.decoder = [&machine](int selection, int format) {
        return machine.probe(selection, format);
    };
    // When audioOpens is false, the only layout accepted is 0x302CA, the layout that
    // AudioAndGamepadWarnings expects the plan to fall back to.
    probes.audio = [audioOpens](int layout) { return audioOpens || layout == 0x302CA; };
    probes.unmappedGamepad = [unmappedGamepad] { return unmappedGamepad; };
    return planLaunch(settings, probes);
}

TEST(LaunchPlan, OfferedFormatsWarningsErrorsAndSizeOverMachinesHostsAndSettings)
{
    Options hdr;
    hdr.hdr = true;
    Options yuv444;
    yuv444.yuv444 = true;
    Options forceHevc;
    forceHevc.codec = Prefs::VCC_FORCE_HEVC;
    Options forceAv1;
    forceAv1.codec = Prefs::VCC_FORCE_AV1;
    Options forceH264;
    forceH264.codec = Prefs::VCC_FORCE_H264;
    Options forceHardware;
    forceHardware.selection = Prefs::VDS_FORCE_HARDWARE;
    Options forceSoftware;
    forceSoftware.selection = Prefs::VDS_FORCE_SOFTWARE;
    Options hevcOnHardware = forceHevc;
    hevcOnHardware.selection = Prefs::VDS_FORCE_HARDWARE;
    Options hdrHevc = hdr;
    hdrHevc.codec = Prefs::VCC_FORCE_HEVC;
    Options hdrH264 = hdr;
    hdrH264.codec = Prefs::VCC_FORCE_H264;
    Options yuv444Hardware = yuv444;
    yuv444Hardware.selection = Prefs::VDS_FORCE_HARDWARE;
    Options wide;
    wide.width = 3840;
    wide.height = 2160;
    Options huge;
    huge.width = 5120;
    huge.height = 2880;
    Options hugeH264 = huge;
    hugeH264.codec = Prefs::VCC_FORCE_H264;

    // Each case varies one thing against a working baseline, so every expected warning or error
    // can be traced to one setting, host limit or machine limit.
    const std::vector<Case> cases = {
        // The format order.
        {"hardware HEVC: HEVC ahead of H.264, AV1 behind both",
         kHevcGpu,
         kNvidiaHost,
         {},
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {}},
        {"no hardware HEVC: H.264, then HEVC, then AV1",
         kNoGpu,
         kNvidiaHost,
         {},
         {VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {}},
        {"HDR without HEVC but with AV1 10-bit: AV1 at the front",
         kAv1OnlyGpu,
         kNvidiaHost,
         hdr,
         {VFMT_AV1_MAIN10, VFMT_AV1, VFMT_H264, VFMT_HEVC},
         {}},
        {"HDR with hardware HEVC: 10-bit HEVC first",
         kHevcGpu,
         kNvidiaHost,
         hdr,
         {VFMT_HEVC_MAIN10, VFMT_AV1_MAIN10, VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {}},
        {"4:4:4 with a 4:4:4 GPU",
         k444Gpu,
         kNvidiaHost,
         yuv444,
         {VFMT_HEVC_444, VFMT_H264_444, VFMT_AV1_444, VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {}},
        // Software decoding.
        {"forced software",
         kHevcGpu,
         kNvidiaHost,
         forceSoftware,
         {VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {"force software decoding may cause"}},
        {"forced AV1 without a GPU",
         kNoGpu,
         kNvidiaHost,
         forceAv1,
         {VFMT_AV1},
         {"force AV1 without GPU", "client GPU doesn't support H.264"}},
        {"forced HEVC without a GPU",
         kNoGpu,
         kNvidiaHost,
         forceHevc,
         {VFMT_HEVC},
         {"force HEVC without GPU"}},
        {"forced H.264 without a GPU",
         kNoGpu,
         kNvidiaHost,
         forceH264,
         {VFMT_H264},
         {"force H.264 without GPU"}},
        // What the host cannot encode.
        {"forced HEVC, host without HEVC: H.264 all the same",
         kHevcGpu,
         kH264Host,
         forceHevc,
         {VFMT_H264},
         {"host PC doesn't support encoding HEVC"}},
        {"forced AV1, host without AV1",
         kNoGpu,
         kH264Host,
         forceAv1,
         {VFMT_H264},
         {"doesn't support encoding AV1", "client GPU doesn't support H.264"}},
        {"host H.264 only, client decodes HEVC in hardware",
         kHevcGpu,
         kH264Host,
         {},
         {VFMT_H264},
         {}},
        {"host H.264 only, no GPU",
         kNoGpu,
         kH264Host,
         {},
         {VFMT_H264},
         {"client GPU doesn't support H.264"}},
        // HDR.
        {"HDR with H.264 forced",
         kHevcGpu,
         kNvidiaHost,
         hdrH264,
         {VFMT_H264},
         {"HDR is not supported using the H.264 codec"}},
        {"HDR, host without 10-bit",
         kHevcGpu,
         k8BitHost,
         hdr,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {"host PC doesn't support HDR streaming"}},
        // The host's missing codecs are dropped first; what is left has no 10-bit format.
        {"HDR, host H.264 only",
         kHevcGpu,
         kH264Host,
         hdr,
         {VFMT_H264},
         {"doesn't support 10-bit HEVC or AV1 decoding"}},
        {"HDR on HEVC forced, software only",
         kNoGpu,
         kNvidiaHost,
         hdrHevc,
         {VFMT_HEVC_MAIN10, VFMT_HEVC},
         {"force HDR without GPU"}},
        // 4:4:4.
        {"4:4:4, host without it: one warning, stream goes on",
         kHevcGpu,
         kNo444Host,
         yuv444,
         {VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {"host PC doesn't support YUV 4:4:4 streaming."}},
        {"4:4:4 without a GPU for it",
         kNoGpu,
         kNvidiaHost,
         yuv444,
         {VFMT_H264_444, VFMT_HEVC_444, VFMT_AV1_444, VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {"force YUV 4:4:4 without GPU"}},
        {"4:4:4 with forced hardware, none for 4:4:4",
         kHevcGpu,
         kNvidiaHost,
         yuv444Hardware,
         {VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {"GPU doesn't support YUV 4:4:4 decoding for selected video codec"}},
        // Size.
        {"4K from a GFE 2 host is cut to 1080p",
         kHevcGpu,
         kOldGfeHost,
         wide,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {"GeForce Experience 3.0 or higher"},
         "",
         1920,
         1080},
        {"4K from an NVIDIA host without a version is cut",
         kHevcGpu,
         kNvidiaNoVersion,
         wide,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {"GeForce Experience 3.0 or higher"},
         "",
         1920,
         1080},
        {"4K from an extended host without a GFE version is kept",
         kHevcGpu,
         kExtendedHost,
         wide,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {},
         "",
         3840,
         2160},
        {"over 4K, host without HEVC Main10",
         kHevcGpu,
         kNoMain10Host,
         huge,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {},
         "resolutions over 4K.",
         5120,
         2880},
        {"over 4K on H.264",
         kHevcGpu,
         kNvidiaHost,
         hugeH264,
         {VFMT_H264},
         {},
         "not supported by the H.264 codec",
         5120,
         2880},
        // Errors.
        {"host software not supported",
         kHevcGpu,
         kUnsupportedHost,
         {},
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {},
         "GeForce Experience on pc-7 is not supported"},
        {"forced hardware without a GPU",
         kNoGpu,
         kNvidiaHost,
         forceHardware,
         {VFMT_H264, VFMT_HEVC, VFMT_AV1},
         {},
         "force hardware decoding cannot be satisfied"},
        {"forced hardware and HEVC without a GPU",
         kNoGpu,
         kNvidiaHost,
         hevcOnHardware,
         {VFMT_HEVC},
         {},
         "codec selection and force hardware decoding setting"},
        {"forced hardware on a GPU that has it",
         kHevcGpu,
         kNvidiaHost,
         forceHardware,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1},
         {}},
    };
    // The trace carries the case, machine and host names, so one failure message identifies all
    // three inputs.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.machine.name + " / " + c.host.name);
        const LaunchPlan got = plan(c.machine, c.host, c.options);
        // On success the offered list is read from got.formats and converted to a vector, so that
        // it can be compared through hex().
        if (*c.error == '\0') {
            EXPECT_TRUE(got.ok()) << got.error.toStdString();
            const QList<int>& offered = got.formats.formats();
            EXPECT_EQ(hex(std::vector<int>(offered.begin(), offered.end())), hex(c.offered));
            EXPECT_EQ(got.width, c.width);
            EXPECT_EQ(got.height, c.height);
        } else {
            EXPECT_FALSE(got.ok());
            EXPECT_TRUE(got.error.contains(QString::fromUtf8(c.error))) << got.error.toStdString();
        }
        // ASSERT returns from the whole test, so a wrong count also skips the cases after this
        // one. It keeps the indexed loop from reading past got.warnings.
        ASSERT_EQ(got.warnings.size(), int(c.warnings.size()))
            << got.warnings.join(" | ").toStdString();
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(got.warnings[int(i)].contains(QString::fromUtf8(c.warnings[i])))
                << i << ": " << got.warnings[int(i)].toStdString();
        }
    }
}

// Audio and gamepad problems each add one warning of their own on an otherwise clean plan.
TEST(LaunchPlan, AudioAndGamepadWarnings)
{
    // Surround that does not open falls back to stereo.
    LaunchPlan got = plan(kHevcGpu, kNvidiaHost, {}, /*audioOpens=*/false);
    // The refused surround layout is replaced by the stereo layout that the probe accepts, and one
    // warning explains the change.
    EXPECT_EQ(got.audioLayout, 0x302CA);
    ASSERT_EQ(got.warnings.size(), 1);
    EXPECT_TRUE(got.warnings[0].contains("surround sound setting is not supported"));

    // Audio opens here, so the only warning comes from the gamepad probe.
    got = plan(kHevcGpu, kNvidiaHost, {}, true, /*unmappedGamepad=*/true);
    ASSERT_EQ(got.warnings.size(), 1);
    EXPECT_TRUE(got.warnings[0].contains("gamepad has no mapping"));
}

// Apart from the audio layout and the H.264 flag, the settings are left at their defaults. The
// decoder answers 2 to everything, so no decoder warning can appear.
TEST(LaunchPlan, NoAudioDeviceAtAll)
{
    LaunchSettings settings;
    settings.audioLayout = 0x302CA;
    settings.hostCodecModeFlags = SCM_H264;
    LaunchProbes probes;
    probes.decoder = [](int, int) { return 2; };
    // Even the stereo layout is refused, so there is no layout to fall back to. The plan keeps
    // 0x302CA and adds a single warning.
    probes.audio = [](int) { return false; };
    const LaunchPlan got = planLaunch(settings, probes);
    ASSERT_EQ(got.warnings.size(), 1);
    EXPECT_TRUE(got.warnings[0].contains("Failed to open audio device"));
    EXPECT_EQ(got.audioLayout, 0x302CA);
}

TEST(LaunchPlan, DecoderDetailsForThePages)
{
    // Each machine is paired with the four values that probeDecoderDetails should report for it;
    // they are compared field by field below.
    struct Case
    {
        const char* name;
        const Machine& machine;
        DecoderDetails expected;
    };
    const QSize max(4096, 4096);
    const std::vector<Case> cases = {
        {"hardware HEVC Main10 answers everything", kHevcGpu, {true, false, true, max}},
        {"software only: HDR through software HEVC Main10", kNoGpu, {false, false, true, max}},
        {"AV1-only GPU: HDR from AV1 Main10, the rest from H.264",
         kAv1OnlyGpu,
         {true, false, true, max}},
        {"nothing decodes", Machine{"nothing", {}, {}}, {false, false, false, QSize()}},
    };
    // The "nothing" machine makes the callback refuse every format, so the expected size is an
    // empty QSize, not the 4096x4096 limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecoderDetails got =
            probeDecoderDetails([&c, max](int selection, int format, DecoderDetails* details) {
                const int found = c.machine.probe(selection, format);
                if (found == 0) {
                    return false;
                }
                details->hardwareAccelerated = found == 2;
                details->hdrSupported = (format & VFMT_MASK_10BIT) != 0;
                details->maximumResolution = max;
                return true;
            });
        EXPECT_EQ(got.hardwareAccelerated, c.expected.hardwareAccelerated);
        EXPECT_EQ(got.fullScreenOnly, c.expected.fullScreenOnly);
        EXPECT_EQ(got.hdrSupported, c.expected.hdrSupported);
        EXPECT_EQ(got.maximumResolution, c.expected.maximumResolution);
    }
}

// Only whole numbers within the given maximum are accepted. Surrounding spaces are allowed, as " 1
// " shows. Fractions, letters, empty text, negative values and values too large for an int are all
// refused.
TEST(LaunchPlan, ColourOverridesAreRangeChecked)
{
    const struct
    {
        const char* text;
        int maximum;
        std::optional<int> expected;
    } cases[] = {
        {"2", kMaxColorSpace, 2},    {" 1 ", kMaxColorSpace, 1},
        {"0", kMaxColorRange, 0},    {"3", kMaxColorSpace, {}},
        {"2", kMaxColorRange, {}},   {"-1", kMaxColorSpace, {}},
        {"abc", kMaxColorSpace, {}}, {"", kMaxColorSpace, {}},
        {"1.5", kMaxColorSpace, {}}, {"99999999999", kMaxColorSpace, {}},
    };
    for (const auto& c : cases) {
        // A refused text expects an empty optional, and the text is printed with any failure.
        EXPECT_EQ(colorOverride(QByteArray(c.text), c.maximum), c.expected) << c.text;
    }
}

} // namespace
