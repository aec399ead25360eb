/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call of the given handler on the Qt main thread, with
 * 128 plus the signal number as the exit code. The signal handler only writes that number as one
 * byte into a non-blocking socket pair. A QSocketNotifier on the read end, parented to the
 * QCoreApplication instance, wakes the event loop, which reads the bytes and calls the handler
 * once for each.
 */
#include "platform/termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler only writes the signal number here; the main thread reads it.
int s_SignalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    // write() may change errno under whatever code the signal interrupted, so it is put back
    // before returning.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe means requests are already waiting; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t written = write(s_SignalPipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

namespace Platform {

bool installTerminationHandler(TerminationHandler handler)
{
    // A second install returns false and keeps the first handler.
    if (s_SignalPipe[0] >= 0) {
        qWarning() << "[Termination] Handler already installed";
        return false;
    }
    // Non-blocking, so the handler's write never blocks on a full buffer and the drain loop ends
    // once no bytes are left.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_SignalPipe) != 0) {
        qWarning() << "[Termination] socketpair failed:" << strerror(errno);
        return false;
    }
    auto* notifier =
        new QSocketNotifier(s_SignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler]() {
        unsigned char number;
        // Drains every queued byte: two Ctrl+C presses call the handler twice, each time with 130
        // (128 + 2).
        while (read(s_SignalPipe[0], &number, 1) == 1) {
            qInfo() << "[Termination] Received signal" << int(number) << "- shutting down";
            handler(128 + int(number));
        }
    });

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            qWarning() << "[Termination] sigaction" << signal << "failed:" << strerror(errno);
            return false;
        }
    }
    return true;
}

void restoreDefaultTermination()
{
    // Only the signal actions are reset; the socket pair stays open, so a later
    // installTerminationHandler still returns false.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(signal, SIG_DFL);
    }
}

} // namespace Platform
