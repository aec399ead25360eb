// Latency of a whole session at 1920x1080 60 fps with software decoding, against the stand-in
// host drawing its capture time into every picture: for each presented frame, the time from its
// last packet's arrival to the present, and from the host's capture to the present (the host
// draws the picture, encodes, packetises and sends it; the client receives, repairs, decodes,
// paces and draws it). With and without frame pacing. Runs under scripts/sandbox (private
// network, Xvfb).
//   scripts/sandbox build/bench/bench_latency [seconds per run]
//
// The end point is the renderer's present returning (SDL_RenderPresent on the software GL
// driver here, after which the X server has the picture), not light leaving a screen; the host
// and the client share this machine's two cores.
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

struct Figures
{
    size_t frames = 0;
    double packetMedian = 0, packetP99 = 0, captureMedian = 0, captureP99 = 0;
    size_t stamped = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

Figures summarise(const std::vector<LatencyProbe::Sample>& samples)
{
    std::vector<double> packet, capture;
    for (const LatencyProbe::Sample& s : samples) {
        packet.push_back(s.packetToPresentMs);
        if (s.captureToPresentMs >= 0) {
            capture.push_back(s.captureToPresentMs);
        }
    }
    Figures f;
    f.frames = samples.size();
    f.stamped = capture.size();
    f.packetMedian = percentile(packet, 0.5);
    f.packetP99 = percentile(packet, 0.99);
    f.captureMedian = percentile(capture, 0.5);
    f.captureP99 = percentile(capture, 0.99);
    return f;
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

    for (const bool pacing : {true, false}) {
        prefs->framePacing = pacing;
        harness.host().control("POST", "/reset");
        harness.host().control("POST", "/config", R"({"video": {"stampCaptureTime": true}})");
        if (!harness.refreshComputer(&why)) {
            std::fprintf(stderr, "bench_latency: %s\n", why.c_str());
            return 1;
        }
        bool measuring = false;
        std::vector<LatencyProbe::Sample> samples;
        const bool ok = harness.run(
            desktop,
            [&](SDL_Window*, qint64 shown) {
                if (!measuring && shown >= kWarmUpMs) {
                    LatencyProbe::takeSamples();
                    measuring = true;
                } else if (measuring && shown >= kWarmUpMs + seconds * 1000) {
                    samples = LatencyProbe::takeSamples();
                    SessionHarness::pushQuit();
                }
            },
            kLimitMs);
        if (!ok || samples.empty()) {
            std::fprintf(stderr, "bench_latency: the %s run presented nothing\n",
                         pacing ? "paced" : "unpaced");
            return 1;
        }
        const Figures f = summarise(samples);
        std::printf("%s: %zu frames presented in %d s (%.1f/s), %zu with the capture stamp\n",
                    pacing ? "pacing on " : "pacing off", f.frames, seconds,
                    double(f.frames) / seconds, f.stamped);
        std::printf("  last packet -> present: median %.0f ms, p99 %.0f ms\n", f.packetMedian,
                    f.packetP99);
        std::printf("  capture -> present:     median %.0f ms, p99 %.0f ms\n", f.captureMedian,
                    f.captureP99);
    }
    return 0;
}
