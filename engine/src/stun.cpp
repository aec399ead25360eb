// StrmFindExternalAddressIP4: the client's public IPv4 address as a STUN server sees it.

#include "stun.h"

#include "Strm.h"
#include "log.h"
#include "sockets.h"

#include <string.h>

#include <chrono>
#include <cstdio>

namespace {

// Thirty rounds of 100 ms each bound the wait at about 3 s; with a resend every 10 rounds, each
// server address gets the request at rounds 0, 10 and 20.
constexpr int kStunRounds = 30;
constexpr int kStunResendEveryRounds = 10;
constexpr int kStunRoundMs = 100;
constexpr int kStunResponseBytes = 1024;
// Datagrams from other senders looked at per round before the round is given up; keeps a flood
// from turning one round into a busy loop.
constexpr int kStunMaxStrayPerRound = 64;
// A server name with more addresses than this is asked at its first ones only.
constexpr int kStunMaxServerAddresses = 8;

// Negative results of parseStunBindingResponse and StrmFindExternalAddressIP4. -3 covers a short
// header, a wrong cookie and a mismatched transaction id alike.
constexpr int kStunErrTruncated = -3;
constexpr int kStunErrType = -4;
constexpr int kStunErrAttribute = -5;
constexpr int kStunErrNoAddress = -6;
constexpr int kStunErrNoResponse = -2;

// An IPv4 address attribute is 8 bytes: one reserved byte, the family byte, a 2-byte port and the
// 4-byte address.
constexpr uint8_t kStunFamilyIpv4 = 0x01;
constexpr int kStunIpv4AddressBytes = 8;

// Big-endian read: bytes 0x01 0x01 give 0x0101, the binding success type.
uint16_t readBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void writeBe16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void writeBe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Steady clock, so round deadlines do not move when the wall clock is changed.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Matches both address and port, as the raw network-order fields. A sender that is not IPv4, or
// whose length cannot hold a sockaddr_in, never matches.
bool sameEndpoint(const sockaddr_storage& from, SOCKADDR_LEN fromLen, const sockaddr_in& server)
{
    if (from.ss_family != AF_INET || fromLen < SOCKADDR_LEN(sizeof(sockaddr_in))) {
        return false;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    return in.sin_addr.s_addr == server.sin_addr.s_addr && in.sin_port == server.sin_port;
}

// Null means NetGetRandomBytes supplies transaction ids.
StunRandomSource s_RandomSource = nullptr;

} // namespace

// Checks run in a fixed order (length, cookie, transaction id, type), so a reply with someone
// else's transaction id reports -3 even if its type is also wrong.
int parseStunBindingResponse(const uint8_t* data, size_t length, const uint8_t* transactionId,
                             uint32_t* mappedAddress)
{
    if (length < static_cast<size_t>(kStunHeaderBytes)) {
        StrmLog("STUN message truncated: %d\n", static_cast<int>(length));
        return kStunErrTruncated;
    }
    const uint32_t cookie = readBe32(data + 4);
    if (cookie != kStunMagicCookie) {
        StrmLog("Bad STUN cookie value: %x\n", cookie);
        return kStunErrTruncated;
    }
    if (memcmp(data + 8, transactionId, kStunTransactionIdBytes) != 0) {
        StrmLog("STUN transaction ID mismatch\n");
        return kStunErrTruncated;
    }
    const uint16_t type = readBe16(data);
    if (type != kStunBindingSuccess) {
        StrmLog("STUN message type mismatch: %x\n", type);
        return kStunErrType;
    }

    // The walk stops at what was received; the header's length field is not trusted.
    size_t offset = kStunHeaderBytes;
    // Each pass needs 4 bytes for an attribute header. Offset starts at 20, which the length check
    // above guarantees is not past the end, and only advances when the padded value fits, so
    // `length - offset` cannot wrap.
    while (length - offset >= 4) {
        const uint16_t attributeType = readBe16(data + offset);
        const uint16_t attributeLength = readBe16(data + offset + 2);
        const uint8_t* value = data + offset + 4;
        // Checked before any byte of the value is read.
        if (attributeLength > length - offset - 4) {
            StrmLog("STUN attribute out of bounds: %d\n", attributeLength);
            return kStunErrAttribute;
        }
        // 0x8020 is the pre-standard number of the same attribute.
        if ((attributeType & 0x7FFF) == kStunXorMappedAddress) {
            // Only an IPv4 attribute is accepted, so anything but 8 bytes fails here.
            if (attributeLength != kStunIpv4AddressBytes) {
                StrmLog("STUN address length mismatch: %d\n", attributeLength);
                return kStunErrAttribute;
            }
            if (value[1] != kStunFamilyIpv4) {
                StrmLog("STUN address family mismatch: %x\n", value[1]);
                return kStunErrAttribute;
            }
            uint8_t address[4];
            uint8_t cookieBytes[4];
            writeBe32(cookieBytes, kStunMagicCookie);
            // The address is XORed with the cookie's big-endian bytes, which leaves the result in
            // network order. The port in value[2..3] is not decoded.
            for (int i = 0; i < 4; i++) {
                address[i] = value[4 + i] ^ cookieBytes[i];
            }
            memcpy(mappedAddress, address, sizeof(address));
            return 0;
        }
        // Values are padded to a multiple of 4; the padding of the last one may be missing.
        const size_t padded = (static_cast<size_t>(attributeLength) + 3) & ~static_cast<size_t>(3);
        // Example: a 5-byte value pads to 8. If only 5 bytes remain, the walk ends and the message
        // counts as having no address.
        if (padded > length - offset - 4) {
            break;
        }
        offset += 4 + padded;
    }
    StrmLog("No XOR mapped address found in STUN response!\n");
    return kStunErrNoAddress;
}

// Applies to every later StrmFindExternalAddressIP4 call; passing null goes back to the system
// source.
void stunSetRandomSourceForTesting(StunRandomSource source)
{
    s_RandomSource = source;
}

// Once NetInitializeSockets succeeds, each return below first calls NetCleanupSockets, and after
// the socket exists also NetCloseSocket. `wanAddr` is written only on success.
int StrmFindExternalAddressIP4(const char* stunServer, unsigned short stunPort,
                               unsigned int* wanAddr)
{
    int error = NetInitializeSockets();
    if (error != 0) {
        StrmLog("Failed to initialize sockets: %d\n", error);
        return error;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Only IPv4 UDP answers are asked for, matching the IPv4-only parser.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Eight bytes hold the longest port text, "65535", and its terminator.
    char portText[8];
    snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(stunPort));
    struct addrinfo* results = nullptr;
    error = getaddrinfo(stunServer, portText, &hints, &results);
    // A success that returns no addresses is reported as -1.
    if (error != 0 || results == nullptr) {
        if (error != 0) {
            error = NetResolverError(error);
        } else {
            error = -1;
        }
        StrmLog("Failed to resolve STUN server: %d\n", error);
        NetCleanupSockets();
        return error;
    }
    // At most 8 IPv4 addresses are kept. If none qualify, no request is sent, no datagram is
    // accepted, and the call ends with kStunErrNoResponse.
    sockaddr_in servers[kStunMaxServerAddresses];
    int serverCount = 0;
    for (const addrinfo* current = results;
         current != nullptr && serverCount < kStunMaxServerAddresses; current = current->ai_next) {
        if (current->ai_family == AF_INET && current->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(&servers[serverCount++], current->ai_addr, sizeof(sockaddr_in));
        }
    }
    freeaddrinfo(results);

    // Wildcard address with port 0, so the system picks the local port; the default receive buffer
    // is kept.
    const SOCKET sock = bindUdpSocket(AF_INET, nullptr, 0, 0);
    // Non-blocking, so that a receive after a readiness report that the system then takes back
    // cannot stall a round.
    const int blockingError = sock == INVALID_SOCKET ? 0 : NetSetSocketNonBlocking(sock, true);
    if (sock == INVALID_SOCKET || blockingError != 0) {
        // The call that failed says why; the thread's last socket error may be an older one.
        error = sock == INVALID_SOCKET ? NetLastSocketError() : blockingError;
        if (sock != INVALID_SOCKET) {
            NetCloseSocket(sock);
        }
        StrmLog("Failed to connect to STUN server: %d\n", error);
        NetCleanupSockets();
        return error;
    }

    // An id nobody can predict keeps an off-path sender from answering for the server.
    uint8_t request[kStunHeaderBytes];
    // The request is the bare 20-byte header: binding type, zero attribute length, cookie, then
    // the id.
    writeBe16(request, kStunBindingRequest);
    writeBe16(request + 2, 0);
    writeBe32(request + 4, kStunMagicCookie);
    uint8_t* transactionId = request + 8;
    // The id stays in `request` so the parser can compare the reply against it.
    const StunRandomSource random = s_RandomSource != nullptr ? s_RandomSource : NetGetRandomBytes;
    if (!random(transactionId, kStunTransactionIdBytes)) {
        // Not a socket failure: the thread's last socket error would be an older, unrelated one.
        error = -1;
        StrmLog("Failed to generate a STUN transaction ID: %d\n", error);
        NetCloseSocket(sock);
        NetCleanupSockets();
        return -1;
    }

    uint8_t response[kStunResponseBytes];
    int responseLength = 0;
    int strayDatagrams = 0;
    int result = 0;
    bool failed = false;
    // Ends on the first datagram from a server, on a receive error, or after the last round.
    for (int round = 0; round < kStunRounds && responseLength == 0 && !failed; round++) {
        // A failed send is only logged; the wait goes on, because another address or a later
        // resend may still get through.
        if (round % kStunResendEveryRounds == 0) {
            for (int i = 0; i < serverCount; i++) {
                if (sendto(sock, reinterpret_cast<const char*>(request), sizeof(request),
                           NET_MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&servers[i]),
                           sizeof(servers[i])) < 0) {
                    StrmLog("Failed to send STUN binding request: %d\n", NetLastSocketError());
                }
            }
        }

        // Each round has a 100 ms deadline. Inner passes keep going until it passes or 64
        // datagrams have been handled.
        const long long roundEnd = nowMs() + kStunRoundMs;
        for (int seen = 0; seen < kStunMaxStrayPerRound; seen++) {
            const long long left = roundEnd - nowMs();
            if (left <= 0) {
                break;
            }
            SocketPollEntry entry = {sock, kPollReadNormal, 0};
            // Waits only for the time the round has left.
            int received = pollSockets(&entry, 1, static_cast<int>(left));
            if (received > 0) {
                sockaddr_storage from;
                SOCKADDR_LEN fromLen = sizeof(from);
                // No select here, since poll already waited. A would-block or an oversized
                // datagram returns 0, and the pass is tried again within the round.
                received = recvUdpSocketFrom(sock, reinterpret_cast<char*>(response),
                                             sizeof(response), false, &from, &fromLen);
                // The first datagram from any server address is taken without parsing it. A
                // malformed reply then ends the search with the parser's error instead of waiting
                // for another.
                if (received > 0 && serverCount > 0) {
                    bool fromServer = false;
                    for (int i = 0; i < serverCount && !fromServer; i++) {
                        fromServer = sameEndpoint(from, fromLen, servers[i]);
                    }
                    if (!fromServer) {
                        strayDatagrams++;
                        continue;
                    }
                    responseLength = received;
                    break;
                }
            }
            // A negative result, from either poll or receive, ends all rounds with the platform
            // error.
            if (received < 0) {
                result = NetLastSocketError();
                StrmLog("Failed to read STUN binding response: %d\n", result);
                failed = true;
                break;
            }
            // Zero with no poll result means poll timed out. Zero with a result means the datagram
            // was unusable, so the round continues.
            if (received == 0 && entry.revents == 0) {
                break; // the round's time is up
            }
        }
    }

    if (strayDatagrams > 0) {
        StrmLog("Ignored %d datagrams not sent by the STUN server\n", strayDatagrams);
    }
    if (!failed) {
        if (responseLength == 0) {
            StrmLog("No response from STUN server\n");
            result = kStunErrNoResponse;
        } else {
            uint32_t address = 0;
            // Parsed exactly once; any parse error becomes the return value.
            result = parseStunBindingResponse(response, static_cast<size_t>(responseLength),
                                              transactionId, &address);
            if (result == 0) {
                *wanAddr = address;
            }
        }
    }

    NetCloseSocket(sock);
    NetCleanupSockets();
    return result;
}
