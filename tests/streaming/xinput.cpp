/*
 * X helpers for whole-session tests, run on a connection of the test's own. That connection is
 * opened on first use and kept for the whole process. xdotool commands run through the shell with
 * their output collected for error messages. focusElsewhere creates one small window the first
 * time it is called and reuses it on every later call. shownCursor copies the server's current
 * cursor image out of XFixes.
 */
#include "xinput.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>
#include <sys/wait.h>

namespace {

// The test's own connection: SDL's belongs to SDL.
Display* ownDisplay()
{
    // Opened once, on the first call. If that open fails, this stays null and every later caller
    // sees the failure.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

} // namespace

unsigned long xWindowId(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return 0;
    }
    return info.info.x11.window;
}

bool xdotool(const std::string& args, std::string* error)
{
    // stderr is merged into the pipe, so a failure message includes what xdotool printed there.
    // The args reach the shell exactly as given.
    const std::string command = "xdotool " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *error = "cannot run xdotool";
        return false;
    }
    std::string output;
    char chunk[256];
    // The pipe is read to its end before pclose, so the command has finished and all of its output
    // is kept.
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) {
        output.append(chunk, n);
    }
    const int status = pclose(pipe);
    // pclose returns a wait status: only a normal exit with code 0 counts as success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "xdotool " + args + " failed: " + output;
        return false;
    }
    return true;
}

bool focusElsewhere(std::string* error)
{
    Display* display = ownDisplay();
    if (display == nullptr) {
        *error = "cannot open the X display";
        return false;
    }
    // The 8×8 window is created and mapped once, then reused by every later call. It stays open
    // for the rest of the process.
    static Window thief = 0;
    if (thief == 0) {
        thief = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
        XMapWindow(display, thief);
        XSync(display, False);
    }
    // RevertToParent sends the focus to the root window's side if this window goes away.
    XSetInputFocus(display, thief, RevertToParent, CurrentTime);
    XSync(display, False);
    return true;
}

bool shownCursor(ShownCursor* cursor, std::string* error)
{
    Display* display = ownDisplay();
    int eventBase, errorBase;
    if (display == nullptr || !XFixesQueryExtension(display, &eventBase, &errorBase)) {
        *error = "no XFixes on this X server";
        return false;
    }
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) {
        *error = "XFixesGetCursorImage failed";
        return false;
    }
    cursor->width = image->width;
    cursor->height = image->height;
    cursor->hotspotX = image->xhot;
    cursor->hotspotY = image->yhot;
    // One 32-bit pixel per cell, width × height of them, in the row order XFixes gives.
    cursor->argb.resize(size_t(image->width) * image->height);
    for (size_t i = 0; i < cursor->argb.size(); i++) {
        // Xlib hands the 32-bit pixels over in longs.
        cursor->argb[i] = uint32_t(image->pixels[i]);
    }
    XFree(image);
    return true;
}
