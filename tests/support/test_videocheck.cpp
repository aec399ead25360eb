// The test-side video check itself: access units decoded one by one give the MD5s the ffmpeg
// command's framemd5 gives for the same stream, trailing zero bytes after the last NAL unit change
// nothing, a corrupted unit is noticed without a crash, and the command is killed at its limit.
#include "videocheck.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using videocheck::AccessUnitDecoder;
using videocheck::Codec;
using Unit = std::vector<uint8_t>;

// SetUp requires ffmpeg's framemd5 to report exactly this many frames.
constexpr size_t kFrames = 20;
// Limit for each ffmpeg encoding run in SetUp.
constexpr std::chrono::seconds kEncodeLimit{60};

// One codec under test: name labels the test and its printout, extension picks the container the
// encoder writes and the demuxer framemd5OfFile forces, and encoder holds the ffmpeg output
// options.
struct Case
{
    const char* name;
    Codec codec;
    const char* extension;
    std::vector<std::string> encoder;
};

// No B-frames: the host's encoder sends none, and each unit then yields its frame at once.
const Case kCases[] = {
    {"H264", Codec::H264, ".h264", {"-c:v", "libx264", "-bf", "0"}},
    {"HEVC",
     Codec::HEVC,
     ".hevc",
     {"-c:v", "libx265", "-bf", "0", "-x265-params", "bframes=0:log-level=error"}},
    {"AV1", Codec::AV1, ".ivf", {"-c:v", "libsvtav1", "-preset", "12"}},
};

// Lets GoogleTest print a Case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The packets libavformat's demuxer splits the file into: one access unit each.
bool readUnits(const std::string& path, std::vector<Unit>* units, std::string* why)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        *why = "cannot open " + path;
        return false;
    }
    // Holds &raw so avformat_close_input runs on every return path below.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> format(&raw,
                                                                          &avformat_close_input);
    const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        *why = "no video stream in " + path;
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    // Packets of other streams are dropped; each kept packet is copied, because unref releases its
    // data.
    while (av_read_frame(raw, packet) >= 0) {
        if (packet->stream_index == stream) {
            units->emplace_back(packet->data, packet->data + packet->size);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return true;
}

class VideoCheckTest : public testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX inside pattern's own buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "videocheck-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
        m_Clip = m_Dir + "/clip" + GetParam().extension;

        // A 320x180 test pattern at 30 frames per second, kFrames frames long; the encoder options
        // and the output path follow, and the path's extension picks the container.
        std::vector<std::string> argv = {"ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=320x180:rate=30",
                                         "-frames:v",
                                         std::to_string(kFrames)};
        argv.insert(argv.end(), GetParam().encoder.begin(), GetParam().encoder.end());
        argv.push_back(m_Clip);
        std::string why;
        ASSERT_TRUE(videocheck::runProgram(argv, kEncodeLimit, nullptr, &why)) << why;

        // The reference comes from the ffmpeg command itself, decoding the same file.
        ASSERT_TRUE(videocheck::framemd5OfFile(m_Clip, &m_Reference, &why)) << why;
        ASSERT_EQ(m_Reference.size(), kFrames);
        ASSERT_TRUE(readUnits(m_Clip, &m_Units, &why)) << why;
        ASSERT_FALSE(m_Units.empty());
    }

    void TearDown() override
    {
        if (!m_Dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_Dir, ignored);
        }
    }

    // Every unit in order, then a drain; *failed tells whether any call reported an error.
    std::vector<std::string> decodeAll(const std::vector<Unit>& units, bool* failed)
    {
        *failed = false;
        std::vector<std::string> md5s;
        std::string why;
        // open discards any earlier decoder state, so each call decodes the units as a fresh
        // stream.
        if (!m_Decoder.open(GetParam().codec, &why)) {
            ADD_FAILURE() << why;
            return md5s;
        }
        // Decoding goes on after a failed unit so frames from later units still count.
        for (const Unit& unit : units) {
            if (!m_Decoder.decode(unit.data(), unit.size(), &md5s, &why)) {
                *failed = true;
            }
        }
        if (!m_Decoder.flush(&md5s, &why)) {
            *failed = true;
        }
        return md5s;
    }

    std::string m_Dir;
    std::string m_Clip;
    std::vector<std::string> m_Reference;
    std::vector<Unit> m_Units;
    AccessUnitDecoder m_Decoder;
};

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

TEST_P(VideoCheckTest, DecodedUnitsMatchFfmpegFramemd5)
{
    bool failed = false;
    EXPECT_EQ(decodeAll(m_Units, &failed), m_Reference) << "decoder " << m_Decoder.decoderName();
    EXPECT_FALSE(failed);
    // The decoder reports the size and format of the last frame it produced.
    EXPECT_EQ(m_Decoder.width(), 320);
    EXPECT_EQ(m_Decoder.height(), 180);
    EXPECT_EQ(m_Decoder.pixelFormat(), "yuv420p");
}

TEST_P(VideoCheckTest, CorruptedUnitIsNoticed)
{
    // The largest unit after the first holds coded picture data, not only headers.
    size_t target = 1;
    // Picks the largest unit from index 1 on.
    for (size_t i = 1; i < m_Units.size(); i++) {
        if (m_Units[i].size() > m_Units[target].size()) {
            target = i;
        }
    }
    // More than 64 bytes keeps the 8 flipped bytes inside the unit: a 65-byte unit has middle 32
    // and bytes 32 to 39 flipped.
    ASSERT_GT(m_Units[target].size(), 64u);
    std::vector<Unit> units = m_Units;
    const size_t middle = units[target].size() / 2;
    for (size_t i = middle; i < middle + 8; i++) {
        units[target][i] ^= 0xFF;
    }

    bool failed = false;
    const std::vector<std::string> md5s = decodeAll(units, &failed);
    // Either a reported error or different hashes shows the damage was noticed.
    EXPECT_TRUE(failed || md5s != m_Reference);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCheckTest, testing::ValuesIn(kCases), caseName);

// Annex B only: a zero byte after an OBU would start another OBU.
class AnnexBTest : public VideoCheckTest
{};

TEST_P(AnnexBTest, TrailingZeroBytesAreAccepted)
{
    std::vector<Unit> units = m_Units;
    for (Unit& unit : units) {
        // 16 zero bytes after each unit's last NAL unit must change neither hashes nor errors.
        unit.insert(unit.end(), 16, 0);
    }
    bool failed = false;
    EXPECT_EQ(decodeAll(units, &failed), m_Reference);
    EXPECT_FALSE(failed);
}

// kCases to kCases + 2 covers H264 and HEVC only, leaving AV1 out.
INSTANTIATE_TEST_SUITE_P(Codecs, AnnexBTest, testing::ValuesIn(kCases, kCases + 2), caseName);

TEST(RunProgramTest, KillsTheProgramAtItsLimit)
{
    std::string why;
    // A 30 s sleep must be killed at 200 ms, and the reason must say so.
    EXPECT_FALSE(
        videocheck::runProgram({"sleep", "30"}, std::chrono::milliseconds(200), nullptr, &why));
    EXPECT_NE(why.find("killed after"), std::string::npos) << why;
}

TEST(Framemd5OfFileTest, MissingFileIsAnError)
{
    std::vector<std::string> md5s;
    std::string why;
    // A missing file must give false, no hashes and a reason.
    EXPECT_FALSE(videocheck::framemd5OfFile("/nonexistent/clip.h264", &md5s, &why));
    EXPECT_TRUE(md5s.empty());
    EXPECT_FALSE(why.empty());
}

} // namespace
