// Audio output through libsoundio (32-bit float, the stream's rate, the device's own channel
// layout with the stream's channels routed onto it).
//
// Ownership: the renderer owns the libsoundio context, the opened device reference, the output
// stream and the ring buffer; all are released in the destructor, stream first.
//
// Threads: the IAudioRenderer calls (construction, preparePlayback, frameBuffer, queueFrame,
// destruction) come from the engine's audio thread; libsoundio's backend callbacks run inside
// soundio_flush_events, so on that thread as well. The write, error and underflow callbacks run
// on libsoundio's own stream thread; they talk to the rest only through the ring buffer (single
// producer, single consumer) and the atomic flags. The channel map and frame geometry are fixed
// before the stream starts and never change afterwards.
#pragma once

#include "streaming/audio/renderers/renderer.h"

#include <soundio/soundio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class SoundIoAudioRenderer : public IAudioRenderer
{
public:
    SoundIoAudioRenderer() = default;
    ~SoundIoAudioRenderer() override;

    SoundIoAudioRenderer(const SoundIoAudioRenderer&) = delete;
    SoundIoAudioRenderer& operator=(const SoundIoAudioRenderer&) = delete;

    bool preparePlayback(const AUDIO_STREAM_PARAMS* params) override;
    void* frameBuffer(int& size) override;
    bool queueFrame(int bytes) override;
    int rendererCapabilities() override { return CAPABILITY_DIRECT_SUBMIT; }
    void remapChannels(AUDIO_STREAM_PARAMS* params) override { (void)params; }
    AudioFormat sampleFormat() override { return AF_FLOAT32; }

    // How well `layout` suits a stream of `streamChannels` channels; higher is better.
    static int scoreLayout(const SoundIoChannelLayout& layout, int streamChannels);
    // Index of the best of `count` layouts (the first wins ties), -1 when there are none.
    static int chooseLayout(const SoundIoChannelLayout* layouts, int count, int streamChannels);
    // For each channel of `layout`, the stream channel (0-based, < streamChannels) it plays, or
    // -1 for silence.
    static std::vector<int> buildChannelMap(const SoundIoChannelLayout& layout, int streamChannels);

private:
    static void onBackendDisconnect(SoundIo* soundio, int err);
    static void onDevicesChange(SoundIo* soundio);
    static void onWrite(SoundIoOutStream* stream, int frameCountMin, int frameCountMax);
    static void onError(SoundIoOutStream* stream, int err);
    static void onUnderflow(SoundIoOutStream* stream);

    void write(int frameCountMin, int frameCountMax);
    bool defaultDeviceChanged();

    SoundIo* m_SoundIo = nullptr;
    SoundIoDevice* m_Device = nullptr;
    SoundIoOutStream* m_OutStream = nullptr;
    SoundIoRingBuffer* m_RingBuffer = nullptr;
    SoundIoBackend m_Backend = SoundIoBackendNone;
    std::string m_DeviceId;

    int m_ChannelCount = 0;
    int m_SamplesPerFrame = 0;
    int m_SampleRate = 0;
    std::vector<int> m_ChannelMap;

    std::atomic<bool> m_Disconnected{false};
    std::atomic<bool> m_Failed{false};
    std::atomic<bool> m_DevicesChanged{false};
    bool m_DefaultChanged = false;

    // Written by the stream thread only; read after the stream is destroyed.
    double m_LatencySum = 0;
    uint64_t m_LatencySamples = 0;
};
