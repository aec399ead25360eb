// The engine's log: printf-style messages handed to the connection's `onLogMessage` callback.
//
// Any thread may log. Before a connection installs its callbacks (and after the table's log
// entry is absent) messages are discarded.
#pragma once

#if defined(__GNUC__)
#define STRM_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define STRM_PRINTF_FORMAT(fmt, args)
#endif

void StrmLog(const char* format, ...) STRM_PRINTF_FORMAT(1, 2);
