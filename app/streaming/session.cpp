// The session's main-thread side: preparation, the stream window and its event loop, renderer
// recreation, full-screen handling and toasts.
#include "streaming/session.h"
#include "streaming/micstream.h"
#include "streaming/remainingtimealerts.h"
#include "streaming/sessiontasks.h"

#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"
#include "platform/displayloss.h"
#include "platform/windowframe.h"
#include "platform/windowplacement.h"
#include "presence/richpresencemanager.h"
#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"
#include "streaming/audio/audio.h"
#include "streaming/input/input.h"
#include "streaming/sessionmessages.h"
#include "streaming/streamutils.h"
#include "streaming/video/decoder.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/overlaymanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <openssl/rand.h>

#include <cmath>

namespace {

// How often the stream window's loop lets Qt run its timers and queued calls.
constexpr Uint32 kQtPumpIntervalMs = 10;
// The loop's idle wait before the presence callbacks run.
constexpr Uint32 kPresenceIntervalMs = 1000;
// Between two toasts.
constexpr int kToastGapMs = 50;
// Each remaining-time alert stays on the status overlay this long.
constexpr int kAlertDurationMs = 3000;
// Microphone start retries: while the host is not online, and after a failed start.
constexpr int kMicRetryOfflineMs = 1000;
// The delay before a new microphone start after MicStream::start() has failed.
constexpr int kMicRetryFailedMs = 2000;
// The window icon is square, in pixels.
constexpr int kWindowIconSize = 32;

} // namespace

// One permit: exec acquires it before the stream loop, so a second exec blocks there until the
// permit is released.
QSemaphore Session::s_SessionSlot(1);
// Set in exec just before the stream loop.
std::atomic<Session*> Session::s_ActiveSession{nullptr};
// Set by cancelAll before it cancels the active session.
std::atomic<bool> Session::s_ShuttingDown{false};

// A null prefs falls back to the global preferences; the stream and callback structures start from
// their initialised defaults.
Session::Session(NvComputer* computer, const NvApp& app, StreamingPreferences* prefs)
    : m_Preferences(prefs != nullptr ? prefs : StreamingPreferences::get()), m_Computer(computer),
      m_App(app), m_Audio(new SessionAudio(m_AudioMuted))
{
    StrmInitializeStreamConfiguration(&m_StreamConfig);
    StrmInitializeVideoCallbacks(&m_VideoCallbacks);
    StrmInitializeAudioCallbacks(&m_AudioCallbacks);
}

// Deletes the decoder under the decoder lock, in the same way as every other teardown path.
Session::~Session()
{
    // Normally gone with the loop; a session deleted without running keeps nothing alive.
    destroyDecoder();
    delete m_Audio;
}

// The target box is 80% of the usable area, rounded up and made even by clearing the low bit; for
// example, 1920x1040 gives 1536x832. A stream smaller than the box in both directions, such as
// 1280x720, keeps its own size.
SDL_Rect Session::windowSizeForStream(int streamWidth, int streamHeight,
                                      const SDL_Rect& usableBounds)
{
    SDL_Rect src = {0, 0, streamWidth, streamHeight};
    SDL_Rect dst = {0, 0, int(std::ceil(usableBounds.w * 0.8f)) & ~1,
                    int(std::ceil(usableBounds.h * 0.8f)) & ~1};
    StreamUtils::fitRectToAspect(&src, &dst);
    // The comparison is strict: a stream as wide or as tall as the box takes the fitted size.
    if (streamWidth < dst.w && streamHeight < dst.h) {
        return {0, 0, streamWidth, streamHeight};
    }
    return {0, 0, dst.w, dst.h};
}

// The display is the stream window's own display; before that window exists, it is the SDL display
// whose top-left corner matches the Qt window's screen, and otherwise display 0.
void Session::computeWindowGeometry(int* x, int* y, int* width, int* height)
{
    int display = 0;
    if (m_Window != nullptr) {
        display = SDL_GetWindowDisplayIndex(m_Window);
    } else if (m_QtWindow != nullptr && m_QtWindow->screen() != nullptr) {
        const QRect screen = m_QtWindow->screen()->geometry();
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Qt UI screen is at (%d,%d)", screen.x(),
                    screen.y());
        for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
            SDL_Rect bounds;
            if (SDL_GetDisplayBounds(i, &bounds) != 0) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayBounds(%d) failed: %s", i,
                            SDL_GetError());
            } else if (bounds.x == screen.x() && bounds.y == screen.y()) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL found matching display %d", i);
                display = i;
                break;
            }
        }
    } else if (m_QtWindow != nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Qt window is not associated with a QScreen!");
    }
    // A negative index from a failed lookup becomes display 0.
    display = qMax(display, 0);

    SDL_Rect usable;
    // Without usable bounds, the window takes the stream's own size.
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayUsableBounds() failed: %s",
                    SDL_GetError());
        *width = m_StreamConfig.width;
        *height = m_StreamConfig.height;
    } else {
        const SDL_Rect size =
            windowSizeForStream(m_StreamConfig.width, m_StreamConfig.height, usable);
        *width = size.w;
        *height = size.h;
    }
    *x = *y = SDL_WINDOWPOS_CENTERED_DISPLAY(display);
}

