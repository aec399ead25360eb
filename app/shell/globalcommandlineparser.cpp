#include "shell/globalcommandlineparser.h"

#include <QDebug>

#include <cstdlib>

#include "shell/commandlineparser.h"

GlobalCommandLineParser::GlobalCommandLineParser(QObject* parent) : QObject(parent) {}

GlobalCommandLineParser::ParseResult GlobalCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    // No options are declared here, so every option counts as unknown and parse() reports an
    // error; that only matters when there is no verb (below).
    parser.parse(args);
    const QStringList positional = parser.positionalArguments();
    qDebug() << "args:" << args;
    qDebug() << "Final posArgs:" << positional;

    if (!positional.isEmpty()) {
        // Only the first word is the verb: a verb further on is some other argument (a host or
        // an application may be called anything).
        const QString verb = positional.first().toLower();
        if (verb == QLatin1String(kQuitVerb)) {
            return QuitRequested;
        }
        if (verb == QLatin1String(kStreamVerb)) {
            return StreamRequested;
        }
        // Someone typed a verb we do not have; there is nothing useful to show.
        std::exit(1);
    }

    parser.handleUnknownOptions();
    return NormalStartRequested;
}
