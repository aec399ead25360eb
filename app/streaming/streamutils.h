// Small helpers shared by the stream window, the input handler and the renderers.
#pragma once

#include <SDL.h>

class StreamUtils
{
public:
    // Shrinks `dst` to the aspect ratio of `src` and centres it within the bounds `dst` had
    // before (letterbox or pillarbox). Single precision with ceil and integer halving of the
    // margin, so that the window size, the input handler's video area and every renderer agree
    // to the pixel.
    static void fitRectToAspect(const SDL_Rect* src, SDL_Rect* dst);

    // Added to the flags of every stream window, so that any renderer can use it (none where the
    // pictures go to a window image).
    static Uint32 platformWindowFlags();
    // The processor has AES instructions (CPUID leaf 1, ECX bit 25).
    static bool hasAesInstructions();
    // False only when "HAS_DESKTOP_ENVIRONMENT" is 0 (a kiosk-style setup without a desktop).
    static bool hasDesktopEnvironment();
};
