/*
 * Relays UDP datagrams between one client and a fixed upstream address, asking LossPattern whether
 * to drop, duplicate or hold back each one, and recording the outcome in RelayStats. run opens
 * both sockets, writes a first stats file if one was asked for, prints the ready line and enters
 * loop. loop sleeps in ppoll until a socket is readable, a held packet falls due, a stats write is
 * due or time runs out; then it reads both sides, releases due held packets and rewrites the
 * stats. The client address is whoever last sent to the listen socket. All state lives in one
 * Relay on one thread; only g_stopSignal is written by a signal handler.
 */
#include "relay.h"

#include "losspattern.h"
#include "mediaheader.h"
#include "relaystats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One receive buffer of this size is reused for every datagram, so a packet is copied out of it
// only when it is held.
constexpr size_t kMaxDatagramSize = 65536;
// Datagrams read from one socket per wake-up, so the other socket is not starved.
constexpr int kMaxReadsPerWake = 256;
// With this many packets held in one direction, further hold verdicts are forwarded at once.
constexpr size_t kMaxHeldPackets = 1024;
// Bounds the delay of a held packet when too few later packets arrive to release it.
constexpr auto kMaxHoldTime = std::chrono::milliseconds(50);
constexpr auto kStatsInterval = std::chrono::milliseconds(200);
// Caps one ppoll wait, so the end time is rechecked at least once a second.
constexpr auto kMaxWait = std::chrono::milliseconds(1000);
// Room for bursts of a video frame while the relay is busy with the other direction.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Written only by onStopSignal; loop checks it on every pass.
volatile sig_atomic_t g_stopSignal = 0;

void onStopSignal(int signal)
{
    g_stopSignal = signal;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    // Only family, port and address (and scope for IPv6) are compared, so unused bytes of
    // sockaddr_storage do not matter; other families never match.
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

int portOf(const sockaddr_storage& address)
{
    // Any family other than IPv6 is read as IPv4.
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool isLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    }
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
}

