/*
 * Chooses an FFmpeg decoder and renderer pair for a stream format, then decodes on its own thread
 * and hands frames to a frame pacer. init tries a decoder named in the environment first. It then
 * tries hwaccel passes, standalone hardware decoders, and finally software decoders. Each
 * candidate goes through tryCombination, which may open it once on a test frame and then again for
 * real; reset tears everything down between attempts. While streaming, submitUnit reassembles
 * network units into one packet under the codec lock, decoderThreadLoop drains frames and tags
 * them with timing, and handleFrame passes them on. Statistics are kept in one-second windows that
 * are folded into a running total, which reset logs.
 */
#include "ffmpegvideodecoder.h"

#include "ffmpeg-renderers/pacer/pacer.h"
#include "h264spsfixup.h"
#include "latencyprobe.h"
#include "overlaymanager.h"
#include "settings/streamingpreferences.h"
#include "testframes.h"

#include "ffmpeg-renderers/genhwaccel.h"
#include "ffmpeg-renderers/presentation.h"
#include "ffmpeg-renderers/sdlvid.h"
#include "ffmpeg-renderers/windowimagerenderer.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr size_t kInitialDecodeBufferSize = 1024 * 1024;
constexpr int kTestWidth = 1280;
constexpr int kTestHeight = 720;
// A test decode resends its packet up to 5 times, 100 ms apart, while the decoder has no frame
// ready.
constexpr int kTestFrameAttempts = 5;
constexpr int kTestFrameRetryDelayMs = 100;
// The number of consecutive send or receive failures after which countFailure asks for a renderer
// reset.
constexpr int kFailuresBeforeReset = 20;
constexpr int kStatisticsWindowMs = 1000;
constexpr int kNoUnitSleepMs = 2;
// Upper bound on slice threads for software decoding, and on the slices per frame that
// capabilityFlags advertises.
constexpr int kMaxSlices = 4;
// Room added to the packet capacity for IDR units beyond the lengths of their buffers.
constexpr size_t kKeyFrameExtraBytes = 16;

// When set, replaces the software-renderer choice everywhere createSoftwareRenderer is used.
FFmpegVideoDecoder::RendererFactory s_SoftwareRendererFactory = nullptr;

// Hardware decoders that are not hwaccels (v4l2m2m, cuvid, ...) that failed to open for a format:
// their device is missing, which does not change while the process runs, and every search would
// otherwise try them again (the launch probe, then every renderer recreation).
std::mutex s_UnopenableLock;
// Keyed by decoder name and video format, so a decoder that failed for one format is still tried
// for the others.
std::set<std::pair<std::string, int>> s_Unopenable;

bool knownUnopenable(const AVCodec* decoder, int videoFormat)
{
    std::lock_guard<std::mutex> guard(s_UnopenableLock);
    if (s_Unopenable.count({decoder->name, videoFormat}) == 0) {
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Skipping %s: it could not be opened for format %x before", decoder->name,
                videoFormat);
    return true;
}

// Returns a new renderer owned by the caller: the window image renderer when the presentation path
// chooses it, the SDL renderer otherwise.
IFFmpegRenderer* createSoftwareRenderer()
{
    if (s_SoftwareRendererFactory != nullptr) {
        return s_SoftwareRendererFactory();
    }
    if (choosePresentationPath(currentPresentationFacts()) == PresentationPath::WindowImage) {
        return new WindowImageRenderer();
    }
    return new SdlRenderer();
}

// Only the last pass has a renderer on this platform: the generic back end for device types
// without a dedicated renderer.
IFFmpegRenderer* createHwAccelRenderer(const AVCodecHWConfig* config, int pass)
{
    // A null result makes the search loops skip this config. Configs without a device context, and
    // every pass other than 2, get nothing; the listed device types get nothing either, so only
    // the remaining types reach the generic back end.
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || pass != 2) {
        return nullptr;
    }
    switch (config->device_type) {
    case AV_HWDEVICE_TYPE_VDPAU:
    case AV_HWDEVICE_TYPE_CUDA:
    case AV_HWDEVICE_TYPE_VAAPI:
    case AV_HWDEVICE_TYPE_DXVA2:
    case AV_HWDEVICE_TYPE_QSV:
    case AV_HWDEVICE_TYPE_VIDEOTOOLBOX:
    case AV_HWDEVICE_TYPE_D3D11VA:
    case AV_HWDEVICE_TYPE_DRM:
    case AV_HWDEVICE_TYPE_VULKAN:
        return nullptr;
    default:
        return new GenericHwAccelRenderer(config->device_type);
    }
}

// Fits the RendererCreator signature so tryCombination can build software renderers; the config
// and pass are ignored.
IFFmpegRenderer* createSoftwareRendererForPass(const AVCodecHWConfig*, int)
{
    return createSoftwareRenderer();
}

// Hardware means the codec capability flag, or a name ending in "_omx". E.g. "h264_omx" has length
// 8, and its last four bytes are compared; a name of exactly "_omx" fails the length test.
bool isHardwareDecoder(const AVCodec* decoder)
{
    const size_t length = std::strlen(decoder->name);
    return (decoder->capabilities & AV_CODEC_CAP_HARDWARE) ||
           (length > 4 && std::strcmp(decoder->name + length - 4, "_omx") == 0);
}

bool offersHardwarePixelFormat(const AVCodec* decoder)
{
    // Stops at the NONE terminator; a null list counts as no hardware format.
    for (const AVPixelFormat* f = decoder->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; f++) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
        if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            return true;
        }
    }
    return false;
}

// Checked in the order H.264, HEVC, AV1. A format with none of these bits gives NONE, and init
// then skips every search.
AVCodecID codecIdForFormat(int videoFormat)
{
    if (videoFormat & VFMT_MASK_H264) {
        return AV_CODEC_ID_H264;
    }
    if (videoFormat & VFMT_MASK_HEVC) {
        return AV_CODEC_ID_HEVC;
    }
    if (videoFormat & VFMT_MASK_AV1) {
        return AV_CODEC_ID_AV1;
    }
    return AV_CODEC_ID_NONE;
}

template <typename F>
void forEachDecoder(AVCodecID id, F&& visit)
{
    // Visits decoders for `id` in FFmpeg's registration order; `visit` returns false to stop
    // early.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (av_codec_is_decoder(codec) && codec->id == id && !visit(codec)) {
            return;
        }
    }
}

// Capabilities of hardware decoders that are not FFmpeg hwaccels.
int capabilitiesOfDecoder(const char* name)
{
    return std::strcmp(name, "hevc_nvv4l2") == 0 ? CAPABILITY_RFI_HEVC : 0;
}

