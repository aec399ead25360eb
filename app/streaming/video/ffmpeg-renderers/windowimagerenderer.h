// The renderer for machines without a GPU: converts each decoded 8-bit picture with swscale
// (SIMD, sliced over the cores) straight into an image of the window (platform/windowimage.h:
// X11 shared memory here) and shows it; no GPU API is loaded. Takes the formats the SDL renderer
// takes, draws the overlays the same way, and like it is a complete renderer for software
// decoding and a front end for back ends that cannot draw.
//
// Threads: created, set up, prepared and destroyed on the main thread; drawFrame and
// releaseRenderContext on the pacer's render thread (or the main thread when the window image
// must be shown from the window's event thread); testFrame and the format queries on the
// decoder's thread.
#pragma once

#include "renderer.h"
#include "rgbconversion.h"
#include "sdlvid.h"

#include <SDL.h>

#include <memory>

class WindowImage;

class WindowImageRenderer final : public IFFmpegRenderer
{
public:
    WindowImageRenderer();
    ~WindowImageRenderer() override;

    bool setup(const DecoderParams& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void drawFrame(AVFrame* frame) override;
    bool testFrame(AVFrame* frame) override;
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    bool supportsRenderThread() override;
    bool supportsDirectRendering() override { return true; }
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;
    bool absorbWindowChange(const WindowChangeInfo& info) override;
    void prepareForRendering() override;

private:
    // Blacks out what lies outside `video` (letterbox bars, old overlays).
    void clearOutside(const SDL_Rect& video);
    // Blacks out what swscale wrote past `video` (see kWindowImageOverrunPixels).
    void clearOverrun(const SDL_Rect& video);
    // Draws an overlay over the picture; true when one was drawn.
    bool drawOverlay(Overlay::OverlayKind kind, SDL_Surface* target);

    int m_VideoFormat = 0;
    bool m_IgnoreAspectRatio = false;
    const std::atomic<bool>* m_LiveIgnoreAspectRatio = nullptr; // the session's, when given
    std::unique_ptr<WindowImage> m_Image;
    SwFrameMapper m_SwFrameMapper;

    // Drawing thread only, after setup.
    RgbConversion m_Conversion;
    SDL_Rect m_LastVideoRect = {0, 0, 0, 0};
    bool m_OutsideDirty = true; // something may have been drawn outside the picture
    SDL_Surface* m_OverlaySurfaces[Overlay::OverlayMax] = {}; // ARGB, blended over the picture
};
