// A whole session against the stand-in host under X: the launch over pinned HTTPS, the engine's
// stages, the stream window showing the host's moving picture, and every way a session ends —
// the user quitting or closing the window, the host refusing the launch or the stream
// description, no video arriving, the host ending the stream — with the signals in their order,
// the texts the user sees and whether the host application was quit.
#include "enginelog.h"
#include "logcapture.h"
#include "nettest.h"
#include "pulsesink.h"
#include "sessionharness.h"
#include "testcard.h"
#include "tonecheck.h"
#include "windowcapture.h"

#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "streaming/sessionmessages.h"
#include "streaming/video/latencyprobe.h"
#include "streaming/video/overlaymanager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <openssl/rand.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace {

constexpr int kSessionLimitMs = 40000;
constexpr int kSettleMs = 1500;       // window shown until the picture is read
constexpr int kSecondCaptureMs = 700; // between the two captures

NvApp desktopApp()
{
    NvApp app;
    app.id = 1;
    app.name = QStringLiteral("Desktop");
    return app;
}

void saveScreenshot(const CapturedWindow& image, const char* name)
{
    const QByteArray dir = qgetenv("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty() || image.pixels.empty()) {
        return;
    }
    QImage picture(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height,
                   image.width * 4, QImage::Format_RGB32);
    picture.save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name)));
}

// The stage names the engine walks through, from the first up to `last`.
QStringList stagesUpTo(int last)
{
    QStringList names;
    for (int stage = STAGE_PLATFORM_INIT; stage <= last; stage++) {
        names.append(QStringLiteral("stageStarting:") + StrmGetStageName(stage));
    }
    return names;
}

// Threads of this process that a session starts (engine, decoder, pacer, connection start); the
// kernel keeps 15 characters of a name.
QStringList sessionThreadsAlive()
{
    static const QStringList kNames = {
        "AsyncTerm",    "InputSend", "ControlRecv", "LossStats",  "ReqIdrFrame",    "CtrlAsyncCb",
        "InvRefFrames", "VideoRecv", "VideoDec",    "VideoPing",  "AudioRecv",      "AudioDec",
        "AudioPing",    "FFDecoder", "PacerRender", "PacerVsync", "Async Conn Star"};
    QStringList alive;
    DIR* tasks = opendir("/proc/self/task");
    while (tasks != nullptr) {
        const dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            break;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && kNames.contains(QString::fromStdString(name))) {
            alive.append(QString::fromStdString(name));
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return alive;
}

class SessionLifecycle : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("DISPLAY") == nullptr || !NetTest::inSandbox()) {
            return;
        }
        // The audio test records from a sound server of its own; the others play into nothing.
        s_Harness = SessionHarness::startInSandbox(&s_StartError);
        s_Started = s_Harness != nullptr;
    }

    static void TearDownTestSuite()
    {
        delete s_Harness;
        s_Harness = nullptr;
    }

    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || !NetTest::inSandbox()) {
            GTEST_SKIP() << "needs an X display and the private network of scripts/sandbox";
        }
        ASSERT_TRUE(s_Started) << s_StartError;
        SessionHarness::useSmallWindowedStream();
    }

    // A fresh host (start-up config, nothing running) with `config` merged in, and a host
    // record read from it.
    void resetHost(const char* config)
    {
        host().control("POST", "/reset");
        if (config != nullptr) {
            host().control("POST", "/config", config);
        }
        std::string why;
        ASSERT_TRUE(s_Harness->refreshComputer(&why)) << why;
    }

    int requestsFor(const char* command)
    {
        const QJsonDocument requests = QJsonDocument::fromJson(QByteArray::fromStdString(
            host().control("GET", (std::string("/requests?path=/") + command).c_str())));
        return int(requests.array().size());
    }
    int cancelRequests() { return requestsFor("agentcancel"); }

    static StandinHost& host() { return s_Harness->host(); }
    static SessionHarness& harness() { return *s_Harness; }

    static SessionHarness* s_Harness;
    static bool s_Started;
    static std::string s_StartError;
};

