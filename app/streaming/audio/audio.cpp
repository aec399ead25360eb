/*
 * Decodes the host's Opus multistream packets into whichever audio renderer can be opened, and
 * recovers when that renderer fails. createAudioRenderer picks a backend from the QE_AUDIO
 * environment variable, and every candidate passes through the optional test wrapper before
 * preparePlayback. init checks and stores the host's parameters, then initializeDecoder pairs a
 * renderer with a decoder built from the renderer's remapped copy of them. playSample decodes each
 * packet into the renderer's buffer; after a queueFrame failure it tears both down and
 * periodically retries, and after a successful retry it opens a drop window as long as the reopen
 * took.
 */
#include "streaming/audio/audio.h"

#include "streaming/audio/renderers/renderer.h"
#include "streaming/audio/renderers/sdlaud.h"
#include "streaming/audio/renderers/soundioaudiorenderer.h"

#include <QString>

#include <opus_multistream.h>

#include <cstring>
#include <mutex>

namespace {

// After a renderer failure, recreation is tried on every this many packets.
constexpr unsigned int kRetryEveryPackets = 200;
// The probe format is 48 kHz with 240-sample frames, so each probe frame is 240 / 48000 = 5 ms.
constexpr int kProbeSampleRate = 48000;
constexpr int kProbeSamplesPerFrame = 240;
// Opus decodes at most 120 ms per packet.
constexpr int kMaxOpusFrameSamples = 5760;

// Guards s_Wrapper, which the test hook writes and every renderer creation reads.
std::mutex s_WrapperLock;
SessionAudio::RendererWrapper s_Wrapper;

// Returns the wrapper's result when one is set. A null result makes prepared return null.
IAudioRenderer* wrapped(IAudioRenderer* renderer)
{
    std::lock_guard<std::mutex> guard(s_WrapperLock);
    return s_Wrapper ? s_Wrapper(renderer) : renderer;
}

// A renderer that passed preparePlayback, or null (the candidate is destroyed).
IAudioRenderer* prepared(IAudioRenderer* renderer, const AUDIO_STREAM_PARAMS* params)
{
    // Wrapping comes before preparePlayback, so the wrapper's renderer is the one that prepares.
    // If the wrapper returns null, nothing is deleted here.
    renderer = wrapped(renderer);
    if (renderer != nullptr && !renderer->preparePlayback(params)) {
        delete renderer;
        return nullptr;
    }
    return renderer;
}

AUDIO_STREAM_PARAMS probeParams(int audioConfiguration)
{
    AUDIO_STREAM_PARAMS params = {};
    params.sampleRate = kProbeSampleRate;
    // Only bits 8-15 are read. For example, 0x0603 gives 6 channels.
    params.channelCount = (audioConfiguration >> 8) & 0xFF;
    params.samplesPerFrame = kProbeSamplesPerFrame;
    return params;
}

} // namespace

void SessionAudio::setRendererWrapperForTesting(RendererWrapper wrap)
{
    std::lock_guard<std::mutex> guard(s_WrapperLock);
    s_Wrapper = std::move(wrap);
}

IAudioRenderer* SessionAudio::createAudioRenderer(const AUDIO_STREAM_PARAMS* params)
{
    // Matching is case-insensitive, so "SDL" and "Sdl" both select SDL. An unset variable reads as
    // empty.
    const QString backend = qEnvironmentVariable("QE_AUDIO").toLower();
    if (backend == QLatin1String("sdl")) {
        return prepared(new SdlAudioRenderer(), params);
    }
    if (backend == QLatin1String("libsoundio")) {
        return prepared(new SoundIoAudioRenderer(), params);
    }
    // Any other non-empty value yields no renderer at all rather than a fallback.
    if (!backend.isEmpty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown audio backend: %s",
                     qPrintable(qEnvironmentVariable("QE_AUDIO")));
        return nullptr;
    }
    // With no override, SDL is tried first, and libsoundio only when SDL cannot prepare.
    if (IAudioRenderer* sdl = prepared(new SdlAudioRenderer(), params)) {
        return sdl;
    }
    return prepared(new SoundIoAudioRenderer(), params);
}

int SessionAudio::rendererCapabilities(int audioConfiguration)
{
    const AUDIO_STREAM_PARAMS params = probeParams(audioConfiguration);
    // A renderer is opened only to read its bits, then destroyed.
    IAudioRenderer* renderer = createAudioRenderer(&params);
    if (renderer == nullptr) {
        return 0;
    }
    const int capabilities = renderer->rendererCapabilities();
    delete renderer;
    return capabilities;
}

bool SessionAudio::testAudio(int audioConfiguration)
{
    const AUDIO_STREAM_PARAMS params = probeParams(audioConfiguration);
    IAudioRenderer* renderer = createAudioRenderer(&params);
    // Deleting null does nothing, so the failure case needs no branch.
    delete renderer;
    return renderer != nullptr;
}

bool SessionAudio::paramsAreValid(const AUDIO_STREAM_PARAMS* params)
{
    // These are the only rates an Opus decoder accepts.
    static const int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
    bool rateOk = false;
    for (int rate : kOpusRates) {
        rateOk = rateOk || params->sampleRate == rate;
    }
    // Each coupled stream decodes to two channels, so streams + coupledStreams is the decoded
    // channel count. That count must fit the 255 limit because 255 is reserved in the mapping.
    if (!rateOk || params->channelCount < 1 || params->channelCount > 8 || params->streams < 1 ||
        params->coupledStreams < 0 || params->coupledStreams > params->streams ||
        params->streams + params->coupledStreams > 255 || params->samplesPerFrame < 1 ||
        params->samplesPerFrame > kMaxOpusFrameSamples) {
        return false;
    }
    // For example, 4 streams with 2 coupled decode 6 channels, so mapping entries 0-5 or 255 pass.
    const int decodedChannels = params->streams + params->coupledStreams;
    for (int i = 0; i < params->channelCount; i++) {
        // 255 is Opus's silent channel.
        if (params->mapping[i] != 255 && params->mapping[i] >= decodedChannels) {
            return false;
        }
    }
    return true;
}

