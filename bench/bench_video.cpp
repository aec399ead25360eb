// The video receive path on one core (decryption, FEC blocks, repair, frame assembly) against the
// packet rate of a 3840x2160 120 fps 150 Mbit/s stream, and the repair of that stream's blocks
// beside jerasure's.
//
// The stream: 120 frames of 156250 bytes (150 Mbit/s at 120 fps; a key frame first), packet size
// 1392 (1360 when encrypted), 20 % parity, at most 100 data shards per block. "vs4k120" is packets
// per second divided by the packets per second that stream needs: above 1 keeps up.
#include "connection.h"
#include "fec.h"
#include "rtsp.h"
#include "videopacket.h"
#include "videostream.h"

#include "videohost.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace videohost;

constexpr int kFps = 120;
constexpr int kFrameBytes = 150000 * 1000 / 8 / kFps;
constexpr int kPacketSize = 1392;
constexpr int kEncryptedPacketSize = kPacketSize - 32;
constexpr int kMaxDataShards = 100;

struct Stream
{
    std::vector<std::string> datagrams;
    int sentPackets = 0; // before any loss
    // One block of the stream as shards padded to the shard size, for the repair comparison.
    std::vector<std::string> block;
    int blockData = 0;
    int blockParity = 0;
};

// D from the FEC info of a packet with the RTP extension.
int dataShardsOf(const std::string& packet)
{
    const auto* info = reinterpret_cast<const uint8_t*>(packet.data()) + 16 + 12;
    return int((uint32_t(info[3]) << 24 | uint32_t(info[2]) << 16) >> 22);
}

Stream buildStream(bool encrypted, int lostPerBlock)
{
    Stream stream;
    Packetizer host;
    host.packetSize = encrypted ? kEncryptedPacketSize : kPacketSize;
    host.rtpExtension = true; // full packets fill the shard exactly
    const int per = host.payloadPerPacket();
    uint32_t counter = 0;
    for (uint32_t frame = 1; frame <= kFps; frame++) {
        const std::string au = frame == 1 ? nal({0x67}, 20, 1) + nal({0x68}, 6, 2) +
                                                nal({0x65}, kFrameBytes - 50, frame)
                                          : nal({0x41}, kFrameBytes - 20, frame);
        const std::string payload = hostHeader(frame == 1 ? 2 : 1) + au;
        const int packets = int((payload.size() + per - 1) / per);
        const int blocks = (packets + kMaxDataShards - 1) / kMaxDataShards;
        const auto shards = host.frame(frame, payload, blocks);
        for (const auto& block : shards) {
            const int d = dataShardsOf(block[0]);
            for (size_t k = 0; k < block.size(); k++) {
                stream.sentPackets++;
                const bool lost =
                    lostPerBlock > 0 && (k == 1 || (lostPerBlock > 1 && int(k) == d / 2));
                if (lost) {
                    continue;
                }
                stream.datagrams.push_back(encrypted ? encrypt(block[k], frame, counter++)
                                                     : block[k]);
            }
            if (stream.block.empty() && frame == 2) {
                stream.blockData = d;
                stream.blockParity = int(block.size()) - d;
                for (std::string shard : block) {
                    shard.resize(size_t(host.packetSize + 16), '\0');
                    stream.block.push_back(shard);
                }
            }
        }
    }
    return stream;
}

int s_Frames;

int discard(PDECODE_UNIT)
{
    s_Frames++;
    return DR_OK;
}

void quietLog(const char*, ...) {}

const VideoControlCalls kQuietControl = {
    [](uint32_t) {},       [](uint32_t) {}, [](uint32_t, uint32_t) {},
    [](const uint8_t*) {}, [] {},           [] { return true; },
};