SessionHarness* SessionLifecycle::s_Harness = nullptr;
bool SessionLifecycle::s_Started = false;
std::string SessionLifecycle::s_StartError = "not started";

// The signals other than the stage announcements, and the stage announcements on their own.
void splitEvents(const QStringList& events, QStringList* stages, QStringList* others)
{
    for (const QString& event : events) {
        (event.startsWith(QLatin1String("stageStarting:")) ? stages : others)->append(event);
    }
}

TEST_F(SessionLifecycle, ShowsTheHostsMovingPictureAndQuitsTheAppWhenAsked)
{
    resetHost(nullptr);
    StreamingPreferences::get()->quitAppAfter = true;

    bool redirected = false;
    bool captured = false;
    CapturedWindow first, second;
    QStringList aliveWhileStreaming;
    int iconWidth = 0, iconHeight = 0;
    std::string error;
    const bool ready = harness().run(
        desktopApp(),
        [&](SDL_Window* window, qint64 shown) {
            if (captured) {
                return;
            }
            if (!redirected && shown >= kSettleMs / 2) {
                redirected = redirectWindow(window, &error);
            } else if (redirected && first.pixels.empty() && shown >= kSettleMs) {
                captureWindow(window, &first, &error);
            } else if (!first.pixels.empty() && shown >= kSettleMs + kSecondCaptureMs) {
                captureWindow(window, &second, &error);
                aliveWhileStreaming = sessionThreadsAlive();
                windowIconSize(window, &iconWidth, &iconHeight, &error);
                captured = true;
                SessionHarness::pushQuit();
            }
        },
        kSessionLimitMs);
    ASSERT_TRUE(ready) << harness().recorder().events.join('\n').toStdString();
    ASSERT_TRUE(captured) << error << "\n" << harness().recorder().events.join('\n').toStdString();

    saveScreenshot(first, "session-stream-1.png");
    saveScreenshot(second, "session-stream-2.png");
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 360);
    EXPECT_GT(litPixels(first), first.pixels.size() / 2) << "the test card fills the window";
    EXPECT_EQ(testCardProblems(first, 640, 360), "") << "the whole test card, not a part of it";
    EXPECT_GT(changedShare(first, second), 0.001) << "the counter and the box move";
    // The check sees a picture that shows only part of the card (what a window drawn for a
    // bigger size shows).
    CapturedWindow cropped;
    cropped.width = first.width;
    cropped.height = first.height;
    for (int y = 0; y < cropped.height; y++) {
        for (int x = 0; x < cropped.width; x++) {
            cropped.pixels.push_back(first.at(x * 3 / 4, y * 3 / 4));
        }
    }
    EXPECT_NE(testCardProblems(cropped, 640, 360), "");

    QStringList stages, others;
    splitEvents(harness().recorder().events, &stages, &others);
    EXPECT_EQ(stages, stagesUpTo(STAGE_INPUT_STREAM_START));
    EXPECT_EQ(others, QStringList({"connectionStarted", "quitStarting", "sessionFinished:0",
                                   "readyForDeletion"}));
    EXPECT_EQ(cancelRequests(), 1) << "the host saw the quit";
    EXPECT_EQ(iconWidth, 32) << "the application icon on the stream window";
    EXPECT_EQ(iconHeight, 32);
    EXPECT_TRUE(aliveWhileStreaming.contains("VideoRecv") &&
                aliveWhileStreaming.contains("FFDecoder"))
        << aliveWhileStreaming.join(' ').toStdString();
    EXPECT_EQ(sessionThreadsAlive(), QStringList()) << "joined before readyForDeletion";
}

