/*
 * Plays decoded float samples through libsoundio. The session's thread writes frames straight into
 * a ring buffer, and libsoundio's write callback reads them out, reordering channels onto the
 * device's layout through a channel map. preparePlayback connects and picks the default output
 * device. It then chooses the device layout that scores best for the stream, builds the
 * output-to-stream map, sizes the ring buffer to a backend-dependent target and starts the stream.
 * queueFrame pumps libsoundio's events, whose callbacks set the disconnect, failure and
 * device-change flags, and returns false once any of them calls for recreating the renderer.
 */
#include "streaming/audio/renderers/soundioaudiorenderer.h"

#include "platform/stdinguard.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Both the context's client name and the stream's name as the sound server shows them.
constexpr const char* kAppName = "libsoundio";

// Audio held ahead of the device; WASAPI keeps its own buffer, so it needs less here.
constexpr double kBufferTargetWasapi = 0.015;
// The 30 ms target is rounded up to whole frames, and the buffer never holds fewer than two
// frames.
constexpr double kBufferTarget = 0.03;
constexpr int kMinBufferPeriods = 2;

// Upper bound of one write callback's work, unless two frames are longer.
constexpr double kMaxWriteSeconds = 0.02;

// Lets the stream settle before the first frames arrive.
constexpr Uint32 kStartDelayMs = 500;

// Float32 samples, matching the stream format set in preparePlayback.
constexpr int kBytesPerSample = int(sizeof(float));

// The order of the stream's channels.
constexpr SoundIoChannelId kStreamOrder[] = {
    SoundIoChannelIdFrontLeft, SoundIoChannelIdFrontRight, SoundIoChannelIdFrontCenter,
    SoundIoChannelIdLfe,       SoundIoChannelIdBackLeft,   SoundIoChannelIdBackRight,
    SoundIoChannelIdSideLeft,  SoundIoChannelIdSideRight,
};
// Eight channels; stream counts are clamped to this before indexing kStreamOrder.
constexpr int kMaxStreamChannels = int(sizeof(kStreamOrder) / sizeof(kStreamOrder[0]));

