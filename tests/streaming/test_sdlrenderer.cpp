// The SDL renderer, the window image renderer, the generic hardware back end, and
// fitRectToAspect.
//
// The drawing tests open real SDL windows on an X server (scripts/sandbox provides Xvfb) with
// every SDL render driver this SDL was built with and with the window image renderer (the
// pseudo-driver "windowimage"), draw synthetic frames of flat Y'CbCr patches
// and read the window back from the X server after present, comparing with the RGB that the
// BT.601 / BT.709 matrices give. Without a DISPLAY they are skipped.
#include <gtest/gtest.h>

#include "sdllog.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/genhwaccel.h"
#include "streaming/video/ffmpeg-renderers/presentation.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpeg-renderers/windowimagerenderer.h"
#include "streaming/video/overlaymanager.h"
#include "windowcapture.h"

#include <QImage>
#include <QString>

#include <SDL.h>
#include <SDL_ttf.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// ---- Colours ---------------------------------------------------------------------------------

struct Ycc
{
    uint8_t y, cb, cr;
};

struct Rgb
{
    int r, g, b;
};

Rgb rgbOf(uint32_t pixel)
{
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
}

int to8(double value)
{
    return std::clamp(static_cast<int>(std::lround(value * 255.0)), 0, 255);
}

// The standard Y'CbCr -> R'G'B' of ITU-R BT.601 / BT.709, limited (16-235/240) or full range.
Rgb expectedRgb(Ycc c, AVColorSpace space, bool fullRange)
{
    const double kr = space == AVCOL_SPC_BT709 ? 0.2126 : 0.299;
    const double kb = space == AVCOL_SPC_BT709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    double y, pb, pr;
    if (fullRange) {
        y = c.y / 255.0;
        pb = (c.cb - 128) / 255.0;
        pr = (c.cr - 128) / 255.0;
    } else {
        y = (c.y - 16) / 219.0;
        pb = (c.cb - 128) / 224.0;
        pr = (c.cr - 128) / 224.0;
    }
    const double r = y + 2.0 * (1.0 - kr) * pr;
    const double b = y + 2.0 * (1.0 - kb) * pb;
    const double g = (y - kr * r - kb * b) / kg;
    return {to8(r), to8(g), to8(b)};
}

// The inverse, limited-range BT.601, for building test pictures from RGB.
Ycc yccOf601(Rgb c)
{
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double pb = (b - y) / 1.772;
    const double pr = (r - y) / 1.402;
    return {static_cast<uint8_t>(std::lround(16 + 219 * y)),
            static_cast<uint8_t>(std::lround(128 + 224 * pb)),
            static_cast<uint8_t>(std::lround(128 + 224 * pr))};
}

int channelError(Rgb a, Rgb b)
{
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string describe(Rgb c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}

// Four moderately saturated patches that stay inside the RGB cube under all four matrices.
const std::vector<Ycc> kBars = {{128, 128, 128}, {90, 110, 190}, {150, 90, 80}, {70, 180, 120}};

// Sixteen more patches spread over the whole Y'CbCr range (some outside the RGB cube, which every
// path clamps), from a fixed seed.
std::vector<Ycc> sweepBars()
{
    std::vector<Ycc> bars;
    uint32_t state = 12345;
    auto next = [&](int low, int high) {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(low + (state >> 16) % (high - low + 1));
    };
    for (int i = 0; i < 16; i++) {
        const uint8_t y = next(16, 235);
        const uint8_t cb = next(16, 240);
        bars.push_back({y, cb, next(16, 240)});
    }
    return bars;
}

// ---- Frames ----------------------------------------------------------------------------------

struct FrameDeleter
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of equal-width vertical bars (bar boundaries on even columns keep chroma flat).
FramePtr makeBarsFrame(AVPixelFormat format, int width, int height, const std::vector<Ycc>& bars,
                       AVColorSpace space = AVCOL_SPC_BT470BG,
                       AVColorRange range = AVCOL_RANGE_MPEG)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    frame->colorspace = space;
    frame->color_range = range;

    auto barAt = [&](int x) {
        return bars[std::min(static_cast<size_t>(x) * bars.size() / width, bars.size() - 1)];
    };
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            frame->data[0][y * frame->linesize[0] + x] = barAt(x).y;
        }
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int chromaWidth = AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
    const int chromaHeight = AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
    for (int y = 0; y < chromaHeight; y++) {
        for (int x = 0; x < chromaWidth; x++) {
            const Ycc c = barAt(x << desc->log2_chroma_w);
            if (format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_NV21) {
                uint8_t* pair = frame->data[1] + y * frame->linesize[1] + 2 * x;
                pair[0] = format == AV_PIX_FMT_NV12 ? c.cb : c.cr;
                pair[1] = format == AV_PIX_FMT_NV12 ? c.cr : c.cb;
            } else {
                frame->data[1][y * frame->linesize[1] + x] = c.cb;
                frame->data[2][y * frame->linesize[2] + x] = c.cr;
            }
        }
    }
    return frame;
}

// ---- Windows and renderers -------------------------------------------------------------------

// Not an SDL driver: the renderer that fills a window image on the CPU.
const std::string kWindowImage = "windowimage";

std::vector<std::string> renderDrivers()
{
    std::vector<std::string> names;
    for (int i = 0; i < SDL_GetNumRenderDrivers(); i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0) {
            names.emplace_back(info.name);
        }
    }
    names.emplace_back(kWindowImage);
    return names;
}

// Drivers that must work under Xvfb with Mesa; any other driver SDL was built with may be
// unusable here and is skipped when it cannot be created.
bool isRequiredDriver(const std::string& name)
{
    return name == "opengl" || name == "opengles2" || name == "software" || name == kWindowImage;
}

// Tolerance in 8-bit steps per channel between the window and the exact matrix. Measured here
// (Mesa llvmpipe, SDL 2.26, FFmpeg 5.1) over the named bars and a 16-colour sweep, the largest
// error is 2 on every path: OpenGL and OpenGL ES convert in float shaders but sample 8-bit
// textures and round the 4:2:0 chroma through linear filtering; the software renderer converts
// with SDL's 8-bit fixed-point tables; swscale (CPU conversion, 4:4:4 and full-range BT.709)
// works in 15-bit fixed point without SWS_ACCURATE_RND. 4 leaves margin for other Mesa builds
// without letting a wrong matrix or range through (those move some bar by 12 or more).
constexpr int kTolerance = 4;

