#include "crashhandler.h"

#include "crashhandlertext.h"
#include "crashlatch.h"
#include "privatefile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

// Everything reached from onFatalSignal runs in a signal handler of a process in an unknown state:
// only async-signal-safe system calls, no allocation, no locks, no stdio and no Qt. What it needs
// is prepared by installCrashHandler.

namespace Platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Room for the handler's own frames, the unwinder and backtrace_symbols_fd.
constexpr std::size_t kAltStackBytes = 256 * 1024;
constexpr int kMaxBacktraceFrames = 128;

// Set once by installCrashHandler, read-only afterwards.
CrashText<PATH_MAX> s_DumpDir;
int s_DumpDirError = 0; // why no dump file can be made there, or 0
int s_LogFd = -1;
std::int64_t s_LogClockStartNs = 0;
std::atomic_flag s_Installed = ATOMIC_FLAG_INIT;

// Claimed by the first crashing thread; the buffers below belong to that thread alone.
CrashLatch s_DumpLatch;
CrashText<PATH_MAX> s_DumpPath;
CrashText<PATH_MAX + 256> s_LogLine;
char s_CopyBuffer[4096];

// Writes everything, retrying after interruptions; 0 or the errno of the failure.
int writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

// The dump file with the first write error, so that the log can say the record is incomplete.
class DumpFile
{
public:
    explicit DumpFile(int fd) : m_Fd(fd) {}

    int fd() const { return m_Fd; }
    int error() const { return m_Error; }

    void write(const char* data, std::size_t size)
    {
        const int error = writeAll(m_Fd, data, size);
        if (m_Error == 0) {
            m_Error = error;
        }
    }

    template <std::size_t N>
    void write(const CrashText<N>& text)
    {
        write(text.data(), text.size());
    }

    void write(const char* text)
    {
        CrashText<256> line;
        write(line.append(text));
    }

private:
    int m_Fd;
    int m_Error = 0;
};

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "unknown";
    }
}

void writeSignal(DumpFile& dump, int sig, const siginfo_t* info)
{
    CrashText<256> line;
    dump.write(line.append("signal: ")
                   .appendDecimal(unsigned(sig))
                   .append(" (")
                   .append(signalName(sig))
                   .append(")\n"));
    line.clear();
    dump.write(line.append("si_code: ").appendSigned(info->si_code).append("\n"));

    // A positive code means the kernel raised the signal for an instruction of ours; otherwise
    // someone sent it (abort() included), and the sender is what si_addr's bytes hold instead.
    line.clear();
    if (info->si_code > 0 && sig != SIGABRT) {
        line.append("fault address: ")
            .appendHex(reinterpret_cast<std::uintptr_t>(info->si_addr), 2 * sizeof(void*))
            .append("\n");
        if (sig == SIGSYS) {
            line.append("system call: ").appendSigned(info->si_syscall).append("\n");
        }
    } else {
        line.append("sent by process ")
            .appendSigned(info->si_pid)
            .append(", user ")
            .appendDecimal(info->si_uid)
            .append("\n");
    }
    dump.write(line);
}

void writeThread(DumpFile& dump, pid_t thread)
{
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    CrashText<256> line;
    dump.write(line.append("process: ").appendSigned(getpid()).append("\n"));
    line.clear();
    dump.write(
        line.append("thread: ").appendSigned(thread).append(" \"").append(name).append("\"\n"));
}

void writeRegisters(DumpFile& dump, const void* context)
{
    dump.write("\nregisters:\n");
    CrashText<64> line;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    struct Register
    {
        const char* name;
        int index;
    };
    static constexpr Register kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP},       {"rbp", REG_RBP},        {"rax", REG_RAX},
        {"rbx", REG_RBX}, {"rcx", REG_RCX},       {"rdx", REG_RDX},        {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"r8", REG_R8},         {"r9", REG_R9},          {"r10", REG_R10},
        {"r11", REG_R11}, {"r12", REG_R12},       {"r13", REG_R13},        {"r14", REG_R14},
        {"r15", REG_R15}, {"eflags", REG_EFL},    {"trapno", REG_TRAPNO},  {"err", REG_ERR},
        {"cr2", REG_CR2}, {"csgsfs", REG_CSGSFS}, {"oldmask", REG_OLDMASK}};
    for (const Register& reg : kRegisters) {
        line.clear();
        dump.write(
            line.append(reg.name)
                .append(" ")
                .appendHex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]), 16)
                .append("\n"));
    }
#elif defined(__aarch64__)
    for (unsigned i = 0; i < 31; i++) {
        line.clear();
        dump.write(line.append("x")
                       .appendDecimal(i)
                       .append(" ")
                       .appendHex(uc->uc_mcontext.regs[i], 16)
                       .append("\n"));
    }
    struct Register
    {
        const char* name;
        unsigned long long value;
    };
    const Register registers[] = {{"sp", uc->uc_mcontext.sp},
                                  {"pc", uc->uc_mcontext.pc},
                                  {"pstate", uc->uc_mcontext.pstate},
                                  {"fault_address", uc->uc_mcontext.fault_address}};
    for (const Register& reg : registers) {
        line.clear();
        dump.write(line.append(reg.name).append(" ").appendHex(reg.value, 16).append("\n"));
    }
#else
    (void)uc;
    dump.write("registers: unavailable on this architecture\n");
#endif
}

