// The launch decisions that need no window: which video formats to offer the host and in what
// order, which warnings the user gets, and whether the settings can work at all. What the machine
// can decode comes in through probes, so every hardware case can be played without the hardware.
// Plain functions of their inputs; any thread (the probes decide where they may run).
#pragma once

#include "streaming/videoformats.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What the checks read from the preferences and the host record.
struct LaunchSettings
{
    // Preferences.
    int codecConfig = 0;      // StreamingPreferences::VideoCodecConfig
    int decoderSelection = 0; // StreamingPreferences::VideoDecoderSelection
    bool hdr = false;
    bool yuv444 = false;
    int width = 0;
    int height = 0;
    int audioLayout = 0;

    // Host record.
    QString hostName;
    bool hostSupported = true;
    int hostCodecModeFlags = 0;
    int maxLumaPixelsHevc = 0;
    QString gfeVersion;
    bool nvidiaHost = false;
};

// What this machine can do, asked as the checks go.
struct LaunchProbes
{
    // Decoder availability for a selection and format at the stream size and frame rate:
    // 0 none, 1 software only, 2 hardware.
    std::function<int(int selection, int format)> decoder;
    // Whether an audio renderer opens for a channel layout.
    std::function<bool(int audioLayout)> audio;
    // Whether an attached gamepad has no mapping.
    std::function<bool()> unmappedGamepad;
};

struct LaunchPlan
{
    VideoFormatPreferenceList formats; // offered, most preferred first; never empty when ok
    QStringList warnings;              // in the order they arose
    QString error;                     // empty when the stream can go ahead
    int width = 0;                     // the stream size, possibly reduced
    int height = 0;
    int audioLayout = 0; // possibly reduced to stereo

    bool ok() const { return error.isEmpty(); }
};

// The candidate list ordered by the preferences and what decodes here.
VideoFormatPreferenceList buildFormatList(const LaunchSettings& settings,
                                          const LaunchProbes& probes);

// Builds the list, then checks it against the host and this machine.
LaunchPlan planLaunch(const LaunchSettings& settings, const LaunchProbes& probes);

// What the pages show about decoding here.
struct DecoderDetails
{
    bool hardwareAccelerated = false;
    bool fullScreenOnly = false;
    bool hdrSupported = false;
    QSize maximumResolution; // empty when unknown
};

// One test decoder at 1920×1080, 60 fps, for a selection and format: false when none works;
// otherwise its hardware, full-screen-only, HDR and maximum-resolution answers.
using DecoderDetailProbe = std::function<bool(int selection, int format, DecoderDetails* details)>;

DecoderDetails probeDecoderDetails(const DecoderDetailProbe& probe);

// The colour space (0 Rec. 601, 1 Rec. 709, 2 Rec. 2020) or range (0 limited, 1 full) an override
// variable's `text` names: a whole number from 0 to `maximum`, else none.
constexpr int kMaxColorSpace = 2;
constexpr int kMaxColorRange = 1;
std::optional<int> colorOverride(const QByteArray& text, int maximum);
