// The video receive path on one core against the packet rate of a 3840x2160 120 fps 150 Mbit/s
// stream, and the repair of that stream's blocks beside jerasure's.
//
// The stream: 120 frames of 156250 bytes (150 Mbit/s at 120 fps; a key frame first), packet size
// 1392 (1360 when encrypted), 20 % parity, at most 100 data shards per block; the repair variants
// leave out one or two data shards of every block. One iteration is that one second of stream.
//
// receivePath (the figure): the engine's own "VideoRecv" thread and socket. Each iteration starts
// the video stream as a connection does (its UDP socket, its "VideoRecv" and "VideoPing"
// threads; the sink pulls units), learns the engine's port from its first ping as a host does,
// and sends the datagrams from a UDP socket on 127.0.0.1 to it; a second thread takes every unit
// with StrmWaitForNextVideoFrame / StrmPollNextVideoFrame and returns it with
// StrmCompleteVideoFrame, as the client's decoder thread does. Every frame must arrive, in order
// and whole, and no datagram may be lost in the socket, or the benchmark fails.
//   Included: everything "VideoRecv" spends on its core from the first datagram to the last:
//   the engine's recvmsg call (the socket dequeue, the copy out of the kernel, freeing the
//   kernel's buffer, sleeping and waking when the queue is empty), the sender check, decryption,
//   FEC blocks, repair, frame assembly and queueing the units. The time is that thread's CPU
//   time as the kernel counts it: time spent waiting for the core does not count, though other
//   load still slows it through shared caches.
//   Left out: the kernel's receive processing before the socket queue (IP and UDP input, socket
//   look-up, queueing): on loopback it runs in the sender's system call on the sender's core,
//   where a NIC's interrupt would put it on whichever core handles that. Also left out: the
//   sender, the consumer thread (which takes and returns units but does not decode), the ping
//   thread, stream start and stop.
//   Cores: "VideoRecv" is pinned to one core; the sender (the benchmark thread) and the consumer
//   share the other. The sender keeps ahead, so "VideoRecv" mostly finds datagrams queued: the
//   figure is its capacity with a backlog. Whenever it finds the queue empty it sleeps and is
//   woken, which costs it several datagrams' work; "sleepsPerPacket" says how often. A stream at
//   its own rate, whose frames come as bursts 8 ms apart, makes it sleep more often than here.
//   The sender keeps the socket queue under half its receive buffer (read from the socket before
//   every datagram) and at most 8 frames ahead of the consumer (the unit queue holds 15), so
//   nothing is lost for want of room; "socketLost" counts what the socket dropped all the same.
// receivePath_injected (reference): the same stream and consumer, but the benchmark thread hands
// each datagram to the receive path with videoReceiveDatagramForTesting (its CPU time), without
// the socket and the "VideoRecv" loop. The difference to receivePath is their cost.
//
// "pps" is datagrams handled per second of the receiving thread's CPU time; "vs4k120" is seconds
// of stream handled per second of that CPU time (pps over the datagrams the stream delivers per
// second): above 1 keeps up, and its inverse is the share of one core the stream needs. The
// Time column is that CPU time per second of stream; the CPU column is the benchmark thread's
// own (in receivePath, the sender's).
//
// Runs only inside scripts/sandbox (a private network namespace with only loopback).
#include "connection.h"
#include "fec.h"
#include "rtsp.h"
#include "videopacket.h"
#include "videostream.h"

#include "videohost.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace videohost;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 120;
constexpr int kFrameBytes = 150000 * 1000 / 8 / kFps;
constexpr int kPacketSize = 1392;
constexpr int kEncryptedPacketSize = kPacketSize - 32;
constexpr int kMaxDataShards = 100;
// How far the producer may run ahead of the consumer, in frames (the unit queue holds 15).
constexpr int kFramesAhead = 8;
// Every wait of an iteration ends by then.
constexpr auto kIterationLimit = std::chrono::seconds(10);
constexpr auto kPingWait = std::chrono::seconds(2);
constexpr auto kPause = std::chrono::microseconds(20);