std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Appends printf output to a bounded text, cutting on a UTF-8 character boundary when it does not
// fit. False once the text is full.
bool appendText(char* output, int capacity, int* used, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (length < 0) {
        return false;
    }
    // vsnprintf keeps at most 511 characters of a longer result, so `take` never exceeds what
    // `line` holds.
    int take = std::min<int>(length, int(sizeof(line)) - 1);
    // One byte is kept for the terminator; e.g. capacity 100 with 95 used gives room 4.
    const int room = capacity - 1 - *used;
    const bool fits = take <= room;
    if (!fits) {
        take = std::max(room, 0);
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character is dropped
        // whole. E.g. with room 4 and a three-byte character starting at index 3, line[4] is a
        // continuation byte, so take becomes 3 and the character is left out.
        while (take > 0 && (static_cast<unsigned char>(line[take]) & 0xC0) == 0x80) {
            take--;
        }
    }
    std::memcpy(output + *used, line, size_t(take));
    *used += take;
    // Terminated after every append, cut or not, so the buffer holds a complete string at each
    // return.
    output[*used] = '\0';
    return fits;
}

} // namespace

void FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(RendererFactory factory)
{
    s_SoftwareRendererFactory = factory;
}

FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly) : m_TestOnly(testOnly)
{
    m_Pkt = av_packet_alloc();
    // Reserved up front; submitUnit grows the buffer further when a unit needs more.
    m_DecodeBuffer.reserve(kInitialDecodeBufferSize);
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
}

FFmpegVideoDecoder::~FFmpegVideoDecoder()
{
    // reset stops the decoder thread and frees the context and renderers before the packet they
    // may use is freed.
    reset();
    av_log_set_level(AV_LOG_INFO);
    av_packet_free(&m_Pkt);
}

const char* FFmpegVideoDecoder::decoderName() const
{
    // Empty string while no decoder context is open.
    return m_VideoDecoderCtx != nullptr ? m_VideoDecoderCtx->codec->name : "";
}

bool FFmpegVideoDecoder::init(const DecoderParams& params)
{
    // Debug logging lasts through the search; handleFrame lowers it back to INFO once a frame is
    // decoded.
    av_log_set_level(AV_LOG_DEBUG);
    // A decoder constructed as test-only stays test-only whatever the params say.
    m_TestOnly = m_TestOnly || params.testOnly;
    // Refusals recorded by a previous init are forgotten, so every decoder is eligible again.
    m_LacksCodecSupport.clear();

    struct Hint
    {
        int mask;
        const char* variable;
        const char* codec;
    };
    static const Hint kHints[] = {{VFMT_MASK_H264, "H264_DECODER_HINT", "H.264"},
                                  {VFMT_MASK_HEVC, "HEVC_DECODER_HINT", "HEVC"},
                                  {VFMT_MASK_AV1, "AV1_DECODER_HINT", "AV1"}};
    // Only the first hint whose mask matches the format is consulted. An unset variable, or a
    // custom decoder that fails, ends this loop and falls through to the normal search rather than
    // failing init.
    for (const Hint& hint : kHints) {
        if (!(params.videoFormat & hint.mask)) {
            continue;
        }
        const QByteArray name = qgetenv(hint.variable);
        if (name.isEmpty()) {
            break;
        }
        const AVCodec* decoder = avcodec_find_decoder_by_name(name.constData());
        if (decoder != nullptr && av_codec_is_decoder(decoder) &&
            tryDecoder(params, decoder, true)) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using custom %s decoder (%s): %s",
                        hint.codec, hint.variable, name.constData());
            return true;
        }
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Custom %s decoder (%s) failed to load: %s",
                     hint.codec, hint.variable, name.constData());
        break;
    }

    const AVCodecID codecId = codecIdForFormat(params.videoFormat);
    // videoDecoderSelection 2 skips this hardware search and 1 skips the software search below;
    // any other value tries hardware first, then software.
    if (codecId != AV_CODEC_ID_NONE && params.videoDecoderSelection != 2) {
        // Order: pass-0 hwaccels, then standalone hardware decoders that offer hardware pixel
        // formats, then the remaining hardware decoders, then pass-1 and pass-2 hwaccels.
        if (tryHwAccelPass(params, 0)) {
            return true;
        }
        bool found = false;
        // Records the first sweep's decoders so the second sweep does not try them again.
        std::set<const AVCodec*> tried;
        forEachDecoder(codecId, [&](const AVCodec* decoder) {
            if (isHardwareDecoder(decoder) && offersHardwarePixelFormat(decoder) &&
                !m_LacksCodecSupport.count(decoder) &&
                !knownUnopenable(decoder, params.videoFormat)) {
                tried.insert(decoder);
                found = tryDecoder(params, decoder, true);
            }
            // Returning !found stops the iteration at the first decoder that works.
            return !found;
        });
        if (found) {
            return true;
        }
        forEachDecoder(codecId, [&](const AVCodec* decoder) {
            if (isHardwareDecoder(decoder) && !tried.count(decoder) &&
                !m_LacksCodecSupport.count(decoder) &&
                !knownUnopenable(decoder, params.videoFormat)) {
                found = tryDecoder(params, decoder, true);
            }
            return !found;
        });
        if (found || tryHwAccelPass(params, 1) || tryHwAccelPass(params, 2)) {
            return true;
        }
    }
    if (codecId != AV_CODEC_ID_NONE && params.videoDecoderSelection != 1) {
        bool found = false;
        forEachDecoder(codecId, [&](const AVCodec* decoder) {
            // Software decoders are tried with hwaccels disabled, so only renderer pixel formats
            // are searched.
            if (!isHardwareDecoder(decoder)) {
                found = tryDecoder(params, decoder, false);
            }
            return !found;
        });
        if (found) {
            return true;
        }
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x",
                 params.videoFormat);
    return false;
}

bool FFmpegVideoDecoder::tryHwAccelPass(const DecoderParams& params, int pass)
{
    bool found = false;
    // Only non-hardware decoders (FFmpeg's own, with hwaccel configs) are scanned, and decoders
    // already marked as lacking codec support are passed over.
    forEachDecoder(codecIdForFormat(params.videoFormat), [&](const AVCodec* decoder) {
        if (isHardwareDecoder(decoder) || m_LacksCodecSupport.count(decoder)) {
            return true;
        }
        for (int i = 0;; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
            if (config == nullptr) {
                break;
            }
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
                continue;
            }
            IFFmpegRenderer* probe = createHwAccelRenderer(config, pass);
            if (probe == nullptr) {
                continue;
            }
            // The probe only answers whether this pass has a renderer for the config;
            // tryCombination creates its own renderer through the same creator.
            delete probe;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying hwaccel %s for decoder %s (pass %d)",
                        av_hwdevice_get_type_name(config->device_type), decoder->name, pass);
            if (tryCombination(params, decoder, config, config->pix_fmt, createHwAccelRenderer,
                               pass)) {
                found = true;
                return false;
            }
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Hwaccel %s refused for decoder %s",
                        av_hwdevice_get_type_name(config->device_type), decoder->name);
            // tryCombination records codec-level refusals in m_LacksCodecSupport, so the remaining
            // device types of this decoder are skipped.
            if (m_LacksCodecSupport.count(decoder)) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Skipping remaining hwaccels due lack of hardware support for "
                            "specified codec");
                break;
            }
        }
        return true;
    });
    return found;
}

