/*
 * Adapts the IInputSink interface to the engine's Strm send functions. Each method passes its
 * arguments through unchanged and returns the engine's result code. The class lives in an
 * anonymous namespace, so engineInputSink's function-local static is the only instance other code
 * can reach.
 */
#include "streaming/input/inputsink.h"

#include "Strm.h"

namespace {

class EngineInputSink : public IInputSink
{
public:
    int sendKeyboard(short keyCode, char keyAction, char modifiers) override
    {
        return StrmSendKeyboardEvent(keyCode, keyAction, modifiers);
    }
    int sendMouseMove(short deltaX, short deltaY) override
    {
        return StrmSendMouseMoveEvent(deltaX, deltaY);
    }
    int sendMousePosition(short x, short y, short referenceWidth, short referenceHeight) override
    {
        return StrmSendMousePositionEvent(x, y, referenceWidth, referenceHeight);
    }
    int sendMouseButton(char action, int button) override
    {
        return StrmSendMouseButtonEvent(action, button);
    }
    int sendHighResScroll(short amount) override { return StrmSendHighResScrollEvent(amount); }
    int sendHighResHScroll(short amount) override { return StrmSendHighResHScrollEvent(amount); }
    int sendUtf8Text(const char* text, unsigned int length) override
    {
        return StrmSendUtf8TextEvent(text, length);
    }
    int sendTouch(uint8_t eventType, uint32_t pointerId, float x, float y, float pressureOrDistance,
                  float contactAreaMajor, float contactAreaMinor, uint16_t rotation) override
    {
        return StrmSendTouchEvent(eventType, pointerId, x, y, pressureOrDistance, contactAreaMajor,
                                  contactAreaMinor, rotation);
    }
    int sendPen(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                float pressureOrDistance, float contactAreaMajor, float contactAreaMinor,
                uint16_t rotation, uint8_t tilt) override
    {
        return StrmSendPenEvent(eventType, toolType, penButtons, x, y, pressureOrDistance,
                                contactAreaMajor, contactAreaMinor, rotation, tilt);
    }
    int sendCursorControl(bool show) override { return StrmSendCursorControlMessage(show); }
    int hostFeatureFlags() override { return StrmGetHostFeatureFlags(); }
};

} // namespace

IInputSink& engineInputSink()
{
    // Built on the first call, with initialisation that C++ makes thread-safe, and kept until
    // program exit. SessionInputHandler falls back to it when it is given no sink.
    static EngineInputSink sink;
    return sink;
}
