#include "clistartstream.h"

#include "hosts/computermanager.h"
#include "streaming/session.h"

namespace CliStartStream {

Launcher::Launcher(const QString& computerName, const QString& appName, StreamingPreferences* prefs,
                   QObject* parent)
    : QObject(parent), m_ComputerName(computerName), m_AppName(appName), m_Prefs(prefs)
{}

void Launcher::execute(ComputerManager* manager)
{
    if (m_State != Idle) {
        return;
    }
    m_Manager = manager;
    // The host list comes from the console server's directory; until it has answered there is
    // nothing to search.
    m_State = WaitingForHostApi;
}

void Launcher::quitRunningApp() {}

} // namespace CliStartStream
