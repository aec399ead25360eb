// Message boxes through the Windows user interface.
//
// The Windows call lives in a function free of Qt types, so that this file can be syntax-checked
// by a cross compiler without Qt headers (define HALVEX_WIN_SYNTAX_CHECK for that).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

[[maybe_unused]] void showNativeMessageBox(bool isError, const std::wstring& caption,
                                           const std::wstring& text)
{
    // Top-most and foreground: the box may come from a process that has no window of its own
    // yet, and must not end up hidden behind the window the user started it from.
    const UINT flags =
        MB_OK | MB_TOPMOST | MB_SETFOREGROUND | (isError ? MB_ICONERROR : MB_ICONINFORMATION);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), flags);
}

} // namespace

#ifndef HALVEX_WIN_SYNTAX_CHECK

#include "platform/messagebox.h"

void Platform::showMessageBox(MessageBoxIcon icon, const QString& caption, const QString& text)
{
    showNativeMessageBox(icon == MessageBoxIcon::Error, caption.toStdWString(),
                         text.toStdWString());
}

#endif
