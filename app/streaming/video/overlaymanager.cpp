/*
 * Draws the two overlay panels' texts into SDL surfaces with SDL_ttf and hands them to a front-end
 * renderer. The constructor starts SDL_ttf and picks one font for both panels: each platform
 * candidate in turn, then the built-in file, using faceIndex to find the wanted face in a
 * collection. Every change to a panel goes through m_Lock into rerenderLocked, which opens that
 * panel's font on first use (fontLocked), builds the picture with renderPanel, publishes it by
 * atomic exchange and calls the renderer's overlayChanged. The renderer later takes the picture
 * with takeOverlaySurface, outside the lock. Nothing is rendered until setOverlayRenderer supplies
 * a renderer.
 */
#include "overlaymanager.h"

#include "platform/fonts.h"
#include "shell/path.h"

#include <QByteArray>
#include <QtGlobal>

#include <SDL_ttf.h>

#include <algorithm>
#include <cstring>

namespace Overlay {

namespace {

// Point size and colours for one panel, indexed by OverlayKind.
struct PanelStyle
{
    int pointSize;
    SDL_Color text;
    SDL_Color background;
};

// The order must follow OverlayKind: index 0 is OverlayStats, index 1 is OverlayStatus.
constexpr PanelStyle kStyles[OverlayMax] = {
    {20, {0, 255, 0, 255}, {0, 0, 0, 150}},     // statistics
    {28, {0, 0, 0, 255}, {255, 255, 255, 230}}, // status
};

// Faces looked at in a font collection.
constexpr int kMaxFaces = 16;

// The longest prefix of `text` of at most `limit` bytes that ends on a whole UTF-8 character.
size_t utf8Prefix(const char* text, size_t limit)
{
    // When the text is too long, this walks back from `limit` past UTF-8 continuation bytes
    // (10xxxxxx), so the cut falls just before a lead byte. Example: limit 1023 with text[1023] as
    // the second byte of a two-byte character gives 1022, which drops that character's lead byte
    // as well.
    const size_t length = std::strlen(text);
    if (length <= limit) {
        return length;
    }
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        end--;
    }
    return end;
}

// The font's bytes: the built-in font's (`data`), or a file's.
SDL_RWops* openFont(const QByteArray& data, const std::string& path)
{
    // The memory stream does not copy `data`, so the bytes must outlive the stream. Each caller
    // passes freesrc = 1, so SDL_ttf closes the stream together with the font.
    return path.empty() ? SDL_RWFromConstMem(data.constData(), int(data.size()))
                        : SDL_RWFromFile(path.c_str(), "rb");
}

// The index of the face named `family` in the font, 0 when there is no such face (or no name is
// asked for), -1 when there is no font at all.
int faceIndex(const QByteArray& data, const std::string& path, const QString& family)
{
    // Each face is opened afresh, at an arbitrary 12 points, only to read its family name. A
    // failure at index 0 means the font cannot be read at all (-1). A failure at a later index
    // means the collection has no more faces, so the result falls back to face 0.
    for (int index = 0; index < kMaxFaces; index++) {
        SDL_RWops* rw = openFont(data, path);
        TTF_Font* font = rw != nullptr ? TTF_OpenFontIndexRW(rw, 1, 12, index) : nullptr;
        if (font == nullptr) {
            return index == 0 ? -1 : 0;
        }
        const char* name = TTF_FontFaceFamilyName(font);
        // An empty family accepts the first face that opens.
        const bool match = family.isEmpty() || (name != nullptr && family == QLatin1String(name));
        TTF_CloseFont(font);
        if (match) {
            return index;
        }
    }
    return 0;
}

// The width of the text's longest line as the font draws it (lines longer than the wrap width
// are wrapped to it).
int widestLine(TTF_Font* font, const char* text)
{
    int widest = 0;
    const char* line = text;
    for (;;) {
        const char* end = std::strchr(line, '\n');
        // The line is copied because TTF_SizeUTF8 needs a terminated string. Empty lines, or lines
        // the font cannot measure, add nothing to the width.
        const std::string part(line, end != nullptr ? size_t(end - line) : std::strlen(line));
        int width = 0;
        if (!part.empty() && TTF_SizeUTF8(font, part.c_str(), &width, nullptr) == 0) {
            // The width is capped because a line wider than the wrap width is drawn wrapped.
            widest = std::max(widest, std::min(width, OverlayController::kWrapWidthPx));
        }
        if (end == nullptr) {
            return widest;
        }
        line = end + 1;
    }
}

} // namespace