// The host's audio plays while its picture shows, each host channel's tone on its own output
// channel for stereo, 5.1 and 7.1: through SDL (its disk driver writes what it plays), and with
// no backend named and SDL unable to open, through libsoundio into a private PulseAudio null
// sink whose monitor is recorded.
TEST_F(SessionLifecycle, PlaysEachHostChannelOnItsOwnOutputChannel)
{
    struct Case
    {
        StreamingPreferences::AudioConfig config;
        int channels;
        const char* pulseMap; // the client's channel order
        bool pulse;
    };
    const char* k51 = "front-left,front-right,front-center,lfe,rear-left,rear-right";
    const char* k71 = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,"
                      "side-right";
    const Case cases[] = {
        {StreamingPreferences::AC_STEREO, 2, "front-left,front-right", false},
        {StreamingPreferences::AC_51_SURROUND, 6, k51, false},
        {StreamingPreferences::AC_71_SURROUND, 8, k71, false},
        {StreamingPreferences::AC_STEREO, 2, "front-left,front-right", true},
        {StreamingPreferences::AC_51_SURROUND, 6, k51, true},
        {StreamingPreferences::AC_71_SURROUND, 8, k71, true},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) +
                     (c.pulse ? " channels, libsoundio" : " channels, SDL"));
        if (c.pulse && !PulseSink::installed()) {
            ADD_FAILURE() << "PulseAudio is not installed";
            continue;
        }
        resetHost(nullptr);
        StreamingPreferences::get()->audioConfig = c.config;
        const std::string file =
            dir.filePath(QStringLiteral("audio-%1.raw").arg(c.channels)).toStdString();
        PulseSink sink;
        std::string error;
        if (c.pulse) {
            // No backend named; SDL cannot open, so libsoundio plays.
            setenv("SDL_AUDIODRIVER", "none-here", 1);
            ASSERT_TRUE(sink.start(c.channels, c.pulseMap, 48000, error)) << error;
            ASSERT_TRUE(sink.startRecording(error)) << error;
        } else {
            setenv("QE_AUDIO", "sdl", 1);
            setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        }

        CapturedWindow picture;
        bool redirected = false;
        const bool ready = harness().run(
            desktopApp(),
            [&](SDL_Window* window, qint64 shown) {
                if (!redirected && shown >= kSettleMs) {
                    redirected = redirectWindow(window, &error);
                } else if (redirected && picture.pixels.empty() && shown >= 2 * kSettleMs) {
                    captureWindow(window, &picture, &error);
                    SessionHarness::pushQuit();
                }
            },
            kSessionLimitMs);
        std::vector<float> pcm;
        if (c.pulse) {
            pcm = sink.stopRecording();
        } else {
            QFile raw(QString::fromStdString(file));
            EXPECT_TRUE(raw.open(QIODevice::ReadOnly));
            const QByteArray bytes = raw.readAll();
            pcm.resize(size_t(bytes.size()) / sizeof(float));
            memcpy(pcm.data(), bytes.constData(), pcm.size() * sizeof(float));
        }
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        unsetenv("QE_AUDIO");
        ASSERT_TRUE(ready);
        EXPECT_GT(litPixels(picture), picture.pixels.size() / 2) << error;
        EXPECT_FALSE(harness().recorder().events.join('|').contains("audio device"))
            << "no audio warning: " << harness().recorder().events.join('|').toStdString();

        const size_t frames = pcm.size() / size_t(c.channels);
        ASSERT_GT(frames, size_t(48000)) << "at least a second of audio";
        std::vector<double> tones;
        for (int h = 0; h < c.channels; h++) {
            tones.push_back(ToneCheck::hostToneHz(h));
        }
        const std::vector<ToneCheck::Verdict> verdicts =
            ToneCheck::dominantTones(pcm, c.channels, frames / 4, tones);
        for (int out = 0; out < c.channels; out++) {
            EXPECT_EQ(verdicts[size_t(out)].strongest, ToneCheck::hostChannelFor(out, c.channels))
                << "output channel " << out;
            EXPECT_GT(verdicts[size_t(out)].margin, 10) << "output channel " << out;
        }
    }
    StreamingPreferences::get()->audioConfig = StreamingPreferences::AC_STEREO;
}