class Harness
{
public:
    ~Harness() { close(); }

    void close()
    {
        delete renderer;
        renderer = nullptr;
        if (window != nullptr) {
            SDL_DestroyWindow(window);
            window = nullptr;
        }
    }

    // Opens a window and sets the renderer up on the given SDL driver ("" = SDL's choice).
    // Records a failure (required driver) or a skip (optional driver) and returns false when
    // the driver asked for is not the one that came up.
    bool open(const std::string& driver, int width, int height, int videoFormat,
              bool ignoreAspectRatio = false, bool vsync = false)
    {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, driver.c_str());
        window = SDL_CreateWindow("sdlrenderer test", SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, width, height, SDL_WINDOW_SHOWN);
        if (window == nullptr) {
            ADD_FAILURE() << "SDL_CreateWindow: " << SDL_GetError();
            return false;
        }
        DecoderParams params;
        params.window = window;
        params.videoFormat = videoFormat;
        params.width = width;
        params.height = height;
        params.frameRate = 60;
        params.enableVsync = vsync;
        params.ignoreAspectRatio = ignoreAspectRatio;
        if (driver == kWindowImage) {
            renderer = new WindowImageRenderer();
        } else {
            renderer = new SdlRenderer();
        }
        if (!renderer->setup(params)) {
            ADD_FAILURE() << "setup failed on driver " << driver;
            return false;
        }
        std::string error;
        if (!redirectWindow(window, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        backend = backendName();
        if (!driver.empty() && backend != driver) {
            if (isRequiredDriver(driver)) {
                ADD_FAILURE() << "driver " << driver << " came up as " << backend;
            } else {
                // Marks the running test skipped (GTEST_SKIP returns from the lambda only).
                [&] {
                    GTEST_SKIP() << "driver " << driver << " is not usable here (got " << backend
                                 << ")";
                }();
            }
            return false;
        }
        return true;
    }

    std::string backendName() const
    {
        if (dynamic_cast<WindowImageRenderer*>(renderer) != nullptr) {
            return kWindowImage;
        }
        SDL_RendererInfo info;
        SDL_Renderer* sdlRenderer = SDL_GetRenderer(window);
        if (sdlRenderer == nullptr || SDL_GetRendererInfo(sdlRenderer, &info) != 0) {
            return "";
        }
        return info.name;
    }

    Uint32 rendererFlags() const
    {
        SDL_RendererInfo info;
        SDL_GetRendererInfo(SDL_GetRenderer(window), &info);
        return info.flags;
    }

    CapturedWindow capture() const
    {
        CapturedWindow image;
        std::string error;
        EXPECT_TRUE(captureWindow(window, &image, &error)) << error;
        return image;
    }

    SDL_Window* window = nullptr;
    IFFmpegRenderer* renderer = nullptr;
    std::string backend;
};

// Every test here needs SDL on an X server.
class SdlWindowTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        s_HaveDisplay = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
        if (!s_HaveDisplay) {
            return;
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // As the decoder sets it: linear filtering when the video is scaled.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
        s_VideoReady = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        if (!s_VideoReady) {
            s_InitError = SDL_GetError();
        }
    }
    static void TearDownTestSuite()
    {
        if (s_VideoReady) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            s_VideoReady = false;
        }
    }

protected:
    void SetUp() override
    {
        if (!s_HaveDisplay) {
            GTEST_SKIP() << "needs an X display (run through scripts/sandbox)";
        }
        ASSERT_TRUE(s_VideoReady) << "SDL_InitSubSystem(VIDEO): " << s_InitError;
    }

    static inline bool s_HaveDisplay = false;
    static inline bool s_VideoReady = false;
    static inline std::string s_InitError;
};

// Checks each bar's centre on a row of the window; `videoRect` is where the frame was drawn.
void expectBars(const CapturedWindow& image, const SDL_Rect& videoRect, int frameWidth,
                const std::vector<Ycc>& bars, AVColorSpace space, bool fullRange, int tolerance,
                const std::string& what)
{
    ASSERT_GT(image.width, 0);
    const int y = videoRect.y + videoRect.h / 2;
    for (size_t i = 0; i < bars.size(); i++) {
        const double frameX = (i + 0.5) * frameWidth / bars.size();
        const int x = videoRect.x + static_cast<int>(frameX * videoRect.w / frameWidth);
        const Rgb got = rgbOf(image.at(x, y));
        const Rgb want = expectedRgb(bars[i], space, fullRange);
        EXPECT_LE(channelError(got, want), tolerance)
            << what << ": bar " << i << " at (" << x << ", " << y << ") is " << describe(got)
            << ", expected " << describe(want);
    }
}

const char* formatName(AVPixelFormat format)
{
    return av_get_pix_fmt_name(format);
}

} // namespace

// ---- fitRectToAspect -------------------------------------------------------------------------

struct FitCase
{
    SDL_Rect src;
    SDL_Rect dst;
    SDL_Rect expected;
};

