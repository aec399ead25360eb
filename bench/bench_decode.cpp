// Decode + present time per frame of the FFmpeg decoder for 1920x1080 60 fps H.264 and HEVC with
// the software decoders. Presents with the SDL renderer in a window when an X display is there
// (run under scripts/sandbox for Xvfb); without one the frames are only counted. The streams are
// made with the ffmpeg command at the start of the run. One iteration is one frame, in ms.
#include <benchmark/benchmark.h>

#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpegvideodecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QTemporaryDir>

#include <SDL.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

constexpr int kFrames = 120;

// Counts drawn frames and hands them on to the SDL renderer when there is a window.
class CountingRenderer : public IFFmpegRenderer
{
public:
    explicit CountingRenderer(IFFmpegRenderer* inner) : m_Inner(inner) {}

    bool setup(const DecoderParams& params) override { return !m_Inner || m_Inner->setup(params); }
    bool configureCodecContext(AVCodecContext* c, AVDictionary** o) override
    {
        return !m_Inner || m_Inner->configureCodecContext(c, o);
    }
    void drawFrame(AVFrame* frame) override
    {
        if (m_Inner) {
            m_Inner->drawFrame(frame);
        }
        std::lock_guard<std::mutex> guard(s_Lock);
        s_Drawn++;
        s_Changed.notify_all();
    }
    void releaseRenderContext() override
    {
        if (m_Inner) {
            m_Inner->releaseRenderContext();
        }
    }
    void prepareForRendering() override
    {
        if (m_Inner) {
            m_Inner->prepareForRendering();
        }
    }
    int defaultColorSpace() override { return kColorSpaceRec601; }
    int defaultColorRange() override { return kColorRangeLimited; }
    bool supportsRenderThread() override { return !m_Inner || m_Inner->supportsRenderThread(); }
    bool supportsDirectRendering() override { return true; }
    bool acceptsPixelFormat(int f, AVPixelFormat p) override
    {
        return !m_Inner || m_Inner->acceptsPixelFormat(f, p);
    }

    // False when the frame was not drawn within 10 s.
    static bool waitFor(long count)
    {
        std::unique_lock<std::mutex> guard(s_Lock);
        return s_Changed.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return s_Drawn >= count; });
    }
    static long drawn()
    {
        std::lock_guard<std::mutex> guard(s_Lock);
        return s_Drawn;
    }

    static inline bool s_Present = false;

private:
    std::unique_ptr<IFFmpegRenderer> m_Inner;
    static inline std::mutex s_Lock;
    static inline std::condition_variable s_Changed;
    static inline long s_Drawn = 0;
};

IFFmpegRenderer* makeRenderer()
{
    return new CountingRenderer(CountingRenderer::s_Present ? new SdlRenderer() : nullptr);
}

struct Stream
{
    std::vector<std::vector<uint8_t>> units;
    std::vector<bool> key;
};

Stream makeStream(const QTemporaryDir& dir, const char* name, const std::string& encoder)
{
    const std::string path = dir.path().toStdString() + "/" + name;
    const std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i "
                                "testsrc2=s=1920x1080:r=60 -frames:v " +
                                std::to_string(kFrames) + " " + encoder + " -y " + path +
                                " </dev/null";
    Stream stream;
    if (std::system(command.c_str()) != 0) {
        return stream;
    }
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        return stream;
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) == 0) {
        stream.units.emplace_back(packet->data, packet->data + packet->size);
        stream.key.push_back(packet->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return stream;
}

SDL_Window* s_Window = nullptr;
QTemporaryDir* s_Dir = nullptr;

void decodeAndPresent(benchmark::State& state, const Stream& stream, int videoFormat)
{
    if (stream.units.empty()) {
        state.SkipWithError("stream could not be made");
        return;
    }
    FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(&makeRenderer);
    FFmpegVideoDecoder decoder;
    DecoderParams params;
    params.window = s_Window;
    params.videoDecoderSelection = 2;
    params.videoFormat = videoFormat;
    params.width = 1920;
    params.height = 1080;
    params.frameRate = 60;
    if (!decoder.init(params)) {
        state.SkipWithError("decoder init failed");
        return;
    }
    size_t next = 0;
    int frameNumber = 1;
    for (auto _ : state) {
        if (next == stream.units.size()) {
            next = 0; // the first unit is the stream's key frame
        }
        std::vector<uint8_t> data = stream.units[next];
        DECODE_BUFFER buffer = {nullptr, reinterpret_cast<char*>(data.data()), int(data.size()),
                                BUFFER_TYPE_PICDATA};
        DECODE_UNIT unit = {};
        unit.frameNumber = frameNumber++;
        unit.frameType = stream.key[next] ? FRAME_TYPE_IDR : FRAME_TYPE_PFRAME;
        unit.receiveTimeMs = unit.enqueueTimeMs = StrmGetMillis();
        unit.fullLength = buffer.length;
        unit.bufferList = &buffer;
        const long before = CountingRenderer::drawn();
        if (decoder.submitUnit(&unit) != 0) {
            state.SkipWithError("submit failed");
            break;
        }
        StrmWakeWaitForVideoFrame();
        if (!CountingRenderer::waitFor(before + 1)) {
            // Counting the 10 s as a frame's time would only hide the fault.
            state.SkipWithError("a frame was never drawn");
            break;
        }
        next++;
    }
    state.SetLabel(std::string(decoder.decoderName()) +
                   (CountingRenderer::s_Present ? " + SDL present" : " (no display: decode only)"));
    FFmpegVideoDecoder::setSoftwareRendererFactoryForTesting(nullptr);
}

Stream& h264Stream()
{
    static Stream stream = makeStream(
        *s_Dir, "bench.264",
        "-c:v libx264 -preset ultrafast -tune zerolatency -refs 1 -bf 0 -b:v 20M -pix_fmt yuv420p");
    return stream;
}

Stream& hevcStream()
{
    static Stream stream =
        makeStream(*s_Dir, "bench.hevc",
                   "-c:v libx265 -preset ultrafast -b:v 20M -x265-params bframes=0:log-level=error "
                   "-pix_fmt yuv420p");
    return stream;
}

void BM_DecodePresent_H264_1080p60(benchmark::State& state)
{
    decodeAndPresent(state, h264Stream(), VFMT_H264);
}
void BM_DecodePresent_HEVC_1080p60(benchmark::State& state)
{
    decodeAndPresent(state, hevcStream(), VFMT_HEVC);
}

// A few hundred frames each, so that the stream's key frames and the decoder's warm-up are a
// small part of the figure.
BENCHMARK(BM_DecodePresent_H264_1080p60)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_DecodePresent_HEVC_1080p60)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    s_Dir = &dir;
    // Keep the settings the statistics text reads away from the developer's own.
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QCoreApplication app(argc, argv);

    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        if (SDL_Init(SDL_INIT_VIDEO) == 0) {
            s_Window = SDL_CreateWindow("bench_decode", 0, 0, 1920, 1080, 0);
            CountingRenderer::s_Present = s_Window != nullptr;
        }
    }
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_WARN);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_Window != nullptr) {
        SDL_DestroyWindow(s_Window);
    }
    SDL_Quit();
    return 0;
}