// The stream path's SDL log lines, kept while alive.
class SdlLogCapture
{
public:
    SdlLogCapture()
    {
        SDL_LogGetOutputFunction(&m_Previous, &m_PreviousData);
        SDL_LogSetOutputFunction(&SdlLogCapture::output, this);
    }
    ~SdlLogCapture() { SDL_LogSetOutputFunction(m_Previous, m_PreviousData); }

    int count(const char* prefix)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        int n = 0;
        for (const std::string& line : m_Lines) {
            n += line.rfind(prefix, 0) == 0;
        }
        return n;
    }

private:
    static void output(void* self, int category, SDL_LogPriority priority, const char* message)
    {
        SdlLogCapture* capture = static_cast<SdlLogCapture*>(self);
        {
            std::lock_guard<std::mutex> guard(capture->m_Lock);
            capture->m_Lines.emplace_back(message);
        }
        capture->m_Previous(capture->m_PreviousData, category, priority, message);
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
    SDL_LogOutputFunction m_Previous = nullptr;
    void* m_PreviousData = nullptr;
};

// A device reset recreates the decoder; a resize queued before the recreation's flush barrier is
// dropped, not turned into a second recreation; the new decoder shows the moving picture.
TEST_F(SessionLifecycle, DeviceResetRecreatesTheDecoderAndDropsQueuedWindowEvents)
{
    resetHost(nullptr);
    SdlLogCapture log;
    bool reset = false;
    bool captured = false;
    CapturedWindow first, second;
    std::string error;
    const bool ready = harness().run(
        desktopApp(),
        [&](SDL_Window* window, qint64 shown) {
            if (captured) {
                return;
            }
            if (!reset && shown >= kSettleMs) {
                reset = true;
                SDL_Event event = {};
                event.type = SDL_RENDER_DEVICE_RESET;
                SDL_PushEvent(&event);
                SDL_SetWindowSize(window, 800, 450);
            } else if (reset && first.pixels.empty() && shown >= 3 * kSettleMs) {
                redirectWindow(window, &error);
                captureWindow(window, &first, &error);
            } else if (!first.pixels.empty() && shown >= 3 * kSettleMs + kSecondCaptureMs) {
                captureWindow(window, &second, &error);
                captured = true;
                SessionHarness::pushQuit();
            }
        },
        kSessionLimitMs);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(captured) << error;
    EXPECT_EQ(log.count("Recreating renderer by internal request: 8193"), 1);
    EXPECT_GE(log.count("Dropping window event during flush"), 1);
    EXPECT_EQ(log.count("Recreating renderer for window event"), 1)
        << "only the first shown event made a decoder";
    // The first decoder took the stream from the host's first key frame, held while it was made;
    // the one made after the reset needed a new key frame.
    EXPECT_EQ(log.count("The stream still starts at its first key frame; no IDR frame requested"),
              1);
    EXPECT_EQ(log.count("Video decode unit queue overflow"), 0);
    EXPECT_GE(log.count("IDR frame request sent"), 1);
    EXPECT_EQ(first.width, 800);
    EXPECT_GT(litPixels(first), first.pixels.size() / 2);
    // Not yet checked against the test card here: once in a CI run the picture stayed drawn for
    // the old 640-wide size in the 800-wide window; not reproduced on demand since, and not the
    // dropped-resize case below (the SDL renderer follows its window's size by itself). Open.
    EXPECT_GT(changedShare(first, second), 0.001);
}

