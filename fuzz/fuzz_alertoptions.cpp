// The remaining-time alert options as any bytes, on both sides of the streaming process's command
// line: the console's check before they are passed on (in Base64), and the streaming process's
// reading of them, whether they came through that check or from anyone starting the process.
// Options passed on must arrive as they were given.
#include "settings/streamingpreferences.h"
#include "shell/streamprocess.h"

#include "qtfuzz.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // No settings store of the user's is read, and none can be written.
    setenv("XDG_CONFIG_HOME", "/dev/null/halvex-fuzz", 1);
    startQuietQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const QString options =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    StreamingPreferences* prefs = StreamingPreferences::get();

    QStringList arguments;
    QString problem;
    if (!StreamProcess::buildArguments(QStringLiteral("192.0.2.1"), QStringLiteral("Desktop"),
                                       options, &arguments, &problem)) {
        std::abort(); // the options alone never stop a stream
    }
    const qsizetype at = arguments.indexOf(QStringLiteral("--stream-alert-options"));
    if (at >= 0) {
        // As the streaming process decodes them.
        const QByteArray decoded = QByteArray::fromBase64(arguments.value(at + 1).toLatin1());
        if (decoded != options.toUtf8()) {
            std::abort();
        }
        prefs->setStreamAlertOptions(QString::fromUtf8(decoded));
    }
    prefs->setStreamAlertOptions(options);
    return 0;
}
