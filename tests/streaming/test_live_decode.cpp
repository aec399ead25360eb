// The decoder's pull loop on a live connection: the engine connects to the stand-in host, which
// streams its moving test card; FFmpegVideoDecoder, created by the video sink's setup as the
// session does, pulls the units, decodes them and the SDL renderer shows them in a window under
// X. The picture must appear and change over time, and the connection must stop cleanly.
#include "connection.h"
#include "enginelog.h"
#include "hangguard.h"
#include "nettest.h"
#include "standinhost.h"
#include "windowcapture.h"

#include "streaming/video/ffmpegvideodecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr int kWidth = 640;
constexpr int kHeight = 360;

SDL_Window* s_Window;
std::unique_ptr<FFmpegVideoDecoder> s_Decoder;

int setup(int videoFormat, int width, int height, int fps, void*, int)
{
    DecoderParams params;
    params.window = s_Window;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = fps;
    s_Decoder = std::make_unique<FFmpegVideoDecoder>();
    return s_Decoder->init(params) ? 0 : -1;
}

void cleanup()
{
    s_Decoder.reset();
}

TEST(LiveDecode, StandInPictureAppearsAndMoves)
{
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    NETTEST_ENTER_OWN_NETWORK();
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    s_Window = SDL_CreateWindow("live decode", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                kWidth, kHeight, SDL_WINDOW_SHOWN);
    ASSERT_NE(s_Window, nullptr) << SDL_GetError();

    StandinHost host;
    std::string why;
    ASSERT_TRUE(host.start(&why)) << why;
    host.control("POST", "/session",
                 std::string(R"({"rikey": ")") + kKeyHex + R"(", "rikeyid": 1})");
    host.control("POST", "/state", R"({"runningGame": 1})");
    host.control("POST", "/config", R"({"describe": {"hevc": false, "av1": false}})");

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(host.rtspPort());
    SERVER_INFORMATION server = {};
    server.address = "127.0.0.1";
    server.appVersion = "7.1.431.-1";
    server.rtspSessionUrl = url.c_str();
    server.serverCodecModeSupport = 0x1;
    STREAM_SETTINGS settings;
    StrmInitializeStreamConfiguration(&settings);
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = 30;
    settings.bitrateKbps = 4000;
    settings.packetSize = 1024;
    settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
    settings.videoFormats = VFMT_H264;
    CONNECTION_CALLBACKS callbacks;
    StrmInitializeConnectionCallbacks(&callbacks);
    callbacks.logMessage = EngineLog::sink;
    VIDEO_SINK_CALLBACKS video;
    StrmInitializeVideoCallbacks(&video);
    video.setup = setup;
    video.cleanup = cleanup;
    // The decoder pulls units itself; its capabilities are known once it exists, so the pull bit
    // is given up front, as the session does.
    video.capabilities = CAPABILITY_PULL_RENDERER;
    int result = -1;
    finishOrAbort("StrmStartConnection", [&] {
        result = StrmStartConnection(&server, &settings, &callbacks, &video, nullptr, nullptr, 0,
                                     nullptr, 0);
    });
    ASSERT_EQ(result, 0) << EngineLog::all();
    ASSERT_NE(s_Decoder, nullptr);
    EXPECT_STREQ(s_Decoder->decoderName(), "h264");

    std::string error;
    ASSERT_TRUE(redirectWindow(s_Window, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CapturedWindow first, second;
    ASSERT_TRUE(captureWindow(s_Window, &first, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(captureWindow(s_Window, &second, &error)) << error;
    const VideoStatistics stats = s_Decoder->currentStatistics();

    finishOrAbort("StrmStopConnection", [] { StrmStopConnection(); });
    EXPECT_EQ(s_Decoder, nullptr) << "the sink's cleanup destroyed the decoder";
    SDL_DestroyWindow(s_Window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);

    EXPECT_GT(litPixels(first), first.pixels.size() / 2) << "the test card fills the window";
    EXPECT_GT(changedShare(first, second), 0.001) << "the counter and the box move";
    EXPECT_GT(stats.decodedFrames + stats.renderedFrames, 0u) << EngineLog::all();
}

} // namespace