bool FFmpegVideoDecoder::tryDecoder(const DecoderParams& params, const AVCodec* decoder,
                                    bool allowHwAccel)
{
    if (allowHwAccel) {
        // Tries each config of this decoder in passes 0, 1 and 2; configs without a device context
        // are filtered out by createHwAccelRenderer returning null.
        for (int pass = 0; pass <= 2; pass++) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
                if (config == nullptr) {
                    break;
                }
                IFFmpegRenderer* probe = createHwAccelRenderer(config, pass);
                if (probe == nullptr) {
                    continue;
                }
                delete probe;
                if (tryCombination(params, decoder, config, config->pix_fmt, createHwAccelRenderer,
                                   pass)) {
                    return true;
                }
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Hwaccel %s refused for decoder %s",
                            av_hwdevice_get_type_name(config->device_type), decoder->name);
                if (m_LacksCodecSupport.count(decoder)) {
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                                "Skipping remaining hwaccels due lack of hardware support for "
                                "specified codec");
                    return false;
                }
            }
        }
    }

    // A decoder listing no pixel formats is tried once, and the renderer picks its preferred
    // format.
    if (decoder->pix_fmts == nullptr) {
        return tryRendererForFormat(params, decoder, AV_PIX_FMT_NONE, "preferred");
    }
    // h264_mmal is never tried with a software renderer.
    if (std::strcmp(decoder->name, "h264_mmal") == 0) {
        return false;
    }

    // A throwaway renderer, used only to answer format questions and freed when this method
    // returns.
    std::unique_ptr<IFFmpegRenderer> probe(createSoftwareRenderer());
    if (probe == nullptr) {
        return false;
    }
    const AVPixelFormat preferred = probe->preferredPixelFormat(params.videoFormat);
    // The renderer's preferred format is tried first, then every other format it accepts, in the
    // decoder's listed order.
    for (const AVPixelFormat* f = decoder->pix_fmts; *f != AV_PIX_FMT_NONE; f++) {
        if (*f == preferred && tryRendererForFormat(params, decoder, *f, "preferred")) {
            return true;
        }
    }
    for (const AVPixelFormat* f = decoder->pix_fmts; *f != AV_PIX_FMT_NONE; f++) {
        if (*f != preferred && probe->acceptsPixelFormat(params.videoFormat, *f) &&
            tryRendererForFormat(params, decoder, *f, "compatible")) {
            return true;
        }
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No renderer can handle output from decoder: %s",
                decoder->name);
    return false;
}

// `format` none lets the renderer want its own preferred format.
bool FFmpegVideoDecoder::tryRendererForFormat(const DecoderParams& params, const AVCodec* decoder,
                                              AVPixelFormat format, const char* reason)
{
    // Used only for the log lines; with NONE it shows the format the renderer would prefer.
    AVPixelFormat shown = format;
    if (shown == AV_PIX_FMT_NONE) {
        std::unique_ptr<IFFmpegRenderer> probe(createSoftwareRenderer());
        shown = probe != nullptr ? probe->preferredPixelFormat(params.videoFormat) : format;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Trying SdlRenderer for codec %s due to %s pixel format: 0x%x", decoder->name,
                reason, shown);
    // The retry below runs only when this very attempt recorded the window-image failure. If the
    // failure was already on record, the first attempt had no window image to lose, and a second
    // try would repeat it.
    const bool imageFailedBefore = windowImageFailed();
    if (!tryCombination(params, decoder, nullptr, format, createSoftwareRendererForPass, 0)) {
        // A window system without window images: the SDL renderer draws instead.
        if (imageFailedBefore || !windowImageFailed() ||
            !tryCombination(params, decoder, nullptr, format, createSoftwareRendererForPass, 0)) {
            return false;
        }
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Chose SdlRenderer for codec %s due to %s pixel format: 0x%x", decoder->name,
                reason, shown);
    return true;
}

bool FFmpegVideoDecoder::tryCombination(const DecoderParams& params, const AVCodec* decoder,
                                        const AVCodecHWConfig* hwConfig,
                                        AVPixelFormat requestedFormat, RendererCreator create,
                                        int pass)
{
    // The test instance decodes a 1280x720 test frame whatever the stream's real size.
    DecoderParams testParams = params;
    testParams.width = kTestWidth;
    testParams.height = kTestHeight;

    // Set before the renderer is created because completeInitialization and getFormat read them.
    m_HwDecodeCfg = hwConfig;
    m_HardwareDecoder = isHardwareDecoder(decoder);
    m_BackendRenderer = create(hwConfig, pass);
    int failureReason = kRendererFailureNone;
    if (m_BackendRenderer != nullptr) {
        // Test-only decoders, and renderers that ask for a test frame, first run a full setup on
        // the test frame.
        const bool test = m_TestOnly || m_BackendRenderer->wantsTestFrame();
        const DecoderParams& used = test ? testParams : params;
        if (m_BackendRenderer->setup(used) &&
            completeInitialization(decoder, requestedFormat, used, test)) {
            // The test instance has no pacer or decoder thread, so a real decoder is torn down and
            // rebuilt from scratch with the real params.
            if (test && !m_TestOnly) {
                reset();
                m_HwDecodeCfg = hwConfig;
                m_HardwareDecoder = isHardwareDecoder(decoder);
                m_BackendRenderer = create(hwConfig, pass);
                if (m_BackendRenderer == nullptr || !m_BackendRenderer->setup(params) ||
                    !completeInitialization(decoder, requestedFormat, params, false)) {
                    SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION,
                                    "Decoder failed to initialize after successful test");
                    reset();
                    return false;
                }
            }
            return true;
        }
        // Read before reset deletes the renderer.
        failureReason = m_BackendRenderer->setupFailureReason();
    }
    // A renderer reporting no hardware support for the codec marks the decoder, so its later
    // hwaccel configs and later searches skip it.
    if (failureReason == kRendererFailureNoHardwareSupport) {
        m_LacksCodecSupport.insert(decoder);
    }
    reset();
    return false;
}