void writeBacktrace(DumpFile& dump)
{
    dump.write("\nbacktrace:\n");
    void* frames[kMaxBacktraceFrames];
    const int count = backtrace(frames, kMaxBacktraceFrames);
    backtrace_symbols_fd(frames, count, dump.fd());
}

// The mappings turn the backtrace's addresses into library offsets when there are no symbols.
void writeMemoryMap(DumpFile& dump)
{
    dump.write("\nmemory map:\n");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        CrashText<64> line;
        dump.write(line.append("unavailable, error ").appendSigned(errno).append("\n"));
        return;
    }
    for (;;) {
        const ssize_t got = read(maps, s_CopyBuffer, sizeof(s_CopyBuffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        dump.write(s_CopyBuffer, std::size_t(got));
    }
    close(maps);
}

void writeLogLine()
{
    if (s_LogFd < 0) {
        return;
    }
    // One write, so that the line stays whole beside whatever the logger thread is writing.
    writeAll(s_LogFd, s_LogLine.data(), s_LogLine.size());
}

void startLogLine()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    s_LogLine.clear();
    s_LogLine.appendLogTimestamp(nowNs - s_LogClockStartNs)
        .append(" - Qt Critical: Unhandled exception! ");
}

void recordCrash(int sig, const siginfo_t* info, const void* context, pid_t thread)
{
    timespec wallClock = {};
    clock_gettime(CLOCK_REALTIME, &wallClock);
    s_DumpPath.clear();
    s_DumpPath.append(s_DumpDir.data())
        .append("/VOVerazo-")
        .appendDecimal(static_cast<unsigned long long>(wallClock.tv_sec))
        .append(".dmp");

    int fd = -1;
    int openError = s_DumpDirError != 0 ? s_DumpDirError : ENAMETOOLONG;
    if (s_DumpDirError == 0 && !s_DumpPath.truncated()) {
        fd = openPrivateFileForWriting(s_DumpPath.data());
        openError = errno;
    }
    if (fd < 0) {
        startLogLine();
        s_LogLine.append("Failed to open dump file: ")
            .append(s_DumpPath.data())
            .append(" with error ")
            .appendSigned(openError)
            .append("\n");
        writeLogLine();
        return;
    }

    DumpFile dump(fd);
    dump.write("Crash record\n");
    writeSignal(dump, sig, info);
    writeThread(dump, thread);
    CrashText<64> line;
    dump.write(line.append("time: ")
                   .appendDecimal(static_cast<unsigned long long>(wallClock.tv_sec))
                   .append(" (Unix seconds)\n"));
    writeRegisters(dump, context);
    writeBacktrace(dump);
    writeMemoryMap(dump);
    const int closeError = close(fd) == 0 ? 0 : errno;
    const int writeError = dump.error() != 0 ? dump.error() : closeError;

    startLogLine();
    if (writeError == 0) {
        s_LogLine.append("Minidump written to: ").append(s_DumpPath.data()).append("\n");
    } else {
        s_LogLine.append("Failed to write dump: ").appendSigned(writeError).append("\n");
    }
    writeLogLine();
}

void onFatalSignal(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = gettid();
    switch (s_DumpLatch.enter(static_cast<std::uint64_t>(self))) {
    case CrashRole::Record:
        recordCrash(sig, info, context, self);
        break;
    case CrashRole::Wait:
        // The recording thread ends the process when it is done.
        for (;;) {
            pause();
        }
    case CrashRole::Die:
        // This thread's own recording was interrupted (by a signal someone sent; faults are
        // blocked meanwhile).
        break;
    }

    // Die of this signal as if there had been no handler. It stays blocked until the handler
    // returns, so it is delivered then: before a faulting instruction would run again, and ahead
    // of abort()'s own second attempt.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(sig, &defaultAction, nullptr);
    raise(sig);
    errno = savedErrno;
}

// Without its own stack the handler could not run after a stack overflow.
void installAlternateStack()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return; // someone else's is already in place
    }
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t size = kAltStackBytes > std::size_t(SIGSTKSZ) ? kAltStackBytes : SIGSTKSZ;
    // One inaccessible page below, so that overflowing this stack faults instead of corrupting.
    void* memory =
        mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    mprotect(memory, page, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size + page);
    }
}

} // namespace

void installCrashHandler(const char* dumpDir, int logFd, std::int64_t logClockStartNs)
{
    if (s_Installed.test_and_set()) {
        return;
    }

    std::size_t length = 0;
    while (dumpDir != nullptr && dumpDir[length] != '\0') {
        length++;
    }
    // "dir/" would give "dir//VOVerazo-..." in the log line.
    while (length > 1 && dumpDir[length - 1] == '/') {
        length--;
    }
    if (length > 0) {
        s_DumpDir.append(dumpDir, length);
    }
    // An empty directory would put the dump at the root.
    s_DumpDirError = length == 0 ? ENOENT : s_DumpDir.truncated() ? ENAMETOOLONG : 0;
    s_LogFd = logFd;
    s_LogClockStartNs = logClockStartNs;

    // The first backtrace() loads the unwinder from libgcc, which must not happen inside the
    // handler (dynamic loading allocates and locks).
    void* frame[1];
    backtrace(frame, 1);

    installAlternateStack();

    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault of another kind while recording ends the process at once instead of
    // re-entering the handler.
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    for (int sig : kFatalSignals) {
        sigaction(sig, &action, nullptr);
    }
}

} // namespace Platform
