/*
 * Turns a host cursor-shape record into an RGBA SDL surface. createSurface checks the type, data
 * pointer and size, allocates a surface of width x picture rows, and lets fillColour or
 * fillMonochrome convert the host's pixels into it once the data length has been checked against
 * the row stride. fitToMaximum then picks one scale factor and a moved hotspot, and scaleDown
 * swaps in a stretched copy, or keeps the original if stretching fails. systemCursorId reads a
 * little-endian number from a fixed offset of a CURSOR_SYSTEM record and checks its range.
 */
#include "streaming/input/cursorimage.h"

#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A CURSOR_SYSTEM record carries its cursor number as four little-endian bytes starting at this
// offset, so the record must hold at least 20 + 4 = 24 bytes.
constexpr uint32_t kSystemCursorOffset = 20;
constexpr uint32_t kSystemCursorDataBytes = 24;
constexpr uint32_t kWhite = 0xFFFFFF;
// A masked-colour pixel this light, with a clear mask, is the host's "screen shows through".
constexpr int kNearWhite = 208;
// Alpha given to pure-white pixels whose mask byte is 0xFF in a masked-colour shape, which makes
// them slightly see-through instead of opaque.
constexpr uint8_t kWhiteOverlayAlpha = 200;

struct Rgba
{
    uint8_t r, g, b, a;
};

// Row stride of a 4-byte-a-pixel shape: the host's pitch when it pads rows, else width x 4.
uint64_t colourStride(const CursorShapeRecord& shape, const char* typeName)
{
    const uint64_t tight = uint64_t(shape.width) * 4;
    if (shape.pitch != tight) {
        qInfo().nospace() << "[CursorShape] " << typeName
                          << " pitch mismatch: received pitch=" << shape.pitch
                          << ", expected pitch=" << tight
                          << ", using actual_pitch=" << (shape.pitch > tight ? shape.pitch : tight);
    }
    // A pitch smaller than width x 4 cannot hold a row, so it is ignored and rows are read tight:
    // width 32 with pitch 0 reads 128 bytes a row, and with pitch 136 it reads 136.
    return shape.pitch > tight ? shape.pitch : tight;
}

bool fillColour(const CursorShapeRecord& shape, Rgba* out, bool masked)
{
    const char* typeName = masked ? "MASKED_COLOR" : "COLOR";
    const uint64_t stride = colourStride(shape, typeName);
    // The last row needs no padding: 32x32 at stride 136 needs 31 x 136 + 128 = 4344 bytes. Height
    // is at least 1 here because createSurface refuses zero rows.
    const uint64_t needed = (uint64_t(shape.height) - 1) * stride + uint64_t(shape.width) * 4;
    if (shape.dataSize < needed) {
        qWarning().nospace() << "[CursorShape] Invalid " << typeName
                             << " data size: expected at least " << needed
                             << " bytes (width*height*4), got " << shape.dataSize;
        return false;
    }
    int black = 0, white = 0, transparent = 0, other = 0;
    bool illegalLogged = false;
    for (uint32_t y = 0; y < shape.height; y++) {
        const uint8_t* row = shape.data + y * stride;
        for (uint32_t x = 0; x < shape.width; x++) {
            const uint8_t* p = row + x * 4;
            // Source bytes are B, G, R, then alpha or mask. colour packs them as 0xRRGGBB for the
            // white test, and pixel reorders them to R, G, B, A.
            const uint32_t colour = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            Rgba pixel = {p[2], p[1], p[0], p[3]};
            if (masked) {
                const uint8_t mask = p[3];
                // In a masked shape the fourth byte is a mask, not alpha. 0xFF draws the colour
                // opaque, with pure white at kWhiteOverlayAlpha. 0 makes white or near-white fully
                // transparent and draws other colours opaque. Any other value is drawn opaque and
                // logged once per shape.
                if (mask == 0xFF) {
                    pixel.a = colour == kWhite ? kWhiteOverlayAlpha : 0xFF;
                } else if (mask == 0) {
                    const bool light =
                        p[0] >= kNearWhite && p[1] >= kNearWhite && p[2] >= kNearWhite;
                    pixel = (colour == kWhite || light) ? Rgba{0, 0, 0, 0}
                                                        : Rgba{p[2], p[1], p[0], 0xFF};
                } else {
                    if (!illegalLogged) {
                        qWarning() << "[CursorShape] Illegal alpha value in MASKED_COLOR:" << mask;
                        illegalLogged = true;
                    }
                    pixel.a = 0xFF;
                }
            }
            if (pixel.a == 0) {
                transparent++;
            } else if (pixel.r == 0 && pixel.g == 0 && pixel.b == 0) {
                black++;
            } else if (pixel.r == 0xFF && pixel.g == 0xFF && pixel.b == 0xFF) {
                white++;
            } else {
                other++;
            }
            out[size_t(y) * shape.width + x] = pixel;
        }
    }
    qDebug().nospace() << "[CursorShape] " << typeName << " pixel stats: black=" << black
                       << ", white=" << white << ", transparent=" << transparent
                       << ", other=" << other << ", total=" << shape.width * shape.height;
    return true;
}

