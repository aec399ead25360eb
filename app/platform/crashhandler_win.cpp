#include "crashhandler.h"

#include "crashhandlertext.h"
#include "crashlatch.h"

#include <atomic>
#include <io.h>
#include <windows.h>

#include <dbghelp.h>

// The exception filter runs on the crashing thread with the process in an unknown state (the heap
// may be corrupt, the stack nearly gone): it uses static buffers and kernel calls only, and the
// library it needs is loaded by installCrashHandler.

namespace Platform {

namespace {

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

constexpr MINIDUMP_TYPE kDumpType =
    MINIDUMP_TYPE(MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory |
                  MiniDumpWithThreadInfo | MiniDumpIgnoreInaccessibleMemory);

// The longest path the wide file functions take, in UTF-16 units.
constexpr int kMaxPathChars = 32768;
// Room after the directory for "\VOVerazo-<seconds>.dmp".
constexpr int kDumpNameChars = 64;

// Unix time 0 in FILETIME units (100 ns since 1601).
constexpr unsigned long long kUnixEpochFileTime = 116444736000000000ULL;

// Set once by installCrashHandler, read-only afterwards.
wchar_t s_DumpDir[kMaxPathChars];
int s_DumpDirLength = 0;
DWORD s_DumpDirError = ERROR_PATH_NOT_FOUND; // why no dump file can be made there, or 0
HANDLE s_LogHandle = INVALID_HANDLE_VALUE;
long long s_LogClockStartNs = 0;
long long s_CounterFrequency = 1;
MiniDumpWriteDumpFunction s_MiniDumpWriteDump = nullptr;
DWORD s_DbgHelpError = 0;
std::atomic_flag s_Installed = ATOMIC_FLAG_INIT;

// Claimed by the first crashing thread; the buffers below belong to that thread alone.
CrashLatch s_DumpLatch;
wchar_t s_DumpPath[kMaxPathChars];
char s_DumpPathUtf8[3 * kMaxPathChars];
CrashText<3 * kMaxPathChars + 256> s_LogLine;

// The same conversion QElapsedTimer makes, so that the time stamps match the logger's.
long long counterNanoseconds()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const long long seconds = counter.QuadPart / s_CounterFrequency;
    const long long rest = counter.QuadPart - seconds * s_CounterFrequency;
    return seconds * 1000000000LL + rest * 1000000000LL / s_CounterFrequency;
}

unsigned long long unixSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kUnixEpochFileTime) / 10000000ULL;
}

// Returns false when the directory was unusable, leaving an empty path.
bool buildDumpPath()
{
    s_DumpPath[0] = L'\0';
    if (s_DumpDirError != ERROR_SUCCESS) {
        return false;
    }
    CrashText<64> name;
    name.append("\\VOVerazo-").appendDecimal(unixSeconds()).append(".dmp");
    int length = 0;
    for (int i = 0; i < s_DumpDirLength; i++) {
        s_DumpPath[length++] = s_DumpDir[i];
    }
    for (std::size_t i = 0; i < name.size(); i++) {
        s_DumpPath[length++] = wchar_t(name.data()[i]);
    }
    s_DumpPath[length] = L'\0';
    return true;
}

const char* dumpPathUtf8()
{
    if (WideCharToMultiByte(CP_UTF8, 0, s_DumpPath, -1, s_DumpPathUtf8, sizeof(s_DumpPathUtf8),
                            nullptr, nullptr) == 0) {
        s_DumpPathUtf8[0] = '\0';
    }
    return s_DumpPathUtf8;
}

void startLogLine()
{
    s_LogLine.clear();
    s_LogLine.appendLogTimestamp(counterNanoseconds() - s_LogClockStartNs)
        .append(" - Qt Critical: Unhandled exception! ");
}

