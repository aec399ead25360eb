// The texts a user sees when a stream ends, by termination code.
#include "streaming/sessionmessages.h"

#include "settings/streamingpreferences.h"

#include "Strm.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs a termination code with the exact text terminationMessage must return; among
// these cases only the no-video-traffic text carries the port list passed in. For the generic
// fallback, 1000 and -1000 stay decimal while 1001 becomes 0x000003e9, so the switch to
// hexadecimal falls between those magnitudes.
TEST(TerminationMessage, TextPerCode)
{
    const struct
    {
        int code;
        // The full expected text; code 0 must give an empty string.
        const char* text;
    } cases[] = {
        {0, ""},
        {STRM_ERR_NO_VIDEO_TRAFFIC,
         "No video received from host.\n\nCheck your firewall and port forwarding rules for "
         "port(s): UDP 47998, UDP 48000"},
        {STRM_ERR_NO_VIDEO_FRAME,
         "Your network connection isn't performing well. Reduce your video bitrate setting or try "
         "a faster connection."},
        {STRM_ERR_UNEXPECTED_EARLY_TERMINATION,
         "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't "
         "have any DRM-protected content open on your host PC. You can also try restarting your "
         "host PC."},
        {STRM_ERR_PROTECTED_CONTENT,
         "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't "
         "have any DRM-protected content open on your host PC. You can also try restarting your "
         "host PC."},
        {STRM_ERR_FRAME_CONVERSION,
         "The host PC reported a fatal video encoding error.\n\nTry disabling HDR mode, changing "
         "the streaming resolution, or changing your host PC's display resolution."},
        // Small codes in decimal, with what they mean where that is known; larger ones (bit
        // patterns, often negative) as their 32-bit pattern in hexadecimal, 8 digits.
        {-1, "Connection terminated\n\nError code: -1 (connection lost)"},
        {111, "Connection terminated\n\nError code: 111 (Connection refused)"},
        {1000, "Connection terminated\n\nError code: 1000"},
        {-1000, "Connection terminated\n\nError code: -1000"},
        {1001, "Connection terminated\n\nError code: 0x000003e9"},
        {STRM_ERR_UNSUPPORTED, "Connection terminated\n\nError code: 0xffffea83"},
        {0x1234, "Connection terminated\n\nError code: 0x00001234"},
        {int(0x80030024u), "Connection terminated\n\nError code: 0x80030024"},
    };
    // Streaming the code into the failure message names the case that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(terminationMessage(c.code, QStringLiteral("UDP 47998, UDP 48000")).toStdString(),
                  c.text)
            << c.code;
    }
}

// The catalogue the preferences install for Simplified Chinese reaches the session's texts; any
// other language leaves them in English.
TEST(TerminationMessage, ChineseCatalogueIsLoadedByTheLanguagePreference)
{
    // The preferences object is shared, so the current language is saved here and written back at
    // the end.
    StreamingPreferences& prefs = *StreamingPreferences::get();
    const auto language = prefs.language;
    prefs.language = StreamingPreferences::LANG_ZH_CN;
    // The assertion stops the test if the Simplified Chinese catalogue cannot be installed, before
    // any translated text is compared.
    ASSERT_TRUE(prefs.retranslate());
    // An empty port list is enough here, since neither message checked includes ports.
    EXPECT_EQ(terminationMessage(-1, QString()).toStdString(),
              "会话已终止\n\n错误代码: -1 (连接中断)");
    EXPECT_EQ(terminationMessage(STRM_ERR_FRAME_CONVERSION, QString()).toStdString(),
              "主机 PC 报告了致命的视频编码错误。\n\n尝试禁用 HDR 模式、更改流分辨率或更改主机 PC "
              "的显示分辨率。");

    prefs.language = StreamingPreferences::LANG_EN;
    // Switching back to English and retranslating must take the Chinese texts out again; the
    // return value is not checked on this path.
    prefs.retranslate();
    EXPECT_EQ(terminationMessage(-1, QString()).toStdString(),
              "Connection terminated\n\nError code: -1 (connection lost)");
    // Restores the language that was read before the test changed it.
    prefs.language = language;
}

} // namespace
