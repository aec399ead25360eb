// A person driving a real session: xdotool types and clicks into the stream window on an X server
// of this test's own, the stand-in host decodes what arrives (its input record), and the cursor
// shapes the host sends are read back from the X server. Keys in order with their modifiers,
// shortcuts that stay local, the release of held keys on focus loss, the quit shortcut with the
// host's cursor restored, clicks at the host's coordinates in a pillarboxed window, the wheel,
// the host's mouse-mode suggestions, and colour and monochrome cursors as the server shows them.
#include "nettest.h"
#include "sessionharness.h"
#include "xinput.h"

#include "settings/streamingpreferences.h"
#include "streaming/input/input.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << "[\n  " << list.join(QStringLiteral("\n  ")).toStdString() << "\n]";
}

namespace {

constexpr int kSessionLimitMs = 60000;
constexpr int kSettleMs = 1500; // the window shown, the decoder made, the pointer captured
constexpr int kStepLimitMs = 8000;

NvApp desktopApp()
{
    NvApp app;
    app.id = 1;
    app.name = QStringLiteral("Desktop");
    return app;
}

// Steps run one after the other from the session's loop: an action, then a condition polled
// until it holds (each bounded in time).
class Script
{
public:
    struct Step
    {
        std::string name;
        std::function<bool(std::string* error)> act;
        std::function<bool()> done; // null: done at once
    };

    explicit Script(std::vector<Step> steps) : m_Steps(std::move(steps)) {}

