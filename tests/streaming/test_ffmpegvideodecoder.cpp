// The FFmpeg decoder against real FFmpeg decoders: streams made with the ffmpeg command are split
// into access units, submitted as decode units and the pictures the renderer receives are checked
// against `ffmpeg -f framemd5` of the same file. The search with the real SDL renderer runs on an
// X server (skipped without DISPLAY). Decode units are submitted from the test thread; the
// decoder's own thread, blocked in the engine's pull call with no connection, is woken after each.
#include <gtest/gtest.h>

#include "sdllog.h"
#include "settings/streamingpreferences.h"
#include "streaming/video/ffmpegvideodecoder.h"
#include "streaming/video/testframes.h"
#include "testrenderers.h"
#include "videocheck.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QTemporaryDir>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Points at the recording renderer constructed most recently and is cleared when that renderer is
// destroyed. Tests read the decoder's pictures through it after `init` has had the factory build
// one, which is why they assert it is non-null before waiting on frames.
RecordingRenderer* s_Current = nullptr;

// A recording renderer that registers itself as `s_Current` on construction, so a test can reach
// the renderer the decoder created without a handle from the decoder.
class CurrentRecordingRenderer : public RecordingRenderer
{
public:
    // Without buffering the pacer keeps one queued frame, so a frame that arrives while the one
    // before is still being drawn is never dropped.
    CurrentRecordingRenderer() : RecordingRenderer(true, kRendererAttributeNoBuffering)
    {
        s_Current = this;
    }
    // Clears `s_Current` only if it still points here, so destroying an older renderer after a
    // newer one was built leaves the newer one reachable.
    ~CurrentRecordingRenderer() override
    {
        if (s_Current == this) {
            s_Current = nullptr;
        }
    }
};

// Factory handed to `setSoftwareRendererFactoryForTesting`. Each call returns a fresh renderer,
// and that renderer becomes `s_Current`.
IFFmpegRenderer* makeRecordingRenderer()
{
    return new CurrentRecordingRenderer();
}

// One generated stream: `name` labels the test and its output, `file` is the output name in the
// suite's temporary directory, and `encoder` is appended to the ffmpeg command line.
struct StreamCase
{
    const char* name;
    const char* file;
    int videoFormat;
    std::vector<std::string> encoder;
};

// gtest uses this to print a parameter, so failure messages show the case name instead of a byte
// dump of the struct.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built once on first use and shared by the suite setup and the parameterized instantiation. Every
// encoder is told to use no B-frames and a key-frame interval of 10, so the 20 frames come out in
// display order. Each submitted unit can then be matched with the framemd5 line at the same index.
const std::vector<StreamCase>& streamCases()
{
    static const std::vector<StreamCase> cases = {
        {"H264",
         "h264.264",
         VFMT_H264,
         {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-refs", "1", "-bf",
          "0", "-g", "10", "-pix_fmt", "yuv420p"}},
        {"H264_444",
         "h264_444.264",
         VFMT_H264_444,
         {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-refs", "1", "-bf",
          "0", "-g", "10", "-pix_fmt", "yuv444p", "-profile:v", "high444"}},
        {"HEVC",
         "hevc.hevc",
         VFMT_HEVC,
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "bframes=0:keyint=10:log-level=error", "-pix_fmt", "yuv420p"}},
        {"HEVC_Main10",
         "hevc10.hevc",
         VFMT_HEVC_MAIN10,
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "bframes=0:keyint=10:log-level=error", "-pix_fmt", "yuv420p10le"}},
        {"AV1_SvtAv1",
         "av1_svt.ivf",
         VFMT_AV1,
         {"-c:v", "libsvtav1", "-preset", "12", "-g", "10", "-svtav1-params", "pred-struct=1",
          "-pix_fmt", "yuv420p"}},
        {"AV1_Aom",
         "av1_aom.ivf",
         VFMT_AV1,
         {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-lag-in-frames", "0", "-g",
          "10", "-pix_fmt", "yuv420p"}},
    };
    return cases;
}

// One access unit cut into the engine's buffer kinds (parameter sets apart from picture data).
struct AccessUnit
{
    // Taken from the demuxer's key-packet flag. `UnitHolder` turns it into an IDR frame type.
    bool key = false;
    // Parallel to `types`: `pieces[i]` holds the bytes, including start code, of a buffer whose
    // engine type is `types[i]`.
    std::vector<std::vector<char>> pieces;
    std::vector<int> types;
};

