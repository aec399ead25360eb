/*
 * Moves decoded frames from the decoding thread to the renderer through bounded queues. With a
 * V-sync source, submitFrame fills the pacing queue, and the PacerVsync thread moves one frame per
 * vertical blank into the render queue. Without a source, frames go straight to the render queue.
 * The PacerRender thread drains that queue; when the renderer cannot render elsewhere,
 * renderOnMainThread does so after an SDL user event. One mutex guards all queues, histories and
 * counts, and frames are freed outside it. initialize must precede submitting, and the destructor
 * stops and joins both threads before freeing leftovers.
 */
#include "pacer.h"

#include "platform/vsync.h"
#include "streaming/video/latencyprobe.h"

#include <SDL.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace {

// Each queue holds at most this many frames; adding beyond it drops the oldest.
constexpr size_t kMaxQueuedFrames = 4;
constexpr int kDefaultRefreshRate = 60;
// Bounds the wait on an asynchronous source, so the loop notices stopping even when no blank is
// signalled.
constexpr int kVsyncWaitMs = 100;
// Below this the half-second histories would hold no entries.
constexpr int kMinRate = 2;
// A stream that drew nothing for this long is stalled: overlay changes are drawn over its last
// frame instead of waiting for the next.
constexpr uint32_t kStalledAfterMs = 100;
// In place of the decode time, marks a frame drawn again (not a new frame: not counted).
constexpr int64_t kRepeatedFrameStamp = INT64_MIN;

// Uses the refresh rate of the window's display, falling back to 60 when there is no window, the
// display lookup fails or the mode reports 0 Hz.
int refreshRateOf(SDL_Window* window)
{
    SDL_DisplayMode mode;
    const int display = window != nullptr ? SDL_GetWindowDisplayIndex(window) : 0;
    if (SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) == 0 && mode.refresh_rate > 0) {
        return mode.refresh_rate;
    }
    return kDefaultRefreshRate;
}

// An empty history gives false.
bool anyBelow(const std::deque<int>& history, int limit)
{
    for (int length : history) {
        if (length < limit) {
            return true;
        }
    }
    return false;
}

} // namespace

// State shared by the decoding thread, the V-sync and render threads and the main thread.
struct FramePacer::Impl
{
    explicit Impl(IFFmpegRenderer* r) : renderer(r) {}

    IFFmpegRenderer* renderer;

    // Guarded by lock.
    std::mutex lock;
    VideoStatistics counts; // drops, queue and render times, frames rendered
    std::deque<AVFrame*> pacingQueue;
    std::deque<AVFrame*> renderQueue;
    std::deque<int> pacingQueueHistory;
    std::deque<int> renderQueueHistory;
    std::condition_variable renderQueueNotEmpty;
    std::condition_variable pacingQueueNotEmpty;
    std::condition_variable vsyncSignalled;
    AVFrame* lastFrame = nullptr; // the last one drawn, kept for redrawing
    // Holds the SDL ticks after the last draw, new or repeated; refreshOverlays measures a stall
    // from it.
    uint32_t lastDrawTicks = 0;
    // Set when a redraw copy is queued and cleared only once a repeat is drawn, so refreshOverlays
    // queues no second copy before then.
    bool redrawPending = false;

    // Set by initialize before the threads start; read-only afterwards.
    IVsyncSource* vsyncSource = nullptr;
    int maxVideoFps = 0;
    int displayFps = 0;
    int rendererAttributes = 0;
    SDL_Thread* vsyncThread = nullptr;
    SDL_Thread* renderThread = nullptr;
    bool hasRenderThread = false;

    // Set once by the destructor; every wait in both loops rechecks it.
    std::atomic<bool> stopping{false};

    void enqueueForRender(std::unique_lock<std::mutex>& guard, AVFrame* frame);
    void renderFrame(AVFrame* frame);
    void dropFrameForRender(std::unique_lock<std::mutex>& guard, std::deque<AVFrame*>& queue);
    void vsyncLoop();
    void renderLoop();
};

// Frees the oldest frame of the queue outside the lock and counts it as a pacer drop.
void FramePacer::Impl::dropFrameForRender(std::unique_lock<std::mutex>& guard,
                                          std::deque<AVFrame*>& queue)
{
    // The caller holds the lock and the queue is not empty.
    AVFrame* frame = queue.front();
    queue.pop_front();
    counts.pacerDroppedFrames++;
    // The lock is released around the free, so callers must not keep iterators or sizes across
    // this call.
    guard.unlock();
    av_frame_free(&frame);
    guard.lock();
}

