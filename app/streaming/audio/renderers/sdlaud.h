// Audio output through SDL's audio queue (32-bit float, the stream's rate and channels).
#pragma once

#include "streaming/audio/renderers/renderer.h"

#include <SDL.h>

class SdlAudioRenderer : public IAudioRenderer
{
public:
    SdlAudioRenderer();
    ~SdlAudioRenderer() override;

    bool preparePlayback(const AUDIO_STREAM_PARAMS* params) override;
    void* frameBuffer(int& size) override;
    bool queueFrame(int bytes) override;
    int rendererCapabilities() override { return CAPABILITY_FLEXIBLE_AUDIO_DURATION; }
    AudioFormat sampleFormat() override { return AF_FLOAT32; }

private:
    bool m_SubsystemReady = false;
    SDL_AudioDeviceID m_Device = 0;
    void* m_FrameBuffer = nullptr;
    Uint32 m_FrameSize = 0; // bytes
};
