// The audio receive path without sockets: packets built here as a host builds them (parity from
// Debian's jerasure with the audio rows) go through resynchronisation, the FEC blocks and the
// hand-off, and the order of what reaches the sink is checked. Decryption is checked against
// python3-cryptography.
#include "audiofec.h"
#include "audiostream.h"
#include "connection.h"
#include "python3ref.h"
#include "rtsp.h"

#include <cauchy.h>
#include <jerasure.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Milliseconds per packet, given to the engine as AudioPacketDuration. It is also the timestamp
// step per sequence number. The resync test expects 100 skipped packets × 5 = 500 ms.
constexpr int kDuration = 5;
// Every data payload and every cut-down parity shard has this length, which the size-mismatch case
// compares against (28 vs 24).
constexpr int kPayloadBytes = 24;
constexpr uint32_t kSsrc = 0xA0D10;

// ---------------------------------------------------------------------------------------------
// The host's side.

// A payload that names its packet: the sequence number, then filler.
std::string payloadFor(uint16_t sequence)
{
    // Bytes 0 and 1 hold the sequence number big-endian, which playSample reads back. The filler
    // varies with the sequence, so parity over different packets differs. For example, sequence
    // 258 gives bytes 1, 2.
    std::string p(size_t(kPayloadBytes), '\0');
    p[0] = char(sequence >> 8);
    p[1] = char(sequence);
    for (int i = 2; i < kPayloadBytes; i++) {
        p[size_t(i)] = char(sequence * 7 + i * 13);
    }
    return p;
}

std::string rtpHeader(uint8_t type, uint16_t sequence, uint32_t timestamp)
{
    // The 12-byte RTP fixed header: 0x80 is version 2 with no padding, extension or CSRC. The
    // marker bit is clear, so type is the payload type as given.
    const char h[12] = {char(0x80),
                        char(type),
                        char(sequence >> 8),
                        char(sequence),
                        char(timestamp >> 24),
                        char(timestamp >> 16),
                        char(timestamp >> 8),
                        char(timestamp),
                        char(kSsrc >> 24),
                        char(kSsrc >> 16),
                        char(kSsrc >> 8),
                        char(kSsrc)};
    return std::string(h, 12);
}

uint32_t timestampOf(uint16_t sequence)
{
    // For example, sequence 4 gives 1020. uint32_t arithmetic wraps modulo 2^32.
    return 1000u + uint32_t(sequence) * kDuration;
}

std::string dataPacket(uint16_t sequence)
{
    return rtpHeader(97, sequence, timestampOf(sequence)) + payloadFor(sequence);
}