OverlayController::OverlayController()
{
    // On failure no font is chosen, so fontLocked finds neither bytes nor a path, and no panel
    // ever gets a picture.
    if (TTF_Init() != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "TTF_Init() failed: %s", TTF_GetError());
        return;
    }
    m_TtfReady = true;

    QList<Platform::FontCandidate> candidates = Platform::overlayFontCandidates();
    // The built-in font is tried last, as the fallback.
    candidates.append({QStringLiteral("ModeSeven.ttf"), QString()});
    for (const Platform::FontCandidate& candidate : candidates) {
        // A system font is read from its file when needed (a CJK collection is tens of
        // megabytes); the built-in one is kept in memory.
        const bool builtIn = candidate.path == QLatin1String("ModeSeven.ttf");
        const QByteArray data = builtIn ? Path::readDataFile(candidate.path) : QByteArray();
        const std::string path = builtIn ? std::string() : candidate.path.toStdString();
        // A built-in file that could not be read is skipped rather than opened from empty memory.
        if (builtIn && data.isEmpty()) {
            continue;
        }
        const int index = faceIndex(data, path, candidate.family);
        if (index < 0) {
            continue;
        }
        // The bytes are kept because fontLocked later opens panel fonts from this memory. For a
        // system font `data` is empty and only the path is kept.
        m_FontData.assign(data.begin(), data.end());
        m_FontPath = path;
        m_FontIndex = index;
        m_FontName = candidate.path.toStdString();
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Successfully loaded font: %s",
                    m_FontName.c_str());
        return;
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to load any font file");
}

OverlayController::~OverlayController()
{
    // Pictures the renderer never took are freed here, along with each opened panel font, before
    // TTF_Quit.
    for (Panel& panel : m_Panels) {
        SDL_FreeSurface(panel.surface.exchange(nullptr));
        if (panel.font != nullptr) {
            TTF_CloseFont(panel.font);
        }
    }
    if (m_TtfReady) {
        TTF_Quit();
    }
}

bool OverlayController::isOverlayEnabled(OverlayKind kind) const
{
    return m_Panels[kind].enabled;
}

void OverlayController::setOverlayState(OverlayKind kind, bool enabled)
{
    // The toast lock is read atomically before m_Lock is taken, so a refused hide changes nothing.
    if (!enabled && kind == OverlayStatus && m_StatusToastLock) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    // The panel re-renders only on a real change. Hiding clears the text, so a panel shown again
    // starts empty until new text arrives.
    if (m_Panels[kind].enabled.exchange(enabled) != enabled) {
        if (!enabled) {
            m_Panels[kind].text.clear();
        }
        rerenderLocked(kind);
    }
}

void OverlayController::updateOverlayText(OverlayKind kind, const char* text)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // While the panel is hidden the new text is only stored. The first re-render after it is shown
    // draws that text.
    m_Panels[kind].text.assign(text, utf8Prefix(text, kTextCapacity - 1));
    if (m_Panels[kind].enabled) {
        rerenderLocked(kind);
    }
}

std::string OverlayController::overlayText(OverlayKind kind) const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Panels[kind].text;
}

void OverlayController::notifyOverlayUpdated(OverlayKind kind)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Panels[kind].enabled) {
        rerenderLocked(kind);
    }
}

SDL_Surface* OverlayController::takeOverlaySurface(OverlayKind kind)
{
    // No lock is taken: the atomic exchange lets the render thread take the picture while another
    // thread re-renders it.
    return m_Panels[kind].surface.exchange(nullptr);
}

void OverlayController::setOverlayRenderer(IOverlayRenderer* renderer)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Renderer = renderer;
    // A panel shown before this renderer came (a toast at the stream's start, before the first
    // decoder) or whose picture the previous one took would otherwise wait for its next change.
    for (int kind = 0; kind < OverlayMax; kind++) {
        if (m_Panels[kind].enabled) {
            rerenderLocked(OverlayKind(kind));
        }
    }
}

std::string OverlayController::fontName() const
{
    return m_FontName;
}