TEST(FitRectToAspect, LetterboxesPillarboxesCeilsAndHalvesTheMargin)
{
    const FitCase cases[] = {
        // Same aspect: untouched.
        {{0, 0, 1280, 720}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        // 4:3 in 16:9: pillarbox.
        {{0, 0, 640, 480}, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
        {{0, 0, 240, 180}, {0, 0, 640, 360}, {80, 0, 480, 360}},
        // 16:9 in 4:3: letterbox.
        {{0, 0, 1920, 1080}, {0, 0, 1024, 768}, {0, 96, 1024, 576}},
        {{0, 0, 320, 180}, {0, 0, 400, 300}, {0, 37, 400, 225}},
        // Odd sizes: h' = ceil(1080 * 1001 / 1920) = ceil(563.06) = 564, margin 437 / 2 = 218.
        {{0, 0, 1920, 1080}, {0, 0, 1001, 1001}, {0, 218, 1001, 564}},
        // w' = ceil(361 * 320 / 240) = ceil(481.33) = 482 (h' = 481 > 361), margin 159 / 2 = 79.
        {{0, 0, 320, 240}, {0, 0, 641, 361}, {79, 0, 482, 361}},
        // w' = ceil(500 * 800 / 600) = ceil(666.67) = 667, margin 334 / 2 = 167.
        {{0, 0, 800, 600}, {0, 0, 1001, 500}, {167, 0, 667, 500}},
        // The destination's origin is kept and the margin added to it.
        {{0, 0, 1280, 720}, {10, 20, 799, 600}, {10, 95, 799, 450}},
        {{0, 0, 640, 480}, {100, 50, 1920, 1080}, {340, 50, 1440, 1080}},
        // h' = ceil(1 * 99 / 2) = 50 exceeds 49 by the ceil alone: width w' = ceil(49 * 2) = 98.
        {{0, 0, 2, 1}, {0, 0, 99, 49}, {0, 0, 98, 49}},
        // h' = ceil(99 / 2) = 50 fits 51: the odd margin 1 / 2 = 0.
        {{0, 0, 2, 1}, {0, 0, 99, 51}, {0, 0, 99, 50}},
        // Portrait source in a landscape window.
        {{0, 0, 1080, 1920}, {0, 0, 1920, 1080}, {656, 0, 608, 1080}},
    };
    for (const FitCase& c : cases) {
        SDL_Rect dst = c.dst;
        StreamUtils::fitRectToAspect(&c.src, &dst);
        EXPECT_TRUE(dst.x == c.expected.x && dst.y == c.expected.y && dst.w == c.expected.w &&
                    dst.h == c.expected.h)
            << "src " << c.src.w << "x" << c.src.h << " dst " << c.dst.x << "," << c.dst.y << " "
            << c.dst.w << "x" << c.dst.h << " gave " << dst.x << "," << dst.y << " " << dst.w << "x"
            << dst.h;
    }
}

// ---- SdlRenderer without a window ------------------------------------------------------------

struct PixelFormatCase
{
    int videoFormat;
    AVPixelFormat pixelFormat;
    bool accepted;
};

TEST(SdlRendererFormats, AcceptsWhatItCanShowOrConvert)
{
    const PixelFormatCase cases[] = {
        // Plain 8-bit 4:2:0: the four SDL can show directly.
        {VFMT_H264, AV_PIX_FMT_YUV420P, true},
        {VFMT_H264, AV_PIX_FMT_YUVJ420P, true},
        {VFMT_H264, AV_PIX_FMT_NV12, true},
        {VFMT_H264, AV_PIX_FMT_NV21, true},
        {VFMT_HEVC, AV_PIX_FMT_NV12, true},
        {VFMT_AV1, AV_PIX_FMT_YUV420P, true},
        {VFMT_H264, AV_PIX_FMT_YUV444P, false},
        {VFMT_H264, AV_PIX_FMT_YUV422P, false},
        {VFMT_H264, AV_PIX_FMT_P010, false},
        {VFMT_H264, AV_PIX_FMT_BGR0, false},
        {VFMT_HEVC, AV_PIX_FMT_VAAPI, false},
        // 4:4:4 8-bit: any 8-bit format without subsampling.
        {VFMT_H264_444, AV_PIX_FMT_YUV444P, true},
        {VFMT_HEVC_444, AV_PIX_FMT_YUVJ444P, true},
        {VFMT_AV1_444, AV_PIX_FMT_GBRP, true},
        {VFMT_H264_444, AV_PIX_FMT_YUV420P, false},
        {VFMT_H264_444, AV_PIX_FMT_NV12, false},
        {VFMT_H264_444, AV_PIX_FMT_YUV444P10, false},
        // 10-bit 4:2:0 and 4:4:4 (never set up, but the rule is the rule).
        {VFMT_HEVC_MAIN10, AV_PIX_FMT_P010, true},
        {VFMT_AV1_MAIN10, AV_PIX_FMT_YUV420P10, true},
        {VFMT_HEVC_MAIN10, AV_PIX_FMT_YUV420P, false},
        {VFMT_HEVC_MAIN10, AV_PIX_FMT_YUV444P10, false},
        {VFMT_HEVC_444_10, AV_PIX_FMT_YUV444P10, true},
        {VFMT_AV1_444_10, AV_PIX_FMT_P010, false},
        {VFMT_AV1_444_10, AV_PIX_FMT_YUV444P, false},
    };
    SdlRenderer renderer;
    for (const PixelFormatCase& c : cases) {
        EXPECT_EQ(renderer.acceptsPixelFormat(c.videoFormat, c.pixelFormat), c.accepted)
            << "video format 0x" << std::hex << c.videoFormat << std::dec << ", "
            << formatName(c.pixelFormat);
    }
}

TEST(SdlRendererFormats, DefaultsAndWindowChanges)
{
    SdlRenderer renderer;
    EXPECT_EQ(renderer.defaultColorSpace(), kColorSpaceRec601);
    EXPECT_EQ(renderer.defaultColorRange(), kColorRangeLimited);
    EXPECT_EQ(renderer.decoderCapabilities(), 0);
    EXPECT_EQ(renderer.attributes(), 0);
    EXPECT_TRUE(renderer.supportsDirectRendering());
    EXPECT_FALSE(renderer.wantsTestFrame());
    EXPECT_EQ(renderer.rendererKind(), 0);
    EXPECT_EQ(renderer.preferredPixelFormat(VFMT_H264), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(renderer.preferredPixelFormat(VFMT_H264_444), AV_PIX_FMT_YUV444P);

    const struct
    {
        int flags;
        bool absorbed;
    } changes[] = {
        {0, true},
        {WindowChangeInfo::kDisplayChanged, true},
        {WindowChangeInfo::kSizeChanged, false},
        {WindowChangeInfo::kSizeChanged | WindowChangeInfo::kDisplayChanged, false},
        {0x4, false},
    };
    for (const auto& c : changes) {
        WindowChangeInfo info;
        info.stateChangeFlags = c.flags;
        EXPECT_EQ(renderer.absorbWindowChange(info), c.absorbed) << "flags " << c.flags;
    }
}

TEST(SdlRendererFormats, TestFrameChecksTheSoftwareFormat)
{
    SdlLogCapture logs;
    SdlRenderer renderer; // format checks need no window
    FramePtr yuv420 = makeBarsFrame(AV_PIX_FMT_YUV420P, 64, 32, kBars);
    FramePtr yuv444 = makeBarsFrame(AV_PIX_FMT_YUV444P, 64, 32, kBars);
    // Video format 0 until setup: H.264 4:2:0 rules.
    EXPECT_TRUE(renderer.testFrame(yuv420.get()));
    EXPECT_FALSE(renderer.testFrame(yuv444.get()));
    EXPECT_TRUE(logs.contains("Swframe pixel format unsupported: 5")) << logs.text();
}

TEST(SdlRendererFormats, ConfigureCodecContextAccepts)
{
    SdlLogCapture logs;
    SdlRenderer renderer;
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    EXPECT_TRUE(renderer.configureCodecContext(context, nullptr));
    EXPECT_EQ(context->hw_device_ctx, nullptr);
    avcodec_free_context(&context);
    EXPECT_TRUE(logs.contains("Using SDL renderer"));
}

// ---- SdlRenderer setup -----------------------------------------------------------------------

using SdlRendererSetup = SdlWindowTest;

TEST_F(SdlRendererSetup, RefusesTenBitFormats)
{
    for (int videoFormat : {VFMT_HEVC_MAIN10, VFMT_HEVC_444_10, VFMT_AV1_MAIN10, VFMT_AV1_444_10}) {
        SDL_Window* window = SDL_CreateWindow("10-bit", SDL_WINDOWPOS_CENTERED,
                                              SDL_WINDOWPOS_CENTERED, 320, 180, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        DecoderParams params;
        params.window = window;
        params.videoFormat = videoFormat;
        params.width = 320;
        params.height = 180;
        {
            SdlRenderer renderer;
            EXPECT_FALSE(renderer.setup(params)) << std::hex << videoFormat;
            EXPECT_EQ(SDL_GetRenderer(window), nullptr) << "no SDL renderer is made for 10-bit";
        }
        SDL_DestroyWindow(window);
    }
}

TEST_F(SdlRendererSetup, ReportsItsBackendAndRendersOffTheMainThread)
{
    SdlLogCapture logs;
    Harness h;
    ASSERT_TRUE(h.open("", 320, 180, VFMT_H264));
    EXPECT_TRUE(h.renderer->supportsRenderThread());
    EXPECT_TRUE(logs.contains("SDL renderer backend: " + h.backend)) << logs.text();
    EXPECT_FALSE(logs.contains("requires main thread rendering"));
    const char* hint = SDL_GetHint(SDL_HINT_RENDER_DIRECT3D_THREADSAFE);
    ASSERT_NE(hint, nullptr);
    EXPECT_STREQ(hint, "1");
    hint = SDL_GetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS);
    ASSERT_NE(hint, nullptr);
    EXPECT_STREQ(hint, "0");
}

TEST_F(SdlRendererSetup, PresentsWithVsyncOnX11OnlyWhenAsked)
{
    // On X11 (not subsystem 6, Wayland) V-sync is requested from SDL whenever the stream asks.
    for (bool vsync : {false, true}) {
        Harness h;
        ASSERT_TRUE(h.open("opengl", 320, 180, VFMT_H264, false, vsync));
        EXPECT_EQ((h.rendererFlags() & SDL_RENDERER_PRESENTVSYNC) != 0, vsync);
        EXPECT_NE(h.rendererFlags() & SDL_RENDERER_ACCELERATED, 0u);
    }
}

namespace {
int g_FlusherCalls = 0;
void countingFlusher()
{
    g_FlusherCalls++;
    SdlRenderer::discardWindowEvents();
}
} // namespace

TEST_F(SdlRendererSetup, FlushesTheWindowEventsOfRendererCreation)
{
    // The session's hook when one is installed...
    SdlRenderer::setWindowEventFlusher(&countingFlusher);
    g_FlusherCalls = 0;
    {
        Harness h;
        ASSERT_TRUE(h.open("", 320, 180, VFMT_H264));
        EXPECT_EQ(g_FlusherCalls, 1);
    }
    SdlRenderer::setWindowEventFlusher(nullptr);

    // ...else window events pending when the renderer is made are pumped and discarded (a
    // stand-in resize here; the X server may still send its own exposures afterwards).
    SDL_Event resize = {};
    resize.type = SDL_WINDOWEVENT;
    resize.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resize.window.data1 = 12345;
    ASSERT_EQ(SDL_PushEvent(&resize), 1);
    Harness h;
    ASSERT_TRUE(h.open("", 320, 180, VFMT_H264));
    SDL_Event events[64];
    const int count = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    for (int i = 0; i < count; i++) {
        EXPECT_NE(events[i].window.data1, 12345) << "the pending resize survived";
    }
}

TEST_F(SdlRendererSetup, FallsBackToTheSoftwareRendererWithoutOpenGl)
{
    // No GL or EGL library can be loaded: every accelerated driver fails to come up.
    for (const char* var : {"SDL_OPENGL_LIBRARY", "SDL_VIDEO_GL_DRIVER", "SDL_VIDEO_EGL_DRIVER"}) {
        setenv(var, "/nonexistent/libGL-missing.so", 1);
    }
    SdlLogCapture logs;
    {
        Harness h;
        const bool opened = h.open("", 640, 360, VFMT_H264);
        for (const char* var :
             {"SDL_OPENGL_LIBRARY", "SDL_VIDEO_GL_DRIVER", "SDL_VIDEO_EGL_DRIVER"}) {
            unsetenv(var);
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(h.backend, "software");
        EXPECT_TRUE(logs.contains("SDL_CreateRenderer() failed:")) << logs.text();
        EXPECT_TRUE(logs.contains("falling back to the software SDL renderer")) << logs.text();

        FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, 320, 180, kBars);
        h.renderer->drawFrame(frame.get());
        expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, AVCOL_SPC_BT470BG, false, kTolerance,
                   "software fallback");
    }
}

// ---- Colours, per driver, format, matrix and range -------------------------------------------

using ColourCase = std::tuple<std::string, AVPixelFormat, AVColorSpace, bool>;

class SdlRendererColours : public SdlWindowTest, public ::testing::WithParamInterface<ColourCase>
{};

TEST_P(SdlRendererColours, BarsMatchTheStandardMatrix)
{
    const auto& [driver, format, space, fullRange] = GetParam();
    SdlLogCapture logs;
    Harness h;
    const int videoFormat = format == AV_PIX_FMT_YUV444P ? VFMT_H264_444 : VFMT_H264;
    if (!h.open(driver, 640, 360, videoFormat)) {
        return;
    }
    FramePtr frame = makeBarsFrame(format, 320, 180, kBars, space,
                                   fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(h.renderer->testFrame(frame.get()));
    h.renderer->drawFrame(frame.get());
    expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, space, fullRange, kTolerance,
               driver + " " + formatName(format));

    const std::vector<Ycc> sweep = sweepBars();
    frame = makeBarsFrame(format, 320, 180, sweep, space,
                          fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
    h.renderer->drawFrame(frame.get());
    expectBars(h.capture(), {0, 0, 640, 360}, 320, sweep, space, fullRange, kTolerance,
               driver + " " + formatName(format) + " sweep");

    if (driver == kWindowImage) {
        // Every picture is converted on the CPU there.
    } else if (format == AV_PIX_FMT_YUV444P) {
        EXPECT_TRUE(logs.contains("Performing color conversion on CPU due to lack of SDL support "
                                  "for format: yuv444p"))
            << logs.text();
    } else {
        EXPECT_FALSE(logs.contains("for format:")) << logs.text();
    }
}

INSTANTIATE_TEST_SUITE_P(AllDrivers, SdlRendererColours,
                         ::testing::Combine(::testing::ValuesIn(renderDrivers()),
                                            ::testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12,
                                                              AV_PIX_FMT_NV21, AV_PIX_FMT_YUV444P),
                                            ::testing::Values(AVCOL_SPC_BT470BG, AVCOL_SPC_BT709),
                                            ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<ColourCase>& info) {
                             std::string name =
                                 std::get<0>(info.param) + "_" +
                                 formatName(std::get<1>(info.param)) +
                                 (std::get<2>(info.param) == AVCOL_SPC_BT709 ? "_bt709"
                                                                             : "_bt601") +
                                 (std::get<3>(info.param) ? "_full" : "_limited");
                             return name;
                         });

// ---- Per-driver behaviour --------------------------------------------------------------------

class SdlRendererDriver : public SdlWindowTest, public ::testing::WithParamInterface<std::string>
{};

TEST_P(SdlRendererDriver, ColourSpaceChangeRecreatesTheTexture)
{
    Harness h;
    if (!h.open(GetParam(), 640, 360, VFMT_H264)) {
        return;
    }
    // Same samples, different matrix or range: only a new texture (new conversion) shows them
    // right, and every step differs visibly from the one before.
    const std::pair<AVColorSpace, bool> sequence[] = {
        {AVCOL_SPC_BT470BG, false}, {AVCOL_SPC_BT709, false},     {AVCOL_SPC_BT470BG, true},
        {AVCOL_SPC_BT709, true},    {AVCOL_SPC_SMPTE170M, false},
    };
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        for (const auto& [space, fullRange] : sequence) {
            FramePtr frame = makeBarsFrame(format, 320, 180, kBars, space,
                                           fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
            h.renderer->drawFrame(frame.get());
            const AVColorSpace matrix =
                space == AVCOL_SPC_BT709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
            expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, matrix, fullRange, kTolerance,
                       GetParam() + " " + formatName(format) + " step " +
                           std::to_string(static_cast<int>(space)) + (fullRange ? " full" : ""));
        }
    }
    // A texture kept from the step before would show that step's colours, which differ from
    // this step's by more than twice the tolerance in some bar: the check above tells them apart.
    for (size_t i = 1; i < std::size(sequence); i++) {
        int largest = 0;
        for (const Ycc& bar : kBars) {
            auto rgbFor = [&](const std::pair<AVColorSpace, bool>& step) {
                return expectedRgb(
                    bar, step.first == AVCOL_SPC_BT709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG,
                    step.second);
            };
            largest = std::max(largest, channelError(rgbFor(sequence[i - 1]), rgbFor(sequence[i])));
        }
        EXPECT_GT(largest, 2 * kTolerance) << "step " << i;
    }
}

struct LetterboxCase
{
    int windowWidth, windowHeight;
    int frameWidth, frameHeight;
    bool ignoreAspectRatio;
    SDL_Rect expected;
};

TEST_P(SdlRendererDriver, LetterboxesWhereFitRectToAspectSays)
{
    const LetterboxCase cases[] = {
        {640, 360, 240, 180, false, {80, 0, 480, 360}}, // 4:3 in 16:9: pillarbox
        {400, 300, 320, 180, false, {0, 37, 400, 225}}, // 16:9 in 4:3: letterbox
        {641, 361, 320, 240, false, {79, 0, 482, 361}}, // odd window
        {640, 360, 240, 180, true, {0, 0, 640, 360}},   // stretched
    };
    const Ycc flat = {180, 100, 150};
    const Rgb inside = expectedRgb(flat, AVCOL_SPC_BT470BG, false);
    for (const LetterboxCase& c : cases) {
        Harness h;
        if (!h.open(GetParam(), c.windowWidth, c.windowHeight, VFMT_H264, c.ignoreAspectRatio)) {
            return;
        }
        SDL_Rect fitted = {0, 0, c.windowWidth, c.windowHeight};
        if (!c.ignoreAspectRatio) {
            const SDL_Rect src = {0, 0, c.frameWidth, c.frameHeight};
            StreamUtils::fitRectToAspect(&src, &fitted);
        }
        EXPECT_TRUE(SDL_RectEquals(&fitted, &c.expected));

        FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, c.frameWidth, c.frameHeight, {flat});
        h.renderer->drawFrame(frame.get());
        const CapturedWindow image = h.capture();
        ASSERT_EQ(image.width, c.windowWidth);
        ASSERT_EQ(image.height, c.windowHeight);

        // Every pixel of the middle row and column: black bars exactly outside the rectangle.
        auto check = [&](int x, int y) {
            const SDL_Point p = {x, y};
            const Rgb got = rgbOf(image.at(x, y));
            if (SDL_PointInRect(&p, &c.expected)) {
                return channelError(got, inside) <= kTolerance;
            }
            return got.r == 0 && got.g == 0 && got.b == 0;
        };
        int wrong = 0;
        std::string first;
        for (int x = 0; x < c.windowWidth; x++) {
            if (!check(x, c.windowHeight / 2) && wrong++ == 0) {
                first = "x=" + std::to_string(x);
            }
        }
        for (int y = 0; y < c.windowHeight; y++) {
            if (!check(c.windowWidth / 2, y) && wrong++ == 0) {
                first = "y=" + std::to_string(y);
            }
        }
        EXPECT_EQ(wrong, 0) << GetParam() << " window " << c.windowWidth << "x" << c.windowHeight
                            << " frame " << c.frameWidth << "x" << c.frameHeight
                            << (c.ignoreAspectRatio ? " stretched" : "") << ", first at " << first;
    }
}

