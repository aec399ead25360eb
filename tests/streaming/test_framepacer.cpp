// The frame pacer without a V-sync source (pacing off): every frame reaches the renderer, a
// backlog is cut to the drop target and counted, and a renderer that cannot render off the main
// thread is driven through render events.
#include <gtest/gtest.h>

#include "manualvsync.h"
#include "streaming/video/ffmpeg-renderers/pacer/pacer.h"
#include "testrenderers.h"

#include <SDL.h>

#include <string>
#include <vector>

namespace {

AVFrame* makeFrame(int shade)
{
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 16;
    frame->height = 16;
    av_frame_get_buffer(frame, 0);
    for (int plane = 0; plane < 3; plane++) {
        const int rows = plane == 0 ? 16 : 8;
        std::fill(frame->data[plane], frame->data[plane] + frame->linesize[plane] * rows,
                  uint8_t(shade));
    }
    frame->pkt_dts = SDL_GetTicks();
    return frame;
}

class FramePacerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
    void TearDown() override { SDL_Quit(); }
};

// Without V-sync every frame goes to the render queue, where it is drawn or, when it arrived while
// another was drawn and the queue history asks for an empty queue, dropped and counted.
TEST_F(FramePacerTest, WithoutVsyncEveryFrameReachesTheRenderQueue)
{
    RecordingRenderer renderer;
    VideoStatistics stats;
    std::vector<std::string> submitted;
    {
        FramePacer pacer(&renderer);
        ASSERT_TRUE(pacer.initialize(nullptr, 60, true));
        for (int i = 0; i < 30; i++) {
            AVFrame* frame = makeFrame(i);
            submitted.push_back(RecordingRenderer::md5Of(frame));
            pacer.submitFrame(frame);
            bool accounted = false;
            for (int wait = 0; wait < 2000 && !accounted; wait++) {
                pacer.collectStatistics(&stats);
                accounted = stats.renderedFrames + stats.pacerDroppedFrames == uint32_t(i + 1);
                if (!accounted) {
                    SDL_Delay(1);
                }
            }
            ASSERT_TRUE(accounted) << "frame " << i;
        }
    }
    EXPECT_EQ(stats.renderedFrames + stats.pacerDroppedFrames, 30u);
    const auto drawn = renderer.md5s();
    EXPECT_EQ(drawn.size(), stats.renderedFrames);
    // Drawn in submission order.
    size_t next = 0;
    for (const std::string& md5 : drawn) {
        while (next < submitted.size() && submitted[next] != md5) {
            next++;
        }
        ASSERT_LT(next, submitted.size()) << "frame drawn out of order";
        next++;
    }
}

TEST_F(FramePacerTest, BacklogIsDroppedAndCounted)
{
    RecordingRenderer renderer;
    VideoStatistics stats;
    {
        FramePacer pacer(&renderer);
        ASSERT_TRUE(pacer.initialize(nullptr, 60, false));
        renderer.hold(true);
        pacer.submitFrame(makeFrame(1));
        ASSERT_TRUE(renderer.waitFor(1, true));
        // Three more wait while the first is drawn; with no render-queue history yet the target
        // is an empty queue, so all three go.
        for (int i = 2; i <= 4; i++) {
            pacer.submitFrame(makeFrame(i));
        }
        renderer.hold(false);
        ASSERT_TRUE(renderer.waitFor(1));
        // Next frame proves the render thread went on after the drop.
        for (int i = 0; i < 200 && stats.pacerDroppedFrames < 3; i++) {
            SDL_Delay(5);
            pacer.collectStatistics(&stats);
        }
        pacer.submitFrame(makeFrame(9));
        ASSERT_TRUE(renderer.waitFor(2));
        SDL_Delay(20); // the count follows the drawing
        pacer.collectStatistics(&stats);
    }
    EXPECT_EQ(stats.pacerDroppedFrames, 3u);
    EXPECT_EQ(stats.renderedFrames, 2u);
    EXPECT_EQ(renderer.md5s().back(), RecordingRenderer::md5Of(makeFrame(9)));
}

TEST_F(FramePacerTest, MainThreadRendererGetsRenderEvents)
{
    RecordingRenderer renderer(false);
    VideoStatistics stats;
    FramePacer pacer(&renderer);
    ASSERT_TRUE(pacer.initialize(nullptr, 60, false));
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    pacer.submitFrame(makeFrame(7));
    SDL_Event event;
    ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
    EXPECT_EQ(event.user.code, kUserEventRenderFrame);
    EXPECT_TRUE(renderer.md5s().empty()) << "nothing drawn before the main thread asks";

    pacer.renderOnMainThread();
    ASSERT_EQ(renderer.md5s().size(), 1u);
    EXPECT_EQ(renderer.md5s()[0], RecordingRenderer::md5Of(makeFrame(7)));
    pacer.renderOnMainThread(); // nothing queued: no effect
    pacer.collectStatistics(&stats);
    EXPECT_EQ(stats.renderedFrames, 1u);
}

// A main thread that does not keep up: the render queue keeps the newest four frames and the
// older ones are dropped and counted; the first drawing then trims the queue by the usual rule.
// Every submitted frame is either shown or a pacer drop.
TEST_F(FramePacerTest, FramesAMainThreadRendererFallsBehindOnAreCounted)
{
    RecordingRenderer renderer(false);
    FramePacer pacer(&renderer);
    ASSERT_TRUE(pacer.initialize(nullptr, 60, false));
    for (int i = 0; i < 10; i++) {
        pacer.submitFrame(makeFrame(i));
    }
    for (int i = 0; i < 10; i++) {
        pacer.renderOnMainThread();
    }
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    VideoStatistics stats;
    pacer.collectStatistics(&stats);
    EXPECT_EQ(stats.renderedFrames, 1u);
    EXPECT_EQ(stats.pacerDroppedFrames, 9u) << "six over the queue's bound, three by the target";
    ASSERT_EQ(renderer.md5s().size(), 1u);
    EXPECT_EQ(renderer.md5s()[0], RecordingRenderer::md5Of(makeFrame(6)));
}

