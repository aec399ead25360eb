#include "useridentity.h"

#include <windows.h>

namespace Platform {

QString currentUserName()
{
    wchar_t name[257];
    DWORD length = sizeof(name) / sizeof(name[0]);
    if (GetUserNameW(name, &length) && length > 1) {
        return QString::fromWCharArray(name, int(length - 1));
    }
    return QStringLiteral("user");
}

bool isLocalPeerSameUser(qintptr)
{
    // The pipe is created with an access list that admits only this user (the server's
    // user-access option), so a connection from anyone else never gets this far.
    return true;
}

bool isSuperUser()
{
    // The web engine's sandbox runs for administrators on Windows.
    return false;
}

} // namespace Platform