// The hidden test window exists only for initialize's decoder test, and is destroyed whether that
// test succeeds or fails. Each failure after SDL_InitSubSystem quits the video subsystem again,
// keeping the init and quit calls balanced.
bool Session::prepareStream()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     SDL_GetError());
        return false;
    }
    Platform::watchDisplayConnections();

    // Resets the configuration so values from an earlier preparation do not carry over; width and
    // height must be set before computeWindowGeometry reads them.
    StrmInitializeStreamConfiguration(&m_StreamConfig);
    m_StreamConfig.width = m_Preferences->width;
    m_StreamConfig.height = m_Preferences->height;

    int x, y, width, height;
    computeWindowGeometry(&x, &y, &width, &height);
    // First tried with the platform flags, then once more without them.
    SDL_Window* testWindow = SDL_CreateWindow(
        "", x, y, width, height, SDL_WINDOW_HIDDEN | StreamUtils::platformWindowFlags());
    if (testWindow == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Failed to create test window with platform flags: %s", SDL_GetError());
        testWindow = SDL_CreateWindow("", x, y, width, height, SDL_WINDOW_HIDDEN);
        if (testWindow == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Failed to create window for hardware decode test: %s", SDL_GetError());
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            return false;
        }
    }

    const bool ok = initialize(testWindow);
    SDL_DestroyWindow(testWindow);
    if (!ok) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // The warnings are emitted here for the user-interface pages; runStreamLoop shows them again
    // as overlay toasts.
    for (const QString& warning : std::as_const(m_LaunchWarnings)) {
        emit displayLaunchWarning(warning);
    }
    return true;
}

bool Session::initialize(SDL_Window* testWindow)
{
    {
        // Read lock while the computer's fields are read.
        QReadLocker locker(&m_Computer->lock);
        qInfo() << "Server GPU:" << m_Computer->gpuModel;
        qInfo() << "Server GFE version:" << m_Computer->gfeVersion;
    }

    m_VideoCallbacks.setup = drSetup;
    m_StreamConfig.fps = m_Preferences->fps;
    qInfo() << "Setting stream FPS to:" << m_StreamConfig.fps;
    m_StreamConfig.bitrateKbps = m_Preferences->bitrateKbps;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video bitrate: %d kbps", m_StreamConfig.bitrateKbps);

    // Encrypting video costs too much without AES instructions or with few cores; audio is
    // always encrypted.
    m_StreamConfig.encryptionFlags =
        (StreamUtils::hasAesInstructions() && SDL_GetCPUCount() > 2) ? int(0xFFFFFFFF) : 1;

    // A predictable session key would expose the whole stream: without good randomness the
    // launch does not go ahead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(m_StreamConfig.aesKey),
                   sizeof(m_StreamConfig.aesKey)) != 1 ||
        RAND_bytes(reinterpret_cast<unsigned char*>(m_StreamConfig.aesIv), 4) != 1) {
        qWarning() << "[Session] The random source failed; not launching";
        emit displayLaunchError(tr("Unable to create the encryption keys for this stream."));
        return false;
    }

    // Any setting other than 5.1 or 7.1 takes the stereo layout.
    switch (m_Preferences->audioConfig) {
    case StreamingPreferences::AC_51_SURROUND:
        m_StreamConfig.audioLayout = 0x3F06CA;
        break;
    case StreamingPreferences::AC_71_SURROUND:
        m_StreamConfig.audioLayout = 0x63F08CA;
        break;
    default:
        m_StreamConfig.audioLayout = 0x302CA;
        break;
    }
    m_StreamConfig.enableMic = m_Preferences->enableMicrophone ? 1 : 0;
    qInfo() << "[Session] Microphone setting from preferences:" << m_Preferences->enableMicrophone;
    qInfo() << "[Session] StreamConfig.enableMic set to:" << m_StreamConfig.enableMic;

    m_AudioCallbacks.init = arInit;
    m_AudioCallbacks.cleanup = arCleanup;
    m_AudioCallbacks.playSample = arPlaySample;
    // The audio capabilities derive from the layout chosen just above.
    m_AudioCallbacks.capabilities = SessionAudio::rendererCapabilities(m_StreamConfig.audioLayout);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel count: %d",
                (m_StreamConfig.audioLayout >> 8) & 0xFF);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel mask: %X",
                (m_StreamConfig.audioLayout >> 16) & 0xFFFF);

    const bool desktop = StreamUtils::hasDesktopEnvironment();
    // Full screen unless the preference is windowed and a desktop environment exists; without a
    // desktop, windowed mode still streams full screen.
    m_IsFullScreen = !(m_Preferences->windowMode == StreamingPreferences::WM_WINDOWED && desktop);
    // Desktop full screen for any mode other than WM_FULLSCREEN when a desktop exists; otherwise
    // exclusive full screen.
    m_FullScreenFlag = (m_Preferences->windowMode != StreamingPreferences::WM_FULLSCREEN && desktop)
                           ? SDL_WINDOW_FULLSCREEN_DESKTOP
                           : SDL_WINDOW_FULLSCREEN;
    // The first entry of m_Formats becomes the requested video format.
    if (!checkLaunchSettings(testWindow)) {
        return false;
    }
    m_StreamConfig.videoFormats = m_Formats.first();
    return testStreamDecoder(testWindow);
}

// Runs at most once. If the session is cancelled or preparation fails, sessionFinished(0) and
// readyForDeletion are emitted without touching the session slot.
void Session::exec(QWindow* qtWindow)
{
    if (m_Executed) {
        qWarning() << "[Session] exec called twice";
        return;
    }
    m_Executed = true;
    m_QtWindow = qtWindow;
    if (cancelled() || !prepareStream()) {
        emit sessionFinished(0);
        emit readyForDeletion();
        return;
    }
    // Blocks until no other session holds the slot.
    s_SessionSlot.acquire();
    s_ActiveSession = this;
    runStreamLoop();
}

