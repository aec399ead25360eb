// A whole session against the stand-in host under X: the launch over pinned HTTPS, the engine's
// stages, the stream window showing the host's moving picture, and every way a session ends —
// the user quitting or closing the window, the host refusing the launch or the stream
// description, no video arriving, the host ending the stream — with the signals in their order,
// the texts the user sees and whether the host application was quit.
#include "enginelog.h"
#include "nettest.h"
#include "sessionharness.h"
#include "windowcapture.h"

#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "streaming/sessionmessages.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdlib>
#include <string>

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

size_t litPixels(const WindowImage& image)
{
    size_t lit = 0;
    for (uint32_t p : image.pixels) {
        lit += (p & 0xFFFFFF) != 0;
    }
    return lit;
}

double changedShare(const WindowImage& a, const WindowImage& b)
{
    size_t changed = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i++) {
        changed += a.pixels[i] != b.pixels[i];
    }
    return a.pixels.empty() ? 0.0 : double(changed) / double(a.pixels.size());
}

void saveScreenshot(const WindowImage& image, const char* name)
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

class SessionLifecycle : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("DISPLAY") == nullptr || !NetTest::inSandbox()) {
            return;
        }
        std::string why;
        if (!NetTest::enterOwnNetwork(&why)) {
            s_StartError = why;
            return;
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        s_Harness = new SessionHarness();
        s_Started = s_Harness->start(&s_StartError);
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
        StreamingPreferences* prefs = StreamingPreferences::get();
        prefs->width = 640;
        prefs->height = 360;
        prefs->fps = 30;
        prefs->bitrateKbps = 2000;
        prefs->windowMode = StreamingPreferences::WM_WINDOWED;
        prefs->richPresence = false;
        prefs->enableMicrophone = false;
        prefs->quitAppAfter = false;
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

    int cancelRequests()
    {
        const QJsonDocument requests = QJsonDocument::fromJson(
            QByteArray::fromStdString(host().control("GET", "/requests?path=/agentcancel")));
        return int(requests.array().size());
    }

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

    qint64 windowSeenAt = -1;
    bool redirected = false;
    bool captured = false;
    WindowImage first, second;
    std::string error;
    const bool ready = harness().run(
        desktopApp(),
        [&](SessionHarness& h) {
            SDL_Window* window = SessionHarness::streamWindow();
            if (window == nullptr || captured) {
                return;
            }
            if (windowSeenAt < 0) {
                windowSeenAt = h.elapsedMs();
            }
            const qint64 shown = h.elapsedMs() - windowSeenAt;
            if (!redirected && shown >= kSettleMs / 2) {
                redirected = redirectWindow(window, &error);
            } else if (redirected && first.pixels.empty() && shown >= kSettleMs) {
                captureWindow(window, &first, &error);
            } else if (!first.pixels.empty() && shown >= kSettleMs + kSecondCaptureMs) {
                captureWindow(window, &second, &error);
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
    EXPECT_GT(changedShare(first, second), 0.001) << "the counter and the box move";

    QStringList stages, others;
    splitEvents(harness().recorder().events, &stages, &others);
    EXPECT_EQ(stages, stagesUpTo(STAGE_INPUT_STREAM_START));
    EXPECT_EQ(others, QStringList({"connectionStarted", "quitStarting", "sessionFinished:0",
                                   "readyForDeletion"}));
    EXPECT_EQ(cancelRequests(), 1) << "the host saw the quit";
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

        qint64 windowSeenAt = -1;
        bool acted = false;
        std::string error;
        const bool ready = harness().run(
            desktopApp(),
            [&](SessionHarness& h) {
                SDL_Window* window = SessionHarness::streamWindow();
                if (window == nullptr || acted || c.action == Action::None) {
                    return;
                }
                if (windowSeenAt < 0) {
                    windowSeenAt = h.elapsedMs();
                }
                if (h.elapsedMs() - windowSeenAt < kSettleMs) {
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
    }
}

} // namespace