bool FFmpegVideoDecoder::completeInitialization(const AVCodec* decoder,
                                                AVPixelFormat requestedFormat,
                                                const DecoderParams& params, bool testFrame)
{
    // A back end that cannot draw gets a separate software front end set up with the same params;
    // reset deletes the front end only when it differs from the back end.
    if (m_BackendRenderer->supportsDirectRendering()) {
        m_FrontendRenderer = m_BackendRenderer;
    } else {
        m_FrontendRenderer = createSoftwareRenderer();
        if (m_FrontendRenderer == nullptr || !m_FrontendRenderer->setup(params)) {
            return false;
        }
    }

    m_RequestedPixelFormat = requestedFormat;
    m_StreamFps = params.frameRate;
    m_VideoFormat = params.videoFormat;

    // Test instances get no pacer. Pacing is on when it is requested, or when vsync is on and the
    // front end forces pacing.
    if (!testFrame) {
        m_Pacer = new FramePacer(m_FrontendRenderer);
        const bool pacing = params.enableFramePacing ||
                            (params.enableVsync &&
                             (m_FrontendRenderer->attributes() & kRendererAttributeForcePacing));
        if (!m_Pacer->initialize(params.window, params.frameRate, pacing)) {
            return false;
        }
    }

    m_VideoDecoderCtx = avcodec_alloc_context3(decoder);
    if (m_VideoDecoderCtx == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to allocate video decoder context");
        return false;
    }
    // Low delay, corrupt output and show-all keep pictures coming; AV_EF_EXPLODE makes the decoder
    // return errors on detected bitstream damage, which countFailure then counts.
    m_VideoDecoderCtx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    m_VideoDecoderCtx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    m_VideoDecoderCtx->err_recognition = AV_EF_EXPLODE;
    // Hardware decoding runs single-threaded. Software decoding uses slice threads, one per CPU up
    // to 4: e.g. 8 cores give 4 threads and 2 cores give 2, matching the slices capabilityFlags
    // advertises.
    if (usesHardware()) {
        m_VideoDecoderCtx->thread_count = 1;
    } else {
        m_VideoDecoderCtx->thread_type = FF_THREAD_SLICE;
        m_VideoDecoderCtx->thread_count = std::min(SDL_GetCPUCount(), kMaxSlices);
    }
    m_VideoDecoderCtx->width = params.width;
    m_VideoDecoderCtx->height = params.height;
    m_VideoDecoderCtx->pix_fmt = requestedFormat != AV_PIX_FMT_NONE
                                     ? requestedFormat
                                     : m_FrontendRenderer->preferredPixelFormat(m_VideoFormat);
    m_VideoDecoderCtx->get_format = &FFmpegVideoDecoder::getFormat;
    // getFormat is static and reaches this object through opaque.
    m_VideoDecoderCtx->opaque = this;

    AVDictionary* options = nullptr;
    if (!m_BackendRenderer->configureCodecContext(m_VideoDecoderCtx, &options)) {
        av_dict_free(&options);
        return false;
    }
    const int err = avcodec_open2(m_VideoDecoderCtx, decoder, &options);
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to open decoder for format: %x",
                     params.videoFormat);
        // Only standalone hardware decoders (no hwaccel config) are remembered as unopenable;
        // hwaccel and software open failures are retried on later searches.
        if (m_HardwareDecoder && m_HwDecodeCfg == nullptr) {
            std::lock_guard<std::mutex> guard(s_UnopenableLock);
            s_Unopenable.insert({decoder->name, params.videoFormat});
        }
        return false;
    }

    // The test instance stops here: no SPS rewriting, overlay renderer or decoder thread.
    if (testFrame) {
        return decodeTestFrame(params.videoFormat);
    }

    // When the back end lacks CAPABILITY_RFI_H264, submitUnit passes each SPS buffer through
    // H264SpsFixup.
    if ((params.videoFormat & VFMT_MASK_H264) &&
        !(m_BackendRenderer->decoderCapabilities() & CAPABILITY_RFI_H264)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using H.264 SPS fixup");
        m_NeedsSpsFixup = true;
    }
    // The overlay renderer is set and the front end prepared before the thread starts, because the
    // thread may hand a frame to the pacer right away.
    Overlay::overlayController().setOverlayRenderer(m_FrontendRenderer);
    m_FrontendRenderer->prepareForRendering();
    // Cleared before the thread starts; reset and countFailure set it to stop the thread.
    m_DecoderThreadShouldQuit = 0;
    m_DecoderThread = SDL_CreateThread(&FFmpegVideoDecoder::decoderThreadProc, "FFDecoder", this);
    if (m_DecoderThread == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder thread: %s",
                     SDL_GetError());
        return false;
    }
    return true;
}

bool FFmpegVideoDecoder::decodeTestFrame(int videoFormat)
{
    const TestFrame test = testFrameForFormat(videoFormat);
    if (test.data == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No test frame for format: %x", videoFormat);
        return false;
    }
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
        return false;
    }
    // The test stream is copied into the decode buffer with zeroed padding after it, as FFmpeg's
    // bitstream readers may read past the packet's end.
    m_DecodeBuffer.assign(test.data, test.data + test.size);
    m_DecodeBuffer.resize(test.size + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    bool decoded = false;
    // The same key packet is resent while the decoder answers EAGAIN, for at most about half a
    // second; any send error, or any other receive error, ends the test at once.
    for (int attempt = 0; attempt < kTestFrameAttempts && !decoded; attempt++) {
        m_Pkt->data = m_DecodeBuffer.data();
        m_Pkt->size = int(test.size);
        m_Pkt->flags = AV_PKT_FLAG_KEY;
        int err = avcodec_send_packet(m_VideoDecoderCtx, m_Pkt);
        if (err < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Test decode failed (avcodec_send_packet): %s", errorText(err).c_str());
            break;
        }
        err = avcodec_receive_frame(m_VideoDecoderCtx, frame);
        if (err == AVERROR(EAGAIN)) {
            SDL_Delay(kTestFrameRetryDelayMs);
            continue;
        }
        if (err < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Test decode failed (avcodec_receive_frame): %s", errorText(err).c_str());
            break;
        }
        decoded = true;
    }
    bool passed = false;
    if (decoded) {
        // The front end checks that it can draw the decoded frame; with a separate front end, this
        // checks the renderer that will actually present.
        passed = m_FrontendRenderer->testFrame(frame);
        if (!passed) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (testRenderFrame)");
        }
    }
    av_frame_free(&frame);
    return passed;
}

// First choice is the wanted format (an explicit request, else the front end's preferred one), if
// the back end also accepts it. An explicit request or a hwaccel allows nothing else. Otherwise
// the first listed format that the front end draws and the back end accepts is used. NONE tells
// FFmpeg that no offered format is usable.
AVPixelFormat FFmpegVideoDecoder::getFormat(AVCodecContext* context, const AVPixelFormat* formats)
{
    auto* self = static_cast<FFmpegVideoDecoder*>(context->opaque);
    const AVPixelFormat wanted =
        self->m_RequestedPixelFormat != AV_PIX_FMT_NONE
            ? self->m_RequestedPixelFormat
            : self->m_FrontendRenderer->preferredPixelFormat(self->m_VideoFormat);
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
        if (*f == wanted && self->m_BackendRenderer->acceptGetFormat(context, *f)) {
            return *f;
        }
    }
    if (self->m_RequestedPixelFormat != AV_PIX_FMT_NONE || self->m_HwDecodeCfg != nullptr) {
        return AV_PIX_FMT_NONE;
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; f++) {
        if (self->m_FrontendRenderer->acceptsPixelFormat(self->m_VideoFormat, *f) &&
            self->m_BackendRenderer->acceptGetFormat(context, *f)) {
            return *f;
        }
    }
    return AV_PIX_FMT_NONE;
}