// A resize whose event is dropped with a flush barrier (as when it lands while a renderer is
// being made): once the flush is over the renderer is made again for the window's new size. (The
// SDL renderer would follow the size by itself; the others need the new renderer.)
TEST_F(SessionLifecycle, ResizeDroppedWithAFlushStillResizesThePicture)
{
    resetHost(nullptr);
    SdlLogCapture log;
    bool resized = false;
    CapturedWindow picture;
    std::string error;
    const bool ready = harness().run(
        desktopApp(),
        [&](SDL_Window* window, qint64 shown) {
            if (!resized && shown >= kSettleMs) {
                resized = true;
                SDL_SetWindowSize(window, 800, 450);
                SDL_PumpEvents();
                Session::get()->requestWindowEventFlush();
            } else if (resized && picture.pixels.empty() && shown >= 3 * kSettleMs) {
                redirectWindow(window, &error);
                captureWindow(window, &picture, &error);
                SessionHarness::pushQuit();
            }
        },
        kSessionLimitMs);
    ASSERT_TRUE(ready);
    ASSERT_FALSE(picture.pixels.empty()) << error;
    EXPECT_GE(log.count("Dropping window event during flush"), 1);
    EXPECT_EQ(log.count("Recreating renderer: the window became 800x450"), 1);
    EXPECT_EQ(picture.width, 800);
}

// Pixels of exactly `rgb` inside a rectangle of the capture.
int countColour(const CapturedWindow& image, uint32_t rgb, int x0, int y0, int x1, int y1)
{
    int count = 0;
    for (int y = std::max(0, y0); y < std::min(image.height, y1); y++) {
        for (int x = std::max(0, x0); x < std::min(image.width, x1); x++) {
            count += (image.at(x, y) & 0xFFFFFF) == rgb;
        }
    }
    return count;
}

// The statistics panel (top left) and a Chinese toast (centred) drawn over the live picture: the
// panels' light-grey rings, the statistics' green text and the toast's black text where they
// belong, and the picture still showing around them.
TEST_F(SessionLifecycle, ShowsTheStatisticsAndAToastOverThePicture)
{
    // The host draws its capture time into the pictures; the probe reads it back at present.
    resetHost(R"({"video": {"stampCaptureTime": true}})");
    LatencyProbe::setEnabled(true);
    StreamingPreferences::get()->showPerformanceOverlay = true;
    bool toasted = false, captured = false, redirected = false;
    CapturedWindow image;
    std::string statistics;
    std::string error;
    const bool ready = harness().run(
        desktopApp(),
        [&](SDL_Window* window, qint64 shown) {
            if (captured) {
                return;
            }
            if (!redirected && shown >= kSettleMs / 2) {
                redirected = redirectWindow(window, &error);
            } else if (!toasted && shown >= kSettleMs) {
                Session::get()->showOverlayToast(QStringLiteral("剪贴板文本已粘贴到云电脑"), 5000);
                toasted = true;
            } else if (toasted && shown >= kSettleMs + 1500) {
                captureWindow(window, &image, &error);
                statistics = Overlay::overlayController().overlayText(Overlay::OverlayStats);
                captured = true;
                SessionHarness::pushQuit();
            }
        },
        kSessionLimitMs);
    StreamingPreferences::get()->showPerformanceOverlay = false;
    LatencyProbe::setEnabled(false);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(captured) << error;
    saveScreenshot(image, "session-overlays.png");

    const int w = image.width, h = image.height;
    const uint32_t ring = 0xCCCCCC;
    EXPECT_GT(countColour(image, ring, 0, 0, w / 2, h / 3), 40) << "the statistics panel's ring";
    EXPECT_GT(countColour(image, 0x00FF00, 0, 0, w / 2, h / 2), 50) << "its green text";
    EXPECT_GT(countColour(image, ring, w / 4, h / 3, 3 * w / 4, 2 * h / 3), 40)
        << "the toast's ring";
    EXPECT_GT(countColour(image, 0x000000, w / 3, h / 2 - 20, 2 * w / 3, h / 2 + 20), 50)
        << "the toast's text";
    EXPECT_GT(litPixels(image), image.pixels.size() / 2) << "the picture around the panels";

    // The statistics: the stream's figures, and the latencies from the last packet and from
    // the host's capture (both clocks are this machine's; a few to a few hundred ms).
    EXPECT_NE(statistics.find("640x360"), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("H.264"), std::string::npos) << statistics;
    double packetMs = -1, captureMs = -1;
    const size_t packetAt = statistics.find("平均末包到显示延迟: ");
    const size_t captureAt = statistics.find("平均采集到显示延迟: ");
    ASSERT_NE(packetAt, std::string::npos) << statistics;
    ASSERT_NE(captureAt, std::string::npos) << statistics;
    packetMs = std::atof(statistics.c_str() + packetAt + std::strlen("平均末包到显示延迟: "));
    captureMs = std::atof(statistics.c_str() + captureAt + std::strlen("平均采集到显示延迟: "));
    EXPECT_GT(packetMs, 0);
    EXPECT_GT(captureMs, packetMs) << "the capture came before the last packet";
    EXPECT_LT(captureMs, 2000);
}

