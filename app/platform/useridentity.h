// Who the current user is, as the operating system knows it, and whether the other end of a local
// socket is that same user.
#pragma once

#include <QString>
#include <QtGlobal>

namespace Platform {

// The account name of the process's user from the system's own records (not from environment
// variables, which anyone starting the process can set). Never empty.
QString currentUserName();

// True when the peer connected to the local (Unix-domain or named-pipe) socket `descriptor` runs
// as this process's user.
bool isLocalPeerSameUser(qintptr descriptor);

// True when the process runs with the system administrator's user id, where the web engine's
// own sandbox refuses to start.
bool isSuperUser();

} // namespace Platform
