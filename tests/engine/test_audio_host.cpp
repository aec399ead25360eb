// Live audio end to end against the stand-in host, which plays a tone of its own frequency on
// each channel, encodes it with the libopus multistream encoder and protects it with jerasure
// parity. The packets reaching the client's sink are decoded here with libopus: every channel
// must carry its own tone (so a mixed-up channel map shows), and through the loss relay the
// number of concealed packets must equal the number of packets the parity could not bring back.
#include "connection.h"
#include "enginelog.h"
#include "hangguard.h"
#include "lossrelay.h"
#include "nettest.h"
#include "platform.h"
#include "standinhost.h"
#include "tonecheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <opus/opus_multistream.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The same hex text goes to the host as the session key and is parsed two characters per byte into
// the client's aesKey in start(), so both sides hold the same 16 bytes.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";
// Sent to the host as maxPackets so its audio stops on its own, and waitForStreamEnd waits for
// packetsSent to reach it.
constexpr int kPackets = 500; // 2.5 s at 5 ms
// Upper bound on polling for the host to finish; when it runs out the stream is stopped anyway,
// and the later checks report any shortfall.
constexpr int kStreamWaitMs = 20000;

// A malformed reply gives an empty object, so missing fields then read as 0 or false, not as an
// error.
QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// ---------------------------------------------------------------------------------------------
// The client's audio sink: decodes with libopus as a player would, counting concealments.

struct Sink
{
    // Every callback and every reader in the fixture takes this lock, so reading pcm and the
    // counters never overlaps a decode.
    std::mutex lock;
    // Created by sinkInit and destroyed and cleared by sinkCleanup.
    OpusMSDecoder* decoder = nullptr;
    // Copy taken in sinkInit; channelCount and samplesPerFrame size each decode in sinkPlay.
    AUDIO_STREAM_PARAMS params = {};
    std::vector<float> pcm; // interleaved
    // packets counts calls with data and concealed counts calls without data, whether or not the
    // decode succeeded; decodeErrors counts negative libopus returns.
    int packets = 0;
    int concealed = 0;
    int decodeErrors = 0;
};
// Global because the playback callback receives only data and length and no context; SetUp points
// it at the fixture's sink and TearDown clears it.
Sink* g_Sink;

// Builds the decoder from the stream count, coupled count and mapping the engine hands over, so a
// wrong channel map from the engine shows up as tones on the wrong client channels. Returns 0 on
// OPUS_OK, otherwise -1.
int sinkInit(int, const PAUDIO_STREAM_PARAMS params, void*, int)
{
    std::lock_guard<std::mutex> guard(g_Sink->lock);
    g_Sink->params = *params;
    int error = 0;
    g_Sink->decoder =
        opus_multistream_decoder_create(params->sampleRate, params->channelCount, params->streams,
                                        params->coupledStreams, params->mapping, &error);
    return error == OPUS_OK ? 0 : -1;
}

// A null data pointer makes libopus run packet loss concealment, so each lost packet the engine
// reports still produces a frame of audio.
void sinkPlay(char* data, int length)
{
    std::lock_guard<std::mutex> guard(g_Sink->lock);
    const int channels = g_Sink->params.channelCount;
    // Room for one full frame: samplesPerFrame samples for each channel, interleaved.
    std::vector<float> frame(size_t(g_Sink->params.samplesPerFrame * channels));
    const int samples =
        opus_multistream_decode_float(g_Sink->decoder, reinterpret_cast<const unsigned char*>(data),
                                      length, frame.data(), g_Sink->params.samplesPerFrame, 0);
    // Counted before the error check, so a failed decode still shows as a packet or a concealment.
    if (data == nullptr) {
        g_Sink->concealed++;
    } else {
        g_Sink->packets++;
    }
    // A negative return is a libopus error code; nothing is appended for that frame.
    if (samples < 0) {
        g_Sink->decodeErrors++;
        return;
    }
    // samples is per channel, so for example 240 samples on 2 channels appends 480 floats.
    g_Sink->pcm.insert(g_Sink->pcm.end(), frame.begin(), frame.begin() + samples * channels);
}

void sinkCleanup()
{
    std::lock_guard<std::mutex> guard(g_Sink->lock);
    opus_multistream_decoder_destroy(g_Sink->decoder);
    g_Sink->decoder = nullptr;
}

class AudioHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NETTEST_ENTER_OWN_NETWORK();
        // Set before the connection starts so the sink callbacks find this fixture's sink.
        g_Sink = &m_Sink;
        EngineLog::clear();
        // mkdtemp replaces the Xs in place, so the template must be a writable array; the
        // directory holds the relay's stats file and is removed in TearDown.
        char dir[] = "/tmp/audio-host-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
        std::string why;
        ASSERT_TRUE(m_Host.start(&why)) << why;
        // Key id -2 matches the uint32_t(-2) that start() writes into the first four aesIv bytes.
        m_Host.control("POST", "/session",
                       std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": -2})");
        m_Host.control("POST", "/state", R"({"runningGame": 1})");
        // Caps the host's audio at kPackets so every test ends with a finite stream.
        m_Host.control("POST", "/config",
                       R"({"audio": {"maxPackets": )" + std::to_string(kPackets) + "}}");
    }
    void TearDown() override
    {
        // Also runs when a test ended before waitForStreamEnd, for example on a failed ASSERT in
        // start().
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        g_Sink = nullptr;
        // The path is single-quoted for the shell; a failed removal is reported but does not
        // abort.
        const std::string command = "rm -rf '" + m_Dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    uint16_t hostAudioPort()
    {
        // The host's own audio port; the loss test points the relay at it.
        return uint16_t(parse(m_Host.control("GET", "/audio"))["port"].toInt());
    }

    void start(int channels, int channelMask, bool encryptAudio)
    {
        // Kept as a member because rtspSessionUrl stores only the c_str pointer, which must stay
        // valid for the whole connection.
        m_Url = "rtsp://127.0.0.1:" + std::to_string(m_Host.rtspPort());
        m_Server.address = "127.0.0.1";
        m_Server.appVersion = "7.1.431.-1";
        m_Server.rtspSessionUrl = m_Url.c_str();
        m_Server.serverCodecModeSupport = 0x1;
        StrmInitializeStreamConfiguration(&m_Settings);
        m_Settings.width = 640;
        m_Settings.height = 360;
        m_Settings.fps = 30;
        m_Settings.bitrateKbps = 10000;
        m_Settings.packetSize = 1024;
        // Channel count goes in bits 8 to 15 and the channel mask from bit 16 up; for example 6
        // channels with mask 0x3F give 0x3F06CA.
        m_Settings.audioLayout = 0xCA | (channels << 8) | (channelMask << 16);
        m_Settings.videoFormats = VFMT_H264;
        m_Settings.encryptionFlags = encryptAudio ? 0x1 : 0;
        // Each pair of hex characters becomes one key byte, for example "11" becomes 0x11,
        // matching the rikey sent to the host in SetUp.
        for (int i = 0; i < 16; i++) {
            m_Settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        const uint32_t keyId = uint32_t(-2);
        for (int i = 0; i < 4; i++) {
            // Big-endian: uint32_t(-2) is 0xFFFFFFFE, so the bytes are FF FF FF FE, the key id the
            // host was given.
            m_Settings.aesIv[i] = char(keyId >> (24 - 8 * i));
        }
        CONNECTION_CALLBACKS callbacks;
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.logMessage = EngineLog::sink;
        AUDIO_SINK_CALLBACKS audio;
        StrmInitializeAudioCallbacks(&audio);
        audio.init = sinkInit;
        audio.playSample = sinkPlay;
        audio.cleanup = sinkCleanup;
        // No video sink: the host's video is not what this test is about.
        m_Host.control("POST", "/config", R"({"video": {"mode": "silent"}})");
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&m_Server, &m_Settings, &callbacks, nullptr, &audio,
                                         nullptr, 0, nullptr, 0);
        });
        // The engine log is printed on failure to show where the start went wrong.
        ASSERT_EQ(result, 0) << EngineLog::all();
    }

    QJsonObject waitForStreamEnd()
    {
        QJsonObject audio;
        // Polls every 100 ms; if the deadline passes first, the loop falls through without
        // failing.
        const uint64_t deadline = PltGetMillis() + kStreamWaitMs;
        while (PltGetMillis() < deadline) {
            audio = parse(m_Host.control("GET", "/audio"));
            if (audio["packetsSent"].toInt() >= kPackets) {
                break;
            }
            PltSleepMs(100);
        }
        // Leaves time for the last packets to reach the sink before the connection is stopped.
        PltSleepMs(200);
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        // Read again after the stop so the snapshot holds the host's final counters.
        return parse(m_Host.control("GET", "/audio"));
    }

    // Every client channel carries the tone of the host channel it maps to, clearly above the
    // other channels' tones.
    void expectTones(const QJsonObject& audio)
    {
        // Indexed by host channel: element i is the frequency the host plays on its channel i.
        const QJsonArray tones = audio["params"].toObject()["toneHz"].toArray();
        std::lock_guard<std::mutex> guard(m_Sink.lock);
        const int channels = m_Sink.params.channelCount;
        ASSERT_GT(channels, 0);
        // Interleaved samples divided by channels gives frames per channel.
        const size_t frames = m_Sink.pcm.size() / size_t(channels);
        ASSERT_GT(frames, size_t(48000)) << "at least a second of audio";
        // The first quarter of the frames is skipped.
        const size_t from = frames / 4; // past the decoder's start
        std::vector<double> tonesHz;
        for (const QJsonValue& tone : tones) {
            tonesHz.push_back(tone.toDouble());
        }
        const std::vector<ToneCheck::Verdict> verdicts =
            ToneCheck::dominantTones(m_Sink.pcm, channels, from, tonesHz);
        for (int c = 0; c < channels; c++) {
            // hostChannelFor gives the host channel whose tone should be strongest on client
            // channel c; the margin over the other tones must exceed 10.
            EXPECT_EQ(verdicts[size_t(c)].strongest, ToneCheck::hostChannelFor(c, channels))
                << "client channel " << c;
            EXPECT_GT(verdicts[size_t(c)].margin, 10) << "client channel " << c;
        }
    }

    StandinHost m_Host;
    Sink m_Sink;
    std::string m_Dir;
    std::string m_Url;
    // m_Server and m_Settings live in the fixture because the engine is handed pointers to them.
    SERVER_INFORMATION m_Server = {};
    STREAM_SETTINGS m_Settings = {};
};

