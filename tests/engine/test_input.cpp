// The input stream without a network: the sender's transport is replaced by a recorder that can
// also hold the sender back. Exact bytes per kind, host generation and family; coalescing and
// merging while the transport is blocked; the caller's errors; and the encryption of the older
// host ranges, checked by decrypting with python3-cryptography.
#include "connection.h"
#include "inputstream.h"
#include "python3ref.h"
#include "rtsp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One packet as the stream handed it to the transport: raw bytes, channel and reliability flag.
struct Sent
{
    std::string bytes;
    uint8_t channel;
    bool reliable;
};

// Shared by the test thread and whichever thread sends, all under `lock`; `changed` is notified
// when a packet is recorded or the transport unblocked, and `log` collects the stream's log lines.
struct Transport
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Sent> sent;
    bool blocked = false;
    std::vector<std::string> log;
};
// Global because record and logLine are plain function pointers with no context; the fixture
// points it at its own Transport in SetUp and clears it after stopping.
Transport* g_Transport;

// Stands in for the network send: it waits while blocked, so events pile up in the stream's queue
// for the coalescing tests; the last flag is ignored and it always returns 0.
int record(const unsigned char* data, int length, uint8_t channel, bool reliable, bool)
{
    std::unique_lock<std::mutex> lock(g_Transport->lock);
    // The predicate covers spurious wakeups and an unblock that came before the wait.
    g_Transport->changed.wait(lock, [] { return !g_Transport->blocked; });
    g_Transport->sent.push_back(
        {std::string(reinterpret_cast<const char*>(data), size_t(length)), channel, reliable});
    // Wakes waitFor, which waits on the same condition variable.
    g_Transport->changed.notify_all();
    return 0;
}

// Lines longer than 1023 characters are truncated by vsnprintf; the lock is needed because
// logged() reads the same vector.
void logLine(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_Transport->lock);
    g_Transport->log.push_back(line);
}

// Two lowercase digits per byte, e.g. 0x0d becomes "0d", the format of the golden strings.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The same key and IV go into the stream configuration and to the decrypt script, so both sides
// share them.
const unsigned char kKey[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
const unsigned char kIv[16] = {0x00, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class InputStream : public ::testing::Test
{
protected:
    void SetUp() override { g_Transport = &m_Transport; }
    void TearDown() override
    {
        // The stream stops before the global is cleared, so nothing reaches record afterwards.
        stop();
        g_Transport = nullptr;
    }

    // AppVersion and HostFeatureFlags are globals the stream reads, so every start sets them anew;
    // the default features are the pen-touch and controller-touch flags.
    void start(const char* version,
               uint32_t features = HOST_FEATURE_PEN_TOUCH | HOST_FEATURE_CONTROLLER_TOUCH)
    {
        StrmInitializeStreamConfiguration(&StreamConfig);
        std::memcpy(StreamConfig.aesKey, kKey, 16);
        std::memcpy(StreamConfig.aesIv, kIv, 16);
        AppVersion = StrmParseHostVersion(version);
        HostFeatureFlags = features;
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
        ListenerCallbacks.logMessage = logLine;
        // The recorder is installed before the stream starts, so the first packet it sends is
        // recorded as sent[0].
        inputSetTransportForTesting(record);
        initializeInputStream();
        // If this ASSERT fails, start returns early and m_Started stays false, so stop does
        // nothing.
        ASSERT_EQ(startInputStream(), 0);
        m_Started = true;
    }

    void stop()
    {
        if (m_Started) {
            // Unblocking first lets a send waiting inside record return before the stream is
            // stopped.
            unblock();
            stopInputStream();
            destroyInputStream();
            inputSetTransportForTesting(nullptr);
            // Resetting the callbacks drops logLine before the next test's start.
            StrmInitializeConnectionCallbacks(&ListenerCallbacks);
            m_Started = false;
        }
    }

    void block()
    {
        std::lock_guard<std::mutex> guard(m_Transport.lock);
        m_Transport.blocked = true;
    }
    void unblock()
    {
        std::lock_guard<std::mutex> guard(m_Transport.lock);
        m_Transport.blocked = false;
        m_Transport.changed.notify_all();
    }

    // Waits until `count` packets went out (generous bound; only a fault runs into it).
    std::vector<Sent> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Transport.lock);
        // After five seconds it returns whatever has arrived, so callers assert the count
        // themselves.
        m_Transport.changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return m_Transport.sent.size() >= count; });
        return m_Transport.sent;
    }
    // What went out once the sender has had time to send everything queued.
    std::vector<Sent> settle()
    {
        // A fixed delay, because coalescing tests cannot know in advance how many packets will
        // come.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::lock_guard<std::mutex> guard(m_Transport.lock);
        return m_Transport.sent;
    }

    // Substring search over every log line so far.
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_Transport.lock);
        for (const std::string& line : m_Transport.log) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Transport m_Transport;
    bool m_Started = false;
};