bool fillMonochrome(const CursorShapeRecord& shape, Rgba* out)
{
    // The data holds the AND rows and then the XOR rows, so the picture is half the shape's
    // height: height 64 gives 32 rows, and XOR row y starts at row rows + y.
    const uint32_t rows = shape.height / 2;
    // Bytes for one row of one-bit pixels, rounded up: width 33 needs 5.
    const uint64_t minPitch = (uint64_t(shape.width) + 7) / 8;
    if (shape.pitch < minPitch) {
        qWarning().nospace() << "[CursorShape] MONOCHROME pitch too small: pitch=" << shape.pitch
                             << ", width=" << shape.width << " needs at least " << minPitch;
        return false;
    }
    // Both halves are checked against the full height. With an odd height, the last row is never
    // read.
    const uint64_t needed = uint64_t(shape.height) * shape.pitch;
    if (shape.dataSize < needed) {
        qWarning().nospace() << "[CursorShape] Invalid MONOCHROME data size: expected " << needed
                             << " bytes, got " << shape.dataSize;
        return false;
    }
    int counts[4] = {};
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t* andRow = shape.data + uint64_t(y) * shape.pitch;
        const uint8_t* xorRow = shape.data + (uint64_t(rows) + y) * shape.pitch;
        for (uint32_t x = 0; x < shape.width; x++) {
            // Bits run most significant first: x = 0 tests 0x80 of byte 0, and x = 9 tests 0x40 of
            // byte 1.
            const uint8_t bit = uint8_t(0x80 >> (x % 8));
            const bool a = (andRow[x / 8] & bit) != 0;
            const bool o = (xorRow[x / 8] & bit) != 0;
            Rgba pixel;
            // An AND bit set with the XOR bit clear leaves the screen showing, so the pixel is
            // transparent. XOR alone is white, and neither bit set is black.
            if (a && !o) {
                pixel = {0, 0, 0, 0};
            } else if (!a && o) {
                pixel = {0xFF, 0xFF, 0xFF, 0xFF};
            } else {
                // Black, and the inverting pixels, which an RGBA cursor cannot draw.
                pixel = {0, 0, 0, 0xFF};
            }
            counts[(a ? 1 : 0) | (o ? 2 : 0)]++;
            out[size_t(y) * shape.width + x] = pixel;
        }
    }
    qDebug().nospace() << "[CursorShape] MONOCHROME pixel stats: case0(black)=" << counts[0]
                       << ", case1(transparent)=" << counts[1] << ", case2(white)=" << counts[2]
                       << ", case3(invert)=" << counts[3];
    return true;
}

// Takes ownership of source. On success, source is freed and the new surface is returned. On
// failure, source comes back unchanged, so callers compare the result's size with fit to tell
// which happened.
SDL_Surface* scaleDown(SDL_Surface* source, const CursorImages::Fit& fit)
{
    qInfo().nospace() << "[CursorShape] Cursor too large, scaling: original=" << source->w << "x"
                      << source->h << ", scaled=" << fit.width << "x" << fit.height;
    SDL_Surface* scaled =
        SDL_CreateRGBSurfaceWithFormat(0, fit.width, fit.height, 32, SDL_PIXELFORMAT_RGBA32);
    if (scaled == nullptr) {
        qWarning() << "[CursorShape] Failed to create scaled cursor surface:" << SDL_GetError();
        return source;
    }
    if (SDL_SoftStretchLinear(source, nullptr, scaled, nullptr) != 0 &&
        SDL_SoftStretch(source, nullptr, scaled, nullptr) != 0) {
        qWarning() << "[CursorShape] Failed to scale cursor surface:" << SDL_GetError();
        SDL_FreeSurface(scaled);
        return source;
    }
    qInfo().nospace() << "[CursorShape] Cursor scaled successfully: " << fit.width << "x"
                      << fit.height;
    SDL_FreeSurface(source);
    return scaled;
}

} // namespace

int CursorImages::systemCursorId(const CursorShapeRecord& shape)
{
    if (shape.data == nullptr || shape.dataSize < kSystemCursorDataBytes) {
        qWarning().nospace() << "[CursorShape] Invalid system cursor message: data="
                             << (shape.data != nullptr ? "present" : "null")
                             << ", data_size=" << shape.dataSize;
        return -1;
    }
    uint32_t id;
    const uint8_t* p = shape.data + kSystemCursorOffset;
    // Built byte by byte as little-endian, so the result depends neither on the machine's byte
    // order nor on the data's alignment.
    id = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (id >= uint32_t(kNumSystemCursors)) {
        qWarning() << "[CursorShape] Invalid system cursor ID:" << id;
        return -1;
    }
    return int(id);
}