namespace {
SDL_Surface* solidSurface(int width, int height, Uint32 argb)
{
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(surface, nullptr, argb);
    return surface;
}
} // namespace

TEST_P(SdlRendererDriver, DrawsOverlaysTopLeftAndCentred)
{
    Harness h;
    if (!h.open(GetParam(), 640, 360, VFMT_H264)) {
        return;
    }
    Overlay::OverlayController& overlays = Overlay::overlayController();
    overlays.setOverlayRenderer(h.renderer);
    overlays.setOverlayState(Overlay::OverlayStats, true);
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    overlays.publishSurfaceForTesting(Overlay::OverlayStats, solidSurface(100, 50, 0xFFFF0000));
    overlays.publishSurfaceForTesting(Overlay::OverlayStatus, solidSurface(120, 60, 0xFF0000FF));

    const Ycc grey = {128, 128, 128};
    const Rgb video = expectedRgb(grey, AVCOL_SPC_BT470BG, false);
    const Rgb red = {255, 0, 0};
    const Rgb blue = {0, 0, 255};
    FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, 320, 180, {grey});
    auto at = [](const CapturedWindow& image, int x, int y) { return rgbOf(image.at(x, y)); };

    // Drawn twice: the second frame has no new picture and keeps showing the one it took.
    for (int round = 0; round < 2; round++) {
        h.renderer->drawFrame(frame.get());
        const CapturedWindow image = h.capture();
        EXPECT_EQ(overlays.takeOverlaySurface(Overlay::OverlayStats), nullptr);
        for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 49}, {99, 49}}) {
            EXPECT_LE(channelError(at(image, x, y), red), 1) << "stats at " << x << "," << y;
        }
        for (auto [x, y] : {std::pair{100, 0}, {0, 50}, {100, 50}}) {
            EXPECT_LE(channelError(at(image, x, y), video), kTolerance)
                << "video at " << x << "," << y;
        }
        // Status: (640 - 120) / 2 = 260, (360 - 60) / 2 = 150.
        for (auto [x, y] : {std::pair{260, 150}, {379, 150}, {260, 209}, {379, 209}, {320, 180}}) {
            EXPECT_LE(channelError(at(image, x, y), blue), 1) << "status at " << x << "," << y;
        }
        for (auto [x, y] : {std::pair{259, 150}, {380, 180}, {320, 149}, {320, 210}}) {
            EXPECT_LE(channelError(at(image, x, y), video), kTolerance)
                << "video at " << x << "," << y;
        }
    }

    // A panel turned off is not drawn any more.
    overlays.setOverlayState(Overlay::OverlayStats, false);
    h.renderer->drawFrame(frame.get());
    const CapturedWindow image = h.capture();
    EXPECT_LE(channelError(at(image, 10, 10), video), kTolerance);
    EXPECT_LE(channelError(at(image, 320, 180), blue), 1);

    overlays.setOverlayState(Overlay::OverlayStatus, false);
    overlays.setOverlayRenderer(nullptr);
}