void FFmpegVideoDecoder::reset()
{
    // The thread is stopped first: set the quit flag, wake it from its wait on the engine, then
    // join. Nothing below is then touched by the thread while it is freed.
    if (m_DecoderThread != nullptr) {
        m_DecoderThreadShouldQuit = 1;
        StrmWakeWaitForVideoFrame();
        SDL_WaitThread(m_DecoderThread, nullptr);
        m_DecoderThread = nullptr;
    }
    m_FramesIn = 0;
    m_FramesOut = 0;
    m_PendingUnits.clear();

    if (m_Pacer != nullptr) {
        // The pacer's last counts are folded into the active window before the pacer is deleted.
        m_Pacer->collectStatistics(&m_ActiveWndVideoStats);
    }
    delete m_Pacer;
    m_Pacer = nullptr;

    // Written while the codec context still says the picture's size and the codec.
    if (!m_TestOnly) {
        addVideoStats(m_ActiveWndVideoStats, m_GlobalVideoStats);
        if (m_GlobalVideoStats.receivedFrames > 0) {
            char text[Overlay::OverlayController::kTextCapacity];
            stringifyVideoStats(m_GlobalVideoStats, text, sizeof(text));
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Global video stats");
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s", text);
        }
    }
    avcodec_free_context(&m_VideoDecoderCtx);

    if (!m_TestOnly) {
        // Test instances never registered themselves as the overlay renderer, so they leave the
        // controller's renderer alone.
        Overlay::overlayController().setOverlayRenderer(nullptr);
    }
    // Front end and back end may be the same object; deleting it only once avoids a double free.
    if (m_FrontendRenderer != m_BackendRenderer) {
        delete m_FrontendRenderer;
    }
    delete m_BackendRenderer;
    m_FrontendRenderer = nullptr;
    m_BackendRenderer = nullptr;

    // All statistics are cleared, so a renderer rebuilt by a later init starts its windows and
    // totals from zero.
    m_ActiveWndVideoStats = {};
    m_LastWndVideoStats = {};
    m_GlobalVideoStats = {};
    m_HaveLastFrameNumber = false;
    m_LastFrameNumber = 0;
    m_ConsecutiveFailedDecodes = 0;
    m_NeedsSpsFixup = false;
    m_HwDecodeCfg = nullptr;
}

bool FFmpegVideoDecoder::usesHardware()
{
    return m_HwDecodeCfg != nullptr || m_HardwareDecoder;
}

bool FFmpegVideoDecoder::requiresFullScreen()
{
    return m_FrontendRenderer != nullptr &&
           (m_FrontendRenderer->attributes() & kRendererAttributeFullscreenOnly);
}

bool FFmpegVideoDecoder::hdrCapable()
{
    return m_FrontendRenderer != nullptr &&
           (m_FrontendRenderer->attributes() & kRendererAttributeHdrSupport);
}

int FFmpegVideoDecoder::capabilityFlags()
{
    bool ok = false;
    // A parsable DECODER_CAPS value replaces every other rule below, though
    // CAPABILITY_PULL_RENDERER is still added to it.
    const int overridden = qEnvironmentVariableIntValue("DECODER_CAPS", &ok);
    int caps = 0;
    if (ok) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using decoder capability override: 0x%x",
                    overridden);
        caps = overridden;
    } else {
        caps = m_BackendRenderer != nullptr ? m_BackendRenderer->decoderCapabilities() : 0;
        // Software decoding advertises its slice count (e.g. 6 cores give 4) and RFI for HEVC and
        // AV1. A standalone hardware decoder replaces the back end's flags with the name table's.
        // Hwaccels keep the back end's flags.
        if (m_HwDecodeCfg == nullptr && !m_HardwareDecoder) {
            const int slices = std::min(SDL_GetCPUCount(), kMaxSlices);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Encoder configured for %d slices per frame",
                        slices);
            caps |= CAPABILITY_SLICES_PER_FRAME(slices) | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
        } else if (m_HwDecodeCfg == nullptr && m_VideoDecoderCtx != nullptr) {
            const char* name = m_VideoDecoderCtx->codec->name;
            caps = capabilitiesOfDecoder(name);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Using capabilities table for decoder: %s -> %d", name, caps);
        }
    }
    return caps | CAPABILITY_PULL_RENDERER;
}

int FFmpegVideoDecoder::colorSpace()
{
    return m_FrontendRenderer != nullptr ? m_FrontendRenderer->defaultColorSpace()
                                         : kColorSpaceRec601;
}

int FFmpegVideoDecoder::colorRange()
{
    return m_FrontendRenderer != nullptr ? m_FrontendRenderer->defaultColorRange()
                                         : kColorRangeLimited;
}

VideoSize FFmpegVideoDecoder::maxResolution()
{
    if (m_BackendRenderer != nullptr &&
        (m_BackendRenderer->attributes() & kRendererAttribute1080pMax)) {
        return {1920, 1080};
    }
    return {0, 0};
}

void FFmpegVideoDecoder::setHdrActive(bool enabled)
{
    if (m_FrontendRenderer != nullptr) {
        m_FrontendRenderer->setHdrActive(enabled);
    }
}

bool FFmpegVideoDecoder::absorbWindowChange(const WindowChangeInfo& info)
{
    return m_FrontendRenderer != nullptr && m_FrontendRenderer->absorbWindowChange(info);
}

void FFmpegVideoDecoder::refreshOverlays()
{
    if (m_Pacer != nullptr) {
        m_Pacer->refreshOverlays();
    }
}

void FFmpegVideoDecoder::renderPendingFrame()
{
    if (m_Pacer != nullptr) {
        m_Pacer->renderOnMainThread();
    }
}

VideoStatistics FFmpegVideoDecoder::currentStatistics()
{
    // Works on a copy, so the active window itself is not changed by the pacer's counts added
    // here.
    VideoStatistics current = m_ActiveWndVideoStats;
    if (m_Pacer != nullptr) {
        m_Pacer->collectStatistics(&current, false);
    }
    return current;
}