// Parity shard `index` of the block at `base`, over the four payloads, with the fixed rows.
std::string fecPacket(int index, uint16_t base, int blockBase = -1)
{
    // The coding matrix for jerasure with k = 4 data shards, m = 2 parity shards and w = 8 bits:
    // two rows of four coefficients, row 0 for shard 0 and row 1 for shard 1.
    static int rows[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
    std::string data[4];
    char* dp[4];
    std::string coding[2] = {std::string(32, '\0'), std::string(32, '\0')};
    char* cp[2] = {&coding[0][0], &coding[1][0]};
    for (int i = 0; i < 4; i++) {
        data[i] = payloadFor(uint16_t(base + i));
        // The encode runs over 32-byte regions, so each 24-byte payload is zero-padded. The parity
        // is cut back to kPayloadBytes on return.
        data[i].resize(32, '\0');
        dp[i] = &data[i][0];
    }
    jerasure_matrix_encode(4, 2, 8, rows, dp, cp, 32);
    // A non-negative blockBase announces a wrong base; BadFecBaseTurnsFecOffForGood announces 5
    // for the block at 4.
    const uint16_t announced = uint16_t(blockBase >= 0 ? blockBase : base);
    // Payload type 127 with its own sequence space. For example, base 4, shard 1 gives 0x4005; the
    // timestamp is that of the block's first packet.
    std::string p = rtpHeader(127, uint16_t(0x4000 + base + index), timestampOf(base));
    // After the RTP header come 12 bytes: the shard index, the data payload type 97, the announced
    // base, the base timestamp and the SSRC. With 24 parity bytes this makes 48 bytes in all.
    p += char(index);
    p += char(97);
    p += char(announced >> 8);
    p += char(announced);
    for (int s : {24, 16, 8, 0}) {
        p += char(timestampOf(base) >> s);
    }
    for (int s : {24, 16, 8, 0}) {
        p += char(kSsrc >> s);
    }
    return p + coding[index].substr(0, kPayloadBytes);
}

// ---------------------------------------------------------------------------------------------
// The sink: each played packet by the sequence number its payload names, -1 for a lost packet.

std::vector<int>* g_Played;
// The engine's callbacks are plain functions without a context argument, so these point at the
// current fixture's vectors, set in SetUp.
std::vector<std::string>* g_Log;
std::vector<std::string>* g_Raw;

// A null or empty sample records -1. Otherwise the raw bytes are kept, and the first two are read
// back as the sequence number. A sample shorter than 2 bytes records -2, which show prints as L
// too.
void playSample(char* data, int length)
{
    if (data == nullptr || length == 0) {
        g_Played->push_back(-1);
        return;
    }
    g_Raw->push_back(std::string(data, size_t(length)));
    g_Played->push_back(length >= 2 ? (uint8_t(data[0]) << 8 | uint8_t(data[1])) : -2);
}

// Lines longer than 1023 characters are cut short by vsnprintf.
void logLine(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_Log->push_back(line);
}

class AudioReceive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Played = &m_Played;
        g_Log = &m_Log;
        g_Raw = &m_Raw;
        StrmInitializeStreamConfiguration(&StreamConfig);
        AppVersion = StrmParseHostVersion("7.1.431.-1");
        AudioPacketDuration = kDuration;
        AudioEncryptionEnabled = false;
        StrmInitializeAudioCallbacks(&AudioCallbacks);
        // Direct submission feeds playSample without the decoder queue.
        // FullDecodeQueueIsFlushedBeforeTheNextPacket clears this to test that queue.
        AudioCallbacks.capabilities = CAPABILITY_DIRECT_SUBMIT;
        AudioCallbacks.playSample = playSample;
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
        ListenerCallbacks.logMessage = logLine;
    }
    // Restoring the callbacks keeps logLine, which writes into this fixture's m_Log, from being
    // called after the fixture is gone.
    void TearDown() override
    {
        if (m_Started) {
            destroyAudioStream();
        }
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
    }

    void start()
    {
        initializeAudioStream();
        m_Started = true;
    }
    // Past the initial resynchronisation: one packet, then a pause in the stream.
    void startReceiving()
    {
        start();
        send(dataPacket(50000));
        // An empty datagram stands for a pause in the stream. Packet 50000 and this pause end the
        // initial resynchronisation, so each test's next data packet fixes the start.
        audioReceiveDatagramForTesting(nullptr, 0);
    }
    void send(const std::string& p) { audioReceiveDatagramForTesting(p.data(), int(p.size())); }

    // "d12": data packet 12; "f12.1": parity shard 1 of the block at 12.
    void sendEvents(const std::vector<std::string>& events)
    {
        for (const std::string& e : events) {
            if (e[0] == 'd') {
                send(dataPacket(uint16_t(std::stoul(e.substr(1)))));
            } else {
                const size_t dot = e.find('.');
                send(fecPacket(std::stoi(e.substr(dot + 1)), uint16_t(std::stoul(e.substr(1)))));
            }
        }
    }

    // Matches the text anywhere in any captured line.
    bool logged(const std::string& text) const
    {
        for (const std::string& line : m_Log) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<int> m_Played;
    std::vector<std::string> m_Log;
    std::vector<std::string> m_Raw;
    bool m_Started = false;
};

// Every negative value prints as L. Comparing the two strings shows a readable difference when a
// test fails.
std::string show(const std::vector<int>& v)
{
    std::ostringstream out;
    for (int x : v) {
        out << (x < 0 ? std::string("L") : std::to_string(x)) << ' ';
    }
    return out.str();
}

struct Pattern
{
    const char* name;
    std::vector<std::string> events; // after "d0", which fixes the start at block 4
    std::vector<int> played;         // -1: lost packet
};

class AudioPatterns : public AudioReceive, public ::testing::WithParamInterface<Pattern>
{};

