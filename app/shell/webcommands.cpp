// The web console's commands: the certificate upload ("token") and starting a streaming process
// ("connect").
#include "shell/globalcommandlineparser.h"

#include "settings/streamingpreferences.h"
#include "shell/certificateupload.h"
#include "shell/streamprocess.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSysInfo>
#include <QtDebug>

// args[1] names the command, compared case-insensitively. Fewer than two arguments, or any command
// other than these two, fails.
GlobalCommandLineParser::ParseResult
GlobalCommandLineParser::handleWebCommand(const QStringList& args)
{
    if (args.size() < 2) {
        return WebCommandFailed;
    }
    const QString command = args[1].toLower();
    if (command == QLatin1String("token")) {
        return handleToken(args);
    }
    if (command == QLatin1String("connect")) {
        return handleConnect(args);
    }
    qWarning() << "Unsupported platform:" << QSysInfo::prettyProductName();
    return WebCommandFailed;
}

// args[2] holds "token&wish", and a missing field comes back empty from value(). The token "None"
// succeeds with nothing done. A non-empty wish is saved as the auto-login token before the upload
// starts.
GlobalCommandLineParser::ParseResult GlobalCommandLineParser::handleToken(const QStringList& args)
{
    const QStringList fields = args.value(2).split(QLatin1Char('&'));
    const QString accessToken = fields.value(0);
    const QString wish = fields.value(1);
    if (accessToken == QLatin1String("None")) {
        return WebCommandSucceeded;
    }
    if (m_Upload != nullptr) {
        // The page answered twice; the first upload decides.
        qWarning() << "Certificate upload already running; command ignored";
        return WebCommandFailed;
    }
    if (!CertificateUpload::isUsableAccessToken(accessToken)) {
        qWarning() << "Certificate upload refused: the access token is not one line of visible "
                      "ASCII";
        return WebCommandFailed;
    }
    if (!wish.isEmpty()) {
        StreamingPreferences::get()->setAutoLoginToken(wish);
    }

    bool success = false;
    m_Upload = new CertificateUpload(this);
    // A nested event loop blocks this call until the upload reports. The lambda writes `success`
    // by reference, which stays valid because exec() returns only after quit() or the
    // application's exit; in the latter case success stays false.
    QEventLoop loop;
    connect(m_Upload, &CertificateUpload::finished, &loop, [&](bool ok) {
        success = ok;
        emit uploadFinished(ok);
        loop.quit();
    });
    m_Upload->start(accessToken);
    // Ends with the upload (whose time limit bounds it) or when the application quits.
    loop.exec();
    // m_Upload is cleared only here, so the guard above refuses a second token while this call is
    // still waiting.
    m_Upload->deleteLater();
    m_Upload = nullptr;
    return success ? WebCommandSucceeded : WebCommandFailed;
}

// args[2] holds "host&app&line" and args[3], if present, the alert options. With
// "pc1.example&Desktop&-2" the process gets host "pc1-2.example" and application "Desktop"; with
// no line field, the host stays as given.
GlobalCommandLineParser::ParseResult GlobalCommandLineParser::handleConnect(const QStringList& args)
{
    if (args.size() == 2) {
        qWarning() << "Missing URL scheme for open command";
        return WebCommandFailed;
    }
    const QString alertOptions = args.value(3);
    const QStringList fields = args[2].split(QLatin1Char('&'));
    const QString host = StreamProcess::hostForLine(fields.value(0), fields.value(2));
    const QString app = fields.value(1);

    QStringList arguments;
    QString problem;
    if (!StreamProcess::buildArguments(host, app, alertOptions, &arguments, &problem)) {
        qWarning().noquote() << "Stream request refused:" << problem;
        return WebCommandFailed;
    }

    // This very program is the streaming process.
    const QString program = QCoreApplication::applicationFilePath();
    // Checked before the start, so a missing executable is logged with its path.
    if (!QFileInfo(program).isFile()) {
        qWarning() << "Executable not found:" << program;
        return WebCommandFailed;
    }
    if (!StreamProcess::startDetached(program, arguments)) {
        qWarning() << "Failed to start streaming process:" << program;
        return WebCommandFailed;
    }
    qDebug() << "Streaming process started successfully:" << program;
    return WebCommandSucceeded;
}
