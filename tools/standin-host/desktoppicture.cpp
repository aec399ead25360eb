#include "desktoppicture.h"

#include "testpicture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "10-bit samples are written as native 16-bit words");

namespace {

// Glyphs: a 5 x 7 shape in a 6 x 10 cell of glyph pixels, each glyph pixel `scale` picture
// pixels square, scale = height / 540 (2 at 1080p: 20-pixel text rows).
constexpr int kGlyphCellW = 6;
constexpr int kGlyphCellH = 10;
constexpr int kGlyphW = 5;
constexpr int kGlyphH = 7;
constexpr int kGlyphTop = 2;
constexpr int kGlyphCount = 64; // glyph 0 is the blank
constexpr int kPixelsPerGlyphScale = 540;
// Ink classes: plain text and three highlight colours (keywords, strings, comments).
constexpr int kInks = 4;

// The sine table of the moving picture: 1024 steps a cycle.
constexpr int kWaveSteps = 1024;
constexpr double kPi = 3.14159265358979323846;
// The moving picture's rings reach this many cycles per pixel at its edge (x 1024): fine
// enough that the encoder cannot smooth them away, and they move in a way no motion vector
// follows (the centre wanders, the phase runs).
constexpr int kRingFrequency = 400;

// Noise: the low bits of every sample of the windows flip at random each frame, like sensor
// noise in a video playing on the desktop. Luma in 8-bit units; chroma gets less. A tile of
// random bits per frame, read from a random offset for each row (drawing the bits one by one
// would cost more than all the rest).
constexpr uint64_t kLumaNoise8 = 0x0707070707070707ull;
constexpr uint64_t kChromaNoise8 = 0x0303030303030303ull;
constexpr uint64_t kLumaNoise10 = 0x001f001f001f001full;
constexpr uint64_t kChromaNoise10 = 0x000f000f000f000full;
constexpr size_t kNoiseTileWords = 8192; // 64 KiB: rows of up to 8192 16-bit samples and room

// splitmix64: one well-mixed 64-bit value per input, the seed of every generator here.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// xorshift64*: the noise, 64 bits a step.
struct NoiseGenerator
{
    uint64_t state;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }
};

int even(int v)
{
    return v & ~1;
}

