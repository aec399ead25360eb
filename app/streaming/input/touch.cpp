// Touch screens: native touch and pen for hosts that take them, and two emulations with the
// mouse: one finger as an absolute pointer, or the screen as a laptop's trackpad.
#include "streaming/input/input.h"

#include "platform/touchfeedback.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputsink.h"

#include "Strm.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A finger held this long starts a long-press timer. kTapMs is the longest a finger may stay down
// and still tap, and the longest gap between a lift and the next touch for a double tap.
constexpr Uint32 kLongPressMs = 650;
constexpr Uint32 kTapMs = 250;
// How long after a tap's press its release timer fires.
constexpr Uint32 kTapReleaseMs = 100;
// In the window's normalised coordinates (0 to 1).
constexpr float kLongPressSlop = 0.01f;
// Distances are measured in normalised units on both axes, so on a wide window the same value
// spans more pixels across than down.
constexpr float kDoubleTapSlop = 0.025f;

constexpr uint8_t kTouchDown = 1;
constexpr uint8_t kTouchUp = 2;
constexpr uint8_t kTouchMove = 3;
constexpr uint8_t kToolPen = 1;
constexpr uint16_t kRotationUnknown = 0xFFFF;
constexpr uint8_t kTiltUnknown = 0xFF;

float distance(const SDL_TouchFingerEvent& a, const SDL_TouchFingerEvent& b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

uint8_t touchEventType(Uint32 type)
{
    return type == SDL_FINGERDOWN ? kTouchDown : type == SDL_FINGERUP ? kTouchUp : kTouchMove;
}

// The host's pointer ids are 32 bits; larger SDL ids are folded by a checksum.
uint32_t pointerId(SDL_FingerID id)
{
    // Ids from 0 to 0xFFFFFFFF pass unchanged. Negative and larger ids are checksummed from their
    // bytes in memory order; qChecksum returns 16 bits, so these ids fall in 0 to 65535.
    if (id >= 0 && uint64_t(id) <= 0xFFFFFFFFull) {
        return uint32_t(id);
    }
    char bytes[sizeof(id)];
    std::memcpy(bytes, &id, sizeof(id));
    return qChecksum(QByteArrayView(bytes, sizeof(bytes)), Qt::ChecksumIso3309);
}

short toShort(float value)
{
    return short(std::clamp(value, -32768.0f, 32767.0f));
}

} // namespace

void SessionInputHandler::handleTouchFingerEvent(const SDL_TouchFingerEvent& event)
{
    TouchFacts facts;
    // Only direct devices are acted on later. The pen test needs SDL 2.0.22, and it requires the
    // device's name to be exactly pen.
    facts.direct = SDL_GetTouchDeviceType(event.touchId) == SDL_TOUCH_DEVICE_DIRECT;
#if SDL_VERSION_ATLEAST(2, 0, 22)
    for (int i = 0; i < SDL_GetNumTouchDevices(); i++) {
        if (SDL_GetTouchDevice(i) == event.touchId) {
            const char* name = SDL_GetTouchName(i);
            facts.pen = name != nullptr && std::strcmp(name, "pen") == 0;
            break;
        }
    }
#endif
    facts.fingersOnDevice = SDL_GetNumTouchFingers(event.touchId);
    // The finger's position among those currently down on the device. A finger that SDL no longer
    // lists leaves fingerIndex untouched.
    for (int i = 0; i < facts.fingersOnDevice; i++) {
        const SDL_Finger* finger = SDL_GetTouchFinger(event.touchId, i);
        if (finger != nullptr && finger->id == event.fingerId) {
            facts.fingerIndex = i;
            break;
        }
    }
    handleTouch(event, facts);
}

