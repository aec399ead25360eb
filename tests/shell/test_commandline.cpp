// The command-line parsers: run modes, stream options applied to the preferences, and the errors
// that end the process. Error paths run in a child process (death tests) and are judged by exit
// code and standard error.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QMetaProperty>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "settings/streamingpreferences.h"
#include "shell/commandlineparser.h"
#include "shell/globalcommandlineparser.h"
#include "shell/streamcommandlineparser.h"

namespace {

// Standard error must hold only what the parsers print, so Qt's own logging is dropped for this
// whole binary (installed before main, so it also covers the death-test children's start-up).
void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}
// The comma expression installs the handler while this constant is initialised, before main and
// before any test; SetUp asserts the constant so each test depends on it.
const bool kMessagesDropped = (qInstallMessageHandler(dropMessage), true);

// Goes first in every argument list, where the parsers expect the program path; the help's usage
// line is built from it, as the showInfo test shows for a full path.
const QString kProgram = QStringLiteral("Halvex");
// The verb that selects stream mode. It is matched ignoring case, so "ZivaZaraZivizo" selects the
// same mode.
const QString kVerb = QStringLiteral("zivazarazivizo");

// Marks an expected bitrate that must come from the preferences' default for the new mode.
constexpr int kDerivedBitrate = -1;
// An in-memory bitrate that the settings store never holds, so a derived bitrate is visible.
constexpr int kSentinelBitrate = 1234;

// The exact text the stream parser prints for an out-of-range frame rate. The cases show the
// bounds are inclusive: 10 and 480 are silent, while 5 and 500 warn.
const char* const kFpsWarning =
    "Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!\n";
// Printed for an out-of-range bitrate. 500 and 500000 are silent, while 100 and 600000 warn; the
// value is still stored.
const char* const kBitrateWarning =
    "Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance may suffer!\n";

// Places the options after the verb, host and app. The parser also accepts options between the
// positionals, as the host/app test shows.
QStringList streamArgs(const QStringList& options)
{
    return QStringList{kProgram, kVerb, QStringLiteral("host.example"), QStringLiteral("Desktop")} +
           options;
}

// POSIX extended regular expression matching `text` literally.
std::string literal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Each regex metacharacter gets a backslash, so "1.5" becomes "1\.5" and "(one UDP
        // datagram)" matches its parentheses literally. A newline passes through unchanged and
        // matches itself.
        if (std::string("\\.[]()*+?{}|^$").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// What showError prints: the message, a blank line, then the help text.
std::string errorPattern(const std::string& message)
{
    // Anchored at the start of standard error but not at the end, so only the message and the
    // start of the usage line are checked. Callers append more pattern when they need the rest.
    return "^" + literal(message) + "\n\nUsage: ";
}

std::string joined(const QStringList& args)
{
    // Gives a space-separated command line for SCOPED_TRACE, so a failing case names its
    // arguments.
    return args.join(QLatin1Char(' ')).toStdString();
}

class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Children are started afresh rather than forked: the Qt application has threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // No message box may appear (or block) in the error paths.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        // Fails every test at once if the message handler was not installed.
        ASSERT_TRUE(kMessagesDropped);
        // The fixture never resets this object between cases. Each case therefore sets the fields
        // it checks before parsing.
        m_Prefs = StreamingPreferences::get();
        // If the default bitrate for 720p60 equalled the sentinel, a derived bitrate could not be
        // told apart from an ignored option, and such cases would pass wrongly.
        ASSERT_NE(m_Prefs->getDefaultBitrate(1280, 720, 60, false), kSentinelBitrate);
    }

    // Q_PROPERTYs plus the packet size, which has none.
    QVariant field(const char* name) const
    {
        // packetSize is a plain member with no Q_PROPERTY, so it is read directly instead of
        // through the meta-object.
        if (qstrcmp(name, "packetSize") == 0) {
            return m_Prefs->packetSize;
        }
        return m_Prefs->property(name);
    }

    void setField(const char* name, int value)
    {
        if (qstrcmp(name, "packetSize") == 0) {
            m_Prefs->packetSize = value;
            return;
        }
        // Enum fields are set from their integer value. The read-back below checks that the
        // property stored it as given.
        m_Prefs->setProperty(name, value);
        ASSERT_EQ(field(name).toInt(), value) << name;
    }

    // Covers every property declared by the preferences class itself, plus packetSize. It starts
    // at propertyOffset, so inherited QObject properties such as objectName are left out.
    QMap<QString, QVariant> snapshot() const
    {
        QMap<QString, QVariant> values;
        const QMetaObject* meta = m_Prefs->metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            values.insert(QString::fromLatin1(meta->property(i).name()),
                          meta->property(i).read(m_Prefs));
        }
        // Added by hand because the meta-object loop cannot see it.
        values.insert(QStringLiteral("packetSize"), m_Prefs->packetSize);
        return values;
    }

    StreamingPreferences* m_Prefs = nullptr;
};

