/*
 * Streams media over UDP to the client that pings it. listen() binds a non-blocking IPv4 socket,
 * lets readPings() run when datagrams arrive, and starts a 100 ms supervisor. An RTSP PLAY arms
 * the sender with a snapshot of the session; the next valid ping starts a run through startRun(),
 * if a game runs and the session is unchanged. supervise() asks the worker thread to stop when the
 * game ends, the session changes or pings stop for 10 s. The thread is joined only after it clears
 * m_workerActive. Counters, errors and state text are shared with the worker under m_mutex and
 * reported by addCommonJson().
 */
#include "mediasender.h"

#include "hostconfig.h"
#include "hoststate.h"

#include <QJsonArray>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// supervise() stops a run once the last valid ping is older than this.
constexpr int kPingTimeoutMs = 10000;
constexpr int kSupervisePeriodMs = 100;
// One wake handles at most this many datagrams; any others wait for later wakes.
constexpr int kMaxPingsPerWake = 256;
// Every bad datagram is counted, but only the first 10 are also recorded as error texts.
constexpr int kMaxPingErrorTexts = 10;
constexpr char kPlainPing[] = "PING";
constexpr int kPlainPingBytes = 4;
constexpr int kPingPayloadBytes = 16;
// A payload ping is exactly 20 bytes: the configured 16-byte payload followed by 4 counter bytes,
// which are not checked.
constexpr int kPayloadPingBytes = 20; // payload + 32-bit counter
// A video key frame is a burst of datagrams.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// sleepUntil checks the stop flag at least this often, so a stop request takes effect within about
// 10 ms.
constexpr auto kSleepSlice = std::chrono::milliseconds(10);
// Wait for the socket to become writable before the single retry of a send.
constexpr int kSendRetryWaitMs = 20;

} // namespace

// Formats the address as "a.b.c.d:port", with the port converted from network order.
QString udpAddressText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(ntohs(a.sin_port));
}

// Sends one datagram. After EAGAIN or ENOBUFS it waits up to 20 ms for POLLOUT and tries exactly
// once more. An error text is set only if error is still empty, so the first failure's cause is
// kept. Returns whether the last sendto succeeded.
bool sendUdpDatagram(int fd, const sockaddr_in& to, const QByteArray& bytes, QString& error)
{
    const auto send = [&] {
        return ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    ssize_t rc = send();
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        pollfd writable = {fd, POLLOUT, 0};
        ::poll(&writable, 1, kSendRetryWaitMs);
        rc = send();
    }
    if (rc < 0 && error.isEmpty())
        error = QStringLiteral("send failed: ") + QString::fromLocal8Bit(std::strerror(errno));
    return rc >= 0;
}

MediaSender::MediaSender(const char* name, const char* pingPayloadKey, HostConfig& config,
                         HostState& state)
    : m_name(name), m_config(config), m_state(state), m_pingPayloadKey(pingPayloadKey)
{
    m_supervisor.setInterval(kSupervisePeriodMs);
    connect(&m_supervisor, &QTimer::timeout, this, [this] { supervise(); });
}

MediaSender::~MediaSender()
{
    close();
}

bool MediaSender::listen(const QHostAddress& address, quint16 port, QString& error)
{
    // Non-blocking, so that readPings can drain the socket until recvfrom fails.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QStringLiteral("%1: cannot create a UDP socket: %2")
                    .arg(QLatin1String(m_name), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    socklen_t length = sizeof local;
    // getsockname reads back the bound port, so port 0 turns into the port the kernel chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = QStringLiteral("%1: cannot bind UDP %2:%3: %4")
                    .arg(QLatin1String(m_name), address.toString())
                    .arg(port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // The forced size needs privileges, so fall back.
    const int buffer = kSocketBufferBytes;
    // SO_SNDBUFFORCE needs privileges; the plain SO_SNDBUF request is then capped at the kernel's
    // maximum.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    m_fd = fd;
    m_port = ntohs(local.sin_port);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readPings(); });
    // tick() runs once right away instead of waiting for the first supervisor period.
    tick();
    m_supervisor.start();
    return true;
}