bool hasChannel(const SoundIoChannelLayout& layout, SoundIoChannelId id)
{
    for (int i = 0; i < layout.channel_count; i++) {
        if (layout.channels[i] == id) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each speaker the stream can fill adds points, and each speaker beyond the stream's count
// subtracts one. A stereo stream scores 54 on a stereo layout but 50 on a six-speaker layout,
// because the extra four cost 4. A 6-channel stream scores 62 with back surrounds and 60 with side
// surrounds, so back is preferred. For 8-channel streams, back and side speakers score alike.
int SoundIoAudioRenderer::scoreLayout(const SoundIoChannelLayout& layout, int streamChannels)
{
    int score = 50;
    for (int i = 0; i < layout.channel_count; i++) {
        switch (layout.channels[i]) {
        case SoundIoChannelIdFrontLeft:
        case SoundIoChannelIdFrontRight:
            if (streamChannels > 1) {
                score += 2;
            }
            break;
        case SoundIoChannelIdFrontCenter:
        case SoundIoChannelIdLfe:
            if (streamChannels > 5) {
                score += 2;
            }
            break;
        case SoundIoChannelIdBackLeft:
        case SoundIoChannelIdBackRight:
            if (streamChannels > 5) {
                score += streamChannels == 6 ? 2 : 1;
            }
            break;
        case SoundIoChannelIdSideLeft:
        case SoundIoChannelIdSideRight:
            if (streamChannels > 5) {
                score += 1;
            }
            break;
        default:
            break;
        }
    }
    // Channels the stream cannot fill only cost mixing work.
    if (layout.channel_count > streamChannels) {
        // The 50 base keeps scores positive for layouts with many unused speakers.
        score -= layout.channel_count - streamChannels;
    }
    return score;
}

// The strict comparison keeps the earliest layout on a tie. Zero layouts give -1.
int SoundIoAudioRenderer::chooseLayout(const SoundIoChannelLayout* layouts, int count,
                                       int streamChannels)
{
    int best = -1;
    int bestScore = 0;
    for (int i = 0; i < count; i++) {
        int score = scoreLayout(layouts[i], streamChannels);
        if (best < 0 || score > bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return best;
}

std::vector<int> SoundIoAudioRenderer::buildChannelMap(const SoundIoChannelLayout& layout,
                                                       int streamChannels)
{
    // Clamping keeps in below 8, inside kStreamOrder.
    int channels = std::clamp(streamChannels, 0, kMaxStreamChannels);
    bool layoutHasBack = hasChannel(layout, SoundIoChannelIdBackLeft) ||
                         hasChannel(layout, SoundIoChannelIdBackRight);

    // An entry of -1 means that output speaker plays silence.
    std::vector<int> map(size_t(std::max(layout.channel_count, 0)), -1);
    for (int out = 0; out < layout.channel_count; out++) {
        SoundIoChannelId id = layout.channels[out];
        for (int in = 0; in < channels; in++) {
            if (kStreamOrder[in] == id) {
                map[size_t(out)] = in;
                break;
            }
        }
        if (map[size_t(out)] >= 0) {
            continue;
        }
        // Stream positions below count from 1, as the surround formats name them.
        int position = 0;
        // For example, a 6-channel stream on a layout with side speakers and no back speakers maps
        // SideLeft to stream index 4 and SideRight to index 5.
        if (channels == 6 && !layoutHasBack) {
            // 5.1 streams carry their surrounds as back channels; side speakers play them.
            if (id == SoundIoChannelIdSideLeft) {
                position = 5;
            } else if (id == SoundIoChannelIdSideRight) {
                position = 6;
            }
        } else if (channels == 8) {
            if (id == SoundIoChannelIdSideLeft) {
                position = 7;
            } else if (id == SoundIoChannelIdSideRight) {
                position = 8;
            }
        }
        // The bound check keeps every mapped index inside the stream's channels.
        if (position > 0 && position - 1 < channels) {
            map[size_t(out)] = position - 1;
        }
    }
    return map;
}

SoundIoAudioRenderer::~SoundIoAudioRenderer()
{
    // The stream goes first: destroying it ends the callback thread that reads the ring buffer.
    if (m_OutStream != nullptr) {
        soundio_outstream_pause(m_OutStream, true);
        soundio_outstream_destroy(m_OutStream);
        m_OutStream = nullptr;
    }
    // This reports the mean of the latencies sampled in write.
    if (m_LatencySamples > 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio latency: %f",
                    m_LatencySum / double(m_LatencySamples));
    }
    if (m_Device != nullptr) {
        soundio_device_unref(m_Device);
        m_Device = nullptr;
    }
    if (m_RingBuffer != nullptr) {
        // The ring buffer goes after the stream, once no callback can read it.
        soundio_ring_buffer_destroy(m_RingBuffer);
        m_RingBuffer = nullptr;
    }
    if (m_SoundIo != nullptr) {
        // Teardown of the context runs under the same descriptor-0 guard as the connect.
        Platform::StandardInputGuard guard;
        soundio_destroy(m_SoundIo);
        m_SoundIo = nullptr;
    }
}

bool SoundIoAudioRenderer::preparePlayback(const AUDIO_STREAM_PARAMS* params)
{
    m_ChannelCount = params->channelCount;
    m_SamplesPerFrame = params->samplesPerFrame;
    m_SampleRate = params->sampleRate;

    m_SoundIo = soundio_create();
    if (m_SoundIo == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_create() failed");
        return false;
    }
    m_SoundIo->app_name = kAppName;
    // userdata lets the static callbacks reach this renderer.
    m_SoundIo->userdata = this;
    m_SoundIo->on_backend_disconnect = &SoundIoAudioRenderer::onBackendDisconnect;
    m_SoundIo->on_devices_change = &SoundIoAudioRenderer::onDevicesChange;

    int err;
    {
        // Its ALSA back end closes descriptor 0 when it cannot start.
        Platform::StandardInputGuard guard;
        err = soundio_connect(m_SoundIo);
    }
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_connect() failed: %s",
                     soundio_strerror(err));
        return false;
    }
    m_Backend = m_SoundIo->current_backend;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio backend: %s", soundio_backend_name(m_Backend));
    // The dummy backend plays nothing; another renderer can do better.
    if (m_Backend == SoundIoBackendDummy) {
        return false;
    }

    // Flushing loads the device list and may raise the change flag itself, which is why the flag
    // is cleared next.
    soundio_flush_events(m_SoundIo);
    // The device list just read is the one this renderer starts from.
    m_DevicesChanged = false;

    int deviceIndex = soundio_default_output_device_index(m_SoundIo);
    if (deviceIndex < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No output device found");
        return false;
    }
    m_Device = soundio_get_output_device(m_SoundIo, deviceIndex);
    if (m_Device == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_get_output_device() failed");
        return false;
    }
    // The id is copied for later comparison. A device without one is stored as empty.
    m_DeviceId = m_Device->id != nullptr ? m_Device->id : "";
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected audio device: %s",
                m_Device->name != nullptr ? m_Device->name : "");

    m_OutStream = soundio_outstream_create(m_Device);
    if (m_OutStream == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_create() failed");
        return false;
    }
    double frameSeconds = double(m_SamplesPerFrame) / double(m_SampleRate);
    m_OutStream->format = SoundIoFormatFloat32LE;
    m_OutStream->sample_rate = m_SampleRate;
    // The requested software latency is one stream frame.
    m_OutStream->software_latency = frameSeconds;
    m_OutStream->name = kAppName;
    m_OutStream->userdata = this;
    m_OutStream->write_callback = &SoundIoAudioRenderer::onWrite;
    m_OutStream->error_callback = &SoundIoAudioRenderer::onError;
    m_OutStream->underflow_callback = &SoundIoAudioRenderer::onUnderflow;

    // -1 only happens when the device lists no layouts; the library default for the channel count
    // is used then.
    int layoutIndex = chooseLayout(m_Device->layouts, m_Device->layout_count, m_ChannelCount);
    if (layoutIndex >= 0) {
        m_OutStream->layout = m_Device->layouts[layoutIndex];
    } else {
        const SoundIoChannelLayout* fallback = soundio_channel_layout_get_default(m_ChannelCount);
        if (fallback != nullptr) {
            m_OutStream->layout = *fallback;
        }
    }
    if (m_OutStream->layout.channel_count < m_ChannelCount) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "No compatible channel layouts found. Some channels may not be played!");
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Native layout: %s (%d channels)",
                m_OutStream->layout.name != nullptr ? m_OutStream->layout.name : "<UNKNOWN>",
                m_OutStream->layout.channel_count);

    err = soundio_outstream_open(m_OutStream);
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_open() failed: %s",
                     soundio_strerror(err));
        return false;
    }
    if (m_OutStream->layout_error != SoundIoErrorNone) {
        // ALSA reports layout errors for devices that play the layout regardless.
        if (m_Backend != SoundIoBackendAlsa) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Channel layout failed: %s",
                         soundio_strerror(m_OutStream->layout_error));
            return false;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Channel layout failed: %s",
                    soundio_strerror(m_OutStream->layout_error));
    }
    // The map is built from the layout actually set on the opened stream.
    m_ChannelMap = buildChannelMap(m_OutStream->layout, m_ChannelCount);

    double target = m_Backend == SoundIoBackendWasapi ? kBufferTargetWasapi : kBufferTarget;
    // For example, 240 samples at 48 kHz is 0.005 s per frame, so 0.03 s gives 6 periods and 0.015
    // s gives 3. The stereo ring buffer is then 4 * 240 * 2 * 6 = 11520 bytes.
    int periods = std::max(kMinBufferPeriods, int(std::ceil(target / frameSeconds)));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio buffer size: %f seconds",
                periods * frameSeconds);
    m_RingBuffer = soundio_ring_buffer_create(m_SoundIo, kBytesPerSample * m_SamplesPerFrame *
                                                             m_ChannelCount * periods);
    if (m_RingBuffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_ring_buffer_create() failed");
        return false;
    }

    err = soundio_outstream_start(m_OutStream);
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_start() failed: %s",
                     soundio_strerror(err));
        return false;
    }
    // This blocks the calling thread for half a second.
    SDL_Delay(kStartDelayMs);
    return true;
}

