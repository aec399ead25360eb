#include "platform/windowimage.h"

namespace Platform {

// SDL's window surface is a GDI DIB section here: blitting it is the fast path without a GPU.
std::unique_ptr<WindowImage> createWindowImage(SDL_Window* window)
{
    return createSurfaceWindowImage(window);
}

} // namespace Platform