int64_t floorDiv(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Glyph shapes at one scale: masks of cellWidth x cellHeight bytes (0 or 1) per glyph.
struct Glyphs
{
    int scale = 0; // picture pixels per glyph pixel
    int cellWidth = 0;
    int cellHeight = 0;
    std::vector<uint8_t> masks;
};

// Glyph shapes from strokes of a 5 x 7 grid, two to four per glyph, so rows of them read as
// text rather than as noise.
void buildGlyphs(Glyphs& g, int scale)
{
    g.scale = scale;
    g.cellWidth = kGlyphCellW * scale;
    g.cellHeight = kGlyphCellH * scale;
    const size_t cell = size_t(g.cellWidth) * size_t(g.cellHeight);
    g.masks.assign(cell * kGlyphCount, 0);
    for (int glyph = 1; glyph < kGlyphCount; ++glyph) {
        bool shape[kGlyphH][kGlyphW] = {};
        const uint64_t bits = mix(uint64_t(glyph) * 0x51ed27ull);
        const int strokes = 2 + int(bits % 3);
        for (int s = 0; s < strokes; ++s) {
            const int kind = int((bits >> (8 + 4 * s)) % 10);
            for (int i = 0; i < kGlyphH; ++i)
                for (int j = 0; j < kGlyphW; ++j) {
                    const bool on[] = {
                        j == 0,                                 // left stem
                        j == kGlyphW - 1,                       // right stem
                        j == kGlyphW / 2,                       // middle stem
                        i == 0,                                 // top bar
                        i == kGlyphH / 2,                       // middle bar
                        i == kGlyphH - 1,                       // bottom bar
                        j == i * (kGlyphW - 1) / (kGlyphH - 1), // diagonal
                        j == (kGlyphH - 1 - i) * (kGlyphW - 1) / (kGlyphH - 1),
                        j == 0 && i >= kGlyphH / 2,          // short stem
                        i >= kGlyphH - 3 && j == kGlyphW / 2 // dot
                    };
                    shape[i][j] = shape[i][j] || on[kind];
                }
        }
        uint8_t* mask = g.masks.data() + cell * size_t(glyph);
        for (int y = 0; y < g.cellHeight; ++y)
            for (int x = 0; x < g.cellWidth; ++x) {
                const int i = y / scale - kGlyphTop;
                const int j = x / scale;
                mask[size_t(y) * size_t(g.cellWidth) + size_t(x)] =
                    i >= 0 && i < kGlyphH && j < kGlyphW && shape[i][j] ? 1 : 0;
            }
    }
}

// One line of a text window: the glyph of each column (0 blank) and its ink. Words of two to
// nine glyphs, some highlighted, an indent, lines of any length and now and then an empty one.
void makeLine(uint64_t seed, int64_t line, int columns, uint8_t* glyphs, uint8_t* inks)
{
    std::memset(glyphs, 0, size_t(columns));
    std::memset(inks, 0, size_t(columns));
    uint64_t r = mix(seed ^ mix(uint64_t(line)));
    if (r % 8 == 0)
        return;
    const int indent = std::min(int((r >> 3) % 5) * 2, columns);
    const int end = indent + int(uint64_t(columns - indent) * (20 + (r >> 8) % 81) / 100);
    for (int x = indent; x < end;) {
        r = mix(r);
        const int word = 2 + int(r % 8);
        const uint8_t ink = (r >> 3) % 4 == 0 ? uint8_t(1 + (r >> 5) % (kInks - 1)) : 0;
        for (int i = 0; i < word && x < end; ++i, ++x) {
            glyphs[x] = uint8_t(1 + (r >> (8 + 5 * i)) % (kGlyphCount - 1));
            inks[x] = ink;
        }
        ++x; // the space between words
    }
}

// A window of text scrolled by `scrollPx` (lines enter at the bottom), one line highlighted.
struct TextWindow
{
    PictureRect rect;
    uint64_t seed;
    int64_t scrollPx;
    Rgb background;
    Rgb ink[kInks];
    int64_t highlightLine; // a document line, or -1
    Rgb highlight;
};

template <typename T>
T* rowOf(const PicturePlanes& p, int plane, int y)
{
    return reinterpret_cast<T*>(p.data[plane] + size_t(y) * size_t(p.stride[plane]));
}

// A text line as drawn: its luma rows, then the chroma rows of both planes for every one of its
// rows (a scroll by an odd number of pixels puts any of them on an even picture row).
struct DrawnLine
{
    std::vector<uint8_t> bytes;
    uint64_t lastUse = 0;
};

// The lines of one window drawn lately, by document line * 2 + highlighted.
using LineCache = std::map<int64_t, DrawnLine>;

template <typename T>
void drawLine(const Painter& painter, const Glyphs& g, const TextWindow& tw, int64_t line,
              std::vector<uint8_t>& bytes)
{
    const int width = tw.rect.x1 - tw.rect.x0;
    const int columns = width / g.cellWidth;
    const size_t lumaRow = size_t(width);
    const size_t chromaRow = size_t(width / 2);
    bytes.resize((lumaRow + 2 * chromaRow) * size_t(g.cellHeight) * sizeof(T));
    T* luma = reinterpret_cast<T*>(bytes.data());
    T* chroma[2] = {luma + lumaRow * size_t(g.cellHeight),
                    luma + (lumaRow + chromaRow) * size_t(g.cellHeight)};

    T bg[3], ink[kInks][3];
    const Yuv b = painter.convert(line == tw.highlightLine ? tw.highlight : tw.background);
    bg[0] = T(painter.sample(b.y)), bg[1] = T(painter.sample(b.u)), bg[2] = T(painter.sample(b.v));
    for (int i = 0; i < kInks; ++i) {
        const Yuv s = painter.convert(tw.ink[i]);
        ink[i][0] = T(painter.sample(s.y)), ink[i][1] = T(painter.sample(s.u));
        ink[i][2] = T(painter.sample(s.v));
    }
    std::vector<uint8_t> glyphs(size_t(std::max(columns, 1))), inks(glyphs.size());
    makeLine(tw.seed, line, columns, glyphs.data(), inks.data());
    const size_t cell = size_t(g.cellWidth) * size_t(g.cellHeight);
    for (int row = 0; row < g.cellHeight; ++row) {
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma samples take every other mask column.
            const int step = plane ? 2 : 1;
            T* out =
                plane ? chroma[plane - 1] + chromaRow * size_t(row) : luma + lumaRow * size_t(row);
            T* o = out;
            for (int col = 0; col < columns; ++col) {
                const uint8_t* mask =
                    g.masks.data() + cell * glyphs[size_t(col)] + size_t(row) * size_t(g.cellWidth);
                const T fg = ink[inks[size_t(col)]][plane];
                for (int x = 0; x < g.cellWidth; x += step)
                    *o++ = mask[x] ? fg : bg[plane];
            }
            std::fill(o, out + (plane ? chromaRow : lumaRow), bg[plane]);
        }
    }
}