void FFmpegVideoDecoder::addVideoStats(const VideoStatistics& src, VideoStatistics& dst)
{
    dst.receivedFrames += src.receivedFrames;
    dst.decodedFrames += src.decodedFrames;
    dst.renderedFrames += src.renderedFrames;
    dst.totalFrames += src.totalFrames;
    dst.networkDroppedFrames += src.networkDroppedFrames;
    dst.pacerDroppedFrames += src.pacerDroppedFrames;
    dst.totalHostProcessingLatency += src.totalHostProcessingLatency;
    dst.framesWithHostProcessingLatency += src.framesWithHostProcessingLatency;
    dst.totalReassemblyTime += src.totalReassemblyTime;
    dst.totalDecodeTime += src.totalDecodeTime;
    dst.totalPacerTime += src.totalPacerTime;
    dst.totalRenderTime += src.totalRenderTime;
    dst.fecRepairedBlocks += src.fecRepairedBlocks;
    dst.fecRebuiltPackets += src.fecRebuiltPackets;
    dst.framesWithArrival += src.framesWithArrival;
    dst.totalPacketToPresentTime += src.totalPacketToPresentTime;
    dst.framesWithCaptureStamp += src.framesWithCaptureStamp;
    dst.totalCaptureToPresentTime += src.totalCaptureToPresentTime;
    // A zero minimum means none was recorded, so it is replaced rather than compared: dst 0 with
    // src 12 gives 12, and dst 12 with src 0 keeps 12.
    if (dst.minHostProcessingLatency == 0) {
        dst.minHostProcessingLatency = src.minHostProcessingLatency;
    } else if (src.minHostProcessingLatency != 0) {
        dst.minHostProcessingLatency =
            std::min(dst.minHostProcessingLatency, src.minHostProcessingLatency);
    }
    dst.maxHostProcessingLatency =
        std::max(dst.maxHostProcessingLatency, src.maxHostProcessingLatency);
    // The earliest non-zero start time wins, so the combined window spans both inputs.
    if (dst.measurementStartTimestamp == 0 ||
        (src.measurementStartTimestamp != 0 &&
         src.measurementStartTimestamp < dst.measurementStartTimestamp)) {
        dst.measurementStartTimestamp = src.measurementStartTimestamp;
    }
}

const char* FFmpegVideoDecoder::codecName() const
{
    const bool hdr = StrmGetCurrentHostDisplayHdrMode();
    // Only exact format values match; a format carrying any other bit combination prints UNKNOWN.
    // HDR wording follows the host's current HDR mode.
    switch (m_VideoFormat) {
    case VFMT_H264:
        return "H.264";
    case VFMT_H264_444:
        return "H.264 4:4:4";
    case VFMT_HEVC:
        return "HEVC";
    case VFMT_HEVC_MAIN10:
        return hdr ? "HEVC 10-bit HDR" : "HEVC 10-bit SDR";
    case VFMT_HEVC_444:
        return "HEVC 4:4:4";
    case VFMT_HEVC_444_10:
        return hdr ? "HEVC 10-bit HDR 4:4:4" : "HEVC 10-bit SDR 4:4:4";
    case VFMT_AV1:
        return "AV1";
    case VFMT_AV1_MAIN10:
        return hdr ? "AV1 10-bit HDR" : "AV1 10-bit SDR";
    case VFMT_AV1_444:
        return "AV1 4:4:4";
    case VFMT_AV1_444_10:
        return hdr ? "AV1 10-bit HDR 4:4:4" : "AV1 10-bit SDR 4:4:4";
    default:
        return "UNKNOWN";
    }
}

void FFmpegVideoDecoder::stringifyVideoStats(VideoStatistics& stats, char* output, int capacity)
{
    if (capacity <= 0) {
        return;
    }
    output[0] = '\0';
    int used = 0;

    // The rates are written back into `stats` here. 1 s is used when no time has passed; e.g. 120
    // frames over 2000 ms give 60 FPS.
    const uint32_t elapsedMs = SDL_GetTicks() - stats.measurementStartTimestamp;
    const float seconds = elapsedMs > 0 ? elapsedMs / 1000.0f : 1.0f;
    stats.totalFps = stats.totalFrames / seconds;
    stats.receivedFps = stats.receivedFrames / seconds;
    stats.decodedFps = stats.decodedFrames / seconds;
    stats.renderedFps = stats.renderedFrames / seconds;
    // Without an estimate the RTT is zeroed, and the text shows N/A for it.
    if (!StrmGetEstimatedRttInfo(&stats.lastRtt, &stats.lastRttVariance)) {
        stats.lastRtt = 0;
        stats.lastRttVariance = 0;
    }

    // Each section appears only when its counts are non-zero; once appendText reports the buffer
    // full, the text stops there.
    if (stats.receivedFps > 0) {
        if (m_VideoDecoderCtx != nullptr &&
            !appendText(output, capacity, &used, "\n 分辨率: %dx%d 帧率: %.2f FPS (编解码器: %s)\n",
                        m_VideoDecoderCtx->width, m_VideoDecoderCtx->height, stats.totalFps,
                        codecName())) {
            return;
        }
        if (!appendText(output, capacity, &used,
                        " 网络传入帧速率: %.2f FPS\n 解码帧速率: %.2f FPS\n 渲染帧速率: %.2f FPS\n",
                        stats.receivedFps, stats.decodedFps, stats.renderedFps)) {
            return;
        }
    }
    // Host latency is kept in tenths of a millisecond: a minimum of 25 prints as 2.5 ms.
    if (stats.framesWithHostProcessingLatency > 0 &&
        !appendText(output, capacity, &used, " 处理延迟-最小/最大/平均: %.1f/%.1f/%.1f ms\n",
                    stats.minHostProcessingLatency / 10.0, stats.maxHostProcessingLatency / 10.0,
                    stats.totalHostProcessingLatency / 10.0 /
                        stats.framesWithHostProcessingLatency)) {
        return;
    }
    if (stats.renderedFrames > 0) {
        char rtt[64];
        if (stats.lastRtt > 0) {
            std::snprintf(rtt, sizeof(rtt), "%u ms (差异: %u ms)", stats.lastRtt,
                          stats.lastRttVariance);
        } else {
            std::snprintf(rtt, sizeof(rtt), "N/A");
        }
        // The denominators are clamped to 1, so a window with no frames prints 0% instead of
        // dividing by zero.
        const double total = stats.totalFrames > 0 ? stats.totalFrames : 1;
        const double decoded = stats.decodedFrames > 0 ? stats.decodedFrames : 1;
        if (!appendText(
                output, capacity, &used,
                " 网络连接丢弃的帧: %.2f%%\n 网络抖动丢弃的帧: %.2f%%\n 平均网络延迟: %s\n"
                " 平均解码时间: %.2f ms\n 平均帧队列延迟: %.2f ms\n 平均渲染时间: %.2f ms\n",
                stats.networkDroppedFrames / total * 100, stats.pacerDroppedFrames / decoded * 100,
                rtt, stats.totalDecodeTime / decoded,
                double(stats.totalPacerTime) / stats.renderedFrames,
                double(stats.totalRenderTime) / stats.renderedFrames)) {
            return;
        }
        // Beyond the inherited figures: what forward error correction repaired, the time from a
        // frame's last packet to its present, and (latency probe) from the host's capture.
        if (stats.fecRebuiltPackets > 0 &&
            !appendText(output, capacity, &used, " 前向纠错修复: %u 个数据包 (%u 个块)\n",
                        stats.fecRebuiltPackets, stats.fecRepairedBlocks)) {
            return;
        }
        if (stats.framesWithArrival > 0 &&
            !appendText(output, capacity, &used, " 平均末包到显示延迟: %.2f ms\n",
                        double(stats.totalPacketToPresentTime) / stats.framesWithArrival)) {
            return;
        }
        if (stats.framesWithCaptureStamp > 0 &&
            !appendText(output, capacity, &used, " 平均采集到显示延迟: %.2f ms\n",
                        double(stats.totalCaptureToPresentTime) / stats.framesWithCaptureStamp)) {
            return;
        }
        if (!appendText(output, capacity, &used, "\n")) {
            return;
        }
    }
    const int remaining = StreamingPreferences::get()->alertRemainingSeconds;
    // Seconds split into hours, minutes and seconds: 3725 prints as 01, 02, 05.
    if (remaining > 0) {
        appendText(output, capacity, &used, " 套餐剩余时间: %02d时%02d分%02d秒\n", remaining / 3600,
                   remaining / 60 % 60, remaining % 60);
    }
}

