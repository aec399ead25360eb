/*
 * Checks whether an X11 window manager is running by looking for the _NET_SUPPORTING_WM_CHECK
 * property on the root window. When none is found, the SDL window is moved, resized and raised to
 * the rectangle SDL itself reports. Other video backends, failed lookups and a running window
 * manager all return without touching the window.
 */
#include "platform/windowplacement.h"

#include <SDL_syswm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A window manager that follows the desktop conventions announces itself on the root window.
bool windowManagerPresent(Display* display)
{
    // With only_if_exists set to True, XInternAtom returns None when no client ever created the
    // atom, so no property can exist and the round trip is skipped.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // One item of type WINDOW is requested; a property of another type or length counts as no
    // window manager.
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                          XA_WINDOW, &type, &format, &count, &after, &data);
    const bool present = status == Success && type == XA_WINDOW && count == 1;
    // Whatever buffer Xlib returned is freed, whatever the checks above decided.
    if (data != nullptr) {
        XFree(data);
    }
    return present;
}

} // namespace

namespace Platform {

void applyWindowPlacement(SDL_Window* window)
{
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo requires the version field to be filled in before the call.
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) ||
        info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    Display* display = info.info.x11.display;
    if (windowManagerPresent(display)) {
        return;
    }

    SDL_Rect place;
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) {
        // A failed bounds query leaves the window as it is, since place would hold no defined
        // rectangle.
        if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window), &place) != 0) {
            return;
        }
    } else {
        SDL_GetWindowPosition(window, &place.x, &place.y);
        SDL_GetWindowSize(window, &place.w, &place.h);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "No window manager: placing the window at %dx%d+%d+%d ourselves", place.w, place.h,
                place.x, place.y);
    XMoveResizeWindow(display, info.info.x11.window, place.x, place.y, unsigned(place.w),
                      unsigned(place.h));
    XRaiseWindow(display, info.info.x11.window);
    // XSync flushes the requests and waits for the server, so the new geometry is applied before
    // the function returns.
    XSync(display, False);
}

} // namespace Platform
