/*
 * Reads back and pokes at an SDL window through Xlib. Each entry point first asks SDL for the
 * window's display and X window, and fails with "not an X11 window" otherwise. redirectWindow
 * stores the X window it redirected in SDL window data; captureWindow reads from the Composite
 * pixmap only while that stored id still equals SDL's current X window, and otherwise reads the
 * window itself. The image's pixels are converted to 0x00RRGGBB using the window visual's colour
 * masks.
 */
#include "windowcapture.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <cstdint>

namespace {

// SDL window data: the X window that was redirected (SDL may replace the X window later).
constexpr const char* kRedirectedKey = "halvex-test-redirected-xwindow";

// Succeeds only when SDL reports the X11 backend, filling the display connection SDL uses and its
// current X window.
bool x11Window(SDL_Window* window, Display** display, Window* xwindow, std::string* error)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        *error = "not an X11 window";
        return false;
    }
    *display = info.info.x11.display;
    *xwindow = info.info.x11.window;
    return true;
}

// Counts the zero bits below the mask's lowest set bit: 0xff0000 gives 16, 0xff gives 0, and an
// empty mask gives 0.
int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

} // namespace

bool redirectWindow(SDL_Window* window, std::string* error)
{
    Display* display;
    Window xwindow;
    if (!x11Window(window, &display, &xwindow, error)) {
        return false;
    }
    // major and minor go in as the Composite version this code asks for (0.2) and come back as the
    // version the server offers.
    int eventBase, errorBase, major = 0, minor = 2;
    if (!XCompositeQueryExtension(display, &eventBase, &errorBase) ||
        !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
        *error = "the X server lacks Composite 0.2";
        return false;
    }
    // With automatic redirection the server keeps painting the window on screen while its contents
    // also live in a pixmap of their own.
    XCompositeRedirectWindow(display, xwindow, CompositeRedirectAutomatic);
    // The sync makes the redirection take effect on the server before this returns.
    XSync(display, False);
    // The X window id is stored as a pointer-sized integer, so it can be compared with SDL's
    // current X window in captureWindow.
    SDL_SetWindowData(window, kRedirectedKey,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(xwindow)));
    return true;
}

bool captureWindow(SDL_Window* window, CapturedWindow* image, std::string* error)
{
    Display* display;
    Window xwindow;
    if (!x11Window(window, &display, &xwindow, error)) {
        return false;
    }

    // Everything SDL (or the GL driver on SDL's connection) sent is drawn before the read.
    XSync(display, False);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, xwindow, &attributes)) {
        *error = "XGetWindowAttributes failed";
        return false;
    }
    // If SDL has since replaced the X window, the stored id no longer matches, and the read falls
    // back to the window itself.
    const bool redirected =
        reinterpret_cast<uintptr_t>(SDL_GetWindowData(window, kRedirectedKey)) ==
        static_cast<uintptr_t>(xwindow);
    // The named pixmap is freed right after XGetImage, because XGetImage returns a client-side
    // copy of the pixels.
    const Pixmap pixmap = redirected ? XCompositeNameWindowPixmap(display, xwindow) : 0;
    XImage* ximage = XGetImage(display, redirected ? pixmap : xwindow, 0, 0, attributes.width,
                               attributes.height, AllPlanes, ZPixmap);
    if (redirected) {
        XFreePixmap(display, pixmap);
    }
    if (ximage == nullptr) {
        *error = "XGetImage failed";
        return false;
    }

    // An image of a pixmap carries no colour masks; the window's visual has them.
    const unsigned long redMask = attributes.visual->red_mask;
    const unsigned long greenMask = attributes.visual->green_mask;
    const unsigned long blueMask = attributes.visual->blue_mask;
    // Example: a visual with masks 0xff0000, 0xff00 and 0xff gives shifts of 16, 8 and 0.
    const int redShift = maskShift(redMask);
    const int greenShift = maskShift(greenMask);
    const int blueShift = maskShift(blueMask);
    image->width = attributes.width;
    image->height = attributes.height;
    image->pixels.resize(static_cast<size_t>(image->width) * image->height);
    for (int y = 0; y < image->height; y++) {
        for (int x = 0; x < image->width; x++) {
            const unsigned long pixel = XGetPixel(ximage, x, y);
            // With those masks, pixel 0x336699 yields r 0x33, g 0x66 and b 0x99. Each channel is
            // taken as 8 bits when packed below.
            const uint32_t r = (pixel & redMask) >> redShift;
            const uint32_t g = (pixel & greenMask) >> greenShift;
            const uint32_t b = (pixel & blueMask) >> blueShift;
            image->pixels[static_cast<size_t>(y) * image->width + x] = (r << 16) | (g << 8) | b;
        }
    }
    XDestroyImage(ximage);
    return true;
}

