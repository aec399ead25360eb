/*
 * Decides whether software-decoded pictures go through SDL's renderer or a window image. It weighs
 * an environment override, whether the machine has a GPU, and whether a window image already
 * failed in this process. currentPresentationFacts gathers these facts; choosePresentationPath
 * turns them into a path, and a recorded failure outranks everything else.
 */
#include "presentation.h"

#include "platform/gpudevice.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Process-wide and atomic because any thread may set or read it; once set it is never cleared.
std::atomic<bool> s_WindowImageFailed{false};

// Looked up once: a GPU does not come or go while the process runs, and the facts are asked for
// at every renderer the decoder search makes.
bool gpuPresent()
{
    static const bool present = Platform::hasGpuRenderDevice();
    return present;
}

} // namespace

PresentationPath choosePresentationPath(const PresentationFacts& facts)
{
    if (facts.windowImageFailed) {
        return PresentationPath::SdlRenderer;
    }
    if (facts.requested != nullptr && std::strcmp(facts.requested, "sdl") == 0) {
        return PresentationPath::SdlRenderer;
    }
    if (facts.requested != nullptr && std::strcmp(facts.requested, "image") == 0) {
        return PresentationPath::WindowImage;
    }
    // Without an override, the GPU decides: for example, no GPU gives the window image.
    return facts.gpu ? PresentationPath::SdlRenderer : PresentationPath::WindowImage;
}

PresentationFacts currentPresentationFacts()
{
    PresentationFacts facts;
    facts.requested = std::getenv("HALVEX_PRESENTATION");
    if (facts.requested != nullptr && facts.requested[0] != '\0' &&
        std::strcmp(facts.requested, "auto") != 0 && std::strcmp(facts.requested, "sdl") != 0 &&
        std::strcmp(facts.requested, "image") != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "HALVEX_PRESENTATION must be auto, sdl or image; choosing automatically");
        // An unknown value is treated as no value, so the choice is made automatically.
        facts.requested = nullptr;
    }
    facts.gpu = gpuPresent();
    facts.windowImageFailed = s_WindowImageFailed;
    return facts;
}

void noteWindowImageFailed()
{
    s_WindowImageFailed = true;
}

bool windowImageFailed()
{
    return s_WindowImageFailed;
}