void SessionInputHandler::handleTouch(const SDL_TouchFingerEvent& event, const TouchFacts& facts)
{
    // Devices that SDL does not report as direct are ignored. absoluteTouchMode picks native
    // touch; otherwise the trackpad is emulated.
    if (!facts.direct) {
        return;
    }
    if (m_Prefs->absoluteTouchMode) {
        handleNativeTouch(event, facts);
    } else {
        emulateTrackpad(event, facts);
    }
}

// Example: a 1280-wide window with the area at x 160 and 960 wide. fingerX 0.5 gives 640 - 160 =
// 480, and fingerX 0.1 gives 128, clamped to 160, so 0.
void SessionInputHandler::touchPointInVideoArea(float fingerX, float fingerY, int* x, int* y) const
{
    const SDL_Rect area = videoArea();
    *x = std::clamp(int(windowWidth() * fingerX), area.x, area.x + area.w) - area.x;
    *y = std::clamp(int(windowHeight() * fingerY), area.y, area.y + area.h) - area.y;
}

void SessionInputHandler::handleNativeTouch(const SDL_TouchFingerEvent& event,
                                            const TouchFacts& facts)
{
    // Hosts without the pen and touch feature get one-finger absolute mouse emulation instead.
    if (!(m_Sink.hostFeatureFlags() & HOST_FEATURE_PEN_TOUCH)) {
        emulateAbsoluteTouch(event, facts);
        return;
    }
    const SDL_Rect area = videoArea();
    // An empty area would divide by zero below.
    if (area.w <= 0 || area.h <= 0) {
        return;
    }
    // Normalised to the video area: with the area above, fingerX 0.5 gives (640 - 160) / 960 =
    // 0.5.
    const float x =
        (std::clamp(windowWidth() * event.x, float(area.x), float(area.x + area.w)) - area.x) /
        area.w;
    const float y =
        (std::clamp(windowHeight() * event.y, float(area.y), float(area.y + area.h)) - area.y) /
        area.h;
    const uint8_t type = touchEventType(event.type);
    if (facts.pen) {
        m_Sink.sendPen(type, kToolPen, 0, x, y, event.pressure, 0, 0, kRotationUnknown,
                       kTiltUnknown);
    } else {
        m_Sink.sendTouch(type, pointerId(event.fingerId), x, y, event.pressure, 0, 0,
                         kRotationUnknown);
    }
    // Done once, after the first event is sent to the host.
    if (!m_TouchFeedbackOff && m_Window != nullptr) {
        // The system's own touch ripples would draw over the host's.
        Platform::disableTouchFeedback(m_Window);
        m_TouchFeedbackOff = true;
    }
}

void SessionInputHandler::emulateAbsoluteTouch(const SDL_TouchFingerEvent& event,
                                               const TouchFacts& facts)
{
    // Only one finger drives the pointer. A down while other fingers are on the device is ignored,
    // and motion or a lift counts only for the finger last put down.
    if (event.type == SDL_FINGERDOWN) {
        if (facts.fingersOnDevice > 1) {
            return;
        }
    } else if (!m_HaveLastTouchDown || event.fingerId != m_LastTouchDown.fingerId) {
        return;
    }
    // Straying more than 0.01 from the last down point cancels the long press. A new down is
    // measured against the previous one.
    if (m_HaveLastTouchDown && distance(event, m_LastTouchDown) > kLongPressSlop) {
        m_Timers->cancel(IInputTimers::kAbsoluteTouchLongPress);
    }
    // The second tap of a double tap lands where the first one did.
    const bool doubleTap = event.type == SDL_FINGERDOWN && m_HaveLastTouchUp &&
                           event.timestamp - m_LastTouchUp.timestamp < kTapMs &&
                           distance(event, m_LastTouchUp) <= kDoubleTapSlop;
    if (!doubleTap) {
        const SDL_Rect area = videoArea();
        int x, y;
        touchPointInVideoArea(event.x, event.y, &x, &y);
        m_Sink.sendMousePosition(short(x), short(y), short(area.w), short(area.h));
    }
    if (event.type == SDL_FINGERDOWN) {
        m_LastTouchDown = event;
        m_HaveLastTouchDown = true;
        m_Timers->start(IInputTimers::kAbsoluteTouchLongPress, kLongPressMs);
        m_Sink.sendMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT);
    } else if (event.type == SDL_FINGERUP) {
        m_LastTouchUp = event;
        m_HaveLastTouchUp = true;
        // Both releases are sent on every lift, so no button stays down on the host whichever one
        // was pressed.
        m_Timers->cancel(IInputTimers::kAbsoluteTouchLongPress);
        m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT);
        m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, BUTTON_RIGHT);
    }
}

