// The control stream's wire format: the bytes each client message has per host generation, the
// encrypted framing against python3-cryptography, and what the host-message parsers accept.
#include "controlmessages.h"
#include "nettest.h"
#include "python3ref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// kKey and kKeyHex hold the same 16 bytes: the first goes to the engine's cipher calls, the second
// to the python script.
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// Gives two lower-case digits per byte, high nibble first, so "\x1a" becomes "1a".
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

// Reads pairs of hex digits; an odd trailing digit is ignored, and a pair that is not hex makes
// std::stoi throw.
std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Generations by host version: 3, 4, 5, 7.1.400 (6-7 before encryption), 7.1.431.
struct Generation
{
    const char* name;
    int major;
    // Together with major, this selects the table of the 7.1.431 hosts, which encrypt the stream.
    bool at431;
};
const Generation kGen3 = {"gen3", 3, false};
const Generation kGen4 = {"gen4", 4, false};
const Generation kGen5 = {"gen5", 5, false};
const Generation kGen7 = {"gen7", 7, false};
const Generation kGen7Enc = {"7.1.431", 7, true};

// A generation is looked up by its major version and at431 alone; the gen8 case below passes 8
// with at431 set.
ControlMessageTable table(const Generation& g)
{
    return controlMessageTable(g.major, g.at431);
}

TEST(ControlMessages, ClientMessagesPerGeneration)
{
    struct Case
    {
        Generation gen;
        const char* what;
        bool tcp;
        int kind;
        std::string payload;
        const char* expected;
    };
    // The start A payload does not depend on the generation, so one copy built from the gen5 table
    // serves every case.
    const std::string startA = controlStartAPayload(table(kGen5));
    // TCP frames carry the type, then a 16-bit length, then the payload, all little-endian: gen3
    // start A is type 0x1407, length 2, two zero bytes. Enet frames drop the length: gen5 start A
    // is type 0x0305 followed by the same two bytes.
    const Case cases[] = {
        {kGen3, "start A", true, kCtlStartA, startA,
         "0714"
         "0200"
         "0000"},
        {kGen3, "start B", true, kCtlStartB, controlStartBPayload(table(kGen3)),
         "1014"
         "1000"
         "00000000"
         "00000000"
         "00000000"
         "0a000000"},
        {kGen3, "RFI", true, kCtlInvalidateRefFrames, controlInvalidateRefFramesPayload(5, 12),
         "0414"
         "1800"
         "0500000000000000"
         "0c00000000000000"
         "0000000000000000"},
        {kGen4, "start A", true, kCtlStartA, startA,
         "0606"
         "0200"
         "0000"},
        {kGen4, "start B", true, kCtlStartB, controlStartBPayload(table(kGen4)),
         "0906"
         "0100"
         "00"},
        {kGen4, "loss stats", true, kCtlLossStats, controlLossStatsPayload(0x0102030405060708ull),
         "0a06"
         "2000"
         "00000000"
         "32000000"
         "e8030000"
         "0807060504030201"
         "00000000"
         "00000000"
         "14000000"},
        {kGen5, "start A", false, kCtlStartA, startA,
         "0503"
         "0000"},
        {kGen5, "start B", false, kCtlStartB, controlStartBPayload(table(kGen5)),
         "0703"
         "00"},
        {kGen5, "input", false, kCtlInputData, "\x01\x02",
         "0702"
         "0102"},
        {kGen5, "loss stats", false, kCtlLossStats, controlLossStatsPayload(7),
         "0102"
         "00000000"
         "32000000"
         "e8030000"
         "0700000000000000"
         "00000000"
         "00000000"
         "14000000"},
        {kGen7, "start A", false, kCtlStartA, startA,
         "0503"
         "0000"},
        {kGen7, "input", false, kCtlInputData, "\x01",
         "0602"
         "01"},
        {kGen7, "RFI", false, kCtlInvalidateRefFrames, controlInvalidateRefFramesPayload(68, 100),
         "0103"
         "4400000000000000"
         "6400000000000000"
         "0000000000000000"},
        {kGen7, "cursor hide", false, kCtlCursorControl, std::string(1, '\0'),
         "0855"
         "00"},
        {kGen7Enc, "key-frame request", false, kCtlStartA, startA,
         "0203"
         "0000"},
        {kGen7Enc, "start B", false, kCtlStartB, controlStartBPayload(table(kGen7Enc)),
         "0703"
         "00"},
        {kGen7Enc, "cursor show", false, kCtlCursorControl, std::string(1, '\1'),
         "0855"
         "01"},
    };
    for (const Case& c : cases) {
        // The table maps each kind to this generation's wire type, and the same kind changes type
        // across generations: start A is 0x1407, 0x0606 and 0x0305, then 0x0302 on 7.1.431.
        const uint16_t type = table(c.gen).types[c.kind];
        const std::string wire =
            c.tcp ? controlFrameTcp(type, c.payload) : controlFrameEnet(type, c.payload);
        EXPECT_EQ(hex(wire), c.expected) << c.gen.name << " " << c.what;
    }
    // The ping goes through no table; kCtlPingType is used as it stands.
    EXPECT_EQ(hex(controlFrameEnet(kCtlPingType, controlPingPayload())), "0002"
                                                                         "0400"
                                                                         "00000000"
                                                                         "0000");
}

