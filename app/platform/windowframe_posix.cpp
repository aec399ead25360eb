#include "platform/windowframe.h"

namespace Platform {

// X11 and Wayland desktops theme title bars themselves; there is no per-window request.
void copyDarkTitleBar(QWindow*, SDL_Window*) {}

} // namespace Platform