void receivePath(benchmark::State& state, bool encrypted, int lostPerBlock)
{
    const Stream stream = buildStream(encrypted, lostPerBlock);
    StrmInitializeStreamConfiguration(&StreamConfig);
    StreamConfig.packetSize = encrypted ? kEncryptedPacketSize : kPacketSize;
    std::memcpy(StreamConfig.aesKey, kKey, sizeof(kKey));
    AppVersion = StrmParseHostVersion("7.1.431.-1");
    NegotiatedVideoFormat = VFMT_H264;
    EncryptionFeaturesEnabled = encrypted ? kEncryptVideo : 0;
    StrmInitializeVideoCallbacks(&VideoCallbacks);
    VideoCallbacks.capabilities = CAPABILITY_DIRECT_SUBMIT;
    VideoCallbacks.submitDecodeUnit = discard;
    StrmInitializeConnectionCallbacks(&ListenerCallbacks);
    ListenerCallbacks.logMessage = quietLog;
    videoSetControlCallsForTesting(&kQuietControl);

    for (auto _ : state) {
        s_Frames = 0;
        initializeVideoStream();
        for (const std::string& d : stream.datagrams) {
            videoReceiveDatagramForTesting(d.data(), int(d.size()));
        }
        destroyVideoStream();
        if (s_Frames != kFps) {
            state.SkipWithError("not every frame came out");
            break;
        }
    }
    const double packets = double(stream.datagrams.size());
    // The stream is one second of video: this many packets per second must be handled.
    const double needed = double(stream.sentPackets);
    state.counters["pps"] =
        benchmark::Counter(packets, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vs4k120"] =
        benchmark::Counter(packets / needed, benchmark::Counter::kIsIterationInvariantRate);
    videoSetControlCallsForTesting(nullptr);
}

// A block of the stream with two data shards lost, repaired by our code and by jerasure.
struct Repair
{
    explicit Repair(const Stream& s)
        : d(s.blockData), p(s.blockParity), size(int(s.block[0].size())), shards(s.block),
          original(s.block)
    {
        for (auto& shard : shards) {
            pointers.push_back(reinterpret_cast<uint8_t*>(&shard[0]));
        }
        marks.assign(size_t(d + p), 0);
        for (int k : {1, d / 2}) {
            marks[size_t(k)] = 1;
            lost.push_back(k);
            std::memset(pointers[size_t(k)], 0xEE, size_t(size));
        }
    }
    // The host writes the RTP header, frame index and FEC fields over its parity, so a repair
    // gets those wrong; the engine rebuilds them. Everything else must come back exactly.
    bool intact() const
    {
        for (int k = 0; k < d; k++) {
            const std::string& a = shards[size_t(k)];
            const std::string& b = original[size_t(k)];
            if (a.compare(16, 4, b, 16, 4) != 0 || a.compare(24, 2, b, 24, 2) != 0 ||
                a.compare(32, std::string::npos, b, 32, std::string::npos) != 0) {
                return false;
            }
        }
        return true;
    }
    int d, p, size;
    std::vector<std::string> shards, original;
    std::vector<uint8_t*> pointers;
    std::vector<uint8_t> marks;
    std::vector<int> lost;
};

void repairOurs(benchmark::State& state)
{
    Repair r(buildStream(false, 0));
    for (auto _ : state) {
        // The engine makes a coder per repaired block, so that is part of the cost.
        ReedSolomonCoder* coder = ReedSolomonCreate(r.d, r.p);
        if (ReedSolomonReconstruct(coder, r.pointers.data(), r.marks.data(), r.d + r.p, r.size) !=
            0) {
            state.SkipWithError("repair failed");
        }
        ReedSolomonFree(coder);
        benchmark::ClobberMemory();
    }
    if (!r.intact()) {
        state.SkipWithError("repair gave wrong data");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(r.d) * r.size);
}

void repairJerasure(benchmark::State& state)
{
    Repair r(buildStream(false, 0));
    std::vector<int> erasures = r.lost;
    erasures.push_back(-1);
    for (auto _ : state) {
        int* matrix = cauchy_original_coding_matrix(r.d, r.p, 8);
        if (jerasure_matrix_decode(r.d, r.p, 8, matrix, 0, erasures.data(),
                                   reinterpret_cast<char**>(r.pointers.data()),
                                   reinterpret_cast<char**>(r.pointers.data() + r.d),
                                   r.size) != 0) {
            state.SkipWithError("jerasure repair failed");
        }
        std::free(matrix);
        benchmark::ClobberMemory();
    }
    if (!r.intact()) {
        state.SkipWithError("jerasure repair gave wrong data");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(r.d) * r.size);
}

} // namespace

BENCHMARK_CAPTURE(receivePath, plain, false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted, true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted_repair1, true, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted_repair2, true, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(repairOurs);
BENCHMARK(repairJerasure);

BENCHMARK_MAIN();