// Maps a NAL header byte to the engine's buffer type. In H.264 the NAL type is the low five bits:
// 0x67 & 0x1F = 7 gives an SPS. In HEVC it is bits 1 to 6: 0x40 >> 1 = 32 gives a VPS. Anything
// else, slices and SEI included, counts as picture data, as does any AV1 format.
int bufferTypeOf(int videoFormat, uint8_t header)
{
    if (videoFormat & VFMT_MASK_H264) {
        switch (header & 0x1F) {
        case 7:
            return BUFFER_TYPE_SPS;
        case 8:
            return BUFFER_TYPE_PPS;
        }
    } else if (videoFormat & VFMT_MASK_HEVC) {
        switch ((header >> 1) & 0x3F) {
        case 32:
            return BUFFER_TYPE_VPS;
        case 33:
            return BUFFER_TYPE_SPS;
        case 34:
            return BUFFER_TYPE_PPS;
        }
    }
    return BUFFER_TYPE_PICDATA;
}

// Splits one packet into engine buffers. AV1 stays whole as a single picture-data piece. Annex B
// data is cut at each start code, and runs of picture-data NALs are merged. For example, SPS, PPS,
// SEI and slice give three pieces: SPS, PPS, and SEI plus slice. With no start code at all, the
// unit has no pieces.
AccessUnit cutUnit(int videoFormat, const uint8_t* data, size_t size, bool key)
{
    AccessUnit unit;
    unit.key = key;
    if (videoFormat & VFMT_MASK_AV1) {
        unit.pieces.emplace_back(data, data + size);
        unit.types.push_back(BUFFER_TYPE_PICDATA);
        return unit;
    }
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero byte just before `00 00 01` is taken as the four-byte start code form, so the
            // piece begins there.
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
            // Together with the loop's increment, this skips the three start-code bytes, so the
            // trailing `01` is not rescanned.
            i += 2;
        }
    }
    // The end sentinel lets each NAL run from its own start to the next start, or to the packet's
    // end.
    starts.push_back(size);
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        const uint8_t* nal = data + starts[k];
        // A four-byte start code has `00` at offset 2, so the header byte is read after whichever
        // form begins this NAL.
        const size_t header = nal[2] == 1 ? 3 : 4;
        const int type = bufferTypeOf(videoFormat, nal[header]);
        if (type == BUFFER_TYPE_PICDATA && !unit.types.empty() &&
            unit.types.back() == BUFFER_TYPE_PICDATA) {
            unit.pieces.back().insert(unit.pieces.back().end(), nal, data + starts[k + 1]);
        } else {
            unit.pieces.emplace_back(nal, data + starts[k + 1]);
            unit.types.push_back(type);
        }
    }
    return unit;
}

// Demuxes a generated file with libavformat into one `AccessUnit` per packet, in file order. If
// the file cannot be opened, the result is empty and callers fail on the size check.
std::vector<AccessUnit> readUnits(const std::string& path, int videoFormat)
{
    std::vector<AccessUnit> units;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        return units;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) == 0) {
        units.push_back(cutUnit(videoFormat, packet->data, size_t(packet->size),
                                (packet->flags & AV_PKT_FLAG_KEY) != 0));
        // Releases the packet's payload before `av_read_frame` refills the same packet.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return units;
}

// Keeps the buffers a DECODE_UNIT points into.
struct UnitHolder
{
    DECODE_UNIT unit = {};
    // Linked through `next` into the list the unit points at. The vector must not be resized after
    // construction, since that would leave the `next` and `bufferList` pointers dangling.
    std::vector<DECODE_BUFFER> buffers;
    // The holder's own copy of the bytes that the buffers point into. A copied `UnitHolder` would
    // still point into the original's storage.
    AccessUnit source;

    // `forceKey` marks the unit IDR even if the packet was not a key packet. With pieces of 10, 4
    // and 900 bytes, the result is three linked buffers and a `fullLength` of 914. With no pieces,
    // `bufferList` is null and `fullLength` is 0.
    UnitHolder(const AccessUnit& au, int frameNumber, bool forceKey = false) : source(au)
    {
        buffers.resize(source.pieces.size());
        int total = 0;
        for (size_t i = 0; i < buffers.size(); i++) {
            buffers[i].data = source.pieces[i].data();
            buffers[i].length = int(source.pieces[i].size());
            buffers[i].bufferType = source.types[i];
            buffers[i].next = i + 1 < buffers.size() ? &buffers[i + 1] : nullptr;
            total += buffers[i].length;
        }
        unit.frameNumber = frameNumber;
        unit.frameType = (source.key || forceKey) ? FRAME_TYPE_IDR : FRAME_TYPE_PFRAME;
        unit.receiveTimeMs = StrmGetMillis();
        unit.enqueueTimeMs = unit.receiveTimeMs;
        unit.fullLength = total;
        unit.bufferList = buffers.empty() ? nullptr : &buffers[0];
    }
};

