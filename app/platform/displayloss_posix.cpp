#include "platform/displayloss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <unistd.h>

namespace {

std::function<void()> s_OnLost;
int s_ExitCode = 1;
std::atomic<bool> s_Installed{false};
std::atomic<bool> s_Lost{false};

// Xlib calls this when a display connection breaks and ends the process if it returns.
int onIoError(Display*)
{
    if (s_Lost.exchange(true)) {
        // Another thread is ending the process; this one must not return into Xlib.
        for (;;) {
            pause();
        }
    }
    if (s_OnLost) {
        s_OnLost();
    }
    _exit(s_ExitCode);
}

} // namespace

namespace Platform {

void installDisplayLossHandler(std::function<void()> onLost, int exitCode)
{
    s_OnLost = std::move(onLost);
    s_ExitCode = exitCode;
    s_Installed = true;
    watchDisplayConnections();
}

void watchDisplayConnections()
{
    if (s_Installed) {
        XSetIOErrorHandler(onIoError);
    }
}

} // namespace Platform