struct Stream
{
    std::vector<std::string> datagrams;
    std::vector<uint32_t> frameOf; // per datagram
    std::vector<int> unitBytes;    // per frame: what its decode unit must hold
    int sentPackets = 0;           // before any loss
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
        stream.unitBytes.push_back(int(au.size()));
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
                stream.frameOf.push_back(frame);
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

void quietLog(const char*, ...) {}
int setupSink(int, int, int, int, void*, int)
{
    return 0;
}
void nothing() {}

const VideoControlCalls kQuietControl = {
    [](uint32_t) {},       [](uint32_t) {}, [](uint32_t, uint32_t) {},
    [](const uint8_t*) {}, [] {},           [] { return true; },
};

void configureEngine(bool encrypted, uint16_t hostVideoPort)
{
    StrmInitializeStreamConfiguration(&StreamConfig);
    StreamConfig.packetSize = encrypted ? kEncryptedPacketSize : kPacketSize;
    StreamConfig.width = 3840;
    StreamConfig.height = 2160;
    StreamConfig.fps = kFps;
    std::memcpy(StreamConfig.aesKey, kKey, sizeof(kKey));
    AppVersion = StrmParseHostVersion("7.1.431.-1");
    NegotiatedVideoFormat = VFMT_H264;
    EncryptionFeaturesEnabled = encrypted ? kEncryptVideo : 0;
    StrmInitializeVideoCallbacks(&VideoCallbacks);
    VideoCallbacks.setup = setupSink;
    VideoCallbacks.start = nothing;
    VideoCallbacks.stop = nothing;
    VideoCallbacks.cleanup = nothing;
    VideoCallbacks.capabilities = CAPABILITY_PULL_RENDERER;
    StrmInitializeConnectionCallbacks(&ListenerCallbacks);
    ListenerCallbacks.logMessage = quietLog;
    videoSetControlCallsForTesting(&kQuietControl);

    // The host is 127.0.0.1; its video port is where the engine's pings go.
    sockaddr_in host = {};
    host.sin_family = AF_INET;
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memset(&RemoteAddr, 0, sizeof(RemoteAddr));
    std::memcpy(&RemoteAddr, &host, sizeof(host));
    RemoteAddrLen = sizeof(host);
    LocalAddrLen = 0;
    VideoPortNumber = hostVideoPort;
    VideoPingPayload[0] = '\0';
}

// The two cores of the measurement: the receiving thread alone on `measured`, everything else of
// the benchmark on `other`. Without two usable cores nothing is pinned.
struct Cores
{
    Cores()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_ZERO(&saved);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            return;
        }
        saved = set;
        for (int cpu = 0; cpu < CPU_SETSIZE && other < 0; cpu++) {
            if (CPU_ISSET(cpu, &set)) {
                (measured < 0 ? measured : other) = cpu;
            }
        }
    }
    ~Cores()
    {
        if (measured >= 0) {
            sched_setaffinity(0, sizeof(saved), &saved);
        }
    }
    bool pinned() const { return other >= 0; }
    // `tid` 0 is the calling thread.
    void pin(pid_t tid, int cpu) const
    {
        if (!pinned()) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(tid, sizeof(set), &set);
    }
    std::string label() const
    {
        return pinned() ? "receiving on cpu " + std::to_string(measured) + ", the rest on cpu " +
                              std::to_string(other)
                        : "not pinned: fewer than two cores";
    }
    cpu_set_t saved;
    int measured = -1;
    int other = -1;
};

// The client's side of pull mode: a thread that takes every unit and hands it back, recording
// which frames it saw.
class PullConsumer
{
public:
    explicit PullConsumer(const Cores& cores) : m_Seen(kFps)
    {
        m_Thread = std::thread([this, &cores] {
            cores.pin(0, cores.other);
            run();
        });
    }
    ~PullConsumer() { finish(); }