// The golden tests expect this as the first packet after start for both host strings they use.
const char kStartPacket[] = "000000060d0000000100";

// ---------------------------------------------------------------------------------------------
// Exact bytes.

struct Golden
{
    const char* name;
    const char* version;
    std::function<int()> call;
    // The number of space-separated strings is the number of packets expected.
    const char* bytes; // every packet after the start packet, space-separated
    uint8_t channel;
    bool reliable;
};

class InputGolden : public InputStream, public ::testing::WithParamInterface<Golden>
{};

// Lets gtest print a parameter by its name instead of dumping the std::function.
void PrintTo(const Golden& g, std::ostream* out)
{
    *out << g.name;
}

TEST_P(InputGolden, PacketBytesAreExact)
{
    const Golden& g = GetParam();
    start(g.version);
    ASSERT_EQ(g.call(), 0);
    std::istringstream expected(g.bytes);
    std::vector<std::string> packets;
    for (std::string p; expected >> p;) {
        packets.push_back(p);
    }
    const std::vector<Sent> sent = waitFor(1 + packets.size());
    // An exact count, so an extra packet after the expected ones also fails.
    ASSERT_EQ(sent.size(), 1 + packets.size());
    EXPECT_EQ(hex(sent[0].bytes), kStartPacket);
    for (size_t i = 0; i < packets.size(); i++) {
        EXPECT_EQ(hex(sent[1 + i].bytes), packets[i]) << "packet " << i;
    }
    // Channel and reliability are checked on the first event packet only.
    EXPECT_EQ(sent[1].channel, g.channel);
    EXPECT_EQ(sent[1].reliable, g.reliable);
}

// The two strings differ only in the last field, and the same keyboard call encodes differently
// under them (modifier byte 01 against 00).
const char* const kExt = "7.1.431.-1";
const char* const kGfe = "7.1.431.0";

