// A SessionInputHandler on a real SDL window of SDL's dummy video driver, with a sink that writes
// every input it is given as a line ("key 8041 down 01", "pos 320 180 640x360") and timers that
// expire only when the test moves a clock forward. Main thread only.
#pragma once

#include "settings/streamingpreferences.h"
#include "streaming/input/input.h"
#include "streaming/input/inputsink.h"

#include "Strm.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <SDL.h>

#include <cstdlib>
#include <functional>
#include <memory>

// An IInputSink that turns every call into one text line appended to sent, so that tests compare
// what the handler sent as plain strings, most often through take().
class RecordingSink : public IInputSink
{
public:
    // Lines in call order; take() empties it.
    QStringList sent;
    // Returned by hostFeatureFlags; a test can clear the flag to see how the handler behaves with
    // a host that lacks it.
    int features = HOST_FEATURE_PEN_TOUCH;
    // Returned only by sendCursorControl; every other send returns 0 through record.
    int cursorControlResult = 0;

    int sendKeyboard(short keyCode, char keyAction, char modifiers) override
    {
        // The code is cast to uint16_t so a negative short prints unsigned: 0x8041 (short -32703)
        // with modifiers 1 gives "key 8041 down 01"; any action other than KEY_ACTION_DOWN prints
        // "up".
        return record(QStringLiteral("key %1 %2 %3")
                          .arg(uint16_t(keyCode), 4, 16, QLatin1Char('0'))
                          .arg(keyAction == KEY_ACTION_DOWN ? "down" : "up")
                          .arg(uint8_t(modifiers), 2, 16, QLatin1Char('0')));
    }
    int sendMouseMove(short deltaX, short deltaY) override
    {
        // Deltas print as signed decimals, e.g. "move -3 7".
        return record(QStringLiteral("move %1 %2").arg(deltaX).arg(deltaY));
    }
    int sendMousePosition(short x, short y, short width, short height) override
    {
        return record(QStringLiteral("pos %1 %2 %3x%4").arg(x).arg(y).arg(width).arg(height));
    }
    int sendMouseButton(char action, int button) override
    {
        // Any action other than BUTTON_ACTION_PRESS is recorded as "release".
        return record(QStringLiteral("%1 %2")
                          .arg(action == BUTTON_ACTION_PRESS ? "press" : "release")
                          .arg(button));
    }
    int sendHighResScroll(short amount) override
    {
        return record(QStringLiteral("scroll %1").arg(amount));
    }
    int sendHighResHScroll(short amount) override
    {
        return record(QStringLiteral("hscroll %1").arg(amount));
    }
    int sendUtf8Text(const char* text, unsigned int length) override
    {
        // Exactly length bytes are decoded, so the text need not end in a null byte.
        return record(QStringLiteral("text ") + QString::fromUtf8(text, int(length)));
    }
    int sendTouch(uint8_t type, uint32_t pointer, float x, float y, float pressure, float, float,
                  uint16_t rotation) override
    {
        // The two unnamed floats are ignored; x and y print with three decimals, pressure with two
        // and rotation as unpadded hex.
        return record(QStringLiteral("touch %1 id%2 %3 %4 p%5 r%6")
                          .arg(type)
                          .arg(pointer)
                          .arg(double(x), 0, 'f', 3)
                          .arg(double(y), 0, 'f', 3)
                          .arg(double(pressure), 0, 'f', 2)
                          .arg(rotation, 0, 16));
    }
    int sendPen(uint8_t type, uint8_t tool, uint8_t buttons, float x, float y, float pressure,
                float, float, uint16_t rotation, uint8_t tilt) override
    {
        // Formatted like sendTouch, with tilt also as unpadded hex; the two unnamed floats are
        // ignored here too.
        return record(QStringLiteral("pen %1 tool%2 b%3 %4 %5 p%6 r%7 t%8")
                          .arg(type)
                          .arg(tool)
                          .arg(buttons)
                          .arg(double(x), 0, 'f', 3)
                          .arg(double(y), 0, 'f', 3)
                          .arg(double(pressure), 0, 'f', 2)
                          .arg(rotation, 0, 16)
                          .arg(tilt, 0, 16));
    }
    int sendCursorControl(bool show) override
    {
        // The line is recorded whatever result is configured, so a test sees the attempt even when
        // it makes the call fail.
        record(show ? QStringLiteral("cursor show") : QStringLiteral("cursor hide"));
        return cursorControlResult;
    }
    int hostFeatureFlags() override { return features; }

    // What was sent since the last call.
    QStringList take()
    {
        // Copied and then cleared, so each call returns only what came after the previous one.
        QStringList out = sent;
        sent.clear();
        return out;
    }

private:
    // The one place lines are added; it always reports success.
    int record(const QString& line)
    {
        sent.append(line);
        return 0;
    }
};

// Timers on a clock the test moves; expiries go straight to the handler.
class ManualTimers : public IInputTimers
{
public:
    // Must be set before advance fires anything, since calling an empty std::function throws;
    // InputFixture::create points it at the handler's handleTimer.
    std::function<void(TimerId)> fire;

    void start(TimerId id, Uint32 delayMs) override
    {
        // The delay counts from the manual clock, and restarting a running timer replaces its due
        // time.
        m_Due[id] = m_Now + delayMs;
        m_Running[id] = true;
    }
    // Only clears the flag; the stale due time is ignored while the timer is not running.
    void cancel(TimerId id) override { m_Running[id] = false; }
    // Ids index arrays of kTimerCount entries, so each id must be below kTimerCount.
    bool isRunning(TimerId id) const override { return m_Running[id]; }

