// The Ctrl+Shift shortcuts that act on the client instead of the host.
#pragma once

#include <SDL.h>

namespace Shortcuts {

enum Action
{
    SC_QUIT = 0,
    SC_TOGGLE_MOUSE_CAPTURE = 1,
    SC_TOGGLE_FULLSCREEN = 2,
    SC_TOGGLE_STATS = 3,
    SC_TOGGLE_MOUSE_MODE = 4,
    SC_TOGGLE_CURSOR_HIDE = 5,
    SC_TOGGLE_MINIMIZE = 6,
    SC_PASTE_TEXT = 7,
    SC_SWALLOW = 8,
    SC_UNBOUND = 9, // a free slot: no key is assigned to it
    SC_TOGGLE_STRETCH = 10,
    SC_TOGGLE_MICROPHONE = 11,
    SC_COUNT = 12
};

struct Match
{
    int index = -1; // into the table, -1 when nothing matched
    bool byScancode = false;
};

// The shortcut for a key pressed with Ctrl and Shift held: an enabled entry whose key code is the
// event's, else one whose scan code is the event's (so that the shortcuts keep their place on
// layouts that move the letters). `windowingPlatform` is the Qt platform's name; some shortcuts
// make no sense without a window manager ("eglfs").
Match match(SDL_Keycode key, SDL_Scancode scancode, const char* windowingPlatform);

} // namespace Shortcuts
