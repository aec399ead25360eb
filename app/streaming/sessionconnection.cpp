// The session's connection side: the launch and engine start on the "Async Conn Start" thread,
// the engine's callbacks, and the cleanup task on the global thread pool.
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"
#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"
#include "streaming/audio/audio.h"
#include "streaming/input/input.h"
#include "streaming/session.h"
#include "streaming/sessionmessages.h"
#include "streaming/sessiontasks.h"
#include "streaming/video/decoder.h"
#include "streaming/video/overlaymanager.h"

#include <QThreadPool>
#include <QtDebug>

#include <SDL.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The connection-test server answers on this port for every port it tests.
constexpr unsigned short kConnectionTestReferencePort = 443;
// Size of the stack buffer that receives the engine's text list of port flags; the engine is told
// this size, so a longer list is cut to fit.
constexpr int kPortTextCapacity = 512;
// Above this configured bitrate the poor-connection overlay shows its first message, otherwise the
// second.
constexpr int kPoorConnectionBitrateKbps = 5000;

// Converts a port-flag bitmask into a comma-separated list of port descriptions for logs and user
// messages.
QString portFlagsText(unsigned int portFlags)
{
    char text[kPortTextCapacity];
    StrmStringifyPortFlags(portFlags, ", ", text, sizeof(text));
    return QString::fromLatin1(text);
}

} // namespace

// ---- Launch and engine start ----------------------------------------------------------------

AsyncConnectionStartThread::AsyncConnectionStartThread(Session* session) : m_Session(session)
{
    setObjectName(QStringLiteral("Async Conn Start"));
}

void AsyncConnectionStartThread::run()
{
    // Runs the whole launch and engine start on this thread so the blocking HTTP request and
    // connection setup stay off the user-interface thread; m_Succeeded holds the outcome once the
    // thread has finished.
    m_Succeeded = m_Session->launchAndConnect();
    if (m_Succeeded) {
        qInfo() << "[AsyncConnectionStartThread] Connection started";
    }
}

