// Renderers for tests: they accept every pixel format and record what they are asked to draw.
#pragma once

#include "streaming/video/ffmpeg-renderers/renderer.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Records the framemd5-style checksum of every drawn frame. drawFrame can be held (to build a
// backlog) and released.
class RecordingRenderer : public IFFmpegRenderer
{
public:
    explicit RecordingRenderer(bool renderThread = true, int attributes = 0)
        : m_RenderThread(renderThread), m_Attributes(attributes)
    {}

    bool setup(const DecoderParams&) override { return true; }
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    void drawFrame(AVFrame* frame) override
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_Entered++;
        m_Changed.notify_all();
        m_Changed.wait(guard, [this] { return !m_Held; });
        m_Md5s.push_back(md5Of(frame));
        m_Changed.notify_all();
    }
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    bool supportsRenderThread() override { return m_RenderThread; }
    int attributes() override { return m_Attributes; }
    bool supportsDirectRendering() override { return true; }
    // Every software format; hardware formats would make FFmpeg try devices this machine lacks.
    bool acceptsPixelFormat(int, AVPixelFormat format) override
    {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        return desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
    }

    void hold(bool held)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Held = held;
        m_Changed.notify_all();
    }
    // Waits (at most `limit`) until `count` frames were drawn, or drawFrame was entered `count`
    // times when `entered`.
    bool waitFor(size_t count, bool entered = false,
                 std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        return m_Changed.wait_for(guard, limit,
                                  [&] { return (entered ? m_Entered : m_Md5s.size()) >= count; });
    }
    std::vector<std::string> md5s()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Md5s;
    }

    static std::string md5Of(const AVFrame* frame)
    {
        const auto format = static_cast<AVPixelFormat>(frame->format);
        const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
        if (size <= 0) {
            return "unsupported";
        }
        std::vector<uint8_t> packed(static_cast<size_t>(size));
        av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format,
                                frame->width, frame->height, 1);
        uint8_t digest[16];
        av_md5_sum(digest, packed.data(), size);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (uint8_t b : digest) {
            text.push_back(kHex[b >> 4]);
            text.push_back(kHex[b & 15]);
        }
        return text;
    }

private:
    bool m_RenderThread;
    int m_Attributes;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Held = false;
    size_t m_Entered = 0;
    std::vector<std::string> m_Md5s;
};
