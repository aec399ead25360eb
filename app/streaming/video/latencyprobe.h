// Latency from the host's capture to the picture on screen, for debugging and benchmarks: the
// stand-in host can draw its capture time into every picture (a row of black and white cells
// over the bottom-left corner, see tools/standin-host/README.md); when the probe is on, the
// pacer reads it back from each presented frame and counts the time since.
//
// The decoder tags each decoded frame for the pacer: pkt_dts = its decode completion (SDL
// ticks), pts = the engine time its last packet arrived (ms), opaque = its host frame number.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <vector>

namespace LatencyProbe {

// On when the environment variable "HALVEX_LATENCY_PROBE" is 1 (read once), or when a
// benchmark turned it on. Any thread.
bool enabled();
void setEnabled(bool enabled);

// The capture stamp in a decoded picture (milliseconds of the monotonic clock, modulo 2^32),
// or -1 when the picture carries none or is not in main memory. Any thread.
int64_t readStamp(const AVFrame* frame);

struct Sample
{
    int frameNumber;
    uint32_t packetToPresentMs; // last packet arrived -> present returned
    int32_t captureToPresentMs; // host capture -> present returned; -1 without a stamp
};

// Measures a frame the renderer has just presented (render thread). `packetToPresentMs` and
// `captureToPresentMs` receive the figures (-1 when unknown); with the probe on, the sample is
// also kept for takeSamples.
void framePresented(const AVFrame* frame, int64_t* packetToPresentMs, int64_t* captureToPresentMs);

// The samples kept since the last call (benchmarks). Any thread.
std::vector<Sample> takeSamples();

// Stamp layout, shared with the tests: cells of `cellSize(width)` pixels, 64 in a row at
// (cell, height - 2 * cell): 32 bits most significant first, then the same bits inverted.
int cellSize(int width);
constexpr int kStampBits = 32;

} // namespace LatencyProbe