// Test names come from Golden::name; arrivalExtended expects two packets after start, an arrival
// followed by a controller state, and every other case one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InputGolden,
    ::testing::Values(
        Golden{"keyboard", kExt, [] { return StrmSendKeyboardEvent(0x41, 3, 0x02); },
               "0000000a03000000004100020000", 2, true},
        Golden{"keyboardModifierKeyExtended", kExt,
               [] { return StrmSendKeyboardEvent(short(0x80A1), 3, 0x01); },
               "0000000a0300000000a180010000", 2, true},
        Golden{"keyboardModifierKeyGfe", kGfe,
               [] { return StrmSendKeyboardEvent(short(0x80A1), 3, 0x01); },
               "0000000a0300000000a180000000", 2, true},
        Golden{"keyUpGfeSetsCtrlForItsKey", kGfe,
               [] { return StrmSendKeyboardEvent(short(0x80A2), 4, 0); },
               "0000000a0400000000a280020000", 2, true},
        Golden{"mouseButton", kExt, [] { return StrmSendMouseButtonEvent(7, 3); },
               "000000050800000003", 3, true},
        Golden{"mouseMove", kExt, [] { return StrmSendMouseMoveEvent(10, -3); },
               "0000000807000000000afffd", 3, true},
        Golden{"mousePosition", kExt,
               [] { return StrmSendMousePositionEvent(100, 200, 1920, 1080); },
               "0000000e05000000006400c80000077f0437", 3, true},
        Golden{"scrollClick", kExt, [] { return StrmSendScrollEvent(-1); },
               "0000000a0a000000ff88ff880000", 3, true},
        Golden{"hscroll", kExt, [] { return StrmSendHScrollEvent(2); }, "000000060100005500f0", 3,
               true},
        Golden{"text", kExt, [] { return StrmSendUtf8TextEvent("a", 1); }, "000000051700000061", 6,
               true},
        Golden{"gamepadExtended", kExt,
               [] {
                   return StrmSendMultiControllerEvent(17, 3, 0x12345, 10, 20, 100, -100, 0, 32767);
               },
               "0000001e0c0000001a0001000300140045230a1464009cff0000ff7f9c0001005500", 0x11, true},
        Golden{"gamepadGfe", kGfe,
               [] {
                   return StrmSendMultiControllerEvent(5, 0x1F3, 0x200000 | 0x1000, 1, 2, 3, 4, 5,
                                                       6);
               },
               "0000001e0c0000001a000100030014000014010203000400050006009c0000005500", 0x11, true},
        Golden{"arrivalExtended", kExt,
               [] { return StrmSendControllerArrivalEvent(2, 0x7, 1, 0x12345678, 0xFF); },
               "0000000c040000550201ff0078563412 "
               "0000001e0c0000001a000200070014000000000000000000000000009c0000005500",
               0x12, true},
        Golden{"battery", kExt, [] { return StrmSendControllerBatteryEvent(1, 2, 90); },
               "000000080700005501025a00", 0x11, true},
        Golden{"motion", kExt,
               [] { return StrmSendControllerMotionEvent(0, 1, 1.0f, 0.0f, -1.0f); },
               "0000001406000055000100000000803f00000000000080bf", 0x20, false},
        Golden{"controllerTouch", kExt,
               [] { return StrmSendControllerTouchEvent(3, 1, 7, 0.5f, 0.25f, 1.0f); },
               "000000180500005503010000070000000000003f0000803e0000803f", 0x13, true},
        Golden{"touchHover", kExt,
               [] { return StrmSendTouchEvent(0, 9, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0xFFFF); },
               "00000020020000550000ffff090000000000003f0000003f000000000000000000000000", 5,
               false},
        Golden{"pen", kExt,
               [] { return StrmSendPenEvent(1, 1, 2, 0.5f, 0.5f, 1.0f, 0, 0, 0xFFFF, 0xFF); },
               "0000002003000055010102000000003f0000003f0000803fffffff000000000000000000", 4,
               true}),
    [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Coalescing and merging while the transport is blocked.

int16_t be16(const std::string& s, size_t at)
{
    // Signed big-endian: in the mouseMove golden packet bytes 8-9 are 00 0a (10) and bytes 10-11
    // are ff fd (-3).
    return int16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

TEST_F(InputStream, ManyMovesSumIntoBoundedChunks)
{
    block();
    start(kExt);
    // 100 moves of 1000 make 100000; with each chunk at most 32767, three full chunks take 98301
    // and a fourth carries 1699.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(StrmSendMouseMoveEvent(1000, 0), 0);
    }
    unblock();
    const std::vector<Sent> sent = settle();
    long total = 0;
    size_t moves = 0;
    // Index 0 is the start packet.
    for (size_t i = 1; i < sent.size(); i++) {
        const int16_t dx = be16(sent[i].bytes, 8);
        EXPECT_LE(dx, 32767);
        EXPECT_EQ(be16(sent[i].bytes, 10), 0);
        total += dx;
        moves++;
    }
    EXPECT_EQ(total, 100000);
    EXPECT_EQ(moves, 4u) << "three full chunks and the rest";
}

TEST_F(InputStream, OppositeMovesCancel)
{
    block();
    start(kExt);
    ASSERT_EQ(StrmSendMouseMoveEvent(5, -5), 0);
    ASSERT_EQ(StrmSendMouseMoveEvent(-5, 5), 0);
    ASSERT_EQ(StrmSendMouseMoveEvent(0, 0), 0);
    unblock();
    // The first two moves sum to zero and a zero move adds nothing, so no move packet goes out.
    EXPECT_EQ(settle().size(), 1u) << "only the start packet";
}

TEST_F(InputStream, GamepadStatesMergeOnlyWithTheSameButtons)
{
    block();
    start(kExt);
    ASSERT_EQ(StrmSendMultiControllerEvent(0, 1, 0x1000, 0, 0, 1, 1, 1, 1), 0);
    ASSERT_EQ(StrmSendMultiControllerEvent(0, 1, 0x1000, 9, 9, 2, 2, 2, 2), 0);
    ASSERT_EQ(StrmSendMultiControllerEvent(0, 1, 0x1000, 7, 8, 3, 3, 3, 3), 0); // merged
    ASSERT_EQ(StrmSendMultiControllerEvent(0, 1, 0x2000, 7, 8, 3, 3, 3, 3), 0); // new buttons
    ASSERT_EQ(StrmSendMultiControllerEvent(1, 3, 0x2000, 7, 8, 3, 3, 3, 3), 0); // other pad
    unblock();
    const std::vector<Sent> sent = settle();
    // The merged state, the state with new buttons and the other controller's state.
    ASSERT_EQ(sent.size(), 1u + 3u);
    // In the gamepadExtended golden packet, bytes 16-17 hold the low button bits (0x12345 gives 45
    // 23), byte 18 the fourth argument (10 gives 0a) and bytes 20-21 the sixth (100 gives 64 00).
    EXPECT_EQ(uint8_t(sent[1].bytes[18]), 7) << "the newest triggers";
    EXPECT_EQ(uint8_t(sent[1].bytes[20]), 3) << "and sticks";
    // The high byte of the low button bits, so 0x2000 gives 0x20.
    EXPECT_EQ(uint8_t(sent[2].bytes[17]), 0x20);
    EXPECT_EQ(sent[3].channel, 0x11);
}

TEST_F(InputStream, PenHoversWithTheSameButtonsCollapseToTheNewest)
{
    block();
    start(kExt);
    // Three hover events with identical buttons while the transport is blocked.
    for (float x : {0.1f, 0.2f, 0.3f}) {
        ASSERT_EQ(StrmSendPenEvent(0, 1, 0, x, 0.5f, 0, 0, 0, 0xFFFF, 0xFF), 0);
    }
    unblock();
    const std::vector<Sent> sent = settle();
    ASSERT_EQ(sent.size(), 2u);
    float x;
    // In the pen golden packet bytes 12-15 are 00 00 00 3f, 0.5f as a little-endian float, so
    // memcpy into a float reads it on a little-endian host.
    std::memcpy(&x, sent[1].bytes.data() + 12, 4);
    EXPECT_EQ(x, 0.3f);
}

TEST_F(InputStream, GfeScrollIsBatchedIntoWholeDetents)
{
    start(kGfe);
    // 60 + 60 reaches one 120 step and is sent; the third 60 is held back.
    ASSERT_EQ(StrmSendHighResScrollEvent(60), 0);
    ASSERT_EQ(StrmSendHighResScrollEvent(60), 0);
    ASSERT_EQ(StrmSendHighResScrollEvent(60), 0);
    ASSERT_EQ(StrmSendHighResScrollEvent(-60), 0); // direction change drops the leftover 60
    std::vector<Sent> sent = settle();
    ASSERT_EQ(sent.size(), 2u);
    // The same 120 sits at offsets 8 and 10, as in the scrollClick golden packet, where one click
    // down gives ff88 (-120) twice.
    EXPECT_EQ(be16(sent[1].bytes, 8), 120);
    EXPECT_EQ(be16(sent[1].bytes, 10), 120);
}

TEST_F(InputStream, TextIsSentOneCharacterAtATime)
{
    start(kExt);
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a é € 😀
    ASSERT_EQ(StrmSendUtf8TextEvent(text.data(), unsigned(text.size())), 0);
    const std::vector<Sent> sent = waitFor(5);
    ASSERT_EQ(sent.size(), 5u);
    size_t at = 0;
    for (int i = 1; i <= 4; i++) {
        // Character i of this string takes i bytes in UTF-8, after the 8-byte header seen in the
        // text golden packet.
        EXPECT_EQ(sent[size_t(i)].bytes.size(), size_t(8 + i));
        EXPECT_EQ(sent[size_t(i)].bytes.substr(8), text.substr(at, size_t(i)));
        at += size_t(i);
    }
    // A character cut off at the end of the text is not read past the end.
    ASSERT_EQ(StrmSendUtf8TextEvent("b\xe2\x82", 3), 0);
    const std::vector<Sent> after = settle();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[5].bytes.substr(8), "b");
    EXPECT_FALSE(logged("\xe2")) << "typed text stays out of the log";
}

