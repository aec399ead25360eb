// A whole session at 1920x1080 60 fps against the stand-in host: the time from Session::exec to
// the first picture in the stream window, and this process's memory while streaming. Runs under
// scripts/sandbox (private network, Xvfb). The first picture is found by reading the window back
// from the X server every 10 ms, so times are at that resolution.
//   scripts/sandbox build/bench/bench_session [runs]
#include "sessionbench.h"
#include "sessionharness.h"
#include "windowcapture.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kPollMs = 10;
constexpr int kStreamMs = 10000; // streaming time before memory is read
constexpr int kLimitMs = 60000;

// A /proc/self/status value in KiB.
long statusKib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
        }
    }
    return -1;
}

bool pictureShown(SDL_Window* window)
{
    CapturedWindow image;
    std::string error;
    if (!captureWindow(window, &image, &error) || image.pixels.empty()) {
        return false;
    }
    return litPixels(image) > image.pixels.size() / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir home;
    if (!prepareSessionBench("bench_session", home)) {
        return 2;
    }
    QGuiApplication app(argc, argv);
    useFullHdStream();

    SessionHarness harness;
    std::string why;
    if (!harness.start(&why)) {
        std::fprintf(stderr, "bench_session: %s\n", why.c_str());
        return 1;
    }
    NvApp desktop;
    desktop.id = 1;
    desktop.name = QStringLiteral("Desktop");

    std::vector<qint64> firstPictureMs;
    long rssKib = -1;
    for (int run = 0; run < runs; run++) {
        harness.host().control("POST", "/reset");
        if (!harness.refreshComputer(&why)) {
            std::fprintf(stderr, "bench_session: %s\n", why.c_str());
            return 1;
        }
        qint64 shownAt = -1;
        bool redirected = false;
        const bool ok = harness.run(
            desktop,
            [&](SDL_Window* window, qint64) {
                if (!redirected) {
                    std::string error;
                    redirected = redirectWindow(window, &error);
                }
                if (shownAt < 0 && pictureShown(window)) {
                    shownAt = harness.elapsedMs();
                }
                if (shownAt >= 0 && harness.elapsedMs() - shownAt >= kStreamMs) {
                    rssKib = statusKib("VmRSS:");
                    SessionHarness::pushQuit();
                }
            },
            kLimitMs, kPollMs);
        if (!ok || shownAt < 0) {
            std::fprintf(stderr, "bench_session: run %d did not show a picture\n", run);
            return 1;
        }
        firstPictureMs.push_back(shownAt);
        std::printf("run %d: exec to first picture %lld ms, VmRSS after %d s streaming %ld KiB\n",
                    run, static_cast<long long>(shownAt), kStreamMs / 1000, rssKib);
    }
    std::sort(firstPictureMs.begin(), firstPictureMs.end());
    std::printf("exec to first picture: min %lld ms, median %lld ms, max %lld ms (%d runs)\n",
                static_cast<long long>(firstPictureMs.front()),
                static_cast<long long>(firstPictureMs[firstPictureMs.size() / 2]),
                static_cast<long long>(firstPictureMs.back()), runs);
    std::printf("memory: VmRSS while streaming %ld KiB, peak VmHWM %ld KiB\n", rssKib,
                statusKib("VmHWM:"));
    return 0;
}
