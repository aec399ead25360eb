// The texts a user sees when a stream ends, by termination code.
#include "streaming/sessionmessages.h"

#include "Strm.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminationMessage, TextPerCode)
{
    const struct
    {
        int code;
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
        // Small codes in decimal; larger ones as a signed number in hexadecimal, 8 wide.
        {-1, "Connection terminated\n\nError code: -1"},
        {111, "Connection terminated\n\nError code: 111"},
        {1000, "Connection terminated\n\nError code: 1000"},
        {-1000, "Connection terminated\n\nError code: -1000"},
        {1001, "Connection terminated\n\nError code: 000003e9"},
        {STRM_ERR_UNSUPPORTED, "Connection terminated\n\nError code: -000157d"},
        {0x1234, "Connection terminated\n\nError code: 00001234"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminationMessage(c.code, QStringLiteral("UDP 47998, UDP 48000")).toStdString(),
                  c.text)
            << c.code;
    }
}

} // namespace
