/*
 * Opens an FFmpeg hardware device of the type given at construction and gives the codec context a
 * reference to it, so decoding lands in that device's surfaces. For colour it defers to the base
 * renderer. setup must run before configureCodecContext, because the latter references the device
 * that setup created. The destructor drops only the renderer's own reference. Decoder capabilities
 * come only from the GENHWACCEL_CAPS environment variable.
 */
#include "genhwaccel.h"

#include <SDL.h>

#include <cstdlib>

GenericHwAccelRenderer::GenericHwAccelRenderer(AVHWDeviceType hwDeviceType)
    : m_HwDeviceType(hwDeviceType)
{}

GenericHwAccelRenderer::~GenericHwAccelRenderer()
{
    // The codec context keeps its own reference from configureCodecContext, so this drops only the
    // renderer's share; after a failed setup the pointer is still null.
    av_buffer_unref(&m_HwDeviceContext);
}

bool GenericHwAccelRenderer::setup(const DecoderParams& params)
{
    m_VideoFormat = params.videoFormat;
    // No device name and no options, so FFmpeg opens the type's default device; on failure the
    // context stays null and false marks this back end as unusable.
    const int err = av_hwdevice_ctx_create(&m_HwDeviceContext, m_HwDeviceType, nullptr, nullptr, 0);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create(%u) failed: %d",
                    static_cast<unsigned>(m_HwDeviceType), err);
        return false;
    }
    return true;
}

bool GenericHwAccelRenderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    // A new reference owned by the codec context; when there is no device or referencing fails it
    // is null, and false is returned after the warning.
    context->hw_device_ctx = av_buffer_ref(m_HwDeviceContext);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "Using generic FFmpeg hwaccel backend (type: %u). Performance may not be optimal!",
                static_cast<unsigned>(m_HwDeviceType));
    return context->hw_device_ctx != nullptr;
}

int GenericHwAccelRenderer::decoderCapabilities()
{
    const char* caps = SDL_getenv("GENHWACCEL_CAPS");
    char* end = nullptr;
    // C rules for the base (0x.. hexadecimal); a value that is not a whole number counts as unset.
    const long value = caps != nullptr ? std::strtol(caps, &end, 0) : 0;
    // Example: "0x3" parses to 3 with end on the terminator; "12abc" leaves end on 'a' and an
    // empty value is rejected by the first test, so both give 0.
    if (caps != nullptr && *caps != '\0' && *end == '\0') {
        const int capabilities = static_cast<int>(value);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Using GENHWACCEL_CAPS for decoder capabilities: %x", capabilities);
        return capabilities;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override.");
    return 0;
}

// The frame's own colour description, as FFmpeg reports it for the device's surfaces.
int GenericHwAccelRenderer::frameColorSpace(const AVFrame* frame)
{
    return IFFmpegRenderer::frameColorSpace(frame);
}

bool GenericHwAccelRenderer::frameIsFullRange(const AVFrame* frame)
{
    return IFFmpegRenderer::frameIsFullRange(frame);
}

bool GenericHwAccelRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    // Only the single software format the base class prefers for this stream format, for instance
    // P010 for 10-bit 4:2:0.
    return pixelFormat == preferredPixelFormat(videoFormat);
}
