// One window of video statistics. The decoder keeps three (the current second, the previous one,
// the whole session); only the decoding thread writes them, except the pacer's fields, which the
// pacer's render thread adds to the current record.
#pragma once

#include <cstdint>

struct VideoStatistics
{
    uint32_t receivedFrames = 0;
    uint32_t decodedFrames = 0;
    uint32_t renderedFrames = 0;
    uint32_t totalFrames = 0;
    uint32_t networkDroppedFrames = 0;
    uint32_t pacerDroppedFrames = 0;
    uint16_t minHostProcessingLatency = 0; // tenths of a millisecond
    uint16_t maxHostProcessingLatency = 0;
    uint32_t totalHostProcessingLatency = 0;
    uint32_t framesWithHostProcessingLatency = 0;
    uint32_t totalReassemblyTime = 0; // ms
    uint32_t totalDecodeTime = 0;
    uint32_t totalPacerTime = 0;
    uint32_t totalRenderTime = 0;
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
