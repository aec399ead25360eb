// The fate of each relayed packet. Every random decision comes from one generator, drawn in
// packet order, so the same seed and the same input sequence give the same decisions.
#pragma once

#include "mediaheader.h"
#include "options.h"

#include <cstdint>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

struct Verdict
{
    bool drop = false;
    bool duplicate = false; // send twice
    bool hold = false;      // send later, after other packets
};

class LossPattern
{
public:
    explicit LossPattern(const RelayOptions& options);

    // Decides for one packet. Call it for every packet in arrival order; `arrival` is the
    // packet's 0-based number among the packets of its direction.
    Verdict decide(bool downstream, uint64_t arrival, const PacketInfo& info);

private:
    struct BlockPicks
    {
        std::vector<int> anyShards;  // --drop-in-block
        std::vector<int> dataShards; // --drop-data-in-block
    };

    bool appliesTo(bool downstream) const;
    bool inFrameRange(const PacketInfo& info) const;
    bool blockListed(const PacketInfo& info) const;
    bool shardPicked(const PacketInfo& info);
    bool indexListed(uint64_t arrival) const;
    std::vector<int> pick(int count, int outOf);
    double uniform();

    const RelayOptions& options_;
    std::mt19937_64 random_;
    // Picks per (frame, block), drawn when the block is first seen; the oldest are forgotten.
    std::unordered_map<uint64_t, BlockPicks> picks_;
    std::deque<uint64_t> pickOrder_;
};
