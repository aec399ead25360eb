/*
 * Draws a test card into picture planes through Painter, computed from the frame index and frame
 * rate alone. drawTestPicture layers bars, a grey ramp with a moving red bar, second ticks, a
 * six-digit frame counter on a black plate and a bouncing box, in that order so later parts cover
 * earlier ones. counterLayout and drawBox are shared with testCardCounterRect and drawTestCardBox,
 * so content drawn around the card places the counter and box exactly as the card does.
 * drawCaptureStamp separately writes a timestamp as a row of cells.
 */
#include "testpicture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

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

// Draws digit, used as an index into kSegments, as a w by h glyph at (x, y) with stroke thickness
// t. The upper and lower vertical segments meet at half = h / 2, and the middle bar is centred on
// half.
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

// The counter's digits and the black plate behind them, centred on the bars.
struct CounterLayout
{
    int h, w, t, gap, left, top;
    PictureRect plate;
};

// Sizes scale with the picture height, with minimums for tiny pictures. The block is centred
// horizontally and on the bars' vertical middle (3/5 of the height, halved). For 1920x1080: h =
// 216, w = 118, t = 24, gap = 36, margin = 43, total = 888, left = 516 and top = 216, so the plate
// spans x 473 to 1447 and y 173 to 475.
CounterLayout counterLayout(int width, int height)
{
    CounterLayout c;
    c.h = std::max(height / 5, 7);
    c.w = std::max(c.h * 11 / 20, 4);
    c.t = std::max(c.h / 9, 1);
    c.gap = std::max(c.h / 6, 2);
    const int margin = std::max(c.h / 5, 2);
    const int total = kCounterDigits * c.w + (kCounterDigits - 1) * c.gap;
    c.left = width / 2 - total / 2;
    c.top = height * 3 / 5 / 2 - c.h / 2;
    c.plate = {c.left - margin, c.top - margin, c.left + total + margin, c.top + c.h + margin};
    return c;
}

// Draws the rightmost digit first and divides by ten each time, so all six places are drawn and
// leading zeros show: 42 reads 000042.
void drawCounter(Painter& p, uint32_t value)
{
    const CounterLayout c = counterLayout(p.width(), p.height());
    p.fill(c.plate, kBlack);
    for (int i = kCounterDigits - 1; i >= 0; --i) {
        drawDigit(p, int(value % 10), c.left + i * (c.w + c.gap), c.top, c.w, c.h, c.t);
        value /= 10;
    }
}

// The box's side is a sixth of the height, and its outer fill in the edge colour is covered by an
// inner fill inset by edge. Each axis bounces on its own over the free span (picture size minus
// box): the horizontal one takes kBoxCrossingSeconds to cross and the vertical one
// kBoxDropSeconds.
void drawBox(Painter& p, double seconds)
{
    const int w = p.width();
    const int h = p.height();
    const int box = std::max(h / 6, 4);
    const int edge = std::max(box / 10, 1);
    const int bx = bouncePosition(seconds * (w - box) / kBoxCrossingSeconds, w - box);
    const int by = bouncePosition(seconds * (h - box) / kBoxDropSeconds, h - box);
    p.fill(bx, by, bx + box, by + box, kBoxEdge);
    p.fill(bx + edge, by + edge, bx + box - edge, by + box - edge, kBox);
}

// An fps below 1 is treated as 1, so the division is never by zero. Frame 1 at 60 fps gives 1/60
// s.
double secondsOf(uint32_t frameIndex, int fps)
{
    return double(frameIndex) / std::max(fps, 1);
}

} // namespace

// Folds distance onto a triangle wave of period 2 * span. For span 100, distance 150 gives 50 on
// the way back, and 250 gives 50 again on the way out. A span of zero or less pins the position to
// 0.
int bouncePosition(double distance, int span)
{
    if (span <= 0)
        return 0;
    const double period = 2.0 * span;
    const double d = std::fmod(distance, period);
    return int(d <= span ? d : period - d);
}

PictureRect testCardCounterRect(int width, int height)
{
    return counterLayout(width, height).plate;
}

void drawTestPicture(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour)
{
    Painter p(planes, colour);
    const int w = p.width();
    const int h = p.height();
    const double seconds = secondsOf(frameIndex, fps);

    // The height splits into bars (top 3/5), ramp (up to 4/5) and a dark strip below that holds
    // the ticks.
    const int barsBottom = h * 3 / 5;
    const int rampBottom = h * 4 / 5;
    const int bars = int(sizeof kBars / sizeof kBars[0]);
    for (int i = 0; i < bars; ++i)
        p.fill(w * i / bars, 0, w * (i + 1) / bars, barsBottom, kBars[i]);
    p.ramp(0, barsBottom, w, rampBottom);
    p.fill(0, rampBottom, w, h, {0.08, 0.08, 0.12});

    // The sweeping bar on the ramp shows motion even where the box is not.
    const int sweepWidth = std::max(w / 60, 2);
    // Unlike the box, the sweep jumps back to the left every kSweepSeconds instead of bouncing.
    const int sweepX = int(std::fmod(seconds / kSweepSeconds, 1.0) * (w - sweepWidth));
    p.fill(sweepX, barsBottom, sweepX + sweepWidth, rampBottom, {0.9, 0.1, 0.1});

    // A row of second ticks along the bottom: one lights up per elapsed second (of ten).
    const int ticks = 10;
    // Each tick is a twentieth of the width and centred in its tenth of the width. Seconds 0 to
    // 0.99 light tick 0, and 13.2 lights tick 3.
    const int lit = int(seconds) % ticks;
    const int tickW = w / (ticks * 2);
    const int tickTop = rampBottom + (h - rampBottom) / 3;
    const int tickBottom = h - (h - rampBottom) / 3;
    for (int i = 0; i < ticks; ++i) {
        const int x = w * (2 * i + 1) / (ticks * 2) - tickW / 2;
        p.fill(x, tickTop, x + tickW, tickBottom, i == lit ? kWhite : Rgb{0.3, 0.3, 0.35});
    }

    // Taking the index modulo 10^6 keeps the count within the six digits.
    drawCounter(p, frameIndex % 1000000);
    drawBox(p, seconds);
}

void drawTestCardBox(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                     const PictureColour& colour)
{
    Painter p(planes, colour);
    drawBox(p, secondsOf(frameIndex, fps));
}

void drawCaptureStamp(const PicturePlanes& planes, uint32_t stampMs, const PictureColour& colour)
{
    Painter p(planes, colour);
    // side is width / 120 rounded down to even, at least 8. A width of 1920 gives 16, so the 64
    // cells plus a one-cell margin each side need 1056 pixels, and the three rows need 48.
    const int side = std::max(8, (p.width() / 120) & ~1);
    const int cells = 64;
    if ((cells + 2) * side > p.width() || 3 * side > p.height())
        return;
    const int top = p.height() - 2 * side;
    for (int i = 0; i < cells; ++i) {
        // For i < 32 the shift 31 - i moves bit 31 - i to the bottom. For i >= 32 the shift 63 - i
        // reaches the same bits again, and ~ flips the lowest one before masking.
        const int bit = i < 32 ? int(stampMs >> (31 - i)) & 1 : ~int(stampMs >> (63 - i)) & 1;
        const int x = side * (i + 1);
        p.fill(x, top, x + side, top + side, bit ? kWhite : kBlack);
    }
}
