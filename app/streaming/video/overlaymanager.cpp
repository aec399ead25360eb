#include "overlaymanager.h"

#include <cstring>

namespace Overlay {

OverlayController::~OverlayController()
{
    for (Panel& panel : m_Panels) {
        SDL_FreeSurface(panel.surface.exchange(nullptr));
    }
}

bool OverlayController::isOverlayEnabled(OverlayKind kind) const
{
    return m_Panels[kind].enabled;
}

void OverlayController::setOverlayState(OverlayKind kind, bool enabled)
{
    if (!enabled && kind == OverlayStatus && m_StatusToastLock) {
        return;
    }
    if (m_Panels[kind].enabled.exchange(enabled) != enabled) {
        if (!enabled) {
            m_Panels[kind].text[0] = '\0';
        }
        rerender(kind);
    }
}

void OverlayController::updateOverlayText(OverlayKind kind, const char* text)
{
    std::strncpy(m_Panels[kind].text, text, kTextCapacity - 1);
    m_Panels[kind].text[kTextCapacity - 1] = '\0';
    if (m_Panels[kind].enabled) {
        rerender(kind);
    }
}

char* OverlayController::overlayText(OverlayKind kind)
{
    return m_Panels[kind].text;
}

void OverlayController::notifyOverlayUpdated(OverlayKind kind)
{
    if (m_Panels[kind].enabled) {
        rerender(kind);
    }
}

SDL_Surface* OverlayController::takeOverlaySurface(OverlayKind kind)
{
    return m_Panels[kind].surface.exchange(nullptr);
}

void OverlayController::setOverlayRenderer(IOverlayRenderer* renderer)
{
    std::lock_guard<std::mutex> guard(m_RendererLock);
    m_Renderer = renderer;
}

void OverlayController::publishSurfaceForTesting(OverlayKind kind, SDL_Surface* surface)
{
    SDL_FreeSurface(m_Panels[kind].surface.exchange(surface));
    std::lock_guard<std::mutex> guard(m_RendererLock);
    if (m_Renderer != nullptr) {
        m_Renderer->overlayChanged(kind);
    }
}

// Drawing the text into a picture comes with the overlay's own work; until then a panel only
// tells the renderer that its state changed.
void OverlayController::rerender(OverlayKind kind)
{
    std::lock_guard<std::mutex> guard(m_RendererLock);
    if (m_Renderer == nullptr) {
        return;
    }
    if (!m_Panels[kind].enabled) {
        SDL_FreeSurface(m_Panels[kind].surface.exchange(nullptr));
    }
    m_Renderer->overlayChanged(kind);
}

OverlayController& overlayController()
{
    static OverlayController controller;
    return controller;
}

} // namespace Overlay
