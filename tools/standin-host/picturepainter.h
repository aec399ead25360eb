// Drawing into the stand-in host's pictures (the test card and the desktop content): the YUV
// 4:2:0 planes an encoder hands out, RGB to YUV with the client's matrix and range, and filled
// rectangles. No codec code.
#pragma once

#include <cstdint>

// Three planes of one picture: luma at full size, the two chroma planes at half width and half
// height (rounded up). Samples are bytes, or 16-bit little-endian words when bitDepth is 10.
struct PicturePlanes
{
    uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0}; // bytes per row
    int width = 0;
    int height = 0;
    int bitDepth = 8;
};

// How RGB becomes YUV: the matrix of the client's colour space (0 BT.601, 1 BT.709,
// 2 BT.2020) and limited (16-235) or full range.
struct PictureColour
{
    int colourSpace = 1;
    bool fullRange = false;
};

// [x0, x1) x [y0, y1) in luma pixels.
struct PictureRect
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool empty() const { return x0 >= x1 || y0 >= y1; }
    PictureRect intersected(const PictureRect& o) const;
};

struct Rgb
{
    double r, g, b; // 0..1
};

// One colour as samples at 10-bit precision; 8-bit planes take them shifted down.
struct Yuv
{
    int y, u, v;
};

// Draws on one picture; copies the plane pointers, so it outlives a PicturePlanes it was made of.
class Painter
{
public:
    Painter(const PicturePlanes& planes, const PictureColour& colour);

    int width() const { return m_p.width; }
    int height() const { return m_p.height; }
    const PicturePlanes& planes() const { return m_p; }

    Yuv convert(const Rgb& c) const;
    // A 10-bit sample value as these planes store it (8-bit: rounded to the nearest byte).
    int sample(int value10) const
    {
        if (m_p.bitDepth > 8)
            return value10;
        const int byte = (value10 + 2) >> 2;
        return byte > 255 ? 255 : byte;
    }

    // Fills [x0, x1) x [y0, y1), clipped to the picture.
    void fill(int x0, int y0, int x1, int y1, const Rgb& c);
    void fill(const PictureRect& r, const Rgb& c) { fill(r.x0, r.y0, r.x1, r.y1, c); }
    // A horizontal grey ramp from black to white over [x0, x1) x [y0, y1).
    void ramp(int x0, int y0, int x1, int y1);

private:
    void run(int plane, int row, int x0, int x1, int value10);

    PicturePlanes m_p;
    PictureColour m_colour;
    double m_kr = 0.2126;
    double m_kb = 0.0722;
};