TEST(ControlMessages, HostMessageTypesExistOnlyWhereTheHostSendsThem)
{
    struct Case
    {
        Generation gen;
        int kind;
        uint16_t type;
    };
    // kCtlNoType marks a kind a generation has no type for, such as termination before gen7 or the
    // trigger rumble before 7.1.431.
    const Case cases[] = {
        {kGen5, kCtlRumble, kCtlNoType},       {kGen5, kCtlTermination, kCtlNoType},
        {kGen7, kCtlTermination, 0x0100},      {kGen7, kCtlTriggerRumble, kCtlNoType},
        {kGen7, kCtlCursorShape, kCtlNoType},  {kGen7, kCtlMouseModeSuggestion, 0x5507},
        {kGen7Enc, kCtlTermination, 0x0109},   {kGen7Enc, kCtlTriggerRumble, 0x5500},
        {kGen7Enc, kCtlMotionRequest, 0x5501}, {kGen7Enc, kCtlControllerLed, 0x5502},
        {kGen7Enc, kCtlCursorShape, 0x5509},   {kGen4, kCtlFrameStats, 0x0611},
        {kGen3, kCtlInputData, kCtlNoType},    {{"gen8", 8, true}, kCtlHdrMode, 0x010e},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table(c.gen).types[c.kind], c.type) << c.gen.name << " kind " << c.kind;
    }
}

TEST(ControlMessages, KeyFrameRequestAsInvalidationCoversTheLast32Frames)
{
    // Each row is frame, expected first, expected last. The range ends at the frame and starts 32
    // earlier, clamped at 0, so 100 gives 68..100 and 10 gives 0..10.
    const uint64_t cases[][3] = {{10, 0, 10}, {32, 0, 32}, {100, 68, 100}};
    for (const auto& c : cases) {
        uint64_t first, last;
        controlIdrAsInvalidationRange(c[0], &first, &last);
        EXPECT_EQ(first, c[1]) << c[0];
        EXPECT_EQ(last, c[2]) << c[0];
    }
}

// AES-GCM of python3-cryptography over the nonce and the plaintext the framing promises.
const char kPythonEncrypt[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, nonce, plain = (bytes.fromhex(a) for a in sys.argv[1:4])
out = AESGCM(key).encrypt(nonce, plain, None)
print((out[-16:] + out[:-16]).hex())
)";

// Runs the script with key, nonce and plaintext as hex and returns its hex output, tag first.
std::string pythonEncrypt(const std::string& nonceHex, const std::string& plain)
{
    std::string out;
    EXPECT_TRUE(runPython3(kPythonEncrypt, {kKeyHex, nonceHex, hex(plain)}, &out));
    return out;
}