TEST_P(SdlRendererDriver, RenderThreadHandsTheContextBackForDestruction)
{
    SdlLogCapture logs;
    Harness h;
    if (!h.open(GetParam(), 640, 360, VFMT_H264)) {
        return;
    }
    // A first picture, then prepareForRendering clears the window to black (main thread).
    FramePtr first = makeBarsFrame(AV_PIX_FMT_YUV420P, 320, 180, kBars);
    h.renderer->drawFrame(first.get());
    h.renderer->prepareForRendering();
    {
        const CapturedWindow image = h.capture();
        EXPECT_EQ(image.at(160, 180) & 0xffffff, 0u);
        EXPECT_EQ(image.at(480, 180) & 0xffffff, 0u);
    }
    // A GL context may be current on one thread at a time (GLX and EGL refuse a second one on
    // some drivers; Mesa happens to allow it): the main thread has let it go for the render
    // thread.
    const bool openGl = (SDL_GetWindowFlags(h.window) & SDL_WINDOW_OPENGL) != 0;
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);

    // Frames drawn on a render thread, which then lets the context go.
    FramePtr second = makeBarsFrame(AV_PIX_FMT_NV12, 320, 180, kBars, AVCOL_SPC_BT709);
    bool currentWhileDrawing = false;
    bool currentAfterRelease = true;
    std::thread renderThread([&] {
        for (int i = 0; i < 3; i++) {
            h.renderer->drawFrame(second.get());
        }
        currentWhileDrawing = SDL_GL_GetCurrentContext() != nullptr;
        h.renderer->releaseRenderContext();
        currentAfterRelease = SDL_GL_GetCurrentContext() != nullptr;
    });
    renderThread.join();
    EXPECT_EQ(currentWhileDrawing, openGl);
    EXPECT_FALSE(currentAfterRelease);
    expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, AVCOL_SPC_BT709, false, kTolerance,
               GetParam() + " render thread");

    // The main thread can take over again, and destroy everything.
    h.renderer->drawFrame(first.get());
    expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, AVCOL_SPC_BT470BG, false, kTolerance,
               GetParam() + " back on the main thread");
    h.close();
    EXPECT_FALSE(logs.contains("MakeCurrent")) << logs.text();
    EXPECT_FALSE(logs.contains("failed")) << logs.text();
}

