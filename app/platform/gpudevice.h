// Whether this machine has a GPU the window system's renderers can use. Without one, SDL's
// accelerated renderer runs on a software OpenGL driver, several times slower than converting on
// the CPU straight into a window image (platform/windowimage.h).
#pragma once

namespace Platform {

// Any thread. Linux: a DRM render node (/dev/dri/renderD*) this user may open; Mesa's software
// driver is also taken as no GPU when forced (LIBGL_ALWAYS_SOFTWARE). Windows: always true (the
// Direct3D renderers decide for themselves).
bool hasGpuRenderDevice();

} // namespace Platform