// Each codec through this machine's software decoders (FFmpeg's H.264 and HEVC, dav1d's AV1):
// what the host was asked to encode, the whole test card on screen, and the launch warnings the
// user reads over the picture, in order.
TEST_F(SessionLifecycle, EachCodecStreamsThroughThisMachinesSoftwareDecoders)
{
    struct Case
    {
        const char* name;
        int codecConfig;
        const char* hostFormat;
        QStringList warnings;
    };
    const QString softwareAv1 = QCoreApplication::translate(
        "Session", "Using software decoding due to your selection to force AV1 without GPU "
                   "support. This may cause poor streaming performance.");
    const QString softwareHevc = QCoreApplication::translate(
        "Session", "Using software decoding due to your selection to force HEVC without GPU "
                   "support. This may cause poor streaming performance.");
    const QString softwareH264 = QCoreApplication::translate(
        "Session", "Using software decoding due to your selection to force H.264 without GPU "
                   "support. This may cause poor streaming performance.");
    const QString noH264 = QCoreApplication::translate(
        "Session", "Your client GPU doesn't support H.264 decoding. This may cause poor streaming "
                   "performance.");
    const Case cases[] = {
        {"automatic", StreamingPreferences::VCC_AUTO, "h264", {}},
        {"H.264", StreamingPreferences::VCC_FORCE_H264, "h264", {softwareH264}},
        {"HEVC", StreamingPreferences::VCC_FORCE_HEVC, "hevc", {softwareHevc}},
        {"AV1", StreamingPreferences::VCC_FORCE_AV1, "av1", {softwareAv1, noH264}},
    };
    StreamingPreferences* prefs = StreamingPreferences::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host that offers AV1 in its stream description as well.
        resetHost(R"({"describe": {"hevc": true, "av1": true}})");
        prefs->videoCodecConfig = StreamingPreferences::VideoCodecConfig(c.codecConfig);
        bool captured = false, redirected = false;
        CapturedWindow image;
        std::string status;
        std::string error;
        const bool ready = harness().run(
            desktopApp(),
            [&](SDL_Window* window, qint64 shown) {
                if (captured) {
                    return;
                }
                if (status.empty()) {
                    status = Overlay::overlayController().overlayText(Overlay::OverlayStatus);
                }
                if (!redirected && shown >= kSettleMs / 2) {
                    redirected = redirectWindow(window, &error);
                } else if (redirected && shown >= kSettleMs) {
                    captureWindow(window, &image, &error);
                    captured = true;
                    SessionHarness::pushQuit();
                }
            },
            kSessionLimitMs);
        prefs->videoCodecConfig = StreamingPreferences::VCC_AUTO;
        ASSERT_TRUE(ready) << harness().recorder().events.join('\n').toStdString();
        ASSERT_TRUE(captured) << error;
        saveScreenshot(image, (std::string("session-codec-") + c.name + ".png").c_str());
        if (c.warnings.isEmpty()) {
            EXPECT_EQ(testCardProblems(image, 640, 360), "");
        } else {
            // The warning's panel covers the middle of the card.
            EXPECT_GT(countColour(image, 0xCCCCCC, 0, image.height / 4, image.width,
                                  3 * image.height / 4),
                      40)
                << "the warning's ring";
        }
        const QJsonObject video =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(host().control("GET", "/video?frames=1")))
                .object();
        EXPECT_EQ(video.value("params").toObject().value("format").toString(),
                  QString::fromLatin1(c.hostFormat));

        QStringList warnings;
        for (const QString& event : harness().recorder().events) {
            if (event.startsWith("displayLaunchWarning:")) {
                warnings << event.mid(int(strlen("displayLaunchWarning:")));
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        // The first of them is on the picture as the stream starts.
        EXPECT_EQ(QString::fromStdString(status),
                  c.warnings.isEmpty() ? QString() : c.warnings.first());
    }
}

