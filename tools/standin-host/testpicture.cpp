#include "testpicture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct Rgb
{
    double r, g, b; // 0..1
};

// One colour as samples at 10-bit precision; 8-bit planes take them shifted down.
struct Yuv
{
    int y, u, v;
};

// 75% bars, left to right, as a broadcast test card has them.
constexpr Rgb kBars[] = {
    {0.75, 0.75, 0.75}, {0.75, 0.75, 0.0}, {0.0, 0.75, 0.75}, {0.0, 0.75, 0.0},
    {0.75, 0.0, 0.75},  {0.75, 0.0, 0.0},  {0.0, 0.0, 0.75},
};
constexpr Rgb kBlack = {0.0, 0.0, 0.0};
constexpr Rgb kWhite = {1.0, 1.0, 1.0};
constexpr Rgb kDigit = {1.0, 0.85, 0.2};
constexpr Rgb kBox = {1.0, 0.45, 0.0};
constexpr Rgb kBoxEdge = {0.1, 0.1, 0.1};

// Seven-segment patterns, bit 0 = segment a (top) ... bit 6 = segment g (middle).
constexpr uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};
constexpr int kCounterDigits = 6;

// Seconds for the box to cross the picture once, and for the ramp's bar to sweep it.
constexpr double kBoxCrossingSeconds = 3.0;
constexpr double kBoxDropSeconds = 2.2;
constexpr double kSweepSeconds = 4.0;

class Painter
{
public:
    Painter(const PicturePlanes& planes, const PictureColour& colour)
        : m_p(planes), m_colour(colour)
    {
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

    int width() const { return m_p.width; }
    int height() const { return m_p.height; }

    Yuv convert(const Rgb& c) const
    {
        const double y = m_kr * c.r + (1.0 - m_kr - m_kb) * c.g + m_kb * c.b;
        const double u = (c.b - y) / (2.0 * (1.0 - m_kb));
        const double v = (c.r - y) / (2.0 * (1.0 - m_kr));
        const double yScale = m_colour.fullRange ? 1023.0 : 876.0;
        const double yBase = m_colour.fullRange ? 0.0 : 64.0;
        const double cScale = m_colour.fullRange ? 1023.0 : 896.0;
        auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 1023.0))); };
        return {clamp(yBase + yScale * y), clamp(512.0 + cScale * u), clamp(512.0 + cScale * v)};
    }

    // Fills [x0, x1) x [y0, y1), clipped to the picture.
    void fill(int x0, int y0, int x1, int y1, const Rgb& c)
    {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, m_p.width), y1 = std::min(y1, m_p.height);
        if (x0 >= x1 || y0 >= y1)
            return;
        const Yuv s = convert(c);
        for (int y = y0; y < y1; ++y)
            run(0, y, x0, x1, s.y);
        for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
            run(1, y, x0 / 2, (x1 + 1) / 2, s.u);
            run(2, y, x0 / 2, (x1 + 1) / 2, s.v);
        }
    }

    // A horizontal grey ramp from black to white over [x0, x1) x [y0, y1).
    void ramp(int x0, int y0, int x1, int y1)
    {
        const int w = x1 - x0;
        if (w <= 0)
            return;
        for (int x = x0; x < x1; ++x) {
            const double level = double(x - x0) / std::max(1, w - 1);
            fill(x, y0, x + 1, y1, {level, level, level});
        }
    }

private:
    void run(int plane, int row, int x0, int x1, int value10)
    {
        uint8_t* line = m_p.data[plane] + size_t(row) * size_t(m_p.stride[plane]);
        if (m_p.bitDepth > 8) {
            for (int x = x0; x < x1; ++x) {
                line[2 * x] = uint8_t(value10 & 0xff);
                line[2 * x + 1] = uint8_t(value10 >> 8);
            }
        } else {
            std::memset(line + x0, (value10 + 2) >> 2 > 255 ? 255 : (value10 + 2) >> 2,
                        size_t(x1 - x0));
        }
    }

    const PicturePlanes& m_p;
    PictureColour m_colour;
    double m_kr = 0.2126;
    double m_kb = 0.0722;
};

// Position on a back-and-forth path of length `span` after travelling `distance`.
int bounce(double distance, int span)
{
    if (span <= 0)
        return 0;
    const double period = 2.0 * span;
    const double d = std::fmod(distance, period);
    return int(d <= span ? d : period - d);
}

