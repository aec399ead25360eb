// The session's audio path: Opus multistream packets from the engine decoded into an audio
// renderer, with the renderer chosen by "QE_AUDIO", the recovery after a renderer failure and
// the drop window that discards the backlog piled up meanwhile.
//
// Threads: `init`, `playSample` and `cleanup` run on the engine's audio thread (one at a time);
// the static checks run on the main thread while no stream plays. `muted` is written by the main
// thread and only read here.
#pragma once

#include "Strm.h"

#include <SDL.h>

#include <atomic>
#include <functional>

class IAudioRenderer;
struct OpusMSDecoder;

class SessionAudio
{
public:
    explicit SessionAudio(const std::atomic<bool>& muted) : m_Muted(muted) {}
    ~SessionAudio() { cleanup(); }

    // The renderer "QE_AUDIO" asks for, ready to play `params`; null when none can.
    static IAudioRenderer* createAudioRenderer(const AUDIO_STREAM_PARAMS* params);
    // The engine capability bits of the renderer for an audio configuration word (channel count
    // in bits 8-15); 0 when no renderer opens.
    static int rendererCapabilities(int audioConfiguration);
    // Whether a renderer opens for the configuration word's channel count.
    static bool testAudio(int audioConfiguration);

    // Parameters a host may send that this path can play: 1-8 channels, 1-255 streams with no
    // more coupled than streams, a mapping into the decoded channels, an Opus rate and frame.
    static bool paramsAreValid(const AUDIO_STREAM_PARAMS* params);

    // Engine sink operations. `init` fails only for parameters that cannot be played at all;
    // a missing device is retried while packets arrive.
    int init(const AUDIO_STREAM_PARAMS* params);
    void cleanup();
    void playSample(const char* data, int length);

    // Tests: every renderer created passes through `wrap`, which returns the renderer to use
    // (it may wrap the given one). Null restores the plain renderers.
    using RendererWrapper = std::function<IAudioRenderer*(IAudioRenderer*)>;
    static void setRendererWrapperForTesting(RendererWrapper wrap);

private:
    bool initializeDecoder();
    void destroyDecoder();

    const std::atomic<bool>& m_Muted;
    AUDIO_STREAM_PARAMS m_OriginalConfig = {};
    AUDIO_STREAM_PARAMS m_ActiveConfig = {};
    OpusMSDecoder* m_Decoder = nullptr;
    IAudioRenderer* m_Renderer = nullptr;
    unsigned int m_SampleCount = 0;
    Uint32 m_DropEndTicks = 0; // 0 = no drop window
};
