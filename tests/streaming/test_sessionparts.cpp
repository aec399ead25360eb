// The session's parts that need no host: the order of the video formats it offers, the stream
// window's first size, and the toast queue on the status overlay.
#include "streaming/session.h"
#include "streaming/video/overlaymanager.h"
#include "streaming/videoformats.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>
#include <vector>

namespace {

TEST(VideoFormatPreferenceList, DropsDemotesAndMatchesTheHost)
{
    struct Case
    {
        const char* name;
        QList<int> start;
        int drop;
        int demote;
        QList<int> expected;
    };
    const Case cases[] = {
        {"drop 10-bit keeps order",
         VideoFormatPreferenceList::allFormats().formats(),
         VFMT_MASK_10BIT,
         0,
         {VFMT_AV1_444, VFMT_AV1, VFMT_HEVC_444, VFMT_HEVC, VFMT_H264_444, VFMT_H264}},
        {"demote HEVC then AV1: H.264 first, HEVC before AV1",
         {VFMT_AV1, VFMT_HEVC, VFMT_H264},
         0,
         VFMT_MASK_AV1,
         {VFMT_HEVC, VFMT_H264, VFMT_AV1}},
        {"demote everything not 4:4:4 keeps both groups' order",
         {VFMT_HEVC_444, VFMT_HEVC, VFMT_H264_444, VFMT_H264},
         0,
         ~VFMT_MASK_YUV444,
         {VFMT_HEVC_444, VFMT_H264_444, VFMT_HEVC, VFMT_H264}},
        {"drop all but H.264",
         VideoFormatPreferenceList::allFormats().formats(),
         ~VFMT_MASK_H264,
         0,
         {VFMT_H264_444, VFMT_H264}},
        {"drop from an empty list", {}, VFMT_MASK_AV1, VFMT_MASK_HEVC, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFormatPreferenceList list(c.start);
        if (c.drop != 0) {
            list.dropFormats(c.drop);
        }
        if (c.demote != 0) {
            list.demoteFormats(c.demote);
        }
        EXPECT_EQ(list.formats(), c.expected);
    }

    // Automatic codec, no hardware HEVC, HDR off: HEVC then AV1 demoted behind H.264.
    VideoFormatPreferenceList automatic = VideoFormatPreferenceList::allFormats();
    automatic.demoteFormats(VFMT_MASK_HEVC);
    automatic.demoteFormats(VFMT_MASK_AV1);
    automatic.dropFormats(VFMT_MASK_YUV444);
    automatic.dropFormats(VFMT_MASK_10BIT);
    EXPECT_EQ(automatic.formats(), QList<int>({VFMT_H264, VFMT_HEVC, VFMT_AV1}));

    // The stand-in host's default flags (H.264, HEVC, HEVC Main10, AV1, AV1 Main10).
    EXPECT_EQ(automatic.hostSupportedFormats(0x30301), VFMT_H264 | VFMT_HEVC | VFMT_AV1);
    EXPECT_EQ(VideoFormats::formatsFromHostFlags(0x7F0301), 0xFF05);
    EXPECT_EQ(VideoFormats::formatsFromHostFlags(0), 0);
}

TEST(SessionWindow, FirstSizeFitsEightyPercentOfTheDisplay)
{
    struct Case
    {
        int streamWidth, streamHeight;
        SDL_Rect usable;
        int width, height;
    };
    const Case cases[] = {
        // Smaller than the box in both dimensions: the stream's own size.
        {1280, 720, {0, 0, 1920, 1040}, 1280, 720},
        // Box 1536x832 (832 from ceil(0.8 x 1040)); 16:9 in it: height bound.
        {1920, 1080, {0, 0, 1920, 1040}, 1480, 832},
        // Width bound: box 1024x1638 (ceil(1638.4) = 1639, rounded down to even).
        {1920, 1080, {0, 0, 1280, 2048}, 1024, 576},
        // Odd usable sizes round the box down to even numbers.
        {3840, 2160, {0, 0, 1001, 1001}, 800, 450},
        // As wide as the box but shorter: still scaled.
        {1536, 400, {0, 0, 1920, 1080}, 1536, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.streamWidth) + "x" + std::to_string(c.streamHeight) + " in " +
                     std::to_string(c.usable.w) + "x" + std::to_string(c.usable.h));
        const SDL_Rect size = Session::windowSizeForStream(c.streamWidth, c.streamHeight, c.usable);
        EXPECT_EQ(size.w, c.width);
        EXPECT_EQ(size.h, c.height);
    }
}

// What the status overlay showed, sampled until `untilMs`.
struct OverlaySample
{
    qint64 atMs;
    bool shown;
    std::string text;
};

std::vector<OverlaySample> watchStatusOverlay(const QElapsedTimer& clock, qint64 untilMs)
{
    Overlay::OverlayController& overlays = Overlay::overlayController();
    std::vector<OverlaySample> changes;
    while (clock.elapsed() < untilMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const bool shown = overlays.isOverlayEnabled(Overlay::OverlayStatus);
        const std::string text = overlays.overlayText(Overlay::OverlayStatus);
        if (changes.empty() || changes.back().shown != shown ||
            (shown && changes.back().text != text)) {
            changes.push_back({clock.elapsed(), shown, text});
        }
    }
    return changes;
}

TEST(SessionToasts, QueuedToastsEachStayTheirTimeWithAGapBetween)
{
    constexpr int kDurationMs = 200;
    Session session(nullptr, NvApp());
    QElapsedTimer clock;
    clock.start();
    session.showOverlayToast(QStringLiteral("first"), kDurationMs);
    // No duration of its own: the one given last applies.
    session.showOverlayToast(QStringLiteral("second"), 0);
    // A hide request while a toast holds the panel (a connection warning clearing up) is ignored.
    Overlay::overlayController().setOverlayState(Overlay::OverlayStatus, false);

    const std::vector<OverlaySample> changes = watchStatusOverlay(clock, 4 * kDurationMs);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_TRUE(changes[0].shown);
    EXPECT_EQ(changes[0].text, "first");
    EXPECT_FALSE(changes[1].shown);
    EXPECT_TRUE(changes[2].shown);
    EXPECT_EQ(changes[2].text, "second");
    EXPECT_FALSE(changes[3].shown);
    // Qt's coarse timers may fire up to 5 % early, and samples are whole milliseconds apart.
    constexpr qint64 kShortestStayMs = kDurationMs * 9 / 10;
    EXPECT_GE(changes[1].atMs, kShortestStayMs);
    EXPECT_GE(changes[2].atMs - changes[1].atMs, 45) << "50 ms between toasts";
    EXPECT_GE(changes[3].atMs - changes[2].atMs, kShortestStayMs);
}

TEST(SessionToasts, GamepadMouseNoticeFollowsTheCount)
{
    Session session(nullptr, NvApp());
    Overlay::OverlayController& overlays = Overlay::overlayController();
    session.updateGamepadMouseNotice(true);
    session.updateGamepadMouseNotice(true);
    EXPECT_TRUE(overlays.isOverlayEnabled(Overlay::OverlayStatus));
    EXPECT_EQ(overlays.overlayText(Overlay::OverlayStatus),
              "Gamepad mouse mode active\nLong press Start to deactivate");
    session.updateGamepadMouseNotice(false);
    EXPECT_TRUE(overlays.isOverlayEnabled(Overlay::OverlayStatus)) << "one gamepad still emulates";
    session.updateGamepadMouseNotice(false);
    EXPECT_FALSE(overlays.isOverlayEnabled(Overlay::OverlayStatus));
}

} // namespace
