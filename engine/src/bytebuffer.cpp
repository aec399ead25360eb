/*
 * Reads and writes fixed-width unsigned integers at a ByteBuffer's position, in the byte order the
 * buffer was set up with. Every Get, Put and Advance first calls fits, which checks the whole view
 * and the room left before anything is touched, so a failed call leaves both the position and the
 * memory unchanged. readValue and writeValue then move the position past the bytes they handled.
 * byteBufferInit always starts the position at zero.
 */
#include "bytebuffer.h"

namespace {

// True only when the view is well formed and `bytes` more fit between position and length. A
// negative count fails, so the position can never move backwards.
bool fits(const ByteBuffer* bb, int bytes)
{
    return bb->base != nullptr && bb->offset >= 0 && bb->length >= 0 && bb->position >= 0 &&
           bb->position <= bb->length &&
           (bb->byteOrder == BYTE_ORDER_LITTLE || bb->byteOrder == BYTE_ORDER_BIG) && bytes >= 0 &&
           bytes <= bb->length - bb->position;
}

unsigned char* cursor(ByteBuffer* bb)
{
    return reinterpret_cast<unsigned char*>(bb->base) + bb->offset + bb->position;
}

// Byte by byte, so the host's own byte order never matters.
bool readValue(ByteBuffer* bb, int bytes, uint64_t* value)
{
    if (!fits(bb, bytes)) {
        return false;
    }
    const unsigned char* in = cursor(bb);
    uint64_t result = 0;
    for (int i = 0; i < bytes; i++) {
        // Builds the value most significant byte first: big-endian takes the bytes in order,
        // little-endian takes them from the last. Bytes 12 34 read as 16 bits give 0x1234
        // big-endian and 0x3412 little-endian.
        const int significance = bb->byteOrder == BYTE_ORDER_BIG ? i : bytes - 1 - i;
        result = (result << 8) | in[significance];
    }
    *value = result;
    bb->position += bytes;
    return true;
}

bool writeValue(ByteBuffer* bb, int bytes, uint64_t value)
{
    if (!fits(bb, bytes)) {
        return false;
    }
    unsigned char* out = cursor(bb);
    for (int i = 0; i < bytes; i++) {
        // Byte i is the value's i-th least significant byte. Big-endian puts it at the far end, so
        // 0x1234 is stored as 12 34 big-endian and as 34 12 little-endian.
        const int index = bb->byteOrder == BYTE_ORDER_BIG ? bytes - 1 - i : i;
        out[index] = static_cast<unsigned char>(value >> (8 * i));
    }
    bb->position += bytes;
    return true;
}

template <typename T>
bool get(ByteBuffer* bb, T* value)
{
    uint64_t wide;
    if (!readValue(bb, int(sizeof(T)), &wide)) {
        return false;
    }
    *value = static_cast<T>(wide);
    return true;
}

} // namespace

void byteBufferInit(ByteBuffer* bb, char* base, int offset, int length, int byteOrder)
{
    bb->base = base;
    bb->offset = offset;
    bb->length = length;
    bb->position = 0;
    bb->byteOrder = byteOrder;
}

bool byteBufferAdvance(ByteBuffer* bb, int bytes)
{
    if (!fits(bb, bytes)) {
        return false;
    }
    bb->position += bytes;
    return true;
}

bool byteBufferGet8(ByteBuffer* bb, uint8_t* value)
{
    return get(bb, value);
}
bool byteBufferGet16(ByteBuffer* bb, uint16_t* value)
{
    return get(bb, value);
}
bool byteBufferGet32(ByteBuffer* bb, uint32_t* value)
{
    return get(bb, value);
}
bool byteBufferGet64(ByteBuffer* bb, uint64_t* value)
{
    return get(bb, value);
}

bool byteBufferPut8(ByteBuffer* bb, uint8_t value)
{
    return writeValue(bb, 1, value);
}
bool byteBufferPut16(ByteBuffer* bb, uint16_t value)
{
    return writeValue(bb, 2, value);
}
bool byteBufferPut32(ByteBuffer* bb, uint32_t value)
{
    return writeValue(bb, 4, value);
}
bool byteBufferPut64(ByteBuffer* bb, uint64_t value)
{
    return writeValue(bb, 8, value);
}
