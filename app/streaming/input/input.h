// The session's input handler: turns SDL keyboard, mouse and touch events from the stream window
// into the host's input, runs the Ctrl+Shift shortcuts, draws the host's cursor shapes, and owns
// the pointer capture, the mouse mode and the keyboard grab.
//
// Main thread only: created, fed and destroyed by the session's event loop. The window, the
// session, the preferences and the sink are not owned. Timer expiries come back through the loop
// (handleTimerEvent); nothing here runs on another thread.
//
// Sources: input.cpp (set-up, capture, grab, confinement, focus), keyboard.cpp (keys and
// shortcuts), mouse.cpp (motion, buttons, wheel, mouse mode), cursor.cpp (cursor shapes),
// touch.cpp (native touch and its two emulations).
#pragma once

#include "streaming/input/cursorimage.h"
#include "streaming/input/inputtimers.h"

#include <QSet>
#include <QString>

#include <SDL.h>

#include <functional>
#include <memory>

class IInputSink;
class Session;
class StreamingPreferences;

// What SDL knows about the touch device of a finger event, gathered when the event is handled.
struct TouchFacts
{
    bool direct = false;     // a touch screen; touchpads and others are not handled
    bool pen = false;        // the device SDL names "pen"
    int fingersOnDevice = 0; // fingers on the device now
    int fingerIndex = -1;    // this finger's place among them, -1 when it is not among them
};

class SessionInputHandler
{
public:
    // `session` (may be null) receives toasts, full-screen switches and the microphone;
    // `sink` null: the engine; `timers` null: SDL's, expiring as UEV_INPUT_TIMER events.
    SessionInputHandler(StreamingPreferences* prefs, int streamWidth, int streamHeight,
                        Session* session = nullptr, IInputSink* sink = nullptr,
                        IInputTimers* timers = nullptr);
    ~SessionInputHandler();
    SessionInputHandler(const SessionInputHandler&) = delete;
    SessionInputHandler& operator=(const SessionInputHandler&) = delete;

    // The stream window, given once the connection to the host is up; the handler then tells the
    // host how to draw its cursor.
    void setWindow(SDL_Window* window);

    // Where the shortcuts' short texts go (UTF-8 text, milliseconds shown); the session's status
    // overlay unless set.
    using ToastTarget = std::function<void(const QString& text, int durationMs)>;
    void setToastTarget(ToastTarget target) { m_ToastTarget = std::move(target); }

    void handleKeyEvent(const SDL_KeyboardEvent& event);
    void handleMouseMotionEvent(const SDL_MouseMotionEvent& event);
    void handleMouseButtonEvent(const SDL_MouseButtonEvent& event);
    void handleMouseWheelEvent(const SDL_MouseWheelEvent& event);
    void handleTouchFingerEvent(const SDL_TouchFingerEvent& event);
    // The touch path once the device is known (tests call it with made-up devices).
    void handleTouch(const SDL_TouchFingerEvent& event, const TouchFacts& facts);
    // Joystick, game-controller, touchpad and sensor events.
    void handleGamepadEvent(const SDL_Event& event);
    // A UEV_INPUT_TIMER event of this handler's SDL timers.
    void handleTimerEvent(const SDL_UserEvent& event);
    // A timer of this handler expired (on the main thread).
    void handleTimer(IInputTimers::TimerId id);

    // Draws the host's cursor shape (main thread; the record stays the caller's).
    void setCursorShape(const CursorShapeRecord& shape);
    // The host's advice to switch modes, once the session has decided to listen to it.
    void handleMouseModeSuggestion(bool suggestRelative, bool cursorVisible);

    void notifyMouseLeave();
    void notifyFocusLost();

    // Releases on the host every key this handler still holds down.
    void raiseAllKeys();

    // Bit n set: gamepad n is attached (sent with the launch).
    int getAttachedGamepadMask() const;

