// The control stream's host-packet path: the encrypted framing, decryption, replay window and the
// parsers of every host message kind, fed with whatever the fuzzer makes.
#include "controlmessages.h"

#include <stddef.h>
#include <stdint.h>

namespace {
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CipherContext* cipher = cipherCreate();
    static ControlReplayWindow replay;
    if (size < 1) {
        return 0;
    }
    // The first byte picks plain or encrypted and the nonce form.
    const bool encrypted = data[0] & 1;
    const ControlNonceForm form =
        (data[0] & 2) ? ControlNonceForm::Legacy16 : ControlNonceForm::Standard12;
    ControlHostMessage message;
    if (!controlDecodeHostPacket(encrypted ? cipher : nullptr, kKey, form, &replay, data + 1,
                                 int(size - 1), &message)) {
        return 0;
    }
    const ControlMessageTable table = controlMessageTable(7, true);
    ControlHostEvent event;
    if (controlParseHostEvent(table, (data[0] & 4) != 0, message, &event) &&
        event.kind == kCtlTermination) {
        controlTerminationErrorCode(event, (data[0] & 8) != 0);
    }
    ControlCursorShape shape;
    if (controlParseCursorShape(message, &shape) && shape.dataSize > 0) {
        // Touch every byte the parser vouched for.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < shape.dataSize; i++) {
            sum = uint8_t(sum + shape.data[i]);
        }
    }
    return 0;
}
