// Reads back what an SDL window shows on its X server (what was presented), for renderer tests.
// Kept apart from the tests because Xlib's macros (Bool, Status, None) clash with GoogleTest and Qt
// names.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CapturedWindow
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB, row-major

    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Keeps the window's contents in an off-screen pixmap of its own (X Composite, automatic
// redirection), so that windows of tests running in parallel on the same X server cannot cover
// what a capture reads. Call once the renderer is set up: SDL may recreate the X window for GL.
bool redirectWindow(SDL_Window* window, std::string* error);

// The window's current contents (from its own pixmap once redirected); an error text when they
// cannot be read.
bool captureWindow(SDL_Window* window, CapturedWindow* image, std::string* error);

// Pixels that are not black.
size_t litPixels(const CapturedWindow& image);
// The share of pixels that differ between two captures of the same window.
double changedShare(const CapturedWindow& a, const CapturedWindow& b);

// Asks the window to close as the window manager does when the user clicks its close button
// (a WM_DELETE_WINDOW message).
bool requestWindowClose(SDL_Window* window, std::string* error);

// The size of the first icon the window announces to the window manager (_NET_WM_ICON); 0x0
// when it has none.
bool windowIconSize(SDL_Window* window, int* width, int* height, std::string* error);

// Destroys the window's X window behind SDL's back, from another connection (as another client
// could): SDL still believes it exists.
bool destroyXWindowUnderSdl(SDL_Window* window, std::string* error);