TEST(ControlMessages, EncryptedFramingMatchesAnIndependentAesGcm)
{
    struct Case
    {
        ControlNonceForm form;
        uint32_t sequence;
        const char* nonceHex; // what the framing must use
    };
    // Standard12 puts the sequence little-endian in the first four nonce bytes, zeros after it,
    // and two fixed bytes at the end. In the Legacy16 case only the low byte shows: 0x1ff gives ff
    // followed by 15 zero bytes.
    const Case cases[] = {
        {ControlNonceForm::Standard12, 0, "000000000000000000004343"},
        {ControlNonceForm::Standard12, 0x01020304, "040302010000000000004343"},
        {ControlNonceForm::Legacy16, 0x1ff, "ff000000000000000000000000000000"},
    };
    CipherContext* cipher = cipherCreate();
    for (const Case& c : cases) {
        std::string framed;
        // The engine encrypts type 0x0302 with two zero payload bytes. Its plaintext is the
        // TCP-style frame (type, length 2, payload), which is what python is given below.
        ASSERT_TRUE(controlEncrypt(cipher, kKey, c.form, c.sequence, 0x0302, std::string(2, '\0'),
                                   &framed));
        // Header: 0x0001, length 4 + 16 + 6, the sequence; then tag and ciphertext.
        std::string header = unhex("0100"
                                   "1a00");
        // The header is built byte by byte, so the expected sequence is little-endian whatever the
        // host's byte order.
        header += char(c.sequence & 0xff);
        header += char((c.sequence >> 8) & 0xff);
        header += char((c.sequence >> 16) & 0xff);
        header += char(c.sequence >> 24);
        // The 8-byte header stays in the clear; everything after it must equal python's tag and
        // ciphertext for the case's nonce.
        EXPECT_EQ(hex(framed.substr(0, 8)), hex(header));
        EXPECT_EQ(hex(framed.substr(8)), pythonEncrypt(c.nonceHex, unhex("0203"
                                                                         "0200"
                                                                         "0000")))
            << c.nonceHex;
    }
    cipherDestroy(cipher);
}

// A host packet as python encrypts it: 'H' 'C' nonce, header, tag, ciphertext.
std::string hostPacket(uint32_t sequence, const std::string& plain)
{
    // The nonce starts with the sequence's bytes in memory order, then six zero bytes, then the
    // host's two fixed bytes.
    const std::string nonce = hex(std::string(reinterpret_cast<const char*>(&sequence), 4)) +
                              "000000000000"
                              "4843";
    const std::string body = unhex(pythonEncrypt(nonce, plain));
    // The length counts the 4-byte sequence and the body. A 5-byte plaintext gives a 21-byte body,
    // length 25 and a 29-byte packet, the size the bad-tag case logs.
    const uint16_t length = uint16_t(4 + body.size());
    std::string packet = unhex("0100");
    packet += char(length & 0xff);
    packet += char(length >> 8);
    packet.append(reinterpret_cast<const char*>(&sequence), 4);
    return packet + body;
}

struct DecodeResult
{
    bool ok;
    ControlHostMessage message;
};

// Uses the Standard12 nonce and the caller's replay window, so passing the same window carries the
// accepted numbers from one call to the next.
DecodeResult decode(CipherContext* cipher, ControlReplayWindow* replay, const std::string& packet)
{
    DecodeResult r;
    r.ok = controlDecodeHostPacket(cipher, kKey, ControlNonceForm::Standard12, replay,
                                   reinterpret_cast<const unsigned char*>(packet.data()),
                                   int(packet.size()), &r.message);
    return r;
}

TEST(ControlMessages, HostPacketsAreCheckedBeforeUse)
{
    NetTest::LogCapture log;
    CipherContext* cipher = cipherCreate();
    const std::string good = hostPacket(7, unhex("0e01"
                                                 "0100"
                                                 "01"));
    std::string badTag = good;
    // Byte 8 is the first tag byte after the 8-byte header, and one flipped bit there must fail
    // authentication.
    badTag[8] ^= 1;
    struct Case
    {
        const char* what;
        std::string packet;
        const char* logged;
    };
    // The refusals are fewer than 2 bytes; a type other than 0x0001; an encrypted packet shorter
    // than its 8-byte header; a length of 0xff that, with the 4 type and length bytes, needs 259
    // against the 8 at hand; a length of 23 too short to decrypt; and a failed tag.
    const Case refused[] = {
        {"runt", "\x01", "Discarding runt control packet: 1 < 2"},
        {"plain type",
         unhex("0200"
               "1a00"
               "00000000"),
         "Discarding unencrypted packet on encrypted control stream: 0002"},
        {"runt encrypted",
         unhex("0100"
               "1a00"),
         "Discarding runt encrypted control packet: 4 < 8"},
        {"length beyond packet",
         unhex("0100"
               "ff00"
               "00000000"),
         "Length exceeds packet boundary (needed 259, got 8)"},
        {"length too small",
         unhex("0100"
               "1700"
               "00000000") +
             std::string(19, '\0'),
         "Received runt packet (23). Unable to decrypt."},
        {"bad tag", badTag, "Failed to decrypt control packet of size 29"},
    };
    for (const Case& c : refused) {
        // Each case gets a fresh window, so no refusal can come from replay alone.
        ControlReplayWindow replay;
        log.clear();
        EXPECT_FALSE(decode(cipher, &replay, c.packet).ok) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what << ": " << log.all();
    }

    ControlReplayWindow replay;
    const DecodeResult r = decode(cipher, &replay, good);
    ASSERT_TRUE(r.ok) << log.all();
    // The plaintext 0e01 0100 01 is an inner frame: type 0x010e, length 1 and one payload byte.
    EXPECT_EQ(r.message.type, 0x010e);
    EXPECT_EQ(hex(r.message.payload), "01"); // the inner length is gone
    log.clear();
    // The shared window already holds 7, so the identical packet is refused.
    EXPECT_FALSE(decode(cipher, &replay, good).ok);
    EXPECT_TRUE(log.contains("Discarding replayed control packet (sequence 7)"));
    // Numbers need not grow: an earlier one not seen yet still passes.
    EXPECT_TRUE(decode(cipher, &replay,
                       hostPacket(5, unhex("0e01"
                                           "0100"
                                           "00")))
                    .ok);
    cipherDestroy(cipher);
}

