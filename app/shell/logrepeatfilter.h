// Keeps one message that repeats (a device that keeps failing, twice a second for a whole
// session) from flooding the log: the same text passes at most `kBurst` times in a window of
// `kWindowMs`; the rest are counted, and the first to pass in a later window says how many were
// left out. Any thread may call.
#pragma once

#include <QHash>
#include <QString>

#include <mutex>

class LogRepeatFilter
{
public:
    static constexpr int kBurst = 3;
    static constexpr qint64 kWindowMs = 10000;
    // Texts remembered at once; the one seen longest ago makes room for a new one.
    static constexpr int kTracked = 64;

    // False when the line is to be left out. Otherwise *suppressed is the number of lines of this
    // text left out since it last passed.
    bool admit(const QString& text, qint64 nowMs, int* suppressed);

private:
    struct Entry
    {
        qint64 windowStart = 0;
        qint64 lastSeen = 0;
        int passed = 0;
        int suppressed = 0;
    };
    std::mutex m_Lock;
    QHash<QString, Entry> m_Entries;
};
