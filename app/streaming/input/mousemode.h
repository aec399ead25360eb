// When the host's advice to switch mouse modes is followed: the host suggests relative mode when
// a game hides the cursor and absolute mode when a desktop shows it again.
#pragma once

namespace MouseMode {

enum Action
{
    Keep,           // no change
    SwitchRelative, // the host's cursor shows; a game asked for relative motion
    ForceRelative,  // the host hid its cursor while the client draws it: relative is the only way
    SwitchAbsolute, // back to the desktop
};

struct Decision
{
    Action action;
    const char* reason; // the log line
};

// `currentlyRelative`: the handler is in relative mode; `buttonHeld`: a mouse button is down (a
// drag or a window resize is in progress, which a switch would break).
Decision decide(bool suggestRelative, bool cursorVisible, bool currentlyRelative, bool buttonHeld);

} // namespace MouseMode
