#include "sessionharness.h"

#include "hosts/clientidentity.h"
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"
#include "nettest.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

// streamWindow matches window titles against this exact text.
constexpr char kHostName[] = "standin-host";

} // namespace

void SessionRecorder::attach(Session* session)
{
    // Signals come from the connection thread, engine threads and the thread pool; queued
    // connections put them in order on this thread.
    auto add = [this](const QString& text) { events.append(text); };
    connect(
        session, &Session::stageStarting, this,
        [add](QString stage) { add("stageStarting:" + stage); }, Qt::QueuedConnection);
    connect(
        session, &Session::stageFailed, this,
        [add](QString stage, int code, QString ports) {
            add(QStringLiteral("stageFailed:%1:%2:%3").arg(stage).arg(code).arg(ports));
        },
        Qt::QueuedConnection);
    connect(
        session, &Session::connectionStarted, this, [add] { add("connectionStarted"); },
        Qt::QueuedConnection);
    connect(
        session, &Session::displayLaunchError, this,
        [add](QString text) { add("displayLaunchError:" + text); }, Qt::QueuedConnection);
    connect(
        session, &Session::displayLaunchWarning, this,
        [add](QString text) { add("displayLaunchWarning:" + text); }, Qt::QueuedConnection);
    connect(
        session, &Session::quitStarting, this, [add] { add("quitStarting"); },
        Qt::QueuedConnection);
    connect(
        session, &Session::sessionFinished, this,
        [add](int result) { add(QStringLiteral("sessionFinished:%1").arg(result)); },
        Qt::QueuedConnection);
    connect(
        session, &Session::sessionTerminatedByExternal, this,
        [add] { add("sessionTerminatedByExternal"); }, Qt::QueuedConnection);
    connect(
        session, &Session::readyForDeletion, this,
        [this, add] {
            add("readyForDeletion");
            // run's wait loop polls this flag to decide whether the session may be deleted.
            readyForDeletion = true;
        },
        Qt::QueuedConnection);
}

SessionHarness::SessionHarness() = default;

SessionHarness::~SessionHarness()
{
    // Empty only when start never reached mkstemp; the file is removed even when start failed
    // later.
    if (!m_TrustFile.empty()) {
        std::remove(m_TrustFile.c_str());
    }
}

bool SessionHarness::start(std::string* why)
{
    // mkstemp replaces the trailing XXXXXX in place, so afterwards path holds the name of the file
    // it created.
    char path[] = "/tmp/halvex-client-cert-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *why = "mkstemp failed";
        return false;
    }
    const QByteArray pem = ClientIdentity::instance().certificatePem();
    // A short write counts as a failure, as does an error, which returns -1.
    const bool written = write(fd, pem.constData(), size_t(pem.size())) == pem.size();
    close(fd);
    // Kept before the write check so that the destructor removes the file on either path.
    m_TrustFile = path;
    if (!written) {
        *why = "cannot write the client certificate";
        return false;
    }
    // Both loopback families, as a host on a dual-stack network answers.
    return m_Host.start(
               why, {"--trust-client-cert", m_TrustFile, "--bind", "127.0.0.1", "--bind", "::1"}) &&
           refreshComputer(why);
}

void SessionHarness::setHostAddress(const QString& address)
{
    // The record's own lock is held in write mode while the endpoint is replaced; only the address
    // changes and the old port is reused.
    QWriteLocker locker(&m_Computer->lock);
    m_Computer->activeAddress = HostEndpoint(address, m_Computer->activeAddress.port);
}

SessionHarness* SessionHarness::startInSandbox(std::string* why)
{
    // On failure enterOwnNetwork has already filled in why.
    if (!NetTest::enterOwnNetwork(why)) {
        return nullptr;
    }
    // Set before anything initialises SDL so that SDL picks these drivers.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // No sound server here: SDL's disk driver plays into nothing.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The unique_ptr frees the harness when start fails; on success the caller owns the returned
    // pointer.
    std::unique_ptr<SessionHarness> harness(new SessionHarness());
    if (!harness->start(why)) {
        return nullptr;
    }
    return harness.release();
}