int submit(FFmpegVideoDecoder& decoder, const AccessUnit& au, int frameNumber,
           bool forceKey = false)
{
    // The holder lives only for this call, so everything `submitUnit` needs from the buffers must
    // be taken before it returns.
    UnitHolder holder(au, frameNumber, forceKey);
    const int result = decoder.submitUnit(&holder.unit);
    // Woken after `submitUnit` so the decoder thread's pending pull returns and can look at the
    // new unit. The return value is the decoder's: the tests expect 0 for an accepted unit and -1
    // for a refused one.
    StrmWakeWaitForVideoFrame();
    return result;
}

// Parameters matching the generated streams, 320x240 at 30 fps. The window defaults to none for
// the headless tests.
DecoderParams paramsFor(int videoFormat, SDL_Window* window = nullptr)
{
    DecoderParams params;
    params.window = window;
    params.videoDecoderSelection = 2;
    params.videoFormat = videoFormat;
    params.width = 320;
    params.height = 240;
    params.frameRate = 30;
    return params;
}

// Counts overlapping occurrences, because the search resumes one character past each hit: "aa"
// occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// Encodes every stream once per suite into a shared temporary directory. Encoder failures are
// gathered in `s_Failures` instead of aborting setup, and every test's `SetUp` then fails with the
// collected messages.
class DecoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new QTemporaryDir();
        for (const StreamCase& c : streamCases()) {
            // 20 frames of ffmpeg's `testsrc2` source at the decoder's size and rate, with no
            // audio. The muxer follows from the output file's extension, and `-y` overwrites a
            // leftover file.
            std::vector<std::string> argv = {
                "ffmpeg",    "-hide_banner", "-loglevel", "error",
                "-f",        "lavfi",        "-i",        "testsrc2=s=320x240:r=30",
                "-frames:v", "20",           "-an"};
            argv.insert(argv.end(), c.encoder.begin(), c.encoder.end());
            argv.push_back("-y");
            argv.push_back(path(c));
            std::string why;
            // Each encode may take up to 120 seconds. `why` receives the reason when the program
            // fails or times out.
            if (!videocheck::runProgram(argv, std::chrono::seconds(120), nullptr, &why)) {
                s_Failures += std::string(c.name) + ": " + why + "\n";
            }
        }
    }
    static void TearDownTestSuite()
    {
        // `QTemporaryDir` removes the directory and the generated streams when deleted.
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::string path(const StreamCase& c)
    {
        return s_Dir->path().toStdString() + "/" + c.file;
    }

    void SetUp() override
    {
        // An assertion in `SetUp` stops the test body from running, so a missing stream fails
        // cleanly instead of reading an absent file.
        ASSERT_TRUE(s_Failures.empty()) << s_Failures;
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        // Drops events left by earlier tests, so `resetRequested` sees only resets raised during
        // this test.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(&makeRecordingRenderer);
        // Environment overrides set by one test must not leak into the next decoder's `init` or
        // `capabilityFlags`.
        qunsetenv("DECODER_CAPS");
        qunsetenv("H264_DECODER_HINT");
    }
    void TearDown() override
    {
        // Restores the decoder's normal software renderer for code that runs outside this fixture.
        FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(nullptr);
        SDL_Quit();
    }

    static inline QTemporaryDir* s_Dir = nullptr;
    static inline std::string s_Failures;
};

class DecoderChecksums : public DecoderTest, public ::testing::WithParamInterface<StreamCase>
{};

// Submits the units strictly one at a time, waiting until picture i+1 is drawn before sending the
// next. Frame numbers run from 1 without gaps, so any network drop would mean the decoder
// miscounted.
TEST_P(DecoderChecksums, EveryFrameMatchesFfmpeg)
{
    const StreamCase& c = GetParam();
    std::vector<std::string> expected;
    std::string why;
    ASSERT_TRUE(videocheck::framemd5OfFile(path(c), &expected, &why)) << why;
    const std::vector<AccessUnit> units = readUnits(path(c), c.videoFormat);
    ASSERT_EQ(units.size(), expected.size());

    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(c.videoFormat)));
    ASSERT_NE(s_Current, nullptr);
    std::cout << "decoder: " << decoder.decoderName() << "\n";
    for (size_t i = 0; i < units.size(); i++) {
        ASSERT_EQ(submit(decoder, units[i], int(i) + 1), 0) << "unit " << i;
        ASSERT_TRUE(s_Current->waitFor(i + 1)) << "frame " << i << " never drawn";
    }
    // Compares the whole ordered list, so a dropped, duplicated or reordered picture fails as
    // surely as a wrong pixel.
    EXPECT_EQ(s_Current->md5s(), expected);
    const VideoStatistics stats = decoder.currentStatistics();
    EXPECT_EQ(stats.networkDroppedFrames, 0u);
}

