/*
 * Answers identity questions from the process's effective user id: the account name from the
 * password database, a peer's identity from the kernel's credentials for a Unix-domain socket, and
 * superuser as uid 0.
 */
#include "useridentity.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace Platform {

QString currentUserName()
{
    const uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_name != nullptr && result->pw_name[0] != '\0') {
        return QString::fromLocal8Bit(result->pw_name);
    }
    // An account without a password-database entry (containers) still has a stable identity.
    return QString::number(uid);
}

bool isLocalPeerSameUser(qintptr descriptor)
{
#if defined(SO_PEERCRED)
    struct ucred credentials;
    socklen_t length = sizeof(credentials);
    // Any failure to read the peer's credentials counts as a different user.
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    // Where SO_PEERCRED is absent, getpeereid gives the peer's effective ids, with failure again
    // meaning not the same user.
    if (getpeereid(int(descriptor), &uid, &gid) != 0) {
        return false;
    }
    return uid == geteuid();
#endif
}

bool isSuperUser()
{
    return geteuid() == 0;
}

} // namespace Platform
