#include "platform/windowplacement.h"

namespace Platform {

// The Windows desktop always places full-screen windows itself.
void applyWindowPlacement(SDL_Window*) {}

} // namespace Platform
