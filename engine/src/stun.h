// STUN binding (RFC 5389) as the public-address query uses it: the request's layout and the
// checks applied to the answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;
constexpr uint16_t kStunXorMappedAddress = 0x0020; // the top bit of the type is not compared
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr int kStunHeaderBytes = 20;
constexpr int kStunTransactionIdBytes = 12;

// Checks a binding response to the request that carried `transactionId` (12 bytes) and takes
// its XOR-MAPPED-ADDRESS. Returns 0 with the address in network order; -3 for a short header,
// a wrong cookie or transaction id; -4 for another message type; -5 for an attribute that runs
// past the end or an address attribute that is not a well-formed IPv4 one; -6 when there is no
// address. Logs why. Never reads outside `data[0, length)`.
int parseStunBindingResponse(const uint8_t* data, size_t length, const uint8_t* transactionId,
                             uint32_t* mappedAddress);

// Tests only: where transaction ids come from (null: the system's cryptographic source).
using StunRandomSource = bool (*)(void* buffer, size_t length);
void stunSetRandomSourceForTesting(StunRandomSource source);
