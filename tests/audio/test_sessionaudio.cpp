// The session's audio path with real renderers: which renderer "QE_AUDIO" picks, the host
// parameters it refuses, and the recovery after a renderer fails mid-stream — retried every 200
// packets, then a drop window as long as the re-creation took. Packets are real Opus, played
// through SDL's disk audio driver.
#include "streaming/audio/audio.h"
#include "streaming/audio/renderers/renderer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <SDL.h>
#include <opus_multistream.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Opus decodes at 48 kHz, so 240 samples per channel make one 5 ms frame.
constexpr int kRate = 48000;
constexpr int kSamplesPerFrame = 240; // 5 ms

// A single coupled stream decodes both channels with an identity mapping; each refusal case below
// changes one field of this baseline.
AUDIO_STREAM_PARAMS stereoParams()
{
    AUDIO_STREAM_PARAMS params = {};
    params.sampleRate = kRate;
    params.channelCount = 2;
    params.streams = 1;
    params.coupledStreams = 1;
    params.samplesPerFrame = kSamplesPerFrame;
    params.mapping[0] = 0;
    params.mapping[1] = 1;
    return params;
}

// Real Opus packets of a stereo tone, 5 ms each.
std::vector<std::vector<unsigned char>> encodeTone(int packets)
{
    // The phase runs on across packets, since t counts samples from the first packet, so the tone
    // has no seams: 330 Hz on the left and 470 Hz on the right.
    int error = OPUS_OK;
    const unsigned char mapping[2] = {0, 1};
    OpusMSEncoder* encoder =
        opus_multistream_encoder_create(kRate, 2, 1, 1, mapping, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<std::vector<unsigned char>> out;
    std::vector<float> pcm(kSamplesPerFrame * 2);
    // If the encoder could not be made, the loop never runs and the result is empty.
    for (int p = 0; p < packets && encoder != nullptr; p++) {
        for (int i = 0; i < kSamplesPerFrame; i++) {
            const double t = double(p * kSamplesPerFrame + i) / kRate;
            pcm[size_t(i) * 2] = float(0.3 * std::sin(2 * M_PI * 330 * t));
            pcm[size_t(i) * 2 + 1] = float(0.3 * std::sin(2 * M_PI * 470 * t));
        }
        std::vector<unsigned char> packet(1500);
        const int bytes = opus_multistream_encode_float(encoder, pcm.data(), kSamplesPerFrame,
                                                        packet.data(), int(packet.size()));
        // A negative result (an encoder error) leaves an empty packet rather than a negative size.
        packet.resize(size_t(std::max(bytes, 0)));
        out.push_back(packet);
    }
    opus_multistream_encoder_destroy(encoder);
    return out;
}

// Sets an environment variable for the scope of one test.
class ScopedEnv
{
public:
    // The old value is copied into m_Old because setenv may replace the storage getenv pointed to;
    // a null value unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value) : m_Name(name)
    {
        const char* old = std::getenv(name);
        m_Had = old != nullptr;
        m_Old = m_Had ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the saved value, or removes the variable if it was not set before.
    ~ScopedEnv()
    {
        if (m_Had) {
            setenv(m_Name.c_str(), m_Old.c_str(), 1);
        } else {
            unsetenv(m_Name.c_str());
        }
    }

private:
    std::string m_Name;
    std::string m_Old;
    bool m_Had;
};

class SessionAudioTest : public ::testing::Test
{
protected:
    // The variables are set before any renderer starts SDL, so audio goes to a file in the
    // temporary directory instead of a device.
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_DiskFile = m_Dir.filePath(QStringLiteral("audio.raw")).toStdString();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_DiskFile.c_str(), 1);
    }
    // Clears the wrapper because the tests' lambdas capture a Shared on their own stack, which is
    // gone once the test ends.
    void TearDown() override { SessionAudio::setRendererWrapperForTesting(nullptr); }

    QTemporaryDir m_Dir;
    std::string m_DiskFile;
};

