// The mouse: motion in both modes, buttons, the wheel, and switching between the modes.
#include "streaming/input/input.h"

#include "settings/streamingpreferences.h"
#include "streaming/input/inputsink.h"
#include "streaming/input/mousemode.h"

#include "Strm.h"

#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// Motion events taken off the queue at a time when merging.
constexpr int kMotionBatch = 32;
// One relative batch is sent as several packets when it does not fit the packet's 16-bit
// fields; beyond this many pixels a batch is clamped (no real mouse moves that far between two
// turns of the loop).
constexpr int kMaxRelativePacketsPerBatch = 16;
// 32767 × 16 = 524272 pixels, so sendRelativeMotion sends at most 16 packets per batch: 40000
// pixels on one axis go out as 32767 and then 7233.
constexpr double kMaxRelativeBatch = 32767.0 * kMaxRelativePacketsPerBatch;
// A wheel step of 1.0 becomes 120 high-resolution units; a precise delta of 0.5 sends 60.
constexpr int kScrollUnitsPerStep = 120;
constexpr Uint32 kAllButtonsMask =
    SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK;

short toShort(double value)
{
    return short(std::clamp(value, -32768.0, 32767.0));
}

} // namespace

namespace {

// Edges included: the last row and column of the picture are the host's too.
bool inside(const SDL_Rect& area, int x, int y)
{
    return x >= area.x && x <= area.x + area.w && y >= area.y && y <= area.y + area.h;
}

} // namespace

bool SessionInputHandler::pointInVideoArea(int x, int y) const
{
    return inside(videoArea(), x, y);
}

// Setting the flag is what lets handleAbsoluteMotion send positions again. Clearing the logged
// flag lets the next hidden spell log its warning once more.
void SessionInputHandler::showLocalCursor(bool shown)
{
    m_LocalCursorShown = shown;
    m_BlockedMotionLogged = false;
    SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
}

// The remote-hidden state is stored only after the sink returns 0, so a failed send leaves it
// unchanged.
void SessionInputHandler::tellHostToHideCursor()
{
    qInfo() << "[Input] Sending cursor control message to hide remote cursor";
    if (m_Sink.sendCursorControl(false) != 0) {
        qWarning() << "[Input] Failed to send cursor control message (hide)";
        return;
    }
    qInfo() << "[Input] Successfully sent cursor control message (hide)";
    storeRemoteCursorHidden(true);
}

bool SessionInputHandler::mouseButtonHeld() const
{
    // A press already sent to the host still counts after SDL stops reporting the button, because
    // m_HostButtonsDown keeps its bit until the release is sent.
    return (SDL_GetMouseState(nullptr, nullptr) & kAllButtonsMask) != 0 || m_HostButtonsDown != 0;
}

void SessionInputHandler::handleMouseMotionEvent(const SDL_MouseMotionEvent& event)
{
    if (!isCaptureActive() || event.which == SDL_TOUCH_MOUSEID) {
        return;
    }
    // Everything queued behind this event is merged into one update.
    int deltaX = event.xrel;
    int deltaY = event.yrel;
    int x = event.x;
    int y = event.y;
    // Takes only motion events, 32 at a time, until a batch comes back short; a negative count
    // from SDL_PeepEvents also ends the loop. Deltas add up for relative mode, and only the last
    // position is kept for absolute mode. Touch-synthesised events are removed from the queue and
    // dropped.
    SDL_Event queued[kMotionBatch];
    for (;;) {
        const int count =
            SDL_PeepEvents(queued, kMotionBatch, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION);
        for (int i = 0; i < count; i++) {
            if (queued[i].motion.which == SDL_TOUCH_MOUSEID) {
                continue;
            }
            deltaX += queued[i].motion.xrel;
            deltaY += queued[i].motion.yrel;
            x = queued[i].motion.x;
            y = queued[i].motion.y;
        }
        if (count < kMotionBatch) {
            break;
        }
    }

    if (m_AbsoluteMouseMode) {
        handleAbsoluteMotion(x, y);
    } else {
        sendRelativeMotion(deltaX, deltaY);
    }
}

void SessionInputHandler::sendRelativeMotion(int deltaX, int deltaY)
{
    // The fraction the sensitivity leaves is kept, so that slow motion is not lost.
    const double sensitivity = m_Prefs->mouseSensitivity;
    // Example: sensitivity 1.5, deltaX 3 and a remainder of 0.2 give 4.7, so 4 is sent and 0.7 is
    // carried. Truncation keeps the sign, so -4.7 sends -4 and carries -0.7. A clamped batch is a
    // whole number and carries nothing.
    const double wantX =
        std::clamp(deltaX * sensitivity + m_RemainderX, -kMaxRelativeBatch, kMaxRelativeBatch);
    const double wantY =
        std::clamp(deltaY * sensitivity + m_RemainderY, -kMaxRelativeBatch, kMaxRelativeBatch);
    double restX = std::trunc(wantX);
    double restY = std::trunc(wantY);
    m_RemainderX = wantX - restX;
    m_RemainderY = wantY - restY;
    // Both axes share packets. An axis that is already used up is sent as 0 while the other still
    // has pixels left.
    while (restX != 0 || restY != 0) {
        const short stepX = toShort(restX);
        const short stepY = toShort(restY);
        m_Sink.sendMouseMove(stepX, stepY);
        restX -= stepX;
        restY -= stepY;
    }
}

