// The host HTTP client's readings of host documents (status, elements, running game, display
// modes, versions) and the launch parameter text, exactly as the host must receive it.
#include <gtest/gtest.h>

#include <QtEndian>

#include <cstring>
#include <functional>
#include <optional>

#include "hosts/nvhttp.h"
#include "networktest.h"

// Table-driven tests give NvHTTP's static parsers hand-written XML and compare what they return or
// throw. checkResponseStatus is checked for the code, the message and the warning log it produces;
// further tests cover element text and hex bytes, the running game id, display modes and version
// numbers. The launch section builds one fixed STREAM_SETTINGS and checks the full text of
// launchParameters for one set of arguments, then checks single fragments after one change each.
// PrintTo lets gtest show QString values as quoted text in failure messages. No test uses the
// network, and each test builds all of its own input.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The message that replaces a status of 4294967295 whose status_message is "Invalid"; the code
// then becomes 418.
const QString kAudioCaptureMessage = QStringLiteral(
    "Missing audio capture device. Reinstalling GeForce Experience should resolve this error.");

TEST(NvHttpStatus, TableOfRootElements)
{
    struct Case
    {
        const char* xml;
        // thrownCode stays empty when checkResponseStatus throws nothing; warned says whether a
        // "Request failed:" warning was logged.
        std::optional<int> thrownCode; // nothing thrown when empty
        QString message;
        bool warned;
    };
    // As a 32-bit signed value, 4294967295 is -1. Only the message "Invalid" turns it into 418;
    // any other message keeps -1. A 401 with the not-authorized message still throws but logs no
    // warning. A negative text and a missing attribute both give code 0 with an empty message. Any
    // document without a "root" element gives -1 and "Malformed XML" with no warning.
    const Case cases[] = {
        {R"(<?xml version="1.0"?><root status_code="200"><a/></root>)", {}, {}, false},
        // The first "root" anywhere in the document decides.
        {R"(<doc><root status_code="200"/><root status_code="500"/></doc>)", {}, {}, false},
        {R"(<root status_code="404" status_message="Not here"/>)", 404, "Not here", true},
        {R"(<root status_code="4294967295" status_message="Invalid"/>)", 418, kAudioCaptureMessage,
         true},
        {R"(<root status_code="4294967295" status_message="Busy"/>)", -1, "Busy", true},
        {R"(<root status_code="401" status_message="The client is not authorized"/>)", 401,
         "The client is not authorized", false},
        {R"(<root status_code="-5"/>)", 0, "", true},
        {R"(<root/>)", 0, "", true},
        {R"(<?xml version="1.0"?><answer status_code="200"/>)", -1,
         "Malformed XML (missing root element)", false},
        {"", -1, "Malformed XML (missing root element)", false},
        {"not xml at all", -1, "Malformed XML (missing root element)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // A capture per case, so the warning check sees only what this case logged.
        LogCapture log;
        std::optional<int> thrownCode;
        QString message;
        try {
            NvHTTP::checkResponseStatus(QString::fromUtf8(c.xml));
        } catch (const GfeHttpResponseException& e) {
            thrownCode = e.getStatusCode();
            message = e.getStatusMessage();
        }
        EXPECT_EQ(thrownCode, c.thrownCode);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(LogCapture::contains(QtWarningMsg, QStringLiteral("Request failed:")), c.warned);
    }
}

TEST(NvHttpStatus, ErrorTextCarriesCode)
{
    // errorText appends the code in parentheses. QNetworkReply::TimeoutError is 4 in Qt's enum,
    // which gives "(Error 4)".
    EXPECT_EQ(GfeHttpResponseException(418, QStringLiteral("No audio")).errorText(),
              QStringLiteral("No audio (Error 418)"));
    EXPECT_EQ(
        QtNetworkReplyException(QNetworkReply::TimeoutError, QStringLiteral("Request timed out"))
            .errorText(),
        QStringLiteral("Request timed out (Error 4)"));
}

TEST(NvHttpDocument, ElementText)
{
    const QString xml = QStringLiteral(
        "<root status_code=\"200\"><outer><name>first</name></outer><name>second</name>"
        "<empty/><hex>0a1B</hex><bad>0a1</bad></root>");
    // The first "name" in document order wins, even when it is nested in "outer" and a later one
    // is a direct child of root.
    EXPECT_EQ(NvHTTP::xmlText(xml, QStringLiteral("name")), QStringLiteral("first"));
    // Element names match case-sensitively; no match gives a null string rather than an empty one.
    EXPECT_TRUE(NvHTTP::xmlText(xml, QStringLiteral("Name")).isNull());
    // An unclosed document gives null rather than whatever was parsed before the error.
    EXPECT_TRUE(NvHTTP::xmlText(QStringLiteral("<root><a>"), QStringLiteral("b")).isNull());
    // Hex digits of either case are accepted: "0a1B" becomes the bytes 0x0a and 0x1b.
    EXPECT_EQ(NvHTTP::xmlHexBytes(xml, QStringLiteral("hex")), QByteArray("\x0a\x1b"));
    EXPECT_TRUE(NvHTTP::xmlHexBytes(xml, QStringLiteral("empty")).isNull());
    EXPECT_TRUE(NvHTTP::xmlHexBytes(xml, QStringLiteral("absent")).isNull());
}

TEST(NvHttpDocument, RunningGameId)
{
    struct Case
    {
        const char* elements;
        int id;
    };
    // Only the busy state, in upper case, together with a numeric currentgame yields the id. A
    // free or lower-case state, a non-numeric game and a missing element all give 0.
    const Case cases[] = {
        {"<state>OTHERHOST_SERVER_BUSY</state><currentgame>12</currentgame>", 12},
        {"<state>OTHERHOST_SERVER_FREE</state><currentgame>12</currentgame>", 0},
        {"<state>standin_server_busy</state><currentgame>12</currentgame>", 0},
        {"<state>OTHERHOST_SERVER_BUSY</state><currentgame>x</currentgame>", 0},
        {"<state>OTHERHOST_SERVER_BUSY</state>", 0},
        {"<currentgame>12</currentgame>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        EXPECT_EQ(NvHTTP::runningGameId(QStringLiteral("<root>%1</root>").arg(c.elements)), c.id);
    }
}

TEST(NvHttpDocument, DisplayModesInDocumentOrder)
{
    const QString xml = QStringLiteral(
        "<root><Width>640</Width>"
        "<DisplayMode><Width>3840</Width><Height>2160</Height><RefreshRate>30</RefreshRate>"
        "</DisplayMode>"
        "<DisplayMode><Height>720</Height><Width>1280</Width><RefreshRate>fast</RefreshRate>"
        "</DisplayMode>"
        "<DisplayMode/></root>");
    // A Width outside DisplayMode is ignored. The order of children inside a mode does not matter.
    // A non-numeric refresh rate becomes 0, and an empty DisplayMode is kept as all zeros.
    const QList<NvDisplayMode> expected = {{3840, 2160, 30}, {1280, 720, 0}, {0, 0, 0}};
    EXPECT_EQ(NvHTTP::displayModesFrom(xml), expected);
    EXPECT_TRUE(NvHTTP::displayModesFrom(QStringLiteral("<root/>")).isEmpty());
}

TEST(NvHttpDocument, VersionNumbers)
{
    struct Case
    {
        const char* text;
        QList<int> numbers;
    };
    // Each dot-separated part becomes a number. A non-number becomes 0, a minus sign is kept, and
    // an empty string yields no parts.
    const Case cases[] = {
        {"7.1.431.-1", {7, 1, 431, -1}},
        {"7.1.431.0", {7, 1, 431, 0}},
        {"7.x.2", {7, 0, 2}},
        {"12", {12}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NvHTTP::versionNumbers(QString::fromUtf8(c.text)), c.numbers);
    }
}

// ---- Launch parameters -------------------------------------------------------------------------

STREAM_SETTINGS streamSettings()
{
    STREAM_SETTINGS s;
    StrmInitializeStreamConfiguration(&s);
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.audioLayout = 0x000302CA;
    s.videoFormats = VFMT_H264 | VFMT_HEVC;
    // Key bytes F0..FF give the rikey text. The first four IV bytes, 00 01 02 03 read big-endian,
    // give rikeyid 0x00010203 = 66051.
    for (int i = 0; i < 16; i++) {
        s.aesKey[i] = char(0xF0 + i);
        s.aesIv[i] = char(i);
    }
    return s;
}

TEST(NvHttpLaunch, ParametersInHostOrder)
{
    const STREAM_SETTINGS s = streamSettings();
    // After the settings, the arguments map in order to sops, localAudioPlayMode, the controller
    // bitmap (sent as both remoteControllersBitmap and gcmap), gcpersist and hideCursorOnStart.
    EXPECT_EQ(NvHTTP::launchParameters(false, 881448767, &s, true, false, 0x5, true, true),
              QStringLiteral("appid=881448767&mode=1920x1080x60&additionalStates=1&sops=1"
                             "&rikey=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff&rikeyid=66051"
                             "&localAudioPlayMode=0&surroundAudioInfo=196610"
                             "&remoteControllersBitmap=5&gcmap=5&gcpersist=1&corever=1"
                             "&hideCursorOnStart=1"));
}

TEST(NvHttpLaunch, ParameterValues)
{
    // The block ends with "&localAudioPlayMode=", so a match also proves that the HDR fields sit
    // directly before that parameter.
    const QString hdrBlock =
        QStringLiteral("&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                       "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                       "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0&localAudioPlayMode=");

    struct Case
    {
        const char* what;
        bool vendorHost;
        std::function<void(STREAM_SETTINGS&)> change;
        QString expectedPart;
        bool present;
    };
    // On the vendor's host, 120 fps is sent as 0 while 60 stays. The IV bytes 80 00 00 01 form
    // 0x80000001, which is -2147483647 as a signed 32-bit value. 8-bit formats alone add no
    // hdrMode.
    const Case cases[] = {
        {"120 fps to the vendor's host", true, [](STREAM_SETTINGS& s) { s.fps = 120; },
         "&mode=1920x1080x0&", true},
        {"120 fps to another host", false, [](STREAM_SETTINGS& s) { s.fps = 120; },
         "&mode=1920x1080x120&", true},
        {"60 fps to the vendor's host", true, [](STREAM_SETTINGS&) {}, "&mode=1920x1080x60&", true},
        {"key id is big-endian and signed", false,
         [](STREAM_SETTINGS& s) { std::memcpy(s.aesIv, "\x80\x00\x00\x01", 4); },
         "&rikeyid=-2147483647&", true},
        {"7.1 layout", false, [](STREAM_SETTINGS& s) { s.audioLayout = 0x063F08CA; },
         "&surroundAudioInfo=104792072&", true},
        {"HEVC Main10 asks for HDR", false,
         [](STREAM_SETTINGS& s) { s.videoFormats |= VFMT_HEVC_MAIN10; }, hdrBlock, true},
        {"AV1 4:4:4 10-bit asks for HDR", false,
         [](STREAM_SETTINGS& s) { s.videoFormats = VFMT_AV1_444_10; }, hdrBlock, true},
        {"8-bit formats only", false,
         [](STREAM_SETTINGS& s) { s.videoFormats = VFMT_H264 | VFMT_HEVC_444 | VFMT_AV1; },
         QStringLiteral("hdrMode"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so one case's change never reaches the next.
        STREAM_SETTINGS s = streamSettings();
        c.change(s);
        const QString text =
            NvHTTP::launchParameters(c.vendorHost, 1, &s, false, true, 1, false, false);
        EXPECT_EQ(text.contains(c.expectedPart), c.present) << text.toStdString();
    }
}

} // namespace
