// The input handler's one-shot timers (long presses, delayed button releases, a delayed toast).
//
// SDL runs its timers on a thread of its own; these never touch the handler there. An expiry is
// posted to the main thread as an SDL user event (UEV_INPUT_TIMER) and handed back to the
// handler by the session's loop, where a timer cancelled or restarted meanwhile is recognised
// and dropped. Main thread only, apart from the expiry callback inside.
#pragma once

#include <SDL.h>

#include <cstdint>

class IInputTimers
{
public:
    enum TimerId
    {
        kAbsoluteTouchLongPress = 0,
        kTrackpadLongPress,
        kTrackpadLeftRelease,
        kTrackpadRightRelease,
        kFullScreenToast,
        kTimerCount
    };

    virtual ~IInputTimers() = default;
    // Starts `id` afresh; a running one is forgotten.
    virtual void start(TimerId id, Uint32 delayMs) = 0;
    virtual void cancel(TimerId id) = 0;
    virtual bool isRunning(TimerId id) const = 0;
};

// Timers on SDL's timer thread; expiries arrive as user events with `eventCode`.
class SdlInputTimers : public IInputTimers
{
public:
    explicit SdlInputTimers(int eventCode);
    ~SdlInputTimers() override;
    SdlInputTimers(const SdlInputTimers&) = delete;
    SdlInputTimers& operator=(const SdlInputTimers&) = delete;

    void start(TimerId id, Uint32 delayMs) override;
    void cancel(TimerId id) override;
    bool isRunning(TimerId id) const override;

    // The timer an expiry event stands for, or -1 when it was cancelled or restarted since (or
    // the event belongs to other timers). The timer counts as stopped afterwards.
    int take(const SDL_UserEvent& event);

private:
    static Uint32 expired(Uint32 interval, void* param);

    struct Slot
    {
        SDL_TimerID sdlTimer = 0;
        uint32_t generation = 0;
        bool running = false;
    };
    const int m_EventCode;
    // Tells this object's expiries from those of an earlier handler still in the queue.
    const uint32_t m_Instance;
    Slot m_Slots[kTimerCount];
};
