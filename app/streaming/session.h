// One streaming session: one connection to one application on one host, from launch to cleanup.
//
// Ownership: created by the launcher (or a list model), which owns it and may delete it after
// `readyForDeletion`. The host record is not owned. A session runs `exec` once.
//
// Threads:
// - `exec`, the stream window's event loop, the input handler, every decoder creation and
//   destruction and the toasts run on the thread that called `exec` (the user-interface thread).
// - The launch or resume request and the engine start run on an "Async Conn Start" thread that
//   `exec` waits for.
// - The engine's callbacks run on engine threads; they reach the session through `activeSession`
//   and post SDL user events for work that must happen on the main thread.
// - The cleanup task runs on the global thread pool; it stops the engine and, last of all,
//   releases `sessionSlot` and emits `readyForDeletion`.
// Signals are emitted from whichever thread does the work; consumers use queued connections.
#pragma once

#include "hosts/nvapp.h"
#include "streaming/input/cursorimage.h"
#include "streaming/launchplan.h"
#include "streaming/videoformats.h"

#include "Strm.h"

#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <SDL.h>

#include <atomic>
#include <mutex>

class IVideoDecoder;
struct DecoderParams;
class NvComputer;
class NvHTTP;
class MicStream;
class RemainingTimeAlerts;
class RichPresenceManager;
class SessionAudio;
class SessionInputHandler;
class StreamingPreferences;
class QTimer;

class Session : public QObject
{
    Q_OBJECT

public:
    // Codes of the SDL user events that carry work to the main thread.
    enum UserEventCode
    {
        UEV_RENDER_FRAME = 0,
        UEV_WINDOW_FLUSH_DONE = 100,
        UEV_RUMBLE = 101,
        UEV_RUMBLE_TRIGGERS = 102,
        UEV_MOTION_STATE = 103,
        UEV_CONTROLLER_LED = 104,
        UEV_MOUSE_MODE_HINT = 105,
        UEV_CURSOR_SHAPE = 107, // data1: a CursorShapeRecord the receiver frees
        UEV_INPUT_TIMER = 110,  // an input-handler timer expired (SDL's timer thread posts it)
    };

    static constexpr int kDefaultToastDurationMs = 3000;

    // `prefs` null: the process-wide preferences.
    Session(NvComputer* computer, const NvApp& app, StreamingPreferences* prefs = nullptr);
    ~Session() override;

    Q_INVOKABLE void exec(QWindow* qtWindow);
    Q_INVOKABLE void showUiToast(const QString& text);
    Q_INVOKABLE void showOverlayToast(const QString& text, int durationMs);
    Q_INVOKABLE void showOverlayToast(const QString& text);
    Q_INVOKABLE bool wasTerminatedByExternal() const { return m_TerminatedByExternal; }
    // Any thread: ends the launch (the pending host request is aborted) or the stream as soon as
    // it can. The session then finishes in order, without an error message.
    Q_INVOKABLE void cancel();
    // Any thread: the process is shutting down. The running session is cancelled and a session
    // that has not started yet ends at once.
    static void cancelAll();
    // Any thread, when the process must end at once (its display is gone): stops the engine so
    // the host learns the stream is over. Nothing else of the cleanup runs.
    static void abandonActive();
    // An error code of `stageFailed` or a termination as the user should read it.
    Q_INVOKABLE QString errorCodeText(int errorCode) const;

    // For the input handler, the microphone and the decoder (main thread unless stated).
    Q_INVOKABLE void startMicrophone();
    Q_INVOKABLE void stopMicrophone();
    void retryMicrophone();
    void switchFullscreenState();
    void updateGamepadMouseNotice(bool enabled);
    // The stretch preference changed; renderers draw accordingly from the next frame.
    void stretchPreferenceChanged();
    // Any thread: asks the loop to drop the window events queued until now.
    void requestWindowEventFlush();

    // The running session, or null; valid while `sessionSlot` is held.
    static Session* get() { return s_ActiveSession.load(); }

    // What the pages show about decoding here, from test decoders on `window` (a hidden SDL
    // window; the caller's thread runs them).
    static DecoderDetails probeDecoderDetails(SDL_Window* window);

