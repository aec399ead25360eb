// Command line of loss-relay. The option names and value syntaxes are a stable interface: tests
// start the program with them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

enum class Direction
{
    Down, // upstream → client, the media direction
    Up,   // client → upstream (pings, microphone)
    Both,
};

// Which packet header the block-aware modes read.
enum class Media
{
    Video,
    Audio,
};

struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text; // as given, for messages
};

// A number of shards per FEC block: fixed, or relative to the block's parity count P.
struct ShardCount
{
    bool enabled = false;
    bool relativeToParity = false;
    int offset = 0; // the count itself, or what is added to P

    int resolve(int parityShards) const
    {
        const int count = relativeToParity ? parityShards + offset : offset;
        return count < 0 ? 0 : count;
    }
};

// Inclusive range of arrival numbers.
struct IndexRange
{
    uint64_t first = 0;
    uint64_t last = 0;
};

// One item of --drop-blocks.
struct BlockSelector
{
    enum class Kind
    {
        Block, // frame:block
        Frame, // every block of frame
        Every, // every:N[:from]
    };
    Kind kind = Kind::Block;
    uint32_t frame = 0;
    int block = 0;
    uint32_t every = 1;
    uint32_t from = 0;
};

struct RelayOptions
{
    SocketAddress listen;
    SocketAddress upstream;
    Direction direction = Direction::Down;
    Media media = Media::Video;
    uint64_t seed = 1;
    double dropRate = 0;
    double duplicateRate = 0;
    double reorderRate = 0;
    int reorderDepth = 1;
    uint64_t burstLength = 0; // 0: no burst pattern
    uint64_t burstEvery = 0;
    uint64_t skip = 0;
    std::vector<IndexRange> dropIndex; // sorted, merged
    ShardCount dropInBlock;
    ShardCount dropDataInBlock;
    std::vector<BlockSelector> dropBlocks;
    bool frameRangeGiven = false;
    uint32_t framesFrom = 0;
    uint32_t framesTo = UINT32_MAX;
    int maxSeconds = 600;
    std::string statsFile; // empty: no stats file
};

// Parses argv (program name first). Returns false with the reason in `error` on a bad command
// line; sets `help` (and returns true) when --help was asked for.
bool parseOptions(int argc, char** argv, RelayOptions& options, std::string& error, bool& help);

const char* usageText();
