/*
 * Plays decoded float samples through SDL's queued audio API. The constructor starts the audio
 * subsystem, and the destructor stops it only if that start succeeded. preparePlayback opens the
 * default device at the stream's rate and channel count and allocates a single frame buffer, which
 * frameBuffer hands out each time. queueFrame copies that buffer into SDL's queue, skipping frames
 * while the engine reports a backlog and waiting briefly while SDL already holds too much.
 */
#include "streaming/audio/renderers/sdlaud.h"

#include <algorithm>

namespace {

// More audio than this waiting in the engine means playback lags: frames are skipped instead.
constexpr int kMaxPendingAudioMs = 30;
// Frames SDL may hold before queueing waits for it to drain.
constexpr Uint32 kMaxQueuedFrames = 10;
// This bounds the wait to about 100 ms per frame.
constexpr int kMaxQueueWaits = 100; // of 1 ms each
constexpr int kMinDeviceSamples = 480;

} // namespace

SdlAudioRenderer::SdlAudioRenderer()
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s",
                     SDL_GetError());
        return;
    }
    m_SubsystemReady = true;
}

SdlAudioRenderer::~SdlAudioRenderer()
{
    if (m_Device != 0) {
        SDL_PauseAudioDevice(m_Device, 1);
        SDL_CloseAudioDevice(m_Device);
    }
    SDL_free(m_FrameBuffer);
    if (m_SubsystemReady) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SdlAudioRenderer::preparePlayback(const AUDIO_STREAM_PARAMS* params)
{
    if (!m_SubsystemReady) {
        return false;
    }
    SDL_AudioSpec want = {};
    want.freq = params->sampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = Uint8(params->channelCount);
    // Three frames of device buffer keep up with scheduling hiccups without adding much delay.
    want.samples = Uint16(std::max(kMinDeviceSamples, params->samplesPerFrame * 3));
    // For stereo at 240 samples per frame, this is 4 * 2 * 240 = 1920 bytes.
    m_FrameSize =
        Uint32(sizeof(float)) * Uint32(params->channelCount) * Uint32(params->samplesPerFrame);

    SDL_AudioSpec have;
    m_Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_Device == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: %s",
                     SDL_GetError());
        return false;
    }
    // On failure here the device stays open, and the destructor closes it.
    m_FrameBuffer = SDL_malloc(m_FrameSize);
    if (m_FrameBuffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate audio buffer");
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Desired audio buffer: %u samples (%u bytes)",
                want.samples, Uint32(want.samples) * Uint32(sizeof(float)) * want.channels);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Obtained audio buffer: %u samples (%u bytes)",
                have.samples, have.size);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL audio driver: %s", SDL_GetCurrentAudioDriver());
    SDL_PauseAudioDevice(m_Device, 0);
    return true;
}

void* SdlAudioRenderer::frameBuffer(int& size)
{
    // The session gets at most one frame of room.
    size = std::min(size, int(m_FrameSize));
    return m_FrameBuffer;
}

bool SdlAudioRenderer::queueFrame(int bytes)
{
    // Skipping a frame is not a failure, so it returns true and keeps the renderer.
    if (bytes <= 0 || StrmGetPendingAudioDuration() > kMaxPendingAudioMs) {
        return true;
    }
    for (int i = 0; i < kMaxQueueWaits; i++) {
        // A stopped device is reported as failed, which makes the session recreate the renderer.
        if (SDL_GetAudioDeviceStatus(m_Device) == SDL_AUDIO_STOPPED) {
            return false;
        }
        // Integer division counts whole frames: 11 queued frames wait, 10 do not.
        if (SDL_GetQueuedAudioSize(m_Device) / m_FrameSize <= kMaxQueuedFrames) {
            break;
        }
        SDL_Delay(1);
    }
    // A failed queue call loses only this frame; the renderer is kept.
    if (SDL_QueueAudio(m_Device, m_FrameBuffer, Uint32(bytes)) < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to queue audio sample: %s",
                     SDL_GetError());
    }
    return true;
}
