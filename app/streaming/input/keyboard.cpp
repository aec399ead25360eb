// Keys: SDL key events to the host's key codes, the pressed-key set and the Ctrl+Shift shortcuts.
#include "streaming/input/input.h"

#include "settings/streamingpreferences.h"
#include "streaming/input/inputsink.h"
#include "streaming/input/keymap.h"
#include "streaming/input/shortcuts.h"
#include "streaming/session.h"
#include "streaming/video/overlaymanager.h"

#include "Strm.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtDebug>

namespace {

// Marks a key code as a virtual-key value for the host.
constexpr short kHostKeyFlag = short(0x8000);
// How long the mouse-mode toast stays up, in milliseconds.
constexpr int kMouseModeToastMs = 5000;
constexpr int kClipboardToastMs = 2000;
// Gives the full-screen switch a moment to finish before its toast is drawn.
constexpr Uint32 kFullScreenToastDelayMs = 10;
// The host types clipboard text one character at a time; a few pages is what a person pastes.
// Longer text is cut at a character boundary.
constexpr int kMaxClipboardTextBytes = 16384;

// Turns SDL's modifier state into the host's bits; either the left or the right key sets a bit.
// The Meta bit is added only when `withMeta` is true, which handleKeyEvent ties to system key
// capture.
char hostModifiers(Uint16 mod, bool withMeta)
{
    char modifiers = 0;
    if (mod & KMOD_SHIFT) {
        modifiers |= MODIFIER_SHIFT;
    }
    if (mod & KMOD_CTRL) {
        modifiers |= MODIFIER_CTRL;
    }
    if (mod & KMOD_ALT) {
        modifiers |= MODIFIER_ALT;
    }
    if (withMeta && (mod & KMOD_GUI)) {
        modifiers |= MODIFIER_META;
    }
    return modifiers;
}

// The first `limit` bytes of `text` or fewer, ending on a whole UTF-8 character.
int utf8Prefix(const QByteArray& text, int limit)
{
    // Text already within the limit is kept whole.
    if (text.size() <= limit) {
        return int(text.size());
    }
    int end = limit;
    // Steps back from byte `limit` while it is a UTF-8 continuation byte (10xxxxxx). For example,
    // with limit 5 and a 3-byte character in bytes 4 to 6, byte 5 is a continuation, so end drops
    // to 4, the character's lead byte; the prefix is 4 bytes.
    while (end > 0 && (uchar(text[end]) & 0xC0) == 0x80) {
        end--;
    }
    return end;
}

} // namespace

// Either runs a Ctrl+Shift shortcut or forwards the key to the host, recording held keys in
// m_KeysDown so raiseAllKeys can release them later.
void SessionInputHandler::handleKeyEvent(const SDL_KeyboardEvent& event)
{
    // Auto-repeats are dropped, so the host sees one down per physical press.
    if (event.repeat) {
        return;
    }
    const bool down = event.state == SDL_PRESSED;
    const Uint16 mod = event.keysym.mod;
    // Shortcuts are checked only on a press with both Ctrl and Shift held. A matched key is not
    // forwarded, although the Ctrl and Shift presses before it already were.
    if (down && (mod & KMOD_CTRL) && (mod & KMOD_SHIFT)) {
        SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION,
                     "Special key combo detected: Ctrl+Shift+Key, scancode=%d, sym=%d, mod=0x%x",
                     event.keysym.scancode, event.keysym.sym, mod);
        // The platform name is passed along because matching can differ by platform, by key symbol
        // or by scan code.
        const QByteArray platform = QGuiApplication::platformName().toLatin1();
        const Shortcuts::Match match =
            Shortcuts::match(event.keysym.sym, event.keysym.scancode, platform.constData());
        if (match.index >= 0) {
            SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION,
                         match.byScancode ? "Matched special key combo by scancode: %d"
                                          : "Matched special key combo by keycode: %d",
                         match.index);
            runShortcut(match.index);
            return;
        }
        SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION,
                     "No matching special key combo found for scancode=%d, sym=%d",
                     event.keysym.scancode, event.keysym.sym);
    }

    // With system key capture on, the GUI modifier reaches the host as Meta; otherwise it is left
    // out.
    const bool systemKeys = isSystemKeyCaptureActive();
    const char modifiers = hostModifiers(mod, systemKeys);
    const int code = KeyMap::hostKeyCode(event.keysym.scancode);
    // KeyMap returns 0 for any scan code it does not know, and such keys are only logged.
    if (code == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d",
                    event.keysym.scancode);
        return;
    }
    // The Windows key would open the host's start menu while the user works locally.
    if ((event.keysym.scancode == SDL_SCANCODE_LGUI ||
         event.keysym.scancode == SDL_SCANCODE_RGUI) &&
        !isCaptureActive() && !systemKeys) {
        return;
    }
    // The set holds each code once, so a second press of an already held code changes nothing.
    if (down) {
        m_KeysDown.insert(code);
    } else {
        m_KeysDown.remove(code);
    }
    m_Sink.sendKeyboard(short(kHostKeyFlag | code), down ? KEY_ACTION_DOWN : KEY_ACTION_UP,
                        modifiers);
}