void SessionInputHandler::emulateTrackpad(const SDL_TouchFingerEvent& event,
                                          const TouchFacts& facts)
{
    // A down takes the finger's index on the device as its slot, and later events find the slot
    // that holds that finger id. Only indices 0 and 1 are tracked, so a third finger is ignored.
    int slot = -1;
    if (event.type == SDL_FINGERDOWN) {
        slot = facts.fingerIndex;
    } else {
        for (int i = 0; i < 2; i++) {
            if (m_TouchSlots[i].used && m_TouchSlots[i].down.fingerId == event.fingerId) {
                slot = i;
                break;
            }
        }
    }
    if (slot < 0 || slot >= 2) {
        return;
    }
    TouchSlot& current = m_TouchSlots[slot];

    // Only slot 0 moves the pointer. SDL's normalised deltas are scaled to the stream, so dx 0.01
    // on a 1920-wide stream sends 19.
    if (slot == 0) {
        const short deltaX = toShort(m_StreamWidth * event.dx);
        const short deltaY = toShort(m_StreamHeight * event.dy);
        if (deltaX != 0 || deltaY != 0) {
            m_Sink.sendMouseMove(deltaX, deltaY);
        }
    }

    if (event.type == SDL_FINGERDOWN) {
        m_Timers->start(IInputTimers::kTrackpadLongPress, kLongPressMs);
    } else if (event.type == SDL_FINGERMOTION) {
        // Moving past the slop cancels the long press and stops the slot from counting as a tap.
        if (distance(event, current.down) > kLongPressSlop) {
            m_Timers->cancel(IInputTimers::kTrackpadLongPress);
            current.downTimeValid = false;
        }
    } else if (event.type == SDL_FINGERUP) {
        m_Timers->cancel(IInputTimers::kTrackpadLongPress);
        const TouchSlot& first = m_TouchSlots[0];
        const TouchSlot& second = m_TouchSlots[1];
        // A lift ends a drag first. Otherwise a second finger that went down under 250 ms ago
        // gives a right click, and only after that does a quick first finger give a left click.
        // Each click is a press now and a release by timer.
        if (m_DragButton != 0) {
            m_Sink.sendMouseButton(BUTTON_ACTION_RELEASE, m_DragButton);
            m_DragButton = 0;
        } else if (second.used && second.downTimeValid &&
                   event.timestamp - second.down.timestamp < kTapMs) {
            // A two-finger tap is one right click, whichever finger lifts first.
            m_TouchSlots[0].downTimeValid = false;
            m_TouchSlots[1].downTimeValid = false;
            m_Sink.sendMouseButton(BUTTON_ACTION_PRESS, BUTTON_RIGHT);
            m_Timers->start(IInputTimers::kTrackpadRightRelease, kTapReleaseMs);
        } else if (first.used && first.downTimeValid &&
                   event.timestamp - first.down.timestamp < kTapMs) {
            m_Sink.sendMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT);
            m_Timers->start(IInputTimers::kTrackpadLeftRelease, kTapReleaseMs);
        }
    }

    m_FingersAtLastEvent = facts.fingersOnDevice;
    if (event.type == SDL_FINGERDOWN) {
        current.used = true;
        current.downTimeValid = true;
        current.down = event;
    } else if (event.type == SDL_FINGERUP) {
        current = TouchSlot();
    }
}