    // Moves the clock and fires what fell due, earliest first.
    void advance(Uint32 ms)
    {
        // end is fixed once, but the scan repeats, so a timer that a callback starts and that
        // falls due by end fires in the same call: at 1000, start(A,50), start(B,20), advance(100)
        // fires B at 1020, then A at 1050, and leaves the clock at 1100.
        const Uint32 end = m_Now + ms;
        for (;;) {
            int next = -1;
            for (int id = 0; id < kTimerCount; id++) {
                // The strict comparison lets the lowest id win among timers due at the same time.
                if (m_Running[id] && m_Due[id] <= end && (next < 0 || m_Due[id] < m_Due[next])) {
                    next = id;
                }
            }
            if (next < 0) {
                break;
            }
            // The clock stands at the expiry while the callback runs, so a timer it restarts
            // counts from there and not from end.
            m_Now = m_Due[next];
            // Cleared before firing so that the callback may start the same id again.
            m_Running[next] = false;
            fire(TimerId(next));
        }
        // The clock ends at end even when nothing fired.
        m_Now = end;
    }
    Uint32 now() const { return m_Now; }

private:
    Uint32 m_Now = 1000;
    Uint32 m_Due[kTimerCount] = {};
    bool m_Running[kTimerCount] = {};
};

// One handler on a dummy-driver window of the given size for a stream of the given size.
class InputFixture : public ::testing::Test
{
public:
    // The variable must be set before the video subsystem starts so that SDL chooses the dummy
    // driver; this runs once for the whole suite.
    static void SetUpTestSuite()
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

    // prefs is one process-wide object, so fields that one test changed would otherwise leak into
    // the next.
    void SetUp() override
    {
        // The process-wide preferences, put back to the defaults that matter here.
        prefs.absoluteMouseMode = true;
        prefs.absoluteTouchMode = true;
        prefs.swapMouseButtons = false;
        prefs.reverseScrollDirection = false;
        prefs.mouseSensitivity = 1.0;
        prefs.ignoreAspectRatio = false;
        prefs.captureSysKeysMode = StreamingPreferences::CSK_FULLSCREEN;
        prefs.enableMicrophone = false;
        prefs.autoSwitchMouseModeOnFullscreen = true;
    }
    // Also runs for tests that never called create; destroy checks what exists.
    void TearDown() override { destroy(); }

    // Creates the handler; `connected` also hands it the window, as the session does once the
    // host connection is up (the handler then tells the host to hide its cursor), and activates
    // capture as the first decoder does.
    void create(int windowWidth, int windowHeight, int streamWidth, int streamHeight,
                bool connected = true)
    {
        // create may be called more than once in a test; the previous handler and window go first.
        destroy();
        window = SDL_CreateWindow("input", 0, 0, windowWidth, windowHeight, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        // The handler is given a null session and the fixture's sink and timers by pointer; those
        // members are declared before handler, so they outlive it.
        handler.reset(
            new SessionInputHandler(&prefs, streamWidth, streamHeight, session, &sink, &timers));
        // The lambda reads handler when a timer fires, not when it is set.
        timers.fire = [this](IInputTimers::TimerId id) { handler->handleTimer(id); };
        handler->setToastTarget([this](const QString& text, int durationMs) {
            toasts.append(QStringLiteral("%1 %2ms").arg(text).arg(durationMs));
        });
        if (connected) {
            handler->setWindow(window);
            handler->setCaptureActive(true);
        }
        // Drops what the setup sent, such as the cursor hide on connecting, so each test starts
        // with an empty list.
        sink.take();
    }

    // Order matters: capture is switched off while handler and window still exist, relative mode
    // is cleared globally, the handler is freed before the window it was given, and queued SDL
    // events are flushed so that none reach the next test.
    void destroy()
    {
        // As the session's teardown does; SDL's relative mode outlives windows.
        if (handler != nullptr && window != nullptr) {
            handler->setCaptureActive(false);
        }
        SDL_SetRelativeMouseMode(SDL_FALSE);
        handler.reset();
        if (window != nullptr) {
            SDL_DestroyWindow(window);
            window = nullptr;
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // The builders zero every other field (window id, timestamp and so on) and keep state in step
    // with type.
    static SDL_KeyboardEvent key(bool down, SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod)
    {
        SDL_KeyboardEvent event = {};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.keysym.scancode = scancode;
        event.keysym.sym = sym;
        event.keysym.mod = mod;
        return event;
    }
    // The deltas default to 0, so absolute-mode tests give positions only.
    static SDL_MouseMotionEvent motion(int x, int y, int dx = 0, int dy = 0)
    {
        SDL_MouseMotionEvent event = {};
        event.type = SDL_MOUSEMOTION;
        event.x = x;
        event.y = y;
        event.xrel = dx;
        event.yrel = dy;
        return event;
    }
    static SDL_MouseButtonEvent button(bool down, Uint8 which, int x, int y)
    {
        SDL_MouseButtonEvent event = {};
        event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.button = which;
        event.x = x;
        event.y = y;
        return event;
    }

    // A reference to the process-wide instance; SetUp resets the fields the tests depend on.
    StreamingPreferences& prefs = *StreamingPreferences::get();
    RecordingSink sink;
    QStringList toasts; // "text 3000ms"
    ManualTimers timers;
    class Session* session = nullptr;
    SDL_Window* window = nullptr;
    // Declared last so that it is destroyed before sink and timers.
    std::unique_ptr<SessionInputHandler> handler;
};