    // The window's size when created, for a stream size and the usable bounds of its display.
    static SDL_Rect windowSizeForStream(int streamWidth, int streamHeight,
                                        const SDL_Rect& usableBounds);

signals:
    void stageStarting(QString stage);
    void stageFailed(QString stage, int errorCode, QString failingPorts);
    void connectionStarted();
    void displayLaunchError(QString text);
    void displayLaunchWarning(QString text);
    void quitStarting();
    void sessionFinished(int portTestResult);
    void sessionTerminatedByExternal();
    void readyForDeletion();

private:
    friend class AsyncConnectionStartThread;
    friend class DeferredSessionCleanupTask;

    // Preparation and launch validation.
    bool prepareStream();
    bool initialize(SDL_Window* testWindow);
    bool checkLaunchSettings(SDL_Window* testWindow);
    bool testStreamDecoder(SDL_Window* testWindow);
    void queueLaunchWarning(const QString& text) { m_LaunchWarnings.append(text); }
    // 0 none, 1 software only, 2 hardware.
    int probeDecoderSupport(SDL_Window* window, int selection, int videoFormat);
    void computeWindowGeometry(int* x, int* y, int* width, int* height);

    // The stream window and its loop.
    void runStreamLoop();
    bool createStreamWindow();
    void setWindowIcon();
    void runEventLoop();
    void handleWindowEvent(const SDL_WindowEvent& event);
    void handleUserEvent(const SDL_UserEvent& event);
    void handleMouseModeHint(int bits);
    void handleCursorShape(CursorShapeRecord* record);
    void freeQueuedCursorShapes();
    // False when no decoder could be made; the loop then ends.
    bool recreateRenderer();
    // Ends the stream window's loop. Any thread.
    static void pushQuitEvent();
    void pickFullscreenDisplayMode();
    void rememberWindowedPlace();
    void destroyDecoder();
    // `userInput`: also the page's clicks and keys (its Cancel button while the launch runs).
    void pumpQtEvents(bool userInput = false);
    bool cancelled() const { return m_Cancelled || s_ShuttingDown; }
    // A running decoder for the stream, or null when none can be made.
    static IVideoDecoder* createVideoDecoder(const DecoderParams& params);

    // On the AsyncConnectionStartThread.
    bool launchAndConnect();

    void showNextToast();
    void hideToast();
    void startCleanupTask();
    int testConnectivity(unsigned int portFlags);

