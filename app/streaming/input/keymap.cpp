/*
 * Maps SDL scan codes to the host's key codes through one table of SDL_NUM_SCANCODES bytes, built
 * on the first lookup and never changed after. Runs of keys whose host codes follow each other are
 * filled by arithmetic, and the remaining keys are listed one by one. Any scan code left unlisted,
 * or outside the table, yields 0, which the keyboard handler treats as a key it does not send.
 */
#include "streaming/input/keymap.h"

#include <array>

namespace {

// A closed run of scan codes: scancode firstScancode + k maps to firstHostCode + k, so
// SDL_SCANCODE_C, two past SDL_SCANCODE_A, gets 0x41 + 2 = 0x43.
struct Range
{
    int firstScancode;
    int lastScancode;
    int firstHostCode; // the host codes run in step with the scan codes
};

// Runs of keys whose host codes are consecutive.
constexpr Range kRanges[] = {
    {SDL_SCANCODE_A, SDL_SCANCODE_Z, 0x41},    {SDL_SCANCODE_1, SDL_SCANCODE_9, 0x31},
    {SDL_SCANCODE_F1, SDL_SCANCODE_F12, 112},  {SDL_SCANCODE_KP_1, SDL_SCANCODE_KP_9, 97},
    {SDL_SCANCODE_F13, SDL_SCANCODE_F24, 124},
};

struct Single
{
    int scancode;
    int hostCode;
};

// Keys whose host codes do not follow their scan codes; every value fits the table's unsigned
// char, the largest being 226.
constexpr Single kSingles[] = {
    {SDL_SCANCODE_0, 0x30},
    {SDL_SCANCODE_RETURN, 13},
    {SDL_SCANCODE_KP_ENTER, 13},
    {SDL_SCANCODE_ESCAPE, 27},
    {SDL_SCANCODE_BACKSPACE, 8},
    {SDL_SCANCODE_TAB, 9},
    {SDL_SCANCODE_SPACE, 32},
    {SDL_SCANCODE_MINUS, 189},
    {SDL_SCANCODE_EQUALS, 187},
    {SDL_SCANCODE_LEFTBRACKET, 219},
    {SDL_SCANCODE_RIGHTBRACKET, 221},
    {SDL_SCANCODE_BACKSLASH, 220},
    {SDL_SCANCODE_SEMICOLON, 186},
    {SDL_SCANCODE_APOSTROPHE, 222},
    {SDL_SCANCODE_GRAVE, 192},
    {SDL_SCANCODE_COMMA, 188},
    {SDL_SCANCODE_PERIOD, 190},
    {SDL_SCANCODE_SLASH, 191},
    {SDL_SCANCODE_CAPSLOCK, 20},
    {SDL_SCANCODE_PRINTSCREEN, 44},
    {SDL_SCANCODE_SCROLLLOCK, 145},
    {SDL_SCANCODE_PAUSE, 19},
    {SDL_SCANCODE_INSERT, 45},
    {SDL_SCANCODE_HOME, 36},
    {SDL_SCANCODE_PAGEUP, 33},
    {SDL_SCANCODE_DELETE, 46},
    {SDL_SCANCODE_END, 35},
    {SDL_SCANCODE_PAGEDOWN, 34},
    {SDL_SCANCODE_RIGHT, 39},
    {SDL_SCANCODE_LEFT, 37},
    {SDL_SCANCODE_DOWN, 40},
    {SDL_SCANCODE_UP, 38},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144},
    {SDL_SCANCODE_KP_DIVIDE, 111},
    {SDL_SCANCODE_KP_MULTIPLY, 106},
    {SDL_SCANCODE_KP_MINUS, 109},
    {SDL_SCANCODE_KP_PLUS, 107},
    {SDL_SCANCODE_KP_0, 96},
    {SDL_SCANCODE_KP_PERIOD, 110},
    {SDL_SCANCODE_KP_COMMA, 108},
    {SDL_SCANCODE_NONUSBACKSLASH, 226},
    {SDL_SCANCODE_APPLICATION, 93},
    {SDL_SCANCODE_EXECUTE, 43},
    {SDL_SCANCODE_HELP, 47},
    {SDL_SCANCODE_SELECT, 41},
    {SDL_SCANCODE_CLEAR, 12},
    {SDL_SCANCODE_LCTRL, 162},
    {SDL_SCANCODE_LSHIFT, 160},
    {SDL_SCANCODE_LALT, 164},
    {SDL_SCANCODE_LGUI, 91},
    {SDL_SCANCODE_RCTRL, 163},
    {SDL_SCANCODE_RSHIFT, 161},
    {SDL_SCANCODE_RALT, 165},
    {SDL_SCANCODE_RGUI, 92},
    {SDL_SCANCODE_AC_SEARCH, 170},
    {SDL_SCANCODE_AC_HOME, 172},
    {SDL_SCANCODE_AC_BACK, 166},
    {SDL_SCANCODE_AC_FORWARD, 167},
    {SDL_SCANCODE_AC_STOP, 169},
    {SDL_SCANCODE_AC_REFRESH, 168},
    {SDL_SCANCODE_AC_BOOKMARKS, 171},
};

using Table = std::array<unsigned char, SDL_NUM_SCANCODES>;

// The table starts zeroed, so a scan code that neither list covers stays 0.
Table buildTable()
{
    Table table{};
    for (const Range& range : kRanges) {
        for (int scancode = range.firstScancode; scancode <= range.lastScancode; scancode++) {
            table[size_t(scancode)] =
                static_cast<unsigned char>(range.firstHostCode + scancode - range.firstScancode);
        }
    }
    // The single keys are written after the runs, so a scan code listed in both ends up with its
    // single value.
    for (const Single& single : kSingles) {
        table[size_t(single.scancode)] = static_cast<unsigned char>(single.hostCode);
    }
    return table;
}

} // namespace

// Returns a code from 0 to 255, without the virtual-key marker that handleKeyEvent adds.
int KeyMap::hostKeyCode(SDL_Scancode scancode)
{
    // A function-local static, so the table is built once, on the first call.
    static const Table table = buildTable();
    // A scan code outside the table, including a negative one, counts as unmapped rather than
    // being read out of bounds.
    if (int(scancode) < 0 || int(scancode) >= SDL_NUM_SCANCODES) {
        return 0;
    }
    return table[size_t(scancode)];
}
