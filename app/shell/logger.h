// Where log output goes and the handlers that format it.
//
// Threads: `initialize` and `shutdown` run on the main thread during start-up and at exit; the
// handlers may be called from any thread.
#pragma once

#include <QString>

namespace Logger {

// True when standard error is an open descriptor that output can go to.
bool hasUsableStandardError();

// Opens "<display name>-<unix seconds>.log" in `logDir` and points the log stream at it. Returns
// the file's path, or an empty string when it could not be opened (the stream stays on standard
// error).
QString redirectToLogFile(const QString& logDir);

// Keeps the `keep` newest "<display name>-*.log" files in `logDir`, deleting the rest.
void pruneOldLogFiles(const QString& logDir, int keep = 5);

// Starts the log clock and installs the Qt message handler.
void installHandlers();

// Flushes the log stream; called once after the event loop ends.
void shutdown();

} // namespace Logger