// ---- Accepted stream command lines ----

struct AcceptedCase
{
    QStringList options;
    std::vector<std::pair<const char*, int>> expected; // field -> value; all others unchanged
    // The exact standard error text expected, empty when the parser must print nothing.
    std::string standardError;
};

TEST_F(CommandLineTest, AcceptedStreamOptionsSetOnlyTheirPreferences)
{
    // Every option that changes width, height or fps also expects a derived bitrate, unless
    // --bitrate appears. For example, "--720 --bitrate 600000" keeps 600000 and only warns.
    const std::vector<AcceptedCase> cases = {
        // Resolutions: the last resolution option wins; a new size derives the bitrate.
        {{"--720"}, {{"width", 1280}, {"height", 720}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--1080"}, {{"width", 1920}, {"height", 1080}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--1440"}, {{"width", 2560}, {"height", 1440}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--1600"}, {{"width", 2560}, {"height", 1600}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--1964"}, {{"width", 3024}, {"height", 1964}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--720", "--resolution", "800x600"},
         {{"width", 800}, {"height", 600}, {"bitrateKbps", kDerivedBitrate}},
         ""},
        {{"--resolution", "800x600", "--4K"},
         {{"width", 3840}, {"height", 2160}, {"bitrateKbps", kDerivedBitrate}},
         ""},
        {{"--resolution=1x1"}, {{"width", 1}, {"height", 1}, {"bitrateKbps", kDerivedBitrate}}, ""},
        // Frame rate and bitrate: out of the supported range warns but is used.
        {{"--fps", "500"}, {{"fps", 500}, {"bitrateKbps", kDerivedBitrate}}, kFpsWarning},
        {{"--fps", "5"}, {{"fps", 5}, {"bitrateKbps", kDerivedBitrate}}, kFpsWarning},
        {{"--fps", "480"}, {{"fps", 480}, {"bitrateKbps", kDerivedBitrate}}, ""},
        {{"--fps", "10", "--bitrate", "500"}, {{"fps", 10}, {"bitrateKbps", 500}}, ""},
        {{"--bitrate", "500000"}, {{"bitrateKbps", 500000}}, ""},
        {{"--bitrate", "100"}, {{"bitrateKbps", 100}}, kBitrateWarning},
        {{"--720", "--bitrate", "600000"},
         {{"width", 1280}, {"height", 720}, {"bitrateKbps", 600000}},
         kBitrateWarning},
        {{"--packet-size", "1024"}, {{"packetSize", 1024}}, ""},
        // Toggles: the last of --x / --no-x wins.
        {{"--vsync", "--no-vsync"}, {{"enableVsync", 0}}, ""},
        {{"--no-vsync", "--vsync"}, {{"enableVsync", 1}}, ""},
        {{"--touchscreen-trackpad"}, {{"absoluteTouchMode", 0}}, ""},
        {{"--no-touchscreen-trackpad"}, {{"absoluteTouchMode", 1}}, ""},
        // Choices, matched ignoring case.
        {{"--video-codec", "hevc"},
         {{"videoCodecConfig", StreamingPreferences::VCC_FORCE_HEVC}},
         ""},
        {{"--video-codec=h.264"}, {{"videoCodecConfig", StreamingPreferences::VCC_FORCE_H264}}, ""},
        {{"--video-codec", "AV1"}, {{"videoCodecConfig", StreamingPreferences::VCC_FORCE_AV1}}, ""},
        {{"--video-codec", "Auto"}, {{"videoCodecConfig", StreamingPreferences::VCC_AUTO}}, ""},
        {{"--display-mode", "fullscreen"},
         {{"windowMode", StreamingPreferences::WM_FULLSCREEN}},
         ""},
        {{"--display-mode", "Borderless"},
         {{"windowMode", StreamingPreferences::WM_FULLSCREEN_DESKTOP}},
         ""},
        {{"--display-mode", "windowed"}, {{"windowMode", StreamingPreferences::WM_WINDOWED}}, ""},
        {{"--audio-config", "stereo"}, {{"audioConfig", StreamingPreferences::AC_STEREO}}, ""},
        {{"--audio-config", "5.1-surround"},
         {{"audioConfig", StreamingPreferences::AC_51_SURROUND}},
         ""},
        {{"--audio-config", "7.1-SURROUND"},
         {{"audioConfig", StreamingPreferences::AC_71_SURROUND}},
         ""},
        {{"--video-decoder", "auto"},
         {{"videoDecoderSelection", StreamingPreferences::VDS_AUTO}},
         ""},
        {{"--video-decoder", "hardware"},
         {{"videoDecoderSelection", StreamingPreferences::VDS_FORCE_HARDWARE}},
         ""},
        {{"--video-decoder", "software"},
         {{"videoDecoderSelection", StreamingPreferences::VDS_FORCE_SOFTWARE}},
         ""},
        {{"--capture-system-keys", "never"},
         {{"captureSysKeysMode", StreamingPreferences::CSK_OFF}},
         ""},
        {{"--capture-system-keys", "fullscreen"},
         {{"captureSysKeysMode", StreamingPreferences::CSK_FULLSCREEN}},
         ""},
        {{"--capture-system-keys", "always"},
         {{"captureSysKeysMode", StreamingPreferences::CSK_ALWAYS}},
         ""},
    };

    for (const AcceptedCase& c : cases) {
        const QStringList args = streamArgs(c.options);
        // Adds the full command line to any failure message from this case.
        SCOPED_TRACE(joined(args));
        // Start every expected field from a value other than the expected one, so an option that
        // is ignored shows.
        m_Prefs->bitrateKbps = kSentinelBitrate;
        // Each expected field starts at the opposite of its target: 0 when the target is nonzero,
        // otherwise 1. For example, width starts at 0 before "--720", and enableVsync starts at 1
        // before "--vsync --no-vsync". A derived bitrate already starts at the sentinel.
        for (const auto& [name, value] : c.expected) {
            if (value != kDerivedBitrate) {
                setField(name, value == 0 ? 1 : 0);
            }
        }
        // Taken after the pre-seeding, so the seeded values are the baseline that "unchanged"
        // fields are compared against.
        const QMap<QString, QVariant> before = snapshot();

        // Captures only this parse, so the comparison below sees the parser's warnings alone.
        testing::internal::CaptureStderr();
        // A fresh parser for each case, so no earlier case's options carry over.
        StreamCommandLineParser parser;
        parser.parse(args, m_Prefs);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standardError);

        // Not const: each checked field is taken out, so the loop below sees only the fields that
        // must be untouched.
        QMap<QString, QVariant> after = snapshot();
        for (const auto& [name, value] : c.expected) {
            // The derived value uses the preferences as they are after parsing. "--fps 500", for
            // instance, takes the loaded width and height with fps 500, and the loaded
            // enableYUV444.
            const int wanted = value == kDerivedBitrate
                                   ? m_Prefs->getDefaultBitrate(m_Prefs->width, m_Prefs->height,
                                                                m_Prefs->fps, m_Prefs->enableYUV444)
                                   : value;
            EXPECT_EQ(after.take(QString::fromLatin1(name)).toInt(), wanted) << name;
        }
        // Everything else is left as loaded.
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            // Compares each remaining field, including packetSize, with its value before parsing.
            EXPECT_EQ(it.value(), before.value(it.key())) << it.key().toStdString();
        }
    }
}