void drawDigit(Painter& p, int digit, int x, int y, int w, int h, int t)
{
    const int half = h / 2;
    const uint8_t s = kSegments[digit];
    // a, b, c, d, e, f, g
    if (s & 0x01)
        p.fill(x + t, y, x + w - t, y + t, kDigit);
    if (s & 0x02)
        p.fill(x + w - t, y + t, x + w, y + half, kDigit);
    if (s & 0x04)
        p.fill(x + w - t, y + half, x + w, y + h - t, kDigit);
    if (s & 0x08)
        p.fill(x + t, y + h - t, x + w - t, y + h, kDigit);
    if (s & 0x10)
        p.fill(x, y + half, x + t, y + h - t, kDigit);
    if (s & 0x20)
        p.fill(x, y + t, x + t, y + half, kDigit);
    if (s & 0x40)
        p.fill(x + t, y + half - t / 2, x + w - t, y + half - t / 2 + t, kDigit);
}

void drawCounter(Painter& p, uint32_t value, int centreX, int centreY, int digitHeight)
{
    const int h = std::max(digitHeight, 7);
    const int w = std::max(h * 11 / 20, 4);
    const int t = std::max(h / 9, 1);
    const int gap = std::max(h / 6, 2);
    const int margin = std::max(h / 5, 2);
    const int total = kCounterDigits * w + (kCounterDigits - 1) * gap;
    const int left = centreX - total / 2;
    const int top = centreY - h / 2;
    p.fill(left - margin, top - margin, left + total + margin, top + h + margin, kBlack);
    for (int i = kCounterDigits - 1; i >= 0; --i) {
        drawDigit(p, int(value % 10), left + i * (w + gap), top, w, h, t);
        value /= 10;
    }
}

} // namespace

void drawTestPicture(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour)
{
    Painter p(planes, colour);
    const int w = p.width();
    const int h = p.height();
    const double seconds = double(frameIndex) / std::max(fps, 1);

    const int barsBottom = h * 3 / 5;
    const int rampBottom = h * 4 / 5;
    const int bars = int(sizeof kBars / sizeof kBars[0]);
    for (int i = 0; i < bars; ++i)
        p.fill(w * i / bars, 0, w * (i + 1) / bars, barsBottom, kBars[i]);
    p.ramp(0, barsBottom, w, rampBottom);
    p.fill(0, rampBottom, w, h, {0.08, 0.08, 0.12});

    // The sweeping bar on the ramp shows motion even where the box is not.
    const int sweepWidth = std::max(w / 60, 2);
    const int sweepX = int(std::fmod(seconds / kSweepSeconds, 1.0) * (w - sweepWidth));
    p.fill(sweepX, barsBottom, sweepX + sweepWidth, rampBottom, {0.9, 0.1, 0.1});

    // A row of second ticks along the bottom: one lights up per elapsed second (of ten).
    const int ticks = 10;
    const int lit = int(seconds) % ticks;
    const int tickW = w / (ticks * 2);
    const int tickTop = rampBottom + (h - rampBottom) / 3;
    const int tickBottom = h - (h - rampBottom) / 3;
    for (int i = 0; i < ticks; ++i) {
        const int x = w * (2 * i + 1) / (ticks * 2) - tickW / 2;
        p.fill(x, tickTop, x + tickW, tickBottom, i == lit ? kWhite : Rgb{0.3, 0.3, 0.35});
    }

    drawCounter(p, frameIndex % 1000000, w / 2, barsBottom / 2, h / 5);

    const int box = std::max(h / 6, 4);
    const int edge = std::max(box / 10, 1);
    const int bx = bounce(seconds * (w - box) / kBoxCrossingSeconds, w - box);
    const int by = bounce(seconds * (h - box) / kBoxDropSeconds, h - box);
    p.fill(bx, by, bx + box, by + box, kBoxEdge);
    p.fill(bx + edge, by + edge, bx + box - edge, by + box - edge, kBox);
}

void drawCaptureStamp(const PicturePlanes& planes, uint32_t stampMs, const PictureColour& colour)
{
    Painter p(planes, colour);
    const int side = std::max(8, (p.width() / 120) & ~1);
    const int cells = 64;
    if ((cells + 2) * side > p.width() || 3 * side > p.height())
        return;
    const int top = p.height() - 2 * side;
    for (int i = 0; i < cells; ++i) {
        const int bit = i < 32 ? int(stampMs >> (31 - i)) & 1 : ~int(stampMs >> (63 - i)) & 1;
        const int x = side * (i + 1);
        p.fill(x, top, x + side, top + side, bit ? kWhite : kBlack);
    }
}
