#include "streaming/input/input.h"

SessionInputHandler::SessionInputHandler(StreamingPreferences* prefs, int streamWidth,
                                         int streamHeight)
    : m_Prefs(prefs), m_StreamWidth(streamWidth), m_StreamHeight(streamHeight)
{}

SessionInputHandler::~SessionInputHandler()
{
    setCaptureActive(false);
}

void SessionInputHandler::setWindow(SDL_Window* window)
{
    m_Window = window;
}

void SessionInputHandler::handleKeyEvent(const SDL_KeyboardEvent&) {}
void SessionInputHandler::handleMouseMotionEvent(const SDL_MouseMotionEvent&) {}
void SessionInputHandler::handleMouseButtonEvent(const SDL_MouseButtonEvent&) {}
void SessionInputHandler::handleMouseWheelEvent(const SDL_MouseWheelEvent&) {}
void SessionInputHandler::handleTouchFingerEvent(const SDL_TouchFingerEvent&) {}
void SessionInputHandler::handleGamepadEvent(const SDL_Event&) {}
void SessionInputHandler::notifyMouseLeave() {}
void SessionInputHandler::notifyFocusLost() {}
void SessionInputHandler::raiseAllKeys() {}

int SessionInputHandler::getAttachedGamepadMask() const
{
    return 0;
}

void SessionInputHandler::setCaptureActive(bool active)
{
    m_CaptureActive = active;
}

void SessionInputHandler::updateKeyboardGrabState() {}
void SessionInputHandler::updatePointerRegionLock() {}