// The name generator makes each case's `name` its test suffix.
INSTANTIATE_TEST_SUITE_P(Streams, DecoderChecksums, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

const StreamCase& h264Case()
{
    // The 4:2:0 H.264 stream, whose key frames fall at units 0 and 10 because of `-g 10`.
    return streamCases()[0];
}

// Until a key frame has been accepted, a predicted frame is refused and not counted as received.
// After the key frame, the same P unit with a later frame number is accepted.
TEST_F(DecoderTest, NonKeyFirstUnitIsRefused)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    ASSERT_GE(units.size(), 2u);
    ASSERT_FALSE(units[1].key);
    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
    EXPECT_EQ(submit(decoder, units[1], 1), -1);
    EXPECT_EQ(decoder.currentStatistics().receivedFrames, 0u);
    EXPECT_EQ(submit(decoder, units[0], 2), 0);
    EXPECT_EQ(submit(decoder, units[1], 3), 0);
}

TEST_F(DecoderTest, FrameNumberGapCountsLostFrames)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
    // Frame numbers 10 then 14 leave 11, 12 and 13 missing. The expected counts are 3 network
    // drops, 5 frames in the span 10 to 14, and 2 received.
    ASSERT_EQ(submit(decoder, units[0], 10), 0);
    ASSERT_EQ(submit(decoder, units[1], 14), 0);
    const VideoStatistics stats = decoder.currentStatistics();
    EXPECT_EQ(stats.networkDroppedFrames, 3u);
    EXPECT_EQ(stats.totalFrames, 5u);
    EXPECT_EQ(stats.receivedFrames, 2u);
}

// Once a second the statistics overlay gets the text of the last two windows; a decoder that
// received frames logs the session's statistics when it goes.
TEST_F(DecoderTest, StatisticsReachTheOverlayAndTheLog)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    Overlay::OverlayController& overlay = Overlay::overlayController();
    // Empties the overlay text first, so the checks below can only match text written by this
    // decoder.
    overlay.updateOverlayText(Overlay::OverlayStats, "");
    overlay.setOverlayState(Overlay::OverlayStats, true);
    // Started before the decoder exists, so the statistics the decoder logs on destruction are
    // captured.
    SdlLogCapture log;
    {
        FFmpegVideoDecoder decoder;
        ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
        ASSERT_EQ(submit(decoder, units[0], 1), 0);
        ASSERT_TRUE(s_Current->waitFor(1));
        SDL_Delay(1100); // let the one-second window end
        ASSERT_EQ(submit(decoder, units[1], 2), 0);
        ASSERT_TRUE(s_Current->waitFor(2));
        const std::string text = overlay.overlayText(Overlay::OverlayStats);
        EXPECT_NE(text.find("分辨率: 320x240"), std::string::npos) << text;
        EXPECT_NE(text.find("(编解码器: H.264)"), std::string::npos) << text;
        EXPECT_NE(text.find(" 渲染帧速率: "), std::string::npos) << text;
    }
    // Turns the statistics overlay off again so later tests start with it disabled.
    overlay.setOverlayState(Overlay::OverlayStats, false);
    EXPECT_TRUE(log.contains("Global video stats")) << log.text();
    EXPECT_TRUE(log.contains("分辨率: 320x240")) << log.text();
    EXPECT_TRUE(log.contains(" 网络传入帧速率: ")) << log.text();
}

// A key frame with its slice data overwritten: FFmpeg refuses it (errors explode).
AccessUnit corrupted(const AccessUnit& key)
{
    // Changes only the last piece, which for the H.264 key frame is the merged picture data after
    // SPS and PPS. With 1000 bytes, bytes 250 to 999 are overwritten and the piece is cut to 500,
    // leaving its start code and first quarter intact followed by garbage.
    AccessUnit bad = key;
    std::vector<char>& picture = bad.pieces.back();
    for (size_t i = picture.size() / 4; i < picture.size(); i++) {
        picture[i] = char(0xFF ^ (i * 37));
    }
    picture.resize(picture.size() / 2);
    return bad;
}

// Peeks without removing, so repeated calls keep seeing one reset event. `SetUp` flushes events so
// that an earlier test's reset is not counted.
bool resetRequested()
{
    SDL_Event event;
    return SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_RENDER_DEVICE_RESET,
                          SDL_RENDER_DEVICE_RESET) == 1;
}

