#include "standardhandles.h"

#include <windows.h>

namespace Platform {

bool hasUsableStandardError()
{
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace Platform
