/*
 * SdlRenderer draws decoded frames with SDL's 2D renderer. In drawFrame, a hardware frame is first
 * read back through SwFrameMapper. The streaming texture is then rebuilt whenever the colour
 * space, range, format or size changes, and is filled either directly as a YUV/NV texture or
 * through RgbConversion into XRGB8888. Finally it is copied into an aspect-fitted viewport with
 * the overlays on top. SwFrameMapper settles one readback format on the first frame that succeeds:
 * a mapped format, then the device's transfer list, then the frames context's sw_format. With an
 * OpenGL-backed renderer, each thread lets go of the context before another one draws.
 */
#include "sdlvid.h"

#include "streaming/streamutils.h"

#include <SDL_syswm.h>

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The V-sync rule names the window system by SDL's number; 6 is Wayland, which is tear-free.
static_assert(SDL_SYSWM_WAYLAND == 6, "SDL window-system numbering changed");

// The SDL YUV conversion for a colour space and range, when SDL has one.
bool sdlYuvConversionMode(int colorSpace, bool fullRange, SDL_YUV_CONVERSION_MODE* mode)
{
    // False means SDL cannot do this conversion. *mode may still have been written (full-range
    // Rec.709 sets BT709 and then returns false), so callers must check the result before using
    // the mode.
    switch (colorSpace) {
    case kColorSpaceRec601:
        *mode = fullRange ? SDL_YUV_CONVERSION_JPEG : SDL_YUV_CONVERSION_BT601;
        return true;
    case kColorSpaceRec709:
        // SDL 2 has no full-range BT.709 conversion.
        *mode = SDL_YUV_CONVERSION_BT709;
        return !fullRange;
    default:
        return false;
    }
}

// Copies `rows` rows between planes of possibly different pitches.
void copyPlane(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int rows)
{
    // With equal pitches the whole block, padding included, goes in one memcpy. Otherwise each row
    // copies the smaller pitch; for example, a 1920-byte destination and a 2048-byte source copy
    // 1920 bytes per row.
    if (dstPitch == srcPitch) {
        std::memcpy(dst, src, static_cast<size_t>(dstPitch) * rows);
        return;
    }
    const int rowBytes = std::min(dstPitch, srcPitch);
    for (int row = 0; row < rows; row++) {
        std::memcpy(dst + static_cast<size_t>(row) * dstPitch,
                    src + static_cast<size_t>(row) * srcPitch, rowBytes);
    }
}

bool isOpenGlWindow(SDL_Window* window)
{
    // A null window counts as not OpenGL, so releaseContextOnThisThread does nothing for it.
    return window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL) != 0;
}

} // namespace

// ---- Hardware-frame mapper -------------------------------------------------------------------

bool SwFrameMapper::chooseSwFormat(AVFrame* hwFrame)
{
    // hw_frames_ctx is non-null here because getSwFrameFromHwFrame checks it before calling.
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(hwFrame->hw_frames_ctx->data);

    // Mapping avoids a copy; it is only worth it when the mapped format can be drawn.
    AVFrame* mapped = av_frame_alloc();
    if (mapped != nullptr) {
        const int err = av_hwframe_map(mapped, hwFrame, AV_HWFRAME_MAP_READ);
        if (err == 0) {
            if (m_Renderer->acceptsPixelFormat(m_VideoFormat,
                                               static_cast<AVPixelFormat>(mapped->format))) {
                m_SwPixelFormat = static_cast<AVPixelFormat>(mapped->format);
                m_MapFrame = true;
            } else {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Skipping unsupported hwframe mapping format: %d", mapped->format);
            }
        } else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() is unsupported (error: %d)",
                        err);
        }
        av_frame_free(&mapped);
    }

    // Still NONE means mapping failed or gave an unacceptable format; m_MapFrame stays false, so
    // frames will be transferred.
    if (m_SwPixelFormat == AV_PIX_FMT_NONE) {
        AVPixelFormat* formats = nullptr;
        const int err = av_hwframe_transfer_get_formats(
            hwFrame->hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "av_hwframe_transfer_get_formats() failed: %d", err);
        } else {
            // The device's readback order wins over our own preference.
            for (int i = 0; formats[i] != AV_PIX_FMT_NONE; i++) {
                if (m_Renderer->acceptsPixelFormat(m_VideoFormat, formats[i])) {
                    m_SwPixelFormat = formats[i];
                    break;
                }
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Skipping unsupported hwframe transfer format %d", formats[i]);
            }
            av_freep(&formats);
        }
    }

    // The last resort. When it fails, m_SwPixelFormat stays NONE, so the next frame runs the whole
    // choice again.
    if (m_SwPixelFormat == AV_PIX_FMT_NONE) {
        if (!m_Renderer->acceptsPixelFormat(m_VideoFormat, framesContext->sw_format)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Unable to find compatible hwframe transfer format (sw_format = %d)",
                         framesContext->sw_format);
            return false;
        }
        m_SwPixelFormat = framesContext->sw_format;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected hwframe->swframe format: %d (mapping: %s)",
                m_SwPixelFormat, m_MapFrame ? "yes" : "no");
    return true;
}

