// The program's entry point and the start-up steps that tests exercise on their own.
//
// Main thread only.
#pragma once

#include <QByteArray>
#include <QStringList>

namespace Startup {

// Environment variables that must be in place before the application object exists.
void setEarlyEnvironment();

// The web engine's command-line flags: its sandbox is off only for the superuser, where it
// cannot run.
QByteArray webEngineFlags(bool superUser);

// Whether the web engine's global initialisation runs for this command line (it costs start-up
// time and is only needed by the console page).
bool needsWebEngine(const QStringList& arguments);

// Chooses the Quick Controls style and its theme variables.
void setQuickControlsStyle();

// The whole start-up sequence, the event loop and the shut-down; returns the process exit code.
int run(int argc, char** argv);

} // namespace Startup
