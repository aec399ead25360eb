// Presenting one decoded 1920x1080 4:2:0 picture in a window, per path, on this machine (under
// scripts/sandbox for Xvfb; skipped without an X display). One iteration is one picture, from
// the decoded frame in main memory to the present call returning (the X server has the picture).
//   sdl_bare:     the reference, SDL alone: a YV12 streaming texture updated, copied, presented
//                 (what any SDL program does; the OpenGL driver is Mesa's llvmpipe without a GPU).
//   sdl_renderer: SdlRenderer::drawFrame (the same, plus the viewport and overlay steps).
//   window_image: WindowImageRenderer::drawFrame: swscale into the window's MIT-SHM image, put.
// Each at the window sizes 1920x1080 (no scaling) and 1280x720 (scaled down). Decoding is left
// out (bench_decode has it); the picture is the same detailed frame every time.
#include <benchmark/benchmark.h>

#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpeg-renderers/windowimagerenderer.h"

#include <SDL.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

enum class Path
{
    SdlBare,
    SdlRenderer,
    WindowImage,
};

bool haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

AVFrame* detailedFrame()
{
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    uint32_t state = 1;
    for (int plane = 0; plane < 3; plane++) {
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        const int columns = plane == 0 ? kWidth : kWidth / 2;
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < columns; x++) {
                state = state * 1664525u + 1013904223u;
                frame->data[plane][y * frame->linesize[plane] + x] =
                    static_cast<uint8_t>(16 + (state >> 24) % 220);
            }
        }
    }
    return frame;
}

void present(benchmark::State& state, Path path, int windowWidth, int windowHeight)
{
    if (!haveDisplay()) {
        state.SkipWithError("needs an X display (run under scripts/sandbox)");
        return;
    }
    // Once for the run: SDL's X11 driver does not come back after its video is quit.
    static const bool s_VideoReady = [] {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_WARN);
        return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }();
    if (!s_VideoReady) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_Window* window =
        SDL_CreateWindow("bench_present", 0, 0, windowWidth, windowHeight, SDL_WINDOW_SHOWN);
    AVFrame* frame = detailedFrame();
    std::unique_ptr<IFFmpegRenderer> renderer;
    SDL_Renderer* bare = nullptr;
    SDL_Texture* texture = nullptr;
    bool ready = window != nullptr && frame != nullptr;
    if (ready && path == Path::SdlBare) {
        bare = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
        texture = bare == nullptr ? nullptr
                                  : SDL_CreateTexture(bare, SDL_PIXELFORMAT_YV12,
                                                      SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
        ready = texture != nullptr;
    } else if (ready) {
        if (path == Path::SdlRenderer) {
            renderer = std::make_unique<SdlRenderer>();
        } else {
            renderer = std::make_unique<WindowImageRenderer>();
        }
        DecoderParams params;
        params.window = window;
        params.videoFormat = VFMT_H264;
        params.width = kWidth;
        params.height = kHeight;
        params.frameRate = 60;
        ready = renderer->setup(params);
    }
    if (!ready) {
        state.SkipWithError("could not set the path up");
    } else {
        for (auto _ : state) {
            if (bare != nullptr) {
                SDL_UpdateYUVTexture(texture, nullptr, frame->data[0], frame->linesize[0],
                                     frame->data[1], frame->linesize[1], frame->data[2],
                                     frame->linesize[2]);
                SDL_RenderClear(bare);
                SDL_RenderCopy(bare, texture, nullptr, nullptr);
                SDL_RenderPresent(bare);
            } else {
                renderer->drawFrame(frame);
            }
        }
        state.counters["fps"] =
            benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    }
    renderer.reset();
    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
    }
    if (bare != nullptr) {
        SDL_DestroyRenderer(bare);
    }
    av_frame_free(&frame);
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
}

} // namespace

BENCHMARK_CAPTURE(present, sdl_bare_1080, Path::SdlBare, 1920, 1080)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(present, sdl_renderer_1080, Path::SdlRenderer, 1920, 1080)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(present, window_image_1080, Path::WindowImage, 1920, 1080)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(present, sdl_bare_720, Path::SdlBare, 1280, 720)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(present, sdl_renderer_720, Path::SdlRenderer, 1280, 720)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(present, window_image_720, Path::WindowImage, 1280, 720)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

BENCHMARK_MAIN();
