// The input handler's set-up, capture, keyboard grab, pointer confinement and focus handling.
#include "streaming/input/input.h"

#include "settings/streamingpreferences.h"
#include "streaming/input/inputsink.h"
#include "streaming/session.h"
#include "streaming/streamutils.h"

#include "Strm.h"

#include <QSettings>
#include <QtDebug>

namespace {

// File-scope flags shared by every handler instance. The cursor flag is also written to QSettings
// by setRemoteCursorHiddenByClient, while the microphone flag lives only in memory and starts on.
bool s_RemoteCursorHiddenByClient = false;
bool s_MicrophoneTransmission = true;

constexpr char kRemoteCursorHiddenKey[] = "RemoteCursorHiddenByClient";

} // namespace

bool SessionInputHandler::remoteCursorHiddenByClient()
{
    return s_RemoteCursorHiddenByClient;
}

bool SessionInputHandler::microphoneTransmissionOn()
{
    return s_MicrophoneTransmission;
}

void SessionInputHandler::setRemoteCursorHiddenByClient(bool hidden)
{
    s_RemoteCursorHiddenByClient = hidden;
    QSettings().setValue(QLatin1String(kRemoteCursorHiddenKey), hidden);
}

void SessionInputHandler::setMicrophoneTransmission(bool on)
{
    s_MicrophoneTransmission = on;
}

bool SessionInputHandler::storedRemoteCursorHidden()
{
    return QSettings().value(QLatin1String(kRemoteCursorHiddenKey), false).toBool();
}

// Writes the stored setting only. The in-memory flag read by remoteCursorHiddenByClient is left as
// it is.
void SessionInputHandler::storeRemoteCursorHidden(bool hidden)
{
    QSettings().setValue(QLatin1String(kRemoteCursorHiddenKey), hidden);
}