// startReceiving ends the resync, d0 fixes the start at 4, and the table's events follow.
TEST_P(AudioPatterns, SinkGetsTheExpectedSequence)
{
    startReceiving();
    send(dataPacket(0));
    sendEvents(GetParam().events);
    EXPECT_EQ(show(m_Played), show(GetParam().played));
}

const int L = -1;

// Each case lists the arrival order and what the sink must get. In beyondRepair, three packets of
// block 4 are missing but only two parity shards exist, so 5, 6 and 7 play as L. In
// holesWithoutParity, block 8 has 9 and 11, so 8 and 10 play as L. In wholeBlockLost, nothing of
// block 8 arrives, and no L is played for it.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioPatterns,
    ::testing::Values(
        Pattern{"inOrder", {"d4", "d5", "d6", "d7", "f4.0", "f4.1", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"reorderedInBlock", {"d5", "d4", "d7", "d6", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"oneLostRepaired", {"d4", "d5", "d7", "f4.0", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"twoLostBothParity", {"d4", "d7", "f4.1", "f4.0", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"firstLostRepairedLate", {"d5", "d6", "d7", "f4.1", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"lostParityPacket", {"d4", "d5", "d6", "d7", "f4.1", "d8"}, {4, 5, 6, 7, 8}},
        Pattern{"duplicates", {"d4", "d4", "d5", "f4.0", "d5", "d6", "d7"}, {4, 5, 6, 7}},
        Pattern{"beyondRepair", {"d4", "f4.0", "f4.1", "d8"}, {4, L, L, L, 8}},
        Pattern{"holesWithoutParity",
                {"d4", "d5", "d6", "d7", "d9", "d11", "d12"},
                {4, 5, 6, 7, L, 9, L, 11, 12}},
        Pattern{"wholeBlockLost", {"d4", "d5", "d6", "d7", "d12", "d13"}, {4, 5, 6, 7, 12, 13}},
        // Until packets have come out of order, a newer block gives up the older one at once.
        Pattern{"newerBlockFirstInFastRecovery",
                {"d4", "d9", "d10", "d11", "d8", "d5"},
                {4, L, L, L, 8}}),
    [](const ::testing::TestParamInfo<Pattern>& info) { return std::string(info.param.name); });

TEST_F(AudioReceive, SequenceNumbersWrapAround)
{
    startReceiving();
    // As d0 fixes 4, d65528 fixes the next block boundary, 65532.
    send(dataPacket(65528)); // fixes the start at 65532
    // The uint16_t counter wraps from 65535 to 0, covering blocks 65532, 0 and 4. Packets 65534
    // and 1 are left out. Shard 0, sent after each block's last packet (s % 4 == 3), must repair
    // them, so all twelve play in order.
    for (uint16_t s = 65532; s != 8; s++) {
        if (s != 65534 && s != 1) {
            send(dataPacket(s));
        }
        if (s % 4 == 3) {
            send(fecPacket(0, uint16_t(s - 3)));
        }
    }
    std::vector<int> expected;
    for (uint16_t s = 65532; s != 8; s++) {
        expected.push_back(s);
    }
    EXPECT_EQ(show(m_Played), show(expected));
}

TEST_F(AudioReceive, RepairedPacketGetsItsRtpHeaderBack)
{
    // Drives the FEC layer directly, without the stream or its callbacks.
    audioFecInitialize(true);
    auto feed = [](const std::string& p) {
        return audioFecAddPacket(p.data(), int(p.size()), 0, kDuration);
    };
    feed(dataPacket(4)); // fixes the start at 8
    feed(dataPacket(8));
    feed(dataPacket(9));
    feed(dataPacket(11));
    // 8, 9 and 11 are present, so shard 1 alone is enough to rebuild 10, and adding it makes the
    // block ready.
    EXPECT_EQ(feed(fecPacket(1, 8)), AudioFecResult::Ready);
    AudioQueuedPacket* item = nullptr;
    std::vector<std::string> taken;
    // Drains every packet handed on, and the test frees each one with std::free.
    while ((item = audioFecTakePacket()) != nullptr) {
        taken.emplace_back(item->data, size_t(item->length));
        std::free(item);
    }
    audioFecCleanup();
    ASSERT_EQ(taken.size(), 2u) << "8 was handed on at once; 9 waits for 10";
    EXPECT_EQ(taken[0], dataPacket(10)) << "payload and header as the host sent them";
    EXPECT_EQ(taken[1], dataPacket(11));
}

// No pause here, so the first 100 data packets are skipped, and interleaved parity does not count
// toward them.
TEST_F(AudioReceive, FirstHundredDataPacketsAreSkippedUnlessTheStreamPauses)
{
    start();
    for (uint16_t s = 100; s < 200; s++) {
        // s & ~3 is the base of the block holding s; for example, 101 gives 100.
        send(fecPacket(0, uint16_t(s & ~3))); // parity does not count
        send(dataPacket(s));
    }
    // After 100 skipped packets (100 × 5 ms = 500 ms, the logged period), packet 200 fixes the
    // start at 204.
    send(dataPacket(200)); // fixes the start at 204
    sendEvents({"d204", "d205"});
    EXPECT_EQ(show(m_Played), show({204, 205}));
    EXPECT_TRUE(logged("Initial audio resync period: 500 milliseconds"));

    destroyAudioStream();
    m_Played.clear();
    // After the pause, 101 fixes the start at the next boundary, 104, and is not played itself.
    start();
    send(dataPacket(100));
    audioReceiveDatagramForTesting(nullptr, 0); // a 100 ms pause ends the resynchronisation
    sendEvents({"d101", "d104", "d105"});
    EXPECT_EQ(show(m_Played), show({104, 105}));
}

TEST_F(AudioReceive, LatePacketAfterGivingUpLeavesFastRecovery)
{
    startReceiving();
    // In fast recovery, d8 gives up block 4 at once, playing 6 and 7 as L. The late 6 (6 < 8) then
    // ends fast recovery.
    sendEvents({"d0", "d4", "d5", "d8", "d6"});
    EXPECT_EQ(show(m_Played), show({4, 5, L, L, 8}));
    EXPECT_TRUE(logged("Leaving fast audio recovery mode after OOS audio data (6 < 8)"));
    // Out of fast recovery a broken block waits for its time before it is given up.
    sendEvents({"d9", "d10", "d11", "d13", "d16"});
    EXPECT_EQ(show(m_Played), show({4, 5, L, L, 8, 9, 10, 11}));
}

TEST_F(AudioReceive, BadFecBaseTurnsFecOffForGood)
{
    startReceiving();
    sendEvents({"d0", "d4"});
    // Shard 0 of the block at 4 announcing base 5.
    const std::string bad = fecPacket(0, 4, 5);
    send(bad);
    sendEvents({"d6", "d5", "f4.1"});
    EXPECT_TRUE(logged("Invalid FEC block base sequence number (got 5, expected 4)"));
    EXPECT_TRUE(logged("Audio FEC has been disabled"));
    // With FEC off, 6 plays before 5, and the parity shard f4.1 plays nothing.
    EXPECT_EQ(show(m_Played), show({4, 6, 5})) << "arrival order from now on";
}

TEST_F(AudioReceive, OldHostsPlayInArrivalOrderWithoutFec)
{
    AppVersion = StrmParseHostVersion("7.1.400.0");
    startReceiving();
    sendEvents({"d5", "d4", "f4.0", "d7"});
    // No reordering and no FEC: packets play as they arrive, and the parity packet is dropped.
    EXPECT_EQ(show(m_Played), show({5, 4, 7}));
    EXPECT_TRUE(logged("Audio quality may suffer on unreliable network connections"));
}

TEST_F(AudioReceive, MalformedPacketsAreRefusedWithTheirReason)
{
    startReceiving();
    send(dataPacket(0));
    const struct
    {
        std::string packet;
        const char* reason;
    } cases[] = {
        {rtpHeader(127, 1, 0) + "short", "RTP audio FEC packet too small: 17"},
        {fecPacket(0, 4).replace(12, 1, 1, char(2)), "Too many audio FEC shards: 2 (max: 1)"},
        {rtpHeader(96, 5, 0) + "x", "Invalid RTP audio payload type: 96 (expected 97 or 127)"},
    };
    for (const auto& c : cases) {
        send(c.packet);
        EXPECT_TRUE(logged(c.reason)) << c.reason;
    }
    // A packet of another size than its block's turns FEC off.
    sendEvents({"d4"});
    // 24 payload bytes + 4 bytes of "more" = 28. Packet 5 is not played afterwards, so the sink
    // gets only 4.
    send(rtpHeader(97, 5, timestampOf(5)) + payloadFor(5) + "more");
    EXPECT_TRUE(logged("Audio block size mismatch (got 28, expected 24)"));
    EXPECT_EQ(show(m_Played), show({4}));
}

TEST_F(AudioReceive, FullDecodeQueueIsFlushedBeforeTheNextPacket)
{
    // Packets go to the decode queue, which nothing drains here, so it fills up.
    AudioCallbacks.capabilities = 0; // through "AudioDec", which is not running here
    startReceiving();
    send(dataPacket(0));
    // 31 packets, 4 to 34, are sent to overflow the queue.
    for (uint16_t s = 4; s < 4 + 31; s++) {
        send(dataPacket(s));
    }
    EXPECT_TRUE(logged("Audio packet queue overflow"));
    // After the flush, only one packet's duration (5 ms) is pending.
    EXPECT_EQ(StrmGetPendingAudioDuration(), 1 * kDuration);
}

// AES-128-CBC with the IV made of key id + sequence number, checked against python3-cryptography
// at the 32-bit wrap of that sum. A packet that does not decrypt is played as lost.
TEST_F(AudioReceive, EncryptedPayloadsDecryptWithTheKeyIdIv)
{
    AppVersion = StrmParseHostVersion("7.1.400.0"); // no FEC: every packet plays at once
    AudioEncryptionEnabled = true;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(StreamConfig.aesKey, key, 16);
    // The first four IV bytes hold the key id. The script adds the sequence number: 1 gives
    // 0xFFFFFFFF, and 5 wraps to 3, so the second packet checks the wrap.
    const unsigned char keyId[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    std::memcpy(StreamConfig.aesIv, keyId, 4);
    startReceiving();
    // Drops what packet 50000 left from startReceiving.
    m_Played.clear();
    m_Raw.clear();

    const char* script = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
key = bytes(range(1, 17))
seq = int(sys.argv[1])
iv = ((0xFFFFFFFE + seq) & 0xFFFFFFFF).to_bytes(4, 'big') + bytes(12)
p = padding.PKCS7(128).padder()
data = p.update(bytes.fromhex(sys.argv[2])) + p.finalize()
e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
print((e.update(data) + e.finalize()).hex())
)";
    // 29 bytes, which PKCS7 pads to 32, two AES blocks.
    const std::string plain = "Opus frame bytes, 29 of them.";
    std::string hex;
    // Hex-encoded, since the script takes the plaintext as an argument.
    for (unsigned char c : plain) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    for (uint16_t sequence : {uint16_t(1), uint16_t(5)}) {
        std::string cipherHex;
        ASSERT_TRUE(runPython3(script, {std::to_string(sequence), hex}, &cipherHex));
        std::string cipherText;
        // Turns the script's hex output back into cipher bytes.
        for (size_t i = 0; i + 1 < cipherHex.size(); i += 2) {
            cipherText += char(std::stoi(cipherHex.substr(i, 2), nullptr, 16));
        }
        // The timestamp does not matter here, since every packet is played on arrival without FEC.
        send(rtpHeader(97, sequence, 0) + cipherText);
    }
    // 32 bytes that were never encrypted under this key; the test expects them to fail decryption
    // and play as concealed.
    std::string broken = rtpHeader(97, 6, 0) + std::string(32, 'x');
    send(broken);
    ASSERT_EQ(m_Raw.size(), 2u);
    EXPECT_EQ(m_Raw[0], plain);
    EXPECT_EQ(m_Raw[1], plain);
    EXPECT_EQ(m_Played.back(), L) << "an undecryptable packet is concealed";
    EXPECT_TRUE(logged("Failed to decrypt audio packet (sequence number: 6)"));
    // Sequence 1 followed by 5 is reported as a gap, since 2 was expected.
    EXPECT_TRUE(logged("Network dropped audio data (expected 2, but received 5)"));
}

} // namespace