AVFrame* SwFrameMapper::getSwFrameFromHwFrame(AVFrame* hwFrame)
{
    if (hwFrame->hw_frames_ctx == nullptr) {
        return nullptr;
    }
    // Once a format has been chosen, later frames skip straight to the readback.
    if (m_SwPixelFormat == AV_PIX_FMT_NONE && !chooseSwFormat(hwFrame)) {
        return nullptr;
    }

    AVFrame* swFrame = av_frame_alloc();
    if (swFrame == nullptr) {
        return nullptr;
    }
    // The format tells the map or transfer which software layout to produce.
    swFrame->format = m_SwPixelFormat;

    if (m_MapFrame) {
        const int err = av_hwframe_map(swFrame, hwFrame, AV_HWFRAME_MAP_READ);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() failed: %d", err);
            av_frame_free(&swFrame);
            return nullptr;
        }
    } else {
        const int err = av_hwframe_transfer_data(swFrame, hwFrame, 0);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_data() failed: %d",
                         err);
            av_frame_free(&swFrame);
            return nullptr;
        }
        // A transfer carries pixels only; colour space, range and timing come along here.
        av_frame_copy_props(swFrame, hwFrame);
    }
    return swFrame;
}

// ---- Shared by the renderers that draw on the CPU side ----------------------------------------

bool acceptsCpuDrawablePixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    // For 10-bit or 4:4:4 streams, any layout with the right luma depth and chroma subsampling is
    // accepted. For example, 10-bit 4:2:0 needs depth 10 and shift 1 in both directions, which
    // YUV420P10 has.
    if (videoFormat & (VFMT_MASK_10BIT | VFMT_MASK_YUV444)) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
        if (desc == nullptr) {
            return false;
        }
        const int depth = (videoFormat & VFMT_MASK_10BIT) ? 10 : 8;
        const int chromaShift = (videoFormat & VFMT_MASK_YUV444) ? 0 : 1;
        return desc->comp[0].depth == depth && desc->log2_chroma_w == chromaShift &&
               desc->log2_chroma_h == chromaShift;
    }

    switch (pixelFormat) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
        return true;
    default:
        return false;
    }
}

bool testCpuDrawableFrame(IFFmpegRenderer* renderer, SwFrameMapper& mapper, int videoFormat,
                          AVFrame* frame)
{
    // CUDA frames are not read back here; they go through the format check below like software
    // frames.
    if (frame->hw_frames_ctx != nullptr && frame->format != AV_PIX_FMT_CUDA) {
        // A trial readback proves the path works and fixes the mapper's format choice; the copy
        // itself is discarded.
        AVFrame* swFrame = mapper.getSwFrameFromHwFrame(frame);
        if (swFrame == nullptr) {
            return false;
        }
        av_frame_free(&swFrame);
        return true;
    }

    if (!renderer->acceptsPixelFormat(videoFormat, static_cast<AVPixelFormat>(frame->format))) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Swframe pixel format unsupported: %d",
                     frame->format);
        return false;
    }
    return true;
}

