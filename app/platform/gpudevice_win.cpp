/*
 * Always reports a GPU; the Direct3D renderers decide for themselves.
 */
#include "platform/gpudevice.h"

namespace Platform {

bool hasGpuRenderDevice()
{
    return true;
}

} // namespace Platform
