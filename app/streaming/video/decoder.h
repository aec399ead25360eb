// The video decoder's interface to the session, and what it is created with.
//
// A decoder is created, initialised and destroyed on the main thread (under the session's decoder
// lock); submitUnit runs on the decoder's own thread; renderPendingFrame on the main thread.
#pragma once

#include "Strm.h"

#include <SDL.h>

#include <atomic>

struct DecoderParams
{
    SDL_Window* window = nullptr;
    int videoDecoderSelection = 0; // 0 automatic, 1 force hardware, 2 force software
    int videoFormat = 0;           // VFMT_* of the stream
    int width = 0;
    int height = 0;
    int frameRate = 0;
    bool enableVsync = false;
    bool enableFramePacing = false;
    bool ignoreAspectRatio = false; // stretch the video over the whole window
    // When set, read on every frame instead of `ignoreAspectRatio` (the stretch shortcut changes
    // it while the stream runs); owned by the session, outlives the decoder.
    const std::atomic<bool>* liveIgnoreAspectRatio = nullptr;
    bool testOnly = false; // a probing decoder: prove, never run
};

// A window change the session asks the decoder to absorb instead of recreating it.
struct WindowChangeInfo
{
    static constexpr int kSizeChanged = 0x1;
    static constexpr int kDisplayChanged = 0x2;

    SDL_Window* window = nullptr;
    int stateChangeFlags = 0;
    int width = 0; // kSizeChanged
    int height = 0;
    int displayIndex = 0; // kDisplayChanged
};

struct VideoSize
{
    int width = 0;
    int height = 0;
};

class IVideoDecoder
{
public:
    virtual ~IVideoDecoder() = default;
    virtual bool init(const DecoderParams& params) = 0;
    virtual bool usesHardware() = 0;
    virtual bool requiresFullScreen() = 0;
    virtual bool hdrCapable() = 0;
    virtual int capabilityFlags() = 0;
    virtual int colorSpace() = 0;
    virtual int colorRange() = 0;
    // 0x0 means no limit.
    virtual VideoSize maxResolution() = 0;
    virtual int submitUnit(PDECODE_UNIT unit) = 0;
    virtual void renderPendingFrame() = 0;
    // Main thread, each turn of the stream window's loop: shows overlay changes over the last
    // frame when the stream stalled and no new frame would carry them.
    virtual void refreshOverlays() {}
    virtual void setHdrActive(bool enabled) = 0;
    virtual bool absorbWindowChange(const WindowChangeInfo& info) = 0;
};