// Waits until `count` failures were logged by either side of the codec.
bool waitForFailures(SdlLogCapture& log, size_t count)
{
    for (int i = 0; i < 1000; i++) {
        const std::string text = log.text();
        if (countOf(text, "avcodec_send_packet() failed") +
                countOf(text, "avcodec_receive_frame() failed") >=
            count) {
            return true;
        }
        SDL_Delay(5);
    }
    return false;
}

TEST_F(DecoderTest, TwentyConsecutiveFailuresResetTheDecoder)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    const AccessUnit bad = corrupted(units[0]);
    SdlLogCapture log;
    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));

    // Submit results are ignored because a corrupt unit may fail on either the send or the receive
    // side. Only the logged failures are counted.
    int frame = 1;
    size_t failures = 0;
    for (int i = 0; i < 19; i++) {
        submit(decoder, bad, frame++);
        ASSERT_TRUE(waitForFailures(log, ++failures)) << log.text();
    }
    // Nineteen consecutive failures stay below the reset threshold.
    EXPECT_FALSE(resetRequested());

    // A decoded frame in between starts the count again.
    ASSERT_EQ(submit(decoder, units[0], frame++), 0);
    // The first picture this decoder draws, since every earlier unit failed.
    ASSERT_TRUE(s_Current->waitFor(1));
    for (int i = 0; i < 19; i++) {
        submit(decoder, bad, frame++);
        ASSERT_TRUE(waitForFailures(log, ++failures)) << log.text();
    }
    // Thirty-eight failures in all, but no more than nineteen in a row, so the count was restarted
    // by the good frame.
    EXPECT_FALSE(resetRequested());
    EXPECT_FALSE(log.contains("Resetting decoder due to consistent failure"));

    submit(decoder, bad, frame++);
    ASSERT_TRUE(waitForFailures(log, ++failures));
    // The twentieth consecutive failure should raise the reset. The reset event may come from the
    // decoder thread, so it is polled for up to about one second.
    for (int i = 0; i < 200 && !resetRequested(); i++) {
        SDL_Delay(5);
    }
    EXPECT_TRUE(resetRequested());
    EXPECT_TRUE(log.contains("Resetting decoder due to consistent failure"));
    // Send failures answer -1, which makes the engine ask the host for a key frame; receive
    // failures ask directly.
    std::cout << "send failures: " << countOf(log.text(), "avcodec_send_packet() failed")
              << ", receive failures (key frame requested): "
              << countOf(log.text(), "avcodec_receive_frame() failed") << "\n";
}

TEST_F(DecoderTest, CorruptUnitAsksForKeyFrame)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    SdlLogCapture log;
    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
    // A good key frame first, so the corrupt unit arrives at a decoder that is already running.
    ASSERT_EQ(submit(decoder, units[0], 1), 0);
    const int result = submit(decoder, corrupted(units[0]), 2);
    ASSERT_TRUE(waitForFailures(log, 1)) << log.text();
    // Either the submit answered -1 (the engine then requests a key frame) or the receive side
    // requested one itself after logging the failure.
    EXPECT_TRUE(result == -1 || log.contains("avcodec_receive_frame() failed")) << log.text();
}

TEST_F(DecoderTest, MalformedUnitsAreRefusedWithoutCrashing)
{
    const auto units = readUnits(path(h264Case()), VFMT_H264);
    // Never initialized, so any unit is refused.
    FFmpegVideoDecoder unopened;
    EXPECT_EQ(submit(unopened, units[0], 1), -1);

    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
    ASSERT_EQ(submit(decoder, units[0], 1), 0);

    // A unit with no buffer list and zero length is refused even though it claims to be IDR.
    DECODE_UNIT empty = {};
    empty.frameNumber = 2;
    empty.frameType = FRAME_TYPE_IDR;
    EXPECT_EQ(decoder.submitUnit(&empty), -1);

    // Initializers follow the member order `next`, `data`, `length`, `bufferType`: a 100-byte SPS
    // with no data, chained to a picture buffer of negative length.
    DECODE_BUFFER broken[2] = {{&broken[1], nullptr, 100, BUFFER_TYPE_SPS},
                               {nullptr, nullptr, -5, BUFFER_TYPE_PICDATA}};
    DECODE_UNIT nulls = empty;
    nulls.frameNumber = 3;
    nulls.bufferList = broken;
    nulls.fullLength = 1 << 30; // never trusted
    EXPECT_EQ(decoder.submitUnit(&nulls), -1);

    // A truncated SPS passes unchanged and the decoder refuses the unit or decodes around it.
    AccessUnit truncated = units[0];
    // Keeps six bytes of the SPS piece: its start code and only a few bytes after it. The result
    // of submitting it is not checked.
    truncated.pieces[0].resize(6);
    submit(decoder, truncated, 4);
    // Until the decoder's thread took a picture the truncated unit may have made, FFmpeg wants
    // its output read first.
    int result = -1;
    // Retries the good key frame with rising frame numbers, 5 ms apart for up to about 2 seconds,
    // until it is accepted.
    for (int i = 0; i < 400 && result != 0; i++) {
        result = submit(decoder, units[0], 5 + i);
        if (result != 0) {
            SDL_Delay(5);
        }
    }
    ASSERT_EQ(result, 0);
    // Two pictures: the first key frame and the retried one.
    ASSERT_TRUE(s_Current->waitFor(2));
}

