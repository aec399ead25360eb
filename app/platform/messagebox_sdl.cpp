// Message boxes through SDL, for desktops other than Windows.
#include "platform/messagebox.h"

#include <QByteArray>
#include <QtGlobal>

#include <SDL.h>

namespace {

// Without a display SDL would fail (or worse, wait on a connection that never comes), and a
// command-line user has standard error anyway.
bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

void Platform::showMessageBox(MessageBoxIcon icon, const QString& caption, const QString& text)
{
    if (!hasDisplay()) {
        return;
    }
    const Uint32 flags =
        icon == MessageBoxIcon::Error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    const QByteArray captionUtf8 = caption.toUtf8();
    const QByteArray textUtf8 = text.toUtf8();
    // Works before SDL_Init. On failure the text has already gone to standard error.
    if (SDL_ShowSimpleMessageBox(flags, captionUtf8.constData(), textUtf8.constData(), nullptr) !=
        0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_ShowSimpleMessageBox() failed: %s",
                    SDL_GetError());
    }
}
