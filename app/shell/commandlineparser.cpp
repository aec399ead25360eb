/*
 * Implements the option kinds declared in the header on top of QCommandLineParser, with a list of
 * declared options for the help text and a table of allowed choices per option name. Callers add
 * options, call parse, then read values through the typed readers. A reader that finds bad input
 * goes through showError, which writes the message and the help text to standard error, shows a
 * message box and exits with code 1. A reader's return value is therefore always usable.
 */
#include "shell/commandlineparser.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/messagebox.h"
#include "platform/termination.h"
#include "shell/appidentity.h"

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("CommandLineParser", text);
}

// Adds a missing final newline and flushes at once, so the text is out before a message box blocks
// or the process exits.
void writeText(FILE* stream, QString text)
{
    if (!text.endsWith(QLatin1Char('\n'))) {
        text += QLatin1Char('\n');
    }
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

// Every option goes to both the parser and m_Options, so the help text lists exactly the declared
// options, in declaration order.
void CommandLineParser::addOption(const QCommandLineOption& option)
{
    m_Parser.addOption(option);
    m_Options.append(option);
}

void CommandLineParser::addFlagOption(const QString& name, const QString& text)
{
    addOption(QCommandLineOption(name, tr("Use %1.").arg(text)));
}

void CommandLineParser::addToggleOption(const QString& name, const QString& text)
{
    addOption(QCommandLineOption(name, tr("Use %1.").arg(text)));
    addOption(QCommandLineOption(QStringLiteral("no-") + name, tr("Do not use %1.").arg(text)));
}

void CommandLineParser::addValueOption(const QString& name, const QString& text)
{
    addOption(QCommandLineOption(name, tr("Specify %1 to use.").arg(text), name));
}

void CommandLineParser::addChoiceOption(const QString& name, const QString& text,
                                        const QStringList& choices)
{
    addOption(QCommandLineOption(
        name, tr("Select %1: %2.").arg(text, choices.join(QLatin1Char('/'))), name));
    // Keyed by the option name that getChoiceOptionValue later looks up; declaring the same name
    // again replaces the earlier choices.
    m_Choices.insert(name, choices);
}

bool CommandLineParser::parse(const QStringList& args)
{
    if (!args.isEmpty()) {
        // Only the file name is kept for the usage line; with no arguments, helpText falls back to
        // the display name.
        m_ProgramName = QFileInfo(args.first()).fileName();
    }
    return m_Parser.parse(args);
}

bool CommandLineParser::getToggleOptionValue(const QString& name, bool defaultValue) const
{
    const QString negated = QStringLiteral("no-") + name;
    const QStringList found = m_Parser.optionNames();
    // Walks the names from the end so that the last of --name and --no-name wins: for --vsync
    // --no-vsync the reverse walk meets no-vsync first and returns false.
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        if (*it == name) {
            return true;
        }
        if (*it == negated) {
            return false;
        }
    }
    return defaultValue;
}

int CommandLineParser::getIntOption(const QString& name) const
{
    const QString text = m_Parser.value(name);
    bool ok = false;
    // Base 10 only, so a value like 12abc, or one beyond the int range, leaves ok false and ends
    // the process.
    const int result = text.toInt(&ok, 10);
    if (!ok) {
        showError(tr("Invalid %1 value: %2").arg(name, text));
    }
    return result;
}

QSize CommandLineParser::getResolutionOptionValue(const QString& name) const
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)$"));
    const QString text = m_Parser.value(name);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        showError(tr("Invalid %1 format: %2").arg(name, text));
    }

    // The shape is right but the numbers must also be usable: the stream divides by the sides
    // and multiplies them, so zero sides and sizes beyond the int range would fail much later
    // and far less clearly.
    bool widthOk = false;
    bool heightOk = false;
    const int width = match.captured(1).toInt(&widthOk, 10);
    const int height = match.captured(2).toInt(&heightOk, 10);
    // The product is taken in 64 bits so it cannot overflow: 65536x65536 has sides that fit an int
    // but 4294967296 pixels, above INT_MAX, and fails.
    if (!widthOk || !heightOk || width <= 0 || height <= 0 ||
        static_cast<qint64>(width) * height > INT_MAX) {
        showError(tr("Invalid %1 value: %2").arg(name, text));
    }
    return QSize(width, height);
}

QString CommandLineParser::getChoiceOptionValue(const QString& name) const
{
    const QString text = m_Parser.value(name);
    for (const QString& choice : m_Choices.value(name)) {
        // Returns the declared spelling, so the value HIGH with choices high/low yields high.
        if (choice.compare(text, Qt::CaseInsensitive) == 0) {
            return choice;
        }
    }
    showError(tr("Invalid %1 choice: %2").arg(name, text));
}

void CommandLineParser::handleUnknownOptions() const
{
    const QStringList unknown = m_Parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        showError(tr("Unknown options: %1").arg(unknown.join(QStringLiteral(", "))));
    }
}

QString CommandLineParser::helpText() const
{
    const QString program =
        m_ProgramName.isEmpty() ? QString::fromLatin1(AppIdentity::kDisplayName) : m_ProgramName;
    QString text = tr("Usage: %1").arg(program);
    if (m_Options.isEmpty()) {
        return text + QLatin1Char('\n');
    }
    text += QStringLiteral(" [options]\n\n") + tr("Options:") + QLatin1Char('\n');

    QStringList names;
    qsizetype width = 0;
    // The first pass builds each --name <value> entry and finds the widest; the second pads every
    // entry to that width plus two, so with entries of 11 and 7 characters every help text starts
    // at column 15.
    for (const QCommandLineOption& option : m_Options) {
        QString entry = QStringLiteral("--") + option.names().first();
        if (!option.valueName().isEmpty()) {
            entry += QStringLiteral(" <") + option.valueName() + QLatin1Char('>');
        }
        width = qMax(width, entry.size());
        names.append(entry);
    }
    for (qsizetype i = 0; i < m_Options.size(); ++i) {
        text += QStringLiteral("  ") + names.at(i).leftJustified(width + 2) +
                m_Options.at(i).description() + QLatin1Char('\n');
    }
    return text;
}

QString CommandLineParser::messageWithHelp(const QString& message) const
{
    return message + QStringLiteral("\n\n") + helpText();
}

void CommandLineParser::showError(const QString& message) const
{
    const QString text = messageWithHelp(message);
    // Standard error first: the box may not be seen at all (no display, a remote shell).
    writeText(stderr, text);
    // The process ends when the box closes; a request to end it meanwhile must not wait for that.
    Platform::restoreDefaultTermination();
    Platform::showMessageBox(Platform::MessageBoxIcon::Error,
                             QString::fromLatin1(AppIdentity::kDisplayName), text);
    std::exit(1);
}

// Unlike showError, it neither restores default termination nor exits, so the caller carries on
// after the box closes.
void CommandLineParser::showInfo(const QString& message) const
{
    const QString text = messageWithHelp(message);
    writeText(stdout, text);
    Platform::showMessageBox(Platform::MessageBoxIcon::Information,
                             QString::fromLatin1(AppIdentity::kDisplayName), text);
}
