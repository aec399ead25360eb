// standin-host: plays the streaming host on loopback for the client's tests and the demo. It is
// written from the host's side of each exchange and links none of the client's code.
#include "audioapi.h"
#include "audiosender.h"
#include "certificate.h"
#include "controlapi.h"
#include "controllog.h"
#include "controlstreamapi.h"
#include "controlstreamserver.h"
#include "controltcpserver.h"
#include "hostconfig.h"
#include "hoststate.h"
#include "httpserver.h"
#include "inputapi.h"
#include "inputlog.h"
#include "inputreceiver.h"
#include "inputtcpserver.h"
#include "micapi.h"
#include "micreceiver.h"
#include "options.h"
#include "requestlog.h"
#include "rtspenetserver.h"
#include "rtsplog.h"
#include "rtspresponder.h"
#include "rtspserver.h"
#include "testcontrol.h"
#include "tlsserver.h"
#include "videoapi.h"
#include "videosender.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Socket pair behind the signal handlers: onSignal writes to [1] and the notifier in
// installSignalHandlers reads [0]. Both stay -1 until socketpair() succeeds.
int g_signalPipe[2] = {-1, -1};

// Only writes one byte, because write() is async-signal-safe. Its result is discarded, since a
// handler has nowhere to report a failure.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Prints the text to stderr with the program prefix and returns exit status 1, so that main can
// write `return fail(...)`.
int fail(const QString& text)
{
    std::fprintf(stderr, "standin-host: %s\n", qPrintable(text));
    return 1;
}

// Reads the file, requires a top-level JSON object and merges it into config. A parse error or an
// array document both fail, and every error text names the path.
bool loadConfigFile(const QString& path, HostConfig& config, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = QStringLiteral("%1: not a JSON object (%2)").arg(path, parseError.errorString());
        return false;
    }
    // merge() fills error with its own text, which is then rebuilt with the path in front.
    if (!config.merge(doc.object(), error)) {
        error = path + QStringLiteral(": ") + error;
        return false;
    }
    return true;
}

// Loads a PEM certificate into state as the trusted client certificate. An unreadable file, or
// content that is not PEM, fails with the path in the error.
bool loadTrust(const QString& path, HostState& state, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // A QSslCertificate built from bytes that are not PEM is null, which the next check catches.
    state.trustedClientCertificate = QSslCertificate(file.readAll(), QSsl::Pem);
    if (state.trustedClientCertificate.isNull()) {
        error = path + QStringLiteral(": not a PEM certificate");
        return false;
    }
    return true;
}

// SIGTERM and SIGINT end the event loop through a socket pair, the only safe way out of a
// signal handler.
bool installSignalHandlers(QCoreApplication& app)
{
    // CLOEXEC keeps both ends of the pair out of any child process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return false;
    // The notifier is parented to app, so it lives exactly as long as the event loop it ends.
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        // Disabled at the first signal, so later signals only fill the pipe and quit() runs once.
        notifier->setEnabled(false);
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that a signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    // Both signals must be installed; if either sigaction fails, main gives up.
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

// TCP and ENet share the RTSP port number. With port 0 the TCP side picks one; should its UDP
// twin be taken, a few fresh picks are tried.
bool listenRtsp(const Options& options, RtspServer& tcp, RtspEnetServer& enet, QString& error)
{
    // Retries only help when the port is chosen freely: a fixed port would fail the same way
    // again.
    constexpr int kFreePortAttempts = 10;
    // The first IPv4 bind address, because ENet here binds one IPv4 address only.
    QHostAddress enetAddress;
    for (const QHostAddress& address : options.bindAddresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            enetAddress = address;
            break;
        }
    }
    // For example, rtspPort 0 gives up to 10 attempts, while rtspPort 48010 gives one, whose ENet
    // failure is returned at once.
    const int attempts = options.rtspPort == 0 ? kFreePortAttempts : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // A TCP failure is returned at once, without retrying.
        if (!tcp.listen(options.bindAddresses, quint16(options.rtspPort), error))
            return false;
        if (enetAddress.isNull()) {
            std::fprintf(stderr, "[standin-host] rtsp: no IPv4 bind address; ENet is off\n");
            return true;
        }
        // ENet binds the port number the TCP side actually got, so both transports answer on one
        // number.
        if (enet.listen(enetAddress, tcp.port(), error))
            return true;
        // Frees the TCP port, so the next listen with port 0 picks a fresh number.
        tcp.close();
    }
    // After the last attempt, error holds the last ENet failure.
    return false;
}

