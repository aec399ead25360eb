#include "standardhandles.h"

#include <windows.h>

namespace Platform {

bool hasUsableStandardError()
{
    // A windowed program has no console of its own: standard error is whatever the parent handed
    // over, nothing when started from a shortcut, a file or pipe when redirected. A handle that no
    // longer refers to anything counts as none, as it does for the C runtime, which the log
    // writes through.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace Platform
