// The system's own touch and pen feedback (ripples, press-and-hold rings) over the stream
// window: the host draws its own, so the local ones are switched off.
#pragma once

#include <SDL.h>

namespace Platform {

// Main thread. Does nothing where the system draws no such feedback or cannot switch it off.
void disableTouchFeedback(SDL_Window* window);

} // namespace Platform
