// Real X input for whole-session tests: xdotool types and moves the pointer through the X
// server's test extension, exactly as a person's devices would reach the window; Xlib moves the
// focus away and reads the cursor the server shows. Kept apart from the tests because Xlib's
// macros clash with GoogleTest and Qt names. Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

// The stream window's X window id, as xdotool takes it; 0 when it is not an X window.
unsigned long xWindowId(SDL_Window* window);

// Runs "xdotool ARGS" to completion; false (with its output) when it fails.
bool xdotool(const std::string& args, std::string* error);

// Gives the input focus to a small window of the test's own, away from the pointer, as a click
// into another application would; the stream window loses it.
bool focusElsewhere(std::string* error);

// The cursor the X server shows now (at the pointer), from XFixes.
struct ShownCursor
{
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::vector<uint32_t> argb; // premultiplied 0xAARRGGBB, row-major
    uint32_t at(int x, int y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
};
bool shownCursor(ShownCursor* cursor, std::string* error);
