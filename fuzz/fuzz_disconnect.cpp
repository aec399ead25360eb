// The control stream's look at every datagram before ENet reads it, for a disconnect to hold back.
// The first byte says whether the datagram came from the peer's address, the next three give the
// peer's incoming id and session; the rest is the datagram. Only a bare disconnect command of our
// own peer may be held back, and only a disconnect is ever kept from ENet.
#include "controlmessages.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const bool fromPeer = (data[0] & 1) != 0;
    const uint16_t peerId = uint16_t((data[1] | (data[2] << 8)) & 0x0FFF);
    const uint8_t sessionId = data[3] & 3;
    // A block of exactly the datagram's size, so that a read past it is seen.
    const size_t length = size - 4;
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[length]());
    std::copy(data + 4, data + size, copy.get());
    const unsigned char* datagram = copy.get();
    const ControlDatagramVerdict verdict =
        controlClassifyDatagram(datagram, length, fromPeer, peerId, sessionId);
    // A disconnect datagram: the 4-byte header (peer id, sent time) and the 8-byte command.
    const bool disconnect = length == 12 && (datagram[4] & 0x0F) == 4;
    const bool ours = disconnect && fromPeer &&
                      (((datagram[0] & 0x0F) << 8) | datagram[1]) == peerId &&
                      ((datagram[0] >> 4) & 3) == sessionId;
    const ControlDatagramVerdict expected = !disconnect ? ControlDatagramVerdict::PassOn
                                            : ours      ? ControlDatagramVerdict::PeerDisconnect
                                                        : ControlDatagramVerdict::ForeignDisconnect;
    if (verdict != expected) {
        std::abort();
    }
    return 0;
}
