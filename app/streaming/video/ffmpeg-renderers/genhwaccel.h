// The last-resort hardware back end: opens any FFmpeg hardware device type that has no dedicated
// renderer and decodes into its surfaces. It cannot draw; the decoder pairs it with an SdlRenderer
// front end, whose mapper copies the frames to system memory.
//
// Threads: as IFFmpegRenderer (renderer.h); it keeps no state after setup besides the device.
#pragma once

#include "renderer.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

class GenericHwAccelRenderer final : public IFFmpegRenderer
{
public:
    explicit GenericHwAccelRenderer(AVHWDeviceType hwDeviceType);
    ~GenericHwAccelRenderer() override;

    bool setup(const DecoderParams& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    // Frames are drawn by the SDL front end.
    void drawFrame(AVFrame*) override {}
    bool testFrame(AVFrame*) override { return true; }
    bool wantsTestFrame() override { return true; }
    int decoderCapabilities() override;
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    int frameColorSpace(const AVFrame* frame) override;
    bool frameIsFullRange(const AVFrame* frame) override;
    bool supportsDirectRendering() override { return false; }
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;

private:
    AVHWDeviceType m_HwDeviceType;
    AVBufferRef* m_HwDeviceContext = nullptr;
    int m_VideoFormat = 0;
};