void OverlayController::publishSurfaceForTesting(OverlayKind kind, SDL_Surface* surface)
{
    // The exchange frees any picture the renderer had not yet taken. Only the notification runs
    // under the lock.
    SDL_FreeSurface(m_Panels[kind].surface.exchange(surface));
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Renderer != nullptr) {
        m_Renderer->overlayChanged(kind);
    }
}

TTF_Font* OverlayController::fontLocked(OverlayKind kind)
{
    Panel& panel = m_Panels[kind];
    // Each panel opens its own font once, at its own point size, and keeps it until destruction.
    if (panel.font == nullptr) {
        if (m_FontData.empty() && m_FontPath.empty()) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL overlay font failed to load");
            return nullptr;
        }
        SDL_RWops* rw = m_FontPath.empty()
                            ? SDL_RWFromConstMem(m_FontData.data(), int(m_FontData.size()))
                            : SDL_RWFromFile(m_FontPath.c_str(), "rb");
        panel.font = rw != nullptr
                         ? TTF_OpenFontIndexRW(rw, 1, kStyles[kind].pointSize, m_FontIndex)
                         : nullptr;
        if (panel.font == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "TTF_OpenFont() failed: %s", TTF_GetError());
            return nullptr;
        }
        TTF_SetFontStyle(panel.font, TTF_STYLE_NORMAL);
        TTF_SetFontHinting(panel.font, TTF_HINTING_NORMAL);
    }
    return panel.font;
}

void OverlayController::rerenderLocked(OverlayKind kind)
{
    // Without a renderer the old picture stays and the panel waits. setOverlayRenderer re-renders
    // every enabled panel once a renderer is set.
    if (m_Renderer == nullptr) {
        return;
    }
    Panel& panel = m_Panels[kind];
    TTF_Font* font = fontLocked(kind);
    if (font == nullptr) {
        return;
    }
    // The old picture is freed first, so a hidden panel or a failed render leaves no picture. The
    // renderer is told in every case, so it can clear what it drew.
    SDL_FreeSurface(panel.surface.exchange(nullptr));
    if (panel.enabled) {
        SDL_Surface* picture =
            renderPanel(font, panel.text.c_str(), kStyles[kind].text, kStyles[kind].background);
        // An exchange rather than a store, so that a picture published meanwhile by
        // publishSurfaceForTesting (outside the lock) is freed rather than leaked.
        SDL_FreeSurface(panel.surface.exchange(picture));
    }
    m_Renderer->overlayChanged(kind);
}

SDL_Rect OverlayController::panelPlace(OverlayKind kind, int width, int height, int outputWidth,
                                       int outputHeight)
{
    SDL_Rect rect = {0, 0, width, height};
    // Pictures are only ever scaled down: one that fits keeps its size.
    if (width > outputWidth || height > outputHeight) {
        // The smaller of the two ratios, in integers: width/outputWidth against
        // height/outputHeight.
        if (qint64(width) * outputHeight >= qint64(height) * outputWidth) {
            rect.w = outputWidth;
            rect.h = int(qint64(height) * outputWidth / std::max(width, 1));
        } else {
            rect.h = outputHeight;
            rect.w = int(qint64(width) * outputHeight / std::max(height, 1));
        }
    }
    // Statistics stay at (0, 0).
    if (kind != OverlayStats) {
        rect.x = (outputWidth - rect.w) / 2;
        rect.y = (outputHeight - rect.h) / 2;
    }
    return rect;
}

void OverlayController::paintRoundedBox(SDL_Surface* surface, Uint32 argb, int radius)
{
    SDL_FillRect(surface, nullptr, argb);
    // A fully transparent colour or no radius needs no corners cut.
    if ((argb >> 24) == 0 || radius <= 0) {
        return;
    }
    const int width = surface->w;
    const int height = surface->h;
    // Capping at half the size keeps the four mirrored corners from overlapping.
    radius = std::min({radius, width / 2, height / 2});
    // Pixel centres outside the quarter circle of each corner become transparent.
    const float r2 = float(radius) * float(radius);
    for (int y = 0; y < radius; y++) {
        for (int x = 0; x < radius; x++) {
            // The offsets from the corner circle's centre, at (radius, radius), to this pixel's
            // centre.
            const float dx = float(radius) - (float(x) + 0.5f);
            const float dy = float(radius) - (float(y) + 0.5f);
            if (dx * dx + dy * dy <= r2) {
                continue;
            }
            // The same offset, mirrored into all four corners.
            const int xs[2] = {x, width - 1 - x};
            const int ys[2] = {y, height - 1 - y};
            for (int cy : ys) {
                // Rows are stepped by the pitch because a surface row may be padded beyond w × 4
                // bytes.
                Uint32* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(surface->pixels) +
                                                        cy * surface->pitch);
                for (int cx : xs) {
                    row[cx] = 0;
                }
            }
        }
    }
}

