// Creating files in directories other users can write to (the temporary directory holds the logs
// and crash dumps) without letting them redirect our output.
#pragma once

#include <QString>

namespace Platform {

// Opens `path` for writing, truncated, readable only by this user. A new file is created without
// following a link at `path`; an existing one is reused only when it is a plain file owned by this
// user (never through a link). Returns an open descriptor, or -1 with errno set (EEXIST for a file
// or link that belongs to someone else or is not a plain file).
//
// Async-signal-safe on POSIX when `path` is already encoded (see the byte overload), so the crash
// handler may use it.
int openPrivateFileForWriting(const char* path);
int openPrivateFileForWriting(const QString& path);

} // namespace Platform
