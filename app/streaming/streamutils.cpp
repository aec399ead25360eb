#include "streamutils.h"

#include <cmath>

void StreamUtils::fitRectToAspect(const SDL_Rect* src, SDL_Rect* dst)
{
    const int fittedHeight = static_cast<int>(std::ceil(
        static_cast<float>(src->h) * static_cast<float>(dst->w) / static_cast<float>(src->w)));
    const int fittedWidth = static_cast<int>(std::ceil(
        static_cast<float>(dst->h) * static_cast<float>(src->w) / static_cast<float>(src->h)));

    if (dst->h < fittedHeight) {
        // Too tall for the destination: full height, bars left and right.
        dst->x += (dst->w - fittedWidth) / 2;
        dst->w = fittedWidth;
    } else {
        dst->y += (dst->h - fittedHeight) / 2;
        dst->h = fittedHeight;
    }
}
