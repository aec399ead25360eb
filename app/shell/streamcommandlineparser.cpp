/*
 * Turns the command line of a streaming process into in-memory overrides of the streaming
 * preferences, plus the host and application to stream. The constructor fills five maps whose keys
 * are declared as the allowed choices and whose values are the matching preference enumerations.
 * parse declares every option on a fresh CommandLineParser and parses. It then applies the alert
 * options, the resolution, frame rate, bitrate, packet size, choices and toggles, and last reads
 * the positional host and application. An option that is not given leaves the loaded preference as
 * it is.
 */
#include "shell/streamcommandlineparser.h"

#include "Strm.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QRegularExpression>
#include <QSize>

#include <cstdio>

#include "settings/streamingpreferences.h"
#include "shell/commandlineparser.h"

namespace {

// The limits the stream is tuned for. Values outside them still work, just not well.
constexpr int kMinFps = 10;
constexpr int kMaxFps = 480;
constexpr int kMinBitrateKbps = 500;
constexpr int kMaxBitrateKbps = 500000;
// Unlike the frame-rate and bitrate limits above, the packet-size bounds are enforced: a size
// below this, or above STRM_MAX_PACKET_SIZE, is reported as an error instead of a warning.
constexpr int kMinPacketSize = 1024;

// Writes straight to standard error and flushes at once, without going through qWarning.
void printWarning(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Frame rate and bitrate later serve as divisors, so unlike out-of-range values, zero and
// negative ones are not merely slow: they are rejected.
int getPositiveIntOption(const CommandLineParser& parser, const QString& name)
{
    // The message quotes the option's raw text, so "--fps 0" or "--fps -5" is reported as typed; a
    // value of 1 passes here and is left to the caller's range warning.
    const int value = parser.getIntOption(name);
    if (value <= 0) {
        parser.showError(QCoreApplication::translate("CommandLineParser", "Invalid %1 value: %2")
                             .arg(name, parser.value(name)));
    }
    return value;
}

// Reverses StreamProcess::buildArguments, which puts the UTF-8 bytes of a JSON object into Base64.
// The value is decoded back to bytes, read as UTF-8 and stored as the alert options without being
// checked as JSON here. Every outcome is logged, and none of them stops the stream.
void applyAlertOptions(const CommandLineParser& parser, StreamingPreferences* prefs)
{
    const QString name = QStringLiteral("stream-alert-options");
    if (!parser.isSet(name)) {
        qInfo() << "[StreamCommandLineParser] No --stream-alert-options parameter found";
        return;
    }
    qInfo() << "[StreamCommandLineParser] Found --stream-alert-options parameter";
    // Base64 text is ASCII, so the Latin-1 conversion keeps a well-formed value byte for byte.
    const QByteArray encoded = parser.value(name).toLatin1();
    qInfo() << "[StreamCommandLineParser] Base64 encoded options:" << encoded;
    // Lenient decoding: characters outside the alphabet are skipped rather than fatal, because
    // a damaged value should cost the alerts, not the stream.
    const QByteArray decoded = QByteArray::fromBase64(encoded);
    // An empty result covers both an empty value and one with nothing decodable in it; the
    // preferences then keep their loaded alert options.
    if (decoded.isEmpty()) {
        qWarning() << "[StreamCommandLineParser] Failed to decode base64 options";
        return;
    }
    const QString json = QString::fromUtf8(decoded);
    qInfo() << "[StreamCommandLineParser] Decoded JSON options:" << json;
    prefs->setStreamAlertOptions(json);
    qInfo() << "[StreamCommandLineParser] Successfully set stream alert options";
}

} // namespace

// The keys are the exact, case-sensitive words accepted on the command line; "fullscreen" appears
// in two maps and means a different preference in each.
StreamCommandLineParser::StreamCommandLineParser()
{
    m_WindowModeMap = {
        {QStringLiteral("fullscreen"), StreamingPreferences::WM_FULLSCREEN},
        {QStringLiteral("borderless"), StreamingPreferences::WM_FULLSCREEN_DESKTOP},
        {QStringLiteral("windowed"), StreamingPreferences::WM_WINDOWED},
    };
    m_AudioConfigMap = {
        {QStringLiteral("stereo"), StreamingPreferences::AC_STEREO},
        {QStringLiteral("5.1-surround"), StreamingPreferences::AC_51_SURROUND},
        {QStringLiteral("7.1-surround"), StreamingPreferences::AC_71_SURROUND},
    };
    m_VideoCodecMap = {
        {QStringLiteral("auto"), StreamingPreferences::VCC_AUTO},
        {QStringLiteral("H.264"), StreamingPreferences::VCC_FORCE_H264},
        {QStringLiteral("HEVC"), StreamingPreferences::VCC_FORCE_HEVC},
        {QStringLiteral("AV1"), StreamingPreferences::VCC_FORCE_AV1},
    };
    m_VideoDecoderMap = {
        {QStringLiteral("auto"), StreamingPreferences::VDS_AUTO},
        {QStringLiteral("hardware"), StreamingPreferences::VDS_FORCE_HARDWARE},
        {QStringLiteral("software"), StreamingPreferences::VDS_FORCE_SOFTWARE},
    };
    m_CaptureSysKeysMap = {
        {QStringLiteral("never"), StreamingPreferences::CSK_OFF},
        {QStringLiteral("fullscreen"), StreamingPreferences::CSK_FULLSCREEN},
        {QStringLiteral("always"), StreamingPreferences::CSK_ALWAYS},
    };
}

void StreamCommandLineParser::parse(const QStringList& args, StreamingPreferences* prefs)
{
    CommandLineParser parser;

    // Declaration order is the order of the help text.
    parser.addFlagOption(QStringLiteral("720"), QStringLiteral("1280x720 resolution"));
    parser.addFlagOption(QStringLiteral("1080"), QStringLiteral("1920x1080 resolution"));
    parser.addFlagOption(QStringLiteral("1440"), QStringLiteral("2560x1440 resolution"));
    parser.addFlagOption(QStringLiteral("1600"), QStringLiteral("2560x1600 resolution"));
    parser.addFlagOption(QStringLiteral("1964"), QStringLiteral("3024x1964 resolution"));
    parser.addFlagOption(QStringLiteral("4K"), QStringLiteral("3840x2160 resolution"));
    parser.addValueOption(QStringLiteral("resolution"),
                          QStringLiteral("custom <width>x<height> resolution"));
    parser.addToggleOption(QStringLiteral("vsync"), QStringLiteral("V-Sync"));
    parser.addValueOption(QStringLiteral("fps"), QStringLiteral("FPS"));
    parser.addValueOption(QStringLiteral("bitrate"), QStringLiteral("bitrate in Kbps"));
    parser.addValueOption(QStringLiteral("packet-size"), QStringLiteral("video packet size"));
    parser.addChoiceOption(QStringLiteral("display-mode"), QStringLiteral("display mode"),
                           m_WindowModeMap.keys());
    parser.addChoiceOption(QStringLiteral("audio-config"), QStringLiteral("audio config"),
                           m_AudioConfigMap.keys());
    parser.addToggleOption(QStringLiteral("multi-controller"),
                           QStringLiteral("multiple controller support"));
    parser.addToggleOption(QStringLiteral("quit-after"), QStringLiteral("quit app after session"));
    parser.addToggleOption(QStringLiteral("absolute-mouse"),
                           QStringLiteral("remote desktop optimized mouse control"));
    parser.addToggleOption(QStringLiteral("mouse-buttons-swap"),
                           QStringLiteral("left and right mouse buttons swap"));
    parser.addToggleOption(QStringLiteral("touchscreen-trackpad"),
                           QStringLiteral("touchscreen in trackpad mode"));
    parser.addToggleOption(QStringLiteral("game-optimization"),
                           QStringLiteral("game optimizations"));
    parser.addToggleOption(QStringLiteral("audio-on-host"), QStringLiteral("audio on host PC"));
    parser.addToggleOption(QStringLiteral("frame-pacing"), QStringLiteral("frame pacing"));
    parser.addToggleOption(QStringLiteral("mute-on-focus-loss"),
                           QStringLiteral("mute audio when Radoro window loses focus"));
    parser.addToggleOption(QStringLiteral("background-gamepad"),
                           QStringLiteral("background gamepad input"));
    parser.addToggleOption(QStringLiteral("reverse-scroll-direction"),
                           QStringLiteral("inverted scroll direction"));
    parser.addToggleOption(QStringLiteral("swap-gamepad-buttons"),
                           QStringLiteral("swap A/B and X/Y gamepad buttons (Nintendo-style)"));
    parser.addToggleOption(QStringLiteral("keep-awake"),
                           QStringLiteral("prevent display sleep while streaming"));
    parser.addToggleOption(QStringLiteral("performance-overlay"),
                           QStringLiteral("show performance overlay"));
    parser.addToggleOption(QStringLiteral("hdr"), QStringLiteral("HDR streaming"));
    parser.addToggleOption(QStringLiteral("yuv444"),
                           QStringLiteral("YUV 4:4:4 sampling, if supported"));
    parser.addChoiceOption(QStringLiteral("capture-system-keys"),
                           QStringLiteral("capture system key combos"), m_CaptureSysKeysMap.keys());
    parser.addChoiceOption(QStringLiteral("video-codec"), QStringLiteral("video codec"),
                           m_VideoCodecMap.keys());
    parser.addChoiceOption(QStringLiteral("video-decoder"), QStringLiteral("video decoder"),
                           m_VideoDecoderMap.keys());
    parser.addValueOption(QStringLiteral("stream-alert-options"),
                          QStringLiteral("alert options (base64 JSON)"));

    // A failed parse is reported with the parser's own error text.
    if (!parser.parse(args)) {
        parser.showError(parser.errorText());
    }

    applyAlertOptions(parser, prefs);

    // parse() already refuses unknown options; kept so that a parser mode that tolerates them
    // can never let one slip through.
    parser.handleUnknownOptions();

    // Resolution: of all resolution options given, the last one wins.
    static const QHash<QString, QSize> presets = {
        {QStringLiteral("720"), QSize(1280, 720)},   {QStringLiteral("1080"), QSize(1920, 1080)},
        {QStringLiteral("1440"), QSize(2560, 1440)}, {QStringLiteral("1600"), QSize(2560, 1600)},
        {QStringLiteral("1964"), QSize(3024, 1964)}, {QStringLiteral("4K"), QSize(3840, 2160)},
    };
    // Anchored so that only the exact option names match, never a longer name that contains one;
    // static, so the pattern is built once per process.
    static const QRegularExpression resolutionOption(
        QStringLiteral("^(720|1080|1440|1600|1964|4K|resolution)$"));
    QString lastResolutionOption;
    // Walks the option names in the order the parser reports them, and each resolution option
    // overwrites the candidate. For "--1080 --resolution 1000x500 --4K" the loop ends on "4K" and
    // the stream gets 3840x2160.
    for (const QString& name : parser.optionNames()) {
        if (resolutionOption.match(name).hasMatch()) {
            lastResolutionOption = name;
        }
    }
    if (!lastResolutionOption.isEmpty()) {
        // Only the custom option needs its value read as width x height. A preset name is always a
        // key of presets, because the pattern above lists the same six names.
        const QSize size = lastResolutionOption == QLatin1String("resolution")
                               ? parser.getResolutionOptionValue(lastResolutionOption)
                               : presets.value(lastResolutionOption);
        prefs->width = size.width();
        prefs->height = size.height();
    }

    // A usable but unusual rate is kept: "--fps 500" stores 500 and only prints the warning.
    if (parser.isSet(QStringLiteral("fps"))) {
        prefs->fps = getPositiveIntOption(parser, QStringLiteral("fps"));
        if (prefs->fps < kMinFps || prefs->fps > kMaxFps) {
            printWarning("Warning: FPS is out of the supported range (10 - 480 FPS). Performance "
                         "may suffer!\n");
        }
    }

    // Three cases. An explicit bitrate is used as given. A new resolution or frame rate without
    // one recomputes the default from the values already applied above, so this step must follow
    // them: "--1080 --fps 120" asks for the default at 1920x1080 and 120 FPS. With none of the
    // three, the loaded bitrate stays.
    if (parser.isSet(QStringLiteral("bitrate"))) {
        prefs->bitrateKbps = getPositiveIntOption(parser, QStringLiteral("bitrate"));
        if (prefs->bitrateKbps < kMinBitrateKbps || prefs->bitrateKbps > kMaxBitrateKbps) {
            printWarning("Warning: Bitrate is out of the supported range (500 - 500000 Kbps). "
                         "Performance may suffer!\n");
        }
    } else if (!lastResolutionOption.isEmpty() || parser.isSet(QStringLiteral("fps"))) {
        // A new size or frame rate without a bitrate takes the preferences' default bitrate for
        // it. The YUV 4:4:4 choice is deliberately the loaded one: --yuv444 is applied below.
        prefs->bitrateKbps =
            prefs->getDefaultBitrate(prefs->width, prefs->height, prefs->fps, prefs->enableYUV444);
    }

    // Read with the plain integer getter, because zero and negative sizes already fall under the
    // lower bound. For example, 512 is refused, while 1024 and STRM_MAX_PACKET_SIZE itself are
    // accepted.
    if (parser.isSet(QStringLiteral("packet-size"))) {
        const int packetSize = parser.getIntOption(QStringLiteral("packet-size"));
        if (packetSize < kMinPacketSize) {
            parser.showError(QStringLiteral("Packet size must be greater than 1024 bytes"));
        }
        if (packetSize > STRM_MAX_PACKET_SIZE) {
            parser.showError(QStringLiteral("Packet size must be at most %1 bytes (one UDP "
                                            "datagram)")
                                 .arg(STRM_MAX_PACKET_SIZE));
        }
        prefs->packetSize = packetSize;
    }

    // The chosen text is looked up in the same map whose keys were declared as this option's
    // choices, and the stored int is cast back to the enumeration.
    if (parser.isSet(QStringLiteral("display-mode"))) {
        prefs->windowMode = static_cast<StreamingPreferences::WindowMode>(
            m_WindowModeMap.value(parser.getChoiceOptionValue(QStringLiteral("display-mode"))));
    }
    // The second argument is the result when the option is absent, so passing the loaded setting
    // leaves it unchanged.
    prefs->enableVsync = parser.getToggleOptionValue(QStringLiteral("vsync"), prefs->enableVsync);
    if (parser.isSet(QStringLiteral("audio-config"))) {
        prefs->audioConfig = static_cast<StreamingPreferences::AudioConfig>(
            m_AudioConfigMap.value(parser.getChoiceOptionValue(QStringLiteral("audio-config"))));
    }

    // The toggles are independent of each other, so one table serves them all; a toggle that is
    // not given keeps the loaded value.
    const struct
    {
        const char* option;
        // A pointer to a bool member, so that one loop can read and write a different preference
        // field for each entry.
        bool StreamingPreferences::*field;
    } toggles[] = {
        {"multi-controller", &StreamingPreferences::multiController},
        {"quit-after", &StreamingPreferences::quitAppAfter},
        {"absolute-mouse", &StreamingPreferences::absoluteMouseMode},
        {"mouse-buttons-swap", &StreamingPreferences::swapMouseButtons},
        {"game-optimization", &StreamingPreferences::gameOptimizations},
        {"audio-on-host", &StreamingPreferences::playAudioOnHost},
        {"frame-pacing", &StreamingPreferences::framePacing},
        {"mute-on-focus-loss", &StreamingPreferences::muteOnFocusLoss},
        {"background-gamepad", &StreamingPreferences::backgroundGamepad},
        {"reverse-scroll-direction", &StreamingPreferences::reverseScrollDirection},
        {"swap-gamepad-buttons", &StreamingPreferences::swapFaceButtons},
        {"keep-awake", &StreamingPreferences::keepAwake},
        {"performance-overlay", &StreamingPreferences::showPerformanceOverlay},
        {"hdr", &StreamingPreferences::enableHdr},
        {"yuv444", &StreamingPreferences::enableYUV444},
    };
    // Each toggle falls back to its own current value. The trackpad toggle after the loop inverts
    // twice. When it is absent, the fallback !absoluteTouchMode comes back and is inverted again,
    // so the loaded value stays. When it is given as on, the call returns true and absolute touch
    // is switched off.
    for (const auto& toggle : toggles) {
        prefs->*toggle.field =
            parser.getToggleOptionValue(QLatin1String(toggle.option), prefs->*toggle.field);
    }
    // Trackpad mode is the opposite of absolute touch.
    prefs->absoluteTouchMode = !parser.getToggleOptionValue(QStringLiteral("touchscreen-trackpad"),
                                                            !prefs->absoluteTouchMode);

    // Same lookup as for the display mode; each choice is applied only when it is given.
    if (parser.isSet(QStringLiteral("capture-system-keys"))) {
        prefs->captureSysKeysMode =
            static_cast<StreamingPreferences::CaptureSysKeysMode>(m_CaptureSysKeysMap.value(
                parser.getChoiceOptionValue(QStringLiteral("capture-system-keys"))));
    }
    if (parser.isSet(QStringLiteral("video-codec"))) {
        prefs->videoCodecConfig = static_cast<StreamingPreferences::VideoCodecConfig>(
            m_VideoCodecMap.value(parser.getChoiceOptionValue(QStringLiteral("video-codec"))));
    }
    if (parser.isSet(QStringLiteral("video-decoder"))) {
        prefs->videoDecoderSelection = static_cast<StreamingPreferences::VideoDecoderSelection>(
            m_VideoDecoderMap.value(parser.getChoiceOptionValue(QStringLiteral("video-decoder"))));
    }

    // The first positional argument is the verb; anything after the application is ignored.
    const QStringList positional = parser.positionalArguments();
    // Positional arguments leave out the options and begin with the verb. For "stream pc1 Desktop
    // --fps 60" they are stream, pc1 and Desktop, so the host is at index 1 and the application at
    // index 2.
    if (positional.size() < 2) {
        parser.showError(QStringLiteral("Host not provided"));
    }
    m_Host = positional.at(1);
    if (positional.size() < 3) {
        parser.showError(QStringLiteral("App not provided"));
    }
    m_AppName = positional.at(2);
}
