/*
 * Checks a captured window against the test card by sampling colours at fixed places. It fits the
 * stream's rectangle into the capture with its aspect ratio kept and centred, then samples 18
 * points on the card and up to four in the black borders. A point that shows the box's colours
 * counts neither as right nor as wrong. The card passes when no point is wrong and at most three
 * card points are unmatched.
 */
#include "testcard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kBars[7] = {0xbfbfbf, 0xbfbf00, 0x00bfbf, 0x00bf00,
                               0xbf00bf, 0xbf0000, 0x0000bf};
constexpr uint32_t kDark = 0x14141f;
constexpr uint32_t kBox[2] = {0xff7300, 0x1a1a1a};
// Allowed difference per channel, out of 255.
constexpr int kTolerance = 48;

// Each of red, green and blue must be within kTolerance. For example, 0xbfbf00 against 0xb0c010
// differs by 15, 1 and 16, so the two count as close.
bool close(uint32_t a, uint32_t b)
{
    for (int shift : {16, 8, 0}) {
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > kTolerance) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string testCardProblems(const CapturedWindow& image, int streamWidth, int streamHeight)
{
    const int width = image.width;
    const int height = image.height;
    if (width <= 0 || height <= 0 || image.pixels.size() != size_t(width) * size_t(height)) {
        return "no picture";
    }
    // Example: an 800×360 capture of a 640×360 stream gives scale = min(1.25, 1) = 1, so pw is
    // 640, ph is 360, px is 80 and py is 0.
    const double scale = std::min(double(width) / streamWidth, double(height) / streamHeight);
    const double pw = streamWidth * scale, ph = streamHeight * scale;
    const double px = (width - pw) / 2, py = (height - ph) / 2;
    struct Point
    {
        int x, y;
        uint32_t colour;
    };
    // The clamp keeps a fraction whose point falls past the last column or row inside the image.
    const auto at = [&](double fx, double fy, uint32_t colour) {
        return Point{std::min(width - 1, int(px + fx * pw)),
                     std::min(height - 1, int(py + fy * ph)), colour};
    };
    // The corners sit 1% in from the edges: the top two fall in the first and last bars, and the
    // bottom two in the dark band.
    std::vector<Point> expected = {at(0.01, 0.01, kBars[0]), at(0.99, 0.01, kBars[6]),
                                   at(0.01, 0.99, kDark), at(0.99, 0.99, kDark)};
    for (double fy : {0.08, 0.5}) {
        for (int i = 0; i < 7; i++) {
            expected.push_back(at((i + 0.5) / 7, fy, kBars[i]));
        }
    }
    std::vector<Point> outside;
    // Border points are taken only when a border is at least 4 px wide, halfway across it. In the
    // 800×360 example these are x 40 and 759 at y 180, and there are no top or bottom points.
    if (px >= 4) {
        outside.push_back({int(px / 2), height / 2, 0});
        outside.push_back({width - 1 - int(px / 2), height / 2, 0});
    }
    if (py >= 4) {
        outside.push_back({width / 2, int(py / 2), 0});
        outside.push_back({width / 2, height - 1 - int(py / 2), 0});
    }

    std::string wrong;
    size_t matched = 0;
    char line[128];
    for (const Point& p : expected) {
        const uint32_t got = image.at(p.x, p.y);
        if (close(got, p.colour)) {
            matched++;
        } else if (!close(got, kBox[0]) && !close(got, kBox[1])) {
            snprintf(line, sizeof(line), "(%d,%d) is %06x, not %06x; ", p.x, p.y, unsigned(got),
                     unsigned(p.colour));
            wrong += line;
        }
    }
    for (const Point& p : outside) {
        const uint32_t got = image.at(p.x, p.y);
        if (!close(got, 0)) {
            snprintf(line, sizeof(line), "(%d,%d) outside the picture is %06x, not black; ", p.x,
                     p.y, unsigned(got));
            wrong += line;
        }
    }
    // Example: 15 of 18 points matched, with the other 3 showing box colours, passes. Any single
    // wrong point fails.
    if (wrong.empty() && matched + 3 >= expected.size()) {
        return std::string();
    }
    snprintf(line, sizeof(line), "%zu of %zu points right: ", matched, expected.size());
    return line + wrong;
}
