// The audio receive path from the datagram on: resynchronisation, the FEC blocks with repair,
// the hand-off and decryption, with a sink that reads every byte it is given.
//
// Input: byte 0 the options (bit 0 a host with audio FEC, bit 1 encrypted, bit 2 10 ms packets,
// bit 3 through the decode queue); then datagrams, each a 16-bit big-endian length and that many
// bytes; a length of 0 stands for a receive timeout.
#include "audiostream.h"
#include "connection.h"
#include "rtsp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void playSample(char* data, int length)
{
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; i++) {
        sum = uint8_t(sum + uint8_t(data[i]));
    }
}

void quietLog(const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    StrmInitializeStreamConfiguration(&StreamConfig);
    std::memset(StreamConfig.aesKey, 0x42, sizeof(StreamConfig.aesKey));
    std::memset(StreamConfig.aesIv, 0xFF, sizeof(StreamConfig.aesIv));
    AppVersion = StrmParseHostVersion((data[0] & 1) ? "7.1.431.-1" : "7.1.400.0");
    AudioEncryptionEnabled = (data[0] & 2) != 0;
    AudioPacketDuration = (data[0] & 4) ? 10 : 5;
    StrmInitializeAudioCallbacks(&AudioCallbacks);
    AudioCallbacks.capabilities = (data[0] & 8) ? 0 : CAPABILITY_DIRECT_SUBMIT;
    AudioCallbacks.playSample = playSample;
    StrmInitializeConnectionCallbacks(&ListenerCallbacks);
    ListenerCallbacks.logMessage = quietLog;
    initializeAudioStream();
    // Past the resynchronisation, so that most inputs reach the queue.
    const char first[12] = {char(0x80), 97};
    audioReceiveDatagramForTesting(first, sizeof(first));
    audioReceiveDatagramForTesting(nullptr, 0);

    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        audioReceiveDatagramForTesting(
            take > 0 ? reinterpret_cast<const char*>(data + at) : nullptr, int(take));
        at += take;
    }
    destroyAudioStream();
    return 0;
}