// The session decodes straight into free ring-buffer space. Nothing counts as written until
// queueFrame advances the write pointer.
void* SoundIoAudioRenderer::frameBuffer(int& size)
{
    if (m_RingBuffer == nullptr) {
        size = 0;
        return nullptr;
    }
    int room = soundio_ring_buffer_free_count(m_RingBuffer);
    if (room <= 0) {
        size = 0;
        return nullptr;
    }
    size = std::min(size, room);
    return soundio_ring_buffer_write_ptr(m_RingBuffer);
}

// Once a change is found, it stays reported for the life of this renderer.
bool SoundIoAudioRenderer::defaultDeviceChanged()
{
    if (m_DefaultChanged) {
        return true;
    }
    // exchange clears the flag, so each device-list change is compared only once.
    if (!m_DevicesChanged.exchange(false)) {
        return false;
    }
    int index = soundio_default_output_device_index(m_SoundIo);
    SoundIoDevice* device = index >= 0 ? soundio_get_output_device(m_SoundIo, index) : nullptr;
    // A default device without an id counts as changed.
    bool same = device != nullptr && device->id != nullptr && m_DeviceId == device->id;
    if (device != nullptr) {
        soundio_device_unref(device);
    }
    if (!same) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Default audio output device changed");
        m_DefaultChanged = true;
    }
    return m_DefaultChanged;
}

bool SoundIoAudioRenderer::queueFrame(int bytes)
{
    if (m_SoundIo == nullptr || m_RingBuffer == nullptr) {
        return false;
    }
    // These flags are checked before the flush too, so a failure already seen skips the event
    // pump.
    if (m_Disconnected || m_Failed) {
        return false;
    }
    // Runs the backend callbacks, which may report a disconnection or a new default device.
    soundio_flush_events(m_SoundIo);
    if (m_Disconnected || m_Failed || defaultDeviceChanged()) {
        return false;
    }
    int room = soundio_ring_buffer_free_count(m_RingBuffer);
    // Bytes beyond the free room are not committed and are lost.
    soundio_ring_buffer_advance_write_ptr(m_RingBuffer, std::clamp(bytes, 0, room));
    return true;
}

