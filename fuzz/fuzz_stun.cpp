// The STUN binding-response parser over arbitrary datagrams, copied into a block of exactly their
// size so the sanitizer sees any byte read outside it. The first input byte decides whether the
// expected transaction id is the datagram's own (reaching the attribute walk) or a fixed one.
// Every answer must be one of the parser's codes, and success needs a whole header and address.
#include "stun.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool ownTransaction = (data[0] & 1) != 0;
    data++;
    size--;

    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(datagram.get(), data, size);

    uint8_t transactionId[kStunTransactionIdBytes] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                                      0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    if (ownTransaction && size >= static_cast<size_t>(kStunHeaderBytes)) {
        std::memcpy(transactionId, data + 8, sizeof(transactionId));
    }

    uint32_t mapped = 0xFFFFFFFF;
    const int result = parseStunBindingResponse(datagram.get(), size, transactionId, &mapped);
    check(result == 0 || result == -3 || result == -4 || result == -5 || result == -6);
    if (result == 0) {
        // Header plus one 4-byte attribute header and its 8-byte address value.
        check(size >= static_cast<size_t>(kStunHeaderBytes) + 12);
        check(data[0] == 0x01 && data[1] == 0x01);
    } else {
        check(mapped == 0xFFFFFFFF);
    }
    return 0;
}
