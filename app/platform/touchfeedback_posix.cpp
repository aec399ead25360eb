#include "touchfeedback.h"

namespace Platform {

// X11 and Wayland draw no feedback of their own for touches on a client's window.
void disableTouchFeedback(SDL_Window*) {}

} // namespace Platform
