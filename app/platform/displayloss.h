// The connection to the display server can break (the X server ends, a remote session drops).
// Nothing drawn can be shown after that and the libraries that noticed cannot go on, so the
// process ends at once, after a last orderly step (tell the host the stream is over, write the
// log).
#pragma once

#include <functional>

namespace Platform {

// Main thread, once. `onLost` runs on whichever thread noticed the loss, once; the process then
// ends with `exitCode`. Threads that notice it later wait for that end.
void installDisplayLossHandler(std::function<void()> onLost, int exitCode);

// Main thread, after a library (SDL's video) opened its own display connection: makes sure a
// loss on it reaches the handler too. Does nothing before installDisplayLossHandler.
void watchDisplayConnections();

} // namespace Platform