// 3000 moves the window far ahead. After that, 12 is refused as too old, while 2999, never seen
// and close enough, passes once.
TEST(ControlMessages, ReplayWindowRemembersEveryAcceptedNumber)
{
    ControlReplayWindow w;
    const struct
    {
        uint32_t sequence;
        bool accepted;
    } steps[] = {{10, true},    {12, true},   {11, true},
                 {11, false},   {10, false},  {12, false},
                 {3000, true},  {12, false},  /* too old to know */ {2999, true},
                 {2999, false}, {5000, true}, {3000, false}};
    for (const auto& s : steps) {
        EXPECT_EQ(w.accept(s.sequence), s.accepted) << s.sequence;
    }
}

// Builds a host message directly, without framing or encryption, for the parsers.
ControlHostMessage message(uint16_t type, const std::string& payloadHex)
{
    ControlHostMessage m;
    m.type = type;
    m.payload = unhex(payloadHex);
    return m;
}

TEST(ControlMessages, HostEventsDecodeTheirLayouts)
{
    // All cases use the 7.1.431 table, whose types these messages carry.
    const ControlMessageTable t = table(kGen7Enc);
    struct Case
    {
        const char* what;
        ControlHostMessage m;
        int kind;
        uint16_t controller, value1, value2;
        uint8_t b0, b1, b2, b3;
    };
    // 16-bit fields are little-endian. Rumble skips four leading bytes, then reads controller 1,
    // 0x1234 and 0x5678. The motion request reads controller 3, 200 and one byte, 2. The LED case
    // copies three bytes after the controller, and the mouse-mode payload lands unchanged in
    // bytes.
    const Case cases[] = {
        {"rumble",
         message(0x010b, "aabbccdd"
                         "0100"
                         "3412"
                         "7856"),
         kCtlRumble, 1, 0x1234, 0x5678, 0, 0, 0, 0},
        {"trigger rumble",
         message(0x5500, "0200"
                         "1100"
                         "2200"),
         kCtlTriggerRumble, 2, 0x11, 0x22, 0, 0, 0, 0},
        {"motion request",
         message(0x5501, "0300"
                         "c800"
                         "02"),
         kCtlMotionRequest, 3, 200, 0, 2, 0, 0, 0},
        {"LED",
         message(0x5502, "0400"
                         "102030"),
         kCtlControllerLed, 4, 0, 0, 0x10, 0x20, 0x30, 0},
        {"mouse mode", message(0x5507, "01000107"), kCtlMouseModeSuggestion, 0, 0, 0, 1, 0, 1, 7},
    };
    for (const Case& c : cases) {
        ControlHostEvent e;
        ASSERT_TRUE(controlParseHostEvent(t, true, c.m, &e)) << c.what;
        EXPECT_EQ(e.kind, c.kind) << c.what;
        EXPECT_EQ(e.controller, c.controller) << c.what;
        EXPECT_EQ(e.value1, c.value1) << c.what;
        EXPECT_EQ(e.value2, c.value2) << c.what;
        const uint8_t bytes[4] = {c.b0, c.b1, c.b2, c.b3};
        EXPECT_EQ(std::memcmp(e.bytes, bytes, 4), 0) << c.what;
    }
}