void FramePacer::Impl::enqueueForRender(std::unique_lock<std::mutex>& guard, AVFrame* frame)
{
    // A renderer that falls behind loses the oldest frames; they count as pacer drops like the
    // others, or decoded and shown frames would not add up.
    AVFrame* dropped = nullptr;
    if (renderQueue.size() >= kMaxQueuedFrames) {
        dropped = renderQueue.front();
        renderQueue.pop_front();
        counts.pacerDroppedFrames++;
    }
    renderQueue.push_back(frame);
    guard.unlock();
    av_frame_free(&dropped);

    // Notified after unlocking, so the woken render thread can take the lock at once.
    if (hasRenderThread) {
        renderQueueNotEmpty.notify_one();
    } else {
        // Without a render thread, the main loop receives this event and calls renderOnMainThread;
        // one event is posted per queued frame.
        SDL_Event event = {};
        event.type = SDL_USEREVENT;
        event.user.code = kUserEventRenderFrame;
        SDL_PushEvent(&event);
    }
}

void FramePacer::Impl::renderFrame(AVFrame* frame)
{
    // Repeat copies come from refreshOverlays; they are drawn but never timed or counted.
    const bool repeat = frame->pkt_dts == kRepeatedFrameStamp;
    // Whatever the overlays showed until now, this drawing carries.
    renderer->takeOverlayChange();
    // The decoder stamps every frame with the SDL ticks of its decode completion.
    const uint32_t decodedAt = static_cast<uint32_t>(frame->pkt_dts);
    const uint32_t beforeRender = SDL_GetTicks();
    const int64_t renderStartUs = LatencyProbe::nowUs();
    renderer->drawFrame(frame);
    const uint32_t afterRender = SDL_GetTicks();
    int64_t packetToPresent = -1, captureToPresent = -1;
    if (!repeat) {
        LatencyProbe::framePresented(frame, renderStartUs, &packetToPresent, &captureToPresent);
    }

    std::unique_lock<std::mutex> guard(lock);
    // The drawn frame becomes lastFrame and the previous one is freed, so exactly one drawn frame
    // is kept for redrawing.
    std::swap(frame, lastFrame);
    lastDrawTicks = afterRender;
    if (repeat) {
        redrawPending = false;
    }
    guard.unlock();
    av_frame_free(&frame);
    if (repeat) {
        return;
    }

    guard.lock();
    // Time from decode completion to the start of drawing, that is, the time spent waiting in the
    // pacer.
    counts.totalPacerTime += beforeRender - decodedAt;
    counts.totalRenderTime += afterRender - beforeRender;
    counts.renderedFrames++;
    // A negative value means the probe had no stamp for this frame, so the frame is left out of
    // both the count and the total.
    if (packetToPresent >= 0) {
        counts.framesWithArrival++;
        counts.totalPacketToPresentTime += uint32_t(packetToPresent);
    }
    if (captureToPresent >= 0) {
        counts.framesWithCaptureStamp++;
        counts.totalCaptureToPresentTime += uint32_t(captureToPresent);
    }
    // This is how many frames may stay queued after the draw. With no buffering the target is 1.
    // Otherwise the last maxVideoFps/2 queue lengths decide: any 0 means the renderer keeps up, so
    // 2 may wait; if none was 0, all waiting frames are dropped. Example: at 60 FPS, 30 samples
    // all of 1 or more give target 0.
    size_t target;
    if (rendererAttributes & kRendererAttributeNoBuffering) {
        target = 1;
    } else {
        target = anyBelow(renderQueueHistory, 1) ? 2 : 0;
        const size_t keep = static_cast<size_t>(maxVideoFps / 2);
        renderQueueHistory.push_back(static_cast<int>(renderQueue.size()));
        while (renderQueueHistory.size() > keep) {
            renderQueueHistory.pop_front();
        }
    }
    while (renderQueue.size() > target) {
        dropFrameForRender(guard, renderQueue);
    }
}

