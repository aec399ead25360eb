// The stream window's frame follows the user-interface window's: where the desktop draws title
// bars dark on request, a dark user-interface window gets a dark stream window.
#pragma once

#include <SDL.h>

class QWindow;

namespace Platform {

// Main thread. Does nothing where the desktop has no such setting.
void copyDarkTitleBar(QWindow* from, SDL_Window* to);

} // namespace Platform
