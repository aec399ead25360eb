#include "vsync.h"

#include "streaming/video/ffmpeg-renderers/pacer/vsyncsource.h"

#include <cerrno>
#include <cstdint>
#include <time.h>

namespace Platform {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// X11 and Wayland give a client no vertical-blank wait of their own, so the blanks are kept by
// the clock: one every refresh period, on absolute deadlines so that the rate does not drift.
class TimerVsyncSource : public IVsyncSource
{
public:
    bool attachVsync(SDL_Window*, int displayRefreshRate) override
    {
        if (displayRefreshRate <= 0) {
            return false;
        }
        m_PeriodNs = kNanosPerSecond / displayRefreshRate;
        clock_gettime(CLOCK_MONOTONIC, &m_Next);
        return true;
    }

    bool signalsAsynchronously() override { return false; }

    void awaitVerticalBlank() override
    {
        advance(m_PeriodNs);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Behind by more than a period (the thread was held up): start from now.
        if (toNs(now) - toNs(m_Next) > m_PeriodNs) {
            m_Next = now;
            advance(m_PeriodNs);
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &m_Next, nullptr) == EINTR) {
        }
    }

private:
    static int64_t toNs(const timespec& t)
    {
        return int64_t(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
    }
    void advance(int64_t ns)
    {
        const int64_t next = toNs(m_Next) + ns;
        m_Next.tv_sec = time_t(next / kNanosPerSecond);
        m_Next.tv_nsec = long(next % kNanosPerSecond);
    }

    int64_t m_PeriodNs = kNanosPerSecond / 60;
    timespec m_Next = {};
};

} // namespace

IVsyncSource* createVsyncSource()
{
    return new TimerVsyncSource();
}

} // namespace Platform
