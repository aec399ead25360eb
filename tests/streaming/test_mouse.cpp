// The mouse as the host receives it: absolute positions inside a letterboxed or pillarboxed
// picture, relative motion with the sensitivity and within the packet's 16-bit fields, merged
// motion, buttons, the wheel, and the host's mouse-mode suggestions.
#include "inputfixture.h"

#include "streaming/input/mousemode.h"

#include <QPoint>

#include <numeric>

// Lets gtest print a QStringList as its lines joined by " | " when an expectation on sink.take()
// fails.
void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace {

class Mouse : public InputFixture
{
protected:
    // moveTo fills the absolute fields of a motion event; moveBy leaves them at 0 and fills the
    // relative ones.
    void moveTo(int x, int y) { handler->handleMouseMotionEvent(motion(x, y)); }
    void moveBy(int dx, int dy) { handler->handleMouseMotionEvent(motion(0, 0, dx, dy)); }
};

TEST_F(Mouse, AbsolutePositionsAreRelativeToThePicture)
{
    struct Case
    {
        const char* name;
        int windowW, windowH;
        bool stretch;
        QList<QPoint> path;
        QStringList sent;
    };
    // Each case gives the pointer path and the lines the sink must hold afterwards; a "pos" line
    // ends with the size the position is measured against.
    const Case cases[] = {
        // 640x360 in 800x360: 80 points of black each side.
        {"pillarbox",
         800,
         360,
         false,
         {{400, 180}, {80, 0}, {720, 360}, {79, 180}, {20, 100}, {100, 100}},
         {"pos 320 180 640x360", "pos 0 0 640x360", "pos 640 360 640x360", "pos 0 180 640x360",
          "pos 20 100 640x360"}},
        // 640x360 in 640x480: 60 points above and below.
        {"letterbox",
         640,
         480,
         false,
         {{320, 60}, {320, 420}, {320, 421}, {320, 470}},
         {"pos 320 0 640x360", "pos 320 360 640x360", "pos 320 360 640x360"}},
        {"stretched over the window",
         800,
         360,
         true,
         {{400, 180}, {0, 0}},
         {"pos 400 180 800x360", "pos 0 0 800x360"}},
    };
    // create() builds a new handler for each case, with the window's size and a 640x360 stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.ignoreAspectRatio = c.stretch;
        create(c.windowW, c.windowH, 640, 360);
        // Pillarbox: (400,180) becomes (320,180) by removing the 80-point bar, and (100,100)
        // becomes (20,100). (79,180), one point into the bar, still arrives clamped to x 0, while
        // (20,100), deep in the bar, sends nothing. The letterbox case matches: 421 gives y 360
        // again, and 470 gives nothing.
        for (const QPoint& p : c.path) {
            moveTo(p.x(), p.y());
        }
        EXPECT_EQ(sink.take(), c.sent);
    }
}

TEST_F(Mouse, QueuedMotionIsMergedIntoOneUpdate)
{
    create(640, 360, 640, 360);
    for (int i = 1; i <= 5; i++) {
        // Five absolute moves wait on SDL's queue before the handler sees moveTo(1,1).
        SDL_Event queued = {};
        queued.motion = motion(10 * i, 5 * i);
        SDL_PushEvent(&queued);
    }
    moveTo(1, 1);
    // Only the newest queued position, i = 5 at (50,25), is sent, not the (1,1) of the event
    // handled.
    EXPECT_EQ(sink.take(), QStringList({"pos 50 25 640x360"})) << "the newest position only";

    // Relative mode: 70 queued moves of (3,−1) and the handled (1,1) add up to 70·3+1 = 211 and
    // −70+1 = −69, sent as one packet.
    prefs.absoluteMouseMode = false;
    create(640, 360, 640, 360);
    for (int i = 0; i < 70; i++) { // more than one batch off the queue
        SDL_Event queued = {};
        queued.motion = motion(0, 0, 3, -1);
        SDL_PushEvent(&queued);
    }
    moveBy(1, 1);
    EXPECT_EQ(sink.take(), QStringList({"move 211 -69"}));
}

TEST_F(Mouse, PositionsStopWhileTheLocalCursorIsHidden)
{
    create(640, 360, 640, 360);
    // Ctrl+Shift+C hides the local cursor; after that, absolute positions are not sent.
    handler->handleKeyEvent(key(true, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL | KMOD_LSHIFT));
    ASSERT_FALSE(handler->isLocalCursorShown());
    moveTo(100, 100);
    EXPECT_EQ(sink.take(), QStringList());
}