CursorImages::Fit CursorImages::fitToMaximum(int width, int height, int hotspotX, int hotspotY)
{
    Fit fit = {width, height, hotspotX, hotspotY};
    if (width <= kMaxCursorSide && height <= kMaxCursorSide) {
        return fit;
    }
    const double scaleX = width > kMaxCursorSide ? double(kMaxCursorSide) / width : 1.0;
    const double scaleY = height > kMaxCursorSide ? double(kMaxCursorSide) / height : 1.0;
    // A single factor for both axes keeps the aspect ratio: 512x300 with hotspot (100, 50) gives
    // scale 0.5, so the result is 256x150 with hotspot (50, 25).
    const double scale = std::min(scaleX, scaleY);
    // max keeps each side at least one pixel. For example, 1024x1 scales by 0.25 and the height
    // rounds to 0, so it becomes 256x1.
    fit.width = std::max(1, int(std::lround(width * scale)));
    fit.height = std::max(1, int(std::lround(height * scale)));
    fit.hotspotX = std::clamp(int(std::lround(hotspotX * scale)), 0, fit.width - 1);
    fit.hotspotY = std::clamp(int(std::lround(hotspotY * scale)), 0, fit.height - 1);
    return fit;
}

SDL_Surface* CursorImages::createSurface(const CursorShapeRecord& shape, int* hotspotX,
                                         int* hotspotY)
{
    if (shape.type != CURSOR_COLOR && shape.type != CURSOR_MONOCHROME &&
        shape.type != CURSOR_MASKED_COLOR) {
        qWarning().nospace() << "[CursorShape] Unsupported cursor type: " << shape.type
                             << " (supported types: COLOR=1, MONOCHROME=2, MASKED_COLOR=4)";
        return nullptr;
    }
    if (shape.data == nullptr || shape.dataSize == 0) {
        qWarning().nospace() << "[CursorShape] Invalid cursor data: data="
                             << (shape.data != nullptr ? "present" : "null")
                             << ", data_size=" << shape.dataSize << ", type=" << shape.type;
        return nullptr;
    }
    // A monochrome shape's height counts both bit planes, so it needs a height of at least 2 to
    // have one picture row.
    const uint32_t rows = shape.type == CURSOR_MONOCHROME ? shape.height / 2 : shape.height;
    // Sizes are bounded before any allocation, so no record can request a huge surface, and width
    // and rows fit in int.
    if (shape.width == 0 || rows == 0 || shape.width > kMaxSide || shape.height > kMaxSide) {
        qWarning().nospace() << "[CursorShape] Invalid cursor size: " << shape.width << "x"
                             << shape.height << " (at most " << kMaxSide << " a side)";
        return nullptr;
    }

    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormat(0, int(shape.width), int(rows), 32, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) {
        qWarning() << "[CursorShape] Failed to create SDL surface:" << SDL_GetError();
        return nullptr;
    }
    // The surface's rows are tight (4 bytes a pixel, 4-byte aligned); filled in place.
    Rgba* pixels = static_cast<Rgba*>(surface->pixels);
    const bool filled = shape.type == CURSOR_MONOCHROME
                            ? fillMonochrome(shape, pixels)
                            : fillColour(shape, pixels, shape.type == CURSOR_MASKED_COLOR);
    if (!filled) {
        SDL_FreeSurface(surface);
        return nullptr;
    }

    // Hotspots are clamped to kMaxSide first so that the int conversion and the scaled product
    // stay in range. The final clamp below then puts them inside the picture.
    const int clampedX = int(std::min<uint32_t>(shape.hotspotX, kMaxSide));
    const int clampedY = int(std::min<uint32_t>(shape.hotspotY, kMaxSide));
    const Fit fit = fitToMaximum(surface->w, surface->h, clampedX, clampedY);
    if (fit.width != surface->w || fit.height != surface->h) {
        surface = scaleDown(surface, fit);
    }
    // If scaleDown failed, the surface keeps its original size and the unscaled hotspot applies.
    // When no scaling was needed, both choices are equal.
    int x = fit.width == surface->w ? fit.hotspotX : clampedX;
    int y = fit.height == surface->h ? fit.hotspotY : clampedY;
    // For example, a hotspot of (40, 5) on a 32x32 picture becomes (31, 5).
    if (x >= surface->w || y >= surface->h) {
        const int newX = x >= surface->w ? surface->w - 1 : x;
        const int newY = y >= surface->h ? surface->h - 1 : y;
        qWarning().nospace() << "[CursorShape] Invalid hotspot: (" << x << "," << y
                             << ") is out of bounds for surface size " << surface->w << "x"
                             << surface->h << ", clamping to (" << newX << "," << newY << ")";
        x = newX;
        y = newY;
    }
    *hotspotX = x;
    *hotspotY = y;
    return surface;
}
