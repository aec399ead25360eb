// What an operating-system error number means, for messages a user reads.
#pragma once

#include <QString>

namespace Platform {

// Any thread. The system's own short description of error `code` (errno here, a Winsock or
// Win32 error on Windows), or an empty text when the system knows no such error.
QString systemErrorText(int code);

} // namespace Platform
