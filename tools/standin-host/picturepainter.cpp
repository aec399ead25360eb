/*
 * Paints solid rectangles and horizontal grey ramps into the three planes of a 4:2:0 picture. A
 * colour first goes through convert, which gives 10-bit Y, U and V using the matrix picked in the
 * constructor. It then goes through sample, which narrows it to the plane's depth. fill clips the
 * rectangle and writes row runs through run. ramp builds one row per plane and copies it down.
 */
#include "picturepainter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

PictureRect PictureRect::intersected(const PictureRect& o) const
{
    // When the two rectangles do not meet, the result has x0 >= x1 or y0 >= y1, so empty() is
    // true.
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
}

Painter::Painter(const PicturePlanes& planes, const PictureColour& colour)
    : m_p(planes), m_colour(colour)
{
    // Picks the luma weights Kr and Kb. Colour space 1 and any unknown value use the BT.709 pair.
    switch (colour.colourSpace) {
    case 0:
        m_kr = 0.299, m_kb = 0.114;
        break;
    case 2:
        m_kr = 0.2627, m_kb = 0.0593;
        break;
    default:
        m_kr = 0.2126, m_kb = 0.0722;
    }
}

Yuv Painter::convert(const Rgb& c) const
{
    const double y = m_kr * c.r + (1.0 - m_kr - m_kb) * c.g + m_kb * c.b;
    const double u = (c.b - y) / (2.0 * (1.0 - m_kb));
    const double v = (c.r - y) / (2.0 * (1.0 - m_kr));
    // In limited range, luma 0..1 maps to 64..940 and chroma -0.5..0.5 maps to 64..960 at 10 bits.
    // sample turns these into 16..235 and 16..240. Full range spans 0..1023.
    const double yScale = m_colour.fullRange ? 1023.0 : 876.0;
    const double yBase = m_colour.fullRange ? 0.0 : 64.0;
    const double cScale = m_colour.fullRange ? 1023.0 : 896.0;
    auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 1023.0))); };
    return {clamp(yBase + yScale * y), clamp(512.0 + cScale * u), clamp(512.0 + cScale * v)};
}

void Painter::fill(int x0, int y0, int x1, int y1, const Rgb& c)
{
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, m_p.width), y1 = std::min(y1, m_p.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    const Yuv s = convert(c);
    for (int y = y0; y < y1; ++y)
        run(0, y, x0, x1, s.y);
    // Chroma covers every luma row the rectangle touches, rounding outward. For example, y0 = 3
    // and y1 = 5 give chroma rows 1 and 2.
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
        run(1, y, x0 / 2, (x1 + 1) / 2, s.u);
        run(2, y, x0 / 2, (x1 + 1) / 2, s.v);
    }
}

void Painter::ramp(int x0, int y0, int x1, int y1)
{
    const int w = x1 - x0;
    if (w <= 0)
        return;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    // Here x0 is already clamped, and x1 - w is the original x0. For ramp(-10, 0, 90, h), left is
    // 10 and the first visible column gets level 10/99, so the ramp stays where an unclipped one
    // would put it.
    const int left = x0 - (x1 - w); // columns clipped off on the left
    x1 = std::min(x1, m_p.width), y1 = std::min(y1, m_p.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // One row per plane, copied down: a chroma sample takes the last luma column over it, as
    // column-by-column filling leaves it.
    const int bytes = m_p.bitDepth > 8 ? 2 : 1;
    std::vector<uint8_t> rows[3];
    for (std::vector<uint8_t>& r : rows)
        r.resize(size_t(m_p.width) * 2);
    auto put = [&](std::vector<uint8_t>& row, int x, int value10) {
        const int s = sample(value10);
        if (bytes == 2) {
            row[2 * size_t(x)] = uint8_t(s & 0xff);
            row[2 * size_t(x) + 1] = uint8_t(s >> 8);
        } else {
            row[size_t(x)] = uint8_t(s);
        }
    };
    for (int x = x0; x < x1; ++x) {
        // The level runs from 0 at the unclipped left edge to exactly 1 at column w - 1. The
        // max(1, ...) avoids a division by zero when w is 1.
        const double level = double(x - x0 + left) / std::max(1, w - 1);
        const Yuv s = convert({level, level, level});
        put(rows[0], x, s.y);
        put(rows[1], x / 2, s.u);
        put(rows[2], x / 2, s.v);
    }
    for (int y = y0; y < y1; ++y)
        std::memcpy(m_p.data[0] + size_t(y) * size_t(m_p.stride[0]) + size_t(x0) * bytes,
                    rows[0].data() + size_t(x0) * bytes, size_t(x1 - x0) * bytes);
    const int c0 = x0 / 2, c1 = (x1 + 1) / 2;
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y)
        for (int plane = 1; plane < 3; ++plane)
            std::memcpy(m_p.data[plane] + size_t(y) * size_t(m_p.stride[plane]) +
                            size_t(c0) * bytes,
                        rows[plane].data() + size_t(c0) * bytes, size_t(c1 - c0) * bytes);
}

void Painter::run(int plane, int row, int x0, int x1, int value10)
{
    uint8_t* line = m_p.data[plane] + size_t(row) * size_t(m_p.stride[plane]);
    const int s = sample(value10);
    if (m_p.bitDepth > 8) {
        // Little-endian words whatever the machine's order, copied in doubling runs (as fast
        // as memset, which 16-bit samples cannot use).
        uint8_t* out = line + 2 * size_t(x0);
        const size_t total = 2 * size_t(std::max(x1 - x0, 0));
        if (total == 0)
            return;
        out[0] = uint8_t(s & 0xff);
        out[1] = uint8_t(s >> 8);
        // Each pass copies everything written so far, doubling it. Five samples (10 bytes) take
        // copies of 2, 4 and then the last 2 bytes.
        for (size_t done = 2; done < total; done *= 2)
            std::memcpy(out + done, out, std::min(done, total - done));
    } else {
        std::memset(line + x0, s, size_t(x1 - x0));
    }
}
