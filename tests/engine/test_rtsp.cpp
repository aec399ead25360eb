// The RTSP pieces with rules of their own: message building and parsing, the host's numbers,
// DESCRIBE processing, the target URL and the "rtspenc://" framing (checked against Debian's
// python3-cryptography run as /usr/bin/python3, an independent AES-GCM).
#include "cipher.h"
#include "connection.h"
#include "rtsp.h"

#include <gtest/gtest.h>

#include "python3ref.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every formatted log line since the last clear; a global because the log callback is a plain
// function pointer with no context argument.
std::vector<std::string> g_Log;

// Formats into a 1024-byte buffer, so vsnprintf cuts longer lines, and stores the line with its
// trailing newline, since logged compares whole lines.
void captureLog(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_Log.push_back(line);
}

class RtspTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Log.clear();
        ListenerCallbacks.logMessage = captureLog;
    }
    // Unhooks the callback so code run after this fixture no longer writes into g_Log.
    void TearDown() override { ListenerCallbacks.logMessage = nullptr; }
    // Exact whole-line match, not a substring search.
    static bool logged(const std::string& line)
    {
        for (const std::string& l : g_Log) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
};

// Session is set second and replaced fourth, yet it serializes second with the new value: a
// repeated name keeps its first slot. The output is the request line, one Name: value line per
// header, a blank line, then the payload verbatim.
TEST_F(RtspTest, RequestKeepsHeaderOrderAndReplacesSameName)
{
    RtspMessage request;
    request.method = "ANNOUNCE";
    request.target = "streamid=video";
    request.setHeader("CSeq", "7");
    request.setHeader("Session", "old");
    request.setHeader("Content-length", "3");
    request.setHeader("Session", "abc");
    request.payload = "v=0";
    EXPECT_EQ(rtspSerializeRequest(request), "ANNOUNCE streamid=video RTSP/1.0\r\n"
                                             "CSeq: 7\r\n"
                                             "Session: abc\r\n"
                                             "Content-length: 3\r\n"
                                             "\r\n"
                                             "v=0");
}

TEST_F(RtspTest, ParsesRepliesAndRequests)
{
    // The defaults let a rejected text give only text and ok.
    struct
    {
        const char* text;
        bool ok;
        bool isRequest = false;
        int status = 0;
        const char* statusText = "";
        const char* method = "";
        const char* target = "";
        const char* session = nullptr; // "Session" header, null = absent
        const char* payload = "";
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: DEADBEEF;timeout = 90\r\n\r\n", true, false, 200,
         "OK", "", "", "DEADBEEF;timeout = 90", ""},
        {"RTSP/1.0 404 Not Found\r\n\r\n", true, false, 404, "Not Found", "", "", nullptr, ""},
        {"RTSP/1.0 200 OK\r\nSession: a\r\nSession: b\r\n\r\nv=0\r\nm=x\r\n", true, false, 200,
         "OK", "", "", "b", "v=0\r\nm=x\r\n"},
        {"OPTIONS rtsp://h:1 RTSP/1.0\r\nSession:x\r\n\r\n", true, true, 0, "", "OPTIONS",
         "rtsp://h:1", "", ""},
        {"RTSP/1.0 200 OK\r\nSession x1\r\n\r\n", true, false, 200, "OK", "", "", "1", ""},
        {"RTSP/1.0 99999999999999 Big\r\n\r\n", true, false, 2147483647, "Big", "", "", nullptr,
         ""},
        {"RTSP/1.0 2x0 OK\r\n\r\n", false},
        {"RTSP/2.0 200 OK\r\n\r\n", false},
        {"PLAY / HTTP/1.1\r\n\r\n", false},
        {"RTSP/1.0 200 OK\r\nno-separator-line\r\n\r\n", false},
        {"garbage", false},
        {"", false},
    };
    // Worked: an overflowing status code saturates to 2147483647 instead of failing, a repeated
    // Session header keeps its last value b, and the payload is everything after the blank line,
    // CRLFs included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g_Log.clear();
        RtspMessage message;
        const std::string text = c.text;
        // The parser is given an explicit length, so the empty text is a zero-length buffer.
        ASSERT_EQ(rtspParseMessage(text.data(), text.size(), &message), c.ok);
        if (!c.ok) {
            // Every rejected text logs this same line, whether it looked like a reply or a
            // request.
            EXPECT_TRUE(logged("Failed to parse RTSP response\n"));
            continue;
        }
        EXPECT_EQ(message.isRequest, c.isRequest);
        EXPECT_EQ(message.statusCode, c.status);
        EXPECT_EQ(message.statusText, c.statusText);
        EXPECT_EQ(message.method, c.method);
        EXPECT_EQ(message.target, c.target);
        // Only RTSP/1.0 is accepted, so every parsed message carries it.
        EXPECT_EQ(message.protocol, "RTSP/1.0");
        const std::string* session = message.header("Session");
        EXPECT_EQ(session != nullptr, c.session != nullptr);
        if (session != nullptr && c.session != nullptr) {
            EXPECT_EQ(*session, c.session);
        }
        EXPECT_EQ(message.header("session"), nullptr); // lookup is case-sensitive
        EXPECT_EQ(message.payload, c.payload);
    }
}

