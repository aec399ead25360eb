/*
 * Implements the two media-socket helpers from mediaping.h. The source check compares a datagram's
 * address with RemoteAddr but ignores the port. The ping loop sends to RemoteAddr at the given
 * port until its thread is interrupted. Both read RemoteAddr, and the loop also reads
 * RemoteAddrLen, so the connection must have set them first.
 */
#include "mediaping.h"

#include "connection.h"
#include "log.h"

#include <cstring>

namespace {

constexpr int kPingIntervalMs = 500;
constexpr size_t kPingPayloadBytes = 16;

} // namespace

bool isFromRemoteHost(const sockaddr_storage* from)
{
    // A family mismatch rejects outright, so an IPv6 source never matches an IPv4 host, even when
    // it carries a mapped IPv4 address.
    if (from->ss_family != RemoteAddr.ss_family) {
        return false;
    }
    if (from->ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&RemoteAddr)->sin_addr.s_addr;
    }
    if (from->ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&RemoteAddr)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

void runMediaPings(PLT_THREAD* thread, SOCKET socket, uint16_t port, const char* payload,
                   const char* name)
{
    char ping[kPingPayloadBytes + 4];
    size_t pingLength = 4;
    // Only a payload of exactly 16 characters selects the counted form; any other length falls
    // back to the 4-byte "PING".
    const bool payloadPing = std::strlen(payload) == kPingPayloadBytes;
    if (payloadPing) {
        std::memcpy(ping, payload, kPingPayloadBytes);
        pingLength = kPingPayloadBytes + 4;
    } else {
        std::memcpy(ping, "PING", 4);
    }
    sockaddr_storage target = RemoteAddr;
    setPort(&target, port);
    uint32_t counter = 0;
    while (!PltIsThreadInterrupted(thread)) {
        if (payloadPing) {
            // The counter is incremented before it is written, so the first ping carries 1,
            // big-endian after the payload: counter 258 gives the bytes 00 00 01 02.
            counter++;
            ping[kPingPayloadBytes] = char(counter >> 24);
            ping[kPingPayloadBytes + 1] = char(counter >> 16);
            ping[kPingPayloadBytes + 2] = char(counter >> 8);
            ping[kPingPayloadBytes + 3] = char(counter);
        }
        if (sendto(socket, ping, pingLength, 0, reinterpret_cast<sockaddr*>(&target),
                   RemoteAddrLen) < 0) {
            // A failed send is only logged; the loop keeps pinging at the same interval.
            StrmLog("%s Ping: sendto() failed: %d\n", name, NetLastSocketError());
        }
        PltSleepMsInterruptible(thread, kPingIntervalMs);
    }
}