// Asks the host to launch or resume the application, then starts the streaming engine with the
// settings returned. It returns true only once the engine is running and no cancel has arrived.
// Any false return has either already emitted displayLaunchError or was caused by a cancel or an
// engine start failure.
bool Session::launchAndConnect()
{
    QString rtspSessionUrl;
    // These byte arrays must outlive StrmStartConnection, because SERVER_INFORMATION keeps raw
    // pointers into them.
    QByteArray address, appVersion, gfeVersion;
    int serverCodecModeSupport;
    ReachabilityType reachability = m_Computer->activeAddressReachability();
    try {
        bool gameOptimizations;
        QString verb;
        std::unique_ptr<NvHTTP> http;
        bool nvidiaHost;
        {
            // Every host field is copied while the read lock is held, so the slow launch request
            // below runs without holding the computer's lock.
            QReadLocker locker(&m_Computer->lock);
            nvidiaHost = m_Computer->nvidiaServerSoftware;
            gameOptimizations = m_Preferences->gameOptimizations;
            // For this host type, game optimizations stay on only when the host lists a display
            // mode matching the stream's exact width and height; otherwise they are forced off.
            if (nvidiaHost) {
                gameOptimizations = false;
                for (const NvDisplayMode& mode : std::as_const(m_Computer->displayModes)) {
                    if (mode.width == m_StreamConfig.width &&
                        mode.height == m_StreamConfig.height) {
                        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                                    "Found host supported resolution: %dx%d", mode.width,
                                    mode.height);
                        gameOptimizations = m_Preferences->gameOptimizations;
                        break;
                    }
                }
            }
            // If the host reports a running game (a non-zero id) the existing game is resumed;
            // otherwise a new launch is requested.
            verb = m_Computer->currentGameId != 0 ? QStringLiteral("agentresume")
                                                  : QStringLiteral("agentlaunch");
            http = std::make_unique<NvHTTP>(m_Computer);
            address = m_Computer->activeAddress.address.toLatin1();
            appVersion = m_Computer->appVersion.toLatin1();
            gfeVersion = m_Computer->gfeVersion.toLatin1();
            serverCodecModeSupport = m_Computer->serverCodecModeSupport;
        }
        // Found out before the host starts the application for a stream that cannot run.
        if (StrmCheckHostAddressFamily(address.constData(), appVersion.constData()) ==
            STRM_ERR_IPV6_UNSUPPORTED) {
            qWarning() << "[Session] IPv6 not supported for this host:" << address
                       << "has no IPv4 address";
            emit displayLaunchError(
                tr("IPv6 is not supported for this host: %1 has no IPv4 address.")
                    .arg(QString::fromLatin1(address)));
            return false;
        }
        // Published for `cancel`, which aborts the request from the user-interface thread.
        struct Registration
        {
            Session* session;
            Registration(Session* s, NvHTTP* http) : session(s)
            {
                std::lock_guard<std::mutex> guard(session->m_LaunchLock);
                session->m_LaunchHttp = http;
                if (session->cancelled()) {
                    http->abort();
                }
            }
            ~Registration()
            {
                std::lock_guard<std::mutex> guard(session->m_LaunchLock);
                session->m_LaunchHttp = nullptr;
            }
        } registration(this, http.get());
        http->launchApp(verb, nvidiaHost, m_App.id, &m_StreamConfig, gameOptimizations,
                        m_Preferences->playAudioOnHost, m_InputHandler->getAttachedGamepadMask(),
                        !m_Preferences->multiController, rtspSessionUrl,
                        m_Preferences->absoluteMouseMode);
    } catch (const GfeHttpResponseException& e) {
        // A host error that follows a cancel is not shown, because the cancel explains the
        // failure.
        if (!cancelled()) {
            emit displayLaunchError(tr("Host returned error: %1").arg(e.errorText()));
        }
        return false;
    } catch (const QtNetworkReplyException& e) {
        if (cancelled()) {
            qInfo() << "[Session] Launch request cancelled";
        } else {
            // The text says what went wrong; the number after it would be Qt's enumeration value,
            // which means nothing to a user.
            qWarning() << "[Session] Launch request failed:" << e.errorText();
            emit displayLaunchError(e.getErrorText());
        }
        return false;
    }
    // This catches a cancel that arrived after the launch request had already succeeded.
    if (cancelled()) {
        qInfo() << "[Session] Cancelled after the launch; not connecting";
        return false;
    }

    SERVER_INFORMATION server = {};
    server.address = address.constData();
    server.appVersion = appVersion.constData();
    server.hostVersion = gfeVersion.isEmpty() ? nullptr : gfeVersion.constData();
    // Declared outside the branch so the pointer stored in server.rtspSessionUrl stays valid until
    // the engine has started.
    const QByteArray rtspUrl = rtspSessionUrl.toLatin1();
    if (!rtspSessionUrl.isEmpty()) {
        qInfo() << "[Session] Using rtspSessionUrl from server:" << rtspSessionUrl;
        server.rtspSessionUrl = rtspUrl.constData();
    } else {
        qInfo() << "[Session] No rtspSessionUrl provided, will use default address";
    }
    server.serverCodecModeSupport = serverCodecModeSupport;

    // A user-chosen packet size also forces locality 0, whatever the reachability. Otherwise the
    // packet size and locality follow reachability: LAN gives locality 0, VPN gives locality 1
    // with the smaller packet size, and any other reachability gives locality 2.
    if (m_Preferences->packetSize != 0) {
        m_StreamConfig.packetSize = m_Preferences->packetSize;
        m_StreamConfig.locality = 0;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom packet size: %d bytes",
                    m_Preferences->packetSize);
    } else {
        m_StreamConfig.packetSize = 1392;
        switch (reachability) {
        case REACH_LAN:
            m_StreamConfig.locality = 0;
            break;
        case REACH_VPN:
            m_StreamConfig.locality = 1;
            m_StreamConfig.packetSize = 1024;
            break;
        default:
            m_StreamConfig.locality = 2;
            break;
        }
    }

    // This applies when the user asked for YUV444 but the chosen video formats include none of the
    // YUV444 formats. If the bitrate still equals the YUV444 suggested default, meaning the user
    // did not set it by hand, it drops to the non-YUV444 suggestion for the same width, height and
    // frame rate.
    if (m_Preferences->enableYUV444 && !(m_StreamConfig.videoFormats & VFMT_MASK_YUV444) &&
        m_StreamConfig.bitrateKbps ==
            StreamingPreferences::suggestedBitrate(m_StreamConfig.width, m_StreamConfig.height,
                                                   m_StreamConfig.fps, true)) {
        m_StreamConfig.bitrateKbps = StreamingPreferences::suggestedBitrate(
            m_StreamConfig.width, m_StreamConfig.height, m_StreamConfig.fps, false);
    }

    // The struct is first filled with the engine's defaults, so any callback not assigned here
    // keeps its default.
    CONNECTION_CALLBACKS callbacks;
    StrmInitializeConnectionCallbacks(&callbacks);
    callbacks.stageStarting = clStageStarting;
    callbacks.stageFailed = clStageFailed;
    callbacks.connectionTerminated = clConnectionTerminated;
    callbacks.logMessage = clLogMessage;
    callbacks.rumble = clRumble;
    callbacks.connectionStatusUpdate = clConnectionStatusUpdate;
    callbacks.setHdrMode = clSetHdrMode;
    callbacks.rumbleTriggers = clRumbleTriggers;
    callbacks.setMotionEventState = clSetMotionEventState;
    callbacks.setControllerLED = clSetControllerLed;
    callbacks.mouseModeSuggestion = clMouseModeSuggestion;
    callbacks.cursorShape = clCursorShape;

    // The flag is raised before the last cancel check, so a cancel arriving just before it is
    // still seen, and any later cancel finds the engine start in progress.
    m_EngineStarting = true;
    if (cancelled()) {
        m_EngineStarting = false;
        return false;
    }
    const int result = StrmStartConnection(&server, &m_StreamConfig, &callbacks, &m_VideoCallbacks,
                                           &m_AudioCallbacks, nullptr, 0, nullptr, 0);
    m_EngineStarting = false;
    if (result != 0) {
        qWarning() << "[Session] Connection failed with error code:" << result;
        return false;
    }
    if (cancelled()) {
        // The cleanup task stops the engine.
        qInfo() << "[Session] Cancelled while connecting";
        return false;
    }
    // The engine is running at this point.
    emit connectionStarted();

    if (m_Preferences->enableMicrophone) {
        if (MicPortNumber == 0) {
            qInfo() << "[Session] Server does not support microphone (MicPortNumber = 0), "
                       "skipping microphone start";
        } else {
            qInfo() << "[Session] Server supports microphone (MicPortNumber =" << MicPortNumber
                    << "), attempting to start...";
            // Queued so that startMicrophone runs on the thread that owns the Session, not on this
            // connection thread.
            QMetaObject::invokeMethod(this, "startMicrophone", Qt::QueuedConnection);
        }
    }
    return true;
}