// Worked: server_port=48000-48001 yields 48000, the first number; 0, 65536, a 20-digit number, an
// empty value, a missing server_port and a null transport all yield the fallback 9.
TEST_F(RtspTest, HostNumbersSaturateToTheirWidth)
{
    struct
    {
        const char* transport;
        uint16_t expected;
    } ports[] = {
        {"server_port=48000-48001", 48000},
        {"unicast;server_port=1", 1},
        {"server_port=0", 9},
        {"server_port=65536", 9},
        {"server_port=99999999999999999999", 9},
        {"server_port=", 9},
        {"client_port=5", 9},
    };
    for (const auto& p : ports) {
        const std::string transport = p.transport;
        EXPECT_EQ(rtspParseServerPort(&transport, 9), p.expected) << p.transport;
    }
    EXPECT_EQ(rtspParseServerPort(nullptr, 9), 9);

    // Each a=name:value line is read as an unsigned 32-bit number: 0x3 after a space reads as hex
    // 3, the leading 0 of 017 makes it octal 15, an overflow saturates to 0xFFFFFFFF and a
    // negative value reads as 0.
    const char* describe = "a=x-ss-general.featureFlags: 0x3\r\n"
                           "a=x-ss-general.encryptionSupported:017\r\n"
                           "a=x-ss-general.encryptionRequested:99999999999999999999\r\n"
                           "a=x-nv-negative:-5\r\n"
                           "a=x-nv-empty:\r\n"
                           "-1\r\n"
                           "a=x-nv-nocolon\r\n"
                           "a=x-nv-later:7\r\n";
    EXPECT_EQ(rtspReadAttribute(describe, "x-ss-general.featureFlags"), 3u);
    EXPECT_EQ(rtspReadAttribute(describe, "x-ss-general.encryptionSupported"), 15u);
    EXPECT_EQ(rtspReadAttribute(describe, "x-ss-general.encryptionRequested"), 0xFFFFFFFFu);
    EXPECT_EQ(rtspReadAttribute(describe, "x-nv-negative"), 0u);
    // Neither the next line's number nor another attribute's colon belongs to an attribute.
    EXPECT_EQ(rtspReadAttribute(describe, "x-nv-empty"), 0u);
    EXPECT_EQ(rtspReadAttribute(describe, "x-nv-nocolon"), 0u);
    EXPECT_EQ(rtspReadAttribute(describe, "x-missing"), 0u);
    // A text holding only the name, with no colon, also reads as 0.
    EXPECT_EQ(rtspReadAttribute("x-nv-nocolon", "x-nv-nocolon"), 0u);
}

