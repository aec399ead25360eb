/*
 * Has no physical-size query here, so callers use Qt's screen geometry.
 */
#include "display.h"

namespace Platform {

QSize primaryDisplayPhysicalSize()
{
    return QSize();
}

} // namespace Platform
