// The portable renderer: draws decoded 8-bit frames with the SDL 2D renderer. Frames SDL has no
// texture format for are converted on the CPU with swscale; frames decoded on a GPU are first
// mapped or copied to system memory. It is a complete renderer for software decoding and the
// front end of back ends that cannot draw (GenericHwAccelRenderer).
//
// Threads: created, set up, prepared and destroyed on the main thread; drawFrame and
// releaseRenderContext on the pacer's render thread (or the main thread when
// supportsRenderThread() is false); testFrame and the format queries on the decoder's thread.
// An OpenGL-backed SDL renderer keeps its context current only on the thread that last drew; each
// thread that stops using the renderer lets go of it (prepareForRendering on the main thread,
// releaseRenderContext on the render thread), so the destructor can take it back.
#pragma once

#include "renderer.h"
#include "rgbconversion.h"

// Turns hardware frames into software frames the owning renderer accepts: by mapping when the
// device allows it and the mapped format is acceptable, else by transferring. The choice is made
// once, on the first frame.
class SwFrameMapper
{
public:
    explicit SwFrameMapper(IFFmpegRenderer* renderer) : m_Renderer(renderer) {}

    void setVideoFormat(int videoFormat) { m_VideoFormat = videoFormat; }

    // A new software frame with the hardware frame's picture and properties, owned by the
    // caller (av_frame_free); null when the frame cannot be read back.
    AVFrame* getSwFrameFromHwFrame(AVFrame* hwFrame);

private:
    bool chooseSwFormat(AVFrame* hwFrame);

    IFFmpegRenderer* m_Renderer;
    int m_VideoFormat = 0;
    AVPixelFormat m_SwPixelFormat = AV_PIX_FMT_NONE;
    bool m_MapFrame = false;
};

// The pictures the CPU-side renderers draw: for 4:4:4 or 10-bit formats any layout of that depth
// and subsampling (swscale converts it), for plain 8-bit 4:2:0 only the layouts SDL has textures
// for (YUV420P, YUVJ420P, NV12, NV21). Any thread.
bool acceptsCpuDrawablePixelFormat(int videoFormat, AVPixelFormat pixelFormat);

// testFrame of a CPU-side renderer: a hardware frame must come back to main memory through
// `mapper`, a software frame must be in a format `renderer` accepts. Decoder's thread.
bool testCpuDrawableFrame(IFFmpegRenderer* renderer, SwFrameMapper& mapper, int videoFormat,
                          AVFrame* frame);

class SdlRenderer final : public IFFmpegRenderer
{
public:
    SdlRenderer();
    ~SdlRenderer() override;

    bool setup(const DecoderParams& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void drawFrame(AVFrame* frame) override;
    void releaseRenderContext() override;
    bool testFrame(AVFrame* frame) override;
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    bool supportsRenderThread() override;
    bool supportsDirectRendering() override { return true; }
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;
    bool absorbWindowChange(const WindowChangeInfo& info) override;
    void prepareForRendering() override;

    // Creating an SDL renderer makes SDL post spurious window events, which would otherwise look
    // like a resize and recreate the renderer again. While a session is active it installs its own
    // flusher; without one they are pumped and discarded. Main thread only.
    using WindowEventFlusher = void (*)();
    static void setWindowEventFlusher(WindowEventFlusher flusher);
    static void discardWindowEvents();

private:
    // Destroys the video texture and the CPU conversion that belongs to it.
    void destroyVideoTexture();
    bool createVideoTexture(const AVFrame* frame);
    bool uploadFrame(AVFrame* frame);
    void drawOverlay(Overlay::OverlayKind kind, int outputWidth, int outputHeight);
    // Lets go of an OpenGL(-ES) context current on the calling thread.
    void releaseContextOnThisThread();

    int m_VideoFormat = 0;
    bool m_IgnoreAspectRatio = false;
    const std::atomic<bool>* m_LiveIgnoreAspectRatio = nullptr; // the session's, when given
    SDL_Window* m_Window = nullptr;
    SDL_Renderer* m_Renderer = nullptr;

    // Render thread only, after setup.
    SDL_Texture* m_Texture = nullptr;
    int m_TextureColorSpace = -1; // colour space the texture was created for
    bool m_TextureFullRange = false;
    int m_TexturePixelFormat = AV_PIX_FMT_NONE;
    int m_TextureWidth = 0;
    int m_TextureHeight = 0;
    SDL_Texture* m_OverlayTextures[Overlay::OverlayMax] = {};
    SDL_Rect m_OverlayRects[Overlay::OverlayMax] = {};
    bool m_CpuConversion = false;
    RgbConversion m_Conversion;
    SwFrameMapper m_SwFrameMapper;

    static WindowEventFlusher s_WindowEventFlusher;
};