bool requestWindowClose(SDL_Window* window, std::string* error)
{
    Display* display;
    Window xwindow;
    if (!x11Window(window, &display, &xwindow, error)) {
        return false;
    }
    // Builds the WM_PROTOCOLS client message whose first word names WM_DELETE_WINDOW, with
    // CurrentTime as its timestamp.
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xwindow;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, X delivers the event to the client that created
    // the window, which is SDL here.
    if (XSendEvent(display, xwindow, False, NoEventMask, &event) == 0) {
        *error = "XSendEvent failed";
        return false;
    }
    // XFlush sends the request without waiting for the server, so the window may handle the
    // message after this returns.
    XFlush(display);
    return true;
}

bool windowIconSize(SDL_Window* window, int* width, int* height, std::string* error)
{
    Display* display;
    Window xwindow;
    if (!x11Window(window, &display, &xwindow, error)) {
        return false;
    }
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    // Asks for only the first two 32-bit items of _NET_WM_ICON, which are the first icon's width
    // and height.
    const int status =
        XGetWindowProperty(display, xwindow, XInternAtom(display, "_NET_WM_ICON", False), 0, 2,
                           False, XA_CARDINAL, &type, &format, &items, &remaining, &data);
    *width = *height = 0;
    if (status == Success && data != nullptr && format == 32 && items == 2) {
        // Xlib returns format-32 property items as C longs, whatever the platform's long size.
        const long* values = reinterpret_cast<const long*>(data);
        *width = int(values[0]);
        *height = int(values[1]);
    }
    if (data != nullptr) {
        XFree(data);
    }
    // Returns true on a successful query even when the window has no icon; the size is then 0x0.
    return status == Success;
}

size_t litPixels(const CapturedWindow& image)
{
    size_t lit = 0;
    for (uint32_t p : image.pixels) {
        // Only the low 24 bits count, so a pixel is lit when any of red, green or blue is
        // non-zero.
        lit += (p & 0xFFFFFF) != 0;
    }
    return lit;
}

double changedShare(const CapturedWindow& a, const CapturedWindow& b)
{
    size_t changed = 0;
    // Compares only as far as the shorter capture reaches, but divides by a's size. An empty `a`
    // gives 0.
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i++) {
        changed += a.pixels[i] != b.pixels[i];
    }
    return a.pixels.empty() ? 0.0 : double(changed) / double(a.pixels.size());
}

bool destroyXWindowUnderSdl(SDL_Window* window, std::string* error)
{
    Display* display;
    Window xwindow;
    if (!x11Window(window, &display, &xwindow, error)) {
        return false;
    }
    // A second connection to the same display, so the destroy comes from a client other than SDL.
    Display* other = XOpenDisplay(DisplayString(display));
    if (other == nullptr) {
        *error = "XOpenDisplay failed";
        return false;
    }
    XDestroyWindow(other, xwindow);
    // The sync makes sure the server has processed the destroy before the connection closes and
    // this returns.
    XSync(other, False);
    XCloseDisplay(other);
    return true;
}
