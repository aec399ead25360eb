// The frame pacer built with ThreadSanitizer: 200 start/stop cycles, each with frames arriving
// from a decoding thread while the V-sync and render threads run (the platform's timer source
// and a manual one in turn), and the pacer destroyed mid-stream. Any data race fails the run.
#include "manualvsync.h"
#include "platform/vsync.h"
#include "streaming/video/ffmpeg-renderers/pacer/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CountingRenderer : public IFFmpegRenderer
{
public:
    bool setup(const DecoderParams&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    void drawFrame(AVFrame*) override { drawn++; }
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    bool supportsDirectRendering() override { return true; }
    bool acceptsPixelFormat(int, AVPixelFormat) override { return true; }
    std::atomic<int> drawn{0};
};

AVFrame* frame()
{
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    av_frame_get_buffer(f, 0);
    f->pkt_dts = SDL_GetTicks();
    return f;
}

TEST(FramePacerThreads, TwoHundredStartsAndStopsWithoutARace)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    CountingRenderer renderer;
    for (int cycle = 0; cycle < 200; cycle++) {
        VideoStatistics stats;
        const bool manual = cycle % 2 == 0;
        ManualVsyncSource* vsync = manual ? new ManualVsyncSource() : nullptr;
        FramePacer pacer(&renderer);
        ASSERT_TRUE(pacer.initialize(nullptr, cycle % 3 == 0 ? 120 : 60, true, vsync));
        // The decoding thread submits and, as it does once a second, reads the counts.
        std::thread decoder([&pacer, &stats] {
            for (int i = 0; i < 6; i++) {
                pacer.submitFrame(frame());
                pacer.collectStatistics(&stats);
            }
        });
        if (manual) {
            for (int blank = 0; blank < 3; blank++) {
                ASSERT_TRUE(vsync->tick());
            }
        } else {
            SDL_Delay(20);
        }
        decoder.join();
        if (manual) {
            vsync->finish();
        }
    }
    EXPECT_GT(renderer.drawn.load(), 200);
    SDL_Quit();
}

} // namespace
