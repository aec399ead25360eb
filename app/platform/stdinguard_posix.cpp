#include "platform/stdinguard.h"

#include <fcntl.h>
#include <unistd.h>

namespace Platform {

StandardInputGuard::StandardInputGuard()
{
    // A free descriptor 0 would go to the next file opened anywhere in the process; fill it so
    // that a stray close can only hit this placeholder.
    if (fcntl(0, F_GETFD) == -1) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd > 0) {
            close(fd); // 0 was taken meanwhile by someone else
        }
    }
    m_Saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
}

StandardInputGuard::~StandardInputGuard()
{
    if (m_Saved < 0) {
        return;
    }
    if (fcntl(0, F_GETFD) == -1) {
        dup2(m_Saved, 0);
    }
    close(m_Saved);
}

} // namespace Platform
