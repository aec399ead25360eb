#include "platform/errortext.h"

#include <cstring>

namespace Platform {

QString systemErrorText(int code)
{
    char buffer[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    if (text == nullptr || strncmp(text, "Unknown error", 13) == 0) {
        return QString();
    }
    return QString::fromLocal8Bit(text);
}

} // namespace Platform
