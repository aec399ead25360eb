#include "platform/windowframe.h"

#include <QWindow>

#include <SDL_syswm.h>
#include <dwmapi.h>
#include <windows.h>

namespace Platform {

namespace {

// Immersive dark mode; older builds of the desktop window manager know it as 19.
constexpr DWORD kDarkModeAttribute = 20;
constexpr DWORD kDarkModeAttributeOld = 19;
constexpr DWORD kNonClientRenderingPolicy = 2; // DWMWA_NCRENDERING_POLICY
constexpr DWORD kPolicyDisabled = 1;
constexpr DWORD kPolicyEnabled = 2;

} // namespace

void copyDarkTitleBar(QWindow* from, SDL_Window* to)
{
    const HWND qtHwnd = reinterpret_cast<HWND>(from->winId());
    BOOL dark = FALSE;
    if (FAILED(DwmGetWindowAttribute(qtHwnd, kDarkModeAttribute, &dark, sizeof(dark))) &&
        FAILED(DwmGetWindowAttribute(qtHwnd, kDarkModeAttributeOld, &dark, sizeof(dark)))) {
        return;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!dark || !SDL_GetWindowWMInfo(to, &info) || info.subsystem != SDL_SYSWM_WINDOWS) {
        return;
    }
    const HWND hwnd = info.info.win.window;
    if (FAILED(DwmSetWindowAttribute(hwnd, kDarkModeAttribute, &dark, sizeof(dark)))) {
        DwmSetWindowAttribute(hwnd, kDarkModeAttributeOld, &dark, sizeof(dark));
    }
    // Turning non-client rendering off and on again makes the frame redraw in the new colour.
    DWORD policy = kPolicyDisabled;
    DwmSetWindowAttribute(hwnd, kNonClientRenderingPolicy, &policy, sizeof(policy));
    policy = kPolicyEnabled;
    DwmSetWindowAttribute(hwnd, kNonClientRenderingPolicy, &policy, sizeof(policy));
}

} // namespace Platform
