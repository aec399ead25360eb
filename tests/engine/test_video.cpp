// The video receive path without sockets: datagrams built here as a host builds them (parity from
// Debian's jerasure, encryption with OpenSSL directly) go through decryption, FEC blocks and frame
// assembly, and what reaches the sink and the control stream is checked.
#include "connection.h"
#include "rtsp.h"
#include "videodepacketizer.h"
#include "videohost.h"
#include "videopacket.h"
#include "videostream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {
using namespace videohost;

// ---------------------------------------------------------------------------------------------
// The client's side: a sink and the control-stream calls, recorded.

struct Unit
{
    int frameNumber;
    int frameType;
    // Every buffer of the decode unit joined in list order; types holds each buffer's type in that
    // same order.
    std::string bytes;
    std::vector<int> types;
    uint16_t latency;
};

// The state that every callback writes into. The callbacks capture nothing, so they reach it
// through g_Rec, which SetUp points at the fixture's recorder and TearDown clears.
struct Recorder
{
    // Taken by submit and logLine while they append to units and log.
    std::mutex lock;
    std::vector<Unit> units;
    std::vector<std::pair<uint32_t, uint32_t>> losses;
    int keyFrameRequests = 0;
    int fecStatuses = 0;
    std::vector<std::string> log;
    // The value submit returns, so a test can make the sink ask for a key frame.
    int submitStatus = DR_OK;
    // Returned by the last control call; tests set it to false to run the stream without
    // invalidation.
    bool rfi = true;
};
Recorder* g_Rec;

// Copies the unit out of the stream's buffers so it can be checked after submit returns. The sum
// of the buffer lengths must equal fullLength.
Unit copyUnit(PDECODE_UNIT du)
{
    Unit u{du->frameNumber, du->frameType, {}, {}, du->hostProcessingLatency};
    int total = 0;
    for (PDECODE_BUFFER b = du->bufferList; b != nullptr; b = b->next) {
        u.bytes.append(b->data, size_t(b->length));
        u.types.push_back(b->bufferType);
        total += b->length;
    }
    EXPECT_EQ(total, du->fullLength);
    return u;
}

// The direct-submit sink: it records the unit under the lock and returns whatever submitStatus
// holds at that moment.
int submit(PDECODE_UNIT du)
{
    std::lock_guard<std::mutex> guard(g_Rec->lock);
    g_Rec->units.push_back(copyUnit(du));
    return g_Rec->submitStatus;
}

// Formats into 1024 bytes, cutting longer lines; logged() searches these lines.
void logLine(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_Rec->lock);
    g_Rec->log.push_back(line);
}

// Six calls in the order VideoControlCalls declares them. The first two ignore their argument, the
// third records each loss as a first/last frame pair, the fourth counts FEC status messages, the
// fifth counts key frame requests, and the sixth reports whether invalidation is on.
const VideoControlCalls kRecordingCalls = {
    [](uint32_t) {},
    [](uint32_t) {},
    [](uint32_t first, uint32_t last) { g_Rec->losses.emplace_back(first, last); },
    [](const uint8_t*) { g_Rec->fecStatuses++; },
    [] { g_Rec->keyFrameRequests++; },
    [] { return g_Rec->rfi; },
};

// Byte strings compared without printing kilobytes of them.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want)
{
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    // at stops at the first differing byte or at the shorter length: "abcd" against "abxd" gives
    // 2, and "ab" against "abc" also gives 2.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        at++;
    }
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at;
}

// Used where a frame came through FEC repair, reordering or several blocks, where the delivered
// bytes may end in zero padding that the sent frame lacks.
std::string stripTrailingZeros(std::string s)
{
    while (!s.empty() && s.back() == '\0') {
        s.pop_back();
    }
    return s;
}

class VideoReceive : public ::testing::Test
{
protected:
    // The stream configuration and callbacks are globals. SetUp resets them for each test, and a
    // test may change them before calling start().
    void SetUp() override
    {
        g_Rec = &m_Rec;
        StrmInitializeStreamConfiguration(&StreamConfig);
        StreamConfig.packetSize = 1024;
        std::memcpy(StreamConfig.aesKey, kKey, 16);
        AppVersion = StrmParseHostVersion("7.1.431.-1");
        NegotiatedVideoFormat = VFMT_H264;
        EncryptionFeaturesEnabled = 0;
        StrmInitializeVideoCallbacks(&VideoCallbacks);
        // Direct submit: each assembled frame goes to submit, so tests read m_Rec right after send
        // returns.
        VideoCallbacks.capabilities = CAPABILITY_DIRECT_SUBMIT;
        VideoCallbacks.submitDecodeUnit = submit;
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
        ListenerCallbacks.logMessage = logLine;
    }