void MediaSender::close()
{
    // The worker is told to stop and joined before the socket is closed. A second call finds no
    // worker, a null notifier and fd -1, so the destructor's call after main's close() does
    // nothing.
    stopWorker(QStringLiteral("shutdown"));
    if (m_worker.joinable())
        m_worker.join();
    m_supervisor.stop();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

MediaSender::Session MediaSender::currentSession() const
{
    // A snapshot of the handshake; comparing two snapshots tells whether a new launch or RTSP key
    // has begun since PLAY.
    return Session{m_state.launches, m_state.lastLaunch, m_state.rtspKey, m_state.rtspKeyId};
}

void MediaSender::rtspAnswered(const QByteArray& method, const ClientDescription& announce)
{
    // Only PLAY arms the sender; every other method is ignored.
    if (method != "PLAY")
        return;
    // A new PLAY starts a new stream: the one running belongs to the previous handshake.
    stopWorker(QStringLiteral("a new PLAY"));
    m_armed = true;
    // The armed snapshot is what readPings and supervise compare the current session against.
    m_armedSession = currentSession();
    m_armedAnnounce = announce;
    std::fprintf(stderr, "[standin-host] %s: PLAY seen; streaming starts with the next ping\n",
                 m_name);
}

// Always printed; the list keeps at most kMaxErrors entries, so a full list drops its oldest entry
// before appending.
void MediaSender::addError(const QString& text)
{
    std::fprintf(stderr, "[standin-host] %s: %s\n", m_name, qPrintable(text));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_errors.size() >= kMaxErrors)
        m_errors.removeFirst();
    m_errors.append(text);
}

// Like addError, but the append goes through locked() with the caller's generation instead of
// taking m_mutex directly.
void MediaSender::report(quint64 generation, const QString& text)
{
    std::fprintf(stderr, "[standin-host] %s: %s\n", m_name, qPrintable(text));
    locked(generation, [&] {
        if (m_errors.size() >= kMaxErrors)
            m_errors.removeFirst();
        m_errors.append(text);
    });
}

void MediaSender::readPings()
{
    // Read again on each wake, so a changed ping payload in config applies to the next datagram.
    // If the value is missing, only plain pings match.
    const QByteArray payload = m_config.json()
                                   .value(QStringLiteral("pingPayloads"))
                                   .toObject()
                                   .value(QLatin1String(m_pingPayloadKey))
                                   .toString()
                                   .toLatin1();
    for (int i = 0; i < kMaxPingsPerWake; ++i) {
        char buffer[256];
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        // recvfrom failing ends the loop, which is how the socket is found empty.
        if (n < 0)
            break; // drained (or an ICMP error of an earlier send, which says nothing new)
        const QByteArray datagram(buffer, int(n));
        const bool plain = n == kPlainPingBytes && datagram == kPlainPing;
        // Matching needs a configured payload of exactly 16 bytes and a datagram of exactly 20
        // that starts with it.
        const bool withPayload = n == kPayloadPingBytes && payload.size() == kPingPayloadBytes &&
                                 datagram.startsWith(payload);
        if (!plain && !withPayload) {
            qint64 errors;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Counted under the mutex, because the count is shared with the worker and with
                // readers.
                errors = ++m_pingErrors;
            }
            if (errors <= kMaxPingErrorTexts)
                addError(QStringLiteral("ignored a %1-byte datagram from %2 that is no ping")
                             .arg(n)
                             .arg(udpAddressText(from)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The latest valid ping's source becomes the client; a run takes its target from here
            // in beginRunLocked.
            m_client = from;
            m_haveClient = true;
            ++m_pings;
        }
        m_lastPing = Clock::now();
        // A finished thread is joined first, so that its ended run does not keep the next one from
        // starting.
        joinFinishedWorker();
        if (!m_workerActive && !m_worker.joinable() && m_armed && m_state.runningGame != 0 &&
            currentSession() == m_armedSession) {
            // Disarmed before starting, so one PLAY gives at most one run.
            m_armed = false;
            startRun(m_armedAnnounce);
        }
    }
}

// Joins only after the thread has cleared m_workerActive, when its body has returned, so the main
// thread waits at most a moment.
void MediaSender::joinFinishedWorker()
{
    if (m_worker.joinable() && !m_workerActive)
        m_worker.join();
}

// Takes no lock itself. It counts the run (1 for the first run after reset), snapshots the
// generation and client, and marks the state "streaming".
MediaSender::RunStart MediaSender::beginRunLocked()
{
    RunStart start;
    start.run = ++m_runs;
    start.generation = m_generation;
    start.client = m_client;
    m_stateText = QStringLiteral("streaming");
    m_stopReason.clear();
    return start;
}

// Both flags are set before the thread exists, so stopWorker and joinFinishedWorker see an active
// worker at once. The thread clears m_workerActive only after body returns.
void MediaSender::launch(std::function<void()> body)
{
    m_stopRequested = false;
    m_workerActive = true;
    m_worker = std::thread([this, body = std::move(body)] {
        body();
        m_workerActive = false;
    });
}

// Keeps the first stop reason given; an empty reason with none recorded becomes "stopped".
void MediaSender::endRun(quint64 generation, const QString& reason)
{
    locked(generation, [&] {
        m_stateText = QStringLiteral("stopped");
        if (m_stopReason.isEmpty())
            m_stopReason = reason.isEmpty() ? QStringLiteral("stopped") : reason;
    });
}

// Returns false as soon as a stop is requested, true once the deadline passes. For example, a
// deadline 25 ms away sleeps 10, 10 and 5 ms.
bool MediaSender::sleepUntil(Clock::time_point deadline) const
{
    for (;;) {
        if (m_stopRequested)
            return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kSleepSlice));
    }
}

