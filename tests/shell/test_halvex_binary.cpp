// Runs the real Halvex binary with command lines and checks what a user would see: exit codes,
// standard-error texts, files written, and that parsing never changes the stored settings.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr int kExitTimeoutMs = 30000;

QString halvexBinary()
{
    return QString::fromUtf8(HALVEX_BINARY);
}

// A private home for one run: settings, caches, temporary directory and runtime directory.
class Sandbox
{
public:
    Sandbox()
    {
        for (const char* sub : {"config", "cache", "data", "tmp", "runtime", "work"}) {
            QDir(m_Root.path()).mkpath(sub);
        }
        QFile::setPermissions(path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString path(const QString& sub) const { return m_Root.path() + "/" + sub; }
    QString settingsFile() const { return path("config/OrvelProject/Halvex.conf"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY"); // no message boxes: the text on standard error is what we check
        env.remove("WAYLAND_DISPLAY");
        env.remove("QML_DISK_CACHE_PATH");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", m_Root.path());
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("TMPDIR", path("tmp"));
        return env;
    }

private:
    QTemporaryDir m_Root;
};

struct RunResult
{
    bool exited = false;
    int exitCode = -1;
    QString standardError;
};

// Runs Halvex with `args` in the sandbox's work directory and waits for it to end. When
// `closeStandardError` is set the process starts without a standard error descriptor.
RunResult runHalvex(const Sandbox& sandbox, const QStringList& args,
                    bool closeStandardError = false)
{
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.path("work"));
    if (closeStandardError) {
        process.start("/bin/sh",
                      QStringList{"-c", "exec \"$0\" \"$@\" 2>&-", halvexBinary()} + args);
    } else {
        process.start(halvexBinary(), args);
    }
    RunResult result;
    if (!process.waitForStarted()) {
        return result;
    }
    result.exited = process.waitForFinished(kExitTimeoutMs);
    if (!result.exited) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardError = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// A client identity made by the openssl command, so that start-up finds a valid pair and has no
// reason to write one.
QByteArray opensslIdentityLine()
{
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Halvex", "-days",
                   "30", "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        return {};
    }
    auto quoted = [](const QByteArray& pem) {
        return "\"@ByteArray(" + QByteArray(pem).replace("\n", "\\n") + ")\"";
    };
    QFile cert(dir.filePath("cert.pem"));
    QFile key(dir.filePath("key.pem"));
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        return {};
    }
    return "certificate=" + quoted(cert.readAll()) + "\n" + "key=" + quoted(key.readAll()) + "\n";
}

// A complete store: loading it corrects nothing, so any write would be parsing's doing.
const QByteArray& storedSettings()
{
    static const QByteArray settings = "[General]\n"
                                       "autoSwitchMouseModeOnFullscreen=true\n"
                                       "bitrate=12345\n" +
                                       opensslIdentityLine() +
                                       "fps=75\n"
                                       "height=900\n"
                                       "mouseacceleration=true\n"
                                       "vsync=true\n"
                                       "width=1600\n";
    return settings;
}

struct ErrorCase
{
    const char* name;
    QStringList args;
    int exitCode;
    const char* standardErrorStart; // the message that opens standard error; "" = nothing at all
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineErrors : public ::testing::TestWithParam<ErrorCase>
{};

TEST_P(CommandLineErrors, ReportTheMessageExitWithOneAndSaveNothing)
{
    const ErrorCase& c = GetParam();
    ASSERT_TRUE(storedSettings().contains("BEGIN CERTIFICATE"));
    Sandbox sandbox;
    writeFile(sandbox.settingsFile(), storedSettings());

    const RunResult result = runHalvex(sandbox, c.args);

    ASSERT_TRUE(result.exited) << "process did not end";
    EXPECT_EQ(result.exitCode, c.exitCode);
    if (*c.standardErrorStart == '\0') {
        EXPECT_EQ(result.standardError, QString());
    } else {
        // The message stands on a line of its own, followed by a blank line and the help.
        const QString message = QString::fromUtf8(c.standardErrorStart) + "\n\n";
        EXPECT_TRUE(result.standardError.startsWith(message) ||
                    result.standardError.contains("\n" + message))
            << result.standardError.toStdString();
        // The help text follows the message.
        EXPECT_TRUE(result.standardError.contains("Usage:")) << result.standardError.toStdString();
    }
    EXPECT_EQ(readFile(sandbox.settingsFile()), storedSettings());
}

const QString kVerb = "zivazarazivizo";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineErrors,
    ::testing::Values(
        ErrorCase{"UnknownVerb", {"foo"}, 1, ""},
        ErrorCase{"UnknownOptionWithoutVerb", {"--foo"}, 1, "Unknown options: foo"},
        ErrorCase{
            "UnknownStreamOption", {kVerb, "h", "a", "--bogus"}, 1, "Unknown option 'bogus'."},
        ErrorCase{"MissingHost", {kVerb}, 1, "Host not provided"},
        ErrorCase{"MissingApp", {"ZivaZaraZivizo", "host"}, 1, "App not provided"},
        ErrorCase{"BadChoice",
                  {kVerb, "h", "a", "--video-codec", "vp9"},
                  1,
                  "Invalid video-codec choice: vp9"},
        ErrorCase{"BadResolution",
                  {kVerb, "h", "a", "--resolution", "1920*1080"},
                  1,
                  "Invalid resolution format: 1920*1080"},
        ErrorCase{"NonNumericFps", {kVerb, "h", "a", "--fps", "abc"}, 1, "Invalid fps value: abc"},
        ErrorCase{"ZeroFps", {kVerb, "h", "a", "--fps", "0"}, 1, "Invalid fps value: 0"},
        ErrorCase{"NegativeBitrate",
                  {kVerb, "h", "a", "--bitrate", "-5"},
                  1,
                  "Invalid bitrate value: -5"},
        ErrorCase{"FpsBeyondInt",
                  {kVerb, "h", "a", "--fps", "99999999999"},
                  1,
                  "Invalid fps value: 99999999999"},
        ErrorCase{"SmallPacketSize",
                  {kVerb, "h", "a", "--packet-size", "1023"},
                  1,
                  "Packet size must be greater than 1024 bytes"},
        ErrorCase{"BadDisplayMode",
                  {kVerb, "h", "a", "--display-mode", "tiny"},
                  1,
                  "Invalid display-mode choice: tiny"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The error box of a bad command line blocks the main thread until it is closed; a request to
// end the process meanwhile (SIGTERM) still ends it.
TEST(HalvexBinary, TerminationEndsTheProcessWhileTheErrorBoxIsOpen)
{
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        GTEST_SKIP() << "needs an X display for the box (run through scripts/sandbox)";
    }
    Sandbox sandbox;
    QProcessEnvironment env = sandbox.environment();
    env.insert("DISPLAY", QString::fromUtf8(display));
    env.remove("QT_QPA_PLATFORM");
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(sandbox.path("work"));
    process.start(halvexBinary(), {"--foo"});
    ASSERT_TRUE(process.waitForStarted());
    QByteArray standardError;
    for (int i = 0; i < 100 && !standardError.contains("Usage:"); i++) {
        process.waitForReadyRead(100);
        standardError += process.readAllStandardError();
    }
    ASSERT_TRUE(standardError.contains("Unknown options: foo")) << standardError.toStdString();
    // Time for the box to come up and block.
    EXPECT_FALSE(process.waitForFinished(1000)) << "the box should hold the process";
    process.terminate();
    const bool ended = process.waitForFinished(10000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    EXPECT_TRUE(ended) << "SIGTERM did not end the process while its error box was open";
    EXPECT_TRUE(process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0);
}

TEST(HalvexBinary, HelpTextListsEveryOptionWithItsTemplate)
{
    Sandbox sandbox;
    const RunResult result = runHalvex(sandbox, {kVerb, "h", "a", "--fps", "x"});
    ASSERT_TRUE(result.exited);
    for (const char* line :
         {"Use 1280x720 resolution.", "Use 3840x2160 resolution.",
          "Specify custom <width>x<height> resolution to use.", "Use V-Sync.", "Do not use V-Sync.",
          "Select display mode: borderless/fullscreen/windowed.",
          "Select audio config: 5.1-surround/7.1-surround/stereo.",
          "Select video codec: AV1/H.264/HEVC/auto.",
          "Select video decoder: auto/hardware/software.",
          "Select capture system key combos: always/fullscreen/never.",
          "Use touchscreen in trackpad mode.", "Specify alert options (base64 JSON) to use."}) {
        EXPECT_TRUE(result.standardError.contains(QString::fromUtf8(line))) << line;
    }
}

TEST(HalvexBinary, QuitVerbEndsWithZeroAndLeavesSettingsAlone)
{
    Sandbox sandbox;
    writeFile(sandbox.settingsFile(), storedSettings());
    for (const QString& verb : {QString("dmquit"), QString("DmQuit")}) {
        const RunResult result = runHalvex(sandbox, {verb});
        ASSERT_TRUE(result.exited) << verb.toStdString();
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    }
    EXPECT_EQ(readFile(sandbox.settingsFile()), storedSettings());
}

// A stream command line that parses keeps the process running (it goes on to find the host);
// the out-of-range frame rate is only a warning.
TEST(HalvexBinary, AcceptedStreamCommandLineWarnsAndRuns)
{
    Sandbox sandbox;
    writeFile(sandbox.settingsFile(), storedSettings());

    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.path("work"));
    process.start(halvexBinary(), {kVerb, "host", "Desktop", "--fps", "500", "--4K", "--no-vsync",
                                   "--packet-size", "1024"});
    ASSERT_TRUE(process.waitForStarted());
    process.setReadChannel(QProcess::StandardError);

    const QByteArray warning =
        "Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!\n";
    QByteArray err;
    while (!err.contains(warning) && process.waitForReadyRead(kExitTimeoutMs)) {
        err += process.readAllStandardError();
    }
    EXPECT_TRUE(err.contains(warning)) << err.toStdString();
    // Parsing is over once the warning is out; an error would end the process right after it.
    EXPECT_FALSE(process.waitForFinished(3000)) << process.readAllStandardError().toStdString();
    process.kill();
    process.waitForFinished();
    EXPECT_EQ(readFile(sandbox.settingsFile()), storedSettings());
}

TEST(HalvexBinary, LogFileOnlyWithoutStandardErrorAndFiveNewestKept)
{
    Sandbox sandbox;
    const QString tmp = sandbox.path("tmp");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList old;
    for (int i = 1; i <= 7; i++) {
        const QString name = QString("Halvex-%1.log").arg(now - 1000 + i);
        writeFile(tmp + "/" + name, "old\n");
        QFile file(tmp + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(QDateTime::fromSecsSinceEpoch(now - 1000 + i * 10),
                         QFileDevice::FileModificationTime);
        old << name;
    }
    writeFile(tmp + "/Other-1.log", "not ours\n");

    // With standard error attached: no new log file, but old ones are still pruned.
    RunResult attached = runHalvex(sandbox, {"dmquit"});
    ASSERT_TRUE(attached.exited);
    QStringList logs = QDir(tmp).entryList({"Halvex-*.log"}, QDir::Files, QDir::Name);
    EXPECT_EQ(logs, old.mid(2));

    // Without standard error: a new log file, and only the five newest remain.
    RunResult detached = runHalvex(sandbox, {"dmquit"}, true);
    ASSERT_TRUE(detached.exited);
    EXPECT_EQ(detached.exitCode, 0);
    logs = QDir(tmp).entryList({"Halvex-*.log"}, QDir::Files, QDir::Time);
    ASSERT_EQ(logs.size(), 5);
    EXPECT_FALSE(old.contains(logs.first())) << "the newest log is this run's";
    EXPECT_TRUE(QFile::exists(tmp + "/Other-1.log"));
}

TEST(HalvexBinary, PortableModeKeepsSettingsAndLogsInWorkingDirectory)
{
    Sandbox sandbox;
    const QString work = sandbox.path("work");
    writeFile(work + "/vuvovivi.dat", "");

    RunResult portable = runHalvex(sandbox, {"dmquit"}, true);
    ASSERT_TRUE(portable.exited);
    EXPECT_TRUE(QFile::exists(work + "/OrvelProject/Halvex.ini"));
    EXPECT_FALSE(QFile::exists(sandbox.settingsFile()));
    EXPECT_EQ(QDir(work).entryList({"Halvex-*.log"}, QDir::Files).size(), 1);
    EXPECT_TRUE(QDir(sandbox.path("tmp")).entryList({"Halvex-*.log"}, QDir::Files).isEmpty());

    // Without the marker everything goes back to the per-user places.
    QFile::remove(work + "/vuvovivi.dat");
    RunResult normal = runHalvex(sandbox, {"dmquit"}, true);
    ASSERT_TRUE(normal.exited);
    EXPECT_TRUE(QFile::exists(sandbox.settingsFile()));
    EXPECT_EQ(QDir(sandbox.path("tmp")).entryList({"Halvex-*.log"}, QDir::Files).size(), 1);
}

} // namespace
