// A V-sync source whose blanks the test gives one at a time: tick() lets the pacer's V-sync
// thread through one vertical blank and returns once the thread has dealt with it (it is back
// waiting for the next one), so that what the pacer did per blank can be checked exactly.
// The pacer owns the source; the test keeps a pointer and calls finish() before it destroys the
// pacer, so that the thread is let go.
#pragma once

#include "streaming/video/ffmpeg-renderers/pacer/vsyncsource.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class ManualVsyncSource : public IVsyncSource
{
public:
    bool attachVsync(SDL_Window*, int) override { return true; }
    bool signalsAsynchronously() override { return false; }
    void awaitVerticalBlank() override
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_Waiting = true;
        m_Changed.notify_all();
        m_Changed.wait(guard, [this] { return m_Given > m_Taken || m_Finished; });
        if (m_Given > m_Taken) {
            m_Taken++;
        }
        m_Waiting = false;
    }

    // From now on blanks come without waiting (the pacer is about to stop).
    void finish()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Finished = true;
        m_Changed.notify_all();
    }

    // One blank; false when the V-sync thread did not come back within the limit.
    bool tick(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        // The thread waits for the blank before it is given, so that it is not mid-round.
        if (!m_Changed.wait_for(guard, limit, [this] { return m_Waiting; })) {
            return false;
        }
        m_Given++;
        m_Changed.notify_all();
        return m_Changed.wait_for(guard, limit, [this] { return m_Taken == m_Given && m_Waiting; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    long m_Given = 0;
    long m_Taken = 0;
    bool m_Waiting = false;
    bool m_Finished = false;
};