    // Call after changing the globals above.
    void start()
    {
        // Set before initializeVideoStream, so the stream is built with the recording calls.
        videoSetControlCallsForTesting(&kRecordingCalls);
        initializeVideoStream();
        m_Started = true;
    }

    // Destroys the stream only if start() ran. Resetting the connection callbacks removes logLine
    // before g_Rec is cleared.
    void TearDown() override
    {
        if (m_Started) {
            destroyVideoStream();
        }
        videoSetControlCallsForTesting(nullptr);
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
        g_Rec = nullptr;
    }

    // Feeds one datagram straight into the receive path, with no socket involved.
    void send(const std::string& datagram)
    {
        videoReceiveDatagramForTesting(datagram.data(), int(datagram.size()));
    }
    void send(const std::vector<std::string>& datagrams)
    {
        for (const auto& d : datagrams) {
            send(d);
        }
    }

    // Matches a substring in any logged line.
    bool logged(const std::string& text)
    {
        return std::any_of(m_Rec.log.begin(), m_Rec.log.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    // A key frame and a following normal frame of about `packets` packets each.
    std::string keyFrameAu(int size, uint32_t seed)
    {
        // Three NAL units with header bytes 0x67, 0x68 and 0x65. The first test checks that they
        // are typed as SPS, PPS and picture data and that the frame is marked IDR. Each unit gets
        // its own seed, so their bytes differ.
        return nal({0x67}, 20, seed) + nal({0x68}, 6, seed + 1) + nal({0x65}, size, seed + 2);
    }
    // One NAL unit with header byte 0x41, which the first test sees delivered as a P frame.
    std::string normalAu(int size, uint32_t seed) { return nal({0x41}, size, seed); }

    Recorder m_Rec;
    // The host side: it splits each frame into FEC blocks of shards and carries its sequence state
    // from one frame to the next.
    Packetizer m_Host;
    bool m_Started = false;
};

// ---------------------------------------------------------------------------------------------

TEST_F(VideoReceive, KeyFrameThenNormalFramesArriveIntactWithParameterSetsSeparate)
{
    start();
    const std::string key = keyFrameAu(3000, 1);
    // The second argument to hostHeader comes back as the unit's host latency, checked below.
    send(flatten(m_Host.frame(1, hostHeader(2, 123) + key)));
    const std::string p = normalAu(1500, 9);
    send(flatten(m_Host.frame(2, hostHeader(1) + p)));

    ASSERT_EQ(m_Rec.units.size(), 2u);
    EXPECT_EQ(m_Rec.units[0].frameNumber, 1);
    EXPECT_EQ(m_Rec.units[0].frameType, FRAME_TYPE_IDR);
    EXPECT_TRUE(sameBytes(m_Rec.units[0].bytes, key));
    EXPECT_EQ(m_Rec.units[0].latency, 123);
    ASSERT_GE(m_Rec.units[0].types.size(), 3u);
    // The parameter sets arrive as buffers of their own, ahead of the picture data.
    EXPECT_EQ(m_Rec.units[0].types[0], BUFFER_TYPE_SPS);
    EXPECT_EQ(m_Rec.units[0].types[1], BUFFER_TYPE_PPS);
    EXPECT_EQ(m_Rec.units[0].types[2], BUFFER_TYPE_PICDATA);
    EXPECT_EQ(m_Rec.units[1].frameType, FRAME_TYPE_PFRAME);
    EXPECT_TRUE(sameBytes(m_Rec.units[1].bytes, p));
    EXPECT_TRUE(m_Rec.losses.empty());
    EXPECT_EQ(m_Rec.keyFrameRequests, 0);
}

TEST_F(VideoReceive, HevcParameterSetsAreTypedAndTheRapMakesAKeyFrame)
{
    NegotiatedVideoFormat = VFMT_HEVC;
    start();
    // HEVC NAL headers are two bytes. These four come out as VPS, SPS, PPS and picture data, and
    // the last one makes the frame IDR.
    const std::string key = nal({0x40, 0x01}, 20, 1) + nal({0x42, 0x01}, 30, 2) +
                            nal({0x44, 0x01}, 8, 3) + nal({0x26, 0x01}, 2500, 4);
    send(flatten(m_Host.frame(1, hostHeader(2) + key)));
    ASSERT_EQ(m_Rec.units.size(), 1u);
    EXPECT_EQ(m_Rec.units[0].frameType, FRAME_TYPE_IDR);
    EXPECT_TRUE(sameBytes(m_Rec.units[0].bytes, key));
    const std::vector<int> expected = {BUFFER_TYPE_VPS, BUFFER_TYPE_SPS, BUFFER_TYPE_PPS,
                                       BUFFER_TYPE_PICDATA};
    // Only the first four buffer types are compared.
    EXPECT_EQ(std::vector<int>(m_Rec.units[0].types.begin(), m_Rec.units[0].types.begin() + 4),
              expected);
}

// Losses inside one block of D = 10, P = 2 (20 %), by shard index.
struct LossCase
{
    const char* name;
    // Shard indices 0 to 9 are data shards; 10 and 11 are parity.
    std::set<int> lost;
    // Whether two parity shards suffice, which holds in every case that loses at most two shards.
    bool repaired;
};

class VideoFecLoss : public VideoReceive, public ::testing::WithParamInterface<LossCase>
{};

TEST_P(VideoFecLoss, BlockIsRepairedOnlyWithinItsParity)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(2000, 5))));
    ASSERT_EQ(m_Rec.units.size(), 1u);

    // Sized so that frame 2 fills one block of ten data shards, which the 12-shard assertion
    // confirms.
    const std::string p = normalAu(10 * m_Host.payloadPerPacket() - 8 - 5 - 100, 77);
    const auto blocks = m_Host.frame(2, hostHeader(1) + p);
    ASSERT_EQ(blocks[0].size(), 12u);
    for (int k = 0; k < 12; k++) {
        // Sends the shards in order, skipping the lost ones.
        if (GetParam().lost.count(k) == 0) {
            send(blocks[0][size_t(k)]);
        }
    }
    // The next frame shows whether frame 2 was given up.
    send(flatten(m_Host.frame(3, hostHeader(1) + normalAu(500, 78))));

    // The statistics' counts of what the parity rebuilt.
    uint32_t repairedBlocks = 99, rebuiltPackets = 99;
    // The 99s are sentinels, so the checks fail if the call leaves its outputs unset.
    StrmGetVideoFecRepairs(&repairedBlocks, &rebuiltPackets);
    // Only lost data shards need rebuilding: {4, 11} gives lostData 1, so one packet is rebuilt in
    // one repaired block, while for {10, 11} both counts stay 0.
    const uint32_t lostData = uint32_t(std::count_if(GetParam().lost.begin(), GetParam().lost.end(),
                                                     [](int shard) { return shard < 10; }));
    if (GetParam().repaired) {
        ASSERT_EQ(m_Rec.units.size(), 3u);
        EXPECT_TRUE(sameBytes(stripTrailingZeros(m_Rec.units[1].bytes), p));
        EXPECT_TRUE(m_Rec.losses.empty());
        EXPECT_EQ(rebuiltPackets, lostData);
        EXPECT_EQ(repairedBlocks, lostData > 0 ? 1u : 0u);
    } else {
        EXPECT_EQ(repairedBlocks, 0u);
        // Frame 3 is held back as well, because the decoder's references are broken.
        ASSERT_EQ(m_Rec.units.size(), 1u) << "nothing after the loss until the host recovers";
        ASSERT_FALSE(m_Rec.losses.empty());
        // The loss is reported as a range covering frame 2 alone.
        EXPECT_EQ(m_Rec.losses.front(), std::make_pair(2u, 2u));
        EXPECT_TRUE(logged("Unrecoverable frame 2: "));
    }
}