void FramePacer::Impl::vsyncLoop()
{
    while (!stopping) {
        // An asynchronous source wakes this wait through vsyncSignalled; a synchronous one blocks
        // in awaitVerticalBlank without holding the lock.
        if (vsyncSource->signalsAsynchronously()) {
            std::unique_lock<std::mutex> guard(lock);
            vsyncSignalled.wait_for(guard, std::chrono::milliseconds(kVsyncWaitMs));
        } else {
            vsyncSource->awaitVerticalBlank();
        }
        if (stopping) {
            break;
        }

        std::unique_lock<std::mutex> guard(lock);
        // When the stream is at least as fast as the display, 3 frames are kept if the queue fell
        // below 2 in the last displayFps/2 blanks, and otherwise 1. A slower stream keeps 1 and
        // records no history. Example: 60 Hz samples 30 blanks.
        size_t target = 1;
        if (maxVideoFps >= displayFps) {
            if (anyBelow(pacingQueueHistory, 2)) {
                target = 3;
            }
            pacingQueueHistory.push_back(static_cast<int>(pacingQueue.size()));
            while (pacingQueueHistory.size() > static_cast<size_t>(displayFps / 2)) {
                pacingQueueHistory.pop_front();
            }
        }
        while (pacingQueue.size() > target) {
            dropFrameForRender(guard, pacingQueue);
        }
        if (pacingQueue.empty()) {
            // Waits for a late frame up to one refresh period minus 3 ms, so it is still handed on
            // in this cycle; at 60 Hz that is 16 - 3 = 13 ms, and above 250 Hz there is no wait.
            const int waitMs = 1000 / displayFps - 3;
            if (waitMs >= 1) {
                pacingQueueNotEmpty.wait_for(guard, std::chrono::milliseconds(waitMs));
            }
            if (stopping) {
                break;
            }
        }
        // At most one frame per blank moves to the render queue.
        if (!pacingQueue.empty()) {
            AVFrame* frame = pacingQueue.front();
            pacingQueue.pop_front();
            enqueueForRender(guard, frame);
        }
    }
}

void FramePacer::Impl::renderLoop()
{
    // A failure is only logged; rendering continues at normal priority.
    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Unable to set render thread to high priority: %s", SDL_GetError());
    }

    while (!stopping) {
        // Lets the renderer block until it is ready for another frame, before the lock is taken.
        renderer->waitToRender();
        std::unique_lock<std::mutex> guard(lock);
        // The predicate rechecks stopping, so the destructor's notify ends the loop even with
        // frames queued; the destructor frees those.
        renderQueueNotEmpty.wait(guard, [this] { return stopping || !renderQueue.empty(); });
        if (stopping) {
            break;
        }
        AVFrame* frame = renderQueue.front();
        renderQueue.pop_front();
        guard.unlock();
        renderFrame(frame);
    }
    // Runs on this thread, so the renderer releases its context on the thread that drew with it.
    renderer->releaseRenderContext();
}

FramePacer::FramePacer(IFFmpegRenderer* renderer) : m_Impl(new Impl(renderer)) {}

// Adds rather than assigns, so several sources can be summed into one record.
void FramePacer::collectStatistics(VideoStatistics* into, bool restart)
{
    std::lock_guard<std::mutex> guard(m_Impl->lock);
    VideoStatistics& counts = m_Impl->counts;
    into->pacerDroppedFrames += counts.pacerDroppedFrames;
    into->totalPacerTime += counts.totalPacerTime;
    into->totalRenderTime += counts.totalRenderTime;
    into->renderedFrames += counts.renderedFrames;
    into->framesWithArrival += counts.framesWithArrival;
    into->totalPacketToPresentTime += counts.totalPacketToPresentTime;
    into->framesWithCaptureStamp += counts.framesWithCaptureStamp;
    into->totalCaptureToPresentTime += counts.totalCaptureToPresentTime;
    if (restart) {
        counts = VideoStatistics();
    }
}

FramePacer::~FramePacer()
{
    // The flag is set first, then an empty critical section runs. A thread that read stopping
    // before the store is then either already waiting, so the notifies below reach it, or has not
    // yet taken the lock and will see the flag.
    m_Impl->stopping = true;
    {
        std::lock_guard<std::mutex> guard(m_Impl->lock);
    }
    if (m_Impl->vsyncThread != nullptr) {
        m_Impl->vsyncSignalled.notify_all();
        m_Impl->pacingQueueNotEmpty.notify_all();
        SDL_WaitThread(m_Impl->vsyncThread, nullptr);
    }
    // Deleted only after the V-sync thread is joined, because that thread calls into it.
    delete m_Impl->vsyncSource;
    if (m_Impl->renderThread != nullptr) {
        m_Impl->renderQueueNotEmpty.notify_all();
        SDL_WaitThread(m_Impl->renderThread, nullptr);
    } else {
        // Without a render thread the main thread drew, so the context is released here.
        m_Impl->renderer->releaseRenderContext();
    }
    // Frames never handed on or drawn still belong to the pacer.
    for (auto* queue : {&m_Impl->pacingQueue, &m_Impl->renderQueue}) {
        for (AVFrame* frame : *queue) {
            av_frame_free(&frame);
        }
    }
    av_frame_free(&m_Impl->lastFrame);
    delete m_Impl;
}

int FramePacer::displayRefreshRate() const
{
    return m_Impl->displayFps;
}

