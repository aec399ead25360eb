// Facts about the process's standard handles.
#pragma once

namespace Platform {

// True when standard error is open and output written to it goes somewhere (a process started
// from a desktop shortcut on Windows has none).
bool hasUsableStandardError();

} // namespace Platform