// Releases, on the host, every key it still thinks is down. The shortcuts call this so that the
// Ctrl and Shift presses already forwarded do not stay stuck there. It does nothing on an empty
// set, and the releases carry no modifiers.
void SessionInputHandler::raiseAllKeys()
{
    if (m_KeysDown.isEmpty()) {
        return;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Raising %d keys", int(m_KeysDown.size()));
    for (int code : std::as_const(m_KeysDown)) {
        m_Sink.sendKeyboard(short(code), KEY_ACTION_UP, 0);
    }
    m_KeysDown.clear();
}

// Sends `count` key events from three parallel arrays. The codes go out as given, so callers
// include any marker themselves.
void SessionInputHandler::sendKeySequence(const int* codes, const char* modifiers,
                                          const char* actions, int count)
{
    for (int i = 0; i < count; i++) {
        m_Sink.sendKeyboard(short(codes[i]), actions[i], modifiers[i]);
    }
}

// `action` is the index that Shortcuts::match returned; any unknown value does nothing.
void SessionInputHandler::runShortcut(int action)
{
    switch (action) {
    case Shortcuts::SC_QUIT: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit key combo");
        // The key sequence goes out before SDL_QUIT is posted, while the connection still carries
        // input. Clearing the flag also clears its stored copy.
        if (remoteCursorHiddenByClient()) {
            qInfo() << "[Keyboard] Restoring remote cursor before quit: sending Ctrl+Alt+Shift+G";
            // Eight events: four key presses, then the same four keys released in reverse order,
            // so none is left held.
            static const int kCodes[] = {0x80A2, 0x80A4, 0x80A0, 0x8047,
                                         0x8047, 0x80A0, 0x80A4, 0x80A2};
            static const char kModifiers[] = {0x02, 0x06, 0x07, 0x07, 0x07, 0x06, 0x02, 0x00};
            static const char kActions[] = {KEY_ACTION_DOWN, KEY_ACTION_DOWN, KEY_ACTION_DOWN,
                                            KEY_ACTION_DOWN, KEY_ACTION_UP,   KEY_ACTION_UP,
                                            KEY_ACTION_UP,   KEY_ACTION_UP};
            sendKeySequence(kCodes, kModifiers, kActions, 8);
            setRemoteCursorHiddenByClient(false);
        }
        // Quitting is left to the event loop, which handles this event later.
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        break;
    }
    case Shortcuts::SC_TOGGLE_MOUSE_CAPTURE: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse capture toggle combo");
        // The toast text is chosen from the state before the switch.
        const bool wasActive = isCaptureActive();
        setCaptureActive(!wasActive);
        showToast(wasActive ? "切换光标至本地电脑" : "恢复光标至云电脑",
                  Session::kDefaultToastDurationMs);
        raiseAllKeys();
        break;
    }
    case Shortcuts::SC_TOGGLE_FULLSCREEN: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected full-screen toggle combo");
        // Read before switchFullscreenState so the toast can describe the change.
        const bool wasFullScreen = windowIsFullScreen();
        if (m_Session != nullptr) {
            m_Session->switchFullscreenState();
        }
        // After the window has changed, so that the toast lands on the new renderer.
        m_PendingFullScreenToast =
            QString::fromUtf8(wasFullScreen ? "退出全屏,在次按恢复全屏" : "进入全屏模式");
        // The text waits in m_PendingFullScreenToast until kFullScreenToast expires; restarting
        // the timer on a quick second press forgets the first expiry.
        m_Timers->start(IInputTimers::kFullScreenToast, kFullScreenToastDelayMs);
        raiseAllKeys();
        break;
    }
    case Shortcuts::SC_TOGGLE_STATS: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle combo");
        Overlay::OverlayController& overlays = Overlay::overlayController();
        // The stats overlay is a process-wide setting, not per session.
        const bool wasShown = overlays.isOverlayEnabled(Overlay::OverlayStats);
        overlays.setOverlayState(Overlay::OverlayStats, !wasShown);
        showToast(wasShown ? "统计信息已隐藏" : "统计信息已显示", Session::kDefaultToastDurationMs);
        break;
    }
    case Shortcuts::SC_TOGGLE_MOUSE_MODE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse mode toggle combo");
        toggleMouseMode();
        break;
    case Shortcuts::SC_TOGGLE_CURSOR_HIDE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected show mouse combo");
        // The local cursor applies only in absolute mode; in relative mode the shortcut is only
        // logged.
        if (!m_AbsoluteMouseMode) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Cursor can only be shown in remote desktop mouse mode");
            break;
        }
        // The toast is picked from the state before the switch, then the state is flipped.
        showToast(m_LocalCursorShown ? "本地光标模式已关闭" : "本地光标模式已开启",
                  Session::kDefaultToastDurationMs);
        showLocalCursor(!m_LocalCursorShown);
        break;
    case Shortcuts::SC_TOGGLE_MINIMIZE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected minimize combo");
        if (m_Window != nullptr) {
            SDL_MinimizeWindow(m_Window);
        }
        break;
    case Shortcuts::SC_PASTE_TEXT:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected type clipboard text combo");
        raiseAllKeys();
        typeClipboardText();
        break;
    case Shortcuts::SC_SWALLOW:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Ctrl+Shift+L blocked");
        break;
    case Shortcuts::SC_TOGGLE_STRETCH: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stretch fullscreen toggle combo");
        // Flipped in memory first, so the session and updatePointerRegionLock read the new value.
        const bool wasStretched = m_Prefs->ignoreAspectRatio;
        m_Prefs->ignoreAspectRatio = !wasStretched;
        // Only this one setting: the stream's command-line options must not be saved with it.
        m_Prefs->storeIgnoreAspectRatio();
        if (m_Session != nullptr) {
            m_Session->stretchPreferenceChanged();
        }
        // The video area depends on stretching, so the pointer's confinement is worked out again.
        updatePointerRegionLock();
        showToast(wasStretched ? "拉伸全屏已关闭" : "拉伸全屏已开启",
                  Session::kDefaultToastDurationMs);
        break;
    }
    case Shortcuts::SC_TOGGLE_MICROPHONE:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected microphone toggle combo");
        // With the preference off, only a toast appears; with no session, nothing happens at all.
        if (!m_Prefs->enableMicrophone) {
            showToast("请先在设置中启用麦克风传输功能", Session::kDefaultToastDurationMs);
        } else if (m_Session != nullptr) {
            if (microphoneTransmissionOn()) {
                m_Session->stopMicrophone();
                setMicrophoneTransmission(false);
                showToast("麦克风传输已关闭", Session::kDefaultToastDurationMs);
            } else {
                m_Session->startMicrophone();
                setMicrophoneTransmission(true);
                showToast("麦克风传输已开启", Session::kDefaultToastDurationMs);
            }
        }
        break;
    default:
        break;
    }
}