TEST_F(InputStream, CallerErrorsAreRefused)
{
    const struct
    {
        const char* version;
        uint32_t features;
        std::function<int()> call;
        int result;
    } cases[] = {
        {kExt, 0xFF, [] { return StrmSendControllerMotionEvent(0, 3, 0, 0, 0); }, -3},
        {kExt, 0, [] { return StrmSendControllerMotionEvent(0, 1, 0, 0, 0); }, -5501},
        {kExt, 0, [] { return StrmSendControllerTouchEvent(0, 1, 0, 0, 0, 0); }, -5501},
        {kExt, 0, [] { return StrmSendTouchEvent(1, 0, 0, 0, 0, 0, 0, 0); }, -5501},
        {kExt, 0, [] { return StrmSendPenEvent(1, 1, 0, 0, 0, 0, 0, 0, 0, 0); }, -5501},
        {kGfe, 0xFF, [] { return StrmSendHScrollEvent(1); }, -5501},
        {kGfe, 0xFF, [] { return StrmSendControllerBatteryEvent(0, 1, 1); }, -5501},
        {kExt, 0xFF, [] { return StrmSendMultiControllerEvent(-1, 1, 0, 0, 0, 0, 0, 0, 0); }, -3},
        {kExt, 0xFF, [] { return StrmSendControllerBatteryEvent(16, 1, 1); }, -3},
        {kExt, 0xFF, [] { return StrmSendControllerArrivalEvent(200, 1, 1, 0, 0); }, -3},
        {kExt, 0xFF, [] { return StrmSendMouseButtonEvent(9, 1); }, -3},
        {kExt, 0xFF, [] { return StrmSendMouseButtonEvent(7, 6); }, -3},
        {kExt, 0xFF, [] { return StrmSendKeyboardEvent(0x41, 5, 0); }, -3},
        {kExt, 0xFF, [] { return StrmSendMousePositionEvent(1, 1, 0, 100); }, -3},
        {kExt, 0xFF, [] { return StrmSendUtf8TextEvent(nullptr, 4); }, -3},
    };
    for (const auto& c : cases) {
        // Each case gets its own start and stop so that its host version and flags apply.
        start(c.version, c.features);
        EXPECT_EQ(c.call(), c.result);
        stop();
    }
    // After the last stop the stream is not running, which gives -2.
    EXPECT_EQ(StrmSendKeyboardEvent(0x41, 3, 0), -2) << "not running";
}