void SessionHarness::useSmallWindowedStream()
{
    StreamingPreferences* prefs = StreamingPreferences::get();
    // A 640x360 window at 30 fps and 2000 kbps.
    prefs->width = 640;
    prefs->height = 360;
    prefs->fps = 30;
    prefs->bitrateKbps = 2000;
    prefs->windowMode = StreamingPreferences::WM_WINDOWED;
    prefs->richPresence = false;
    prefs->enableMicrophone = false;
    // Windows of tests running beside this one on the same X server take the focus.
    prefs->muteOnFocusLoss = false;
    prefs->quitAppAfter = false;
}

bool SessionHarness::refreshComputer(std::string* why)
{
    // The host writes its certificate into its state directory; NvHTTP pins exactly this
    // certificate for HTTPS.
    QFile certFile(QString::fromStdString(m_Host.stateDir() + "/host-cert.pem"));
    if (!certFile.open(QIODevice::ReadOnly)) {
        *why = "no host certificate";
        return false;
    }
    const QSslCertificate cert(certFile.readAll(), QSsl::Pem);
    // Always reached over IPv4 loopback, whatever setHostAddress set before; a refresh replaces
    // the record and with it that address.
    NvHTTP http(HostEndpoint(QStringLiteral("127.0.0.1"), m_Host.httpPort()), m_Host.httpsPort(),
                cert);
    // Errors from the request or from parsing arrive as exceptions, and their text goes into why.
    try {
        const QString serverInfo = http.requestServerInfo();
        m_Computer = NvComputer::fromServerInfo(http, serverInfo);
    } catch (const std::exception& e) {
        *why = std::string("serverinfo failed: ") + e.what();
        return false;
    }
    if (m_Computer == nullptr || m_Computer->pairState != NvComputer::PS_PAIRED) {
        *why = "the stand-in host does not count this client as paired";
        return false;
    }
    return true;
}

SDL_Window* SessionHarness::streamWindow()
{
    // Before the session initialises video there can be no window, and SDL's window calls are not
    // used.
    if (!SDL_WasInit(SDL_INIT_VIDEO)) {
        return nullptr;
    }
    // SDL numbers windows from 1; the stream window is the visible one named after the host.
    for (Uint32 id = 1; id < 256; id++) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window != nullptr && std::strcmp(SDL_GetWindowTitle(window), kHostName) == 0 &&
            (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN)) {
            return window;
        }
    }
    return nullptr;
}

void SessionHarness::pushQuit()
{
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

bool SessionHarness::run(const NvApp& app, const WhileStreaming& whileStreaming, int limitMs,
                         int pollIntervalMs)
{
    // A fresh recorder for each run, so recorder() shows only the latest session and the previous
    // recorder is destroyed here.
    m_Recorder = std::make_unique<SessionRecorder>();
    // Raw allocation: only the readyForDeletion path below deletes it.
    Session* session = new Session(m_Computer.get(), app);
    m_Recorder->attach(session);

    QTimer poll;
    poll.setInterval(pollIntervalMs);
    // Set at the first sighting and never reset, so shownMs counts from when the window first
    // appeared, even if it later hides.
    qint64 windowSeenAt = -1;
    QObject::connect(&poll, &QTimer::timeout, [this, &whileStreaming, &windowSeenAt, limitMs] {
        // Once past the limit a quit is pushed on every tick until exec returns, and the callback
        // is no longer called.
        if (m_Clock.elapsed() > limitMs) {
            pushQuit();
            return;
        }
        SDL_Window* window = streamWindow();
        // With no callback the timer still runs, so the limit still ends the session.
        if (window == nullptr || !whileStreaming) {
            return;
        }
        if (windowSeenAt < 0) {
            windowSeenAt = m_Clock.elapsed();
        }
        whileStreaming(window, m_Clock.elapsed() - windowSeenAt);
    });
    poll.start();
    // Started just before exec so that elapsedMs and the limit both count from the session's
    // start.
    m_Clock.start();
    session->exec(nullptr);
    poll.stop();

    // A limit of its own: a session can take up to twice limitMs in all, e.g. limitMs 10000 gives
    // a quit after about 10 s, then up to 10 s more for readyForDeletion.
    QDeadlineTimer deadline(limitMs);
    while (!m_Recorder->readyForDeletion && !deadline.hasExpired()) {
        // The queued signals, readyForDeletion among them, are delivered here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The owner deletes the session once it is ready; a session that never got there is leaked
    // rather than deleted under a running task.
    if (m_Recorder->readyForDeletion) {
        delete session;
    }
    return m_Recorder->readyForDeletion;
}