// ---- Connectivity test ----------------------------------------------------------------------

int Session::testConnectivity(unsigned int portFlags)
{
    // With no flags, no network test is made and no ports are reported as failing.
    if (portFlags == 0) {
        return 0;
    }
    const int result = StrmTestClientConnectivity(AppIdentity::kConnectionTestServer,
                                                  kConnectionTestReferencePort, portFlags);
    if (result < 0) {
        // A test that could not run says nothing about the ports; reporting its error value as
        // flags would claim every port blocked.
        qInfo() << "[Session] Connection test could not run; result inconclusive";
        return 0;
    }
    // A non-negative result is the bitmask of tested ports that could not be reached.
    return result;
}

// ---- Engine callbacks -----------------------------------------------------------------------

int Session::drSetup(int videoFormat, int width, int height, int frameRate, void*, int)
{
    // Stores the negotiated video parameters; returning -1 when there is no active session fails
    // the engine's video setup.
    Session* session = get();
    if (session == nullptr) {
        return -1;
    }
    session->m_ActiveVideoFormat = videoFormat;
    session->m_ActiveVideoWidth = width;
    session->m_ActiveVideoHeight = height;
    session->m_ActiveVideoFrameRate = frameRate;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video stream is %dx%dx%d (format 0x%x)", width,
                height, frameRate, videoFormat);
    return 0;
}

