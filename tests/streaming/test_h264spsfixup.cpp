// The H.264 SPS rewrite: the reference-frame count and the VUI's decoded-frame buffering become 1,
// every other field survives, emulation prevention stays valid, and anything it cannot parse is
// left alone. FFmpeg's trace_headers filter is the independent reader of the result.
#include <gtest/gtest.h>

#include "streaming/video/h264spsfixup.h"
#include "videocheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <QTemporaryDir>

namespace {

// Test-side SPS builder, written from the syntax table, independent of the code under test.
class Bits
{
public:
    // Writes the low `count` bits of `value`, most significant first; for example u(3, 5) appends
    // 1, 0, 1. Higher bits of `value` are ignored.
    void u(int count, uint32_t value)
    {
        for (int i = count - 1; i >= 0; i--) {
            bit((value >> i) & 1);
        }
    }
    void ue(uint32_t value)
    {
        // Exp-Golomb: with code = value + 1 and n the index of its top set bit, n zeros are
        // written, then the n + 1 bits of code. ue(4) gives code 5 = 101 and n = 2, so 00101, the
        // same bits the trace line further down shows for max_num_ref_frames. ue(0) is the single
        // bit 1. The 64-bit sum keeps value 0xFFFFFFFF from wrapping to 0.
        const uint64_t code = uint64_t(value) + 1;
        // code is at least 1, so this downward search always stops on a set bit.
        int n = 63;
        while (!((code >> n) & 1)) {
            n--;
        }
        u(n, 0);
        for (int i = n; i >= 0; i--) {
            bit((code >> i) & 1);
        }
    }
    // Stop bit, alignment, emulation prevention and a 4-byte start code.
    std::vector<uint8_t> nal()
    {
        std::vector<uint8_t> rbsp = m_Bytes;
        size_t bits = m_Bits;
        // (bits + 8) / 8 always leaves room for one more bit, the stop bit. With 16 bits written
        // it makes 3 bytes and sets 0x80 in the third; with 13 bits it keeps 2 bytes and sets 0x04
        // in the second. The rest of the last byte stays zero as alignment.
        rbsp.resize((bits + 8) / 8, 0);
        rbsp[bits / 8] |= uint8_t(0x80 >> (bits % 8));
        // The start code goes in unescaped, and the zero count begins at 0 after it, so its own
        // zeros never trigger an escape.
        std::vector<uint8_t> out = {0, 0, 0, 1};
        int zeros = 0;
        for (uint8_t b : rbsp) {
            // After two zero bytes, any byte from 0 to 3 is preceded by an inserted 0x03, which
            // breaks the run. The byte that follows is then counted afresh, so a 0 here starts a
            // new run of one.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    // A new zeroed byte is added at each byte boundary, so only 1 bits need setting.
    void bit(int v)
    {
        if (m_Bits % 8 == 0) {
            m_Bytes.push_back(0);
        }
        if (v) {
            m_Bytes.back() |= uint8_t(0x80 >> (m_Bits % 8));
        }
        m_Bits++;
    }
    std::vector<uint8_t> m_Bytes;
    size_t m_Bits = 0;
};

// Chooses which optional VUI parts buildSps writes; the SPS fields before the VUI are the same for
// every shape.
struct SpsShape
{
    const char* name;
    bool vui;
    bool timing; // num_units_in_tick 1: a long zero run, so emulation prevention bytes
    bool restriction;
};

// Lets gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const SpsShape& shape, std::ostream* os)
{
    *os << shape.name;
}

std::vector<uint8_t> buildSps(const SpsShape& shape)
{
    Bits b;
    // NAL header byte: 0x67 & 0x1F is 7, the SPS type that the x264 test also looks for.
    b.u(8, 0x67);
    b.u(8, 66); // baseline
    b.u(8, 0);
    b.u(8, 30);
    b.ue(0); // sps id
    b.ue(0); // log2_max_frame_num_minus4
    b.ue(2); // poc type
    b.ue(4); // max_num_ref_frames
    // Per the H.264 syntax table this is gaps_in_frame_num_value_allowed_flag. POC type 2 above
    // has no further POC fields, so this follows straight on.
    b.u(1, 0);
    // pic_width_in_mbs_minus1: 19 + 1 = 20 macroblocks of 16 pixels. The height below is 15
    // macroblocks.
    b.ue(19); // 320 wide
    b.ue(14); // 240 high
    // frame_mbs_only_flag 1 (so no mb_adaptive flag follows), direct_8x8_inference_flag 1,
    // frame_cropping_flag 0, then vui_parameters_present_flag.
    b.u(1, 1);
    b.u(1, 1);
    b.u(1, 0);
    b.u(1, shape.vui);
    if (shape.vui) {
        b.u(1, 0); // aspect ratio
        b.u(1, 0); // overscan
        // video_signal_type_present: 3-bit video_format, full-range flag,
        // colour_description_present, then three 8-bit colour fields.
        b.u(1, 1); // video signal type
        b.u(3, 5);
        b.u(1, 0);
        b.u(1, 1);
        b.u(8, 1);
        b.u(8, 1);
        b.u(8, 1);
        b.u(1, 0); // chroma loc
        b.u(1, shape.timing);
        if (shape.timing) {
            b.u(32, 1);
            b.u(32, 120);
            b.u(1, 1);
        }
        b.u(1, 0); // nal hrd
        b.u(1, 0); // vcl hrd
        b.u(1, 0); // pic struct
        b.u(1, shape.restriction);
        if (shape.restriction) {
            // bitstream_restriction: motion-vector boundary flag, two denominators, two log2
            // maximum vector lengths, then the two buffering values the rewrite touches.
            b.u(1, 1);
            b.ue(2);
            b.ue(1);
            b.ue(16);
            b.ue(16);
            b.ue(0); // max_num_reorder_frames
            b.ue(4); // max_dec_frame_buffering
        }
    }
    return b.nal();
}

// Fields of the SPS as FFmpeg's trace_headers filter reads them ("" on a parse error).
std::map<std::string, std::string> traceSps(const std::vector<uint8_t>& sps)
{
    // av_log's callback is process-wide and the lambda below cannot capture, so the target string
    // is reached through this static pointer. The mutex keeps two callers from sharing it.
    static std::mutex lock;
    static std::string* sink = nullptr;
    std::string text;
    std::lock_guard<std::mutex> guard(lock);
    sink = &text;
    av_log_set_callback([](void* avcl, int level, const char* fmt, va_list vl) {
        // Messages less severe than info are dropped, so only those at info or above reach the
        // parsed text.
        if (level > AV_LOG_INFO) {
            return;
        }
        char line[1024];
        // With the prefix flag set, lines carry the "[trace_headers @ ...]" context that the
        // parser skips past with "] ".
        int prefix = 1;
        av_log_format_line(avcl, level, fmt, vl, line, sizeof(line), &prefix);
        *sink += line;
    });

    const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
    AVBSFContext* bsf = nullptr;
    std::map<std::string, std::string> fields;
    // If the filter is missing or cannot be allocated, no text is logged and the map comes back
    // empty, so every lookup in the tests yields "".
    if (filter != nullptr && av_bsf_alloc(filter, &bsf) == 0) {
        bsf->par_in->codec_id = AV_CODEC_ID_H264;
        AVPacket* packet = av_packet_alloc();
        if (av_bsf_init(bsf) == 0 && av_new_packet(packet, int(sps.size())) == 0) {
            std::copy(sps.begin(), sps.end(), packet->data);
            if (av_bsf_send_packet(bsf, packet) == 0) {
                // The filter logs the fields while it handles the packet; the output packet is
                // only needed to let it run and is freed below.
                av_bsf_receive_packet(bsf, packet);
            }
        }
        av_packet_free(&packet);
        av_bsf_free(&bsf);
    }
    // The default logger is restored before the lock is released, so the next caller starts from a
    // known callback.
    av_log_set_callback(av_log_default_callback);
    sink = nullptr;

    // Lines look like "[trace_headers @ ...] 40  max_num_ref_frames  00101 = 4".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only lines with " = " hold a field value. The last occurrence is used, so the value is
        // whatever follows it.
        const size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) {
            continue;
        }
        const size_t bracket = line.find("] ");
        // Skips the bit position and padding: for "40  max_num_ref_frames  00101 = 4", pos lands
        // on 'm', the name runs to the next space, and the value is "4". A name seen twice keeps
        // its last value.
        size_t pos = bracket == std::string::npos ? 0 : bracket + 2;
        while (pos < line.size() && (isdigit(line[pos]) || line[pos] == ' ')) {
            pos++;
        }
        const size_t nameEnd = line.find(' ', pos);
        if (nameEnd != std::string::npos && nameEnd > pos) {
            fields[line.substr(pos, nameEnd - pos)] = line.substr(eq + 3);
        }
    }
    return fields;
}

std::vector<uint8_t> rewrite(const std::vector<uint8_t>& in)
{
    // rewrite reports the bytes written and 0 when it gives up, so a refused input becomes an
    // empty vector.
    std::vector<uint8_t> out(in.size() + H264SpsFixup::kMaxGrowth);
    const size_t n = H264SpsFixup::rewrite(in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

class SpsShapes : public ::testing::TestWithParam<SpsShape>
{};

TEST_P(SpsShapes, OnlyTheBufferingFieldsChange)
{
    const std::vector<uint8_t> sps = buildSps(GetParam());
    auto before = traceSps(sps);
    ASSERT_EQ(before["max_num_ref_frames"], "4");

    const std::vector<uint8_t> fixed = rewrite(sps);
    ASSERT_FALSE(fixed.empty());
    ASSERT_LE(fixed.size(), sps.size() + H264SpsFixup::kMaxGrowth);
    EXPECT_TRUE(std::equal(sps.begin(), sps.begin() + 4, fixed.begin())) << "start code kept";

    auto after = traceSps(fixed);
    EXPECT_EQ(after["max_num_ref_frames"], "1");
    if (GetParam().restriction) {
        EXPECT_EQ(before["max_dec_frame_buffering"], "4");
        EXPECT_EQ(after["max_dec_frame_buffering"], "1");
        // The expected values are patched to the new ones, so the map comparison below checks
        // every other field unchanged.
        before["max_dec_frame_buffering"] = "1";
    }
    before["max_num_ref_frames"] = "1";
    // Only the padding after the stop bit may differ.
    before.erase("rbsp_alignment_zero_bit");
    after.erase("rbsp_alignment_zero_bit");
    EXPECT_EQ(before, after);
}

// The last argument names each instance after its shape, for example
// SpsShapes/Shapes.VuiWithRestriction.
INSTANTIATE_TEST_SUITE_P(Shapes, SpsShapes,
                         ::testing::Values(SpsShape{"NoVui", false, false, false},
                                           SpsShape{"VuiWithoutRestriction", true, false, false},
                                           SpsShape{"VuiWithTimingEmulationPrevention", true, true,
                                                    false},
                                           SpsShape{"VuiWithRestriction", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpsFixup, EmulationPreventionIsPresentInTheTimingCase)
{
    const std::vector<uint8_t> sps = buildSps({"", true, true, false});
    const std::vector<uint8_t> fixed = rewrite(sps);
    auto hasEscape = [](const std::vector<uint8_t>& v) {
        // Starting at 6 looks only at the triple ending at byte 6 and after, so the zeros of the
        // 00 00 00 01 start code are never taken as an escape. The last byte is not examined.
        for (size_t i = 6; i + 1 < v.size(); i++) {
            if (v[i - 2] == 0 && v[i - 1] == 0 && v[i] == 3) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(hasEscape(sps));
    EXPECT_TRUE(hasEscape(fixed));
}

TEST(SpsFixup, UnparsableInputIsLeftAlone)
{
    const std::vector<uint8_t> sps = buildSps({"", true, true, true});
    // Every prefix from the empty input up to the SPS minus its last byte is tried.
    for (size_t cut = 0; cut < sps.size() - 1; cut++) {
        std::vector<uint8_t> truncated(sps.begin(), sps.begin() + long(cut));
        // One guard byte of 0xEE sits just beyond the capacity handed to rewrite.
        std::vector<uint8_t> out(truncated.size() + H264SpsFixup::kMaxGrowth + 1, 0xEE);
        const size_t n =
            H264SpsFixup::rewrite(truncated.data(), truncated.size(), out.data(), out.size() - 1);
        // Cutting only the stop bit's byte may still parse; the result must then be well formed.
        if (n != 0) {
            EXPECT_EQ(traceSps(std::vector<uint8_t>(out.begin(),
                                                    out.begin() + long(n)))["max_num_ref_frames"],
                      "1")
                << "cut " << cut;
        }
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the capacity at cut " << cut;
    }
    // NAL type 0x68 & 0x1F is 8, not an SPS, so it must be refused.
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    EXPECT_EQ(rewrite(pps).size(), 0u);
    const std::vector<uint8_t> noStartCode(sps.begin() + 4, sps.end());
    EXPECT_EQ(rewrite(noStartCode).size(), 0u);
    std::vector<uint8_t> tiny(sps.size() + H264SpsFixup::kMaxGrowth);
    // A capacity of 8 bytes cannot hold the result, which must give 0 rather than a partial write.
    EXPECT_EQ(H264SpsFixup::rewrite(sps.data(), sps.size(), tiny.data(), 8), 0u);
}

// An SPS from x264 (High profile, VUI with bitstream restriction) rewritten and decoded together
// with its picture gives the same picture.
TEST(SpsFixup, X264StreamDecodesTheSameAfterTheRewrite)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/one.264";
    std::string why;
    ASSERT_TRUE(videocheck::runProgram({"ffmpeg",    "-hide_banner",
                                        "-loglevel", "error",
                                        "-f",        "lavfi",
                                        "-i",        "testsrc2=s=160x120:r=30",
                                        "-frames:v", "1",
                                        "-c:v",      "libx264",
                                        "-refs",     "3",
                                        "-bf",       "0",
                                        "-pix_fmt",  "yuv420p",
                                        "-y",        path},
                                       std::chrono::seconds(60), nullptr, &why))
        << why;
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    // Split at 4-byte start codes; the SPS is NAL type 7.
    std::vector<size_t> starts;
    // Only 00 00 00 01 is recognised, so each chunk runs up to the next four-byte start code.
    for (size_t i = 0; i + 4 <= stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) {
            starts.push_back(i);
        }
    }
    // The stream's end closes the last NAL unit.
    starts.push_back(stream.size());
    std::vector<uint8_t> rewritten;
    bool sawSps = false;
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        std::vector<uint8_t> nal(stream.begin() + long(starts[k]),
                                 stream.begin() + long(starts[k + 1]));
        // Byte 4 is the NAL header after the start code; its low 5 bits are the type.
        if ((nal[4] & 0x1F) == 7) {
            sawSps = true;
            EXPECT_EQ(traceSps(nal)["max_num_ref_frames"], "3");
            nal = rewrite(nal);
            ASSERT_FALSE(nal.empty());
            auto fields = traceSps(nal);
            EXPECT_EQ(fields["max_num_ref_frames"], "1");
            EXPECT_EQ(fields["max_dec_frame_buffering"], "1");
        }
        // Every unit goes back in its original order, rewritten or not, so the two streams differ
        // only in the SPS.
        rewritten.insert(rewritten.end(), nal.begin(), nal.end());
    }
    ASSERT_TRUE(sawSps);

    std::vector<std::string> original, fixed;
    // Separate decoders keep either stream's state from affecting the other. Flushing drains any
    // picture held back.
    videocheck::AccessUnitDecoder a, b;
    ASSERT_TRUE(a.open(videocheck::Codec::H264, &why)) << why;
    ASSERT_TRUE(b.open(videocheck::Codec::H264, &why)) << why;
    ASSERT_TRUE(a.decode(stream.data(), stream.size(), &original, &why)) << why;
    ASSERT_TRUE(a.flush(&original, &why)) << why;
    ASSERT_TRUE(b.decode(rewritten.data(), rewritten.size(), &fixed, &why)) << why;
    ASSERT_TRUE(b.flush(&fixed, &why)) << why;
    ASSERT_EQ(original.size(), 1u);
    EXPECT_EQ(original, fixed);
}

} // namespace