TEST_F(DecoderTest, CapabilityOverrideStillPulls)
{
    FFmpegVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(paramsFor(VFMT_H264)));
    // The default slice count is the CPU count capped at 4.
    const int slices = std::min(SDL_GetCPUCount(), 4);
    EXPECT_EQ(decoder.capabilityFlags(), CAPABILITY_SLICES_PER_FRAME(slices) | CAPABILITY_RFI_HEVC |
                                             CAPABILITY_RFI_AV1 | CAPABILITY_PULL_RENDERER);
    // `DECODER_CAPS` is read on every call and replaces all flags except the pull-renderer one,
    // which these cases show is always kept.
    qputenv("DECODER_CAPS", "0");
    EXPECT_EQ(decoder.capabilityFlags(), CAPABILITY_PULL_RENDERER);
    qputenv("DECODER_CAPS", "0x2");
    EXPECT_EQ(decoder.capabilityFlags(), CAPABILITY_RFI_H264 | CAPABILITY_PULL_RENDERER);
    qunsetenv("DECODER_CAPS");
}

TEST_F(DecoderTest, DecoderHints)
{
    struct Case
    {
        const char* hint;
        const char* logged;
    };
    // An unknown hint is logged and the default `h264` decoder is used anyway, so `init` still
    // succeeds. A valid hint is logged as used, and both cases end on the same decoder name.
    for (const Case& c : {Case{"nosuchdecoder", "Custom H.264 decoder (H264_DECODER_HINT) failed "
                                                "to load: nosuchdecoder"},
                          Case{"h264", "Using custom H.264 decoder (H264_DECODER_HINT): h264"}}) {
        SdlLogCapture log;
        qputenv("H264_DECODER_HINT", c.hint);
        FFmpegVideoDecoder decoder;
        EXPECT_TRUE(decoder.init(paramsFor(VFMT_H264))) << c.hint;
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Holds in both cases: the named decoder and the fallback are both `h264`.
        EXPECT_STREQ(decoder.decoderName(), "h264");
    }
    qunsetenv("H264_DECODER_HINT");
}

TEST_F(DecoderTest, EveryTestFrameDecodes)
{
    const int formats[] = {VFMT_H264,     VFMT_H264_444,    VFMT_HEVC, VFMT_HEVC_MAIN10,
                           VFMT_HEVC_444, VFMT_HEVC_444_10, VFMT_AV1,  VFMT_AV1_MAIN10,
                           VFMT_AV1_444,  VFMT_AV1_444_10};
    for (int format : formats) {
        // Each built-in test frame must be present, decode to exactly one picture with the
        // reference decoder once it is flushed, and pass the decoder's own test-only `init`.
        const TestFrame frame = testFrameForFormat(format);
        ASSERT_NE(frame.data, nullptr) << std::hex << format;
        std::cout << "test frame 0x" << std::hex << format << std::dec << ": " << frame.size
                  << " bytes\n";
        videocheck::AccessUnitDecoder reference;
        // Any format without the H.264 or HEVC mask bits is treated as AV1.
        const auto codec = (format & VFMT_MASK_H264)   ? videocheck::Codec::H264
                           : (format & VFMT_MASK_HEVC) ? videocheck::Codec::HEVC
                                                       : videocheck::Codec::AV1;
        std::string why;
        ASSERT_TRUE(reference.open(codec, &why)) << why;
        std::vector<std::string> md5s;
        ASSERT_TRUE(reference.decode(frame.data, frame.size, &md5s, &why)) << why;
        ASSERT_TRUE(reference.flush(&md5s, &why)) << why;
        EXPECT_EQ(md5s.size(), 1u) << std::hex << format;

        // And through the decoder's own proof with a renderer that takes every format.
        FFmpegVideoDecoder decoder(true);
        DecoderParams params = paramsFor(format);
        params.testOnly = true;
        EXPECT_TRUE(decoder.init(params)) << std::hex << format;
    }
    // A format absent from the test-frame table yields a null frame.
    EXPECT_EQ(testFrameForFormat(0x10).data, nullptr);
}

