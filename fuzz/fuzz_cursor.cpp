// The host's cursor shapes turned into pictures, over arbitrary records: the first 24 bytes give
// the type (folded onto the known types and a few others), width, height, pitch and hotspot
// (small or huge), the rest is the pixel data, copied into a block of exactly its size so the
// sanitizer sees any read outside it. A picture, when made, must fit the largest cursor.
#include "streaming/input/cursorimage.h"

#include <QtGlobal>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

uint32_t word(const uint8_t* p)
{
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// Mostly small sizes, so that pictures get built; sometimes anything at all.
uint32_t size(uint32_t raw)
{
    return (raw & 0x80000000u) ? raw : raw % 300;
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    static const bool silenced = (qInstallMessageHandler(quiet), true);
    (void)silenced;
    if (length < 24) {
        return 0;
    }
    static const uint32_t kTypes[] = {1, 2, 4, 99, 100, 0, 3};
    CursorShapeRecord shape = {};
    shape.type = kTypes[data[0] % 7];
    shape.width = size(word(data + 4));
    shape.height = size(word(data + 8));
    shape.pitch = size(word(data + 12));
    shape.hotspotX = word(data + 16);
    shape.hotspotY = word(data + 20);
    const size_t pixels = length - 24;
    std::unique_ptr<uint8_t[]> copy(pixels > 0 ? new uint8_t[pixels] : nullptr);
    if (pixels > 0) {
        std::memcpy(copy.get(), data + 24, pixels);
    }
    shape.data = copy.get();
    shape.dataSize = uint32_t(pixels);

    if (shape.type == CursorImages::CURSOR_SYSTEM) {
        const int id = CursorImages::systemCursorId(shape);
        check(id >= -1 && id < CursorImages::kNumSystemCursors);
        return 0;
    }
    int hotspotX = -1, hotspotY = -1;
    SDL_Surface* surface = CursorImages::createSurface(shape, &hotspotX, &hotspotY);
    if (surface != nullptr) {
        check(surface->w >= 1 && surface->w <= CursorImages::kMaxCursorSide);
        check(surface->h >= 1 && surface->h <= CursorImages::kMaxCursorSide);
        check(hotspotX >= 0 && hotspotX < surface->w && hotspotY >= 0 && hotspotY < surface->h);
        SDL_FreeSurface(surface);
    }
    return 0;
}
