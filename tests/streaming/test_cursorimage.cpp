// The host's cursor shapes turned into pictures, one tiny fixture per shape type (pixels,
// padded rows, hotspot, scaling of large cursors), and malformed shapes refused before anything
// is read or allocated.
#include "logcapture.h"

#include "streaming/input/cursorimage.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace {

struct Shape
{
    uint32_t type, width, height, pitch, hotspotX, hotspotY;
    QByteArray data; // hex
};

// Builds the record over the fixture's bytes (which must outlive it).
CursorShapeRecord record(const Shape& shape, QByteArray* bytes)
{
    *bytes = QByteArray::fromHex(shape.data);
    // Zeroed first so fields not set here stay 0; empty bytes give null data with size 0, the "no
    // pixels" case, and otherwise data points into *bytes.
    CursorShapeRecord r = {};
    r.type = shape.type;
    r.width = shape.width;
    r.height = shape.height;
    r.pitch = shape.pitch;
    r.hotspotX = shape.hotspotX;
    r.hotspotY = shape.hotspotY;
    r.data = bytes->isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(bytes->data());
    r.dataSize = uint32_t(bytes->size());
    return r;
}

// The surface's pixels as "RRGGBBAA" words, row by row.
std::string pixels(SDL_Surface* surface)
{
    // Four bytes per pixel are read, stepping by pitch so that row padding is skipped; rows run on
    // with no separator other than a space.
    std::string out;
    for (int y = 0; y < surface->h; y++) {
        const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w; x++) {
            char word[10];
            // Bytes print in memory order, which is what the expected strings are written in.
            std::snprintf(word, sizeof(word), "%02x%02x%02x%02x", row[x * 4], row[x * 4 + 1],
                          row[x * 4 + 2], row[x * 4 + 3]);
            out += (out.empty() ? "" : " ") + std::string(word);
        }
    }
    return out;
}

TEST(CursorImage, EachShapeTypeBecomesItsPicture)
{
    struct Case
    {
        const char* name;
        Shape shape;
        int width, height, hotspotX, hotspotY;
        const char* pixels;
    };
    const Case cases[] = {
        {"colour: blue-green-red-alpha to RGBA",
         {1, 2, 2, 8, 1, 1, "0000ffff 00ff0080 ff000000 ffffffff"},
         2,
         2,
         1,
         1,
         "ff0000ff 00ff0080 0000ff00 ffffffff"},
        {"colour rows padded to the host's pitch",
         {1, 2, 2, 12, 0, 1, "0000ffff 00ff00ff eeeeeeee ff0000ff ffffffff eeeeeeee"},
         2,
         2,
         0,
         1,
         "ff0000ff 00ff00ff 0000ffff ffffffff"},
        {"colour with no pitch given",
         {1, 1, 2, 0, 0, 0, "112233ff 445566ff"},
         1,
         2,
         0,
         0,
         "332211ff 665544ff"},
        {"masked colour: each rule of the mask",
         // white+mask (half-see-through white), colour+mask, black+mask, light without mask
         // (the screen shows), white without mask, colour without mask, an illegal mask.
         {4, 7, 1, 28, 0, 0, "ffffffff 102030ff 000000ff d0e0f000 ffffff00 40506000 70809055"},
         7,
         1,
         0,
         0,
         "ffffffc8 302010ff 000000ff 00000000 00000000 605040ff 908070ff"},
        {"monochrome: AND then XOR rows, most significant bit first",
         // Row 0: AND 0011 XOR 0101 -> black, white, see-through, inverted (black).
         // Row 1: AND 1111 XOR 0000 -> see-through everywhere.
         {2, 4, 4, 1, 3, 0, "30 f0 50 00"},
         4,
         2,
         3,
         0,
         "000000ff ffffffff 00000000 000000ff 00000000 00000000 00000000 00000000"},
        {"monochrome rows padded to the pitch",
         {2, 4, 2, 2, 0, 0, "00ee 80ee"},
         4,
         1,
         0,
         0,
         "ffffffff 000000ff 000000ff 000000ff"},
        {"a hotspot outside the picture is clamped",
         {1, 1, 1, 4, 5, 9, "000000ff"},
         1,
         1,
         0,
         0,
         "000000ff"},
    };
    // SCOPED_TRACE names the failing case; the ASSERT ends the whole test at the first null
    // surface, so later cases then go unrun.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes;
        const CursorShapeRecord r = record(c.shape, &bytes);
        // Starting at -1 makes a hotspot the call never wrote fail the check.
        int hx = -1, hy = -1;
        SDL_Surface* surface = CursorImages::createSurface(r, &hx, &hy);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->w, c.width);
        EXPECT_EQ(surface->h, c.height);
        EXPECT_EQ(hx, c.hotspotX);
        EXPECT_EQ(hy, c.hotspotY);
        EXPECT_EQ(pixels(surface), c.pixels);
        SDL_FreeSurface(surface);
    }
}

