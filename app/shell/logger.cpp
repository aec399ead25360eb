#include "logger.h"

#include "platform/standardhandles.h"
#include "shell/appidentity.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTextStream>
#include <QtDebug>

#include <cstdio>

namespace {

QMutex s_StreamLock;
QFile* s_LogFile = nullptr; // owned; null while the stream is on standard error
QElapsedTimer s_LogClock;

QString logFilePattern()
{
    return QString::fromLatin1(AppIdentity::kDisplayName) + "-*.log";
}

QString timestamp()
{
    const qint64 ms = s_LogClock.isValid() ? s_LogClock.elapsed() : 0;
    const qint64 seconds = ms / 1000;
    return QString("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg((seconds / 60) % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

void writeLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    QMutexLocker locker(&s_StreamLock);
    if (s_LogFile != nullptr) {
        s_LogFile->write(bytes);
        s_LogFile->flush();
    } else {
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        fflush(stderr);
    }
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    const char* level = nullptr;
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        // Debug and info output is kept out of the log in normal use.
        return;
    case QtWarningMsg:
        level = "Warning";
        break;
    case QtCriticalMsg:
        level = "Critical";
        break;
    case QtFatalMsg:
        level = "Fatal";
        break;
    }
    writeLine(QString("%1 - Qt %2: %3\n").arg(timestamp(), QString::fromLatin1(level), msg));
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
                         QString("-%1.log").arg(QDateTime::currentSecsSinceEpoch());
    auto* file = new QFile(QDir(logDir).absoluteFilePath(name));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Text)) {
        delete file;
        return {};
    }
    fprintf(stderr, "Redirecting log output to %s\n", qPrintable(file->fileName()));
    QMutexLocker locker(&s_StreamLock);
    s_LogFile = file;
    return file->fileName();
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
    s_LogClock.start();
    qInstallMessageHandler(qtMessageHandler);
}

void shutdown()
{
    QMutexLocker locker(&s_StreamLock);
    if (s_LogFile != nullptr) {
        s_LogFile->flush();
    }
    fflush(stderr);
}

} // namespace Logger