    int taken() const { return m_Taken.load(std::memory_order_acquire); }

    void finish()
    {
        if (m_Thread.joinable()) {
            m_Stop = true;
            StrmWakeWaitForVideoFrame();
            m_Thread.join();
        }
    }

    // Empty when every frame of the stream came whole and in order, else what went wrong.
    std::string check(const Stream& stream) const
    {
        if (taken() != kFps) {
            return std::to_string(taken()) + " of " + std::to_string(kFps) + " frames came out";
        }
        for (int i = 0; i < kFps; i++) {
            const Seen& s = m_Seen[size_t(i)];
            if (s.frame != i + 1 || s.bytes != stream.unitBytes[size_t(i)]) {
                return "unit " + std::to_string(i) + " was frame " + std::to_string(s.frame) +
                       " of " + std::to_string(s.bytes) + " bytes";
            }
        }
        return {};
    }

private:
    struct Seen
    {
        int frame = 0;
        int bytes = 0;
    };

    void run()
    {
        while (!m_Stop) {
            PDECODE_UNIT unit = nullptr;
            if (!StrmWaitForNextVideoFrame(&unit)) {
                if (!m_Stop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                continue;
            }
            take(unit);
            while (StrmPollNextVideoFrame(&unit)) {
                take(unit);
            }
        }
    }

    void take(PDECODE_UNIT unit)
    {
        const int n = m_Taken.load(std::memory_order_relaxed);
        if (n < kFps) {
            m_Seen[size_t(n)] = Seen{unit->frameNumber, unit->fullLength};
        }
        StrmCompleteVideoFrame(unit, DR_OK);
        m_Taken.store(n + 1, std::memory_order_release);
    }

    std::vector<Seen> m_Seen;
    std::atomic<int> m_Taken{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Waits in short sleeps until `done`; false if the deadline came first.
template <typename Done>
bool waitUntil(Done done, Clock::time_point deadline)
{
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPause);
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the kernel knows of one of our threads.
struct ThreadStats
{
    uint64_t cpuNs = 0;  // time on a CPU
    uint64_t sleeps = 0; // voluntary context switches
    char state = '?';    // R running, S sleeping, ...
};

ThreadStats threadStats(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ThreadStats stats;
    std::istringstream(readFile(task + "/schedstat")) >> stats.cpuNs;
    const std::string status = readFile(task + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) {
        std::istringstream(status.substr(at + 24)) >> stats.sleeps;
    }
    const std::string stat = readFile(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
        stats.state = stat[close + 2];
    }
    return stats;
}

pid_t threadNamed(const char* name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = pid_t(std::atoi(entry->d_name));
        if (tid > 0 && readFile("/proc/self/task/" + std::to_string(tid) + "/comm") ==
                           std::string(name) + "\n") {
            found = tid;
        }
    }
    closedir(dir);
    return found;
}

uint16_t portOf(int fd)
{
    sockaddr_in a = {};
    socklen_t length = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// The engine's video socket: the UDP socket of this process bound to `port`.
int socketOnPort(uint16_t port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t length = sizeof(type);
        if (fd > 2 && fd != dirfd(dir) &&
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM &&
            portOf(fd) == port) {
            found = fd;
        }
    }
    closedir(dir);
    return found;
}

// The socket's queue in bytes of kernel memory, its receive buffer, and its drop count.
struct SocketMemory
{
    uint32_t queued = 0;
    uint32_t buffer = 0;
    uint32_t drops = 0;
};

bool socketMemory(int fd, SocketMemory* out)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length < sizeof(info)) {
        return false;
    }
    *out =
        SocketMemory{info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF], info[SK_MEMINFO_DROPS]};
    return true;
}

// The host's video port on 127.0.0.1: sends the stream, receives the engine's pings.
struct HostSocket
{
    // The engine pings every half second; more than this means something else is sending.
    static constexpr int kMaxDrainedPings = 64;

