// The contract between the FFmpeg decoder and its renderers. A back end decodes into its own
// surfaces (it configures the codec context); a front end draws. A renderer that supports direct
// rendering is both.
//
// Created, set up and destroyed on the main thread by the decoder. configureCodecContext,
// acceptGetFormat and the pixel-format queries run on the thread that opens or runs the codec;
// drawFrame, waitToRender and releaseRenderContext on the pacer's render thread (or the main
// thread when supportsRenderThread() is false). Frames handed to drawFrame stay the caller's.
#pragma once

#include <atomic>

#include "../decoder.h"
#include "../overlaymanager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// Colour spaces renderers speak of (the engine's colorSpace codes).
constexpr int kColorSpaceRec601 = 0;
constexpr int kColorSpaceRec709 = 1;
constexpr int kColorSpaceRec2020 = 2;
constexpr int kColorRangeLimited = 0;
constexpr int kColorRangeFull = 1;

// attributes()
constexpr int kRendererAttributeFullscreenOnly = 0x01;
constexpr int kRendererAttribute1080pMax = 0x02;
constexpr int kRendererAttributeHdrSupport = 0x04;
constexpr int kRendererAttributeNoBuffering = 0x08;
constexpr int kRendererAttributeForcePacing = 0x10;

// setupFailureReason()
constexpr int kRendererFailureNone = 0;
constexpr int kRendererFailureNoHardwareSupport = 1;

class IFFmpegRenderer : public Overlay::IOverlayRenderer
{
public:
    ~IFFmpegRenderer() override = default;
    // Any thread (the overlay controller's). Only noted: the next frame drawn carries the change,
    // and the pacer redraws the last one when no frame is coming (a stalled stream).
    void overlayChanged(Overlay::OverlayKind) override { m_OverlayChanged = true; }
    // Whether an overlay changed since the last call.
    bool takeOverlayChange() { return m_OverlayChanged.exchange(false); }
    virtual bool setup(const DecoderParams& params) = 0;
    virtual bool configureCodecContext(AVCodecContext* context, AVDictionary** options) = 0;
    virtual void drawFrame(AVFrame* frame) = 0;
    virtual int setupFailureReason() { return kRendererFailureNone; }
    virtual void waitToRender() {}
    virtual void releaseRenderContext() {}
    virtual bool testFrame(AVFrame*) { return true; }
    virtual bool wantsTestFrame() { return false; }
    virtual int decoderCapabilities() { return 0; }
    virtual int attributes() { return 0; }
    virtual int defaultColorSpace() = 0;
    virtual int defaultColorRange() = 0;
    virtual int frameColorSpace(const AVFrame* frame);
    virtual bool frameIsFullRange(const AVFrame* frame);
    virtual bool supportsRenderThread() { return true; }
    virtual bool supportsDirectRendering() = 0;
    virtual AVPixelFormat preferredPixelFormat(int videoFormat);
    virtual bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) = 0;
    virtual void setHdrActive(bool) {}
    virtual bool acceptGetFormat(AVCodecContext*, AVPixelFormat) { return true; }
    virtual bool absorbWindowChange(const WindowChangeInfo&) { return false; }
    virtual void prepareForRendering() {}
    virtual int rendererKind() { return 0; }

private:
    std::atomic<bool> m_OverlayChanged{false};
};