void SessionInputHandler::handleAbsoluteMotion(int x, int y)
{
    const SDL_Rect area = videoArea();
    const bool isInside = inside(area, x, y);
    // Coordinates are taken relative to the video area and clamped to its edges. With the area at
    // (100, 50) and 800×600, x = 950 sends 800. The area's size goes with every position as the
    // reference size.
    const int hostX = std::clamp(x - area.x, 0, area.w);
    const int hostY = std::clamp(y - area.y, 0, area.h);
    // Returns before any state changes, so m_PointerInVideoArea and the drag flag keep their
    // values until the cursor is shown again.
    if (!m_LocalCursorShown) {
        // Once per hidden spell: a mouse reports hundreds of motions a second.
        if (!m_BlockedMotionLogged) {
            qWarning() << "[MouseMode] Blocking mouse position event in absolute mode (local "
                          "cursor hidden, should use relative mode)";
            m_BlockedMotionLogged = true;
        }
        return;
    }
    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr) & kAllButtonsMask;
    // A drag that left the picture ends once every button is up. Mouse capture is released, and
    // positions outside stop being sent.
    if (buttons == 0 && m_ButtonHeldWhileLeaving) {
        SDL_CaptureMouse(SDL_FALSE);
        m_ButtonHeldWhileLeaving = false;
    }
    // Inside, just left (so that the host's pointer stops at the edge), or dragging outside.
    if (isInside || m_PointerInVideoArea || m_ButtonHeldWhileLeaving) {
        m_Sink.sendMousePosition(toShort(hostX), toShort(hostY), toShort(area.w), toShort(area.h));
    }
    // Checked only at the moment of crossing. Leaving with a button down marks a drag, so
    // positions keep going to the host until the release.
    if (isInside != m_PointerInVideoArea) {
        if (isInside && !m_LocalCursorShown) {
            SDL_ShowCursor(SDL_DISABLE);
        } else {
            SDL_ShowCursor(SDL_ENABLE);
            if (!isInside && buttons != 0) {
                m_ButtonHeldWhileLeaving = true;
            }
        }
    }
    m_PointerInVideoArea = isInside;
}

void SessionInputHandler::handleMouseButtonEvent(const SDL_MouseButtonEvent& event)
{
    if (event.which == SDL_TOUCH_MOUSEID) {
        return;
    }
    const bool press = event.state == SDL_PRESSED;
    // While capture is off, only a left-button release inside the picture does anything, and it
    // re-enables capture. Presses, other buttons and clicks elsewhere are dropped.
    if (!isCaptureActive()) {
        // A click into the picture takes the pointer back; the click itself stays local.
        if (!press && event.button == SDL_BUTTON_LEFT && pointInVideoArea(event.x, event.y)) {
            setCaptureActive(true);
        }
        return;
    }
    // Only presses outside the picture are dropped. A release outside still goes through, so a
    // button pressed inside is not left down on the host.
    if (m_AbsoluteMouseMode && press && !pointInVideoArea(event.x, event.y)) {
        return;
    }
    int button;
    switch (event.button) {
    case SDL_BUTTON_LEFT:
        button = BUTTON_LEFT;
        break;
    case SDL_BUTTON_MIDDLE:
        button = BUTTON_MIDDLE;
        break;
    case SDL_BUTTON_RIGHT:
        button = BUTTON_RIGHT;
        break;
    case SDL_BUTTON_X1:
        button = BUTTON_X1;
        break;
    case SDL_BUTTON_X2:
        button = BUTTON_X2;
        break;
    default:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", event.button);
        return;
    }
    // The swap happens before the bit is recorded. The press and release of one physical button
    // therefore set and clear the same bit, unless the setting changes between them.
    if (m_Prefs->swapMouseButtons && (button == BUTTON_LEFT || button == BUTTON_RIGHT)) {
        button = button == BUTTON_LEFT ? BUTTON_RIGHT : BUTTON_LEFT;
    }
    if (press) {
        m_HostButtonsDown |= 1u << button;
    } else {
        m_HostButtonsDown &= ~(1u << button);
    }
    m_Sink.sendMouseButton(press ? BUTTON_ACTION_PRESS : BUTTON_ACTION_RELEASE, button);
}

