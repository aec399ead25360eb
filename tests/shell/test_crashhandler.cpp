// Crashes a small program (crashtarget) in several ways and checks what the crash handler leaves
// behind: the process still dies of its signal, one readable record in the dump directory, one
// line in the log, and no file written through a planted link.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitTimeoutMs = 60000;

QString crashTarget()
{
    return QString::fromUtf8(CRASHTARGET);
}

// A dump directory and a log for one crash. The log is a FIFO (see crashtarget) whose reading
// end is held here from before the start until after the end of the process.
class CrashSandbox
{
public:
    CrashSandbox()
    {
        QDir(m_Root.path()).mkpath("dumps");
        mkfifo(QFile::encodeName(logPath()).constData(), 0600);
        m_Log = open(QFile::encodeName(logPath()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~CrashSandbox() { close(m_Log); }

    QString path(const QString& name) const { return m_Root.path() + "/" + name; }
    QString dumpDir() const { return path("dumps"); }
    QString logPath() const { return path("log"); }

    struct Exit
    {
        bool finished = false;
        QProcess::ExitStatus status = QProcess::NormalExit;
        int code = -1; // the signal number after a crash
        QString standardError;
    };

    Exit crash(const QString& mode)
    {
        QProcess process;
        process.start(crashTarget(), {mode, dumpDir(), logPath()});
        Exit exit;
        exit.finished = process.waitForStarted() && process.waitForFinished(kExitTimeoutMs);
        if (!exit.finished) {
            process.kill();
            process.waitForFinished();
        }
        exit.status = process.exitStatus();
        exit.code = process.exitCode();
        exit.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        m_LogText = readLog();
        return exit;
    }

    QStringList dumpNames() const
    {
        return QDir(dumpDir()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot,
                                         QDir::Name);
    }

    // The crash handler's log lines.
    QStringList crashLogLines() const
    {
        QStringList lines;
        for (const QString& line : m_LogText.split('\n')) {
            if (line.contains("Unhandled exception!")) {
                lines << line;
            }
        }
        return lines;
    }

private:
    QString readLog() const
    {
        QByteArray text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(m_Log, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, got);
        }
        return QString::fromUtf8(text);
    }

    QTemporaryDir m_Root;
    int m_Log = -1;
    QString m_LogText;
};

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool hasLine(const QString& text, const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).hasMatch();
}

// The lines under `heading` up to the next blank line.
QString section(const QString& record, const QString& heading)
{
    const qsizetype start = record.indexOf("\n" + heading + "\n");
    if (start < 0) {
        return {};
    }
    const qsizetype body = start + heading.size() + 2;
    const qsizetype end = record.indexOf("\n\n", body);
    return record.mid(body, end < 0 ? -1 : end - body);
}

QString logLinePattern(const QString& message)
{
    return "^\\d{2,}:\\d{2}:\\d{2} - Qt Critical: Unhandled exception! " + message + "$";
}

struct CrashCase
{
    const char* mode;
    int signal;
    const char* signalName;
    const char* frame;      // a crashtarget function on the crash path
    const char* detailLine; // a record line that only a correct reading of the crash gives
};

const CrashCase kCrashCases[] = {
    {"null", SIGSEGV, "SIGSEGV", "crashByNullPointer", "^fault address: 0x0{16}$"},
    {"abort", SIGABRT, "SIGABRT", "crashByAbort", "^sent by process \\d+, user \\d+$"},
    {"overflow", SIGSEGV, "SIGSEGV", "crashByStackOverflow", "^fault address: 0x[0-9a-f]{16}$"},
    // The second thread crashes while the first one's crash is being handled; the record is the
    // first one's.
    {"threads", SIGSEGV, "SIGSEGV", "crashByNullPointer", "^thread: \\d+ \"first\"$"},
};

void PrintTo(const CrashCase& crashCase, std::ostream* out)
{
    *out << crashCase.mode;
}

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase>
{};

TEST_P(CrashHandlerTest, WritesOneRecordAndOneLogLineThenDiesOfTheSignal)
{
    const CrashCase& crashCase = GetParam();
    CrashSandbox sandbox;

    const CrashSandbox::Exit exit = sandbox.crash(crashCase.mode);
    ASSERT_TRUE(exit.finished) << "crashtarget did not end";
    EXPECT_EQ(exit.status, QProcess::CrashExit) << exit.standardError.toStdString();
    EXPECT_EQ(exit.code, crashCase.signal);

    const QStringList dumps = sandbox.dumpNames();
    ASSERT_EQ(dumps.size(), 1) << dumps.join(", ").toStdString();
    EXPECT_TRUE(hasLine(dumps[0], "^VOVerazo-\\d+\\.dmp$")) << dumps[0].toStdString();
    const QString dumpPath = QDir(sandbox.dumpDir()).filePath(dumps[0]);
    EXPECT_TRUE(QFileInfo(dumpPath).permissions() ==
                (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));

    const QString record = readFile(dumpPath);
    SCOPED_TRACE(record.toStdString());
    EXPECT_TRUE(record.contains(
        QString("\nsignal: %1 (%2)\n").arg(crashCase.signal).arg(crashCase.signalName)));
    EXPECT_TRUE(hasLine(record, crashCase.detailLine));
    EXPECT_TRUE(section(record, "backtrace:").contains(crashCase.frame));
#if defined(__x86_64__)
    const QString registers = section(record, "registers:");
    EXPECT_TRUE(hasLine(registers, "^rip 0x[0-9a-f]{16}$"));
    EXPECT_TRUE(hasLine(registers, "^rsp 0x[0-9a-f]{16}$"));
#endif
    // The executable mapping of the program itself, as /proc/<pid>/maps shows it.
    const QString program = QFileInfo(crashTarget()).canonicalFilePath();
    EXPECT_TRUE(
        hasLine(section(record, "memory map:"),
                "^[0-9a-f]+-[0-9a-f]+ r-xp .* " + QRegularExpression::escape(program) + "$"));

    const QStringList logLines = sandbox.crashLogLines();
    ASSERT_EQ(logLines.size(), 1) << logLines.join("\n").toStdString();
    EXPECT_TRUE(hasLine(logLines[0], logLinePattern("Minidump written to: " +
                                                    QRegularExpression::escape(dumpPath))))
        << logLines[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashHandlerTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.mode);
                         });

