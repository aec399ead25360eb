#include "platform/termination.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtDebug>

#include <windows.h>

namespace {

Platform::TerminationHandler s_Handler;

// Runs on a thread the system creates; the work is handed to the main thread.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    int exitCode;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        exitCode = 128 + 2; // as an interrupt
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        exitCode = 128 + 15; // as a termination request
        break;
    default:
        return FALSE;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return FALSE;
    }
    QMetaObject::invokeMethod(
        app, [exitCode]() { s_Handler(exitCode); }, Qt::QueuedConnection);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process once this returns; give the main thread time to stop the
        // stream in order.
        Sleep(5000);
    }
    return TRUE;
}

} // namespace

namespace Platform {

bool installTerminationHandler(TerminationHandler handler)
{
    s_Handler = std::move(handler);
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        qWarning() << "[Termination] SetConsoleCtrlHandler failed:" << GetLastError();
        return false;
    }
    return true;
}

void restoreDefaultTermination()
{
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

} // namespace Platform
