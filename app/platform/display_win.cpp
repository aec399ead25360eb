#include "display.h"

#include <windows.h>

namespace Platform {

QSize primaryDisplayPhysicalSize()
{
    // The process is DPI aware, so the metrics are in physical pixels.
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    return width > 0 && height > 0 ? QSize(width, height) : QSize();
}

} // namespace Platform
