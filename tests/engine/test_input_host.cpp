// Input end to end against the stand-in host, for each host range: the engine's real stages up to
// the input stream, the host decrypting and decoding what arrives (over the encrypted control
// stream, GCM or CBC inside control messages, or the TCP input port of generation 4). Every
// input sent arrives decoded to the same values, in order.
#include "connection.h"
#include "enginelog.h"
#include "hangguard.h"
#include "nettest.h"
#include "platform.h"
#include "standinhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The AES key as 32 hex digits. start() turns each pair of digits into one byte of
// settings.aesKey, and SetUp gives the same text to the host as rikey, so both ends use one key.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";
// The longest waitForPackets keeps polling. At 50 ms between polls that is about 160 reads of the
// host's record before it returns whatever it has.
constexpr int kArrivalWaitMs = 8000;

QJsonObject parse(const std::string& text)
{
    // Text that does not parse gives an empty object. Its "packets" is then an empty array, so
    // waitForPackets keeps polling instead of failing.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// One input operation and what the host should record for it (none when the host does not take
// the kind: the operation then answers -5501).
struct Step
{
    std::function<int()> call;
    // A call can expect more than one record. The UTF-8 step sends "h" plus a two-byte character
    // and expects two text records, one per character. Only the keys listed here are compared;
    // other decoded values are ignored.
    std::vector<QJsonObject> records; // "kind" plus the values to compare
};

QJsonObject rec(const char* kind, const QJsonObject& values)
{
    // Any "kind" already in values is overwritten by the argument.
    QJsonObject o = values;
    o["kind"] = kind;
    return o;
}

std::vector<Step> steps()
{
    // The order here is the order expected at the host, since the test compares packets by index.
    // The values show the engine's conversions: keyboard action 3 is recorded as down and 4 as up,
    // mouse button action 7 as press and 8 as release, and a scroll of 1 or -1 as 120 or -120.
    return {
        {[] { return StrmSendKeyboardEvent(0x41, 3, 0x01); },
         {rec("keyboard", {{"action", "down"}, {"keyCode", 0x41}, {"modifiers", 1}})}},
        {[] { return StrmSendKeyboardEvent(0x41, 4, 0); },
         {rec("keyboard", {{"action", "up"}, {"keyCode", 0x41}})}},
        {[] { return StrmSendMouseButtonEvent(7, 1); },
         {rec("mouseButton", {{"action", "press"}, {"button", 1}})}},
        {[] { return StrmSendMouseButtonEvent(8, 1); },
         {rec("mouseButton", {{"action", "release"}, {"button", 1}})}},
        {[] { return StrmSendMouseMoveEvent(12, -7); },
         {rec("mouseMove", {{"deltaX", 12}, {"deltaY", -7}})}},
        {[] { return StrmSendMousePositionEvent(100, 50, 1280, 720); },
         {rec("mousePosition", {{"x", 100}, {"y", 50}, {"width", 1280}, {"height", 720}})}},
        {[] { return StrmSendScrollEvent(1); }, {rec("scroll", {{"amount", 120}})}},
        {[] { return StrmSendHScrollEvent(-1); }, {rec("hscroll", {{"amount", -120}})}},
        {[] { return StrmSendUtf8TextEvent("h\xc3\xa9", 3); },
         {rec("text", {{"text", "h"}}), rec("text", {{"text", "\xc3\xa9"}})}},
        {[] { return StrmSendMultiControllerEvent(0, 1, 0x1000, 200, 0, 1000, -1000, 0, 5); },
         {rec("gamepad", {{"buttonsLow", 0x1000},
                          {"leftTrigger", 200},
                          {"leftStickX", 1000},
                          {"leftStickY", -1000},
                          {"rightStickY", 5}})}},
        {[] { return StrmSendControllerBatteryEvent(0, 2, 50); },
         {rec("gamepadBattery", {{"controller", 0}, {"batteryPercentage", 50}})}},
        {[] { return StrmSendControllerMotionEvent(0, 2, 1.5f, -2.0f, 0.25f); },
         {rec("gamepadMotion", {{"motionType", 2}, {"x", 1.5}, {"y", -2.0}, {"z", 0.25}})}},
        {[] { return StrmSendControllerTouchEvent(0, 1, 3, 0.5f, 0.5f, 1.0f); },
         {rec("gamepadTouch", {{"eventType", 1}, {"pointerId", 3}, {"x", 0.5}})}},
        {[] { return StrmSendTouchEvent(1, 7, 0.25f, 0.75f, 1.0f, 0, 0, 0xFFFF); },
         {rec("touch", {{"eventType", 1}, {"pointerId", 7}, {"y", 0.75}})}},
        {[] { return StrmSendPenEvent(1, 1, 2, 0.5f, 0.5f, 0.5f, 0, 0, 90, 45); },
         {rec("pen", {{"eventType", 1}, {"penButtons", 2}, {"rotation", 90}, {"tilt", 45}})}},
    };
}

struct Range
{
    const char* name;
    const char* appVersion;
    const char* encrypted; // how the host says it was wrapped
    bool fixedPorts;       // generation 4: TCP control and input on their fixed ports
};

// GoogleTest uses this to print the parameter by its name rather than as raw bytes.
void PrintTo(const Range& r, std::ostream* out)
{
    *out << r.name;
}

class InputHost : public ::testing::TestWithParam<Range>
{
protected:
    void SetUp() override
    {
        NETTEST_ENTER_OWN_NETWORK();
        EngineLog::clear();
        std::vector<std::string> args;
        if (GetParam().fixedPorts) {
            args = {"--tcp-control-port", "47995", "--input-port", "35043"};
        }
        std::string why;
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(m_Host.start(&why, args)) << why;
        const bool extended = std::string(GetParam().appVersion).find(".-") != std::string::npos;
        m_Host.control("POST", "/config",
                       std::string(R"({"serverinfo": {"appversion": ")") + GetParam().appVersion +
                           R"("}, "stateFree": ")" +
                           (extended ? "STANDIN_SERVER_FREE" : "MJOLNIR_STATE_SERVER_AVAILABLE") +
                           R"("})");
        // The key id -7 has to match the IV that start() builds from uint32_t(-7), or the host
        // cannot decrypt.
        m_Host.control("POST", "/session",
                       std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": -7})");
    }
    void TearDown() override
    {
        // This runs even when start() failed or was never reached. The stop is wrapped so a stop
        // that never returns aborts instead of blocking the suite.
        finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    }

    int start()
    {
        // Kept as a member because server.rtspSessionUrl only stores c_str(), which must stay
        // valid as long as the engine may read it.
        m_Url = "rtsp://127.0.0.1:" + std::to_string(m_Host.rtspPort());
        SERVER_INFORMATION server = {};
        server.address = "127.0.0.1";
        server.appVersion = GetParam().appVersion;
        server.rtspSessionUrl = m_Url.c_str();
        server.serverCodecModeSupport = 0x1;
        STREAM_SETTINGS settings;
        StrmInitializeStreamConfiguration(&settings);
        settings.width = 640;
        settings.height = 360;
        settings.fps = 30;
        settings.bitrateKbps = 5000;
        settings.packetSize = 1024;
        // Packs 0xCA into bits 0 to 7, 2 into bits 8 to 15 and 3 into bits 16 and up, giving
        // 0x302CA.
        settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
        settings.videoFormats = VFMT_H264;
        for (int i = 0; i < 16; i++) {
            // Pair i is characters 2i and 2i+1 of kKeyHex, read as base 16. For example, i = 1
            // reads characters 2 and 3.
            settings.aesKey[i] = char(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        }
        const uint32_t keyId = uint32_t(-7);
        for (int i = 0; i < 4; i++) {
            // uint32_t(-7) is 0xFFFFFFF9. Taken high byte first, aesIv[0..3] become FF FF FF F9,
            // and the remaining IV bytes keep what StrmInitializeStreamConfiguration set.
            settings.aesIv[i] = char(keyId >> (24 - 8 * i));
        }
        CONNECTION_CALLBACKS callbacks;
        StrmInitializeConnectionCallbacks(&callbacks);
        callbacks.logMessage = EngineLog::sink;
        int result = -1;
        finishOrAbort("StrmStartConnection", [&] {
            result = StrmStartConnection(&server, &settings, &callbacks, nullptr, nullptr, nullptr,
                                         0, nullptr, 0);
        });
        return result;
    }

    // Each poll reads the host's whole record since the last DELETE. On timeout it returns the
    // last snapshot, even if short, so the caller's size check reports the shortfall.
    QJsonArray waitForPackets(int count)
    {
        QJsonArray packets;
        const uint64_t deadline = PltGetMillis() + kArrivalWaitMs;
        while (PltGetMillis() < deadline) {
            packets = parse(m_Host.control("GET", "/input"))["packets"].toArray();
            if (packets.size() >= count) {
                break;
            }
            PltSleepMs(50);
        }
        return packets;
    }

    StandinHost m_Host;
    std::string m_Url;
};