TEST_P(SdlRendererDriver, CopiesHardwareFramesToSystemMemory)
{
    // FFmpeg's Vulkan device (lavapipe here) stands in for a GPU decoder's surfaces.
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0) {
        GTEST_SKIP() << "no FFmpeg Vulkan device";
    }
    AVBufferRef* framesRef = av_hwframe_ctx_alloc(device);
    auto* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
    frames->format = AV_PIX_FMT_VULKAN;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = 320;
    frames->height = 180;
    const int initErr = av_hwframe_ctx_init(framesRef);
    FramePtr hwFrame(av_frame_alloc());
    FramePtr swFrame = makeBarsFrame(AV_PIX_FMT_NV12, 320, 180, kBars, AVCOL_SPC_BT709);
    const bool uploaded = initErr == 0 && av_hwframe_get_buffer(framesRef, hwFrame.get(), 0) == 0 &&
                          av_hwframe_transfer_data(hwFrame.get(), swFrame.get(), 0) == 0;
    av_buffer_unref(&framesRef);
    av_buffer_unref(&device);
    if (!uploaded) {
        GTEST_SKIP() << "cannot upload NV12 frames to the Vulkan device";
    }
    av_frame_copy_props(hwFrame.get(), swFrame.get());

    SdlLogCapture logs;
    Harness h;
    if (!h.open(GetParam(), 640, 360, VFMT_H264)) {
        return;
    }
    EXPECT_TRUE(h.renderer->testFrame(hwFrame.get()));
    EXPECT_TRUE(logs.contains("Selected hwframe->swframe format: ")) << logs.text();
    h.renderer->drawFrame(hwFrame.get());
    expectBars(h.capture(), {0, 0, 640, 360}, 320, kBars, AVCOL_SPC_BT709, false, kTolerance,
               GetParam() + " Vulkan frame");
}