    // Called every poll while the stream window shows; true once every step ran or one failed.
    bool tick(qint64 nowMs)
    {
        while (!finished()) {
            Step& step = m_Steps[m_Index];
            if (!m_Acted) {
                m_Acted = true;
                m_StepStartMs = nowMs;
                std::string error;
                if (step.act && !step.act(&error)) {
                    m_Error = step.name + ": " + error;
                    return true;
                }
            }
            if (step.done && !step.done()) {
                if (nowMs - m_StepStartMs > kStepLimitMs) {
                    m_Error = step.name + ": did not happen within the limit";
                    return true;
                }
                return false;
            }
            m_Index++;
            m_Acted = false;
        }
        return true;
    }
    bool finished() const { return !m_Error.empty() || m_Index >= m_Steps.size(); }
    const std::string& error() const { return m_Error; }
    size_t stepsDone() const { return m_Index; }

private:
    std::vector<Step> m_Steps;
    size_t m_Index = 0;
    bool m_Acted = false;
    qint64 m_StepStartMs = 0;
    std::string m_Error;
};

class SessionInput : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("DISPLAY") == nullptr || !NetTest::inSandbox() ||
            std::getenv("HALVEX_OWN_X_SERVER") == nullptr) {
            return;
        }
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
        if (std::getenv("DISPLAY") == nullptr || !NetTest::inSandbox() ||
            std::getenv("HALVEX_OWN_X_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the private network of scripts/sandbox and an X server of its "
                            "own (scripts/own-xvfb, HALVEX_OWN_X_SERVER=1)";
        }
        ASSERT_TRUE(s_Started) << s_StartError;
        SessionHarness::useSmallWindowedStream();
        StreamingPreferences* prefs = StreamingPreferences::get();
        prefs->absoluteMouseMode = true;
        prefs->autoSwitchMouseModeOnFullscreen = true;
        host().control("POST", "/reset");
        std::string why;
        ASSERT_TRUE(s_Harness->refreshComputer(&why)) << why;
        QSettings().remove("RemoteCursorHiddenByClient");
    }

    static StandinHost& host() { return s_Harness->host(); }

    static QJsonObject hostJson(const char* path)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(host().control("GET", path)))
            .object();
    }

    // The input packets of `kinds` the host decoded, as lines: "down 8041 00", "up 0058 00",
    // "pos 320 180 640x360", "press left", "move 3 -1", "scroll 120".
    static QStringList hostInput(const QStringList& kinds)
    {
        QStringList lines;
        for (const QJsonValue& value : hostJson("/input").value("packets").toArray()) {
            const QJsonObject packet = value.toObject();
            const QString kind = packet.value("kind").toString();
            const QJsonObject v = packet.value("values").toObject();
            if (!kinds.contains(kind)) {
                continue;
            }
            if (!packet.value("error").isNull()) {
                lines.append("error " + packet.value("error").toString());
            } else if (kind == "keyboard") {
                lines.append(QStringLiteral("%1 %2 %3")
                                 .arg(v.value("action").toString())
                                 .arg(v.value("keyCode").toInt(), 4, 16, QLatin1Char('0'))
                                 .arg(v.value("modifiers").toInt(), 2, 16, QLatin1Char('0')));
            } else if (kind == "mousePosition") {
                lines.append(QStringLiteral("pos %1 %2 %3x%4")
                                 .arg(v.value("x").toInt())
                                 .arg(v.value("y").toInt())
                                 .arg(v.value("width").toInt())
                                 .arg(v.value("height").toInt()));
            } else if (kind == "mouseButton") {
                lines.append(v.value("action").toString() + " " + v.value("buttonName").toString());
            } else if (kind == "mouseMove") {
                lines.append(QStringLiteral("move %1 %2")
                                 .arg(v.value("deltaX").toInt())
                                 .arg(v.value("deltaY").toInt()));
            } else if (kind == "scroll" || kind == "hscroll") {
                lines.append(kind + " " + QString::number(v.value("amount").toInt()));
            }
        }
        return lines;
    }

    static QJsonArray cursorControl()
    {
        return hostJson("/control").value("summary").toObject().value("cursorControl").toArray();
    }

    static std::function<bool(std::string*)> xdo(const std::string& args)
    {
        return [args](std::string* error) { return xdotool(args, error); };
    }
    static std::function<bool(std::string*)> forgetInput()
    {
        return [](std::string*) {
            host().control("DELETE", "/input");
            return true;
        };
    }
    static std::function<bool()> hostHas(const QStringList& kinds, int count)
    {
        return [kinds, count] { return hostInput(kinds).size() >= count; };
    }

    // Runs one session with the script; the last step may end it, else the test does.
    void runScript(Script& script, const std::function<void(SDL_Window*)>& onWindow = nullptr)
    {
        bool quitPushed = false;
        const bool ready = s_Harness->run(
            desktopApp(),
            [&](SDL_Window* window, qint64 shown) {
                if (onWindow) {
                    onWindow(window);
                }
                if (shown < kSettleMs || quitPushed) {
                    return;
                }
                if (script.tick(shown)) {
                    SessionHarness::pushQuit();
                    quitPushed = true;
                }
            },
            kSessionLimitMs);
        ASSERT_TRUE(ready) << s_Harness->recorder().events.join('\n').toStdString();
        ASSERT_TRUE(script.error().empty()) << script.error();
    }

    static SessionHarness* s_Harness;
    static bool s_Started;
    static std::string s_StartError;
};

SessionHarness* SessionInput::s_Harness = nullptr;
bool SessionInput::s_Started = false;
std::string SessionInput::s_StartError = "not started";

const QStringList kKeys = {"keyboard"};
const QStringList kMouse = {"mousePosition", "mouseButton", "mouseMove", "scroll", "hscroll"};

// The stream window as the script's steps need it: its X id for xdotool, its SDL handle.
struct StreamWindow
{
    SDL_Window* sdl = nullptr;

    std::function<void(SDL_Window*)> watcher()
    {
        return [this](SDL_Window* window) { sdl = window; };
    }
    // An xdotool step; "$WINDOW" stands for the stream window's id.
    std::function<bool(std::string*)> xdo(const std::string& args)
    {
        return [this, args](std::string* error) {
            std::string command = args;
            const size_t at = command.find("$WINDOW");
            if (at != std::string::npos) {
                command.replace(at, 7, std::to_string(xWindowId(sdl)));
            }
            return xdotool(command, error);
        };
    }
};