// ---- SdlRenderer -----------------------------------------------------------------------------

SdlRenderer::WindowEventFlusher SdlRenderer::s_WindowEventFlusher = nullptr;

void SdlRenderer::setWindowEventFlusher(WindowEventFlusher flusher)
{
    s_WindowEventFlusher = flusher;
}

void SdlRenderer::discardWindowEvents()
{
    // Pumping first moves pending system events into SDL's queue, so the flush catches them too.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_WINDOWEVENT);
}

SdlRenderer::SdlRenderer() : m_SwFrameMapper(this) {}

SdlRenderer::~SdlRenderer()
{
    // m_Renderer is null if setup failed before a renderer existed; then there are no textures or
    // context to release.
    if (m_Renderer != nullptr) {
        // The render thread let the context go (releaseRenderContext); forget any stale record
        // of it on this thread so that SDL makes it current here again before destroying.
        releaseContextOnThisThread();
        // Textures belong to the renderer, so they are destroyed before SDL_DestroyRenderer.
        for (SDL_Texture*& texture : m_OverlayTextures) {
            if (texture != nullptr) {
                SDL_DestroyTexture(texture);
                texture = nullptr;
            }
        }
        destroyVideoTexture();
        SDL_DestroyRenderer(m_Renderer);
        m_Renderer = nullptr;
    }
}

bool SdlRenderer::setup(const DecoderParams& params)
{
    m_VideoFormat = params.videoFormat;
    m_IgnoreAspectRatio = params.ignoreAspectRatio;
    m_LiveIgnoreAspectRatio = params.liveIgnoreAspectRatio;
    m_Window = params.window;
    m_SwFrameMapper.setVideoFormat(params.videoFormat);

    // This is checked before any renderer is created, so the destructor has nothing to undo.
    if (params.videoFormat & VFMT_MASK_10BIT) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer does not support 10-bit video");
        return false;
    }

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(params.window, &info)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s",
                     SDL_GetError());
        return false;
    }

    Uint32 rendererFlags = SDL_RENDERER_ACCELERATED;
    if (info.subsystem == SDL_SYSWM_WINDOWS) {
        // The desktop compositor is tear-free except in exclusive full screen.
        if (params.enableVsync && (SDL_GetWindowFlags(params.window) &
                                   SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
            // The masked flags equal SDL_WINDOW_FULLSCREEN only in exclusive full screen; desktop
            // full screen carries the extra bit and stays without V-sync.
            rendererFlags |= SDL_RENDERER_PRESENTVSYNC;
        }
    } else if (params.enableVsync && info.subsystem != SDL_SYSWM_WAYLAND) {
        // Elsewhere, V-sync follows the request, except on Wayland.
        rendererFlags |= SDL_RENDERER_PRESENTVSYNC;
    }

    // Frames are drawn off the thread that handles the window's messages.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DIRECT3D_THREADSAFE, "1", SDL_HINT_OVERRIDE);

    m_Renderer = SDL_CreateRenderer(params.window, -1, rendererFlags);
    if (m_Renderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRenderer() failed: %s",
                     SDL_GetError());
        // No usable GPU renderer (no GL driver, a remote display, ...): the CPU one still shows
        // the stream.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "No accelerated SDL renderer could be created; falling back to the software "
                    "SDL renderer");
        // The software fallback is created without the V-sync flag.
        m_Renderer = SDL_CreateRenderer(params.window, -1, SDL_RENDERER_SOFTWARE);
        if (m_Renderer == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRenderer() failed: %s",
                         SDL_GetError());
            return false;
        }
    }

    // SDL may have recreated the window for the renderer's context, posting window events that
    // would otherwise recreate the renderer all over again.
    if (s_WindowEventFlusher != nullptr) {
        s_WindowEventFlusher();
    } else {
        discardWindowEvents();
    }

    // Focus moves to other windows while streaming (alerts, the console); keep the stream up.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0", SDL_HINT_OVERRIDE);
    return true;
}