void MediaSender::stopWorker(const QString& reason)
{
    // Does nothing without a worker or when a stop is already pending, so the first reason sticks.
    // It only raises the flag; the join happens later in joinFinishedWorker.
    if (!m_workerActive || m_stopRequested)
        return;
    {
        // The state turns "stopped" when the sender thread is done, so that a reader of the
        // control endpoint then sees the final records.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopReason.isEmpty())
            m_stopReason = reason;
    }
    m_stopRequested = true;
    std::fprintf(stderr, "[standin-host] %s: stopping (%s)\n", m_name, qPrintable(reason));
}

void MediaSender::stop(const QString& reason)
{
    // Disarmed too, so that a later ping cannot start a new run.
    m_armed = false;
    stopWorker(reason);
}

void MediaSender::supervise()
{
    joinFinishedWorker();
    tick();
    // Checks run only while a worker is active and not yet stopping, and in this order, so an
    // ended game is named before a session change or a ping timeout.
    if (!m_workerActive || m_stopRequested)
        return;
    if (m_state.runningGame == 0)
        stopWorker(QStringLiteral("the game ended"));
    else if (!(currentSession() == m_armedSession))
        stopWorker(QStringLiteral("a new session began"));
    else if (Clock::now() - m_lastPing > std::chrono::milliseconds(kPingTimeoutMs))
        stopWorker(QStringLiteral("no ping for 10 s"));
}

// Clears the errors, the ping counters and the records, but leaves the run state as it is.
void MediaSender::forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.clear();
    m_pings = m_pingErrors = 0;
    forgetRecords();
}

// Stops, forgets, then starts a new generation with state "idle", m_runs 0 and no known client.
void MediaSender::reset()
{
    stop(QStringLiteral("reset"));
    forget();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    m_stateText = QStringLiteral("idle");
    m_stopReason.clear();
    m_runs = 0;
    m_haveClient = false;
    resetRecords();
}

void MediaSender::addCommonJson(QJsonObject& json) const
{
    json[QStringLiteral("state")] = m_stateText;
    json[QStringLiteral("armed")] = m_armed;
    // stopReason and client are JSON null until they are set, rather than empty strings.
    json[QStringLiteral("stopReason")] = m_stopReason.isEmpty() ? QJsonValue() : m_stopReason;
    json[QStringLiteral("run")] = m_runs;
    json[QStringLiteral("port")] = m_port;
    json[QStringLiteral("client")] =
        m_haveClient ? QJsonValue(udpAddressText(m_client)) : QJsonValue();
    json[QStringLiteral("pings")] = m_pings;
    json[QStringLiteral("pingErrors")] = m_pingErrors;
    json[QStringLiteral("errors")] = QJsonArray::fromStringList(m_errors);
}