// The repairable patterns lose at most two shards and the others three, with parity shards counted
// among the losses.
INSTANTIATE_TEST_SUITE_P(Patterns, VideoFecLoss,
                         ::testing::Values(LossCase{"none", {}, true},
                                           LossCase{"twoData", {1, 3}, true},
                                           LossCase{"firstAndLast", {0, 9}, true},
                                           LossCase{"dataAndParity", {4, 11}, true},
                                           LossCase{"parityOnly", {10, 11}, true},
                                           LossCase{"threeData", {2, 3, 4}, false},
                                           LossCase{"twoDataOneParity", {0, 5, 10}, false}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             // Each test is named after its case.
                             return std::string(info.param.name);
                         });

TEST_F(VideoReceive, ReorderedAndDuplicatedPacketsStillMakeTheFrame)
{
    start();
    const std::string key = keyFrameAu(6000, 3);
    std::vector<std::string> datagrams = flatten(m_Host.frame(1, hostHeader(2) + key));
    std::vector<std::string> shuffled;
    // Walks from the last datagram to the first and sends even-indexed ones twice: with five
    // datagrams the order is 4, 4, 3, 2, 2, 1, 0, 0.
    for (size_t i = datagrams.size(); i-- > 0;) {
        shuffled.push_back(datagrams[i]);
        if (i % 2 == 0) {
            shuffled.push_back(datagrams[i]);
        }
    }
    send(shuffled);
    ASSERT_EQ(m_Rec.units.size(), 1u);
    EXPECT_TRUE(sameBytes(stripTrailingZeros(m_Rec.units[0].bytes), key));
}

