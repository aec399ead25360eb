#include "privatefile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace Platform {

namespace {

int openWide(const wchar_t* path)
{
    // The log directory is the user's own temporary directory on Windows; a reparse point at the
    // name is still not followed.
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return -1;
    }
    return _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
}

} // namespace

int openPrivateFileForWriting(const char* path)
{
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH) == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return openWide(wide);
}

int openPrivateFileForWriting(const QString& path)
{
    return openWide(reinterpret_cast<const wchar_t*>(path.utf16()));
}

} // namespace Platform