    // Engine callbacks; they find the session through `activeSession`.
    static int drSetup(int videoFormat, int width, int height, int frameRate, void* context,
                       int drFlags);
    static int drSubmitDecodeUnit(PDECODE_UNIT unit);
    static int arInit(int audioConfiguration, const PAUDIO_STREAM_PARAMS params, void* context,
                      int arFlags);
    static void arCleanup();
    static void arPlaySample(char* sampleData, int sampleLength);
    static void clStageStarting(int stage);
    static void clStageFailed(int stage, int errorCode);
    static void clConnectionTerminated(int errorCode);
    static void clLogMessage(const char* format, ...);
    static void clRumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor);
    static void clConnectionStatusUpdate(int connectionStatus);
    static void clSetHdrMode(bool enabled);
    static void clRumbleTriggers(uint16_t controllerNumber, uint16_t leftTrigger,
                                 uint16_t rightTrigger);
    static void clSetMotionEventState(uint16_t controllerNumber, uint8_t motionType,
                                      uint16_t reportRateHz);
    static void clSetControllerLed(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b);
    static void clMouseModeSuggestion(bool suggestRelative, bool cursorVisible, bool thirdFlag,
                                      const uint8_t* rawBytes);
    static void clCursorShape(uint32_t type, uint32_t width, uint32_t height, uint32_t pitch,
                              uint32_t hotspotX, uint32_t hotspotY, const uint8_t* pixels,
                              uint32_t dataSize);
    // The SDL push result (1 posted, 0 filtered, negative failed).
    static int postUserEvent(int code, intptr_t data1, intptr_t data2);
    static void flushWindowEvents();

    static QSemaphore s_SessionSlot;
    static std::atomic<bool> s_ShuttingDown;
    static std::atomic<Session*> s_ActiveSession;

    // Set at construction, then read-only.
    StreamingPreferences* m_Preferences; // not owned
    NvComputer* m_Computer;              // not owned
    NvApp m_App;

    // Written by preparation on the main thread before the connection thread starts; read-only
    // after that.
    bool m_IsFullScreen = false;
    Uint32 m_FullScreenFlag = 0;
    VideoFormatPreferenceList m_Formats;
    STREAM_SETTINGS m_StreamConfig;
    VIDEO_SINK_CALLBACKS m_VideoCallbacks;
    AUDIO_SINK_CALLBACKS m_AudioCallbacks;
    QStringList m_LaunchWarnings;
    QWindow* m_QtWindow = nullptr;

    // Main thread only.
    SDL_Window* m_Window = nullptr;
    SDL_Surface* m_IconSurface = nullptr;
    SessionInputHandler* m_InputHandler = nullptr;
    RichPresenceManager* m_RichPresence = nullptr;
    // The paid-time alerts and countdown, from the connection's start to the stream's end.
    RemainingTimeAlerts* m_RemainingTime = nullptr;
    // The microphone: the stream, whether it is wanted (the user's toggle), whether its failure
    // was shown; a pending retry checks `m_MicWanted`.
    MicStream* m_MicStream = nullptr;
    bool m_MicWanted = false;
    bool m_MicFailureShown = false;

    // The audio path; its sink operations run on the engine's audio thread. Owned.
    SessionAudio* m_Audio;
    int m_DisplayIndex = 0;
    // The window size the current renderer was made for. A size change dropped with a flush
    // barrier is caught by comparing against it once the flush is over.
    int m_RendererWindowWidth = 0;
    int m_RendererWindowHeight = 0;
    // Where the window was before it went full screen; put back on leaving it, since without a
    // window manager SDL keeps reporting the full-screen size.
    SDL_Rect m_WindowedPlace = {0, 0, 0, 0};
    bool m_MouseCaptureActivated = false;
    int m_MouseEmulationCount = 0;
    QStringList m_ToastQueue;
    bool m_ToastShowing = false;
    int m_ToastDurationMs = kDefaultToastDurationMs;
    QTimer* m_ToastTimer = nullptr;

    // `m_Decoder` is guarded by `m_DecoderLock`: the main thread holds it for a whole
    // destroy-and-recreate; engine threads only try it and skip their work when it is busy.
    IVideoDecoder* m_Decoder = nullptr;
    SDL_SpinLock m_DecoderLock = 0;

    // Set by the video setup callback (engine thread, during the connection start) and read by
    // the main thread after the connection thread has been joined.
    int m_ActiveVideoFormat = 0;
    int m_ActiveVideoWidth = 0;
    int m_ActiveVideoHeight = 0;
    int m_ActiveVideoFrameRate = 0;

    // Shared between threads.
    // The stretch preference as the render thread reads it (written by the main thread).
    std::atomic<bool> m_IgnoreAspectRatio{false};
    std::atomic<bool> m_AudioMuted{false};
    std::atomic<bool> m_EndedUnexpectedly{true};
    std::atomic<bool> m_TerminatedByExternal{false};
    std::atomic<bool> m_ConnectionSucceeded{false};
    std::atomic<int> m_PortTestResult{0};
    std::atomic<int> m_WindowEventFlushDepth{0};
    std::atomic<bool> m_Cancelled{false};
    // StrmStartConnection is running (on the connection thread); `cancel` interrupts it.
    std::atomic<bool> m_EngineStarting{false};
    // The engine is stopped once, by the cleanup task or by abandonActive.
    std::atomic<bool> m_EngineStopped{false};
    // The launch or resume request in flight, for `cancel` to abort; guarded by m_LaunchLock.
    std::mutex m_LaunchLock;
    NvHTTP* m_LaunchHttp = nullptr;
    bool m_Executed = false;
};
