/*
 * RgbConversion turns decoded frames into kRgbConversionFormat pixels with swscale, scaling to a
 * chosen size. prepare builds one SwsContext for a frame's format and size, a colour space, a
 * range and an output size, and keeps it while those stay the same. convert then uses that context
 * to write each frame straight into memory the caller owns, through one destination AVFrame that
 * is reused. prepare must succeed before convert, because convert relies on m_Context and on the
 * prepared output size. reset drops only the context; the destructor also frees the destination
 * frame.
 */
#include "rgbconversion.h"

#include "renderer.h"

#include <SDL.h>

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kMaxSwscaleThreads = 4;

std::string averrorText(int err)
{
    // Sized with FFmpeg's maximum error-string length, so av_strerror's message always fits.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

int swsColorSpace(int colorSpace)
{
    // Every value other than Rec.709 and Rec.2020, including Rec.601, gets the BT.601
    // coefficients.
    switch (colorSpace) {
    case kColorSpaceRec709:
        return SWS_CS_ITU709;
    case kColorSpaceRec2020:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_ITU601;
    }
}

} // namespace

RgbConversion::~RgbConversion()
{
    reset();
    av_frame_free(&m_Destination);
}

void RgbConversion::reset()
{
    sws_freeContext(m_Context);
    m_Context = nullptr;
}

bool RgbConversion::prepare(const AVFrame* frame, int colorSpace, bool fullRange, int width,
                            int height)
{
    // All eight saved values must match for the existing context to be reused; any difference,
    // such as a new source height, builds a new one.
    if (m_Context != nullptr && m_Format == frame->format && m_SourceWidth == frame->width &&
        m_SourceHeight == frame->height && m_ColorSpace == colorSpace && m_FullRange == fullRange &&
        m_Width == width && m_Height == height) {
        return true;
    }
    // Freed before the rebuild, so if any later step fails, prepared() is false rather than
    // leaving a context for the old parameters.
    reset();

    SwsContext* context = sws_alloc_context();
    if (context == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_alloc_context() failed");
        return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "srcw", frame->width, 0);
    av_dict_set_int(&options, "srch", frame->height, 0);
    av_dict_set_int(&options, "src_format", frame->format, 0);
    av_dict_set_int(&options, "dstw", width, 0);
    av_dict_set_int(&options, "dsth", height, 0);
    av_dict_set_int(&options, "dst_format", kRgbConversionFormat, 0);
    av_dict_set_int(&options, "threads", std::min(SDL_GetCPUCount(), kMaxSwscaleThreads), 0);
    // Only scaled pictures care: the fast bilinear scaler halves the cost of the exact one, with
    // the look of a GPU's linear filtering.
    av_dict_set_int(&options, "sws_flags", SWS_FAST_BILINEAR, 0);
    // The dictionary is freed whether or not the options were applied.
    int err = av_opt_set_dict(context, &options);
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_opt_set_dict() failed: %s",
                     averrorText(err).c_str());
        sws_freeContext(context);
        return false;
    }
    err = sws_init_context(context, nullptr, nullptr);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_init_context() failed: %s",
                     averrorText(err).c_str());
        sws_freeContext(context);
        return false;
    }
    // swscale assumes limited BT.601 unless told; RGB output is always full range.
    sws_setColorspaceDetails(context, sws_getCoefficients(swsColorSpace(colorSpace)),
                             fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    // The parameters are saved only after every step has succeeded, so a failed prepare never
    // matches the cache check on the next call.
    m_Context = context;
    m_Format = frame->format;
    m_SourceWidth = frame->width;
    m_SourceHeight = frame->height;
    m_ColorSpace = colorSpace;
    m_FullRange = fullRange;
    m_Width = width;
    m_Height = height;
    return true;
}

bool RgbConversion::convert(const AVFrame* frame, uint8_t* pixels, int pitch)
{
    if (m_Destination == nullptr) {
        m_Destination = av_frame_alloc();
        if (m_Destination == nullptr) {
            return false;
        }
    }
    // swscale writes straight into the caller's memory: a buffer reference that frees nothing.
    m_Destination->buf[0] = av_buffer_create(
        pixels, static_cast<size_t>(pitch) * m_Height, [](void*, uint8_t*) {}, nullptr, 0);
    if (m_Destination->buf[0] == nullptr) {
        return false;
    }
    m_Destination->data[0] = pixels;
    m_Destination->linesize[0] = pitch;
    // The size and format are set again on every call because av_frame_unref resets all of the
    // frame's fields.
    m_Destination->width = m_Width;
    m_Destination->height = m_Height;
    m_Destination->format = kRgbConversionFormat;
    const int err = sws_scale_frame(m_Context, m_Destination, frame);
    av_frame_unref(m_Destination);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_scale_frame() failed: %s",
                     averrorText(err).c_str());
        return false;
    }
    return true;
}