TEST_P(InputHost, EveryInputArrivesDecodedInOrder)
{
    ASSERT_EQ(start(), 0) << EngineLog::all();
    // The start packet and the display wake-up go first; begin with a clean record.
    waitForPackets(1);
    // Gives later start-up packets time to land, so the DELETE clears them too.
    PltSleepMs(200);
    m_Host.control("DELETE", "/input");

    std::vector<QJsonObject> expected;
    for (const Step& step : steps()) {
        const int result = step.call();
        // Skipped steps add no records, so expected stays aligned with the packets that actually
        // arrive.
        if (result == STRM_ERR_UNSUPPORTED) {
            continue; // a kind this host does not take
        }
        ASSERT_EQ(result, 0);
        expected.insert(expected.end(), step.records.begin(), step.records.end());
        PltSleepMs(5); // one record per call: nothing left to coalesce
    }
    const QJsonArray packets = waitForPackets(int(expected.size()));
    // An exact count, so extra packets fail as well as missing ones.
    ASSERT_EQ(packets.size(), int(expected.size())) << EngineLog::all();
    for (int i = 0; i < packets.size(); i++) {
        const QJsonObject packet = packets[i].toObject();
        const QJsonObject values = packet["values"].toObject();
        const QJsonObject& want = expected[size_t(i)];
        SCOPED_TRACE(QJsonDocument(packet).toJson(QJsonDocument::Compact).toStdString());
        // A null error means the host decrypted and decoded the packet without complaint.
        EXPECT_TRUE(packet["error"].isNull());
        EXPECT_EQ(packet["encrypted"].toString().toStdString(), GetParam().encrypted);
        EXPECT_EQ(packet["kind"].toString(), want["kind"].toString());
        for (auto it = want.begin(); it != want.end(); ++it) {
            if (it.key() != "kind") {
                EXPECT_EQ(values[it.key()], it.value()) << it.key().toStdString();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, InputHost,
                         ::testing::Values(Range{"extended", "7.1.431.-1", "controlStream", false},
                                           Range{"gfe", "7.1.431.0", "controlStream", false},
                                           Range{"gcm", "7.1.415.-1", "aes-gcm", false},
                                           Range{"cbcGeneration6", "6.0.0.0", "aes-cbc", false},
                                           Range{"tcpGeneration4", "4.0.0.0", "aes-cbc", true}),
                         [](const ::testing::TestParamInfo<Range>& info) {
                             // The name becomes the instance suffix, as in
                             // Ranges/InputHost.EveryInputArrivesDecodedInOrder/gcm, so it must
                             // stay a valid identifier.
                             return std::string(info.param.name);
                         });

} // namespace
