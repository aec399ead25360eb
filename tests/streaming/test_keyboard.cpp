// Keys as the host receives them: the scan-code table, modifiers, the keys held on the host and
// their release, and the Ctrl+Shift shortcuts with what each does and shows.
#include "inputfixture.h"

#include "streaming/input/keymap.h"
#include "streaming/input/shortcuts.h"
#include "streaming/session.h"
#include "streaming/video/overlaymanager.h"

#include <QSettings>

#include <algorithm>

// Lets gtest show a QStringList in failure messages as its items joined by " | ". It is defined
// outside the unnamed namespace so lookup for QStringList finds it.
void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace {

TEST(KeyMap, TranslatesByKeyPosition)
{
    // Each scan code maps to a fixed host code regardless of layout; Return and keypad Enter share
    // 13. Unmapped keys and out-of-range values, including SDL_NUM_SCANCODES and -1, give 0.
    const struct
    {
        SDL_Scancode scancode;
        int host;
    } cases[] = {
        {SDL_SCANCODE_A, 0x41},         {SDL_SCANCODE_Z, 0x5A},
        {SDL_SCANCODE_1, 0x31},         {SDL_SCANCODE_9, 0x39},
        {SDL_SCANCODE_0, 0x30},         {SDL_SCANCODE_RETURN, 13},
        {SDL_SCANCODE_KP_ENTER, 13},    {SDL_SCANCODE_ESCAPE, 27},
        {SDL_SCANCODE_BACKSPACE, 8},    {SDL_SCANCODE_TAB, 9},
        {SDL_SCANCODE_SPACE, 32},       {SDL_SCANCODE_MINUS, 189},
        {SDL_SCANCODE_GRAVE, 192},      {SDL_SCANCODE_SLASH, 191},
        {SDL_SCANCODE_CAPSLOCK, 20},    {SDL_SCANCODE_F1, 112},
        {SDL_SCANCODE_F12, 123},        {SDL_SCANCODE_PRINTSCREEN, 44},
        {SDL_SCANCODE_PAGEDOWN, 34},    {SDL_SCANCODE_RIGHT, 39},
        {SDL_SCANCODE_UP, 38},          {SDL_SCANCODE_NUMLOCKCLEAR, 144},
        {SDL_SCANCODE_KP_PLUS, 107},    {SDL_SCANCODE_KP_1, 97},
        {SDL_SCANCODE_KP_9, 105},       {SDL_SCANCODE_KP_0, 96},
        {SDL_SCANCODE_KP_COMMA, 108},   {SDL_SCANCODE_NONUSBACKSLASH, 226},
        {SDL_SCANCODE_APPLICATION, 93}, {SDL_SCANCODE_F13, 124},
        {SDL_SCANCODE_F24, 135},        {SDL_SCANCODE_CLEAR, 12},
        {SDL_SCANCODE_LCTRL, 162},      {SDL_SCANCODE_LSHIFT, 160},
        {SDL_SCANCODE_LALT, 164},       {SDL_SCANCODE_LGUI, 91},
        {SDL_SCANCODE_RCTRL, 163},      {SDL_SCANCODE_RSHIFT, 161},
        {SDL_SCANCODE_RALT, 165},       {SDL_SCANCODE_RGUI, 92},
        {SDL_SCANCODE_AC_SEARCH, 170},  {SDL_SCANCODE_AC_BOOKMARKS, 171},
        {SDL_SCANCODE_UNKNOWN, 0},      {SDL_SCANCODE_MUTE, 0},
        {SDL_SCANCODE_KP_EQUALS, 0},    {SDL_Scancode(SDL_NUM_SCANCODES), 0},
        {SDL_Scancode(-1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMap::hostKeyCode(c.scancode), c.host) << "scan code " << int(c.scancode);
    }
}

// match returns -1 for no shortcut. byScancode tells whether the key code or the key's position
// decided it. The eglfs rows show capture, full screen and minimise unbound there while quit stays
// bound.
TEST(Shortcuts, MatchByKeyCodeThenByScanCode)
{
    const struct
    {
        const char* name;
        SDL_Keycode key;
        SDL_Scancode scancode;
        const char* platform;
        int index;
        bool byScancode;
    } cases[] = {
        {"QWERTY T quits", SDLK_t, SDL_SCANCODE_T, "xcb", Shortcuts::SC_QUIT, false},
        {"F12 statistics", SDLK_F12, SDL_SCANCODE_F12, "xcb", Shortcuts::SC_TOGGLE_STATS, false},
        {"F10 microphone", SDLK_F10, SDL_SCANCODE_F10, "xcb", Shortcuts::SC_TOGGLE_MICROPHONE,
         false},
        // AZERTY: the key labelled Z sits where QWERTY has W; its key code wins.
        {"AZERTY Z", SDLK_z, SDL_SCANCODE_W, "xcb", Shortcuts::SC_TOGGLE_MOUSE_CAPTURE, false},
        // ... and the key labelled W (QWERTY's Z position) falls back to its position.
        {"AZERTY W at Z's place", SDLK_w, SDL_SCANCODE_Z, "xcb", Shortcuts::SC_TOGGLE_MOUSE_CAPTURE,
         true},
        // AZERTY's M sits right of L (QWERTY's ;): matched by its key code.
        {"AZERTY M", SDLK_m, SDL_SCANCODE_SEMICOLON, "xcb", Shortcuts::SC_TOGGLE_MOUSE_MODE, false},
        // A Cyrillic layout: no Latin key code, the position decides.
        {"Cyrillic at T", 0x0435, SDL_SCANCODE_T, "xcb", Shortcuts::SC_QUIT, true},
        {"Q is not a shortcut", SDLK_q, SDL_SCANCODE_Q, "xcb", -1, false},
        {"the free slot is unbound", SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN, "xcb", -1, false},
        {"no capture without windows", SDLK_z, SDL_SCANCODE_Z, "eglfs", -1, false},
        {"no full screen without windows", SDLK_x, SDL_SCANCODE_X, "eglfs", -1, false},
        {"no minimise without windows", SDLK_h, SDL_SCANCODE_H, "eglfs", -1, false},
        {"quit without windows", SDLK_t, SDL_SCANCODE_T, "eglfs", Shortcuts::SC_QUIT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shortcuts::Match match = Shortcuts::match(c.key, c.scancode, c.platform);
        EXPECT_EQ(match.index, c.index);
        // byScancode is only checked for a match, since it says nothing when there is none.
        if (c.index >= 0) {
            EXPECT_EQ(match.byScancode, c.byScancode);
        }
    }
}

class Keyboard : public InputFixture
{
public:
    // Builds an SDL key event through the fixture's key() and hands it straight to the handler, as
    // the event loop would.
    void press(SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod)
    {
        handler->handleKeyEvent(key(true, scancode, sym, mod));
    }
    void release(SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod)
    {
        handler->handleKeyEvent(key(false, scancode, sym, mod));
    }
    // Ctrl and Shift held, then `scancode` pressed.
    void chord(SDL_Scancode scancode, SDL_Keycode sym)
    {
        // The mod argument grows as the keys go down, Ctrl then Ctrl|Shift, so the third key sees
        // both modifiers as a real chord would.
        press(SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL);
        press(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT);
        press(scancode, sym, KMOD_LCTRL | KMOD_LSHIFT);
    }
    static bool quitQueued()
    {
        // Pumping first makes queued events visible. Peeking leaves the quit event in the queue,
        // so a later call still sees it.
        SDL_PumpEvents();
        return SDL_PeepEvents(nullptr, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0;
    }
};

TEST_F(Keyboard, SendsKeysWithTheirModifiersAndIgnoresRepeats)
{
    // Sink lines read "key <0x8000 | host code> down|up <modifier byte>". Left Shift is 160 =
    // 0xa0, so 80a0. Shift gives modifier 01 and Right Alt 04. F4 becomes 0x73 = 115 with 04,
    // since KMOD_NUM is not carried. The repeat sends nothing, and Mute sends nothing because its
    // host code is 0.
    create(640, 360, 640, 360);
    press(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
    press(SDL_SCANCODE_1, SDLK_1, KMOD_LSHIFT);
    SDL_KeyboardEvent repeat = key(true, SDL_SCANCODE_1, SDLK_1, KMOD_LSHIFT);
    repeat.repeat = 1;
    handler->handleKeyEvent(repeat);
    release(SDL_SCANCODE_1, SDLK_1, KMOD_LSHIFT);
    release(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE);
    press(SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT);
    press(SDL_SCANCODE_F4, SDLK_F4, KMOD_RALT | KMOD_NUM);
    press(SDL_SCANCODE_MUTE, SDLK_MUTE, KMOD_RALT);
    EXPECT_EQ(sink.take(), QStringList({"key 80a0 down 01", "key 8031 down 01", "key 8031 up 01",
                                        "key 80a0 up 00", "key 80a5 down 04", "key 8073 down 04"}));
}

// Ctrl gives modifier 02 and Ctrl+Shift gives 03. Q is no shortcut, so 0x51 reaches the host. For
// T and L the chord's modifiers are sent, but the letter itself is held back.
TEST_F(Keyboard, ShortcutsActLocallyOtherChordsReachTheHost)
{
    create(640, 360, 640, 360);
    chord(SDL_SCANCODE_Q, SDLK_q);
    EXPECT_EQ(sink.take(),
              QStringList({"key 80a2 down 02", "key 80a0 down 03", "key 8051 down 03"}));
    EXPECT_FALSE(quitQueued());

    chord(SDL_SCANCODE_T, SDLK_t);
    EXPECT_EQ(sink.take(), QStringList({"key 80a2 down 02", "key 80a0 down 03"}))
        << "the T of the quit shortcut never reaches the host";
    EXPECT_TRUE(quitQueued());

    chord(SDL_SCANCODE_L, SDLK_l);
    EXPECT_EQ(sink.take(), QStringList({"key 80a2 down 02", "key 80a0 down 03"}))
        << "Ctrl+Shift+L is swallowed";
}

TEST_F(Keyboard, WindowsKeyOnlyWhileThePointerIsCaptured)
{
    // Not connected at first; setWindow then connects it. The sink is emptied after each step so
    // only the presses are compared.
    create(640, 360, 640, 360, /*connected=*/false);
    handler->setWindow(window);
    sink.take();
    press(SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI);
    EXPECT_EQ(sink.take(), QStringList()) << "not captured, no system-key capture";
    handler->setCaptureActive(true);
    sink.take();
    press(SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI);
    press(SDL_SCANCODE_R, SDLK_r, KMOD_LGUI);
    // Meta goes along only with system-key capture, which needs the keyboard grab and focus.
    EXPECT_EQ(sink.take(), QStringList({"key 805b down 00", "key 8052 down 00"}));
}

TEST_F(Keyboard, HeldKeysAreReleasedOnFocusLossAndByCaptureShortcut)
{
    create(640, 360, 640, 360);
    press(SDL_SCANCODE_A, SDLK_a, KMOD_NONE);
    press(SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL);
    press(SDL_SCANCODE_B, SDLK_b, KMOD_LCTRL);
    release(SDL_SCANCODE_B, SDLK_b, KMOD_LCTRL);
    sink.take();
    // Only keys still down come up: A and left Ctrl (0xa2), while B was already released. The
    // order is not fixed, hence the sort.
    handler->notifyFocusLost();
    QStringList raised = sink.take();
    std::sort(raised.begin(), raised.end());
    // Bare codes, without the 0x8000 marker.
    EXPECT_EQ(raised, QStringList({"key 0041 up 00", "key 00a2 up 00"}));
    handler->raiseAllKeys();
    EXPECT_EQ(sink.take(), QStringList()) << "released once";

    // Of the five lines, the first three arrive in a fixed order and the two releases do not, so
    // only the releases are sorted.
    chord(SDL_SCANCODE_Z, SDLK_z);
    raised = sink.take();
    ASSERT_EQ(raised.size(), 5) << raised.join(',').toStdString();
    std::sort(raised.begin() + 3, raised.end());
    // Letting go of the pointer in absolute mode keeps the host's cursor hidden (the local one
    // draws it), then the held keys come up.
    EXPECT_EQ(raised, QStringList({"key 80a2 down 02", "key 80a0 down 03", "cursor hide",
                                   "key 00a0 up 00", "key 00a2 up 00"}));
    EXPECT_FALSE(handler->isCaptureActive()) << "the capture shortcut let go of the pointer";
}

// The shortcuts against a session that is not streaming (it takes the microphone calls).
class ShortcutActions : public Keyboard
{
protected:
    void SetUp() override
    {
        Keyboard::SetUp();
        // The session is built with the fixture's prefs, so cases that change prefs before
        // create() are seen by it.
        m_Session.reset(new Session(nullptr, NvApp(), &prefs));
        session = m_Session.get();
    }
    void TearDown() override
    {
        Keyboard::TearDown();
        m_Session.reset();
    }
    std::unique_ptr<Session> m_Session;
};

TEST_F(ShortcutActions, MouseModeToggleTellsTheHostAndRemembersTheHiddenCursor)
{
    create(640, 360, 640, 360);
    // Leaving absolute mode shows the host's cursor and clears the remembered hidden state, both
    // in memory and in QSettings. Turning it back on hides the host's cursor and records that in
    // both places.
    chord(SDL_SCANCODE_M, SDLK_m);
    EXPECT_TRUE(sink.take().contains("cursor show"));
    EXPECT_FALSE(handler->isAbsoluteMouseMode());
    EXPECT_FALSE(handler->isLocalCursorShown());
    EXPECT_FALSE(SessionInputHandler::remoteCursorHiddenByClient());
    EXPECT_FALSE(QSettings().value("RemoteCursorHiddenByClient").toBool());

    chord(SDL_SCANCODE_M, SDLK_m);
    EXPECT_EQ(sink.take().last(), "cursor hide");
    EXPECT_TRUE(handler->isAbsoluteMouseMode());
    EXPECT_TRUE(handler->isLocalCursorShown());
    EXPECT_TRUE(SessionInputHandler::remoteCursorHiddenByClient());
    EXPECT_TRUE(QSettings().value("RemoteCursorHiddenByClient").toBool());
    EXPECT_EQ(toasts, QStringList({QString::fromUtf8("灵敏鼠标已关闭 5000ms"),
                                   QString::fromUtf8("灵敏鼠标已开启 5000ms")}));

    // Quitting now shows the host's cursor again through its own shortcut, Ctrl+Alt+Shift+G.
    chord(SDL_SCANCODE_T, SDLK_t);
    // After the chord's own Ctrl and Shift comes the host shortcut. Ctrl (80a2, 02), Alt (80a4,
    // 06) and Shift (80a0, 07) go down, then G (0x47) goes down and up. The modifiers are then
    // released in reverse, the modifier byte falling 07, 06, 02, 00.
    EXPECT_EQ(sink.take(), QStringList({"key 80a2 down 02", "key 80a0 down 03", "key 80a2 down 02",
                                        "key 80a4 down 06", "key 80a0 down 07", "key 8047 down 07",
                                        "key 8047 up 07", "key 80a0 up 06", "key 80a4 up 02",
                                        "key 80a2 up 00"}));
    EXPECT_TRUE(quitQueued());
    EXPECT_FALSE(SessionInputHandler::remoteCursorHiddenByClient());
    EXPECT_FALSE(QSettings().value("RemoteCursorHiddenByClient").toBool());
}

TEST_F(ShortcutActions, RestoresTheHostsCursorAtTheNextStreamOnceConnected)
{
    QSettings().setValue("RemoteCursorHiddenByClient", true);
    create(640, 360, 640, 360, /*connected=*/false);
    EXPECT_EQ(sink.take(), QStringList()) << "nothing can reach the host before it is connected";
    // The host shortcut here is Ctrl+Alt+Shift+N (0x4e), pressed and released, then cursor hide.
    // The remembered setting is cleared even though the host reports it cannot hide.
    sink.cursorControlResult = -1; // a host that cannot hide its cursor
    handler->setWindow(window);
    EXPECT_EQ(sink.take(), QStringList({"key 80a2 down 02", "key 80a4 down 06", "key 80a0 down 07",
                                        "key 804e down 07", "key 804e up 07", "key 80a0 up 06",
                                        "key 80a4 up 02", "key 80a2 up 00", "cursor hide"}));
    EXPECT_FALSE(QSettings().value("RemoteCursorHiddenByClient").toBool());
}

TEST_F(ShortcutActions, EachShortcutShowsWhatItDid)
{
    using Step = std::function<void(ShortcutActions*)>;
    // Each case's before step runs after a handler exists. Its chords are scan-code names pressed
    // with Ctrl+Shift in turn; check runs last.
    struct Case
    {
        const char* name;
        Step before;        // after the handler is made
        QStringList chords; // scan-code names, pressed with Ctrl+Shift in turn
        QStringList toasts;
        Step check;
    };
    // Runs after the loop's own create(), so the handler is made again with relative mode set.
    auto relative = [](ShortcutActions* t) {
        t->prefs.absoluteMouseMode = false;
        t->create(640, 360, 640, 360);
    };
    auto micEnabled = [](ShortcutActions* t) { t->prefs.enableMicrophone = true; };
    const Case cases[] = {
        {"capture off and on",
         nullptr,
         {"Z", "Z"},
         {"切换光标至本地电脑 3000ms", "恢复光标至云电脑 3000ms"},
         [](ShortcutActions* t) { EXPECT_TRUE(t->handler->isCaptureActive()); }},
        {"statistics shown and hidden",
         [](ShortcutActions*) {
             Overlay::overlayController().setOverlayState(Overlay::OverlayStats, false);
         },
         {"F12"},
         {"统计信息已显示 3000ms"},
         [](ShortcutActions* t) {
             EXPECT_TRUE(Overlay::overlayController().isOverlayEnabled(Overlay::OverlayStats));
             t->chord(SDL_SCANCODE_F12, SDLK_F12);
             EXPECT_FALSE(Overlay::overlayController().isOverlayEnabled(Overlay::OverlayStats));
             EXPECT_EQ(t->toasts.last(), QString::fromUtf8("统计信息已隐藏 3000ms"));
         }},
        {"local cursor off and on",
         nullptr,
         {"C", "C"},
         {"本地光标模式已关闭 3000ms", "本地光标模式已开启 3000ms"},
         [](ShortcutActions* t) { EXPECT_TRUE(t->handler->isLocalCursorShown()); }},
        {"local cursor in relative mode",
         relative,
         {"C"},
         {},
         [](ShortcutActions* t) { EXPECT_FALSE(t->handler->isLocalCursorShown()); }},
        {"stretch on",
         nullptr,
         {"F11"},
         {"拉伸全屏已开启 3000ms"},
         [](ShortcutActions* t) {
             EXPECT_TRUE(t->prefs.ignoreAspectRatio);
             EXPECT_TRUE(QSettings().value("ignoreAspectRatio").toBool());
             EXPECT_FALSE(QSettings().contains("width")) << "the stream's overrides stay unsaved";
         }},
        {"stretch off",
         [](ShortcutActions* t) { t->prefs.ignoreAspectRatio = true; },
         {"F11"},
         {"拉伸全屏已关闭 3000ms"},
         [](ShortcutActions* t) {
             EXPECT_FALSE(t->prefs.ignoreAspectRatio);
             EXPECT_FALSE(QSettings().value("ignoreAspectRatio").toBool());
         }},
        {"microphone not enabled",
         nullptr,
         {"F10"},
         {"请先在设置中启用麦克风传输功能 3000ms"},
         [](ShortcutActions*) { EXPECT_TRUE(SessionInputHandler::microphoneTransmissionOn()); }},
        {"microphone off and on",
         micEnabled,
         {"F10", "F10"},
         {"麦克风传输已关闭 3000ms", "麦克风传输已开启 3000ms"},
         [](ShortcutActions*) { EXPECT_TRUE(SessionInputHandler::microphoneTransmissionOn()); }},
        {"full screen",
         nullptr,
         {"X"},
         {},
         [](ShortcutActions* t) {
             // The full-screen toast waits for the window change, so nothing shows until the
             // fixture's timers move on.
             t->timers.advance(10);
             EXPECT_EQ(t->toasts, QStringList({QString::fromUtf8("进入全屏模式 3000ms")}))
                 << "shown once the window has changed";
         }},
    };
    // Cleared first so the stretch case can tell that pressing the shortcut did not save "width".
    QSettings().remove("width");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp and TearDown run per case so that prefs, toasts and settings from one case do not
        // reach the next.
        SetUp();
        create(640, 360, 640, 360);
        toasts.clear();
        if (c.before) {
            c.before(this);
        }
        for (const QString& name : c.chords) {
            // Keys are named by position; SDL_GetKeyFromScancode supplies whatever key code the
            // current layout gives that position.
            const SDL_Scancode scancode = SDL_GetScancodeFromName(name.toLatin1().constData());
            chord(scancode, SDL_GetKeyFromScancode(scancode));
        }
        QStringList expected;
        for (const QString& toast : c.toasts) {
            expected.append(toast);
        }
        EXPECT_EQ(toasts, expected);
        c.check(this);
        TearDown();
    }
}

TEST_F(ShortcutActions, ClipboardTextIsTypedWithBareLineFeedsAndCapped)
{
    create(640, 360, 640, 360);
    SDL_SetClipboardText("first line\r\nsecond\r\n");
    chord(SDL_SCANCODE_V, SDLK_v);
    QStringList sent = sink.take();
    EXPECT_EQ(sent.last(), "text first line\nsecond\n");
    EXPECT_EQ(toasts.last(), QString::fromUtf8("剪贴板文本已粘贴到云电脑 2000ms"));

    // 6000 three-byte characters: cut to whole characters within 16384 bytes.
    SDL_SetClipboardText(QString(6000, QChar(0x4E2D)).toUtf8().constData());
    chord(SDL_SCANCODE_V, SDLK_v);
    sent = sink.take();
    EXPECT_EQ(sent.last(), QStringLiteral("text ") + QString(5461, QChar(0x4E2D)));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("剪贴板文本过长，已粘贴前一部分到云电脑 2000ms"));

    SDL_SetClipboardText("");
    chord(SDL_SCANCODE_V, SDLK_v);
    // An empty clipboard sends no text line at all, only the chord's keys.
    EXPECT_FALSE(sink.take().join(',').contains("text"));
    EXPECT_EQ(toasts.last(), QString::fromUtf8("剪贴板中没有文本可粘贴 2000ms"));
}

} // namespace