bool SdlRenderer::configureCodecContext(AVCodecContext*, AVDictionary**)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using SDL renderer");
    return true;
}

bool SdlRenderer::supportsRenderThread()
{
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(m_Renderer, &info) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetRendererInfo() failed: %s",
                     SDL_GetError());
        // If the backend cannot be queried, a render thread is assumed to be fine.
        return true;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend: %s", info.name);
    // The exact SDL backend names are compared; every other backend may draw on the render thread.
    if (std::strcmp(info.name, "direct3d") == 0 || std::strcmp(info.name, "metal") == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "SDL renderer backend requires main thread rendering");
        return false;
    }
    return true;
}

bool SdlRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    return acceptsCpuDrawablePixelFormat(videoFormat, pixelFormat);
}

// For example, flags holding only kDisplayChanged give true; any other bit, such as a size change,
// gives false and the renderer is rebuilt.
bool SdlRenderer::absorbWindowChange(const WindowChangeInfo& info)
{
    // The SDL renderer follows its window to another display by itself; a new size needs a new
    // renderer.
    return (info.stateChangeFlags & ~WindowChangeInfo::kDisplayChanged) == 0;
}

void SdlRenderer::prepareForRendering()
{
    // The window shows black until the first frame is presented.
    SDL_SetRenderDrawColor(m_Renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
    SDL_RenderClear(m_Renderer);
    SDL_RenderPresent(m_Renderer);

    // Frames are drawn on the render thread from now on; it can only take the context once this
    // thread has let it go.
    releaseContextOnThisThread();
}

void SdlRenderer::releaseRenderContext()
{
    releaseContextOnThisThread();
}

void SdlRenderer::releaseContextOnThisThread()
{
    // Only OpenGL windows have a per-thread context to release.
    if (m_Renderer == nullptr || !isOpenGlWindow(m_Window)) {
        return;
    }
    // Queued draw commands are flushed while the context is still current, so none are left behind
    // without one.
    SDL_RenderFlush(m_Renderer);
    // A failure is only logged; the caller goes on either way.
    if (SDL_GL_MakeCurrent(m_Window, nullptr) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GL_MakeCurrent(nullptr) failed: %s",
                    SDL_GetError());
    }
}

bool SdlRenderer::testFrame(AVFrame* frame)
{
    return testCpuDrawableFrame(this, m_SwFrameMapper, m_VideoFormat, frame);
}

void SdlRenderer::destroyVideoTexture()
{
    if (m_Texture != nullptr) {
        SDL_DestroyTexture(m_Texture);
        m_Texture = nullptr;
    }
    // The conversion's context is tied to this texture, so it is dropped with it and rebuilt by
    // the next createVideoTexture.
    m_Conversion.reset();
    m_CpuConversion = false;
    m_TextureColorSpace = -1;
}

