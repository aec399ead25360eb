// The log as it lands in the log file: line formats of the three sources, key redaction, the
// size limit under concurrent logging, fatal messages, and how the file is created.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtDebug>

#include <SDL.h>
extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "shell/logger.h"
#include "shell/logrepeatfilter.h"

// Failure messages show strings as text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const char* const kVerboseVar = "HALVEX_VERBOSE_LOG";
const char* const kLimitLine = "Log size limit reached!";
// Qt lines start with this much before the message: "hh:mm:ss - Qt Warning: ".
const qsizetype kWarningPrefixLength = QString("00:00:00 - Qt Warning: ").size();

// The file's lines. A log ends with a line break, so text after the last one is a partial line;
// it is kept for the checks to see.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// A line without its "hh:mm:ss - " stamp; a line without a stamp comes back unchanged, so that
// comparing it with the expected text shows it.
QString withoutStamp(const QString& line)
{
    static const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d - ");
    return QString(line).remove(stamp);
}

QStringList withoutStamps(const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines) {
        out << withoutStamp(line);
    }
    return out;
}

// Every test logs into a file of its own, starting with an empty count and debug and info off.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        qunsetenv(kVerboseVar);
        Logger::setSizeLimitForTesting(Logger::kSizeLimit);
        m_LogPath = Logger::redirectToLogFile(m_Dir.path());
        ASSERT_FALSE(m_LogPath.isEmpty());
        Logger::installHandlers();
    }

    // Everything logged so far, after the writer has finished.
    QStringList loggedLines() const
    {
        Logger::shutdown();
        return readLines(m_LogPath);
    }

    QTemporaryDir m_Dir;
    QString m_LogPath;
};

// ---- Formats ----

// An FFmpeg context, so that FFmpeg's own "[name @ address] " part shows in the line.
AVClass testClass()
{
    AVClass avClass{};
    avClass.class_name = "TestCodec";
    avClass.item_name = av_default_item_name;
    avClass.version = LIBAVUTIL_VERSION_INT;
    return avClass;
}
const AVClass kTestClass = testClass();
struct TestContext
{
    const AVClass* avClass = &kTestClass;
};

TEST_F(LoggerTest, EachSourceWritesItsFormatAndDropsWhatItFilters)
{
    // SDL filters by its own priorities before calling the output function; with all of them open
    // the lines show what the output function does.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    av_log_set_level(AV_LOG_INFO);

    TestContext context;
    char contextPrefix[64];
    snprintf(contextPrefix, sizeof(contextPrefix), "[TestCodec @ %p] ",
             static_cast<void*>(&context));

    const struct
    {
        std::function<void()> log;
        QString expected; // empty: nothing written
    } cases[] = {
        {[] { qWarning("careful %d", 1); }, "Qt Warning: careful 1"},
        {[] { qCritical() << "broken" << 2; }, "Qt Critical: broken 2"},
        {[] { qDebug("debug detail"); }, ""},
        {[] { qInfo("info detail"); }, ""},
        {[] { SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "sdl %s", "warn"); },
         "SDL Warn (0): sdl warn"},
        {[] { SDL_LogError(SDL_LOG_CATEGORY_AUDIO, "audio failed"); },
         "SDL Error (4): audio failed"},
        {[] {
             SDL_LogMessage(SDL_LOG_CATEGORY_CUSTOM + 2, SDL_LOG_PRIORITY_VERBOSE, "very chatty");
         },
         "SDL Verbose (21): very chatty"},
        {[] { SDL_LogMessage(SDL_LOG_CATEGORY_INPUT, SDL_LOG_PRIORITY_DEBUG, "input detail"); },
         "SDL Debug (7): input detail"},
        {[] { SDL_LogMessage(SDL_LOG_CATEGORY_SYSTEM, SDL_LOG_PRIORITY_INFO, "system note"); },
         "SDL Info (3): system note"},
        {[] { SDL_LogMessage(SDL_LOG_CATEGORY_RENDER, SDL_LOG_PRIORITY_CRITICAL, "no renderer"); },
         "SDL Critical (6): no renderer"},
        {[] {
             // SDL_LogMessage refuses such priorities itself, so the installed function is
             // called directly.
             SDL_LogOutputFunction output = nullptr;
             void* userdata = nullptr;
             SDL_LogGetOutputFunction(&output, &userdata);
             output(userdata, SDL_LOG_CATEGORY_VIDEO, SDL_LogPriority(SDL_NUM_LOG_PRIORITIES),
                    "odd priority");
         },
         "SDL Unknown (5): odd priority"},
        {[] { av_log(nullptr, AV_LOG_ERROR, "decoder error %d\n", -11); },
         "FFmpeg: decoder error -11"},
        {[] { av_log(nullptr, AV_LOG_WARNING, "late frame\n"); }, "FFmpeg: late frame"},
        // At the configured level, then above it.
        {[] { av_log(nullptr, AV_LOG_INFO, "stream info\n"); }, "FFmpeg: stream info"},
        {[] { av_log(nullptr, AV_LOG_VERBOSE, "verbose detail\n"); }, ""},
        {[] { av_log(nullptr, AV_LOG_DEBUG, "debug detail\n"); }, ""},
        {[] {
             av_log(nullptr, AV_LOG_ERROR, "part one ");
             av_log(nullptr, AV_LOG_ERROR, "part %s\n", "two");
         },
         "FFmpeg: part one part two"},
        {[&context] { av_log(&context, AV_LOG_ERROR, "with context\n"); },
         QString("FFmpeg: %1with context").arg(contextPrefix)},
    };

    QStringList expected;
    for (const auto& c : cases) {
        c.log();
        if (!c.expected.isEmpty()) {
            expected << c.expected;
        }
    }
    SDL_LogResetPriorities();

    const QStringList lines = loggedLines();
    EXPECT_EQ(withoutStamps(lines), expected);
    for (const QString& line : lines) {
        EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d - ").match(line).hasMatch())
            << qPrintable(line);
    }
}