TEST_F(VideoReceive, LaterBlockWhileEarlierIncompleteLosesTheFrameAndMovesOn)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(2000, 5))));
    // The third argument splits the frame into two blocks, as the next line asserts.
    const auto blocks = m_Host.frame(2, hostHeader(1) + normalAu(8000, 6), 2);
    ASSERT_EQ(blocks.size(), 2u);
    // One shard alone is too few for block 0's parity to rebuild the rest.
    send(blocks[0][0]); // block 0 stays incomplete
    // A complete later block while block 0 is still open makes the stream give frame 2 up.
    send(blocks[1]);
    EXPECT_TRUE(logged("Unrecoverable frame 2 (block 1 of 2)"));
    ASSERT_EQ(m_Rec.losses.size(), 1u);
    EXPECT_EQ(m_Rec.losses[0], std::make_pair(2u, 2u));
    // Frame 3 arrives whole but the decoder's references are broken until the host recovers.
    send(flatten(m_Host.frame(3, hostHeader(1) + normalAu(700, 7))));
    // Frame 3 is not delivered.
    EXPECT_EQ(m_Rec.units.size(), 1u);
    EXPECT_TRUE(logged("Waiting for RFI frame"));
    // The host's answer: a frame after invalidation.
    send(flatten(m_Host.frame(4, hostHeader(4) + normalAu(700, 8))));
    ASSERT_EQ(m_Rec.units.size(), 2u);
    EXPECT_EQ(m_Rec.units[1].frameNumber, 4);
}

TEST_F(VideoReceive, MultiBlockFrameIsAssembledAcrossItsBlocks)
{
    start();
    const std::string key = keyFrameAu(20000, 11);
    // Three blocks, each of which must rebuild its own missing shard from its own parity.
    const auto blocks = m_Host.frame(1, hostHeader(2) + key, 3);
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& block : blocks) {
        for (size_t k = 0; k < block.size(); k++) {
            if (k != 1) { // one data shard lost in each block
                send(block[k]);
            }
        }
    }
    ASSERT_EQ(m_Rec.units.size(), 1u);
    EXPECT_TRUE(sameBytes(stripTrailingZeros(m_Rec.units[0].bytes), key));
}

TEST_F(VideoReceive, FirstFrameIsDroppedUnlessItIsAKeyFrame)
{
    start();
    // A P frame with no key frame before it is dropped.
    send(flatten(m_Host.frame(1, hostHeader(1) + normalAu(900, 1))));
    EXPECT_TRUE(m_Rec.units.empty());
    EXPECT_TRUE(logged("Waiting for IDR frame"));
    send(flatten(m_Host.frame(2, hostHeader(2) + keyFrameAu(900, 2))));
    ASSERT_EQ(m_Rec.units.size(), 1u);
    EXPECT_EQ(m_Rec.units[0].frameNumber, 2);
}

