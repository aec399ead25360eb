// A thin layer over QCommandLineParser with the option kinds our command lines use (flags,
// --x/--no-x toggles, values, fixed choices), typed readers that end the process with a clear
// message on bad input, and our own help text.
//
// Errors are final: `showError` and every reader that finds a bad value report to the user and
// exit the process with code 1. Main thread only.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QHash>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

class CommandLineParser
{
public:
    CommandLineParser() = default;

    // --name, help "Use <text>."
    void addFlagOption(const QString& name, const QString& text);
    // --name and --no-name, help "Use <text>." and "Do not use <text>."
    void addToggleOption(const QString& name, const QString& text);
    // --name <name>, help "Specify <text> to use."
    void addValueOption(const QString& name, const QString& text);
    // --name <name> restricted to `choices` (compared ignoring case), help
    // "Select <text>: <choices joined by '/'>." The choices are listed in the order given.
    void addChoiceOption(const QString& name, const QString& text, const QStringList& choices);

    // `args` starts with the program name. False on a parse error (unknown option, missing
    // value); `errorText` then says why. The readers below are only meaningful afterwards.
    bool parse(const QStringList& args);
    QString errorText() const { return m_Parser.errorText(); }

    bool isSet(const QString& name) const { return m_Parser.isSet(name); }
    // The last value given for the option.
    QString value(const QString& name) const { return m_Parser.value(name); }
    QStringList positionalArguments() const { return m_Parser.positionalArguments(); }
    // The known options found, in command-line order, repeats included, without dashes.
    QStringList optionNames() const { return m_Parser.optionNames(); }

    // Whichever of --name / --no-name comes last decides; neither given yields `defaultValue`.
    bool getToggleOptionValue(const QString& name, bool defaultValue) const;
    // A decimal integer that fits in an int; anything else fails with "Invalid <name> value".
    int getIntOption(const QString& name) const;
    // <width>x<height>. A value of another shape fails with "Invalid <name> format"; a well-shaped
    // value that no stream could use (a zero side, a side beyond the int range, or more pixels than
    // an int can count) fails with "Invalid <name> value".
    QSize getResolutionOptionValue(const QString& name) const;
    // The declared choice that matches the value ignoring case, in its declared spelling;
    // anything else fails with "Invalid <name> choice".
    QString getChoiceOptionValue(const QString& name) const;
    // Any option that was not declared fails with "Unknown options: <names>".
    void handleUnknownOptions() const;

    // Usage line and one line per option with its help text (never wrapped, so every help text
    // stays on one line).
    QString helpText() const;

    // Reports `message` followed by a blank line and the help text in a message box and on
    // standard error, then exits with code 1.
    [[noreturn]] void showError(const QString& message) const;
    // Like `showError` but informational, on standard output, and without exiting.
    void showInfo(const QString& message) const;

private:
    void addOption(const QCommandLineOption& option);
    QString messageWithHelp(const QString& message) const;

    QCommandLineParser m_Parser;
    QList<QCommandLineOption> m_Options; // in declaration order, for the help text
    QHash<QString, QStringList> m_Choices;
    QString m_ProgramName;
};