// Copies the window's visible rows out of its drawn lines, drawing those not drawn yet, and
// forgets the lines no longer visible.
template <typename T>
void drawText(const Painter& painter, const Glyphs& g, const TextWindow& tw, LineCache& cache,
              uint64_t use)
{
    const PicturePlanes& p = painter.planes();
    const PictureRect& r = tw.rect;
    const size_t lumaBytes = size_t(r.x1 - r.x0) * sizeof(T);
    const size_t chromaBytes = size_t(r.x1 - r.x0) / 2 * sizeof(T);
    int64_t current = INT64_MIN;
    const uint8_t* drawn = nullptr;
    for (int y = r.y0; y < r.y1; ++y) {
        const int64_t docY = y - r.y0 + tw.scrollPx;
        const int64_t line = floorDiv(docY, g.cellHeight);
        const int row = int(docY - line * g.cellHeight);
        if (line != current) {
            DrawnLine& d = cache[line * 2 + (line == tw.highlightLine ? 1 : 0)];
            if (d.bytes.empty())
                drawLine<T>(painter, g, tw, line, d.bytes);
            d.lastUse = use;
            drawn = d.bytes.data();
            current = line;
        }
        std::memcpy(rowOf<T>(p, 0, y) + r.x0, drawn + lumaBytes * size_t(row), lumaBytes);
        if (((y - r.y0) & 1) == 0) {
            for (int plane = 1; plane < 3; ++plane)
                std::memcpy(rowOf<T>(p, plane, y / 2) + r.x0 / 2,
                            drawn + lumaBytes * size_t(g.cellHeight) +
                                chromaBytes *
                                    (size_t(g.cellHeight) * size_t(plane - 1) + size_t(row)),
                            chromaBytes);
        }
    }
    for (auto it = cache.begin(); it != cache.end();)
        it = it->second.lastUse == use ? std::next(it) : cache.erase(it);
}

// The moving high-detail picture: rings around a wandering centre, their phase running, in
// luma and (around other centres) in both chroma planes, drawn over `clip` only.
template <typename T>
void drawRings(const Painter& painter, const PictureRect& picture, const PictureRect& clip,
               uint32_t frameIndex, const std::vector<T> (&waves)[3])
{
    const PictureRect r = picture.intersected(clip);
    if (r.empty())
        return;
    const PicturePlanes& p = painter.planes();
    const int size = std::max(picture.x1 - picture.x0, 2);
    const double t = frameIndex * 0.05;
    for (int plane = 0; plane < 3; ++plane) {
        const int sub = plane ? 2 : 1;
        // Each plane's centre circles the picture's middle on a path of its own.
        const double angle = t * (1.0 + 0.37 * plane) + plane * 2.1;
        const int cx = (picture.x0 + picture.x1) / 2 + int(size / 5 * std::cos(angle));
        const int cy = (picture.y0 + picture.y1) / 2 + int(size / 5 * std::sin(angle * 1.3));
        const int64_t k = kRingFrequency / (plane ? 4 : 1);
        const int64_t phase = int64_t(frameIndex) * (plane ? 23 : 41);
        const int x0 = r.x0 / sub, x1 = r.x1 / sub;
        std::vector<int> across(size_t(x1 - x0));
        for (int x = x0; x < x1; ++x) {
            const int64_t dx = x * sub - cx;
            across[size_t(x - x0)] = int(dx * dx * k / size);
        }
        const T* wave = waves[plane].data();
        for (int y = r.y0 / sub; y < r.y1 / sub; ++y) {
            const int64_t dy = y * sub - cy;
            const int down = int((dy * dy * k / size + phase) % kWaveSteps);
            T* out = rowOf<T>(p, plane, y) + x0;
            for (size_t i = 0; i < across.size(); ++i)
                out[i] = wave[(across[i] + down) & (kWaveSteps - 1)];
        }
    }
}