// Without userInput, Qt runs its timers and queued calls, but user input events wait.
void Session::pumpQtEvents(bool userInput)
{
    QCoreApplication::processEvents(userInput ? QEventLoop::AllEvents
                                              : QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::sendPostedEvents();
}

void Session::cancel()
{
    // Only the first call does anything; later calls return at once.
    if (m_Cancelled.exchange(true)) {
        return;
    }
    qInfo() << "[Session] Cancel requested";
    {
        // Taken so that aborting cannot race the launch thread setting or clearing m_LaunchHttp.
        std::lock_guard<std::mutex> guard(m_LaunchLock);
        if (m_LaunchHttp != nullptr) {
            m_LaunchHttp->abort();
        }
    }
    // Interrupts the connection only while the engine is starting.
    if (m_EngineStarting) {
        StrmInterruptConnection();
    }
    if (get() == this) {
        // Ends the stream window's loop; harmless while the window is not up yet.
        pushQuitEvent();
    }
}

QString Session::errorCodeText(int errorCode) const
{
    return ::errorCodeText(errorCode);
}

void Session::abandonActive()
{
    Session* session = get();
    // The exchange makes StrmStopConnection run at most once per session, across every caller.
    if (session != nullptr && !session->m_EngineStopped.exchange(true)) {
        qWarning() << "[Session] Ending the stream at once";
        StrmStopConnection();
    }
}

// Marks shutdown first, then cancels whichever session is active.
void Session::cancelAll()
{
    s_ShuttingDown = true;
    if (Session* session = get()) {
        session->cancel();
    }
}

void Session::runStreamLoop()
{
    m_IgnoreAspectRatio = m_Preferences->ignoreAspectRatio;
    m_InputHandler =
        new SessionInputHandler(m_Preferences, m_StreamConfig.width, m_StreamConfig.height, this);

    // The launch request blocks; the user-interface thread keeps its pages alive meanwhile, and
    // their Cancel button working.
    {
        // Waits in 10 ms slices, pumping Qt events between them, user input included.
        AsyncConnectionStartThread* worker = new AsyncConnectionStartThread(this);
        worker->start();
        while (!worker->wait(10)) {
            pumpQtEvents(true);
        }
        // One more pump delivers what the worker posted while it was finishing.
        pumpQtEvents(true);
        // A cancel that arrives during the launch counts as a failed connection.
        m_ConnectionSucceeded = worker->succeeded() && !cancelled();
        delete worker;
    }

    // On failure, the input handler is freed and the video subsystem is quit before cleanup
    // starts.
    if (!m_ConnectionSucceeded) {
        delete m_InputHandler;
        m_InputHandler = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        startCleanupTask();
        return;
    }

    // The alerts reach the status overlay as 3-second toasts; start runs before the window exists,
    // so polling begins at once.
    m_RemainingTime = new RemainingTimeAlerts(
        m_Preferences, [this](const QString& text) { showOverlayToast(text, kAlertDurationMs); },
        this);
    m_RemainingTime->start();

    // On this failure path the alerts object is deleted, which stops its polling.
    if (!createStreamWindow()) {
        delete m_RemainingTime;
        m_RemainingTime = nullptr;
        emit displayLaunchError(
            tr("Unable to create the stream window: %1").arg(QString::fromUtf8(SDL_GetError())));
        delete m_InputHandler;
        m_InputHandler = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        startCleanupTask();
        return;
    }

    m_InputHandler->setWindow(m_Window);
    setWindowIcon();
    // The connecting page only logs the launch warnings and is gone by now: the stream shows
    // them, one after the other.
    for (const QString& warning : std::as_const(m_LaunchWarnings)) {
        showOverlayToast(warning);
    }
    // The display mode is chosen before the window enters full screen, so exclusive full screen
    // uses it.
    pickFullscreenDisplayMode();
    if (m_IsFullScreen) {
        // The windowed place is saved first, so switchFullscreenState can restore it later.
        rememberWindowedPlace();
        SDL_SetWindowFullscreen(m_Window, m_FullScreenFlag);
        Platform::applyWindowPlacement(m_Window);
    }

    SDL_StopTextInput();
    if (m_Preferences->keepAwake) {
        SDL_DisableScreenSaver();
    }
    // Asks SDL for 1 ms timer resolution while streaming; it is set back to 0 during teardown.
    SDL_SetHint(SDL_HINT_TIMER_RESOLUTION, "1");
    // The window's display, remembered so display changes can be detected.
    m_DisplayIndex = SDL_GetWindowDisplayIndex(m_Window);
    m_EndedUnexpectedly = false;
    m_RichPresence = new RichPresenceManager(m_Preferences, m_App.name);
    Overlay::overlayController().setOverlayState(Overlay::OverlayStats,
                                                 m_Preferences->showPerformanceOverlay);
    // Lets the renderer ask for a window-event flush through the static flushWindowEvents.
    SdlRenderer::setWindowEventFlusher(flushWindowEvents);

    // Returns on SDL_QUIT, or when a renderer cannot be recreated.
    runEventLoop();
    // Frees cursor-shape records that were queued but never handled.
    freeQueuedCursorShapes();
    // Deleted before teardown, which stops the countdown and polling and aborts a request still in
    // flight.
    delete m_RemainingTime;
    m_RemainingTime = nullptr;
    // A toast still up or queued would otherwise stay on the status panel of the next stream.
    m_ToastQueue.clear();
    if (m_ToastTimer != nullptr) {
        m_ToastTimer->stop();
    }
    m_ToastShowing = false;
    Overlay::overlayController().setStatusToastLock(false);
    Overlay::overlayController().setOverlayState(Overlay::OverlayStatus, false);

    // Teardown, main thread.
    SdlRenderer::setWindowEventFlusher(nullptr);
    m_InputHandler->setCaptureActive(false);
    SDL_EnableScreenSaver();
    SDL_SetHint(SDL_HINT_TIMER_RESOLUTION, "0");
    // Releases keys that are still held, so none stays pressed on the host.
    m_InputHandler->raiseAllKeys();
    delete m_InputHandler;
    m_InputHandler = nullptr;
    destroyDecoder();
    // In windowed mode, the Qt window copies the stream window's minimised state.
    if (!m_IsFullScreen && m_QtWindow != nullptr) {
        if (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_MINIMIZED) {
            m_QtWindow->setWindowStates(m_QtWindow->windowStates() | Qt::WindowMinimized);
        } else {
            m_QtWindow->setWindowStates(m_QtWindow->windowStates() & ~Qt::WindowMinimized);
        }
    }
    SDL_DestroyWindow(m_Window);
    m_Window = nullptr;
    SDL_FreeSurface(m_IconSurface);
    m_IconSurface = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    startCleanupTask();
    delete m_RichPresence;
    m_RichPresence = nullptr;
}

bool Session::createStreamWindow()
{
    // Set before the window is created, so it takes effect for that window.
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);

    Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    // A windowed stream starts maximised or minimised as the Qt window is.
    if (!m_IsFullScreen && m_QtWindow != nullptr) {
        if (m_QtWindow->windowStates() & Qt::WindowMaximized) {
            flags |= SDL_WINDOW_MAXIMIZED;
        }
        if (m_QtWindow->windowStates() & Qt::WindowMinimized) {
            flags |= SDL_WINDOW_MINIMIZED;
        }
    }
    QString title;
    {
        QReadLocker locker(&m_Computer->lock);
        title = m_Computer->name;
    }
    int x, y, width, height;
    computeWindowGeometry(&x, &y, &width, &height);
    // Kept alive across both create attempts.
    const QByteArray utf8Title = title.toUtf8();
    m_Window = SDL_CreateWindow(utf8Title.constData(), x, y, width, height,
                                flags | StreamUtils::platformWindowFlags());
    if (m_Window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "SDL_CreateWindow() failed with platform flags: %s", SDL_GetError());
        m_Window = SDL_CreateWindow(utf8Title.constData(), x, y, width, height, flags);
        if (m_Window == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed: %s",
                         SDL_GetError());
            return false;
        }
    }
    if (m_QtWindow != nullptr) {
        Platform::copyDarkTitleBar(m_QtWindow, m_Window);
    }
    return true;
}

