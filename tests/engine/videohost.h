// A host's side of the video stream for tests and benchmarks, written from the wire format and
// independent of the engine: packetizing with the frame header, parity from Debian's jerasure,
// AES-GCM with OpenSSL directly.
#pragma once

#include <cauchy.h>
#include <jerasure.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace videohost {

inline std::string randomBytes(int count, uint32_t seed)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        out += char(1 + (seed >> 16) % 255); // never 0: no accidental start codes
    }
    return out;
}

inline std::string nal(std::initializer_list<int> header, int size, uint32_t seed)
{
    std::string out("\0\0\0\1", 4);
    for (int b : header) {
        out += char(b);
    }
    return out + randomBytes(size, seed);
}

// Host frame header: short form, latency, frame type, last-packet length.
inline std::string hostHeader(int frameType, uint16_t latency = 0, uint16_t lastLength = 0)
{
    const char h[8] = {1,
                       char(latency),
                       char(latency >> 8),
                       char(frameType),
                       char(lastLength),
                       char(lastLength >> 8),
                       0,
                       0};
    return std::string(h, 8);
}

struct Packetizer
{
    int packetSize = 1024;
    int fecPercentage = 20;
    bool rtpExtension = false;
    bool multiFec = true;
    bool padLast = false;
    uint16_t sequence = 65000; // wraps during the tests
    uint32_t streamPacketIndex = 0;
    uint8_t clearFlagsOfFirst = 0; // to send a broken frame

    int payloadPerPacket() const { return packetSize - 16; }

    static void putLe32(std::string& s, size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            s[at + i] = char(v >> (8 * i));
        }
    }

    // The frame's datagrams, block by block: data shards, then parity shards.
    std::vector<std::vector<std::string>> frame(uint32_t frameIndex, const std::string& payload,
                                                int blocks = 1)
    {
        const int per = payloadPerPacket();
        const int packets = std::max(1, int((payload.size() + per - 1) / per));
        const int rtp = rtpExtension ? 16 : 12;
        std::vector<std::vector<std::string>> out;
        int packet = 0;
        for (int block = 0; block < blocks; block++) {
            const int d = packets / blocks + (block < packets % blocks ? 1 : 0);
            const int p = (d * fecPercentage + 99) / 100;
            std::vector<std::string> shards;
            const uint16_t lowest = sequence;
            const uint32_t timestamp = frameIndex * 3000;
            size_t longest = 0;
            for (int k = 0; k < d + p; k++, sequence++) {
                std::string s(size_t(rtp + 16), '\0');
                s[0] = char(rtpExtension ? 0x90 : 0x80);
                s[1] = 0x61;
                s[2] = char(sequence >> 8);
                s[3] = char(sequence);
                for (int i = 0; i < 4; i++) {
                    s[4 + i] = char(timestamp >> (24 - 8 * i));
                    s[8 + i] = char(0x5EED1234u >> (24 - 8 * i));
                }
                putLe32(s, size_t(rtp + 4), frameIndex);
                s[rtp + 10] = multiFec ? 0x10 : 0;
                s[rtp + 11] = multiFec ? char((block << 4) | ((blocks - 1) << 6)) : 0;
                putLe32(s, size_t(rtp + 12),
                        uint32_t(d) << 22 | uint32_t(k) << 12 | uint32_t(fecPercentage) << 4);
                if (k < d) {
                    putLe32(s, size_t(rtp), streamPacketIndex++ << 8);
                    uint8_t flags = 0x1;
                    if (packet == 0) {
                        flags = uint8_t((flags | 0x4) & ~clearFlagsOfFirst);
                    }
                    if (packet == packets - 1) {
                        flags |= 0x2;
                    }
                    s[rtp + 8] = char(flags);
                    std::string chunk = payload.substr(size_t(packet) * per, size_t(per));
                    if (padLast) {
                        chunk.resize(size_t(per), '\0');
                    }
                    s += chunk;
                    packet++;
                    longest = std::max(longest, s.size());
                }
                shards.push_back(s);
            }
            if (p > 0) {
                addParity(&shards, d, p, longest, rtp);
            }
            out.push_back(shards);
            (void)lowest;
        }
        return out;
    }

    // Parity over whole data packets with jerasure; then the fields every packet must carry are
    // written over the parity, as the host does.
    static void addParity(std::vector<std::string>* shards, int d, int p, size_t length, int rtp)
    {
        const size_t words = (length + sizeof(long) - 1) / sizeof(long) * sizeof(long);
        std::vector<std::string> data(static_cast<size_t>(d));
        std::vector<std::string> coding(static_cast<size_t>(p), std::string(words, '\0'));
        std::vector<char*> dp(static_cast<size_t>(d));
        std::vector<char*> cp(static_cast<size_t>(p));
        for (int i = 0; i < d; i++) {
            data[size_t(i)] = (*shards)[size_t(i)];
            data[size_t(i)].resize(words, '\0');
            dp[size_t(i)] = &data[size_t(i)][0];
        }
        for (int j = 0; j < p; j++) {
            cp[size_t(j)] = &coding[size_t(j)][0];
        }
        int* matrix = cauchy_original_coding_matrix(d, p, 8);
        jerasure_matrix_encode(d, p, 8, matrix, dp.data(), cp.data(), int(words));
        free(matrix);
        for (int j = 0; j < p; j++) {
            std::string& header = (*shards)[size_t(d + j)];
            std::string parity = coding[size_t(j)].substr(0, length);
            std::memcpy(&parity[0], header.data(), size_t(rtp));                 // RTP header
            std::memcpy(&parity[size_t(rtp + 4)], header.data() + rtp + 4, 4);   // frame index
            std::memcpy(&parity[size_t(rtp + 10)], header.data() + rtp + 10, 6); // FEC fields
            header = parity;
        }
    }
};

inline std::vector<std::string> flatten(const std::vector<std::vector<std::string>>& blocks)
{
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

const unsigned char kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

inline std::string encrypt(const std::string& packet, uint32_t frame, uint32_t counter,
                           bool breakTag = false)
{
    unsigned char iv[12] = {};
    std::memcpy(iv, &counter, 4);
    iv[11] = 'V';
    std::string out(32 + packet.size(), '\0');
    std::memcpy(&out[0], iv, 12);
    for (int i = 0; i < 4; i++) {
        out[size_t(12 + i)] = char(frame >> (8 * i));
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[32]), &len,
                      reinterpret_cast<const unsigned char*>(packet.data()), int(packet.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, &out[16]);
    EVP_CIPHER_CTX_free(ctx);
    if (breakTag) {
        out[16] = char(out[16] ^ 1);
    }
    return out;
}

} // namespace videohost
