// The source of vertical blanks the frame pacer releases frames on.
#pragma once

class IVsyncSource;

namespace Platform {

// Main thread. A new source for the stream window (the caller attaches and owns it); null where
// the system offers none. Windows: the kernel's vertical-blank wait of the window's adapter.
// Elsewhere: a timer at the display's refresh rate.
IVsyncSource* createVsyncSource();

} // namespace Platform
