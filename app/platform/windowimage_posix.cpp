#include "platform/windowimage.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Xlib reports protocol errors through one process-wide handler, and the default one ends the
// process. Errors on an image's own connection (a refused attach, a window the X server already
// destroyed) are recorded instead; any other connection's go to the handler that was there.
std::mutex s_HandlerMutex;
XErrorHandler s_PreviousHandler = nullptr;
std::atomic<int> s_ImageConnections{0};
constexpr int kMaxConnections = 8;
std::atomic<Display*> s_Connections[kMaxConnections];
std::atomic<int> s_LastErrorCode[kMaxConnections];

int slotOf(Display* display)
{
    for (int i = 0; i < kMaxConnections; i++) {
        if (s_Connections[i].load() == display) {
            return i;
        }
    }
    return -1;
}

int onXError(Display* display, XErrorEvent* event)
{
    const int slot = slotOf(display);
    if (slot >= 0) {
        s_LastErrorCode[slot] = event->error_code;
        return 0;
    }
    return s_PreviousHandler != nullptr ? s_PreviousHandler(display, event) : 0;
}

// Main thread (image creation). SDL replaces and restores the handler when its video starts and
// stops, so ours is put back in front each time.
int registerConnection(Display* display)
{
    std::lock_guard<std::mutex> lock(s_HandlerMutex);
    for (int i = 0; i < kMaxConnections; i++) {
        Display* expected = nullptr;
        if (s_Connections[i].compare_exchange_strong(expected, display)) {
            s_LastErrorCode[i] = Success;
            const XErrorHandler previous = XSetErrorHandler(onXError);
            if (previous != onXError) {
                s_PreviousHandler = previous;
            }
            return i;
        }
    }
    return -1;
}

void unregisterConnection(int slot)
{
    s_Connections[slot] = nullptr;
}

// MIT-SHM only works when the X server shares this machine's memory.
bool isLocalDisplay(const char* name)
{
    return name != nullptr && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
}

class X11WindowImage final : public WindowImage
{
public:
    ~X11WindowImage() override
    {
        if (m_Display == nullptr) {
            return;
        }
        if (m_Image != nullptr) {
            if (m_Shared) {
                XShmDetach(m_Display, &m_Segment);
                // Shared memory is not Xlib's to free.
                m_Image->data = nullptr;
            }
            XDestroyImage(m_Image);
        }
        if (m_Gc != nullptr) {
            XFreeGC(m_Display, m_Gc);
        }
        // Errors of the last requests still land in this connection's slot.
        XSync(m_Display, False);
        if (m_Shared && m_Segment.shmaddr != nullptr) {
            shmdt(m_Segment.shmaddr);
        }
        unregisterConnection(m_Slot);
        XCloseDisplay(m_Display);
    }

    bool open(SDL_Window* sdlWindow, Display* sdlDisplay, Window window)
    {
        m_Window = window;
        const char* name = DisplayString(sdlDisplay);
        m_Display = XOpenDisplay(name);
        if (m_Display == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "XOpenDisplay(%s) failed", name);
            return false;
        }
        m_Slot = registerConnection(m_Display);
        if (m_Slot < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Too many window images");
            XCloseDisplay(m_Display);
            m_Display = nullptr;
            return false;
        }

        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_Display, window, &attributes) || attributes.depth < 24 ||
            attributes.visual->red_mask != 0xFF0000 || attributes.visual->green_mask != 0xFF00 ||
            attributes.visual->blue_mask != 0xFF) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "The window's visual is not 24-bit RGB; no window image");
            return false;
        }
        // SDL's size, not the X server's: a resize SDL has asked for may not have reached the
        // server yet, and the session compares SDL's size with the renderer's.
#if SDL_VERSION_ATLEAST(2, 26, 0)
        SDL_GetWindowSizeInPixels(sdlWindow, &m_Width, &m_Height);
#else
        SDL_GetWindowSize(sdlWindow, &m_Width, &m_Height);
