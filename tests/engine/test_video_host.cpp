// Live video end to end against the stand-in host, which encodes a test picture with libx264,
// libx265 or SVT-AV1, protects it with jerasure parity and sends it over UDP. The decode units the
// client assembles, decoded with libavcodec, must give the same frame checksums as the `ffmpeg`
// command gives for the host's own record of what it encoded. Through the loss relay, losses FEC
// can repair change nothing; heavier ones make the client ask the host for a recovery frame, and
// the stream goes on from there.
#include "connection.h"
#include "enginelog.h"
#include "hangguard.h"
#include "lossrelay.h"
#include "nettest.h"
#include "platform.h"
#include "standinhost.h"
#include "videocheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Used on both ends: SetUp posts it as the host session's key, and start turns the same digits
// into the client's AES key, so host and client agree.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";
// Frames each stream sends: long enough to lose some in the middle and recover.
constexpr int kFrames = 75;
// Upper bound for the polling in waitForStreamEnd; if the host has not reported kFrames sent by
// then, the stream is stopped anyway and whatever arrived is compared.
constexpr int kStreamWaitMs = 30000;

// A reply that is not a JSON object gives a null document whose object() is empty, so lookups on
// it read as 0, false or empty strings rather than failing.
QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// ---------------------------------------------------------------------------------------------
// The client's video sink: every unit copied, in the order handed over.

struct Received
{
    // Guards units and terminated, which client threads (sink, puller, termination callback) write
    // and the test thread reads.
    std::mutex lock;
    // Kept in delivery order, which compareWithHost relies on when it feeds the decoder one unit
    // after another.
    std::vector<std::pair<int, std::string>> units; // frame number, bytes
    // Starts at 1 and is overwritten with the code the connectionTerminated callback receives.
    int terminated = 1;
};
// Set to the running fixture's m_Received in SetUp; the plain C callbacks cannot capture, so they
// reach the fixture through this pointer.
Received* g_Received;

// Copies every buffer of the unit's linked list into one string, so the bytes survive after the
// client reuses its buffers, then records them with the frame number under the lock.
void keepUnit(PDECODE_UNIT du)
{
    std::string bytes;
    for (PDECODE_BUFFER b = du->bufferList; b != nullptr; b = b->next) {
        bytes.append(b->data, size_t(b->length));
    }
    std::lock_guard<std::mutex> guard(g_Received->lock);
    g_Received->units.emplace_back(du->frameNumber, bytes);
}

// Sink for the Direct and DecoderThread modes: keeps a copy and always accepts the unit.
int submit(PDECODE_UNIT du)
{
    keepUnit(du);
    return DR_OK;
}

// Direct adds CAPABILITY_DIRECT_SUBMIT to the submit callback, DecoderThread uses submit without
// it, and Pull sets CAPABILITY_PULL_RENDERER with a puller thread fetching units instead.
enum class SinkMode
{
    Direct,
    DecoderThread,
    Pull,
};

struct Format
{
    const char* name;
    // Bit set passed as videoFormats; the HEVC and AV1 cases still offer H264 alongside their own
    // format.
    int clientFormats;
    const char* describe; // config patch for the host's stream description
    videocheck::Codec codec;
};

const Format kH264 = {"h264", VFMT_H264, R"({"hevc": false, "av1": false})",
                      videocheck::Codec::H264};
const Format kHevc = {"hevc", VFMT_H264 | VFMT_HEVC, R"({"hevc": true, "av1": false})",
                      videocheck::Codec::HEVC};
const Format kAv1 = {"av1", VFMT_H264 | VFMT_AV1, R"({"hevc": false, "av1": true})",
                     videocheck::Codec::AV1};