// Without invalidation a lost frame leaves the decoder waiting for a key frame, and the
// assembly sees the gap in frame numbers.
TEST_F(VideoReceive, SkippedFrameIndicesAreLoggedAsNetworkDrops)
{
    // Set before start, so the stream runs without invalidation from the beginning.
    m_Rec.rfi = false;
    start();
    send(flatten(m_Host.frame(5, hostHeader(2) + keyFrameAu(900, 1))));
    send(flatten(m_Host.frame(8, hostHeader(1) + normalAu(900, 2))));
    // Frame 5 followed by frame 8 leaves 6 and 7 missing: two frames.
    EXPECT_TRUE(logged("Network dropped 2 frames (frames 6 to 7)"));
    send(flatten(m_Host.frame(10, hostHeader(1) + normalAu(900, 3))));
    EXPECT_TRUE(logged("Network dropped 1 frame (frame 9)"));
}

TEST_F(VideoReceive, RepairedFirstShardWithoutStartOfFrameIsRejected)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    // The next frame's first shard is built with bits 0x4 cleared in its flags.
    m_Host.clearFlagsOfFirst = 0x4;
    const auto blocks = m_Host.frame(2, hostHeader(1) + normalAu(5000, 2));
    // Shard 0 is never sent, so only FEC can produce it, and the rebuilt copy carries the cleared
    // bits.
    for (size_t k = 1; k < blocks[0].size(); k++) {
        send(blocks[0][k]);
    }
    EXPECT_TRUE(logged("FEC recovery returned corrupt packet 0 (frame 2)"));
    // Frame 2 is not delivered.
    EXPECT_EQ(m_Rec.units.size(), 1u);
}

// FEC fields no block can have: the block is given up, nothing crashes.
TEST_F(VideoReceive, ImpossibleFecFieldsMakeTheBlockUnrecoverable)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    struct Bad
    {
        int d, index, pct;
    };
    // Each case holds a data shard count, a shard index and a parity percentage: {0, ...} has no
    // data shards, {10, 300, ...} has an index no block reaches, and the last case sets every
    // field to its largest value.
    const Bad cases[] = {{0, 0, 20}, {250, 0, 20}, {10, 300, 20}, {1023, 1023, 255}};
    uint32_t frame = 2;
    for (const Bad& bad : cases) {
        auto datagrams = flatten(m_Host.frame(frame, hostHeader(1) + normalAu(900, frame)));
        std::string& d = datagrams[0];
        // Packs d into bits 22 and up, index into bits 12 to 21 and pct into bits 4 to 11: {10,
        // 300, 20} gives 41943040 + 1228800 + 320 = 43172160.
        const uint32_t info =
            uint32_t(bad.d) << 22 | uint32_t(bad.index) << 12 | uint32_t(bad.pct) << 4;
        // Writes the field little-endian at byte offset 24 of the first datagram; only this
        // altered datagram of each frame is sent.
        Packetizer::putLe32(d, 12 + 12, info);
        send(d);
        // A new frame number for each case, so no case lands in an earlier case's block.
        frame++;
    }
    EXPECT_TRUE(logged("invalid FEC block"));
    EXPECT_EQ(m_Rec.units.size(), 1u);
}

TEST_F(VideoReceive, DecoderAskingForAKeyFrameDropsUntilOne)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    // The sink's next submit returns DR_NEED_IDR.
    m_Rec.submitStatus = DR_NEED_IDR;
    send(flatten(m_Host.frame(2, hostHeader(1) + normalAu(900, 2))));
    EXPECT_EQ(m_Rec.keyFrameRequests, 1);
    EXPECT_TRUE(logged("Requesting IDR frame on behalf of DR"));
    m_Rec.submitStatus = DR_OK;
    send(flatten(m_Host.frame(3, hostHeader(1) + normalAu(900, 3))));
    // A P frame that arrives after the request is still dropped.
    EXPECT_EQ(m_Rec.units.size(), 2u) << "frame 3 is dropped";
    send(flatten(m_Host.frame(4, hostHeader(2) + keyFrameAu(900, 4))));
    ASSERT_EQ(m_Rec.units.size(), 3u);
    EXPECT_EQ(m_Rec.units[2].frameNumber, 4);
}

