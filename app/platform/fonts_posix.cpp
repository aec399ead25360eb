#include "fonts.h"

namespace Platform {

// Debian's fonts-noto-cjk (its monospaced Simplified Chinese face suits the statistics' columns),
// then Droid's fallback font of older systems.
QList<FontCandidate> overlayFontCandidates()
{
    return {
        {QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
         QStringLiteral("Noto Sans Mono CJK SC")},
        {QStringLiteral("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"), QString()},
    };
}

} // namespace Platform