// Returns a null address when no bind address is IPv4. Callers treat that as "feature off" and
// still return true.
QHostAddress firstIpv4(const Options& options)
{
    for (const QHostAddress& address : options.bindAddresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return {};
}

// The control stream's ports. A default port that is taken (another instance, a parallel test)
// falls back to a free one; the control SETUP then announces the ENet port actually bound.
bool listenControlStream(const Options& options, HostConfig& config, ControlStreamServer& enet,
                         ControlTcpServer& tcp, QString& error)
{
    const QHostAddress address = firstIpv4(options);
    if (address.isNull()) {
        std::fprintf(stderr, "[standin-host] control stream: no IPv4 bind address; it is off\n");
        return true;
    }
    // A negative option means "not set", so the port comes from config mediaPorts.control. A
    // missing key reads as 0, which lets the kernel pick a port.
    const int udpPort = options.streamControlPort >= 0 ? options.streamControlPort
                                                       : config.json()
                                                             .value(QStringLiteral("mediaPorts"))
                                                             .toObject()
                                                             .value(QStringLiteral("control"))
                                                             .toInt();
    if (!enet.listen(address, quint16(udpPort), error)) {
        // An explicitly given port must be honoured, so its failure is final. Otherwise the bind
        // is retried with port 0.
        if (options.streamControlPortGiven || !enet.listen(address, 0, error))
            return false;
        std::fprintf(stderr, "[standin-host] control stream: UDP port %d taken, using %u\n",
                     udpPort, unsigned(enet.port()));
    }
    // The whole mediaPorts object is copied and only "control" is changed, so the other ports
    // survive the merge. The control SETUP then announces the bound port.
    QJsonObject ports = config.json().value(QStringLiteral("mediaPorts")).toObject();
    ports[QStringLiteral("control")] = int(enet.port());
    if (!config.merge(QJsonObject{{QStringLiteral("mediaPorts"), ports}}, error))
        return false;
    // The TCP control port is not written back into config.
    if (!tcp.listen(address, quint16(options.tcpControlPort), error)) {
        if (options.tcpControlPortGiven || !tcp.listen(address, 0, error))
            return false;
        std::fprintf(stderr, "[standin-host] control stream: TCP port %d taken, using %u\n",
                     options.tcpControlPort, unsigned(tcp.port()));
    }
    return true;
}

// A media port (`stream` "video" or "audio"), like the control stream's: a taken default falls
// back to a free one, and the stream's SETUP announces the port actually bound.
bool listenMedia(const Options& options, const char* stream, int optionPort, bool optionGiven,
                 HostConfig& config, MediaSender& sender, QString& error)
{
    const QHostAddress address = firstIpv4(options);
    if (address.isNull()) {
        std::fprintf(stderr, "[standin-host] %s: no IPv4 bind address; it is off\n", stream);
        return true;
    }
    QJsonObject ports = config.json().value(QStringLiteral("mediaPorts")).toObject();
    // The stream name doubles as the key inside mediaPorts ("video" or "audio").
    const int port = optionPort >= 0 ? optionPort : ports.value(QLatin1String(stream)).toInt();
    if (!sender.listen(address, quint16(port), error)) {
        if (optionGiven || !sender.listen(address, 0, error))
            return false;
        std::fprintf(stderr, "[standin-host] %s: UDP port %d taken, using %u\n", stream, port,
                     unsigned(sender.port()));
    }
    // The bound port is written back so that the stream's SETUP announces it, even after a
    // fall-back to a free port.
    ports[QLatin1String(stream)] = int(sender.port());
    return config.merge(QJsonObject{{QStringLiteral("mediaPorts"), ports}}, error);
}

// The microphone port, with the same fall-back as the media ports; the mic SETUP announces the
// port actually bound.
bool listenMic(const Options& options, HostConfig& config, MicReceiver& mic, QString& error)
{
    const QHostAddress address = firstIpv4(options);
    if (address.isNull()) {
        std::fprintf(stderr, "[standin-host] mic: no IPv4 bind address; it is off\n");
        return true;
    }
    QJsonObject ports = config.json().value(QStringLiteral("mediaPorts")).toObject();
    // Same rule as the media ports: a negative option means the port comes from mediaPorts.mic.
    const int port =
        options.micPort >= 0 ? options.micPort : ports.value(QStringLiteral("mic")).toInt();
    if (!mic.listen(address, quint16(port), error)) {
        if (options.micPortGiven || !mic.listen(address, 0, error))
            return false;
        std::fprintf(stderr, "[standin-host] mic: UDP port %d taken, using %u\n", port,
                     unsigned(mic.port()));
    }
    ports[QStringLiteral("mic")] = int(mic.port());
    return config.merge(QJsonObject{{QStringLiteral("mediaPorts"), ports}}, error);
}

// The input port of generations 3 and 4, with the same fall-back as the control stream's ports.
bool listenInput(const Options& options, InputTcpServer& input, QString& error)
{
    const QHostAddress address = firstIpv4(options);
    if (address.isNull()) {
        std::fprintf(stderr, "[standin-host] input port: no IPv4 bind address; it is off\n");
        return true;
    }
    // Unlike the UDP ports, the bound input port is not recorded in config.
    if (!input.listen(address, quint16(options.inputPort), error)) {
        if (options.inputPortGiven || !input.listen(address, 0, error))
            return false;
        std::fprintf(stderr, "[standin-host] input: TCP port %d taken, using %u\n",
                     options.inputPort, unsigned(input.port()));
    }
    return true;
}

} // namespace

