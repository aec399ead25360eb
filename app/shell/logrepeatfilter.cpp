/*
 * Decides under one lock whether a log text passes. A new text gets its own window and passes at
 * once; a known text passes until the burst is used up, and later copies are only counted.
 */
#include "shell/logrepeatfilter.h"

bool LogRepeatFilter::admit(const QString& text, qint64 nowMs, int* suppressed)
{
    *suppressed = 0;
    std::lock_guard<std::mutex> guard(m_Lock);
    auto found = m_Entries.find(text);
    if (found == m_Entries.end()) {
        // At 64 entries, a linear scan drops the entry with the smallest lastSeen.
        if (m_Entries.size() >= kTracked) {
            auto oldest = m_Entries.begin();
            for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
                if (it->lastSeen < oldest->lastSeen) {
                    oldest = it;
                }
            }
            m_Entries.erase(oldest);
        }
        Entry entry;
        entry.windowStart = nowMs;
        entry.lastSeen = nowMs;
        entry.passed = 1;
        m_Entries.insert(text, entry);
        return true;
    }
    Entry& entry = *found;
    entry.lastSeen = nowMs;
    // Example: window opened at 1000 ms; a call at 11000 ms restarts it and reports the count.
    if (nowMs - entry.windowStart >= kWindowMs) {
        entry.windowStart = nowMs;
        entry.passed = 1;
        *suppressed = entry.suppressed;
        entry.suppressed = 0;
        return true;
    }
    if (entry.passed < kBurst) {
        entry.passed++;
        return true;
    }
    entry.suppressed++;
    return false;
}