int openSocket(const sockaddr_storage& bindAddress, socklen_t length, std::string& error)
{
    // Non-blocking, so the read loops can drain a socket until EAGAIN without stalling.
    const int fd = ::socket(bindAddress.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Best effort: the system may cap these sizes.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    // On failure the descriptor is closed and `error` holds the reason.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), length) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

class Relay
{
public:
    // options_ is a reference, so the options must outlive the Relay; runRelay keeps them in
    // scope.
    explicit Relay(const RelayOptions& options) : options_(options), pattern_(options) {}

    ~Relay()
    {
        for (int fd : {listenFd_, upstreamFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int run()
    {
        std::string error;
        if (!open(error)) {
            std::fprintf(stderr, "loss-relay: %s\n", error.c_str());
            return 1;
        }
        if (!options_.statsFile.empty() && !stats_.writeFile(options_.statsFile, error)) {
            std::fprintf(stderr, "loss-relay: %s\n", error.c_str());
            return 1;
        }
        lastStatsWrite_ = Clock::now();
        // Printed only once both sockets are bound, with the port actually bound; the flush makes
        // it visible at once through a pipe.
        std::printf("loss-relay ready port=%d\n", listenPort_);
        std::fflush(stdout);

        loop();

        // Whatever is still held goes out now rather than vanish uncounted.
        releaseHeld(held_[0], true);
        releaseHeld(held_[1], true);
        // A final write covers changes made since the last periodic write.
        writeStats();
        const RelayCounters& c = stats_.counters;
        std::printf("loss-relay stopped forwardedDown=%llu droppedDown=%llu forwardedUp=%llu "
                    "droppedUp=%llu duplicated=%llu reordered=%llu ignoredForeign=%llu\n",
                    (unsigned long long)c.forwardedDown, (unsigned long long)c.droppedDown,
                    (unsigned long long)c.forwardedUp, (unsigned long long)c.droppedUp,
                    (unsigned long long)c.duplicated, (unsigned long long)c.reordered,
                    (unsigned long long)c.ignoredForeign);
        std::fflush(stdout);
        return 0;
    }

private:
    struct HeldPacket
    {
        std::vector<uint8_t> data;
        bool duplicate = false;
        uint64_t releaseAtArrival = 0; // released once this many packets of its direction came
        // Deadlines grow along each queue because every hold uses the same kMaxHoldTime, so the
        // front one is the earliest.
        Clock::time_point deadline;
    };

    bool open(std::string& error)
    {
        listenFd_ = openSocket(options_.listen.storage, options_.listen.length, error);
        if (listenFd_ < 0) {
            error = "cannot listen on " + options_.listen.text + ": " + error;
            return false;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
        // getsockname yields the port the kernel chose when the listen address asked for port 0.
        listenPort_ = portOf(bound);

        // An ephemeral port of the upstream's family; on loopback only when upstream is local.
        sockaddr_storage local{};
        socklen_t localLength = 0;
        if (options_.upstream.storage.ss_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = isLoopback(options_.upstream.storage) ? in6addr_loopback : in6addr_any;
            localLength = sizeof(sockaddr_in6);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(local);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr =
                htonl(isLoopback(options_.upstream.storage) ? INADDR_LOOPBACK : INADDR_ANY);
            localLength = sizeof(sockaddr_in);
        }
        upstreamFd_ = openSocket(local, localLength, error);
        if (upstreamFd_ < 0) {
            error = "cannot open the upstream socket: " + error;
            return false;
        }
        return true;
    }

    void loop()
    {
        // Fixed at entry: --max-seconds counts from the start of the loop.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(options_.maxSeconds);
        sigset_t waitMask;
        // An empty mask means no signal is blocked while ppoll waits, so a stop signal can end the
        // wait with EINTR.
        sigemptyset(&waitMask);
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {upstreamFd_, POLLIN, 0}};
        while (g_stopSignal == 0) {
            Clock::time_point now = Clock::now();
            if (now >= end) {
                std::fprintf(stderr, "loss-relay: stopping after %d seconds\n",
                             options_.maxSeconds);
                return;
            }
            // The wait ends at the earliest of: the end time, one second, the first deadline of
            // either queue, and the next stats write when something changed.
            Clock::time_point wake = std::min(end, now + kMaxWait);
            for (const auto& queue : held_) {
                if (!queue.empty()) {
                    wake = std::min(wake, queue.front().deadline);
                }
            }
            if (statsDirty_ && !options_.statsFile.empty()) {
                wake = std::min(wake, lastStatsWrite_ + kStatsInterval);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(wake - now, Clock::duration::zero()));
            // Nanoseconds split into seconds and remainder, e.g. 1500000000 ns gives {1,
            // 500000000}.
            timespec timeout{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
            fds[0].revents = fds[1].revents = 0;
            const int ready = ::ppoll(fds, 2, &timeout, &waitMask);
            // EINTR is not an error: the loop condition then sees g_stopSignal.
            if (ready < 0 && errno != EINTR) {
                std::fprintf(stderr, "loss-relay: poll: %s\n", std::strerror(errno));
                return;
            }
            if (ready > 0) {
                if (fds[0].revents != 0) {
                    readClientSide();
                }
                if (fds[1].revents != 0) {
                    readUpstreamSide();
                }
            }
            // Runs on every pass, including timeouts, which is how packets past their deadline go
            // out when no traffic arrives.
            releaseHeld(held_[0], false);
            releaseHeld(held_[1], false);
            if (statsDirty_ && Clock::now() - lastStatsWrite_ >= kStatsInterval) {
                writeStats();
            }
        }
    }

    // Returns the datagram length, or -1 when nothing more is waiting.
    ssize_t receive(int fd, sockaddr_storage& from)
    {
        // Retries after EINTR; EAGAIN, EWOULDBLOCK and ECONNREFUSED end the batch quietly, and any
        // other error is printed before ending it.
        for (;;) {
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buffer_.data(), buffer_.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n >= 0) {
                return n;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
                std::fprintf(stderr, "loss-relay: recvfrom: %s\n", std::strerror(errno));
            }
            return -1;
        }
    }

    void readClientSide()
    {
        // At most kMaxReadsPerWake datagrams, then back to loop so the upstream socket is read
        // too.
        for (int i = 0; i < kMaxReadsPerWake; ++i) {
            sockaddr_storage from{};
            const ssize_t n = receive(listenFd_, from);
            if (n < 0) {
                return;
            }
            // A datagram from any new address makes that address the client; each change is
            // counted, so senders A, B, A count 3.
            if (!haveClient_ || !sameAddress(from, client_)) {
                client_ = from;
                clientLength_ =
                    from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                haveClient_ = true;
                ++stats_.counters.clients;
            }
            // handle reads buffer_, so it must finish before the next receive overwrites it.
            handle(false, size_t(n));
        }
    }

    void readUpstreamSide()
    {
        for (int i = 0; i < kMaxReadsPerWake; ++i) {
            sockaddr_storage from{};
            const ssize_t n = receive(upstreamFd_, from);
            if (n < 0) {
                return;
            }
            // Set for every datagram because each one changes some counter.
            statsDirty_ = true;
            if (!sameAddress(from, options_.upstream.storage)) {
                ++stats_.counters.ignoredForeign;
            } else if (!haveClient_) {
                ++stats_.counters.noClient;
            } else {
                handle(true, size_t(n));
            }
        }
    }

    void handle(bool downstream, size_t length)
    {
        statsDirty_ = true;
        RelayCounters& c = stats_.counters;
        // Arrival numbers count from 0 per direction; the counter is incremented here, before the
        // packet is judged.
        const uint64_t arrival = downstream ? c.arrivedDown++ : c.arrivedUp++;
        // Both directions are parsed with the media chosen on the command line, and the result
        // goes to the pattern either way.
        const PacketInfo info = options_.media == Media::Audio
                                    ? parseAudioPacket(buffer_.data(), length)
                                    : parseVideoPacket(buffer_.data(), length);
        const Verdict verdict = pattern_.decide(downstream, arrival, info);
        std::deque<HeldPacket>& held = held_[downstream ? 0 : 1];
        if (verdict.drop) {
            if (downstream) {
                ++c.droppedDown;
                stats_.recordDownDrop(arrival, info);
            } else {
                ++c.droppedUp;
            }
        } else if (verdict.hold && held.size() < kMaxHeldPackets) {
            ++c.reordered;
            HeldPacket packet;
            packet.data.assign(buffer_.begin(), buffer_.begin() + long(length));
            packet.duplicate = verdict.duplicate;
            // E.g. arrival 10 with depth 3 gives 14: after packet 13 the counter reaches 14, so
            // the packet goes out behind packets 11 to 13.
            packet.releaseAtArrival = arrival + 1 + uint64_t(options_.reorderDepth);
            packet.deadline = Clock::now() + kMaxHoldTime;
            held.push_back(std::move(packet));
        } else {
            forward(downstream, buffer_.data(), length, verdict.duplicate);
        }
        // Runs after the current packet was forwarded, so a released packet follows the ones that
        // overtook it.
        releaseHeld(held, false);
    }

    void forward(bool downstream, const uint8_t* data, size_t length, bool duplicate)
    {
        RelayCounters& c = stats_.counters;
        // A duplicate counts once as forwarded but is sent twice; each failed send is counted and
        // not retried.
        ++(downstream ? c.forwardedDown : c.forwardedUp);
        if (duplicate) {
            ++c.duplicated;
        }
        for (int copy = 0; copy < (duplicate ? 2 : 1); ++copy) {
            const ssize_t sent =
                downstream ? ::sendto(listenFd_, data, length, 0,
                                      reinterpret_cast<const sockaddr*>(&client_), clientLength_)
                           : ::sendto(upstreamFd_, data, length, 0,
                                      reinterpret_cast<const sockaddr*>(&options_.upstream.storage),
                                      options_.upstream.length);
            if (sent < 0) {
                ++c.sendErrors;
            }
        }
    }

    // Sends the held packets that are due: enough later packets came, or they waited too long.
    void releaseHeld(std::deque<HeldPacket>& held, bool all)
    {
        // The direction is told by which queue was passed.
        const bool downstream = &held == &held_[0];
        const uint64_t arrived =
            downstream ? stats_.counters.arrivedDown : stats_.counters.arrivedUp;
        const Clock::time_point now = Clock::now();
        while (!held.empty()) {
            const HeldPacket& packet = held.front();
            // releaseAtArrival and deadline both grow along the queue, so stopping at the first
            // packet not due leaves none due behind it; `all` flushes regardless.
            if (!all && packet.releaseAtArrival > arrived && packet.deadline > now) {
                return;
            }
            forward(downstream, packet.data.data(), packet.data.size(), packet.duplicate);
            held.pop_front();
            statsDirty_ = true;
        }
    }

    void writeStats()
    {
        // The dirty flag and timer are reset even when the write fails, so a failing file is
        // retried only after the next change and interval, and its error is printed once.
        statsDirty_ = false;
        lastStatsWrite_ = Clock::now();
        std::string error;
        if (!options_.statsFile.empty() && !stats_.writeFile(options_.statsFile, error) &&
            !statsErrorLogged_) {
            std::fprintf(stderr, "loss-relay: %s\n", error.c_str());
            statsErrorLogged_ = true;
        }
    }

    // pattern_ is declared after options_, so its initializer sees them.
    const RelayOptions& options_;
    LossPattern pattern_;
    RelayStats stats_;
    int listenFd_ = -1;
    int upstreamFd_ = -1;
    int listenPort_ = 0;
    bool haveClient_ = false;
    sockaddr_storage client_{};
    socklen_t clientLength_ = 0;
    std::deque<HeldPacket> held_[2]; // [0] downstream, [1] upstream
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kMaxDatagramSize);
    bool statsDirty_ = false;
    bool statsErrorLogged_ = false;
    Clock::time_point lastStatsWrite_;
};

} // namespace

// The handler only stores the signal number; sa_flags stays zero, so without SA_RESTART an
// interrupted ppoll returns EINTR.
int runRelay(const RelayOptions& options)
{
    struct sigaction action
    {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    Relay relay(options);
    return relay.run();
}
