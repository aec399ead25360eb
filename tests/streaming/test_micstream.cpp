// The microphone stream without a capture device: PCM goes in, datagrams come out through a
// channel of the test's own, and libopus's decoder reads them back.
#include "streaming/micstream.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <opus.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A 1 kHz tone at 48 kHz, 16-bit mono, `samples` long.
QByteArray tone(int samples, int startSample = 0)
{
    // Two bytes per 16-bit mono sample, so tone(1000) is 2000 bytes, just over one 20 ms frame of
    // 960 samples (1920 bytes).
    QByteArray pcm(samples * 2, '\0');
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < samples; i++) {
        // startSample carries the phase across calls, so tone(50 * 960, 1000) goes on exactly
        // where tone(1000) stopped; the amplitude of 8000 stays well inside the 16-bit range.
        out[i] = qint16(8000 * std::sin(2 * M_PI * 1000.0 * (startSample + i) / 48000.0));
    }
    return pcm;
}

// Power at `frequency` in `samples` (Goertzel).
double power(const std::vector<opus_int16>& samples, double frequency)
{
    // Goertzel's angle per sample at the 48 kHz rate: for 1000 Hz, w = 2π/48.
    const double w = 2 * M_PI * frequency / 48000.0;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (opus_int16 x : samples) {
        // The second-order recurrence s0 = x + 2cos(w)·s1 − s2 runs over every sample; only the
        // last two states are needed at the end.
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude at `frequency`; the tests only compare it between frequencies, so its
    // scale does not matter.
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Reads four bytes at `at` as an unsigned little-endian value, from the highest byte down: bytes
// 04 03 02 01 give 0x01020304.
quint32 le32(const std::string& d, int at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | quint8(d[size_t(at + i)]);
    }
    return v;
}

class MicStreamTest : public ::testing::Test
{
protected:
    // The failed-send count belongs to MicStream and not to an instance, so each test starts it at
    // zero.
    void SetUp() override { MicStream::resetFailedSends(); }

    MicStream::Channel channel()
    {
        // The channel's three callbacks count opens and closes; open answers openResult.
        return {[this] {
                    opens++;
                    return openResult;
                },
                [this](const char* data, int length) {
                    // While failNext is above zero, each send fails with -1 and nothing is
                    // recorded.
                    if (failNext > 0) {
                        failNext--;
                        return -1;
                    }
                    sent.emplace_back(data, size_t(length));
                    return length;
                },
                [this] { closes++; }};
    }

    int openResult = 0;
    int opens = 0;
    int closes = 0;
    int failNext = 0;
    std::vector<std::string> sent;
};

TEST_F(MicStreamTest, HeaderLayout)
{
    // The expected 12 bytes are 00 61, then the sequence, timestamp and identifier, each
    // little-endian: 34 12, EF CD AB 89, 04 03 02 01.
    const QByteArray h = MicStream::header(0x1234, 0x89ABCDEF, 0x01020304);
    EXPECT_EQ(h.toHex(), QByteArray("00613412efcdab8904030201"));
}

TEST_F(MicStreamTest, FramesOfTwentyMillisecondsBecomeHeaderedOpusPacketsOfTheTone)
{
    MicStream mic(channel(), nullptr);
    ASSERT_TRUE(mic.startWithoutCapture());
    EXPECT_FALSE(mic.startWithoutCapture()) << "already started";

    // 2000 bytes: one frame, 80 bytes wait for the next.
    mic.takePcm(tone(1000).left(2000));
    EXPECT_EQ(mic.queuedPackets(), 1);
    EXPECT_EQ(mic.bufferedBytes(), 80);

    // 80 left over + 95920 new bytes = 96000 bytes, exactly 50 more frames, so 51 packets in all.
    mic.takePcm(tone(50 * 960, 1000).mid(0, 50 * 960 * 2 - 80));
    mic.sendLoop();
    ASSERT_EQ(sent.size(), 51u) << "2000 bytes and 50 frames less those 80 bytes";

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<opus_int16> decoded;
    for (size_t i = 0; i < sent.size(); i++) {
        const std::string& d = sent[i];
        ASSERT_GT(d.size(), 12u);
        EXPECT_EQ(quint8(d[0]), 0x00);
        EXPECT_EQ(quint8(d[1]), 0x61);
        // Bytes 2 and 3 hold the sequence, which here equals the packet's index.
        EXPECT_EQ(quint8(d[2]) | (quint8(d[3]) << 8), int(i)) << "sequence";
        // The timestamp grows by one frame of 960 samples per packet.
        EXPECT_EQ(le32(d, 4), quint32(960 * i)) << "timestamp";
        EXPECT_EQ(le32(d, 8), le32(sent[0], 8)) << "one stream identifier";
        opus_int16 frame[960];
        // Each payload after the 12-byte header must decode to exactly one 960-sample frame.
        const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(d.data() + 12),
                                  int(d.size() - 12), frame, 960, 0);
        ASSERT_EQ(n, 960);
        decoded.insert(decoded.end(), frame, frame + n);
    }
    opus_decoder_destroy(decoder);
    // Past the encoder's start-up, the tone is at 1 kHz.
    const std::vector<opus_int16> settled(decoded.begin() + 4800, decoded.end());
    // The first 4800 samples (100 ms) are skipped; the 1 kHz power must be over 100 times the
    // power at 500 Hz and at 2 kHz.
    EXPECT_GT(power(settled, 1000), 100 * power(settled, 500));
    EXPECT_GT(power(settled, 1000), 100 * power(settled, 2000));

    mic.stop();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(mic.isStarted());
}

TEST_F(MicStreamTest, TenFailedSendsInARowStopTheStreamNineDoNot)
{
    MicStream mic(channel(), nullptr);
    QSignalSpy stopped(&mic, &MicStream::stoppedAfterFailures);
    ASSERT_TRUE(mic.startWithoutCapture());

    // Nine failures, then a success: the count starts again.
    mic.takePcm(tone(10 * 960));
    // Ten frames are queued, and the first nine sends fail.
    failNext = 9;
    mic.sendLoop();
    EXPECT_TRUE(mic.isStarted());
    EXPECT_EQ(MicStream::failedSends(), 0) << "the tenth packet went through";
    ASSERT_EQ(sent.size(), 1u);
    // The byte at index 2 of the packet that went through is 9: the failures took sequences 0 to
    // 8, while its timestamp is still 0.
    EXPECT_EQ(quint8(sent[0][2]), 9) << "failed packets used their sequence numbers";
    EXPECT_EQ(le32(sent[0], 4), 0u) << "but not their time";

    mic.takePcm(tone(10 * 960));
    // Ten failures in a row stop the stream: the signal is raised once and the channel is closed.
    failNext = 10;
    mic.sendLoop();
    EXPECT_FALSE(mic.isStarted());
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(MicStreamTest, AChannelThatWillNotOpenIsTriedThreeTimes)
{
    openResult = -1;
    MicStream mic(channel(), nullptr);
    EXPECT_FALSE(mic.startWithoutCapture());
    // The open is tried three times before the start reports failure.
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(closes, 0) << "nothing was open";
    EXPECT_FALSE(mic.isStarted());
}

} // namespace