class VideoHost : public ::testing::Test
{
protected:
    // Runs in this order: network, sink pointer, log reset, dump directory, host start, then the
    // session key and running game, so all of it is in place before a test starts a connection.
    void SetUp() override
    {
        NETTEST_ENTER_OWN_NETWORK();
        g_Received = &m_Received;
        EngineLog::clear();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // char array; afterwards dir holds the real directory path.
        char dir[] = "/tmp/video-dump-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_DumpDir = dir;
        std::string why;
        ASSERT_TRUE(m_Host.start(&why)) << why;
        m_Host.control("POST", "/session",
                       std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})");
        m_Host.control("POST", "/state", R"({"runningGame": 1})");
    }

    void TearDown() override
    {
        // Pull mode is stopped first so its thread can be joined; the second stop covers the modes
        // without a puller thread.
        stopPulling();
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        g_Received = nullptr;
        // Removes the dump directory together with the host's dump and the relay's statistics
        // file; a nonzero shell status fails the test.
        const std::string command = "rm -rf '" + m_DumpDir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    uint16_t hostVideoPort()
    {
        // Read from the host's /video status; a missing or non-numeric port field comes out as 0.
        return uint16_t(parse(m_Host.control("GET", "/video"))["port"].toInt());
    }

    // For kH264 with no extra the patch is {"describe": {"hevc": false, "av1": false}, "video":
    // {"dumpDir": "<dir>", "maxFrames": 75}}; videoExtra is spliced in before the closing braces,
    // so it must start with a comma.
    void configure(const Format& format, bool encrypted, const std::string& videoExtra = "")
    {
        const std::string patch =
            std::string(R"({"describe": )") + format.describe + R"(, "video": {"dumpDir": ")" +
            m_DumpDir + R"(", "maxFrames": )" + std::to_string(kFrames) + videoExtra + "}}";
        // An empty reply fails the test here, before any stream is started.
        ASSERT_FALSE(m_Host.control("POST", "/config", patch).empty());
        // Encrypted cases send a second patch to the stream description on top of the first.
        if (encrypted) {
            m_Host.control("POST", "/config",
                           R"({"describe": {"encryptionSupported": 2, "encryptionRequested": 0}})");
        }
    }

    void start(const Format& format, SinkMode mode, bool encrypted)
    {
        // Kept as a member because rtspSessionUrl stores only the c_str pointer, which must stay
        // valid for the whole connection.
        m_Url = "rtsp://127.0.0.1:" + std::to_string(m_Host.rtspPort());
        m_Server.address = "127.0.0.1";
        m_Server.appVersion = "7.1.431.-1";
        m_Server.rtspSessionUrl = m_Url.c_str();
        m_Server.serverCodecModeSupport = 0x1 | 0x100 | 0x10000;
        // Defaults are filled in first; only the fields below are overridden.
        StrmInitializeStreamConfiguration(&m_Settings);
        m_Settings.width = 640;
        m_Settings.height = 360;
        m_Settings.fps = 30;
        m_Settings.bitrateKbps = 3000;
        m_Settings.packetSize = 1024;
        m_Settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
        m_Settings.videoFormats = format.clientFormats;
        m_Settings.encryptionFlags = encrypted ? 0x2 : 0;
        // The 32 hex digits are read two at a time into the 16 key bytes, e.g. i = 3 parses digits
        // 6 and 7.
        for (int i = 0; i < 16; i++) {
            m_Settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        CONNECTION_CALLBACKS callbacks;
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.logMessage = EngineLog::sink;
        // Captures nothing, so it converts to a plain function pointer; it stores the termination
        // code under the lock.
        callbacks.connectionTerminated = [](int code) {
            std::lock_guard<std::mutex> guard(g_Received->lock);
            g_Received->terminated = code;
        };
        VIDEO_SINK_CALLBACKS video;
        StrmInitializeVideoCallbacks(&video);
        video.capabilities = CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
        if (mode == SinkMode::Direct) {
            video.capabilities |= CAPABILITY_DIRECT_SUBMIT;
        }
        // In Pull mode submitDecodeUnit keeps the value StrmInitializeVideoCallbacks gave it.
        if (mode == SinkMode::Pull) {
            video.capabilities |= CAPABILITY_PULL_RENDERER;
        } else {
            video.submitDecodeUnit = submit;
        }
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&m_Server, &m_Settings, &callbacks, &video, nullptr,
                                         nullptr, 0, nullptr, 0);
        });
        // On failure the engine's log is printed with the assertion.
        ASSERT_EQ(result, 0) << EngineLog::all();
        if (mode == SinkMode::Pull) {
            // Copies each unit through keepUnit, then hands it back with StrmCompleteVideoFrame;
            // the loop ends when StrmWaitForNextVideoFrame returns false.
            m_Puller = std::thread([] {
                PDECODE_UNIT unit;
                while (StrmWaitForNextVideoFrame(&unit)) {
                    keepUnit(unit);
                    StrmCompleteVideoFrame(unit, DR_OK);
                }
            });
        }
    }

    void stopPulling()
    {
        // Only Pull mode has a joinable thread; the connection is stopped before the join because
        // the thread stays in its loop until waiting for a frame fails.
        if (m_Puller.joinable()) {
            finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
            m_Puller.join();
        }
    }

    // Waits until the host has sent all its frames and the client had time to take them.
    QJsonObject waitForStreamEnd()
    {
        QJsonObject video;
        // Polls the host every 100 ms until framesSent reaches kFrames or the deadline passes.
        const uint64_t deadline = PltGetMillis() + kStreamWaitMs;
        while (PltGetMillis() < deadline) {
            video = parse(m_Host.control("GET", "/video"));
            if (video["framesSent"].toInt() >= kFrames) {
                break;
            }
            PltSleepMs(100);
        }
        PltSleepMs(500); // the last datagrams are on their way
        stopPulling();
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
        // Fetched again after the stop so the caller sees the final status, including dumpFile and
        // the answered requests.
        return parse(m_Host.control("GET", "/video"));
    }

    // Decodes the client's units and compares each frame with the host's frame of the same
    // number. Returns the frame numbers the client decoded.
    std::vector<int> compareWithHost(const Format& format, const QJsonObject& video)
    {
        // hostMd5[k] is the checksum of host frame k + 1, read from the dump file through ffmpeg.
        std::vector<std::string> hostMd5;
        std::string why;
        const std::string dump = video["dumpFile"].toString().toStdString();
        EXPECT_TRUE(videocheck::framemd5OfFile(dump, &hostMd5, &why)) << why;

        videocheck::AccessUnitDecoder decoder;
        EXPECT_TRUE(decoder.open(format.codec, &why)) << why;
        std::vector<int> numbers;
        std::vector<std::string> clientMd5;
        std::lock_guard<std::mutex> guard(m_Received.lock);
        // Units go to the decoder in arrival order; each decode appends the checksums of any
        // pictures it outputs to clientMd5.
        for (const auto& unit : m_Received.units) {
            const size_t before = clientMd5.size();
            EXPECT_TRUE(decoder.decode(reinterpret_cast<const uint8_t*>(unit.second.data()),
                                       unit.second.size(), &clientMd5, &why))
                << "frame " << unit.first << ": " << why;
            numbers.push_back(unit.first);
            (void)before;
        }
        // Flushing drains pictures the decoder still holds, so only after it can clientMd5 line up
        // one to one with numbers.
        EXPECT_TRUE(decoder.flush(&clientMd5, &why)) << why;
        EXPECT_EQ(clientMd5.size(), numbers.size()) << "one picture per unit";
        for (size_t i = 0; i < numbers.size() && i < clientMd5.size(); i++) {
            // Unit frame 20 is compared with hostMd5[19]; a frame number of 0 becomes a huge
            // size_t, which the EXPECT_LT below reports.
            const size_t hostIndex = size_t(numbers[i] - 1); // host frames are numbered from 1
            EXPECT_LT(hostIndex, hostMd5.size());
            if (hostIndex < hostMd5.size()) {
                EXPECT_EQ(clientMd5[i], hostMd5[hostIndex]) << "frame " << numbers[i];
            }
        }
        return numbers;
    }

    QJsonObject controlSummary()
    {
        // The tests read rfiRanges and keyFrameRequests from this summary.
        return parse(m_Host.control("GET", "/control"))["summary"].toObject();
    }

    StandinHost m_Host;
    Received m_Received;
    std::string m_DumpDir;
    std::string m_Url;
    SERVER_INFORMATION m_Server = {};
    STREAM_SETTINGS m_Settings = {};
    std::thread m_Puller;
};

