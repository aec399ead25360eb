// Where the input handler's events go: the engine's input calls in a stream, a recorder in tests.
//
// The handler calls these on the main thread only. Each returns the engine's code (0 sent or
// queued; negative when the stream does not run, the host does not take the kind, or the
// argument is invalid; positive when the engine's queue refused the packet).
#pragma once

#include <cstdint>

class IInputSink
{
public:
    virtual ~IInputSink() = default;

    virtual int sendKeyboard(short keyCode, char keyAction, char modifiers) = 0;
    virtual int sendMouseMove(short deltaX, short deltaY) = 0;
    virtual int sendMousePosition(short x, short y, short referenceWidth,
                                  short referenceHeight) = 0;
    virtual int sendMouseButton(char action, int button) = 0;
    virtual int sendHighResScroll(short amount) = 0;
    virtual int sendHighResHScroll(short amount) = 0;
    virtual int sendUtf8Text(const char* text, unsigned int length) = 0;
    virtual int sendTouch(uint8_t eventType, uint32_t pointerId, float x, float y,
                          float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                          uint16_t rotation) = 0;
    virtual int sendPen(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                        float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                        uint16_t rotation, uint8_t tilt) = 0;
    // Shows (true) or hides (false) the host's own cursor in the video.
    virtual int sendCursorControl(bool show) = 0;
    // The host feature bits of the stream description (HOST_FEATURE_*).
    virtual int hostFeatureFlags() = 0;
};

// The engine of the running connection. One process-wide instance, stateless.
IInputSink& engineInputSink();