void Session::setWindowIcon()
{
    QSvgRenderer svg(QString::fromLatin1(AppIdentity::kWindowIcon));
    // Rendered onto a transparent 32x32 image first.
    QImage icon(kWindowIconSize, kWindowIconSize, QImage::Format_RGBA8888);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        svg.render(&painter);
    }
    // The surface only borrows the pixels; a copy lives as long as the surface.
    m_IconSurface = SDL_CreateRGBSurfaceWithFormat(0, kWindowIconSize, kWindowIconSize, 32,
                                                   SDL_PIXELFORMAT_ABGR8888);
    if (m_IconSurface == nullptr) {
        return;
    }
    // Copied row by row, 32 x 4 = 128 bytes each, because the surface's pitch may differ from the
    // image's row length.
    for (int row = 0; row < kWindowIconSize; row++) {
        memcpy(static_cast<uint8_t*>(m_IconSurface->pixels) + row * m_IconSurface->pitch,
               icon.constScanLine(row), size_t(kWindowIconSize) * 4);
    }
    // The surface is kept until teardown frees it.
    SDL_SetWindowIcon(m_Window, m_IconSurface);
}

void Session::runEventLoop()
{
    Uint32 lastPump = SDL_GetTicks();
    Uint32 lastEvent = SDL_GetTicks();
    for (;;) {
        SDL_Event event;
        // Waits up to 10 ms for an event.
        const bool got = SDL_WaitEventTimeout(&event, int(kQtPumpIntervalMs)) != 0;
        const Uint32 now = SDL_GetTicks();
        // Qt is pumped when 10 ms have passed or the wait timed out; the unsigned subtraction
        // stays correct when SDL_GetTicks wraps around.
        if (now - lastPump >= kQtPumpIntervalMs || !got) {
            pumpQtEvents();
            lastPump = now;
            // Overlays are refreshed at the same rate as the Qt pump.
            if (m_Decoder != nullptr) {
                m_Decoder->refreshOverlays();
            }
        }
        if (!got) {
            // Presence callbacks run after 1 s without events; key, button and window events also
            // run them directly.
            if (now - lastEvent >= kPresenceIntervalMs) {
                m_RichPresence->runCallbacks();
                lastEvent = now;
            }
            continue;
        }
        // Any event resets the idle time.
        lastEvent = now;

        switch (event.type) {
        case SDL_QUIT:
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Quit event received");
            return;
        case SDL_WINDOWEVENT:
            handleWindowEvent(event.window);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            m_RichPresence->runCallbacks();
            m_InputHandler->handleKeyEvent(event.key);
            break;
        case SDL_MOUSEMOTION:
            m_InputHandler->handleMouseMotionEvent(event.motion);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            m_RichPresence->runCallbacks();
            m_InputHandler->handleMouseButtonEvent(event.button);
            break;
        case SDL_MOUSEWHEEL:
            m_InputHandler->handleMouseWheelEvent(event.wheel);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            m_RichPresence->runCallbacks();
            m_InputHandler->handleGamepadEvent(event);
            break;
        case SDL_JOYDEVICEADDED:
        case SDL_JOYBATTERYUPDATED:
        case SDL_CONTROLLERAXISMOTION:
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
        case SDL_CONTROLLERTOUCHPADDOWN:
        case SDL_CONTROLLERTOUCHPADMOTION:
        case SDL_CONTROLLERTOUCHPADUP:
        case SDL_CONTROLLERSENSORUPDATE:
            m_InputHandler->handleGamepadEvent(event);
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
        case SDL_FINGERMOTION:
            m_InputHandler->handleTouchFingerEvent(event.tfinger);
            break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer by internal request: %d",
                        event.type);
            // If the renderer cannot be rebuilt, the stream ends.
            if (!recreateRenderer()) {
                return;
            }
            break;
        case SDL_USEREVENT:
            handleUserEvent(event.user);
            break;
        default:
            break;
        }
    }
}

