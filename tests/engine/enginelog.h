// The engine's log of a test's connection as one text: hand EngineLog::sink to the connection
// callbacks' logMessage. Test-only; one connection at a time, like the engine.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace EngineLog {

inline std::mutex& lock()
{
    static std::mutex m;
    return m;
}
inline std::string& text()
{
    static std::string t;
    return t;
}
inline void sink(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(lock());
    text() += line;
}
inline std::string all()
{
    std::lock_guard<std::mutex> guard(lock());
    return text();
}
inline bool contains(const char* part)
{
    return all().find(part) != std::string::npos;
}
inline void clear()
{
    std::lock_guard<std::mutex> guard(lock());
    text().clear();
}

} // namespace EngineLog