// Without a sink, the handler sends through the shared engineInputSink. The local cursor starts
// shown exactly when absolute mouse mode is on.
SessionInputHandler::SessionInputHandler(StreamingPreferences* prefs, int streamWidth,
                                         int streamHeight, Session* session, IInputSink* sink,
                                         IInputTimers* timers)
    : m_Prefs(prefs), m_Session(session), m_Sink(sink != nullptr ? *sink : engineInputSink()),
      m_StreamWidth(streamWidth), m_StreamHeight(streamHeight),
      m_AbsoluteMouseMode(prefs->absoluteMouseMode), m_LocalCursorShown(prefs->absoluteMouseMode)
{
    // Without caller-supplied timers, the handler owns SDL-based ones that post
    // Session::UEV_INPUT_TIMER events. handleTimerEvent ignores events when timers were injected.
    if (timers == nullptr) {
        m_OwnTimers.reset(new SdlInputTimers(Session::UEV_INPUT_TIMER));
        timers = m_OwnTimers.get();
    }
    m_Timers = timers;

    // Alt+Tab goes to the host while the keyboard is grabbed; the click that focuses the window
    // also reaches it.
    SDL_SetHint(SDL_HINT_ALLOW_ALT_TAB_WHILE_GRABBED, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
}

SessionInputHandler::~SessionInputHandler()
{
    // The owned timers are released first. Then the last custom cursor and every cached system
    // cursor are freed.
    m_OwnTimers.reset();
    if (m_CustomCursor != nullptr) {
        SDL_FreeCursor(m_CustomCursor);
    }
    for (SDL_Cursor* cursor : m_SystemCursors) {
        if (cursor != nullptr) {
            SDL_FreeCursor(cursor);
        }
    }
}

void SessionInputHandler::setWindow(SDL_Window* window)
{
    m_Window = window;

    // The host hears from the handler only now: the handler is made before the connection to
    // the host exists, and anything sent then would be lost. A cursor the last stream left hidden
    // is shown again first (the host's own Ctrl+Alt+Shift+N), then hidden afresh for absolute
    // mode, so that the stored flag ends up saying what the host does.
    if (storedRemoteCursorHidden()) {
        qInfo() << "Restoring remote cursor on stream start";
        static const int kCodes[] = {0x80A2, 0x80A4, 0x80A0, 0x804E,
                                     0x804E, 0x80A0, 0x80A4, 0x80A2};
        static const char kModifiers[] = {0x02, 0x06, 0x07, 0x07, 0x07, 0x06, 0x02, 0x00};
        static const char kActions[] = {KEY_ACTION_DOWN, KEY_ACTION_DOWN, KEY_ACTION_DOWN,
                                        KEY_ACTION_DOWN, KEY_ACTION_UP,   KEY_ACTION_UP,
                                        KEY_ACTION_UP,   KEY_ACTION_UP};
        sendKeySequence(kCodes, kModifiers, kActions, 8);
        // Cleared once the key sequence is sent, so the next stream does not replay it unless the
        // cursor has been hidden again.
        storeRemoteCursorHidden(false);
    }
    if (m_AbsoluteMouseMode) {
        showLocalCursor(true);
        tellHostToHideCursor();
    }
}

int SessionInputHandler::windowWidth() const
{
    int width = 0;
    if (m_Window != nullptr) {
        SDL_GetWindowSize(m_Window, &width, nullptr);
    }
    return width;
}

int SessionInputHandler::windowHeight() const
{
    int height = 0;
    if (m_Window != nullptr) {
        SDL_GetWindowSize(m_Window, nullptr, &height);
    }
    return height;
}

bool SessionInputHandler::windowIsFullScreen() const
{
    return m_Window != nullptr && (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN) != 0;
}

SDL_Rect SessionInputHandler::videoArea() const
{
    SDL_Rect area = {0, 0, windowWidth(), windowHeight()};
    // The whole window is used unless aspect ratio is kept and the stream's size is known. In that
    // case StreamUtils::fitRectToAspect adjusts it against the stream's rectangle. With no window
    // attached, the area is empty.
    if (!m_Prefs->ignoreAspectRatio && m_StreamWidth > 0 && m_StreamHeight > 0) {
        const SDL_Rect stream = {0, 0, m_StreamWidth, m_StreamHeight};
        StreamUtils::fitRectToAspect(&stream, &area);
    }
    return area;
}

void SessionInputHandler::showToast(const char* utf8Text, int durationMs)
{
    // A toast target set on the handler takes precedence over the session. With neither, the text
    // is dropped.
    if (m_ToastTarget) {
        m_ToastTarget(QString::fromUtf8(utf8Text), durationMs);
    } else if (m_Session != nullptr) {
        m_Session->showOverlayToast(QString::fromUtf8(utf8Text), durationMs);
    }
}

bool SessionInputHandler::isCaptureActive() const
{
    // Capture counts as active in SDL relative mode or while m_AbsoluteCaptureActive is set. The
    // flag also covers the case where relative mode could not be turned on.
    return SDL_GetRelativeMouseMode() || m_AbsoluteCaptureActive;
}

void SessionInputHandler::setCaptureActive(bool active)
{
    if (m_Window == nullptr) {
        qInfo() << "[MouseMode] setCaptureActive: m_Window is null, skipping";
        return;
    }
    if (active) {
        // SDL_SetRelativeMouseMode returns non-zero on failure, so this branch runs in absolute
        // mode or when relative mode is unavailable. In the latter case capture falls back to the
        // flag, with the local cursor shown or hidden per m_LocalCursorShown.
        if (m_AbsoluteMouseMode || SDL_SetRelativeMouseMode(SDL_TRUE) != 0) {
            if (m_AbsoluteMouseMode) {
                showLocalCursor(true);
                tellHostToHideCursor();
            } else {
                SDL_ShowCursor(m_LocalCursorShown ? SDL_ENABLE : SDL_DISABLE);
            }
            m_AbsoluteCaptureActive = true;
        }
        if (m_AbsoluteMouseMode) {
            // The host's cursor jumps to where the local pointer already is.
            int globalX, globalY, windowX, windowY;
            SDL_GetGlobalMouseState(&globalX, &globalY);
            SDL_GetWindowPosition(m_Window, &windowX, &windowY);
            // Coordinates are window-relative, and nothing is sent when the pointer lies outside
            // the video area.
            if (pointInVideoArea(globalX - windowX, globalY - windowY)) {
                SDL_MouseMotionEvent motion = {};
                motion.type = SDL_MOUSEMOTION;
                motion.timestamp = SDL_GetTicks();
                motion.windowID = SDL_GetWindowID(m_Window);
                motion.x = globalX - windowX;
                motion.y = globalY - windowY;
                handleMouseMotionEvent(motion);
            }
        }
    } else if (m_AbsoluteCaptureActive) {
        if (m_AbsoluteMouseMode) {
            showLocalCursor(true);
            tellHostToHideCursor();
        } else {
            showLocalCursor(false);
        }
        m_AbsoluteCaptureActive = false;
    } else {
        // Otherwise relative mode is what held capture, so it is turned off.
        SDL_SetRelativeMouseMode(SDL_FALSE);
        if (!m_AbsoluteMouseMode) {
            showLocalCursor(false);
        }
    }
    // Confinement and keyboard grab are both derived from the capture state, so they are
    // recomputed after every change to it.
    updatePointerRegionLock();
    updateKeyboardGrabState();
}

int SessionInputHandler::captureSysKeysMode() const
{
    // Without a desktop environment, system keys are always captured, whatever the preference.
    if (!StreamUtils::hasDesktopEnvironment()) {
        return StreamingPreferences::CSK_ALWAYS;
    }
    return int(m_Prefs->captureSysKeysMode);
}

void SessionInputHandler::updateKeyboardGrabState()
{
    const int mode = captureSysKeysMode();
    // CSK_OFF leaves any existing keyboard grab as it is rather than releasing it.
    if (m_Window == nullptr || mode == StreamingPreferences::CSK_OFF) {
        return;
    }
    bool wanted = isCaptureActive();
    if (mode == StreamingPreferences::CSK_FULLSCREEN && !windowIsFullScreen()) {
        wanted = false;
    }
    // The Alt+F4 hint follows the grab, so while grabbed on Windows the combination is not taken
    // as a request to close the window.
    SDL_SetHint(SDL_HINT_WINDOWS_NO_CLOSE_ON_ALT_F4, wanted ? "1" : "0");
    SDL_SetWindowKeyboardGrab(m_Window, wanted ? SDL_TRUE : SDL_FALSE);
}

bool SessionInputHandler::isSystemKeyCaptureActive() const
{
    const int mode = captureSysKeysMode();
    if (m_Window == nullptr || mode == StreamingPreferences::CSK_OFF) {
        return false;
    }
    if (!(SDL_GetWindowFlags(m_Window) & SDL_WINDOW_INPUT_FOCUS) ||
        !SDL_GetWindowKeyboardGrab(m_Window)) {
        return false;
    }
    return mode != StreamingPreferences::CSK_FULLSCREEN || windowIsFullScreen();
}

void SessionInputHandler::updatePointerRegionLock()
{
    if (m_Window == nullptr || SDL_GetRelativeMouseMode()) {
        return;
    }
    // SDL_WINDOW_FULLSCREEN_DESKTOP holds the SDL_WINDOW_FULLSCREEN bit plus one of its own, so
    // the masked flags equal SDL_WINDOW_FULLSCREEN only in exclusive fullscreen. Only there is the
    // pointer confined to the video area.
    const bool exclusive =
        (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN;
    if (isCaptureActive() && exclusive) {
        const SDL_Rect area = videoArea();
        SDL_SetWindowMouseRect(m_Window, &area);
    } else {
        SDL_SetWindowMouseRect(m_Window, nullptr);
    }
}

void SessionInputHandler::notifyMouseLeave()
{
    // A drag that leaves the window goes on until the button comes up.
    if (isCaptureActive() && (SDL_GetMouseState(nullptr, nullptr) & 0x1F) != 0) {
        // Any of SDL's five button bits being down (0x1F covers left through X2) makes SDL keep
        // mouse events coming.
        SDL_CaptureMouse(SDL_TRUE);
    }
}

void SessionInputHandler::notifyFocusLost()
{
    // Windowed relative-mode capture is released on focus loss, while fullscreen or absolute mode
    // keeps it. Keys are raised in every case so that none stays held on the host.
    if (!windowIsFullScreen() && !m_AbsoluteMouseMode) {
        setCaptureActive(false);
    }
    raiseAllKeys();
}

void SessionInputHandler::handleTimerEvent(const SDL_UserEvent& event)
{
    if (m_OwnTimers == nullptr) {
        return;
    }
    // Only handler-owned timers turn SDL user events into ids, and negative results are ignored.
    const int id = m_OwnTimers->take(event);
    if (id >= 0) {
        handleTimer(IInputTimers::TimerId(id));
    }
}

void SessionInputHandler::handleTimer(IInputTimers::TimerId id)
{
    switch (id) {
    case IInputTimers::kAbsoluteTouchLongPress:
        // A long press is a right-button hold.
        m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
        m_Sink.sendMouseButton(BUTTON_ACTION_PRESS, BUTTON_RIGHT);
        break;
    case IInputTimers::kTrackpadLongPress:
        // The finger count of the last touch event picks the dragged button. Two fingers hold the
        // right button and one holds the left. Any other count presses nothing and leaves
        // m_DragButton at 0.
        m_DragButton = m_FingersAtLastEvent == 2   ? BUTTON_RIGHT
                       : m_FingersAtLastEvent == 1 ? BUTTON_LEFT
                                                   : 0;
        if (m_DragButton != 0) {
            m_Sink.sendMouseButton(BUTTON_ACTION_PRESS, m_DragButton);
        }
        break;
    case IInputTimers::kTrackpadLeftRelease:
        m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
        break;
    case IInputTimers::kTrackpadRightRelease:
        m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, BUTTON_RIGHT);
        break;
    case IInputTimers::kFullScreenToast:
        // The pending text is shown once and then cleared, so a repeated timer shows nothing.
        if (!m_PendingFullScreenToast.isEmpty()) {
            showToast(m_PendingFullScreenToast.toUtf8().constData(),
                      Session::kDefaultToastDurationMs);
            m_PendingFullScreenToast.clear();
        }
        break;
    default:
        break;
    }
}

// Gamepads come with their own handler; until then none is attached.
void SessionInputHandler::handleGamepadEvent(const SDL_Event&) {}

int SessionInputHandler::getAttachedGamepadMask() const
{
    return 0;
}
