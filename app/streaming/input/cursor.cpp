// The host's cursor drawn as the local pointer in absolute mode.
#include "streaming/input/input.h"

#include <QtDebug>

// Applies a host cursor shape to the local pointer in one of three ways. CURSOR_SYSTEM uses a
// cached SDL system cursor, CURSOR_HIDE hides the local cursor, and every other type gets a colour
// cursor built from the shape's pixels.
void SessionInputHandler::setCursorShape(const CursorShapeRecord& shape)
{
    qInfo().nospace() << "[CursorShape] setCursorShape called: type=" << shape.type
                      << ", size=" << shape.width << "x" << shape.height << ", hotspot=("
                      << shape.hotspotX << "," << shape.hotspotY << ")"
                      << ", data_size=" << shape.dataSize;

    if (shape.type == CursorImages::CURSOR_SYSTEM) {
        const int id = CursorImages::systemCursorId(shape);
        if (id < 0) {
            return;
        }
        // System cursors are created lazily, one per id, and kept until the destructor. A failed
        // creation leaves the slot null, so the next shape with that id tries again.
        if (m_SystemCursors[id] == nullptr) {
            m_SystemCursors[id] = SDL_CreateSystemCursor(SDL_SystemCursor(id));
            if (m_SystemCursors[id] != nullptr) {
                qInfo() << "[CursorShape] Created system cursor ID:" << id;
            } else {
                qWarning() << "[CursorShape] Failed to create system cursor:" << SDL_GetError();
            }
        }
        SDL_Cursor* cursor = m_SystemCursors[id];
        // With no cursor to show, the local pointer is hidden rather than left showing a shape the
        // host has moved away from.
        if (cursor == nullptr) {
            qWarning() << "[CursorShape] Failed to get system cursor: SDL ID=" << id;
            SDL_ShowCursor(SDL_DISABLE);
            return;
        }
        SDL_Cursor* current = SDL_GetCursor();
        // SDL_SetCursor is skipped when the cursor is already current. The cursor is shown in both
        // cases, since CURSOR_HIDE or an earlier failure may have hidden it.
        if (current != cursor) {
            qInfo().nospace() << "[CursorShape] Using system cursor: SDL ID=" << id
                              << (current == nullptr ? " (no current cursor)" : "");
            SDL_SetCursor(cursor);
            SDL_ShowCursor(SDL_ENABLE);
            qInfo() << "[CursorShape] System cursor set successfully: SDL ID=" << id;
        } else {
            SDL_ShowCursor(SDL_ENABLE);
        }
        return;
    }

    if (shape.type == CursorImages::CURSOR_HIDE) {
        qInfo() << "[CursorShape] Hiding local cursor, using video stream cursor";
        SDL_ShowCursor(SDL_DISABLE);
        return;
    }

    if (m_Window != nullptr) {
        int windowWidth, windowHeight, drawableWidth, drawableHeight;
        SDL_GetWindowSize(m_Window, &windowWidth, &windowHeight);
#if SDL_VERSION_ATLEAST(2, 26, 0)
        SDL_GetWindowSizeInPixels(m_Window, &drawableWidth, &drawableHeight);
#else
        SDL_GL_GetDrawableSize(m_Window, &drawableWidth, &drawableHeight);
#endif
        if (windowWidth > 0 && windowHeight > 0) {
            // The drawable-to-window ratio averaged over both axes, used here only for the log.
            // For example, a 1280x720 window with a 2560x1440 drawable gives 2.0.
            const double scale =
                (double(drawableWidth) / windowWidth + double(drawableHeight) / windowHeight) / 2;
            qDebug().nospace() << "[CursorShape] DPI scale: window=" << windowWidth << "x"
                               << windowHeight << ", drawable=" << drawableWidth << "x"
                               << drawableHeight << ", scale=" << scale;
        }
    }

    // A malformed shape changes nothing: the cursor shown so far stays.
    int hotspotX = 0, hotspotY = 0;
    SDL_Surface* surface = CursorImages::createSurface(shape, &hotspotX, &hotspotY);
    if (surface == nullptr) {
        return;
    }
    qInfo().nospace() << "[CursorShape] Creating cursor: surface_size=" << surface->w << "x"
                      << surface->h << ", hotspot=(" << hotspotX << "," << hotspotY << ")";
    SDL_Cursor* cursor = SDL_CreateColorCursor(surface, hotspotX, hotspotY);
    // SDL_CreateColorCursor does not keep the surface, so the surface is freed whether or not the
    // cursor was made.
    SDL_FreeSurface(surface);
    if (cursor == nullptr) {
        qWarning() << "[CursorShape] Failed to create SDL cursor:" << SDL_GetError();
        return;
    }
    if (cursor == SDL_GetCursor()) {
        qInfo() << "[CursorShape] Cursor already set, skipping duplicate update";
    } else {
        // The error string is cleared first so that any error found afterwards came from
        // SDL_SetCursor.
        SDL_ClearError();
        SDL_SetCursor(cursor);
        const char* error = SDL_GetError();
        if (error != nullptr && error[0] != '\0') {
            qWarning() << "[CursorShape] SDL error after setting cursor:" << error;
            SDL_ClearError();
        }
        qInfo().nospace() << "[CursorShape] Successfully created and set custom cursor"
                          << (m_CustomCursor == nullptr ? " (no previous cursor)" : "");
    }
    // Freed only now that it no longer shows.
    if (m_CustomCursor != nullptr) {
        SDL_FreeCursor(m_CustomCursor);
    }
    // m_CustomCursor keeps the latest built cursor even while a system cursor is shown. It is
    // freed at the next replacement or in the destructor.
    m_CustomCursor = cursor;
    SDL_ShowCursor(SDL_ENABLE);
}