enum class Action
{
    None,
    CloseWindow,
    HostEnds,
};

struct EndCase
{
    const char* name;
    const char* hostConfig;
    bool quitAppAfter;
    Action action;
    uint32_t terminationReason; // Action::HostEnds
    int lastStage;              // stages announced
    QStringList others;         // every other signal, in order
    int cancels;                // quit requests the host received
};

TEST_F(SessionLifecycle, EndsEveryWayWithItsSignalsAndTexts)
{
    const QString launchError = QStringLiteral("displayLaunchError:");
    const QStringList connectedThen = {"connectionStarted"};
    const EndCase cases[] = {
        {"launch answered 503",
         R"({"commands": {"agentlaunch": {"status": 503, "message": "Service Unavailable"}}})",
         true,
         Action::None,
         0,
         STAGE_NONE,
         {launchError + "Host returned error: Service Unavailable (Error 503)", "sessionFinished:0",
          "readyForDeletion"},
         0},
        {"stream description refused with 404",
         R"({"rtspFaults": {"DESCRIBE": {"status": 404}}})",
         true,
         Action::None,
         0,
         STAGE_RTSP_HANDSHAKE,
         {QStringLiteral("stageFailed:") + StrmGetStageName(STAGE_RTSP_HANDSHAKE) + ":404:",
          "sessionFinished:0", "readyForDeletion"},
         0},
        {"no video arrives", R"({"video": {"mode": "silent"}})", true, Action::None, 0,
         STAGE_INPUT_STREAM_START,
         connectedThen +
             QStringList{launchError +
                             terminationMessage(STRM_ERR_NO_VIDEO_TRAFFIC, "UDP 47998, UDP 48000"),
                         "sessionTerminatedByExternal", "sessionFinished:0", "readyForDeletion"},
         0},
        {"host ends the stream with an encoder fault", nullptr, true, Action::HostEnds, 0x800e9403u,
         STAGE_INPUT_STREAM_START,
         connectedThen +
             QStringList{launchError + terminationMessage(STRM_ERR_FRAME_CONVERSION, QString()),
                         "sessionTerminatedByExternal", "sessionFinished:0", "readyForDeletion"},
         0},
        {"host ends the stream gracefully", nullptr, true, Action::HostEnds, 0x80030023u,
         STAGE_INPUT_STREAM_START,
         connectedThen + QStringList{"quitStarting", "sessionFinished:0", "readyForDeletion"}, 1},
        {"user closes the window", nullptr, false, Action::CloseWindow, 0, STAGE_INPUT_STREAM_START,
         connectedThen + QStringList{"sessionFinished:0", "readyForDeletion"}, 0},
    };

    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetHost(c.hostConfig);
        StreamingPreferences::get()->quitAppAfter = c.quitAppAfter;

        bool acted = false;
        std::string error;
        const bool ready = harness().run(
            desktopApp(),
            [&](SDL_Window* window, qint64 shown) {
                if (acted || c.action == Action::None || shown < kSettleMs) {
                    return;
                }
                acted = true;
                if (c.action == Action::CloseWindow) {
                    EXPECT_TRUE(requestWindowClose(window, &error)) << error;
                } else {
                    host().control("POST", "/control/send",
                                   R"({"type": "termination", "reason": )" +
                                       std::to_string(c.terminationReason) + "}");
                }
            },
            kSessionLimitMs);
        ASSERT_TRUE(ready) << harness().recorder().events.join('\n').toStdString();
        EXPECT_EQ(acted, c.action != Action::None);

        QStringList stages, others;
        splitEvents(harness().recorder().events, &stages, &others);
        EXPECT_EQ(stages, stagesUpTo(c.lastStage));
        EXPECT_EQ(others, c.others);
        EXPECT_EQ(cancelRequests(), c.cancels);
        EXPECT_EQ(sessionThreadsAlive(), QStringList()) << "joined before readyForDeletion";
    }
}

