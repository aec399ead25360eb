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
        for (const QString& arg : positional) {
            const QString verb = arg.toLower();
            if (verb == QLatin1String(kQuitVerb)) {
                return QuitRequested;
            }
            if (verb == QLatin1String(kStreamVerb)) {
                return StreamRequested;
            }
        }
        // Someone typed a verb we do not have; there is nothing useful to show.
        std::exit(1);
    }

    parser.handleUnknownOptions();
    return NormalStartRequested;
}
