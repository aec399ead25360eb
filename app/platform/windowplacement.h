// Keeps the stream window's real place and size where the session believes them to be. A window
// manager normally does this; an X server without one (a kiosk, a bare Xvfb) leaves a window
// switched to full screen at its old size, so the picture, drawn for the whole display, shows
// cropped.
#pragma once

#include <SDL.h>

namespace Platform {

// Main thread, after the window's full-screen state changed. Where no window manager places
// windows, moves and sizes the window to what SDL reports: the whole display in full screen, its
// windowed place otherwise. Does nothing where a window manager does it.
void applyWindowPlacement(SDL_Window* window);

} // namespace Platform
