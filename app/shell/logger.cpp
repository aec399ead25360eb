#include "logger.h"
#include "shell/logrepeatfilter.h"

#include "platform/privatefile.h"
#include "platform/standardhandles.h"
#include "shell/appidentity.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QRunnable>
#include <QThreadPool>
#include <QtDebug>

#include <SDL.h>
extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kFFmpegLineSize = 1024;
constexpr qint64 kNsPerSecond = 1000000000;

// What the size limit leaves behind.
const char* const kLimitLine = "Log size limit reached!\n";

// ---- Shared by every logging thread ----

std::atomic<qint64> s_WrittenTotal{0};
// Characters of counted messages that have since been queued or written; lags the written total
// only while messages are on their way.
std::atomic<qint64> s_HandedOverTotal{0};
std::atomic<qint64> s_SizeLimit{Logger::kSizeLimit};
std::atomic<qint64> s_ClockStartNs{0};
std::atomic<bool> s_KeepDebugAndInfo{false};
// Set by `shutdown`: from then on the logging thread writes its own messages.
std::atomic<bool> s_WriteOnCallingThread{false};
// A copy of the stream's descriptor that a signal handler can read.
std::atomic<int> s_StreamDescriptor{2};

// FFmpeg tells through this flag whether the next piece starts a new line; it is one state for
// the whole process, as FFmpeg's own printer keeps it.
std::mutex s_FFmpegLineLock;
int s_FFmpegPrintPrefix = 1; // guarded by s_FFmpegLineLock

// ---- The log stream ----
// Written by the pool's thread, and directly by whoever waited for the pool to be idle first
// (limit line, synchronous lines, after shutdown). The lock keeps lines whole when a direct write
// meets a task queued in the meantime.
QMutex s_StreamLock;
QFile* s_Stream = nullptr; // owned; null until first use, which opens standard error

// Set while this thread is inside the logger. Whatever it logs meanwhile (Qt complaining about a
// file or a thread) is about the log itself and is dropped: writing it would wait on itself.
thread_local bool t_InLogger = false;

class InLoggerScope
{
public:
    InLoggerScope() : m_Outer(t_InLogger) { t_InLogger = true; }
    ~InLoggerScope() { t_InLogger = m_Outer; }
    InLoggerScope(const InLoggerScope&) = delete;
    InLoggerScope& operator=(const InLoggerScope&) = delete;

private:
    const bool m_Outer;
};

QThreadPool* writerPool()
{
    // Never destroyed: messages may still arrive from exit handlers and static destructors.
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setObjectName(QStringLiteral("Logger"));
        // One writer thread keeps the lines in the order they were logged.
        created->setMaxThreadCount(1);
        // Kept after idle spells: restarting it would cost whichever thread logs next, perhaps
        // one of the stream's.
        created->setExpiryTimeout(-1);
        return created;
    }();
    return pool;
}

void waitForWriter()
{
    writerPool()->waitForDone();
}

QFile* logStream()
{
    if (s_Stream == nullptr) {
        s_Stream = new QFile;
        s_Stream->open(stderr, QIODevice::WriteOnly | QIODevice::Text,
                       QFileDevice::DontCloseHandle);
    }
    return s_Stream;
}

void writeToStream(const QString& text)
{
    InLoggerScope scope;
    const QByteArray bytes = text.toUtf8();
    QMutexLocker locker(&s_StreamLock);
    QFile* stream = logStream();
    stream->write(bytes);
    stream->flush();
}

// One message on its way to the log stream.
class LoggerTask : public QRunnable
{
public:
    explicit LoggerTask(QString message) : m_Message(std::move(message)) { setAutoDelete(true); }

    void run() override { writeToStream(m_Message); }

private:
    const QString m_Message;
};

qint64 monotonicNs()
{
    return QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs();
}

QString timestamp()
{
    const qint64 start = s_ClockStartNs.load(std::memory_order_relaxed);
    const qint64 seconds = start == 0 ? 0 : (monotonicNs() - start) / kNsPerSecond;
    return QString::asprintf("%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60,
                             seconds % 60);
}