// ---------------------------------------------------------------------------------------------

struct CleanCase
{
    const Format* format;
    SinkMode mode;
    bool encrypted;
};

class VideoHostClean : public VideoHost, public ::testing::WithParamInterface<CleanCase>
{};

// Gives names such as "h264_direct" or "h264_pull_encrypted"; the modes array follows SinkMode's
// declaration order.
std::string cleanCaseName(const ::testing::TestParamInfo<CleanCase>& info)
{
    static const char* const modes[] = {"direct", "decoderThread", "pull"};
    return std::string(info.param.format->name) + "_" + modes[int(info.param.mode)] +
           (info.param.encrypted ? "_encrypted" : "");
}

TEST_P(VideoHostClean, EveryFrameDecodesToTheHostsPicture)
{
    const CleanCase& c = GetParam();
    configure(*c.format, c.encrypted);
    start(*c.format, c.mode, c.encrypted);
    const QJsonObject video = waitForStreamEnd();
    // The host must have encoded in the codec and encryption mode the client negotiated.
    EXPECT_EQ(video["params"].toObject()["format"].toString().toStdString(), c.format->name);
    EXPECT_EQ(video["params"].toObject()["encrypted"].toBool(), c.encrypted);
    const std::vector<int> numbers = compareWithHost(*c.format, video);
    // Without loss every frame arrives, and the loop below checks they came in order 1 to kFrames.
    ASSERT_EQ(numbers.size(), size_t(kFrames)) << EngineLog::all();
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ(numbers[size_t(i)], i + 1);
    }
    // A clean stream must not make the client ask for any RFI range.
    EXPECT_EQ(controlSummary()["rfiRanges"].toArray().size(), 0);
}

