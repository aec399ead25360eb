/*
 * Asks Windows for the system's own message text for an error code, trimmed of surrounding
 * whitespace, or empty when Windows knows none.
 */
#include "platform/errortext.h"

#include <windows.h>

namespace Platform {

QString systemErrorText(int code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return QString();
    }
    QString result = QString::fromWCharArray(text, int(length)).trimmed();
    // FormatMessageW allocated this buffer itself, so it is released only after copying.
    LocalFree(text);
    return result;
}

} // namespace Platform
