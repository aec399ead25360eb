// A picture the size of a window, in main memory, that the window system shows on demand: the way
// to put pictures on screen without a GPU. On X11 it is a shared-memory image (MIT-SHM) on a
// display connection of its own, so it can be drawn and shown from any one thread without
// touching SDL's connection; without MIT-SHM (a remote display) the pixels go over the wire. On
// other window systems it is SDL's window surface.
//
// Pixels are 32-bit words 0x00RRGGBB in native byte order (SDL's XRGB8888, FFmpeg's 0RGB32).
#pragma once

#include <cstdint>
#include <memory>

// swscale's SIMD converters write whole groups of pixels and rows: up to this many pixels past
// the right edge of what they were asked for, and this many rows below it. The memory of every
// image reaches that far past its last row, so a picture drawn into its bottom-right corner
// stays inside it.
constexpr int kWindowImageOverrunPixels = 16;
constexpr int kWindowImageOverrunRows = 2;

struct SDL_Window;

class WindowImage
{
public:
    virtual ~WindowImage() = default;

    int width() const { return m_Width; }
    int height() const { return m_Height; }
    // Bytes per row of pixels().
    int pitch() const { return m_Pitch; }
    uint8_t* pixels() const { return m_Pixels; }

    // Shows the whole image in the window, from its top-left corner. When it returns the pixels
    // may be written again (the window system has taken its copy). False when the window system
    // refused (logged).
    virtual bool present() = 0;
    // Whether present() may run on a thread other than the one handling the window's events.
    virtual bool presentsOffEventThread() const = 0;
    // For the log: "MIT-SHM", "XPutImage" or "SDL window surface".
    virtual const char* kind() const = 0;

protected:
    int m_Width = 0;
    int m_Height = 0;
    int m_Pitch = 0;
    uint8_t* m_Pixels = nullptr;
};

namespace Platform {

// Thread that handles the window's events. An image of the window's current size in pixels,
// cleared to black; null when the window system offers none (logged). The image must be
// destroyed before the window.
std::unique_ptr<WindowImage> createWindowImage(SDL_Window* window);

// The same through SDL's window surface, on any window system (used by createWindowImage where
// there is nothing better). Its present() must run on the window's event thread.
std::unique_ptr<WindowImage> createSurfaceWindowImage(SDL_Window* window);

} // namespace Platform