// Each codec and each sink mode appears once, plus encryption in Pull mode.
INSTANTIATE_TEST_SUITE_P(Formats, VideoHostClean,
                         ::testing::Values(CleanCase{&kH264, SinkMode::Direct, false},
                                           CleanCase{&kHevc, SinkMode::DecoderThread, false},
                                           CleanCase{&kAv1, SinkMode::Pull, false},
                                           CleanCase{&kH264, SinkMode::Pull, true}),
                         cleanCaseName);

// Loss patterns of the relay, by whether FEC can repair them.
struct LossCase
{
    const char* name;
    const Format* format;
    // Arguments handed to the relay as given.
    std::vector<std::string> pattern;
    // True: all frames must arrive with no recovery request; false: the client must ask for
    // recovery and lose some frames.
    bool repairable;
};

class VideoHostLoss : public VideoHost, public ::testing::WithParamInterface<LossCase>
{};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const LossCase& c, std::ostream* out)
{
    *out << c.name;
}
void PrintTo(const CleanCase& c, std::ostream* out)
{
    *out << c.format->name;
}

TEST_P(VideoHostLoss, StreamSurvivesTheLoss)
{
    const LossCase& c = GetParam();
    configure(*c.format, false);
    LossRelay relay;
    std::string why;
    // The relay forwards to the host's video port and writes its statistics to relay.json in the
    // dump directory.
    ASSERT_TRUE(relay.start(hostVideoPort(), c.pattern, m_DumpDir + "/relay.json", &why)) << why;
    // The video SETUP now names the relay.
    m_Host.control("POST", "/config",
                   R"({"mediaPorts": {"video": )" + std::to_string(relay.port()) + "}}");
    start(*c.format, SinkMode::DecoderThread, false);
    const QJsonObject video = waitForStreamEnd();
    const QJsonObject stats = relay.stop();
    // Fails a pattern that matched nothing, which would otherwise pass as a clean run.
    ASSERT_GT(
        stats["droppedDown"].toInt() + stats["duplicated"].toInt() + stats["reordered"].toInt(), 0)
        << "the pattern did nothing";

    const std::vector<int> numbers = compareWithHost(*c.format, video);
    const QJsonObject summary = controlSummary();
    // Added together, these count both ways the client may ask for recovery.
    const int rfiRanges = summary["rfiRanges"].toArray().size();
    const int keyFrameRequests = summary["keyFrameRequests"].toInt();
    if (c.repairable) {
        ASSERT_EQ(numbers.size(), size_t(kFrames)) << EngineLog::all();
        EXPECT_EQ(rfiRanges + keyFrameRequests, 0);
    } else {
        EXPECT_GT(rfiRanges + keyFrameRequests, 0) << "the client asked for recovery";
        // The host answered with a recovery frame, and the client's stream went on after it.
        int answeredBy = 0;
        // Takes the highest frame the host sent in answer to any request; stays 0 if none was
        // answered.
        for (const auto& request : video["requests"].toArray()) {
            answeredBy = std::max(answeredBy, request.toObject()["answeredByFrame"].toInt());
        }
        EXPECT_GT(answeredBy, 0);
        ASSERT_FALSE(numbers.empty());
        // The client's last unit comes at or after the answering frame, so the stream went on past
        // the recovery.
        EXPECT_GE(numbers.back(), answeredBy);
        EXPECT_LT(numbers.size(), size_t(kFrames));
    }

    // What the relay dropped shows in the client's FEC status reports: each damaged block of a
    // frame the client saw is reported with no more shards than arrived.
    std::map<std::pair<int, int>, QJsonObject> reports;
    const QJsonArray messages = parse(m_Host.control("GET", "/control"))["messages"].toArray();
    for (const auto& m : messages) {
        const QJsonObject message = m.toObject();
        if (message["kind"].toString() == "frameFecStatus") {
            const QJsonObject v = message["values"].toObject();
            reports[{v["frameIndex"].toInt(), v["blockIndex"].toInt()}] = v;
        }
    }
    // Counts damaged blocks that lost more shards than they had parity.
    int beyondRepairReported = 0;
    for (const auto& b : stats["blocksDamaged"].toArray()) {
        const QJsonObject block = b.toObject();
        if (block["lostData"].toInt() == 0) {
            continue; // nothing to repair
        }
        const auto found = reports.find({block["frame"].toInt(), block["block"].toInt()});
        if (found == reports.end()) {
            continue; // a frame lost whole, or its block never began
        }
        const QJsonObject& r = found->second;
        // E.g. D = 10 with 2 lost data shards: the report must name 10 data shards and at most 8
        // received.
        EXPECT_EQ(r["dataShards"].toInt(), block["D"].toInt());
        EXPECT_LE(r["dataShardsReceived"].toInt(), block["D"].toInt() - block["lostData"].toInt());
        // E.g. D = 10, P = 2, lost = 3: received data plus parity must stay below 10, too few to
        // rebuild the block.
        if (block["lost"].toInt() > block["P"].toInt()) {
            beyondRepairReported++;
            EXPECT_LT(r["dataShardsReceived"].toInt() + r["parityShardsReceived"].toInt(),
                      block["D"].toInt());
        }
    }
    // Only the --drop-in-block patterns target single blocks, so only the unrepairable one must
    // show a block beyond repair.
    if (c.pattern.front() == "--drop-in-block" && !c.repairable) {
        EXPECT_GT(beyondRepairReported, 0) << "the block beyond repair was reported";
    }
    if (c.repairable) {
        EXPECT_FALSE(reports.empty()) << "repairs are reported to the host";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, VideoHostLoss,
    ::testing::Values(
        LossCase{"twoPerBlock", &kH264, {"--drop-in-block", "2", "--skip", "3"}, true},
        LossCase{"parityCountPerBlock", &kHevc, {"--drop-in-block", "P", "--skip", "3"}, true},
        // Held back by at most two packets, a shard still arrives before its block is given up.
        LossCase{
            "reorderedDuplicated", &kH264, {"--reorder", "0.2:2", "--duplicate-rate", "0.1"}, true},
        LossCase{"beyondParityInOneFrame",
                 &kH264,
                 {"--drop-in-block", "P+1", "--frames-from", "20", "--frames-to", "20"},
                 false},
        LossCase{"wholeFrames", &kAv1, {"--drop-blocks", "15,16"}, false},
        LossCase{"burst", &kHevc, {"--burst", "40:100000", "--skip", "300"}, false}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

} // namespace