TEST_F(RtspTest, SurroundParameters)
{
    // The layouts differ only in the number shifted into bits 8 and up, which is the channel count
    // the not-found message reports.
    const int six = 0xCA | (6 << 8);
    const int eight = 0xCA | (8 << 8);
    struct
    {
        const char* describe;
        int layout;
        int result;
        int streams = 0;
        int coupled = 0;
        std::vector<int> mapping = {};
        bool highQuality = false;
    } cases[] = {
        {"a=fmtp:97 surround-params=642014523\r\n", six, 0, 4, 2, {0, 1, 4, 3, 5, 2}, false},
        {"a=fmtp:97 surround-params=642014523\r\na=fmtp:97 surround-params=660012345\r\n",
         six,
         0,
         4,
         2,
         {0, 1, 4, 3, 5, 2},
         true},
        {"a=fmtp:97 surround-params=85301472356\r\n",
         eight,
         0,
         5,
         3,
         {0, 1, 4, 6, 7, 2, 3, 5},
         false},
        {"", 0xCA | (2 << 8), 0, 1, 1, {0, 1}, false},
        {"a=fmtp:97 surround-params=6x2014523", six, -1},
        {"a=fmtp:97 surround-params=64y014523", six, -2},
        {"a=fmtp:97 surround-params=6420145z3", six, -3},
        {"a=fmtp:97 surround-params=64201", six, -3},
        {"a=fmtp:97 surround-params=8", six, 0, 4, 2, {0, 4, 1, 5, 2, 3}, false},
        {"nothing here", eight, -4},
    };
    // A surround-params value is the channel count, streams, coupled streams, then one mapping
    // digit per channel; the normal-quality mapping moves the last digit to position 3. Worked:
    // 642014523 gives 4 streams, 2 coupled and digits 0 1 4 5 2 3, stored as 0 1 4 3 5 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.describe);
        // A failure reports where parsing stopped: -1 for a bad stream digit, -2 for a bad coupled
        // digit, -3 for a bad or short mapping, -4 when eight channels find no parameters.
        ASSERT_EQ(rtspParseSurroundParameters(c.describe, c.layout), c.result);
        if (c.result != 0) {
            continue;
        }
        // The configs and HighQualitySurroundSupported are globals, so these checks read what this
        // iteration's call just wrote.
        EXPECT_EQ(NormalQualityOpusConfig.sampleRate, 48000);
        EXPECT_EQ(NormalQualityOpusConfig.channelCount, int(c.mapping.size()));
        EXPECT_EQ(NormalQualityOpusConfig.streams, c.streams);
        EXPECT_EQ(NormalQualityOpusConfig.coupledStreams, c.coupled);
        for (size_t i = 0; i < c.mapping.size(); i++) {
            EXPECT_EQ(NormalQualityOpusConfig.mapping[i], c.mapping[i]) << i;
        }
        EXPECT_EQ(HighQualitySurroundSupported, c.highQuality);
    }
    // The second occurrence is the high-quality layout, taken as sent (no reordering).
    rtspParseSurroundParameters(cases[1].describe, six);
    const unsigned char expected[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(HighQualityOpusConfig.streams, 6);
    EXPECT_EQ(HighQualityOpusConfig.coupledStreams, 0);
    EXPECT_EQ(0, memcmp(HighQualityOpusConfig.mapping, expected, 6));
    g_Log.clear();
    rtspParseSurroundParameters("x", six);
    EXPECT_TRUE(logged("No surround parameters found for channel count: 6\n"));
}

TEST_F(RtspTest, VideoFormatChoice)
{
    // AV1/90000 marks AV1 as offered and the sprop-parameter-sets text marks HEVC; text with
    // neither leaves only H.264.
    const char* av1 = "a=rtpmap:98 AV1/90000\r\n";
    const char* hevc = "a=fmtp:96 sprop-parameter-sets=AAAAAU\r\n";
    const char* both = "AV1/90000 sprop-parameter-sets=AAAAAU";
    const int allHost = SCM_AV1_HIGH10_444 | SCM_AV1_MAIN10 | SCM_AV1_HIGH8_444 |
                        SCM_HEVC_REXT10_444 | SCM_HEVC_MAIN10 | SCM_HEVC_REXT8_444 |
                        SCM_H264_HIGH8_444;
    struct
    {
        const char* describe;
        int client;
        int host;
        int expected;
    } cases[] = {
        {both, 0xFFFF, allHost, VFMT_AV1_444_10},
        {both, VFMT_AV1 | VFMT_AV1_MAIN10 | VFMT_AV1_444, allHost, VFMT_AV1_MAIN10},
        {av1, VFMT_AV1 | VFMT_AV1_444, allHost, VFMT_AV1_444},
        {av1, VFMT_AV1_444_10, SCM_AV1_MAIN10, VFMT_AV1},
        {hevc, 0xFFFF, allHost, VFMT_HEVC_444_10},
        {hevc, VFMT_HEVC | VFMT_HEVC_MAIN10, allHost, VFMT_HEVC_MAIN10},
        {hevc, VFMT_HEVC | VFMT_HEVC_444, SCM_HEVC_REXT8_444, VFMT_HEVC_444},
        {hevc, VFMT_AV1 | VFMT_H264, allHost, VFMT_H264},
        {"", VFMT_HEVC, allHost, VFMT_H264},
        {"", VFMT_H264 | VFMT_H264_444, allHost, VFMT_H264_444},
        {"", VFMT_H264 | VFMT_H264_444, 0, VFMT_H264},
    };
    // Worked: with AV1 offered and every bit on both sides, AV1 4:4:4 10-bit wins; without that
    // bit on the client, 10-bit Main is picked over 8-bit 4:4:4. H.264 4:4:4 also needs
    // SCM_H264_HIGH8_444 from the host.
    for (const auto& c : cases) {
        EXPECT_EQ(rtspChooseVideoFormat(c.describe, c.client, c.host, 1920, 1080), c.expected)
            << c.describe << " client " << std::hex << c.client;
    }
    g_Log.clear();
    // Above 4K, falling back to H.264 when HEVC was wanted also logs a warning.
    EXPECT_EQ(rtspChooseVideoFormat("", VFMT_HEVC, allHost, 5120, 2880), VFMT_H264);
    EXPECT_TRUE(logged("WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K "
                       "using H.264 will likely fail!\n"));
}

