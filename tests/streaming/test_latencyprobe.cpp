// The capture stamp read back from decoded pictures, 8-bit and P010, and refused when it is
// damaged, missing or cannot fit; the latencies measured for a presented frame.
#include "streaming/video/latencyprobe.h"

#include "Strm.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace {

// A grey picture with `stamp` drawn as the stand-in host's README lays it out; `damage` flips
// one cell.
AVFrame* stamped(AVPixelFormat format, int width, int height, uint32_t stamp, int damage = -1)
{
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    const bool wide = format == AV_PIX_FMT_P010LE;
    const int side = std::max(8, (width / 120) & ~1);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            int level = 128;
            const int cell = x / side - 1;
            if (y >= height - 2 * side && y < height - side && cell >= 0 && cell < 64) {
                int bit = cell < 32 ? (stamp >> (31 - cell)) & 1 : ~(stamp >> (63 - cell)) & 1;
                if (cell == damage) {
                    bit ^= 1;
                }
                level = bit ? 235 : 16;
            }
            if (wide) {
                const uint16_t word = uint16_t((level << 2) << 6);
                std::memcpy(frame->data[0] + y * frame->linesize[0] + 2 * x, &word, 2);
            } else {
                frame->data[0][y * frame->linesize[0] + x] = uint8_t(level);
            }
        }
    }
    return frame;
}

TEST(LatencyProbe, ReadsTheHostsStampFromDecodedPictures)
{
    const struct
    {
        const char* name;
        AVPixelFormat format;
        int width, height;
        uint32_t stamp;
        int damage;
        int64_t read;
    } cases[] = {
        {"8-bit 640x360", AV_PIX_FMT_YUV420P, 640, 360, 0x89ABCDEF, -1, 0x89ABCDEF},
        {"8-bit 1920x1080", AV_PIX_FMT_YUV420P, 1920, 1080, 0x00000001, -1, 1},
        {"P010 1280x720", AV_PIX_FMT_P010LE, 1280, 720, 0xFFFF0000, -1, 0xFFFF0000},
        {"a damaged data cell", AV_PIX_FMT_YUV420P, 640, 360, 0x12345678, 3, -1},
        {"a damaged check cell", AV_PIX_FMT_YUV420P, 640, 360, 0x12345678, 40, -1},
        {"too narrow for the row", AV_PIX_FMT_YUV420P, 520, 360, 0x12345678, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* frame = stamped(c.format, c.width, c.height, c.stamp, c.damage);
        EXPECT_EQ(LatencyProbe::readStamp(frame), c.read);
        av_frame_free(&frame);
    }
    AVFrame* plain = av_frame_alloc();
    plain->format = AV_PIX_FMT_YUV420P;
    plain->width = 640;
    plain->height = 360;
    av_frame_get_buffer(plain, 0);
    std::memset(plain->data[0], 200, size_t(plain->linesize[0]) * 360);
    EXPECT_EQ(LatencyProbe::readStamp(plain), -1) << "no stamp: the check bits disagree";
    av_frame_free(&plain);
}

TEST(LatencyProbe, MeasuresFromTheLastPacketAndFromTheCapture)
{
    LatencyProbe::setEnabled(true);
    LatencyProbe::takeSamples();
    const uint64_t now = StrmGetMillis();
    AVFrame* frame = stamped(AV_PIX_FMT_YUV420P, 640, 360, uint32_t(now - 42));
    frame->pts = int64_t(now - 17);
    frame->opaque = reinterpret_cast<void*>(intptr_t(77));
    int64_t packet = 0, capture = 0;
    // Another frame's decode time in the same slot, then this frame's.
    LatencyProbe::frameDecoded(77 + 64);
    const int64_t beforeDecoded = LatencyProbe::nowUs();
    LatencyProbe::frameDecoded(77);
    const int64_t renderStart = LatencyProbe::nowUs();
    LatencyProbe::framePresented(frame, renderStart, &packet, &capture);
    EXPECT_GE(packet, 17);
    EXPECT_LT(packet, 17 + 1000);
    EXPECT_GE(capture, 42);
    EXPECT_LT(capture, 42 + 1000);
    int decoded = 0;
    const std::vector<LatencyProbe::Sample> samples = LatencyProbe::takeSamples(&decoded);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(decoded, 2);
    const LatencyProbe::Sample& s = samples[0];
    EXPECT_EQ(s.frameNumber, 77);
    // The stages in order, on the clock the engine stamps the last packet with (in ms).
    EXPECT_EQ(s.completeUs, frame->pts * 1000);
    EXPECT_GE(s.decodedUs, beforeDecoded);
    EXPECT_LE(s.decodedUs, s.renderStartUs);
    EXPECT_EQ(s.renderStartUs, renderStart);
    EXPECT_LE(s.renderStartUs, s.presentedUs);
    EXPECT_NEAR(double(s.presentedUs - s.completeUs) / 1000.0, double(packet), 1.5);
    // A frame whose decode time was overwritten in its slot has none.
    frame->opaque = reinterpret_cast<void*>(intptr_t(77 + 128));
    LatencyProbe::framePresented(frame, renderStart, &packet, &capture);
    EXPECT_EQ(LatencyProbe::takeSamples().at(0).decodedUs, 0);

    // Without the probe only the packet figure is measured, and nothing is kept.
    LatencyProbe::setEnabled(false);
    LatencyProbe::framePresented(frame, renderStart, &packet, &capture);
    EXPECT_GE(packet, 17);
    EXPECT_EQ(capture, -1);
    EXPECT_TRUE(LatencyProbe::takeSamples().empty());
    av_frame_free(&frame);
}

} // namespace