// A 120 fps stream on a 60 Hz display with pacing: two frames arrive per vertical blank, one is
// shown, and the other is dropped by the pacer and counted, every blank; the shown ones are the
// newest of each pair.
TEST_F(FramePacerTest, PacingHalvesA120FpsStreamOnA60HzDisplay)
{
    RecordingRenderer renderer;
    VideoStatistics stats;
    std::vector<std::string> newest;
    {
        FramePacer pacer(&renderer);
        auto* vsync = new ManualVsyncSource();
        ASSERT_TRUE(pacer.initialize(nullptr, 120, true, vsync));
        ASSERT_EQ(pacer.displayRefreshRate(), 60);
        for (int blank = 0; blank < 60; blank++) {
            pacer.submitFrame(makeFrame(2 * blank));
            AVFrame* second = makeFrame(2 * blank + 1);
            newest.push_back(RecordingRenderer::md5Of(second));
            pacer.submitFrame(second);
            ASSERT_TRUE(vsync->tick()) << "blank " << blank;
            ASSERT_TRUE(renderer.waitFor(size_t(blank + 1))) << "blank " << blank;
        }
        vsync->finish();
        SDL_Delay(20);
        pacer.collectStatistics(&stats);
    }
    EXPECT_EQ(stats.renderedFrames, 60u);
    EXPECT_EQ(stats.pacerDroppedFrames, 60u);
    EXPECT_EQ(renderer.md5s(), newest);
}

// At 30 fps on 60 Hz nothing is dropped: a blank with no frame waits briefly for one and passes.
TEST_F(FramePacerTest, PacingKeepsEveryFrameOfASlowerStream)
{
    RecordingRenderer renderer;
    VideoStatistics stats;
    {
        FramePacer pacer(&renderer);
        auto* vsync = new ManualVsyncSource();
        ASSERT_TRUE(pacer.initialize(nullptr, 30, true, vsync));
        for (int frame = 0; frame < 30; frame++) {
            pacer.submitFrame(makeFrame(frame));
            ASSERT_TRUE(vsync->tick());
            ASSERT_TRUE(vsync->tick()) << "a blank without a frame";
            ASSERT_TRUE(renderer.waitFor(size_t(frame + 1)));
        }
        vsync->finish();
        SDL_Delay(20);
        pacer.collectStatistics(&stats);
    }
    EXPECT_EQ(stats.renderedFrames, 30u);
    EXPECT_EQ(stats.pacerDroppedFrames, 0u);
}

TEST_F(FramePacerTest, RatesBelowTwoAreRefused)
{
    RecordingRenderer renderer;
    VideoStatistics stats;
    for (int fps : {0, 1, -60}) {
        FramePacer pacer(&renderer);
        EXPECT_FALSE(pacer.initialize(nullptr, fps, true, new ManualVsyncSource())) << fps;
    }
    FramePacer pacer(&renderer);
    EXPECT_TRUE(pacer.initialize(nullptr, 2, false));
}

// A stalled stream (no frame for a while) still shows an overlay change: the last frame is drawn
// again with it, once per change, and not counted as a rendered frame. While frames flow, the
// next frame carries the change and nothing is drawn twice.
TEST_F(FramePacerTest, OverlayChangeRedrawsTheLastFrameOfAStalledStream)
{
    for (const bool renderThread : {true, false}) {
        SCOPED_TRACE(renderThread ? "render thread" : "main thread");
        RecordingRenderer renderer(renderThread);
        FramePacer pacer(&renderer);
        ASSERT_TRUE(pacer.initialize(nullptr, 60, false));
        const auto drawAll = [&](size_t count) {
            for (int i = 0; i < 60 && renderer.md5s().size() < count; i++) {
                SDL_Event event;
                while (SDL_PollEvent(&event)) {
                    pacer.renderOnMainThread();
                }
                SDL_Delay(5);
            }
            return renderer.md5s().size();
        };

        AVFrame* frame = makeFrame(40);
        const std::string last = RecordingRenderer::md5Of(frame);
        pacer.submitFrame(frame);
        ASSERT_EQ(drawAll(1), 1u);

        // Changed right after a frame: not stalled yet, nothing drawn.
        renderer.overlayChanged(Overlay::OverlayStatus);
        pacer.refreshOverlays();
        EXPECT_EQ(drawAll(2), 1u);

        // Stalled: drawn again, once.
        SDL_Delay(150);
        pacer.refreshOverlays();
        EXPECT_EQ(drawAll(2), 2u);
        pacer.refreshOverlays();
        EXPECT_EQ(drawAll(3), 2u) << "no change, no redraw";
        SDL_Delay(150);
        renderer.overlayChanged(Overlay::OverlayStatus);
        pacer.refreshOverlays();
        EXPECT_EQ(drawAll(3), 3u);

        const auto drawn = renderer.md5s();
        EXPECT_EQ(drawn[1], last);
        EXPECT_EQ(drawn[2], last);
        VideoStatistics stats;
        pacer.collectStatistics(&stats);
        EXPECT_EQ(stats.renderedFrames, 1u) << "redraws are not new frames";
    }
}

} // namespace
