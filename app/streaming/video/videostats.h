// One window of video statistics. The decoder keeps three (the current second, the previous one,
// the whole session) and only the decoding thread writes them; the pacer counts its own fields
// (drops, queue and render times, presented frames) and the decoder collects them.
#pragma once

#include <cstdint>

struct VideoStatistics
{
    uint32_t receivedFrames = 0;
    uint32_t decodedFrames = 0;
    uint32_t renderedFrames = 0;
    uint32_t totalFrames = 0;
    uint32_t networkDroppedFrames = 0;
    uint32_t fecRepairedBlocks = 0; // blocks the parity packets made whole again
    uint32_t fecRebuiltPackets = 0; // data packets rebuilt for them
    uint32_t pacerDroppedFrames = 0;
    uint16_t minHostProcessingLatency = 0; // tenths of a millisecond
    uint16_t maxHostProcessingLatency = 0;
    uint32_t totalHostProcessingLatency = 0;
    uint32_t framesWithHostProcessingLatency = 0;
    uint32_t totalReassemblyTime = 0; // ms
    uint32_t totalDecodeTime = 0;
    uint32_t totalPacerTime = 0;
    uint32_t totalRenderTime = 0;
    // Frames whose last packet's arrival is known, and the time from it to the present (ms).
    uint32_t framesWithArrival = 0;
    uint32_t totalPacketToPresentTime = 0;
    // Latency probe (debug): frames that carried the host's capture stamp, and the time from
    // the capture to the present (ms).
    uint32_t framesWithCaptureStamp = 0;
    uint32_t totalCaptureToPresentTime = 0;
    uint32_t lastRtt = 0;
    uint32_t lastRttVariance = 0;
    float totalFps = 0;
    float receivedFps = 0;
    float decodedFps = 0;
    float renderedFps = 0;
    uint32_t measurementStartTimestamp = 0; // SDL ticks
};

// SDL user event codes (event type SDL_USEREVENT) the video path posts to the main thread.
constexpr int kUserEventRenderFrame = 0; // render the pending frame on the main thread
