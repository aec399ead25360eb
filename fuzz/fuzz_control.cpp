// The control stream's host-packet path: the encrypted framing, decryption, replay window and the
// parsers of every host message kind, as the receive thread runs them, over a run of packets.
//
// The first byte chooses the stream: encrypted or plain, the nonce form, the host generation's
// message table, and whether the fuzzer's packets are taken as they are or sealed first with the
// session key as a host seals them (sequence number, tag), so that forged-looking plaintext gets
// past the tag into the replay window and the message parsers. The rest is a run of records, each
// a 16-bit little-endian length and that many bytes: a packet off the wire, or, sealed, a 32-bit
// sequence number, a 16-bit message type and the payload. Every input starts a fresh stream.
#include "controlmessages.h"

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

enum StreamFlags : uint8_t
{
    kEncrypted = 1,
    kLegacyNonce = 2,
    kExtendedHost = 4,
    kFrameSeen = 8,
    kSealed = 16,
};

// The message tables the receive thread may run with (generation, at least 7.1.431).
const struct
{
    int generation;
    bool atLeast7_1_431;
} kTables[] = {{3, false}, {4, false}, {5, false}, {7, false}, {7, true}};

void put16(std::string* s, uint16_t v)
{
    s->push_back(char(v & 0xFF));
    s->push_back(char(v >> 8));
}

void put32(std::string* s, uint32_t v)
{
    put16(s, uint16_t(v));
    put16(s, uint16_t(v >> 16));
}

uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}

// What a host sends: 0x0001, the length of what follows it, sequence, tag, and the ciphertext of
// type, payload length and payload under the host direction's nonce.
bool sealAsHost(CipherContext* cipher, ControlNonceForm form, uint32_t sequence, uint16_t type,
                const std::string& payload, std::string* framed)
{
    std::string plain;
    put16(&plain, type);
    put16(&plain, uint16_t(payload.size()));
    plain += payload;
    const size_t lengthField = 4 + kAesGcmTagBytes + plain.size();
    if (lengthField > 0xFFFF) {
        return false;
    }
    unsigned char iv[16];
    const int ivLength = controlNonce(form, sequence, 'H', iv);
    std::string cipherText(plain.size(), '\0');
    unsigned char tag[kAesGcmTagBytes];
    int written = 0;
    if (!cipherEncrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, ivLength,
                       reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()),
                       reinterpret_cast<unsigned char*>(&cipherText[0]), int(cipherText.size()),
                       &written, tag, kAesGcmTagBytes)) {
        std::abort();
    }
    framed->clear();
    put16(framed, 0x0001);
    put16(framed, uint16_t(lengthField));
    put32(framed, sequence);
    framed->append(reinterpret_cast<const char*>(tag), kAesGcmTagBytes);
    framed->append(cipherText, 0, size_t(written));
    return true;
}

// One packet through the receive thread's steps: decode, then the cursor shape or the event.
// False when the packet was refused.
bool receive(CipherContext* cipher, ControlNonceForm form, ControlReplayWindow* replay,
             const ControlMessageTable& table, uint8_t flags, const std::string& packet)
{
    ControlHostMessage message;
    if (!controlDecodeHostPacket(cipher, kKey, form, replay,
                                 reinterpret_cast<const unsigned char*>(packet.data()),
                                 int(packet.size()), &message)) {
        return false;
    }
    if (table.types[kCtlCursorShape] != kCtlNoType &&
        message.type == table.types[kCtlCursorShape]) {
        ControlCursorShape shape;
        if (controlParseCursorShape(message, &shape) && shape.dataSize > 0) {
            // Touch every byte the parser vouched for.
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < shape.dataSize; i++) {
                sum = uint8_t(sum + shape.data[i]);
            }
        }
        return true;
    }
    ControlHostEvent event;
    if (controlParseHostEvent(table, (flags & kExtendedHost) != 0, message, &event) &&
        event.kind == kCtlTermination) {
        controlTerminationErrorCode(event, (flags & kFrameSeen) != 0);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CipherContext* recvCipher = cipherCreate();
    static CipherContext* hostCipher = cipherCreate();
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    const bool encrypted = (flags & kEncrypted) != 0;
    const bool sealed = encrypted && (flags & kSealed) != 0;
    const ControlNonceForm form =
        (flags & kLegacyNonce) ? ControlNonceForm::Legacy16 : ControlNonceForm::Standard12;
    const auto& choice = kTables[(flags >> 5) % (sizeof(kTables) / sizeof(kTables[0]))];
    const ControlMessageTable table = controlMessageTable(choice.generation, choice.atLeast7_1_431);
    ControlReplayWindow replay;
    // Sealed packets are authentic: the first must get through, and none twice.
    std::set<uint32_t> accepted;

    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = get16(data + at);
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        const uint8_t* record = data + at;
        at += length;
        if (!sealed) {
            const std::string packet(reinterpret_cast<const char*>(record), length);
            receive(encrypted ? recvCipher : nullptr, form, &replay, table, flags, packet);
            continue;
        }
        if (length < 6) {
            continue;
        }
        const uint32_t sequence = get32(record);
        const std::string payload(reinterpret_cast<const char*>(record) + 6, length - 6);
        std::string packet;
        if (!sealAsHost(hostCipher, form, sequence, get16(record + 4), payload, &packet)) {
            continue;
        }
        const bool taken = receive(recvCipher, form, &replay, table, flags, packet);
        if ((accepted.empty() && !taken) || (taken && !accepted.insert(sequence).second)) {
            std::abort();
        }
    }
    return 0;
}
