#include "privatefile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

int openPrivateFileForWriting(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }

    // Something is already there. O_NOFOLLOW refuses a link; fstat on what we opened (not on the
    // name, which could change in between) decides whether it is ours to reuse.
    const int existing = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (existing < 0) {
        if (errno == ELOOP) {
            errno = EEXIST;
        }
        return -1;
    }
    struct stat info;
    if (fstat(existing, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        ftruncate(existing, 0) != 0) {
        close(existing);
        errno = EEXIST;
        return -1;
    }
    fchmod(existing, 0600);
    // Writes must block like any other file's.
    fcntl(existing, F_SETFL, fcntl(existing, F_GETFL) & ~O_NONBLOCK);
    return existing;
}

int openPrivateFileForWriting(const QString& path)
{
    return openPrivateFileForWriting(QFile::encodeName(path).constData());
}

} // namespace Platform
