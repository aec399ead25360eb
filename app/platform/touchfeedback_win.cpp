#include "touchfeedback.h"

#include <SDL_syswm.h>

#include <windows.h>

namespace Platform {

namespace {

// The feedback kinds of SetWindowFeedbackSetting, 1 (touch contact) to 11 (gesture pressure).
constexpr int kFirstFeedbackType = 1;
constexpr int kLastFeedbackType = 11;

using SetWindowFeedbackSettingFn = BOOL(WINAPI*)(HWND, int, DWORD, UINT32, const void*);

} // namespace

void disableTouchFeedback(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) {
        return;
    }
    // Windows 8 and later; looked up so that older systems simply keep their feedback.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) {
        return;
    }
    auto setFeedback = reinterpret_cast<SetWindowFeedbackSettingFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetWindowFeedbackSetting")));
    if (setFeedback == nullptr) {
        return;
    }
    const BOOL off = FALSE;
    for (int type = kFirstFeedbackType; type <= kLastFeedbackType; type++) {
        setFeedback(info.info.win.window, type, 0, sizeof(off), &off);
    }
}

} // namespace Platform