struct LayoutCase
{
    const char* name;
    int channels;
    int mask;
    bool encrypted;
};

class AudioHostLayouts : public AudioHost, public ::testing::WithParamInterface<LayoutCase>
{};

// Lets gtest print the case name instead of raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

TEST_P(AudioHostLayouts, EveryChannelCarriesItsTone)
{
    const LayoutCase& c = GetParam();
    if (c.encrypted) {
        // Only the encrypted case asks the host to advertise encryption support.
        m_Host.control("POST", "/config", R"({"describe": {"encryptionSupported": 4}})");
    }
    start(c.channels, c.mask, c.encrypted);
    const QJsonObject audio = waitForStreamEnd();
    EXPECT_EQ(audio["params"].toObject()["channels"].toInt(), c.channels);
    EXPECT_EQ(audio["params"].toObject()["encrypted"].toBool(), c.encrypted);
    expectTones(audio);
    std::lock_guard<std::mutex> guard(m_Sink.lock);
    // No loss is injected on this path, so nothing may be concealed.
    EXPECT_EQ(m_Sink.concealed, 0);
    EXPECT_EQ(m_Sink.decodeErrors, 0);
}

// Each case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Layouts, AudioHostLayouts,
                         ::testing::Values(LayoutCase{"stereo", 2, 0x3, false},
                                           LayoutCase{"surround51", 6, 0x3F, false},
                                           LayoutCase{"surround71", 8, 0x63F, false},
                                           LayoutCase{"stereoEncrypted", 2, 0x3, true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.name);
                         });

std::vector<std::string> withAudio(std::vector<std::string> pattern)
{
    // Prepends the media selection, so index 1 of the relay's argument list is no longer the drop
    // count; the test reads pattern[1] from the unprefixed pattern.
    pattern.insert(pattern.begin(), {"--media", "audio"});
    return pattern;
}

struct LossCase
{
    const char* name;
    std::vector<std::string> pattern;
};

class AudioHostLoss : public AudioHost, public ::testing::WithParamInterface<LossCase>
{};

void PrintTo(const LossCase& c, std::ostream* out)
{
    *out << c.name;
}

// Damage only blocks well after the client's initial resynchronisation and before the end.
TEST_P(AudioHostLoss, ConcealedPacketsAreExactlyTheUnrecoverableOnes)
{
    LossRelay relay;
    std::string why;
    // The relay forwards to the host's real audio port and writes its stats to a file in the
    // temporary directory.
    ASSERT_TRUE(
        relay.start(hostAudioPort(), withAudio(GetParam().pattern), m_Dir + "/relay.json", &why))
        << why;
    // The host's audio port setting is replaced by the relay's port, so the stream passes through
    // the relay and its drops.
    m_Host.control("POST", "/config",
                   R"({"mediaPorts": {"audio": )" + std::to_string(relay.port()) + "}}");
    start(2, 0x3, false);
    const QJsonObject audio = waitForStreamEnd();
    const QJsonObject stats = relay.stop();
    // Guards against a pattern that dropped nothing, in which case the equality check below would
    // pass trivially.
    ASSERT_GT(stats["droppedDown"].toInt(), 0) << "the pattern did nothing";

    int unrecoverable = 0;
    for (const auto& b : stats["blocksDamaged"].toArray()) {
        const QJsonObject block = b.toObject();
        const int lost = block["lost"].toInt();
        // A block lost whole leaves no trace to conceal: the stream simply goes on after it.
        if (lost > block["P"].toInt() && lost < block["D"].toInt() + block["P"].toInt()) {
            unrecoverable += block["lostData"].toInt();
        }
    }
    expectTones(audio);
    std::lock_guard<std::mutex> guard(m_Sink.lock);
    EXPECT_EQ(m_Sink.concealed, unrecoverable) << EngineLog::all();
    // Index 1 is the number after the drop flag; with 2 drops per block no unrecoverable count is
    // demanded.
    if (GetParam().pattern[1] != "2") {
        EXPECT_GT(unrecoverable, 0) << "the pattern went beyond the parity";
    }
    EXPECT_EQ(m_Sink.decodeErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AudioHostLoss,
    ::testing::Values(
        LossCase{"withinParity",
                 {"--drop-in-block", "2", "--frames-from", "50", "--frames-to", "90"}},
        LossCase{"beyondParity",
                 {"--drop-in-block", "3", "--frames-from", "50", "--frames-to", "60"}},
        LossCase{"dataOnlyBeyondParity",
                 {"--drop-data-in-block", "3", "--frames-from", "70", "--frames-to", "75"}}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

} // namespace