int SessionAudio::init(const AUDIO_STREAM_PARAMS* params)
{
    if (params == nullptr || !paramsAreValid(params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Unplayable audio parameters from the host: %d Hz, %d channels, %d streams "
                     "(%d coupled), %d samples per frame",
                     params ? params->sampleRate : 0, params ? params->channelCount : 0,
                     params ? params->streams : 0, params ? params->coupledStreams : 0,
                     params ? params->samplesPerFrame : 0);
        return -1;
    }
    // The unmapped parameters are kept so that every reinitialization remaps from the host's
    // order, not from an earlier remap.
    m_OriginalConfig = *params;
    m_SampleCount = 0;
    m_DropEndTicks = 0;
    // A missing device is not fatal: the stream runs silently and playSample retries.
    initializeDecoder();
    return 0;
}

bool SessionAudio::initializeDecoder()
{
    m_Renderer = createAudioRenderer(&m_OriginalConfig);
    if (m_Renderer == nullptr) {
        return false;
    }
    // The renderer edits a copy, so repeated reinitializations never stack remaps.
    m_ActiveConfig = m_OriginalConfig;
    m_Renderer->remapChannels(&m_ActiveConfig);
    int error = OPUS_OK;
    // The decoder uses the remapped mapping, so its output channel order is the one the renderer
    // expects.
    m_Decoder = opus_multistream_decoder_create(
        m_ActiveConfig.sampleRate, m_ActiveConfig.channelCount, m_ActiveConfig.streams,
        m_ActiveConfig.coupledStreams, m_ActiveConfig.mapping, &error);
    if (m_Decoder == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder: %d", error);
        // The renderer is dropped with the decoder so that a non-null m_Renderer always comes with
        // a decoder, which playSample relies on.
        delete m_Renderer;
        m_Renderer = nullptr;
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio stream has %d channels",
                m_ActiveConfig.channelCount);
    return true;
}

void SessionAudio::destroyDecoder()
{
    // Both pointers end null, so a later destroyDecoder or cleanup does nothing more.
    delete m_Renderer;
    m_Renderer = nullptr;
    if (m_Decoder != nullptr) {
        opus_multistream_decoder_destroy(m_Decoder);
        m_Decoder = nullptr;
    }
}

void SessionAudio::cleanup()
{
    destroyDecoder();
}

void SessionAudio::playSample(const char* data, int length)
{
    // Raised on the first counted packet, because playSample runs on the thread that should play.
    if (m_SampleCount == 0 && SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set audio thread to high priority: %s",
                    SDL_GetError());
    }
    if (m_DropEndTicks != 0) {
        // SDL_TICKS_PASSED compares the tick values correctly across wraparound.
        if (!SDL_TICKS_PASSED(SDL_GetTicks(), m_DropEndTicks)) {
            return;
        }
        m_DropEndTicks = 0;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio drop window has ended");
    }
    // Packets dropped in the window are not counted. Muted packets are counted, but while muted no
    // retry runs.
    m_SampleCount++;
    if (m_Muted) {
        return;
    }

    if (m_Renderer != nullptr) {
        const bool isFloat = m_Renderer->sampleFormat() == IAudioRenderer::AF_FLOAT32;
        const int sampleBytes = isFloat ? int(sizeof(float)) : int(sizeof(opus_int16));
        const int frameBytes = sampleBytes * m_ActiveConfig.channelCount;
        // For example, float stereo at 240 samples per frame asks for 4 * 2 * 240 = 1920 bytes.
        int size = frameBytes * m_ActiveConfig.samplesPerFrame;
        void* buffer = m_Renderer->frameBuffer(size);
        // Less room than a single sample frame means nothing can be decoded this time, and the
        // packet is skipped.
        if (buffer == nullptr || size < frameBytes) {
            return;
        }
        // A null packet asks Opus to conceal a lost one.
        const unsigned char* packet = reinterpret_cast<const unsigned char*>(data);
        // Opus counts frames per channel, so 1000 usable bytes with 8-byte frames gives 125.
        const int frames = size / frameBytes;
        const int decoded =
            isFloat ? opus_multistream_decode_float(m_Decoder, packet, length,
                                                    static_cast<float*>(buffer), frames, 0)
                    : opus_multistream_decode(m_Decoder, packet, length,
                                              static_cast<opus_int16*>(buffer), frames, 0);
        // Decode errors queue zero bytes, but queueFrame still runs so the renderer can report a
        // failure.
        const int bytes = decoded > 0 ? decoded * frameBytes : 0;
        if (!m_Renderer->queueFrame(bytes)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Reinitializing audio renderer after failure");
            // m_Renderer is now null, so later packets take the retry branch below.
            destroyDecoder();
        }
    } else if (m_SampleCount % kRetryEveryPackets == 0) {
        const Uint32 start = SDL_GetTicks();
        if (initializeDecoder()) {
            const Uint32 took = SDL_GetTicks() - start;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Audio reinitialization took %d ms - starting drop window", int(took));
            // Whatever piled up while the device was being reopened would play late; skip it.
            m_DropEndTicks = SDL_GetTicks() + took;
            // 0 means no window, so a sum that wraps to exactly 0 is moved to 1.
            if (m_DropEndTicks == 0) {
                m_DropEndTicks = 1;
            }
        }
    }
}