TEST_F(DecoderTest, StatisticsTextCutsOnCharacterBoundaries)
{
    // 3725 seconds should print as 01时02分05秒: 1 hour, 2 minutes and 5 seconds. It is reset at the
    // end of the test.
    StreamingPreferences::get()->alertRemainingSeconds = 3725;
    FFmpegVideoDecoder decoder;
    VideoStatistics stats;
    stats.receivedFrames = 30;
    stats.decodedFrames = 30;
    stats.renderedFrames = 30;
    stats.totalFrames = 40;
    stats.networkDroppedFrames = 10;
    stats.pacerDroppedFrames = 3;
    // The latencies are stored in tenths of a millisecond: min 10 and max 50 print as 1.0/5.0 ms,
    // and 90 over 3 frames as 3.0 ms.
    stats.minHostProcessingLatency = 10;
    stats.maxHostProcessingLatency = 50;
    stats.totalHostProcessingLatency = 90;
    stats.framesWithHostProcessingLatency = 3;
    // The expected shares and averages below follow from these counts: 10 of 40 frames dropped by
    // the network is 25.00%, 3 of 30 is 10.00%, and 60, 30 and 15 over 30 frames give 2.00, 1.00
    // and 0.50 ms.
    stats.totalDecodeTime = 60;
    stats.totalPacerTime = 30;
    stats.totalRenderTime = 15;
    // Starts the window one second ago so the rates divide by about a second, with a floor of 1
    // while fewer than 1000 ticks have passed.
    stats.measurementStartTimestamp = SDL_GetTicks() > 1000 ? SDL_GetTicks() - 1000 : 1;

    char full[1024];
    // A fresh copy goes into each call so every call starts from the same values.
    VideoStatistics copy = stats;
    decoder.stringifyVideoStats(copy, full, sizeof(full));
    const std::string text = full;
    EXPECT_NE(text.find(" 网络传入帧速率: "), std::string::npos) << text;
    EXPECT_NE(text.find(" 处理延迟-最小/最大/平均: 1.0/5.0/3.0 ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" 网络连接丢弃的帧: 25.00%\n 网络抖动丢弃的帧: 10.00%\n 平均网络延迟: "
                        "N/A\n 平均解码时间: 2.00 ms\n 平均帧队列延迟: 1.00 ms\n 平均渲染时间: "
                        "0.50 ms\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" 套餐剩余时间: 01时02分05秒\n"), std::string::npos) << text;

    // A lead byte below 0x80 starts a one-byte sequence, 110xxxxx a two-byte one, 1110xxxx a
    // three-byte one, and any other byte a four-byte one. Each following byte must match 10xxxxxx,
    // and a sequence running past the end is rejected, which catches a cut inside a character.
    auto validUtf8 = [](const std::string& s) {
        for (size_t i = 0; i < s.size();) {
            const unsigned char c = s[i];
            const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            if (i + n > s.size()) {
                return false;
            }
            for (size_t k = 1; k < n; k++) {
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                    return false;
                }
            }
            i += n;
        }
        return true;
    };
    // The frame rates follow the clock, so each cut is compared with a full text made in the same
    // millisecond.
    for (int capacity = 1; capacity <= int(text.size()) + 1; capacity++) {
        std::vector<char> buffer(size_t(capacity) + 8, char(0xAB));
        std::string before, after;
        // The empty `before` makes the first attempt run. Attempts repeat until the full texts
        // made around the cut match, at most 50 times.
        for (int attempt = 0; attempt < 50 && (before.empty() || before != after); attempt++) {
            std::fill(buffer.begin(), buffer.end(), char(0xAB));
            copy = stats;
            decoder.stringifyVideoStats(copy, full, sizeof(full));
            before = full;
            copy = stats;
            decoder.stringifyVideoStats(copy, buffer.data(), capacity);
            copy = stats;
            decoder.stringifyVideoStats(copy, full, sizeof(full));
            after = full;
        }
        ASSERT_EQ(before, after);
        const std::string cut = buffer.data();
        ASSERT_LT(cut.size(), size_t(capacity));
        ASSERT_TRUE(validUtf8(cut)) << capacity;
        ASSERT_EQ(before.compare(0, cut.size(), cut), 0) << capacity;
        for (size_t k = size_t(capacity); k < buffer.size(); k++) {
            ASSERT_EQ(buffer[k], char(0xAB)) << "overflow at capacity " << capacity;
        }
    }
    StreamingPreferences::get()->alertRemainingSeconds = 0;
}

// The real search on this machine: hardware candidates are refused (or there are none) and the
// software decoders pair with the SDL renderer.
TEST_F(DecoderTest, SearchChoosesSdlRendererOnX)
{
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
        GTEST_SKIP() << "no DISPLAY";
    }
    // Lets the real renderers be chosen instead of the recording one.
    FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(nullptr);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("decoder", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();

    struct Case
    {
        int format;
        std::vector<std::string> choices;
    };
    // The trailing spaces stop a pattern from matching a longer decoder name that begins the same
    // way. AV1 accepts either of two software decoders.
    const Case cases[] = {
        {VFMT_H264, {"Chose SdlRenderer for codec h264 "}},
        {VFMT_HEVC, {"Chose SdlRenderer for codec hevc "}},
        {VFMT_AV1, {"Chose SdlRenderer for codec libdav1d ", "Chose SdlRenderer for codec av1 "}},
    };
    // Without a GPU (this machine has no DRM render node) pictures go to a window image; the SDL
    // renderer when asked for. Either way the decoder search reports the SDL renderer's slot.
    const struct
    {
        const char* presentation;
        const char* renderer;
    } paths[] = {{nullptr, "Using window image renderer"}, {"sdl", "Using SDL renderer"}};
    for (const auto& path : paths)
        for (const Case& c : cases) {
            // The test-only pass runs first for each format, so the normal `init` after it follows
            // an earlier search.
            for (bool testOnly : {true, false}) {
                if (path.presentation != nullptr) {
                    setenv("HALVEX_PRESENTATION", path.presentation, 1);
                } else {
                    unsetenv("HALVEX_PRESENTATION");
                }
                SdlLogCapture log;
                FFmpegVideoDecoder decoder(testOnly);
                DecoderParams params = paramsFor(c.format, window);
                // Replaces the selection set by `paramsFor`, for this search only.
                params.videoDecoderSelection = 0;
                params.testOnly = testOnly;
                ASSERT_TRUE(decoder.init(params)) << log.text();
                EXPECT_FALSE(decoder.usesHardware());
                const std::string text = log.text();
                bool chose = false;
                for (const std::string& choice : c.choices) {
                    chose = chose || text.find(choice) != std::string::npos;
                }
                EXPECT_TRUE(chose) << text;
                EXPECT_TRUE(log.contains(path.renderer)) << text;
            if (!testOnly && c.format != VFMT_AV1) {
                // The hardware decoders that could not be opened for this format in the search
                // before (no device here) are not tried again.
                EXPECT_EQ(countOf(text, "Unable to open decoder for format"), 0) << text;
                EXPECT_GE(countOf(text, "could not be opened for format"), 1) << text;
            }
                // Cleared after every iteration so the last setting cannot reach later tests.
                unsetenv("HALVEX_PRESENTATION");
                std::cout << "format 0x" << std::hex << c.format << std::dec
                          << (testOnly ? " (test only)" : "") << ": hardware attempts refused: "
                          << countOf(text, "Unable to open decoder for format") +
                                 countOf(text, "refused for decoder")
                          << ", chose " << decoder.decoderName() << "\n";
                // What the search tried, for the record.
                size_t start = 0;
                // Splits the log on newlines. A final line without a newline runs to the end, and
                // `start` is then moved past the text, which ends the loop.
                while (start < text.size()) {
                    const size_t end = text.find('\n', start);
                    const std::string line = text.substr(start, end - start);
                    start = end == std::string::npos ? text.size() : end + 1;
                    for (const char* key : {"Trying", "Chose", "Unable to open", "No renderer",
                                            "refused", "Skipping"}) {
                        // Prints each line at most once, on its first matching key.
                        if (line.find(key) != std::string::npos) {
                            std::cout << "    " << line << "\n";
                            break;
                        }
                    }
                }
            }
        }
    // 10-bit formats are refused by the SDL renderer: the search ends with the error.
    {
        SdlLogCapture log;
        // Here `paramsFor`'s own selection stays, and `init` must fail with the logged error.
        FFmpegVideoDecoder decoder(true);
        DecoderParams params = paramsFor(VFMT_HEVC_MAIN10, window);
        params.testOnly = true;
        EXPECT_FALSE(decoder.init(params));
        EXPECT_TRUE(log.contains("Unable to find working decoder for format: 200")) << log.text();
    }
    // Destroys the window before the video subsystem it belongs to is shut down.
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
