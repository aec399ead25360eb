// The session's input handler: turns SDL keyboard, mouse, touch and gamepad events from the
// stream window into the engine's input calls, and owns the pointer capture and keyboard grab.
//
// Main thread only: created, fed and destroyed by the session's event loop. The window is not
// owned. This is the session's seam; the translation of each kind of event comes with the
// keyboard, mouse and gamepad handlers.
#pragma once

#include <SDL.h>

class StreamingPreferences;

class SessionInputHandler
{
public:
    SessionInputHandler(StreamingPreferences* prefs, int streamWidth, int streamHeight);
    ~SessionInputHandler();

    void setWindow(SDL_Window* window);

    void handleKeyEvent(const SDL_KeyboardEvent& event);
    void handleMouseMotionEvent(const SDL_MouseMotionEvent& event);
    void handleMouseButtonEvent(const SDL_MouseButtonEvent& event);
    void handleMouseWheelEvent(const SDL_MouseWheelEvent& event);
    void handleTouchFingerEvent(const SDL_TouchFingerEvent& event);
    // Joystick, game-controller, touchpad and sensor events.
    void handleGamepadEvent(const SDL_Event& event);

    void notifyMouseLeave();
    void notifyFocusLost();

    // Releases on the host every key this handler still holds down.
    void raiseAllKeys();

    // Bit n set: gamepad n is attached (sent with the launch).
    int getAttachedGamepadMask() const;

    void setCaptureActive(bool active);
    bool isCaptureActive() const { return m_CaptureActive; }
    void updateKeyboardGrabState();
    void updatePointerRegionLock();

private:
    StreamingPreferences* m_Prefs; // not owned
    int m_StreamWidth;
    int m_StreamHeight;
    SDL_Window* m_Window = nullptr; // not owned
    bool m_CaptureActive = false;
};