TEST_F(LoggerTest, VerboseSwitchKeepsQtDebugAndInfoOnlyWhenOne)
{
    const struct
    {
        const char* value; // nullptr: unset
        bool kept;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", false}};

    QStringList expected;
    for (const auto& c : cases) {
        const QString tag = c.value ? QString("'%1'").arg(c.value) : QString("unset");
        if (c.value) {
            qputenv(kVerboseVar, c.value);
        } else {
            qunsetenv(kVerboseVar);
        }
        Logger::installHandlers();
        qDebug("debug with %s", qPrintable(tag));
        qInfo("info with %s", qPrintable(tag));
        qWarning("warning with %s", qPrintable(tag));
        if (c.kept) {
            expected << "Qt Debug: debug with " + tag << "Qt Info: info with " + tag;
        }
        expected << "Qt Warning: warning with " + tag;
    }
    qunsetenv(kVerboseVar);

    EXPECT_EQ(withoutStamps(loggedLines()), expected);
}

// ---- Redaction ----

TEST_F(LoggerTest, KeysAndKeyIdsAreRedactedInEverySource)
{
    const struct
    {
        const char* logged;
        const char* written;
    } cases[] = {
        {"GET /launch?uniqueid=0123&rikey=00ff11ee&rikeyid=1234&appid=7",
         "GET /launch?uniqueid=0123&rikey=REDACTED&rikeyid=REDACTED&appid=7"},
        {"https://h:47984/launch?rikey=abc123&rikeyid=-5",
         "https://h:47984/launch?rikey=REDACTED&rikeyid=REDACTED"},
        {"resume?rikeyid=-123&rikey=ff", "resume?rikeyid=REDACTED&rikey=REDACTED"},
        {"key id alone &rikeyid=-123 then text", "key id alone &rikeyid=REDACTED then text"},
        {"two URLs a?rikey=1 and b&rikey=2", "two URLs a?rikey=REDACTED and b&rikey=REDACTED"},
        {"look-alikes &rikeys=1 &xrikey=2 rikey=3", "look-alikes &rikeys=1 &xrikey=2 rikey=3"},
    };

    QStringList expected;
    for (const auto& c : cases) {
        qWarning("%s", c.logged);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s", c.logged);
        av_log(nullptr, AV_LOG_ERROR, "%s\n", c.logged);
        expected << QString("Qt Warning: ") + c.written << QString("SDL Info (0): ") + c.written
                 << QString("FFmpeg: ") + c.written;
    }

    EXPECT_EQ(withoutStamps(loggedLines()), expected);
}

// ---- Size limit ----

// A Qt warning whose whole line, stamp and line break included, is `lineLength` characters.
QString paddedMessage(const QString& text, qsizetype lineLength)
{
    return text + QString(lineLength - kWarningPrefixLength - text.size() - 1, QChar('x'));
}

TEST_F(LoggerTest, ThreadsLoggingPastTheLimitLeaveWholeLinesAndOneLimitLine)
{
    constexpr int kThreads = 8;
    constexpr int kMessagesPerThread = 400;
    constexpr qsizetype kLineLength = 100;
    // The limit is reached by the 2000th line exactly: 1999 are written.
    constexpr int kWrittenLines = 1999;
    Logger::setSizeLimitForTesting((kWrittenLines + 1) * kLineLength);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kMessagesPerThread; i++) {
                const QString text = QString("racer %1-%2 ").arg(t).arg(i, 3, 10, QChar('0'));
                qWarning("%s", qPrintable(paddedMessage(text, kLineLength)));
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Nothing is written after the limit, however it is logged.
    qCritical("after the limit");
    Logger::writeSynchronously("after the limit, synchronously\n");

    const QStringList lines = loggedLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.count(kLimitLine), 1);
    EXPECT_EQ(lines.last(), kLimitLine);

    const QRegularExpression whole("^\\d\\d:\\d\\d:\\d\\d - Qt Warning: racer (\\d)-(\\d{3}) x+$");
    std::map<int, int> nextIndex; // per thread: its lines come in the order it logged them
    for (const QString& line : lines.mid(0, lines.size() - 1)) {
        const QRegularExpressionMatch match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << qPrintable(line);
        EXPECT_EQ(line.size() + 1, kLineLength) << qPrintable(line);
        const int thread = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), nextIndex[thread]) << qPrintable(line);
        nextIndex[thread] = match.captured(2).toInt() + 1;
    }
    EXPECT_EQ(lines.size() - 1, kWrittenLines);
}

