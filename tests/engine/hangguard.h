// Keeps a test whose blocking call never returns from hanging the run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

// Generous: only a call that would never return runs into it.
constexpr std::chrono::seconds kHangGuard{30};

// Runs `work` on a thread of its own and waits for it. When it has not returned after
// kHangGuard, the process ends with a message: the thread may still use the test's locals, so
// carrying on would be unsafe.
inline void finishOrAbort(const char* what, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(kHangGuard) != std::future_status::ready) {
        std::fprintf(stderr, "Hung: %s\n", what);
        std::abort();
    }
}
