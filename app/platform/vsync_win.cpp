/*
 * Gives the frame pacer a blocking vertical-blank wait on Windows through kernel display functions
 * that are looked up in gdi32 at run time. attachVsync loads those functions and records the
 * window's handle. Each awaitVerticalBlank call finds the monitor the window is on, opens that
 * monitor's adapter again when the monitor has changed, and then blocks until its next blank. When
 * any step fails, the call sleeps for about one refresh period instead, so the pacer keeps a
 * steady rate.
 */
#include "vsync.h"

#include "streaming/video/ffmpeg-renderers/pacer/vsyncsource.h"

#include <SDL_syswm.h>

#include <versionhelpers.h>
#include <windows.h>

namespace Platform {

namespace {

// The kernel's display interface, as gdi32 exports it (documented in the Windows driver kit).
typedef UINT KmtHandle;
typedef UINT VideoPresentSourceId;
typedef LONG KmtStatus;

// D3DKMTOpenAdapterFromHdc reads hDc and fills hAdapter, adapterLuid and vidPnSourceId, so the
// field order must match the layout gdi32 expects.
struct KmtOpenAdapterFromHdc
{
    HDC hDc;
    KmtHandle hAdapter;
    LUID adapterLuid;
    VideoPresentSourceId vidPnSourceId;
};

struct KmtWaitForVerticalBlankEvent
{
    KmtHandle hAdapter;
    KmtHandle hDevice;
    VideoPresentSourceId vidPnSourceId;
};

struct KmtCloseAdapter
{
    KmtHandle hAdapter;
};

typedef KmtStatus(APIENTRY* OpenAdapterFromHdcFn)(KmtOpenAdapterFromHdc*);
typedef KmtStatus(APIENTRY* CloseAdapterFn)(const KmtCloseAdapter*);
typedef KmtStatus(APIENTRY* WaitForVerticalBlankEventFn)(const KmtWaitForVerticalBlankEvent*);

// Waits on the vertical blank of the adapter that drives the window's monitor.
class DxVsyncSource : public IVsyncSource
{
public:
    // The adapter is closed before gdi32 is released, because m_CloseAdapter points into that
    // library.
    ~DxVsyncSource() override
    {
        closeAdapter();
        if (m_Gdi32 != nullptr) {
            FreeLibrary(m_Gdi32);
        }
    }

    bool attachVsync(SDL_Window* window, int displayRefreshRate) override
    {
        // A rate of at least 1 keeps pause() from dividing by zero: 144 Hz gives Sleep(6), and an
        // unknown rate gives 16 ms.
        m_RefreshRate = displayRefreshRate > 0 ? displayRefreshRate : 60;
        // The reference this takes is held until the destructor, which keeps the three function
        // pointers valid.
        m_Gdi32 = LoadLibraryA("gdi32.dll");
        if (m_Gdi32 == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to load gdi32.dll: %d",
                         int(GetLastError()));
            return false;
        }
        m_OpenAdapter = reinterpret_cast<OpenAdapterFromHdcFn>(
            reinterpret_cast<void*>(GetProcAddress(m_Gdi32, "D3DKMTOpenAdapterFromHdc")));
        m_CloseAdapter = reinterpret_cast<CloseAdapterFn>(
            reinterpret_cast<void*>(GetProcAddress(m_Gdi32, "D3DKMTCloseAdapter")));
        m_WaitForVblank = reinterpret_cast<WaitForVerticalBlankEventFn>(
            reinterpret_cast<void*>(GetProcAddress(m_Gdi32, "D3DKMTWaitForVerticalBlankEvent")));
        // All three functions are required, so attaching fails if any one is missing.
        if (m_OpenAdapter == nullptr || m_CloseAdapter == nullptr || m_WaitForVblank == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Missing required function in gdi32.dll");
            return false;
        }
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(window, &info)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s",
                         SDL_GetError());
            return false;
        }
        // A window handle exists only for a native Windows window.
        if (info.subsystem != SDL_SYSWM_WINDOWS) {
            return false;
        }
        m_Window = info.info.win.window;
        return true;
    }

    bool signalsAsynchronously() override { return false; }

    void awaitVerticalBlank() override
    {
        // Checking the monitor on every wait means that moving the window to another monitor
        // switches to the new adapter's blanks on the next frame.
        if (!followMonitor()) {
            pause();
            return;
        }
        // hDevice stays 0; only the adapter and source identify the blank to wait on.
        KmtWaitForVerticalBlankEvent wait = {};
        wait.hAdapter = m_Adapter;
        wait.vidPnSourceId = m_SourceId;
        const KmtStatus status = m_WaitForVblank(&wait);
        // A status of 0 counts as success, and anything else is logged and followed by a period's
        // sleep.
        if (status != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "D3DKMTWaitForVerticalBlankEvent() failed: %x", unsigned(status));
            pause();
        }
    }

