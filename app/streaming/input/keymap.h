// SDL scan codes to the host's key codes (Windows virtual-key values), by the key's position on
// the keyboard, so that the host's own layout decides what a key types.
#pragma once

#include <SDL.h>

namespace KeyMap {

// The host key code for a scan code; 0 when the host has no key for it.
int hostKeyCode(SDL_Scancode scancode);

} // namespace KeyMap