// Someone who can write to the dump directory (the shared temporary directory) plants links at
// the names the next dumps will get; the handler must not write through them.
TEST(CrashHandlerLinkTest, DoesNotWriteThroughALinkAtTheDumpName)
{
    // Enough seconds that a slow start of crashtarget still lands on a planted name.
    constexpr qint64 kPlantedSeconds = 60;

    CrashSandbox sandbox;
    const QString victim = sandbox.path("victim.txt");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not yours\n");
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 seconds = now; seconds <= now + kPlantedSeconds; seconds++) {
        ASSERT_TRUE(
            QFile::link(victim, sandbox.dumpDir() + QString("/VOVerazo-%1.dmp").arg(seconds)));
    }

    const CrashSandbox::Exit exit = sandbox.crash("null");
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(exit.status, QProcess::CrashExit);
    EXPECT_EQ(exit.code, SIGSEGV);

    EXPECT_EQ(readFile(victim), "not yours\n");
    for (const QString& name : sandbox.dumpNames()) {
        EXPECT_TRUE(QFileInfo(QDir(sandbox.dumpDir()).filePath(name)).isSymLink())
            << name.toStdString();
    }
    const QStringList logLines = sandbox.crashLogLines();
    ASSERT_EQ(logLines.size(), 1) << logLines.join("\n").toStdString();
    const QRegularExpressionMatch match =
        QRegularExpression(
            logLinePattern(
                "Failed to open dump file: " + QRegularExpression::escape(sandbox.dumpDir()) +
                "/VOVerazo-\\d+\\.dmp with error " + QString::number(EEXIST)))
            .match(logLines[0]);
    EXPECT_TRUE(match.hasMatch()) << logLines[0].toStdString();
}

} // namespace
