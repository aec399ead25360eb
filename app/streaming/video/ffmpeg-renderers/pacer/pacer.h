// Sits between the decoding thread and the front-end renderer: holds at most a few decoded frames
// (dropping the excess), and renders them on its "PacerRender" thread, or asks the main thread to
// when the renderer cannot render elsewhere. With a V-sync source it releases frames in step with
// the display's vertical blank.
//
// Created, initialised and destroyed on the main thread by the decoder; submitFrame on the
// decoding thread; renderOnMainThread on the main thread. Frames submitted become the pacer's.
#pragma once

#include "../renderer.h"

#include <SDL.h>

#include "../../videostats.h"

class IVsyncSource
{
public:
    virtual ~IVsyncSource() = default;
    virtual bool attachVsync(SDL_Window* window, int displayRefreshRate) = 0;
    virtual bool signalsAsynchronously() = 0;
    virtual void awaitVerticalBlank() = 0;
};

class FramePacer
{
public:
    // `statistics` is the decoder's current record; the pacer adds drops and render times to it.
    FramePacer(IFFmpegRenderer* renderer, VideoStatistics* statistics);
    ~FramePacer();

    bool initialize(SDL_Window* window, int maxVideoFps, bool enablePacing);
    void submitFrame(AVFrame* frame);
    void renderOnMainThread();

private:
    struct Impl;
    Impl* m_Impl;
};