// Switches between absolute and relative mouse. Capture is dropped and taken again so it is
// rebuilt under the new mode. The host is told to show its cursor in relative mode and hide it in
// absolute mode.
void SessionInputHandler::toggleMouseMode()
{
    setCaptureActive(false);
    m_AbsoluteMouseMode = !m_AbsoluteMouseMode;
    setCaptureActive(true);
    const char* mode = m_AbsoluteMouseMode ? "hide" : "show";
    qInfo().noquote() << QStringLiteral(
                             "[Keyboard] Sending cursor control message to %1 remote cursor")
                             .arg(QLatin1String(mode));
    // A nonzero result is only logged; the local mode, the cursor and the stored flag switch
    // anyway.
    const int result = m_Sink.sendCursorControl(!m_AbsoluteMouseMode);
    if (result == 0) {
        qInfo().noquote() << QStringLiteral(
                                 "[Keyboard] Successfully sent cursor control message (%1)")
                                 .arg(QLatin1String(mode));
    } else {
        qWarning().noquote() << QStringLiteral(
                                    "[Keyboard] Failed to send cursor control message (%1)")
                                    .arg(QLatin1String(mode));
    }
    if (m_AbsoluteMouseMode) {
        if (!m_LocalCursorShown) {
            showLocalCursor(true);
        }
        showToast("灵敏鼠标已开启", kMouseModeToastMs);
        setRemoteCursorHiddenByClient(true);
    } else {
        if (m_LocalCursorShown) {
            showLocalCursor(false);
        }
        showToast("灵敏鼠标已关闭", kMouseModeToastMs);
        setRemoteCursorHiddenByClient(false);
    }
}

void SessionInputHandler::typeClipboardText()
{
    // Copies the clipboard into a QByteArray and releases SDL's string at once, so the early
    // return below cannot leak it.
    char* clipboard = SDL_HasClipboardText() ? SDL_GetClipboardText() : nullptr;
    QByteArray text = clipboard != nullptr ? QByteArray(clipboard) : QByteArray();
    SDL_free(clipboard);
    if (text.isEmpty()) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No text in clipboard to paste!");
        showToast("剪贴板中没有文本可粘贴", kClipboardToastMs);
        return;
    }
    // Windows line endings become single newlines before cutting, so the byte limit applies to the
    // text that is sent.
    text.replace("\r\n", "\n");
    const int length = utf8Prefix(text, kMaxClipboardTextBytes);
    // For example, 20000 bytes are cut to at most 16384, ending on a whole character, and the
    // longer-text toast is shown.
    if (length < text.size()) {
        // The sizes only: clipboard contents never reach the log.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Clipboard text of %d bytes cut to the first %d bytes", int(text.size()),
                    length);
    }
    // One call sends the whole prefix; the host types it.
    m_Sink.sendUtf8Text(text.constData(), unsigned(length));
    showToast(length < text.size() ? "剪贴板文本过长，已粘贴前一部分到云电脑"
                                   : "剪贴板文本已粘贴到云电脑",
              kClipboardToastMs);
}
