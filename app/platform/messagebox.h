// A native modal message box for the few texts that must reach the user before (or without) any
// window of our own: command-line errors in particular.
#pragma once

#include <QString>

namespace Platform {

enum class MessageBoxIcon
{
    Error,
    Information
};

// Shows a modal box with one OK button and returns when the user dismisses it. On Windows it is
// kept on top and brought to the foreground. Where no display is available it does nothing, so
// callers must also report the text some other way (standard error, for example).
void showMessageBox(MessageBoxIcon icon, const QString& caption, const QString& text);

} // namespace Platform
