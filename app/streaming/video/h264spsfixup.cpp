/*
 * Rewrites an H.264 SPS NAL unit so that max_num_ref_frames, and max_dec_frame_buffering when the
 * VUI bitstream restriction is present, both become 1. rewrite checks the start code and the SPS
 * type, strips emulation prevention bytes and finds the stop bit. parseSps then walks the syntax
 * with a BitReader only to record where those two fields lie. A BitWriter copies every other bit
 * range unchanged around two ue(1) writes, and the bytes are escaped again. Any failure returns 0.
 */
#include "h264spsfixup.h"

#include <vector>

namespace H264SpsFixup {
namespace {

// Compared against the low five bits of the NAL header byte.
constexpr int kNalTypeSps = 7;

// Reads bits MSB first; any read past the end sets the failure flag and yields 0.
class BitReader
{
public:
    BitReader(const std::vector<uint8_t>& data) : m_Data(data) {}

    bool failed() const { return m_Failed; }
    size_t position() const { return m_Pos; }

    // Example: bits(3) on a byte 101xxxxx yields 5. An overrun returns 0 and discards any bits
    // already gathered.
    uint32_t bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; i++) {
            if (m_Pos >= m_Data.size() * 8) {
                m_Failed = true;
                return 0;
            }
            value = (value << 1) | ((m_Data[m_Pos / 8] >> (7 - m_Pos % 8)) & 1);
            m_Pos++;
        }
        return value;
    }

    // Exp-Golomb: the count of leading zeros says how many suffix bits follow. Example: 00111
    // gives zeros=2, then (1<<2)-1+0b11 = 6. More than 31 zeros fails, so the result fits in 32
    // bits.
    uint32_t ue()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            if (m_Failed || ++zeros > 31) {
                m_Failed = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + bits(zeros));
    }

    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2, and 0 maps to 0.
    int32_t se()
    {
        const uint32_t code = ue();
        return (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }

private:
    const std::vector<uint8_t>& m_Data;
    size_t m_Pos = 0;
    bool m_Failed = false;
};

class BitWriter
{
public:
    // A zero byte is appended at each byte boundary, so the data is always whole bytes with the
    // unwritten tail bits zero.
    void bit(int value)
    {
        if (m_Bits % 8 == 0) {
            m_Data.push_back(0);
        }
        if (value) {
            m_Data.back() |= static_cast<uint8_t>(0x80 >> (m_Bits % 8));
        }
        m_Bits++;
    }

    // Writes value+1 in binary after length zeros. Example: ue(1) gives code 2 and length 1, so it
    // writes 0 then 1, 0, which is 010.
    void ue(uint32_t value)
    {
        const uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1) {
            length++;
        }
        for (int i = 0; i < length; i++) {
            bit(0);
        }
        for (int i = length; i >= 0; i--) {
            bit(static_cast<int>((code >> i) & 1));
        }
    }

    // Copies bits [from, to) MSB first, so untouched syntax stays bit-exact even when the replaced
    // fields change length.
    void copy(const std::vector<uint8_t>& src, size_t from, size_t to)
    {
        for (size_t pos = from; pos < to; pos++) {
            bit((src[pos / 8] >> (7 - pos % 8)) & 1);
        }
    }

    const std::vector<uint8_t>& data() const { return m_Data; }

private:
    std::vector<uint8_t> m_Data;
    size_t m_Bits = 0;
};

// Bit ranges, within the RBSP, of the two values the rewrite replaces.
struct SpsLayout
{
    size_t refFramesBegin = 0;
    size_t refFramesEnd = 0;
    bool hasDecBuffering = false;
    size_t decBufferingBegin = 0;
    size_t decBufferingEnd = 0;
    size_t end = 0; // first bit after the last syntax element
};