TEST_F(CommandLineTest, EveryToggleReachesItsPreference)
{
    const struct
    {
        const char* option;
        const char* field;
        bool inverted; // the preference means the opposite of the option
    } toggles[] = {
        {"vsync", "enableVsync", false},
        {"multi-controller", "multiController", false},
        {"quit-after", "quitAppAfter", false},
        {"absolute-mouse", "absoluteMouseMode", false},
        {"mouse-buttons-swap", "swapMouseButtons", false},
        {"touchscreen-trackpad", "absoluteTouchMode", true},
        {"game-optimization", "gameOptimizations", false},
        {"audio-on-host", "playAudioOnHost", false},
        {"frame-pacing", "framePacing", false},
        {"mute-on-focus-loss", "muteOnFocusLoss", false},
        {"background-gamepad", "backgroundGamepad", false},
        {"reverse-scroll-direction", "reverseScrollDirection", false},
        {"swap-gamepad-buttons", "swapFaceButtons", false},
        {"keep-awake", "keepAwake", false},
        {"performance-overlay", "showPerformanceOverlay", false},
        {"hdr", "enableHdr", false},
        {"yuv444", "enableYUV444", false},
    };
    // There are 17 toggles, each with both option forms over both loaded values: 68 parses with an
    // option and 68 without. Starting from both values shows that the option sets the preference
    // rather than flipping it.
    for (const auto& toggle : toggles) {
        for (const bool on : {true, false}) {
            for (const bool loaded : {true, false}) {
                // Builds "--name" or "--no-name" from the same base name.
                const QString option = QStringLiteral("--") + (on ? "" : "no-") + toggle.option;
                SCOPED_TRACE(option.toStdString() + (loaded ? " over true" : " over false"));
                m_Prefs->setProperty(toggle.field, loaded);
                // The same parser parses twice, which shows that an option from the first parse
                // does not persist into the second.
                StreamCommandLineParser parser;
                parser.parse(streamArgs({option}), m_Prefs);
                // For an inverted toggle the preference is the opposite. "--touchscreen-trackpad"
                // leaves absoluteTouchMode false, and "--no-touchscreen-trackpad" sets it true.
                EXPECT_EQ(field(toggle.field).toBool(), on != toggle.inverted);

                // Not given: the loaded value stays.
                m_Prefs->setProperty(toggle.field, loaded);
                parser.parse(streamArgs({}), m_Prefs);
                EXPECT_EQ(field(toggle.field).toBool(), loaded);
            }
        }
    }
}

