// The input path's cost per mouse motion event: 10 000 SDL motion events through the input
// handler into the engine's input queue, with the engine's sender thread running and coalescing
// as in a stream. Beside it, the same motion given to the engine directly, so that the
// difference is what the handler adds (merging the queue, the video area, the sensitivity).
//
// Left out: the X server producing the events (they are handed to the handler as the session's
// loop would), and the send itself (the engine's transport is a counter instead of the
// encrypted control stream), so the figures are the main thread's share of the work.
#include "connection.h"
#include "inputstream.h"
#include "rtsp.h"

#include "settings/streamingpreferences.h"
#include "streaming/input/input.h"

#include "Strm.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <SDL.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int kEvents = 10000;

std::atomic<long> s_Packets{0};

int countPacket(const unsigned char*, int, uint8_t, bool, bool)
{
    s_Packets++;
    return 0;
}

// The engine's input stream of an extended host, without a network.
struct Engine
{
    Engine()
    {
        StrmInitializeStreamConfiguration(&StreamConfig);
        AppVersion = StrmParseHostVersion("7.1.431.-1");
        HostFeatureFlags = HOST_FEATURE_PEN_TOUCH;
        StrmInitializeConnectionCallbacks(&ListenerCallbacks);
        inputSetTransportForTesting(countPacket);
        initializeInputStream();
        startInputStream();
    }
    ~Engine()
    {
        stopInputStream();
        destroyInputStream();
        inputSetTransportForTesting(nullptr);
    }
};

struct Window
{
    Window()
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SDL_InitSubSystem(SDL_INIT_VIDEO);
        window = SDL_CreateWindow("bench", 0, 0, 1600, 900, SDL_WINDOW_HIDDEN);
    }
    ~Window()
    {
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    SDL_Window* window;
};

SDL_MouseMotionEvent motion(int i)
{
    SDL_MouseMotionEvent event = {};
    event.type = SDL_MOUSEMOTION;
    event.x = 100 + i % 1400;
    event.y = 50 + i % 800;
    event.xrel = 1 + i % 3;
    event.yrel = -(i % 2);
    return event;
}

void throughHandler(benchmark::State& state, bool absolute)
{
    Window window;
    Engine engine;
    StreamingPreferences* prefs = StreamingPreferences::get();
    prefs->absoluteMouseMode = absolute;
    prefs->mouseSensitivity = 1.5;
    SessionInputHandler handler(prefs, 1920, 1080);
    handler.setWindow(window.window);
    handler.setCaptureActive(true);
    s_Packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; i++) {
            handler.handleMouseMotionEvent(motion(i));
        }
    }
    handler.setCaptureActive(false);
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["packets_per_batch"] =
        benchmark::Counter(double(s_Packets) / double(state.iterations()));
}

void BM_RelativeMotionThroughHandler(benchmark::State& state)
{
    throughHandler(state, false);
}

void BM_AbsoluteMotionThroughHandler(benchmark::State& state)
{
    throughHandler(state, true);
}

void BM_RelativeMotionEngineOnly(benchmark::State& state)
{
    Engine engine;
    s_Packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; i++) {
            const SDL_MouseMotionEvent event = motion(i);
            StrmSendMouseMoveEvent(short(event.xrel), short(event.yrel));
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["packets_per_batch"] =
        benchmark::Counter(double(s_Packets) / double(state.iterations()));
}

void BM_AbsoluteMotionEngineOnly(benchmark::State& state)
{
    Engine engine;
    s_Packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; i++) {
            const SDL_MouseMotionEvent event = motion(i);
            StrmSendMousePositionEvent(short(event.x), short(event.y), 1600, 900);
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["packets_per_batch"] =
        benchmark::Counter(double(s_Packets) / double(state.iterations()));
}

BENCHMARK(BM_RelativeMotionThroughHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelativeMotionEngineOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AbsoluteMotionThroughHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AbsoluteMotionEngineOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The handler keeps a flag in the settings store; the bench keeps it out of the user's.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
