/*
 * Backs the window image with SDL's window surface. open() takes the surface, accepts only the
 * 32-bit 0x00RRGGBB layout, and allocates a private buffer that callers draw into. present()
 * copies that buffer row by row into the current surface and asks SDL to show it. The size is
 * fixed when open() runs; if the window is resized later, present() fails and a new image is
 * needed.
 */
#include "platform/windowimage.h"

#include <SDL.h>

#include <cstring>
#include <vector>

namespace {

class SurfaceWindowImage final : public WindowImage
{
public:
    explicit SurfaceWindowImage(SDL_Window* window) : m_Window(window) {}

    bool open()
    {
        // The surface must be the window system's own buffer, not a GPU texture behind it.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        SDL_Surface* surface = SDL_GetWindowSurface(m_Window);
        if (surface == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowSurface() failed: %s",
                         SDL_GetError());
            return false;
        }
        // Any other layout is refused rather than converted.
        if (surface->format->BytesPerPixel != 4 || surface->format->Rmask != 0x00FF0000 ||
            surface->format->Gmask != 0x0000FF00 || surface->format->Bmask != 0x000000FF) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Window surface format unsupported: %s",
                         SDL_GetPixelFormatName(surface->format->format));
            return false;
        }
        m_Width = surface->w;
        m_Height = surface->h;
        // Drawn into a buffer of our own with room for what swscale writes past the last row,
        // which the surface does not have, and copied at present.
        m_Pitch = m_Width * 4;
        // For 1920×1080: the pitch is 7680 bytes, and the buffer is 7680 × 1082 + 64 = 8,309,824
        // bytes, all zero, so the image starts black.
        m_Buffer.assign(static_cast<size_t>(m_Pitch) * (m_Height + kWindowImageOverrunRows) +
                            kWindowImageOverrunPixels * 4,
                        0);
        m_Pixels = m_Buffer.data();
        return true;
    }

    bool present() override
    {
        SDL_Surface* surface = SDL_GetWindowSurface(m_Window);
        // The surface is fetched again because SDL can replace it after a resize; a size mismatch
        // fails instead of copying past its edges.
        if (surface == nullptr || surface->w != m_Width || surface->h != m_Height) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "The window surface changed size");
            return false;
        }
        // Copied one row at a time because surface->pitch can exceed m_Pitch; the overrun rows
        // below m_Height are never copied.
        for (int row = 0; row < m_Height; row++) {
            std::memcpy(
                static_cast<uint8_t*>(surface->pixels) + static_cast<size_t>(surface->pitch) * row,
                m_Pixels + static_cast<size_t>(m_Pitch) * row, static_cast<size_t>(m_Pitch));
        }
        if (SDL_UpdateWindowSurface(m_Window) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_UpdateWindowSurface() failed: %s",
                         SDL_GetError());
            return false;
        }
        return true;
    }

    // SDL's window surface calls must stay on the window's event thread.
    bool presentsOffEventThread() const override { return false; }
    const char* kind() const override { return "SDL window surface"; }

private:
    SDL_Window* m_Window;
    std::vector<uint8_t> m_Buffer;
};

} // namespace

namespace Platform {

std::unique_ptr<WindowImage> createSurfaceWindowImage(SDL_Window* window)
{
    auto image = std::make_unique<SurfaceWindowImage>(window);
    // If open() fails, the image is destroyed here and null is returned.
    if (!image->open()) {
        return nullptr;
    }
    return image;
}

} // namespace Platform
