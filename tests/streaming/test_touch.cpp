// Touch screens as the host receives them, driven with a clock the test moves: native touch and
// pen, one finger as an absolute mouse, and the screen as a trackpad with taps, two-finger taps
// and long-press drags. Also the SDL timers that carry long presses to the main thread.
#include "inputfixture.h"

#include <QByteArrayView>

// GoogleTest finds this overload when an EXPECT_EQ on string lists fails, and prints the list as
// [a | b | c] so that the sink's expected and actual lines can be read side by side.
void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace {

// One finger event: "down", "up" or "move" at time t (ms) for finger `id`, with the fingers on
// the device after it and the finger's place among them.
struct Finger
{
    // play turns "down" and "up" into finger down and up; any other text becomes a motion event.
    const char* type;
    // Milliseconds from the start of the case. play adds 1000 to this for both the fake clock and
    // the SDL timestamp, so the two stay in step.
    Uint32 t;
    SDL_FingerID id;
    float x, y;
    // Relative motion as a fraction of the device. In the trackpad cases 0.1 across becomes "move
    // 64" (0.1 × 640), and -0.1 down becomes -36 (0.1 × 360).
    float dx, dy;
    int fingers;
    // The tables give -1 here for a finger that has just lifted.
    int index;
};

// Feeds the fixture's handler synthetic SDL finger events one by one, moving the fixture's fake
// clock to each event's time first.
class Touch : public InputFixture
{
protected:
    // Plays the events; `advanceTo` of each moves the clock before it.
    void play(const std::vector<Finger>& events, bool pen = false, bool direct = true)
    {
        for (const Finger& f : events) {
            // advance takes a step rather than a target, so the step is worked out to land on f.t
            // + 1000. The events must come in time order, which every table here does, across play
            // calls too.
            timers.advance(f.t + 1000 - timers.now());
            SDL_TouchFingerEvent event = {};
            event.type = std::string(f.type) == "down" ? SDL_FINGERDOWN
                         : std::string(f.type) == "up" ? SDL_FINGERUP
                                                       : SDL_FINGERMOTION;
            event.timestamp = f.t + 1000;
            event.touchId = 1;
            event.fingerId = f.id;
            event.x = f.x;
            event.y = f.y;
            event.dx = f.dx;
            event.dy = f.dy;
            // This fixed pressure is what shows as p0.50 in the native touch and pen lines.
            event.pressure = 0.5f;
            // TouchFacts carries what the SDL event lacks: screen or touchpad, pen or finger, how
            // many fingers are down, and this finger's place among them.
            TouchFacts facts;
            facts.direct = direct;
            facts.pen = pen;
            facts.fingersOnDevice = f.fingers;
            facts.fingerIndex = f.index;
            handler->handleTouch(event, facts);
        }
    }
    // Uses the same 1000 ms offset as play, so `until` is on the events' timeline. For example,
    // until 219 with an up at 120 stops one millisecond before a release that is due 100 ms after
    // the up.
    void wait(Uint32 untilMs) { timers.advance(untilMs + 1000 - timers.now()); }
};

TEST_F(Touch, TrackpadGestures)
{
    struct Case
    {
        const char* name;
        std::vector<Finger> events;
        Uint32 until; // the clock runs to here after the events
        QStringList sent;
    };
    // The tap cases bracket the timing: a 120 ms touch clicks and a 300 ms touch does not. In
    // these lines "1" is the left button and "3" the right. The first two cases pin the delayed
    // release at exactly 120 + 100 = 220.
    const Case cases[] = {
        {"a quick tap clicks left, released 100 ms later",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0}, {"up", 120, 7, .5f, .5f, 0, 0, 0, -1}},
         219,
         {"press 1"}},
        {"... and the release follows",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0}, {"up", 120, 7, .5f, .5f, 0, 0, 0, -1}},
         220,
         {"press 1", "release 1"}},
        {"a slow touch is no tap",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0}, {"up", 300, 7, .5f, .5f, 0, 0, 0, -1}},
         1000,
         {}},
        {"two-finger tap, first finger lifts first: one right click",
         {{"down", 0, 7, .4f, .5f, 0, 0, 1, 0},
          {"down", 30, 8, .6f, .5f, 0, 0, 2, 1},
          {"up", 120, 7, .4f, .5f, 0, 0, 1, -1},
          {"up", 140, 8, .6f, .5f, 0, 0, 0, -1}},
         1000,
         {"press 3", "release 3"}},
        {"two-finger tap, second finger lifts first: one right click",
         {{"down", 0, 7, .4f, .5f, 0, 0, 1, 0},
          {"down", 30, 8, .6f, .5f, 0, 0, 2, 1},
          {"up", 120, 8, .6f, .5f, 0, 0, 1, -1},
          {"up", 140, 7, .4f, .5f, 0, 0, 0, -1}},
         1000,
         {"press 3", "release 3"}},
        {"holding still drags with the left button until the finger lifts",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"move", 700, 7, .6f, .5f, .1f, 0, 1, 0},
          {"up", 900, 7, .6f, .5f, 0, 0, 0, -1}},
         1000,
         {"press 1", "move 64 0", "release 1"}},
        {"holding two fingers drags with the right button",
         {{"down", 0, 7, .4f, .5f, 0, 0, 1, 0},
          {"down", 20, 8, .6f, .5f, 0, 0, 2, 1},
          {"up", 800, 8, .6f, .5f, 0, 0, 1, -1},
          {"up", 820, 7, .4f, .5f, 0, 0, 0, -1}},
         1000,
         {"press 3", "release 3"}},
        {"moving cancels the long press and the tap",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"move", 50, 7, .52f, .5f, .02f, -.01f, 1, 0},
          {"up", 100, 7, .52f, .5f, 0, 0, 0, -1}},
         1000,
         {"move 12 -3"}},
        {"only the first finger moves the pointer",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"down", 0, 8, .6f, .5f, 0, 0, 2, 1},
          {"move", 10, 8, .6f, .6f, 0, .1f, 2, 1},
          {"move", 20, 7, .5f, .4f, 0, -.1f, 2, 0}},
         30,
         {"move 0 -36"}},
        {"a third finger is ignored",
         {{"down", 0, 9, .5f, .5f, 0, 0, 3, 2}, {"up", 50, 9, .5f, .5f, 0, 0, 2, -1}},
         1000,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.absoluteTouchMode = false;
        create(800, 360, 640, 360);
        // Motion is truncated toward zero: 0.02 × 640 = 12.8 gives 12, and -0.01 × 360 = -3.6
        // gives -3, hence "move 12 -3".
        play(c.events);
        wait(c.until);
        // take empties the sink, as the second take in the native test shows, so each case sees
        // only its own output.
        EXPECT_EQ(sink.take(), c.sent);
    }
}