TEST_F(LoggerTest, LimitIs10485760Characters)
{
    // 64 Ki-character lines: the 160th reaches 10485760 exactly.
    constexpr qsizetype kLineLength = 65536;
    for (int i = 0; i < 170; i++) {
        // Each text its own: repeats of one text would be cut down.
        const QString message =
            paddedMessage(QString("big %1 ").arg(i, 3, 10, QChar('0')), kLineLength);
        qWarning("%s", qPrintable(message));
    }

    const QStringList lines = loggedLines();
    ASSERT_EQ(lines.size(), 160);
    EXPECT_EQ(lines.count(kLimitLine), 1);
    EXPECT_EQ(lines.last(), kLimitLine);
    EXPECT_EQ(lines.first().size() + 1, kLineLength);
}

// ---- Repeats ----

// The same text passes three times in ten seconds; the rest are counted, and the first to pass
// in a later window says how many were left out. Other texts are not affected.
TEST(LogRepeatFilter, BurstThenCountThenNote)
{
    LogRepeatFilter filter;
    const struct
    {
        const char* text;
        qint64 atMs;
        bool passes;
        int noted;
    } steps[] = {
        {"device failed", 0, true, 0},     {"device failed", 100, true, 0},
        {"device failed", 200, true, 0},   {"device failed", 300, false, 0},
        {"other line", 350, true, 0},      {"device failed", 9999, false, 0},
        {"device failed", 10000, true, 2}, {"device failed", 10001, true, 0},
        {"device failed", 10002, true, 0}, {"device failed", 10003, false, 0},
        {"device failed", 30000, true, 1},
    };
    for (const auto& step : steps) {
        int noted = -1;
        EXPECT_EQ(filter.admit(step.text, step.atMs, &noted), step.passes)
            << step.text << " at " << step.atMs;
        EXPECT_EQ(noted, step.noted) << step.text << " at " << step.atMs;
    }
}

TEST(LogRepeatFilter, RemembersALimitedNumberOfTexts)
{
    LogRepeatFilter filter;
    int noted;
    for (int i = 0; i < 3; i++) {
        filter.admit("first", i, &noted);
    }
    EXPECT_FALSE(filter.admit("first", 3, &noted));
    // Enough other texts push the oldest out: it passes again, as new.
    for (int i = 0; i < LogRepeatFilter::kTracked; i++) {
        filter.admit(QString("text %1").arg(i), 10 + i, &noted);
    }
    EXPECT_TRUE(filter.admit("first", 200, &noted));
}

