// The libsoundio renderer: layout choice and channel routing as pure functions, then real playback
// into a private PulseAudio null sink whose monitor is recorded and checked tone by tone.
#include "pulsesink.h"
#include "streaming/audio/renderers/soundioaudiorenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRate = 48000;
constexpr int kSamplesPerFrame = 240;
constexpr double kAmplitude = 0.3;
constexpr double kPi = 3.14159265358979323846;

double toneFor(int streamChannel)
{
    return 330.0 + 140.0 * streamChannel;
}

// Ends the process when a test outlives its budget, so a hung audio call fails instead of
// blocking the run.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds budget)
        : m_Thread([this, budget] {
              std::unique_lock<std::mutex> lock(m_Mutex);
              if (!m_Done.wait_for(lock, budget, [this] { return m_Finished; })) {
                  std::fprintf(stderr, "test hung for more than %lld s\n",
                               static_cast<long long>(budget.count()));
                  std::_Exit(1);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Finished = true;
        }
        m_Done.notify_all();
        m_Thread.join();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Finished = false;
    std::thread m_Thread;
};

AUDIO_STREAM_PARAMS streamParams(int channels)
{
    AUDIO_STREAM_PARAMS params = {};
    params.sampleRate = kRate;
    params.channelCount = channels;
    params.streams = 1;
    params.coupledStreams = 1;
    params.samplesPerFrame = kSamplesPerFrame;
    for (int i = 0; i < 8; i++) {
        params.mapping[i] = static_cast<unsigned char>(i);
    }
    return params;
}

// Amplitude of `frequency` in one channel of interleaved samples (Hann-windowed Goertzel).
double toneAmplitude(const std::vector<float>& samples, int channels, int channel, size_t first,
                     double frequency)
{
    size_t frames = samples.size() / size_t(channels);
    if (frames <= first + 1) {
        return 0;
    }
    size_t count = frames - first;
    double coeff = 2.0 * std::cos(2.0 * kPi * frequency / kRate);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (size_t i = 0; i < count; i++) {
        double w = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(count - 1));
        windowSum += w;
        double s0 = w * samples[(first + i) * size_t(channels) + size_t(channel)] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

// Plays `seconds` of the test tones through `renderer`, paced by its ring buffer.
void feedTones(SoundIoAudioRenderer& renderer, int channels, double seconds)
{
    const int totalFrames = int(seconds * kRate) / kSamplesPerFrame;
    const int frameBytes = int(sizeof(float)) * kSamplesPerFrame * channels;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long long sample = 0;
    for (int frame = 0; frame < totalFrames; frame++) {
        int size = frameBytes;
        void* buffer = renderer.frameBuffer(size);
        while (buffer == nullptr || size < frameBytes) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ring buffer never drained";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            size = frameBytes;
            buffer = renderer.frameBuffer(size);
        }
        auto* out = static_cast<float*>(buffer);
        for (int i = 0; i < kSamplesPerFrame; i++, sample++) {
            for (int c = 0; c < channels; c++) {
                out[i * channels + c] =
                    float(kAmplitude * std::sin(2.0 * kPi * toneFor(c) * double(sample) / kRate));
            }
        }
        ASSERT_TRUE(renderer.queueFrame(frameBytes)) << "frame " << frame;
    }
}

// --- Layout choice and channel routing -----------------------------------------------------------

struct LayoutCase
{
    SoundIoChannelLayoutId layout;
    int streamChannels;
    int score;
    std::vector<int> map; // stream channel per output channel, -1 for silence
};

// Stream order: FL FR FC LFE BL BR SL SR. libsoundio's layouts:
// 5.1 = FL FR FC SL SR LFE, 5.1 (back) = FL FR FC BL BR LFE, 7.1 = FL FR FC SL SR BL BR LFE,
// quad = FL FR BL BR, mono = FC.
const LayoutCase kLayoutCases[] = {
    {SoundIoChannelLayoutIdStereo, 2, 54, {0, 1}},
    {SoundIoChannelLayoutIdStereo, 6, 54, {0, 1}},
    {SoundIoChannelLayoutIdStereo, 8, 54, {0, 1}},
    {SoundIoChannelLayoutId5Point1, 2, 50, {0, 1, -1, -1, -1, -1}},
    {SoundIoChannelLayoutId5Point1, 6, 60, {0, 1, 2, 4, 5, 3}},
    {SoundIoChannelLayoutId5Point1, 8, 60, {0, 1, 2, 6, 7, 3}},
    {SoundIoChannelLayoutId5Point1Back, 2, 50, {0, 1, -1, -1, -1, -1}},
    {SoundIoChannelLayoutId5Point1Back, 6, 62, {0, 1, 2, 4, 5, 3}},
    {SoundIoChannelLayoutId5Point1Back, 8, 60, {0, 1, 2, 4, 5, 3}},
    {SoundIoChannelLayoutId7Point1, 2, 48, {0, 1, -1, -1, -1, -1, -1, -1}},
    {SoundIoChannelLayoutId7Point1, 6, 62, {0, 1, 2, -1, -1, 4, 5, 3}},
    {SoundIoChannelLayoutId7Point1, 8, 62, {0, 1, 2, 6, 7, 4, 5, 3}},
    {SoundIoChannelLayoutIdQuad, 2, 52, {0, 1, -1, -1}},
    {SoundIoChannelLayoutIdQuad, 6, 58, {0, 1, 4, 5}},
    {SoundIoChannelLayoutIdQuad, 8, 56, {0, 1, 4, 5}},
    {SoundIoChannelLayoutIdMono, 2, 50, {-1}},
    {SoundIoChannelLayoutIdMono, 6, 52, {2}},
    {SoundIoChannelLayoutIdMono, 8, 52, {2}},
};

TEST(SoundIoLayout, ScoresAndRoutesBuiltinLayouts)
{
    for (const auto& c : kLayoutCases) {
        const SoundIoChannelLayout* layout = soundio_channel_layout_get_builtin(c.layout);
        ASSERT_NE(layout, nullptr);
        SCOPED_TRACE(std::string(layout->name) + " for " + std::to_string(c.streamChannels) +
                     " stream channels");
        EXPECT_EQ(SoundIoAudioRenderer::scoreLayout(*layout, c.streamChannels), c.score);
        std::vector<int> map = SoundIoAudioRenderer::buildChannelMap(*layout, c.streamChannels);
        EXPECT_EQ(map, c.map);
        ASSERT_EQ(int(map.size()), layout->channel_count);
        for (int source : map) {
            EXPECT_TRUE(source == -1 || (source >= 0 && source < c.streamChannels)) << source;
        }
    }
}

TEST(SoundIoLayout, ChoosesHighestScoreFirstOnTies)
{
    const SoundIoChannelLayoutId ids[] = {
        SoundIoChannelLayoutIdStereo,      SoundIoChannelLayoutId5Point1,
        SoundIoChannelLayoutId5Point1Back, SoundIoChannelLayoutId7Point1,
        SoundIoChannelLayoutIdQuad,        SoundIoChannelLayoutIdMono,
    };
    std::vector<SoundIoChannelLayout> layouts;
    for (auto id : ids) {
        layouts.push_back(*soundio_channel_layout_get_builtin(id));
    }
    // 5.1 (back) and 7.1 tie for six channels: the earlier one wins.
    const struct
    {
        int streamChannels;
        int chosen;
    } cases[] = {{2, 0}, {6, 2}, {8, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(SoundIoAudioRenderer::chooseLayout(layouts.data(), int(layouts.size()),
                                                     c.streamChannels),
                  c.chosen)
            << c.streamChannels << " channels";
    }
    EXPECT_EQ(SoundIoAudioRenderer::chooseLayout(nullptr, 0, 2), -1);
}

// --- Playback into a private PulseAudio server ---------------------------------------------------

struct PlaybackCase
{
    int channels;
    const char* pulseMap; // the stream's own order, so output channel c plays stream channel c
};

const PlaybackCase kPlaybackCases[] = {
    {2, "front-left,front-right"},
    {6, "front-left,front-right,front-center,lfe,rear-left,rear-right"},
    {8, "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"},
};

#define REQUIRE_PULSEAUDIO()                                                                       \
    do {                                                                                           \
        if (!PulseSink::installed()) {                                                             \
            GTEST_SKIP() << "pulseaudio, pactl or parec is not installed";                         \
        }                                                                                          \
    } while (0)

TEST(SoundIoPlayback, EachStreamChannelReachesItsSpeaker)
{
    REQUIRE_PULSEAUDIO();
    Watchdog watchdog(std::chrono::seconds(40));
    for (const auto& c : kPlaybackCases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        PulseSink sink;
        std::string error;
        ASSERT_TRUE(sink.start(c.channels, c.pulseMap, kRate, error)) << error;
        ASSERT_TRUE(sink.startRecording(error)) << error;

        std::vector<float> recording;
        {
            auto renderer = std::make_unique<SoundIoAudioRenderer>();
            AUDIO_STREAM_PARAMS params = streamParams(c.channels);
            ASSERT_TRUE(renderer->preparePlayback(&params));
            EXPECT_EQ(renderer->rendererCapabilities(), CAPABILITY_DIRECT_SUBMIT);
            EXPECT_EQ(renderer->sampleFormat(), IAudioRenderer::AF_FLOAT32);
            feedTones(*renderer, c.channels, 1.5);
            if (HasFatalFailure()) {
                return;
            }
            // Lets the ring buffer and the server's buffers play out.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            recording = sink.stopRecording();
        }

        const size_t skip = kRate / 5; // the first 200 ms
        ASSERT_GT(recording.size() / size_t(c.channels), skip + size_t(kRate)) << "too short";
        for (int out = 0; out < c.channels; out++) {
            std::vector<double> amplitudes;
            for (int tone = 0; tone < c.channels; tone++) {
                amplitudes.push_back(
                    toneAmplitude(recording, c.channels, out, skip, toneFor(tone)));
            }
            double own = amplitudes[size_t(out)];
            EXPECT_GT(own, 0.05) << "output channel " << out << " is silent";
            for (int tone = 0; tone < c.channels; tone++) {
                if (tone != out) {
                    // Power ratio of at least 10 is an amplitude ratio of sqrt(10).
                    EXPECT_GE(own * own, 10.0 * amplitudes[size_t(tone)] * amplitudes[size_t(tone)])
                        << "output channel " << out << " carries stream channel " << tone;
                }
            }
        }
    }
}

// Ways the output goes away under a running renderer; each must make queueFrame ask for a new
// renderer within 3 s, without crashing or hanging.
struct LossCase
{
    const char* name;
    bool (*act)(PulseSink& sink);
};

const LossCase kLossCases[] = {
    {"server killed",
     [](PulseSink& sink) {
         sink.stopServer(/*abrupt=*/true);
         return true;
     }},
    {"default sink moved",
     [](PulseSink& sink) {
         return sink.pactl({"load-module", "module-null-sink", "sink_name=halvex_other"}) &&
                sink.pactl({"set-default-sink", "halvex_other"});
     }},
};

TEST(SoundIoPlayback, LostOutputMakesQueueFrameFail)
{
    REQUIRE_PULSEAUDIO();
    Watchdog watchdog(std::chrono::seconds(30));
    for (const auto& c : kLossCases) {
        SCOPED_TRACE(c.name);
        PulseSink sink;
        std::string error;
        ASSERT_TRUE(sink.start(2, kPlaybackCases[0].pulseMap, kRate, error)) << error;

        SoundIoAudioRenderer renderer;
        AUDIO_STREAM_PARAMS params = streamParams(2);
        ASSERT_TRUE(renderer.preparePlayback(&params));
        ASSERT_TRUE(c.act(sink));

        bool refused = false;
        const int frameBytes = int(sizeof(float)) * kSamplesPerFrame * 2;
        for (int attempt = 0; attempt < 600 && !refused; attempt++) { // 3 s at 5 ms
            int size = frameBytes;
            void* buffer = renderer.frameBuffer(size);
            if (buffer != nullptr) {
                std::memset(buffer, 0, size_t(size));
            }
            refused = !renderer.queueFrame(buffer != nullptr ? size : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(refused) << "queueFrame kept accepting frames";
    }
}

// With no sound server libsoundio falls through its back ends; its ALSA back end closes
// descriptor 0 when it cannot start. Whatever holds descriptor 0 (standard input here; in the
// client, once that is gone, the X connection) must survive any number of failed starts.
TEST(SoundIoFailure, FailedStartsKeepDescriptorZero)
{
    const char* oldServer = std::getenv("PULSE_SERVER");
    const std::string savedServer = oldServer ? oldServer : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/halvex-no-server", 1); // and no autospawn
    char path[] = "/tmp/halvex-fd0-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_EQ(dup2(file, 0), 0);
    struct stat expected;
    ASSERT_EQ(fstat(0, &expected), 0);

    AUDIO_STREAM_PARAMS params = {};
    params.sampleRate = 48000;
    params.channelCount = 2;
    params.samplesPerFrame = 240;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        {
            SoundIoAudioRenderer renderer;
            EXPECT_FALSE(renderer.preparePlayback(&params)) << "nothing here can play";
        }
        struct stat now;
        ASSERT_EQ(fstat(0, &now), 0) << "descriptor 0 was closed";
        EXPECT_EQ(now.st_ino, expected.st_ino);
    }

    dup2(savedStdin, 0);
    close(savedStdin);
    close(file);
    if (oldServer != nullptr) {
        setenv("PULSE_SERVER", savedServer.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

} // namespace