// Positions map the touch fraction across 800 onto a 640-wide picture centred in it. So x = 0.5 ×
// 800 − 80 = 320, 0.55 gives 360, 0.51 gives 328, and 0.05 gives 40 − 80, which is held at 0.
// Every release of the left button is followed by a "release 3".
TEST_F(Touch, OneFingerAsAnAbsoluteMouseOnHostsWithoutTouch)
{
    struct Case
    {
        const char* name;
        std::vector<Finger> events;
        Uint32 until;
        QStringList sent;
    };
    const Case cases[] = {
        {"a tap clicks where it lands in the picture",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0}, {"up", 80, 7, .5f, .5f, 0, 0, 0, -1}},
         1000,
         {"pos 320 180 640x360", "press 1", "pos 320 180 640x360", "release 1", "release 3"}},
        {"a long press becomes a right-button hold",
         {{"down", 0, 7, .05f, .5f, 0, 0, 1, 0}, {"up", 900, 7, .05f, .5f, 0, 0, 0, -1}},
         1000,
         {"pos 0 180 640x360", "press 1", "release 1", "press 3", "pos 0 180 640x360", "release 1",
          "release 3"}},
        {"moving away cancels the long press",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"move", 100, 7, .55f, .5f, .05f, 0, 1, 0},
          {"up", 900, 7, .55f, .5f, 0, 0, 0, -1}},
         1000,
         {"pos 320 180 640x360", "press 1", "pos 360 180 640x360", "pos 360 180 640x360",
          "release 1", "release 3"}},
        {"the second tap of a double tap stays on the first",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"up", 60, 7, .5f, .5f, 0, 0, 0, -1},
          {"down", 150, 8, .51f, .51f, 0, 0, 1, 0},
          {"up", 210, 8, .51f, .51f, 0, 0, 0, -1}},
         1000,
         {"pos 320 180 640x360", "press 1", "pos 320 180 640x360", "release 1", "release 3",
          "press 1", "pos 328 183 640x360", "release 1", "release 3"}},
        {"a second finger is ignored",
         {{"down", 0, 7, .5f, .5f, 0, 0, 1, 0},
          {"down", 10, 8, .7f, .5f, 0, 0, 2, 1},
          {"move", 20, 8, .8f, .5f, .1f, 0, 2, 1},
          {"up", 30, 8, .8f, .5f, 0, 0, 1, -1}},
         40,
         {"pos 320 180 640x360", "press 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the sink's features is what, per this test's name, makes the host one without
        // touch, so touches arrive as mouse events.
        sink.features = 0;
        create(800, 360, 640, 360);
        play(c.events);
        wait(c.until);
        EXPECT_EQ(sink.take(), c.sent);
    }
}