void saveCursor(const ShownCursor& cursor, const char* name)
{
    const QByteArray dir = qgetenv("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty() || cursor.argb.empty()) {
        return;
    }
    QImage image(reinterpret_cast<const uchar*>(cursor.argb.data()), cursor.width, cursor.height,
                 cursor.width * 4, QImage::Format_ARGB32_Premultiplied);
    image.scaled(cursor.width * 8, cursor.height * 8)
        .save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name)));
}

TEST_F(SessionInput, KeysArriveInOrderAndShortcutsStayLocal)
{
    StreamWindow stream;

    // What the host must see, in this order.
    const QStringList typed = {
        // "aB!" typed: B and ! are shifted (xdotool lets go of Shift first).
        "down 8041 00", "up 8041 00", "down 80a0 01", "down 8042 01", "up 80a0 00", "up 8042 00",
        "down 80a0 01", "down 8031 01", "up 80a0 00", "up 8031 00",
        // Left, Up, F5
        "down 8025 00", "up 8025 00", "down 8026 00", "up 8026 00", "down 8074 00", "up 8074 00",
        // Ctrl+Alt+Delete (xdotool lets go in the order it pressed)
        "down 80a2 02", "down 80a4 06", "down 802e 06", "up 80a2 04", "up 80a4 00", "up 802e 00",
        // Ctrl+Shift+Q is no shortcut: the host gets the chord.
        "down 80a2 02", "down 80a0 03", "down 8051 03", "up 80a0 02", "up 80a2 00", "up 8051 00",
        // X held down, then the window loses the focus: X comes up (SDL's own release on X11,
        // else the handler's, with the bare code).
        "down 8058 00", "up 8058 00"};
    QStringList atHost;
    // Ctrl+Shift+M twice (relative, then absolute again: the client hid the host's cursor),
    // then Ctrl+Shift+T: the host's cursor shortcut Ctrl+Alt+Shift+G, and the stream ends.
    const QStringList quitting = {"down 80a2 02", "down 80a0 03", "down 80a2 02", "down 80a4 06",
                                  "down 80a0 07", "down 8047 07", "up 8047 07",   "up 80a0 06",
                                  "up 80a4 02",   "up 80a2 00"};

    Script script({
        {"focus the stream window", stream.xdo("windowfocus --sync $WINDOW"), nullptr},
        {"pointer over the picture", stream.xdo("mousemove --window $WINDOW 320 180"), nullptr},
        {"forget earlier input", forgetInput(), nullptr},
        {"type", xdo("type --delay 60 'aB!'"), hostHas(kKeys, 10)},
        {"arrows and F5", xdo("key --delay 60 Left Up F5"), hostHas(kKeys, 16)},
        {"chord", xdo("key --delay 60 ctrl+alt+Delete"), hostHas(kKeys, 22)},
        {"Ctrl+Shift+Q", xdo("key --delay 60 ctrl+shift+q"), hostHas(kKeys, 28)},
        {"hold X", xdo("keydown x"), hostHas(kKeys, 29)},
        {"focus elsewhere", [](std::string* error) { return focusElsewhere(error); },
         hostHas(kKeys, 30)},
        {"let go of X", xdo("keyup x"), nullptr},
        {"note what the host got",
         [&](std::string*) {
             atHost = hostInput(kKeys);
             return true;
         },
         nullptr},
        {"focus back", stream.xdo("windowfocus --sync $WINDOW"), nullptr},
        {"forget the typing", forgetInput(), nullptr},
        // Each chord reaches the host as Ctrl and Shift down, then three releases (its M press
        // stays local): ten key events once both chords are through.
        {"mouse mode twice", xdo("key --delay 80 ctrl+shift+m ctrl+shift+m"),
         [] {
             return SessionInputHandler::remoteCursorHiddenByClient() &&
                    hostInput(kKeys).size() >= 10;
         }},
        {"forget again", forgetInput(), nullptr},
        // The session ends itself; the step's condition never holds.
        {"quit shortcut", xdo("keydown ctrl+shift+t"), [] { return false; }},
    });
    runScript(script, stream.watcher());
    std::string ignored;
    xdotool("keyup ctrl+shift+t", &ignored);

    if (atHost.size() == typed.size() && atHost.last() == "up 0058 00") {
        atHost.last() = "up 8058 00";
    }
    EXPECT_EQ(atHost, typed);
    EXPECT_EQ(script.stepsDone(), 15u) << "the quit shortcut ended the stream";
    EXPECT_EQ(hostInput(kKeys).mid(0, quitting.size()), quitting);
    EXPECT_EQ(cursorControl().last().toBool(), false) << "absolute again: host cursor hidden";
    EXPECT_TRUE(cursorControl().contains(QJsonValue(true))) << "relative: host cursor shown";
    EXPECT_FALSE(SessionInputHandler::remoteCursorHiddenByClient());
    EXPECT_TRUE(s_Harness->recorder().events.contains("sessionFinished:0"));
}

