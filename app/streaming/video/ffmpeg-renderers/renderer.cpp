/*
 * Default colour answers for all renderers: a frame's colour space and range from FFmpeg's tags,
 * and the software pixel format matching a stream format.
 */
#include "renderer.h"

int IFFmpegRenderer::frameColorSpace(const AVFrame* frame)
{
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        return kColorSpaceRec709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return kColorSpaceRec601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return kColorSpaceRec2020;
    default:
        // Untagged or other spaces fall back to the renderer's own default.
        return defaultColorSpace();
    }
}

bool IFFmpegRenderer::frameIsFullRange(const AVFrame* frame)
{
    // Only JPEG (full) range counts as full; unspecified counts as limited.
    return frame->color_range == AVCOL_RANGE_JPEG;
}

AVPixelFormat IFFmpegRenderer::preferredPixelFormat(int videoFormat)
{
    const bool yuv444 = (videoFormat & VFMT_MASK_YUV444) != 0;
    if (videoFormat & VFMT_MASK_10BIT) {
        // 10-bit 4:2:0 uses semi-planar P010, while 10-bit 4:4:4 uses the planar format.
        return yuv444 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_P010;
    }
    return yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}
