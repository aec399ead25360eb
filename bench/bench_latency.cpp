// Latency of a whole session at 1920x1080 60 fps with software decoding, against the stand-in
// host streaming its desktop content (moving text, detail and noise, encoded near the asked bit
// rate) with its capture time drawn into every picture: for each presented frame, its way through
// the client (last packet -> decoded -> render start -> present) and from the host's capture to
// the present (the host draws the picture, encodes, packetises and sends it; the client
// receives, repairs, decodes, paces and draws it). Median and p99 of each stage, and the decoded
// frames that never reached the screen (pacer drops). Runs: the window image (the path chosen
// without a GPU) with and without frame pacing, and the SDL renderer (here Mesa's software
// OpenGL) as the reference, in the same process. Runs under scripts/sandbox (private network,
// Xvfb).
//   scripts/sandbox scripts/own-xvfb build/bench/bench_latency [seconds per run]
//
// The end point is the renderer's present returning (the X server has the picture), not light
// leaving a screen; the host and the client share this machine's two cores. The engine stamps
// the last packet in ms, so stages from it are at that resolution.
#include "sessionbench.h"
#include "sessionharness.h"

#include "streaming/video/latencyprobe.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWarmUpMs = 3000; // the first key frame, the decoder settling
constexpr int kLimitMs = 120000;

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

// One stage's figures in ms over the samples that know both ends.
void printStage(const char* name, const std::vector<LatencyProbe::Sample>& samples,
                int64_t LatencyProbe::Sample::*from, int64_t LatencyProbe::Sample::*to)
{
    std::vector<double> ms;
    for (const LatencyProbe::Sample& s : samples) {
        if (s.*from > 0 && s.*to > 0) {
            ms.push_back(double(s.*to - s.*from) / 1000.0);
        }
    }
    std::printf("  %-26s median %6.1f ms  p99 %6.1f ms  (%zu frames)\n", name, percentile(ms, 0.5),
                percentile(ms, 0.99), ms.size());
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
    QTemporaryDir home;
    if (!prepareSessionBench("bench_latency", home)) {
        return 2;
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    QGuiApplication app(argc, argv);
    StreamingPreferences* prefs = useFullHdStream();
    prefs->videoDecoderSelection = StreamingPreferences::VDS_FORCE_SOFTWARE;
    prefs->enableVsync = true;

    SessionHarness harness;
    std::string why;
    if (!harness.start(&why)) {
        std::fprintf(stderr, "bench_latency: %s\n", why.c_str());
        return 1;
    }
    NvApp desktop;
    desktop.id = 1;
    desktop.name = QStringLiteral("Desktop");
    LatencyProbe::setEnabled(true);

    const struct
    {
        const char* name;
        const char* presentation;
        bool pacing;
    } runs[] = {
        {"window image, pacing on", "image", true},
        {"window image, pacing off", "image", false},
        {"SDL renderer (reference), pacing off", "sdl", false},
    };
    for (const auto& run : runs) {
        setenv("HALVEX_PRESENTATION", run.presentation, 1);
        prefs->framePacing = run.pacing;
        harness.host().control("POST", "/reset");
        harness.host().control("POST", "/config",
                               R"({"video": {"stampCaptureTime": true, "content": "desktop"}})");
        if (!harness.refreshComputer(&why)) {
            std::fprintf(stderr, "bench_latency: %s\n", why.c_str());
            return 1;
        }
        bool measuring = false;
        std::vector<LatencyProbe::Sample> samples;
        int decoded = 0;
        const bool ok = harness.run(
            desktop,
            [&](SDL_Window*, qint64 shown) {
                if (!measuring && shown >= kWarmUpMs) {
                    LatencyProbe::takeSamples();
                    measuring = true;
                } else if (measuring && shown >= kWarmUpMs + seconds * 1000) {
                    samples = LatencyProbe::takeSamples(&decoded);
                    SessionHarness::pushQuit();
                }
            },
            kLimitMs);
        if (!ok || samples.empty()) {
            std::fprintf(stderr, "bench_latency: the run \"%s\" presented nothing\n", run.name);
            return 1;
        }
        std::vector<double> capture;
        for (const LatencyProbe::Sample& s : samples) {
            if (s.captureToPresentMs >= 0) {
                capture.push_back(s.captureToPresentMs);
            }
        }
        std::printf("%s: %d frames decoded, %zu presented in %d s (%.1f/s), %d not presented\n",
                    run.name, decoded, samples.size(), seconds, double(samples.size()) / seconds,
                    // The two counts are cut a frame apart at most.
                    std::max(0, decoded - int(samples.size())));
        using S = LatencyProbe::Sample;
        printStage("last packet -> decoded", samples, &S::completeUs, &S::decodedUs);
        printStage("decoded -> render start", samples, &S::decodedUs, &S::renderStartUs);
        printStage("render start -> present", samples, &S::renderStartUs, &S::presentedUs);
        printStage("last packet -> present", samples, &S::completeUs, &S::presentedUs);
        std::printf("  %-26s median %6.1f ms  p99 %6.1f ms  (%zu frames)\n",
                    "host capture -> present", percentile(capture, 0.5), percentile(capture, 0.99),
                    capture.size());
    }
    unsetenv("HALVEX_PRESENTATION");
    return 0;
}