TEST_F(LoggerTest, ARepeatedLineIsCutDown)
{
    for (int i = 0; i < 20; i++) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: no device");
    }
    qWarning("something else");
    EXPECT_EQ(withoutStamps(loggedLines()),
              QStringList({"SDL Error (0): Failed to open audio device: no device",
                           "SDL Error (0): Failed to open audio device: no device",
                           "SDL Error (0): Failed to open audio device: no device",
                           "Qt Warning: something else"}));
}

// ---- Lines that must be out at once ----

TEST_F(LoggerTest, FatalMessageIsInTheFileBeforeTheProcessAborts)
{
    // The dying process is a fresh run of this test; it finds the directory in the environment
    // it inherits.
    const char* const kFatalDirVar = "HALVEX_TEST_FATAL_LOG_DIR";
    if (!qEnvironmentVariableIsSet(kFatalDirVar)) {
        ASSERT_TRUE(QDir().mkpath(m_Dir.path() + "/fatal"));
        qputenv(kFatalDirVar, QFile::encodeName(m_Dir.path() + "/fatal"));
    }
    const QString fatalDir = qEnvironmentVariable(kFatalDirVar);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Logger::redirectToLogFile(fatalDir);
            qWarning("queued before the fatal message");
            qFatal("cannot go on: launch?rikey=abc&rikeyid=-1");
        },
        ::testing::KilledBySignal(SIGABRT), "");
    qunsetenv(kFatalDirVar);

    const QStringList logs = QDir(fatalDir).entryList({"Halvex-*.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(withoutStamps(readLines(fatalDir + "/" + logs.first())),
              QStringList({"Qt Warning: queued before the fatal message",
                           "Qt Fatal: cannot go on: launch?rikey=REDACTED&rikeyid=REDACTED"}));
}

TEST_F(LoggerTest, DirectWritesFollowEverythingQueuedBeforeThem)
{
    qWarning("queued first");
    Logger::writeSynchronously("written synchronously &rikey=secret\n");
    // Out already, without waiting for the writer.
    EXPECT_EQ(withoutStamps(readLines(m_LogPath)),
              QStringList({"Qt Warning: queued first", "written synchronously &rikey=REDACTED"}));

    // What a crash handler does from a signal handler.
    const QByteArray crashLine = "00:00:01 - Qt Critical: crash record written\n";
    ASSERT_EQ(write(Logger::logFileDescriptor(), crashLine.constData(), crashLine.size()),
              crashLine.size());
    qWarning("queued last");

    EXPECT_EQ(withoutStamps(loggedLines()),
              QStringList({"Qt Warning: queued first", "written synchronously &rikey=REDACTED",
                           "Qt Critical: crash record written", "Qt Warning: queued last"}));
}

TEST_F(LoggerTest, LogClockStartsOnTheMonotonicClock)
{
    const auto monotonicNs = [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const qint64 before = monotonicNs();
    Logger::installHandlers();
    const qint64 after = monotonicNs();

    EXPECT_LE(before, Logger::logClockStartNs());
    EXPECT_LE(Logger::logClockStartNs(), after);
}

// ---- The log file ----

TEST_F(LoggerTest, LogFileIsOwnerOnlyAndNeverOpenedThroughAPlantedLink)
{
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    EXPECT_EQ(QFileInfo(m_LogPath).permissions() & others, QFile::Permissions());

    const struct
    {
        const char* what;
        bool targetExists;
    } cases[] = {{"link to an existing file", true}, {"dangling link", false}};

    QStringList expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir logDir;
        const QString target = m_Dir.path() + "/victim-" + QString::number(c.targetExists);
        if (c.targetExists) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("precious\n");
        }
        // The name carries the current second; cover the next ones too.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (qint64 second = now; second <= now + 2; second++) {
            ASSERT_TRUE(QFile::link(target, logDir.filePath(QString("Halvex-%1.log").arg(second))));
        }

        EXPECT_EQ(Logger::redirectToLogFile(logDir.path()), QString());
        qWarning("still in the old log after the %s", c.what);
        expected << QString("Qt Warning: still in the old log after the ") + c.what;

        if (c.targetExists) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "precious\n");
        } else {
            EXPECT_FALSE(QFileInfo::exists(target));
        }
    }

    EXPECT_EQ(withoutStamps(loggedLines()), expected);
}

} // namespace
