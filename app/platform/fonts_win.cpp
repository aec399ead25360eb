/*
 * Lists fixed font files in the Windows fonts folder, most wanted first; an empty family means
 * each file's first face is used.
 */
#include "fonts.h"

namespace Platform {

QList<FontCandidate> overlayFontCandidates()
{
    return {
        {QStringLiteral("C:\\Windows\\Fonts\\simsun.ttc"), QString()},
        {QStringLiteral("C:\\Windows\\Fonts\\msyh.ttc"), QString()},
        {QStringLiteral("C:\\Windows\\Fonts\\msgothic.ttc"), QString()},
        {QStringLiteral("C:\\Windows\\Fonts\\simhei.ttf"), QString()},
        {QStringLiteral("C:\\Windows\\Fonts\\msyhbd.ttc"), QString()},
    };
}

} // namespace Platform