void Session::handleUserEvent(const SDL_UserEvent& event)
{
    switch (event.code) {
    case UEV_RENDER_FRAME:
        // The render event may outlive the decoder that asked for it.
        if (m_Decoder != nullptr) {
            m_Decoder->renderPendingFrame();
        }
        break;
    case UEV_WINDOW_FLUSH_DONE:
        // Each flush request adds one to the depth, and the last of its done events compares the
        // window size with the size recorded in recreateRenderer.
        if (--m_WindowEventFlushDepth == 0 && m_Decoder != nullptr) {
            // A resize that arrived while the renderer was being made was dropped with the
            // stale events; the renderer would keep drawing for the old size.
            int width = 0, height = 0;
            SDL_GetWindowSize(m_Window, &width, &height);
            if (width != m_RendererWindowWidth || height != m_RendererWindowHeight) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Recreating renderer: the window became %dx%d while it was made", width,
                            height);
                if (!recreateRenderer()) {
                    pushQuitEvent();
                }
            }
        }
        break;
    case UEV_CURSOR_SHAPE:
        // handleCursorShape takes ownership of the record and frees it.
        handleCursorShape(static_cast<CursorShapeRecord*>(event.data1));
        break;
    case UEV_MOUSE_MODE_HINT:
        // The mode bits travel inside the data1 pointer value.
        handleMouseModeHint(int(reinterpret_cast<intptr_t>(event.data1)));
        break;
    case UEV_INPUT_TIMER:
        if (m_InputHandler != nullptr) {
            m_InputHandler->handleTimerEvent(event);
        }
        break;
    // These events are accepted and ignored.
    case UEV_RUMBLE:
    case UEV_RUMBLE_TRIGGERS:
    case UEV_MOTION_STATE:
    case UEV_CONTROLLER_LED:
    default:
        break;
    }
}

void Session::freeQueuedCursorShapes()
{
    // Shapes still queued carry heap records that nobody else would free.
    SDL_Event events[16];
    int count;
    // Drains every queued user event, not only cursor shapes; all other kinds are dropped as well.
    while ((count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT)) > 0) {
        for (int i = 0; i < count; i++) {
            if (events[i].user.code == UEV_CURSOR_SHAPE) {
                CursorShapeRecord* record = static_cast<CursorShapeRecord*>(events[i].user.data1);
                if (record != nullptr) {
                    free(record->data);
                    free(record);
                }
            }
        }
    }
}

// Once the record is non-null, it and its data are freed on every path.
void Session::handleCursorShape(CursorShapeRecord* record)
{
    if (record == nullptr) {
        return;
    }
    // A type of 0, or an empty size, means nothing to apply.
    if (record->type == 0 || record->width == 0 || record->height == 0) {
        // Nothing to draw.
    } else if (get() == nullptr || m_InputHandler == nullptr) {
        qInfo() << "[CursorShape] No active session or input handler, ignoring cursor shape";
    } else {
        m_InputHandler->setCursorShape(*record);
    }
    free(record->data);
    free(record);
}

void Session::handleMouseModeHint(int bits)
{
    // Bit 0 asks for relative mode and bit 1 for a visible cursor; for example, 3 sets both.
    const bool suggestRelative = (bits & 1) != 0;
    const bool cursorVisible = (bits & 2) != 0;
    qInfo().nospace() << "[MouseMode] Processing suggestion on main thread: suggestRelative="
                      << suggestRelative << ", cursorVisible=" << cursorVisible;
    if (get() == nullptr) {
        qInfo() << "[MouseMode] No active session, ignoring suggestion";
    } else if (m_Preferences == nullptr) {
        qInfo() << "[MouseMode] No preferences in session, ignoring suggestion";
    } else if (!m_Preferences->autoSwitchMouseModeOnFullscreen) {
        qInfo() << "[MouseMode] Auto-switch is disabled by user, ignoring suggestion";
    } else if (m_InputHandler == nullptr) {
        qInfo() << "[MouseMode] No input handler available, ignoring suggestion";
    } else {
        m_InputHandler->handleMouseModeSuggestion(suggestRelative, cursorVisible);
    }
}

void Session::stretchPreferenceChanged()
{
    // The decoder reads this member live, through liveIgnoreAspectRatio.
    m_IgnoreAspectRatio = m_Preferences->ignoreAspectRatio;
}

