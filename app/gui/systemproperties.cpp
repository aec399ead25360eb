#include "systemproperties.h"

#include "shell/appidentity.h"

SystemProperties::SystemProperties(QObject* parent)
    : QObject(parent), versionString(QString::fromLatin1(AppIdentity::kApplicationVersion))
{
    // "HAS_DESKTOP_ENVIRONMENT" = 0 marks a kiosk-style setup without a desktop.
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("HAS_DESKTOP_ENVIRONMENT", &ok);
    hasDesktopEnvironment = !(ok && value == 0);
}
