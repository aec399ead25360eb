// The host's cursor shapes as pictures: the shape record the engine's callback copies, and the
// building of an SDL surface from it with every size checked before anything is read.
//
// Any thread may build a picture; the surfaces returned belong to the caller (SDL_FreeSurface).
#pragma once

#include <SDL.h>

#include <cstdint>

// A cursor shape from the host, copied off the engine's thread and posted to the main thread;
// whoever takes it frees `data` and the record with `free`.
struct CursorShapeRecord
{
    uint32_t type;
    uint32_t width;
    uint32_t height;
    uint32_t hotspotX;
    uint32_t hotspotY;
    uint32_t pitch;
    uint32_t dataSize;
    uint8_t* data; // null when the host sent no pixels
};

namespace CursorImages {

enum Type : uint32_t
{
    CURSOR_COLOR = 1,        // width x height pixels of B, G, R, A
    CURSOR_MONOCHROME = 2,   // AND rows then XOR rows, one bit a pixel, MSB first
    CURSOR_MASKED_COLOR = 4, // width x height pixels of B, G, R and a mask byte
    CURSOR_SYSTEM = 99,      // an SDL system cursor, its number at byte 20
    CURSOR_HIDE = 100,       // the cursor is drawn into the video
};

// No real cursor comes near this; larger sizes are refused before any allocation.
constexpr uint32_t kMaxSide = 1024;
// Cursors are scaled down to fit this many pixels a side.
constexpr int kMaxCursorSide = 256;
constexpr int kNumSystemCursors = 12;

// The SDL system cursor a CURSOR_SYSTEM shape names; -1 (logged) when its data is too short or
// the number is out of range.
int systemCursorId(const CursorShapeRecord& shape);

// The picture of a COLOR, MONOCHROME or MASKED_COLOR shape as an RGBA surface, scaled to at most
// 256 pixels a side, with the hotspot scaled and clamped inside it. Null (logged) when the shape
// is malformed or of another type.
SDL_Surface* createSurface(const CursorShapeRecord& shape, int* hotspotX, int* hotspotY);

// The size a cursor of width x height takes after scaling to at most 256 a side, and where its
// hotspot goes; the sizes are unchanged when they fit.
struct Fit
{
    int width;
    int height;
    int hotspotX;
    int hotspotY;
};
Fit fitToMaximum(int width, int height, int hotspotX, int hotspotY);

} // namespace CursorImages