// Start-up order matters: identity and TLS come before any listener; the control, input and media
// ports bind before config's baseline is marked; and the HTTP and RTSP ports are handed to api
// only after they are bound.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("standin-host"));

    Options options;
    QString error;
    bool exitNow = false;
    if (!parseOptions(QCoreApplication::arguments(), options, error, exitNow))
        return fail(error + QStringLiteral(" (see --help)"));
    // Parsing succeeded but asked only to exit, so the process ends with status 0 and starts
    // nothing.
    if (exitNow)
        return 0;

    HostIdentity identity;
    // Without --cert-file the identity is loaded from stateDir, or created there; with it, both
    // the certificate and key files are loaded.
    const bool identityOk = options.certFile.isEmpty()
                                ? loadOrCreateIdentity(options.stateDir, identity, error)
                                : loadIdentity(options.certFile, options.keyFile, identity, error);
    if (!identityOk)
        return fail(error);

    TlsContext tls;
    if (!tls.init(identity, error))
        return fail(error);

    if (enet_initialize() != 0)
        return fail(QStringLiteral("cannot initialise ENet"));
    // Declared before every server, so its destructor runs after theirs on every return, including
    // the fail() paths. Locals are destroyed in reverse order.
    struct EnetDeinit
    {
        ~EnetDeinit() { enet_deinitialize(); }
    } enetDeinit;

    HostConfig config;
    if (!options.configFile.isEmpty() && !loadConfigFile(options.configFile, config, error))
        return fail(error);

    HostState state;
    if (!options.trustClientCertFile.isEmpty() &&
        !loadTrust(options.trustClientCertFile, state, error))
        return fail(error);
    // Marked after the trusted certificate is loaded, so the baseline includes it.
    state.markBaseline();

    ControlLog controlLog;
    ControlStreamServer controlStream(config, state, controlLog);
    ControlTcpServer controlTcp(config, controlLog);
    // Binding here first writes the actual control port into config, before the baseline and
    // before any SETUP can announce it.
    if (!listenControlStream(options, config, controlStream, controlTcp, error))
        return fail(error);
    InputLog inputLog;
    InputReceiver inputReceiver(config, state, inputLog, controlLog);
    // Both control transports hand their input to the same receiver, whose log InputApi reports.
    controlStream.setInputReceiver(&inputReceiver);
    controlTcp.setInputReceiver(&inputReceiver);
    InputTcpServer inputTcp(inputReceiver, inputLog);
    if (!listenInput(options, inputTcp, error))
        return fail(error);
    InputApi inputApi(inputLog, &inputTcp);
    VideoSender video(config, state);
    if (!listenMedia(options, "video", options.videoPort, options.videoPortGiven, config, video,
                     error))
        return fail(error);
    VideoApi videoApi(video);
    AudioSender audio(config, state);
    if (!listenMedia(options, "audio", options.audioPort, options.audioPortGiven, config, audio,
                     error))
        return fail(error);
    AudioApi audioApi(audio);
    MicReceiver mic;
    if (!listenMic(options, config, mic, error))
        return fail(error);
    MicApi micApi(mic);
    // Every control message that is logged is also passed to the video sender.
    controlLog.setObserver([&video](const QString& kind, const QJsonObject& values) {
        video.controlMessage(kind, values);
    });
    // Marked only after every listen step has written its bound port into mediaPorts, so the
    // baseline holds the real ports.
    config.markBaseline();
    ControlStreamApi controlStreamApi(config, controlLog, controlStream, &controlTcp);

    RequestLog log;
    RtspLog rtspLog;
    RtspResponder rtspResponder(config, rtspLog);
    // Each answered RTSP method reaches both senders; MediaSender::rtspAnswered acts only on PLAY.
    rtspResponder.setObserver(
        [&video, &audio](const QByteArray& method, const ClientDescription& announce) {
            video.rtspAnswered(method, announce);
            audio.rtspAnswered(method, announce);
        });
    RtspServer rtsp(config, state, rtspResponder);
    // TCP and ENet share one responder, so both transports give the same answers and share
    // rtspLog.
    RtspEnetServer rtspEnet(rtspResponder);
    ControlApi api(config, state, log, identity);
    // HTTP and HTTPS serve the same api; only HTTPS has a TLS session factory.
    HttpServer http("http", [&api](const HttpRequest& r) { return api.handle(r); });
    HttpServer https("https", [&api](const HttpRequest& r) { return api.handle(r); });
    // Each TlsSession is built with api.tlsPolicy() as it is when the factory is called, not as it
    // was at start-up.
    https.setTlsSessionFactory(
        [&api, &tls] { return std::make_unique<TlsSession>(tls, api.tlsPolicy()); });

    // Stays null until controlHttp exists; until then the ports callback reports controlPort 0.
    HttpServer* controlServer = nullptr;
    TestControl control(
        config, state, log, rtspLog,
        [&] {
            // Built on each call and captured by reference, so it reports the ports actually bound
            // after listen, not the requested ones.
            return QJsonObject{
                {QStringLiteral("httpPort"), http.port()},
                {QStringLiteral("httpsPort"), https.port()},
                {QStringLiteral("rtspPort"), rtsp.port()},
                {QStringLiteral("controlStreamPort"), controlStream.port()},
                {QStringLiteral("tcpControlPort"), controlTcp.port()},
                {QStringLiteral("videoPort"), video.port()},
                {QStringLiteral("audioPort"), audio.port()},
                {QStringLiteral("inputPort"), inputTcp.port()},
                {QStringLiteral("micPort"), mic.port()},
                {QStringLiteral("controlPort"), controlServer ? controlServer->port() : 0},
                {QStringLiteral("hostCertSha256"), sha256Fingerprint(identity.certificate)},
                {QStringLiteral("uniqueid"), api.uniqueId()},
            };
        },
        [&](const QJsonObject& patch) {
            // Only a positive rtspRefuseMs in the patch triggers the refusal. The duration is read
            // from config, not from the patch.
            if (patch.value(QStringLiteral("rtspRefuseMs")).toInt() > 0)
                rtsp.refuseFor(config.rtspRefuseMs());
        });
    HttpServer controlHttp("http", [&control](const HttpRequest& r) { return control.handle(r); });
    controlServer = &controlHttp;
    control.setControlStream(&controlStreamApi);
    control.setVideo(&videoApi);
    control.setAudio(&audioApi);
    control.setInput(&inputApi);
    control.setMic(&micApi);

    // The control endpoint binds to loopback only, whatever the bind addresses are. Because of the
    // ||, the first failing listen stops the rest and its error is reported.
    if (!http.listen(options.bindAddresses, quint16(options.httpPort), error) ||
        !https.listen(options.bindAddresses, quint16(options.httpsPort), error) ||
        !controlHttp.listen({QHostAddress(QHostAddress::LocalHost)}, quint16(options.controlPort),
                            error))
        return fail(error);
    if (!listenRtsp(options, rtsp, rtspEnet, error))
        return fail(error);
    // api learns the resolved numbers, which matter when a port option was 0.
    api.setPorts(http.port(), https.port(), rtsp.port());

    // Installed after every bind, so a SIGTERM or SIGINT before this point still has its default
    // action and ends the process.
    if (!installSignalHandlers(app))
        return fail(QStringLiteral("cannot install signal handlers"));

    std::printf("standin-host ready http=%u https=%u control=%u rtsp=%u video=%u audio=%u input=%u "
                "mic=%u\n",
                unsigned(http.port()), unsigned(https.port()), unsigned(controlHttp.port()),
                unsigned(rtsp.port()), unsigned(video.port()), unsigned(audio.port()),
                unsigned(inputTcp.port()), unsigned(mic.port()));
    // Flushed at once, because stdout is fully buffered when it is a pipe, and a parent waiting
    // for this ready line would otherwise not see it.
    std::fflush(stdout);
    std::fprintf(stderr, "[standin-host] state %s, host certificate sha256 %s\n",
                 qPrintable(options.certFile.isEmpty() ? options.stateDir : options.certFile),
                 qPrintable(sha256Fingerprint(identity.certificate)));

    // Every listener is closed once the event loop ends; the senders' close() also joins their
    // worker threads before the locals are destroyed.
    const int rc = app.exec();
    http.close();
    https.close();
    controlHttp.close();
    rtsp.close();
    rtspEnet.close();
    controlStream.close();
    controlTcp.close();
    inputTcp.close();
    video.close();
    audio.close();
    mic.close();
    std::fprintf(stderr, "[standin-host] stopped\n");
    return rc;
}