int Session::drSubmitDecodeUnit(PDECODE_UNIT unit)
{
    Session* session = get();
    // A try-lock keeps the engine's thread from ever blocking. While the lock is held elsewhere,
    // the unit is dropped but DR_OK is still reported.
    if (session == nullptr || !SDL_AtomicTryLock(&session->m_DecoderLock)) {
        // Being recreated: the new decoder starts from a requested key frame.
        return DR_OK;
    }
    int result = DR_OK;
    // With no decoder the unit is also dropped with DR_OK.
    if (session->m_Decoder != nullptr) {
        result = session->m_Decoder->submitUnit(unit);
    }
    SDL_AtomicUnlock(&session->m_DecoderLock);
    return result;
}

int Session::arInit(int, const PAUDIO_STREAM_PARAMS params, void*, int)
{
    Session* session = get();
    // A missing session makes the audio setup fail with -1.
    return session != nullptr ? session->m_Audio->init(params) : -1;
}

void Session::arCleanup()
{
    if (Session* session = get()) {
        session->m_Audio->cleanup();
    }
}

void Session::arPlaySample(char* sampleData, int sampleLength)
{
    if (Session* session = get()) {
        session->m_Audio->playSample(sampleData, sampleLength);
    }
}

void Session::clStageStarting(int stage)
{
    if (Session* session = get()) {
        emit session->stageStarting(QString::fromLocal8Bit(StrmGetStageName(stage)));
    }
}

void Session::clStageFailed(int stage, int errorCode)
{
    Session* session = get();
    if (session == nullptr) {
        return;
    }
    // The port test is skipped here because the failure comes from the cancel, not from the
    // network.
    if (session->cancelled()) {
        // The user ended the launch; nothing to find out about the network.
        qInfo() << "[Session] Stage" << stage << "ended by the cancel";
        return;
    }
    // Only the ports used by the failed stage are tested. The bitmask of failing ports is kept in
    // m_PortTestResult, which the cleanup task passes on through sessionFinished.
    const int failing = session->testConnectivity(StrmGetPortFlagsFromStage(stage));
    session->m_PortTestResult = failing;
    const QString stageName = QString::fromLocal8Bit(StrmGetStageName(stage));
    const QString failingPorts = portFlagsText(unsigned(failing));
    qWarning() << "[Session] Stage failed - stage:" << stageName << "errorCode:" << errorCode
               << "failingPorts:" << failingPorts;
    emit session->stageFailed(stageName, errorCode, failingPorts);
}

void Session::clConnectionTerminated(int errorCode)
{
    Session* session = get();
    if (session == nullptr) {
        return;
    }
    // The ports tested and the ports named in the message both come from the error code's flags,
    // not from the test result.
    const unsigned int portFlags = StrmGetPortFlagsFromTerminationErrorCode(errorCode);
    session->m_PortTestResult = session->testConnectivity(portFlags);
    // Every code other than a graceful termination counts as unexpected. The cleanup task reads
    // m_EndedUnexpectedly to detect an external disconnect and to skip quitting the application on
    // the host.
    if (errorCode != STRM_ERR_GRACEFUL_TERMINATION) {
        session->m_EndedUnexpectedly = true;
        emit session->displayLaunchError(terminationMessage(errorCode, portFlagsText(portFlags)));
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection terminated: %d", errorCode);
    // The quit event is posted for every termination code, graceful or not.
    pushQuitEvent();
}

void Session::clLogMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Forwards the engine's printf-style message to SDL's log at info priority.
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, args);
    va_end(args);
}

// Packs integers into an SDL user event for the main thread. It returns SDL_PushEvent's result: 1
// when posted, 0 when an event filter dropped it, negative on error.
int Session::postUserEvent(int code, intptr_t data1, intptr_t data2)
{
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = reinterpret_cast<void*>(data1);
    event.user.data2 = reinterpret_cast<void*>(data2);
    return SDL_PushEvent(&event);
}