TEST_F(SessionInput, ClicksLandInThePictureAndTheHostDrawsTheCursor)
{
    StreamWindow stream;
    ShownCursor colour, monochrome;
    QStringList clicks, relative, backToAbsolute;
    // A host message through the stand-in's control endpoint.
    auto sendShape = [](const char* json) -> std::function<bool(std::string*)> {
        return [json](std::string* error) {
            const std::string answer = host().control("POST", "/control/send", json);
            if (answer.find("\"sent\"") == std::string::npos) {
                *error = answer;
                return false;
            }
            return true;
        };
    };
    auto cursorWidth = [](int width, ShownCursor* into) {
        return [width, into] {
            std::string error;
            return shownCursor(into, &error) && into->width == width;
        };
    };
    auto windowWidth = [&stream](int width) {
        return [&stream, width] {
            int w = 0;
            SDL_GetWindowSize(stream.sdl, &w, nullptr);
            return w == width;
        };
    };
    auto relativeMode = [](bool on) {
        return [on] { return bool(SDL_GetRelativeMouseMode()) == on; };
    };
    auto note = [](QStringList* into) {
        return [into](std::string*) {
            *into = hostInput(kMouse);
            host().control("DELETE", "/input");
            return true;
        };
    };

    Script script({
        {"focus the stream window", stream.xdo("windowfocus --sync $WINDOW"), nullptr},
        // 640x360 in 800x360: 80 points of black on each side.
        {"widen the window", stream.xdo("windowsize --sync $WINDOW 800 360"), windowWidth(800)},
        {"settle", stream.xdo("mousemove --window $WINDOW 400 180"), nullptr},
        {"forget earlier input", forgetInput(), nullptr},
        {"centre", stream.xdo("mousemove --window $WINDOW 400 180"), hostHas(kMouse, 1)},
        {"click", xdo("click 1"), hostHas(kMouse, 3)},
        {"bottom-right corner", stream.xdo("mousemove --window $WINDOW 720 359"),
         hostHas(kMouse, 4)},
        {"onto the black bar", stream.xdo("mousemove --window $WINDOW 40 100"), hostHas(kMouse, 5)},
        {"click on the bar", xdo("click 1"), hostHas(kMouse, 6)},
        {"back in", stream.xdo("mousemove --window $WINDOW 400 180"), hostHas(kMouse, 7)},
        {"wheel up", xdo("click 4"), hostHas(kMouse, 8)},
        {"wheel down", xdo("click 5"), hostHas(kMouse, 9)},
        {"wheel left", xdo("click 6"), hostHas(kMouse, 10)},
        {"wheel right", xdo("click 7"), hostHas(kMouse, 11)},
        {"note the clicks", note(&clicks), nullptr},
        {"a colour cursor",
         sendShape(R"({"type": "cursorShape", "cursorType": 1, "width": 4, "height": 4,
                       "hotspotX": 1, "hotspotY": 2,
                       "pixelsHex": "0000ffff000000ff000000ff00ff00ff000000ff00000000000000ff000000ff000000ff000000ff000000ff000000ffff0000ff000000ff000000ffffffffff"})"),
         cursorWidth(4, &colour)},
        {"a monochrome cursor",
         sendShape(R"({"type": "cursorShape", "cursorType": 2, "width": 8, "height": 16,
                       "hotspotX": 0, "hotspotY": 0,
                       "pixelsHex": "0fffffffffffffff3300000000000000"})"),
         cursorWidth(8, &monochrome)},
        {"the host suggests relative mode",
         sendShape(R"({"type": "mouseMode", "relative": true, "cursorVisible": true})"),
         relativeMode(true)},
        {"forget the switch", forgetInput(), nullptr},
        {"move relatively", xdo("mousemove_relative --sync 12 7"), hostHas({"mouseMove"}, 1)},
        {"note the relative motion", note(&relative), nullptr},
        {"the host suggests absolute mode",
         sendShape(R"({"type": "mouseMode", "relative": false, "cursorVisible": true})"),
         relativeMode(false)},
        {"the host's pointer is centred", nullptr, hostHas({"mousePosition"}, 1)},
        {"note the switch back", note(&backToAbsolute), nullptr},
    });
    runScript(script, stream.watcher());

    EXPECT_EQ(clicks, QStringList({"pos 320 180 640x360", "press left", "release left",
                                   "pos 640 359 640x360", "pos 0 100 640x360", "release left",
                                   "pos 320 180 640x360", "scroll 120", "scroll -120",
                                   "hscroll -120", "hscroll 120"}))
        << "a press on the black bar is not the host's; the release is";

    saveCursor(colour, "cursor-colour.png");
    saveCursor(monochrome, "cursor-monochrome.png");
    ASSERT_EQ(colour.height, 4);
    EXPECT_EQ(colour.hotspotX, 1);
    EXPECT_EQ(colour.hotspotY, 2);
    EXPECT_EQ(colour.at(0, 0), 0xFFFF0000u) << "red top left";
    EXPECT_EQ(colour.at(3, 0), 0xFF00FF00u) << "green top right";
    EXPECT_EQ(colour.at(0, 3), 0xFF0000FFu) << "blue bottom left";
    EXPECT_EQ(colour.at(3, 3), 0xFFFFFFFFu) << "white bottom right";
    EXPECT_EQ(colour.at(1, 1) >> 24, 0u) << "see-through";
    EXPECT_EQ(colour.at(2, 2), 0xFF000000u);

    ASSERT_EQ(monochrome.height, 8) << "the AND and XOR halves make one picture";
    const uint32_t row0[8] = {0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF,
                              0,          0,          0xFF000000, 0xFF000000};
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(monochrome.at(x, 0), row0[x]) << "x " << x;
        EXPECT_EQ(monochrome.at(x, 5), 0u) << "x " << x;
    }

    ASSERT_FALSE(relative.isEmpty());
    int dx = 0, dy = 0;
    for (const QString& line : relative) {
        ASSERT_TRUE(line.startsWith("move ")) << line.toStdString() << " in relative mode";
        dx += line.split(' ')[1].toInt();
        dy += line.split(' ')[2].toInt();
    }
    EXPECT_EQ(dx, 12);
    EXPECT_EQ(dy, 7);
    // Back in absolute mode the host's pointer goes to the window's centre.
    EXPECT_TRUE(backToAbsolute.contains("pos 400 180 800x360"))
        << backToAbsolute.join(',').toStdString();
    EXPECT_EQ(cursorControl().last().toBool(), false) << "the host hides its cursor again";
}

} // namespace
