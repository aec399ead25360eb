// The video receive path from the datagram on: decryption, the FEC block state machine with
// repair, depacketizing and frame assembly, with a sink that reads every byte it is given.
//
// Input: byte 0 picks the format (H.264, HEVC, AV1), byte 1 the host version, byte 2 the options
// (bit 0 encrypted, bit 1 reference-frame invalidation, bit 2 pull mode, bit 3 the sink asks for
// key frames); then datagrams, each a 16-bit big-endian length and that many bytes.
#include "connection.h"
#include "rtsp.h"
#include "videopacket.h"
#include "videostream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool s_Rfi;
int s_SubmitStatus;

void touch(PDECODE_UNIT unit)
{
    volatile uint8_t sum = 0;
    int total = 0;
    for (PDECODE_BUFFER b = unit->bufferList; b != nullptr; b = b->next) {
        for (int i = 0; i < b->length; i++) {
            sum = uint8_t(sum + uint8_t(b->data[i]));
        }
        total += b->length;
    }
    if (total != unit->fullLength) {
        __builtin_trap();
    }
}

int submit(PDECODE_UNIT unit)
{
    touch(unit);
    return s_SubmitStatus;
}

void quietLog(const char*, ...) {}

const VideoControlCalls kCalls = {
    [](uint32_t) {},       [](uint32_t) {}, [](uint32_t, uint32_t) {},
    [](const uint8_t*) {}, [] {},           [] { return s_Rfi; },
};

const char* const kVersions[] = {"7.1.431.-1", "7.1.450.0", "7.1.446.0", "7.1.415.0",
                                 "7.1.350.0",  "7.1.320.0", "6.0.0.0",   "4.0.0.0"};
const int kFormats[] = {VFMT_H264, VFMT_HEVC, VFMT_AV1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    StrmInitializeStreamConfiguration(&StreamConfig);
    StreamConfig.packetSize = 1024;
    std::memset(StreamConfig.aesKey, 0x42, sizeof(StreamConfig.aesKey));
    NegotiatedVideoFormat = kFormats[data[0] % 3];
    AppVersion = StrmParseHostVersion(kVersions[data[1] % 8]);
    EncryptionFeaturesEnabled = (data[2] & 1) ? kEncryptVideo : 0;
    s_Rfi = (data[2] & 2) != 0;
    const bool pull = (data[2] & 4) != 0;
    s_SubmitStatus = (data[2] & 8) ? DR_NEED_IDR : DR_OK;
    StrmInitializeVideoCallbacks(&VideoCallbacks);
    VideoCallbacks.capabilities = pull ? CAPABILITY_PULL_RENDERER : CAPABILITY_DIRECT_SUBMIT;
    VideoCallbacks.submitDecodeUnit = pull ? nullptr : submit;
    StrmInitializeConnectionCallbacks(&ListenerCallbacks);
    ListenerCallbacks.logMessage = quietLog;
    videoSetControlCallsForTesting(&kCalls);
    initializeVideoStream();

    size_t at = 3;
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        videoReceiveDatagramForTesting(reinterpret_cast<const char*>(data + at), int(take));
        at += take;
        PDECODE_UNIT unit;
        while (pull && StrmPollNextVideoFrame(&unit)) {
            touch(unit);
            StrmCompleteVideoFrame(unit, s_SubmitStatus);
        }
    }
    destroyVideoStream();
    return 0;
}
