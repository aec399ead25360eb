// Where log output goes and the handlers that format it.
//
// Qt messages, SDL's log and FFmpeg's log are formatted on the thread that logs them, cleared of
// stream keys, and written by one pool thread to the log stream: standard error, or a log file when
// the process has none. After about ten million characters the log stops with one last line.
//
// Threads: `redirectToLogFile`, `pruneOldLogFiles`, `installHandlers` and `shutdown` run on the
// main thread during start-up and at exit; `writeSynchronously` and the handlers may be called from
// any thread; `logFileDescriptor` and `logClockStartNs` may also be read from a signal handler.
#pragma once

#include <QString>
#include <QtGlobal>

namespace Logger {

// Characters (UTF-16 code units) written before the log stops with "Log size limit reached!".
inline constexpr qint64 kSizeLimit = 10485760;

// True when standard error is an open descriptor that output can go to.
bool hasUsableStandardError();

// Creates "<display name>-<unix seconds>.log" in `logDir` (never through a link planted at that
// name, readable only by this user), prints "Redirecting log output to <path>" on standard error
// and points the log stream at it. Returns the file's path, or an empty string when it could not be
// created; the stream then stays where it was.
QString redirectToLogFile(const QString& logDir);

// Keeps the `keep` newest "<display name>-*.log" files in `logDir`, deleting the rest.
void pruneOldLogFiles(const QString& logDir, int keep = 5);

// Limits the writer to one thread, starts the log clock and installs the Qt message handler, the
// SDL log output function and the FFmpeg log callback. Debug and info messages of Qt are dropped
// unless the environment variable "HALVEX_VERBOSE_LOG" is "1" at the time of the call.
void installHandlers();

// Writes `line` (which carries its own line break) after everything already queued and returns
// once it is out, redacted and counted like any other message. Fatal Qt messages go this way so
// that they are in the log before the process aborts.
void writeSynchronously(const QString& line);

// The operating-system descriptor the log stream writes to: 2 for standard error, otherwise the
// log file's. It stays open for the life of the process (a later redirect aside). Whoever writes
// to it directly must write whole lines in one call.
int logFileDescriptor();

// The start of the log clock in nanoseconds on the monotonic clock QElapsedTimer uses
// (CLOCK_MONOTONIC on Linux); 0 before `installHandlers`. Time stamps are the time since then as
// hh:mm:ss.
qint64 logClockStartNs();

// Waits for every queued message to be written and flushes the log stream; called once after the
// event loop ends. Messages logged afterwards (exit handlers, static destructors) are written on
// the logging thread, as no writer thread is waited for any more.
void shutdown();

// Tests only: sets the size limit and starts counting again from zero, as if nothing had been
// written.
void setSizeLimitForTesting(qint64 limit);

} // namespace Logger