// Launch URLs carry the stream's AES key and key id.
void redact(QString& message)
{
    if (!message.contains(QLatin1String("rikey"))) {
        return;
    }
    static const QRegularExpression key = [] {
        QRegularExpression pattern(QStringLiteral("([&?])rikey=\\w+"));
        pattern.optimize(); // compiled once here, then only read by the logging threads
        return pattern;
    }();
    static const QRegularExpression keyId = [] {
        QRegularExpression pattern(QStringLiteral("([&?])rikeyid=[\\d-]+"));
        pattern.optimize();
        return pattern;
    }();
    message.replace(key, QStringLiteral("\\1rikey=REDACTED"));
    message.replace(keyId, QStringLiteral("\\1rikeyid=REDACTED"));
}

enum class Delivery
{
    Queued,
    Synchronous,
};

void submit(QString message, Delivery delivery)
{
    if (t_InLogger) {
        return;
    }
    InLoggerScope scope;
    // The same text again and again (a device failing twice a second) is cut down; the time
    // stamp before " - " differs between repeats and is not part of the text.
    static LogRepeatFilter repeats;
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    const int stampEnd = message.indexOf(QLatin1String(" - "));
    int suppressed = 0;
    if (delivery == Delivery::Queued &&
        !repeats.admit(message.mid(stampEnd + 1), clock.elapsed(), &suppressed)) {
        return;
    }
    if (suppressed > 0 && message.endsWith(QLatin1Char('\n'))) {
        message.insert(message.size() - 1,
                       QStringLiteral(" (%1 identical lines left out)").arg(suppressed));
    }
    redact(message);

    const qint64 length = message.size();
    const qint64 previous = s_WrittenTotal.fetch_add(length);
    const qint64 limit = s_SizeLimit.load();
    if (previous >= limit) {
        return;
    }
    if (previous + length >= limit) {
        // Exactly one caller gets here, once. Messages counted before this one may still be on
        // their way to the queue; they all go before the limit line, and nothing after it.
        while (s_HandedOverTotal.load() < previous) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waitForWriter();
        writeToStream(QString::fromLatin1(kLimitLine));
        return;
    }

    if (delivery == Delivery::Synchronous || s_WriteOnCallingThread.load()) {
        waitForWriter();
        writeToStream(message);
    } else {
        writerPool()->start(new LoggerTask(std::move(message)));
    }
    s_HandedOverTotal.fetch_add(length);
}

QLatin1String qtLevelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QLatin1String("Debug");
    case QtInfoMsg:
        return QLatin1String("Info");
    case QtWarningMsg:
        return QLatin1String("Warning");
    case QtCriticalMsg:
        return QLatin1String("Critical");
    case QtFatalMsg:
        return QLatin1String("Fatal");
    }
    return QLatin1String("Unknown");
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if ((type == QtDebugMsg || type == QtInfoMsg) && !s_KeepDebugAndInfo.load()) {
        return;
    }
    const QString line =
        QStringLiteral("%1 - Qt %2: %3\n").arg(timestamp(), qtLevelName(type), message);
    // Qt aborts the process as soon as a fatal message has been handled.
    submit(line, type == QtFatalMsg ? Delivery::Synchronous : Delivery::Queued);
}

void sdlLogOutput(void*, int category, SDL_LogPriority priority, const char* message)
{
    const char* name = "Unknown";
    switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE:
        name = "Verbose";
        break;
    case SDL_LOG_PRIORITY_DEBUG:
        name = "Debug";
        break;
    case SDL_LOG_PRIORITY_INFO:
        name = "Info";
        break;
    case SDL_LOG_PRIORITY_WARN:
        name = "Warn";
        break;
    case SDL_LOG_PRIORITY_ERROR:
        name = "Error";
        break;
    case SDL_LOG_PRIORITY_CRITICAL:
        name = "Critical";
        break;
    default:
        break;
    }
    submit(QStringLiteral("%1 - SDL %2 (%3): %4\n")
               .arg(timestamp(), QLatin1String(name), QString::number(category),
                    QString::fromUtf8(message != nullptr ? message : "")),
           Delivery::Queued);
}