// The first switch handles focus, mute and mouse-leave for any window event. The second switch
// lets through only size changes while not minimised, the first show before a decoder exists, and
// display changes; these go to the decoder or make a new renderer.
void Session::handleWindowEvent(const SDL_WindowEvent& event)
{
    switch (event.event) {
    case SDL_WINDOWEVENT_LEAVE:
        m_InputHandler->notifyMouseLeave();
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        // Any regained focus unmutes, whatever the muteOnFocusLoss preference says.
        m_AudioMuted = false;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (m_Preferences->muteOnFocusLoss) {
            m_AudioMuted = true;
        }
        m_InputHandler->notifyFocusLost();
        break;
    default:
        break;
    }
    m_RichPresence->runCallbacks();

    const bool minimised = (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_MINIMIZED) != 0;
    switch (event.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        if (minimised) {
            return;
        }
        break;
    case SDL_WINDOWEVENT_SHOWN:
        if (minimised || m_Decoder != nullptr) {
            return;
        }
        break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        break;
    default:
        return;
    }

    // Window events that arrive before the flush's done event are dropped.
    if (m_WindowEventFlushDepth > 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Dropping window event during flush: %d (%d %d)",
                    event.event, event.data1, event.data2);
        return;
    }

    if (m_Decoder != nullptr) {
        WindowChangeInfo info;
        info.window = m_Window;
        if (event.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            info.stateChangeFlags |= WindowChangeInfo::kSizeChanged;
            info.width = event.data1;
            info.height = event.data2;
        }
        const int display = SDL_GetWindowDisplayIndex(m_Window);
        if (display != m_DisplayIndex) {
            info.stateChangeFlags |= WindowChangeInfo::kDisplayChanged;
            info.displayIndex = display;
        }

        // A display change between displays whose refresh rates differ, or whose modes cannot be
        // read, always recreates the renderer.
        bool absorb = true;
        if (info.stateChangeFlags & WindowChangeInfo::kDisplayChanged) {
            SDL_DisplayMode oldMode, newMode;
            if (SDL_GetCurrentDisplayMode(m_DisplayIndex, &oldMode) != 0 ||
                SDL_GetCurrentDisplayMode(display, &newMode) != 0 ||
                oldMode.refresh_rate != newMode.refresh_rate) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Forcing renderer recreation due to refresh rate change between "
                            "displays");
                absorb = false;
            }
        }
        // When the decoder absorbs the change, no renderer is made and the new display is
        // remembered.
        if (absorb && m_Decoder->absorbWindowChange(info)) {
            if (info.stateChangeFlags & WindowChangeInfo::kDisplayChanged) {
                pickFullscreenDisplayMode();
                m_DisplayIndex = display;
            }
            return;
        }
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer for window event: %d (%d %d)",
                event.event, event.data1, event.data2);
    if (!recreateRenderer()) {
        pushQuitEvent();
    }
}

bool Session::recreateRenderer()
{
    // The decoder lock is held from deletion until the new decoder is ready, and is released on
    // both the failure and the success path.
    SDL_AtomicLock(&m_DecoderLock);
    delete m_Decoder;
    m_Decoder = nullptr;

    // Window events queued by the old renderer describe a window it no longer draws.
    SDL_PumpEvents();
    // While the depth is above zero, handleWindowEvent drops the window events already queued
    // before the done event.
    requestWindowEventFlush();

    const int display = SDL_GetWindowDisplayIndex(m_Window);
    if (display != m_DisplayIndex) {
        pickFullscreenDisplayMode();
        m_DisplayIndex = display;
    }
    SDL_PumpEvents();
    // Reset events raised by tearing down the old renderer would otherwise trigger yet another
    // recreation.
    SDL_FlushEvent(SDL_RENDER_TARGETS_RESET);
    SDL_FlushEvent(SDL_RENDER_DEVICE_RESET);

    DecoderParams params;
    params.window = m_Window;
    params.videoDecoderSelection = m_Preferences->videoDecoderSelection;
    params.videoFormat = m_ActiveVideoFormat;
    params.width = m_ActiveVideoWidth;
    params.height = m_ActiveVideoHeight;
    params.frameRate = m_ActiveVideoFrameRate;
    params.enableVsync = m_Preferences->enableVsync;
    // Frame pacing is used only together with V-sync.
    params.enableFramePacing = m_Preferences->enableVsync && m_Preferences->framePacing;
    params.ignoreAspectRatio = m_Preferences->ignoreAspectRatio;
    // Passing a pointer lets a changed stretch preference take effect without a new renderer.
    params.liveIgnoreAspectRatio = &m_IgnoreAspectRatio;

    SDL_DisplayMode mode = {};
    const bool exclusive =
        (SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN;
    const int readMode = exclusive ? SDL_GetWindowDisplayMode(m_Window, &mode)
                                   : SDL_GetCurrentDisplayMode(display, &mode);
    // An unreadable or zero refresh rate counts as 60 Hz.
    const int refreshRate = (readMode == 0 && mode.refresh_rate > 0) ? mode.refresh_rate : 60;
    // For example, a 60 Hz display with a 120 fps stream gives 65 < 120, so V-sync is disabled; a
    // 59 Hz display with a 60 fps stream keeps it.
    if (refreshRate + 5 < params.frameRate) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Disabling V-sync because refresh rate limit exceeded");
        params.enableVsync = false;
        params.enableFramePacing = false;
    }

    // Recorded for the size check done when the flush completes.
    SDL_GetWindowSize(m_Window, &m_RendererWindowWidth, &m_RendererWindowHeight);
    // Asked before the decoder's thread starts taking units.
    const bool startIntact = StrmVideoStartIntact();
    m_Decoder = createVideoDecoder(params);
    if (m_Decoder == nullptr) {
        SDL_AtomicUnlock(&m_DecoderLock);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to recreate decoder after reset");
        emit displayLaunchError(tr("Unable to initialize video decoder. Please check your "
                                   "streaming settings and try again."));
        return false;
    }
    // Mouse capture turns on with the first decoder that succeeds, and only then.
    if (!m_MouseCaptureActivated) {
        m_MouseCaptureActivated = true;
        m_InputHandler->setCaptureActive(true);
    }
    // A renderer may have replaced the window (SDL does so to give it a GL context), and a new
    // window starts where no window manager has placed it.
    Platform::applyWindowPlacement(m_Window);
    // The first decoder starts from the host's first key frame, which the engine still holds; a
    // request would only make the host send another.
    if (startIntact) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "The stream still starts at its first key frame; no IDR frame requested");
    } else {
        StrmRequestIdrFrame();
    }
    m_Decoder->setHdrActive(StrmGetCurrentHostDisplayHdrMode());
    m_InputHandler->updatePointerRegionLock();
    SDL_AtomicUnlock(&m_DecoderLock);
    return true;
}