namespace {

// What a push that did not post means, under the sender's log prefix.
void logPushFailure(const char* prefix, int result)
{
    // A result of 1 means the event was posted, so nothing is logged.
    if (result == 0) {
        qWarning().nospace() << prefix << " Event was filtered by event filter, result=" << result;
    } else if (result < 0) {
        const char* error = SDL_GetError();
        qWarning().nospace() << prefix
                             << " Failed to push event to main thread queue, result=" << result
                             << ", SDL error:"
                             << ((error != nullptr && error[0] != '\0') ? error : "unknown error");
    }
}

} // namespace

void Session::clRumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor)
{
    // The low-frequency motor goes in the upper 16 bits and the high-frequency motor in the lower
    // 16; low 0x1234 and high 0xABCD give 0x1234ABCD.
    postUserEvent(UEV_RUMBLE, controllerNumber, (intptr_t(lowFreqMotor) << 16) | highFreqMotor);
}

void Session::clRumbleTriggers(uint16_t controllerNumber, uint16_t leftTrigger,
                               uint16_t rightTrigger)
{
    postUserEvent(UEV_RUMBLE_TRIGGERS, controllerNumber,
                  (intptr_t(leftTrigger) << 16) | rightTrigger);
}

void Session::clSetMotionEventState(uint16_t controllerNumber, uint8_t motionType,
                                    uint16_t reportRateHz)
{
    // The motion type is masked to 8 bits in bits 16 to 23, and the report rate fills the lower 16
    // bits.
    postUserEvent(UEV_MOTION_STATE, controllerNumber,
                  (intptr_t(motionType & 0xFF) << 16) | reportRateHz);
}

void Session::clSetControllerLed(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b)
{
    // Red goes in bits 16 to 23, green in bits 8 to 15 and blue in bits 0 to 7; r 255, g 128, b 0
    // give 0xFF8000.
    postUserEvent(UEV_CONTROLLER_LED, controllerNumber,
                  (intptr_t(r) << 16) | (intptr_t(g) << 8) | b);
}

void Session::clMouseModeSuggestion(bool suggestRelative, bool cursorVisible, bool, const uint8_t*)
{
    // Bit 0 marks relative mode and bit 1 a visible cursor, so both set gives 3; the third flag
    // and the pointer argument are ignored.
    logPushFailure(
        "[MouseMode]",
        postUserEvent(UEV_MOUSE_MODE_HINT, (suggestRelative ? 1 : 0) | (cursorVisible ? 2 : 0), 0));
}

void Session::clCursorShape(uint32_t type, uint32_t width, uint32_t height, uint32_t pitch,
                            uint32_t hotspotX, uint32_t hotspotY, const uint8_t* pixels,
                            uint32_t dataSize)
{
    // The engine frees the pixels when this returns; the main thread gets its own copy.
    CursorShapeRecord* record =
        static_cast<CursorShapeRecord*>(calloc(1, sizeof(CursorShapeRecord)));
    if (record == nullptr) {
        return;
    }
    if (dataSize > 0 && pixels != nullptr) {
        record->data = static_cast<uint8_t*>(malloc(dataSize));
        // If the pixel copy cannot be allocated, the whole shape update is dropped rather than
        // sent without its pixels.
        if (record->data == nullptr) {
            qWarning() << "[CursorShape] Failed to allocate memory for cursor data: size="
                       << dataSize;
            free(record);
            return;
        }
        memcpy(record->data, pixels, dataSize);
        record->dataSize = dataSize;
    }
    record->type = type;
    record->width = width;
    record->height = height;
    record->hotspotX = hotspotX;
    record->hotspotY = hotspotY;
    record->pitch = pitch;
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = UEV_CURSOR_SHAPE;
    event.user.data1 = record;
    const int result = SDL_PushEvent(&event);
    // Only a result of 1 hands the record and its pixels to the main thread, which then owns them.
    // Any other result leaves them here, where both are freed.
    if (result != 1) {
        logPushFailure("[CursorShape]", result);
        free(record->data);
        free(record);
    }
}