bool FramePacer::initialize(SDL_Window* window, int maxVideoFps, bool enablePacing,
                            IVsyncSource* vsyncSource)
{
    // These are stored before any thread starts, which is why the threads read them without the
    // lock.
    m_Impl->maxVideoFps = maxVideoFps;
    m_Impl->displayFps = refreshRateOf(window);
    m_Impl->rendererAttributes = m_Impl->renderer->attributes();
    if (maxVideoFps < kMinRate || m_Impl->displayFps < kMinRate) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Frame pacer refused: %d FPS stream on a %d Hz display", maxVideoFps,
                     m_Impl->displayFps);
        // The pacer took ownership of the passed source, so it is deleted even on refusal.
        delete vsyncSource;
        return false;
    }

    if (enablePacing) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing: target %d Hz with %d FPS stream",
                    m_Impl->displayFps, maxVideoFps);
        // This may be null when the platform has no source; submitFrame then sends frames straight
        // to the render queue.
        m_Impl->vsyncSource = vsyncSource != nullptr ? vsyncSource : Platform::createVsyncSource();
        if (m_Impl->vsyncSource != nullptr &&
            !m_Impl->vsyncSource->attachVsync(window, m_Impl->displayFps)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vsync source failed to initialize. Frame pacing will not be available!");
            delete m_Impl->vsyncSource;
            m_Impl->vsyncSource = nullptr;
        }
    } else {
        delete vsyncSource;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Frame pacing disabled: target %d Hz with %d FPS stream", m_Impl->displayFps,
                    maxVideoFps);
    }

    if (m_Impl->vsyncSource != nullptr) {
        m_Impl->vsyncThread = SDL_CreateThread(
            [](void* impl) {
                SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
                static_cast<Impl*>(impl)->vsyncLoop();
                return 0;
            },
            "PacerVsync", m_Impl);
        if (m_Impl->vsyncThread == nullptr) {
            return false;
        }
    }
    // The renderer decides whether drawing moves off the main thread; on failure the flag is reset
    // so main-thread events are used.
    m_Impl->hasRenderThread = m_Impl->renderer->supportsRenderThread();
    if (m_Impl->hasRenderThread) {
        m_Impl->renderThread = SDL_CreateThread(
            [](void* impl) {
                static_cast<Impl*>(impl)->renderLoop();
                return 0;
            },
            "PacerRender", m_Impl);
        if (m_Impl->renderThread == nullptr) {
            m_Impl->hasRenderThread = false;
            return false;
        }
    }
    return true;
}

void FramePacer::submitFrame(AVFrame* frame)
{
    std::unique_lock<std::mutex> guard(m_Impl->lock);
    // No V-sync source means no pacing: the frame goes straight to the render queue.
    if (m_Impl->vsyncSource == nullptr) {
        m_Impl->enqueueForRender(guard, frame);
        return;
    }
    AVFrame* dropped = nullptr;
    if (m_Impl->pacingQueue.size() >= kMaxQueuedFrames) {
        dropped = m_Impl->pacingQueue.front();
        m_Impl->pacingQueue.pop_front();
        m_Impl->counts.pacerDroppedFrames++;
    }
    m_Impl->pacingQueue.push_back(frame);
    guard.unlock();
    av_frame_free(&dropped);
    m_Impl->pacingQueueNotEmpty.notify_one();
}

void FramePacer::refreshOverlays()
{
    std::unique_lock<std::mutex> guard(m_Impl->lock);
    // Redraws only when a frame was drawn before, no copy or new frame is waiting, nothing has
    // been drawn for 100 ms, and an overlay changed. takeOverlayChange comes last so the flag is
    // consumed only when a redraw follows.
    if (m_Impl->lastFrame == nullptr || m_Impl->redrawPending || !m_Impl->renderQueue.empty() ||
        SDL_GetTicks() - m_Impl->lastDrawTicks < kStalledAfterMs ||
        !m_Impl->renderer->takeOverlayChange()) {
        return;
    }
    // A new reference to the same picture, so renderFrame can make the copy lastFrame and free the
    // old one without losing the picture.
    AVFrame* copy = av_frame_clone(m_Impl->lastFrame);
    if (copy == nullptr) {
        return;
    }
    // Decoded frames carry a 32-bit tick count here, which cannot equal this marker.
    copy->pkt_dts = kRepeatedFrameStamp;
    m_Impl->redrawPending = true;
    m_Impl->enqueueForRender(guard, copy);
}

void FramePacer::renderOnMainThread()
{
    std::unique_lock<std::mutex> guard(m_Impl->lock);
    // Trimming in renderFrame can remove frames whose events are still pending, so an event may
    // find the queue empty.
    if (m_Impl->hasRenderThread || m_Impl->renderQueue.empty()) {
        return;
    }
    AVFrame* frame = m_Impl->renderQueue.front();
    m_Impl->renderQueue.pop_front();
    guard.unlock();
    m_Impl->renderFrame(frame);
}
