// Which video formats the session offers the host, the checks of the settings against what the
// host reports, and the test decoder that proves the first format works here. Runs inside the
// session's preparation on the user-interface thread.
//
// The probes and checks cover the format order and what the host cannot encode; the warnings
// about software decoding, HDR, YUV 4:4:4, audio devices and gamepads come with the full launch
// validation.
#include "hosts/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "streaming/audio/audio.h"
#include "streaming/session.h"
#include "streaming/video/decoder.h"
#include "streaming/video/ffmpegvideodecoder.h"

#include <QtDebug>

#include <cstdlib>

namespace {

// The integer in an environment variable, when it holds one.
bool integerOverride(const char* name, int* value)
{
    bool ok = false;
    const int parsed = qEnvironmentVariableIntValue(name, &ok);
    if (ok) {
        *value = parsed;
    }
    return ok;
}

} // namespace

IVideoDecoder* Session::createVideoDecoder(const DecoderParams& params)
{
    FFmpegVideoDecoder* decoder = new FFmpegVideoDecoder(params.testOnly);
    if (!decoder->init(params)) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

int Session::probeDecoderSupport(SDL_Window* window, int selection, int videoFormat)
{
    DecoderParams params;
    params.window = window;
    params.videoDecoderSelection = selection;
    params.videoFormat = videoFormat;
    params.width = m_StreamConfig.width;
    params.height = m_StreamConfig.height;
    params.frameRate = m_StreamConfig.fps;
    params.testOnly = true;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", "disabled");
    IVideoDecoder* decoder = createVideoDecoder(params);
    if (decoder == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        return 0;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    const int support = decoder->usesHardware() ? 2 : 1;
    delete decoder;
    return support;
}

void Session::buildFormatList(SDL_Window* testWindow)
{
    m_Formats = VideoFormatPreferenceList::allFormats();
    const bool hdr = m_Preferences->enableHdr;
    const bool yuv444 = m_Preferences->enableYUV444;
    const int selection = m_Preferences->videoDecoderSelection;

    switch (m_Preferences->videoCodecConfig) {
    case StreamingPreferences::VCC_AUTO: {
        int hevcFormat = VFMT_HEVC;
        if (hdr && yuv444) {
            hevcFormat = VFMT_HEVC_444_10;
        } else if (hdr) {
            hevcFormat = VFMT_HEVC_MAIN10;
        } else if (yuv444) {
            hevcFormat = VFMT_HEVC_444;
        }
        int hevc = probeDecoderSupport(testWindow, selection, hevcFormat);
        if (hevc == 0 && hdr) {
            m_Formats.dropFormats(VFMT_HEVC_MAIN10 | VFMT_HEVC_444_10);
            if (probeDecoderSupport(testWindow, selection,
                                    yuv444 ? VFMT_AV1_444_10 : VFMT_AV1_MAIN10) == 0) {
                m_Formats.dropFormats(VFMT_AV1_MAIN10 | VFMT_AV1_444_10);
                hevc =
                    probeDecoderSupport(testWindow, selection, yuv444 ? VFMT_HEVC_444 : VFMT_HEVC);
            }
        }
        if (hevc != 2 && !(selection == StreamingPreferences::VDS_FORCE_SOFTWARE && hdr)) {
            m_Formats.demoteFormats(VFMT_MASK_HEVC);
        }
        if (hevc == 2 || !hdr) {
            m_Formats.demoteFormats(VFMT_MASK_AV1);
        }
        break;
    }
    case StreamingPreferences::VCC_FORCE_H264:
        m_Formats.dropFormats(~VFMT_MASK_H264);
        break;
    case StreamingPreferences::VCC_FORCE_HEVC:
    case StreamingPreferences::VCC_FORCE_HEVC_HDR_DEPRECATED:
        m_Formats.dropFormats(~VFMT_MASK_HEVC);
        break;
    case StreamingPreferences::VCC_FORCE_AV1:
        m_Formats.dropFormats(~VFMT_MASK_AV1);
        break;
    }

    if (yuv444) {
        m_Formats.demoteFormats(~VFMT_MASK_YUV444);
    } else {
        m_Formats.dropFormats(VFMT_MASK_YUV444);
    }
    if (hdr) {
        m_Formats.demoteFormats(~VFMT_MASK_10BIT);
    } else {
        m_Formats.dropFormats(VFMT_MASK_10BIT);
    }
}

bool Session::checkLaunchSettings(SDL_Window*)
{
    QString name;
    bool supported;
    int hostFlags;
    int maxLumaPixelsHevc;
    QString gfeVersion;
    bool nvidiaHost;
    {
        QReadLocker locker(&m_Computer->lock);
        name = m_Computer->name;
        supported = m_Computer->serverSupported;
        hostFlags = m_Computer->serverCodecModeSupport;
        maxLumaPixelsHevc = m_Computer->maxLumaPixelsHEVC;
        gfeVersion = m_Computer->gfeVersion;
        nvidiaHost = m_Computer->nvidiaServerSoftware;
    }

    if (!supported) {
        emit displayLaunchError(
            tr("The version of GeForce Experience on %1 is not supported by "
               "this build of Radoro. You must update Radoro to stream from %1.")
                .arg(name));
        return false;
    }
    const int codec = m_Preferences->videoCodecConfig;
    if ((m_Formats.unionOfFormats() & VFMT_MASK_AV1) &&
        !(m_Formats.hostSupportedFormats(hostFlags) & VFMT_MASK_AV1)) {
        if (codec == StreamingPreferences::VCC_FORCE_AV1) {
            queueLaunchWarning(tr("Your host software or GPU doesn't support encoding AV1."));
        }
        m_Formats.dropFormats(VFMT_MASK_AV1);
    }
    if ((m_Formats.unionOfFormats() & VFMT_MASK_HEVC) && maxLumaPixelsHevc == 0) {
        if (codec == StreamingPreferences::VCC_FORCE_HEVC) {
            queueLaunchWarning(tr("Your host PC doesn't support encoding HEVC."));
        }
        m_Formats.dropFormats(VFMT_MASK_HEVC);
    }
    if (m_StreamConfig.width >= 3840 && (gfeVersion.isEmpty() || gfeVersion.startsWith("2."))) {
        queueLaunchWarning(tr("GeForce Experience 3.0 or higher is required for 4K streaming."));
        m_StreamConfig.width = 1920;
        m_StreamConfig.height = 1080;
    }
    if (!SessionAudio::testAudio(m_StreamConfig.audioLayout)) {
        if (((m_StreamConfig.audioLayout >> 8) & 0xFF) > 2 && SessionAudio::testAudio(0x302CA)) {
            m_StreamConfig.audioLayout = 0x302CA;
            queueLaunchWarning(tr("Your selected surround sound setting is not supported by the "
                                  "current audio device."));
        } else {
            queueLaunchWarning(tr("Failed to open audio device. Audio will be unavailable during "
                                  "this session."));
        }
    }
    if (m_Formats.isEmpty()) {
        m_Formats.append(VFMT_H264);
    }
    if ((m_StreamConfig.width > 4096 || m_StreamConfig.height > 4096) && nvidiaHost) {
        if (maxLumaPixelsHevc == 0 || !(hostFlags & SCM_HEVC_MAIN10)) {
            emit displayLaunchError(
                tr("Your host PC's GPU doesn't support streaming video resolutions over 4K."));
            return false;
        }
        if (!(m_Formats.unionOfFormats() & ~VFMT_MASK_H264)) {
            emit displayLaunchError(
                tr("Video resolutions over 4K are not supported by the H.264 codec."));
            return false;
        }
    }
    return true;
}

bool Session::testStreamDecoder(SDL_Window* testWindow)
{
    DecoderParams params;
    params.window = testWindow;
    params.videoDecoderSelection = m_Preferences->videoDecoderSelection;
    params.videoFormat = m_Formats.first();
    params.width = m_StreamConfig.width;
    params.height = m_StreamConfig.height;
    params.frameRate = m_StreamConfig.fps;
    params.testOnly = true;
    IVideoDecoder* decoder = createVideoDecoder(params);
    if (decoder == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        // Without a word the user would see the launch simply stop.
        emit displayLaunchError(
            m_Preferences->videoDecoderSelection == StreamingPreferences::VDS_FORCE_HARDWARE
                ? tr("Your selection to force hardware decoding cannot be satisfied due to "
                     "missing hardware decoding support on this PC's GPU.")
                : tr("Unable to initialize video decoder. Please check your streaming settings "
                     "and try again."));
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");

    m_VideoCallbacks.capabilities = decoder->capabilityFlags();
    m_VideoCallbacks.submitDecodeUnit =
        (m_VideoCallbacks.capabilities & CAPABILITY_PULL_RENDERER) ? nullptr : drSubmitDecodeUnit;

    if (integerOverride("COLOR_SPACE_OVERRIDE", &m_StreamConfig.colorSpace)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using colorspace override: %d",
                    m_StreamConfig.colorSpace);
    } else {
        m_StreamConfig.colorSpace = decoder->colorSpace();
    }
    if (integerOverride("COLOR_RANGE_OVERRIDE", &m_StreamConfig.colorRange)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using color range override: %d",
                    m_StreamConfig.colorRange);
    } else {
        m_StreamConfig.colorRange = decoder->colorRange();
    }
    if (decoder->requiresFullScreen()) {
        m_IsFullScreen = true;
    }
    delete decoder;
    return true;
}
