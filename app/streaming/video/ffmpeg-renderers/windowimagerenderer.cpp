/*
 * Converts each decoded 8-bit frame on the CPU straight into a window-sized image from
 * Platform::createWindowImage, then presents that image. setup creates the image, or records the
 * failure through noteWindowImageFailed and refuses. prepareForRendering blackens the image and
 * shows it once. Each drawFrame maps hardware frames to software ones and fits the picture to the
 * frame's aspect unless stretching. It then converts into the picture rectangle, blackens the bars
 * and the strip the conversion overran, and blends the stats and status overlays over the whole
 * image before presenting. Between frames it keeps the last picture rectangle, a flag saying the
 * bars may hold overlay pixels, and one cached ARGB surface per overlay kind.
 */
#include "windowimagerenderer.h"

#include "platform/windowimage.h"
#include "presentation.h"
#include "streaming/streamutils.h"

#include <algorithm>
#include <cstring>

WindowImageRenderer::WindowImageRenderer() : m_SwFrameMapper(this) {}

// Frees every cached overlay slot; SDL_FreeSurface on a null slot does nothing, so kinds that were
// never drawn need no check.
WindowImageRenderer::~WindowImageRenderer()
{
    for (SDL_Surface*& surface : m_OverlaySurfaces) {
        SDL_FreeSurface(surface);
        surface = nullptr;
    }
}

bool WindowImageRenderer::setup(const DecoderParams& params)
{
    m_VideoFormat = params.videoFormat;
    m_IgnoreAspectRatio = params.ignoreAspectRatio;
    m_LiveIgnoreAspectRatio = params.liveIgnoreAspectRatio;
    m_SwFrameMapper.setVideoFormat(params.videoFormat);

    // The 10-bit check runs before the test-only return, so a probing decoder is refused for
    // 10-bit formats as well.
    if (params.videoFormat & VFMT_MASK_10BIT) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Window image renderer does not support 10-bit video");
        return false;
    }

    if (params.testOnly) {
        // A probing decoder only proves that frames decode into formats this renderer takes.
        return true;
    }
    // The image has the window's size; pixels, pitch, width and height used by every drawing
    // method below come from it.
    m_Image = Platform::createWindowImage(params.window);
    if (m_Image == nullptr) {
        // The SDL renderer takes over for the rest of the process.
        noteWindowImageFailed();
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Presenting through a window image (%s, %dx%d)",
                m_Image->kind(), m_Image->width(), m_Image->height());

    // Focus moves to other windows while streaming (alerts, the console); keep the stream up.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0", SDL_HINT_OVERRIDE);
    return true;
}

bool WindowImageRenderer::configureCodecContext(AVCodecContext*, AVDictionary**)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using window image renderer");
    return true;
}

// With no image (before setup, or after a failed one) the render thread is allowed; once an image
// exists, the image decides whether it may be presented away from the window's event thread.
bool WindowImageRenderer::supportsRenderThread()
{
    return m_Image == nullptr || m_Image->presentsOffEventThread();
}

bool WindowImageRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    return acceptsCpuDrawablePixelFormat(videoFormat, pixelFormat);
}

bool WindowImageRenderer::testFrame(AVFrame* frame)
{
    return testCpuDrawableFrame(this, m_SwFrameMapper, m_VideoFormat, frame);
}

// For example, flags holding only kDisplayChanged mask to zero and the change is absorbed; any
// other flag, such as a size change, leaves a bit set and returns false so the caller rebuilds the
// renderer.
bool WindowImageRenderer::absorbWindowChange(const WindowChangeInfo& info)
{
    // The image is the window's size: a new size needs a new one; another display does not.
    return (info.stateChangeFlags & ~WindowChangeInfo::kDisplayChanged) == 0;
}

void WindowImageRenderer::prepareForRendering()
{
    if (m_Image == nullptr) {
        return;
    }
    // Clears pitch times height bytes, row padding included, so the first present shows black
    // rather than whatever the new buffer held.
    std::memset(m_Image->pixels(), 0, static_cast<size_t>(m_Image->pitch()) * m_Image->height());
    m_Image->present();
}

// Assumes 4 bytes per pixel and a `video` rectangle inside the image. Rows above and below the
// picture are cleared whole; each picture row clears x pixels on the left and width minus right on
// the right. E.g. a 1920x1080 image with a 1440x1080 picture at x=240 clears 960 bytes at the left
// and 960 bytes from column 1680 on every row.
void WindowImageRenderer::clearOutside(const SDL_Rect& video)
{
    uint8_t* pixels = m_Image->pixels();
    const size_t pitch = static_cast<size_t>(m_Image->pitch());
    const int width = m_Image->width();
    for (int row = 0; row < m_Image->height(); row++) {
        uint8_t* line = pixels + pitch * row;
        if (row < video.y || row >= video.y + video.h) {
            std::memset(line, 0, static_cast<size_t>(width) * 4);
            continue;
        }
        std::memset(line, 0, static_cast<size_t>(video.x) * 4);
        const int right = video.x + video.w;
        std::memset(line + static_cast<size_t>(right) * 4, 0,
                    static_cast<size_t>(width - right) * 4);
    }
}

void WindowImageRenderer::clearOverrun(const SDL_Rect& video)
{
    uint8_t* pixels = m_Image->pixels();
    const size_t pitch = static_cast<size_t>(m_Image->pitch());
    const int right = video.x + video.w;
    // Both limits are clamped to the image edge. A picture touching the right edge gives strip 0
    // and no right-hand clearing; one touching the bottom gives bottom equal to its own bottom, so
    // no extra rows are cleared.
    const int strip = std::min(kWindowImageOverrunPixels, m_Image->width() - right);
    const int bottom = std::min(video.y + video.h + kWindowImageOverrunRows, m_Image->height());
    for (int row = video.y; row < bottom; row++) {
        uint8_t* line = pixels + pitch * row;
        // Rows below the picture get the picture's width cleared too; rows inside it only get the
        // strip to the right.
        if (row >= video.y + video.h) {
            std::memset(line + static_cast<size_t>(video.x) * 4, 0,
                        static_cast<size_t>(video.w) * 4);
        }
        if (strip > 0) {
            std::memset(line + static_cast<size_t>(right) * 4, 0, static_cast<size_t>(strip) * 4);
        }
    }
}