// Adds up the dx and dy of every "move" line, counts those lines and clears *fits if any field
// leaves the signed 16-bit range.
QList<int> sumOfMoves(const QStringList& sent, int* packets, bool* fits)
{
    int x = 0, y = 0;
    *packets = 0;
    *fits = true;
    for (const QString& line : sent) {
        const QStringList parts = line.split(' ');
        if (parts.value(0) != "move") {
            continue;
        }
        const int dx = parts[1].toInt(), dy = parts[2].toInt();
        *fits = *fits && dx >= -32768 && dx <= 32767 && dy >= -32768 && dy <= 32767;
        x += dx;
        y += dy;
        ++*packets;
    }
    return {x, y};
}

TEST_F(Mouse, RelativeMotionKeepsFractionsAndFitsThePacket)
{
    struct Case
    {
        const char* name;
        double sensitivity;
        QList<QPoint> moves;
        QList<int> total;
        int packets;
    };
    // At 0.5, four x steps give 2 in two packets, and the single −1 in y gives −0.5, which is held
    // back. At 0.3, four steps give 1.2, sent as 1. At 3.0, 60000 needs two 16-bit packets. At
    // 5.0, 5000000 is clamped to 16 packets of 32767.
    const Case cases[] = {
        {"half speed keeps the halves", 0.5, {{1, 0}, {1, 0}, {1, 0}, {1, -1}}, {2, 0}, 2},
        {"slow and fractional", 0.3, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {1, 1}, 1},
        {"unchanged at 1", 1.0, {{5, -5}, {-5, 5}}, {0, 0}, 2},
        {"beyond 16 bits is split", 3.0, {{20000, -20000}}, {60000, -60000}, 2},
        {"absurd batches are clamped", 5.0, {{1000000, 0}}, {32767 * 16, 0}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.absoluteMouseMode = false;
        prefs.mouseSensitivity = c.sensitivity;
        // Sensitivity and relative mode are set before create(), so each case builds its handler
        // with them.
        create(640, 360, 640, 360);
        for (const QPoint& m : c.moves) {
            moveBy(m.x(), m.y());
        }
        int packets;
        bool fits;
        EXPECT_EQ(sumOfMoves(sink.take(), &packets, &fits), c.total);
        EXPECT_EQ(packets, c.packets);
        EXPECT_TRUE(fits);
    }
}

TEST_F(Mouse, ButtonsMapSwapAndStayInsideThePicture)
{
    // The 640-wide picture starts at x 80 in an 800-wide window: x 400 is inside it, x 20 is on
    // the black bar.
    create(800, 360, 640, 360);
    const struct
    {
        Uint8 sdl;
        int x;
        QStringList sent;
    } presses[] = {
        {SDL_BUTTON_LEFT, 400, {"press 1", "release 1"}},
        {SDL_BUTTON_MIDDLE, 400, {"press 2", "release 2"}},
        {SDL_BUTTON_RIGHT, 400, {"press 3", "release 3"}},
        {SDL_BUTTON_X1, 400, {"press 4", "release 4"}},
        {SDL_BUTTON_X2, 400, {"press 5", "release 5"}},
        {6, 400, {}},
        // A press on the black bars is not the host's; a release there still is.
        {SDL_BUTTON_LEFT, 20, {"release 1"}},
    };
    // SDL buttons 1 to 5 arrive as host buttons 1 to 5; button 6 sends nothing.
    for (const auto& p : presses) {
        handler->handleMouseButtonEvent(button(true, p.sdl, p.x, 100));
        handler->handleMouseButtonEvent(button(false, p.sdl, p.x, 100));
        EXPECT_EQ(sink.take(), p.sent) << "SDL button " << int(p.sdl) << " at x " << p.x;
    }

    // With the swap, left goes out as 3 and right as 1.
    prefs.swapMouseButtons = true;
    create(800, 360, 640, 360);
    handler->handleMouseButtonEvent(button(true, SDL_BUTTON_LEFT, 400, 100));
    handler->handleMouseButtonEvent(button(true, SDL_BUTTON_RIGHT, 400, 100));
    EXPECT_EQ(sink.take(), QStringList({"press 3", "press 1"}));

    SDL_MouseButtonEvent fromTouch = button(true, SDL_BUTTON_LEFT, 400, 100);
    // Events whose `which` is SDL_TOUCH_MOUSEID send nothing through the button handler.
    fromTouch.which = SDL_TOUCH_MOUSEID;
    handler->handleMouseButtonEvent(fromTouch);
    EXPECT_EQ(sink.take(), QStringList()) << "touch has its own path";
}

TEST_F(Mouse, AClickIntoThePictureTakesThePointerBack)
{
    create(800, 360, 640, 360);
    handler->setCaptureActive(false);
    // Whatever turning capture off sent is dropped, so only the clicks are checked.
    sink.take();
    // A release over the bar leaves capture off.
    handler->handleMouseButtonEvent(button(false, SDL_BUTTON_LEFT, 20, 100));
    EXPECT_FALSE(handler->isCaptureActive()) << "outside the picture";
    handler->handleMouseButtonEvent(button(true, SDL_BUTTON_LEFT, 400, 100));
    handler->handleMouseButtonEvent(button(false, SDL_BUTTON_LEFT, 400, 100));
    EXPECT_TRUE(handler->isCaptureActive());
    // The press and release that bring capture back send no press to the host.
    EXPECT_FALSE(sink.take().join(',').contains("press")) << "the click itself stays local";
}

TEST_F(Mouse, WheelStepsAreHighResolutionAndReversible)
{
    struct Case
    {
        const char* name;
        bool reverse;
        float x, y;
        int pointerX;
        QStringList sent;
    };
    // A whole step is 120 and reversing negates it. The −0.5/0.25 case sends scroll 30 and hscroll
    // −60, so the fractions are taken from the precise fields: int() makes the whole-step fields
    // 0. Over the bar, nothing is sent.
    const Case cases[] = {
        {"up", false, 0, 1, 400, {"scroll 120"}},
        {"up reversed scrolls down", true, 0, 1, 400, {"scroll -120"}},
        {"right", false, 1, 0, 400, {"hscroll 120"}},
        {"right reversed scrolls left", true, 1, 0, 400, {"hscroll -120"}},
        {"half a step, diagonal", false, -0.5f, 0.25f, 400, {"scroll 30", "hscroll -60"}},
        {"over the black bars", false, 0, 1, 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.reverseScrollDirection = c.reverse;
        create(800, 360, 640, 360);
        SDL_MouseWheelEvent wheel = {};
        wheel.type = SDL_MOUSEWHEEL;
        wheel.preciseX = c.x;
        wheel.preciseY = c.y;
        wheel.x = int(c.x);
        wheel.y = int(c.y);
        wheel.mouseX = c.pointerX;
        wheel.mouseY = 100;
        handler->handleMouseWheelEvent(wheel);
        EXPECT_EQ(sink.take(), c.sent);
    }
}

TEST(MouseModeDecision, FollowsTheHostOnlyWhenItIsSafe)
{
    const struct
    {
        bool suggestRelative, cursorVisible, relative, buttonHeld;
        MouseMode::Action action;
    } cases[] = {
        {true, true, true, false, MouseMode::Keep},
        {false, true, false, false, MouseMode::Keep},
        {true, true, false, true, MouseMode::Keep},
        {false, true, true, true, MouseMode::Keep},
        {true, true, false, false, MouseMode::SwitchRelative},
        {true, false, false, false, MouseMode::ForceRelative},
        {false, true, true, false, MouseMode::SwitchAbsolute},
        {false, false, true, false, MouseMode::Keep},
    };
    // Keep when the suggestion matches the mode or a button is held. A relative suggestion is
    // SwitchRelative with the host's cursor shown and ForceRelative with it hidden. An absolute
    // one switches back only while the host's cursor is shown.
    for (const auto& c : cases) {
        EXPECT_EQ(
            MouseMode::decide(c.suggestRelative, c.cursorVisible, c.relative, c.buttonHeld).action,
            c.action)
            << c.suggestRelative << c.cursorVisible << c.relative << c.buttonHeld;
    }
}

TEST_F(Mouse, SuggestionsSwitchModesButNotDuringADrag)
{
    create(640, 360, 640, 360);
    // The held left button makes this a drag, so the relative suggestion leaves absolute mode in
    // place.
    handler->handleMouseButtonEvent(button(true, SDL_BUTTON_LEFT, 100, 100));
    handler->handleMouseModeSuggestion(true, true);
    EXPECT_TRUE(handler->isAbsoluteMouseMode()) << "a drag is in progress";
    handler->handleMouseButtonEvent(button(false, SDL_BUTTON_LEFT, 100, 100));
    sink.take();

    // Once the button is up, the same suggestion switches to relative, hides the local cursor and
    // turns capture on.
    handler->handleMouseModeSuggestion(true, true);
    EXPECT_FALSE(handler->isAbsoluteMouseMode());
    EXPECT_FALSE(handler->isLocalCursorShown());
    EXPECT_TRUE(handler->isCaptureActive());
    sink.take();
    moveBy(4, -2);
    EXPECT_EQ(sink.take(), QStringList({"move 4 -2"}));

    // An absolute suggestion with the host's cursor hidden keeps relative mode.
    handler->handleMouseModeSuggestion(false, false);
    EXPECT_FALSE(handler->isAbsoluteMouseMode()) << "the host's cursor is hidden: a game";

    handler->handleMouseModeSuggestion(false, true);
    EXPECT_TRUE(handler->isAbsoluteMouseMode());
    EXPECT_TRUE(handler->isLocalCursorShown());
    // The host hides its cursor and its pointer goes to the window's centre.
    const QStringList sent = sink.take();
    EXPECT_TRUE(sent.contains("cursor hide"));
    EXPECT_TRUE(sent.contains("pos 320 180 640x360")) << sent.join(',').toStdString();
}

} // namespace