INSTANTIATE_TEST_SUITE_P(AllDrivers, SdlRendererDriver, ::testing::ValuesIn(renderDrivers()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// ---- The window image renderer ---------------------------------------------------------------

TEST(PresentationChoice, WindowImageWithoutAGpuUnlessForcedOrUnavailable)
{
    const struct
    {
        const char* requested;
        bool gpu;
        bool imageFailed;
        PresentationPath expected;
    } cases[] = {
        {nullptr, false, false, PresentationPath::WindowImage},
        {nullptr, true, false, PresentationPath::SdlRenderer},
        {"auto", false, false, PresentationPath::WindowImage},
        {"sdl", false, false, PresentationPath::SdlRenderer},
        {"image", true, false, PresentationPath::WindowImage},
        // A window system without images (an earlier attempt failed) leaves the SDL renderer.
        {nullptr, false, true, PresentationPath::SdlRenderer},
        {"image", true, true, PresentationPath::SdlRenderer},
    };
    for (const auto& c : cases) {
        PresentationFacts facts;
        facts.requested = c.requested;
        facts.gpu = c.gpu;
        facts.windowImageFailed = c.imageFailed;
        EXPECT_EQ(choosePresentationPath(facts), c.expected)
            << (c.requested ? c.requested : "(unset)") << " gpu " << c.gpu << " failed "
            << c.imageFailed;
    }
}

TEST_F(SdlRendererSetup, WindowImageClearsWhatAnOverlayLeftBesideThePicture)
{
    Harness h;
    ASSERT_TRUE(h.open(kWindowImage, 640, 360, VFMT_H264));
    EXPECT_TRUE(h.renderer->supportsRenderThread()) << "own X connection: any one thread";
    Overlay::OverlayController& overlays = Overlay::overlayController();
    overlays.setOverlayRenderer(h.renderer);
    overlays.setOverlayState(Overlay::OverlayStats, true);
    overlays.publishSurfaceForTesting(Overlay::OverlayStats, solidSurface(100, 50, 0xFFFF0000));

    // 4:3 in 16:9: the picture spans x 80..559, so the panel reaches over the left bar.
    FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, 240, 180, {{128, 128, 128}});
    h.renderer->drawFrame(frame.get());
    EXPECT_EQ(rgbOf(h.capture().at(5, 5)).r, 255);

    overlays.setOverlayState(Overlay::OverlayStats, false);
    h.renderer->drawFrame(frame.get());
    const CapturedWindow image = h.capture();
    EXPECT_EQ(image.at(5, 5) & 0xffffff, 0u) << "the panel stays in the bar";
    EXPECT_EQ(image.at(79, 30) & 0xffffff, 0u);
    EXPECT_LE(channelError(rgbOf(image.at(85, 30)),
                           expectedRgb({128, 128, 128}, AVCOL_SPC_BT470BG, false)),
              kTolerance);
    overlays.setOverlayRenderer(nullptr);
}

// Xlib's default handler ends the process on any protocol error, here a window gone under the
// renderer; the image's own connection records it instead and the frame is only lost. Run in a
// child process, which leaves without cleaning up (SDL would trip over its dead window).
TEST_F(SdlRendererSetup, WindowImageSurvivesItsWindowDestroyedUnderIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SdlLogCapture logs;
            Harness h;
            if (!h.open(kWindowImage, 320, 180, VFMT_H264)) {
                _exit(2);
            }
            FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, 320, 180, kBars);
            h.renderer->drawFrame(frame.get());
            std::string error;
            if (!destroyXWindowUnderSdl(h.window, &error)) {
                _exit(3);
            }
            h.renderer->drawFrame(frame.get());
            h.renderer->drawFrame(frame.get());
            _exit(logs.contains("Putting the window image failed: X error") ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Screenshot for people -------------------------------------------------------------------

namespace {

// A statistics panel as the overlay draws it: green text on translucent black.
SDL_Surface* statsPanel()
{
    const char* fonts[] = {"/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
    const char* text = "Video stream: 1280x720 60.00 FPS (Codec: H.264)\n"
                       "Incoming frame rate from network: 60.00 FPS\n"
                       "Decoding frame rate: 60.00 FPS\nRendering frame rate: 60.00 FPS";
    SDL_Surface* panel = nullptr;
    if (TTF_Init() == 0) {
        for (const char* path : fonts) {
            TTF_Font* font = TTF_OpenFont(path, 14);
            if (font == nullptr) {
                continue;
            }
            SDL_Surface* rendered =
                TTF_RenderUTF8_Blended_Wrapped(font, text, SDL_Color{0, 255, 0, 255}, 0);
            TTF_CloseFont(font);
            if (rendered != nullptr) {
                panel = SDL_CreateRGBSurfaceWithFormat(0, rendered->w + 16, rendered->h + 16, 32,
                                                       SDL_PIXELFORMAT_ARGB8888);
                SDL_FillRect(panel, nullptr, SDL_MapRGBA(panel->format, 0, 0, 0, 150));
                SDL_Rect at = {8, 8, rendered->w, rendered->h};
                SDL_SetSurfaceBlendMode(rendered, SDL_BLENDMODE_BLEND);
                SDL_BlitSurface(rendered, nullptr, panel, &at);
                SDL_FreeSurface(rendered);
                break;
            }
        }
        TTF_Quit();
    }
    if (panel == nullptr) {
        panel = solidSurface(260, 70, 0x96000000);
    }
    return panel;
}

} // namespace

TEST_F(SdlRendererSetup, ScreenshotOfBarsLetterboxAndStatistics)
{
    Harness h;
    ASSERT_TRUE(h.open("", 640, 360, VFMT_H264));

    // 75% colour bars, 4:3, so the 16:9 window pillarboxes them.
    const Rgb bars75[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    std::vector<Ycc> bars;
    for (const Rgb& c : bars75) {
        bars.push_back(yccOf601(c));
    }
    FramePtr frame = makeBarsFrame(AV_PIX_FMT_YUV420P, 448, 336, bars);

    Overlay::OverlayController& overlays = Overlay::overlayController();
    overlays.setOverlayState(Overlay::OverlayStats, true);
    SDL_Surface* panel = statsPanel();
    const int panelWidth = panel->w;
    overlays.publishSurfaceForTesting(Overlay::OverlayStats, panel);
    h.renderer->drawFrame(frame.get());
    overlays.setOverlayState(Overlay::OverlayStats, false);

    const CapturedWindow image = h.capture();
    ASSERT_EQ(image.width, 640);
    // Pillarbox: fitRectToAspect(448x336 in 640x360) = {80, 0, 480, 360}.
    EXPECT_EQ(image.at(79, 300) & 0xffffff, 0u);
    EXPECT_EQ(image.at(560, 300) & 0xffffff, 0u);
    EXPECT_NE(image.at(80, 300) & 0xffffff, 0u);
    expectBars(image, {80, 0, 480, 360}, 448, bars, AVCOL_SPC_BT470BG, false, kTolerance,
               "colour bars");
    // The panel darkens the bar and the bars' left edge under it.
    EXPECT_LT(rgbOf(image.at(std::min(panelWidth, 200) - 4, 4)).r, 150);

    QImage shot(image.width, image.height, QImage::Format_RGB32);
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            shot.setPixel(x, y, 0xff000000u | image.at(x, y));
        }
    }
    if (const char* dir = std::getenv("HALVEX_SCREENSHOT_DIR")) {
        EXPECT_TRUE(shot.save(QString::fromUtf8(dir) + "/sdl-renderer-screenshot.png"));
    }
}

// ---- GenericHwAccelRenderer ------------------------------------------------------------------

TEST(GenericHwAccelRenderer, RefusesADeviceTypeThatDoesNotOpen)
{
    SdlLogCapture logs;
    // No CUDA driver exists on a machine without an NVIDIA GPU.
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_CUDA);
    DecoderParams params;
    params.videoFormat = VFMT_H264;
    EXPECT_FALSE(renderer.setup(params));
    EXPECT_TRUE(logs.contains("av_hwdevice_ctx_create(2) failed: ")) << logs.text();
}

TEST(GenericHwAccelRenderer, OpensADeviceAndHandsItToTheCodec)
{
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VULKAN);
    DecoderParams params;
    params.videoFormat = VFMT_H264;
    if (!renderer.setup(params)) {
        GTEST_SKIP() << "no FFmpeg Vulkan device";
    }
    SdlLogCapture logs;
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    EXPECT_TRUE(renderer.configureCodecContext(context, nullptr));
    ASSERT_NE(context->hw_device_ctx, nullptr);
    EXPECT_EQ(reinterpret_cast<AVHWDeviceContext*>(context->hw_device_ctx->data)->type,
              AV_HWDEVICE_TYPE_VULKAN);
    avcodec_free_context(&context);
    EXPECT_TRUE(logs.contains("Using generic FFmpeg hwaccel backend (type: 11). Performance may "
                              "not be optimal!"))
        << logs.text();
}

