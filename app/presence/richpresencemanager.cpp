/*
 * Logs once, when the preference asks for it, that rich presence is unavailable; m_Activated stays
 * false, so runCallbacks returns at once.
 */
#include "presence/richpresencemanager.h"

#include "settings/streamingpreferences.h"

#include <QtDebug>

RichPresenceManager::RichPresenceManager(StreamingPreferences* prefs, const QString& gameName)
{
    Q_UNUSED(gameName)
    if (prefs->richPresence) {
        qInfo() << "Rich presence is not available in this build";
    }
}

RichPresenceManager::~RichPresenceManager() = default;

void RichPresenceManager::runCallbacks()
{
    if (!m_Activated) {
        return;
    }
}