TEST_F(SessionAudioTest, HostParametersThatCannotBePlayedAreRefused)
{
    struct Case
    {
        const char* name;
        void (*change)(AUDIO_STREAM_PARAMS&);
        bool valid;
    };
    // With one coupled stream only channels 0 and 1 are decoded, so mapping 2 is out of range
    // while 255 is accepted as silence; 5761 is one sample past Opus's 120 ms limit of 5760 at 48
    // kHz.
    const Case cases[] = {
        {"stereo", [](AUDIO_STREAM_PARAMS&) {}, true},
        {"7.1 high quality",
         [](AUDIO_STREAM_PARAMS& p) {
             p.channelCount = 8;
             p.streams = 8;
             p.coupledStreams = 0;
             for (int i = 0; i < 8; i++) {
                 p.mapping[i] = (unsigned char)i;
             }
         },
         true},
        {"silent channel 255", [](AUDIO_STREAM_PARAMS& p) { p.mapping[1] = 255; }, true},
        {"no channels", [](AUDIO_STREAM_PARAMS& p) { p.channelCount = 0; }, false},
        {"nine channels", [](AUDIO_STREAM_PARAMS& p) { p.channelCount = 9; }, false},
        {"negative channels", [](AUDIO_STREAM_PARAMS& p) { p.channelCount = -2; }, false},
        {"no streams", [](AUDIO_STREAM_PARAMS& p) { p.streams = 0; }, false},
        {"more coupled than streams", [](AUDIO_STREAM_PARAMS& p) { p.coupledStreams = 2; }, false},
        {"mapping past the decoded channels", [](AUDIO_STREAM_PARAMS& p) { p.mapping[1] = 2; },
         false},
        {"frame longer than Opus allows", [](AUDIO_STREAM_PARAMS& p) { p.samplesPerFrame = 5761; },
         false},
        {"empty frame", [](AUDIO_STREAM_PARAMS& p) { p.samplesPerFrame = 0; }, false},
        {"rate Opus cannot decode", [](AUDIO_STREAM_PARAMS& p) { p.sampleRate = 44100; }, false},
    };
    const std::atomic<bool> muted{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AUDIO_STREAM_PARAMS params = stereoParams();
        c.change(params);
        EXPECT_EQ(SessionAudio::paramsAreValid(&params), c.valid);
        // A fresh object per case, so one case's init cannot affect the next; init must agree with
        // paramsAreValid, returning -1 exactly when it refuses.
        SessionAudio audio(muted);
        EXPECT_EQ(audio.init(&params), c.valid ? 0 : -1);
    }
}

TEST_F(SessionAudioTest, BackendChosenByEnvironment)
{
    const AUDIO_STREAM_PARAMS params = stereoParams();
    struct Case
    {
        const char* value;
        // The capabilities value identifies which renderer was made.
        int capabilities; // of the renderer made; -1 = none
    };
    const Case cases[] = {
        {"SDL", CAPABILITY_FLEXIBLE_AUDIO_DURATION}, // compared lower-cased
        {"sdl", CAPABILITY_FLEXIBLE_AUDIO_DURATION},
        {nullptr, CAPABILITY_FLEXIBLE_AUDIO_DURATION}, // SDL first
        {"pipewire", -1},                              // unknown: none at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv backend("QE_AUDIO", c.value);
        IAudioRenderer* renderer = SessionAudio::createAudioRenderer(&params);
        EXPECT_EQ(renderer ? renderer->rendererCapabilities() : -1, c.capabilities);
        delete renderer;
    }
    // With the SDL back end selected, the static queries must report the SDL renderer's
    // capabilities and pass the audio test.
    ScopedEnv sdl("QE_AUDIO", "sdl");
    EXPECT_EQ(SessionAudio::rendererCapabilities(0x302CA), CAPABILITY_FLEXIBLE_AUDIO_DURATION);
    EXPECT_TRUE(SessionAudio::testAudio(0x63F08CA));
}

// Passes everything to the real renderer, but refuses the frame at `failAt` (counted over all
// renderers) and takes `createDelayMs` longer to be made, as a device being reopened would.
class FailingRenderer : public IAudioRenderer
{
public:
    // One instance is shared by every renderer a test makes; the constructor and queueFrame take
    // the lock before touching it.
    struct Shared
    {
        std::mutex lock;
        int created = 0;
        int queued = 0; // queueFrame calls over all renderers
        int failAt = 0;
        int createDelayMs = 0;
        std::vector<int> queuedPerRenderer;
        std::vector<Uint32> firstQueueTicks;
    };

