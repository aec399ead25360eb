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

// Main thread, before a modal wait after which the process ends anyway (an error box shown
// before exit): requests end the process the system's default way again, since the handler's
// calls cannot run while the wait blocks the event loop.
void restoreDefaultTermination();

} // namespace Platform
