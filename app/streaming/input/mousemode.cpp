/*
 * Turns the host's suggestion, the cursor's visibility and the button state into one action.
 * Nothing changes when the handler is already in the suggested mode or while a button is held. A
 * relative suggestion switches when the cursor is visible and forces relative otherwise. An
 * absolute suggestion is followed only when the cursor is visible.
 */
#include "streaming/input/mousemode.h"

MouseMode::Decision MouseMode::decide(bool suggestRelative, bool cursorVisible,
                                      bool currentlyRelative, bool buttonHeld)
{
    if (suggestRelative == currentlyRelative) {
        return {Keep, "[MouseMode] No mode change needed (already in correct mode)"};
    }
    // Tested after the mode check, so a held button only ever blocks a real change.
    if (buttonHeld) {
        return {Keep, "[MouseMode] Skipping mode switch while mouse button is down (drag/resize in "
                      "progress)"};
    }
    if (suggestRelative) {
        return cursorVisible
                   ? Decision{SwitchRelative,
                              "[MouseMode] Auto-switching to relative mode (cursor hidden, game "
                              "detected)"}
                   : Decision{ForceRelative, "[MouseMode] Cursor hidden but in absolute mode, "
                                             "forcing switch to relative mode"};
    }
    return cursorVisible
               ? Decision{SwitchAbsolute,
                          "[MouseMode] Auto-switching to absolute mode (cursor visible, desktop "
                          "mode)"}
               : Decision{Keep, "[MouseMode] Cannot switch to absolute mode when cursor is hidden "
                                "(game mode)"};
}
