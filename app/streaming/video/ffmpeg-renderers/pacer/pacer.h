// Sits between the decoding thread and the front-end renderer: holds at most a few decoded frames
// (dropping the excess), and renders them on its "PacerRender" thread, or asks the main thread to
// when the renderer cannot render elsewhere. With a V-sync source it releases frames in step with
// the display's vertical blank.
//
// Created, initialised and destroyed on the main thread by the decoder; submitFrame on the
// decoding thread; renderOnMainThread on the main thread. Frames submitted become the pacer's.
#pragma once

#include "../renderer.h"
#include "vsyncsource.h"

#include <SDL.h>

#include "../../videostats.h"

class FramePacer
{
public:
    explicit FramePacer(IFFmpegRenderer* renderer);
    ~FramePacer();

    // Any thread: adds what the pacer counted (pacer drops, queue and render times, frames
    // rendered) to `into`; with `restart` the pacer then counts afresh. The counts are the
    // pacer's own, under its lock, because its threads count while the decoder reads.
    void collectStatistics(VideoStatistics* into, bool restart = true);

    // With pacing, frames are released on the vertical blanks of `vsyncSource` (taken over by
    // the pacer), or of the platform's source when null. False for a stream or display rate
    // below 2, or when a thread cannot start.
    bool initialize(SDL_Window* window, int maxVideoFps, bool enablePacing,
                    IVsyncSource* vsyncSource = nullptr);
    // The display rate the pacer works to (the window's display, else 60).
    int displayRefreshRate() const;
    void submitFrame(AVFrame* frame);
    void renderOnMainThread();
    // Main thread, often (each turn of the stream window's loop): when an overlay changed and no
    // frame was drawn for a while (the stream stalled), draws the last frame again so a warning
    // shows over the frozen picture. Not counted as a rendered frame.
    void refreshOverlays();

private:
    struct Impl;
    Impl* m_Impl;
};