TEST_F(VideoReceive, PullModeFlushesTheQueueWhenTheDecoderNeedsAKeyFrame)
{
    // Pull renderer: units wait in a queue until the sink polls for them, and there is no submit
    // callback.
    VideoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
    VideoCallbacks.submitDecodeUnit = nullptr;
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    for (uint32_t f = 2; f <= 5; f++) {
        send(flatten(m_Host.frame(f, hostHeader(1) + normalAu(900, f))));
    }
    PDECODE_UNIT unit = nullptr;
    ASSERT_TRUE(StrmPollNextVideoFrame(&unit));
    EXPECT_EQ(unit->frameNumber, 1);
    // Completing with DR_NEED_IDR asks for a key frame and frees frames 2 to 5, which were still
    // queued.
    StrmCompleteVideoFrame(unit, DR_NEED_IDR);
    EXPECT_EQ(m_Rec.keyFrameRequests, 1);
    EXPECT_FALSE(StrmPollNextVideoFrame(&unit)) << "queued units were freed";
    // The wake makes the blocking wait return false at once instead of blocking on the empty
    // queue.
    StrmWakeWaitForVideoFrame();
    EXPECT_FALSE(StrmWaitForNextVideoFrame(&unit));
}

TEST_F(VideoReceive, SixteenthQueuedUnitOverflowsAndAsksForAKeyFrame)
{
    VideoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
    VideoCallbacks.submitDecodeUnit = nullptr;
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    PDECODE_UNIT unit = nullptr;
    // From this poll on, the queue is held to its usual bound.
    ASSERT_TRUE(StrmPollNextVideoFrame(&unit)) << "the sink is running";
    StrmCompleteVideoFrame(unit, DR_OK);
    for (uint32_t f = 2; f <= 17; f++) {
        send(flatten(m_Host.frame(f, hostHeader(1) + normalAu(300, f))));
        // Frames 2 to 16 fill the 15 places; frame 17, the sixteenth unit, overflows.
        EXPECT_EQ(logged("Video decode unit queue overflow"), f == 17) << f;
    }
    EXPECT_EQ(m_Rec.keyFrameRequests, 1);
    // The overflow emptied the queue.
    EXPECT_FALSE(StrmPollNextVideoFrame(&unit));
}

// The stream begins before the sink's decoder exists (the window and decoder are made once the
// connection is up): the queue keeps everything from the first key frame, without overflowing
// or asking for another key frame, and narrows to its usual bound as the sink catches up.
TEST_F(VideoReceive, UntilTheSinkStartsTheQueueHoldsTheStreamFromItsFirstKeyFrame)
{
    VideoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
    VideoCallbacks.submitDecodeUnit = nullptr;
    start();
    // Before the sink first polls, the stream counts as starting intact.
    EXPECT_TRUE(videoStartIntact());
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    uint32_t next = 2;
    for (; next <= 40; next++) {
        send(flatten(m_Host.frame(next, hostHeader(1) + normalAu(300, next))));
    }
    EXPECT_FALSE(logged("Video decode unit queue overflow"));
    EXPECT_EQ(m_Rec.keyFrameRequests, 0);
    EXPECT_TRUE(videoStartIntact()) << "a new decoder need not ask for a key frame";

    // The sink takes the first unit, the key frame; 39 are left, and 15 more still fit.
    PDECODE_UNIT unit = nullptr;
    ASSERT_TRUE(StrmPollNextVideoFrame(&unit));
    EXPECT_EQ(unit->frameNumber, 1);
    EXPECT_EQ(unit->frameType, FRAME_TYPE_IDR);
    StrmCompleteVideoFrame(unit, DR_OK);
    // Once the sink has completed its first unit, the start no longer counts as intact.
    EXPECT_FALSE(videoStartIntact());
    // Frames 41 to 55 take the queue from 39 units to 54 without an overflow.
    for (; next <= 55; next++) {
        send(flatten(m_Host.frame(next, hostHeader(1) + normalAu(300, next))));
    }
    EXPECT_FALSE(logged("Video decode unit queue overflow"));
    // Every unit in order once drained; then the usual bound of 15 holds again.
    for (uint32_t f = 2; f < next; f++) {
        ASSERT_TRUE(StrmPollNextVideoFrame(&unit)) << f;
        EXPECT_EQ(unit->frameNumber, int(f));
        StrmCompleteVideoFrame(unit, DR_OK);
    }
    // With the queue drained, the sixteenth of these units overflows, as in the sixteenth-unit
    // test.
    for (uint32_t i = 0; i < 16; i++, next++) {
        send(flatten(m_Host.frame(next, hostHeader(1) + normalAu(300, next))));
    }
    EXPECT_TRUE(logged("Video decode unit queue overflow"));
    EXPECT_EQ(m_Rec.keyFrameRequests, 1);
}

