/*
 * Collects what the relay did and renders it as one JSON object. recordDownDrop appends each
 * downstream drop as pre-rendered JSON text and tallies losses per FEC block, keyed by frame and
 * block; toJson joins the counters, that text and the block list; writeFile replaces the stats
 * file through a temporary one. Both lists stop growing at fixed caps while the counters keep
 * counting.
 */
#include "relaystats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Bounds the file and the memory of a long lossy run.
constexpr uint64_t kMaxDroppedEntries = 100000;
constexpr size_t kMaxDamagedBlocks = 100000;

void appendField(std::string& out, const char* name, uint64_t value, bool comma = true)
{
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    if (comma) {
        out += ',';
    }
}

} // namespace

void RelayStats::recordDownDrop(uint64_t arrival, const PacketInfo& info)
{
    if (droppedEntries_ < kMaxDroppedEntries) {
        // Entries after the first start with a comma, so the text can be pasted into a JSON array
        // as it stands.
        std::string entry = droppedEntries_ == 0 ? "" : ",";
        entry += "{\"n\":" + std::to_string(arrival);
        if (info.hasBlock) {
            entry += ",\"frame\":" + std::to_string(info.frame) +
                     ",\"block\":" + std::to_string(info.block) +
                     ",\"shard\":" + std::to_string(info.shard);
        } else {
            entry += ",\"frame\":null,\"block\":null,\"shard\":null";
        }
        entry += info.hasSequence ? ",\"seq\":" + std::to_string(info.sequence) : ",\"seq\":null";
        entry += '}';
        droppedJson_ += entry;
        ++droppedEntries_;
    }
    if (!info.hasBlock) {
        return;
    }
    // Block fits in two bits (0..3), e.g. frame 5 block 2 gives key 22.
    const uint64_t key = uint64_t(info.frame) << 2 | uint64_t(info.block);
    auto found = damagedIndex_.find(key);
    if (found == damagedIndex_.end()) {
        // Past the cap no new block is added, but blocks already listed keep counting.
        if (damaged_.size() >= kMaxDamagedBlocks) {
            return;
        }
        DamagedBlock block;
        block.frame = info.frame;
        block.block = info.block;
        // D and P are taken from the first dropped packet of the block.
        block.dataShards = info.dataShards;
        block.parityShards = info.parityShards;
        found = damagedIndex_.emplace(key, damaged_.size()).first;
        damaged_.push_back(block);
    }
    DamagedBlock& block = damaged_[found->second];
    ++block.lost;
    // A shard index below D is a data shard; indices from D upward are parity.
    if (info.shard < block.dataShards) {
        ++block.lostData;
    }
}

std::string RelayStats::toJson() const
{
    std::string out = "{";
    appendField(out, "forwardedDown", counters.forwardedDown);
    appendField(out, "forwardedUp", counters.forwardedUp);
    appendField(out, "droppedDown", counters.droppedDown);
    appendField(out, "droppedUp", counters.droppedUp);
    appendField(out, "duplicated", counters.duplicated);
    appendField(out, "reordered", counters.reordered);
    appendField(out, "ignoredForeign", counters.ignoredForeign);
    appendField(out, "clients", counters.clients);
    appendField(out, "arrivedDown", counters.arrivedDown);
    appendField(out, "arrivedUp", counters.arrivedUp);
    appendField(out, "noClient", counters.noClient);
    appendField(out, "sendErrors", counters.sendErrors);
    out += "\n\"dropped\":[";
    out += droppedJson_;
    out += "],\n\"blocksDamaged\":[";
    for (size_t i = 0; i < damaged_.size(); ++i) {
        const DamagedBlock& block = damaged_[i];
        out += i == 0 ? "{" : ",{";
        appendField(out, "frame", block.frame);
        appendField(out, "block", uint64_t(block.block));
        appendField(out, "D", uint64_t(block.dataShards));
        appendField(out, "P", uint64_t(block.parityShards));
        appendField(out, "lost", block.lost);
        // The last field goes without a trailing comma to keep the object valid JSON.
        appendField(out, "lostData", block.lostData, false);
        out += '}';
    }
    out += "]}\n";
    return out;
}

bool RelayStats::writeFile(const std::string& path, std::string& error) const
{
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string json = toJson();
    const bool written = std::fwrite(json.data(), 1, json.size(), file) == json.size();
    // fclose is checked too, since buffered data may fail to reach the file only then.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // rename replaces the old file in one step; on any failure the temporary file is removed and
    // the old file stays.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
