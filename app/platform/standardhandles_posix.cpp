/*
 * Counts standard error as usable whenever descriptor 2 is open.
 */
#include "standardhandles.h"

#include <fcntl.h>
#include <unistd.h>

namespace Platform {

bool hasUsableStandardError()
{
    return fcntl(STDERR_FILENO, F_GETFD) != -1;
}

} // namespace Platform
