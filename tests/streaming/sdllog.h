// Collects SDL log output while alive (one at a time: the output function is process-wide).
#pragma once

#include <SDL.h>

#include <mutex>
#include <string>

class SdlLogCapture
{
public:
    SdlLogCapture()
    {
        // The previous function and its data are kept so the destructor can put them back.
        SDL_LogGetOutputFunction(&m_PreviousFunction, &m_PreviousData);
        SDL_LogSetOutputFunction(&SdlLogCapture::output, this);
        // Every category is raised to verbose so that all messages reach the capture.
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    }
    ~SdlLogCapture() { SDL_LogSetOutputFunction(m_PreviousFunction, m_PreviousData); }

    std::string text()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // A copy taken under the lock.
        return m_Text;
    }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    // May run on any thread that logs, hence the mutex; category and priority are dropped and each
    // message ends with a newline.
    static void output(void* self, int, SDL_LogPriority, const char* message)
    {
        auto* capture = static_cast<SdlLogCapture*>(self);
        std::lock_guard<std::mutex> guard(capture->m_Lock);
        capture->m_Text += message;
        capture->m_Text += '\n';
    }

    SDL_LogOutputFunction m_PreviousFunction = nullptr;
    void* m_PreviousData = nullptr;
    std::mutex m_Lock;
    std::string m_Text;
};