void ffmpegLogCallback(void* context, int level, const char* format, va_list args)
{
    // FFmpeg may put colour hints above the level's low byte.
    if (level >= 0) {
        level &= 0xff;
    }
    if (level > av_log_get_level()) {
        return;
    }

    char line[kFFmpegLineSize];
    bool startsLine = false;
    {
        std::lock_guard<std::mutex> lock(s_FFmpegLineLock);
        startsLine = s_FFmpegPrintPrefix != 0;
        av_log_format_line(context, level, format, args, line, sizeof(line), &s_FFmpegPrintPrefix);
    }
    const QString text = QString::fromUtf8(line);
    if (text.isEmpty()) {
        return;
    }
    // A piece that continues a line gets no time stamp of its own.
    submit(startsLine ? QStringLiteral("%1 - FFmpeg: %2").arg(timestamp(), text) : text,
           Delivery::Queued);
}

QString logFilePattern()
{
    return QString::fromLatin1(AppIdentity::kDisplayName) + "-*.log";
}

} // namespace

namespace Logger {

bool hasUsableStandardError()
{
    return Platform::hasUsableStandardError();
}

QString redirectToLogFile(const QString& logDir)
{
    const QString name = QString::fromLatin1(AppIdentity::kDisplayName) +
                         QStringLiteral("-%1.log").arg(QDateTime::currentSecsSinceEpoch());
    const QString path = QDir(logDir).absoluteFilePath(name);

    // The log directory is usually the shared temporary directory: a name planted there by
    // someone else must not receive our output.
    const int descriptor = Platform::openPrivateFileForWriting(path);
    if (descriptor < 0) {
        return {};
    }
    auto file = std::make_unique<QFile>();
    // Wrapping an open descriptor for writing does not fail; the file owns it from here on.
    if (!file->open(descriptor, QIODevice::WriteOnly | QIODevice::Text,
                    QFileDevice::AutoCloseHandle)) {
        return {};
    }
    fprintf(stderr, "Redirecting log output to %s\n", qPrintable(path));

    waitForWriter();
    QMutexLocker locker(&s_StreamLock);
    delete s_Stream;
    s_Stream = file.release();
    s_StreamDescriptor.store(s_Stream->handle());
    return path;
}

void pruneOldLogFiles(const QString& logDir, int keep)
{
    const QFileInfoList logs =
        QDir(logDir).entryInfoList({logFilePattern()}, QDir::Files, QDir::Time);
    for (qsizetype i = keep; i < logs.size(); i++) {
        qInfo() << "Removing old log file:" << logs[i].fileName();
        QFile::remove(logs[i].absoluteFilePath());
    }
}

void installHandlers()
{
    writerPool();
    s_WriteOnCallingThread.store(false);
    s_KeepDebugAndInfo.store(qgetenv("HALVEX_VERBOSE_LOG") == "1");
    s_ClockStartNs.store(monotonicNs());

    qInstallMessageHandler(qtMessageHandler);
    SDL_LogSetOutputFunction(sdlLogOutput, nullptr);
    av_log_set_callback(ffmpegLogCallback);
}

void writeSynchronously(const QString& line)
{
    submit(line, Delivery::Synchronous);
}

int logFileDescriptor()
{
    return s_StreamDescriptor.load();
}

qint64 logClockStartNs()
{
    return s_ClockStartNs.load();
}

void shutdown()
{
    waitForWriter();
    s_WriteOnCallingThread.store(true);
    // Tasks queued while the switch was made.
    waitForWriter();

    QMutexLocker locker(&s_StreamLock);
    if (s_Stream != nullptr) {
        s_Stream->flush();
    }
    fflush(stderr);
}

void setSizeLimitForTesting(qint64 limit)
{
    waitForWriter();
    QMutexLocker locker(&s_StreamLock);
    s_SizeLimit.store(limit);
    s_WrittenTotal.store(0);
    s_HandedOverTotal.store(0);
}

} // namespace Logger