void Session::clConnectionStatusUpdate(int connectionStatus)
{
    Session* session = get();
    // No overlay changes are made while mouse emulation is active or when the user has turned
    // connection warnings off.
    if (session == nullptr || !session->m_Preferences->connectionWarnings ||
        session->m_MouseEmulationCount > 0) {
        return;
    }
    Overlay::OverlayController& overlays = Overlay::overlayController();
    switch (connectionStatus) {
    case CONN_STATUS_OKAY:
        overlays.setOverlayState(Overlay::OverlayStatus, false);
        break;
    // The message is chosen by the configured bitrate, not the measured one.
    case CONN_STATUS_POOR:
        overlays.updateOverlayText(Overlay::OverlayStatus,
                                   session->m_StreamConfig.bitrateKbps > kPoorConnectionBitrateKbps
                                       ? "网络丢包严重，请尝试降低带宽。并检查网络\n\n\n"
                                       : "网络丢包，严重请尝试降低带宽。并检查网络\n\n\n");
        overlays.setOverlayState(Overlay::OverlayStatus, true);
        break;
    // Other statuses leave the overlay as it is.
    default:
        break;
    }
}

void Session::clSetHdrMode(bool enabled)
{
    Session* session = get();
    // Like decode-unit submission, this never blocks the engine; if the decoder lock is busy or no
    // decoder exists, the HDR change is skipped.
    if (session == nullptr || !SDL_AtomicTryLock(&session->m_DecoderLock)) {
        return;
    }
    if (session->m_Decoder != nullptr) {
        session->m_Decoder->setHdrActive(enabled);
    }
    SDL_AtomicUnlock(&session->m_DecoderLock);
}

// ---- Cleanup --------------------------------------------------------------------------------

void Session::startCleanupTask()
{
    // The pool deletes the task after run() returns (auto-delete), so its destructor runs on the
    // pool thread once the cleanup is done.
    QThreadPool::globalInstance()->start(new DeferredSessionCleanupTask(this));
}

DeferredSessionCleanupTask::DeferredSessionCleanupTask(Session* session) : m_Session(session)
{
    setAutoDelete(true);
}

DeferredSessionCleanupTask::~DeferredSessionCleanupTask()
{
    // The static session state is reset before readyForDeletion is emitted, so nothing that reacts
    // to the signal finds this session still published.
    Session::s_ActiveSession = nullptr;
    Session::s_SessionSlot.release();
    emit m_Session->readyForDeletion();
}

void DeferredSessionCleanupTask::run()
{
    Session* session = m_Session;
    // A disconnect counts as external only when the connection had succeeded and then ended with a
    // non-graceful code.
    if (session->m_EndedUnexpectedly && session->m_ConnectionSucceeded) {
        qInfo() << "[Session] Detected external disconnect, setting external disconnect flag";
        session->m_TerminatedByExternal = true;
        emit session->sessionTerminatedByExternal();
    }

    // The host application is quit only after a graceful end with the preference set. In that case
    // sessionFinished is emitted after the quit attempt; otherwise it is emitted straight away.
    const bool quit = !session->m_EndedUnexpectedly && session->m_Preferences->quitAppAfter;
    if (quit) {
        emit session->quitStarting();
    } else {
        emit session->sessionFinished(session->m_PortTestResult);
    }

    qInfo() << "[Session] Calling stopMicrophone via invokeMethod";
    // Queued so that stopMicrophone runs on the Session's own thread.
    QMetaObject::invokeMethod(session, "stopMicrophone", Qt::QueuedConnection);
    qInfo() << "[Session] stopMicrophone invokeMethod queued";

    // The exchange makes StrmStopConnection run at most once, even if another path has already
    // stopped the engine.
    if (!session->m_EngineStopped.exchange(true)) {
        StrmStopConnection();
    }

    if (quit) {
        try {
            std::unique_ptr<NvHTTP> http;
            {
                // The read lock is held only while the request object is built from the computer's
                // fields, not during the network call.
                QReadLocker locker(&session->m_Computer->lock);
                http = std::make_unique<NvHTTP>(session->m_Computer);
            }
            http->cancelApp();
        } catch (const GfeHttpResponseException& e) {
            qWarning() << "[Session] Quitting the application failed:" << e.errorText();
        } catch (const QtNetworkReplyException& e) {
            qWarning() << "[Session] Quitting the application failed:" << e.errorText();
        }
        // This is emitted whether or not the quit request succeeded.
        emit session->sessionFinished(session->m_PortTestResult);
    }
}
