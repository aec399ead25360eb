// GoogleTest entry point for tests that need a Qt GUI application. Every test binary gets private
// per-user directories so that nothing touches the developer's own settings, caches or logs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "shell/appidentity.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        const QByteArray dir = (home.path() + "/" + var).toUtf8();
        QDir().mkpath(QString::fromUtf8(dir));
        qputenv(var, dir);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