TEST(GenericHwAccelRenderer, AnswersAsABackEndThatCannotDraw)
{
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VAAPI);
    EXPECT_TRUE(renderer.wantsTestFrame());
    EXPECT_FALSE(renderer.supportsDirectRendering());
    EXPECT_TRUE(renderer.testFrame(nullptr));
    renderer.drawFrame(nullptr); // does nothing
    EXPECT_EQ(renderer.defaultColorSpace(), kColorSpaceRec601);
    EXPECT_EQ(renderer.defaultColorRange(), kColorRangeLimited);
    EXPECT_EQ(renderer.attributes(), 0);

    // Only the preferred format of the video format.
    const PixelFormatCase cases[] = {
        {VFMT_H264, AV_PIX_FMT_YUV420P, true},
        {VFMT_H264, AV_PIX_FMT_NV12, false},
        {VFMT_H264_444, AV_PIX_FMT_YUV444P, true},
        {VFMT_H264_444, AV_PIX_FMT_YUV420P, false},
        {VFMT_HEVC_MAIN10, AV_PIX_FMT_P010, true},
        {VFMT_HEVC_MAIN10, AV_PIX_FMT_YUV420P10, false},
        {VFMT_AV1_444_10, AV_PIX_FMT_YUV444P10, true},
        {VFMT_AV1, AV_PIX_FMT_VAAPI, false},
    };
    for (const PixelFormatCase& c : cases) {
        EXPECT_EQ(renderer.acceptsPixelFormat(c.videoFormat, c.pixelFormat), c.accepted)
            << std::hex << c.videoFormat << " " << formatName(c.pixelFormat);
    }

    const std::pair<AVColorSpace, int> spaces[] = {
        {AVCOL_SPC_BT709, kColorSpaceRec709},      {AVCOL_SPC_BT470BG, kColorSpaceRec601},
        {AVCOL_SPC_SMPTE170M, kColorSpaceRec601},  {AVCOL_SPC_BT2020_NCL, kColorSpaceRec2020},
        {AVCOL_SPC_BT2020_CL, kColorSpaceRec2020}, {AVCOL_SPC_UNSPECIFIED, kColorSpaceRec601},
        {AVCOL_SPC_FCC, kColorSpaceRec601},
    };
    FramePtr frame(av_frame_alloc());
    for (const auto& [space, expected] : spaces) {
        frame->colorspace = space;
        EXPECT_EQ(renderer.frameColorSpace(frame.get()), expected) << space;
    }
    for (const auto& [range, full] : {std::pair{AVCOL_RANGE_JPEG, true},
                                      {AVCOL_RANGE_MPEG, false},
                                      {AVCOL_RANGE_UNSPECIFIED, false}}) {
        frame->color_range = range;
        EXPECT_EQ(renderer.frameIsFullRange(frame.get()), full) << range;
    }
}

TEST(GenericHwAccelRenderer, DecoderCapabilitiesFromGenhwaccelCaps)
{
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VAAPI);
    SdlLogCapture logs;
    unsetenv("GENHWACCEL_CAPS");
    EXPECT_EQ(renderer.decoderCapabilities(), 0);
    EXPECT_TRUE(
        logs.contains("Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override."));

    setenv("GENHWACCEL_CAPS", "0x46", 1);
    EXPECT_EQ(renderer.decoderCapabilities(), 0x46);
    EXPECT_TRUE(logs.contains("Using GENHWACCEL_CAPS for decoder capabilities: 46")) << logs.text();
    setenv("GENHWACCEL_CAPS", "6", 1);
    EXPECT_EQ(renderer.decoderCapabilities(), 6);
    unsetenv("GENHWACCEL_CAPS");
}
