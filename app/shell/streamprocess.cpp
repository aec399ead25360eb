/*
 * Checks a host and an application name from the web console and builds from them, with optional
 * alert options, the argument list of a detached streaming process. buildArguments tests the host,
 * then the application, and writes `arguments` only when both pass. Alert options are added only
 * when they fit the size limit and parse as a JSON object.
 */
#include "shell/streamprocess.h"

#include "shell/globalcommandlineparser.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QtDebug>

namespace StreamProcess {

namespace {

constexpr int kMaxHostLength = 255;
constexpr int kMaxAppNameLength = 256;

// The first character must be a letter, digit or underscore, so "-x" never matches. The port is
// one to five digits, and the length limit counts the port too.
bool isPlainHost(const QString& host)
{
    // Names, IPv4 and bracketed IPv6 addresses, each with an optional port; never an option.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:[A-Za-z0-9_][A-Za-z0-9_.-]*|\\[[0-9A-Fa-f:.]+\\])(?::[0-9]{1,5})?$"));
    return host.size() <= kMaxHostLength && pattern.match(host).hasMatch();
}

// Returns the first problem found, or an empty string when there is none, which buildArguments
// tests with isEmpty. A name of only whitespace counts as empty.
QString appNameProblem(const QString& app)
{
    if (app.trimmed().isEmpty()) {
        return QStringLiteral("the application name is empty");
    }
    if (app.size() > kMaxAppNameLength) {
        return QStringLiteral("the application name is too long");
    }
    if (app.startsWith(QLatin1Char('-'))) {
        return QStringLiteral("the application name starts with \"-\"");
    }
    for (QChar c : app) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph) {
            return QStringLiteral("the application name holds control characters");
        }
    }
    return QString();
}

} // namespace

// Only the first label changes: "a.b.c" with line "x" gives "ax.b.c", and an empty line leaves the
// host as it was.
QString hostForLine(const QString& host, const QString& line)
{
    if (line == QLatin1String("line")) {
        return host;
    }
    QStringList labels = host.split(QLatin1Char('.'));
    if (labels.size() < 2) {
        qDebug() << "Invalid domain format";
        return host;
    }
    labels[0] += line;
    return labels.join(QLatin1Char('.'));
}

bool buildArguments(const QString& host, const QString& app, const QString& alertOptions,
                    QStringList* arguments, QString* problem)
{
    if (!isPlainHost(host)) {
        *problem = QStringLiteral("the host is not a host name or address");
        return false;
    }
    const QString appProblem = appNameProblem(app);
    if (!appProblem.isEmpty()) {
        *problem = appProblem;
        return false;
    }
    *arguments = {QString::fromLatin1(GlobalCommandLineParser::kStreamVerb), host, app};
    if (alertOptions.isEmpty()) {
        return true;
    }
    const QByteArray options = alertOptions.toUtf8();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(options, &parseError);
    // The size test comes first, so an oversized value is reported as too large even when it is a
    // valid object.
    if (options.size() > kMaxAlertOptionsBytes) {
        qWarning() << "Stream alert options left off: larger than" << kMaxAlertOptionsBytes
                   << "bytes";
    } else if (!document.isObject()) {
        qWarning() << "Stream alert options left off: not a JSON object";
    } else {
        *arguments << QStringLiteral("--stream-alert-options")
                   << QString::fromLatin1(options.toBase64());
    }
    return true;
}

bool startDetached(const QString& program, const QStringList& arguments)
{
    // The empty working directory makes the child start in the caller's current directory.
    return QProcess::startDetached(program, arguments, QString());
}

} // namespace StreamProcess