// Only consumes bits. Once nextScale reaches zero, the rest of the list repeats lastScale and
// reads nothing more.
void skipScalingList(BitReader& r, int size)
{
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size && !r.failed(); j++) {
        if (nextScale != 0) {
            nextScale = (lastScale + r.se() + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
}

void skipHrd(BitReader& r)
{
    const uint32_t cpbCount = r.ue() + 1;
    if (cpbCount > 32) {
        // A 64K-bit read overruns any real SPS, so the reader's failure flag gets set.
        r.bits(64 * 1024); // out of range: fail the parse
        return;
    }
    r.bits(4 + 4);
    for (uint32_t i = 0; i < cpbCount && !r.failed(); i++) {
        r.ue();
        r.ue();
        r.bits(1);
    }
    r.bits(5 + 5 + 5 + 5);
}

// The listed profiles carry chroma format, bit depth and scaling matrix fields; other profiles go
// straight to log2_max_frame_num. Returns false on any overrun, or when the POC cycle count
// exceeds 255.
bool parseSps(const std::vector<uint8_t>& rbsp, SpsLayout* layout)
{
    BitReader r(rbsp);
    r.bits(8); // NAL header
    const uint32_t profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
        const uint32_t chromaFormat = r.ue();
        if (chromaFormat == 3) {
            r.bits(1);
        }
        r.ue();
        r.ue();
        r.bits(1);
        if (r.bits(1)) {
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed(); i++) {
                if (r.bits(1)) {
                    skipScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
        break;
    }
    default:
        break;
    }
    r.ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bits(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) {
            return false;
        }
        for (uint32_t i = 0; i < cycle && !r.failed(); i++) {
            r.se();
        }
    }
    layout->refFramesBegin = r.position();
    r.ue();
    layout->refFramesEnd = r.position();
    r.bits(1);
    r.ue();
    r.ue();
    // When frame_mbs_only_flag is 0, mb_adaptive_frame_field_flag follows.
    if (!r.bits(1)) {
        r.bits(1);
    }
    r.bits(1);
    if (r.bits(1)) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    if (r.bits(1)) { // VUI
        // aspect_ratio_idc 255 (extended SAR) is followed by two 16-bit fields.
        if (r.bits(1) && r.bits(8) == 255) {
            r.bits(32);
        }
        if (r.bits(1)) {
            r.bits(1);
        }
        if (r.bits(1)) {
            r.bits(4);
            if (r.bits(1)) {
                r.bits(24);
            }
        }
        if (r.bits(1)) {
            r.ue();
            r.ue();
        }
        if (r.bits(1)) {
            r.bits(32);
            r.bits(32);
            r.bits(1);
        }
        const bool nalHrd = r.bits(1);
        if (nalHrd) {
            skipHrd(r);
        }
        const bool vclHrd = r.bits(1);
        if (vclHrd) {
            skipHrd(r);
        }
        if (nalHrd || vclHrd) {
            r.bits(1);
        }
        r.bits(1);
        if (r.bits(1)) { // bitstream restriction
            r.bits(1);
            // Five ue fields precede max_dec_frame_buffering.
            for (int i = 0; i < 5; i++) {
                r.ue();
            }
            layout->hasDecBuffering = true;
            layout->decBufferingBegin = r.position();
            r.ue();
            layout->decBufferingEnd = r.position();
        }
    }
    layout->end = r.position();
    return !r.failed();
}

} // namespace

// Returns the new length, or 0 if the input is not a start-code-prefixed SPS, fails to parse, does
// not fit outCapacity, or grows by more than kMaxGrowth bytes.
size_t rewrite(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity)
{
    // Start code: two or more zero bytes, then 0x01.
    size_t prefix = 0;
    while (prefix < inLength && in[prefix] == 0) {
        prefix++;
    }
    // Two or more zero bytes must be followed by exactly 0x01.
    if (prefix < 2 || prefix >= inLength || in[prefix] != 1) {
        return 0;
    }
    prefix++;
    if (prefix >= inLength || (in[prefix] & 0x1F) != kNalTypeSps) {
        return 0;
    }

    std::vector<uint8_t> rbsp;
    rbsp.reserve(inLength - prefix);
    int zeros = 0;
    for (size_t i = prefix; i < inLength; i++) {
        // Drops a 0x03 after two zeros and resets the count, so 00 00 03 00 00 03 loses both
        // escape bytes.
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(in[i]);
    }
    // The stop bit is the last set bit; trailing zero bytes are padding.
    while (!rbsp.empty() && rbsp.back() == 0) {
        rbsp.pop_back();
    }
    if (rbsp.empty()) {
        return 0;
    }
    size_t stopBit = rbsp.size() * 8 - 1;
    // Searches the last nonzero byte from its low bit upward. Example: a last byte of 0x80 puts
    // stopBit on that byte's first bit.
    while (((rbsp.back() >> (7 - stopBit % 8)) & 1) == 0) {
        stopBit--;
    }

    SpsLayout layout;
    // An end past stopBit means the parse consumed the stop bit or padding, so the layout cannot
    // be trusted.
    if (!parseSps(rbsp, &layout) || layout.end > stopBit) {
        return 0;
    }

    BitWriter w;
    w.copy(rbsp, 0, layout.refFramesBegin);
    w.ue(1);
    if (layout.hasDecBuffering) {
        w.copy(rbsp, layout.refFramesEnd, layout.decBufferingBegin);
        w.ue(1);
        w.copy(rbsp, layout.decBufferingEnd, stopBit);
    } else {
        w.copy(rbsp, layout.refFramesEnd, stopBit);
    }
    // Writes the stop bit again; BitWriter leaves the rest of the byte zero as alignment.
    w.bit(1);
    const std::vector<uint8_t>& bits = w.data();

    size_t length = 0;
    // Length keeps counting past capacity, so an overflow is caught by the later check instead of
    // producing a silently truncated unit.
    auto put = [&](uint8_t byte) {
        if (length < outCapacity) {
            out[length] = byte;
        }
        length++;
    };
    for (size_t i = 0; i < prefix; i++) {
        put(in[i]);
    }
    zeros = 0;
    for (uint8_t byte : bits) {
        // Puts emulation prevention back. Example: payload 00 00 01 is written as 00 00 03 01.
        if (zeros >= 2 && byte <= 3) {
            put(3);
            zeros = 0;
        }
        put(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    if (length > outCapacity || length > inLength + kMaxGrowth) {
        return 0;
    }
    return length;
}

} // namespace H264SpsFixup
