// The two text panels over the video (statistics top-left, status centred). The controller owns
// their texts and rendered pictures; the current front-end renderer only draws what it takes.
//
// Any thread may change a panel; a picture is handed over by an atomic exchange, so
// takeOverlaySurface may run on the render thread while a panel is re-rendered elsewhere. The
// surface taken belongs to the taker, who frees it with SDL_FreeSurface.
#pragma once

#include <SDL.h>

#include <atomic>
#include <mutex>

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
    // A panel's picture or state changed; called on the thread that changed it.
    virtual void overlayChanged(OverlayKind kind) = 0;
};

class OverlayController
{
public:
    static constexpr int kTextCapacity = 1024;

    OverlayController() = default;
    ~OverlayController();

    bool isOverlayEnabled(OverlayKind kind) const;
    // Hiding the status panel is ignored while a toast holds it (see setStatusToastLock).
    void setOverlayState(OverlayKind kind, bool enabled);
    // While locked, requests to hide the status panel are ignored, so that a connection warning
    // clearing up does not cut a toast short.
    void setStatusToastLock(bool locked) { m_StatusToastLock = locked; }
    void updateOverlayText(OverlayKind kind, const char* text);
    // The buffer the decoder writes its statistics into; then notifyOverlayUpdated.
    char* overlayText(OverlayKind kind);
    void notifyOverlayUpdated(OverlayKind kind);
    // The newest picture, leaving none; null when there is none.
    SDL_Surface* takeOverlaySurface(OverlayKind kind);
    void setOverlayRenderer(IOverlayRenderer* renderer);

    // Tests and the renderer's own tests: publish a ready-made picture.
    void publishSurfaceForTesting(OverlayKind kind, SDL_Surface* surface);

private:
    void rerender(OverlayKind kind);

    struct Panel
    {
        std::atomic<bool> enabled{false};
        char text[kTextCapacity] = {};
        std::atomic<SDL_Surface*> surface{nullptr};
    };
    Panel m_Panels[OverlayMax];
    std::mutex m_RendererLock;
    IOverlayRenderer* m_Renderer = nullptr;
    std::atomic<bool> m_StatusToastLock{false};
};

// The session's controller; the decoder hands its front end to it.
OverlayController& overlayController();

} // namespace Overlay