    void setCaptureActive(bool active);
    bool isCaptureActive() const;
    void setAbsoluteMouseMode(bool enabled);
    bool isAbsoluteMouseMode() const { return m_AbsoluteMouseMode; }
    bool isLocalCursorShown() const { return m_LocalCursorShown; }
    void updateKeyboardGrabState();
    void updatePointerRegionLock();
    // Alt+Tab, the Windows key and the like reach the host.
    bool isSystemKeyCaptureActive() const;

    // The video's place in the window (the whole window when stretching), in window points.
    SDL_Rect videoArea() const;

    // Process-wide, surviving sessions: the client told the host to hide its own cursor through
    // the mouse-mode shortcut, and the microphone's sound is being sent.
    static bool remoteCursorHiddenByClient();
    static bool microphoneTransmissionOn();

private:
    // The process-wide flags and the stored "RemoteCursorHiddenByClient" (input.cpp).
    static void setRemoteCursorHiddenByClient(bool hidden); // the flag and the setting
    static void setMicrophoneTransmission(bool on);
    static bool storedRemoteCursorHidden();
    static void storeRemoteCursorHidden(bool hidden);

    // keyboard.cpp
    void runShortcut(int action);
    void sendKeySequence(const int* codes, const char* modifiers, const char* actions, int count);
    void typeClipboardText();
    void toggleMouseMode();
    // mouse.cpp
    void sendRelativeMotion(int deltaX, int deltaY);
    void handleAbsoluteMotion(int x, int y);
    bool pointInVideoArea(int x, int y) const;
    void tellHostToHideCursor();
    void showLocalCursor(bool shown);
    bool mouseButtonHeld() const;
    // touch.cpp
    void handleNativeTouch(const SDL_TouchFingerEvent& event, const TouchFacts& facts);
    void emulateAbsoluteTouch(const SDL_TouchFingerEvent& event, const TouchFacts& facts);
    void emulateTrackpad(const SDL_TouchFingerEvent& event, const TouchFacts& facts);
    void touchPointInVideoArea(float fingerX, float fingerY, int* x, int* y) const;

    void showToast(const char* utf8Text, int durationMs);
    int windowWidth() const;
    int windowHeight() const;
    bool windowIsFullScreen() const;
    int captureSysKeysMode() const;

    StreamingPreferences* m_Prefs; // not owned
    Session* m_Session;            // not owned; may be null
    IInputSink& m_Sink;            // not owned
    std::unique_ptr<SdlInputTimers> m_OwnTimers;
    IInputTimers* m_Timers; // m_OwnTimers or the caller's
    const int m_StreamWidth;
    const int m_StreamHeight;
    SDL_Window* m_Window = nullptr; // not owned
    ToastTarget m_ToastTarget;

    // Keyboard: host key codes held down on the host (without the 0x8000 marker).
    QSet<int> m_KeysDown;
    QString m_PendingFullScreenToast;

    // Mouse.
    bool m_AbsoluteMouseMode;
    bool m_LocalCursorShown; // starts shown in absolute mode only
    bool m_AbsoluteCaptureActive = false;
    bool m_PointerInVideoArea = false;
    bool m_ButtonHeldWhileLeaving = false;
    bool m_BlockedMotionLogged = false;
    Uint32 m_HostButtonsDown = 0; // bit n: host button n pressed and not yet released
    double m_RemainderX = 0;      // fractions of a pixel left over by the sensitivity
    double m_RemainderY = 0;
    SDL_Cursor* m_CustomCursor = nullptr;
    SDL_Cursor* m_SystemCursors[CursorImages::kNumSystemCursors] = {};

    // Touch.
    struct TouchSlot
    {
        bool used = false;
        bool downTimeValid = false; // cleared by motion or a two-finger tap: no tap on release
        SDL_TouchFingerEvent down = {};
    };
    bool m_HaveLastTouchDown = false;
    bool m_HaveLastTouchUp = false;
    SDL_TouchFingerEvent m_LastTouchDown = {};
    SDL_TouchFingerEvent m_LastTouchUp = {};
    TouchSlot m_TouchSlots[2];
    int m_FingersAtLastEvent = 0;
    int m_DragButton = 0; // 0 none, else the host button held by a trackpad long press
    bool m_TouchFeedbackOff = false;
};