TEST(ControlMessages, ShortHostMessagesAreDropped)
{
    NetTest::LogCapture log;
    const ControlMessageTable t = table(kGen7Enc);
    // Each payload is shorter than its layout, down to an empty HDR message; only the rumble log
    // line is checked, 6 bytes against 10.
    const ControlHostMessage shortOnes[] = {
        message(0x010b, "aabbccdd0100"), message(0x5500, "0200"), message(0x5501, "0300c8"),
        message(0x5502, "0400"),         message(0x5507, "01"),   message(0x010e, ""),
        message(0x0109, "01"),
    };
    for (const ControlHostMessage& m : shortOnes) {
        ControlHostEvent e;
        EXPECT_FALSE(controlParseHostEvent(t, true, m, &e)) << m.type;
    }
    EXPECT_TRUE(log.contains("Dropping short control message 0x010b: 6 bytes, layout needs 10"));
}

TEST(ControlMessages, HdrModeReadsMetadataOnExtendedHostsOnly)
{
    const ControlMessageTable t = table(kGen7Enc);
    ControlHostEvent e;
    // Enabled, then the first two values; the rest of a short payload stays zero.
    ASSERT_TRUE(controlParseHostEvent(t, true,
                                      message(0x010e, "01"
                                                      "3412"
                                                      "7856"),
                                      &e));
    EXPECT_TRUE(e.hdrEnabled);
    EXPECT_EQ(e.hdrMetadata[0], 0x1234);
    EXPECT_EQ(e.hdrMetadata[1], 0x5678);
    EXPECT_EQ(e.hdrMetadata[2], 0);
    // With the second argument false, the bytes after the flag are ignored and hasHdrMetadata
    // stays false.
    ASSERT_TRUE(controlParseHostEvent(t, false,
                                      message(0x010e, "00"
                                                      "3412"),
                                      &e));
    EXPECT_FALSE(e.hdrEnabled);
    EXPECT_FALSE(e.hasHdrMetadata);
}

TEST(ControlMessages, TerminationReasonsMapToEngineCodes)
{
    const ControlMessageTable t = table(kGen7Enc);
    struct Case
    {
        const char* payloadHex;
        bool frameSeen;
        int code;
    };
    // Two-byte reasons read little-endian (3412 gives 0x1234) and four-byte ones big-endian
    // (00000005 gives 5). Some reasons become 0 once a frame was seen but
    // STRM_ERR_UNEXPECTED_EARLY_TERMINATION before any, and two map to engine codes of their own.
    const Case cases[] = {
        {"0001", true, 0},
        {"0001", false, STRM_ERR_UNEXPECTED_EARLY_TERMINATION},
        {"3412", true, 0x1234},
        {"80030023", true, 0},
        {"80030023", false, STRM_ERR_UNEXPECTED_EARLY_TERMINATION},
        {"800e9302", true, STRM_ERR_PROTECTED_CONTENT},
        {"800e9403", true, STRM_ERR_FRAME_CONVERSION},
        {"00000005", true, 5},
    };
    for (const Case& c : cases) {
        ControlHostEvent e;
        ASSERT_TRUE(controlParseHostEvent(t, true, message(0x0109, c.payloadHex), &e));
        EXPECT_EQ(controlTerminationErrorCode(e, c.frameSeen), c.code)
            << c.payloadHex << " seen=" << c.frameSeen;
    }
}

std::string cursorHeader(uint32_t width, uint32_t height, uint32_t pitch, uint32_t dataSize)
{
    // Seven 32-bit fields in host byte order make 28 bytes. The sixth, 4, is what the parser
    // returns as hotspotY, and the pixel data follows at offset 28.
    const uint32_t fields[7] = {1, width, height, pitch, 3, 4, dataSize};
    return std::string(reinterpret_cast<const char*>(fields), sizeof(fields));
}

