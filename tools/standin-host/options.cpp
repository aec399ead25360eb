/*
 * Parses the command line into Options with QCommandLineParser. Port options must be integers from
 * 0 to 65535, and six of them also record whether they were given at all. The state directory
 * defaults to a directory under XDG_STATE_HOME. --cert and --key must be given together. --bind
 * addresses are checked and repeats dropped, with IPv4 loopback as the default. --help prints the
 * help text and sets exitNow; any error sets `error` and makes the function return false.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

namespace {

// When the option is absent, `port` keeps whatever value the caller already put in Options. 0 is
// accepted. For example, --http-port 70000 or --http-port x fails with a message that names the
// option.
bool parsePort(const QCommandLineParser& parser, const QString& name, int& port, QString& error)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 0 || value > 65535) {
        error = QStringLiteral("--%1: not a port number: %2").arg(name, parser.value(name));
        return false;
    }
    port = value;
    return true;
}

QString defaultStateDir()
{
    // An unset or empty XDG_STATE_HOME falls back to $HOME/.local/state, which gives
    // $HOME/.local/state/standin-host.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/standin-host");
}

} // namespace

bool parseOptions(const QStringList& arguments, Options& options, QString& error, bool& exitNow)
{
    // Set first so that every return path leaves it defined.
    exitNow = false;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in streaming host: serves the host control API (HTTP and HTTPS) and the RTSP "
        "handshake on loopback for tests and the demo, with a control endpoint for tests."));
    // -h and --help are an ordinary option that parse() does not act on; the check after parsing
    // handles it.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOption(help);
    parser.addOption({QStringLiteral("http-port"),
                      QStringLiteral("HTTP port (default 47989; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("https-port"),
                      QStringLiteral("HTTPS port (default 47984; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("rtsp-port"),
                      QStringLiteral("RTSP port, TCP and ENet (default 48010; 0 picks a free "
                                     "one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("stream-control-port"),
                      QStringLiteral("Control stream ENet UDP port (default mediaPorts.control of "
                                     "the config, 47999; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("tcp-control-port"),
                      QStringLiteral("Control stream TCP port of generations below 5 (default "
                                     "47995; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("video-port"),
                      QStringLiteral("Video UDP port (default mediaPorts.video of the config, "
                                     "47998; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("audio-port"),
                      QStringLiteral("Audio UDP port (default mediaPorts.audio of the config, "
                                     "48000; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("mic-port"),
                      QStringLiteral("Microphone UDP port (default mediaPorts.mic of the config, "
                                     "47996; 0 picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("input-port"),
                      QStringLiteral("Input TCP port of generations 3 and 4 (default 35043; 0 "
                                     "picks a free one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("control-port"),
                      QStringLiteral("Test control endpoint port on 127.0.0.1 (default 0: a free "
                                     "one)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("state-dir"),
                      QStringLiteral("Directory for host-cert.pem and host-key.pem (created on "
                                     "first start; default $XDG_STATE_HOME/standin-host)."),
                      QStringLiteral("DIR")});
    parser.addOption(
        {QStringLiteral("config"), QStringLiteral("JSON config file."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("trust-client-cert"),
                      QStringLiteral("PEM file of the client certificate treated as paired."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("bind"),
                      QStringLiteral("Address for HTTP and HTTPS; repeat for several (default "
                                     "127.0.0.1)."),
                      QStringLiteral("ADDR")});
    parser.addOption({QStringLiteral("cert"),
                      QStringLiteral("Host certificate PEM to use instead of the state "
                                     "directory's (needs --key)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("key"), QStringLiteral("Private key PEM for --cert."),
                      QStringLiteral("FILE")});

    // parse() is used rather than process(), so an unknown option comes back as error text instead
    // of ending the process.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    // Checked before any value is validated, so --help together with a bad port number still
    // prints the help and succeeds.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        exitNow = true;
        return true;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return false;
    }
    // The chain stops at the first bad port. Ports parsed before it are already written into
    // options, and error names only the one that failed.
    if (!parsePort(parser, QStringLiteral("http-port"), options.httpPort, error) ||
        !parsePort(parser, QStringLiteral("https-port"), options.httpsPort, error) ||
        !parsePort(parser, QStringLiteral("control-port"), options.controlPort, error) ||
        !parsePort(parser, QStringLiteral("rtsp-port"), options.rtspPort, error) ||
        !parsePort(parser, QStringLiteral("stream-control-port"), options.streamControlPort,
                   error) ||
        !parsePort(parser, QStringLiteral("tcp-control-port"), options.tcpControlPort, error) ||
        !parsePort(parser, QStringLiteral("video-port"), options.videoPort, error) ||
        !parsePort(parser, QStringLiteral("audio-port"), options.audioPort, error) ||
        !parsePort(parser, QStringLiteral("input-port"), options.inputPort, error) ||
        !parsePort(parser, QStringLiteral("mic-port"), options.micPort, error))
        return false;
    // These flags tell an explicit value, 0 included, apart from a value left in options. The
    // http, https, rtsp and control ports have no such flag.
    options.streamControlPortGiven = parser.isSet(QStringLiteral("stream-control-port"));
    options.tcpControlPortGiven = parser.isSet(QStringLiteral("tcp-control-port"));
    options.videoPortGiven = parser.isSet(QStringLiteral("video-port"));
    options.audioPortGiven = parser.isSet(QStringLiteral("audio-port"));
    options.inputPortGiven = parser.isSet(QStringLiteral("input-port"));
    options.micPortGiven = parser.isSet(QStringLiteral("mic-port"));

    options.stateDir = parser.isSet(QStringLiteral("state-dir"))
                           ? parser.value(QStringLiteral("state-dir"))
                           : defaultStateDir();
    // An option that is absent leaves its path empty.
    options.configFile = parser.value(QStringLiteral("config"));
    options.trustClientCertFile = parser.value(QStringLiteral("trust-client-cert"));
    options.certFile = parser.value(QStringLiteral("cert"));
    options.keyFile = parser.value(QStringLiteral("key"));
    // Giving exactly one of the two is an error; giving both, or neither, passes.
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        error = QStringLiteral("--cert and --key go together");
        return false;
    }

    options.bindAddresses.clear();
    for (const QString& text : parser.values(QStringLiteral("bind"))) {
        QHostAddress address;
        // setAddress accepts IPv4 and IPv6 literals but not host names.
        if (!address.setAddress(text)) {
            error = QStringLiteral("--bind: not an IP address: %1").arg(text);
            return false;
        }
        if (!options.bindAddresses.contains(address))
            options.bindAddresses.append(address);
    }
    // With no --bind at all, the only address is 127.0.0.1.
    if (options.bindAddresses.isEmpty())
        options.bindAddresses.append(QHostAddress(QHostAddress::LocalHost));
    return true;
}
