// The encrypted RTSP framing ("rtspenc://" hosts): header, length, sequence and tag checks, the
// decryption, and the reply parser behind it.
//
// With the first byte even the rest is taken as a framed reply off the wire. With it odd the rest
// is a sequence number, a damage selector and a plaintext reply, which the harness seals with the
// session key as a host does, so that the fuzzer's text reaches the parser; the damage then breaks
// the frame in one way that must be refused. A request the client sealed must never be taken for a
// reply either.
#include "rtsp.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const unsigned char kKey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr size_t kHeaderBytes = 4 + 4 + kAesGcmTagBytes;
constexpr uint32_t kEncryptedFlag = 0x80000000u;

enum Damage
{
    kIntact,
    kNoEncryptedFlag,
    kLengthTooLong,
    kLengthTooShort,
    kExcessByte,
    kMissingByte,
    kTagBitFlipped,
    kCipherBitFlipped,
    kOtherSequence,
    kDamageCount
};

void putBigEndian32(std::string* out, size_t at, uint32_t value)
{
    (*out)[at] = char(value >> 24);
    (*out)[at + 1] = char(value >> 16);
    (*out)[at + 2] = char(value >> 8);
    (*out)[at + 3] = char(value);
}

// A host's reply: length with the encrypted flag, sequence, tag, ciphertext. The IV is the
// sequence number little-endian, six zero bytes, then "HR".
std::string sealAsHost(CipherContext* cipher, uint32_t sequence, const std::string& plain)
{
    std::string framed(kHeaderBytes + plain.size(), '\0');
    putBigEndian32(&framed, 0, kEncryptedFlag | uint32_t(plain.size()));
    putBigEndian32(&framed, 4, sequence);
    unsigned char iv[12] = {};
    for (int i = 0; i < 4; i++) {
        iv[i] = uint8_t(sequence >> (8 * i));
    }
    iv[10] = 'H';
    iv[11] = 'R';
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&framed[0]);
    int written = 0;
    if (!cipherEncrypt(cipher, CIPHER_ALGORITHM_AES_GCM, 0, kKey, iv, sizeof(iv),
                       reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()),
                       bytes + kHeaderBytes, int(plain.size()), &written, bytes + 8,
                       kAesGcmTagBytes) ||
        written != int(plain.size())) {
        std::abort();
    }
    return framed;
}

void damage(int kind, uint32_t sequence, std::string* framed)
{
    const size_t length = framed->size() - kHeaderBytes;
    switch (kind) {
    case kNoEncryptedFlag:
        (*framed)[0] = char(uint8_t((*framed)[0]) & 0x7F);
        break;
    case kLengthTooLong:
        putBigEndian32(framed, 0, kEncryptedFlag | uint32_t(length + 1));
        break;
    case kLengthTooShort:
        putBigEndian32(framed, 0, kEncryptedFlag | uint32_t(length - 1));
        break;
    case kExcessByte:
        framed->push_back('\0');
        break;
    case kMissingByte:
        framed->pop_back();
        break;
    case kTagBitFlipped:
        (*framed)[8] = char((*framed)[8] ^ 1);
        break;
    case kCipherBitFlipped:
        (*framed)[kHeaderBytes] = char((*framed)[kHeaderBytes] ^ 0x80);
        break;
    case kOtherSequence:
        putBigEndian32(framed, 4, sequence + 1);
        break;
    }
}

uint32_t littleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void parseReply(const std::string& plain)
{
    RtspMessage reply;
    if (rtspParseMessage(plain.data(), plain.size(), &reply)) {
        reply.header("Session");
        rtspParseServerPort(reply.header("Transport"), 48000);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CipherContext* decryptCipher = cipherCreate();
    static CipherContext* encryptCipher = cipherCreate();
    if (size < 1) {
        return 0;
    }
    std::string plain;
    if ((data[0] & 1) == 0) {
        const std::string framed(reinterpret_cast<const char*>(data) + 1, size - 1);
        if (rtspDecryptReply(decryptCipher, kKey, framed, &plain)) {
            parseReply(plain);
        }
        return 0;
    }

    if (size < 6) {
        return 0;
    }
    const uint32_t sequence = littleEndian32(data + 1);
    const int kind = data[5] % kDamageCount;
    const std::string text(reinterpret_cast<const char*>(data) + 6, size - 6);
    if (text.empty()) {
        return 0; // nothing to seal: a bare header is refused as too small
    }
    std::string framed = sealAsHost(encryptCipher, sequence, text);
    damage(kind, sequence, &framed);
    const bool opened = rtspDecryptReply(decryptCipher, kKey, framed, &plain);
    if (opened != (kind == kIntact) || (opened && plain != text)) {
        std::abort();
    }
    if (opened) {
        parseReply(plain);
    }

    // The client's own request, sent back, is not a reply.
    std::string request;
    if (!rtspEncryptRequest(encryptCipher, kKey, sequence, text, &request) ||
        request.size() != kHeaderBytes + text.size()) {
        std::abort();
    }
    if (rtspDecryptReply(decryptCipher, kKey, request, &plain)) {
        std::abort();
    }
    return 0;
}
