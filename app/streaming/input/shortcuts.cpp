/*
 * Holds the client's shortcut table, one entry per action in enum order, and finds the entry for a
 * key event. An entry counts only if it has a key code and, on the eglfs platform, does not need a
 * window manager. Key codes are tried across the whole table before any scan code. So a key whose
 * key code is in no entry but whose scan code is Z still selects mouse capture, with byScancode
 * set.
 */
#include "streaming/input/shortcuts.h"

#include <cstring>

namespace {

struct Entry
{
    SDL_Keycode key;
    SDL_Scancode scancode;
    bool needsWindowManager; // off on platforms without windows to capture, resize or minimise
};

// Indexed by action.
constexpr Entry kTable[Shortcuts::SC_COUNT] = {
    {SDLK_t, SDL_SCANCODE_T, false},             // quit
    {SDLK_z, SDL_SCANCODE_Z, true},              // mouse capture
    {SDLK_x, SDL_SCANCODE_X, true},              // full screen
    {SDLK_F12, SDL_SCANCODE_F12, false},         // statistics
    {SDLK_m, SDL_SCANCODE_M, false},             // mouse mode
    {SDLK_c, SDL_SCANCODE_C, false},             // local cursor
    {SDLK_h, SDL_SCANCODE_H, true},              // minimise
    {SDLK_v, SDL_SCANCODE_V, false},             // type the clipboard
    {SDLK_l, SDL_SCANCODE_L, false},             // swallowed
    {SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN, false}, // unbound
    {SDLK_F11, SDL_SCANCODE_F11, false},         // stretch
    {SDLK_F10, SDL_SCANCODE_F10, false},         // microphone
};

// The unbound slot is rejected by its unknown key code, so an event whose scan code is
// SDL_SCANCODE_UNKNOWN cannot match it either.
bool enabled(const Entry& entry, const char* platform)
{
    if (entry.key == SDLK_UNKNOWN) {
        return false;
    }
    // A null platform name counts as having a window manager.
    return !(entry.needsWindowManager && platform != nullptr &&
             std::strcmp(platform, "eglfs") == 0);
}

} // namespace

Shortcuts::Match Shortcuts::match(SDL_Keycode key, SDL_Scancode scancode,
                                  const char* windowingPlatform)
{
    Match result;
    for (int i = 0; i < SC_COUNT; i++) {
        if (enabled(kTable[i], windowingPlatform) && kTable[i].key == key) {
            result.index = i;
            return result;
        }
    }
    for (int i = 0; i < SC_COUNT; i++) {
        if (enabled(kTable[i], windowingPlatform) && kTable[i].scancode == scancode) {
            result.index = i;
            result.byScancode = true;
            return result;
        }
    }
    return result;
}