TEST_F(VideoReceive, TheStartHoldIsBoundedAndADropEndsIt)
{
    VideoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
    VideoCallbacks.submitDecodeUnit = nullptr;
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    // Together with frame 1, the hold keeps 120 units, so frame 121 is the first that overflows.
    for (uint32_t f = 2; f <= 121; f++) {
        send(flatten(m_Host.frame(f, hostHeader(1) + normalAu(100, f))));
        ASSERT_EQ(logged("Video decode unit queue overflow"), f == 121) << f;
    }
    EXPECT_EQ(m_Rec.keyFrameRequests, 1);
    EXPECT_FALSE(videoStartIntact()) << "the units were dropped: a new decoder needs a key frame";
}

TEST_F(VideoReceive, EncryptedPacketsAreOpenedAndBadOnesDropped)
{
    EncryptionFeaturesEnabled = kEncryptVideo;
    StreamConfig.packetSize = 1024 - 32;
    // The packetizer must split frames by the same packet size that the stream expects.
    m_Host.packetSize = StreamConfig.packetSize;
    start();
    const std::string key = keyFrameAu(3000, 1);
    uint32_t counter = 0;
    auto datagrams = flatten(m_Host.frame(1, hostHeader(2) + key));
    // Sent ahead of the genuine copy of datagram 1. It fails to decrypt and is dropped, and the
    // genuine copy fills its place later.
    send(encrypt(datagrams[1], 1, 999, true)); // a forged copy is dropped
    for (const auto& d : datagrams) {
        // The genuine datagrams, with counters 0, 1, 2 and so on.
        send(encrypt(d, 1, counter++));
    }
    EXPECT_TRUE(logged("Failed to decrypt video packet!"));
    ASSERT_EQ(m_Rec.units.size(), 1u);
    EXPECT_TRUE(sameBytes(m_Rec.units[0].bytes, key));
}

TEST_F(VideoReceive, Av1LastPacketIsCutToTheAnnouncedLength)
{
    NegotiatedVideoFormat = VFMT_AV1;
    // The packetizer pads the last packet to full size, so the stream must cut it to the announced
    // length.
    m_Host.padLast = true;
    start();
    const int per = m_Host.payloadPerPacket();
    struct Case
    {
        int frameBytes; // including the 8-byte host header
        int announced;  // 0: the true length of the last packet
        bool delivered;
    };
    const Case cases[] = {
        {3 * per + 100, 0, true}, // several packets
        {300, 0, true},           // one packet: the header counts in the length
        {2 * per + 10, 5000, false},
        {200, 4, false}, // not even the header
    };
    uint32_t frame = 1;
    size_t expectedUnits = 0;
    for (const Case& c : cases) {
        // The last packet's share of the frame, where a remainder of 0 means a full last packet:
        // frameBytes equal to 2 * per gives per.
        const int last = c.frameBytes % per == 0 ? per : c.frameBytes % per;
        const int announced = c.announced != 0 ? c.announced : last;
        const std::string obus = randomBytes(c.frameBytes - 8, frame);
        // The third hostHeader argument carries the announced length of the last packet.
        send(flatten(m_Host.frame(frame, hostHeader(2, 0, uint16_t(announced)) + obus)));
        if (c.delivered) {
            expectedUnits++;
            ASSERT_EQ(m_Rec.units.size(), expectedUnits) << c.frameBytes;
            EXPECT_TRUE(sameBytes(m_Rec.units.back().bytes, obus));
            EXPECT_EQ(m_Rec.units.back().frameType, FRAME_TYPE_IDR);
        } else {
            EXPECT_EQ(m_Rec.units.size(), expectedUnits) << c.frameBytes;
        }
        frame++;
    }
    // Frame 3 announces 5000, more than any packet's payload; frame 4 announces 4, less than the
    // 8-byte host header.
    EXPECT_TRUE(logged("Invalid last payload length for packet size on frame 3"));
    EXPECT_TRUE(logged("Invalid last payload length for header on frame 4"));
}