private:
    // Without a blank to wait on, a period's sleep keeps the pacer from spinning.
    void pause() { Sleep(DWORD(1000 / m_RefreshRate)); }

    // m_Adapter of 0 means no adapter is open, so calling this twice is harmless.
    void closeAdapter()
    {
        if (m_Adapter != 0) {
            KmtCloseAdapter close = {m_Adapter};
            m_CloseAdapter(&close);
            m_Adapter = 0;
        }
    }

    // Opens the adapter of the monitor the window is on when that changed; false when none.
    bool followMonitor()
    {
        HMONITOR monitor = MonitorFromWindow(m_Window, MONITOR_DEFAULTTONEAREST);
        // When the previous open failed, m_Adapter is 0, so the next wait tries again even on the
        // same monitor.
        if (monitor == m_Monitor && m_Adapter != 0) {
            return true;
        }
        MONITORINFOEXA monitorInfo = {};
        monitorInfo.cbSize = sizeof(monitorInfo);
        if (!GetMonitorInfoA(monitor, &monitorInfo)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetMonitorInfo() failed: %d",
                         int(GetLastError()));
            return false;
        }
        DEVMODEA mode = {};
        mode.dmSize = sizeof(mode);
        if (!EnumDisplaySettingsA(monitorInfo.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "EnumDisplaySettings() failed: %d",
                         int(GetLastError()));
            return false;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Monitor changed: %s %d Hz", monitorInfo.szDevice,
                    int(mode.dmDisplayFrequency));
        // m_Monitor is set before the new open, so a failure below leaves m_Adapter at 0 and the
        // next call retries.
        closeAdapter();
        m_Monitor = monitor;
        HDC dc = CreateDCA(nullptr, monitorInfo.szDevice, nullptr, nullptr);
        if (dc == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CreateDC() failed: %d",
                         int(GetLastError()));
            return false;
        }
        KmtOpenAdapterFromHdc open = {};
        open.hDc = dc;
        const KmtStatus status = m_OpenAdapter(&open);
        // The device context is needed only for the open call and is deleted whatever its status.
        DeleteDC(dc);
        if (status != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "D3DKMTOpenAdapterFromHdc() failed: %x",
                         unsigned(status));
            return false;
        }
        m_Adapter = open.hAdapter;
        m_SourceId = open.vidPnSourceId;
        return true;
    }

    HMODULE m_Gdi32 = nullptr;
    OpenAdapterFromHdcFn m_OpenAdapter = nullptr;
    CloseAdapterFn m_CloseAdapter = nullptr;
    WaitForVerticalBlankEventFn m_WaitForVblank = nullptr;
    HWND m_Window = nullptr;
    HMONITOR m_Monitor = nullptr;
    KmtHandle m_Adapter = 0;
    VideoPresentSourceId m_SourceId = 0;
    int m_RefreshRate = 60;
};

} // namespace

// Returns null before Windows 8, so the caller gets no source there.
IVsyncSource* createVsyncSource()
{
    // The kernel's vertical-blank wait serves windowed presentation from Windows 8 on.
    if (!IsWindows8OrGreater()) {
        return nullptr;
    }
    return new DxVsyncSource();
}

} // namespace Platform