void writeLogLine()
{
    // The logger writes its file in text mode, which ends lines with CR LF.
    s_LogLine.append("\r\n");
    if (s_LogHandle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(s_LogHandle, s_LogLine.data(), DWORD(s_LogLine.size()), &written, nullptr);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception)
{
    switch (s_DumpLatch.enter(GetCurrentThreadId())) {
    case CrashRole::Record:
        break;
    case CrashRole::Wait:
        // Returning would let the system end the process before the dump is complete; the
        // recording thread's own return ends it, and this thread with it.
        for (;;) {
            Sleep(INFINITE);
        }
    case CrashRole::Die:
        // The dump writer itself failed: there is no one to wait for.
        return EXCEPTION_CONTINUE_SEARCH;
    }

    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD openError = s_DumpDirError;
    if (buildDumpPath()) {
        // A reparse point planted at the name is replaced, not followed.
        file = CreateFileW(s_DumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        openError = GetLastError();
    }
    if (file == INVALID_HANDLE_VALUE) {
        startLogLine();
        s_LogLine.append("Failed to open dump file: ")
            .append(dumpPathUtf8())
            .append(" with error ")
            .appendDecimal(openError);
        writeLogLine();
        return EXCEPTION_CONTINUE_SEARCH;
    }

    MINIDUMP_EXCEPTION_INFORMATION exceptionInfo = {};
    exceptionInfo.ThreadId = GetCurrentThreadId();
    exceptionInfo.ExceptionPointers = exception;
    exceptionInfo.ClientPointers = FALSE;
    bool written = false;
    DWORD writeError = s_DbgHelpError;
    if (s_MiniDumpWriteDump != nullptr) {
        written = s_MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType,
                                      &exceptionInfo, nullptr, nullptr);
        writeError = GetLastError();
    }
    CloseHandle(file);

    startLogLine();
    if (written) {
        s_LogLine.append("Minidump written to: ").append(dumpPathUtf8());
    } else {
        s_LogLine.append("Failed to write dump: ").appendDecimal(writeError);
    }
    writeLogLine();
    return EXCEPTION_CONTINUE_SEARCH;
}

void setDumpDir(const char* dumpDir)
{
    if (dumpDir == nullptr) {
        return;
    }
    const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dumpDir, -1, s_DumpDir,
                                              kMaxPathChars - kDumpNameChars);
    if (converted == 0) {
        s_DumpDirError = GetLastError(); // too long, or not UTF-8
        return;
    }
    int length = converted - 1; // without the terminator
    for (int i = 0; i < length; i++) {
        if (s_DumpDir[i] == L'/') {
            s_DumpDir[i] = L'\\';
        }
    }
    while (length > 0 && s_DumpDir[length - 1] == L'\\') {
        length--;
    }
    // An empty directory would put the dump at the root of the current drive.
    if (length > 0) {
        s_DumpDirLength = length;
        s_DumpDirError = ERROR_SUCCESS;
    }
}

} // namespace

void installCrashHandler(const char* dumpDir, int logFd, std::int64_t logClockStartNs)
{
    if (s_Installed.test_and_set()) {
        return;
    }

    setDumpDir(dumpDir);
    if (logFd >= 0) {
        s_LogHandle = reinterpret_cast<HANDLE>(_get_osfhandle(logFd));
    }
    s_LogClockStartNs = logClockStartNs;
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        s_CounterFrequency = frequency.QuadPart;
    }

    // Loading a library inside the filter could deadlock on the loader lock; only the system's
    // own copy will do.
    HMODULE dbgHelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dbgHelp == nullptr) {
        s_DbgHelpError = GetLastError();
    } else {
        s_MiniDumpWriteDump = reinterpret_cast<MiniDumpWriteDumpFunction>(
            reinterpret_cast<void*>(GetProcAddress(dbgHelp, "MiniDumpWriteDump")));
        if (s_MiniDumpWriteDump == nullptr) {
            s_DbgHelpError = GetLastError();
        }
    }

    SetUnhandledExceptionFilter(onUnhandledException);
}

} // namespace Platform