SDL_Surface* OverlayController::renderPanel(TTF_Font* font, const char* text, SDL_Color textColour,
                                            SDL_Color background)
{
    // An empty panel still shows its box, one line high.
    const char* shown = text[0] != '\0' ? text : " ";
    SDL_Surface* rendered = TTF_RenderUTF8_Blended_Wrapped(font, shown, textColour, kWrapWidthPx);
    if (rendered == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "TTF_RenderUTF8_Blended_Wrapped() failed: %s",
                     TTF_GetError());
        return nullptr;
    }
    // SDL_ttf makes a text of several lines as wide as the wrap width; the box follows the
    // longest line instead (the text is drawn from the left).
    const int textWidth = std::min(rendered->w, widestLine(font, shown));
    // Example: text 300×40 gives an outer surface of 372×112 and an inner one of 368×108. The
    // inner box is placed at (kBorderPx, kBorderPx), which leaves a 2-pixel ring on every side.
    SDL_Surface* outer = SDL_CreateRGBSurfaceWithFormat(
        0, textWidth + kOuterGrowPx, rendered->h + kOuterGrowPx, 32, SDL_PIXELFORMAT_ARGB8888);
    if (outer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRGBSurfaceWithFormat() failed: %s",
                     SDL_GetError());
        SDL_FreeSurface(rendered);
        return nullptr;
    }
    SDL_Surface* inner = SDL_CreateRGBSurfaceWithFormat(
        0, textWidth + kInnerGrowPx, rendered->h + kInnerGrowPx, 32, SDL_PIXELFORMAT_ARGB8888);
    if (inner == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "SDL_CreateRGBSurfaceWithFormat() failed (inner): %s", SDL_GetError());
        SDL_FreeSurface(outer);
        SDL_FreeSurface(rendered);
        return nullptr;
    }
    paintRoundedBox(outer, kBorderColour, kOuterRadiusPx);
    // The background colour is packed as ARGB8888, matching the surfaces.
    paintRoundedBox(inner,
                    Uint32(background.a) << 24 | Uint32(background.r) << 16 |
                        Uint32(background.g) << 8 | background.b,
                    kInnerRadiusPx);
    // The inner box replaces what it covers (a see-through background stays see-through inside
    // the ring); its clear corners leave the ring.
    for (int y = 0; y < inner->h; y++) {
        const Uint32* from = reinterpret_cast<const Uint32*>(
            static_cast<const Uint8*>(inner->pixels) + y * inner->pitch);
        Uint32* to = reinterpret_cast<Uint32*>(static_cast<Uint8*>(outer->pixels) +
                                               (y + kBorderPx) * outer->pitch) +
                     kBorderPx;
        for (int x = 0; x < inner->w; x++) {
            // Pixels with zero alpha (the inner box's cut corners) are skipped so the ring shows
            // there. All other pixels replace the ring's pixels without blending.
            if ((from[x] >> 24) != 0) {
                to[x] = from[x];
            }
        }
    }
    SDL_FreeSurface(inner);
    // Only textWidth columns are copied, dropping the blank area SDL_ttf leaves up to the wrap
    // width.
    SDL_Rect from = {0, 0, textWidth, rendered->h};
    SDL_Rect at = {kTextOffsetPx, kTextOffsetPx, textWidth, rendered->h};
    // The text is alpha-blended onto the box, so its anti-aliased edges mix with the background.
    SDL_SetSurfaceBlendMode(rendered, SDL_BLENDMODE_BLEND);
    SDL_BlitSurface(rendered, &from, outer, &at);
    SDL_FreeSurface(rendered);
    return outer;
}

OverlayController& overlayController()
{
    // A function-local static: built on the first call (thread-safe since C++11) and destroyed at
    // program exit.
    static OverlayController controller;
    return controller;
}

} // namespace Overlay