// Flips the low bits of every sample in `rect` at random: each row XORs the frame's tile of
// random bits from an offset of its own.
template <typename T>
void addNoise(const PicturePlanes& p, const PictureRect& rect, const std::vector<uint64_t>& tile,
              NoiseGenerator& gen)
{
    const bool deep = sizeof(T) == 2;
    const uint8_t* bits = reinterpret_cast<const uint8_t*>(tile.data());
    const size_t tileBytes = tile.size() * 8;
    for (int plane = 0; plane < 3; ++plane) {
        const int sub = plane ? 2 : 1;
        const uint64_t mask =
            plane ? (deep ? kChromaNoise10 : kChromaNoise8) : (deep ? kLumaNoise10 : kLumaNoise8);
        // Whole samples, so that a 10-bit sample's mask lines up with it.
        const size_t bytes = size_t(rect.x1 / sub - rect.x0 / sub) * sizeof(T);
        for (int y = rect.y0 / sub; y < rect.y1 / sub; ++y) {
            uint8_t* out = reinterpret_cast<uint8_t*>(rowOf<T>(p, plane, y) + rect.x0 / sub);
            const uint8_t* in = bits + (gen.next() % (tileBytes - bytes - 8)) / 8 * 8;
            size_t i = 0;
            for (; i + 8 <= bytes; i += 8) {
                uint64_t word, noise;
                std::memcpy(&word, out + i, 8);
                std::memcpy(&noise, in + i, 8);
                word ^= noise & mask;
                std::memcpy(out + i, &word, 8);
            }
            uint64_t last;
            std::memcpy(&last, in + i, 8);
            last &= mask;
            for (size_t j = 0; i < bytes; ++i, ++j)
                out[i] ^= uint8_t(last >> (8 * j));
        }
    }
}

} // namespace

struct DesktopCache
{
    static constexpr int kWindows = 4;

    // The format the lines were drawn for; another one starts afresh.
    int width = 0, height = 0, bitDepth = 0;
    PictureColour colour;
    Glyphs glyphs;
    LineCache lines[kWindows];
    uint64_t draws = 0;
    std::vector<uint64_t> noise = std::vector<uint64_t>(kNoiseTileWords);
};

