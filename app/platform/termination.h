// Requests from outside to end the process (SIGTERM, SIGINT and SIGHUP here; Ctrl+C, console close
// and log-off on Windows), delivered as ordinary calls on the main thread so the process can shut
// down in order: stop the stream, tell the host, write the logs.
#pragma once

#include <functional>

namespace Platform {

// The exit code a request of this kind ends the process with (128 + the signal number, as
// shells report it).
using TerminationHandler = std::function<void(int exitCode)>;

// Main thread, after the application object exists; once per process. `handler` runs on the main
// thread from its event loop (the nested loops of a running stream included), once per request.
// False, with the reason logged, when the requests cannot be caught; they then end the process
// the system's default way.
bool installTerminationHandler(TerminationHandler handler);

} // namespace Platform