// The host header in front of each frame differs with the host version.
TEST_F(VideoReceive, HostHeaderLengthFollowsTheHostVersion)
{
    struct Case
    {
        const char* version;
        int headerLength;
        bool shortForm;
    };
    const Case cases[] = {
        {"7.1.450.-1", 8, true},  {"7.1.450.0", 44, false}, {"7.1.446.0", 41, false},
        {"7.1.431.0", 24, false}, {"7.1.415.0", 8, true},   {"7.1.400.0", 8, false},
        {"7.1.320.0", 12, false}, {"6.0.0.0", 8, false},    {"4.0.0.0", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        AppVersion = StrmParseHostVersion(c.version);
        // The packetizer's block format is switched with the version, at the 7.1.431 check.
        m_Host.multiFec = IsHostVersionAtLeast7_1_431();
        m_Rec.units.clear();
        // The stream is rebuilt for each version; the first pass has none to destroy.
        if (m_Started) {
            destroyVideoStream();
        }
        start();
        std::string header(size_t(c.headerLength), '\0');
        if (c.headerLength > 0) {
            // Byte 0 marks the short form; byte 3 is set to 2 whenever the header is long enough
            // to hold it.
            header[0] = c.shortForm ? 1 : 0;
        }
        if (c.headerLength >= 4) {
            header[3] = 2;
        }
        const std::string key = keyFrameAu(2500, 1);
        send(flatten(m_Host.frame(1, header + key)));
        ASSERT_EQ(m_Rec.units.size(), 1u);
        EXPECT_TRUE(sameBytes(m_Rec.units[0].bytes, key));
    }
}

TEST_F(VideoReceive, SequenceNumbersThatWrapDuringAnOutageAreStillAccepted)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    // The uint16_t cast makes the sequence wrap: starting from 30000, it becomes 70000 - 65536 =
    // 4464.
    m_Host.sequence = uint16_t(m_Host.sequence + 40000); // the host sent much we never saw
    m_Host.streamPacketIndex += 40000;
    // Frame 60 is a key frame, so it can be delivered despite the jump.
    send(flatten(m_Host.frame(60, hostHeader(2) + keyFrameAu(900, 2))));
    ASSERT_EQ(m_Rec.units.size(), 2u);
    EXPECT_EQ(m_Rec.units[1].frameNumber, 60);
}

// While packets come in order, a gap wider than the parity predicts the loss before the frame
// ends; when the missing packets turn up late after all, the prediction stops.
TEST_F(VideoReceive, InOrderGapBeyondParityPredictsTheLossEarly)
{
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    const auto blocks = m_Host.frame(2, hostHeader(1) + normalAu(9950, 2));
    ASSERT_EQ(blocks[0].size(), 12u); // D = 10, P = 2
    send(blocks[0][0]);
    send(blocks[0][4]); // three missing, two parity shards
    // Frame 2's loss is reported as soon as shard 4 arrives, before the frame ends.
    EXPECT_TRUE(logged("Sending speculative RFI request for predicted loss of frame 2"));
    ASSERT_EQ(m_Rec.losses.size(), 1u);
    EXPECT_EQ(m_Rec.losses[0], std::make_pair(2u, 2u));

    // The missing shards 1 to 3 arrive late, along with the rest of the data shards.
    for (int k : {1, 2, 3, 5, 6, 7, 8, 9}) {
        send(blocks[0][size_t(k)]);
    }
    // Either message shows that speculative mode has ended.
    EXPECT_TRUE(
        logged("Leaving speculative RFI mode due to incorrect loss prediction of frame 2") ||
        logged("Leaving speculative RFI mode after OOS video data at frame 2"));
    // Frame 3 loses its data the same way, but no prediction is made now.
    const auto next = m_Host.frame(3, hostHeader(1) + normalAu(9950, 3));
    send(next[0][0]);
    send(next[0][4]);
    // Still only the one report, from frame 2.
    EXPECT_EQ(m_Rec.losses.size(), 1u);
}

TEST_F(VideoReceive, WithoutInvalidationEveryLossAsksForAKeyFrame)
{
    m_Rec.rfi = false;
    start();
    send(flatten(m_Host.frame(1, hostHeader(2) + keyFrameAu(900, 1))));
    const auto lost = m_Host.frame(2, hostHeader(1) + normalAu(5000, 2));
    // Only the first shard of frame 2 is sent.
    send(lost[0][0]);
    send(flatten(m_Host.frame(3, hostHeader(1) + normalAu(900, 3))));
    EXPECT_TRUE(logged("Waiting for IDR frame"));
    EXPECT_GE(m_Rec.keyFrameRequests, 1);
    // Only frame 1 was delivered.
    EXPECT_EQ(m_Rec.units.size(), 1u);
}

} // namespace
