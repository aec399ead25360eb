/*
 * Reports whether a usable GPU render node exists, unless the environment forces software
 * rendering.
 */
#include "platform/gpudevice.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform {

bool hasGpuRenderDevice()
{
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // Any non-empty value other than "0" or "false" forces software rendering; "1" or "true"
    // returns false here.
    if (forced != nullptr && forced[0] != '\0' && std::strcmp(forced, "0") != 0 &&
        std::strcmp(forced, "false") != 0) {
        return false;
    }
    DIR* dir = opendir("/dev/dri");
    // No /dev/dri at all means no DRM device.
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        // Only render nodes count, and only if this user may read and write them.
        if (std::strncmp(entry->d_name, "renderD", 7) == 0 &&
            access((std::string("/dev/dri/") + entry->d_name).c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace Platform