// The control stream runs over an IPv4-only transport: a host name with both families streams
// over IPv4 (the resolver answers IPv6 first), and an address with IPv6 alone is turned away with
// a text before the host is asked to launch anything.
TEST_F(SessionLifecycle, IpV6HostsStreamOverIpV4OrAreTurnedAwayBeforeTheLaunch)
{
    resetHost(nullptr);
    harness().setHostAddress(QStringLiteral("dual.halvex.test"));
    ASSERT_TRUE(harness().run(
        desktopApp(),
        [](SDL_Window*, qint64 shown) {
            if (shown > kSettleMs) {
                SessionHarness::pushQuit();
            }
        },
        kSessionLimitMs));
    QStringList stages, others;
    splitEvents(harness().recorder().events, &stages, &others);
    EXPECT_EQ(stages, stagesUpTo(STAGE_INPUT_STREAM_START));
    EXPECT_EQ(others, QStringList({"connectionStarted", "sessionFinished:0", "readyForDeletion"}));

    for (const char* address : {"::1", "ipv6only.halvex.test"}) {
        SCOPED_TRACE(address);
        resetHost(nullptr);
        harness().setHostAddress(QString::fromLatin1(address));
        ASSERT_TRUE(harness().run(desktopApp(), nullptr, kSessionLimitMs));
        EXPECT_EQ(harness().recorder().events,
                  QStringList({QStringLiteral("displayLaunchError:IPv6 is not supported for this "
                                              "host: %1 has no IPv4 address.")
                                   .arg(QString::fromLatin1(address)),
                               "sessionFinished:0", "readyForDeletion"}));
        EXPECT_EQ(requestsFor("agentlaunch"), 0);
    }
}

// A random source that fails: the session key cannot be made.
int failingRandomBytes(unsigned char*, int)
{
    return 0;
}

int failingRandomStatus()
{
    return 0;
}

TEST_F(SessionLifecycle, FailingRandomSourceStopsTheLaunch)
{
    resetHost(nullptr);
    static const RAND_METHOD kFailing = {nullptr, failingRandomBytes, nullptr,
                                         nullptr, failingRandomBytes, failingRandomStatus};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(RAND_set_rand_method(&kFailing), 1);
    const bool ready = harness().run(desktopApp(), nullptr, kSessionLimitMs);
    // Null puts the library's own method back.
    RAND_set_rand_method(nullptr);
#pragma GCC diagnostic pop
    ASSERT_TRUE(ready);
    EXPECT_EQ(harness().recorder().events,
              QStringList({"displayLaunchError:Unable to create the encryption keys for this "
                           "stream.",
                           "sessionFinished:0", "readyForDeletion"}));
    EXPECT_EQ(requestsFor("agentlaunch"), 0);
}

// The pages' decoder facts from this machine's real decoders: software only, H.264 and HEVC up
// to their limits, and no HDR (10-bit pictures do not draw here).
TEST_F(SessionLifecycle, DecoderDetailsFromThisMachinesDecoders)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    LogCapture log;
    const DecoderDetails details = Session::probeDecoderDetails(window);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    EXPECT_FALSE(details.hardwareAccelerated);
    EXPECT_FALSE(details.fullScreenOnly);
    EXPECT_FALSE(details.hdrSupported);
    EXPECT_FALSE(LogCapture::anyContains("Failed to find ANY working H.264 or HEVC decoder"))
        << "the software decoders answered";
}

} // namespace