void SoundIoAudioRenderer::onBackendDisconnect(SoundIo* soundio, int err)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(soundio->userdata);
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Audio backend disconnected: %s",
                 soundio_strerror(err));
    // The session learns of this on the next queueFrame.
    self->m_Disconnected = true;
}

void SoundIoAudioRenderer::onDevicesChange(SoundIo* soundio)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(soundio->userdata);
    // This flag is only compared later, in defaultDeviceChanged.
    self->m_DevicesChanged = true;
}

void SoundIoAudioRenderer::onWrite(SoundIoOutStream* stream, int frameCountMin, int frameCountMax)
{
    static_cast<SoundIoAudioRenderer*>(stream->userdata)->write(frameCountMin, frameCountMax);
}

void SoundIoAudioRenderer::onError(SoundIoOutStream* stream, int err)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(stream->userdata);
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Audio rendering error: %s", soundio_strerror(err));
    // The next queueFrame returns false on this flag.
    self->m_Failed = true;
}

void SoundIoAudioRenderer::onUnderflow(SoundIoOutStream* stream)
{
    // Silence fills the gap on the next write; nothing to do here.
    (void)stream;
}

// Each call writes at least one stream frame's worth of samples and at most 20 ms or two frames,
// whichever is more, within the device's bounds. At 48 kHz with 240-sample frames, the cap is
// max(960, 480) = 960 samples.
void SoundIoAudioRenderer::write(int frameCountMin, int frameCountMax)
{
    const int frameBytes = kBytesPerSample * m_ChannelCount;
    const int minFrames = std::max(frameCountMin, m_SamplesPerFrame);
    const int maxFrames = std::min(
        frameCountMax, std::max(int(kMaxWriteSeconds * m_SampleRate), 2 * m_SamplesPerFrame));

    int queued = soundio_ring_buffer_fill_count(m_RingBuffer) / frameBytes;
    // When less is queued than the minimum, the rest is silence. For example, 100 queued samples
    // with a 240 minimum gives 100 real samples and 140 silent ones.
    int total = std::max(minFrames, std::min(queued, maxFrames));
    // The device's limits win over ours.
    total = std::clamp(total, frameCountMin, frameCountMax);

    // libsoundio's ring buffer is mirrored, so all queued bytes are contiguous from the read
    // pointer.
    const auto* source = reinterpret_cast<const float*>(soundio_ring_buffer_read_ptr(m_RingBuffer));
    int available = std::min(queued, total);
    int done = 0;
    while (done < total) {
        SoundIoChannelArea* areas = nullptr;
        int frames = total - done;
        // begin_write may grant fewer frames than asked, so the loop continues until total is
        // written or an error occurs.
        int err = soundio_outstream_begin_write(m_OutStream, &areas, &frames);
        if (err != SoundIoErrorNone) {
            if (err != SoundIoErrorUnderflow) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                             "soundio_outstream_begin_write() failed: %s", soundio_strerror(err));
            }
            break;
        }
        if (frames <= 0) {
            break;
        }
        const int outChannels = m_OutStream->layout.channel_count;
        for (int f = 0; f < frames; f++) {
            int frame = done + f;
            // Frames past what was queued get a null source and are written as silence.
            const float* in = frame < available ? source + size_t(frame) * m_ChannelCount : nullptr;
            for (int ch = 0; ch < outChannels; ch++) {
                int from = ch < int(m_ChannelMap.size()) ? m_ChannelMap[size_t(ch)] : -1;
                float sample = (in != nullptr && from >= 0) ? in[from] : 0.0f;
                // The pointer is byte-addressed with a byte step, so the float is copied rather
                // than stored through a cast.
                std::memcpy(areas[ch].ptr + size_t(f) * size_t(areas[ch].step), &sample,
                            sizeof(sample));
            }
        }
        done += frames;
        err = soundio_outstream_end_write(m_OutStream);
        if (err != SoundIoErrorNone) {
            if (err != SoundIoErrorUnderflow) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                             "soundio_outstream_end_write() failed: %s", soundio_strerror(err));
            }
            break;
        }
    }
    // Only samples actually taken from the buffer are consumed; padded silence consumes nothing.
    soundio_ring_buffer_advance_read_ptr(m_RingBuffer, std::min(available, done) * frameBytes);

    // JACK and CoreAudio report no useful latency from the write thread.
    if (m_Backend != SoundIoBackendJack && m_Backend != SoundIoBackendCoreAudio) {
        double latency = 0;
        // Sampled latencies are summed for the average logged by the destructor.
        if (soundio_outstream_get_latency(m_OutStream, &latency) == SoundIoErrorNone) {
            m_LatencySum += latency;
            m_LatencySamples++;
        }
    }
}