void Session::pushQuitEvent()
{
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

void Session::destroyDecoder()
{
    SDL_AtomicLock(&m_DecoderLock);
    delete m_Decoder;
    m_Decoder = nullptr;
    SDL_AtomicUnlock(&m_DecoderLock);
}

// Each request is paired with one UEV_WINDOW_FLUSH_DONE, which lowers the depth again.
void Session::requestWindowEventFlush()
{
    m_WindowEventFlushDepth++;
    postUserEvent(UEV_WINDOW_FLUSH_DONE, 0, 0);
}

// Static for the renderer's use; does nothing when no session is active.
void Session::flushWindowEvents()
{
    if (Session* session = get()) {
        session->requestWindowEventFlush();
    }
}

// Prefers a mode at the desktop resolution whose refresh rate is a multiple of the stream fps,
// taking the highest such rate. Failing that, it looks for a mode at least as large as the stream
// with such a rate, nearest to the stream's aspect ratio. Failing both, it uses the desktop mode.
// For example, at 60 fps a 120 Hz mode qualifies and a 144 Hz mode does not.
void Session::pickFullscreenDisplayMode()
{
    const int display = SDL_GetWindowDisplayIndex(m_Window);
    SDL_DisplayMode desktop;
    if (SDL_GetDesktopDisplayMode(display, &desktop) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode() failed: %s",
                     SDL_GetError());
        return;
    }

    SDL_DisplayMode best = {};
    bool found = false;
    const int fps = m_StreamConfig.fps;
    // A negative display index yields no modes.
    const int modes = display >= 0 ? SDL_GetNumDisplayModes(display) : 0;
    for (int i = 0; i < modes; i++) {
        SDL_DisplayMode mode;
        if (SDL_GetDisplayMode(display, i, &mode) != 0 || mode.refresh_rate <= 0) {
            continue;
        }
        // An fps of 0 rules out every mode, which leads to the desktop fallback.
        if (mode.w == desktop.w && mode.h == desktop.h && fps > 0 && mode.refresh_rate % fps == 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Found display mode with desktop resolution: %dx%dx%d", mode.w, mode.h,
                        mode.refresh_rate);
            if (!found || mode.refresh_rate > best.refresh_rate) {
                best = mode;
                found = true;
            }
        }
    }
    if (!found) {
        const float videoAspect =
            float(m_StreamConfig.width) / float(qMax(1, m_StreamConfig.height));
        for (int i = 0; i < modes; i++) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(display, i, &mode) != 0 || mode.refresh_rate <= 0) {
                continue;
            }
            if (mode.w >= m_StreamConfig.width && mode.h >= m_StreamConfig.height && fps > 0 &&
                mode.refresh_rate % fps == 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Found display mode with video resolution: %dx%dx%d", mode.w, mode.h,
                            mode.refresh_rate);
                const float distance = std::fabs(float(mode.w) / float(mode.h) - videoAspect);
                const float bestDistance =
                    found ? std::fabs(float(best.w) / float(best.h) - videoAspect) : 0.0f;
                // A later mode replaces the best one only if its rate is no lower and its aspect
                // ratio is no farther off.
                if (!found ||
                    (mode.refresh_rate >= best.refresh_rate && distance <= bestDistance)) {
                    best = mode;
                    found = true;
                }
            }
        }
    }
    if (!found) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "No matching display mode found; using desktop mode");
        best = desktop;
    }
    // The choice is logged only for exclusive full screen.
    if ((SDL_GetWindowFlags(m_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chosen best display mode: %dx%dx%d", best.w,
                    best.h, best.refresh_rate);
    }
    // Always set; SDL applies this mode when the window is in exclusive full screen.
    SDL_SetWindowDisplayMode(m_Window, &best);
}

void Session::rememberWindowedPlace()
{
    SDL_GetWindowPosition(m_Window, &m_WindowedPlace.x, &m_WindowedPlace.y);
    SDL_GetWindowSize(m_Window, &m_WindowedPlace.w, &m_WindowedPlace.h);
}

void Session::switchFullscreenState()
{
    if (m_Window == nullptr) {
        return;
    }
    // The decoder is destroyed before the window changes mode.
    destroyDecoder();
    if (SDL_GetWindowFlags(m_Window) & m_FullScreenFlag) {
        SDL_SetWindowFullscreen(m_Window, 0);
        // The saved windowed size and position are restored only if one was saved.
        if (m_WindowedPlace.w > 0 && m_WindowedPlace.h > 0) {
            SDL_SetWindowSize(m_Window, m_WindowedPlace.w, m_WindowedPlace.h);
            SDL_SetWindowPosition(m_Window, m_WindowedPlace.x, m_WindowedPlace.y);
        }
    } else {
        rememberWindowedPlace();
        SDL_SetWindowFullscreen(m_Window, m_FullScreenFlag);
    }
    Platform::applyWindowPlacement(m_Window);
    // Keyboard grab and pointer lock follow the new state.
    m_InputHandler->updateKeyboardGrabState();
    m_InputHandler->updatePointerRegionLock();
}

// ---- Toasts and notices ---------------------------------------------------------------------

void Session::showUiToast(const QString& text)
{
    emit displayLaunchWarning(text);
}

void Session::showOverlayToast(const QString& text)
{
    showOverlayToast(text, kDefaultToastDurationMs);
}

void Session::showOverlayToast(const QString& text, int durationMs)
{
    // Calls from other threads are queued onto the session's own thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text, durationMs] { showOverlayToast(text, durationMs); },
            Qt::QueuedConnection);
        return;
    }
    // A duration of 0 or less keeps the current one; each toast runs for the duration that is set
    // when it starts showing.
    if (durationMs > 0) {
        m_ToastDurationMs = durationMs;
    }
    m_ToastQueue.append(text);
    // Starts the chain only when no toast is up; otherwise the text waits in the queue.
    if (!m_ToastShowing) {
        showNextToast();
    }
}