TEST(CursorImage, LargeCursorsAreScaledWithTheirHotspot)
{
    // Each case expects the output size and the moved hotspot: 512x128 with hotspot 100,51 becomes
    // 256x64 with 50,26, and 300x20 with 299,19 becomes 256x17 with 255,16.
    const struct
    {
        uint32_t type, width, height, pitch, hotspotX, hotspotY;
        int outW, outH, outX, outY;
    } cases[] = {
        {1, 512, 128, 2048, 100, 51, 256, 64, 50, 26},
        {1, 300, 20, 1200, 299, 19, 256, 17, 255, 16},
        {2, 64, 64, 8, 10, 10, 64, 32, 10, 10}, // monochrome: half the rows, no scaling
        {1, 256, 256, 1024, 255, 0, 256, 256, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Filled with 0xFF and sized pitch times height, so the data size matches the shape
        // exactly.
        std::vector<uint8_t> data(size_t(c.pitch) * c.height, 0xFF);
        // Positional, in CursorShapeRecord's own field order, in which the hotspot comes before
        // pitch, unlike the case struct.
        CursorShapeRecord r = {
            c.type,     c.width, c.height, c.hotspotX, c.hotspotY, c.pitch, uint32_t(data.size()),
            data.data()};
        int hx = -1, hy = -1;
        SDL_Surface* surface = CursorImages::createSurface(r, &hx, &hy);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->w, c.outW);
        EXPECT_EQ(surface->h, c.outH);
        EXPECT_EQ(hx, c.outX);
        EXPECT_EQ(hy, c.outY);
        SDL_FreeSurface(surface);
    }
}

TEST(CursorImage, MalformedShapesAreRefusedWithALogLine)
{
    // Kept alive for the whole test; each case clears it so lines from earlier cases cannot match.
    LogCapture log;
    const struct
    {
        const char* name;
        Shape shape;
        const char* logged;
    } cases[] = {
        {"colour data too short",
         {1, 2, 2, 8, 0, 0, "0000ffff 00ff00ff ff0000ff"},
         "Invalid COLOR data size"},
        {"padded colour without the last row's pixels",
         {1, 2, 2, 12, 0, 0, "00000000 00000000 00000000 00000000"},
         "Invalid COLOR data size"},
        {"masked colour too short",
         {4, 2, 1, 8, 0, 0, "ffffffff"},
         "Invalid MASKED_COLOR data size"},
        {"monochrome pitch narrower than the row",
         {2, 9, 2, 1, 0, 0, "ff ff ff ff"},
         "MONOCHROME pitch too small"},
        {"monochrome without its XOR rows",
         {2, 8, 4, 1, 0, 0, "ff ff"},
         "Invalid MONOCHROME data size"},
        {"monochrome of one row", {2, 8, 1, 1, 0, 0, "ff"}, "Invalid cursor size"},
        {"no pixels", {1, 2, 2, 8, 0, 0, ""}, "Invalid cursor data"},
        // Its byte count wraps to a small number in 32-bit arithmetic.
        {"width that overflows", {1, 0x40000000, 4, 0, 0, 0, "00000000"}, "Invalid cursor size"},
        {"beyond the largest cursor", {1, 2000, 1, 8000, 0, 0, "00000000"}, "Invalid cursor size"},
        {"zero width", {1, 0, 2, 0, 0, 0, "00000000"}, "Invalid cursor size"},
        {"unknown type", {3, 2, 2, 8, 0, 0, "00000000"}, "Unsupported cursor type: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        QByteArray bytes;
        const CursorShapeRecord r = record(c.shape, &bytes);
        int hx = 0, hy = 0;
        SDL_Surface* surface = CursorImages::createSurface(r, &hx, &hy);
        EXPECT_EQ(surface, nullptr);
        // Does nothing for null, and frees the surface should the expectation above have failed.
        SDL_FreeSurface(surface);
        EXPECT_TRUE(LogCapture::anyContains(QString::fromLatin1(c.logged)))
            << LogCapture::all().toStdString();
    }
}

// Expects -1 whenever the record carries no number that is accepted, including a 23-byte record
// and empty data.
TEST(CursorImage, SystemCursorNumbers)
{
    LogCapture log;
    const struct
    {
        const char* data;
        int id;
    } cases[] = {
        {"000000000000000000000000000000000000000003000000", 3},
        {"00000000000000000000000000000000000000000b000000ff", 11},
        {"00000000000000000000000000000000000000000c000000", -1},
        {"000000000000000000000000000000000000000000000001", -1},
        {"0000000000000000000000000000000000000000030000", -1}, // 23 bytes
        {"", -1},
    };
    for (const auto& c : cases) {
        QByteArray bytes;
        // Only the data changes between cases; type 99, 32x32, pitch 0 and hotspot 0,0 are fixed.
        const CursorShapeRecord r = record({99, 32, 32, 0, 0, 0, c.data}, &bytes);
        // On failure the case's hex text is printed to identify it.
        EXPECT_EQ(CursorImages::systemCursorId(r), c.id) << c.data;
    }
}

} // namespace