TEST_F(RtspTest, EncryptionDecision)
{
    const std::string kNoVideoEncryption =
        "WARNING: video encryption was asked for, but the host does not support it; the video is "
        "not encrypted\n";
    const std::string kNoAudioEncryption =
        "WARNING: audio encryption was asked for, but the host does not support it; the audio is "
        "not encrypted\n";
    // supported and requested are the host's bit masks and clientFlags the client's wishes; the
    // result is the mask of enabled bits, and audio reports whether audio ends up encrypted.
    struct
    {
        uint32_t supported;
        uint32_t requested;
        int clientFlags;
        uint32_t enabled;
        bool audio;
        std::vector<std::string> log;
    } cases[] = {
        {0, 0, 0x3, 0, false, {kNoVideoEncryption, kNoAudioEncryption}},
        {0x7, 0, 0x3, 0x7, true, {}},
        {0x7, 0, 0, 0x1, false, {}},
        {0x3,
         0x2,
         0,
         0x3,
         false,
         {"Enabling video encryption by host request despite client opt-out. Performance may "
          "suffer!"}},
        {0x4,
         0x4,
         0,
         0x4,
         true,
         {"Enabling audio encryption by host request despite client opt-out. Audio quality may "
          "suffer!"}},
        // Asked for but unsupported: no override, and the user can find out.
        {0, 0x2, 0x2, 0, false, {kNoVideoEncryption}},
        {0x3, 0, 0x3, 0x3, false, {kNoAudioEncryption}},
    };
    // Worked: supported 0x7 with client 0x3 enables 0x7 and audio; with client 0 only 0x1 stays
    // on; a host-requested bit is enabled despite the client and logged; a wish the host cannot
    // meet is logged and left off. audio is set exactly in the cases whose mask includes 0x4.
    for (const auto& c : cases) {
        g_Log.clear();
        bool audio = false;
        EXPECT_EQ(rtspDecideEncryption(c.supported, c.requested, c.clientFlags, &audio), c.enabled)
            << c.supported << "/" << c.requested << "/" << c.clientFlags;
        EXPECT_EQ(audio, c.audio);
        // The log must match line for line, so an unexpected extra warning fails the case too.
        EXPECT_EQ(g_Log, c.log) << c.supported << "/" << c.requested << "/" << c.clientFlags;
    }
}

