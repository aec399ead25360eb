// The two text panels over the video (statistics top-left, status centred). The controller owns
// their texts, flags and fonts and renders each text into a ready-made picture with SDL_ttf; the
// current front-end renderer only draws the pictures it takes.
//
// Any thread may change a panel (the main thread for toasts, engine threads for connection
// warnings, the decoding thread for statistics): texts, fonts and rendering are under one lock,
// since SDL_ttf is not safe to use from two threads at once. A picture is handed over by an atomic
// exchange, so takeOverlaySurface may run on the render thread while a panel is re-rendered
// elsewhere. The surface taken belongs to the taker, who frees it with SDL_FreeSurface.
#pragma once

#include <SDL.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

typedef struct _TTF_Font TTF_Font;

namespace Overlay {

enum OverlayKind
{
    OverlayStats = 0,
    OverlayStatus = 1,
    OverlayMax
};

class IOverlayRenderer
{
public:
    virtual ~IOverlayRenderer() = default;
    // A panel's picture or state changed; called on the thread that changed it, with the
    // controller's lock held: take the picture later, on the drawing thread.
    virtual void overlayChanged(OverlayKind kind) = 0;
};

class OverlayController
{
public:
    // Texts are kept to this many bytes including the terminator.
    static constexpr int kTextCapacity = 1024;
    // The box around the text: the picture is the text's size plus kOuterGrowPx, a light-grey
    // ring kBorderPx wide around the background box (the text's size plus kInnerGrowPx), the
    // text at (kTextOffsetPx, kTextOffsetPx).
    static constexpr int kOuterGrowPx = 72;
    static constexpr int kInnerGrowPx = 68;
    static constexpr int kBorderPx = 2;
    static constexpr int kTextOffsetPx = 38;
    static constexpr int kOuterRadiusPx = 18;
    static constexpr int kInnerRadiusPx = 16;
    static constexpr int kWrapWidthPx = 1424;
    static constexpr Uint32 kBorderColour = 0xFFCCCCCC; // ARGB

    // Loads the font: a system font with Chinese glyphs where there is one, else the built-in
    // "ModeSeven.ttf".
    OverlayController();
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    bool isOverlayEnabled(OverlayKind kind) const;
    // Hiding the status panel is ignored while a toast holds it (see setStatusToastLock).
    void setOverlayState(OverlayKind kind, bool enabled);
    // While locked, requests to hide the status panel are ignored, so that a connection warning
    // clearing up does not cut a toast short.
    void setStatusToastLock(bool locked) { m_StatusToastLock = locked; }
    // Keeps at most kTextCapacity - 1 bytes, cut on a UTF-8 character boundary.
    void updateOverlayText(OverlayKind kind, const char* text);
    // A copy of the panel's text.
    std::string overlayText(OverlayKind kind) const;
    // Re-renders the panel with its current text.
    void notifyOverlayUpdated(OverlayKind kind);
    // The newest picture, leaving none; null when there is none.
    SDL_Surface* takeOverlaySurface(OverlayKind kind);
    // The front end that draws the pictures; null before it is destroyed.
    void setOverlayRenderer(IOverlayRenderer* renderer);
    // The name of the font file the panels use (empty when none could be loaded).
    std::string fontName() const;

    // Tests and the renderer's own tests: publish a ready-made picture.
    void publishSurfaceForTesting(OverlayKind kind, SDL_Surface* surface);

    // A panel's picture: `text` rendered with `font` (wrapped at kWrapWidthPx) in `textColour`
    // on a rounded box of `background` inside a light-grey ring. Null (logged) when SDL cannot
    // make it. Callers serialise SDL_ttf use.
    static SDL_Surface* renderPanel(TTF_Font* font, const char* text, SDL_Color textColour,
                                    SDL_Color background);
    // Fills `surface` (ARGB8888) with `argb` and clears its corners outside a quarter circle of
    // `radius`.
    static void paintRoundedBox(SDL_Surface* surface, Uint32 argb, int radius);
    // Where a renderer draws a panel's picture of `width` × `height` on an output of
    // `outputWidth` × `outputHeight`: statistics at the top left, the status panel centred; a
    // picture larger than the output is scaled down to fit, keeping its shape, so no text is cut.
    static SDL_Rect panelPlace(OverlayKind kind, int width, int height, int outputWidth,
                               int outputHeight);

private:
    void rerenderLocked(OverlayKind kind);
    TTF_Font* fontLocked(OverlayKind kind);

    struct Panel
    {
        std::atomic<bool> enabled{false};
        std::string text;
        TTF_Font* font = nullptr;
        std::atomic<SDL_Surface*> surface{nullptr};
    };
    mutable std::mutex m_Lock; // texts, fonts, rendering, the renderer pointer
    Panel m_Panels[OverlayMax];
    IOverlayRenderer* m_Renderer = nullptr;
    std::atomic<bool> m_StatusToastLock{false};
    bool m_TtfReady = false;
    std::vector<unsigned char> m_FontData; // the built-in font's bytes, or
    std::string m_FontPath;                // a system font's file
    int m_FontIndex = 0;                   // the face within a font collection
    std::string m_FontName;
};

// The session's controller; the decoder hands its front end to it.
OverlayController& overlayController();

} // namespace Overlay
