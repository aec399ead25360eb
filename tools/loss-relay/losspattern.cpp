/*
 * Decides each packet's fate for the relay: decide first filters by direction and by the skip
 * count, then any one of the block rules, the random rate, the periodic burst or the listed
 * arrival ranges marks the packet dropped. Duplicate and hold only apply to packets that survive.
 * Shard picks are drawn once per (frame, block) and kept in picks_, with pickOrder_ giving the
 * eviction order. Every random value comes from random_, in call order, so the outcome depends on
 * calling decide for each packet in arrival order.
 */
#include "losspattern.h"

#include <algorithm>
#include <numeric>

namespace {

// Far more blocks than are ever in flight; bounds the memory of a long run.
constexpr size_t kMaxRememberedBlocks = 65536;

// Shifts the frame left by two bits and ORs in the block, e.g. frame 5, block 1 gives 5 << 2 | 1 =
// 21.
uint64_t blockKey(const PacketInfo& info)
{
    return uint64_t(info.frame) << 2 | uint64_t(info.block);
}

} // namespace

// options_ is a reference, so the RelayOptions passed in must outlive this object; random_ starts
// from options.seed, which makes runs repeatable.
LossPattern::LossPattern(const RelayOptions& options) : options_(options), random_(options.seed) {}

bool LossPattern::appliesTo(bool downstream) const
{
    switch (options_.direction) {
    case Direction::Down:
        return downstream;
    case Direction::Up:
        return !downstream;
    case Direction::Both:
        return true;
    }
    // Reached only when direction holds a value outside the three enumerators.
    return false;
}

// Packets whose frame is unknown lie outside any explicit range.
bool LossPattern::inFrameRange(const PacketInfo& info) const
{
    if (!options_.frameRangeGiven) {
        return true;
    }
    // Both bounds are inclusive; a packet without a block fails here whenever a range was given.
    return info.hasBlock && info.frame >= options_.framesFrom && info.frame <= options_.framesTo;
}

bool LossPattern::blockListed(const PacketInfo& info) const
{
    for (const BlockSelector& selector : options_.dropBlocks) {
        switch (selector.kind) {
        case BlockSelector::Kind::Block:
            if (info.frame == selector.frame && info.block == selector.block) {
                return true;
            }
            break;
        case BlockSelector::Kind::Frame:
            if (info.frame == selector.frame) {
                return true;
            }
            break;
        case BlockSelector::Kind::Every:
            // Matches from, from + every, from + 2 * every and so on, e.g. from 10 and every 3
            // give frames 10, 13, 16.
            if (info.frame >= selector.from && (info.frame - selector.from) % selector.every == 0) {
                return true;
            }
            break;
        }
    }
    return false;
}

bool LossPattern::shardPicked(const PacketInfo& info)
{
    // With neither option on, nothing is drawn or remembered, so random_ is left untouched.
    if (!options_.dropInBlock.enabled && !options_.dropDataInBlock.enabled) {
        return false;
    }
    const uint64_t key = blockKey(info);
    auto found = picks_.find(key);
    if (found == picks_.end()) {
        // The first packet seen fixes the block's shape; later packets do not change the picks.
        BlockPicks picks;
        const int d = info.dataShards;
        const int p = info.parityShards;
        if (options_.dropInBlock.enabled) {
            // anyShards draws from all d + p shard indices, dataShards only from 0..d-1.
            picks.anyShards = pick(options_.dropInBlock.resolve(p), d + p);
        }
        if (options_.dropDataInBlock.enabled) {
            picks.dataShards = pick(options_.dropDataInBlock.resolve(p), d);
        }
        // First in, first out: once the cap is reached, the oldest block is forgotten, and a later
        // packet of that block draws fresh picks.
        if (pickOrder_.size() >= kMaxRememberedBlocks) {
            picks_.erase(pickOrder_.front());
            pickOrder_.pop_front();
        }
        pickOrder_.push_back(key);
        found = picks_.emplace(key, std::move(picks)).first;
    }
    const BlockPicks& picks = found->second;
    return std::find(picks.anyShards.begin(), picks.anyShards.end(), info.shard) !=
               picks.anyShards.end() ||
           std::find(picks.dataShards.begin(), picks.dataShards.end(), info.shard) !=
               picks.dataShards.end();
}

bool LossPattern::indexListed(uint64_t arrival) const
{
    // Assumes dropIndex is sorted by first. The search finds the first range starting after
    // arrival, so only the range just before it can contain arrival. With [3,5] and [10,12],
    // arrival 11 lands in [10,12]; arrival 7 is compared with [3,5] and fails.
    const auto after = std::upper_bound(
        options_.dropIndex.begin(), options_.dropIndex.end(), arrival,
        [](uint64_t value, const IndexRange& range) { return value < range.first; });
    return after != options_.dropIndex.begin() && arrival <= std::prev(after)->last;
}

// `count` distinct values of 0..outOf-1 (all of them when count >= outOf), by a partial shuffle.
std::vector<int> LossPattern::pick(int count, int outOf)
{
    // A negative outOf gives an empty list. A count of zero or below skips the loop and returns
    // nothing.
    std::vector<int> values(size_t(std::max(outOf, 0)));
    std::iota(values.begin(), values.end(), 0);
    const int n = std::min(count, outOf);
    // Partial Fisher-Yates shuffle: step i swaps slot i with a random slot in i..outOf-1, e.g.
    // outOf 5 and count 2 draw once mod 5, then once mod 4.
    for (int i = 0; i < n; ++i) {
        const uint64_t span = uint64_t(outOf - i);
        std::swap(values[size_t(i)], values[size_t(i) + size_t(random_() % span)]);
    }
    values.resize(size_t(std::max(n, 0)));
    return values;
}

// 53 random bits: the same numbers on every standard library, unlike the distributions.
double LossPattern::uniform()
{
    // Keeps the top 53 of the 64 bits and scales them by 2^-53, giving a value in [0, 1).
    return double(random_() >> 11) * 0x1.0p-53;
}

Verdict LossPattern::decide(bool downstream, uint64_t arrival, const PacketInfo& info)
{
    Verdict verdict;
    // Packets of the other direction, or before the skip count, pass untouched and draw no random
    // numbers.
    if (!appliesTo(downstream) || arrival < options_.skip) {
        return verdict;
    }
    const bool inRange = inFrameRange(info);
    if (info.hasBlock && inRange) {
        if (blockListed(info)) {
            verdict.drop = true;
        }
        if (shardPicked(info)) {
            verdict.drop = true;
        }
    }
    // Each enabled rate draws for every packet, dropped or not, so one option's outcome does
    // not shift the draws of the others.
    if (options_.dropRate > 0 && uniform() < options_.dropRate && inRange) {
        verdict.drop = true;
    }
    // Counted from the skip point, which arrival has already reached here. With burstEvery 10,
    // burstLength 2 and skip 0, arrivals 0, 1, 10, 11 and so on are dropped.
    if (options_.burstEvery > 0 &&
        (arrival - options_.skip) % options_.burstEvery < options_.burstLength) {
        verdict.drop = true;
    }
    if (indexListed(arrival)) {
        verdict.drop = true;
    }
    // Both draws happen even for dropped packets, so the generator's sequence does not depend on
    // earlier verdicts.
    const bool duplicate = options_.duplicateRate > 0 && uniform() < options_.duplicateRate;
    const bool hold = options_.reorderRate > 0 && uniform() < options_.reorderRate;
    if (!verdict.drop) {
        verdict.duplicate = duplicate;
        verdict.hold = hold;
    }
    return verdict;
}