    HostSocket()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~HostSocket()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    void drainPings() const
    {
        char buffer[64];
        for (int i = 0; i < kMaxDrainedPings && recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0;
             i++) {
        }
    }
    // The port the next ping comes from; 0 if none comes in time.
    uint16_t awaitPing() const
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(kPingWait).count())) != 1) {
            return 0;
        }
        char buffer[64];
        sockaddr_in from = {};
        socklen_t length = sizeof(from);
        if (recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) <
            0) {
            return 0;
        }
        return ntohs(from.sin_port);
    }
    int fd = -1;
};

struct Totals
{
    double cpuSeconds = 0;
    double datagrams = 0;
    double streamSeconds = 0;
    double sleeps = 0;
    double lost = 0;

    void report(benchmark::State& state, bool withSocket) const
    {
        if (cpuSeconds <= 0) {
            return;
        }
        state.counters["pps"] = datagrams / cpuSeconds;
        state.counters["vs4k120"] = streamSeconds / cpuSeconds;
        if (withSocket) {
            state.counters["sleepsPerPacket"] = sleeps / datagrams;
            state.counters["socketLost"] = lost;
        }
    }
};

// One second of stream through the engine's socket and "VideoRecv" thread. Empty or the error;
// `cpuSeconds` gets the receive thread's CPU time, `totals` its sleeps and the socket's losses.
std::string receiveOverSocket(const Stream& stream, const HostSocket& host, const Cores& cores,
                              Totals* totals, double* cpuSeconds)
{
    const auto deadline = Clock::now() + kIterationLimit;
    host.drainPings();
    initializeVideoStream();
    if (startVideoStream() != 0) {
        destroyVideoStream();
        return "the video stream did not start";
    }
    std::string error;
    const uint16_t port = host.awaitPing();
    const int engineFd = port != 0 ? socketOnPort(port) : -1;
    const pid_t receiver = threadNamed("VideoRecv");
    SocketMemory memory;
    if (engineFd < 0 || receiver == 0 || !socketMemory(engineFd, &memory)) {
        error = "no ping, video socket or receive thread found";
    }
    PullConsumer consumer(cores);
    ThreadStats before;
    ThreadStats after;
    if (error.empty()) {
        cores.pin(receiver, cores.measured);
        before = threadStats(receiver);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const uint32_t roomBytes = memory.buffer / 2;
        const SocketMemory start = memory;
        for (size_t i = 0; i < stream.datagrams.size() && error.empty(); i++) {
            const int frame = int(stream.frameOf[i]);
            const bool room =
                waitUntil([&] { return frame <= consumer.taken() + 1 + kFramesAhead; }, deadline) &&
                waitUntil(
                    [&] { return socketMemory(engineFd, &memory) && memory.queued < roomBytes; },
                    deadline);
            const std::string& d = stream.datagrams[i];
            if (!room) {
                error =
                    "timed out sending with " + std::to_string(consumer.taken()) + " frames out";
            } else if (sendto(host.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof(to)) != ssize_t(d.size())) {
                error = "sendto failed: " + std::string(std::strerror(errno));
            }
        }
        // The receiver is done when every frame is out, the queue is empty and it sleeps again.
        if (error.empty() && !waitUntil(
                                 [&] {
                                     return consumer.taken() >= kFps &&
                                            socketMemory(engineFd, &memory) && memory.queued == 0 &&
                                            threadStats(receiver).state != 'R';
                                 },
                                 deadline)) {
            error = "timed out with " + std::to_string(consumer.taken()) + " frames out and " +
                    std::to_string(memory.queued) + " bytes queued";
        }
        after = threadStats(receiver);
        socketMemory(engineFd, &memory);
        totals->lost += double(memory.drops - start.drops);
        if (memory.drops != start.drops) {
            error = std::to_string(memory.drops - start.drops) + " datagrams lost in the socket";
        }
    }
    consumer.finish();
    stopVideoStream();
    destroyVideoStream();
    if (error.empty()) {
        error = consumer.check(stream);
    }
    *cpuSeconds = double(after.cpuNs - before.cpuNs) / 1e9;
    totals->sleeps += double(after.sleeps - before.sleeps);
    return error;
}

double threadCpuSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One second of stream handed to the receive path on this thread. Empty or the error.
std::string receiveInjected(const Stream& stream, const Cores& cores, double* cpuSeconds)
{
    const auto deadline = Clock::now() + kIterationLimit;
    initializeVideoStream();
    PullConsumer consumer(cores);
    std::string error;
    double cpu = 0;
    double start = threadCpuSeconds();
    for (size_t i = 0; i < stream.datagrams.size() && error.empty(); i++) {
        const int frame = int(stream.frameOf[i]);
        if (frame > consumer.taken() + 1 + kFramesAhead) {
            cpu += threadCpuSeconds() - start; // waiting for the consumer is not the path's
            if (!waitUntil([&] { return frame <= consumer.taken() + 1 + kFramesAhead; },
                           deadline)) {
                error = "timed out waiting for the consumer";
            }
            start = threadCpuSeconds();
        }
        const std::string& d = stream.datagrams[i];
        videoReceiveDatagramForTesting(d.data(), int(d.size()));
    }
    cpu += threadCpuSeconds() - start;
    if (error.empty()) {
        waitUntil([&] { return consumer.taken() >= kFps; }, deadline);
    }
    consumer.finish();
    destroyVideoStream();
    if (error.empty()) {
        error = consumer.check(stream);
    }
    *cpuSeconds = cpu;
    return error;
}

void receivePath(benchmark::State& state, bool encrypted, int lostPerBlock)
{
    // The engine's socket listens on every address: only the sandbox's network has none but
    // loopback.
    const char* sandbox = std::getenv("HALVEX_IN_SANDBOX");
    if (sandbox == nullptr || std::strcmp(sandbox, "1") != 0) {
        state.SkipWithError("run inside scripts/sandbox");
        return;
    }
    const Stream stream = buildStream(encrypted, lostPerBlock);
    const HostSocket host;
    if (host.fd < 0) {
        state.SkipWithError("no UDP socket on 127.0.0.1");
        return;
    }
    configureEngine(encrypted, portOf(host.fd));
    const Cores cores;
    cores.pin(0, cores.other); // the sender
    state.SetLabel(cores.label());
    Totals totals;
    for (auto _ : state) {
        double cpu = 0;
        const std::string error = receiveOverSocket(stream, host, cores, &totals, &cpu);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(cpu);
        totals.cpuSeconds += cpu;
        totals.datagrams += double(stream.datagrams.size());
        totals.streamSeconds += 1;
    }
    totals.report(state, true);
    videoSetControlCallsForTesting(nullptr);
}

void receivePath_injected(benchmark::State& state, bool encrypted, int lostPerBlock)
{
    const Stream stream = buildStream(encrypted, lostPerBlock);
    configureEngine(encrypted, 0);
    const Cores cores;
    cores.pin(0, cores.measured);
    state.SetLabel(cores.label());
    Totals totals;
    for (auto _ : state) {
        double cpu = 0;
        const std::string error = receiveInjected(stream, cores, &cpu);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(cpu);
        totals.cpuSeconds += cpu;
        totals.datagrams += double(stream.datagrams.size());
        totals.streamSeconds += 1;
    }
    totals.report(state, false);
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

BENCHMARK_CAPTURE(receivePath, plain, false, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted, true, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted_repair1, true, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath, encrypted_repair2, true, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath_injected, plain, false, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath_injected, encrypted, true, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath_injected, encrypted_repair1, true, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receivePath_injected, encrypted_repair2, true, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(repairOurs);
BENCHMARK(repairJerasure);

BENCHMARK_MAIN();