TEST_F(InputStream, FullQueueRefusesAndReports)
{
    block();
    start(kExt);
    int result = 0;
    // The transport is blocked, so events stay queued until the queue refuses one; the loop stops
    // at the first non-zero result.
    for (int i = 0; i < 200 && result == 0; i++) {
        result = StrmSendKeyboardEvent(0x41, 3, 0);
    }
    // A full queue gives the positive value 2, unlike the negative argument errors.
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(logged("Input queue reached maximum size limit"));
}

// ---------------------------------------------------------------------------------------------
// Encryption of the hosts whose control stream is not encrypted.

// Decrypts the packets as such a host would, independently: GCM with the nonce taken from the
// previous ciphertext, or one CBC chain across packets.
const char kDecryptScript[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); iv = bytes.fromhex(sys.argv[2]); mode = sys.argv[3]
cbc = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
out = []
for wire in sys.argv[4:]:
    wire = bytes.fromhex(wire)
    n = int.from_bytes(wire[:4], 'big'); body = wire[4:]
    assert n == len(body)
    if mode == 'gcm':
        tag, ct = body[:16], body[16:]
        plain = AESGCM(key).decrypt(iv, ct + tag, None)
        if len(body) >= 32:
            iv = ct[-16:]
    else:
        plain = cbc.update(body)
        size = int.from_bytes(plain[:4], 'big') + 4
        pad = plain[size:]
        assert all(b == len(pad) for b in pad), 'bad padding'
        plain = plain[:size]
    out.append(plain.hex())