namespace {

template <typename T>
void drawDesktop(const Painter& painter, DesktopCache& cache, uint32_t frameIndex, int fps)
{
    const int w = painter.width();
    const int h = painter.height();
    const int64_t f = frameIndex;
    fps = std::max(fps, 1);
    const double seconds = double(frameIndex) / fps;
    const int line = cache.glyphs.cellHeight;

    // Where the card stays: the bars along the top and across the middle (where a client test
    // samples them), the dark band's bottom edge and the counter's plate. The windows take the
    // rest; even edges keep chroma samples whole.
    const int top = even(h / 10);
    const int middleTop = even(h * 23 / 50);
    const int middleBottom = even(h * 27 / 50 + 1);
    const int bottom = even(h * 39 / 40);
    PictureRect counter = testCardCounterRect(w, h);
    counter.x0 = std::clamp(even(counter.x0), 0, even(w));
    counter.x1 = std::clamp(even(counter.x1 + 1), 0, even(w));
    const int split = even(w * 5 / 8);
    const PictureRect files = {0, top, counter.x0, middleTop};
    const PictureRect chat = {counter.x1, top, even(w), middleTop};
    const PictureRect editor = {0, middleBottom, split, bottom};
    const PictureRect terminal = {split, middleBottom, even(w), bottom};
    const PictureRect windows[DesktopCache::kWindows] = {files, chat, editor, terminal};

    const Rgb dark = {0.12, 0.12, 0.14};
    const Rgb syntax[kInks] = {dark, {0.0, 0.2, 0.75}, {0.7, 0.1, 0.1}, {0.1, 0.5, 0.15}};
    const int visibleFiles = std::max((files.y1 - files.y0) / line, 1);
    // A file list scrolling slowly with a selection walking down it; a chat whose messages
    // push it up twice a second; an editor scrolling smoothly; a terminal printing fast.
    const int64_t filesScroll = f * line * 3 / (2 * fps);
    const TextWindow text[DesktopCache::kWindows] = {
        {files,
         0x66696c6573ull,
         filesScroll,
         {0.9, 0.91, 0.94},
         {dark, syntax[1], dark, dark},
         floorDiv(filesScroll, line) + int64_t(seconds * 3) % visibleFiles,
         {0.7, 0.8, 0.98}},
        {chat,
         0x63686174ull,
         f * 2 / fps * line,
         {0.98, 0.98, 0.98},
         {syntax[0], syntax[1], {0.5, 0.2, 0.6}, {0.45, 0.45, 0.45}},
         -1,
         {}},
        {editor,
         0x656469746f72ull,
         f * line * 4 / fps,
         {0.99, 0.99, 0.97},
         {syntax[0], syntax[1], syntax[2], syntax[3]},
         f * 4 / fps + 12,
         {0.93, 0.93, 0.85}},
        {terminal,
         0x7465726dull,
         f * 12 / fps * line,
         {0.05, 0.06, 0.08},
         {{0.8, 0.8, 0.8}, {0.3, 0.9, 0.3}, {0.9, 0.8, 0.3}, {0.4, 0.6, 1.0}},
         -1,
         {}},
    };
    ++cache.draws;
    for (int i = 0; i < DesktopCache::kWindows; ++i)
        if (!text[i].rect.empty())
            drawText<T>(painter, cache.glyphs, text[i], cache.lines[i], cache.draws);

    // The moving picture: a third of the height, wandering over all the windows.
    const int size = std::max(even(h / 3), 2);
    const int px = even(bouncePosition(seconds * (w - size) / 5.0, w - size));
    const int py = even(bouncePosition(seconds * (h - size) / 3.7, h - size));
    std::vector<T> waves[3];
    const Yuv mid = painter.convert({0.5, 0.5, 0.5});
    for (int plane = 0; plane < 3; ++plane) {
        waves[plane].resize(kWaveSteps);
        const int centre = plane == 0 ? mid.y : 512;
        const int amplitude = plane == 0 ? (mid.y - painter.convert({0.0, 0.0, 0.0}).y) : 200;
        for (int i = 0; i < kWaveSteps; ++i)
            waves[plane][size_t(i)] = T(painter.sample(
                centre + int(std::lround(amplitude * std::sin(i * 2 * kPi / kWaveSteps)))));
    }
    for (const PictureRect& window : windows)
        if (!window.empty())
            drawRings<T>(painter, {px, py, px + size, py + size}, window, frameIndex, waves);

    NoiseGenerator gen{mix(0x6e6f697365ull ^ mix(uint64_t(f))) | 1};
    for (uint64_t& word : cache.noise)
        word = gen.next();
    for (const PictureRect& window : windows)
        if (!window.empty())
            addNoise<T>(painter.planes(), window, cache.noise, gen);
}

} // namespace

DesktopPicture::DesktopPicture() : m_cache(std::make_unique<DesktopCache>()) {}

DesktopPicture::~DesktopPicture() = default;

void DesktopPicture::draw(const PicturePlanes& planes, uint32_t frameIndex, int fps,
                          const PictureColour& colour)
{
    drawTestPicture(planes, frameIndex, fps, colour);
    DesktopCache& c = *m_cache;
    if (c.width != planes.width || c.height != planes.height || c.bitDepth != planes.bitDepth ||
        c.colour.colourSpace != colour.colourSpace || c.colour.fullRange != colour.fullRange) {
        c.width = planes.width, c.height = planes.height, c.bitDepth = planes.bitDepth;
        c.colour = colour;
        buildGlyphs(c.glyphs, std::max(1, planes.height / kPixelsPerGlyphScale));
        for (LineCache& lines : c.lines)
            lines.clear();
    }
    const Painter painter(planes, colour);
    if (planes.bitDepth > 8)
        drawDesktop<uint16_t>(painter, c, frameIndex, fps);
    else
        drawDesktop<uint8_t>(painter, c, frameIndex, fps);
    // The box stays on top of the windows, as on the card.
    drawTestCardBox(planes, frameIndex, fps, colour);
}