TEST_F(CommandLineTest, HostAndAppAreThePositionalsAfterTheVerb)
{
    StreamCommandLineParser parser;
    // Options may sit between the positionals, and the verb's case does not matter. The fourth
    // positional "ignored" causes no error; only the first two after the verb are used.
    parser.parse(
        {kProgram, "ZivaZaraZivizo", "--720", "pc7.example", "--no-hdr", "My Game", "ignored"},
        m_Prefs);
    EXPECT_EQ(parser.getHost(), QStringLiteral("pc7.example"));
    EXPECT_EQ(parser.getAppName(), QStringLiteral("My Game"));
}

TEST_F(CommandLineTest, AlertOptionsReachThePreferencesOnlyWhenTheyDecode)
{
    const struct
    {
        QString value;
        int remainingSeconds;
    } cases[] = {
        {QString::fromLatin1(QByteArray(R"({"remainingSeconds": 3600})").toBase64()), 3600},
        // Characters outside the alphabet are skipped, not fatal.
        {"eyJyZW1haW5pbmdTZWNvbmRzIjogNjB9\n!", 60},
        // Nothing decodable: the stream goes on without alert options.
        {"!!!!", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        // Set to 7 before each case, so the undecodable input can be seen to leave the preference
        // alone.
        m_Prefs->alertRemainingSeconds = 7;
        StreamCommandLineParser parser;
        parser.parse(streamArgs({"--stream-alert-options", c.value}), m_Prefs);
        EXPECT_EQ(m_Prefs->alertRemainingSeconds, c.remainingSeconds);
    }
}

TEST_F(CommandLineTest, ParsingSavesNothing)
{
    QSettings settings;
    auto stored = [&settings] {
        // sync writes any pending changes and rereads the store, so a value saved by the parser
        // through another settings object would show up here.
        settings.sync();
        QMap<QString, QVariant> values;
        for (const QString& key : settings.allKeys()) {
            values.insert(key, settings.value(key));
        }
        return values;
    };
    const QMap<QString, QVariant> before = stored();
    StreamCommandLineParser parser;
    parser.parse(
        streamArgs({"--4K", "--fps", "120", "--bitrate", "80000", "--packet-size", "1400",
                    "--no-vsync", "--display-mode", "windowed", "--video-codec", "AV1", "--hdr"}),
        m_Prefs);
    // The parse must change the in-memory preferences only; the stored keys and values stay
    // identical.
    EXPECT_EQ(stored(), before);
}

// ---- Rejected stream command lines ----

TEST_F(CommandLineTest, RejectedStreamCommandLinesExitWithTheirMessage)
{
    const struct
    {
        QStringList args; // after the program name
        std::string message;
    } cases[] = {
        {{kVerb}, "Host not provided"},
        {{kVerb, "host.example"}, "App not provided"},
        {{kVerb, "h", "a", "--video-codec", "vp9"}, "Invalid video-codec choice: vp9"},
        {{kVerb, "h", "a", "--display-mode", "tv"}, "Invalid display-mode choice: tv"},
        {{kVerb, "h", "a", "--resolution", "1920*1080"}, "Invalid resolution format: 1920*1080"},
        {{kVerb, "h", "a", "--resolution", "800x"}, "Invalid resolution format: 800x"},
        {{kVerb, "h", "a", "--resolution", "-800x600"}, "Invalid resolution format: -800x600"},
        // Well-shaped but unusable sizes: a zero side, or numbers beyond the int range.
        {{kVerb, "h", "a", "--resolution", "0x720"}, "Invalid resolution value: 0x720"},
        {{kVerb, "h", "a", "--resolution", "99999999999x10"},
         "Invalid resolution value: 99999999999x10"},
        {{kVerb, "h", "a", "--resolution", "65536x65536"}, "Invalid resolution value: 65536x65536"},
        {{kVerb, "h", "a", "--fps", "abc"}, "Invalid fps value: abc"},
        {{kVerb, "h", "a", "--fps", "0"}, "Invalid fps value: 0"},
        {{kVerb, "h", "a", "--fps", "99999999999"}, "Invalid fps value: 99999999999"},
        {{kVerb, "h", "a", "--bitrate", "-5"}, "Invalid bitrate value: -5"},
        {{kVerb, "h", "a", "--bitrate", "0"}, "Invalid bitrate value: 0"},
        {{kVerb, "h", "a", "--bitrate", "1.5"}, "Invalid bitrate value: 1.5"},
        {{kVerb, "h", "a", "--packet-size", "1023"}, "Packet size must be greater than 1024 bytes"},
        {{kVerb, "h", "a", "--packet-size", "65489"},
         "Packet size must be at most 65488 bytes (one UDP datagram)"},
        {{kVerb, "h", "a", "--packet-size", "2147483647"},
         "Packet size must be at most 65488 bytes (one UDP datagram)"},
        {{kVerb, "h", "a", "--packet-size", "4294967296"}, "Invalid packet-size value: 4294967296"},
        // Errors of the option syntax itself carry Qt's parser text.
        {{kVerb, "h", "a", "--foo"}, "Unknown option 'foo'."},
        {{kVerb, "h", "a", "--fps"}, "Missing value after '--fps'."},
    };
    for (const auto& c : cases) {
        const QStringList args = QStringList{kProgram} + c.args;
        SCOPED_TRACE(joined(args));
        // The block runs in a child process. The parse must end it with exit code 1 and with
        // standard error matching the message followed by the usage text.
        EXPECT_EXIT(
            {
                StreamCommandLineParser parser;
                parser.parse(args, StreamingPreferences::get());
            },
            ::testing::ExitedWithCode(1), errorPattern(c.message));
    }
}

TEST_F(CommandLineTest, HelpTextListsEveryOptionWithItsText)
{
    // Spot checks of each option kind, in declaration order, from the first option to the last.
    const std::pair<std::string, std::string> lines[] = {
        {"--720", "Use 1280x720 resolution."},
        {"--no-vsync", "Do not use V-Sync."},
        {"--fps <fps>", "Specify FPS to use."},
        {"--display-mode <display-mode>", "Select display mode: borderless/fullscreen/windowed."},
        {"--audio-config <audio-config>", "Select audio config: 5.1-surround/7.1-surround/stereo."},
        {"--video-codec <video-codec>", "Select video codec: AV1/H.264/HEVC/auto."},
        {"--stream-alert-options <stream-alert-options>",
         "Specify alert options (base64 JSON) to use."},
    };
    // Matches the rest of the usage line, a blank line, and the "Options:" heading.
    std::string help = "[^\n]*\n\nOptions:\n";
    for (const auto& [option, text] : lines) {
        // The first option must directly follow the heading. Before each later option the optional
        // group may skip lines, since "." also matches a newline here. Each line is two spaces,
        // the option, at least one space, and its text.
        help += (&option == &lines[0].first ? "" : "(.*\n)?") + std::string("  ") +
                literal(option) + " +" + literal(text) + "\n";
    }
    // Requires the last listed option to be the final line of the help, with nothing after it.
    help += "$";
    EXPECT_EXIT(
        {
            StreamCommandLineParser parser;
            parser.parse({kProgram, kVerb}, StreamingPreferences::get());
        },
        ::testing::ExitedWithCode(1), errorPattern("Host not provided") + help);
}

// ---- Run modes ----

TEST_F(CommandLineTest, VerbSelectsTheRunMode)
{
    const struct
    {
        QStringList args; // after the program name
        GlobalCommandLineParser::ParseResult result;
    } cases[] = {
        {{}, GlobalCommandLineParser::NormalStartRequested},
        {{"dmquit"}, GlobalCommandLineParser::QuitRequested},
        {{"DMQUIT"}, GlobalCommandLineParser::QuitRequested},
        {{kVerb, "h", "a"}, GlobalCommandLineParser::StreamRequested},
        {{"ZivaZaraZivizo", "h", "a"}, GlobalCommandLineParser::StreamRequested},
        // Stream options are left to the stream parser.
        {{kVerb, "h", "a", "--fps", "30", "--foo"}, GlobalCommandLineParser::StreamRequested},
    };
    for (const auto& c : cases) {
        const QStringList args = QStringList{kProgram} + c.args;
        SCOPED_TRACE(joined(args));
        // In these cases parse returns a mode rather than ending the process.
        GlobalCommandLineParser parser;
        EXPECT_EQ(parser.parse(args), c.result);
    }
}

TEST_F(CommandLineTest, UnknownVerbOrOptionEndsTheProcess)
{
    const struct
    {
        QStringList args; // after the program name
        std::string standardError;
    } cases[] = {
        {{"foo"}, "^$"},
        // Only the first word is the verb; a verb later on does not make one.
        {{"foo", kVerb, "h", "a"}, "^$"},
        {{"foo", "dmquit"}, "^$"},
        {{"--foo"}, errorPattern("Unknown options: foo") + "[^\n]*\n$"},
        {{"--foo", "--bar=1"}, errorPattern("Unknown options: foo, bar")},
    };
    for (const auto& c : cases) {
        const QStringList args = QStringList{kProgram} + c.args;
        SCOPED_TRACE(joined(args));
        EXPECT_EXIT(
            {
                GlobalCommandLineParser parser;
                parser.parse(args);
            },
            ::testing::ExitedWithCode(1), c.standardError);
    }
}

TEST_F(CommandLineTest, ShowInfoWritesMessageAndHelpToStandardOutput)
{
    CommandLineParser parser;
    // One call adds both "--x" and "--no-x". Their help texts are built as "Use the x." and "Do
    // not use the x.".
    parser.addToggleOption(QStringLiteral("x"), QStringLiteral("the x"));
    // Only the program path is given, so parsing succeeds; the usage line later shows just the
    // file name "Halvex".
    ASSERT_TRUE(parser.parse({QStringLiteral("/opt/halvex/Halvex")}));
    testing::internal::CaptureStdout();
    // Unlike showError, this writes to standard output and returns. The option column is padded to
    // the longer name plus two spaces, as the expected text shows.
    parser.showInfo(QStringLiteral("Hello"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Hello\n\nUsage: Halvex [options]\n\nOptions:\n"
              "  --x     Use the x.\n"
              "  --no-x  Do not use the x.\n");
}

} // namespace