TEST(ControlMessages, CursorShapesMustFitTheirData)
{
    NetTest::LogCapture log;
    struct Case
    {
        const char* what;
        std::string payload;
        bool accepted;
        const char* logged;
    };
    // An empty shape is accepted. The refusals are 27 bytes, which cannot hold the 28-byte header;
    // dataSize 4 with nothing after the header; pitch 8 times height 4, which is 32 bytes against
    // 16; width 257; and one byte over kCursorMaxDataBytes.
    const Case cases[] = {
        {"no data", cursorHeader(0, 0, 0, 0), true, "data_size=0, calling callback with NULL"},
        {"2x2 pixels", cursorHeader(2, 2, 8, 16) + std::string(16, 'x'), true, nullptr},
        {"too small", std::string(27, '\0'), false, "Cursor shape packet too small"},
        {"size beyond payload", cursorHeader(1, 1, 4, 4), false,
         "Invalid cursor shape data size: data_size=4, available=0, payload_size=28"},
        {"pitch x height beyond data", cursorHeader(2, 4, 8, 16) + std::string(16, 'x'), false,
         "Dropping cursor shape 2x4"},
        {"too wide", cursorHeader(257, 1, 4, 4) + std::string(4, 'x'), false,
         "Dropping cursor shape 257x1"},
        {"too many bytes",
         cursorHeader(1, 1, 4, kCursorMaxDataBytes + 1) + std::string(kCursorMaxDataBytes + 1, 'x'),
         false, "Dropping cursor shape 1x1"},
    };
    for (const Case& c : cases) {
        log.clear();
        ControlHostMessage m;
        m.type = 0x5509;
        m.payload = c.payload;
        ControlCursorShape shape;
        EXPECT_EQ(controlParseCursorShape(m, &shape), c.accepted) << c.what;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.what << ": " << log.all();
        }
        if (c.accepted && shape.dataSize > 0) {
            // data points into the message's own payload rather than a copy, so the shape is valid
            // only while m is.
            EXPECT_EQ(shape.data, reinterpret_cast<const unsigned char*>(m.payload.data()) + 28);
            EXPECT_EQ(shape.hotspotY, 4u);
        }
    }
}

TEST(ControlMessages, ConnectionStatusReportsOnlyChanges)
{
    // frameSeen returns -1 when nothing changes, otherwise the new status at the close of a
    // window.
    ConnectionStatusTracker tracker;
    // Each window: frames seen (steps of 1) and how many of them completed.
    struct Window
    {
        int frames;
        int completed;
        int report; // expected at the window's close
    };
    const Window windows[] = {
        {100, 100, -1},              // 0% loss: stays okay
        {100, 80, -1},               // 20%: poor only after a previous window above 14%
        {100, 80, CONN_STATUS_POOR}, // 20% after 20%
        {100, 60, -1},               // still poor: no repeat
        {100, 96, CONN_STATUS_OKAY}, // 4%
        {100, 69, CONN_STATUS_POOR}, // 31% straight away
    };
    uint64_t now = 0;
    uint32_t frame = 0;
    tracker.frameSeen(frame, now); // starts the grace period
    now += ConnectionStatusTracker::kWindowMs;
    tracker.frameSeen(frame, now); // the first window opens
    for (const Window& w : windows) {
        for (int i = 0; i < w.frames; i++) {
            if (i < w.completed) {
                tracker.frameCompleted();
            }
            const bool last = i == w.frames - 1;
            // Only each window's last frame arrives kWindowMs later, so that call closes the
            // window and is the only one that may report.
            const int report =
                tracker.frameSeen(++frame, last ? now + ConnectionStatusTracker::kWindowMs : now);
            if (!last) {
                EXPECT_EQ(report, -1);
            } else {
                EXPECT_EQ(report, w.report) << "window ending at frame " << frame;
            }
        }
        // Brings now up to the close just reported, so the next window's frames share that time.
        now += ConnectionStatusTracker::kWindowMs;
    }
}

// A stretch of a stream, in steps of 10 ms: a frame arrives each step (`lossPercent` of them
// never complete), or none arrives because the host sends none (Paused) or because every frame is
// lost on the way (Lost: the host's numbering goes on).
enum class Picture
{
    Flowing,
    Paused,
    Lost,
};
struct Stretch
{
    Picture picture;
    int ms;
    // Used only for Flowing: frames whose number modulo 100 is below it never complete.
    int lossPercent;
};
constexpr int kFrameStepMs = 10;
constexpr int kTickMs = 100; // as the periodic thread calls tick()