bool SdlRenderer::createVideoTexture(const AVFrame* frame)
{
    const int colorSpace = frameColorSpace(frame);
    const bool fullRange = frameIsFullRange(frame);

    Uint32 textureFormat;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        textureFormat = SDL_PIXELFORMAT_YV12;
        break;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_CUDA:
        textureFormat = SDL_PIXELFORMAT_NV12;
        break;
    case AV_PIX_FMT_NV21:
        textureFormat = SDL_PIXELFORMAT_NV21;
        break;
    default:
        textureFormat = SDL_PIXELFORMAT_UNKNOWN;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Performing color conversion on CPU due to lack of SDL support for format: %s",
                    av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
        break;
    }

    SDL_YUV_CONVERSION_MODE yuvMode = SDL_YUV_CONVERSION_BT601;
    // CUDA frames keep their NV12 texture whatever the colour space. For other frames: limited
    // Rec.709 NV12 gets SDL's BT709 mode, while Rec.2020 falls through to swscale.
    if (textureFormat != SDL_PIXELFORMAT_UNKNOWN && frame->format != AV_PIX_FMT_CUDA &&
        !sdlYuvConversionMode(colorSpace, fullRange, &yuvMode)) {
        // SDL 2 converts BT.601 (both ranges) and limited BT.709 only; swscale does the rest.
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Performing color conversion on CPU due to lack of SDL support for color "
                    "space %d (full range: %s)",
                    colorSpace, fullRange ? "yes" : "no");
        textureFormat = SDL_PIXELFORMAT_UNKNOWN;
    }

    if (textureFormat == SDL_PIXELFORMAT_UNKNOWN) {
        m_CpuConversion = true;
        // swscale converts at the source size; SDL scales the texture when it is drawn. If prepare
        // fails, drawFrame's destroyVideoTexture clears m_CpuConversion again.
        if (!m_Conversion.prepare(frame, colorSpace, fullRange, frame->width, frame->height)) {
            return false;
        }
        textureFormat = SDL_PIXELFORMAT_XRGB8888;
    } else {
        // SDL's YUV mode is global, so it is set just before the texture that uses it is created.
        SDL_SetYUVConversionMode(yuvMode);
    }

    m_Texture = SDL_CreateTexture(m_Renderer, textureFormat, SDL_TEXTUREACCESS_STREAMING,
                                  frame->width, frame->height);
    if (m_Texture == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTexture() failed: %s",
                     SDL_GetError());
        return false;
    }
    // These are the values that drawFrame compares against each new frame.
    m_TextureColorSpace = colorSpace;
    m_TextureFullRange = fullRange;
    m_TexturePixelFormat = frame->format;
    m_TextureWidth = frame->width;
    m_TextureHeight = frame->height;
    return true;
}

bool SdlRenderer::uploadFrame(AVFrame* frame)
{
    if (m_CpuConversion) {
        void* pixels;
        int pitch;
        // The locked pitch can exceed width times 4 bytes; convert uses it as the row stride.
        if (SDL_LockTexture(m_Texture, nullptr, &pixels, &pitch) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s",
                         SDL_GetError());
            return false;
        }
        const bool ok = m_Conversion.convert(frame, static_cast<uint8_t*>(pixels), pitch);
        // The texture is unlocked even when the conversion failed.
        SDL_UnlockTexture(m_Texture);
        return ok;
    }

    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        if (SDL_UpdateYUVTexture(m_Texture, nullptr, frame->data[0], frame->linesize[0],
                                 frame->data[1], frame->linesize[1], frame->data[2],
                                 frame->linesize[2]) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_UpdateYUVTexture() failed: %s",
                         SDL_GetError());
            return false;
        }
        return true;
    case AV_PIX_FMT_CUDA:
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Got CUDA frame, but not built with CUDA support!");
        return false;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21: {
        if (SDL_UpdateNVTexture(m_Texture, nullptr, frame->data[0], frame->linesize[0],
                                frame->data[1], frame->linesize[1]) == 0) {
            return true;
        }
        // Older renderers lack the NV update; copy the two planes by hand.
        void* pixels;
        int pitch;
        if (SDL_LockTexture(m_Texture, nullptr, &pixels, &pitch) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s",
                         SDL_GetError());
            return false;
        }
        auto* dst = static_cast<uint8_t*>(pixels);
        // The NV texture memory is one luma plane of height rows, followed directly by the
        // interleaved chroma plane, both with the texture's pitch.
        copyPlane(dst, pitch, frame->data[0], frame->linesize[0], frame->height);
        copyPlane(dst + static_cast<size_t>(pitch) * frame->height, pitch, frame->data[1],
                  frame->linesize[1], (frame->height + 1) / 2);
        SDL_UnlockTexture(m_Texture);
        return true;
    }
    default:
        // Any other format fails the upload, and drawFrame skips presenting.
        return false;
    }
}