    FailingRenderer(IAudioRenderer* inner, Shared* shared) : m_Inner(inner), m_Shared(shared)
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        // Renderers are numbered in creation order, so index 0 is the first and any later one is a
        // re-creation.
        m_Index = shared->created++;
        // Both per-renderer vectors grow here, so m_Index is always a valid index into them.
        shared->queuedPerRenderer.push_back(0);
        shared->firstQueueTicks.push_back(0);
    }
    ~FailingRenderer() override { delete m_Inner; }

    bool preparePlayback(const AUDIO_STREAM_PARAMS* params) override
    {
        // Only re-creations wait, so the first init is not slowed and the measured re-creation
        // time includes the delay.
        if (m_Index > 0) {
            SDL_Delay(Uint32(m_Shared->createDelayMs));
        }
        return m_Inner->preparePlayback(params);
    }
    void* frameBuffer(int& size) override { return m_Inner->frameBuffer(size); }
    bool queueFrame(int bytes) override
    {
        std::lock_guard<std::mutex> guard(m_Shared->lock);
        m_Shared->queued++;
        // The post-increment sees 0 only on this renderer's first frame, which is when its start
        // time is recorded.
        if (m_Shared->queuedPerRenderer[size_t(m_Index)]++ == 0) {
            m_Shared->firstQueueTicks[size_t(m_Index)] = SDL_GetTicks();
        }
        // Only the single call equal to failAt fails; since queued is at least 1 here, the default
        // failAt of 0 never fails.
        if (m_Shared->queued == m_Shared->failAt) {
            // The refused frame has already been counted, so the first renderer's count includes
            // it.
            return false;
        }
        return m_Inner->queueFrame(bytes);
    }
    int rendererCapabilities() override { return m_Inner->rendererCapabilities(); }
    AudioFormat sampleFormat() override { return m_Inner->sampleFormat(); }

private:
    IAudioRenderer* m_Inner;
    Shared* m_Shared;
    int m_Index;
};

TEST_F(SessionAudioTest, FailedRendererIsRecreatedEvery200PacketsThenDropsTheBacklog)
{
    ScopedEnv sdl("QE_AUDIO", "sdl");
    FailingRenderer::Shared shared;
    shared.failAt = 150;
    shared.createDelayMs = 40;
    SessionAudio::setRendererWrapperForTesting(
        [&shared](IAudioRenderer* inner) { return new FailingRenderer(inner, &shared); });

    const std::vector<std::vector<unsigned char>> packets = encodeTone(300);
    const std::atomic<bool> muted{false};
    SessionAudio audio(muted);
    const AUDIO_STREAM_PARAMS params = stereoParams();
    ASSERT_EQ(audio.init(&params), 0);

    // A tick value of 0 means no re-creation has been seen yet.
    Uint32 recreatedAt = 0;
    Uint32 recreationMs = 0;
    int packetsAfterRecreation = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        const Uint32 before = SDL_GetTicks();
        const int createdBefore = shared.created;
        audio.playSample(reinterpret_cast<const char*>(packets[i].data()), int(packets[i].size()));
        // A change in created during this call means playSample rebuilt the renderer inside it, so
        // the call's duration is the re-creation time.
        if (shared.created != createdBefore) {
            EXPECT_EQ(i + 1, 200u) << "re-created on the 200th packet";
            recreatedAt = SDL_GetTicks();
            recreationMs = recreatedAt - before;
        } else if (recreatedAt != 0 && shared.queuedPerRenderer.back() == 0) {
            packetsAfterRecreation++;
        }
        SDL_Delay(5); // packets arrive in real time
    }
    audio.cleanup();

    ASSERT_EQ(shared.created, 2);
    // Exactly 150 means the failed renderer received nothing after its failure.
    EXPECT_EQ(shared.queuedPerRenderer[0], 150) << "the first renderer failed on packet 150";
    EXPECT_GE(recreationMs, 40u);
    // Packets inside the window were dropped; the first one played came after it.
    EXPECT_GE(packetsAfterRecreation, 1);
    // One millisecond of slack allows for SDL's tick rounding.
    EXPECT_GE(shared.firstQueueTicks[1] - recreatedAt, recreationMs - 1);
    // The 100 packets after the 200th, minus those dropped: with 9 dropped the new renderer queues
    // 91.
    EXPECT_EQ(shared.queuedPerRenderer[1], int(packets.size()) - 200 - packetsAfterRecreation);
}

TEST_F(SessionAudioTest, MutedPacketsAreCountedButNotPlayed)
{
    ScopedEnv sdl("QE_AUDIO", "sdl");
    FailingRenderer::Shared shared;
    // failAt stays 0 here, so the wrapper never refuses a frame and only counts them.
    SessionAudio::setRendererWrapperForTesting(
        [&shared](IAudioRenderer* inner) { return new FailingRenderer(inner, &shared); });
    const std::vector<std::vector<unsigned char>> packets = encodeTone(20);
    std::atomic<bool> muted{false};
    SessionAudio audio(muted);
    const AUDIO_STREAM_PARAMS params = stereoParams();
    ASSERT_EQ(audio.init(&params), 0);
    for (size_t i = 0; i < packets.size(); i++) {
        muted = i >= 10;
        audio.playSample(reinterpret_cast<const char*>(packets[i].data()), int(packets[i].size()));
    }
    // Packets 0 to 9 were played before muting began at index 10, so exactly 10 frames reach the
    // renderer.
    EXPECT_EQ(shared.queued, 10);
}

} // namespace