void Session::showNextToast()
{
    // An empty queue ends the chain.
    if (m_ToastQueue.isEmpty()) {
        m_ToastShowing = false;
        return;
    }
    const QByteArray text = m_ToastQueue.takeFirst().toUtf8();
    Overlay::OverlayController& overlays = Overlay::overlayController();
    overlays.updateOverlayText(Overlay::OverlayStatus, text.constData());
    // The lock holds the status overlay for the toast until hideToast releases it.
    overlays.setStatusToastLock(true);
    overlays.setOverlayState(Overlay::OverlayStatus, true);
    m_ToastShowing = true;
    // The timer is made on first use; each toast restarts it.
    if (m_ToastTimer == nullptr) {
        m_ToastTimer = new QTimer(this);
        m_ToastTimer->setSingleShot(true);
        connect(m_ToastTimer, &QTimer::timeout, this, &Session::hideToast);
    }
    m_ToastTimer->start(m_ToastDurationMs);
}

void Session::hideToast()
{
    Overlay::OverlayController& overlays = Overlay::overlayController();
    overlays.setStatusToastLock(false);
    overlays.setOverlayState(Overlay::OverlayStatus, false);
    // The next toast follows after a 50 ms gap.
    QTimer::singleShot(kToastGapMs, this, &Session::showNextToast);
}

void Session::updateGamepadMouseNotice(bool enabled)
{
    // Counts enable and disable calls, so the notice stays up while any enable is unmatched.
    m_MouseEmulationCount += enabled ? 1 : -1;
    Overlay::OverlayController& overlays = Overlay::overlayController();
    if (m_MouseEmulationCount <= 0) {
        overlays.setOverlayState(Overlay::OverlayStatus, false);
    } else {
        overlays.updateOverlayText(
            Overlay::OverlayStatus,
            tr("Gamepad mouse mode active\nLong press Start to deactivate").toUtf8().constData());
        overlays.setOverlayState(Overlay::OverlayStatus, true);
    }
}

void Session::startMicrophone()
{
    // Set first, so that a retry scheduled below will start the microphone again.
    m_MicWanted = true;
    qInfo() << "[Session] startMicrophone() called";
    qInfo() << "[Session] m_MicStream pointer:" << (m_MicStream != nullptr ? "not null" : "null");
    qInfo() << "[Session] m_Computer:" << (m_Computer != nullptr ? "exists" : "null");
    NvComputer::ComputerState state = NvComputer::CS_UNKNOWN;
    if (m_Computer != nullptr) {
        QReadLocker locker(&m_Computer->lock);
        state = m_Computer->state;
    }
    qInfo() << "[Session] Computer state:" << state;
    // With no microphone port, start returns without scheduling a retry.
    if (MicPortNumber == 0) {
        qInfo() << "[Session] Server does not support microphone (MicPortNumber = 0), skipping "
                   "microphone start";
        return;
    }
    qInfo() << "[Session] Server supports microphone (MicPortNumber =" << MicPortNumber << ")";
    // Any existing stream is stopped and replaced.
    if (m_MicStream != nullptr) {
        qInfo() << "[Session] Existing microphone stream found, forcing cleanup";
        m_MicStream->stop();
        delete m_MicStream;
        m_MicStream = nullptr;
        qInfo() << "[Session] Existing microphone stream cleaned up";
    }
    // While the host is not online, another attempt follows in 1 s.
    if (state != NvComputer::CS_ONLINE) {
        qWarning() << "[Session] Computer not online, retrying microphone start in 1 second";
        QTimer::singleShot(kMicRetryOfflineMs, this, &Session::retryMicrophone);
        return;
    }
    qInfo() << "[Session] Creating new microphone stream...";
    m_MicStream = new MicStream(this);
    connect(m_MicStream, &MicStream::stoppedAfterFailures, this, [this] {
        showOverlayToast(tr("The microphone stopped: the host did not take its sound."));
    });
    // On success no retry is scheduled.
    if (m_MicStream->start()) {
        qInfo() << "[Session] Microphone started successfully";
        return;
    }
    delete m_MicStream;
    m_MicStream = nullptr;
    qWarning() << "[Session] Microphone start failed, will retry in 2 seconds";
    if (!m_MicFailureShown) {
        // Once per stream: the stream goes on, and the retries keep trying quietly.
        m_MicFailureShown = true;
        showOverlayToast(tr("The microphone could not be started; the stream goes on without it."));
    }
    // Retries continue every 2 s while the microphone is wanted.
    QTimer::singleShot(kMicRetryFailedMs, this, &Session::retryMicrophone);
}

void Session::retryMicrophone()
{
    // A retry due after the user turned the microphone off, or after the stream ended, does
    // nothing.
    if (m_MicWanted) {
        startMicrophone();
    }
}

void Session::stopMicrophone()
{
    // Clearing the flag makes any pending retry do nothing.
    m_MicWanted = false;
    qInfo() << "[Session] stopMicrophone() called";
    qInfo() << "[Session] m_MicStream pointer:" << (m_MicStream != nullptr ? "not null" : "null");
    if (m_MicStream == nullptr) {
        qInfo() << "[Session] No microphone stream to stop";
        return;
    }
    qInfo() << "[Session] Calling m_MicStream->stop()...";
    m_MicStream->stop();
    qInfo() << "[Session] m_MicStream->stop() completed";
    qInfo() << "[Session] Deleting m_MicStream...";
    delete m_MicStream;
    m_MicStream = nullptr;
    qInfo() << "[Session] Microphone stopped and cleaned up";
}
