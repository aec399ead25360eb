#include "startup.h"

#include "gui/sdlgamepadkeynavigation.h"
#include "gui/systemproperties.h"
#include "gui/webconsolepolicy.h"
#include "hosts/appmodel.h"
#include "hosts/clientidentity.h"
#include "hosts/computermanager.h"
#include "hosts/computermodel.h"
#include "hosts/nvapp.h"
#include "platform/crashhandler.h"
#include "platform/displayloss.h"
#include "platform/termination.h"
#include "platform/useridentity.h"
#include "settings/streamingpreferences.h"
#include "shell/appidentity.h"
#include "shell/clistartstream.h"
#include "shell/globalcommandlineparser.h"
#include "shell/logger.h"
#include "shell/path.h"
#include "shell/singleinstancecontroller.h"
#include "shell/streamcommandlineparser.h"
#include "streaming/session.h"
#include "updates/autoupdatechecker.h"
#include "updates/controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QThreadPool>
#include <QtDebug>
#include <QtWebEngineQuick>

#include <SDL.h>

#include <cstdio>

namespace {

constexpr int kThreadPoolExitWaitMs = 30000;
constexpr const char* kStreamVerb = "zivazarazivizo";

// Set when the process was asked from outside to end: its exit code wins over the page's.
int s_TerminationExitCode = 0;

void setSdlHintsBeforeTimer()
{
    // Termination requests are ours to handle (an orderly end of the stream), not SDL's.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1");
    SDL_SetHint("SDL_KMSDRM_REQUIRE_DRM_MASTER", "0");
    SDL_SetHint("SDL_WINDOWS_USE_D3D9EX", "1");
}

void setSdlHintsAfterTimer()
{
    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    SDL_SetHint("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0");
    SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    SDL_SetHint("SDL_MOUSE_RELATIVE_SCALING", "0");
    SDL_SetHint("SDL_AUDIO_DEVICE_APP_NAME", AppIdentity::kDisplayName);
    SDL_SetHint("SDL_APP_NAME", AppIdentity::kDisplayName);
    SDL_SetHint("SDL_MOUSE_AUTO_CAPTURE", "0");
    SDL_SetHint("SDL_VIDEO_WAYLAND_EMULATE_MOUSE_WARP", "0");
}

void registerQmlTypes()
{
    qmlRegisterType<ComputerModel>("ComputerModel", 1, 0, "ComputerModel");
    qmlRegisterType<AppModel>("AppModel", 1, 0, "AppModel");
    qmlRegisterUncreatableType<Session>("Session", 1, 0, "Session",
                                        "Session cannot be created from QML");
    qmlRegisterSingletonType<ComputerManager>(
        "ComputerManager", 1, 0, "ComputerManager", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            return new ComputerManager(StreamingPreferences::get(engine));
        });
    qmlRegisterSingletonType<AutoUpdateChecker>(
        "AutoUpdateChecker", 1, 0, "AutoUpdateChecker",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new AutoUpdateChecker(); });
    qmlRegisterSingletonType<SystemProperties>(
        "SystemProperties", 1, 0, "SystemProperties",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new SystemProperties(); });
    qmlRegisterSingletonType<Controller>(
        "Controller", 1, 0, "Controller",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new Controller(); });
    qmlRegisterSingletonType<SdlGamepadKeyNavigation>(
        "SdlGamepadKeyNavigation", 1, 0, "SdlGamepadKeyNavigation",
        [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            return new SdlGamepadKeyNavigation(StreamingPreferences::get(engine));
        });
    qmlRegisterSingletonType<StreamingPreferences>(
        "StreamingPreferences", 1, 0, "StreamingPreferences",
        [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            StreamingPreferences* prefs = StreamingPreferences::get(engine);
            // The process-wide instance outlives the engine.
            QQmlEngine::setObjectOwnership(prefs, QQmlEngine::CppOwnership);
            return prefs;
        });
}

// Waits for outstanding work and returns the exit code unchanged.
int finish(int exitCode)
{
    QThreadPool::globalInstance()->waitForDone(kThreadPoolExitWaitMs);
    Logger::shutdown();
    fflush(stderr);
    fflush(stdout);
    return exitCode;
}

} // namespace