int FFmpegVideoDecoder::submitUnit(PDECODE_UNIT unit)
{
    // Until a first packet is accepted only IDR units are taken, so decoding starts on a key
    // frame; -1 reports the unit back as failed.
    if (m_VideoDecoderCtx == nullptr || (m_FramesIn == 0 && unit->frameType != FRAME_TYPE_IDR)) {
        return -1;
    }

    if (m_HaveLastFrameNumber) {
        // A gap in frame numbers counts as network drops: last 10 and this 13 give 2 missing.
        const int missing = unit->frameNumber - (m_LastFrameNumber + 1);
        if (missing > 0) {
            m_ActiveWndVideoStats.totalFrames += uint32_t(missing);
            m_ActiveWndVideoStats.networkDroppedFrames += uint32_t(missing);
        }
    } else {
        m_ActiveWndVideoStats.measurementStartTimestamp = SDL_GetTicks();
        m_HaveLastFrameNumber = true;
    }
    m_LastFrameNumber = unit->frameNumber;

    // When at least 1000 ms have passed, the window closes. The pacer's counts and the FEC deltas
    // are taken, and the stats overlay is built from the previous and current windows together.
    // The window is then added to the global totals and a new one starts.
    if (SDL_GetTicks() - m_ActiveWndVideoStats.measurementStartTimestamp >=
        uint32_t(kStatisticsWindowMs)) {
        if (m_Pacer != nullptr) {
            m_Pacer->collectStatistics(&m_ActiveWndVideoStats);
        }
        uint32_t repairedBlocks, rebuiltPackets;
        StrmGetVideoFecRepairs(&repairedBlocks, &rebuiltPackets);
        // The engine's counts run for the whole stream; a window gets what came since the last.
        m_ActiveWndVideoStats.fecRepairedBlocks = repairedBlocks - m_FecRepairedBlocksSeen;
        m_ActiveWndVideoStats.fecRebuiltPackets = rebuiltPackets - m_FecRebuiltPacketsSeen;
        m_FecRepairedBlocksSeen = repairedBlocks;
        m_FecRebuiltPacketsSeen = rebuiltPackets;
        Overlay::OverlayController& overlay = Overlay::overlayController();
        if (overlay.isOverlayEnabled(Overlay::OverlayStats)) {
            VideoStatistics combined;
            addVideoStats(m_LastWndVideoStats, combined);
            addVideoStats(m_ActiveWndVideoStats, combined);
            char text[Overlay::OverlayController::kTextCapacity];
            stringifyVideoStats(combined, text, sizeof(text));
            overlay.updateOverlayText(Overlay::OverlayStats, text);
        }
        addVideoStats(m_ActiveWndVideoStats, m_GlobalVideoStats);
        m_LastWndVideoStats = m_ActiveWndVideoStats;
        m_ActiveWndVideoStats = {};
        m_ActiveWndVideoStats.measurementStartTimestamp = SDL_GetTicks();
    }

    const uint16_t latency = unit->hostProcessingLatency;
    // Zero means the host reported no latency; such units stay out of the minimum and the
    // per-frame count but still go into the total.
    if (latency != 0) {
        if (m_ActiveWndVideoStats.minHostProcessingLatency == 0 ||
            latency < m_ActiveWndVideoStats.minHostProcessingLatency) {
            m_ActiveWndVideoStats.minHostProcessingLatency = latency;
        }
        m_ActiveWndVideoStats.framesWithHostProcessingLatency++;
    }
    m_ActiveWndVideoStats.maxHostProcessingLatency =
        std::max(m_ActiveWndVideoStats.maxHostProcessingLatency, latency);
    m_ActiveWndVideoStats.totalHostProcessingLatency += latency;
    m_ActiveWndVideoStats.receivedFrames++;
    m_ActiveWndVideoStats.totalFrames++;

    // Serialises with avcodec_receive_frame on the decoder thread; the context is checked again
    // under the lock.
    std::lock_guard<std::mutex> guard(m_CodecLock);
    if (m_VideoDecoderCtx == nullptr) {
        return -1;
    }

    // Sized from the buffers themselves, with room for every parameter set to grow.
    size_t length = 0;
    size_t spsCount = 0;
    for (PDECODE_BUFFER entry = unit->bufferList; entry != nullptr; entry = entry->next) {
        if (entry->data == nullptr) {
            continue;
        }
        length += size_t(std::max(entry->length, 0));
        spsCount += entry->bufferType == BUFFER_TYPE_SPS;
    }
    // E.g. three 1000-byte buffers, one of them an SPS, in an IDR unit need 3000 + 16 + kMaxGrowth
    // bytes before padding.
    const size_t capacity = length + (unit->frameType == FRAME_TYPE_IDR ? kKeyFrameExtraBytes : 0) +
                            spsCount * H264SpsFixup::kMaxGrowth;
    // The buffer only grows, so later units reuse the largest allocation.
    if (m_DecodeBuffer.size() < capacity + AV_INPUT_BUFFER_PADDING_SIZE) {
        m_DecodeBuffer.resize(capacity + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    size_t offset = 0;
    for (PDECODE_BUFFER entry = unit->bufferList; entry != nullptr; entry = entry->next) {
        if (entry->data == nullptr) {
            continue;
        }
        const size_t size = size_t(std::max(entry->length, 0));
        const auto* data = reinterpret_cast<const uint8_t*>(entry->data);
        size_t written = 0;
        if (m_NeedsSpsFixup && entry->bufferType == BUFFER_TYPE_SPS) {
            written = H264SpsFixup::rewrite(data, size, m_DecodeBuffer.data() + offset,
                                            capacity - offset);
        }
        // A zero result from the rewrite (or no rewrite at all) copies the buffer unchanged.
        if (written == 0) {
            std::memcpy(m_DecodeBuffer.data() + offset, data, size);
            written = size;
        }
        offset += written;
    }
    // Zero padding follows the packet's data, as FFmpeg expects of input buffers.
    std::memset(m_DecodeBuffer.data() + offset, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    m_Pkt->data = m_DecodeBuffer.data();
    m_Pkt->size = int(offset);
    m_Pkt->flags = unit->frameType == FRAME_TYPE_IDR ? AV_PKT_FLAG_KEY : 0;
    m_ActiveWndVideoStats.totalReassemblyTime +=
        uint32_t(unit->enqueueTimeMs - unit->receiveTimeMs);

    const int err = avcodec_send_packet(m_VideoDecoderCtx, m_Pkt);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_send_packet() failed: %s (frame %d)",
                    errorText(err).c_str(), unit->frameNumber);
        countFailure();
        return -1;
    }
    // Each accepted packet queues its number and enqueue time; the decoder thread pairs the front
    // entry with the next frame it receives, in FIFO order.
    m_PendingUnits.push_back({unit->frameNumber, unit->enqueueTimeMs});
    // While m_FramesIn is ahead of m_FramesOut, the decoder thread keeps trying to receive instead
    // of waiting for new units.
    m_FramesIn++;
    return 0;
}

// Called with the codec lock held.
void FFmpegVideoDecoder::countFailure()
{
    // The == test fires once per run of failures, on the 20th; a successful receive sets the count
    // back to zero.
    if (++m_ConsecutiveFailedDecodes == kFailuresBeforeReset) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Resetting decoder due to consistent failure");
        SDL_Event event = {};
        event.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&event);
        m_DecoderThreadShouldQuit = 1;
    }
}

