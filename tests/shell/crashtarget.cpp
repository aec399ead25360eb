// Installs the crash handler, then crashes the way its first argument says, for the crash handler
// test to inspect what the handler left behind.
//
// Usage: crashtarget null|abort|overflow|threads DUMP_DIR LOG_FIFO
//
// The log goes to a FIFO whose reading end the test holds, so that the crash line survives the
// process even when it was still waiting in the FIFO.
//
// The crash paths go through the crashBy... functions below. They are not static and the program
// exports its symbols, so their names appear in the backtrace.
#include "platform/crashhandler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

__attribute__((noinline)) void crashByNullPointer()
{
    // Volatile both ways: the compiler may neither turn this into a trap nor drop the store.
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void crashByAbort()
{
    // For this frame to show in the backtrace, the call must be neither a jump (tail call) nor
    // known never to return (the return address would point past the function's end).
    void (*volatile abortNow)() = std::abort;
    abortNow();
    volatile int returned = 1;
    (void)returned;
}

__attribute__((noinline)) void crashByStackOverflow(volatile char* callerFrame)
{
    volatile char frame[512];
    frame[0] = callerFrame[0];
    if (frame[0] == 0) {
        crashByStackOverflow(frame);
    }
    // Used after the call, so the frame has to stay: no tail call, no loop.
    frame[1] = frame[0];
}

namespace {

// Fills the pipe behind `fd` so that the next write to it blocks; returns the bytes written. The
// filler is empty lines: the process may die before all of it is read back, and the rest then
// reaches the log's reader ahead of the crash line.
std::size_t fillPipe(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char filler[4096];
    std::memset(filler, '\n', sizeof(filler));
    std::size_t total = 0;
    for (std::size_t chunk = sizeof(filler); chunk > 0; chunk /= 2) {
        ssize_t written;
        while ((written = write(fd, filler, chunk)) > 0) {
            total += std::size_t(written);
        }
    }
    fcntl(fd, F_SETFL, flags);
    return total;
}

void readExactly(int fd, std::size_t size)
{
    char buffer[4096];
    while (size > 0) {
        const ssize_t got = read(fd, buffer, size < sizeof(buffer) ? size : sizeof(buffer));
        if (got > 0) {
            size -= std::size_t(got);
        }
    }
}

// The state letter of /proc/self/task/<thread>/stat ('R' running, 'S' sleeping...).
char threadState(pid_t thread)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(thread));
    char stat[512] = {};
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return '?';
    }
    const ssize_t got = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    // "tid (name) S ...": the name may hold spaces and parentheses, the last ')' ends it.
    const char* end = got > 0 ? std::strrchr(stat, ')') : nullptr;
    return end != nullptr && end[1] == ' ' ? end[2] : '?';
}

// The second crash arrives while the first is still being handled. The log FIFO is kept full, so
// the first thread stops at its log line, with its record written. Then the second thread crashes.
// Once that thread sleeps (waiting for the first to end the process, or, if the handler let it
// record too, stopped at its own log line) the filler is read back and the handler goes on.
void crashTwoThreadsAtOnce(const char* dumpDir, const char* logPath, int logFd)
{
    const int drain = open(logPath, O_RDONLY | O_CLOEXEC);
    const std::size_t filler = fillPipe(logFd);
    const int dumps = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(dumps, dumpDir, IN_CLOSE_WRITE);

    std::thread first([] {
        pthread_setname_np(pthread_self(), "first");
        crashByNullPointer();
    });
    std::atomic<pid_t> secondThread{0};
    std::thread second([dumps, &secondThread] {
        pthread_setname_np(pthread_self(), "second");
        char event[sizeof(inotify_event) + 256];
        while (read(dumps, event, sizeof(event)) <= 0) {
        }
        secondThread = gettid();
        crashByNullPointer();
    });

    while (secondThread.load() == 0) {
        usleep(1000);
    }
    while (threadState(secondThread.load()) != 'S') {
        usleep(1000);
    }
    readExactly(drain, filler);
    first.join();
    second.join();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s null|abort|overflow|threads DUMP_DIR LOG_FIFO\n", argv[0]);
        return 2;
    }

    // The crashes are deliberate; no core files.
    const rlimit noCoreFiles = {0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFiles);

    const int logFd = open(argv[3], O_WRONLY | O_CLOEXEC);
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    Platform::installCrashHandler(argv[2], logFd,
                                  std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);

    const char* mode = argv[1];
    if (std::strcmp(mode, "null") == 0) {
        crashByNullPointer();
    } else if (std::strcmp(mode, "abort") == 0) {
        crashByAbort();
    } else if (std::strcmp(mode, "overflow") == 0) {
        volatile char start = 0;
        crashByStackOverflow(&start);
    } else if (std::strcmp(mode, "threads") == 0) {
        crashTwoThreadsAtOnce(argv[2], argv[3], logFd);
    } else {
        std::fprintf(stderr, "unknown crash: %s\n", mode);
        return 2;
    }
    std::fprintf(stderr, "survived the crash: %s\n", mode);
    return 1;
}
