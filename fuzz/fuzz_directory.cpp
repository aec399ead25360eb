// The console server's host directory as any bytes: the answer's checks, then every entry made
// into a host record as the computer manager takes them in (a later entry with the same id
// replaces the earlier), its addresses listed and its application list merged and sorted.
#include "hosts/hostapi.h"
#include "hosts/nvcomputer.h"

#include "qtfuzz.h"

#include <QHash>
#include <QJsonObject>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startQuietQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    QJsonArray hosts;
    QString problem;
    if (!HostApi::hostsFromReply(body, &hosts, &problem)) {
        return 0;
    }
    QHash<QString, std::shared_ptr<NvComputer>> known;
    for (const QJsonValue& value : std::as_const(hosts)) {
        auto computer = std::make_shared<NvComputer>(value.toObject());
        computer->uniqueAddresses();
        if (const auto replaced = known.value(computer->uuid)) {
            // A refreshed application list keeps the flags of the applications already known.
            NvComputer refreshed(*replaced);
            refreshed.mergeAppList(computer->appList);
            refreshed.sortAppList();
            refreshed.mergeFrom(*computer);
        }
        known.insert(computer->uuid, computer);
    }
    return 0;
}