// Plays the stretches from time 0 and returns every report with its time. Ticks run every
// kTickMs, after a frame due at the same time.
std::vector<std::pair<uint64_t, int>> play(const std::vector<Stretch>& stretches)
{
    ConnectionStatusTracker tracker;
    std::vector<std::pair<uint64_t, int>> reports;
    uint64_t now = 0;
    uint32_t frame = 0;
    for (const Stretch& s : stretches) {
        // Takes one step every kFrameStepMs, and now keeps running across stretches.
        for (const uint64_t end = now + uint64_t(s.ms); now < end; now += kFrameStepMs) {
            if (s.picture != Picture::Paused) {
                // Lost still advances the numbering without any frameSeen, so when frames flow
                // again their numbers have jumped.
                frame++;
            }
            if (s.picture == Picture::Flowing) {
                const int report = tracker.frameSeen(frame, now);
                if (report >= 0) {
                    reports.emplace_back(now, report);
                }
                // With 20, the frames numbered 0-19 in each hundred stay incomplete, 20 of every
                // 100.
                if (int(frame % 100) >= s.lossPercent) {
                    tracker.frameCompleted();
                }
            }
            // Ticks fall on multiples of 100 ms after the step's frame, so a frame and a tick at
            // the same time are seen in that order.
            if (now % kTickMs == 0) {
                const int report = tracker.tick(now);
                if (report >= 0) {
                    reports.emplace_back(now, report);
                }
            }
        }
    }
    return reports;
}

TEST(ControlMessages, ConnectionStatusNoticesAStalledPicture)
{
    using Reports = std::vector<std::pair<uint64_t, int>>;
    const int poor = CONN_STATUS_POOR, okay = CONN_STATUS_OKAY;
    const Picture flowing = Picture::Flowing, paused = Picture::Paused, lost = Picture::Lost;
    // In the stall case, the tick at 6400 ms (1410 ms after the last frame) gives nothing and the
    // one at 6500 ms (1510 ms after) reports poor. The 1400 ms pause ends with a frame at 6400 ms,
    // before that tick runs.
    const struct
    {
        const char* name;
        std::vector<Stretch> stretches;
        Reports reports;
    } cases[] = {
        {"nothing before the first frame", {{paused, 10000, 0}}, {}},
        {"a steady picture", {{flowing, 10000, 0}}, {}},
        // The last frame comes at 4990 ms.
        {"a stall reports poor once", {{flowing, 5000, 0}, {paused, 10000, 0}}, {{6500, poor}}},
        {"a pause below the stall limit",
         {{flowing, 5000, 0}, {paused, 1400, 0}, {flowing, 5000, 0}},
         {}},
        // The first frame starts the grace period, which ends at 3000 ms.
        {"no report during the grace period",
         {{flowing, 100, 0}, {paused, 5000, 0}},
         {{3000, poor}}},
        // The picture is back at 8000 ms; its first window closes 3000 ms later.
        {"recovery after a pause reports okay after a good window",
         {{flowing, 5000, 0}, {paused, 3000, 0}, {flowing, 5000, 0}},
         {{6500, poor}, {11000, okay}}},
        {"recovery after lost frames reports okay after a good window",
         {{flowing, 5000, 0}, {lost, 3000, 0}, {flowing, 5000, 0}},
         {{6500, poor}, {11000, okay}}},
        {"recovery with heavy loss stays poor",
         {{flowing, 5000, 0}, {paused, 3000, 0}, {flowing, 7000, 50}},
         {{6500, poor}}},
        // Windows close at 6000, 9000, 12000 ms.
        {"heavy loss in a window",
         {{flowing, 6000, 0}, {flowing, 3000, 40}, {flowing, 3000, 0}},
         {{9000, poor}}},
        {"moderate loss once", {{flowing, 6000, 0}, {flowing, 3000, 20}, {flowing, 3100, 0}}, {}},
        {"moderate loss twice",
         {{flowing, 6000, 0}, {flowing, 3000, 20}, {flowing, 3000, 20}, {flowing, 100, 0}},
         {{12000, poor}}},
        // Poor at 9000 ms; stalled from 10590 ms without a report; back at 12100 ms.
        {"a stall while already poor, then recovery",
         {{flowing, 6000, 0},
          {flowing, 3000, 50},
          {flowing, 100, 0},
          {paused, 3000, 0},
          {flowing, 4000, 0}},
         {{9000, poor}, {15100, okay}}},
    };
    for (const auto& c : cases) {
        // Each case plays on a fresh tracker inside play and must yield exactly these reports, in
        // order.
        EXPECT_EQ(play(c.stretches), c.reports) << c.name;
    }
}

} // namespace
