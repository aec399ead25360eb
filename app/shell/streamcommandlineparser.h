// Reads the command line of a streaming process: verb, host, application and the stream options.
// Each option overrides one preference for this process only; nothing is saved.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class StreamingPreferences;

class StreamCommandLineParser
{
public:
    StreamCommandLineParser();

    // `args` starts with the program name, then the verb, the host and the application, with
    // options anywhere. Applies the options to `prefs` in memory. Any error (unknown option, bad
    // value, missing host or application) is reported and ends the process with code 1.
    // Out-of-range but usable frame rates and bitrates only print a warning on standard error.
    void parse(const QStringList& args, StreamingPreferences* prefs);

    QString getHost() const { return m_Host; }
    QString getAppName() const { return m_AppName; }

private:
    // Option value -> preference enumeration value. QMap keeps the keys in code-unit order,
    // which is also the order the help text lists them in.
    QMap<QString, int> m_WindowModeMap;
    QMap<QString, int> m_AudioConfigMap;
    QMap<QString, int> m_VideoCodecMap;
    QMap<QString, int> m_VideoDecoderMap;
    QMap<QString, int> m_CaptureSysKeysMap;

    QString m_Host;
    QString m_AppName;
};