int FFmpegVideoDecoder::decoderThreadProc(void* context)
{
    static_cast<FFmpegVideoDecoder*>(context)->decoderThreadLoop();
    return 0;
}

void FFmpegVideoDecoder::submitAndComplete(PDECODE_UNIT unit)
{
    // The submit result is reported back to the engine together with the unit.
    StrmCompleteVideoFrame(unit, submitUnit(unit));
}

void FFmpegVideoDecoder::handleFrame(AVFrame* frame)
{
    HDR_METADATA hdr;
    if (StrmGetHdrMetadata(&hdr)) {
        // Session HDR metadata is attached only where the decoder left no side data of its own.
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) == nullptr) {
            AVMasteringDisplayMetadata* mastering =
                av_mastering_display_metadata_create_side_data(frame);
            if (mastering != nullptr) {
                for (int i = 0; i < 3; i++) {
                    // Chromaticities are divided by 50000 and minimum luminance by 10000: e.g. an
                    // x of 15635 becomes 15635/50000.
                    mastering->display_primaries[i][0] =
                        av_make_q(hdr.displayPrimaries[i].x, 50000);
                    mastering->display_primaries[i][1] =
                        av_make_q(hdr.displayPrimaries[i].y, 50000);
                }
                mastering->white_point[0] = av_make_q(hdr.whitePoint.x, 50000);
                mastering->white_point[1] = av_make_q(hdr.whitePoint.y, 50000);
                mastering->max_luminance = av_make_q(hdr.maxDisplayLuminance, 1);
                mastering->min_luminance = av_make_q(hdr.minDisplayLuminance, 10000);
                // Primaries count as present when the first x is non-zero, and luminance when the
                // maximum is non-zero.
                mastering->has_primaries = hdr.displayPrimaries[0].x != 0;
                mastering->has_luminance = hdr.maxDisplayLuminance != 0;
            }
        }
        if ((hdr.maxContentLightLevel != 0 || hdr.maxFrameAverageLightLevel != 0) &&
            av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) == nullptr) {
            AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
            if (light != nullptr) {
                light->MaxCLL = hdr.maxContentLightLevel;
                light->MaxFALL = hdr.maxFrameAverageLightLevel;
            }
        }
    }
    m_ActiveWndVideoStats.decodedFrames++;
    // Debug logging from the decoder search ends with the first decoded frame.
    av_log_set_level(AV_LOG_INFO);
    // The pacer reads the decode-completion time back from here.
    frame->pkt_dts = SDL_GetTicks();
    m_Pacer->submitFrame(frame);
}

void FFmpegVideoDecoder::decoderThreadLoop()
{
    while (!m_DecoderThreadShouldQuit) {
        // When every packet sent has produced a frame, the thread blocks on the engine for the
        // next unit; otherwise it drains one frame per loop.
        if (m_FramesIn == m_FramesOut) {
            PDECODE_UNIT unit = nullptr;
            if (!StrmWaitForNextVideoFrame(&unit)) {
                // Woken, or the engine's queue is shut down until the session destroys us.
                if (m_FramesIn == m_FramesOut) {
                    SDL_Delay(kNoUnitSleepMs);
                }
                continue;
            }
            submitAndComplete(unit);
            // A rejected unit left nothing to receive, so the thread goes back to waiting.
            if (m_FramesIn == m_FramesOut) {
                continue;
            }
        }

        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
            SDL_Delay(kNoUnitSleepMs);
            continue;
        }
        std::unique_lock<std::mutex> guard(m_CodecLock);
        const int err = avcodec_receive_frame(m_VideoDecoderCtx, frame);
        if (err == 0) {
            m_FramesOut++;
            m_ConsecutiveFailedDecodes = 0;
            if (!m_PendingUnits.empty()) {
                const PendingUnit& unit = m_PendingUnits.front();
                m_ActiveWndVideoStats.totalDecodeTime +=
                    uint32_t(StrmGetMillis() - unit.enqueueTimeMs);
                // Tags for the pacer's latency figures (see latencyprobe.h).
                frame->pts = int64_t(unit.enqueueTimeMs);
                frame->opaque = reinterpret_cast<void*>(intptr_t(unit.frameNumber));
                LatencyProbe::frameDecoded(unit.frameNumber);
                m_PendingUnits.pop_front();
            } else {
                // With no pending entry, pts 0 carries no enqueue time to the pacer.
                frame->pts = 0;
            }
            // Unlocked before the pacer takes the frame, so submitUnit is not held up meanwhile.
            guard.unlock();
            handleFrame(frame);
        } else if (err == AVERROR(EAGAIN)) {
            guard.unlock();
            av_frame_free(&frame);
            PDECODE_UNIT unit = nullptr;
            if (StrmPollNextVideoFrame(&unit)) {
                submitAndComplete(unit);
            } else {
                SDL_Delay(kNoUnitSleepMs);
            }
        } else {
            av_frame_free(&frame);
            int frameNumber = -1;
            // The failed unit produces no frame: forget it so that the thread waits again.
            if (!m_PendingUnits.empty()) {
                frameNumber = m_PendingUnits.front().frameNumber;
                m_PendingUnits.pop_front();
                m_FramesOut++;
            }
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "avcodec_receive_frame() failed: %s (frame %d)", errorText(err).c_str(),
                        frameNumber);
            // Counted while still holding the codec lock, as countFailure requires; the lock is
            // released before asking the host for an IDR frame.
            countFailure();
            guard.unlock();
            StrmRequestIdrFrame();
        }
    }
}
