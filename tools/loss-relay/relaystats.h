// What the relay did, for tests to read back: counters, the list of downstream drops and the
// FEC blocks that lost packets. Written as one JSON object, replaced atomically.
#pragma once

#include "mediaheader.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct RelayCounters
{
    uint64_t arrivedDown = 0; // from upstream while a client was known
    uint64_t arrivedUp = 0;
    uint64_t forwardedDown = 0; // passed on (a duplicated packet counts once)
    uint64_t forwardedUp = 0;
    uint64_t droppedDown = 0;
    uint64_t droppedUp = 0;
    uint64_t duplicated = 0; // extra copies sent, both directions
    uint64_t reordered = 0;  // packets held back, both directions
    uint64_t ignoredForeign = 0;
    uint64_t noClient = 0; // from upstream before any client spoke: nowhere to send
    uint64_t sendErrors = 0;
    uint64_t clients = 0; // changes of the client address, the first one included
};

class RelayStats
{
public:
    RelayCounters counters;

    // Records a downstream drop: arrival number and what the header said.
    void recordDownDrop(uint64_t arrival, const PacketInfo& info);

    std::string toJson() const;

    // Writes PATH.tmp and renames it over PATH, so a reader never sees half a file.
    bool writeFile(const std::string& path, std::string& error) const;

private:
    struct DamagedBlock
    {
        uint32_t frame = 0;
        int block = 0;
        int dataShards = 0;
        int parityShards = 0;
        uint64_t lost = 0;
        uint64_t lostData = 0;
    };

    std::string droppedJson_; // entries so far, comma-separated; rendered once each
    uint64_t droppedEntries_ = 0;
    std::vector<DamagedBlock> damaged_;
    std::unordered_map<uint64_t, size_t> damagedIndex_;
};
