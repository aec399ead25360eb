// The FFmpeg decoder: chooses a decoder and renderer pair that can decode and show the stream's
// format (proving it on a built-in key frame), then decodes on its own "FFDecoder" thread, which
// pulls units from the engine and hands pictures to the FramePacer.
//
// Created, initialised and destroyed on the main thread. submitUnit runs on the decoding thread
// (tests may call it from another thread: the codec is used under a lock). The statistics
// records are written by the decoding thread; the pacer adds its fields to the current one.
#pragma once

#include "decoder.h"
#include "ffmpeg-renderers/renderer.h"
#include "videostats.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

class FramePacer;

class FFmpegVideoDecoder : public IVideoDecoder
{
public:
    explicit FFmpegVideoDecoder(bool testOnly = false);
    ~FFmpegVideoDecoder() override;

    bool init(const DecoderParams& params) override;
    bool usesHardware() override;
    bool requiresFullScreen() override;
    bool hdrCapable() override;
    int capabilityFlags() override;
    int colorSpace() override;
    int colorRange() override;
    VideoSize maxResolution() override;
    int submitUnit(PDECODE_UNIT unit) override;
    void renderPendingFrame() override;
    void refreshOverlays() override;
    void setHdrActive(bool enabled) override;
    bool absorbWindowChange(const WindowChangeInfo& info) override;

    IFFmpegRenderer* getBackendRenderer() { return m_BackendRenderer; }
    // The name of the FFmpeg decoder in use; "" before a successful init.
    const char* decoderName() const;

    // Formats a statistics record as the overlay shows it into `output` (capacity bytes, always
    // terminated), stopping at the last whole line or UTF-8 character that fits.
    void stringifyVideoStats(VideoStatistics& stats, char* output, int capacity);
    // The current one-second window, as the decoding thread last left it.
    VideoStatistics currentStatistics();

    // Tests only: makes the renderer the search pairs with software decoders (and the front end
    // for back ends that cannot draw) come from `factory` instead of the SDL renderer; null
    // restores the SDL renderer.
    using RendererFactory = IFFmpegRenderer* (*)();
    static void setSoftwareRendererFactoryForTesting(RendererFactory factory);

private:
    struct PendingUnit
    {
        int frameNumber;
        uint64_t enqueueTimeMs;
    };

    using RendererCreator = IFFmpegRenderer* (*)(const AVCodecHWConfig* config, int pass);

    bool tryDecoder(const DecoderParams& params, const AVCodec* decoder, bool allowHwAccel);
    bool tryHwAccelPass(const DecoderParams& params, int pass);
    bool tryRendererForFormat(const DecoderParams& params, const AVCodec* decoder,
                              AVPixelFormat format, const char* reason);
    bool tryCombination(const DecoderParams& params, const AVCodec* decoder,
                        const AVCodecHWConfig* hwConfig, AVPixelFormat requestedFormat,
                        RendererCreator create, int pass);
    bool completeInitialization(const AVCodec* decoder, AVPixelFormat requestedFormat,
                                const DecoderParams& params, bool testFrame);
    bool decodeTestFrame(int videoFormat);
    void reset();

    static AVPixelFormat getFormat(AVCodecContext* context, const AVPixelFormat* formats);
    static int decoderThreadProc(void* context);
    void decoderThreadLoop();
    void submitAndComplete(PDECODE_UNIT unit);
    void countFailure();
    void handleFrame(AVFrame* frame);
    void addVideoStats(const VideoStatistics& src, VideoStatistics& dst);
    const char* codecName() const;

    // Set by init and reset on the main thread; read by the decoding thread while it runs.
    AVPacket* m_Pkt = nullptr;
    AVCodecContext* m_VideoDecoderCtx = nullptr;
    AVPixelFormat m_RequestedPixelFormat = AV_PIX_FMT_NONE;
    const AVCodecHWConfig* m_HwDecodeCfg = nullptr;
    bool m_HardwareDecoder = false;
    IFFmpegRenderer* m_BackendRenderer = nullptr;
    IFFmpegRenderer* m_FrontendRenderer = nullptr;
    FramePacer* m_Pacer = nullptr;
    int m_VideoFormat = 0;
    int m_StreamFps = 0;
    bool m_NeedsSpsFixup = false;
    bool m_TestOnly;
    std::set<const AVCodec*> m_LacksCodecSupport;
    SDL_Thread* m_DecoderThread = nullptr;
    std::atomic<int> m_DecoderThreadShouldQuit{0};

    // The codec, the decode buffer and the pending queue are used under this lock.
    std::mutex m_CodecLock;
    std::vector<uint8_t> m_DecodeBuffer;
    std::deque<PendingUnit> m_PendingUnits;
    // The engine's FEC repair counts when the last statistics window closed (decoding thread).
    uint32_t m_FecRepairedBlocksSeen = 0;
    uint32_t m_FecRebuiltPacketsSeen = 0;
    std::atomic<int> m_FramesIn{0};
    std::atomic<int> m_FramesOut{0};

    // Decoding thread only (the pacer adds to m_ActiveWndVideoStats).
    VideoStatistics m_ActiveWndVideoStats;
    VideoStatistics m_LastWndVideoStats;
    VideoStatistics m_GlobalVideoStats;
    int m_LastFrameNumber = 0;
    bool m_HaveLastFrameNumber = false;
    int m_ConsecutiveFailedDecodes = 0;
};