// The same 800-to-640 mapping applies here, but output is fractions of the picture clamped to
// 0..1: x 0.05 gives 0.000, and 0.95 gives 680/640, held at 1.000. Down, move and up come out as
// touch 1, 3 and 2.
TEST_F(Touch, NativeTouchAndPenInThePicturesCoordinates)
{
    create(800, 360, 640, 360);
    // This finger id has bits above 32. The expected id is the CRC-16 (ISO 3309) of its eight
    // bytes in memory order, while a small id such as 7 passes through unchanged.
    const SDL_FingerID bigId = (SDL_FingerID(1) << 32) | 5;
    play({{"down", 0, 7, .5f, .25f, 0, 0, 1, 0},
          {"move", 10, 7, .05f, .25f, 0, 0, 1, 0},
          {"up", 20, 7, .95f, 1.f, 0, 0, 0, -1},
          {"down", 30, bigId, .5f, .5f, 0, 0, 1, 0}});
    const uint16_t folded = qChecksum(
        QByteArrayView(reinterpret_cast<const char*>(&bigId), sizeof(bigId)), Qt::ChecksumIso3309);
    EXPECT_EQ(
        sink.take(),
        QStringList({"touch 1 id7 0.500 0.250 p0.50 rffff", "touch 3 id7 0.000 0.250 p0.50 rffff",
                     "touch 2 id7 1.000 1.000 p0.50 rffff",
                     QStringLiteral("touch 1 id%1 0.500 0.500 p0.50 rffff").arg(folded)}));

    // The same kind of finger down with pen set produces a pen line instead of a touch line.
    play({{"down", 40, 3, .5f, .5f, 0, 0, 1, 0}}, /*pen=*/true);
    EXPECT_EQ(sink.take(), QStringList({"pen 1 tool1 b0 0.500 0.500 p0.50 rffff tff"}));

    // No mouse event is sent in place of the touch either; the list stays empty.
    play({{"down", 50, 4, .5f, .5f, 0, 0, 1, 0}}, false, /*direct=*/false);
    EXPECT_EQ(sink.take(), QStringList()) << "touchpads are not touch screens";
}

// Uses real SDL timers and the real event queue, so it depends on wall-clock delays being long
// enough.
TEST(SdlInputTimers, OnlyTheLatestStartOfATimerExpires)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
    constexpr int kCode = 110;
    // Flushing first keeps events left over from earlier tests out of the count below.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    {
        SdlInputTimers timers(kCode);
        timers.start(IInputTimers::kTrackpadLongPress, 5);
        SDL_Delay(40);                                     // expired and queued ...
        timers.start(IInputTimers::kTrackpadLongPress, 5); // ... then restarted: the first is stale
        timers.start(IInputTimers::kTrackpadLeftRelease, 5);
        // The cancelled left-release never reaches the queue: only two user events are expected
        // below.
        timers.cancel(IInputTimers::kTrackpadLeftRelease);
        EXPECT_TRUE(timers.isRunning(IInputTimers::kTrackpadLongPress));
        SDL_Delay(60);

        SDL_PumpEvents();
        SDL_Event events[8];
        // Only SDL_USEREVENT is taken, because timer expiries arrive as user events whose payload
        // take decodes.
        const int count = SDL_PeepEvents(events, 8, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT);
        QList<int> taken;
        for (int i = 0; i < count; i++) {
            taken.append(timers.take(events[i].user));
        }
        // The first expiry belongs to the start that was replaced, so take answers -1 for it. Only
        // the restart's expiry yields the timer's kind, and after that the timer no longer counts
        // as running.
        EXPECT_EQ(taken, QList<int>({-1, IInputTimers::kTrackpadLongPress}));
        EXPECT_FALSE(timers.isRunning(IInputTimers::kTrackpadLongPress));

        // A later handler does not take this one's expiries.
        SdlInputTimers other(kCode);
        timers.start(IInputTimers::kFullScreenToast, 1);
        SDL_Delay(30);
        SDL_PumpEvents();
        ASSERT_EQ(SDL_PeepEvents(events, 8, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
        // Both handlers share kCode, so the event type alone cannot tell them apart. The instance
        // that did not start the timer answers -1, while the one that did recognises its expiry.
        EXPECT_EQ(other.take(events[0].user), -1);
        EXPECT_EQ(timers.take(events[0].user), int(IInputTimers::kFullScreenToast));
    }
    // This sits after the block so that both SdlInputTimers are destroyed before the subsystems
    // they use shut down.
    SDL_QuitSubSystem(SDL_INIT_EVENTS | SDL_INIT_TIMER);
}

} // namespace
