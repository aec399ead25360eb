#include "streamutils.h"

#include "video/ffmpeg-renderers/presentation.h"

#include <QtGlobal>

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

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

Uint32 StreamUtils::platformWindowFlags()
{
    // A Vulkan window makes SDL load the Vulkan loader, which loads every driver it finds to list
    // their extensions: without a GPU that is the software driver with its compiler (~55 MB),
    // for nothing, as the pictures then go to a window image.
    if (choosePresentationPath(currentPresentationFacts()) == PresentationPath::WindowImage) {
        return 0;
    }
    return SDL_WINDOW_VULKAN;
}

bool StreamUtils::hasAesInstructions()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 25)) != 0;
#else
    return false;
#endif
}

bool StreamUtils::hasDesktopEnvironment()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("HAS_DESKTOP_ENVIRONMENT", &ok);
    return !(ok && value == 0);
}
