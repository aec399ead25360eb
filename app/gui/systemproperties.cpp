/*
 * Fills the page-facing machine facts once at construction: version text and desktop-environment
 * presence.
 */
#include "systemproperties.h"

#include "shell/appidentity.h"
#include "streaming/streamutils.h"

SystemProperties::SystemProperties(QObject* parent)
    : QObject(parent), versionString(QString::fromLatin1(AppIdentity::kApplicationVersion))
{
    hasDesktopEnvironment = StreamUtils::hasDesktopEnvironment();
}
