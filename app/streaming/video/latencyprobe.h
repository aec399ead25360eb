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

// The monotonic clock the engine and the stand-in host also read (steady_clock), in µs.
int64_t nowUs();

struct Sample
{
    int frameNumber;
    uint32_t packetToPresentMs; // last packet arrived -> present returned
    int32_t captureToPresentMs; // host capture -> present returned; -1 without a stamp
    // The frame's way through the client on the monotonic clock (µs; 0 when unknown): complete
    // (its last packet arrived; the engine keeps ms), decoded (out of the decoder), render start
    // (the renderer begins drawing it) and presented (the renderer's present returned).
    int64_t completeUs;
    int64_t decodedUs;
    int64_t renderStartUs;
    int64_t presentedUs;
};

// Notes that the decoder produced the frame with this host frame number (decoding thread).
// Counts it, and with the probe on keeps the time for the frame's sample.
void frameDecoded(int frameNumber);

// Measures a frame the renderer has just presented, whose drawing began at `renderStartUs`
// (render thread). `packetToPresentMs` and `captureToPresentMs` receive the figures (-1 when
// unknown); with the probe on, the sample is also kept for takeSamples.
void framePresented(const AVFrame* frame, int64_t renderStartUs, int64_t* packetToPresentMs,
                    int64_t* captureToPresentMs);

// The samples kept since the last call (benchmarks), and the frames decoded meanwhile (every
// decoded frame, presented or dropped by the pacer). Any thread.
std::vector<Sample> takeSamples(int* decodedFrames = nullptr);

// Stamp layout, shared with the tests: cells of `cellSize(width)` pixels, 64 in a row at
// (cell, height - 2 * cell): 32 bits most significant first, then the same bits inverted.
int cellSize(int width);
constexpr int kStampBits = 32;

} // namespace LatencyProbe
