// A display's vertical blank, for the frame pacer's "PacerVsync" thread.
//
// Created by the pacer on the main thread (Platform::createVsyncSource); attachVsync runs there
// too, then only the V-sync thread calls awaitVerticalBlank; destroyed on the main thread once
// that thread has been joined.
#pragma once

#include <SDL.h>

class IVsyncSource
{
public:
    virtual ~IVsyncSource() = default;
    // False when this source cannot serve the window (the pacer then runs without pacing).
    virtual bool attachVsync(SDL_Window* window, int displayRefreshRate) = 0;
    // True: the source signals the pacer's condition itself; false: awaitVerticalBlank blocks
    // until the next vertical blank.
    virtual bool signalsAsynchronously() = 0;
    virtual void awaitVerticalBlank() = 0;
};