print(' '.join(out))
)";

// `mode` tells the script which decryption to apply.
struct CipherCase
{
    const char* version;
    const char* mode;
};

class InputCipher : public InputStream, public ::testing::WithParamInterface<CipherCase>
{};

void PrintTo(const CipherCase& c, std::ostream* out)
{
    *out << c.version;
}

TEST_P(InputCipher, HostDecryptsEveryPacket)
{
    start(GetParam().version);
    // Short and long packets, so that the nonce chaining and the padding both show.
    ASSERT_EQ(StrmSendMouseButtonEvent(7, 1), 0);
    ASSERT_EQ(StrmSendKeyboardEvent(0x41, 3, 0), 0);
    ASSERT_EQ(StrmSendMultiControllerEvent(0, 1, 0x1000, 1, 2, 3, 4, 5, 6), 0);
    ASSERT_EQ(StrmSendMouseButtonEvent(8, 1), 0);
    ASSERT_EQ(StrmSendMousePositionEvent(1, 2, 3, 4), 0);
    const bool startPacket = IsHostVersionAtLeast(7, 1, 0);
    const size_t expected = (startPacket ? 1 : 0) + 5;
    const std::vector<Sent> sent = waitFor(expected);
    ASSERT_EQ(sent.size(), expected);
    // Every packet, the start packet included, goes to the script in order, because both the GCM
    // nonce and the CBC state carry from one packet to the next.
    std::vector<std::string> args = {hex(std::string(reinterpret_cast<const char*>(kKey), 16)),
                                     hex(std::string(reinterpret_cast<const char*>(kIv), 16)),
                                     GetParam().mode};
    for (const Sent& s : sent) {
        args.push_back(hex(s.bytes));
    }
    std::string plain;
    // The script's asserts on the length prefix and the padding, and the GCM tag check, raise in
    // Python on any mismatch.
    ASSERT_TRUE(runPython3(kDecryptScript, args, &plain)) << "the host could not decrypt";
    std::istringstream packets(plain);
    std::vector<std::string> decoded;
    for (std::string p; packets >> p;) {
        decoded.push_back(p);
    }
    ASSERT_EQ(decoded.size(), expected);
    const size_t first = startPacket ? 1 : 0;
    // From major version 5 the mouse-button type byte is 08 instead of 07, and the mouse-position
    // type byte 09 instead of 08.
    const bool gen5 = AppVersion.major >= 5;
    EXPECT_EQ(decoded[first], std::string("00000005") + (gen5 ? "08" : "07") + "00000001");
    EXPECT_EQ(decoded[first + 1], "0000000a03000000004100000000");
    EXPECT_EQ(decoded[first + 3].substr(8, 2), gen5 ? "09" : "08");
}

// Two GCM hosts and four CBC hosts.
INSTANTIATE_TEST_SUITE_P(
    Ranges, InputCipher,
    ::testing::Values(CipherCase{"7.1.415.-1", "gcm"}, CipherCase{"7.0.0.0", "gcm"},
                      CipherCase{"6.0.0.0", "cbc"}, CipherCase{"5.0.0.0", "cbc"},
                      CipherCase{"4.0.0.0", "cbc"}, CipherCase{"3.0.0.0", "cbc"}));

TEST_F(InputStream, ShortPacketNonceReuseIsWarnedOncePerConnection)
{
    // In the decrypt script a packet whose body is shorter than 32 bytes leaves the nonce
    // unchanged, so the second short mouse-button packet reuses the first one's nonce.
    start("7.1.415.-1");
    ASSERT_EQ(StrmSendMouseButtonEvent(7, 1), 0);
    ASSERT_EQ(StrmSendMouseButtonEvent(8, 1), 0);
    // Start packet plus the two button packets; the count must be exactly one across both.
    waitFor(3);
    int warnings = 0;
    {
        std::lock_guard<std::mutex> guard(m_Transport.lock);
        for (const std::string& line : m_Transport.log) {
            warnings += line.find("encryption nonce") != std::string::npos;
        }
    }
    EXPECT_EQ(warnings, 1);
}

} // namespace
