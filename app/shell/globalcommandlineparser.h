// Decides the run mode of the process from the verb on its command line.
#pragma once

#include <QObject>
#include <QStringList>

class GlobalCommandLineParser : public QObject
{
    Q_OBJECT

public:
    // The numbers reach the web page, so they are fixed; 3 to 5 are never produced.
    enum ParseResult
    {
        NormalStartRequested = 0, // no verb: the web console
        StreamRequested = 1,      // the stream verb
        QuitRequested = 2,        // the quit verb
        WebCommandSucceeded = 6,
        WebCommandFailed = 7,
    };
    Q_ENUM(ParseResult)

    explicit GlobalCommandLineParser(QObject* parent = nullptr);

    // `args` starts with the program name. Verbs are matched ignoring case. An unknown verb ends
    // the process with code 1 and no message; an unknown option without a verb ends it with an
    // error message and code 1. Options after a verb are left to the verb's own parser.
    ParseResult parse(const QStringList& args);

    static constexpr const char* kStreamVerb = "zivazarazivizo";
    static constexpr const char* kQuitVerb = "dmquit";
};
