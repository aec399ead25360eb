// Keeps descriptor 0 across a call into a library that may close it by mistake (libsoundio's
// ALSA back end closes descriptor 0 when it fails to start). Whatever holds descriptor 0 —
// standard input, or, once that is gone, any descriptor opened later such as the X server
// connection — would otherwise be lost.
//
// Any thread; scoped. Where the problem cannot arise it does nothing.
#pragma once

namespace Platform {

class StandardInputGuard
{
public:
    StandardInputGuard();
    ~StandardInputGuard();
    StandardInputGuard(const StandardInputGuard&) = delete;
    StandardInputGuard& operator=(const StandardInputGuard&) = delete;

private:
    int m_Saved = -1;
};

} // namespace Platform