bool WindowImageRenderer::drawOverlay(Overlay::OverlayKind kind, SDL_Surface* target)
{
    Overlay::OverlayController& overlays = Overlay::overlayController();
    if (!overlays.isOverlayEnabled(kind)) {
        return false;
    }
    // A new surface from the controller replaces the cached one after conversion to ARGB. Without
    // one, the surface cached from an earlier frame is drawn again, so an overlay stays on screen
    // between text updates.
    if (SDL_Surface* surface = overlays.takeOverlaySurface(kind)) {
        SDL_FreeSurface(m_OverlaySurfaces[kind]);
        m_OverlaySurfaces[kind] = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
        SDL_FreeSurface(surface);
        // After a failed conversion the slot stays null, and this kind draws nothing until the
        // controller hands over a new surface.
        if (m_OverlaySurfaces[kind] == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_ConvertSurfaceFormat() failed: %s",
                         SDL_GetError());
            return false;
        }
        SDL_SetSurfaceBlendMode(m_OverlaySurfaces[kind], SDL_BLENDMODE_BLEND);
    }
    SDL_Surface* overlay = m_OverlaySurfaces[kind];
    if (overlay == nullptr) {
        return false;
    }
    SDL_Rect rect =
        Overlay::OverlayController::panelPlace(kind, overlay->w, overlay->h, target->w, target->h);
    // Copied 1:1 when panelPlace keeps the surface's size, scaled into the placed rectangle
    // otherwise.
    if (rect.w == overlay->w && rect.h == overlay->h) {
        SDL_BlitSurface(overlay, nullptr, target, &rect);
    } else {
        SDL_BlitScaled(overlay, nullptr, target, &rect);
    }
    return true;
}

void WindowImageRenderer::drawFrame(AVFrame* frame)
{
    if (m_Image == nullptr) {
        return;
    }
    // swFrame owns a mapped copy and is freed on every exit after mapping; for software frames it
    // stays null and av_frame_free on it does nothing.
    AVFrame* swFrame = nullptr;
    if (frame->hw_frames_ctx != nullptr) {
        swFrame = m_SwFrameMapper.getSwFrameFromHwFrame(frame);
        if (swFrame == nullptr) {
            return;
        }
        frame = swFrame;
    }

    SDL_Rect src = {0, 0, frame->width, frame->height};
    SDL_Rect video = {0, 0, m_Image->width(), m_Image->height()};
    // The session's atomic, when given, lets stretching change mid-stream; otherwise the value
    // from setup holds.
    const bool stretch =
        m_LiveIgnoreAspectRatio != nullptr ? m_LiveIgnoreAspectRatio->load() : m_IgnoreAspectRatio;
    if (!stretch) {
        // Shrinks `video` to the frame's aspect inside the image, leaving the bars that
        // clearOutside blackens.
        StreamUtils::fitRectToAspect(&src, &video);
    }
    // A zero-size rectangle (for example a tiny window) or a failed prepare drops this frame
    // without presenting.
    if (video.w <= 0 || video.h <= 0 ||
        !m_Conversion.prepare(frame, frameColorSpace(frame), frameIsFullRange(frame), video.w,
                              video.h)) {
        av_frame_free(&swFrame);
        return;
    }
    // Bars are cleared only when the rectangle changed or an overlay may have spilled onto them,
    // not on every frame.
    if (m_OutsideDirty || std::memcmp(&video, &m_LastVideoRect, sizeof(video)) != 0) {
        clearOutside(video);
        m_LastVideoRect = video;
        m_OutsideDirty = false;
    }
    // Top-left byte of the picture: pitch times y plus 4 times x; e.g. y=0 and x=240 start 960
    // bytes into the first row.
    uint8_t* origin = m_Image->pixels() + static_cast<size_t>(m_Image->pitch()) * video.y +
                      static_cast<size_t>(video.x) * 4;
    const bool converted = m_Conversion.convert(frame, origin, m_Image->pitch());
    av_frame_free(&swFrame);
    if (!converted) {
        return;
    }
    // Runs after every successful conversion, because the conversion can write past the rectangle
    // each time.
    clearOverrun(video);

    if (Overlay::overlayController().isOverlayEnabled(Overlay::OverlayStats) ||
        Overlay::overlayController().isOverlayEnabled(Overlay::OverlayStatus)) {
        // Wraps the image's own pixels without copying, so overlays are blended straight into what
        // present shows; freeing the wrapper leaves those pixels in place.
        SDL_Surface* target = SDL_CreateRGBSurfaceWithFormatFrom(
            m_Image->pixels(), m_Image->width(), m_Image->height(), 32, m_Image->pitch(),
            SDL_PIXELFORMAT_XRGB8888);
        if (target != nullptr) {
            bool drawn = drawOverlay(Overlay::OverlayStats, target);
            // Status is drawn after stats and so lies on top; the call comes before `|| drawn` so
            // it runs even when stats already drew.
            drawn = drawOverlay(Overlay::OverlayStatus, target) || drawn;
            // An overlay may reach past the picture; the bars are cleared again next time.
            m_OutsideDirty = drawn;
            SDL_FreeSurface(target);
        }
    }

    m_Image->present();
}
