// Command line of standin-host. The option names are a stable interface: the client's tests
// start the program with them.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Host defaults of the control API.
constexpr int kDefaultHttpPort = 47989;
constexpr int kDefaultHttpsPort = 47984;
constexpr int kDefaultRtspPort = 48010;
constexpr int kDefaultTcpControlPort = 47995;
constexpr int kDefaultInputPort = 35043;

struct Options
{
    int httpPort = kDefaultHttpPort;   // 0: the system picks a free port
    int httpsPort = kDefaultHttpsPort; // 0: the system picks a free port
    int controlPort = 0;               // test control endpoint, always on loopback
    int rtspPort = kDefaultRtspPort;   // TCP and ENet (UDP); 0: the system picks a free port
    int streamControlPort = -1;        // ENet control stream; -1: mediaPorts.control of the config
    int tcpControlPort = kDefaultTcpControlPort; // control stream of generations below 5
    int videoPort = -1;                          // video UDP; -1: mediaPorts.video of the config
    int audioPort = -1;                          // audio UDP; -1: mediaPorts.audio of the config
    int inputPort = kDefaultInputPort;           // input TCP of generations 3 and 4
    int micPort = -1;                            // microphone UDP; -1: mediaPorts.mic
    bool streamControlPortGiven = false;         // an explicit port that is taken is an error
    bool tcpControlPortGiven = false;
    bool videoPortGiven = false;
    bool audioPortGiven = false;
    bool inputPortGiven = false;
    bool micPortGiven = false;
    QString stateDir;            // host certificate and key live here
    QString configFile;          // JSON config applied over the defaults
    QString trustClientCertFile; // PEM of the one client certificate treated as paired
    QString certFile;            // given host certificate (with keyFile) instead of stateDir's
    QString keyFile;
    QList<QHostAddress> bindAddresses; // HTTP and HTTPS listen here; default 127.0.0.1
};

// Parses the arguments (program name first). Returns false with a message in `error` on a bad
// command line; `exitNow` is set for --help and --version, whose text is already printed.
bool parseOptions(const QStringList& arguments, Options& options, QString& error, bool& exitNow);
