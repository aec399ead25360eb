// An audio output the session decodes the host's Opus packets into.
//
// Threads: created, used and destroyed on the engine's audio thread (the launch checks create
// and destroy one on the main thread while no stream runs). A renderer may run a thread of its
// own that it feeds through its own buffers.
#pragma once

#include "Strm.h"

class IAudioRenderer
{
public:
    enum AudioFormat
    {
        AF_INT16 = 0,
        AF_FLOAT32 = 1,
    };

    virtual ~IAudioRenderer() = default;

    // Opens the output for `params` (already checked by the session); false when it cannot play.
    virtual bool preparePlayback(const AUDIO_STREAM_PARAMS* params) = 0;

    // Where to decode the next frame. `size` in: the bytes wanted; out: the bytes usable there
    // (0 with a null result when there is no room). The buffer stays the renderer's.
    virtual void* frameBuffer(int& size) = 0;

    // Plays `bytes` bytes written to the last frame buffer. False asks the session to recreate
    // the renderer (the device went away or failed).
    virtual bool queueFrame(int bytes) = 0;

    // Engine audio capability bits (CAPABILITY_*).
    virtual int rendererCapabilities() = 0;

    // May reorder the stream's channel mapping to suit the output.
    virtual void remapChannels(AUDIO_STREAM_PARAMS* params) { (void)params; }

    virtual AudioFormat sampleFormat() = 0;
};
