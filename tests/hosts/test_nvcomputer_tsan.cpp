// One host record read by several threads while others merge newer records and application lists
// into it, the way the computer manager's tasks, the list models and a session share records. Built
// with ThreadSanitizer; any unguarded access to a field ends the run with a report.
//
// Qt itself is not instrumented, so the sanitizer cannot see the ordering that QReadWriteLock
// provides. The linker routes our calls of its entry points through the wrappers below, which
// announce each lock and unlock to the sanitizer around the real call.
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>

#include <sanitizer/tsan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/nvcomputer.h"

// ---- QReadWriteLock as the sanitizer should see it ----------------------------------------------

namespace {

// The locks this thread holds and whether for reading: unlock() does not say which it releases.
std::vector<std::pair<const void*, bool>>& heldLocks()
{
    thread_local std::vector<std::pair<const void*, bool>> held;
    return held;
}

bool takeHeldMode(const void* lock)
{
    auto& held = heldLocks();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->first == lock) {
            const bool read = it->second;
            held.erase(std::next(it).base());
            return read;
        }
    }
    std::fprintf(stderr, "unlock of a lock this thread does not hold\n");
    std::abort();
}

} // namespace

extern "C" {
void __real__ZN14QReadWriteLock11lockForReadEv(QReadWriteLock* self);
void __real__ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* self);
bool __real__ZN14QReadWriteLock14tryLockForReadEv(QReadWriteLock* self);
bool __real__ZN14QReadWriteLock15tryLockForWriteEv(QReadWriteLock* self);
void __real__ZN14QReadWriteLock6unlockEv(QReadWriteLock* self);
void __real__ZN14QReadWriteLockD1Ev(QReadWriteLock* self);

void __wrap__ZN14QReadWriteLock11lockForReadEv(QReadWriteLock* self)
{
    __tsan_mutex_pre_lock(self, __tsan_mutex_read_lock);
    __real__ZN14QReadWriteLock11lockForReadEv(self);
    __tsan_mutex_post_lock(self, __tsan_mutex_read_lock, 0);
    heldLocks().emplace_back(self, true);
}

void __wrap__ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* self)
{
    __tsan_mutex_pre_lock(self, 0);
    __real__ZN14QReadWriteLock12lockForWriteEv(self);
    __tsan_mutex_post_lock(self, 0, 0);
    heldLocks().emplace_back(self, false);
}

bool __wrap__ZN14QReadWriteLock14tryLockForReadEv(QReadWriteLock* self)
{
    const unsigned flags = __tsan_mutex_read_lock | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(self, flags);
    const bool locked = __real__ZN14QReadWriteLock14tryLockForReadEv(self);
    __tsan_mutex_post_lock(self, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    if (locked) {
        heldLocks().emplace_back(self, true);
    }
    return locked;
}

bool __wrap__ZN14QReadWriteLock15tryLockForWriteEv(QReadWriteLock* self)
{
    const unsigned flags = __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(self, flags);
    const bool locked = __real__ZN14QReadWriteLock15tryLockForWriteEv(self);
    __tsan_mutex_post_lock(self, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    if (locked) {
        heldLocks().emplace_back(self, false);
    }
    return locked;
}

void __wrap__ZN14QReadWriteLock6unlockEv(QReadWriteLock* self)
{
    const unsigned flags = takeHeldMode(self) ? __tsan_mutex_read_lock : 0;
    __tsan_mutex_pre_unlock(self, flags);
    __real__ZN14QReadWriteLock6unlockEv(self);
    __tsan_mutex_post_unlock(self, flags);
}

void __wrap__ZN14QReadWriteLockD1Ev(QReadWriteLock* self)
{
    __tsan_mutex_destroy(self, 0);
    __real__ZN14QReadWriteLockD1Ev(self);
}
}

// ---- The run -----------------------------------------------------------------------------------

namespace {

constexpr int kIterations = 1500;
constexpr int kReaders = 3;

QJsonArray apps(const char* first, const char* second)
{
    return QJsonArray{QJsonObject{{"name", first}, {"id", 1}},
                      QJsonObject{{"name", second}, {"id", 2}, {"hidden", true}}};
}

// A record of host "u-1" as one host directory entry describes it.
QJsonObject entry(const char* name, const char* localAddress, const char* mac, QJsonArray appList)
{
    return QJsonObject{{"hostname", name},    {"uuid", "u-1"},
                       {"mac", mac},          {"localaddress", localAddress},
                       {"localport", 47989},  {"manualaddress", "desk.example"},
                       {"manualport", 47989}, {"apps", appList}};
}

void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(quietDebug);
    // The TLS backend behind QSslCertificate expects an application object.
    QCoreApplication app(argc, argv);

    NvComputer shared(entry("desk", "192.168.1.20", "", apps("Desktop", "Steam")));
    NvComputer mirror(entry("desk", "", "", QJsonArray()));
    NvComputer newerA(entry("desk-a", "192.168.1.21", "aa:bb:cc:dd:ee:01", apps("Zed", "Alpha")));
    NvComputer newerB(entry("desk-b", "192.168.1.22", "aa:bb:cc:dd:ee:02", apps("Beta", "Gamma")));
    newerA.activeAddress = HostEndpoint(QStringLiteral("192.168.1.21"), 47989);
    newerA.displayModes = {{1920, 1080, 60}, {3840, 2160, 60}};
    newerB.displayModes = {{1280, 720, 120}};
    newerB.state = NvComputer::CS_ONLINE;
    const QList<NvApp> listA = newerA.appList;
    const QList<NvApp> listB = newerB.appList;

    std::atomic<long> observed{0};
    std::vector<std::thread> threads;

    // The computer manager's tasks: newer records and application lists.
    threads.emplace_back([&] {
        for (int i = 0; i < kIterations; i++) {
            shared.mergeFrom(i % 2 ? newerA : newerB);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kIterations; i++) {
            {
                QWriteLocker locker(&shared.lock);
                shared.mergeAppList(i % 2 ? listB : listA);
            }
            shared.setRemoteAddress(QHostAddress(quint32(0xCB007100 + i % 200)));
        }
    });
    // A record that takes over what the shared one knows: reads it under its lock while writing.
    threads.emplace_back([&] {
        for (int i = 0; i < kIterations; i++) {
            mirror.mergeFrom(shared);
        }
    });
    // Models, launcher and session: reads under the read lock, and snapshots.
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; i++) {
                long seen = shared.uniqueAddresses().size();
                QReadLocker locker(&shared.lock);
                seen += shared.name.size() + shared.appList.size() + shared.displayModes.size() +
                        shared.activeAddress.port + shared.remoteAddress.address.size();
                if (i % 50 == 0) {
                    const NvComputer snapshot(shared);
                    seen += snapshot.macAddress.size();
                }
                observed += seen;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }

    // Whatever order the merges ran in, the record is one of the two newer ones.
    QReadLocker locker(&shared.lock);
    const bool consistent =
        (shared.name == QLatin1String("desk-a") || shared.name == QLatin1String("desk-b")) &&
        shared.macAddress.size() == 6 && shared.appList.size() == 2 &&
        std::is_sorted(
            shared.appList.begin(), shared.appList.end(),
            [](const NvApp& a, const NvApp& b) { return a.name.toLower() < b.name.toLower(); }) &&
        observed > 0;
    std::fprintf(stderr, "%s after %d iterations on %zu threads\n",
                 consistent ? "consistent" : "INCONSISTENT", kIterations, threads.size());
    return consistent ? 0 : 1;
}