TEST_F(RtspTest, TargetUrlAndHostText)
{
    struct
    {
        int bitrate;
        bool slowAudio;
        bool remote;
        int channels;
        const char* url;
        bool enet;
        bool ok;
        const char* target = "";
        const char* host = "";
    } cases[] = {
        {10000, false, false, 2, "rtsp://10.0.0.2:48010", false, true, "rtsp://0.0.0.0:48010",
         "0.0.0.0"},
        {20000, true, false, 2, "rtsp://10.0.0.2:48010", true, true, "rtspru://0.0.0.0:48010",
         "0.0.0.0"},
        {20000, false, true, 6, "rtsp://10.0.0.2:48010", false, true, "rtsp://0.0.0.0:48010",
         "0.0.0.0"},
        {20000, false, false, 2, "rtsp://10.0.0.2:48010", false, true, "rtsp://10.0.0.2:48010",
         "10.0.0.2"},
        {20000, false, false, 2, "rtspenc://[fd00::2]:48010", false, true,
         "rtspenc://[fd00::2]:48010", "[fd00::2]"},
        {20000, false, false, 2, "rtsp://host.example/path", false, true,
         "rtsp://host.example/path", "host.example"},
        {20000, false, false, 2, nullptr, false, true, "rtsp://192.168.1.5:48010", "192.168.1.5"},
        {20000, false, false, 2,
         "rtsp://a-very-long-host-name-that-does-not-fit-into-the-host-text-field.example:1", false,
         true, "rtsp://192.168.1.5:48010", "192.168.1.5"},
        {20000, false, false, 2, "rtsp://10.0.0.2:48010\r\nX-Evil: 1", false, false},
        {20000, false, false, 2, "rtsp://10.0.0.2:48010 RTSP/1.0", false, false},
    };
    // Worked: at 10000 kbps, with slow audio on ENet, or remote with six channels, the given URL
    // is set aside for an all-zero host, and the slow-audio ENet case also switches to the rtspru
    // scheme. Otherwise the URL is kept and its host text taken, brackets kept for IPv6 and the
    // path dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url != nullptr ? c.url : "(none)");
        // When the URL is absent, or its host is too long for the host text, target and host come
        // from the fallback address and port 48010; a URL holding CRLF or a space is refused.
        RtspTargetInputs in = {c.bitrate, c.slowAudio,   c.remote, c.channels,
                               c.url,     "192.168.1.5", c.enet,   48010};
        std::string target, host;
        ASSERT_EQ(rtspBuildTarget(in, &target, &host), c.ok);
        if (c.ok) {
            EXPECT_EQ(target, c.target);
            EXPECT_EQ(host, c.host);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The encrypted framing against python3-cryptography.

const char kGcmScript[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
op, key, iv, data = sys.argv[1:5]
g = AESGCM(bytes.fromhex(key))
if op == 'enc':
    out = g.encrypt(bytes.fromhex(iv), bytes.fromhex(data), None)
    print(out[-16:].hex() + out[:-16].hex())
else:
    d = bytes.fromhex(data)
    print(g.decrypt(bytes.fromhex(iv), d[16:] + d[:16], None).hex() or '-')
)";

// Two lowercase hex digits per byte; digits holds the two and the terminator.
std::string hex(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        text += digits;
    }
    return text;
}

std::string unhex(const std::string& text)
{
    std::string bytes;
    // i + 1 < size reads whole pairs only, so a single trailing character is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Runs the reference; "enc" gives tag + ciphertext, "dec" takes them and gives the plaintext.
// Empty when python failed (e.g. a wrong tag).
std::string python(const char* op, const std::string& key, const std::string& iv,
                   const std::string& data)
{
    std::string text;
    if (!runPython3(kGcmScript, {op, hex(key), hex(iv), hex(data)}, &text)) {
        return {};
    }
    // The script prints - for an empty plaintext; it becomes an empty string again, which reads
    // the same as a failure.
    return text == "-" ? std::string() : unhex(text);
}

const std::string kKey = "0123456789abcdef";

// 12-byte GCM IV: the sequence little-endian in bytes 0-3, zeros in 4-9 and two direction letters
// in 10-11. Worked: sequence 0x01020304 starts 04 03 02 01; requests use C R and host replies H R.
std::string iv(uint32_t sequence, char a, char b)
{
    std::string v(12, '\0');
    v[0] = char(sequence);
    v[1] = char(sequence >> 8);
    v[2] = char(sequence >> 16);
    v[3] = char(sequence >> 24);
    v[10] = a;
    v[11] = b;
    return v;
}

// Big-endian, the byte order of the two frame header words.
std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A host reply framed by the reference.
std::string hostFrame(uint32_t sequence, const std::string& plain)
{
    // A length word with the top bit set, the sequence, then the reference's tag and ciphertext:
    // 24 bytes plus the plaintext.
    return be32(0x80000000u | uint32_t(plain.size())) + be32(sequence) +
           python("enc", kKey, iv(sequence, 'H', 'R'), plain);
}

TEST_F(RtspTest, EncryptedRequestDecryptsWithTheReference)
{
    CipherContext* cipher = cipherCreate();
    const std::string request = "OPTIONS rtspenc://[::1]:48010 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const uint32_t sequence = 0x01020304;
    std::string framed;
    ASSERT_TRUE(rtspEncryptRequest(cipher, reinterpret_cast<const unsigned char*>(kKey.data()),
                                   sequence, request, &framed));
    // 24 is the 4-byte length word, the 4-byte sequence and the 16-byte tag; the GCM ciphertext is
    // as long as the request.
    ASSERT_EQ(framed.size(), 24 + request.size());
    EXPECT_EQ(framed.substr(0, 4), be32(0x80000000u | uint32_t(request.size())));
    EXPECT_EQ(framed.substr(4, 4), be32(sequence));
    // Decrypting with the C R IV checks both the key and that the request used the client's IV for
    // this sequence.
    EXPECT_EQ(python("dec", kKey, iv(sequence, 'C', 'R'), framed.substr(8)), request);
    cipherDestroy(cipher);
}

TEST_F(RtspTest, EncryptedRepliesAreCheckedInOrder)
{
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    const std::string good = hostFrame(77, reply);
    // A failed reference call leaves only the 8 header bytes, so this size check catches it before
    // the cases run.
    ASSERT_EQ(good.size(), 24 + reply.size()) << "reference failed";
    std::string badTag = good;
    // Byte 10 lies inside the tag, which spans bytes 8 to 23.
    badTag[10] ^= 1;
    std::string otherSequence = good;
    otherSequence[7] ^= 1; // the IV no longer matches the one used
    std::string clear = good;
    // Clears the top bit that marks the frame as encrypted.
    clear[0] &= 0x7F;

    struct
    {
        const char* name;
        std::string framed;
        const char* message; // null = accepted
    } cases[] = {
        {"good", good, nullptr},
        {"short", good.substr(0, 24), "RTSP encrypted header too small\n"},
        {"missing top bit", clear, "Rejecting unencrypted RTSP message\n"},
        {"partial", good.substr(0, good.size() - 1), "Rejecting partial encrypted RTSP message\n"},
        {"trailing bytes", good + "x", "Rejecting encrypted RTSP message with excess data\n"},
        {"wrong tag", badTag, "Failed to decrypt RTSP response\n"},
        {"wrong sequence", otherSequence, "Failed to decrypt RTSP response\n"},
    };
    CipherContext* cipher = cipherCreate();
    // Each case breaks exactly one check, and its log line names the check that caught it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_Log.clear();
        std::string plain;
        const bool ok = rtspDecryptReply(
            cipher, reinterpret_cast<const unsigned char*>(kKey.data()), c.framed, &plain);
        EXPECT_EQ(ok, c.message == nullptr);
        if (ok) {
            EXPECT_EQ(plain, reply);
        } else {
            EXPECT_TRUE(logged(c.message));
        }
    }
    cipherDestroy(cipher);
}

// Replies of one handshake carry growing sequence numbers; one that is not newer than the last
// accepted is an earlier reply sent again.
TEST_F(RtspTest, RepliedSequenceNumbersMustGrow)
{
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    // int64_t so -1 can mean nothing accepted yet while every 32-bit sequence, 0xFFFFFFFF
    // included, still compares above it.
    int64_t last = -1;
    const struct
    {
        uint32_t sequence;
        bool accepted;
    } steps[] = {{0, true}, {1, true},  {1, false},          {0, false},
                 {5, true}, {4, false}, {0xFFFFFFFFu, true}, {0xFFFFFFFFu, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sequence);
        g_Log.clear();
        EXPECT_EQ(rtspAcceptReplySequence(hostFrame(step.sequence, reply), &last), step.accepted);
        // Worked: after 5 is accepted, 4 logs sequence 4 after 5; last is read after the call, so
        // a rejection must leave it unchanged.
        EXPECT_EQ(logged("Rejecting replayed RTSP message: sequence " +
                         std::to_string(step.sequence) + " after " + std::to_string(last) + "\n"),
                  !step.accepted);
    }
}

} // namespace