void SessionInputHandler::handleMouseWheelEvent(const SDL_MouseWheelEvent& event)
{
    if (!isCaptureActive() || event.which == SDL_TOUCH_MOUSEID) {
        return;
    }
    // In absolute mode the wheel scrolls the host only while the pointer is over the picture.
    // Older SDL has no position in the event, so the current mouse state is read instead.
    if (m_AbsoluteMouseMode) {
        int x, y;
#if SDL_VERSION_ATLEAST(2, 26, 0)
        x = event.mouseX;
        y = event.mouseY;
#else
        SDL_GetMouseState(&x, &y);
#endif
        if (!pointInVideoArea(x, y)) {
            return;
        }
    }
    // Example: preciseY 0.5 with reversed scrolling sends trunc(-60.0) = -60. Each axis is sent on
    // its own, and a zero axis sends nothing.
    const float sign = m_Prefs->reverseScrollDirection ? -1.0f : 1.0f;
    if (event.preciseY != 0.0f) {
        m_Sink.sendHighResScroll(toShort(std::trunc(sign * event.preciseY * kScrollUnitsPerStep)));
    }
    if (event.preciseX != 0.0f) {
        m_Sink.sendHighResHScroll(toShort(std::trunc(sign * event.preciseX * kScrollUnitsPerStep)));
    }
}

void SessionInputHandler::setAbsoluteMouseMode(bool enabled)
{
    if (m_Window == nullptr) {
        qWarning() << "[MouseMode] setAbsoluteMouseMode: m_Window is null, cannot change mode";
        return;
    }
    if (enabled == m_AbsoluteMouseMode) {
        return;
    }
    qInfo() << "[MouseMode] setAbsoluteMouseMode: changing from"
            << (m_AbsoluteMouseMode ? "absolute" : "relative") << "to"
            << (enabled ? "absolute" : "relative");
    // The mode flag changes while capture is off. Capture is turned on at the end, whatever it was
    // before the call.
    setCaptureActive(false);
    m_AbsoluteMouseMode = enabled;
    if (enabled) {
        showLocalCursor(true);
        tellHostToHideCursor();
        // Coming from relative mode the host's pointer is wherever the game left it.
        const int width = windowWidth();
        const int height = windowHeight();
        // Uses the window's centre, not the video area's. A 1920×1080 window warps to (960, 540)
        // and sends that point with 1920×1080 as the reference size.
        SDL_WarpMouseInWindow(m_Window, width / 2, height / 2);
        m_Sink.sendMousePosition(toShort(width / 2), toShort(height / 2), toShort(width),
                                 toShort(height));
        qInfo() << "[MouseMode] Synced cursor position to center:" << width / 2 << height / 2;
        qInfo() << "[MouseMode] Enabled local cursor for absolute mode";
    } else {
        showLocalCursor(false);
        // Motion queued in absolute mode is positions, not deltas.
        SDL_FlushEvent(SDL_MOUSEMOTION);
        // Clearing the carried fractions keeps a remainder from an earlier relative spell out of
        // the first new batch.
        m_RemainderX = m_RemainderY = 0;
        qInfo() << "[MouseMode] Reset relative mouse movement state";
        qInfo() << "[MouseMode] Disabled local cursor for relative mode";
    }
    setCaptureActive(true);
    qInfo() << "[MouseMode] setAbsoluteMouseMode: mode change completed";
}

void SessionInputHandler::handleMouseModeSuggestion(bool suggestRelative, bool cursorVisible)
{
    // The handler counts as relative whenever absolute mode is off. The decision's reason is
    // logged even when nothing changes.
    const MouseMode::Decision decision =
        MouseMode::decide(suggestRelative, cursorVisible, !m_AbsoluteMouseMode, mouseButtonHeld());
    qInfo().noquote() << decision.reason;
    const bool forced = decision.action == MouseMode::ForceRelative;
    // Nothing may escape into the session's loop, whatever a switch runs into.
    try {
        switch (decision.action) {
        case MouseMode::SwitchRelative:
            setAbsoluteMouseMode(false);
            qInfo() << "[MouseMode] Successfully switched to relative mode";
            break;
        case MouseMode::ForceRelative:
            setAbsoluteMouseMode(false);
            qInfo() << "[MouseMode] Successfully forced switch to relative mode";
            break;
        case MouseMode::SwitchAbsolute:
            setAbsoluteMouseMode(true);
            qInfo() << "[MouseMode] Successfully switched to absolute mode";
            break;
        case MouseMode::Keep:
            break;
        }
    } catch (const std::exception& e) {
        qWarning() << (forced ? "[MouseMode] Exception during forced mode switch:"
                              : "[MouseMode] Exception during mode switch:")
                   << e.what();
    } catch (...) {
        qWarning() << (forced ? "[MouseMode] Unknown exception during forced mode switch"
                              : "[MouseMode] Unknown exception during mode switch");
    }
}