#endif
        if (m_Width <= 0 || m_Height <= 0) {
            m_Width = attributes.width;
            m_Height = attributes.height;
        }

        m_Shared =
            isLocalDisplay(name) && XShmQueryExtension(m_Display) && createShared(attributes);
        if (!m_Shared && !createPlain(attributes)) {
            return false;
        }
        if (m_Image->bits_per_pixel != 32) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Window image has %d bits per pixel",
                         m_Image->bits_per_pixel);
            return false;
        }
        m_Pitch = m_Image->bytes_per_line;
        m_Pixels = reinterpret_cast<uint8_t*>(m_Image->data);
        std::memset(m_Pixels, 0, static_cast<size_t>(m_Pitch) * m_Height);
        m_Gc = XCreateGC(m_Display, window, 0, nullptr);
        return m_Gc != nullptr;
    }

    bool present() override
    {
        if (m_Shared) {
            XShmPutImage(m_Display, m_Window, m_Gc, m_Image, 0, 0, 0, 0, m_Width, m_Height, False);
        } else {
            XPutImage(m_Display, m_Window, m_Gc, m_Image, 0, 0, 0, 0, m_Width, m_Height);
        }
        // The X server reads shared memory when it gets to the request; waiting for the reply
        // means the next picture cannot overwrite this one half-way.
        XSync(m_Display, False);
        const int error = s_LastErrorCode[m_Slot].exchange(Success);
        if (error != Success) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Putting the window image failed: X error %d", error);
            return false;
        }
        return true;
    }

    bool presentsOffEventThread() const override
    {
        return true;
    }
    const char* kind() const override
    {
        return m_Shared ? "MIT-SHM" : "XPutImage";
    }

private:
    bool createShared(const XWindowAttributes& attributes)
    {
        m_Segment = {};
        m_Segment.shmid = -1;
        m_Image = XShmCreateImage(m_Display, attributes.visual, attributes.depth, ZPixmap, nullptr,
                                  &m_Segment, m_Width, m_Height);
        if (m_Image == nullptr) {
            return false;
        }
        const size_t bytes = imageBytes(m_Image->bytes_per_line);
        m_Segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (m_Segment.shmid < 0) {
            dropSharedImage();
            return false;
        }
        m_Segment.shmaddr = static_cast<char*>(shmat(m_Segment.shmid, nullptr, 0));
        // Marked for removal at once: it goes away with the last detach, even after a crash.
        shmctl(m_Segment.shmid, IPC_RMID, nullptr);
        if (m_Segment.shmaddr == reinterpret_cast<char*>(-1)) {
            m_Segment.shmaddr = nullptr;
            dropSharedImage();
            return false;
        }
        m_Image->data = m_Segment.shmaddr;
        m_Segment.readOnly = False;
        XShmAttach(m_Display, &m_Segment);
        XSync(m_Display, False);
        if (s_LastErrorCode[m_Slot].exchange(Success) != Success) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "The X server cannot share memory with us; sending pictures instead");
            shmdt(m_Segment.shmaddr);
            m_Segment.shmaddr = nullptr;
            dropSharedImage();
            return false;
        }
        return true;
    }

    void dropSharedImage()
    {
        m_Image->data = nullptr;
        XDestroyImage(m_Image);
        m_Image = nullptr;
    }

    bool createPlain(const XWindowAttributes& attributes)
    {
        const int pitch = m_Width * 4;
        auto* data = static_cast<char*>(std::calloc(imageBytes(pitch), 1));
        if (data == nullptr) {
            return false;
        }
        m_Image = XCreateImage(m_Display, attributes.visual, attributes.depth, ZPixmap, 0, data,
                               m_Width, m_Height, 32, pitch);
        if (m_Image == nullptr) {
            std::free(data);
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "XCreateImage() failed");
            return false;
        }
        return true;
    }

    // With room for what swscale writes past the last row.
    size_t imageBytes(int pitch) const
    {
        return static_cast<size_t>(pitch) * (m_Height + kWindowImageOverrunRows) +
               kWindowImageOverrunPixels * 4;
    }

    Display* m_Display = nullptr;
    int m_Slot = -1;
    Window m_Window = 0;
    GC m_Gc = nullptr;
    XImage* m_Image = nullptr;
    XShmSegmentInfo m_Segment = {};
    bool m_Shared = false;
};

} // namespace

namespace Platform {

std::unique_ptr<WindowImage> createWindowImage(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s",
                     SDL_GetError());
        return nullptr;
    }
    if (info.subsystem != SDL_SYSWM_X11) {
        return createSurfaceWindowImage(window);
    }
    auto image = std::make_unique<X11WindowImage>();
    if (!image->open(window, info.info.x11.display, info.info.x11.window)) {
        return nullptr;
    }
    return image;
}

} // namespace Platform