namespace Startup {

QByteArray webEngineFlags(bool superUser)
{
    QByteArray flags = "--disable-gpu-vsync --enable-begin-frame-scheduling "
                       "--disable-features=UseChromeOSDirectVideoDecoder";
    // The renderer processes show pages from the network; their sandbox stays on wherever it can
    // run. As root it refuses to start at all.
    if (superUser) {
        flags.prepend("--no-sandbox ");
    }
    return flags;
}

void setEarlyEnvironment()
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", webEngineFlags(Platform::isSuperUser()));
    qputenv("QT_QUICK_FLICKABLE_WHEEL_DECELERATION", "5000");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
    qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough");
}

bool needsWebEngine(const QStringList& arguments)
{
    return arguments.size() < 2 || arguments[1].toLower() != QLatin1String(kStreamVerb);
}

void setQuickControlsStyle()
{
    QQuickStyle::setStyle("Material");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_MATERIAL_ACCENT")) {
        qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "Purple");
    }
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_MATERIAL_VARIANT")) {
        qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
    }
}

int run(int argc, char** argv)
{
    QStringList rawArguments;
    for (int i = 0; i < argc; i++) {
        rawArguments << QString::fromLocal8Bit(argv[i]);
    }

    setEarlyEnvironment();

    const bool consoleProcess = needsWebEngine(rawArguments);
    if (consoleProcess) {
        QtWebEngineQuick::initialize();
    } else {
        // The streaming process shows a small connecting page and draws the stream with SDL: Qt
        // needs no OpenGL there. The web engine library, linked in for the console, would
        // otherwise make a shared OpenGL context as the application starts, which without a GPU
        // loads the software driver and its compiler (~66 MB and ~0.1 s). What a user set wins.
        if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
            qputenv("QT_XCB_GL_INTEGRATION", "none");
        }
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
            qputenv("QT_QUICK_BACKEND", "software");
        }
    }

    SDL_SetMainReady();
    QCoreApplication::setApplicationVersion(AppIdentity::kApplicationVersion);
    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setOrganizationDomain(AppIdentity::kOrganizationDomain);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);

    const bool portable = Path::isPortableMarkerPresent();
    Path::configureSettingsStore(portable);
    Path::initializePaths(portable);

    if (qEnvironmentVariableIsEmpty("QML_DISK_CACHE_PATH")) {
        qputenv("QML_DISK_CACHE_PATH", Path::getQmlCacheDir().toUtf8());
    }

    if (!Logger::hasUsableStandardError()) {
        Logger::redirectToLogFile(Path::getLogDir());
    }
    Logger::installHandlers();
    Platform::installCrashHandler(Path::getLogDir().toUtf8().constData(),
                                  Logger::logFileDescriptor(), Logger::logClockStartNs());
    Logger::pruneOldLogFiles(Path::getLogDir());

    // No rounding policy is set in code: Qt lets QT_SCALE_FACTOR_ROUNDING_POLICY (PassThrough, set
    // above) override it, and fractional scale factors keep the console page sharp at 125 % or
    // 150 %.

    // The streaming process's software renderer would deadlock in its threaded loop as the window
    // is destroyed at exit (its render thread waits for the user-interface thread, which waits for
    // it), so a termination request during the launch could leave the process hanging about one
    // time in ten. Its small page draws on the user-interface thread.
    qputenv("QSG_RENDER_LOOP", consoleProcess ? "threaded" : "basic");
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    qRegisterMetaType<NvApp>("NvApp");
    setSdlHintsBeforeTimer();

    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_TIMER) failed: %s",
                     SDL_GetError());
        return finish(-1);
    }
    atexit(SDL_Quit);
    setSdlHintsAfterTimer();

    QGuiApplication app(argc, argv);
    Platform::installTerminationHandler([](int exitCode) {
        if (s_TerminationExitCode != 0) {
            return;
        }
        s_TerminationExitCode = exitCode;
        // The stream (or the launch) ends in order first; the loop then stops at once.
        Session::cancelAll();
        QCoreApplication::exit(exitCode);
    });
    // Without a display nothing can be shown, not even why; the stream ends and so does the
    // process, as a failure.
    Platform::installDisplayLossHandler(
        []() {
            qWarning() << "[Startup] The connection to the display was lost; ending";
            Session::abandonActive();
            Logger::shutdown();
        },
        1);
    if (QGuiApplication::platformName() == "eglfs" ||
        QGuiApplication::platformName() == "linuxfb") {
        qputenv("SDL_VIDEODRIVER", "kmsdrm");
    }

    GlobalCommandLineParser commandParser;
    SingleInstanceController instanceController;
    if (!instanceController.tryBecomePrimary(QCoreApplication::arguments().size() > 1)) {
        qDebug() << "已经有实例在运行，当前程序将退出";
        return finish(0);
    }

    // Outlives the engine: the pages hold it until they are gone.
    WebConsolePolicy webConsolePolicy(QUrl(AppIdentity::consoleOrigin()),
                                      AppIdentity::consoleCaCertificates());
    QQmlApplicationEngine engine;
    QQmlContext* context = engine.rootContext();
    context->setContextProperty("LOGO_PATH", QString::fromLatin1(AppIdentity::kLogoPath));
    context->setContextProperty("oemMainUrl", AppIdentity::consolePageUrl());
    context->setContextProperty("g_oemHelpUrl", AppIdentity::helpPageUrl());
    context->setContextProperty("g_oemHomeUrl", AppIdentity::homePageUrl());
    context->setContextProperty("commandParser", &commandParser);
    context->setContextProperty("webConsolePolicy", &webConsolePolicy);
    qmlRegisterType<SingleInstanceController>("SingleInstanceController", 1, 0,
                                              "SingleInstanceController");
    context->setContextProperty("SingleInstanceController", &instanceController);

    const GlobalCommandLineParser::ParseResult runMode =
        commandParser.parse(QCoreApplication::arguments());

    SDL_version compiled;
    SDL_version running;
    SDL_VERSION(&compiled);
    SDL_GetVersion(&running);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Compiled with SDL %d.%d.%d", compiled.major,
                compiled.minor, compiled.patch);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Running with SDL %d.%d.%d", running.major,
                running.minor, running.patch);

    StreamingPreferences* prefs = StreamingPreferences::get();
    prefs->retranslate();

    if (QGuiApplication::platformName().startsWith("wayland")) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected Wayland");
        qputenv("SDL_VIDEODRIVER", "wayland");
    }

    QGuiApplication::setWindowIcon(QIcon(AppIdentity::kWindowIcon));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(AppIdentity::kWindowClass) +
                                        ".desktop");
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", AppIdentity::kWindowClass);
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", AppIdentity::kWindowClass);

    registerQmlTypes();

    // A certificate must exist before any page, command or host request needs it.
    ClientIdentity::instance();

    setQuickControlsStyle();

    QString initialView;
    switch (runMode) {
    case GlobalCommandLineParser::NormalStartRequested:
        initialView = "qrc:/gui/WebView.qml";
        if (Platform::isSuperUser()) {
            qWarning() << "[Startup] Running as root: the web engine's sandbox is switched off";
        }
        break;
    case GlobalCommandLineParser::StreamRequested: {
        initialView = "qrc:/gui/CliStartStreamSegue.qml";
        StreamCommandLineParser streamParser;
        streamParser.parse(QCoreApplication::arguments(), prefs);
        auto* launcher = new CliStartStream::Launcher(streamParser.getHost(),
                                                      streamParser.getAppName(), prefs, &app);
        context->setContextProperty("launcher", launcher);
        break;
    }
    case GlobalCommandLineParser::QuitRequested:
        // The quit verb has nothing to show; it ends here rather than leaving a process with no
        // window behind.
        qInfo() << "Quit requested on the command line";
        return finish(0);
    default:
        qWarning() << "Unknown command line parser result:" << runMode;
        break;
    }

    qDebug() << "[Performance] WebEngine initialization completed";

    if (!initialView.isEmpty()) {
        context->setContextProperty("initialView", initialView);
        engine.load(QUrl("qrc:/gui/main.qml"));
        if (engine.rootObjects().isEmpty()) {
            return finish(-1);
        }
    }

    const int exitCode = app.exec();
    return finish(s_TerminationExitCode != 0 ? s_TerminationExitCode : exitCode);
}

} // namespace Startup