void SdlRenderer::drawFrame(AVFrame* frame)
{
    AVFrame* swFrame = nullptr;
    // From here on, frame may point to the read-back copy, which every exit path frees.
    if (frame->hw_frames_ctx != nullptr && frame->format != AV_PIX_FMT_CUDA) {
        swFrame = m_SwFrameMapper.getSwFrameFromHwFrame(frame);
        if (swFrame == nullptr) {
            return;
        }
        frame = swFrame;
    }

    // The texture is tied to the colour conversion (SDL's YUV mode or swscale's coefficients),
    // the layout and the size of the frames it was made for.
    if (m_Texture != nullptr &&
        (frameColorSpace(frame) != m_TextureColorSpace ||
         frameIsFullRange(frame) != m_TextureFullRange || frame->format != m_TexturePixelFormat ||
         frame->width != m_TextureWidth || frame->height != m_TextureHeight)) {
        destroyVideoTexture();
    }

    // A failure also clears any partly built state, such as a prepared conversion, so the next
    // frame starts from scratch.
    if (m_Texture == nullptr && !createVideoTexture(frame)) {
        // Try afresh with the next frame.
        destroyVideoTexture();
        av_frame_free(&swFrame);
        return;
    }

    // A failed upload drops this frame without presenting, so the last presented picture stays on
    // screen.
    if (!uploadFrame(frame)) {
        av_frame_free(&swFrame);
        return;
    }

    SDL_SetRenderDrawColor(m_Renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
    SDL_RenderClear(m_Renderer);

    int outputWidth = 0;
    int outputHeight = 0;
    SDL_GetRendererOutputSize(m_Renderer, &outputWidth, &outputHeight);
    SDL_Rect src = {0, 0, frame->width, frame->height};
    SDL_Rect dst = {0, 0, outputWidth, outputHeight};
    // The session's live flag, when given, wins, so changing the aspect setting takes effect
    // during streaming.
    const bool stretch =
        m_LiveIgnoreAspectRatio != nullptr ? m_LiveIgnoreAspectRatio->load() : m_IgnoreAspectRatio;
    if (!stretch) {
        StreamUtils::fitRectToAspect(&src, &dst);
    }
    // The video fills the viewport because both copy rectangles are null; the viewport is then
    // reset so the overlays are placed against the whole output.
    SDL_RenderSetViewport(m_Renderer, &dst);
    SDL_RenderCopy(m_Renderer, m_Texture, nullptr, nullptr);
    SDL_RenderSetViewport(m_Renderer, nullptr);

    // The overlays are drawn after the video so they appear on top of it.
    drawOverlay(Overlay::OverlayStats, outputWidth, outputHeight);
    drawOverlay(Overlay::OverlayStatus, outputWidth, outputHeight);

    SDL_RenderPresent(m_Renderer);
    av_frame_free(&swFrame);
}

void SdlRenderer::drawOverlay(Overlay::OverlayKind kind, int outputWidth, int outputHeight)
{
    Overlay::OverlayController& overlays = Overlay::overlayController();
    if (!overlays.isOverlayEnabled(kind)) {
        return;
    }

    // Textures can only be made on the thread that draws, so a new picture is taken here.
    if (SDL_Surface* surface = overlays.takeOverlaySurface(kind)) {
        // A texture is rebuilt only when a new surface arrives; otherwise the last one is drawn
        // again every frame.
        if (m_OverlayTextures[kind] != nullptr) {
            SDL_DestroyTexture(m_OverlayTextures[kind]);
        }
        m_OverlayTextures[kind] = SDL_CreateTextureFromSurface(m_Renderer, surface);
        // On failure the size is still stored, but nothing is drawn until a later surface gives a
        // texture.
        if (m_OverlayTextures[kind] == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTextureFromSurface() failed: %s",
                         SDL_GetError());
        }
        m_OverlayRects[kind].w = surface->w;
        m_OverlayRects[kind].h = surface->h;
        // The taken surface is freed here once its texture exists.
        SDL_FreeSurface(surface);
    }

    if (m_OverlayTextures[kind] == nullptr) {
        return;
    }
    const SDL_Rect rect = Overlay::OverlayController::panelPlace(
        kind, m_OverlayRects[kind].w, m_OverlayRects[kind].h, outputWidth, outputHeight);
    SDL_RenderCopy(m_Renderer, m_OverlayTextures[kind], nullptr, &rect);
}
