// Which video formats the session offers the host, the checks of the settings against what the
// host reports, and the test decoder that proves the first format works here. Runs inside the
// session's preparation on the user-interface thread.
//
// The decisions themselves are in launchplan.cpp; here they meet the real decoders, the audio
// device and the host record.
#include "hosts/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "streaming/audio/audio.h"
#include "streaming/launchplan.h"
#include "streaming/session.h"
#include "streaming/video/decoder.h"
#include "streaming/video/ffmpegvideodecoder.h"

#include <QtDebug>

#include <cstdlib>

namespace {

// The colour override in an environment variable, when it names a valid value. A value outside
// would be sent to the host as is.
bool integerOverride(const char* name, int maximum, int* value)
{
    // An unset variable returns false without a warning, so the caller keeps the decoder's own
    // value.
    if (!qEnvironmentVariableIsSet(name)) {
        return false;
    }
    // Only a whole number from 0 to `maximum` passes. For example, COLOR_RANGE_OVERRIDE=2 against
    // kMaxColorRange 1 gives none, logs the warning and falls back to the decoder's answer.
    const std::optional<int> parsed = colorOverride(qgetenv(name), maximum);
    if (!parsed) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Ignoring %s: not a whole number from 0 to %d",
                    name, maximum);
        return false;
    }
    *value = *parsed;
    return true;
}

} // namespace

// The caller owns the returned decoder and must delete it. When init fails, the half-built decoder
// is deleted here and null is returned.
IVideoDecoder* Session::createVideoDecoder(const DecoderParams& params)
{
    FFmpegVideoDecoder* decoder = new FFmpegVideoDecoder(params.testOnly);
    if (!decoder->init(params)) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

// Answers the 0/1/2 code that LaunchProbes::decoder expects: 0 when no decoder opens, 1 for
// software, 2 for hardware. It uses the stream's current size and frame rate, so those must
// already be in m_StreamConfig.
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
    // The decoder is only a test, so it is deleted as soon as its hardware answer is read.
    delete decoder;
    return support;
}

// Must run before testStreamDecoder, which reads m_Formats.first(). On success it writes back the
// formats, the size and the audio layout that planLaunch may have reduced. On failure
// m_StreamConfig is left as it was.
bool Session::checkLaunchSettings(SDL_Window* testWindow)
{
    LaunchSettings settings;
    settings.codecConfig = m_Preferences->videoCodecConfig;
    settings.decoderSelection = m_Preferences->videoDecoderSelection;
    settings.hdr = m_Preferences->enableHdr;
    settings.yuv444 = m_Preferences->enableYUV444;
    settings.width = m_StreamConfig.width;
    settings.height = m_StreamConfig.height;
    settings.audioLayout = m_StreamConfig.audioLayout;
    {
        // The host fields are read under the host record's read lock and copied into plain values
        // before any probe runs. planLaunch then works on one consistent snapshot.
        QReadLocker locker(&m_Computer->lock);
        settings.hostName = m_Computer->name;
        settings.hostSupported = m_Computer->serverSupported;
        settings.hostCodecModeFlags = m_Computer->serverCodecModeSupport;
        settings.maxLumaPixelsHevc = m_Computer->maxLumaPixelsHEVC;
        settings.gfeVersion = m_Computer->gfeVersion;
        settings.nvidiaHost = m_Computer->nvidiaServerSoftware;
    }

    LaunchProbes probes;
    // Captures `this` and the test window by value; the lambda is only called inside planLaunch
    // below, while both are alive.
    probes.decoder = [this, testWindow](int selection, int format) {
        return probeDecoderSupport(testWindow, selection, format);
    };
    probes.audio = [](int audioLayout) { return SessionAudio::testAudio(audioLayout); };
    // No gamepad is opened before the stream, so none can lack a mapping yet.
    probes.unmappedGamepad = [] { return false; };

    const LaunchPlan plan = planLaunch(settings, probes);
    // Warnings are queued before the error check, so they are shown even when the launch is
    // refused.
    for (const QString& warning : plan.warnings) {
        qWarning().noquote() << "[Session] Launch warning:" << warning;
        queueLaunchWarning(warning);
    }
    if (!plan.ok()) {
        qWarning().noquote() << "[Session] Launch error:" << plan.error;
        emit displayLaunchError(plan.error);
        return false;
    }
    m_Formats = plan.formats;
    m_StreamConfig.width = plan.width;
    m_StreamConfig.height = plan.height;
    m_StreamConfig.audioLayout = plan.audioLayout;
    QStringList offered;
    for (int format : m_Formats.formats()) {
        // Zero-padded to four hex digits: format 1 logs as "0x0001", 0x100 as "0x0100".
        offered << QStringLiteral("0x%1").arg(format, 4, 16, QLatin1Char('0'));
    }
    qInfo().noquote() << "[Session] Video formats offered:" << offered.join(QLatin1String(", "));
    return true;
}

// Tests only the most preferred format, with the user's decoder selection at the stream's size and
// frame rate. The test decoder's answers then fix the video callbacks, the colour space and range,
// and full-screen mode.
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
    // A pull renderer fetches frames itself, so no submit callback is installed for it.
    m_VideoCallbacks.submitDecodeUnit =
        (m_VideoCallbacks.capabilities & CAPABILITY_PULL_RENDERER) ? nullptr : drSubmitDecodeUnit;

    // An override in the environment takes the place of the decoder's colour space; the same rule
    // follows for colour range.
    if (integerOverride("COLOR_SPACE_OVERRIDE", kMaxColorSpace, &m_StreamConfig.colorSpace)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using colorspace override: %d",
                    m_StreamConfig.colorSpace);
    } else {
        m_StreamConfig.colorSpace = decoder->colorSpace();
    }
    if (integerOverride("COLOR_RANGE_OVERRIDE", kMaxColorRange, &m_StreamConfig.colorRange)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using color range override: %d",
                    m_StreamConfig.colorRange);
    } else {
        m_StreamConfig.colorRange = decoder->colorRange();
    }
    // This only ever turns full screen on; a decoder that does not need it leaves the user's
    // choice alone.
    if (decoder->requiresFullScreen()) {
        m_IsFullScreen = true;
    }
    delete decoder;
    return true;
}

// Uses a fixed 1920×1080 at 60 fps rather than the stream settings. Which selections and formats
// are tried, and in what order, is left to the free function.
DecoderDetails Session::probeDecoderDetails(SDL_Window* window)
{
    // The `::` reaches the free function of the same name rather than recursing into this member.
    return ::probeDecoderDetails([window](int selection, int format, DecoderDetails* details) {
        DecoderParams params;
        params.window = window;
        params.videoDecoderSelection = selection;
        params.videoFormat = format;
        params.width = 1920;
        params.height = 1080;
        params.frameRate = 60;
        params.testOnly = true;
        IVideoDecoder* decoder = createVideoDecoder(params);
        if (decoder == nullptr) {
            return false;
        }
        details->hardwareAccelerated = decoder->usesHardware();
        details->fullScreenOnly = decoder->requiresFullScreen();
        details->hdrSupported = decoder->hdrCapable();
        const VideoSize size = decoder->maxResolution();
        // The decoder's VideoSize is copied field by field into the QSize the pages read.
        details->maximumResolution = QSize(size.width, size.height);
        delete decoder;
        return true;
    });
}
