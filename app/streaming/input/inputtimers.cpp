#include "streaming/input/inputtimers.h"

#include <atomic>

namespace {

std::atomic<uint32_t> s_NextInstance{1};
// The user-event code of the expiries; the same for every instance.
std::atomic<int> s_EventCode{0};

// An expiry carries its timer, owner and generation in 32 bits, so that it fits a pointer on
// every platform: 8 bits timer, 12 bits owner, 12 bits generation. A stale expiry waits in the
// queue for milliseconds, never for 4096 restarts.
constexpr int kIdBits = 8;
constexpr int kInstanceBits = 12;
constexpr uint32_t kInstanceMask = (1u << kInstanceBits) - 1;
constexpr uint32_t kGenerationMask = (1u << 12) - 1;

uint32_t pack(int id, uint32_t instance, uint32_t generation)
{
    return uint32_t(id) | (instance & kInstanceMask) << kIdBits |
           (generation & kGenerationMask) << (kIdBits + kInstanceBits);
}

} // namespace

SdlInputTimers::SdlInputTimers(int eventCode) : m_EventCode(eventCode), m_Instance(s_NextInstance++)
{
    s_EventCode = eventCode;
}

SdlInputTimers::~SdlInputTimers()
{
    for (int id = 0; id < kTimerCount; id++) {
        cancel(TimerId(id));
    }
}

Uint32 SdlInputTimers::expired(Uint32, void* param)
{
    // SDL's timer thread: only post.
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = s_EventCode;
    event.user.data1 = param;
    SDL_PushEvent(&event);
    return 0;
}

void SdlInputTimers::start(TimerId id, Uint32 delayMs)
{
    cancel(id);
    Slot& slot = m_Slots[id];
    slot.generation++;
    const uintptr_t packed = pack(id, m_Instance, slot.generation);
    slot.sdlTimer = SDL_AddTimer(delayMs, expired, reinterpret_cast<void*>(packed));
    slot.running = slot.sdlTimer != 0;
}

void SdlInputTimers::cancel(TimerId id)
{
    Slot& slot = m_Slots[id];
    if (slot.sdlTimer != 0) {
        SDL_RemoveTimer(slot.sdlTimer);
        slot.sdlTimer = 0;
    }
    if (slot.running) {
        // An expiry already queued must not count.
        slot.generation++;
        slot.running = false;
    }
}

bool SdlInputTimers::isRunning(TimerId id) const
{
    return m_Slots[id].running;
}

int SdlInputTimers::take(const SDL_UserEvent& event)
{
    if (event.code != m_EventCode) {
        return -1;
    }
    const uint32_t packed = uint32_t(reinterpret_cast<uintptr_t>(event.data1));
    const int id = int(packed & ((1u << kIdBits) - 1));
    if (id >= kTimerCount || packed != pack(id, m_Instance, m_Slots[id].generation) ||
        !m_Slots[id].running) {
        return -1;
    }
    Slot& slot = m_Slots[id];
    slot.running = false;
    slot.sdlTimer = 0;
    return id;
}
